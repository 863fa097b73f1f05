// Where the entries of a prepared object stand in its complete-access images.
#include "protocols/coe/coe_od.h"
#include "tarn/tarn_coe_od.h"
#include "tarn/tarn_result.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

// One entry of a test object, written as {bits, data type, access}. A data type of 0 makes it a
// gap, so {8, 0, kRw} may start in the middle of a byte while {8, 5, kRw} may not.
struct Spec {
    std::uint16_t bits;
    std::uint16_t data_type;
    std::uint16_t access; // bits 0-2 read, 3-5 write
};

// An object with entries 1.. as given (subindex 0 without a record, as it is not laid out).
class Object {
public:
    // Spec s - 1 becomes subindex s. Both vectors get their full size here and do not grow later,
    // so the addresses kept in slots_ and object_ stay valid; slot 0 stays null.
    explicit Object(const std::vector<Spec>& specs)
        : entries_(specs.size() + 1), slots_(specs.size() + 1, nullptr)
    {
        for (std::size_t s = 1; s <= specs.size(); ++s) {
            TARN_COE_OD_ENTRY& e = entries_[s];
            // A description that is not null, though empty, makes the entry count as described;
            // the last test sets it to null to get the incomplete-entry error.
            e.description = text_;
            e.bit_length = specs[s - 1].bits;
            e.data_type = specs[s - 1].data_type;
            e.object_access = specs[s - 1].access;
            slots_[s] = &e;
        }
        object_.entries = slots_.data();
        object_.entry_slots = static_cast<std::uint16_t>(slots_.size());
        object_.last_subindex = static_cast<std::uint8_t>(specs.size());
    }
    TARN_COE_OD_OBJECT* get() { return &object_; }
    TARN_COE_OD_ENTRY& entry(std::size_t s) { return entries_[s]; }
    // Clears the slot but leaves last_subindex alone, so the object still claims a subindex that
    // has no record.
    void drop(std::size_t s) { slots_[s] = nullptr; }

private:
    char text_[1] = {'\0'};
    std::vector<TARN_COE_OD_ENTRY> entries_;
    std::vector<TARN_COE_OD_ENTRY*> slots_;
    TARN_COE_OD_OBJECT object_{};
};

// kRo and kWo serve twice: as the access of a Spec and as the masks that pick the read and write
// bits when the offsets are collected.
constexpr std::uint16_t kRw = 0x3F;
constexpr std::uint16_t kRo = 0x07;
constexpr std::uint16_t kWo = 0x38;

TEST(CoeOdLayout, EntriesFollowBitByBitAndLongOnesStartOnAByte)
{
    struct Case {
        const char* name;
        std::vector<Spec> specs;
        std::vector<std::uint32_t> read_offsets; // of the readable entries, in order
        std::vector<std::uint32_t> write_offsets;
        std::uint32_t read_bits;
        std::uint32_t write_bits;
    };
    // In the case with separate images, the read image takes 8 bits at 0, 1 bit at 8 and 32 bits
    // at the next byte, 16, which makes 48 bits. The write image takes 16 bits at 0, 1 bit at 16
    // and 32 bits at 24, which makes 56.
    const Case cases[] = {
        {"1, 1, 16 bits", {{1, 1, kRw}, {1, 1, kRw}, {16, 6, kRw}}, {0, 1, 8}, {0, 1, 8}, 24, 24},
        {"8 bits after 1 bit", {{1, 1, kRw}, {8, 5, kRw}}, {0, 8}, {0, 8}, 16, 16},
        {"a gap of 8 bits is not aligned", {{1, 1, kRw}, {8, 0, kRw}}, {0, 1}, {0, 1}, 9, 9},
        {"7 bits are not aligned", {{1, 1, kRw}, {7, 5, kRw}}, {0, 1}, {0, 1}, 8, 8},
        {"each image has its own entries",
         {{8, 5, kRo}, {16, 6, kWo}, {1, 1, kRw}, {32, 7, kRw}},
         {0, 8, 16},
         {0, 16, 24},
         48,
         56},
        {"an entry of no bits takes no room", {{8, 5, kRw}, {0, 5, kRw}, {8, 5, kRw}}, {0, 8},
         {0, 8}, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Object object(c.specs);
        std::uint32_t write_bits = 0;
        std::uint32_t read_bits = 0;
        ASSERT_EQ(coe_od_place_entries(object.get(), &write_bits, &read_bits), TARN_S_OK);
        EXPECT_EQ(read_bits, c.read_bits);
        EXPECT_EQ(write_bits, c.write_bits);
        std::vector<std::uint32_t> reads;
        std::vector<std::uint32_t> writes;
        for (std::size_t s = 1; s <= c.specs.size(); ++s) {
            const TARN_COE_OD_ENTRY& e = object.entry(s);
            // Entries of no bits are left out, as the expected lists hold offsets only for entries
            // that take room.
            if (e.bit_length != 0 && (e.object_access & kRo) != 0) {
                reads.push_back(e.read_offset);
            }
            if (e.bit_length != 0 && (e.object_access & kWo) != 0) {
                writes.push_back(e.write_offset);
            }
        }
        EXPECT_EQ(reads, c.read_offsets);
        EXPECT_EQ(writes, c.write_offsets);
    }
}

TEST(CoeOdLayout, AnObjectWithoutEveryEntryIsNotLaidOut)
{
    // No specs give last_subindex 0, which is refused as an invalid argument and not as an
    // incomplete entry.
    Object none({});
    std::uint32_t write_bits = 0;
    std::uint32_t read_bits = 0;
    EXPECT_EQ(coe_od_place_entries(none.get(), &write_bits, &read_bits), TARN_E_INVALID_ARGUMENTS);
    Object missing({{8, 5, kRw}, {8, 5, kRw}});
    missing.drop(2);
    EXPECT_EQ(coe_od_place_entries(missing.get(), &write_bits, &read_bits),
              TARN_E_COE_INCOMPLETE_ENTRY);
    Object undescribed({{8, 5, kRw}});
    undescribed.entry(1).description = nullptr;
    EXPECT_EQ(coe_od_place_entries(undescribed.get(), &write_bits, &read_bits),
              TARN_E_COE_INCOMPLETE_ENTRY);
}

} // namespace
