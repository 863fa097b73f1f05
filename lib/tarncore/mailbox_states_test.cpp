// The mailbox-states area on a master of the whole library and its cyclic update: the ENI's area
// and the slaves' bits, the cyclic command that carries it, the scan on every delivery of the
// inputs, the reports with their re-arm handshake, the masks of the area's command, and a slave
// without a poll time read when its bit says full.
//
// The cases that need the area's byte run cyclic operation: an FMMU of the drive maps a bit of its
// memory into the area (SM1's mailbox-full bit, or a byte the test sets for a stuck bit), and the
// cycle's own LRD carries it into the inputs.
#include "lib/tarncore/mailbox_test_support.h"
#include "mailbox/states/mailbox_states_services.h"
#include "process/image/pi_services.h"
#include "process/update/piupdate_services.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn_cyclic.h"
#include "tarn/tarn_states.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

using mailbox_test::Bytes;
using mailbox_test::Datagram;
using mailbox_test::Request;
using mailbox_test::SlaveMailbox;

constexpr SlaveMailbox kDrive = {1, 1002, 0x1000, 128, 0x1080, 128};
constexpr std::uint32_t kArea = 0x09000000; // logical start of the area
// The LRD's datagram in the frame image: right behind the LWR's (10 + 1 + 2 bytes from 0x20), as
// the datagrams of one frame lie back to back on the wire.
constexpr std::uint32_t kInputOffset = 0x2D;
constexpr std::uint32_t kDriveBit = 0; // the area's one bit
constexpr std::uint16_t kSm1Status = 0x080D;
constexpr std::uint8_t kSm1FullBit = 3;
// A byte of the drive's process memory outside its SyncManagers, which the test writes.
constexpr std::uint16_t kStuckByte = 0x1800;
constexpr std::uint8_t kCoe = 3;

// The masks the module gives the ranges of its bits, in order; the cyclic update gets them too.
struct Masks {
    std::mutex lock;
    std::vector<std::uint8_t> seen;
    std::vector<std::uint8_t> snapshot()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
};

TARN_RESULT record_mask(TARN_ENV* env, void* context, TARN_PI_RANGE* range, std::uint8_t mask)
{
    auto* masks = static_cast<Masks*>(context);
    {
        const std::lock_guard<std::mutex> guard(masks->lock);
        masks->seen.push_back(mask);
    }
    const TARN_SERVICE_SLOT& slot = env->slots[env_slot_number(SVC_PIUPDATE_RANGE_ENABLE.id)];
    const TARN_SERVICE_SLOT* next = slot.next;
    if (next == nullptr || next->handler == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    using Enable = decltype(SVC_PIUPDATE_RANGE_ENABLE)::Handler;
    return reinterpret_cast<Enable>(next->handler)(env, next->context, range, mask);
}

// The full reports that reach the WORK side, as their task arguments ((bit << 16) | counter),
// whether they come through or are dropped as stale.
struct Reports {
    std::mutex lock;
    std::vector<std::uintptr_t> full;
    std::vector<std::uintptr_t> snapshot()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return full;
    }
};

TARN_RESULT record_full_report(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument)
{
    auto* reports = static_cast<Reports*>(context);
    {
        const std::lock_guard<std::mutex> guard(reports->lock);
        reports->full.push_back(argument);
    }
    const TARN_SERVICE_SLOT& slot = env->slots[env_slot_number(SVC_MAILBOX_STATES_REPORT_FULL.id)];
    const TARN_SERVICE_SLOT* next = slot.next;
    if (next == nullptr || next->handler == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    using Report = decltype(SVC_MAILBOX_STATES_REPORT_FULL)::Handler;
    return reinterpret_cast<Report>(next->handler)(previous, env, next->context, argument);
}

// The mailbox machine's poll timer, held back: a slave without a poll time is then read only when
// its bit says full.
TARN_RESULT hold_poll_tick(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t)
{
    return TARN_S_OK;
}

// What the mailbox states module tells the WORK environment.
struct Bits {
    std::mutex lock;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> seen;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> snapshot()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    void clear()
    {
        const std::lock_guard<std::mutex> guard(lock);
        seen.clear();
    }
};

TARN_RESULT on_bit(TARN_ENV*, void* context, std::uint16_t station, std::uint8_t value)
{
    auto* bits = static_cast<Bits*>(context);
    const std::lock_guard<std::mutex> guard(bits->lock);
    bits->seen.emplace_back(station, value);
    return TARN_S_OK;
}

std::string segment()
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="states">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>
  <Slave Name="drive" Esi="tarn-servo.xml" Device="TN-SD5001" Serial="5001">
    <Mailbox Out="128" In="128" OutStart="0x1000" InStart="0x1080"/>
  </Slave>
  <Faults><MailboxLate Slave="drive" Frames="5"/></Faults>
</Segment>
)";
}

