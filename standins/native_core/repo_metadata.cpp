/*
 * Answers two JSON requests, each with JSON text. The first walks a repository through its ignore
 * matcher, counts files per language and merges what the manifests declare into lists without
 * duplicates. The second takes declared dependencies, in a shape that the first one's reply also
 * has, and matches them against the package names of other repositories to produce dependency
 * edges. Neither keeps state between calls, and a malformed request ends in BadRequest.
 */
#include "repo_metadata.hpp"

#include "errors.hpp"
#include "file_read.hpp"
#include "ignore_matcher.hpp"
#include "languages.hpp"
#include "manifests.hpp"
#include "paths.hpp"
#include "request.hpp"
#include "tree_walk.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace qmcore {

namespace {

// Manifests are small; anything larger is generated data, not a manifest to read.
constexpr std::uint64_t kMaxManifestBytes = 4 * 1024 * 1024;

// The set decides whether a value is new and the JSON list keeps first-seen order, so a list and
// its set must be used as a pair from the start.
void append_unique(json& list, std::set<std::string>& seen, const std::string& value) {
    if (seen.insert(value).second) list.push_back(value);
}

struct DependencyRef {
    std::string name;
    std::string package_type;
    std::string scope;
};

// A missing or null list means no dependencies. A bare string leaves package type and scope empty,
// which later reads as "unknown" and as an ordinary, non-dev dependency. Further members of an
// object, such as the version and manifest that scan_repo_metadata writes, are ignored.
std::vector<DependencyRef> declared_dependencies(const json& metadata) {
    std::vector<DependencyRef> dependencies;
    auto found = metadata.find("dependencies");
    if (found == metadata.end() || found->is_null()) return dependencies;
    if (!found->is_array()) throw BadRequest("'repo_metadata.dependencies' must be a list");
    for (const auto& item : *found) {
        if (item.is_string()) {
            dependencies.push_back({item.get<std::string>(), "", ""});
        } else if (item.is_object() && item.contains("name") && item["name"].is_string()) {
            dependencies.push_back({item["name"].get<std::string>(), optional_string(item, "package_type").value_or(""),
                                    optional_string(item, "scope").value_or("")});
        } else {
            throw BadRequest("each of 'repo_metadata.dependencies' must be a name or an object with a 'name'");
        }
    }
    return dependencies;
}

// Equal names match whatever the package type. The looser Python comparison needs the type
// "python" on the dependency, so one given as a bare string matches only by exact name.
bool names_match(const DependencyRef& dependency, const std::string& package_name) {
    if (dependency.name == package_name) return true;
    return dependency.package_type == "python" &&
           normalize_python_name(dependency.name) == normalize_python_name(package_name);
}

}  // namespace

