// The attributes of a node's class as its element writes them, with what their numbers mean.
#include <pugixml.hpp>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/models/describe.h"
#include "sim/models/describe_internal.h"

namespace sim::plant::describe_detail {

namespace {

// Turns the attributes of a node's element into a list of names, values and plain-word meanings.
// AttributesOf chooses a table by class name, looks up each of its attributes in the element and
// uses the table's own text where the element has none. The value then goes through the table's
// meaning function, if it has one; those functions share a strict number parser. Text they cannot
// read gives an empty meaning, while the value itself is still reported.
std::string Bits(uint32_t value, std::initializer_list<std::pair<uint32_t, const char*>> names)
{
    std::string out;
    for (const auto& [bit, name] : names) {
        // A set bit with no entry in names adds nothing, so a value made only of such bits reads
        // "none", as 0 does.
        if (value & bit) out += (out.empty() ? "" : ", ") + std::string(name);
    }
    return out.empty() ? std::string("none") : out;
}

std::optional<uint32_t> Unsigned(std::string_view text)
{
    // Nine digits reach at most 999999999, which fits uint32_t and keeps std::stoul from throwing;
    // ten could exceed it. Signs, blanks and hex are refused too.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return static_cast<uint32_t>(std::stoul(std::string(text)));
}

std::string AccessMeaning(std::string_view text)
{
    const std::optional<uint32_t> v = Unsigned(text);
    // Unreadable text gives an empty meaning, unlike a readable 0, which gives "none"; 3 gives
    // "CurrentRead, CurrentWrite".
    if (!v) return {};
    return Bits(*v, {{1, "CurrentRead"},
                     {2, "CurrentWrite"},
                     {4, "HistoryRead"},
                     {8, "HistoryWrite"},
                     {16, "SemanticChange"},
                     {32, "StatusWrite"},
                     {64, "TimestampWrite"}});
}

std::string ValueRankMeaning(std::string_view text)
{
    static const std::pair<std::string_view, const char*> kRanks[] = {{"-3", "ScalarOrOneDimension"},
                                                                      {"-2", "Any"},
                                                                      {"-1", "Scalar"},
                                                                      {"0", "OneOrMoreDimensions"},
                                                                      {"1", "OneDimension"}};
    // The named ranks come first because Unsigned refuses the minus sign and would read "1" as a
    // plain count. So "1" is OneDimension, "3" becomes "3 dimensions" and "-4" has no meaning.
    for (const auto& [rank, meaning] : kRanks) {
        if (text == rank) return meaning;
    }
    if (const std::optional<uint32_t> v = Unsigned(text)) return std::to_string(*v) + " dimensions";
    return {};
}

std::string EventNotifierMeaning(std::string_view text)
{
    const std::optional<uint32_t> v = Unsigned(text);
    return v ? Bits(*v, {{1, "SubscribeToEvents"}, {4, "HistoryRead"}, {8, "HistoryWrite"}}) : std::string();
}
}  // namespace

// The attributes of the node's class, as the element writes them or as they are when it does not.
std::vector<NodeAttribute> AttributesOf(const pugi::xml_node& el, std::string_view cls)
{
    struct AttributeOfClass {
        const char* name;
        // Goes through meaning just as written text does: a missing AccessLevel is reported as 1
        // with the meaning CurrentRead.
        const char* fallback;
        // Null where the value is left to speak for itself.
        std::string (*meaning)(std::string_view);
    };
    static const AttributeOfClass kVariable[] = {
        {"ValueRank", "-1", ValueRankMeaning},     {"ArrayDimensions", "", nullptr},
        {"AccessLevel", "1", AccessMeaning},       {"UserAccessLevel", "1", AccessMeaning},
        {"MinimumSamplingInterval", "0", nullptr}, {"Historizing", "false", nullptr}};
    static const AttributeOfClass kVariableType[] = {
        {"ValueRank", "-1", ValueRankMeaning}, {"ArrayDimensions", "", nullptr}, {"IsAbstract", "false", nullptr}};
    static const AttributeOfClass kType[] = {{"IsAbstract", "false", nullptr}};
    static const AttributeOfClass kReferenceType[] = {{"IsAbstract", "false", nullptr},
                                                      {"Symmetric", "false", nullptr}};
    static const AttributeOfClass kObject[] = {{"EventNotifier", "0", EventNotifierMeaning}};
    static const AttributeOfClass kView[] = {{"EventNotifier", "0", EventNotifierMeaning},
                                             {"ContainsNoLoops", "false", nullptr}};
    static const AttributeOfClass kMethod[] = {{"Executable", "true", nullptr}, {"UserExecutable", "true", nullptr}};
    struct Row {
        std::string_view cls;
        const AttributeOfClass* attributes;
        size_t count;
    };
    static const Row kRows[] = {
        {"Variable", kVariable, std::size(kVariable)},
        {"VariableType", kVariableType, std::size(kVariableType)},
        {"ObjectType", kType, std::size(kType)},
        {"DataType", kType, std::size(kType)},
        {"ReferenceType", kReferenceType, std::size(kReferenceType)},
        {"Object", kObject, std::size(kObject)},
        {"View", kView, std::size(kView)},
        {"Method", kMethod, std::size(kMethod)},
    };
    // Stays null for a class with no row, and the result is then empty.
    const Row* row = nullptr;
    for (const Row& r : kRows) {
        if (r.cls == cls) row = &r;
    }
    std::vector<NodeAttribute> out;
    if (!row) return out;
    for (size_t i = 0; i < row->count; ++i) {
        const AttributeOfClass& known = row->attributes[i];
        NodeAttribute attribute;
        attribute.name = known.name;
        const pugi::xml_attribute written = el.attribute(known.name);
        // Tells a default the element spells out from one filled in here. An attribute present but
        // empty counts as written and keeps its empty value.
        attribute.written = static_cast<bool>(written);
        attribute.value = written ? std::string(Trim(written.value())) : known.fallback;
        if (known.meaning) attribute.meaning = known.meaning(attribute.value);
        out.push_back(std::move(attribute));
    }
    // InverseName is a child element, not an XML attribute, so the loop above cannot find it. It
    // is added last even when missing, then with an empty value and written false.
    if (cls == "ReferenceType") {
        const pugi::xml_node inverse = Child(el, "InverseName");
        out.push_back({"InverseName",
                       inverse ? std::string(Trim(inverse.child_value())) : std::string(),
                       {},
                       static_cast<bool>(inverse)});
    }
    return out;
}
}  // namespace sim::plant::describe_detail
