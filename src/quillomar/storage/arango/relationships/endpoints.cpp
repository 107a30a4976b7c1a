// Endpoint resolution: an explicit vertex id, the importing file's vertex, a code entity found by
// name, or a symbol vertex made on demand; one end at a time, or a whole batch of ends at once.
#include "client.hpp"
#include "queries.hpp"
#include "relationships/endpoint_batch.hpp"
#include "relationships/relationship_rules.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"
#include "common/text.hpp"

namespace qm::arango {

namespace {

const qm::Name ID{"id"};
const qm::Name FILE{"file"};
const qm::Name LOCAL{"local"};
const qm::Name WIDE{"wide"};

// The candidates of one probe as the typed choice reads them; rows whose id is not text are dropped.
std::vector<EntityCandidate> typed_candidates(py::handle rows) {
    std::vector<EntityCandidate> candidates;
    if (!qm::is_list(rows)) return candidates;
    for (py::handle row : rows) {
        if (!qm::is_dict(row)) continue;
        py::handle id = qm::dict_item(row, ID);
        if (!id || !qm::is_text(id)) continue;
        py::handle file = qm::dict_item(row, FILE);
        std::string group = file && qm::truthy(file) ? utf8_text(text_of(file)) : std::string();
        candidates.push_back({utf8_text(id), std::move(group)});
    }
    return candidates;
}

py::object chosen_id(const std::optional<std::string>& id) {
    if (!id) return py::none();
    return py::str(*id);
}

}  // namespace

// --- one end at a time --------------------------------------------------------------------------

py::list ArangoClient::entity_candidates(py::object entity_name, py::object repo, py::object file_path,
                                         py::object limit) const {
    py::str base_name = base_entity_name(entity_name);
    if (qm::text_length(base_name) == 0) return py::list();
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    bind_vars["name"] = base_name;
    bind_vars["file"] = file_path;
    bind_vars["limit"] = limit > py::int_(1) ? limit : py::object(py::int_(1));
    py::list candidates;
    for (py::handle row : aql_dicts(py::str(queries::entity_candidates), bind_vars)) {
        py::handle id = qm::dict_item(row, ID);
        if (id && qm::is_text(id)) candidates.append(row);
    }
    return candidates;
}

py::object ArangoClient::resolve_entity_vertex(py::object entity_name, py::object repo, py::object file_hint) const {
    if (!qm::truthy(entity_name)) return py::none();
    if (qm::truthy(file_hint)) {
        py::list local = entity_candidates(entity_name, repo, file_hint, py::int_(FILE_LOCAL_PROBE_LIMIT));
        if (!local.empty()) return chosen_id(choose_entity(typed_candidates(local), {}));
    }
    py::list wide = entity_candidates(entity_name, repo, py::none(), py::int_(REPOSITORY_PROBE_LIMIT));
    return chosen_id(choose_entity({}, typed_candidates(wide)));
}

py::tuple ArangoClient::resolve_relationship_endpoint(py::handle endpoint, py::object entity_name,
                                                      py::handle rel_type, py::object repo, py::object file_path,
                                                      py::object explicit_vertex_id) {
    if (qm::truthy(explicit_vertex_id)) {
        if (!qm::is_text(explicit_vertex_id)) {
            throw py::attribute_error("'" + qm::to_str(py::type::of(explicit_vertex_id).attr("__name__")) +
                                                "' object has no attribute 'split'");
        }
        EndpointKind kind = endpoint_kind_of_vertex_id(utf8_text(explicit_vertex_id));
        return py::make_tuple(explicit_vertex_id, kind_text(kind));
    }
    bool imports = text_equals(rel_type, "imports");
    if (imports && text_equals(endpoint, "from")) {
        py::object source_file = qm::truthy(file_path) ? file_path : entity_name;
        if (qm::truthy(source_file)) {
            return py::make_tuple(ensure_file_node(source_file, repo), kind_text(EndpointKind::File));
        }
    }
    py::object entity_id = resolve_entity_vertex(entity_name, repo, file_path);
    if (!entity_id.is_none()) return py::make_tuple(entity_id, kind_text(EndpointKind::CodeEntity));
    py::str symbol_kind(imports ? "module" : "symbol");
    return py::make_tuple(ensure_symbol_node(entity_name, repo, symbol_kind), kind_text(EndpointKind::Symbol));
}

// --- many ends at once ---------------------------------------------------------------------------

std::size_t EndpointBatch::add(bool source, py::handle label, py::handle rel_type, py::handle repo,
                               py::handle file_path) {
    End end;
    end.imports = text_equals(rel_type, "imports");
    if (end.imports && source) {
        py::handle source_file = qm::truthy(file_path) ? file_path : label;
        if (qm::truthy(source_file)) {
            end.vertex_id = queue_file_vertex(source_file, repo);
            end.kind = EndpointKind::File;
            ends_.push_back(std::move(end));
            return ends_.size() - 1;
        }
    }
    if (qm::truthy(label)) {
        py::str base_name = ArangoClient::base_entity_name(label);
        if (qm::text_length(base_name) > 0) {
            end.probe = probe_for(base_name, repo, qm::truthy(file_path) ? file_path : py::none());
        }
    }
    end.label = py::reinterpret_borrow<py::object>(label);
    end.repo = py::reinterpret_borrow<py::object>(repo);
    ends_.push_back(std::move(end));
    return ends_.size() - 1;
}

std::size_t EndpointBatch::probe_for(py::object name, py::handle repo, py::handle file) {
    py::tuple identity = py::make_tuple(name, repo, file);
    if (py::handle known = qm::dict_item(probe_slots_, identity)) return known.cast<std::size_t>();
    probes_.push_back({std::move(name), py::reinterpret_borrow<py::object>(repo),
                       py::reinterpret_borrow<py::object>(file)});
    probe_slots_[identity] = py::int_(probes_.size() - 1);
    return probes_.size() - 1;
}

py::object EndpointBatch::queue_file_vertex(py::handle path, py::handle repo) {
    py::dict vertex = file_vertex(path, repo);
    py::object key = vertex["_key"];
    if (!file_vertices_.contains(key)) file_vertices_[key] = vertex;
    return py::str("files/") + key;
}

py::object EndpointBatch::queue_symbol_vertex(py::handle label, py::handle repo, const char* symbol_kind) {
    py::dict vertex = symbol_vertex(label, repo, py::str(symbol_kind));
    py::object key = vertex["_key"];
    symbol_vertices_[key] = vertex;
    return py::str("symbol_nodes/") + key;
}

std::vector<std::optional<std::string>> EndpointBatch::run_probes() const {
    std::vector<std::optional<std::string>> chosen;
    if (probes_.empty()) return chosen;
    py::list probes;
    for (const Probe& probe : probes_) {
        py::dict row;
        row["name"] = probe.name;
        row["repo"] = probe.repo;
        row["file"] = probe.file;
        probes.append(row);
    }
    py::dict bind_vars;
    bind_vars["probes"] = probes;
    bind_vars["local_limit"] = FILE_LOCAL_PROBE_LIMIT;
    bind_vars["wide_limit"] = REPOSITORY_PROBE_LIMIT;
    py::list rows = client_.aql_list(py::str(queries::entity_probes), bind_vars);
    if (rows.size() != probes_.size()) qm::raise_runtime_error("entity probe query returned an unexpected row count");
    chosen.reserve(rows.size());
    for (py::handle row : rows) {
        if (!qm::is_dict(row)) {
            chosen.emplace_back();
            continue;
        }
        py::handle local = qm::dict_item(row, LOCAL);
        py::handle wide = qm::dict_item(row, WIDE);
        chosen.push_back(choose_entity(local ? typed_candidates(local) : std::vector<EntityCandidate>{},
                                       wide ? typed_candidates(wide) : std::vector<EntityCandidate>{}));
    }
    return chosen;
}

void EndpointBatch::resolve() {
    std::vector<std::optional<std::string>> chosen = run_probes();
    for (End& end : ends_) {
        if (end.vertex_id) continue;
        if (end.probe && chosen[*end.probe]) {
            end.vertex_id = py::str(*chosen[*end.probe]);
            end.kind = EndpointKind::CodeEntity;
            continue;
        }
        end.vertex_id = queue_symbol_vertex(end.label, end.repo, end.imports ? "module" : "symbol");
        end.kind = EndpointKind::Symbol;
    }
    write_vertices("file", queries::insert_missing_file_vertices, file_vertices_);
    write_vertices("symbol", queries::upsert_symbol_vertices, symbol_vertices_);
}

void EndpointBatch::write_vertices(const char* what, const char* query, const py::dict& vertices) const {
    if (vertices.empty()) return;
    py::list documents;
    for (auto entry : vertices) documents.append(entry.second);
    try {
        py::dict bind_vars;
        bind_vars["vertices"] = documents;
        client_.aql_list(py::str(query), bind_vars);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        if (!state.logger().enabled_for(qm::Logger::DEBUG)) return;
        std::string error = error_text(failure);
        for (auto entry : vertices) {
            std::string message = std::string("Failed to upsert ") + what + " node " + qm::to_str(entry.first) +
                                  ": " + error;
            state.logger().debug(message.c_str());
        }
    }
}

}  // namespace qm::arango
