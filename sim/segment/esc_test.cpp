// Behaviour of one software ESC as the master sees it: mailbox transport, SII EEPROM interface,
// AL state machine with its refusal codes, process data and watchdog, distributed clocks.
#include "sim/segment/segment_test_support.h"

#include <cmath>
#include <cstdlib>

namespace tarn::sim::test {
namespace {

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
        std::vector<std::uint8_t> reply(data.rbegin(), data.rend());
        context.send(header.type, reply);
    }
};

class EscTest : public SegmentTest {
protected:
    void build_one(SlaveDescription slave, std::vector<FaultEntry> faults = {})
    {
        SegmentDescription d;
        d.slaves = {std::move(slave)};
        d.faults = std::move(faults);
        build(std::move(d));
        assign_stations();
    }
    std::uint16_t fpwr(std::uint16_t ado, std::vector<std::uint8_t> data)
    {
        return single(FPWR, station(0), ado, std::move(data));
    }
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
    std::uint16_t al_status() { return static_cast<std::uint16_t>(fprd(0x0130, 1)[0]); }
    std::uint16_t al_code() { return base::load_u16(fprd(0x0134, 2).data()); }
    void request(std::uint8_t control) { ASSERT_EQ(fpwr(0x0120, {control, 0x00}), 1); }
    void configure_mailbox()
    {
        auto sms = sm_bytes(MBX_OUT, MBX_SIZE, 0x26);
        const auto sm1 = sm_bytes(MBX_IN, MBX_SIZE, 0x22);
        sms.insert(sms.end(), sm1.begin(), sm1.end());
        ASSERT_EQ(fpwr(0x0800, sms), 1);
    }
    void configure_process_data(std::uint16_t outputs, std::uint16_t inputs)
    {
        ASSERT_EQ(fpwr(0x0810, sm_bytes(PD_OUT, outputs, 0x64)), 1);
        ASSERT_EQ(fpwr(0x0818, sm_bytes(PD_IN, inputs, 0x20)), 1);
        ASSERT_EQ(fpwr(0x0600, fmmu(0x0000, outputs, PD_OUT, 0x02)), 1);
        ASSERT_EQ(fpwr(0x0610, fmmu(0x0100, inputs, PD_IN, 0x01)), 1);
    }
    void to_preop()
    {
        configure_mailbox();
        request(0x02);
        ASSERT_EQ(al_status(), 0x02);
    }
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
    fprd(MBX_IN, MBX_SIZE, &wkc);
    EXPECT_EQ(wkc, 0) << "empty read mailbox";

    Frame two; // the second write finds the buffer full
    two.add(FPWR, station(0), MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 1, {1, 2, 3}));
    two.add(FPWR, station(0), MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 2, {9}));
    two.add(FPRD, station(0), 0x0805, {0});
    send(two);
    EXPECT_EQ(two.wkc(0), 1);
    EXPECT_EQ(two.wkc(1), 0);
    EXPECT_EQ(two.data(2)[0] & 0x08, 0x08) << "SM0 full";

    EXPECT_EQ(fprd(0x080D, 1)[0] & 0x09, 0x09) << "SM1 written and full";
    const auto reply = fprd(MBX_IN, MBX_SIZE, &wkc);
    ASSERT_EQ(wkc, 1);
    EXPECT_EQ(reply[0], 3);
    EXPECT_EQ(reply[5], MAILBOX_TYPE_COE | (1 << 4));
    EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 6, reply.begin() + 9),
              (std::vector<std::uint8_t>{3, 2, 1}));
    EXPECT_EQ(fprd(0x080D, 1)[0] & 0x08, 0) << "read to its last byte: empty";
    fprd(MBX_IN, MBX_SIZE, &wkc);
    EXPECT_EQ(wkc, 0);

    // Repeat: toggling the repeat request puts the last packet back and toggles the acknowledge.
    ASSERT_EQ(fpwr(0x080E, {0x03}), 1);
    EXPECT_EQ(fprd(0x080F, 1)[0] & 0x02, 0x02);
    EXPECT_EQ(fprd(MBX_IN, MBX_SIZE, &wkc), reply);
    EXPECT_EQ(wkc, 1);

    // A request written again with the same counter is taken once.
    ASSERT_EQ(fpwr(MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 1, {7})), 1);
    fprd(MBX_IN, MBX_SIZE, &wkc);
    EXPECT_EQ(wkc, 0) << "duplicate ignored";
    ASSERT_EQ(fpwr(MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 2, {7})), 1);
    const auto second = fprd(MBX_IN, MBX_SIZE, &wkc);
    EXPECT_EQ(wkc, 1);
    EXPECT_EQ(second[5] >> 4, 2) << "slave counter runs on";

    // A write that stops short of the last byte leaves the buffer open.
    ASSERT_EQ(fpwr(MBX_OUT, std::vector<std::uint8_t>(MBX_SIZE - 1, 0)), 1);
    EXPECT_EQ(fprd(0x0805, 1)[0] & 0x08, 0);
}

