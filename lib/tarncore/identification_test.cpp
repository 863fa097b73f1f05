// Hot-plug groups and explicit device identification in the bus scan, on a master of the whole
// library connected to a simulated segment of each test's: where a group is found (or not), how
// identical groups are told apart by the station alias register, read once per bus slave and
// scan however many checks ask for it, and the device ID request, answered late or never.
#include "lib/tarncore/topology_test_support.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "master/systime/systime_services.h"
#include "topology/explicit/explicit_services.h"
#include "transport/router/router_services.h"

#include <chrono>
#include <thread>

namespace {

using namespace topo_test;

constexpr std::uint16_t kStationAlias = 0x0012;
constexpr std::uint16_t kAlControl = 0x0120;
constexpr std::uint16_t kAlStatus = 0x0130;
constexpr std::uint16_t kUnknown = TARN_TOPOLOGY_UNKNOWN_SLAVE;

// A hot-plug slave of the ENI that starts a group ('Y' first port) or joins the last one.
EniSlave hot(const Placed& slave, bool starts, const std::string& info = "")
{
    EniSlave entry = eni_entry(slave);
    entry.attributes = "HotPlug=\"1\"";
    entry.info = std::string("<Physics>") + (starts ? "YY" : "KK") + "</Physics>" + info;
    return entry;
}

// An identification element: the value the slave shows at that register.
std::string identification(std::uint16_t ado, std::uint16_t value)
{
    return "<Identification Value=\"" + std::to_string(value) + "\"><Ado>" + std::to_string(ado) +
           "</Ado></Identification>";
}

const Placed kCouplerAt{"coupler", kCoupler, 1001, 1001, ""};
const Placed kAi{"ai", kAnalogIn, 1002, 3001, ""};
const Placed kDi{"di", kDigitalIn, 1003, 2001, ""};
const Placed kDo{"do", kDigitalOut, 1004, 2002, ""};
const Placed kForeign{"foreign", kDrive, 1009, 5009, ""};

inline constexpr TaskService<0x7C0003> kCheckEnded{};

TARN_RESULT check_ended(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* end = reinterpret_cast<RunEnd*>(argument);
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(end->request, &result);
    asyncreq_fire_completion(env, end->request);
    end->result.set_value(result);
    return TARN_S_OK;
}

class Identification : public TopologyMaster {
protected:
    // Starts a check by commands of the configured slave at the bus position (adapter 0); its
    // result arrives in `end`. False when it could not start.
    bool start_check(std::uint16_t index, std::uint16_t position, RunEnd& end)
    {
        if (env_implement(work_env_, kCheckEnded, check_ended, nullptr) != TARN_S_OK) {
            return false;
        }
        bool started = false;
        work([&](TARN_ENV* work) {
            static constexpr TARN_TASK_DESC kEnd = {TARN_EXECUTOR_WORK, 0x2000, 0, kCheckEnded.id};
            started = service_call(work, SVC_EXPLICIT_CHECK, index, std::uint32_t{0}, position,
                                   &end.request, TARN_EXPLICIT_METHOD_COMMANDS) == TARN_S_OK &&
                      service_call(work, SVC_TASK_POST_AFTER_REQUEST, end.request, &kEnd,
                                   reinterpret_cast<std::uintptr_t>(&end)) == TARN_S_OK;
        });
        return started;
    }

    std::size_t count(const std::vector<Datagram>& datagrams, std::uint8_t command,
                      std::uint16_t ado)
    {
        std::size_t n = 0;
        for (const Datagram& d : datagrams) {
            n += d.command == command && d.ado == ado ? 1u : 0u;
        }
        return n;
    }

