#include "coro.hpp"

#include "errors.hpp"
#include "py.hpp"

#include <string>
#include <string_view>

namespace qm {
namespace {

using coro_detail::Pending;
using coro_detail::Promise;
using Frame = std::coroutine_handle<Promise>;

// The Python object of one C++ coroutine. It owns the frame; the frame is destroyed as soon as
// the coroutine finishes, is closed, or the object is collected.
struct CoroObject {
    PyObject_HEAD
    Frame frame;
    PyObject* owner;     // kept alive for the frame (a bound method's self)
    PyObject* weakrefs;
    bool started;
    bool running;
};

PyTypeObject* coro_type = nullptr;

CoroObject* as_coro(PyObject* object) { return reinterpret_cast<CoroObject*>(object); }

bool is_coro(PyObject* object) { return coro_type && Py_TYPE(object) == coro_type; }

// ---------------------------------------------------------------------------------------------
// Finishing an inner awaitable and raising results out

// Records how the inner iterator finished: its return value, or the Python error now set.
void settle(Pending& pending, PySendResult status, PyObject* result) {
    if (status == PYGEN_RETURN) {
        pending.result = py::reinterpret_steal<py::object>(result);
    } else {
        pending.error = std::make_exception_ptr(py::error_already_set());
    }
}

// Raises StopIteration carrying `value` (a new reference, consumed). The instance is created
// here because PyErr_SetObject would unpack a tuple value into arguments.
void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop) PyErr_SetRaisedException(stop);
}

// Plain numbers, booleans and None refer to nothing else and have no finaliser: keeping one a
// little longer than its awaiter does is harmless.
bool is_free_to_keep(PyObject* value) {
    return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value);
}

// `await` on a non-generator iterator reads the result from a StopIteration that the interpreter
// takes and drops at once. Reusing one instance while nobody else holds it saves an exception
// allocation per await; a caller that keeps the exception makes us allocate a fresh one. The
// reused instance keeps its value until the next await, so only values that cost nothing to keep
// go through it: any other result would stay alive after its awaiter let go of it.
void set_stop_iteration_for_await(PyObject* value) {
    if (!is_free_to_keep(value)) {
        set_stop_iteration(value);
        return;
    }
    static PyObject* reusable = nullptr;
    if (!reusable || Py_REFCNT(reusable) != 1) {
        Py_XDECREF(reusable);
        reusable = PyObject_CallOneArg(PyExc_StopIteration, value);
        Py_DECREF(value);
        if (!reusable) return;
        PyErr_SetRaisedException(Py_NewRef(reusable));
        return;
    }
    auto* stop = reinterpret_cast<PyStopIterationObject*>(reusable);
    PyObject* args = PyTuple_Pack(1, value);
    if (!args) {
        Py_DECREF(value);
        return;
    }
    Py_SETREF(stop->args, args);
    Py_SETREF(stop->value, value);
    Py_CLEAR(stop->traceback);
    Py_CLEAR(stop->context);
    Py_CLEAR(stop->cause);
    Py_CLEAR(stop->notes);
    stop->suppress_context = 0;
    PyErr_SetRaisedException(Py_NewRef(reusable));
}

// A StopIteration escaping a coroutine would read as its return; Python turns it into a
// RuntimeError, and so do we.
void replace_escaped_stop_iteration() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject* replacement = PyErr_GetRaisedException();
    PyException_SetCause(replacement, Py_NewRef(cause));
    PyException_SetContext(replacement, cause);
    PyErr_SetRaisedException(replacement);
}

void destroy_frame(CoroObject* self) {
    if (self->frame) std::exchange(self->frame, Frame{}).destroy();
}

