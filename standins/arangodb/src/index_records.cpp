#include "index_records.hpp"

#include <algorithm>
#include <cstring>

#include "store.hpp"

namespace arangodb_standin {

std::uint64_t IndexRecords::key_head(std::string_view key) {
    // Keys hold no NUL, so the zeros padding a short key order it before any longer one.
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) head = (head << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    return head;
}

const Entry* IndexRecords::entry_at(const char* record) {
    const Entry* entry;
    std::memcpy(&entry, record, sizeof entry);
    return entry;
}

std::string_view IndexRecords::values_at(const char* record) {
    std::uint32_t size;
    std::memcpy(&size, record + 16, sizeof size);
    return {record + HEAD, size};
}

int IndexRecords::compare(const char* record, const Target& target) {
    if (int c = values_at(record).compare(target.values)) return c;
    std::uint64_t head;
    std::memcpy(&head, record + 8, sizeof head);
    if (head != target.key_head) return head < target.key_head ? -1 : 1;
    return std::string_view(entry_at(record)->key).compare(target.key);
}

IndexRecords::Position IndexRecords::lower_bound(const Target& target, bool values_only) const {
    auto before = [&](const char* record) {
        return values_only ? values_at(record) < target.values : compare(record, target) < 0;
    };
    // Blocks are never empty, so each has a last record to compare with.
    std::size_t low = 0, high = blocks_.size();
    while (low < high) {
        const std::size_t mid = (low + high) / 2;
        const Block& block = blocks_[mid];
        if (before(record_at(block, block.starts.size() - 1))) low = mid + 1;
        else high = mid;
    }
    if (low == blocks_.size()) return {low, 0};
    const Block& block = blocks_[low];
    std::size_t first = 0, last = block.starts.size();
    while (first < last) {
        const std::size_t mid = (first + last) / 2;
        if (before(record_at(block, mid))) first = mid + 1;
        else last = mid;
    }
    return {low, first};
}

void IndexRecords::insert(std::string_view values, const Entry* entry) {
    const Target target{values, key_head(entry->key), entry->key};
    Position at = lower_bound(target, false);
    if (blocks_.empty()) {
        blocks_.emplace_back();
        blocks_.back().bytes.reserve(BLOCK_BYTES);
    } else if (at.block == blocks_.size()) {
        at = {blocks_.size() - 1, blocks_.back().starts.size()};
    }
    Block& block = blocks_[at.block];
    const bool appended = at.block + 1 == blocks_.size() && at.record == block.starts.size();
    const std::size_t size = HEAD + values.size();
    const std::size_t offset = at.record < block.starts.size() ? block.starts[at.record] : block.bytes.size();

    block.bytes.insert(block.bytes.begin() + static_cast<std::ptrdiff_t>(offset), size, '\0');
    char* record = block.bytes.data() + offset;
    const auto text_size = static_cast<std::uint32_t>(values.size());
    std::memcpy(record, &entry, sizeof entry);
    std::memcpy(record + 8, &target.key_head, sizeof target.key_head);
    std::memcpy(record + 16, &text_size, sizeof text_size);
    std::memcpy(record + HEAD, values.data(), values.size());
    block.starts.insert(block.starts.begin() + static_cast<std::ptrdiff_t>(at.record), static_cast<std::uint32_t>(offset));
    for (std::size_t i = at.record + 1; i < block.starts.size(); ++i) block.starts[i] += static_cast<std::uint32_t>(size);
    ++size_;

    if (block.bytes.size() > BLOCK_BYTES && block.starts.size() > 1) {
        // Entries added in order fill each block before the next: a block split at the end of
        // the index keeps all but the new record, where splitting in half would leave every
        // block half empty.
        split(at.block, appended ? block.starts.size() - 1 : block.starts.size() / 2);
    }
}

// Records [0, at) stay, [at, end) move to a new block after it; both get buffers of the block
// size, so a buffer that grew past it while it took one record too many does not stay that large.
void IndexRecords::split(std::size_t index, std::size_t at) {
    Block& block = blocks_[index];
    const std::uint32_t cut = block.starts[at];
    Block low, high;
    low.bytes.reserve(std::max<std::size_t>(BLOCK_BYTES, cut));
    low.bytes.assign(block.bytes.begin(), block.bytes.begin() + cut);
    low.starts.assign(block.starts.begin(), block.starts.begin() + static_cast<std::ptrdiff_t>(at));
    high.bytes.reserve(std::max<std::size_t>(BLOCK_BYTES, block.bytes.size() - cut));
    high.bytes.assign(block.bytes.begin() + cut, block.bytes.end());
    high.starts.reserve(block.starts.size() - at);
    for (std::size_t i = at; i < block.starts.size(); ++i) high.starts.push_back(block.starts[i] - cut);
    block = std::move(low);
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(high));
}

