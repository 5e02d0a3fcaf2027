// talvik-host: loads the add-on beside the simulated platform and calls its methods, as the
// reporting service does, printing the node records as text, a tree or JSON.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/host/cli_options.h"
#include "sim/host/cli_output.h"
#include "sim/host/cli_parse.h"
#include "sim/host/hostkit.h"
#include "sim/host/output.h"
#include "sim/host/plantjson.h"
#include "sim/host/recordjson.h"
#include "sim/host/serve.h"
#include "sim/host/session.h"
#include "sim/host/version.h"
#include "sim/models/modelpath.h"
#include "sim/plant/plant.h"

namespace {

using host::Answer;
using host::CommonOptions;
using host::Record;
using host::Session;
using host::cli::Stdout;

// ---- failures ----

// The first failure reported, for the error object that --json writes on standard output.
struct Failure {
    int status = 0;
    std::string message;
    // Set when the failure came with a platform or add-on result code. ErrorObject then adds
    // "code" and "codeName"; without it both keys are left out, so a usage error has neither.
    std::optional<int32_t> code;
};
// Filled by the listener that main installs and read by main once Run has returned. It stays empty
// when a command ends without reporting a failure, and then no error object is written.
std::optional<Failure> g_failure;
std::optional<int32_t> g_nextCode;  // the result code of the failure about to be reported

// The word for an exit status, written as the "error" value of the object that ErrorObject builds,
// so programs may compare it. A status without a case of its own becomes "failure".
const char* StatusName(int status)
{
    switch (status) {
        case host::kExitInternal:
            return "internal";
        case host::kExitUsage:
            return "usage";
        case host::kExitMalformedId:
            return "malformed-id";
        case host::kExitUnknownId:
            return "unknown-id";
        case host::kExitAddon:
            return "add-on";
        case host::kExitRefused:
            return "refused";
        case host::kExitError:
            return "error";
        case host::kExitTimeout:
            return "timeout";
        case host::kExitModel:
            return "model";
        case 10:
            return "listen";
        default:
            return "failure";
    }
}

// Reports a failed answer and returns its exit status, so that a command can end with return
// FailAnswer(answer). An answer fails by its exit field; its result code is extra information.
int FailAnswer(const Answer& answer)
{
    // The listener takes the message and the status but has no parameter for a result code, so the
    // code is left in g_nextCode before host::Fail is called. Zero means that the answer carries
    // no code, and nothing is stored for it.
    if (answer.code != 0) g_nextCode = answer.code;
    return host::Fail(answer.message, answer.exit);
}

// Reports a mistake in the command line and adds the hint about --help on standard error. The hint
// is not part of the failure's message, so the JSON error object holds the message alone.
int Usage(const std::string& message)
{
    host::Fail(message, host::kExitUsage);
    std::cerr << "Run 'talvik-host --help' for more information.\n";
    return host::kExitUsage;
}

// Compact, as the records and the explorer's errors are.
std::string ErrorObject(const Failure& failure)
{
    // Builds one line such as {"error":"listen","exit":10,"message":"..."}, with the result code
    // and its name after the message when there is one. The message may quote words of the user,
    // so it goes through the JSON string writer; the status is a plain number.
    std::string out = "{\"error\":";
    host::cli::AppendJsonString(out, StatusName(failure.status));
    out += ",\"exit\":" + std::to_string(failure.status) + ",\"message\":";
    host::cli::AppendJsonString(out, failure.message);
    if (failure.code) {
        out += ",\"code\":";
        host::cli::AppendJsonString(out, host::CodeHex(*failure.code));
        out += ",\"codeName\":";
        host::cli::AppendJsonString(out, host::CodeName(*failure.code));
    }
    return out + "}\n";
}

// ---- records ----

std::string IdColumn(const Record& r) { return r.id ? r.idText : "-"; }

// The six keys in the record's own order; `pad` goes before each key (with a newline when the
// JSON is indented), `colon` between a key and its value.
void AppendRecordFields(std::string& out, const Record& r, const std::string& pad, const char* colon)
{
    // An empty pad selects the compact layout. Otherwise each key gets a line of its own, and the
    // separating comma goes on the line before it. The opening and closing braces are left to the
    // caller, which may append more pairs after the six.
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

// Prints the same answer in one of two ways: JSON is made from the add-on's own result array, the
// table from the records already read out of it. An empty result is "[]" in JSON and the heading
// line alone in the table.
int PrintRecords(const CommonOptions& options, const Answer& answer)
{
    if (options.json) {
        // The kit's writer, in the layout the explorer's API answers with: the same bytes.
        std::string out, error;
        // The array is built in a local string and written after it is complete, so a result that
        // cannot be turned into JSON leaves no half array on standard output, just the failure.
        if (!host::AppendRecordsJson(answer.result.get(), out, error, host::kRecordsJsonIndent)) {
            return host::Fail(error, host::kExitInternal);
        }
        out += '\n';
        Stdout() << out;
        return host::kExitOk;
    }
    using host::cli::TextEscaped;
    // Columns are separated by tabs and rows by newlines, which is why the add-on's texts pass
    // through TextEscaped below. IdColumn gives "-" for a record without an id, so the first
    // column is not left empty.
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

    // Reads the roots, walks them and returns the exit status. The node count is not set back at
    // the start, so a walker is made for one run, as RunTree uses it.
    int Run()
    {
        // A tree written to a terminal shows its own progress; into a file or a pipe it does not.
        host::cli::Progress progress(m_options.progress && m_format == TreeFormat::Text && !host::cli::IsTerminal(1),
                                     m_options.progressAfter,
                                     [this] { return "tree: " + std::to_string(m_lines.load()) + " nodes so far"; });
        // The progress text reads m_lines through this object, so the progress object must not
        // outlive the walk; as a local of Run it cannot.
        Answer roots = m_view ? m_session.Children(&*m_view) : m_session.Hierarchy();
        if (roots.exit != host::kExitOk) return FailAnswer(roots);
        // An empty list is written whole here, as "[]". Otherwise just the bracket is opened, and
        // the matching one is added after the walk under the same condition. Walk uses the same
        // scheme for the children of a node.
        if (m_format == TreeFormat::Json) m_json = roots.records.empty() ? "[]" : "[";
        const bool ok = Walk(roots.records, 1, nullptr);
        progress.Stop();
        if (!ok) {
            // When standard output has failed, no read has, so m_failure holds nothing to report.
            // main finds the stream failed and prints the write error itself.
            if (Stdout().failed()) return host::kExitInternal;  // said once, at the end
            // The lines already walked go out before the failure's message is written to standard
            // error. For nested JSON there is nothing to flush: its text is still in m_json and is
            // dropped.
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
        // The column of a record's braces when the JSON is indented: two spaces for a root, since
        // the outer bracket stands at column 0, and four for its children. The keys stand two
        // further in.
        const std::string pad(2 * level, ' ');
        for (size_t i = 0; i < records.size(); ++i) {
            Record& record = records[i];
            // A record without an id is never taken for a cycle, and it is not opened either, as
            // there is nothing to ask its children by. A node met again on another branch is no
            // cycle: its id has left m_path by then, so it is opened there as well.
            const bool cycle = record.id && m_path.count(record.idText) != 0;
            Show(record, level, parent, cycle, pad, i == 0);
            // Without this check a walk whose reader has gone would go on calling the add-on for
            // every remaining node.
            if (Stdout().failed()) return false;
            ++m_lines;
            // "hasChildren" is always set, so only an empty answer ends a branch.
            if (!cycle && record.id && level < m_options.depth) {
                // The depth is compared before the read, so the last level shown costs no reads:
                // with --depth 1 the roots are printed and no children are asked for. In nested
                // JSON such a node has no "children" key, while a node that was opened and found
                // empty has "children":[].
                Answer children = m_session.Children(record.id.get());
                if (children.exit != host::kExitOk) {
                    // The answer is kept with its message, exit status and code, because the
                    // recursion has to unwind through the callers' false returns before Run can
                    // report it.
                    m_failure = std::move(children);
                    return false;
                }
                // The id is in the set just while the levels below the node are walked. The cycle
                // test above ensures it was not there before, so the erase below removes this
                // node's own entry and not that of an ancestor.
                m_path.insert(record.idText);
                // Show has left the record's object open, so "children" becomes its last key. In
                // the compact layout a root A with one child B, at depth 2, grows as [{A... then
                // ,"children":[ then {B...} then ] then } and finally Run's ].
                if (m_format == TreeFormat::Json) {
                    m_json += "," + Break(pad + "  ") + "\"children\"" + Colon();
                    m_json += children.records.empty() ? "[]" : "[";
                }
                // Recursion goes one call deeper per level, and the option --depth admits at most
                // 1000. The record is passed as the parent by address; it stays valid because the
                // vector it lies in is not changed during the walk.
                const bool ok = Walk(children.records, level + 1, &record);
                m_path.erase(record.idText);
                if (!ok) return false;
                if (m_format == TreeFormat::Json && !children.records.empty()) m_json += Break(pad + "  ") + "]";
            }
            // Closes the object that Show opened. It comes after the children, or straight after
            // the fields when the node was not opened, such as a cycle or a node at the last
            // level.
            if (m_format == TreeFormat::Json) m_json += Break(pad) + "}";
        }
        return true;
    }

    // Writes one record in the chosen format. Text and JSON lines are complete when this returns;
    // the nested form leaves its object open so that Walk can add the children and the closing
    // brace.
    void Show(const Record& record, unsigned level, const Record* parent, bool cycle, const std::string& pad,
              bool first)
    {
        switch (m_format) {
            case TreeFormat::Text:
                // Roots start at column 0 and a node of level 3 is indented by four spaces. The
                // display name is escaped, so that one node stays one line.
                Stdout() << std::string(2 * (level - 1), ' ') << host::cli::TextEscaped(host::Utf8(record.displayName))
                         << "  (" << IdColumn(record) << ")" << (cycle ? "  [cycle]" : "") << '\n';
                Stdout().FlushIfOlder(std::chrono::milliseconds(200));
                break;
            case TreeFormat::JsonLines: {
                std::string line = "{";
                AppendRecordFields(line, record, "", ":");
                line += ",\"depth\":" + std::to_string(level) + ",\"parent\":";
                // The parent is null for a root, also with --view: the view's id is not passed on
                // as a parent. A depth and a parent id on each line let a reader rebuild the tree
                // without nesting.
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
                // The comma belongs to the record that follows, so the first of a list has none
                // and the last needs no special case.
                m_json += first ? Break(pad) : "," + Break(pad);
                m_json += "{";
                AppendRecordFields(m_json, record, kIndented ? pad + "  " : std::string(), Colon());
                if (cycle) m_json += "," + Break(pad + "  ") + "\"cycle\"" + Colon() + "true";
                break;
        }
    }

    // Held by reference, as are the session's options below: the session must outlive the walker.
    // RunTree meets this by making the walker as a temporary inside the session's callback.
    Session& m_session;
    const CommonOptions& m_options;
    TreeFormat m_format;
    // A copy of the view's REF, so the walker does not depend on the caller's variable. Empty
    // means that the roots come from method 1.
    std::optional<KoRefBlock> m_view;
    std::unordered_set<std::string> m_path;  // ids of the opened nodes from the root down
    // The nested JSON in the layout of the kit's record writer: compact, or indented by two.
    static constexpr bool kIndented = host::kRecordsJsonIndent >= 0;
    static std::string Break(const std::string& pad) { return kIndented ? "\n" + pad : std::string(); }
    static const char* Colon() { return kIndented ? ": " : ":"; }
    std::string m_json;  // the nested JSON so far
    // Atomic because the progress text may be asked for while the walk is counting; a plain
    // counter could then be read and written at the same time.
    std::atomic<uint64_t> m_lines{0};
    // Meaningful after Walk has returned false while standard output is still working; otherwise
    // it keeps its initial state.
    Answer m_failure;
};

// ---- commands ----

// What the commands take besides the common options.
struct CommandArguments {
    // Copied from the parser's result in Run, just before the command is called. How many words a
    // command accepts is declared in Commands(); RunChildren also checks them against --view.
    std::vector<std::string> words;  // the command's arguments
    bool jsonLines = false;  // tree
    // Empty can stand for "not given" because the setter made by Text() refuses an empty value.
    std::string view;  // children, tree: --view, empty for none
    size_t limit = sim::plant::kDefaultSearchLimit;  // search
    host::ServeOptions serve;  // serve: its own options; the common ones are filled in by RunServe
};

// ---- the plant's views, search and node details ----

using Json = nlohmann::ordered_json;

std::string RefText(const KoRefBlock& ref) { return host::FormatRef(&ref); }

void PrintJson(const Json& json)
{
    Stdout() << json.dump(host::kRecordsJsonIndent, ' ', false, Json::error_handler_t::replace) << '\n';
}

// A record in the record's own key order, from the texts the plant gives.
Json RecordJson(const std::string& name, const std::string& displayName, const std::string& id, const std::string& path,
                const std::string& displayPath)
{
    // The ordered JSON type keeps keys as they were inserted, so this list fixes the order of the
    // output. hasChildren is a starting value, which the overload for a Record replaces.
    return Json{{"name", name}, {"displayName", displayName}, {"id", id},
                {"path", path}, {"displayPath", displayPath}, {"hasChildren", true}};
}

Json RecordJson(const Record& r)
{
    // Assigning to a key that already exists keeps its place, so the two corrections below do not
    // disturb the key order: a missing id turns from a text into null, and hasChildren takes the
    // record's own value.
    Json json = RecordJson(host::Utf8(r.name), host::Utf8(r.displayName), r.idText, host::Utf8(r.path),
                           host::Utf8(r.displayPath));
    if (!r.id) json["id"] = nullptr;
    json["hasChildren"] = r.hasChildren;
    return json;
}

// Lists the views for the error messages of FindViewRef in the H.V form that --view accepts, for
// example "1.1 Plant, 1.2 Alarms, 2.1 Energy". Both numbers are the list's indexes plus one.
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
    // The forms are tried from the strictest to the loosest: a full id, then H.V, then a name. A
    // text that has the shape of one form but names no view fails there and is not tried as the
    // next, so a view whose name is "7.1" cannot be reached by that name. Both the view list and
    // the display names depend on the language given by lcid.
    const sim::plant::ViewList list = sim::plant::ListViews(model, static_cast<uint32_t>(lcid));
    const std::string where = "--view '" + text + "': ";
    sim::Ref parsed;
    std::string ignored;
    if (host::ParseRef(text, parsed, ignored)) {
        // Parsing says just that the text has the form of an id. The id of an ordinary node parses
        // too, and is refused here because it is not a view's.
        if (sim::plant::FindView(model, parsed.get())) {
            ref = *parsed.get();
            return true;
        }
        error = where + "the id names no view (views: " + ViewListText(list) + ")";
        return false;
    }
    const size_t dot = text.find('.');
    const auto digits = [](const std::string& t) {
        // At most eight digits, so std::stoul below can neither throw nor overflow, and the sign
        // or leading spaces that it would accept are excluded.
        return !t.empty() && t.size() < 9 && t.find_first_not_of("0123456789") == std::string::npos;
    };
    // The text is split at its first dot. "2.1" gives 2 and 1; "2.1.3" leaves "1.3", which is not
    // all digits, so it goes on to the search by name.
    if (dot != std::string::npos && digits(text.substr(0, dot)) && digits(text.substr(dot + 1))) {
        const size_t h = std::stoul(text.substr(0, dot)), v = std::stoul(text.substr(dot + 1));
        // The checks run from left to right: h must be in range before hierarchies[h - 1] is read
        // for the number of its views. Zero is refused first, since h - 1 would wrap around for
        // it.
        if (h >= 1 && h <= list.hierarchies.size() && v >= 1 && v <= list.hierarchies[h - 1].views.size()) {
            ref = list.hierarchies[h - 1].views[v - 1].ref;
            return true;
        }
        error = where + "no such view (views: " + ViewListText(list) + ")";
        return false;
    }
    // All views are compared, without stopping at the first match, so that a name used in several
    // hierarchies is reported with its candidates and not settled by order.
    std::vector<std::string> matches;
    for (size_t h = 0; h < list.hierarchies.size(); ++h) {
        const sim::plant::HierarchyInfo& hierarchy = list.hierarchies[h];
        for (size_t v = 0; v < hierarchy.views.size(); ++v) {
            const sim::plant::ViewInfo& view = hierarchy.views[v];
            // The comparison is exact, upper and lower case included. One view counts once even if
            // both its name and its display name equal the text, because the three tests are
            // joined in one condition.
            if (view.name == text || view.displayName == text || hierarchy.name + "/" + view.name == text) {
                // On an ambiguous name ref holds the first match although the function returns
                // false, so callers may use it just after true.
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
    // Reached when no view or more than one matched; error says which, and in the second case
    // names the candidates as H.V.
    return false;
}

int RunViews(const CommonOptions& options, const CommandArguments&)
{
    // The lambda's return type is deduced, and all its return statements must agree on it; hence
    // int(...) around the exit constant here and in the other commands' callbacks.
    return host::RunWithModel(options, [&](const sim::plant::Model& model) {
        const sim::plant::ViewList list = sim::plant::ListViews(model, static_cast<uint32_t>(options.lcid));
        if (options.json) {
            PrintJson(host::ViewsJson(list));
            return int(host::kExitOk);
        }
        using host::cli::TextEscaped;
        Stdout() << "VIEW\tID\tNAME\tDISPLAY NAME\tNODES\n";
        for (size_t h = 0; h < list.hierarchies.size(); ++h) {
            const sim::plant::HierarchyInfo& hierarchy = list.hierarchies[h];
            for (size_t v = 0; v < hierarchy.views.size(); ++v) {
                const sim::plant::ViewInfo& view = hierarchy.views[v];
                Stdout() << std::to_string(h + 1) << '.' << std::to_string(v + 1) << '\t' << RefText(view.ref) << '\t'
                         << TextEscaped(hierarchy.name) << '/' << TextEscaped(view.name) << '\t'
                         << TextEscaped(hierarchy.displayName) << '/' << TextEscaped(view.displayName) << '\t'
                         << std::to_string(view.nodes) << '\n';
            }
        }
        // The summary is the last line of the table on standard output. A reader that takes each
        // line for a view has to leave out the first and this one.
        Stdout() << std::to_string(list.nodes) << " nodes in the model, " << std::to_string(list.unreached)
                 << " that no view reaches\n";
        return int(host::kExitOk);
    });
}

// Searches the model for the one word that the command takes. Finding nothing is no failure: the
// exit status is that of success, and the text layout adds a note.
int RunSearch(const CommonOptions& options, const CommandArguments& arguments)
{
    const std::string& text = arguments.words.at(0);
    return host::RunWithModel(options, [&](const sim::plant::Model& model) {
        const sim::plant::SearchResult found =
            sim::plant::Search(model, text, static_cast<uint32_t>(options.lcid), arguments.limit);
        if (options.json) {
            PrintJson(host::SearchJson(found));
            return int(host::kExitOk);
        }
        using host::cli::TextEscaped;
        Stdout() << "ID\tNAME\tDISPLAY NAME\tPATH\tDISPLAY PATH\n";
        for (const sim::plant::SearchHit& hit : found.hits) {
            Stdout() << RefText(hit.ref) << '\t' << TextEscaped(hit.name) << '\t' << TextEscaped(hit.displayName)
                     << '\t' << TextEscaped(hit.path) << '\t' << TextEscaped(hit.displayPath) << '\n';
        }
        // The notes go to standard error, so standard output holds the table alone. The JSON
        // layout has returned above and prints none of them.
        if (found.total == 0) {
            host::Say(std::cerr, "no node matches '" + host::cli::MessageEscaped(text) + "'");
        } else if (found.hits.size() < found.total) {
            host::Say(std::cerr, std::to_string(found.hits.size()) + " of " + std::to_string(found.total) +
                                     " matches shown, best first (--limit N shows more)");
        }
        return int(host::kExitOk);
    });
}

// Describes a node as JSON in the order of the assignments below. Name, display names, paths,
// children and references are present for any node; the other keys depend on what the model knows
// of it.
Json DetailsJson(const sim::plant::NodeDetails& d)
{
    Json model{{"name", d.name}, {"displayName", d.displayName}};
    Json names = Json::object();
    // JSON keys are texts, so each LCID becomes a decimal key, such as "1033" for the English
    // name.
    for (const auto& [lcid, text] : d.displayNames) names[std::to_string(lcid)] = text;
    model["displayNames"] = names;
    model["path"] = d.path;
    model["displayPath"] = d.displayPath;
    model["children"] = d.children;
    // Leaves out a key whose text is empty, so a program has to treat these keys as optional.
    auto text = [&model](const char* key, const std::string& value) {
        if (!value.empty()) model[key] = value;
    };
    text("nodeId", d.nodeId);
    text("namespaceUri", d.namespaceUri);
    text("browseName", d.browseName);
    text("nodeClass", d.nodeClass);
    // Written when either half is known. A type that the model names but cannot point to keeps its
    // text and has null as its id; a reference's target below is treated the same way.
    if (d.typeDefinition || !d.typeDefinitionText.empty()) {
        model["typeDefinition"] = Json{{"id", d.typeDefinition ? Json(RefText(*d.typeDefinition)) : Json(nullptr)},
                                       {"text", d.typeDefinitionText}};
    }
    text("dataType", d.dataType);
    // The value is optional in its own right, so an empty value still appears as "" here, unlike
    // the texts that go through the helper.
    if (d.value) model["value"] = *d.value;
    text("description", d.description);
    Json references = Json::array();
    for (const sim::plant::NodeReference& r : d.references) {
        references.push_back(Json{{"forward", r.forward},
                                  {"type", r.type},
                                  {"target", r.target ? Json(RefText(*r.target)) : Json(nullptr)},
                                  {"targetText", r.targetText}});
    }
    model["references"] = references;
    return model;
}

void PrintField(const std::string& name, const std::string& value)
{
    // An empty value prints no line at all, which is what lets PrintDetails name all fields
    // without testing them one by one.
    if (value.empty()) return;
    std::string line = "  " + name;
    // Pads the name so that values line up: "  name" has 6 characters and is filled to 18. A name
    // that is too long for the column still gets two spaces before its value. "  typeDefinition",
    // 16 long, just reaches 18 by both rules.
    line.resize(std::max<size_t>(line.size() + 2, 18), ' ');
    Stdout() << line << host::cli::TextEscaped(value) << '\n';
}

void PrintDetails(const std::optional<Record>& record, const KoRefBlock* parent, const sim::plant::NodeDetails& d,
                  const std::optional<sim::plant::Placement>& placement)
{
    // parent may be dereferenced here because RunNode sets record just after it has found a
    // placement and filled in the parent.
    if (record) {
        Stdout() << "The add-on's record (method 2 of " << RefText(*parent) << "):\n";
        PrintField("name", host::Utf8(record->name));
        PrintField("displayName", host::Utf8(record->displayName));
        PrintField("id", IdColumn(*record));
        PrintField("path", host::Utf8(record->path));
        PrintField("displayPath", host::Utf8(record->displayPath));
        PrintField("hasChildren", record->hasChildren ? "true" : "false");
    } else {
        Stdout() << "The add-on's record: none (no view reaches the node, so no read of method 2 lists it)\n";
    }
    Stdout() << "What the platform's model knows:\n";
    PrintField("name", d.name);
    PrintField("displayName", d.displayName);
    std::string names;
    for (const auto& [lcid, text] : d.displayNames)
        names += (names.empty() ? "" : ", ") + std::to_string(lcid) + " " + text;
    PrintField("displayNames", names);
    PrintField("path", d.path);
    PrintField("displayPath", d.displayPath);
    PrintField("children", std::to_string(d.children));
    PrintField("nodeId", d.nodeId);
    PrintField("namespaceUri", d.namespaceUri);
    PrintField("browseName", d.browseName);
    PrintField("nodeClass", d.nodeClass);
    PrintField("typeDefinition",
               d.typeDefinitionText + (d.typeDefinition ? "  (" + RefText(*d.typeDefinition) + ")" : ""));
    PrintField("dataType", d.dataType);
    if (d.value) PrintField("value", *d.value);
    PrintField("description", d.description);
    if (!d.references.empty()) Stdout() << "  references\n";
    for (const sim::plant::NodeReference& r : d.references) {
        // The arrow shows the direction: "->" for a forward reference of this node and "<-" for an
        // inverse one. A target without a REF is shown by its text alone.
        Stdout() << "    " << (r.forward ? "-> " : "<- ") << host::cli::TextEscaped(r.type) << "  "
                 << host::cli::TextEscaped(r.targetText) << (r.target ? "  (" + RefText(*r.target) + ")" : "") << '\n';
    }
    // Shows where the node hangs: the view, then the nodes above it. RunNode takes the last of
    // these as the direct parent, so the line reads from the top down. A root of the view has no
    // "below" part.
    if (placement) {
        Stdout() << "In view " << RefText(placement->view);
        if (!placement->above.empty()) {
            Stdout() << " below";
            for (const KoRefBlock& ref : placement->above) Stdout() << ' ' << RefText(ref);
        }
        Stdout() << '\n';
    }
}

// Joins two sources for one node: the add-on's record, found through the node's parent, and the
// details that the model gives. The add-on is loaded even for a node that no view reaches.
int RunNode(const CommonOptions& options, const CommandArguments& arguments)
{
    const std::string& text = arguments.words.at(0);
    sim::Ref parsed;
    std::string ignored;
    // A text that does not parse is not an error yet, since it may be a path. The parser's message
    // is therefore dropped, and a later one covers both readings.
    const bool isRef = host::ParseRef(text, parsed, ignored);
    return host::RunWithAddon(options, [&](Session& session) {
        const sim::plant::Model& model = session.platform().model();
        KoRefBlock ref{};
        if (isRef) {
            // A well-formed id still has to exist in the loaded model. Checking it here gives the
            // status for an unknown id without a call to the add-on.
            if (!sim::plant::FindNode(model, parsed.get())) {
                return host::Fail("the platform does not know the id " + text, host::kExitUnknownId);
            }
            ref = *parsed.get();
        } else if (const std::optional<KoRefBlock> named = sim::plant::ResolvePath(model, text)) {
            ref = *named;
        } else {
            return host::Fail("no node has the path '" + host::cli::MessageEscaped(text) +
                                  "' (nor is it an id: six '.'-separated hexadecimal fields)",
                              host::kExitUnknownId);
        }
        // The add-on's record of the node is the one its parent's read of method 2 lists.
        const std::optional<sim::plant::Placement> placement = sim::plant::PlacesAbove(model, &ref);
        std::optional<Record> record;
        KoRefBlock parent{};
        if (placement) {
            // A node directly below the view has nothing above it, and the view itself serves as
            // the parent, because method 2 lists a view's roots for the view's id. Otherwise the
            // last entry is the nearest node above.
            parent = placement->above.empty() ? placement->view : placement->above.back();
            Answer children = session.Children(&parent);
            if (children.exit != host::kExitOk) return FailAnswer(children);
            for (Record& r : children.records) {
                // Ids are compared in their text form, the one in which the record already holds
                // its own. A record without an id is passed over.
                if (r.id && r.idText == RefText(ref)) record = std::move(r);
            }
        }
        const std::optional<sim::plant::NodeDetails> details =
            sim::plant::Describe(model, &ref, static_cast<uint32_t>(options.lcid));
        if (!details) return host::Fail("the platform does not know the id " + RefText(ref), host::kExitUnknownId);
        if (options.json) {
            // The record is null when none was found, but the key is there, so the object keeps
            // its shape. PlacementJson's two parts are moved up to this level, after record and
            // model.
            Json out{{"record", record ? RecordJson(*record) : Json(nullptr)}, {"model", DetailsJson(*details)}};
            Json place = host::PlacementJson(placement);
            out["view"] = std::move(place["view"]);
            out["above"] = std::move(place["above"]);
            PrintJson(out);
        } else {
            PrintDetails(record, &parent, *details, placement);
        }
        return int(host::kExitOk);
    });
}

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
    // view stays empty without --view, and this counts as success. Callers tell the two apart by
    // the optional and not by the return value.
    if (arguments.view.empty()) return true;
    KoRefBlock ref{};
    std::string error;
    if (!FindViewRef(session.platform().model(), arguments.view, session.options().lcid, ref, error)) {
        host::Fail(error, host::kExitUsage);
        return false;
    }
    // Set last, so view is left alone when the name is refused.
    view = ref;
    return true;
}

int RunChildren(const CommonOptions& options, const CommandArguments& arguments)
{
    // Both empty or both given is a mistake; exactly one must be there. Once they are known to be
    // equal, testing the view alone tells which message fits.
    if (arguments.words.empty() == arguments.view.empty()) {
        return Usage(arguments.view.empty() ? "'children' needs ID, or --view VIEW for a view's roots"
                                            : "'children' takes ID or --view VIEW, not both");
    }
    // Checked before anything is loaded: a bad id is the user's, not the add-on's.
    sim::Ref parent;
    std::string error;
    if (!arguments.words.empty() && !host::ParseRef(arguments.words.at(0), parent, error)) {
        return host::Fail(error, host::kExitMalformedId);
    }
    return host::RunWithAddon(options, [&](Session& session) {
        std::optional<KoRefBlock> view;
        // ViewOf has already reported the failure; just the status is passed on, so that the
        // message does not appear twice.
        if (!ViewOf(session, arguments, view)) return int(host::kExitUsage);
        // The pointer leads into the local optional or into parent, which the lambda captures by
        // reference; both live until the read has returned.
        const Answer answer = session.Children(view ? &*view : parent.get());
        if (answer.exit != host::kExitOk) return FailAnswer(answer);
        return PrintRecords(session.options(), answer);
    });
}

// Picks the output format and hands the walk to a TreeWalker. --json-lines wins when --json is
// given as well.
int RunTree(const CommonOptions& options, const CommandArguments& arguments)
{
    const TreeFormat format = arguments.jsonLines ? TreeFormat::JsonLines
                              : options.json      ? TreeFormat::Json
                                                  : TreeFormat::Text;
    return host::RunWithAddon(options, [&](Session& session) {
        std::optional<KoRefBlock> view;
        if (!ViewOf(session, arguments, view)) return int(host::kExitUsage);
        return TreeWalker(session, format, view).Run();
    });
}

int RunServe(const CommonOptions& options, const CommandArguments& arguments)
{
    // Works on a copy, because the arguments are constant and the common options still have to be
    // put in. The language, the timeout, the add-on's path and the model files thus have one
    // source, whichever command runs.
    host::ServeOptions serve = arguments.serve;
    serve.lcid = options.lcid;
    serve.timeout = host::TimeoutDuration(options.timeoutSeconds);
    // An empty path means that --addon was not given, as its setter refuses an empty value. The
    // default is resolved here so that the server is given an actual path.
    serve.addonPath = options.addonPath.empty() ? host::DefaultAddonPath() : options.addonPath;
    serve.modelFiles = options.modelFiles;
    return host::RunWithAddon(
        options, [&](Session& session) { return host::Serve(serve, session.platform(), session.addon()); });
}

// The folders `models` lists: the model path, and the folders inside the published models'
// folder (the package's older files, 1.02/), each after the folder that holds it.
std::vector<std::string> ListedFolders(const CommonOptions& options)
{
    std::vector<std::string> folders;
    const std::string package = sim::plant::PackageModelsFolder();
    for (const std::string& folder : sim::plant::ModelFolders(options.modelPath, options.modelFiles)) {
        folders.push_back(folder);
        // Just the published models' folder is searched one level deeper. Folders that the user
        // names are taken as they are.
        if (folder != package) continue;
        std::vector<std::string> inside;
        std::error_code ec;
        // Errors are taken as codes and not as exceptions: a folder that does not exist or cannot
        // be read ends the loop, and whatever was collected until then is kept.
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (it->is_directory(typeError)) inside.push_back(it->path().string());
        }
        // Directory entries come in no defined order. Sorting makes the list, and with it which of
        // two files of the same name is found first, the same from run to run.
        std::sort(inside.begin(), inside.end());
        folders.insert(folders.end(), inside.begin(), inside.end());
    }
    // Each folder once, where it first comes (--model-path may name one of the inside folders).
    std::vector<std::string> once;
    for (const std::string& folder : folders) {
        std::error_code ec;
        bool seen = false;
        // Compares the folders themselves and not their spelling, so "models" and "./models" count
        // as one. A comparison that fails gives false, so a folder that does not exist stays in
        // the list.
        for (const std::string& kept : once) seen = seen || std::filesystem::equivalent(kept, folder, ec);
        if (!seen) once.push_back(folder);
    }
    return once;
}

// Needs no add-on: the headers of the files on the model path.
int RunModels(const CommonOptions& options, const CommandArguments&)
{
    std::vector<std::string> skipped;
    // FindModels puts what it passed over into skipped. These lines go to standard error and do
    // not change the exit status.
    const auto found = sim::plant::FindModels(ListedFolders(options), &skipped);
    for (const std::string& line : skipped) {
        std::cerr << "talvik-host: skipped " << host::cli::MessageEscaped(line) << '\n';
    }
    if (!options.json) {
        // Line by line: the layout's newlines stay, whatever a file's header holds is escaped.
        const std::string text = sim::plant::ListModels(found);
        for (size_t at = 0; at < text.size();) {
            // Without a last newline find gives npos, and the minimum turns that into the end of
            // the text. For "a\nb" the lines are [0,1) and [2,3); a text that ends in a newline
            // adds no empty line.
            const size_t end = std::min(text.find('\n', at), text.size());
            Stdout() << host::cli::MessageEscaped(std::string_view(text).substr(at, end - at)) << '\n';
            at = end + 1;
        }
        return host::kExitOk;
    }
    // This list has its own layout, indented by two spaces per level, unlike the compact records.
    // An empty list is finished here, and the closing bracket further down is added just when
    // there were entries.
    std::string out = found.empty() ? "[]\n" : "[";
    for (size_t i = 0; i < found.size(); ++i) {
        const sim::plant::ModelHeader& m = found[i];
        out += i == 0 ? "\n  {" : ",\n  {";
        auto field = [&out](const char* key, const std::string& value, bool first = false) {
            out += first ? "\n    \"" : ",\n    \"";
            out += key;
            out += "\": ";
            // A header that lacks an entry gives null and not an empty text, so the key is there
            // for each model. The required models below follow the same rule for version and date.
            if (value.empty()) {
                out += "null";
            } else {
                host::cli::AppendJsonString(out, value);
            }
        };
        field("uri", m.uri, true);
        field("version", m.version);
        field("publicationDate", m.publicationDate);
        field("file", m.file);
        out += ",\n    \"required\": [";
        for (size_t r = 0; r < m.required.size(); ++r) {
            out += r == 0 ? "\n      {\"uri\": " : ",\n      {\"uri\": ";
            host::cli::AppendJsonString(out, m.required[r].uri);
            out += ", \"version\": ";
            if (m.required[r].version.empty()) {
                out += "null";
            } else {
                host::cli::AppendJsonString(out, m.required[r].version);
            }
            out += ", \"publicationDate\": ";
            if (m.required[r].publicationDate.empty()) {
                out += "null";
            } else {
                host::cli::AppendJsonString(out, m.required[r].publicationDate);
            }
            out += "}";
        }
        // The closing bracket follows the opening one directly when nothing is required, giving
        // "required": [], and stands on its own line otherwise.
        out += m.required.empty() ? "]" : "\n    ]";
        out += "\n  }";
    }
    if (!found.empty()) out += "\n]\n";
    Stdout() << out;
    return host::kExitOk;
}

// A --model word that names no file here and holds no '/' is looked up on the model path (the
// folders of --model-path, then the published models' folder and the folders inside it).
int FindModelFiles(CommonOptions& options)
{
    // Replaces bare names in options.modelFiles by the paths found, so the commands after it see
    // files that can be opened as they stand. Run calls it before any command.
    std::vector<std::string> folders;
    for (std::string& file : options.modelFiles) {
        std::error_code ec;
        // A word with a '/' is left alone even if no such file exists; it is a path, and the path
        // is what the user meant. A name that exists in the current folder is preferred to the
        // model path.
        if (file.find('/') != std::string::npos || std::filesystem::exists(file, ec)) continue;
        // The folders are listed when the first word needs them, and the list is used again for
        // later words. A command line without such a word reads no directory here.
        if (folders.empty()) {
            // A fresh set of options with the model path alone: the --model words are still being
            // resolved, so the folders of those files must not take part in the search.
            CommonOptions lookup;
            lookup.modelPath = options.modelPath;
            folders = ListedFolders(lookup);
        }
        bool found = false;
        for (const std::string& folder : folders) {
            const std::string candidate = folder + "/" + file;
            if (std::filesystem::is_regular_file(candidate, ec)) {
                // The first folder that holds the file wins, so --model-path takes precedence over
                // the published models. The new path contains a '/', and a second pass would leave
                // it unchanged.
                file = candidate;
                found = true;
                break;
            }
        }
        if (!found) {
            std::string searched;
            for (const std::string& folder : folders) searched += (searched.empty() ? "" : ", ") + folder;
            return host::Fail("--model " + file + ": no such file here, nor on the model path (" +
                                  (searched.empty() ? std::string("no folder") : searched) + ")",
                              host::kExitModel);
        }
    }
    return host::kExitOk;
}

// ---- the command line ----

struct CommandEntry {
    // Ties what the parser shows and checks to the function that carries it out. Run hands the
    // first part to the parser and later finds the entry again by its name.
    host::cli::Command command;
    int (*run)(const CommonOptions& options, const CommandArguments& arguments);
};

// Must name the commands whose functions go through RunWithAddon: options such as --timeout and
// --fault are accepted for these, and the help's heading is made from the same list.
const std::vector<std::string> kAddonCommands = {"hierarchy", "children", "tree", "node", "serve"};
// The commands that read texts of the plant in a language.
const std::vector<std::string> kLanguageCommands = {"hierarchy", "children", "tree", "views",
                                                    "search",    "node",     "serve"};

std::vector<CommandEntry> Commands()
{
    // The order here is the order in which the commands are handed to the parser. A new command
    // also has to be added to kAddonCommands or kLanguageCommands if it takes those options. The
    // false on ID of 'children' goes with RunChildren, which accepts a call without ID when --view
    // is given.
    return {
        {{"hierarchy", "Method 1: the nodes of the first view of the first hierarchy", {}, ""}, RunHierarchy},
        {{"children",
          "Method 2: the children of a node, or the roots of a view (--view)",
          {{"ID",
            "The node's id as 'hierarchy' prints it (e.g. 54564b31.1.0.0.0.0); the empty id 0.0.0.0.0.0 lists the "
            "roots of the first view",
            false}},
          "When the platform answers the read with a failure code, the add-on completes method 2 with the nodes "
          "that came, an empty list when none did: such a read looks like a node without children (exit status "
          "0). Only a read that the platform refuses at once is told apart: exit status 4 for an id it does not "
          "know, 6 otherwise"},
         RunChildren},
        {{"tree",
          "Method 1, then method 2 below each node down to --depth, indented",
          {},
          "With --view VIEW the roots are method 2's for the view's id. A node already on the path from its root "
          "is shown once, marked [cycle], and not opened again. A children read that the platform answers with a "
          "failure code and no nodes ends that branch as if the node had no children"},
         RunTree},
        {{"views",
          "The hierarchies and their views, each view with its id and size",
          {},
          "From the platform, without the add-on; the last line says how many nodes the model holds and how many "
          "no view reaches. A view's id is what --view takes, as are H.V (both counted from 1) and its name"},
         RunViews},
        {{"search",
          "The nodes whose name, display name, path or id holds TEXT",
          {{"TEXT", "What to look for; upper and lower case are the same (simple Unicode case folding)"}},
          "From the platform, without the add-on, over every view: exact names first, then names that begin with "
          "the text, then names that hold it, then paths; at most --limit, the total on standard error when more "
          "match"},
         RunSearch},
        {{"node",
          "A node's record from the add-on, and what the model knows of it",
          {{"ID", "The node's id as the host prints it, or its path (RiversideWaterWorks/Storage/T301)"}},
          "The model's part: for a NodeSet2 node its NodeId as the file writes it, namespace, BrowseName, node "
          "class, type definition, data type, value, description and references; for the built-in plant what it "
          "has"},
         RunNode},
        {{"serve", "Serve the explorer page and its JSON API over HTTP", {}, "Until SIGINT or SIGTERM"}, RunServe},
        {{"models", "The models on the model path, with the models each requires", {}, "Needs no add-on"}, RunModels},
    };
}

// A setter that stores a parsed value.
template <class T, class Parse> auto Parsed(T& target, Parse parse)
{
    // The setter keeps a reference to target, so the target has to outlive the parser. Run
    // declares the options and arguments before the parser for this reason. The host's parsers
    // leave target alone when they fail.
    return [&target, parse](const std::string& text, std::string& error) { return parse(text, target, error); };
}

// Decimal digits in [low, high].
template <class T> auto Number(T& target, uint64_t low, uint64_t high)
{
    return [&target, low, high](const std::string& text, std::string& error) {
        uint64_t value = 0;
        // Nineteen digits is the longest number that cannot overflow 64 bits: 9999999999999999999
        // is below 18446744073709551615. Signs and spaces, which strtoull would accept, are
        // refused by the digit test.
        const bool digits =
            !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos;
        if (digits) value = std::strtoull(text.c_str(), nullptr, 10);
        if (!digits) {
            error = "'" + text + "' is not a number (decimal digits)";
            return false;
        }
        if (value < low || value > high) {
            error = "'" + text + "' is out of range: " + std::to_string(low) + " to " + std::to_string(high);
            return false;
        }
        // The cast loses nothing as long as high fits T; each use has to choose its bound so. Port
        // 65536, for example, is refused above and never becomes 0.
        target = static_cast<T>(value);
        return true;
    };
}

// For options without a value: the text that the parser passes is ignored. The flag is only set,
// so giving the option twice is the same as once.
auto Flag(bool& target)
{
    return [&target](const std::string&, std::string&) {
        target = true;
        return true;
    };
}

// Refuses an empty value, because an empty string in these fields means that the option was not
// given: --view "" would otherwise be ignored without a word.
auto Text(std::string& target)
{
    return [&target](const std::string& text, std::string& error) {
        if (text.empty()) {
            error = "the value is empty";
            return false;
        }
        target = text;
        return true;
    };
}

// Appends instead of replacing, so a repeatable option keeps its values in the order of the
// command line. For --model-path that is also the order of the search.
auto Collect(std::vector<std::string>& target)
{
    return [&target](const std::string& text, std::string& error) {
        if (text.empty()) {
            error = "the value is empty";
            return false;
        }
        target.push_back(text);
        return true;
    };
}

const char* const kEnvironmentHelp =
    "Environment:\n"
    "  DASKTRACE_LEVELS            Levels of the trace library: a number 0 to 7 for every engine, and\n"
    "                              PRODUCT/MODULE=N for one (\"2,REP/REPContextAddon=3\"); 2 when not\n"
    "                              set, so that failures show. At a terminal the add-on's trace\n"
    "                              records are off unless this, DASKTRACE_FILE or --trace-level asks\n"
    "                              for them\n"
    "  DASKTRACE_FILE              Append the trace records to this file instead of standard error\n"
    "  TALVIK_MODEL_CACHE          The published models' cache (default: $XDG_CACHE_HOME/talvik, else\n"
    "                              $HOME/.cache/talvik), searched after --model-path and the folders of\n"
    "                              the --model files\n"
    "  LD_LIBRARY_PATH             Folders searched first for the platform's libraries (libKoCore.so,\n"
    "                              libMORVFoundation.so, libDASKtrace.so.4.0), so that another\n"
    "                              conforming platform stands in\n";

// Declares the options, each with a setter that writes straight into options or arguments. The
// defaults shown in the help are read from these objects now, so the call belongs before parsing,
// while they still hold their initial values.
void AddOptions(host::cli::Parser& parser, CommonOptions& options, CommandArguments& arguments)
{
    using host::cli::Take;
    const std::string every = "Options";
    // The lambda is called on the spot to join the names, so the heading follows kAddonCommands
    // when a command is added there.
    const std::string addon = "Options of the commands that call the add-on (" + [] {
        std::string names;
        for (const std::string& n : kAddonCommands) names += (names.empty() ? "" : ", ") + n;
        return names;
    }() + ")";
    parser.AddOption({"--json",
                      "",
                      "Print JSON: the records (a nested tree for 'tree'), the models, and an error "
                      "as an object on standard output (its message also on standard error)",
                      every,
                      {},
                      Take::Nothing,
                      Flag(options.json)});
    parser.AddOption({"--model",
                      "FILE",
                      "NodeSet2 XML files to serve instead of the built-in plant, with the models they require "
                      "(repeatable); a bare file name that is not here is looked up on the model path",
                      every,
                      {},
                      Take::Words,
                      Collect(options.modelFiles)});
    parser.AddOption({"--model-path",
                      "DIR",
                      "Folder where required models are looked up by URI (repeatable); then the folder of each "
                      "--model file, then the published models' cache",
                      every,
                      {},
                      Take::Each,
                      Collect(options.modelPath)});

    parser.AddOption({"--lcid", "LCID|LOCALE",
                      "Language of the texts (every command but models): an LCID in decimal (1033 English, 1031 "
                      "German, 127 invariant) or a locale name (" +
                          host::KnownLocaleNames() + ")",
                      every, kLanguageCommands, Take::One, Parsed(options.lcid, host::ParseLcid),
                      host::FormatLcid(options.lcid)});
    // The limit in the help comes from the constant that the parser checks against, and reads
    // 86400.
    parser.AddOption({"--timeout", "SECONDS",
                      "Seconds to wait for each answer, more than 0 and at most " +
                          host::FormatTimeout(host::kMaxTimeoutSeconds) + " (a day)",
                      addon, kAddonCommands, Take::One, Parsed(options.timeoutSeconds, host::ParseTimeout),
                      host::FormatTimeout(options.timeoutSeconds)});
    parser.AddOption({"--addon", "PATH", "The add-on library (default: the one built or installed beside this program)",
                      addon, kAddonCommands, Take::One, Text(options.addonPath)});
    parser.AddOption({"--trace-level", "N",
                      "Default level of the add-on's trace records, 0 (none) to 7; without it they are off at a "
                      "terminal unless DASKTRACE_LEVELS or DASKTRACE_FILE is set",
                      addon, kAddonCommands, Take::One, [&options](const std::string& text, std::string& error) {
                          // Parsed into a local first: options.traceLevel is optional, and a level
                          // of 0 that was asked for must differ from none given. Number returns a
                          // setter, which is called here at once.
                          uint32_t level = 0;
                          if (!Number(level, 0, 7)(text, error)) return false;
                          options.traceLevel = level;
                          return true;
                      }});

    const std::vector<std::string> tree = {"tree"};
    // The upper limit also bounds how deep TreeWalker::Walk calls itself.
    parser.AddOption({"--depth", "N", "Levels that 'tree' shows, 1 to 1000", "Options of tree", tree, Take::One,
                      Number(options.depth, 1, 1000), std::to_string(options.depth)});
    parser.AddOption({"--json-lines", "",
                      "Print one JSON record per line as the tree is walked, each with its \"depth\" (1 for a root) "
                      "and its \"parent\" id (null for a root)",
                      "Options of tree", tree, Take::Nothing, Flag(arguments.jsonLines)});
    parser.AddOption({"--view",
                      "VIEW",
                      "The roots of this view, through method 2 for the view's id (in place of method 1 for tree, "
                      "of ID for children): its id as 'views' prints it, H.V (hierarchy H, view V, both counted "
                      "from 1), or its name",
                      "Options of children and tree",
                      {"children", "tree"},
                      Take::One,
                      Text(arguments.view)});
    parser.AddOption({"--limit",
                      "N",
                      "Answers that 'search' shows at most, 1 to 1000000",
                      "Options of search",
                      {"search"},
                      Take::One,
                      Number(arguments.limit, 1, 1000000),
                      std::to_string(arguments.limit)});

    const std::vector<std::string> serve = {"serve"};
    host::ServeOptions& s = arguments.serve;
    parser.AddOption({"--port", "PORT", "TCP port; 0 picks a free one (printed)", "Options of serve", serve, Take::One,
                      Number(s.port, 0, 65535), std::to_string(s.port)});
    parser.AddOption({"--bind", "ADDRESS", "Address to listen on; anything but loopback lets others read the plant",
                      "Options of serve", serve, Take::One, Text(s.bind), s.bind});
    parser.AddOption({"--threads", "N", "I/O threads, 1 to 64 (default: the number of cores, at most 8)",
                      "Options of serve", serve, Take::One, Number(s.threads, 1, 64)});
    parser.AddOption(
        {"--max-connections", "N", "Open connections; beyond it the oldest idle ones are closed, then new ones refused",
         "Options of serve", serve, Take::One, Number(s.maxConnections, 1, 1000000), std::to_string(s.maxConnections)});
    parser.AddOption({"--max-invocations", "N", "Invocations in flight; beyond it a request is answered 503 at once",
                      "Options of serve", serve, Take::One, Number(s.maxInvocations, 1, 1000000),
                      std::to_string(s.maxInvocations)});
    parser.AddOption({"--access-log", "FILE",
                      "One line per request (the common log format and the seconds taken) to FILE, or '-' for "
                      "standard error; off by default",
                      "Options of serve", serve, Take::One, Text(s.accessLog)});

    const std::string testing = "Testing (make the platform misbehave)";
    parser.AddOption(
        {"--fault", "FAULT",
         "Make the platform misbehave (repeatable): STAGE=CODE (the call returns CODE), callback=STAGE:CODE, "
         "null-list=STAGE, empty-item=STAGE[:INDEX], twice=STAGE, never=STAGE, batches=STAGE:N. Stages: "
         "gethierarchies, readviews, readnodes, getchildren (the read stages), cpm-activate, cpm-initialize, "
         "cpm-deactivate, view-activate, view-initialize, view-deactivate, create-cpm, create-view. Codes: a KO_R_ "
         "name or a number.",
         testing, kAddonCommands, Take::Each, [&options](const std::string& text, std::string& error) {
             // The fault is parsed into a local and added after success. Repeated options add up,
             // in the order given.
             host::PlatformFault fault;
             if (!host::ParseFault(text, fault, error)) return false;
             options.faults.push_back(fault);
             return true;
         }});
    parser.AddOption({"--sync", "", "The platform calls back during the call, on the calling thread", testing,
                      kAddonCommands, Take::Nothing, Flag(options.synchronous)});
    parser.AddOption({"--platform-threads", "N", "Platform callback threads, 1 to 64", testing, kAddonCommands,
                      Take::One, Number(options.threads, 1, 64), std::to_string(options.threads)});
    // The upper bound, 9223372036854775807, has 19 digits, the most that Number accepts; the full
    // 64-bit maximum has 20.
    parser.AddOption({"--faulted-requests", "N",
                      "The --fault settings hold for this many children requests, then are cleared (0: for good)",
                      testing, serve, Take::One, Number(s.faultedChildrenRequests, 0, UINT64_MAX / 2)});
    // Not listed: for the tests and benchmarks only.
    parser.AddOption({"--reference-body", "FILE",
                      "Answer /api/children with this file's bytes, without the add-on (for benchmarks)", "", serve,
                      Take::One, [&s](const std::string& text, std::string& error) {
                          // Just the existence of the file is checked here, so that a wrong name
                          // is a usage error before the server starts. The path is stored, not the
                          // content.
                          std::error_code ec;
                          if (!std::filesystem::is_regular_file(text, ec)) {
                              error = "'" + text + "' is not a file";
                              return false;
                          }
                          s.referenceBody = text;
                          return true;
                      }});
    parser.AddOption({"--check-live-objects", "",
                      "Fail unless a counting build of the add-on reports no live objects after its exit", "",
                      kAddonCommands, Take::Nothing, Flag(options.checkLiveObjects)});
    parser.AddOption({"--progress-after",
                      "SECONDS",
                      "Show the progress line after this long instead of a second",
                      "",
                      {},
                      Take::One,
                      [&options](const std::string& text, std::string& error) {
                          double seconds = 0;
                          // Zero has to be taken care of first, since ParseTimeout demands more
                          // than 0. Just the text "0" is meant: "0.0" goes to the parser and is
                          // refused as out of range.
                          if (text == "0") {
                              options.progressAfter = std::chrono::milliseconds(0);
                              return true;
                          }
                          if (!host::ParseTimeout(text, seconds, error)) return false;
                          options.progressAfter = host::TimeoutDuration(seconds);
                          return true;
                      }});
}

// The add-on's trace records are for whoever asks for them: at a terminal they are off unless
// --trace-level or a trace variable says otherwise (a file named by DASKTRACE_FILE, levels set
// by DASKTRACE_LEVELS). Into a file or a pipe they stay at the library's default, so that logs
// keep the failures.
void QuietTraceAtTerminal(CommonOptions& options)
{
    // Descriptor 2 is standard error, where the trace records go by default. A level given on the
    // command line, 0 included, is left as it is.
    if (options.traceLevel || !host::cli::IsTerminal(2)) return;
    for (const char* name : {"DASKTRACE_LEVELS", "DASKTRACE_FILE"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as not set, so it does not bring the records
        // back.
        if (value && *value) return;
    }
    options.traceLevel = 0;
}

// Parses the command line and runs the command. json is a separate output because main needs it
// after the options are gone, to decide whether a failure also gets an error object.
int Run(int argc, char** argv, bool& json)
{
    CommonOptions options;
    CommandArguments arguments;
    host::cli::Parser parser("talvik-host",
                             "Loads the reporting add-on beside a simulated plant and calls its methods, as the "
                             "reporting service does.");
    const std::vector<CommandEntry> commands = Commands();
    for (const CommandEntry& entry : commands) parser.AddCommand(entry.command);
    AddOptions(parser, options, arguments);
    parser.SetFooter(std::string(host::kExitHelp) + "\n" + kEnvironmentHelp);

    const host::cli::Parsed parsed = parser.Parse(std::vector<std::string>(argv + 1, argv + argc));
    // Set once from the parser, so that a command line that fails to parse can still be answered
    // in JSON. After a successful parse it is set again below, when --json-lines counts as well.
    json = parsed.json;
    // Help comes before the error check: --help is answered even when the rest of the command line
    // is wrong.
    if (parsed.help) {
        Stdout() << parser.Help(parsed.command);
        return host::kExitOk;
    }
    if (!parsed.error.empty()) return Usage(parsed.error);
    json = options.json || arguments.jsonLines;
    // The version is printed before the model files are looked up and before a command is
    // demanded, so neither can stand in its way.
    if (parsed.version) return host::PrintVersion(options);
    if (parsed.command.empty()) return Usage("no command given; commands: " + parser.CommandNames());

    // A progress line is meant for people; with JSON output it is switched off for all commands.
    options.progress = !json;
    QuietTraceAtTerminal(options);
    // A model file that cannot be found ends the run here, before any command loads a model or the
    // add-on.
    if (const int status = FindModelFiles(options); status != host::kExitOk) return status;
    arguments.words = parsed.arguments;
    for (const CommandEntry& entry : commands) {
        if (entry.command.name == parsed.command) return entry.run(options, arguments);
    }
    return Usage("no command given; commands: " + parser.CommandNames());
}

}  // namespace

int main(int argc, char** argv)
{
    // Installed before Run, so that failures of the command line are caught too. The first failure
    // is kept, because later ones may be mere consequences of it. g_nextCode is read at that
    // moment, which is why FailAnswer sets it beforehand.
    host::SetFailureListener([](std::string_view message, int status) {
        if (g_failure) return;
        g_failure = Failure{status, std::string(message), g_nextCode};
    });
    bool json = false;
    int status = Run(argc, argv, json);
    // The error object comes after whatever the command wrote (a JSON-lines tree ends with it).
    if (json && status != host::kExitOk && g_failure && !Stdout().failed()) Stdout() << ErrorObject(*g_failure);
    // Output is buffered, so a full disk or a closed pipe may show up just at this flush. The
    // check for failure has to come after it, or a truncated output could end with success.
    Stdout().Flush();
    if (Stdout().failed()) {
        std::cerr << "talvik-host: write error: standard output: " << Stdout().error() << '\n';
        return host::kExitInternal;
    }
    // What went through the standard stream (the version, the server's address).
    errno = 0;
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "talvik-host: write error: standard output" << (errno ? ": " : "")
                  << (errno ? std::strerror(errno) : "") << '\n';
        return host::kExitInternal;
    }
    // The command's own status is returned once both streams have taken the output; a write error
    // above replaces it, even when the command succeeded.
    return status;
}
