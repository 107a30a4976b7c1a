#include "http_api.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "connections.hpp"
#include "documents.hpp"
#include "engine.hpp"
#include "errors.hpp"

namespace arangodb_standin {

namespace {

using httplib::Request;
using httplib::Response;

const char* json_type = "application/json; charset=utf-8";

std::string dump(const Json& body) { return json_text(body); }

void send(Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(dump(body), json_type);
}

void send_error(Response& res, int status, int num, const std::string& message) {
    Json body = Json::object();
    body["code"] = status;
    body["error"] = true;
    body["errorMessage"] = message;
    body["errorNum"] = num;
    send(res, status, body);
}

Json ok_body(int code) {
    Json body = Json::object();
    body["error"] = false;
    body["code"] = code;
    return body;
}

bool flag(const Request& req, const char* name, bool fallback) {
    if (!req.has_param(name)) return fallback;
    std::string v = req.get_param_value(name);
    if (v == "1" || v == "true" || v == "True" || v == "yes") return true;
    if (v == "0" || v == "false" || v == "False" || v == "no") return false;
    return fallback;
}

std::string unquote(std::string v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

ArangoError not_found_path(const std::string& path) {
    return ArangoError(404, 404, "unknown path '" + path + "'");
}

ArangoError method_not_allowed() { return ArangoError(405, 405, "method not supported"); }

// ---------------------------------------------------------------- authentication

bool credentials_match(const Request& req, const ServerOptions& options) {
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Basic ";
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return false;
    std::string encoded = header.substr(prefix.size());
    while (!encoded.empty() && encoded.back() == ' ') encoded.pop_back();
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096) return false;
    // Padding is at most two '=' at the very end; anything else is not base64 and no credential.
    const std::size_t padding = encoded.size() - (encoded.find_last_not_of('=') + 1);
    if (padding > 2 || encoded.find('=') < encoded.size() - padding) return false;
    std::string decoded(encoded.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
    if (n < static_cast<int>(padding)) return false;
    decoded.resize(static_cast<std::size_t>(n) - padding);
    const std::string expected = options.user + ":" + options.password;
    return decoded.size() == expected.size() && CRYPTO_memcmp(decoded.data(), expected.data(), expected.size()) == 0;
}

// A Content-Length that is no plain number, or more than the server takes, is answered before
// any of the body is read.
bool refuse_body_length(const Request& req, const ServerOptions& options, Response& res) {
    const std::optional<std::uint64_t> length = content_length(req);
    if (!length) {
        send_error(res, 400, 400, "bad request: invalid Content-Length");
        return true;
    }
    if (*length <= options.max_body_bytes) return false;
    send_error(res, 413, 413, "request body is too large");
    return true;
}

// ---------------------------------------------------------------- the API

class Api {
public:
    Api(Engine& engine, const ServerOptions& options) : engine_(engine), options_(options) {}

    void handle(const Request& req, Response& res) {
        const bool safe_method = req.method == "GET" || req.method == "HEAD";
        try {
            std::string db = "_system";
            auto parts = split_path(req.path);
            if (parts.size() >= 2 && parts[0] == "_db") {
                db = parts[1];
                parts.erase(parts.begin(), parts.begin() + 2);
            }
            switch (access_of(req, parts)) {
                case Access::none: return route(req, res, db, parts);
                case Access::shared: {
                    auto lock = engine_.read_lock();
                    return route(req, res, db, parts);
                }
                case Access::alone: return engine_.alone([&] { route(req, res, db, parts); });
            }
        } catch (const ArangoError& e) {
            res.headers.clear();
            send_error(res, e.http_code(), e.error_num(), e.what());
        } catch (const std::bad_alloc&) {
            res.headers.clear();
            send_error(res, safe_method ? 400 : 500, 3, "out of memory");
        } catch (const std::exception& e) {
            res.headers.clear();
            // A 5xx makes the driver retry reads for seconds, so reads get a plain client error.
            send_error(res, safe_method ? 400 : 500, 4, std::string("internal error: ") + e.what());
        }
    }

private:
    // How a request holds the store: not at all, shared with other readers, or alone.
    enum class Access { none, shared, alone };

    static Access access_of(const Request& req, const std::vector<std::string>& p) {
        if (p.empty() || p[0] != "_api") return Access::none;  // only answers that need no store
        if (p.size() >= 2 && p[1] == "version") return Access::none;
        // A query takes the lock its parsed text needs; cursor batches are kept apart from the store.
        if (p.size() >= 2 && p[1] == "cursor") return Access::none;
        return req.method == "GET" || req.method == "HEAD" ? Access::shared : Access::alone;
    }

    Json body_json(const Request& req) {
        if (req.body.empty()) throw ArangoError(400, err::corrupted_json, "request body is empty");
        return parse_json(req.body, options_.max_json_depth);
    }

    void route(const Request& req, Response& res, const std::string& db, const std::vector<std::string>& p) {
        if (p.size() < 2 || p[0] != "_api") {
            if (p.size() == 3 && p[0] == "_admin" && p[1] == "server" && p[2] == "availability")
                return send(res, 200, Json{{"mode", "default"}});
            throw not_found_path(req.path);
        }
        const std::string& area = p[1];
        std::vector<std::string> rest(p.begin() + 2, p.end());
        if (area == "version") return version(res);
        if (area == "database") return databases(req, res, db, rest);
        if (area == "cursor") return cursors(req, res, db, rest);
        engine_.store().database(db);
        if (area == "collection") return collections(req, res, db, rest);
        if (area == "document") return documents(req, res, db, rest);
        if (area == "index") return indexes(req, res, db, rest);
        if (area == "gharial") return graphs(req, res, db, rest);
        throw not_found_path(req.path);
    }

    void version(Response& res) {
        send(res, 200, Json{{"server", "arango"}, {"license", "community"}, {"version", "3.12.0"}});
    }

    // ---------------------------------------------------------------- databases

    void require_system(const std::string& db) {
        if (db != "_system") throw ArangoError(403, err::use_system_database, "database operations need _system");
    }

    void databases(const Request& req, Response& res, const std::string& db, const std::vector<std::string>& rest) {
        Store& store = engine_.store();
        if (req.method == "GET" && rest.empty()) {
            require_system(db);
            Json body = ok_body(200);
            body["result"] = store.database_names();
            return send(res, 200, body);
        }
        if (req.method == "GET" && rest.size() == 1 && rest[0] == "user") {
            Json body = ok_body(200);
            body["result"] = store.database_names();
            return send(res, 200, body);
        }
        if (req.method == "GET" && rest.size() == 1 && rest[0] == "current") {
            Database& current = store.database(db);
            Json body = ok_body(200);
            body["result"] = Json{{"name", current.name}, {"id", current.id}, {"path", ""}, {"isSystem", db == "_system"}};
            return send(res, 200, body);
        }
        if (req.method == "POST" && rest.empty()) {
            require_system(db);
            Json request = body_json(req);
            if (!request.is_object() || !request.contains("name") || !request["name"].is_string())
                throw ArangoError(400, err::database_name_invalid, "database name invalid");
            const std::string name = request["name"];
            store.create_database(name);
            try {
                engine_.record(Json{{"t", "db+"}, {"name", name}});
            } catch (...) {
                store.drop_database(name);
                throw;
            }
            Json body = ok_body(201);
            body["result"] = true;
            return send(res, 201, body);
        }
        if (req.method == "DELETE" && rest.size() == 1) {
            require_system(db);
            store.check_droppable(rest[0]);
            engine_.record_then_apply(Json{{"t", "db-"}, {"name", rest[0]}}, [&] { store.drop_database(rest[0]); });
            Json body = ok_body(200);
            body["result"] = true;
            return send(res, 200, body);
        }
        throw method_not_allowed();
    }

    // ---------------------------------------------------------------- collections

    static Json collection_summary(const Collection& c) {
        Json out = Json::object();
        out["id"] = c.id();
        out["name"] = c.name();
        out["status"] = 3;
        out["type"] = c.is_edge() ? 3 : 2;
        out["isSystem"] = !c.name().empty() && c.name()[0] == '_';
        out["globallyUniqueId"] = "h" + c.id();
        return out;
    }

    static Json collection_properties(const Collection& c, int code) {
        Json out = ok_body(code);
        const Json summary = collection_summary(c);
        for (auto it = summary.begin(); it != summary.end(); ++it) out[it.key()] = *it;
        out["statusString"] = "loaded";
        out["waitForSync"] = false;
        out["keyOptions"] = Json{{"type", "traditional"}, {"allowUserKeys", true}, {"lastValue", 0}};
        out["cacheEnabled"] = false;
        out["writeConcern"] = 1;
        out["replicationFactor"] = 1;
        out["numberOfShards"] = 1;
        out["shardKeys"] = Json::array({"_key"});
        out["schema"] = nullptr;
        out["computedValues"] = nullptr;
        return out;
    }

    void collections(const Request& req, Response& res, const std::string& db_name, const std::vector<std::string>& rest) {
        Store& store = engine_.store();
        Database& db = store.database(db_name);
        if (rest.empty() && req.method == "GET") {
            Json body = ok_body(200);
            body["result"] = Json::array();
            bool exclude_system = flag(req, "excludeSystem", false);
            for (const auto& [name, c] : db.collections)
                if (!(exclude_system && name[0] == '_')) body["result"].push_back(collection_summary(*c));
            return send(res, 200, body);
        }
        if (rest.empty() && req.method == "POST") {
            Json request = body_json(req);
            if (!request.is_object() || !request.contains("name") || !request["name"].is_string())
                throw ArangoError(400, err::illegal_name, "illegal name");
            int type = request.value("type", 2);
            if (type != 2 && type != 3) throw ArangoError(400, err::collection_type_invalid, "invalid collection type");
            Collection& c = store.create_collection(db, request["name"], type == 3);
            try {
                engine_.record(collection_record(db_name, c));
            } catch (...) {
                store.drop_collection(db, c.name());
                throw;
            }
            return send(res, 200, collection_properties(c, 200));
        }
        if (rest.empty()) throw method_not_allowed();
        Collection& c = db.get(rest[0]);
        if (rest.size() == 1 && req.method == "GET") return send(res, 200, collection_properties(c, 200));
        if (rest.size() == 1 && req.method == "DELETE") {
            const std::string id = c.id(), name = c.name();
            engine_.record_then_apply(Json{{"t", "col-"}, {"db", db_name}, {"name", name}},
                                      [&] { store.drop_collection(db, name); });
            Json body = ok_body(200);
            body["id"] = id;
            return send(res, 200, body);
        }
        if (rest.size() == 2 && req.method == "GET" && (rest[1] == "properties" || rest[1] == "count")) {
            Json body = collection_properties(c, 200);
            if (rest[1] == "count") body["count"] = c.count();
            return send(res, 200, body);
        }
        if (rest.size() == 2 && req.method == "PUT" && rest[1] == "truncate") {
            // Journaled before the change, so a failed write leaves every document in place.
            engine_.record_then_apply(Json{{"t", "trunc"}, {"db", db_name}, {"name", c.name()}}, [&] { c.clear(); });
            return send(res, 200, collection_properties(c, 200));
        }
        throw method_not_allowed();
    }

    // ---------------------------------------------------------------- documents

    static WriteOptions write_options(const Request& req) {
        WriteOptions w;
        w.keep_null = flag(req, "keepNull", true);
        w.merge_objects = flag(req, "mergeObjects", true);
        if (req.has_param("overwriteMode")) w.overwrite_mode = req.get_param_value("overwriteMode");
        else if (flag(req, "overwrite", false)) w.overwrite_mode = "replace";
        static const std::set<std::string> modes = {"", "conflict", "ignore", "replace", "update"};
        if (!modes.count(w.overwrite_mode)) throw bad_parameter("invalid overwriteMode: " + w.overwrite_mode);
        return w;
    }


    // What a write's reply carries besides the document's header.
    struct ReplyShape {
        bool old_doc = false;
        bool new_doc = false;
    };
    static ReplyShape reply_shape(const Request& req) {
        return ReplyShape{flag(req, "returnOld", false), flag(req, "returnNew", false)};
    }

    // A written document's header {_id, _key, _rev}, its _oldRev when it replaced one, and the
    // old and new document when asked for; written as text, since a batch has one per document.
    static void append_write_reply(std::string& out, const ReplyShape& shape, const WriteResult& r, bool with_old_rev) {
        const Json& current = r.new_doc ? *r.new_doc : *r.old_doc;
        out += "{\"_id\":";
        append_json(out, current["_id"]);
        out += ",\"_key\":";
        append_json(out, current["_key"]);
        out += ",\"_rev\":";
        append_json(out, current["_rev"]);
        if (with_old_rev && r.old_doc && !r.ignored) {
            out += ",\"_oldRev\":";
            append_json(out, (*r.old_doc)["_rev"]);
        }
        if (shape.old_doc && r.old_doc && !r.ignored) {
            out += ",\"old\":";
            append_json(out, *r.old_doc);
        }
        if (shape.new_doc && r.new_doc && !r.ignored) {
            out += ",\"new\":";
            append_json(out, *r.new_doc);
        }
        out += '}';
    }

    // The reply to a single-document write.
    static void send_write_reply(Response& res, const Request& req, const WriteResult& r, bool with_old_rev) {
        res.status = write_status(req);
        if (flag(req, "silent", false)) return res.set_content("{}", json_type);
        std::string text;
        append_write_reply(text, reply_shape(req), r, with_old_rev);
        res.set_content(text, json_type);
    }

    static int write_status(const Request& req) { return flag(req, "waitForSync", false) ? 201 : 202; }

    // A failed precondition names the stored revision, as the server does.
    void send_conflict(Response& res, const Collection& c, const std::string& key) {
        Json body = Json::object();
        body["code"] = 412;
        body["error"] = true;
        body["errorMessage"] = "conflict, _rev values do not match";
        body["errorNum"] = err::conflict;
        if (Val doc = c.get(key)) {
            body["_id"] = (*doc)["_id"];
            body["_key"] = (*doc)["_key"];
            body["_rev"] = (*doc)["_rev"];
        }
        send(res, 412, body);
    }

    std::optional<std::string> if_match(const Request& req) {
        if (!req.has_header("If-Match")) return std::nullopt;
        return unquote(req.get_header_value("If-Match"));
    }

    void documents(const Request& req, Response& res, const std::string& db_name, const std::vector<std::string>& rest) {
        Store& store = engine_.store();
        Database& db = store.database(db_name);
        if (rest.empty()) throw not_found_path(req.path);
        Collection& c = db.get(rest[0]);
        if (rest.size() == 1) {
            if (req.method != "POST") throw method_not_allowed();
            return insert_documents(req, res, db_name, c);
        }
        if (rest.size() != 2) throw ArangoError(400, err::document_handle_bad, "illegal document handle");
        const std::string& key = rest[1];
        try {
            if (req.method == "GET" || req.method == "HEAD") return read_document(req, res, c, key);
            if (req.method == "PATCH" || req.method == "PUT") return change_document(req, res, db_name, c, key);
            if (req.method == "DELETE") return delete_document(req, res, db_name, c, key);
        } catch (const ArangoError& e) {
            if (e.http_code() == 412) return send_conflict(res, c, key);
            throw;
        }
        throw method_not_allowed();
    }

    void insert_documents(const Request& req, Response& res, const std::string& db_name, Collection& c) {
        Json body = body_json(req);
        const WriteOptions options = write_options(req);
        const bool silent = flag(req, "silent", false);
        if (!body.is_array()) {
            WriteResult result = engine_.write(db_name, [&](Changes& changes) {
                return DocumentWriter(engine_.store(), changes).insert(c, std::move(body), options);
            });
            return send_write_reply(res, req, result, true);
        }
        // Each document succeeds or fails alone; a failed one leaves no change behind, so the
        // batch shares one change log and goes to the journal as one record. The replies are
        // written after that record, while it syncs.
        std::vector<WriteResult> results(body.size());
        std::vector<std::pair<std::size_t, Json>> failures;  // by position, ascending
        std::map<int, int> error_counts;
        engine_.write(db_name, [&](Changes& changes) {
            DocumentWriter writer(engine_.store(), changes);
            for (std::size_t i = 0; i < body.size(); ++i) {
                try {
                    results[i] = writer.insert(c, std::move(body[i]), options);
                } catch (const ArangoError& e) {
                    failures.emplace_back(i, Json{{"error", true}, {"errorNum", e.error_num()}, {"errorMessage", e.what()}});
                    ++error_counts[e.error_num()];
                }
            }
            return 0;
        });
        if (!error_counts.empty()) {
            Json counts = Json::object();
            for (auto [num, n] : error_counts) counts[std::to_string(num)] = n;
            res.set_header("X-Arango-Error-Codes", dump(counts));
        }
        if (silent && error_counts.empty()) return send(res, write_status(req), Json::array());
        const ReplyShape shape = reply_shape(req);
        std::string text = "[";
        auto failure = failures.begin();
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (i) text += ',';
            if (failure != failures.end() && failure->first == i) append_json(text, (failure++)->second);
            else if (silent) text += "{}";
            else append_write_reply(text, shape, results[i], true);
        }
        text += ']';
        res.status = write_status(req);
        res.set_content(text, json_type);
    }

    void read_document(const Request& req, Response& res, const Collection& c, const std::string& key) {
        Val doc = valid_key(key) ? c.get(key) : nullptr;
        if (!doc) throw document_not_found();
        const std::string rev = (*doc)["_rev"];
        if (auto expected = if_match(req); expected && *expected != rev)
            throw ArangoError(412, err::conflict, "conflict, _rev values do not match");
        res.set_header("Etag", "\"" + rev + "\"");
        if (req.has_header("If-None-Match") && unquote(req.get_header_value("If-None-Match")) == rev) {
            res.status = 304;
            return;
        }
        send(res, 200, *doc);
    }

    void change_document(const Request& req, Response& res, const std::string& db_name, Collection& c,
                         const std::string& key) {
        Json body = body_json(req);
        require_object(body);
        std::optional<std::string> expected = if_match(req);
        if (!expected && !flag(req, "ignoreRevs", true) && body.contains("_rev") && body["_rev"].is_string())
            expected = body["_rev"].get<std::string>();
        const WriteOptions options = write_options(req);
        WriteResult result = engine_.write(db_name, [&](Changes& changes) {
            DocumentWriter writer(engine_.store(), changes);
            return req.method == "PATCH" ? writer.update(c, key, body, options, expected)
                                         : writer.replace(c, key, body, expected);
        });
        send_write_reply(res, req, result, true);
    }

    void delete_document(const Request& req, Response& res, const std::string& db_name, Collection& c,
                         const std::string& key) {
        std::optional<std::string> expected = if_match(req);
        WriteResult result = engine_.write(db_name, [&](Changes& changes) {
            DocumentWriter writer(engine_.store(), changes);
            return writer.remove(c, key, expected);
        });
        send_write_reply(res, req, result, false);
    }

    // ---------------------------------------------------------------- indexes

    void indexes(const Request& req, Response& res, const std::string& db_name, const std::vector<std::string>& rest) {
        Database& db = engine_.store().database(db_name);
        if (rest.empty()) {
            if (!req.has_param("collection")) throw ArangoError(400, 1204, "collection parameter missing");
            Collection& c = db.get(req.get_param_value("collection"));
            if (req.method == "GET") {
                Json body = ok_body(200);
                body["indexes"] = c.index_list();
                body["identifiers"] = Json::object();
                for (const auto& index : body["indexes"]) body["identifiers"][index["id"].get<std::string>()] = index;
                return send(res, 200, body);
            }
            if (req.method == "POST") return create_index(req, res, db_name, c);
            throw method_not_allowed();
        }
        if (rest.size() != 2) throw ArangoError(400, 1214, "index handle is corrupt");
        Collection& c = db.get(rest[0]);
        if (req.method == "GET") {
            for (const auto& index : c.index_list())
                if (index["id"] == rest[0] + "/" + rest[1]) {
                    Json body = index;
                    body["error"] = false;
                    body["code"] = 200;
                    return send(res, 200, body);
                }
            throw ArangoError(404, err::index_not_found, "index not found");
        }
        if (req.method == "DELETE") {
            const auto& list = c.indexes();
            if (std::none_of(list.begin(), list.end(), [&](const auto& index) { return index->def().id == rest[1]; }))
                throw ArangoError(404, err::index_not_found, "index not found");
            engine_.record_then_apply(Json{{"t", "idx-"}, {"db", db_name}, {"c", c.name()}, {"id", rest[1]}},
                                      [&] { c.drop_index(rest[1]); });
            Json body = ok_body(200);
            body["id"] = rest[0] + "/" + rest[1];
            return send(res, 200, body);
        }
        throw method_not_allowed();
    }

    void create_index(const Request& req, Response& res, const std::string& db_name, Collection& c) {
        Json request = body_json(req);
        if (!request.is_object()) throw bad_parameter("index definition must be an object");
        IndexDef def;
        const std::string type = request.value("type", "");
        if (type != "persistent" && type != "hash" && type != "skiplist")
            throw bad_parameter("index type '" + type + "' is not supported by this server");
        def.type = "persistent";
        if (!request.contains("fields") || !request["fields"].is_array() || request["fields"].empty())
            throw bad_parameter("index fields must be a non-empty array of attribute names");
        for (const auto& f : request["fields"]) {
            if (!f.is_string() || f.get_ref<const std::string&>().empty() ||
                f.get_ref<const std::string&>().find("[*]") != std::string::npos)
                throw bad_parameter("index fields must be attribute names");
            def.fields.push_back(f);
        }
        def.unique = request.contains("unique") && truthy(request["unique"]);
        def.sparse = request.contains("sparse") && truthy(request["sparse"]);
        if (request.contains("name")) {
            if (!request["name"].is_string()) throw bad_parameter("index name must be a string");
            def.name = request["name"];
        }
        auto [index, created] = c.ensure_index(def);
        if (created) {
            try {
                engine_.record(Json{{"t", "idx+"}, {"db", db_name}, {"c", c.name()}, {"def", index_def_json(index->def())}});
            } catch (...) {
                c.drop_index(index->def().id);
                throw;
            }
        }
        const int code = created ? 201 : 200;
        Json body = index->def().describe(c.name());
        body["isNewlyCreated"] = created;
        body["error"] = false;
        body["code"] = code;
        send(res, code, body);
    }

    // ---------------------------------------------------------------- graphs

    static Json graph_body(const std::string& name, const Json& def) {
        Json g = Json::object();
        g["_key"] = name;
        g["_id"] = "_graphs/" + name;
        g["_rev"] = def.value("_rev", "_0");
        g["name"] = name;
        g["edgeDefinitions"] = def["edgeDefinitions"];
        g["orphanCollections"] = def["orphanCollections"];
        g["numberOfShards"] = 1;
        g["replicationFactor"] = 1;
        g["isSmart"] = false;
        g["isDisjoint"] = false;
        g["isSatellite"] = false;
        return g;
    }

    static std::vector<std::string> name_list(const Json& v, const char* what) {
        if (!v.is_array()) throw ArangoError(400, err::graph_create_malformed_edge_definition, std::string("malformed edge definition: '") + what + "' must be an array");
        std::vector<std::string> out;
        for (const auto& n : v) {
            if (!n.is_string() || !valid_collection_name(n.get<std::string>()))
                throw ArangoError(400, err::graph_create_malformed_edge_definition, "malformed edge definition: bad collection name");
            if (std::find(out.begin(), out.end(), n.get<std::string>()) == out.end()) out.push_back(n);
        }
        return out;
    }

    static Json edge_definition(const Json& request) {
        if (!request.is_object() || !request.contains("collection") || !request["collection"].is_string() ||
            !valid_collection_name(request["collection"].get<std::string>()))
            throw ArangoError(400, err::graph_create_malformed_edge_definition, "malformed edge definition");
        return Json{{"collection", request["collection"]},
                    {"from", name_list(request.value("from", Json()), "from")},
                    {"to", name_list(request.value("to", Json()), "to")}};
    }

    // Creates the collections a graph names (the server does so for graphs), checking their kinds.
    void ensure_graph_collection(const std::string& db_name, const std::string& name, bool edge) {
        Store& store = engine_.store();
        Database& db = store.database(db_name);
        if (Collection* existing = db.find(name)) {
            if (edge && !existing->is_edge())
                throw ArangoError(400, err::graph_edge_definition_is_document,
                                  "edge definition collection is a document collection: " + name);
            if (!edge && existing->is_edge())
                throw ArangoError(400, err::graph_wrong_collection_type_vertex,
                                  "invalid collection type of vertex collection: " + name);
            return;
        }
        Collection& c = store.create_collection(db, name, edge);
        try {
            engine_.record(collection_record(db_name, c));
        } catch (...) {
            store.drop_collection(db, name);
            throw;
        }
    }

    void ensure_graph_collections(const std::string& db_name, const Json& definition) {
        ensure_graph_collection(db_name, definition["collection"], true);
        for (const char* side : {"from", "to"})
            for (const auto& v : definition[side]) ensure_graph_collection(db_name, v, false);
    }

    void store_graph(const std::string& db_name, const std::string& name, Json def) {
        def["_rev"] = engine_.store().new_rev();
        Database& db = engine_.store().database(db_name);
        engine_.record_then_apply(Json{{"t", "graph"}, {"db", db_name}, {"name", name}, {"def", def}},
                                  [&] { db.graphs[name] = std::move(def); });
    }

    void send_graph(Response& res, int code, const std::string& db_name, const std::string& name) {
        Json body = ok_body(code);
        body["graph"] = graph_body(name, engine_.store().database(db_name).graphs.at(name));
        send(res, code, body);
    }

    void graphs(const Request& req, Response& res, const std::string& db_name, const std::vector<std::string>& rest) {
        Database& db = engine_.store().database(db_name);
        if (rest.empty()) {
            if (req.method == "GET") {
                Json body = ok_body(200);
                body["graphs"] = Json::array();
                for (const auto& [name, def] : db.graphs) body["graphs"].push_back(graph_body(name, def));
                return send(res, 200, body);
            }
            if (req.method == "POST") return create_graph(req, res, db_name);
            throw method_not_allowed();
        }
        const std::string name = rest[0];
        auto it = db.graphs.find(name);
        if (it == db.graphs.end()) throw ArangoError(404, err::graph_not_found, "graph '" + name + "' not found");
        if (rest.size() == 1) {
            if (req.method == "GET") return send_graph(res, 200, db_name, name);
            if (req.method == "DELETE") {
                engine_.record_then_apply(Json{{"t", "graph"}, {"db", db_name}, {"name", name}, {"def", nullptr}},
                                          [&] { db.graphs.erase(it); });
                Json body = ok_body(202);
                body["removed"] = true;
                return send(res, 202, body);
            }
            throw method_not_allowed();
        }
        Json def = it->second;
        Json& defs = def["edgeDefinitions"];
        auto find_def = [&](const std::string& edge) -> Json* {
            for (auto& d : defs)
                if (d["collection"] == edge) return &d;
            return nullptr;
        };
        if (rest[1] == "edge") {
            if (rest.size() == 2 && req.method == "GET") {
                std::vector<std::string> names;
                for (const auto& d : defs) names.push_back(d["collection"]);
                Json body = ok_body(200);
                body["collections"] = names;
                return send(res, 200, body);
            }
            if (rest.size() == 2 && req.method == "POST") {
                Json d = edge_definition(body_json(req));
                if (find_def(d["collection"]))
                    throw ArangoError(400, err::graph_collection_multi_use, "multi use of edge collection in edge def");
                ensure_graph_collections(db_name, d);
                defs.push_back(d);
                store_graph(db_name, name, def);
                return send_graph(res, 202, db_name, name);
            }
            if (rest.size() == 3 && req.method == "PUT") {
                Json d = edge_definition(body_json(req));
                if (d["collection"] != rest[2]) throw bad_parameter("edge definition names another collection");
                Json* existing = find_def(rest[2]);
                if (!existing) throw ArangoError(404, err::graph_edge_collection_not_used, "edge collection not used in graph");
                ensure_graph_collections(db_name, d);
                *existing = d;
                store_graph(db_name, name, def);
                return send_graph(res, 202, db_name, name);
            }
            if (rest.size() == 3 && req.method == "DELETE") {
                Json kept = Json::array();
                bool found = false;
                for (auto& d : defs) {
                    if (d["collection"] == rest[2]) found = true;
                    else kept.push_back(d);
                }
                if (!found) throw ArangoError(404, err::graph_edge_collection_not_used, "edge collection not used in graph");
                defs = kept;
                store_graph(db_name, name, def);
                return send_graph(res, 202, db_name, name);
            }
        }
        if (rest[1] == "vertex" && rest.size() == 2 && req.method == "GET") {
            std::set<std::string> names;
            for (const auto& d : defs) {
                for (const auto& v : d["from"]) names.insert(v);
                for (const auto& v : d["to"]) names.insert(v);
            }
            for (const auto& v : def["orphanCollections"]) names.insert(v);
            Json body = ok_body(200);
            body["collections"] = names;
            return send(res, 200, body);
        }
        throw not_found_path(req.path);
    }

    void create_graph(const Request& req, Response& res, const std::string& db_name) {
        Json request = body_json(req);
        if (!request.is_object() || !request.contains("name") || !request["name"].is_string() ||
            !valid_collection_name(request["name"].get<std::string>()))
            throw ArangoError(400, 1922, "graph name is missing or invalid");
        const std::string name = request["name"];
        Database& db = engine_.store().database(db_name);
        if (db.graphs.count(name)) throw ArangoError(409, err::graph_duplicate, "graph already exists");
        Json def = Json{{"edgeDefinitions", Json::array()}, {"orphanCollections", Json::array()}};
        std::set<std::string> edge_names;
        for (const auto& d : request.value("edgeDefinitions", Json::array())) {
            Json definition = edge_definition(d);
            if (!edge_names.insert(definition["collection"]).second)
                throw ArangoError(400, err::graph_collection_multi_use, "multi use of edge collection in edge def");
            def["edgeDefinitions"].push_back(definition);
        }
        def["orphanCollections"] = name_list(request.value("orphanCollections", Json::array()), "orphanCollections");
        for (const auto& d : def["edgeDefinitions"]) ensure_graph_collections(db_name, d);
        for (const auto& orphan : def["orphanCollections"]) ensure_graph_collection(db_name, orphan, false);
        store_graph(db_name, name, def);
        send_graph(res, 202, db_name, name);
    }

    // ---------------------------------------------------------------- cursors

    static std::string cursor_body(Cursor& cursor, const std::string& id, int code) {
        std::string out = "{\"result\":[";
        const std::size_t end = std::min(cursor.rows.size(), cursor.next + cursor.batch_size);
        for (std::size_t i = cursor.next; i < end; ++i) {
            if (i > cursor.next) out += ',';
            out += dump(*cursor.rows[i]);
            cursor.rows[i].reset();  // sent: no batch is sent twice
        }
        cursor.next = end;
        const bool has_more = cursor.next < cursor.rows.size();
        out += "],\"hasMore\":";
        out += has_more ? "true" : "false";
        if (has_more) out += ",\"id\":" + dump(Json(id));
        if (cursor.with_count) out += ",\"count\":" + std::to_string(cursor.rows.size());
        out += ",\"cached\":false,\"extra\":" + dump(cursor.extra);
        out += ",\"error\":false,\"code\":" + std::to_string(code) + "}";
        return out;
    }

    void cursors(const Request& req, Response& res, const std::string& db_name, const std::vector<std::string>& rest) {
        {
            auto lock = engine_.read_lock();
            engine_.store().database(db_name);
        }
        if (rest.empty()) {
            if (req.method != "POST") throw method_not_allowed();
            return create_cursor(req, res, db_name);
        }
        const std::string id = rest[0];
        if (req.method == "DELETE" && rest.size() == 1) {
            if (!engine_.drop_cursor(id)) throw ArangoError(404, err::cursor_not_found, "cursor not found");
            Json body = ok_body(202);
            body["id"] = id;
            return send(res, 202, body);
        }
        if ((req.method == "POST" || req.method == "PUT") && rest.size() <= 2) {
            std::string body;
            bool finished = false;
            const bool found = engine_.with_cursor(id, [&](Cursor& cursor) {
                body = cursor_body(cursor, id, 200);
                finished = cursor.next >= cursor.rows.size();
            });
            if (!found) throw ArangoError(404, err::cursor_not_found, "cursor not found");
            if (finished) engine_.drop_cursor(id);
            res.status = 200;
            res.set_content(body, json_type);
            return;
        }
        throw method_not_allowed();
    }

    void create_cursor(const Request& req, Response& res, const std::string& db_name) {
        Json request = body_json(req);
        if (!request.is_object()) throw bad_parameter("expecting a JSON object");
        if (!request.contains("query") || !request["query"].is_string())
            throw ArangoError(400, err::query_empty, "query is empty");
        Json binds = request.contains("bindVars") ? std::move(request["bindVars"]) : Json::object();
        if (!binds.is_null() && !binds.is_object())
            throw ArangoError(400, err::query_bind_parameters_invalid, "bindVars must be an object");
        Cursor cursor;
        if (request.contains("batchSize") && !request["batchSize"].is_null()) {
            const Json& b = request["batchSize"];
            if (!b.is_number() || b.get<double>() < 1) throw bad_parameter("batchSize must be a positive number");
            cursor.batch_size = static_cast<std::size_t>(std::min(b.get<double>(), 1e9));
        }
        if (request.contains("ttl") && request["ttl"].is_number() && request["ttl"].get<double>() > 0)
            cursor.ttl_seconds = std::min(request["ttl"].get<double>(), 86400.0);
        cursor.with_count = request.contains("count") && truthy(request["count"]);
        double max_runtime = 0;
        if (request.contains("options") && request["options"].is_object() && request["options"].contains("maxRuntime") &&
            request["options"]["maxRuntime"].is_number())
            max_runtime = request["options"]["maxRuntime"].get<double>();
        // As the server does, 0 asks for the default limit.
        std::uint64_t memory_limit = 0;
        if (request.contains("memoryLimit") && request["memoryLimit"].is_number() && request["memoryLimit"].get<double>() > 0)
            memory_limit = static_cast<std::uint64_t>(std::min(request["memoryLimit"].get<double>(), 1e18));
        QueryOutcome outcome = engine_.query(db_name, request["query"].get<std::string>(), std::move(binds), max_runtime,
                                             memory_limit);
        Json warnings = Json::array();
        for (const auto& w : outcome.warnings) warnings.push_back(Json{{"code", w.code}, {"message", w.message}});
        Json stats = Json::object();
        stats["writesExecuted"] = outcome.stats.writes_executed;
        stats["writesIgnored"] = outcome.stats.writes_ignored;
        stats["documentLookups"] = outcome.stats.document_lookups;
        stats["scannedFull"] = outcome.stats.scanned_full;
        stats["scannedIndex"] = outcome.stats.scanned_index;
        stats["cursorsCreated"] = 0;
        stats["cursorsRearmed"] = 0;
        stats["cacheHits"] = 0;
        stats["cacheMisses"] = 0;
        stats["filtered"] = outcome.stats.filtered;
        stats["httpRequests"] = 0;
        stats["executionTime"] = outcome.seconds;
        stats["peakMemoryUsage"] = outcome.stats.peak_memory;
        stats["intermediateCommits"] = 0;
        cursor.extra = Json{{"warnings", warnings}, {"stats", stats}};
        cursor.rows = std::move(outcome.rows);
        const bool more = cursor.rows.size() > cursor.batch_size;
        const std::string id = more ? engine_.new_cursor_id() : std::string();
        res.status = 201;
        res.set_content(cursor_body(cursor, id, 201), json_type);
        if (more) engine_.keep_cursor(id, std::move(cursor));
    }

    Engine& engine_;
    ServerOptions options_;
};

}  // namespace

void install_api(httplib::Server& server, Engine& engine, const ServerOptions& options) {
    auto api = std::make_shared<Api>(engine, options);
    server.set_payload_max_length(options.max_body_bytes);
    server.set_pre_routing_handler([options](const Request& req, Response& res) {
        if (refuse_body_length(req, options, res)) return httplib::Server::HandlerResponse::Handled;
        if (credentials_match(req, options)) return httplib::Server::HandlerResponse::Unhandled;
        send_error(res, 401, err::forbidden, "not authorized to execute this request");
        res.set_header("WWW-Authenticate", "Basic realm=\"arangodb-standin\"");
        return httplib::Server::HandlerResponse::Handled;
    });
    auto handler = [api](const Request& req, Response& res) { api->handle(req, res); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.set_error_handler([](const Request&, Response& res) {
        if (!res.body.empty()) return;
        const int status = res.status;
        send_error(res, status, status, status == 413 ? "request body is too large" : "bad request");
    });
    server.set_exception_handler([](const Request& req, Response& res, std::exception_ptr) {
        const bool safe = req.method == "GET" || req.method == "HEAD";
        send_error(res, safe ? 400 : 500, 4, "internal error");
    });
}

}  // namespace arangodb_standin
