// File and symbol vertices, created on demand, and the containment edges from files to entities.
#include "client.hpp"
#include "queries.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"
#include "common/text.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qm::arango {

namespace {

// Logs a preformatted debug text; the text is built only when debug records are wanted.
template <class BuildText> void debug_text(BuildText build) {
    if (state.logger().enabled_for(qm::Logger::DEBUG)) state.logger().debug(build().c_str());
}

// Vertices and edges are best effort: a refused write is logged at debug level and otherwise ignored.
template <class Write> void write_quietly(const char* what, py::handle key, Write write) {
    try {
        write();
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        debug_text([&] { return std::string("Failed to upsert ") + what + " " + qm::to_str(key) + ": " + error_text(failure); });
    }
}

// What the containment edges of one file share: the vertex id, and the start of each edge key's
// text, so a batch derives them once per file rather than once per edge.
struct FileEnd {
    py::object vertex_id;
    std::string key_start;
};

FileEnd file_end(py::handle file_path, py::handle repo) {
    py::object key_start = qm::truthy(repo) ? text_of(repo) + py::str("__") + text_of(file_path) : text_of(file_path);
    return {ArangoClient::file_vertex_id(file_path, repo), utf8_text(key_start) + "_contains_"};
}

// The edge from a file to one of its entities; its key is derived from the whole text, of which
// the file's part was made once.
py::dict contains_edge(const FileEnd& end, py::handle entity_id, py::handle repo) {
    static const py::handle contains = qm::interned("contains");
    static const py::handle entities_prefix = qm::interned("code_entities/");
    py::str entity = text_of(entity_id);
    py::str to_id = qm::concat(entities_prefix, entity);
    py::dict edge;
    qm::set_item(edge, "_key", py::str(derived_key(end.key_start + utf8_text(entity))));
    qm::set_item(edge, "_from", end.vertex_id);
    qm::set_item(edge, "_to", to_id);
    qm::set_item(edge, "type", contains);
    if (qm::truthy(repo)) qm::set_item(edge, "repo", repo);
    return edge;
}

py::dict contains_edge(py::handle file_path, py::handle entity_id, py::handle repo) {
    return contains_edge(file_end(file_path, repo), entity_id, repo);
}

struct EdgeTriple {
    py::object file_path, entity_id, repo;
};

EdgeTriple unpack_edge(py::handle element) {
    py::object item = py::reinterpret_borrow<py::object>(element);
    if (!qm::is_sequence_not_text(item) || py::len(item) != 3) {
        qm::raise_value_error("file_contains edge must be (file_path, entity_id, repo), got " +
                              qm::to_str(py::repr(item)));
    }
    return {item[py::int_(0)], item[py::int_(1)], item[py::int_(2)]};
}

}  // namespace

py::dict file_vertex(py::handle file_path, py::handle repo) {
    py::dict vertex;
    vertex["_key"] = ArangoClient::file_key(file_path, repo);
    vertex["path"] = file_path;
    if (qm::truthy(repo)) vertex["repo"] = repo;
    return vertex;
}

py::dict symbol_vertex(py::handle symbol_name, py::handle repo, py::handle kind) {
    py::str base_name = ArangoClient::base_entity_name(symbol_name);
    py::dict vertex;
    vertex["_key"] = ArangoClient::symbol_key(base_name, repo, kind);
    vertex["name"] = base_name;
    vertex["kind"] = kind;
    if (qm::truthy(repo)) vertex["repo"] = repo;
    return vertex;
}

py::str ArangoClient::ensure_file_node(py::object file_path, py::object repo) {
    py::object files = collection(FILES);
    py::str key = file_key(file_path, repo);
    if (!document_exists(files, key)) {
        py::dict vertex = file_vertex(file_path, repo);
        write_quietly("file node", key, [&] { files.attr("insert")(vertex); });
    }
    return py::str("files/") + key;
}

// One query for a batch's vertices: the missing ones are inserted, the stored ones stay as they
// are, and one the server refuses is logged, as ensuring it alone would, without stopping the rest.
// The query answers each vertex's own key, since a stored vertex has no NEW in this mode; a refused
// one gives no row.
void ArangoClient::ensure_file_nodes(const py::dict& vertices) {
    if (vertices.empty()) return;
    py::list documents;
    for (auto entry : vertices) documents.append(entry.second);
    py::dict bind_vars;
    bind_vars["vertices"] = documents;
    py::set ensured(aql_list(py::str(queries::ensure_file_vertices), bind_vars));
    if (ensured.size() == vertices.size()) return;
    for (auto entry : vertices) {
        if (ensured.contains(entry.first)) continue;
        debug_text([&] { return "Failed to upsert file node " + qm::to_str(entry.first) + ": the server refused it"; });
    }
}

py::str ArangoClient::ensure_symbol_node(py::object symbol_name, py::object repo, py::object kind) {
    py::dict vertex = symbol_vertex(symbol_name, repo, kind);
    py::object key = vertex["_key"];
    py::object symbols = collection(SYMBOL_NODES);
    write_quietly("symbol node", key, [&] { document_upsert(symbols, vertex); });
    return py::str("symbol_nodes/") + key;
}

py::list ArangoClient::get_indexed_file_paths(py::object repo) {
    if (!has_collection(FILES)) return py::list();
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    return py::list(db().attr("aql").attr("execute")(queries::indexed_file_paths, py::arg("bind_vars") = bind_vars));
}

py::object ArangoClient::cleanup_orphan_symbol_nodes(py::object repo, py::object limit) {
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    bind_vars["limit"] = limit < py::int_(1) ? py::object(py::int_(1)) : limit;
    return py::int_(py::len(aql_list(py::str(queries::remove_orphan_symbols), bind_vars)));
}

void ArangoClient::add_file_contains_edge(py::object file_path, py::object entity_id, py::object repo) {
    if (!has_collection(FILE_CONTAINS)) return;
    py::object edges = collection(FILE_CONTAINS);
    ensure_file_node(file_path, repo);
    py::dict edge = contains_edge(file_path, entity_id, repo);
    // The edge's `_from` comes from the vertex just ensured, which has the same id.
    write_quietly("file_contains edge", edge["_key"], [&] { document_upsert(edges, edge); });
}

py::object ArangoClient::add_file_contains_edges_batch(py::object edges) {
    if (!qm::truthy(edges) || !has_collection(FILE_CONTAINS)) return py::int_(0);

    // The file vertices by key, in order of first appearance: paths that share a key share a
    // vertex, and the first of them names it, as one-by-one ensuring would.
    std::vector<EdgeTriple> triples;
    py::dict files;
    for (py::handle element : edges) {
        triples.push_back(unpack_edge(element));
        const EdgeTriple& triple = triples.back();
        py::str key = file_key(triple.file_path, triple.repo);
        if (!files.contains(key)) files[key] = file_vertex(triple.file_path, triple.repo);
    }
    ensure_file_nodes(files);

    // A batch holds a file's edges one after another, naming it by the same objects; its shared
    // parts are kept while they last.
    py::list prepared;
    std::optional<FileEnd> end;
    py::object end_path, end_repo;
    for (const EdgeTriple& triple : triples) {
        if (!end || !triple.file_path.is(end_path) || !triple.repo.is(end_repo)) {
            end = file_end(triple.file_path, triple.repo);
            end_path = triple.file_path;
            end_repo = triple.repo;
        }
        prepared.append(contains_edge(*end, triple.entity_id, triple.repo));
    }
    if (prepared.empty()) return py::int_(0);

    return batch_upsert(queries::upsert_file_contains_edges, "edges", prepared, "file_contains edges");
}

}  // namespace qm::arango
