// The FoE transfer engine over byte buffers: a request's outgoing data and its answer held by the
// test, the packets the engine sends taken one by one and the slave's answers fed in. Reads and
// writes of the sizes that matter (empty, one short packet, exact multiples of the data part), busy
// answers in every phase, error packets in every phase, wrong packet numbers and opcodes, short
// packets, an answer without room, names at and above the room, and the time-out of a slave that
// only answers busy.
#include "base/byteorder.h"
#include "protocols/foe/foe_engine.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using tarn::base::load_u32;
using tarn::base::store_u32;

// One call of io_raise, kept in the order raised, so that a test can look at the latest with
// events.back().
struct Event {
    std::uint32_t code, p1, p2, p3;
};

// The request and its answer as the test holds them.
struct Rig {
    TARN_FOE_TRANSFER transfer{};
    Bytes request;            // outgoing data written so far
    std::size_t position = 0; // taken
    bool ended = true;        // the last chunk is marked
    Bytes answer;
    // Practically unlimited by default; a test lowers it to make io_write refuse data.
    std::size_t answer_room = 1u << 30;
    // Set by io_fail: from then on the answer holds an error code and no file data.
    bool error_data = false;
    bool finished = false;
    std::vector<Event> events;
    // Time stands still unless a test moves it; io_clock hands out both this and the timeout.
    std::uint64_t now = 0;
    std::uint64_t timeout = 0;
};

Rig* rig_of(TARN_FOE_TRANSFER* t)
{
    return static_cast<Rig*>(t->io_context);
}

// Copies n bytes or none. What a shortage means depends on ended: with 3 bytes left and 6 wanted,
// an ended request gives TARN_E_MBX_DATA_TOO_SHORT, an open one TARN_S_NO_MORE_ITEMS, as the rest
// may still come. Position moves only on success.
TARN_RESULT io_read(TARN_ENV*, TARN_FOE_TRANSFER* t, std::uint8_t* data, std::uint32_t n)
{
    Rig* rig = rig_of(t);
    if (rig->request.size() - rig->position < n) {
        return rig->ended ? TARN_E_MBX_DATA_TOO_SHORT : TARN_S_NO_MORE_ITEMS;
    }
    std::memcpy(data, rig->request.data() + rig->position, n);
    rig->position += n;
    return TARN_S_OK;
}

// Shows up to n bytes without taking them, so the engine can build the same packet again until
// io_consume moves position.
TARN_RESULT io_peek(TARN_ENV*, TARN_FOE_TRANSFER* t, std::uint8_t* data, std::uint32_t n,
                    std::uint32_t* count)
{
    Rig* rig = rig_of(t);
    const std::size_t available = rig->request.size() - rig->position;
    *count = static_cast<std::uint32_t>(std::min<std::size_t>(available, n));
    if (*count != 0) {
        std::memcpy(data, rig->request.data() + rig->position, *count);
    }
    // With 5 bytes there and 116 asked for, the count is 5 either way, but only an ended request
    // answers TARN_S_OK, which lets those 5 go out as the short last packet.
    return available < n && !rig->ended ? TARN_S_NO_MORE_ITEMS : TARN_S_OK;
}

void io_consume(TARN_ENV*, TARN_FOE_TRANSFER* t, std::uint32_t n)
{
    // Not clamped to the request's size, so that taking too much shows up in the position check of
    // the write test.
    rig_of(t)->position += n;
}

TARN_RESULT io_write(TARN_ENV*, TARN_FOE_TRANSFER* t, const std::uint8_t* data, std::uint32_t n)
{
    Rig* rig = rig_of(t);
    // Refuses the whole block when it does not fit, so the answer never holds part of a packet.
    if (rig->answer.size() + n > rig->answer_room) {
        return TARN_S_TRY_AGAIN;
    }
    rig->answer.insert(rig->answer.end(), data, data + n);
    return TARN_S_OK;
}

void io_fail(TARN_ENV*, TARN_FOE_TRANSFER* t)
{
    // Drops file data received so far, so that the four bytes of the error code, written after
    // this call, are the whole answer.
    rig_of(t)->answer.clear();
    rig_of(t)->error_data = true;
}

