// Reading files named inside a repository. Between the walk's look at an entry and the read, the
// entry may be replaced: a symbolic link in its place is never followed (it could point anywhere
// on the machine) and anything but a regular file is refused, so a FIFO or device cannot block
// or feed the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace qmcore {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Hands the content of the regular file at `path` to `consume` in pieces, at most `limit` bytes
// in all. Throws std::filesystem::filesystem_error when it cannot be opened or read.
void read_file_bytes(const std::string& path, std::uint64_t limit, const std::function<void(std::string_view)>& consume);

// The whole content of the regular file at `path`; "" when it cannot be read, is not a regular
// file, or has grown beyond `limit` bytes since its size was checked.
std::string read_regular_file(const std::string& path, std::uint64_t limit = kNoLimit);
// The same for `name` inside the directory open as `dir_fd`.
std::string read_regular_file_at(int dir_fd, const char* name, std::uint64_t limit = kNoLimit);

}  // namespace qmcore
