#include "relationships/relationship_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::arango {
namespace {

TEST(EndpointKind, NamedByTheCollectionPartOfTheVertexId) {
    struct Case {
        std::string vertex_id;
        EndpointKind kind;
    };
    const std::vector<Case> cases = {
        {"code_entities/abc", EndpointKind::CodeEntity}, {"files/a_py", EndpointKind::File},
        {"symbol_nodes/s", EndpointKind::Symbol},        {"code_entities", EndpointKind::CodeEntity},
        {"repos/x", EndpointKind::Custom},               {"", EndpointKind::Custom},
        {"code_entitiesx/a", EndpointKind::Custom},
    };
    for (const Case& c : cases) EXPECT_EQ(endpoint_kind_of_vertex_id(c.vertex_id), c.kind) << c.vertex_id;
    EXPECT_EQ(endpoint_kind_name(EndpointKind::CodeEntity), "code_entity");
    EXPECT_EQ(endpoint_kind_name(EndpointKind::Custom), "custom");
}

TEST(DocumentHandle, NeedsACollectionNameAndAStorableKey) {
    for (const char* valid : {"files/abc", "_system_x/k", "a-b/k:1.2@(x)", "c/%25"}) {
        EXPECT_TRUE(is_document_handle(valid)) << valid;
    }
    const std::string long_key(255, 'k');
    for (const std::string& invalid : std::vector<std::string>{"files", "/abc", "files/", "1files/a", "files/a b",
                                                               "files/\xC3\xA4", "files/a/b", "fi les/a",
                                                               "files/" + long_key}) {
        EXPECT_FALSE(is_document_handle(invalid)) << invalid;
    }
    EXPECT_TRUE(is_document_handle("files/" + std::string(254, 'k')));
}

TEST(RelationshipEdgeKey, JoinsTheSixPartsUnderTheKeyRule) {
    EXPECT_EQ(relationship_edge_key({"repo", "src/a.py", "12", "f", "calls", "g"}), "repo__src_a_py__12__f__calls__g");
    // Missing repository and file take their fallbacks.
    EXPECT_EQ(relationship_edge_key({"", "", "0", "f", "calls", "g"}), "global__unknown__0__f__calls__g");
    // One "_" per character outside the key alphabet, a leading "_" is prefixed.
    EXPECT_EQ(relationship_edge_key({"_r", "\xC3\xA9.py", "1", "a.b", "t", "c"}), "e_r____py__1__a_b__t__c");
}

TEST(RelationshipEdgeKey, IsLossyWhereTheKeyRuleMapsToUnderscoreAndCutsAtTheKeyLength) {
    EXPECT_EQ(relationship_edge_key({"r", "a/b.py", "1", "f", "t", "g"}),
              relationship_edge_key({"r", "a.b/py", "1", "f", "t", "g"}));
    const std::string long_label(400, 'x');
    const std::string key = relationship_edge_key({"r", "f", "1", long_label, "t", "g"});
    EXPECT_EQ(key.size(), 254u);
    EXPECT_EQ(key, relationship_edge_key({"r", "f", "1", long_label, "other", "g"}));
}

TEST(AbsoluteFilesystemPath, PosixRootOrWindowsDrive) {
    for (const char* absolute : {"/", "/x/y", "C:\\x", "c:/x"}) EXPECT_TRUE(is_absolute_filesystem_path(absolute));
    for (const char* relative : {"", "x/y", "C:x", "1:/x", "C:", " /x"}) {
        EXPECT_FALSE(is_absolute_filesystem_path(relative)) << relative;
    }
}

TEST(ResolutionStatus, TypeThenFromKindToToKind) {
    EXPECT_EQ(resolution_status("code_entity", "symbol", "calls"), "calls:code_entity_to_symbol");
}

TEST(ChooseEntity, FileLocalFirstThenAnUnambiguousRepositoryMatch) {
    const std::vector<EntityCandidate> none;
    const std::vector<EntityCandidate> local = {{"code_entities/local", "a.py"}};
    const std::vector<EntityCandidate> one = {{"code_entities/only", "b.py"}};
    const std::vector<EntityCandidate> one_file = {{"code_entities/first", "b.py"}, {"code_entities/second", "b.py"}};
    const std::vector<EntityCandidate> two_files = {{"code_entities/first", "b.py"}, {"code_entities/other", "c.py"}};
    EXPECT_EQ(choose_entity(local, two_files), "code_entities/local");
    EXPECT_EQ(choose_entity(none, none), std::nullopt);
    EXPECT_EQ(choose_entity(none, one), "code_entities/only");
    EXPECT_EQ(choose_entity(none, one_file), "code_entities/first");
    EXPECT_EQ(choose_entity(none, two_files), std::nullopt);
}

TEST(LineRange, StartsAtOneAndNeverEndsBeforeItStarts) {
    struct Case {
        long long start, end, want_start, want_end;
    };
    for (const Case& c : std::vector<Case>{{0, 0, 1, 1}, {5, 3, 5, 5}, {-2, 4, 1, 4}, {2, 9, 2, 9}}) {
        LineRange range = normalise_line_range(c.start, c.end);
        EXPECT_EQ(range.start, c.want_start) << c.start << ".." << c.end;
        EXPECT_EQ(range.end, c.want_end) << c.start << ".." << c.end;
    }
}

TEST(UniqueSortedNonEmpty, DropsEmptiesAndDuplicatesInCodePointOrder) {
    EXPECT_EQ(unique_sorted_non_empty({"b", "", "\xC3\xA9", "a", "b", "z"}),
              (std::vector<std::string>{"a", "b", "z", "\xC3\xA9"}));
    EXPECT_TRUE(unique_sorted_non_empty({"", ""}).empty());
}

}  // namespace
}  // namespace qm::arango
