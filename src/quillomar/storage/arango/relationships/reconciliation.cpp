// Endpoint reconciliation: stored edges whose ends are gone, unmarked or symbol fallbacks are
// resolved again from their labels and rewritten where the result differs. The candidates'
// ends are resolved together and the changed edges written by one query.
#include "client.hpp"
#include "queries.hpp"
#include "relationships/endpoint_batch.hpp"
#include "relationships/relationship_rules.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace qm::arango {

namespace {

const char* const REASONS[] = {"reason_dangling", "reason_missing_metadata", "reason_changed_file",
                               "reason_impacted_name"};

// A stored repository or file: null stays null (no filter), anything else becomes text, so an
// empty stored value filters on the empty text.
py::object stored_scope(py::handle value) {
    if (value.is_none()) return py::none();
    return text_or_empty(value);
}

std::string current_text(py::handle row, const char* name) { return utf8_text(text_or_empty(get_or_none(row, name))); }

void log_reconcile_failure(py::handle key, py::handle error) {
    state.logger().debug("Failed to reconcile relationship edge %s: %s", key, error);
}

struct Outcome {
    long long updated = 0;
    long long unchanged = 0;
};

// Resolves both ends of every candidate row again and writes the edges whose ends changed.
Outcome reconcile_rows(const ArangoClient& client, const py::list& rows) {
    struct Candidate {
        py::object key, rel_type;
        std::size_t from_slot, to_slot;
    };
    EndpointBatch ends(client);
    std::vector<Candidate> candidates;
    candidates.reserve(rows.size());
    for (py::handle row : rows) {
        py::str rel_type = text_or_empty(get_or_none(row, "type"));
        py::object repo = stored_scope(get_or_none(row, "repo"));
        py::object file = stored_scope(get_or_none(row, "file"));
        std::size_t from_slot = ends.add(true, text_or_empty(get_or_none(row, "from_name")), rel_type, repo, file);
        std::size_t to_slot = ends.add(false, text_or_empty(get_or_none(row, "to_name")), rel_type, repo, file);
        candidates.push_back({get_or_none(row, "key"), rel_type, from_slot, to_slot});
    }

    Outcome outcome;
    try {
        ends.resolve();
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        py::object error = qm::python_exception(failure);
        for (const Candidate& candidate : candidates) log_reconcile_failure(candidate.key, error);
        return outcome;
    }

    py::list updates;
    std::vector<std::size_t> updated_rows;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& candidate = candidates[i];
        py::handle row = rows[i];
        std::string_view from_kind = endpoint_kind_name(ends.kind(candidate.from_slot));
        std::string_view to_kind = endpoint_kind_name(ends.kind(candidate.to_slot));
        std::string status = resolution_status(from_kind, to_kind, utf8_text(candidate.rel_type));
        std::string from_id = utf8_text(ends.vertex_id(candidate.from_slot));
        std::string to_id = utf8_text(ends.vertex_id(candidate.to_slot));
        if (current_text(row, "current_from") == from_id && current_text(row, "current_to") == to_id &&
            current_text(row, "current_from_kind") == from_kind && current_text(row, "current_to_kind") == to_kind &&
            current_text(row, "current_status") == status) {
            ++outcome.unchanged;
            continue;
        }
        py::dict update;
        update["_key"] = candidate.key;
        update["_from"] = ends.vertex_id(candidate.from_slot);
        update["_to"] = ends.vertex_id(candidate.to_slot);
        update["from_kind"] = kind_text(ends.kind(candidate.from_slot));
        update["to_kind"] = kind_text(ends.kind(candidate.to_slot));
        update["resolution_status"] = py::str(status);
        updates.append(update);
        updated_rows.push_back(i);
    }
    if (updates.empty()) return outcome;

    // An edge removed since the selection is skipped by the server, not fatal to the others: the
    // keys returned tell which edges were written.
    py::list written;
    try {
        py::dict bind_vars;
        bind_vars["updates"] = updates;
        written = client.aql_list(py::str(queries::update_relationship_endpoints), bind_vars);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        py::object error = qm::python_exception(failure);
        for (std::size_t i : updated_rows) log_reconcile_failure(candidates[i].key, error);
        return outcome;
    }
    std::set<std::string> written_keys;
    for (py::handle key : written) {
        if (qm::is_text(key)) written_keys.insert(utf8_text(key));
    }
    for (std::size_t i : updated_rows) {
        py::handle key = candidates[i].key;
        if (qm::is_text(key) && written_keys.count(utf8_text(key))) {
            ++outcome.updated;
        } else {
            log_reconcile_failure(key, py::str("document not found"));
        }
    }
    return outcome;
}

py::object at_least_one(py::object limit) { return limit > py::int_(1) ? limit : py::object(py::int_(1)); }

// Texts of an iterable: each str()-ed and stripped, then `transform`, then without empty ones and
// duplicates, sorted.
template <class Transform> py::list normalised_texts(py::handle values, Transform transform) {
    std::vector<std::string> texts;
    if (qm::truthy(values)) {
        for (py::handle value : values) {
            py::object stripped = text_of(value).attr("strip")();
            if (py::len(stripped) == 0) continue;
            texts.push_back(utf8_text(transform(stripped)));
        }
    }
    py::list normalised;
    for (const std::string& text : unique_sorted_non_empty(std::move(texts))) normalised.append(py::str(text));
    return normalised;
}

}  // namespace

py::object ArangoClient::reconcile_relationship_endpoints(py::object repo, py::object limit) {
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    bind_vars["limit"] = at_least_one(limit);
    py::list rows = aql_dicts(py::str(queries::reconciliation_candidates), bind_vars);
    if (rows.empty()) return py::int_(0);
    return py::int_(reconcile_rows(*this, rows).updated);
}

py::dict ArangoClient::reconcile_relationship_endpoints_scoped(py::object repo, py::object changed_files,
                                                               py::object impacted_names, py::object include_dangling,
                                                               py::object limit) {
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    bind_vars["changed_files"] = normalised_texts(changed_files, [](py::object path) { return path; });
    bind_vars["impacted_names"] = normalised_texts(impacted_names, [](py::object name) {
        return py::object(base_entity_name(name));
    });
    bind_vars["include_dangling"] = include_dangling;
    bind_vars["limit"] = at_least_one(limit);
    py::list rows = aql_dicts(py::str(queries::scoped_reconciliation_candidates), bind_vars);

    long long reasons[std::size(REASONS)] = {};
    for (py::handle row : rows) {
        for (std::size_t r = 0; r < std::size(REASONS); ++r) {
            if (qm::truthy(get_or_none(row, REASONS[r]))) ++reasons[r];
        }
    }
    Outcome outcome = rows.empty() ? Outcome{} : reconcile_rows(*this, rows);

    py::dict report;
    report["candidates"] = py::len(rows);
    report["updated"] = outcome.updated;
    report["skipped_noop"] = outcome.unchanged;
    for (std::size_t r = 0; r < std::size(REASONS); ++r) report[REASONS[r]] = reasons[r];
    return report;
}

}  // namespace qm::arango
