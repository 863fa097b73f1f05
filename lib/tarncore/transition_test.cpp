// The transition module on a master of the whole library, connected to a simulated segment of
// three slaves without outputs (coupler, digital input, analog input) and configured by an ENI
// written as a configuration tool writes it: the passes that cyclic operation's recovery beat
// starts bring the slaves from nothing to OPERATIONAL and back to INIT with the ENI's init
// commands in their order; failed commands fail their step and their pass; the lock after
// failed attempts, the abort, the secondary role and the refused requests.
//
// The bus scan that tells the slave module where each slave sits and what state it reports is
// stood in for by a small scan of the test's own on the work executor: every configured slave
// i is taken to sit at bus position i, and its AL status is read there before every pass.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/executor_test_support.h"
#include "lib/tarncore/mastercommand_test_support.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "master/autorecovery/autorecovery_services.h"
#include "pktdrv/pktdrv.h"
#include "slaves/slave/slave_services.h"
#include "tests/master_test_support.h"
#include "topology/transition/transition.h"
#include "transport/commands/commands_services.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/router_services.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

inline constexpr TaskService<0x7B0041> kRunHere{};
inline constexpr TaskService<0x7B0042> kScanAnswer{};

// ---------------------------------------------------------------------------------------------
// The stand-in scan

struct ScanSlot {
    TARN_ASYNC_REQUEST* transfer;
    TARN_COMMAND* command;
    std::uint8_t al[2];
    std::uint16_t wkc;
};

struct StandInScan {
    TARN_ASYNC_REQUEST* request = nullptr;
    std::uint16_t count = 0;
    std::uint16_t pending = 0;
    ScanSlot slots[8] = {};
};

StandInScan g_scan;
std::atomic<TARN_ENV*> g_master{nullptr};
std::atomic<TARN_ENV*> g_work{nullptr};

constexpr TARN_TASK_DESC kScanAnswerDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                            kScanAnswer.id};

TARN_RESULT scan_answer(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t)
{
    if (--g_scan.pending != 0) {
        return TARN_S_OK;
    }
    for (std::uint16_t i = 0; i < g_scan.count; ++i) {
        ScanSlot& slot = g_scan.slots[i];
        std::uint16_t address = 0;
        service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, i, &address);
        const bool found = slot.wkc != 0;
        const auto position = static_cast<std::int16_t>(found ? i : -1);
        service_call(env, SVC_SLAVE_SET_POSITION, i, position,
                     static_cast<std::int16_t>(found ? 0 : -1), position);
        service_call(env, SVC_SLAVE_SET_ONLINE_STATE, address,
                     found ? std::uint32_t{slot.al[0]} : 0u);
        service_call(env, SVC_SCHEDULER_COMMAND_FREE, slot.command);
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, slot.transfer);
        slot = ScanSlot{};
    }
    TARN_ASYNC_REQUEST* request = g_scan.request;
    g_scan.request = nullptr;
    asyncreq_complete(env, request, TARN_S_OK);
    return TARN_S_OK;
}

// Before the state machine (priority above its 127): reads every slave's AL status.
TARN_RESULT scan_start(TARN_ENV* env, void*, TARN_ASYNC_REQUEST** slot)
{
    if (g_scan.request != nullptr ||
        TARN_FAILED(service_call(env, SVC_SLAVE_GET_COUNT, &g_scan.count)) || g_scan.count == 0) {
        return TARN_S_OK;
    }
    TARN_ASYNC_REQUEST* record = nullptr;
    if (TARN_FAILED(service_call(env, SVC_ASYNCREQ_CREATE, &record)) ||
        TARN_FAILED(asyncreq_set_completion(record, nullptr, 0, &g_scan.request))) {
        return TARN_E_NO_MEMORY;
    }
    *slot = g_scan.request;
    g_scan.pending = g_scan.count;
    for (std::uint16_t i = 0; i < g_scan.count; ++i) {
        ScanSlot& scan = g_scan.slots[i];
        const std::uint32_t address = 0x0130u << 16 | static_cast<std::uint16_t>(-i);
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, &scan.transfer), TARN_S_OK);
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_COMMAND_CREATE, address, TARN_COMMAND_TYPE{1}, 2u,
                               &scan.command),
                  TARN_S_OK);
        service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, scan.command, scan.al);
        service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, scan.command, &scan.wkc);
        service_call(env, SVC_ASYNCREQ_ADD_TASK, scan.transfer, &kScanAnswerDesc,
                     std::uintptr_t{0});
        service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(scan.command), &scan.transfer);
    }
    return TARN_S_PENDING;
}

// The slave init command (fixed address << 16 | ADO) that the stand-in of a subscriber of the
// commands refuses to prepare, as the distributed clocks refuse when memory runs out; 0 none.
std::atomic<std::uint32_t> g_refused_command{0};

TARN_RESULT refuse_command(TARN_ENV*, void*, std::uint16_t address, std::uint8_t, std::uint16_t ado,
                           std::uint8_t*, std::uint32_t, TARN_ASYNC_REQUEST**)
{
    return g_refused_command.load() == (std::uint32_t{address} << 16 | ado)
               ? TARN_E_GENERAL
               : TARN_E_NOT_IMPLEMENTED;
}

// Every frame the master hands the driver.
mcmd_test::SentFrames g_sent;

// A slave that lies to the reads by position (the scan's) while the test says so: the position
// it sits at, the register (its AL status 0x0130 shows the state g_lie_state, its station address
// 0x0010 another value at every read). The answer's auto-increment address has been raised by
// every slave of the segment (g_lie_slaves) on its way.
std::atomic<int> g_lie_position{-1};
std::atomic<int> g_lie_slaves{5};
std::atomic<std::uint16_t> g_lie_register{0x0130};
std::atomic<std::uint8_t> g_lie_state{1};
std::atomic<int> g_lies{0};
// While set, every BRD comes back with a working counter one more or one less than its own.
std::atomic<bool> g_count_lies{false};

