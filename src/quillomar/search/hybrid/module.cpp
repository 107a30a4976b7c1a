#include "state.hpp"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(hybrid, m) {
    m.doc() = "Hybrid search: query embedding, fused vector search, reranking and result caching.";
    qm::hybrid::state.init(m);
}