void io_finish(TARN_ENV*, TARN_FOE_TRANSFER* t)
{
    rig_of(t)->finished = true;
}

// io_raise is given no transfer and so cannot reach its rig through io_context; SetUp points this
// at the fixture's rig instead.
Rig* g_raising = nullptr;

void io_raise(TARN_ENV*, std::uint32_t code, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
{
    g_raising->events.push_back({code, p1, p2, p3});
}

std::uint64_t io_clock(TARN_ENV*, TARN_FOE_TRANSFER* t, std::uint64_t* timeout)
{
    *timeout = rig_of(t)->timeout;
    return rig_of(t)->now;
}

// The entries are positional and must keep the order of the members of TARN_FOE_TRANSFER_IO.
const TARN_FOE_TRANSFER_IO kIo = {io_read, io_peek,   io_consume, io_write,
                                  io_fail, io_finish, io_raise,   io_clock};

constexpr std::uint32_t kRoom = 122; // the slave's receive mailbox of 128 less the header
// 122 less the 6 bytes of the FoE header leaves 116 data bytes; a packet with fewer is the last
// one of a file.
constexpr std::uint32_t kData = kRoom - FOE_HEADER_SIZE;
// Given to foe_engine_start and expected back as p1 of the events.
constexpr std::uint16_t kSlave = 1005;

// Builds what a caller puts at the front of a request: header, name and NUL. The name "f" gives 6
// + 1 + 1 = 8 bytes. For a write, the tests append the file after it.
Bytes request_of(std::uint8_t opcode, std::uint32_t password, const std::string& name)
{
    std::uint8_t head[FOE_HEADER_SIZE] = {opcode, 0};
    store_u32(head + 2, password);
    // The length is passed because the header contains zero bytes, at which a plain C string would
    // end.
    std::string text(reinterpret_cast<const char*>(head), FOE_HEADER_SIZE);
    text += name;
    text.push_back('\0');
    return Bytes(text.begin(), text.end());
}

// The four bytes from offset 2 hold the packet number of data and acknowledges; the error test
// puts its error code in the same place.
Bytes packet(std::uint8_t opcode, std::uint32_t number, const Bytes& data = {})
{
    std::uint8_t head[FOE_HEADER_SIZE] = {opcode, 0};
    store_u32(head + 2, number);
    Bytes b(head, head + FOE_HEADER_SIZE);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // i * 13 alone repeats every 256 bytes; the added i >> 7 breaks that. With seed 3, byte 0
        // is 3 and byte 256 is 5, so swapped or repeated parts of a file show up in a comparison.
        b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 7));
    }
    return b;
}

class FoeEngine : public ::testing::Test {
protected:
    // Tests that run several transfers call this again after rig_ = Rig{}, because the assignment
    // wipes the started transfer along with its io_context.
    void SetUp() override
    {
        g_raising = &rig_;
        foe_engine_start(&rig_.transfer, &kIo, &rig_, kSlave);
    }

    // The next packet the engine sends; empty when it has none (the step's result in *result).
    Bytes send(TARN_RESULT* result = nullptr)
    {
        std::uint8_t buffer[kRoom];
        std::uint32_t length = 0;
        const TARN_RESULT r = foe_engine_send(nullptr, &rig_.transfer, buffer, kRoom, &length);
        if (result != nullptr) {
            *result = r;
        }
        // Any result other than TARN_S_OK gives empty bytes, so a test that needs the reason has
        // to pass result.
        return r == TARN_S_OK ? Bytes(buffer, buffer + length) : Bytes{};
    }
    TARN_RESULT receive(const Bytes& p)
    {
        return foe_engine_receive(nullptr, &rig_.transfer, p.data(), kRoom,
                                  static_cast<std::uint32_t>(p.size()));
    }
    bool raised(std::uint32_t code) const
    {
        // Searches all events of the rig, whatever their order; the tests use events.back() where
        // the latest one matters.
        for (const Event& e : rig_.events) {
            if (e.code == code) {
                return true;
            }
        }
        return false;
    }

    Rig rig_;
};