// The router's filter of received frames (no module serves it): the lie goes into the answers
// of APRD of that register at that position; an error lets the router process the frame.
TARN_RESULT lie_in_answers(TARN_ENV*, void*, TARN_FRAME_BUFFER* chain, std::uint8_t*)
{
    namespace wire = tarn::base;
    const int position = g_lie_position.load();
    if ((position < 0 && !g_count_lies.load()) || chain == nullptr || chain->data == nullptr) {
        return TARN_E_GENERAL;
    }
    std::size_t at = wire::FRAME_HEADER_SIZE;
    while (at + wire::DATAGRAM_OVERHEAD <= chain->length) {
        std::uint8_t* datagram = chain->data + at;
        const std::uint16_t word = wire::load_u16(datagram + wire::DATAGRAM_LENGTH_OFFSET);
        const std::size_t length = word & wire::DATAGRAM_LENGTH_MASK;
        if (at + wire::DATAGRAM_OVERHEAD + length > chain->length) {
            break;
        }
        const auto adp = wire::load_u16(datagram + wire::DATAGRAM_ADDRESS_OFFSET);
        const auto ado = wire::load_u16(datagram + wire::DATAGRAM_ADDRESS_OFFSET + 2);
        std::uint8_t* data = datagram + wire::DATAGRAM_HEADER_SIZE;
        if (g_count_lies.load() && datagram[wire::DATAGRAM_CMD_OFFSET] == 7) {
            std::uint8_t* wkc = data + length;
            const int told = ++g_lies;
            wire::store_u16(
                wkc, static_cast<std::uint16_t>(wire::load_u16(wkc) + ((told & 1) != 0 ? 1 : -1)));
        }
        if (datagram[wire::DATAGRAM_CMD_OFFSET] == 1 && ado == g_lie_register.load() &&
            adp == static_cast<std::uint16_t>(g_lie_slaves.load() - position)) {
            const int told = ++g_lies;
            if (ado == 0x0130 && length >= 1) {
                data[0] = static_cast<std::uint8_t>((data[0] & 0xF0) | g_lie_state.load());
            } else if (length >= 2) {
                wire::store_u16(data, static_cast<std::uint16_t>(0x2000 + told));
            }
        }
        if ((word & wire::DATAGRAM_MORE_FOLLOWS) == 0) {
            break;
        }
        at += wire::DATAGRAM_OVERHEAD + length;
    }
    return TARN_E_GENERAL;
}

TARN_RESULT note_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t classes,
                          std::uint32_t)
{
    if ((classes & TARN_EXECUTOR_RT) != 0) {
        EXPECT_EQ(
            env_register_handler(executor, SVC_NETDRV_SEND, mcmd_test::record_send, &g_sent, 250),
            TARN_S_OK);
        EXPECT_EQ(env_implement(executor, SVC_ROUTER_FILTER_INCOMING, lie_in_answers, nullptr),
                  TARN_S_OK);
    }
    if ((classes & TARN_EXECUTOR_WORK) != 0) {
        g_work.store(executor);
        EXPECT_EQ(env_register_handler(executor, SVC_TRANSITION_BEFORE_INIT_COMMAND, refuse_command,
                                       nullptr, 200),
                  TARN_S_OK);
        EXPECT_EQ(env_implement(executor, kScanAnswer, scan_answer, nullptr), TARN_S_OK);
        EXPECT_EQ(
            env_register_handler(executor, SVC_AUTORECOVERY_EVT_START, scan_start, nullptr, 200),
            TARN_S_OK);
    }
    return env_implement(executor, kRunHere, executor_call_run, nullptr);
}

TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master.store(master);
    // After the registrar has installed the modules' handlers (62): the recovery's start event is
    // declared by then.
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, note_executor, nullptr,
                                50);
}

// A clock of the validation time-outs that runs half a second per reading.
std::atomic<std::uint64_t> g_clock{0};
std::uint64_t fast_clock()
{
    return g_clock.fetch_add(500000000u) + 500000000u;
}

using tarn_test::read_file;
using tarn_test::replaced;

constexpr std::uint16_t kCoupler = 1001;
constexpr std::uint16_t kAi = 1003;

class TransitionOnAMaster : public ::testing::Test {
protected:
    // The master on the segment (with the fault lines given), the ENI loaded and cyclic
    // operation started.
    void start(const std::string& eni, const std::string& faults = "",
               const std::string& master_lines = "", std::uint32_t cycle_us = 1000)
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_transm_" + std::to_string(::getpid()));
        tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        std::ofstream(folder_ / "three.xml")
            << "<Segment Name=\"three\">\n"
               "  <Slave Name=\"coupler\" Esi=\"tarn-couplers.xml\" Device=\"TN-EC1100\" "
               "Serial=\"7001\"/>\n"
               "  <Slave Name=\"di\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DI2008\" "
               "Serial=\"7002\"/>\n"
               "  <Slave Name=\"ai\" Esi=\"tarn-analog-in.xml\" Device=\"TN-AI3004\" "
               "Serial=\"7003\"/>\n"
            << (faults.empty() ? "" : "  <Faults>\n" + faults + "  </Faults>\n") << "</Segment>\n";
        start_on(folder_ / "three.xml", eni, master_lines, cycle_us);
    }

    // The master on the example segment "basic" (with the fault lines given) and the example ENI.
    void start_basic(const std::string& faults, const std::string& master_lines = "")
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_transm_" + std::to_string(::getpid()));
        tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        std::string segment = read_file(folder_ / "basic.xml");
        segment =
            replaced(segment, "</Segment>", "  <Faults>\n" + faults + "  </Faults>\n</Segment>");
        std::ofstream(folder_ / "basic.xml") << segment;
        start_on(folder_ / "basic.xml",
                 read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml"), master_lines);
    }

    void start_on(const fs::path& segment, const std::string& eni, const std::string& master_lines,
                  std::uint32_t cycle_us = 1000)
    {
        trace_ = (folder_ / "trace.txt").string();
        whole_.start("TransM", note_master,
                     "[TransM]\ntrace.eh.file=" + trace_ + "\ntrace.eh.capacity=1024\n" +
                         master_lines);
        master_ = g_master.load();
        ASSERT_NE(master_, nullptr);
        const std::string adapter = "sim:" + segment.string();
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(whole_.handle(), 0, wide.c_str(), nullptr, 0), TARN_S_OK);
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(whole_.handle(), eni.data(),
                                           static_cast<std::uint32_t>(eni.size()), 1, &identifier),
                  TARN_S_OK);
        ASSERT_EQ(TarnStartCyclicOperation(whole_.handle(), cycle_us, 0, 0), TARN_S_OK);
    }

    static std::string three_eni()
    {
        return read_file(fs::path(TARN_TESTDATA_DIR) / "transition_three.xml");
    }

    void TearDown() override
    {
        g_refused_command.store(0);
        mcmd_test::take_datagrams(g_sent);
        if (whole_.handle() != 0) {
            TarnStopCyclicOperation(whole_.handle());
        }
        whole_.stop();
        if (HasFailure()) {
            // What the master said, for the reader of a failure.
            const std::string text = read_file(trace_);
            std::cerr << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
        }
        fs::remove_all(folder_);
    }

    // Whether the master's trace comes to hold the text within 15 s (read every 100 ms: the file
    // grows with every cycle's events).
    bool trace_comes_to_hold(const std::string& text)
    {
        for (int i = 0; i < 150; ++i) {
            if (read_file(trace_).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The trace's lines once the master has gone, with the text after the event code's columns.
    std::vector<std::string> stop_and_trace()
    {
        TarnStopCyclicOperation(whole_.handle());
        EXPECT_EQ(whole_.free_master(), TARN_S_OK);
        std::vector<std::string> lines;
        std::istringstream in(read_file(trace_));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    static std::size_t count(const std::vector<std::string>& lines, const std::string& text)
    {
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
            }));
    }

    std::uint8_t master_state()
    {
        std::uint8_t state = 0xEE;
        EXPECT_EQ(TarnGetMasterState(whole_.handle(), &state), TARN_S_OK);
        return state;
    }

    bool all_slaves_in(std::uint8_t wanted, std::uint16_t slaves = 3)
    {
        for (std::uint16_t i = 0; i < slaves; ++i) {
            std::uint8_t state = 0;
            if (TarnGetSlaveState(whole_.handle(), i, &state) != TARN_S_OK || state != wanted) {
                return false;
            }
        }
        return true;
    }

    std::uint8_t lock_of(std::uint16_t index)
    {
        std::uint8_t lock = 0xEE;
        run_on_executor(master_, kRunHere, TARN_EXECUTOR_WORK, [&](TARN_ENV* work) {
            EXPECT_EQ(service_call(work, SVC_TRANSITION_GET_SLAVE_LOCK_STATUS, index, &lock),
                      TARN_S_OK);
        });
        return lock;
    }

    // Waits until the coupler is locked after its one attempt (transition.slavetransitionattempts
    // 1), short of PRE-OP; the trace's lines once the master has gone.
    std::vector<std::string> coupler_failed_its_one_attempt()
    {
        EXPECT_TRUE(WholeMaster::wait_for([&] { return (lock_of(0) & 0x01) != 0; }))
            << int(lock_of(0));
        std::uint8_t state = 0;
        EXPECT_EQ(TarnGetSlaveState(whole_.handle(), 0, &state), TARN_S_OK);
        EXPECT_NE(state, 2);
        return stop_and_trace();
    }

    WholeMaster whole_;
    TARN_ENV* master_ = nullptr;
    fs::path folder_;
    std::string trace_;
};

