// The AoE server as a master meets it: values written and read back by every command, the answer
// addressed to the request's source with its invoke id, requests and answers larger than the
// mailbox as chains of fragments, and the index groups whose answers are hostile.
#include "base/byteorder.h"
#include "sim/segment/aoe_server.h"
#include "sim/segment/mailbox_server_test_support.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <span>
#include <vector>

namespace tarn::sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The two addresses differ in every byte but the last, so an answer that fails to swap source and
// target shows up in expect_answer_header().
constexpr std::uint8_t kSlaveNet[6] = {5, 1, 2, 3, 4, 1};
constexpr std::uint8_t kMasterNet[6] = {192, 168, 1, 10, 1, 1};

void put32(Bytes& b, std::uint32_t v)
{
    const std::size_t at = b.size();
    b.resize(at + 4);
    base::store_u32(b.data() + at, v);
}

// The bytes repeat after 256 positions, which is no multiple of the fragment sizes used here, so a
// fragment lost, repeated or out of order changes the data.
Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return b;
}

// A request of the master: command header fields, then the data.
Bytes request(std::uint16_t command, std::initializer_list<std::uint32_t> fields, const Bytes& data,
              std::uint32_t invoke)
{
    Bytes h(32, 0);
    std::memcpy(h.data(), kSlaveNet, 6);
    base::store_u16(h.data() + 6, 0x1234);
    std::memcpy(h.data() + 8, kMasterNet, 6);
    base::store_u16(h.data() + 14, 0x8000);
    base::store_u16(h.data() + 16, command);
    base::store_u16(h.data() + 18, 4);
    base::store_u32(h.data() + 28, invoke);
    for (const std::uint32_t f : fields) {
        put32(h, f);
    }
    h.insert(h.end(), data.begin(), data.end());
    // The length is filled in last because it counts the fields and data appended after the
    // 32-byte header.
    base::store_u32(h.data() + 20, static_cast<std::uint32_t>(h.size() - 32));
    return h;
}

class AoeServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        slave_.mailbox = {0x1000, 256, 0x1200, 256, 0, 0, 0, 0, MBX_AOE};
        server_ = std::make_unique<AoeServer>(slave_);
    }
    void take(const Bytes& packet)
    {
        // Cleared for each packet, so a test sees just the answers to the packet it gave.
        context_.sent.clear();
        server_->on_request(context_, MailboxHeader{}, packet);
    }
    // The request as a chain of fragments of at most room bytes each.
    void take_in_fragments(const Bytes& whole, std::size_t room)
    {
        // The 16 address bytes are repeated in each fragment's own header, so only what follows
        // them is split up.
        Bytes rest(whole.begin() + 16, whole.end());
        std::uint16_t number = 0;
        // Cleared once before the loop and not per fragment: an answer sent too early, before the
        // last fragment, would be counted as well.
        context_.sent.clear();
        for (std::size_t at = 0; at < rest.size();) {
            // Of the room, 32 bytes go to the header. With room for 244, each fragment carries up
            // to 212 bytes.
            const std::size_t part = std::min(room - 32, rest.size() - at);
            Bytes f(whole.begin(), whole.begin() + 32);
            base::store_u16(f.data() + 16, 0x0902);
            base::store_u32(f.data() + 20, static_cast<std::uint32_t>(part));
            base::store_u32(f.data() + 24, 0);
            base::store_u16(f.data() + 28, number++);
            // The low half of the invoke id is the packet number, the same in each fragment, as
            // the server demands for a chain.
            base::store_u16(f.data() + 30, base::load_u16(whole.data() + 28));
            f.insert(f.end(), rest.begin() + static_cast<std::ptrdiff_t>(at),
                     rest.begin() + static_cast<std::ptrdiff_t>(at + part));
            server_->on_request(context_, MailboxHeader{}, f);
            at += part;
        }
    }

    SlaveDescription slave_;
    RecordingContext context_{slave_, MAILBOX_TYPE_AOE};
    std::unique_ptr<AoeServer> server_;
};

