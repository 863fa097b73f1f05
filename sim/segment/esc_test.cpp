// Behaviour of one software ESC as the master sees it: mailbox transport, SII EEPROM interface,
// AL state machine with its refusal codes, process data and watchdog, distributed clocks.
#include "base/al_status.h"
#include "sim/segment/coe_server.h"
#include "sim/segment/esc.h"
#include "sim/segment/segment_test_support.h"

#include <cmath>
#include <cstdlib>

namespace tarn::sim::test {
namespace {

// The eight register bytes of one SyncManager, with the control byte at 4 and the activate byte at
// 6; the others stay 0. One write of all eight sets the window and activates it in the same
// datagram.
std::vector<std::uint8_t> sm_bytes(std::uint16_t start, std::uint16_t length, std::uint8_t control,
                                   std::uint8_t activate = 0x01)
{
    std::vector<std::uint8_t> b(8, 0);
    base::store_u16(b.data(), start);
    base::store_u16(b.data() + 2, length);
    b[4] = control;
    b[6] = activate;
    return b;
}

// The sixteen register bytes of one FMMU over whole bytes: start bit and physical start bit stay 0
// and the stop bit is 7. Type 0x01 lets the master read, 0x02 write, 0x03 both. Tests that map
// single bits change bytes 6, 7 and 10 afterwards.
std::vector<std::uint8_t> fmmu(std::uint32_t logical, std::uint16_t length, std::uint16_t physical,
                               std::uint8_t type)
{
    std::vector<std::uint8_t> b(16, 0);
    base::store_u32(b.data(), logical);
    base::store_u16(b.data() + 4, length);
    b[7] = 0x07; // stop bit
    base::store_u16(b.data() + 8, physical);
    b[11] = type;
    b[12] = 0x01; // activate
    return b;
}

// The packet is always MBX_SIZE long, so that writing it reaches the last byte of the buffer and
// hands it over. Only the low length byte is set, and the data must fit behind the 6-byte header.
// Byte 5 holds the type in its low half and the counter above it: CoE with counter 2 gives 0x23.
std::vector<std::uint8_t> mailbox_packet(std::uint8_t type, std::uint8_t counter,
                                         std::vector<std::uint8_t> data)
{
    std::vector<std::uint8_t> packet(MBX_SIZE, 0);
    packet[0] = static_cast<std::uint8_t>(data.size());
    packet[5] = static_cast<std::uint8_t>(type | (counter << 4));
    std::copy(data.begin(), data.end(), packet.begin() + 6);
    return packet;
}

// Answers every request with the same data, reversed.
class EchoServer final : public MailboxServer {
public:
    void on_request(MailboxContext& context, const MailboxHeader& header,
                    std::span<const std::uint8_t> data) override
    {
        // Reversing tells a reply from a request that was merely left in memory: {1, 2, 3} comes
        // back as {3, 2, 1}.
        std::vector<std::uint8_t> reply(data.rbegin(), data.rend());
        context.send(header.type, reply);
    }
};

// Drives a segment of one slave through its configured station address. Every fpwr and fprd sends
// a frame of its own, which matters wherever the slave counts frames: busy times, delays and
// scripted faults advance with each helper call, also with al_status and al_code.
class EscTest : public SegmentTest {
protected:
    // Table tests call this once per case, so that each case starts from a slave fresh from
    // power-up and with its station address assigned again.
    void build_one(SlaveDescription slave, std::vector<FaultEntry> faults = {})
    {
        SegmentDescription d;
        d.slaves = {std::move(slave)};
        d.faults = std::move(faults);
        build(std::move(d));
        assign_stations();
    }
    // Returns the working counter: 1 when the slave took the datagram. Some registers ignore a
    // write and still count it, so tests of locked registers read the value back as well.
    std::uint16_t fpwr(std::uint16_t ado, std::vector<std::uint8_t> data)
    {
        return single(FPWR, station(0), ado, std::move(data));
    }
    // The datagram goes out filled with zeros, so the data alone cannot tell a register that reads
    // 0 from a read the slave did not answer. Where that matters, the caller passes wkc.
    std::vector<std::uint8_t> fprd(std::uint16_t ado, std::size_t length,
                                   std::uint16_t* wkc = nullptr)
    {
        std::vector<std::uint8_t> out;
        const std::uint16_t w =
            single(FPRD, station(0), ado, std::vector<std::uint8_t>(length, 0), &out);
        if (wkc != nullptr) {
            *wkc = w;
        }
        return out;
    }
    // The low half is the state: 1 INIT, 2 PRE-OP, 3 BOOT, 4 SAFE-OP, 8 OP. Bit 4 is the error
    // indication and bit 5 shows that the ID is loaded, so 0x12 means PRE-OP with an error.
    std::uint16_t al_status() { return static_cast<std::uint16_t>(fprd(0x0130, 1)[0]); }
    std::uint16_t al_code() { return base::load_u16(fprd(0x0134, 2).data()); }
    // Bit 4 of the control acknowledges an error, as in 0x11. This checks only that the write
    // arrived; whether the state followed is for the caller to read. A failed ASSERT leaves this
    // helper but not the test that called it.
    void request(std::uint8_t control) { ASSERT_EQ(fpwr(0x0120, {control, 0x00}), 1); }
    // Writes SM0 and SM1 as one block of 16 bytes from 0x0800. SM0 is the mailbox the master
    // writes, SM1 the one it reads.
    void configure_mailbox()
    {
        auto sms = sm_bytes(MBX_OUT, MBX_SIZE, 0x26);
        const auto sm1 = sm_bytes(MBX_IN, MBX_SIZE, 0x22);
        sms.insert(sms.end(), sm1.begin(), sm1.end());
        ASSERT_EQ(fpwr(0x0800, sms), 1);
    }
    // SM2 and FMMU 0 carry the outputs at logical 0x0000, SM3 and FMMU 1 the inputs at logical
    // 0x0100. A short LRW at address 0 therefore reaches the outputs alone.
    void configure_process_data(std::uint16_t outputs, std::uint16_t inputs)
    {
        ASSERT_EQ(fpwr(0x0810, sm_bytes(PD_OUT, outputs, 0x64)), 1);
        ASSERT_EQ(fpwr(0x0818, sm_bytes(PD_IN, inputs, 0x20)), 1);
        ASSERT_EQ(fpwr(0x0600, fmmu(0x0000, outputs, PD_OUT, 0x02)), 1);
        ASSERT_EQ(fpwr(0x0610, fmmu(0x0100, inputs, PD_IN, 0x01)), 1);
    }
    // The mailbox SyncManagers come first, because the slave checks them on the way from INIT to
    // PRE-OP and refuses with 0x0016 if they do not match.
    void to_preop()
    {
        configure_mailbox();
        request(0x02);
        ASSERT_EQ(al_status(), 0x02);
    }
    // Both lengths must be those of the slave's description, since PRE-OP to SAFE-OP compares
    // them. The windows are written in PRE-OP, between the two requests. If SAFE-OP is refused,
    // the failure message prints the AL status code in hex.
    void to_op(std::uint16_t outputs, std::uint16_t inputs)
    {
        to_preop();
        configure_process_data(outputs, inputs);
        request(0x04);
        ASSERT_EQ(al_status(), 0x04) << std::hex << al_code();
        request(0x08);
        ASSERT_EQ(al_status(), 0x08);
    }
};

// ---- mailbox ----------------------------------------------------------------------------------

TEST_F(EscTest, MailboxFullEmptyCounterAndRepeat)
{
    build_one(make_slave("mbx", {.mailbox = true}));
    segment_->set_mailbox_server(0, MAILBOX_TYPE_COE, std::make_unique<EchoServer>());
    to_preop();
    std::uint16_t wkc = 0;
    // Nothing has been answered yet, so the read is not served and does not count.
    fprd(MBX_IN, MBX_SIZE, &wkc);
    EXPECT_EQ(wkc, 0) << "empty read mailbox";

    Frame two; // the second write finds the buffer full
    two.add(FPWR, station(0), MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 1, {1, 2, 3}));
    two.add(FPWR, station(0), MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 2, {9}));
    // 0x0805 is the status byte of SM0 (0x0800 + 5). Read in the same frame, it still shows the
    // buffer full, because the slave takes the request only after the frame has passed.
    two.add(FPRD, station(0), 0x0805, {0});
    send(two);
    EXPECT_EQ(two.wkc(0), 1);
    EXPECT_EQ(two.wkc(1), 0);
    EXPECT_EQ(two.data(2)[0] & 0x08, 0x08) << "SM0 full";

    // 0x080D is the status byte of SM1 (0x0808 + 5): bit 0 says a buffer was written, bit 3 that
    // the mailbox is full.
    EXPECT_EQ(fprd(0x080D, 1)[0] & 0x09, 0x09) << "SM1 written and full";
    const auto reply = fprd(MBX_IN, MBX_SIZE, &wkc);
    ASSERT_EQ(wkc, 1);
    EXPECT_EQ(reply[0], 3);
    // The first packet of the slave carries the counter 1, which it counts by itself and does not
    // copy from the request.
    EXPECT_EQ(reply[5], MAILBOX_TYPE_COE | (1 << 4));
    EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 6, reply.begin() + 9),
              (std::vector<std::uint8_t>{3, 2, 1}));
    EXPECT_EQ(fprd(0x080D, 1)[0] & 0x08, 0) << "read to its last byte: empty";
    fprd(MBX_IN, MBX_SIZE, &wkc);
    EXPECT_EQ(wkc, 0);

    // Repeat: toggling the repeat request puts the last packet back and toggles the acknowledge.
    ASSERT_EQ(fpwr(0x080E, {0x03}), 1);
    EXPECT_EQ(fprd(0x080F, 1)[0] & 0x02, 0x02);
    // The whole packet is compared, so the repeated one must bring its old counter and not a new
    // one.
    EXPECT_EQ(fprd(MBX_IN, MBX_SIZE, &wkc), reply);
    EXPECT_EQ(wkc, 1);

    // A request written again with the same counter is taken once.
    ASSERT_EQ(fpwr(MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 1, {7})), 1);
    // The last request taken had the counter 1, as the one with 2 was refused by the full buffer.
    // The new data {7} make no difference; the counter alone decides.
    fprd(MBX_IN, MBX_SIZE, &wkc);
    EXPECT_EQ(wkc, 0) << "duplicate ignored";
    ASSERT_EQ(fpwr(MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 2, {7})), 1);
    const auto second = fprd(MBX_IN, MBX_SIZE, &wkc);
    EXPECT_EQ(wkc, 1);
    // Neither the repeat nor the ignored request used up a number, so the second reply made has
    // the counter 2.
    EXPECT_EQ(second[5] >> 4, 2) << "slave counter runs on";

    // A write that stops short of the last byte leaves the buffer open.
    ASSERT_EQ(fpwr(MBX_OUT, std::vector<std::uint8_t>(MBX_SIZE - 1, 0)), 1);
    // Bit 3 of the SM0 status stays clear, as the buffer was never completed.
    EXPECT_EQ(fprd(0x0805, 1)[0] & 0x08, 0);
}

// A slave that keeps no counter sends every packet with the counter 0, also the one a repeat
// brings back.
TEST_F(EscTest, MailboxOfASlaveWithoutCounterSendsZero)
{
    SlaveDescription slave = make_slave("mbx", {.mailbox = true});
    // Affects only the counter the slave puts on its own packets.
    slave.mailbox.counts = false;
    build_one(std::move(slave));
    segment_->set_mailbox_server(0, MAILBOX_TYPE_COE, std::make_unique<EchoServer>());
    to_preop();
    std::uint16_t wkc = 0;
    // The requests carry 1 and 2, so that neither is dropped as a repetition of the other. The
    // replies show 0 in the upper half of byte 5 both times, and the data byte tells them apart.
    for (const std::uint8_t counter : {std::uint8_t{1}, std::uint8_t{2}}) {
        ASSERT_EQ(fpwr(MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, counter, {counter})), 1);
        const auto reply = fprd(MBX_IN, MBX_SIZE, &wkc);
        ASSERT_EQ(wkc, 1);
        EXPECT_EQ(reply[5], MAILBOX_TYPE_COE) << "counter 0";
        EXPECT_EQ(reply[6], counter);
    }
    ASSERT_EQ(fpwr(0x080E, {0x03}), 1);
    const auto again = fprd(MBX_IN, MBX_SIZE, &wkc);
    ASSERT_EQ(wkc, 1);
    EXPECT_EQ(again[5], MAILBOX_TYPE_COE);
    EXPECT_EQ(again[6], 2) << "the packet read last";
}

