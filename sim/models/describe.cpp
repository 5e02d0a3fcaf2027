// What the model knows of a node: its texts and places for every node, and for a node loaded from
// a file what its element there says, read again from the file when asked.
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "sim/common/utf.h"
#include "sim/models/describe.h"
#include "sim/models/describe_internal.h"
#include "sim/models/locales.h"
#include "sim/models/refs.h"
#include "sim/models/search_index.h"
#include "sim/models/views.h"

namespace sim::plant {

namespace {

using namespace describe_detail;  // NOLINT(google-build-using-namespace): what the value and attribute readers share

constexpr size_t kMaxElement = 64u << 20;  // a node's element is never near this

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
// The element at `place` (file index << 40 | offset) of `set`, which must still be the one whose
// NodeId has the hash `key`.
bool ReadPlace(const LoadedFiles& set, uint64_t place, uint64_t key, Element& out)
{
    const size_t fileIndex = static_cast<size_t>(place >> 40);
    if (fileIndex >= set.files.size() || !set.files[fileIndex].onDisk) return false;
    const LoadedFiles::File& file = set.files[fileIndex];
    const std::optional<std::string> bytes = ReadElement(file.path, place & ((1ull << 40) - 1));
    if (!bytes) return false;
    if (!out.doc.load_buffer(bytes->data(), bytes->size(), pugi::parse_default, pugi::encoding_utf8)) return false;
    out.el = out.doc.document_element();
    if (LocalName(out.el).substr(0, 2) != "UA" || !out.el.attribute("NodeId")) return false;
    out.set = &set;
    out.file = &file;
    out.key = key;
    // The element must still be the node's: its NodeId has the node's hash.
    const std::optional<std::string> self = FileNodeIds{set, file}.GlobalKey(out.el.attribute("NodeId").value());
    return self && KeyHash(*self) == out.key;
}

bool ReadNode(const Model& model, NodeIndex node, Element& out)
{
    const LoadedFiles* set = nullptr;
    for (const auto& loaded : model.loaded) {
        if (node >= loaded->first && node - loaded->first < loaded->place.size()) set = loaded.get();
    }
    if (!set) return false;
    return ReadPlace(*set, set->place[node - set->first], set->key[node - set->first], out);
}

// The element of a node of the files that no view reaches, by its NodeId's hash.
bool ReadUnplaced(const Model& model, uint64_t hash, Element& out)
{
    for (const auto& set : model.loaded) {
        const auto it = std::find(set->unplacedKey.begin(), set->unplacedKey.end(), hash);
        if (it == set->unplacedKey.end()) continue;
        return ReadPlace(*set, set->unplacedPlace[static_cast<size_t>(it - set->unplacedKey.begin())], hash, out);
    }
    return false;
}

// How many elements of other nodes one description reads at most, to name the references that
// only the other end writes and to say what each target is.
constexpr size_t kOtherEnds = 256;

// A NodeId as the set writes it: "nsu=URI;", "ns=K;" with the set's index, or none for the core.
struct SetNodeIds {
    const LoadedFiles& set;
    LoadedFiles::File identity;

    explicit SetNodeIds(const LoadedFiles& s) : set(s)
    {
        for (uint32_t i = 0; i < set.namespaces.size(); ++i) identity.nsMap.push_back(i);
    }
    std::optional<std::string> GlobalKey(std::string_view text) const
    {
        return FileNodeIds{set, identity}.GlobalKey(text);
    }
};

// ---- What other nodes are ----

// The text of an element's DisplayName for `lcid`'s language, else its first.
std::string DisplayNameOf(const pugi::xml_node& el, uint32_t lcid)
{
    std::string first;
    for (pugi::xml_node name : el.children()) {
        if (name.type() != pugi::node_element || LocalName(name) != "DisplayName") continue;
        const std::optional<uint32_t> locale = LcidOfLocale(Trim(name.attribute("Locale").value()));
        if (locale && (*locale & 0x3FF) == (lcid & 0x3FF)) return name.child_value();
        if (first.empty()) first = name.child_value();
    }
    return first;
}

// What a description reads of other nodes, each once: their elements' class, BrowseName and, for
// reference types, InverseName; at most kOtherEnds reads.
class OtherNodes {
public:
    explicit OtherNodes(const Model& model) : m_model(model) {}

