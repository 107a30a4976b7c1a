// AQL language cases: each row is a query, its bind parameters and the rows it must return.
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

class Expressions : public ::testing::TestWithParam<Case> {
protected:
    Engine engine;
};

TEST_P(Expressions, ReturnsExpectedRows) {
    const Case& c = GetParam();
    auto outcome = engine.query("_system", c.query, Json::parse(c.binds));
    EXPECT_EQ(rows_of(outcome), Json::parse(c.expected)) << c.query;
}

INSTANTIATE_TEST_SUITE_P(Aql, Expressions, ::testing::Values(
    Case{"RETURN 1 + 2 * 3", "{}", "[7]"},
    Case{"RETURN [1 == 1.0, 1 != '1', null < false, false < 0, 0 < '', '' < [], [] < {}]", "{}",
         "[[true, true, true, true, true, true, true]]"},
    Case{"FOR x IN [3, 1, 2] SORT x DESC RETURN x", "{}", "[3, 2, 1]"},
    Case{"FOR x IN 1..5 FILTER x % 2 == 1 LIMIT 1, 2 RETURN x", "{}", "[3, 5]"},
    Case{"FOR x IN @xs COLLECT g = x.g WITH COUNT INTO n RETURN {g, n}",
         R"({"xs": [{"g": "b"}, {"g": "a"}, {"g": "b"}]})", R"([{"g": "a", "n": 1}, {"g": "b", "n": 2}])"},
    Case{"FOR x IN [] COLLECT WITH COUNT INTO n RETURN n", "{}", "[0]"},
    Case{"LET o = null RETURN [o.a.b, o[0], LENGTH(o)]", "{}", "[[null, null, 0]]"},
    Case{"RETURN DISTINCT 1", "{}", "[1]"},
    Case{"FOR x IN [1, 1.0, 2] RETURN DISTINCT x", "{}", "[1, 2]"},
    Case{"RETURN @a ? 'yes' : 'no'", R"({"a": []})", R"(["yes"])"},
    Case{"RETURN [0 || 'x', 1 && 2, !'', NOT 0]", "{}", R"([["x", 2, true, true]])"},
    Case{"RETURN ['abc' LIKE 'a%', 'abc' LIKE '_b_', 'a%c' LIKE 'a\\\\%c', 'abc' NOT LIKE 'b%']", "{}",
         "[[true, true, true, true]]"},
    Case{"RETURN [2 IN [1, 2], 3 NOT IN [1, 2], 1 IN null]", "{}", "[[true, true, false]]"},
    Case{"RETURN 1 / 0", "{}", "[null]"}
));

}  // namespace
}  // namespace arangodb_standin
