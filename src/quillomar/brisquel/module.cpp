#include <pybind11/pybind11.h>

PYBIND11_MODULE(brisquel, m) {
    m.doc() = "Scan configuration builder: the ignore rules handed to the native core.";
}