// A cyclic command of the ENI: type, logical address, length and its place in the images (bytes).
struct CyclicCommand {
    std::uint8_t type;
    std::uint32_t address;
    std::uint32_t length;
    std::uint32_t input_offset;
};

// The ENI's cyclic frame as the configuration tools write it for the area: an LWR of the outputs
// and the LRD that reads the area into the inputs.
const std::vector<CyclicCommand> kAreaFrame = {{11, kArea, 1, 0x20}, {10, kArea, 1, kInputOffset}};

std::string cyclic(const std::vector<CyclicCommand>& commands)
{
    if (commands.empty()) {
        return "";
    }
    std::string text = "\n    <Cyclic>\n      <CycleTime>1000</CycleTime>\n      <Frame>";
    for (const CyclicCommand& c : commands) {
        char address[16];
        std::snprintf(address, sizeof(address), "#x%08X", static_cast<unsigned>(c.address));
        text += "\n        <Cmd><State>PREOP</State><State>SAFEOP</State><State>OP</State>"
                "<Cmd>" +
                std::to_string(c.type) + "</Cmd><Addr>" + address + "</Addr><DataLength>" +
                std::to_string(c.length) + "</DataLength><Cnt>1</Cnt><InputOffs>" +
                std::to_string(c.input_offset) + "</InputOffs><OutputOffs>" +
                std::to_string(c.input_offset) + "</OutputOffs></Cmd>";
    }
    return text + "\n      </Frame>\n    </Cyclic>";
}

// The ENI: an area of one bit at kArea, the drive's, no poll time; the area's size, the drive's
// bit, a further slave and the cyclic frame may be changed.
std::string eni(std::uint32_t count = 1, std::uint32_t drive_bit = kDriveBit,
                const std::string& extra_slave = "",
                const std::vector<CyclicCommand>& commands = kAreaFrame, bool whole_bus = false)
{
    // The whole bus, for cyclic operation, whose bus check wants every slave of the segment.
    const std::string coupler = whole_bus ? R"(
    <Slave>
      <Info><Name>coupler</Name><PhysAddr>1001</PhysAddr><VendorId>3706</VendorId><ProductCode>4352</ProductCode><RevisionNo>65536</RevisionNo><SerialNo>1001</SerialNo></Info>
    </Slave>)"
                                          : "";
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<EtherCATConfig Version="1.3">
  <Config>
    <Master>
      <Info><Name>Mailbox</Name></Info>
      <MailboxStates><StartAddr>)" +
           std::to_string(kArea) + "</StartAddr><Count>" + std::to_string(count) +
           R"(</Count></MailboxStates>
    </Master>)" +
           coupler + R"(
    <Slave>
      <Info><Name>drive</Name><PhysAddr>1002</PhysAddr><VendorId>3706</VendorId><ProductCode>20481</ProductCode><RevisionNo>65538</RevisionNo><SerialNo>5001</SerialNo></Info>
      <Mailbox>
        <Send><Start>4096</Start><Length>128</Length></Send>
        <Recv><Start>4224</Start><Length>128</Length><StatusBitAddr>)" +
           std::to_string(drive_bit) + R"(</StatusBitAddr></Recv>
        <Protocol>CoE</Protocol>
      </Mailbox>
    </Slave>)" +
           extra_slave + cyclic(commands) + R"(
    <ProcessImage>
      <Inputs><ByteSize>256</ByteSize></Inputs>
      <Outputs><ByteSize>256</ByteSize></Outputs>
    </ProcessImage>
  </Config>
</EtherCATConfig>
)";
}

const std::string kWholeBus = eni(1, kDriveBit, "", kAreaFrame, true);

class MailboxStates : public mailbox_test::MailboxSegment {
protected:
    std::string description() override { return segment(); }

    void SetUp() override
    {
        MailboxSegment::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        on_work([&](TARN_ENV* env) {
            env_register_handler(env, SVC_MAILBOX_STATES_EVT_BIT, on_bit, &bits_, 200);
            env_register_handler(env, SVC_PIUPDATE_RANGE_ENABLE, record_mask, &masks_, 250);
            env_register_handler(env, SVC_MAILBOX_STATES_REPORT_FULL, record_full_report, &reports_,
                                 250);
        });
    }