TEST_F(FoeEngine, ReadsFilesOfEverySizeClassByteExact)
{
    // The sizes are 0, 1, 115, 116, 348 and 365 bytes: on both sides of a full packet, and several
    // packets with and without a rest.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{kData - 1}, std::size_t{kData},
          std::size_t{3 * kData}, std::size_t{3 * kData + 17}}) {
        SCOPED_TRACE(size);
        rig_ = Rig{};
        SetUp();
        rig_.request = request_of(FOE_OPCODE_READ, 0x12345678, "firmware.bin");
        const Bytes file = pattern(size, 3);
        EXPECT_EQ(send(), rig_.request) << "the read request as the caller built it";
        std::uint32_t number = 0;
        std::size_t at = 0;
        for (;;) {
            // For 348 bytes the parts are 116, 116, 116 and 0: the empty fourth one is what tells
            // the engine that the file is over.
            const std::size_t part = std::min<std::size_t>(kData, file.size() - at);
            ASSERT_EQ(receive(packet(FOE_OPCODE_DATA, ++number,
                                     Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                                           file.begin() + static_cast<std::ptrdiff_t>(at + part)))),
                      TARN_S_OK);
            at += part;
            EXPECT_EQ(send(), packet(FOE_OPCODE_ACK, number));
            if (part < kData) {
                break;
            }
        }
        // Taking the last data and sending its acknowledge do not finish a read. It takes one more
        // send step, which has nothing to send and reports the end.
        EXPECT_FALSE(rig_.finished);
        TARN_RESULT result = TARN_S_OK;
        EXPECT_TRUE(send(&result).empty());
        EXPECT_EQ(result, TARN_S_NO_MORE_ITEMS);
        EXPECT_TRUE(rig_.finished);
        EXPECT_EQ(rig_.answer, file);
        // 365 / 116 + 1 and 348 / 116 + 1 are both 4, and an empty file still takes 1 packet.
        EXPECT_EQ(number, size / kData + 1) << "a multiple of the data part ends with an empty one";
    }
}

TEST_F(FoeEngine, WritesFilesOfEverySizeClassTakingDataOnlyWithTheirAcknowledge)
{
    for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{kData},
                                   std::size_t{2 * kData}, std::size_t{2 * kData + 1}}) {
        SCOPED_TRACE(size);
        rig_ = Rig{};
        SetUp();
        const Bytes file = pattern(size, 9);
        rig_.request = request_of(FOE_OPCODE_WRITE, 7, "app.bin");
        // Marks where the request packet ends and the file begins, since both lie in the same
        // buffer.
        const std::size_t head = rig_.request.size();
        rig_.request.insert(rig_.request.end(), file.begin(), file.end());
        const Bytes sent_request = send();
        EXPECT_EQ(sent_request, Bytes(rig_.request.begin(),
                                      rig_.request.begin() + static_cast<std::ptrdiff_t>(head)));
        // Acknowledge 0 answers the write request itself; the data packets are numbered from 1.
        ASSERT_EQ(receive(packet(FOE_OPCODE_ACK, 0)), TARN_S_OK);
        Bytes written;
        for (std::uint32_t number = 1;; ++number) {
            // Sending must only peek. Were the bytes taken here, a busy answer would leave nothing
            // to build the packet from again.
            const std::size_t before = rig_.position;
            const Bytes data = send();
            ASSERT_GE(data.size(), FOE_HEADER_SIZE);
            EXPECT_EQ(data[0], FOE_OPCODE_DATA);
            EXPECT_EQ(load_u32(data.data() + 2), number);
            EXPECT_EQ(rig_.position, before) << "data leave the request with their acknowledge";
            written.insert(written.end(), data.begin() + FOE_HEADER_SIZE, data.end());
            ASSERT_EQ(receive(packet(FOE_OPCODE_ACK, number)), TARN_S_OK);
            // A packet below the full 122 bytes is the last. A file of 232 bytes therefore goes
            // out as 116, 116 and 0 data bytes.
            if (data.size() < kRoom) {
                break;
            }
        }
        // Unlike a read, a write is finished by the receive step that takes the last acknowledge,
        // with no further send.
        EXPECT_TRUE(rig_.finished);
        EXPECT_EQ(written, file);
        EXPECT_EQ(rig_.position, rig_.request.size());
    }
}

