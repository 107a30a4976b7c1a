// Lets the cycle collector see through a bound C++ class whose objects hold Python objects that
// may refer back to them (a task that keeps its owner alive, for instance). `T` provides
//   int traverse(visitproc visit, void* arg) const;   // Py_VISIT of every py::object it holds
//   void clear();                                       // drops the ones that can form a cycle
// and is bound with py::class_<T>(m, "T", py::custom_type_setup(qm::make_collectable<T>)).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace qm {
namespace py = pybind11;

// Py_VISIT of each object a traverse() holds: what the first visit that does not return 0 returns.
inline int visit_each(visitproc visit, void* arg, std::initializer_list<py::handle> held) {
    for (py::handle object : held) Py_VISIT(object.ptr());
    return 0;
}

template <class T> void make_collectable(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        if (!py::detail::is_holder_constructed(self)) return 0;
        return py::cast<const T&>(py::handle(self)).traverse(visit, arg);
    };
    type->tp_clear = [](PyObject* self) {
        if (py::detail::is_holder_constructed(self)) py::cast<T&>(py::handle(self)).clear();
        return 0;
    };
}

}  // namespace qm
