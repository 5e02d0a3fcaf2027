// The host's argument reader and its help texts.
#include "sim/host/cli/cli_options.h"

#include <algorithm>
#include <utility>

#include "sim/host/cli/cli_output.h"

namespace host::cli {
namespace {

// With these columns a label of up to 26 characters shares the line with its text (2 + 26 + 2 =
// 30); one of 27 pushes the text to the next line.
constexpr size_t kLabelColumn = 2;
constexpr size_t kTextColumn = 30;
constexpr size_t kExampleColumn = 40;

// A lone "-" is an ordinary word. "--" and "-5" do count as option words, so Parse tests for "--"
// before it calls this.
bool IsOptionWord(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// An empty command list marks a general option, which every command takes.
bool Takes(const Option& option, std::string_view command)
{
    return option.commands.empty() ||
           std::find(option.commands.begin(), option.commands.end(), command) != option.commands.end();
}

// The separator depends on whether anything has been written yet, so empty words at the front
// leave no separator behind.
std::string Joined(const std::vector<std::string>& words, const char* separator = ", ")
{
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : separator) + word;
    return out;
}

// "  LABEL        text wrapped", the text at textColumn (on a line of its own after a long label).
std::string Entry(const std::string& label, const std::string& text, size_t width, size_t labelColumn = kLabelColumn,
                  size_t textColumn = kTextColumn)
{
    std::string out(labelColumn, ' ');
    out += label;
    if (text.empty()) return out + "\n";
    // At least two spaces must separate label and text. The same test keeps the subtraction in the
    // other branch from wrapping below zero.
    if (out.size() + 2 > textColumn) {
        out += "\n" + std::string(textColumn, ' ');
    } else {
        out += std::string(textColumn - out.size(), ' ');
    }
    // The text already starts at textColumn, so first and indent are equal and the continuation
    // lines align under it.
    return out + Wrap(text, textColumn, textColumn, width) + "\n";
}

// Words options show "..." after the value name, because one occurrence can take several words.
std::string OptionLabel(const Option& option)
{
    std::string label = option.name;
    if (option.take == Take::Words) return label + " " + option.valueName + "...";
    if (option.take != Take::Nothing) label += " " + option.valueName;
    return label;
}

std::string OptionText(const Option& option)
{
    std::string text = option.help;
    if (!option.defaultText.empty()) text += " (default: " + option.defaultText + ")";
    return text;
}

// Optional arguments go in brackets, as in "run FILE [N]". Parse cuts the command's name and one
// space off the front of this label for an error text, so the label must keep starting that way.
std::string CommandLabel(const Command& command)
{
    std::string label = command.name;
    for (const Argument& argument : command.arguments) {
        label += " " + (argument.required ? argument.name : "[" + argument.name + "]");
    }
    return label;
}

}  // namespace

// Counts the insertions, deletions, replacements and swaps of neighbours that turn a into b, byte
// by byte. "hlep" and "help" are 1 apart, thanks to the swap; without it they would be 2 apart.
size_t EditDistance(std::string_view a, std::string_view b)
{
    // Optimal string alignment: three rows are enough for the swap of two neighbours.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    // Row 0: making j characters out of nothing takes j insertions. With an empty a this row is
    // already the answer.
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t replace = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, replace});
            // The swap undoes two characters on each side, so it builds on the row two back. For
            // "ab" and "ba" at i = j = 2 that is before[0] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // The two swaps rotate the rows: the last row becomes before, the new one previous, and
        // the oldest becomes current, to be overwritten. In the other order before would get the
        // new row.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    // The rotation has already moved the last finished row into previous.
    return previous[b.size()];
}

// Fills lines greedily. first is the column where the caller's line already stands and is not
// written out; indent is written at the start of each further line. Runs of spaces shrink to one,
// and '\n' forces a break. Widths are counted in bytes. Wrap("aa bb cc", 2, 0, 5) gives "aa bb",
// since 2 + 1 + 2 just fits in 5, then "  cc" on the next line.
std::string Wrap(std::string_view text, size_t indent, size_t first, size_t width)
{
    std::string out;
    size_t column = first;
    bool lineEmpty = true;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '\n') {
            out += '\n' + std::string(indent, ' ');
            column = indent;
            lineEmpty = true;
            ++at;
            continue;
        }
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        // The last word has no delimiter after it, so npos is clamped to the end of the text. The
        // character at `at` is neither space nor newline here, so end lies beyond it and the loop
        // advances.
        const size_t end = std::min(text.find_first_of(" \n", at), text.size());
        const std::string_view word = text.substr(at, end - at);
        // Only a line that already has a word is broken, so a word wider than the whole line stays
        // in one piece and overhangs.
        if (!lineEmpty && column + 1 + word.size() > width) {
            out += '\n' + std::string(indent, ' ');
            column = indent;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineEmpty = false;
        at = end;
    }
    return out;
}

