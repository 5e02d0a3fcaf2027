// The reader of OPC UA NodeSet2 XML files: parsing, the namespace remap and the header of
// models; the nodes it reads are placed by placing.cpp.
#include "sim/models/nodeset.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "sim/common/utf.h"
#include "sim/models/locales.h"
#include "sim/models/nodeset_xml.h"
#include "sim/models/placing.h"
#include "sim/models/xmlfile.h"
#include "sim/sys/mappedfile.h"

namespace sim::plant {
namespace {

using namespace xml;  // NOLINT(google-build-using-namespace): the element helpers of the readers
using namespace opcua;  // NOLINT(google-build-using-namespace): the placing's words are this reader's

constexpr std::string_view kCoreNamespaceUri = "http://opcfoundation.org/UA/";

// The error of a file changed by another process while it was loaded: nothing read of it holds.
constexpr const char* kChangedWhileRead = ": changed while it was read";

// Thrown inside the loader only; LoadNodeSets turns it into the caller's error text.
struct LoadError {
    std::string text;
};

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
        throw LoadError{m_files.back().path + ":" + std::to_string(line) + ": " + what};
    }
    size_t LineOf(const pugi::xml_node& n) const { return m_files.back().LineOf(n.offset_debug() + m_base); }
    uint32_t NamespaceIndex(std::string_view uri);
    std::string ParseNodeId(std::string_view text, const FileScope& scope, size_t line);
    KeyId Resolve(std::string_view text, const FileScope& scope, size_t line, const char* what);
    KeyId Intern(std::string key)
    {
        auto [it, fresh] = m_ids.emplace(std::move(key), static_cast<KeyId>(m_nodeOfKey.size()));
        if (fresh) m_nodeOfKey.push_back(kAbsent);
        return it->second;
    }
    KeyId IdOf(const std::string& key) const
    {
        auto it = m_ids.find(key);
        return it == m_ids.end() ? kNoKey : it->second;
    }
    std::u16string ToText(std::string_view utf8, size_t line, const char* what) const;
    void ParseNode(const pugi::xml_node& el, NodeClass cls, const FileScope& scope);
    void LoadDocument(const std::string& name, std::string_view bytes, bool onDisk = false);
    void LoadWhole(std::string_view bytes);
    void LoadInPieces(std::string_view bytes, const std::vector<xml::Piece>& pieces);
    // Hands the mapped file's pages in [begin, end) back; they are read again if touched.
    void Release(size_t begin, size_t end) const;
    // Stops the load of a mapped file that shrank under the read (cheap enough for every slice).
    void StopIfFaulted() const;
    void ReadNamespaces(const pugi::xml_node& el, FileScope& scope);
    void ReadModelsOrAliases(const pugi::xml_node& el, FileScope& scope, std::string& modelUri);
    void ReadNodes(const pugi::xml_node& parent, const FileScope& scope);

    std::u16string HierarchyName() const;

    std::vector<SourceFile> m_files;
    // The model set's namespace table, and each URI's index in it. A deque, so that the keys of
    // the index, views of its strings, stay where they are as it grows.
    std::deque<std::string> m_namespaces{std::string(kCoreNamespaceUri)};
    std::unordered_map<std::string_view, uint32_t> m_namespaceIndex{{m_namespaces.front(), 0}};
    std::deque<ParsedNode> m_nodes;  // as the placing takes them (ParsedSet)
    std::unordered_map<std::string, KeyId> m_ids;
    std::vector<size_t> m_nodeOfKey;  // by KeyId: the parsed node, or kAbsent
    std::string m_lastModelUri;
    ptrdiff_t m_base = 0;  // where in the document the piece being read begins
    const sys::MappedFile* m_mapped = nullptr;  // the file being read, while it is mapped
};

