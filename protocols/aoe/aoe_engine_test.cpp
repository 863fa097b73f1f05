// The AoE engine on byte buffers: requests sent whole or as fragment chains, answers taken whole
// or from fragments, and the answers that are not for the transfer, out of sequence, malformed or
// carry an error code.
#include "base/byteorder.h"
#include "protocols/aoe/aoe_engine.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace tarn::base;

constexpr std::uint8_t kSlaveNet[6] = {5, 1, 2, 3, 4, 1};
constexpr std::uint8_t kMasterNet[6] = {192, 168, 1, 10, 1, 1};
constexpr std::uint16_t kSlavePort = 0x1234;
constexpr std::uint16_t kMasterPort = 0x8000;
// The low 16 bits, 7, come back as the packet number of a request's fragments, as the chain test
// checks.
constexpr std::uint32_t kInvoke = 0x08000007;

// The mailbox side of a transfer as the engine sees it: a request that may arrive bit by bit and
// an answer with limited room. The tests assign a new Io to the same object between transfers, so
// the pointer kept in the record stays good.
struct Io {
    Bytes request; // the outgoing data
    std::size_t at = 0;
    std::size_t offered = 0; // how much of the request is there yet
    bool ended = true;       // the last chunk is written
    Bytes answer;
    // The limit for the whole answer, not for a single piece.
    std::size_t room = 1 << 20;
    bool error_data = false;
    bool finished = false;
    std::vector<std::uint32_t> events;
};

Io& io_of(TARN_AOE_TRANSFER* t)
{
    return *static_cast<Io*>(t->io_context);
}

const TARN_AOE_TRANSFER_IO kIo = {
    [](TARN_ENV*, TARN_AOE_TRANSFER* t, std::uint8_t* data, std::uint32_t n,
       std::uint32_t* count) -> TARN_RESULT {
        Io& io = io_of(t);
        // The subtraction is unsigned, so a test may lower the offered amount or shorten the
        // request only to a point that has not been read yet.
        const std::size_t there = std::min(io.offered, io.request.size()) - io.at;
        *count = 0;
        if (there == 0) {
            // Nothing to hand out has two meanings: 0 with count 0 when the last byte was offered
            // and the writer is done, otherwise 2. With 50 of 144 bytes offered and read, the
            // engine gets 2 and has to come back later.
            return io.ended && io.offered >= io.request.size() ? TARN_S_OK : TARN_S_NO_MORE_ITEMS;
        }
        const std::size_t k = std::min<std::size_t>(n, there);
        std::memcpy(data, io.request.data() + io.at, k);
        io.at += k;
        *count = static_cast<std::uint32_t>(k);
        return TARN_S_OK;
    },
    [](TARN_ENV*, TARN_AOE_TRANSFER* t, const std::uint8_t* data, std::uint32_t n) -> TARN_RESULT {
        Io& io = io_of(t);
        // A piece is taken whole or not at all. A partial append would put bytes into the answer
        // twice when the same packet is offered again.
        if (io.answer.size() + n > io.room) {
            return TARN_S_TRY_AGAIN;
        }
        io.answer.insert(io.answer.end(), data, data + n);
        return TARN_S_OK;
    },
    [](TARN_ENV*, TARN_AOE_TRANSFER* t) {
        // Data collected so far are dropped here, so the error code has to be written after this
        // call to remain in the answer.
        io_of(t).answer.clear();
        io_of(t).error_data = true;
    },
    [](TARN_ENV*, TARN_AOE_TRANSFER* t) { io_of(t).finished = true; },
    nullptr,
};

