// The engine's own parts: its limits, the access log, the loops the connections live on, what
// they share, and the connection itself (one request after another, pipelined ones included,
// each read, checked by the guard, handed to the handler and written back).
#pragma once

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/host/http/access_log.h"
#include "sim/host/http/engine.h"
#include "sim/host/http/guard.h"
#include "sim/host/http/post_room.h"
#include "sim/host/http/request_head.h"

namespace host::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How long a connection may wait for the first byte of its next request, how long a request's
// head may take to arrive, and how long one answer may take to be written.
constexpr std::chrono::seconds kIdleLimit{5};
constexpr std::chrono::seconds kHeadLimit{10};
constexpr std::chrono::seconds kWriteLimit{10};
// A new connection is not closed to make room for another before this much time.
constexpr std::chrono::milliseconds kFreshGrace{250};
// The parser's own bound on a head: above the guard's limits, so that the guard gives the status.
constexpr size_t kParserHeaderLimit = kMaxRequestLine + kMaxHeaderBlock + 1024;
constexpr unsigned kMaxThreads = 8;
// An answer's body of at most this much room is kept by its connection for the next answer: the
// usual answers are written without an allocation, and the connections together keep at most
// this times their limit (8 MiB for 512) while they wait.
constexpr size_t kKeptBodyRoom = 16384;

// What the browser may do with any answer is as narrow as the page needs.
constexpr std::string_view kCommonHeaders =
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'\r\n";

// The access log's time ("10/Oct/2026:13:55:36 +0000"), a request line's parts escaped for it,
// and the Date field's text (the times made again only when the second changes).
std::string LogTime(std::time_t when);
const std::string& LogTimeNow();
void AppendLogEscaped(std::string& out, std::string_view text);
const std::string& DateNow();

class Connection;

// One I/O thread's io_context and the connections that live on it. The sweeper checks their
// deadlines a few times a second, so that no request arms or cancels a timer of its own.
struct Loop {
    asio::io_context context{1};
    asio::steady_timer sweeper{context};
    std::mutex mutex;  // guards connections: the accepting thread reads it to find idle ones
    std::vector<std::weak_ptr<Connection>> connections;
    std::vector<std::shared_ptr<Connection>> swept;  // the sweep's list, which keeps its room
};

// What every connection shares: the handler, the guard, the limits, and the count of open
// connections that the stop waits on.
struct Shared {
    Shared(Handler& h, const Guard& g, AccessLog& l, const ServerOptions& o) : handler(h), guard(g), log(l), options(o)
    {
    }
    Handler& handler;
    const Guard& guard;
    AccessLog& log;
    const ServerOptions& options;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> live{0};
    std::atomic<size_t> leaving{0};  // of those, the ones chosen to close to make room
    std::atomic<size_t> unsent{0};  // the bytes of the answers being written (maxUnsentBytes)
    std::mutex closedMutex;
    std::condition_variable allClosed;
};

// The deadlines' granularity: a later answer's deadline is met at most this late.
constexpr std::chrono::milliseconds kSweepInterval{10};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Shared& shared, Loop& loop, tcp::socket socket)
        : m_shared(shared), m_loop(loop), m_socket(std::move(socket)), m_in(kParserHeaderLimit * 2)
    {
        boost::system::error_code ec;
        m_socket.set_option(tcp::no_delay(true), ec);
        const tcp::endpoint remote = m_socket.remote_endpoint(ec);
        if (!ec) m_remote = remote.address().to_string();
        SetIdle(true);  // until its first byte, even before it starts on its thread
    }

    // When it was accepted: a connection gets a moment to send its request before it may be
    // closed to make room for another.
    Clock::time_point acceptedAt() const { return m_acceptedAt; }

    ~Connection()
    {
        ReleaseUnsent();
        if (m_leaving) m_shared.leaving.fetch_sub(1);
        std::lock_guard<std::mutex> lock(m_shared.closedMutex);
        if (m_shared.live.fetch_sub(1) == 1) m_shared.allClosed.notify_all();
    }

    // On the connection's own thread, once.
    void Start()
    {
        {
            std::lock_guard<std::mutex> lock(m_loop.mutex);
            m_loop.connections.push_back(weak_from_this());
        }
        ExpectRequest();
    }

    // The steady clock's count at which the connection became idle, 0 when it is not idle. Read
    // from the accepting thread.
    int64_t idleSince() const { return m_idleSince.load(std::memory_order_relaxed); }
    // Takes the connection out of the idle ones, so that it is chosen once.
    bool Claim(int64_t since)
    {
        if (!m_idleSince.compare_exchange_strong(since, 0)) return false;
        m_leaving = true;
        m_shared.leaving.fetch_add(1);
        return true;
    }

    // On the connection's thread: room is made for a new connection (this one was claimed).
    void CloseIfIdle()
    {
        if (m_phase == Phase::Idle) Close();
    }
    // On the connection's thread: the server stops. A connection that is reading a head has
    // nothing running: it goes too. One that is answering closes after its answer.
    void Stop()
    {
        if (m_phase == Phase::Idle || m_phase == Phase::Head)
            Close();
        else
            m_keepAlive = false;
    }
    // On the connection's thread, from the sweeper.
    void Sweep(Clock::time_point now)
    {
        if (now < m_deadline) return;
        switch (m_phase) {
            case Phase::Idle:
            case Phase::Head:
            case Phase::Writing:
                Close();
                break;
            case Phase::Answering:
                m_deadline = Clock::time_point::max();
                if (m_cancel) m_cancel();
                break;
            case Phase::Closed:
                break;
        }
    }

