// The pieces of HTTP the engine and its handlers share: reason phrases, error answers, gzip, the
// query's values, the Date field and the access log's texts.
#include "sim/host/http/connection.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "sim/host/http/guard.h"
#include "sim/sys/local_time.h"

namespace host::http {

namespace {

using Json = nlohmann::ordered_json;

// Bodies below this are sent as they are: compressing them gains less than it costs.
constexpr size_t kGzipThreshold = 1024;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const char* ReasonOf(int status)
{
    switch (status) {
        case 200:
            return "OK";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Error";
    }
}

namespace {

// A deflate stream and a buffer for what it writes, kept from one answer to the next: a new
// stream takes some 270 KiB of state in five allocations, a kept one is only reset.
struct Deflater {
    z_stream z{};
    int level = 0;
    std::string out;  // room for the next answer's compressed bytes
};

// The streams not in use, as many as were in use at once (up to kKept); from any thread.
class Deflaters {
public:
    ~Deflaters()
    {
        for (Deflater* d : m_free) Drop(d);
    }

    // A stream for level, reset; null when zlib cannot make one.
    Deflater* Take(int level)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = 0; i < m_free.size(); ++i) {
                if (m_free[i]->level != level) continue;
                Deflater* d = m_free[i];
                m_free[i] = m_free.back();
                m_free.pop_back();
                return d;
            }
        }
        auto* d = new Deflater;
        d->level = level;
        if (deflateInit2(&d->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            delete d;
            return nullptr;
        }
        return d;
    }
    // Takes the stream back (reset for its next use), or frees it beyond what is kept.
    void Give(Deflater* d)
    {
        if (d->out.capacity() > kKeptRoom) std::string().swap(d->out);
        d->out.clear();
        if (deflateReset(&d->z) == Z_OK) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_free.size() < kKept) {
                m_free.push_back(d);
                return;
            }
        }
        Drop(d);
    }

private:
    static constexpr size_t kKept = 8;
    static constexpr size_t kKeptRoom = size_t{64} << 10;
    static void Drop(Deflater* d)
    {
        deflateEnd(&d->z);
        delete d;
    }

    std::mutex m_mutex;
    std::vector<Deflater*> m_free;
};

Deflaters& KeptDeflaters()
{
    static Deflaters deflaters;
    return deflaters;
}

bool Deflate(Deflater& d, std::string_view in, std::string& out)
{
    z_stream& z = d.z;
    out.resize(deflateBound(&z, in.size()) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    if (result != Z_STREAM_END) return false;
    out.resize(out.size() - z.avail_out);
    return true;
}

}  // namespace

bool Gzip(std::string_view in, std::string& out, int level)
{
    Deflater* d = KeptDeflaters().Take(level);
    if (!d) return false;
    const bool done = Deflate(*d, in, out);
    KeptDeflaters().Give(d);
    return done;
}

// Compresses an owned JSON body when the client takes gzip and the body is worth it. The stream's
// buffer takes the compressed bytes and then keeps the plain body's room for the next answer.
void MaybeCompress(Reply& reply, bool acceptsGzip)
{
    reply.vary = true;
    if (!acceptsGzip || reply.body.size() < kGzipThreshold) return;
    Deflater* d = KeptDeflaters().Take(1);
    if (!d) return;
    if (Deflate(*d, reply.body, d->out)) {
        reply.body.swap(d->out);
        reply.gzip = true;
    }
    KeptDeflaters().Give(d);
}

Reply ErrorReply(int status, std::string_view message)
{
    Reply reply;
    reply.status = status;
    Json body;
    body["status"] = status;
    body["error"] = ReasonOf(status);
    body["message"] = message;
    reply.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return reply;
}

bool QueryValue(std::string_view query, std::string_view name, std::string& value)
{
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) != name) continue;
        const std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        value.clear();
        value.reserve(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '+') {
                value += ' ';
            } else if (raw[i] == '%' && i + 2 < raw.size() && HexDigit(raw[i + 1]) >= 0 && HexDigit(raw[i + 2]) >= 0) {
                value += static_cast<char>(HexDigit(raw[i + 1]) * 16 + HexDigit(raw[i + 2]));
                i += 2;
            } else {
                value += raw[i];
            }
        }
        return true;
    }
    return false;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name)
{
    std::string value;
    if (!QueryValue(query, name, value)) return std::nullopt;
    return value;
}

void Later::operator()(Reply&& reply) const
{
    if (std::shared_ptr<detail::Connection> connection = m_connection.lock())
        detail::Connection::Post(std::move(connection), m_serial, std::move(reply));
}

namespace detail {

std::string LogTime(std::time_t when)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    sim::sys::UtcTime(when, t);
    char text[40];
    std::snprintf(text, sizeof text, "%02d/%s/%04d:%02d:%02d:%02d +0000", t.tm_mday, kMonths[t.tm_mon],
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

namespace {

// The text of this second in a format, made again by each thread only when the second changes.
template <std::string (*Format)(std::time_t)> const std::string& ThisSecond()
{
    thread_local std::time_t cachedAt = -1;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cached = Format(now);
        cachedAt = now;
    }
    return cached;
}

}  // namespace

const std::string& LogTimeNow() { return ThisSecond<LogTime>(); }

// A request line as the log shows it: quotes and control bytes escaped.
void AppendLogEscaped(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || u < 0x20 || u >= 0x7f) {
            const char escaped[4] = {'\\', 'x', kHex[u >> 4], kHex[u & 15]};
            out.append(escaped, 4);
        } else {
            out += c;
        }
    }
}

// The Date field's text, made again only when the second changes.
const std::string& DateNow() { return ThisSecond<HttpDate>(); }

}  // namespace detail

}  // namespace host::http
