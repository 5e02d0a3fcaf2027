// Functions of the trace library (libDASKtrace.so.4.0). Texts are UTF-8.
#pragma once

#include <cstdint>

struct trace_param {
    uint64_t m_opaque[4];  // filled only by trace_param_init
};
static_assert(sizeof(trace_param) == 32, "trace_param is 32 bytes");

constexpr int32_t TRACE_PARAM_TEXT = 2;  // value: const char*
constexpr int32_t TRACE_PARAM_INT32 = 5;  // value: const int32_t*
constexpr uint32_t TRACE_LEVEL_MASK = 0x7u;  // the low three bits of the level word

extern "C" {
int32_t trace_engine_create(const char* product, const char* module, int32_t kind, int32_t reserved, bool enabled,
                            void** pEngine, const volatile uint32_t** pLevel);
int32_t trace_engine_register_flag(void* engine, const char* name, int32_t reserved);
void trace_engine_destroy(void* engine);
void trace_param_init(trace_param* param, int32_t type, const void* value);
char* trace_param_format(const char* format, uintptr_t options, uint8_t count, const trace_param* params);
void trace_param_clear(trace_param* params, uint8_t count);
char* trace_string_wide_to_narrow(const char16_t* text);
void trace_engine_write(void* engine, int32_t reserved1, int32_t reserved2, int32_t level, const char* text,
                        uintptr_t options, uint8_t count, const trace_param* params);
void trace_free(void* text);
}
