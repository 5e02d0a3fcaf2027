// The error formatter's line: "ResultCode: 0x%08x Error: ... Description: ... (File: ..., Func: ...)".
#include "framework/koerrorformatter.h"

#include <string>

#include "platform/kocore.h"

CKoErrorFormatter::CKoErrorFormatter(int32_t result, const char* sourceFile, const char* function)
{
    // Declared in this order so that the destructors at the end of the scope release them in
    // reverse: function, file, description copy, description, error text copy, error text.
    // The texts come into empty holders, which own them from then on.
    CKoStringHandle errorText;
    KoErrorInfoGetText(result, errorText.put());
    CKoStringHandle errorTextCopy;
    if (errorText.get()) errorTextCopy = CKoStringHandle::CopyOf(errorText.get());

    CKoStringHandle description;
    KoErrorInfoGetDescription(result, description.put());
    CKoStringHandle descriptionCopy;
    if (description.get()) descriptionCopy = CKoStringHandle::CopyOf(description.get());

    CKoStringHandle file;
    if (sourceFile) file = CKoStringHandle::FromUTF8(sourceFile);
    CKoStringHandle func;
    if (function) func = CKoStringHandle::FromUTF8(function);

    // The C library prints 32-bit wchar_t texts; a missing text reads as the empty text.
    const std::wstring wideError = KoToWide(errorTextCopy.Read());
    const std::wstring wideDescription = KoToWide(descriptionCopy.Read());
    const std::wstring wideFile = KoToWide(file.Read());
    const std::wstring wideFunc = KoToWide(func.Read());
    m_text.Format(L"ResultCode: 0x%08x Error: %ls Description: %ls (File: %ls, Func: %ls)",
                  static_cast<uint32_t>(result), wideError.c_str(), wideDescription.c_str(), wideFile.c_str(),
                  wideFunc.c_str());
}