// Configuration tools map the read mailbox's status bits into the logical image, so that the
// cyclic frame shows when the slave has something to say.
TEST_F(EscTest, MailboxStateThroughFmmu)
{
    build_one(make_slave("mbx", {.mailbox = true}));
    segment_->set_mailbox_server(0, MAILBOX_TYPE_COE, std::make_unique<EchoServer>());
    to_preop();
    auto bit_fmmu = [](std::uint8_t logical_bit, std::uint8_t physical_bit) {
        auto b = fmmu(0x20000, 1, 0x080D, 0x01);
        b[6] = logical_bit; // start bit
        b[7] = logical_bit; // stop bit
        b[10] = physical_bit;
        return b;
    };
    ASSERT_EQ(fpwr(0x0620, bit_fmmu(0, 0)), 1); // buffer written
    ASSERT_EQ(fpwr(0x0630, bit_fmmu(1, 3)), 1); // mailbox full
    auto state = [&] {
        Frame frame;
        frame.add_logical(LRD, 0x20000, {0xF0});
        send(frame);
        EXPECT_EQ(frame.wkc(0), 1);
        return static_cast<std::uint8_t>(u32(frame.data(0)));
    };
    EXPECT_EQ(state(), 0xF0);
    ASSERT_EQ(fpwr(MBX_OUT, mailbox_packet(MAILBOX_TYPE_COE, 1, {1})), 1);
    EXPECT_EQ(state(), 0xF3);
    std::uint16_t wkc = 0;
    fprd(MBX_IN, MBX_SIZE, &wkc);
    ASSERT_EQ(wkc, 1);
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
    too_long[0] = MBX_SIZE; // more data than the mailbox holds
    const Case cases[] = {
        {"EoE not served", mailbox_packet(MAILBOX_TYPE_EOE, 1, {1, 2}), 0x0002},
        {"CoE without server", mailbox_packet(MAILBOX_TYPE_COE, 2, {1}), 0x0002},
        {"length past the mailbox", too_long, 0x0008},
    };
    build_one(make_slave("mbx", {.mailbox = true}));
    to_preop();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(fpwr(MBX_OUT, c.packet), 1);
        std::uint16_t wkc = 0;
        const auto reply = fprd(MBX_IN, MBX_SIZE, &wkc);
        ASSERT_EQ(wkc, 1);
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

// ---- SII EEPROM -------------------------------------------------------------------------------

class EepromTest : public EscTest {
protected:
    // Writes control and address in one datagram, then polls until busy clears.
    std::uint16_t command(std::uint16_t control, std::uint32_t word, int* busy_polls = nullptr)
    {
        std::vector<std::uint8_t> data = le16(control);
        const auto address = le32(word);
        data.insert(data.end(), address.begin(), address.end());
        EXPECT_EQ(fpwr(0x0502, data), 1);
        int polls = 0;
        std::uint16_t status = 0;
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
        return status;
    }
    std::vector<std::uint8_t> data(std::size_t length) { return fprd(0x0508, length); }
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

    int polls = 0;
    EXPECT_EQ(command(0x0100, 8, &polls) & 0x6000, 0);
    EXPECT_EQ(polls, 1) << "busy for one frame";
    EXPECT_EQ(data(8), std::vector<std::uint8_t>(slave.sii.begin() + 16, slave.sii.begin() + 24));

    EXPECT_EQ(command(0x0100, 64) & 0x2000, 0x2000) << "past the 1 KiBit EEPROM";
    EXPECT_EQ(command(0x0000, 0) & 0x6000, 0) << "idle clears errors";
    EXPECT_EQ(command(0x0300, 0) & 0x2000, 0x2000) << "unknown command";
    EXPECT_EQ(write_word(0x20, 0xBEEF, false) & 0x4000, 0x4000) << "write without enable";
    command(0x0000, 0);
    EXPECT_EQ(write_word(0x20, 0xBEEF) & 0x6000, 0x0000);
    command(0x0100, 0x20);
    EXPECT_EQ(data(2), le16(0xBEEF));

    // A command written while busy is ignored.
    ASSERT_EQ(fpwr(0x0502, {0x00, 0x01, 0x08, 0, 0, 0}), 1);
    ASSERT_EQ(fpwr(0x0502, {0x00, 0x01, 0x09, 0, 0, 0}), 1);
    EXPECT_EQ(fprd(0x0502, 2)[1] & 0x80, 0) << "first command done";
    EXPECT_EQ(fprd(0x0504, 1)[0], 0x08);
    EXPECT_EQ(data(2), std::vector<std::uint8_t>(slave.sii.begin() + 16, slave.sii.begin() + 18));
}

TEST_F(EepromTest, ReloadChecksTheConfigurationCrc)
{
    auto slave = make_slave("e", {.alias = 0x0042});
    build_one(slave);
    std::vector<std::uint8_t> config(slave.sii.begin(), slave.sii.begin() + 14);
    config[8] = 0x34;
    config[9] = 0x12;
    command(0x0000, 0);
    ASSERT_EQ(write_word(4, 0x1234) & 0x6000, 0);
    ASSERT_EQ(write_word(7, sii_crc8(config.data(), 14)) & 0x6000, 0);
    EXPECT_EQ(command(0x0400, 0) & 0x1800, 0);
    EXPECT_EQ(fprd(0x0012, 2), le16(0x1234));

    ASSERT_EQ(
        write_word(7, static_cast<std::uint16_t>(sii_crc8(config.data(), 14) ^ 0xFF)) & 0x6000, 0);
    EXPECT_EQ(command(0x0400, 0) & 0x1800, 0x1800) << "checksum error, not loaded";
}

TEST_F(EepromTest, BadChecksumAtPowerUpKeepsTheSlaveInInit)
{
    auto slave = make_slave("e", {.alias = 0x0042});
    slave.sii[14] ^= 0x55;
    build_one(slave);
    EXPECT_EQ(fprd(0x0502, 2)[1] & 0x18, 0x18);
    EXPECT_EQ(fprd(0x0012, 2), le16(0)) << "alias not loaded";
    EXPECT_EQ(fprd(0x0110, 1)[0] & 0x01, 0) << "PDI not operational";
    request(0x02);
    EXPECT_EQ(al_status(), 0x01);
}

TEST_F(EepromTest, FourByteReadsBusyFaultAndPdiOwnership)
{
    auto slave = make_slave("e");
    slave.esc.eeprom_read_8_bytes = false;
    slave.esc.eeprom_busy_frames = 2;
    build_one(slave, {{FaultEepromBusy{0, 3}, "t:1"}});
    EXPECT_EQ(fprd(0x0502, 1)[0] & 0x40, 0);
    ASSERT_EQ(fpwr(0x0508, std::vector<std::uint8_t>(8, 0xEE)), 1);
    int polls = 0;
    command(0x0100, 8, &polls);
    EXPECT_EQ(polls, 2 + 3);
    const auto d = data(8);
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.begin() + 4),
              std::vector<std::uint8_t>(slave.sii.begin() + 16, slave.sii.begin() + 20));
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 4, d.end()),
              std::vector<std::uint8_t>(4, 0xEE));

    ASSERT_EQ(fpwr(0x0500, {0x01}), 1);
    EXPECT_EQ(fprd(0x0501, 1)[0], 0x01) << "PDI took the EEPROM";
    ASSERT_EQ(fpwr(0x0502, {0x00, 0x01}), 1);
    EXPECT_EQ(fprd(0x0502, 2)[1] & 0x81, 0) << "EtherCAT command ignored";
    ASSERT_EQ(fpwr(0x0500, {0x00}), 1);
    EXPECT_EQ(fprd(0x0501, 1)[0], 0x00);
}

