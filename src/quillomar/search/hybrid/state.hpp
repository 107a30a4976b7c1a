// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"
#include "quillomar/storage/redis/search_cache_api.hpp"

namespace qm::hybrid {

inline ModuleState state{"quillomar.search.hybrid"};

// What the module takes in at load, kept as module attributes (a host or a test may replace them).
void load_collaborators(py::module_& module);
py::object collaborator(const char* name);
py::object collaborator(py::handle name);

// The Redis module's search cache in C++, taken in with get_redis.
const qm::redis::SearchCacheApi& cache_api();

}  // namespace qm::hybrid
