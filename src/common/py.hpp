// Calling Python the way the host does: truth tests, str(), int(), JSON, keyword arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {
namespace py = pybind11;

// Python's truth test (bool(obj)); raises if __bool__ raises.
bool truthy(py::handle obj);

// str(obj) as UTF-8.
std::string to_str(py::handle obj);

// int(obj): texts are parsed as Python parses them, an unsuitable text raises ValueError.
long long to_int(py::handle obj);
// int(obj) as a Python int, keeping Python's arbitrary precision.
py::object as_int(py::handle obj);

// str(obj) as a Python str.
py::str text_of(py::handle obj);

// isinstance(obj, collections.abc.Iterable)
bool is_iterable(py::handle obj);

// dict(map): a new one-level copy, also of a dict, so the caller's map is never changed.
py::dict copy_of_map(py::handle map);

// True for None, "" and any object whose str() is empty.
bool is_empty_text(py::handle obj);

// json.dumps of the standard library.
py::object json_dumps(py::handle obj);
// json.loads of the standard library, on str or bytes: the same values, types, key order and
// errors, decoded natively (json_decode.cpp) whenever that gives json.loads's exact result.
py::object json_loads(py::handle text);
// json.dumps(obj, separators=(",", ":")), the same text: ASCII with \u escapes, keys in dict
// order, floats as float.__repr__ writes them, NaN and Infinity as the standard library does.
// Plain dicts, lists, tuples, texts, ints, floats, booleans and None are written in one C++ pass
// (json_encode.cpp); a value of any other type (a subclass, a dict key that is not a text, a
// nesting too deep to be anything but a cycle) hands the whole value to json.dumps, which writes
// or refuses it.
py::str compact_json(py::handle obj);

// A str of text known to be ASCII, copied in as it stands.
py::str ascii_text(std::string_view ascii);

// map.get(key): the value, or None when the map has no such key (a dict is read directly). The
// key is a fixed name: it is interned for the life of the process.
py::object get_or_none(py::handle map, const char* key);

// map[name] = value, by the interned name: documents built by the thousand set the same names.
void set_item(py::dict& map, const char* name, py::handle value);

// An attribute that may be absent: `fallback` when getattr would raise AttributeError.
py::object getattr_or(py::handle obj, const char* name, py::handle fallback);

// The interned Python text of a name used again and again (attribute and key names), made once
// per process. A lookup with it hits the type's attribute cache; a new text made from a C string
// for every lookup misses that cache and walks the whole class hierarchy, and is hashed anew.
py::handle interned(const char* name);

// A text made once per process, on first use, and kept: a key or attribute name read again and
// again on a hot path. Constant-initialised, so a table of them costs nothing until used:
//
//   const qm::Name ID{"id"};
//   hit[ID] = id;
class Name {
public:
    constexpr explicit Name(const char* text) : text_(text) {}
    py::handle handle() const {
        if (!object_) object_ = interned(text_).ptr();
        return object_;
    }
    operator py::handle() const { return handle(); }
    PyObject* ptr() const { return handle().ptr(); }
    const char* text() const { return text_; }

private:
    const char* text_;
    mutable PyObject* object_ = nullptr;  // an interned text, kept for the life of the interpreter
};

// isinstance(value, str / dict / list / int / bool / tuple): inline, as they sit in hot loops.
inline bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }
inline bool is_dict(py::handle value) { return PyDict_Check(value.ptr()); }
inline bool is_list(py::handle value) { return PyList_Check(value.ptr()); }
inline bool is_int(py::handle value) { return PyLong_Check(value.ptr()); }
inline bool is_bool(py::handle value) { return PyBool_Check(value.ptr()); }
inline bool is_tuple(py::handle value) { return PyTuple_Check(value.ptr()); }
inline bool is_exact_list(py::handle value) { return PyList_CheckExact(value.ptr()); }
inline bool is_float(py::handle value) { return PyFloat_Check(value.ptr()); }
inline bool is_bytes_like(py::handle value) { return PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()); }
// An int that is no bool: what a count or a position may be.
inline bool is_integer(py::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }
// A sequence that is not a text: what a vector or a tuple of fields may be.
inline bool is_sequence_not_text(py::handle value) {
    return PySequence_Check(value.ptr()) && !PyUnicode_Check(value.ptr());
}
// The exact built-in containers and text, no subclass: the types whose repr() is known.
inline bool is_exact_text(py::handle value) { return PyUnicode_CheckExact(value.ptr()); }
inline bool is_exact_dict(py::handle value) { return PyDict_CheckExact(value.ptr()); }
inline bool is_exact_tuple(py::handle value) { return PyTuple_CheckExact(value.ptr()); }
inline bool is_exact_set(py::handle value) { return PySet_CheckExact(value.ptr()); }
inline bool is_exact_frozenset(py::handle value) { return PyFrozenSet_CheckExact(value.ptr()); }
// len() of a list, read from the object.
inline std::size_t list_size(py::handle list) { return static_cast<std::size_t>(PyList_GET_SIZE(list.ptr())); }
// The value of a float object, read from the object.
inline double float_value(py::handle value) { return PyFloat_AS_DOUBLE(value.ptr()); }
// True for a str equal to the ASCII text `expected`.
bool text_equals(py::handle value, const char* expected);
// type(value) is `type`, no subclass: the test before a fast path that knows the type's layout.
inline bool has_exact_type(py::handle value, const PyTypeObject* type) { return Py_TYPE(value.ptr()) == type; }
inline bool has_exact_type(py::handle value, py::handle type) {
    return reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == type.ptr();
}
// type(value).__name__ as messages give it (the qualified name of a built-in, e.g. "int").
std::string type_name(py::handle value);

