// Master redundancy of one master on the whole library, its one channel on the basic simulated
// segment: without "master.redundancy.enable" nothing of it exists; with it the master starts
// secondary, sends nothing, takes over once the segment stayed silent for the secondary time-out
// and then keeps the segment busy with its keep-alive datagram; the scheduler is held only while
// secondary without an armed fast switch; "Link status updated" with 0 makes a primary step down,
// and the client that hears it is gone with the master's stop.
#include "base/byteorder.h"
#include "master/redundancy/redundancy_master_services.h"
#include "master/status/masterstatus_services.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "pktdrv/pktdrv.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "tests/master_test_support.h"
#include "transport/commands/commands_services.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/router_redundancy.h"
#include "transport/router/router_services.h"
#include "transport/router/rt_master_test_support.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every frame handed to the driver, with the role the master had then.
struct Sent {
    std::mutex lock;
    int while_secondary = 0;
    int keep_alives = 0; // frames whose first datagram is a one-byte NOP at address 0
    int frames = 0;
};

TARN_RESULT record_send(TARN_ENV* env, void* context, std::uint32_t, TARN_FRAME_BUFFER* chain)
{
    auto* sent = static_cast<Sent*>(context);
    std::uint32_t status = 0;
    TARN_RESULT stored = TARN_S_OK;
    service_call_upward(env, SVC_MASTERSTATUS_PEEK, &status, &stored);
    std::vector<std::uint8_t> frame;
    for (const TARN_FRAME_BUFFER* buffer = chain; buffer != nullptr; buffer = buffer->next) {
        frame.insert(frame.end(), buffer->data, buffer->data + buffer->length);
        if ((buffer->flags & TARN_FRAME_FLAG_END_OF_FRAME) != 0) {
            break;
        }
    }
    const std::lock_guard<std::mutex> guard(sent->lock);
    ++sent->frames;
    if ((status & TARN_MASTERSTATUS_SECONDARY) != 0) {
        ++sent->while_secondary;
    }
    // Ethernet header 14, EtherCAT header 2, then the datagram: command, index, address, length.
    if (frame.size() >= 24 && frame[16] == 0 && tarn::base::load_u32(frame.data() + 18) == 0 &&
        (tarn::base::load_u16(frame.data() + 22) & 0x07FF) == 1) {
        ++sent->keep_alives;
    }
    return TARN_S_OK;
}

TARN_RESULT one_millisecond(TARN_ENV*, void*, std::uint64_t* cycle)
{
    *cycle = 1000000;
    return TARN_S_OK;
}

