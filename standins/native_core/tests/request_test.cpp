#include "errors.hpp"
#include "request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qmcore {
namespace {

using namespace std::string_literals;

struct EscapeCase {
    const char* json_text;  // the value of "p" as a host writes it
    std::string bytes;      // what the core must read
};

class EscapedBytes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapedBytes, AreReadAsTheBytesAndWrittenBackTheSame) {
    const EscapeCase& c = GetParam();
    std::string text = std::string("{\"p\":\"") + c.json_text + "\",\"" + c.json_text + "\":1}";
    json value = parse_object(text, "request");
    EXPECT_EQ(value["p"].get<std::string>(), c.bytes);
    EXPECT_TRUE(value.contains(c.bytes));
    json again = parse_object(dump_keeping_names(value), "reply");
    EXPECT_EQ(again, value);
}

// The s suffix keeps embedded NUL bytes, at which a plain literal would end the string. In the
// sixth case an escaped backslash precedes the ordinary letters udce9, so no byte may come of it.
INSTANTIATE_TEST_SUITE_P(Cases, EscapedBytes, ::testing::Values(
    EscapeCase{"caf\\udce9.py", "caf\xe9.py"},
    EscapeCase{"\\uDCFF\\udc80", "\xff\x80"},
    EscapeCase{"a\\u0000b\\udcff", "a\0b\xff"s},
    EscapeCase{"\\u0000\\u00e9\\udce9", "\0\xc3\xa9\xe9"s},
    EscapeCase{"\\ud83d\\ude00\\udce9", "\xf0\x9f\x98\x80\xe9"},
    EscapeCase{"\\\\udce9", "\\udce9"},
    EscapeCase{"\\\\\\udce9", "\\\xe9"},
    EscapeCase{"plain \\u00e9", "plain \xc3\xa9"},
    EscapeCase{"nul \\u0000 only", "nul \0 only"s}));

TEST(EscapedBytes, OnlyLowSurrogatesOfBytesStandAlone) {
    // A high surrogate followed by a low one is a pair, never a byte.
    EXPECT_EQ(parse_object(R"({"p":"\ud800\udce9"})", "request")["p"].get<std::string>(), "\xf0\x90\x83\xa9");
    for (const char* text : {R"({"p":"\udc7f"})", R"({"p":"\ud800"})", R"({"p":"\udce9"} x)"})
        EXPECT_THROW(parse_object(text, "request"), BadRequest) << text;
}

TEST(KeepingNames, InvalidBytesBecomeSurrogateEscapesAndTextStaysText) {
    // \xe2\x82 is a three-byte character cut short by z, and \xed\xa0\x80 encodes a surrogate, so
    // each of these bytes is escaped on its own.
    json value = {{"\xff", "a\xe2\x82z"}, {"ok", "\xc3\xa9\xed\xa0\x80\"\\\n\x01"}};
    EXPECT_EQ(dump_keeping_names(value), R"({"ok":"é\udced\udca0\udc80\"\\\n\u0001","\udcff":"a\udce2\udc82z"})");
}

TEST(Nesting, DeepRequestsAreRefusedAndWideOnesRead) {
    EXPECT_THROW(parse_value(std::string(600, '[') + std::string(600, ']'), "request"), BadRequest);
    EXPECT_NO_THROW(parse_value(std::string(kMaxNesting, '[') + std::string(kMaxNesting, ']'), "request"));
    // The 20000 objects are siblings two levels deep, which shows that the limit counts depth, not
    // brackets.
    std::string wide = "{";
    for (int i = 0; i < 20000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":{\"hash\":\"h\"}";
    wide += "}";
    EXPECT_EQ(parse_object(wide, "request").size(), 20000u);
}

}  // namespace
}  // namespace qmcore
