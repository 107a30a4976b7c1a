#include "change_scan.hpp"

#include "digest.hpp"
#include "errors.hpp"
#include "ignore_matcher.hpp"
#include "paths.hpp"
#include "request.hpp"
#include "tree_walk.hpp"

#include <filesystem>
#include <map>

namespace qmcore {

namespace {

struct FileState {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string hash;
};

using FileStates = std::map<std::string, FileState>;

struct TreeNode {
    std::map<std::string, TreeNode> dirs;
    std::map<std::string, std::string> files;
};

FileStates read_stat_cache(const json* cache) {
    FileStates states;
    if (!cache) return states;
    for (const auto& [path, entry] : cache->items()) {
        if (!entry.is_object() || !entry.contains("hash") || !entry["hash"].is_string())
            throw BadRequest("'previous_stat_cache' entry for '" + path + "' must be an object with a 'hash'");
        FileState state;
        state.hash = entry["hash"].get<std::string>();
        state.size = entry.value("size", std::uint64_t{0});
        state.mtime_ns = entry.value("mtime_ns", std::int64_t{-1});
        states.emplace(path, std::move(state));
    }
    return states;
}

void read_trie_leaves(const json& node, const std::string& prefix, std::map<std::string, std::string>& hashes) {
    if (!node.is_object() || !node.contains("entries") || !node["entries"].is_object())
        throw BadRequest("'previous_trie' nodes must be objects with 'entries'");
    for (const auto& [name, child] : node["entries"].items()) {
        std::string path = prefix.empty() ? name : prefix + "/" + name;
        if (child.is_string()) hashes.emplace(path, child.get<std::string>());
        else read_trie_leaves(child, path, hashes);
    }
}

// Hashes of the previous scan: the trie's leaves when given, else the stat cache's hashes.
std::map<std::string, std::string> previous_hashes(const json* trie, const FileStates& stat_cache) {
    std::map<std::string, std::string> hashes;
    if (trie) {
        read_trie_leaves(*trie, "", hashes);
    } else {
        for (const auto& [path, state] : stat_cache) hashes.emplace(path, state.hash);
    }
    return hashes;
}

void insert_file(TreeNode& root, const std::string& path, const std::string& hash) {
    TreeNode* node = &root;
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
        node = &node->dirs[path.substr(start, slash - start)];
        start = slash + 1;
    }
    node->files[path.substr(start)] = hash;
}

// The directory hash covers each entry's kind, name and hash, in name order.
json tree_json(const TreeNode& node) {
    json entries = json::object();
    Sha256 digest;
    auto dir = node.dirs.begin();
    auto file = node.files.begin();
    while (dir != node.dirs.end() || file != node.files.end()) {
        bool take_dir = file == node.files.end() || (dir != node.dirs.end() && dir->first < file->first);
        if (take_dir) {
            json child = tree_json(dir->second);
            digest.update("d ");
            digest.update(dir->first);
            digest.update(std::string_view("\0", 1));
            digest.update(child["hash"].get<std::string>());
            entries[dir->first] = std::move(child);
            ++dir;
        } else {
            digest.update("f ");
            digest.update(file->first);
            digest.update(std::string_view("\0", 1));
            digest.update(file->second);
            entries[file->first] = file->second;
            ++file;
        }
        digest.update("\n");
    }
    return json{{"hash", digest.hex()}, {"entries", std::move(entries)}};
}

}  // namespace

std::string detect_changes_from_repo(std::string_view text) {
    json request = parse_object(text, "change scan request");
    std::string repo = optional_string(request, "repo").value_or("");
    std::string repo_path = required_string(request, "repo_path");
    ScanConfig config = ScanConfig::from_json(required_object(request, "scan_config"));
    auto previous_root = optional_string(request, "previous_root_hash");
    FileStates previous_stats = read_stat_cache(optional_object(request, "previous_stat_cache"));
    auto previous = previous_hashes(optional_object(request, "previous_trie"), previous_stats);

    std::string root = absolute_root(repo_path);
    auto matcher = matcher_for(config, root);
    FileStates current;
    std::size_t hashed = 0;
    walk_files(*matcher, [&](const WalkedFile& file) {
        FileState state{file.size, file.mtime_ns, {}};
        auto known = previous_stats.find(file.path);
        if (known != previous_stats.end() && known->second.size == file.size && known->second.mtime_ns == file.mtime_ns) {
            state.hash = known->second.hash;
        } else {
            try {
                state.hash = sha256_file_hex(root + "/" + file.path);
            } catch (const std::filesystem::filesystem_error&) {
                return;  // removed or made unreadable while the walk ran: not part of this state
            }
            ++hashed;
        }
        current.emplace(file.path, std::move(state));
    });

    TreeNode tree;
    json stat_cache = json::object();
    for (const auto& [path, state] : current) {
        insert_file(tree, path, state.hash);
        stat_cache[path] = {{"size", state.size}, {"mtime_ns", state.mtime_ns}, {"hash", state.hash}};
    }
    json trie = tree_json(tree);
    std::string root_hash = trie["hash"].get<std::string>();

    json added = json::array(), modified = json::array(), deleted = json::array();
    if (!previous_root || *previous_root != root_hash) {
        for (const auto& [path, state] : current) {
            auto before = previous.find(path);
            if (before == previous.end()) added.push_back(path);
            else if (before->second != state.hash) modified.push_back(path);
        }
        for (const auto& [path, hash] : previous)
            if (!current.count(path)) deleted.push_back(path);
    }

    json reply = {
        {"repo", repo},
        {"root_hash", root_hash},
        {"diff", {{"added", std::move(added)}, {"modified", std::move(modified)}, {"deleted", std::move(deleted)}}},
        {"stat_cache", std::move(stat_cache)},
        {"trie", std::move(trie)},
        {"stats", {{"files", current.size()}, {"hashed", hashed}}},
    };
    // The host opens these names again: they must reach it as they are on disk.
    return dump_keeping_names(reply);
}

}  // namespace qmcore
