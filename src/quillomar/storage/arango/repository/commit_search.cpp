// Commit searches: by changed file, by words of the message and summary, and by meaning. The first
// two are one server query each; the search by meaning fetches the newest candidates with their
// embeddings and ranks them here by cosine similarity, reading the numbers straight out of the
// driver's lists into doubles.
#include "client.hpp"
#include "queries.hpp"

#include "common/py.hpp"
#include "common/text.hpp"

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

// The query vector, converted as far as it converts. Like float() applied component by component
// while scoring, a bad component fails the search only once a candidate reaches it.
struct QueryVector {
    std::vector<double> values;  // the components before the first one that fails
    py::object failure;          // that component's conversion error, or None

    std::span<const double> prefix_for(std::size_t candidate_size) const {
        if (candidate_size > values.size() && !failure.is_none()) qm::raise_exception(failure);
        return std::span<const double>(values).first(std::min(candidate_size, values.size()));
    }
};

QueryVector read_query(py::handle embedding) {
    QueryVector query{{}, py::none()};
    if (qm::buffer_of_doubles(embedding, query.values)) return query;
    query.failure = qm::sequence_of_doubles(embedding, query.values);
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
        if (qm::text_length(piece) > 1) words.append(piece);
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
    if (!qm::is_text(query)) throw py::type_error("query must be text");
    py::object normalised = query.attr("strip")().attr("lower")();
    if (qm::text_length(normalised) == 0) return get_commits_for_file(file_path, limit, repo);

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
    py::object limit_number = qm::as_index(limit);
    long long wanted = qm::to_int(limit_number);
    QueryVector query = read_query(query_embedding);

    py::dict bind_vars;
    bind_vars["repo"] = repo;
    bind_vars["file_path"] = file_path;
    bind_vars["filename"] = qm::is_text(file_path) && qm::text_length(file_path) > 0
                                ? file_name_of(file_path)
                                : py::str("");
    bind_vars["candidate_limit"] = std::max(wanted * CANDIDATES_PER_RESULT, MIN_CANDIDATES);
    py::list candidates = aql_dicts(py::str(queries::commit_candidates_by_meaning), bind_vars);

    std::vector<py::handle> scored;
    std::vector<double> scores;
    std::vector<double> embedding;
    static const qm::Name EMBEDDING{"embedding"};
    for (py::handle candidate : candidates) {
        py::object stored = qm::item_or_empty(candidate, EMBEDDING);
        // A candidate without a non-empty list of numbers is skipped.
        if (!stored || !qm::list_of_doubles(stored, embedding)) continue;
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
        left[i] = qm::as_double(a[py::int_(i)]);
        right[i] = qm::as_double(b[py::int_(i)]);
    }
    return cosine(left, right);
}

}  // namespace qm::arango
