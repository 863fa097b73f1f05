// The SoE engine's steps over a request of byte buffers: the packets it builds, byte by byte, and
// what it makes of the answers, including hostile ones.
#include "base/byteorder.h"
#include "base/soe_wire.h"
#include "protocols/soe/soe_transfer.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <numeric>
#include <vector>

namespace {

using namespace tarn::base;
using Bytes = std::vector<std::uint8_t>;

// One raised event as the engine reports it. The tests below find the station in p1, the OpCode or
// error code in p2, and the drive and IDN packed together in p3.
struct Event {
    std::uint32_t code, p1, p2, p3;
};

// The request: its SoE header and outgoing data (all written, or more to come), the declared
// length of its mailbox header and the answer it collects.
struct FakeRequest {
    // Starts with the SoE header; the value follows it. Tests may append to it or replace it
    // during a transfer, as long as the bytes before taken stay the same.
    Bytes outgoing;
    std::size_t taken = 0;
    // Decides what a shortage means to the two read functions: true says the data end here, false
    // says more will come and the engine should ask again.
    bool last_chunk = true;
    std::uint16_t declared = 0;
    Bytes answer;
    // Large enough to leave the answer unlimited in practice; the test of a full answer buffer
    // lowers it to force TARN_S_TRY_AGAIN.
    std::size_t answer_room = 1 << 20;
    bool error_data = false;
    bool finished = false;
    std::vector<Event> events;
};

// The raise function gets no transfer, just an environment, which is null in these tests, so it
// can reach the request through this pointer alone. Tests reset request_ by assignment, which
// keeps its address and so keeps this pointer valid.
FakeRequest* g_request = nullptr;

FakeRequest* request_of(TARN_SOE_TRANSFER* t)
{
    return static_cast<FakeRequest*>(t->io_context);
}

// Takes all n bytes or none. On a shortage taken stays where it was, so the engine can repeat the
// same call once more data are there.
TARN_RESULT fake_read(TARN_ENV*, TARN_SOE_TRANSFER* t, std::uint8_t* data, std::uint32_t n)
{
    FakeRequest* r = request_of(t);
    const std::size_t available = r->outgoing.size() - r->taken;
    // The same shortage has two meanings: after the last chunk it is a request with too few data,
    // before it the engine has to wait.
    if (available < n) {
        return r->last_chunk ? TARN_E_MBX_DATA_TOO_SHORT : TARN_S_NO_MORE_ITEMS;
    }
    std::copy_n(r->outgoing.begin() + static_cast<std::ptrdiff_t>(r->taken), n, data);
    r->taken += n;
    return TARN_S_OK;
}

// Unlike fake_read, this may hand out fewer than n bytes, even none, but only after the last
// chunk. With 5 bytes there and 12 wanted, it answers 5 when the data are complete and holds them
// back otherwise, so that a short fragment can be taken as the end of a streamed write.
TARN_RESULT fake_read_some(TARN_ENV*, TARN_SOE_TRANSFER* t, std::uint8_t* data, std::uint32_t n,
                           std::uint32_t* count)
{
    FakeRequest* r = request_of(t);
    const std::size_t available = r->outgoing.size() - r->taken;
    *count = 0;
    if (available < n && !r->last_chunk) {
        return TARN_S_NO_MORE_ITEMS;
    }
    const auto taken = static_cast<std::uint32_t>(std::min<std::size_t>(available, n));
    std::copy_n(r->outgoing.begin() + static_cast<std::ptrdiff_t>(r->taken), taken, data);
    r->taken += taken;
    *count = taken;
    return TARN_S_OK;
}

// Stores the whole piece or nothing, so a piece offered again after TARN_S_TRY_AGAIN leaves no
// half copy in the answer.
TARN_RESULT fake_write(TARN_ENV*, TARN_SOE_TRANSFER* t, const std::uint8_t* data, std::uint32_t n)
{
    FakeRequest* r = request_of(t);
    if (r->answer.size() + n > r->answer_room) {
        return TARN_S_TRY_AGAIN;
    }
    r->answer.insert(r->answer.end(), data, data + n);
    return TARN_S_OK;
}

// Drops what was collected, the element flags included, so that the error code written afterwards
// stands alone: the error cases below expect two bytes and no flags before them.
void fake_fail(TARN_ENV*, TARN_SOE_TRANSFER* t)
{
    request_of(t)->answer.clear();
    request_of(t)->error_data = true;
}

void fake_finish(TARN_ENV*, TARN_SOE_TRANSFER* t)
{
    request_of(t)->finished = true;
}

// Files the event with the current test's request through g_request, since the signature carries
// no transfer.
void fake_raise(TARN_ENV*, std::uint32_t code, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
{
    g_request->events.push_back({code, p1, p2, p3});
}

std::uint16_t fake_declared(TARN_SOE_TRANSFER* t)
{
    return request_of(t)->declared;
}

// The order must match the members of TARN_SOE_TRANSFER_IO, as the table is filled by position:
// the two reads, write, fail, finish, raise and the declared length.
constexpr TARN_SOE_TRANSFER_IO kIo = {fake_read,   fake_read_some, fake_write,   fake_fail,
                                      fake_finish, fake_raise,     fake_declared};

constexpr std::uint16_t kSlave = 1002;
constexpr std::uint8_t kDrive = 2;
// Differs from every FragmentsLeft value used below, so a packet that carries the count where the
// IDN belongs, or the other way round, fails its check.
constexpr std::uint16_t kIdn = 0x8001;
// A mailbox of 22 bytes: 16 bytes for the SoE packet, 12 of them data per fragment.
constexpr std::uint32_t kRoom = 16;
// 16 bytes of room less the 4 of the header leave 12. The case sizes are written as multiples of
// it, so they sit right at the fragment borders.
constexpr std::uint32_t kFragment = kRoom - SOE_HEADER_SIZE;

// Builds a bare SoE header. For a packet with InComplete set, the idn argument is the
// FragmentsLeft count, because both share one field on the wire.
Bytes header(std::uint8_t opcode, std::uint8_t drive, std::uint16_t idn, bool error = false,
             bool incomplete = false, std::uint8_t elements = SOE_ELEMENT_VALUE)
{
    Bytes h(SOE_HEADER_SIZE);
    soe_set_header(h.data(), soe_header_byte(opcode, drive, error, incomplete), elements, idn);
    return h;
}

// Yields 1, 8, 15 and so on, modulo 256. No value repeats within 256 bytes, so a fragment that is
// lost, doubled or swapped shows when the bytes are compared.
Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return b;
}

Bytes join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Holds one engine and its fake request. Tests that loop over cases assign a new FakeRequest and
// call start again; without the reset, events and answers of the case before would leak into the
// next.
class SoeEngine : public ::testing::Test {
protected:
    void SetUp() override { g_request = &request_; }
    void TearDown() override { g_request = nullptr; }