// The commands the trace shows sent, in order: "<slave> <command> <from>-><to>".
std::vector<std::string> sends_of(const std::vector<std::string>& lines)
{
    std::vector<std::string> sends;
    const std::regex slave(R"(Send slave (\d+) init command (\d+) transition (\d+)->(\d+))");
    const std::regex master(
        R"(Send master init command (\d+) for slave (\d+) transition (\d+)->(\d+))");
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, slave)) {
            sends.push_back(match[1].str() + " " + match[2].str() + " " + match[3].str() + "->" +
                            match[4].str());
        } else if (std::regex_search(line, match, master)) {
            sends.push_back("M" + match[2].str() + " " + match[1].str() + " " + match[3].str() +
                            "->" + match[4].str());
        }
    }
    return sends;
}

std::size_t first_of(const std::vector<std::string>& sends, const std::string& entry)
{
    const auto at = std::find(sends.begin(), sends.end(), entry);
    return static_cast<std::size_t>(at - sends.begin());
}

TEST_F(TransitionOnAMaster, RequestedOperationalTakesThreePassesFromInitAndInitTakesThemBack)
{
    ASSERT_NO_FATAL_FAILURE(start(three_eni()));
    std::uint32_t status = 0;
    ASSERT_EQ(TarnGetBusStatus(whole_.handle(), &status), TARN_S_OK);
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 8), TARN_S_OK);
    std::uint8_t requested = 0;
    ASSERT_EQ(TarnGetMasterReqState(whole_.handle(), &requested), TARN_S_OK);
    EXPECT_EQ(requested, 8);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return master_state() == 8; }))
        << "master state " << int(master_state());
    EXPECT_TRUE(all_slaves_in(8));
    ASSERT_EQ(TarnGetBusStatus(whole_.handle(), &status), TARN_S_OK);
    EXPECT_EQ(status, 0u);
    for (std::uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lock_of(i), 0) << i;
    }
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 1), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return master_state() == 1 && all_slaves_in(1); }));

    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_EQ(count(lines, "init command status"), 0u) << "no command failed";
    EXPECT_EQ(count(lines, "Transition failed"), 0u);
    EXPECT_EQ(count(lines, "refused the state change"), 0u);
    // The counters that the slaves on their way up or down do not bring yet are not wrong.
    EXPECT_EQ(count(lines, "Wrong working counter"), 0u);
    const std::vector<std::string> sends = sends_of(lines);
    // Every slave climbs I -> P -> S -> O and comes back, each step with its state request.
    const auto at = [&](std::uint16_t address, int command, const char* step) {
        return first_of(sends,
                        std::to_string(address) + " " + std::to_string(command) + " " + step);
    };
    const auto first_step = [&](const std::string& step) {
        return static_cast<std::size_t>(
            std::find_if(sends.begin(), sends.end(),
                         [&](const std::string& send) { return send.ends_with(step); }) -
            sends.begin());
    };
    // The list of the coupler (no SyncManagers): 0 station address (IP), then per target state
    // its AL control write and check: 1, 2 PRE-OP; 3, 4 INIT; 5, 6 SAFE-OP; 7, 8 OP.
    for (const char* step : {"1->2", "2->4", "4->8", "8->1"}) {
        EXPECT_LT(first_step(step), sends.size()) << step;
    }
    EXPECT_LT(at(kCoupler, 0, "1->2"), at(kCoupler, 1, "1->2"));
    EXPECT_LT(at(kCoupler, 1, "1->2"), at(kCoupler, 2, "1->2"));
    EXPECT_LT(at(kCoupler, 5, "2->4"), sends.size());
    EXPECT_LT(at(kCoupler, 7, "4->8"), sends.size());
    EXPECT_LT(at(kCoupler, 3, "8->1"), sends.size());
    // The analog input's IP: station address, the mailbox SyncManagers, then AL control and its
    // check; its PS: process-data SyncManager and FMMU before AL control.
    EXPECT_LT(at(kAi, 0, "1->2"), at(kAi, 1, "1->2"));
    EXPECT_LT(at(kAi, 2, "1->2"), at(kAi, 5, "1->2"));
    EXPECT_LT(at(kAi, 5, "1->2"), at(kAi, 6, "1->2"));
    EXPECT_LT(at(kAi, 3, "2->4"), at(kAi, 9, "2->4"));
    // One state group at a time: the first PS command follows every slave's PRE-OP check, the
    // first SO command every SAFE-OP check.
    EXPECT_LT(at(kAi, 6, "1->2"), first_step("2->4"));
    EXPECT_LT(at(kCoupler, 2, "1->2"), first_step("2->4"));
    EXPECT_LT(at(kAi, 10, "2->4"), first_step("4->8"));
    EXPECT_LT(first_step("2->4"), first_step("4->8"));
    // The master's commands go once for all slaves: the broadcasts of II before the slaves',
    // the slave count of IP.
    EXPECT_EQ(count(lines, "Send master init command 3 for slave 65535 transition 1->2"), 1u);
    EXPECT_GE(count(lines, "Send master init command 0 for slave 65535 transition 1->1"), 1u);
    // Four passes moved somebody (N -> I, then three up), four more brought them down.
    EXPECT_GE(count(lines, "Transition succeeded"), 4u);
}

