// QdrantStorage: the one vector collection and everything done with its points. The operations
// live in one source file per capability: collection.cpp (client, collection, schema), writes.cpp,
// search.cpp, maintenance.cpp (deletion, path updates) and scrolling.cpp (pages, counts, stats).
#pragma once

#include "common/coro.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::qdrant {
namespace py = pybind11;

inline constexpr const char* DENSE_VECTOR_NAME = "dense";
inline constexpr const char* SPARSE_VECTOR_NAME = "sparse";

enum class SchemaType { hybrid, dense_only, missing };

std::string_view schema_name(SchemaType schema);
// The schema type named by `text`; ValueError for any other value.
SchemaType schema_from_name(py::handle text);

class QdrantStorage {
public:
    QdrantStorage();

    // collection.cpp
    qm::Coro connect();
    qm::Coro close();
    py::object client() const;
    qm::Coro detect_schema();
    qm::Coro ensure_collection();
    qm::Coro create_payload_indices();
    qm::Coro recreate_collection_hybrid();

    // writes.cpp
    static py::dict build_payload(py::handle entity);
    static py::object build_lock_update_filter(py::object lock_token);
    qm::Coro upsert_hybrid(py::object entities, py::object dense_vectors, py::object sparse_vectors,
                           py::object update_filter, py::object ordering);
    qm::Coro upsert_entities(py::object entities, py::object embeddings);

    // search.cpp
    static py::object build_filter(py::handle filters);
    qm::Coro hybrid_search(py::object dense_query, py::object sparse_query, std::int64_t top_k, py::object filters);
    qm::Coro search(py::object query_vector, std::int64_t top_k, py::object filters);
    qm::Coro sparse_search(py::object sparse_query, std::int64_t top_k, py::object filters);

    // maintenance.cpp
    qm::Coro delete_by_file(py::object file_path, py::object repo_name);
    qm::Coro delete_by_repo(py::object repo_name);
    qm::Coro delete_by_ids(py::object point_ids);
    qm::Coro update_file_path(py::object old_path, py::object new_path, py::object repo_name);

    // scrolling.cpp
    qm::Coro count_points(py::object repo_name, std::int64_t batch_size);
    qm::Coro count_points_by_repo(py::object repo_name, std::int64_t batch_size);
    qm::Coro get_stats();

    // The instance's fields as Python sees them (`_client`, `_collection`, `_dimension`,
    // `_schema_type`); settable, as attributes of a plain class would be.
    py::object held_client() const { return client_; }
    void set_held_client(py::object client) { client_ = std::move(client); }
    py::object collection() const { return collection_; }
    void set_collection(py::object name) { collection_ = std::move(name); }
    py::object dimension() const { return dimension_; }
    void set_dimension(py::object dimension) { dimension_ = std::move(dimension); }
    py::object schema_type() const;
    void set_schema_type(py::object schema);

    // True after a connect() that failed, until one succeeds: the accessor connects again then.
    bool connect_failed() const { return connection_ == Connection::failed; }

private:
    enum class Connection { never, connecting, ready, failed };

    qm::Coro connect_steps();
    qm::Coro close_replaced_client();
    qm::Coro collection_listed();
    // The remembered schema type, or a fresh detection when none is remembered.
    qm::Coro schema();
    py::list points_for(py::handle entities, py::handle embeddings, bool named) const;

    py::object client_;
    py::object collection_;
    py::object dimension_;
    std::optional<SchemaType> schema_type_;
    Connection connection_ = Connection::never;
};

}  // namespace qm::qdrant
