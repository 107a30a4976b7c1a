// CommitProcessor: one repository's commit history brought into the commit store through the
// native core, the LLM service and the dense embedding service.
#pragma once

#include "common/coro.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace qm::commits {
namespace py = pybind11;

class CommitProcessor {
public:
    CommitProcessor(py::object repo_path, py::object repo_name);

    py::object repo_path() const { return repo_path_; }
    py::str repo_name() const { return repo_name_; }
    py::object llm() const { return llm_; }
    py::object embedder() const { return embedder_; }

    // The run and its stages.
    Coro process_commits(py::object limit, py::object since, py::object since_sha, bool summarize,
                         bool embed_commits, py::object batch_size);
    Coro ingest_commits(py::object limit, py::object since, py::object since_sha, bool embed_commits,
                        py::object batch_size);
    Coro summarize_commits(py::object limit, py::object since, py::object since_sha, bool embed_commits,
                           py::object batch_size);
    Coro embed_missing_commits(py::object limit, py::object since, py::object since_sha, py::object batch_size);

    // Loading and shaping commits.
    py::list load_commits(py::object limit, py::object since, py::object since_sha);
    py::dict build_ingest_payload(py::object commit);
    void create_commit_edges(py::object arango, py::object commit_data);

    // Enrichment.
    Coro summarize_commit(py::object commit);
    Coro embed_commit_text(py::object message, py::object summary);
    py::str get_commit_diff(py::object commit, py::object max_chars);

    py::list get_file_history(py::object file_path, py::object limit);

    int traverse(visitproc visit, void* arg) const;
    void clear();

private:
    py::str repo_path_text() const;

    py::object repo_path_;
    py::str repo_name_;
    py::object llm_;
    py::object embedder_;
};

// True for the graph store's own client, which reads and writes many commits in one request with
// the same result as the calls commit by commit and file by file. Any other object (a subclass, a
// host's wrapper) gets the calls it expects, one at a time.
bool is_graph_store_client(py::handle arango);

// _compact_commit_stats: a copy whose `commit_shas` list is replaced by its length.
py::dict compact_commit_stats(py::object stats);

// A stage's record: its counts in order, then "errors", `latest_key` (the range's first commit id,
// or None) and "commit_shas".
py::dict stage_record(std::initializer_list<std::pair<const char*, long long>> counts, long long errors,
                      const char* latest_key, const py::list& shas);

// The display form of a record in a log line: the map's repr.
std::string display(py::handle map);

// ISO-8601 UTC text of a Unix time in seconds ("...+00:00", six fractional digits when the time
// has a fraction); ValueError outside the years 1 to 9999, TypeError for a non-number.
py::str utc_timestamp(py::handle unix_seconds);
std::string utc_timestamp_text(std::int64_t seconds, std::int64_t microseconds);

// The record of process_commits, merged from the stage records.
Coro process_repository_commits(py::object repo_path, py::object limit, bool summarize);

}  // namespace qm::commits
