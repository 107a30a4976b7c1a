// Arrays of numbers written as JSON text, each number in the shortest form that reads back as
// the same value of its own width: a float32 as the server that stores float32 writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qdrant_writer {

void append_json_array(std::string& out, std::span<const float> values);
void append_json_array(std::string& out, std::span<const double> values);
void append_json_array(std::string& out, std::span<const std::uint32_t> values);
void append_json_array(std::string& out, std::span<const std::int64_t> values);

}  // namespace qdrant_writer
