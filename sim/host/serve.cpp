// The explorer's HTTP server: listening, connections and their limits, the route table, the
// answers, and the shutdown on SIGINT or SIGTERM.
//
// Threads: each I/O thread runs an io_context of its own, and a connection lives on one of them
// from accept to close, so a connection's state is touched by one thread only. An invocation's
// completion comes on whatever thread the platform used: it writes the answer's body there and
// posts the rest to the connection's io_context.
#include "sim/host/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "sim/host/cli_parse.h"
#include "sim/host/explorer_assets.h"
#include "sim/host/hostcall.h"
#include "sim/host/http_guard.h"
#include "sim/host/output.h"
#include "sim/host/plantjson.h"
#include "sim/host/recordjson.h"
#include "sim/host/session.h"
#include "sim/host/version.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/models/locales.h"

namespace host {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// How long a connection may wait for the first byte of its next request, how long a request's
// head may take to arrive, and how long one answer may take to be written.
constexpr std::chrono::seconds kIdleLimit{5};
constexpr std::chrono::seconds kHeadLimit{10};
constexpr std::chrono::seconds kWriteLimit{10};
// A new connection is not closed to make room for another before this much time.
constexpr std::chrono::milliseconds kFreshGrace{250};
// The parser's own bound on a head: above the guard's limits, so that the guard gives the status.
constexpr size_t kParserHeaderLimit = http::kMaxRequestLine + http::kMaxHeaderBlock + 1024;
// Bodies below this are sent as they are: compressing them gains less than it costs.
constexpr size_t kGzipThreshold = 1024;
constexpr unsigned kMaxThreads = 8;

// ==== answers ====

std::string LanguageNameOf(uint32_t lcid)
{
    const std::string_view name = sim::plant::LanguageOf(lcid);
    return name.empty() ? "LCID " + std::to_string(lcid) : std::string(name);
}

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

// What the browser may do with any answer is as narrow as the page needs.
constexpr std::string_view kCommonHeaders =
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'\r\n";

constexpr std::string_view kJsonType = "application/json";

// One answer before it is written. The body is either owned (an API answer) or one of the page's
// files (static bytes).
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

bool Gzip(std::string_view in, std::string& out, int level)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    out.resize(deflateBound(&z, in.size()) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    const size_t written = out.size() - z.avail_out;
    deflateEnd(&z);
    if (result != Z_STREAM_END) return false;
    out.resize(written);
    return true;
}

// Compresses an owned JSON body when the client takes gzip and the body is worth it.
void MaybeCompress(Reply& reply, bool acceptsGzip)
{
    reply.vary = true;
    if (!acceptsGzip || reply.body.size() < kGzipThreshold) return;
    std::string packed;
    if (!Gzip(reply.body, packed, 1)) return;
    reply.body.swap(packed);
    reply.gzip = true;
}

void AppendErrorBody(std::string& out, int status, std::string_view message, int32_t code, bool withCode)
{
    Json body;
    body["status"] = status;
    body["error"] = ReasonOf(status);
    body["message"] = message;
    if (withCode) {
        body["code"] = CodeHex(code);
        body["codeName"] = CodeName(code);
    }
    out += body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reply ErrorReply(int status, std::string_view message, std::optional<int32_t> code = std::nullopt)
{
    Reply reply;
    reply.status = status;
    AppendErrorBody(reply.body, status, message, code.value_or(0), code.has_value());
    return reply;
}

// ==== the access log ====

// One line per request in the common log format, then the seconds it took. Each line is one
// write(2) to a file opened for appending, so lines from different threads never mix.
class AccessLog {
public:
    bool Open(const std::string& target, std::string& error)
    {
        if (target.empty()) return true;
        if (target == "-") {
            m_fd = STDERR_FILENO;
            return true;
        }
        m_fd = open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (m_fd < 0) {
            error = "cannot open the access log " + target + ": " + std::strerror(errno);
            return false;
        }
        m_owned = true;
        return true;
    }
    ~AccessLog()
    {
        if (m_owned) close(m_fd);
    }
    bool enabled() const { return m_fd >= 0; }
    void Write(const std::string& line) const
    {
        [[maybe_unused]] const ssize_t n = write(m_fd, line.data(), line.size());
    }

private:
    int m_fd = -1;
    bool m_owned = false;
};

std::string LogTime(std::time_t when)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    gmtime_r(&when, &t);
    char text[40];
    std::snprintf(text, sizeof text, "%02d/%s/%04d:%02d:%02d:%02d +0000", t.tm_mday, kMonths[t.tm_mon],
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// A request line as the log shows it: quotes and control bytes escaped.
std::string LogEscaped(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || u < 0x20 || u >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// The Date field's text, made again only when the second changes.
const std::string& DateNow()
{
    thread_local std::time_t cachedAt = -1;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cached = http::HttpDate(now);
        cachedAt = now;
    }
    return cached;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query's value for name, percent-decoded ('+' is a space), or nothing when it is not there.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name)
{
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) != name) continue;
        const std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        std::string value;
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
        return value;
    }
    return std::nullopt;
}

// ==== the explorer: what each path answers ====

// What a route needs of the request.
struct Request {
    std::string_view query;
    bool acceptsGzip = false;
    std::optional<std::string_view> ifNoneMatch;
};

// How a route answers: at once, or later through `answer` (an invocation).
using Later = std::function<void(Reply&&)>;

class Explorer {
public:
    Explorer(const ServeOptions& options, sim::plant::Platform& platform, const CAddon& addon)
        : m_options(options), m_platform(platform), m_addon(addon)
    {
        if (!options.referenceBody.empty()) {
            std::ifstream in(options.referenceBody, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            m_reference = text.str();
        }
        m_about = MakeAbout();
        // The page's files change only with the build: the host's build id tags them.
        const std::string id = BuildIdOfLoadedObject(reinterpret_cast<const void*>(&Serve));
        uint64_t hash = 1469598103934665603ull;  // FNV-1a of the files, when the build has no id
        for (size_t i = 0; i < kExplorerAssetCount; ++i) {
            for (size_t b = 0; b < kExplorerAssets[i].size; ++b)
                hash = (hash ^ kExplorerAssets[i].data[b]) * 1099511628211ull;
        }
        char hex[20];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        m_etag = id.empty() ? std::string(hex) : id;
        for (size_t i = 0; i < kExplorerAssetCount; ++i) {
            const ExplorerAsset& asset = kExplorerAssets[i];
            std::string packed;
            Gzip(std::string_view(reinterpret_cast<const char*>(asset.data), asset.size), packed, 9);
            m_packedAssets.push_back(std::move(packed));
        }
    }

    bool ReferenceLoaded() const { return !m_reference.empty(); }
    int64_t inFlight() const { return m_inFlight.load(); }
    bool Idle() const { return m_inFlight.load() == 0; }

    // The route table: the one list of what exists, for routing and for 404 against 405.
    enum class Route { Hierarchy, Children, About, Views, Search, Node, Locate, Asset };
    struct Match {
        Route route;
        size_t asset = 0;
    };
    static std::optional<Match> Find(std::string_view path)
    {
        static constexpr std::pair<std::string_view, Route> kRoutes[] = {
            {"/api/hierarchy", Route::Hierarchy}, {"/api/children", Route::Children}, {"/api/about", Route::About},
            {"/api/views", Route::Views},         {"/api/search", Route::Search},     {"/api/node", Route::Node},
            {"/api/locate", Route::Locate}};
        for (const auto& [routePath, route] : kRoutes) {
            if (path == routePath) return Match{route, 0};
        }
        if (path == "/") path = "/index.html";
        for (size_t i = 0; i < kExplorerAssetCount; ++i) {
            if (path == kExplorerAssets[i].path) return Match{Route::Asset, i};
        }
        return std::nullopt;
    }

    // Answers now (true, reply filled) or starts an invocation whose answer comes through later
    // (false). The invocation holds `call` for the connection's timeout.
    bool Answer(const Match& match, const Request& request, Reply& reply, Later later, PendingCall& call)
    {
        switch (match.route) {
            case Route::About:
                reply = AboutReply();
                MaybeCompress(reply, request.acceptsGzip);
                return true;
            case Route::Asset:
                reply = AssetReply(match.asset, request);
                return true;
            default:
                break;
        }
        int32_t lcid = m_options.lcid;
        if (auto text = QueryValue(request.query, "lcid")) {
            std::string error;
            if (!ParseLcid(*text, lcid, error)) {
                reply = ErrorReply(400, error);
                return true;
            }
        }
        switch (match.route) {
            case Route::Views:
                reply = ViewsReply(static_cast<uint32_t>(lcid));
                MaybeCompress(reply, request.acceptsGzip);
                return true;
            case Route::Search:
                reply = SearchReply(request.query, static_cast<uint32_t>(lcid));
                MaybeCompress(reply, request.acceptsGzip);
                return true;
            case Route::Locate:
                reply = LocateReply(request.query);
                return true;
            case Route::Node:
                return NodeAnswer(request, lcid, reply, std::move(later), call);
            default:
                break;
        }
        CallRequest call_request;
        if (match.route == Route::Hierarchy) {
            call_request.method = kMethodHierarchy;
            call_request.arguments = sim::Make<CArguments>();
            call_request.arguments->AddInt32(lcid);
            return Invoke(std::move(call_request), nullptr, request, reply, std::move(later), call);
        }
        const std::optional<std::string> id = QueryValue(request.query, "id");
        if (!id) {
            reply = ErrorReply(400, "the request names no id: /api/children?id=ID");
            return true;
        }
        // The command line's parsers, so that a bad value reads the same here as there.
        sim::Ref parent;
        std::string error;
        if (!ParseRef(*id, parent, error)) {
            reply = ErrorReply(400, error);
            return true;
        }
        if (!m_reference.empty()) {
            reply.body = m_reference;
            reply.vary = true;
            return true;
        }
        call_request.method = kMethodChildren;
        call_request.arguments = sim::Make<CArguments>();
        call_request.arguments->AddRefValue(parent.get());
        call_request.arguments->AddInt32(lcid);
        return Invoke(std::move(call_request), std::move(parent), request, reply, std::move(later), call);
    }

    // What a Records outcome becomes; the default writes the records as they are.
    using Finish = std::function<Reply(CallOutcome&&)>;

    // The final outcome of an invocation as an HTTP answer.
    static Reply FromOutcome(CallOutcome&& outcome, bool acceptsGzip, const Finish& finish = {})
    {
        switch (outcome.kind) {
            case CallOutcome::Kind::Records: {
                if (finish) {
                    Reply reply = finish(std::move(outcome));
                    MaybeCompress(reply, acceptsGzip);
                    return reply;
                }
                Reply reply;
                std::string error;
                // The command line's layout: it prints the same bytes and a newline.
                if (!AppendRecordsJson(outcome.result.get(), reply.body, error, kRecordsJsonIndent))
                    return ErrorReply(502, error);
                outcome.result.reset();  // the records go before the answer is compressed and written
                MaybeCompress(reply, acceptsGzip);
                return reply;
            }
            case CallOutcome::Kind::UnknownId:
                return ErrorReply(404, outcome.message, outcome.code);
            case CallOutcome::Kind::Refused:
                return ErrorReply(503, outcome.message, outcome.code);
            case CallOutcome::Kind::Failed:
                return ErrorReply(502, outcome.message, outcome.code);
            case CallOutcome::Kind::TimedOut:
                return ErrorReply(504, outcome.message);
            case CallOutcome::Kind::Malformed:
                break;
        }
        return ErrorReply(502, outcome.message);
    }

private:
    bool Invoke(CallRequest&& call_request, sim::Ref parent, const Request& request, Reply& reply, Later later,
                PendingCall& call, Finish finish = {})
    {
        // A new invocation beyond the limit is refused at once: waiting for room would hold the
        // connection for as long as the slowest of those in flight.
        if (m_inFlight.fetch_add(1) >= static_cast<int64_t>(m_options.maxInvocations)) {
            m_inFlight.fetch_sub(1);
            reply = ErrorReply(503, "the server has " + std::to_string(m_options.maxInvocations) +
                                        " invocations in flight; try again shortly");
            reply.extraHeaders = "Retry-After: 1\r\n";
            return true;
        }
        const bool children = call_request.method == kMethodChildren;
        const uint64_t number = children ? ++m_childrenRequests : 0;
        if (children) {
            call_request.parent = parent.get();
            const sim::plant::Model& model = m_platform.model();
            call_request.knowsParent = [&model](const KoRefBlock* p) { return sim::plant::KnowsParent(model, p); };
        }
        const bool gzip = request.acceptsGzip;
        call_request.timeout = m_options.timeout;
        call = CallAsync(m_addon, std::move(call_request),
                         [this, gzip, later = std::move(later), finish = std::move(finish)](CallOutcome&& outcome) {
                             later(FromOutcome(std::move(outcome), gzip, finish));
                             // After the answer is posted: the server waits for this
                             // count before its threads go.
                             std::lock_guard<std::mutex> lock(m_idleMutex);
                             if (m_inFlight.fetch_sub(1) == 1) m_idleChanged.notify_all();
                         });
        if (number != 0 && number == m_options.faultedChildrenRequests) m_platform.faults().Clear();
        return false;
    }

public:
    // Waits until no invocation is in flight, for at most `limit`.
    bool WaitIdle(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_idleMutex);
        return m_idleChanged.wait_for(lock, limit, [this] { return m_inFlight.load() == 0; });
    }

private:
    static std::string IdText(const KoRefBlock& ref) { return KoSimRefToText(&ref); }

