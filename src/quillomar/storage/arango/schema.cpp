// The database layout: collections, secondary indexes and the code graph, ensured on every connect.
#include "client.hpp"
#include "queries.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <array>
#include <initializer_list>
#include <vector>

namespace qm::arango {

namespace {

constexpr std::array DOCUMENT_COLLECTIONS = {CODE_ENTITIES, SYMBOL_NODES,    COMMITS,
                                             FILES,         EMBEDDING_CACHE, FILE_BASELINES,
                                             INDEXING_CHECKPOINTS, REPOS};
constexpr std::array EDGE_COLLECTIONS = {RELATIONSHIPS, MODIFIED_IN, FILE_CONTAINS, COMMIT_TOUCHES};

struct IndexDefinition {
    const char* type;
    std::vector<const char*> fields;
    bool unique;
};

struct CollectionIndexes {
    const char* collection;
    std::vector<IndexDefinition> indexes;
};

// "hash" is kept where the stored layout has always used it; the server treats it as persistent.
const std::vector<CollectionIndexes>& index_plan() {
    static const std::vector<CollectionIndexes> plan = {
        {CODE_ENTITIES,
         {{"hash", {"file"}, false},
          {"hash", {"name"}, false},
          {"hash", {"repo"}, false},
          {"persistent", {FILE_NAME_FIELD, "repo"}, false}}},
        {COMMITS,
         {{"hash", {"commit_sha"}, false}, {"hash", {"repo", "commit_sha"}, true}, {"hash", {"repo"}, false}}},
        {SYMBOL_NODES,
         {{"persistent", {"repo"}, false},
          {"persistent", {"name"}, false},
          {"persistent", {"repo", "kind", "name"}, false}}},
        {RELATIONSHIPS,
         {{"persistent", {"repo"}, false},
          {"persistent", {"from_name"}, false},
          {"persistent", {"to_name"}, false},
          {"persistent", {"repo", "from_name"}, false},
          {"persistent", {"repo", "to_name"}, false},
          {"persistent", {"repo", "file"}, false},
          {"persistent", {"_from", "repo", "type"}, false},
          {"persistent", {"_to", "repo", "type"}, false}}},
        {FILE_BASELINES, {{"persistent", {"repo"}, false}, {"persistent", {"repo", "file"}, true}}},
    };
    return plan;
}

struct EdgeDefinition {
    const char* edge_collection;
    std::vector<const char*> from;
    std::vector<const char*> to;
};

const std::vector<EdgeDefinition>& graph_plan() {
    static const std::vector<EdgeDefinition> plan = {
        {RELATIONSHIPS, {CODE_ENTITIES, FILES, SYMBOL_NODES}, {CODE_ENTITIES, FILES, SYMBOL_NODES}},
        {MODIFIED_IN, {CODE_ENTITIES}, {COMMITS}},
        {FILE_CONTAINS, {FILES}, {CODE_ENTITIES}},
        {COMMIT_TOUCHES, {COMMITS}, {FILES}},
    };
    return plan;
}

py::list names(const std::vector<const char*>& values) {
    py::list list;
    for (const char* value : values) list.append(value);
    return list;
}

py::dict index_map(const IndexDefinition& index) {
    py::dict map;
    map["type"] = index.type;
    map["fields"] = names(index.fields);
    map["unique"] = index.unique;
    return map;
}

py::dict edge_definition_map(const EdgeDefinition& definition) {
    py::dict map;
    map["edge_collection"] = definition.edge_collection;
    map["from_vertex_collections"] = names(definition.from);
    map["to_vertex_collections"] = names(definition.to);
    return map;
}

py::object sorted(py::handle values) { return qm::module_attr("builtins", "sorted")(values); }

// Stored definitions by edge collection; a later entry for one collection replaces an earlier one.
py::dict stored_definitions(py::handle graph) {
    py::dict by_collection;
    py::object stored = graph.attr("edge_definitions")();
    if (!is_iterable(stored)) return by_collection;
    for (py::handle entry : stored) {
        if (!qm::is_dict(entry)) continue;
        by_collection[entry.attr("get")("edge_collection")] = entry;
    }
    return by_collection;
}

bool vertex_lists_match(py::handle stored, const EdgeDefinition& wanted) {
    py::object stored_from = sorted(stored.attr("get")("from_vertex_collections", py::list()));
    py::object stored_to = sorted(stored.attr("get")("to_vertex_collections", py::list()));
    return stored_from.equal(sorted(names(wanted.from))) && stored_to.equal(sorted(names(wanted.to)));
}

}  // namespace

void ArangoClient::ensure_collections() {
    for (const char* name : DOCUMENT_COLLECTIONS) {
        if (!has_collection(name)) db().attr("create_collection")(name, py::arg("edge") = false);
    }
    for (const char* name : EDGE_COLLECTIONS) {
        if (!has_collection(name)) db().attr("create_collection")(name, py::arg("edge") = true);
    }
    for (const CollectionIndexes& entry : index_plan()) {
        py::object handle = collection(entry.collection);
        for (const IndexDefinition& index : entry.indexes) ensure_index(handle, index_map(index));
    }
    backfill_file_names();
}

void ArangoClient::backfill_file_names() {
    // Entities written before the field existed; the index on it finds them without a full read.
    py::list changes;
    for (py::handle row : aql_list(py::str(queries::entities_without_file_name))) {
        py::dict change;
        change["key"] = row[py::int_(0)];
        change["file"] = row[py::int_(1)];
        change["file_name"] = file_name_of(change["file"]);
        changes.append(change);
    }
    if (changes.empty()) return;
    py::dict bind_vars;
    bind_vars["changes"] = changes;
    execute(queries::set_entity_file_names, bind_vars);
}

void ArangoClient::ensure_index(py::object collection, py::object index) {
    try {
        collection.attr("add_index")(index);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        std::string text = "Unable to ensure index on " + qm::to_str(collection.attr("name")) + ": " + error_text(failure);
        state.logger().debug(text.c_str());
    }
}

void ArangoClient::ensure_graph() {
    py::object database = db();
    if (!qm::truthy(database.attr("has_graph")(CODE_GRAPH))) {
        py::list definitions;
        for (const EdgeDefinition& definition : graph_plan()) definitions.append(edge_definition_map(definition));
        database.attr("create_graph")(CODE_GRAPH, py::arg("edge_definitions") = definitions);
        return;
    }
    py::object graph = database.attr("graph")(CODE_GRAPH);
    py::dict stored = stored_definitions(graph);
    for (const EdgeDefinition& definition : graph_plan()) {
        py::list from = names(definition.from);
        py::list to = names(definition.to);
        if (!qm::truthy(graph.attr("has_edge_definition")(definition.edge_collection))) {
            graph.attr("create_edge_definition")(definition.edge_collection, from, to);
            continue;
        }
        py::object existing = stored.attr("get")(definition.edge_collection, py::dict());
        if (!vertex_lists_match(existing, definition)) {
            graph.attr("replace_edge_definition")(definition.edge_collection, from, to);
        }
    }
}

}  // namespace qm::arango