// Builds the 32-byte AoE header field by field at its wire offsets. For a fragment the caller
// passes invoke id 0 and then overwrites bytes 28 to 31 with the fragment number and the packet
// number.
Bytes header(const std::uint8_t* target, std::uint16_t target_port, const std::uint8_t* source,
             std::uint16_t source_port, std::uint16_t command, std::uint16_t flags,
             std::uint32_t length, std::uint32_t error, std::uint32_t invoke)
{
    Bytes h(32);
    std::memcpy(h.data(), target, 6);
    store_u16(h.data() + 6, target_port);
    std::memcpy(h.data() + 8, source, 6);
    store_u16(h.data() + 14, source_port);
    store_u16(h.data() + 16, command);
    store_u16(h.data() + 18, flags);
    store_u32(h.data() + 20, length);
    store_u32(h.data() + 24, error);
    store_u32(h.data() + 28, invoke);
    return h;
}

void put32(Bytes& b, std::uint32_t v)
{
    // The old size is the place of the new value. The data pointer is taken only after the resize,
    // which may move the buffer.
    const std::size_t at = b.size();
    b.resize(at + 4);
    store_u32(b.data() + at, v);
}

Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The values 1, 4, 7 and so on repeat only after 256 bytes, since 3 and 256 have no common
        // factor. A block that is lost, doubled or swapped between fragments of 184 or 212 bytes
        // therefore shows up in a comparison.
        b[i] = static_cast<std::uint8_t>(i * 3 + 1);
    }
    return b;
}

// A request of the master as the module builds it.
Bytes request(std::uint16_t command, std::uint32_t read_length, const Bytes& data)
{
    // The header's length field counts what follows the 32 bytes: a Write of 20 bytes gives 12 +
    // 20 = 32.
    const std::uint32_t size = aoe_command_header_size(command);
    Bytes r = header(kSlaveNet, kSlavePort, kMasterNet, kMasterPort, command, 0x0004,
                     size + static_cast<std::uint32_t>(data.size()), 0, kInvoke);
    // WriteControl has two 16-bit words, 1 and 2, where the other commands have two 32-bit ones,
    // so its command header comes to 4 + 4 = 8 bytes.
    if (command == AOE_COMMAND_WRITE_CONTROL) {
        r.push_back(1);
        r.push_back(0);
        r.push_back(2);
        r.push_back(0);
    } else {
        put32(r, 0xF020);
        put32(r, 0x10);
    }
    // The read length goes in front of the write length. ReadWrite carries both and reaches 16
    // bytes, while Read and Write carry one each and reach 12.
    if (command == AOE_COMMAND_READ || command == AOE_COMMAND_READ_WRITE) {
        put32(r, read_length);
    }
    if (command != AOE_COMMAND_READ) {
        put32(r, static_cast<std::uint32_t>(data.size()));
    }
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// The slave's answer to it: result, and for reads the length and data.
Bytes answer(std::uint16_t command, const Bytes& data, std::uint32_t error = 0,
             std::uint32_t invoke = kInvoke, const std::uint8_t* target = kMasterNet,
             std::uint16_t target_port = kMasterPort)
{
    Bytes body;
    put32(body, 0);
    // A Write or WriteControl answer is the 4-byte result alone; the two reading commands add a
    // length word and the data.
    if (command == AOE_COMMAND_READ || command == AOE_COMMAND_READ_WRITE) {
        put32(body, static_cast<std::uint32_t>(data.size()));
        body.insert(body.end(), data.begin(), data.end());
    }
    // The flags 0x0005 are the request bit 0x0004 together with the response bit 0x0001.
    Bytes a = header(target, target_port, kSlaveNet, kSlavePort, command, 0x0005,
                     static_cast<std::uint32_t>(body.size()), error, invoke);
    a.insert(a.end(), body.begin(), body.end());
    return a;
}

// The slave's answer as a chain of fragments of at most room bytes each.
std::vector<Bytes> fragments(const Bytes& whole, std::size_t room, std::uint16_t chain)
{
    std::vector<Bytes> out;
    // The first 16 bytes, NetIds and ports, are left out because each fragment brings its own. A
    // Read answer of 900 bytes is 32 + 8 + 900 = 940 bytes long, which leaves 924 for the chain:
    // four fragments of 212 bytes and one of 76 at a room of 244.
    Bytes rest(whole.begin() + 16, whole.end()); // inner header and data
    std::uint16_t number = 0;
    while (!rest.empty()) {
        // The room must be above 32, or the subtraction gives 0 or wraps round.
        const std::size_t part = std::min(room - 32, rest.size());
        // Fragments carry 0x0004 even in an answer; the response flag stands only in the inner
        // header. The malformed cases check that a fragment with 0x0005 is refused.
        Bytes f = header(kMasterNet, kMasterPort, kSlaveNet, kSlavePort, AOE_COMMAND_FRAGMENT,
                         0x0004, static_cast<std::uint32_t>(part), 0, 0);
        // The fragment number counts up from 0, while the chain number is the same in each
        // fragment and ties them together.
        store_u16(f.data() + 28, number++);
        store_u16(f.data() + 30, chain);
        f.insert(f.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(part));
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(part));
        out.push_back(f);
    }
    return out;
}

