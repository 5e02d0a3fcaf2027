// The HTTP engine: connections, the listener, the limits, the deadline sweep, pipelining, gzip,
// the Date field, the access log and the stop, around a handler that it knows nothing of beyond
// this header. A handler takes a request and answers it at once or later, from any thread.
//
//   class Hello : public host::http::Handler {
//       bool Knows(std::string_view path) const override { return path == "/hello"; }
//       bool Answer(const host::http::Request&, host::http::Reply& reply, host::http::Later,
//                   host::http::Cancel&) override
//       {
//           reply.body = "{\"hello\":1}";
//           return true;  // answered now
//       }
//   };
//   host::http::Server server(options, hello);
//   if (server.OpenLog(error) && server.Listen(error)) server.Run([] { /* listening */ });
//
// Threads: each I/O thread runs an io_context of its own, and a connection lives on one of them
// from accept to close, so a connection's state is touched by one thread only. A later answer
// comes on whatever thread the handler used; the engine posts it to the connection's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace host::http {

constexpr std::string_view kJsonType = "application/json";

// What a handler needs of a request (a GET or a HEAD: the engine answers every other method).
struct Request {
    std::string_view path;  // the target before '?'
    std::string_view query;  // after '?', not decoded
    bool acceptsGzip = false;
    std::optional<std::string_view> ifNoneMatch;
};

// One answer before it is written. The body is either owned (an API answer) or static bytes that
// outlive the server (a page file).
struct Reply {
    int status = 200;
    std::string_view type = kJsonType;
    std::string body;
    const unsigned char* staticBody = nullptr;
    size_t staticSize = 0;
    bool gzip = false;  // the body is gzip-compressed
    bool vary = false;  // the answer depends on Accept-Encoding
    bool page = false;  // a page file: no-cache with an entity tag; else no-store, no ranges
    std::string etag;
    std::string extraHeaders;  // whole lines
    size_t BodySize() const { return staticBody ? staticSize : body.size(); }
};

// How a handler answers later: once, from any thread.
using Later = std::function<void(Reply&&)>;
// What the engine calls when a later answer's deadline passes, or its connection closes, before
// the answer came: the handler should answer soon (a timeout) or drop its work. The answer, if it
// still comes, is then dropped.
using Cancel = std::function<void()>;

class Handler {
public:
    virtual ~Handler() = default;
    // Whether anything is at path: 404 when not, before the method is looked at.
    virtual bool Knows(std::string_view path) const = 0;
    // Answers now (true, reply filled) or starts work whose answer comes through later (false);
    // then cancel may be set to what ends that work early.
    virtual bool Answer(const Request& request, Reply& reply, Later later, Cancel& cancel) = 0;
    // After the last connection has closed: waits, for at most limit, until no later answer is
    // on its way.
    virtual void Drain(std::chrono::milliseconds limit) {}
};

struct ServerOptions {
    std::string bind = "127.0.0.1";
    int port = 8080;  // 0 picks a free port
    unsigned threads = 0;  // I/O threads; 0: the number of cores, at most 8
    unsigned maxConnections = 512;  // beyond it the oldest idle ones are closed, then new ones refused
    std::string accessLog;  // a file, "-" for standard error, empty for none
    std::chrono::milliseconds answerTimeout{10000};  // a later answer's deadline
    // The answers' bytes that all connections together may hold unsent: a connection holds one
    // answer at a time, from when it is handed to the socket until the client has taken it (or
    // the write limit of 10 s closes the connection). An answer that would take the total past
    // this is refused with a short 503, unless no other is held, so that one larger answer still
    // goes out. With the defaults the answers held stay within 256 MiB whatever clients do.
    size_t maxUnsentBytes = size_t{256} << 20;
    bool stopOnSignals = true;  // SIGINT and SIGTERM stop the server (as Stop does)
};

class Server {
public:
    Server(const ServerOptions& options, Handler& handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the access log; false (with error set) when it cannot.
    bool OpenLog(std::string& error);
    // Binds and listens; false (with error set) when it cannot.
    bool Listen(std::string& error);
    // The port it listens on, once Listen succeeded.
    int port() const;
    // Serves until Stop (or a stop signal), calling serving once it accepts connections. Then it
    // stops taking connections, closes the idle ones, lets the busy ones finish their answer, and
    // drains the handler for at most the answer timeout and a second.
    void Run(const std::function<void()>& serving);
    // From any thread, also before Run: Run returns once it has stopped.
    void Stop();
    // The access log's lines that were dropped (its queue was full, or the stop came before the
    // log took them): a log that does not keep up never holds the server. From any thread.
    uint64_t logLinesDropped() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// ---- pieces for handlers ----

// The reason phrase of a status ("Not Found"); "Error" for one this engine does not use.
const char* ReasonOf(int status);
// An error answer: {"status":S,"error":"REASON","message":"..."}.
Reply ErrorReply(int status, std::string_view message);
// Gzip of in at level into out; false when zlib fails.
bool Gzip(std::string_view in, std::string& out, int level);
// Compresses an owned body when the client takes gzip and the body is worth it; marks the reply
// as depending on Accept-Encoding either way.
void MaybeCompress(Reply& reply, bool acceptsGzip);
// A query's value for name, percent-decoded ('+' is a space), or nothing when it is not there.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

}  // namespace host::http
