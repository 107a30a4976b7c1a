#include "json_numbers.hpp"

#include <array>
#include <charconv>
#include <type_traits>
#include <string_view>
#include <system_error>

namespace qdrant_writer {
namespace {

// Shortest round trip for the value's own type; a whole number keeps a fraction, so that it
// reads back as a float and not as an integer.
template <typename T>
void append_number(std::string& out, T value) {
    std::array<char, 32> text;
    const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
    std::string_view written(text.data(), static_cast<std::size_t>(end - text.data()));
    out.append(written);
    if constexpr (std::is_floating_point_v<T>) {
        if (written.find_first_of(".e") == std::string_view::npos) {
            out.append(".0");
        }
    }
    (void)error;  // 32 characters hold any float, double or 64-bit integer
}

template <typename T>
void append_array(std::string& out, std::span<const T> values) {
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        append_number(out, values[i]);
    }
    out.push_back(']');
}

}  // namespace

void append_json_array(std::string& out, std::span<const float> values) { append_array(out, values); }
void append_json_array(std::string& out, std::span<const double> values) { append_array(out, values); }
void append_json_array(std::string& out, std::span<const std::uint32_t> values) { append_array(out, values); }
void append_json_array(std::string& out, std::span<const std::int64_t> values) { append_array(out, values); }

}  // namespace qdrant_writer
