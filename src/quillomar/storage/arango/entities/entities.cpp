// Code entities: single writes, reads by key, name and file, and the existence checks.
#include "client.hpp"
#include "queries.hpp"

#include "common/py.hpp"

namespace qm::arango {

namespace {

const qm::Name ID{"id"};
const qm::Name KEY{"_key"};

py::object or_null(py::handle value) {
    return qm::truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::none();
}

// The bind variables of a lookup by file; an empty or missing filter value binds null, which the
// queries read as "no filter".
py::dict file_match(py::handle file_path, py::handle repo) {
    py::dict bind_vars;
    bind_vars["file_path"] = file_path;
    // A file is also found by its bare name, or under another folder.
    bind_vars["filename"] = file_name_of(file_path);
    bind_vars["repo"] = or_null(repo);
    return bind_vars;
}

py::object code_types_only() { return state.module().attr("NON_CODE_TYPES"); }

// The document to store: the caller's map, or a copy with the file name beside its file.
py::object stored_form(py::object entity) {
    if (!entity.contains("file")) return entity;
    py::dict copy = qm::copy_of_map(entity);
    set_file_name(copy);
    return copy;
}

}  // namespace

py::str entity_key(py::handle entity) {
    if (qm::is_dict(entity)) {
        for (const qm::Name* field : {&ID, &KEY}) {
            if (py::handle value = qm::dict_item(entity, *field)) return text_of(value);
        }
        return py::str("");
    }
    py::object map = py::reinterpret_borrow<py::object>(entity);
    if (map.contains("id")) return text_of(map["id"]);
    if (map.contains("_key")) return text_of(map["_key"]);
    return py::str("");
}

py::str ArangoClient::upsert_entity(py::object entity) {
    py::str key = entity_key(entity);
    require_storable_key(key);
    entity["_key"] = key;
    document_upsert(collection(CODE_ENTITIES), stored_form(entity));
    return key;
}

py::object ArangoClient::get_entity(py::object entity_id) {
    if (!qm::is_text(entity_id)) throw py::type_error("entity_id must be text");
    py::object entities = collection(CODE_ENTITIES);
    if (!document_exists(entities, entity_id)) return py::none();
    return coerce_doc(document_get(entities, entity_id));
}

bool ArangoClient::entity_exists(py::object name, py::object repo) {
    py::dict bind_vars;
    bind_vars["name"] = name;
    bind_vars["repo"] = or_null(repo);
    return py::len(aql_list(py::str(queries::entity_exists), bind_vars)) > 0;
}

bool ArangoClient::file_exists_in_entities(py::object file_path, py::object repo) {
    return py::len(aql_list(py::str(queries::file_has_entities), file_match(file_path, repo))) > 0;
}

py::list ArangoClient::get_entity_by_name(py::object name, py::object file, py::object repo) {
    py::dict bind_vars;
    bind_vars["name"] = name;
    bind_vars["file"] = or_null(file);
    bind_vars["repo"] = or_null(repo);
    return aql_dicts(py::str(queries::entities_by_name), bind_vars);
}

py::list ArangoClient::get_entities_by_file(py::object file_path, py::object repo, py::object entity_types,
                                            py::object limit, py::object offset, py::object include_text,
                                            py::object max_text_length) {
    py::dict bind_vars = file_match(file_path, repo);
    // Chosen types replace the default of code types only.
    bool chosen = qm::truthy(entity_types);
    bind_vars["entity_types"] = chosen ? entity_types : py::none();
    bind_vars["exclude_types"] = chosen ? py::list() : code_types_only();
    bind_vars["offset"] = offset;
    bind_vars["limit"] = limit;
    bind_vars["include_text"] = py::bool_(qm::truthy(include_text));
    bind_vars["max_text_length"] = max_text_length;
    return aql_dicts(py::str(queries::entities_by_file), bind_vars);
}

py::list ArangoClient::get_entity_records_by_file(py::object file_path, py::object repo, py::object limit) {
    py::dict bind_vars = file_match(file_path, repo);
    bind_vars["exclude_types"] = code_types_only();
    bind_vars["limit"] = limit;
    return aql_dicts(py::str(queries::entity_records_by_file), bind_vars);
}

py::set ArangoClient::get_entity_base_names_by_file(py::object file_path, py::object repo) {
    py::dict bind_vars;
    bind_vars["file"] = file_path;
    bind_vars["repo"] = repo;
    py::set names;
    for (py::handle row : aql_list(py::str(queries::entity_names_by_file), bind_vars)) {
        if (!qm::is_text(row)) continue;
        py::str base = base_entity_name(row);
        if (py::len(base) > 0) names.add(base);
    }
    return names;
}

}  // namespace qm::arango
