// File baseline records of collection file_baselines: one record per repository file, stored as the
// caller built it plus its key. The key rule folds characters together, so two paths can share a
// key: the first to be stored keeps it, and a path that finds it held by another path is stored
// under a key of its own (the shared key with a hash of its repository and path), so no two paths
// ever share a record while the key of every path that collides with none stays as it was. The
// unique [repo, file] index keeps one record per path whatever its key, so reads and deletes find a
// record by its path.
#include "client.hpp"
#include "queries.hpp"

#include "common/graph_documents.hpp"
#include "common/errors.hpp"
#include "common/py.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qm::arango {

namespace {

constexpr const char* REQUIRES_REPO_AND_FILE = "file baseline requires non-empty repo and file";
constexpr std::size_t MAX_KEY_LENGTH = 254;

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

bool is_empty(const py::str& text) { return qm::text_length(text) == 0; }

// A repository or path the server would refuse as malformed JSON is refused here, before any request.
void require_sendable(py::handle repo, py::handle file_path) {
    if (qm::is_text(repo)) qm::require_encodable_text(repo, "file baseline repository");
    if (qm::is_text(file_path)) qm::require_encodable_text(file_path, "file baseline path");
}

// FNV-1a over the UTF-8 of repository and path: stable across processes and versions, as a stored
// key must be.
std::uint64_t path_hash(const std::string& repo, const std::string& file) {
    std::uint64_t hash = 14695981039346656037ull;
    auto add = [&](unsigned char byte) { hash = (hash ^ byte) * 1099511628211ull; };
    for (char c : repo) add(static_cast<unsigned char>(c));
    add(0);
    for (char c : file) add(static_cast<unsigned char>(c));
    return hash;
}

// The key of a path whose shared key another path holds.
py::str alternate_key(const py::str& key, const py::str& repo, const py::str& file) {
    char suffix[18];
    std::snprintf(suffix, sizeof suffix, "_%016llx",
                  static_cast<unsigned long long>(path_hash(repo.cast<std::string>(), file.cast<std::string>())));
    std::string base = key.cast<std::string>();
    base.resize(std::min(base.size(), MAX_KEY_LENGTH - (sizeof suffix - 1)));
    return py::str(base + suffix);
}

// One entry of the upsert query: the record (a copy of the caller's map without `_key`) and the
// two keys it may be stored under.
struct KeyedRecord {
    py::dict entry;
    bool complete;  // false when the map lacks a repository or a path
};

KeyedRecord keyed_entry(py::handle document) {
    if (!qm::is_dict(document)) {
        throw py::type_error("file baseline must be a dict, got " + qm::to_str(py::type::of(document).attr("__name__")));
    }
    py::str repo = text_field(document, "repo");
    py::str file = text_field(document, "file");
    if (is_empty(repo) || is_empty(file)) return {py::dict(), false};
    require_sendable(repo, file);
    py::str key = ArangoClient::file_baseline_key(repo, file);
    py::dict copy = copy_of_map(document);
    copy.attr("pop")("_key", py::none());
    py::dict entry;
    entry["document"] = copy;
    entry["plain"] = key;
    entry["alternate"] = alternate_key(key, repo, file);
    return {entry, true};
}

// The keys the records were stored under, in order; raises what the server raises.
py::list write_records(const ArangoClient& client, const py::list& entries) {
    py::dict bind_vars;
    bind_vars["records"] = entries;
    return client.aql_list(py::str(queries::upsert_file_baselines), bind_vars);
}

bool is_record_of(py::handle stored, py::handle repo, py::handle file_path) {
    return stored.attr("get")("repo").equal(repo) && stored.attr("get")("file").equal(file_path);
}

}  // namespace

py::str ArangoClient::file_baseline_key(py::handle repo, py::handle file_path) {
    return sanitize_key(text_of(repo) + py::str("__") + text_of(file_path));
}

py::str ArangoClient::upsert_file_baseline(py::object document) {
    db();  // a client without a database fails first, as every operation does
    KeyedRecord keyed = keyed_entry(document);
    if (!keyed.complete) qm::raise_value_error(REQUIRES_REPO_AND_FILE);
    py::list entries;
    entries.append(keyed.entry);
    return py::str(write_records(*this, entries)[0]);
}

py::object ArangoClient::upsert_file_baselines_batch(py::object documents) {
    if (!qm::truthy(documents)) return py::int_(0);
    py::list entries;
    for (py::handle document : documents) {
        KeyedRecord keyed = keyed_entry(document);
        if (keyed.complete) entries.append(keyed.entry);
    }
    if (entries.empty()) return py::int_(0);
    return batch_upsert(queries::upsert_file_baselines, "records", entries, "file baselines");
}

py::object ArangoClient::get_file_baseline(py::object repo, py::object file_path) {
    require_sendable(repo, file_path);
    py::str key = file_baseline_key(repo, file_path);
    py::object baselines = collection(FILE_BASELINES);
    try {
        py::object stored = document_get(baselines, key);
        if (qm::is_dict(stored) && is_record_of(stored, repo, file_path)) return stored;
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
    }
    py::list rows = aql_dicts(py::str(queries::baseline_by_path), repo_and_file(repo, file_path));
    return rows.empty() ? py::none() : py::object(rows[0]);
}

// By path alone: the record under the path's key may be another path's.
py::object ArangoClient::delete_file_baseline(py::object repo, py::object file_path) {
    require_sendable(repo, file_path);
    py::list removed = aql_list(py::str(queries::remove_baseline_by_path), repo_and_file(repo, file_path));
    return py::int_(py::len(removed));
}

bool ArangoClient::move_file_baseline(py::object repo, py::object old_path, py::object new_path) {
    require_sendable(repo, new_path);
    py::object record = get_file_baseline(repo, old_path);
    if (record.is_none()) return false;
    for (const char* field : {"_id", "_rev"}) record.attr("pop")(field, py::none());
    record["repo"] = repo;
    record["file"] = new_path;
    try {
        KeyedRecord keyed = keyed_entry(record);
        if (!keyed.complete) return false;
        py::list entries;
        entries.append(keyed.entry);
        write_records(*this, entries);
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        return false;
    }
    // A move onto its own path has just updated the record in place.
    if (!py::reinterpret_borrow<py::object>(old_path).equal(new_path)) delete_file_baseline(repo, old_path);
    return true;
}

py::object ArangoClient::clear_file_baselines(py::object repo) {
    if (qm::is_text(repo)) qm::require_encodable_text(repo, "file baseline repository");
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    return py::int_(py::len(aql_list(py::str(queries::remove_repo_baselines), bind_vars)));
}

}  // namespace qm::arango
