// The HTTP engine on its own, driven over loopback with a tiny handler of the test's: answers now
// and later, pipelined requests in order, the deadline that cancels a later answer, gzip, the
// methods and paths the engine answers itself, the access log and the stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/host/http/engine.h"

namespace {

using host::http::Cancel;
using host::http::Later;
using host::http::Reply;
using host::http::Request;

// /now answers at once with its query; /later keeps its answer for the test to give, or for the
// deadline to cancel (then it answers 504); /big answers 4000 bytes; /size?N answers N bytes of
// the letter that follows N ("/size?30x"), appended to the body it is given.
class TinyHandler : public host::http::Handler {
public:
    bool Knows(std::string_view path) const override
    {
        return path == "/now" || path == "/later" || path == "/big" || path == "/huge" || path == "/size";
    }

    bool Answer(const Request& request, Reply& reply, Later later, Cancel& cancel) override
    {
        if (request.path == "/now") {
            reply.body = "{\"now\":\"" + std::string(request.query) + "\"}";
            return true;
        }
        if (request.path == "/size") {
            size_t letter = 0;
            const size_t size = std::stoul(std::string(request.query), &letter);
            reply.body.append(size, request.query[letter]);
            return true;
        }
        if (request.path == "/huge") {
            reply.body.assign(size_t{8} << 20, 'h');
            return true;
        }
        if (request.path == "/big") {
            reply.body = "[" + std::string(3998, '7') + "]";
            host::http::MaybeCompress(reply, request.acceptsGzip);
            return true;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_later = later;
        cancel = [this] {
            Later pending;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_cancelled;
                pending = std::move(m_later);
                m_later = nullptr;
            }
            if (pending) pending(host::http::ErrorReply(504, "cancelled"));
        };
        m_changed.notify_all();
        return false;
    }

    // Waits for a later request to arrive, then answers it from another thread; the Later, when
    // kept, is the one it answered with.
    bool AnswerLater(const std::string& body, Later* kept = nullptr)
    {
        const Later pending = WaitLater();
        if (!pending) return false;
        if (kept) *kept = pending;
        AnswerFromAnotherThread(pending, body);
        return true;
    }

    // Waits for a later request to arrive and takes its Later (none when none came).
    Later WaitLater()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_later != nullptr; })) return nullptr;
        Later pending = std::move(m_later);
        m_later = nullptr;
        return pending;
    }

    static void AnswerFromAnotherThread(const Later& later, const std::string& body)
    {
        std::thread([later, body] {
            Reply reply;
            reply.body = body;
            later(std::move(reply));
        }).join();
    }

    int cancelled()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cancelled;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Later m_later;
    int m_cancelled = 0;
};

// A server on a free loopback port, run on a thread of its own and stopped when the test ends.
class Engine : public ::testing::Test {
protected:
    void Start(host::http::ServerOptions options = {})
    {
        options.bind = "127.0.0.1";
        options.port = 0;
        options.threads = 2;
        options.stopOnSignals = false;
        m_server = std::make_unique<host::http::Server>(options, m_handler);
        std::string error;
        ASSERT_TRUE(m_server->OpenLog(error)) << error;
        ASSERT_TRUE(m_server->Listen(error)) << error;
        std::promise<void> serving;
        std::future<void> ready = serving.get_future();
        m_runner = std::thread([this, &serving] {
            m_server->Run([&serving] { serving.set_value(); });
            m_ran.set_value();
        });
        ASSERT_EQ(ready.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

    void TearDown() override
    {
        if (!m_server) return;
        m_server->Stop();
        if (m_runner.joinable()) m_runner.join();
    }

    // A connection to the server, with a generous receive timeout so that a fault fails the
    // test instead of hanging it.
    int Connect()
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval wait{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_server->port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        m_fds.push_back(fd);
        return fd;
    }

    ~Engine() override
    {
        for (int fd : m_fds) close(fd);
    }

    std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(m_server->port()) + "\r\n"; }

    TinyHandler m_handler;
    std::unique_ptr<host::http::Server> m_server;
    std::thread m_runner;
    std::promise<void> m_ran;  // set when Run has returned
    std::vector<int> m_fds;
};

struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

void Send(int fd, const std::string& text) { ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size())); }

