// The ENI's SoE init commands on a master of the whole library against the simulated SoE drive:
// writes of one packet and of fragments, each read back by a read command of the same step with
// its compare; reads whose Data differ from the answer (a value alone, another value); a write the
// drive refuses; a command without OpCode; drive numbers; an OpCode that refuses the
// configuration.
//
// The drive is brought to PRE-OP with bare datagrams, and the transition module's call for the
// commands of PRE-OP to SAFE-OP is made by the test (lib/tarncore/mailbox_test_support.h).
#include "base/soe_wire.h"
#include "lib/tarncore/mailbox_test_support.h"
#include "master/xml/xml.h"
#include "runtime/asyncreq/asyncreq.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarn::base;
using mailbox_test::Bytes;
using mailbox_test::SlaveMailbox;

constexpr std::uint16_t kStation = 1002;
constexpr SlaveMailbox kDrive = {1, kStation, 0x1000, 256, 0x1800, 256};
constexpr std::uint16_t kStepPs = 0x0080; // PRE-OP to SAFE-OP
constexpr std::uint32_t kCommandReport = 0x40070004;

constexpr std::uint16_t kCycleTime = 1;   // S-0-0001, 2 bytes, 1000 at first
constexpr std::uint16_t kPosition = 47;   // S-0-0047, 4 bytes
constexpr std::uint16_t kBuffer = 0x8001; // a list of bytes

std::string segment()
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="initcmds">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>
  <Slave Name="drive" Esi="tarn-sercos.xml" Device="TN-SS7001" Serial="7001">
    <Mailbox Out="256" In="256" OutStart="0x1000" InStart="0x1800"/>
  </Slave>
</Segment>
)";
}

std::string eni(const std::string& commands)
{
    return mailbox_test::coupler_and_drive_eni("InitCmds", kDrive, "<PollTime>2</PollTime>",
                                               "<Protocol>SoE</Protocol>\n        <SoE><InitCmds>" +
                                                   commands + "</InitCmds></SoE>");
}

