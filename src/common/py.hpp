// Calling Python the way the host does: truth tests, str(), int(), JSON, keyword arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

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

// str(value) as UTF-8, for text that leaves the process (a Redis key, a message): a text with a
// lone surrogate cannot be encoded and raises ValueError naming `argument`.
std::string utf8_text(py::handle value, const char* argument);

// Raises the Python exception `type(message)` from C++.
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);

}  // namespace qm
