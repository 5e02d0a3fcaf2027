// XML documents as the model readers take them: the check of their first bytes, reading a file,
// and the scan of the top level.
#include "sim/models/xmlfile.h"

#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

namespace sim::plant::xml {

bool CheckBeginsLikeXml(const std::string& name, std::string_view head, std::string& error)
{
    // A UTF-8 byte order mark may come before the document and is stepped over; a head shorter
    // than three bytes simply does not match.
    size_t i = head.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    size_t lines = 1;
    for (; i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n'); ++i) {
        if (head[i] == '\n') ++lines;
    }
    // A head that is empty or all white space passes, since nothing in it speaks against XML yet.
    if (i == head.size() || head[i] == '<') return true;
    char shown[8];
    // The cast keeps a byte above 0x7F from being sign-extended: 0xE9 would otherwise be formatted
    // as 0xFFFFFFE9 and cut off by the small buffer.
    std::snprintf(shown, sizeof shown, "0x%02X", static_cast<unsigned char>(head[i]));
    error = name + ":" + std::to_string(lines) + ": not XML: the document begins with the byte " + shown +
            " where '<' is expected";
    return false;
}

// Reads chunk by chunk until the file ends, `until` has turned up or `limit` is reached, and
// checks the first byte on the way, so a file that is not XML fails early. Both stops are tested
// after a whole chunk: the result may hold bytes after the marker and may pass `limit` by up to
// one chunk. `whole` becomes true only when the end of the file was reached.
bool ReadFile(const std::string& path, std::string& bytes, std::string& error, std::string_view until, size_t limit,
              bool* whole)
{
    bytes.clear();
    if (whole) *whole = false;
    auto fail = [&](size_t line, const std::string& what) {
        error = path + ":" + std::to_string(line) + ": " + what;
        bytes.clear();
        bytes.shrink_to_fit();
        return false;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(0, std::string("cannot open the file: ") + std::strerror(errno));
    // Directories and pipes are turned away before opening: opening a pipe could wait for a
    // writer. stat follows links, so a link to a regular file is accepted.
    if (!S_ISREG(st.st_mode)) return fail(0, "cannot open the file: not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(0, std::string("cannot open the file: ") + std::strerror(errno));

    constexpr size_t kChunk = 1 << 16;
    bool looked = false;  // whether the first byte that is not white space has been seen
    size_t lines = 1;
    for (;;) {
        const size_t had = bytes.size();
        bytes.resize(had + kChunk);
        in.read(bytes.data() + had, static_cast<std::streamsize>(kChunk));
        // The buffer is grown by a full chunk before the read and cut back to what arrived, which
        // matters for the last, short read.
        bytes.resize(had + static_cast<size_t>(in.gcount()));
        // Only bad() is an error here. A short read at the end also sets the fail bit, so testing
        // that would reject ordinary files.
        if (in.bad()) return fail(0, "cannot read the file");
        // White space can fill a whole chunk, so the search for the first byte goes on in the next
        // one, with `lines` carried over. A file with nothing else in it ends without an error.
        if (!looked) {
            size_t i = had;
            if (had == 0 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
            // strchr also finds the zero that ends its list, so a zero byte needs its own test or
            // it would pass as white space.
            for (; i < bytes.size() && std::strchr(" \t\r\n", bytes[i]) != nullptr && bytes[i] != '\0'; ++i) {
                if (bytes[i] == '\n') ++lines;
            }
            if (i < bytes.size()) {
                looked = true;
                if (bytes[i] != '<') {
                    char shown[8];
                    std::snprintf(shown, sizeof shown, "0x%02X", static_cast<unsigned char>(bytes[i]));
                    return fail(lines, std::string("not XML: the document begins with the byte ") + shown +
                                           " where '<' is expected");
                }
                // The rest in one piece when the size is known: no regrowing a large buffer.
                // (with room for the last read, which asks for a whole chunk past the end).
                if (until.empty() && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size) + kChunk);
            }
        }
        // The end is tested before the marker, so a file whose last chunk holds `until` still
        // counts as read whole.
        if (in.eof()) {
            if (whole) *whole = true;
            break;
        }
        if (!until.empty()) {
            // Starts the search a marker's length before the new chunk, so that a marker split
            // between two chunks is found without searching everything again. With 65536 bytes
            // read before and a marker of 10, it starts at 65526.
            const size_t from = had >= until.size() ? had - until.size() : 0;
            if (bytes.find(until, from) != std::string::npos) break;
        }
        if (bytes.size() >= limit) break;
    }
    return true;
}

namespace {

bool IsForbidden(uint32_t c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// The value of the character reference that begins at `at` ("&#"), or nothing when it is not one.
std::optional<uint32_t> ReferenceAt(std::string_view doc, size_t at, size_t& length)
{
    // The caller has already seen "&#" at `at`, so reading starts behind it. Only a small x marks
    // a hexadecimal number, as XML has it.
    size_t i = at + 2;
    const bool hex = i < doc.size() && doc[i] == 'x';
    if (hex) ++i;
    uint32_t value = 0;
    const size_t first = i;
    // Eight digits are the most that fit in 32 bits for certain: FFFFFFFF in hexadecimal just
    // fits.
    for (; i < doc.size() && i - first < 8; ++i) {
        const char c = doc[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            // Setting bit 0x20 turns a capital into its small letter, so one formula serves both:
            // 'B' becomes 'b' and gives 11.
            digit = static_cast<uint32_t>((c | 0x20) - 'a' + 10);
        } else {
            break;
        }
        value = value * (hex ? 16 : 10) + digit;
    }
    // At least one digit and the closing ';' are required. For "&#x1F;" the value is 31 and the
    // length 6, from the '&' through the ';'.
    if (i == first || i >= doc.size() || doc[i] != ';') return std::nullopt;
    length = i + 1 - at;
    return value;
}

// Whether [begin, end) may hold a forbidden control character or an '&'; false only when it holds
// neither. Most of a document holds neither, so this runs over all of it, 16 bytes at a time
// where the processor allows.
bool Suspect(const unsigned char* begin, const unsigned char* end)
{
    const unsigned char* at = begin;
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(0x1F);
    const __m128i tab = _mm_set1_epi8('\t'), newline = _mm_set1_epi8('\n'), ret = _mm_set1_epi8('\r');
    const __m128i amp = _mm_set1_epi8('&');
    // Findings are gathered here and tested once after the loop, which keeps the loop free of
    // branches.
    __m128i any = _mm_setzero_si128();
    for (; end - at >= 16; at += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        // SSE2 compares bytes as signed, and a UTF-8 byte such as 0xC3 would then look smaller
        // than 0x1F. The unsigned minimum avoids this: min(0xC3, 0x1F) is 0x1F, not the byte
        // itself, so it does not match.
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below), v);  // v <= 0x1F, unsigned
        const __m128i allowed =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, newline)), _mm_cmpeq_epi8(v, ret));
        any = _mm_or_si128(any, _mm_or_si128(_mm_andnot_si128(allowed, control), _mm_cmpeq_epi8(v, amp)));
    }
    if (_mm_movemask_epi8(any) != 0) return true;
#endif
    // Takes the bytes the 16-byte steps left over, or the whole range where there is no SSE2.
    unsigned suspect = 0;
    for (; at < end; ++at) {
        const unsigned char c = *at;
        suspect |= static_cast<unsigned>(IsForbidden(c)) | static_cast<unsigned>(c == '&');
    }
    return suspect != 0;
}

}  // namespace

