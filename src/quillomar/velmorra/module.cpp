#include "capabilities.hpp"

namespace py = pybind11;

PYBIND11_MODULE(velmorra, m) {
    m.doc() = "Capability handshake with the native core and the capability gate.";
    qm::velmorra::state.init(m);
    m.attr("_cached_capabilities") = py::none();
    m.def("_load_capabilities", &qm::velmorra::load_capabilities,
          "The set of capability names the native core announced; read once per process "
          "(empty when the core is not installed).");
    m.def("require_capability", &qm::velmorra::require_capability, py::arg("name"), py::arg("context"),
          "Returns when the native core offers `name`; otherwise raises RuntimeError naming the "
          "capability, what needed it (`context`) and the capabilities available.");
}
