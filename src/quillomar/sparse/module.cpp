#include <pybind11/pybind11.h>

PYBIND11_MODULE(sparse, m) {
    m.doc() = "Sparse embedding service over the native core's encoder.";
}
