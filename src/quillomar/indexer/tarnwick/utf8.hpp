// UTF-8 from the code points of a str as the interpreter stores them, so texts can be encoded on
// threads that do not hold the GIL.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::tarnwick {

// A str's code points as CPython keeps them: read under the GIL, usable without it while the str
// lives, since a str never changes.
struct CodePoints {
    const void* data = nullptr;
    std::size_t length = 0;
    unsigned width = 1;  // bytes per code point: 1, 2 or 4
    bool ascii = false;  // every code point is below 0x80, so the stored bytes are the UTF-8 form

    std::size_t stored_bytes() const { return length * width; }
};

// The UTF-8 form of `text`: the stored bytes themselves for ASCII, else written into `buffer`.
// Nothing when the text holds a surrogate code point, which UTF-8 cannot carry.
std::optional<std::string_view> utf8_of(const CodePoints& text, std::string& buffer);

}  // namespace qm::tarnwick
