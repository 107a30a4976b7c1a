#include "redis_cache.hpp"

#include "common/py.hpp"
#include "common/text.hpp"
#include "support.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::redis {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += separator;
        joined += parts[i];
    }
    return joined;
}

// Python's display of a value, except that maps and sets list their members sorted, so that
// equal filter values always give equal keys whatever order they were built in. For texts,
// numbers, booleans, None and lists this is exactly str(value).
std::string value_text(py::handle value, bool nested);

bool is_shown_container(py::handle value) {
    return qm::is_exact_dict(value) || qm::is_exact_list(value) || qm::is_exact_tuple(value) ||
           qm::is_exact_set(value) || qm::is_exact_frozenset(value);
}

std::string container_text(py::handle value) {
    qm::RecursionGuard depth(" while building a search key");
    // A list or map that contains itself shows as "[...]" or "{...}", as str() shows it.
    qm::ReprCycleGuard cycle(value);
    if (cycle.seen_before()) return qm::is_exact_dict(value) ? "{...}" : "[...]";
    if (qm::is_exact_dict(value)) {
        std::vector<std::pair<std::string, std::string>> items;
        for (auto [k, v] : py::reinterpret_borrow<py::dict>(value)) {
            items.emplace_back(value_text(k, true), value_text(v, true));
        }
        std::sort(items.begin(), items.end());
        std::vector<std::string> parts;
        for (auto& [k, v] : items) parts.push_back(k + ": " + v);
        return "{" + join(parts, ", ") + "}";
    }
    if (qm::is_exact_list(value) || qm::is_exact_tuple(value)) {
        std::vector<std::string> parts;
        for (py::handle element : value) parts.push_back(value_text(element, true));
        if (qm::is_exact_list(value)) return "[" + join(parts, ", ") + "]";
        return "(" + join(parts, ", ") + (parts.size() == 1 ? ",)" : ")");
    }
    if (qm::is_exact_set(value) || qm::is_exact_frozenset(value)) {
        std::vector<std::string> parts;
        for (py::handle element : value) parts.push_back(value_text(element, true));
        std::sort(parts.begin(), parts.end());
        const bool frozen = qm::is_exact_frozenset(value);
        if (parts.empty()) return frozen ? "frozenset()" : "set()";
        std::string members = "{" + join(parts, ", ") + "}";
        return frozen ? "frozenset(" + members + ")" : members;
    }
    return {};
}

std::string value_text(py::handle value, bool nested) {
    if (is_shown_container(value)) return container_text(value);
    return nested ? py::repr(value).cast<std::string>() : qm::to_str(value);
}

// The UTF-8 of a str itself, read in place; nothing for other values, and for a text UTF-8
// cannot encode (str() of it then raises as it always did).
std::optional<std::string_view> plain_text(py::handle value) {
    if (!qm::is_exact_text(value)) return std::nullopt;
    return qm::encodable_utf8_view(value);
}

// Whether `text` at `at` is one element of a list, tuple or set display: behind its opening
// bracket or a ", ", and in front of a "," or its closing bracket.
bool is_display_element(std::string_view text, size_t at, size_t length) {
    const bool opens = at > 0 && std::string_view("[({").find(text[at - 1]) != std::string_view::npos;
    const bool follows = at > 1 && text.substr(at - 2, 2) == ", ";
    const size_t end = at + length;
    const bool closes = end < text.size() && std::string_view(",])}").find(text[end]) != std::string_view::npos;
    return (opens || follows) && closes;
}

// Whether the repository filter whose value starts at `value` can admit the repository: its value
// is the name itself (a text filter), or a list, tuple or set of values that holds it.
bool filter_admits(std::string_view key, size_t value, std::string_view name, std::string_view element) {
    std::string_view rest = key.substr(value);
    if (rest.starts_with(name) && (rest.size() == name.size() || rest[name.size()] == ':')) return true;
    if (rest.empty() || (std::string_view("[({").find(rest[0]) == std::string_view::npos &&
                         !rest.starts_with("frozenset("))) {
        return false;
    }
    for (size_t at = rest.find(element); at != std::string_view::npos; at = rest.find(element, at + 1)) {
        if (is_display_element(rest, at, element.size())) return true;
    }
    return false;
}

