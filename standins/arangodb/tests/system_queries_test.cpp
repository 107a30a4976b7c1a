// Every query text the graph store and its neighbours send, run against a small fixture graph.
// Each row: the query, its bind parameters, the rows it must return, and optionally a follow-up
// query with its rows, to see what a write left behind. The graph store's queries are read from
// the files the module embeds, so the table runs exactly what the module sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "documents.hpp"
#include "engine.hpp"
#include "errors.hpp"

namespace arangodb_standin {
namespace {

// The text of <folder>/<name>.aql, read once.
const char* query_file(const std::string& folder, const std::string& name) {
    static std::map<std::string, std::string> loaded;
    std::string path = folder + "/" + name + ".aql";
    auto found = loaded.find(path);
    if (found != loaded.end()) return found->second.c_str();
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("no query file " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return loaded.emplace(path, text.str()).first->second.c_str();
}

// The graph store's and the relationships indexer's query files; the folders come from the build.
const char* graph_query(const std::string& name) { return query_file(QUILLOMAR_GRAPH_QUERIES, name); }
const char* relationships_query(const std::string& name) { return query_file(QUILLOMAR_RELATIONSHIPS_QUERIES, name); }

const char* fixture = R"({
  "code_entities": {"indexes": [["file"], ["name"], ["repo"], ["file_name", "repo"]], "docs": [
    {"_key": "e1", "name": "Exec[0]", "file": "src/a/utils.py", "file_name": "utils.py", "repo": "r1", "type": "function",
     "start_line": 10, "end_line": 20, "language": "python", "text": "def exec0(): pass"},
    {"_key": "e2", "name": "Exec[1]", "file": "src/a/utils.py", "file_name": "utils.py", "repo": "r1", "type": "function",
     "start_line": 30, "end_line": 40, "language": "python", "text": "def exec1(): pass"},
    {"_key": "e3", "name": "Main", "file": "lib/main.py", "file_name": "main.py", "repo": "r2", "type": "class",
     "start_line": 1, "end_line": 50, "language": "python"},
    {"_key": "e4", "name": "README", "file": "README.md", "file_name": "README.md", "type": "document", "start_line": 1},
    {"_key": "e5", "name": "Exec[x", "file": "utils.py", "file_name": "utils.py", "repo": "r1", "type": "function", "start_line": 5},
    {"_key": "e6", "name": "Num", "file": "n.py", "file_name": "n.py", "repo": 7, "type": "function", "start_line": 1},
    {"_key": "e7", "name": "Empty", "file": "e.py", "file_name": "e.py", "repo": "", "type": "function", "start_line": 1}
  ]},
  "files": {"docs": [
    {"_key": "r1__src_a_utils_py", "path": "src/a/utils.py", "repo": "r1"},
    {"_key": "r1__old_py", "path": "old.py", "repo": "r1"},
    {"_key": "loose_py", "path": "loose.py"}
  ]},
  "symbol_nodes": {"indexes": [["repo"], ["name"], ["repo", "kind", "name"]], "docs": [
    {"_key": "r1__symbol__Foo", "name": "Foo", "kind": "symbol", "repo": "r1"},
    {"_key": "r1__symbol__Bar", "name": "Bar", "kind": "symbol", "repo": "r1"},
    {"_key": "global__module__os", "name": "os", "kind": "module"}
  ]},
  "relationships": {"edge": true,
    "indexes": [["repo"], ["from_name"], ["to_name"], ["repo", "from_name"], ["repo", "to_name"], ["repo", "file"],
                ["_from", "repo", "type"], ["_to", "repo", "type"]],
    "docs": [
    {"_key": "rel1", "_from": "code_entities/e1", "_to": "symbol_nodes/r1__symbol__Foo", "from_name": "Exec",
     "to_name": "Foo", "type": "calls", "repo": "r1", "file": "src/a/utils.py", "line": 12,
     "from_kind": "code_entity", "to_kind": "symbol", "resolution_status": "calls:code_entity_to_symbol"},
    {"_key": "rel2", "_from": "files/r1__src_a_utils_py", "_to": "code_entities/missing",
     "from_name": "/abs/src/a/utils.py", "to_name": "os", "type": "imports", "repo": "r1",
     "file": "src/a/utils.py", "line": 1, "from_kind": "file", "to_kind": "code_entity"},
    {"_key": "rel3", "_from": "code_entities/e3", "_to": "code_entities/e1", "from_name": "Main",
     "to_name": "Exec", "type": "inherits", "repo": "r2", "file": "lib/main.py", "line": 40,
     "from_kind": "code_entity", "to_kind": "code_entity", "resolution_status": "inherits:code_entity_to_code_entity"},
    {"_key": "rel4", "_from": "code_entities/e2", "_to": "code_entities/e3", "from_name": "Exec",
     "to_name": "Main", "type": "calls", "file": "src/a/utils.py", "line": 33,
     "from_kind": "code_entity", "to_kind": "code_entity", "resolution_status": "calls:code_entity_to_code_entity"}
  ]},
  "file_contains": {"edge": true, "docs": [
    {"_key": "fc1", "_from": "files/r1__src_a_utils_py", "_to": "code_entities/e1", "repo": "r1"},
    {"_key": "fc2", "_from": "files/loose_py", "_to": "code_entities/e4"}
  ]},
  "modified_in": {"edge": true, "docs": [
    {"_key": "m1", "_from": "code_entities/e1", "_to": "commits/r1__abc", "repo": "r1"},
    {"_key": "m2", "_from": "code_entities/e3", "_to": "commits/r2__fff"}
  ]},
  "commit_touches": {"edge": true, "docs": [
    {"_key": "t1", "_from": "commits/r1__abc", "_to": "files/r1__old_py", "repo": "r1"}
  ]},
  "commits": {"indexes": [["commit_sha"], ["repo", "commit_sha", "!unique"], ["repo"]], "docs": [
    {"_key": "r1__abc", "commit_sha": "abc", "repo": "r1", "message": "Fix Exec bug in utils",
     "summary": null, "author": "ann", "timestamp": "2024-01-02T00:00:00Z",
     "changed_files": ["src/a/utils.py", "README.md"], "embedding": [0.1, 0.2]},
    {"_key": "r1__def", "commit_sha": "def", "repo": "r1", "message": "Add docs",
     "summary": "Documentation update for utils", "author": "bob", "timestamp": "2024-01-03T00:00:00Z",
     "changed_files": ["docs/utils.py"], "embedding": null},
    {"_key": "r2__fff", "commit_sha": "fff", "repo": "r2", "message": "Main class", "summary": "",
     "author": "cid", "timestamp": "2024-01-01T00:00:00Z", "changed_files": ["lib/main.py"], "embedding": []}
  ]},
  "repos": {"docs": [
    {"_key": "r1", "name": "r1", "last_lock_token": 7, "last_lock_owner_id": "a", "last_commit_sha": "abc"},
    {"_key": "r2", "name": "r2", "last_lock_token": "7", "last_lock_owner_id": null}
  ]},
  "embedding_cache": {"docs": [
    {"_key": "h1", "model": "m", "embedding": [1, 2]},
    {"_key": "h2", "model": "other", "embedding": [3]}
  ]},
  "file_baselines": {"indexes": [["repo"], ["repo", "file", "!unique"]], "docs": [
    {"_key": "r1__src_a_utils_py", "repo": "r1", "file": "src/a/utils.py", "content_hash": "x"},
    {"_key": "odd", "repo": "r1", "file": "moved.py", "content_hash": "y"},
    {"_key": "r2__lib_main_py", "repo": "r2", "file": "lib/main.py", "content_hash": "z"}
  ]},
  "indexing_checkpoints": {"docs": []},
  "merkle_tree": {"docs": [{"_key": "m1", "repo": "r1"}, {"_key": "m2", "repo": "r2"}]},
  "repo_metadata": {"docs": [
    {"_key": "r1", "name": "r1", "package_names": ["pkg1"], "path": "/src/r1"},
    {"_key": "r2", "name": "r2", "package_names": null, "path": "/src/r2"}
  ]},
  "repo_dependencies": {"edge": true, "docs": [
    {"_key": "d1", "_from": "repo_metadata/r1", "_to": "repo_metadata/r2", "type": "uses"},
    {"_key": "d2", "_from": "repo_metadata/r3", "_to": "repo_metadata/r1", "type": "uses"},
    {"_key": "d3", "_from": "repo_metadata/r1", "_to": "repo_metadata/r2", "type": "dev"},
    {"_key": "d4", "_from": "repo_metadata/r1", "_to": "repo_metadata/r1", "type": "self"}
  ]},
  "workspaces": {"docs": [{"_key": "w", "name": "w", "repos": ["r1", "r2"]}]}
})";

void load_fixture(Engine& engine) {
    Store& store = engine.store();
    Database& db = store.create_database("g");
    Json layout = Json::parse(fixture);
    for (auto it = layout.begin(); it != layout.end(); ++it) {
        Collection& c = store.create_collection(db, it.key(), it->value("edge", false));
        for (const auto& fields : it->value("indexes", Json::array())) {
            IndexDef def;
            def.type = "persistent";
            for (const auto& f : fields) {
                if (f == "!unique") def.unique = true;
                else def.fields.push_back(f);
            }
            c.ensure_index(def);
        }
        engine.write("g", [&](Changes& changes) {
            DocumentWriter writer(store, changes);
            for (const auto& doc : (*it)["docs"]) writer.insert(c, doc, {});
            return 0;
        });
    }
}

struct Case {
    const char* name;
    const char* query;
    const char* binds;
    const char* expected;
    const char* check = nullptr;  // a follow-up query
    const char* check_expected = nullptr;
    bool any_order = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Json run(Engine& engine, const char* query, const char* binds) {
    auto outcome = engine.query("g", query, Json::parse(binds));
    Json rows = Json::array();
    for (const auto& row : outcome.rows) rows.push_back(*row);
    return rows;
}

// Revisions are generated, so a row is compared without `_rev` unless the expectation names one.
Json without_unexpected_revs(Json rows, const Json& expected) {
    for (std::size_t i = 0; i < rows.size() && i < expected.size(); ++i)
        if (rows[i].is_object() && expected[i].is_object() && !expected[i].contains("_rev")) rows[i].erase("_rev");
    return rows;
}

Json sorted(Json rows) {
    std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) { return compare(a, b) < 0; });
    return rows;
}

