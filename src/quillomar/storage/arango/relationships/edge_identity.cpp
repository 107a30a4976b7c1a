// Relationship edge identity: the edge key, the canonical source label, the absolute path test and
// the resolution marker, as the Python-facing forms of the typed rules.
#include "client.hpp"
#include "relationships/endpoint_batch.hpp"
#include "relationships/relationship_rules.hpp"

#include "common/py.hpp"

namespace qm::arango {

py::str kind_text(EndpointKind kind) {
    // Four texts, made once: every edge written or compared carries two of them. The names are
    // literals, so their views end in a NUL.
    static const qm::Name texts[4] = {qm::Name{endpoint_kind_name(EndpointKind::CodeEntity).data()},
                                      qm::Name{endpoint_kind_name(EndpointKind::File).data()},
                                      qm::Name{endpoint_kind_name(EndpointKind::Symbol).data()},
                                      qm::Name{endpoint_kind_name(EndpointKind::Custom).data()}};
    return py::reinterpret_borrow<py::str>(texts[static_cast<std::size_t>(kind)].handle());
}

py::str ArangoClient::relationship_edge_key(py::handle repo, py::handle file_path, py::handle line,
                                            py::handle from_entity, py::handle rel_type, py::handle to_entity) {
    // A false repository or file takes its fallback; any other value must be text, like the labels.
    std::string repo_text = qm::truthy(repo) ? utf8_text(repo) : std::string();
    std::string file_text = qm::truthy(file_path) ? utf8_text(file_path) : std::string();
    std::string line_text = utf8_text(text_of(line));
    std::string from_text = utf8_text(from_entity);
    std::string type_text = utf8_text(rel_type);
    std::string to_text = utf8_text(to_entity);
    return py::str(qm::arango::relationship_edge_key(
        {repo_text, file_text, line_text, from_text, type_text, to_text}));
}

py::object ArangoClient::canonical_relationship_from_entity(py::object from_entity, py::handle rel_type,
                                                            py::object file_path) {
    if (text_equals(rel_type, "imports") && qm::truthy(file_path)) return file_path;
    return from_entity;
}

bool ArangoClient::is_absolute_filesystem_path(py::handle value) {
    py::object stripped = text_or_empty(value).attr("strip")();
    return qm::arango::is_absolute_filesystem_path(utf8_text(stripped));
}

py::str ArangoClient::relationship_resolution_status(py::handle from_kind, py::handle to_kind, py::handle rel_type) {
    return py::str(qm::arango::resolution_status(utf8_text(text_of(from_kind)), utf8_text(text_of(to_kind)),
                                                 utf8_text(text_of(rel_type))));
}

}  // namespace qm::arango
