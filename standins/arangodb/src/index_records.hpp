#pragma once
// The entries of a secondary index, ordered by (values text, document key), kept as records laid
// back to back in blocks of a few kilobytes. A tree node per entry cost about 160 bytes before its
// text; here an entry costs its text and 24 bytes, and an index of a million entries is a few
// thousand allocations rather than a million.
#include <cstdint>
#include <string_view>
#include <vector>

namespace arangodb_standin {

struct Entry;

class IndexRecords {
public:
    void insert(std::string_view values, const Entry* entry);
    // Removes the record of exactly these values and entry; false when there is none.
    bool erase(std::string_view values, const Entry* entry);
    // The entries whose values text starts with `prefix`, in order.
    void collect(std::string_view prefix, std::vector<const Entry*>& out) const;
    // How many entries collect() would give, counted no further than `cap`.
    std::size_t count(std::string_view prefix, std::size_t cap) const;
    // The first entry whose values text equals `values` and whose key is not `key`, if any.
    const Entry* other_than(std::string_view values, std::string_view key) const;
    std::size_t size() const { return size_; }

private:
    // A record: the entry pointer, the first eight key bytes (big-endian, so that comparing them
    // as numbers orders as the texts do and ties rarely reach the entry), the text size, the text.
    static constexpr std::size_t HEAD = 8 + 8 + 4;
    // Blocks split past this size: large enough that a million entries make few blocks, small
    // enough that inserting into one moves little memory.
    static constexpr std::size_t BLOCK_BYTES = 4096;

    struct Block {
        std::vector<char> bytes;
        std::vector<std::uint32_t> starts;  // where each record begins, in order
    };
    struct Target {
        std::string_view values;
        std::uint64_t key_head;
        std::string_view key;
    };
    struct Position {
        std::size_t block;
        std::size_t record;
    };

    static std::uint64_t key_head(std::string_view key);
    static const Entry* entry_at(const char* record);
    static std::string_view values_at(const char* record);
    static int compare(const char* record, const Target& target);
    static const char* record_at(const Block& block, std::size_t i) { return block.bytes.data() + block.starts[i]; }

    // The first record not ordered before the target; with `values_only`, the first whose values
    // are not before target.values.
    Position lower_bound(const Target& target, bool values_only) const;
    void split(std::size_t block, std::size_t at);
    void merge_if_small(std::size_t block);

    std::vector<Block> blocks_;
    std::size_t size_ = 0;
};

}  // namespace arangodb_standin
