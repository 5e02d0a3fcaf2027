// The explorer's HTTP server: request checks, one invocation per request, the JSON answers, the
// page's files compiled in, and the shutdown on SIGINT or SIGTERM.
#include "sim/host/serve.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "sim/host/cli_parse.h"
#include "sim/host/explorer_assets.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/plant/locales.h"

namespace host {

namespace {

using Json = nlohmann::ordered_json;

// Limits of what a request may bring. A browser's requests to this server stay far below them;
// the header block leaves room for the cookies other local servers set for "localhost".
constexpr size_t kMaxRequestLine = 2048;
constexpr size_t kMaxHeaderBlock = 16384;
constexpr size_t kMaxHeaderCount = 64;
constexpr size_t kMaxQuery = 512;
constexpr size_t kMaxBody = 1024;

std::string LanguageNameOf(uint32_t lcid)
{
    const std::string_view name = sim::plant::LanguageOf(lcid);
    return name.empty() ? "LCID " + std::to_string(lcid) : std::string(name);
}

const char* ReasonOf(int status)
{
    switch (status) {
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

// Every answer is JSON; what the browser may do with it is as narrow as the page needs.
void SetCommonHeaders(httplib::Response& res)
{
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
                   "form-action 'none'");
}

void SendJson(httplib::Response& res, int status, const Json& body)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json; charset=utf-8");
}

void SendError(httplib::Response& res, int status, const std::string& message, const Json& extra = Json::object())
{
    Json body;
    body["status"] = status;
    body["error"] = ReasonOf(status);
    body["message"] = message;
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    SendJson(res, status, body);
}

std::string Lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsLoopback(const std::string& address)
{
    if (address == "localhost" || address == "::1") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

bool IsWildcard(const std::string& address) { return address == "0.0.0.0" || address == "::" || address.empty(); }

bool IsIpLiteral(const std::string& host)
{
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Splits a Host header into its name and port ("[::1]:80" gives "::1" and "80").
void SplitHost(const std::string& header, std::string& name, std::string& port)
{
    name.clear();
    port.clear();
    if (!header.empty() && header[0] == '[') {
        const size_t close = header.find(']');
        if (close == std::string::npos) {
            name = header;
            return;
        }
        name = header.substr(1, close - 1);
        if (close + 1 < header.size() && header[close + 1] == ':')
            port = header.substr(close + 2);
        else if (close + 1 < header.size())
            name = header;  // junk after the bracket: matches nothing
        return;
    }
    const size_t colon = header.find(':');
    if (colon != std::string::npos && header.find(':', colon + 1) == std::string::npos) {
        name = header.substr(0, colon);
        port = header.substr(colon + 1);
    } else {
        name = header;
    }
}

Json RecordJson(const Record& r)
{
    Json j;
    j["name"] = Utf8(r.name);
    j["displayName"] = Utf8(r.displayName);
    j["id"] = r.id ? Json(r.idText) : Json(nullptr);
    j["path"] = Utf8(r.path);
    j["displayPath"] = Utf8(r.displayPath);
    j["hasChildren"] = r.hasChildren;
    return j;
}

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
    }

    bool ReferenceLoaded() const { return !m_reference.empty(); }

    void Install(httplib::Server& server, const std::string& boundAddress, int boundPort)
    {
        m_boundAddress = Lower(boundAddress);
        m_boundPort = std::to_string(boundPort);

        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            SetCommonHeaders(res);
            return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                   : httplib::Server::HandlerResponse::Handled;
        });
        server.Get("/api/hierarchy",
                   [this](const httplib::Request& req, httplib::Response& res) { Hierarchy(req, res); });
        server.Get("/api/children",
                   [this](const httplib::Request& req, httplib::Response& res) { Children(req, res); });
        server.Get("/api/about", [this](const httplib::Request&, httplib::Response& res) { About(res); });
        for (size_t i = 0; i < kExplorerAssetCount; ++i) {
            const ExplorerAsset& asset = kExplorerAssets[i];
            auto handler = [&asset](const httplib::Request&, httplib::Response& res) {
                res.set_header("Cache-Control", "no-cache");
                res.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.type);
            };
            server.Get(asset.path, handler);
            if (std::string(asset.path) == "/index.html") server.Get("/", handler);
        }
        // Statuses the library sets itself (an unknown path, a request it could not read) get a
        // JSON body like every other error.
        server.set_error_handler(
            httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
                if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
                if (!res.has_header("X-Content-Type-Options")) SetCommonHeaders(res);
                SendError(res, res.status, res.status == 404 ? "there is nothing at this path" : ReasonOf(res.status));
                return httplib::Server::HandlerResponse::Handled;
            }));
        server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            SendError(res, 500, "the server failed while answering");
        });
        server.set_payload_max_length(kMaxBody);
    }