class AoeEngineTest : public ::testing::Test {
protected:
    // Offers the complete request. A test that wants data to come late or to be missing changes
    // io_ after this call and before the first send.
    void start(const Bytes& req)
    {
        io_.request = req;
        io_.offered = req.size();
        aoe_engine_start(&t_, &kIo, &io_, 1005, TARN_MAILBOX_FROM_MASTER);
    }
    TARN_RESULT send(Bytes* packet, std::uint32_t room)
    {
        packet->assign(room, 0);
        std::uint32_t length = 0;
        const TARN_RESULT r = aoe_engine_send(nullptr, &t_, packet->data(), room, &length);
        // A result other than 0 leaves an empty packet, so a later comparison cannot pass on old
        // bytes.
        packet->resize(r == TARN_S_OK ? length : 0);
        return r;
    }
    TARN_RESULT receive(const Bytes& packet)
    {
        return aoe_engine_receive(nullptr, &t_, packet.data(),
                                  static_cast<std::uint32_t>(packet.size()));
    }

    Io io_;
    TARN_AOE_TRANSFER t_{};
};

TEST_F(AoeEngineTest, EveryCommandGoesInOnePacketAndItsAnswerIsTheCommandData)
{
    const Bytes data = pattern(20);
    for (const std::uint16_t command :
         {AOE_COMMAND_READ, AOE_COMMAND_WRITE, AOE_COMMAND_WRITE_CONTROL, AOE_COMMAND_READ_WRITE}) {
        SCOPED_TRACE(command);
        // The finished flag and the answer of the previous command would otherwise still be there
        // and hide a failure of this one.
        io_ = Io{};
        const Bytes req = request(command, 20, command == AOE_COMMAND_READ ? Bytes{} : data);
        start(req);
        Bytes packet;
        ASSERT_EQ(send(&packet, 1480), TARN_S_OK);
        EXPECT_EQ(packet, req);
        EXPECT_EQ(send(&packet, 1480), TARN_S_NO_MORE_ITEMS);
        const Bytes a = answer(command, data);
        ASSERT_EQ(receive(a), TARN_S_OK);
        EXPECT_TRUE(io_.finished);
        // The engine passes on what follows the AoE header: 28 bytes for the reading commands
        // (result, length, 20 data bytes) and 4 for the writing ones.
        EXPECT_EQ(io_.answer, Bytes(a.begin() + 32, a.end()));
    }
}

