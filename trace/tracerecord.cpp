// Assembling and writing trace records, with the session prefix when the thread has a session.
#include "trace/tracerecord.h"

#include <cstring>
#include <memory>
#include <new>

#include "framework/kobject.h"
#include "framework/koerrorformatter.h"
#include "framework/kostringholder.h"
#include "platform/morvfoundation.h"

namespace KoTrace {

// Returns 0 when the thread has no context, when the context does not offer IThreadSession, or
// when the session number is 0. The Write helpers below fetch the number first and pass it to
// CTraceRecord::Write, where 0 selects the plain form and any other value the prefixed one.
uint64_t GetThreadSessionId() noexcept
{
    CKoPtr<IKoUnknown> ptrContext;
    MORVGetThreadContext(ptrContext.put());
    if (!ptrContext) return 0;
    CKoPtr<IThreadSession> ptrSession;
    ptrContext->QueryInterface(IID_IThreadSession, ptrSession.put_void());
    // The context is no longer needed; the session pointer holds its own reference from the query.
    ptrContext.reset();
    if (!ptrSession) return 0;
    // The result of GetSessionId is not looked at, so the preset 0 stands if the call fails
    // without storing a number.
    uint64_t id = 0;
    ptrSession->GetSessionId(&id);
    return id;
}

void CTraceRecord::AddText(const char* text) noexcept
{
    // A message has places for %1 to %9 only. Further parameters are dropped silently, which also
    // bounds the index into m_params.
    if (m_count >= 9) return;
    trace_param_init(&m_params[m_count], TRACE_PARAM_TEXT, text);
    ++m_count;
}

void CTraceRecord::AddInt32(int32_t value) noexcept
{
    if (m_count >= 9) return;
    trace_param_init(&m_params[m_count], TRACE_PARAM_INT32, &value);
    ++m_count;
}

void CTraceRecord::AddErrorText(int32_t result, const CTraceSite& site) noexcept
{
    try {
        const CKoErrorFormatter formatter(result, site.sourceFile, site.function);
        // The narrow text is released right after AddText, so the parameter must not depend on it
        // afterwards. A failed conversion is replaced by an empty text.
        char* narrow = trace_string_wide_to_narrow(formatter.Text());
        AddText(narrow ? narrow : "");
        trace_free(narrow);
    } catch (const std::bad_alloc&) {
        // The method is noexcept, so running out of memory must end here. The empty text still
        // occupies its position, so later parameters keep their numbers.
        AddText("");
    }
}

const char* CTraceRecord::FormattedText() noexcept
{
    // The formatted text is kept until Clear, so repeated calls format once.
    if (m_formatted) return m_formatted;
    if (!m_format || m_count != 0) {
        m_formatted = trace_param_format(m_format, m_options, m_count, m_params);
        return m_formatted;
    }
    // This pointer is the caller's format, not an allocation, which is why Clear frees only
    // m_formatted.
    return m_format;
}

void CTraceRecord::Write(const CTraceEngine& engine, int32_t level, uint64_t session) noexcept
{
    if (session == 0) {
        trace_engine_write(engine.Handle(), 0, 0, level, m_format, m_options, m_count, m_params);
        Clear();
        return;
    }
    const char* text = FormattedText();
    if (!text) text = "";
    // "session: " and ", trace: " are 18 characters; the number takes at least four digits.
    size_t digits = 1;
    for (uint64_t n = session; n >= 10; n /= 10) ++digits;
    // For "Read failed" (11 characters) and session 7 this gives 11 + 18 + 4 + 1 = 34, the last
    // one for the terminating zero.
    const size_t size = std::strlen(text) + 18 + (digits < 4 ? 4 : digits) + 1;
    // A failed allocation drops the message instead of throwing out of a noexcept method; the
    // record is cleared either way.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (buffer)
        KoPrintNarrow(buffer.get(), size, "session: %.4llu, trace: %s", static_cast<unsigned long long>(session), text);
    // Must follow the printing, because text may point into m_formatted, which is freed here. The
    // buffer holds its own copy.
    Clear();
    if (buffer) trace_engine_write(engine.Handle(), 0, 0, level, buffer.get(), 0, 0, nullptr);
}

// Releases what the record owns and empties it. A second call does nothing further, as the pointer
// and count are already reset.
void CTraceRecord::Clear() noexcept
{
    if (m_formatted) {
        trace_free(m_formatted);
        m_formatted = nullptr;
    }
    if (m_count != 0) {
        trace_param_clear(m_params, m_count);
        m_count = 0;
    }
    m_options = 0;
    m_format = nullptr;
}

namespace detail {

void WritePrecondition(const CTraceEngine& engine, const char* function, const char* condition,
                       const char* resultName) noexcept
{
    const uint64_t session = GetThreadSessionId();
    CTraceRecord record("Precondition unsatisfied. Function: %1, Condition: %2. Will return %3");
    record.AddText(function);
    record.AddText(condition);
    record.AddText(resultName);
    record.Write(engine, kLevelError, session);
}

void WritePreconditionNoResult(const CTraceEngine& engine, const char* function, const char* condition) noexcept
{
    const uint64_t session = GetThreadSessionId();
    CTraceRecord record("Precondition unsatisfied. Function: %1, Condition: %2. Will return.");
    record.AddText(function);
    record.AddText(condition);
    record.Write(engine, kLevelError, session);
}

// The caller supplies just the member name; comparison and result name are fixed parts of the
// format.
void WriteNullMember(const CTraceEngine& engine, const char* function, const char* member) noexcept
{
    const uint64_t session = GetThreadSessionId();
    CTraceRecord record(
        "Precondition unsatisfied. Function: %1, Condition: nullptr != %2. Will return KO_R_INVALID_POINTER");
    record.AddText(function);
    record.AddText(member);
    record.Write(engine, kLevelError, session);
}

// The call text fills %1, and the formatter's line, built from the result and the site, fills %2.
void WriteFailedCall(const CTraceEngine& engine, const CTraceSite& site, const char* callText, int32_t result) noexcept
{
    const uint64_t session = GetThreadSessionId();
    CTraceRecord record("Call %1 returned Error. %2");
    record.AddText(callText);
    record.AddErrorText(result, site);
    record.Write(engine, kLevelError, session);
}

void WriteWithText(const CTraceEngine& engine, int32_t level, const char* format, const char* text) noexcept
{
    const uint64_t session = GetThreadSessionId();
    CTraceRecord record(format);
    record.AddText(text);
    record.Write(engine, level, session);
}

void WriteWithInt32(const CTraceEngine& engine, int32_t level, const char* format, int32_t value) noexcept
{
    const uint64_t session = GetThreadSessionId();
    CTraceRecord record(format);
    record.AddInt32(value);
    record.Write(engine, level, session);
}

// No parameter is added, so in the prefixed form the format is used verbatim.
void WriteText(const CTraceEngine& engine, int32_t level, const char* format) noexcept
{
    const uint64_t session = GetThreadSessionId();
    CTraceRecord record(format);
    record.Write(engine, level, session);
}

}  // namespace detail

}  // namespace KoTrace
