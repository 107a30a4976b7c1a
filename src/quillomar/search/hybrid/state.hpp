// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"
#include "quillomar/storage/redis/search_cache_api.hpp"

namespace qm::hybrid {

inline ModuleState state{"quillomar.search.hybrid"};

// The Redis module's search cache in C++, taken in at load beside get_redis.
void import_search_cache();
const qm::redis::SearchCacheApi& cache_api();

}  // namespace qm::hybrid