TEST_F(AoeEngineTest, WriteDataThatComeLaterAreWaitedForAndAShortRequestFails)
{
    const Bytes req = request(AOE_COMMAND_WRITE, 0, pattern(100));
    start(req);
    io_.offered = 50;
    io_.ended = false;
    Bytes packet;
    // Only 50 of the 144 bytes are there: both headers and 6 bytes of data. The io hands out a
    // byte only once, so the later packet can equal the request only if the engine keeps what it
    // took in this call.
    EXPECT_EQ(send(&packet, 1480), TARN_S_NO_MORE_ITEMS);
    io_.offered = req.size();
    ASSERT_EQ(send(&packet, 1480), TARN_S_OK);
    EXPECT_EQ(packet, req);

    io_ = Io{};
    start(req);
    // The headers still promise 100 data bytes but only 99 come, and the writer is done. The
    // engine has to fail here, not wait for a byte that cannot arrive.
    io_.request.resize(req.size() - 1);
    io_.offered = io_.request.size();
    EXPECT_EQ(send(&packet, 1480), TARN_E_MBX_DATA_TOO_SHORT);
}

TEST_F(AoeEngineTest, AWriteThatFillsThePacketGoesWholeOneByteMoreMakesAChain)
{
    constexpr std::uint32_t kRoom = 244;
    // 32 + 12 + 200 bytes make exactly 244, the largest Write that goes without fragments at this
    // room.
    const Bytes exact = request(AOE_COMMAND_WRITE, 0, pattern(kRoom - 44));
    start(exact);
    Bytes packet;
    ASSERT_EQ(send(&packet, kRoom), TARN_S_OK);
    EXPECT_EQ(packet, exact);

    io_ = Io{};
    const Bytes data = pattern(1000);
    const Bytes req = request(AOE_COMMAND_WRITE, 0, data);
    start(req);
    Bytes sent;
    std::uint16_t number = 0;
    for (;;) {
        const TARN_RESULT r = send(&packet, kRoom);
        if (r == TARN_S_NO_MORE_ITEMS) {
            break;
        }
        ASSERT_EQ(r, TARN_S_OK);
        ASSERT_LE(packet.size(), kRoom);
        EXPECT_EQ(load_u16(packet.data() + 16), AOE_COMMAND_FRAGMENT);
        EXPECT_EQ(load_u16(packet.data() + 18), 0x0004);
        EXPECT_EQ(load_u16(packet.data() + 28), number);
        EXPECT_EQ(load_u16(packet.data() + 30), kInvoke & 0xFFFF);
        EXPECT_EQ(load_u32(packet.data() + 20), packet.size() - 32);
        if (number == 0) {
            // The request's header bytes 16 to 31 and its command header, then data.
            EXPECT_TRUE(std::equal(req.begin() + 16, req.begin() + 44, packet.begin() + 32));
            // Data of the first fragment start at byte 60: 32 for its own header, 16 for the inner
            // header and 12 for the command header of a Write.
            sent.insert(sent.end(), packet.begin() + 60, packet.end());
        } else {
            sent.insert(sent.end(), packet.begin() + 32, packet.end());
        }
        ++number;
    }
    EXPECT_EQ(sent, data);
    EXPECT_EQ(number, 5); // 184 + 4 * 212 bytes
    // The request went out as a chain, yet its answer may come as one ordinary packet.
    ASSERT_EQ(receive(answer(AOE_COMMAND_WRITE, {})), TARN_S_OK);
    EXPECT_TRUE(io_.finished);
}

