// Arrays of numbers written as JSON text, each number in the shortest form that reads back as
// the same value of its own width: a float32 as the server that stores float32 writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qdrant_writer {

// The most characters write_json_array writes for `count` numbers.
constexpr std::size_t json_array_room(std::size_t count) { return 2 + count * 32; }

// Writes the array at `at` (which has json_array_room(values.size()) characters) and returns the
// end of what it wrote.
char* write_json_array(char* at, std::span<const float> values);
char* write_json_array(char* at, std::span<const double> values);
char* write_json_array(char* at, std::span<const std::uint32_t> values);
char* write_json_array(char* at, std::span<const std::int64_t> values);

}  // namespace qdrant_writer
