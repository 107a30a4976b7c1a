#include "errors.hpp"

#include "py.hpp"

#include <pybind11/detail/exception_translation.h>

namespace qm {

py::object exception_class(py::module_& module, const char* name, py::handle base, const char* doc) {
    py::dict namespace_;
    namespace_["__doc__"] = doc;
    namespace_["__module__"] = module.attr("__name__");
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        name, py::make_tuple(base), namespace_);
    module.attr(name) = cls;
    return cls;
}

void restore_python_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
}

py::object python_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        return e.value();
    } catch (...) {
    }
    restore_python_error(error);
    return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
}

std::string error_text(std::exception_ptr error) { return to_str(python_exception(error)); }

bool is_cancel_or_exit(py::handle exception) {
    static py::handle cancelled = module_attr("asyncio", "CancelledError");
    PyObject* types[] = {cancelled.ptr(), PyExc_KeyboardInterrupt, PyExc_SystemExit, PyExc_GeneratorExit};
    for (PyObject* type : types) {
        int match = PyObject_IsInstance(exception.ptr(), type);
        if (match < 0) throw py::error_already_set();
        if (match) return true;
    }
    return false;
}

bool is_cancel_or_exit(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        return is_cancel_or_exit(e.value());
    } catch (...) {
        return false;
    }
}

void rethrow_if_cancel_or_exit(std::exception_ptr error) {
    if (is_cancel_or_exit(error)) std::rethrow_exception(error);
}

bool is_missing_part(std::exception_ptr error) {
    return error_matches(error, PyExc_ImportError) || error_matches(error, PyExc_AttributeError);
}

bool error_matches(std::exception_ptr error, py::handle type) {
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        return e.matches(type);
    } catch (...) {
        return false;
    }
}

long long pending_cancellations(py::handle task) {
    if (task.is_none()) return 0;
    py::object cancelling = getattr_or(task, "cancelling", py::none());
    return cancelling.is_none() ? 0 : to_int(cancelling());
}

}  // namespace qm
