// Repository metadata, the dependency edges between repositories, and search-scope resolution.
#pragma once

#include <pybind11/pybind11.h>

namespace qm::relationships {
namespace py = pybind11;

inline constexpr const char* REPO_METADATA = "repo_metadata";
inline constexpr const char* REPO_DEPENDENCIES = "repo_dependencies";

class RelationshipDetector {
public:
    // dependencies.cpp
    py::list detect_cross_repo_dependencies(py::object repo_name, py::object repo_path);
    py::object store_relationships(py::object relationships, py::object from_repo = py::none());

    // repo_metadata.cpp
    void store_repo_metadata(py::object repo_name, py::object repo_path);
    static py::object scan_metadata(py::object core, py::object repo_path);
};

class ContextResolver {
public:
    // scope.cpp
    py::object resolve_repo_from_path(py::object file_path);
    py::list get_workspace_repos(py::object workspace);
    py::dict resolve_search_scope(py::object repo, py::object workspace, py::object file_context,
                                  py::object expand_linked);

    py::dict path_to_repo_cache_;
};

// dependencies.cpp
py::list get_linked_repos(py::object repo_name);

// repo_metadata.cpp: the process-wide detector and resolver, built on first use.
py::object get_relationship_detector();
py::object get_context_resolver();

// repo_metadata.cpp: the native core and its metadata scan of a repository; not `available`, with
// the warning "... unavailable, <skipping>" logged, when the core or its scan is missing.
struct ScanOutcome {
    py::object core;
    py::object reply;
    bool available;
};
ScanOutcome scan_with_native_core(py::object repo_path, const char* skipping);

}  // namespace qm::relationships
