// The three stages over a loaded commit range: ingestion (documents and edges), summarising and
// the embedding backfill. Each walks the commits one after another, counts a failing commit and
// goes on; progress is logged once per batch.
#include "commit_processor.hpp"
#include "state.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace qm::commits {

namespace {

// A batch size below 1 would never advance the walk (or silently skip it): refuse it before
// anything is loaded.
py::ssize_t checked_batch_size(py::handle batch_size) {
    long long size = qm::to_int(batch_size);
    if (size < 1) qm::raise_value_error("batch_size must be at least 1, got " + std::to_string(size));
    return static_cast<py::ssize_t>(size);
}

py::list shas_of(const py::list& commits) {
    py::list shas;
    for (py::handle commit : commits) shas.append(commit["sha"]);
    return shas;
}

bool is_non_empty_list(py::handle value) { return qm::is_list(value) && qm::list_size(value) > 0; }

bool is_blank(py::handle value) {
    return !qm::is_text(value) || qm::is_blank(value);
}


// The stored message when there is one, else the scanned one; trimmed.
py::str message_for(py::handle stored, py::handle commit) {
    py::object message = qm::get_or_none(stored, "message");
    if (!qm::truthy(message)) message = commit["message"];
    return qm::text_of(message).attr("strip")();
}

void log_line(const Logger::Level level, const std::string& text) {
    const Logger& log = state.logger();
    if (level == Logger::INFO) log.info(text.c_str());
    else log.warning(text.c_str());
}

// What every stage does around its own step for one commit: load the range, walk it commit by
// commit, log the progress after each batch, count a failing commit and go on, and report the
// counts with the range's commit ids.
class StageWalk {
public:
    StageWalk(CommitProcessor& processor, const char* stage, py::object limit, py::object since,
              py::object since_sha, py::object batch_size)
        : stage_(stage), repo_name_(processor.repo_name()), batch_(checked_batch_size(batch_size)),
          commits_(processor.load_commits(std::move(limit), std::move(since), std::move(since_sha))),
          shas_(shas_of(commits_)), arango_(state.bound("get_arango")()), total_(py::len(commits_)),
          reads_in_bulk_(is_graph_store_client(arango_)) {}

    // Whether commits remain after the first `done`; logs the progress when `done` ends a batch.
    // Called once for each count from 0 up, so a `continue` in the loop's body still counts.
    bool more(py::ssize_t done) {
        if (batch_ends(done)) {
            write_summaries();
            log_line(Logger::INFO, std::string(stage_) + " progress: " + std::to_string(done) + "/" +
                                       std::to_string(total_) + " commits");
        }
        return done < total_;
    }

    // Whether the first `done` commits end a batch.
    bool batch_ends(py::ssize_t done) const { return done > 0 && (done % batch_ == 0 || done == total_); }

    // Whether the client stores many commits in one request as it would one by one.
    bool in_bulk() const { return reads_in_bulk_; }

    py::object commit(py::ssize_t i) const { return commits_[i]; }
    const py::str& repo_name() const { return repo_name_; }
    const py::object& arango() const { return arango_; }
    long long errors() const { return errors_; }

    // The commit's document in the store, or None. The documents of the next commits are read
    // with it in one request; a commit is read once per stage and writes only its own document,
    // so what was read ahead is still what get_commit would answer.
    py::object stored(py::ssize_t i) {
        if (reads_in_bulk_) {
            if (i < read_from_ || i >= read_from_ + static_cast<py::ssize_t>(py::len(read_ahead_))) read_ahead(i);
            if (i >= read_from_ && i < read_from_ + static_cast<py::ssize_t>(py::len(read_ahead_))) {
                return read_ahead_[i - read_from_];
            }
        }
        return arango_.attr("get_commit")(shas_[i], py::arg("repo") = repo_name_);
    }

    // The commit's summary and embedding, written to its stored document `existing` and counted
    // (`embedded` tells whether it counts as embedded too) once written. The graph store's own
    // client writes those of a batch in one request, under the key of the document read; should
    // that fail, each is written on its own as before and a failure counts against its commit
    // under `action`.
    void store_summary(const char* action, py::ssize_t i, py::handle existing, py::handle summary,
                       py::handle embedding, bool embedded) {
        py::object key = reads_in_bulk_ ? qm::get_or_none(existing, "_key") : py::object(py::none());
        if (!qm::is_text(key) || py::len(key) == 0) {
            update_summary(i, summary, embedding);
            count_written(embedded);
            return;
        }
        py::dict change;
        change["_key"] = key;
        if (!summary.is_none()) change["summary"] = summary;
        if (!embedding.is_none()) change["embedding"] = embedding;
        summaries_.push_back({action, i, std::move(change), py::reinterpret_borrow<py::object>(summary),
                              py::reinterpret_borrow<py::object>(embedding), embedded});
        if (summaries_.size() >= PENDING_MOST) write_summaries();
    }

