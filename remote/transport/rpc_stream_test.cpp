// Message framing over a channel of the test's own: how the stream reassembles messages from any
// split or merge of the bytes, how it sends in chunks, and which headers close the connection.
#include "remote/transport/memory_channel_test_support.h"
#include "remote/transport/rpc_stream.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tarn::remote {
namespace {

using Bytes = std::vector<std::uint8_t>;

using FakeChannel = MemoryChannel;

// Appends four bytes, lowest first unless `big`: 0xEB becomes EB 00 00 00, or 00 00 00 EB with
// `big`.
void put_u32(Bytes* bytes, std::uint32_t value, bool big = false)
{
    for (int i = 0; i < 4; ++i) {
        bytes->push_back(static_cast<std::uint8_t>(value >> (big ? 24 - 8 * i : 8 * i)));
    }
}

// Builds a message by hand, independent of QueueMessage: tag at offset 0, kind at 4, sequence at
// 8, length at 12, payload from 16. The tag is 0 for a little-endian writer and 0xFFFFFFFF for a
// big-endian one, both the same in either byte order.
Bytes message(std::uint32_t sequence, const Bytes& payload, std::uint32_t kind = 1,
              bool big = false)
{
    Bytes bytes;
    put_u32(&bytes, big ? 0xFFFFFFFF : 0);
    put_u32(&bytes, kind, big);
    put_u32(&bytes, sequence, big);
    put_u32(&bytes, static_cast<std::uint32_t>(payload.size()), big);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Bytes that step by 7 from the seed, modulo 256 (seed 3 gives 3, 10, 17), so a lost or misplaced
// piece shows up in a comparison.
Bytes payload_of(std::size_t size, std::uint8_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

// The received messages, oldest first, as {sequence, payload}.
std::vector<std::pair<std::uint32_t, Bytes>> take_all(CRPCStream& stream)
{
    std::vector<std::pair<std::uint32_t, Bytes>> all;
    std::uint32_t sequence = 0;
    CRPCBuffer* buffer = nullptr;
    while (stream.PopMessage(&sequence, &buffer)) {
        all.emplace_back(sequence, Bytes(buffer->Data(), buffer->Data() + buffer->Size()));
        // PopMessage handed its reference over, so it is released once the bytes are copied.
        buffer->Release();
    }
    return all;
}

// Global because the log sink is a plain function that gets only the line. SetUp empties it for
// each test.
std::vector<std::string> g_lines;
void capture(const char* line)
{
    g_lines.emplace_back(line);
}

class RpcStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_lines.clear();
        SetRemoteLogSink(capture);
        stream.SetSocketThread(&channel);
    }
    // Takes the sink away again so that nothing logged after the test lands in g_lines.
    void TearDown() override { SetRemoteLogSink(nullptr); }

    // Declared before the stream, which keeps a bare pointer to it, so the channel is destroyed
    // last.
    FakeChannel channel;
    CRPCStream stream{7};
};

TEST_F(RpcStream, TheCapabilitiesCommandGoesOutUnderItsHeader)
{
    CRPCCommand command;
    command.SetTimeout(12000);
    command.SetHeader("TarnGetRpcCapabilities");
    for (const std::uint32_t v : {187u, 0x8801u, 1u, 0u, 1440u}) {
        command.AddArg({RPC_VALUE_VALUE, v == 187 ? 1u : 2u, v, 0, nullptr});
    }
    ASSERT_TRUE(command.Outgoing().Serialize());
    CRPCBuffer* list = command.Outgoing().GetBuffer();
    // 235 is 0xEB, the length expected in the header below.
    ASSERT_EQ(list->Size(), 235u);
    ASSERT_TRUE(stream.QueueMessage(list, command.GetSequence()));
    // The payload is below the 1440-byte chunk, so QueueMessage alone sends everything: the
    // header, then the list.
    ASSERT_EQ(channel.sends.size(), 2u);
    // The tag 0 and kind 1 as a little-endian host writes them.
    Bytes header{0, 0, 0, 0, 1, 0, 0, 0};
    put_u32(&header, command.GetSequence());
    put_u32(&header, 0xEB);
    EXPECT_EQ(channel.sends[0], header);
    EXPECT_EQ(channel.sends[1], Bytes(list->Data(), list->Data() + 235));
    EXPECT_EQ(stream.QueuedCount(), 0u);
    EXPECT_EQ(list->References(), 1u); // the sent message gave its reference back

    // What a server's stream makes of those bytes.
    FakeChannel server_channel;
    CRPCStream server(7);
    server.SetSocketThread(&server_channel);
    Bytes wire = channel.sends[0];
    wire.insert(wire.end(), channel.sends[1].begin(), channel.sends[1].end());
    EXPECT_TRUE(server_channel.Deliver(server, wire));
    const auto got = take_all(server);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, command.GetSequence());
    EXPECT_EQ(got[0].second, channel.sends[1]);
}

