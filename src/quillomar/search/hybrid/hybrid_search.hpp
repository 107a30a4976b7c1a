// HybridSearch: one search request end to end (cache, query embedding, one vector-store query,
// optional rerank, cache store, tracing), and the direct dense-only and sparse-only searches.
#pragma once

#include "common/coro.hpp"

#include <pybind11/pybind11.h>


namespace qm::hybrid {
namespace py = pybind11;

class HybridSearch {
public:
    HybridSearch();

    qm::Coro search(py::object query, py::object top_k, py::object filters, py::object use_cache, py::object rerank,
                    py::object query_type);
    // The search itself, on `searcher`, or with no searcher on a new HybridSearch that lives in
    // the search's frame (hybrid_search).
    static qm::Coro run_search(HybridSearch* searcher, py::object query, py::object top_k, py::object filters,
                               py::object use_cache, py::object rerank, py::object query_type);
    qm::Coro embed_query(py::object query);
    qm::Coro semantic_only_search(py::object query, py::object top_k, py::object filters);
    qm::Coro sparse_only_search(py::object query, py::object top_k, py::object filters);

    // The capability check of the first rerank on this object; the marker afterwards.
    py::object reranker();
    qm::Coro rerank(py::object query, py::object candidates, py::object top_k);
    // The reranked hits and whether the reply named every one of its entries rightly: hits of a
    // reply with skipped entries are served but not cached.
    qm::Coro checked_rerank(py::object query, py::object candidates, py::object top_k);

    py::object embedder;
    py::object sparse_service;
    py::object reranker_marker;

private:
    qm::Coro retrieve_and_store(py::object span, py::object query, py::object top_k, py::object filters,
                                bool use_cache, bool do_rerank, int kind, py::object cache_query, py::dict cache_named);
    qm::Coro store_results(py::object cache_query, py::object kind, py::object results, py::dict cache_named);
    py::object sparse_vector_of(py::handle query) const;
    py::dict with_profile(py::handle filters) const;
};

// A query every search kind can answer, and a number of hits it can return, checked before any
// work: ValueError (TypeError for a query that is no text or a top_k that is no integer).
void require_query_text(py::handle query);
void require_hit_count(py::handle top_k);

// The client's SparseVector of a SparseResult's indices and values.
py::object sparse_vector(py::handle encoded);

// One new HybridSearch per call, always with the cache.
qm::Coro hybrid_search(py::object query, py::object top_k, py::object filters, py::object rerank,
                       py::object query_type);

}  // namespace qm::hybrid
