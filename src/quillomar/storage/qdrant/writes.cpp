// Points from code entities, and the two write paths.
#include "qdrant_storage.hpp"

#include "common/py.hpp"
#include "filters.hpp"
#include "payload.hpp"
#include "support.hpp"
#include "vectors.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace qm::qdrant {
namespace {

// A list of the items of `values`; the write paths walk several such lists in lockstep.
py::list as_list(py::handle values) {
    if (qm::is_exact_list(values)) return py::reinterpret_borrow<py::list>(values);
    return qm::list_copy(values);
}

[[noreturn]] void raise_unpaired(py::ssize_t argument, py::ssize_t first_length, py::ssize_t length) {
    std::string relation = length < first_length ? "shorter" : "longer";
    qm::raise_value_error("argument " + std::to_string(argument + 1) + " is " + relation +
                          " than argument 1: every entity needs its vectors");
}

// Each list must have as many items as the first.
void check_paired(std::initializer_list<const py::list*> lists) {
    py::ssize_t first = static_cast<py::ssize_t>((*lists.begin())->size());
    py::ssize_t index = 0;
    for (const py::list* list : lists) {
        py::ssize_t length = static_cast<py::ssize_t>(list->size());
        if (length != first) raise_unpaired(index, first, length);
        ++index;
    }
}

py::object entity_id(py::handle entity) {
    static const qm::Name ID{"id"};
    return qm::required_item(entity, ID);
}

py::object point(py::handle entity, py::handle vector) {
    return models().point_struct(py::arg("id") = entity_id(entity), py::arg("vector") = vector,
                                 py::arg("payload") = point_payload(entity));
}

// Called once the entity's point is built, so an entity without an id has been reported first.
void require_finite_vectors(py::handle entity, py::handle dense, py::handle sparse) {
    auto named = [&](const char* kind) {
        return std::string(kind) + " vector of entity " + qm::to_str(py::repr(entity_id(entity)));
    };
    require_finite(dense, [&] { return named("dense"); });
    if (sparse) require_finite(sparse_values(sparse), [&] { return named("sparse"); });
}

py::dict hybrid_vectors(py::handle dense, py::handle sparse) {
    py::dict vectors;
    vectors[DENSE_VECTOR_NAME] = dense;
    vectors[SPARSE_VECTOR_NAME] = sparse;
    return vectors;
}

// Every point of a call, built before anything is sent: a bad entity or an unpaired list sends
// nothing. The points of the pairs that exist are built first, so a bad entity is reported
// before a length mismatch, as a strict zip would.
py::list hybrid_points(py::handle entities, py::handle dense_vectors, py::handle sparse_vectors) {
    py::list items = as_list(entities), dense = as_list(dense_vectors), sparse = as_list(sparse_vectors);
    size_t paired = std::min({items.size(), dense.size(), sparse.size()});
    py::list points(paired);
    for (size_t i = 0; i < paired; ++i) {
        points[i] = point(items[i], hybrid_vectors(dense[i], sparse[i]));
        require_finite_vectors(items[i], dense[i], sparse[i]);
    }
    check_paired({&items, &dense, &sparse});
    return points;
}

}  // namespace

py::dict QdrantStorage::build_payload(py::handle entity) { return point_payload(entity); }

py::object QdrantStorage::build_lock_update_filter(py::object lock_token) {
    if (lock_token.is_none()) return py::none();
    return to_model(replaceable_by_token(qm::as_double(lock_token)));
}

qm::Coro QdrantStorage::upsert_hybrid(py::object entities, py::object dense_vectors, py::object sparse_vectors,
                                      py::object update_filter, py::object ordering) {
    if (!qm::truthy(entities)) co_return py::none();
    py::list points = hybrid_points(entities, dense_vectors, sparse_vectors);
    co_await client().attr("upsert")(py::arg("collection_name") = collection_, py::arg("points") = points,
                                     py::arg("wait") = true, py::arg("update_filter") = update_filter,
                                     py::arg("ordering") = ordering);
    co_return py::none();
}

py::list QdrantStorage::points_for(py::handle entities, py::handle embeddings, bool named) const {
    py::list items = as_list(entities), vectors = as_list(embeddings);
    size_t paired = std::min(items.size(), vectors.size());
    py::list points(paired);
    for (size_t i = 0; i < paired; ++i) {
        py::object vector = vectors[i];
        if (named) {
            py::dict one;
            one[DENSE_VECTOR_NAME] = vector;
            vector = one;
        }
        points[i] = point(items[i], vector);
        require_finite_vectors(items[i], vectors[i], py::handle());
    }
    check_paired({&items, &vectors});
    return points;
}

qm::Coro QdrantStorage::upsert_entities(py::object entities, py::object embeddings) {
    SchemaType schema = schema_from_name(co_await this->schema());
    py::list points = points_for(entities, embeddings, schema == SchemaType::hybrid);
    co_await client().attr("upsert")(py::arg("collection_name") = collection_, py::arg("points") = points,
                                     py::arg("wait") = true);
    co_return py::none();
}

}  // namespace qm::qdrant
