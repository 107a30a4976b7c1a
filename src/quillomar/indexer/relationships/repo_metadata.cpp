// Repository metadata: what the native core's scan finds in a repository, one document per
// repository in repo_metadata, keyed by the repository's own name.
#include "relationships.hpp"
#include "state.hpp"

#include "common/clock.hpp"
#include "common/graph_documents.hpp"
#include "common/errors.hpp"
#include "common/py.hpp"

#include <string>

namespace qm::relationships {

namespace {

py::object reply_value(py::handle reply, const char* key, py::object fallback) {
    return reply.attr("get")(key, fallback);
}

py::dict metadata_document(py::handle repo_name, py::handle repo_path, py::handle reply) {
    py::dict document;
    document["_key"] = repo_name;
    document["name"] = repo_name;
    document["path"] = qm::text_of(repo_path);
    document["package_names"] = reply_value(reply, "package_names", py::list());
    document["package_types"] = reply_value(reply, "package_types", py::list());
    document["language_types"] = reply_value(reply, "language_types", py::list());
    document["language_counts"] = reply_value(reply, "language_counts", py::dict());
    document["declared_dependencies"] = reply_value(reply, "dependencies", py::list());
    document["metadata_schema_version"] = state.module().attr("REPO_METADATA_SCHEMA_VERSION");
    document["metadata_updated_at"] = py::str(qm::utc_now_iso());
    return document;
}

}  // namespace

ScanOutcome scan_with_native_core(py::object repo_path, const char* skipping) {
    try {
        py::object core = py::module_::import("quillomar_core_py");
        py::object reply = RelationshipDetector::scan_metadata(core, repo_path);
        return {core, reply, true};
    } catch (py::error_already_set&) {
        if (!qm::is_missing_part(std::current_exception())) throw;
    }
    state.logger().warning((std::string("C++ scan_repo_metadata unavailable, ") + skipping).c_str());
    return {py::none(), py::none(), false};
}

py::object RelationshipDetector::scan_metadata(py::object core, py::object repo_path) {
    py::object build_scan_config = py::module_::import("quillomar.brisquel").attr("build_scan_config");
    py::dict request;
    request["repo_path"] = qm::text_of(repo_path);
    request["scan_config"] = build_scan_config(repo_path);
    return qm::json_loads(core.attr("scan_repo_metadata")(qm::json_dumps(request)));
}

void RelationshipDetector::store_repo_metadata(py::object repo_name, py::object repo_path) {
    py::object arango = state.bound("get_arango")();
    ScanOutcome scan = scan_with_native_core(repo_path, "skipping metadata update");
    if (!scan.available) return;

    py::object db = arango.attr("db");
    if (!qm::truthy(db.attr("has_collection")(REPO_METADATA))) db.attr("create_collection")(REPO_METADATA);
    py::dict document = metadata_document(repo_name, repo_path, scan.reply);
    py::object metadata = db.attr("collection")(REPO_METADATA);
    // The name is the key as it stands: one the server cannot store must not address another document.
    qm::require_storable_key(repo_name);
    // Counts are a snapshot of the latest scan: a merged map would keep languages that are gone.
    qm::document_upsert(metadata, document, qm::Upsert::update_unmerged);
    state.logger().info(("Stored metadata for " + qm::to_str(repo_name) + ": " +
                         std::to_string(py::len(document["declared_dependencies"])) + " dependencies, " +
                         std::to_string(py::len(document["language_types"])) + " language types")
                            .c_str());
}

py::object get_relationship_detector() {
    return state.held_or_make("_relationship_detector", [] { return py::cast(RelationshipDetector()); });
}

py::object get_context_resolver() {
    return state.held_or_make("_context_resolver", [] { return py::cast(ContextResolver()); });
}

}  // namespace qm::relationships
