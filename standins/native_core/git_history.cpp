#include "git_history.hpp"

#include "errors.hpp"
#include "paths.hpp"
#include "request.hpp"

#include <git2.h>
#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <queue>
#include <unordered_set>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qmcore {

namespace {

template <class T, void (*Free)(T*)>
struct Release {
    void operator()(T* object) const { Free(object); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Release<T, Free>>;

using Repository = Owned<git_repository, git_repository_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Tree = Owned<git_tree, git_tree_free>;
using Diff = Owned<git_diff, git_diff_free>;
using Walk = Owned<git_revwalk, git_revwalk_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using DiffStats = Owned<git_diff_stats, git_diff_stats_free>;

void ensure_library() {
    static const bool initialised = [] {
        git_libgit2_init();
        // Large directories' trees are read again and again while walking history; keep them.
        git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_TREE, static_cast<std::size_t>(1 << 20));
        // Re-hashing every object read doubles the cost of a history walk; git itself trusts
        // its object store on reads too, and nothing here writes objects.
        git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
        return true;
    }();
    (void)initialised;
}

std::string last_error() {
    const git_error* error = git_error_last();
    return error && error->message ? error->message : "unknown error";
}

void check(int code, const std::string& what) {
    if (code < 0) throw RepositoryError(what + ": " + last_error());
}

Repository open_repository(const std::string& path) {
    ensure_library();
    if (path.empty()) throw BadRequest("'repo_path' must not be empty");
    if (path.find('\0') != std::string::npos) throw BadRequest("'repo_path' contains a NUL character");
    git_repository* repo = nullptr;
    check(git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr),
          "cannot open repository '" + path + "'");
    return Repository(repo);
}

Commit resolve_commit(git_repository* repo, const std::string& id, const char* what) {
    require_commit_id(id, what);
    git_oid oid;
    git_commit* commit = nullptr;
    int code = git_oid_fromstrn(&oid, id.c_str(), id.size());
    if (code == 0) {
        code = id.size() == GIT_OID_HEXSZ ? git_commit_lookup(&commit, repo, &oid)
                                          : git_commit_lookup_prefix(&commit, repo, &oid, id.size());
    }
    if (code == GIT_ENOTFOUND || code == GIT_EAMBIGUOUS || code == GIT_EINVALIDSPEC || code == GIT_EINVALID)
        throw BadRequest(std::string(what) + " '" + id + "' does not name one commit of the repository: " + last_error());
    check(code, std::string("cannot read commit '") + id + "'");
    return Commit(commit);
}

std::string oid_hex(const git_oid* oid) {
    char text[GIT_OID_HEXSZ + 1];
    git_oid_tostr(text, sizeof text, oid);
    return text;
}

// The commits a shallow clone keeps without their parents (git's `shallow` file). Such a commit
// has parents in its header that the object store lacks: git shows it as a root commit, and so
// does this core.
class ShallowBoundary {
public:
    explicit ShallowBoundary(git_repository* repo) {
        if (git_repository_is_shallow(repo) != 1) return;
        std::ifstream file(std::string(git_repository_path(repo)) + "shallow");
        for (std::string line; std::getline(file, line);)
            if (line.size() >= GIT_OID_HEXSZ) ids_.insert(line.substr(0, GIT_OID_HEXSZ));
    }

    bool any() const { return !ids_.empty(); }