    static Reply JsonReply(const Json& body)
    {
        Reply reply;
        reply.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
        return reply;
    }

    // A query value that must be there, or the 400 that says so.
    static std::optional<std::string> Required(std::string_view query, std::string_view name, std::string_view usage,
                                               Reply& reply)
    {
        std::optional<std::string> value = QueryValue(query, name);
        if (!value) reply = ErrorReply(400, "the request names no " + std::string(name) + ": " + std::string(usage));
        return value;
    }

    Reply ViewsReply(uint32_t lcid) const
    {
        return JsonReply(ViewsJson(sim::plant::ListViews(m_platform.model(), lcid)));
    }

    Reply SearchReply(std::string_view query, uint32_t lcid) const
    {
        Reply reply;
        const std::optional<std::string> text = Required(query, "q", "/api/search?q=TEXT", reply);
        if (!text) return reply;
        size_t limit = sim::plant::kDefaultSearchLimit;
        if (auto limitText = QueryValue(query, "limit")) {
            char* end = nullptr;
            errno = 0;
            const unsigned long long value = std::strtoull(limitText->c_str(), &end, 10);
            if (limitText->empty() || *end != '\0' || errno != 0 || value < 1 || value > 10000 ||
                (*limitText)[0] == '-') {
                return ErrorReply(400, "the limit '" + *limitText + "' is not a whole number from 1 to 10000");
            }
            limit = static_cast<size_t>(value);
        }
        const sim::plant::SearchResult result = sim::plant::Search(m_platform.model(), *text, lcid, limit);
        return JsonReply(SearchJson(result));
    }

