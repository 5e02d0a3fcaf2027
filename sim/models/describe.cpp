// What the model knows of a node: its texts and places for every node, and for a node loaded from
// a file what its element there says, read again from the file when asked.
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "sim/common/utf.h"
#include "sim/models/describe.h"
#include "sim/models/refs.h"
#include "sim/models/search_index.h"

namespace sim::plant {

namespace {

constexpr size_t kMaxElement = 64u << 20;  // a node's element is never near this

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string_view LocalName(const pugi::xml_node& node)
{
    std::string_view name = node.name();
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name)
{
    for (pugi::xml_node child : parent.children()) {
        if (child.type() == pugi::node_element && LocalName(child) == name) return child;
    }
    return {};
}

// The bytes of the element that begins at `offset` of the file (at or just after its '<'), or
// nothing when the file cannot be read or does not hold an element there any more.
std::optional<std::string> ReadElement(const std::string& path, uint64_t offset)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const uint64_t from = offset > 0 ? offset - 1 : 0;
    in.seekg(static_cast<std::streamoff>(from));
    if (!in) return std::nullopt;
    std::string bytes;
    std::string name;
    std::string closing;
    size_t searchedTo = 0;
    char buffer[1 << 16];
    for (;;) {
        in.read(buffer, sizeof buffer);
        const std::streamsize got = in.gcount();
        if (got <= 0) return std::nullopt;
        bytes.append(buffer, static_cast<size_t>(got));
        if (name.empty()) {
            const size_t lt = bytes.find('<');
            if (lt == std::string::npos || lt > 1) return std::nullopt;
            if (lt > 0) bytes.erase(0, lt);
            size_t end = 1;
            while (end < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[end])) && bytes[end] != '>' &&
                   bytes[end] != '/') {
                ++end;
            }
            if (end == bytes.size()) continue;
            name = bytes.substr(1, end - 1);
            closing = "</" + name;
            // A start tag that closes itself is the whole element: '>' outside quotes, after '/'.
            char quote = 0;
            for (size_t i = end; i < bytes.size(); ++i) {
                const char c = bytes[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    if (bytes[i - 1] == '/') return bytes.substr(0, i + 1);
                    break;
                }
            }
        }
        const size_t at = bytes.find(closing, searchedTo);
        if (at != std::string::npos) {
            const size_t gt = bytes.find('>', at);
            if (gt != std::string::npos) return bytes.substr(0, gt + 1);
        }
        searchedTo = bytes.size() > closing.size() ? bytes.size() - closing.size() : 0;
        if (bytes.size() > kMaxElement || !in) return std::nullopt;
    }
}

struct FileNodeIds {
    const LoadedFiles& set;
    const LoadedFiles::File& file;

    // What an alias of the file stands for, or the text itself.
    std::string_view Unaliased(std::string_view text) const
    {
        for (const auto& [alias, id] : file.aliases) {
            if (alias == text) return id;
        }
        return text;
    }

    // The set's namespace index of a NodeId as the file writes it, and the rest after it.
    std::optional<uint32_t> Namespace(std::string_view& rest) const
    {
        if (rest.substr(0, 3) == "ns=") {
            const size_t semi = rest.find(';');
            if (semi == std::string_view::npos || semi == 3) return std::nullopt;
            uint32_t local = 0;
            for (char c : rest.substr(3, semi - 3)) {
                if (c < '0' || c > '9' || local > 100000) return std::nullopt;
                local = local * 10 + static_cast<uint32_t>(c - '0');
            }
            rest.remove_prefix(semi + 1);
            if (local >= file.nsMap.size()) return std::nullopt;
            return file.nsMap[local];
        }
        if (rest.substr(0, 4) == "nsu=") {
            const size_t semi = rest.find(';');
            if (semi == std::string_view::npos) return std::nullopt;
            const std::string_view uri = rest.substr(4, semi - 4);
            rest.remove_prefix(semi + 1);
            for (size_t i = 0; i < set.namespaces.size(); ++i) {
                if (set.namespaces[i] == uri) return static_cast<uint32_t>(i);
            }
            return std::nullopt;
        }
        return 0;
    }

    // The NodeId made global, as the loader keys it.
    std::optional<std::string> GlobalKey(std::string_view written) const
    {
        std::string_view rest = Unaliased(Trim(written));
        const std::optional<uint32_t> ns = Namespace(rest);
        if (!ns || rest.size() < 3 || rest[1] != '=') return std::nullopt;
        const char kind = rest[0];
        std::string id(rest.substr(2));
        if (kind == 'i') {
            if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos) {
                return std::nullopt;
            }
            id = std::to_string(std::stoull(id));
        } else if (kind == 'g') {
            for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (kind != 's' && kind != 'b') {
            return std::nullopt;
        }
        return std::to_string(*ns) + ";" + kind + "=" + id;
    }
};