// Configuration tools map the read mailbox's status bits into the logical image, so that the
// cyclic frame shows when the slave has something to say.
TEST_F(EscTest, MailboxStateThroughFmmu)
{
    build_one(make_slave("mbx", {.mailbox = true}));
    segment_->set_mailbox_server(0, MAILBOX_TYPE_COE, std::make_unique<EchoServer>());
    to_preop();
    // Start bit and stop bit are the same, so the FMMU carries a single bit: physical_bit of
    // 0x080D appears as logical_bit of the byte at 0x20000.
    auto bit_fmmu = [](std::uint8_t logical_bit, std::uint8_t physical_bit) {
        auto b = fmmu(0x20000, 1, 0x080D, 0x01);
        b[6] = logical_bit; // start bit
        b[7] = logical_bit; // stop bit
        b[10] = physical_bit;
        return b;
    };
    // FMMUs 2 and 3 lie at 0x0600 + 16 * 2 and 0x0600 + 16 * 3. Both read the same physical byte
    // into the same logical byte, each its own bit.
    ASSERT_EQ(fpwr(0x0620, bit_fmmu(0, 0)), 1); // buffer written
    ASSERT_EQ(fpwr(0x0630, bit_fmmu(1, 3)), 1); // mailbox full
    auto state = [&] {
        Frame frame;
        // Sent as 0xF0, so one value shows both things: the upper half has to pass untouched, and
        // bits 0 and 1 come from the slave.
        frame.add_logical(LRD, 0x20000, {0xF0});
        send(frame);
        // Two FMMUs of the slave match, yet it counts the read once.
        EXPECT_EQ(frame.wkc(0), 1);
        return static_cast<std::uint8_t>(u32(frame.data(0)));
    };
    EXPECT_EQ(state(), 0xF0);
    ASSERT_EQ(fpwr(MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 1, {1})), 1);
    // Written and full both set: 0xF0 with 0x01 and 0x02 gives 0xF3.
    EXPECT_EQ(state(), 0xF3);
    std::uint16_t wkc = 0;
    fprd(MBX_IN, MBX_SIZE, &wkc);
    ASSERT_EQ(wkc, 1);
    // Reading the mailbox to its last byte clears both bits.
    EXPECT_EQ(state(), 0xF0);
}

TEST_F(EscTest, UnservedProtocolGetsMailboxError)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        std::uint16_t detail;
    };
    auto too_long = mailbox_packet(MAILBOX_TYPE_COE, 1, {});
    // The mailbox holds MBX_SIZE - 6 bytes behind the header, so this length claims 6 too many.
    // The packet itself is no longer than the others.
    too_long[0] = MBX_SIZE; // more data than the mailbox holds
    // The counters run 1, 2, 1, each different from the one before, because all cases go to the
    // same slave and an equal counter would be dropped without a reply.
    const Case cases[] = {
        {"EoE not served", mailbox_packet(MAILBOX_TYPE_EOE, 1, {1, 2}), 0x0002},
        {"CoE without server", mailbox_packet(MAILBOX_TYPE_COE, 2, {1}), 0x0002},
        {"length past the mailbox", too_long, 0x0008},
    };
    build_one(make_slave("mbx", {.mailbox = true}));
    // No server is registered in this test, so even CoE, which the slave's mailbox knows, is
    // answered with an error.
    to_preop();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(fpwr(MBX_OUT, c.packet), 1);
        std::uint16_t wkc = 0;
        const auto reply = fprd(MBX_IN, MBX_SIZE, &wkc);
        ASSERT_EQ(wkc, 1);
        // An error reply carries 4 data bytes: the word 0x0001, then the detail code, low byte
        // first.
        EXPECT_EQ(reply[0], 4);
        EXPECT_EQ(reply[5] & 0x0F, MAILBOX_TYPE_ERROR);
        EXPECT_EQ(
            std::vector<std::uint8_t>(reply.begin() + 6, reply.begin() + 10),
            (std::vector<std::uint8_t>{0x01, 0x00, static_cast<std::uint8_t>(c.detail), 0x00}));
    }
}

TEST_F(EscTest, MailboxAnswersLateOrNever)
{
    struct Case {
        const char* name;
        FaultMailboxDelay fault;
        int frames_until_reply; // -1 never
    };
    // The fault names the slave, the frames of delay and whether the reply is dropped altogether.
    // Each read below is one frame, so a delay of 3 makes the first three reads miss and the
    // fourth succeed.
    const Case cases[] = {{"on time", {0, 0, false}, 1},
                          {"three frames late", {0, 3, false}, 4},
                          {"never", {0, 0, true}, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build_one(make_slave("mbx", {.mailbox = true}), {{c.fault, "t:1"}});
        segment_->set_mailbox_server(0, MAILBOX_TYPE_COE, std::make_unique<EchoServer>());
        to_preop();
        ASSERT_EQ(fpwr(MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 1, {5})), 1);
        int got = -1;
        // Stops at the first reply. Ten reads are well past the longest delay in the table, so got
        // stays -1 only when no reply comes.
        for (int i = 1; i <= 10 && got < 0; ++i) {
            std::uint16_t wkc = 0;
            fprd(MBX_IN, MBX_SIZE, &wkc);
            if (wkc == 1) {
                got = i;
            }
        }
        EXPECT_EQ(got, c.frames_until_reply);
    }
}

// A SyncManager buffer changes hands at its last byte: a read that stops short leaves the read
// mailbox full, a write that stops short leaves the write mailbox open until a later datagram
// writes the last byte; a write into a full write mailbox changes nothing.
TEST_F(EscTest, MailboxBuffersChangeHandsAtTheirLastByte)
{
    build_one(make_slave("mbx", {.mailbox = true}));
    segment_->set_mailbox_server(0, MAILBOX_TYPE_COE, std::make_unique<EchoServer>());
    to_preop();
    const auto request = mailbox_packet(MAILBOX_TYPE_COE, 1, {1, 2, 3});
    // All but the last byte is written; it counts as a write, but the buffer is not handed over.
    ASSERT_EQ(fpwr(MBX_OUT, std::vector<std::uint8_t>(request.begin(), request.end() - 1)), 1);
    std::uint16_t wkc = 0;
    fprd(MBX_IN, MBX_SIZE, &wkc);
    EXPECT_EQ(wkc, 0) << "no request without its last byte";
    // One byte at the end of the window completes what the earlier datagram wrote, so the request
    // consists of both.
    ASSERT_EQ(fpwr(MBX_OUT + MBX_SIZE - 1, {request.back()}), 1);
    EXPECT_EQ(fprd(0x080D, 1)[0] & 0x08, 0x08) << "the last byte completed the request";

    // A short read is served and returns real data; only the hand-over is held back.
    const auto head = fprd(MBX_IN, MBX_SIZE - 1, &wkc);
    EXPECT_EQ(wkc, 1);
    EXPECT_EQ(head[0], 3);
    EXPECT_EQ(fprd(0x080D, 1)[0] & 0x08, 0x08) << "still full without its last byte read";
    // The last byte alone is enough to empty the mailbox, whatever was read before it.
    fprd(MBX_IN + MBX_SIZE - 1, 1, &wkc);
    EXPECT_EQ(wkc, 1);
    EXPECT_EQ(fprd(0x080D, 1)[0] & 0x08, 0) << "the last byte read empties it";
    fprd(MBX_IN, MBX_SIZE, &wkc);
    EXPECT_EQ(wkc, 0);

    // Two writes in one frame: the second finds the buffer full and leaves it as it was.
    Frame two;
    two.add(FPWR, station(0), MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 2, {4, 5}));
    two.add(FPWR, station(0), MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 3, {9, 9, 9, 9}));
    send(two);
    EXPECT_EQ(two.wkc(1), 0);
    // peek looks at the memory without using a frame. What is there is the first of the two
    // packets: length 2, CoE with counter 2 (0x23), data 4 and 5. The second would show length 4
    // and counter 3.
    EXPECT_EQ(peek(0, MBX_OUT, 8), (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0x23, 4, 5}));
    const auto reply = fprd(MBX_IN, MBX_SIZE, &wkc);
    ASSERT_EQ(wkc, 1);
    // The slave's second reply, hence 0x23 again, with the data reversed.
    EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 8),
              (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0x23, 5, 4}));
    fprd(MBX_IN, MBX_SIZE, &wkc);
    EXPECT_EQ(wkc, 0) << "the refused request was not taken";
}

// The master toggles the repeat request when the answer to a read got lost. The slave puts the
// packet the master read last into the read mailbox again, with its counter; one waiting there
// unread follows it. The acknowledge follows the request.
TEST_F(EscTest, MailboxRepeatBringsBackThePacketReadLast)
{
    struct Case {
        const char* what;
        int requests;          // answered with the counters 1, 2, ...
        int reads;             // reads of the read mailbox before the repeat request
        std::vector<int> then; // reply counters read after it (0: empty)
    };
    // In the third case replies 1, 2 and 3 are made and two are read. The repeat brings back 2,
    // the one read last, and the waiting 3 follows. With nothing read yet there is nothing to
    // bring back, and the waiting reply is simply read as usual. The final 0 in each list checks
    // that no packet is left over or sent twice.
    const Case cases[] = {
        {"answer lost, nothing waiting", 1, 1, {1, 0}},
        {"answer lost, the next one in the mailbox", 2, 1, {1, 2, 0}},
        {"read lost before the slave, the one read before comes first", 3, 2, {2, 3, 0}},
        {"nothing read yet", 1, 0, {1, 0}},
        {"nothing at all", 0, 0, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        build_one(make_slave("mbx", {.mailbox = true}));
        segment_->set_mailbox_server(0, MAILBOX_TYPE_COE, std::make_unique<EchoServer>());
        to_preop();
        // The requests are written one after the other without reading, so the replies after the
        // first have to wait until the read mailbox is free.
        for (int r = 1; r <= c.requests; ++r) {
            ASSERT_EQ(fpwr(MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, static_cast<std::uint8_t>(r),
                                                   {static_cast<std::uint8_t>(r)})),
                      1);
        }
        std::uint16_t wkc = 0;
        for (int r = 0; r < c.reads; ++r) {
            fprd(MBX_IN, MBX_SIZE, &wkc);
            ASSERT_EQ(wkc, 1);
        }
        ASSERT_EQ(fpwr(0x080E, {0x03}), 1);
        EXPECT_EQ(fprd(0x080F, 1)[0] & 0x02, 0x02) << "acknowledged";
        // For an expected counter of 0 the read must not be served, which is what the working
        // counter 0 says.
        for (const int counter : c.then) {
            const auto packet = fprd(MBX_IN, MBX_SIZE, &wkc);
            EXPECT_EQ(wkc, counter != 0 ? 1 : 0);
            if (counter != 0) {
                EXPECT_EQ(packet[5] >> 4, counter);
                // The data byte was the request's counter, so this ties the packet to its request,
                // independently of the number in the header.
                EXPECT_EQ(packet[6], counter) << "the packet of that request";
            }
        }
        // Bit 0 stays set, since the same byte activates SM1 and writing 0 would switch the
        // mailbox off. Only bit 1 changes, and the acknowledge bit follows it down.
        ASSERT_EQ(fpwr(0x080E, {0x01}), 1);
        EXPECT_EQ(fprd(0x080F, 1)[0] & 0x02, 0) << "toggled back";
    }
}

// The slave numbers its packets 1..7 and round again; a request with the counter of the one
// before is a repetition and taken once, while counter 0 asks for no such check.
TEST_F(EscTest, MailboxCountersRunOneToSevenAndRepetitionsAreDropped)
{
    build_one(make_slave("mbx", {.mailbox = true}));
    segment_->set_mailbox_server(0, MAILBOX_TYPE_COE, std::make_unique<EchoServer>());
    to_preop();
    struct Step {
        std::uint8_t counter; // of the request
        int reply;            // counter of the reply, 0: none
    };
    // The steps build on each other. The second 3 gets no reply and uses up no number, so the next
    // reply is 4. After 7 comes 1, not 0. The two requests with counter 0 are both taken and
    // answered with 2 and 3, and the last request, counter 2, gets 4: the slave's numbers and the
    // master's run independently.
    const Step steps[] = {{1, 1}, {2, 2}, {3, 3}, {3, 0}, {4, 4}, {5, 5}, {6, 6},
                          {7, 7}, {1, 1}, {1, 0}, {0, 2}, {0, 3}, {2, 4}};
    for (const auto& step : steps) {
        SCOPED_TRACE(int{step.counter});
        // The write counts even for a repetition: the buffer is free and accepts it, and only the
        // mailbox behind it drops the packet.
        ASSERT_EQ(fpwr(MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, step.counter, {step.counter})), 1);
        std::uint16_t wkc = 0;
        const auto reply = fprd(MBX_IN, MBX_SIZE, &wkc);
        ASSERT_EQ(wkc, step.reply != 0 ? 1 : 0);
        if (step.reply != 0) {
            EXPECT_EQ(reply[5] >> 4, step.reply);
        }
    }
}

