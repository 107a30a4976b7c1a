#include "codec.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace qm::tarnwick {

namespace {

constexpr int COMPRESSION_LEVEL = 3;
constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One deflate state per thread, reset between texts: setting one up costs more than compressing a
// small source file.
class Deflater {
public:
    Deflater() {
        if (deflateInit(&stream_, COMPRESSION_LEVEL) != Z_OK) throw std::bad_alloc();
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    std::string compress(std::string_view bytes) {
        deflateReset(&stream_);
        std::string out(deflateBound(&stream_, static_cast<uLong>(bytes.size())), '\0');
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream_.avail_in = static_cast<uInt>(bytes.size());
        stream_.next_out = reinterpret_cast<Bytef*>(out.data());
        stream_.avail_out = static_cast<uInt>(out.size());
        if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib compression failed");
        out.resize(stream_.total_out);
        return out;
    }

private:
    z_stream stream_{};
};

class Inflater {
public:
    Inflater() {
        if (inflateInit(&stream_) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Reads one zlib stream into `out`; bytes after its end are ignored. Source text shrinks about
    // five times at this level, so the first guess is usually the last.
    std::optional<DecodeError> decompress(std::string_view bytes, std::string& out) {
        inflateReset(&stream_);
        out.resize(std::max(bytes.size() * 6, std::size_t{256}));
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream_.avail_in = static_cast<uInt>(bytes.size());
        for (;;) {
            std::size_t produced = stream_.total_out;
            if (produced == out.size()) out.resize(out.size() * 2);
            stream_.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
            stream_.avail_out = static_cast<uInt>(out.size() - produced);
            int status = inflate(&stream_, Z_NO_FLUSH);
            if (status == Z_STREAM_END) break;
            if (status == Z_BUF_ERROR && stream_.avail_in == 0 && stream_.avail_out != 0) {
                return DecodeError{"Error -5 while decompressing data: incomplete or truncated stream"};
            }
            if (status != Z_OK && status != Z_BUF_ERROR) {
                return DecodeError{"Error " + std::to_string(status) + " while decompressing data: " +
                                   (stream_.msg ? stream_.msg : "invalid stream")};
            }
        }
        out.resize(stream_.total_out);
        return std::nullopt;
    }

private:
    z_stream stream_{};
};

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

constexpr std::array<signed char, 256> base64_values() {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<signed char>(i);
    return values;
}

// Text as this module writes it (a multiple of four characters, all in the alphabet, padding only
// at the end) decodes four characters at a time; false sends anything else to the lenient decoder.
bool decode_canonical_base64(std::string_view text, std::string& out) {
    static constexpr std::array<signed char, 256> values = base64_values();
    if (text.size() % 4 != 0) return false;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t size = text.size();
    std::size_t pads = (size >= 4 && in[size - 1] == '=') ? (in[size - 2] == '=' ? 2 : 1) : 0;
    std::size_t whole = pads ? size - 4 : size;
    out.resize(size / 4 * 3);
    auto* next = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t i = 0; i < whole; i += 4) {
        int a = values[in[i]], b = values[in[i + 1]], c = values[in[i + 2]], d = values[in[i + 3]];
        if ((a | b | c | d) < 0) return false;
        auto group = static_cast<unsigned int>((a << 18) | (b << 12) | (c << 6) | d);
        *next++ = static_cast<unsigned char>(group >> 16);
        *next++ = static_cast<unsigned char>(group >> 8);
        *next++ = static_cast<unsigned char>(group);
    }
    if (pads) {
        int a = values[in[whole]], b = values[in[whole + 1]];
        int c = pads == 1 ? values[in[whole + 2]] : 0;
        if ((a | b | c) < 0) return false;
        auto group = static_cast<unsigned int>((a << 18) | (b << 12) | (c << 6));
        *next++ = static_cast<unsigned char>(group >> 16);
        if (pads == 1) *next++ = static_cast<unsigned char>(group >> 8);
    }
    out.resize(static_cast<std::size_t>(next - reinterpret_cast<unsigned char*>(out.data())));
    return true;
}

// Lenient in the same places as the host's decoder: characters outside the alphabet are skipped,
// decoding stops at the padding that completes a group, and missing padding is an error.
std::optional<DecodeError> decode_lenient_base64(std::string_view text, std::string& out) {
    static constexpr std::array<signed char, 256> values = base64_values();
    out.clear();
    unsigned int group = 0;
    int group_size = 0;
    int pads = 0;
    for (char c : text) {
        if (c == '=') {
            if (group_size >= 2 && group_size + ++pads >= 4) {
                if (group_size == 2) out.push_back(static_cast<char>(group >> 4));
                if (group_size == 3) {
                    out.push_back(static_cast<char>(group >> 10));
                    out.push_back(static_cast<char>((group >> 2) & 0xFF));
                }
                return std::nullopt;
            }
            continue;
        }
        signed char value = values[static_cast<unsigned char>(c)];
        if (value < 0) continue;
        group = (group << 6) | static_cast<unsigned int>(value);
        if (++group_size == 4) {
            out.push_back(static_cast<char>((group >> 16) & 0xFF));
            out.push_back(static_cast<char>((group >> 8) & 0xFF));
            out.push_back(static_cast<char>(group & 0xFF));
            group = 0;
            group_size = 0;
        }
    }
    if (group_size == 1) {
        std::size_t data_chars = out.size() / 3 * 4 + 1;
        return DecodeError{"Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars) +
                           ") cannot be 1 more than a multiple of 4"};
    }
    if (group_size != 0) return DecodeError{"Incorrect padding"};
    return std::nullopt;
}

std::optional<DecodeError> base64_decode(std::string_view text, std::string& out) {
    if (decode_canonical_base64(text, out)) return std::nullopt;
    return decode_lenient_base64(text, out);
}

const EVP_MD* sha256() {
    // Fetched once: an implicit fetch on every digest costs more than hashing a small file.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) throw std::runtime_error("SHA-256 is not available from OpenSSL");
    return md;
}

}  // namespace

std::string compress_to_base64(std::string_view bytes) {
    thread_local Deflater deflater;
    return base64_encode(deflater.compress(bytes));
}

std::optional<DecodeError> decompress_from_base64(std::string_view ascii, std::string& bytes) {
    thread_local std::string compressed;
    if (auto error = base64_decode(ascii, compressed)) return error;
    thread_local Inflater inflater;
    return inflater.decompress(compressed, bytes);
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha256(), nullptr)) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex(2 * length, '\0');
    for (unsigned int i = 0; i < length; ++i) {
        hex[2 * i] = HEX[digest[i] >> 4];
        hex[2 * i + 1] = HEX[digest[i] & 0xF];
    }
    return hex;
}

std::size_t count_line_feeds(std::string_view bytes) {
    return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

EncodedContent encode_content(std::string_view bytes) {
    return {sha256_hex(bytes), count_line_feeds(bytes), compress_to_base64(bytes)};
}

}  // namespace qm::tarnwick