    unsigned parent_count(git_commit* commit) const {
        return ids_.count(oid_hex(git_commit_id(commit))) ? 0 : git_commit_parentcount(commit);
    }

private:
    std::unordered_set<std::string> ids_;
};

Tree commit_tree(git_commit* commit) {
    git_tree* tree = nullptr;
    check(git_commit_tree(&tree, commit), "cannot read the tree of commit " + oid_hex(git_commit_id(commit)));
    return Tree(tree);
}

Commit parent_of(git_commit* commit, unsigned index) {
    git_commit* parent = nullptr;
    check(git_commit_parent(&parent, commit, index), "cannot read a parent of commit " + oid_hex(git_commit_id(commit)));
    return Commit(parent);
}

Diff diff_trees(git_repository* repo, git_tree* from, git_tree* to) {
    git_diff* diff = nullptr;
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    check(git_diff_tree_to_tree(&diff, repo, from, to, &options), "cannot diff commit trees");
    return Diff(diff);
}

void detect_renames(git_diff* diff) {
    git_diff_find_options options = GIT_DIFF_FIND_OPTIONS_INIT;
    options.flags = GIT_DIFF_FIND_RENAMES;
    check(git_diff_find_similar(diff, &options), "cannot detect renames");
}

Tree lookup_tree(git_repository* repo, const git_tree_entry* entry) {
    git_tree* tree = nullptr;
    check(git_tree_lookup(&tree, repo, git_tree_entry_id(entry)), "cannot read a tree");
    return Tree(tree);
}

struct TreeChanges {
    std::vector<std::string> paths;
    bool added = false;
    bool deleted = false;
};

void note_whole_side(git_repository* repo, const git_tree_entry* entry, const std::string& path, bool added, TreeChanges& changes) {
    (added ? changes.added : changes.deleted) = true;
    if (git_tree_entry_type(entry) != GIT_OBJECT_TREE) {
        changes.paths.push_back(path);
        return;
    }
    Tree tree = lookup_tree(repo, entry);
    for (std::size_t i = 0, n = git_tree_entrycount(tree.get()); i < n; ++i) {
        const git_tree_entry* child = git_tree_entry_byindex(tree.get(), i);
        note_whole_side(repo, child, path + "/" + git_tree_entry_name(child), added, changes);
    }
}

// The paths whose entries differ between two trees. Subtrees with equal ids are skipped
// unread, which is what makes a walk over thousands of commits cheap; a general diff would
// visit far more.
void compare_trees(git_repository* repo, const git_tree* before, const git_tree* after, const std::string& prefix, TreeChanges& changes) {
    std::size_t i = 0, j = 0;
    std::size_t n = before ? git_tree_entrycount(before) : 0;
    std::size_t m = after ? git_tree_entrycount(after) : 0;
    while (i < n || j < m) {
        const git_tree_entry* old_entry = i < n ? git_tree_entry_byindex(before, i) : nullptr;
        const git_tree_entry* new_entry = j < m ? git_tree_entry_byindex(after, j) : nullptr;
        int order = !old_entry ? 1 : !new_entry ? -1 : git_tree_entry_cmp(old_entry, new_entry);
        if (order < 0) {
            note_whole_side(repo, old_entry, prefix + git_tree_entry_name(old_entry), false, changes);
            ++i;
            continue;
        }
        if (order > 0) {
            note_whole_side(repo, new_entry, prefix + git_tree_entry_name(new_entry), true, changes);
            ++j;
            continue;
        }
        ++i;
        ++j;
        if (git_oid_equal(git_tree_entry_id(old_entry), git_tree_entry_id(new_entry)) &&
            git_tree_entry_filemode(old_entry) == git_tree_entry_filemode(new_entry))
            continue;
        std::string path = prefix + git_tree_entry_name(new_entry);
        if (git_tree_entry_type(old_entry) == GIT_OBJECT_TREE && git_tree_entry_type(new_entry) == GIT_OBJECT_TREE) {
            compare_trees(repo, lookup_tree(repo, old_entry).get(), lookup_tree(repo, new_entry).get(), path + "/", changes);
        } else {
            changes.paths.push_back(std::move(path));
        }
    }
}

std::vector<std::string> paths_with_renames(git_repository* repo, git_tree* from, git_tree* to) {
    Diff diff = diff_trees(repo, from, to);
    detect_renames(diff.get());
    std::vector<std::string> paths;
    for (std::size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        paths.emplace_back(delta->status == GIT_DELTA_DELETED ? delta->old_file.path : delta->new_file.path);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// Like git log's name list: against the only parent with renames shown under the new name;
// for a merge, the paths that differ from every parent (what the merge itself changed).
// Tree order is byte order of the paths, so the lists come out sorted.
std::vector<std::string> changed_files(git_repository* repo, git_commit* commit, const ShallowBoundary& shallow) {
    Tree tree = commit_tree(commit);
    unsigned parents = shallow.parent_count(commit);
    if (parents <= 1) {
        Tree parent_tree;
        if (parents == 1) parent_tree = commit_tree(parent_of(commit, 0).get());
        TreeChanges changes;
        compare_trees(repo, parent_tree.get(), tree.get(), "", changes);
        // Only a commit that both adds and deletes can hold a rename; those few take the full
        // diff with similarity detection.
        if (changes.added && changes.deleted) return paths_with_renames(repo, parent_tree.get(), tree.get());
        return std::move(changes.paths);
    }
    std::vector<std::string> paths;
    for (unsigned i = 0; i < parents; ++i) {
        TreeChanges changes;
        compare_trees(repo, commit_tree(parent_of(commit, i).get()).get(), tree.get(), "", changes);
        if (i == 0) {
            paths = std::move(changes.paths);
        } else {
            std::vector<std::string> common;
            std::set_intersection(std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()),
                                  changes.paths.begin(), changes.paths.end(), std::back_inserter(common));
            paths = std::move(common);
        }
        if (paths.empty()) break;
    }
    return paths;
}

json text_list(std::vector<std::string>&& items) {
    json list = json::array();
    for (auto& item : items) list.push_back(std::move(item));
    return list;
}

struct Identity {
    std::string name;
    std::string email;
};

// The author as the commit stores it. libgit2's parsed signature trims punctuation from both ends
// of the name and the e-mail ("Jr." loses its period), so the header line is read here the way
// git itself splits it: the name runs up to the first "<" less the blanks before it, the e-mail
// up to the next ">".
Identity commit_author(git_commit* commit) {
    std::string_view header = git_commit_raw_header(commit) ? git_commit_raw_header(commit) : "";
    std::string_view line;
    for (std::size_t start = 0; start < header.size();) {
        std::size_t end = header.find('\n', start);
        if (end == std::string_view::npos) end = header.size();
        if (header.substr(start, 7) == "author ") {
            line = header.substr(start + 7, end - start - 7);
            break;
        }
        start = end + 1;
    }
    std::size_t open = line.find('<');
    if (open == std::string_view::npos) return {};
    std::size_t close = line.find('>', open + 1);
    std::string_view name = line.substr(0, open);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    std::string_view email = line.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
    return {std::string(name), std::string(email)};
}

// Text stored in the encoding a commit's header names (i18n.commitEncoding), as UTF-8. A name
// iconv does not know, or bytes not in that encoding, are kept as they are.
std::string to_utf8(std::string_view text, const char* encoding) {
    if (!encoding || !*encoding || !strcasecmp(encoding, "utf-8") || !strcasecmp(encoding, "utf8")) return std::string(text);
    iconv_t converter = iconv_open("UTF-8", encoding);
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::string(text);
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* write = out.data();
    std::size_t out_left = out.size();
    std::size_t converted = iconv(converter, &in, &in_left, &write, &out_left);
    iconv_close(converter);
    if (converted == static_cast<std::size_t>(-1)) return std::string(text);
    out.resize(out.size() - out_left);
    return out;
}

json commit_info(git_repository* repo, git_commit* commit, const ShallowBoundary& shallow) {
    Identity author = commit_author(commit);
    const char* message = git_commit_message(commit);
    const char* encoding = git_commit_message_encoding(commit);
    json parents = json::array();
    for (unsigned i = 0, n = shallow.parent_count(commit); i < n; ++i) parents.push_back(oid_hex(git_commit_parent_id(commit, i)));
    json info = json::object();
    info["sha"] = oid_hex(git_commit_id(commit));
    info["message"] = to_utf8(message ? message : "", encoding);
    info["author_name"] = to_utf8(author.name, encoding);
    info["author_email"] = to_utf8(author.email, encoding);
    info["committed_date"] = static_cast<std::int64_t>(git_commit_time(commit));
    info["parent_shas"] = std::move(parents);
    info["changed_files"] = text_list(changed_files(repo, commit, shallow));
    return info;
}

Commit lookup(git_repository* repo, const git_oid& oid);

// HEAD's history, newest commit time first and never a parent before its child, as git log lists
// it: commits landed together share one commit time. Empty for a repository without commits.
// libgit2's walk needs every parent in the object store, so a shallow clone is walked here, its
// boundary commits taken as roots.
class History {
public:
    History(git_repository* repo, const ShallowBoundary& shallow, const git_oid* hidden) : repo_(repo), shallow_(shallow) {
        int unborn = git_repository_head_unborn(repo);
        check(unborn, "cannot read HEAD");
        if (unborn == 1) return;
        if (shallow.any()) {
            list(hidden);
            return;
        }
        git_revwalk* walk = nullptr;
        check(git_revwalk_new(&walk, repo), "cannot walk the history");
        walk_.reset(walk);
        check(git_revwalk_sorting(walk, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME), "cannot sort the history");
        check(git_revwalk_push_head(walk), "cannot read HEAD");
        if (hidden) check(git_revwalk_hide(walk, hidden), "cannot apply since_sha");
    }

    bool next(git_oid& oid) {
        if (!walk_) {
            if (next_ == listed_.size()) return false;
            oid = listed_[next_++];
            return true;
        }
        int code = git_revwalk_next(&oid, walk_.get());
        if (code == GIT_ITEROVER) return false;
        check(code, "cannot walk the history");
        return true;
    }

private:
    struct Node {
        git_oid oid;
        std::int64_t time = 0;
        std::vector<std::string> parents;
        std::size_t children = 0;
        std::size_t order = 0;
    };

    std::vector<std::string> parents_of(git_commit* commit) {
        std::vector<std::string> parents;
        for (unsigned i = 0, n = shallow_.parent_count(commit); i < n; ++i) parents.push_back(oid_hex(git_commit_parent_id(commit, i)));
        return parents;
    }

    // Every commit reachable from `start`, each once.
    void reach(const git_oid& start, std::unordered_map<std::string, Node>& nodes) {
        std::vector<git_oid> pending{start};
        while (!pending.empty()) {
            git_oid oid = pending.back();
            pending.pop_back();
            std::string id = oid_hex(&oid);
            if (nodes.count(id)) continue;
            Commit commit = lookup(repo_, oid);
            Node node{oid, static_cast<std::int64_t>(git_commit_time(commit.get())), parents_of(commit.get()), 0, nodes.size()};
            for (unsigned i = 0, n = shallow_.parent_count(commit.get()); i < n; ++i) pending.push_back(*git_commit_parent_id(commit.get(), i));
            nodes.emplace(std::move(id), std::move(node));
        }
    }

    void list(const git_oid* hidden) {
        git_oid head;
        check(git_reference_name_to_id(&head, repo_, "HEAD"), "cannot read HEAD");
        std::unordered_map<std::string, Node> nodes;
        reach(head, nodes);
        if (hidden) {
            std::unordered_map<std::string, Node> excluded;
            reach(*hidden, excluded);
            for (const auto& [id, node] : excluded) nodes.erase(id);
        }
        for (const auto& [id, node] : nodes)
            for (const std::string& parent : node.parents)
                if (auto found = nodes.find(parent); found != nodes.end()) ++found->second.children;
        // Newest first among the commits whose children are all listed; the first reached wins a tie.
        auto older = [&](const Node* a, const Node* b) { return a->time != b->time ? a->time < b->time : a->order > b->order; };
        std::priority_queue<const Node*, std::vector<const Node*>, decltype(older)> ready(older);
        for (const auto& [id, node] : nodes)
            if (node.children == 0) ready.push(&node);
        while (!ready.empty()) {
            const Node* node = ready.top();
            ready.pop();
            listed_.push_back(node->oid);
            for (const std::string& parent : node->parents)
                if (auto found = nodes.find(parent); found != nodes.end() && --found->second.children == 0) ready.push(&found->second);
        }
    }

    git_repository* repo_;
    const ShallowBoundary& shallow_;
    Walk walk_;
    std::vector<git_oid> listed_;
    std::size_t next_ = 0;
};

Commit lookup(git_repository* repo, const git_oid& oid) {
    git_commit* commit = nullptr;
    check(git_commit_lookup(&commit, repo, &oid), "cannot read commit " + oid_hex(&oid));
    return Commit(commit);
}

std::optional<std::int64_t> read_limit(const json& request) {
    auto limit = optional_int(request, "limit");
    if (limit && *limit < 0) throw BadRequest("'limit' must not be negative");
    return limit;
}

struct PathState {
    bool present = false;
    git_oid oid{};
    git_filemode_t mode{};

    bool operator==(const PathState& other) const {
        return present == other.present && (!present || (git_oid_equal(&oid, &other.oid) && mode == other.mode));
    }
};

class PathStates {
public:
    PathStates(std::string path) : path_(std::move(path)) {}

    const PathState& of(git_commit* commit) {
        std::string key = oid_hex(git_commit_id(commit));
        auto found = states_.find(key);
        if (found != states_.end()) return found->second;
        PathState state;
        Tree tree = commit_tree(commit);
        git_tree_entry* entry = nullptr;
        int code = git_tree_entry_bypath(&entry, tree.get(), path_.c_str());
        if (code == 0) {
            TreeEntry owned(entry);
            state.present = true;
            git_oid_cpy(&state.oid, git_tree_entry_id(entry));
            state.mode = git_tree_entry_filemode(entry);
        } else if (code != GIT_ENOTFOUND) {
            check(code, "cannot read '" + path_ + "'");
        }
        return states_.emplace(std::move(key), state).first->second;
    }

private:
    std::string path_;
    std::unordered_map<std::string, PathState> states_;
};

// A commit changed the path when its version differs from its parent's; a merge, when it
// differs from every parent's; a root commit, when the path exists in it.
bool changed_path(git_commit* commit, PathStates& states, const ShallowBoundary& shallow) {
    PathState own = states.of(commit);
    unsigned parents = shallow.parent_count(commit);
    if (parents == 0) return own.present;
    for (unsigned i = 0; i < parents; ++i) {
        if (states.of(parent_of(commit, i).get()) == own) return false;
    }
    return true;
}

}  // namespace

std::string scan_commits(std::string_view text) {
    json request = parse_object(text, "commit scan request");
    std::string repo_path = required_string(request, "repo_path");
    auto limit = read_limit(request);
    auto since_sha = optional_string(request, "since_sha");
    auto since_unix_ts = optional_int(request, "since_unix_ts");

    Repository repo = open_repository(repo_path);
    ShallowBoundary shallow(repo.get());
    Commit cursor;
    if (since_sha && !since_sha->empty()) cursor = resolve_commit(repo.get(), *since_sha, "since_sha");
    History history(repo.get(), shallow, cursor ? git_commit_id(cursor.get()) : nullptr);
    // Each commit is written out as soon as it is read: a document of thousands of commits
    // would cost as much to build and free as the history walk itself.
    std::string out = "{\"commits\":[";
    std::int64_t count = 0;
    git_oid oid;
    while ((!limit || count < *limit) && history.next(oid)) {
        Commit commit = lookup(repo.get(), oid);
        if (since_unix_ts && git_commit_time(commit.get()) <= *since_unix_ts) continue;
        if (count++) out += ',';
        out += dump(commit_info(repo.get(), commit.get(), shallow));
    }
    out += "]}";
    return out;
}

std::string file_history(std::string_view text) {
    json request = parse_object(text, "file history request");
    std::string repo_path = required_string(request, "repo_path");
    std::string file_path = required_string(request, "file_path");
    auto limit = read_limit(request);

    Repository repo = open_repository(repo_path);
    const char* workdir = git_repository_workdir(repo.get());
    std::string workdir_text = workdir ? workdir : "";
    std::string relative = repository_relative(file_path, workdir ? &workdir_text : nullptr);

    json history = json::array();
    ShallowBoundary shallow(repo.get());
    History walk(repo.get(), shallow, nullptr);
    PathStates states(relative);
    git_oid oid;
    while ((!limit || static_cast<std::int64_t>(history.size()) < *limit) && walk.next(oid)) {
        Commit commit = lookup(repo.get(), oid);
        if (changed_path(commit.get(), states, shallow)) history.push_back(commit_info(repo.get(), commit.get(), shallow));
    }
    return dump(history);
}

std::string commit_diff_stat(std::string_view repo_path, std::string_view commit_id) {
    Repository repo = open_repository(std::string(repo_path));
    Commit commit = resolve_commit(repo.get(), std::string(commit_id), "commit id");
    Tree tree = commit_tree(commit.get());
    Tree parent_tree;
    if (ShallowBoundary(repo.get()).parent_count(commit.get()) > 0) parent_tree = commit_tree(parent_of(commit.get(), 0).get());
    Diff diff = diff_trees(repo.get(), parent_tree.get(), tree.get());
    detect_renames(diff.get());
    git_diff_stats* stats = nullptr;
    check(git_diff_get_stats(&stats, diff.get()), "cannot count the changes");
    DiffStats owned(stats);
    git_buf buffer = GIT_BUF_INIT;
    check(git_diff_stats_to_buf(&buffer, stats, static_cast<git_diff_stats_format_t>(GIT_DIFF_STATS_FULL | GIT_DIFF_STATS_INCLUDE_SUMMARY), 80),
          "cannot format the changes");
    std::string result(buffer.ptr ? buffer.ptr : "", buffer.size);
    git_buf_dispose(&buffer);
    return result;
}

}  // namespace qmcore
