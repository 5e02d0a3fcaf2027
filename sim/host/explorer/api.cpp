// The explorer's API on the HTTP engine: the route table (the one list of what exists) and each
// answer. An answer that needs the add-on is an invocation of its own, with its own argument
// list, promise and timeout; its completion answers the request.
#include "sim/host/explorer/api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <type_traits>
#include <utility>

#include "sim/host/explorer/about.h"
#include "sim/host/explorer/explorer_assets.h"
#include "sim/host/explorer/wide_levels.h"
#include "sim/host/explorer/worker_pool.h"
#include "sim/host/http/guard.h"
#include "sim/host/kit/hostcall.h"
#include "sim/host/kit/recordjson.h"
#include "sim/host/kit/texts.h"
#include "sim/host/plantjson/plantjson.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/models/locales.h"
#include "sim/sys/build_id.h"

namespace host {

namespace {

using http::MaybeCompress;
using http::QueryValue;
using http::Reply;
using http::Request;
using Later = http::Later;

using explorer::ErrorReply;
using explorer::IdText;
using explorer::Json;
using explorer::JsonReply;
using explorer::kWideRecords;
using explorer::WideAnswer;
using explorer::WideKey;

class Explorer final : public ExplorerApi {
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
        m_about = explorer::AboutJson(options, platform.model());
        // The page's files change only with the build: the host's build id tags them.
        const std::string id = sim::sys::BuildIdOfLoadedObject(reinterpret_cast<const void*>(&Serve));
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
            http::Gzip(std::string_view(reinterpret_cast<const char*>(asset.data), asset.size), packed, 9);
            m_packedAssets.push_back(std::move(packed));
        }
    }

    bool ReferenceLoaded() const override { return !m_reference.empty(); }
    void CountLogDroppedWith(std::function<uint64_t()> count) override { m_logDropped = std::move(count); }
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

    bool Knows(std::string_view path) const override { return Find(path).has_value(); }

    bool Answer(const Request& request, Reply& reply, Later later, http::Cancel& cancel) override
    {
        const std::optional<Match> match = Find(request.path);
        if (!match) {
            reply = ErrorReply(404, "there is nothing at this path");
            return true;
        }
        if (match->route == Route::Search) return SearchAnswer(request, reply, std::move(later), cancel);
        PendingCall call;
        if (Answer(*match, request, reply, std::move(later), call)) return true;
        if (call) cancel = [call] { call->TimeOut(); };
        return false;
    }

    void Drain(std::chrono::milliseconds limit) override { WaitIdle(limit); }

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
        if (!RequestLcid(request, lcid, reply)) return true;
        switch (match.route) {
            case Route::Views:
                reply = explorer::ViewsReply(m_platform.model(), static_cast<uint32_t>(lcid));
                MaybeCompress(reply, request.acceptsGzip);
                return true;
            case Route::Locate:
                reply = explorer::LocateReply(m_platform.model(), request.query);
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
        // Decoded into the thread's own buffer, which keeps its room from one request to the next.
        thread_local std::string id;
        if (!QueryValue(request.query, "id", id)) {
            reply = ErrorReply(400, "the request names no id: /api/children?id=ID");
            return true;
        }
        // The kit's texts, which the command line reads too: a bad value reads the same here as there.
        // A NodeId in the set's forms names the node it is.
        sim::Ref parent;
        std::string error;
        if (LooksLikeNodeId(id)) {
            const std::optional<KoRefBlock> named = NodeOfText(m_platform.model(), id, false, error);
            if (!named) {
                reply = ErrorReply(404, error);
                return true;
            }
            KoCopyREF(const_cast<REF>(&*named), parent.put());
        } else if (!ParseRef(id, parent, error)) {
            reply = ErrorReply(400, error);
            return true;
        }
        if (!m_reference.empty()) {
            reply.body = m_reference;
            reply.vary = true;
            return true;
        }
        const WideKey key = WideKey::Of(parent.get(), lcid);
        if (m_wide.Any() && explorer::Unfaulted(m_platform)) {
            if (WideAnswer* wide = m_wide.Find(key)) {
                reply = explorer::WideLevels::ReplyOf(*wide, request.acceptsGzip);
                return true;
            }
        }
        call_request.method = kMethodChildren;
        call_request.arguments = sim::Make<CArguments>();
        call_request.arguments->AddRefValue(parent.get());
        call_request.arguments->AddInt32(lcid);
        // Each child's class beside the add-on's six keys, from the model: a row can show it
        // before its details are read.
        const sim::plant::Model& model = m_platform.model();
        const bool gzip = request.acceptsGzip;
        // The records are written into the room the connection gave with the reply.
        auto finish = [this, &model, key, gzip, body = std::move(reply.body)](CallOutcome&& outcome) mutable {
            Reply reply;
            reply.body = std::move(body);
            reply.body.clear();
            std::string error;
            if (!AppendRecordsJson(outcome.result.get(), reply.body, error, kRecordsJsonIndent, NodeClasses(model)))
                return ErrorReply(502, error);
            uint32_t count = 0;
            const bool wide = KoSucceeded(outcome.result->GetSize(&count)) && count >= kWideRecords;
            outcome.result.reset();  // the records go before the answer is compressed and written
            if (wide && explorer::Unfaulted(m_platform)) {
                if (WideAnswer* kept = m_wide.Keep(key, reply.body)) return explorer::WideLevels::ReplyOf(*kept, gzip);
            }
            return reply;
        };
        return Invoke(std::move(call_request), std::move(parent), request, reply, std::move(later), call,
                      std::move(finish));
    }

