// The native core's change-detection state between runs, one whole document per repository. Both
// operations are best-effort: a failed save is logged, a failed load reads as "nothing stored".
#include "client.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

namespace qm::arango {

void ArangoClient::save_change_detection_state(py::object repo, py::object stat_cache, py::object trie,
                                               py::object root_hash, py::object scan_config_fingerprint) {
    try {
        if (!has_collection(CHANGE_DETECTION_STATE)) db().attr("create_collection")(CHANGE_DETECTION_STATE);
        py::object states = collection(CHANGE_DETECTION_STATE);
        py::dict document;
        document["_key"] = sanitize_key(repo);
        document["repo"] = repo;
        document["stat_cache"] = stat_cache;
        document["trie"] = trie;
        document["root_hash"] = root_hash;
        document["scan_config_fingerprint"] = scan_config_fingerprint;
        // A replace, not a partial update: nothing of an earlier scan may survive into this one.
        document_upsert(states, document, Upsert::replace);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        state.logger().log(qm::Logger::DEBUG, qm::python_exception(failure),
                           "Failed to save change detection state for %s", repo);
    }
}

py::object ArangoClient::load_change_detection_state(py::object repo) {
    try {
        if (!has_collection(CHANGE_DETECTION_STATE)) return py::none();
        py::object stored = document_get(collection(CHANGE_DETECTION_STATE), sanitize_key(repo));
        if (stored.is_none()) return py::none();
        py::dict loaded;
        loaded["stat_cache"] = stored.attr("get")("stat_cache");
        loaded["trie"] = stored.attr("get")("trie");
        loaded["root_hash"] = stored.attr("get")("root_hash");
        loaded["scan_config_fingerprint"] = stored.attr("get")("scan_config_fingerprint", "");
        return loaded;
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        return py::none();
    }
}

}  // namespace qm::arango
