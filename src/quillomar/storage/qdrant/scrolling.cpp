// Reading every point page by page, counting, and the collection's statistics.
#include "point_pages.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"
#include "filters.hpp"
#include "state.hpp"
#include "support.hpp"

#include <algorithm>
#include <exception>

namespace qm::qdrant {

py::object repo_filter(py::handle repo_name) {
    if (repo_name.is_none() || !qm::truthy(repo_name)) return py::none();
    return to_model(repo_selection(repo_name));
}

PointPages::PointPages(QdrantStorage& storage, py::object owner, py::object repo_name, std::int64_t batch_size)
    : storage_(storage), owner_(std::move(owner)), filter_(repo_filter(repo_name)), batch_size_(batch_size),
      offset_(py::none()) {}

qm::Coro PointPages::next_page() {
    if (finished_) co_return py::none();
    py::object page = co_await storage_.client().attr("scroll")(
        py::arg("collection_name") = storage_.collection(), py::arg("scroll_filter") = filter_,
        py::arg("limit") = batch_size_, py::arg("offset") = offset_, py::arg("with_payload") = true,
        py::arg("with_vectors") = true);
    py::object points = page[py::int_(0)];
    offset_ = page[py::int_(1)];
    // An empty page ends the walk whatever offset came with it; a null offset ends it after this page.
    finished_ = py::len(points) == 0 || offset_.is_none();
    if (py::len(points) == 0) co_return py::none();
    co_return points;
}

qm::Coro PointPages::next_item() {
    py::object points = co_await next_page();
    if (points.is_none()) {
        qm::raise_bare(PyExc_StopAsyncIteration);
    }
    co_return points;
}

qm::Coro PointPages::close() {
    finished_ = true;
    co_return py::none();
}

qm::Coro QdrantStorage::count_points(py::object repo_name, std::int64_t batch_size) {
    PointPages pages(*this, py::none(), repo_name, std::max<std::int64_t>(batch_size, 1));
    std::int64_t total = 0;
    for (;;) {
        py::object points = co_await pages.next_page();
        if (points.is_none()) break;
        total += static_cast<std::int64_t>(py::len(points));
    }
    co_return total;
}

qm::Coro QdrantStorage::count_points_by_repo(py::object repo_name, std::int64_t batch_size) {
    static const qm::Name REPO{"repo"};
    py::dict counts;
    if (!repo_name.is_none() && qm::truthy(repo_name)) counts[repo_name] = 0;
    py::object scroll_filter = repo_filter(repo_name);
    py::list only_repo;
    only_repo.append(py::str("repo"));
    py::str missing("__missing__");
    py::object offset = py::none();
    for (;;) {
        py::object page = co_await client().attr("scroll")(
            py::arg("collection_name") = collection_, py::arg("scroll_filter") = scroll_filter,
            py::arg("limit") = std::max<std::int64_t>(batch_size, 1), py::arg("offset") = offset,
            py::arg("with_payload") = only_repo, py::arg("with_vectors") = false);
        py::object points = page[py::int_(0)];
        if (py::len(points) == 0) break;
        for (py::handle point : points) {
            py::object payload = point.attr("payload");
            py::object repo;
            if (!payload.is_none() && qm::truthy(payload)) repo = qm::item_or_empty(payload, REPO);
            py::object key = missing;
            if (repo && qm::truthy(repo)) key = py::str(repo);
            py::object seen = counts.attr("get")(key, 0);
            counts[key] = seen + py::int_(1);
        }
        offset = page[py::int_(1)];
        if (offset.is_none()) break;
    }
    co_return counts;
}

qm::Coro QdrantStorage::get_stats() {
    try {
        py::object info = co_await client().attr("get_collection")(collection_);
        py::object schema = co_await this->schema();
        py::dict stats;
        stats["vectors_count"] = info.attr("points_count");
        stats["indexed_vectors_count"] = info.attr("indexed_vectors_count");
        stats["points_count"] = info.attr("points_count");
        stats["status"] = info.attr("status").attr("value");
        stats["schema_type"] = schema;
        co_return stats;
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        state.logger().warning("Failed to get stats: %s", qm::error_text(failure));
    }
    py::dict fallback;
    fallback["vectors_count"] = 0;
    fallback["indexed_vectors_count"] = 0;
    fallback["points_count"] = 0;
    fallback["status"] = "unknown";
    fallback["schema_type"] = "missing";
    co_return fallback;
}

}  // namespace qm::qdrant
