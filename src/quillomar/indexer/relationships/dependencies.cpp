// Dependencies between repositories: detected by the native core against every stored repository's
// packages, stored as edges between repo_metadata documents, and listed one hop in both directions.
#include "queries.hpp"
#include "relationships.hpp"
#include "rules.hpp"
#include "state.hpp"

#include "common/graph_documents.hpp"
#include "common/errors.hpp"
#include "common/py.hpp"

#include <exception>
#include <string>
#include <vector>

namespace qm::relationships {

namespace {

py::str metadata_handle(py::handle repo) { return py::str("repo_metadata/") + qm::text_of(repo); }

py::list metadata_candidates(py::handle arango) {
    try {
        return py::list(arango.attr("db").attr("aql").attr("execute")(py::str(queries::metadata_candidates)));
    } catch (...) {
        // Without candidates the core still sees the repository itself; a store that cannot be read
        // just means nothing to match against.
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        return py::list();
    }
}

py::dict relationship_of(py::handle match) {
    py::dict relationship;
    relationship["from_repo"] = match["from_repo"];
    relationship["to_repo"] = match["to_repo"];
    relationship["type"] = match["edge_type"];
    relationship["via"] = match["via"];
    relationship["package"] = match["package"];
    return relationship;
}

// A map value that may be absent: `fallback` only when the key is missing, not when it holds None.
py::object value_or(py::handle map, const char* key, py::object fallback) {
    py::object value = map.attr("get")(key, py::none());
    if (value.is_none() && !map.contains(key)) return fallback;
    return value;
}

py::dict dependency_edge(py::handle relationship) {
    py::object from_repo = relationship["from_repo"];
    py::object type = relationship["type"];
    py::object to_repo = relationship["to_repo"];
    py::object package = value_or(relationship, "package", py::str(""));
    py::object via_part = value_or(relationship, "via", py::str(""));
    std::string key = dependency_edge_key({qm::to_str(from_repo), qm::to_str(type), qm::to_str(to_repo),
                                           qm::to_str(package), qm::to_str(via_part)});
    py::dict edge;
    edge["_key"] = py::str(key);
    edge["_from"] = metadata_handle(from_repo);
    edge["_to"] = metadata_handle(to_repo);
    edge["type"] = type;
    edge["via"] = value_or(relationship, "via", py::str("unknown"));
    edge["package"] = package;
    return edge;
}

// The source repositories named by the call, each once, in the order first named.
py::list source_repos(py::handle relationships, py::handle from_repo) {
    py::list sources;
    py::set seen;
    auto add = [&](py::object repo) {
        if (!qm::truthy(repo) || seen.contains(repo)) return;
        seen.add(repo);
        sources.append(repo);
    };
    add(py::reinterpret_borrow<py::object>(from_repo));
    for (py::handle relationship : relationships) add(relationship.attr("get")("from_repo"));
    return sources;
}

void clear_outgoing_edges(py::handle db, py::handle repo) {
    try {
        py::dict bind_vars;
        bind_vars["repo"] = repo;
        db.attr("aql").attr("execute")(py::str(queries::remove_outgoing_dependencies), py::arg("bind_vars") = bind_vars);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        state.logger().debug(("Failed to clear existing dependencies for " + qm::to_str(repo) + ": " +
                              qm::error_text(failure))
                                 .c_str());
    }
}

// One edge at a time, each failure logged and left uncounted.
long long write_edges_one_by_one(py::handle edges_collection, const py::list& edges) {
    long long written = 0;
    for (py::handle edge : edges) {
        try {
            qm::document_upsert(edges_collection, edge);
            ++written;
        } catch (...) {
            std::exception_ptr failure = std::current_exception();
            qm::rethrow_if_cancel_or_exit(failure);
            // A repository name the store cannot key (a "/", a blank, a letter beyond ASCII, too
            // long) loses its edge: the user must hear of it.
            state.logger().warning("Failed to store the dependency edge %s -> %s: %s", edge["_from"], edge["_to"],
                                   qm::error_text(failure));
        }
    }
    return written;
}

// All edges in one query; when the server refuses it (an endpoint it cannot store, say), one at a
// time, so only the failing edges are lost.
long long write_edges(py::handle db, py::handle edges_collection, const py::list& edges) {
    if (edges.empty()) return 0;
    try {
        py::dict bind_vars;
        bind_vars["edges"] = edges;
        py::list rows(db.attr("aql").attr("execute")(py::str(queries::upsert_dependency_edges), py::arg("bind_vars") = bind_vars));
        return static_cast<long long>(rows.size());
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
    }
    return write_edges_one_by_one(edges_collection, edges);
}

}  // namespace

py::list RelationshipDetector::detect_cross_repo_dependencies(py::object repo_name, py::object repo_path) {
    py::object arango = state.bound("get_arango")();
    ScanOutcome scan = scan_with_native_core(repo_path, "skipping dependency detection");
    if (!scan.available) return py::list();

    py::dict request;
    request["from_repo"] = repo_name;
    request["repo_metadata"] = scan.reply;
    request["all_repos"] = metadata_candidates(arango);
    py::object matches;
    try {
        matches = qm::json_loads(scan.core.attr("find_repo_dependencies")(qm::json_dumps(request)));
    } catch (py::error_already_set&) {
        if (qm::is_missing_part(std::current_exception())) return py::list();
        throw;
    }
    py::list relationships;
    for (py::handle match : matches) relationships.append(relationship_of(match));
    return relationships;
}

py::object RelationshipDetector::store_relationships(py::object relationships, py::object from_repo) {
    py::object db = state.bound("get_arango")().attr("db");
    if (!qm::truthy(db.attr("has_collection")(REPO_DEPENDENCIES))) {
        db.attr("create_collection")(REPO_DEPENDENCIES, py::arg("edge") = true);
    }
    py::object edges_collection = db.attr("collection")(REPO_DEPENDENCIES);

    // Every edge is built before any is removed: a malformed relationship fails the call while the
    // stored edges are all still there.
    py::list edges;
    for (py::handle relationship : relationships) edges.append(dependency_edge(relationship));
    for (py::handle repo : source_repos(relationships, from_repo)) clear_outgoing_edges(db, repo);
    return py::int_(write_edges(db, edges_collection, edges));
}

py::list get_linked_repos(py::object repo_name) {
    py::object arango = state.bound("get_arango")();
    py::list linked;
    linked.append(repo_name);
    try {
        if (!qm::truthy(arango.attr("db").attr("has_collection")(REPO_DEPENDENCIES))) return linked;
        py::dict bind_vars;
        bind_vars["repo"] = repo_name;
        py::list rows = arango.attr("_aql_list")(py::str(queries::linked_repos), bind_vars);
        for (py::handle row : rows) {
            if (qm::is_text(row) && !row.equal(repo_name)) linked.append(row);
        }
        return linked;
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        state.logger().debug(("Error getting linked repos: " + qm::error_text(failure)).c_str());
    }
    py::list alone;
    alone.append(repo_name);
    return alone;
}

}  // namespace qm::relationships
