// What the model tests share: where the published models are, their file names, and UTF-16 to
// UTF-8 for readable expectations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace nodeset_test {

const std::string kDir = TALVIK_NODESET_DIR;
const std::string kCore = "Opc.Ua.NodeSet2.xml";
const std::string kIrdi = "Opc.Ua.IRDI.NodeSet2.xml";
const std::string kLaser = "LaserSystem-Example.NodeSet2.xml";

#define REQUIRE_NODESETS()                                                  \
    if (!std::filesystem::is_directory(::nodeset_test::kDir))               \
    GTEST_SKIP() << "the published models are not at " << ::nodeset_test::kDir

inline std::string Utf8(const std::u16string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace nodeset_test
