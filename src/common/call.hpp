// Calling Python objects on hot paths: vectorcall straight from handles, with no argument tuple or
// dict built for the call and no bound method made for a method call. Every failure is raised as
// the Python exception it is (error_already_set).
#pragma once

#include <pybind11/pybind11.h>

namespace qm {
namespace py = pybind11;

namespace detail {

inline py::object result_of_call(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace detail

// callable(*positional)
template <class... Handles> py::object call(py::handle callable, Handles... positional) {
    // The slot before the arguments lets a bound method put its `self` there instead of copying.
    PyObject* args[] = {nullptr, py::handle(positional).ptr()...};
    return detail::result_of_call(PyObject_Vectorcall(
        callable.ptr(), args + 1, sizeof...(Handles) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(*positional, **named), `named` a dict or None.
template <class... Handles> py::object call_with_named(py::handle callable, py::handle named, Handles... positional) {
    PyObject* args[] = {nullptr, py::handle(positional).ptr()...};
    PyObject* keywords = named.is_none() ? nullptr : named.ptr();
    return detail::result_of_call(PyObject_VectorcallDict(callable.ptr(), args + 1, sizeof...(Handles), keywords));
}

// callable(*positional, **dict(zip(keyword_names, keyword_values))): the values are the positional
// arguments followed by one value per name of `keyword_names`, a tuple of texts made once.
template <class... Handles>
py::object call_with_keywords(py::handle callable, py::handle keyword_names, Handles... values) {
    PyObject* args[] = {nullptr, py::handle(values).ptr()...};
    const std::size_t positional = sizeof...(Handles) - static_cast<std::size_t>(PyTuple_GET_SIZE(keyword_names.ptr()));
    return detail::result_of_call(PyObject_Vectorcall(callable.ptr(), args + 1,
                                                      positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword_names.ptr()));
}

// self.<name>(*positional) without making the bound method; `name` a text made once.
template <class... Handles> py::object call_method(py::handle self, py::handle name, Handles... positional) {
    PyObject* args[] = {self.ptr(), py::handle(positional).ptr()...};
    return detail::result_of_call(PyObject_VectorcallMethod(
        name.ptr(), args, (1 + sizeof...(Handles)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace qm
