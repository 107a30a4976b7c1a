/*
 * Encodes text as a sparse vector of token hashes and log-scaled counts, and wraps the result in
 * JSON replies. Both entry points read the profile first, so a bad profile fails before a text is
 * looked at. sparse_encode then cuts the text to the profile's limit, hashes its tokens and merges
 * equal hashes by sorting.
 */
#include "sparse_encoder.hpp"

#include "errors.hpp"
#include "request.hpp"
#include "tokenizer.hpp"

#include <algorithm>
#include <cmath>

namespace qmcore {

SparseProfile SparseProfile::from_json_text(std::string_view text) {
    json object = parse_object(text, "sparse profile");
    SparseProfile profile;
    profile.version = optional_string(object, "version").value_or("");
    // The limit has no default: absent or null is refused like zero. Being positive, it can be
    // cast to an unsigned size in sparse_encode.
    auto max_chars = optional_int(object, "max_text_chars");
    if (!max_chars || *max_chars <= 0) throw BadRequest("'max_text_chars' must be a positive integer");
    profile.max_text_chars = *max_chars;
    profile.code_pretokenize = optional_bool(object, "code_pretokenize", true);
    // Absent or null means 2; zero is accepted.
    profile.min_token_len = optional_int(object, "min_token_len").value_or(2);
    if (profile.min_token_len < 0) throw BadRequest("'min_token_len' must not be negative");
    return profile;
}

SparseVector sparse_encode(std::string_view text, const SparseProfile& profile) {
    SparseVector vector;
    vector.original_chars = utf8_length(text);
    std::size_t limit = static_cast<std::size_t>(profile.max_text_chars);
    vector.truncated = vector.original_chars > limit;
    // The limit counts characters while substr counts bytes, so it is converted first; used as a
    // byte count it could split a multi-byte character.
    std::string_view used = vector.truncated ? text.substr(0, utf8_prefix_bytes(text, limit)) : text;
    vector.used_chars = vector.truncated ? limit : vector.original_chars;

    std::vector<std::uint32_t> hashes;
    hashes.reserve(used.size() / 4);
    TokenizerOptions options{profile.code_pretokenize, static_cast<std::size_t>(profile.min_token_len)};
    for_each_token(used, options, [&](std::string_view token) { hashes.push_back(token_hash(token)); });
    // Sorting puts equal hashes side by side, so one pass can count them and the indices come out
    // ascending and unique.
    std::sort(hashes.begin(), hashes.end());
    // Each round consumes one run of equal hashes. For {5, 5, 9} the runs are 2 and 1 long, giving
    // indices {5, 9} and values {1 + ln 2, 1}, about {1.69, 1}. A run is at least one long, so the
    // loop advances and the logarithm is never taken of zero.
    for (std::size_t i = 0; i < hashes.size();) {
        std::size_t run = i;
        while (run < hashes.size() && hashes[run] == hashes[i]) ++run;
        vector.indices.push_back(hashes[i]);
        vector.values.push_back(1.0 + std::log(static_cast<double>(run - i)));
        i = run;
    }
    return vector;
}

namespace {

json reply_of(const SparseVector& vector) {
    return json{
        {"indices", vector.indices},
        {"values", vector.values},
        {"truncated", vector.truncated},
        {"original_chars", vector.original_chars},
        {"used_chars", vector.used_chars},
    };
}

}  // namespace

// The text is taken as it is, not as JSON; the batch form below expects a JSON list.
std::string sparse_embed_single(std::string_view text, std::string_view profile_json) {
    SparseProfile profile = SparseProfile::from_json_text(profile_json);
    return dump(reply_of(sparse_encode(text, profile)));
}

std::string sparse_embed_batch(std::string_view texts_json, std::string_view profile_json) {
    SparseProfile profile = SparseProfile::from_json_text(profile_json);
    json texts = parse_value(texts_json, "text list");
    if (!texts.is_array()) throw BadRequest("the texts must be a JSON list of strings");
    json embeddings = json::array();
    for (const auto& text : texts) {
        // One entry that is not a string fails the whole batch; there is no partial reply.
        if (!text.is_string()) throw BadRequest("the texts must be a JSON list of strings");
        // Embeddings follow the order of the texts, which is how a caller pairs them up.
        embeddings.push_back(reply_of(sparse_encode(text.get_ref<const std::string&>(), profile)));
    }
    return dump(json{{"embeddings", std::move(embeddings)}});
}

}  // namespace qmcore
