#pragma once
// The in-memory data: databases, collections with their indexes, and named graphs.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index_records.hpp"
#include "value.hpp"

namespace arangodb_standin {

// Documents rest in a compact binary form (about the size of their JSON) and are unpacked when
// read: the in-memory tree of a document costs about three times its JSON.
struct Entry {
    std::string key;
    mutable std::string packed;
    mutable std::size_t pos = 0;
};

// The primary index holds the entries themselves, found by key text without building a string.
struct EntryHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
    std::size_t operator()(const Entry& e) const { return (*this)(std::string_view(e.key)); }
};
struct EntryEqual {
    using is_transparent = void;
    bool operator()(const Entry& a, const Entry& b) const { return a.key == b.key; }
    bool operator()(std::string_view a, const Entry& b) const { return a == b.key; }
    bool operator()(const Entry& a, std::string_view b) const { return a.key == b; }
};

std::string pack(const Json& doc);
Val unpack(const std::string& packed);

struct IndexDef {
    std::string id;  // the number after "collection/"
    std::string name;
    std::string type;  // "primary", "edge" or "persistent"
    std::vector<std::string> fields;
    bool unique = false;
    bool sparse = false;

    Json describe(const std::string& collection) const;
    bool same_shape(const IndexDef& other) const;
};

// An index over field values, kept as one canonical text per document (equal AQL values give
// equal texts), ordered so that the documents sharing leading field values are adjacent, and those
// with equal values in key order.
class SecondaryIndex {
public:
    explicit SecondaryIndex(IndexDef def);
    const IndexDef& def() const { return def_; }

    bool covers(const Json& doc) const;  // sparse indexes skip documents with null or missing fields
    void add(const Entry* entry, const Json& doc);
    void remove(const Entry* entry, const Json& doc);
    // A document other than `key` that already holds the values `doc` would take.
    const Entry* conflict(const Json& doc, const std::string& key) const;
    // Documents whose leading fields equal `values` (values.size() <= fields.size()).
    void lookup(const std::vector<const Json*>& values, std::vector<const Entry*>& out) const;
    // How many documents lookup() would find, counted no further than `cap`.
    std::size_t count(const std::vector<const Json*>& values, std::size_t cap) const;
    std::size_t size() const { return records_.size(); }

private:
    std::string values_of(const Json& doc) const;

    IndexDef def_;
    IndexRecords records_;
};

class Collection {
public:
    Collection(std::string name, std::string id, bool edge);

    const std::string& name() const { return name_; }
    const std::string& id() const { return id_; }
    bool is_edge() const { return edge_; }
    std::size_t count() const { return primary_.size(); }

    Val get(const std::string& key) const;
    bool contains(const std::string& key) const { return primary_.find(std::string_view(key)) != primary_.end(); }
    const Entry* find_entry(std::string_view key) const {
        auto it = primary_.find(key);
        return it == primary_.end() ? nullptr : &*it;
    }
    // Insert or replace the document stored under key; unique indexes are checked before any change.
    // `previous` may pass the stored document when the caller has already unpacked it; the bytes
    // it was stored as move to `replaced` when given. Returns the entry now holding it, which
    // stays where it is until the key is erased.
    const Entry* put(const std::string& key, const Val& doc, Val previous = nullptr, std::string* replaced = nullptr);
    // Returns the bytes the document was stored as (empty when there was none).
    std::string erase(const std::string& key, Val previous = nullptr);
    void clear();

    // Positional scan that tolerates writes during the scan: removed slots read as null,
    // documents appended after the scan began are not visited.
    std::size_t scan_end() const { return order_.size(); }
    const Entry* at(std::size_t pos) const { return order_[pos]; }
    Val document(const Entry* entry) const { return unpack(entry->packed); }
    void compact_if_sparse();

    const std::vector<std::unique_ptr<SecondaryIndex>>& indexes() const { return indexes_; }
    const SecondaryIndex* edge_index(bool from) const { return from ? from_index_.get() : to_index_.get(); }
    // Returns the index and whether it was created; an identical definition returns the existing one.
    std::pair<const SecondaryIndex*, bool> ensure_index(IndexDef def);
    bool drop_index(const std::string& id);
    std::string next_index_id() { return std::to_string(++index_counter_); }
    void note_index_id(const std::string& id);
    Json index_list() const;

private:
    void check_unique(const Json& doc, const std::string& key) const;
    bool has_indexes() const;
    void index_add(const Entry* entry, const Json& doc);
    void index_remove(const Entry* entry, const Json& doc);

    std::string name_;
    std::string id_;
    bool edge_;
    std::unordered_set<Entry, EntryHash, EntryEqual> primary_;
    std::vector<const Entry*> order_;
    std::vector<std::unique_ptr<SecondaryIndex>> indexes_;
    std::unique_ptr<SecondaryIndex> from_index_, to_index_;
    std::uint64_t index_counter_ = 1;
};

struct Database {
    std::string name;
    std::string id;
    std::map<std::string, std::unique_ptr<Collection>> collections;
    std::map<std::string, Json> graphs;  // name -> {edgeDefinitions, orphanCollections, _rev}

    Collection* find(const std::string& name) const;
    Collection& get(const std::string& name) const;  // 1203 when missing
};

// Every mutation a query or request made, so it can be undone or written to the journal. A
// change keeps what was replaced as the bytes it was stored in, moved out of the store rather
// than unpacked or copied: a query that removes a whole repository would otherwise hold every
// removed document a second time, as a tree three times its size, until it ends.
class Changes {
public:
    // `before`: the bytes the document was stored as, empty when it was absent; `stored`: the
    // entry holding it now, null when it was removed.
    void record(Collection& collection, const std::string& key, std::string before, const Entry* stored);
    void rollback();
    bool empty() const { return undo_.empty(); }
    struct Final {
        const Collection* collection;
        std::string_view key;
        const Entry* stored;  // null when removed
    };
    // The final state of each touched document, in first-touch order.
    std::vector<Final> final_state() const;
    std::size_t writes() const { return undo_.size(); }

private:
    struct Undo {
        Collection* collection;
        std::string key;
        std::string before;
        const Entry* stored;
    };
    std::vector<Undo> undo_;
};

class Store {
public:
    Store();

    Database* find_database(const std::string& name);
    Database& database(const std::string& name);  // 1228 when missing
    std::vector<std::string> database_names() const;
    Database& create_database(const std::string& name);
    // Throws what drop_database would, without dropping: a drop is journaled before it is made.
    void check_droppable(const std::string& name) const;
    void drop_database(const std::string& name);

    Collection& create_collection(Database& db, const std::string& name, bool edge, std::string id = {});
    void drop_collection(Database& db, const std::string& name);

    // Monotonic ticks give keys, revisions and ids that stay unique across restarts. Readers
    // take ticks too (cursor ids), so the counter needs no store lock.
    std::uint64_t tick();
    std::string new_rev();
    std::string new_key() { return std::to_string(tick()); }
    std::uint64_t last_tick() const { return last_tick_.load(); }
    void observe_tick(std::uint64_t t);

private:
    std::map<std::string, std::unique_ptr<Database>> databases_;
    std::atomic<std::uint64_t> last_tick_ = 0;
};

bool valid_database_name(const std::string& name);
bool valid_collection_name(const std::string& name);
bool valid_key(const std::string& key);
// "collection/key" with a valid name and key.
bool valid_document_handle(const std::string& handle);

}  // namespace arangodb_standin