TEST_F(FoeEngine, WriteWaitsForTheCallersData)
{
    rig_.request = request_of(FOE_OPCODE_WRITE, 0, "f");
    // Makes io_peek answer TARN_S_NO_MORE_ITEMS for a short rest, so the engine cannot mistake a
    // slow caller for the end of the file.
    rig_.ended = false;
    send();
    ASSERT_EQ(receive(packet(FOE_OPCODE_ACK, 0)), TARN_S_OK);
    TARN_RESULT result = TARN_S_OK;
    EXPECT_TRUE(send(&result).empty());
    EXPECT_EQ(result, TARN_S_NO_MORE_ITEMS) << "fewer bytes than a packet and more may come";
    // 119 bytes are enough for one full packet, which must go out although the request is still
    // open.
    const Bytes more = pattern(kData + 3, 1);
    rig_.request.insert(rig_.request.end(), more.begin(), more.end());
    const Bytes first = send();
    EXPECT_EQ(first.size(), kRoom);
}

// A busy answer in each phase: the same packet goes again, then the transfer goes on.
TEST_F(FoeEngine, BusyResendsTheLastPacketInEveryPhase)
{
    struct Case {
        const char* phase;
        bool write;
        int busy_after; // busy answers the packet of this index (0: the request)
    };
    for (const Case c : {Case{"read request", false, 0}, Case{"read acknowledge", false, 1},
                         Case{"write request", true, 0}, Case{"write data", true, 1},
                         Case{"write last data", true, 2}}) {
        SCOPED_TRACE(c.phase);
        rig_ = Rig{};
        SetUp();
        // 126 bytes make two data packets, one of 116 and a last one of 10, so every phase in the
        // table is reached.
        const Bytes file = pattern(kData + 10, 4);
        rig_.request = request_of(c.write ? FOE_OPCODE_WRITE : FOE_OPCODE_READ, 1, "x");
        if (c.write) {
            rig_.request.insert(rig_.request.end(), file.begin(), file.end());
        }
        Bytes last = send();
        // Counts the good answers so far. In the case with busy_after 2, acknowledges 0 and 1 come
        // first, and the busy answer then meets data packet 2, the short one.
        int index = 0;
        std::uint32_t number = 0;
        while (!rig_.finished) {
            if (index == c.busy_after) {
                EXPECT_EQ(receive(packet(FOE_OPCODE_BUSY, 0)), TARN_S_PENDING);
                EXPECT_EQ(send(), last) << "sent again";
                rig_.events.clear();
                // Far enough below zero that the busy answer comes just once in each transfer.
                index = -100;
                continue;
            }
            ++index;
            if (c.write) {
                ASSERT_EQ(receive(packet(FOE_OPCODE_ACK, number)), TARN_S_OK);
                // The last acknowledge ends a write, so no further packet may be expected from
                // send.
                if (rig_.finished) {
                    break;
                }
                ++number;
            } else {
                ++number;
                const std::size_t at = (number - 1) * kData;
                const std::size_t part = std::min<std::size_t>(kData, file.size() - at);
                ASSERT_EQ(
                    receive(packet(FOE_OPCODE_DATA, number,
                                   Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                                         file.begin() + static_cast<std::ptrdiff_t>(at + part)))),
                    TARN_S_OK);
                if (part < kData) {
                    // The short part ends the file: its acknowledge goes out first, and the send
                    // after it finishes the transfer.
                    EXPECT_EQ(send(), packet(FOE_OPCODE_ACK, number));
                    send(); // the end
                    break;
                }
            }
            last = send();
        }
        EXPECT_TRUE(rig_.finished);
        if (!c.write) {
            EXPECT_EQ(rig_.answer, file);
        }
    }
}

