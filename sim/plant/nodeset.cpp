// Loader of OPC UA NodeSet2 XML files into the plant model: parsing, namespace remap, reference
// classification and the breadth-first layout of the instance and type views.
#include "sim/plant/nodeset.h"

#include <pugixml.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "sim/common/utf.h"
#include "sim/plant/locales.h"

namespace sim::plant {

static bool CheckBeginsLikeXml(const std::string& path, std::string_view head, std::string& error);

namespace {

constexpr std::string_view kCoreNamespaceUri = "http://opcfoundation.org/UA/";

// Well-known core nodes: namespace 0, numeric ids.
constexpr uint32_t kOrganizes = 35;
constexpr uint32_t kHasSubtype = 45;
constexpr uint32_t kHasProperty = 46;
constexpr uint32_t kHasComponent = 47;
constexpr uint32_t kBaseObjectType = 58;
constexpr uint32_t kObjectsFolder = 85;

constexpr size_t kAbsent = SIZE_MAX;

// Thrown inside the loader only; LoadNodeSets turns it into the caller's error text.
struct LoadError {
    std::string text;
};

enum class NodeClass { Object, Variable, Method, View, ObjectType, VariableType, DataType, ReferenceType };

std::optional<NodeClass> NodeClassOf(std::string_view element)
{
    static const std::pair<std::string_view, NodeClass> kClasses[] = {
        {"UAObject", NodeClass::Object},         {"UAVariable", NodeClass::Variable},
        {"UAMethod", NodeClass::Method},         {"UAView", NodeClass::View},
        {"UAObjectType", NodeClass::ObjectType}, {"UAVariableType", NodeClass::VariableType},
        {"UADataType", NodeClass::DataType},     {"UAReferenceType", NodeClass::ReferenceType},
    };
    for (const auto& [name, cls] : kClasses) {
        if (element == name) return cls;
    }
    return std::nullopt;
}

bool IsInstance(NodeClass c)
{
    return c == NodeClass::Object || c == NodeClass::Variable || c == NodeClass::Method || c == NodeClass::View;
}

// Element names compared without a namespace prefix, so that "ua:UANodeSet" reads like "UANodeSet".
std::string_view LocalName(const pugi::xml_node& n)
{
    std::string_view name = n.name();
    size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view Trim(std::string_view s)
{
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Decodes UTF-8 strictly (no overlongs, no surrogates, nothing above U+10FFFF).
bool Utf8ToUtf16(std::string_view in, std::u16string& out) { return sim::utf::FromUtf8Strict(in, out); }

// The first text written for an LCID is the one kept.
const std::u16string* FindText(const Texts& texts, uint32_t lcid)
{
    for (const auto& [id, text] : texts.byLcid) {
        if (id == lcid) return &text;
    }
    return nullptr;
}

// One document's name and, while it is being read, its bytes, for turning pugixml offsets into
// line numbers. Elements are read in document order, so lines are counted on from the offset
// asked last; nothing per line is stored.
struct SourceFile {
    std::string path;
    std::string_view text;
    mutable size_t countedTo = 0;  // offset up to which newlines are counted
    mutable size_t newlinesBefore = 0;  // newlines before countedTo

    size_t LineOf(ptrdiff_t offset) const
    {
        if (offset < 0) return 0;
        const size_t at = std::min(static_cast<size_t>(offset), text.size());
        if (at < countedTo) countedTo = newlinesBefore = 0;
        newlinesBefore += static_cast<size_t>(std::count(text.begin() + static_cast<ptrdiff_t>(countedTo),
                                                         text.begin() + static_cast<ptrdiff_t>(at), '\n'));
        countedTo = at;
        return newlinesBefore + 1;
    }
};

// A NodeId made global: namespace index in the model set's table, and the identifier as written
// after its type letter ("i", "s", "g" or "b"), numeric and GUID ids normalised.
std::string GlobalKey(uint32_t ns, char kind, std::string_view id)
{
    std::string key = std::to_string(ns);
    key.push_back(';');
    key.push_back(kind);
    key.push_back('=');
    key.append(id);
    return key;
}

std::string CoreKey(uint32_t id) { return GlobalKey(0, 'i', std::to_string(id)); }

// Every NodeId the files name, interned: nodes and references hold its number.
using KeyId = uint32_t;
constexpr KeyId kNoKey = UINT32_MAX;

struct ParsedRef {
    KeyId type;
    KeyId target;
    bool forward;
};

struct ParsedNode {
    KeyId key;
    NodeClass cls;
    std::u16string name;
    Texts displayName;
    uint32_t file;
    uint32_t line;
    std::vector<ParsedRef> refs;
};

// One element directly inside the root, as the scan of the top level finds it.
struct Piece {
    enum class Kind : uint8_t { Namespaces, Header, Other };
    uint32_t begin, end;  // offsets of its '<' and just past its last '>'
    Kind kind;
};

// Finds the elements directly inside the root without building anything: prolog, comments,
// processing instructions, CDATA and quoted attribute values are stepped over. False when the
// document is not one <UANodeSet> root with whole elements inside and nothing but comments,
// processing instructions and white space around it; the whole document is then parsed at once
// and pugixml says what is wrong.
bool ScanTopLevel(std::string_view doc, std::vector<Piece>& pieces)
{
    if (doc.size() > UINT32_MAX) return false;
    const char* const begin = doc.data();
    const char* const end = begin + doc.size();
    const char* at = begin;
    auto skipPast = [&](std::string_view marker) {
        const char* found = std::search(at, end, marker.begin(), marker.end());
        if (found == end) return false;
        at = found + marker.size();
        return true;
    };
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (doc.substr(0, 3) == "\xEF\xBB\xBF") at += 3;
    int depth = 0;
    bool rootDone = false;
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
            if (!next) break;
            at = next;
            continue;
        }
        std::string_view rest(at, static_cast<size_t>(end - at));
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
            const bool empty = at[-1] == '/';
            ++at;
            std::string_view element(name, static_cast<size_t>(nameEnd - name));
            if (const size_t colon = element.find(':'); colon != std::string_view::npos)
                element.remove_prefix(colon + 1);
            if (depth == 0) {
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

class Loader {
public:
    void LoadFile(const std::string& path);
    void LoadBuffer(const std::string& name, std::string_view bytes) { LoadDocument(name, bytes); }
    void Build(Model& out);

private:
    struct FileScope {
        std::vector<uint32_t> nsMap;  // file-local namespace index -> global index
        std::unordered_map<std::string, KeyId> aliases;
    };

    [[noreturn]] void Fail(size_t line, const std::string& what) const
    {
        throw LoadError{files_.back().path + ":" + std::to_string(line) + ": " + what};
    }
    size_t LineOf(const pugi::xml_node& n) const { return files_.back().LineOf(n.offset_debug() + base_); }
    uint32_t NamespaceIndex(std::string_view uri);
    std::string ParseNodeId(std::string_view text, const FileScope& scope, size_t line);
    KeyId Resolve(std::string_view text, const FileScope& scope, size_t line, const char* what);
    KeyId Intern(std::string key)
    {
        auto [it, fresh] = ids_.emplace(std::move(key), static_cast<KeyId>(nodeOfKey_.size()));
        if (fresh) nodeOfKey_.push_back(kAbsent);
        return it->second;
    }
    KeyId IdOf(const std::string& key) const
    {
        auto it = ids_.find(key);
        return it == ids_.end() ? kNoKey : it->second;
    }
    std::u16string ToText(std::string_view utf8, size_t line, const char* what) const;
    void ParseNode(const pugi::xml_node& el, NodeClass cls, const FileScope& scope);
    void LoadDocument(const std::string& name, std::string_view bytes);
    void LoadWhole(std::string_view bytes);
    void LoadInPieces(std::string_view bytes, const std::vector<struct Piece>& pieces);
    // Hands the mapped file's pages in [begin, end) back; they are read again if touched.
    void Release(size_t begin, size_t end) const;
    void ReadNamespaces(const pugi::xml_node& el, FileScope& scope);
    void ReadModelsOrAliases(const pugi::xml_node& el, FileScope& scope, std::string& modelUri);
    void ReadNodes(const pugi::xml_node& parent, const FileScope& scope);

    // The phases of Build.
    struct Edges {
        std::vector<std::vector<size_t>> children;
        std::vector<size_t> presentParents, absentParents;
        std::vector<size_t> presentSupertypes, absentSupertypes;
        std::vector<size_t> baseObjectSubtypes;
        size_t baseObjectType = kAbsent;
    };
    size_t Find(KeyId key) const { return key == kNoKey ? kAbsent : nodeOfKey_[key]; }
    size_t FindCore(uint32_t id) const { return Find(IdOf(CoreKey(id))); }
    std::vector<bool> HierarchicalTypes() const;
    Edges CollectEdges(const std::vector<bool>& hierarchical) const;
    std::vector<std::vector<size_t>> Roots(const Edges& edges) const;
    std::vector<Node> Place(const std::vector<std::vector<size_t>>& roots, const Edges& edges, size_t base,
                            std::vector<size_t>& index);
    Hierarchy MakeHierarchy(const std::vector<std::vector<size_t>>& roots, const std::vector<size_t>& index) const;

    std::vector<SourceFile> files_;
    std::vector<std::string> namespaces_{std::string(kCoreNamespaceUri)};
    // A deque: growing it never holds the old and the new array at once, which for a large
    // model would be the peak of the load.
    std::deque<ParsedNode> nodes_;
    std::unordered_map<std::string, KeyId> ids_;
    std::vector<size_t> nodeOfKey_;  // by KeyId: the parsed node, or kAbsent
    std::string lastModelUri_;
    ptrdiff_t base_ = 0;  // where in the document the piece being read begins
    std::string_view mapped_;  // the file being read, while it is mapped
};

uint32_t Loader::NamespaceIndex(std::string_view uri)
{
    for (size_t i = 0; i < namespaces_.size(); ++i) {
        if (namespaces_[i] == uri) return static_cast<uint32_t>(i);
    }
    namespaces_.emplace_back(uri);
    return static_cast<uint32_t>(namespaces_.size() - 1);
}

std::string Loader::ParseNodeId(std::string_view text, const FileScope& scope, size_t line)
{
    auto quoted = [text] { return "'" + std::string(text) + "'"; };
    std::string_view rest = text;
    uint32_t ns = 0;
    if (rest.substr(0, 3) == "ns=") {
        size_t semi = rest.find(';');
        std::string_view digits = rest.substr(3, semi == std::string_view::npos ? std::string_view::npos : semi - 3);
        if (semi == std::string_view::npos || digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos) {
            Fail(line, "malformed NodeId " + quoted() + ": bad namespace index");
        }
        uint32_t local = static_cast<uint32_t>(std::stoul(std::string(digits)));
        if (local >= scope.nsMap.size()) {
            Fail(line, "malformed NodeId " + quoted() + ": namespace index " + std::to_string(local) +
                           " is not in the file's NamespaceUris");
        }
        ns = scope.nsMap[local];
        rest.remove_prefix(semi + 1);
    } else if (rest.substr(0, 4) == "nsu=") {
        size_t semi = rest.find(';');
        if (semi == std::string_view::npos || semi == 4)
            Fail(line, "malformed NodeId " + quoted() + ": bad namespace URI");
        // A namespace no file lists still gets an index of its own, so its nodes stay apart.
        ns = NamespaceIndex(rest.substr(4, semi - 4));
        rest.remove_prefix(semi + 1);
    }
    if (rest.size() < 3 || rest[1] != '=') Fail(line, "malformed NodeId " + quoted());
    char kind = rest[0];
    std::string_view id = rest.substr(2);
    switch (kind) {
        case 'i': {
            if (id.size() > 10 || id.find_first_not_of("0123456789") != std::string_view::npos) {
                Fail(line, "malformed NodeId " + quoted() + ": numeric identifier expected");
            }
            unsigned long long v = std::stoull(std::string(id));
            if (v > UINT32_MAX) Fail(line, "malformed NodeId " + quoted() + ": numeric identifier out of range");
            return GlobalKey(ns, 'i', std::to_string(v));
        }
        case 's':
            return GlobalKey(ns, 's', id);
        case 'g': {
            static const char kShape[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
            std::string guid(id);
            bool ok = guid.size() == sizeof kShape - 1;
            for (size_t i = 0; ok && i < guid.size(); ++i) {
                ok = kShape[i] == '-' ? guid[i] == '-' : std::isxdigit(static_cast<unsigned char>(guid[i])) != 0;
                guid[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(guid[i])));
            }
            if (!ok) Fail(line, "malformed NodeId " + quoted() + ": GUID identifier expected");
            return GlobalKey(ns, 'g', guid);
        }
        case 'b':
            if (id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
                std::string_view::npos) {
                Fail(line, "malformed NodeId " + quoted() + ": base64 identifier expected");
            }
            return GlobalKey(ns, 'b', id);
        default:
            Fail(line, "malformed NodeId " + quoted());
    }
}

// A NodeId written either as an alias of this file or as a NodeId.
KeyId Loader::Resolve(std::string_view raw, const FileScope& scope, size_t line, const char* what)
{
    std::string_view text = Trim(raw);
    if (text.empty()) Fail(line, std::string("empty ") + what);
    auto alias = scope.aliases.find(std::string(text));
    if (alias != scope.aliases.end()) return alias->second;
    bool looksLikeNodeId = text.substr(0, 3) == "ns=" || text.substr(0, 4) == "nsu=" ||
                           (text.size() >= 2 && text[1] == '=' && std::strchr("isgb", text[0]) != nullptr);
    if (!looksLikeNodeId) Fail(line, std::string(what) + " names unknown alias '" + std::string(text) + "'");
    return Intern(ParseNodeId(text, scope, line));
}

std::u16string Loader::ToText(std::string_view utf8, size_t line, const char* what) const
{
    std::u16string text;
    if (!Utf8ToUtf16(utf8, text)) Fail(line, std::string("invalid UTF-8 in ") + what);
    return text;
}

void Loader::LoadFile(const std::string& path)
{
    // Mapped, not read: the pages already parsed are handed back as the load goes on, so that the
    // file never has to be held whole beside the model being built from it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const size_t size = static_cast<size_t>(st.st_size);
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (mapped != MAP_FAILED) {
            struct Unmap {
                void* at;
                size_t size;
                ~Unmap() { ::munmap(at, size); }
            } unmap{mapped, size};
            const std::string_view bytes(static_cast<const char*>(mapped), size);
            std::string error;
            if (!CheckBeginsLikeXml(path, bytes.substr(0, 1 << 16), error)) throw LoadError{error};
            ::madvise(mapped, size, MADV_SEQUENTIAL);
            mapped_ = bytes;
            LoadDocument(path, bytes);
            mapped_ = {};
            return;
        }
    } else if (fd >= 0) {
        ::close(fd);
    }
    std::string bytes, error;
    if (!ReadNodeSetFile(path, bytes, error)) throw LoadError{error};
    LoadDocument(path, bytes);
}

void Loader::Release(size_t begin, size_t end) const
{
    if (mapped_.empty()) return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t from = (begin + page - 1) / page * page;
    const size_t to = std::min(end, mapped_.size()) / page * page;
    if (from < to) ::madvise(const_cast<char*>(mapped_.data()) + from, to - from, MADV_DONTNEED);
}

void Loader::LoadDocument(const std::string& name, std::string_view bytes)
{
    SourceFile& file = files_.emplace_back();
    file.path = name;
    file.text = bytes;
    struct Forget {
        SourceFile& file;
        ~Forget() { file.text = {}; }
    } forget{file};

    // About one NodeId for every few hundred bytes, in the published files and generated ones alike.
    ids_.reserve(ids_.size() + bytes.size() / 256);
    std::vector<Piece> pieces;
    if (ScanTopLevel(bytes, pieces)) {
        Release(0, bytes.size());
        LoadInPieces(bytes, pieces);
    } else {
        LoadWhole(bytes);
    }
}

// pugixml neither reads DTDs nor expands entities it was not built with, so a file cannot pull in
// external content or blow up through nested entity definitions.
constexpr unsigned kParseOptions = pugi::parse_default;

// The whole document at once: for what the scan of the top level does not take apart, so that
// pugixml's own message says what is wrong with it.
void Loader::LoadWhole(std::string_view bytes)
{
    base_ = 0;
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(bytes.data(), bytes.size(), kParseOptions, pugi::encoding_utf8);
    if (!parsed) {
        Fail(files_.back().LineOf(parsed.offset), std::string("not well-formed XML: ") + parsed.description());
    }
    pugi::xml_node root = doc.document_element();
    if (!root || LocalName(root) != "UANodeSet") {
        Fail(root ? LineOf(root) : 1,
             std::string("the root element is <") + (root ? root.name() : "") + ">, not <UANodeSet>");
    }
    FileScope scope;
    scope.nsMap.push_back(0);
    std::string modelUri;
    for (pugi::xml_node child : root.children()) {
        if (LocalName(child) == "NamespaceUris") {
            ReadNamespaces(child, scope);
            break;
        }
    }
    for (pugi::xml_node el : root.children()) ReadModelsOrAliases(el, scope, modelUri);
    if (modelUri.empty() && scope.nsMap.size() > 1) modelUri = namespaces_[scope.nsMap.back()];
    lastModelUri_ = std::move(modelUri);
    ReadNodes(root, scope);
}

// The document a piece at a time: the header elements first, then the nodes in slices of a few
// megabytes, each parsed as a fragment and dropped before the next, so that no DOM of the whole
// file is ever held.
void Loader::LoadInPieces(std::string_view bytes, const std::vector<Piece>& pieces)
{
    FileScope scope;
    scope.nsMap.push_back(0);
    std::string modelUri;
    // Each piece is copied for pugixml, so that the document's own bytes stay as they are for
    // counting lines.
    auto parse = [&](pugi::xml_document& doc, uint32_t begin, uint32_t end) {
        base_ = begin;
        const unsigned options = kParseOptions | pugi::parse_fragment;
        pugi::xml_parse_result parsed =
            doc.load_buffer(bytes.data() + begin, end - begin, options, pugi::encoding_utf8);
        if (!parsed) {
            Fail(files_.back().LineOf(parsed.offset + begin),
                 std::string("not well-formed XML: ") + parsed.description());
        }
    };
    for (const Piece& piece : pieces) {
        if (piece.kind != Piece::Kind::Namespaces) continue;
        pugi::xml_document doc;
        parse(doc, piece.begin, piece.end);
        ReadNamespaces(doc.first_child(), scope);
        break;
    }
    for (const Piece& piece : pieces) {
        if (piece.kind != Piece::Kind::Header) continue;
        pugi::xml_document doc;
        parse(doc, piece.begin, piece.end);
        ReadModelsOrAliases(doc.first_child(), scope, modelUri);
    }
    if (modelUri.empty() && scope.nsMap.size() > 1) modelUri = namespaces_[scope.nsMap.back()];
    lastModelUri_ = std::move(modelUri);

    constexpr uint32_t kSlice = 4u << 20;
    for (size_t i = 0; i < pieces.size();) {
        size_t j = i;
        while (j < pieces.size() && (j == i || pieces[j].end - pieces[i].begin <= kSlice)) ++j;
        // The header elements were read already and are parsed again only as bytes in between.
        pugi::xml_document doc;
        parse(doc, pieces[i].begin, pieces[j - 1].end);
        ReadNodes(doc, scope);
        Release(pieces[i].begin, pieces[j - 1].end);
        i = j;
    }
}

void Loader::ReadNamespaces(const pugi::xml_node& el, FileScope& scope)
{
    for (pugi::xml_node uri : el.children()) {
        if (uri.type() != pugi::node_element || LocalName(uri) != "Uri") continue;
        std::string_view text = Trim(uri.child_value());
        if (text.empty()) Fail(LineOf(uri), "empty namespace URI");
        scope.nsMap.push_back(NamespaceIndex(text));
    }
}

void Loader::ReadModelsOrAliases(const pugi::xml_node& el, FileScope& scope, std::string& modelUri)
{
    if (LocalName(el) == "Models") {
        if (!modelUri.empty()) return;
        for (pugi::xml_node model : el.children()) {
            if (LocalName(model) == "Model" && model.attribute("ModelUri")) {
                modelUri = model.attribute("ModelUri").value();
                break;
            }
        }
    } else if (LocalName(el) == "Aliases") {
        for (pugi::xml_node alias : el.children()) {
            if (alias.type() != pugi::node_element || LocalName(alias) != "Alias") continue;
            std::string name = alias.attribute("Alias").value();
            if (name.empty()) Fail(LineOf(alias), "alias without a name");
            scope.aliases[name] = Intern(ParseNodeId(Trim(alias.child_value()), scope, LineOf(alias)));
        }
    }
}

void Loader::ReadNodes(const pugi::xml_node& parent, const FileScope& scope)
{
    for (pugi::xml_node el : parent.children()) {
        if (el.type() != pugi::node_element) continue;
        if (auto cls = NodeClassOf(LocalName(el))) ParseNode(el, *cls, scope);
    }
}

void Loader::ParseNode(const pugi::xml_node& el, NodeClass cls, const FileScope& scope)
{
    const size_t line = LineOf(el);
    pugi::xml_attribute idAttr = el.attribute("NodeId");
    if (!idAttr) Fail(line, std::string("<") + el.name() + "> without a NodeId");
    ParsedNode node;
    node.key = Resolve(idAttr.value(), scope, line, "NodeId");
    node.cls = cls;
    node.file = static_cast<uint32_t>(files_.size() - 1);
    node.line = static_cast<uint32_t>(line);

    pugi::xml_attribute browse = el.attribute("BrowseName");
    if (!browse || !*browse.value()) Fail(line, "node " + std::string(idAttr.value()) + " has no BrowseName");
    std::string_view name = browse.value();
    size_t colon = name.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        name.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos) {
        name.remove_prefix(colon + 1);
    }
    node.name = ToText(name, line, "BrowseName");

    for (pugi::xml_node child : el.children()) {
        std::string_view what = LocalName(child);
        if (what == "DisplayName") {
            const size_t dline = LineOf(child);
            std::optional<uint32_t> lcid = LcidOfLocale(Trim(child.attribute("Locale").value()));
            // An unknown locale still carries a name: keep it as the invariant text unless there is one.
            uint32_t key = lcid.value_or(kLcidInvariant);
            if (!FindText(node.displayName, key)) {
                node.displayName.byLcid.emplace_back(key, ToText(child.child_value(), dline, "DisplayName"));
            }
        } else if (what == "References") {
            for (pugi::xml_node ref : child.children()) {
                if (ref.type() != pugi::node_element || LocalName(ref) != "Reference") continue;
                const size_t rline = LineOf(ref);
                pugi::xml_attribute type = ref.attribute("ReferenceType");
                if (!type) Fail(rline, "reference without a ReferenceType");
                ParsedRef r;
                r.type = Resolve(type.value(), scope, rline, "ReferenceType");
                r.target = Resolve(ref.child_value(), scope, rline, "reference target");
                std::string_view fwd = Trim(ref.attribute("IsForward").value());
                if (fwd.empty() || fwd == "true" || fwd == "1") {
                    r.forward = true;
                } else if (fwd == "false" || fwd == "0") {
                    r.forward = false;
                } else {
                    Fail(rline, "IsForward is '" + std::string(fwd) + "', not true or false");
                }
                node.refs.push_back(std::move(r));
            }
        }
    }
    if (node.displayName.byLcid.empty()) node.displayName.byLcid.emplace_back(kLcidInvariant, node.name);

    if (nodeOfKey_[node.key] != kAbsent) {
        const ParsedNode& first = nodes_[nodeOfKey_[node.key]];
        Fail(line, "node " + std::string(idAttr.value()) + " is defined twice (first at " + files_[first.file].path +
                       ":" + std::to_string(first.line) + ")");
    }
    nodeOfKey_[node.key] = nodes_.size();
    nodes_.push_back(std::move(node));
}

// Which reference types are hierarchical: Organizes, HasProperty, and HasComponent with every
// subtype that the loaded reference types declare, however deep.
std::vector<bool> Loader::HierarchicalTypes() const
{
    const KeyId hasSubtype = IdOf(CoreKey(kHasSubtype));
    std::unordered_map<KeyId, std::vector<KeyId>> subtypesOf;
    for (const ParsedNode& node : nodes_) {
        if (node.cls != NodeClass::ReferenceType) continue;
        for (const ParsedRef& r : node.refs) {
            if (r.type != hasSubtype) continue;
            if (r.forward) {
                subtypesOf[node.key].push_back(r.target);
            } else {
                subtypesOf[r.target].push_back(node.key);
            }
        }
    }
    std::vector<bool> hierarchical(nodeOfKey_.size(), false);
    for (uint32_t core : {kOrganizes, kHasProperty}) {
        if (KeyId id = IdOf(CoreKey(core)); id != kNoKey) hierarchical[id] = true;
    }
    std::deque<KeyId> pending;
    if (KeyId id = IdOf(CoreKey(kHasComponent)); id != kNoKey) pending.push_back(id);
    while (!pending.empty()) {
        const KeyId t = pending.front();
        pending.pop_front();
        if (hierarchical[t]) continue;
        hierarchical[t] = true;
        if (auto it = subtypesOf.find(t); it != subtypesOf.end()) {
            pending.insert(pending.end(), it->second.begin(), it->second.end());
        }
    }
    return hierarchical;
}

// Edges, each once, in the order they are first written; children lists mix hierarchical
// children and (for object types) subtypes.
Loader::Edges Loader::CollectEdges(const std::vector<bool>& hierarchical) const
{
    const size_t n = nodes_.size();
    const KeyId hasSubtype = IdOf(CoreKey(kHasSubtype));
    Edges edges;
    edges.children.resize(n);
    edges.presentParents.assign(n, 0);
    edges.absentParents.assign(n, 0);
    edges.presentSupertypes.assign(n, 0);
    edges.absentSupertypes.assign(n, 0);
    edges.baseObjectType = FindCore(kBaseObjectType);
    std::unordered_set<uint64_t> seen;
    auto link = [&](size_t parent, size_t child) {
        if (seen.insert((static_cast<uint64_t>(parent) << 32) | child).second) edges.children[parent].push_back(child);
    };
    for (size_t self = 0; self < n; ++self) {
        for (const ParsedRef& r : nodes_[self].refs) {
            const bool isHier = hierarchical[r.type];
            if (!isHier && r.type != hasSubtype) continue;
            const size_t other = Find(r.target);
            const size_t parent = r.forward ? self : other;
            const size_t child = r.forward ? other : self;
            if (child == kAbsent) continue;
            if (isHier) {
                ++(parent == kAbsent ? edges.absentParents : edges.presentParents)[child];
                if (parent != kAbsent) link(parent, child);
                continue;
            }
            if (nodes_[child].cls != NodeClass::ObjectType) continue;
            if (parent == kAbsent) {
                ++edges.absentSupertypes[child];
                continue;
            }
            if (nodes_[parent].cls != NodeClass::ObjectType) continue;
            ++edges.presentSupertypes[child];
            auto& base = edges.baseObjectSubtypes;
            if (parent == edges.baseObjectType && std::find(base.begin(), base.end(), child) == base.end()) {
                base.push_back(child);
            }
            link(parent, child);
        }
    }
    return edges;
}

// The roots of the two views: instances under Objects or whose every hierarchical parent is in a
// model not loaded; object types under BaseObjectType or whose supertype is not loaded.
std::vector<std::vector<size_t>> Loader::Roots(const Edges& edges) const
{
    const size_t n = nodes_.size();
    std::vector<std::vector<size_t>> roots(2);
    auto addRoot = [](std::vector<size_t>& list, size_t node) {
        if (std::find(list.begin(), list.end(), node) == list.end()) list.push_back(node);
    };
    if (size_t objects = FindCore(kObjectsFolder); objects != kAbsent) {
        for (size_t c : edges.children[objects]) addRoot(roots[0], c);
    }
    for (size_t i = 0; i < n; ++i) {
        if (IsInstance(nodes_[i].cls) && edges.presentParents[i] == 0 && edges.absentParents[i] > 0) {
            addRoot(roots[0], i);
        }
    }
    for (size_t c : edges.baseObjectSubtypes) addRoot(roots[1], c);
    for (size_t i = 0; i < n; ++i) {
        if (nodes_[i].cls == NodeClass::ObjectType && i != edges.baseObjectType && edges.presentSupertypes[i] == 0 &&
            edges.absentSupertypes[i] > 0) {
            addRoot(roots[1], i);
        }
    }
    return roots;
}

// Breadth-first from the roots, views in order: a node gets its index and its path parent where
// it is first reached; nodes reached from neither view are left out of the model. The parsed
// names and texts move into the placed nodes.
std::vector<Node> Loader::Place(const std::vector<std::vector<size_t>>& roots, const Edges& edges, size_t base,
                                std::vector<size_t>& index)
{
    const size_t n = nodes_.size();
    index.assign(n, kAbsent);
    std::vector<Node> placed;
    placed.reserve(n);  // at most every parsed node: no regrowing, no slack beyond the unplaced
    std::deque<size_t> queue;
    auto place = [&](size_t p, size_t parent) {
        index[p] = base + placed.size();
        Node& node = placed.emplace_back();
        node.name = std::move(nodes_[p].name);
        node.displayName = std::move(nodes_[p].displayName);
        node.pathParent = parent == kAbsent ? kNoNode : static_cast<NodeIndex>(index[parent]);
        queue.push_back(p);
    };
    for (const auto& viewRoots : roots) {
        for (size_t r : viewRoots) {
            if (index[r] == kAbsent) place(r, kAbsent);
        }
        while (!queue.empty()) {
            size_t p = queue.front();
            queue.pop_front();
            for (size_t c : edges.children[p]) {
                if (index[c] == kAbsent) place(c, p);
            }
        }
    }
    for (size_t p = 0; p < n; ++p) {
        if (index[p] == kAbsent) continue;
        Node& node = placed[index[p] - base];
        node.children.reserve(edges.children[p].size());
        for (size_t c : edges.children[p]) node.children.push_back(static_cast<NodeIndex>(index[c]));
    }
    return placed;
}

// One hierarchy named after the last file's model, with the Objects and Types views.
Hierarchy Loader::MakeHierarchy(const std::vector<std::vector<size_t>>& roots, const std::vector<size_t>& index) const
{
    Hierarchy hierarchy;
    std::u16string name;
    if (!Utf8ToUtf16(lastModelUri_.empty() ? files_.back().path : lastModelUri_, name)) name = u"NodeSet";
    hierarchy.name = name;
    hierarchy.displayName.byLcid.emplace_back(kLcidInvariant, std::move(name));
    static const char16_t* const kViewNames[] = {u"Objects", u"Types"};
    for (size_t v = 0; v < 2; ++v) {
        View view;
        view.name = kViewNames[v];
        view.displayName.byLcid.emplace_back(kLcidInvariant, view.name);
        for (size_t r : roots[v]) view.roots.push_back(static_cast<NodeIndex>(index[r]));
        hierarchy.views.push_back(std::move(view));
    }
    return hierarchy;
}

void Loader::Build(Model& out)
{
    std::vector<size_t> index;
    std::vector<std::vector<size_t>> roots;
    std::vector<Node> placed;
    const size_t base = out.nodes.size();
    {
        const Edges edges = CollectEdges(HierarchicalTypes());
        roots = Roots(edges);
        placed = Place(roots, edges, base, index);
    }
    Hierarchy hierarchy = MakeHierarchy(roots, index);
    if (base + placed.size() > UINT32_MAX) throw LoadError{files_.back().path + ":0: too many nodes"};
    // What was parsed has moved into the placed nodes or is no longer needed: dropped before the
    // model takes them, so that the two are not held at once.
    nodes_ = {};
    ids_ = {};
    nodeOfKey_ = {};
    index = {};

    // Everything that can throw is done; what follows only moves into reserved room.
    out.hierarchies.reserve(out.hierarchies.size() + 1);
    if (out.nodes.empty()) {
        out.nodes = std::move(placed);
    } else {
        out.nodes.reserve(base + placed.size());
        std::move(placed.begin(), placed.end(), std::back_inserter(out.nodes));
    }
    out.hierarchies.push_back(std::move(hierarchy));
}

template <typename Source, typename LoadOne>
bool LoadAll(const std::vector<Source>& sources, Model& out, std::string& error, LoadOne loadOne)
{
    if (sources.empty()) {
        error = "no NodeSet file given";
        return false;
    }
    try {
        Loader loader;
        for (const Source& source : sources) loadOne(loader, source);
        loader.Build(out);
    } catch (const LoadError& e) {
        error = e.text;
        return false;
    }
    return true;
}

}  // namespace

// False with `error` when the first bytes that are not white space (after a UTF-8 byte order mark)
// are there and are not '<'.
static bool CheckBeginsLikeXml(const std::string& path, std::string_view head, std::string& error)
{
    size_t i = head.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    size_t lines = 1;
    for (; i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n'); ++i) {
        if (head[i] == '\n') ++lines;
    }
    if (i == head.size() || head[i] == '<') return true;
    char shown[8];
    std::snprintf(shown, sizeof shown, "0x%02X", static_cast<unsigned char>(head[i]));
    error = path + ":" + std::to_string(lines) + ": not XML: the document begins with the byte " + shown +
            " where '<' is expected";
    return false;
}

bool ReadNodeSetFile(const std::string& path, std::string& bytes, std::string& error, std::string_view until)
{
    bytes.clear();
    auto fail = [&](size_t line, const std::string& what) {
        error = path + ":" + std::to_string(line) + ": " + what;
        bytes.clear();
        bytes.shrink_to_fit();
        return false;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(0, std::string("cannot open the file: ") + std::strerror(errno));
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
        bytes.resize(had + static_cast<size_t>(in.gcount()));
        if (in.bad()) return fail(0, "cannot read the file");
        if (!looked) {
            size_t i = had;
            if (had == 0 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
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
        if (!until.empty()) {
            const size_t from = had >= until.size() ? had - until.size() : 0;
            if (bytes.find(until, from) != std::string::npos) break;
        }
        if (in.eof()) break;
    }
    return true;
}

bool LoadNodeSets(const std::vector<std::string>& files, Model& out, std::string& error)
{
    return LoadAll(files, out, error, [](Loader& loader, const std::string& file) { loader.LoadFile(file); });
}

bool LoadNodeSetBuffers(const std::vector<NodeSetBuffer>& buffers, Model& out, std::string& error)
{
    return LoadAll(buffers, out, error,
                   [](Loader& loader, const NodeSetBuffer& buffer) { loader.LoadBuffer(buffer.name, buffer.bytes); });
}

bool LoadNodeSetBuffer(std::string_view bytes, const std::string& name, Model& out, std::string& error)
{
    return LoadNodeSetBuffers({NodeSetBuffer{name, bytes}}, out, error);
}

}  // namespace sim::plant
