// Removing the relationship edges recorded on given lines of one file, all ranges in one query.
#include "client.hpp"
#include "queries.hpp"
#include "relationships/relationship_rules.hpp"

#include "common/py.hpp"

namespace qm::arango {

namespace {

// A (start, end) pair as Python unpacks it: exactly two values, each made a whole number by int().
LineRange line_range(py::handle pair) {
    py::tuple values(py::reinterpret_borrow<py::object>(pair));
    if (values.size() != 2) {
        qm::raise_value_error(values.size() < 2 ? "not enough values to unpack (expected 2, got " +
                                                       std::to_string(values.size()) + ")"
                                                 : "too many values to unpack (expected 2)");
    }
    return normalise_line_range(qm::to_int(values[0]), qm::to_int(values[1]));
}

}  // namespace

py::object ArangoClient::delete_relationships_by_file_and_line_ranges(py::object file_path, py::object line_ranges,
                                                                      py::object repo) {
    py::list ranges;
    for (py::handle pair : line_ranges) {
        LineRange range = line_range(pair);
        py::dict normalised;
        normalised["start"] = range.start;
        normalised["end"] = range.end;
        ranges.append(normalised);
    }
    if (ranges.empty()) return py::int_(0);
    py::dict bind_vars;
    bind_vars["file"] = file_path;
    bind_vars["repo"] = repo;
    bind_vars["ranges"] = ranges;
    return py::int_(py::len(aql_list(py::str(queries::remove_relationships_on_lines), bind_vars)));
}

}  // namespace qm::arango