    // Sets the outgoing bytes and starts the engine on them. A test sets declared and last_chunk
    // on its own, after any reset of request_ and before the first send.
    void start(const Bytes& outgoing, std::uint32_t direction = TARN_MAILBOX_FROM_MASTER)
    {
        request_.outgoing = outgoing;
        soe_transfer_start(&transfer_, &kIo, &request_, kSlave, direction);
    }

    // The next packet, or its result when none was built.
    TARN_RESULT send(Bytes& packet, std::uint32_t room = kRoom)
    {
        // The filler makes a byte that the engine counts in the length but did not write show up
        // as 0xEE in the comparisons.
        packet.assign(room, 0xEE);
        std::uint32_t length = 0;
        const TARN_RESULT result =
            soe_transfer_send(nullptr, &transfer_, packet.data(), room, &length);
        // A failed send leaves an empty packet, so a test can't mistake filler for data.
        packet.resize(result == TARN_S_OK ? length : 0);
        return result;
    }

    // Every packet until the engine has nothing more to send.
    std::vector<Bytes> send_all(std::uint32_t room = kRoom)
    {
        std::vector<Bytes> packets;
        Bytes packet;
        while (send(packet, room) == TARN_S_OK) {
            packets.push_back(packet);
            // Stops the loop if the engine never ends its sending, so the test fails on the packet
            // count instead of hanging.
            if (packets.size() > 10000) {
                break;
            }
        }
        return packets;
    }

    // Offers one packet of the slave, SoE header first and without the mailbox header. The
    // engine's result comes back unchanged.
    TARN_RESULT receive(const Bytes& packet)
    {
        return soe_transfer_receive(nullptr, &transfer_, packet.data(),
                                    static_cast<std::uint32_t>(packet.size()));
    }