class SystemQueries : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { load_fixture(engine); }
    Engine engine;
};

TEST_P(SystemQueries, GiveTheirDocumentedResult) {
    const Case& c = GetParam();
    Json expected = Json::parse(c.expected);
    Json rows = without_unexpected_revs(run(engine, c.query, c.binds), expected);
    if (c.any_order) {
        rows = sorted(rows);
        expected = sorted(expected);
    }
    // AQL equality: object members compare by name, not by position.
    EXPECT_TRUE(equals(rows, expected)) << c.query << "\n  rows: " << rows.dump() << "\n  expected: " << expected.dump();
    if (c.check) {
        Json after = run(engine, c.check, "{}");
        EXPECT_TRUE(equals(after, Json::parse(c.check_expected))) << c.check << "\n  rows: " << after.dump();
    }
}

#define FENCE(binds, expected, check, check_expected) \
    Case{"fence", graph_query("fenced_upsert"), binds, expected, check, check_expected}

INSTANTIATE_TEST_SUITE_P(GraphStore, SystemQueries, ::testing::Values(
    // Entity store
    Case{"entity_exists", graph_query("entity_exists"),
         R"({"name": "Exec", "repo": "r1"})", "[1]"},
    Case{"entity_exists_other_repo", graph_query("entity_exists"),
         R"({"name": "Exec", "repo": "r2"})", "[]"},
    Case{"file_exists_by_name", graph_query("file_has_entities"),
         R"({"file_path": "src/b/main.py", "filename": "main.py", "repo": null})", "[1]"},
    Case{"file_exists_repo_scoped", graph_query("file_has_entities"),
         R"({"file_path": "lib/main.py", "filename": "main.py", "repo": "r1"})", "[]"},
    Case{"entity_by_name_whole_chunks", graph_query("entities_by_name"),
         R"({"name": "Exec", "file": null, "repo": null})",
         R"([{"_key": "e1", "_id": "code_entities/e1", "name": "Exec[0]", "file": "src/a/utils.py", "file_name": "utils.py", "repo": "r1", "type": "function", "start_line": 10, "end_line": 20, "language": "python", "text": "def exec0(): pass"},
             {"_key": "e2", "_id": "code_entities/e2", "name": "Exec[1]", "file": "src/a/utils.py", "file_name": "utils.py", "repo": "r1", "type": "function", "start_line": 30, "end_line": 40, "language": "python", "text": "def exec1(): pass"}])"},
    Case{"entity_by_name_exact_chunk", graph_query("entities_by_name"),
         R"({"name": "Exec[0]", "file": "src/a/utils.py", "repo": "r1"})",
         R"([{"_key": "e1", "_id": "code_entities/e1", "name": "Exec[0]", "file": "src/a/utils.py", "file_name": "utils.py", "repo": "r1", "type": "function", "start_line": 10, "end_line": 20, "language": "python", "text": "def exec0(): pass"}])"},
    Case{"entity_by_name_other_repo", graph_query("entities_by_name"), R"({"name": "Main", "file": null, "repo": "r1"})", "[]"},
    Case{"entities_by_file_page", graph_query("entities_by_file"),
         R"({"file_path": "src/a/utils.py", "filename": "utils.py", "entity_types": null, "exclude_types": ["document"], "repo": null, "offset": 1, "limit": 1, "include_text": true, "max_text_length": 4})",
         R"([{"name": "Exec[0]", "type": "function", "start_line": 10, "end_line": 20, "file": "src/a/utils.py", "repo": "r1", "language": "python", "text": "def "}])"},
    Case{"entities_by_file_chosen_types", graph_query("entities_by_file"),
         R"({"file_path": "README.md", "filename": "README.md", "entity_types": ["document"], "exclude_types": [], "repo": "r1", "offset": 0, "limit": 10, "include_text": false, "max_text_length": null})", "[]"},
    Case{"entities_by_file_chosen_types_any_repo", graph_query("entities_by_file"),
         R"({"file_path": "README.md", "filename": "README.md", "entity_types": ["document"], "exclude_types": [], "repo": null, "offset": 0, "limit": 10, "include_text": false, "max_text_length": null})",
         R"([{"name": "README", "type": "document", "start_line": 1, "end_line": null, "file": "README.md", "repo": null, "language": null}])"},
    Case{"entity_records_by_file", graph_query("entity_records_by_file"),
         R"({"file_path": "x/utils.py", "filename": "utils.py", "exclude_types": ["document"], "repo": "r1", "limit": 2})",
         R"([{"id": "code_entities/e5", "key": "e5", "name": "Exec[x", "type": "function", "start_line": 5, "end_line": null, "file": "utils.py", "repo": "r1", "language": null},
             {"id": "code_entities/e1", "key": "e1", "name": "Exec[0]", "type": "function", "start_line": 10, "end_line": 20, "file": "src/a/utils.py", "repo": "r1", "language": "python"}])"},
    Case{"base_names_by_file", graph_query("entity_names_by_file"),
         R"({"file": "src/a/utils.py", "repo": null})", R"(["Exec[0]", "Exec[1]"])"},
    Case{"base_names_empty_repo", graph_query("entity_names_by_file"),
         R"({"file": "e.py", "repo": ""})", R"(["Empty"])"},

    // Fenced entity batch write
    FENCE(R"({"repo": "r1", "repo_key": "r1", "lock_token": 8, "lock_owner_id": "b", "entities": [{"_key": "e1", "name": "Exec[0]", "extra": null}, {"_key": 42, "name": "new"}]})",
          R"([{"accepted": true, "stale_token": false, "owner_conflict": false, "current_token": 7, "current_owner_id": "a", "written": 2}])",
          "FOR r IN repos FILTER r._key == 'r1' RETURN [r.last_lock_token, r.last_lock_owner_id, r.last_commit_sha, RIGHT(r.lock_fenced_at, 1), DOCUMENT('code_entities/e1').file, DOCUMENT('code_entities/e1').extra, DOCUMENT(code_entities, '42').name]",
          R"([[8, "b", "abc", "Z", "src/a/utils.py", null, "new"]])"),
    FENCE(R"({"repo": "r1", "repo_key": "r1", "lock_token": 6, "lock_owner_id": "a", "entities": [{"_key": "zz", "name": "x"}]})",
          R"([{"accepted": false, "stale_token": true, "owner_conflict": false, "current_token": 7, "current_owner_id": "a", "written": 0}])",
          "RETURN [DOCUMENT('repos/r1').last_lock_token, DOCUMENT('code_entities/zz')]", "[[7, null]]"),
    FENCE(R"({"repo": "r1", "repo_key": "r1", "lock_token": 7, "lock_owner_id": "b", "entities": [{"_key": "zz"}]})",
          R"([{"accepted": false, "stale_token": false, "owner_conflict": true, "current_token": 7, "current_owner_id": "a", "written": 0}])",
          "RETURN LENGTH(code_entities)", "[7]"),
    FENCE(R"({"repo": "r2", "repo_key": "r2", "lock_token": 7, "lock_owner_id": "z", "entities": [{"_key": "zz"}]})",
          R"([{"accepted": true, "stale_token": false, "owner_conflict": false, "current_token": 7, "current_owner_id": null, "written": 1}])",
          "RETURN DOCUMENT('repos/r2').last_lock_owner_id", R"(["z"])"),
    FENCE(R"({"repo": "new repo", "repo_key": "new_repo", "lock_token": 0, "lock_owner_id": null, "entities": [{"_key": "n1"}]})",
          R"([{"accepted": true, "stale_token": false, "owner_conflict": false, "current_token": null, "current_owner_id": null, "written": 1}])",
          "RETURN KEEP(DOCUMENT('repos/new_repo'), '_key', 'name', 'last_lock_token', 'last_lock_owner_id')",
          R"([{"_key": "new_repo", "name": "new repo", "last_lock_token": 0, "last_lock_owner_id": null}])"),

    // Entity path rename
    Case{"rename_entities", graph_query("move_entities"),
         R"({"old_path": "src/a/utils.py", "new_path": "src/b/utils.py", "new_file_name": "utils.py", "repo": "r1"})",
         R"([{"_key": "e1", "_id": "code_entities/e1", "name": "Exec[0]", "file": "src/b/utils.py", "file_name": "utils.py", "repo": "r1", "type": "function", "start_line": 10, "end_line": 20, "language": "python", "text": "def exec0(): pass"},
             {"_key": "e2", "_id": "code_entities/e2", "name": "Exec[1]", "file": "src/b/utils.py", "file_name": "utils.py", "repo": "r1", "type": "function", "start_line": 30, "end_line": 40, "language": "python", "text": "def exec1(): pass"}])",
         "FOR e IN code_entities FILTER e.file == 'src/b/utils.py' RETURN [e._key, e.start_line]", R"([["e1", 10], ["e2", 30]])"},
    Case{"rename_relationship_files", graph_query("move_relationship_files"),
         R"({"old_path": "src/a/utils.py", "new_path": "src/b/utils.py", "repo": null})", "[]",
         "FOR r IN relationships FILTER r.file == 'src/b/utils.py' SORT r._key RETURN r._key", R"(["rel1", "rel2", "rel4"])"},
    Case{"repoint_edge_sources", graph_query("repoint_relationship_sources"),
         R"({"old_file_id": "files/r1__src_a_utils_py", "new_file_id": "files/r1__src_b_utils_py", "repo": "r1"})", "[]",
         "FOR r IN relationships FILTER r._from == 'files/r1__src_b_utils_py' RETURN r._key", R"(["rel2"])"},

    // File and symbol vertices
    Case{"indexed_file_paths", graph_query("indexed_file_paths"), R"({"repo": "r1"})",
         R"(["src/a/utils.py", "old.py"])", nullptr, nullptr, true},
    Case{"indexed_file_paths_without_repo", graph_query("indexed_file_paths"), R"({"repo": null})", R"(["loose.py"])"},
    Case{"orphan_symbols_of_repo", graph_query("remove_orphan_symbols"), R"({"repo": "r1", "limit": 10})", R"(["r1__symbol__Bar"])",
         "FOR s IN symbol_nodes SORT s._key RETURN s._key", R"(["global__module__os", "r1__symbol__Foo"])"},
    Case{"orphan_symbols_everywhere_limited", graph_query("remove_orphan_symbols"),
         R"({"repo": null, "limit": 1})", R"(["r1__symbol__Bar"])", "RETURN LENGTH(symbol_nodes)", "[2]"},

    // Containment edges and batch upserts of every kind (same text, several collections)
    Case{"file_contains_batch", graph_query("upsert_file_contains_edges"),
         R"({"edges": [{"_key": "fc1", "_from": "files/r1__src_a_utils_py", "_to": "code_entities/e1"}, {"_key": "fc3", "_from": "files/r1__src_a_utils_py", "_to": "code_entities/e2", "repo": "r1"}]})",
         "[1, 1]", "FOR e IN file_contains SORT e._key RETURN [e._key, e.repo]", R"([["fc1", "r1"], ["fc2", null], ["fc3", "r1"]])"},
    Case{"relationships_batch", graph_query("upsert_relationship_edges"),
         R"({"edges": [{"_key": "rel1", "_from": "code_entities/e1", "_to": "code_entities/e3", "to_kind": "code_entity", "meta": {"a": 1}}]})",
         "[1]", "RETURN KEEP(DOCUMENT('relationships/rel1'), '_to', 'to_kind', 'to_name', 'meta')",
         R"([{"_to": "code_entities/e3", "to_kind": "code_entity", "to_name": "Foo", "meta": {"a": 1}}])"},
    Case{"embedding_cache_batch", graph_query("upsert_cached_embeddings"),
         R"({"entries": [{"_key": "h1", "model": "m2"}, {"_key": "h3", "model": "m", "embedding": [0]}]})", "[1, 1]",
         "FOR d IN embedding_cache SORT d._key RETURN [d._key, d.model, d.embedding]", R"([["h1", "m2", [1, 2]], ["h2", "other", [3]], ["h3", "m", [0]]])"},
    Case{"file_baselines_batch", graph_query("upsert_file_baselines"),
         R"({"records": [{"document": {"repo": "r1", "file": "src/a/utils.py", "content_hash": "x2"}, "plain": "r1__src_a_utils_py", "alternate": "r1__src_a_utils_py_01"}, {"document": {"repo": "r1", "file": "src/a.utils.py", "content_hash": "x3"}, "plain": "r1__src_a_utils_py", "alternate": "r1__src_a_utils_py_02"}]})",
         R"(["r1__src_a_utils_py", "r1__src_a_utils_py_02"])",
         "FOR b IN file_baselines FILTER b.repo == 'r1' SORT b._key RETURN [b._key, b.file, b.content_hash]",
         R"([["odd", "moved.py", "y"], ["r1__src_a_utils_py", "src/a/utils.py", "x2"], ["r1__src_a_utils_py_02", "src/a.utils.py", "x3"]])"},

    // Deleting a file's entities
    Case{"file_entity_keys", graph_query("file_entity_keys"),
         R"({"file": "src/a/utils.py", "repo": "r1"})", R"(["e1", "e2"])"},
    Case{"file_relationships_removed", graph_query("remove_file_relationships"),
         R"({"file": "src/a/utils.py", "repo": "r1"})", "[]", "FOR r IN relationships SORT r._key RETURN r._key", R"(["rel3", "rel4"])"},
    Case{"file_containment_removed", graph_query("remove_file_contains_of_file"),
         R"({"entity_ids": ["code_entities/e4"], "file_vertex_id": "files/r1__src_a_utils_py"})", "[]", "RETURN LENGTH(file_contains)", "[0]"},
    Case{"file_modified_in_removed", graph_query("remove_modified_in_of_entities"),
         R"({"entity_ids": ["code_entities/e1", "code_entities/e2"]})", "[]", "FOR m IN modified_in RETURN m._key", R"(["m2"])"},
    Case{"file_entities_removed", graph_query("remove_file_entities"),
         R"({"file": "lib/main.py", "repo": null})",
         R"([{"_key": "e3", "_id": "code_entities/e3", "name": "Main", "file": "lib/main.py", "file_name": "main.py", "repo": "r2", "type": "class", "start_line": 1, "end_line": 50, "language": "python"}])",
         "RETURN DOCUMENT('code_entities/e3')", "[null]"},

    // Deleting entities by id
    Case{"ids_relationships", graph_query("remove_relationships_of_entities"),
         R"({"entity_ids": ["code_entities/e1"]})", "[]", "FOR r IN relationships SORT r._key RETURN r._key", R"(["rel2", "rel4"])"},
    Case{"ids_entities", graph_query("remove_entities_by_key"),
         R"({"keys": ["e1", "e2", "e1", "nothere"]})", "[1, 1]", "RETURN LENGTH(code_entities)", "[5]"},

    // Repository clearing
    Case{"clear_entity_ids", graph_query("repo_entity_ids"), R"({"repo": "r1"})",
         R"(["code_entities/e1", "code_entities/e2", "code_entities/e5"])", nullptr, nullptr, true},
    Case{"clear_repo_files", graph_query("repo_entity_files"), R"({"repo": "r1"})",
         R"(["src/a/utils.py", "utils.py"])", nullptr, nullptr, true},
    Case{"clear_commit_ids", graph_query("repo_commit_ids"), R"({"repo": "r2"})", R"(["commits/r2__fff"])"},
    Case{"clear_relationships", graph_query("remove_repo_relationships"),
         R"({"repo": "r1", "repo_files": ["src/a/utils.py", "utils.py"]})", "[1, 1, 1]", "FOR r IN relationships RETURN r._key", R"(["rel3"])"},
    Case{"clear_file_contains", graph_query("remove_repo_file_contains"),
         R"({"repo": "r9", "entity_ids": ["code_entities/e4"]})", "[]", "FOR e IN file_contains RETURN e._key", R"(["fc1"])"},
    Case{"clear_modified_in", graph_query("remove_repo_modified_in"),
         R"({"repo": "r9", "entity_ids": [], "commit_ids": ["commits/r2__fff"]})", "[]", "FOR e IN modified_in RETURN e._key", R"(["m1"])"},
    Case{"clear_commit_touches", graph_query("remove_repo_commit_touches"),
         R"({"repo": "r1", "commit_ids": []})", "[]", "RETURN LENGTH(commit_touches)", "[0]"},
    Case{"clear_commits", graph_query("remove_repo_commits"), R"({"repo": "r1"})", "[1, 1]"},
    Case{"clear_commit_cursors", graph_query("reset_commit_cursors"),
         R"({"repo_key": "r1"})", "[]", "RETURN KEEP(DOCUMENT('repos/r1'), 'last_commit_sha', 'last_embedded_commit_sha', 'last_lock_token')",
         R"([{"last_commit_sha": null, "last_embedded_commit_sha": null, "last_lock_token": 7}])"},
    Case{"clear_file_vertices", graph_query("remove_repo_files"), R"({"repo": "r1"})", "[]",
         "FOR f IN files RETURN f._key", R"(["loose_py"])"},
    Case{"orphan_file_sweep", graph_query("remove_orphan_files"),
         "{}", "[]", "FOR f IN files SORT f._key RETURN f._key", R"(["loose_py", "r1__old_py", "r1__src_a_utils_py"])"},
    Case{"clear_symbols", graph_query("remove_repo_symbols"), R"({"repo": "r1"})", "[1, 1]"},
    Case{"clear_merkle", graph_query("remove_repo_merkle_rows"), R"({"repo": "r2"})", "[1]"},
    Case{"clear_file_baselines", graph_query("remove_repo_baselines"), R"({"repo": "r1"})",
         "[1, 1]", "FOR b IN file_baselines RETURN b.repo", R"(["r2"])"},
    Case{"clear_dependencies_both_ways", graph_query("remove_repo_dependencies_both_ways"),
         R"({"repo": "r2"})", "[]", "FOR d IN repo_dependencies SORT d._key RETURN d._key", R"(["d2", "d4"])"},
    Case{"remove_outgoing_dependencies", graph_query("remove_repo_dependencies"),
         R"({"repo": "r1", "include_incoming": false})", "[1, 1, 1]", "FOR d IN repo_dependencies RETURN d._key", R"(["d2"])"},
    Case{"global_clear_fallback", graph_query("remove_all_documents"), R"({"@collection": "merkle_tree"})", "[]", "RETURN LENGTH(merkle_tree)", "[0]"},

    // Counts
    Case{"count_entities_all", graph_query("count_entities"), R"({"repo": null})", "[7]"},
    Case{"count_entities_none", graph_query("count_entities"), R"({"repo": "nobody"})", "[0]"},
    Case{"counts_by_repo", graph_query("count_entities_by_repo"), R"({"repo": null})",
         R"([{"repo": "7", "count": 1}, {"repo": "__missing__", "count": 2}, {"repo": "r1", "count": 3}, {"repo": "r2", "count": 1}])"},

    // Endpoint resolution and relationship maintenance
    Case{"entity_candidates", graph_query("entity_candidates"), R"({"repo": "r1", "name": "Exec", "file": null, "limit": 6})",
         R"([{"id": "code_entities/e1", "name": "Exec[0]", "file": "src/a/utils.py"}, {"id": "code_entities/e2", "name": "Exec[1]", "file": "src/a/utils.py"}])"},
    Case{"reconciliation_selection", graph_query("reconciliation_candidates"), R"({"repo": null, "limit": 10})",
         R"([{"key": "rel1", "from_name": "Exec", "to_name": "Foo", "type": "calls", "repo": "r1", "file": "src/a/utils.py", "current_from": "code_entities/e1", "current_to": "symbol_nodes/r1__symbol__Foo", "current_from_kind": "code_entity", "current_to_kind": "symbol", "current_status": "calls:code_entity_to_symbol"},
             {"key": "rel2", "from_name": "/abs/src/a/utils.py", "to_name": "os", "type": "imports", "repo": "r1", "file": "src/a/utils.py", "current_from": "files/r1__src_a_utils_py", "current_to": "code_entities/missing", "current_from_kind": "file", "current_to_kind": "code_entity", "current_status": null}])"},
    Case{"scoped_reconciliation_selection", graph_query("scoped_reconciliation_candidates"),
         R"({"repo": null, "changed_files": ["lib/main.py"], "impacted_names": [], "include_dangling": true, "limit": 10})",
         R"([{"key": "rel2", "from_name": "/abs/src/a/utils.py", "to_name": "os", "type": "imports", "repo": "r1", "file": "src/a/utils.py", "current_from": "files/r1__src_a_utils_py", "current_to": "code_entities/missing", "current_from_kind": "file", "current_to_kind": "code_entity", "current_status": null,
              "reason_dangling": true, "reason_missing_metadata": true, "reason_changed_file": false, "reason_impacted_name": false},
             {"key": "rel3", "from_name": "Main", "to_name": "Exec", "type": "inherits", "repo": "r2", "file": "lib/main.py", "current_from": "code_entities/e3", "current_to": "code_entities/e1", "current_from_kind": "code_entity", "current_to_kind": "code_entity", "current_status": "inherits:code_entity_to_code_entity",
              "reason_dangling": false, "reason_missing_metadata": false, "reason_changed_file": true, "reason_impacted_name": false}])"},
    Case{"line_range_removal", graph_query("remove_relationships_on_lines"), R"({"file": "src/a/utils.py", "repo": null, "ranges": [{"start": 10, "end": 12}, {"start": 30, "end": 35}, {"start": 11, "end": 11}]})",
         "[1, 1]", "FOR r IN relationships SORT r._key RETURN r._key", R"(["rel2", "rel3"])"},
    Case{"import_backfill_selection", graph_query("legacy_import_edges"),
         R"({"repo": "r1", "limit": 100})",
         R"([{"key": "rel2", "repo": "r1", "file": "src/a/utils.py", "line": 1, "to_name": "os"}])"},
    Case{"entity_probes", graph_query("entity_probes"),
         R"({"probes": [{"name": "Exec", "repo": "r1", "file": "src/a/utils.py"}, {"name": "Exec", "repo": null, "file": null},
                        {"name": "Main", "repo": null, "file": "elsewhere.py"}, {"name": "Nobody", "repo": null, "file": null}],
             "local_limit": 1, "wide_limit": 6})",
         R"([{"local": [{"id": "code_entities/e1", "file": "src/a/utils.py"}], "wide": []},
             {"local": [], "wide": [{"id": "code_entities/e1", "file": "src/a/utils.py"}, {"id": "code_entities/e2", "file": "src/a/utils.py"}]},
             {"local": [], "wide": [{"id": "code_entities/e3", "file": "lib/main.py"}]},
             {"local": [], "wide": []}])"},
    Case{"missing_file_vertices_inserted", graph_query("insert_missing_file_vertices"),
         R"({"vertices": [{"_key": "r1__old_py", "path": "changed.py", "repo": "r1"}, {"_key": "new_py", "path": "new.py"}]})", "[]",
         "FOR f IN files FILTER f._key IN ['r1__old_py', 'new_py'] SORT f._key RETURN f.path", R"(["new.py", "old.py"])"},
    Case{"symbol_vertices_upserted", graph_query("upsert_symbol_vertices"),
         R"({"vertices": [{"_key": "r1__symbol__Foo", "name": "Foo", "kind": "symbol", "repo": "r1", "seen": 2}, {"_key": "global__module__sys", "name": "sys", "kind": "module"}]})", "[]",
         "FOR s IN symbol_nodes FILTER s._key IN ['r1__symbol__Foo', 'global__module__sys'] SORT s._key RETURN [s.name, s.seen]", R"([["sys", null], ["Foo", 2]])"},
    Case{"endpoints_updated_skipping_removed_edges", graph_query("update_relationship_endpoints"),
         R"({"updates": [{"_key": "gone", "_to": "x/1"}, {"_key": "rel1", "_to": "code_entities/e2", "to_kind": "code_entity"}]})", R"(["rel1"])",
         "RETURN KEEP(DOCUMENT('relationships/rel1'), '_to', 'to_kind', 'to_name')",
         R"([{"_to": "code_entities/e2", "to_kind": "code_entity", "to_name": "Foo"}])"},
    Case{"absolute_import_sources_by_repo", graph_query("absolute_import_sources_by_repo"), R"({"repo": null})",
         R"([{"repo": "r1", "count": 1}])"},
    Case{"windows_paths_are_absolute", R"(FOR p IN @paths RETURN STARTS_WITH(p, "/") OR REGEX_TEST(p, "^[A-Za-z]:[\\\\/]"))",
         R"({"paths": ["C:\\x", "d:/y", "/z", "rel/p", "C:rel"]})", "[true, true, true, false, false]"},
    Case{"dependencies_outbound", graph_query("dependencies_outbound_in_repo"),
         R"({"repo": "r1", "name": "Exec"})", R"([{"name": "Foo", "relationship": "calls", "file": "src/a/utils.py", "path_length": 1}])"},
    Case{"dependencies_any", graph_query("dependencies_any"), R"({"name": "Main"})",
         R"([{"name": "Exec", "relationship": "inherits", "file": "lib/main.py", "direction": "outbound", "path_length": 1},
             {"name": "Exec", "relationship": "calls", "file": "src/a/utils.py", "direction": "inbound", "path_length": 1}])"},

    // Relationship diagnostics
    Case{"invalid_metadata_total", graph_query("count_invalid_relationship_metadata"), R"({"repo": null})", "[1]"},
    Case{"dangling_by_repo", graph_query("dangling_relationships_by_repo"), R"({"repo": null})", R"([{"repo": "r1", "count": 1}])"},
    Case{"confidence_by_file", graph_query("relationship_confidence_by_file"), R"({"repo": "r1", "files": null})",
         R"([{"file": "src/a/utils.py", "confidence": "medium", "count": 1}, {"file": "src/a/utils.py", "confidence": "unresolved", "count": 1}])"},

    // Repository configuration, embeddings, commits, baselines
    Case{"list_repos", graph_query("all_repos"), "{}",
         R"([{"_key": "r1", "_id": "repos/r1", "name": "r1", "last_lock_token": 7, "last_lock_owner_id": "a", "last_commit_sha": "abc"},
             {"_key": "r2", "_id": "repos/r2", "name": "r2", "last_lock_token": "7", "last_lock_owner_id": null}])", nullptr, nullptr, true},
    Case{"cached_embeddings_by_model", graph_query("cached_embeddings_of_model"),
         R"({"keys": ["h1", "h2", "h9"], "model": "m"})", R"([{"_key": "h1", "_id": "embedding_cache/h1", "model": "m", "embedding": [1, 2]}])"},
    Case{"cached_embeddings", graph_query("cached_embeddings"), R"({"keys": ["h2", "h1"]})",
         R"([{"_key": "h1", "_id": "embedding_cache/h1", "model": "m", "embedding": [1, 2]},
             {"_key": "h2", "_id": "embedding_cache/h2", "model": "other", "embedding": [3]}])", nullptr, nullptr, true},
    Case{"commit_by_sha", graph_query("commit_by_sha"), R"({"sha": "def"})",
         R"([{"_key": "r1__def", "_id": "commits/r1__def", "commit_sha": "def", "repo": "r1", "message": "Add docs",
              "summary": "Documentation update for utils", "author": "bob", "timestamp": "2024-01-03T00:00:00Z",
              "changed_files": ["docs/utils.py"], "embedding": null}])"},
    Case{"commits_with_embeddings", graph_query("count_embedded_commits"),
         R"({"repo": "r1", "commit_shas": ["abc", "def", "zzz"]})", "[1]"},
    Case{"commit_summary_stats", graph_query("commit_summary_coverage"), R"({"repo": "r1"})",
         R"([{"total_commits": 2, "summarized_commits": 1}])"},
    Case{"commit_summary_stats_empty", graph_query("commit_summary_coverage"), R"({"repo": "nobody"})",
         R"([{"total_commits": 0, "summarized_commits": 0}])"},
    Case{"commit_embedding_stats", graph_query("commit_embedding_coverage"),
         R"({"repo": "r1", "file_path": "src/x/utils.py", "filename": "utils.py"})", R"([{"total_commits": 2, "embedded_commits": 1}])"},
    Case{"commit_embedding_stats_all_files", graph_query("commit_embedding_coverage"),
         R"({"repo": "r2", "file_path": null, "filename": ""})", R"([{"total_commits": 1, "embedded_commits": 1}])"},
    Case{"commits_for_file", graph_query("commits_for_file"),
         R"({"file_path": "src/a/utils.py", "filename": "utils.py", "limit": 10, "repo": null})",
         R"([{"sha": "def", "message": "Add docs", "summary": "Documentation update for utils", "author": "bob", "timestamp": "2024-01-03T00:00:00Z", "matched_files": ["docs/utils.py"]},
             {"sha": "abc", "message": "Fix Exec bug in utils", "summary": null, "author": "ann", "timestamp": "2024-01-02T00:00:00Z", "matched_files": ["src/a/utils.py"]}])"},
    Case{"commit_text_substring", graph_query("commits_for_file_by_substring"),
         R"({"file_path": "utils.py", "filename": "utils.py", "q": "documentation", "limit": 10, "repo": "r1"})",
         R"([{"sha": "def", "message": "Add docs", "summary": "Documentation update for utils", "author": "bob", "timestamp": "2024-01-03T00:00:00Z", "matched_files": ["docs/utils.py"]}])"},
    Case{"commit_text_words", graph_query("commits_for_file_by_words"),
         R"({"file_path": "utils.py", "filename": "utils.py", "words": ["fix", "utils", "utils", "nothing"], "min_word_matches": 2, "limit": 10, "repo": null})",
         R"([{"sha": "abc", "message": "Fix Exec bug in utils", "summary": null, "author": "ann", "timestamp": "2024-01-02T00:00:00Z", "matched_files": ["src/a/utils.py"]},
             {"sha": "def", "message": "Add docs", "summary": "Documentation update for utils", "author": "bob", "timestamp": "2024-01-03T00:00:00Z", "matched_files": ["docs/utils.py"]}])"},
    Case{"commit_semantic_candidates", graph_query("commit_candidates_by_meaning"),
         R"({"repo": null, "file_path": null, "filename": "", "candidate_limit": 100})",
         R"([{"sha": "abc", "message": "Fix Exec bug in utils", "summary": null, "author": "ann", "timestamp": "2024-01-02T00:00:00Z", "matched_files": ["src/a/utils.py", "README.md"], "embedding": [0.1, 0.2]},
             {"sha": "fff", "message": "Main class", "summary": "", "author": "cid", "timestamp": "2024-01-01T00:00:00Z", "matched_files": ["lib/main.py"], "embedding": []}])"},
    Case{"baseline_by_repo_and_file", graph_query("baseline_by_path"), R"({"repo": "r1", "file": "moved.py"})",
         R"([{"_key": "odd", "_id": "file_baselines/odd", "repo": "r1", "file": "moved.py", "content_hash": "y"}])"},
    Case{"baseline_removed_by_query", graph_query("remove_baseline_by_path"),
         R"({"repo": "r1", "file": "moved.py"})", "[1]", "RETURN LENGTH(file_baselines)", "[2]"},
    Case{"modified_in_entities", "FOR e IN code_entities FILTER e.file == @file_path FILTER @repo == null OR e.repo == @repo RETURN e._key",
         R"({"file_path": "src/a/utils.py", "repo": "r1"})", R"(["e1", "e2"])"},

    // Cross-repository metadata
    Case{"metadata_candidates", relationships_query("metadata_candidates"), "{}",
         R"([{"name": "r1", "package_names": ["pkg1"]}, {"name": "r2", "package_names": []}])"},
    Case{"linked_repos", R"(FOR d IN repo_dependencies
  FILTER d._from == CONCAT("repo_metadata/", @repo) OR d._to == CONCAT("repo_metadata/", @repo)
  RETURN DISTINCT d._from == CONCAT("repo_metadata/", @repo) ? PARSE_IDENTIFIER(d._to).key : PARSE_IDENTIFIER(d._from).key)",
         R"({"repo": "r1"})", R"(["r2", "r3", "r1"])", nullptr, nullptr, true},
    Case{"workspace_repos", relationships_query("workspace_repos"), R"({"workspace": "w"})", R"([["r1", "r2"]])"},
    Case{"all_metadata", "FOR doc IN repo_metadata RETURN KEEP(doc, 'name', 'path')", "{}",
         R"([{"name": "r1", "path": "/src/r1"}, {"name": "r2", "path": "/src/r2"}])"}
));

}  // namespace
}  // namespace arangodb_standin

