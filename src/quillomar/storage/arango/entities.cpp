// Code entities: single writes, reads by key, name and file, and the existence checks.
#include "client.hpp"

#include "common/py.hpp"

#include <string>

namespace qm::arango {

namespace {

constexpr const char* FILE_MATCH =
    "(e.file == @file_path OR e.file == @filename OR RIGHT(e.file, LENGTH(@filename) + 1) == CONCAT('/', @filename))";
constexpr const char* NAME_OR_CHUNK_PREFIX = "(e.name == @name OR STARTS_WITH(e.name, CONCAT(@name, '[')))";
constexpr const char* NAME_OR_WHOLE_CHUNK =
    "(e.name == @name OR (STARTS_WITH(e.name, CONCAT(@name, '[')) AND RIGHT(e.name, 1) == ']'))";
constexpr const char* EXACT_FILE = "e.file == @file";
constexpr const char* REPOSITORY = "e.repo == @repo";
constexpr const char* CHOSEN_TYPES = "e.type IN @entity_types";
constexpr const char* CODE_TYPES_ONLY = "e.type NOT IN @exclude_types";

constexpr const char* SUMMARY_FIELDS =
    "name: e.name, type: e.type, start_line: e.start_line, end_line: e.end_line, file: e.file, "
    "repo: e.repo, language: e.language";

constexpr const char* BASE_NAMES_QUERY =
    "FOR entity IN code_entities FILTER entity.file == @file FILTER @repo == null OR entity.repo == @repo "
    "RETURN entity.name";

// One FILTER of clauses joined by AND; each clause brings the bind variables it uses, and only those.
class EntityQuery {
public:
    EntityQuery& where(const char* clause) {
        if (!filter_.empty()) filter_ += " AND ";
        filter_ += clause;
        return *this;
    }
    EntityQuery& bind(const char* name, py::handle value) {
        bind_vars_[name] = value;
        return *this;
    }
    EntityQuery& file_match(py::handle file_path) {
        return where(FILE_MATCH).bind("file_path", file_path).bind("filename", file_name(file_path));
    }
    EntityQuery& repository_if_given(py::handle repo) {
        if (qm::truthy(repo)) where(REPOSITORY).bind("repo", repo);
        return *this;
    }
    EntityQuery& code_types_only() {
        return where(CODE_TYPES_ONLY).bind("exclude_types", module_object().attr("NON_CODE_TYPES"));
    }
    std::string text(const std::string& tail) const { return "FOR e IN code_entities FILTER " + filter_ + " " + tail; }
    const py::dict& bind_vars() const { return bind_vars_; }

private:
    static py::str file_name(py::handle file_path) {
        if (!PyUnicode_Check(file_path.ptr())) throw py::type_error("file_path must be text");
        Py_ssize_t length = PyUnicode_GET_LENGTH(file_path.ptr());
        Py_ssize_t slash = PyUnicode_FindChar(file_path.ptr(), '/', 0, length, -1);
        if (slash == -2) throw py::error_already_set();
        if (slash < 0) return py::reinterpret_borrow<py::str>(file_path);
        return py::reinterpret_steal<py::str>(PyUnicode_Substring(file_path.ptr(), slash + 1, length));
    }

    std::string filter_;
    py::dict bind_vars_;
};

}  // namespace

py::str entity_key(py::handle entity) {
    py::object map = py::reinterpret_borrow<py::object>(entity);
    if (map.contains("id")) return text_of(map["id"]);
    if (map.contains("_key")) return text_of(map["_key"]);
    return py::str("");
}

py::str ArangoClient::upsert_entity(py::object entity) {
    py::str key = entity_key(entity);
    require_storable_key(key);
    entity["_key"] = key;
    py::object entities = collection(CODE_ENTITIES);
    if (document_exists(entities, key)) {
        document_update(entities, entity);
    } else {
        entities.attr("insert")(entity);
    }
    return key;
}

py::object ArangoClient::get_entity(py::object entity_id) {
    if (!PyUnicode_Check(entity_id.ptr())) throw py::type_error("entity_id must be text");
    py::object entities = collection(CODE_ENTITIES);
    if (!document_exists(entities, entity_id)) return py::none();
    return coerce_doc(document_get(entities, entity_id));
}

bool ArangoClient::entity_exists(py::object name, py::object repo) {
    EntityQuery query;
    query.where(NAME_OR_CHUNK_PREFIX).bind("name", name).repository_if_given(repo);
    return py::len(aql_list(py::str(query.text("LIMIT 1 RETURN 1")), query.bind_vars())) > 0;
}

bool ArangoClient::file_exists_in_entities(py::object file_path, py::object repo) {
    EntityQuery query;
    query.file_match(file_path).repository_if_given(repo);
    return py::len(aql_list(py::str(query.text("LIMIT 1 RETURN 1")), query.bind_vars())) > 0;
}

py::list ArangoClient::get_entity_by_name(py::object name, py::object file, py::object repo) {
    EntityQuery query;
    query.where(NAME_OR_WHOLE_CHUNK).bind("name", name);
    if (qm::truthy(file)) query.where(EXACT_FILE).bind("file", file);
    query.repository_if_given(repo);
    return aql_dicts(py::str(query.text("SORT e.start_line ASC RETURN e")), query.bind_vars());
}

py::list ArangoClient::get_entities_by_file(py::object file_path, py::object repo, py::object entity_types,
                                            py::object limit, py::object offset, py::object include_text,
                                            py::object max_text_length) {
    EntityQuery query;
    query.file_match(file_path);
    if (qm::truthy(entity_types)) {
        query.where(CHOSEN_TYPES).bind("entity_types", entity_types);
    } else {
        query.code_types_only();
    }
    query.repository_if_given(repo);
    query.bind("offset", offset).bind("limit", limit);
    std::string row = std::string("{ ") + SUMMARY_FIELDS;
    if (qm::truthy(include_text)) {
        row += ", text: LEFT(e.text, @max_text_length)";
        query.bind("max_text_length", max_text_length);
    }
    row += " }";
    return aql_dicts(py::str(query.text("SORT e.start_line ASC LIMIT @offset, @limit RETURN " + row)),
                     query.bind_vars());
}

py::list ArangoClient::get_entity_records_by_file(py::object file_path, py::object repo, py::object limit) {
    EntityQuery query;
    query.file_match(file_path).code_types_only().repository_if_given(repo);
    query.bind("limit", limit);
    std::string row = std::string("{ id: e._id, key: e._key, ") + SUMMARY_FIELDS + " }";
    return aql_dicts(py::str(query.text("SORT e.start_line ASC LIMIT @limit RETURN " + row)), query.bind_vars());
}

py::set ArangoClient::get_entity_base_names_by_file(py::object file_path, py::object repo) {
    py::dict bind_vars;
    bind_vars["file"] = file_path;
    bind_vars["repo"] = repo;
    py::set names;
    for (py::handle row : aql_list(py::str(BASE_NAMES_QUERY), bind_vars)) {
        if (!PyUnicode_Check(row.ptr())) continue;
        py::str base = base_entity_name(row);
        if (PyUnicode_GET_LENGTH(base.ptr()) > 0) names.add(base);
    }
    return names;
}

}  // namespace qm::arango
