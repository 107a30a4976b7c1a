/*
 * Pins down how text becomes tokens, how tokens are hashed, and how both feed the sparse vector.
 * The tokenizer cases compare complete token lists, so the order matters as well: parts come
 * first, then the whole identifier. The UTF-8 and encoder cases use multi-byte characters to show
 * that limits count characters, not bytes.
 */
#include "sparse_encoder.hpp"
#include "tokenizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qmcore {
namespace {

std::vector<std::string> tokens(std::string_view text, bool code = true, std::size_t min_len = 2) {
    std::vector<std::string> out;
    // Each token is copied into a string because the view handed to the callback points into a
    // buffer that the next token overwrites.
    for_each_token(text, {code, min_len}, [&](std::string_view token) { out.emplace_back(token); });
    return out;
}

using Tokens = std::vector<std::string>;

TEST(Tokenizer, SplitsIdentifiersAndKeepsThemWhole) {
    EXPECT_EQ(tokens("getUserName"), (Tokens{"get", "user", "name", "getusername"}));
    EXPECT_EQ(tokens("parse_url"), (Tokens{"parse", "url", "parse_url"}));
    EXPECT_EQ(tokens("HTTPServer"), (Tokens{"http", "server", "httpserver"}));
    // The 8 is split off as a part of its own but is one character long, below the default minimum
    // of two.
    EXPECT_EQ(tokens("utf8Decode"), (Tokens{"utf", "decode", "utf8decode"}));
    // Once the outer underscores are trimmed a single part is left, so no separate whole is added.
    EXPECT_EQ(tokens("__init__"), (Tokens{"init"}));
    EXPECT_EQ(tokens("x = a+b"), Tokens{});
    EXPECT_EQ(tokens("Error404 page"), (Tokens{"error", "404", "error404", "page"}));
}

TEST(Tokenizer, PlainModeKeepsWordsWhole) {
    EXPECT_EQ(tokens("getUserName snake_case", false), (Tokens{"getusername", "snake_case"}));
}

TEST(Tokenizer, MinimumLengthCountsCharacters) {
    EXPECT_EQ(tokens("a ab abc", true, 3), (Tokens{"abc"}));
    // Five bytes but three characters, which just meets the minimum.
    EXPECT_EQ(tokens("\xc3\xa9t\xc3\xa9", true, 3), (Tokens{"\xc3\xa9t\xc3\xa9"}));
    EXPECT_EQ(tokens("\xc3\xa9t", true, 3), Tokens{});
}

TEST(Tokenizer, HashIsFnv1a) {
    EXPECT_EQ(token_hash(""), 2166136261u);
    EXPECT_EQ(token_hash("a"), 0xe40c292cu);
    EXPECT_EQ(token_hash("foobar"), 0xbf9cf968u);
}

TEST(Utf8, LengthAndPrefix) {
    std::string text = "a\xc3\xa9\xe2\x82\xac!";  // a, e-acute, euro, !
    EXPECT_EQ(utf8_length(text), 4u);
    EXPECT_EQ(utf8_prefix_bytes(text, 2), 3u);
    // One byte for a, two for the e-acute and three for the euro sign make 6.
    EXPECT_EQ(utf8_prefix_bytes(text, 3), 6u);
    EXPECT_EQ(utf8_prefix_bytes(text, 10), text.size());
}

TEST(SparseEncode, MergesRepeatsWithLogWeights) {
    SparseProfile profile{"v", 100, true, 2};
    SparseVector vector = sparse_encode("foo foo foo bar", profile);
    ASSERT_EQ(vector.indices.size(), 2u);
    // Indices come out in ascending order of hash, not in the order of the text.
    EXPECT_LT(vector.indices[0], vector.indices[1]);
    for (std::size_t i = 0; i < 2; ++i) {
        // A token seen n times weighs 1 + ln(n): about 2.0986 for the three foo, and 1 for the
        // single bar.
        double expected = vector.indices[i] == token_hash("foo") ? 1 + std::log(3.0) : 1.0;
        EXPECT_DOUBLE_EQ(vector.values[i], expected);
    }
    EXPECT_FALSE(vector.truncated);
    EXPECT_EQ(vector.original_chars, 15u);
}

TEST(SparseEncode, CutsAtTheCharacterLimit) {
    SparseProfile profile{"v", 5, true, 2};
    SparseVector vector = sparse_encode("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 tail", profile);
    EXPECT_TRUE(vector.truncated);
    // Five accented letters, a space and the four letters of tail; the limit of 5 leaves only the
    // first word.
    EXPECT_EQ(vector.original_chars, 10u);
    EXPECT_EQ(vector.used_chars, 5u);
    EXPECT_EQ(vector.indices.size(), 1u);
}

}  // namespace
}  // namespace qmcore
