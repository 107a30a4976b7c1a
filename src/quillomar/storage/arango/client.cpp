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
    client_ = state.module().attr("ArangoDBClient")(py::arg("hosts") = state.setting("arango_url"));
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
    if (PyList_Check(result.ptr())) return py::reinterpret_borrow<py::list>(result);
    // A cursor fetches its later batches while it is iterated, so draining it here means every
    // batch is on the client before the call returns.
    if (is_iterable(result)) return py::list(result);
    return py::list();
}

py::list ArangoClient::aql_dicts(py::object aql, py::object bind_vars) const {
    py::list maps;
    for (py::handle row : aql_list(std::move(aql), std::move(bind_vars))) {
        if (PyDict_Check(row.ptr())) maps.append(row);
    }
    return maps;
}

py::object ArangoClient::coerce_doc(py::object value) {
    if (PyDict_Check(value.ptr())) return value;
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
    py::object held = state.held("_arango_client");
    if (!held.is_none()) return held;
    // Kept before connecting: a failed first connection leaves this client in place for later callers.
    py::object client = state.hold("_arango_client", py::type::of<ArangoClient>()());
    client.cast<ArangoClient&>().connect();
    return client;
}

// --- single documents by key ------------------------------------------------------------------

namespace {

// The driver takes the request path from a document's `_id` when it has one, else from its `_key`.
// The path must name the document's own key in this collection, escaped; a copy carries that `_id`
// whenever the map's own would not, so the body's `_key` stays the real key.
py::object addressed_by_key(py::handle collection, py::handle document, py::handle key,
                            const std::string& segment) {
    std::string path_id = qm::to_str(collection.attr("name")) + "/" + segment;
    py::object map = py::reinterpret_borrow<py::object>(document);
    bool path_is_key = segment == qm::to_str(key);
    if (path_is_key && !map.contains("_id")) return map;
    if (path_is_key && qm::to_str(map["_id"]) == path_id) return map;
    py::dict copy = py::dict(map);
    copy["_id"] = py::str(path_id);
    return copy;
}

}  // namespace

bool document_exists(py::handle collection, py::handle key) {
    std::optional<std::string> segment = key_path_segment(key);
    if (!segment) return false;
    return qm::truthy(collection.attr("has")(*segment));
}

py::object document_get(py::handle collection, py::handle key) {
    std::optional<std::string> segment = key_path_segment(key);
    if (!segment) return py::none();
    return collection.attr("get")(*segment);
}

void document_delete(py::handle collection, py::handle key) {
    std::optional<std::string> segment = key_path_segment(key);
    if (!segment) return;
    collection.attr("delete")(*segment);
}

void document_update(py::handle collection, py::handle document) {
    py::object key = document["_key"];
    require_storable_key(key);
    collection.attr("update")(addressed_by_key(collection, document, key, *key_path_segment(key)));
}

void document_upsert(py::handle collection, py::handle document) {
    if (document_exists(collection, document["_key"])) {
        document_update(collection, document);
    } else {
        collection.attr("insert")(document);
    }
}

void document_replace(py::handle collection, py::handle document) {
    py::object key = document["_key"];
    require_storable_key(key);
    collection.attr("replace")(addressed_by_key(collection, document, key, *key_path_segment(key)));
}

}  // namespace qm::arango
