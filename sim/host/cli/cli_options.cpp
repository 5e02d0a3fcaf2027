// The host's argument reader and its help texts.
#include "sim/host/cli/cli_options.h"

#include <algorithm>
#include <utility>

namespace host::cli {
namespace {

constexpr size_t kLabelColumn = 2;
constexpr size_t kTextColumn = 30;

bool IsOptionWord(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

bool Takes(const Option& option, std::string_view command)
{
    return option.commands.empty() ||
           std::find(option.commands.begin(), option.commands.end(), command) != option.commands.end();
}

std::string Joined(const std::vector<std::string>& words, const char* separator = ", ")
{
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : separator) + word;
    return out;
}

// "  LABEL        text wrapped", the text at kTextColumn (on a line of its own after a long label).
std::string Entry(const std::string& label, const std::string& text)
{
    std::string out(kLabelColumn, ' ');
    out += label;
    if (text.empty()) return out + "\n";
    if (out.size() + 2 > kTextColumn) {
        out += "\n" + std::string(kTextColumn, ' ');
    } else {
        out += std::string(kTextColumn - out.size(), ' ');
    }
    return out + Wrap(text, kTextColumn, kTextColumn) + "\n";
}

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

std::string CommandLabel(const Command& command)
{
    std::string label = command.name;
    for (const Argument& argument : command.arguments) {
        label += " " + (argument.required ? argument.name : "[" + argument.name + "]");
    }
    return label;
}

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b)
{
    // Optimal string alignment: three rows are enough for the swap of two neighbours.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t replace = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, replace});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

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
        const size_t end = std::min(text.find_first_of(" \n", at), text.size());
        const std::string_view word = text.substr(at, end - at);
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

Parsed Parser::Parse(const std::vector<std::string>& words) const
{
    Parsed parsed;
    for (const std::string& word : words) {
        if (word == "--") break;
        if (word == "--json" || word == "--json-lines") parsed.json = true;
    }

    const Command* command = nullptr;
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

    for (size_t i = 0; i < words.size() && error.empty(); ++i) {
        const std::string& word = words[i];
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
            continue;
        }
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
        if (word == "-h" || word == "--help") {
            parsed.help = true;
            continue;
        }
        if (word == "--version") {
            parsed.version = true;
            continue;
        }
        const size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const Option* option = word.compare(0, 2, "--") == 0 ? FindOption(name) : nullptr;
        if (!option) {
            std::vector<std::string> names = {"--help", "--version"};
            for (const Option& o : m_options) {
                if (!o.group.empty()) names.push_back(o.name);
            }
            const std::string near = Nearest(name, names);
            error = "unknown option " + Quoted(name) + (near.empty() ? "" : "; did you mean " + Quoted(near) + "?");
            break;
        }
        if (option->take == Take::Nothing) {
            if (equals != std::string::npos) {
                error = option->name + " takes no value (" + Quoted(word) + ")";
                break;
            }
            values.emplace_back(option, std::string());
            continue;
        }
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
        if (option->take == Take::Words) {
            while (i + 1 < words.size() && !IsOptionWord(words[i + 1]) && words[i + 1] != "--" &&
                   (command || !FindCommand(words[i + 1]))) {
                values.emplace_back(option, words[++i]);
            }
        }
    }
    if (!error.empty()) {
        parsed.error = error;
        return parsed;
    }
    if (parsed.help || parsed.version) {
        parsed.command = command ? command->name : "";
        // The values still count (--addon for --version), but a bad one does not hide the help.
        for (const auto& [option, value] : values) {
            std::string ignored;
            if (!parsed.help) {
                if (!option->set(value, ignored)) {
                    parsed.error = option->name + ": " + ignored;
                    return parsed;
                }
            }
        }
        return parsed;
    }

    if (command) {
        for (const auto& [option, value] : values) {
            if (Takes(*option, command->name)) continue;
            parsed.error = Quoted(command->name) + " takes no " + option->name + " (an option of " +
                           Joined(option->commands) + ")";
            return parsed;
        }
        size_t required = 0;
        for (const Argument& argument : command->arguments) required += argument.required;
        if (arguments.size() > command->arguments.size()) {
            parsed.error = "unexpected argument " + Quoted(arguments[command->arguments.size()]) + " (" +
                           Quoted(command->name) +
                           (command->arguments.empty()
                                ? std::string(" takes none)")
                                : " takes " + CommandLabel(*command).substr(command->name.size() + 1) + ")");
            return parsed;
        }
        if (arguments.size() < required) {
            parsed.error = Quoted(command->name) + " needs " + command->arguments[arguments.size()].name +
                           " (usage: " + m_program + " " + CommandLabel(*command) + ")";
            return parsed;
        }
    }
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

std::string Parser::Help(const std::string& commandName) const
{
    const Command* command = commandName.empty() ? nullptr : FindCommand(commandName);
    std::string out;
    if (command) {
        out += "Usage: " + m_program + " " + command->name + " [OPTION...]";
        for (const Argument& argument : command->arguments) {
            out += " " + (argument.required ? argument.name : "[" + argument.name + "]");
        }
        out += "\n\n" +
               Wrap(command->summary + (command->description.empty() ? "" : ". " + command->description), 0, 0) + "\n";
        if (!command->arguments.empty()) {
            out += "\nArguments:\n";
            for (const Argument& argument : command->arguments) out += Entry(argument.name, argument.help);
        }
    } else {
        out += "Usage: " + m_program + " [OPTION...] COMMAND [ARGUMENT...]\n\n" + Wrap(m_description, 0, 0) + "\n";
        out += "\nCommands:\n";
        for (const Command& c : m_commands) out += Entry(CommandLabel(c), c.summary);
        out += "\n" +
               Wrap("Options may come before or after the command; '--' ends them. '" + m_program +
                        " COMMAND --help' lists the options a command takes.",
                    0, 0) +
               "\n";
    }

    // The groups in the order their first option was added.
    std::vector<std::string> groups;
    for (const Option& option : m_options) {
        if (option.group.empty() || (command && !Takes(option, command->name))) continue;
        if (std::find(groups.begin(), groups.end(), option.group) == groups.end()) groups.push_back(option.group);
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        out += "\n" + groups[g] + ":\n";
        if (g == 0) {
            out += Entry("-h, --help",
                         command ? "Print this help and exit"
                                 : "Print this help and exit ('" + m_program + " COMMAND --help': a command's)");
            if (!command) out += Entry("--version", "Print the version, and the add-on's path and build id");
        }
        for (const Option& option : m_options) {
            if (option.group != groups[g] || (command && !Takes(option, command->name))) continue;
            out += Entry(OptionLabel(option), OptionText(option));
        }
    }
    if (!command && !m_footer.empty()) out += "\n" + m_footer;
    return out;
}

}  // namespace host::cli