// The mailbox-full bit of each slave's read mailbox, mapped bit by bit into one byte of the
// logical image: one LRD tells which slaves have something to say.
TEST_F(SegmentTest, MailboxFullBitsOfSeveralSlavesInOneLogicalByte)
{
    std::vector<SlaveDescription> slaves;
    for (const char* name : {"a", "b", "c"}) {
        slaves.push_back(make_slave(name, {.mailbox = true}));
    }
    build_line(std::move(slaves));
    assign_stations();
    for (std::size_t i = 0; i < 3; ++i) {
        segment_->set_mailbox_server(i, MAILBOX_TYPE_COE, std::make_unique<EchoServer>());
        // SM0 in the first eight bytes and SM1 in the second eight, written in one datagram to
        // each slave.
        std::vector<std::uint8_t> sms(16, 0);
        base::store_u16(sms.data(), MBX_OUT);
        base::store_u16(sms.data() + 2, MBX_SIZE);
        sms[4] = 0x26;
        sms[6] = 0x01;
        base::store_u16(sms.data() + 8, MBX_IN);
        base::store_u16(sms.data() + 10, MBX_SIZE);
        sms[12] = 0x22;
        sms[14] = 0x01;
        ASSERT_EQ(single(FPWR, station(i), 0x0800, sms), 1);
        // logical 0x30000 bit 2i+1 <- 0x080D bit 3
        auto f = fmmu(0x30000, 1, 0x080D, 0x01);
        // Slaves 0, 1 and 2 get the bits 1, 3 and 5, which together are the mask 0x2A.
        f[6] = static_cast<std::uint8_t>(2 * i + 1);
        f[7] = f[6];
        f[10] = 3;
        ASSERT_EQ(single(FPWR, station(i), 0x0600, f), 1);
        ASSERT_EQ(single(FPWR, station(i), 0x0120, {0x02, 0x00}), 1);
    }
    auto state = [&] {
        Frame frame;
        frame.add_logical(LRD, 0x30000, {0x55});
        send(frame);
        // Each of the three slaves maps a bit of this byte and adds 1, whether its mailbox is full
        // or not.
        EXPECT_EQ(frame.wkc(0), 3);
        return static_cast<std::uint8_t>(u32(frame.data(0)));
    };
    EXPECT_EQ(state(), 0x55 & ~0x2A) << "no slave has mail; unmapped bits pass";
    ASSERT_EQ(single(FPWR, station(1), MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 1, {1})), 1);
    // Slave 1 sets bit 3: 0x55 becomes 0x5D.
    EXPECT_EQ(state(), (0x55 & ~0x2A) | 0x08);
    ASSERT_EQ(single(FPWR, station(2), MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 1, {1})), 1);
    // Slaves 1 and 2 set bits 3 and 5 (0x28), giving 0x7D.
    EXPECT_EQ(state(), (0x55 & ~0x2A) | 0x28);
    ASSERT_EQ(single(FPRD, station(1), MBX_IN, std::vector<std::uint8_t>(MBX_SIZE, 0)), 1);
    // Only slave 1's mailbox was read, so bit 3 goes and bit 5 stays: 0x75.
    EXPECT_EQ(state(), (0x55 & ~0x2A) | 0x20);
}

// What the mailbox itself answers with an error reply (type 0): a protocol it has no server for,
// or, in BOOT, anything but FoE; a length beyond the mailbox; and what the CoE server finds too
// short.
TEST_F(EscTest, MailboxErrorRepliesCarryTheStandardDetails)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        std::uint16_t detail;
    };
    // Changes the length field only. The packet still fills the whole mailbox, so its write
    // reaches the last byte and the slave looks at it.
    auto with_length = [](std::vector<std::uint8_t> packet, std::uint8_t length) {
        packet[0] = length;
        return packet;
    };
    // The counters run 1 to 7 and then 1 again, so no packet has the counter of the one before and
    // none is dropped. The last length, MBX_SIZE - 5, is exactly one more than the MBX_SIZE - 6
    // bytes that fit behind the header.
    const Case cases[] = {
        {"type 7", mailbox_packet(0x07, 1, {1, 2}), 0x0002},
        {"type 0 from the master", mailbox_packet(0x00, 2, {1, 0, 2, 0}), 0x0002},
        {"EoE without a server", mailbox_packet(MAILBOX_TYPE_EOE, 3, {1, 2}), 0x0002},
        {"CoE without its header", mailbox_packet(MAILBOX_TYPE_COE, 4, {0x00}), 0x0006},
        {"no data at all", mailbox_packet(MAILBOX_TYPE_COE, 5, {}), 0x0006},
        {"SDO shorter than its header", mailbox_packet(MAILBOX_TYPE_COE, 6, {0x00, 0x20, 0x40, 0}),
         0x0006},
        {"CoE service 5", mailbox_packet(MAILBOX_TYPE_COE, 7, {0x00, 0x50, 0, 0, 0, 0, 0, 0}),
         0x0004},
        {"length one past the mailbox",
         with_length(mailbox_packet(MAILBOX_TYPE_COE, 1, {}), MBX_SIZE - 5), 0x0008},
    };
    SlaveDescription slave = make_slave("mbx", {.mailbox = true});
    build_one(slave);
    // The real CoE server instead of the echo: it is what answers 0x0006 for data that are too
    // short and 0x0004 for a service it does not know.
    segment_->set_mailbox_server(0, MAILBOX_TYPE_COE, std::make_unique<CoeServer>(slave));
    to_preop();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(fpwr(MBX_OUT, c.packet), 1);
        std::uint16_t wkc = 0;
        const auto reply = fprd(MBX_IN, MBX_SIZE, &wkc);
        // Each reply has to be read before the next case, since all cases share one slave and its
        // read mailbox.
        ASSERT_EQ(wkc, 1);
        EXPECT_EQ(reply[0], 4);
        EXPECT_EQ(reply[5] & 0x0F, MAILBOX_TYPE_ERROR);
        EXPECT_EQ(
            std::vector<std::uint8_t>(reply.begin() + 6, reply.begin() + 10),
            (std::vector<std::uint8_t>{0x01, 0x00, static_cast<std::uint8_t>(c.detail), 0x00}));
    }
}

// BOOT runs the bootstrap mailbox, where FoE alone is served.
TEST_F(EscTest, BootstrapMailboxServesFoeAlone)
{
    SlaveDescription slave = make_slave("boot", {.mailbox = true});
    // FoE has to be among the protocols, otherwise BOOT is refused with 0x0013 before the mailbox
    // windows matter.
    slave.mailbox.protocols = MBX_COE | MBX_FOE;
    // The two bootstrap windows are of unequal size and lie back to back: 16 bytes from 0x1800,
    // then 1486 bytes from 0x1810.
    slave.mailbox.bootstrap_rx_offset = 0x1800;
    slave.mailbox.bootstrap_rx_size = 16;
    slave.mailbox.bootstrap_tx_offset = 0x1810;
    slave.mailbox.bootstrap_tx_size = 1486;
    build_one(slave);
    segment_->set_mailbox_server(0, MAILBOX_TYPE_COE, std::make_unique<EchoServer>());
    segment_->set_mailbox_server(0, MAILBOX_TYPE_FOE, std::make_unique<EchoServer>());
    configure_mailbox(); // the standard mailbox does not do for BOOT
    request(0x03);
    // Still INIT, with the error indication. The code is the one for a wrong mailbox configuration
    // in BOOT, not the 0x0016 of PRE-OP.
    EXPECT_EQ(al_status(), 0x11);
    EXPECT_EQ(al_code(), 0x0015);
    request(0x11);
    auto sms = sm_bytes(0x1800, 16, 0x26);
    const auto sm1 = sm_bytes(0x1810, 1486, 0x22);
    sms.insert(sms.end(), sm1.begin(), sm1.end());
    // Start and length are locked while a SyncManager is active, so both mailboxes are switched
    // off before their windows are moved.
    ASSERT_EQ(fpwr(0x0806, {0}), 1);
    ASSERT_EQ(fpwr(0x080E, {0}), 1);
    ASSERT_EQ(fpwr(0x0800, sms), 1);
    request(0x03);
    ASSERT_EQ(al_status(), 0x03) << std::hex << al_code();

    // The mailbox of 16 bytes is filled exactly: 6 bytes of header and the data 0 to 9.
    std::vector<std::uint8_t> foe(16, 0);
    foe[0] = 10;
    foe[5] = static_cast<std::uint8_t>(MAILBOX_TYPE_FOE | (1 << 4));
    for (std::uint8_t i = 0; i < 10; ++i) {
        foe[6 + i] = i;
    }
    ASSERT_EQ(fpwr(0x1800, foe), 1);
    std::uint16_t wkc = 0;
    auto reply = fprd(0x1810, 1486, &wkc);
    ASSERT_EQ(wkc, 1);
    EXPECT_EQ(reply[5] & 0x0F, MAILBOX_TYPE_FOE);
    // The first byte of the reply is the last one sent, 9.
    EXPECT_EQ(reply[6], 9) << "served, data reversed";

    auto coe = foe;
    // The same packet as CoE, with counter 2 so that it is not taken for a repetition. A CoE
    // server is registered, so the error that follows is due to BOOT.
    coe[5] = static_cast<std::uint8_t>(MAILBOX_TYPE_COE | (2 << 4));
    ASSERT_EQ(fpwr(0x1800, coe), 1);
    reply = fprd(0x1810, 1486, &wkc);
    ASSERT_EQ(wkc, 1);
    EXPECT_EQ(reply[5] & 0x0F, MAILBOX_TYPE_ERROR);
    // The detail code lies behind the 6-byte header and the 2-byte error type.
    EXPECT_EQ(base::load_u16(reply.data() + 8), 0x0002);
}

// Mailboxes of 16, 128 and 1486 bytes (the most one frame carries): INIT to PRE-OP wants their
// SyncManagers at exactly that length, and a request as long as the mailbox holds goes through.
class MailboxSizeTest : public EscTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(MailboxSizeTest, FullSizeRequestsGoThrough)
{
    // Read and write mailbox both get this size; the slave is built for it, so the checks at
    // PRE-OP compare against it.
    const std::uint16_t size = GetParam();
    const std::uint16_t in = 0x1800;
    SlaveDescription slave = make_slave("mbx", {.mailbox = true});
    slave.mailbox.rx_size = size;
    slave.mailbox.tx_offset = in;
    slave.mailbox.tx_size = size;
    build_one(slave);
    segment_->set_mailbox_server(0, MAILBOX_TYPE_COE, std::make_unique<EchoServer>());
    // Switches both SyncManagers off before writing them, because this runs twice and the second
    // run would otherwise meet locked registers.
    auto configure = [&](std::uint16_t length) {
        auto sms = sm_bytes(MBX_OUT, length, 0x26);
        const auto sm1 = sm_bytes(in, length, 0x22);
        sms.insert(sms.end(), sm1.begin(), sm1.end());
        ASSERT_EQ(fpwr(0x0806, {0}), 1);
        ASSERT_EQ(fpwr(0x080E, {0}), 1);
        ASSERT_EQ(fpwr(0x0800, sms), 1);
    };
    // One byte short of the description: refused with 0x0016 and the slave stays in INIT until
    // 0x11 acknowledges the error.
    configure(static_cast<std::uint16_t>(size - 1));
    request(0x02);
    EXPECT_EQ(al_status(), 0x11);
    EXPECT_EQ(al_code(), 0x0016);
    request(0x11);
    configure(size);
    request(0x02);
    ASSERT_EQ(al_status(), 0x02);

    // The length needs both bytes here: for 1486 it is 1480, written as 0xC8 and 0x05.
    // mailbox_packet does not do, as it makes packets of MBX_SIZE only.
    std::vector<std::uint8_t> packet = {
        static_cast<std::uint8_t>(size - 6), static_cast<std::uint8_t>((size - 6) >> 8), 0, 0, 0,
        MAILBOX_TYPE_COE | (1 << 4)};
    // Byte i of the packet holds i, cut to 8 bits, so the position of a byte can be read from its
    // value.
    for (std::size_t i = 6; i < size; ++i) {
        packet.push_back(static_cast<std::uint8_t>(i));
    }
    ASSERT_EQ(fpwr(MBX_OUT, packet), 1);
    std::uint16_t wkc = 0;
    const auto reply = fprd(in, size, &wkc);
    ASSERT_EQ(wkc, 1);
    EXPECT_EQ(base::load_u16(reply.data()), size - 6);
    // Reversed, the last byte sent comes first: size - 1, which is 15 for the mailbox of 16 bytes
    // and 0xCD for 1486.
    EXPECT_EQ(reply[6], static_cast<std::uint8_t>(size - 1));
    EXPECT_EQ(reply[size - 1], 6);

    // Claims one byte more than the mailbox holds, while the packet stays as long as before. The
    // counter goes to 2, or it would be dropped as a repetition instead of being answered with the
    // error 0x0008.
    packet[0] = static_cast<std::uint8_t>(size - 5);
    packet[1] = static_cast<std::uint8_t>((size - 5) >> 8);
    packet[5] = MAILBOX_TYPE_COE | (2 << 4);
    ASSERT_EQ(fpwr(MBX_OUT, packet), 1);
    const auto error = fprd(in, size, &wkc);
    ASSERT_EQ(wkc, 1);
    EXPECT_EQ(error[5] & 0x0F, MAILBOX_TYPE_ERROR);
    EXPECT_EQ(base::load_u16(error.data() + 8), 0x0008);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MailboxSizeTest, ::testing::Values(16, 128, 1486));

// ---- SII EEPROM -------------------------------------------------------------------------------

