#include "vectors.hpp"

#include "common/py.hpp"

namespace qm::qdrant {

py::object sparse_values(py::handle vector) {
    if (qm::is_dict(vector)) return qm::get_or_none(vector, "values");
    return qm::getattr_or(vector, "values", py::none());
}

void raise_non_finite(const std::string& vector, py::handle values, std::size_t position) {
    py::object value = values[py::int_(position)];
    qm::raise_value_error(vector + " holds " + qm::to_str(py::repr(value)) + " at position " +
                          std::to_string(position) + "; vectors take finite numbers only");
}

}  // namespace qm::qdrant