    // Looks for the code among all the events of the current request, whatever their order or
    // number.
    bool raised(std::uint32_t code) const
    {
        return std::any_of(request_.events.begin(), request_.events.end(),
                           [&](const Event& e) { return e.code == code; });
    }

    FakeRequest request_;
    TARN_SOE_TRANSFER transfer_{};
};

// ---- writes -------------------------------------------------------------------------------------

struct WriteCase {
    // One write of a known length. The packets expected are one more than the entries of
    // fragments_left, since the last packet carries the IDN instead of a count.
    const char* name;
    std::uint32_t size;
    std::vector<std::uint16_t> fragments_left; // of the packets with InComplete set
    std::uint32_t last_data;                   // data bytes of the last packet
};

// The declared length lets the engine work out the count in advance. 13 bytes go out as 12 with
// one fragment left, then 1 with the IDN; 36 bytes as three full fragments with 2 and 1 left
// before the IDN. A value that fills its last fragment exactly gets no empty packet after it.
TEST_F(SoeEngine, KnownLengthWritesGoOutInFragmentsThatCountDown)
{
    const WriteCase cases[] = {
        {"empty", 0, {}, 0},
        {"three bytes", 3, {}, 3},
        {"fragment less one", kFragment - 1, {}, kFragment - 1},
        {"one fragment", kFragment, {}, kFragment},
        {"one fragment and a byte", kFragment + 1, {1}, 1},
        {"three fragments", 3 * kFragment, {2, 1}, kFragment},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        request_ = FakeRequest{};
        const Bytes value = pattern(c.size);
        // The value alone is declared, without the SoE header in front of it.
        request_.declared = static_cast<std::uint16_t>(c.size);
        start(join(header(SOE_OPCODE_WRITE_REQUEST, kDrive, kIdn), value));
        const std::vector<Bytes> packets = send_all();
        ASSERT_EQ(packets.size(), c.fragments_left.size() + 1);
        Bytes sent;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const Bytes& p = packets[i];
            ASSERT_GE(p.size(), SOE_HEADER_SIZE);
            EXPECT_EQ(soe_opcode(p.data()), SOE_OPCODE_WRITE_REQUEST);
            EXPECT_EQ(soe_drive(p.data()), kDrive);
            EXPECT_FALSE(soe_error(p.data()));
            const bool last = i + 1 == packets.size();
            EXPECT_EQ(soe_incomplete(p.data()), !last);
            // The field changes its meaning on the last packet: the count of fragments still to
            // come before it, the IDN on it.
            EXPECT_EQ(soe_idn(p.data()), last ? kIdn : c.fragments_left[i]);
            EXPECT_EQ(p.size() - SOE_HEADER_SIZE, last ? c.last_data : kFragment);
            sent.insert(sent.end(), p.begin() + SOE_HEADER_SIZE, p.end());
        }
        // Joining the data of all packets must give the value back, which catches gaps and
        // overlaps that the sizes alone would not show.
        EXPECT_EQ(sent, value);
        // The drive's answer: its element flags are the answer.
        EXPECT_EQ(receive(header(SOE_OPCODE_WRITE_RESPONSE, kDrive, kIdn)), TARN_S_OK);
        EXPECT_TRUE(request_.finished);
        EXPECT_EQ(request_.answer, Bytes{SOE_ELEMENT_VALUE});
    }
}