    void TearDown() override
    {
        if (polls_held_) {
            on_work([](TARN_ENV* env) {
                env_unregister_handler(env, SVC_MAILBOX_POLL_TICK, hold_poll_tick, nullptr);
            });
        }
        if (cycling_) {
            TarnStopCyclicOperation(master_.handle());
        }
        on_work([&](TARN_ENV* env) {
            env_unregister_handler(env, SVC_MAILBOX_STATES_REPORT_FULL, record_full_report,
                                   &reports_);
            env_unregister_handler(env, SVC_PIUPDATE_RANGE_ENABLE, record_mask, &masks_);
            env_unregister_handler(env, SVC_MAILBOX_STATES_EVT_BIT, on_bit, &bits_);
        });
        MailboxSegment::TearDown();
    }

    // The configuration loaded.
    void load(const std::string& document = eni()) { ASSERT_EQ(load_eni(document), TARN_S_OK); }

    // FMMU 0 of the drive: logical kArea bit kDriveBit <- the drive's memory at the address and
    // bit, read. The state machine writes it from the ENI with SM1's mailbox-full bit, 0x080D
    // bit 3.
    void map_area_bit(std::uint16_t physical = kSm1Status, std::uint8_t bit = kSm1FullBit)
    {
        const Bytes fmmu = {static_cast<std::uint8_t>(kArea),
                            static_cast<std::uint8_t>(kArea >> 8),
                            static_cast<std::uint8_t>(kArea >> 16),
                            static_cast<std::uint8_t>(kArea >> 24),
                            1,
                            0,
                            kDriveBit,
                            kDriveBit,
                            static_cast<std::uint8_t>(physical),
                            static_cast<std::uint8_t>(physical >> 8),
                            bit,
                            1,
                            1,
                            0,
                            0,
                            0};
        ASSERT_EQ(write(5, kDrive.station, 0x0600, fmmu), TARN_S_OK);
    }

    // The drive's stuck bit set or cleared.
    void set_stuck(bool full)
    {
        ASSERT_EQ(write(5, kDrive.station, kStuckByte, {static_cast<std::uint8_t>(full ? 1 : 0)}),
                  TARN_S_OK);
    }

    void start_cycles()
    {
        ASSERT_EQ(TarnStartCyclicOperation(master_.handle(), 1000, 0, 0), TARN_S_OK);
        cycling_ = true;
    }

    // The master's state machine takes the bus to the state (1 INIT, 2 PRE-OP): in INIT the
    // slaves have their places on the bus, in PRE-OP the drive's mailbox runs too.
    void go_to(std::uint8_t wanted)
    {
        ASSERT_EQ(TarnRequestMasterState(master_.handle(), wanted), TARN_S_OK);
        ASSERT_TRUE(wait_for([&] {
            std::uint8_t state = 0;
            return TarnGetMasterState(master_.handle(), &state) == TARN_S_OK && state == wanted;
        })) << "the master did not reach state "
            << unsigned{wanted};
    }

    // The cycle's reads of the area that came back, and those that carried the drive's bit set.
    struct AreaReads {
        std::size_t read = 0;
        std::size_t full = 0;
    };
    AreaReads area_reads()
    {
        AreaReads reads;
        for (const Datagram& d : wire_.received_datagrams()) {
            if (d.command == 10 && d.adp == static_cast<std::uint16_t>(kArea) &&
                d.ado == static_cast<std::uint16_t>(kArea >> 16) && d.wkc != 0 && !d.data.empty()) {
                ++reads.read;
                reads.full += (d.data[0] >> kDriveBit) & 1u;
            }
        }
        return reads;
    }

    // Waits until the cycle has read the area `cycles` more times with the drive's bit as given;
    // what RT and WORK queued on the way has run then.
    void pass_cycles(std::size_t cycles, bool full)
    {
        wire_.clear();
        ASSERT_TRUE(wait_for([&] {
            const AreaReads reads = area_reads();
            return (full ? reads.full : reads.read - reads.full) >= cycles;
        })) << "the cycle's LRD did not carry the bit as "
            << full;
        settle();
    }

    template <typename Done> void wait_until(Done done, const char* what)
    {
        ASSERT_TRUE(wait_for(done)) << what;
        settle();
    }

