#include "state.hpp"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(commits, m) {
    m.doc() = "Commit history processing: ingestion, embeddings, summaries and per-file history.";
    qm::commits::state.init(m);
}