// With 0xFFFF declared the length is open, so the engine can't know the number of fragments and
// counts down from 0xFFFF. 27 bytes go out as 12 with 0xFFFF, 12 with 0xFFFE and 3 with the IDN.
// The end shows only when a read yields less than a full fragment.
TEST_F(SoeEngine, StreamedWritesCountDownFromAllOnesAndEndWithAShorterFragment)
{
    struct Case {
        std::uint32_t size;
        std::vector<std::uint16_t> fragments_left;
        std::uint32_t last_data;
    };
    const Case cases[] = {
        {0, {}, 0},
        {5, {}, 5},
        {2 * kFragment, {0xFFFF, 0xFFFE}, 0}, // a multiple ends with an empty fragment
        {2 * kFragment + 3, {0xFFFF, 0xFFFE}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        request_ = FakeRequest{};
        const Bytes value = pattern(c.size);
        request_.declared = 0xFFFF;
        start(join(header(SOE_OPCODE_WRITE_REQUEST, kDrive, kIdn), value));
        const std::vector<Bytes> packets = send_all();
        // Even an empty value needs one packet, as the drive must get a header with the IDN.
        ASSERT_EQ(packets.size(), c.fragments_left.size() + 1);
        Bytes sent;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const bool last = i + 1 == packets.size();
            EXPECT_EQ(soe_incomplete(packets[i].data()), !last);
            EXPECT_EQ(soe_idn(packets[i].data()), last ? kIdn : c.fragments_left[i]);
            sent.insert(sent.end(), packets[i].begin() + SOE_HEADER_SIZE, packets[i].end());
        }
        EXPECT_EQ(packets.back().size() - SOE_HEADER_SIZE, c.last_data);
        EXPECT_EQ(sent, value);
    }
}

// Works with 25 bytes, which make fragments of 12, 12 and 1. The engine must send nothing while a
// fragment is incomplete, and must not lose its place or its count when the same call is repeated
// later.
TEST_F(SoeEngine, WriteDataArrivingLaterResumeWhereTheyStopped)
{
    const Bytes value = pattern(2 * kFragment + 1);
    request_.declared = static_cast<std::uint16_t>(value.size());
    request_.last_chunk = false;
    start(header(SOE_OPCODE_WRITE_REQUEST, kDrive, kIdn));
    Bytes packet;
    EXPECT_EQ(send(packet), TARN_S_NO_MORE_ITEMS) << "no fragment while its data are missing";
    request_.outgoing = join(request_.outgoing, Bytes(value.begin(), value.begin() + 5));
    EXPECT_EQ(send(packet), TARN_S_NO_MORE_ITEMS);
    // Replaces the buffer by the header and the first 24 bytes. The bytes already taken are the
    // same as before, so taken still points to the right place.
    request_.outgoing =
        join(header(SOE_OPCODE_WRITE_REQUEST, kDrive, kIdn), Bytes(value.begin(), value.end() - 1));
    ASSERT_EQ(send(packet), TARN_S_OK);
    EXPECT_EQ(Bytes(packet.begin() + SOE_HEADER_SIZE, packet.end()),
              Bytes(value.begin(), value.begin() + kFragment));
    ASSERT_EQ(send(packet), TARN_S_OK);
    EXPECT_EQ(send(packet), TARN_S_NO_MORE_ITEMS) << "the last byte is not complete yet";
    // The missing byte and the end of the data come together. The last packet then holds this one
    // byte and the IDN.
    request_.outgoing.push_back(value.back());
    request_.last_chunk = true;
    ASSERT_EQ(send(packet), TARN_S_OK);
    EXPECT_EQ(packet.size(), SOE_HEADER_SIZE + 1);
    EXPECT_EQ(soe_idn(packet.data()), kIdn);
}

// 36 bytes are declared. One byte less leaves 11 for the third fragment; 14 less leave 22, so the
// second fragment already finds 10. Either way the engine must end with an error rather than send
// a fragment shorter than the count promised.
TEST_F(SoeEngine, WriteDataShorterThanDeclaredFailTheTransfer)
{
    for (const std::uint32_t short_by : {1u, kFragment + 2}) {
        SCOPED_TRACE(short_by);
        request_ = FakeRequest{};
        const std::uint32_t declared = 3 * kFragment;
        request_.declared = static_cast<std::uint16_t>(declared);
        start(join(header(SOE_OPCODE_WRITE_REQUEST, kDrive, kIdn), pattern(declared - short_by)));
        Bytes packet;
        TARN_RESULT result = TARN_S_OK;
        // Empty on purpose: full fragments may go out first, and the first result that is not
        // TARN_S_OK is the one checked.
        while ((result = send(packet)) == TARN_S_OK) {
        }
        EXPECT_EQ(result, TARN_E_MBX_DATA_TOO_SHORT);
    }
}

