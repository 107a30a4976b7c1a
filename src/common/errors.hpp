// Exceptions across the C++/Python edge: module exception classes, the Python exception that a
// C++ exception stands for, and the test that keeps catch-all blocks from swallowing
// cancellation and interpreter exit.
//
// The rule. Pure C++ rules (code that takes and returns plain C++ values: key rules, path rules,
// codecs, filters) throw C++ exceptions and never touch the Python error state: the standard ones
// (std::invalid_argument and std::domain_error become ValueError, std::out_of_range IndexError,
// std::bad_alloc MemoryError, any other std::exception RuntimeError), or a type of the module's own
// registered once at module init with py::register_exception. They are translated once, where the
// call leaves for Python: by pybind11 at a binding's edge, and for a coroutine by
// restore_python_error below, which applies the same registered translators. Code that works on
// Python objects raises Python exceptions (qm::raise, a ModuleException, error_already_set) where
// it finds the fault, and lets drivers' exceptions pass unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace qm {
namespace py = pybind11;

// Creates `module.name`, a subclass of `base` with the given docstring, and adds it to the module.
py::object exception_class(py::module_& module, const char* name, py::handle base, const char* doc);

// The Python exception instance that `error` raises when it crosses into Python.
py::object python_exception(std::exception_ptr error);

// Sets the Python error indicator from a C++ exception, as pybind11 does at a binding's edge.
void restore_python_error(std::exception_ptr error);

// str() of the Python exception that `error` stands for: the text logs show for a failure.
std::string error_text(std::exception_ptr error);

// True for asyncio.CancelledError, KeyboardInterrupt, SystemExit and GeneratorExit: the exceptions
// a catch-all block must let through.
bool is_cancel_or_exit(py::handle exception);
bool is_cancel_or_exit(std::exception_ptr error);

// Rethrows `error` when it is cancellation or interpreter exit; call it first in a catch-all block.
void rethrow_if_cancel_or_exit(std::exception_ptr error);

// How many cancellations of `task` are pending (Task.cancelling()); 0 for None. Comparing the
// count before and after an await tells a cancellation aimed at the awaiting task from the end of
// a task it cancelled itself.
long long pending_cancellations(py::handle task);

// True for ImportError or AttributeError: a part of the host (the native core, one of its
// functions) that this host does not have, which callers take as the feature being absent.
bool is_missing_part(std::exception_ptr error);

// True when `error` is a Python exception that is an instance of `type`.
bool error_matches(std::exception_ptr error, py::handle type);

}  // namespace qm