    // The node an id or a path names, with its view and the places above it.
    Reply LocateReply(std::string_view query) const
    {
        const sim::plant::Model& model = m_platform.model();
        std::optional<KoRefBlock> node;
        if (auto path = QueryValue(query, "path")) {
            node = sim::plant::ResolvePath(model, *path);
            if (!node) return ErrorReply(404, "no node of the model has the path '" + *path + "'");
        } else if (auto id = QueryValue(query, "id")) {
            sim::Ref ref;
            std::string error;
            if (!ParseRef(*id, ref, error)) return ErrorReply(400, error);
            if (!sim::plant::FindNode(model, ref.get()))
                return ErrorReply(404, "the platform does not know the id " + *id);
            node = *ref.get();
        } else {
            return ErrorReply(400, "the request names no path or id: /api/locate?path=PATH or ?id=ID");
        }
        const std::optional<sim::plant::Placement> placement = sim::plant::PlacesAbove(model, &*node);
        if (!placement) return ErrorReply(404, "no view reaches the node " + IdText(*node));
        Json out = PlacementJson(placement);
        out["id"] = IdText(*node);
        return JsonReply(out);
    }

    // What the model knows of a node, and the add-on's record of it as its parent lists it
    // through method 2.
    bool NodeAnswer(const Request& request, int32_t lcid, Reply& reply, Later later, PendingCall& call)
    {
        const std::optional<std::string> id = Required(request.query, "id", "/api/node?id=ID", reply);
        if (!id) return true;
        sim::Ref node;
        std::string error;
        if (!ParseRef(*id, node, error)) {
            reply = ErrorReply(400, error);
            return true;
        }
        const sim::plant::Model& model = m_platform.model();
        const std::optional<sim::plant::NodeDetails> details =
            sim::plant::Describe(model, node.get(), static_cast<uint32_t>(lcid));
        if (!details) {
            reply = ErrorReply(404, "the platform does not know the id " + *id);
            return true;
        }
        const std::optional<sim::plant::Placement> placement = sim::plant::PlacesAbove(model, node.get());
        Json body;
        body["record"] = nullptr;
        body["model"] = ModelJson(*details);
        const Json place = PlacementJson(placement);
        body["view"] = place["view"];
        body["above"] = place["above"];
        if (!placement) {  // no view reaches it: no parent lists it
            reply = JsonReply(body);
            MaybeCompress(reply, request.acceptsGzip);
            return true;
        }
        const KoRefBlock parentBlock = placement->above.empty() ? placement->view : placement->above.back();
        sim::Ref parent;
        KoCopyREF(const_cast<REF>(&parentBlock), parent.put());
        const std::string& wanted = *id;  // the completion keeps its own copy
        Finish finish = [body, wanted](CallOutcome&& outcome) mutable {
            uint32_t size = 0;
            if (outcome.result) outcome.result->GetSize(&size);
            for (uint32_t i = 0; i < size; ++i) {
                Record record;
                std::string why;
                if (!ReadRecord(outcome.result.get(), i, record, why) || !record.id || record.idText != wanted)
                    continue;
                body["record"] = Json{{"name", Utf8(record.name)},
                                      {"displayName", Utf8(record.displayName)},
                                      {"id", record.idText},
                                      {"path", Utf8(record.path)},
                                      {"displayPath", Utf8(record.displayPath)},
                                      {"hasChildren", record.hasChildren}};
                break;
            }
            return JsonReply(body);
        };
        CallRequest call_request;
        call_request.method = kMethodChildren;
        call_request.arguments = sim::Make<CArguments>();
        call_request.arguments->AddRefValue(parent.get());
        call_request.arguments->AddInt32(lcid);
        return Invoke(std::move(call_request), std::move(parent), request, reply, std::move(later), call,
                      std::move(finish));
    }

