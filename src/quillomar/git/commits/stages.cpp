// The three stages over a loaded commit range: ingestion (documents and edges), summarising and
// the embedding backfill. Each walks the commits one after another, counts a failing commit and
// goes on; progress is logged once per batch.
#include "commit_processor.hpp"
#include "state.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <algorithm>
#include <exception>
#include <string>

namespace qm::commits {

namespace {

// A batch size below 1 would never advance the walk (or silently skip it): refuse it before
// anything is loaded.
Py_ssize_t checked_batch_size(py::handle batch_size) {
    long long size = qm::to_int(batch_size);
    if (size < 1) qm::raise_value_error("batch_size must be at least 1, got " + std::to_string(size));
    return static_cast<Py_ssize_t>(size);
}

py::list shas_of(const py::list& commits) {
    py::list shas;
    for (py::handle commit : commits) shas.append(commit["sha"]);
    return shas;
}

py::object first_or_none(const py::list& shas) { return shas.empty() ? py::none() : py::object(shas[0]); }

bool is_non_empty_list(py::handle value) { return PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) > 0; }

bool is_blank(py::handle value) {
    return !PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(py::str(value.attr("strip")()).ptr()) == 0;
}

py::object field(py::handle map, const char* key) { return map.attr("get")(key); }

// The stored message when there is one, else the scanned one; trimmed.
py::str message_for(py::handle stored, py::handle commit) {
    py::object message = field(stored, "message");
    if (!qm::truthy(message)) message = commit["message"];
    return qm::text_of(message).attr("strip")();
}

bool has_stored_embedding(py::handle arango, py::handle sha, py::handle repo_name) {
    py::object existing = arango.attr("get_commit")(sha, py::arg("repo") = repo_name);
    return qm::truthy(existing) && is_non_empty_list(field(existing, "embedding"));
}

void log_line(const Logger::Level level, const std::string& text) {
    const Logger& log = state.logger();
    if (level == Logger::INFO) log.info(text.c_str());
    else log.warning(text.c_str());
}

void log_progress(const char* stage, Py_ssize_t start, Py_ssize_t batch_size, Py_ssize_t total) {
    Py_ssize_t progress = std::min(start + batch_size, total);
    log_line(Logger::INFO, std::string(stage) + " progress: " + std::to_string(progress) + "/" + std::to_string(total) + " commits");
}

// The warning and the count of a commit whose processing failed; cancellation and exit pass.
void count_failure(const char* action, py::handle sha, std::exception_ptr failure, long long& errors) {
    qm::rethrow_if_cancel_or_exit(failure);
    log_line(Logger::WARNING, std::string("Error ") + action + " commit " + qm::to_str(sha) + ": " + qm::error_text(failure));
    ++errors;
}

}  // namespace

Coro CommitProcessor::ingest_commits(py::object limit, py::object since, py::object since_sha, bool embed_commits,
                                     py::object batch_size) {
    Py_ssize_t batch = checked_batch_size(batch_size);
    py::list commits = load_commits(limit, since, since_sha);
    py::list shas = shas_of(commits);
    long long ingested = 0, embedded = 0, errors = 0;
    py::object arango = bound("get_arango")();

    Py_ssize_t total = py::len(commits);
    for (Py_ssize_t start = 0; start < total; start += batch) {
        for (Py_ssize_t i = start; i < std::min(start + batch, total); ++i) {
            try {
                py::dict payload = build_ingest_payload(commits[i]);
                bool keeps_embedding = false;
                if (embed_commits) {
                    // A stored embedding (of message and summary, once summarised) outranks one of
                    // the message alone; the store keeps it when the payload's is null.
                    keeps_embedding = has_stored_embedding(arango, shas[i], repo_name_);
                    if (!keeps_embedding) {
                        py::object summary = payload["summary"];
                        py::object summary_text = qm::truthy(summary) ? py::object(qm::text_of(summary)) : py::str("");
                        payload["embedding"] = co_await embed_commit_text(payload["message"], summary_text);
                    }
                }
                arango.attr("upsert_commit")(payload);
                create_commit_edges(arango, payload);
                ++ingested;
                if (embed_commits && (keeps_embedding || is_non_empty_list(payload["embedding"]))) ++embedded;
            } catch (...) {
                count_failure("ingesting", shas[i], std::current_exception(), errors);
            }
        }
        log_progress("Ingest", start, batch, total);
    }

    py::dict stats;
    stats["commits_ingested"] = ingested;
    stats["commits_embedded"] = embedded;
    stats["errors"] = errors;
    stats["latest_commit_sha"] = first_or_none(shas);
    stats["commit_shas"] = shas;
    log_line(Logger::INFO, "Commit ingestion complete: " + display(compact_commit_stats(stats)));
    co_return stats;
}

