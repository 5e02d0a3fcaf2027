// The engine's listener and its run: the loops and their threads, accepting (with room made by
// closing the oldest idle connection), the deadline sweep, and the stop.
#include "sim/host/http/engine.h"

#include <optional>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <thread>

#include "sim/host/http/connection.h"
#include "sim/sys/stop_signals.h"

namespace host::http {

namespace detail {

// The connections of a loop that are still there, into out (the gone ones are dropped from the
// list).
void LiveConnections(Loop& loop, std::vector<std::shared_ptr<Connection>>& out)
{
    std::lock_guard<std::mutex> lock(loop.mutex);
    auto& list = loop.connections;
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (auto c = list[i].lock()) {
            out.push_back(std::move(c));
            if (kept != i) list[kept] = std::move(list[i]);
            ++kept;
        }
    }
    list.resize(kept);
}

std::vector<std::shared_ptr<Connection>> LiveConnections(Loop& loop)
{
    std::vector<std::shared_ptr<Connection>> out;
    LiveConnections(loop, out);
    return out;
}

void Sweep(Loop& loop)
{
    loop.sweeper.expires_after(kSweepInterval);
    loop.sweeper.async_wait([&loop](boost::system::error_code ec) {
        if (ec) return;
        const Clock::time_point now = Clock::now();
        LiveConnections(loop, loop.swept);
        for (const auto& c : loop.swept) c->Sweep(now);
        loop.swept.clear();  // holds none of them until the next sweep
        Sweep(loop);
    });
}

// ==== the listener ====

class Listener {
public:
    Listener(Shared& shared, std::vector<std::unique_ptr<Loop>>& loops, tcp::acceptor& acceptor)
        : m_shared(shared), m_loops(loops), m_acceptor(acceptor), m_retry(acceptor.get_executor())
    {
        const std::string body =
            "{\"status\":503,\"error\":\"Service Unavailable\",\"message\":\"too many connections are open\"}";
        m_full = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
    }

    void Accept()
    {
        Loop& target = *m_loops[m_next++ % m_loops.size()];
        m_acceptor.async_accept(target.context, [this, &target](boost::system::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors, for example: try again a little later rather than spin.
                m_retry.expires_after(std::chrono::milliseconds(50));
                m_retry.async_wait([this](boost::system::error_code e) {
                    if (!e) Accept();
                });
                return;
            }
            Admit(target, std::move(socket));
            Accept();
        });
    }

private:
    void Admit(Loop& target, tcp::socket socket)
    {
        // The ones already chosen to make room are on their way out: they count no more.
        if (m_shared.live.load() - m_shared.leaving.load() >= m_shared.options.maxConnections && !MakeRoom()) {
            // No idle connection to close: this one is refused, with an answer that says so.
            boost::system::error_code ec;
            socket.non_blocking(true, ec);
            socket.write_some(asio::buffer(m_full), ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
            return;
        }
        m_shared.live.fetch_add(1);
        auto connection = std::make_shared<Connection>(m_shared, target, std::move(socket));
        asio::post(target.context, [connection] { connection->Start(); });
    }

    // Closes the connection that has been idle longest; false when none is idle.
    bool MakeRoom()
    {
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::shared_ptr<Connection> oldest;
            Loop* home = nullptr;
            int64_t best = 0;
            const Clock::time_point fresh = Clock::now() - kFreshGrace;
            for (auto& loop : m_loops) {
                for (auto& c : LiveConnections(*loop)) {
                    const int64_t since = c->idleSince();
                    if (since != 0 && (best == 0 || since < best) && c->acceptedAt() < fresh) {
                        best = since;
                        oldest = std::move(c);
                        home = loop.get();
                    }
                }
            }
            if (!oldest) return false;
            if (!oldest->Claim(best)) continue;  // it took a request meanwhile
            asio::post(home->context, [oldest] { oldest->CloseIfIdle(); });
            return true;
        }
        return false;
    }

    Shared& m_shared;
    std::vector<std::unique_ptr<Loop>>& m_loops;
    tcp::acceptor& m_acceptor;
    asio::steady_timer m_retry;
    std::string m_full;
    size_t m_next = 0;
};

unsigned ThreadCount(unsigned asked)
{
    if (asked != 0) return asked;
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, kMaxThreads);
}

}  // namespace detail

using namespace detail;

namespace {

// Why a listen failed, in the words of the system's C library. Windows has texts of its own for the
// sockets' errors (in the system's language; Wine has none, and says "Unknown error (10048)"): the
// reasons a listen commonly fails are said there as on Linux, the others as Windows says them.
std::string ListenFailure(const boost::system::error_code& ec)
{
#ifdef _WIN32
    namespace errc = boost::system::errc;
    static const struct {
        errc::errc_t condition;
        const char* text;
    } kKnown[] = {
        {errc::address_in_use, "Address already in use"},
        {errc::permission_denied, "Permission denied"},
        {errc::address_not_available, "Cannot assign requested address"},
        {errc::address_family_not_supported, "Address family not supported by protocol"},
    };
    for (const auto& known : kKnown) {
        if (ec == known.condition) return known.text;
    }
#endif
    return ec.message();
}

}  // namespace

