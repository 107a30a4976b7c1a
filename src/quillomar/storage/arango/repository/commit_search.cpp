// Commit searches: by changed file, by words of the message and summary, and by meaning. The first
// two are one server query each; the search by meaning fetches the newest candidates with their
// embeddings and ranks them here by cosine similarity, reading the numbers straight out of the
// driver's lists into doubles.
#include "client.hpp"
#include "queries.hpp"

#include "common/py.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <vector>

namespace qm::arango {

namespace {

constexpr long long MIN_CANDIDATES = 100;
constexpr long long CANDIDATES_PER_RESULT = 10;

// --- cosine ranking on plain doubles ---------------------------------------------------------------

// Cosine similarity over the common prefix of the two vectors; 0.0 when either is empty or zero.
double cosine(std::span<const double> a, std::span<const double> b) {
    std::size_t n = std::min(a.size(), b.size());
    double dot = 0.0, norm_a = 0.0, norm_b = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        norm_a += a[i] * a[i];
        norm_b += b[i] * b[i];
    }
    if (n == 0 || !(norm_a > 0.0) || !(norm_b > 0.0)) return 0.0;
    return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

// Candidate positions by score, best first; equal scores keep their order, and a NaN score (from
// non-finite components) ranks last instead of breaking the ordering.
std::vector<std::size_t> ranked(const std::vector<double>& scores) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    auto rank = [&](std::size_t i) {
        return std::isnan(scores[i]) ? -std::numeric_limits<double>::infinity() : scores[i];
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return rank(x) > rank(y); });
    return order;
}

// The length of seq[:limit] for a sequence of `size` items.
std::size_t slice_length(std::size_t size, long long limit) {
    long long n = static_cast<long long>(size);
    long long end = limit >= 0 ? std::min(limit, n) : std::max(0LL, n + limit);
    return static_cast<std::size_t>(end);
}

// --- reading numbers out of Python values ----------------------------------------------------------

// Clears a failed conversion; anything that is not an ordinary Exception (KeyboardInterrupt) goes on.
void clear_conversion_error() {
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return;
    }
    throw py::error_already_set();
}

// float(item) without creating a float for the common cases; false with the error set on failure.
bool as_double(PyObject* item, double& out) {
    if (PyFloat_CheckExact(item)) {
        out = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (PyLong_CheckExact(item)) {
        out = PyLong_AsDouble(item);
        return !(out == -1.0 && PyErr_Occurred());
    }
    PyObject* number = PyNumber_Float(item);
    if (!number) return false;
    out = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return true;
}

// A candidate's stored embedding: a non-empty list whose every element converts; false skips it.
bool read_candidate(PyObject* embedding, std::vector<double>& out) {
    out.clear();
    if (!PyList_Check(embedding)) return false;
    Py_ssize_t size = PyList_GET_SIZE(embedding);
    out.resize(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (!as_double(PyList_GET_ITEM(embedding, i), out[static_cast<std::size_t>(i)])) {
            clear_conversion_error();
            return false;
        }
    }
    return size > 0;
}

// The query vector, converted as far as it converts. Like float() applied component by component
// while scoring, a bad component fails the search only once a candidate reaches it.
struct QueryVector {
    std::vector<double> values;  // the components before the first one that fails
    py::object failure;          // that component's conversion error, or None

    std::span<const double> prefix_for(std::size_t candidate_size) const {
        if (candidate_size > values.size() && !failure.is_none()) {
            PyErr_SetRaisedException(py::object(failure).release().ptr());
            throw py::error_already_set();
        }
        return std::span<const double>(values).first(std::min(candidate_size, values.size()));
    }
};

bool read_buffer(py::handle source, std::vector<double>& out) {
    if (!PyObject_CheckBuffer(source.ptr())) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(source.ptr(), &view, PyBUF_FORMAT | PyBUF_ND) != 0) {
        PyErr_Clear();
        return false;
    }
    std::string format = view.format ? view.format : "B";
    bool read = view.ndim == 1 && (format == "d" || format == "f" || format == "<d" || format == "<f" ||
                                   format == "=d" || format == "=f");
    if (read) {
        Py_ssize_t count = view.shape[0];
        out.resize(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            out[static_cast<std::size_t>(i)] = format.back() == 'd' ? static_cast<const double*>(view.buf)[i]
                                                                    : static_cast<const float*>(view.buf)[i];
        }
    }
    PyBuffer_Release(&view);
    return read;
}

QueryVector read_query(py::handle embedding) {
    QueryVector query{{}, py::none()};
    if (read_buffer(embedding, query.values)) return query;
    py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(embedding.ptr(), "embedding must be a sequence"));
    if (!items) throw py::error_already_set();
    Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** elements = PySequence_Fast_ITEMS(items.ptr());
    query.values.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        double value = 0.0;
        if (!as_double(elements[i], value)) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            query.failure = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
            break;
        }
        query.values.push_back(value);
    }
    return query;
}

