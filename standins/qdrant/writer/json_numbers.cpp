#include "json_numbers.hpp"

#include <charconv>
#include <cstring>
#include <type_traits>

namespace qdrant_writer {
namespace {

// A float, a double or a 64-bit integer in its shortest form takes at most 24 characters, and
// a whole float 2 more for its fraction: with the comma before it, within 32.
constexpr std::size_t kNumberRoom = 31;

// Shortest round trip for the value's own type; a whole number keeps a fraction, so that it
// reads back as a float and not as an integer.
template <typename T>
char* write_number(char* at, T value) {
    char* const end = std::to_chars(at, at + kNumberRoom, value).ptr;
    if constexpr (std::is_floating_point_v<T>) {
        const auto length = static_cast<std::size_t>(end - at);
        if (std::memchr(at, '.', length) == nullptr && std::memchr(at, 'e', length) == nullptr) {
            std::memcpy(end, ".0", 2);
            return end + 2;
        }
    }
    return end;
}

template <typename T>
char* write_array(char* at, std::span<const T> values) {
    *at++ = '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            *at++ = ',';
        }
        at = write_number(at, values[i]);
    }
    *at++ = ']';
    return at;
}

}  // namespace

char* write_json_array(char* at, std::span<const float> values) { return write_array(at, values); }
char* write_json_array(char* at, std::span<const double> values) { return write_array(at, values); }
char* write_json_array(char* at, std::span<const std::uint32_t> values) { return write_array(at, values); }
char* write_json_array(char* at, std::span<const std::int64_t> values) { return write_array(at, values); }

}  // namespace qdrant_writer