std::string scan_repo_metadata(std::string_view text) {
    json request = parse_object(text, "metadata scan request");
    std::string repo_path = required_string(request, "repo_path");
    ScanConfig config = ScanConfig::from_json(required_object(request, "scan_config"));
    std::string root = absolute_root(repo_path);
    auto matcher = matcher_for(config, root);

    std::map<std::string, std::size_t> language_counts;
    json package_names = json::array(), package_types = json::array(), dependencies = json::array();
    json manifests = json::array(), manifest_errors = json::array();
    std::set<std::string> seen_names, seen_types;
    std::set<std::tuple<std::string, std::string, std::string>> seen_dependencies;

    walk_files(*matcher, [&](const WalkedFile& file) {
        // Languages are counted before the manifest checks, so manifests and oversized files are
        // part of the counts.
        if (auto language = language_for_path(file.path)) ++language_counts[*language];
        std::string_view name = basename_of(file.path);
        if (!is_manifest(name) || file.size > kMaxManifestBytes) return;
        Manifest manifest;
        try {
            // The limit is passed again because the size seen during the walk may no longer hold
            // when the file is opened. Only ManifestError is caught here; other exceptions leave
            // the callback.
            manifest = read_manifest(name, read_regular_file(root + "/" + file.path, kMaxManifestBytes));
        } catch (const ManifestError& error) {
            // One broken manifest should not hide what the others declare.
            manifest_errors.push_back({{"manifest", file.path}, {"error", error.what()}});
            return;
        }
        manifests.push_back(file.path);
        append_unique(package_types, seen_types, manifest.package_type);
        for (const auto& package : manifest.package_names) append_unique(package_names, seen_names, package);
        for (const auto& dependency : manifest.dependencies) {
            // The version is not part of the key: when two manifests of one package type declare
            // the same name and scope with different versions, only the first one walked is
            // reported. A different scope makes a separate entry.
            if (!seen_dependencies.emplace(manifest.package_type, dependency.name, dependency.scope).second) continue;
            dependencies.push_back({{"name", dependency.name},
                                    {"package_type", manifest.package_type},
                                    {"scope", dependency.scope},
                                    {"version", dependency.version},
                                    {"manifest", file.path}});
        }
    });

    // The map yields languages in name order and the stable sort keeps that order among equal
    // counts, so the result does not depend on the walk. Counts of c 3, go 5 and python 5 give go,
    // python, c.
    std::vector<std::pair<std::string, std::size_t>> by_count(language_counts.begin(), language_counts.end());
    std::stable_sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    json language_types = json::array();
    for (const auto& [language, count] : by_count) language_types.push_back(language);

    return dump(json{
        {"package_names", std::move(package_names)},
        {"package_types", std::move(package_types)},
        {"language_types", std::move(language_types)},
        {"language_counts", language_counts},
        {"dependencies", std::move(dependencies)},
        {"manifests", std::move(manifests)},
        {"manifest_errors", std::move(manifest_errors)},
    });
}

std::string find_repo_dependencies(std::string_view text) {
    json request = parse_object(text, "dependency request");
    std::string from_repo = required_string(request, "from_repo");
    std::vector<DependencyRef> dependencies = declared_dependencies(required_object(request, "repo_metadata"));
    auto all_repos = request.find("all_repos");
    if (all_repos == request.end() || !all_repos->is_array()) throw BadRequest("'all_repos' must be a list");

    // Candidates are read once, before the matching loops, so a malformed repository is refused
    // even when there are no dependencies. A missing package_names list is empty and matches
    // nothing.
    struct Candidate {
        std::string name;
        std::vector<std::string> package_names;
    };
    std::vector<Candidate> candidates;
    for (const auto& repo : *all_repos) {
        if (!repo.is_object()) throw BadRequest("each of 'all_repos' must be an object");
        candidates.push_back({required_string(repo, "name"), string_list(repo, "package_names")});
    }

    json matches = json::array();
    std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
    for (const auto& dependency : dependencies) {
        for (const auto& candidate : candidates) {
            // A repository that declares a package of its own gets no edge to itself.
            if (candidate.name == from_repo) continue;
            bool provided = std::any_of(candidate.package_names.begin(), candidate.package_names.end(),
                                        [&](const std::string& package) { return names_match(dependency, package); });
            if (!provided) continue;
            // Only the exact scope "dev" makes a dev edge; every other scope, the empty one
            // included, becomes "depends_on".
            std::string edge_type = dependency.scope == "dev" ? "dev_depends_on" : "depends_on";
            std::string via = dependency.package_type.empty() ? "unknown" : dependency.package_type;
            // Two declarations of one package whose scopes both map to "depends_on" give a single
            // match, while a dev and a non-dev declaration give two.
            if (!seen.emplace(candidate.name, edge_type, via, dependency.name).second) continue;
            matches.push_back({{"from_repo", from_repo},
                               {"to_repo", candidate.name},
                               {"edge_type", edge_type},
                               {"via", via},
                               {"package", dependency.name}});
        }
    }
    return dump(matches);
}

}  // namespace qmcore
