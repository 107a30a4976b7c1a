// Deleting points, and moving a file's points to a new path.
#include "qdrant_storage.hpp"

#include "common/py.hpp"
#include "filters.hpp"
#include "support.hpp"

namespace qm::qdrant {
namespace {

constexpr std::int64_t PATH_UPDATE_PAGE = 10000;

py::object filter_selector(const Selection& selection) {
    return models().filter_selector(py::arg("filter") = to_model(selection));
}

// Point ids go to the server as given: an integer id stays an integer, since its text form
// names no point. Other values (UUID objects, for one) travel as text.
py::list point_id_values(py::handle point_ids) {
    py::list ids;
    for (py::handle id : point_ids) {
        bool keeps_type = qm::is_text(id) || (qm::is_int(id) && !qm::is_bool(id));
        ids.append(keeps_type ? py::reinterpret_borrow<py::object>(id) : py::object(py::str(id)));
    }
    return ids;
}

}  // namespace

qm::Coro QdrantStorage::delete_by_file(py::object file_path, py::object repo_name) {
    py::object selector = filter_selector(file_selection(file_path, repo_name));
    co_await client().attr("delete")(py::arg("collection_name") = collection_, py::arg("points_selector") = selector);
    co_return py::none();
}

qm::Coro QdrantStorage::delete_by_repo(py::object repo_name) {
    py::object selector = filter_selector(repo_selection(repo_name));
    co_await client().attr("delete")(py::arg("collection_name") = collection_, py::arg("points_selector") = selector);
    co_return py::none();
}

qm::Coro QdrantStorage::delete_by_ids(py::object point_ids) {
    if (!qm::truthy(point_ids)) co_return 0;
    py::object selector = models().point_ids_list(py::arg("points") = point_id_values(point_ids));
    co_await client().attr("delete")(py::arg("collection_name") = collection_, py::arg("points_selector") = selector);
    co_return py::len(point_ids);
}

// Page by page until the selection is exhausted: a file may hold more points than one page.
// Moved points leave the selection, and the next page starts after the last id read, so no
// point is skipped or read twice.
qm::Coro QdrantStorage::update_file_path(py::object old_path, py::object new_path, py::object repo_name) {
    py::object scroll_filter = to_model(file_selection(old_path, repo_name));
    py::dict payload;
    payload["file"] = new_path;
    std::int64_t moved = 0;
    py::object offset = py::none();
    for (;;) {
        py::object page = co_await client().attr("scroll")(
            py::arg("collection_name") = collection_, py::arg("scroll_filter") = scroll_filter,
            py::arg("limit") = PATH_UPDATE_PAGE, py::arg("offset") = offset, py::arg("with_payload") = false,
            py::arg("with_vectors") = false);
        py::sequence records = page[py::int_(0)];
        if (records.size() == 0) break;
        py::list ids;
        for (py::handle record : records) ids.append(record.attr("id"));
        co_await client().attr("set_payload")(py::arg("collection_name") = collection_,
                                              py::arg("payload") = payload, py::arg("points") = ids);
        moved += static_cast<std::int64_t>(ids.size());
        offset = page[py::int_(1)];
        if (offset.is_none()) break;
    }
    co_return moved;
}

}  // namespace qm::qdrant
