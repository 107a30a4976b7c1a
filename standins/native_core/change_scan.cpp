/*
 * Finds which files of a repository changed by comparing the tree on disk with the stat cache of
 * the previous scan, and condenses the result into one root hash. Both entry points decode the
 * cache into a map by path, re-hash only files whose size or modification time differ, build a
 * tree from the resulting list and hash it bottom up. One walks the whole repository, the other
 * touches only the paths its caller names. Each replies with a new stat cache, which is meant to
 * come back as the input of the next call.
 */
#include "change_scan.hpp"

#include "digest.hpp"
#include "errors.hpp"
#include "ignore_matcher.hpp"
#include "manifests.hpp"
#include "paths.hpp"
#include "request.hpp"
#include "tree_walk.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace qmcore {

namespace {

struct FileState {
    std::uint64_t size = 0;
    // Stays -1 when the cached entry gives no time; a cached state is reused only if size and time
    // both equal what is on disk.
    std::int64_t mtime_ns = -1;
    std::string hash;
};

struct PreviousFile {
    FileState state;
    // Set by the full walk once the file has been met and its hash is known; entries still false
    // afterwards are the deleted files.
    bool still_there = false;
};

using PreviousFiles = std::unordered_map<std::string, PreviousFile>;

struct ScannedFile {
    std::string path;
    FileState state;
};

// The stat cache and the trie travel as text, one line per file or directory:
//   stat cache  "<hash> <size> <mtime_ns> <path>"
//   trie        "<hash> <directory>", the root as "."
// with a backslash or a line break in a name written "\\" or "\n", and a byte that is not part of
// well-formed UTF-8 as "\xHH", so that the text is one any store takes. One JSON string is read
// and written far faster than an object per file at each hop the state makes (this core, the
// host, the graph store), and the trie keeps only directories: the files' hashes are in the stat
// cache.

void append_name(std::string& out, std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        // ASCII bytes skip the sequence check. A length of 0 marks a byte that starts no
        // well-formed sequence, and only that one byte is escaped, so decoding resumes at the
        // next: byte 0xE9 on its own becomes the four characters "\xe9".
        std::size_t length = c < 0x80 ? 1 : utf8_sequence_length(name, i);
        if (length == 0) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++i;
            continue;
        }
        // The backslash itself must be escaped, or a file name that really contains "\n" as two
        // characters would be read back as a line break.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out.append(name.substr(i, length));
        i += length;
    }
}

// Accepts lower case only, which is what append_name writes; -1 tells the caller that this is no
// hex escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reverses append_name and never fails: a lone backslash at the end is kept, and an unknown escape
// yields the character after the backslash, so "\\" gives one backslash through the same last
// branch.
std::string unescape_name(std::string_view escaped) {
    std::string name;
    name.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\' || i + 1 == escaped.size()) {
            name += escaped[i];
        } else if (escaped[++i] == 'n') {
            // The condition above has already moved i onto the character after the backslash, so
            // the tests from here on look at the escape letter.
            name += '\n';
        } else if (escaped[i] == 'x' && i + 2 < escaped.size() && hex_digit(escaped[i + 1]) >= 0 && hex_digit(escaped[i + 2]) >= 0) {
            name += static_cast<char>(hex_digit(escaped[i + 1]) * 16 + hex_digit(escaped[i + 2]));
            // Skips the two hex digits; the loop's own step then passes the "x".
            i += 2;
        } else {
            name += escaped[i];
        }
    }
    return name;
}

// Takes a decimal number and the one space after it off the front of `text`. On failure, which
// includes a value too large for the type or a number not followed by a space, `text` is left as
// it was.
template <class Number>
bool read_number(std::string_view& text, Number& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() + text.size() || *end != ' ') return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
}

