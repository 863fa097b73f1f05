// The ENI's CoE init commands on a master of the whole library against the simulated drive's CoE
// server: every Ccs (download, upload with compare, none) with and without complete access on
// subindices 0, 1 and 2, each download read back by an upload command of the same step; a
// segmented download; an abort, a compare that fails and a build that fails, each ending the
// step with its code and its report; an unknown Ccs that refuses the configuration; the command's
// Timeout and the mailbox module's CoE default.
//
// The drive is brought to PRE-OP with bare datagrams, and the transition module's call for the
// commands of PRE-OP to SAFE-OP is made by the test (lib/tarncore/mailbox_test_support.h).
#include "lib/tarncore/coe_test_support.h"
#include "master/xml/xml.h"
#include "protocols/coe/coe_sdo.h"
#include "protocols/coe/coe_services.h"
#include "runtime/asyncreq/asyncreq.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>
#include <string>
#include <vector>

namespace {

using mailbox_test::Bytes;
using mailbox_test::SlaveMailbox;

constexpr std::uint16_t kStation = 1002;
constexpr SlaveMailbox kDrive = {1, kStation, 0x1000, 512, 0x1200, 512};
constexpr std::uint16_t kStepPs = 0x0080; // PRE-OP to SAFE-OP
constexpr std::uint32_t kCommandReport = 0x40070004;

// The drive's test objects: an array of three UDINT, each 0x12345678 at first; a string longer
// than the mailbox; a UDINT whose downloads the slave aborts.
constexpr std::uint16_t kArray = 0x2001;
constexpr std::uint16_t kLong = 0x2002;
constexpr std::uint16_t kRefusing = 0x2003;
constexpr std::uint32_t kLongBytes = 1200;
constexpr std::uint32_t kRefusal = 0x06090030;

std::string segment(const std::string& faults)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="initcmds">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>
  <Slave Name="drive" Esi="tarn-servo.xml" Device="TN-SD5001" Serial="5001">
    <Mailbox Out="512" In="512" OutStart="0x1000" InStart="0x1200"/>
    <Object Index="0x2001" Type="UDINT" Entries="3" Default="78563412"/>
    <Object Index="0x2002" Type="OCTET_STRING" Bytes="1200"/>
    <Object Index="0x2003" Type="UDINT"/>
  </Slave>
  <Faults>
    <SdoAbort Slave="drive" Index="0x2003" Code="0x06090030" Direction="Download"/>)" +
           faults + R"(
  </Faults>
</Segment>
)";
}