    // Writes the summaries waiting for their batch's request.
    void write_summaries() {
        if (summaries_.empty()) return;
        std::vector<PendingSummary> pending = std::move(summaries_);
        summaries_.clear();
        py::list changes;
        for (const PendingSummary& entry : pending) changes.append(entry.change);
        bool written = false;
        try {
            written = qm::truthy(arango_.attr("_update_commit_summaries")(changes));
        } catch (...) {
            qm::rethrow_if_cancel_or_exit(std::current_exception());
        }
        for (const PendingSummary& entry : pending) {
            if (!written) {
                try {
                    update_summary(entry.index, entry.summary, entry.embedding);
                } catch (...) {
                    count_failure(entry.action, entry.index, std::current_exception());
                    continue;
                }
            }
            count_written(entry.embedded);
        }
    }

    // Summaries and embeddings written so far, and how many of them count as embedded.
    long long written() const { return written_; }
    long long written_embedded() const { return written_embedded_; }

    // The warning and the count of a commit whose processing failed; cancellation and exit pass.
    void count_failure(const char* action, py::ssize_t i, std::exception_ptr failure) {
        qm::rethrow_if_cancel_or_exit(failure);
        log_line(Logger::WARNING, std::string("Error ") + action + " commit " + qm::to_str(shas_[i]) + ": " +
                                      qm::error_text(failure));
        ++errors_;
    }

    py::dict record(std::initializer_list<std::pair<const char*, long long>> counts, const char* latest_key) const {
        return stage_record(counts, errors_, latest_key, shas_);
    }

private:
    static constexpr py::ssize_t READ_AHEAD = 100;
    static constexpr std::size_t PENDING_MOST = 100;

    struct PendingSummary {
        const char* action;
        py::ssize_t index;
        py::dict change;
        py::object summary;
        py::object embedding;
        bool embedded;
    };

    void update_summary(py::ssize_t i, py::handle summary, py::handle embedding) const {
        arango_.attr("update_commit_summary")(py::arg("commit_sha") = shas_[i], py::arg("summary") = summary,
                                              py::arg("embedding") = embedding, py::arg("repo") = repo_name_);
    }

    void count_written(bool embedded) {
        ++written_;
        if (embedded) ++written_embedded_;
    }


    // The documents of commits i, i+1, ... in one request. A failed read leaves nothing read
    // ahead: each commit then reads its own document and a failure counts against that commit.
    void read_ahead(py::ssize_t i) {
        read_from_ = i;
        read_ahead_ = py::list();
        try {
            py::slice window(i, std::min(i + READ_AHEAD, total_), 1);
            py::object docs = arango_.attr("_get_commits")(shas_[window], py::arg("repo") = repo_name_);
            if (qm::is_list(docs)) read_ahead_ = py::reinterpret_borrow<py::list>(docs);
        } catch (...) {
            qm::rethrow_if_cancel_or_exit(std::current_exception());
        }
    }

    const char* stage_;
    py::str repo_name_;
    py::ssize_t batch_;
    py::list commits_;
    py::list shas_;
    py::object arango_;
    py::ssize_t total_;
    long long errors_ = 0;
    bool reads_in_bulk_;
    py::ssize_t read_from_ = 0;
    py::list read_ahead_;
    std::vector<PendingSummary> summaries_;
    long long written_ = 0;
    long long written_embedded_ = 0;
};

// Ingested commits waiting to be stored: the graph store's own client stores them with their
// edges in two requests, at the latest when a batch ends. Should that fail, each is stored on its
// own as before, so a failing commit still counts alone.
class PendingIngests {
public:
    static constexpr std::size_t MOST = 100;

    void add(py::ssize_t index, py::dict payload, bool embedded) {
        entries_.push_back({index, std::move(payload), embedded});
    }

    bool full() const { return entries_.size() >= MOST; }

    void store(CommitProcessor& processor, StageWalk& walk, long long& ingested, long long& embedded) {
        if (entries_.empty()) return;
        py::list payloads;
        for (const Entry& entry : entries_) payloads.append(entry.payload);
        bool stored = false;
        try {
            stored = qm::truthy(walk.arango().attr("_ingest_commits")(payloads, py::arg("repo") = walk.repo_name()));
        } catch (...) {
            qm::rethrow_if_cancel_or_exit(std::current_exception());
        }
        for (const Entry& entry : entries_) {
            if (!stored) {
                try {
                    walk.arango().attr("upsert_commit")(entry.payload);
                    processor.create_commit_edges(walk.arango(), entry.payload);
                } catch (...) {
                    walk.count_failure("ingesting", entry.index, std::current_exception());
                    continue;
                }
            }
            ++ingested;
            if (entry.embedded) ++embedded;
        }
        entries_.clear();
    }

private:
    struct Entry {
        py::ssize_t index;
        py::dict payload;
        bool embedded;
    };
    std::vector<Entry> entries_;
};

}  // namespace

py::dict stage_record(std::initializer_list<std::pair<const char*, long long>> counts, long long errors,
                      const char* latest_key, const py::list& shas) {
    py::dict record;
    for (const auto& [key, count] : counts) record[key] = count;
    record["errors"] = errors;
    record[latest_key] = shas.empty() ? py::none() : py::object(shas[0]);
    record["commit_shas"] = shas;
    return record;
}

