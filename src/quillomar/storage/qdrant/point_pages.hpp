// The asynchronous iterator of scroll_all_points: the collection's points, one page per item,
// each page fetched only when the consumer asks for it.
#pragma once

#include "common/coro.hpp"
#include "qdrant_storage.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>

namespace qm::qdrant {
namespace py = pybind11;

class PointPages {
public:
    // `owner` keeps `storage` alive while pages are read.
    PointPages(QdrantStorage& storage, py::object owner, py::object repo_name, std::int64_t batch_size);

    // The next non-empty page, or None once the pages are exhausted.
    qm::Coro next_page();
    // __anext__: the next page, or StopAsyncIteration.
    qm::Coro next_item();
    // Ends the iteration; later items raise StopAsyncIteration.
    qm::Coro close();

private:
    QdrantStorage& storage_;
    py::object owner_;
    py::object filter_;
    std::int64_t batch_size_;
    py::object offset_;
    bool finished_ = false;
};

// The repository filter of the bulk readers: one repository when `repo_name` is truthy, else none.
py::object repo_filter(py::handle repo_name);

}  // namespace qm::qdrant
