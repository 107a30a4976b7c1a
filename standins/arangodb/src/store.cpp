#include "store.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "errors.hpp"

namespace arangodb_standin {

// ---------------------------------------------------------------- index definitions

Json IndexDef::describe(const std::string& collection) const {
    Json out = Json::object();
    out["id"] = collection + "/" + id;
    out["name"] = name;
    out["type"] = type;
    out["fields"] = fields;
    out["unique"] = unique;
    out["sparse"] = sparse;
    if (type == "persistent") {
        out["deduplicate"] = true;
        out["estimates"] = true;
        out["cacheEnabled"] = false;
    }
    out["selectivityEstimate"] = 1;
    return out;
}

bool IndexDef::same_shape(const IndexDef& other) const {
    return type == other.type && fields == other.fields && unique == other.unique && sparse == other.sparse;
}

// ---------------------------------------------------------------- secondary index

namespace {

const Json* field_of(const Json& doc, const std::string& field) {
    // Dotted names reach into nested objects, as index fields do.
    const Json* current = &doc;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = field.find('.', start);
        std::string part = field.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!current->is_object()) return &null_json();
        auto it = current->find(part);
        if (it == current->end()) return &null_json();
        current = &*it;
        if (dot == std::string::npos) return current;
        start = dot + 1;
    }
}

}  // namespace

std::string pack(const Json& doc) {
    // Encoded into a reused buffer, then copied once at the exact size: a string grown byte by
    // byte would keep up to twice the room it needs for as long as the document is stored.
    thread_local std::string buffer;
    buffer.clear();
    append_msgpack(buffer, doc);
    std::string packed(buffer.data(), buffer.size());
    if (buffer.capacity() > (1u << 20)) std::string().swap(buffer);
    return packed;
}

Val unpack(const std::string& packed) {
    return make_val(parse_msgpack(packed));
}

SecondaryIndex::SecondaryIndex(IndexDef def) : def_(std::move(def)) {}

namespace {

// Each value ends with a NUL, which canonical JSON text never contains, so a leading-fields
// prefix never matches into the middle of a value.
void append_index_value(const Json& value, std::string& out) {
    append_canonical(value, out);
    out += '\0';
}

}  // namespace

std::string SecondaryIndex::values_of(const Json& doc) const {
    std::string out;
    for (const auto& field : def_.fields) append_index_value(*field_of(doc, field), out);
    return out;
}

bool SecondaryIndex::covers(const Json& doc) const {
    if (!def_.sparse) return true;
    for (const auto& field : def_.fields)
        if (field_of(doc, field)->is_null()) return false;
    return true;
}

void SecondaryIndex::add(const Entry* entry, const Json& doc) {
    if (covers(doc)) records_.insert(values_of(doc), entry);
}

void SecondaryIndex::remove(const Entry* entry, const Json& doc) {
    if (covers(doc)) records_.erase(values_of(doc), entry);
}

const Entry* SecondaryIndex::conflict(const Json& doc, const std::string& key) const {
    if (!def_.unique || !covers(doc)) return nullptr;
    return records_.other_than(values_of(doc), key);
}

void SecondaryIndex::lookup(const std::vector<const Json*>& values, std::vector<const Entry*>& out) const {
    std::string prefix;
    for (const Json* v : values) append_index_value(*v, prefix);
    records_.collect(prefix, out);
}

std::size_t SecondaryIndex::count(const std::vector<const Json*>& values, std::size_t cap) const {
    std::string prefix;
    for (const Json* v : values) append_index_value(*v, prefix);
    return records_.count(prefix, cap);
}

// ---------------------------------------------------------------- collection

Collection::Collection(std::string name, std::string id, bool edge)
    : name_(std::move(name)), id_(std::move(id)), edge_(edge) {
    if (edge_) {
        from_index_ = std::make_unique<SecondaryIndex>(IndexDef{"1", "edge", "edge", {"_from"}, false, false});
        to_index_ = std::make_unique<SecondaryIndex>(IndexDef{"1", "edge", "edge", {"_to"}, false, false});
        index_counter_ = 1;
    }
}

Val Collection::get(const std::string& key) const {
    auto it = primary_.find(std::string_view(key));
    return it == primary_.end() ? Val() : unpack(it->packed);
}

void Collection::check_unique(const Json& doc, const std::string& key) const {
    for (const auto& index : indexes_) {
        if (!index->def().unique) continue;
        if (const Entry* other = index->conflict(doc, key)) {
            throw ArangoError(409, err::unique_constraint_violated,
                              "unique constraint violated - in index " + index->def().name + " of type " +
                                  index->def().type + " over '" + index->def().fields.front() +
                                  "'; conflicting key: " + other->key);
        }
    }
}

