// The number writer's Python surface: numpy arrays as JSON text, a row or a whole array at a time.
#include "json_numbers.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <span>
#include <vector>

namespace py = pybind11;
using qdrant_writer::write_json_array;

namespace {

template <typename T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Each row of a matrix as its own text, written into one buffer that is never cleared first (a
// buffer a row, or a zeroed one, would cost as much as the numbers).
template <typename T>
py::list rows_json(const Array<T>& matrix) {
    if (matrix.ndim() != 2) {
        throw py::value_error("rows_json takes a matrix");
    }
    const auto rows = static_cast<std::size_t>(matrix.shape(0));
    const auto width = static_cast<std::size_t>(matrix.shape(1));
    const std::size_t room = qdrant_writer::json_array_room(width);
    // Rows end to end: only the characters written are ever touched.
    std::unique_ptr<char[]> buffer(new char[rows * room]);
    std::vector<std::size_t> ends(rows);
    {
        py::gil_scoped_release unlocked;
        char* at = buffer.get();
        for (std::size_t row = 0; row < rows; ++row) {
            at = write_json_array(at, std::span<const T>(matrix.data() + row * width, width));
            ends[row] = static_cast<std::size_t>(at - buffer.get());
        }
    }
    py::list result(rows);
    std::size_t start = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        result[row] = py::bytes(buffer.get() + start, ends[row] - start);
        start = ends[row];
    }
    return result;
}

template <typename T>
py::bytes array_json(const Array<T>& values) {
    if (values.ndim() != 1) {
        throw py::value_error("array_json takes a vector");
    }
    const auto count = static_cast<std::size_t>(values.size());
    std::unique_ptr<char[]> buffer(new char[qdrant_writer::json_array_room(count)]);
    const char* end = write_json_array(buffer.get(), std::span<const T>(values.data(), count));
    return py::bytes(buffer.get(), static_cast<std::size_t>(end - buffer.get()));
}

}  // namespace

PYBIND11_MODULE(_json_numbers, module) {
    module.doc() = "Arrays of numbers as JSON text, each in the shortest form of its own width.";
    // Overloads by exact dtype first, so that a float32 array is written as float32.
    module.def("rows_json", [](py::array array) -> py::list {
        switch (array.dtype().char_()) {
        case 'f': return rows_json(Array<float>::ensure(array));
        case 'd': return rows_json(Array<double>::ensure(array));
        default: throw py::type_error("rows_json takes float32 or float64");
        }
    }, py::arg("matrix"), "Each row of a float32 or float64 matrix as JSON text.");
    module.def("array_json", [](py::array array) -> py::bytes {
        switch (array.dtype().char_()) {
        case 'f': return array_json(Array<float>::ensure(array));
        case 'd': return array_json(Array<double>::ensure(array));
        case 'I': return array_json(Array<std::uint32_t>::ensure(array));
        case 'l': return array_json(Array<std::int64_t>::ensure(array));
        default: throw py::type_error("array_json takes float32, float64, uint32 or int64");
        }
    }, py::arg("values"), "A float32, float64, uint32 or int64 vector as JSON text.");
}
