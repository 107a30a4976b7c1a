/*
 * Measures a query's memory as the change in the calling thread's allocated-minus-freed byte count
 * since construction, so the constructor and check() must run on the same thread.
 */
#include "memory.hpp"

#include <jemalloc/jemalloc.h>

#include "errors.hpp"

namespace arangodb_standin {

namespace {

const std::uint64_t* thread_counter(const char* name) {
    std::uint64_t* counter = nullptr;
    std::size_t size = sizeof(counter);
    if (mallctl(name, &counter, &size, nullptr, 0) != 0) return nullptr;
    return counter;
}

}  // namespace

MemoryBudget::MemoryBudget(std::uint64_t limit_bytes)
    : allocated_(thread_counter("thread.allocatedp")), deallocated_(thread_counter("thread.deallocatedp")),
      limit_(limit_bytes) {
    start_ = held();
}

std::int64_t MemoryBudget::held() const {
    // Without both counters the use reads as 0, so check() never throws and the peak stays 0.
    if (!allocated_ || !deallocated_) return 0;
    return static_cast<std::int64_t>(*allocated_ - *deallocated_);
}

void MemoryBudget::check() {
    const std::int64_t used = held() - start_;
    // Freeing memory older than the baseline makes this negative; cast to unsigned, it would look
    // enormous.
    if (used <= 0) return;
    const auto bytes = static_cast<std::uint64_t>(used);
    if (bytes > peak_) peak_ = bytes;
    if (limit_ && bytes > limit_)
        throw ArangoError(400, err::resource_limit,
                          "resource limit exceeded: query would use more than " + std::to_string(limit_) + " bytes");
}

}  // namespace arangodb_standin
