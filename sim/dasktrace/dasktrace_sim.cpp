// Stand-in for the trace library: engines with level words, parameters, formatting and output.
#include "platform/dasktrace.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include "sim/common/utf.h"
#include "sim/dasktrace/dasktrace_sim.h"
#include "sim/sys/local_time.h"
#include "sim/sys/thread_id.h"

// Keeps a process-wide list of engines and gives the creator of each one a pointer to a live
// 32-bit level word, which the level setters rewrite in place. Levels come from the environment
// and from overrides set in code. Messages are formatted from tagged parameter slots into a
// record, which goes to a sink if one is set, otherwise to a file or stderr. Engines and levels
// share one mutex and output has another, and no function here takes both. Functions ending in
// Locked expect their caller to hold the mutex that guards what they touch.
#define DASK_EXPORT __attribute__((visibility("default")))

namespace {

constexpr uint32_t kEnabledBit = 0x10;
constexpr uint32_t kDefaultLevel = 2;
constexpr int32_t kTraceFailed = -1;

// Allocated singly and listed by pointer, so the address of word stays valid until
// trace_engine_destroy. The names and enabled are set before the engine is listed and do not
// change afterwards, which lets trace_engine_write read them without State::mutex.
struct Engine {
    std::string product;
    std::string module;
    bool enabled = true;
    std::atomic<uint32_t> word{0};  // handed out as the level word
    std::vector<std::string> flags;  // guarded by State::mutex
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the level word is read as a plain 32-bit word");

struct State {
    std::mutex mutex;  // engines, flags and level settings
    std::vector<Engine*> engines;
    bool envLoaded = false;
    sim::trace::internal::LevelConfig env;
    // Keyed by EngineKey and kept apart from the live engines, so a level set before an engine
    // exists still applies when it is created.
    std::map<std::string, uint32_t> overrides;
    std::optional<uint32_t> overrideDefault;

    std::mutex outputMutex;  // sink, file and the writing of one line
    sim::trace::Sink sink;
    FILE* file = nullptr;
    // The path last tried, even if opening it failed; a failed open is therefore not repeated
    // until the variable changes.
    std::string filePath;
};

// Never destroyed: engines are destroyed by exit-time code of the libraries that made them.
State& GetState()
{
    static State* state = new State;
    return *state;
}

std::atomic<uint64_t> g_formatCalls{0};
std::atomic<int64_t> g_liveEngines{0};
// Counts texts from HeapText that trace_free has not yet released; the copies held in parameter
// slots are not included.
std::atomic<int64_t> g_liveTexts{0};

std::string EngineKey(const std::string& product, const std::string& module) { return product + "/" + module; }

void LoadEnvLocked(State& state)
{
    const char* text = std::getenv("DASKTRACE_LEVELS");
    state.env = sim::trace::internal::ParseLevels(text ? text : "");
    state.envLoaded = true;
}

// The first match wins: override for the engine, environment entry for the engine, default set in
// code, environment default, built-in default. An environment entry for one engine therefore beats
// SetDefaultLevel: with "A/b=5,1" in the environment and SetDefaultLevel(3), A/b stays at 5 and
// the others get 3.
uint32_t EffectiveLevelLocked(State& state, const std::string& key)
{
    // The environment is read on first need and then kept, so later changes to the variable show
    // only after ResetLevels.
    if (!state.envLoaded) LoadEnvLocked(state);
    auto it = state.overrides.find(key);
    if (it != state.overrides.end()) return it->second;
    for (const auto& entry : state.env.engines) {
        if (entry.first == key) return entry.second;
    }
    if (state.overrideDefault) return *state.overrideDefault;
    if (state.env.hasDefault) return state.env.defaultLevel;
    return kDefaultLevel;
}

// Packs level and enabled bit into one store, so a reader without the lock never sees one without
// the other. A level of 2 that passes the mask gives 0x12 for an enabled engine; a disabled engine
// gets 0 whatever the settings say.
void ApplyLevelLocked(State& state, Engine& engine)
{
    const uint32_t level = engine.enabled ? EffectiveLevelLocked(state, EngineKey(engine.product, engine.module)) : 0;
    engine.word.store((level & TRACE_LEVEL_MASK) | (engine.enabled ? kEnabledBit : 0));
}

void ApplyAllLocked(State& state)
{
    for (Engine* engine : state.engines) ApplyLevelLocked(state, *engine);
}

// ---- parameters: slot 0 holds the type, slot 1 the value (a heap text or an int32) ----
constexpr uint64_t kSlotEmpty = 0;

uint64_t SlotType(const trace_param& p) { return p.m_opaque[0]; }
const char* SlotText(const trace_param& p)
{
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(p.m_opaque[1]));
}
// Undoes the widening in trace_param_init: -1 is stored as 0xFFFFFFFF and comes back as -1.
int32_t SlotInt(const trace_param& p) { return static_cast<int32_t>(static_cast<uint32_t>(p.m_opaque[1])); }

// Returns null when the heap is exhausted, and counts only texts really handed out. The receiver
// must release the text with trace_free to keep the count balanced.
char* HeapText(const std::string& text)
{
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    g_liveTexts.fetch_add(1);
    return out;
}

// Replaces %1..%9 by the parameters in one pass; a parameter's text is copied, never scanned,
// and anything that is not a placeholder of a present parameter stays as it is.
std::string FormatText(const char* format, uint8_t count, const trace_param* params)
{
    std::string out;
    if (!format) return out;
    // Without an array no placeholder counts as present, so the format comes out unchanged.
    if (!params) count = 0;
    for (const char* p = format; *p;) {
        // Only one digit is read: "%10" is parameter 1 followed by a literal 0. With two
        // parameters "%3" stays as written, and so does a placeholder whose slot is empty.
        if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
            const unsigned index = static_cast<unsigned>(p[1] - '1');
            if (index < count) {
                const trace_param& param = params[index];
                if (SlotType(param) == TRACE_PARAM_TEXT) {
                    const char* text = SlotText(param);
                    out += text ? text : "(null)";
                    p += 2;
                    continue;
                }
                if (SlotType(param) == TRACE_PARAM_INT32) {
                    out += std::to_string(SlotInt(param));
                    p += 2;
                    continue;
                }
            }
        }
        // Copies a single character, so in "%%1" the first percent sign is literal and the second
        // still starts a placeholder.
        out += *p++;
    }
    return out;
}

