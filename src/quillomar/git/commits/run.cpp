// A whole processing run: ingestion, then the embedding backfill and summarising when asked for,
// merged into one record. The run catches nothing: a stage's error ends it, and what earlier
// stages stored stays stored.
#include "commit_processor.hpp"
#include "state.hpp"

#include "common/py.hpp"
#include "common/text.hpp"

#include <string>

namespace qm::commits {

namespace {

py::object count_or_zero(py::handle record, const char* key) {
    py::object value = record.attr("get")(key);
    return value.is_none() ? py::object(py::int_(0)) : qm::as_int(value);
}

py::dict default_embedding_record() {
    return stage_record({{"commits_embedded", 0}}, 0, "latest_embedded_commit_sha", py::list());
}

py::dict default_summary_record() {
    return stage_record({{"commits_summarized", 0}}, 0, "latest_summarized_commit_sha", py::list());
}

// Every commit id the stages listed, trimmed, once each, in ascending order.
py::list distinct_commit_ids(std::initializer_list<py::handle> records) {
    py::set ids;
    for (py::handle record : records) {
        py::object shas = record.attr("get")("commit_shas");
        if (!qm::is_list(shas)) continue;
        for (py::handle sha : shas) {
            py::str id = qm::text_of(sha).attr("strip")();
            if (qm::text_length(id) > 0) ids.add(id);
        }
    }
    return qm::sorted_list(ids);
}

}  // namespace

Coro CommitProcessor::process_commits(py::object limit, py::object since, py::object since_sha, bool summarize,
                                      bool embed_commits, py::object batch_size) {
    state.logger().info(("Processing commits for " + qm::to_str(repo_path_)).c_str());
    py::object ingested = co_await ingest_commits(limit, since, since_sha, embed_commits, batch_size);
    py::object embedding = default_embedding_record();
    py::object summary = default_summary_record();
    if (embed_commits) embedding = co_await embed_missing_commits(limit, since, since_sha, batch_size);
    if (summarize) summary = co_await summarize_commits(limit, since, since_sha, embed_commits, batch_size);

    py::object commits_embedded = py::int_(0);
    if (embed_commits) {
        py::list ids = distinct_commit_ids({ingested, embedding, summary});
        if (!ids.empty()) {
            commits_embedded = state.bound("get_arango")().attr("count_commits_with_embeddings")(
                py::arg("repo") = repo_name_, py::arg("commit_shas") = ids);
        } else {
            commits_embedded = count_or_zero(ingested, "commits_embedded") + count_or_zero(embedding, "commits_embedded") +
                               count_or_zero(summary, "commits_embedded");
        }
    }

    py::dict stats;
    stats["commits_processed"] = count_or_zero(ingested, "commits_ingested");
    stats["commits_embedded"] = commits_embedded;
    stats["commits_summarized"] = count_or_zero(summary, "commits_summarized");
    stats["errors"] = count_or_zero(ingested, "errors") + count_or_zero(embedding, "errors") + count_or_zero(summary, "errors");
    stats["latest_commit_sha"] = ingested.attr("get")("latest_commit_sha");
    stats["latest_embedded_commit_sha"] = embedding.attr("get")("latest_embedded_commit_sha");
    stats["latest_summarized_commit_sha"] = summary.attr("get")("latest_summarized_commit_sha");
    state.logger().info(("Commit processing complete: " + display(compact_commit_stats(stats))).c_str());
    co_return stats;
}

Coro process_repository_commits(py::object repo_path, py::object limit, bool summarize) {
    // The processor is built through the module's class, so the run keeps it alive while it runs.
    py::object processor = state.bound("CommitProcessor")(repo_path);
    co_return co_await processor.attr("process_commits")(py::arg("limit") = limit, py::arg("summarize") = summarize);
}

}  // namespace qm::commits
