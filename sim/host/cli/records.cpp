// hierarchy, children and tree: the add-on's records as text, a tree or JSON.
#include "sim/host/cli/commands.h"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sim/host/kit/output.h"
#include "sim/host/kit/recordjson.h"
#include "sim/host/plantjson/plantjson.h"

namespace host::commands {

// ---- records ----

namespace {

// The six keys in the record's own order; `pad` goes before each key (with a newline when the
// JSON is indented), `colon` between a key and its value.
void AppendRecordFields(std::string& out, const Record& r, const std::string& pad, const char* colon)
{
    const bool compact = pad.empty();
    auto key = [&](const char* name, bool first) {
        if (!first) out += ',';
        if (!compact) out += '\n';
        out += pad;
        out += '"';
        out += name;
        out += '"';
        out += colon;
    };
    key("name", true);
    host::cli::AppendJsonString(out, host::Utf8(r.name));
    key("displayName", false);
    host::cli::AppendJsonString(out, host::Utf8(r.displayName));
    key("id", false);
    if (r.id) {
        host::cli::AppendJsonString(out, r.idText);
    } else {
        out += "null";
    }
    key("path", false);
    host::cli::AppendJsonString(out, host::Utf8(r.path));
    key("displayPath", false);
    host::cli::AppendJsonString(out, host::Utf8(r.displayPath));
    key("hasChildren", false);
    out += r.hasChildren ? "true" : "false";
}

int PrintRecords(const CommonOptions& options, const Answer& answer)
{
    if (options.json) {
        // The kit's writer, in the layout the explorer's API answers with: the same bytes.
        std::string out, error;
        if (!host::AppendRecordsJson(answer.result.get(), out, error, host::kRecordsJsonIndent)) {
            return host::Fail(error, host::kExitInternal);
        }
        out += '\n';
        Stdout() << out;
        return host::kExitOk;
    }
    using host::cli::TextEscaped;
    Stdout() << "ID\tNAME\tDISPLAY NAME\tPATH\tDISPLAY PATH\n";
    for (const auto& r : answer.records) {
        Stdout() << IdColumn(r) << '\t' << TextEscaped(host::Utf8(r.name)) << '\t'
                 << TextEscaped(host::Utf8(r.displayName)) << '\t' << TextEscaped(host::Utf8(r.path)) << '\t'
                 << TextEscaped(host::Utf8(r.displayPath)) << '\n';
    }
    return host::kExitOk;
}

// ---- tree ----

enum class TreeFormat { Text, Json, JsonLines };

// Walks the tree below the records down to the depth, depth first. A node that is already on the
// path from its root down to it is shown once, marked as a cycle, and not opened again, so the
// work grows with the lines shown. Text lines and JSON lines are written as they come (the
// buffer goes out at least every 200 ms); the nested JSON is made as text and printed whole, or
// not at all when a read fails. Stops at the first failure, and when standard output fails.
class TreeWalker {
public:
    // The roots are method 1's, or with a view, method 2's for the view's REF.
    TreeWalker(Session& session, TreeFormat format, std::optional<KoRefBlock> view = std::nullopt)
        : m_session(session), m_options(session.options()), m_format(format), m_view(view)
    {
    }

    int Run()
    {
        // A tree written to a terminal shows its own progress; into a file or a pipe it does not.
        host::cli::Progress progress(m_options.progress && m_format == TreeFormat::Text && !host::cli::IsTerminal(1),
                                     m_options.progressAfter,
                                     [this] { return "tree: " + std::to_string(m_lines.load()) + " nodes so far"; });
        Answer roots = m_view ? m_session.Children(&*m_view) : m_session.Hierarchy();
        if (roots.exit != host::kExitOk) return FailAnswer(roots);
        if (m_format == TreeFormat::Json) m_json = roots.records.empty() ? "[]" : "[";
        const bool ok = Walk(roots.records, 1, nullptr);
        progress.Stop();
        if (!ok) {
            if (Stdout().failed()) return host::kExitInternal;  // said once, at the end
            Stdout().Flush();
            return FailAnswer(m_failure);
        }
        if (m_format == TreeFormat::Json) {
            if (!roots.records.empty()) m_json += Break("") + "]";
            m_json += '\n';
            Stdout() << m_json;
        }
        return host::kExitOk;
    }

private:
    // False when a children read failed (m_failure holds it) or standard output did.
    bool Walk(std::vector<Record>& records, unsigned level, const Record* parent)
    {
        const std::string pad(2 * level, ' ');
        for (size_t i = 0; i < records.size(); ++i) {
            Record& record = records[i];
            const bool cycle = record.id && m_path.count(record.idText) != 0;
            Show(record, level, parent, cycle, pad, i == 0);
            if (Stdout().failed()) return false;
            ++m_lines;
            // "hasChildren" is always set, so only an empty answer ends a branch.
            if (!cycle && record.id && level < m_options.depth) {
                Answer children = m_session.Children(record.id.get());
                if (children.exit != host::kExitOk) {
                    m_failure = std::move(children);
                    return false;
                }
                m_path.insert(record.idText);
                if (m_format == TreeFormat::Json) {
                    m_json += "," + Break(pad + "  ") + "\"children\"" + Colon();
                    m_json += children.records.empty() ? "[]" : "[";
                }
                const bool ok = Walk(children.records, level + 1, &record);
                m_path.erase(record.idText);
                if (!ok) return false;
                if (m_format == TreeFormat::Json && !children.records.empty()) m_json += Break(pad + "  ") + "]";
            }
            if (m_format == TreeFormat::Json) m_json += Break(pad) + "}";
        }
        return true;
    }