TEST_F(AoeEngineTest, AFragmentedReadAnswerIsPutTogetherAndSequenceFaultsAreDropped)
{
    const Bytes data = pattern(900);
    start(request(AOE_COMMAND_READ, 900, {}));
    Bytes packet;
    ASSERT_EQ(send(&packet, 244), TARN_S_OK);
    const std::vector<Bytes> chain = fragments(answer(AOE_COMMAND_READ, data), 244, 7);
    ASSERT_GT(chain.size(), 3u);
    ASSERT_EQ(receive(chain[0]), TARN_S_OK);
    // A dropped fragment must leave the expected number at 1. If one of these three moved it, the
    // loop below would fail at chain[1].
    EXPECT_EQ(receive(chain[2]), TARN_S_NO_MORE_ITEMS) << "a skipped number";
    EXPECT_EQ(receive(chain[0]), TARN_S_NO_MORE_ITEMS) << "the first again";
    Bytes foreign = chain[1];
    // The number is the expected one, only the chain differs (8 in place of 7), so this case tests
    // the packet number alone.
    store_u16(foreign.data() + 30, 8);
    EXPECT_EQ(receive(foreign), TARN_S_NO_MORE_ITEMS) << "another chain";
    for (std::size_t i = 1; i < chain.size(); ++i) {
        ASSERT_FALSE(io_.finished);
        ASSERT_EQ(receive(chain[i]), TARN_S_OK) << i;
    }
    EXPECT_TRUE(io_.finished);
    ASSERT_EQ(io_.answer.size(), 8 + data.size());
    EXPECT_EQ(load_u32(io_.answer.data() + 4), 900u);
    EXPECT_EQ(Bytes(io_.answer.begin() + 8, io_.answer.end()), data);
}

TEST_F(AoeEngineTest, AnswersForOthersAreIgnoredAndAnErrorCodeEndsWithItsErrorData)
{
    struct Case {
        const char* what;
        Bytes packet;
        TARN_RESULT result;
    };
    constexpr std::uint8_t kOther[6] = {10, 0, 0, 1, 1, 1};
    // The last case has an error code as well as a wrong invoke id: the id has to be checked
    // first, or another request's error would end this transfer.
    const Case foreign[] = {
        {"another NetId", answer(AOE_COMMAND_READ, {1}, 0, kInvoke, kOther), TARN_S_NO_MORE_ITEMS},
        {"another port", answer(AOE_COMMAND_READ, {1}, 0, kInvoke, kMasterNet, 1),
         TARN_S_NO_MORE_ITEMS},
        {"another invoke id", answer(AOE_COMMAND_READ, {1}, 0, kInvoke + 1), TARN_S_NO_MORE_ITEMS},
        {"another invoke id's error", answer(AOE_COMMAND_READ, {}, 0x70A, kInvoke + 1),
         TARN_S_NO_MORE_ITEMS},
    };
    // One transfer serves the whole list. The real answer after the loop succeeds in ending it
    // only if the foreign ones left it running.
    start(request(AOE_COMMAND_READ, 8, {}));
    Bytes packet;
    ASSERT_EQ(send(&packet, 1480), TARN_S_OK);
    for (const Case& c : foreign) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(receive(c.packet), c.result);
        EXPECT_FALSE(io_.finished);
        EXPECT_TRUE(io_.answer.empty());
    }
    EXPECT_EQ(receive(answer(AOE_COMMAND_READ, {}, 0x70A)), TARN_E_MBX_ERROR_DATA);
    EXPECT_TRUE(io_.finished);
    EXPECT_TRUE(io_.error_data);
    // The error code 0x70A with its low byte first. Exactly four bytes also show that it was
    // written after the answer had been cleared.
    EXPECT_EQ(io_.answer, (Bytes{0x0A, 0x07, 0, 0}));
}