std::string Timestamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    sim::sys::LocalTime(seconds, local);
    char buffer[48];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    // Appends at the end of what strftime wrote; %03ld pads with zeros, so 7 ms becomes ".007".
    std::snprintf(buffer + n, sizeof buffer - n, ".%03ld", static_cast<long>(millis));
    return buffer;
}

// Needs State::outputMutex, which keeps lines whole and protects the sink and file. The sink runs
// with that mutex held, so it must not call trace_engine_write or SetSink, which lock it again.
void EmitLocked(State& state, const sim::trace::Record& record)
{
    if (state.sink) {
        state.sink(record);
        return;
    }
    // Looked up for every line, so a changed path takes effect with the next message. An unset or
    // empty variable closes the file and returns output to stderr.
    const char* path = std::getenv("DASKTRACE_FILE");
    const std::string wanted = path ? path : "";
    if (wanted != state.filePath) {
        if (state.file) std::fclose(state.file);
        // Append mode keeps what the file already holds. If the open fails, file is null and the
        // line goes to stderr.
        state.file = wanted.empty() ? nullptr : std::fopen(wanted.c_str(), "a");
        state.filePath = wanted;
    }
    std::string line = Timestamp();
    line += " [";
    line += std::to_string(sim::sys::CurrentThreadId());
    line += "] ";
    line += record.product;
    line += '/';
    line += record.module;
    line += ' ';
    line += std::to_string(record.level);
    line += ": ";
    line += record.text;
    line += '\n';
    FILE* out = state.file ? state.file : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    // Flushed after each line, so the text does not linger in the stdio buffer if the process ends
    // abruptly.
    std::fflush(out);
}

}  // namespace

extern "C" {

DASK_EXPORT int32_t trace_engine_create(const char* product, const char* module, int32_t kind, int32_t reserved,
                                        bool enabled, void** pEngine, const volatile uint32_t** pLevel)
{
    // Cleared before the arguments are checked, so a caller that passes only pEngine finds null
    // there after the failure.
    if (pEngine) *pEngine = nullptr;
    if (!pEngine || !pLevel) return kTraceFailed;
    Engine* engine = new Engine;
    engine->product = product ? product : "";
    engine->module = module ? module : "";
    engine->enabled = enabled;
    State& state = GetState();
    {
        // Setting the level and joining the list happen under one lock; otherwise a level change
        // between the two would miss this engine.
        std::lock_guard<std::mutex> lock(state.mutex);
        ApplyLevelLocked(state, *engine);
        state.engines.push_back(engine);
    }
    g_liveEngines.fetch_add(1);
    *pEngine = engine;
    *pLevel = reinterpret_cast<const volatile uint32_t*>(&engine->word);
    return 0;
}

// Registering a name twice succeeds and keeps one entry. A null handle or name is refused.
DASK_EXPORT int32_t trace_engine_register_flag(void* handle, const char* name, int32_t reserved)
{
    if (!handle || !name) return kTraceFailed;
    Engine* engine = static_cast<Engine*>(handle);
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const std::string& flag : engine->flags) {
        if (flag == name) return 0;
    }
    engine->flags.emplace_back(name);
    return 0;
}