// Reads `count` answers (each with a Content-Length) from the connection.
std::vector<Answer> Read(int fd, size_t count)
{
    std::vector<Answer> out;
    std::string buffer;
    while (out.size() < count) {
        const size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            Answer answer;
            answer.head = buffer.substr(0, end + 2);
            std::sscanf(answer.head.c_str(), "HTTP/1.1 %d", &answer.status);
            size_t length = 0;
            const size_t field = answer.head.find("Content-Length: ");
            if (field != std::string::npos) length = std::stoul(answer.head.substr(field + 16));
            if (buffer.size() >= end + 4 + length) {
                answer.body = buffer.substr(end + 4, length);
                buffer.erase(0, end + 4 + length);
                out.push_back(std::move(answer));
                continue;
            }
        }
        char chunk[8192];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;  // closed, or the receive timeout passed
        buffer.append(chunk, static_cast<size_t>(n));
    }
    return out;
}

bool Has(const Answer& answer, const std::string& line) { return answer.head.find(line + "\r\n") != std::string::npos; }

TEST_F(Engine, AnswersNowAndTheEngineAnswersUnknownPathsAndMethods)
{
    Start();
    const int fd = Connect();
    Send(fd, "GET /now?x=1 HTTP/1.1\r\n" + Host() + "\r\n" + "GET /nothing HTTP/1.1\r\n" + Host() + "\r\n" +
                 "POST /now HTTP/1.1\r\n" + Host() + "Content-Length: 0\r\n\r\n");
    const std::vector<Answer> answers = Read(fd, 3);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, "{\"now\":\"x=1\"}");
    EXPECT_TRUE(Has(answers[0], "Content-Type: application/json")) << answers[0].head;
    EXPECT_TRUE(Has(answers[0], "Cache-Control: no-store")) << answers[0].head;
    EXPECT_NE(answers[0].head.find("\r\nDate: "), std::string::npos) << answers[0].head;
    EXPECT_EQ(answers[1].status, 404);
    EXPECT_NE(answers[1].body.find("\"error\":\"Not Found\""), std::string::npos) << answers[1].body;
    EXPECT_EQ(answers[2].status, 405);
    EXPECT_TRUE(Has(answers[2], "Allow: GET, HEAD")) << answers[2].head;
}

TEST_F(Engine, PipelinedRequestsAreAnsweredInOrderWhenTheFirstAnswersLater)
{
    Start();
    const int fd = Connect();
    Send(fd, "GET /later HTTP/1.1\r\n" + Host() + "\r\n" + "GET /now?second HTTP/1.1\r\n" + Host() + "\r\n");
    ASSERT_TRUE(m_handler.AnswerLater("{\"later\":1}"));
    const std::vector<Answer> answers = Read(fd, 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].body, "{\"later\":1}");
    EXPECT_EQ(answers[1].body, "{\"now\":\"second\"}");
    EXPECT_EQ(m_handler.cancelled(), 0);
}

// A handler that answers a request a second time, after the connection has gone on to its next
// request: the second answer is dropped, and the next request gets its own.
TEST_F(Engine, ASecondAnswerNeverGoesToTheNextRequest)
{
    Start();
    const int fd = Connect();
    Send(fd, "GET /later HTTP/1.1\r\n" + Host() + "\r\n");
    Later first;
    ASSERT_TRUE(m_handler.AnswerLater("{\"first\":1}", &first));
    ASSERT_EQ(Read(fd, 1).size(), 1u);
    Send(fd, "GET /later HTTP/1.1\r\n" + Host() + "\r\n");
    ASSERT_TRUE(m_handler.AnswerLater("{\"second\":1}"));
    const std::vector<Answer> answers = Read(fd, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, "{\"second\":1}");
    // The first request's Later answers again while the third waits (the handler holds its
    // Later): the third still gets its own answer, which comes after.
    Send(fd, "GET /later HTTP/1.1\r\n" + Host() + "\r\n");
    const Later third = m_handler.WaitLater();
    ASSERT_TRUE(third);
    TinyHandler::AnswerFromAnotherThread(first, "{\"stale\":1}");
    TinyHandler::AnswerFromAnotherThread(third, "{\"third\":1}");
    const std::vector<Answer> last = Read(fd, 1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].body, "{\"third\":1}");
}

// One kept-alive connection's answers, each into the room the last one left: every body is its
// own, whatever the size of the one before (beyond the room a connection keeps, and empty).
TEST_F(Engine, AnswersOfAnySizeInARowAreEachTheirOwn)
{
    Start();
    const int fd = Connect();
    const struct {
        size_t size;
        char letter;
    } kCases[] = {{4000, 'a'}, {10, 'b'}, {0, 'c'}, {40000, 'd'}, {3, 'e'}, {16000, 'f'}, {16500, 'g'}, {1, 'h'}};
    std::string requests;
    for (const auto& c : kCases)
        requests += "GET /size?" + std::to_string(c.size) + c.letter + " HTTP/1.1\r\n" + Host() + "\r\n";
    Send(fd, requests);  // pipelined, and read in one go
    const std::vector<Answer> answers = Read(fd, std::size(kCases));
    ASSERT_EQ(answers.size(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); ++i) {
        EXPECT_EQ(answers[i].status, 200) << i;
        EXPECT_EQ(answers[i].body, std::string(kCases[i].size, kCases[i].letter)) << i;
    }
}

