// What the description of a node, the decoding of its value and the reading of its attributes
// share: the element helpers and how a file's NodeIds and BrowseNames are read in the set's
// terms. Internal to the models.
#pragma once

#include <pugixml.hpp>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/models/describe.h"
#include "sim/models/model.h"

namespace sim::plant::describe_detail {

inline std::string_view Trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

inline std::string_view LocalName(const pugi::xml_node& node)
{
    std::string_view name = node.name();
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

inline pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name)
{
    for (pugi::xml_node child : parent.children()) {
        if (child.type() == pugi::node_element && LocalName(child) == name) return child;
    }
    return {};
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

// A global key "NS;K=ID" in the set's form: "K=ID" in the core's namespace, else "ns=NS;K=ID".
inline std::string SetForm(const std::string& key)
{
    const size_t semi = key.find(';');
    if (semi == std::string::npos) return key;
    if (key.compare(0, semi, "0") == 0) return key.substr(semi + 1);
    return "ns=" + key;
}

// A BrowseName's "K:" prefix read in the file's table and written with the set's index.
inline std::string SetBrowseName(const LoadedFiles::File& file, std::string_view written)
{
    const size_t colon = written.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 5) return std::string(written);
    uint32_t local = 0;
    for (char c : written.substr(0, colon)) {
        if (c < '0' || c > '9') return std::string(written);
        local = local * 10 + static_cast<uint32_t>(c - '0');
    }
    if (local >= file.nsMap.size()) return std::string(written);
    const uint32_t global = file.nsMap[local];
    if (global == 0) return std::string(written.substr(colon + 1));
    return std::to_string(global) + ":" + std::string(written.substr(colon + 1));
}

// The value an element's <Value> holds, as text and as JSON.
NodeValue DecodeValue(const LoadedFiles& set, const LoadedFiles::File& file, const pugi::xml_node& value);

// The attributes of the node's class, as the element writes them or as they are when it does not.
std::vector<NodeAttribute> AttributesOf(const pugi::xml_node& el, std::string_view cls);

}  // namespace sim::plant::describe_detail
