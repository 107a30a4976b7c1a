#include <pybind11/pybind11.h>

PYBIND11_MODULE(redis, m) {
    m.doc() = "Cache and indexing lock: JSON cache, search-result cache, fenced distributed locks.";
}