// The error bit on a write request marks the abort, and its two data bytes follow the header
// unchanged. The drive still answers with a plain write response, which finishes the transfer like
// that of a normal write.
TEST_F(SoeEngine, AnAbortIsOnePacketWithTheErrorBit)
{
    request_.declared = 2;
    start(join(header(SOE_OPCODE_WRITE_REQUEST, kDrive, kIdn, true), Bytes{0x34, 0x12}));
    const std::vector<Bytes> packets = send_all();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0],
              join(header(SOE_OPCODE_WRITE_REQUEST, kDrive, kIdn, true), Bytes{0x34, 0x12}));
    EXPECT_EQ(receive(header(SOE_OPCODE_WRITE_RESPONSE, kDrive, kIdn)), TARN_S_OK);
    EXPECT_TRUE(request_.finished);
}

// Values outside the OpCodes and those that belong to a slave must be refused before a packet is
// built. The event names the OpCode and the request: drive 2 and IDN 0x8001 give 0x28001 in p3.
TEST_F(SoeEngine, ARequestOfAnotherOpCodeIsRefused)
{
    for (const std::uint8_t opcode :
         {std::uint8_t{0}, SOE_OPCODE_READ_RESPONSE, SOE_OPCODE_NOTIFICATION, std::uint8_t{7}}) {
        request_ = FakeRequest{};
        start(header(opcode, kDrive, kIdn));
        Bytes packet;
        EXPECT_EQ(send(packet), TARN_E_MBX_PROTOCOL_HEADER);
        ASSERT_EQ(request_.events.size(), 1u);
        EXPECT_EQ(request_.events[0].code, TARN_EVT_SOE_WRONG_OPCODE);
        EXPECT_EQ(request_.events[0].p2, opcode);
        EXPECT_EQ(request_.events[0].p3, std::uint32_t{kDrive} << 16 | kIdn);
    }
}

// ---- reads --------------------------------------------------------------------------------------

TEST_F(SoeEngine, AReadIsTheHeaderAloneAndItsAnswerTheFlagsAndTheValue)
{
    start(header(SOE_OPCODE_READ_REQUEST, kDrive, kIdn));
    const std::vector<Bytes> packets = send_all();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], header(SOE_OPCODE_READ_REQUEST, kDrive, kIdn));
    EXPECT_EQ(receive(join(header(SOE_OPCODE_READ_RESPONSE, kDrive, kIdn), Bytes{1, 2, 3})),
              TARN_S_OK);
    EXPECT_TRUE(request_.finished);
    EXPECT_EQ(request_.answer, (Bytes{SOE_ELEMENT_VALUE, 1, 2, 3}));
}

// The 34 bytes arrive as 12, 12 and 10. The first two carry 2 and 1 in the IDN field, the last the
// IDN itself.
TEST_F(SoeEngine, AFragmentedReadAnswerCollectsTheFlagsOnceAndTheFragmentsInOrder)
{
    start(header(SOE_OPCODE_READ_REQUEST, kDrive, kIdn));
    send_all();
    const Bytes value = pattern(3 * kFragment - 2);
    for (int i = 0; i < 3; ++i) {
        const bool last = i == 2;
        const auto from = value.begin() + i * kFragment;
        const auto to = last ? value.end() : from + kFragment;
        // Only the first fragment's element flags count.
        const std::uint8_t flags = static_cast<std::uint8_t>(i == 0 ? SOE_ELEMENT_VALUE : 0x99);
        EXPECT_EQ(receive(join(header(SOE_OPCODE_READ_RESPONSE, kDrive,
                                      last ? kIdn : static_cast<std::uint16_t>(2 - i), false, !last,
                                      flags),
                               Bytes(from, to))),
                  TARN_S_OK);
        // The transfer must stay open until the packet without InComplete has been stored, or a
        // reader would take a partial value for the whole.
        EXPECT_EQ(request_.finished, last);
    }
    EXPECT_EQ(request_.answer, join(Bytes{SOE_ELEMENT_VALUE}, value));
}

