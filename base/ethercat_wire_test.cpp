/*
 * Checks the frame and datagram writers byte for byte against hand-written bytes, and the reader
 * at the edges of a frame. The writers get buffers with known contents, so a byte that must stay
 * untouched is checked too. The reader runs over a table of frame lengths and length words, with
 * the datagram placed right behind the frame header.
 */
#include "base/ethercat_wire.h"

#include <array>
#include <gtest/gtest.h>

namespace tarn::base {
namespace {

TEST(EthercatWireTest, FrameHeaderIsBroadcastFromZeroWithLengthAndType)
{
    std::array<std::uint8_t, FRAME_HEADER_SIZE> frame{};
    // The EtherCAT header word is 0x000E | 1 << 12 = 0x100E, stored low byte first as 0x0E, 0x10.
    write_frame_header(frame.data(), 0x0E);
    const std::array<std::uint8_t, FRAME_HEADER_SIZE> expected = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x88, 0xA4, 0x0E, 0x10};
    EXPECT_EQ(frame, expected);
    EXPECT_TRUE(is_ethercat_frame(frame.data(), frame.size()));
    EXPECT_FALSE(is_ethercat_frame(frame.data(), frame.size() - 1));
    frame[15] = 0x20; // type 2 carries no datagrams
    EXPECT_FALSE(is_ethercat_frame(frame.data(), frame.size()));
}

TEST(EthercatWireTest, DatagramHeaderKeepsTheIndexAndSetsMoreFollows)
{
    std::array<std::uint8_t, DATAGRAM_HEADER_SIZE> header;
    header.fill(0x5A);
    // The length word is 2 | 0x8000 = 0x8002, stored as 0x02, 0x80; the 0x5A at byte 1 stays
    // because the writer skips the index.
    write_datagram_header(header.data(), FPRD, 0x01301001u, 2, true);
    const std::array<std::uint8_t, DATAGRAM_HEADER_SIZE> expected = {0x04, 0x5A, 0x01, 0x10, 0x30,
                                                                     0x01, 0x02, 0x80, 0x00, 0x00};
    EXPECT_EQ(header, expected);
}

// Reading a datagram: the cases at the edge of the frame.
TEST(EthercatWireTest, ReadDatagramStopsAtTruncation)
{
    struct Case {
        const char* name;
        std::size_t frame_length;
        std::uint16_t length_word;
        bool readable;
    };
    const Case cases[] = {
        {"exactly fits", 16 + 12 + 4, 0x0004, true},
        {"data one byte short", 16 + 12 + 3, 0x0004, false},
        {"header cut", 16 + 11, 0x0000, false},
        {"more-follows kept, reserved bits ignored", 16 + 12 + 1, 0x8001 | 0x3800, true},
        {"Len of 2047 in a short frame", 16 + 12 + 10, 0x07FF, false},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 64> frame{};
        store_u16(frame.data() + FRAME_HEADER_SIZE + DATAGRAM_LENGTH_OFFSET, c.length_word);
        DatagramSpan span{};
        EXPECT_EQ(read_datagram(frame.data(), c.frame_length, FRAME_HEADER_SIZE, &span), c.readable)
            << c.name;
        if (c.readable) {
            EXPECT_EQ(span.offset, FRAME_HEADER_SIZE) << c.name;
            EXPECT_EQ(span.data_length, c.length_word & DATAGRAM_LENGTH_MASK) << c.name;
            EXPECT_EQ(span.more_follows, (c.length_word & DATAGRAM_MORE_FOLLOWS) != 0) << c.name;
        }
    }
    // Offset 40 lies beyond the 20 bytes, so the reader must refuse before it computes length -
    // offset, which would wrap around.
    const std::array<std::uint8_t, 20> short_frame{};
    DatagramSpan span{};
    EXPECT_FALSE(read_datagram(short_frame.data(), short_frame.size(), 40, &span))
        << "offset past the end";
}

} // namespace
} // namespace tarn::base
