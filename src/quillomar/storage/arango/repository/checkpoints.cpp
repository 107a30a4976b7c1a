// Indexing checkpoints of collection indexing_checkpoints: the native core's record at the top level
// and the pipeline's own state kept apart under `_pipeline_state`.
#include "client.hpp"

#include "common/clock.hpp"
#include "common/py.hpp"
#include "common/text.hpp"

#include <array>
#include <string>
#include <string_view>

namespace qm::arango {

namespace {

constexpr const char* PIPELINE_STATE = "_pipeline_state";

constexpr std::array<std::string_view, 14> CHECKPOINT_FIELDS = {
    "repo",        "stage",      "stage_complete", "batch_index",   "total_batches",
    "total_files", "files_completed", "batch_files", "stage_completed_files", "created_at",
    "updated_at",  "version_stamp", "generation_id", "correlation_id",
};

bool is_checkpoint_field(py::handle name) {
    if (!qm::is_text(name)) return false;
    std::string_view text = qm::utf8_view(name);
    for (std::string_view field : CHECKPOINT_FIELDS) {
        if (field == text) return true;
    }
    return false;
}

py::str checkpoint_key(py::handle repo) { return ArangoClient::sanitize_key(text_of(repo) + py::str("_checkpoint")); }

py::dict from_record(py::handle record, py::handle key, py::handle repo, py::handle batch_index, py::handle now,
                     py::handle pipeline_state) {
    py::dict doc = copy_of_map(record);
    doc["_key"] = key;
    if (!doc.contains("repo")) doc["repo"] = repo;
    doc["batch_index"] = batch_index;
    doc["updated_at"] = now;
    doc[PIPELINE_STATE] = pipeline_state;
    return doc;
}

py::dict default_checkpoint(py::handle key, py::handle repo, py::handle batch_index, py::handle files_completed,
                            py::handle generation_id, py::handle now, py::handle pipeline_state) {
    py::int_ file_count(py::len(files_completed));
    py::dict doc;
    doc["_key"] = key;
    doc["repo"] = repo;
    doc["stage"] = "parse";
    doc["stage_complete"] = false;
    doc["batch_index"] = batch_index;
    doc["total_files"] = file_count;
    doc["files_completed"] = file_count;
    doc["batch_files"] = py::list();
    doc["stage_completed_files"] = py::list();
    doc["created_at"] = now;
    doc["updated_at"] = now;
    doc["generation_id"] = qm::truthy(generation_id) ? py::reinterpret_borrow<py::object>(generation_id) : py::int_(0);
    doc[PIPELINE_STATE] = pipeline_state;
    return doc;
}

py::object get_or_none(py::handle map, const char* name) { return map.attr("get")(name); }

}  // namespace

void ArangoClient::save_indexing_checkpoint(py::object repo, py::object batch_index, py::object files_completed,
                                            py::object stats, py::object tree_hash, py::object head_sha,
                                            py::object rust_checkpoint, py::object generation_id) {
    py::object checkpoints = collection(INDEXING_CHECKPOINTS);
    py::str key = checkpoint_key(repo);
    py::str now(qm::utc_now_iso());

    py::dict pipeline_state;
    pipeline_state["completed_file_paths"] = files_completed;
    pipeline_state["stats"] = stats;
    pipeline_state["tree_hash"] = tree_hash;
    pipeline_state["head_sha"] = head_sha;

    py::dict doc = qm::truthy(rust_checkpoint)
                       ? from_record(rust_checkpoint, key, repo, batch_index, now, pipeline_state)
                       : default_checkpoint(key, repo, batch_index, files_completed, generation_id, now,
                                            pipeline_state);
    if (!generation_id.is_none() && !doc.contains("generation_id")) doc["generation_id"] = generation_id;

    // A partial update: record fields and stats keys of earlier saves that this one lacks are kept.
    document_upsert(checkpoints, doc);
}

py::object ArangoClient::get_indexing_checkpoint(py::object repo) {
    py::object checkpoints = collection(INDEXING_CHECKPOINTS);
    py::str key = checkpoint_key(repo);
    if (!document_exists(checkpoints, key)) return py::none();
    py::object stored = coerce_doc(document_get(checkpoints, key));
    if (stored.is_none()) return py::none();
    py::dict doc = py::reinterpret_borrow<py::dict>(stored);

    py::object pipeline_state = doc.attr("pop")(PIPELINE_STATE, py::none());
    if (doc.contains("stage") && !doc.contains("rust_checkpoint")) {
        py::dict record;
        for (auto [name, value] : doc) {
            if (is_checkpoint_field(name)) record[name] = value;
        }
        doc["rust_checkpoint"] = record;
    }
    if (qm::is_dict(pipeline_state) && qm::truthy(pipeline_state)) {
        doc["files_completed"] = pipeline_state.attr("get")("completed_file_paths", py::list());
        doc["stats"] = get_or_none(pipeline_state, "stats");
        doc["tree_hash"] = get_or_none(pipeline_state, "tree_hash");
        doc["head_sha"] = get_or_none(pipeline_state, "head_sha");
    }
    return doc;
}

void ArangoClient::delete_indexing_checkpoint(py::object repo) {
    py::object checkpoints = collection(INDEXING_CHECKPOINTS);
    py::str key = checkpoint_key(repo);
    if (document_exists(checkpoints, key)) document_delete(checkpoints, key);
}

}  // namespace qm::arango
