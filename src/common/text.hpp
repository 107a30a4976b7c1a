// Reading Python texts where they lie. Key, path and query rules walk a text once per document;
// reading its code points in place costs no copy and no object per character, and an ASCII text
// is its own UTF-8.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {
namespace py = pybind11;

// The code points of a str, read in place. The str must outlive the view.
class TextView {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    explicit TextView(py::handle text)
        : text_(text.ptr()),
          data_(PyUnicode_DATA(text_)),
          size_(static_cast<std::size_t>(PyUnicode_GET_LENGTH(text_))),
          kind_(PyUnicode_KIND(text_)) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    char32_t operator[](std::size_t i) const {
        return PyUnicode_READ(kind_, data_, static_cast<Py_ssize_t>(i));
    }

    // Every code point below 0x80: the stored bytes are then the UTF-8 form, ascii() gives them.
    bool is_ascii() const { return PyUnicode_IS_ASCII(text_) != 0; }
    std::string_view ascii() const { return {static_cast<const char*>(data_), size_}; }

    // The stored code points as CPython keeps them: `width()` bytes each (1, 2 or 4).
    const void* data() const { return data_; }
    unsigned width() const { return static_cast<unsigned>(kind_); }

    // The first `c` at or after `from`, the last one before `to`; npos when there is none.
    std::size_t find(char32_t c, std::size_t from = 0) const;
    std::size_t rfind(char32_t c, std::size_t to = npos) const;

private:
    PyObject* text_;
    const void* data_;
    std::size_t size_;
    int kind_;
};

// A code point as str.isspace(), str.isdigit() and str.isalnum() judge one.
inline bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(c); }
inline bool is_digit(char32_t c) { return Py_UNICODE_ISDIGIT(c); }
inline bool is_alnum(char32_t c) { return Py_UNICODE_ISALNUM(c); }

// len(text) of a str.
inline std::size_t text_length(py::handle text) { return static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())); }
// True for a str that is empty or holds whitespace only.
bool is_blank(py::handle text);

// text[start:end] of a str.
py::str substring(py::handle text, std::size_t start, std::size_t end);
// first + second of two strs.
py::str concat(py::handle first, py::handle second);

// The UTF-8 form of a str, kept by the str for its life: UnicodeEncodeError for a lone surrogate.
std::string_view utf8_view(py::handle text);
// The same, or nothing (and no error set) for a text with a lone surrogate.
std::optional<std::string_view> encodable_utf8_view(py::handle text);
// UTF-8 that carries a lone surrogate as its three bytes, as the "surrogatepass" handler writes it.
std::string utf8_with_surrogates(py::handle text);
// Raises the UnicodeEncodeError that str.encode() gives for a text UTF-8 cannot carry.
[[noreturn]] void raise_encoding_error(py::handle text);

// `bytes` decoded as UTF-8; UnicodeDecodeError when they are not UTF-8.
py::str decode_utf8(std::string_view bytes);
// A name from the file system, decoded as os.fsdecode() decodes it.
py::str decode_file_name(std::string_view native);

}  // namespace qm