// Unlisted under the lock before it is deleted, so ApplyAllLocked never meets a dead engine. The
// level word dies with the engine: the caller must stop reading it, and finish any writes through
// the handle, first.
DASK_EXPORT void trace_engine_destroy(void* handle)
{
    if (!handle) return;
    Engine* engine = static_cast<Engine*>(handle);
    State& state = GetState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        for (auto it = state.engines.begin(); it != state.engines.end(); ++it) {
            if (*it == engine) {
                state.engines.erase(it);
                break;
            }
        }
    }
    delete engine;
    g_liveEngines.fetch_sub(1);
}

DASK_EXPORT void trace_param_init(trace_param* param, int32_t type, const void* value)
{
    if (!param) return;
    // Overwrites the slot without looking at it, so a parameter that already holds a text must be
    // cleared first or that text leaks. Marking it empty up front means a failed allocation or an
    // unknown type leaves a slot that trace_param_clear can handle.
    param->m_opaque[0] = kSlotEmpty;
    param->m_opaque[1] = param->m_opaque[2] = param->m_opaque[3] = 0;
    if (type == TRACE_PARAM_TEXT) {
        char* copy = nullptr;
        if (value) {
            const size_t n = std::strlen(static_cast<const char*>(value));
            copy = static_cast<char*>(std::malloc(n + 1));
            if (!copy) return;
            std::memcpy(copy, value, n + 1);
        }
        // A null value still becomes a text parameter, with a null pointer that FormatText prints
        // as "(null)".
        param->m_opaque[0] = TRACE_PARAM_TEXT;
        param->m_opaque[1] = reinterpret_cast<uintptr_t>(copy);
    } else if (type == TRACE_PARAM_INT32) {
        param->m_opaque[0] = TRACE_PARAM_INT32;
        // Goes through uint32_t so that a negative number is not sign-extended across the 64-bit
        // slot. A null value counts as 0.
        param->m_opaque[1] = value ? static_cast<uint32_t>(*static_cast<const int32_t*>(value)) : 0;
    }
}

// The result is the caller's, to be released with trace_free. A null format gives an empty text,
// while a null result means the allocation failed.
DASK_EXPORT char* trace_param_format(const char* format, uintptr_t options, uint8_t count, const trace_param* params)
{
    g_formatCalls.fetch_add(1);
    return HeapText(FormatText(format, count, params));
}

DASK_EXPORT void trace_param_clear(trace_param* params, uint8_t count)
{
    if (!params) return;
    for (uint8_t i = 0; i < count; ++i) {
        if (SlotType(params[i]) == TRACE_PARAM_TEXT) std::free(const_cast<char*>(SlotText(params[i])));
        // Emptying the slot makes a second clear harmless, as the text is no longer there to be
        // freed again.
        params[i].m_opaque[0] = kSlotEmpty;
        params[i].m_opaque[1] = 0;
    }
}

DASK_EXPORT char* trace_string_wide_to_narrow(const char16_t* text)
{
    // The trace library does not link the core library: the shared header-only codec.
    return HeapText(sim::utf::ToUtf8(text));
}

// The level is recorded but not compared with the engine's level word, so filtering is up to the
// caller. Formatting is done before the output lock is taken, which keeps other writers waiting
// only for the output itself.
DASK_EXPORT void trace_engine_write(void* handle, int32_t reserved1, int32_t reserved2, int32_t level, const char* text,
                                    uintptr_t options, uint8_t count, const trace_param* params)
{
    if (!handle) return;
    const Engine* engine = static_cast<const Engine*>(handle);
    sim::trace::Record record;
    record.product = engine->product;
    record.module = engine->module;
    record.level = level;
    if (count > 0 && params)
        record.text = FormatText(text, count, params);
    else if (text)
        record.text = text;
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.outputMutex);
    EmitLocked(state, record);
}

