#include "state.hpp"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(qdrant, m) {
    m.doc() = "Vector store: the Qdrant collection, point upsert, dense, sparse and hybrid search.";
    qm::qdrant::state.init(m);
}
