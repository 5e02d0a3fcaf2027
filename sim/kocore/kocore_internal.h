// What the files of the stand-in core library share: the markers for exported functions and
// hot-path thread-locals, and the string and REF blocks that every file makes. Nothing declared
// here is exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/kotypes.h"

// An entry point of the library.
#define KOCORE_EXPORT __attribute__((visibility("default")))

// A thread-local on the hot paths: a plain initial-exec slot, reached with one load and no TLS
// lookup call. Only for a variable that is defined and used in one file: reaching the
// thread_local of another file goes through a wrapper call on every access.
#define KOCORE_TLS __attribute__((tls_model("initial-exec"))) thread_local

// Shared between the library's files, never exported: every function declared below.
#define KOCORE_INTERNAL __attribute__((visibility("hidden")))

namespace kocore_internal {

// ---- strings: one block per string, a length header followed by the units and the zero ----
struct StringHeader {
    uint32_t length;  // units, without the terminating zero
    uint32_t sizeClass;  // of the block (a class of its own for a block from malloc)
};
static_assert(sizeof(StringHeader) % alignof(char16_t) == 0, "units follow the header aligned");

// Room for `capacity` units plus the zero; the caller writes the units and calls FinishString.
// Null when memory runs out.
KOCORE_INTERNAL char16_t* AllocString(size_t capacity) noexcept;
KOCORE_INTERNAL void FreeString(char16_t* str) noexcept;

KOCORE_INTERNAL inline void FinishString(char16_t* str, size_t length) noexcept
{
    str[length] = u'\0';
    (reinterpret_cast<StringHeader*>(str) - 1)->length = static_cast<uint32_t>(length);
}

// A new string of `length` units copied from text (which need not be zero-terminated); null when
// memory runs out.
KOCORE_INTERNAL KOSTR NewStringFrom(const char16_t* text, size_t length) noexcept;
// A copy of one of this library's strings, by the length in its header.
KOCORE_INTERNAL KOSTR CopyOwnString(const char16_t* str) noexcept;

KOCORE_INTERNAL KOSTR NewStringFromAscii(const char* text) noexcept;

// ---- REFs ----
KOCORE_INTERNAL REF NewRefCopy(const KoRefBlock& source) noexcept;  // null when memory runs out
KOCORE_INTERNAL void FreeRef(REF ref) noexcept;  // not null
// The REF text form (see KoSimRefToText): exactly six fields of 1 to 8 hexadecimal digits.
KOCORE_INTERNAL bool ParseRefFields(const char* text, size_t n, uint32_t (&fields)[6]) noexcept;

}  // namespace kocore_internal
