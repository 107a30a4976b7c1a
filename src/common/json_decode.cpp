// json.loads, decoded by simdjson straight into Python objects.
//
// The result must be what the standard library's json.loads returns, in every detail a caller
// can see. simdjson is stricter than json.loads in a few places (NaN and Infinity, integers wider
// than 64 bits, floats that overflow to infinity, escaped lone surrogates, texts json would read
// as UTF-16 or UTF-32): every document it rejects goes to json.loads itself, which then returns
// its value or raises its own JSONDecodeError, message and position included.
#include "py.hpp"

#include <simdjson.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace qm {
namespace {

namespace dom = simdjson::dom;

// Thrown when this decoder cannot give json.loads's exact answer; json.loads then decides.
struct LeaveToJson {};

bool is_ascii(std::string_view text) {
    unsigned char seen = 0;
    for (unsigned char c : text) seen |= c;
    return seen < 0x80;
}

py::object new_text(std::string_view utf8) {
    if (is_ascii(utf8)) return ascii_text(utf8);
    // simdjson has validated the UTF-8 and refused lone surrogates, so only memory can fail here.
    PyObject* text = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

py::object checked(PyObject* made) {
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// Enters one level of nesting the way json's scanner does, so a document too deep for the
// interpreter's C recursion limit is left to json.loads, which raises its own RecursionError.
class Nesting {
public:
    Nesting() {
        if (Py_EnterRecursiveCall(" while decoding a JSON document")) {
            PyErr_Clear();
            throw LeaveToJson{};
        }
    }
    ~Nesting() { Py_LeaveRecursiveCall(); }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
};

// Like json's memo: each distinct field name becomes one Python text per document, made and
// hashed once, since a list of records repeats the same names. An open-addressed table whose
// names point into the parser's string buffer, which outlives the walk.
class KeyMemo {
public:
    py::handle get(std::string_view name) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        Slot& slot = find(slots_, name);
        if (!slot.key) {
            slot.key = new_text(name);
            slot.name = name;
            ++used_;
        }
        return slot.key;
    }

private:
    struct Slot {
        std::string_view name;
        py::object key;
    };

    // Eight bytes at a time: the byte-wise hashes cost more than the rest of the lookup.
    static size_t hash(std::string_view name) {
        constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
        uint64_t h = name.size() * kMultiplier;
        const char* at = name.data();
        for (size_t left = name.size(); left > 0;) {
            uint64_t word = 0;
            size_t n = left < 8 ? left : 8;
            std::memcpy(&word, at, n);
            h = (h ^ word) * kMultiplier;
            h ^= h >> 32;
            at += n;
            left -= n;
        }
        return static_cast<size_t>(h);
    }

    static Slot& find(std::vector<Slot>& slots, std::string_view name) {
        size_t mask = slots.size() - 1;
        for (size_t i = hash(name) & mask;; i = (i + 1) & mask)
            if (!slots[i].key || slots[i].name == name) return slots[i];
    }

    void grow() {
        std::vector<Slot> larger(slots_.empty() ? 32 : 2 * slots_.size());
        for (Slot& slot : slots_)
            if (slot.key) find(larger, slot.name) = std::move(slot);
        slots_.swap(larger);
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
};

// One document's walk from simdjson's tree to Python objects.
class Decoder {
public:
    py::object value(dom::element element) {
        switch (element.type()) {
            case dom::element_type::OBJECT: return object(element.get_object().value_unsafe());
            case dom::element_type::ARRAY: return array(element.get_array().value_unsafe());
            case dom::element_type::STRING: return new_text(element.get_string().value_unsafe());
            case dom::element_type::INT64: return checked(PyLong_FromLongLong(element.get_int64().value_unsafe()));
            case dom::element_type::UINT64:
                return checked(PyLong_FromUnsignedLongLong(element.get_uint64().value_unsafe()));
            case dom::element_type::DOUBLE: return checked(PyFloat_FromDouble(element.get_double().value_unsafe()));
            case dom::element_type::BOOL:
                return py::reinterpret_borrow<py::object>(element.get_bool().value_unsafe() ? Py_True : Py_False);
            case dom::element_type::NULL_VALUE: return py::none();
        }
        throw LeaveToJson{};
    }

private:
    py::object array(dom::array items) {
        Nesting nesting;
        py::object list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
        Py_ssize_t index = 0;
        for (dom::element item : items) PyList_SET_ITEM(list.ptr(), index++, value(item).release().ptr());
        return list;
    }

    // A repeated field keeps its first position and takes its last value, as a dict built in
    // document order does.
    py::object object(dom::object fields) {
        Nesting nesting;
        py::object dict = checked(PyDict_New());
        for (dom::key_value_pair field : fields) {
            py::object item = value(field.value);
            if (PyDict_SetItem(dict.ptr(), keys_.get(field.key).ptr(), item.ptr()) < 0) throw py::error_already_set();
        }
        return dict;
    }

    KeyMemo keys_;
};

// The parser kept for small documents reuses its buffers from one call to the next. A call that
// finds it busy gets a parser of its own: the walk allocates Python objects, which may run the
// cyclic collector and its finalisers, and those may decode JSON too, on this thread or on
// another one that takes the GIL meanwhile. A large document also gets its own parser, since
// simdjson's buffers take about fifteen bytes per byte of text and the kept one never shrinks.
constexpr size_t kKeptParserLimit = 64 * 1024;

template <class Use>
auto with_parser(size_t size, Use&& use) {
    static dom::parser kept;
    static std::atomic<bool> kept_busy{false};
    if (size <= kKeptParserLimit && !kept_busy.exchange(true, std::memory_order_acquire)) {
        struct Release {
            ~Release() { kept_busy.store(false, std::memory_order_release); }
        } release;
        return use(kept);
    }
    dom::parser own;
    return use(own);
}

// The bytes json.loads decodes as UTF-8, or nothing when it reads them another way: a byte order
// mark, or a NUL among the first two bytes, which it takes for UTF-16 or UTF-32.
std::optional<std::string_view> utf8_of_bytes(PyObject* bytes) {
    std::string_view data(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    if (data.size() >= 2 && (data[0] == '\0' || data[1] == '\0')) return std::nullopt;
    if (!data.empty()) {
        unsigned char first = static_cast<unsigned char>(data[0]);
        if (first == 0xEF || first == 0xFE || first == 0xFF) return std::nullopt;
    }
    return data;
}

// The UTF-8 of a str, or nothing when it has none (a lone surrogate) or starts with a byte order
// mark, which json.loads refuses with its own message. `keep` holds the encoded copy of a
// non-ASCII text: PyUnicode_AsUTF8AndSize would leave one inside the caller's str for its life.
std::optional<std::string_view> utf8_of_text(PyObject* text, py::object& keep) {
    if (PyUnicode_IS_ASCII(text))
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(text)),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    if (PyUnicode_READ_CHAR(text, 0) == 0xFEFF) return std::nullopt;
    PyObject* encoded = PyUnicode_AsUTF8String(text);
    if (!encoded) {
        PyErr_Clear();
        return std::nullopt;
    }
    keep = py::reinterpret_steal<py::object>(encoded);
    return std::string_view(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
}

std::optional<std::string_view> utf8_of(py::handle input, py::object& keep) {
    if (PyUnicode_Check(input.ptr())) return utf8_of_text(input.ptr(), keep);
    if (PyBytes_Check(input.ptr())) return utf8_of_bytes(input.ptr());
    return std::nullopt;
}

py::object json_loads_in_python(py::handle text) {
    static const py::handle loads = module_attr("json", "loads");
    return checked(PyObject_CallOneArg(loads.ptr(), text.ptr()));
}

}  // namespace

py::object json_loads(py::handle text) {
    py::object keep;
    std::optional<std::string_view> utf8 = utf8_of(text, keep);
    if (!utf8) return json_loads_in_python(text);
    std::optional<py::object> decoded = with_parser(utf8->size(), [&](dom::parser& parser) -> std::optional<py::object> {
        dom::element root;
        if (parser.parse(utf8->data(), utf8->size()).get(root)) return std::nullopt;
        try {
            return Decoder().value(root);
        } catch (const LeaveToJson&) {
            return std::nullopt;
        }
    });
    if (!decoded) return json_loads_in_python(text);
    return std::move(*decoded);
}

}  // namespace qm
