// XML documents as the model readers take them: whether a file begins like XML, reading a file
// whole or up to a marker, and the scan of a document's top level that lets a large document be
// parsed a slice at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim::plant::xml {

// False with `error` ("NAME:LINE: not XML: ...") when the first bytes of `head` that are not
// white space (after a UTF-8 byte order mark) are there and are not '<'.
bool CheckBeginsLikeXml(const std::string& name, std::string_view head, std::string& error);

// Reads the file at `path` into `bytes`: whole, or when `until` is not empty only until that
// text has been read (or the file ends), and no further than about `limit` bytes (the reads are
// of 64 KiB). `whole`, when given, says whether the file was read to its end. A file that is
// plainly not XML is refused after its first bytes, before more of it is read. False with
// `error` as "FILE:LINE: what is wrong" (LINE 0 when the file cannot be read).
bool ReadFile(const std::string& path, std::string& bytes, std::string& error, std::string_view until = {},
              size_t limit = SIZE_MAX, bool* whole = nullptr);

// The first character of `doc` that XML 1.0 allows nowhere in a document: a control character
// below 0x20 other than tab, newline and carriage return, written as a byte or as a character
// reference (&#N; or &#xH;, which a parser would expand, and &#0; would cut a text short). False
// when there is none; otherwise `offset` is where it is written and `what` says what it is.
bool FindForbiddenCharacter(std::string_view doc, size_t& offset, std::string& what);

// One element directly inside the root, as the scan of the top level finds it.
struct Piece {
    enum class Kind : uint8_t { Namespaces, Header, Other };
    uint32_t begin, end;  // offsets of its '<' and just past its last '>'
    Kind kind;
};

// Finds the elements directly inside the root without building anything: prolog, comments,
// processing instructions, CDATA and quoted attribute values are stepped over. False when the
// document is not one <UANodeSet> root with whole elements inside and nothing but comments,
// processing instructions and white space around it; the caller then parses the whole document
// at once, so that the parser says what is wrong.
bool ScanTopLevel(std::string_view doc, std::vector<Piece>& pieces);

}  // namespace sim::plant::xml