    void Show(const Record& record, unsigned level, const Record* parent, bool cycle, const std::string& pad,
              bool first)
    {
        switch (m_format) {
            case TreeFormat::Text:
                Stdout() << std::string(2 * (level - 1), ' ') << host::cli::TextEscaped(host::Utf8(record.displayName))
                         << "  (" << IdColumn(record) << ")" << (cycle ? "  [cycle]" : "") << '\n';
                Stdout().FlushIfOlder(std::chrono::milliseconds(200));
                break;
            case TreeFormat::JsonLines: {
                std::string line = "{";
                AppendRecordFields(line, record, "", ":");
                line += ",\"depth\":" + std::to_string(level) + ",\"parent\":";
                if (parent && parent->id) {
                    host::cli::AppendJsonString(line, parent->idText);
                } else {
                    line += "null";
                }
                if (cycle) line += ",\"cycle\":true";
                line += "}\n";
                Stdout() << line;
                Stdout().FlushIfOlder(std::chrono::milliseconds(200));
                break;
            }
            case TreeFormat::Json:
                m_json += first ? Break(pad) : "," + Break(pad);
                m_json += "{";
                AppendRecordFields(m_json, record, kIndented ? pad + "  " : std::string(), Colon());
                if (cycle) m_json += "," + Break(pad + "  ") + "\"cycle\"" + Colon() + "true";
                break;
        }
    }