// The node of the model whose NodeId has this hash, in any loaded set.
std::optional<NodeIndex> NodeOfKey(const Model& model, uint64_t hash)
{
    for (const auto& set : model.loaded) {
        const auto it = std::find(set->key.begin(), set->key.end(), hash);
        if (it != set->key.end()) return set->first + static_cast<NodeIndex>(it - set->key.begin());
    }
    return std::nullopt;
}

std::string InnerXml(const pugi::xml_node& node)
{
    std::ostringstream out;
    for (pugi::xml_node child : node.children()) child.print(out, "", pugi::format_raw);
    return out.str();
}

// A node's element, read again from its file, with what its NodeIds are read with.
struct Element {
    pugi::xml_document doc;
    pugi::xml_node el;
    const LoadedFiles* set = nullptr;
    const LoadedFiles::File* file = nullptr;
    uint64_t key = 0;
};

// False when the node was not read from a file that can be read again, or its element is no
// longer where it was (the file changed).
bool ReadNode(const Model& model, NodeIndex node, Element& out)
{
    const LoadedFiles* set = nullptr;
    for (const auto& loaded : model.loaded) {
        if (node >= loaded->first && node - loaded->first < loaded->place.size()) set = loaded.get();
    }
    if (!set) return false;
    const uint64_t place = set->place[node - set->first];
    const size_t fileIndex = static_cast<size_t>(place >> 40);
    if (fileIndex >= set->files.size() || !set->files[fileIndex].onDisk) return false;
    const LoadedFiles::File& file = set->files[fileIndex];
    const std::optional<std::string> bytes = ReadElement(file.path, place & ((1ull << 40) - 1));
    if (!bytes) return false;
    if (!out.doc.load_buffer(bytes->data(), bytes->size(), pugi::parse_default, pugi::encoding_utf8)) return false;
    out.el = out.doc.document_element();
    if (LocalName(out.el).substr(0, 2) != "UA" || !out.el.attribute("NodeId")) return false;
    out.set = set;
    out.file = &file;
    out.key = set->key[node - set->first];
    // The element must still be the node's: its NodeId has the node's hash.
    const std::optional<std::string> self = FileNodeIds{*set, file}.GlobalKey(out.el.attribute("NodeId").value());
    return self && KeyHash(*self) == out.key;
}

// How many elements of other nodes one description reads at most, to name the references that
// only the other end writes.
constexpr size_t kOtherEnds = 256;

// Fills what the node's element says, and the hierarchical references that only the node at the
// other end writes (the model's parents and children of the node). False when the node has no
// element to read (ReadNode).
bool FromFile(const Model& model, NodeIndex node, NodeDetails& details)
{
    Element element;
    if (!ReadNode(model, node, element)) return false;
    const pugi::xml_node& el = element.el;
    const LoadedFiles* set = element.set;
    const FileNodeIds ids{*set, *element.file};

    details.nodeId = el.attribute("NodeId").value();
    std::string_view rest = details.nodeId;
    if (const std::optional<uint32_t> ns = ids.Namespace(rest); ns && *ns < set->namespaces.size()) {
        details.namespaceUri = set->namespaces[*ns];
    }
    details.browseName = el.attribute("BrowseName").value();
    details.nodeClass = std::string(LocalName(el).substr(2));
    if (pugi::xml_attribute type = el.attribute("DataType")) details.dataType = type.value();
    if (pugi::xml_node value = Child(el, "Value")) details.value = InnerXml(value);
    if (pugi::xml_node description = Child(el, "Description")) details.description = description.child_value();

    auto typeName = [&](const FileNodeIds& at, std::string_view type) {
        const std::optional<std::string> typeKey = at.GlobalKey(type);
        if (type.find('=') != std::string_view::npos && typeKey) {
            // Written as a NodeId: the reference type's name when the model has it.
            if (const auto typeNode = NodeOfKey(model, KeyHash(*typeKey))) {
                return sim::utf::ToUtf8(model.nodes[*typeNode].name);
            }
        }
        return std::string(type);
    };
    const std::string hasTypeDefinition = "0;i=40";
    std::vector<std::pair<NodeIndex, bool>> listed;  // target, forward
    for (pugi::xml_node ref : Child(el, "References").children()) {
        if (ref.type() != pugi::node_element || LocalName(ref) != "Reference") continue;
        NodeReference reference;
        const std::string_view forward = Trim(ref.attribute("IsForward").value());
        reference.forward = !(forward == "false" || forward == "0");
        const std::string_view type = Trim(ref.attribute("ReferenceType").value());
        reference.type = typeName(ids, type);
        reference.targetText = std::string(Trim(ref.child_value()));
        if (const std::optional<std::string> target = ids.GlobalKey(reference.targetText)) {
            if (const auto targetNode = NodeOfKey(model, KeyHash(*target))) {
                reference.target = NodeRefBlock(*targetNode);
                listed.emplace_back(*targetNode, reference.forward);
            }
        }
        if (reference.forward && ids.GlobalKey(type) == hasTypeDefinition) {
            details.typeDefinitionText = reference.targetText;
            details.typeDefinition = reference.target;
        }
        details.references.push_back(std::move(reference));
    }

    // The other ends: children first, then parents, each with the type its element writes.
    size_t reads = 0;
    auto addOtherEnd = [&](NodeIndex other, bool forward) {
        if (std::find(listed.begin(), listed.end(), std::make_pair(other, forward)) != listed.end()) return;
        listed.emplace_back(other, forward);
        NodeReference reference;
        reference.forward = forward;
        reference.target = NodeRefBlock(other);
        Element end;
        if (reads++ < kOtherEnds && ReadNode(model, other, end)) {
            reference.targetText = end.el.attribute("NodeId").value();
            const FileNodeIds endIds{*end.set, *end.file};
            for (pugi::xml_node ref : Child(end.el, "References").children()) {
                if (ref.type() != pugi::node_element || LocalName(ref) != "Reference") continue;
                const std::string_view written = Trim(ref.attribute("IsForward").value());
                // The other end writes it the other way round.
                if ((written == "false" || written == "0") != forward) continue;
                const std::optional<std::string> target = endIds.GlobalKey(ref.child_value());
                if (target && KeyHash(*target) == element.key) {
                    reference.type = typeName(endIds, Trim(ref.attribute("ReferenceType").value()));
                    break;
                }
            }
        }
        if (reference.targetText.empty()) reference.targetText = sim::utf::ToUtf8(PathOf(model, other));
        if (reference.type.empty()) reference.type = "HierarchicalReferences";
        details.references.push_back(std::move(reference));
    };
    for (NodeIndex child : model.nodes[node].children) {
        if (child < model.nodes.size()) addOtherEnd(child, true);
    }
    for (NodeIndex other = 0; other < model.nodes.size(); ++other) {
        const std::vector<NodeIndex>& children = model.nodes[other].children;
        if (std::find(children.begin(), children.end(), node) != children.end()) addOtherEnd(other, false);
    }
    return true;
}

}  // namespace

