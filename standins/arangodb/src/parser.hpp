#pragma once
// AQL text to ParsedQuery. Bind parameters are substituted while parsing, so unused or missing
// ones are reported before anything runs.
#include <string_view>

#include "ast.hpp"

namespace arangodb_standin {

struct ParseLimits {
    std::size_t max_query_bytes = 1 << 20;
    int max_depth = 200;
    // Rows pass from each operation to the next by a call, so operations nest like expressions.
    int max_operations = 2000;
};

ParsedQuery parse_query(std::string_view text, Json bind_vars, const ParseLimits& limits = {});

}  // namespace arangodb_standin
