// The complete-access layout of an object as any slave's entry descriptions make it: the first
// byte is the last subindex, then five bytes per subindex (whether it is described, its bit
// length, data type and access). A layout that succeeds places every entry of bits with read
// access inside the upload image's bits and every one with write access inside the download
// image's, no two entries of one image on the same bit, and each entry of more than 7 bits that
// is no gap on a byte boundary.
#include "protocols/coe/coe_od.h"
#include "tarn/tarn_coe_od.h"
#include "tarn/tarn_result.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr std::uint16_t kRead = 0x07;
constexpr std::uint16_t kWrite = 0x38;

// Marks the entry's bits in the image's map; false when one is outside it or taken already.
bool take(std::vector<bool>& bits, std::uint32_t offset, std::uint32_t length)
{
    if (std::uint64_t{offset} + length > bits.size()) {
        return false;
    }
    for (std::uint32_t i = offset; i < offset + length; ++i) {
        if (bits[i]) {
            return false;
        }
        bits[i] = true;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    char text[1] = {'\0'};
    const std::size_t described = (size - 1) / 5;
    std::vector<TARN_COE_OD_ENTRY> entries(described + 1);
    std::vector<TARN_COE_OD_ENTRY*> slots(described + 1, nullptr);
    for (std::size_t s = 1; s <= described; ++s) {
        const std::uint8_t* d = data + 1 + 5 * (s - 1);
        TARN_COE_OD_ENTRY& e = entries[s];
        e.description = (d[0] & 1) != 0 ? text : nullptr;
        e.bit_length = static_cast<std::uint16_t>(d[1] | d[2] << 8);
        e.data_type = d[3] % 4 == 0 ? 0 : d[3];
        e.object_access = d[4];
        e.read_offset = 0xFFFFFFFFu;
        e.write_offset = 0xFFFFFFFFu;
        if ((d[0] & 2) == 0) {
            slots[s] = &e;
        }
    }
    TARN_COE_OD_OBJECT object{};
    object.entries = slots.data();
    object.entry_slots = static_cast<std::uint16_t>(slots.size());
    object.last_subindex = data[0];
    std::uint32_t write_bits = 0;
    std::uint32_t read_bits = 0;
    if (coe_od_place_entries(&object, &write_bits, &read_bits) != TARN_S_OK) {
        return 0;
    }
    if (object.last_subindex >= slots.size()) {
        std::abort(); // a subindex without a record was laid out
    }
    std::vector<bool> read_map(read_bits);
    std::vector<bool> write_map(write_bits);
    for (std::size_t s = 1; s <= object.last_subindex; ++s) {
        const TARN_COE_OD_ENTRY& e = entries[s];
        if (e.bit_length == 0) {
            continue;
        }
        const bool aligned = e.bit_length <= 7 || e.data_type == 0;
        if ((e.object_access & kRead) != 0 &&
            (!take(read_map, e.read_offset, e.bit_length) || (!aligned && e.read_offset % 8 != 0))) {
            std::abort();
        }
        if ((e.object_access & kWrite) != 0 && (!take(write_map, e.write_offset, e.bit_length) ||
                                                (!aligned && e.write_offset % 8 != 0))) {
            std::abort();
        }
    }
    return 0;
}