    static Json ModelJson(const sim::plant::NodeDetails& d)
    {
        Json out = Json::object();
        auto text = [&out](const char* key, const std::string& value) {
            if (!value.empty()) out[key] = value;
        };
        text("nodeId", d.nodeId);
        text("namespaceUri", d.namespaceUri);
        text("browseName", d.browseName);
        text("nodeClass", d.nodeClass);
        if (d.typeDefinition) {
            out["typeDefinition"] = IdText(*d.typeDefinition);
            out["typeDefinitionText"] = d.typeDefinitionText;
        } else if (!d.typeDefinitionText.empty()) {
            out["typeDefinition"] = d.typeDefinitionText;
        }
        text("dataType", d.dataType);
        if (d.value) out["value"] = *d.value;
        text("description", d.description);
        Json names = Json::object();
        for (const auto& [lcid, name] : d.displayNames) names[std::to_string(lcid)] = name;
        out["displayNames"] = names;
        out["children"] = d.children;
        Json references = Json::array();
        for (const sim::plant::NodeReference& r : d.references) {
            references.push_back(Json{{"forward", r.forward},
                                      {"type", r.type},
                                      {"target", r.target ? Json(IdText(*r.target)) : Json(nullptr)},
                                      {"targetText", r.targetText}});
        }
        out["references"] = references;
        return out;
    }

