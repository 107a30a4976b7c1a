// Preparing the contents of a write: each text's UTF-8 form, measured against the size limit and
// encoded, with a large batch spread over several threads.
#pragma once

#include "codec.hpp"
#include "utf8.hpp"

#include <cstddef>
#include <vector>

namespace qm::tarnwick {

// What became of one text.
struct PreparedContent {
    enum class Outcome { encoded, over_limit, not_utf8 };
    Outcome outcome = Outcome::not_utf8;
    std::size_t utf8_size = 0;  // unless not_utf8
    EncodedContent encoded;     // when encoded
};

// Each text, in order: its UTF-8 size against `limit` bytes (0 for none), and its encode_content
// when it is within the limit and `encode` holds (a caller that will fail the write anyway asks
// only for the outcomes). A batch large enough to repay the threads is spread over up to as many
// threads as the machine runs at once; the calling thread takes a share, and a single text never
// leaves it. Touches no Python object: callers may release the GIL around it.
std::vector<PreparedContent> prepare_contents(const std::vector<CodePoints>& texts, std::size_t limit, bool encode);

}  // namespace qm::tarnwick
