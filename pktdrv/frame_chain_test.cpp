/*
 * Checks how buffer chains are cut into frames, measured, copied out and back, relinked and
 * visited, using buffers on the stack, with no driver or pool. Each test links a few buffers by
 * hand, runs the chain functions on them and compares pointers, counts and bytes. Distinct fill
 * bytes show which buffer a gathered byte came from.
 */
#include "pktdrv/frame_chain.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace tarn::pktdrv {
namespace {

// The record's data pointer refers to the object's own array, so a copied TestBuffer would still
// point at the source's bytes. Use it in place and let it outlive the chain.
struct TestBuffer {
    std::array<std::uint8_t, 64> bytes{};
    TARN_FRAME_BUFFER buffer{};
    TestBuffer(std::uint32_t length, std::uint8_t fill, std::uint32_t flags = 0)
    {
        bytes.fill(fill);
        buffer.capacity = static_cast<std::uint32_t>(bytes.size());
        buffer.length = length;
        buffer.flags = flags;
        buffer.data = bytes.data();
    }
};

TEST(FrameChain, SplitsAtEndOfFrameAndGathersAttachedBytesInOrder)
{
    // The first frame is a, x, b: 4 + 5 + 3 = 12 bytes. c has no end flag, so the end of the chain
    // closes its frame.
    TestBuffer a(4, 0xA1), b(3, 0xB2, TARN_FRAME_FLAG_END_OF_FRAME), c(2, 0xC3),
        x(5, 0xEE, TARN_FRAME_FLAG_ATTACHED);
    a.buffer.next = &b.buffer;
    b.buffer.next = &c.buffer;
    a.buffer.attached = &x.buffer;

    const std::vector<FrameSpan> frames = split_frames(&a.buffer);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].first, &a.buffer);
    EXPECT_EQ(frames[0].last, &b.buffer);
    EXPECT_EQ(frames[1].first, &c.buffer);
    EXPECT_EQ(frames[1].last, &c.buffer);
    EXPECT_EQ(frame_length(frames[0]), 12);
    EXPECT_EQ(frame_length(frames[1]), 2) << "the second frame does not count the first";

    std::uint8_t out[16] = {};
    ASSERT_EQ(gather_frame(frames[0], out, sizeof(out)), 12);
    const std::uint8_t expected[12] = {0xA1, 0xA1, 0xA1, 0xA1, 0xEE, 0xEE,
                                       0xEE, 0xEE, 0xEE, 0xB2, 0xB2, 0xB2};
    EXPECT_EQ(0, std::memcmp(out, expected, sizeof(expected)));
    EXPECT_EQ(gather_frame(frames[0], out, 11), -1) << "does not fit";

    std::uint8_t back[12];
    // Each value equals its offset in the frame: 0-3 land in a, 4-8 in x and 9-11 in b.
    for (std::uint8_t i = 0; i < 12; ++i) {
        back[i] = i;
    }
    scatter_frame(frames[0], back, sizeof(back));
    EXPECT_EQ(a.bytes[3], 3);
    EXPECT_EQ(x.bytes[0], 4);
    EXPECT_EQ(b.bytes[2], 11);
    EXPECT_EQ(c.bytes[0], 0xC3) << "the next frame is not touched";
}

TEST(FrameChain, RejectsLengthsBeyondCapacityAndRelinksFrames)
{
    // One byte more than the 64-byte capacity.
    TestBuffer bad(65, 0);
    EXPECT_EQ(frame_length(FrameSpan{&bad.buffer, &bad.buffer}), -1);

    TestBuffer a(1, 1), b(1, 2);
    a.buffer.next = &b.buffer; // a stale link that link_frames must cut
    // b now comes before a, so a's old link to b would close a loop if it stayed.
    TARN_FRAME_BUFFER* chain =
        link_frames({FrameSpan{&b.buffer, &b.buffer}, FrameSpan{&a.buffer, &a.buffer}});
    EXPECT_EQ(chain, &b.buffer);
    EXPECT_EQ(b.buffer.next, &a.buffer);
    EXPECT_EQ(a.buffer.next, nullptr);
    EXPECT_NE(a.buffer.flags & TARN_FRAME_FLAG_END_OF_FRAME, 0u);
    EXPECT_NE(b.buffer.flags & TARN_FRAME_FLAG_END_OF_FRAME, 0u);
}

// A visitor that unlinks each frame as it goes (as a receive queue does) still sees every frame.
TEST(FrameChain, VisitorMayUnlinkTheFrameItIsGiven)
{
    TestBuffer a(1, 1), b(1, 2, TARN_FRAME_FLAG_END_OF_FRAME),
        c(1, 3, TARN_FRAME_FLAG_END_OF_FRAME), d(1, 4);
    a.buffer.next = &b.buffer;
    b.buffer.next = &c.buffer;
    c.buffer.next = &d.buffer;
    std::vector<FrameSpan> seen;
    for_each_frame(&a.buffer, [&](const FrameSpan& frame) {
        // Cuts b from c during the first visit; the walk goes on because it read that link
        // beforehand.
        frame.last->next = nullptr;
        seen.push_back(frame);
        return true;
    });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, &a.buffer);
    EXPECT_EQ(seen[0].last, &b.buffer);
    EXPECT_EQ(seen[1].first, &c.buffer);
    EXPECT_EQ(seen[1].last, &c.buffer);
    EXPECT_EQ(seen[2].first, &d.buffer);
    EXPECT_EQ(b.buffer.next, nullptr);
}

} // namespace
} // namespace tarn::pktdrv