// Splits each line at its first three spaces and takes the rest as the path, so spaces in a path
// need no escape: "ab 12 5 my file" gives hash "ab", size 12, time 5 and path "my file". If a path
// occurs twice, the last line wins.
void read_stat_cache_text(std::string_view text, PreviousFiles& files) {
    std::size_t line_number = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before empty lines are skipped, so the number in the error message matches the
        // line in the text.
        ++line_number;
        if (line.empty()) continue;
        FileState state;
        std::size_t space = line.find(' ');
        bool well_formed = space != std::string_view::npos && space > 0;
        if (well_formed) {
            state.hash = line.substr(0, space);
            line.remove_prefix(space + 1);
            well_formed = read_number(line, state.size) && read_number(line, state.mtime_ns) && !line.empty();
        }
        if (!well_formed)
            throw BadRequest("'previous_stat_cache' line " + std::to_string(line_number) +
                             " is not '<hash> <size> <mtime_ns> <path>'");
        files.insert_or_assign(unescape_name(line), PreviousFile{std::move(state)});
    }
}

// States saved before the stat cache became text hold an object per file; they are still read,
// so that the first scan after the change re-reads no file.
void read_stat_cache_object(const json& cache, PreviousFiles& files) {
    for (const auto& [path, entry] : cache.items()) {
        if (!entry.is_object() || !entry.contains("hash") || !entry["hash"].is_string())
            throw BadRequest("'previous_stat_cache' entry for '" + path + "' must be an object with a 'hash'");
        FileState state;
        state.hash = entry["hash"].get<std::string>();
        state.size = entry.value("size", std::uint64_t{0});
        // Without a stored time the entry gets -1, which will not match an ordinary file's time,
        // so that file is hashed again while its old hash still serves to tell whether it was
        // modified.
        state.mtime_ns = entry.value("mtime_ns", std::int64_t{-1});
        files.insert_or_assign(path, PreviousFile{std::move(state)});
    }
}

// A missing or null cache is a first scan: the empty map makes every file count as unknown, to be
// hashed and reported as added.
PreviousFiles read_stat_cache(const json& request) {
    PreviousFiles files;
    auto cache = request.find("previous_stat_cache");
    if (cache == request.end() || cache->is_null()) return files;
    if (cache->is_string()) read_stat_cache_text(cache->get_ref<const std::string&>(), files);
    else if (cache->is_object()) read_stat_cache_object(*cache, files);
    else throw BadRequest("'previous_stat_cache' must be a string, an object or null");
    return files;
}

std::string stat_cache_text(const std::vector<ScannedFile>& files) {
    std::string text;
    // Only an initial reservation; longer lines simply make the string grow.
    text.reserve(files.size() * 120);
    for (const auto& [path, state] : files) {
        text += state.hash;
        text += ' ';
        text += std::to_string(state.size);
        text += ' ';
        text += std::to_string(state.mtime_ns);
        text += ' ';
        append_name(text, path);
        text += '\n';
    }
    return text;
}

// The names and hashes are views into the scanned file list. That list must neither change nor go
// away while the tree is in use. The ordered maps supply the name order that the directory hash
// relies on.
struct TreeNode {
    std::map<std::string_view, TreeNode> dirs;
    std::map<std::string_view, std::string_view> files;
};

// Walks down one directory per slash, creating nodes as needed: "a/b/c.txt" passes through "a" and
// "b" and leaves "c.txt" as the file name in the last node. Directories exist here only through
// their files, so empty ones never affect a hash.
void insert_file(TreeNode& root, std::string_view path, std::string_view hash) {
    TreeNode* node = &root;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/')) {
        node = &node->dirs[path.substr(0, slash)];
        path.remove_prefix(slash + 1);
    }
    node->files[path] = hash;
}

// The directory hash covers each entry's kind, name and hash, in name order. Each directory's
// line goes to `trie` after those of its subdirectories.
std::string hash_directory(const TreeNode& node, const std::string& path, std::string& trie) {
    Sha256 digest;
    auto entry = [&](const char* kind, std::string_view name, std::string_view hash) {
        digest.update(kind);
        digest.update(name);
        // The explicit length is needed because a plain "\0" literal would convert to an empty
        // view. A file name cannot hold a zero byte, so it marks clearly where the name ends and
        // the hash begins.
        digest.update(std::string_view("\0", 1));
        digest.update(hash);
        digest.update("\n");
    };
    auto dir = node.dirs.begin();
    auto file = node.files.begin();
    while (dir != node.dirs.end() || file != node.files.end()) {
        // Merges two sorted maps into one name order: with directories "b" and files "a", "c" the
        // entries go in as a, b, c. The order is part of the hash, so changing it would change
        // every root hash saved so far.
        if (file == node.files.end() || (dir != node.dirs.end() && dir->first < file->first)) {
            std::string child_path = path.empty() ? std::string(dir->first) : path + "/" + std::string(dir->first);
            // The recursive call finishes, and appends its own trie lines, before this entry is
            // added to the digest; that is what puts subdirectories ahead of their parent.
            entry("d ", dir->first, hash_directory(dir->second, child_path, trie));
            ++dir;
        } else {
            entry("f ", file->first, file->second);
            ++file;
        }
    }
    std::string hash = digest.hex();
    trie += hash;
    trie += ' ';
    if (path.empty()) trie += '.';
    else append_name(trie, path);
    trie += '\n';
    return hash;
}