// ---- AL state machine -------------------------------------------------------------------------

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
    EXPECT_EQ(al_code(), 0x001E);
    request(0x12);
    ASSERT_EQ(fpwr(0x0818, sm_bytes(PD_IN, 2, 0x20)), 1);
    request(0x04);
    EXPECT_EQ(al_code(), 0x001E) << "no FMMU reads the inputs";
    request(0x12);
    ASSERT_EQ(fpwr(0x0610, fmmu(0x100, 2, PD_IN, 0x01)), 1);
    request(0x04);
    EXPECT_EQ(al_status(), 0x04);
    request(0x08);
    EXPECT_EQ(al_status(), 0x08);
    request(0x03);
    EXPECT_EQ(al_status(), 0x18);
    EXPECT_EQ(al_code(), 0x0011) << "OP to BOOT";
    request(0x11);
    EXPECT_EQ(al_status(), 0x01);
    request(0x03);
    EXPECT_EQ(al_code(), 0x0013) << "no bootstrap without FoE";
    request(0x31);
    EXPECT_EQ(al_status(), 0x21) << "ID loaded";
    EXPECT_EQ(al_code(), 0x0777);
}

TEST_F(EscTest, SyncManagerConfigLockedWhileEnabled)
{
    build_one(make_slave("sm", {.mailbox = true}));
    configure_mailbox();
    ASSERT_EQ(fpwr(0x0802, le16(64)), 1);
    EXPECT_EQ(fprd(0x0802, 2), le16(MBX_SIZE));
    ASSERT_EQ(fpwr(0x0806, {0x00}), 1);
    ASSERT_EQ(fpwr(0x0802, le16(64)), 1);
    EXPECT_EQ(fprd(0x0802, 2), le16(64));
}