class EepromTest : public EscTest {
protected:
    // Writes control and address in one datagram, then polls until busy clears.
    std::uint16_t command(std::uint16_t control, std::uint32_t word, int* busy_polls = nullptr)
    {
        // Six bytes from 0x0502: the control word, then the word address at 0x0504. Being in one
        // datagram, the command is sure to use this address.
        std::vector<std::uint8_t> data = le16(control);
        const auto address = le32(word);
        data.insert(data.end(), address.begin(), address.end());
        EXPECT_EQ(fpwr(0x0502, data), 1);
        int polls = 0;
        std::uint16_t status = 0;
        // Each poll is a frame, so the number of polls that found it busy is the number of frames
        // the command took. After 20 polls the loop gives up and the busy bit is still set in the
        // status returned.
        for (int i = 0; i < 20; ++i) {
            status = base::load_u16(fprd(0x0502, 2).data());
            if ((status & 0x8000) == 0) {
                break;
            }
            ++polls;
        }
        if (busy_polls != nullptr) {
            *busy_polls = polls;
        }
        // Callers look at the error bits in this last status: 0x2000 for a command not
        // acknowledged, 0x4000 for a write without enable.
        return status;
    }
    // Must follow a read command that has finished, as made by command, which waits for busy to
    // clear.
    std::vector<std::uint8_t> data(std::size_t length) { return fprd(0x0508, length); }
    // The value goes into the data register first, because the command writes what it finds there.
    // Bit 0 of the control word is the write enable and has to come with the command.
    std::uint16_t write_word(std::uint32_t word, std::uint16_t value, bool enable = true)
    {
        EXPECT_EQ(fpwr(0x0508, le16(value)), 1);
        return command(enable ? 0x0201 : 0x0200, word);
    }
};

TEST_F(EepromTest, ReadsWritesAndReportsErrors)
{
    auto slave = make_slave("e", {.alias = 0x0042});
    build_one(slave);
    EXPECT_EQ(fprd(0x0012, 2), le16(0x0042)) << "alias loaded at power-up";
    EXPECT_EQ(fprd(0x0502, 2)[0] & 0x40, 0x40) << "8-byte reads";

    // Addresses are in words of 16 bits: word 8 starts at byte 16 of the image, and one read
    // brings 8 bytes, that is four words.
    int polls = 0;
    EXPECT_EQ(command(0x0100, 8, &polls) & 0x6000, 0);
    EXPECT_EQ(polls, 1) << "busy for one frame";
    EXPECT_EQ(data(8), std::vector<std::uint8_t>(slave.sii.begin() + 16, slave.sii.begin() + 24));

    // 1 KiBit is 128 bytes or 64 words, so the last word is 63 and word 64 is the first outside.
    EXPECT_EQ(command(0x0100, 64) & 0x2000, 0x2000) << "past the 1 KiBit EEPROM";
    EXPECT_EQ(command(0x0000, 0) & 0x6000, 0) << "idle clears errors";
    EXPECT_EQ(command(0x0300, 0) & 0x2000, 0x2000) << "unknown command";
    // The enable bit is missing; the next line clears the error so that the proper write starts
    // from a clean status.
    EXPECT_EQ(write_word(0x20, 0xBEEF, false) & 0x4000, 0x4000) << "write without enable";
    command(0x0000, 0);
    EXPECT_EQ(write_word(0x20, 0xBEEF) & 0x6000, 0x0000);
    command(0x0100, 0x20);
    // Reads the word back from the EEPROM, since the data register would hold the value after the
    // write anyway.
    EXPECT_EQ(data(2), le16(0xBEEF));

    // A command written while busy is ignored.
    ASSERT_EQ(fpwr(0x0502, {0x00, 0x01, 0x08, 0, 0, 0}), 1);
    // This frame arrives while the first command is still running. Afterwards the address register
    // still shows 8 and the data are those of word 8, so neither the command nor the address of
    // the second was taken.
    ASSERT_EQ(fpwr(0x0502, {0x00, 0x01, 0x09, 0, 0, 0}), 1);
    EXPECT_EQ(fprd(0x0502, 2)[1] & 0x80, 0) << "first command done";
    EXPECT_EQ(fprd(0x0504, 1)[0], 0x08);
    EXPECT_EQ(data(2), std::vector<std::uint8_t>(slave.sii.begin() + 16, slave.sii.begin() + 18));
}

TEST_F(EepromTest, ReloadChecksTheConfigurationCrc)
{
    auto slave = make_slave("e", {.alias = 0x0042});
    build_one(slave);
    // A copy of the first 14 bytes, over which the checksum runs, changed in the same way as the
    // EEPROM below. Word 4 is the alias, at bytes 8 and 9, low byte first.
    std::vector<std::uint8_t> config(slave.sii.begin(), slave.sii.begin() + 14);
    config[8] = 0x34;
    config[9] = 0x12;
    command(0x0000, 0);
    ASSERT_EQ(write_word(4, 0x1234) & 0x6000, 0);
    // Word 7 holds the checksum. Both words are written before the reload, as a new alias with the
    // old checksum would not be loaded.
    ASSERT_EQ(write_word(7, sii_crc8(config.data(), 14)) & 0x6000, 0);
    EXPECT_EQ(command(0x0400, 0) & 0x1800, 0);
    EXPECT_EQ(fprd(0x0012, 2), le16(0x1234));

    // Every bit of the checksum is inverted, so it is certain not to match.
    ASSERT_EQ(
        write_word(7, static_cast<std::uint16_t>(sii_crc8(config.data(), 14) ^ 0xFF)) & 0x6000, 0);
    EXPECT_EQ(command(0x0400, 0) & 0x1800, 0x1800) << "checksum error, not loaded";
}

TEST_F(EepromTest, BadChecksumAtPowerUpKeepsTheSlaveInInit)
{
    auto slave = make_slave("e", {.alias = 0x0042});
    // Byte 14 is the checksum byte; changing it leaves the data right but the check failing.
    slave.sii[14] ^= 0x55;
    build_one(slave);
    // Bits 3 and 4 of the high byte are bits 11 and 12 of the status, checksum error and
    // information not loaded.
    EXPECT_EQ(fprd(0x0502, 2)[1] & 0x18, 0x18);
    EXPECT_EQ(fprd(0x0012, 2), le16(0)) << "alias not loaded";
    EXPECT_EQ(fprd(0x0110, 1)[0] & 0x01, 0) << "PDI not operational";
    // Without an operational PDI nobody follows the request: the state stays INIT, and there is
    // not even an error indication.
    request(0x02);
    EXPECT_EQ(al_status(), 0x01);
}

TEST_F(EepromTest, FourByteReadsAndTheBusyFault)
{
    auto slave = make_slave("e");
    slave.esc.eeprom_read_8_bytes = false;
    slave.esc.eeprom_busy_frames = 2;
    // The busy fault adds 3 frames to the 2 of the description, so a command is busy for 5 polls.
    build_one(slave, {{FaultEepromBusy{0, 3}, "t:1"}});
    EXPECT_EQ(fprd(0x0502, 1)[0] & 0x40, 0);
    // All eight data bytes get a value other than 0 beforehand, so the zeros found in the upper
    // four further down are not simply left from power-up.
    ASSERT_EQ(fpwr(0x0508, std::vector<std::uint8_t>(8, 0xEE)), 1);
    int polls = 0;
    command(0x0100, 8, &polls);
    EXPECT_EQ(polls, 2 + 3);
    const auto d = data(8);
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.begin() + 4),
              std::vector<std::uint8_t>(slave.sii.begin() + 16, slave.sii.begin() + 20));
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 4, d.end()), std::vector<std::uint8_t>(4, 0))
        << "an ESC of 4-byte reads has no data bytes 0x050C-0x050F";
}

// A command takes effect after the datagram that wrote it: the address written behind the
// command byte in that datagram counts, datagrams after it in the same frame find it busy.
TEST_F(EepromTest, CommandStartsAfterTheDatagramThatWroteIt)
{
    auto slave = make_slave("e");
    build_one(slave);
    Frame frame;
    // The command byte comes before the address in the datagram. If the command started at once,
    // it would read the address from before this write.
    std::vector<std::uint8_t> start = {0x00, 0x01};
    const auto word = le32(0x0C);
    start.insert(start.end(), word.begin(), word.end());
    frame.add(FPWR, station(0), 0x0502, start);
    frame.add(FPRD, station(0), 0x0502, {0, 0});
    frame.add(FPWR, station(0), 0x0504, le32(0x10));
    frame.add(FPRD, station(0), 0x0504, {0, 0, 0, 0});
    send(frame);
    EXPECT_EQ(frame.wkc(0), 1);
    // Bit 15 is busy and bits 8 to 10 hold the command, so 0x8100 is a read that is under way.
    EXPECT_EQ(base::load_u16(frame.data(1).data()) & 0x8700, 0x8100) << "busy, reading";
    EXPECT_EQ(frame.wkc(2), 1) << "the write reaches the register, which keeps its value";
    // The address 0x10 written while busy is not kept; the register still holds the 0x0C of the
    // running command.
    EXPECT_EQ(u32(frame.data(3)), 0x0Cu);
    EXPECT_EQ(command(0x0000, 0x0C) & 0x6000, 0);
    // Word 0x0C starts at byte 24 of the image. Bytes from 32 on would mean that the later address
    // 0x10 had been used.
    EXPECT_EQ(data(8), std::vector<std::uint8_t>(slave.sii.begin() + 24, slave.sii.begin() + 32));
}

// Write enable holds for the frame it was written in: with the write command beside it in one
// frame the word is written, a frame later it is gone.
TEST_F(EepromTest, WriteEnableLastsOneFrame)
{
    build_one(make_slave("e"));
    // Value and address are set in frames of their own; only the enable and the command have to
    // share a frame.
    ASSERT_EQ(fpwr(0x0508, le16(0x1111)), 1);
    ASSERT_EQ(fpwr(0x0504, le32(0x30)), 1);
    Frame together;
    together.add(FPWR, station(0), 0x0502, {0x01, 0x00});
    // 0x0503 is the high byte of the control word, so 0x02 there is the write command 0x0200, sent
    // in a datagram of its own behind the enable.
    together.add(FPWR, station(0), 0x0503, {0x02});
    send(together);
    EXPECT_EQ(command(0x0000, 0x30) & 0x6000, 0);
    command(0x0100, 0x30);
    EXPECT_EQ(data(2), le16(0x1111));

    // Now the enable is sent alone. The read after it is already the next frame and finds bit 0
    // cleared.
    ASSERT_EQ(fpwr(0x0508, le16(0x2222)), 1);
    ASSERT_EQ(fpwr(0x0502, {0x01, 0x00}), 1);
    EXPECT_EQ(fprd(0x0502, 1)[0] & 0x01, 0) << "cleared at the next frame";
    // The command comes too late for the enable and is refused, and the read below still finds the
    // first value.
    EXPECT_EQ(command(0x0200, 0x30) & 0x4000, 0x4000);
    command(0x0000, 0);
    command(0x0100, 0x30);
    EXPECT_EQ(data(2), le16(0x1111));
}