// Sorts the caller's vector in place and copies each path into the JSON, so the reply no longer
// depends on the views.
json sorted_list(std::vector<std::string_view>& paths) {
    std::sort(paths.begin(), paths.end());
    json list = json::array();
    for (std::string_view path : paths) list.push_back(std::string(path));
    return list;
}

// True when the walk would meet `path` as a file: every directory above it is a directory, not
// a link to one, and the file itself is a regular file, not a link.
bool walkable_file(const std::string& root, std::string_view path, FileState& state) {
    // Checks the path one component at a time with lstat, which does not follow links: for
    // "a/b.txt" first root/a must be a directory, then root/a/b.txt a regular file. `state` is
    // filled in only on success, and its hash is left to the caller.
    std::string absolute = root;
    struct stat info {};
    for (std::size_t start = 0;;) {
        std::size_t slash = path.find('/', start);
        absolute += '/';
        absolute.append(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (::lstat(absolute.c_str(), &info) != 0) return false;
        if (slash == std::string_view::npos) break;
        if (!S_ISDIR(info.st_mode)) return false;
        start = slash + 1;
    }
    if (!S_ISREG(info.st_mode)) return false;
    state.size = static_cast<std::uint64_t>(info.st_size);
    state.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return true;
}

}  // namespace

std::string detect_changes_from_repo(std::string_view text) {
    json request = parse_object(text, "change scan request");
    std::string repo = optional_string(request, "repo").value_or("");
    std::string repo_path = required_string(request, "repo_path");
    ScanConfig config = ScanConfig::from_json(required_object(request, "scan_config"));
    auto previous_root = optional_string(request, "previous_root_hash");
    // The stat cache is the whole record of the previous scan; the trie adds nothing to it.
    PreviousFiles previous = read_stat_cache(request);
    // Releases the parsed request, whose cache may be large, before the walk begins; nothing below
    // reads it.
    request = json();

    std::string root = absolute_root(repo_path);
    auto matcher = matcher_for(config, root);
    std::vector<ScannedFile> current;
    current.reserve(previous.size());
    std::size_t hashed = 0;
    walk_files(*matcher, [&](const WalkedFile& file) {
        FileState state{file.size, file.mtime_ns, {}};
        auto known = previous.find(file.path);
        // Equal size and time are taken as unchanged content, so the old hash is carried over
        // without opening the file.
        if (known != previous.end() && known->second.state.size == file.size && known->second.state.mtime_ns == file.mtime_ns) {
            state.hash = known->second.state.hash;
        } else {
            try {
                state.hash = sha256_file_hex(root + "/" + file.path);
            } catch (const std::filesystem::filesystem_error&) {
                return;  // removed or made unreadable while the walk ran: not part of this state
            }
            ++hashed;
        }
        // Reached only with a hash in hand. A known file that fails to hash has left the callback
        // already, so it is reported as deleted.
        if (known != previous.end()) known->second.still_there = true;
        current.push_back({file.path, std::move(state)});
    });

    TreeNode tree;
    // Starts only after the walk, when `current` no longer grows; a reallocation would leave the
    // tree's views dangling.
    for (const auto& file : current) insert_file(tree, file.path, file.state.hash);
    std::string trie;
    std::string root_hash = hash_directory(tree, "", trie);

    std::vector<std::string_view> added, modified, deleted;
    // Equal root hashes mean equal names and contents, so the comparison is skipped and the three
    // lists stay empty. Otherwise a file counts as modified only if its hash differs; a new time
    // alone does not suffice.
    if (!previous_root || *previous_root != root_hash) {
        for (const auto& file : current) {
            auto before = previous.find(file.path);
            if (before == previous.end()) added.push_back(file.path);
            else if (before->second.state.hash != file.state.hash) modified.push_back(file.path);
        }
        for (const auto& [path, before] : previous)
            if (!before.still_there) deleted.push_back(path);
    }

    // What scan_repo_metadata reports follows from the paths and the manifests' content alone.
    bool metadata_stale = !added.empty() || !deleted.empty() ||
                          std::any_of(modified.begin(), modified.end(), [](std::string_view path) { return is_manifest(basename_of(path)); });

    json files = json::array();
    for (const auto& file : current) files.push_back(file.path);
    json reply = {
        {"repo", repo},
        {"root_hash", root_hash},
        {"diff", {{"added", sorted_list(added)}, {"modified", sorted_list(modified)}, {"deleted", sorted_list(deleted)}}},
        {"files", std::move(files)},
        {"stat_cache", stat_cache_text(current)},
        {"trie", std::move(trie)},
        {"repo_metadata_stale", metadata_stale},
        {"stats", {{"files", current.size()}, {"hashed", hashed}}},
    };
    // The host opens these names again: they must reach it as they are on disk.
    return dump_keeping_names(reply);
}