void Collection::index_add(const Entry* entry, const Json& doc) {
    for (auto& index : indexes_) index->add(entry, doc);
    if (edge_) {
        from_index_->add(entry, doc);
        to_index_->add(entry, doc);
    }
}

void Collection::index_remove(const Entry* entry, const Json& doc) {
    for (auto& index : indexes_) index->remove(entry, doc);
    if (edge_) {
        from_index_->remove(entry, doc);
        to_index_->remove(entry, doc);
    }
}

bool Collection::has_indexes() const { return edge_ || !indexes_.empty(); }

const Entry* Collection::put(const std::string& key, const Val& doc, Val previous, std::string* replaced) {
    check_unique(*doc, key);
    std::string packed = pack(*doc);
    auto it = primary_.find(std::string_view(key));
    if (it != primary_.end()) {
        const Entry* entry = &*it;
        if (has_indexes()) {
            if (!previous) previous = unpack(entry->packed);
            index_remove(entry, *previous);
        }
        if (replaced) *replaced = std::move(entry->packed);
        entry->packed = std::move(packed);
        if (has_indexes()) index_add(entry, *doc);
        return entry;
    }
    const Entry* entry = &*primary_.emplace(Entry{key, std::move(packed), order_.size()}).first;
    order_.push_back(entry);
    if (has_indexes()) index_add(entry, *doc);
    return entry;
}

std::string Collection::erase(const std::string& key, Val previous) {
    auto it = primary_.find(std::string_view(key));
    if (it == primary_.end()) return {};
    const Entry* entry = &*it;
    if (has_indexes()) {
        if (!previous) previous = unpack(entry->packed);
        index_remove(entry, *previous);
    }
    order_[entry->pos] = nullptr;
    std::string removed = std::move(entry->packed);
    primary_.erase(it);
    return removed;
}

void Collection::clear() {
    primary_.clear();
    order_.clear();
    std::vector<IndexDef> defs;
    for (auto& index : indexes_) defs.push_back(index->def());
    indexes_.clear();
    for (auto& def : defs) indexes_.push_back(std::make_unique<SecondaryIndex>(def));
    if (edge_) {
        from_index_ = std::make_unique<SecondaryIndex>(from_index_->def());
        to_index_ = std::make_unique<SecondaryIndex>(to_index_->def());
    }
}

void Collection::compact_if_sparse() {
    const std::size_t live = primary_.size();
    if (order_.size() < 1024 || order_.size() < 2 * live) return;
    std::vector<const Entry*> packed;
    packed.reserve(live);
    for (const Entry* entry : order_) {
        if (!entry) continue;
        entry->pos = packed.size();
        packed.push_back(entry);
    }
    order_.swap(packed);
}

std::pair<const SecondaryIndex*, bool> Collection::ensure_index(IndexDef def) {
    for (auto& index : indexes_) {
        if (index->def().same_shape(def) && (def.name.empty() || def.name == index->def().name))
            return {index.get(), false};
        if (!def.name.empty() && index->def().name == def.name)
            throw ArangoError(409, err::duplicate_name, "duplicate value: an index named '" + def.name + "' exists");
    }
    if (def.id.empty()) def.id = next_index_id();
    if (def.name.empty()) def.name = "idx_" + def.id;
    auto index = std::make_unique<SecondaryIndex>(def);
    for (const Entry* entry : order_) {
        if (!entry) continue;
        Val doc = unpack(entry->packed);
        if (def.unique) {
            if (const Entry* other = index->conflict(*doc, entry->key))
                throw ArangoError(400, err::unique_constraint_violated,
                                  "unique constraint violated - in index " + def.name + "; conflicting key: " +
                                      other->key);
        }
        index->add(entry, *doc);
    }
    indexes_.push_back(std::move(index));
    return {indexes_.back().get(), true};
}

bool Collection::drop_index(const std::string& id) {
    auto it = std::find_if(indexes_.begin(), indexes_.end(), [&](auto& index) { return index->def().id == id; });
    if (it == indexes_.end()) return false;
    indexes_.erase(it);
    return true;
}

void Collection::note_index_id(const std::string& id) {
    try {
        index_counter_ = std::max<std::uint64_t>(index_counter_, std::stoull(id));
    } catch (const std::exception&) {
    }
}

Json Collection::index_list() const {
    Json list = Json::array();
    list.push_back(IndexDef{"0", "primary", "primary", {"_key"}, true, false}.describe(name_));
    if (edge_) list.push_back(IndexDef{"1", "edge", "edge", {"_from", "_to"}, false, false}.describe(name_));
    for (const auto& index : indexes_) list.push_back(index->def().describe(name_));
    return list;
}

// ---------------------------------------------------------------- database and store

Collection* Database::find(const std::string& name) const {
    auto it = collections.find(name);
    return it == collections.end() ? nullptr : it->second.get();
}

