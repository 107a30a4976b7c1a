#include "state.hpp"
#include "tarnwick.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using qm::tarnwick::Tarnwick;

PYBIND11_MODULE(tarnwick, m) {
    m.doc() = "Per-repository file baselines, compressed and hashed.";
    qm::tarnwick::state.init(m, qm::with_settings);
    qm::tarnwick::state.bind_imports({{"quillomar.storage.arango", "get_arango"}});

    py::class_<Tarnwick>(m, "Tarnwick", "The file baselines of one repository: content kept compressed with its "
                                        "SHA-256 hash, line count, language and time of writing.")
        .def(py::init<py::object>(), py::arg("repo_name"))
        .def_readwrite("_repo_name", &Tarnwick::repo_name_)
        .def("get", &Tarnwick::get, py::arg("file_path"),
             "The stored baseline of a file with its content decoded, or None when there is none or it "
             "cannot be decoded.")
        .def("upsert", &Tarnwick::upsert, py::arg("file_path"), py::arg("content"), py::arg("language") = py::none(),
             "Store a file's baseline; False when the content is over the size limit and nothing was stored.")
        .def("upsert_batch", &Tarnwick::upsert_batch, py::arg("items"),
             "Store (path, content, language) baselines in one write; returns how many were written.")
        .def("delete", &Tarnwick::remove, py::arg("file_path"), "Remove a file's baseline; returns how many went.")
        .def("move", &Tarnwick::move, py::arg("old_path"), py::arg("new_path"),
             "Move a file's baseline to a new path; True when it was moved.")
        .def_static("_max_file_bytes", &Tarnwick::max_file_bytes,
                    "The size limit in bytes from the settings, 0 for none.")
        .def_static("_compress_text", &Tarnwick::compress_text, py::arg("content"),
                    "The stored form of a text: zlib level 3, then Base64.")
        .def_static("_decompress_text", &Tarnwick::decompress_text, py::arg("payload"),
                    "The text of a stored payload, or None when it cannot be decoded.");
}
