#include "filters.hpp"

#include "common/py.hpp"
#include "support.hpp"

#include <stdexcept>
#include <utility>

namespace qm::qdrant {
namespace {

Condition equals(std::string key, py::handle value) {
    return {Condition::Kind::equals, std::move(key), py::reinterpret_borrow<py::object>(value)};
}

std::string key_text(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) {
        throw py::type_error(std::string("filter keys must be text, not ") + Py_TYPE(key.ptr())->tp_name);
    }
    return key.cast<std::string>();
}

Condition search_condition(py::handle key, py::handle value) {
    // Only a list (or a subclass) means "any of"; a tuple or a set is one value like any other.
    Condition::Kind kind = PyList_Check(value.ptr()) ? Condition::Kind::equals_any : Condition::Kind::equals;
    return {kind, key_text(key), py::reinterpret_borrow<py::object>(value)};
}

py::object condition_model(const Condition& condition) {
    const Models& m = models();
    switch (condition.kind) {
    case Condition::Kind::equals:
        return m.field_condition(py::arg("key") = condition.key,
                                 py::arg("match") = m.match_value(py::arg("value") = condition.value));
    case Condition::Kind::equals_any:
        return m.field_condition(py::arg("key") = condition.key,
                                 py::arg("match") = m.match_any(py::arg("any") = condition.value));
    case Condition::Kind::is_empty:
        return m.is_empty_condition(py::arg("is_empty") = m.payload_field(py::arg("key") = condition.key));
    case Condition::Kind::is_null:
        return m.is_null_condition(py::arg("is_null") = m.payload_field(py::arg("key") = condition.key));
    case Condition::Kind::less_than:
        return m.field_condition(py::arg("key") = condition.key,
                                 py::arg("range") = m.range(py::arg("lt") = condition.bound));
    }
    throw std::logic_error("unknown condition kind");
}

py::list condition_models(const std::vector<Condition>& conditions) {
    py::list result(conditions.size());
    for (size_t i = 0; i < conditions.size(); ++i) result[i] = condition_model(conditions[i]);
    return result;
}

}  // namespace

Selection search_selection(py::handle filters) {
    Selection selection;
    if (filters.is_none() || !qm::truthy(filters)) return selection;
    if (PyDict_Check(filters.ptr())) {
        PyObject *key, *value;
        Py_ssize_t position = 0;
        while (PyDict_Next(filters.ptr(), &position, &key, &value)) {
            selection.must.push_back(search_condition(key, value));
        }
        return selection;
    }
    for (py::handle item : filters.attr("items")()) {
        py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
        if (pair.size() != 2) throw py::value_error("filter entries must be pairs of a key and a value");
        selection.must.push_back(search_condition(pair[0], pair[1]));
    }
    return selection;
}

Selection file_selection(py::handle path, py::handle repo) {
    Selection selection;
    selection.must.push_back(equals("file", path));
    if (!repo.is_none() && qm::truthy(repo)) selection.must.push_back(equals("repo", repo));
    return selection;
}

Selection repo_selection(py::handle repo) {
    Selection selection;
    selection.must.push_back(equals("repo", repo));
    return selection;
}

Selection replaceable_by_token(double token) {
    Selection selection;
    selection.should.push_back({Condition::Kind::is_empty, "lock_token", py::none()});
    selection.should.push_back({Condition::Kind::is_null, "lock_token", py::none()});
    selection.should.push_back({Condition::Kind::less_than, "lock_token", py::none(), token});
    return selection;
}

py::object to_model(const Selection& selection) {
    if (selection.empty()) return py::none();
    py::dict clauses;
    if (!selection.must.empty()) clauses["must"] = condition_models(selection.must);
    if (!selection.should.empty()) clauses["should"] = condition_models(selection.should);
    return models().filter(**clauses);
}

}  // namespace qm::qdrant