// For texts from trace_param_format and trace_string_wide_to_narrow only; parameter texts belong
// to trace_param_clear, and freeing one here would also upset the live count.
DASK_EXPORT void trace_free(void* text)
{
    if (!text) return;
    std::free(text);
    g_liveTexts.fetch_sub(1);
}

}  // extern "C"

namespace sim::trace {

void SetSink(Sink sink)
{
    State& state = GetState();
    // Declared outside the locked block so that the previous sink, with whatever it captured, is
    // destroyed after the mutex is released. An empty sink restores file or stderr output.
    Sink old;
    {
        std::lock_guard<std::mutex> lock(state.outputMutex);
        old = std::move(state.sink);
        state.sink = std::move(sink);
    }
}

// Takes effect at once on matching live engines and stays in force for later ones until
// ResetLevels.
void SetLevel(const std::string& product, const std::string& module, uint32_t level)
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.overrides[EngineKey(product, module)] = level & TRACE_LEVEL_MASK;
    ApplyAllLocked(state);
}

void SetDefaultLevel(uint32_t level)
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.overrideDefault = level & TRACE_LEVEL_MASK;
    ApplyAllLocked(state);
}

void ResetLevels()
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.overrides.clear();
    state.overrideDefault.reset();
    // Reads the variable afresh, so a test can change it and call this to apply the new value.
    LoadEnvLocked(state);
    ApplyAllLocked(state);
}

// Counts calls of trace_param_format only; formatting inside trace_engine_write is not included.
uint64_t FormatCalls() { return g_formatCalls.load(); }
int64_t LiveEngines() { return g_liveEngines.load(); }
int64_t LiveTexts() { return g_liveTexts.load(); }

// Returns a copy, taken under the lock. If several live engines share the names, the one created
// first answers; with no match the list is empty.
std::vector<std::string> RegisteredFlags(const std::string& product, const std::string& module)
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const Engine* engine : state.engines) {
        if (engine->product == product && engine->module == module) return engine->flags;
    }
    return {};
}

namespace internal {

namespace {
std::string Trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Accepts exactly one digit from 0 to 7; "8", "12" and "-1" are refused and leave out untouched.
bool ParseLevelValue(const std::string& s, uint32_t& out)
{
    if (s.size() != 1 || s[0] < '0' || s[0] > '7') return false;
    out = static_cast<uint32_t>(s[0] - '0');
    return true;
}
}  // namespace

// Entries are separated by commas: "3, A/b=5" gives default level 3 and level 5 for engine "A/b".
// A malformed entry is skipped and the rest still count. A later bare number replaces an earlier
// one.
LevelConfig ParseLevels(const std::string& text)
{
    LevelConfig config;
    size_t start = 0;
    // The bound includes text.size() so that a trailing comma, or an empty text, yields one last
    // empty entry; start then passes the end and the loop stops.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = Trim(text.substr(start, end - start));
        start = end + 1;
        if (entry.empty()) continue;
        const size_t eq = entry.find('=');
        uint32_t level;
        if (eq == std::string::npos) {
            if (ParseLevelValue(entry, level)) {
                config.hasDefault = true;
                config.defaultLevel = level;
            }
            continue;
        }
        const std::string name = Trim(entry.substr(0, eq));
        const size_t slash = name.find('/');
        // Both halves must be present: "A", "/b" and "A/" are skipped. The next check refuses a
        // second slash, which would leave the split between product and module ambiguous.
        if (slash == std::string::npos || slash == 0 || slash + 1 == name.size()) continue;
        if (name.find('/', slash + 1) != std::string::npos) continue;
        if (!ParseLevelValue(Trim(entry.substr(eq + 1)), level)) continue;
        // Blanks around the slash are dropped, so "A / b" matches the key "A/b" that EngineKey
        // builds for a live engine.
        const std::string product = Trim(name.substr(0, slash));
        const std::string module = Trim(name.substr(slash + 1));
        if (product.empty() || module.empty()) continue;
        bool replaced = false;
        for (auto& existing : config.engines) {
            if (existing.first == EngineKey(product, module)) {
                existing.second = level;  // the last entry for an engine wins
                replaced = true;
            }
        }
        if (!replaced) config.engines.emplace_back(EngineKey(product, module), level);
    }
    return config;
}

}  // namespace internal

}  // namespace sim::trace
