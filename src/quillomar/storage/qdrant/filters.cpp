#include "filters.hpp"

#include "common/py.hpp"
#include "common/text.hpp"
#include "support.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qm::qdrant {
namespace {

Condition equals(std::string key, py::handle value) {
    return {Condition::Kind::equals, std::move(key), py::reinterpret_borrow<py::object>(value)};
}

constexpr const char* ACCEPTED_VALUES = "a text, an integer or a boolean, or a list of texts or of integers";

bool is_key_char(char32_t c) { return qm::is_alnum(c) || c == '_' || c == '-'; }

// A payload field path as the vector database reads one: keys joined by ".", each a run of
// letters, digits, "_" and "-" or a quoted text, each followed by any number of "[]" or "[n]".
bool is_field_path(py::handle key) {
    const qm::TextView text(key);
    const std::size_t length = text.size();
    std::size_t i = 0;
    while (i < length) {
        if (text[i] == '"') {
            std::size_t close = text.find('"', i + 1);
            if (close == qm::TextView::npos) return false;
            i = close + 1;
        } else {
            const std::size_t start = i;
            while (i < length && is_key_char(text[i])) ++i;
            if (i == start) return false;
        }
        while (i < length && text[i] == '[') {
            std::uint64_t index = 0;
            for (++i; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
                const std::uint64_t digit = text[i] - '0';
                if (index > (UINT64_MAX - digit) / 10) return false;
                index = index * 10 + digit;
            }
            if (i == length || text[i] != ']') return false;
            ++i;
        }
        if (i == length) return true;
        if (text[i] != '.' || i + 1 == length) return false;
        ++i;
    }
    return false;  // the empty path
}

std::string key_text(py::handle key) {
    if (!qm::is_text(key)) qm::raise_wrong_type("filter keys", "text", key);
    if (!is_field_path(key)) {
        qm::raise_value_error("filter key " + qm::to_str(py::repr(key)) +
                              " is not a payload field: keys of letters, digits, '_' or '-' (or quoted), joined by "
                              "'.', each optionally followed by [] or [n]");
    }
    return key.cast<std::string>();
}

// Items all texts, or all integers; the client's any-of match takes no other list.
bool is_choice_list(py::handle list) {
    std::optional<bool> texts;  // what the first item is, the others must be
    for (py::handle item : list) {
        if (!texts) texts = qm::is_text(item);
        if (*texts ? !qm::is_text(item) : !qm::is_integer(item)) return false;
    }
    return true;
}

Condition search_condition(py::handle key, py::handle value) {
    std::string name = key_text(key);
    // Only a list (or a subclass) means "any of"; a tuple or a set is one value like any other.
    const bool choices = qm::is_list(value);
    const bool accepted = choices ? is_choice_list(value) : qm::is_text(value) || qm::is_int(value);
    if (!accepted) {
        std::string got = choices ? "a list holding " + qm::to_str(py::repr(value)) : qm::to_str(py::repr(value));
        if (got.size() > 200) got = got.substr(0, 200) + "...";
        throw py::type_error("filter " + qm::to_str(py::repr(key)) + " accepts " + ACCEPTED_VALUES + "; got " + got);
    }
    return {choices ? Condition::Kind::equals_any : Condition::Kind::equals, std::move(name),
            py::reinterpret_borrow<py::object>(value)};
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
    if (qm::is_dict(filters)) {
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(filters)) {
            selection.must.push_back(search_condition(key, value));
        }
        return selection;
    }
    py::object items = qm::getattr_or(filters, "items", py::none());
    if (items.is_none()) qm::raise_wrong_type("filters", "a map from payload field to value", filters);
    for (py::handle item : items()) {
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