// Reports the first forbidden control character in document order, whether it stands there as a
// byte or is named by a character reference. `offset` and `what` are set only when it returns
// true.
bool FindForbiddenCharacter(std::string_view doc, size_t& offset, std::string& what)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(doc.data());
    constexpr size_t kBlock = 4096;
    for (size_t begin = 0; begin < doc.size(); begin += kBlock) {
        const size_t end = std::min(doc.size(), begin + kBlock);
        // The quick test covers a block at a time; only a block that may hold something is read
        // byte by byte. An '&' alone is enough for that, and most turn out to be harmless
        // entities.
        if (!Suspect(bytes + begin, bytes + end)) continue;
        for (size_t i = begin; i < end; ++i) {
            char shown[16];
            if (IsForbidden(bytes[i])) {
                std::snprintf(shown, sizeof shown, "0x%02X", bytes[i]);
                offset = i;
                what = std::string("the control character ") + shown + ", which XML does not allow";
                return true;
            }
            if (bytes[i] != '&' || i + 1 >= doc.size() || doc[i + 1] != '#') continue;
            size_t length = 0;
            // ReferenceAt gets the whole document, not the block, so a reference that crosses a
            // block's end is still read in full.
            if (const std::optional<uint32_t> value = ReferenceAt(doc, i, length); value && IsForbidden(*value)) {
                std::snprintf(shown, sizeof shown, "U+%04X", *value);
                offset = i;
                what = "the character reference " + std::string(doc.substr(i, length)) + " names " + shown +
                       ", which XML does not allow";
                return true;
            }
        }
    }
    return false;
}

