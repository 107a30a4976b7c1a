#include "hybrid_search.hpp"
#include "state.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using qm::hybrid::HybridSearch;

PYBIND11_MODULE(hybrid, m) {
    m.doc() = "Hybrid search: query embedding, fused vector search, reranking and result caching.";
    qm::hybrid::state.init(m, qm::with_settings);
    qm::hybrid::state.bind_imports({
        {"qdrant_client.models", "SparseVector"},
        {"quillomar.embeddings", "get_embedding_service"},
        {"quillomar.observability", "attach_retrieval_documents"},
        {"quillomar.observability", "record_span_error"},
        {"quillomar.observability", "serialize_for_span"},
        {"quillomar.observability", "set_span_attributes"},
        {"quillomar.observability", "start_span"},
        {"quillomar.sparse", "get_sparse_service"},
        {"quillomar.storage.qdrant", "get_qdrant"},
        {"quillomar.storage.redis", "get_redis"},
    });
    qm::hybrid::import_search_cache();

    py::class_<HybridSearch>(m, "HybridSearch", "Hybrid dense and sparse search with optional reranking.")
        .def(py::init<>())
        .def_readwrite("_embedder", &HybridSearch::embedder)
        .def_readwrite("_sparse_service", &HybridSearch::sparse_service)
        .def_readwrite("_reranker", &HybridSearch::reranker_marker)
        .def_property_readonly("reranker", &HybridSearch::reranker,
                               "Checks once that the native core reranks; RuntimeError when it cannot.")
        .def("search", &HybridSearch::search, py::arg("query"), py::arg("top_k") = 10,
             py::arg("filters") = py::none(), py::arg("use_cache") = true, py::arg("rerank") = py::none(),
             py::arg("query_type") = "hybrid",
             "Search by 'hybrid' (dense and sparse fused), 'dense' or 'sparse'; cached, optionally reranked.")
        .def("_embed_query", &HybridSearch::embed_query, py::arg("query"))
        .def("_rerank", &HybridSearch::rerank, py::arg("query"), py::arg("candidates"), py::arg("top_k"))
        .def("semantic_only_search", &HybridSearch::semantic_only_search, py::arg("query"), py::arg("top_k") = 10,
             py::arg("filters") = py::none(), "Dense search only: no cache, rerank or tracing.")
        .def("sparse_only_search", &HybridSearch::sparse_only_search, py::arg("query"), py::arg("top_k") = 10,
             py::arg("filters") = py::none(), "Sparse search only: no cache, rerank or tracing.");

    m.def("hybrid_search", &qm::hybrid::hybrid_search, py::arg("query"), py::arg("top_k") = 10,
          py::arg("filters") = py::none(), py::arg("rerank") = py::none(), py::arg("query_type") = "hybrid",
          "Run one search through a new HybridSearch, with the cache.");
}
