// The three trace engines: created when the library is loaded, destroyed in reverse order at unload.
#include "trace/traceengine.h"

#include <cstddef>

namespace KoTrace {

const volatile uint32_t g_zeroLevelWord = 0;

namespace {

constexpr const char* kContextAddonFlags[] = {"NFR", "PERFORMANCE", "CALLCHECKS", "PROFILING"};
constexpr const char* kCommonLibFlags[] = {"NFR", "PERFORMANCE", "CALLCHECKS", "PROFILING", "INFO", "THREADINFO"};
constexpr const char* kBasicsFlags[] = {"NFR", "PERFORMANCE", "CALLCHECKS", "PROFILING", "CALL_DETAILS"};

template <std::size_t N> constexpr uint8_t CountOf(const char* const (&)[N]) { return static_cast<uint8_t>(N); }

// Its construction creates the engines, its destruction (an exit-time routine of this library)
// destroys them in reverse order.
struct CEngineLifetime {
    CEngineLifetime() noexcept
    {
        g_engineContextAddon.Create();
        g_engineCommonLib.Create();
        g_engineBasics.Create();
    }
    ~CEngineLifetime()
    {
        g_engineBasics.Destroy();
        g_engineCommonLib.Destroy();
        g_engineContextAddon.Destroy();
    }
};

}  // namespace

CTraceEngine g_engineContextAddon("REP", "REPContextAddon", 0, kContextAddonFlags, CountOf(kContextAddonFlags));
CTraceEngine g_engineCommonLib("REP", "REPCommonLib", 0, kCommonLibFlags, CountOf(kCommonLibFlags));
CTraceEngine g_engineBasics("PI", "Basics", 50, kBasicsFlags, CountOf(kBasicsFlags));

void CTraceEngine::Create() noexcept
{
    trace_engine_create(m_product, m_module, m_kind, 0, true, &m_handle, &m_pLevel);
    if (!m_pLevel) m_pLevel = &g_zeroLevelWord;
}

void CTraceEngine::Destroy() noexcept
{
    if (m_handle) trace_engine_destroy(m_handle);
    m_handle = nullptr;
    m_pLevel = &g_zeroLevelWord;
}

void CTraceEngine::RegisterFlags() noexcept
{
    for (uint8_t i = 0; i < m_flagCount; ++i) trace_engine_register_flag(m_handle, m_flags[i], 0);
}

void EnsureEnginesCreated() noexcept
{
    static const CEngineLifetime s_lifetime;
    (void)s_lifetime;
}

namespace {
// Even a build in which no file includes an engine header creates the engines at load.
const bool s_enginesCreatedAtLoad = (EnsureEnginesCreated(), true);
}  // namespace

}  // namespace KoTrace
