/*
 * Cuts text into runs of letters, digits, underscores and non-ASCII bytes, and passes each on in
 * lower case through a callback. In code mode a run is first split into its parts, and the whole
 * run follows if there was more than one. All output goes through one Emitter per call, which
 * applies the minimum length. The hash at the end turns a token into a 32-bit number.
 */
#include "tokenizer.hpp"

namespace qmcore {

namespace {

// Wide stands for any byte from 0x80 up, so a multi-byte character stays within one run.
enum class CharClass { Other, Lower, Upper, Digit, Underscore, Wide };

CharClass classify(unsigned char c) {
    if (c >= 'a' && c <= 'z') return CharClass::Lower;
    if (c >= 'A' && c <= 'Z') return CharClass::Upper;
    if (c >= '0' && c <= '9') return CharClass::Digit;
    if (c == '_') return CharClass::Underscore;
    if (c >= 0x80) return CharClass::Wide;
    return CharClass::Other;
}

bool is_letter(CharClass kind) {
    return kind == CharClass::Lower || kind == CharClass::Upper || kind == CharClass::Wide;
}

std::size_t characters(std::string_view text) { return utf8_length(text); }

// Keeps references to the options and the callback, so it must not outlive the call that made it.
// The view it emits points into buffer_ and holds only until the next token.
class Emitter {
public:
    Emitter(const TokenizerOptions& options, const std::function<void(std::string_view)>& emit)
        : options_(options), emit_(emit) {}

    void operator()(std::string_view raw) {
        if (raw.empty()) return;
        buffer_.assign(raw);
        for (char& c : buffer_)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        // The length is checked here, after split_identifier has decided on a part, so a part that
        // is dropped still counts as one.
        if (characters(buffer_) >= options_.min_token_len) emit_(buffer_);
    }

private:
    const TokenizerOptions& options_;
    const std::function<void(std::string_view)>& emit_;
    std::string buffer_;
};

// Splits one identifier into its parts; returns how many parts it emitted.
std::size_t split_identifier(std::string_view word, Emitter& emit) {
    std::size_t parts = 0;
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
        // Two underscores in a row leave an empty stretch, which is neither emitted nor counted.
        if (end > start) {
            emit(word.substr(start, end - start));
            ++parts;
        }
    };
    for (std::size_t i = 0; i < word.size(); ++i) {
        CharClass here = classify(static_cast<unsigned char>(word[i]));
        if (here == CharClass::Underscore) {
            flush(i);
            start = i + 1;
            continue;
        }
        // The first byte of a part has nothing before it to compare with; this also keeps word[i -
        // 1] in range when i is 0.
        if (i == start) continue;
        CharClass before = classify(static_cast<unsigned char>(word[i - 1]));
        bool boundary = false;
        if (before == CharClass::Lower && here == CharClass::Upper) boundary = true;
        else if (before == CharClass::Digit && is_letter(here)) boundary = true;
        else if (is_letter(before) && here == CharClass::Digit) boundary = true;
        else if (before == CharClass::Upper && here == CharClass::Upper && i + 1 < word.size() &&
                 classify(static_cast<unsigned char>(word[i + 1])) == CharClass::Lower)
            boundary = true;  // the last capital of an acronym starts the next word: HTTP|Server
        if (boundary) {
            flush(i);
            start = i;
        }
    }
    flush(word.size());
    return parts;
}

}  // namespace

void for_each_token(std::string_view text, const TokenizerOptions& options,
                    const std::function<void(std::string_view)>& emit) {
    Emitter emitter(options, emit);
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && classify(static_cast<unsigned char>(text[i])) == CharClass::Other) ++i;
        std::size_t start = i;
        while (i < text.size() && classify(static_cast<unsigned char>(text[i])) != CharClass::Other) ++i;
        std::string_view word = text.substr(start, i - start);
        if (word.empty()) continue;
        std::size_t first = word.find_first_not_of('_');
        // A run made only of underscores yields nothing.
        if (first == std::string_view::npos) continue;
        // For "__init__" first is 2 and the last other character is at 5, giving a length of 4.
        std::string_view trimmed = word.substr(first, word.find_last_not_of('_') - first + 1);
        if (!options.code_pretokenize) {
            emitter(trimmed);
        } else if (split_identifier(trimmed, emitter) > 1) {
            emitter(trimmed);
        }
    }
}

std::uint32_t token_hash(std::string_view token) {
    std::uint32_t hash = 2166136261u;
    // The bytes are taken as unsigned so that those from 0x80 up are not sign-extended before the
    // XOR. The product wraps modulo 2^32, and an empty token returns the starting value.
    for (unsigned char c : token) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace qmcore
