#include "relationships.hpp"
#include "state.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using qm::relationships::ContextResolver;
using qm::relationships::RelationshipDetector;

PYBIND11_MODULE(relationships, m) {
    m.doc() = "Repository metadata, cross-repository dependency edges and search-scope resolution.";
    qm::relationships::state.init(m);
    qm::relationships::state.bind_imports({{"quillomar.storage.arango", "get_arango"}});
    m.attr("REPO_METADATA_SCHEMA_VERSION") = 2;
    m.attr("_relationship_detector") = py::none();
    m.attr("_context_resolver") = py::none();

    py::class_<RelationshipDetector>(m, "RelationshipDetector",
                                     "Scans repositories through the native core and keeps their metadata and "
                                     "the dependencies between them in the graph store.")
        .def(py::init<>())
        .def("detect_cross_repo_dependencies", &RelationshipDetector::detect_cross_repo_dependencies,
             py::arg("repo_name"), py::arg("repo_path"),
             "The dependencies of a freshly scanned repository on the stored ones, as the core matched them.")
        .def("store_repo_metadata", &RelationshipDetector::store_repo_metadata, py::arg("repo_name"),
             py::arg("repo_path"), "Scan a repository and create or update its metadata document.")
        .def_static("_scan_metadata", &RelationshipDetector::scan_metadata, py::arg("quillomar_core_py"),
                    py::arg("repo_path"), "The native core's metadata scan of a repository, parsed.")
        .def("store_relationships", &RelationshipDetector::store_relationships, py::arg("relationships"),
             py::arg("from_repo") = py::none(),
             "Replace the outgoing dependency edges of every source repository named by the given ones; "
             "returns the number of edges written.");

    py::class_<ContextResolver>(m, "ContextResolver",
                                "Finds the repository of a file and the repositories a search should cover.")
        .def(py::init<>())
        .def_readwrite("_path_to_repo_cache", &ContextResolver::path_to_repo_cache_)
        .def("resolve_repo_from_path", &ContextResolver::resolve_repo_from_path, py::arg("file_path"),
             "The name of the indexed repository that holds a file, or None.")
        .def("get_workspace_repos", &ContextResolver::get_workspace_repos, py::arg("workspace"),
             "The repository names of a workspace; empty when there is none.")
        .def("resolve_search_scope", &ContextResolver::resolve_search_scope, py::arg("repo") = py::none(),
             py::arg("workspace") = py::none(), py::arg("file_context") = py::none(),
             py::arg("expand_linked") = true,
             "{'repos': names or None for all, 'scope_type': how they were chosen}.");

    m.def("get_relationship_detector", &qm::relationships::get_relationship_detector,
          "The process-wide relationship detector, built on first use.");
    m.def("get_context_resolver", &qm::relationships::get_context_resolver,
          "The process-wide context resolver, built on first use.");
    m.def("get_linked_repos", &qm::relationships::get_linked_repos, py::arg("repo_name"),
          "The repository followed by every repository one dependency edge away, in either direction.");
}
