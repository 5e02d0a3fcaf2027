// A JSON string from UTF-8 text, escaped as the JSON library the host writes with does it (its
// ensure_ascii off): the text as it is but for the quote, the backslash and the control bytes,
// which take the short escapes where JSON has them and \u00xx otherwise. Every hand-written JSON
// writer of the stand-ins uses this one, so that their bytes agree with the library's.
#pragma once

#include <string>
#include <string_view>

namespace sim::json {

inline void AppendString(std::string& out, std::string_view utf8)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace sim::json
