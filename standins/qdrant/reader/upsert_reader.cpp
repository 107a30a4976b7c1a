/*
 * Parses an upsert body with simdjson and sorts its points into columns: ids, payloads, and one
 * column per vector name. The shape accepted is narrow, and any departure throws NotMine, which
 * read_upsert turns into an empty result, so a body is read whole or not at all. Reader goes
 * through the points in order and notes in each vector column which points it belongs to. Parsers
 * are borrowed from a shared pool, and what is returned must not refer to their memory.
 */
#include "upsert_reader.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

namespace qdrant_reader {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Anything outside the shape read here: the body goes back to the caller's parse.
struct NotMine {};

// The single way out for an unexpected shape; the exception drops the half-filled Reader, so no
// partial columns get out.
void require(bool condition) {
    if (!condition) {
        throw NotMine{};
    }
}

// The value as a T, when it is one.
template <typename T>
T as(element value) {
    T result{};
    require(value.get<T>().get(result) == simdjson::SUCCESS);
    return result;
}

// The object's fields by the names it may hold, each at most once.
template <std::size_t N>
std::array<std::optional<element>, N> fields(object value, const std::array<std::string_view, N>& names) {
    // Slots run parallel to names, so callers can unpack them in that order; an absent field
    // leaves its slot empty.
    std::array<std::optional<element>, N> found;
    for (auto [key, field] : value) {
        auto at = std::find(names.begin(), names.end(), key);
        // An unknown field makes the whole body unreadable here instead of being silently ignored.
        require(at != names.end());
        auto& slot = found[static_cast<std::size_t>(at - names.begin())];
        // A filled slot means the key came twice, and which one counts is not decided here.
        require(!slot);
        slot = field;
    }
    return found;
}

// A number as the interpreter's float of it: doubles as parsed (the parser rounds as the
// interpreter does, and refuses what overflows), integers through int64 as numpy converts them.
double number(element value) {
    switch (value.type()) {
    case element_type::DOUBLE:
        return as<double>(value);
    case element_type::INT64:
        return static_cast<double>(as<std::int64_t>(value));
    // Also reached by integers above the int64 maximum, which the parser types as UINT64, and by
    // booleans, strings and null.
    default:
        throw NotMine{};
    }
}

// Accepts only the hyphenated 8-4-4-4-12 form with lower-case hex digits; upper case, braces or
// missing hyphens are refused.
bool canonical_uuid(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

PointId point_id(element value) {
    switch (value.type()) {
    case element_type::INT64: {
        const std::int64_t id = as<std::int64_t>(value);
        // The parser types every integer that fits as INT64, so ordinary ids arrive here and only
        // those above the int64 maximum take the UINT64 case.
        require(id >= 0);
        return static_cast<std::uint64_t>(id);
    }
    case element_type::UINT64:
        return as<std::uint64_t>(value);
    case element_type::STRING: {
        const std::string_view text = as<std::string_view>(value);
        require(canonical_uuid(text));
        // Copied because the view points into the parser's buffers, which the next request will
        // overwrite.
        return std::string(text);
    }
    default:
        throw NotMine{};
    }
}

// Re-encoded compactly; a string the parser took from a lone surrogate escape would not be
// UTF-8, and such a payload is left to the caller, which stores it its own way.
std::string compact(element value) {
    std::string text = simdjson::minify(value);
    require(simdjson::validate_utf8(text));
    return text;
}

// Finds the column or appends a new one. Appending may move the others, so the returned reference
// holds only until the next new column.
template <typename Column>
Column& column_named(std::vector<Column>& columns, std::string_view name) {
    auto at = std::find_if(columns.begin(), columns.end(), [&](const Column& c) { return c.name == name; });
    if (at != columns.end()) {
        return *at;
    }
    Column& column = columns.emplace_back();
    column.name = name;
    return column;
}

// Good for one document: read moves the collected columns out at the end.
class Reader {
public:
    UpsertColumns read(element document) {
        const auto [points, update_filter] = fields(as<object>(document), std::array<std::string_view, 2>{"points", "update_filter"});
        require(points && points->is_array());
        // A null filter is treated like an absent one.
        if (update_filter && !update_filter->is_null()) {
            require(update_filter->is_object());
            columns_.update_filter = compact(*update_filter);
        }
        const array list = as<array>(*points);
        // Serves only to reserve room, so the result does not depend on it.
        expected_points_ = list.size();
        columns_.ids.reserve(expected_points_);
        columns_.payloads.reserve(expected_points_);
        for (element point : list) {
            require(point.is_object());
            read_point(as<object>(point));
        }
        // An empty list of points is left to the caller.
        require(!columns_.ids.empty());
        // A member is not moved from implicitly on return; without std::move the columns would be
        // copied.
        return std::move(columns_);
    }

private:
    void read_point(object point) {
        const auto [id, vector, payload] = fields(point, std::array<std::string_view, 3>{"id", "vector", "payload"});
        require(id && vector);
        // The number of ids so far is this point's row, so it must be taken before the id is
        // added.
        const std::size_t position = columns_.ids.size();
        columns_.ids.push_back(point_id(*id));
        if (!payload || payload->is_null()) {
            // A missing or null payload is stored as an empty object, which keeps payloads level
            // with ids.
            columns_.payloads.emplace_back("{}");
        } else {
            require(payload->is_object());
            columns_.payloads.push_back(compact(*payload));
        }
        const bool bare = vector->is_array();
        require(bare || vector->is_object());
        // The first point settles whether vectors are bare arrays or named; a body mixing both is
        // refused.
        require(position == 0 || bare == columns_.unnamed);
        columns_.unnamed = bare;
        if (bare) {
            read_dense(column_named(columns_.dense, ""), position, *vector);
            return;
        }
        std::vector<std::string_view> names;
        for (auto [name, value] : as<object>(*vector)) {
            // A name repeated within one point would add two rows for the same position to its
            // column.
            require(std::find(names.begin(), names.end(), name) == names.end());
            names.push_back(name);
            if (value.is_array()) {
                // A name must stay dense or sparse throughout the body, so it is looked up among
                // the other kind before its column is created.
                require(!has(columns_.sparse, name));
                read_dense(column_named(columns_.dense, name), position, value);
            } else {
                require(value.is_object() && !has(columns_.dense, name));
                read_sparse(column_named(columns_.sparse, name), position, as<object>(value));
            }
        }
    }

    template <typename Column>
    static bool has(const std::vector<Column>& columns, std::string_view name) {
        return std::any_of(columns.begin(), columns.end(), [&](const Column& c) { return c.name == name; });
    }

    void read_dense(DenseColumn& column, std::size_t position, element vector) const {
        const array numbers = as<array>(vector);
        if (column.positions.empty()) {
            // Every point is likely to carry this vector at the first one's width: room for
            // them all at once, rather than a copy each time the column doubles.
            column.values.reserve(numbers.size() * (expected_points_ - position));
        }
        const std::size_t start = column.values.size();
        for (element value : numbers) {
            column.values.push_back(number(value));
        }
        // The width is what this vector added to the flat value list. The first vector sets it for
        // the column and later ones must match, which lets the values be shaped as a rows by width
        // matrix.
        const std::size_t width = column.values.size() - start;
        if (column.positions.empty()) {
            column.width = width;
        }
        require(width == column.width);
        column.positions.push_back(position);
    }

    static void read_sparse(SparseColumn& column, std::size_t position, object vector) {
        const auto [indices, values] = fields(vector, std::array<std::string_view, 2>{"indices", "values"});
        require(indices && values && indices->is_array() && values->is_array());
        const std::size_t start = column.values.size();
        for (element index : as<array>(*indices)) {
            // Fractions such as 1.0 are refused, and so are integers above the int64 maximum.
            require(index.type() == element_type::INT64);
            column.indices.push_back(as<std::int64_t>(index));
        }
        for (element value : as<array>(*values)) {
            column.values.push_back(number(value));
        }
        // Comparing totals is enough: they were equal after every earlier vector, so a difference
        // can only come from this one.
        require(column.indices.size() == column.values.size());
        // With 5 values before and 8 after, the length recorded is 3; an empty vector records 0
        // and still gets a position.
        column.lengths.push_back(static_cast<std::int64_t>(column.values.size() - start));
        column.positions.push_back(position);
    }

    UpsertColumns columns_;
    std::size_t expected_points_ = 0;
};

// Parsers kept between requests: a parser's buffers grow to the largest body it has read, and a
// request served on a new thread would otherwise fault in fresh ones for every batch.
class ParserPool {
public:
    class Lease {
    public:
        Lease(ParserPool& pool, std::unique_ptr<simdjson::dom::parser> parser)
            : pool_(pool), parser_(std::move(parser)) {}
        // Deleting the copy also leaves the lease without a move, so a parser is handed back
        // exactly once. take can still return one by value because the object is built directly in
        // the caller.
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        // Runs on every way out of read_upsert, including the exception path.
        ~Lease() { pool_.give_back(std::move(parser_)); }
        simdjson::dom::parser& operator*() { return *parser_; }

    private:
        ParserPool& pool_;
        std::unique_ptr<simdjson::dom::parser> parser_;
    };

    Lease take() {
        std::lock_guard lock(mutex_);
        // A parser is made only when none is idle, so the pool grows to the largest number of
        // requests served at once.
        if (idle_.empty()) {
            return Lease(*this, std::make_unique<simdjson::dom::parser>());
        }
        // The parser given back last is used first.
        auto parser = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(parser));
    }

private:
    void give_back(std::unique_ptr<simdjson::dom::parser> parser) {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(parser));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<simdjson::dom::parser>> idle_;
};

}  // namespace

std::optional<UpsertColumns> read_upsert(std::string_view body) {
    // Shared by all threads; the language guarantees that it is initialised once.
    static ParserPool pool;
    // document points into this parser's memory, so the lease has to last until Reader is done.
    auto parser = pool.take();
    element document;
    if ((*parser).parse(body.data(), body.size()).get(document) != simdjson::SUCCESS || !document.is_object()) {
        return std::nullopt;
    }
    try {
        return Reader().read(document);
    } catch (const NotMine&) {
        return std::nullopt;
    }
}

}  // namespace qdrant_reader
