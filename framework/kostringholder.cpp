// Counted string holders and the bounded wide format into a holder.
#include "framework/kostringholder.h"

#include <cstdio>
#include <cwchar>
#include <memory>

#include "framework/liveobjects.h"
#include "platform/kocore.h"

const char16_t g_koEmptyText[1] = {0};

namespace {

// Holders are counted on their own, outside the library-wide total: the static plug-in keys live
// as long as the library, so a total that included them would never come back to 0.
KoInternal::CKoShardedCount& LiveHolders() noexcept
{
    return KoInternal::CKoLiveCounter<KoInternal::CKoStringHolder>::Count();
}

// Takes `str` over: when the holder cannot be made, the string goes with the exception.
KoInternal::CKoStringHolder* NewHolder(KOSTR str)
{
    KoInternal::CKoStringHolder* holder = nullptr;
    try {
        holder = new KoInternal::CKoStringHolder{{}, str, {1}};
    } catch (...) {
        KoDestroyString(str);
        throw;
    }
    LiveHolders().Add(1);
    return holder;
}

}  // namespace

CKoStringHandle::CKoStringHandle(const CKoStringHandle& other) noexcept : m_holder(other.m_holder)
{
    if (m_holder) m_holder->m_count.fetch_add(1);
}

CKoStringHandle& CKoStringHandle::operator=(const CKoStringHandle& other) noexcept
{
    if (this != &other) {
        CKoStringHandle copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CKoStringHandle& CKoStringHandle::operator=(CKoStringHandle&& other) noexcept
{
    if (this != &other) {
        reset();
        m_holder = other.m_holder;
        other.m_holder = nullptr;
    }
    return *this;
}

CKoStringHandle CKoStringHandle::FromUTF8(const char* text)
{
    KOSTR str = nullptr;
    if (KoCreateKOSTRfromUTF8(text, KO_UTF8_ZERO_TERMINATED, &str) != 0) {
        KoDestroyString(str);
        return CKoStringHandle();
    }
    return CKoStringHandle(NewHolder(str));
}

CKoStringHandle CKoStringHandle::FromWide(const char16_t* text)
{
    return CKoStringHandle(NewHolder(KoCreateString(text)));
}

CKoStringHandle CKoStringHandle::CopyOf(const char16_t* str) { return CKoStringHandle(NewHolder(KoCopyString(str))); }

CKoStringHandle CKoStringHandle::MakeEmpty() { return CKoStringHandle(NewHolder(nullptr)); }

void CKoStringHandle::reset() noexcept
{
    KoInternal::CKoStringHolder* holder = m_holder;
    m_holder = nullptr;
    if (holder && holder->m_count.fetch_sub(1) == 1) {
        if (holder->m_str) KoDestroyString(holder->m_str);
        delete holder;
        LiveHolders().Add(-1);
    }
}

const char16_t* CKoStringHandle::Read() const noexcept
{
    return (m_holder && m_holder->m_str) ? m_holder->m_str : g_koEmptyText;
}

KOSTR* CKoStringHandle::put()
{
    reset();
    m_holder = NewHolder(nullptr);
    return &m_holder->m_str;
}

KOSTR CKoStringHandle::StringForArgument()
{
    if (!m_holder) m_holder = NewHolder(nullptr);
    return m_holder->m_str;
}

void CKoStringHandle::Format(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CKoStringHandle::FormatV(const wchar_t* format, va_list args)
{
    // Up to six attempts; attempt k multiplies the capacity by k + 1 (2048, 6144, ... wide chars).
    // The bound handed to the print is capacity - 1, so a text fits with at most capacity - 2.
    size_t capacity = 1024;
    std::unique_ptr<wchar_t[]> buffer;
    for (int attempt = 1; attempt <= 6; ++attempt) {
        capacity *= static_cast<size_t>(attempt + 1);
        buffer.reset();
        // Zeroed: a print that does not fit leaves its last slot unwritten (glibc writes no
        // terminator), and that slot is read as part of the truncated text.
        buffer.reset(new (std::nothrow) wchar_t[capacity]());
        if (!buffer) break;
        va_list copy;
        va_copy(copy, args);
        const int written = std::vswprintf(buffer.get(), capacity - 1, format, copy);
        va_end(copy);
        const bool fits = written >= 0 && static_cast<size_t>(written) < capacity - 1;
        const size_t end = fits ? static_cast<size_t>(written) : capacity - 1;
        buffer[end] = L'\0';
        // A text that did not fit is told by -1 (glibc) or by the length it would have had
        // (MinGW's C99 print); either way the next attempt has more room.
        if (fits) break;
    }
    reset();
    if (buffer) {
        const std::u16string text = KoFromWide(buffer.get(), std::wcslen(buffer.get()));
        *this = FromWide(text.c_str());
    }
}

std::wstring KoToWide(const char16_t* text)
{
    std::wstring out;
    if (!text) return out;
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        // Windows' wchar_t is a UTF-16 unit itself: the text goes over as it is.
        for (const char16_t* p = text; *p; ++p) out.push_back(static_cast<wchar_t>(*p));
        return out;
    }
    for (const char16_t* p = text; *p; ++p) {
        const uint32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00)));
            ++p;
        } else {
            out.push_back(static_cast<wchar_t>(c));  // unpaired surrogates pass through as they are
        }
    }
    return out;
}

std::u16string KoFromWide(const wchar_t* text, size_t length)
{
    std::u16string out;
    out.reserve(length);
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        for (size_t i = 0; i < length; ++i) out.push_back(static_cast<char16_t>(text[i]));
        return out;
    }
    for (size_t i = 0; i < length; ++i) {
        // A negative wchar_t reads as above U+10FFFF, which is replaced below (a wchar_t, not a char).
        const uint32_t c = static_cast<uint32_t>(text[i]);  // NOLINT(bugprone-signed-char-misuse)
        if (c >= 0x10000 && c <= 0x10FFFF) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else if (c > 0x10FFFF) {
            out.push_back(u'\uFFFD');
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

int KoPrintNarrow(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}
