// The outside services a search calls, taken in when the module loads.
#include "state.hpp"

#include "common/py.hpp"

#include <pybind11/pybind11.h>

namespace qm::hybrid {
namespace {

const qm::redis::SearchCacheApi* search_cache = nullptr;
PyObject* module_namespace = nullptr;  // the module's __dict__, which lives as long as the module

}  // namespace

void load_collaborators(py::module_& module) {
    struct Import {
        const char* module;
        const char* name;
    };
    static constexpr Import imports[] = {
        {"qdrant_client.models", "SparseVector"},
        {"quillomar.embeddings", "get_embedding_service"},
        {"quillomar.observability", "attach_retrieval_documents"},
        {"quillomar.observability", "record_span_error"},
        {"quillomar.observability", "serialize_for_span"},
        {"quillomar.observability", "set_span_attributes"},
        {"quillomar.observability", "start_span"},
        {"quillomar.sparse", "get_sparse_service"},
        {"quillomar.storage.qdrant", "get_qdrant"},
        {"quillomar.storage.redis", "get_redis"},
    };
    for (const Import& import : imports) {
        module.attr(import.name) = py::module_::import(import.module).attr(import.name);
    }
    search_cache = &qm::redis::import_search_cache_api();
    module_namespace = PyModule_GetDict(module.ptr());
}

py::object collaborator(const char* name) { return collaborator(qm::interned(name)); }

// Read from the module's namespace, where a replacement set on the module lands; a name missing
// there raises what getattr raises.
py::object collaborator(py::handle name) {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(module_namespace, name.ptr(), &found) < 0) throw py::error_already_set();
    if (!found) return state.module().attr(name);
    return py::reinterpret_steal<py::object>(found);
}

const qm::redis::SearchCacheApi& cache_api() { return *search_cache; }

}  // namespace qm::hybrid
