// Extra API of the stand-in trace library: a record sink for tests, run-time levels and counters.
//
// Levels: DASKTRACE_LEVELS holds comma-separated entries, a bare number 0..7 for the default
// level and "product/module=level" for one engine, e.g. "2,REP/REPContextAddon=3,PI/Basics=1";
// malformed entries are ignored. Without any setting the level is 2. The level word handed out
// by trace_engine_create carries the level in its low three bits and the library's own flag bits
// above them (bit 4: the engine was created enabled), so readers must mask. An engine created
// disabled has level 0 whatever the settings.
// Output: one line per record on standard error, or appended to the file named by DASKTRACE_FILE:
// "<local time> [<thread id>] <product>/<module> <level>: <text>". trace_engine_write does not
// test the level itself: the caller tests the level word, and every write is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#define DASKSIM_API __attribute__((visibility("default")))

namespace sim::trace {

struct Record {
    std::string product;
    std::string module;
    int32_t level;
    std::string text;  // the formatted text
};

using Sink = std::function<void(const Record&)>;

// While a sink is installed every written record goes to it instead of stderr or the file; an
// empty Sink removes it. Calls to the sink are serialised and made under the library's output
// lock, so a sink must not itself write a trace or call SetSink.
DASKSIM_API void SetSink(Sink sink);

// Level for engines named product/module, live now and created later.
DASKSIM_API void SetLevel(const std::string& product, const std::string& module, uint32_t level);
// Level for engines without a level of their own, now and later.
DASKSIM_API void SetDefaultLevel(uint32_t level);
// Drops the run-time levels and reads DASKTRACE_LEVELS again; live engines follow at once.
DASKSIM_API void ResetLevels();

// Number of trace_param_format calls so far (the library's own formatting is not counted).
DASKSIM_API uint64_t FormatCalls();
DASKSIM_API int64_t LiveEngines();
// Texts handed out by trace_param_format and trace_string_wide_to_narrow, not yet trace_free'd.
DASKSIM_API int64_t LiveTexts();
// Flags registered on the live engine product/module, in registration order, each once.
DASKSIM_API std::vector<std::string> RegisteredFlags(const std::string& product, const std::string& module);

namespace internal {
// Parsed DASKTRACE_LEVELS text, exposed for tests.
struct LevelConfig {
    bool hasDefault = false;
    uint32_t defaultLevel = 2;
    std::vector<std::pair<std::string, uint32_t>> engines;  // "product/module" -> level
};
DASKSIM_API LevelConfig ParseLevels(const std::string& text);
}  // namespace internal

}  // namespace sim::trace
