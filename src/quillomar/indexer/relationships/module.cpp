#include "state.hpp"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(relationships, m) {
    m.doc() = "Repository metadata, cross-repository dependency edges and search-scope resolution.";
    qm::relationships::state.init(m);
}
