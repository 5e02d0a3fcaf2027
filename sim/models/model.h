// The plant model that the simulated platform serves: hierarchies, each with views, each view a
// forest of nodes. Nodes live in one table and are referred to by index, so that a node may be
// listed under several parents and looked up by its id from any view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim::plant {

constexpr uint32_t kLcidInvariant = 127;
constexpr uint32_t kLcidEnglish = 1033;
constexpr uint32_t kLcidGerman = 1031;

using NodeIndex = uint32_t;

// Texts by LCID. A request for an LCID that is not listed falls back to a text of the same
// language (3079, German as spoken in Austria, takes 1031), then to the invariant text (127);
// without one, to the first text listed; without any, to an empty text.
struct Texts {
    std::vector<std::pair<uint32_t, std::u16string>> byLcid;

    const std::u16string* Find(uint32_t lcid) const;
    const std::u16string* FindSameLanguage(uint32_t lcid) const;
    const std::u16string& Resolve(uint32_t lcid) const;
    void Set(uint32_t lcid, std::u16string text);
};

// No node: the path parent of a view's root.
constexpr NodeIndex kNoNode = UINT32_MAX;

// What kind of node an OPC UA node is; None for the nodes of a model built by code.
enum class NodeKind : uint8_t {
    None,
    Object,
    Variable,
    Method,
    View,
    ObjectType,
    VariableType,
    DataType,
    ReferenceType
};
// "Object", "Variable", ...; empty for None.
const char* NodeClassName(NodeKind cls);

struct Node {
    std::u16string name;
    Texts displayName;
    // The chain of names from the view's root, escaped where a name holds the separator, and the
    // same chain of display names per LCID. Stored when not empty (FillPaths, models built by
    // code); otherwise made when asked for (PathOf, DisplayPathOf) from the node's name and the
    // path of `pathParent`, so that a chain of nodes costs memory in its length, not its square.
    std::u16string path;
    Texts displayPath;
    NodeIndex pathParent = kNoNode;
    // In what would be padding after the path parent: a loaded node's class costs no memory.
    NodeKind nodeClass = NodeKind::None;
    std::vector<NodeIndex> children;
};

struct View {
    std::u16string name;
    Texts displayName;
    std::vector<NodeIndex> roots;
};

struct Hierarchy {
    std::u16string name;
    Texts displayName;
    std::vector<View> views;
    // For a hierarchy loaded from files: their nodes, those no view reaches (not in the model),
    // and of the nodes that hierarchical references of every kind reach forward from the Root
    // folder, how many there are and how many the views reach. All 0 for a model built by code.
    struct Loaded {
        size_t nodes = 0;
        size_t leftOut = 0;
        size_t fromRoot = 0;
        size_t fromRootPlaced = 0;
    } loaded;
};

// What the platform keeps to search and place the nodes (IndexModel in plant.h).
struct SearchIndex;

// Where the nodes of a model set loaded from files were read, so that what a node is can be read
// again from its file when asked (Describe in plant.h) instead of being kept for every node.
struct LoadedFiles {
    NodeIndex first = 0;  // the set's nodes are [first, first + place.size())
    std::vector<std::string> namespaces;  // the set's table of namespace URIs, 0 the core's
    struct File {
        std::string path;
        bool onDisk = false;  // false: bytes that were in memory during the load only
        std::vector<uint32_t> nsMap;  // the file's namespace index -> the set's
        std::vector<std::pair<std::string, std::string>> aliases;  // name, NodeId as written
    };
    std::vector<File> files;
    // Per node: its file's index << 40 | the byte offset of its element in the file.
    std::vector<uint64_t> place;
    // Per node: a hash of its NodeId made global (KeyHash), to find a reference's target.
    std::vector<uint64_t> key;
    // The same for the nodes of the files that no view reaches (and so are not in the model): what
    // a reference to one of them names can still be read.
    std::vector<uint64_t> unplacedPlace;
    std::vector<uint64_t> unplacedKey;
};
// The hash of a NodeId made global: "NS;K=ID" (the set's namespace index, the identifier's type
// letter and the identifier, numbers without leading zeros, GUIDs in lower case).
uint64_t KeyHash(std::string_view globalKey);

// Which file was taken for a model URI of a set, and why, as the set was resolved.
struct ModelChoice {
    std::string uri;
    std::string file;
    std::string version;
    std::string publicationDate;
    std::string why;  // "given", "required by FILE", with how it was chosen among files beside it
};

struct Model {
    std::vector<Node> nodes;
    std::vector<Hierarchy> hierarchies;
    // Built from the nodes and views above; stale (and not used) once they change.
    std::shared_ptr<const SearchIndex> index;
    // One for each model set loaded from files, in the order loaded.
    std::vector<std::shared_ptr<const LoadedFiles>> loaded;
    // For each set loaded with its requirements looked up: which file was taken for each model.
    std::vector<ModelChoice> chosen;
};

// The separator of paths, and the escape that keeps a separator inside a name from splitting it.
constexpr char16_t kPathSeparator = u'/';
constexpr char16_t kPathEscape = u'\\';

// A node's path: its stored path, or its path parent's path and its own escaped name.
std::u16string PathOf(const Model& model, NodeIndex node);
// A node's display path for `lcid`: its stored display path (Texts::Resolve), or its path
// parent's display path and its own escaped display name for that LCID (Texts::Resolve).
std::u16string DisplayPathOf(const Model& model, NodeIndex node, uint32_t lcid);
// The same without a string of its own: the stored path, or the path made in `buffer` (grown
// when too small, its room reused), valid until the model or the buffer changes. A caller asking
// for many paths keeps one buffer and allocates nothing once it is large enough.
std::u16string_view PathInto(const Model& model, NodeIndex node, std::u16string& buffer);
std::u16string_view DisplayPathInto(const Model& model, NodeIndex node, uint32_t lcid, std::u16string& buffer);

// Fills every node's path and display paths from the views: walking the hierarchies and views in
// order, depth first, a node takes the chain of the first place where it is met. Names holding
// the separator or the escape have them escaped. Nodes no view reaches keep their own name.
void FillPaths(Model& model);

// Empty when every node index of the model (roots, children, path parents) is in range and no
// chain of path parents comes back on itself; otherwise what is wrong, for an error
// message. Cycles are allowed: nothing in the platform walks the model without a bound.
std::string CheckModel(const Model& model);

// The default plant: a small water works, two hierarchies, the first with an equipment and a
// functional view; texts in the invariant language, English and German.
Model BuiltInModel();

}  // namespace sim::plant
