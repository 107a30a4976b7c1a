// File baseline records of collection file_baselines: one record per repository file, stored as the
// caller built it plus its key. The unique [repo, file] index keeps one record per path whatever
// its key, so reads and deletes fall back to a query when the key misses.
#include "client.hpp"
#include "queries.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

namespace qm::arango {

namespace {

constexpr const char* REQUIRES_REPO_AND_FILE = "file baseline requires non-empty repo and file";

py::dict repo_and_file(py::handle repo, py::handle file_path) {
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    bind_vars["file"] = file_path;
    return bind_vars;
}

// The text of map[field], or "" when the field is missing or false.
py::str text_field(py::handle map, const char* field) {
    py::object value = map.attr("get")(field);
    return qm::truthy(value) ? text_of(value) : py::str("");
}

bool is_empty(const py::str& text) { return PyUnicode_GET_LENGTH(text.ptr()) == 0; }

// A record's key from its repository and path; both are empty-checked by the caller.
struct KeyedRecord {
    py::str key;
    py::dict record;  // a copy of the caller's map with `_key` set
    bool complete;    // false when the map lacks a repository or a path
};

KeyedRecord keyed_copy(py::handle document) {
    if (!PyDict_Check(document.ptr())) {
        throw py::type_error("file baseline must be a dict, got " + qm::to_str(py::type::of(document).attr("__name__")));
    }
    py::str repo = text_field(document, "repo");
    py::str file = text_field(document, "file");
    if (is_empty(repo) || is_empty(file)) return {py::str(""), py::dict(), false};
    py::str key = ArangoClient::file_baseline_key(repo, file);
    py::dict copy = copy_of_map(document);
    copy["_key"] = key;
    return {key, copy, true};
}

// Paths that differ only in characters the key rule replaces share a key; a record stored under
// the key for another path is not this path's baseline.
bool is_record_of(py::handle stored, py::handle repo, py::handle file_path) {
    return stored.attr("get")("repo").equal(repo) && stored.attr("get")("file").equal(file_path);
}

}  // namespace

py::str ArangoClient::file_baseline_key(py::handle repo, py::handle file_path) {
    return sanitize_key(text_of(repo) + py::str("__") + text_of(file_path));
}

py::str ArangoClient::upsert_file_baseline(py::object document) {
    py::object baselines = collection(FILE_BASELINES);
    KeyedRecord keyed = keyed_copy(document);
    if (!keyed.complete) qm::raise_value_error(REQUIRES_REPO_AND_FILE);
    document_upsert(baselines, keyed.record);
    return keyed.key;
}

py::object ArangoClient::upsert_file_baselines_batch(py::object documents) {
    if (!qm::truthy(documents)) return py::int_(0);
    py::list records;
    for (py::handle document : documents) {
        KeyedRecord keyed = keyed_copy(document);
        if (keyed.complete) records.append(keyed.record);
    }
    if (records.empty()) return py::int_(0);
    return batch_upsert(queries::upsert_file_baselines, "documents", records, "file baselines");
}

py::object ArangoClient::get_file_baseline(py::object repo, py::object file_path) {
    py::str key = file_baseline_key(repo, file_path);
    py::object baselines = collection(FILE_BASELINES);
    try {
        py::object stored = document_get(baselines, key);
        if (PyDict_Check(stored.ptr()) && is_record_of(stored, repo, file_path)) return stored;
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
    }
    py::list rows = aql_dicts(py::str(queries::baseline_by_path), repo_and_file(repo, file_path));
    return rows.empty() ? py::none() : py::object(rows[0]);
}

py::object ArangoClient::delete_file_baseline(py::object repo, py::object file_path) {
    py::str key = file_baseline_key(repo, file_path);
    py::object baselines = collection(FILE_BASELINES);
    try {
        if (document_exists(baselines, key)) {
            document_delete(baselines, key);
            return py::int_(1);
        }
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
    }
    py::list removed = aql_list(py::str(queries::remove_baseline_by_path), repo_and_file(repo, file_path));
    return py::int_(py::len(removed));
}

bool ArangoClient::move_file_baseline(py::object repo, py::object old_path, py::object new_path) {
    py::object record = get_file_baseline(repo, old_path);
    if (record.is_none()) return false;
    py::str old_key = file_baseline_key(repo, old_path);
    py::str new_key = file_baseline_key(repo, new_path);
    record.attr("pop")("_id", py::none());
    record.attr("pop")("_rev", py::none());
    record["_key"] = new_key;
    record["repo"] = repo;
    record["file"] = new_path;
    try {
        document_upsert(collection(FILE_BASELINES), record);
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        return false;
    }
    // Paths that share a key were just updated in place: deleting by the old key would remove the
    // record written a moment ago.
    if (!old_key.equal(new_key)) delete_file_baseline(repo, old_path);
    return true;
}

py::object ArangoClient::clear_file_baselines(py::object repo) {
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    return py::int_(py::len(aql_list(py::str(queries::remove_repo_baselines), bind_vars)));
}

}  // namespace qm::arango