    // Waits until the scan has asked for a device ID and at least `frames` frames have left;
    // whether it asked. The datagrams seen so far are taken.
    bool await_id_request(std::size_t frames = 0)
    {
        bool requested = false;
        std::size_t sent = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((!requested || sent < frames) && std::chrono::steady_clock::now() < deadline) {
            {
                const std::lock_guard<std::mutex> guard(sent_.lock);
                sent += sent_.frames.size();
            }
            for (const Datagram& d : take_datagrams()) {
                requested = requested || (d.command == kApwr && d.ado == kAlControl &&
                                          d.data == Bytes{0x21, 0x00});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return requested && sent >= frames;
    }

    // The configuration index of every slave behind the adapter.
    std::vector<std::uint16_t> placed()
    {
        std::vector<std::uint16_t> indexes;
        const std::vector<std::vector<Found>> table = active_table(1);
        for (const Found& found : table[0]) {
            indexes.push_back(found.config_index);
        }
        return indexes;
    }
};

// Configured: coupler and ai (mandatory), then the group {di, do}. The group is found wherever
// its members follow each other; a slave that is not configured between them hides it.
struct PlaceCase {
    const char* name;
    std::vector<Placed> bus;
    std::vector<std::uint16_t> placed; // configuration index per bus position
    std::uint32_t unknown_events;      // 0x1028000A
};

class GroupPlaces : public Identification, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(GroupPlaces, AreFoundAnywhereButNotAcrossAForeignSlave)
{
    const PlaceCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(segment_body(c.bus), {eni_entry(kCouplerAt), eni_entry(kAi),
                                                        hot(kDi, true), hot(kDo, false)}));
    EXPECT_EQ(recovery_scan(), TARN_S_OK);
    EXPECT_EQ(placed(), c.placed);
    const std::vector<TARN_EVENT> events = take_events();
    EXPECT_EQ(with_code(events, 0x1028000A).size(), c.unknown_events);
    // Missing members leave the configuration valid; unknown slaves on the bus do not.
    const auto valid = with_code(events, 0x40280005);
    EXPECT_EQ(valid.size(), c.unknown_events == 0 ? 1u : 0u);
    if (!valid.empty()) {
        const bool group_found = c.placed.size() == 4;
        EXPECT_EQ(valid[0].p3, group_found ? 2u : 0u) << "hot-plug slaves found";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bus, GroupPlaces,
    ::testing::Values(
        PlaceCase{"GroupLast", {kCouplerAt, kAi, kDi, kDo}, {0, 1, 2, 3}, 0},
        PlaceCase{"GroupBeforeAMandatorySlave", {kCouplerAt, kDi, kDo, kAi}, {0, 2, 3, 1}, 0},
        PlaceCase{"GroupPulled", {kCouplerAt, kAi}, {0, 1}, 0},
        PlaceCase{"ForeignSlaveInside",
                  {kCouplerAt, kAi, kDi, kForeign, kDo},
                  {0, 1, kUnknown, kUnknown, kUnknown},
                  3}),
    [](const ::testing::TestParamInfo<PlaceCase>& c) { return std::string(c.param.name); });

// Two groups of one digital input each, told apart by the station alias register (7 and 9); on
// the bus they stand the other way round. Every check of a bus slave after its first read in a
// scan is answered from what the scan keeps; the next scan reads again.
TEST_F(Identification, TheAliasRegisterIsReadOncePerBusSlaveAndScan)
{
    const Placed first{"di_a", kDigitalIn, 1003, 2001, "AliasRegister=\"9\""};
    const Placed second{"di_b", kDigitalIn, 1004, 2002, "AliasRegister=\"7\""};
    ASSERT_NO_FATAL_FAILURE(start(segment_body({kCouplerAt, first, second}),
                                  {eni_entry(kCouplerAt),
                                   hot(first, true, identification(kStationAlias, 7)),
                                   hot(second, true, identification(kStationAlias, 9))},
                                  "topology.forcefullvalidation=1\n"));
    for (int scan = 0; scan < 2; ++scan) {
        SCOPED_TRACE(scan);
        take_datagrams();
        EXPECT_EQ(recovery_scan(), TARN_S_OK);
        EXPECT_EQ(placed(), (std::vector<std::uint16_t>{0, 2, 1}));
        EXPECT_EQ(count(take_datagrams(), kAprd, kStationAlias), 2u);
        EXPECT_TRUE(with_code(take_events(), 0x1028000A).empty());
    }
}

// Two groups of one digital input each, told apart by the alias in their SII word 4 (7 and 9),
// stand the other way round on the bus. An alias alone is checked by running its commands on the
// EEPROM interface; a wrong alias is read again until the commands' time is over (3 s).
TEST_F(Identification, GroupsToldApartByTheirSiiAliasRunTheirCommands)
{
    const Placed first{"di_a", kDigitalIn, 1003, 2001, "Alias=\"9\""};
    const Placed second{"di_b", kDigitalIn, 1004, 2002, "Alias=\"7\""};
    EniSlave a = hot(first, true);
    a.attributes += " Alias=\"7\"";
    EniSlave b = hot(second, true);
    b.attributes += " Alias=\"9\"";
    ASSERT_NO_FATAL_FAILURE(
        start(segment_body({kCouplerAt, first, second}), {eni_entry(kCouplerAt), a, b}));
    take_datagrams();
    EXPECT_EQ(recovery_scan(), TARN_S_OK);
    EXPECT_EQ(placed(), (std::vector<std::uint16_t>{0, 2, 1}));
    // SII word 4 asked for: di_a's check at both places, di_b's at the first.
    std::size_t word4 = 0;
    for (const Datagram& d : take_datagrams()) {
        word4 += d.command == kApwr && d.ado == 0x0502 &&
                 d.data == Bytes{0x00, 0x01, 0x04, 0x00, 0x00, 0x00};
    }
    EXPECT_EQ(word4, 3u);
    EXPECT_TRUE(with_code(take_events(), 0x1028000A).empty());
}

// Checks that cannot start: no out, a slave without identification, a mask without the method
// that the slave's identification needs (an alias alone is checked by its commands).
TEST_F(Identification, ChecksThatCannotStartAreRefused)
{
    const Placed alias{"di", kDigitalIn, 1003, 2001, ""};
    const Placed drive{"drive", kDrive, 1004, 5001, ""};
    EniSlave by_alias = eni_entry(alias);
    by_alias.attributes = "Alias=\"5\"";
    EniSlave by_register = eni_entry(drive);
    by_register.info = identification(kStationAlias, 6);
    ASSERT_NO_FATAL_FAILURE(start(segment_body({kCouplerAt, alias, drive}),
                                  {eni_entry(kCouplerAt), by_alias, by_register}));
    struct Case {
        const char* what;
        std::uint16_t index;
        std::uint32_t mask;
        bool with_out;
        TARN_RESULT result;
    };
    for (const Case& c : {Case{"no identification", 0, 0xF, true, TARN_E_INVALID_SLAVE_INDEX},
                          Case{"no out", 2, 0xE, false, TARN_E_INVALID_POINTER},
                          Case{"commands not asked for", 1, 0xE, true, TARN_E_NO_CONTENT},
                          Case{"another kind asked for", 2, 0x4, true, TARN_E_NO_CONTENT}}) {
        SCOPED_TRACE(c.what);
        work([&](TARN_ENV* work) {
            TARN_ASYNC_REQUEST* request = nullptr;
            EXPECT_EQ(service_call(work, SVC_EXPLICIT_CHECK, c.index, std::uint32_t{0},
                                   std::uint16_t{1}, c.with_out ? &request : nullptr, c.mask),
                      c.result);
            EXPECT_EQ(request, nullptr);
            std::uint8_t found = 0xEE;
            EXPECT_EQ(service_call(work, SVC_EXPLICIT_GET_RESULT, c.index, std::uint32_t{0},
                                   std::uint16_t{1}, &found),
                      TARN_E_INVALID_ARGUMENTS)
                << "a refused check leaves no result";
        });
    }
}

// The device ID request: the ID shows after a delay, another one shows, or none ever does; then
// the check gives up once its time is over (3 s, the ENI giving none) and the group stays unknown.
// A poll whose transfer fails (its frame and the scheduler's three resends unanswered) ends the
// check at once.
struct DeviceIdCase {
    const char* name;
    const char* device_id; // of the segment's slave
    bool found;
    bool times_out; // a wrong ID ends the check at once, a missing one only with its time
    bool poll_lost; // the segment loses the four frames of one poll
};

// The scheduler's resend events (0x20030018, p1 the resends left) raised on RT.
TARN_RESULT record_resend(TARN_ENV*, void* context, std::uint32_t code, std::uint32_t p1,
                          std::uint32_t p2, std::uint32_t p3)
{
    if (code == 0x20030018u) {
        auto* raised = static_cast<RaisedEvents*>(context);
        const std::lock_guard<std::mutex> guard(raised->lock);
        raised->events.push_back({code, p1, p2, p3});
    }
    return TARN_S_OK;
}

class DeviceId : public Identification, public ::testing::WithParamInterface<DeviceIdCase> {
protected:
    TARN_RESULT record_resends()
    {
        return master_.rt([this](TARN_ENV* rt) {
            env_register_handler(rt, SVC_EVENTHANDLER_RAISE, record_resend, &resends_, 250);
        });
    }

    void TearDown() override
    {
        if (master_.handle() != 0) {
            master_.rt([this](TARN_ENV* rt) {
                env_unregister_handler(rt, SVC_EVENTHANDLER_RAISE, record_resend, &resends_);
            });
        }
        Identification::TearDown();
    }

    // Whether the scheduler has resent a frame for the last time (no resend left) since the last
    // call: its transfer fails when that frame goes unanswered too.
    bool last_resend_seen()
    {
        for (const TARN_EVENT& resend : resends_.take()) {
            if (resend.p1 == 0) {
                return true;
            }
        }
        return false;
    }

    // The master's local time, in which the check counts its time-out: it advances by a cycle
    // per cycle, so the cycles a loaded machine misses make it run slow against the wall clock.
    std::uint64_t local_time()
    {
        std::uint64_t now = 0;
        EXPECT_EQ(master_.rt([&now](TARN_ENV* rt) {
            EXPECT_EQ(service_call(rt, SVC_SYSTIME_GET_LOCAL_TIME, &now), TARN_S_OK);
        }),
                  TARN_S_OK);
        return now;
    }

    RaisedEvents resends_;
};

TEST_P(DeviceId, IsWaitedForUntilTheCheckTimesOut)
{
    const DeviceIdCase& c = GetParam();
    // A slave with an application of its own (one in device emulation leaves ID requests alone).
    const bool answers = std::string(c.device_id) != "none";
    const Placed drive{"drive", kDrive, 1003, 5001,
                       std::string("DeviceId=\"") + c.device_id + "\"" +
                           (answers ? " DeviceIdDelay=\"20\"" : "")};
    // Frame 300 and the three after it are polls: the scan has read every SII within its first
    // few dozen frames and polls several times a millisecond.
    std::string faults;
    for (int frame = 300; c.poll_lost && frame < 304; ++frame) {
        faults += "<DropFrame Frame=\"" + std::to_string(frame) + "\"/>";
    }
    ASSERT_NO_FATAL_FAILURE(
        start(segment_body({kCouplerAt, drive}) +
                  (faults.empty() ? "" : "<Faults>" + faults + "</Faults>\n"),
              {eni_entry(kCouplerAt), hot(drive, true, identification(0x0134, 5))}));
    ASSERT_EQ(record_resends(), TARN_S_OK);
    // A loaded machine may keep the segment's answers away for as long as a transfer waits for
    // them with its resends (200 ms); a scan that went to a last resend, where the case loses no
    // frame, is made again, at most twice.
    bool resent = false;
    for (int scan = 0; scan < 3; ++scan) {
        SCOPED_TRACE(scan);
        take_datagrams();
        last_resend_seen();
        // In the master's time, as the check counts its own.
        const std::uint64_t began = local_time();
        EXPECT_EQ(recovery_scan(), TARN_S_OK);
        const std::chrono::nanoseconds took(local_time() - began);
        const std::vector<Datagram> sent = take_datagrams();
        resent = last_resend_seen();
        std::size_t requests = 0;
        for (const Datagram& d : sent) {
            requests += d.command == kApwr && d.ado == kAlControl && d.data == Bytes{0x21, 0x00};
        }
        // One request per scan: the hot-plug check finds what the scan's own check read.
        EXPECT_EQ(requests, 1u);
        EXPECT_GT(count(sent, kAprd, kAlStatus), 1u) << "the ID-loaded bit is polled";
        if (resent && !c.poll_lost) {
            continue;
        }
        EXPECT_EQ(placed(), (std::vector<std::uint16_t>{0, c.found ? std::uint16_t{1} : kUnknown}));
        if (c.times_out) {
            EXPECT_GE(took, std::chrono::milliseconds(2900));
        } else {
            EXPECT_LT(took, std::chrono::milliseconds(2900));
        }
        break;
    }
    EXPECT_EQ(resent, c.poll_lost) << "a poll was resent for the last time";
}

INSTANTIATE_TEST_SUITE_P(Answers, DeviceId,
                         ::testing::Values(DeviceIdCase{"ShownLate", "5", true, false, false},
                                           DeviceIdCase{"OtherValue", "6", false, false, false},
                                           DeviceIdCase{"NeverShown", "none", false, true, false},
                                           DeviceIdCase{"PollLost", "none", false, false, true}),
                         [](const ::testing::TestParamInfo<DeviceIdCase>& c) {
                             return std::string(c.param.name);
                         });

// The identification's commands take the Retries of the slave's own AL-control write of its IP
// transition (3 when the ENI has none): a register read that the drive never answers is sent
// that many times.
constexpr std::uint16_t kDrivePosition = 0xFFFF; // auto-increment address of bus position 1
constexpr std::uint16_t kIdentityRegister = 0x0E00;

TARN_RESULT lose_identity_reads(TARN_ENV*, void*, TARN_FRAME_BUFFER* chain, std::uint8_t*)
{
    namespace wire = tarn::base;
    std::uint8_t* frame = chain != nullptr ? chain->data : nullptr;
    std::size_t at = wire::FRAME_HEADER_SIZE;
    while (frame != nullptr && at + wire::DATAGRAM_OVERHEAD <= chain->length) {
        const std::uint16_t word = wire::load_u16(&frame[at + wire::DATAGRAM_LENGTH_OFFSET]);
        const std::size_t length = word & wire::DATAGRAM_LENGTH_MASK;
        if (at + wire::DATAGRAM_OVERHEAD + length > chain->length) {
            break;
        }
        // Each of the two slaves counts the position up on its way back.
        if (frame[at] == kAprd &&
            wire::load_u16(&frame[at + 2]) == static_cast<std::uint16_t>(kDrivePosition + 2) &&
            wire::load_u16(&frame[at + 4]) == kIdentityRegister) {
            wire::store_u16(&frame[at + wire::DATAGRAM_HEADER_SIZE + length], 0);
        }
        if ((word & 0x8000u) == 0) {
            break;
        }
        at += wire::DATAGRAM_OVERHEAD + length;
    }
    return TARN_E_GENERAL; // the router goes on with the frame
}

TEST_F(Identification, TheCommandsTakeTheRetriesOfTheSlavesOwnAlControlWrite)
{
    const Placed drive{"drive", kDrive, 1003, 5001, ""};
    struct Case {
        const char* name;
        std::string init_commands;
        std::size_t reads;
    };
    const std::string ip_write =
        "<InitCmds><InitCmd><Transition>IP</Transition><Comment>set device state to PREOP"
        "</Comment><Cmd>5</Cmd><Adp>1003</Adp><Ado>288</Ado><Data>0200</Data><Retries>5"
        "</Retries></InitCmd></InitCmds>";
    const Case cases[] = {{"without an IP write", "", 3}, {"with Retries 5", ip_write, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EniSlave configured = hot(drive, true, identification(kIdentityRegister, 5));
        configured.body = c.init_commands;
        ASSERT_NO_FATAL_FAILURE(
            start(segment_body({kCouplerAt, drive}), {eni_entry(kCouplerAt), configured}));
        ASSERT_EQ(master_.rt([](TARN_ENV* rt) {
            env_implement(rt, SVC_ROUTER_FILTER_INCOMING, lose_identity_reads, nullptr);
        }),
                  TARN_S_OK);
        take_datagrams();
        EXPECT_EQ(recovery_scan(), TARN_S_OK);
        std::size_t reads = 0;
        for (const Datagram& d : take_datagrams()) {
            reads += d.command == kAprd && d.adp == kDrivePosition && d.ado == kIdentityRegister;
        }
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(placed(), (std::vector<std::uint16_t>{0, kUnknown}));
        TearDown(); // the filter goes with the master
    }
}

// A new configuration loaded while a device ID request waits for an answer that never comes:
// the old records go only once the check has let go of them (AddressSanitizer sees to that).
TEST_F(Identification, AConfigurationLoadDuringACheckWaitsForIt)
{
    const Placed drive{"drive", kDrive, 1003, 5001, "DeviceId=\"none\""};
    const std::vector<EniSlave> configured = {eni_entry(kCouplerAt),
                                              hot(drive, true, identification(0x0134, 5))};
    ASSERT_NO_FATAL_FAILURE(start(segment_body({kCouplerAt, drive}), configured));
    take_datagrams();
    std::thread scan([this] { recovery_scan(); });
    EXPECT_TRUE(await_id_request()) << "the device ID was asked for";
    const std::string text = eni(configured);
    std::uint32_t identifier = 0;
    EXPECT_EQ(TarnLoadConfigFromString(handle(), text.data(),
                                       static_cast<std::uint32_t>(text.size()), 1, &identifier),
              TARN_S_OK);
    scan.join();
    // The new configuration's record is there: a check without a method is refused for that.
    work([](TARN_ENV* work) {
        TARN_ASYNC_REQUEST* request = nullptr;
        EXPECT_EQ(service_call(work, SVC_EXPLICIT_CHECK, std::uint16_t{1}, std::uint32_t{0},
                               std::uint16_t{1}, &request, std::uint32_t{0}),
                  TARN_E_NO_CONTENT);
    });
}

// The alias commands on the EEPROM interface of a slave that ignores one kind of access there: a
// check sends the command that meets it once more per retry the INI file allows ("0" sends it
// once), the read retries for the reads and the write retries for the write, and then fails.
// The check is made while a scan waits for a device ID that never comes, so that the scan's table
// places the slave; the fault starts once the scan has read every SII (within its first few dozen
// frames; the device ID is then polled several times a millisecond).
struct RetriesCase {
    const char* name;
    const char* access; // that the slave ignores at 0x0502
    const char* settings;
    std::uint8_t command; // that meets it: the idle read (2 bytes) or the request of word 4
    std::size_t sent;     // its issues (the scheduler resending a lost frame is none)
};

// The sends of the alias command and the answers to it that the master took in time (on RT, as
// its frame's owner checked them), in their order: 'S' a send, 'A' an answer.
struct AliasExchanges {
    std::mutex lock;
    std::uint8_t command = 0; // the alias command the case counts (kAprd or kApwr)
    std::string seen;
};

// Whether a datagram is the alias command that meets the fault: the scan's EEPROM requests read
// 14 bytes there and ask for other words. A send addresses the third slave (-2); its answer comes
// back with the address counted up by the three slaves it passed.
bool is_alias_command(const Datagram& d, std::uint8_t command, std::uint16_t adp)
{
    const Bytes word4{0x00, 0x01, 0x04, 0x00, 0x00, 0x00};
    const bool alias_command = command == kAprd ? d.data.size() == 2 : d.data == word4;
    return d.command == command && d.ado == 0x0502 && d.adp == adp && alias_command;
}

void note_alias_commands(AliasExchanges& exchanges, TARN_FRAME_BUFFER* chain, std::uint16_t adp,
                         char mark)
{
    mcmd_test::SentFrames frame;
    mcmd_test::record_send(nullptr, &frame, 0, chain);
    const std::lock_guard<std::mutex> guard(exchanges.lock);
    for (const Datagram& d : mcmd_test::take_datagrams(frame)) {
        if (is_alias_command(d, exchanges.command, adp)) {
            exchanges.seen += mark;
        }
    }
}

TARN_RESULT note_alias_send(TARN_ENV*, void* context, std::uint32_t, TARN_FRAME_BUFFER* chain)
{
    note_alias_commands(*static_cast<AliasExchanges*>(context), chain, 0xFFFE, 'S');
    return TARN_S_OK;
}

TARN_RESULT note_alias_answer(TARN_ENV*, void* context, TARN_TRANSFER*, TARN_FRAME_BUFFER* chain)
{
    note_alias_commands(*static_cast<AliasExchanges*>(context), chain, 0x0001, 'A');
    return TARN_S_OK;
}

// The issues of the command: each ends with its answer, or with a failed transfer once its frame
// and the scheduler's three resends went unanswered. A frame that a loaded machine kept from its
// answer's time is resent by the scheduler within the same issue.
std::size_t issues(const std::string& seen)
{
    std::size_t issued = 0;
    std::size_t unanswered = 0;
    for (const char mark : seen) {
        if (mark == 'A' || ++unanswered == 4) {
            ++issued;
            unanswered = 0;
        }
    }
    return issued + (unanswered != 0 ? 1 : 0);
}

class AliasRetries : public Identification, public ::testing::WithParamInterface<RetriesCase> {
protected:
    TARN_RESULT note_exchanges(std::uint8_t command)
    {
        exchanges_.command = command;
        return master_.rt([this](TARN_ENV* rt) {
            env_register_handler(rt, SVC_NETDRV_SEND, note_alias_send, &exchanges_, 250);
            env_register_handler(rt, SVC_ROUTER_FRAME_CHECK, note_alias_answer, &exchanges_, 250);
        });
    }

    void TearDown() override
    {
        if (master_.handle() != 0) {
            master_.rt([this](TARN_ENV* rt) {
                env_unregister_handler(rt, SVC_NETDRV_SEND, note_alias_send, &exchanges_);
                env_unregister_handler(rt, SVC_ROUTER_FRAME_CHECK, note_alias_answer, &exchanges_);
            });
        }
        Identification::TearDown();
    }

    std::string exchanges()
    {
        const std::lock_guard<std::mutex> guard(exchanges_.lock);
        return exchanges_.seen;
    }

    AliasExchanges exchanges_;
};

constexpr std::size_t kFaultFrame = 150;

TEST_P(AliasRetries, CountTheResendsOfTheCommandThatIsNotAnswered)
{
    const RetriesCase& c = GetParam();
    const Placed drive{"drive", kDrive, 1003, 5001, "DeviceId=\"none\""};
    const Placed di{"di", kDigitalIn, 1004, 2001, "Alias=\"7\""};
    EniSlave by_alias = eni_entry(di);
    by_alias.attributes = "Alias=\"7\"";
    const std::string fault = std::string("<Faults><IgnoreRegister Slave=\"di\" ") +
                              "Address=\"0x0502\" Access=\"" + c.access + "\" Frame=\"" +
                              std::to_string(kFaultFrame) + "\"/></Faults>\n";
    ASSERT_NO_FATAL_FAILURE(
        start(segment_body({kCouplerAt, drive, di}) + fault,
              {eni_entry(kCouplerAt), hot(drive, true, identification(0x0134, 5)), by_alias},
              c.settings));
    ASSERT_EQ(note_exchanges(c.command), TARN_S_OK);
    take_datagrams();
    std::thread scan([this] { recovery_scan(); });
    const bool waiting = await_id_request(kFaultFrame + 20);
    EXPECT_TRUE(waiting) << "the scan waits for the device ID";
    RunEnd end;
    std::future<TARN_RESULT> ended = end.result.get_future();
    const bool checked = start_check(2, 2, end) &&
                         ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The scan is called off, as auto-recovery does.
    work([](TARN_ENV* work) { service_broadcast(work, SVC_AUTORECOVERY_EVT_ABORT); });
    scan.join();
    ASSERT_TRUE(checked);
    EXPECT_EQ(ended.get(), TARN_E_FRAME_INTERNAL_DATA);
    const std::string seen = exchanges();
    EXPECT_EQ(issues(seen), c.sent) << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, AliasRetries,
    ::testing::Values(RetriesCase{"ReadDefault", "read", "", kAprd, 3},
                      RetriesCase{"ReadNone", "read", "ss.eeprom.read_retries=0\n", kAprd, 1},
                      RetriesCase{"ReadFive", "read", "ss.eeprom.read_retries=5\n", kAprd, 5},
                      RetriesCase{"WriteNone", "write", "ss.eeprom.write_retries=0\n", kApwr, 1},
                      RetriesCase{"WriteFive", "write", "ss.eeprom.write_retries=5\n", kApwr, 5}),
    [](const ::testing::TestParamInfo<RetriesCase>& c) { return std::string(c.param.name); });

} // namespace