private:
    enum class Phase { Idle, Head, Answering, Writing, Closed };

    void SetIdle(bool idle)
    {
        m_idleSince.store(idle ? std::max<int64_t>(1, Clock::now().time_since_epoch().count()) : 0,
                          std::memory_order_relaxed);
    }

    void ExpectRequest()
    {
        if (m_shared.stopping || !m_keepAlive) {
            Close();
            return;
        }
        m_parser.reset();
        if (m_in.size() > 0) {  // a pipelined request, read with the one before
            BeginHead();
            Parse();
            return;
        }
        m_phase = Phase::Idle;
        // A new connection has been idle since it was accepted, whichever thread starts it.
        if (m_idleSince.load(std::memory_order_relaxed) == 0 || m_served) SetIdle(true);
        m_deadline = Clock::now() + kIdleLimit;
        ReadSome();
    }

    void BeginHead()
    {
        m_served = true;
        m_phase = Phase::Head;
        SetIdle(false);
        m_started = Clock::now();
        m_deadline = m_started + kHeadLimit;
    }

    void ReadSome()
    {
        m_socket.async_read_some(m_in.prepare(16384), [self = shared_from_this()](boost::system::error_code ec,
                                                                                  size_t n) { self->OnRead(ec, n); });
    }

    void OnRead(boost::system::error_code ec, size_t n)
    {
        if (m_phase == Phase::Closed) return;
        if (ec) {
            Close();
            return;
        }
        m_in.commit(n);
        if (m_phase == Phase::Idle) BeginHead();
        Parse();
    }

    void Parse()
    {
        if (!m_parser) {
            m_parser.emplace(m_request);
            m_parser->header_limit(static_cast<std::uint32_t>(kParserHeaderLimit));
            m_parser->body_limit(kMaxBody);
            m_checked = false;
        }
        for (;;) {
            beast::error_code ec;
            const size_t used = m_parser->put(m_in.data(), ec);
            m_in.consume(used);
            if (ec == bhttp::error::need_more) {
                if (m_in.size() + 16384 > m_in.max_size()) {
                    Refuse(431, "the header block is larger than " + std::to_string(kMaxHeaderBlock) + " bytes");
                    return;
                }
                ReadSome();
                return;
            }
            if (ec == bhttp::error::header_limit) {
                Refuse(431, "the header block is larger than " + std::to_string(kMaxHeaderBlock) + " bytes");
                return;
            }
            if (ec == bhttp::error::body_limit) {
                Refuse(413, "the request body is larger than " + std::to_string(kMaxBody) + " bytes");
                return;
            }
            if (ec) {
                Refuse(400, "the request is not HTTP this server reads: " + ec.message());
                return;
            }
            if (m_parser->is_header_done() && !m_checked) {
                m_checked = true;
                if (!CheckHead()) return;
                m_parser->eager(true);
            }
            if (m_parser->is_done()) {
                Dispatch();
                return;
            }
            if (m_in.size() == 0) {
                ReadSome();
                return;
            }
        }
    }

    // The guard's checks on the head; false when it refused the request.
    bool CheckHead()
    {
        const Head& request = m_request;
        RequestHead head;
        head.method = request.method;
        head.target = request.target;
        head.requestLineBytes = head.method.size() + 1 + head.target.size() + 1 + 8;
        head.http10 = request.version == 10;
        head.headerBytes = request.headerBytes;
        head.headerFields = request.headerFields;
        if (request.hostFields != 0) head.host = std::string_view(request.host);
        head.hostFields = request.hostFields;
        head.contentLength = request.contentLength;
        head.badContentLength = request.badContentLength;
        head.transferEncoding = request.transferEncoding;
        if (auto refusal = m_shared.guard.Check(head)) {
            Refuse(refusal->status, refusal->message);
            return false;
        }
        return true;
    }

    // An answer after which the connection closes: what follows a refused head is not read.
    void Refuse(int status, const std::string& message)
    {
        m_keepAlive = false;
        if (m_parser && m_parser->is_header_done()) NoteRequest();
        Send(ErrorReply(status, message));
    }

    // The request the answer is for, as the log shows it.
    void NoteRequest()
    {
        m_noted = true;
        m_isHead = m_request.verb == bhttp::verb::head;
    }

    void Dispatch()
    {
        NoteRequest();
        m_keepAlive = m_parser->keep_alive();
        // An absolute target (which the guard let through only when it names this server) is
        // routed by its path.
        const std::string_view target = OriginForm(m_request.target);
        const size_t mark = target.find('?');
        const std::string_view path = target.substr(0, mark);
        if (!m_shared.handler.Knows(path)) {
            Send(ErrorReply(404, "there is nothing at this path"));
            return;
        }
        const bhttp::verb verb = m_request.verb;
        if (verb != bhttp::verb::get && verb != bhttp::verb::head) {
            Reply reply = ErrorReply(405, "only GET and HEAD are served here, not " + m_request.method);
            reply.extraHeaders = "Allow: GET, HEAD\r\n";
            Send(std::move(reply));
            return;
        }
        Request request;
        request.path = path;
        if (mark != std::string_view::npos) request.query = target.substr(mark + 1);
        request.acceptsGzip = m_request.acceptsGzip;
        if (m_request.ifNoneMatchSeen) request.ifNoneMatch = std::string_view(m_request.ifNoneMatch);

        Reply reply;
        reply.body.swap(m_keptBody);  // the last answer's room, if it was kept
        m_phase = Phase::Answering;
        m_deadline = Clock::now() + m_shared.options.answerTimeout;
        // Nothing of the connection is pending while the handler works: it keeps itself.
        m_self = shared_from_this();
        // A later answer comes on the handler's thread (or on this one, during Answer): it is
        // posted to this connection's thread, where everything else of the connection runs.
        if (m_shared.handler.Answer(request, reply, Later(weak_from_this(), ++m_serial), m_cancel)) {
            m_cancel = nullptr;
            m_self.reset();
            Send(std::move(reply));
        } else {
            KeepRoom(reply.body);  // the later answer did not take the room
        }
    }

    // Keeps a body's room for the next answer when it is small and more than the room kept.
    void KeepRoom(std::string& body)
    {
        if (body.capacity() <= kKeptBodyRoom && body.capacity() > m_keptBody.capacity()) {
            m_keptBody.swap(body);
            m_keptBody.clear();
        }
    }

