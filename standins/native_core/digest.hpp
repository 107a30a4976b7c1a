// SHA-256 through OpenSSL, as lower-case hex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace qmcore {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    std::string hex();  // finishes the digest

private:
    evp_md_ctx_st* context_;
};

std::string sha256_hex(std::string_view bytes);

// The digest of a regular file's content, never read through a symbolic link; throws
// std::filesystem::filesystem_error when unreadable.
std::string sha256_file_hex(const std::string& path);

}  // namespace qmcore