// Checks that the answer's target is the request's source and the reverse, with the ports 0x8000
// and 0x1234 swapped alongside. The length must match the bytes that really follow the header.
void expect_answer_header(const Bytes& a, std::uint16_t command, std::uint32_t invoke,
                          std::uint32_t error = 0)
{
    ASSERT_GE(a.size(), 32u);
    EXPECT_TRUE(std::equal(kMasterNet, kMasterNet + 6, a.begin()));
    EXPECT_EQ(base::load_u16(a.data() + 6), 0x8000);
    EXPECT_TRUE(std::equal(kSlaveNet, kSlaveNet + 6, a.begin() + 8));
    EXPECT_EQ(base::load_u16(a.data() + 14), 0x1234);
    EXPECT_EQ(base::load_u16(a.data() + 16), command);
    EXPECT_EQ(base::load_u16(a.data() + 18), 5);
    EXPECT_EQ(base::load_u32(a.data() + 20), a.size() - 32);
    EXPECT_EQ(base::load_u32(a.data() + 24), error);
    EXPECT_EQ(base::load_u32(a.data() + 28), invoke);
}

TEST_F(AoeServerTest, EveryCommandAnswersToTheRequestsSourceWithItsInvokeId)
{
    take(request(3, {0x4020, 8, 4}, {1, 2, 3, 4}, 11));
    ASSERT_EQ(context_.sent.size(), 1u);
    expect_answer_header(context_.sent[0], 3, 11);
    EXPECT_EQ(base::load_u32(context_.sent[0].data() + 32), 0u);

    // Ten bytes are asked for and four are stored: the answer holds result 0, length 4 and the
    // four bytes.
    take(request(2, {0x4020, 8, 10}, {}, 12));
    ASSERT_EQ(context_.sent.size(), 1u);
    expect_answer_header(context_.sent[0], 2, 12);
    EXPECT_EQ(Bytes(context_.sent[0].begin() + 32, context_.sent[0].end()),
              (Bytes{0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}));

    // Three bytes are written and two asked back, so the answer is cut to 7, 8 though the whole
    // value is stored.
    take(request(9, {0x4020, 9, 2, 3}, {7, 8, 9}, 13));
    ASSERT_EQ(context_.sent.size(), 1u);
    expect_answer_header(context_.sent[0], 9, 13);
    EXPECT_EQ(Bytes(context_.sent[0].begin() + 32, context_.sent[0].end()),
              (Bytes{0, 0, 0, 0, 2, 0, 0, 0, 7, 8}));

    Bytes control = request(5, {}, {}, 14);
    // The command has 16-bit state fields, which request() cannot write, so its eight bytes are
    // inserted by hand: state 4, device state 9 and a data length of 0. The header length,
    // computed as 0 before, must then be set to 8.
    control.insert(control.begin() + 32, {4, 0, 9, 0, 0, 0, 0, 0});
    base::store_u32(control.data() + 20, 8);
    take(control);
    ASSERT_EQ(context_.sent.size(), 1u);
    expect_answer_header(context_.sent[0], 5, 14);
    EXPECT_EQ(server_->aoe_state(), 4u);
    EXPECT_EQ(server_->device_state(), 9u);

    // Nothing was written at offset 99. The failure appears as the result in the body, not in the
    // header's error field.
    take(request(2, {0x4020, 99, 4}, {}, 15));
    ASSERT_EQ(context_.sent.size(), 1u);
    EXPECT_EQ(base::load_u32(context_.sent[0].data() + 32), AOE_RESULT_NOT_FOUND);
}

