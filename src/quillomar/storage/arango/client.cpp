#include "client.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

namespace qm::arango {

const qm::Logger logger("quillomar.storage.arango");

namespace {

constexpr const char* NOT_CONNECTED = "ArangoDB not connected. Call connect() first.";

PyObject* module_ptr = nullptr;  // the extension module; lives as long as the interpreter

py::object setting(const char* name) { return module_object().attr("settings").attr(name); }

py::object open_database(py::handle client, py::object name) {
    return client.attr("db")(name, py::arg("username") = setting("arango_user"),
                             py::arg("password") = setting("arango_password"));
}

}  // namespace

bool is_iterable(py::handle value) {
    static py::handle iterable = qm::module_attr("collections.abc", "Iterable");
    int result = PyObject_IsInstance(value.ptr(), iterable.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

py::handle module_object() { return module_ptr; }

void set_module_object(py::handle module) {
    module_ptr = module.ptr();
    Py_INCREF(module_ptr);
}

py::str text_of(py::handle obj) { return py::str(obj); }

void ArangoClient::connect() {
    client_ = module_object().attr("ArangoDBClient")(py::arg("hosts") = setting("arango_url"));
    py::object system_db = open_database(client_, py::str("_system"));
    if (!qm::truthy(system_db.attr("has_database")(setting("arango_db")))) {
        system_db.attr("create_database")(setting("arango_db"));
    }
    db_ = open_database(client_, setting("arango_db"));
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
    py::handle module = module_object();
    py::object stored = module.attr("_arango_client");
    if (!stored.is_none()) return stored;
    // Stored before connecting: a failed first connection leaves this client in place for later callers.
    module.attr("_arango_client") = py::type::of<ArangoClient>()();
    module.attr("_arango_client").cast<ArangoClient&>().connect();
    return module.attr("_arango_client");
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

}  // namespace qm::arango