std::vector<NodeIndex> NodesOfNodeId(const Model& model, std::string_view written)
{
    std::vector<NodeIndex> nodes;
    written = Trim(written);
    if (written.find('=') == std::string_view::npos) return nodes;
    for (const auto& set : model.loaded) {
        std::vector<uint64_t> hashes;
        for (const LoadedFiles::File& file : set->files) {
            const std::optional<std::string> key = FileNodeIds{*set, file}.GlobalKey(written);
            if (key && std::find(hashes.begin(), hashes.end(), KeyHash(*key)) == hashes.end()) {
                hashes.push_back(KeyHash(*key));
            }
        }
        for (uint64_t hash : hashes) {
            const auto it = std::find(set->key.begin(), set->key.end(), hash);
            if (it != set->key.end()) nodes.push_back(set->first + static_cast<NodeIndex>(it - set->key.begin()));
        }
    }
    return nodes;
}

std::optional<NodeDetails> Describe(const Model& model, const KoRefBlock* ref, uint32_t lcid)
{
    const std::optional<NodeIndex> found = FindNode(model, ref);
    if (!found) return std::nullopt;
    const NodeIndex index = *found;
    const Node& node = model.nodes[index];
    NodeDetails details;
    details.name = sim::utf::ToUtf8(node.name);
    for (const auto& [id, text] : node.displayName.byLcid)
        details.displayNames.emplace_back(id, sim::utf::ToUtf8(text));
    details.displayName = sim::utf::ToUtf8(node.displayName.Resolve(lcid));
    details.path = sim::utf::ToUtf8(PathOf(model, index));
    details.displayPath = sim::utf::ToUtf8(DisplayPathOf(model, index, lcid));
    details.children = node.children.size();
    if (FromFile(model, index, details)) return details;

    // What a model built by code has: the places below the node and above it, as references.
    for (NodeIndex child : node.children) {
        if (child >= model.nodes.size()) continue;
        details.references.push_back(
            NodeReference{true, "HasChild", NodeRefBlock(child), sim::utf::ToUtf8(PathOf(model, child))});
    }
    for (NodeIndex other = 0; other < model.nodes.size(); ++other) {
        const std::vector<NodeIndex>& children = model.nodes[other].children;
        if (std::find(children.begin(), children.end(), index) != children.end()) {
            details.references.push_back(
                NodeReference{false, "HasChild", NodeRefBlock(other), sim::utf::ToUtf8(PathOf(model, other))});
        }
    }
    return details;
}

}  // namespace sim::plant