// Whether the connection stays open after an answer: HTTP/1.1 unless it asks to close, HTTP/1.0
// only when it asks to be kept alive. A request's small body is read and dropped, and what follows
// it is the next request.
TEST_F(Engine, KeepAliveAsEachVersionAsksAndABodyIsSkipped)
{
    Start();
    const struct {
        const char* name;
        std::string head;  // after the request line
        bool kept;
    } kCases[] = {
        {"1.1", "HTTP/1.1\r\n", true},
        {"1.1 close", "HTTP/1.1\r\nConnection: close\r\n", false},
        {"1.1 close among tokens", "HTTP/1.1\r\nConnection: foo, Close\r\n", false},
        {"1.0", "HTTP/1.0\r\n", false},
        {"1.0 keep-alive", "HTTP/1.0\r\nConnection: keep-alive\r\n", true},
        {"1.1 with a body", "HTTP/1.1\r\nContent-Length: 5\r\n", true},
    };
    for (const auto& c : kCases) {
        const int fd = Connect();
        const bool body = c.head.find("Content-Length") != std::string::npos;
        Send(fd, "GET /now?first " + c.head + Host() + "\r\n" + (body ? "hello" : "") + "GET /now?second HTTP/1.1\r\n" +
                     Host() + "\r\n");
        const std::vector<Answer> answers = Read(fd, 2);
        ASSERT_GE(answers.size(), 1u) << c.name;
        EXPECT_EQ(answers[0].body, "{\"now\":\"first\"}") << c.name;
        EXPECT_EQ(Has(answers[0], "Connection: close"), !c.kept) << c.name;
        ASSERT_EQ(answers.size(), c.kept ? 2u : 1u) << c.name;
        if (c.kept) {
            EXPECT_EQ(answers[1].body, "{\"now\":\"second\"}") << c.name;
        }
    }
}

TEST_F(Engine, TheDeadlineCancelsALaterAnswerThatDoesNotCome)
{
    host::http::ServerOptions options;
    options.answerTimeout = std::chrono::milliseconds(100);
    Start(options);
    const int fd = Connect();
    Send(fd, "GET /later HTTP/1.1\r\n" + Host() + "\r\n");
    const std::vector<Answer> answers = Read(fd, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 504);
    EXPECT_EQ(m_handler.cancelled(), 1);
}

TEST_F(Engine, GzipOnlyForAClientThatTakesIt)
{
    Start();
    const int fd = Connect();
    Send(fd, "GET /big HTTP/1.1\r\n" + Host() + "Accept-Encoding: gzip\r\n\r\n" + "GET /big HTTP/1.1\r\n" + Host() +
                 "\r\n");
    const std::vector<Answer> answers = Read(fd, 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(Has(answers[0], "Content-Encoding: gzip")) << answers[0].head;
    EXPECT_TRUE(Has(answers[0], "Vary: Accept-Encoding")) << answers[0].head;
    std::string unpacked(5000, '\0');
    uLongf size = unpacked.size();
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(answers[0].body.data()));
    z.avail_in = static_cast<uInt>(answers[0].body.size());
    z.next_out = reinterpret_cast<Bytef*>(unpacked.data());
    z.avail_out = static_cast<uInt>(size);
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    unpacked.resize(size - z.avail_out);
    inflateEnd(&z);
    EXPECT_EQ(unpacked, answers[1].body);
    EXPECT_FALSE(Has(answers[1], "Content-Encoding: gzip")) << answers[1].head;
    EXPECT_EQ(answers[1].body.size(), 4000u);
    // The compressor is used again for the next answers: they are the same bytes as the first.
    Send(fd, "GET /big HTTP/1.1\r\n" + Host() + "Accept-Encoding: gzip\r\n\r\n" + "GET /big HTTP/1.1\r\n" + Host() +
                 "Accept-Encoding: gzip\r\n\r\n");
    const std::vector<Answer> again = Read(fd, 2);
    ASSERT_EQ(again.size(), 2u);
    for (const Answer& answer : again) EXPECT_EQ(answer.body, answers[0].body);
}

