// The ring of slots of the data logger on frames of the test's own: where each slot goes, what
// it holds, the cut of long frames, the time stamps of the slot after it, and that nothing is
// written past the caller's buffer.
#include "diagnostics/datalogger/datalogger.h"
#include "pktdrv/pktdrv.h"
#include "tarn/tarn_datalogger.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr std::uint32_t kSlot = TARN_DATALOGGER_SLOT_BYTES;
constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kGuardByte = 0xEE;

std::uint64_t u64_at(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

std::uint16_t u16_at(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// A caller's buffer of size bytes with a guard behind it, 8-byte aligned.
struct Ring {
    explicit Ring(std::uint32_t bytes_size)
        : words((bytes_size + kGuard + 7) / 8 + 1, 0), size(bytes_size)
    {
        std::memset(bytes() + size, kGuardByte, kGuard);
        record = TARN_DATALOGGER_RECORD{0, bytes(), size, 0, 0};
    }
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(words.data()); }
    bool guard_intact()
    {
        for (std::size_t i = 0; i < kGuard; ++i) {
            if (bytes()[size + i] != kGuardByte) {
                return false;
            }
        }
        return true;
    }
    std::vector<std::uint64_t> words;
    std::uint32_t size;
    TARN_DATALOGGER_RECORD record;
};

// A frame of n bytes counting up from first, in one buffer or split over several.
struct Frame {
    Frame(std::size_t n, std::uint8_t first, std::size_t pieces = 1) : data(n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            data[i] = static_cast<std::uint8_t>(first + i);
        }
        buffers.resize(pieces);
        std::size_t at = 0;
        for (std::size_t p = 0; p < pieces; ++p) {
            const std::size_t len = p + 1 == pieces ? n - at : n / pieces;
            buffers[p] = TARN_FRAME_BUFFER{static_cast<std::uint32_t>(len),
                                           static_cast<std::uint32_t>(len),
                                           0,
                                           p + 1 < pieces ? &buffers[p + 1] : nullptr,
                                           nullptr,
                                           nullptr,
                                           data.data() + at};
            at += len;
        }
    }
    const TARN_FRAME_BUFFER* chain() const { return &buffers[0]; }
    std::vector<std::uint8_t> data;
    std::vector<TARN_FRAME_BUFFER> buffers;
};

TEST(DataloggerSlots, ASlotHoldsStampLengthFrameDirectionAndChannel)
{
    Ring ring(4 * kSlot);
    const Frame frame(60, 0x10, 3);
    EXPECT_FALSE(datalogger_write_slot(&ring.record, frame.chain(), 1, 2, 0x1122334455667788ull));
    const std::uint8_t* slot = ring.bytes();
    EXPECT_EQ(u64_at(slot), 0x1122334455667788ull);
    EXPECT_EQ(u16_at(slot + 8), 64u);
    EXPECT_EQ(std::memcmp(slot + 10, frame.data.data(), 60), 0);
    EXPECT_EQ(slot[70], 0u);
    EXPECT_EQ(slot[71], 1u);
    EXPECT_EQ(u16_at(slot + 72), 2u);
    EXPECT_EQ(ring.record.offset, kSlot);
}

