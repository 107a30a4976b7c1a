// Encoding a batch of contents on several threads. Compression is most of the cost of storing a
// batch, and each content compresses on its own, so the work spreads without changing a byte.
#include "codec.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

namespace qm::tarnwick {

namespace {

// Less input than this per thread and starting the thread costs more than it saves.
constexpr std::size_t MIN_BYTES_PER_THREAD = 64 * 1024;

// What the machine runs at once, within the CPUs this process may use.
std::size_t usable_cpus() {
    std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        cpus = std::min(cpus, static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed))));
    }
    return cpus;
}

std::size_t threads_for(const std::vector<std::string_view>& contents) {
    if (contents.size() < 2) return 1;
    std::size_t bytes = 0;
    for (std::string_view content : contents) bytes += content.size();
    return std::clamp<std::size_t>(std::min({usable_cpus(), contents.size(), bytes / MIN_BYTES_PER_THREAD}), 1,
                                   contents.size());
}

// Largest first, so that a large content taken last does not leave the other threads waiting.
std::vector<std::size_t> largest_first(const std::vector<std::string_view>& contents) {
    std::vector<std::size_t> order(contents.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return contents[a].size() > contents[b].size(); });
    return order;
}

}  // namespace

std::vector<EncodedContent> encode_contents(const std::vector<std::string_view>& contents) {
    std::vector<EncodedContent> encoded(contents.size());
    std::size_t threads = threads_for(contents);
    if (threads == 1) {
        for (std::size_t i = 0; i < contents.size(); ++i) encoded[i] = encode_content(contents[i]);
        return encoded;
    }

    std::vector<std::size_t> order = largest_first(contents);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto take_turns = [&] {
        try {
            for (std::size_t turn; !failed.load(std::memory_order_relaxed) &&
                                   (turn = next.fetch_add(1, std::memory_order_relaxed)) < order.size();) {
                encoded[order[turn]] = encode_content(contents[order[turn]]);
            }
        } catch (...) {
            std::lock_guard lock(failure_lock);
            if (!failure) failure = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(threads - 1);
        for (std::size_t i = 1; i < threads; ++i) {
            try {
                helpers.emplace_back(take_turns);
            } catch (const std::system_error&) {
                break;  // the threads already started and this one share the work
            }
        }
        take_turns();
    }
    if (failure) std::rethrow_exception(failure);
    return encoded;
}

}  // namespace qm::tarnwick