// Configuration tools write Requires on nearly every init command: a command that requires a
// frame of its own or the next cycle ends its batch, and the rest of the slave's list goes on
// from a task that runs later. With every command of the ENI so, the slaves climb to OP and come
// back to INIT as they do without.
class RequiringCommands : public TransitionOnAMaster,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(RequiringCommands, TakeTheSlavesToOperationalAndBack)
{
    const std::string eni =
        std::regex_replace(three_eni(), std::regex(R"((</Comment>\s*)<Cmd>)"),
                           std::string("$1<Requires>") + GetParam() + "</Requires><Cmd>");
    ASSERT_NE(eni, three_eni());
    ASSERT_NO_FATAL_FAILURE(start(eni));
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 8), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return master_state() == 8 && all_slaves_in(8); }))
        << "master state " << int(master_state());
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 1), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return master_state() == 1 && all_slaves_in(1); }));
    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_EQ(count(lines, "init command status"), 0u) << "no command failed";
    EXPECT_EQ(count(lines, "Transition failed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(CycleAndFrame, RequiringCommands, ::testing::Values("cycle", "frame"));

// On the way to INIT the master's broadcasts clear the slaves' SyncManagers before the slaves
// leave their state; what a slave's send mailbox area holds after that is no packet. The drive,
// slow to reach INIT, keeps its poll time running through that while: the master reads nothing
// there any more, so no stale bytes come back as packets of the drive.
TEST_F(TransitionOnAMaster, NoMailboxIsReadOnceItsSyncManagersAreCleared)
{
    ASSERT_NO_FATAL_FAILURE(
        start_basic("    <DelayStateChange Slave=\"drive\" Frames=\"400\" To=\"INIT\"/>\n"));
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 8), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return master_state() == 8 && all_slaves_in(8, 5); }))
        << "master state " << int(master_state());
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 1), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return master_state() == 1 && all_slaves_in(1, 5); }));
    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_EQ(count(lines, "Transition failed"), 0u);
    EXPECT_EQ(count(lines, "can't process incoming mailbox request"), 0u);
    EXPECT_EQ(count(lines, "mailbox ERR packet"), 0u);
    EXPECT_EQ(count(lines, "bad service counter"), 0u);
}

// A command that cannot be sent behind the others of its batch fails the slave's step with its
// error once they are back: the coupler's AL control write of IP (its command 1, after the
// station address) cannot be prepared, so its state check (command 2) never goes and the step
// and the pass fail.
TEST_F(TransitionOnAMaster, ACommandThatCannotBeSentFailsItsStepBehindTheOthersOfItsBatch)
{
    ASSERT_NO_FATAL_FAILURE(start(three_eni(), "", "transition.slavetransitionattempts=1\n"));
    g_refused_command.store(std::uint32_t{kCoupler} << 16 | 0x0120);
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 2), TARN_S_OK);
    const std::vector<std::string> lines = coupler_failed_its_one_attempt();
    const std::vector<std::string> sends = sends_of(lines);
    EXPECT_LT(first_of(sends, "1001 0 1->2"), sends.size());
    EXPECT_EQ(first_of(sends, "1001 1 1->2"), sends.size());
    EXPECT_EQ(first_of(sends, "1001 2 1->2"), sends.size()) << "nothing goes on without command 1";
    EXPECT_GE(count(lines, "Transition failed with error 0x8003"), 1u);
}

// A slave sees its init commands in the ENI's order, also where the ENI mixes position and
// station addresses as configuration tools do: the coupler's IP step writes its station address
// (APWR 0x0010), its AL control (FPWR 0x0120) and checks its AL status by position (APRD 0x0130).
TEST_F(TransitionOnAMaster, ASlavesCommandsGoOnTheWireInTheOrderOfTheEni)
{
    const std::string eni = replaced(three_eni(),
                                     "<Comment><![CDATA[check device state for PREOP]]></Comment>\n"
                                     "          <Cmd>4</Cmd>",
                                     "<Comment><![CDATA[check device state for PREOP]]></Comment>\n"
                                     "          <Cmd>1</Cmd>");
    ASSERT_NO_FATAL_FAILURE(start(eni));
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 2), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return master_state() == 2 && all_slaves_in(2); }));
    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_EQ(count(lines, "Transition failed"), 0u);
    // "<cmd> <adp> <ado>" in the order the datagrams left.
    std::vector<std::string> wire;
    for (const mcmd_test::Datagram& datagram : mcmd_test::take_datagrams(g_sent)) {
        wire.push_back(std::to_string(datagram.command) + " " + std::to_string(datagram.adp) + " " +
                       std::to_string(datagram.ado));
    }
    // From the station address on (the stand-in scan reads the AL status by position too).
    const auto station = std::find(wire.begin(), wire.end(), "2 0 16");
    ASSERT_NE(station, wire.end());
    const auto control = std::find(station, wire.end(), "5 1001 288");
    const auto check = std::find(station, wire.end(), "1 0 304");
    ASSERT_NE(check, wire.end());
    EXPECT_LT(control, check) << "the check of the state went before its request";
}

// The same for the master's commands sent per slave: with only the coupler asked for PRE-OP, the
// master's IP commands go to it alone, each broadcast as its position-addressed form; a command
// that is no broadcast has no such form and cannot be sent behind the slave count's read, so the
// coupler's step fails with it and its own commands never go.
TEST_F(TransitionOnAMaster, AMasterCommandThatCannotBeSentForOneSlaveFailsItsStep)
{
    const std::string eni = replaced(
        three_eni(), "          <Cnt>3</Cnt>\n          <Retries>3</Retries>\n        </InitCmd>\n",
        "          <Cnt>3</Cnt>\n          <Retries>3</Retries>\n        </InitCmd>\n"
        "        <InitCmd>\n"
        "          <Transition>IP</Transition>\n"
        "          <BeforeSlave>true</BeforeSlave>\n"
        "          <Comment><![CDATA[a write by position]]></Comment>\n"
        "          <Cmd>2</Cmd>\n"
        "          <Adp>0</Adp>\n"
        "          <Ado>3968</Ado>\n"
        "          <Data>0000</Data>\n"
        "        </InitCmd>\n");
    ASSERT_NO_FATAL_FAILURE(start(eni, "", "transition.slavetransitionattempts=1\n"));
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 1), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return master_state() == 1 && all_slaves_in(1); }));
    ASSERT_EQ(TarnRequestSlaveState(whole_.handle(), 0, 2), TARN_S_OK);
    const std::vector<std::string> lines = coupler_failed_its_one_attempt();
    const std::vector<std::string> sends = sends_of(lines);
    EXPECT_LT(first_of(sends, "M1001 3 1->2"), sends.size()) << "the slave count's read went";
    EXPECT_EQ(first_of(sends, "1001 0 1->2"), sends.size()) << "nothing goes on without command 4";
    EXPECT_GE(count(lines, "Transition failed with error 0x802B"), 1u);
}

