// The router's check of a received frame, case by case: what an answer of the segment looks like
// passes, and each way a frame can lie about itself is refused for its reason, however the driver
// cut the frame into buffers.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "pktdrv/pktdrv.h"
#include "transport/commands/fuzz_chain.h"
#include "transport/router/router.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame of datagrams of the given data lengths, as the master sends it, padded to 60 bytes.
Bytes frame_of(const std::vector<std::uint16_t>& lengths)
{
    // Sums the real size first, because the EtherCAT length must leave the padding out: lengths
    // {2} give 16 + 12 + 2 = 30 bytes, while {2, 40, 1} give 95 and need no padding.
    std::size_t total = tarn::base::FRAME_HEADER_SIZE;
    for (const std::uint16_t length : lengths) {
        total += tarn::base::DATAGRAM_OVERHEAD + length;
    }
    Bytes frame(total < 60 ? 60 : total, 0);
    // Takes the unpadded size less the header, 14 for {2}, so the check stops at byte 30 of the
    // 60.
    tarn::base::write_frame_header(
        frame.data(), static_cast<std::uint16_t>(total - tarn::base::FRAME_HEADER_SIZE));
    std::size_t at = tarn::base::FRAME_HEADER_SIZE;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        // More-follows is set on each datagram but the last, the chain that router_check_frame
        // walks.
        tarn::base::write_datagram_header(frame.data() + at, 7, 0, lengths[i],
                                          i + 1 < lengths.size());
        at += tarn::base::DATAGRAM_OVERHEAD + lengths[i];
    }
    return frame;
}

// The offset of datagram i's length field.
std::size_t length_field(const std::vector<std::uint16_t>& lengths, std::size_t i)
{
    // Repeats the layout of frame_of, so the lengths must be those the frame was built from: for
    // {2, 40, 1} and i = 2 it gives 16 + 14 + 52 + 6 = 88.
    std::size_t at = tarn::base::FRAME_HEADER_SIZE;
    for (std::size_t k = 0; k < i; ++k) {
        at += tarn::base::DATAGRAM_OVERHEAD + lengths[k];
    }
    return at + tarn::base::DATAGRAM_LENGTH_OFFSET;
}

TEST(RouterFrameCheck, AFrameIsRefusedForTheFirstWayItLiesAboutItself)
{
    const std::vector<std::uint16_t> one = {2};
    const std::vector<std::uint16_t> three = {2, 40, 1};
    struct Case {
        const char* name;
        std::vector<std::uint16_t> lengths;
        // Damages a well-formed frame in place; null leaves it as built.
        std::function<void(Bytes&)> spoil;
        TarnFrameRefusal refusal;
    };
    // Offsets count from the frame's start, and the byte after a length field's low byte holds
    // more-follows in bit 0x80. Cutting three to 94 bytes leaves its end at 95, beyond the frame.
    // Clearing more-follows on its second datagram stops the walk at 82 instead of 95, hence
    // bad_chain.
    const Case cases[] = {
        {"one datagram", one, nullptr, TarnFrameRefusal::none},
        {"three datagrams", three, nullptr, TarnFrameRefusal::none},
        {"EtherCAT type 5", one,
         [](Bytes& f) { f[15] = static_cast<std::uint8_t>(0x50 | (f[15] & 0x0F)); },
         TarnFrameRefusal::not_ethercat},
        {"another EtherType", one,
         [](Bytes& f) {
             // The EtherType is read high byte first, so these two bytes make 0x0800.
             f[12] = 0x08;
             f[13] = 0x00;
         },
         TarnFrameRefusal::not_ethercat},
        {"EtherCAT length beyond the frame", three,
         [](Bytes& f) { f.resize(16 + 12 + 2 + 12 + 40 + 12); }, TarnFrameRefusal::bad_length},
        {"no datagram", one, [](Bytes& f) { tarn::base::store_u16(f.data() + 14, 0x1000); },
         TarnFrameRefusal::bad_length},
        {"last datagram runs past the EtherCAT length", three,
         [&](Bytes& f) { f[length_field(three, 2)] = 2; }, TarnFrameRefusal::bad_length},
        {"first datagram runs past the EtherCAT length", three,
         [&](Bytes& f) { f[length_field(three, 0)] = 200; }, TarnFrameRefusal::bad_length},
        {"more-follows on the last of three", three,
         [&](Bytes& f) { f[length_field(three, 2) + 1] |= 0x80; }, TarnFrameRefusal::bad_chain},
        {"more-follows on the only one", one,
         [&](Bytes& f) { f[length_field(one, 0) + 1] |= 0x80; }, TarnFrameRefusal::bad_chain},
        {"no more-follows on the second of three", three,
         [&](Bytes& f) { f[length_field(three, 1) + 1] &= 0x7F; }, TarnFrameRefusal::bad_chain},
        {"shorter than a frame header", one, [](Bytes& f) { f.resize(15); },
         TarnFrameRefusal::bad_length},
    };
    for (const Case& c : cases) {
        Bytes frame = frame_of(c.lengths);
        // Calling an empty std::function would throw, so the undamaged cases skip it.
        if (c.spoil) {
            c.spoil(frame);
        }
        // Whole, and cut at every place into two buffers and three.
        for (std::size_t cut = 1; cut <= frame.size(); ++cut) {
            // The second cut is the frame's end or halfway through the rest: 60 bytes cut at 20
            // give 60 or 40. Cuts inside a two-byte field, such as 15 in the EtherCAT header, make
            // the check read across a seam.
            for (const std::size_t second : {frame.size(), cut + (frame.size() - cut) / 2}) {
                FuzzChain chain(frame.data(), frame.size(), cut, second);
                EXPECT_EQ(router_check_frame(chain.chain()), c.refusal)
                    << c.name << ", cut after " << cut << " and " << second;
            }
        }
    }
    EXPECT_EQ(router_check_frame(nullptr), TarnFrameRefusal::bad_length);
}

TEST(RouterFrameCheck, EachReasonHasItsResultCode)
{
    EXPECT_EQ(router_refusal_result(TarnFrameRefusal::none), TARN_S_OK);
    // not_as_sent is left out because it shares its result code with bad_chain, so the way back
    // would yield bad_chain.
    for (const auto& [refusal, result] :
         {std::pair{TarnFrameRefusal::not_ethercat, TARN_E_FRAME_TYPE},
          std::pair{TarnFrameRefusal::bad_length, TARN_E_FRAME_SIZE},
          std::pair{TarnFrameRefusal::bad_chain, TARN_E_FRAME_INTERNAL_DATA}}) {
        EXPECT_EQ(router_refusal_result(refusal), result);
        EXPECT_EQ(router_refusal_of(result), refusal);
    }
    // A code outside the three above takes the default branch.
    EXPECT_EQ(router_refusal_of(TARN_E_INVALID_COMMAND_TYPE), TarnFrameRefusal::not_as_sent);
}

} // namespace
