#include "accessor.hpp"
#include "point_pages.hpp"
#include "qdrant_storage.hpp"
#include "state.hpp"
#include "support.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>

namespace py = pybind11;
using qm::qdrant::PointPages;
using qm::qdrant::QdrantStorage;

PYBIND11_MODULE(qdrant, m) {
    m.doc() = "Vector store: the Qdrant collection, point upsert, dense, sparse and hybrid search.";
    qm::qdrant::state.init(m, qm::with_settings);
    qm::qdrant::models();  // the client's models: without them the module does not load

    py::class_<PointPages>(m, "PointPages", "The collection's points, one page per item (an async iterator).")
        .def("__aiter__", [](py::object self) { return self; })
        .def("__anext__", &PointPages::next_item)
        .def("aclose", &PointPages::close, "Stop reading pages.");

    py::class_<QdrantStorage> storage(m, "QdrantStorage", "Qdrant vector storage with dense, sparse and hybrid search.");
    storage.attr("DENSE_VECTOR_NAME") = qm::qdrant::DENSE_VECTOR_NAME;
    storage.attr("SPARSE_VECTOR_NAME") = qm::qdrant::SPARSE_VECTOR_NAME;
    storage.def(py::init<>())
        .def("connect", &QdrantStorage::connect,
             "Build the client from settings.qdrant_url and create the collection when it is missing.")
        .def("close", &QdrantStorage::close, "Close the client (it stays held).")
        .def_property_readonly("client", &QdrantStorage::client,
                               "The Qdrant client; RuntimeError when not connected.")
        .def_property("_client", &QdrantStorage::held_client, &QdrantStorage::set_held_client)
        .def_property("_collection", &QdrantStorage::collection, &QdrantStorage::set_collection)
        .def_property("_dimension", &QdrantStorage::dimension, &QdrantStorage::set_dimension)
        .def_property("_schema_type", &QdrantStorage::schema_type, &QdrantStorage::set_schema_type)
        .def("detect_schema", &QdrantStorage::detect_schema,
             "'hybrid', 'dense_only' or 'missing'; remembered once detected.")
        .def("_ensure_collection", &QdrantStorage::ensure_collection)
        .def("_create_payload_indices", &QdrantStorage::create_payload_indices)
        .def("recreate_collection_hybrid", &QdrantStorage::recreate_collection_hybrid,
             "Delete the collection with all its points and create it with the hybrid schema.")
        .def_static("_build_filter", &QdrantStorage::build_filter, py::arg("filters"))
        .def_static("_build_payload", &QdrantStorage::build_payload, py::arg("entity"))
        .def_static("build_lock_update_filter", &QdrantStorage::build_lock_update_filter, py::arg("lock_token"),
                    "The update filter that lets a write replace only points with no lock token or a smaller one.")
        .def("upsert_hybrid", &QdrantStorage::upsert_hybrid, py::arg("entities"), py::arg("dense_vectors"),
             py::arg("sparse_vectors"), py::arg("update_filter") = py::none(), py::arg("ordering") = py::none(),
             "Write one point per entity with its dense and sparse vectors, in one request.")
        .def("upsert_entities", &QdrantStorage::upsert_entities, py::arg("entities"), py::arg("embeddings"),
             "Write one point per entity with its dense vector only (the older layout).")
        .def("hybrid_search", &QdrantStorage::hybrid_search, py::arg("dense_query"), py::arg("sparse_query"),
             py::arg("top_k") = 10, py::arg("filters") = py::none(),
             "Dense and sparse candidates fused by reciprocal rank.")
        .def("search", &QdrantStorage::search, py::arg("query_vector"), py::arg("top_k") = 10,
             py::arg("filters") = py::none(), "Dense search.")
        .def("sparse_search", &QdrantStorage::sparse_search, py::arg("sparse_query"), py::arg("top_k") = 10,
             py::arg("filters") = py::none(), "Sparse search; empty on a collection without sparse vectors.")
        .def("delete_by_file", &QdrantStorage::delete_by_file, py::arg("file_path"), py::arg("repo_name") = py::none(),
             "Delete the points of one file (of one repository when given).")
        .def("delete_by_ids", &QdrantStorage::delete_by_ids, py::arg("point_ids"),
             "Delete points by id; returns the number of ids given.")
        .def("delete_by_repo", &QdrantStorage::delete_by_repo, py::arg("repo_name"),
             "Delete the points of one repository.")
        .def("update_file_path", &QdrantStorage::update_file_path, py::arg("old_path"), py::arg("new_path"),
             py::arg("repo_name") = py::none(), "Move a file's points to a new path; returns how many moved.")
        .def(
            "scroll_all_points",
            [](py::object self, py::object repo_name, std::int64_t batch_size) {
                return PointPages(self.cast<QdrantStorage&>(), self, std::move(repo_name), batch_size);
            },
            py::arg("repo_name") = py::none(), py::arg("batch_size") = 100,
            "Every point (of one repository when given), one page per item, with payloads and vectors.")
        .def("count_points", &QdrantStorage::count_points, py::arg("repo_name") = py::none(),
             py::arg("batch_size") = 1000, "The number of points (of one repository when given).")
        .def("count_points_by_repo", &QdrantStorage::count_points_by_repo, py::arg("repo_name") = py::none(),
             py::arg("batch_size") = 1000, "The number of points per repository.")
        .def("get_stats", &QdrantStorage::get_stats, "Point counts, status and schema type of the collection.");

    m.attr("_qdrant_storage") = py::none();
    m.def("get_qdrant", &qm::qdrant::get_qdrant,
          "The process-wide QdrantStorage, connected on first use.");
    m.def("reset_qdrant", &qm::qdrant::reset_qdrant,
          "Close and forget the process-wide QdrantStorage.");
}