    // Adds "nodeClass" after the six keys of each record whose id names a loaded node with a class,
    // as the record is written.
    static RecordExtra NodeClasses(const sim::plant::Model& model)
    {
        if (model.loaded.empty()) return {};
        return [&model](const KoRefBlock* id, std::string& out) {
            const std::optional<sim::plant::NodeIndex> node = sim::plant::FindNode(model, id);
            if (!node) return;
            const char* cls = sim::plant::NodeClassName(model.nodes[*node].nodeClass);
            if (!*cls) return;
            out += ",\"nodeClass\":\"";
            out += cls;
            out += '"';
        };
    }

    // What a Records outcome becomes (a callable from CallOutcome&& to Reply); AsTheyAre writes the
    // records as they are.
    struct AsTheyAre {};

    // The final outcome of an invocation as an HTTP answer.
    template <class Finish> static Reply FromOutcome(CallOutcome&& outcome, bool acceptsGzip, Finish& finish)
    {
        switch (outcome.kind) {
            case CallOutcome::Kind::Records: {
                if constexpr (!std::is_same_v<Finish, AsTheyAre>) {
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
    // The request's lcid, or the server's; false with the 400 when it does not parse.
    bool RequestLcid(const Request& request, int32_t& lcid, Reply& reply) const
    {
        if (auto text = QueryValue(request.query, "lcid")) {
            std::string error;
            if (!ParseLcid(*text, lcid, error)) {
                reply = ErrorReply(400, error);
                return false;
            }
        }
        return true;
    }

    // One more answer in flight (an invocation or a search), or false with the 503 beyond the
    // limit: waiting for room would hold the connection for as long as the slowest of them.
    bool Enter(Reply& reply, const char* what)
    {
        if (m_inFlight.fetch_add(1) >= static_cast<int64_t>(m_options.maxInvocations)) {
            m_inFlight.fetch_sub(1);
            reply = ErrorReply(503, "the server has " + std::to_string(m_options.maxInvocations) + " " + what +
                                        " in flight; try again shortly");
            reply.extraHeaders = "Retry-After: 1\r\n";
            return false;
        }
        return true;
    }
    // After its answer is posted: the server waits for this count before its threads go.
    void Leave()
    {
        // The lock is taken only by the last one, so that the waiter cannot miss it.
        if (m_inFlight.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> lock(m_idleMutex);
            m_idleChanged.notify_all();
        }
    }

    // A search runs on the search threads, never on an I/O thread: a large one takes a while, and
    // the I/O threads go on answering everything else. Its answer is written straight from the
    // hits (SearchJsonText), bounded by the limit and by its bytes. Its deadline is the
    // invocations' timeout: past it (or when its connection goes) it answers 504, or nothing.
    bool SearchAnswer(const Request& request, Reply& reply, Later later, http::Cancel& cancel)
    {
        int32_t lcid = m_options.lcid;
        if (!RequestLcid(request, lcid, reply)) return true;
        const std::optional<std::string> text = Required(request.query, "q", "/api/search?q=TEXT", reply);
        if (!text) return true;
        uint64_t limit = sim::plant::kDefaultSearchLimit;
        if (auto limitText = QueryValue(request.query, "limit")) {
            std::string error;
            if (!ParseCount(*limitText, 1, sim::plant::kMaxSearchLimit, limit, error)) {
                reply = ErrorReply(400, "the limit " + error);
                return true;
            }
        }
        // The hits after the first `from`: the next part of an answer that its limit or its size ended.
        uint64_t from = 0;
        if (auto fromText = QueryValue(request.query, "from")) {
            std::string error;
            if (!ParseCount(*fromText, 0, UINT32_MAX, from, error)) {
                reply = ErrorReply(400, "from " + error);
                return true;
            }
        }
        if (!Enter(reply, "invocations and searches")) return true;
        struct Job {
            std::atomic<bool> answered{false};
            Later later;
        };
        auto job = std::make_shared<Job>();
        job->later = std::move(later);
        cancel = [job] {
            if (!job->answered.exchange(true)) job->later(ErrorReply(504, "the search took longer than the timeout"));
        };
        m_searches.Post([this, job, text = *text, lcid, limit, from, gzip = request.acceptsGzip] {
            if (!job->answered.load()) {
                Reply answer;
                answer.body = SearchJsonText(m_platform.model(), text, static_cast<uint32_t>(lcid), limit,
                                             sim::plant::kMaxSearchBytes, from);
                MaybeCompress(answer, gzip);
                if (!job->answered.exchange(true)) job->later(std::move(answer));
            }
            Leave();
        });
        return false;
    }

    template <class Finish = AsTheyAre>
    bool Invoke(CallRequest&& call_request, sim::Ref parent, const Request& request, Reply& reply, Later later,
                PendingCall& call, Finish finish = {})
    {
        if (!Enter(reply, "invocations")) return true;
        const bool children = call_request.method == kMethodChildren;
        // Counted only for the testing option: a counter that every I/O thread writes is a cache
        // line they pass between them.
        const uint64_t number = children && m_options.faultedChildrenRequests != 0 ? ++m_childrenRequests : 0;
        if (children) {
            call_request.parent = parent.get();
            const sim::plant::Model& model = m_platform.model();
            call_request.knowsParent = [&model](const KoRefBlock* p) { return sim::plant::KnowsParent(model, p); };
        }
        const bool gzip = request.acceptsGzip;
        call_request.timeout = m_options.timeout;
        call = CallAsync(
            m_addon, std::move(call_request),
            [this, gzip, later = std::move(later), finish = std::move(finish)](CallOutcome&& outcome) mutable {
                later(FromOutcome(std::move(outcome), gzip, finish));
                Leave();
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
    // A query value that must be there, or the 400 that says so.
    static std::optional<std::string> Required(std::string_view query, std::string_view name, std::string_view usage,
                                               Reply& reply)
    {
        std::optional<std::string> value = QueryValue(query, name);
        if (!value) reply = ErrorReply(400, "the request names no " + std::string(name) + ": " + std::string(usage));
        return value;
    }

    // What the model knows of a node, and the add-on's record of it as its parent lists it
    // through method 2.
    bool NodeAnswer(const Request& request, int32_t lcid, Reply& reply, Later later, PendingCall& call)
    {
        const std::optional<std::string> id = Required(request.query, "id", "/api/node?id=ID", reply);
        if (!id) return true;
        sim::Ref node;
        std::string error;
        const sim::plant::Model& model = m_platform.model();
        std::string wantedId = *id;
        if (LooksLikeNodeId(*id)) {
            const std::optional<KoRefBlock> named = NodeOfText(model, *id, false, error);
            if (!named) {
                reply = ErrorReply(404, error);
                return true;
            }
            KoCopyREF(const_cast<REF>(&*named), node.put());
            wantedId = IdText(*named);
        } else if (!ParseRef(*id, node, error)) {
            reply = ErrorReply(400, error);
            return true;
        }
        const std::optional<sim::plant::NodeDetails> details =
            sim::plant::Describe(model, node.get(), static_cast<uint32_t>(lcid));
        if (!details) {
            reply = ErrorReply(404, "the platform does not know the id " + *id);
            return true;
        }
        const std::optional<sim::plant::Placement> placement = sim::plant::PlacesAbove(model, node.get());
        Json body = NodeJson(*details, placement);
        if (!placement) {  // no view reaches it: no parent lists it
            reply = JsonReply(body);
            MaybeCompress(reply, request.acceptsGzip);
            return true;
        }
        const KoRefBlock parentBlock = placement->above.empty() ? placement->view : placement->above.back();
        sim::Ref parent;
        KoCopyREF(const_cast<REF>(&parentBlock), parent.put());
        const std::string& wanted = wantedId;  // the completion keeps its own copy
        auto finish = [body, wanted](CallOutcome&& outcome) mutable {
            uint32_t size = 0;
            if (outcome.result) outcome.result->GetSize(&size);
            for (uint32_t i = 0; i < size; ++i) {
                Record record;
                std::string why;
                if (!ReadRecord(outcome.result.get(), i, record, why) || !record.id || record.idText != wanted)
                    continue;
                body["record"] = NodeRecordJson(record);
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

    Reply AboutReply() const
    {
        Json about = m_about;
        about["invocationsWaiting"] = m_inFlight.load();
        about["accessLogDropped"] = m_logDropped ? m_logDropped() : 0;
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

    const ServeOptions& m_options;
    sim::plant::Platform& m_platform;
    const CAddon& m_addon;
    std::string m_reference;
    std::function<uint64_t()> m_logDropped;
    Json m_about;
    std::string m_etag;
    std::vector<std::string> m_packedAssets;
    std::atomic<uint64_t> m_childrenRequests{0};
    std::atomic<int64_t> m_inFlight{0};
    std::mutex m_idleMutex;
    std::condition_variable m_idleChanged;
    explorer::WideLevels m_wide;
    explorer::WorkerPool m_searches;  // last: its threads end before anything they use
};

}  // namespace

std::unique_ptr<ExplorerApi> ExplorerApi::Make(const ServeOptions& options, sim::plant::Platform& platform,
                                               const CAddon& addon)
{
    return std::make_unique<Explorer>(options, platform, addon);
}

}  // namespace host