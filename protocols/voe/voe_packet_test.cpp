// The VoE packet as the engine takes it from a slave: the header's fields little-endian, the
// bounds of 6 and 1480 bytes.
#include "protocols/voe/voe_packet.h"
#include "tarn/tarn_result.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(VoePacket, ParsesHeaderAndDataWithinTheirBounds)
{
    struct Case {
        std::uint32_t length;
        TARN_RESULT result;
    };
    // Both sides of each bound are tried: 5 against 6 for the header, 1480 against 1481 for the
    // data. Length 6 is a valid packet without data.
    const Case cases[] = {{0, TARN_E_MBX_DATA_TOO_SHORT},
                          {5, TARN_E_MBX_DATA_TOO_SHORT},
                          {6, TARN_S_OK},
                          {7, TARN_S_OK},
                          {VOE_PACKET_MAX, TARN_S_OK},
                          {VOE_PACKET_MAX + 1, TARN_E_MBX_LENGTH_INCONSISTENT}};
    // One byte more than the largest packet, so that even the refused length describes memory that
    // exists.
    std::vector<std::uint8_t> bytes(VOE_PACKET_MAX + 1, 0x5A);
    // All bytes of both values differ, so a wrong byte order shows: the header becomes 78 56 34 12
    // EF BE.
    voe_header_store(bytes.data(), 0x12345678u, 0xBEEF);
    EXPECT_EQ(bytes[0], 0x78);
    EXPECT_EQ(bytes[3], 0x12);
    EXPECT_EQ(bytes[4], 0xEF);
    EXPECT_EQ(bytes[5], 0xBE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        TARN_VOE_PACKET_VIEW view = {};
        ASSERT_EQ(voe_packet_parse(bytes.data(), c.length, &view), c.result);
        if (c.result == TARN_S_OK) {
            EXPECT_EQ(view.vendor_id, 0x12345678u);
            EXPECT_EQ(view.vendor_type, 0xBEEF);
            EXPECT_EQ(view.data, bytes.data() + 6);
            EXPECT_EQ(view.length, c.length - 6);
        }
    }
    TARN_VOE_PACKET_VIEW view = {};
    // Length 6 would be accepted, so only the null pointer can cause the error.
    EXPECT_EQ(voe_packet_parse(nullptr, 6, &view), TARN_E_INVALID_POINTER);
    EXPECT_EQ(voe_packet_parse(bytes.data(), 6, nullptr), TARN_E_INVALID_POINTER);
}

} // namespace