    Reply AboutReply() const
    {
        Json about = m_about;
        about["invocationsWaiting"] = m_inFlight.load();
        Reply reply;
        reply.body = about.dump(-1, ' ', false, Json::error_handler_t::replace);
        return reply;
    }

    Reply AssetReply(size_t index, const Request& request) const
    {
        const ExplorerAsset& asset = kExplorerAssets[index];
        Reply reply;
        reply.page = true;
        reply.vary = true;
        reply.type = asset.type;
        const bool gzip =
            request.acceptsGzip && !m_packedAssets[index].empty() && m_packedAssets[index].size() < asset.size;
        // Each encoding is its own representation, with its own tag.
        reply.etag = "\"" + m_etag + (gzip ? "-gzip\"" : "\"");
        if (request.ifNoneMatch && http::EntityTagMatches(*request.ifNoneMatch, reply.etag)) {
            reply.status = 304;
            return reply;
        }
        if (gzip) {
            reply.staticBody = reinterpret_cast<const unsigned char*>(m_packedAssets[index].data());
            reply.staticSize = m_packedAssets[index].size();
            reply.gzip = true;
        } else {
            reply.staticBody = asset.data;
            reply.staticSize = asset.size;
        }
        return reply;
    }

    Json MakeAbout() const
    {
        const sim::plant::Model& model = m_platform.model();
        Json about;
        const sim::plant::Hierarchy* first = model.hierarchies.empty() ? nullptr : &model.hierarchies[0];
        about["hierarchy"] = first ? Utf8(first->name) : std::string();
        Json files = Json::array();
        for (const std::string& f : m_options.modelFiles) {
            char* real = realpath(f.c_str(), nullptr);
            files.push_back(real ? std::string(real) : f);
            std::free(real);
        }
        about["model"] = m_options.modelFiles.empty() ? "built-in plant" : "model files";
        about["files"] = files;
        about["nodes"] = model.nodes.size();
        about["unreached"] = sim::plant::ListViews(model, static_cast<uint32_t>(m_options.lcid)).unreached;
        char* addon = realpath(m_options.addonPath.c_str(), nullptr);
        about["addon"] = addon ? std::string(addon) : m_options.addonPath;
        std::free(addon);
        std::set<uint32_t> lcids;
        for (const sim::plant::Node& node : model.nodes) {
            for (const auto& text : node.displayName.byLcid) lcids.insert(text.first);
        }
        Json languages = Json::array();
        for (uint32_t lcid : lcids) languages.push_back(Json{{"lcid", lcid}, {"name", LanguageNameOf(lcid)}});
        about["languages"] = languages;
        about["lcid"] = m_options.lcid;
        about["lcidName"] = LanguageNameOf(static_cast<uint32_t>(m_options.lcid));
        return about;
    }

