// File baseline records of collection file_baselines.
#include "client.hpp"
#include "queries.hpp"

namespace qm::arango {

py::object ArangoClient::clear_file_baselines(py::object repo) {
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    return py::int_(py::len(aql_list(py::str(queries::remove_repo_baselines), bind_vars)));
}

}  // namespace qm::arango