TEST_F(TransitionOnAMaster, FailedMasterCommandFailsItsStepAndThePass)
{
    // The slave count the ENI expects is one more than the bus has.
    const std::string eni = replaced(three_eni(), "<Data>0000</Data>\n          <Cnt>3</Cnt>",
                                     "<Data>0000</Data>\n          <Cnt>4</Cnt>");
    ASSERT_NO_FATAL_FAILURE(start(eni));
    const TARN_HANDLE master = whole_.handle();
    auto bus_status_is = [&](std::uint32_t wanted) {
        return WholeMaster::wait_for([&] {
            std::uint32_t status = 0;
            return TarnGetBusStatus(master, &status) == TARN_S_OK && status == wanted;
        });
    };
    // A good pass to INIT first: the bus status is 1 from the load on, so only a status that
    // went to 0 and back to 1 tells of the failed pass.
    ASSERT_EQ(TarnRequestMasterState(master, 1), TARN_S_OK);
    ASSERT_TRUE(bus_status_is(0));
    ASSERT_TRUE(WholeMaster::wait_for([&] { return all_slaves_in(1); }));
    ASSERT_EQ(TarnRequestMasterState(master, 2), TARN_S_OK);
    ASSERT_TRUE(bus_status_is(1));
    EXPECT_TRUE(all_slaves_in(1));
    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_GE(count(lines, "Transition failed with error 0x801A"), 1u);
    // Retries 3: three sends, then the report for the last-error recorder.
    EXPECT_GE(count(lines, "Fail on master init command 3 for slave 65535 transition 1->2"), 3u);
    EXPECT_GE(count(lines, "Slave 65535 init command status: transition 258, cmd 3, error type 4"),
              1u);
    EXPECT_EQ(count(lines, "transition 2->4"), 0u) << "no slave went on";
}

TEST_F(TransitionOnAMaster, SlaveCommandRetriesAndValidationTimeOut)
{
    // The digital input ignores writes to its AL control: its state request never gets a working
    // counter (Retries 3), and the analog input refuses SAFE-OP, whose check then times out on a
    // clock that runs half a second per reading (10 s).
    ASSERT_NO_FATAL_FAILURE(
        start(three_eni(),
              "    <IgnoreRegister Slave=\"di\" Address=\"0x0120\" Length=\"2\" "
              "Access=\"write\"/>\n"
              "    <RefuseTransition Slave=\"ai\" From=\"PREOP\" To=\"SAFEOP\" "
              "Code=\"0x001E\"/>\n",
              "transition.slavetransitionattempts=2\n"));
    transition_set_test_clock(master_, fast_clock);
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 8), TARN_S_OK);
    // The digital input is locked after two failed attempts at PRE-OP; the analog input, whose
    // refusal shows as an error indication, is held by the slave module's AL-error lock.
    ASSERT_TRUE(WholeMaster::wait_for([&] {
        return lock_of(1) == 0x01 && (lock_of(2) & 0x40) != 0;
    })) << int(lock_of(1))
        << " " << int(lock_of(2));
    std::uint8_t state = 0;
    ASSERT_EQ(TarnGetSlaveState(whole_.handle(), 1, &state), TARN_S_OK);
    EXPECT_EQ(state, 1);
    const std::vector<std::string> lines = stop_and_trace();
    // di: command 3 of IP is its AL control write.
    EXPECT_GE(count(lines, "Fail on slave 1002 init command 3 transition 1->2: error 0x801A"), 3u);
    EXPECT_GE(count(lines, "Slave 1002 init command status: transition 258, cmd 3, error type 4, "
                           "result 0x801A"),
              1u);
    EXPECT_GE(count(lines, "Fail with timeout on slave 1003 init command"), 1u);
    EXPECT_GE(count(lines, "error type 2, result 0x8606"), 1u);
    EXPECT_GE(count(lines, "Validation fail on slave 1003 init command"), 2u) << "polled";
    EXPECT_GE(count(lines, "Transition failed with error 0x8606"), 1u);
}

TEST_F(TransitionOnAMaster, AMasterFreedWhileAPassHasCommandsOnTheWayIsFreed)
{
    // One attempt: the analog input, which refuses SAFE-OP, is locked after its first refused
    // step (its check timed out on the fast clock) and held by the AL-error lock; the others go
    // on to OP in the passes that follow. A pass whose commands are still queued when the master
    // goes must end all the same: the teardown's detach of the last channel ends them.
    ASSERT_NO_FATAL_FAILURE(start(three_eni(),
                                  "    <RefuseTransition Slave=\"ai\" From=\"PREOP\" To=\"SAFEOP\" "
                                  "Code=\"0x001E\"/>\n",
                                  "transition.slavetransitionattempts=1\n"));
    transition_set_test_clock(master_, fast_clock);
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 8), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return (lock_of(2) & 0x41) == 0x41; }))
        << int(lock_of(2));
    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_GE(count(lines, "Transition failed with error 0x8606"), 1u);
}

// A slave that refuses a state shows the error indication in its AL status and says why in its AL
// status code: the master reads the code once per refused step, however often it polls, and
// reports it with the code's standard text.
struct RefusalCase {
    const char* name;
    const char* faults;
    const char* report;
};

class RefusedStates : public TransitionOnAMaster,
                      public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedStates, AreReportedWithTheAlStatusCodeAndItsText)
{
    ASSERT_NO_FATAL_FAILURE(start(three_eni(), GetParam().faults));
    transition_set_test_clock(master_, fast_clock);
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 8), TARN_S_OK);
    // The refused step polls until its time-out; the next pass finds the error indication.
    ASSERT_TRUE(WholeMaster::wait_for([&] { return (lock_of(2) & 0x40) != 0; })) << int(lock_of(2));
    std::uint8_t state = 0;
    ASSERT_EQ(TarnGetSlaveState(whole_.handle(), 2, &state), TARN_S_OK);
    EXPECT_EQ(state, 2);
    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_EQ(count(lines, GetParam().report), 1u);
    EXPECT_EQ(count(lines, "refused the state change"), 1u) << "nobody else refused";
    EXPECT_GE(count(lines, "Validation fail on slave 1003 init command"), 2u) << "polled";
    EXPECT_GE(count(lines, "Transition failed with error 0x8606"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedStates,
    ::testing::Values(
        RefusalCase{"StandardCode",
                    "    <RefuseTransition Slave=\"ai\" From=\"PREOP\" To=\"SAFEOP\" "
                    "Code=\"0x001E\"/>\n",
                    "Slave 1003 refused the state change PREOP->SAFEOP: AL status code 0x001E "
                    "Invalid input configuration"},
        RefusalCase{"VendorCode",
                    "    <RefuseTransition Slave=\"ai\" To=\"SAFEOP\" Code=\"0x8123\"/>\n",
                    "Slave 1003 refused the state change PREOP->SAFEOP: AL status code 0x8123 "
                    "Vendor specific error"},
        // The code register does not answer: the refusal is still reported.
        RefusalCase{"CodeNotRead",
                    "    <RefuseTransition Slave=\"ai\" To=\"SAFEOP\" Code=\"0x001D\"/>\n"
                    "    <IgnoreRegister Slave=\"ai\" Address=\"0x0134\" Length=\"2\" "
                    "Access=\"read\"/>\n",
                    "Slave 1003 refused the state change PREOP->SAFEOP: AL status code not "
                    "read"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) {
        return std::string(param.param.name);
    });

// A slave whose application raises an error leaves the state it was in (here for SAFE-OP, as a
// drive does when its outputs stop) and keeps the error indication until the master acknowledges
// it; a standard slave takes no state request without that acknowledge. The master reports the AL
// status code it finds, acknowledges the error and brings the slave back to the state requested,
// with the bus status telling of the slave that is not there meanwhile.
struct DropCase {
    const char* name;
    const char* faults;
    const char* report;
};

class ErrorsOutsideAStep : public TransitionOnAMaster,
                           public ::testing::WithParamInterface<DropCase> {};

TEST_P(ErrorsOutsideAStep, AreReportedAcknowledgedAndTheSlaveComesBack)
{
    ASSERT_NO_FATAL_FAILURE(start(three_eni(), GetParam().faults));
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 8), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return all_slaves_in(8); }));
    // The error comes some thousand frames after the start, once the slaves are in OP.
    ASSERT_TRUE(trace_comes_to_hold(GetParam().report)) << "never reported: " << GetParam().report;
    ASSERT_TRUE(WholeMaster::wait_for([&] { return all_slaves_in(8); }))
        << "the slave stays where its error left it";
    std::uint32_t status = 1;
    ASSERT_TRUE(WholeMaster::wait_for(
        [&] { return TarnGetBusStatus(whole_.handle(), &status) == TARN_S_OK && status == 0; }));
    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_EQ(count(lines, GetParam().report), 1u) << "one report for one error";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorsOutsideAStep,
    ::testing::Values(
        DropCase{"LeavesOpForSafeOp",
                 "    <AlError Slave=\"ai\" Frame=\"3000\" Code=\"0x001B\" To=\"SAFEOP\"/>\n",
                 "Slave 1003 shows an AL status error in SAFEOP: AL status code 0x001B"},
        DropCase{"StaysInOp", "    <AlError Slave=\"ai\" Frame=\"3000\" Code=\"0x8001\"/>\n",
                 "Slave 1003 shows an AL status error in OP: AL status code 0x8001"},
        DropCase{"FallsToPreOp",
                 "    <AlError Slave=\"ai\" Frame=\"3000\" Code=\"0x0024\" To=\"PREOP\"/>\n",
                 "Slave 1003 shows an AL status error in PREOP: AL status code 0x0024"}),
    [](const ::testing::TestParamInfo<DropCase>& param) { return std::string(param.param.name); });