    // What RT and WORK had queued has run.
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(master_.rt([](TARN_ENV*) {}), TARN_S_OK);
            on_work([](TARN_ENV*) {});
        }
    }

    std::size_t drive_reports() { return bits_.snapshot().size(); }

    Bits bits_;
    Masks masks_;
    Reports reports_;
    bool cycling_ = false;
    bool polls_held_ = false;
};

// A stuck full bit: the bit that the drive's FMMU maps into the area stays set while its mailbox
// holds nothing. The FMMU maps a byte of the drive's memory that the test sets in place of SM1's
// status bit. The master's mailbox machine runs the drive's mailbox: each full report makes it
// read SM1, which it finds empty, so it takes no packet and re-arms nothing.
TEST_F(MailboxStates, AStuckFullBitIsReportedOnceUntilItIsReArmedAndOldReportsAreDropped)
{
    using Seen = std::vector<std::pair<std::uint16_t, std::uint8_t>>;
    constexpr std::pair<std::uint16_t, std::uint8_t> kFull{kDrive.station, 1};
    constexpr std::pair<std::uint16_t, std::uint8_t> kEmpty{kDrive.station, 0};
    ASSERT_NO_FATAL_FAILURE(load(kWholeBus));
    ASSERT_NO_FATAL_FAILURE(start_cycles());
    ASSERT_NO_FATAL_FAILURE(go_to(2));
    ASSERT_EQ(bring_to(kDrive, 2), TARN_S_OK);
    ASSERT_NO_FATAL_FAILURE(set_stuck(false));
    ASSERT_NO_FATAL_FAILURE(map_area_bit(kStuckByte, 0));
    // The machine started the drive's mailbox: it claimed the area's command and re-armed the
    // bit, whose value the next scan tells once; an empty bit that stays so is not told again.
    ASSERT_NO_FATAL_FAILURE(wait_until(
        [&] {
            const std::vector<std::uint8_t> masks = masks_.snapshot();
            return !masks.empty() && masks.back() == 14u;
        },
        "the area's command is not claimed for PRE-OP to OP"));
    ASSERT_NO_FATAL_FAILURE(wait_until([&] { return drive_reports() >= 1; }, "no first report"));
    ASSERT_NO_FATAL_FAILURE(pass_cycles(5, false));
    EXPECT_EQ(bits_.snapshot(), (Seen{kEmpty}));
    bits_.clear();

    ASSERT_NO_FATAL_FAILURE(set_stuck(true));
    ASSERT_NO_FATAL_FAILURE(wait_until([&] { return drive_reports() >= 1; }, "no full report"));
    ASSERT_NO_FATAL_FAILURE(pass_cycles(5, true));
    EXPECT_EQ(bits_.snapshot(), (Seen{kFull})) << "reported once while it stays";

    // Re-armed: the next scan tells the bit again although it did not change, and only once.
    on_work([](TARN_ENV* env) {
        EXPECT_EQ(service_call(env, SVC_MAILBOX_STATES_REARM, kDrive.station), TARN_S_OK);
    });
    ASSERT_NO_FATAL_FAILURE(wait_until([&] { return drive_reports() >= 2; }, "not re-armed"));
    ASSERT_NO_FATAL_FAILURE(pass_cycles(5, true));
    EXPECT_EQ(bits_.snapshot(), (Seen{kFull, kFull}));

    // The report that came through under that re-arm's counter arrives again after the next
    // re-arm: dropped, while the scan's report under the new counter comes through.
    const std::vector<std::uintptr_t> before = reports_.snapshot();
    ASSERT_FALSE(before.empty());
    const std::uintptr_t accepted = before.back();
    ASSERT_EQ(accepted >> 16, kDriveBit);
    on_work([accepted](TARN_ENV* env) {
        EXPECT_EQ(service_call(env, SVC_MAILBOX_STATES_REARM, kDrive.station), TARN_S_OK);
        static constexpr TARN_TASK_DESC kFullReport = {TARN_EXECUTOR_WORK, 0x2000, 0,
                                                       SVC_MAILBOX_STATES_REPORT_FULL.id};
        EXPECT_EQ(service_call(env, SVC_TASK_POST, &kFullReport, accepted, TARN_EXECUTOR_WORK),
                  TARN_S_OK);
    });
    ASSERT_NO_FATAL_FAILURE(wait_until([&] { return drive_reports() >= 3; }, "not re-armed"));
    ASSERT_NO_FATAL_FAILURE(pass_cycles(5, true));
    EXPECT_EQ(bits_.snapshot(), (Seen{kFull, kFull, kFull})) << "the old report is dropped";
    const std::vector<std::uintptr_t> after = reports_.snapshot();
    EXPECT_EQ(std::count(after.begin(), after.end(), accepted), 2) << "the old one did arrive";
    const std::uintptr_t renewed = kDriveBit << 16 | ((accepted + 1) & 0xFFFFu);
    EXPECT_EQ(std::count(after.begin(), after.end(), renewed), 1) << "under the new counter";

    // The bit clears: the change is told without a re-arm, once.
    ASSERT_NO_FATAL_FAILURE(set_stuck(false));
    ASSERT_NO_FATAL_FAILURE(wait_until([&] { return drive_reports() >= 4; }, "no empty report"));
    ASSERT_NO_FATAL_FAILURE(pass_cycles(5, false));
    EXPECT_EQ(bits_.snapshot(), (Seen{kFull, kFull, kFull, kEmpty}));

    // Addresses without a bit.
    on_work([](TARN_ENV* env) {
        EXPECT_EQ(service_call(env, SVC_MAILBOX_STATES_REARM, std::uint16_t{4711}),
                  TARN_E_INVALID_ARGUMENTS);
        EXPECT_EQ(
            service_call(env, SVC_MAILBOX_STATES_SET_MASK, std::uint16_t{4711}, std::uint8_t{14}),
            TARN_E_INVALID_ARGUMENTS);
    });
}

