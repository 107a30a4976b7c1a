// The client, the collection and its schema type.
#include "qdrant_storage.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"
#include "state.hpp"
#include "support.hpp"

#include <array>
#include <exception>
#include <string>

namespace qm::qdrant {
namespace {

constexpr std::array<const char*, 4> INDEXED_FIELDS{"file", "repo", "language", "entity_type"};

// ":memory:" and folder paths name the in-process store; anything else goes to the client as
// its URL, exactly as configured.
py::object new_client(py::object location) {
    py::object client = client_class();
    if (qm::is_text(location)) {
        std::string text = location.cast<std::string>();
        bool is_url = text.starts_with("http://") || text.starts_with("https://");
        if (text == ":memory:") return client(py::arg("location") = location);
        if (!text.empty() && !is_url) return client(py::arg("path") = location);
    }
    return client(py::arg("url") = location);
}

bool lists_collection(py::handle response, py::handle name) {
    for (py::handle description : response.attr("collections")) {
        py::object listed = description.attr("name");
        if (py::handle(listed).equal(name)) return true;
    }
    return false;
}

py::object quantization_config() {
    if (!qm::truthy(state.setting("qdrant_quantization_enabled"))) return py::none();
    const Models& m = models();
    return m.scalar_quantization(py::arg("scalar") = m.scalar_quantization_config(
                                     py::arg("type") = m.scalar_type_int8, py::arg("quantile") = 0.99,
                                     py::arg("always_ram") = true));
}

}  // namespace

std::string_view schema_name(SchemaType schema) {
    switch (schema) {
    case SchemaType::hybrid: return "hybrid";
    case SchemaType::dense_only: return "dense_only";
    case SchemaType::missing: return "missing";
    }
    return "missing";
}

SchemaType schema_from_name(py::handle text) {
    for (SchemaType schema : {SchemaType::hybrid, SchemaType::dense_only, SchemaType::missing}) {
        if (text.equal(py::str(schema_name(schema).data()))) return schema;
    }
    throw py::value_error("schema type must be 'hybrid', 'dense_only' or 'missing', not " + qm::to_str(py::repr(text)));
}

QdrantStorage::QdrantStorage() : client_(py::none()) {
    collection_ = state.setting("qdrant_collection");
    py::object service = py::module_::import("quillomar.embeddings").attr("get_embedding_service")();
    py::object dimension = qm::getattr_or(service, "dimension", py::handle());
    dimension_ = dimension ? dimension : state.setting("embedding_dimension");
}

py::object QdrantStorage::schema_type() const {
    if (!schema_type_) return py::none();
    return py::str(schema_name(*schema_type_).data());
}

void QdrantStorage::set_schema_type(py::object schema) {
    if (schema.is_none()) {
        schema_type_.reset();
    } else {
        schema_type_ = schema_from_name(schema);
    }
}

py::object QdrantStorage::client() const {
    if (client_.is_none()) qm::raise_runtime_error("Qdrant client not connected. Call connect() first.");
    return client_;
}

qm::Coro QdrantStorage::connect() {
    connection_ = Connection::connecting;
    std::exception_ptr failure;
    try {
        co_await connect_steps();
    } catch (...) {
        failure = std::current_exception();
    }
    connection_ = failure ? Connection::failed : Connection::ready;
    if (failure) std::rethrow_exception(failure);
    co_return py::none();
}

qm::Coro QdrantStorage::connect_steps() {
    // An in-process store on a folder allows one open client; a remote one holds connections.
    if (!client_.is_none()) co_await close_replaced_client();
    client_ = new_client(state.setting("qdrant_url"));
    co_await ensure_collection();
    co_return py::none();
}

qm::Coro QdrantStorage::close_replaced_client() {
    try {
        co_await client_.attr("close")();
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        state.logger().warning("Failed to close the replaced Qdrant client: %s", qm::error_text(failure));
    }
    co_return py::none();
}

qm::Coro QdrantStorage::close() {
    if (!client_.is_none()) co_await client_.attr("close")();
    co_return py::none();
}

qm::Coro QdrantStorage::collection_listed() {
    py::object listed = co_await client().attr("get_collections")();
    co_return py::bool_(lists_collection(listed, collection_));
}

qm::Coro QdrantStorage::detect_schema() {
    if (schema_type_) co_return schema_type();
    SchemaType detected = SchemaType::missing;
    try {
        if (qm::truthy(co_await collection_listed())) {
            py::object info = co_await client().attr("get_collection")(collection_);
            py::object sparse = qm::getattr_or(info.attr("config").attr("params"), "sparse_vectors", py::none());
            detected = qm::truthy(sparse) ? SchemaType::hybrid : SchemaType::dense_only;
        }
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        // Not remembered: an unreachable server says nothing about the collection.
        state.logger().warning("Failed to detect schema: %s", qm::error_text(failure));
        co_return py::str("missing");
    }
    schema_type_ = detected;
    co_return schema_type();
}

qm::Coro QdrantStorage::schema() {
    if (schema_type_) co_return schema_type();
    co_return co_await detect_schema();
}

qm::Coro QdrantStorage::ensure_collection() {
    if (qm::truthy(co_await collection_listed())) {
        co_await schema();
        co_return py::none();
    }
    state.logger().debug("Creating collection '%s' with hybrid vectors", collection_);
    const Models& m = models();
    py::dict vectors;
    vectors[DENSE_VECTOR_NAME] = m.vector_params(py::arg("size") = dimension_, py::arg("distance") = m.distance_cosine);
    py::dict sparse_vectors;
    sparse_vectors[SPARSE_VECTOR_NAME] = m.sparse_vector_params(py::arg("modifier") = m.modifier_idf);
    co_await client().attr("create_collection")(
        py::arg("collection_name") = collection_, py::arg("vectors_config") = vectors,
        py::arg("sparse_vectors_config") = sparse_vectors, py::arg("quantization_config") = quantization_config(),
        py::arg("optimizers_config") = m.optimizers_config_diff(py::arg("indexing_threshold") = 10000));
    co_await create_payload_indices();
    schema_type_ = SchemaType::hybrid;
    co_return py::none();
}

qm::Coro QdrantStorage::create_payload_indices() {
    for (const char* field : INDEXED_FIELDS) {
        co_await client().attr("create_payload_index")(py::arg("collection_name") = collection_,
                                                       py::arg("field_name") = field,
                                                       py::arg("field_schema") = models().keyword_schema);
    }
    co_return py::none();
}

qm::Coro QdrantStorage::recreate_collection_hybrid() {
    state.logger().warning("Recreating collection '%s' with hybrid schema", collection_);
    try {
        co_await client().attr("delete_collection")(collection_);
    } catch (...) {
        // A collection that is not there, or a refusal, leaves the creation below to decide.
        qm::rethrow_if_cancel_or_exit(std::current_exception());
    }
    schema_type_.reset();
    co_await ensure_collection();
    co_return py::none();
}

}  // namespace qm::qdrant
