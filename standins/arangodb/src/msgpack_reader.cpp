// Stored documents are MessagePack written by Json::to_msgpack, and every read unpacks one. The
// library's reader appends strings one byte at a time through its input adapter, which made
// unpacking the larger part of a read; this one copies each string at once and fills each
// container in place at its final size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "errors.hpp"
#include "value.hpp"

namespace arangodb_standin {

namespace {

class MsgpackReader {
public:
    explicit MsgpackReader(std::string_view bytes)
        : at_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(at_ + bytes.size()) {}

    // Iterative, so the nesting depth of a document never reaches the stack.
    Json read() {
        Json root;
        Json* slot = &root;
        while (true) {
            read_into(*slot);
            slot = next_slot();
            if (!slot) break;
        }
        if (at_ != end_) fail("trailing bytes");
        return root;
    }

private:
    struct Open {
        Json* container;
        std::size_t remaining;
    };

    [[noreturn]] static void fail(const char* what) {
        throw ArangoError(500, err::internal, std::string("stored document is corrupt: ") + what);
    }

    void need(std::size_t n) const {
        if (static_cast<std::size_t>(end_ - at_) < n) fail("truncated");
    }

    template <typename T>
    T big_endian() {
        need(sizeof(T));
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | at_[i]);
        at_ += sizeof(T);
        return v;
    }

    std::string_view bytes(std::size_t n) {
        need(n);
        std::string_view out(reinterpret_cast<const char*>(at_), n);
        at_ += n;
        return out;
    }

    std::string_view string_of(unsigned char head) {
        if ((head & 0xE0) == 0xA0) return bytes(head & 0x1F);
        switch (head) {
            case 0xD9: return bytes(big_endian<std::uint8_t>());
            case 0xDA: return bytes(big_endian<std::uint16_t>());
            case 0xDB: return bytes(big_endian<std::uint32_t>());
            default: fail("a member name is not a string");
        }
    }

    // A count larger than the bytes left could only come from a corrupt header; refusing it keeps
    // such a header from reserving gigabytes.
    std::size_t checked_count(std::size_t n, std::size_t min_bytes_each) const {
        if (n > static_cast<std::size_t>(end_ - at_) / min_bytes_each) fail("count exceeds the data");
        return n;
    }

    void open_array(Json& slot, std::size_t n) {
        slot = Json::array();
        slot.get_ref<Json::array_t&>().reserve(checked_count(n, 1));
        if (n) open_.push_back(Open{&slot, n});
    }

    void open_object(Json& slot, std::size_t n) {
        slot = Json::object();
        slot.get_ref<Json::object_t&>().reserve(checked_count(n, 2));
        if (n) open_.push_back(Open{&slot, n});
    }

    static float to_float(std::uint32_t bits) {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    static double to_double(std::uint64_t bits) {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

    // The integer kinds match the library's reader: unsigned formats give unsigned numbers.
    void read_into(Json& slot) {
        need(1);
        const unsigned char head = *at_++;
        if (head <= 0x7F) { slot = Json(static_cast<std::uint64_t>(head)); return; }
        if (head >= 0xE0) { slot = Json(static_cast<std::int64_t>(static_cast<std::int8_t>(head))); return; }
        if ((head & 0xF0) == 0x80) return open_object(slot, head & 0x0F);
        if ((head & 0xF0) == 0x90) return open_array(slot, head & 0x0F);
        if ((head & 0xE0) == 0xA0) { slot = Json(std::string(bytes(head & 0x1F))); return; }
        switch (head) {
            case 0xC0: slot = Json(); return;
            case 0xC2: slot = Json(false); return;
            case 0xC3: slot = Json(true); return;
            case 0xCA: slot = Json(static_cast<double>(to_float(big_endian<std::uint32_t>()))); return;
            case 0xCB: slot = Json(to_double(big_endian<std::uint64_t>())); return;
            case 0xCC: slot = Json(static_cast<std::uint64_t>(big_endian<std::uint8_t>())); return;
            case 0xCD: slot = Json(static_cast<std::uint64_t>(big_endian<std::uint16_t>())); return;
            case 0xCE: slot = Json(static_cast<std::uint64_t>(big_endian<std::uint32_t>())); return;
            case 0xCF: slot = Json(big_endian<std::uint64_t>()); return;
            case 0xD0: slot = Json(static_cast<std::int64_t>(static_cast<std::int8_t>(big_endian<std::uint8_t>()))); return;
            case 0xD1: slot = Json(static_cast<std::int64_t>(static_cast<std::int16_t>(big_endian<std::uint16_t>()))); return;
            case 0xD2: slot = Json(static_cast<std::int64_t>(static_cast<std::int32_t>(big_endian<std::uint32_t>()))); return;
            case 0xD3: slot = Json(static_cast<std::int64_t>(big_endian<std::uint64_t>())); return;
            case 0xD9: case 0xDA: case 0xDB: slot = Json(std::string(string_of(head))); return;
            case 0xDC: return open_array(slot, big_endian<std::uint16_t>());
            case 0xDD: return open_array(slot, big_endian<std::uint32_t>());
            case 0xDE: return open_object(slot, big_endian<std::uint16_t>());
            case 0xDF: return open_object(slot, big_endian<std::uint32_t>());
            default: fail("unknown type byte");
        }
    }

    // Where the next value goes: a fresh element of the innermost open container, or none once
    // the root is complete. Containers were reserved at their final size, so the elements (and
    // the pointers to them kept in open_) never move.
    Json* next_slot() {
        while (!open_.empty()) {
            Open& top = open_.back();
            if (top.remaining == 0) {
                open_.pop_back();
                continue;
            }
            --top.remaining;
            if (top.container->is_array()) {
                auto& items = top.container->get_ref<Json::array_t&>();
                items.emplace_back();
                return &items.back();
            }
            need(1);
            const unsigned char head = *at_++;
            auto& members = top.container->get_ref<Json::object_t&>();
            members.emplace_back(std::string(string_of(head)), Json());
            return &members.back().second;
        }
        return nullptr;
    }

    const unsigned char* at_;
    const unsigned char* end_;
    std::vector<Open> open_;
};

}  // namespace

Json parse_msgpack(std::string_view bytes) { return MsgpackReader(bytes).read(); }

}  // namespace arangodb_standin