TEST_F(AoeServerTest, LargeRequestsComeInFragmentsAndLargeAnswersGoOutInThem)
{
    const Bytes data = pattern(1000);
    // The request is 32 + 12 + 1000 = 1044 bytes; the 1028 after the addresses make five
    // fragments. One answer in all shows that the server waited for the last.
    take_in_fragments(request(3, {1, 2, 1000}, data, 0x20), 244);
    ASSERT_EQ(context_.sent.size(), 1u);
    EXPECT_EQ(server_->values().at({1, 2}), data);

    take(request(2, {1, 2, 1000}, {}, 0x21));
    ASSERT_GT(context_.sent.size(), 1u);
    Bytes inner;
    for (std::size_t i = 0; i < context_.sent.size(); ++i) {
        const Bytes& f = context_.sent[i];
        // The 256-byte mailbox less its 6-byte header.
        ASSERT_LE(f.size(), 250u);
        EXPECT_EQ(base::load_u16(f.data() + 16), 0x0902);
        // Fragments carry the request flags, with bit 0 clear, unlike an answer that goes out
        // whole.
        EXPECT_EQ(base::load_u16(f.data() + 18) & 1, 0);
        EXPECT_EQ(base::load_u16(f.data() + 28), i);
        EXPECT_EQ(base::load_u16(f.data() + 30), 0x21);
        inner.insert(inner.end(), f.begin() + 32, f.end());
    }
    // The joined payload is the answer from its byte 16 on: 16 header bytes, 8 for result and
    // length, then the data. The invoke id at header offset 28 is therefore found at 12.
    ASSERT_EQ(inner.size(), 16u + 8 + 1000);
    EXPECT_EQ(base::load_u16(inner.data()), 2);
    EXPECT_EQ(base::load_u32(inner.data() + 12), 0x21u);
    EXPECT_EQ(base::load_u32(inner.data() + 20), 1000u);
    EXPECT_EQ(Bytes(inner.begin() + 24, inner.end()), data);
}

TEST_F(AoeServerTest, TheHostileGroupsAnswerWithAnErrorOrToOthersFirst)
{
    // The index offset 0x70A comes back as the error code of the header.
    take(request(2, {AOE_GROUP_ERROR, 0x70A, 4}, {}, 5));
    ASSERT_EQ(context_.sent.size(), 1u);
    expect_answer_header(context_.sent[0], 2, 5, 0x70A);

    take(request(3, {AOE_GROUP_FOREIGN_NETID, 1, 1}, {9}, 6));
    ASSERT_EQ(context_.sent.size(), 2u);
    EXPECT_EQ(context_.sent[0][5], kMasterNet[5] + 1);
    expect_answer_header(context_.sent[1], 3, 6);

    // The first answer carries invoke id 7 + 1 = 8 with an error, the second the right id.
    take(request(3, {AOE_GROUP_FOREIGN_INVOKE, 1, 1}, {9}, 7));
    ASSERT_EQ(context_.sent.size(), 2u);
    EXPECT_EQ(base::load_u32(context_.sent[0].data() + 28), 8u);
    EXPECT_EQ(base::load_u32(context_.sent[0].data() + 24), 0x70Au);
    expect_answer_header(context_.sent[1], 3, 7);
}

TEST_F(AoeServerTest, MalformedPacketsAndBrokenChainsAreDropped)
{
    // One byte short of a header.
    take(Bytes(31, 0));
    Bytes long_length = request(2, {1, 2, 4}, {}, 1);
    // Only the 12 bytes of fields follow the header, so a declared length of 500 reaches past the
    // packet.
    base::store_u32(long_length.data() + 20, 500);
    take(long_length);
    // A fragment 1 without a fragment 0.
    Bytes stray = request(2, {1, 2, 4}, {}, 1);
    base::store_u16(stray.data() + 16, 0x0902);
    base::store_u16(stray.data() + 28, 1);
    take(stray);
    // The three packets count as dropped and none as a request, because requests are counted in
    // serve(), which they do not reach.
    EXPECT_EQ(server_->dropped(), 3u);
    EXPECT_EQ(server_->requests(), 0u);
    EXPECT_TRUE(context_.sent.empty());
    // An unknown command is answered with "service not supported".
    take(request(4, {1, 2, 3}, {}, 2));
    ASSERT_EQ(context_.sent.size(), 1u);
    EXPECT_EQ(base::load_u32(context_.sent[0].data() + 32), 0x701u);
}

} // namespace
} // namespace tarn::sim::test
