// Counts of what the graph holds, computed by the server.
#include "client.hpp"
#include "queries.hpp"

#include "common/py.hpp"

#include <array>
#include <utility>

namespace qm::arango {

namespace {

constexpr const char* MISSING_REPO_BUCKET = "__missing__";

constexpr std::array<std::pair<const char*, const char*>, 5> STATS_COLLECTIONS = {{
    {"entities", CODE_ENTITIES},
    {"symbol_nodes", SYMBOL_NODES},
    {"commits", COMMITS},
    {"relationships", RELATIONSHIPS},
    {"repos", REPOS},
}};

}  // namespace

py::object ArangoClient::count_entities(py::object repo) {
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    py::list rows = aql_list(py::str(queries::count_entities), bind_vars);
    if (rows.empty() || !qm::truthy(rows[0])) return py::int_(0);
    return py::int_(qm::to_int(rows[0]));
}

py::dict ArangoClient::get_entity_counts_by_repo(py::object repo) {
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    py::dict counts;
    for (py::handle row : aql_dicts(py::str(queries::count_entities_by_repo), bind_vars)) {
        py::object name = row.attr("get")("repo");
        py::object count = row.attr("get")("count");
        py::object key = qm::truthy(name) ? py::object(text_of(name)) : py::object(py::str(MISSING_REPO_BUCKET));
        counts[key] = qm::truthy(count) ? py::int_(qm::to_int(count)) : py::int_(0);
    }
    return counts;
}

py::dict ArangoClient::get_stats() {
    py::dict stats;
    for (const auto& [key, name] : STATS_COLLECTIONS) stats[key] = collection(name).attr("count")();
    return stats;
}

}  // namespace qm::arango