    const ServeOptions& m_options;
    sim::plant::Platform& m_platform;
    const CAddon& m_addon;
    std::string m_reference;
    Json m_about;
    std::string m_etag;
    std::vector<std::string> m_packedAssets;
    std::atomic<uint64_t> m_childrenRequests{0};
    std::atomic<int64_t> m_inFlight{0};
    std::mutex m_idleMutex;
    std::condition_variable m_idleChanged;
};

// ==== connections ====

class Connection;

// One I/O thread's io_context and the connections that live on it. The sweeper checks their
// deadlines a few times a second, so that no request arms or cancels a timer of its own.
struct Loop {
    asio::io_context context{1};
    asio::steady_timer sweeper{context};
    std::mutex mutex;  // guards connections: the accepting thread reads it to find idle ones
    std::vector<std::weak_ptr<Connection>> connections;
};

// What every connection shares: the explorer, the guard, the limits, and the count of open
// connections that the stop waits on.
struct Shared {
    Shared(Explorer& e, const http::Guard& g, const AccessLog& l, const ServeOptions& o)
        : explorer(e), guard(g), log(l), options(o)
    {
    }
    Explorer& explorer;
    const http::Guard& guard;
    const AccessLog& log;
    const ServeOptions& options;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> live{0};
    std::atomic<size_t> leaving{0};  // of those, the ones chosen to close to make room
    std::mutex closedMutex;
    std::condition_variable allClosed;
};

// The deadlines' granularity: an invocation's timeout is delivered at most this late.
constexpr std::chrono::milliseconds kSweepInterval{10};

template <class View> std::string_view Sv(const View& v) { return std::string_view(v.data(), v.size()); }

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
            case Phase::Invoking:
                m_deadline = Clock::time_point::max();
                if (m_call) m_call->TimeOut();
                break;
            case Phase::Closed:
                break;
        }
    }

