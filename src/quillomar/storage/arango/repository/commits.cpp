// Commit documents of collection commits: the key rule, writes, the look-up with its fallback to
// the unscoped key, recording summaries and embeddings, and coverage counts made by the server.
#include "client.hpp"
#include "queries.hpp"

#include "common/errors.hpp"
#include "common/graph_documents.hpp"
#include "common/py.hpp"
#include "common/text.hpp"

#include <optional>
#include <string>

namespace qm::arango {

namespace {

// Fields a later stage fills in; a commit's content is fixed by its sha, so writing the commit
// again never takes them away.
constexpr const char* LATER_STAGE_FIELDS[] = {"summary", "embedding"};

py::object field_or(py::handle map, const char* name, py::handle fallback) { return map.attr("get")(name, fallback); }

// The payload to write over `stored`: without the later-stage fields that the payload leaves null
// while the stored document already has them.
py::object update_keeping_later_stages(py::handle commit, py::handle stored) {
    py::object payload = py::reinterpret_borrow<py::object>(commit);
    py::dict copy;
    bool copied = false;
    for (const char* field : LATER_STAGE_FIELDS) {
        if (!payload.contains(field) || !payload[field].is_none()) continue;
        if (!qm::truthy(field_or(stored, field, py::none()))) continue;
        if (!copied) {
            copy = copy_of_map(commit);
            copied = true;
        }
        qm::discard(copy, field);
    }
    return copied ? py::object(std::move(copy)) : payload;
}

// What the documents under a commit's scoped key and under its legacy key (None when missing)
// make of the look-up: the commit, None, or nullopt when neither key holds it and a commit asked
// for without a repository is looked for by its id alone.
std::optional<py::object> commit_under_keys(py::object scoped_doc, py::object legacy_doc, py::handle repo) {
    bool scoped = qm::truthy(repo);
    if (scoped && qm::is_dict(scoped_doc)) return scoped_doc;
    if (!legacy_doc.is_none()) {
        if (!qm::is_dict(legacy_doc)) return py::object(py::none());
        if (scoped && !field_or(legacy_doc, "repo", py::none()).equal(repo)) return py::object(py::none());
        return legacy_doc;
    }
    if (!repo.is_none()) return py::object(py::none());
    return std::nullopt;
}

// A key that no document can have is looked up as None, which finds nothing.
py::object lookup_key(py::str key) {
    if (!qm::key_path_segment(key)) return py::none();
    return key;
}

// `count / total` as the coverage map, from the query's one row.
py::dict coverage(py::list rows, const char* counted_name) {
    long long total = 0;
    long long counted = 0;
    if (!rows.empty()) {
        py::handle row = rows[0];
        py::object total_value = field_or(row, "total_commits", py::int_(0));
        py::object counted_value = field_or(row, counted_name, py::int_(0));
        total = total_value.is_none() ? 0 : qm::to_int(total_value);
        counted = counted_value.is_none() ? 0 : qm::to_int(counted_value);
    }
    py::dict result;
    result["total_commits"] = total;
    result[counted_name] = counted;
    result["coverage_ratio"] = total > 0 ? static_cast<double>(counted) / static_cast<double>(total) : 0.0;
    return result;
}

}  // namespace

py::str ArangoClient::commit_key(py::handle commit_sha, py::handle repo) {
    if (qm::truthy(repo)) return sanitize_key(text_of(repo) + py::str("__") + text_of(commit_sha));
    return sanitize_key(text_of(commit_sha));
}

py::str set_commit_key(py::handle commit) {
    py::object map = py::reinterpret_borrow<py::object>(commit);
    py::object sha = py::str("");
    if (map.contains("commit_sha")) {
        sha = map["commit_sha"];
    } else if (map.contains("_key")) {
        sha = map["_key"];
    }
    py::object repo = py::none();  // the unscoped key for a missing or empty repository
    if (map.contains("repo")) {
        py::object given = map["repo"];
        if (qm::truthy(given)) repo = text_of(given);
    }
    py::str key = ArangoClient::commit_key(text_of(sha), repo);
    map["_key"] = key;
    return key;
}

py::str ArangoClient::upsert_commit(py::object commit) {
    py::object commits = collection(COMMITS);
    py::str key = set_commit_key(commit);

    // One read serves as the existence test and tells which later-stage fields are stored.
    py::object stored = document_get(commits, key);
    if (qm::is_dict(stored)) {
        document_update(commits, update_keeping_later_stages(commit, stored));
    } else {
        commits.attr("insert")(commit);
    }
    return key;
}

py::object ArangoClient::get_commit(py::object commit_sha, py::object repo) {
    // A read answers None for a missing document, so it is the existence test as well: one
    // request per key instead of two.
    py::object commits = collection(COMMITS);
    py::object scoped_doc = py::none();
    if (qm::truthy(repo)) {
        scoped_doc = document_get(commits, commit_key(commit_sha, repo));
        if (qm::is_dict(scoped_doc)) return scoped_doc;
    }
    std::optional<py::object> found = commit_under_keys(scoped_doc, document_get(commits, commit_key(commit_sha)), repo);
    return found ? *found : commit_by_sha(commit_sha);
}

py::list ArangoClient::get_commits(py::object commit_shas, py::object repo) {
    py::list shas(commit_shas);
    bool scoped = qm::truthy(repo);
    py::list keys;
    for (py::handle sha : shas) {
        keys.append(scoped ? lookup_key(commit_key(sha, repo)) : py::none());
        keys.append(lookup_key(commit_key(sha)));
    }
    py::dict bind_vars;
    bind_vars["keys"] = keys;
    py::list docs = aql_list(py::str(queries::commits_by_keys), bind_vars);
    if (py::len(docs) != py::len(keys)) qm::raise_runtime_error("commit look-up answered another number of rows");
    py::list found;
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(shas)); ++i) {
        std::optional<py::object> commit = commit_under_keys(docs[2 * i], docs[2 * i + 1], repo);
        found.append(commit ? *commit : commit_by_sha(shas[i]));
    }
    return found;
}