std::string hex(const Bytes& data)
{
    std::string text;
    char two[3];
    for (const std::uint8_t byte : data) {
        std::snprintf(two, sizeof(two), "%02x", byte);
        text += two;
    }
    return text;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A list value as a write carries it: current length, maximum length, the items.
Bytes list(std::size_t items)
{
    Bytes b(SOE_LIST_HEADER_SIZE);
    store_u16(b.data(), static_cast<std::uint16_t>(items));
    store_u16(b.data() + 2, 0xFFFF);
    for (std::size_t i = 0; i < items; ++i) {
        b.push_back(static_cast<std::uint8_t>(i * 11 + 7));
    }
    return b;
}

// One InitCmd of PS as a configuration tool writes it; opcode -1 leaves the element out.
struct Command {
    int opcode;
    std::uint8_t drive;
    std::uint16_t idn;
    Bytes data;
    std::uint8_t elements = SOE_ELEMENT_VALUE;
};

std::string xml(const Command& c)
{
    std::string text = "<InitCmd><Transition>PS</Transition><Comment><![CDATA[test]]></Comment>"
                       "<Timeout>3000</Timeout>";
    if (c.opcode >= 0) {
        text += "<OpCode>" + std::to_string(c.opcode) + "</OpCode>";
    }
    text += "<DriveNo>" + std::to_string(c.drive) + "</DriveNo><IDN>" + std::to_string(c.idn) +
            "</IDN><Elements>" + std::to_string(c.elements) + "</Elements><Attribute>0</Attribute>";
    if (!c.data.empty()) {
        text += "<Data>" + hex(c.data) + "</Data>";
    }
    return text + "</InitCmd>";
}

// A read command's Data: the element flags byte, then the value.
Bytes read_back(const Bytes& value)
{
    return Bytes{SOE_ELEMENT_VALUE} + value;
}

class SoeInitCommands : public mailbox_test::MailboxSegment {
protected:
    std::string description() override { return segment(); }
    std::string master_section() override
    {
        return "scheduler.queueing.timeout.cycles=100\nscheduler.transferring.timeout.cycles=100\n";
    }

    void SetUp() override
    {
        mailbox_test::MailboxSegment::SetUp();
        // The SoE module serves the SoE exchanges, not the mailbox tests' engine.
        on_work([this](TARN_ENV* env) {
            env_unregister_handler(
                env, SVC_SOE_TRANSFER_ATTACH.id,
                env_generic_handler(SVC_COE_TRANSFER_ATTACH, mailbox_test::engine_attach),
                &engine_);
        });
    }

    void go_preop(const std::vector<Command>& commands)
    {
        std::string text;
        for (const Command& c : commands) {
            text += xml(c);
        }
        ASSERT_EQ(load_eni(eni(text)), TARN_S_OK);
        ASSERT_EQ(bring_to(kDrive, 2), TARN_S_OK);
        announce(kStation, 1, 2);
    }

    // The transition module's call for the drive's commands of PS and the wait for the set it
    // hands back (at most 30 s): its result.
    TARN_RESULT run_ps()
    {
        TARN_RESULT hooked = TARN_S_OK;
        TARN_ASYNC_REQUEST* set = nullptr;
        on_work([&](TARN_ENV* env) {
            hooked = service_broadcast(env, SVC_TRANSITION_MAILBOX_INIT_COMMANDS, kStation, kStepPs,
                                       &set);
        });
        if (TARN_FAILED(hooked) || set == nullptr) {
            return TARN_FAILED(hooked) ? hooked : TARN_E_GENERAL;
        }
        TARN_RESULT result = TARN_S_PENDING;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (result == TARN_S_PENDING && std::chrono::steady_clock::now() < limit) {
            on_work([&](TARN_ENV*) {
                if (set->completed != 0) {
                    asyncreq_get_result(set, &result);
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (result == TARN_S_PENDING) {
            return TARN_E_GENERAL; // still running: the fixture's teardown ends it
        }
        on_work([&](TARN_ENV* env) { asyncreq_fire_completion(env, set); });
        return result;
    }

    std::vector<mailbox_test::Event> reports()
    {
        std::vector<mailbox_test::Event> out;
        for (const mailbox_test::Event& e : events_.snapshot()) {
            if (e.code == kCommandReport) {
                out.push_back(e);
            }
        }
        return out;
    }

    // The master's writes into the drive's mailbox so far.
    std::size_t mailbox_writes()
    {
        std::size_t n = 0;
        for (const mailbox_test::Datagram& d : wire_.sent_datagrams()) {
            n += d.command == 5 && d.adp == kStation && d.ado == kDrive.out_start ? 1 : 0;
        }
        return n;
    }
};

struct TableCase {
    const char* name;
    std::vector<Command> commands;
    TARN_RESULT result;
    std::uint32_t failed = 0; // the index of the command that fails
    std::size_t least_writes = 0;
};

const Bytes kLong = list(600); // longer than the mailbox: a fragmented write and read

const TableCase kTable[] = {
    {"write and read back",
     {{3, 0, kCycleTime, {0xD0, 0x07}}, {1, 0, kCycleTime, read_back({0xD0, 0x07})}},
     TARN_S_OK,
     0,
     2},
    {"read of the first value", {{1, 0, kCycleTime, read_back({0xE8, 0x03})}}, TARN_S_OK, 0, 1},
    {"read whose Data lack the flags", {{1, 0, kCycleTime, {0xE8, 0x03}}}, TARN_E_TRANSITION, 0},
    {"read of another value", {{1, 0, kCycleTime, read_back({0xE9, 0x03})}}, TARN_E_TRANSITION, 0},
    {"read of a longer value",
     {{1, 0, kCycleTime, read_back({0xE8, 0x03, 0})}},
     TARN_E_TRANSITION,
     0},
    {"fragmented write and read back",
     {{3, 2, kBuffer, kLong}, {1, 2, kBuffer, read_back(kLong)}},
     TARN_S_OK,
     0,
     4},
    {"write the drive refuses",
     {{3, 0, kPosition, {1, 2}}, {1, 0, kCycleTime, read_back({0xE8, 0x03})}},
     TARN_E_TRANSITION,
     0},
    {"write without OpCode",
     {{-1, 0, kPosition, {4, 3, 2, 1}}, {1, 0, kPosition, read_back({4, 3, 2, 1})}},
     TARN_S_OK,
     0,
     2},
    {"read on another drive",
     {{3, 5, kPosition, {5, 0, 0, 0}}, {1, 4, kPosition, read_back({5, 0, 0, 0})}},
     TARN_E_TRANSITION,
     1},
    {"read of no IDN", {{1, 0, 0x0FFF, read_back({0})}}, TARN_E_TRANSITION, 0},
};

class SoeInitCommandTable : public SoeInitCommands,
                            public ::testing::WithParamInterface<TableCase> {};

TEST_P(SoeInitCommandTable, RunsAndEndsTheStepWithItsResult)
{
    const TableCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(go_preop(c.commands));
    events_.clear();
    const std::size_t writes_before = mailbox_writes();
    EXPECT_EQ(run_ps(), c.result);
    const std::vector<mailbox_test::Event> reported = reports();
    if (c.result == TARN_S_OK) {
        EXPECT_TRUE(reported.empty());
        EXPECT_GE(mailbox_writes() - writes_before, c.least_writes) << "a packet a fragment";
        return;
    }
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].p1, 0x0204u << 16 | kStation) << "PRE-OP to SAFE-OP";
    EXPECT_EQ(reported[0].p2, 7u << 16 | c.failed) << "SoE, the failed command";
    EXPECT_EQ(reported[0].p3, static_cast<std::uint32_t>(c.result));
}

INSTANTIATE_TEST_SUITE_P(Commands, SoeInitCommandTable, ::testing::ValuesIn(kTable),
                         [](const ::testing::TestParamInfo<TableCase>& row) {
                             std::string name = row.param.name;
                             for (char& ch : name) {
                                 ch = ch == ' ' ? '_' : ch;
                             }
                             return name;
                         });

TEST_F(SoeInitCommands, AnOpCodeOtherThanReadOrWriteRefusesTheConfiguration)
{
    for (const int opcode : {0, 2, 4, 255}) {
        SCOPED_TRACE(opcode);
        events_.clear();
        // The parse is abandoned with the reader's code; the load answers as for every document
        // a reader refuses.
        EXPECT_EQ(load_eni(eni(xml({opcode, 0, kCycleTime, {1, 0}}))), TARN_E_XML_CONTENT);
        std::vector<mailbox_test::Event> refusals;
        for (const mailbox_test::Event& e : events_.snapshot()) {
            if (e.code == TARN_EVENT_XML_PARSE_ERROR) {
                refusals.push_back(e);
            }
        }
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].p1, TARN_E_CONFIG_VERIFICATION);
    }
    // A good configuration loads after them, and its commands run.
    ASSERT_NO_FATAL_FAILURE(go_preop({{3, 0, kCycleTime, {0xD0, 0x07}}}));
    EXPECT_EQ(run_ps(), TARN_S_OK);
}

} // namespace
