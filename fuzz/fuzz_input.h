// Reading a fuzzer's bytes as small decisions: every read past the end gives 0, so any input is valid.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzzing {

class CByteReader {
public:
    CByteReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint32_t U32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return v;
    }
    // A choice among n (n > 0).
    unsigned Pick(unsigned n) { return Byte() % n; }
    // UTF-16 text of up to maxUnits units taken from the input as they come: unpaired surrogates,
    // zeros (which end a KOSTR early) and all. A flag byte may ask for 64K units instead.
    std::u16string Text(size_t maxUnits = 24)
    {
        const uint8_t head = Byte();
        if (head == 0xFF) return std::u16string(65536, static_cast<char16_t>(u'A' + (Byte() % 26)));
        const size_t n = head % (maxUnits + 1);
        std::u16string out;
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char16_t>(Byte() | (Byte() << 8)));
        return out;
    }
    bool AtEnd() const { return m_pos >= m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A finding: says what went wrong and aborts, so that libFuzzer keeps the input.
// MinGW's C99 printf is checked as gnu_printf (its plain printf archetype is Microsoft's).
#ifdef __MINGW_PRINTF_FORMAT
#define FUZZ_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define FUZZ_PRINTF_FORMAT printf
#endif
[[noreturn]] inline void Fail(const char* format, ...) __attribute__((format(FUZZ_PRINTF_FORMAT, 1, 2)));
inline void Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::abort();
}

// The UTF-16 units a KOSTR made from text holds: up to the first zero.
inline std::u16string AsKoString(const std::u16string& text) { return std::u16string(text.c_str()); }

}  // namespace fuzzing
