// The ignore decision for one repository under one scan configuration: the core's built-in
// patterns (or the configured replacement), the ignore files of every directory from the root
// down, and the configured extra patterns, which have the last word. Matchers are cached per
// root and configuration until the root's cache is invalidated.
#pragma once

#include "ignore_rules.hpp"
#include "request.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qmcore {

struct ScanConfig {
    std::string repo_root;
    std::vector<std::string> builtin_patterns;
    std::vector<std::string> extra_patterns;
    std::string ignore_mode;
    bool use_gitignore = true;
    bool use_quillomarignore = true;
    bool replace_builtin_patterns = false;

    static ScanConfig from_json(const json& object);
};

// What the core ignores when the configuration does not replace its built-in list.
const std::vector<std::string>& core_builtin_patterns();

class IgnoreMatcher {
public:
    IgnoreMatcher(std::string root, const ScanConfig& config);

    const std::string& root() const { return root_; }

    // `path` is relative to the root, "/"-separated and normalised. A path inside an ignored
    // directory is ignored whatever its own patterns say, as in git.
    bool ignored(std::string_view path, bool is_dir);

private:
    struct DirectoryRules {
        PatternList gitignore;
        PatternList quillomarignore;
    };

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };

    // A directory met on the way down: its ignore files once read, its verdict once known. The
    // tree is reached one component at a time, so a path costs time linear in its length.
    struct Directory {
        std::unique_ptr<DirectoryRules> rules;
        std::optional<bool> excluded;
        std::unordered_map<std::string, std::unique_ptr<Directory>, TextHash, std::equal_to<>> children;

        Directory& child(std::string_view name);
    };

    // An ignore file of a directory above the entry, with that directory's depth.
    struct InheritedList {
        const PatternList* list;
        std::size_t depth;
    };

    class Descent;

    bool own_verdict(const PathComponents& path, std::size_t depth, bool is_dir, const std::vector<InheritedList>& inherited) const;
    const DirectoryRules& rules_of(Directory& dir, Descent& descent, std::size_t depth);

    std::string root_;
    PatternList builtins_;
    PatternList extras_;
    bool use_gitignore_;
    bool use_quillomarignore_;

    std::mutex mutex_;
    Directory top_;
};

// The cached matcher for `config` rooted at `root` (absolute, normalised).
std::shared_ptr<IgnoreMatcher> matcher_for(const ScanConfig& config, const std::string& root);

// Drops every cached matcher rooted at `root` (absolute, normalised).
void drop_matchers(const std::string& root);

}  // namespace qmcore
