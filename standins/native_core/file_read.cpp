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

[[noreturn]] void fail(const std::string& path, std::error_code error) {
    throw std::filesystem::filesystem_error("cannot read file", path, error);
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

void read_file_bytes(const std::string& path, std::uint64_t limit, const std::function<void(std::string_view)>& consume) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (file.fd < 0) fail(path, last_error());
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) fail(path, last_error());
    if (!S_ISREG(info.st_mode)) fail(path, std::make_error_code(std::errc::invalid_argument));
    char buffer[1 << 16];
    for (std::uint64_t left = limit; left > 0;) {
        ssize_t got = ::read(file.fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, left)));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(path, last_error());
        if (got == 0) break;
        consume(std::string_view(buffer, static_cast<std::size_t>(got)));
        left -= static_cast<std::uint64_t>(got);
    }
}

std::string read_regular_file(const std::string& path, std::uint64_t limit) {
    std::string content;
    // One byte past the limit tells a file that grew from one that did not.
    std::uint64_t reach = limit == kNoLimit ? limit : limit + 1;
    try {
        read_file_bytes(path, reach, [&content](std::string_view piece) { content.append(piece); });
    } catch (const std::filesystem::filesystem_error&) {
        return {};
    }
    if (content.size() > limit) return {};
    return content;
}

}  // namespace qmcore
