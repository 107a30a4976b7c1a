// An upsert body (a list of points, each with an id, vectors and a payload) read straight into
// columns, so that a batch's numbers never become one interpreter object each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qdrant_reader {

using PointId = std::variant<std::uint64_t, std::string>;

struct DenseColumn {
    std::string name;
    std::vector<std::size_t> positions;  // the points that carry this vector, ascending
    std::size_t width = 0;
    std::vector<double> values;  // one row of `width` per position
};

struct SparseColumn {
    std::string name;
    std::vector<std::size_t> positions;
    std::vector<std::int64_t> lengths;  // one per position
    std::vector<std::int64_t> indices;  // end to end, as sent
    std::vector<double> values;
};

struct UpsertColumns {
    std::vector<PointId> ids;
    std::vector<std::string> payloads;  // compact JSON, "{}" for a missing one
    bool unnamed = false;               // the points came with a bare vector
    std::vector<DenseColumn> dense;     // in the order the names first appear
    std::vector<SparseColumn> sparse;
    std::optional<std::string> update_filter;  // compact JSON
};

// The columns, or nothing when the body is not exactly the shape read here (the caller's own
// parse then decides, and answers any fault as it always has).
std::optional<UpsertColumns> read_upsert(std::string_view body);

}  // namespace qdrant_reader
