#include "rules.hpp"

#include "common/graph_keys.hpp"

#include <filesystem>

namespace qm::relationships {

std::string dependency_edge_key(const std::array<std::string, 5>& parts) {
    std::string joined = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) joined += "__" + parts[i];
    return qm::key_from_text(joined, qm::LeadingUnderscore::kept);
}

std::string normalized_path(std::string_view path) {
    namespace fs = std::filesystem;
    fs::path absolute = fs::absolute(fs::path(path));
    std::string text = fs::weakly_canonical(absolute).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool holds_path(std::string_view root, std::string_view file) {
    if (root.empty() || !file.starts_with(root)) return false;
    return file.size() == root.size() || root.back() == '/' || file[root.size()] == '/';
}

std::optional<std::size_t> closest_root(const std::vector<std::string>& roots, std::string_view file) {
    std::optional<std::size_t> closest;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (!holds_path(roots[i], file)) continue;
        if (!closest || roots[i].size() > roots[*closest].size()) closest = i;
    }
    return closest;
}

namespace {

bool has_suffix(std::string_view name) {
    std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
}

}  // namespace

std::vector<std::string> naming_components(std::string_view path) {
    std::vector<std::string> components;
    if (path.starts_with('/')) components.emplace_back("/");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") components.emplace_back(part);
        start = end + 1;
    }
    if (!components.empty() && has_suffix(components.back())) components.pop_back();
    return components;
}

}  // namespace qm::relationships