bool IndexRecords::erase(std::string_view values, const Entry* entry) {
    const Target target{values, key_head(entry->key), entry->key};
    const Position at = lower_bound(target, false);
    if (at.block == blocks_.size()) return false;
    Block& block = blocks_[at.block];
    const char* record = record_at(block, at.record);
    if (entry_at(record) != entry || values_at(record) != values) return false;

    const std::size_t size = HEAD + values.size();
    const std::size_t offset = block.starts[at.record];
    block.bytes.erase(block.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      block.bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
    block.starts.erase(block.starts.begin() + static_cast<std::ptrdiff_t>(at.record));
    for (std::size_t i = at.record; i < block.starts.size(); ++i) block.starts[i] -= static_cast<std::uint32_t>(size);
    --size_;
    if (block.starts.empty()) blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(at.block));
    else merge_if_small(at.block);
    return true;
}

// A block that removals left a quarter full takes in its successor when both fit in one, so the
// blocks of an index that shrank do not stay mostly empty.
void IndexRecords::merge_if_small(std::size_t index) {
    if (blocks_[index].bytes.size() > BLOCK_BYTES / 4) return;
    if (index + 1 == blocks_.size()) {
        if (index == 0) return;
        --index;  // the last block goes into the one before it
    }
    Block& block = blocks_[index];
    Block& next = blocks_[index + 1];
    if (block.bytes.size() + next.bytes.size() > BLOCK_BYTES) return;
    const auto shift = static_cast<std::uint32_t>(block.bytes.size());
    block.bytes.insert(block.bytes.end(), next.bytes.begin(), next.bytes.end());
    for (std::uint32_t start : next.starts) block.starts.push_back(start + shift);
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(index) + 1);
}

void IndexRecords::collect(std::string_view prefix, std::vector<const Entry*>& out) const {
    const Position from = lower_bound(Target{prefix, 0, {}}, true);
    for (std::size_t b = from.block; b < blocks_.size(); ++b) {
        const Block& block = blocks_[b];
        for (std::size_t i = b == from.block ? from.record : 0; i < block.starts.size(); ++i) {
            const char* record = record_at(block, i);
            if (!values_at(record).starts_with(prefix)) return;
            out.push_back(entry_at(record));
        }
    }
}

std::size_t IndexRecords::count(std::string_view prefix, std::size_t cap) const {
    std::size_t found = 0;
    const Position from = lower_bound(Target{prefix, 0, {}}, true);
    for (std::size_t b = from.block; b < blocks_.size(); ++b) {
        const Block& block = blocks_[b];
        for (std::size_t i = b == from.block ? from.record : 0; i < block.starts.size(); ++i) {
            if (found >= cap || !values_at(record_at(block, i)).starts_with(prefix)) return found;
            ++found;
        }
    }
    return found;
}

const Entry* IndexRecords::other_than(std::string_view values, std::string_view key) const {
    const Position from = lower_bound(Target{values, 0, {}}, true);
    for (std::size_t b = from.block; b < blocks_.size(); ++b) {
        const Block& block = blocks_[b];
        for (std::size_t i = b == from.block ? from.record : 0; i < block.starts.size(); ++i) {
            const char* record = record_at(block, i);
            if (values_at(record) != values) return nullptr;
            if (entry_at(record)->key != key) return entry_at(record);
        }
    }
    return nullptr;
}

}  // namespace arangodb_standin