    struct Seen {
        bool read = false;
        std::string browseName, nodeClass, inverseName, displayName;
    };

    const Seen& Of(NodeIndex node)
    {
        auto [it, fresh] = m_seen.try_emplace(node);
        if (!fresh) return it->second;
        Seen& seen = it->second;
        seen.nodeClass = NodeClassName(m_model.nodes[node].nodeClass);
        Element element;
        if (m_reads++ < kOtherEnds && ReadNode(m_model, node, element)) {
            seen.read = true;
            seen.browseName = SetBrowseName(*element.file, element.el.attribute("BrowseName").value());
            seen.nodeClass = std::string(LocalName(element.el).substr(2));
            if (pugi::xml_node inverse = Child(element.el, "InverseName"))
                seen.inverseName = std::string(Trim(inverse.child_value()));
        }
        if (seen.browseName.empty()) seen.browseName = sim::utf::ToUtf8(m_model.nodes[node].name);
        return seen;
    }

    // A node of the files that no view reaches: what its element says, with its display name.
    const Seen* OfUnplaced(uint64_t hash, uint32_t lcid)
    {
        auto [it, fresh] = m_unplaced.try_emplace(hash);
        Seen& seen = it->second;
        if (fresh) {
            Element element;
            if (m_reads++ < kOtherEnds && ReadUnplaced(m_model, hash, element)) {
                seen.read = true;
                seen.browseName = SetBrowseName(*element.file, element.el.attribute("BrowseName").value());
                seen.nodeClass = std::string(LocalName(element.el).substr(2));
                seen.displayName = DisplayNameOf(element.el, lcid);
                if (pugi::xml_node inverse = Child(element.el, "InverseName"))
                    seen.inverseName = std::string(Trim(inverse.child_value()));
            }
        }
        return seen.read ? &seen : nullptr;
    }