TEST_F(RpcStream, APayloadOf3000BytesGoesOutIn1440And1440And120)
{
    CRPCBuffer* buffer = CRPCBuffer::Create(3000);
    const Bytes payload = payload_of(3000, 1);
    std::memcpy(buffer->Data(), payload.data(), 3000);
    buffer->SetSize(3000);
    // Sends the header and the first 1440 bytes itself, so the two calls after it are enough for
    // the remaining 1440 and 120.
    ASSERT_TRUE(stream.QueueMessage(buffer, 9));
    stream.SendPending();
    stream.SendPending();
    stream.SendPending(); // nothing left: no Send
    ASSERT_EQ(channel.sends.size(), 4u);
    EXPECT_EQ(channel.sends[0].size(), 16u);
    EXPECT_EQ(channel.sends[1], Bytes(payload.begin(), payload.begin() + 1440));
    EXPECT_EQ(channel.sends[2], Bytes(payload.begin() + 1440, payload.begin() + 2880));
    EXPECT_EQ(channel.sends[3], Bytes(payload.begin() + 2880, payload.end()));
    // The queue's reference went with the last chunk; the one left is the test's own.
    EXPECT_EQ(buffer->References(), 1u);
    buffer->Release();
}

TEST_F(RpcStream, ARefusedSendIsOfferedAgainAndTwoMessagesNeverMix)
{
    CRPCBuffer* first = CRPCBuffer::Create(2000);
    first->SetSize(2000);
    std::memset(first->Data(), 0xAA, 2000);
    CRPCBuffer* second = CRPCBuffer::Create(10);
    second->SetSize(10);
    std::memset(second->Data(), 0xBB, 10);

    ASSERT_TRUE(stream.QueueMessage(first, 1)); // header and 1440 out
    channel.refuse_sends = true;
    ASSERT_TRUE(stream.QueueMessage(second, 2)); // queued behind; nothing taken
    stream.SendPending();
    // Both attempts, the one inside QueueMessage and the one above, were refused, so only the
    // first message's header and first chunk have gone out.
    EXPECT_EQ(channel.sends.size(), 2u);
    channel.refuse_sends = false;
    stream.SendPending(); // the rest of the first
    stream.SendPending(); // the whole second
    ASSERT_EQ(channel.sends.size(), 5u);
    // 2000 less the 1440 already sent: the retry resumes there and does not repeat the header.
    EXPECT_EQ(channel.sends[2], Bytes(560, 0xAA));
    EXPECT_EQ(channel.sends[3].size(), 16u);
    // Offset 8 is the low byte of the sequence, so this header belongs to the second message.
    EXPECT_EQ(channel.sends[3][8], 2);
    EXPECT_EQ(channel.sends[4], Bytes(10, 0xBB));
    EXPECT_EQ(stream.QueuedCount(), 0u);
    first->Release();
    second->Release();
}

