// Relationship diagnostics: edges with invalid endpoint metadata, dangling edges and legacy
// absolute import sources, in total and per repository, and a repository's confidence per file.
#include "client.hpp"
#include "queries.hpp"
#include "relationships/endpoint_batch.hpp"

#include "common/py.hpp"


namespace qm::arango {

namespace {

constexpr const char* MISSING_REPOSITORY = "__missing__";

py::dict repo_bind(py::handle repo) {
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    return bind_vars;
}

py::object total_of(const py::list& rows) {
    if (rows.empty() || !qm::truthy(rows[0])) return py::int_(0);
    return py::int_(qm::to_int(rows[0]));
}

py::dict counts_by_repo(const py::list& rows) {
    py::dict counts;
    for (py::handle row : rows) {
        py::object repo = row.attr("get")("repo");
        py::object count = row.attr("get")("count");
        py::object name = qm::truthy(repo) ? py::object(text_of(repo)) : py::str(MISSING_REPOSITORY);
        counts[name] = count.is_none() ? py::int_(0) : py::int_(qm::to_int(count));
    }
    return counts;
}

}  // namespace

py::object ArangoClient::count_invalid_relationship_metadata(py::object repo) {
    return total_of(aql_list(py::str(queries::count_invalid_relationship_metadata), repo_bind(repo)));
}

py::dict ArangoClient::get_invalid_relationship_metadata_counts_by_repo(py::object repo) {
    return counts_by_repo(aql_dicts(py::str(queries::invalid_relationship_metadata_by_repo), repo_bind(repo)));
}

py::object ArangoClient::count_dangling_relationships(py::object repo) {
    return total_of(aql_list(py::str(queries::count_dangling_relationships), repo_bind(repo)));
}

py::dict ArangoClient::get_dangling_relationship_counts_by_repo(py::object repo) {
    return counts_by_repo(aql_dicts(py::str(queries::dangling_relationships_by_repo), repo_bind(repo)));
}

py::object ArangoClient::count_imports_with_absolute_from_name(py::object repo) {
    return total_of(aql_list(py::str(queries::count_absolute_import_sources), repo_bind(repo)));
}

py::dict ArangoClient::get_imports_with_absolute_from_name_counts_by_repo(py::object repo) {
    return counts_by_repo(aql_dicts(py::str(queries::absolute_import_sources_by_repo), repo_bind(repo)));
}

py::list ArangoClient::get_relationship_confidence_by_file(py::object repo, py::object file_paths) {
    py::object files = py::none();
    if (qm::truthy(file_paths)) {
        files = qm::sorted_list(file_paths);
    }
    py::dict bind_vars = repo_bind(repo);
    bind_vars["files"] = files;
    return aql_dicts(py::str(queries::relationship_confidence_by_file), bind_vars);
}

}  // namespace qm::arango
