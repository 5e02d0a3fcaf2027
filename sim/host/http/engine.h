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
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace host::http {

namespace detail {
class Connection;
}

constexpr std::string_view kJsonType = "application/json";

// What a handler needs of a request (a GET or a HEAD: the engine answers every other method).
struct Request {
    std::string_view path;  // the target before '?'
    std::string_view query;  // after '?', not decoded
    bool acceptsGzip = false;
    std::optional<std::string_view> ifNoneMatch;
};

// One answer before it is written. The body is either owned (an API answer) or static bytes that
// outlive the server (a page file). The reply a handler is given may come with an empty body that
// has room already (the connection's last answer's): writing into it, or moving it into a later
// answer, saves allocating a new one.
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

// How a handler answers later: once, from any thread. Copies give the same answer. What comes
// after the connection has closed, or after the request was answered already, is dropped: an
// answer never goes to another request than the one it was given for.
class Later {
public:
    Later() = default;
    Later(std::nullptr_t) {}
    void operator()(Reply&& reply) const;
    explicit operator bool() const { return m_serial != 0; }
    friend bool operator==(const Later& later, std::nullptr_t) { return !later; }
    friend bool operator!=(const Later& later, std::nullptr_t) { return static_cast<bool>(later); }

private:
    friend class detail::Connection;
    Later(std::weak_ptr<detail::Connection> connection, uint64_t serial)
        : m_connection(std::move(connection)), m_serial(serial)
    {
    }
    std::weak_ptr<detail::Connection> m_connection;
    uint64_t m_serial = 0;  // which of the connection's requests it answers
};

// What the engine calls when a later answer's deadline passes, or its connection closes, before
// the answer came: the handler should answer soon (a timeout) or drop its work. The answer, if it
// still comes, is then dropped. Any callable; one of up to four pointers' size (a shared pointer
// to the work, say) is kept in place, without an allocation per request.
class Cancel {
public:
    Cancel() = default;
    Cancel(std::nullptr_t) {}
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Cancel> &&
                                                !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
    Cancel(F&& f)
    {
        using T = std::decay_t<F>;
        if constexpr (kInPlace<T>) {
            new (m_room) T(std::forward<F>(f));
            m_ops = &kOps<T>;
        } else {
            *reinterpret_cast<T**>(m_room) = new T(std::forward<F>(f));
            m_ops = &kOps<T*>;
        }
    }
    Cancel(const Cancel& other) : m_ops(other.m_ops)
    {
        if (m_ops) m_ops->copy(other.m_room, m_room);
    }
    Cancel(Cancel&& other) noexcept : m_ops(other.m_ops)
    {
        if (m_ops) m_ops->move(other.m_room, m_room);
        other.m_ops = nullptr;
    }
    Cancel& operator=(Cancel other) noexcept
    {
        Reset();
        m_ops = other.m_ops;
        if (m_ops) m_ops->move(other.m_room, m_room);
        other.m_ops = nullptr;
        return *this;
    }
    ~Cancel() { Reset(); }

    void operator()() const { m_ops->call(const_cast<unsigned char*>(m_room)); }
    explicit operator bool() const { return m_ops != nullptr; }

private:
    struct Ops {
        void (*call)(void* room);
        void (*copy)(const void* from, void* to);
        void (*move)(void* from, void* to);  // and destroys from
        void (*destroy)(void* room);
    };
    static constexpr size_t kRoom = 4 * sizeof(void*);
    template <class T>
    static constexpr bool kInPlace = sizeof(T) <= kRoom &&
                                     alignof(T) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<T>;
    // T itself in place, or (T = U*) a U on the heap.
    template <class T> static void Call(void* room)
    {
        if constexpr (std::is_pointer_v<T>)
            (**static_cast<T*>(room))();
        else
            (*static_cast<T*>(room))();
    }
    template <class T> static void Copy(const void* from, void* to)
    {
        if constexpr (std::is_pointer_v<T>)
            *static_cast<T*>(to) = new std::remove_pointer_t<T>(**static_cast<const T*>(from));
        else
            new (to) T(*static_cast<const T*>(from));
    }
    template <class T> static void Move(void* from, void* to)
    {
        new (to) T(std::move(*static_cast<T*>(from)));
        if constexpr (!std::is_pointer_v<T>) static_cast<T*>(from)->~T();
    }
    template <class T> static void Destroy(void* room)
    {
        if constexpr (std::is_pointer_v<T>)
            delete *static_cast<T*>(room);
        else
            static_cast<T*>(room)->~T();
    }
    template <class T> static constexpr Ops kOps{&Call<T>, &Copy<T>, &Move<T>, &Destroy<T>};

    void Reset() noexcept
    {
        if (m_ops) m_ops->destroy(m_room);
        m_ops = nullptr;
    }

    alignas(std::max_align_t) unsigned char m_room[kRoom];
    const Ops* m_ops = nullptr;
};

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
// The same into value (whose room is reused); false, with value as it was, when it is not there.
bool QueryValue(std::string_view query, std::string_view name, std::string& value);

}  // namespace host::http
