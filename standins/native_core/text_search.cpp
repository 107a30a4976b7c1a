/*
 * Finds which files contain at least one of the given words by plain byte search. The JSON form
 * checks the request and drops empty words, then calls the list form. There the calling thread and
 * its helpers draw file indices from one shared counter and mark hits in a shared array. The hits
 * are collected after all threads are joined, so the result follows the input order.
 */
#include "text_search.hpp"

#include "file_read.hpp"
#include "paths.hpp"
#include "request.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

namespace qmcore {

namespace {

// Below this many files a second thread costs more than it saves.
constexpr std::size_t kFilesPerThread = 256;
constexpr unsigned kMaxThreads = 8;

bool holds_any(std::string_view text, const std::vector<std::string>& needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [text](const std::string& needle) { return text.find(needle) != std::string_view::npos; });
}

unsigned thread_count(std::size_t files) {
    // hardware_concurrency may return 0 when the count is unknown.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // 1000 files give 1000 / 256 = 3 threads if the cores allow it; 100 files give 0, raised to 1.
    return static_cast<unsigned>(std::clamp<std::size_t>(files / kFilesPerThread, 1, std::min(cores, kMaxThreads)));
}

}  // namespace

std::vector<std::string> files_containing(const std::string& root, const std::vector<std::string>& paths,
                                          const std::vector<std::string>& needles) {
    std::vector<std::string> found;
    if (needles.empty() || paths.empty()) return found;
    // A char per file rather than vector<bool>, whose packed bits would make neighbouring writes
    // from different threads a data race.
    std::vector<char> holds(paths.size(), 0);
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto search = [&] {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
                holds[i] = holds_any(read_regular_file(root + "/" + paths[i]), needles);
            }
        } catch (...) {
            // An exception leaving a thread would end the process, so the first one is kept and
            // rethrown after the joins.
            if (!failed.exchange(true)) failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    // Starts at 1 because the calling thread searches too.
    for (unsigned t = 1; t < thread_count(paths.size()); ++t) helpers.emplace_back(search);
    search();
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (holds[i]) found.push_back(paths[i]);
    }
    return found;
}

std::string files_containing(std::string_view text) {
    json request = parse_object(text, "text search");
    std::string root = absolute_root(required_string(request, "repo_path"));
    std::vector<std::string> paths = relative_path_list(request, "paths");
    std::vector<std::string> needles = string_list(request, "needles");
    // An empty needle is found in every text and would make each readable file a hit.
    needles.erase(std::remove(needles.begin(), needles.end(), std::string()), needles.end());
    return dump_keeping_names(json(files_containing(root, paths, needles)));
}

}  // namespace qmcore
