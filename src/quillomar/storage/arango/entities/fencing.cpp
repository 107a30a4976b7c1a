// The fenced entity batch write: the server decides on the writer's fencing token, advances the
// stored token and writes every entity in one query, so a refused batch changes nothing.
#include "client.hpp"
#include "queries.hpp"

#include "common/py.hpp"

namespace qm::arango {

namespace {

// Copies with their `_key` and file name set; the caller's maps stay as they were.
py::list prepared_entities(py::handle entities) {
    py::list prepared;
    for (py::handle entity : entities) {
        py::dict copy = qm::copy_of_map(entity);
        py::str key = entity_key(copy);
        if (py::len(key) == 0) qm::raise_value_error("entity must include 'id' or '_key'");
        qm::set_item(copy, "_key", key);
        set_file_name(copy);
        prepared.append(copy);
    }
    return prepared;
}

[[noreturn]] void raise_stale(py::object repo, py::object lock_token, py::handle decision, py::object lock_owner_id) {
    py::handle error_type = stale_fence_token_error.type();
    py::object error = error_type(py::arg("repo") = repo, py::arg("incoming_token") = lock_token,
                                  py::arg("current_token") = get_or_none(decision, "current_token"),
                                  py::arg("incoming_owner_id") = lock_owner_id,
                                  py::arg("current_owner_id") = get_or_none(decision, "current_owner_id"));
    qm::raise_exception(error);
}

}  // namespace

void init_stale_fence_token_error(py::object self, py::object repo, py::object incoming_token,
                                  py::object current_token, py::object incoming_owner_id,
                                  py::object current_owner_id) {
    self.attr("repo") = repo;
    self.attr("incoming_token") = incoming_token;
    self.attr("current_token") = current_token;
    self.attr("incoming_owner_id") = incoming_owner_id;
    self.attr("current_owner_id") = current_owner_id;
    std::string message = "Stale fencing token rejected for repo '" + qm::to_str(repo) +
                          "' (incoming=" + qm::to_str(incoming_token) + ", current=" + qm::to_str(current_token) +
                          ", incoming_owner=" + qm::to_str(incoming_owner_id) +
                          ", current_owner=" + qm::to_str(current_owner_id) + ")";
    py::handle(PyExc_RuntimeError).attr("__init__")(self, message);
}

py::object ArangoClient::upsert_entities_with_fencing(py::object repo, py::object entities, py::object lock_token,
                                                      py::object lock_owner_id) {
    if (lock_token < py::int_(0)) qm::raise_value_error("lock_token must be non-negative");
    if (!qm::truthy(entities)) return py::int_(0);
    py::list prepared = prepared_entities(entities);

    py::dict bind_vars;
    bind_vars["repo"] = repo;
    bind_vars["repo_key"] = sanitize_key(repo);
    bind_vars["entities"] = prepared;
    bind_vars["lock_token"] = lock_token;
    bind_vars["lock_owner_id"] = lock_owner_id;
    // One statement, so the server reads the stored token, decides and writes in one transaction.
    py::list rows = aql_dicts(py::str(queries::fenced_upsert), bind_vars);
    if (rows.empty()) qm::raise_runtime_error("Fencing upsert query returned no decision row");

    py::handle decision = rows[0];
    if (!qm::truthy(get_or_none(decision, "accepted"))) raise_stale(repo, lock_token, decision, lock_owner_id);
    py::object written = decision.attr("get")("written", py::len(prepared));
    return py::int_(qm::to_int(written));
}

}  // namespace qm::arango
