// Dependency lookup by label: what an entity uses, what uses it, or both, one or two hops deep.
#include "client.hpp"
#include "queries.hpp"
#include "relationships/endpoint_batch.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"


namespace qm::arango {

namespace {

enum class Direction { Outbound, Inbound, Any };

Direction direction_of(py::handle direction) {
    if (text_equals(direction, "OUTBOUND")) return Direction::Outbound;
    if (text_equals(direction, "INBOUND")) return Direction::Inbound;
    return Direction::Any;
}

// The query of one hop: by direction, with or without the repository filter.
const char* hop_query(Direction direction, bool repo_filter) {
    switch (direction) {
        case Direction::Outbound: return repo_filter ? queries::dependencies_outbound_in_repo : queries::dependencies_outbound;
        case Direction::Inbound: return repo_filter ? queries::dependencies_inbound_in_repo : queries::dependencies_inbound;
        case Direction::Any: break;
    }
    return repo_filter ? queries::dependencies_any_in_repo : queries::dependencies_any;
}

// The rows in order, keeping the first of each name.
py::list first_of_each_name(const py::list& rows) {
    py::set seen;
    py::list kept;
    for (py::handle row : rows) {
        py::object name = row["name"];
        if (seen.contains(name)) continue;
        seen.add(name);
        kept.append(row);
    }
    return kept;
}

}  // namespace

py::list ArangoClient::find_dependencies(py::object entity_name, py::object depth, py::object direction,
                                         py::object repo) {
    try {
        bool repo_filter = !repo.is_none();
        Direction way = direction_of(direction);
        py::dict bind_vars;
        bind_vars["name"] = entity_name;
        if (repo_filter) bind_vars["repo"] = repo;
        py::str hop(hop_query(way, repo_filter));
        py::list rows = aql_dicts(hop, bind_vars);

        py::object effective_depth = depth.is_none() ? state.setting("graph_depth_limit") : depth;
        if (effective_depth >= py::int_(2) && !rows.empty()) {
            py::object expand_limit = state.setting("graph_results_limit");
            py::slice limit_slice(py::none(), expand_limit, py::none());
            py::object expanded = rows[limit_slice];
            py::list found;
            for (py::handle row : expanded) {
                bind_vars["name"] = row["name"];
                for (py::handle hop_row : aql_dicts(hop, bind_vars)) {
                    hop_row["path_length"] = 2;
                    found.append(hop_row);
                }
            }
            for (py::handle row : found) rows.append(row);
        }
        return first_of_each_name(rows);
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        return py::list();
    }
}

}  // namespace qm::arango