// Runs the frame to its next suspension or its end.
PySendResult resume_frame(CoroObject* self, PyObject** out) {
    Promise& promise = self->frame.promise();
    self->running = true;
    self->frame.resume();
    self->running = false;
    if (!self->frame.done()) {
        *out = promise.yielded.release().ptr();
        return PYGEN_NEXT;
    }
    std::exception_ptr error = std::move(promise.error);
    py::object result = std::move(promise.result);
    destroy_frame(self);
    if (error) {
        restore_python_error(error);
        replace_escaped_stop_iteration();
        *out = nullptr;
        return PYGEN_ERROR;
    }
    *out = result ? result.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

bool check_runnable(CoroObject* self) {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    if (!self->frame) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// send / throw / close

PySendResult coro_step(CoroObject* self, PyObject* value, PyObject** out) {
    *out = nullptr;
    if (!check_runnable(self)) return PYGEN_ERROR;
    if (!self->started) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        self->started = true;
        return resume_frame(self, out);
    }
    Pending& pending = *self->frame.promise().awaiting;
    PyObject* result = nullptr;
    self->running = true;
    PySendResult status = PyIter_Send(pending.iter.ptr(), value, &result);
    self->running = false;
    if (status == PYGEN_NEXT) {
        *out = result;
        return status;
    }
    settle(pending, status, result);
    return resume_frame(self, out);
}

// Delivers `exception` (consumed) at the frame's current await, as throw() does.
PySendResult throw_into(CoroObject* self, PyObject* exception, PyObject** out) {
    *out = nullptr;
    if (self->running) {
        Py_DECREF(exception);
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (!self->frame || !self->started) {
        // Nothing ran yet (or everything did): the exception comes straight back out.
        self->started = true;
        destroy_frame(self);
        PyErr_SetRaisedException(exception);
        return PYGEN_ERROR;
    }
    Pending& pending = *self->frame.promise().awaiting;
    PyObject* iter = pending.iter.ptr();
    bool closing = PyErr_GivenExceptionMatches(exception, PyExc_GeneratorExit);
    PyObject* method = nullptr;
    if (PyObject_GetOptionalAttrString(iter, closing ? "close" : "throw", &method) < 0) {
        Py_DECREF(exception);
        return PYGEN_ERROR;
    }
    if (method) {
        self->running = true;
        PyObject* result = closing ? PyObject_CallNoArgs(method) : PyObject_CallOneArg(method, exception);
        self->running = false;
        Py_DECREF(method);
        if (closing) {
            if (!result) pending.error = std::make_exception_ptr(py::error_already_set());
            Py_XDECREF(result);
        } else if (result) {
            Py_DECREF(exception);
            *out = result;
            return PYGEN_NEXT;
        } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyObject* stop = PyErr_GetRaisedException();
            pending.result = py::reinterpret_steal<py::object>(PyObject_GetAttrString(stop, "value"));
            Py_DECREF(stop);
            if (!pending.result) pending.error = std::make_exception_ptr(py::error_already_set());
        } else {
            pending.error = std::make_exception_ptr(py::error_already_set());
        }
    }
    if (!pending.error && !pending.result) {
        PyErr_SetRaisedException(Py_NewRef(exception));
        pending.error = std::make_exception_ptr(py::error_already_set());
    }
    Py_DECREF(exception);
    return resume_frame(self, out);
}

// Builds the exception of throw(exc) or of the old throw(type[, value[, traceback]]).
PyObject* thrown_exception(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected 1 to 3 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* traceback = nargs > 2 ? args[2] : Py_None;
    if (traceback != Py_None && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exception = nullptr;
    if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exception = Py_NewRef(type);
    } else if (PyExceptionClass_Check(type)) {
        if (value != Py_None && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
            exception = Py_NewRef(value);
        } else if (value == Py_None) {
            exception = PyObject_CallNoArgs(type);
        } else if (PyTuple_Check(value)) {
            exception = PyObject_Call(type, value, nullptr);
        } else {
            exception = PyObject_CallOneArg(type, value);
        }
        if (!exception) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (traceback != Py_None) PyException_SetTraceback(exception, traceback);
    return exception;
}

PyObject* coro_close_impl(CoroObject* self) {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (!self->frame || !self->started) {
        self->started = true;
        destroy_frame(self);
        Py_RETURN_NONE;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* result = nullptr;
    PySendResult status = throw_into(self, exit, &result);
    if (status == PYGEN_NEXT) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (status == PYGEN_RETURN) {
        Py_DECREF(result);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Type slots and methods

PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** out) {
    return coro_step(as_coro(self), value, out);
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* result = nullptr;
    PySendResult status = coro_step(as_coro(self), Py_None, &result);
    if (status == PYGEN_NEXT) return result;
    if (status == PYGEN_RETURN) {
        if (result == Py_None) {  // a bare NULL from tp_iternext reads as StopIteration(None)
            Py_DECREF(result);
            return nullptr;
        }
        set_stop_iteration_for_await(result);
    }
    return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* value) {
    PyObject* result = nullptr;
    PySendResult status = coro_step(as_coro(self), value, &result);
    if (status == PYGEN_RETURN) {
        set_stop_iteration(result);
        return nullptr;
    }
    return result;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exception = thrown_exception(args, nargs);
    if (!exception) return nullptr;
    PyObject* result = nullptr;
    PySendResult status = throw_into(as_coro(self), exception, &result);
    if (status == PYGEN_RETURN) {
        set_stop_iteration(result);
        return nullptr;
    }
    return result;
}

PyObject* coro_close(PyObject* self, PyObject*) { return coro_close_impl(as_coro(self)); }

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

// "qm::Coro ns::Class::method(args)" gives "ns.Class.method"; the last component is __name__.
std::string qualified_name(const CoroObject* self, bool last_only) {
    std::string_view signature = self->frame ? self->frame.promise().function : "coroutine";
    signature = signature.substr(0, signature.find('('));
    if (auto space = signature.rfind(' '); space != std::string_view::npos) signature.remove_prefix(space + 1);
    if (last_only) {
        if (auto colon = signature.rfind("::"); colon != std::string_view::npos) signature.remove_prefix(colon + 2);
        return std::string(signature);
    }
    std::string dotted;
    constexpr std::string_view anonymous = "{anonymous}::";
    if (signature.starts_with(anonymous)) signature.remove_prefix(anonymous.size());
    for (size_t i = 0; i < signature.size(); ++i) {
        if (signature.compare(i, 2, "::") == 0) {
            dotted += '.';
            ++i;
        } else {
            dotted += signature[i];
        }
    }
    return dotted;
}

PyObject* coro_get_name(PyObject* self, void*) {
    return PyUnicode_FromString(qualified_name(as_coro(self), true).c_str());
}

PyObject* coro_get_qualname(PyObject* self, void*) {
    return PyUnicode_FromString(qualified_name(as_coro(self), false).c_str());
}

PyObject* coro_get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->running); }

PyObject* coro_get_await(PyObject* self, void*) {
    CoroObject* coro = as_coro(self);
    if (coro->frame && coro->started && !coro->running && coro->frame.promise().awaiting) {
        return Py_NewRef(coro->frame.promise().awaiting->iter.ptr());
    }
    Py_RETURN_NONE;
}

PyObject* coro_get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %s at %p>", qualified_name(as_coro(self), false).c_str(), self);
}

void coro_finalize(PyObject* object) {
    CoroObject* self = as_coro(object);
    if (!self->frame) return;
    PyObject* saved = PyErr_GetRaisedException();
    if (!self->started) {
        std::string name = qualified_name(self, false);
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", name.c_str()) < 0) {
            PyErr_WriteUnraisable(object);
        }
    } else {
        PyObject* result = coro_close_impl(self);
        if (result) {
            Py_DECREF(result);
        } else {
            PyErr_WriteUnraisable(object);
        }
    }
    PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject* object, visitproc visit, void* arg) {
    CoroObject* self = as_coro(object);
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(self->owner);
    if (self->frame && self->started && !self->running) {
        if (Pending* pending = self->frame.promise().awaiting) Py_VISIT(pending->iter.ptr());
    }
    return 0;
}

