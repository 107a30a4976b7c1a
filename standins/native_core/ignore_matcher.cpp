#include "ignore_matcher.hpp"

#include "errors.hpp"
#include "file_read.hpp"
#include "paths.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace qmcore {

namespace {

constexpr std::size_t kMaxCachedMatchers = 64;

std::string cache_key(const ScanConfig& config, const std::string& root) {
    std::string key = root;
    key += '\n';
    key += config.use_gitignore ? 'g' : '-';
    key += config.use_quillomarignore ? 'q' : '-';
    key += config.replace_builtin_patterns ? 'r' : '-';
    for (const auto* list : {&config.builtin_patterns, &config.extra_patterns}) {
        key += '\n';
        for (const auto& pattern : *list) {
            key += pattern;
            key += '\0';
        }
    }
    return key;
}

struct MatcherCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<IgnoreMatcher>> matchers;
};

MatcherCache& cache() {
    static MatcherCache instance;
    return instance;
}

}  // namespace

ScanConfig ScanConfig::from_json(const json& object) {
    if (!object.is_object()) throw BadRequest("'scan_config' must be an object");
    ScanConfig config;
    config.repo_root = required_string(object, "repo_root");
    config.builtin_patterns = string_list(object, "builtin_patterns");
    config.extra_patterns = string_list(object, "extra_patterns");
    config.ignore_mode = optional_string(object, "ignore_mode").value_or("");
    config.use_gitignore = optional_bool(object, "use_gitignore", config.ignore_mode != "quillomar-only");
    config.use_quillomarignore = optional_bool(object, "use_quillomarignore", true);
    config.replace_builtin_patterns = optional_bool(object, "replace_builtin_patterns", false);
    return config;
}

const std::vector<std::string>& core_builtin_patterns() {
    static const std::vector<std::string> patterns = {
        ".git/", ".hg/", ".svn/", "node_modules/", "__pycache__/", ".venv/", "venv/", ".tox/",
        ".mypy_cache/", ".pytest_cache/", "*.pyc", "*.pyo", "*.so", "*.o", "*.a", "*.dll",
        "*.dylib", "*.exe", "*.class", "*.jar",
    };
    return patterns;
}

IgnoreMatcher::IgnoreMatcher(std::string root, const ScanConfig& config)
    : root_(std::move(root)),
      use_gitignore_(config.use_gitignore),
      use_quillomarignore_(config.use_quillomarignore) {
    std::vector<std::string> builtins = config.builtin_patterns;
    if (!config.replace_builtin_patterns) {
        // The core's own list comes first so that configured patterns, negations included, win.
        builtins.insert(builtins.begin(), core_builtin_patterns().begin(), core_builtin_patterns().end());
    }
    builtins_ = make_pattern_list("", builtins);
    extras_ = make_pattern_list("", config.extra_patterns);
}

// The directories of one path, opened one below the other only when an ignore file must be
// read: each is opened relative to its parent, so reading them all costs time linear in the
// path's length, where opening each by its full path would make the kernel walk it again. Once
// one is missing, none below it can be there. Symbolic links are not followed, as the walk does
// not follow them.
class IgnoreMatcher::Descent {
public:
    Descent(const std::string& root, const PathComponents& path) : root_(root), path_(path) {}
    ~Descent() { close_current(); }
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;

    // The directory made of the first `depth` components of the path, or -1.
    int open(std::size_t depth) {
        if (gone_) return -1;
        if (fd_ >= 0 && depth_ == depth) return fd_;
        int fd;
        if (fd_ >= 0 && depth_ + 1 == depth) {
            fd = ::openat(fd_, std::string(path_[depth - 1]).c_str(), kFlags);
        } else {
            std::string full = root_;
            if (depth > 0) (full += '/') += path_.prefix(depth);
            fd = ::open(full.c_str(), depth > 0 ? kFlags : kFlags & ~O_NOFOLLOW);
        }
        close_current();
        if (fd < 0) {
            gone_ = true;
            return -1;
        }
        fd_ = fd;
        depth_ = depth;
        return fd_;
    }

private:
    static constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