// An error packet at every phase ends the transfer with its code as error data.
TEST_F(FoeEngine, ErrorPacketInEveryPhaseEndsWithItsCode)
{
    // The phase is the number of good steps before the error: 0 meets the request itself, 1 and 2
    // meet a transfer under way.
    for (const int phase : {0, 1, 2}) {
        for (const bool write : {false, true}) {
            SCOPED_TRACE(std::to_string(phase) + (write ? " write" : " read"));
            rig_ = Rig{};
            SetUp();
            rig_.request = request_of(write ? FOE_OPCODE_WRITE : FOE_OPCODE_READ, 0, "f");
            // Three full parts, so that two good steps cannot bring the transfer to its end before
            // the error comes.
            const Bytes file = pattern(3 * kData, 2);
            if (write) {
                rig_.request.insert(rig_.request.end(), file.begin(), file.end());
            }
            send();
            for (int step = 0; step < phase; ++step) {
                // Acknowledges of a write start at 0 with the request, data of a read start at 1.
                const auto number = static_cast<std::uint32_t>(step + (write ? 0 : 1));
                ASSERT_EQ(receive(write ? packet(FOE_OPCODE_ACK, number)
                                        : packet(FOE_OPCODE_DATA, number, pattern(kData, 0))),
                          TARN_S_OK);
                send();
            }
            Bytes error = packet(FOE_OPCODE_ERROR, 0x8001);
            // A text after the code, which must not reach the answer.
            error.insert(error.end(), {'N', 'o', 't', 0});
            EXPECT_EQ(receive(error), TARN_E_MBX_ERROR_DATA);
            EXPECT_TRUE(rig_.error_data);
            EXPECT_TRUE(rig_.finished);
            // The code 0x8001 as four bytes, lowest first. In the later read phases this also
            // proves that the file data already stored are gone.
            EXPECT_EQ(rig_.answer, (Bytes{0x01, 0x80, 0x00, 0x00}));
            ASSERT_TRUE(raised(TARN_EVT_FOE_ERROR_PACKET));
            TARN_RESULT result = TARN_S_OK;
            EXPECT_TRUE(send(&result).empty());
        }
    }
}