// A fragmented answer is put together only when FragmentsLeft counts down by one to the last.
TEST_F(SoeEngine, FragmentsOutOfOrderEndTheRead)
{
    struct Case {
        const char* name;
        std::vector<std::uint16_t> left; // of the fragments with InComplete, then the last
    };
    const Case cases[] = {
        {"one skipped", {3, 1}},      {"one repeated", {2, 2, 1}}, {"counting up", {1, 2}},
        {"none left announced", {0}}, {"last too early", {3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request_ = FakeRequest{};
        start(header(SOE_OPCODE_READ_REQUEST, kDrive, kIdn));
        send_all();
        TARN_RESULT result = TARN_S_OK;
        for (const std::uint16_t left : c.left) {
            result = receive(
                join(header(SOE_OPCODE_READ_RESPONSE, kDrive, left, false, true), Bytes{1, 2}));
            if (result != TARN_S_OK) {
                break;
            }
        }
        // Reached when all the announced fragments were accepted. With 3 and 2 seen, one more is
        // due before the last, so the packet with the IDN comes too early and must be refused as
        // well.
        if (result == TARN_S_OK) {
            result = receive(join(header(SOE_OPCODE_READ_RESPONSE, kDrive, kIdn), Bytes{3}));
        }
        EXPECT_EQ(result, TARN_E_SOE_FRAGMENT_LEFT);
        EXPECT_FALSE(request_.finished) << "the transport ends the exchange with the code";
    }
}

// A full answer buffer must not lose or double a byte. The flags and the fragment are written
// separately: with room for 3 the flags fit, but the 4 data bytes do not. On the third offer the
// engine has to remember that the flags are already stored.
TEST_F(SoeEngine, AnAnswerWithoutRoomIsTakenWhenOfferedAgain)
{
    start(header(SOE_OPCODE_READ_REQUEST, kDrive, kIdn));
    send_all();
    request_.answer_room = 0;
    const Bytes first = join(header(SOE_OPCODE_READ_RESPONSE, kDrive, 1, false, true), pattern(4));
    EXPECT_EQ(receive(first), TARN_S_TRY_AGAIN);
    request_.answer_room = 3;
    EXPECT_EQ(receive(first), TARN_S_TRY_AGAIN) << "the flags went, the fragment waits";
    request_.answer_room = 100;
    EXPECT_EQ(receive(first), TARN_S_OK);
    EXPECT_EQ(receive(join(header(SOE_OPCODE_READ_RESPONSE, kDrive, kIdn), Bytes{0xAB})),
              TARN_S_OK);
    EXPECT_EQ(request_.answer, join(join(Bytes{SOE_ELEMENT_VALUE}, pattern(4)), Bytes{0xAB}));
}

// One answer and what it must leave behind: the result, the event, whether the transfer has ended,
// and the bytes collected. TARN_S_NO_MORE_ITEMS means that the packet was not the answer and the
// engine goes on waiting.
struct AnswerCase {
    const char* name;
    Bytes packet;
    TARN_RESULT result;
    std::uint32_t event; // 0: none
    bool finished;
    bool error_data;
    Bytes answer;
};

// The answers of a read, one at a time on a fresh transfer.
TEST_F(SoeEngine, ReadAnswersAreCheckedAgainstTheRequest)
{
    const AnswerCase cases[] = {
        {"value of four bytes only", header(SOE_OPCODE_READ_RESPONSE, kDrive, kIdn), TARN_S_OK, 0,
         true, false, Bytes{SOE_ELEMENT_VALUE}},
        {"shorter than the header",
         Bytes{0x42, 0x40, 0x01},
         TARN_E_MBX_DATA_TOO_SHORT,
         TARN_EVT_SOE_WRONG_SIZE,
         false,
         false,
         {}},
        {"write response",
         header(SOE_OPCODE_WRITE_RESPONSE, kDrive, kIdn),
         TARN_S_NO_MORE_ITEMS,
         TARN_EVT_SOE_UNEXPECTED,
         false,
         false,
         {}},
        {"another drive",
         header(SOE_OPCODE_READ_RESPONSE, kDrive + 1, kIdn),
         TARN_S_NO_MORE_ITEMS,
         TARN_EVT_SOE_UNEXPECTED,
         false,
         false,
         {}},
        {"another IDN",
         header(SOE_OPCODE_READ_RESPONSE, kDrive, kIdn + 1),
         TARN_S_NO_MORE_ITEMS,
         0,
         false,
         false,
         {}},
        {"error answer", join(header(SOE_OPCODE_READ_RESPONSE, kDrive, kIdn, true), {0x01, 0x10}),
         TARN_E_MBX_ERROR_DATA, TARN_EVT_SOE_ERROR_ANSWER, true, true, Bytes{0x01, 0x10}},
        {"error answer of 8 bytes",
         join(header(SOE_OPCODE_READ_RESPONSE, kDrive, kIdn, true), {0x01, 0x10, 0, 0}),
         TARN_E_MBX_LENGTH_INCONSISTENT, TARN_EVT_SOE_WRONG_SIZE, false, false,
         Bytes{SOE_ELEMENT_VALUE}},
        {"error answer of 5 bytes",
         join(header(SOE_OPCODE_READ_RESPONSE, kDrive, kIdn, true), {0x01}),
         TARN_E_MBX_LENGTH_INCONSISTENT, TARN_EVT_SOE_WRONG_SIZE, false, false,
         Bytes{SOE_ELEMENT_VALUE}},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        request_ = FakeRequest{};
        start(header(SOE_OPCODE_READ_REQUEST, kDrive, kIdn));
        send_all();
        EXPECT_EQ(receive(c.packet), c.result);
        // Also holds the cases without an event to raising none at all.
        EXPECT_EQ(c.event != 0, !request_.events.empty());
        if (c.event != 0) {
            EXPECT_TRUE(raised(c.event));
        }
        EXPECT_EQ(request_.finished, c.finished);
        EXPECT_EQ(request_.error_data, c.error_data);
        EXPECT_EQ(request_.answer, c.answer);
    }
}

// The code arrives low byte first, so 0x08, 0x70 becomes 0x7008. The station, drive and IDN in the
// event tell which request the drive refused.
TEST_F(SoeEngine, TheErrorEventCarriesTheCodeAndTheRequest)
{
    start(header(SOE_OPCODE_READ_REQUEST, kDrive, kIdn));
    send_all();
    receive(join(header(SOE_OPCODE_READ_RESPONSE, kDrive, kIdn, true), {0x08, 0x70}));
    ASSERT_EQ(request_.events.size(), 1u);
    EXPECT_EQ(request_.events[0].p1, kSlave);
    EXPECT_EQ(request_.events[0].p2, 0x7008u);
    EXPECT_EQ(request_.events[0].p3, std::uint32_t{kDrive} << 16 | kIdn);
}

// An unfragmented read answer with another IDN is dropped silently, as a case above shows, but
// after a first fragment the mismatch raises an event. The fragment before it must be kept, so
// that the right last fragment still completes the value.
TEST_F(SoeEngine, ALastFragmentOfAnotherIdnIsDroppedWithItsEvent)
{
    start(header(SOE_OPCODE_READ_REQUEST, kDrive, kIdn));
    send_all();
    EXPECT_EQ(receive(join(header(SOE_OPCODE_READ_RESPONSE, kDrive, 1, false, true), {1, 2})),
              TARN_S_OK);
    EXPECT_EQ(receive(join(header(SOE_OPCODE_READ_RESPONSE, kDrive, kIdn + 5), {3})),
              TARN_S_NO_MORE_ITEMS);
    EXPECT_TRUE(raised(TARN_EVT_SOE_UNEXPECTED_IDN));
    EXPECT_FALSE(request_.finished);
    EXPECT_EQ(receive(join(header(SOE_OPCODE_READ_RESPONSE, kDrive, kIdn), {3})), TARN_S_OK);
    EXPECT_EQ(request_.answer, (Bytes{SOE_ELEMENT_VALUE, 1, 2, 3}));
}

// Each case writes two bytes, which fit one packet, and then gets one answer. Compared with a
// read, another IDN raises an event, and an error answer of the wrong size leaves the answer
// empty, without the flags. Data after a write response's header are kept behind the flags.
TEST_F(SoeEngine, WriteAnswersAreCheckedAgainstTheRequest)
{
    const AnswerCase cases[] = {
        {"read response",
         header(SOE_OPCODE_READ_RESPONSE, kDrive, kIdn),
         TARN_S_NO_MORE_ITEMS,
         TARN_EVT_SOE_UNEXPECTED,
         false,
         false,
         {}},
        {"another IDN",
         header(SOE_OPCODE_WRITE_RESPONSE, kDrive, kIdn + 1),
         TARN_S_NO_MORE_ITEMS,
         TARN_EVT_SOE_UNEXPECTED_IDN,
         false,
         false,
         {}},
        {"error answer", join(header(SOE_OPCODE_WRITE_RESPONSE, kDrive, kIdn, true), {0x02, 0x70}),
         TARN_E_MBX_ERROR_DATA, TARN_EVT_SOE_ERROR_ANSWER, true, true, Bytes{0x02, 0x70}},
        {"error answer of 8 bytes",
         join(header(SOE_OPCODE_WRITE_RESPONSE, kDrive, kIdn, true), {0x02, 0x70, 0, 0}),
         TARN_E_MBX_LENGTH_INCONSISTENT,
         TARN_EVT_SOE_WRONG_SIZE,
         false,
         false,
         {}},
        {"with data", join(header(SOE_OPCODE_WRITE_RESPONSE, kDrive, kIdn), {9, 8}), TARN_S_OK, 0,
         true, false, Bytes{SOE_ELEMENT_VALUE, 9, 8}},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        request_ = FakeRequest{};
        request_.declared = 2;
        start(join(header(SOE_OPCODE_WRITE_REQUEST, kDrive, kIdn), {1, 2}));
        ASSERT_EQ(send_all().size(), 1u);
        EXPECT_EQ(receive(c.packet), c.result);
        EXPECT_EQ(c.event != 0, raised(c.event));
        EXPECT_EQ(request_.finished, c.finished);
        EXPECT_EQ(request_.error_data, c.error_data);
        EXPECT_EQ(request_.answer, c.answer);
    }
}

// ---- packets of the slave -----------------------------------------------------------------------

TEST_F(SoeEngine, PacketsTheSlaveSendsOnItsOwnAreCheckedAndStoredWhole)
{
    const Bytes notification = join(
        header(SOE_OPCODE_NOTIFICATION, 1, 0x0063, false, false, SOE_ELEMENT_DATA_STATE), {3, 0});
    const AnswerCase cases[] = {
        {"notification", notification, TARN_S_OK, 0, true, false, notification},
        {"notification of the value",
         join(header(SOE_OPCODE_NOTIFICATION, 1, 0x0063, false, false, SOE_ELEMENT_VALUE), {3, 0}),
         TARN_E_MBX_PROTOCOL_HEADER,
         TARN_EVT_SOE_WRONG_ELEMENTS,
         false,
         false,
         {}},
        {"notification of 7 bytes",
         join(notification, {0}),
         TARN_E_MBX_LENGTH_INCONSISTENT,
         0,
         false,
         false,
         {}},
        {"slave info without data", header(SOE_OPCODE_SLAVE_INFO, 3, 0x005F), TARN_S_OK, 0, true,
         false, header(SOE_OPCODE_SLAVE_INFO, 3, 0x005F)},
        {"slave info", join(header(SOE_OPCODE_SLAVE_INFO, 3, 0x005F), pattern(40)), TARN_S_OK, 0,
         true, false, join(header(SOE_OPCODE_SLAVE_INFO, 3, 0x005F), pattern(40))},
        {"read response",
         header(SOE_OPCODE_READ_RESPONSE, 0, 1),
         TARN_E_MBX_PROTOCOL_HEADER,
         TARN_EVT_SOE_WRONG_OPCODE,
         false,
         false,
         {}},
        {"shorter than a header",
         Bytes{0x05, 0x01},
         TARN_E_MBX_DATA_TOO_SHORT,
         0,
         false,
         false,
         {}},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        request_ = FakeRequest{};
        // No outgoing data are needed: the direction alone makes the engine wait for a packet.
        start({}, TARN_MAILBOX_FROM_SLAVE);
        Bytes packet;
        EXPECT_EQ(send(packet), TARN_S_NO_MORE_ITEMS) << "nothing is sent for it";
        EXPECT_EQ(receive(c.packet), c.result);
        EXPECT_EQ(c.event != 0, !request_.events.empty());
        EXPECT_EQ(c.event != 0, raised(c.event));
        EXPECT_EQ(request_.finished, c.finished);
        EXPECT_EQ(request_.answer, c.answer);
    }
}

// Room for just the 4 header bytes is refused even for a read, whose request has no data. A
// fragment would have 0 bytes there, and a value could not be divided into such fragments.
TEST_F(SoeEngine, AMailboxWithoutRoomForDataCarriesNoPacket)
{
    start(header(SOE_OPCODE_READ_REQUEST, kDrive, kIdn));
    Bytes packet;
    EXPECT_EQ(send(packet, SOE_HEADER_SIZE), TARN_E_MBX_LENGTH_INCONSISTENT);
}

} // namespace