TEST_F(AoeEngineTest, MalformedAnswersFailTheTransfer)
{
    Bytes short_packet = answer(AOE_COMMAND_READ, {});
    // One byte less than an AoE header.
    short_packet.resize(31);
    Bytes long_length = answer(AOE_COMMAND_READ, pattern(4));
    // The packet has 12 bytes after the header, not 100.
    store_u32(long_length.data() + 20, 100);
    Bytes no_response_flag = answer(AOE_COMMAND_READ, pattern(4));
    store_u16(no_response_flag.data() + 18, 0x0004);
    Bytes other_command = answer(AOE_COMMAND_WRITE, {});
    Bytes too_little = answer(AOE_COMMAND_READ, {});
    // Header and length agree here, 4 bytes each, so the packet fails only because a Read answer
    // needs 8 bytes for result and length.
    too_little.resize(36);
    store_u32(too_little.data() + 20, 4);
    Bytes length_below_data = answer(AOE_COMMAND_READ, pattern(10));
    // The length word says 9 while 10 data bytes follow it.
    store_u32(length_below_data.data() + 36, 9);
    Bytes fragment_response_flag = fragments(answer(AOE_COMMAND_READ, pattern(400)), 244, 7)[0];
    store_u16(fragment_response_flag.data() + 18, 0x0005);
    struct Case {
        const char* what;
        Bytes packet;
        TARN_RESULT result;
    };
    const Case cases[] = {
        {"under 32 bytes", short_packet, TARN_E_MBX_DATA_TOO_SHORT},
        {"length past the packet", long_length, TARN_E_MBX_PROTOCOL_HEADER},
        {"no response flag", no_response_flag, TARN_E_MBX_PROTOCOL_HEADER},
        {"another command", other_command, TARN_E_MBX_PROTOCOL_HEADER},
        {"under 8 data bytes", too_little, TARN_E_MBX_PROTOCOL_HEADER},
        {"length word below the data", length_below_data, TARN_E_MBX_PROTOCOL_HEADER},
        {"a fragment with the response flag", fragment_response_flag, TARN_E_MBX_PROTOCOL_HEADER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a transfer of its own, since a failed one cannot show how the next
        // packet is judged.
        io_ = Io{};
        start(request(AOE_COMMAND_READ, 400, {}));
        Bytes packet;
        ASSERT_EQ(send(&packet, 244), TARN_S_OK);
        EXPECT_EQ(receive(c.packet), c.result);
    }
}

TEST_F(AoeEngineTest, RequestsWithAWrongHeaderAreRefusedAndSlavePacketsNotTaken)
{
    Bytes unknown = request(AOE_COMMAND_READ, 8, {});
    // Command 4 lies between the known numbers but is none of the four, so it has no command
    // header size.
    store_u16(unknown.data() + 16, 4);
    Bytes wrong_length = request(AOE_COMMAND_READ, 8, {});
    // A Read has a command header of 12 bytes and no data, so a length of 13 contradicts the
    // command.
    store_u32(wrong_length.data() + 20, 13);
    for (const Bytes& req : {unknown, wrong_length}) {
        io_ = Io{};
        start(req);
        Bytes packet;
        EXPECT_EQ(send(&packet, 1480), TARN_E_MBX_PROTOCOL_HEADER);
    }
    // A record for the slave's direction has no send step and a receive step that takes nothing,
    // so both calls give 2.
    aoe_engine_start(&t_, &kIo, &io_, 1005, TARN_MAILBOX_FROM_SLAVE);
    EXPECT_EQ(receive(answer(AOE_COMMAND_READ, {})), TARN_S_NO_MORE_ITEMS);
    Bytes packet;
    EXPECT_EQ(send(&packet, 1480), TARN_S_NO_MORE_ITEMS);
}

TEST_F(AoeEngineTest, AnAnswerWithoutRoomIsOfferedAgainUnchanged)
{
    const Bytes data = pattern(600);
    start(request(AOE_COMMAND_READ, 600, {}));
    Bytes packet;
    ASSERT_EQ(send(&packet, 244), TARN_S_OK);
    const std::vector<Bytes> chain = fragments(answer(AOE_COMMAND_READ, data), 244, 7);
    io_.room = 0;
    // The refused fragment must not count as received. The loop below starts with chain[0] again
    // and would get 2 for it if the engine had already moved on to number 1.
    EXPECT_EQ(receive(chain[0]), TARN_S_TRY_AGAIN);
    io_.room = 1 << 20;
    for (const Bytes& f : chain) {
        ASSERT_EQ(receive(f), TARN_S_OK);
    }
    EXPECT_TRUE(io_.finished);
    EXPECT_EQ(Bytes(io_.answer.begin() + 8, io_.answer.end()), data);
}

} // namespace