// Whether the cached search under `key` can hold results of the repository: a search without a
// repository filter covers every repository, and one with it covers the repositories it names. A
// query may itself contain ":repo=", so every such pair is read, and any that admits the
// repository selects the key: a needless deletion costs one cache miss, a missed one serves
// deleted files.
bool key_can_include(std::string_view key, std::string_view name, std::string_view element) {
    constexpr std::string_view marker = ":repo=";
    bool filtered = false;
    for (size_t at = key.find(marker); at != std::string_view::npos; at = key.find(marker, at + 1)) {
        filtered = true;
        if (filter_admits(key, at + marker.size(), name, element)) return true;
    }
    return !filtered;
}

constexpr std::array<const char*, 8> runtime_patterns = {
    "search:*", "quillomar:search:*", "lock:*", "quillomar:lock:*",
    "index_lock:*", "quillomar:index_lock:*", "lock_token:*", "quillomar:lock_token:*",
};

}  // namespace

std::string RedisCache::search_key(py::handle query, py::handle search_type, py::handle named) {
    // A cached search makes its key on every call, so plain texts are read where they lie and only
    // other values are turned into text here.
    struct Pair {
        py::object name;  // kept, so the views below stay valid whatever str() of a value does
        py::object value;
        std::string_view name_text;
        std::string_view value_text;
    };
    const std::size_t count = py::len(named);
    std::vector<std::string> made;
    made.reserve(2 * count + 2);  // never grows, so views of its texts stay valid
    auto text = [&made](py::handle value, bool as_value) -> std::string_view {
        if (std::optional<std::string_view> in_place = plain_text(value)) return *in_place;
        return made.emplace_back(as_value ? value_text(value, false) : qm::to_str(value));
    };
    std::vector<Pair> pairs;
    pairs.reserve(count);
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(named)) {
        Pair& pair =
            pairs.emplace_back(py::reinterpret_borrow<py::object>(name), py::reinterpret_borrow<py::object>(value));
        pair.name_text = text(pair.name, false);
        pair.value_text = text(pair.value, true);
    }
    // UTF-8 byte order is code point order, so this sorts names as the host sorts texts.
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.name_text < b.name_text; });
    const std::string_view type_text = text(search_type, false);
    const std::string_view query_text = text(query, false);
    std::size_t size = 9 + type_text.size() + query_text.size();
    for (const Pair& pair : pairs) size += pair.name_text.size() + pair.value_text.size() + 2;
    std::string key;
    key.reserve(size);
    key += "search:";
    key += type_text;
    key += ':';
    key += query_text;
    key += ':';
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) key += ':';
        key += pairs[i].name_text;
        key += '=';
        key += pairs[i].value_text;
    }
    return key;
}

py::str RedisCache::make_search_key(py::object query, py::object search_type, py::kwargs named) const {
    return py::str(search_key(query, search_type, named));
}

qm::Coro RedisCache::get_search_results(py::object query, py::object search_type, py::kwargs named) {
    co_return co_await search_lookup(query, search_type, std::move(named));
}

qm::Coro RedisCache::cache_search_results(py::object query, py::object search_type, py::object results,
                                          py::kwargs named) {
    co_return co_await search_store(query, search_type, results, std::move(named));
}

qm::Coro RedisCache::search_lookup(py::handle query, py::handle search_type, py::dict named) {
    return get(py::str(search_key(query, search_type, named)));
}

qm::Coro RedisCache::search_store(py::handle query, py::handle search_type, py::handle results, py::dict named) {
    return set(py::str(search_key(query, search_type, named)), py::reinterpret_borrow<py::object>(results),
               py::none());
}

qm::Coro RedisCache::invalidate_search_cache(py::object repo) {
    if (repo.is_none()) co_return co_await delete_pattern(py::str("search:*"));
    const std::string name = qm::to_str(repo);
    // A filter value inside a list shows as its display: quoted, with escapes.
    const std::string element = py::repr(repo).cast<std::string>();
    py::list selected;
    for (py::handle key : co_await scan_keys(py::str("search:*"))) {
        if (key_can_include(qm::to_str(key), name, element)) selected.append(key);
    }
    co_return co_await delete_keys(selected);
}

qm::Coro RedisCache::clear_all_runtime_state() {
    py::dict report;
    py::object total = py::int_(0);
    for (const char* pattern : runtime_patterns) {
        py::object deleted = co_await delete_pattern(py::str(pattern));
        report[pattern] = deleted;
        total = total + deleted;
    }
    report["total_deleted"] = total;
    co_return report;
}

}  // namespace qm::redis