private:
    enum class Phase { Idle, Head, Invoking, Writing, Closed };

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
            m_parser.emplace();
            m_parser->header_limit(static_cast<std::uint32_t>(kParserHeaderLimit));
            m_parser->body_limit(http::kMaxBody);
            m_checked = false;
        }
        for (;;) {
            beast::error_code ec;
            const size_t used = m_parser->put(m_in.data(), ec);
            m_in.consume(used);
            if (ec == bhttp::error::need_more) {
                if (m_in.size() + 16384 > m_in.max_size()) {
                    Refuse(431, "the header block is larger than " + std::to_string(http::kMaxHeaderBlock) + " bytes");
                    return;
                }
                ReadSome();
                return;
            }
            if (ec == bhttp::error::header_limit) {
                Refuse(431, "the header block is larger than " + std::to_string(http::kMaxHeaderBlock) + " bytes");
                return;
            }
            if (ec == bhttp::error::body_limit) {
                Refuse(413, "the request body is larger than " + std::to_string(http::kMaxBody) + " bytes");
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
        const auto& message = m_parser->get();
        http::RequestHead head;
        head.method = Sv(message.method_string());
        head.target = Sv(message.target());
        head.requestLineBytes = head.method.size() + 1 + head.target.size() + 1 + 8;
        for (const auto& field : message) {
            const std::string_view value = Sv(field.value());
            head.headerBytes += field.name_string().size() + 2 + value.size() + 2;
            ++head.headerFields;
            if (field.name() == bhttp::field::host) {
                head.host = value;
            } else if (field.name() == bhttp::field::content_length) {
                const std::string text(value);
                char* end = nullptr;
                errno = 0;
                const unsigned long long length = std::strtoull(text.c_str(), &end, 10);
                if (text.empty() || *end != '\0' || errno != 0 || text.size() > 12 || text[0] == '-')
                    head.badContentLength = true;
                else
                    head.contentLength = length;
            } else if (field.name() == bhttp::field::transfer_encoding) {
                head.transferEncoding = true;
            }
        }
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

    void NoteRequest()
    {
        const auto& message = m_parser->get();
        m_method = std::string(Sv(message.method_string()));
        m_target = std::string(Sv(message.target()));
        m_version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        m_isHead = message.method() == bhttp::verb::head;
    }

    void Dispatch()
    {
        NoteRequest();
        const auto& message = m_parser->get();
        m_keepAlive = message.keep_alive();
        const std::string_view target = m_target;
        const size_t mark = target.find('?');
        const std::optional<Explorer::Match> match = Explorer::Find(target.substr(0, mark));
        if (!match) {
            Send(ErrorReply(404, "there is nothing at this path"));
            return;
        }
        const bhttp::verb verb = message.method();
        if (verb != bhttp::verb::get && verb != bhttp::verb::head) {
            Reply reply = ErrorReply(405, "only GET and HEAD are served here, not " + m_method);
            reply.extraHeaders = "Allow: GET, HEAD\r\n";
            Send(std::move(reply));
            return;
        }
        Request request;
        if (mark != std::string_view::npos) request.query = target.substr(mark + 1);
        const auto encoding = message.find(bhttp::field::accept_encoding);
        if (encoding != message.end()) request.acceptsGzip = http::AcceptsGzip(Sv(encoding->value()));
        const auto tag = message.find(bhttp::field::if_none_match);
        if (tag != message.end()) request.ifNoneMatch = Sv(tag->value());

        Reply reply;
        m_phase = Phase::Invoking;
        m_deadline = Clock::now() + m_shared.options.timeout;
        // Nothing of the connection is pending while the invocation runs: it keeps itself.
        m_self = shared_from_this();
        // The completion comes on a platform thread (or on this one, during the call): it posts
        // the answer to this connection's thread, where everything else of the connection runs.
        Later later = [weak = weak_from_this(), executor = m_socket.get_executor()](Reply&& answer) {
            asio::post(executor, [weak, answer = std::move(answer)]() mutable {
                if (auto self = weak.lock()) self->Answered(std::move(answer));
            });
        };
        if (m_shared.explorer.Answer(*match, request, reply, std::move(later), m_call)) {
            m_self.reset();
            Send(std::move(reply));
        }
    }

    void Answered(Reply&& reply)
    {
        const std::shared_ptr<Connection> keep = std::move(m_self);
        m_call.reset();
        if (m_phase != Phase::Invoking) return;
        Send(std::move(reply));
    }

    void Send(Reply&& reply)
    {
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
        m_reply = Reply();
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
        std::string line = m_remote.empty() ? "-" : m_remote;
        line += " - - [" + LogTime(std::time(nullptr)) + "] \"";
        line += m_method.empty() ? std::string("-") : LogEscaped(m_method + " " + m_target + " " + m_version);
        char tail[64];
        std::snprintf(tail, sizeof tail, "\" %d %zu %.6f\n", m_reply.status,
                      m_isHead || m_reply.status == 304 ? size_t{0} : m_reply.BodySize(), seconds);
        line += tail;
        m_shared.log.Write(line);
        m_method.clear();
    }

    void Close()
    {
        if (m_phase == Phase::Closed) return;
        m_phase = Phase::Closed;
        SetIdle(false);
        boost::system::error_code ec;
        m_socket.shutdown(tcp::socket::shutdown_both, ec);
        m_socket.close(ec);
        if (m_call) m_call->TimeOut();
    }

    Shared& m_shared;
    Loop& m_loop;
    tcp::socket m_socket;
    beast::flat_buffer m_in;
    std::optional<bhttp::request_parser<bhttp::string_body>> m_parser;
    bool m_checked = false;
    Phase m_phase = Phase::Idle;
    bool m_keepAlive = true;
    bool m_isHead = false;
    Clock::time_point m_deadline = Clock::time_point::max();
    Clock::time_point m_started{};
    PendingCall m_call;
    std::shared_ptr<Connection> m_self;  // held while an invocation runs
    Reply m_reply;
    std::string m_head;
    std::string m_remote, m_method, m_target, m_version;
    std::atomic<int64_t> m_idleSince{0};
    std::atomic<bool> m_leaving{false};  // claimed to make room: no longer counted against the limit
    const Clock::time_point m_acceptedAt = Clock::now();
    bool m_served = false;  // it has sent a request
};

// The connections of a loop that are still there (the gone ones are dropped from the list).
std::vector<std::shared_ptr<Connection>> LiveConnections(Loop& loop)
{
    std::vector<std::shared_ptr<Connection>> out;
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
    return out;
}

void Sweep(Loop& loop)
{
    loop.sweeper.expires_after(kSweepInterval);
    loop.sweeper.async_wait([&loop](boost::system::error_code ec) {
        if (ec) return;
        const Clock::time_point now = Clock::now();
        for (const auto& c : LiveConnections(loop)) c->Sweep(now);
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

std::string UrlHost(const std::string& address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

unsigned ThreadCount(unsigned asked)
{
    if (asked != 0) return asked;
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, kMaxThreads);
}

}  // namespace

int Serve(const ServeOptions& options, sim::plant::Platform& platform, const CAddon& addon)
{
    Explorer explorer(options, platform, addon);
    if (!options.referenceBody.empty() && !explorer.ReferenceLoaded()) {
        return Fail("cannot read the reference body " + options.referenceBody, kExitUsage);
    }
    AccessLog log;
    std::string error;
    if (!log.Open(options.accessLog, error)) {
        return Fail(error, kExitUsage);
    }
    // A client that goes away mid-answer must not end the server (writes also pass MSG_NOSIGNAL).
    struct sigaction ignore {};
    struct sigaction oldPipe {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &oldPipe);

    const unsigned threads = ThreadCount(options.threads);
    std::vector<std::unique_ptr<Loop>> loops;
    for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>());
    asio::io_context& main = loops[0]->context;

    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(options.bind, ec);
    tcp::acceptor acceptor(main);
    int port = 0;
    if (!ec) {
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
        acceptor.open(endpoint.protocol(), ec);
        // Only the address is reused: a second server must not share the port.
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(SOMAXCONN, ec);
        if (!ec) port = acceptor.local_endpoint(ec).port();
    }
    if (ec || port == 0) {
        sigaction(SIGPIPE, &oldPipe, nullptr);
        return Fail("cannot listen on " + options.bind + " port " + std::to_string(options.port), kExitListen);
    }

    const http::Guard guard(options.bind, port);
    Shared shared(explorer, guard, log, options);
    Listener listener(shared, loops, acceptor);

    if (!http::IsLoopback(options.bind)) {
        Warn("serving on " + options.bind + ", not on loopback: anyone who can reach this address can read the plant");
    }

    std::mutex stopMutex;
    std::condition_variable stopChanged;
    bool stopRequested = false;
    asio::signal_set signals(main, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code e, int) {
        if (e) return;
        std::lock_guard<std::mutex> lock(stopMutex);
        stopRequested = true;
        stopChanged.notify_all();
    });

    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (auto& loop : loops) {
        work.push_back(asio::make_work_guard(loop->context));
        Sweep(*loop);
    }
    listener.Accept();
    std::vector<std::thread> runners;
    for (auto& loop : loops) runners.emplace_back([&loop] { loop->context.run(); });

    Say(std::cout, "serving the explorer at http://" +
                       UrlHost(http::IsWildcard(options.bind) ? "127.0.0.1" : options.bind) + ':' +
                       std::to_string(port) + "/ (Ctrl+C stops)");

    {
        std::unique_lock<std::mutex> lock(stopMutex);
        stopChanged.wait(lock, [&] { return stopRequested; });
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
    // Every invocation has delivered (its connection waited for it); the last completions have
    // posted what they had.
    explorer.WaitIdle(options.timeout + std::chrono::seconds(1));
    work.clear();
    for (auto& loop : loops) {
        asio::post(loop->context, [&loop] { loop->sweeper.cancel(); });
        loop->context.stop();
    }
    for (std::thread& runner : runners) runner.join();
    sigaction(SIGPIPE, &oldPipe, nullptr);
    Say(std::cerr, "stopped");
    return 0;
}

}  // namespace host
