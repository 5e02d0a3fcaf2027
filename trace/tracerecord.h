// The trace record in which one message and its parameters are assembled, the session lookup and
// the one-line writers that every call site uses.
#pragma once

#include <cstdint>

#include "platform/dasktrace.h"
#include "trace/traceengine.h"

namespace KoTrace {

constexpr int32_t kLevelError = 2;
constexpr int32_t kLevelNotice = 3;

// Where a trace comes from: the source file as the system names it ("talviklib/cpmgetchildren")
// and the fully qualified function name ("REP::CCpmGetChildren::Invoke").
struct CTraceSite {
    const char* sourceFile;
    const char* function;
};

// The calling thread's session number, 0 when it has none.
uint64_t GetThreadSessionId() noexcept;

// One message: format, up to nine parameters (a tenth is dropped), written once, then cleared.
class CTraceRecord {
public:
    explicit CTraceRecord(const char* format) noexcept : m_format(format) {}
    CTraceRecord(const CTraceRecord&) = delete;
    CTraceRecord& operator=(const CTraceRecord&) = delete;
    ~CTraceRecord() { Clear(); }

    void AddText(const char* text) noexcept;
    void AddInt32(int32_t value) noexcept;
    // Adds the error formatter's line for a failed call as a text parameter.
    void AddErrorText(int32_t result, const CTraceSite& site) noexcept;
    // The text with its placeholders replaced; formatted at most once, owned by the record.
    const char* FormattedText() noexcept;
    // Prefixed form when the session is not 0, plain form (the library formats) otherwise.
    // The record is cleared afterwards.
    void Write(const CTraceEngine& engine, int32_t level, uint64_t session) noexcept;
    void Clear() noexcept;

    uint8_t Count() const noexcept { return m_count; }

private:
    const char* m_format;
    char* m_formatted = nullptr;
    trace_param m_params[9];
    uint8_t m_count = 0;
    uintptr_t m_options = 0;
};

namespace detail {
void WritePrecondition(const CTraceEngine& engine, const char* function, const char* condition,
                       const char* resultName) noexcept;
void WritePreconditionNoResult(const CTraceEngine& engine, const char* function, const char* condition) noexcept;
void WriteNullMember(const CTraceEngine& engine, const char* function, const char* member) noexcept;
void WriteFailedCall(const CTraceEngine& engine, const CTraceSite& site, const char* callText, int32_t result) noexcept;
void WriteWithText(const CTraceEngine& engine, int32_t level, const char* format, const char* text) noexcept;
void WriteWithInt32(const CTraceEngine& engine, int32_t level, const char* format, int32_t value) noexcept;
void WriteText(const CTraceEngine& engine, int32_t level, const char* format) noexcept;
}  // namespace detail

// "Precondition unsatisfied. Function: %1, Condition: %2. Will return %3"; returns `result`.
inline int32_t TracePrecondition(const CTraceEngine& engine, const CTraceSite& site, const char* condition,
                                 const char* resultName, int32_t result) noexcept
{
    if (engine.IsEnabled(kLevelError)) detail::WritePrecondition(engine, site.function, condition, resultName);
    return result;
}

// "Precondition unsatisfied. Function: %1, Condition: %2. Will return." (for callbacks without a result).
inline void TracePreconditionNoResult(const CTraceEngine& engine, const CTraceSite& site,
                                      const char* condition) noexcept
{
    if (engine.IsEnabled(kLevelError)) detail::WritePreconditionNoResult(engine, site.function, condition);
}

// "Precondition unsatisfied. Function: %1, Condition: nullptr != %2. Will return KO_R_INVALID_POINTER";
// returns KO_R_INVALID_POINTER.
inline int32_t TraceNullMember(const CTraceEngine& engine, const CTraceSite& site, const char* member) noexcept
{
    if (engine.IsEnabled(kLevelError)) detail::WriteNullMember(engine, site.function, member);
    return static_cast<int32_t>(0x80000006u);
}

// "Call %1 returned Error. %2" with the error formatter's line; returns `result` unchanged.
inline int32_t TraceFailedCall(const CTraceEngine& engine, const CTraceSite& site, const char* callText,
                               int32_t result) noexcept
{
    if (engine.IsEnabled(kLevelError)) detail::WriteFailedCall(engine, site, callText, result);
    return result;
}

// A message with one text parameter at any level (the empty-result notice).
inline void TraceWithText(const CTraceEngine& engine, int32_t level, const char* format, const char* text) noexcept
{
    if (engine.IsEnabled(level)) detail::WriteWithText(engine, level, format, text);
}

inline void TraceWithInt32(const CTraceEngine& engine, int32_t level, const char* format, int32_t value) noexcept
{
    if (engine.IsEnabled(level)) detail::WriteWithInt32(engine, level, format, value);
}

inline void TraceText(const CTraceEngine& engine, int32_t level, const char* format) noexcept
{
    if (engine.IsEnabled(level)) detail::WriteText(engine, level, format);
}

}  // namespace KoTrace

// Returns from the enclosing function with `code` unless `condition` holds, after tracing the
// failed precondition. The condition's text is its own spelling, and so is the result-code name,
// so that neither can drift from the code. The condition is evaluated once.
//
//   KO_RETURN_UNLESS(engine, site, pPromise != nullptr, KO_R_INVALID_ARGUMENTS);
#define KO_RETURN_UNLESS(engine, site, condition, code)                                                     \
    do {                                                                                                    \
        if (!(condition)) return ::KoTrace::TracePrecondition((engine), (site), #condition, #code, (code)); \
    } while (false)

// Returns from the enclosing function with `code` after tracing the failed precondition under a
// text of its own: for a condition that the traced text names differently from the code. The
// result-code name is the code's own spelling.
#define KO_RETURN_PRECONDITION(engine, site, conditionText, code) \
    return ::KoTrace::TracePrecondition((engine), (site), (conditionText), #code, (code))
