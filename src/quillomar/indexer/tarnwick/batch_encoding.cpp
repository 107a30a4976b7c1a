// Compression is most of the cost of storing a batch, and each text encodes on its own, so the
// work spreads over threads without changing a byte of what is stored.
#include "batch_encoding.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>

namespace qm::tarnwick {

namespace {

// Less input than this per thread and starting the thread costs more than it saves.
constexpr std::size_t MIN_BYTES_PER_THREAD = 64 * 1024;

// A UTF-8 buffer grown past this by one very large text is let go rather than kept for the rest
// of the thread's life.
constexpr std::size_t KEEP_UTF8_BUFFER_UP_TO = 4 * 1024 * 1024;

// What the machine runs at once, within the CPUs this process may use.
std::size_t usable_cpus() {
    std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        cpus = std::min(cpus, static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed))));
    }
    return cpus;
}

std::size_t threads_for(const std::vector<CodePoints>& texts) {
    if (texts.size() < 2) return 1;
    std::size_t bytes = 0;
    for (const CodePoints& text : texts) bytes += text.stored_bytes();
    return std::clamp<std::size_t>(std::min({usable_cpus(), texts.size(), bytes / MIN_BYTES_PER_THREAD}), 1,
                                   texts.size());
}

// Largest first, so that a large text taken last does not leave the other threads waiting.
std::vector<std::size_t> largest_first(const std::vector<CodePoints>& texts) {
    std::vector<std::size_t> order(texts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return texts[a].stored_bytes() > texts[b].stored_bytes(); });
    return order;
}

PreparedContent prepare(const CodePoints& text, std::size_t limit, bool encode) {
    thread_local std::string buffer;
    PreparedContent prepared;
    std::optional<std::string_view> bytes = utf8_of(text, buffer);
    if (!bytes) return prepared;
    prepared.utf8_size = bytes->size();
    if (limit > 0 && bytes->size() > limit) {
        prepared.outcome = PreparedContent::Outcome::over_limit;
    } else {
        prepared.outcome = PreparedContent::Outcome::encoded;
        if (encode) prepared.encoded = encode_content(*bytes);
    }
    if (buffer.capacity() > KEEP_UTF8_BUFFER_UP_TO) std::string().swap(buffer);
    return prepared;
}

}  // namespace

std::vector<PreparedContent> prepare_contents(const std::vector<CodePoints>& texts, std::size_t limit, bool encode) {
    std::vector<PreparedContent> prepared(texts.size());
    std::size_t threads = threads_for(texts);
    if (threads == 1) {
        for (std::size_t i = 0; i < texts.size(); ++i) prepared[i] = prepare(texts[i], limit, encode);
        return prepared;
    }

    std::vector<std::size_t> order = largest_first(texts);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto take_turns = [&] {
        try {
            for (std::size_t turn; !failed.load(std::memory_order_relaxed) &&
                                   (turn = next.fetch_add(1, std::memory_order_relaxed)) < order.size();) {
                prepared[order[turn]] = prepare(texts[order[turn]], limit, encode);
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
    return prepared;
}

}  // namespace qm::tarnwick
