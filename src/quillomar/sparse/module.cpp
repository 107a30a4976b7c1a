#include "sparse_service.hpp"

#include "common/py.hpp"

namespace py = pybind11;
using qm::sparse::SparseEmbeddingService;

PYBIND11_MODULE(sparse, m) {
    m.doc() = "Sparse embedding service over the native core's encoder.";
    qm::sparse::state.init(m, qm::with_settings);
    // The core is imported at load: without it this module, and hybrid search, cannot load.
    m.attr("quillomar_core_py") = py::module_::import("quillomar_core_py");
    m.attr("SparseResult") = qm::sparse::make_sparse_result_type("quillomar.sparse");
    m.attr("_sparse_service") = py::none();

    py::class_<SparseEmbeddingService>(m, "SparseEmbeddingService", py::dynamic_attr(),
                                       "Turns texts into sparse vectors through the native core under the "
                                       "sparse profile read from the settings when the service is built.")
        .def(py::init<>())
        .def_readwrite("_profile_json", &SparseEmbeddingService::profile_json)
        .def_property_readonly("profile_version", &SparseEmbeddingService::profile_version,
                               "The current settings.sparse_profile_version, read on every access.")
        .def("embed_single", &SparseEmbeddingService::embed_single, py::arg("text"),
             "SparseResult of one text.")
        .def("embed_batch", &SparseEmbeddingService::embed_batch, py::arg("texts"),
             "SparseResult of each text, in order, from one call into the core; [] for no texts.")
        .def("embed_batch_list",
             [](const SparseEmbeddingService& service, py::object texts, py::object /*batch_size*/) {
                 return service.embed_batch(texts);
             },
             py::arg("texts"), py::arg("batch_size") = py::none(),
             "Same as embed_batch; the whole list crosses into the core at once whatever batch_size says.");

    m.def("get_sparse_service", &qm::sparse::get_sparse_service,
          "The process-wide SparseEmbeddingService, built on first use.");
    m.def("reset_sparse_service", &qm::sparse::reset_sparse_service,
          "Drops the process-wide service; the next get_sparse_service() builds one from the current settings.");
}
