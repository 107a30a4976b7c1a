// The direct searches: one vector, no span, no cache, no rerank.
#include "hybrid_search.hpp"

#include "state.hpp"
#include "quillomar/storage/qdrant/search_hits.hpp"

namespace qm::hybrid {

qm::Coro HybridSearch::semantic_only_search(py::object query, py::object top_k, py::object filters) {
    require_query_text(query);
    require_hit_count(top_k);
    py::object vector = co_await embedder.attr("encode_single_async")(query);
    py::object store = co_await state.bound("get_qdrant")();
    co_return co_await store.attr("search")(vector, top_k, filters);
}

qm::Coro HybridSearch::sparse_only_search(py::object query, py::object top_k, py::object filters) {
    require_query_text(query);
    require_hit_count(top_k);
    py::object sparse_query = sparse_vector_of(query);
    py::dict search_filters = with_profile(filters);
    py::object store = co_await state.bound("get_qdrant")();
    py::object client = store.attr("client");
    py::object collection = store.attr("_collection");
    py::object vector_name = store.attr("SPARSE_VECTOR_NAME");
    py::object query_filter = store.attr("_build_filter")(search_filters);
    py::object response = co_await client.attr("query_points")(
        py::arg("collection_name") = collection, py::arg("query") = sparse_query, py::arg("using") = vector_name,
        py::arg("limit") = top_k, py::arg("query_filter") = query_filter, py::arg("with_payload") = true);
    co_return qm::qdrant::search_hits(response.attr("points"));
}

}  // namespace qm::hybrid