    // For references whose other end writes them: that end's element, read once.
    bool ReadOther(NodeIndex node, Element& element)
    {
        return m_reads++ < kOtherEnds && ReadNode(m_model, node, element);
    }

private:
    const Model& m_model;
    std::unordered_map<NodeIndex, Seen> m_seen;
    std::unordered_map<uint64_t, Seen> m_unplaced;
    size_t m_reads = 0;
};

// Fills what the node's element says, and the hierarchical references that only the node at the
// other end writes (the model's parents and children of the node). False when the node has no
// element to read (ReadNode).
bool FromFile(const Model& model, NodeIndex node, uint32_t lcid, NodeDetails& details)
{
    Element element;
    if (!ReadNode(model, node, element)) return false;
    const pugi::xml_node& el = element.el;
    const LoadedFiles* set = element.set;
    const FileNodeIds ids{*set, *element.file};
    OtherNodes others(model);

    details.nodeIdInFile = el.attribute("NodeId").value();
    details.nodeId = details.nodeIdInFile;
    if (const std::optional<std::string> self = ids.GlobalKey(details.nodeIdInFile)) details.nodeId = SetForm(*self);
    std::string_view rest = Trim(ids.Unaliased(Trim(details.nodeIdInFile)));
    if (const std::optional<uint32_t> ns = ids.Namespace(rest); ns && *ns < set->namespaces.size()) {
        details.namespaceUri = set->namespaces[*ns];
    }
    details.browseName = SetBrowseName(*element.file, el.attribute("BrowseName").value());
    details.nodeClass = std::string(LocalName(el).substr(2));
    details.attributes = AttributesOf(el, details.nodeClass);
    if (pugi::xml_node value = Child(el, "Value")) {
        details.value = InnerXml(value);
        details.decodedValue = DecodeValue(*set, *element.file, value);
    }
    if (pugi::xml_node description = Child(el, "Description")) details.description = description.child_value();

    // A node another names: its NodeId in the set's form, and what it is when the model has it.
    auto link = [&](const FileNodeIds& at, std::string_view written) {
        NodeLink out;
        out.nodeId = std::string(Trim(written));
        const std::optional<std::string> key = at.GlobalKey(written);
        if (!key) return out;
        out.nodeId = SetForm(*key);
        if (const auto target = NodeOfKey(model, KeyHash(*key))) {
            const OtherNodes::Seen& seen = others.Of(*target);
            out.node = NodeRefBlock(*target);
            out.browseName = seen.browseName;
            out.displayName = sim::utf::ToUtf8(model.nodes[*target].displayName.Resolve(lcid));
            out.nodeClass = seen.nodeClass;
        } else if (const OtherNodes::Seen* seen = others.OfUnplaced(KeyHash(*key), lcid)) {
            out.browseName = seen->browseName;
            out.displayName = seen->displayName;
            out.nodeClass = seen->nodeClass;
        }
        return out;
    };
    // A reference type: its BrowseName when the model has it, else as written; its NodeId; and
    // for an inverse reference its InverseName.
    auto typeOf = [&](const FileNodeIds& at, std::string_view type, bool forward, NodeReference& reference) {
        reference.type = std::string(type);
        const std::optional<std::string> typeKey = at.GlobalKey(type);
        if (!typeKey) return;
        reference.typeId = SetForm(*typeKey);
        if (const auto typeNode = NodeOfKey(model, KeyHash(*typeKey))) {
            reference.type = sim::utf::ToUtf8(model.nodes[*typeNode].name);
            if (!forward) reference.inverseName = others.Of(*typeNode).inverseName;
        } else if (const OtherNodes::Seen* seen = others.OfUnplaced(KeyHash(*typeKey), lcid)) {
            reference.type = seen->browseName;
            if (!forward) reference.inverseName = seen->inverseName;
        } else if (type.find('=') != std::string_view::npos) {
            reference.type = reference.typeId;
        }
    };
    auto describeTarget = [&](NodeIndex target, NodeReference& reference) {
        const OtherNodes::Seen& seen = others.Of(target);
        reference.targetBrowseName = seen.browseName;
        reference.targetDisplayName = sim::utf::ToUtf8(model.nodes[target].displayName.Resolve(lcid));
        reference.targetClass = seen.nodeClass;
    };
    if (pugi::xml_attribute type = el.attribute("DataType")) {
        details.dataType = type.value();
        details.dataTypeNode = link(ids, type.value());
    }
    const std::string hasTypeDefinition = "0;i=40";
    std::vector<std::pair<NodeIndex, bool>> listed;  // target, forward
    for (pugi::xml_node ref : Child(el, "References").children()) {
        if (ref.type() != pugi::node_element || LocalName(ref) != "Reference") continue;
        NodeReference reference;
        const std::string_view forward = Trim(ref.attribute("IsForward").value());
        reference.forward = !(forward == "false" || forward == "0");
        const std::string_view type = Trim(ref.attribute("ReferenceType").value());
        typeOf(ids, type, reference.forward, reference);
        const std::string written(Trim(ref.child_value()));
        reference.targetText = written;
        if (const std::optional<std::string> target = ids.GlobalKey(written)) {
            reference.targetText = SetForm(*target);
            if (const auto targetNode = NodeOfKey(model, KeyHash(*target))) {
                reference.target = NodeRefBlock(*targetNode);
                describeTarget(*targetNode, reference);
                listed.emplace_back(*targetNode, reference.forward);
            } else if (const OtherNodes::Seen* seen = others.OfUnplaced(KeyHash(*target), lcid)) {
                // In the files but in no view: what it is, without a link.
                reference.targetBrowseName = seen->browseName;
                reference.targetDisplayName = seen->displayName;
                reference.targetClass = seen->nodeClass;
            }
        }
        if (reference.forward && ids.GlobalKey(type) == hasTypeDefinition) {
            details.typeDefinitionText = reference.targetText;
            details.typeDefinition = reference.target;
            details.typeDefinitionNode = link(ids, written);
        }
        details.references.push_back(std::move(reference));
    }

    // The other ends: children first, then parents, each with the type its element writes.
    auto addOtherEnd = [&](NodeIndex other, bool forward) {
        if (std::find(listed.begin(), listed.end(), std::make_pair(other, forward)) != listed.end()) return;
        listed.emplace_back(other, forward);
        NodeReference reference;
        reference.forward = forward;
        reference.target = NodeRefBlock(other);
        Element end;
        if (others.ReadOther(other, end)) {
            const FileNodeIds endIds{*end.set, *end.file};
            reference.targetText = end.el.attribute("NodeId").value();
            if (const std::optional<std::string> key = endIds.GlobalKey(reference.targetText))
                reference.targetText = SetForm(*key);
            for (pugi::xml_node ref : Child(end.el, "References").children()) {
                if (ref.type() != pugi::node_element || LocalName(ref) != "Reference") continue;
                const std::string_view written = Trim(ref.attribute("IsForward").value());
                // The other end writes it the other way round.
                if ((written == "false" || written == "0") != forward) continue;
                const std::optional<std::string> target = endIds.GlobalKey(ref.child_value());
                if (target && KeyHash(*target) == element.key) {
                    typeOf(endIds, Trim(ref.attribute("ReferenceType").value()), forward, reference);
                    break;
                }
            }
        }
        describeTarget(other, reference);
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

std::vector<NodeIndex> NodesOfNodeId(const Model& model, std::string_view text)
{
    std::vector<NodeIndex> nodes;
    text = Trim(text);
    if (text.find('=') == std::string_view::npos) return nodes;
    for (const auto& set : model.loaded) {
        const std::optional<std::string> key = SetNodeIds(*set).GlobalKey(text);
        if (!key) continue;
        const uint64_t hash = KeyHash(*key);
        const auto it = std::find(set->key.begin(), set->key.end(), hash);
        if (it != set->key.end()) nodes.push_back(set->first + static_cast<NodeIndex>(it - set->key.begin()));
    }
    return nodes;
}

std::string NodeIdText(const Model& model, NodeIndex node)
{
    Element element;
    if (node >= model.nodes.size() || !ReadNode(model, node, element)) return {};
    const std::optional<std::string> key =
        FileNodeIds{*element.set, *element.file}.GlobalKey(element.el.attribute("NodeId").value());
    return key ? SetForm(*key) : std::string();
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
    for (NodeIndex other : NodesWithPath(model, details.path)) {
        if (other != index) details.samePath.push_back(NodeRefBlock(other));
    }
    if (FromFile(model, index, lcid, details)) return details;

    // What a model built by code has: the places below the node and above it, as references.
    auto place = [&](bool forward, NodeIndex other) {
        NodeReference reference;
        reference.forward = forward;
        reference.type = "HasChild";
        reference.target = NodeRefBlock(other);
        reference.targetText = sim::utf::ToUtf8(PathOf(model, other));
        reference.targetBrowseName = sim::utf::ToUtf8(model.nodes[other].name);
        reference.targetDisplayName = sim::utf::ToUtf8(model.nodes[other].displayName.Resolve(lcid));
        details.references.push_back(std::move(reference));
    };
    for (NodeIndex child : node.children) {
        if (child < model.nodes.size()) place(true, child);
    }
    for (NodeIndex other = 0; other < model.nodes.size(); ++other) {
        const std::vector<NodeIndex>& children = model.nodes[other].children;
        if (std::find(children.begin(), children.end(), index) != children.end()) place(false, other);
    }
    return details;
}

}  // namespace sim::plant