TEST_F(RpcStream, MessagesReassembleFromAnySplitOfTheStream)
{
    const Bytes a = payload_of(300, 3);
    const Bytes b = payload_of(70000, 5); // more than one Receive takes
    Bytes wire = message(11, a);
    const Bytes second = message(12, b);
    wire.insert(wire.end(), second.begin(), second.end());

    struct Split {
        const char* what;
        std::vector<std::size_t> cuts; // offsets at which a delivery ends
    };
    // Delivery ends at each offset from 1 to the full size, so each delivery holds a single byte
    // and a header can be taken only when the 17th byte is there.
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i <= wire.size(); ++i) {
        every_byte.push_back(i);
    }
    // The first message fills bytes 0 to 315 (16 of header, 300 of payload) and the second starts
    // at 316. The cuts thus fall within the first payload (100), within the second payload
    // (20000), five bytes into the second header (321) and between a header and its payload (16).
    const Split splits[] = {
        {"both in one read", {wire.size()}},
        {"three reads", {100, 20000, wire.size()}},
        {"a cut inside the second header", {316 + 5, wire.size()}},
        {"a cut right after the first header", {16, wire.size()}},
        {"byte by byte", every_byte},
    };
    for (const Split& split : splits) {
        // A new channel and stream for each split, so no half-read state carries over from the one
        // before.
        FakeChannel peer;
        CRPCStream receiver(7);
        receiver.SetSocketThread(&peer);
        std::size_t from = 0;
        for (const std::size_t cut : split.cuts) {
            peer.Deliver(receiver, Bytes(wire.begin() + from, wire.begin() + cut));
            from = cut;
        }
        const auto got = take_all(receiver);
        ASSERT_EQ(got.size(), 2u) << split.what;
        EXPECT_EQ(got[0].first, 11u);
        EXPECT_EQ(got[0].second, a) << split.what;
        EXPECT_EQ(got[1].first, 12u);
        EXPECT_EQ(got[1].second, b) << split.what;
        // Nothing may stay behind in the channel once both messages are complete.
        EXPECT_TRUE(peer.held.empty()) << split.what;
        EXPECT_EQ(peer.closes, 0) << split.what;
    }
}

TEST_F(RpcStream, ALoneHeaderStaysInTheChannelUntilItsPayloadComes)
{
    const Bytes wire = message(4, {1, 2, 3});
    // False here means that nothing was taken, not that something failed: 16 bytes are not more
    // than a header.
    EXPECT_FALSE(channel.Deliver(stream, Bytes(wire.begin(), wire.begin() + 16)));
    EXPECT_EQ(channel.held.size(), 16u);
    EXPECT_TRUE(channel.Deliver(stream, Bytes(wire.begin() + 16, wire.end())));
    const auto got = take_all(stream);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, (Bytes{1, 2, 3}));
}

TEST_F(RpcStream, AHeaderOfABigEndianPeerIsConverted)
{
    // The length 2 arrives as 00 00 00 02, which a little-endian host loads as 0x02000000 before
    // swapping it. The payload itself is handed on unswapped; only the header is converted.
    EXPECT_TRUE(channel.Deliver(stream, message(0x01020304, {9, 9}, 1, true)));
    const auto got = take_all(stream);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 0x01020304u);
    EXPECT_EQ(got[0].second, (Bytes{9, 9}));
}

TEST_F(RpcStream, AKeepAliveIsSkippedAndTheMessageAfterItReadAtOnce)
{
    // Kind 2 is not a command, yet it does not close the channel because the zero length is looked
    // at first.
    Bytes wire = message(1, {}, RPC_MESSAGE_KEEPALIVE);
    const Bytes next = message(2, {5, 6, 7});
    wire.insert(wire.end(), next.begin(), next.end());
    EXPECT_TRUE(channel.Deliver(stream, wire));
    EXPECT_TRUE(channel.held.empty());
    const auto got = take_all(stream);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 2u);
    EXPECT_EQ(channel.closes, 0);
}

