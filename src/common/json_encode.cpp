// Request bodies of thousands of documents, written as json.dumps writes them.
#include "py.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace qm {

namespace {

// Deeper than any document we send: past it the value is most likely a cycle, which json.dumps
// reports as such.
constexpr int MAX_DEPTH = 100;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The ASCII characters json.dumps writes as themselves inside a string.
constexpr bool plain_char(Py_UCS4 c) { return c >= ' ' && c <= '~' && c != '\\' && c != '"'; }

// A value this writer leaves to json.dumps.
struct Unwritable {};

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void value(PyObject* obj, int depth) {
        if (depth > MAX_DEPTH) throw Unwritable{};
        PyTypeObject* type = Py_TYPE(obj);
        if (type == &PyUnicode_Type) {
            text(obj);
        } else if (obj == Py_None) {
            out_ += "null";
        } else if (obj == Py_True) {
            out_ += "true";
        } else if (obj == Py_False) {
            out_ += "false";
        } else if (type == &PyLong_Type) {
            integer(obj);
        } else if (type == &PyFloat_Type) {
            real(PyFloat_AS_DOUBLE(obj), obj);
        } else if (type == &PyDict_Type) {
            map(obj, depth);
        } else if (type == &PyList_Type || type == &PyTuple_Type) {
            sequence(obj, depth);
        } else {
            throw Unwritable{};
        }
    }

private:
    void map(PyObject* obj, int depth) {
        out_ += '{';
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        bool first = true;
        while (PyDict_Next(obj, &pos, &key, &item)) {
            // json.dumps turns numbers, booleans and None into key texts of its own making.
            if (!PyUnicode_CheckExact(key)) throw Unwritable{};
            if (!first) out_ += ',';
            first = false;
            text(key);
            out_ += ':';
            value(item, depth + 1);
        }
        out_ += '}';
    }

    void sequence(PyObject* obj, int depth) {
        out_ += '[';
        PyObject** items = PySequence_Fast_ITEMS(obj);
        Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (i) out_ += ',';
            value(items[i], depth + 1);
        }
        out_ += ']';
    }

    void integer(PyObject* obj) {
        int overflow = 0;
        long long small = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (!overflow) {
            if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
            char digits[24];
            auto written = std::to_chars(digits, digits + sizeof digits, small);
            out_.append(digits, written.ptr);
            return;
        }
        append_repr(obj);
    }

    void real(double value, PyObject* obj) {
        if (std::isnan(value)) {
            out_ += "NaN";
        } else if (std::isinf(value)) {
            out_ += value > 0 ? "Infinity" : "-Infinity";
        } else {
            append_repr(obj);
        }
    }

    void append_repr(PyObject* obj) {
        PyObject* repr = PyObject_Repr(obj);
        if (!repr) throw py::error_already_set();
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(repr, &size);
        if (!utf8) {
            Py_DECREF(repr);
            throw py::error_already_set();
        }
        out_.append(utf8, static_cast<std::size_t>(size));
        Py_DECREF(repr);
    }

    void text(PyObject* obj) {
        out_ += '"';
        Py_ssize_t length = PyUnicode_GET_LENGTH(obj);
        if (PyUnicode_IS_ASCII(obj)) {
            // Runs of plain characters are copied whole.
            const char* data = static_cast<const char*>(PyUnicode_DATA(obj));
            Py_ssize_t run = 0;
            for (Py_ssize_t i = 0; i < length; ++i) {
                if (plain_char(static_cast<unsigned char>(data[i]))) continue;
                out_.append(data + run, static_cast<std::size_t>(i - run));
                escape(static_cast<unsigned char>(data[i]));
                run = i + 1;
            }
            out_.append(data + run, static_cast<std::size_t>(length - run));
        } else {
            int kind = PyUnicode_KIND(obj);
            const void* data = PyUnicode_DATA(obj);
            for (Py_ssize_t i = 0; i < length; ++i) {
                Py_UCS4 c = PyUnicode_READ(kind, data, i);
                if (plain_char(c)) {
                    out_ += static_cast<char>(c);
                } else {
                    escape(c);
                }
            }
        }
        out_ += '"';
    }

    void escape(Py_UCS4 c) {
        switch (c) {
            case '\\': out_ += "\\\\"; return;
            case '"': out_ += "\\\""; return;
            case '\b': out_ += "\\b"; return;
            case '\f': out_ += "\\f"; return;
            case '\n': out_ += "\\n"; return;
            case '\r': out_ += "\\r"; return;
            case '\t': out_ += "\\t"; return;
            default: break;
        }
        if (c >= 0x10000) {
            // Beyond the basic plane: a UTF-16 surrogate pair, as JSON spells it.
            unit(0xD800 | ((c - 0x10000) >> 10));
            unit(0xDC00 | ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }

    void unit(Py_UCS4 code) {
        char escaped[6] = {'\\', 'u', HEX_DIGITS[(code >> 12) & 0xF], HEX_DIGITS[(code >> 8) & 0xF],
                           HEX_DIGITS[(code >> 4) & 0xF], HEX_DIGITS[code & 0xF]};
        out_.append(escaped, sizeof escaped);
    }

    std::string& out_;
};

py::str standard_compact_json(py::handle obj) {
    static const py::handle dumps = module_attr("json", "dumps");
    py::tuple separators = py::make_tuple(",", ":");
    return dumps(obj, py::arg("separators") = separators);
}

}  // namespace

py::str compact_json(py::handle obj) {
    // One buffer per thread, grown to the largest body and reused; an outsized one is let go. It
    // is taken out while a body is written, so a call that runs meanwhile on this thread (a
    // finaliser started by an allocation) writes into a buffer of its own.
    thread_local std::string kept;
    std::string out = std::move(kept);
    out.clear();
    try {
        JsonWriter(out).value(obj.ptr(), 0);
    } catch (const Unwritable&) {
        return standard_compact_json(obj);
    }
    // Every character written is ASCII.
    py::str text = ascii_text(out);
    if (out.capacity() <= (std::size_t{64} << 20)) kept = std::move(out);
    return text;
}

}  // namespace qm
