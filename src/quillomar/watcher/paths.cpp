#include "paths.hpp"

#include <system_error>

namespace qm::watcher {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> lexically_inside(const fs::path& path, const fs::path& root) {
    fs::path relative = path.lexically_relative(root);
    if (relative.empty() || relative == ".") return std::nullopt;
    if (*relative.begin() == "..") return std::nullopt;
    return relative;
}

}  // namespace

std::optional<fs::path> relative_under(const fs::path& path, const fs::path& root) {
    std::error_code error;
    fs::path absolute_path = fs::absolute(path, error).lexically_normal();
    fs::path absolute_root = fs::absolute(root, error).lexically_normal();
    if (error) return std::nullopt;
    if (auto relative = lexically_inside(absolute_path, absolute_root)) return relative;
    fs::path real_path = fs::weakly_canonical(absolute_path, error);
    if (error) return std::nullopt;
    fs::path real_root = fs::weakly_canonical(absolute_root, error);
    if (error) return std::nullopt;
    return lexically_inside(real_path, real_root);
}

std::string address_without_credentials(std::string_view url) {
    std::size_t scheme_end = url.find("://");
    std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::size_t end = url.find_first_of("?#", authority_start);
    if (end == std::string_view::npos) end = url.size();
    std::size_t authority_end = url.find('/', authority_start);
    if (authority_end == std::string_view::npos || authority_end > end) authority_end = end;
    std::size_t at = url.substr(authority_start, authority_end - authority_start).rfind('@');
    std::string address(url.substr(0, authority_start));
    std::size_t host_start = at == std::string_view::npos ? authority_start : authority_start + at + 1;
    address.append(url.substr(host_start, end - host_start));
    return address;
}

}  // namespace qm::watcher