uint32_t Loader::NamespaceIndex(std::string_view uri)
{
    if (auto it = m_namespaceIndex.find(uri); it != m_namespaceIndex.end()) return it->second;
    const auto index = static_cast<uint32_t>(m_namespaces.size());
    m_namespaceIndex.emplace(m_namespaces.emplace_back(uri), index);
    return index;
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
    // Mapped, not read: the pages already parsed are handed back as the load goes on.
    sys::MappedFile mapped;
    if (mapped.Map(path)) {
        m_mapped = &mapped;
        struct Forget {
            const sys::MappedFile*& mapped;
            ~Forget() { mapped = nullptr; }
        } forget{m_mapped};
        // Whatever went wrong in a file that changed under the read says so, not what the change
        // made of its bytes.
        try {
            std::string error;
            if (!xml::CheckBeginsLikeXml(path, mapped.Bytes().substr(0, kHeadBytes), error)) throw LoadError{error};
            LoadDocument(path, mapped.Bytes(), true);
        } catch (const LoadError&) {
            if (mapped.Changed()) throw LoadError{path + kChangedWhileRead};
            throw;
        }
        if (mapped.Changed()) throw LoadError{path + kChangedWhileRead};
        return;
    }
    std::string bytes, error;
    if (!xml::ReadFile(path, bytes, error)) throw LoadError{error};
    LoadDocument(path, bytes, true);
}

void Loader::StopIfFaulted() const
{
    if (m_mapped && m_mapped->Faulted()) throw LoadError{m_files.back().path + kChangedWhileRead};
}

void Loader::Release(size_t begin, size_t end) const
{
    if (m_mapped) m_mapped->Release(begin, end);
}

