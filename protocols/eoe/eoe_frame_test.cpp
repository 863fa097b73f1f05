// The EoE engine's steps over a request of byte buffers: the fragments it cuts a frame into,
// byte by byte, the single-packet requests and their responses, and the reassembly of a slave's
// frame, including hostile fragments.
#include "base/eoe_wire.h"
#include "protocols/eoe/eoe_frame.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace tarn::base;
using Bytes = std::vector<std::uint8_t>;

// The tests drive an Engine, which runs a transfer record over a FakeRequest: its outgoing bytes
// feed the send steps, and its answer collects what the receive steps write. An Event is one call
// of the raise callback, kept so that a test can compare code and parameters. No environment is
// needed, so the engine gets a null one throughout.
struct Event {
    std::uint32_t code, p1, p2, p3;
};

// A request held in memory. Clearing last_chunk plays a requester that has not written everything
// yet, and lowering answer_room plays a reader that has not yet made space.
struct FakeRequest {
    Bytes outgoing;
    std::size_t taken = 0;
    bool last_chunk = true;
    Bytes answer;
    std::size_t answer_room = 1 << 20;
    bool error_data = false;
    bool finished = false;
    std::vector<Event> events;
};

FakeRequest* request_of(TARN_EOE_TRANSFER* t)
{
    return static_cast<FakeRequest*>(t->io_context);
}

// Takes all n bytes or none, so a test may replace outgoing after a short read. With 2 bytes
// present and 4 wanted, the result is 2 while more may come and 0x8636 once last_chunk is set.
TARN_RESULT fake_read(TARN_ENV*, TARN_EOE_TRANSFER* t, std::uint8_t* data, std::uint32_t n)
{
    FakeRequest* r = request_of(t);
    const std::size_t available = r->outgoing.size() - r->taken;
    if (available < n) {
        return r->last_chunk ? TARN_E_MBX_DATA_TOO_SHORT : TARN_S_NO_MORE_ITEMS;
    }
    std::copy_n(r->outgoing.begin() + static_cast<std::ptrdiff_t>(r->taken), n, data);
    r->taken += n;
    return TARN_S_OK;
}

TARN_RESULT fake_read_some(TARN_ENV*, TARN_EOE_TRANSFER* t, std::uint8_t* data, std::uint32_t n,
                           std::uint32_t* count)
{
    FakeRequest* r = request_of(t);
    const std::size_t available = r->outgoing.size() - r->taken;
    *count = 0;
    // A short read is given out only when no more data can come. Otherwise the engine would take
    // the pause for the end of the frame and mark a last fragment too early.
    if (available < n && !r->last_chunk) {
        return TARN_S_NO_MORE_ITEMS;
    }
    const auto taken = static_cast<std::uint32_t>(std::min<std::size_t>(available, n));
    std::copy_n(r->outgoing.begin() + static_cast<std::ptrdiff_t>(r->taken), taken, data);
    r->taken += taken;
    *count = taken;
    return TARN_S_OK;
}

// Writes everything or nothing, as the engine expects: after 9 it offers the whole packet again,
// and a partial write would then put bytes into the answer twice.
TARN_RESULT fake_write(TARN_ENV*, TARN_EOE_TRANSFER* t, const std::uint8_t* data, std::uint32_t n)
{
    FakeRequest* r = request_of(t);
    if (r->answer.size() + n > r->answer_room) {
        return TARN_S_TRY_AGAIN;
    }
    r->answer.insert(r->answer.end(), data, data + n);
    return TARN_S_OK;
}

// Drops the answer first, so that what the engine writes next stands alone as error data.
void fake_fail(TARN_ENV*, TARN_EOE_TRANSFER* t)
{
    request_of(t)->answer.clear();
    request_of(t)->error_data = true;
}

void fake_finish(TARN_ENV*, TARN_EOE_TRANSFER* t)
{
    request_of(t)->finished = true;
}