// The configurations the cyclic update loads: the area's bits must all be named by a slave and
// lie in the area, and a cyclic LRD (or LRW) must read the whole area into the inputs.
class MailboxStatesLoad : public mailbox_test::MailboxSegment {
protected:
    std::string description() override { return segment(); }
};

TEST_F(MailboxStatesLoad, TheAreaNeedsItsBitsAndACoveringReadCommand)
{
    struct Case {
        const char* what;
        std::string document;
        TARN_RESULT expected; // 0, or any failure with the event
        std::uint32_t event;
    };
    const std::string second =
        R"(
    <Slave>
      <Info><Name>coupler</Name><PhysAddr>1001</PhysAddr><VendorId>1</VendorId><ProductCode>2</ProductCode><RevisionNo>3</RevisionNo><SerialNo>4</SerialNo></Info>
      <Mailbox>
        <Send><Start>4096</Start><Length>64</Length></Send>
        <Recv><Start>4224</Start><Length>64</Length><StatusBitAddr>8</StatusBitAddr></Recv>
        <Protocol>CoE</Protocol>
      </Mailbox>
    </Slave>)";
    // Every bit of the area belongs to a slave: an area of one bit, the drive's.
    const auto area = [](std::uint32_t count, std::uint32_t bit, const std::string& extra,
                         const std::vector<CyclicCommand>& commands) {
        return eni(count, bit, extra, commands);
    };
    const Case cases[] = {
        {"the area read by the frame's LRD", area(1, 0, "", kAreaFrame), TARN_S_OK, 0},
        {"the area read by an LRW", area(1, 0, "", {{12, kArea - 2, 4, 0x30}}), TARN_S_OK, 0},
        {"a bit beyond the area", area(1, 1, "", kAreaFrame), TARN_E_CONFIG_VERIFICATION,
         0x102E000A},
        {"a second slave's bit beyond the area", area(1, 0, second, kAreaFrame),
         TARN_E_CONFIG_VERIFICATION, 0x102E000A},
        {"a bit of the area that no slave names", area(2, 0, "", kAreaFrame),
         TARN_E_CONFIG_VERIFICATION, 0},
        {"no read command over the whole area",
         area(1, 0, "", {{11, kArea, 1, 0x20}, {10, kArea + 1, 4, kInputOffset}}),
         TARN_E_CONFIG_VERIFICATION, 0x102E0009},
        {"no cyclic command at all", area(1, 0, "", {}), TARN_E_CONFIG_VERIFICATION, 0x102E0009},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events_.clear();
        const TARN_RESULT loaded = load_eni(c.document);
        if (c.expected == TARN_S_OK) {
            EXPECT_EQ(loaded, TARN_S_OK);
        } else {
            EXPECT_TRUE(TARN_FAILED(loaded)) << loaded;
        }
        if (c.event != 0) {
            bool raised = false;
            for (const mailbox_test::Event& e : events_.snapshot()) {
                raised = raised || e.code == c.event;
            }
            EXPECT_TRUE(raised);
        }
    }
}

