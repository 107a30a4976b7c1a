// The block-packed records of a secondary index against an ordered set of (values, key) pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <string_view>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index_records.hpp"
#include "store.hpp"

using namespace arangodb_standin;

namespace {

// Built by appending: gcc 12 warns falsely about chains of `+` on strings.
std::string text(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out.append(part);
    return out;
}

const std::string NUL(1, '\0');

class Records : public ::testing::Test {
protected:
    const Entry* entry(const std::string& key) {
        entries.push_back(Entry{key, {}, 0});
        return &entries.back();
    }

    void insert(const std::string& values, const Entry* e) {
        records.insert(values, e);
        expected.emplace(values, e->key);
    }

    bool erase(const std::string& values, const Entry* e) {
        expected.erase({values, e->key});
        return records.erase(values, e);
    }

    std::vector<std::string> keys_with_prefix(const std::string& prefix) const {
        std::vector<const Entry*> found;
        records.collect(prefix, found);
        std::vector<std::string> keys;
        for (const Entry* e : found) keys.push_back(e->key);
        return keys;
    }

    std::vector<std::string> expected_with_prefix(const std::string& prefix) const {
        std::vector<std::string> keys;
        for (const auto& [values, key] : expected)
            if (values.starts_with(prefix)) keys.push_back(key);
        return keys;
    }

    void check_all() const {
        ASSERT_EQ(records.size(), expected.size());
        ASSERT_EQ(keys_with_prefix(""), expected_with_prefix(""));
    }

    std::deque<Entry> entries;
    IndexRecords records;
    std::set<std::pair<std::string, std::string>> expected;
};

TEST_F(Records, KeepValuesThenKeyOrderThroughSplitsAndMerges) {
    std::mt19937 random(7);
    std::vector<std::pair<std::string, const Entry*>> live;
    // Few distinct values, so long runs of equal values spread over many blocks and are ordered by
    // key alone; keys share their first eight bytes now and then, so the full key decides.
    for (int i = 0; i < 20'000; ++i) {
        std::string values = text({"\"v", std::to_string(random() % 23), "\"", NUL});
        std::string key = text({random() % 4 == 0 ? "samehead" : "", std::to_string(random())});
        if (expected.count({values, key})) continue;
        const Entry* e = entry(key);
        insert(values, e);
        live.emplace_back(values, e);
    }
    check_all();
    EXPECT_EQ(keys_with_prefix(text({"\"v5\"", NUL})), expected_with_prefix(text({"\"v5\"", NUL})));
    EXPECT_TRUE(keys_with_prefix("\"w").empty());

    // Removing most of them, in random order, merges the emptied blocks; what is left still reads in order.
    std::shuffle(live.begin(), live.end(), random);
    for (std::size_t i = 0; i < live.size() * 9 / 10; ++i) ASSERT_TRUE(erase(live[i].first, live[i].second));
    check_all();
    EXPECT_FALSE(records.erase(live.front().first, live.front().second));
    for (std::size_t i = live.size() * 9 / 10; i < live.size(); ++i) ASSERT_TRUE(erase(live[i].first, live[i].second));
    check_all();
    EXPECT_EQ(records.size(), 0u);
}

TEST_F(Records, TakeEntriesInOrderAndTextsLargerThanABlock) {
    // Appended in order, then texts larger than a block between them.
    for (int i = 0; i < 3'000; ++i) insert(text({"a", std::to_string(100'000 + i)}), entry(text({"k", std::to_string(i)})));
    for (int i = 0; i < 5; ++i)
        insert(text({"a1000", std::to_string(i), std::string(10'000, 'x')}), entry(text({"big", std::to_string(i)})));
    check_all();
    EXPECT_EQ(keys_with_prefix("a10000"), expected_with_prefix("a10000"));
}

TEST_F(Records, FindAnotherEntryWithEqualValues) {
    const Entry* a = entry("a");
    const Entry* b = entry("b");
    insert("x", a);
    insert("xy", b);
    EXPECT_EQ(records.other_than("x", "a"), nullptr);
    EXPECT_EQ(records.other_than("x", "c"), a);
    EXPECT_EQ(records.other_than("xy", "a"), b);
    EXPECT_EQ(records.other_than("z", "a"), nullptr);
}

}  // namespace
