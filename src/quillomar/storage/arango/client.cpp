#include "client.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

namespace qm::arango {

namespace {

constexpr const char* NOT_CONNECTED = "ArangoDB not connected. Call connect() first.";

py::object open_database(py::handle client, py::object name) {
    return client.attr("db")(name, py::arg("username") = state.setting("arango_user"),
                             py::arg("password") = state.setting("arango_password"));
}

}  // namespace

void ArangoClient::connect() {
    // The driver's own serializer is json.dumps; a batch body of thousands of documents is
    // written several times faster in C++, as the same text.
    py::cpp_function serializer([](py::handle obj) { return qm::compact_json(obj); });
    client_ = state.module().attr("ArangoDBClient")(py::arg("hosts") = state.setting("arango_url"),
                                                    py::arg("serializer") = serializer);
    py::object system_db = open_database(client_, py::str("_system"));
    if (!qm::truthy(system_db.attr("has_database")(state.setting("arango_db")))) {
        system_db.attr("create_database")(state.setting("arango_db"));
    }
    db_ = open_database(client_, state.setting("arango_db"));
    ensure_collections();
    ensure_graph();
}

void ArangoClient::close() {
    if (!client_.is_none()) client_.attr("close")();
}

py::object ArangoClient::db() const {
    if (db_.is_none()) qm::raise_runtime_error(NOT_CONNECTED);
    return db_;
}

py::list ArangoClient::aql_list(py::object aql, py::object bind_vars) const {
    py::object handle = db();
    py::object result = handle.attr("aql").attr("execute")(aql, py::arg("bind_vars") = bind_vars);
    if (result.is_none()) return py::list();
    if (qm::is_list(result)) return py::reinterpret_borrow<py::list>(result);
    // A cursor fetches its later batches while it is iterated, so draining it here means every
    // batch is on the client before the call returns.
    if (is_iterable(result)) return py::list(result);
    return py::list();
}

py::list ArangoClient::aql_dicts(py::object aql, py::object bind_vars) const {
    py::list maps;
    for (py::handle row : aql_list(std::move(aql), std::move(bind_vars))) {
        if (qm::is_dict(row)) maps.append(row);
    }
    return maps;
}

py::int_ ArangoClient::batch_upsert(const char* aql, const char* list_name, py::handle documents,
                                    const char* what) const {
    try {
        py::dict bind_vars;
        bind_vars[list_name] = documents;
        return py::int_(py::len(aql_list(py::str(aql), bind_vars)));
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        state.logger().debug("Failed to batch upsert %s: %s", what, qm::python_exception(failure));
        return py::int_(0);
    }
}

py::object ArangoClient::coerce_doc(py::object value) {
    if (qm::is_dict(value)) return value;
    return py::none();
}

bool ArangoClient::has_collection(const char* name) const {
    return qm::truthy(db().attr("has_collection")(name));
}

py::object ArangoClient::collection(const char* name) const { return db().attr("collection")(name); }

void ArangoClient::execute(const char* aql, py::dict bind_vars) const {
    db().attr("aql").attr("execute")(aql, py::arg("bind_vars") = bind_vars);
}

py::object get_arango() {
    // Connected before other threads see it; kept even when connecting fails, so later callers get
    // that client and no connection is tried again.
    return state.held_or_make("_arango_client", [] {
        py::object client = py::type::of<ArangoClient>()();
        try {
            client.cast<ArangoClient&>().connect();
        } catch (...) {
            state.hold("_arango_client", client);
            throw;
        }
        return client;
    });
}

}  // namespace qm::arango
