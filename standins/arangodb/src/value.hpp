#pragma once
// AQL values: immutable JSON trees shared by pointer, so documents flow through a query uncopied.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace arangodb_standin {

using Json = nlohmann::ordered_json;
using Val = std::shared_ptr<const Json>;

Val make_val(Json value);
const Val& null_val();
const Val& bool_val(bool value);
const Json& null_json();

// A member of a shared value, kept alive by its parent without a copy.
Val member_of(const Val& parent, const Json& member);
// The value as one to keep: a scalar is copied out of whatever holds it, so that a result row
// read from a document (`RETURN d._key`) does not keep the whole unpacked document alive for as
// long as the rows wait for the client.
Val detached(Val value);

// AQL's type order: null < bool < number < string < array < object.
int type_rank(const Json& value);
// Three-way comparison with AQL's rules (missing array elements and object members count as null).
int compare(const Json& a, const Json& b);
inline bool equals(const Json& a, const Json& b) { return compare(a, b) == 0; }

bool truthy(const Json& value);
double to_double(const Json& value);       // AQL TO_NUMBER
std::string to_text(const Json& value);    // AQL TO_STRING
Json number_json(double value);            // integral results stay integers; NaN and infinities become null
// Truncates toward zero, saturating at the int64 bounds (NaN gives 0): a plain cast of a double
// outside the range is undefined.
std::int64_t saturating_int(double value);
std::string canonical(const Json& value);  // equal values give equal texts (keys sorted, 1 == 1.0)
void append_canonical(const Json& value, std::string& out);
const char* type_name(const Json& value);

// JSON text as the library writes it compactly (invalid UTF-8 replaced), only faster.
void append_json(std::string& out, const Json& value);
void append_json_string(std::string& out, std::string_view text);
std::string json_text(const Json& value);

// Parse text as JSON with a nesting bound; throws ArangoError 600 on malformed input.
Json parse_json(std::string_view text, int max_depth = 64);
// Whether text is one JSON value, checked without building it.
bool well_formed_json(std::string_view text);
// Decodes MessagePack written by Json::to_msgpack.
Json parse_msgpack(std::string_view bytes);
// Appends the MessagePack Json::to_msgpack writes for `value`.
void append_msgpack(std::string& out, const Json& value);

// Objects keep their members in insertion order in a vector whose growth copies every member,
// so code that builds an object of known size reserves it first.
void reserve_members(Json& object, std::size_t count);

// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace arangodb_standin
