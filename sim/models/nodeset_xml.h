// The element helpers that the NodeSet2 reader and its header reader share, and the documents the
// reader reads. Internal to the models.
#pragma once

#include <pugixml.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/models/placing.h"

namespace sim::plant::xml {

// Element names compared without a namespace prefix, so that "ua:UANodeSet" reads like "UANodeSet".
inline std::string_view LocalName(const pugi::xml_node& n)
{
    std::string_view name = n.name();
    size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

inline std::string_view Trim(std::string_view s)
{
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The first element child of `parent` named `name`, without a namespace prefix.
inline pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name)
{
    for (pugi::xml_node c : parent.children()) {
        if (c.type() == pugi::node_element && LocalName(c) == name) return c;
    }
    return {};
}

inline std::string TrimmedText(std::string_view s) { return std::string(Trim(s)); }

// The node class that an element of a NodeSet2 file declares, by its name ("UAObject").
inline std::optional<opcua::NodeClass> NodeClassOf(std::string_view element)
{
    static const std::pair<std::string_view, opcua::NodeClass> kClasses[] = {
        {"UAObject", opcua::NodeClass::Object},         {"UAVariable", opcua::NodeClass::Variable},
        {"UAMethod", opcua::NodeClass::Method},         {"UAView", opcua::NodeClass::View},
        {"UAObjectType", opcua::NodeClass::ObjectType}, {"UAVariableType", opcua::NodeClass::VariableType},
        {"UADataType", opcua::NodeClass::DataType},     {"UAReferenceType", opcua::NodeClass::ReferenceType},
    };
    for (const auto& [name, cls] : kClasses) {
        if (element == name) return cls;
    }
    return std::nullopt;
}

// One document's name and, while it is being read, its bytes, for turning pugixml offsets into
// line numbers. Elements are read in document order, so lines are counted on from the offset
// asked last; nothing per line is stored.
struct SourceFile {
    std::string path;
    bool onDisk = false;
    // What the file's NodeIds are read with, kept for reading its nodes again.
    std::vector<uint32_t> nsMap;
    std::vector<std::pair<std::string, std::string>> aliases;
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

}  // namespace sim::plant::xml
