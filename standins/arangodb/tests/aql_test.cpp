// The AQL language itself: expressions, operations, functions and errors, without documents.
#include <gtest/gtest.h>

#include "engine.hpp"
#include "errors.hpp"

namespace arangodb_standin {
namespace {

Json rows_of(const QueryOutcome& outcome) {
    Json out = Json::array();
    for (const auto& row : outcome.rows) out.push_back(*row);
    return out;
}

struct Case {
    const char* query;
    const char* binds;
    const char* expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.query; }

class Language : public ::testing::TestWithParam<Case> {
protected:
    Engine engine;
};

TEST_P(Language, ReturnsExpectedRows) {
    const Case& c = GetParam();
    Json rows = rows_of(engine.query("_system", c.query, Json::parse(c.binds)));
    Json expected = Json::parse(c.expected);
    EXPECT_TRUE(equals(rows, expected)) << c.query << "\n  rows: " << rows.dump() << "\n  expected: " << expected.dump();
}

INSTANTIATE_TEST_SUITE_P(Expressions, Language, ::testing::Values(
    Case{"RETURN 1 + 2 * 3 - 4 / 2", "{}", "[5]"},
    Case{"RETURN [7 % 3, -7 % 3, 2.5 * 2, 1 / 4, '3' + 1, null + 1, true + true, [2] * 2]", "{}",
         "[[1, -1, 5, 0.25, 4, 1, 2, 4]]"},
    Case{"RETURN [1 / 0, 1 % 0]", "{}", "[[null, null]]"},
    Case{"RETURN [1 == 1.0, 1 != '1', null == false, [] == [null], {a: 1, b: 2} == {b: 2, a: 1}]", "{}",
         "[[true, true, false, true, true]]"},
    // Type order: null < bool < number < string < array < object.
    Case{"RETURN [null < false, false < true, true < -100, 99 < '', 'z' < [], [9] < {}, [1, 2] < [2], [1] < [1, 0]]", "{}",
         "[[true, true, true, true, true, true, true, true]]"},
    Case{"FOR x IN [{}, [], 'b', 'a', 2, 1, true, false, null] SORT x RETURN x", "{}",
         R"([null, false, true, 1, 2, "a", "b", [], {}])"},
    Case{"FOR x IN [[1, 'b'], [1, 'a'], [0, 'z']] SORT x[0] DESC, x[1] ASC RETURN x[1]", "{}", R"(["a", "b", "z"])"},
    // Truthiness: null, false, 0, '' are false; every array and object is true.
    Case{"FOR x IN [null, false, 0, '', [], {}, 'x', -1] RETURN x ? 1 : 0", "{}", "[0, 0, 0, 0, 1, 1, 1, 1]"},
    Case{"RETURN [0 || 'x', 1 && 2, null && 1, '' || null, !'', NOT 0, 0 ?: 'd', 5 ?: 'd']", "{}",
         R"([["x", 2, null, null, true, true, "d", 5]])"},
    Case{"LET o = null RETURN [o.a.b, o[0], o['x'], {a: 1}.b, [1, 2][5], [1, 2][-1], 'abc'.length]", "{}",
         "[[null, null, null, null, null, 2, null]]"},
    Case{"RETURN [2 IN [1, 2], 3 NOT IN [1, 2], 1 IN null, null IN [null], '1' IN [1]]", "{}",
         "[[true, true, false, true, false]]"},
    // A long bound list is searched as a set, with the same equality.
    Case{"FOR x IN [2, 1.0, '1', null, [1, {b: 2, a: 1}], 'zz', 17] RETURN [x IN @l, x NOT IN @l]",
         R"({"l": [1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, null, [1.0, {"a": 1, "b": 2}], "zz"]})",
         "[[false, true], [true, false], [false, true], [true, false], [true, false], [true, false], [false, true]]"},
    Case{"RETURN ['abc' LIKE 'a%', 'abc' LIKE '_b_', 'a%c' LIKE 'a\\\\%c', 'abc' NOT LIKE 'b%', 'ABC' LIKE 'abc', 'x' =~ '^x$', 'x' !~ 'y']",
         "{}", "[[true, true, true, true, false, true, true]]"},
    Case{"RETURN [1..4, 3..1, @n..@n]", R"({"n": 2})", "[[[1, 2, 3, 4], [3, 2, 1], [2]]]"},
    Case{"RETURN {a: 1, 'b c': 2, [CONCAT('d', 'e')]: 3, @k: 4}", R"({"k": "dyn"})", R"([{"a": 1, "b c": 2, "de": 3, "dyn": 4}])"},
    Case{"LET a = 1 LET b = 2 RETURN {a, b}", "{}", R"([{"a": 1, "b": 2}])"},
    Case{"RETURN [[1, 2], [3]][*][0]", "{}", "[[1, 3]]"},
    Case{"RETURN [{n: 1}, {n: 2}, {n: 3}][* FILTER CURRENT.n > 1 RETURN CURRENT.n * 10]", "{}", "[[20, 30]]"},
    Case{"// comment\nRETURN /* inline */ 'x' // trailing", "{}", R"(["x"])"},
    Case{"return 'keywords are case-insensitive'", "{}", R"(["keywords are case-insensitive"])"},
    Case{"RETURN \"esc\\\"aped\\n\\u00e9\"", "{}", R"(["esc\"aped\n\u00e9"])"},
    Case{"RETURN [@v, @v.a, @v['b']]", R"({"v": {"a": [1], "b": null}})", R"([[{"a": [1], "b": null}, [1], null]])"}
));

INSTANTIATE_TEST_SUITE_P(Operations, Language, ::testing::Values(
    Case{"FOR x IN [3, 1, 2] SORT x DESC RETURN x", "{}", "[3, 2, 1]"},
    Case{"FOR x IN 1..10 FILTER x % 2 == 1 FILTER x > 1 LIMIT 1, 2 RETURN x", "{}", "[5, 7]"},
    Case{"FOR x IN 1..10 LIMIT @off, @n RETURN x", R"({"off": 8, "n": 5})", "[9, 10]"},
    Case{"FOR x IN 1..3 LIMIT 0 RETURN x", "{}", "[]"},
    Case{"FOR x IN 1..3 FOR y IN 1..2 LIMIT 3 RETURN [x, y]", "{}", "[[1, 1], [1, 2], [2, 1]]"},
    Case{"FOR x IN 1..2 LIMIT 1 FOR y IN 1..3 RETURN [x, y]", "{}", "[[1, 1], [1, 2], [1, 3]]"},
    Case{"FOR x IN 1..3 LET y = (FOR z IN 1..x RETURN z) RETURN LENGTH(y)", "{}", "[1, 2, 3]"},
    Case{"FOR x IN 1..3 LET s = SUM(FOR z IN 1..x RETURN z) FILTER s > 1 RETURN s", "{}", "[3, 6]"},
    Case{"FOR x IN (FOR y IN 1..3 RETURN y * 2) RETURN x", "{}", "[2, 4, 6]"},
    Case{"FOR x IN @xs COLLECT g = x.g WITH COUNT INTO n RETURN {g, n}",
         R"({"xs": [{"g": "b"}, {"g": "a"}, {"g": "b"}, {}]})", R"([{"g": null, "n": 1}, {"g": "a", "n": 1}, {"g": "b", "n": 2}])"},
    Case{"FOR x IN @xs COLLECT g = x.g, h = x.h WITH COUNT INTO n SORT n DESC RETURN [g, h, n]",
         R"({"xs": [{"g": 1, "h": 1}, {"g": 1, "h": 2}, {"g": 1, "h": 1}]})", "[[1, 1, 2], [1, 2, 1]]"},
    Case{"FOR x IN [] COLLECT WITH COUNT INTO n RETURN n", "{}", "[0]"},
    Case{"FOR x IN [] COLLECT g = x RETURN g", "{}", "[]"},
    Case{"FOR x IN [1, 2, 3, 4] COLLECT odd = x % 2 AGGREGATE s = SUM(x), m = MAX(x), c = LENGTH(x) RETURN [odd, s, m, c]", "{}",
         "[[0, 6, 4, 2], [1, 4, 3, 2]]"},
    Case{"FOR x IN [1, 2, 3] COLLECT odd = x % 2 INTO members = x RETURN [odd, members]", "{}", "[[0, [2]], [1, [1, 3]]]"},
    Case{"FOR x IN [1, 2] COLLECT g = 1 INTO groups RETURN groups[*].x", "{}", "[[1, 2]]"},
    Case{"LET k = 10 FOR x IN [1, 2] COLLECT g = x RETURN g + k", "{}", "[11, 12]"},
    Case{"FOR x IN [1, 1.0, 2, '2'] RETURN DISTINCT x", "{}", R"([1, 2, "2"])"},
    Case{"FOR x IN [{a: 1, b: 2}, {b: 2, a: 1}] RETURN DISTINCT x", "{}", R"([{"a": 1, "b": 2}])"},
    Case{"RETURN (FOR x IN [] RETURN x)", "{}", "[[]]"},
    Case{"LET a = FIRST(FOR x IN [5, 6] RETURN x) RETURN a", "{}", "[5]"},
    Case{"LET a = LENGTH(FOR x IN [5, 6] FILTER x > 5 LIMIT 1 RETURN 1) > 0 RETURN a", "{}", "[true]"}
));

INSTANTIATE_TEST_SUITE_P(Functions, Language, ::testing::Values(
    Case{"RETURN [LENGTH('héllo'), LENGTH([1, 2]), LENGTH({a: 1}), LENGTH(null), LENGTH(true), LENGTH(123), COUNT([1])]", "{}",
         "[[5, 2, 1, 0, 1, 3, 1]]"},
    Case{"RETURN [CONCAT('a', null, 1, true), CONCAT(['x', 'y']), CONCAT_SEPARATOR('-', 'a', 'b')]", "{}",
         R"([["a1true", "xy", "a-b"]])"},
    Case{"RETURN [LEFT('héllo', 2), RIGHT('héllo', 3), RIGHT('ab', 5), LOWER('ÀB'), UPPER('àb')]", "{}",
         R"([["hé", "llo", "ab", "àb", "ÀB"]])"},
    Case{"RETURN [CONTAINS('foobar', 'oba'), CONTAINS('foobar', 'x'), CONTAINS('foobar', 'bar', true), STARTS_WITH('foo', 'fo'), STARTS_WITH('foo', 'o')]",
         "{}", "[[true, false, 3, true, false]]"},
    Case{"RETURN [SUBSTRING('hello', 1, 3), SUBSTRING('hello', -3), SUBSTRING('hello', 9)]", "{}", R"([["ell", "llo", ""]])"},
    Case{"RETURN [SPLIT('a,b,,c', ','), SPLIT('abc', ''), SPLIT('a-b_c', ['-', '_']), SPLIT('a,b,c', ',', 2)]", "{}",
         R"([[["a", "b", "", "c"], ["a", "b", "c"], ["a", "b", "c"], ["a", "b"]]])"},
    Case{"RETURN [REGEX_TEST('abc', '^a.c$'), REGEX_TEST('ABC', 'abc', true), REGEX_TEST('x', '(')]", "{}",
         "[[true, true, false]]"},
    Case{"RETURN [LIKE('Foo', 'f%', true), LIKE('Foo', 'f%')]", "{}", "[[true, false]]"},
    Case{"RETURN [REGEX_REPLACE('a1b22', '[0-9]+', '#'), REGEX_REPLACE('ab', '(a)(b)', '$2$1'), REGEX_REPLACE('AbA', 'a', '-', true)]", "{}",
         R"([["a#b#", "ba", "-b-"]])"},
    Case{"RETURN [TRIM('  x  '), LTRIM('xxy', 'x'), RTRIM('yxx', 'x'), REVERSE('abc'), SUBSTITUTE('aXbX', 'X', '-')]", "{}",
         R"([["x", "y", "y", "cba", "a-b-"]])"},
    Case{"RETURN [TO_STRING(1.5), TO_STRING(2.0), TO_STRING(null), TO_STRING([1]), TO_STRING({a: 1}), TO_STRING(true)]", "{}",
         R"([["1.5", "2", "", "[1]", "{\"a\":1}", "true"]])"},
    Case{"RETURN [TO_NUMBER('12'), TO_NUMBER(' 1.5 '), TO_NUMBER('x'), TO_NUMBER(true), TO_NUMBER([3]), TO_NUMBER([1, 2]), TO_NUMBER(null)]",
         "{}", "[[12, 1.5, 0, 1, 3, 0, 0]]"},
    Case{"RETURN [TO_BOOL(''), TO_BOOL('0'), TO_BOOL([]), TO_ARRAY(null), TO_ARRAY(1), TO_ARRAY({a: 2})]", "{}",
         "[[false, true, true, [], [1], [2]]]"},
    Case{"RETURN [IS_NULL(null), IS_ARRAY([]), IS_STRING(''), IS_NUMBER(1.5), IS_OBJECT({}), IS_BOOL(false), TYPENAME([])]", "{}",
         R"([[true, true, true, true, true, true, "array"]])"},
    Case{"RETURN [NOT_NULL(null, null, 3), NOT_NULL(null), FIRST([]), FIRST([4, 5]), LAST([4, 5]), NTH([4, 5], 1)]", "{}",
         "[[3, null, null, 4, 5, 5]]"},
    Case{"RETURN MERGE({a: 1, b: {x: 1}}, {b: {y: 2}, c: 3})", "{}", R"([{"a": 1, "b": {"y": 2}, "c": 3}])"},
    Case{"RETURN [MERGE([{a: 1}, {b: 2}]), MERGE_RECURSIVE({a: {x: 1}}, {a: {y: 2}})]", "{}",
         R"([[{"a": 1, "b": 2}, {"a": {"x": 1, "y": 2}}]])"},
    Case{"RETURN [UNSET({a: 1, b: 2, c: 3}, 'a', 'c'), UNSET({a: 1, b: 2}, ['b']), KEEP({a: 1, b: 2}, 'b'), KEEP({a: 1, b: 2}, ['a', 'z'])]", "{}",
         R"([[{"b": 2}, {"a": 1}, {"b": 2}, {"a": 1}]])"},
    Case{"RETURN [HAS({a: null}, 'a'), HAS({a: 1}, 'b'), HAS(null, 'a'), ATTRIBUTES({b: 1, _k: 2, a: 3}, true, true), VALUES({a: 1, b: 2})]", "{}",
         R"([[true, false, false, ["a", "b"], [1, 2]]])"},
    Case{"RETURN [PARSE_IDENTIFIER('coll/key'), PARSE_IDENTIFIER({_id: 'a/b'}).collection]", "{}",
         R"([[{"collection": "coll", "key": "key"}, "a"]])"},
    Case{"RETURN [SUM([1, 2, null, '3']), MIN([3, null, 1]), MAX(['a', 2]), AVERAGE([1, 2]), AVERAGE([]), SQRT(16), ABS(-2), ROUND(2.5), FLOOR(-1.5), CEIL(1.2), POW(2, 10)]",
         "{}", R"([[6, 1, "a", 1.5, null, 4, 2, 3, -2, 2, 1024]])"},
    Case{"RETURN [UNIQUE([1, 1.0, 2, [1], [1]]), SORTED_UNIQUE([3, 1, 3]), COUNT_DISTINCT([1, 1, 2]), SORTED(['b', 'a'])]", "{}",
         R"([[[1, 2, [1]], [1, 3], 2, ["a", "b"]]])"},
    Case{"RETURN [APPEND([1], [2, 3]), APPEND([1], 2), APPEND([1, 2], [2, 3], true), PUSH([1], 1, true), PUSH([1], 2)]", "{}",
         "[[[1, 2, 3], [1, 2], [1, 2, 3], [1], [1, 2]]]"},
    Case{"RETURN [FLATTEN([1, [2, [3]]]), FLATTEN([1, [2, [3]]], 2), UNION([1], [1, 2]), UNION_DISTINCT([1], [1, 2]), INTERSECTION([1, 2, 3], [2, 3, 4]), MINUS([1, 2, 3], [2])]",
         "{}", "[[[1, 2, [3]], [1, 2, 3], [1, 1, 2], [1, 2], [2, 3], [1, 3]]]"},
    Case{"RETURN [POSITION([1, 2], 2), POSITION([1, 2], 2, true), POSITION([1], 5, true), SLICE([1, 2, 3, 4], 1, 2), SLICE([1, 2, 3], -2)]", "{}",
         "[[true, 1, -1, [2, 3], [2, 3]]]"},
    Case{"RETURN [DATE_ISO8601(0), DATE_ISO8601('2024-02-29T12:30:00Z'), DATE_ISO8601(2024, 1, 2), DATE_TIMESTAMP('1970-01-01T00:00:01.5Z')]", "{}",
         R"([["1970-01-01T00:00:00.000Z", "2024-02-29T12:30:00.000Z", "2024-01-02T00:00:00.000Z", 1500]])"},
    Case{"RETURN [IS_NUMBER(DATE_NOW()), DATE_NOW() > 1700000000000, RIGHT(DATE_ISO8601(DATE_NOW()), 1)]", "{}",
         R"([[true, true, "Z"]])"},
    Case{"RETURN [RANGE(1, 3), RANGE(0, 1, 0.5), RANGE(3, 1)]", "{}", "[[[1, 2, 3], [0, 0.5, 1], [3, 2, 1]]]"},
    Case{"RETURN LENGTH(RANGE(1e17, 1e17 + 16, 1))", "{}", "[17]"},
    Case{"RETURN [DOCUMENT('nowhere/x'), DOCUMENT(['a/b']), LENGTH(@e)]", R"({"e": []})", "[[null, [], 0]]"},
    // Numbers beyond the integer range count as the nearest end of it, or as no date.
    Case{"FOR i IN 1..2 LIMIT 1e30 RETURN i", "{}", "[1, 2]"},
    Case{"FOR i IN 1..3 LIMIT 1e30, 1 RETURN i", "{}", "[]"},
    Case{"RETURN [[1, 2][1e30], [1, 2][-1e30], NTH([1], 1e300), SLICE([1, 2, 3], 1, 1e30), LEFT('ab', 1e300), [1, 2][* LIMIT 1e30]]",
         "{}", "[[null, null, null, [2, 3], \"ab\", [1, 2]]]"},
    Case{"RETURN [DATE_ISO8601(1e300), DATE_ISO8601(1e300, 1, 1), DATE_TIMESTAMP(-1e300)]", "{}", "[[null, null, null]]"}
));

struct ErrorCase {
    const char* query;
    const char* binds;
    int error_num;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.query; }

class Errors : public ::testing::TestWithParam<ErrorCase> {
protected:
    Engine engine;
};

TEST_P(Errors, AreReportedWithTheirNumber) {
    const ErrorCase& c = GetParam();
    try {
        engine.query("_system", c.query, Json::parse(c.binds));
        FAIL() << "no error for " << c.query;
    } catch (const ArangoError& e) {
        EXPECT_EQ(e.error_num(), c.error_num) << c.query << ": " << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Aql, Errors, ::testing::Values(
    ErrorCase{"", "{}", 1502},
    ErrorCase{"   ", "{}", 1502},
    ErrorCase{"FOR x IN [1]", "{}", 1501},
    ErrorCase{"RETURN 1 RETURN 2", "{}", 1501},
    ErrorCase{"RETURN (1", "{}", 1501},
    ErrorCase{"RETURN 'unterminated", "{}", 1501},
    ErrorCase{"RETURN 1 +", "{}", 1501},
    ErrorCase{"RETURN {a: }", "{}", 1501},
    ErrorCase{"LET a = 1 LET a = 2 RETURN a", "{}", 1511},
    ErrorCase{"FOR x IN [1] LET y = (FOR x IN [2] RETURN x) RETURN y", "{}", 1511},
    ErrorCase{"FOR return IN [1] RETURN 1", "{}", 1501},
    ErrorCase{"RETURN @missing", "{}", 1551},
    ErrorCase{"RETURN 1", R"({"extra": 1})", 1552},
    ErrorCase{"FOR x IN @@c RETURN x", R"({"@c": 1})", 1553},
    ErrorCase{"FOR x IN @@c RETURN x", R"({"@c": "nowhere"})", 1203},
    ErrorCase{"RETURN 1", "[]", 1550},
    ErrorCase{"FOR x IN nowhere RETURN x", "{}", 1203},
    ErrorCase{"RETURN `not a variable`", "{}", 1203},
    ErrorCase{"INSERT {} INTO nowhere", "{}", 1203},
    ErrorCase{"RETURN NOPE(1)", "{}", 1540},
    ErrorCase{"RETURN LENGTH(1, 2)", "{}", 1541},
    ErrorCase{"RETURN CONCAT()", "{}", 1541},
    ErrorCase{"FOR x IN 'abc' RETURN x", "{}", 1563},
    ErrorCase{"FOR x IN null RETURN x", "{}", 1563},
    ErrorCase{"FOR x IN 1..3 LIMIT -1 RETURN x", "{}", 1504},
    ErrorCase{"FOR x IN 1..3 LIMIT x RETURN x", "{}", 1504},
    ErrorCase{"RETURN 0..100000000", "{}", 1504},
    ErrorCase{"RETURN LENGTH(-1e300..1e300)", "{}", 1504},
    ErrorCase{"RETURN 1e300..1e300", "{}", 1504},
    ErrorCase{"RETURN FAIL('stop')", "{}", 1569},
    ErrorCase{"FOR v, e IN 1..2 OUTBOUND 'a/b' GRAPH 'g' RETURN v", "{}", 1501},
    ErrorCase{"COLLECT x = 1 AGGREGATE y = NOPE(1) RETURN x", "{}", 1574}
));

TEST(Limits, QueryTextAndNestingAreBounded) {
    Engine engine(std::nullopt, ParseLimits{64, 20});
    try {
        engine.query("_system", "RETURN '" + std::string(100, 'x') + "'", Json::object());
        FAIL();
    } catch (const ArangoError& e) {
        EXPECT_EQ(e.error_num(), err::query_parse);
    }
    try {
        engine.query("_system", "RETURN " + std::string(15, '(') + "1" + std::string(15, ')'), Json::object());
        FAIL();
    } catch (const ArangoError& e) {
        EXPECT_EQ(e.error_num(), err::query_too_much_nesting);
    }
}

std::string chain(const std::string& term, const std::string& op, std::size_t terms, const std::string& last) {
    std::string out;
    for (std::size_t i = 1; i < terms; ++i) out += term + op;
    return out + last;
}

struct ChainCase {
    std::string query;
    const char* expected;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.query.substr(0, 60) << "..."; }

class LongChains : public ::testing::TestWithParam<ChainCase> {};

// Each case is far longer than the stack could take one level per term.
TEST_P(LongChains, AreEvaluated) {
    Engine engine;
    auto outcome = engine.query("_system", GetParam().query, Json::object());
    ASSERT_EQ(outcome.rows.size(), 1u);
    EXPECT_EQ(*outcome.rows[0], Json::parse(GetParam().expected));
}

constexpr std::size_t chain_terms = 150'000;

INSTANTIATE_TEST_SUITE_P(Limits, LongChains, ::testing::Values(
    ChainCase{"LET a = 1 RETURN " + chain("a", "+", chain_terms, "a"), "150000"},
    ChainCase{"LET a = 1 RETURN " + chain("a", "-", chain_terms, "a"), "-149998"},
    ChainCase{"LET a = 1 RETURN " + chain("a", "==", chain_terms, "a"), "false"},
    ChainCase{"LET a = 0 RETURN " + chain("a", "||", chain_terms, "2"), "2"},
    ChainCase{"LET a = 0 RETURN " + chain("a", " OR ", chain_terms, "3"), "3"},
    ChainCase{"LET a = 1 RETURN " + chain("a", " AND ", chain_terms, "0"), "0"},
    ChainCase{"FOR x IN [1, 2] FILTER " + chain("x==0", " OR ", chain_terms / 2, "x==2") + " RETURN x", "2"}
));

// Constructs that nest the tree without parentheses count against the nesting limit.
TEST(Limits, NestingWithoutParenthesesIsBounded) {
    std::string many_fors, accessors, indexes;
    for (int i = 0; i < 50'000; ++i) many_fors += "FOR v" + std::to_string(i) + " IN [1] ";
    for (const auto& query : {"LET a = {} RETURN a" + chain(".b", "", 100'000, ""),
                              "LET a = [] RETURN a" + chain("[0]", "", 100'000, ""),
                              "LET a = 1 RETURN " + chain("a ? a : a", " ? a : ", 50'000, "a"),
                              many_fors + "RETURN 1"}) {
        Engine engine;
        try {
            engine.query("_system", query, Json::object());
            ADD_FAILURE() << query.substr(0, 60);
        } catch (const ArangoError& e) {
            EXPECT_EQ(e.error_num(), err::query_too_much_nesting) << query.substr(0, 60) << ": " << e.what();
        }
    }
}

TEST(Limits, QueriesOverTheirMemoryLimitFailAndChangeNothing) {
    Engine engine;
    engine.store().create_collection(engine.store().database("_system"), "c", false);
    for (const char* query : {"FOR i IN 1..10000 FOR j IN 1..10000 RETURN [i, j]",
                              "FOR i IN 1..100000 INSERT {i} INTO c LET x = (FOR j IN 1..1000 RETURN j) RETURN x",
                              "RETURN [1..10000000, 1..10000000, 1..10000000]"}) {
        try {
            engine.query("_system", query, Json::object(), 0, 32u << 20);
            ADD_FAILURE() << query;
        } catch (const ArangoError& e) {
            EXPECT_EQ(e.error_num(), err::resource_limit) << query << ": " << e.what();
        }
    }
    EXPECT_EQ(engine.store().database("_system").get("c").count(), 0u);
    auto outcome = engine.query("_system", "FOR i IN 1..100000 RETURN [i]", Json::object(), 0, 32u << 20);
    EXPECT_EQ(outcome.rows.size(), 100'000u);
    EXPECT_GT(outcome.stats.peak_memory, 1u << 20);
}

TEST(Limits, RegularExpressionsOverLongTextsDoNotExhaustTheStack) {
    Engine engine;
    Json binds{{"t", std::string(1 << 20, 'a')}};
    auto outcome = engine.query("_system", "RETURN REGEX_TEST(@t, '^(a|b)*$')", binds);
    EXPECT_EQ(*outcome.rows[0], Json(true));
}

TEST(Limits, LongQueriesAreStoppedAndRolledBack) {
    Engine engine;
    engine.store().create_collection(engine.store().database("_system"), "c", false);
    try {
        engine.query("_system", "FOR i IN 1..1000000 FOR j IN 1..1000000 INSERT {} INTO c", Json::object(), 0.05);
        FAIL();
    } catch (const ArangoError& e) {
        EXPECT_EQ(e.error_num(), err::query_killed);
    }
    EXPECT_EQ(engine.store().database("_system").get("c").count(), 0u);
}

TEST(Warnings, DivisionByZeroWarnsAndYieldsNull) {
    Engine engine;
    auto outcome = engine.query("_system", "RETURN 1 / 0", Json::object());
    EXPECT_TRUE(outcome.rows[0]->is_null());
    ASSERT_EQ(outcome.warnings.size(), 1u);
}

// A query may read a collection before it modifies it, never after, nor modify it twice, nor call
// a function that reads documents once anything was modified. A refused query changes nothing.
struct ModificationCase {
    const char* query;
    const char* binds;
    const char* refused_by;  // null: the query runs
};

void PrintTo(const ModificationCase& c, std::ostream* os) { *os << c.query; }

class AccessAfterModification : public ::testing::TestWithParam<ModificationCase> {
protected:
    AccessAfterModification() {
        Database& db = engine.store().database("_system");
        for (const char* name : {"c", "d"}) engine.store().create_collection(db, name, false);
        engine.query("_system", "INSERT {_key: 'k'} INTO c", Json::object());
        engine.query("_system", "INSERT {_key: 'k'} INTO d", Json::object());
    }
    std::size_t documents() {
        return engine.store().database("_system").get("c").count() + engine.store().database("_system").get("d").count();
    }
    Engine engine;
};

TEST_P(AccessAfterModification, IsRefusedBeforeAnythingChanges) {
    const ModificationCase& c = GetParam();
    try {
        engine.query("_system", c.query, Json::parse(c.binds));
        EXPECT_EQ(c.refused_by, nullptr) << "not refused: " << c.query;
    } catch (const ArangoError& e) {
        ASSERT_NE(c.refused_by, nullptr) << c.query << ": " << e.what();
        EXPECT_EQ(e.http_code(), 400);
        EXPECT_EQ(e.error_num(), 1579);
        EXPECT_EQ(std::string(e.what()), std::string("access after data-modification by ") + c.refused_by);
        EXPECT_EQ(documents(), 2u) << c.query;
    }
}

INSTANTIATE_TEST_SUITE_P(Refused, AccessAfterModification, ::testing::Values(
    ModificationCase{"INSERT {} INTO c FOR x IN c RETURN x", "{}", "collection 'c'"},
    ModificationCase{"FOR i IN 1..2 INSERT {} INTO c RETURN LENGTH(c)", "{}", "collection 'c'"},
    ModificationCase{"LET a = (INSERT {} INTO c RETURN NEW) FOR x IN c RETURN x", "{}", "collection 'c'"},
    ModificationCase{"FOR i IN 1..2 REMOVE 'k' IN c LET n = (FOR x IN @@coll RETURN x) RETURN n", R"({"@coll": "c"})",
                     "collection 'c'"},
    ModificationCase{"FOR x IN c UPDATE x WITH {n: 1} IN c REMOVE x IN c", "{}", "collection 'c'"},
    ModificationCase{"LET a = (INSERT {} INTO c) LET b = (UPSERT {n: 1} INSERT {} UPDATE {} IN c) RETURN 1", "{}",
                     "collection 'c'"},
    ModificationCase{"INSERT {} INTO d RETURN DOCUMENT('c/k')", "{}", "function DOCUMENT"},
    ModificationCase{"LET a = (UPSERT {_key: 'k'} INSERT {} UPDATE {n: 1} IN d RETURN 1) RETURN DOCUMENT(c, 'k')", "{}",
                     "function DOCUMENT"}
));

INSTANTIATE_TEST_SUITE_P(Accepted, AccessAfterModification, ::testing::Values(
    ModificationCase{"FOR x IN c UPDATE x WITH {n: 1} IN c RETURN NEW", "{}", nullptr},
    ModificationCase{"LET x = DOCUMENT(c, 'k') LET u = (UPSERT {_key: 'k'} INSERT {} UPDATE {n: 1} IN c RETURN NEW) RETURN x",
                     "{}", nullptr},
    ModificationCase{"FOR x IN c LET r = (REMOVE x IN c RETURN OLD) RETURN r", "{}", nullptr},
    ModificationCase{"INSERT {n: LENGTH(c), m: DOCUMENT('c/k')} INTO c RETURN NEW", "{}", nullptr},
    ModificationCase{"UPSERT {_key: 'k'} INSERT {} UPDATE {n: LENGTH(FOR x IN c RETURN x)} IN c RETURN NEW", "{}", nullptr},
    ModificationCase{"FOR x IN c INSERT x INTO d OPTIONS {overwriteMode: 'ignore'} FOR y IN c RETURN y", "{}", nullptr},
    ModificationCase{"LET a = (INSERT {} INTO c) LET b = (INSERT {} INTO d) RETURN [a, b]", "{}", nullptr}
));

// With overwriteMode "ignore" a stored document is left as it is: NEW is null for it, and there is
// no OLD, so a query naming OLD names a collection that does not exist.
TEST(OverwriteModeIgnore, NewIsNullForAStoredDocumentAndOldIsRefused) {
    Engine engine;
    Database& db = engine.store().database("_system");
    engine.store().create_collection(db, "c", false);
    engine.query("_system", "INSERT {_key: 'kept', n: 1} INTO c", Json::object());
    auto outcome = engine.query("_system",
                                "FOR k IN ['kept', 'fresh'] INSERT {_key: k, n: 2} INTO c "
                                "OPTIONS {overwriteMode: 'ignore'} RETURN NEW",
                                Json::object());
    ASSERT_EQ(outcome.rows.size(), 2u);
    EXPECT_TRUE(outcome.rows[0]->is_null());
    EXPECT_EQ((*outcome.rows[1])["_key"], "fresh");
    EXPECT_EQ((*db.get("c").get("kept"))["n"], 1);
    try {
        engine.query("_system", "INSERT {_key: 'other'} INTO c OPTIONS {overwriteMode: 'ignore'} RETURN OLD", Json::object());
        FAIL();
    } catch (const ArangoError& e) {
        EXPECT_EQ(e.http_code(), 404);
        EXPECT_EQ(e.error_num(), err::data_source_not_found) << e.what();
    }
    EXPECT_FALSE(db.get("c").get("other"));
}

}  // namespace
}  // namespace arangodb_standin
