#include "py.hpp"
#include "text.hpp"

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm {

bool truthy(py::handle obj) {
    int result = PyObject_IsTrue(obj.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

std::string to_str(py::handle obj) {
    return py::str(obj).cast<std::string>();
}

long long to_int(py::handle obj) {
    py::object number = as_int(obj);
    long long value = PyLong_AsLongLong(number.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

py::object as_int(py::handle obj) {
    PyObject* number = PyNumber_Long(obj.ptr());
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

py::str text_of(py::handle obj) { return py::str(obj); }

bool is_iterable(py::handle obj) {
    static py::handle iterable = module_attr("collections.abc", "Iterable");
    int result = PyObject_IsInstance(obj.ptr(), iterable.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

py::dict copy_of_map(py::handle map) {
    PyObject* copy = PyDict_Check(map.ptr())
                         ? PyDict_Copy(map.ptr())
                         : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), map.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

bool is_empty_text(py::handle obj) {
    if (obj.is_none()) return true;
    if (PyUnicode_Check(obj.ptr())) return PyUnicode_GetLength(obj.ptr()) == 0;
    return to_str(obj).empty();
}

py::handle interned(const char* name) {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    // Kept for the life of the interpreter, like the modules below.
    static std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>> names;
    auto found = names.find(std::string_view(name));
    if (found != names.end()) return found->second;
    PyObject* text = PyUnicode_InternFromString(name);
    if (!text) throw py::error_already_set();
    names.emplace(name, text);
    return text;
}

py::handle import_cached(const char* dotted_name) {
    // Modules live as long as the interpreter; the references are deliberately never released
    // so that no py::object is destroyed after finalisation.
    static std::map<std::string, PyObject*, std::less<>> modules;
    auto found = modules.find(dotted_name);
    if (found != modules.end()) return found->second;
    PyObject* module = PyImport_ImportModule(dotted_name);
    if (!module) throw py::error_already_set();
    modules.emplace(dotted_name, module);
    return module;
}

py::handle module_attr(const char* dotted_name, const char* attr) {
    static std::map<std::string, PyObject*, std::less<>> attrs;
    std::string key = std::string(dotted_name) + ":" + attr;
    auto found = attrs.find(key);
    if (found != attrs.end()) return found->second;
    PyObject* value = PyObject_GetAttrString(import_cached(dotted_name).ptr(), attr);
    if (!value) throw py::error_already_set();
    attrs.emplace(std::move(key), value);
    return value;
}

py::object json_dumps(py::handle obj) {
    static const py::handle dumps = module_attr("json", "dumps");
    return dumps(obj);
}

py::str ascii_text(std::string_view ascii) {
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(ascii.size()), 127);
    if (!text) throw py::error_already_set();
    std::memcpy(PyUnicode_DATA(text), ascii.data(), ascii.size());
    return py::reinterpret_steal<py::str>(text);
}

py::object get_or_none(py::handle map, const char* key) {
    if (PyDict_Check(map.ptr())) {
        // By the interned name: its hash is known, and no text is made for each lookup.
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(map.ptr(), interned(key).ptr(), &value) < 0) throw py::error_already_set();
        return value ? py::reinterpret_steal<py::object>(value) : py::none();
    }
    return map.attr("get")(key);
}

void set_item(py::dict& map, const char* name, py::handle value) {
    if (PyDict_SetItem(map.ptr(), interned(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* value = nullptr;
    int found = PyObject_GetOptionalAttr(obj.ptr(), interned(name).ptr(), &value);
    if (found < 0) throw py::error_already_set();
    if (found == 0) return py::reinterpret_borrow<py::object>(fallback);
    return py::reinterpret_steal<py::object>(value);
}

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

bool text_equals(py::handle value, const char* expected) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), expected) == 0;
}


namespace {

// float(item); false with the Python error set when it does not convert.
bool read_double(PyObject* item, double& out) {
    if (PyFloat_CheckExact(item)) {
        out = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (PyLong_CheckExact(item)) {
        out = PyLong_AsDouble(item);
        return !(out == -1.0 && PyErr_Occurred());
    }
    PyObject* number = PyNumber_Float(item);
    if (!number) return false;
    out = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return true;
}

// Takes the error of a failed conversion when it is an ordinary Exception; anything else
// (KeyboardInterrupt) goes on.
py::object take_conversion_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
}

}  // namespace

double as_double(py::handle value) {
    double out = 0.0;
    if (!read_double(value.ptr(), out)) throw py::error_already_set();
    return out;
}

bool list_of_doubles(py::handle value, std::vector<double>& out) {
    out.clear();
    if (!PyList_Check(value.ptr())) return false;
    Py_ssize_t size = PyList_GET_SIZE(value.ptr());
    out.resize(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (!read_double(PyList_GET_ITEM(value.ptr(), i), out[static_cast<std::size_t>(i)])) {
            take_conversion_error();
            return false;
        }
    }
    return size > 0;
}

bool buffer_of_doubles(py::handle value, std::vector<double>& out) {
    if (!PyObject_CheckBuffer(value.ptr())) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_FORMAT | PyBUF_ND) != 0) {
        PyErr_Clear();
        return false;
    }
    std::string format = view.format ? view.format : "B";
    bool read = view.ndim == 1 && (format == "d" || format == "f" || format == "<d" || format == "<f" ||
                                   format == "=d" || format == "=f");
    if (read) {
        Py_ssize_t count = view.shape[0];
        out.resize(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            out[static_cast<std::size_t>(i)] = format.back() == 'd' ? static_cast<const double*>(view.buf)[i]
                                                                    : static_cast<const float*>(view.buf)[i];
        }
    }
    PyBuffer_Release(&view);
    return read;
}

std::optional<std::size_t> first_non_finite(py::handle values) {
    if (!PySequence_Check(values.ptr()) || PyUnicode_Check(values.ptr())) return std::nullopt;
    py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(values.ptr(), "a vector"));
    if (!items) {
        PyErr_Clear();
        return std::nullopt;
    }
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** elements = PySequence_Fast_ITEMS(items.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (PyLong_Check(elements[i])) continue;
        double number = 0.0;
        if (!read_double(elements[i], number)) {
            PyErr_Clear();
            continue;
        }
        if (!std::isfinite(number)) return static_cast<std::size_t>(i);
    }
    return std::nullopt;
}

py::object sequence_of_doubles(py::handle value, std::vector<double>& out) {
    py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(value.ptr(), "embedding must be a sequence"));
    if (!items) throw py::error_already_set();
    Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** elements = PySequence_Fast_ITEMS(items.ptr());
    out.reserve(out.size() + static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        double element = 0.0;
        if (!read_double(elements[i], element)) return take_conversion_error();
        out.push_back(element);
    }
    return py::none();
}

std::optional<long long> int_value(py::handle value) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

bool is_finite_number(py::handle value) {
    if (is_bool(value)) return false;
    if (is_int(value)) return true;
    return is_float(value) && std::isfinite(float_value(value));
}

py::handle dict_item(py::handle dict, py::handle key) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

py::list dict_values(py::handle dict) {
    PyObject* values = PyDict_Values(dict.ptr());
    if (!values) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(values);
}

py::object fspath(py::handle value) {
    PyObject* path = PyOS_FSPath(value.ptr());
    if (!path) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(path);
}

void* imported_capsule(const char* dotted_name) {
    void* pointer = PyCapsule_Import(dotted_name, 0);
    if (!pointer) throw py::error_already_set();
    return pointer;
}

py::object item_or_empty(py::handle map, py::handle key) {
    PyObject* value = nullptr;
    if (PyMapping_GetOptionalItem(map.ptr(), key.ptr(), &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object required_item(py::handle map, py::handle key) {
    py::object value = item_or_empty(map, key);
    if (!value) {
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    return value;
}

void set_item(py::handle dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void update(py::handle dict, py::handle other) {
    if (PyDict_Update(dict.ptr(), other.ptr()) < 0) throw py::error_already_set();
}

py::list list_copy(py::handle iterable) {
    PyObject* list = PySequence_List(iterable.ptr());
    if (!list) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

py::list sorted_list(py::handle iterable) {
    py::list sorted = list_copy(iterable);
    if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
    return sorted;
}

py::object as_index(py::handle value) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(index);
}

void discard(py::handle dict, const char* key) {
    if (PyDict_PopString(dict.ptr(), key, nullptr) < 0) throw py::error_already_set();
}

void raise_bare(py::handle type) {
    PyErr_SetNone(type.ptr());
    throw py::error_already_set();
}

void raise_exception(py::handle exception) {
    PyErr_SetRaisedException(py::reinterpret_borrow<py::object>(exception).release().ptr());
    throw py::error_already_set();
}

py::str text_or_empty(py::handle value) { return truthy(value) ? text_of(value) : py::str(""); }

RecursionGuard::RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

ReprCycleGuard::ReprCycleGuard(py::handle container) : container_(container.ptr()), status_(Py_ReprEnter(container_)) {
    if (status_ < 0) throw py::error_already_set();
}

ReprCycleGuard::~ReprCycleGuard() {
    if (status_ == 0) Py_ReprLeave(container_);
}

std::string utf8_text(py::handle value, const char* argument) {
    py::str text(value);
    std::optional<std::string_view> utf8 = encodable_utf8_view(text);
    if (!utf8) {
        raise_value_error(std::string(argument) + " must be text that UTF-8 can encode, not one with a lone surrogate");
    }
    return std::string(*utf8);
}

void require_encodable_text(py::handle text, std::string_view what) {
    // Compact ASCII needs no encoding; any other text keeps its UTF-8 form cached for the send.
    if (TextView(text).is_ascii() || encodable_utf8_view(text)) return;
    raise_value_error(std::string(what) + " " + to_str(py::repr(text)) +
                      " holds a lone surrogate, which UTF-8 cannot encode");
}

void raise_wrong_type(std::string_view what, std::string_view expected, py::handle value) {
    raise(PyExc_TypeError, std::string(what) + " must be " + std::string(expected) + ", not " +
                               Py_TYPE(value.ptr())->tp_name);
}

void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }
void raise_runtime_error(const std::string& message) { raise(PyExc_RuntimeError, message); }
void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }

}  // namespace qm