std::string eni(const std::string& commands)
{
    return mailbox_test::coupler_and_drive_eni("InitCmds", kDrive, "<PollTime>2</PollTime>",
                                               "<Protocol>CoE</Protocol>\n        <CoE><InitCmds>" +
                                                   commands + "</InitCmds></CoE>");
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

Bytes repeated(const Bytes& piece, std::size_t times)
{
    Bytes out;
    for (std::size_t i = 0; i < times; ++i) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One InitCmd of PS as a configuration tool writes it; ccs -1 leaves the element out.
struct Command {
    int ccs;
    bool complete_access;
    std::uint16_t index;
    std::uint8_t subindex;
    Bytes data;
    std::uint32_t timeout_ms = 0;
};

std::string xml(const Command& c)
{
    std::string text = std::string("<InitCmd Fixed=\"true\"") +
                       (c.complete_access ? " CompleteAccess=\"true\"" : "") +
                       "><Transition>PS</Transition><Comment><![CDATA[test]]></Comment><Timeout>" +
                       std::to_string(c.timeout_ms) + "</Timeout>";
    if (c.ccs >= 0) {
        text += "<Ccs>" + std::to_string(c.ccs) + "</Ccs>";
    }
    text += "<Index>#x" +
            [&] {
                char digits[8];
                std::snprintf(digits, sizeof(digits), "%04x", c.index);
                return std::string(digits);
            }() +
            "</Index><SubIndex>" + std::to_string(c.subindex) + "</SubIndex>";
    if (!c.data.empty()) {
        text += "<Data>" + hex(c.data) + "</Data>";
    }
    return text + "</InitCmd>";
}

const Bytes kInitial = {0x78, 0x56, 0x34, 0x12}; // each entry of the array at first
const Bytes kOther = {0x01, 0x02, 0x03, 0x04};

class CoeInitCommands : public coe_test::CoeSegment {
protected:
    std::string description() override { return segment(faults_); }
    std::string master_section() override { return coe_test::kGenerousFrameBounds + section_; }

    void go_preop(const std::vector<Command>& commands)
    {
        std::string text;
        for (const Command& c : commands) {
            text += xml(c);
        }
        if (in_preop_) {
            // The mailbox starts afresh from INIT with the new configuration.
            ASSERT_EQ(bring_to(kDrive, 1), TARN_S_OK);
            announce(kStation, 2, 1);
        }
        ASSERT_EQ(load_eni(eni(text)), TARN_S_OK);
        ASSERT_EQ(bring_to(kDrive, 2), TARN_S_OK);
        announce(kStation, 1, 2);
        in_preop_ = true;
    }

    // The transition module's call for the drive's commands of PS and the wait for the set it
    // hands back (at most 30 s): its result; the time it took into *took.
    TARN_RESULT run_ps(std::chrono::milliseconds* took = nullptr)
    {
        const auto start = std::chrono::steady_clock::now();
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
        const auto limit = start + std::chrono::seconds(30);
        while (result == TARN_S_PENDING && std::chrono::steady_clock::now() < limit) {
            on_work([&](TARN_ENV*) {
                if (set->completed != 0) {
                    asyncreq_get_result(set, &result);
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (took != nullptr) {
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
        }
        if (result == TARN_S_PENDING) {
            return TARN_E_GENERAL; // still running: the fixture's teardown ends it
        }
        on_work([&](TARN_ENV* env) { asyncreq_fire_completion(env, set); });
        return result;
    }

    std::vector<mailbox_test::Event> events_of(std::uint32_t code)
    {
        std::vector<mailbox_test::Event> out;
        for (const mailbox_test::Event& e : events_.snapshot()) {
            if (e.code == code) {
                out.push_back(e);
            }
        }
        return out;
    }

    // Writes of the master into the drive's mailbox so far.
    std::size_t mailbox_writes()
    {
        std::size_t n = 0;
        for (const mailbox_test::Datagram& d : wire_.sent_datagrams()) {
            n += d.command == 5 && d.adp == kStation && d.ado == kDrive.out_start ? 1 : 0;
        }
        return n;
    }

    std::string faults_;
    std::string section_;
    bool in_preop_ = false;
};

// ---- the table ----------------------------------------------------------------------------------

struct TableCase {
    const char* name;
    Command command;
    std::vector<Command> read_back; // uploads with compare that follow in the same step
    TARN_RESULT result;
    std::uint32_t abort_code = 0; // the slave's, in the CoE module's event
};

// Complete access moves subindex 0 in 16 bits; from subindex 1 the entries subindex 0 counts.
const TableCase kTable[] = {
    // Ccs 1: the Data are written where the command says.
    {"download_sub0", {1, false, kArray, 0, {0x02}}, {{2, false, kArray, 0, {0x02}}}, TARN_S_OK},
    {"download_sub1",
     {1, false, kArray, 1, kOther},
     {{2, false, kArray, 1, kOther}, {2, false, kArray, 2, kInitial}},
     TARN_S_OK},
    {"download_sub2",
     {1, false, kArray, 2, kOther},
     {{2, false, kArray, 2, kOther}, {2, false, kArray, 1, kInitial}},
     TARN_S_OK},
    {"download_ca_sub0",
     {1, true, kArray, 0, Bytes{0x02, 0x00} + kOther + kInitial},
     {{2, false, kArray, 0, {0x02}},
      {2, false, kArray, 1, kOther},
      {2, false, kArray, 2, kInitial}},
     TARN_S_OK},
    {"download_ca_sub1",
     {1, true, kArray, 1, kInitial + kInitial + kOther},
     {{2, false, kArray, 3, kOther}, {2, false, kArray, 0, {0x03}}},
     TARN_S_OK},
    {"download_ca_sub2", {1, true, kArray, 2, kOther}, {}, TARN_E_INVALID_ARGUMENTS},
    // Ccs 2: the answer must be the Data, byte for byte and no more.
    {"upload_sub0", {2, false, kArray, 0, {0x03}}, {}, TARN_S_OK},
    {"upload_sub1", {2, false, kArray, 1, kInitial}, {}, TARN_S_OK},
    {"upload_sub2", {2, false, kArray, 2, kInitial}, {}, TARN_S_OK},
    {"upload_ca_sub0",
     {2, true, kArray, 0, Bytes{0x03, 0x00} + repeated(kInitial, 3)},
     {},
     TARN_S_OK},
    {"upload_ca_sub1", {2, true, kArray, 1, repeated(kInitial, 3)}, {}, TARN_S_OK},
    {"upload_ca_sub2", {2, true, kArray, 2, kInitial}, {}, TARN_E_INVALID_ARGUMENTS},
    {"upload_other_value", {2, false, kArray, 1, kOther}, {}, TARN_E_COE_TRANSITION_ABORTED},
    {"upload_shorter", {2, false, kArray, 1, {0x78, 0x56}}, {}, TARN_E_COE_TRANSITION_ABORTED},
    {"upload_ca_longer",
     {2, true, kArray, 1, repeated(kInitial, 3) + Bytes{0}},
     {},
     TARN_E_COE_TRANSITION_ABORTED},
    // No Ccs: an upload whose answer is not compared.
    {"no_ccs_sub0", {-1, false, kArray, 0, {0xFF, 0xFF}}, {}, TARN_S_OK},
    {"no_ccs_sub1", {-1, false, kArray, 1, {}}, {}, TARN_S_OK},
    {"no_ccs_sub2", {-1, false, kArray, 2, {0xFF}}, {}, TARN_S_OK},
    {"no_ccs_ca_sub0", {-1, true, kArray, 0, {0xFF}}, {}, TARN_S_OK},
    {"no_ccs_ca_sub1", {-1, true, kArray, 1, {}}, {}, TARN_S_OK},
    {"no_ccs_ca_sub2", {-1, true, kArray, 2, {}}, {}, TARN_E_INVALID_ARGUMENTS},
    // A download longer than the mailbox goes in segments, and comes back so.
    {"segmented_download",
     {1, false, kLong, 0, repeated({0xA5, 0x5A, 0x3C}, kLongBytes / 3)},
     {{2, false, kLong, 0, repeated({0xA5, 0x5A, 0x3C}, kLongBytes / 3)}},
     TARN_S_OK},
    // An upload whose compare value is longer than the request's outgoing stream holds: none
    // of it goes out, the answer comes in segments.
    {"segmented_upload", {2, false, kLong, 0, Bytes(kLongBytes, 0)}, {}, TARN_S_OK},
    // The slave aborts: the answer with error data makes the result; the code is the event's.
    {"aborted_download",
     {1, false, kRefusing, 0, kOther},
     {},
     TARN_E_COE_TRANSITION_ABORTED,
     kRefusal},
};

class CoeInitCommandTable : public CoeInitCommands,
                            public ::testing::WithParamInterface<TableCase> {};

TEST_P(CoeInitCommandTable, RunsAndEndsTheStepWithItsResult)
{
    const TableCase& c = GetParam();
    std::vector<Command> commands = {c.command};
    commands.insert(commands.end(), c.read_back.begin(), c.read_back.end());
    ASSERT_NO_FATAL_FAILURE(go_preop(commands));
    events_.clear();
    const std::size_t writes_before = mailbox_writes();
    EXPECT_EQ(run_ps(), c.result);
    const std::vector<mailbox_test::Event> reports = events_of(kCommandReport);
    if (c.result == TARN_S_OK) {
        EXPECT_TRUE(reports.empty());
        EXPECT_GE(mailbox_writes() - writes_before, commands.size()) << "one request a command";
        return;
    }
    // The failed command, the first, is reported with its code.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].p1, 0x0204u << 16 | kStation) << "PRE-OP to SAFE-OP";
    EXPECT_EQ(reports[0].p2, 2u << 16 | 0u) << "CoE, the first command";
    EXPECT_EQ(reports[0].p3, static_cast<std::uint32_t>(c.result));
    if (c.result == TARN_E_INVALID_ARGUMENTS) {
        EXPECT_EQ(mailbox_writes(), writes_before) << "nothing is sent";
    }
    const std::vector<mailbox_test::Event> aborts = events_of(TARN_EVT_COE_SDO_ABORTED);
    if (c.abort_code == 0) {
        EXPECT_TRUE(aborts.empty());
        return;
    }
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].p1 & 0xFFFFu, kStation);
    EXPECT_EQ(aborts[0].p2, std::uint32_t{c.command.index} << 16 | c.command.subindex);
    EXPECT_EQ(aborts[0].p3, c.abort_code);
}

INSTANTIATE_TEST_SUITE_P(Commands, CoeInitCommandTable, ::testing::ValuesIn(kTable),
                         [](const ::testing::TestParamInfo<TableCase>& row) {
                             return std::string(row.param.name);
                         });

// ---- the configuration --------------------------------------------------------------------------

TEST_F(CoeInitCommands, AnUnknownCcsRefusesTheConfiguration)
{
    for (const int ccs : {0, 3, 255}) {
        SCOPED_TRACE(ccs);
        events_.clear();
        const Command bad = {ccs, false, kArray, 1, kOther};
        // The parse is abandoned with the reader's code; the load answers as for every document
        // a reader refuses.
        EXPECT_EQ(load_eni(eni(xml(bad))), TARN_E_XML_CONTENT);
        const std::vector<mailbox_test::Event> refusals = events_of(TARN_EVENT_XML_PARSE_ERROR);
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].p1, TARN_E_CONFIG_VERIFICATION);
    }
    // A good configuration loads after them, and its commands run.
    ASSERT_NO_FATAL_FAILURE(
        go_preop({{1, false, kArray, 1, kOther}, {2, false, kArray, 1, kOther}}));
    EXPECT_EQ(run_ps(), TARN_S_OK);
}

TEST_F(CoeInitCommands, TheCommandsOfALoadReplaceThoseOfTheLoadBefore)
{
    ASSERT_NO_FATAL_FAILURE(go_preop({{2, false, kArray, 1, kOther}}));
    EXPECT_EQ(run_ps(), TARN_E_COE_TRANSITION_ABORTED);
    ASSERT_NO_FATAL_FAILURE(
        go_preop({{1, true, kArray, 1, repeated(kOther, 3)}, {2, false, kArray, 3, kOther}}));
    events_.clear();
    EXPECT_EQ(run_ps(), TARN_S_OK);
    EXPECT_TRUE(events_of(kCommandReport).empty());
}

// ---- time-outs ----------------------------------------------------------------------------------

struct TimeoutCase {
    const char* name;
    std::uint32_t command_ms; // the command's Timeout
    std::uint32_t default_ms; // "mailbox.coe.defaulttimeoutms"
};

class CoeInitCommandTimeout : public CoeInitCommands,
                              public ::testing::WithParamInterface<TimeoutCase> {
protected:
    CoeInitCommandTimeout()
    {
        faults_ = R"(<MailboxNever Slave="drive"/>)";
        section_ = "mailbox.coe.defaulttimeoutms=" + std::to_string(GetParam().default_ms) + "\n";
    }
};

// A silent drive: the command ends by the time-out that applies, far before the other one (a
// minute). The bound is generous, the two time-outs lie far apart.
TEST_P(CoeInitCommandTimeout, ASilentSlaveEndsTheCommandByItsTimeout)
{
    ASSERT_NO_FATAL_FAILURE(go_preop({{1, false, kArray, 1, kOther, GetParam().command_ms}}));
    std::chrono::milliseconds took{};
    EXPECT_EQ(run_ps(&took), TARN_E_CALL_TIMEOUT);
    EXPECT_LT(took.count(), 20000);
    EXPECT_GE(took.count(), 200);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, CoeInitCommandTimeout,
                         ::testing::Values(TimeoutCase{"the_commands", 300, 60000},
                                           TimeoutCase{"the_coe_default", 0, 300}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
