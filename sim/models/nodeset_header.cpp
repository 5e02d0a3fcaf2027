// The header of a NodeSet2 file (its model, version, publication date and the models it
// requires), read without reading its nodes.
#include <pugixml.hpp>

#include <algorithm>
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
using xml::TrimmedText;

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
    } else if (!uris.empty()) {
        header.uri = uris.front();
        for (size_t i = 1; i < uris.size(); ++i) header.required.push_back({uris[i], {}, {}});
    }
    return true;
}

}  // namespace sim::plant
