#include "path_filter.hpp"

#include "errors.hpp"
#include "ignore_matcher.hpp"
#include "paths.hpp"
#include "request.hpp"

#include <array>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qmcore {

namespace {

// Callers send the same configuration with every path, and reading its JSON costs more than
// the decision itself. So the text of a request up to the end of its "scan_config" member is
// remembered with the matcher built from it: a later request that starts with the same bytes
// carries the same configuration, and only the rest of it is parsed.
struct KnownPrefix {
    std::string text;
    std::shared_ptr<IgnoreMatcher> matcher;
};

class PrefixMemo {
public:
    std::optional<KnownPrefix> find(std::string_view request) {
        std::lock_guard lock(mutex_);
        for (const auto& known : entries_)
            if (known.matcher && request.starts_with(known.text)) return known;
        return std::nullopt;
    }

    void remember(std::string_view prefix, std::shared_ptr<IgnoreMatcher> matcher) {
        std::lock_guard lock(mutex_);
        entries_[next_] = {std::string(prefix), std::move(matcher)};
        next_ = (next_ + 1) % entries_.size();
    }

    void forget_root(const std::string& root) {
        std::lock_guard lock(mutex_);
        for (auto& known : entries_)
            if (known.matcher && known.matcher->root() == root) known = {};
    }

private:
    std::mutex mutex_;
    std::array<KnownPrefix, 8> entries_;
    std::size_t next_ = 0;
};

PrefixMemo& memo() {
    static PrefixMemo instance;
    return instance;
}

// An input iterator over the request that tells the reader below how far the parser got.
class TrackedChars {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackedChars(const char* at, const char** reached) : at_(at), reached_(reached) {}
    reference operator*() const { return *at_; }
    TrackedChars& operator++() {
        *reached_ = ++at_;
        return *this;
    }
    TrackedChars operator++(int) {
        TrackedChars before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackedChars& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char** reached_;
};

// Reads the request's events until the first member's value ends; a first member other than
// the "scan_config" object stops it early.
class FirstMemberEnd : public nlohmann::json_sax<json> {
public:
    explicit FirstMemberEnd(const char** reached) : reached_(reached) {}

    std::optional<const char*> end;

    bool null() override { return depth_ > 1; }
    bool boolean(bool) override { return depth_ > 1; }
    bool number_integer(number_integer_t) override { return depth_ > 1; }
    bool number_unsigned(number_unsigned_t) override { return depth_ > 1; }
    bool number_float(number_float_t, const string_t&) override { return depth_ > 1; }
    bool string(string_t&) override { return depth_ > 1; }
    bool binary(binary_t&) override { return false; }
    bool key(string_t& name) override { return depth_ > 1 || name == "scan_config"; }
    bool start_object(std::size_t) override {
        ++depth_;
        return true;
    }
    bool start_array(std::size_t) override { return depth_++ > 1; }
    bool end_object() override { return closed(); }
    bool end_array() override { return closed(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool closed() {
        if (--depth_ > 1) return true;
        if (depth_ == 1) end = *reached_;
        return false;
    }

    const char** reached_;
    int depth_ = 0;
};

std::optional<std::size_t> configuration_prefix_length(std::string_view request) {
    const char* reached = request.data();
    FirstMemberEnd reader(&reached);
    json::sax_parse(TrackedChars(request.data(), &reached), TrackedChars(request.data() + request.size(), &reached), &reader);
    if (!reader.end) return std::nullopt;
    return static_cast<std::size_t>(*reader.end - request.data());
}

bool decide(IgnoreMatcher& matcher, const json& request) {
    std::string path = required_string(request, "path");
    bool is_dir = optional_bool(request, "is_dir", false);
    return !matcher.ignored(relative_to_root(matcher.root(), path), is_dir);
}

// The members after a known configuration, as an object of their own, or nullopt when they
// cannot stand alone (a second "scan_config", nothing after the configuration).
std::optional<json> members_after(std::string_view rest) {
    std::size_t comma = rest.find_first_not_of(" \t\r\n");
    if (comma == std::string_view::npos || rest[comma] != ',') return std::nullopt;
    std::string object = "{";
    object.append(rest.substr(comma + 1));
    json members = json::parse(object, nullptr, false);
    if (!members.is_object() || members.contains("scan_config")) return std::nullopt;
    return members;
}

}  // namespace

bool should_index_path(std::string_view text) {
    if (auto known = memo().find(text)) {
        if (auto members = members_after(text.substr(known->text.size()))) return decide(*known->matcher, *members);
    }
    json request = parse_object(text, "path filter request");
    ScanConfig config = ScanConfig::from_json(required_object(request, "scan_config"));
    auto matcher = matcher_for(config, absolute_root(config.repo_root));
    bool passes = decide(*matcher, request);
    // Only a configuration that the rest of the request leaves standing may be remembered: with
    // a second "scan_config" member, the parsed request follows the last one, not this prefix.
    if (auto length = configuration_prefix_length(text); length && members_after(text.substr(*length)))
        memo().remember(text.substr(0, *length), matcher);
    return passes;
}

void invalidate_ignore_cache(std::string_view root) {
    std::string normal = absolute_root(root);
    memo().forget_root(normal);
    drop_matchers(normal);
}

}  // namespace qmcore