Collection& Database::get(const std::string& name) const {
    if (Collection* c = find(name)) return *c;
    throw collection_not_found(name);
}

void Changes::record(Collection& collection, const std::string& key, std::string before, const Entry* stored) {
    undo_.push_back(Undo{&collection, key, std::move(before), stored});
}

void Changes::rollback() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
        if (!it->before.empty()) it->collection->put(it->key, unpack(it->before));
        else it->collection->erase(it->key);
    }
    undo_.clear();
}

namespace {

struct TouchedHash {
    std::size_t operator()(const std::pair<const Collection*, std::string_view>& touched) const {
        return std::hash<std::string_view>()(touched.second) ^ std::hash<const Collection*>()(touched.first);
    }
};

}  // namespace

std::vector<Changes::Final> Changes::final_state() const {
    std::vector<Final> out;
    out.reserve(undo_.size());
    std::unordered_map<std::pair<const Collection*, std::string_view>, std::size_t, TouchedHash> position;
    position.reserve(undo_.size());
    for (const auto& undo : undo_) {
        auto [it, fresh] = position.emplace(std::make_pair(undo.collection, std::string_view(undo.key)), out.size());
        if (fresh) out.push_back(Final{undo.collection, undo.key, undo.stored});
        else out[it->second] = Final{undo.collection, undo.key, undo.stored};
    }
    return out;
}

Store::Store() { create_database("_system"); }

Database* Store::find_database(const std::string& name) {
    auto it = databases_.find(name);
    return it == databases_.end() ? nullptr : it->second.get();
}

Database& Store::database(const std::string& name) {
    if (Database* db = find_database(name)) return *db;
    throw ArangoError(404, err::database_not_found, "database not found");
}

std::vector<std::string> Store::database_names() const {
    std::vector<std::string> names;
    for (const auto& [name, db] : databases_) names.push_back(name);
    return names;
}

Database& Store::create_database(const std::string& name) {
    if (!valid_database_name(name)) throw ArangoError(400, err::database_name_invalid, "database name invalid");
    if (databases_.count(name)) throw ArangoError(409, err::duplicate_name, "duplicate database name '" + name + "'");
    auto db = std::make_unique<Database>();
    db->name = name;
    db->id = std::to_string(tick());
    return *databases_.emplace(name, std::move(db)).first->second;
}

void Store::check_droppable(const std::string& name) const {
    if (name == "_system") throw ArangoError(403, err::forbidden, "the _system database cannot be dropped");
    if (!databases_.count(name)) throw ArangoError(404, err::database_not_found, "database not found");
}

void Store::drop_database(const std::string& name) {
    check_droppable(name);
    databases_.erase(name);
}

Collection& Store::create_collection(Database& db, const std::string& name, bool edge, std::string id) {
    if (!valid_collection_name(name)) throw ArangoError(400, err::illegal_name, "illegal name: " + name);
    if (db.collections.count(name)) throw ArangoError(409, err::duplicate_name, "duplicate name: " + name);
    if (id.empty()) id = std::to_string(tick());
    auto collection = std::make_unique<Collection>(name, id, edge);
    return *db.collections.emplace(name, std::move(collection)).first->second;
}

void Store::drop_collection(Database& db, const std::string& name) {
    if (!db.collections.erase(name)) throw collection_not_found(name);
}

std::uint64_t Store::tick() {
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    std::uint64_t last = last_tick_.load();
    std::uint64_t next;
    do {
        next = std::max(last + 1, now);
    } while (!last_tick_.compare_exchange_weak(last, next));
    return next;
}

void Store::observe_tick(std::uint64_t t) {
    std::uint64_t last = last_tick_.load();
    while (last < t && !last_tick_.compare_exchange_weak(last, t)) {
    }
}

std::string Store::new_rev() {
    static const char digits[] = "-_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t t = tick();
    std::string out;
    do {
        out.insert(out.begin(), digits[t % 64]);
        t /= 64;
    } while (t);
    return "_" + out;
}

// ---------------------------------------------------------------- names

namespace {
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool valid_database_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    if (!is_alpha(name[0]) && name != "_system") return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; });
}

bool valid_collection_name(const std::string& name) {
    if (name.empty() || name.size() > 256) return false;
    if (!is_alpha(name[0]) && name[0] != '_') return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; });
}

bool valid_key(const std::string& key) {
    static const std::string punctuation = "_-:.@()+,=;$!*'%";
    if (key.empty() || key.size() > 254) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || punctuation.find(c) != std::string::npos;
    });
}

bool valid_document_handle(const std::string& handle) {
    auto slash = handle.find('/');
    if (slash == std::string::npos) return false;
    return valid_collection_name(handle.substr(0, slash)) && valid_key(handle.substr(slash + 1));
}

}  // namespace arangodb_standin