namespace arangodb_standin {
namespace {

// Equality lookups the graph store relies on must not read the whole collection.
class IndexUse : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { load_fixture(engine); }
    Engine engine;
};

TEST_P(IndexUse, FindsRowsWithoutAFullScan) {
    const Case& c = GetParam();
    auto outcome = engine.query("g", c.query, Json::parse(c.binds));
    Json rows = Json::array();
    for (const auto& row : outcome.rows) rows.push_back(*row);
    EXPECT_TRUE(equals(sorted(rows), sorted(Json::parse(c.expected)))) << c.query << "\n  rows: " << rows.dump();
    EXPECT_EQ(outcome.stats.scanned_full, 0u) << c.query;
    EXPECT_GT(outcome.stats.scanned_index, 0u) << c.query;
}

INSTANTIATE_TEST_SUITE_P(GraphStore, IndexUse, ::testing::Values(
    Case{"primary", "FOR e IN code_entities FILTER e._key IN @keys RETURN e._key", R"({"keys": ["e1", "e9"]})", R"(["e1"])"},
    Case{"id", "FOR e IN code_entities FILTER e._id == @id RETURN e._key", R"({"id": "code_entities/e2"})", R"(["e2"])"},
    Case{"leading_field", graph_query("file_entity_keys"),
         R"({"file": "src/a/utils.py", "repo": "r1"})", R"(["e1", "e2"])"},
    Case{"two_fields", "FOR r IN relationships FILTER r.repo == @repo AND r.file == @file RETURN r._key",
         R"({"repo": "r1", "file": "src/a/utils.py"})", R"(["rel1", "rel2"])"},
    Case{"edge_from", "FOR r IN relationships FILTER r._from == @id RETURN r._key", R"({"id": "code_entities/e1"})", R"(["rel1"])"},
    Case{"edge_to_in", "FOR r IN relationships FILTER r._to IN @ids RETURN r._key",
         R"({"ids": ["code_entities/e1", "code_entities/e3"]})", R"(["rel3", "rel4"])"},
    Case{"union_of_labels", "FOR r IN relationships FILTER r.from_name == @name OR r.to_name == @name RETURN r._key",
         R"({"name": "Main"})", R"(["rel3", "rel4"])"},
    Case{"union_of_edges", "FOR e IN file_contains FILTER e._to IN @ids OR e._from == @file RETURN e._key",
         R"({"ids": ["code_entities/e4"], "file": "files/r1__src_a_utils_py"})", R"(["fc1", "fc2"])"},
    Case{"union_with_null_branch", "FOR r IN relationships FILTER r.repo == @repo OR (r.repo == null AND r.file IN @files) RETURN r._key",
         R"({"repo": "r2", "files": ["src/a/utils.py"]})", R"(["rel3", "rel4"])"},
    Case{"correlated_edges", "FOR s IN symbol_nodes FILTER s._key == @key LET used = LENGTH(FOR r IN relationships FILTER r._to == s._id LIMIT 1 RETURN 1) > 0 RETURN used",
         R"({"key": "r1__symbol__Foo"})", "[true]"},
    Case{"upsert_by_key", "FOR doc IN @docs UPSERT { _key: doc._key } INSERT doc UPDATE doc IN embedding_cache RETURN OLD._key",
         R"({"docs": [{"_key": "h1", "model": "x"}]})", R"(["h1"])"}
));

}  // namespace
}  // namespace arangodb_standin