py::object ArangoClient::commit_by_sha(py::handle commit_sha) const {
    py::dict bind_vars;
    bind_vars["sha"] = commit_sha;
    py::list rows = aql_dicts(py::str(queries::commit_by_sha), bind_vars);
    return rows.empty() ? py::none() : py::object(rows[0]);
}

bool ArangoClient::update_commit_summary(py::object commit_sha, py::object summary, py::object embedding,
                                         py::object repo) {
    py::object doc = get_commit(commit_sha, repo);
    if (doc.is_none()) return false;
    py::object stored_key = field_or(doc, "_key", py::none());
    py::str key = stored_key.is_none() ? py::str("") : text_of(stored_key);
    if (qm::text_length(key) == 0) return false;
    py::dict change;
    change["_key"] = key;
    if (!summary.is_none()) change["summary"] = summary;
    if (!embedding.is_none()) change["embedding"] = embedding;
    document_update(collection(COMMITS), change);
    return true;
}

bool ArangoClient::update_commit_summaries(py::handle changes) const {
    try {
        py::dict bind_vars;
        bind_vars["changes"] = changes;
        execute(queries::update_commit_summaries, bind_vars);
        return true;
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        return false;
    }
}

py::object ArangoClient::count_commits_with_embeddings(py::object repo, py::object commit_shas) {
    py::list distinct;
    py::set seen;
    for (py::handle value : commit_shas) {
        py::object sha = text_of(value).attr("strip")();
        if (qm::text_length(sha) == 0 || seen.contains(sha)) continue;
        seen.add(sha);
        distinct.append(sha);
    }
    if (distinct.empty()) return py::int_(0);
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    bind_vars["commit_shas"] = distinct;
    return py::int_(py::len(aql_list(py::str(queries::count_embedded_commits), bind_vars)));
}

py::dict ArangoClient::get_commit_summary_stats(py::object repo) {
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    return coverage(aql_dicts(py::str(queries::commit_summary_coverage), bind_vars), "summarized_commits");
}

py::dict ArangoClient::get_commit_embedding_stats(py::object repo, py::object file_path) {
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    bind_vars["file_path"] = file_path;
    bind_vars["filename"] = qm::truthy(file_path) ? file_name_of(file_path) : py::str("");
    return coverage(aql_dicts(py::str(queries::commit_embedding_coverage), bind_vars), "embedded_commits");
}

}  // namespace qm::arango
