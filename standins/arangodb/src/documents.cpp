#include "documents.hpp"

#include "errors.hpp"

namespace arangodb_standin {

namespace {

bool is_system_attribute(const std::string& name) {
    return name == "_key" || name == "_id" || name == "_rev" || name == "_from" || name == "_to";
}

ArangoError bad_key() { return ArangoError(400, err::document_key_bad, "illegal document key"); }

ArangoError bad_edge() { return ArangoError(400, err::invalid_edge_attribute, "edge attribute missing or invalid"); }

std::string edge_end(const Json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_string() || !valid_document_handle(it->get_ref<const std::string&>()))
        throw bad_edge();
    return it->get<std::string>();
}

Json strip_nulls(const Json& value) {
    if (!value.is_object()) return value;
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        if (!it->is_null()) out[it.key()] = strip_nulls(*it);
    return out;
}

void merge_into(Json& target, const Json& patch, const WriteOptions& options, bool top_level) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        const std::string& name = it.key();
        if (top_level && (name == "_key" || name == "_id" || name == "_rev")) continue;
        const Json& value = *it;
        if (value.is_null() && !options.keep_null) {
            target.erase(name);
            continue;
        }
        auto existing = target.find(name);
        if (value.is_object() && options.merge_objects && existing != target.end() && existing->is_object()) {
            merge_into(*existing, value, options, false);
        } else if (value.is_object() && !options.keep_null) {
            target[name] = strip_nulls(value);
        } else {
            target[name] = value;
        }
    }
}

// System attributes first, as the server orders them, then the user's attributes in their order.
// The body's own members are moved, not copied: a request's body is dropped right after.
Json with_system_attributes(const Collection& c, const std::string& key, const std::string& rev, Json from_body,
                            bool edge_from_body, const Json* old_doc) {
    Json doc = Json::object();
    reserve_members(doc, from_body.size() + 5);
    doc["_key"] = key;
    doc["_id"] = c.name() + "/" + key;
    if (c.is_edge()) {
        if (edge_from_body) {
            doc["_from"] = edge_end(from_body, "_from");
            doc["_to"] = edge_end(from_body, "_to");
        } else {
            doc["_from"] = (*old_doc)["_from"];
            doc["_to"] = (*old_doc)["_to"];
        }
    }
    doc["_rev"] = rev;
    // The body's names are distinct and none is a system name, so they are appended unchecked.
    auto& members = doc.get_ref<Json::object_t&>();
    for (auto& [name, value] : from_body.get_ref<Json::object_t&>())
        if (!is_system_attribute(name)) members.emplace_back(name, std::move(value));
    return doc;
}

}  // namespace

void require_object(const Json& body) {
    if (!body.is_object()) throw ArangoError(400, err::document_type_invalid, "invalid document type");
}

std::optional<std::string> key_in_body(const Json& body) {
    auto it = body.find("_key");
    if (it == body.end()) return std::nullopt;
    if (!it->is_string() || !valid_key(it->get_ref<const std::string&>())) throw bad_key();
    return it->get<std::string>();
}

std::string key_of_selector(const Json& selector, const Collection& c) {
    if (selector.is_string()) {
        const auto& text = selector.get_ref<const std::string&>();
        auto slash = text.find('/');
        if (slash != std::string::npos) {
            if (text.substr(0, slash) != c.name()) throw ArangoError(400, err::document_handle_bad, "illegal document handle");
            return text.substr(slash + 1);
        }
        return text;
    }
    if (selector.is_object()) {
        auto key = selector.find("_key");
        if (key != selector.end() && key->is_string()) return key->get<std::string>();
        auto id = selector.find("_id");
        if (id != selector.end() && id->is_string()) return key_of_selector(*id, c);
        throw ArangoError(400, err::document_key_missing, "missing document key");
    }
    throw ArangoError(400, err::document_key_bad, "illegal document key");
}

void DocumentWriter::store_doc(Collection& c, const std::string& key, Val before, Val after) {
    std::string replaced;
    const Entry* stored = nullptr;
    if (after) stored = c.put(key, after, std::move(before), &replaced);
    else replaced = c.erase(key, std::move(before));
    changes_.record(c, key, std::move(replaced), stored);
}

Val DocumentWriter::stored_or_throw(Collection& c, const std::string& key,
                                    const std::optional<std::string>& expected_rev, Val current) {
    if (!valid_key(key)) throw document_not_found();
    Val old = current ? std::move(current) : c.get(key);
    if (!old) throw document_not_found();
    if (expected_rev && !expected_rev->empty() && (*old)["_rev"] != *expected_rev)
        throw ArangoError(412, err::conflict, "conflict, _rev values do not match");
    return old;
}

WriteResult DocumentWriter::insert(Collection& c, const Json& body, const WriteOptions& options) {
    return insert(c, Json(body), options);
}

WriteResult DocumentWriter::insert(Collection& c, Json&& body, const WriteOptions& options) {
    require_object(body);
    auto given_key = key_in_body(body);
    if (given_key) {
        if (Val existing = c.get(*given_key)) {
            const auto& mode = options.overwrite_mode;
            if (mode == "ignore") return WriteResult{existing, existing, true};
            if (mode == "replace") return replace(c, *given_key, body);
            if (mode == "update") return update(c, *given_key, body, options);
            throw ArangoError(409, err::unique_constraint_violated,
                              "unique constraint violated - in index primary of type primary over '_key'; "
                              "conflicting key: " + *given_key);
        }
    }
    std::string key = given_key ? *given_key : store_.new_key();
    Json doc = with_system_attributes(c, key, store_.new_rev(), std::move(body), true, nullptr);
    Val after = make_val(std::move(doc));
    store_doc(c, key, nullptr, after);
    return WriteResult{nullptr, after, false};
}

WriteResult DocumentWriter::update(Collection& c, const std::string& key, const Json& patch,
                                   const WriteOptions& options, const std::optional<std::string>& expected_rev,
                                   Val current) {
    require_object(patch);
    Val old = stored_or_throw(c, key, expected_rev, std::move(current));
    Json doc = Json::object();
    reserve_members(doc, old->size() + patch.size());
    auto& members = doc.get_ref<Json::object_t&>();
    for (auto it = old->begin(); it != old->end(); ++it) members.emplace_back(it.key(), *it);
    merge_into(doc, patch, options, true);
    if (c.is_edge()) {
        edge_end(doc, "_from");
        edge_end(doc, "_to");
    }
    doc["_rev"] = store_.new_rev();
    Val after = make_val(std::move(doc));
    store_doc(c, key, old, after);
    return WriteResult{old, after, false};
}

WriteResult DocumentWriter::replace(Collection& c, const std::string& key, const Json& body,
                                    const std::optional<std::string>& expected_rev, Val current) {
    require_object(body);
    Val old = stored_or_throw(c, key, expected_rev, std::move(current));
    Json doc = with_system_attributes(c, key, store_.new_rev(), body, true, old.get());
    Val after = make_val(std::move(doc));
    store_doc(c, key, old, after);
    return WriteResult{old, after, false};
}

WriteResult DocumentWriter::remove(Collection& c, const std::string& key, const std::optional<std::string>& expected_rev) {
    Val old = stored_or_throw(c, key, expected_rev);
    store_doc(c, key, old, nullptr);
    return WriteResult{old, nullptr, false};
}

}  // namespace arangodb_standin
