// The one line that names a failed result code, the core library's text and description for it,
// and the place of the failure.
#pragma once

#include <cstdint>

#include "framework/kostringholder.h"

// Short-lived, on the stack of the tracing code; made only after the level test has passed.
class CKoErrorFormatter {
public:
    // sourceFile and function are UTF-8 texts and may be null.
    CKoErrorFormatter(int32_t result, const char* sourceFile, const char* function);
    CKoErrorFormatter(const CKoErrorFormatter&) = delete;
    CKoErrorFormatter& operator=(const CKoErrorFormatter&) = delete;
    virtual ~CKoErrorFormatter() = default;

    // Never null: the empty text when formatting could not allocate.
    const char16_t* Text() const noexcept { return m_text.Read(); }

private:
    CKoStringHandle m_text;
};
