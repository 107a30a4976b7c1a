// Filters from SearchFilters, and the dense, sparse and fused queries.
#include "qdrant_storage.hpp"

#include "common/py.hpp"
#include "filters.hpp"
#include "search_hits.hpp"
#include "state.hpp"
#include "support.hpp"
#include "vectors.hpp"

namespace qm::qdrant {
namespace {

constexpr std::int64_t PREFETCH_FACTOR = 3;

// A query is checked before any request, so a bad one costs no round trip and no schema detection.
void require_query(std::int64_t top_k, py::handle dense, py::handle sparse) {
    if (top_k < 1) qm::raise_value_error("top_k must be 1 or larger, not " + std::to_string(top_k));
    if (dense) require_finite(dense, [] { return std::string("dense query vector"); });
    if (sparse) require_finite(sparse_values(sparse), [] { return std::string("sparse query vector"); });
}

}  // namespace

py::object QdrantStorage::build_filter(py::handle filters) { return to_model(search_selection(filters)); }

qm::Coro QdrantStorage::search(py::object query_vector, std::int64_t top_k, py::object filters) {
    require_query(top_k, query_vector, py::handle());
    py::object query_filter = build_filter(filters);
    // The older dense-only layout has one unnamed vector.
    py::object vector_name = py::none();
    if (schema_from_name(co_await schema()) == SchemaType::hybrid) vector_name = py::str(DENSE_VECTOR_NAME);
    py::object response = co_await client().attr("query_points")(
        py::arg("collection_name") = collection_, py::arg("query") = query_vector, py::arg("using") = vector_name,
        py::arg("limit") = top_k, py::arg("query_filter") = query_filter, py::arg("with_payload") = true);
    co_return search_hits(response.attr("points"));
}

qm::Coro QdrantStorage::sparse_search(py::object sparse_query, std::int64_t top_k, py::object filters) {
    require_query(top_k, py::handle(), sparse_query);
    if (schema_from_name(co_await schema()) != SchemaType::hybrid) {
        state.logger().warning("Sparse search requires hybrid schema - falling back to empty results");
        co_return py::list();
    }
    py::object query_filter = build_filter(filters);
    py::object response = co_await client().attr("query_points")(
        py::arg("collection_name") = collection_, py::arg("query") = sparse_query,
        py::arg("using") = SPARSE_VECTOR_NAME, py::arg("limit") = top_k, py::arg("query_filter") = query_filter,
        py::arg("with_payload") = true);
    co_return search_hits(response.attr("points"));
}

qm::Coro QdrantStorage::hybrid_search(py::object dense_query, py::object sparse_query, std::int64_t top_k,
                                      py::object filters) {
    require_query(top_k, dense_query, sparse_query);
    const Models& m = models();
    py::object query_filter = build_filter(filters);
    std::int64_t candidates = top_k * PREFETCH_FACTOR;
    // The filter goes into each branch: that is where the server applies a root filter too, and
    // the in-process client ignores a root filter under fusion.
    py::list prefetch;
    prefetch.append(m.prefetch(py::arg("query") = dense_query, py::arg("using") = DENSE_VECTOR_NAME,
                               py::arg("limit") = candidates, py::arg("filter") = query_filter));
    prefetch.append(m.prefetch(py::arg("query") = sparse_query, py::arg("using") = SPARSE_VECTOR_NAME,
                               py::arg("limit") = candidates, py::arg("filter") = query_filter));
    py::object response = co_await client().attr("query_points")(
        py::arg("collection_name") = collection_, py::arg("prefetch") = prefetch,
        py::arg("query") = m.fusion_query(py::arg("fusion") = m.fusion_rrf), py::arg("limit") = top_k,
        py::arg("with_payload") = true);
    co_return search_hits(response.attr("points"));
}

}  // namespace qm::qdrant