struct Server::State {
    State(const ServerOptions& o, Handler& h) : options(o), handler(h) {}
    const ServerOptions options;
    Handler& handler;
    AccessLog log;
    std::vector<std::unique_ptr<Loop>> loops;
    std::optional<tcp::acceptor> acceptor;
    int port = 0;
    std::mutex stopMutex;
    std::condition_variable stopChanged;
    bool stopRequested = false;
};

Server::Server(const ServerOptions& options, Handler& handler) : m_state(std::make_unique<State>(options, handler))
{
#ifdef __GLIBC__
    // Answers are built and held whole: left to itself, the allocator raises its threshold for
    // mapping a block of its own after each large one is freed, and keeps the memory of the
    // clients that have gone in its heaps. A fixed threshold maps every block of 256 KiB and more
    // on its own, and gives it back when it is freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    const unsigned threads = ThreadCount(options.threads);
    for (unsigned i = 0; i < threads; ++i) m_state->loops.push_back(std::make_unique<Loop>());
}

Server::~Server() = default;

bool Server::OpenLog(std::string& error) { return m_state->log.Open(m_state->options.accessLog, error); }

bool Server::Listen(std::string& error)
{
    const ServerOptions& options = m_state->options;
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(options.bind, ec);
    m_state->acceptor.emplace(m_state->loops[0]->context);
    tcp::acceptor& acceptor = *m_state->acceptor;
    int port = 0;
    if (!ec) {
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
        acceptor.open(endpoint.protocol(), ec);
#ifdef _WIN32
        // Windows' SO_REUSEADDR would let this server take a port another one listens on; its
        // exclusive use keeps any other from taking this one (and a port in use is refused).
        if (!ec) acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
        // Only the address is reused: a second server must not share the port.
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(SOMAXCONN, ec);
        if (!ec) port = acceptor.local_endpoint(ec).port();
    }
    if (ec || port == 0) {
        // The system's reason (in use? not permitted? no such address here?) and the way out.
        error = "cannot listen on " + options.bind + " port " + std::to_string(options.port) + ": " +
                (ec ? ListenFailure(ec) : std::string("no port was given")) + " (--port 0 picks a free port)";
        return false;
    }
    m_state->port = port;
    return true;
}

int Server::port() const { return m_state->port; }

uint64_t Server::logLinesDropped() const { return m_state->log.dropped(); }

void Server::Stop()
{
    std::lock_guard<std::mutex> lock(m_state->stopMutex);
    m_state->stopRequested = true;
    m_state->stopChanged.notify_all();
}

void Server::Run(const std::function<void()>& serving)
{
    State& state = *m_state;
    const ServerOptions& options = state.options;
    std::vector<std::unique_ptr<Loop>>& loops = state.loops;
    asio::io_context& main = loops[0]->context;
    tcp::acceptor& acceptor = *state.acceptor;

    // A client that goes away mid-answer must not end the server (writes also pass MSG_NOSIGNAL).
    const sim::sys::BrokenPipeIgnored brokenPipeIgnored;

    const Guard guard(options.bind, state.port);
    Shared shared(state.handler, guard, state.log, options);
    Listener listener(shared, loops, acceptor);

    // The system's stop requests (an interrupt, a termination) are taken on a thread of their own,
    // which ends when the server stops for any reason.
    std::optional<sim::sys::StopSignals> stopSignals;
    std::thread stopWatcher;
    if (options.stopOnSignals) {
        stopSignals.emplace();
        stopWatcher = std::thread([this, &stopSignals] {
            stopSignals->Wait();
            Stop();
        });
    }

    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (auto& loop : loops) {
        work.push_back(asio::make_work_guard(loop->context));
        Sweep(*loop);
    }
    listener.Accept();
    std::vector<std::thread> runners;
    for (auto& loop : loops) runners.emplace_back([&loop] { loop->context.run(); });

    if (serving) serving();

    {
        std::unique_lock<std::mutex> lock(state.stopMutex);
        state.stopChanged.wait(lock, [&] { return state.stopRequested; });
    }
    if (stopWatcher.joinable()) {
        stopSignals->Notify();
        stopWatcher.join();
    }
    // Stop: no new connections; the idle ones close now, the busy ones after their answer.
    shared.stopping = true;
    asio::post(main, [&] {
        boost::system::error_code e;
        acceptor.close(e);
    });
    for (auto& loop : loops) {
        asio::post(loop->context, [&loop] {
            for (const auto& c : LiveConnections(*loop)) c->Stop();
        });
    }
    {
        std::unique_lock<std::mutex> lock(shared.closedMutex);
        shared.allClosed.wait(lock, [&] { return shared.live.load() == 0; });
    }
    // Every later answer has come (its connection waited for it); the last ones have posted what
    // they had.
    state.handler.Drain(options.answerTimeout + std::chrono::seconds(1));
    // What the log takes now is written, the rest dropped: the stop never waits for a reader.
    state.log.Stop();
    work.clear();
    for (auto& loop : loops) {
        asio::post(loop->context, [&loop] { loop->sweeper.cancel(); });
        loop->context.stop();
    }
    for (std::thread& runner : runners) runner.join();
}

}  // namespace host::http
