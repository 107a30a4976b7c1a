#pragma once
// Single-document writes with the server's rules, shared by the HTTP document API and AQL.
#include <optional>
#include <string>

#include "store.hpp"

namespace arangodb_standin {

struct WriteOptions {
    bool keep_null = true;
    bool merge_objects = true;
    std::string overwrite_mode;  // "", "conflict", "ignore", "replace" or "update"
};

struct WriteResult {
    Val old_doc;  // null when nothing was there
    Val new_doc;  // null after a removal
    bool ignored = false;
};

class DocumentWriter {
public:
    DocumentWriter(Store& store, Changes& changes) : store_(store), changes_(changes) {}

    WriteResult insert(Collection& c, const Json& body, const WriteOptions& options);
    // The same for a body the caller no longer needs: its members are moved into the document.
    WriteResult insert(Collection& c, Json&& body, const WriteOptions& options);
    // `current` may pass the stored document when the caller has just read it.
    WriteResult update(Collection& c, const std::string& key, const Json& patch, const WriteOptions& options,
                       const std::optional<std::string>& expected_rev = std::nullopt, Val current = nullptr);
    WriteResult replace(Collection& c, const std::string& key, const Json& body,
                        const std::optional<std::string>& expected_rev = std::nullopt, Val current = nullptr);
    WriteResult remove(Collection& c, const std::string& key,
                       const std::optional<std::string>& expected_rev = std::nullopt);

private:
    Val stored_or_throw(Collection& c, const std::string& key, const std::optional<std::string>& expected_rev,
                        Val current = nullptr);
    void store_doc(Collection& c, const std::string& key, Val before, Val after);

    Store& store_;
    Changes& changes_;
};

// The key a selector names: a key text, or an object carrying `_key` (or `_id` of this collection).
std::string key_of_selector(const Json& selector, const Collection& c);
// Checks a body's `_key` when present; throws 1221 for a bad one.
std::optional<std::string> key_in_body(const Json& body);
void require_object(const Json& body);

}  // namespace arangodb_standin