Coro CommitProcessor::summarize_commits(py::object limit, py::object since, py::object since_sha, bool embed_commits,
                                        py::object batch_size) {
    Py_ssize_t batch = checked_batch_size(batch_size);
    py::list commits = load_commits(limit, since, since_sha);
    py::list shas = shas_of(commits);
    long long summarized = 0, embedded = 0, errors = 0;
    py::object arango = bound("get_arango")();

    Py_ssize_t total = py::len(commits);
    for (Py_ssize_t start = 0; start < total; start += batch) {
        for (Py_ssize_t i = start; i < std::min(start + batch, total); ++i) {
            py::object commit = commits[i];
            py::object sha = shas[i];
            try {
                py::object existing = arango.attr("get_commit")(sha, py::arg("repo") = repo_name_);
                if (!qm::truthy(existing)) continue;
                if (!is_blank(field(existing, "summary"))) continue;  // summarised already
                py::object summary = co_await summarize_commit(commit);
                if (!qm::truthy(summary)) continue;
                py::str message = message_for(existing, commit);
                py::object embedding = py::none();
                if (embed_commits) embedding = co_await embed_commit_text(message, summary);
                arango.attr("update_commit_summary")(py::arg("commit_sha") = sha, py::arg("summary") = summary,
                                                     py::arg("embedding") = embedding, py::arg("repo") = repo_name_);
                ++summarized;
                if (embed_commits && is_non_empty_list(embedding)) ++embedded;
            } catch (...) {
                count_failure("summarizing", sha, std::current_exception(), errors);
            }
        }
        log_progress("Summary", start, batch, total);
    }

    py::dict stats;
    stats["commits_summarized"] = summarized;
    stats["commits_embedded"] = embedded;
    stats["errors"] = errors;
    stats["latest_summarized_commit_sha"] = first_or_none(shas);
    stats["commit_shas"] = shas;
    log_line(Logger::INFO, "Commit summarization complete: " + display(compact_commit_stats(stats)));
    co_return stats;
}

Coro CommitProcessor::embed_missing_commits(py::object limit, py::object since, py::object since_sha,
                                            py::object batch_size) {
    Py_ssize_t batch = checked_batch_size(batch_size);
    py::list commits = load_commits(limit, since, since_sha);
    py::list shas = shas_of(commits);
    long long embedded = 0, skipped = 0, errors = 0;
    py::object arango = bound("get_arango")();

    Py_ssize_t total = py::len(commits);
    for (Py_ssize_t start = 0; start < total; start += batch) {
        for (Py_ssize_t i = start; i < std::min(start + batch, total); ++i) {
            py::object commit = commits[i];
            py::object sha = shas[i];
            try {
                py::object existing = arango.attr("get_commit")(sha, py::arg("repo") = repo_name_);
                if (!qm::truthy(existing) || is_non_empty_list(field(existing, "embedding"))) {
                    ++skipped;
                    continue;
                }
                py::str message = message_for(existing, commit);
                py::object stored_summary = field(existing, "summary");
                py::str summary = qm::truthy(stored_summary) ? qm::text_of(stored_summary) : py::str("");
                summary = summary.attr("strip")();
                py::object embedding = co_await embed_commit_text(message, summary);
                if (embedding.is_none()) continue;
                arango.attr("update_commit_summary")(py::arg("commit_sha") = sha, py::arg("summary") = py::none(),
                                                     py::arg("embedding") = embedding, py::arg("repo") = repo_name_);
                ++embedded;
            } catch (...) {
                count_failure("embedding", sha, std::current_exception(), errors);
            }
        }
        log_progress("Embedding", start, batch, total);
    }

    py::dict stats;
    stats["commits_embedded"] = embedded;
    stats["commits_skipped"] = skipped;
    stats["errors"] = errors;
    stats["latest_embedded_commit_sha"] = first_or_none(shas);
    stats["commit_shas"] = shas;
    state.logger().info("Commit embedding complete: %d newly embedded, %d already embedded (skipped), %d errors",
                        embedded, skipped, errors);
    co_return stats;
}

}  // namespace qm::commits
