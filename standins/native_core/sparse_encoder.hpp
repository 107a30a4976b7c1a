// Sparse lexical vectors: each token hashed to a 32-bit index, weighted by log-scaled term
// frequency (1 + ln tf); colliding tokens share one index. Inverse document frequency is left
// to the vector store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmcore {

struct SparseProfile {
    std::string version;
    std::int64_t max_text_chars = 0;
    bool code_pretokenize = true;
    std::int64_t min_token_len = 2;

    static SparseProfile from_json_text(std::string_view text);
};

struct SparseVector {
    std::vector<std::uint32_t> indices;  // ascending, unique
    std::vector<double> values;
    bool truncated = false;
    std::size_t original_chars = 0;
    std::size_t used_chars = 0;
};

SparseVector sparse_encode(std::string_view text, const SparseProfile& profile);

// SparseEmbedReply text for one text; SparseEmbedBatchReply text for a JSON list of texts.
std::string sparse_embed_single(std::string_view text, std::string_view profile_json);
std::string sparse_embed_batch(std::string_view texts_json, std::string_view profile_json);

}  // namespace qmcore