// A slave that the attempts lock holds below the requested state keeps the bus status at 1,
// although the passes that no longer move it end well.
TEST_F(TransitionOnAMaster, ASlaveHeldBelowTheRequestedStateKeepsTheBusStatusAtOne)
{
    ASSERT_NO_FATAL_FAILURE(start(three_eni(),
                                  "    <RefuseTransition Slave=\"ai\" From=\"PREOP\" To=\"SAFEOP\" "
                                  "Code=\"0x001E\"/>\n",
                                  "transition.slavetransitionattempts=1\n"));
    transition_set_test_clock(master_, fast_clock);
    const TARN_HANDLE master = whole_.handle();
    ASSERT_EQ(TarnRequestMasterState(master, 8), TARN_S_OK);
    auto in = [&](std::uint16_t index, std::uint8_t wanted) {
        std::uint8_t state = 0;
        return TarnGetSlaveState(master, index, &state) == TARN_S_OK && state == wanted;
    };
    ASSERT_TRUE(WholeMaster::wait_for([&] { return in(0, 8) && in(1, 8); }));
    ASSERT_EQ(lock_of(2) & 0x01, 0x01);
    // Passes go on at every beat and select nobody.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::uint32_t status = 0;
    ASSERT_EQ(TarnGetBusStatus(master, &status), TARN_S_OK);
    EXPECT_EQ(status, 1u);
    EXPECT_TRUE(in(2, 2));
    EXPECT_EQ(master_state(), 8);
}

// The same slaves with the station addresses of another configuration (2001 to 2003).
std::string with_other_addresses(std::string eni)
{
    const std::pair<std::string, std::string> changes[] = {
        {">1001<", ">2001<"}, {">1002<", ">2002<"}, {">1003<", ">2003<"},
        {">e903<", ">d107<"}, {">ea03<", ">d207<"}, {">eb03<", ">d307<"}};
    for (const auto& [from, to] : changes) {
        for (std::size_t at = eni.find(from); at != std::string::npos; at = eni.find(from, at)) {
            eni.replace(at, from.size(), to);
        }
    }
    return eni;
}

// Slaves that another master left in OP, holding station addresses of its own: a slave found in
// any state goes to INIT first, whatever station address it holds, and from there to the state
// requested with the station address of this configuration.
TEST_F(TransitionOnAMaster, SlavesLeftInOpWithOtherStationAddressesGoToInitFirst)
{
    ASSERT_NO_FATAL_FAILURE(start(with_other_addresses(three_eni())));
    const TARN_HANDLE master = whole_.handle();
    ASSERT_EQ(TarnRequestMasterState(master, 8), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return all_slaves_in(8); }));
    // That master goes without taking the slaves back to INIT; this one loads its own ENI.
    ASSERT_EQ(TarnStopCyclicOperation(master), TARN_S_OK);
    const std::string eni = three_eni();
    std::uint32_t identifier = 0;
    ASSERT_EQ(TarnLoadConfigFromString(master, eni.data(), static_cast<std::uint32_t>(eni.size()),
                                       1, &identifier),
              TARN_S_OK);
    ASSERT_EQ(TarnStartCyclicOperation(master, 1000, 0, 0), TARN_S_OK);
    ASSERT_EQ(TarnRequestMasterState(master, 8), TARN_S_OK);
    EXPECT_TRUE(WholeMaster::wait_for([&] { return all_slaves_in(8); }))
        << "master state " << int(master_state());
    const std::vector<std::string> lines = stop_and_trace();
    // The way down went through INIT with the slaves' own commands (the analog input's AL control
    // write and its check), addressed by position, and the master's broadcasts of INIT.
    EXPECT_EQ(count(lines, "Receive slave 1003 init command 7 transition 8->1"), 1u);
    EXPECT_EQ(count(lines, "Receive slave 1003 init command 8 transition 8->1"), 1u);
    EXPECT_GE(count(lines, "Receive master init command 2 for slave 65535 transition 1->1"), 1u);
    EXPECT_EQ(count(lines, "Fail on slave"), 0u);
}

// A base cycle that divides the ENI's cycle time: the cyclic task runs every so many cycles, and
// the slaves reach OP whatever the factor.
struct CycleCase {
    const char* name;
    const char* eni_cycle_us;
    std::uint32_t cycle_us;
};

class CycleFactors : public TransitionOnAMaster, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(CycleFactors, TakeTheSlavesToOp)
{
    const std::string eni =
        replaced(three_eni(), "<CycleTime>1000</CycleTime>",
                 std::string("<CycleTime>") + GetParam().eni_cycle_us + "</CycleTime>");
    ASSERT_NO_FATAL_FAILURE(start(eni, "", "", GetParam().cycle_us));
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 8), TARN_S_OK);
    EXPECT_TRUE(WholeMaster::wait_for([&] { return all_slaves_in(8); }))
        << "master state " << int(master_state());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CycleFactors,
    ::testing::Values(CycleCase{"Ten", "10000", 1000}, CycleCase{"Two", "2000", 1000},
                      CycleCase{"Four", "1000", 250}, CycleCase{"Forty", "10000", 250}),
    [](const ::testing::TestParamInfo<CycleCase>& param) { return std::string(param.param.name); });