TEST(DataloggerSlots, AttachedPartsFollowTheirBuffer)
{
    Ring ring(4 * kSlot);
    std::uint8_t head[4] = {1, 2, 3, 4};
    std::uint8_t tail[3] = {5, 6, 7};
    std::uint8_t last[2] = {8, 9};
    TARN_FRAME_BUFFER attached{3, 3, TARN_FRAME_FLAG_ATTACHED, nullptr, nullptr, nullptr, tail};
    TARN_FRAME_BUFFER second{2, 2, 0, nullptr, nullptr, nullptr, last};
    TARN_FRAME_BUFFER first{4, 4, 0, &second, &attached, nullptr, head};
    datalogger_write_slot(&ring.record, &first, 0, 0, 1);
    const std::uint8_t want[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(u16_at(ring.bytes() + 8), 9u + 4u);
    EXPECT_EQ(std::memcmp(ring.bytes() + 10, want, sizeof(want)), 0);
}

TEST(DataloggerSlots, ALongFrameIsCutTo1500Bytes)
{
    Ring ring(3 * kSlot);
    const Frame frame(1600, 0, 2);
    datalogger_write_slot(&ring.record, frame.chain(), 0, 1, 5);
    EXPECT_EQ(u16_at(ring.bytes() + 8), 1504u);
    EXPECT_EQ(std::memcmp(ring.bytes() + 10, frame.data.data(), 1500), 0);
    EXPECT_EQ(ring.bytes()[1511], 0u); // the direction behind the cut
    EXPECT_EQ(u16_at(ring.bytes() + 1512), 1u);
}

TEST(DataloggerSlots, WhereEachSlotGoesInRingsOfEverySize)
{
    struct Case {
        std::uint32_t size;
        std::vector<std::uint32_t> offsets; // of the first frames
    };
    const Case cases[] = {
        {3 * kSlot, {0, kSlot, 0, kSlot}},         // exactly three slots hold two
        {3 * kSlot + 1, {0, kSlot, 2 * kSlot, 0}}, // one byte more, three
        {TARN_DATALOGGER_MIN_BUFFER, {0, 0, 0}},   // the smallest: one slot
        {2 * kSlot + 4, {0, kSlot, 0}},            // a partial slot at the end stays unused
    };
    for (const Case& c : cases) {
        Ring ring(c.size);
        const Frame frame(100, 7);
        std::uint64_t stamp = 0;
        for (std::uint32_t want : c.offsets) {
            datalogger_write_slot(&ring.record, frame.chain(), 0, 0, ++stamp);
            EXPECT_EQ(u64_at(ring.bytes() + want), stamp) << c.size << " frame " << stamp;
            EXPECT_EQ(ring.record.offset, want + kSlot) << c.size << " frame " << stamp;
        }
        EXPECT_TRUE(ring.guard_intact()) << c.size;
    }
}

TEST(DataloggerSlots, TheSlotAfterIsClearedAndAnUntakenOneIsReported)
{
    Ring ring(4 * kSlot); // three slots
    const Frame frame(80, 1);
    // A consumer that takes nothing: the ring comes round onto its first slot.
    EXPECT_FALSE(datalogger_write_slot(&ring.record, frame.chain(), 0, 0, 11));
    EXPECT_EQ(u64_at(ring.bytes()), 11u);
    EXPECT_FALSE(datalogger_write_slot(&ring.record, frame.chain(), 0, 0, 12));
    // The third slot's writing finds the first (its next) untaken, and clears it.
    EXPECT_TRUE(datalogger_write_slot(&ring.record, frame.chain(), 0, 0, 13));
    EXPECT_EQ(u64_at(ring.bytes()), 0u);
    // A consumer that took the second slot: writing the first again finds it free.
    std::memset(ring.bytes() + kSlot, 0, 8);
    EXPECT_FALSE(datalogger_write_slot(&ring.record, frame.chain(), 0, 0, 14));
    EXPECT_EQ(u64_at(ring.bytes()), 14u);
}

TEST(DataloggerSlots, NothingIsWrittenPastTheBuffer)
{
    // Rings whose last slot ends a few bytes before their end: the next slot's stamp would lie
    // past the buffer if the slot after the last were taken to be there.
    for (std::uint32_t size :
         {2 * kSlot + 1, 2 * kSlot + 4, 2 * kSlot + 7, 3 * kSlot - 1, TARN_DATALOGGER_MIN_BUFFER}) {
        Ring ring(size);
        const Frame frame(1514, 3);
        for (int i = 0; i < 7; ++i) {
            datalogger_write_slot(&ring.record, frame.chain(), 1, 0, 1);
        }
        EXPECT_TRUE(ring.guard_intact()) << size;
    }
}

} // namespace