// Headers no peer of this protocol sends close the connection with a line that says why; nothing
// is allocated for their announced length.
TEST_F(RpcStream, AHostileHeaderClosesTheConnection)
{
    struct Case {
        const char* what;
        Bytes header;
        const char* reason;
    };
    Bytes huge = message(1, {}, 1);
    // Overwrites the length field, bytes 12 to 15, while no payload is added.
    huge[12] = huge[13] = huge[14] = huge[15] = 0xFF;
    Bytes over = message(1, {}, 1);
    // Copied in the host's own order, which is how the stream reads it under tag 0. The value is
    // 67108865, one more than the limit.
    const std::uint32_t limit = kRpcMessagePayloadLimit + 1;
    std::memcpy(over.data() + 12, &limit, 4);
    Bytes big_huge = message(1, {}, 1, true);
    // Byte 12 is the highest byte for this peer. Read unswapped on a little-endian host it would
    // be only 127 and pass, so this case shows that the limit is applied after the conversion.
    big_huge[12] = 0x7F; // 0x7F000000 read in the peer's order
    // Needs a payload: with length 0 the unknown kind would be skipped like a keep-alive.
    Bytes kind = message(1, {1, 2, 3}, 3);
    const Case cases[] = {
        {"4 GB announced", huge, "more than the"},
        {"one byte over the limit", over, "more than the"},
        {"2 GB announced by a big-endian peer", big_huge, "more than the"},
        {"an unknown kind with a payload", kind, "of kind 3"},
    };
    for (const Case& c : cases) {
        g_lines.clear();
        FakeChannel peer;
        CRPCStream receiver(7);
        receiver.SetSocketThread(&peer);
        Bytes wire = c.header;
        // A bare 16-byte header would be left in the channel unread, so it is padded to 17 bytes.
        // The last case already has 19 and stays as it is.
        wire.resize(std::max<std::size_t>(wire.size(), 17), 0);
        EXPECT_FALSE(peer.Deliver(receiver, wire)) << c.what;
        // Exactly one close and one log line: the stream stops at the first bad header.
        EXPECT_EQ(peer.closes, 1) << c.what;
        ASSERT_EQ(g_lines.size(), 1u) << c.what;
        EXPECT_NE(g_lines[0].find(c.reason), std::string::npos) << g_lines[0];
        EXPECT_NE(g_lines[0].find("channel 7"), std::string::npos) << g_lines[0];
        EXPECT_EQ(receiver.ReceivedCount(), 0u);
    }
}

TEST_F(RpcStream, AFailingReceiveClosesTheChannelAndDropsThePartialMessage)
{
    const Bytes wire = message(3, payload_of(100, 0));
    // The 16-byte header and 34 of the 100 payload bytes, so the failure below hits a message in
    // progress.
    EXPECT_TRUE(channel.Deliver(stream, Bytes(wire.begin(), wire.begin() + 50)));
    channel.fail_receive = true;
    EXPECT_FALSE(channel.Deliver(stream, Bytes(wire.begin() + 50, wire.end())));
    EXPECT_EQ(channel.closes, 1);
    EXPECT_EQ(stream.ReceivedCount(), 0u);
}

TEST_F(RpcStream, ResetReleasesWhatIsQueuedAndReceived)
{
    CRPCBuffer* buffer = CRPCBuffer::Create(8);
    buffer->SetSize(8);
    // Refusing sends keeps the message in the queue, where Reset has to find it.
    channel.refuse_sends = true;
    ASSERT_TRUE(stream.QueueMessage(buffer, 1));
    // One reference is the test's, the other the queue's.
    EXPECT_EQ(buffer->References(), 2u);
    channel.refuse_sends = false;
    channel.Deliver(stream, message(2, {1}));
    EXPECT_EQ(stream.ReceivedCount(), 1u);
    stream.Reset();
    // Reset gave back only the queue's reference, so the buffer is still valid and the test
    // releases it.
    EXPECT_EQ(buffer->References(), 1u);
    EXPECT_EQ(stream.ReceivedCount(), 0u);
    EXPECT_EQ(stream.QueuedCount(), 0u);
    buffer->Release();
}

} // namespace
} // namespace tarn::remote
