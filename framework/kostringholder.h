// Shared ownership of core-library strings: a KOSTR wrapped once in a counted heap block, held by
// handles that share and release it. Sharing costs one atomic increment and no core-library call.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>

#include "framework/kopool.h"
#include "platform/kotypes.h"

namespace KoInternal {

// Every node record makes and frees a handful of holders: their blocks are recycled.
struct CKoStringHolder : CKoPooled {
    KOSTR m_str;  // owned; null for an empty holder
    std::atomic<uint32_t> m_count;  // 1 when made
};

}  // namespace KoInternal

// A holder handle: null, or owning one count of a holder. Copying shares, destruction releases.
//
//   CKoStringHandle key = CKoStringHandle::FromUTF8("name");
//   CKoStringHandle other = key;        // shared, count 2
//   const char16_t* text = key.Read();  // never null
class CKoStringHandle {
public:
    CKoStringHandle() noexcept = default;
    CKoStringHandle(const CKoStringHandle& other) noexcept;
    CKoStringHandle(CKoStringHandle&& other) noexcept : m_holder(other.m_holder) { other.m_holder = nullptr; }
    CKoStringHandle& operator=(const CKoStringHandle& other) noexcept;
    CKoStringHandle& operator=(CKoStringHandle&& other) noexcept;
    ~CKoStringHandle() { reset(); }

    // Null handle when the core library rejects the text.
    static CKoStringHandle FromUTF8(const char* text);
    static CKoStringHandle FromUTF8(const std::string& text) { return FromUTF8(text.c_str()); }
    // The result of KoCreateString is kept as it comes, also when null.
    static CKoStringHandle FromWide(const char16_t* text);
    // A holder of KoCopyString(str); the caller keeps str.
    static CKoStringHandle CopyOf(const char16_t* str);
    // A holder with a null string, count 1.
    static CKoStringHandle MakeEmpty();

    // Drops this handle's count (the last one destroys the string and the holder); leaves null.
    void reset() noexcept;
    explicit operator bool() const noexcept { return m_holder != nullptr; }
    // The holder's string, or the shared empty text for a null handle or a null string: never null.
    const char16_t* Read() const noexcept;
    // The holder's string itself (null for a null handle or an empty holder).
    KOSTR get() const noexcept { return m_holder ? m_holder->m_str : nullptr; }
    // Makes an empty holder first when the handle is null; then the holder's string (may be null).
    KOSTR StringForArgument();
    // For out-parameters: drops what is held, makes an empty holder (count 1) and returns its
    // string slot, which the callee fills with a string the holder then owns.
    KOSTR* put();

    // Replaces the handle by a holder of the formatted wide text (printf rules of the C library,
    // %ls arguments are wchar_t texts). The previous holder is released after printing.
    void Format(const wchar_t* format, ...);
    void FormatV(const wchar_t* format, va_list args);

    // The holder block itself, for prefetching only.
    const void* HolderAddress() const noexcept { return m_holder; }

    // Test access.
    uint32_t HolderCount() const noexcept { return m_holder ? m_holder->m_count.load() : 0; }

private:
    explicit CKoStringHandle(KoInternal::CKoStringHolder* holder) noexcept : m_holder(holder) {}
    KoInternal::CKoStringHolder* m_holder = nullptr;
};

// The shared empty text that reads of missing strings yield.
extern const char16_t g_koEmptyText[1];

// Conversions at the edge between the core library's UTF-16 and the C library's wchar_t (UTF-32 on
// Linux, the same UTF-16 unit on Windows).
std::wstring KoToWide(const char16_t* text);
std::u16string KoFromWide(const wchar_t* text, size_t length);

// Bounded narrow print with the standard truncating semantics.
int KoPrintNarrow(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
