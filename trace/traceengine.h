// Trace engine bindings: the level word and handle of each of the add-on's three engines, and the
// level test that is the whole cost of a suppressed trace.
#pragma once

#include <cstdint>

#include "platform/dasktrace.h"

namespace KoTrace {

// The level word every binding points at while its engine does not exist: always 0, so every
// level test fails before creation and after destruction.
extern const volatile uint32_t g_zeroLevelWord;

class CTraceEngine {
public:
    constexpr CTraceEngine(const char* product, const char* module, int32_t kind, const char* const* flags,
                           uint8_t flagCount) noexcept
        : m_product(product), m_module(module), m_kind(kind), m_flags(flags), m_flagCount(flagCount)
    {
    }
    CTraceEngine(const CTraceEngine&) = delete;
    CTraceEngine& operator=(const CTraceEngine&) = delete;

    // One load of the level word and a compare: nothing else happens for a suppressed message.
    bool IsEnabled(int32_t level) const noexcept { return static_cast<int32_t>(*m_pLevel & TRACE_LEVEL_MASK) >= level; }
    void* Handle() const noexcept { return m_handle; }
    const char* Product() const noexcept { return m_product; }
    const char* Module() const noexcept { return m_module; }

    // Run only during static initialisation and at unload, when no other thread runs our code.
    void Create() noexcept;
    void Destroy() noexcept;
    void RegisterFlags() noexcept;

private:
    const volatile uint32_t* m_pLevel = &g_zeroLevelWord;
    void* m_handle = nullptr;
    const char* m_product;
    const char* m_module;
    int32_t m_kind;
    const char* const* m_flags;
    uint8_t m_flagCount;
};

// Creates the three engines once (in table order) and registers their destruction, in reverse
// order, for unload. Safe to call from any source file's static initialisation.
void EnsureEnginesCreated() noexcept;

extern CTraceEngine g_engineContextAddon;  // "REP"/"REPContextAddon": the hierarchy add-on, methods, replies
extern CTraceEngine g_engineCommonLib;  // "REP"/"REPCommonLib": the reporting add-on's dispatch
extern CTraceEngine g_engineBasics;  // "PI"/"Basics": the singleton component base

namespace detail {
// Each source file that includes an engine's header registers that engine's flags at its own
// static initialisation; registering a name twice is harmless to the library.
struct CFlagRegistration {
    explicit CFlagRegistration(CTraceEngine& engine) noexcept
    {
        EnsureEnginesCreated();
        engine.RegisterFlags();
    }
};
}  // namespace detail

}  // namespace KoTrace
