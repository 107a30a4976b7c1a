// Reading the JSON requests of the core's callers: every field is checked for its type, so a
// malformed request is a BadRequest that names the field, never a library exception.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmcore {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Nesting deeper than this is a BadRequest: the library's serialiser and our readers recurse
// per level, and a request comes from outside.
constexpr int kMaxNesting = 512;

// Parses `text` and requires a JSON object; `what` names the request in error messages.
// Parsing takes time linear in the text. A string may carry a file name that is not UTF-8 the
// way Python hands one over: each byte that does not decode as a lone surrogate U+DC80..U+DCFF
// (os.fsdecode), written by json.dumps as a "\udcXX" escape; the string then holds that byte.
json parse_object(std::string_view text, const char* what);
json parse_value(std::string_view text, const char* what);
// The same, keeping the members in the order they were written.
ordered_json parse_ordered_object(std::string_view text, const char* what);

// Required and optional fields. An optional field that is absent or null gives nullopt.
std::string required_string(const json& object, const char* key);
std::optional<std::string> optional_string(const json& object, const char* key);
bool optional_bool(const json& object, const char* key, bool fallback);
std::optional<std::int64_t> optional_int(const json& object, const char* key);
std::vector<std::string> string_list(const json& object, const char* key);
// Paths inside the repository under `key`, normalised; BadRequest for one that leaves it.
std::vector<std::string> relative_path_list(const json& object, const char* key);
const json& required_object(const json& object, const char* key);
// The object under `key`, or nullptr when absent or null.
const json* optional_object(const json& object, const char* key);

// Text for Python: invalid UTF-8 (commit messages, author names) is replaced, never an error.
std::string dump(const json& value);

// Text for Python that keeps file names whole: a byte that is not part of well-formed UTF-8
// becomes the "\udcXX" escape that json.loads reads as os.fsdecode's lone surrogate, so
// os.fsencode gives back the name on disk, and parse_object reads it back as that byte.
std::string dump_keeping_names(const json& value);

}  // namespace qmcore
