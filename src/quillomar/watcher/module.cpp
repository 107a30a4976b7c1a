#include "state.hpp"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(watcher, m) {
    m.doc() = "Repository watcher: filtered, locked hand-off of working-tree changes to the indexing pipeline.";
    qm::watcher::state.init(m);
}
