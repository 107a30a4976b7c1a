// A second extension module with coroutines of its own, for awaits that cross module boundaries.
#include "common/coro.hpp"
#include "common/py.hpp"

namespace py = pybind11;

namespace {

qm::Coro add(int a, int b) { co_return a + b; }

qm::Coro sleep_zero() {
    co_await qm::module_attr("asyncio", "sleep")(0);
    co_return py::none();
}

}  // namespace

PYBIND11_MODULE(_quillomar_coro_peer, m) {
    m.doc() = "Test-only coroutines of a second module, awaited by the probe's.";
    m.def("add", &add);
    m.def("sleep_zero", &sleep_zero);
}