private:
    bool KnownPath(const std::string& path) const
    {
        if (path == "/" || path == "/api/hierarchy" || path == "/api/children" || path == "/api/about") return true;
        for (size_t i = 0; i < kExplorerAssetCount; ++i) {
            if (path == kExplorerAssets[i].path) return true;
        }
        return false;
    }

    // The checks every request passes before it is routed: sizes, the Host header, the method.
    bool Admit(const httplib::Request& req, httplib::Response& res) const
    {
        const size_t requestLine = req.method.size() + 1 + req.target.size() + 1 + req.version.size();
        if (requestLine > kMaxRequestLine) {
            SendError(res, 414, "the request line is longer than " + std::to_string(kMaxRequestLine) + " bytes");
            return false;
        }
        const size_t query = req.target.find('?');
        if (query != std::string::npos && req.target.size() - query - 1 > kMaxQuery) {
            SendError(res, 414, "the query is longer than " + std::to_string(kMaxQuery) + " bytes");
            return false;
        }
        size_t headerBytes = 0;
        size_t headerFields = 0;
        for (const auto& h : req.headers) {
            // The library adds REMOTE_ADDR and friends itself; they are not the client's bytes.
            if (h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" ||
                h.first == "LOCAL_PORT")
                continue;
            headerBytes += h.first.size() + 2 + h.second.size() + 2;
            ++headerFields;
        }
        if (headerBytes > kMaxHeaderBlock || headerFields > kMaxHeaderCount) {
            SendError(res, 431,
                      "the header block is larger than " + std::to_string(kMaxHeaderBlock) + " bytes or " +
                          std::to_string(kMaxHeaderCount) + " fields");
            return false;
        }
        const std::string length = req.get_header_value("Content-Length");
        if (req.body.size() > kMaxBody || length.size() > 6 ||
            (!length.empty() && std::strtoul(length.c_str(), nullptr, 10) > kMaxBody) ||
            req.has_header("Transfer-Encoding")) {
            SendError(res, 413, "the request body is larger than " + std::to_string(kMaxBody) + " bytes");
            return false;
        }
        if (!HostAllowed(req)) {
            SendError(res, 403,
                      "the Host header '" + req.get_header_value("Host") +
                          "' does not name this server; open it by its address or as localhost");
            return false;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            if (KnownPath(req.path)) {
                res.set_header("Allow", "GET, HEAD");
                SendError(res, 405, "only GET and HEAD are served here, not " + req.method);
            } else {
                SendError(res, 404, "there is nothing at this path");
            }
            return false;
        }
        return true;
    }

    // A page elsewhere that rebinds its own name to this address still sends its own name: only
    // the bound address, localhost, or (on a wildcard bind) an address literal get through.
    bool HostAllowed(const httplib::Request& req) const
    {
        if (!req.has_header("Host")) return false;
        std::string name, port;
        SplitHost(Lower(req.get_header_value("Host")), name, port);
        if (!port.empty() && port != m_boundPort) return false;
        if (name == "localhost" || name == m_boundAddress) return true;
        if (IsWildcard(m_boundAddress)) return IsIpLiteral(name);
        return false;
    }

    bool RequestLcid(const httplib::Request& req, httplib::Response& res, int32_t& lcid) const
    {
        lcid = m_options.lcid;
        if (!req.has_param("lcid")) return true;
        std::string error;
        if (!ParseLcid(req.get_param_value("lcid"), lcid, error)) {
            SendError(res, 400, error);
            return false;
        }
        return true;
    }

    void Hierarchy(const httplib::Request& req, httplib::Response& res)
    {
        int32_t lcid = 0;
        if (!RequestLcid(req, res, lcid)) return;
        sim::Ptr<CArguments> arguments = sim::Make<CArguments>();
        arguments->AddInt32(lcid);
        Invoke(kMethodHierarchy, arguments.get(), nullptr, res);
    }

    void Children(const httplib::Request& req, httplib::Response& res)
    {
        if (!req.has_param("id")) {
            SendError(res, 400, "the request names no id: /api/children?id=ID");
            return;
        }
        // The command line's parsers, so that a bad value reads the same here as there.
        sim::Ref parent;
        std::string error;
        if (!ParseRef(req.get_param_value("id"), parent, error)) {
            SendError(res, 400, error);
            return;
        }
        int32_t lcid = 0;
        if (!RequestLcid(req, res, lcid)) return;
        if (!m_reference.empty()) {
            res.status = 200;
            res.set_header("Cache-Control", "no-store");
            res.set_content(m_reference, "application/json; charset=utf-8");
            return;
        }
        sim::Ptr<CArguments> arguments = sim::Make<CArguments>();
        arguments->AddRefValue(parent.get());
        arguments->AddInt32(lcid);
        Invoke(kMethodChildren, arguments.get(), parent.get(), res);
    }

    // One invocation with its own promise. The promise is counted: after a timeout the add-on
    // still holds its reference, so a late answer lands in a promise nobody waits on any more and
    // goes when the add-on lets it go.
    void Invoke(uint32_t method, CArguments* arguments, const KoRefBlock* parent, httplib::Response& res)
    {
        sim::Ptr<CPromise> promise = sim::Make<CPromise>();
        const std::string what = "method " + std::to_string(method);
        const uint64_t number = method == kMethodChildren ? ++m_childrenRequests : 0;
        const int32_t invoked = m_addon.Invoke(method, arguments, promise.get());
        if (number != 0 && number == m_options.faultedChildrenRequests) m_platform.faults().Clear();
        if (KoFailed(invoked)) {
            Json code{{"code", CodeHex(invoked)}, {"codeName", CodeName(invoked)}};
            if (!sim::plant::KnowsParent(m_platform.model(), parent)) {
                SendError(res, 404,
                          "the platform does not know the id " + KoSimRefToText(parent) + " (" + what +
                              " failed: " + DescribeCode(invoked) + ")",
                          code);
            } else {
                SendError(res, 503, what + " failed: " + DescribeCode(invoked), code);
            }
            return;
        }
        ++m_waiting;
        const CPromise::Outcome outcome = promise->Wait(m_options.timeout);
        --m_waiting;
        if (outcome.state == CPromise::State::Pending) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", m_options.timeout.count() / 1000.0);
            SendError(res, 504, what + " gave no answer within " + seconds + " s (timed out)");
            return;
        }
        if (outcome.state == CPromise::State::Error) {
            SendError(res, 502, what + " completed with an error: " + DescribeCode(outcome.code),
                      Json{{"code", CodeHex(outcome.code)}, {"codeName", CodeName(outcome.code)}});
            return;
        }
        std::vector<Record> records;
        std::string error;
        if (!ReadRecords(outcome.result.get(), records, error)) {
            SendError(res, 502, what + ": " + error);
            return;
        }
        Json list = Json::array();
        for (const Record& r : records) list.push_back(RecordJson(r));
        SendJson(res, 200, list);
    }

    void About(httplib::Response& res) const
    {
        Json about = m_about;
        about["invocationsWaiting"] = m_waiting.load();
        SendJson(res, 200, about);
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
    std::atomic<uint64_t> m_childrenRequests{0};
    std::atomic<int64_t> m_waiting{0};  // invocations waiting for their promise, for the tests
    std::string m_boundAddress;
    std::string m_boundPort;
};

