// Adding relationship edges: one edge with the caller's metadata, or a batch written by one query.
#include "client.hpp"
#include "queries.hpp"
#include "relationships/endpoint_batch.hpp"
#include "relationships/relationship_rules.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <optional>
#include <vector>

namespace qm::arango {

namespace {

// Metadata keys that never reach the stored edge: the explicit vertex ids are arguments of their
// own, and the driver would read `_id` / `_rev` as the address and revision of the document it
// writes, so metadata carrying them could aim the write at another document or block it.
constexpr const char* DROPPED_METADATA_KEYS[] = {"from_vertex_id", "to_vertex_id", "_id", "_rev"};

// The line of an edge: Python's int() of a true value, else 0.
py::int_ integer_or_zero(py::handle value) {
    if (!qm::truthy(value)) return py::int_(0);
    return qm::as_int(value);
}

// The nine computed fields, in their stored order.
py::dict edge_document(py::handle key, py::handle from_id, py::handle to_id, py::handle from_label,
                       py::handle to_label, py::handle rel_type, py::handle from_kind, py::handle to_kind,
                       py::handle status) {
    py::dict edge;
    qm::set_item(edge, "_key", key);
    qm::set_item(edge, "_from", from_id);
    qm::set_item(edge, "_to", to_id);
    qm::set_item(edge, "from_name", from_label);
    qm::set_item(edge, "to_name", to_label);
    qm::set_item(edge, "type", rel_type);
    qm::set_item(edge, "from_kind", from_kind);
    qm::set_item(edge, "to_kind", to_kind);
    qm::set_item(edge, "resolution_status", status);
    return edge;
}

py::str status_of(EndpointKind from_kind, EndpointKind to_kind, py::handle rel_type) {
    return py::str(resolution_status(endpoint_kind_name(from_kind), endpoint_kind_name(to_kind),
                                     utf8_text(rel_type)));
}

// The explicit vertex id of a batch item, refused in preparation unless the server can take it as
// an edge end: one bad item must not fail the query that writes the whole batch.
py::object explicit_vertex_id(py::handle item, const char* field) {
    py::object id = get_or_none(item, field);
    if (!qm::truthy(id)) return id;
    if (!qm::is_text(id) || !is_document_handle(utf8_text(id))) {
        qm::raise_value_error(std::string(field) + " is not a document handle: " + qm::to_str(py::repr(id)));
    }
    return id;
}

// One batch item between preparation and the write: each end is an explicit id or a queued slot.
struct PreparedEdge {
    py::object key, from_label, to_label, rel_type, file;
    py::int_ line;
    py::object from_id, to_id;  // explicit ids, or null while the end waits in the batch
    std::size_t from_slot = 0, to_slot = 0;
};

void log_prepare_failure(std::exception_ptr failure) {
    state.logger().debug("Failed to prepare relationship edge: %s", qm::python_exception(failure));
}

}  // namespace

void ArangoClient::add_relationship(py::object from_entity, py::object to_entity, py::object rel_type,
                                    py::object metadata, py::object from_vertex_id, py::object to_vertex_id) {
    py::object edges = collection(RELATIONSHIPS);
    // A copy: the caller's map is never changed, whatever this write drops from it.
    py::dict meta;
    if (qm::truthy(metadata)) qm::update(meta, metadata);
    py::str repo = text_or_empty(get_or_none(meta, "repo"));
    py::str file = text_or_empty(get_or_none(meta, "file"));
    py::int_ line = integer_or_zero(get_or_none(meta, "line"));

    py::object from_label = canonical_relationship_from_entity(text_or_empty(from_entity), rel_type, file);
    py::str to_label = text_or_empty(to_entity);
    py::object resolution_repo = py::len(repo) ? py::object(repo) : py::none();
    py::object resolution_file = py::len(file) ? py::object(file) : py::none();
    py::tuple source = resolve_relationship_endpoint(py::str("from"), from_label, rel_type, resolution_repo,
                                                     resolution_file, from_vertex_id);
    py::tuple target = resolve_relationship_endpoint(py::str("to"), to_label, rel_type, resolution_repo,
                                                     resolution_file, to_vertex_id);

    py::str key = relationship_edge_key(repo, file, line, from_label, rel_type, to_label);
    py::dict edge = edge_document(key, source[0], target[0], from_label, to_label, rel_type, source[1], target[1],
                                  relationship_resolution_status(source[1], target[1], rel_type));
    for (const char* dropped : DROPPED_METADATA_KEYS) {
        qm::discard(meta, dropped);
    }
    for (auto entry : meta) edge[entry.first] = entry.second;

    try {
        document_upsert(edges, edge);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        if (state.logger().enabled_for(qm::Logger::DEBUG)) {
            std::string message = "Failed to upsert relationship edge " + qm::to_str(key) + ": " + error_text(failure);
            state.logger().debug(message.c_str());
        }
    }
}

py::object ArangoClient::add_relationships_batch(py::object relationships, py::object repo) {
    if (!qm::truthy(relationships)) return py::int_(0);
    bool scoped = qm::truthy(repo);
    py::object resolution_repo = scoped ? repo : py::none();
    py::object key_repo = scoped ? repo : py::str("");

    EndpointBatch ends(*this);
    std::vector<PreparedEdge> prepared;
    for (py::handle item : relationships) {
        try {
            PreparedEdge edge;
            edge.rel_type = text_or_empty(get_or_none(item, "type"));
            edge.file = text_or_empty(get_or_none(item, "file"));
            edge.line = integer_or_zero(get_or_none(item, "line"));
            py::str from_entity = text_or_empty(get_or_none(item, "from_entity"));
            edge.to_label = text_or_empty(get_or_none(item, "to_entity"));
            edge.from_id = explicit_vertex_id(item, "from_vertex_id");
            edge.to_id = explicit_vertex_id(item, "to_vertex_id");
            edge.from_label = canonical_relationship_from_entity(from_entity, edge.rel_type, edge.file);
            edge.key = relationship_edge_key(key_repo, edge.file, edge.line, edge.from_label, edge.rel_type,
                                             edge.to_label);
            py::object resolution_file = py::len(edge.file) ? edge.file : py::none();
            if (!qm::truthy(edge.from_id)) {
                edge.from_id = py::object();
                edge.from_slot = ends.add(true, edge.from_label, edge.rel_type, resolution_repo, resolution_file);
            }
            if (!qm::truthy(edge.to_id)) {
                edge.to_id = py::object();
                edge.to_slot = ends.add(false, edge.to_label, edge.rel_type, resolution_repo, resolution_file);
            }
            prepared.push_back(std::move(edge));
        } catch (...) {
            std::exception_ptr failure = std::current_exception();
            qm::rethrow_if_cancel_or_exit(failure);
            log_prepare_failure(failure);
        }
    }

    if (!ends.empty()) {
        try {
            ends.resolve();
        } catch (...) {
            // The entity query failed: every edge with an end still to resolve cannot be prepared.
            std::exception_ptr failure = std::current_exception();
            qm::rethrow_if_cancel_or_exit(failure);
            std::erase_if(prepared, [&](const PreparedEdge& edge) {
                if (edge.from_id && edge.to_id) return false;
                log_prepare_failure(failure);
                return true;
            });
        }
    }
    if (prepared.empty()) return py::int_(0);

    py::list documents;
    for (const PreparedEdge& edge : prepared) {
        py::object from_id = edge.from_id ? edge.from_id : ends.vertex_id(edge.from_slot);
        py::object to_id = edge.to_id ? edge.to_id : ends.vertex_id(edge.to_slot);
        EndpointKind from_kind = edge.from_id ? endpoint_kind_of_vertex_id(utf8_text(from_id)) : ends.kind(edge.from_slot);
        EndpointKind to_kind = edge.to_id ? endpoint_kind_of_vertex_id(utf8_text(to_id)) : ends.kind(edge.to_slot);
        py::dict document = edge_document(edge.key, from_id, to_id, edge.from_label, edge.to_label, edge.rel_type,
                                          kind_text(from_kind), kind_text(to_kind),
                                          status_of(from_kind, to_kind, edge.rel_type));
        if (scoped) qm::set_item(document, "repo", repo);
        if (py::len(edge.file)) qm::set_item(document, "file", edge.file);
        if (qm::truthy(edge.line)) qm::set_item(document, "line", edge.line);
        documents.append(document);
    }
    return batch_upsert(queries::upsert_relationship_edges, "edges", documents, "relationship edges");
}

}  // namespace qm::arango