// How the load of the device information at power-up goes, and what a reload and the commands
// after it give.
TEST_F(EepromTest, LoadOutcomes)
{
    struct Case {
        const char* name;
        EepromLoad load;
        bool bad_checksum;
        std::uint16_t power_up; // 0x0502 bits 11-13
        std::uint16_t read;     // bits 13-14 after a read of word 8
        std::uint16_t reloaded; // bits 11-13 after a reload
        bool runs;              // PDI operational (0x0110 bit 0) and AL control followed
    };
    // A checksum error sets bits 11 and 12 (0x1800), a failed load bits 12 and 13 (0x3000). After
    // a load error the EEPROM can still be read and a reload succeeds. With a bad checksum reads
    // work but the reload fails again, and without an EEPROM both fail.
    const Case cases[] = {
        {"loaded", EepromLoad::Ok, false, 0x0000, 0x0000, 0x0000, true},
        {"checksum error", EepromLoad::Ok, true, 0x1800, 0x0000, 0x1800, false},
        {"load error", EepromLoad::Error, false, 0x3000, 0x0000, 0x0000, false},
        {"no EEPROM", EepromLoad::Absent, false, 0x3000, 0x2000, 0x3000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto slave = make_slave("e", {.alias = 0x0042});
        slave.esc.eeprom_load = c.load;
        if (c.bad_checksum) {
            slave.sii[14] ^= 0x55;
        }
        build_one(slave);
        EXPECT_EQ(base::load_u16(fprd(0x0502, 2).data()) & 0x3800, c.power_up);
        EXPECT_EQ(fprd(0x0012, 2), le16(c.power_up == 0 ? 0x0042 : 0)) << "alias loaded or not";
        EXPECT_EQ(fprd(0x0110, 1)[0] & 0x01, c.runs ? 0x01 : 0x00);
        request(0x02);
        // Compares the state alone and leaves out the error indication.
        EXPECT_EQ(al_status() & 0x0F, c.runs ? 0x02 : 0x01);
        // Takes the slave that did reach PRE-OP back to INIT, so that the commands below start
        // from the same state in all cases.
        request(0x01);
        EXPECT_EQ(command(0x0000, 0) & 0x2000, 0) << "command 0 clears the acknowledge error";
        EXPECT_EQ(command(0x0100, 8) & 0x6000, c.read);
        if (c.read == 0) {
            // Four bytes are compared, which every read delivers, whether the ESC reads 4 or 8 at
            // a time.
            EXPECT_EQ(data(4),
                      std::vector<std::uint8_t>(slave.sii.begin() + 16, slave.sii.begin() + 20));
        }
        EXPECT_EQ(command(0x0400, 0) & 0x3800, c.reloaded);
        // Only the outcome of the reload counts here: a slave that failed at power-up gets its
        // alias and its PDI when the reload succeeds.
        const bool loaded = c.reloaded == 0;
        EXPECT_EQ(fprd(0x0012, 2), le16(loaded ? 0x0042 : 0));
        EXPECT_EQ(fprd(0x0110, 1)[0] & 0x01, loaded ? 0x01 : 0x00);
    }
}

// The hand-over to the slave's application: EtherCAT offers the EEPROM (0x0500 bit 0), the PDI
// takes it (0x0501 bit 0) as its description says; while it has it, EtherCAT commands are not
// taken. EtherCAT gets it back when the PDI gives it up, or forces it back (0x0500 bit 1).
TEST_F(EepromTest, PdiTakesTheOfferedEepromAsDescribed)
{
    struct Case {
        const char* name;
        std::uint32_t pdi_frames;
        std::vector<int> taken; // 0x0501 bit 0 in the frames after the offer
    };
    const Case cases[] = {
        {"never", kEepromPdiNever, {0, 0, 0, 0}},
        {"two frames", 2, {1, 1, 0, 0}},
        {"keeps", kEepromPdiKeeps, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto slave = make_slave("e");
        slave.esc.eeprom_pdi_frames = c.pdi_frames;
        build_one(slave);
        // Offers the EEPROM to the PDI; the frames after this one show when it takes it and for
        // how long.
        ASSERT_EQ(fpwr(0x0500, {0x01}), 1);
        std::vector<int> taken;
        for (std::size_t i = 0; i < c.taken.size(); ++i) {
            // An unknown command sets the acknowledge error at once, where EtherCAT may start one.
            Frame frame;
            // Four datagrams in this order: who has the EEPROM, an unknown command, the status it
            // gives, and command 0 to clear the error again so that the next frame starts without
            // one.
            frame.add(FPRD, station(0), 0x0501, {0});
            frame.add(FPWR, station(0), 0x0503, {0x03});
            frame.add(FPRD, station(0), 0x0502, {0, 0});
            frame.add(FPWR, station(0), 0x0503, {0x00});
            send(frame);
            taken.push_back(frame.data(0).at(0) & 0x01);
            EXPECT_EQ(frame.wkc(1), 1);
            // Bit 5 of the high byte is the acknowledge error 0x2000. It shows that the command
            // was taken and found unknown; without it the command was not taken at all, which must
            // be so exactly in the frames where the PDI has the EEPROM.
            const bool refused = (frame.data(2).at(1) & 0x20) == 0;
            EXPECT_EQ(refused, taken.back() == 1) << "frame " << i;
        }
        EXPECT_EQ(taken, c.taken);
        // Bit 1 forces the EEPROM back even from a PDI that keeps it. The 0x00 two lines on ends
        // both the offer and the force.
        ASSERT_EQ(fpwr(0x0500, {0x03}), 1);
        EXPECT_EQ(fprd(0x0501, 1)[0] & 0x01, 0) << "forced back";
        ASSERT_EQ(fpwr(0x0500, {0x00}), 1);
        // An ordinary read has to work again after each of the three cases.
        EXPECT_EQ(command(0x0100, 8) & 0x6000, 0);
        EXPECT_EQ(data(2),
                  std::vector<std::uint8_t>(slave.sii.begin() + 16, slave.sii.begin() + 18));
    }
}

// ---- AL state machine -------------------------------------------------------------------------

// The codes the ESC's own checks refuse with are the standard's for what they check.
TEST(EscAlCodes, AreTheStandardCodesOfWhatTheyCheck)
{
    // Pairs each constant the simulated ESC uses with the text the shared table gives for its
    // number, so a constant with a wrong value is caught by its text.
    const std::pair<AlStatusCode, const char*> codes[] = {
        {AL_CODE_NONE, "No error"},
        {AL_CODE_INVALID_STATE_CHANGE, "Invalid requested state change"},
        {AL_CODE_UNKNOWN_STATE, "Unknown requested state"},
        {AL_CODE_BOOTSTRAP_NOT_SUPPORTED, "Bootstrap not supported"},
        {AL_CODE_INVALID_MAILBOX_BOOT, "Invalid mailbox configuration (BOOT)"},
        {AL_CODE_INVALID_MAILBOX, "Invalid mailbox configuration (PREOP)"},
        {AL_CODE_WATCHDOG, "Sync manager watchdog"},
        {AL_CODE_INVALID_OUTPUTS, "Invalid output configuration"},
        {AL_CODE_INVALID_INPUTS, "Invalid input configuration"},
    };
    // The code is printed in hex when a text differs, as the codes are usually written.
    for (const auto& [code, text] : codes) {
        EXPECT_STREQ(tarn::al_status_code_text(code), text) << std::hex << code;
    }
}

TEST_F(EscTest, AlTransitionsAndRefusalCodes)
{
    build_one(make_slave("al", {.alias = 0x0777, .mailbox = true, .outputs = 2, .inputs = 2}));
    struct Step {
        const char* name;
        bool configure_mailbox_first;
        std::uint8_t control;
        std::uint8_t status;
        std::uint16_t code;
    };
    // Each step starts from where the one before it ended. While the error indication is up, a
    // repeated 0x02 changes nothing. Asking for INIT from 0x12 lowers the state at once but keeps
    // the error and its code (0x11, 0x0012). Only a request with bit 4 set clears both.
    const Step steps[] = {
        {"PREOP without mailbox SMs", false, 0x02, 0x11, 0x0016},
        {"error waits for acknowledge", false, 0x02, 0x11, 0x0016},
        {"acknowledge to INIT", false, 0x11, 0x01, 0x0000},
        {"PREOP", true, 0x02, 0x02, 0x0000},
        {"PREOP to OP invalid", false, 0x08, 0x12, 0x0011},
        {"acknowledge", false, 0x12, 0x02, 0x0000},
        {"unknown state", false, 0x05, 0x12, 0x0012},
        {"lower state without acknowledge", false, 0x01, 0x11, 0x0012},
        {"acknowledge PREOP", false, 0x12, 0x02, 0x0000},
        {"SAFEOP without process data SMs", false, 0x04, 0x12, 0x001D},
        {"acknowledge", false, 0x12, 0x02, 0x0000},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // The mailbox is configured once, right before the PRE-OP request that should succeed; the
        // first steps need it missing.
        if (step.configure_mailbox_first) {
            configure_mailbox();
        }
        request(step.control);
        EXPECT_EQ(al_status(), step.status);
        EXPECT_EQ(al_code(), step.code);
    }
    // Outputs right, inputs missing; then both with their FMMUs.
    ASSERT_EQ(fpwr(0x0810, sm_bytes(PD_OUT, 2, 0x64)), 1);
    ASSERT_EQ(fpwr(0x0600, fmmu(0, 2, PD_OUT, 0x02)), 1);
    request(0x04);
    // The outputs are checked before the inputs, so the code moves from 0x001D to 0x001E once the
    // outputs are right.
    EXPECT_EQ(al_code(), 0x001E);
    request(0x12);
    ASSERT_EQ(fpwr(0x0818, sm_bytes(PD_IN, 2, 0x20)), 1);
    // The SyncManager is right now, but without an FMMU that reads its window the inputs are still
    // refused.
    request(0x04);
    EXPECT_EQ(al_code(), 0x001E) << "no FMMU reads the inputs";
    request(0x12);
    ASSERT_EQ(fpwr(0x0610, fmmu(0x100, 2, PD_IN, 0x01)), 1);
    request(0x04);
    EXPECT_EQ(al_status(), 0x04);
    request(0x08);
    EXPECT_EQ(al_status(), 0x08);
    // The state stays OP and gets the error indication: 0x08 with 0x10 is 0x18.
    request(0x03);
    EXPECT_EQ(al_status(), 0x18);
    EXPECT_EQ(al_code(), 0x0011) << "OP to BOOT";
    // Acknowledges and goes down to INIT in one request.
    request(0x11);
    EXPECT_EQ(al_status(), 0x01);
    request(0x03);
    EXPECT_EQ(al_code(), 0x0013) << "no bootstrap without FoE";
    // Three things in one byte: state INIT, the acknowledge (0x10) and the ID request (0x20). With
    // the error gone, the code register is free to show the alias 0x0777.
    request(0x31);
    EXPECT_EQ(al_status(), 0x21) << "ID loaded";
    EXPECT_EQ(al_code(), 0x0777);
}

TEST_F(EscTest, SyncManagerConfigLockedWhileEnabled)
{
    build_one(make_slave("sm", {.mailbox = true}));
    configure_mailbox();
    // The write counts, but the length stays as it was while the SyncManager is active.
    ASSERT_EQ(fpwr(0x0802, le16(64)), 1);
    EXPECT_EQ(fprd(0x0802, 2), le16(MBX_SIZE));
    // Once the activate byte is cleared, the same write takes effect.
    ASSERT_EQ(fpwr(0x0806, {0x00}), 1);
    ASSERT_EQ(fpwr(0x0802, le16(64)), 1);
    EXPECT_EQ(fprd(0x0802, 2), le16(64));
}

TEST_F(EscTest, ScriptedRefusalAndDelay)
{
    // The first fault refuses PRE-OP to SAFE-OP with 0x0024, the second delays the change to
    // PRE-OP by three frames.
    build_one(make_slave("f", {.mailbox = true}),
              {{FaultRefuseTransition{0, AlState::PreOp, AlState::SafeOp, 0x0024}, "t:1"},
               {FaultDelayStateChange{0, 3, AlState::PreOp}, "t:2"}});
    configure_mailbox();
    request(0x02);
    // Three reads, one frame each, still show INIT; the fourth finds PRE-OP.
    for (int late = 0; late < 3; ++late) {
        EXPECT_EQ(al_status(), 0x01) << "frame " << late;
    }
    EXPECT_EQ(al_status(), 0x02);
    request(0x04);
    EXPECT_EQ(al_status(), 0x12);
    // The code is the one from the fault entry, not one of the slave's own checks.
    EXPECT_EQ(al_code(), 0x0024);
}

// Explicit device identification: AL control bit 5 asks for the device ID, which shows in the AL
// status code with AL status bit 5, after the slave's delay and for as long as the bit is set.
TEST_F(EscTest, IdRequestShowsTheDeviceId)
{
    struct Case {
        const char* name;
        std::uint16_t sii_alias;
        std::int32_t alias_register;
        std::int32_t device_id;
        bool supported;
        std::uint32_t delay;
        std::uint16_t register_0012; // what 0x0012 reads after power-up
        std::uint16_t shown;         // 0x0134 while the ID shows
    };
    // -1 means not set. The ID shown is device_id if there is one, else the alias the application
    // set, else the alias from the SII. The alias register itself never shows device_id.
    const Case cases[] = {
        {"the alias by default", 0x0042, -1, -1, true, 0, 0x0042, 0x0042},
        {"the alias the application set", 0x0042, 0x0777, -1, true, 0, 0x0777, 0x0777},
        {"an ID of its own", 0x0042, -1, 0x1234, true, 0, 0x0042, 0x1234},
        {"late", 0x0042, -1, 0x1234, true, 3, 0x0042, 0x1234},
        {"not supported", 0x0042, -1, -1, false, 0, 0x0042, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto slave = make_slave("id", {.alias = c.sii_alias, .mailbox = true});
        slave.alias_register = c.alias_register;
        slave.device_id = c.device_id;
        slave.id_request_supported = c.supported;
        slave.device_id_delay_frames = c.delay;
        build_one(slave);
        EXPECT_EQ(fprd(0x0012, 2), le16(c.register_0012));
        request(0x21);
        // Each read is a frame and uses up one frame of the delay.
        for (std::uint32_t late = 0; late < c.delay; ++late) {
            // Six bytes from 0x0130 reach the code at 0x0134. Reading both in one frame rules out
            // that the ID appears between two reads.
            const auto status = fprd(0x0130, 6); // AL status and its code in one frame
            EXPECT_EQ(status[0], 0x01) << "read " << late;
            EXPECT_EQ(base::load_u16(status.data() + 4), 0) << "read " << late;
        }
        EXPECT_EQ(al_status(), c.supported ? 0x21 : 0x01);
        EXPECT_EQ(al_code(), c.shown);
        configure_mailbox();
        // PRE-OP with the ID bit still set: the ID has to survive the change of state.
        request(0x22);
        EXPECT_EQ(al_status(), c.supported ? 0x22 : 0x02) << "kept through a transition";
        EXPECT_EQ(al_code(), c.shown);
        // The same state again without bit 5 takes the ID bit and the code away.
        request(0x02);
        EXPECT_EQ(al_status(), 0x02);
        EXPECT_EQ(al_code(), 0);
    }
}

// An error the application raises by itself (a lost sync, say): the error indication with its
// code and a lower state, until the master acknowledges it.
TEST_F(EscTest, ApplicationRaisesAnErrorOfItsOwn)
{
    SlaveDescription slave = make_slave("err", {.mailbox = true, .outputs = 2, .inputs = 2});
    build_one(slave, {{FaultAlError{0, 40, 0x002C, AlState::SafeOp}, "t:1"}});
    to_op(2, 2);
    // Each al_status is one frame. The loop fills up to frame 39, however many frames the way to
    // OP took, so that the next read is frame 40, the one the fault names.
    while (segment_->statistics().ethercat_frames < 39) {
        EXPECT_EQ(al_status(), 0x08);
    }
    EXPECT_EQ(al_status(), 0x08) << "frame 40: the error comes after it";
    // SAFE-OP with the error indication, first visible one frame after the one that triggered it.
    EXPECT_EQ(al_status(), 0x14);
    EXPECT_EQ(al_code(), 0x002C);
    // No acknowledge bit, so the request is not followed and the error stays.
    request(0x08);
    EXPECT_EQ(al_status(), 0x14) << "waits for the acknowledge";
    // Acknowledges in the state the slave is in; the way back to OP is a request of its own.
    request(0x14);
    EXPECT_EQ(al_status(), 0x04);
    EXPECT_EQ(al_code(), 0);
    request(0x08);
    EXPECT_EQ(al_status(), 0x08);
}

// PRE-OP to SAFE-OP checks the process data SyncManagers and the FMMUs that reach them, as a
// configuration tool leaves them: what differs from the slave's process data is refused with
// 0x001D (outputs) or 0x001E (inputs).
TEST_F(EscTest, SafeOpChecksSyncManagersAndFmmus)
{
    // The defaults are a configuration the slave accepts. Each case changes as little as it needs,
    // so a refusal can only come from that change.
    struct Setup {
        std::vector<std::uint8_t> sm2 = sm_bytes(PD_OUT, 4, 0x64);
        std::vector<std::uint8_t> sm3 = sm_bytes(PD_IN, 2, 0x20);
        std::vector<std::vector<std::uint8_t>> fmmus = {fmmu(0x0000, 4, PD_OUT, 0x02),
                                                        fmmu(0x0100, 2, PD_IN, 0x01)};
    };
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything; all they
        // need is in Setup.
        void (*change)(Setup&);
        std::uint16_t code;
    };
    const Case cases[] = {
        {"as described", [](Setup&) {}, 0},
        {"outputs too short", [](Setup& s) { s.sm2 = sm_bytes(PD_OUT, 2, 0x64); }, 0x001D},
        {"outputs disabled", [](Setup& s) { s.sm2 = sm_bytes(PD_OUT, 4, 0x64, 0x00); }, 0x001D},
        {"outputs read by EtherCAT", [](Setup& s) { s.sm2 = sm_bytes(PD_OUT, 4, 0x20); }, 0x001D},
        {"inputs too long", [](Setup& s) { s.sm3 = sm_bytes(PD_IN, 3, 0x20); }, 0x001E},
        {"inputs written by EtherCAT", [](Setup& s) { s.sm3 = sm_bytes(PD_IN, 2, 0x24); }, 0x001E},
        {"no output FMMU", [](Setup& s) { s.fmmus.erase(s.fmmus.begin()); }, 0x001D},
        {"output FMMU reads", [](Setup& s) { s.fmmus[0] = fmmu(0x0000, 4, PD_OUT, 0x01); }, 0x001D},
        {"output FMMU short of the last bytes",
         [](Setup& s) { s.fmmus[0] = fmmu(0x0000, 2, PD_OUT, 0x02); }, 0x001D},
        {"input FMMU writes", [](Setup& s) { s.fmmus[1] = fmmu(0x0100, 2, PD_IN, 0x02); }, 0x001E},
        {"outputs split over two FMMUs",
         [](Setup& s) {
             // Two output FMMUs of 2 bytes each, at separate logical addresses, cover the 4 bytes
             // of SM2 between them, and that is enough.
             s.fmmus = {fmmu(0x0000, 2, PD_OUT, 0x02),
                        fmmu(0x0200, 2, static_cast<std::uint16_t>(PD_OUT + 2), 0x02),
                        fmmu(0x0100, 2, PD_IN, 0x01)};
         },
         0},
        {"one read/write FMMU over both",
         [](Setup& s) {
             // Covers everything from the first output byte to the last input byte, including the
             // gap between the two windows. The length PD_IN + 2 - PD_OUT needs the inputs to lie
             // above the outputs.
             s.fmmus = {fmmu(0x0000, static_cast<std::uint16_t>(PD_IN + 2 - PD_OUT), PD_OUT, 0x03)};
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build_one(make_slave("pd", {.mailbox = true, .outputs = 4, .inputs = 2}));
        to_preop();
        Setup setup;
        c.change(setup);
        ASSERT_EQ(fpwr(0x0810, setup.sm2), 1);
        ASSERT_EQ(fpwr(0x0818, setup.sm3), 1);
        // The FMMUs go to consecutive register blocks from 0x0600, as many as the case has.
        for (std::size_t f = 0; f < setup.fmmus.size(); ++f) {
            ASSERT_EQ(fpwr(static_cast<std::uint16_t>(0x0600 + 16 * f), setup.fmmus[f]), 1);
        }
        request(0x04);
        // Refused means still PRE-OP with the error indication, 0x12.
        EXPECT_EQ(al_status(), c.code == 0 ? 0x04 : 0x12);
        EXPECT_EQ(al_code(), c.code);
    }
}

// ---- process data and watchdog ----------------------------------------------------------------

TEST_F(EscTest, OutputsMirrorIntoInputsAndInputsCount)
{
    // This slave has no input sources, and its application copies the outputs into the first input
    // bytes and counts in the two behind them.
    build_one(make_slave("io", {.mailbox = true, .outputs = 2, .inputs = 4}));
    to_op(2, 4);
    Frame first;
    first.add_logical(LWR, 0x0000, {0x12, 0x34});
    // The input buffer is filled anew after this frame, so the first read below already finds the
    // mirrored outputs.
    send(first);
    EXPECT_EQ(first.wkc(0), 1);
    std::uint32_t last_count = 0;
    for (int cycle = 0; cycle < 3; ++cycle) {
        Frame frame;
        frame.add_logical(LRD, 0x0100, {0, 0, 0, 0});
        send(frame);
        EXPECT_EQ(frame.wkc(0), 1);
        const auto in = frame.data(0);
        EXPECT_EQ(in[0], 0x12);
        EXPECT_EQ(in[1], 0x34);
        // The counter is 16 bits at input bytes 2 and 3. The first cycle only records it, since
        // its starting value is not fixed.
        const std::uint32_t count = base::load_u16(in.data() + 2);
        if (cycle > 0) {
            EXPECT_EQ(count, last_count + 1) << "a new input buffer after every complete read";
        }
        last_count = count;
    }
}

// Input channels wired to another slave's output channels, to a counter and to fixed levels, as
// plain I/O terminals in device emulation: the outputs written in one cycle are read back in the
// next, and vanish when the output terminal leaves OP.
TEST_F(SegmentTest, InputsFollowTheirSources)
{
    // Changes word 0 of the SII and renews the checksum over the first 14 bytes; without that the
    // information would not be loaded and the slave would stay in INIT.
    auto emulated = [](SlaveDescription s) {
        put_word(s.sii, 0, 0x0104); // digital I/O PDI, device emulation
        s.sii[14] = sii_crc8(s.sii.data(), 14);
        return s;
    };
    SlaveDescription out = emulated(make_slave("do"));
    // These terminals have no mailbox, so their process data use SM0 at 0x0800.
    out.sync_managers = {{0x1000, 2, 0x44, 1, SmType::Outputs}};
    out.process_data.sm2_length = 2;
    SlaveDescription in = emulated(make_slave("di"));
    in.sync_managers = {{0x1000, 4, 0x00, 1, SmType::Inputs}};
    in.process_data.sm3_length = 4;
    // Input bits 4 to 11 are wired to bits 8 to 15 of slave 0's outputs, bits 16 to 23 count in
    // steps of 3, and bits 24 to 31 stay at 0xA5. Bits 0 to 3 have no source.
    in.input_sources = {
        {InputSourceKind::Wire, 4, 8, 0, 8, 0},
        {InputSourceKind::Counter, 16, 8, -1, 0, 3},
        {InputSourceKind::Pattern, 24, 8, -1, 0, 0xA5},
    };
    build_line({out, in});
    assign_stations();
    ASSERT_EQ(single(FPWR, station(0), 0x0800, sm_bytes(0x1000, 2, 0x44)), 1);
    ASSERT_EQ(single(FPWR, station(0), 0x0600, fmmu(0x0000, 2, 0x1000, 0x02)), 1);
    ASSERT_EQ(single(FPWR, station(1), 0x0800, sm_bytes(0x1000, 4, 0x00)), 1);
    ASSERT_EQ(single(FPWR, station(1), 0x0600, fmmu(0x0100, 4, 0x1000, 0x01)), 1);
    // One broadcast takes both slaves from INIT straight to OP, which device emulation allows; the
    // counter 2 says that both took it.
    ASSERT_EQ(single(BWR, 0, 0x0120, {0x08, 0}), 2);

    // The output goes into byte 1, the bits the wire starts from. The LRD in the same frame
    // returns the input buffer filled after an earlier frame, so each cycle shows the outputs of
    // the cycle before.
    auto cycle = [&](std::uint8_t output) {
        Frame frame;
        frame.add_logical(LWR, 0x0000, {0x00, output});
        frame.add_logical(LRD, 0x0100, {0, 0, 0, 0});
        send(frame);
        EXPECT_EQ(frame.wkc(0), 1);
        EXPECT_EQ(frame.wkc(1), 1);
        return frame.data(1);
    };
    cycle(0x3C);
    auto inputs = cycle(0xC3);
    // These are the bits of 0x3C, not of the 0xC3 just sent: its low half 0xC lands on bits 4 to 7
    // and gives 0xC0, its high half 0x3 on bits 8 to 11.
    EXPECT_EQ(inputs[0], 0xC0) << "output bits 8-11 on input bits 4-7, bits 0-3 unwired";
    EXPECT_EQ(inputs[1], 0x03) << "output bits 12-15 on input bits 8-11";
    EXPECT_EQ(inputs[3], 0xA5);
    const std::uint8_t count = inputs[2];
    inputs = cycle(0x00);
    // Now 0xC3 arrives: low half 3 gives 0x30, high half 0xC gives 0x0C in the next byte.
    EXPECT_EQ(inputs[0], 0x30);
    EXPECT_EQ(inputs[1], 0x0C);
    // Cut to 8 bits, so the comparison also holds when the counter wraps.
    EXPECT_EQ(inputs[2], static_cast<std::uint8_t>(count + 3)) << "three more per input buffer";

    cycle(0xFF);
    // Only the output terminal leaves OP; the input terminal keeps producing buffers.
    ASSERT_EQ(single(FPWR, station(0), 0x0120, {0x04, 0}), 1); // the outputs go to SAFE-OP
    EXPECT_EQ(peek(0, 0x0130, 1)[0], 0x04);
    std::vector<std::uint8_t> read;
    for (int i = 0; i < 2; ++i) { // the buffer of the last exchange, then a new one
        Frame frame;
        frame.add_logical(LRD, 0x0100, {0, 0, 0, 0});
        send(frame);
        read = frame.data(0);
    }
    EXPECT_EQ(read.at(0), 0x00) << "outputs outside OP show 0";
    EXPECT_EQ(read.at(1), 0x00);
}

TEST_F(EscTest, ProcessDataWatchdogDropsToSafeOp)
{
    build_one(make_slave("wd", {.mailbox = true, .outputs = 2, .inputs = 2}));
    to_op(2, 2);
    // Twenty cycles are 200 ms, twice the watchdog time, so the slave can only stay in OP because
    // each write restarts the watchdog.
    for (int i = 0; i < 20; ++i) {
        now_ += 10'000'000; // 10 ms cycles: outputs keep the watchdog alive
        Frame frame;
        frame.add_logical(LRW, 0, {1, 2});
        send(frame);
    }
    EXPECT_EQ(al_status(), 0x08);
    EXPECT_EQ(fprd(0x0440, 1)[0] & 0x01, 0x01);
    now_ += 150'000'000; // default 100 ms: expired
    // SAFE-OP with the error indication. The status is back to expired and the expiry counter has
    // gone up by one.
    EXPECT_EQ(al_status(), 0x14);
    EXPECT_EQ(al_code(), 0x001B);
    EXPECT_EQ(fprd(0x0440, 1)[0] & 0x01, 0x00);
    EXPECT_EQ(fprd(0x0442, 1)[0], 1);
    ASSERT_EQ(fpwr(0x0442, {0}), 1);
    EXPECT_EQ(fprd(0x0442, 1)[0], 0) << "a write clears the counter";
}

// ---- distributed clocks -----------------------------------------------------------------------

TEST_F(SegmentTest, ReceiveTimesLatchOnWriteTo0x0900)
{
    build_line({make_slave("a"), make_slave("b"), make_slave("c")});
    assign_stations();
    ASSERT_EQ(single(BWR, 0, 0x0900, {0, 0, 0, 0}), 3);
    // One hop is 310 ns. The frame passes a, b and c and comes back, so it returns to a after 4
    // hops (1240 ns), to b after 2 (620 ns), and c has nothing behind it.
    const std::uint64_t hop = 300 + 10; // forwarding delay and cable
    const std::uint32_t loops[] = {4 * hop, 2 * hop, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        std::vector<std::uint8_t> times;
        // Sixteen bytes are the receive times of four ports, 32 bits each; port 0 is first and
        // port 1 second.
        ASSERT_EQ(single(FPRD, station(i), 0x0900, std::vector<std::uint8_t>(16, 0), &times), 1);
        std::vector<std::uint8_t> epu;
        ASSERT_EQ(single(FPRD, station(i), 0x0918, std::vector<std::uint8_t>(8, 0), &epu), 1);
        // The 64-bit time at 0x0918 is that of the frame entering port 0, so its lower half has to
        // equal the port 0 time.
        EXPECT_EQ(static_cast<std::uint32_t>(u64(epu)), u32(times, 0));
        if (loops[i] != 0) {
            // Unsigned 32-bit subtraction gives the right difference even if the time wrapped
            // between the two ports.
            EXPECT_EQ(u32(times, 4) - u32(times, 0), loops[i]) << "slave " << i;
        } else {
            EXPECT_EQ(u32(times, 4), 0u) << "port 1 saw no frame";
        }
    }
}

// The master's side of drift compensation: measure delays, set offsets, then send the reference
// clock's time to every other clock once per cycle. The error between the clocks must shrink
// below a few nanoseconds.
TEST_F(SegmentTest, DriftFilterConvergesUnderDistributedTime)
{
    // The first slave is the reference and runs without drift; the other two run too fast and too
    // slow, so the control has to correct in both directions.
    build_line({make_slave("ref", {.drift_ppm = 0, .start_offset_ns = 5'000'000}),
                make_slave("fast", {.drift_ppm = 40, .start_offset_ns = 900'000'000}),
                make_slave("slow", {.drift_ppm = -25, .start_offset_ns = 12'345})});
    assign_stations();
    ASSERT_EQ(single(BWR, 0, 0x0900, {0, 0, 0, 0}), 3);
    std::int64_t loop[3];
    std::uint64_t epu[3];
    for (std::size_t i = 0; i < 3; ++i) {
        std::vector<std::uint8_t> t;
        single(FPRD, station(i), 0x0900, std::vector<std::uint8_t>(8, 0), &t);
        // The last slave has no frame returning on port 1, so its loop time is set to 0 and not
        // computed.
        loop[i] = i == 2 ? 0 : static_cast<std::int64_t>(u32(t, 4)) - u32(t, 0);
        single(FPRD, station(i), 0x0918, std::vector<std::uint8_t>(8, 0), &t);
        epu[i] = u64(t);
    }
    std::int64_t delay[3] = {0, 0, 0};
    for (std::size_t i = 1; i < 3; ++i) {
        // The loop of a slave minus that of the next is the way there and back between them. With
        // loops of 1240, 620 and 0 ns the delays are 0, 310 and 620 ns.
        delay[i] = delay[i - 1] + (loop[i - 1] - loop[i]) / 2;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        // The offset brings each local clock to the time of the reference as the frame reached
        // that slave. It may be negative; unsigned arithmetic wraps and adding it to the local
        // clock still gives the right time.
        const std::uint64_t offset = epu[0] + static_cast<std::uint64_t>(delay[i]) - epu[i];
        ASSERT_EQ(single(FPWR, station(i), 0x0920, le64(offset)), 1);
        ASSERT_EQ(single(FPWR, station(i), 0x0928, le32(static_cast<std::uint32_t>(delay[i]))), 1);
    }
    // All clocks are read by one frame, which reaches slave i delay[i] later than the reference.
    // That much difference is expected and is taken off before the error is judged.
    auto worst_error = [&] {
        Frame frame;
        for (std::size_t i = 0; i < 3; ++i) {
            frame.add(FPRD, station(i), 0x0910, std::vector<std::uint8_t>(8, 0));
        }
        send(frame);
        std::int64_t worst = 0;
        for (std::size_t i = 1; i < 3; ++i) {
            const auto error =
                static_cast<std::int64_t>(u64(frame.data(i)) - u64(frame.data(0))) - delay[i];
            worst = std::max(worst, std::abs(error));
        }
        return worst;
    };
    EXPECT_LT(worst_error(), 10) << "offsets compensated";
    now_ += 200'000'000;
    const std::int64_t drifted = worst_error();
    // 40 ppm of 200 ms is 8000 ns, so the limit of 5000 proves that the clocks really drift when
    // left alone.
    EXPECT_GT(drifted, 5'000) << "40 ppm over 200 ms";

    for (int cycle = 0; cycle < 3000; ++cycle) {
        now_ += 1'000'000;
        Frame frame;
        // The slave at position 0 answers the read, and the slaves behind it take its time as a
        // write. Each of the three adds 1 to the counter.
        frame.add(ARMW, 0, 0x0910, std::vector<std::uint8_t>(8, 0));
        send(frame);
        ASSERT_EQ(frame.wkc(0), 3);
    }
    EXPECT_LT(worst_error(), 5);
    for (std::size_t i = 1; i < 3; ++i) {
        std::vector<std::uint8_t> diff;
        single(FPRD, station(i), 0x092C, {0, 0, 0, 0}, &diff);
        // Bit 31 is the sign of the difference, so it is masked off and the amount compared.
        EXPECT_LT(u32(diff) & 0x7FFFFFFF, 5u) << "system time difference of slave " << i;
    }
    // Without distributed time the compensated rate holds: 100 ms later still close.
    now_ += 100'000'000;
    // The wider limit allows for the small rate error that is left and adds up without
    // corrections.
    EXPECT_LT(worst_error(), 20);
}

// ---- hostile SyncManager and FMMU windows -----------------------------------------------------

// The frames a fuzzer found: a SyncManager window that starts inside the memory and runs past
// its 64 KiB end. It must not be activated, and the frames after it must not touch memory beyond
// the end (ASan sees it in the sanitizer build; the activate register shows it everywhere).
TEST_F(EscTest, SyncManagerPastTheMemoryEndIsNotActivated)
{
    build_one(make_slave("r")); // APWR position 0 0x0010 = 0x1001
    // The slave has neither mailbox nor process data, so it reaches SAFE-OP without any
    // SyncManager set.
    request(0x02);
    request(0x04);
    ASSERT_EQ(al_status(), 0x04);
    // 0x7FEF + 0xDDFF is 0x15DEE, past the end at 0x10000. The write itself counts; only the
    // activation is left out.
    ASSERT_EQ(fpwr(0x0808, sm_bytes(0x7FEF, 0xDDFF, 0x20)), 1);
    EXPECT_EQ(fprd(0x080E, 1)[0] & 0x01, 0) << "not activated";
    Frame next;
    // The read touches the start of the refused window, the write the last 64 bytes of the memory,
    // 0xFFC0 to 0xFFFF.
    next.add(FPRD, station(0), 0x7FEF, std::vector<std::uint8_t>(64, 0));
    next.add(FPWR, station(0), 0xFFC0, std::vector<std::uint8_t>(64, 0xAA));
    send(next);
    EXPECT_EQ(al_status(), 0x04) << "the slave goes on";
}

TEST_F(EscTest, WindowsThatDoNotFitTheMemoryAreNotUsed)
{
    struct Case {
        const char* name;
        int sm; // -1: an FMMU instead
        std::uint8_t control;
        std::uint16_t start;
        std::uint16_t length;
    };
    // Three of the windows end just one byte past the memory: 0xFF81 + 0x80, 0xFFFF + 2 and 0x8000
    // + 0x8001 are all 0x10001. The other two go further over.
    const Case cases[] = {
        {"mailbox receive (SM0)", 0, 0x26, 0xFFC0, 0x0100},
        {"mailbox send and repeat (SM1)", 1, 0x22, 0xFF81, 0x0080},
        {"process data outputs (SM2)", 2, 0x64, 0xFFFF, 0x0002},
        {"process data inputs (SM3)", 3, 0x20, 0x8000, 0x8001},
        {"FMMU reaching past the end", -1, 0, 0xFFF0, 0x0020},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build_one(make_slave("h", {.mailbox = true, .outputs = 2, .inputs = 2}));
        segment_->set_mailbox_server(0, MAILBOX_TYPE_COE, std::make_unique<EchoServer>());
        // In OP all four SyncManagers and two FMMUs are in use, so each case replaces a window
        // that worked before.
        to_op(2, 2);
        if (c.sm >= 0) {
            const auto reg = static_cast<std::uint16_t>(0x0800 + 8 * c.sm);
            // Without this the new start and length would be ignored as locked, and the case would
            // test the old window.
            ASSERT_EQ(fpwr(static_cast<std::uint16_t>(reg + 6), {0x00}), 1) << "disabled first";
            ASSERT_EQ(fpwr(reg, sm_bytes(c.start, c.length, c.control)), 1);
            EXPECT_EQ(fprd(static_cast<std::uint16_t>(reg + 6), 1)[0] & 0x01, 0) << "not activated";
            // The registers keep what was written although the activation was refused, so the
            // master can see what it asked for.
            EXPECT_EQ(base::load_u16(fprd(reg, 2).data()), c.start) << "the window reads back";
        } else {
            // FMMU 2, so that the two FMMUs of the process data stay as they are.
            ASSERT_EQ(fpwr(0x0620, fmmu(0x40000, c.length, c.start, 0x03)), 1);
        }
        // Every path that copies a SyncManager buffer gets its chance.
        Frame frame;
        frame.add(FPWR, station(0), c.start, std::vector<std::uint8_t>(64, 0x55));
        frame.add(FPRD, station(0), c.start, std::vector<std::uint8_t>(64, 0));
        frame.add(FPWR, station(0), 0x080E, {0x03}); // repeat request of SM1
        // For the SyncManager cases no FMMU maps 0x40000 and the datagram just passes.
        const std::size_t logical =
            frame.add_logical(LRW, 0x40000, std::vector<std::uint8_t>(c.length, 0x11));
        frame.add_logical(LRW, 0x0000, {1, 2});
        send(frame);
        if (c.sm < 0) {
            // Part of the FMMU's window lies within the memory, but it is not used for that part
            // either: neither the read nor the write half counts.
            EXPECT_EQ(frame.wkc(logical), 0) << "the FMMU is not used";
        }
        // A second frame, because the work done after a frame, such as taking outputs and filling
        // inputs, has to have run as well.
        Frame after;
        after.add_logical(LRW, 0x0000, {3, 4});
        after.add(FPRD, station(0), 0x0130, {0});
        send(after);
        EXPECT_EQ(after.wkc(1), 1) << "the slave still answers";
    }
}

// ---- registers loaded from the SII ------------------------------------------------------------

// Sets words of the configuration area and renews the checksum.
SlaveDescription
with_config_words(SlaveDescription slave,
                  std::initializer_list<std::pair<std::size_t, std::uint16_t>> words)
{
    // Meant for words 0 to 6. Word 7 is the checksum, which is computed over the 14 bytes before
    // it once all words are in place.
    for (const auto& [word, value] : words) {
        put_word(slave.sii, word, value);
    }
    slave.sii[14] = sii_crc8(slave.sii.data(), 14);
    return slave;
}

TEST_F(EepromTest, ConfigurationAreaLoadsPdiAndSyncRegistersAtPowerUpAndReload)
{
    build_one(with_config_words(make_slave("c"), {{1, 0x1234}, {2, 0x03E8}, {3, 0x5678}}));
    struct Register {
        const char* name;
        std::uint16_t address;
        std::uint16_t power_up;
        std::uint16_t reloaded;
    };
    // Only the pulse length is changed in the EEPROM further down, so it alone differs between the
    // two columns; the others show that a reload brings the same values again.
    const Register registers[] = {
        {"PDI control (word 0)", 0x0140, 0x0C80, 0x0C80},
        {"PDI configuration (word 1)", 0x0150, 0x1234, 0x1234},
        {"SYNC pulse length (word 2)", 0x0982, 0x03E8, 0x0064},
        {"extended PDI configuration (word 3)", 0x0152, 0x5678, 0x5678},
    };
    for (const auto& r : registers) {
        EXPECT_EQ(base::load_u16(fprd(r.address, 2).data()), r.power_up) << r.name;
        // The write is counted but must not change the register, since these registers are loaded
        // from the SII.
        EXPECT_EQ(fpwr(r.address, {0xFF, 0xFF}), 1);
        EXPECT_EQ(base::load_u16(fprd(r.address, 2).data()), r.power_up)
            << r.name << " is not written by EtherCAT";
    }
    // A new pulse length in the EEPROM (with its checksum) arrives with the reload command.
    std::vector<std::uint8_t> area(description_.slaves[0].sii.begin(),
                                   description_.slaves[0].sii.begin() + 16);
    // The checksum runs over the whole area, so the new word is put into a copy of the image to
    // compute it. The EEPROM itself gets just the two words that change.
    put_word(area, 2, 0x0064);
    ASSERT_EQ(write_word(2, 0x0064) & 0x6000, 0);
    ASSERT_EQ(write_word(7, sii_crc8(area.data(), 14)) & 0x6000, 0);
    // The mask 0x7800 covers the error bits 13 and 14 as well as the load bits 11 and 12.
    EXPECT_EQ(command(0x0400, 0) & 0x7800, 0) << "reloaded with a good checksum";
    for (const auto& r : registers) {
        EXPECT_EQ(base::load_u16(fprd(r.address, 2).data()), r.reloaded) << r.name << " reloaded";
    }
}

// ---- SYNC0 / SYNC1 and the latch units --------------------------------------------------------

class SyncTest : public EscTest {
protected:
    // A slave whose local clock starts now: offset 0, no drift.
    void build_from_now(SlaveDescription slave)
    {
        // Taken before the segment is built, as the slave's clock counts from its creation;
        // origin_ is thus the zero of the system time.
        origin_ = now_;
        build_one(std::move(slave));
    }
    // The next frame passes slave 0's processing unit at this system time.
    void at(std::uint64_t system_time)
    {
        // The frame needs 10 ns of cable and 1000 ns of processing before it reaches the slave's
        // clock, so it has to leave that much earlier. For system time 3'000'000 it leaves
        // 2'998'990 after the origin.
        const std::uint64_t now = origin_ + system_time - 10 - 1000;
        // The looks of a case must be in rising order, since the time is never set back.
        ASSERT_GE(now, now_) << "time runs forward";
        now_ = now;
    }
    std::uint64_t origin_ = 0;
};

TEST_F(SyncTest, PulsesAdvanceTheNextPulseTimesAndSetTheStatus)
{
    struct Look {
        std::int64_t at;      // system time of the read, from the start time
        std::int64_t next0;   // 0x0990, from the start time
        std::int64_t next1;   // 0x0998, from the start time
        std::uint8_t status0; // 0x098E
        std::uint8_t status1; // 0x098F
    };
    struct Case {
        const char* name;
        std::uint32_t cycle0;
        std::uint32_t cycle1;
        std::uint64_t start; // system time of the first SYNC0 pulse
        std::uint8_t activation;
        std::uint16_t pulse_length; // SII word 2, 10 ns
        std::uint8_t activation_status;
        std::vector<Look> looks;
    };
    // With a SYNC1 cycle of 2.5 ms over a SYNC0 of 1 ms, SYNC1 comes with the first SYNC0 pulse at
    // or after 2.5 ms, so at 3 ms and then 6 ms. In acknowledge mode a status stays up until it is
    // read: seen at 1'200, gone at 3'000. A pulse length of 1000 is 10 us, so the status shows at
    // 5 and 9 us and is gone at 20 us without any acknowledge.
    const Case cases[] = {
        {"SYNC0 every ms, acknowledge mode",
         1'000'000,
         0,
         10'000'000,
         0x03,
         0,
         0x01,
         {{-5'000, 0, 0, 0, 0},
          {1'200, 1'000'000, 0, 1, 0},
          {3'000, 1'000'000, 0, 0, 0}, // read: acknowledged
          {3'500'000, 4'000'000, 0, 1, 0}}},
        {"SYNC1 200 us after each SYNC0",
         1'000'000,
         200'000,
         10'000'000,
         0x07,
         0,
         0x03,
         {{100, 1'000'000, 200'000, 1, 0},
          {250'000, 1'000'000, 1'200'000, 0, 1},
          {1'300'000, 2'000'000, 2'200'000, 1, 1}}},
        {"SYNC1 with every third SYNC0 pulse",
         1'000'000,
         2'500'000,
         10'000'000,
         0x07,
         0,
         0x03,
         {{100, 1'000'000, 3'000'000, 1, 0},
          {3'000'100, 4'000'000, 6'000'000, 1, 1},
          {4'000'100, 5'000'000, 6'000'000, 1, 0}}},
        {"one pulse with cycle time 0",
         0,
         0,
         10'000'000,
         0x03,
         0,
         0x01,
         {{100, 0, 0, 1, 0}, {5'000'000, 0, 0, 0, 0}}},
        {"pulse of 10 us seen while it lasts",
         1'000'000,
         0,
         10'000'000,
         0x03,
         1000,
         0x01,
         {{5'000, 1'000'000, 0, 1, 0},
          {9'000, 1'000'000, 0, 1, 0}, // a read does not end it
          {20'000, 1'000'000, 0, 0, 0},
          {1'004'000, 2'000'000, 0, 1, 0}}},
        {"SYNC0 not generated: no status",
         1'000'000,
         0,
         10'000'000,
         0x01,
         0,
         0x00,
         {{100, 1'000'000, 0, 0, 0}}},
        {"start time in the past starts nothing",
         1'000'000,
         0,
         1'000'000,
         0x03,
         0,
         0x00,
         {{5'000'000, 0, 0, 0, 0}, {10'000'000, 0, 0, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pulse length can only come from the SII, as EtherCAT cannot write its register.
        build_from_now(with_config_words(make_slave("s"), {{2, c.pulse_length}}));
        const std::uint64_t start = c.start;
        at(3'000'000); // set up 3 ms after the start of the segment
        ASSERT_EQ(fpwr(0x09A0, le32(c.cycle0)), 1);
        ASSERT_EQ(fpwr(0x09A4, le32(c.cycle1)), 1);
        ASSERT_EQ(fpwr(0x0990, le64(start)), 1);
        // Activation comes last, because it is the start time and the cycle times already written
        // that the unit starts with.
        ASSERT_EQ(fpwr(0x0981, {c.activation}), 1);
        EXPECT_EQ(fprd(0x0984, 1)[0], c.activation_status);
        for (const Look& look : c.looks) {
            SCOPED_TRACE(look.at);
            at(static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + look.at));
            // One read of 18 bytes covers both status bytes and both next pulse times: 0x0990 is
            // at offset 2 and 0x0998 at offset 10. In acknowledge mode this read is also what
            // clears the status for the following look.
            const std::vector<std::uint8_t> r = fprd(0x098E, 18);
            EXPECT_EQ(r[0], look.status0) << "SYNC0 status";
            EXPECT_EQ(r[1], look.status1) << "SYNC1 status";
            EXPECT_EQ(u64(r, 2), start + static_cast<std::uint64_t>(look.next0)) << "next SYNC0";
            // Without the SYNC1 bit the next SYNC1 time is not compared.
            if ((c.activation & 0x04) != 0) {
                EXPECT_EQ(u64(r, 10), start + static_cast<std::uint64_t>(look.next1))
                    << "next SYNC1";
            }
        }
        // Switched off, the unit stops and a start time may be written again.
        ASSERT_EQ(fpwr(0x0981, {0x00}), 1);
        // A start time written now must read back, which shows that the unit has let go of the
        // register.
        EXPECT_EQ(fprd(0x0984, 1)[0], 0);
        ASSERT_EQ(fpwr(0x0990, le64(123)), 1);
        EXPECT_EQ(u64(fprd(0x0990, 8)), 123u);
    }
}

// The description has no inputs for the latch pins: the units accept their control and never
// latch anything.
TEST_F(SyncTest, LatchUnitsWithoutInputsStayIdle)
{
    build_one(make_slave("l"));
    ASSERT_EQ(fpwr(0x09A8, {0x03, 0x03}), 1);
    // The control bytes read back as written, so a master that sets the latch up sees no
    // difference.
    EXPECT_EQ(fprd(0x09A8, 2), (std::vector<std::uint8_t>{0x03, 0x03}));
    // The latched times are not writable: 0x5A must not show up in the reads below.
    ASSERT_EQ(fpwr(0x09B0, std::vector<std::uint8_t>(32, 0x5A)), 1);
    for (int i = 0; i < 3; ++i) {
        now_ += 1'000'000;
        EXPECT_EQ(fprd(0x09AE, 2), (std::vector<std::uint8_t>{0, 0})) << "no event";
        EXPECT_EQ(fprd(0x09B0, 32), std::vector<std::uint8_t>(32, 0)) << "no latched time";
    }
}

// ---- device emulation -------------------------------------------------------------------------

TEST_F(EscTest, DeviceEmulationFollowsAlControlAndKeepsOpOnWatchdogExpiry)
{
    struct Case {
        const char* name;
        std::uint16_t pdi_control; // SII word 0: 0x0141 bit 0 is its bit 8
        std::uint8_t init_to_op;   // AL status after INIT -> OP requested at once
        std::uint8_t after_expiry; // AL status after the watchdog expired in OP
        std::uint16_t code_after_expiry;
    };
    // The two words differ in bit 8 alone, which is bit 0 of register 0x0141, so every difference
    // in the results comes from device emulation.
    const Case cases[] = {
        {"with an application", 0x0C80, 0x11, 0x14, 0x001B},
        {"device emulation", 0x0D80, 0x08, 0x08, 0x0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build_one(with_config_words(make_slave("d", {.mailbox = true, .outputs = 2, .inputs = 2}),
                                    {{0, c.pdi_control}}));
        EXPECT_EQ(fprd(0x0141, 1)[0] & 0x01, (c.pdi_control >> 8) & 0x01);
        request(0x08);
        EXPECT_EQ(al_status(), c.init_to_op) << "INIT -> OP without configuration";
        // Acknowledges the refusal in the first case and leaves OP in the second; the plain
        // request after it brings both to 0x01, ready for the regular way up.
        request(0x11);
        request(0x01);
        ASSERT_EQ(al_status(), 0x01);

        to_op(2, 2);
        // Returns the inputs read in the same frame, which mirror the outputs of an earlier
        // exchange. Writing the same outputs each time makes that delay invisible.
        auto exchange = [&](std::vector<std::uint8_t> outputs) {
            Frame frame;
            frame.add_logical(LWR, 0x0000, std::move(outputs));
            frame.add_logical(LRD, 0x0100, {0, 0});
            send(frame);
            return frame.data(1);
        };
        for (int i = 0; i < 5; ++i) {
            // Cycles of 10 ms stay well below the watchdog time of 100 ms.
            now_ += 10'000'000;
            exchange({0x12, 0x34});
        }
        now_ += 10'000'000;
        EXPECT_EQ(exchange({0x12, 0x34}), (std::vector<std::uint8_t>{0x12, 0x34}))
            << "outputs mirrored while the watchdog runs";
        EXPECT_EQ(fprd(0x0440, 1)[0] & 0x01, 0x01);

        now_ += 150'000'000; // default 100 ms: expired
        // With device emulation the expiry neither changes the state nor sets a code; the watchdog
        // status, its counter and the reset of the outputs are the same in both cases.
        EXPECT_EQ(al_status(), c.after_expiry);
        EXPECT_EQ(al_code(), c.code_after_expiry);
        EXPECT_EQ(fprd(0x0440, 1)[0] & 0x01, 0x00) << "watchdog status expired";
        EXPECT_EQ(fprd(0x0442, 1)[0], 1) << "the process data watchdog counter counts";
        // The buffer read first was filled before the expiry; the next one mirrors the reset.
        Frame inputs;
        // The datagram starts as 0xEE, so zeros in the second read can only have come from the
        // slave.
        inputs.add_logical(LRD, 0x0100, {0xEE, 0xEE});
        send(inputs);
        Frame again;
        again.add_logical(LRD, 0x0100, {0xEE, 0xEE});
        send(again);
        EXPECT_EQ(again.data(0), (std::vector<std::uint8_t>{0, 0})) << "outputs were reset";
    }
}

// ---- the local clock's origin -----------------------------------------------------------------

TEST_F(SegmentTest, LocalClockStartsAtTheSegmentStartPlusItsOffset)
{
    struct Case {
        const char* name;
        std::int64_t start_offset_ns;
        double drift_ppm;
        std::uint64_t elapsed_ns; // from the start to the frame
        std::uint64_t system_time;
    };
    // 100 ppm of one second are 100'000 ns, hence 1'000'100'000 in the last case. The start offset
    // is simply added.
    const Case cases[] = {
        {"at the start", 0, 0, 10'000, 10'000},
        {"one second later", 0, 0, 1'000'000'000, 1'000'000'000},
        {"with a start offset", 5'000'000, 0, 1'000'000'000, 1'005'000'000},
        {"drifting 100 ppm", 0, 100, 1'000'000'000, 1'000'100'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set back before each build, so that every segment is created at the same time and the
        // elapsed time counts from there.
        now_ = 1'000'000'000;
        build_line(
            {make_slave("a", {.drift_ppm = c.drift_ppm, .start_offset_ns = c.start_offset_ns})});
        assign_stations();                               // a few microseconds
        now_ = 1'000'000'000 + c.elapsed_ns - 10 - 1000; // the frame passes at the elapsed time
        std::vector<std::uint8_t> time;
        // 0x1001 is the address that assign_stations gives the first slave.
        ASSERT_EQ(single(FPRD, 0x1001, 0x0910, std::vector<std::uint8_t>(8, 0), &time), 1);
        EXPECT_EQ(u64(time), c.system_time);
    }

    // Without a time source of its own the segment counts from its creation, not the host's boot.
    SegmentDescription d;
    d.slaves = {make_slave("b", {.start_offset_ns = 7})};
    std::string error;
    // The time source is left empty, so this segment uses its own clock and not now_.
    std::unique_ptr<Segment> own = Segment::create(d, {}, error);
    ASSERT_NE(own, nullptr) << error;
    Frame frame;
    frame.add(APRD, 0, 0x0910, std::vector<std::uint8_t>(8, 0));
    // The segment is called directly and works on the bytes of the frame, which is then read like
    // one that came back.
    own->process_frame(frame.bytes().data(), frame.bytes().size(), SegmentPort::Primary);
    // Real time passes here, so only bounds can be checked: at least the start offset of 7 ns, and
    // far less than the uptime of a host that had been on for a while.
    EXPECT_GE(u64(frame.data(0)), 7u);
    EXPECT_LT(u64(frame.data(0)), 60'000'000'000u) << "a minute at most since its creation";
}

} // namespace
} // namespace tarn::sim::test