// The ENI's cyclic read of every slave's AL status, which no slave's process data claims: it
// travels as the ENI says from the start, its data (the states of all slaves ORed) stands in the
// inputs, and a working counter other than its Cnt is reported, here while the analog input
// ignores reads of its AL status for a while.
TEST_F(TransitionOnAMaster, TheEnisCyclicAlStatusReadTravelsAndItsCounterIsJudged)
{
    ASSERT_NO_FATAL_FAILURE(
        start(three_eni(), "    <IgnoreRegister Slave=\"ai\" Address=\"0x0130\" Length=\"2\" "
                           "Access=\"read\" Frame=\"4000\" Until=\"4200\"/>\n"));
    const TARN_HANDLE master = whole_.handle();
    ASSERT_EQ(TarnRequestMasterState(master, 8), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return all_slaves_in(8); }));
    // Its data lies at byte 17 of the inputs (InputOffs).
    std::uint8_t status[2] = {0xEE, 0xEE};
    EXPECT_TRUE(WholeMaster::wait_for([&] {
        return TarnGetInputs(master, 17, status, 2) == TARN_S_OK && status[0] == 0x08 &&
               status[1] == 0x00;
    })) << int(status[0])
        << " " << int(status[1]);
    EXPECT_TRUE(trace_comes_to_hold("Wrong working counter received: cyclic 0 frame 0 command 1"));
}

// The link to the drive breaks for some seconds: the bus status tells the application of the
// slave it cannot reach (the states stay as they were), and once the link is back the drive,
// which its watchdog has taken to SAFE-OP with an error meanwhile, is acknowledged and brought
// back to OP without the application's help.
TEST_F(TransitionOnAMaster, AfterAnOutageEverySlaveReturnsToTheStateRequested)
{
    ASSERT_NO_FATAL_FAILURE(
        start_basic("    <LinkBreak Slave=\"ai\" Peer=\"drive\" Frame=\"3000\" Heal=\"7000\"/>\n"));
    const TARN_HANDLE master = whole_.handle();
    ASSERT_EQ(TarnRequestMasterState(master, 8), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return all_slaves_in(8, 5); }));
    auto bus_status = [&] {
        std::uint32_t status = 0xEE;
        EXPECT_EQ(TarnGetBusStatus(master, &status), TARN_S_OK);
        return status;
    };
    bool told = false;
    for (int i = 0; i < 1500 && !told; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        told = bus_status() == 1;
    }
    EXPECT_TRUE(told) << "the outage never showed in the bus status";
    // Back: every slave in OP, the bus as configured again.
    bool back = false;
    for (int i = 0; i < 1500 && !back; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        back = all_slaves_in(8, 5) && bus_status() == 0;
    }
    EXPECT_TRUE(back) << "the drive stays where the outage left it";
}

// The drive's AL status lies to the reads by position (the scan's) for a while, INIT while it is
// in OP: the master reads the state back at the drive's station address, where the drive answers
// in OP, and takes it for nothing else. It neither takes the drive for a slave that went through
// INIT (which would restart its mailbox counter) nor asks it for PRE-OP.
TEST_F(TransitionOnAMaster, OneAnswerOfTheScanDoesNotTakeASlaveToInit)
{
    ASSERT_NO_FATAL_FAILURE(start_basic(""));
    const TARN_HANDLE master = whole_.handle();
    ASSERT_EQ(TarnRequestMasterState(master, 8), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return all_slaves_in(8, 5); }));
    g_lies.store(0);
    g_lie_position.store(4);
    bool left = false;
    for (int i = 0; i < 150; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::uint8_t state = 0;
        left = left || TarnGetSlaveState(master, 4, &state) != TARN_S_OK || state != 8;
    }
    g_lie_position.store(-1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(left) << "the drive was taken out of OP";
    EXPECT_GT(g_lies.load(), 0) << "the lie was told";
    EXPECT_TRUE(all_slaves_in(8, 5));
    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_EQ(
        count(lines, "Current state changed for slave 1005: current state 1, previous state 8"),
        0u);
    EXPECT_EQ(
        count(lines, "Current state changed for slave 1005: current state 2, previous state 1"), 1u)
        << "PRE-OP once, on the way up";
}

// The drive's station address reads another value at every scan for a while: once it reads
// right again, every slave is in OP and the bus as configured, without the application's help.
TEST_F(TransitionOnAMaster, AfterStationAddressLiesEverySlaveIsBackInOp)
{
    ASSERT_NO_FATAL_FAILURE(start_basic(""));
    const TARN_HANDLE master = whole_.handle();
    ASSERT_EQ(TarnRequestMasterState(master, 8), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return all_slaves_in(8, 5); }));
    g_lies.store(0);
    g_lie_register.store(0x0010);
    g_lie_position.store(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    g_lie_position.store(-1);
    g_lie_register.store(0x0130);
    EXPECT_GT(g_lies.load(), 0) << "the lie was told";
    const bool back = WholeMaster::wait_for([&] {
        std::uint32_t status = 1;
        return all_slaves_in(8, 5) && TarnGetBusStatus(master, &status) == TARN_S_OK && status == 0;
    });
    EXPECT_TRUE(back) << "slaves left behind";
}

// Every broadcast read counts one slave more or one less than there are, for a while: once the
// counts are right again, every slave is in OP and the bus as configured.
TEST_F(TransitionOnAMaster, AfterSlaveCountLiesEverySlaveIsBackInOp)
{
    ASSERT_NO_FATAL_FAILURE(start_basic(""));
    const TARN_HANDLE master = whole_.handle();
    ASSERT_EQ(TarnRequestMasterState(master, 8), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return all_slaves_in(8, 5); }));
    g_lies.store(0);
    g_count_lies.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    g_count_lies.store(false);
    EXPECT_GT(g_lies.load(), 0) << "the lie was told";
    const bool back = WholeMaster::wait_for([&] {
        std::uint32_t status = 1;
        return all_slaves_in(8, 5) && TarnGetBusStatus(master, &status) == TARN_S_OK && status == 0;
    });
    EXPECT_TRUE(back) << "slaves left behind";
}

TEST_F(TransitionOnAMaster, JobsThatCannotBeMadeFailThePass)
{
    ASSERT_NO_FATAL_FAILURE(start(three_eni()));
    const TARN_HANDLE master = whole_.handle();
    auto bus_status_is = [&](std::uint32_t wanted) {
        return WholeMaster::wait_for([&] {
            std::uint32_t status = 0;
            return TarnGetBusStatus(master, &status) == TARN_S_OK && status == wanted;
        });
    };
    // A good pass first (to INIT, with jobs), then none can be made for PRE-OP.
    ASSERT_EQ(TarnRequestMasterState(master, 1), TARN_S_OK);
    ASSERT_TRUE(bus_status_is(0));
    ASSERT_TRUE(WholeMaster::wait_for([&] { return all_slaves_in(1); }));
    transition_set_test_job_limit(master_, 0);
    ASSERT_EQ(TarnRequestMasterState(master, 2), TARN_S_OK);
    ASSERT_TRUE(bus_status_is(1));
    EXPECT_TRUE(all_slaves_in(1));
    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_GE(count(lines, "Transition failed with error 0x8001"), 1u);
    EXPECT_EQ(count(lines, "transition 1->2"), 0u) << "nothing was sent for PRE-OP";
}