// The area's command is wanted in the states the mailbox module asks for, and only in INIT while
// the slave is not on the bus.
TEST_F(MailboxStates, TheMasksFollowTheSlavesStateAndItsPlaceOnTheBus)
{
    ASSERT_NO_FATAL_FAILURE(load());
    on_work([](TARN_ENV* env) {
        // The drive (the ENI's only slave) lost, as the topology reports it.
        service_call(env, SVC_SLAVE_SET_POSITION, std::uint16_t{0}, std::int16_t{-1},
                     std::int16_t{-1}, std::int16_t{-1});
    });
    on_work([](TARN_ENV* env) {
        EXPECT_EQ(service_call(env, SVC_MAILBOX_STATES_SET_MASK, kDrive.station, std::uint8_t{14}),
                  TARN_S_OK);
    });
    std::vector<std::uint8_t> seen = masks_.snapshot();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 1u) << "not on the bus: INIT only";
    const std::size_t before = seen.size();
    on_work([](TARN_ENV* env) {
        service_call(env, SVC_SLAVE_SET_POSITION, std::uint16_t{0}, std::int16_t{1},
                     std::int16_t{0}, std::int16_t{1});
        EXPECT_EQ(service_call(env, SVC_MAILBOX_STATES_SET_MASK, kDrive.station, std::uint8_t{14}),
                  TARN_S_OK);
    });
    seen = masks_.snapshot();
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen.back(), 14u) << "on the bus: the states asked for";
}

// The whole road: the drive has no poll time and answers late; its mailbox-full bit, mapped by an
// FMMU into the area and read by the cycle's LRD, brings the master to read its answer.
TEST_F(MailboxStates, ASlaveWithoutAPollTimeIsReadWhenItsBitSaysFull)
{
    ASSERT_NO_FATAL_FAILURE(load(kWholeBus));
    ASSERT_NO_FATAL_FAILURE(start_cycles());
    ASSERT_NO_FATAL_FAILURE(go_to(2));
    ASSERT_EQ(bring_to(kDrive, 2), TARN_S_OK);
    ASSERT_NO_FATAL_FAILURE(map_area_bit());
    ASSERT_NO_FATAL_FAILURE(pass_cycles(3, false));
    // The machine re-polls such a slave by its timer now and then while it waits; held back,
    // the bit is the only way to the answer.
    on_work([](TARN_ENV* env) {
        env_register_handler(env, SVC_MAILBOX_POLL_TICK, hold_poll_tick, nullptr, 250);
    });
    polls_held_ = true;
    wire_.clear();
    Request request;
    ASSERT_EQ(send(request, kDrive.station, kCoe, {0x00, 0x20, 0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}),
              TARN_S_OK);
    EXPECT_EQ(finish(request), TARN_S_OK);
    EXPECT_GE(request.answer.size(), tarn::base::MAILBOX_HEADER_SIZE + 2u);
    // The full bit told of the answer: it was read in one command of the whole send mailbox
    // (header, packet and the last byte that hands the mailbox back), without a header of its own.
    std::vector<std::size_t> reads;
    for (const Datagram& d : wire_.received_datagrams()) {
        if (d.command == 4 && d.adp == kDrive.station && d.ado == kDrive.in_start && d.wkc != 0) {
            reads.push_back(d.data.size());
        }
    }
    EXPECT_EQ(reads, std::vector<std::size_t>{kDrive.in_size});
    // What the executors record on the way may come in after the answer on a loaded machine:
    // each is waited for, with a generous bound.
    EXPECT_TRUE(wait_for([&] { return area_reads().full >= 1; }))
        << "the cycle's LRD carried the full bit";
    EXPECT_TRUE(wait_for([&] {
        const auto reported = bits_.snapshot();
        return std::find(reported.begin(), reported.end(),
                         std::pair<std::uint16_t, std::uint8_t>{kDrive.station, 1}) !=
               reported.end();
    })) << "the drive's full bit was reported";
    // The drive's bit was watched while its mailbox was active.
    EXPECT_TRUE(wait_for([&] {
        const std::vector<std::uint8_t> masks = masks_.snapshot();
        return std::find(masks.begin(), masks.end(), std::uint8_t{14}) != masks.end();
    })) << "the drive's bit was watched";
}

} // namespace
