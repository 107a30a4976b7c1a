#include "capabilities.hpp"

#include "common/py.hpp"

namespace py = pybind11;

PYBIND11_MODULE(velmorra, m) {
    m.doc() = "Capability handshake with the native core and the capability gate.";
    m.attr("logger") = qm::module_attr("logging", "getLogger")("quillomar.velmorra");
    m.attr("_cached_capabilities") = py::none();
    py::module_ self = m;
    m.def("_load_capabilities", [self]() { return qm::velmorra::load_capabilities(self); },
          "The set of capability names the native core announced; read once per process "
          "(empty when the core is not installed).");
    m.def("require_capability",
          [self](py::object name, py::object context) { qm::velmorra::require_capability(self, name, context); },
          py::arg("name"), py::arg("context"),
          "Returns when the native core offers `name`; otherwise raises RuntimeError naming the "
          "capability, what needed it (`context`) and the capabilities available.");
}