// The raise callback is given no transfer, so the events have to reach the request through this
// global. It points to the request of the Engine constructed last; a test with several engines
// must check the events of one before it builds the next.
FakeRequest* g_events = nullptr;
void fake_raise(TARN_ENV*, std::uint32_t code, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
{
    g_events->events.push_back({code, p1, p2, p3});
}

// Positional, in the field order of TARN_EOE_TRANSFER_IO.
constexpr TARN_EOE_TRANSFER_IO kIo = {fake_read, fake_read_some, fake_write,
                                      fake_fail, fake_finish,    fake_raise};

// Appears as the first parameter of the engine's events; Engine::raised compares it.
constexpr std::uint16_t kStation = 1001;

// Builds a 4-byte EoE header. The flags are stored as the whole second byte, and for fragment 0
// the offset argument is the total size in blocks.
Bytes header(std::uint8_t type, std::uint8_t port, std::uint8_t flags, std::uint8_t fragment,
             std::uint8_t offset, std::uint8_t frame)
{
    Bytes h(4);
    eoe_set_type_port(h.data(), type, port);
    h[1] = flags;
    eoe_set_fragment(h.data(), fragment, offset, frame);
    return h;
}

Bytes frame_of(std::size_t n)
{
    Bytes f(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The pattern starts 3, 10, 17 and repeats only after 256 bytes, because 7 and 256 share
        // no factor. A block that is dropped, repeated or moved by 64 bytes therefore shows up in
        // a comparison.
        f[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return f;
}

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One transfer with its request. The record and g_events both hold the address of the request
// member, so an Engine must not be copied or moved.
struct Engine {
    FakeRequest request;
    TARN_EOE_TRANSFER transfer{};

    explicit Engine(std::uint32_t direction)
    {
        // Set before the transfer starts, so that this engine's events are recorded in its own
        // request. The channel 0x05 comes back as the second parameter of the abort event.
        g_events = &request;
        eoe_frame_start(&transfer, &kIo, &request, kStation, 0x05, direction);
    }

    // Every packet the engine sends until it has nothing more, with the results.
    std::vector<Bytes> drain(std::uint32_t room, TARN_RESULT* last = nullptr)
    {
        std::vector<Bytes> packets;
        // The bound ends the test if the engine never stops sending; the largest case here needs
        // far fewer packets.
        for (int i = 0; i < 100; ++i) {
            Bytes packet(room);
            std::uint32_t length = 0;
            const TARN_RESULT result =
                eoe_frame_send(nullptr, &transfer, packet.data(), room, &length);
            // After the loop this holds the result that stopped it: 2 when nothing is left or more
            // bytes are awaited, otherwise the error.
            if (last != nullptr) {
                *last = result;
            }
            if (result != TARN_S_OK) {
                break;
            }
            // Cut to the reported length, so that size checks see the packet and not the room.
            packet.resize(length);
            packets.push_back(packet);
        }
        return packets;
    }

    TARN_RESULT receive(const Bytes& packet)
    {
        return eoe_frame_receive(nullptr, &transfer, packet.data(),
                                 static_cast<std::uint32_t>(packet.size()));
    }

    // True if one of the events matches, whatever its position. The third parameter is not
    // compared; a test that needs it reads the events directly.
    bool raised(std::uint32_t code, std::uint32_t p2) const
    {
        return std::any_of(request.events.begin(), request.events.end(), [&](const Event& e) {
            return e.code == code && e.p1 == kStation && e.p2 == p2;
        });
    }
};

// ---- fragmented send ----------------------------------------------------------------------------

struct SendCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::uint32_t frame_size;
    // The packet size offered to the engine, header included: 68 leaves 64 bytes for data.
    std::uint32_t room;
    std::vector<std::uint32_t> data_sizes; // per packet
    std::vector<std::uint8_t> offsets;     // per packet: fragment 0 the total, else the offset
};

class FragmentedSend : public ::testing::TestWithParam<SendCase> {};

TEST_P(FragmentedSend, CutsTheFrameIntoWholeBlocksAndMarksTheLast)
{
    const SendCase& c = GetParam();
    Engine e(TARN_MAILBOX_FROM_MASTER);
    const Bytes frame = frame_of(c.frame_size);
    // Rounded up to whole blocks: 100 bytes are 4 blocks, 1514 bytes are 48.
    const auto total = static_cast<std::uint8_t>(eoe_blocks(c.frame_size));
    e.request.outgoing = concat(header(EOE_TYPE_FRAGMENT, 2, 0, 0, total, 5), frame);

    const std::vector<Bytes> packets = e.drain(c.room);

    // An ASSERT, because the loop below indexes the expected sizes and offsets by packet.
    ASSERT_EQ(packets.size(), c.data_sizes.size());
    Bytes joined;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        SCOPED_TRACE(i);
        ASSERT_EQ(p.size(), c.data_sizes[i] + 4);
        EXPECT_EQ(eoe_frame_type(p.data()), EOE_TYPE_FRAGMENT);
        EXPECT_EQ(eoe_port(p.data()), 2);
        EXPECT_EQ(eoe_fragment_number(p.data()), i);
        EXPECT_EQ(eoe_offset(p.data()), c.offsets[i]);
        EXPECT_EQ(eoe_frame_number(p.data()), 5);
        // The last-fragment bit has to be on the final packet and on no earlier one.
        const bool last = i + 1 == packets.size();
        EXPECT_EQ((p[1] & EOE_LAST_FRAGMENT) != 0, last);
        joined.insert(joined.end(), p.begin() + 4, p.end());
    }
    // Without their headers, the packets must give back exactly the requester's bytes.
    EXPECT_EQ(joined, frame);
    EXPECT_TRUE(e.request.finished);
    EXPECT_TRUE(e.request.events.empty());
}

// 200 bytes at 64 per fragment leave 8 for the fourth, with offsets of 2, 4 and 6 blocks behind
// the total of 7. A room of 99 still holds only two whole blocks. 128 bytes end with an empty
// third fragment, because a full one cannot be the last. The largest frame splits at (1486 - 4) /
// 32 = 46 blocks, 1472 bytes, leaving 42. The smallest room, 36, carries exactly one block.
INSTANTIATE_TEST_SUITE_P(
    Frames, FragmentedSend,
    ::testing::Values(SendCase{"OnePacket", 100, 1486, {100}, {4}},
                      SendCase{"FourFragments", 200, 68, {64, 64, 64, 8}, {7, 2, 4, 6}},
                      SendCase{"RoomUpTo99", 200, 99, {64, 64, 64, 8}, {7, 2, 4, 6}},
                      SendCase{"WholeMultipleEndsEmpty", 128, 68, {64, 64, 0}, {4, 2, 4}},
                      SendCase{"Largest", 1514, 1486, {1472, 42}, {48, 46}},
                      SendCase{"Smallest", 12, 36, {12}, {1}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EoeFrameSend, WaitsForTheRequesterAndResumesWhereItStopped)
{
    Engine e(TARN_MAILBOX_FROM_MASTER);
    const Bytes frame = frame_of(100);
    e.request.last_chunk = false;
    // Half a header. The read takes nothing, so outgoing can be replaced as a whole below.
    e.request.outgoing = {0x00, 0x00};
    EXPECT_TRUE(e.drain(68).empty()); // half a header: nothing yet
    // 4 header bytes and 70 of the 100 frame bytes: the first fragment takes 64, and the remaining
    // 6 are too few for the second while more may come.
    e.request.outgoing =
        concat(header(EOE_TYPE_FRAGMENT, 0, 0, 0, 4, 1), Bytes(frame.begin(), frame.begin() + 70));
    std::vector<Bytes> packets = e.drain(68);
    ASSERT_EQ(packets.size(), 1u); // one full fragment; the second waits for 64 bytes
    // Appended behind the bytes already taken, because the taken count runs from the start of
    // outgoing.
    e.request.outgoing = concat(e.request.outgoing, Bytes(frame.begin() + 70, frame.end()));
    e.request.last_chunk = true;
    const std::vector<Bytes> rest = e.drain(68);
    ASSERT_EQ(rest.size(), 1u);
    // 100 - 64 = 36 bytes remain. The fragment keeps its number 1 and its offset of 64 / 32 = 2
    // blocks across the pause.
    EXPECT_EQ(rest[0].size(), 4u + 36);
    EXPECT_EQ(eoe_fragment_number(rest[0].data()), 1);
    EXPECT_EQ(eoe_offset(rest[0].data()), 2);
    EXPECT_NE(rest[0][1] & EOE_LAST_FRAGMENT, 0);
    EXPECT_TRUE(e.request.finished);
}

TEST(EoeFrameSend, ATimeRequestWaitsForTheStampOfItsFrame)
{
    Engine e(TARN_MAILBOX_FROM_MASTER);
    e.request.outgoing = concat(
        header(EOE_TYPE_FRAGMENT, 0, EOE_TIME_REQUEST | EOE_TIME_APPENDED, 0, 2, 3), frame_of(60));
    const std::vector<Bytes> packets = e.drain(1486);
    ASSERT_EQ(packets.size(), 1u);
    // The engine clears time-appended for fragments in the middle of a frame and restores it on
    // the last, which here is also the first.
    EXPECT_EQ(packets[0][1], EOE_LAST_FRAGMENT | EOE_TIME_APPENDED | EOE_TIME_REQUEST);
    // Everything has been sent, but the transfer stays open until the stamp arrives.
    EXPECT_FALSE(e.request.finished);

    // Another frame's stamp is ignored and reported; a stamp without its bit too.
    Bytes other = concat(header(EOE_TYPE_TIMESTAMP, 0, EOE_TIME_APPENDED, 0, 0, 4), {1, 2, 3, 4});
    EXPECT_EQ(e.receive(other), TARN_S_NO_MORE_ITEMS);
    // Received frame 4, expected frame 3, and type 1 both received and expected: only the frame
    // number was wrong.
    EXPECT_TRUE(e.raised(TARN_EVT_EOE_UNEXPECTED, 4u << 24 | 3u << 16 | 1u << 8 | 1u));
    Bytes unstamped = concat(header(EOE_TYPE_TIMESTAMP, 0, 0, 0, 0, 3), {1, 2, 3, 4});
    EXPECT_EQ(e.receive(unstamped), TARN_S_NO_MORE_ITEMS);
    EXPECT_TRUE(e.raised(TARN_EVT_EOE_NO_TIMESTAMP, 3));
    // Neither ignored packet may end the transfer, or the right stamp below would find no receive
    // step.
    EXPECT_FALSE(e.request.finished);

    Bytes stamp =
        concat(header(EOE_TYPE_TIMESTAMP, 0, EOE_TIME_APPENDED, 0, 0, 3), {0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(e.receive(stamp), TARN_S_OK);
    EXPECT_TRUE(e.request.finished);
    // The answer is the bare stamp, without the header of the packet that brought it.
    EXPECT_EQ(e.request.answer, (Bytes{0x11, 0x22, 0x33, 0x44}));
}

TEST(EoeFrameSend, RefusesAResponseTypeAndAShortHeader)
{
    Engine refused(TARN_MAILBOX_FROM_MASTER);
    // Type 3 is the response to a set IP request. A requester may not send it, so the engine
    // refuses it before any packet is built.
    refused.request.outgoing = header(EOE_TYPE_SET_IP_RESPONSE, 0, 0, 0, 0, 0);
    TARN_RESULT result = TARN_S_OK;
    EXPECT_TRUE(refused.drain(1486, &result).empty());
    EXPECT_EQ(result, TARN_E_MBX_PROTOCOL_HEADER);
    // Checked before the next Engine is constructed, which redirects the events to its own
    // request.
    EXPECT_TRUE(refused.raised(TARN_EVT_EOE_INVALID_TYPE, 3));

    Engine short_header(TARN_MAILBOX_FROM_MASTER);
    // Two bytes with nothing more to come: the same data would give 2 if last_chunk were false.
    short_header.request.outgoing = {0x00, 0x01};
    EXPECT_TRUE(short_header.drain(1486, &result).empty());
    EXPECT_EQ(result, TARN_E_MBX_DATA_TOO_SHORT);

    // A mailbox without room for one block carries no fragment.
    Engine tiny(TARN_MAILBOX_FROM_MASTER);
    tiny.request.outgoing = concat(header(EOE_TYPE_FRAGMENT, 0, 0, 0, 1, 0), frame_of(20));
    // 35 is one byte less than a header and one block. The room is refused before the request is
    // read.
    EXPECT_TRUE(tiny.drain(35, &result).empty());
    EXPECT_EQ(result, TARN_E_MBX_LENGTH_INCONSISTENT);
}

// ---- single-packet requests -----------------------------------------------------------------

TEST(EoeFrameRequest, SetIpGoesAsOnePacketAndASuccessEndsWithoutAnswer)
{
    Engine e(TARN_MAILBOX_FROM_MASTER);
    const Bytes body = frame_of(EOE_SET_IP_BODY_SIZE);
    // Type 2 with its flags already set. The engine must pass this header through unchanged,
    // unlike that of a fragmented frame.
    const Bytes request = concat({0x02, 0x01, 0x00, 0x00}, body);
    e.request.outgoing = request;
    const std::vector<Bytes> packets = e.drain(1486);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], request);
    // The request has gone out, but only the slave's response completes the transfer.
    EXPECT_FALSE(e.request.finished);

    // A fragment of the slave in between is not the response.
    EXPECT_EQ(e.receive(concat(header(EOE_TYPE_FRAGMENT, 0, 1, 0, 1, 0), frame_of(20))),
              TARN_S_NO_MORE_ITEMS);
    // Type 3 is the request's type 2 plus one, and the last two bytes are the result 0. A success
    // of this request leaves the answer empty.
    EXPECT_EQ(e.receive({0x03, 0x00, 0x00, 0x00}), TARN_S_OK);
    EXPECT_TRUE(e.request.finished);
    EXPECT_FALSE(e.request.error_data);
    EXPECT_TRUE(e.request.answer.empty());
}

TEST(EoeFrameRequest, ANonzeroResultIsErrorDataWithItsEvent)
{
    Engine e(TARN_MAILBOX_FROM_MASTER);
    e.request.outgoing = concat({0x02, 0x01, 0x00, 0x00}, Bytes(EOE_SET_IP_BODY_SIZE));
    ASSERT_EQ(e.drain(1486).size(), 1u);
    // The receive step returns 0 although the slave refused: the packet itself was valid, and the
    // refusal is reported as error data and an event.
    EXPECT_EQ(e.receive({0x03, 0x00, 0x01, 0x02}), TARN_S_OK);
    EXPECT_TRUE(e.request.finished);
    EXPECT_TRUE(e.request.error_data);
    // The two result bytes are kept in the order they were received; read low byte first, they are
    // the 0x201 of the event.
    EXPECT_EQ(e.request.answer, (Bytes{0x01, 0x02}));
    ASSERT_EQ(e.request.events.size(), 1u);
    EXPECT_EQ(e.request.events[0].code, TARN_EVT_EOE_ABORTED);
    EXPECT_EQ(e.request.events[0].p2, 0x05u);
    EXPECT_EQ(e.request.events[0].p3, 0x201u);
}

// ---- reassembly -----------------------------------------------------------------------------

// The fragments a standard slave sends for a frame: blocks of max_data bytes.
std::vector<Bytes> fragments_of(const Bytes& frame, std::uint32_t max_data, std::uint8_t port,
                                std::uint8_t number, std::uint8_t last_flags = 0)
{
    std::vector<Bytes> packets;
    std::size_t at = 0;
    std::uint8_t fragment = 0;
    for (;;) {
        const std::size_t n = std::min<std::size_t>(max_data, frame.size() - at);
        // As in the engine's own sender, a full fragment is not the last one. A frame of 64 bytes
        // cut at 64 becomes a full fragment and an empty one.
        const bool last = n < max_data;
        // Fragment 0 announces the frame's size rounded up to blocks; the others give their own
        // position, such as 128 / 32 = 4 for the third at 64 bytes each.
        const auto offset =
            fragment == 0
                ? static_cast<std::uint8_t>(eoe_blocks(static_cast<std::uint32_t>(frame.size())))
                : static_cast<std::uint8_t>(at / 32);
        packets.push_back(
            concat(header(EOE_TYPE_FRAGMENT, port,
                          last ? static_cast<std::uint8_t>(EOE_LAST_FRAGMENT | last_flags) : 0,
                          fragment, offset, number),
                   Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
                         frame.begin() + static_cast<std::ptrdiff_t>(at + n))));
        at += n;
        ++fragment;
        if (last) {
            return packets;
        }
    }
}

TEST(EoeFrameReceive, PutsTheFragmentsTogetherBehindTheFirstHeader)
{
    // 12 and 60 fit into one fragment, 64 ends with an empty one, 200 and 1440 end with a part of
    // one, and 1514 is the longest frame, whose 48 blocks are cut into 24 fragments.
    for (std::uint32_t size : {12u, 60u, 64u, 200u, 1440u, 1514u}) {
        SCOPED_TRACE(size);
        Engine e(TARN_MAILBOX_FROM_SLAVE);
        const Bytes frame = frame_of(size);
        const std::vector<Bytes> packets = fragments_of(frame, 64, 3, 9);
        for (const Bytes& p : packets) {
            ASSERT_EQ(e.receive(p), TARN_S_OK);
        }
        EXPECT_TRUE(e.request.finished);
        // The answer begins with the header of fragment 0 only; the headers of later fragments
        // must not appear between the data.
        EXPECT_EQ(e.request.answer,
                  concat(packets[0].size() > 4 ? Bytes(packets[0].begin(), packets[0].begin() + 4)
                                               : packets[0],
                         frame));
        EXPECT_TRUE(e.request.events.empty());
    }
}

TEST(EoeFrameReceive, ATimeStampOfOneFragmentStaysLastAndOfSeveralIsLeftOut)
{
    Engine one(TARN_MAILBOX_FROM_SLAVE);
    const Bytes small = frame_of(60);
    // The announced 2 blocks cover the 60 frame bytes alone; the stamp behind them is not counted.
    Bytes packet =
        concat(header(EOE_TYPE_FRAGMENT, 0, EOE_LAST_FRAGMENT | EOE_TIME_APPENDED, 0, 2, 1),
               concat(small, {9, 8, 7, 6}));
    ASSERT_EQ(one.receive(packet), TARN_S_OK);
    // The whole packet is the answer, stamp included, because its header still carries the
    // time-appended bit.
    EXPECT_EQ(one.request.answer, packet);
    EXPECT_TRUE(one.request.finished);

    Engine several(TARN_MAILBOX_FROM_SLAVE);
    const Bytes large = frame_of(100);
    std::vector<Bytes> packets = fragments_of(large, 64, 0, 2, EOE_TIME_APPENDED);
    // The stamp is added behind the last 36 data bytes. The engine has to take it off before
    // comparing sizes, and leave it out of the answer.
    packets.back() = concat(packets.back(), {9, 8, 7, 6});
    for (const Bytes& p : packets) {
        ASSERT_EQ(several.receive(p), TARN_S_OK);
    }
    // Fragment 0's header has no time-appended bit, so the answer is just that header and the 100
    // frame bytes.
    EXPECT_EQ(several.request.answer,
              concat(Bytes(packets[0].begin(), packets[0].begin() + 4), large));
}

TEST(EoeFrameReceive, ATimeRequestIsAnsweredWithAZeroStamp)
{
    Engine e(TARN_MAILBOX_FROM_SLAVE);
    const std::vector<Bytes> packets = fragments_of(frame_of(40), 64, 4, 7, EOE_TIME_REQUEST);
    // The packet is accepted, but the transfer is not finished until the time request has been
    // answered.
    ASSERT_EQ(e.receive(packets[0]), TARN_S_OK);
    EXPECT_FALSE(e.request.finished);
    const std::vector<Bytes> sent = e.drain(1486);
    ASSERT_EQ(sent.size(), 1u);
    // The answer keeps port 4 and frame number 7 and carries time-appended as its only flag. The
    // resize fills the stamp with four zero bytes.
    Bytes expected = header(EOE_TYPE_TIMESTAMP, 4, EOE_TIME_APPENDED, 0, 0, 7);
    expected.resize(8);
    EXPECT_EQ(sent[0], expected);
    EXPECT_TRUE(e.request.finished);
}

TEST(EoeFrameReceive, APacketOfAnotherFrameIsIgnoredAndTheFrameGoesOn)
{
    Engine e(TARN_MAILBOX_FROM_SLAVE);
    const Bytes frame = frame_of(200);
    const std::vector<Bytes> packets = fragments_of(frame, 64, 0, 6);
    ASSERT_EQ(e.receive(packets[0]), TARN_S_OK);
    // Fragment 1 of frame 8 would fit by number and offset, so only the frame number can keep it
    // out of frame 6.
    const std::vector<Bytes> stranger = fragments_of(frame, 64, 0, 8);
    EXPECT_EQ(e.receive(stranger[1]), TARN_S_NO_MORE_ITEMS);
    // Received frame 8, expected frame 6; the lower half is zero because both types are the
    // fragment type 0.
    EXPECT_TRUE(e.raised(TARN_EVT_EOE_UNEXPECTED, 8u << 24 | 6u << 16));
    // Starts at 1, since fragment 0 went in before the stranger. The rest must be accepted as if
    // nothing had come between.
    for (std::size_t i = 1; i < packets.size(); ++i) {
        ASSERT_EQ(e.receive(packets[i]), TARN_S_OK);
    }
    EXPECT_TRUE(e.request.finished);
}

TEST(EoeFrameReceive, AFullAnswerHoldsThePacketUntilThereIsRoom)
{
    Engine e(TARN_MAILBOX_FROM_SLAVE);
    const std::vector<Bytes> packets = fragments_of(frame_of(100), 64, 0, 1);
    ASSERT_EQ(e.receive(packets[0]), TARN_S_OK);
    // The answer holds 4 + 64 = 68 bytes and may not grow, so the next write of 36 is turned away.
    e.request.answer_room = e.request.answer.size();
    EXPECT_EQ(e.receive(packets[1]), TARN_S_TRY_AGAIN);
    e.request.answer_room = 1 << 20;
    // The very same packet is accepted now, which shows that the refused attempt advanced neither
    // the fragment number nor the block count.
    EXPECT_EQ(e.receive(packets[1]), TARN_S_OK);
    EXPECT_TRUE(e.request.finished);
    EXPECT_EQ(e.request.answer.size(), 104u);
}

// Hostile fragments: each sequence ends with the result and the event, and the answer never
// holds more than the frame announced.
struct HostileCase {
    const char* name;
    std::vector<Bytes> packets;
    TARN_RESULT result;
    std::uint32_t event;
    // The packed second parameter that the event must carry.
    std::uint32_t p2;
};

class HostileReassembly : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileReassembly, EndsWithItsResultAndEvent)
{
    const HostileCase& c = GetParam();
    Engine e(TARN_MAILBOX_FROM_SLAVE);
    TARN_RESULT result = TARN_S_OK;
    for (const Bytes& p : c.packets) {
        result = e.receive(p);
        // The first result other than 0 decides the case, so the earlier packets of a sequence
        // must have been accepted.
        if (result != TARN_S_OK) {
            break;
        }
    }
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(e.raised(c.event, c.p2));
    // A refused reassembly must not be reported as a complete frame.
    EXPECT_FALSE(e.request.finished);
    EXPECT_LE(e.request.answer.size(), 4u + 1514);
}

// Two whole blocks, the data of most fragments below.
const Bytes k64 = frame_of(64);

// SizeDisagrees sends 64 + 40 = 104 bytes where 3 blocks allow 96, and reports 4 blocks against 3.
// SizeTooLargeForItsData stays below its limit and fails only at the last fragment, 2 blocks
// against 5. OffsetPastTheData gives offset 5 after 2 blocks. LongerThanAnEthernetFrame announces
// 63 blocks, so the limit of 1514 applies: 1440 + 96 = 1536 bytes, 48 blocks. StampWithoutRoom
// claims a stamp in a packet that is only a header.
INSTANTIATE_TEST_SUITE_P(
    Fragments, HostileReassembly,
    ::testing::Values(
        HostileCase{"FirstIsFragmentOne",
                    {concat(header(0, 0, 0, 1, 2, 3), k64)},
                    TARN_E_MBX_PROTOCOL_HEADER,
                    TARN_EVT_EOE_INVALID_FRAGMENT,
                    1u << 24 | 3u},
        HostileCase{"FirstIsNotAFragment",
                    {header(EOE_TYPE_SET_IP_RESPONSE, 0, 0, 0, 0, 0)},
                    TARN_E_MBX_PROTOCOL_HEADER,
                    TARN_EVT_EOE_INVALID_TYPE,
                    3},
        HostileCase{
            "TooShort", {{0x00, 0x01, 0x00}}, TARN_E_MBX_DATA_TOO_SHORT, TARN_EVT_EOE_TOO_SHORT, 0},
        HostileCase{"OutOfOrder",
                    {concat(header(0, 0, 0, 0, 6, 3), k64), concat(header(0, 0, 0, 2, 4, 3), k64)},
                    TARN_E_MBX_PROTOCOL_HEADER,
                    TARN_EVT_EOE_INVALID_FRAGMENT,
                    2u << 24 | 1u << 16 | 3u},
        HostileCase{"SizeDisagrees",
                    {concat(header(0, 0, 0, 0, 3, 1), k64),
                     concat(header(0, 0, EOE_LAST_FRAGMENT, 1, 2, 1), Bytes(40))},
                    TARN_E_MBX_LENGTH_INCONSISTENT,
                    TARN_EVT_EOE_INVALID_BLOCKS,
                    4u << 24 | 3u << 16 | 1u},
        HostileCase{"SizeTooLargeForItsData",
                    {concat(header(0, 0, EOE_LAST_FRAGMENT, 0, 5, 1), k64)},
                    TARN_E_MBX_LENGTH_INCONSISTENT,
                    TARN_EVT_EOE_INVALID_BLOCKS,
                    2u << 24 | 5u << 16 | 1u},
        HostileCase{"OffsetPastTheData",
                    {concat(header(0, 0, 0, 0, 6, 2), k64), concat(header(0, 0, 0, 1, 5, 2), k64)},
                    TARN_E_MBX_LENGTH_INCONSISTENT,
                    TARN_EVT_EOE_INVALID_BLOCKS,
                    5u << 24 | 6u << 16 | 2u},
        HostileCase{"DataPastTheAnnouncedSize",
                    {concat(header(0, 0, 0, 0, 2, 2), k64), concat(header(0, 0, 0, 1, 2, 2), k64)},
                    TARN_E_MBX_LENGTH_INCONSISTENT,
                    TARN_EVT_EOE_INVALID_BLOCKS,
                    4u << 24 | 2u << 16 | 2u},
        HostileCase{"LongerThanAnEthernetFrame",
                    {concat(header(0, 0, 0, 0, 63, 2), frame_of(1440)),
                     concat(header(0, 0, 0, 1, 45, 2), frame_of(96))},
                    TARN_E_MBX_LENGTH_INCONSISTENT,
                    TARN_EVT_EOE_INVALID_BLOCKS,
                    48u << 24 | 63u << 16 | 2u},
        HostileCase{"StampWithoutRoom",
                    {header(0, 0, EOE_LAST_FRAGMENT | EOE_TIME_APPENDED, 0, 0, 1)},
                    TARN_E_MBX_DATA_TOO_SHORT,
                    TARN_EVT_EOE_TOO_SHORT,
                    0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