// The value of an int, or nothing when it does not fit a long long.
std::optional<long long> int_value(py::handle value);
// An int or a finite float, and no bool: a score or a coordinate that arithmetic can use.
bool is_finite_number(py::handle value);

// float(value): exact floats and ints are read without making an object.
double as_double(py::handle value);
// The elements of a non-empty list, each as float() gives it: false when `value` is no such list or
// an element does not convert (an ordinary exception, dropped; any other propagates).
bool list_of_doubles(py::handle value, std::vector<double>& out);
// The elements of a one-dimensional buffer of doubles or floats: false when `value` has none.
bool buffer_of_doubles(py::handle value, std::vector<double>& out);
// The elements of a sequence as float() gives them, up to the first that does not convert; that
// one's ordinary exception is returned (None when every element converted); any other propagates.
py::object sequence_of_doubles(py::handle value, std::vector<double>& out);

// dict[key], borrowed from the dict: an empty handle when the dict has no such key.
py::handle dict_item(py::handle dict, py::handle key);
// list(dict.values()).
py::list dict_values(py::handle dict);

// The position of the first element of a sequence (not a text) that float() reads as infinite or
// NaN. An int is finite however large; an element float() refuses, and a value that is no
// sequence, are passed over, for whoever reads the numbers to refuse.
std::optional<std::size_t> first_non_finite(py::handle values);

// map[key] on any mapping: an empty object when the key is missing.
py::object item_or_empty(py::handle map, py::handle key);
// map[key] on any mapping: KeyError(key) when the key is missing.
py::object required_item(py::handle map, py::handle key);
// dict[key] = value; dict.update(other).
void set_item(py::handle dict, py::handle key, py::handle value);
void update(py::handle dict, py::handle other);

// list(iterable), always a new list; the same, sorted.
py::list list_copy(py::handle iterable);
py::list sorted_list(py::handle iterable);
// operator.index(value): an int, TypeError for a value that is not a whole number.
py::object as_index(py::handle value);
// del dict[key] when the dict has the key.
void discard(py::handle dict, const char* key);

// Raises `exception`, an exception instance, as it is.
[[noreturn]] void raise_exception(py::handle exception);

// os.fspath(value): the text or bytes of a path given as either or as a path object.
py::object fspath(py::handle value);

// The pointer a module publishes in a capsule named `dotted_name`, importing the module when needed.
void* imported_capsule(const char* dotted_name);

// str(value) when value is true, else "": an optional text field read as text.
py::str text_or_empty(py::handle value);

// Imports a module once per process and keeps it for the life of the interpreter.
py::handle import_cached(const char* dotted_name);

// One attribute of a module imported once; for hot paths that call library functions.
py::handle module_attr(const char* dotted_name, const char* attr);

// Python's recursion limit for C++ code that walks nested Python values: construction raises
// RecursionError (as error_already_set) when the limit is reached.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Marks a container as being shown, as repr() marks one, so that a container holding itself can
// show as "[...]": seen_before() is true when the container is already being shown further up.
class ReprCycleGuard {
public:
    explicit ReprCycleGuard(py::handle container);
    ~ReprCycleGuard();
    ReprCycleGuard(const ReprCycleGuard&) = delete;
    ReprCycleGuard& operator=(const ReprCycleGuard&) = delete;
    bool seen_before() const { return status_ > 0; }

private:
    PyObject* container_;
    int status_;
};

// str(value) as UTF-8, for text that leaves the process (a Redis key, a message): a text with a
// lone surrogate cannot be encoded and raises ValueError naming `argument`.
std::string utf8_text(py::handle value, const char* argument);

// Raises ValueError naming `what` and the text itself when `text` (a str) holds a lone surrogate,
// which UTF-8, and so no server or JSON body, can carry.
void require_encodable_text(py::handle text, std::string_view what);

// Raises TypeError "<what> must be <expected>, not <type name>".
[[noreturn]] void raise_wrong_type(std::string_view what, std::string_view expected, py::handle value);

// Raises the exception type `type` with no argument, as `raise StopAsyncIteration` does.
[[noreturn]] void raise_bare(py::handle type);

// Raises the Python exception `type(message)` from C++.
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);

}  // namespace qm