TEST_F(EscTest, ScriptedRefusalAndDelay)
{
    build_one(make_slave("f", {.mailbox = true}),
              {{FaultRefuseTransition{0, AlState::PreOp, AlState::SafeOp, 0x0024}, "t:1"},
               {FaultDelayStateChange{0, 3, AlState::PreOp}, "t:2"}});
    configure_mailbox();
    request(0x02);
    for (int late = 0; late < 3; ++late) {
        EXPECT_EQ(al_status(), 0x01) << "frame " << late;
    }
    EXPECT_EQ(al_status(), 0x02);
    request(0x04);
    EXPECT_EQ(al_status(), 0x12);
    EXPECT_EQ(al_code(), 0x0024);
}

// ---- process data and watchdog ----------------------------------------------------------------

TEST_F(EscTest, OutputsMirrorIntoInputsAndInputsCount)
{
    build_one(make_slave("io", {.mailbox = true, .outputs = 2, .inputs = 4}));
    to_op(2, 4);
    Frame first;
    first.add_logical(LWR, 0x0000, {0x12, 0x34});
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
        const std::uint32_t count = base::load_u16(in.data() + 2);
        if (cycle > 0) {
            EXPECT_EQ(count, last_count + 1) << "a new input buffer after every complete read";
        }
        last_count = count;
    }
}

TEST_F(EscTest, ProcessDataWatchdogDropsToSafeOp)
{
    build_one(make_slave("wd", {.mailbox = true, .outputs = 2, .inputs = 2}));
    to_op(2, 2);
    for (int i = 0; i < 20; ++i) {
        now_ += 10'000'000; // 10 ms cycles: outputs keep the watchdog alive
        Frame frame;
        frame.add_logical(LRW, 0, {1, 2});
        send(frame);
    }
    EXPECT_EQ(al_status(), 0x08);
    EXPECT_EQ(fprd(0x0440, 1)[0] & 0x01, 0x01);
    now_ += 150'000'000; // default 100 ms: expired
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
    const std::uint64_t hop = 300 + 10; // forwarding delay and cable
    const std::uint32_t loops[] = {4 * hop, 2 * hop, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        std::vector<std::uint8_t> times;
        ASSERT_EQ(single(FPRD, station(i), 0x0900, std::vector<std::uint8_t>(16, 0), &times), 1);
        std::vector<std::uint8_t> epu;
        ASSERT_EQ(single(FPRD, station(i), 0x0918, std::vector<std::uint8_t>(8, 0), &epu), 1);
        EXPECT_EQ(static_cast<std::uint32_t>(u64(epu)), u32(times, 0));
        if (loops[i] != 0) {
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
        loop[i] = i == 2 ? 0 : static_cast<std::int64_t>(u32(t, 4)) - u32(t, 0);
        single(FPRD, station(i), 0x0918, std::vector<std::uint8_t>(8, 0), &t);
        epu[i] = u64(t);
    }
    std::int64_t delay[3] = {0, 0, 0};
    for (std::size_t i = 1; i < 3; ++i) {
        delay[i] = delay[i - 1] + (loop[i - 1] - loop[i]) / 2;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const std::uint64_t offset = epu[0] + static_cast<std::uint64_t>(delay[i]) - epu[i];
        ASSERT_EQ(single(FPWR, station(i), 0x0920, le64(offset)), 1);
        ASSERT_EQ(single(FPWR, station(i), 0x0928, le32(static_cast<std::uint32_t>(delay[i]))), 1);
    }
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
    EXPECT_GT(drifted, 5'000) << "40 ppm over 200 ms";

    for (int cycle = 0; cycle < 3000; ++cycle) {
        now_ += 1'000'000;
        Frame frame;
        frame.add(ARMW, 0, 0x0910, std::vector<std::uint8_t>(8, 0));
        send(frame);
        ASSERT_EQ(frame.wkc(0), 3);
    }
    EXPECT_LT(worst_error(), 5);
    for (std::size_t i = 1; i < 3; ++i) {
        std::vector<std::uint8_t> diff;
        single(FPRD, station(i), 0x092C, {0, 0, 0, 0}, &diff);
        EXPECT_LT(u32(diff) & 0x7FFFFFFF, 5u) << "system time difference of slave " << i;
    }
    // Without distributed time the compensated rate holds: 100 ms later still close.
    now_ += 100'000'000;
    EXPECT_LT(worst_error(), 20);
}

} // namespace
} // namespace tarn::sim::test