// Finds the byte ranges of the root's direct children without building a tree, by counting how
// deep the tags nest. For "<UANodeSet><Models/><A></A></UANodeSet>" the pieces are 11 to 20 as
// Header and 20 to 27 as Other. Offsets count from the start of `doc`, byte order mark included.
// On false, `pieces` may already hold some entries and must not be used.
bool ScanTopLevel(std::string_view doc, std::vector<Piece>& pieces)
{
    // Pieces store their offsets in 32 bits, so a longer document is refused rather than cut
    // short.
    if (doc.size() > UINT32_MAX) return false;
    const char* const begin = doc.data();
    const char* const end = begin + doc.size();
    const char* at = begin;
    // Moves `at` behind the next marker, or leaves it alone and returns false when there is none.
    auto skipPast = [&](std::string_view marker) {
        const char* found = std::search(at, end, marker.begin(), marker.end());
        if (found == end) return false;
        at = found + marker.size();
        return true;
    };
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (doc.substr(0, 3) == "\xEF\xBB\xBF") at += 3;
    // 0 is outside the root, 1 directly inside it, and 2 or more within one of its children.
    int depth = 0;
    bool rootDone = false;
    // Set while a child of the root is open, and null between children.
    const char* pieceBegin = nullptr;
    Piece::Kind pieceKind = Piece::Kind::Other;
    while (at < end) {
        if (*at != '<') {
            // Text: only white space outside the root.
            if (depth == 0 && !isSpace(*at)) return false;
            const char* next = static_cast<const char*>(std::memchr(at, '<', static_cast<size_t>(end - at)));
            if (depth == 0) {
                for (const char* c = at; c < (next ? next : end); ++c) {
                    if (!isSpace(*c)) return false;
                }
            }
            // No further tag follows; the test at the end decides whether the root had been closed
            // by then.
            if (!next) break;
            at = next;
            continue;
        }
        std::string_view rest(at, static_cast<size_t>(end - at));
        // Comments and CDATA are stepped over whole, since a '<' or '>' inside them is no tag.
        // Both must be tested before the plain "<!" below, which would match them too.
        if (rest.substr(0, 4) == "<!--") {
            at += 4;
            if (!skipPast("-->")) return false;
        } else if (rest.substr(0, 2) == "<?") {
            at += 2;
            if (!skipPast("?>")) return false;
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            if (depth == 0) return false;
            at += 9;
            if (!skipPast("]]>")) return false;
        } else if (rest.substr(0, 2) == "<!") {
            // A document type declaration, with its internal subset in brackets.
            if (depth != 0 || rootDone) return false;
            int brackets = 0;
            // A '>' inside the brackets ends only an inner declaration, so the declaration ends at
            // the first '>' outside them. Quoted text is jumped over, as it may hold brackets or
            // '>' of its own.
            for (at += 2; at < end && (*at != '>' || brackets > 0); ++at) {
                if (*at == '[') ++brackets;
                if (*at == ']') --brackets;
                if (*at == '"' || *at == '\'') {
                    const char* close =
                        static_cast<const char*>(std::memchr(at + 1, *at, static_cast<size_t>(end - at - 1)));
                    if (!close) return false;
                    at = close;
                }
            }
            if (at == end) return false;
            ++at;
        } else if (rest.substr(0, 2) == "</") {
            if (!skipPast(">")) return false;
            if (--depth < 0) return false;
            // Back at depth 1, a child of the root has just closed; its piece ends right behind
            // the '>'.
            if (depth == 1 && pieceBegin) {
                pieces.push_back(
                    {static_cast<uint32_t>(pieceBegin - begin), static_cast<uint32_t>(at - begin), pieceKind});
                pieceBegin = nullptr;
            }
            if (depth == 0) rootDone = true;
        } else {
            // A start tag: its name, then attributes whose quoted values may hold '>'.
            const char* tag = at;
            const char* name = at + 1;
            const char* nameEnd = name;
            while (nameEnd < end && !isSpace(*nameEnd) && *nameEnd != '>' && *nameEnd != '/') ++nameEnd;
            at = nameEnd;
            while (at < end && *at != '>') {
                if (*at == '"' || *at == '\'') {
                    const char* close =
                        static_cast<const char*>(std::memchr(at + 1, *at, static_cast<size_t>(end - at - 1)));
                    if (!close) return false;
                    at = close;
                }
                ++at;
            }
            if (at == end) return false;
            // The byte before '>' tells a self-closing tag. A quoted value ending in '/' is not
            // mistaken for one, because its closing quote stands in between.
            const bool empty = at[-1] == '/';
            ++at;
            std::string_view element(name, static_cast<size_t>(nameEnd - name));
            // Names are compared without their namespace prefix, so "ua:Models" counts as
            // "Models".
            if (const size_t colon = element.find(':'); colon != std::string_view::npos)
                element.remove_prefix(colon + 1);
            if (depth == 0) {
                // There must be exactly one root, named UANodeSet and not self-closing. The root
                // itself makes no piece.
                if (rootDone || element != "UANodeSet" || empty) return false;
                depth = 1;
                continue;
            }
            if (depth == 1) {
                pieceBegin = tag;
                pieceKind = element == "NamespaceUris"                    ? Piece::Kind::Namespaces
                            : element == "Models" || element == "Aliases" ? Piece::Kind::Header
                                                                          : Piece::Kind::Other;
            }
            if (empty) {
                // A self-closing child has no end tag to finish its piece, so that is done here,
                // and the depth stays the same.
                if (depth == 1) {
                    pieces.push_back(
                        {static_cast<uint32_t>(tag - begin), static_cast<uint32_t>(at - begin), pieceKind});
                    pieceBegin = nullptr;
                }
            } else {
                ++depth;
            }
        }
    }
    return rootDone && depth == 0;
}

}  // namespace sim::plant::xml
