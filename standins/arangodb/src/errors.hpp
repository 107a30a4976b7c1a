#pragma once
// Failures carry the HTTP status and the error number the driver turns into its exceptions.
#include <stdexcept>
#include <string>

namespace arangodb_standin {

class ArangoError : public std::runtime_error {
public:
    ArangoError(int http_code, int error_num, std::string message)
        : std::runtime_error(std::move(message)), http_code_(http_code), error_num_(error_num) {}
    int http_code() const { return http_code_; }
    int error_num() const { return error_num_; }

private:
    int http_code_;
    int error_num_;
};

namespace err {
constexpr int internal = 4;
constexpr int bad_parameter = 10;
constexpr int resource_limit = 32;
constexpr int forbidden = 11;
constexpr int corrupted_json = 600;
constexpr int conflict = 1200;
constexpr int document_not_found = 1202;
constexpr int data_source_not_found = 1203;
constexpr int document_handle_bad = 1205;
constexpr int duplicate_name = 1207;
constexpr int illegal_name = 1208;
constexpr int unique_constraint_violated = 1210;
constexpr int index_not_found = 1212;
constexpr int collection_type_invalid = 1218;
constexpr int document_key_bad = 1221;
constexpr int document_key_missing = 1226;
constexpr int document_type_invalid = 1227;
constexpr int database_not_found = 1228;
constexpr int database_name_invalid = 1229;
constexpr int use_system_database = 1230;
constexpr int invalid_edge_attribute = 1233;
constexpr int query_killed = 1500;
constexpr int query_parse = 1501;
constexpr int query_empty = 1502;
constexpr int query_number_out_of_range = 1504;
constexpr int query_variable_redeclared = 1511;
constexpr int query_variable_name_unknown = 1512;
constexpr int query_too_much_nesting = 1524;
constexpr int query_function_name_unknown = 1540;
constexpr int query_function_argument_number_mismatch = 1541;
constexpr int query_function_argument_type_mismatch = 1542;
constexpr int query_invalid_regex = 1543;
constexpr int query_bind_parameters_invalid = 1550;
constexpr int query_bind_parameter_missing = 1551;
constexpr int query_bind_parameter_undeclared = 1552;
constexpr int query_bind_parameter_type = 1553;
constexpr int query_division_by_zero = 1562;
constexpr int query_array_expected = 1563;
constexpr int query_invalid_date_value = 1572;
constexpr int query_fail_called = 1569;
constexpr int query_access_after_modification = 1579;
constexpr int cursor_not_found = 1600;
constexpr int graph_create_malformed_edge_definition = 1923;
constexpr int graph_not_found = 1924;
constexpr int graph_duplicate = 1925;
constexpr int graph_wrong_collection_type_vertex = 1927;
constexpr int graph_edge_collection_not_used = 1930;
constexpr int graph_collection_multi_use = 1920;
constexpr int graph_edge_definition_is_document = 1944;
constexpr int io_error = 1305;
}  // namespace err

inline ArangoError bad_parameter(std::string message) {
    return ArangoError(400, err::bad_parameter, std::move(message));
}
inline ArangoError parse_error(std::string message) {
    return ArangoError(400, err::query_parse, std::move(message));
}
inline ArangoError collection_not_found(const std::string& name) {
    return ArangoError(404, err::data_source_not_found, "collection or view not found: " + name);
}
inline ArangoError document_not_found() {
    return ArangoError(404, err::document_not_found, "document not found");
}

}  // namespace arangodb_standin
