// Store, index and journal rules below the query language.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "documents.hpp"
#include "engine.hpp"
#include "errors.hpp"
#include "journal.hpp"
#include "store.hpp"

namespace arangodb_standin {
namespace {

TEST(Keys, FollowTheServerRules) {
    for (const char* good : {"a", "A-b_c:1.2@x(y)+z,=;$!*'%", "0"}) EXPECT_TRUE(valid_key(good)) << good;
    for (const std::string& bad : {std::string(), std::string("a/b"), std::string("a b"), std::string(255, 'k'),
                                  std::string("\xc3\xa4")})
        EXPECT_FALSE(valid_key(bad)) << bad;
    EXPECT_TRUE(valid_document_handle("files/a:b"));
    for (const char* bad : {"files", "files/", "/a", "bad name/a", "files/a/b"}) EXPECT_FALSE(valid_document_handle(bad));
}

class Writes : public ::testing::Test {
protected:
    Writes() : db(store.create_database("t")), c(store.create_collection(db, "c", false)) {}

    WriteResult insert(const char* json) {
        DocumentWriter writer(store, changes);
        return writer.insert(c, Json::parse(json), {});
    }
    std::vector<std::string> lookup(const IndexDef& def, const std::vector<Json>& values) {
        const SecondaryIndex* index = c.ensure_index(def).first;
        std::vector<const Json*> probe;
        for (const auto& v : values) probe.push_back(&v);
        std::vector<const Entry*> found;
        index->lookup(probe, found);
        std::vector<std::string> keys;
        for (const Entry* e : found) keys.push_back(e->key);
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    Store store;
    Database& db;
    Collection& c;
    Changes changes;
};

TEST_F(Writes, IndexesAnswerLeadingFieldsWithAqlEquality) {
    insert(R"({"_key": "a", "repo": "r", "file": "x", "n": 1})");
    insert(R"({"_key": "b", "repo": "r", "file": "y", "n": 1.0})");
    insert(R"({"_key": "c", "repo": "s", "file": "x"})");
    IndexDef pair{"", "", "persistent", {"repo", "file"}, false, false};
    EXPECT_EQ(lookup(pair, {Json("r")}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lookup(pair, {Json("r"), Json("y")}), (std::vector<std::string>{"b"}));
    EXPECT_EQ(lookup(IndexDef{"", "", "persistent", {"n"}, false, false}, {Json(1)}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lookup(IndexDef{"", "", "persistent", {"n"}, false, false}, {Json()}), (std::vector<std::string>{"c"}));
    EXPECT_TRUE(lookup(IndexDef{"", "", "persistent", {"n"}, false, true}, {Json()}).empty());
}

TEST_F(Writes, UniqueIndexesRefuseDuplicatesOnInsertAndUpdate) {
    c.ensure_index(IndexDef{"", "", "persistent", {"repo", "file"}, true, false});
    insert(R"({"_key": "a", "repo": "r", "file": "x"})");
    insert(R"({"_key": "b", "repo": "r", "file": "y"})");
    EXPECT_THROW(insert(R"({"_key": "c", "repo": "r", "file": "x"})"), ArangoError);
    DocumentWriter writer(store, changes);
    try {
        writer.update(c, "b", Json::parse(R"({"file": "x"})"), {});
        FAIL();
    } catch (const ArangoError& e) {
        EXPECT_EQ(e.error_num(), err::unique_constraint_violated);
    }
    EXPECT_EQ((*c.get("b"))["file"], "y");
    // Sparse unique indexes ignore documents without the fields; dense ones treat them as null.
    c.ensure_index(IndexDef{"", "", "persistent", {"tag"}, true, true});
    insert(R"({"_key": "d", "repo": "r", "file": "d"})");
    insert(R"({"_key": "e", "repo": "r", "file": "e"})");
    EXPECT_EQ(c.count(), 4u);
    insert(R"({"_key": "f"})");
    EXPECT_THROW(insert(R"({"_key": "g"})"), ArangoError);
}

TEST_F(Writes, RollbackRestoresDocumentsAndIndexes) {
    c.ensure_index(IndexDef{"", "", "persistent", {"v"}, true, false});
    insert(R"({"_key": "a", "v": 1})");
    Changes query;
    DocumentWriter writer(store, query);
    writer.update(c, "a", Json::parse(R"({"v": 2})"), {});
    writer.insert(c, Json::parse(R"({"_key": "b", "v": 1})"), {});
    writer.remove(c, "a");
    query.rollback();
    EXPECT_EQ((*c.get("a"))["v"], 1);
    EXPECT_FALSE(c.get("b"));
    EXPECT_THROW(insert(R"({"_key": "z", "v": 1})"), ArangoError);
}

TEST_F(Writes, PartialUpdatesMergeObjectsAndKeepNullsUnlessAsked) {
    insert(R"({"_key": "a", "o": {"x": 1, "y": 2}, "k": 1})");
    DocumentWriter writer(store, changes);
    writer.update(c, "a", Json::parse(R"({"o": {"y": null, "z": 3}, "k": null})"), {});
    EXPECT_EQ((*c.get("a"))["o"], Json::parse(R"({"x": 1, "y": null, "z": 3})"));
    EXPECT_TRUE((*c.get("a"))["k"].is_null());
    writer.update(c, "a", Json::parse(R"({"o": {"y": null}, "k": null, "n": {"q": null}})"), WriteOptions{false, true, ""});
    EXPECT_EQ(*c.get("a"), Json::parse(R"({"_key": "a", "_id": "c/a", "_rev": ")" + (*c.get("a"))["_rev"].get<std::string>() +
                                       R"(", "o": {"x": 1, "z": 3}, "n": {}})"));
    writer.update(c, "a", Json::parse(R"({"o": {"w": 0}})"), WriteOptions{true, false, ""});
    EXPECT_EQ((*c.get("a"))["o"], Json::parse(R"({"w": 0})"));
}

// Stored documents come back exactly, number kinds included (unsigned, signed, float), whatever
// the size class of each string, array and object.
Json sized_string(std::size_t n) { return Json(std::string(n, 'x')); }
Json repeated(const Json& item, std::size_t n) { return Json(Json::array_t(n, item)); }
// Built member by member: parsing text into an insertion-ordered object is quadratic in its size.
Json wide_object(std::size_t n) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(n);
    for (std::size_t i = 0; i < n; ++i) members.emplace_back(std::to_string(i), Json(i));
    return out;
}

std::vector<Json> packing_cases() {
    return {
        Json::parse(R"({"_key": "a", "name": "f", "n": 1, "neg": -1, "t": true, "f": false, "z": null, "d": 1.5})"),
        Json::parse(R"([0, 127, 128, 255, 256, 65535, 65536, 4294967295, 4294967296, 18446744073709551615])"),
        Json::parse(R"([-1, -32, -33, -128, -129, -32768, -32769, -2147483648, -2147483649, -9223372036854775808])"),
        Json::parse(R"([0.5, -0.0, 1e300, -2.5e-300, 3.141592653589793, 0.1])"),
        Json::parse(R"(["", "\u00e9\ud83d\ude00\u00fc", "a\u0000b", "line\nbreak"])"),
        Json::parse(R"({"a": {"b": {"c": [[], {}, [[{}]]]}}, "e": []})"),
        Json::array({sized_string(31), sized_string(32), sized_string(255), sized_string(256), sized_string(65535),
                     sized_string(65536)}),
        repeated(1, 15), repeated(1, 16), repeated(Json::array(), 65535), repeated(Json::object(), 65536),
        wide_object(15), wide_object(16), wide_object(65536),
    };
}

class Packing : public ::testing::TestWithParam<Json> {};

TEST_P(Packing, UnpackGivesBackThePackedDocument) {
    const Json& doc = GetParam();
    const Json back = *unpack(pack(doc));
    EXPECT_EQ(back.dump(), doc.dump());
    EXPECT_TRUE(back == doc);
}

INSTANTIATE_TEST_SUITE_P(Documents, Packing, ::testing::ValuesIn(packing_cases()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

std::vector<Json> writing_cases() {
    std::vector<Json> cases = packing_cases();
    // Escapes, multi-byte characters, and byte strings that are not UTF-8 (cut, overlong,
    // surrogate, above U+10FFFF, stray continuation), as values and as member names.
    for (const char* text : {"quote \" backslash \\ slash /", "\b\f\n\r\t\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                             "\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "ok\xffok", "\x80"}) {
        Json object = Json::object();
        object[text] = text;
        cases.push_back(object);
    }
    cases.push_back(Json::array({1.0, -0.0, 1e20, 1e-7, 123456789.125, std::nan(""), HUGE_VAL}));
    return cases;
}

// By case number: some cases are not UTF-8, which the library refuses to print in a message.
class Writing : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Writing, TextIsTheLibrarysByteForByte) {
    const Json value = writing_cases()[GetParam()];
    EXPECT_EQ(json_text(value), value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST_P(Writing, PackedBytesAreTheLibrarys) {
    const Json value = writing_cases()[GetParam()];
    const std::vector<std::uint8_t> library = Json::to_msgpack(value);
    EXPECT_EQ(pack(value), std::string(library.begin(), library.end()));
}

INSTANTIATE_TEST_SUITE_P(Values, Writing, ::testing::Range<std::size_t>(0, writing_cases().size()));

TEST(Unpacking, ACutOrCorruptDocumentIsAnErrorNotACrash) {
    const std::string packed = pack(Json::parse(R"({"k": "text", "a": [1, -300, 2.5, {"x": null}], "b": true})"));
    for (std::size_t n = 0; n < packed.size(); ++n)
        EXPECT_THROW(unpack(packed.substr(0, n)), ArangoError) << "cut at " << n;
    EXPECT_THROW(unpack(packed + "x"), ArangoError);
    // Headers that claim more members than bytes remain.
    EXPECT_THROW(unpack(std::string("\xdf\xff\xff\xff\xff", 5)), ArangoError);
    EXPECT_THROW(unpack(std::string("\xdd\x7f\xff\xff\xff\x01", 6)), ArangoError);
    // Member names are strings; 0xc1 is no type at all.
    EXPECT_THROW(unpack(std::string("\x81\x01\x01", 3)), ArangoError);
    EXPECT_THROW(unpack(std::string("\xc1", 1)), ArangoError);
}

class JournalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("standin-journal-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A journal holding database "t" with an empty collection "c".
    static void create_collection(Store& store, Journal& journal) {
        store.create_database("t");
        journal.append(Json{{"t", "db+"}, {"name", "t"}});
        journal.append(collection_record("t", store.create_collection(*store.find_database("t"), "c", false)));
    }

    // Writes `count` documents through the journal, each its own committed change.
    static void write_docs(Store& store, Journal& journal, int from, int count, std::size_t padding = 0) {
        Database& db = *store.find_database("t");
        Collection& c = db.get("c");
        for (int i = from; i < from + count; ++i) {
            Changes changes;
            std::string key = "k";
            key += std::to_string(i);
            DocumentWriter(store, changes).insert(c, Json{{"_key", key}, {"v", i}, {"pad", std::string(padding, 'x')}}, {});
            try {
                journal.sync(journal.write_text(docs_record("t", changes, store.last_tick())));
            } catch (...) {
                changes.rollback();
                throw;
            }
            journal.compact_if_large();
            // One snapshot at a time, so the journal's size after each is the same on any machine.
            journal.wait_for_snapshot();
        }
    }

    std::filesystem::path dir;
};

TEST_F(JournalFiles, ReplayAfterCompactionGivesTheSameState) {
    {
        Store store;
        Journal journal(dir, store, 2048);
        store.create_database("t");
        journal.append(Json{{"t", "db+"}, {"name", "t"}});
        Collection& c = store.create_collection(*store.find_database("t"), "c", false);
        journal.append(collection_record("t", c));
        write_docs(store, journal, 0, 200);
        EXPECT_LT(journal.journal_bytes(), 4096u);
    }
    std::size_t snapshots = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        snapshots += entry.path().filename().string().rfind("snapshot-", 0) == 0;
    EXPECT_EQ(snapshots, 1u);
    Store store;
    Journal journal(dir, store);
    Collection& c = store.find_database("t")->get("c");
    EXPECT_EQ(c.count(), 200u);
    EXPECT_EQ((*c.get("k199"))["v"], 199);
}

TEST_F(JournalFiles, EveryKindOfValueReadsBackFromSnapshotAndJournal) {
    const std::vector<Json> values = writing_cases();
    auto write_values = [&](Store& store, Journal& journal, const char* prefix) {
        Collection& c = store.find_database("t")->get("c");
        Changes changes;
        for (std::size_t i = 0; i < values.size(); ++i)
            DocumentWriter(store, changes).insert(c, Json{{"_key", prefix + std::to_string(i)}, {"value", values[i]}}, {});
        journal.sync(journal.write_text(docs_record("t", changes, store.last_tick())));
    };
    std::vector<std::string> stored;
    {
        Store store;
        Journal journal(dir, store, 1u << 30);
        create_collection(store, journal);
        write_values(store, journal, "s");
        journal.compact();  // the "s" documents now live in the snapshot
        write_values(store, journal, "j");
        Collection& c = store.find_database("t")->get("c");
        for (std::size_t pos = 0; pos < c.scan_end(); ++pos) stored.push_back(json_text(*c.document(c.at(pos))));
    }
    Store store;
    Journal journal(dir, store);
    Collection& c = store.find_database("t")->get("c");
    std::vector<std::string> replayed;
    for (std::size_t pos = 0; pos < c.scan_end(); ++pos) replayed.push_back(json_text(*c.document(c.at(pos))));
    EXPECT_EQ(replayed, stored);
    EXPECT_EQ(c.count(), 2 * values.size());
}

TEST_F(JournalFiles, DocumentChangesJournaledAsJsonStillReplay) {
    {
        Store store;
        Journal journal(dir, store);
        create_collection(store, journal);
        // The form document changes took in journals written by earlier versions of the server.
        journal.append(Json{{"t", "docs"}, {"db", "t"}, {"tick", 5},
                            {"ch", Json::array({Json{{"c", "c"}, {"k", "a"}, {"d", Json{{"_key", "a"}, {"v", 1}}}}})}});
        write_docs(store, journal, 0, 1);
    }
    Store store;
    Journal journal(dir, store);
    Collection& c = store.find_database("t")->get("c");
    EXPECT_EQ((*c.get("a"))["v"], 1);
    EXPECT_TRUE(c.get("k0"));
    EXPECT_EQ(c.count(), 2u);
}

TEST_F(JournalFiles, AnIncompleteSnapshotIsIgnored) {
    {
        Store store;
        Journal journal(dir, store, 1 << 30);
        store.create_database("t");
        journal.append(Json{{"t", "db+"}, {"name", "t"}});
        journal.append(collection_record("t", store.create_collection(*store.find_database("t"), "c", false)));
        write_docs(store, journal, 0, 3);
    }
    // A snapshot cut short by a crash, newer than the journal it was meant to replace.
    std::ofstream(dir / "snapshot-7", std::ios::binary) << std::string("\x10\x00\x00\x00garbage", 11);
    Store store;
    Journal journal(dir, store);
    EXPECT_EQ(store.find_database("t")->get("c").count(), 3u);
}

TEST_F(JournalFiles, ReplayingSwappedUniqueValuesDoesNotConflict) {
    Store store;
    store.create_database("t");
    Collection& c = store.create_collection(*store.find_database("t"), "c", false);
    c.ensure_index(IndexDef{"", "", "persistent", {"v"}, true, false});
    Changes setup;
    DocumentWriter(store, setup).insert(c, Json{{"_key", "a"}, {"v", 1}}, {});
    DocumentWriter(store, setup).insert(c, Json{{"_key", "b"}, {"v", 2}}, {});
    // A record holding the final state of a swap: a -> 2, b -> 1.
    Json record = Json{{"t", "docs"}, {"db", "t"}, {"tick", 1},
                       {"ch", Json::array({Json{{"c", "c"}, {"k", "a"}, {"d", Json{{"_key", "a"}, {"v", 2}}}},
                                           Json{{"c", "c"}, {"k", "b"}, {"d", Json{{"_key", "b"}, {"v", 1}}}}})}};
    apply_record(store, record);
    EXPECT_EQ((*c.get("a"))["v"], 2);
    EXPECT_EQ((*c.get("b"))["v"], 1);
}

// Writes past `bytes` fail with EFBIG instead of raising SIGXFSZ while this lives: a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limited = old_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

TEST_F(JournalFiles, AWriteCutShortLeavesNothingInFrontOfLaterRecords) {
    {
        Store store;
        Journal journal(dir, store);
        create_collection(store, journal);
        write_docs(store, journal, 0, 2);
        const std::uint64_t before = journal.journal_bytes();
        {
            FileSizeLimit limit(before + 100);
            EXPECT_THROW(write_docs(store, journal, 2, 1, 1000), ArangoError);
        }
        EXPECT_EQ(std::filesystem::file_size(dir / "journal-0"), before);
        write_docs(store, journal, 3, 1);
    }
    Store store;
    Journal journal(dir, store);
    Collection& c = store.find_database("t")->get("c");
    EXPECT_EQ(c.count(), 3u);
    EXPECT_TRUE(c.get("k3"));
    EXPECT_FALSE(c.get("k2"));
}

TEST_F(JournalFiles, RecordsStayReadableWhateverTheirSize) {
    constexpr std::uint32_t max_record = 4096;
    {
        Store store;
        Journal journal(dir, store, 1u << 30, max_record);
        create_collection(store, journal);
        const std::uint64_t before = journal.journal_bytes();
        try {
            write_docs(store, journal, 0, 1, max_record);
            FAIL() << "a record above the limit was written";
        } catch (const ArangoError& e) {
            EXPECT_EQ(e.error_num(), err::resource_limit);
        }
        EXPECT_EQ(journal.journal_bytes(), before);
        // Forty documents fit one record each, but not one record together.
        write_docs(store, journal, 1, 40, 500);
        journal.compact();
    }
    Store store;
    Journal journal(dir, store, 1u << 30, max_record);
    Collection& c = store.find_database("t")->get("c");
    EXPECT_EQ(c.count(), 40u);
    EXPECT_FALSE(c.get("k0"));
    EXPECT_TRUE(std::filesystem::exists(dir / "snapshot-1"));
    EXPECT_FALSE(std::filesystem::exists(dir / "journal-0"));
}

TEST_F(JournalFiles, ChangesMadeWhileASnapshotIsWrittenReplayOnTopOfIt) {
    {
        Store store;
        Journal journal(dir, store, 1u << 30);
        create_collection(store, journal);
        write_docs(store, journal, 0, 100, 100);
        journal.compact();
        // Whether or not the snapshot is still being written, these go to the next journal.
        Collection& c = store.find_database("t")->get("c");
        Changes changes;
        DocumentWriter writer(store, changes);
        for (const char* key : {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"}) writer.remove(c, key);
        writer.update(c, "k10", Json{{"v", "changed"}}, {});
        journal.sync(journal.write_text(docs_record("t", changes, store.last_tick())));
        write_docs(store, journal, 100, 50);
        EXPECT_TRUE(journal.wait_for_snapshot());
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "snapshot-1"));
    EXPECT_FALSE(std::filesystem::exists(dir / "journal-0"));
    Store store;
    Journal journal(dir, store);
    Collection& c = store.find_database("t")->get("c");
    EXPECT_EQ(c.count(), 140u);
    EXPECT_FALSE(c.get("k0"));
    EXPECT_EQ((*c.get("k10"))["v"], "changed");
    EXPECT_TRUE(c.get("k149"));
}

TEST_F(JournalFiles, EveryJournalSinceTheLastWholeSnapshotReplays) {
    {
        Store store;
        Journal journal(dir, store, 1u << 30);
        create_collection(store, journal);
        write_docs(store, journal, 0, 10);
        journal.compact();
        EXPECT_TRUE(journal.wait_for_snapshot());
        // A directory in the way of the unfinished file makes the next two snapshots fail.
        std::filesystem::create_directory(dir / "snapshot-2.tmp");
        std::filesystem::create_directory(dir / "snapshot-3.tmp");
        write_docs(store, journal, 10, 10);
        journal.compact();
        EXPECT_FALSE(journal.wait_for_snapshot());
        write_docs(store, journal, 20, 10);
        journal.compact();
        EXPECT_FALSE(journal.wait_for_snapshot());
        write_docs(store, journal, 30, 10);
    }
    for (const char* name : {"snapshot-1", "journal-1", "journal-2", "journal-3"})
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    {
        Store store;
        Journal journal(dir, store, 1u << 30);
        EXPECT_EQ(store.find_database("t")->get("c").count(), 40u);
        EXPECT_FALSE(std::filesystem::exists(dir / "snapshot-2.tmp"));
        journal.compact();
        EXPECT_TRUE(journal.wait_for_snapshot());
        write_docs(store, journal, 40, 1);
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LOCK", "journal-4", "snapshot-4"}));
    Store store;
    Journal journal(dir, store);
    EXPECT_EQ(store.find_database("t")->get("c").count(), 41u);
}

TEST_F(JournalFiles, ARecordHoldsEachDocumentAsItsChangeLeftIt) {
    {
        Store store;
        Journal journal(dir, store);
        create_collection(store, journal);
        Collection& c = store.find_database("t")->get("c");
        Changes changes;
        DocumentWriter writer(store, changes);
        writer.insert(c, Json{{"_key", "a"}, {"v", 1}}, {});
        writer.update(c, "a", Json{{"v", 2}}, {});
        writer.insert(c, Json{{"_key", "b"}, {"v", 1}}, {});
        writer.remove(c, "b");
        writer.insert(c, Json{{"_key", "b"}, {"v", 3}}, {});
        writer.insert(c, Json{{"_key", "gone"}}, {});
        writer.remove(c, "gone");
        journal.sync(journal.write_text(docs_record("t", changes, store.last_tick())));
    }
    Store store;
    Journal journal(dir, store);
    Collection& c = store.find_database("t")->get("c");
    EXPECT_EQ(c.count(), 2u);
    EXPECT_EQ((*c.get("a"))["v"], 2);
    EXPECT_EQ((*c.get("b"))["v"], 3);
}

TEST_F(JournalFiles, StrayFileNamesAreIgnored) {
    {
        Store store;
        Journal journal(dir, store);
        create_collection(store, journal);
        write_docs(store, journal, 0, 2);
        journal.compact();
    }
    for (const char* name : {"snapshot-x", "snapshot-", "snapshot-2x", "snapshot-99999999999999999999999"})
        std::ofstream(dir / name) << "not ours";
    Store store;
    Journal journal(dir, store);
    EXPECT_EQ(store.find_database("t")->get("c").count(), 2u);
}

TEST_F(JournalFiles, ASnapshotTakenRightAfterAJournaledChangeHoldsIt) {
    {
        Engine engine(dir);
        Store& store = engine.store();
        engine.record(collection_record("_system", store.create_collection(store.database("_system"), "c", false)));
        engine.write("_system", [&](Changes& changes) {
            return DocumentWriter(store, changes).insert(store.database("_system").get("c"), Json{{"_key", "a"}}, {});
        });
    }
    {
        // Any journal is larger than this, so the next change is followed by a snapshot.
        Engine engine(dir, {}, 1);
        Collection& c = engine.store().database("_system").get("c");
        engine.record_then_apply(Json{{"t", "trunc"}, {"db", "_system"}, {"name", "c"}}, [&] { c.clear(); });
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "snapshot-1"));
    Engine engine(dir);
    EXPECT_EQ(engine.store().database("_system").get("c").count(), 0u);
}

TEST_F(JournalFiles, ConcurrentCommitsAllReadBackAcrossCompactions) {
    constexpr int writers = 8, queries = 40;
    {
        // A small threshold makes snapshots happen while other writers wait for their sync.
        Engine engine(dir, {}, 16 << 10);
        engine.alone([&] {
            Store& store = engine.store();
            engine.record(collection_record("_system", store.create_collection(store.database("_system"), "c", false)));
        });
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([&, w] {
                for (int q = 0; q < queries; ++q)
                    engine.query("_system", "FOR i IN 1..5 INSERT {w: @w, q: @q, i, pad: @pad} INTO c",
                                 Json{{"w", w}, {"q", q}, {"pad", std::string(200, 'p')}});
            });
        for (auto& t : threads) t.join();
    }
    bool snapshot_taken = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        snapshot_taken |= entry.path().filename().string().rfind("snapshot-", 0) == 0;
    EXPECT_TRUE(snapshot_taken);
    Engine engine(dir);
    auto counts = engine.query("_system", "FOR d IN c COLLECT w = d.w, q = d.q WITH COUNT INTO n RETURN n", Json::object());
    EXPECT_EQ(counts.rows.size(), static_cast<std::size_t>(writers * queries));
    for (const auto& n : counts.rows) EXPECT_EQ(*n, 5);
}

// Two readers whose queries overlap keep the store shared without a gap; a writer that waited
// for a gap would wait for as long as they went on.
TEST(StoreLock, AWriterIsNotHeldOffByOverlappingReaders) {
    Engine engine;
    engine.alone([&] { engine.store().create_collection(engine.store().database("_system"), "c", false); });
    constexpr int max_rounds = 200;
    std::atomic<bool> written = false;
    std::atomic<int> started = 0;
    std::vector<int> rounds(2, 0);
    auto read = [&](int reader) {
        while (!written && rounds[reader] < max_rounds) {
            ++started;
            engine.query("_system", "FOR i IN 1..100000 FILTER i < 0 RETURN i", Json::object());
            ++rounds[reader];
        }
    };
    std::thread first(read, 0), second(read, 1);
    while (started < 4) std::this_thread::yield();
    engine.query("_system", "INSERT {} INTO c", Json::object());
    written = true;
    first.join();
    second.join();
    EXPECT_LT(rounds[0], max_rounds);
    EXPECT_LT(rounds[1], max_rounds);
}

TEST(Cursors, TheOldestIsEvictedFirst) {
    Engine engine;
    // Ids gain a digit part of the way through.
    engine.store().observe_tick(9'999'999'999'999'999 - max_open_cursors / 2);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i <= max_open_cursors; ++i) ids.push_back(engine.open_cursor(Cursor{}));
    EXPECT_EQ(ids.front().size() + 1, ids.back().size());
    EXPECT_FALSE(engine.has_cursor(ids[0]));
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_TRUE(engine.has_cursor(ids[i])) << i;
}

}  // namespace
}  // namespace arangodb_standin
