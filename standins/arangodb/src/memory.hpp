#pragma once
// What a query may allocate. The allocator counts the bytes each thread allocates and frees, and
// a query runs on one thread, so the difference since the query began is the memory it holds.
#include <cstdint>

namespace arangodb_standin {

class MemoryBudget {
public:
    // 0: no limit; the use is still measured.
    explicit MemoryBudget(std::uint64_t limit_bytes);

    // Fails with "resource limit exceeded" once the thread holds more than the limit.
    void check();
    std::uint64_t peak() const { return peak_; }

private:
    std::int64_t held() const;

    const std::uint64_t* allocated_ = nullptr;
    const std::uint64_t* deallocated_ = nullptr;
    std::int64_t start_ = 0;
    std::uint64_t limit_;
    std::uint64_t peak_ = 0;
};

}  // namespace arangodb_standin