public:
    // From any thread: a later answer to request `serial`, to be written on the connection's own.
    static void Post(std::shared_ptr<Connection> self, uint64_t serial, Reply&& reply)
    {
        Connection& connection = *self;
        asio::post(connection.m_loop.context.get_executor(),
                   asio::bind_allocator(PostAllocator<void>(connection.m_postRoom),
                                        [self = std::move(self), serial, reply = std::move(reply)]() mutable {
                                            self->Answered(serial, std::move(reply));
                                        }));
    }

private:
    void Answered(uint64_t serial, Reply&& reply)
    {
        if (serial != m_serial) return;  // for a request answered already
        const std::shared_ptr<Connection> keep = std::move(m_self);
        m_cancel = nullptr;
        if (m_phase != Phase::Answering) return;
        Send(std::move(reply));
    }

    // Counts an owned body against the bytes all connections may hold unsent; false when it does
    // not fit beside what the others hold. Static bodies (the page's files) cost nothing to hold.
    bool HoldUnsent(const Reply& reply)
    {
        const size_t size = reply.staticBody ? 0 : reply.body.capacity();  // what the body takes
        size_t held = m_shared.unsent.load();
        do {
            if (held != 0 && held + size > m_shared.options.maxUnsentBytes) return false;
        } while (!m_shared.unsent.compare_exchange_weak(held, held + size));
        m_unsent = size;
        return true;
    }
    void ReleaseUnsent()
    {
        if (m_unsent != 0) m_shared.unsent.fetch_sub(m_unsent);
        m_unsent = 0;
    }

    void Send(Reply&& reply)
    {
        if (!HoldUnsent(reply)) {
            reply = ErrorReply(503, "the server holds as many unsent answers as it may (" +
                                        std::to_string(m_shared.options.maxUnsentBytes >> 20) +
                                        " MiB) for clients that have not read them; try again shortly");
            reply.extraHeaders = "Retry-After: 1\r\n";
            m_keepAlive = false;  // a few hundred bytes, not counted
        }
        m_reply = std::move(reply);
        m_phase = Phase::Writing;
        m_deadline = Clock::now() + kWriteLimit;
        std::string& head = m_head;
        head.clear();
        head += "HTTP/1.1 ";
        head += std::to_string(m_reply.status);
        head += ' ';
        head += ReasonOf(m_reply.status);
        head += "\r\nDate: ";
        head += DateNow();
        head += "\r\n";
        if (m_reply.status != 304) {
            head += "Content-Type: ";
            head += m_reply.type;
            head += "\r\nContent-Length: ";
            head += std::to_string(m_reply.BodySize());
            head += "\r\n";
        }
        if (m_reply.gzip) head += "Content-Encoding: gzip\r\n";
        if (m_reply.vary) head += "Vary: Accept-Encoding\r\n";
        if (m_reply.page) {
            head += "Cache-Control: no-cache\r\nETag: ";
            head += m_reply.etag;
            head += "\r\n";
        } else {
            // An API answer is always whole: a part of a JSON document is no answer.
            head += "Cache-Control: no-store\r\nAccept-Ranges: none\r\n";
        }
        head += m_reply.extraHeaders;
        head += kCommonHeaders;
        if (!m_keepAlive || m_shared.stopping) {
            m_keepAlive = false;
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
        if (!m_isHead && m_reply.status != 304) {
            buffers[1] = m_reply.staticBody ? asio::const_buffer(m_reply.staticBody, m_reply.staticSize)
                                            : asio::const_buffer(m_reply.body.data(), m_reply.body.size());
        }
        asio::async_write(m_socket, buffers,
                          [self = shared_from_this()](boost::system::error_code ec, size_t) { self->OnWritten(ec); });
    }

    void OnWritten(boost::system::error_code ec)
    {
        if (m_shared.log.enabled()) Log();
        m_isHead = false;
        // A small body's room is kept for the next answer; a larger one is moved out and dropped,
        // not assigned over (assigning an empty string keeps the old one's memory), so that a
        // kept-alive connection does not hold a large answer's bytes until it closes.
        if (!m_reply.staticBody) KeepRoom(m_reply.body);
        {
            const Reply written = std::move(m_reply);
        }
        m_reply = Reply();
        ReleaseUnsent();
        if (m_phase == Phase::Closed) return;
        if (ec) {
            Close();
            return;
        }
        ExpectRequest();
    }

    void Log()
    {
        const double seconds = std::chrono::duration<double>(Clock::now() - m_started).count();
        std::string& line = m_logLine;  // keeps its room from one line to the next
        line.clear();
        line += m_remote.empty() ? "-" : m_remote;
        line += " - - [";
        line += LogTimeNow();
        line += "] \"";
        if (m_noted) {
            AppendLogEscaped(line, m_request.method);
            line += ' ';
            AppendLogEscaped(line, m_request.target);
            line += m_request.version == 10 ? " HTTP/1.0" : " HTTP/1.1";
        } else {
            line += '-';
        }
        char tail[64];
        std::snprintf(tail, sizeof tail, "\" %d %zu %.6f\n", m_reply.status,
                      m_isHead || m_reply.status == 304 ? size_t{0} : m_reply.BodySize(), seconds);
        line += tail;
        m_shared.log.Write(line);
        m_noted = false;
    }

    void Close()
    {
        if (m_phase == Phase::Closed) return;
        m_phase = Phase::Closed;
        SetIdle(false);
        boost::system::error_code ec;
        m_socket.shutdown(tcp::socket::shutdown_both, ec);
        m_socket.close(ec);
        if (m_cancel) m_cancel();
    }

    Shared& m_shared;
    Loop& m_loop;
    tcp::socket m_socket;
    beast::flat_buffer m_in;
    Head m_request;
    std::optional<HeadReader> m_parser;
    bool m_checked = false;
    Phase m_phase = Phase::Idle;
    bool m_keepAlive = true;
    bool m_isHead = false;
    Clock::time_point m_deadline = Clock::time_point::max();
    Clock::time_point m_started{};
    Cancel m_cancel;  // ends the later answer's work early
    std::shared_ptr<Connection> m_self;  // held while a later answer is on its way
    Reply m_reply;
    size_t m_unsent = 0;  // of m_reply's bytes, what counts against kMaxUnsentBytes
    std::string m_head;
    std::string m_keptBody;  // room for the next answer's body
    PostRoom m_postRoom;
    uint64_t m_serial = 0;  // the requests handed to the handler
    bool m_noted = false;  // the request was read whole enough for the log to show it
    std::string m_remote;
    std::string m_logLine;
    std::atomic<int64_t> m_idleSince{0};
    std::atomic<bool> m_leaving{false};  // claimed to make room: no longer counted against the limit
    const Clock::time_point m_acceptedAt = Clock::now();
    bool m_served = false;  // it has sent a request
};

}  // namespace host::http::detail