int coro_clear(PyObject* object) {
    CoroObject* self = as_coro(object);
    if (!self->running) destroy_frame(self);
    Py_CLEAR(self->owner);
    return 0;
}

// Coroutine objects are short-lived and many; keeping a few dead ones saves the allocator a trip.
constexpr int free_list_capacity = 64;
PyObject* free_list[free_list_capacity];
int free_list_size = 0;

void coro_dealloc(PyObject* object) {
    CoroObject* self = as_coro(object);
    PyTypeObject* type = Py_TYPE(object);
    PyObject_GC_UnTrack(object);
    if (self->weakrefs) PyObject_ClearWeakRefs(object);
    if (self->frame) {  // finished coroutines have nothing left to finalise
        PyObject_GC_Track(object);
        if (PyObject_CallFinalizerFromDealloc(object) < 0) return;  // resurrected
        PyObject_GC_UnTrack(object);
        destroy_frame(self);  // the frame's py::objects are released here, with the GIL held
    }
    Py_CLEAR(self->owner);
    // A finalised object keeps that mark in its GC header, which would skip the next finaliser.
    if (free_list_size < free_list_capacity && !PyObject_GC_IsFinalized(object)) {
        free_list[free_list_size++] = object;
    } else {
        type->tp_free(object);
    }
    Py_DECREF(type);
}