TEST_F(FoeEngine, RefusesWrongNumbersOpcodesAndShortPackets)
{
    struct Case {
        const char* what;
        bool write;
        Bytes answer;
        TARN_RESULT result;
        std::uint32_t event;
        std::uint32_t p2;
    };
    // p2 packs the received value above the expected one: 0x0201 is number 2 where 1 was due,
    // 0x0304 is opcode 3 where 4 was due. The five-byte packet is one byte short of a header and
    // carries 0.
    const Case cases[] = {
        {"acknowledge 2 for 1", true, packet(FOE_OPCODE_ACK, 2), TARN_E_MBX_PROTOCOL_HEADER,
         TARN_EVT_FOE_WRONG_NUMBER, 0x0201},
        {"data 3 for 2", false, packet(FOE_OPCODE_DATA, 3, pattern(4, 0)),
         TARN_E_MBX_PROTOCOL_HEADER, TARN_EVT_FOE_WRONG_NUMBER, 0x0302},
        {"data to a write", true, packet(FOE_OPCODE_DATA, 1), TARN_E_MBX_PROTOCOL_HEADER,
         TARN_EVT_FOE_UNEXPECTED_OPCODE, 0x0304},
        {"write request to a read", false, packet(FOE_OPCODE_WRITE, 0), TARN_E_MBX_PROTOCOL_HEADER,
         TARN_EVT_FOE_UNEXPECTED_OPCODE, 0x0203},
        {"five bytes", false, Bytes{3, 0, 2, 0, 0}, TARN_E_MBX_DATA_TOO_SHORT,
         TARN_EVT_FOE_TOO_SHORT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig_ = Rig{};
        SetUp();
        rig_.request = request_of(c.write ? FOE_OPCODE_WRITE : FOE_OPCODE_READ, 0, "f");
        if (c.write) {
            const Bytes file = pattern(3 * kData, 2);
            rig_.request.insert(rig_.request.end(), file.begin(), file.end());
        }
        send();
        // One good step first, so that the stored number is 1.
        ASSERT_EQ(receive(c.write ? packet(FOE_OPCODE_ACK, 0)
                                  : packet(FOE_OPCODE_DATA, 1, pattern(kData, 0))),
                  TARN_S_OK);
        // Brings the transfer to where the answers apply: a write now waits for acknowledge 1, a
        // read for data 2.
        send();
        EXPECT_EQ(receive(c.answer), c.result);
        ASSERT_FALSE(rig_.events.empty());
        EXPECT_EQ(rig_.events.back().code, c.event);
        EXPECT_EQ(rig_.events.back().p1, kSlave);
        EXPECT_EQ(rig_.events.back().p2, c.p2);
    }
}

// The opcode is checked when the request is about to go out, so nothing is sent and the refused
// opcode is reported in p2.
TEST_F(FoeEngine, RefusesARequestThatIsNoReadOrWrite)
{
    rig_.request = request_of(FOE_OPCODE_DATA, 0, "f");
    TARN_RESULT result = TARN_S_OK;
    EXPECT_TRUE(send(&result).empty());
    EXPECT_EQ(result, TARN_E_MBX_PROTOCOL_HEADER);
    ASSERT_TRUE(raised(TARN_EVT_FOE_WRONG_OPCODE));
    EXPECT_EQ(rig_.events.back().p2, FOE_OPCODE_DATA);
}

// The NUL counts too: 6 + 115 + 1 is exactly the room of 122. With 116 characters the name takes
// 117 bytes, the value reported in p2.
TEST_F(FoeEngine, NameFillsThePacketAndOneByteMoreIsRefused)
{
    rig_.request = request_of(FOE_OPCODE_READ, 0, std::string(kData - 1, 'n'));
    EXPECT_EQ(send().size(), kRoom);
    rig_ = Rig{};
    SetUp();
    rig_.request = request_of(FOE_OPCODE_READ, 0, std::string(kData, 'n'));
    TARN_RESULT result = TARN_S_OK;
    send(&result);
    EXPECT_EQ(result, TARN_E_MBX_LENGTH_INCONSISTENT);
    ASSERT_TRUE(raised(TARN_EVT_FOE_NAME_TOO_LONG));
    EXPECT_EQ(rig_.events.back().p2, kData + 1);
}

TEST_F(FoeEngine, DataWithoutRoomInTheAnswerIsTakenWhenOfferedAgain)
{
    rig_.request = request_of(FOE_OPCODE_READ, 0, "f");
    send();
    // Less than the 116 bytes of the packet, so io_write refuses it as a whole.
    rig_.answer_room = 10;
    const Bytes data = packet(FOE_OPCODE_DATA, 1, pattern(kData, 5));
    EXPECT_EQ(receive(data), TARN_S_TRY_AGAIN);
    // The number has not moved on, so the same packet is still the expected one when it is offered
    // again.
    EXPECT_EQ(rig_.transfer.packet_number, 0u);
    TARN_RESULT result = TARN_S_OK;
    EXPECT_TRUE(send(&result).empty()) << "no acknowledge before the data are taken";
    rig_.answer_room = 1u << 30;
    EXPECT_EQ(receive(data), TARN_S_OK);
    EXPECT_EQ(send(), packet(FOE_OPCODE_ACK, 1));
}

TEST_F(FoeEngine, EndlessBusyEndsAtTheTimeOutButProgressRestartsIt)
{
    rig_.timeout = 1000;
    rig_.now = 1;
    rig_.request = request_of(FOE_OPCODE_READ, 0, "f");
    send();
    // Data taken at 900 move the deadline from about 1001 to 1900 or later, which is why the step
    // at 1500 still succeeds.
    rig_.now = 900;
    ASSERT_EQ(receive(packet(FOE_OPCODE_DATA, 1, pattern(kData, 0))), TARN_S_OK);
    rig_.now = 1500; // beyond the first deadline, within the one counted from the data
    EXPECT_FALSE(send().empty());
    TARN_RESULT result = TARN_S_OK;
    // Each round moves the time by up to 60. The limit of 100 rounds ends the loop even if no
    // time-out comes, and the check after it then fails.
    for (int busy = 0; busy < 100 && result == TARN_S_OK; ++busy) {
        rig_.now += 30;
        result = receive(packet(FOE_OPCODE_BUSY, 0));
        if (result == TARN_S_PENDING) {
            rig_.now += 30;
            send(&result);
        }
    }
    EXPECT_EQ(result, TARN_E_CALL_TIMEOUT);
    // Only an upper bound: had the busy answers restarted the time, the loop would run far past
    // 2700.
    EXPECT_LT(rig_.now, 1500 + 1000 + 200u);
}

} // namespace
