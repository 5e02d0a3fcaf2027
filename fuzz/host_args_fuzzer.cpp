// Fuzz target: the parsers of the host's command-line values (--fault, --lcid, --timeout, a node
// id in the REF text form, and the result codes --fault takes), and the argument reader. The
// first byte picks the parser (250 and above: the argument reader, with the words separated by
// zero bytes), the rest is the text.
//
// What must hold whatever the text: a parser either fails with an error for the user and leaves
// its output as it was, or what it read prints (through the matching formatter) as a text that
// parses back to the same value, and prints the same again. The argument reader either names one
// mistake in one line, or gives a known command with as many arguments as it takes.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "sim/host/cli/cli_options.h"
#include "sim/host/cli/cli_parse.h"
#include "sim/host/kit/hostkit.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/models/locales.h"
#include "sim/plant/plant.h"

namespace {

using fuzzing::Fail;

// Parses, prints, parses the printed text and prints again. The six fields are compared one by one
// and the second print is compared as text, so a loss in either the parser or the formatter shows.
// The input itself is never compared with the print, since several spellings may mean one REF.
void CheckRef(std::string_view text)
{
    const uint32_t sentinel[6] = {1, 2, 3, 4, 5, 6};
    sim::Ref ref(KoSimMakeREF(sentinel));
    std::string error;
    if (!host::ParseRef(text, ref, error)) {
        if (error.empty()) Fail("REF text refused without an error");
        if (host::FormatRef(ref.get()) != "1.2.3.4.5.6") Fail("refused REF text changed the output");
        return;
    }
    // Must come before the field loop below, which reads through the pointer.
    if (!ref.get()) Fail("REF text parsed to a null REF");
    const std::string printed = host::FormatRef(ref.get());
    sim::Ref again;
    if (!host::ParseRef(printed, again, error))
        Fail("printed REF \"%s\" does not parse: %s", printed.c_str(), error.c_str());
    for (int i = 0; i < 6; ++i) {
        if (again.get()->m_fields[i] != ref.get()->m_fields[i])
            Fail("printed REF \"%s\" reads back differently", printed.c_str());
    }
    if (host::FormatRef(again.get()) != printed) Fail("REF prints differently the second time");
}

void CheckLcid(std::string_view text)
{
    // A negative start value cannot be mistaken for a parsed one, because the check after a
    // success refuses anything below 0.
    int32_t lcid = -7;
    std::string error;
    if (!host::ParseLcid(text, lcid, error)) {
        if (error.empty() || lcid != -7) Fail("refused LCID: error \"%s\", output %d", error.c_str(), lcid);
        return;
    }
    if (lcid < 0) Fail("LCID %d parsed from a text", lcid);
    // Digits are a decimal number, leading zeros and all.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
        // Compared as text, so a number too large for the output cannot pass by wrapping. "007"
        // gives first = 2 and compares "7"; for "000" the search finds nothing, and the min keeps
        // the last digit, "0".
        const size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
        if (std::to_string(lcid) != text.substr(first)) Fail("LCID digits read as %d", lcid);
    } else {
        // Reached by any text that is not all digits, the empty one included: if the parser
        // accepts it, the value must be in the locale table. The cast loses nothing, as negative
        // values have already failed.
        bool known = false;
        for (const sim::plant::LocaleLcid& entry : sim::plant::KnownLocales())
            known = known || entry.lcid == static_cast<uint32_t>(lcid);
        if (!known) Fail("locale name read as LCID %d, which the table does not have", lcid);
    }
    const std::string printed = host::FormatLcid(lcid);
    int32_t again = -7;
    if (!host::ParseLcid(printed, again, error) || again != lcid)
        Fail("LCID %d prints as \"%s\", which reads back as %d", lcid, printed.c_str(), again);
}

void CheckTimeout(std::string_view text)
{
    double seconds = -1;
    std::string error;
    if (!host::ParseTimeout(text, seconds, error)) {
        if (error.empty() || seconds != -1) Fail("refused timeout: error \"%s\", output %g", error.c_str(), seconds);
        return;
    }
    // Written as a negated range so that NaN fails too: every comparison with NaN is false, so
    // testing for "too small or too large" would let it through.
    if (!(seconds > 0 && seconds <= host::kMaxTimeoutSeconds)) Fail("timeout %g out of range", seconds);
    const std::string printed = host::FormatTimeout(seconds);
    double again = -1;
    // Exact equality on doubles is intended: the formatter has to print enough digits to bring
    // back the very same value.
    if (!host::ParseTimeout(printed, again, error) || again != seconds)
        Fail("timeout %.17g prints as \"%s\", which reads back as %.17g", seconds, printed.c_str(), again);
    // The wait is the timeout rounded up to whole milliseconds, never none.
    const auto wait = host::TimeoutDuration(seconds).count();
    // The bounds below leave one whole number. At 0.25 s, millis is 250: a wait of 249 is below
    // it, and 251 fails because 250 already reaches it. At 0.0004 s only 1 passes.
    const double millis = seconds * 1e3;
    if (wait < 1 || static_cast<double>(wait) < millis || static_cast<double>(wait - 1) >= millis)
        Fail("timeout %.17g waits %lld ms", seconds, static_cast<long long>(wait));
}

