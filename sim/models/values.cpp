// The value a node's element holds, decoded by its type's name: as text to show and as JSON.
#include <pugixml.hpp>

#include <cctype>
#include <string>
#include <string_view>

#include "sim/common/jsontext.h"
#include "sim/models/describe.h"
#include "sim/models/describe_internal.h"

namespace sim::plant::describe_detail {

namespace {

void AppendJsonString(std::string& out, std::string_view text) { sim::json::AppendString(out, text); }

// Looks past text, comment and other non-element nodes, so an element holding only words or white
// space counts as a leaf.
bool HasElementChildren(const pugi::xml_node& node)
{
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_element) return true;
    }
    return false;
}

// A number as XML Schema writes it, for JSON: digits with an optional sign, point and exponent.
bool IsJsonNumber(std::string_view text)
{
    size_t i = 0;
    // The number is taken apart left to right: sign, digits, optional fraction, optional exponent.
    // Each part must hold at least one digit, so "-", ".5", "5." and "1e" all fail, as do "INF"
    // and "NaN".
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == digits) return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        const size_t fraction = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        if (i == fraction) return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        const size_t exponent = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        if (i == exponent) return false;
    }
    // Anything left over makes it no number: "12 kW" stops at the space, with i at 2 of 5.
    return i == text.size();
}

// Walks the element tree once and appends to the text and the JSON side by side; each branch must
// add one complete value to both. It keeps a reference to the file, so it must not outlive it.
class ValueDecoder {
public:
    ValueDecoder(const LoadedFiles& set, const LoadedFiles::File& file) : m_ids{set, file}, m_file(file) {}

    NodeValue Decode(const pugi::xml_node& value)
    {
        // Only the first element child is decoded. Without one the type stays empty and the
        // value's own trimmed text is shown, as a string in the JSON, so an empty element gives ""
        // there.
        NodeValue out;
        pugi::xml_node first;
        for (pugi::xml_node child : value.children()) {
            if (child.type() == pugi::node_element) {
                first = child;
                break;
            }
        }
        if (!first) {
            out.type = "";
            out.text = std::string(Trim(value.child_value()));
            AppendJsonString(out.json, out.text);
            return out;
        }
        out.type = std::string(LocalName(first));
        Element(first, out.text, out.json);
        return out;
    }

private:
    static constexpr std::string_view kNumbers[] = {"SByte",  "Byte",  "Int16",  "UInt16", "Int32",
                                                    "UInt32", "Int64", "UInt64", "Float",  "Double"};

    std::string NodeIdOf(std::string_view written) const
    {
        // An id that GlobalKey has no key for is shown as the file writes it, rather than dropped.
        const std::optional<std::string> key = m_ids.GlobalKey(written);
        return key ? SetForm(*key) : std::string(written);
    }

