#include <pybind11/pybind11.h>

PYBIND11_MODULE(velmorra, m) {
    m.doc() = "Capability handshake with the native core and the capability gate.";
}
