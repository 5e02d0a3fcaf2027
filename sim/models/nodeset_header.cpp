// The header of a NodeSet2 file (its model, version, publication date and the models it
// requires), read without reading its nodes.
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/models/nodeset.h"
#include "sim/models/nodeset_xml.h"
#include "sim/models/xmlfile.h"

namespace sim::plant {

using xml::Child;
using xml::LocalName;
using xml::Trim;
using xml::TrimmedText;

namespace {

// The namespace URIs (of the file's table, the core's for ns=0) of the NodeIds that the node
// elements of `doc` define, in the table's order: each NodeId attribute of an element whose name
// begins with "UA" (after a prefix), read without parsing the document.
std::vector<std::string> NodeNamespacesOf(std::string_view doc)
{
    std::vector<std::string> table{"http://opcfoundation.org/UA/"};
    if (const size_t open = doc.find("<NamespaceUris"); open != std::string_view::npos) {
        const size_t close = doc.find("</NamespaceUris>", open);
        std::string_view uris =
            doc.substr(open, close == std::string_view::npos ? std::string_view::npos : close - open);
        for (size_t at = uris.find("<Uri>"); at != std::string_view::npos; at = uris.find("<Uri>", at)) {
            at += 5;
            const size_t end = uris.find("</Uri>", at);
            if (end == std::string_view::npos) break;
            table.emplace_back(Trim(uris.substr(at, end - at)));
        }
    }
    std::vector<bool> used(table.size(), false);
    std::vector<std::string> byUri;
    constexpr std::string_view kAttribute = "NodeId=\"";
    for (size_t at = doc.find(kAttribute); at != std::string_view::npos; at = doc.find(kAttribute, at + 1)) {
        if (at == 0 || !std::isspace(static_cast<unsigned char>(doc[at - 1]))) continue;
        const size_t lt = doc.rfind('<', at);
        if (lt == std::string_view::npos || doc.find('>', lt) < at) continue;
        std::string_view element = doc.substr(lt + 1, at - lt - 1);
        element = element.substr(0, element.find_first_of(" \t\r\n"));
        if (const size_t colon = element.find(':'); colon != std::string_view::npos) element.remove_prefix(colon + 1);
        if (element.substr(0, 2) != "UA" || element == "UANodeSet") continue;
        std::string_view id = doc.substr(at + kAttribute.size());
        id = id.substr(0, id.find('"'));
        if (id.substr(0, 3) == "ns=") {
            size_t ns = 0;
            size_t i = 3;
            for (; i < id.size() && i < 9 && id[i] >= '0' && id[i] <= '9'; ++i)
                ns = ns * 10 + static_cast<size_t>(id[i] - '0');
            if (i < id.size() && id[i] == ';' && ns < used.size()) used[ns] = true;
        } else if (id.substr(0, 4) == "nsu=") {
            const std::string uri(id.substr(4, id.find(';') == std::string_view::npos ? 0 : id.find(';') - 4));
            if (std::find(byUri.begin(), byUri.end(), uri) == byUri.end()) byUri.push_back(uri);
        } else {
            used[0] = true;
        }
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < table.size(); ++i) {
        if (used[i] || std::find(byUri.begin(), byUri.end(), table[i]) != byUri.end()) out.push_back(table[i]);
    }
    return out;
}

}  // namespace

bool RecognisesNodeSet(const std::string& name, std::string_view head, std::string& why)
{
    return xml::CheckBeginsLikeXml(name, head, why);
}

bool ReadNodeSetHeader(const ModelSource& source, ModelHeader& header, std::string& error)
{
    return ReadNodeSetHeaderWithin(source, header, error, kNodeSetHeaderBound);
}

bool ReadNodeSetHeaderWithin(const ModelSource& source, ModelHeader& header, std::string& error, size_t bound)
{
    // The header comes before the nodes: read up to the end of <Models>, or of the namespace table
    // for files without one, and no further than the bound, so that a file that has neither is
    // refused before it is read whole or parsed. pugixml keeps what it parsed of a document that
    // ends early, which is all of the header.
    const std::string& file = source.name;
    std::string bytes;
    bool whole = false;
    if (source.bytes) {
        const size_t models = source.bytes->find("</Models>");
        bytes = source.bytes->substr(0, std::min(models == std::string_view::npos ? models : models + 9, bound));
        whole = bytes.size() == source.bytes->size();
    } else if (!xml::ReadFile(file, bytes, error, "</Models>", bound, &whole)) {
        return false;
    }
    const size_t models = bytes.find("</Models>");
    // Without <Models>, what a file provides is where its own nodes are: the namespace indices of
    // the NodeIds it defines, from what was read of it.
    std::vector<std::string> definedIn;
    if (models == std::string::npos) definedIn = NodeNamespacesOf(bytes);
    if (models != std::string::npos) {
        bytes.resize(models + 9);
    } else if (const size_t uris = bytes.find("</NamespaceUris>"); uris != std::string::npos) {
        bytes.resize(uris + 16);
    } else if (!whole) {
        error = file + ":0: no model header in the first " + std::to_string(bytes.size()) +
                " bytes: neither <Models> nor <NamespaceUris> ends there";
        return false;
    }
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer_inplace(bytes.data(), bytes.size(), pugi::parse_minimal, pugi::encoding_utf8);
    const pugi::xml_node root = doc.document_element();
    if (!root || LocalName(root) != "UANodeSet") {
        error = file + ":1: " +
                (root ? "the root element is <" + std::string(root.name()) + ">, not <UANodeSet>"
                      : std::string("not well-formed XML: ") + parsed.description());
        return false;
    }
    header = ModelHeader{};
    header.file = file;
    std::vector<std::string> uris;
    for (pugi::xml_node uri : Child(root, "NamespaceUris").children()) {
        if (uri.type() == pugi::node_element && LocalName(uri) == "Uri") uris.push_back(TrimmedText(uri.child_value()));
    }
    if (pugi::xml_node model = Child(Child(root, "Models"), "Model")) {
        header.declared = true;
        header.uri = TrimmedText(model.attribute("ModelUri").value());
        header.version = TrimmedText(model.attribute("Version").value());
        header.publicationDate = TrimmedText(model.attribute("PublicationDate").value());
        for (pugi::xml_node r : model.children()) {
            if (r.type() != pugi::node_element || LocalName(r) != "RequiredModel") continue;
            RequiredModel required{TrimmedText(r.attribute("ModelUri").value()),
                                   TrimmedText(r.attribute("Version").value()),
                                   TrimmedText(r.attribute("PublicationDate").value())};
            if (!required.uri.empty()) header.required.push_back(std::move(required));
        }
        for (pugi::xml_node other : Child(root, "Models").children()) {
            if (other.type() != pugi::node_element || LocalName(other) != "Model") continue;
            std::string uri = TrimmedText(other.attribute("ModelUri").value());
            if (!uri.empty() && std::find(header.provides.begin(), header.provides.end(), uri) == header.provides.end())
                header.provides.push_back(std::move(uri));
        }
    } else if (!uris.empty()) {
        // Each namespace of the table that its nodes are defined in; the rest are required. A file
        // that defines no node of its table's namespaces provides the first, as it always did.
        for (const std::string& uri : uris) {
            if (std::find(definedIn.begin(), definedIn.end(), uri) != definedIn.end()) header.provides.push_back(uri);
        }
        if (header.provides.empty()) header.provides.push_back(uris.front());
        header.uri = header.provides.front();
        for (const std::string& uri : uris) {
            if (std::find(header.provides.begin(), header.provides.end(), uri) == header.provides.end())
                header.required.push_back({uri, {}, {}});
        }
    }
    return true;
}

}  // namespace sim::plant
