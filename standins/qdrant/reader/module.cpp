// The upsert reader's Python surface: read_upsert(body) gives the columns as arrays, or None.
#include "upsert_reader.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace py = pybind11;
using namespace qdrant_reader;

namespace {

// The vector's storage handed to numpy as it is, owned by the array from then on.
template <typename T>
py::array_t<T> adopt(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
    // The vector moves to the heap so that it outlives this call; its elements stay where they are
    // and numpy points at them without a copy.
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    T* data = owned->data();
    py::capsule owner(owned.get(), [](void* held) { delete static_cast<std::vector<T>*>(held); });
    // Released only once the capsule exists: had its construction thrown, the unique_ptr would
    // still free the vector.
    owned.release();
    // Naming the capsule as base makes the array refer to data instead of copying it, and keeps
    // the vector alive as long as the array.
    return py::array_t<T>(std::move(shape), data, owner);
}

// Turns row numbers into a mask over all points: positions 0 and 2 of 3 give true, false, true.
py::array_t<bool> present(const std::vector<std::size_t>& positions, std::size_t count) {
    py::array_t<bool> flags(static_cast<py::ssize_t>(count));
    bool* data = flags.mutable_data();
    // A new numpy array has undefined contents, so the mask is cleared first.
    std::fill(data, data + count, false);
    for (std::size_t position : positions) {
        data[position] = true;
    }
    return flags;
}

// float32 when that holds every value exactly: half the memory and log, the same numbers.
py::array narrowed(std::vector<double>&& values, std::vector<py::ssize_t> shape) {
    // The magnitude is tested first because converting a double beyond float's range is undefined.
    // 0.5 survives the round trip and 0.1 does not; a single such value keeps the whole column in
    // double.
    const bool exact = std::all_of(values.begin(), values.end(), [](double value) {
        return std::abs(value) <= std::numeric_limits<float>::max() &&
               static_cast<double>(static_cast<float>(value)) == value;
    });
    if (!exact) {
        return adopt(std::move(values), std::move(shape));
    }
    return adopt(std::vector<float>(values.begin(), values.end()), std::move(shape));
}

// Builds Python objects, so it must run with the interpreter lock held. The columns are consumed:
// their number vectors move into the arrays.
py::object to_python(UpsertColumns&& columns) {
    const std::size_t count = columns.ids.size();
    py::list ids(count);
    py::list payloads(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (const auto* number = std::get_if<std::uint64_t>(&columns.ids[i])) {
            ids[i] = py::int_(*number);
        } else {
            ids[i] = py::str(std::get<std::string>(columns.ids[i]));
        }
        // The payload goes out as its JSON text in bytes, not as a parsed dict.
        payloads[i] = py::bytes(columns.payloads[i]);
    }
    py::list dense;
    for (DenseColumn& column : columns.dense) {
        // The values have a row only for each point that carries this vector, so rows can be less
        // than count; the mask tells which points they belong to.
        const auto rows = static_cast<py::ssize_t>(column.positions.size());
        const auto width = static_cast<py::ssize_t>(column.width);
        dense.append(py::make_tuple(column.name, present(column.positions, count),
                                    narrowed(std::move(column.values), {rows, width})));
    }
    py::list sparse;
    for (SparseColumn& column : columns.sparse) {
        // Row and entry counts are taken before the vectors are moved from. Lengths of 2 and 1
        // mean that the first row owns entries 0 and 1, and the second owns entry 2.
        const auto rows = static_cast<py::ssize_t>(column.lengths.size());
        const auto total = static_cast<py::ssize_t>(column.values.size());
        sparse.append(py::make_tuple(column.name, present(column.positions, count),
                                     adopt(std::move(column.lengths), {rows}),
                                     adopt(std::move(column.indices), {total}),
                                     adopt(std::move(column.values), {total})));
    }
    py::object update_filter = py::none();
    if (columns.update_filter) {
        update_filter = py::bytes(*columns.update_filter);
    }
    return py::make_tuple(ids, payloads, columns.unnamed, dense, sparse, update_filter);
}

}  // namespace

PYBIND11_MODULE(_upsert_reader, module) {
    module.doc() = "An upsert body read straight into columns.";
    module.def(
        "read_upsert",
        [](py::buffer body) -> py::object {
            // The view keeps the caller's buffer exported, so its memory stays valid while other
            // Python threads run.
            const py::buffer_info view = body.request();
            std::optional<UpsertColumns> columns;
            {
                // Reading touches no Python object, so the lock is given up for it; the inner
                // scope takes it back before to_python, also when an exception passes through.
                py::gil_scoped_release unlocked;
                // size counts items, so it is multiplied by itemsize to get bytes.
                columns = read_upsert({static_cast<const char*>(view.ptr), static_cast<std::size_t>(view.size * view.itemsize)});
            }
            if (!columns) {
                return py::none();
            }
            return to_python(std::move(*columns));
        },
        py::arg("body"),
        "(ids, payloads, unnamed, dense [(name, present, values)], sparse [(name, present, lengths, "
        "indices, values)], update_filter) for an upsert body of the shape read here; None otherwise.");
}