// Brings a saved state up to date without walking the tree: drops the paths in "removed", looks
// again at those in "paths" and keeps the rest as cached. A file whose content changed appears in
// neither "added" nor "deleted", only in the new hashes.
std::string update_change_state(std::string_view text) {
    json request = parse_object(text, "change state update");
    PreviousFiles files = read_stat_cache(request);
    std::vector<std::string> entered, left;
    // Removals come first, so a path named in both lists is then treated as new. Paths the cache
    // does not hold are passed over and not reported.
    for (std::string& path : relative_path_list(request, "removed"))
        if (files.erase(path)) left.push_back(std::move(path));
    std::vector<std::string> reread = relative_path_list(request, "paths");
    // The repository path and scan configuration are required only if there is something to read
    // again; a request with removals alone may omit them.
    if (!reread.empty()) {
        std::string root = absolute_root(required_string(request, "repo_path"));
        auto matcher = matcher_for(ScanConfig::from_json(required_object(request, "scan_config")), root);
        for (std::string& path : reread) {
            FileState state;
            auto known = files.find(path);
            // Applies the ignore rules and the link checks to a single path, since no walk has
            // filtered it.
            bool readable = !matcher->ignored(path, false) && walkable_file(root, path, state);
            if (readable && known != files.end() && known->second.state.size == state.size &&
                known->second.state.mtime_ns == state.mtime_ns)
                continue;
            if (readable) {
                try {
                    state.hash = sha256_file_hex(root + "/" + path);
                } catch (const std::filesystem::filesystem_error&) {
                    readable = false;
                }
            }
            // Ignored, missing, linked and unreadable files all end here: a known one leaves the
            // state and is reported, an unknown one is skipped silently.
            if (!readable) {
                if (known != files.end()) {
                    files.erase(known);
                    left.push_back(std::move(path));
                }
                continue;
            }
            // The path is copied here because the next statement moves it into the map.
            if (known == files.end()) entered.push_back(path);
            files.insert_or_assign(std::move(path), PreviousFile{std::move(state)});
        }
    }

    std::vector<ScannedFile> current;
    current.reserve(files.size());
    // Moves the states out, so from here on `files` holds only usable paths and `current` is the
    // record.
    for (auto& [path, file] : files) current.push_back({path, std::move(file.state)});
    // The hash map has no fixed order; sorting makes the stat cache text and the file list the
    // same for the same state.
    std::sort(current.begin(), current.end(), [](const ScannedFile& a, const ScannedFile& b) { return a.path < b.path; });
    TreeNode tree;
    for (const auto& file : current) insert_file(tree, file.path, file.state.hash);
    std::string trie;
    std::string root_hash = hash_directory(tree, "", trie);
    json paths = json::array();
    for (const auto& file : current) paths.push_back(file.path);
    json reply = {{"root_hash", root_hash}, {"stat_cache", stat_cache_text(current)}, {"trie", std::move(trie)},
                  {"files", std::move(paths)}, {"added", entered}, {"deleted", left}};
    return dump_keeping_names(reply);
}

}  // namespace qmcore
