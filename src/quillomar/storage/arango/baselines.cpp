// File baseline records of collection file_baselines.
#include "client.hpp"

namespace qm::arango {

namespace {

constexpr const char* REMOVE_REPO_BASELINES =
    "FOR b IN file_baselines FILTER b.repo == @repo REMOVE b IN file_baselines RETURN 1";

}  // namespace

py::object ArangoClient::clear_file_baselines(py::object repo) {
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    return py::int_(py::len(aql_list(py::str(REMOVE_REPO_BASELINES), bind_vars)));
}

}  // namespace qm::arango