bool is_empty_sequence(py::handle value) { return value.is_none() || py::len(value) == 0; }

// --- rows -------------------------------------------------------------------------------------------

py::dict bindings_for_file(py::handle file_path) {
    py::dict bind_vars;
    bind_vars["file_path"] = file_path;
    bind_vars["filename"] = file_name_of(file_path);
    return bind_vars;
}

py::object get(py::handle row, const char* name, py::handle fallback) { return row.attr("get")(name, fallback); }

py::dict scored_row(py::handle candidate, double score) {
    py::str empty("");
    py::dict row;
    row["sha"] = get(candidate, "sha", empty);
    row["message"] = get(candidate, "message", empty);
    row["summary"] = get(candidate, "summary", py::none());
    row["author"] = get(candidate, "author", empty);
    row["timestamp"] = get(candidate, "timestamp", empty);
    row["matched_files"] = get(candidate, "matched_files", py::list());
    row["semantic_score"] = score;
    return row;
}

// Python's str.split(): runs of white space separate, and one-character pieces are not words.
py::list query_words(py::handle normalised) {
    py::list words;
    for (py::handle piece : normalised.attr("split")()) {
        if (PyUnicode_GET_LENGTH(piece.ptr()) > 1) words.append(piece);
    }
    return words;
}

}  // namespace

py::list ArangoClient::get_commits_for_file(py::object file_path, py::object limit, py::object repo) {
    py::dict bind_vars = bindings_for_file(file_path);
    bind_vars["limit"] = limit;
    bind_vars["repo"] = repo;
    return aql_dicts(py::str(queries::commits_for_file), bind_vars);
}

py::list ArangoClient::search_commits_text(py::object file_path, py::object query, py::object limit,
                                           py::object repo) {
    py::dict bind_vars = bindings_for_file(file_path);
    if (!PyUnicode_Check(query.ptr())) throw py::type_error("query must be text");
    py::object normalised = query.attr("strip")().attr("lower")();
    if (PyUnicode_GET_LENGTH(normalised.ptr()) == 0) return get_commits_for_file(file_path, limit, repo);

    py::list words = query_words(normalised);
    const char* aql = queries::commits_for_file_by_substring;
    if (words.size() <= 1) {
        bind_vars["q"] = normalised;
    } else {
        aql = queries::commits_for_file_by_words;
        bind_vars["words"] = words;
        bind_vars["min_word_matches"] = words.size() / 2;
    }
    bind_vars["limit"] = limit;
    bind_vars["repo"] = repo;
    return aql_dicts(py::str(aql), bind_vars);
}

py::list ArangoClient::search_commits_semantic(py::object file_path, py::object query_embedding, py::object limit,
                                               py::object repo) {
    if (is_empty_sequence(query_embedding)) return py::list();
    py::object limit_number = py::reinterpret_steal<py::object>(PyNumber_Index(limit.ptr()));
    if (!limit_number) throw py::error_already_set();
    long long wanted = qm::to_int(limit_number);
    QueryVector query = read_query(query_embedding);

    py::dict bind_vars;
    bind_vars["repo"] = repo;
    bind_vars["file_path"] = file_path;
    bind_vars["filename"] = PyUnicode_Check(file_path.ptr()) && PyUnicode_GET_LENGTH(file_path.ptr()) > 0
                                ? file_name_of(file_path)
                                : py::str("");
    bind_vars["candidate_limit"] = std::max(wanted * CANDIDATES_PER_RESULT, MIN_CANDIDATES);
    py::list candidates = aql_dicts(py::str(queries::commit_candidates_by_meaning), bind_vars);

    std::vector<py::handle> scored;
    std::vector<double> scores;
    std::vector<double> embedding;
    py::str embedding_field("embedding");
    for (py::handle candidate : candidates) {
        PyObject* stored = PyDict_GetItemWithError(candidate.ptr(), embedding_field.ptr());
        if (!stored) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (!read_candidate(stored, embedding)) continue;
        scores.push_back(cosine(query.prefix_for(embedding.size()), embedding));
        scored.push_back(candidate);
    }

    std::vector<std::size_t> order = ranked(scores);
    py::list rows;
    for (std::size_t i = 0, n = slice_length(order.size(), wanted); i < n; ++i) {
        rows.append(scored_row(scored[order[i]], scores[order[i]]));
    }
    return rows;
}

double ArangoClient::cosine_similarity(py::handle a, py::handle b) {
    if (is_empty_sequence(a) || is_empty_sequence(b)) return 0.0;
    std::size_t n = std::min(py::len(a), py::len(b));
    std::vector<double> left(n), right(n);
    for (std::size_t i = 0; i < n; ++i) {
        py::object x = a[py::int_(i)];
        py::object y = b[py::int_(i)];
        if (!as_double(x.ptr(), left[i]) || !as_double(y.ptr(), right[i])) throw py::error_already_set();
    }
    return cosine(left, right);
}

}  // namespace qm::arango
