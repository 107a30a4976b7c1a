#include "state.hpp"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(tarnwick, m) {
    m.doc() = "Per-repository file baselines, compressed and hashed.";
    qm::tarnwick::state.init(m);
}