TEST_F(TransitionOnAMaster, AnAbortedPassEndsWithAborted)
{
    // The analog input never reaches SAFE-OP: its check polls for 10 s, and the aborts that the
    // test sends from the work executor meet a pass that runs.
    ASSERT_NO_FATAL_FAILURE(start(three_eni(),
                                  "    <RefuseTransition Slave=\"ai\" From=\"PREOP\" To=\"SAFEOP\" "
                                  "Code=\"0x001E\"/>\n"));
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 8), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return master_state() == 2; }));
    // The bus status is 1 all along (the analog input is not where it was asked to be): the
    // trace tells of the aborted pass.
    bool aborted = false;
    for (int i = 0; i < 500 && !aborted; ++i) {
        run_on_executor(master_, kRunHere, TARN_EXECUTOR_WORK, [](TARN_ENV* work) {
            EXPECT_EQ(service_call(work, SVC_AUTORECOVERY_ABORT), TARN_S_OK);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        aborted =
            read_file(trace_).find("Transition failed with error 0x8041") != std::string::npos;
    }
    EXPECT_TRUE(aborted);
    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_GE(count(lines, "Transition failed with error 0x8041"), 1u);
    EXPECT_EQ(count(lines, "transition 4->8"), 0u) << "nothing sent after the abort";
}

TEST_F(TransitionOnAMaster, TheSecondaryRoleMovesNobody)
{
    ASSERT_NO_FATAL_FAILURE(start(three_eni()));
    run_on_executor(master_, kRunHere, TARN_EXECUTOR_RT, [](TARN_ENV* rt) {
        service_call(rt, SVC_MASTERSTATUS_SET, 0x80000000u, 0x80000000u, TARN_RESULT{0},
                     static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    });
    ASSERT_EQ(TarnRequestMasterState(whole_.handle(), 8), TARN_S_OK);
    const TARN_HANDLE master = whole_.handle();
    // Passes end well and write the state of the slaves, which stay where they are.
    ASSERT_TRUE(WholeMaster::wait_for([&] {
        std::uint32_t status = 1;
        return TarnGetBusStatus(master, &status) == TARN_S_OK && status == 0;
    }));
    EXPECT_TRUE(all_slaves_in(0));
    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_EQ(count(lines, "Send slave"), 0u);
    EXPECT_EQ(count(lines, "Send master"), 0u);
}

TEST_F(TransitionOnAMaster, PassesBeforeAnyRequestFindNothingWrong)
{
    ASSERT_NO_FATAL_FAILURE(start(three_eni()));
    ASSERT_TRUE(WholeMaster::wait_for(
        [&] { return read_file(trace_).find("Transition succeeded") != std::string::npos; }));
    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_EQ(count(lines, "Invalid requested master state"), 0u) << "nothing requested is valid";
}

TEST_F(TransitionOnAMaster, RefusedRequests)
{
    ASSERT_NO_FATAL_FAILURE(start(three_eni()));
    const TARN_HANDLE master = whole_.handle();
    EXPECT_EQ(TarnRequestMasterState(master, 5), TARN_E_INVALID_TRANSITION);
    EXPECT_EQ(TarnRequestMasterState(master, 0), TARN_E_INVALID_TRANSITION);
    EXPECT_EQ(TarnRequestSlaveState(master, 3, 8), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnRequestSlaveState(master, 0, 5), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnRequestSlaveState(master, 0, 0), TARN_S_OK);
    std::uint8_t state = 0;
    EXPECT_EQ(TarnGetSlaveReqState(master, 0, &state), TARN_S_OK);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(TarnGetSlaveState(master, 3, &state), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnGetMasterState(master, nullptr), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnGetBusStatus(master, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnClearSlaveStateError(master, 0), TARN_E_NOT_IMPLEMENTED);
    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_EQ(count(lines, "Invalid requested master state: 5"), 1u);
    EXPECT_EQ(count(lines, "Invalid requested state 5 for slave 1001"), 1u);
}

TEST_F(TransitionOnAMaster, InitCommandsTheReaderRefusesFailTheLoad)
{
    ASSERT_NO_FATAL_FAILURE(start(three_eni()));
    ASSERT_EQ(TarnStopCyclicOperation(whole_.handle()), TARN_S_OK);
    struct Case {
        std::string from;
        std::string to;
        TARN_RESULT load = TARN_E_XML_CONTENT;
    };
    const std::string station = "<Data>e903</Data>\n          <Cnt>1</Cnt>";
    // A transition in small letters, a Requires that is none of the two, validation data
    // longer than the data, a master command with Data after its DataLength, data that no
    // datagram holds (a datagram's worth loads): the load fails as the configurator reports a
    // document its readers refused.
    const Case cases[] = {
        {"<Transition>IP</Transition>\n          <Comment><![CDATA[set station address]]>",
         "<Transition>ip</Transition>\n          <Comment><![CDATA[set station address]]>"},
        {"<Comment><![CDATA[set station address]]></Comment>",
         "<Comment><![CDATA[set station address]]></Comment><Requires>later</Requires>"},
        {"<Validate>\n            <Data>0200</Data>",
         "<Validate>\n            <Data>020000</Data>"},
        {"<DataLength>256</DataLength>", "<DataLength>256</DataLength><Data>00</Data>"},
        {station, "<Data>" + std::string(2 * 1600, 'a') + "</Data>"},
        {station, "<Data>" + std::string(2 * 1487, 'a') + "</Data>"},
        {station, "<Data>" + std::string(2 * 1486, 'a') + "</Data>", TARN_S_OK},
        {"<DataLength>256</DataLength>", "<DataLength>1487</DataLength>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to.substr(0, 80));
        const std::string eni = replaced(three_eni(), c.from, c.to);
        std::uint32_t identifier = 0;
        EXPECT_EQ(TarnLoadConfigFromString(whole_.handle(), eni.data(),
                                           static_cast<std::uint32_t>(eni.size()), 1, &identifier),
                  c.load);
    }
    const std::vector<std::string> lines = stop_and_trace();
    EXPECT_EQ(count(lines, "Transition module: invalid command"), std::size(cases) - 1);
    // The coupler's first command (four times), its third (the first with validation data), the
    // master's first (twice).
    EXPECT_EQ(count(lines, "Transition module: invalid command 1 for slave 1"), 4u);
    EXPECT_EQ(count(lines, "Transition module: invalid command 3 for slave 1"), 1u);
    EXPECT_EQ(count(lines, "Transition module: invalid command 1 for slave 4294967295"), 2u);
    EXPECT_EQ(count(lines, "invalid command 1 for slave 1: its 1600 bytes of data are more than a "
                           "datagram holds (1486)"),
              1u);
    EXPECT_EQ(count(lines, "invalid command 1 for slave 1: its 1487 bytes"), 1u);
    EXPECT_EQ(count(lines, "invalid command 1 for slave 4294967295: its 1487 bytes"), 1u);
}

} // namespace
