/*
 * Turns path text from requests into normalised paths and refuses, with BadRequest, those that
 * fall outside their root. lexical_normal does the text work, and the other path functions add a
 * base directory where one is needed, normalise, and then let strip_root compare the result with
 * the root. Normalising has to come first, because strip_root compares plain text and would accept
 * "/srv/app/../x" as lying below "/srv/app".
 */
#include "paths.hpp"

#include "errors.hpp"

#include <cctype>
#include <filesystem>
#include <vector>

namespace qmcore {

std::optional<std::string> lexical_normal(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The bound is <= so that the last component is read too; its end is path.size(), which moves
    // start past the bound and ends the loop. "/a/./b//../c" collects a and b, pops b at "..",
    // adds c and gives "/a/c".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) {
                // An absolute path drops a ".." at the top, so "/../a" is "/a", while a relative
                // "a/../.." has no answer.
                if (!absolute) return std::nullopt;
            } else {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string joined = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += '/';
        joined += parts[i];
    }
    return joined;
}

std::string absolute_root(std::string_view root) {
    if (root.empty()) throw BadRequest("the repository root must not be empty");
    if (root.find('\0') != std::string_view::npos) throw BadRequest("the repository root contains a NUL character");
    std::string full(root);
    if (full.front() != '/') full = std::filesystem::current_path().string() + "/" + full;
    // Dereferenced without a check because lexical_normal gives nullopt only for relative paths,
    // and full starts with "/" by now.
    return *lexical_normal(full);
}

namespace {

std::string strip_root(const std::string& root, const std::string& absolute, std::string_view original) {
    if (absolute == root) return "";
    // With "/" as root, the general test below would look for a second slash in "/a" and refuse
    // it.
    if (root == "/") return absolute.substr(1);
    // The separator test keeps "/srv/app2" from counting as part of "/srv/app".
    if (absolute.size() > root.size() && absolute.compare(0, root.size(), root) == 0 && absolute[root.size()] == '/')
        return absolute.substr(root.size() + 1);
    throw BadRequest("path '" + std::string(original) + "' is outside the repository root '" + root + "'");
}

}  // namespace

namespace {

// True when every component is a plain name: nothing for normalisation to change.
bool plain_components(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string relative_to_root(const std::string& root, std::string_view path) {
    // Shortcut for a path already spelled as root plus plain components, which skips
    // normalisation. Anything else, the root itself included, takes the full route below.
    if (path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/' && root != "/" &&
        path.find('\0') == std::string_view::npos && plain_components(path.substr(root.size() + 1)))
        return std::string(path.substr(root.size() + 1));
    if (path.empty()) throw BadRequest("the path must not be empty");
    if (path.find('\0') != std::string_view::npos) throw BadRequest("the path contains a NUL character");
    std::string absolute(path);
    if (absolute.front() != '/') absolute = std::filesystem::current_path().string() + "/" + absolute;
    return strip_root(root, *lexical_normal(absolute), path);
}

std::string repository_relative(std::string_view path, const std::string* workdir) {
    if (path.empty()) throw BadRequest("the file path must not be empty");
    if (path.find('\0') != std::string_view::npos) throw BadRequest("the file path contains a NUL character");
    if (path.front() == '/') {
        if (!workdir) throw BadRequest("an absolute file path needs a repository with a working tree");
        // Normalising workdir also drops a trailing slash, which strip_root's separator test could
        // not match.
        std::string relative = strip_root(*lexical_normal(*workdir), *lexical_normal(path), path);
        if (relative.empty()) throw BadRequest("the file path names the repository root itself");
        return relative;
    }
    // A relative path counts from the repository root here, not from the working directory as in
    // relative_to_root.
    auto normal = lexical_normal(path);
    if (!normal) throw BadRequest("file path '" + std::string(path) + "' leaves the repository");
    if (normal->empty()) throw BadRequest("the file path names the repository root itself");
    return *normal;
}

// The result is a view into the caller's text and must not outlive it. "a/b.txt" gives "b.txt",
// and "a/" gives an empty view.
std::string_view basename_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void require_commit_id(std::string_view id, const char* what) {
    // Four digits is the shortest prefix the object database resolves.
    bool hex = id.size() >= 4 && id.size() <= 40;
    // The cast is needed because isxdigit is undefined for negative char values.
    for (char c : id) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex) throw BadRequest(std::string(what) + " must be a hexadecimal commit id of 4 to 40 digits, got '" + std::string(id) + "'");
}

}  // namespace qmcore
