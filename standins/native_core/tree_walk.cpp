/*
 * Walks a directory tree depth first and reports each regular file that the matcher does not
 * ignore. walk_files checks the root and throws if it is unusable, then walk lists one directory
 * at a time and calls itself for the subdirectories. Paths given to the matcher and the visitor
 * are relative to the root, while the absolute path serves only to open directories.
 */
#include "tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qmcore {

namespace {

struct Entry {
    std::string name;
    struct stat info;
};

// Reads one directory; false when it cannot be opened.
bool list_directory(const std::string& dir, std::vector<Entry>& files, std::vector<Entry>& subdirs) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // On success the handle owns fd and closedir closes it; on failure fd must be closed
    // separately.
    DIR* handle = ::fdopendir(fd);
    if (!handle) {
        ::close(fd);
        return false;
    }
    while (dirent* item = ::readdir(handle)) {
        std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        Entry entry{std::move(name), {}};
        // The link itself is examined, not its target, so a link is neither a file nor a directory
        // below and drops out. An entry that vanished since readdir is skipped.
        if (::fstatat(fd, entry.name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(entry.info.st_mode)) files.push_back(std::move(entry));
        else if (S_ISDIR(entry.info.st_mode)) subdirs.push_back(std::move(entry));
    }
    ::closedir(handle);
    // readdir promises no order, so sorting is what makes two walks of the same tree agree.
    auto by_name = [](const Entry& a, const Entry& b) { return a.name < b.name; };
    std::sort(files.begin(), files.end(), by_name);
    std::sort(subdirs.begin(), subdirs.end(), by_name);
    return true;
}

void walk(IgnoreMatcher& matcher, const std::string& absolute, const std::string& relative,
          const std::function<void(const WalkedFile&)>& visit) {
    std::vector<Entry> files, subdirs;
    if (!list_directory(absolute, files, subdirs)) return;
    // At the root the prefix is empty, which keeps a leading slash off the paths; below "src" it
    // is "src/".
    std::string prefix = relative.empty() ? "" : relative + "/";
    for (const Entry& file : files) {
        std::string path = prefix + file.name;
        if (matcher.ignored(path, false)) continue;
        // Seconds are widened to 64 bits before scaling: 2 s and 5 ns become 2000000005.
        WalkedFile walked{std::move(path), static_cast<std::uint64_t>(file.info.st_size),
                          static_cast<std::int64_t>(file.info.st_mtim.tv_sec) * 1'000'000'000 + file.info.st_mtim.tv_nsec};
        visit(walked);
    }
    for (const Entry& dir : subdirs) {
        std::string path = prefix + dir.name;
        // An ignored directory is passed over before it is opened, so nothing beneath it is tested
        // or visited.
        if (matcher.ignored(path, true)) continue;
        walk(matcher, absolute + "/" + dir.name, path, visit);
    }
}

}  // namespace

void walk_files(IgnoreMatcher& matcher, const std::function<void(const WalkedFile&)>& visit) {
    const std::string& root = matcher.root();
    struct stat info {};
    // stat follows links, so the root itself may be a link to a directory.
    if (::stat(root.c_str(), &info) != 0)
        throw std::filesystem::filesystem_error("cannot read the repository", root, std::error_code(errno, std::generic_category()));
    if (!S_ISDIR(info.st_mode))
        throw std::filesystem::filesystem_error("the repository root is not a directory", root,
                                                std::make_error_code(std::errc::not_a_directory));
    walk(matcher, root, "", visit);
}

}  // namespace qmcore