    // One value element, by its type's name.
    void Element(const pugi::xml_node& el, std::string& text, std::string& json, int depth = 0)
    {
        const std::string_view type = LocalName(el);
        const std::string_view leaf = Trim(el.child_value());
        // Even when it stops descending it must write something: the caller has already put out a
        // comma or a field's name and colon, and null keeps the JSON complete after them.
        if (depth > 32) {
            text += "...";
            json += "null";
            return;
        }
        // Each item is decoded by its own element name, not by the list's: a ListOfInt32 holding 1
        // and 2 becomes "[1, 2]" as text and "[1,2]" as JSON. A list without items becomes "[]" in
        // both.
        if (type.substr(0, 6) == "ListOf") {
            text += "[";
            json += "[";
            bool first = true;
            for (pugi::xml_node item : el.children()) {
                if (item.type() != pugi::node_element) continue;
                // Separators are counted by elements written, not by children seen, so white space
                // or comments between items leave no stray comma.
                if (!first) {
                    text += ", ";
                    json += ",";
                }
                first = false;
                Element(item, text, json, depth + 1);
            }
            text += "]";
            json += "]";
            return;
        }
        if (type == "Boolean") {
            // Only the exact words "true" and "1" mean true; any other text, empty included, reads
            // as false.
            const bool yes = leaf == "true" || leaf == "1";
            text += yes ? "true" : "false";
            json += yes ? "true" : "false";
            return;
        }
        for (std::string_view number : kNumbers) {
            if (type != number) continue;
            text += leaf;
            if (IsJsonNumber(leaf)) {
                json += leaf;
            } else {
                AppendJsonString(json, leaf);  // INF, NaN: no JSON number
            }
            return;
        }
        // The types with a known layout are handled before the general structure case below. They
        // have child elements too and would otherwise come out as plain structures.
        if (type == "LocalizedText") {
            // The locale is trimmed but the words are not, since spaces in them may be meant.
            // "Pump" with locale "en" shows as "Pump (en)"; without a locale the brackets are left
            // out, while the JSON keeps both keys.
            const std::string locale(Trim(Child(el, "Locale").child_value()));
            const std::string words(Child(el, "Text").child_value());
            text += words;
            if (!locale.empty()) text += " (" + locale + ")";
            json += "{\"locale\":";
            AppendJsonString(json, locale);
            json += ",\"text\":";
            AppendJsonString(json, words);
            json += "}";
            return;
        }
        if (type == "QualifiedName") {
            const std::string index(Trim(Child(el, "NamespaceIndex").child_value()));
            const std::string name(Child(el, "Name").child_value());
            // Builds the file's own "index:name" form, which SetBrowseName then turns into the
            // set's. Index 0 or none is written as the bare name.
            const std::string written = index.empty() || index == "0" ? name : index + ":" + name;
            const std::string setName = SetBrowseName(m_file, written);
            text += setName;
            const size_t colon = setName.find(':');
            // A colon alone does not prove a prefix, as a name may hold one: "A:B" in namespace 0
            // comes back unchanged and keeps index 0. If "1:Pump" becomes "3:Pump", the JSON gets
            // index 3 and the name "Pump".
            const bool prefixed = setName != name && colon != std::string::npos;
            json += "{\"namespaceIndex\":";
            json += prefixed ? setName.substr(0, colon) : "0";
            json += ",\"name\":";
            AppendJsonString(json, name);
            json += "}";
            return;
        }
        if (type == "NodeId" || type == "ExpandedNodeId") {
            const std::string id = NodeIdOf(Trim(Child(el, "Identifier").child_value()));
            text += id;
            AppendJsonString(json, id);
            return;
        }
        if (type == "Guid") {
            const std::string guid(Trim(Child(el, "String").child_value()));
            text += guid;
            AppendJsonString(json, guid);
            return;
        }
        if (type == "StatusCode") {
            const std::string code(Trim(Child(el, "Code").child_value()));
            text += code;
            if (IsJsonNumber(code)) {
                json += code;
            } else {
                AppendJsonString(json, code);
            }
            return;
        }
        if (type == "ExtensionObject") {
            const std::string typeId = NodeIdOf(Trim(Child(Child(el, "TypeId"), "Identifier").child_value()));
            // The body is the first element inside Body, and its name stands for the type in the
            // text. Without a body the type's id is shown and "fields" is an empty object.
            pugi::xml_node body;
            for (pugi::xml_node child : Child(el, "Body").children()) {
                if (child.type() == pugi::node_element) {
                    body = child;
                    break;
                }
            }
            const std::string bodyName = body ? std::string(LocalName(body)) : std::string();
            text += bodyName.empty() ? typeId : bodyName;
            json += "{\"typeId\":";
            AppendJsonString(json, typeId);
            json += ",\"type\":";
            AppendJsonString(json, bodyName);
            json += ",\"fields\":";
            if (body) {
                text += " ";
                // A body Range with Low 0 and High 100 reads "Range {Low: 0, High: 100}".
                Structure(body, text, json, depth + 1);
            } else {
                json += "{}";
            }
            json += "}";
            return;
        }
        // A type not named above that has child elements is shown field by field; one without
        // falls through to plain text.
        if (HasElementChildren(el)) {
            Structure(el, text, json, depth + 1);
            return;
        }
        // String, DateTime, ByteString, XmlElement and whatever else is text.
        text += leaf;
        AppendJsonString(json, leaf);
    }

    // A structure's fields by name: a field with fields of its own is a structure too, a field
    // named ListOf... an array, any other its text.
    void Structure(const pugi::xml_node& el, std::string& text, std::string& json, int depth)
    {
        text += "{";
        json += "{";
        bool first = true;
        for (pugi::xml_node field : el.children()) {
            if (field.type() != pugi::node_element) continue;
            if (!first) {
                text += ", ";
                json += ",";
            }
            first = false;
            const std::string name(LocalName(field));
            text += name + ": ";
            AppendJsonString(json, name);
            json += ":";
            // The name is tested as well as the children, so that an empty ListOf... field still
            // gives an array and not an empty string.
            if (name.substr(0, 6) == "ListOf" || HasElementChildren(field)) {
                if (name.substr(0, 6) == "ListOf") {
                    Element(field, text, json, depth + 1);
                } else {
                    Structure(field, text, json, depth + 1);
                }
            } else {
                // A leaf here is named after its field, not its type, so nothing tells a number
                // from a word: the JSON always gets a string, such as "Low":"0".
                const std::string_view leaf = Trim(field.child_value());
                text += leaf;
                AppendJsonString(json, leaf);
            }
        }
        text += "}";
        json += "}";
    }

    FileNodeIds m_ids;
    const LoadedFiles::File& m_file;
};
}  // namespace

// The decoder lives for this one call, so the references it holds to the set and the file need
// only last as long.
NodeValue DecodeValue(const LoadedFiles& set, const LoadedFiles::File& file, const pugi::xml_node& value)
{
    return ValueDecoder(set, file).Decode(value);
}

}  // namespace sim::plant::describe_detail