    void close_current() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    const std::string& root_;
    const PathComponents& path_;
    int fd_ = -1;
    std::size_t depth_ = 0;
    bool gone_ = false;
};

IgnoreMatcher::Directory& IgnoreMatcher::Directory::child(std::string_view name) {
    auto found = children.find(name);
    if (found == children.end()) found = children.emplace(std::string(name), std::make_unique<Directory>()).first;
    return *found->second;
}

bool IgnoreMatcher::ignored(std::string_view path, bool is_dir) {
    if (path.empty()) return false;
    std::lock_guard lock(mutex_);
    PathComponents components(path);
    Descent descent(root_, components);
    std::vector<InheritedList> inherited;
    Directory* dir = &top_;
    for (std::size_t depth = 0;; ++depth) {
        const DirectoryRules& rules = rules_of(*dir, descent, depth);
        // The nearer directory's files come last, and within one directory .quillomarignore
        // has the last word.
        for (const PatternList* list : {&rules.gitignore, &rules.quillomarignore})
            if (!list->patterns.empty()) inherited.push_back({list, depth});
        if (depth + 1 == components.size()) return own_verdict(components, depth + 1, is_dir, inherited);
        Directory& child = dir->child(components[depth]);
        if (!child.excluded) child.excluded = own_verdict(components, depth + 1, true, inherited);
        if (*child.excluded) return true;
        dir = &child;
    }
}

bool IgnoreMatcher::own_verdict(const PathComponents& path, std::size_t depth, bool is_dir,
                                const std::vector<InheritedList>& inherited) const {
    // The repository's own metadata is never content, whatever the patterns say.
    if (path[depth - 1] == ".git") return true;
    if (auto verdict = last_match(extras_, path, 0, depth, is_dir)) return *verdict;
    for (auto it = inherited.rbegin(); it != inherited.rend(); ++it)
        if (auto verdict = last_match(*it->list, path, it->depth, depth, is_dir)) return *verdict;
    if (auto verdict = last_match(builtins_, path, 0, depth, is_dir)) return *verdict;
    return false;
}

const IgnoreMatcher::DirectoryRules& IgnoreMatcher::rules_of(Directory& dir, Descent& descent, std::size_t depth) {
    if (dir.rules) return *dir.rules;
    auto rules = std::make_unique<DirectoryRules>();
    int fd = use_gitignore_ || use_quillomarignore_ ? descent.open(depth) : -1;
    if (fd >= 0) {
        if (use_gitignore_) rules->gitignore.patterns = parse_ignore_text(read_regular_file_at(fd, ".gitignore"));
        if (use_quillomarignore_) rules->quillomarignore.patterns = parse_ignore_text(read_regular_file_at(fd, ".quillomarignore"));
    }
    dir.rules = std::move(rules);
    return *dir.rules;
}

std::shared_ptr<IgnoreMatcher> matcher_for(const ScanConfig& config, const std::string& root) {
    std::string key = cache_key(config, root);
    MatcherCache& shared = cache();
    std::lock_guard lock(shared.mutex);
    auto found = shared.matchers.find(key);
    if (found != shared.matchers.end()) return found->second;
    // Configurations seldom change within a process; a bound keeps a misbehaving caller from
    // growing the cache without end.
    if (shared.matchers.size() >= kMaxCachedMatchers) shared.matchers.clear();
    auto matcher = std::make_shared<IgnoreMatcher>(root, config);
    shared.matchers.emplace(std::move(key), matcher);
    return matcher;
}

void drop_matchers(const std::string& root) {
    MatcherCache& shared = cache();
    std::lock_guard lock(shared.mutex);
    std::erase_if(shared.matchers, [&](const auto& entry) { return entry.second->root() == root; });
}

}  // namespace qmcore
