#include "vectors.hpp"

#include "common/py.hpp"

#include <cmath>

namespace qm::qdrant {

Py_ssize_t first_non_finite(py::handle values) {
    if (!PySequence_Check(values.ptr()) || PyUnicode_Check(values.ptr())) return -1;
    PyObject* items = PySequence_Fast(values.ptr(), "a vector");
    if (!items) {
        PyErr_Clear();
        return -1;
    }
    py::object held = py::reinterpret_steal<py::object>(items);
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items, i);
        if (PyLong_Check(item)) continue;  // an integer is finite, however large
        double number = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
        if (number == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        if (!std::isfinite(number)) return i;
    }
    return -1;
}

py::object sparse_values(py::handle vector) {
    if (PyDict_Check(vector.ptr())) return qm::get_or_none(vector, "values");
    return qm::getattr_or(vector, "values", py::none());
}

void raise_non_finite(const std::string& vector, py::handle values, Py_ssize_t position) {
    py::object value = values[py::int_(position)];
    qm::raise_value_error(vector + " holds " + qm::to_str(py::repr(value)) + " at position " +
                          std::to_string(position) + "; vectors take finite numbers only");
}

}  // namespace qm::qdrant