TEST_F(Engine, TheAccessLogHasALinePerRequestAndTheStopEndsTheRun)
{
    const std::string log = ::testing::TempDir() + "engine_access.log";
    std::remove(log.c_str());
    host::http::ServerOptions options;
    options.accessLog = log;
    Start(options);
    const int fd = Connect();
    Send(fd, "GET /now?logged HTTP/1.1\r\n" + Host() + "\r\n");
    ASSERT_EQ(Read(fd, 1).size(), 1u);
    // The stop closes the idle connection: the client reads its end.
    m_server->Stop();
    m_runner.join();
    char byte = 0;
    EXPECT_EQ(read(fd, &byte, 1), 0);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\"GET /now?logged HTTP/1.1\" 200 16 "), std::string::npos) << text.str();
    m_server.reset();
}

// A log that nobody reads: a FIFO held open but never read fills after 64 KiB. The requests are
// still answered, the lines beyond what the log takes are dropped and counted, and the stop ends
// the run without waiting for a reader.
TEST_F(Engine, ALogThatNobodyReadsHoldsNeitherTheAnswersNorTheStop)
{
    const std::string fifo = ::testing::TempDir() + "engine_access_" + std::to_string(getpid()) + ".fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // there, and never reading
    ASSERT_GE(reader, 0);
    host::http::ServerOptions options;
    options.accessLog = fifo;
    Start(options);
    constexpr size_t kRequests = 3000;  // some 200 KB of lines
    const int fd = Connect();
    for (size_t i = 0; i < kRequests; ++i) {
        Send(fd, "GET /now?" + std::to_string(i) + " HTTP/1.1\r\n" + Host() + "\r\n");
        const std::vector<Answer> answers = Read(fd, 1);
        ASSERT_EQ(answers.size(), 1u) << "request " << i << " was not answered";
        ASSERT_EQ(answers[0].status, 200);
    }
    m_server->Stop();
    std::future<void> ran = m_ran.get_future();
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop waited for the log";
    m_runner.join();
    const uint64_t dropped = m_server->logLinesDropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, kRequests) << "the log took nothing";
    // What the log took is whole lines.
    char buffer[1 << 16];
    std::string taken;
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) taken.append(buffer, static_cast<size_t>(n));
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back(), '\n');
    EXPECT_EQ(static_cast<uint64_t>(std::count(taken.begin(), taken.end(), '\n')) + dropped, kRequests);
    close(reader);
    std::remove(fifo.c_str());
    m_server.reset();
}

// Clients that never read hold no more than the bound on unsent answers: beyond it an answer is
// refused with a short 503, and once they go, the room is there again. Each /huge answer (8 MiB)
// is more than the kernel takes for a client that reads nothing, so its write stays unfinished.
TEST_F(Engine, ClientsThatNeverReadHoldNoMoreThanTheUnsentBound)
{
    host::http::ServerOptions options;
    options.maxUnsentBytes = size_t{16} << 20;  // two answers
    Start(options);
    std::vector<int> readers;
    for (int i = 0; i < 6; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval wait{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_server->port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        readers.push_back(fd);
        Send(fd, "GET /huge HTTP/1.1\r\n" + Host() + "\r\n");
        // The status line only: the rest of the answer stays unread.
        char status[13] = {};
        ASSERT_EQ(read(fd, status, 12), 12) << "client " << i;
        EXPECT_STREQ(status, i < 2 ? "HTTP/1.1 200" : "HTTP/1.1 503") << "client " << i;
    }
    for (int fd : readers) close(fd);
    // The room comes back as the server sees them gone.
    bool served = false;
    for (int attempt = 0; attempt < 500 && !served; ++attempt) {
        const int fd = Connect();
        Send(fd, "GET /big HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n");
        const std::vector<Answer> answers = Read(fd, 1);
        served = answers.size() == 1 && answers[0].status == 200;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a retry's pause, not a wait
    }
    EXPECT_TRUE(served);
}

// A FIFO that no process reads is refused when the log is opened, not waited for.
TEST_F(Engine, AFifoWithoutAReaderIsRefusedAsALog)
{
    const std::string fifo = ::testing::TempDir() + "engine_unread_" + std::to_string(getpid()) + ".fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    host::http::ServerOptions options;
    options.accessLog = fifo;
    options.stopOnSignals = false;
    host::http::Server server(options, m_handler);
    std::string error;
    EXPECT_FALSE(server.OpenLog(error));
    EXPECT_NE(error.find("a FIFO that no process reads"), std::string::npos) << error;
    std::remove(fifo.c_str());
}

}  // namespace