void Loader::LoadDocument(const std::string& name, std::string_view bytes, bool onDisk)
{
    SourceFile& file = m_files.emplace_back();
    file.path = name;
    file.onDisk = onDisk;
    file.text = bytes;
    struct Forget {
        SourceFile& file;
        ~Forget() { file.text = {}; }
    } forget{file};
    std::string error;

    // Characters that XML does not allow pass through the parser (a reference to U+0000 even cuts
    // the text it is in short), so they are refused here, wherever they are.
    if (size_t at = 0; xml::FindForbiddenCharacter(bytes, at, error)) {
        StopIfFaulted();
        Fail(file.LineOf(static_cast<ptrdiff_t>(at)), "not well-formed XML: " + error);
    }
    StopIfFaulted();

    // About one NodeId for every few hundred bytes, in the published files and generated ones alike.
    m_ids.reserve(m_ids.size() + bytes.size() / 256);
    std::vector<xml::Piece> pieces;
    const bool scanned = xml::ScanTopLevel(bytes, pieces);
    StopIfFaulted();
    if (scanned) {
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
    m_base = 0;
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(bytes.data(), bytes.size(), kParseOptions, pugi::encoding_utf8);
    if (!parsed) {
        Fail(m_files.back().LineOf(parsed.offset), std::string("not well-formed XML: ") + parsed.description());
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
    if (modelUri.empty() && scope.nsMap.size() > 1) modelUri = m_namespaces[scope.nsMap.back()];
    m_lastModelUri = std::move(modelUri);
    ReadNodes(root, scope);
}

// The document a piece at a time: the header elements first, then the nodes in slices of a few
// megabytes, each parsed as a fragment and dropped before the next, so that no DOM of the whole
// file is ever held.
void Loader::LoadInPieces(std::string_view bytes, const std::vector<xml::Piece>& pieces)
{
    FileScope scope;
    scope.nsMap.push_back(0);
    std::string modelUri;
    // Each piece is copied for pugixml, so that the document's own bytes stay as they are for
    // counting lines.
    auto parse = [&](pugi::xml_document& doc, uint32_t begin, uint32_t end) {
        m_base = begin;
        const unsigned options = kParseOptions | pugi::parse_fragment;
        pugi::xml_parse_result parsed =
            doc.load_buffer(bytes.data() + begin, end - begin, options, pugi::encoding_utf8);
        if (!parsed) {
            Fail(m_files.back().LineOf(parsed.offset + begin),
                 std::string("not well-formed XML: ") + parsed.description());
        }
    };
    for (const xml::Piece& piece : pieces) {
        if (piece.kind != xml::Piece::Kind::Namespaces) continue;
        pugi::xml_document doc;
        parse(doc, piece.begin, piece.end);
        ReadNamespaces(doc.first_child(), scope);
        break;
    }
    for (const xml::Piece& piece : pieces) {
        if (piece.kind != xml::Piece::Kind::Header) continue;
        pugi::xml_document doc;
        parse(doc, piece.begin, piece.end);
        ReadModelsOrAliases(doc.first_child(), scope, modelUri);
    }
    if (modelUri.empty() && scope.nsMap.size() > 1) modelUri = m_namespaces[scope.nsMap.back()];
    m_lastModelUri = std::move(modelUri);

    constexpr uint32_t kSlice = 4u << 20;
    for (size_t i = 0; i < pieces.size();) {
        size_t j = i;
        while (j < pieces.size() && (j == i || pieces[j].end - pieces[i].begin <= kSlice)) ++j;
        // The header elements were read already and are parsed again only as bytes in between.
        pugi::xml_document doc;
        parse(doc, pieces[i].begin, pieces[j - 1].end);
        StopIfFaulted();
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
    m_files.back().nsMap = scope.nsMap;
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
            m_files.back().aliases.emplace_back(name, std::string(Trim(alias.child_value())));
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
    node.file = static_cast<uint32_t>(m_files.size() - 1);
    node.line = static_cast<uint32_t>(line);
    node.offset = static_cast<uint64_t>(el.offset_debug() + m_base);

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

    if (m_nodeOfKey[node.key] != kAbsent) {
        const ParsedNode& first = m_nodes[m_nodeOfKey[node.key]];
        Fail(line, "node " + std::string(idAttr.value()) + " is defined twice (first at " + m_files[first.file].path +
                       ":" + std::to_string(first.line) + ")");
    }
    m_nodeOfKey[node.key] = m_nodes.size();
    m_nodes.push_back(std::move(node));
}

// One hierarchy named after the last file's model (its file name when it names none).
std::u16string Loader::HierarchyName() const
{
    std::u16string name;
    if (!Utf8ToUtf16(m_lastModelUri.empty() ? m_files.back().path : m_lastModelUri, name)) name = u"NodeSet";
    return name;
}

void Loader::Build(Model& out)
{
    const size_t base = out.nodes.size();
    Placed placed =
        PlaceNodes({m_nodes, m_nodeOfKey, [this](uint32_t id) { return IdOf(CoreKey(id)); }}, base, HierarchyName());
    if (base + placed.nodes.size() > UINT32_MAX) throw LoadError{m_files.back().path + ":0: too many nodes"};
    // Where each placed node was read, and its NodeId's hash, so that it can be read again.
    auto files = std::make_shared<LoadedFiles>();
    files->first = static_cast<NodeIndex>(base);
    files->namespaces.assign(m_namespaces.begin(), m_namespaces.end());
    for (const SourceFile& file : m_files) {
        LoadedFiles::File& kept = files->files.emplace_back();
        kept.path = file.path;
        kept.onDisk = file.onDisk;
        kept.nsMap = file.nsMap.empty() ? std::vector<uint32_t>{0} : file.nsMap;
        kept.aliases = file.aliases;
    }
    {
        std::vector<uint64_t> hashOfKey(m_nodeOfKey.size(), 0);
        for (const auto& [key, id] : m_ids) hashOfKey[id] = KeyHash(key);
        files->place.reserve(placed.parsed.size());
        files->key.reserve(placed.parsed.size());
        std::vector<bool> isPlaced(m_nodes.size(), false);
        for (size_t p : placed.parsed) {
            const ParsedNode& node = m_nodes[p];
            files->place.push_back(static_cast<uint64_t>(node.file) << 40 | (node.offset & ((1ull << 40) - 1)));
            files->key.push_back(hashOfKey[node.key]);
            isPlaced[p] = true;
        }
        // The nodes no view reaches, so that details can still say what a reference to one names.
        for (size_t p = 0; p < m_nodes.size(); ++p) {
            if (isPlaced[p]) continue;
            const ParsedNode& node = m_nodes[p];
            files->unplacedPlace.push_back(static_cast<uint64_t>(node.file) << 40 | (node.offset & ((1ull << 40) - 1)));
            files->unplacedKey.push_back(hashOfKey[node.key]);
        }
        placed.parsed = {};
    }
    out.loaded.reserve(out.loaded.size() + 1);
    // What was parsed has moved into the placed nodes or is no longer needed: dropped before the
    // model takes them, so that the two are not held at once.
    m_nodes = {};
    m_ids = {};
    m_nodeOfKey = {};
    AppendPlaced(std::move(placed), out);
    out.loaded.push_back(std::move(files));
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

bool LoadNodeSetSources(const std::vector<ModelSource>& sources, Model& out, std::string& error)
{
    return LoadAll(sources, out, error, [](Loader& loader, const ModelSource& source) {
        if (source.bytes) {
            loader.LoadBuffer(source.name, *source.bytes);
        } else {
            loader.LoadFile(source.name);
        }
    });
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
