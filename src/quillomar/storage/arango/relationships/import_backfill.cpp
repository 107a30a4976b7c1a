// Rewriting legacy "imports" edges whose source label is an absolute path under their canonical
// key, removing the old document only once the canonical edge is stored.
#include "client.hpp"
#include "queries.hpp"
#include "relationships/endpoint_batch.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

namespace qm::arango {

namespace {

// The row's value as text, "" when missing or null.
py::str text_or_blank(py::handle row, const char* name) {
    py::object value = get_or_none(row, name);
    return value.is_none() ? py::str("") : text_of(value);
}

py::str trimmed(py::handle row, const char* name) { return text_or_blank(row, name).attr("strip")(); }

struct BackfillReport {
    long long rewritten = 0, deleted_old_keys = 0, skipped = 0, errors = 0;
};

}  // namespace

py::dict ArangoClient::backfill_import_relationship_sources(py::object repo, py::object limit) {
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    bind_vars["limit"] = limit > py::int_(1) ? limit : py::object(py::int_(1));
    py::list rows = aql_dicts(py::str(queries::legacy_import_edges), bind_vars);

    BackfillReport report;
    if (!rows.empty()) {
        py::object edges = collection(RELATIONSHIPS);
        for (py::handle row : rows) {
            py::str old_key = trimmed(row, "key");
            py::str file = trimmed(row, "file");
            py::str target = trimmed(row, "to_name");
            py::str row_repo = text_or_blank(row, "repo");
            py::object stored_line = get_or_none(row, "line");
            py::int_ line = stored_line.is_none() ? py::int_(0) : py::int_(qm::to_int(stored_line));
            if (!py::len(old_key) || !py::len(file) || !py::len(target) || is_absolute_filesystem_path(file)) {
                ++report.skipped;
                continue;
            }
            py::str imports("imports");
            py::str canonical_key = relationship_edge_key(row_repo, file, line, file, imports, target);
            if (canonical_key.equal(old_key)) {
                ++report.skipped;
                continue;
            }
            try {
                py::dict metadata;
                metadata["repo"] = row_repo;
                metadata["file"] = file;
                metadata["line"] = line;
                add_relationship(file, target, imports, metadata);
                // The single write logs a failed write instead of raising: only a stored edge lets the
                // old document go.
                if (!document_exists(edges, canonical_key)) {
                    qm::raise_runtime_error("canonical edge " + qm::to_str(canonical_key) + " was not stored");
                }
                ++report.rewritten;
                if (document_exists(edges, old_key)) {
                    document_delete(edges, old_key);
                    ++report.deleted_old_keys;
                }
            } catch (...) {
                std::exception_ptr failure = std::current_exception();
                qm::rethrow_if_cancel_or_exit(failure);
                ++report.errors;
                state.logger().debug("Failed to backfill import relationship edge %s: %s", old_key,
                                     qm::python_exception(failure));
            }
        }
    }
    py::dict result;
    result["candidates"] = py::len(rows);
    result["rewritten"] = report.rewritten;
    result["deleted_old_keys"] = report.deleted_old_keys;
    result["skipped"] = report.skipped;
    result["errors"] = report.errors;
    return result;
}

}  // namespace qm::arango
