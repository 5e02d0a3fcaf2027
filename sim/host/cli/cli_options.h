// The host's argument reader: a table of commands and options, read from the words of the
// command line, and the help texts made from the same table.
//
//   host::cli::Parser parser("talvik-host", "Loads the add-on ...");
//   parser.AddCommand({"children", "Method 2: ...", {{"ID", "The node's id ...", true}}});
//   parser.AddOption({"--depth", "N", "Levels that 'tree' shows", "Options of tree", {"tree"},
//                     Take::One, [&](const std::string& v, std::string& e) { return ParseDepth(v, depth, e); }});
//   host::cli::Parsed parsed = parser.Parse(args);
//   if (!parsed.error.empty()) ... "talvik-host: " + parsed.error
//
// The rules, as shell users expect them: options may come before or after the command; `--` ends
// the options (every word after it is an argument of the command); `--name=VALUE` and
// `--name VALUE` are the same; an option given twice takes the last value, unless it collects its
// values (--model); an unknown command or option is named with the nearest known one when it is
// within two edits. Messages are short sentences without the program's name in front.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::cli {

// Help is wrapped at the terminal's width when standard output is one, else at this many
// columns (what help2man and readers of a pipe expect).
constexpr size_t kHelpWidth = 80;

// What an option takes.
enum class Take {
    Nothing,  // a flag
    One,  // one value; given again, the later value wins
    Each,  // one value each time, collected (--model-path DIR --model-path DIR)
    Words,  // the following words up to the next option or command, collected (--model A.xml B.xml)
};

struct Option {
    Option(std::string name, std::string valueName, std::string help, std::string group,
           std::vector<std::string> commands, Take take,
           std::function<bool(const std::string& value, std::string& error)> set, std::string defaultText = {})
        : name(std::move(name)),
          valueName(std::move(valueName)),
          help(std::move(help)),
          group(std::move(group)),
          commands(std::move(commands)),
          take(take),
          set(std::move(set)),
          defaultText(std::move(defaultText))
    {
    }

    std::string name;  // "--lcid"
    std::string valueName;  // "LCID|LOCALE"; empty for a flag
    std::string help;
    std::string group;  // the help's heading for it; empty: not listed (an option of the tests)
    std::vector<std::string> commands;  // the commands that take it; empty: every command
    Take take = Take::One;
    // Reads one value (empty for a flag); false with error (a sentence without the option's name).
    std::function<bool(const std::string& value, std::string& error)> set;
    std::string defaultText;  // printed as "(default: ...)" when not empty
};

struct Argument {
    std::string name;  // "ID"
    std::string help;
    bool required = true;
};

struct Command {
    std::string name;
    std::string summary;  // one line for the list of commands
    std::vector<Argument> arguments;
    std::string description;  // more text for the command's own help; may be empty
};

struct Parsed {
    std::string error;  // empty when the words were read
    std::string command;  // empty when none was given
    std::vector<std::string> arguments;  // the command's arguments, in order
    bool help = false;  // --help or -h was given
    bool version = false;  // --version was given
    bool json = false;  // --json was among the words (also when they did not parse)
};

class Parser {
public:
    Parser(std::string program, std::string description)
        : m_program(std::move(program)), m_description(std::move(description))
    {
    }

    void AddCommand(Command command) { m_commands.push_back(std::move(command)); }
    void AddOption(Option option) { m_options.push_back(std::move(option)); }
    // A section after the options in the top-level help ("Exit status:", "Environment:"): each
    // entry a label at labelColumn and its text from textColumn, wrapped.
    void AddSection(std::string heading, std::vector<std::pair<std::string, std::string>> entries, size_t labelColumn,
                    size_t textColumn)
    {
        m_sections.push_back({std::move(heading), std::move(entries), labelColumn, textColumn});
    }
    // The examples that end the top-level help: a command line and what it does.
    void AddExample(std::string command, std::string what)
    {
        m_examples.emplace_back(std::move(command), std::move(what));
    }
    // Where users report faults: the last line of every help.
    void SetBugAddress(std::string address) { m_bugs = std::move(address); }
    // The columns help is wrapped at.
    void SetWidth(size_t width) { m_width = width; }

    // Reads the words after the program's name. Values are handed to the options' setters in
    // the order given. Help and version are not errors: the caller looks at them first.
    Parsed Parse(const std::vector<std::string>& words) const;

    // The help of the program (command empty) or of one command: every option it takes.
    std::string Help(const std::string& command = {}) const;
    // The same as one JSON object, for programs (the completion's table): the commands with
    // their arguments and options, every option with its value, group, commands and default,
    // the sections, the examples and the bug address.
    std::string HelpJson(const std::string& command, const std::string& version) const;

    const std::vector<Command>& commands() const { return m_commands; }
    const std::vector<Option>& options() const { return m_options; }
    std::string CommandNames() const;  // "hierarchy, children, ..."

private:
    const Command* FindCommand(std::string_view name) const;
    const Option* FindOption(std::string_view name) const;
    std::string Nearest(std::string_view word, const std::vector<std::string>& known) const;

    struct Section {
        std::string heading;
        std::vector<std::pair<std::string, std::string>> entries;
        size_t labelColumn;
        size_t textColumn;
    };

    std::string m_program;
    std::string m_description;
    std::vector<Section> m_sections;
    std::vector<std::pair<std::string, std::string>> m_examples;
    std::string m_bugs;
    size_t m_width = kHelpWidth;
    std::vector<Command> m_commands;
    std::vector<Option> m_options;
};

// Edits (insert, delete, replace, swap of two neighbours) from a to b.
size_t EditDistance(std::string_view a, std::string_view b);

// `text` wrapped to `width` columns: the first line starts at column `first` (the caller has
// written that much already), the others are indented by `indent` spaces. Words longer than a
// line stay whole. Line breaks in the text are kept.
std::string Wrap(std::string_view text, size_t indent, size_t first, size_t width = kHelpWidth);

}  // namespace host::cli