    Session& m_session;
    const CommonOptions& m_options;
    TreeFormat m_format;
    std::optional<KoRefBlock> m_view;
    std::unordered_set<std::string> m_path;  // ids of the opened nodes from the root down
    // The nested JSON in the layout of the kit's record writer: compact, or indented by two.
    static constexpr bool kIndented = host::kRecordsJsonIndent >= 0;
    static std::string Break(const std::string& pad) { return kIndented ? "\n" + pad : std::string(); }
    static const char* Colon() { return kIndented ? ": " : ":"; }
    std::string m_json;  // the nested JSON so far
    std::atomic<uint64_t> m_lines{0};
    Answer m_failure;
};

std::string ViewListText(const sim::plant::ViewList& list)
{
    std::string out;
    for (size_t h = 0; h < list.hierarchies.size(); ++h) {
        for (size_t v = 0; v < list.hierarchies[h].views.size(); ++v) {
            out += (out.empty() ? "" : ", ") + std::to_string(h + 1) + "." + std::to_string(v + 1) + " " +
                   list.hierarchies[h].views[v].name;
        }
    }
    return out;
}

// The view that --view names: its id as the host prints it, "H.V" (hierarchy and view counted
// from 1), or its name (or "HIERARCHY/VIEW", or its display name) when one view has it.
bool FindViewRef(const sim::plant::Model& model, const std::string& text, int32_t lcid, KoRefBlock& ref,
                 std::string& error)
{
    const sim::plant::ViewList list = sim::plant::ListViews(model, static_cast<uint32_t>(lcid));
    const std::string where = "--view '" + text + "': ";
    sim::Ref parsed;
    std::string ignored;
    if (host::ParseRef(text, parsed, ignored)) {
        if (sim::plant::FindView(model, parsed.get())) {
            ref = *parsed.get();
            return true;
        }
        error = where + "the id names no view (views: " + ViewListText(list) + ")";
        return false;
    }
    const size_t dot = text.find('.');
    const auto digits = [](const std::string& t) {
        return !t.empty() && t.size() < 9 && t.find_first_not_of("0123456789") == std::string::npos;
    };
    if (dot != std::string::npos && digits(text.substr(0, dot)) && digits(text.substr(dot + 1))) {
        const size_t h = std::stoul(text.substr(0, dot)), v = std::stoul(text.substr(dot + 1));
        if (h >= 1 && h <= list.hierarchies.size() && v >= 1 && v <= list.hierarchies[h - 1].views.size()) {
            ref = list.hierarchies[h - 1].views[v - 1].ref;
            return true;
        }
        error = where + "no such view (views: " + ViewListText(list) + ")";
        return false;
    }
    std::vector<std::string> matches;
    for (size_t h = 0; h < list.hierarchies.size(); ++h) {
        const sim::plant::HierarchyInfo& hierarchy = list.hierarchies[h];
        for (size_t v = 0; v < hierarchy.views.size(); ++v) {
            const sim::plant::ViewInfo& view = hierarchy.views[v];
            if (view.name == text || view.displayName == text || hierarchy.name + "/" + view.name == text ||
                host::ViewPathName(hierarchy.name, view.name) == text) {
                if (matches.empty()) ref = view.ref;
                matches.push_back(std::to_string(h + 1) + "." + std::to_string(v + 1));
            }
        }
    }
    if (matches.size() == 1) return true;
    if (matches.empty()) {
        error = where + "no view has that name (views: " + ViewListText(list) + ")";
    } else {
        std::string names;
        for (const std::string& m : matches) names += (names.empty() ? "" : ", ") + m;
        error = where + "several views have that name (" + names + "); name one as H.V";
    }
    return false;
}

}  // namespace

int RunHierarchy(const CommonOptions& options, const CommandArguments&)
{
    return host::RunWithAddon(options, [](Session& session) {
        const Answer answer = session.Hierarchy();
        if (answer.exit != host::kExitOk) return FailAnswer(answer);
        return PrintRecords(session.options(), answer);
    });
}

// The REF that --view names in the session's model, or nothing without --view; false (with the
// failure reported) when it names no view.
bool ViewOf(Session& session, const CommandArguments& arguments, std::optional<KoRefBlock>& view)
{
    if (arguments.view.empty()) return true;
    KoRefBlock ref{};
    std::string error;
    if (!FindViewRef(session.platform().model(), arguments.view, session.options().lcid, ref, error)) {
        host::Fail(error, host::kExitUsage);
        return false;
    }
    view = ref;
    return true;
}

int RunChildren(const CommonOptions& options, const CommandArguments& arguments)
{
    if (arguments.words.empty() == arguments.view.empty()) {
        return Usage(arguments.view.empty() ? "'children' needs ID, or --view VIEW for a view's roots"
                                            : "'children' takes ID or --view VIEW, not both");
    }
    // Checked before anything is loaded: a bad id is the user's, not the add-on's. A NodeId is
    // looked up once the model is there.
    sim::Ref parent;
    std::string error;
    const bool nodeId = !arguments.words.empty() && host::LooksLikeNodeId(arguments.words.at(0));
    if (!arguments.words.empty() && !nodeId && !host::ParseRef(arguments.words.at(0), parent, error)) {
        return host::Fail(error, host::kExitMalformedId);
    }
    return host::RunWithAddon(options, [&](Session& session) {
        std::optional<KoRefBlock> view;
        if (!ViewOf(session, arguments, view)) return int(host::kExitUsage);
        std::optional<KoRefBlock> named;
        if (nodeId) {
            named = host::NodeOfText(session.platform().model(), arguments.words.at(0), false, error);
            if (!named) return host::Fail(error, host::kExitUnknownId);
        }
        const Answer answer = session.Children(view ? &*view : named ? &*named : parent.get());
        if (answer.exit != host::kExitOk) return FailAnswer(answer);
        return PrintRecords(session.options(), answer);
    });
}

int RunTree(const CommonOptions& options, const CommandArguments& arguments)
{
    const TreeFormat format = arguments.jsonLines ? TreeFormat::JsonLines
                              : options.json      ? TreeFormat::Json
                                                  : TreeFormat::Text;
    if (!arguments.words.empty() && !arguments.view.empty()) return Usage("'tree' takes ID or --view VIEW, not both");
    return host::RunWithAddon(options, [&](Session& session) {
        std::optional<KoRefBlock> view;
        if (!ViewOf(session, arguments, view)) return int(host::kExitUsage);
        if (!arguments.words.empty()) {
            // The tree below any node: an id as the host prints it, a NodeId or a path.
            std::string error;
            bool malformed = false;
            view = host::NodeOfText(session.platform().model(), arguments.words.at(0), true, error, &malformed);
            if (!view) return host::Fail(error, host::kExitUnknownId);
        }
        return TreeWalker(session, format, view).Run();
    });
}

}  // namespace host::commands