// Exact, case-sensitive match. The result points into the parser's own list; null means there is
// no such command.
const Command* Parser::FindCommand(std::string_view name) const
{
    for (const Command& command : m_commands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

const Option* Parser::FindOption(std::string_view name) const
{
    for (const Option& option : m_options) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

// Gives an empty string when nothing is close enough. The comparison is strict, so among equally
// near candidates the earliest in the list wins.
std::string Parser::Nearest(std::string_view word, const std::vector<std::string>& known) const
{
    std::string best;
    size_t bestDistance = 3;  // within two edits
    for (const std::string& candidate : known) {
        const size_t distance = EditDistance(word, candidate);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    return best;
}

std::string Parser::CommandNames() const
{
    std::vector<std::string> names;
    for (const Command& command : m_commands) names.push_back(command.name);
    return Joined(names);
}

// Works in stages: collect the words, check them against the command, and only then call the
// options' set functions. A line refused in the first two stages has therefore changed nothing
// through a setter. The first problem found is the one reported, in parsed.error.
Parsed Parser::Parse(const std::vector<std::string>& words) const
{
    Parsed parsed;
    // Looked up ahead of the main loop, which stops at the first error: the caller then knows to
    // report even that error as JSON, wherever the option stands. Words after "--" are plain
    // arguments and do not count.
    for (const std::string& word : words) {
        if (word == "--") break;
        if (word == "--json" || word == "--json-lines") parsed.json = true;
    }

    const Command* command = nullptr;
    // One pair per value, so an option given three words appears three times and its setter runs
    // three times.
    std::vector<std::pair<const Option*, std::string>> values;  // in the order given
    std::vector<std::string> arguments;
    bool optionsEnded = false;
    std::string error;

    auto unknownCommand = [&](const std::string& word) {
        std::vector<std::string> names;
        for (const Command& c : m_commands) names.push_back(c.name);
        const std::string near = Nearest(word, names);
        if (near.empty()) return "unknown command " + Quoted(word) + "; commands: " + CommandNames();
        return "unknown command " + Quoted(word) + "; did you mean " + Quoted(near) + "? (commands: " + CommandNames() +
               ")";
    };

    // The test of error ends the loop after an unknown command, a branch that does not break by
    // itself.
    for (size_t i = 0; i < words.size() && error.empty(); ++i) {
        const std::string& word = words[i];
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
            continue;
        }
        // The first plain word has to name the command, and later ones are its arguments. After
        // "--" a word such as "-x" is treated as plain too.
        if (optionsEnded || !IsOptionWord(word)) {
            if (command) {
                arguments.push_back(word);
            } else if (const Command* named = FindCommand(word)) {
                command = named;
            } else {
                error = unknownCommand(word);
            }
            continue;
        }
        // Reading goes on after --help, because the command may still follow: "--help run" and
        // "run --help" both end with run as the command.
        if (word == "-h" || word == "--help") {
            parsed.help = true;
            continue;
        }
        if (word == "--version") {
            parsed.version = true;
            continue;
        }
        // Only the first '=' splits, so "--name=a=b" has the value "a=b". Without '=' the position
        // is npos and substr returns the whole word.
        const size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        // Words with a single dash are not looked up at all; apart from -h they end as unknown
        // options.
        const Option* option = word.compare(0, 2, "--") == 0 ? FindOption(name) : nullptr;
        if (!option) {
            // The nearest of what the command takes (and the general options), never an option
            // it would then refuse. The command may come later on the line.
            const Command* of = command;
            for (size_t j = i + 1; j < words.size() && !of && words[j] != "--"; ++j) {
                if (!IsOptionWord(words[j])) of = FindCommand(words[j]);
            }
            std::vector<std::string> names = {"--help"};
            // Not offered once a command is known, in line with Help, which lists --version only
            // in the general text.
            if (!of) names.push_back("--version");
            for (const Option& o : m_options) {
                // An option with an empty group is accepted but kept out of the help, so it is not
                // suggested either.
                if (!o.group.empty() && (!of || Takes(o, of->name))) names.push_back(o.name);
            }
            const std::string near = Nearest(name, names);
            error = "unknown option " + Quoted(name);
            if (!near.empty()) {
                error += "; did you mean " + Quoted(near) + "?";
            } else if (of) {
                error += " ('" + m_program + " " + of->name + " --help' lists the options it takes)";
            }
            break;
        }
        // "--flag=" is refused as well, since the presence of '=' counts, not the text after it.
        // The setter of such an option is called with an empty string.
        if (option->take == Take::Nothing) {
            if (equals != std::string::npos) {
                error = option->name + " takes no value (" + Quoted(word) + ")";
                break;
            }
            values.emplace_back(option, std::string());
            continue;
        }
        // "--name=" passes an empty value on to the setter. In this form a Words option gets just
        // the one value and does not gather the words after it.
        if (equals != std::string::npos) {
            values.emplace_back(option, word.substr(equals + 1));
            continue;
        }
        if (i + 1 >= words.size()) {
            error = option->name + " needs a value (" + option->valueName + ")";
            break;
        }
        // A value may begin with '-' ("--lcid -5" is a number out of range, not an option).
        values.emplace_back(option, words[++i]);
        // The first value was taken unconditionally; more follow until an option word or, while no
        // command is known, a command's name. With a command run, "--names a b run" yields a and b
        // and then the command, while in "run --names a b" every plain word after the option
        // belongs to it. Arguments of the command must then come before the option, or after
        // another option or "--".
        if (option->take == Take::Words) {
            while (i + 1 < words.size() && !IsOptionWord(words[i + 1]) && words[i + 1] != "--" &&
                   (command || !FindCommand(words[i + 1]))) {
                values.emplace_back(option, words[++i]);
            }
        }
    }
    // An error outranks help and version: "--help --bogus" reports the unknown option.
    if (!error.empty()) {
        parsed.error = error;
        return parsed;
    }
    // Arguments are neither checked nor returned on this path, and options are not matched against
    // the command.
    if (parsed.help || parsed.version) {
        parsed.command = command ? command->name : "";
        // The values still count (--addon for --version), but a bad one does not hide the help.
        for (const auto& [option, value] : values) {
            std::string ignored;
            // When help is asked for, no setter runs, even if --version was given too.
            if (!parsed.help) {
                if (!option->set(value, ignored)) {
                    parsed.error = option->name + ": " + ignored;
                    return parsed;
                }
            }
        }
        return parsed;
    }

    // A line without a command passes with an empty parsed.command and no error, so the caller has
    // to handle that case. It cannot carry arguments, because a plain word without a command was
    // already an error.
    if (command) {
        for (const auto& [option, value] : values) {
            // An option that fails this test has a non-empty command list, so the message below
            // always has names to show.
            if (Takes(*option, command->name)) continue;
            parsed.error = Quoted(command->name) + " takes no " + option->name + " (an option of " +
                           Joined(option->commands) + ")";
            return parsed;
        }
        size_t required = 0;
        // Adds the bools as 0 or 1.
        for (const Argument& argument : command->arguments) required += argument.required;
        if (arguments.size() > command->arguments.size()) {
            // The index is that of the first surplus word: with one declared argument and "a b"
            // given, it names b. The empty case is kept apart because the label is then just the
            // name, and substr from one past its end would throw.
            parsed.error = "unexpected argument " + Quoted(arguments[command->arguments.size()]) + " (" +
                           Quoted(command->name) +
                           (command->arguments.empty()
                                ? std::string(" takes none)")
                                : " takes " + CommandLabel(*command).substr(command->name.size() + 1) + ")");
            return parsed;
        }
        // The count given is also the index of the first missing argument. It names the right one
        // as long as a command declares its required arguments before its optional ones.
        if (arguments.size() < required) {
            parsed.error = Quoted(command->name) + " needs " + command->arguments[arguments.size()].name +
                           " (usage: " + m_program + " " + CommandLabel(*command) + ")";
            return parsed;
        }
    }
    // Setters run in the order of the command line, so a repeated option reaches its setter once
    // per occurrence, the last one last. A failure stops here, but the values set before it stay
    // set.
    for (const auto& [option, value] : values) {
        std::string problem;
        if (!option->set(value, problem)) {
            parsed.error = option->name + ": " + problem;
            return parsed;
        }
    }
    parsed.command = command ? command->name : "";
    parsed.arguments = std::move(arguments);
    return parsed;
}

// An empty or unknown name gives the general help. Sections and examples appear only there; a
// command's help shows just its arguments and the options it takes.
std::string Parser::Help(const std::string& commandName) const
{
    const Command* command = commandName.empty() ? nullptr : FindCommand(commandName);
    std::string out;
    if (command) {
        out += "Usage: " + m_program + " " + command->name + " [OPTION...]";
        for (const Argument& argument : command->arguments) {
            out += " " + (argument.required ? argument.name : "[" + argument.name + "]");
        }
        // The ". " is added here, so a summary should not end in a full stop itself.
        out +=
            "\n\n" +
            Wrap(command->summary + (command->description.empty() ? "" : ". " + command->description), 0, 0, m_width) +
            "\n";
        if (!command->arguments.empty()) {
            out += "\nArguments:\n";
            for (const Argument& argument : command->arguments) out += Entry(argument.name, argument.help, m_width);
        }
    } else {
        out += "Usage: " + m_program + " [OPTION...] COMMAND [ARGUMENT...]\n\n" + Wrap(m_description, 0, 0, m_width) +
               "\n";
        out += "\nCommands:\n";
        for (const Command& c : m_commands) out += Entry(CommandLabel(c), c.summary, m_width);
        out += "\n" +
               Wrap("Options may come before or after the command; '--' ends them. '" + m_program +
                        " COMMAND --help' lists the options a command takes.",
                    0, 0, m_width) +
               "\n";
    }

    // The groups in the order their first option was added.
    std::vector<std::string> groups;
    for (const Option& option : m_options) {
        // A group is collected only if it has an option to show, so no heading is printed above an
        // empty list.
        if (option.group.empty() || (command && !Takes(option, command->name))) continue;
        if (std::find(groups.begin(), groups.end(), option.group) == groups.end()) groups.push_back(option.group);
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        out += "\n" + Wrap(groups[g] + ":", 0, 0, m_width) + "\n";
        // Parse handles these two itself, so their entries are written by hand at the head of
        // whichever group comes first.
        if (g == 0) {
            out += Entry("-h, --help",
                         command ? "Print this help and exit"
                                 : "Print this help and exit ('" + m_program + " COMMAND --help': a command's)",
                         m_width);
            if (!command) out += Entry("--version", "Print the version, and the add-on's path and build id", m_width);
        }
        for (const Option& option : m_options) {
            if (option.group != groups[g] || (command && !Takes(option, command->name))) continue;
            out += Entry(OptionLabel(option), OptionText(option), m_width);
        }
    }
    if (!command) {
        for (const Section& section : m_sections) {
            out += "\n" + Wrap(section.heading + ":", 0, 0, m_width) + "\n";
            for (const auto& [label, text] : section.entries) {
                out += Entry(label, text, m_width, section.labelColumn, section.textColumn);
            }
        }
        if (!m_examples.empty()) {
            out += "\nExamples:\n";
            for (const auto& [line, what] : m_examples) out += Entry(line, what, m_width, kLabelColumn, kExampleColumn);
        }
    }
    if (!m_bugs.empty()) out += "\nReport bugs to: " + m_bugs + "\n";
    return out;
}

// Builds one JSON object on a single line, ended by a newline. As in Help, an unknown name gives
// the description of the whole program.
std::string Parser::HelpJson(const std::string& commandName, const std::string& version) const
{
    const Command* only = commandName.empty() ? nullptr : FindCommand(commandName);
    auto str = [](std::string& out, std::string_view text) { AppendJsonString(out, text); };
    auto strings = [&](std::string& out, const std::vector<std::string>& list) {
        out += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) out += ',';
            str(out, list[i]);
        }
        out += ']';
    };
    auto listed = [&](const Option& option) { return !option.group.empty() && (!only || Takes(option, only->name)); };
    std::string out = "{\"name\":";
    str(out, m_program);
    out += ",\"version\":";
    str(out, version);
    if (only) {
        out += ",\"command\":";
        str(out, only->name);
    }
    out += ",\"commands\":[";
    bool first = true;
    for (const Command& command : m_commands) {
        // Commands can be skipped, so the comma depends on `first` and not on a position in the
        // list.
        if (only && &command != only) continue;
        out += first ? "" : ",";
        first = false;
        out += "{\"name\":";
        str(out, command.name);
        out += ",\"summary\":";
        str(out, command.summary);
        out += ",\"description\":";
        str(out, command.description);
        out += ",\"arguments\":[";
        for (size_t a = 0; a < command.arguments.size(); ++a) {
            out += a ? ",{\"name\":" : "{\"name\":";
            str(out, command.arguments[a].name);
            out += ",\"help\":";
            str(out, command.arguments[a].help);
            out += std::string(",\"required\":") + (command.arguments[a].required ? "true}" : "false}");
        }
        out += "],\"options\":";
        // Added by hand, since the parser handles --help outside the option list.
        std::vector<std::string> names = {"--help"};
        for (const Option& option : m_options) {
            if (!option.group.empty() && Takes(option, command.name)) names.push_back(option.name);
        }
        strings(out, names);
        out += '}';
    }
    // This entry is always present, which lets each later one start with a comma.
    out += "],\"options\":[{\"name\":\"--help\",\"short\":\"-h\",\"value\":null,\"help\":\"Print this help and exit\"}";
    if (!only)
        out +=
            ",{\"name\":\"--version\",\"value\":null,\"help\":\"Print the version, and the add-on's path and build "
            "id\"}";
    for (const Option& option : m_options) {
        if (!listed(option)) continue;
        out += ",{\"name\":";
        str(out, option.name);
        out += ",\"value\":";
        // null says the option takes no value, so a reader need not interpret an empty name.
        if (option.take == Take::Nothing) {
            out += "null";
        } else {
            str(out, option.valueName);
        }
        out += ",\"repeatable\":";
        out += option.take == Take::Each || option.take == Take::Words ? "true" : "false";
        out += ",\"help\":";
        str(out, option.help);
        out += ",\"group\":";
        str(out, option.group);
        out += ",\"commands\":";
        // The list is written out in full, so a reader need not know that an empty one means every
        // command. It names all takers even when a single command was asked for.
        std::vector<std::string> takers;
        for (const Command& command : m_commands) {
            if (Takes(option, command.name)) takers.push_back(command.name);
        }
        strings(out, takers);
        out += ",\"default\":";
        if (option.defaultText.empty()) {
            out += "null";
        } else {
            str(out, option.defaultText);
        }
        out += '}';
    }
    out += ']';
    if (!only) {
        // Each section becomes a member of the top-level object, its key made from the heading in
        // camel case: "Exit status" gives "exitStatus". Headings must therefore yield keys that
        // differ from one another and from the fixed ones such as "options" and "examples".
        for (const Section& section : m_sections) {
            out += ',';
            std::string key;
            bool upper = false;
            for (char c : section.heading) {
                if (c == ' ') {
                    upper = true;
                    continue;
                }
                // The cast to unsigned char is required: passing a negative char to toupper or
                // tolower is undefined.
                key += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                             : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                upper = false;
            }
            str(out, key);
            out += ":[";
            for (size_t e = 0; e < section.entries.size(); ++e) {
                out += e ? ",{\"name\":" : "{\"name\":";
                const std::string& label = section.entries[e].first;
                // Drops the leading spaces that only indent the label in the text help. For a
                // label of nothing but spaces, npos is clamped to the size and the name comes out
                // empty; substr(npos) would throw.
                str(out, label.substr(std::min(label.find_first_not_of(' '), label.size())));
                out += ",\"text\":";
                str(out, section.entries[e].second);
                out += '}';
            }
            out += ']';
        }
        // Written even when there are no examples, as an empty array, so the key can be relied on
        // in the general output.
        out += ",\"examples\":[";
        for (size_t e = 0; e < m_examples.size(); ++e) {
            out += e ? ",{\"command\":" : "{\"command\":";
            str(out, m_examples[e].first);
            out += ",\"what\":";
            str(out, m_examples[e].second);
            out += '}';
        }
        out += ']';
    }
    out += ",\"bugs\":";
    if (m_bugs.empty()) {
        out += "null";
    } else {
        str(out, m_bugs);
    }
    out += "}\n";
    return out;
}

}  // namespace host::cli
