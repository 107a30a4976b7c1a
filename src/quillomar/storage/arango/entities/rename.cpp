// Moving a file's entities, relationship metadata and vertex to a new path.
#include "client.hpp"
#include "queries.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

namespace qm::arango {

namespace {

py::dict file_vertex(py::handle key, py::handle path, py::handle repo) {
    py::dict vertex;
    vertex["_key"] = key;
    vertex["path"] = path;
    if (qm::truthy(repo)) vertex["repo"] = repo;
    return vertex;
}

}  // namespace

py::object ArangoClient::update_entity_path(py::object old_path, py::object new_path, py::object repo) {
    // The host treats a failed rename as "nothing moved" and re-indexes, so every error becomes 0.
    try {
        py::dict paths;
        paths["old_path"] = old_path;
        paths["new_path"] = new_path;
        paths["repo"] = repo;
        py::dict move = qm::copy_of_map(paths);
        move["new_file_name"] = qm::is_text(new_path) ? py::object(file_name_of(new_path)) : py::none();
        py::ssize_t moved = py::len(aql_list(py::str(queries::move_entities), move));
        execute(queries::move_relationship_files, paths);

        py::str old_key = file_key(old_path, repo);
        py::str new_key = file_key(new_path, repo);
        py::object files = collection(FILES);
        if (document_exists(files, old_key)) document_delete(files, old_key);
        if (!document_exists(files, new_key)) {
            try {
                files.attr("insert")(file_vertex(new_key, new_path, repo));
            } catch (...) {
                qm::rethrow_if_cancel_or_exit(std::current_exception());
            }
        }

        py::dict vertex_ids;
        vertex_ids["old_file_id"] = py::str("files/") + old_key;
        vertex_ids["new_file_id"] = py::str("files/") + new_key;
        vertex_ids["repo"] = repo;
        execute(queries::repoint_relationship_sources, vertex_ids);
        execute(queries::repoint_relationship_targets, vertex_ids);
        return py::int_(moved);
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        return py::int_(0);
    }
}

}  // namespace qm::arango
