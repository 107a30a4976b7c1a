// Relationship diagnostics: edges with invalid endpoint metadata, dangling edges and legacy
// absolute import sources, in total and per repository, and a repository's confidence per file.
#include "client.hpp"
#include "endpoint_batch.hpp"

#include "common/py.hpp"

#include <string>

namespace qm::arango {

namespace {

constexpr const char* ALL_EDGES =
    "FOR r IN relationships\n"
    "  FILTER @repo == null OR r.repo == @repo\n";

constexpr const char* IMPORT_EDGES =
    "FOR r IN relationships\n"
    "  FILTER r.type == \"imports\"\n"
    "  FILTER @repo == null OR r.repo == @repo\n";

constexpr const char* INVALID_METADATA =
    "  LET fk = HAS(r, \"from_kind\") && r.from_kind != null ? TO_STRING(r.from_kind) : \"\"\n"
    "  LET tk = HAS(r, \"to_kind\") && r.to_kind != null ? TO_STRING(r.to_kind) : \"\"\n"
    "  LET st = HAS(r, \"resolution_status\") && r.resolution_status != null ? TO_STRING(r.resolution_status) : \"\"\n"
    "  LET prefixes = { code_entity: \"code_entities/\", file: \"files/\", symbol: \"symbol_nodes/\" }\n"
    "  LET fk_valid = fk IN ATTRIBUTES(prefixes)\n"
    "  LET tk_valid = tk IN ATTRIBUTES(prefixes)\n"
    "  LET endpoint_mismatch = fk_valid AND tk_valid AND (\n"
    "      LEFT(TO_STRING(r._from), LENGTH(prefixes[fk])) != prefixes[fk] OR "
    "LEFT(TO_STRING(r._to), LENGTH(prefixes[tk])) != prefixes[tk])\n"
    "  LET status_mismatch = st != \"\" AND fk_valid AND tk_valid AND st != CONCAT(TO_STRING(r.type), \":\", fk, "
    "\"_to_\", tk)\n"
    "  FILTER fk == \"\" OR tk == \"\" OR st == \"\" OR !fk_valid OR !tk_valid OR endpoint_mismatch OR "
    "status_mismatch\n";

constexpr const char* DANGLING = "  FILTER DOCUMENT(r._from) == null OR DOCUMENT(r._to) == null\n";

constexpr const char* ABSOLUTE_SOURCE =
    "  LET from_name = r.from_name == null ? \"\" : TO_STRING(r.from_name)\n"
    "  FILTER STARTS_WITH(from_name, \"/\") OR REGEX_TEST(from_name, \"^[A-Za-z]:[\\\\\\\\/]\")\n";

constexpr const char* TOTAL =
    "  COLLECT WITH COUNT INTO total\n"
    "  RETURN total";

constexpr const char* PER_REPOSITORY =
    "  LET repo_bucket = (r.repo == null OR TO_STRING(r.repo) == \"\") ? \"__missing__\" : TO_STRING(r.repo)\n"
    "  COLLECT repo_name = repo_bucket WITH COUNT INTO total\n"
    "  SORT repo_name\n"
    "  RETURN { repo: repo_name, count: total }";

constexpr const char* CONFIDENCE_BY_FILE =
    "FOR r IN relationships\n"
    "  FILTER r.repo == @repo\n"
    "  FILTER @files == null OR r.file IN @files\n"
    "  LET fk = TO_STRING(r.from_kind)\n"
    "  LET tk = TO_STRING(r.to_kind)\n"
    "  LET confidence = (fk == \"symbol\" OR tk == \"symbol\") ? \"unresolved\" : "
    "((fk == \"code_entity\" AND tk == \"code_entity\") ? \"high\" : \"medium\")\n"
    "  COLLECT file = r.file, conf = confidence WITH COUNT INTO cnt\n"
    "  RETURN { file: file, confidence: conf, count: cnt }";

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
    return total_of(aql_list(py::str(std::string(ALL_EDGES) + INVALID_METADATA + TOTAL), repo_bind(repo)));
}

py::dict ArangoClient::get_invalid_relationship_metadata_counts_by_repo(py::object repo) {
    return counts_by_repo(aql_dicts(py::str(std::string(ALL_EDGES) + INVALID_METADATA + PER_REPOSITORY), repo_bind(repo)));
}

py::object ArangoClient::count_dangling_relationships(py::object repo) {
    return total_of(aql_list(py::str(std::string(ALL_EDGES) + DANGLING + TOTAL), repo_bind(repo)));
}

py::dict ArangoClient::get_dangling_relationship_counts_by_repo(py::object repo) {
    return counts_by_repo(aql_dicts(py::str(std::string(ALL_EDGES) + DANGLING + PER_REPOSITORY), repo_bind(repo)));
}

py::object ArangoClient::count_imports_with_absolute_from_name(py::object repo) {
    return total_of(aql_list(py::str(std::string(IMPORT_EDGES) + ABSOLUTE_SOURCE + TOTAL), repo_bind(repo)));
}

py::dict ArangoClient::get_imports_with_absolute_from_name_counts_by_repo(py::object repo) {
    return counts_by_repo(aql_dicts(py::str(std::string(IMPORT_EDGES) + ABSOLUTE_SOURCE + PER_REPOSITORY), repo_bind(repo)));
}

py::list ArangoClient::get_relationship_confidence_by_file(py::object repo, py::object file_paths) {
    py::object files = py::none();
    if (qm::truthy(file_paths)) {
        py::list sorted = py::reinterpret_steal<py::list>(PySequence_List(file_paths.ptr()));
        if (!sorted) throw py::error_already_set();
        if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
        files = sorted;
    }
    py::dict bind_vars = repo_bind(repo);
    bind_vars["files"] = files;
    return aql_dicts(py::str(CONFIDENCE_BY_FILE), bind_vars);
}

}  // namespace qm::arango