// SIGINT and SIGTERM wake a watcher through a pipe, the one thing a handler may safely do.
int g_signalPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int)
{
    const char byte = 1;
    const int saved = errno;
    [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

class StopSignals {
public:
    StopSignals()
    {
        if (pipe(g_signalPipe) != 0) return;
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &m_oldInt);
        sigaction(SIGTERM, &action, &m_oldTerm);
        // A client that goes away mid-answer must not end the server.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &m_oldPipe);
        m_ok = true;
    }
    ~StopSignals()
    {
        if (!m_ok) return;
        sigaction(SIGINT, &m_oldInt, nullptr);
        sigaction(SIGTERM, &m_oldTerm, nullptr);
        sigaction(SIGPIPE, &m_oldPipe, nullptr);
        close(g_signalPipe[0]);
        close(g_signalPipe[1]);
        g_signalPipe[0] = g_signalPipe[1] = -1;
    }
    bool ok() const { return m_ok; }
    // Blocks until a signal came (true) or Wake was called (false).
    bool Wait()
    {
        for (;;) {
            pollfd p{g_signalPipe[0], POLLIN, 0};
            if (poll(&p, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            char byte = 0;
            if (read(g_signalPipe[0], &byte, 1) == 1) return byte == 1;
        }
    }
    void Wake()
    {
        const char byte = 0;
        [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
    }

private:
    bool m_ok = false;
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
    struct sigaction m_oldPipe {};
};

// The library listens with a backlog of 5: connections opened together beyond that wait for the
// client's SYN to be sent again, a second later. Listening again on the bound socket only widens
// the queue.
class HttpServer : public httplib::Server {
public:
    void WidenBacklog()
    {
        const socket_t sock = svr_sock_;
        if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
    }
};

std::string UrlHost(const std::string& address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

int Serve(const ServeOptions& options, sim::plant::Platform& platform, const CAddon& addon)
{
    constexpr int kExitUsage = 2;
    constexpr int kExitListen = 10;
    Explorer explorer(options, platform, addon);
    if (!options.referenceBody.empty() && !explorer.ReferenceLoaded()) {
        std::cerr << "talvik-host: cannot read the reference body " << options.referenceBody << '\n';
        return kExitUsage;
    }

    StopSignals signals;
    if (!signals.ok()) {
        std::cerr << "talvik-host: cannot set up the stop signals\n";
        return kExitListen;
    }

    HttpServer server;
    const unsigned workers = std::max(1u, options.workers);
    server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // Idle keep-alive connections hold a worker; a short wait keeps workers free and the
    // shutdown quick.
    server.set_keep_alive_timeout(2);
    server.set_keep_alive_max_count(1000);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which would let a second server share the
    // port and take a part of the connections; only the address is reused.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(options.bind);
        if (port < 0) port = 0;
    } else if (!server.bind_to_port(options.bind, port)) {
        port = 0;
    }
    if (port <= 0) {
        std::cerr << "talvik-host: cannot listen on " << options.bind << " port " << options.port << '\n';
        return kExitListen;
    }
    server.WidenBacklog();
    explorer.Install(server, options.bind, port);

    if (!IsLoopback(options.bind)) {
        std::cerr << "talvik-host: warning: serving on " << options.bind
                  << ", not on loopback: anyone who can reach this address can read the plant\n";
    }
    std::cout << "talvik-host: serving the explorer at http://"
              << UrlHost(IsWildcard(options.bind) ? "127.0.0.1" : options.bind) << ':' << port << "/ (Ctrl+C stops)"
              << std::endl;

    std::atomic<bool> signalled{false};
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::thread watcher([&] {
        if (!signals.Wait()) return;
        signalled = true;
        // A stop that comes before the server runs does nothing: ask again until it returns.
        std::unique_lock<std::mutex> lock(doneMutex);
        while (!done) {
            server.stop();
            doneChanged.wait_for(lock, std::chrono::milliseconds(20));
        }
    });
    // Returns once stopped, after the pool has finished the requests it had.
    const bool listened = server.listen_after_bind();
    {
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
    }
    doneChanged.notify_all();
    signals.Wake();
    watcher.join();
    if (!listened && !signalled) {
        std::cerr << "talvik-host: the server stopped listening unexpectedly\n";
        return kExitListen;
    }
    std::cerr << "talvik-host: stopped\n";
    return 0;
}

int64_t LiveObjectsOf(const CAddonLibrary& library)
{
    auto live = reinterpret_cast<int64_t (*)()>(library.Symbol("TalvikLiveObjects"));
    return live ? live() : -1;
}

}  // namespace host