void CheckCode(std::string_view text)
{
    // This parser reports no error text, so an untouched output is all that can be checked on a
    // refusal.
    int32_t code = 12345;
    if (!host::ParseCode(text, code)) {
        if (code != 12345) Fail("refused code changed the output");
        return;
    }
    const std::string printed = host::CodeName(code);
    int32_t again = 0;
    if (!host::ParseCode(printed, again) || again != code)
        Fail("code 0x%08X prints as \"%s\", which does not read back", static_cast<uint32_t>(code), printed.c_str());
}

// Unlike the single-value checks, this one guards a struct: kind, stage and number are all preset,
// so that a refusal after a partial write is caught by the comparison.
void CheckFault(std::string_view text)
{
    host::PlatformFault sentinel;
    sentinel.kind = host::PlatformFault::Kind::Batches;
    sentinel.stage = sim::plant::Stage::ReadNodes;
    sentinel.number = 77;
    host::PlatformFault fault = sentinel;
    std::string error;
    if (!host::ParseFault(text, fault, error)) {
        if (error.empty() || fault != sentinel) Fail("refused fault: error \"%s\", output changed", error.c_str());
        return;
    }
    const std::string printed = host::FormatFault(fault);
    // Starts from the same sentinel as the first parse, so a field the parser leaves alone for
    // some kind of fault holds the same value in both and does not count as a difference.
    host::PlatformFault again = sentinel;
    if (!host::ParseFault(printed, again, error) || again != fault)
        Fail("fault prints as \"%s\", which reads back differently (%s)", printed.c_str(), error.c_str());
    if (host::FormatFault(again) != printed) Fail("fault prints differently the second time");
    // What parses can be planted.
    sim::plant::Faults faults;
    // No result is looked at: the call itself is the test, made on a fresh local object.
    host::ApplyFault(faults, fault);
}

void CheckWords(std::string_view text)
{
    std::vector<std::string> words;
    // The <= keeps a trailing empty word: "list" plus a zero byte gives "list" and "". Empty text
    // gives one empty word, not none. Without a further zero, end is the text's size and the next
    // step leaves the loop.
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find('\0', at), text.size());
        words.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    using host::cli::Take;
    host::cli::Parser parser("prog", "A program.");
    parser.AddCommand({"list", "Lists", {}, ""});
    // One required and one optional argument, which is where the limits of 1 and 2 checked after
    // parsing come from.
    parser.AddCommand({"show", "Shows one", {{"ID", "The id", true}, {"MORE", "More", false}}, ""});
    int32_t lcid = 0;
    std::vector<std::string> collected;
    bool flag = false;
    parser.AddOption(
        {"--lcid", "LCID", "A language", "Options", {}, Take::One, [&lcid](const std::string& v, std::string& e) {
             // The only callback here that can refuse its value, so it brings a handler's own
             // error into the parser's result.
             return host::ParseLcid(v, lcid, e);
         }});
    parser.AddOption(
        {"--flag", "", "A flag", "Options", {"show"}, Take::Nothing, [&flag](const std::string&, std::string&) {
             // The assignment is also the return value, so the handler reports success.
             return flag = true;
         }});
    parser.AddOption(
        {"--each", "X", "Each", "Options", {}, Take::Each, [&collected](const std::string& v, std::string&) {
             collected.push_back(v);
             return true;
         }});
    parser.AddOption(
        {"--words", "W", "Words", "Options", {"list"}, Take::Words, [&collected](const std::string& v, std::string&) {
             collected.push_back(v);
             return true;
         }});
    const host::cli::Parsed parsed = parser.Parse(words);
    if (!parsed.error.empty()) {
        // A line break is excused when the input has one, since a message quoting a word would
        // carry it along.
        if (parsed.error.find('\n') != std::string::npos && text.find('\n') == std::string_view::npos)
            Fail("a mistake told in more than one line: %s", parsed.error.c_str());
        return;
    }
    if (parsed.help || parsed.version) return;
    if (parsed.command == "list" && !parsed.arguments.empty()) Fail("list took an argument");
    if (parsed.command == "show" && (parsed.arguments.empty() || parsed.arguments.size() > 2))
        Fail("show took %zu arguments", parsed.arguments.size());
    // An empty command is let through here; only a name outside the two added above is a finding.
    if (!parsed.command.empty() && parsed.command != "list" && parsed.command != "show")
        Fail("unknown command %s taken", parsed.command.c_str());
    for (const std::string& command : {std::string(), std::string("list"), std::string("show")}) {
        const std::string help = parser.Help(command);
        // Here < is right: a final line break must not start another line. The min covers a last
        // line without one.
        for (size_t at = 0; at < help.size();) {
            const size_t end = std::min(help.find('\n', at), help.size());
            if (end - at > host::cli::kHelpWidth) Fail("a help line of %zu columns", end - at);
            at = end + 1;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Without a first byte there is no parser to pick, and size - 1 would wrap around.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The count covers the whole process, so it is compared with its value at the start of this
    // input, not with zero.
    const int64_t refs = KoSimLiveRefs();
    // Tested before the modulo, as 250 % 5 is 0 and would pick the REF parser. The 250 values
    // below share out evenly, 50 to each parser.
    if (data[0] >= 250) {
        CheckWords(text);
        return 0;
    }
    switch (data[0] % 5) {
        case 0:
            CheckRef(text);
            break;
        case 1:
            CheckLcid(text);
            break;
        case 2:
            CheckTimeout(text);
            break;
        case 3:
            CheckCode(text);
            break;
        default:
            CheckFault(text);
            break;
    }
    // Checked only after the chosen function has returned, when its local REF holders are gone.
    if (KoSimLiveRefs() != refs) Fail("a REF was left alive");
    return 0;
}