class RedundancyMaster : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (master_ != nullptr) {
            master_->rt([this](TARN_ENV* rt) {
                env_unregister_handler(rt, SVC_NETDRV_SEND, record_send, &sent_);
            });
            master_->free();
            master_.reset();
            TarnVoveDestroy();
        }
        fs::remove_all(folder_);
    }

    // The library with these lines in its section and these in the master's, one master and one
    // channel on the simulated segment.
    void start(const std::string& library, const std::string& master = "")
    {
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint(), library) +
            "[Redundancy]\nscheduler.oncepercycle=0\n" + master);
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        master_ = std::make_unique<transport_test::RtMaster>();
        ASSERT_EQ(master_->create("Redundancy"), TARN_S_OK);
        ASSERT_EQ(master_->rt([this](TARN_ENV* rt) {
            env_register_handler(rt, SVC_NETDRV_SEND, record_send, &sent_, 250);
        }),
                  TARN_S_OK);
        if (!attach_later_) {
            attach();
        }
    }

    // The master's one channel on the simulated segment.
    void attach()
    {
        fs::create_directories(folder_);
        fs::copy_file(fs::path(TARN_SEGMENTS_DIR) / "basic.xml", folder_ / "basic.xml",
                      fs::copy_options::overwrite_existing);
        for (const fs::directory_entry& esi :
             fs::directory_iterator(fs::path(TARN_SEGMENTS_DIR).parent_path() / "esi")) {
            fs::copy_file(esi.path(), folder_ / esi.path().filename(),
                          fs::copy_options::skip_existing);
        }
        const std::string name = "sim:" + (folder_ / "basic.xml").string();
        std::uint32_t index = 0;
        TARN_ASYNC_REQUEST* request = nullptr;
        TARN_ENV* env = master_->master_env();
        TARN_RESULT result = service_call(env, SVC_ROUTER_ATTACH_ADAPTER, name.c_str(), &index,
                                          static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
        if (result == TARN_S_PENDING) {
            service_call(env, SVC_MASTER_LOCK);
            result = service_call(env, SVC_ASYNCREQ_WAIT, request, 30000u);
            service_call(env, SVC_ASYNCREQ_FIRE, request);
            service_call(env, SVC_MASTER_UNLOCK);
        }
        ASSERT_EQ(result, TARN_S_OK);
    }

    std::uint32_t status()
    {
        std::uint32_t word = 0;
        master_->rt([&word](TARN_ENV* rt) {
            TARN_RESULT stored = 0;
            EXPECT_EQ(service_call(rt, SVC_MASTERSTATUS_PEEK, &word, &stored), TARN_S_OK);
        });
        return word;
    }
    bool secondary() { return (status() & TARN_MASTERSTATUS_SECONDARY) != 0; }

    template <typename Done> static bool wait_for(Done done)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void raise_on_rt(std::uint32_t code, std::uint32_t p1)
    {
        master_->rt([code, p1](TARN_ENV* rt) {
            EXPECT_EQ(service_call(rt, SVC_EVENTHANDLER_RAISE, code, p1, 0u, 0u), TARN_S_OK);
        });
    }

    // One master cycle of 1 ms, raised on RT, and time for the segment to answer what it sent.
    void cycle()
    {
        master_->rt([](TARN_ENV* rt) {
            service_broadcast(rt, SVC_MASTER_EVT_CYCLE, std::uint64_t{1000000});
        });
        master_->rt([](TARN_ENV*) {}); // the tasks the cycle posted have run
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    tarn::resmgr::Server resource_manager_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    std::unique_ptr<transport_test::RtMaster> master_;
    bool attach_later_ = false; // start() leaves the channel to the test
    Sent sent_;
    fs::path folder_ =
        fs::temp_directory_path() / ("tarn-redundancy-master-" + std::to_string(::getpid()));
};

// A time-out long enough that no check of a test's run takes over.
const std::string kLongTimeout =
    "master.secondary.timeoutbase=1000000000\nmaster.secondary.timeoutfactor=0\n";

TEST_F(RedundancyMaster, WithoutTheFlagNoServiceOfAMasterExistsAndNothingIsHeld)
{
    start("");
    master_->rt([](TARN_ENV* rt) {
        std::uint8_t enabled = 0xFF;
        EXPECT_EQ(service_call_upward(rt, SVC_REDUNDANCY_IS_ENABLED, &enabled), TARN_S_OK);
        EXPECT_EQ(enabled, 0);
        std::uint32_t value = 0;
        std::uint8_t forced = 0;
        EXPECT_EQ(service_call(rt, SVC_REDUNDANCY_GET_MODE_VALUE, &value), TARN_E_NOT_IMPLEMENTED);
        EXPECT_EQ(service_call(rt, SVC_REDUNDANCY_IS_FORCED_PRIMARY, &forced),
                  TARN_E_NOT_IMPLEMENTED);
        EXPECT_EQ(service_call(rt, SVC_REDUNDANCY_CHECK_SECONDARY_TIMEOUT), TARN_E_NOT_IMPLEMENTED);
        EXPECT_EQ(service_call(rt, SVC_REDUNDANCY_NOTE_FRAME), TARN_E_NOT_IMPLEMENTED);
        std::uint32_t hold = 0;
        service_broadcast(rt, SVC_SCHEDULER_BEFORE_SEND, &hold);
        EXPECT_EQ(hold, 0u);
    });
    EXPECT_FALSE(secondary());
}

TEST_F(RedundancyMaster, TheSchedulerIsHeldOnlyWhileSecondaryWithoutTheFastSwitch)
{
    start("master.redundancy.enable=1\n", kLongTimeout + "master.forcedprimary.enable=1\n");
    ASSERT_TRUE(secondary()) << "a channel negotiated with redundancy starts secondary";
    master_->rt([](TARN_ENV* rt) {
        struct Case {
            const char* name;
            std::uint32_t bits; // role and fast-switch bits
            std::uint32_t hold;
        };
        const Case cases[] = {
            {"secondary", TARN_MASTERSTATUS_SECONDARY, 1},
            {"secondary with the fast switch armed",
             TARN_MASTERSTATUS_SECONDARY | TARN_MASTERSTATUS_FAST_SWITCH, 0},
            {"primary", 0, 0},
        };
        for (const Case& c : cases) {
            service_call(rt, SVC_MASTERSTATUS_SET, c.bits,
                         TARN_MASTERSTATUS_SECONDARY | TARN_MASTERSTATUS_FAST_SWITCH, TARN_S_OK,
                         static_cast<TARN_SYNC_QUEUE*>(nullptr),
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
            std::uint32_t hold = 0;
            service_broadcast(rt, SVC_SCHEDULER_BEFORE_SEND, &hold);
            EXPECT_EQ(hold, c.hold) << c.name;
            // No run took over: the segment was silent for less than the time-out.
            std::uint32_t word = 0;
            TARN_RESULT stored = 0;
            service_call(rt, SVC_MASTERSTATUS_PEEK, &word, &stored);
            EXPECT_EQ(word & TARN_MASTERSTATUS_SECONDARY, c.bits & TARN_MASTERSTATUS_SECONDARY)
                << c.name;
        }
        EXPECT_EQ(service_call(rt, SVC_REDUNDANCY_CHECK_SECONDARY_TIMEOUT), TARN_S_OK);
        std::uint8_t forced = 0;
        EXPECT_EQ(service_call(rt, SVC_REDUNDANCY_IS_FORCED_PRIMARY, &forced), TARN_S_OK);
        EXPECT_EQ(forced, 1);
        EXPECT_EQ(
            service_call(rt, SVC_REDUNDANCY_IS_FORCED_PRIMARY, static_cast<std::uint8_t*>(nullptr)),
            TARN_E_INVALID_ARGUMENTS);
    });
}

TEST_F(RedundancyMaster, AnotherPrimarysKeepAliveIsSeenOnlyUntilTheNextOrdinaryFrame)
{
    start("master.redundancy.enable=1\n", kLongTimeout);
    ASSERT_TRUE(secondary());
    master_->rt([](TARN_ENV* rt) {
        std::uint32_t value = 0;
        EXPECT_EQ(service_call(rt, SVC_REDUNDANCY_GET_MODE_VALUE, &value), TARN_S_OK);
        EXPECT_EQ(value, 16u);
        // The frame that carried it is noted first, then the pool reports the datagram.
        EXPECT_EQ(service_call(rt, SVC_REDUNDANCY_NOTE_FRAME), TARN_S_OK);
        EXPECT_EQ(service_call_task(rt, SVC_REDUNDANCY_KEEPALIVE_SEEN.id, TARN_S_OK, 0), TARN_S_OK);
        EXPECT_EQ(service_call(rt, SVC_REDUNDANCY_GET_MODE_VALUE, &value), TARN_S_OK);
        EXPECT_EQ(value, 64u);
        EXPECT_EQ(service_call(rt, SVC_REDUNDANCY_NOTE_FRAME), TARN_S_OK);
        EXPECT_EQ(service_call(rt, SVC_REDUNDANCY_GET_MODE_VALUE, &value), TARN_S_OK);
        EXPECT_EQ(value, 16u);
        EXPECT_EQ(
            service_call(rt, SVC_REDUNDANCY_GET_MODE_VALUE, static_cast<std::uint32_t*>(nullptr)),
            TARN_E_INVALID_POINTER);
    });
}

// The primary is gone (none ever came): the secondary sends nothing until its time-out has passed,
// then takes over and, sending nothing else, keeps the segment busy with keep-alive datagrams,
// whose answers keep it primary. The master's time is the cycles the test raises, 1 ms each.
TEST_F(RedundancyMaster, ASecondaryOnASilentSegmentTakesOverAndKeepsItBusy)
{
    start("master.redundancy.enable=1\n",
          "master.secondary.timeoutbase=20000000\nmaster.secondary.timeoutfactor=0\n");
    ASSERT_TRUE(secondary());
    int cycles = 0;
    while (secondary() && cycles < 200) {
        cycle();
        ++cycles;
    }
    ASSERT_FALSE(secondary()) << "no takeover";
    // The first periodic check comes one time-out after the start and finds it silent exactly
    // that long; the second one takes over.
    EXPECT_GT(cycles, 20);
    EXPECT_LE(cycles, 45);
    for (int i = 0; i < 100; ++i) {
        cycle();
    }
    const std::lock_guard<std::mutex> guard(sent_.lock);
    EXPECT_EQ(sent_.while_secondary, 0);
    EXPECT_GE(sent_.keep_alives, 3);
    EXPECT_FALSE(secondary()) << "the answers of its own keep-alives keep it primary";
}

TEST_F(RedundancyMaster, ASecondaryWhoseAdapterComesLateListensAFullTimeOutFirst)
{
    attach_later_ = true;
    start("master.redundancy.enable=1\n",
          "master.secondary.timeoutbase=20000000\nmaster.secondary.timeoutfactor=0\n");
    // Far longer than the time-out passes without an adapter.
    for (int i = 0; i < 60; ++i) {
        cycle();
    }
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_TRUE(secondary());
    // The silence counts from the adapter on: the check one time-out later finds it silent just
    // that long, and only the one after takes over.
    int cycles = 0;
    while (secondary() && cycles < 200) {
        cycle();
        ++cycles;
    }
    ASSERT_FALSE(secondary()) << "no takeover";
    EXPECT_GT(cycles, 25) << "counted from the master's start, not from the adapter";
    EXPECT_LE(cycles, 45);
}

// A master cycle in the start of cyclic operation, right after the system time's step (which sets
// the time to the wall clock on RT) and before every later one.
TARN_RESULT cycle_in_the_start(TARN_ENV*, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    auto* master = static_cast<transport_test::RtMaster*>(context);
    master->rt(
        [](TARN_ENV* rt) { service_broadcast(rt, SVC_MASTER_EVT_CYCLE, std::uint64_t{1000000}); });
    master->rt([](TARN_ENV*) {}); // the timers' scan
    master->rt([](TARN_ENV*) {}); // the checks it posted
    return TARN_S_OK;
}

// The master's time stands still while no cycle runs, and cyclic operation starts on the wall
// clock, far more than the time-out on: the silence counts from that start, so a secondary that
// has listened all the while does not take over at its first check in cyclic operation, even
// when a cycle comes while the start still runs, right after the time's jump: its check, due
// long before in the old time, runs at once.
class CyclicStart : public RedundancyMaster, public ::testing::WithParamInterface<bool> {};

TEST_P(CyclicStart, ASecondaryListensAFullTimeOutFirst)
{
    start("master.redundancy.enable=1\n",
          "master.secondary.timeoutbase=20000000\nmaster.secondary.timeoutfactor=0\n");
    ASSERT_TRUE(secondary());
    // Ahead of the master's own answer, which has no cycle time while cyclic operation is off.
    ASSERT_EQ(env_register_handler(master_->master_env(), SVC_MASTER_GET_CYCLE_TIME,
                                   one_millisecond, nullptr, 200),
              TARN_S_OK);
    // In the chain behind the system time's step (159), which has posted the time's reset to RT,
    // and behind those of the normal priority (127).
    if (GetParam()) {
        ASSERT_EQ(env_register_handler(master_->master_env(), SVC_MASTER_EVT_CYCLIC_START,
                                       cycle_in_the_start, master_.get(), 120),
                  TARN_S_OK);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(master_->run_step_chain(SVC_MASTER_EVT_CYCLIC_START), TARN_S_OK);
    if (GetParam()) {
        env_unregister_handler(master_->master_env(), SVC_MASTER_EVT_CYCLIC_START,
                               cycle_in_the_start, master_.get());
    }
    int cycles = 0;
    while (secondary() && cycles < 200) {
        cycle();
        ++cycles;
    }
    ASSERT_FALSE(secondary()) << "no takeover";
    EXPECT_GT(cycles, 15) << "counted across the jump of the master's time";
    EXPECT_EQ(master_->run_step_chain(SVC_MASTER_EVT_CYCLIC_STOP), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(RedundancyMaster, CyclicStart, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& c) {
                             return std::string(c.param ? "WithACycleInTheStart" : "Undisturbed");
                         });

TEST_F(RedundancyMaster, LinkStatusZeroMakesAPrimaryStepDown)
{
    start("master.redundancy.enable=1\n", kLongTimeout);
    master_->rt([](TARN_ENV* rt) {
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SET_ACTIVE_MODE, 0u), TARN_S_OK);
    });
    ASSERT_FALSE(secondary());
    // The first event (slaves found) changes nothing; the client hears the second one with the
    // node it was given again.
    raise_on_rt(TARN_EVT_LINK_STATUS_UPDATED, 1);
    // An event raised before the client has its node back is not delivered: the link status is
    // said again until it is heard.
    EXPECT_TRUE(wait_for([this] {
        raise_on_rt(TARN_EVT_LINK_STATUS_UPDATED, 0);
        for (int i = 0; i < 50 && !secondary(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return secondary();
    }));
}

// The driver's fast-switch calls (control call 56), answered as told.
struct FastSwitchDriver {
    TARN_RESULT result = TARN_S_OK;
    std::vector<std::uint64_t> timeouts;
};
FastSwitchDriver* g_fast_switch = nullptr;

TARN_RESULT fast_switch_control(TARN_ENV*, void*, std::uint32_t, std::uint32_t code,
                                const void* input, std::uint32_t input_size, void*,
                                std::uint32_t*)
{
    if (code != TARN_PKTDRV_CONTROL_FAST_SWITCH) {
        return TARN_S_OK;
    }
    EXPECT_EQ(input_size, 8u);
    g_fast_switch->timeouts.push_back(
        tarn::base::load_u64(static_cast<const std::uint8_t*>(input)));
    return g_fast_switch->result;
}

TEST_F(RedundancyMaster, TheRouterShowsTheFastSwitchAndTheTimeStampsInTheImage)
{
    start("master.redundancy.enable=1\n", kLongTimeout);
    TARN_ENV* env = master_->master_env();
    const char* names[] = {"Master.Router.RM.AdjustTime", "Master.Router.RM.SentTimeStamp",
                           "Master.Router.RM.RxTimeStamp",
                           "Master.Router.RM.HwFastSwitchTimeout"};
    ImageWord words[4];
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(words[i].open(env, names[i]), TARN_S_OK) << names[i];
        EXPECT_EQ(words[i].info.bit_size, 64u) << names[i];
        EXPECT_EQ(words[i].info.direction, TARN_PI_VARIABLE_OUTPUT) << names[i];
        EXPECT_EQ(words[i].info.data_type, i < 3 ? 34u : 35u) << names[i];
    }
    FastSwitchDriver driver;
    g_fast_switch = &driver;
    const auto fast_switch_bit = [this] { return status() & TARN_MASTERSTATUS_FAST_SWITCH; };
    master_->rt([](TARN_ENV* rt) {
        ASSERT_EQ(env_register_handler(rt, SVC_NETDRV_CONTROL6, fast_switch_control, nullptr, 200),
                  TARN_S_OK);
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SET_FAST_SWITCH_TIMEOUT, std::uint64_t{200000}),
                  TARN_S_OK);
        EXPECT_EQ(service_call(rt, SVC_ROUTER_PUBLISH_ADJUST, std::uint64_t{0xFFFFFFFFFFFFFF38u}),
                  TARN_S_OK);
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SET_RM_TIMESTAMPS, std::uint64_t{0x1122334455667788u},
                               std::uint64_t{0x0102030405060708u}),
                  TARN_S_OK);
    });
    EXPECT_NE(fast_switch_bit(), 0u);
    EXPECT_EQ(words[0].read64(env), 0xFFFFFFFFFFFFFF38u) << "a negative correction, -200";
    EXPECT_EQ(words[1].read64(env), 0x1122334455667788u);
    EXPECT_EQ(words[2].read64(env), 0x0102030405060708u);
    EXPECT_EQ(words[3].read64(env), 200000u);

    // A driver that refuses: the call's error, the bit as asked, the variable as before.
    driver.result = TARN_E_NOT_PERMITTED;
    master_->rt([](TARN_ENV* rt) {
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SET_FAST_SWITCH_TIMEOUT, std::uint64_t{300000}),
                  TARN_E_NOT_PERMITTED);
    });
    EXPECT_EQ(words[3].read64(env), 200000u);
    // 0 disarms: the bit clears and the driver is still told.
    driver.result = TARN_S_OK;
    master_->rt([](TARN_ENV* rt) {
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SET_FAST_SWITCH_TIMEOUT, std::uint64_t{0}),
                  TARN_S_OK);
        env_unregister_handler(rt, SVC_NETDRV_CONTROL6, fast_switch_control, nullptr);
    });
    EXPECT_EQ(fast_switch_bit(), 0u);
    EXPECT_EQ(words[3].read64(env), 0u);
    EXPECT_EQ(driver.timeouts, (std::vector<std::uint64_t>{200000, 300000, 0}));
    g_fast_switch = nullptr;
}

TEST_F(RedundancyMaster, WithoutTheFlagTheRouterHasNoFastSwitchNorTimeStamps)
{
    start("");
    master_->rt([](TARN_ENV* rt) {
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SET_FAST_SWITCH_TIMEOUT, std::uint64_t{1}),
                  TARN_E_NOT_IMPLEMENTED);
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SET_RM_TIMESTAMPS, std::uint64_t{1}, std::uint64_t{2}),
                  TARN_E_NOT_IMPLEMENTED);
    });
    std::uint32_t id = 0;
    EXPECT_NE(service_call(master_->master_env(), SVC_PIVARS_FIND,
                           "Master.Router.RM.HwFastSwitchTimeout", &id),
              TARN_S_OK);
}

} // namespace