Coro CommitProcessor::ingest_commits(py::object limit, py::object since, py::object since_sha, bool embed_commits,
                                     py::object batch_size) {
    StageWalk walk(*this, "Ingest", limit, since, since_sha, batch_size);
    long long ingested = 0, embedded = 0;
    PendingIngests pending;
    try {
        for (py::ssize_t i = 0;; ++i) {
            if (walk.batch_ends(i) || pending.full()) pending.store(*this, walk, ingested, embedded);
            if (!walk.more(i)) break;
            try {
                py::dict payload = build_ingest_payload(walk.commit(i));
                bool keeps_embedding = false;
                if (embed_commits) {
                    // A stored embedding (of message and summary, once summarised) outranks one of
                    // the message alone; the store keeps it when the payload's is null.
                    py::object existing = walk.stored(i);
                    keeps_embedding =
                        qm::truthy(existing) && is_non_empty_list(qm::get_or_none(existing, "embedding"));
                    if (!keeps_embedding) {
                        py::str summary = qm::text_or_empty(py::object(payload["summary"]));
                        payload["embedding"] = co_await embed_commit_text(payload["message"], summary);
                    }
                }
                bool counts_embedded = embed_commits && (keeps_embedding || is_non_empty_list(payload["embedding"]));
                if (walk.in_bulk()) {
                    pending.add(i, std::move(payload), counts_embedded);
                    continue;
                }
                walk.arango().attr("upsert_commit")(payload);
                create_commit_edges(walk.arango(), payload);
                ++ingested;
                if (counts_embedded) ++embedded;
            } catch (...) {
                walk.count_failure("ingesting", i, std::current_exception());
            }
        }
    } catch (...) {
        // A stage that ends early (cancelled) still stores what it finished.
        pending.store(*this, walk, ingested, embedded);
        throw;
    }

    py::dict stats = walk.record({{"commits_ingested", ingested}, {"commits_embedded", embedded}}, "latest_commit_sha");
    log_line(Logger::INFO, "Commit ingestion complete: " + display(compact_commit_stats(stats)));
    co_return stats;
}

Coro CommitProcessor::summarize_commits(py::object limit, py::object since, py::object since_sha, bool embed_commits,
                                        py::object batch_size) {
    StageWalk walk(*this, "Summary", limit, since, since_sha, batch_size);
    try {
        for (py::ssize_t i = 0; walk.more(i); ++i) {
            py::object commit = walk.commit(i);
            try {
                py::object existing = walk.stored(i);
                if (!qm::truthy(existing)) continue;
                if (!is_blank(qm::get_or_none(existing, "summary"))) continue;  // summarised already
                py::object summary = co_await summarize_commit(commit);
                if (!qm::truthy(summary)) continue;
                py::str message = message_for(existing, commit);
                py::object embedding = py::none();
                if (embed_commits) embedding = co_await embed_commit_text(message, summary);
                walk.store_summary("summarizing", i, existing, summary, embedding,
                                   embed_commits && is_non_empty_list(embedding));
            } catch (...) {
                walk.count_failure("summarizing", i, std::current_exception());
            }
        }
    } catch (...) {
        // A stage that ends early (cancelled) still stores what it finished.
        walk.write_summaries();
        throw;
    }

    py::dict stats = walk.record(
        {{"commits_summarized", walk.written()}, {"commits_embedded", walk.written_embedded()}},
        "latest_summarized_commit_sha");
    log_line(Logger::INFO, "Commit summarization complete: " + display(compact_commit_stats(stats)));
    co_return stats;
}

Coro CommitProcessor::embed_missing_commits(py::object limit, py::object since, py::object since_sha,
                                            py::object batch_size) {
    StageWalk walk(*this, "Embedding", limit, since, since_sha, batch_size);
    long long skipped = 0;
    try {
        for (py::ssize_t i = 0; walk.more(i); ++i) {
            py::object commit = walk.commit(i);
            try {
                py::object existing = walk.stored(i);
                if (!qm::truthy(existing) || is_non_empty_list(qm::get_or_none(existing, "embedding"))) {
                    ++skipped;
                    continue;
                }
                py::str message = message_for(existing, commit);
                py::str summary = qm::text_or_empty(qm::get_or_none(existing, "summary")).attr("strip")();
                py::object embedding = co_await embed_commit_text(message, summary);
                if (embedding.is_none()) continue;
                walk.store_summary("embedding", i, existing, py::none(), embedding, true);
            } catch (...) {
                walk.count_failure("embedding", i, std::current_exception());
            }
        }
    } catch (...) {
        // A stage that ends early (cancelled) still stores what it finished.
        walk.write_summaries();
        throw;
    }

    py::dict stats = walk.record({{"commits_embedded", walk.written()}, {"commits_skipped", skipped}},
                                 "latest_embedded_commit_sha");
    state.logger().info("Commit embedding complete: %d newly embedded, %d already embedded (skipped), %d errors",
                        walk.written(), skipped, walk.errors());
    co_return stats;
}

}  // namespace qm::commits
