#include "ignore_matcher.hpp"

#include "errors.hpp"
#include "file_read.hpp"
#include "paths.hpp"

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

bool IgnoreMatcher::ignored(std::string_view path, bool is_dir) {
    std::lock_guard lock(mutex_);
    std::size_t slash = path.find('/');
    while (slash != std::string_view::npos) {
        if (directory_excluded(path.substr(0, slash))) return true;
        slash = path.find('/', slash + 1);
    }
    return own_verdict(path, is_dir);
}

bool IgnoreMatcher::directory_excluded(std::string_view dir) {
    auto known = excluded_dirs_.find(dir);
    if (known != excluded_dirs_.end()) return known->second;
    // Callers walk the ancestors from the top, so the parent's verdict is already known.
    std::size_t slash = dir.rfind('/');
    bool excluded = false;
    if (slash != std::string_view::npos) {
        auto parent = excluded_dirs_.find(dir.substr(0, slash));
        excluded = parent != excluded_dirs_.end() && parent->second;
    }
    if (!excluded) excluded = own_verdict(dir, true);
    excluded_dirs_.emplace(std::string(dir), excluded);
    return excluded;
}

bool IgnoreMatcher::own_verdict(std::string_view path, bool is_dir) {
    if (path.empty()) return false;
    std::string_view name = basename_of(path);
    // The repository's own metadata is never content, whatever the patterns say.
    if (name == ".git") return true;
    if (auto verdict = last_match(extras_, path, name, is_dir)) return *verdict;
    std::string_view dir = path.substr(0, path.size() - name.size());
    if (!dir.empty()) dir.remove_suffix(1);
    for (;;) {
        const DirectoryRules& rules = rules_of(dir);
        if (auto verdict = last_match(rules.quillomarignore, path, name, is_dir)) return *verdict;
        if (auto verdict = last_match(rules.gitignore, path, name, is_dir)) return *verdict;
        if (dir.empty()) break;
        std::size_t slash = dir.rfind('/');
        dir = dir.substr(0, slash == std::string_view::npos ? 0 : slash);
    }
    if (auto verdict = last_match(builtins_, path, name, is_dir)) return *verdict;
    return false;
}

const IgnoreMatcher::DirectoryRules& IgnoreMatcher::rules_of(std::string_view dir) {
    auto found = rules_.find(dir);
    if (found != rules_.end()) return found->second;
    std::string prefix = root_ == "/" ? "/" : root_ + "/";
    if (!dir.empty()) {
        prefix += dir;
        prefix += '/';
    }
    DirectoryRules rules;
    rules.gitignore.base = std::string(dir);
    rules.quillomarignore.base = std::string(dir);
    if (use_gitignore_) rules.gitignore.patterns = parse_ignore_text(read_regular_file(prefix + ".gitignore"));
    if (use_quillomarignore_)
        rules.quillomarignore.patterns = parse_ignore_text(read_regular_file(prefix + ".quillomarignore"));
    return rules_.emplace(std::string(dir), std::move(rules)).first->second;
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
