#include "paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace qm::watcher {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> lexically_inside(const fs::path& path, const fs::path& root) {
    fs::path relative = path.lexically_relative(root);
    if (relative.empty() || relative == ".") return std::nullopt;
    if (*relative.begin() == "..") return std::nullopt;
    return relative;
}

fs::path absolute_normal(const fs::path& path, std::error_code& error) {
    fs::path absolute = fs::absolute(path, error).lexically_normal();
    // "a/b/" keeps its separator when normalised; the name is still "b".
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    return absolute;
}

}  // namespace

std::optional<fs::path> relative_under(const fs::path& path, const fs::path& root) {
    std::error_code error;
    fs::path absolute_path = absolute_normal(path, error);
    if (error) return std::nullopt;
    fs::path absolute_root = absolute_normal(root, error);
    if (error) return std::nullopt;
    // Only the directory is resolved: a file that is itself a link is reported as the link.
    fs::path real_dir = fs::weakly_canonical(absolute_path.parent_path(), error);
    if (error) return std::nullopt;  // a link cycle, or a directory that cannot be read
    fs::path real_root = fs::weakly_canonical(absolute_root, error);
    if (error) return std::nullopt;
    return lexically_inside(real_dir / absolute_path.filename(), real_root);
}

bool is_same_path(const fs::path& path, const fs::path& root) {
    std::error_code error;
    fs::path absolute_path = absolute_normal(path, error);
    if (error) return false;
    fs::path absolute_root = absolute_normal(root, error);
    return !error && absolute_path == absolute_root;
}

bool is_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t size = bytes.size();
    while (i < size) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead == 0xE0) length = 3, low = 0xA0;
        else if (lead == 0xED) length = 3, high = 0x9F;  // no UTF-16 surrogates
        else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
        else if (lead == 0xF0) length = 4, low = 0x90;
        else if (lead == 0xF4) length = 4, high = 0x8F;  // nothing above U+10FFFF
        else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
        else return false;
        if (size - i < length) return false;
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

void walk_files(const fs::path& dir, const TreeVisitor& visitor) {
    std::vector<fs::path> files;
    std::vector<fs::path> subdirs;
    std::error_code error;
    for (fs::directory_iterator entry(dir, error), end; !error && entry != end; entry.increment(error)) {
        const fs::path& path = entry->path();
        if (!is_utf8(path.filename().native())) {
            visitor.undecodable(path);
            continue;
        }
        std::error_code status_error;
        fs::file_status status = entry->symlink_status(status_error);
        if (status_error) continue;  // gone since it was listed
        if (fs::is_regular_file(status)) files.push_back(path);
        else if (fs::is_directory(status)) subdirs.push_back(path);
    }
    std::sort(files.begin(), files.end());
    std::sort(subdirs.begin(), subdirs.end());
    for (const fs::path& file : files) visitor.file(file);
    for (const fs::path& subdir : subdirs) {
        if (visitor.enter(subdir)) walk_files(subdir, visitor);
    }
}

bool changed_since(const fs::path& path, std::chrono::system_clock::time_point since) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_ctim.tv_sec) +
                                                                        std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
    return changed >= since;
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
