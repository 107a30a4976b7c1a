// The Redis module's search cache in C++, taken in when the module loads.
#include "state.hpp"

namespace qm::hybrid {
namespace {

const qm::redis::SearchCacheApi* search_cache = nullptr;

}  // namespace

void import_search_cache() { search_cache = &qm::redis::import_search_cache_api(); }

const qm::redis::SearchCacheApi& cache_api() { return *search_cache; }

}  // namespace qm::hybrid
