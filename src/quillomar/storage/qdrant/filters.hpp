// Point selection as plain data: which payload fields must (or should) hold which values. The
// rules that build a selection work on these types; to_model() turns one into the client's
// Filter at the edge.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace qm::qdrant {
namespace py = pybind11;

struct Condition {
    enum class Kind {
        equals,      // the field equals `value`
        equals_any,  // the field equals one of the items of the list `value`
        is_empty,    // the field is missing, empty or null
        is_null,     // the field is null
        less_than,   // the field is a number below `bound`
    };
    Kind kind;
    std::string key;
    py::object value;  // equals, equals_any: the caller's value, unchanged
    double bound = 0;  // less_than
};

struct Selection {
    std::vector<Condition> must;    // all of them hold
    std::vector<Condition> should;  // at least one holds
    bool empty() const { return must.empty() && should.empty(); }
};

// A SearchFilters map (payload field -> a value, or a list of accepted values), in the map's order.
Selection search_selection(py::handle filters);

// The points of one path, in one repository when `repo` is truthy, else in every repository.
Selection file_selection(py::handle path, py::handle repo);

// The points whose `repo` equals `repo`, whatever its value.
Selection repo_selection(py::handle repo);

// The points a writer holding lock token `token` may replace: no token, or a smaller one.
Selection replaceable_by_token(double token);

// The client's Filter for `selection`, or None when it selects everything.
py::object to_model(const Selection& selection);

}  // namespace qm::qdrant
