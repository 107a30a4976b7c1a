#include "file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qmcore {

namespace {

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads the regular file `name` (relative to `dir_fd`, or absolute with AT_FDCWD). A missing
// ignore file is the common case, so failures are returned, not thrown.
std::error_code read_at(int dir_fd, const char* name, std::uint64_t limit, const std::function<void(std::string_view)>& consume) {
    auto error = [] { return std::error_code(errno, std::generic_category()); };
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    Descriptor file{::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (file.fd < 0) return error();
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return error();
    if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    char buffer[1 << 16];
    for (std::uint64_t left = limit; left > 0;) {
        ssize_t got = ::read(file.fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, left)));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return error();
        if (got == 0) break;
        consume(std::string_view(buffer, static_cast<std::size_t>(got)));
        left -= static_cast<std::uint64_t>(got);
    }
    return {};
}

}  // namespace

void read_file_bytes(const std::string& path, std::uint64_t limit, const std::function<void(std::string_view)>& consume) {
    if (std::error_code error = read_at(AT_FDCWD, path.c_str(), limit, consume))
        throw std::filesystem::filesystem_error("cannot read file", path, error);
}

std::string read_regular_file_at(int dir_fd, const char* name, std::uint64_t limit) {
    std::string content;
    // One byte past the limit tells a file that grew from one that did not.
    std::uint64_t reach = limit == kNoLimit ? limit : limit + 1;
    if (read_at(dir_fd, name, reach, [&content](std::string_view piece) { content.append(piece); })) return {};
    if (content.size() > limit) return {};
    return content;
}

std::string read_regular_file(const std::string& path, std::uint64_t limit) {
    return read_regular_file_at(AT_FDCWD, path.c_str(), limit);
}

}  // namespace qmcore