PyObject* allocate_coro_object(PyTypeObject* type) {
    if (free_list_size == 0) return type->tp_alloc(type, 0);
    PyObject* object = free_list[--free_list_size];
    CoroObject* self = as_coro(object);
    self->frame = Frame{};
    self->owner = nullptr;
    self->weakrefs = nullptr;
    self->started = false;
    self->running = false;
    PyObject_Init(object, type);
    PyObject_GC_Track(object);
    return object;
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(value) -> the next value the coroutine yields, or StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(exception) -> raise the exception at the coroutine's current await."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit at the coroutine's current await."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_frame", coro_get_none, nullptr, nullptr, nullptr},
    {"cr_code", coro_get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* create_coroutine_type() {
    PyType_Slot slots[] = {
        {Py_am_await, reinterpret_cast<void*>(coro_await)},
        {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
        {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_members, coro_members},
        {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
        {Py_tp_doc, const_cast<char*>("A coroutine implemented in C++.")},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "quillomar.Coroutine",
        static_cast<int>(sizeof(CoroObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject* type = PyType_FromSpec(&spec);
    if (!type) throw py::error_already_set();
    py::object guard = py::reinterpret_borrow<py::object>(type);
    module_attr("collections.abc", "Coroutine").attr("register")(guard);
    return reinterpret_cast<PyTypeObject*>(type);  // one reference kept for the process lifetime
}

// ---------------------------------------------------------------------------------------------
// Awaiting from C++

bool is_iterable_coroutine(PyObject* generator) {
    constexpr long iterable_coroutine_flag = 0x100;  // CO_ITERABLE_COROUTINE: @types.coroutine
    py::object code = py::reinterpret_borrow<py::object>(generator).attr("gi_code");
    return (code.attr("co_flags").cast<long>() & iterable_coroutine_flag) != 0;
}

// The iterator that `await awaitable` drives, as the interpreter finds it.
py::object awaitable_iterator(py::handle awaitable) {
    PyObject* object = awaitable.ptr();
    if (PyCoro_CheckExact(object) || is_coro(object)) return py::reinterpret_borrow<py::object>(object);
    PyTypeObject* type = Py_TYPE(object);
    unaryfunc get_iterator = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!get_iterator) {
        if (PyGen_CheckExact(object) && is_iterable_coroutine(object)) {
            return py::reinterpret_borrow<py::object>(object);
        }
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", type->tp_name);
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(get_iterator(object));
    if (!iterator) throw py::error_already_set();
    if (PyCoro_CheckExact(iterator.ptr()) || is_coro(iterator.ptr())) {
        if (iterator.ptr() == object) return iterator;
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw py::error_already_set();
    }
    if (!PyIter_Check(iterator.ptr())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator.ptr())->tp_name);
        throw py::error_already_set();
    }
    return iterator;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace coro_detail {

namespace {

// Recycled frames, bucketed by size in steps of 64 bytes. Only touched with the GIL held.
constexpr std::size_t frame_granule = 64;
constexpr std::size_t frame_buckets = 32;
constexpr std::size_t frames_per_bucket = 32;

struct FrameCache {
    void* frames[frames_per_bucket];
    std::size_t count = 0;
};
FrameCache frame_cache[frame_buckets];

std::size_t frame_bucket(std::size_t size) { return (size + frame_granule - 1) / frame_granule; }

}  // namespace

void* Promise::operator new(std::size_t size) {
    std::size_t bucket = frame_bucket(size);
    if (bucket < frame_buckets && frame_cache[bucket].count > 0) {
        return frame_cache[bucket].frames[--frame_cache[bucket].count];
    }
    return ::operator new(bucket < frame_buckets ? bucket * frame_granule : size);
}

void Promise::operator delete(void* frame, std::size_t size) noexcept {
    std::size_t bucket = frame_bucket(size);
    if (bucket < frame_buckets && frame_cache[bucket].count < frames_per_bucket) {
        frame_cache[bucket].frames[frame_cache[bucket].count++] = frame;
        return;
    }
    ::operator delete(frame);
}

Coro Promise::get_return_object() { return Coro(std::coroutine_handle<Promise>::from_promise(*this)); }

Awaiter Promise::await_transform(Coro&& coroutine) { return Awaiter(*this, std::move(coroutine)); }

Awaiter::Awaiter(Promise& promise, py::handle awaitable) : promise_(promise) {
    pending_.iter = awaitable_iterator(awaitable);
}

// Most awaited C++ coroutines finish without suspending (a cache hit, a held connection): for
// those no Python coroutine object is made, and their result or error comes straight back. The
// error is taken through Python as it would be from a coroutine object, so the awaiting frame
// sees the same exception either way.
Awaiter::Awaiter(Promise& promise, Coro&& coroutine) : promise_(promise) {
    Frame frame = std::exchange(coroutine.frame_, {});
    frame.resume();
    if (!frame.done()) {
        first_yielded_ = std::move(frame.promise().yielded);
        py::object started = Coro(frame).to_python();
        as_coro(started.ptr())->started = true;
        pending_.iter = std::move(started);
        return;
    }
    std::exception_ptr error = std::move(frame.promise().error);
    py::object result = std::move(frame.promise().result);
    frame.destroy();
    settled_ = true;
    if (!error) {
        pending_.result = result ? std::move(result) : py::none();
        return;
    }
    restore_python_error(error);
    replace_escaped_stop_iteration();
    pending_.error = std::make_exception_ptr(py::error_already_set());
}

// Takes the first step at once: an awaitable that finishes without yielding never suspends us.
bool Awaiter::await_ready() {
    if (settled_) return true;
    if (first_yielded_) {
        promise_.yielded = std::move(first_yielded_);
        promise_.awaiting = &pending_;
        return false;
    }
    PyObject* result = nullptr;
    PySendResult status = PyIter_Send(pending_.iter.ptr(), Py_None, &result);
    if (status == PYGEN_NEXT) {
        promise_.yielded = py::reinterpret_steal<py::object>(result);
        promise_.awaiting = &pending_;
        return false;
    }
    settle(pending_, status, result);
    return true;
}

py::object Awaiter::await_resume() {
    promise_.awaiting = nullptr;
    if (pending_.error) std::rethrow_exception(std::exchange(pending_.error, nullptr));
    return std::move(pending_.result);
}

bool Awaiter::finished_with(py::handle exception_type) const {
    return pending_.error && error_matches(pending_.error, exception_type);
}

void Awaiter::discard() {
    promise_.awaiting = nullptr;
    pending_.error = nullptr;
}

NextItemAwaiter::NextItemAwaiter(Promise& promise, const NextItem& request)
    : Awaiter(promise, request.iterator.attr("__anext__")()) {}

std::optional<py::object> NextItemAwaiter::await_resume() {
    if (finished_with(PyExc_StopAsyncIteration)) {
        discard();
        return std::nullopt;
    }
    return Awaiter::await_resume();
}

}  // namespace coro_detail

PyTypeObject* coroutine_type() {
    if (!coro_type) coro_type = create_coroutine_type();
    return coro_type;
}

py::object Coro::to_python(py::handle owner) && {
    PyTypeObject* type = coroutine_type();
    PyObject* object = allocate_coro_object(type);
    if (!object) throw py::error_already_set();
    CoroObject* self = as_coro(object);
    self->frame = std::exchange(frame_, {});
    self->owner = owner ? Py_NewRef(owner.ptr()) : nullptr;
    return py::reinterpret_steal<py::object>(object);
}

py::object aiter(py::handle async_iterable) {
    return async_iterable.attr("__aiter__")();
}

Coro aclose(py::object async_iterator) {
    py::object close = getattr_or(async_iterator, "aclose", py::none());
    if (!close.is_none()) co_await close();
    co_return py::none();
}

AsyncContext::AsyncContext(py::handle manager)
    : manager_(py::reinterpret_borrow<py::object>(manager)),
      aexit_(py::type::handle_of(manager).attr("__aexit__")) {}

py::object AsyncContext::enter() {
    return py::type::handle_of(manager_).attr("__aenter__")(manager_);
}

Coro AsyncContext::exit(std::exception_ptr failure) {
    if (!failure) {
        co_await aexit_(manager_, py::none(), py::none(), py::none());
        co_return py::none();
    }
    py::object exception = python_exception(failure);
    py::object suppressed = co_await aexit_(manager_, py::type::handle_of(exception), exception,
                                            exception.attr("__traceback__"));
    if (!truthy(suppressed)) std::rethrow_exception(failure);
    co_return py::none();
}

Coro async_with(py::object manager, std::function<Coro(py::object)> body) {
    AsyncContext context(manager);
    py::object value = co_await context.enter();
    py::object result = py::none();
    std::exception_ptr failure;
    try {
        result = co_await body(value);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await context.exit(failure);
    co_return result;
}

bool is_awaitable(py::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (type->tp_as_async && type->tp_as_async->am_await) return true;
    return PyGen_Check(value.ptr()) && is_iterable_coroutine(value.ptr());
}

}  // namespace qm
