// The router's timing on the whole library: the capabilities negotiated when a channel is attached,
// in both builds, against a driver stand-in that records every control call and against the
// simulated back end itself; transmit stamps paced by the simulated driver's timed send; driver
// statistics, frame times and link tests; and what the frame scheduler does with the timing: the
// settings cyclic start and stop carry to every executor, and its timed-send correction.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar_services.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn_framelogger.h"
#include "tests/master_test_support.h"
#include "transport/commands/commands_services.h"
#include "transport/framelogger/framelogger_services.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/router.h"
#include "transport/router/rt_master_test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---- the driver stand-in ----------------------------------------------------------------------

// Answers the router's control calls in front of the network driver and writes down each one:
// "50", "49:0x..", "55:n", "10", and the redundancy extension's "sniffer" and "mode:n".
struct StandIn {
    std::uint32_t capabilities = 0;
    TARN_RESULT caps_result = 0;    // what call 50 answers
    TARN_RESULT disable_result = 0; // what call 49 answers
    std::uint8_t redundancy = 0;    // whether the extension says redundancy is on
    std::uint64_t time = 0x0102030405060708u;
    std::vector<std::string> calls;
    std::vector<std::uint32_t> reported; // control codes of event 0x10110002
};
StandIn* g_stand_in = nullptr;

std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

TARN_RESULT stand_in_control(TARN_ENV*, void*, std::uint32_t, std::uint32_t code, const void* input,
                             std::uint32_t input_size, void* output, std::uint32_t* output_size)
{
    StandIn& d = *g_stand_in;
    const std::uint32_t word = input != nullptr && input_size >= 4
                                   ? tarn::base::load_u32(static_cast<const std::uint8_t*>(input))
                                   : 0xFFFFFFFFu;
    switch (code) {
    case 50:
        d.calls.push_back("50");
        if (TARN_SUCCEEDED(d.caps_result) && output != nullptr && *output_size >= 4) {
            tarn::base::store_u32(static_cast<std::uint8_t*>(output), d.capabilities);
            *output_size = 4;
        }
        return d.caps_result;
    case 49:
        d.calls.push_back("49:" + hex(word));
        return d.disable_result;
    case 55:
        d.calls.push_back("55:" + std::to_string(word));
        return 0;
    case 10:
        d.calls.push_back("10");
        tarn::base::store_u64(static_cast<std::uint8_t*>(output), d.time);
        *output_size = 8;
        return 0;
    default:
        d.calls.push_back("?" + std::to_string(code));
        return 0;
    }
}

TARN_RESULT stand_in_redundancy(TARN_ENV*, void*, std::uint8_t* enabled)
{
    *enabled = g_stand_in->redundancy;
    return 0;
}

TARN_RESULT stand_in_sniffer(TARN_ENV*, void*, std::uint32_t)
{
    g_stand_in->calls.push_back("sniffer");
    return 0;
}

TARN_RESULT stand_in_mode(TARN_ENV*, void*, std::uint32_t role)
{
    g_stand_in->calls.push_back("mode:" + std::to_string(role));
    return 0;
}

TARN_RESULT stand_in_raise(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t,
                           std::uint32_t)
{
    if (g_stand_in != nullptr && code == 0x10110002) {
        g_stand_in->reported.push_back(p1);
    }
    return 0;
}

// ---- what comes back on the RT executor -------------------------------------------------------

struct Probe {
    std::mutex lock;
    std::atomic<int> stamps{0};             // SVC_ROUTER_TX_STAMP raised
    std::vector<std::uint8_t> stamp_record; // the last stamp buffer's first 32 bytes
    std::atomic<int> answers{0};            // ordinary frames received
    std::atomic<int> bare{0};               // of them, bare datagrams of the send scheduler
    TARN_RESULT answer_statistic = 0xFFFF;  // the driver statistic of the last one, by its chain
    std::uint64_t answer_received = 0;
    TARN_RESULT answer_adapter_time = 0xFFFF;
    std::uint64_t answer_sent = 0;

    // Before the library starts again: no driver thread is left to write.
    void reset()
    {
        stamps = 0;
        stamp_record.clear();
        answers = 0;
        bare = 0;
        answer_statistic = 0xFFFF;
        answer_received = 0;
        answer_adapter_time = 0xFFFF;
        answer_sent = 0;
    }
};
Probe* g_probe = nullptr;

TARN_RESULT probe_tx_stamp(TARN_ENV*, void*)
{
    g_probe->stamps.fetch_add(1);
    return 0;
}

TARN_RESULT probe_frame(TARN_ENV* env, void*, std::uint32_t, TARN_FRAME_BUFFER* frame)
{
    Probe& p = *g_probe;
    std::lock_guard<std::mutex> guard(p.lock);
    if ((frame->flags & TARN_FRAME_FLAG_TX_STAMP) != 0) {
        p.stamp_record.assign(frame->data,
                              frame->data + std::min<std::uint32_t>(32, frame->length));
        return 0;
    }
    if ((frame->flags & TARN_FRAME_FLAG_BARE_DATAGRAM) != 0) {
        p.bare.fetch_add(1);
    }
    // The chain itself is the selector of its receive time: one pointer for every platform.
    p.answer_statistic = service_call(env, SVC_ROUTER_GET_DRIVER_STATISTIC,
                                      static_cast<const void*>(frame), &p.answer_received);
    p.answer_adapter_time = service_call(env, SVC_ROUTER_GET_ADAPTER_TIME, frame, &p.answer_sent);
    p.answers.fetch_add(1);
    return 0;
}

using tarn_test::eventually;

class RouterTiming : public ::testing::Test {
protected:
    void TearDown() override { stop(); }

    // The library with these lines in its section and one master with its RT environment.
    void start(const std::string& lines)
    {
        stop();
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint(), lines));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        master_ = std::make_unique<transport_test::RtMaster>();
        ASSERT_EQ(master_->create("Timing"), TARN_S_OK);
        rt_ = master_->rt_env();
        probe_.reset();
        g_probe = &probe_;
        ASSERT_EQ(env_register_handler(rt_, SVC_ROUTER_TX_STAMP, probe_tx_stamp, nullptr, 100),
                  TARN_S_OK);
        // Ahead of the router's own hook, which finishes an answered frame's number.
        ASSERT_EQ(env_register_handler(rt_, SVC_NETDRV_FRAME_RECEIVED, probe_frame, nullptr, 200),
                  TARN_S_OK);
    }
    void stop()
    {
        if (master_ != nullptr) {
            master_->free();
            master_.reset();
            TarnVoveDestroy();
        }
        g_stand_in = nullptr;
        g_probe = nullptr;
    }

    // Puts the stand-in in front of the network driver's control calls and the extension.
    void stand_in(StandIn* d)
    {
        g_stand_in = d;
        ASSERT_EQ(env_register_handler(rt_, SVC_NETDRV_CONTROL6, stand_in_control, nullptr, 200),
                  TARN_S_OK);
        // The stand-in takes the place of the redundancy extension's own role services.
        env_undeclare_service(rt_, SVC_ROUTER_IS_REDUNDANCY_ENABLED.id);
        env_undeclare_service(rt_, SVC_ROUTER_SET_ACTIVE_MODE.id);
        ASSERT_EQ(
            env_implement(rt_, SVC_ROUTER_IS_REDUNDANCY_ENABLED, stand_in_redundancy, nullptr),
            TARN_S_OK);
        ASSERT_EQ(env_implement(rt_, SVC_ROUTER_SNIFFER_SETUP, stand_in_sniffer, nullptr),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(rt_, SVC_ROUTER_SET_ACTIVE_MODE, stand_in_mode, nullptr),
                  TARN_S_OK);
        ASSERT_EQ(env_register_handler(rt_, SVC_EVENTHANDLER_RAISE, stand_in_raise, nullptr, 200),
                  TARN_S_OK);
    }

    std::string segment()
    {
        fs::create_directories(folder_);
        fs::copy_file(fs::path(TARN_SEGMENTS_DIR) / "basic.xml", folder_ / "basic.xml",
                      fs::copy_options::overwrite_existing);
        for (const fs::directory_entry& esi :
             fs::directory_iterator(fs::path(TARN_SEGMENTS_DIR).parent_path() / "esi")) {
            fs::copy_file(esi.path(), folder_ / esi.path().filename(),
                          fs::copy_options::skip_existing);
        }
        return "sim:" + (folder_ / "basic.xml").string();
    }

    TARN_RESULT outcome(TARN_RESULT started, TARN_ASYNC_REQUEST* request)
    {
        if (started != TARN_S_PENDING) {
            return started;
        }
        TARN_ENV* master = master_->master_env();
        service_call(master, SVC_MASTER_LOCK);
        const TARN_RESULT result = service_call(master, SVC_ASYNCREQ_WAIT, request, 30000u);
        service_call(master, SVC_ASYNCREQ_FIRE, request);
        service_call(master, SVC_MASTER_UNLOCK);
        return result;
    }
    TARN_RESULT attach(const std::string& name)
    {
        std::uint32_t index = 0;
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT started = service_call(master_->master_env(), SVC_ROUTER_ATTACH_ADAPTER,
                                                 name.c_str(), &index, nullptr, &request);
        return outcome(started, request);
    }
    TARN_RESULT detach(std::uint32_t index)
    {
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT started = service_call(master_->master_env(), SVC_ROUTER_DETACH_CHANNEL,
                                                 index, nullptr, &request);
        return outcome(started, request);
    }

    // The driver's capability word of channel 0, asked on the RT executor.
    std::uint32_t driver_capabilities()
    {
        std::uint32_t word = 0;
        master_->rt([&](TARN_ENV* rt) {
            std::uint32_t adapter = 0;
            ASSERT_EQ(service_call(rt, SVC_ROUTER_GET_CHANNEL_ADAPTER, 0u, &adapter), TARN_S_OK);
            std::uint8_t out[4] = {};
            std::uint32_t size = 4;
            EXPECT_EQ(service_call(rt, SVC_NETDRV_CONTROL6, adapter, 50u,
                                   static_cast<const void*>(nullptr), 0u, static_cast<void*>(out),
                                   &size),
                      TARN_S_OK);
            word = tarn::base::load_u32(out);
        });
        return word;
    }

    const TARN_ROUTER* rt_router() { return router_of(rt_); }

    static TARN_SCHEDULER_STATE* scheduler_of(TARN_ENV* env)
    {
        void* context = nullptr;
        service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_SCHEDULER, &context);
        return scheduler_state_of(env, context);
    }
    // On the RT executor: a transfer of the test's own put in flight as the scheduler keeps its
    // transfers, so that the hardware-scheduled build finds it by its sent buffer. It keeps its
    // route when it completes.
    static void adopt_in_flight(TARN_ENV* rt, TARN_TRANSFER* transfer)
    {
        TARN_SCHEDULER_STATE* state = scheduler_of(rt);
        ASSERT_NE(state, nullptr);
        transfer->route_given = 1;
        transfer->link = nullptr;
        (state->in_flight.tail == nullptr ? state->in_flight.head : state->in_flight.tail->link) =
            transfer;
        state->in_flight.tail = transfer;
    }

    // On the RT executor: the owner's frame of one BRD through the router, handed to the driver.
    static void transmit_brd(TARN_ENV* rt, TARN_TRANSFER* owner)
    {
        ASSERT_EQ(service_call(rt, SVC_ROUTER_ROUTE_CREATE_KIND, 1u, &owner->route), TARN_S_OK);
        ASSERT_EQ(service_call(rt, SVC_ROUTER_ROUTE_RESOLVE, owner->route), TARN_S_OK);
        TARN_FRAME_BUFFER* frame = nullptr;
        ASSERT_EQ(service_call(rt, SVC_ROUTER_ROUTE_GET_BUFFER, owner->route, 0u, &frame),
                  TARN_S_OK);
        constexpr std::uint16_t kDatagram = tarn::base::DATAGRAM_OVERHEAD + 2;
        std::memset(frame->data, 0, tarn::base::FRAME_HEADER_SIZE + kDatagram);
        tarn::base::write_frame_header(frame->data, kDatagram);
        tarn::base::write_datagram_header(frame->data + tarn::base::FRAME_HEADER_SIZE, 7, 0, 2,
                                          false);
        frame->length = tarn::base::FRAME_HEADER_SIZE + kDatagram;
        ASSERT_EQ(service_call(rt, SVC_ROUTER_TRANSMIT, owner->route, owner, frame), TARN_S_OK);
        EXPECT_EQ(service_call(rt, SVC_ROUTER_FLUSH), TARN_S_OK);
    }
    // On the RT executor: the owner's frame numbers and route go back.
    static void forget(TARN_ENV* rt, TARN_TRANSFER* owner)
    {
        service_call(rt, SVC_ROUTER_FORGET_FRAMES, owner);
        service_call(rt, SVC_ROUTER_ROUTE_FREE, owner->route);
    }

    tarn::resmgr::Server resource_manager_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    std::unique_ptr<transport_test::RtMaster> master_;
    TARN_ENV* rt_ = nullptr;
    Probe probe_;
    fs::path folder_ =
        fs::path(::testing::TempDir()) / ("router_timing_" + std::to_string(::getpid()));
};

// ---- negotiation ------------------------------------------------------------------------------

struct NegotiationCase {
    const char* settings; // the INI lines
    std::uint8_t redundancy;
    std::uint32_t capabilities;
    TARN_RESULT caps_result;
    TARN_RESULT disable_result;
    TARN_RESULT expected;
    std::vector<std::string> calls;
};

constexpr const char* kPlain = "";
// The build is the library's choice, timed send each master's (its section is its name).
constexpr const char* kTimed = "[Timing]\nmaster.timedsend.enable=1\n";
constexpr const char* kEmulation = "[Timing]\nmaster.timedsend.emulation.enable=1\n";
constexpr const char* kHw = "master.hwscheduler.enable=1\n";
constexpr const char* kHwTimed =
    "master.hwscheduler.enable=1\n[Timing]\nmaster.timedsend.enable=1\n";
constexpr TARN_RESULT kLockFailed = 0x8806;

const NegotiationCase kNegotiation[] = {
    // software-scheduled build, nothing configured
    {kPlain, 0, 0x00, 0, 0, TARN_S_OK, {"50"}},
    {kPlain, 0, 0x02, 0, 0, TARN_S_OK, {"50", "55:0"}},
    {kPlain, 0, 0x10, 0, 0, TARN_S_OK, {"50", "49:0x0", "mode:0"}},
    {kPlain, 0, 0x40, 0, 0, TARN_S_OK, {"50", "49:0x0"}},
    {kPlain, 0, 0x80, 0, 0, TARN_S_OK, {"50", "55:0"}},
    {kPlain, 0, 0x00, kLockFailed, 0, TARN_S_OK, {"50"}},
    {kPlain, 0, 0x52, 0, 0, TARN_S_OK, {"50", "49:0x12", "49:0x2", "mode:0", "55:0"}},
    // a failed call 49 is the result when no call 55 follows it
    {kPlain, 0, 0x10, 0, kLockFailed, kLockFailed, {"50", "49:0x0"}},
    {kPlain, 0, 0x52, 0, kLockFailed, TARN_S_OK, {"50", "49:0x12", "49:0x2", "55:0"}},
    // timed send
    {kTimed, 0, 0x00, 0, 0, TARN_E_NO_TIMED_SEND, {"50"}},
    {kTimed, 0, 0x02, 0, 0, TARN_S_OK, {"50", "55:1", "10"}},
    {kTimed, 0, 0x10, 0, 0, TARN_E_NO_TIMED_SEND, {"50"}},
    {kTimed, 0, 0x40, 0, 0, TARN_E_NO_TIMED_SEND, {"50"}},
    {kTimed, 0, 0x80, 0, 0, TARN_E_NO_TIMED_SEND, {"50"}},
    {kTimed, 0, 0x00, kLockFailed, 0, TARN_E_DRIVER_NOT_SUPPORTED, {"50"}},
    // timed-send emulation
    {kEmulation, 0, 0x00, 0, 0, TARN_E_NO_TIMED_SEND_EMULATION, {"50"}},
    {kEmulation, 0, 0x02, 0, 0, TARN_E_NO_TIMED_SEND_EMULATION, {"50"}},
    {kEmulation, 0, 0x10, 0, 0, TARN_E_NO_TIMED_SEND_EMULATION, {"50"}},
    {kEmulation, 0, 0x40, 0, 0, TARN_E_NO_TIMED_SEND_EMULATION, {"50", "49:0x0"}},
    {kEmulation, 0, 0x80, 0, 0, TARN_S_OK, {"50", "55:2", "10"}},
    {kEmulation, 0, 0x00, kLockFailed, 0, TARN_E_DRIVER_NOT_SUPPORTED, {"50"}},
    // redundancy
    {kPlain, 1, 0x00, 0, 0, TARN_E_NO_HW_SNIFFER, {"50"}},
    {kPlain, 1, 0x02, 0, 0, TARN_E_NO_HW_SNIFFER, {"50"}},
    {kPlain, 1, 0x10, 0, 0, TARN_S_OK, {"50", "sniffer", "mode:1"}},
    {kPlain, 1, 0x40, 0, 0, TARN_E_NO_HW_SNIFFER, {"50"}},
    {kPlain, 1, 0x80, 0, 0, TARN_E_NO_HW_SNIFFER, {"50"}},
    {kPlain, 1, 0x00, kLockFailed, 0, TARN_E_DRIVER_NOT_SUPPORTED, {"50"}},
    // hardware-scheduled build: the send scheduler is required and stays on, no emulation
    {kHw, 0, 0x00, 0, 0, TARN_E_NO_HW_SEND_SCHEDULER, {"50"}},
    {kHw, 0, 0x02, 0, 0, TARN_E_NO_HW_SEND_SCHEDULER, {"50"}},
    {kHw, 0, 0x10, 0, 0, TARN_E_NO_HW_SEND_SCHEDULER, {"50"}},
    {kHw, 0, 0x40, 0, 0, TARN_S_OK, {"50"}},
    {kHw, 0, 0x80, 0, 0, TARN_E_NO_HW_SEND_SCHEDULER, {"50"}},
    {kHw, 0, 0x42, 0, 0, TARN_S_OK, {"50", "55:0"}},
    {kHw, 0, 0xC0, 0, 0, TARN_S_OK, {"50"}},
    {kHw, 0, 0x50, 0, 0, TARN_S_OK, {"50", "49:0x40", "mode:0"}},
    {kHw, 0, 0x00, kLockFailed, 0, TARN_E_DRIVER_NOT_SUPPORTED, {"50"}},
    {kHwTimed, 0, 0x42, 0, 0, TARN_S_OK, {"50", "55:1", "10"}},
    {kHwTimed, 0, 0x40, 0, 0, TARN_E_NO_TIMED_SEND, {"50"}},
    {kHwTimed, 0, 0x02, 0, 0, TARN_E_NO_HW_SEND_SCHEDULER, {"50"}},
    {kHwTimed, 0, 0x00, kLockFailed, 0, TARN_E_DRIVER_NOT_SUPPORTED, {"50"}},
};

TEST_F(RouterTiming, NegotiationAgainstARecordingDriver)
{
    const std::string adapter = segment();
    const char* settings = nullptr;
    for (const NegotiationCase& c : kNegotiation) {
        SCOPED_TRACE(std::string(c.settings) + " redundancy " + std::to_string(c.redundancy) +
                     " capabilities " + hex(c.capabilities) + " call 50 " + hex(c.caps_result) +
                     " call 49 " + hex(c.disable_result));
        if (settings != c.settings) {
            settings = c.settings;
            start(settings);
        }
        StandIn d;
        d.capabilities = c.capabilities;
        d.caps_result = c.caps_result;
        d.disable_result = c.disable_result;
        d.redundancy = c.redundancy;
        stand_in(&d);
        EXPECT_EQ(attach(adapter), c.expected);
        EXPECT_EQ(d.calls, c.calls);
        // Every failed call 49 is reported, with its code.
        const std::size_t failed_49 =
            c.disable_result != 0
                ? static_cast<std::size_t>(std::count_if(
                      d.calls.begin(), d.calls.end(),
                      [](const std::string& call) { return call.rfind("49:", 0) == 0; }))
                : 0;
        EXPECT_EQ(d.reported, std::vector<std::uint32_t>(failed_49, 49u));
        std::uint32_t count = 0;
        master_->rt([&](TARN_ENV* rt) {
            EXPECT_EQ(service_call(rt, SVC_ROUTER_GET_CHANNEL_COUNT, &count), TARN_S_OK);
        });
        EXPECT_EQ(count, TARN_SUCCEEDED(c.expected) ? 1u : 0u);
        const bool switched_on = std::find(d.calls.begin(), d.calls.end(), "10") != d.calls.end();
        EXPECT_EQ(rt_router()->timing.send_time, switched_on ? d.time : 0u);
        if (count == 1) {
            EXPECT_EQ(detach(0), TARN_S_OK);
            EXPECT_EQ(d.calls.size(), c.calls.size()) << "a detach makes no control call";
        }
        // The next case's stand-in takes this one's place.
        env_unregister_handler(rt_, SVC_NETDRV_CONTROL6, stand_in_control, nullptr);
        env_undeclare_service(rt_, SVC_ROUTER_IS_REDUNDANCY_ENABLED.id);
        env_undeclare_service(rt_, SVC_ROUTER_SNIFFER_SETUP.id);
        env_undeclare_service(rt_, SVC_ROUTER_SET_ACTIVE_MODE.id);
        env_unregister_handler(rt_, SVC_EVENTHANDLER_RAISE, stand_in_raise, nullptr);
        master_->rt([](TARN_ENV* rt) { router_of(rt)->timing.send_time = 0; });
    }
}

// The simulated back end offers everything; each build keeps what it uses.
struct SimCase {
    const char* settings;
    std::uint32_t capabilities_after; // the driver's word once attached, link bit aside
    bool timed;                       // timed send (or its emulation) switched on
};

const SimCase kSim[] = {
    {kPlain, 0x22 | 0x80, false}, {kTimed, 0x22 | 0x80, true},   {kEmulation, 0x22 | 0x80, true},
    {kHw, 0x62 | 0x80, false},    {kHwTimed, 0x62 | 0x80, true},
};

TEST_F(RouterTiming, NegotiationWithTheSimulatedDriver)
{
    const std::string adapter = segment();
    for (const SimCase& c : kSim) {
        SCOPED_TRACE(c.settings);
        start(c.settings);
        std::uint64_t before = 0;
        master_->rt([&](TARN_ENV* rt) {
            const std::uint32_t selector = TARN_PKTDRV_STAT_TIME;
            EXPECT_EQ(service_call(rt, SVC_ROUTER_GET_DRIVER_STATISTIC,
                                   static_cast<const void*>(&selector), &before),
                      TARN_S_OK);
        });
        ASSERT_EQ(attach(adapter), TARN_S_OK);
        EXPECT_EQ(driver_capabilities() & ~TARN_PKTDRV_CAP_LINK, c.capabilities_after);
        const std::uint64_t send_time = rt_router()->timing.send_time;
        if (c.timed) {
            EXPECT_GE(send_time, before) << "the driver's time when timed send came on";
        } else {
            EXPECT_EQ(send_time, 0u);
        }
        EXPECT_EQ(detach(0), TARN_S_OK);
    }
}

// Exactly one build's services exist, as the library's INI section chose.
TEST_F(RouterTiming, OneBuildRegistersItsServicesAndReadsItsKeys)
{
    // Every key of the builds set to the other value than its default.
    const std::string keys = "[Timing]\nmaster.timedsend.emulation.enable=1\n"
                             "tarnrouter.fwd.postponed=0\n";
    struct Build {
        std::string settings;
        bool hw;
    };
    for (const Build& b : {Build{keys, false}, Build{kHw + keys, true}}) {
        SCOPED_TRACE(b.settings);
        start(b.settings);
        std::uint8_t free = 0;
        ASSERT_EQ(env_service_is_free(master_->master_env(), SVC_ROUTER_CYCLIC_START_JOB.id, &free),
                  TARN_S_OK);
        EXPECT_EQ(free, b.hw ? 1 : 0);
        ASSERT_EQ(env_service_is_free(rt_, SVC_ROUTER_TIMED_SEND_ADJUST.id, &free), TARN_S_OK);
        EXPECT_EQ(free, 0) << "both builds adjust the send time";
        ASSERT_EQ(env_service_is_free(rt_, SVC_ROUTER_GET_ADAPTER_TIME.id, &free), TARN_S_OK);
        EXPECT_EQ(free, 0) << "each build with its own frame times";
        // The channel services are the same in both.
        ASSERT_EQ(env_service_is_free(master_->master_env(), SVC_ROUTER_ATTACH_ADAPTER.id, &free),
                  TARN_S_OK);
        EXPECT_EQ(free, 0);
        // The hardware-scheduled build reads neither the emulation nor the forwarding key.
        const TARN_ROUTER* rt = rt_router();
        EXPECT_EQ(rt->timing.hw_scheduler, b.hw ? 1 : 0);
        EXPECT_EQ(rt->timing.emulation, b.hw ? 0 : 1);
        ASSERT_NE(rt->frames, nullptr);
        EXPECT_EQ(rt->frames->forward_postponed, b.hw ? 1 : 0);
    }
}

// ---- timed send -------------------------------------------------------------------------------

TEST_F(RouterTiming, TheSchedulersCorrectionOfTheAdjustExample)
{
    struct Case {
        std::uint64_t cycle;
        std::int64_t adjust;
        std::int64_t correction;
    };
    const Case cases[] = {
        {1'000'000, 80'000, 244}, {1'000'000, -80'000, -244}, {1'000'000, 800, 100},
        {1'000'000, 0, 0},        {1'000'000, -1, -1},        {2'000'000, 80'000, 488},
        {1'000'000, 1'952, 244},  {1'000'000, 1'959, 244},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scheduler_timed_send_correction(c.cycle, c.adjust, 12, 3), c.correction)
            << c.cycle << " " << c.adjust;
    }
}

TEST_F(RouterTiming, AdjustSendsAStampThatTheSimulatedDriverHandsBack)
{
    start(kTimed);
    // Without a channel there is nothing to pace.
    master_->rt([](TARN_ENV* rt) {
        EXPECT_EQ(service_call(rt, SVC_ROUTER_TIMED_SEND_ADJUST, std::uint64_t{1'000'000},
                               std::uint64_t{0}),
                  TARN_S_OK);
        EXPECT_EQ(router_of(rt)->timing.outstanding, 0u);
        EXPECT_EQ(router_of(rt)->timing.send_time, 0u);
    });
    ASSERT_EQ(attach(segment()), TARN_S_OK);
    const std::uint64_t first = rt_router()->timing.send_time;
    ASSERT_NE(first, 0u);
    // The adjust example: T = 1 ms and an adjust of +80,000 ns give C = 244; the scheduler passes
    // (T, -C) and the send time moves on by 999,756 ns.
    const std::uint64_t cycle = 1'000'000;
    const std::int64_t c = scheduler_timed_send_correction(cycle, 80'000, 12, 3);
    const auto correction = static_cast<std::uint64_t>(-c);
    master_->rt([&](TARN_ENV* rt) {
        EXPECT_EQ(service_call(rt, SVC_ROUTER_TIMED_SEND_ADJUST, cycle, correction), TARN_S_OK);
        EXPECT_EQ(router_of(rt)->timing.outstanding, 1u);
    });
    EXPECT_EQ(rt_router()->timing.send_time - first, 999'756u);
    ASSERT_TRUE(eventually([&] { return probe_.stamps.load() == 1; }));
    std::uint64_t stamp = 0;
    master_->rt([&](TARN_ENV* rt) {
        EXPECT_EQ(router_of(rt)->timing.outstanding, 0u);
        EXPECT_EQ(service_call(rt, SVC_ROUTER_GET_SENT_TIMESTAMP, &stamp), TARN_S_OK);
        EXPECT_EQ(
            service_call(rt, SVC_ROUTER_GET_SENT_TIMESTAMP, static_cast<std::uint64_t*>(nullptr)),
            TARN_E_INVALID_POINTER);
    });
    EXPECT_GE(stamp, first + 999'756u) << "the frames left no earlier than asked";
    std::lock_guard<std::mutex> guard(probe_.lock);
    ASSERT_EQ(probe_.stamp_record.size(), 32u);
    const std::uint8_t* record = probe_.stamp_record.data();
    EXPECT_EQ(tarn::base::load_u64(record), stamp) << "the driver's stamp in the first 8 bytes";
    EXPECT_EQ(tarn::base::load_u64(record + 8), correction);
    EXPECT_EQ(tarn::base::load_u64(record + 16), cycle);
    EXPECT_EQ(tarn::base::load_u64(record + 24), cycle) << "no cyclic operation: the cycle";
}

TEST_F(RouterTiming, TheHardwareBuildsStampIsTheSendTimeAlone)
{
    start(kHwTimed);
    ASSERT_EQ(attach(segment()), TARN_S_OK);
    const std::uint64_t first = rt_router()->timing.send_time;
    master_->rt([&](TARN_ENV* rt) {
        EXPECT_EQ(service_call(rt, SVC_ROUTER_TIMED_SEND_ADJUST, std::uint64_t{999'756},
                               static_cast<std::uint64_t>(-244)),
                  TARN_S_OK);
    });
    EXPECT_EQ(rt_router()->timing.send_time - first, 999'756u) << "the cycle alone";
    ASSERT_TRUE(eventually([&] { return probe_.stamps.load() == 1; }));
    std::lock_guard<std::mutex> guard(probe_.lock);
    EXPECT_EQ(probe_.stamp_record.size(), 8u);
}

TEST_F(RouterTiming, ADetachOfTheLastChannelWaitsForTheOutstandingStamp)
{
    start(kTimed);
    ASSERT_EQ(attach(segment()), TARN_S_OK);
    // A send time 300 ms ahead: the stamp stays out that long.
    master_->rt([](TARN_ENV* rt) {
        EXPECT_EQ(service_call(rt, SVC_ROUTER_TIMED_SEND_ADJUST, std::uint64_t{300'000'000},
                               std::uint64_t{0}),
                  TARN_S_OK);
    });
    EXPECT_EQ(detach(0), TARN_S_OK);
    EXPECT_EQ(probe_.stamps.load(), 1) << "the detach went on only once the stamp was back";
    EXPECT_EQ(rt_router()->count, 0u);
    EXPECT_EQ(rt_router()->timing.parked, nullptr);
}

// The master's cycle time, while cyclic operation runs, travels in every stamp.
TARN_RESULT two_milliseconds(TARN_ENV*, void*, std::uint64_t* cycle_time)
{
    *cycle_time = 2'000'000;
    return TARN_S_OK;
}

TEST_F(RouterTiming, CyclicOperationCarriesTheCycleTimeIntoTheStamps)
{
    start(kTimed);
    TARN_ENV* master = master_->master_env();
    // Ahead of the master's own answer, which has no cycle time while cyclic operation is off.
    ASSERT_EQ(
        env_register_handler(master, SVC_MASTER_GET_CYCLE_TIME, two_milliseconds, nullptr, 200),
        TARN_S_OK);
    ASSERT_EQ(attach(segment()), TARN_S_OK);
    // Run as cyclic operation runs them: a step chain on the application's queue.
    auto raise = [&](auto event) { return master_->run_step_chain(event); };
    EXPECT_EQ(raise(SVC_MASTER_EVT_CYCLIC_START), TARN_S_OK);
    EXPECT_EQ(rt_router()->timing.cycle_time, 2'000'000u);
    master_->rt([](TARN_ENV* rt) {
        EXPECT_EQ(service_call(rt, SVC_ROUTER_TIMED_SEND_ADJUST, std::uint64_t{1'000'000},
                               std::uint64_t{0}),
                  TARN_S_OK);
    });
    ASSERT_TRUE(eventually([&] { return probe_.stamps.load() == 1; }));
    {
        std::lock_guard<std::mutex> guard(probe_.lock);
        ASSERT_EQ(probe_.stamp_record.size(), 32u);
        EXPECT_EQ(tarn::base::load_u64(probe_.stamp_record.data() + 16), 1'000'000u);
        EXPECT_EQ(tarn::base::load_u64(probe_.stamp_record.data() + 24), 2'000'000u);
    }
    EXPECT_EQ(raise(SVC_MASTER_EVT_CYCLIC_STOP), TARN_S_OK);
    EXPECT_EQ(rt_router()->timing.cycle_time, 0u);
}

// ---- the frame scheduler's settings of cyclic operation ----------------------------------------

TARN_RESULT one_millisecond(TARN_ENV*, void*, std::uint64_t* cycle_time)
{
    *cycle_time = 1'000'000;
    return TARN_S_OK;
}

TARN_SCHEDULER_STATE* scheduler_of(TARN_ENV* env)
{
    TARN_MODULE_CONTEXT context = nullptr;
    if (TARN_FAILED(
            service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_SCHEDULER, &context))) {
        return nullptr;
    }
    return scheduler_state_of(env, context);
}

struct SchedulerSettings {
    std::uint32_t max_frame_size;
    std::uint64_t queueing;
    std::uint64_t transferring;
};

// What every executor environment's scheduler state holds. Read here once a propagation has
// finished: nothing else writes these fields.
std::vector<SchedulerSettings> executor_settings(const transport_test::RtMaster& master)
{
    std::vector<SchedulerSettings> found;
    for (const transport_test::ExecutorEnv& executor : master.executor_envs()) {
        const TARN_SCHEDULER_STATE* state = scheduler_of(executor.env);
        if (state != nullptr) {
            found.push_back({state->max_frame_size, state->default_queueing_timeout,
                             state->default_transferring_timeout});
        }
    }
    return found;
}

struct CyclicSettingsCase {
    const char* lines;
    std::uint64_t queueing;
    std::uint64_t transferring;
    std::uint64_t offline_transferring; // after the stop
};

// Cyclic start gives every executor state the time-outs of a 1 ms cycle and the maximum frame size
// the ENI gave the master; cyclic stop brings the offline time-outs back (two offline cycles, at
// least 50 ms) and keeps that size.
TEST_F(RouterTiming, CyclicStartAndStopCarryTheSchedulerSettingsToEveryExecutor)
{
    const CyclicSettingsCase cases[] = {
        // 4 cycles; 2 cycles raised to 50 ms; 2 offline cycles of 1 ms raised to 50 ms
        {"", 4'000'000, 50'000'000, 50'000'000},
        {"[Timing]\nscheduler.transferring.timeout.microseconds=3000\n", 4'000'000, 3'000'000,
         50'000'000},
        {"[Timing]\nscheduler.queueing.timeout.cycles=10\n"
         "scheduler.transferring.timeout.cycles=60\n",
         10'000'000, 60'000'000, 50'000'000},
        // An offline cycle of 40 ms: the answers after the stop may take two of them.
        {"[Timing]\nscheduler.offlinecycle.nanoseconds=40000000\n", 4'000'000, 50'000'000,
         80'000'000},
    };
    for (const CyclicSettingsCase& c : cases) {
        SCOPED_TRACE(c.lines);
        start(c.lines);
        TARN_ENV* master = master_->master_env();
        // Ahead of the master's own answer, which has no cycle time while cyclic operation is off.
        ASSERT_EQ(
            env_register_handler(master, SVC_MASTER_GET_CYCLE_TIME, one_millisecond, nullptr, 200),
            TARN_S_OK);
        TARN_SCHEDULER_STATE* own = scheduler_of(master);
        ASSERT_NE(own, nullptr);
        ASSERT_EQ(scheduler_set_max_frame_size(own, 1000), TARN_S_OK) << "as the ENI sets it";
        const std::vector<SchedulerSettings> before = executor_settings(*master_);
        ASSERT_GE(before.size(), 2u) << "the RT executor and at least one other";
        for (const SchedulerSettings& s : before) {
            EXPECT_EQ(s.max_frame_size, TARN_FRAME_DEFAULT_MAX_SIZE) << "until the first start";
        }

        ASSERT_EQ(master_->run_step_chain(SVC_MASTER_EVT_CYCLIC_START), TARN_S_OK);
        for (const SchedulerSettings& s : executor_settings(*master_)) {
            EXPECT_EQ(s.max_frame_size, 1000u);
            EXPECT_EQ(s.queueing, c.queueing);
            EXPECT_EQ(s.transferring, c.transferring);
        }
        EXPECT_EQ(own->default_queueing_timeout, c.queueing) << "the master queues with them too";
        EXPECT_EQ(own->default_transferring_timeout, c.transferring);

        // A later ENI value reaches the executors only at the next cyclic start.
        ASSERT_EQ(scheduler_set_max_frame_size(own, 1200), TARN_S_OK);
        ASSERT_EQ(master_->run_step_chain(SVC_MASTER_EVT_CYCLIC_STOP), TARN_S_OK);
        for (const SchedulerSettings& s : executor_settings(*master_)) {
            EXPECT_EQ(s.max_frame_size, 1000u);
            EXPECT_EQ(s.queueing, TARN_SCHEDULER_DEFAULT_QUEUEING_TIMEOUT_NS);
            EXPECT_EQ(s.transferring, c.offline_transferring);
        }
        EXPECT_EQ(own->default_queueing_timeout, TARN_SCHEDULER_DEFAULT_QUEUEING_TIMEOUT_NS);
        EXPECT_EQ(own->default_transferring_timeout, c.offline_transferring);
        EXPECT_EQ(own->max_frame_size, 1200u);
        ASSERT_EQ(master_->run_step_chain(SVC_MASTER_EVT_CYCLIC_START), TARN_S_OK);
        for (const SchedulerSettings& s : executor_settings(*master_)) {
            EXPECT_EQ(s.max_frame_size, 1200u);
        }
    }
}

// A caller without a queue and without a request: the settings step waits for the propagation
// itself. Behind an earlier step's request the scheduler's step ends on that request's queue: the
// router's stop hook answers 0 and leaves its request pending in the slot.
TEST_F(RouterTiming, WithoutAQueueTheSchedulerWaitsForItsPropagation)
{
    start("");
    TARN_ENV* master = master_->master_env();
    ASSERT_EQ(
        env_register_handler(master, SVC_MASTER_GET_CYCLE_TIME, one_millisecond, nullptr, 200),
        TARN_S_OK);
    // The scheduler's own hook alone: the one whose context is its state.
    const TARN_SERVICE_SLOT* hook = &master->slots[env_slot_number(SVC_MASTER_EVT_CYCLIC_START.id)];
    while (hook != nullptr && hook->context != scheduler_of(master)) {
        hook = hook->next;
    }
    ASSERT_NE(hook, nullptr);
    using Handler = decltype(SVC_MASTER_EVT_CYCLIC_START)::Handler;
    TARN_ASYNC_REQUEST* request = nullptr;
    ASSERT_EQ(reinterpret_cast<Handler>(hook->handler)(master, hook->context, nullptr, &request),
              TARN_S_PENDING);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(outcome(TARN_S_PENDING, request), TARN_S_OK);
    for (const SchedulerSettings& s : executor_settings(*master_)) {
        EXPECT_EQ(s.queueing, 4'000'000u);
        EXPECT_EQ(s.transferring, 50'000'000u);
    }
    ASSERT_EQ(master_->run_step_chain(SVC_MASTER_EVT_CYCLIC_STOP, false), TARN_S_OK);
    for (const SchedulerSettings& s : executor_settings(*master_)) {
        EXPECT_EQ(s.queueing, TARN_SCHEDULER_DEFAULT_QUEUEING_TIMEOUT_NS);
    }
}

// Without a cycle time the start fails with the reading's error and no state changes: the master
// has none to tell while cyclic operation has not started.
TEST_F(RouterTiming, ACyclicStartWithoutACycleTimeChangesNoSchedulerState)
{
    start("");
    TARN_ENV* master = master_->master_env();
    TARN_SCHEDULER_STATE* own = scheduler_of(master);
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(scheduler_set_max_frame_size(own, 1000), TARN_S_OK);
    EXPECT_EQ(master_->run_step_chain(SVC_MASTER_EVT_CYCLIC_START), TARN_E_NOT_STARTED);
    EXPECT_EQ(own->default_queueing_timeout, TARN_SCHEDULER_DEFAULT_QUEUEING_TIMEOUT_NS);
    for (const SchedulerSettings& s : executor_settings(*master_)) {
        EXPECT_EQ(s.max_frame_size, TARN_FRAME_DEFAULT_MAX_SIZE);
        EXPECT_EQ(s.queueing, TARN_SCHEDULER_DEFAULT_QUEUEING_TIMEOUT_NS);
    }
}

// ---- the frame scheduler's timed-send correction
// -------------------------------------------------

struct AdjustCase {
    const char* lines;
    std::int64_t adjust;
    std::uint64_t advance; // of the driver's send time for a 1 ms cycle
};

// The scheduler's run after a cycle time moves the driver's send time on by the cycle less the
// correction made of the adjust it was given, once per cycle time; the two powers shape it.
TEST_F(RouterTiming, TheSchedulersRunCorrectsTheTimedSendByTheAdjust)
{
    const AdjustCase cases[] = {
        {kTimed, 80'000, 999'756}, // S = 10,000, held to W = 244
        {kTimed, -80'000, 1'000'244},
        {kTimed, 800, 999'900}, // S = 100, within the window
        {kTimed, 0, 1'000'000},
        {"[Timing]\nmaster.timedsend.enable=1\nscheduler.adjust.window.power=10\n"
         "scheduler.adjust.gain.power=5\n",
         80'000, 999'024}, // S = 2,500, held to W = 976
        {"[Timing]\nmaster.timedsend.enable=1\nscheduler.adjust.gain.power=9\n", 80'000,
         999'844}, // S = 156
        {kHwTimed, 80'000, 999'756},
    };
    for (const AdjustCase& c : cases) {
        SCOPED_TRACE(std::string(c.lines) + " adjust " + std::to_string(c.adjust));
        start(c.lines);
        ASSERT_EQ(attach(segment()), TARN_S_OK);
        auto send_time = [&] {
            std::uint64_t time = 0;
            master_->rt([&](TARN_ENV* rt) { time = router_of(rt)->timing.send_time; });
            return time;
        };
        const std::uint64_t first = send_time();
        ASSERT_NE(first, 0u);
        master_->rt([&](TARN_ENV* rt) {
            EXPECT_EQ(service_call(rt, SVC_SCHEDULER_SET_ADJUST, c.adjust), TARN_S_OK);
            EXPECT_EQ(service_call(rt, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1'000'000}),
                      TARN_S_OK);
        });
        ASSERT_TRUE(eventually([&] { return send_time() != first; }));
        EXPECT_EQ(send_time() - first, c.advance);
        ASSERT_TRUE(eventually([&] { return probe_.stamps.load() == 1; }));
        // The adjust is spent: the next cycle time moves on by the cycle alone, and a scheduling
        // run without a new cycle time moves nothing.
        master_->rt([&](TARN_ENV* rt) {
            EXPECT_EQ(service_call(rt, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1'000'000}),
                      TARN_S_OK);
        });
        ASSERT_TRUE(eventually([&] { return send_time() - first != c.advance; }));
        EXPECT_EQ(send_time() - first, c.advance + 1'000'000);
        ASSERT_TRUE(eventually([&] { return probe_.stamps.load() == 2; }));
        master_->rt([&](TARN_ENV* rt) {
            EXPECT_EQ(service_call_task(rt, SVC_SCHEDULER_RUN.id, TARN_S_OK, std::uintptr_t{0}),
                      TARN_S_OK);
        });
        EXPECT_EQ(send_time() - first, c.advance + 1'000'000);
    }
}

// Without timed send an adjust is dropped and a cycle time moves no send time.
TEST_F(RouterTiming, WithoutTimedSendTheAdjustIsDropped)
{
    start("");
    ASSERT_EQ(attach(segment()), TARN_S_OK);
    master_->rt([&](TARN_ENV* rt) {
        EXPECT_EQ(service_call(rt, SVC_SCHEDULER_SET_ADJUST, std::int64_t{80'000}), TARN_S_OK);
        EXPECT_EQ(scheduler_of(rt)->adjust, 0);
        EXPECT_EQ(service_call(rt, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1'000'000}),
                  TARN_S_OK);
        EXPECT_EQ(service_call_task(rt, SVC_SCHEDULER_RUN.id, TARN_S_OK, std::uintptr_t{0}),
                  TARN_S_OK);
        EXPECT_EQ(router_of(rt)->timing.send_time, 0u);
        EXPECT_EQ(router_of(rt)->timing.outstanding, 0u);
    });
    EXPECT_EQ(probe_.stamps.load(), 0);
}

// A frame of one BRD through the router with timed send: it leaves at the send time its flush
// gave it, and the frame logger sees the router hand it to its channel and the answer arrive.
TEST_F(RouterTiming, AFramesSendTimeAndItsTransmitInTheFrameLog)
{
    start(kTimed);
    ASSERT_EQ(attach(segment()), TARN_S_OK);
    std::uint32_t log_id = 0;
    ASSERT_EQ(TarnEnableFrameLogger(master_->handle(), 1, 0, 8, &log_id), TARN_S_OK);
    transport_test::ListTransfer owner(0x21);
    owner.list.size = 30;
    TARN_TRANSFER* transfer = &owner.transfer;
    const std::uint64_t flushed_at = rt_router()->timing.send_time;
    master_->rt([&](TARN_ENV* rt) {
        service_call(rt, SVC_FRAMELOGGER_ON_DISPATCH, transfer);
        transmit_brd(rt, transfer);
        // The driver holds the frame until a stamp lets it go.
        EXPECT_EQ(service_call(rt, SVC_ROUTER_TIMED_SEND_ADJUST, std::uint64_t{1'000'000},
                               std::uint64_t{0}),
                  TARN_S_OK);
    });
    ASSERT_TRUE(eventually([&] { return probe_.answers.load() >= 1; }));
    {
        std::lock_guard<std::mutex> guard(probe_.lock);
        EXPECT_EQ(probe_.answer_adapter_time, TARN_S_OK);
        EXPECT_EQ(probe_.answer_sent, flushed_at) << "the send time of the flush";
        EXPECT_EQ(probe_.answer_statistic, TARN_S_OK);
    }
    master_->rt([&](TARN_ENV* rt) {
        service_call(rt, SVC_FRAMELOGGER_ON_TRANSFER_DONE, transfer);
        forget(rt, transfer);
    });
    std::uint8_t record[TARN_FRAMELOG_RECORD_SIZE] = {};
    std::uint32_t count = 0;
    ASSERT_EQ(TarnGetLastFrames(master_->handle(), 1, &count, record), TARN_S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(tarn::base::load_u16(record + 32), 30u) << "the list's size";
    EXPECT_EQ(tarn::base::load_u16(record + 30), 0u) << "channel 0";
    EXPECT_EQ(tarn::base::load_u32(record + 34), 0u) << "transmitted";
    EXPECT_GE(tarn::base::load_u64(record + 22), tarn::base::load_u64(record + 14));
    EXPECT_GE(tarn::base::load_u64(record + 66), tarn::base::load_u64(record + 22));
    // The segment answers before the transfer is done: the scheduler reports the arrival.
    EXPECT_EQ(tarn::base::load_u16(record + 46), 0u) << "received on channel 0";
    EXPECT_EQ(tarn::base::load_u32(record + 50), TARN_S_OK) << "answered";
}

// The transport comes up from the INI file in either build, timed or not, and carries a frame to
// the simulated segment and back: finished on its route with 0.
std::atomic<int> g_done{0};
std::atomic<TARN_RESULT> g_done_result{0xFFFF};
TARN_RESULT count_done(TARN_ENV*, void*, TARN_TRANSFER*, TARN_FRAME_BUFFER*, std::uint32_t,
                       TARN_RESULT result)
{
    g_done_result = result;
    g_done.fetch_add(1);
    return TARN_S_OK;
}

TEST_F(RouterTiming, AFrameTravelsToTheSegmentAndBackInEitherBuild)
{
    for (const char* settings : {kPlain, kTimed, kEmulation, kHw, kHwTimed}) {
        SCOPED_TRACE(settings);
        start(settings);
        ASSERT_EQ(attach(segment()), TARN_S_OK);
        g_done = 0;
        g_done_result = 0xFFFF;
        ASSERT_EQ(env_register_handler(rt_, SVC_ROUTER_FRAME_DONE, count_done, nullptr, 100),
                  TARN_S_OK);
        // A transfer that carries nothing: no command's checks stand between the frame and done.
        transport_test::ListTransfer owner(0x21);
        owner.transfer.carried = nullptr;
        const bool timed = rt_router()->timing.send_time != 0;
        const bool hw = rt_router()->timing.hw_scheduler != 0;
        master_->rt([&](TARN_ENV* rt) {
            // The hardware-scheduled build knows an answer only by a transfer in flight.
            if (hw) {
                adopt_in_flight(rt, &owner.transfer);
            }
            transmit_brd(rt, &owner.transfer);
            if (timed) {
                service_call(rt, SVC_ROUTER_TIMED_SEND_ADJUST, std::uint64_t{1'000'000},
                             std::uint64_t{0});
            }
        });
        ASSERT_TRUE(eventually([] { return g_done.load() == 1; }));
        EXPECT_EQ(g_done_result.load(), TARN_S_OK);
        master_->rt([&](TARN_ENV* rt) { forget(rt, &owner.transfer); });
        EXPECT_EQ(detach(0), TARN_S_OK);
    }
}

// From the INI file to the segment and back in either build: a BRD queued by the master is packed,
// sent, answered by every slave and completed.
TEST_F(RouterTiming, ACommandQueuedByTheMasterIsAnsweredInEitherBuild)
{
    for (const char* settings : {kPlain, kHw}) {
        SCOPED_TRACE(settings);
        start(settings);
        ASSERT_EQ(attach(segment()), TARN_S_OK);
        TARN_ENV* master = master_->master_env();
        TARN_COMMAND* command = nullptr;
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_COMMAND_CREATE, std::uint32_t{0x0130} << 16,
                               TARN_COMMAND_TYPE{7}, 2u, &command),
                  TARN_S_OK);
        std::uint16_t wkc = 0xFFFF;
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, command, &wkc),
                  TARN_S_OK);
        TARN_ASYNC_REQUEST* request = nullptr;
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_TRANSFER_CREATE, &request), TARN_S_OK);
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_QUEUE, static_cast<void*>(command), &request),
                  TARN_S_OK);
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1'000'000}),
                  TARN_S_OK);
        EXPECT_EQ(outcome(TARN_S_PENDING, request), TARN_S_OK);
        EXPECT_GT(wkc, 0u) << "every slave of the segment counts";
        EXPECT_NE(wkc, 0xFFFFu);
        service_call(master, SVC_SCHEDULER_COMMAND_FREE, command);
        EXPECT_EQ(detach(0), TARN_S_OK);
    }
}

// ---- the hardware-scheduled build ---------------------------------------------------------------

// The library setting chooses the scheduler's build as it chooses the router's: only the chosen
// build's own services exist.
TEST_F(RouterTiming, TheSettingChoosesTheSchedulerBuild)
{
    struct BuildCase {
        const char* settings;
        std::uint8_t hardware;
        TARN_RESULT find_sent;    // for a buffer that nobody sent
        TARN_RESULT run_prepared; // the prepared frames' own run
    };
    const BuildCase cases[] = {
        {kPlain, 0, TARN_E_NOT_IMPLEMENTED, TARN_S_OK},
        {kHw, 1, TARN_E_NO_CONTENT, TARN_E_NOT_IMPLEMENTED},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.settings);
        start(c.settings);
        const TARN_SCHEDULER_STATE* state = scheduler_of(master_->master_env());
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->hardware, c.hardware);
        master_->rt([&](TARN_ENV* rt) {
            const TARN_SCHEDULER_STATE* rt_state = scheduler_of(rt);
            ASSERT_NE(rt_state, nullptr);
            EXPECT_EQ(rt_state->hardware, c.hardware) << "copied to the executor's state";
            TARN_FRAME_BUFFER unknown{};
            TARN_TRANSFER* found = nullptr;
            EXPECT_EQ(service_call(rt, SVC_SCHEDULER_FIND_SENT, &unknown, &found), c.find_sent);
            EXPECT_EQ(found, nullptr);
            EXPECT_EQ(service_call_task(rt, SVC_SCHEDULER_RUN_PREPARED.id, TARN_S_OK, 0),
                      c.run_prepared);
        });
    }
}

// A single command goes to the driver's send scheduler as a bare datagram and a list as a frame;
// both come back answered in their own buffers and complete.
TEST_F(RouterTiming, TheSendSchedulerCarriesASingleCommandAndAList)
{
    start(kHw);
    ASSERT_EQ(attach(segment()), TARN_S_OK);
    TARN_ENV* master = master_->master_env();
    TARN_COMMAND* single = nullptr;
    TARN_COMMAND* members[2] = {};
    std::uint16_t wkc[3] = {0xFFFF, 0xFFFF, 0xFFFF};
    for (int i = 0; i < 3; ++i) {
        TARN_COMMAND** command = i == 0 ? &single : &members[i - 1];
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_COMMAND_CREATE, std::uint32_t{0x0130} << 16,
                               TARN_COMMAND_TYPE{7}, 2u, command),
                  TARN_S_OK);
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, *command, &wkc[i]),
                  TARN_S_OK);
    }
    TARN_COMMAND_LIST* list = nullptr;
    ASSERT_EQ(service_call(master, SVC_SCHEDULER_LIST_CREATE, &list), TARN_S_OK);
    ASSERT_EQ(service_call(master, SVC_SCHEDULER_LIST_ADD_ARRAY, list, members, 2u), TARN_S_OK);
    TARN_ASYNC_REQUEST* requests[2] = {};
    for (TARN_ASYNC_REQUEST*& request : requests) {
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_TRANSFER_CREATE, &request), TARN_S_OK);
    }
    ASSERT_EQ(service_call(master, SVC_SCHEDULER_QUEUE, static_cast<void*>(single), &requests[0]),
              TARN_S_OK);
    ASSERT_EQ(service_call(master, SVC_SCHEDULER_QUEUE, static_cast<void*>(list), &requests[1]),
              TARN_S_OK);
    ASSERT_EQ(service_call(master, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1'000'000}),
              TARN_S_OK);
    EXPECT_EQ(outcome(TARN_S_PENDING, requests[0]), TARN_S_OK);
    EXPECT_EQ(outcome(TARN_S_PENDING, requests[1]), TARN_S_OK);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(wkc[i], 0xFFFFu) << i;
        EXPECT_GT(wkc[i], 0u) << i << ": every slave of the segment counts";
    }
    EXPECT_EQ(probe_.bare.load(), 1) << "the single command came back as a bare datagram";
    EXPECT_GE(probe_.answers.load(), 2);
    master_->rt([&](TARN_ENV* rt) {
        const TARN_SCHEDULER_STATE* state = scheduler_of(rt);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->in_flight.head, nullptr) << "nothing is left in flight";
    });
    service_call(master, SVC_SCHEDULER_LIST_FREE, list);
    for (TARN_COMMAND* command : {single, members[0], members[1]}) {
        service_call(master, SVC_SCHEDULER_COMMAND_FREE, command);
    }
    EXPECT_EQ(detach(0), TARN_S_OK);
}

std::mutex g_events_lock;
std::vector<std::pair<TARN_EVENT_CODE, std::uint32_t>> g_events;
TARN_RESULT record_event(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t,
                         std::uint32_t)
{
    std::lock_guard<std::mutex> guard(g_events_lock);
    g_events.emplace_back(code, p1);
    return 0;
}
bool event_seen(TARN_EVENT_CODE code, std::uint32_t p1)
{
    std::lock_guard<std::mutex> guard(g_events_lock);
    return std::find(g_events.begin(), g_events.end(), std::make_pair(code, p1)) != g_events.end();
}

// What the driver hands back decides how a transfer of the hardware-scheduled build ends: its
// status flags map to 0x8605 (not answered) and 0x8010 (not sent), an answer is checked and
// copied, a failed check ends the transfer at once with its stored result when that is an
// error, and a buffer that no transfer sent is a late frame.
TEST_F(RouterTiming, TheDriversAnswerDecidesTheTransfersEnd)
{
    struct AnswerCase {
        const char* name;
        std::uint32_t flags;        // the driver's flags on the handed-back buffer
        bool recorded;              // the buffer is the one the transfer sent
        bool single;                // the transfer carries a BRD of 2 bytes
        std::uint16_t length_field; // the answered datagram's length field
        TARN_RESULT stored;         // the transfer's result before
        int done;                   // frame-done reports
        TARN_RESULT done_result;    // what frame done reports
        TARN_RESULT completed;      // the transfer's result after
        TARN_RESULT hook;           // the router's receive hook
        TARN_EVENT_CODE event;      // raised on the way, with event_p1
        std::uint32_t event_p1;
    };
    constexpr std::uint32_t kBare = TARN_FRAME_FLAG_BARE_DATAGRAM;
    const AnswerCase cases[] = {
        {"not answered", TARN_FRAME_FLAG_NOT_ANSWERED, true, false, 2, 0, 1,
         TARN_E_FRAME_WAIT_TIMEOUT, TARN_E_FRAME_WAIT_TIMEOUT, 0, 0x10030012, 0x8605},
        {"not sent", TARN_FRAME_FLAG_NOT_SENT, true, false, 2, 0, 1, TARN_E_FRAME_SEND,
         TARN_E_FRAME_SEND, 0, 0x10030012, 0x8010},
        {"answered", 0, true, false, 2, 0, 1, 0, 0, 0, 0, 0},
        {"bare answer", kBare, true, true, 2, TARN_E_FRAME_GENERAL, 1, 0, 0, 0, 0, 0},
        // frame done still comes, and finds the transfer already completed
        {"bare, length differs, new", kBare, true, true, 3, TARN_E_FRAME_GENERAL, 1, 0,
         TARN_E_FRAME_GENERAL, 0, 0x1003000A, TARN_E_COMMAND_LENGTH},
        {"bare, length differs, again", kBare, true, true, 3, 0, 1, 0, TARN_E_COMMAND_LENGTH, 0,
         0x1003000A, TARN_E_COMMAND_LENGTH},
        {"nobody's", 0, false, false, 2, 0, 0, 0, 0x7777, TARN_E_FRAME_TYPE, 0x10110006, 0},
    };
    // Every case's events one by one: nothing is counted here.
    start(std::string(kHw) + "[Timing]\neventhandler.count.milliseconds=0\n");
    ASSERT_EQ(attach(segment()), TARN_S_OK);
    ASSERT_EQ(env_register_handler(rt_, SVC_ROUTER_FRAME_DONE, count_done, nullptr, 100),
              TARN_S_OK);
    ASSERT_EQ(env_register_handler(rt_, SVC_EVENTHANDLER_RAISE, record_event, nullptr, 200),
              TARN_S_OK);
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_done = 0;
        g_done_result = 0xFFFF;
        {
            std::lock_guard<std::mutex> guard(g_events_lock);
            g_events.clear();
        }
        transport_test::ListTransfer owner(0x21);
        owner.transfer.carried = nullptr;
        owner.transfer.result = c.stored;
        master_->rt([&](TARN_ENV* rt) {
            TARN_COMMAND* command = nullptr;
            std::uint16_t wkc = 0;
            if (c.single) {
                ASSERT_EQ(service_call(rt, SVC_SCHEDULER_COMMAND_CREATE, 0u, TARN_COMMAND_TYPE{7},
                                       2u, &command),
                          TARN_S_OK);
                ASSERT_EQ(service_call(rt, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, command, &wkc),
                          TARN_S_OK);
                owner.transfer.carried = command;
            }
            ASSERT_EQ(service_call(rt, SVC_ROUTER_ROUTE_CREATE_KIND, 1u, &owner.transfer.route),
                      TARN_S_OK);
            ASSERT_EQ(service_call(rt, SVC_ROUTER_ROUTE_RESOLVE, owner.transfer.route), TARN_S_OK);
            TARN_FRAME_BUFFER* buffer = nullptr;
            ASSERT_EQ(
                service_call(rt, SVC_ROUTER_ROUTE_GET_BUFFER, owner.transfer.route, 0u, &buffer),
                TARN_S_OK);
            std::uint8_t* datagram = buffer->data;
            buffer->length = tarn::base::DATAGRAM_OVERHEAD + 2;
            if ((c.flags & kBare) == 0) {
                tarn::base::write_frame_header(buffer->data, tarn::base::DATAGRAM_OVERHEAD + 2);
                datagram += tarn::base::FRAME_HEADER_SIZE;
                buffer->length += tarn::base::FRAME_HEADER_SIZE;
            }
            std::memset(datagram, 0, tarn::base::DATAGRAM_OVERHEAD + 2);
            tarn::base::write_datagram_header(datagram, 7, 0, c.length_field, false);
            tarn::base::store_u16(datagram + tarn::base::DATAGRAM_OVERHEAD + 2 - 2, 5);
            buffer->flags = c.flags | TARN_FRAME_FLAG_END_OF_FRAME;
            adopt_in_flight(rt, &owner.transfer);
            if (c.recorded) {
                owner.transfer.frame_buffer = buffer;
                owner.transfer.buffer_with_driver = 1;
            }
            std::uint32_t adapter = 0;
            ASSERT_EQ(service_call(rt, SVC_ROUTER_GET_CHANNEL_ADAPTER, 0u, &adapter), TARN_S_OK);
            TARN_ROUTER_RECEIVE_STATISTICS before{};
            ASSERT_EQ(service_call(rt, SVC_ROUTER_GET_RECEIVE_STATISTICS, &before), TARN_S_OK);
            EXPECT_EQ(service_broadcast(rt, SVC_NETDRV_FRAME_RECEIVED, adapter, buffer), c.hook);
            // An answer that fails its check is counted as refused, and nothing else is.
            TARN_ROUTER_RECEIVE_STATISTICS after{};
            ASSERT_EQ(service_call(rt, SVC_ROUTER_GET_RECEIVE_STATISTICS, &after), TARN_S_OK);
            const std::uint32_t refused = c.event == 0x1003000A ? 1u : 0u;
            EXPECT_EQ(after.refused, before.refused + refused);
            EXPECT_EQ(after.not_as_sent, before.not_as_sent + refused);
            EXPECT_EQ(g_done.load(), c.done);
            if (c.done != 0) {
                EXPECT_EQ(g_done_result.load(), c.done_result);
            }
            EXPECT_EQ(owner.transfer.frame_buffer, nullptr) << "the buffer is no longer its";
            TARN_SCHEDULER_STATE* state = scheduler_of(rt);
            const bool left = state->in_flight.head == &owner.transfer;
            if (c.completed == 0x7777) {
                // A late frame changes nothing: the transfer is still in flight.
                EXPECT_TRUE(left);
                EXPECT_EQ(owner.transfer.result, c.stored);
                state->in_flight = TARN_TRANSFER_LIST{};
            } else {
                EXPECT_FALSE(left) << "completed and out of flight";
                EXPECT_EQ(owner.transfer.result, c.completed);
            }
            if (c.single && c.completed == 0) {
                EXPECT_EQ(wkc, 5u) << "the working counter copied back";
            }
            service_call(rt, SVC_ROUTER_ROUTE_RELEASE_BUFFER, owner.transfer.route, buffer);
            forget(rt, &owner.transfer);
            if (command != nullptr) {
                service_call(rt, SVC_SCHEDULER_COMMAND_FREE, command);
            }
        });
        if (c.event != 0) {
            EXPECT_TRUE(event_seen(c.event, c.event_p1)) << std::hex << c.event;
        }
    }
    env_unregister_handler(rt_, SVC_EVENTHANDLER_RAISE, record_event, nullptr);
}

// A driver that refuses the chain of bare datagrams leaves it to the scheduler: every single
// command of the chain ends with 0x8604, and the send error is raised once.
TEST_F(RouterTiming, ARefusedChainOfBareDatagramsEndsEachOfItsCommands)
{
    start(kHw);
    ASSERT_EQ(attach(segment()), TARN_S_OK);
    ASSERT_EQ(env_register_handler(rt_, SVC_EVENTHANDLER_RAISE, record_event, nullptr, 200),
              TARN_S_OK);
    {
        std::lock_guard<std::mutex> guard(g_events_lock);
        g_events.clear();
    }
    master_->rt([&](TARN_ENV* rt) {
        // Without its send scheduler the simulated driver refuses bare datagrams untouched.
        std::uint32_t adapter = 0;
        ASSERT_EQ(service_call(rt, SVC_ROUTER_GET_CHANNEL_ADAPTER, 0u, &adapter), TARN_S_OK);
        std::uint8_t keep[4] = {};
        tarn::base::store_u32(keep, TARN_PKTDRV_CAP_TIMED_SEND);
        std::uint32_t size = 0;
        ASSERT_EQ(service_call(rt, SVC_NETDRV_CONTROL6, adapter, TARN_PKTDRV_CONTROL_DISABLE_CAPS,
                               static_cast<const void*>(keep), 4u, static_cast<void*>(nullptr),
                               &size),
                  TARN_S_OK);
    });
    TARN_ENV* master = master_->master_env();
    TARN_COMMAND* commands[2] = {};
    TARN_ASYNC_REQUEST* requests[2] = {};
    // Held while both are queued, so that one acceptance takes both into one chain.
    ASSERT_EQ(service_call(master, SVC_SCHEDULER_HOLD), TARN_S_OK);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_COMMAND_CREATE, std::uint32_t{0x0130} << 16,
                               TARN_COMMAND_TYPE{7}, 2u, &commands[i]),
                  TARN_S_OK);
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_TRANSFER_CREATE, &requests[i]), TARN_S_OK);
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_QUEUE, static_cast<void*>(commands[i]),
                               &requests[i]),
                  TARN_S_OK);
    }
    ASSERT_EQ(service_call(master, SVC_SCHEDULER_RELEASE), TARN_S_OK);
    for (TARN_ASYNC_REQUEST* request : requests) {
        EXPECT_EQ(outcome(TARN_S_PENDING, request), TARN_E_FRAME_PREPARE_SEND);
    }
    {
        std::lock_guard<std::mutex> guard(g_events_lock);
        EXPECT_EQ(std::count(g_events.begin(), g_events.end(),
                             std::make_pair(TARN_EVENT_CODE{0x10030011},
                                            std::uint32_t{TARN_E_FRAME_PREPARE_SEND})),
                  1);
    }
    master_->rt([&](TARN_ENV* rt) {
        const TARN_SCHEDULER_STATE* state = scheduler_of(rt);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->in_flight.head, nullptr);
    });
    env_unregister_handler(rt_, SVC_EVENTHANDLER_RAISE, record_event, nullptr);
    for (TARN_COMMAND* command : commands) {
        service_call(master, SVC_SCHEDULER_COMMAND_FREE, command);
    }
    EXPECT_EQ(detach(0), TARN_S_OK);
}

// A single command larger than the frames of the RT executor may be: the software build refuses
// it at acceptance, the hardware-scheduled build leaves the framing to the driver, which carries
// it.
TEST_F(RouterTiming, OnlyTheSoftwareBuildChecksASingleCommandsSizeAtAcceptance)
{
    struct SizeCase {
        const char* settings;
        TARN_RESULT expected;
    };
    const SizeCase cases[] = {{kPlain, TARN_E_FRAME_COMMAND_TOO_BIG}, {kHw, TARN_S_OK}};
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.settings);
        start(c.settings);
        ASSERT_EQ(attach(segment()), TARN_S_OK);
        master_->rt([&](TARN_ENV* rt) {
            TARN_SCHEDULER_STATE* state = scheduler_of(rt);
            ASSERT_NE(state, nullptr);
            state->max_frame_size = 100; // room for datagrams of 84 bytes
        });
        TARN_ENV* master = master_->master_env();
        TARN_COMMAND* command = nullptr;
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_COMMAND_CREATE, std::uint32_t{0x0130} << 16,
                               TARN_COMMAND_TYPE{7}, 200u, &command),
                  TARN_S_OK);
        std::uint16_t wkc = 0xFFFF;
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, command, &wkc),
                  TARN_S_OK);
        TARN_ASYNC_REQUEST* request = nullptr;
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_TRANSFER_CREATE, &request), TARN_S_OK);
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_QUEUE, static_cast<void*>(command), &request),
                  TARN_S_OK);
        ASSERT_EQ(service_call(master, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1'000'000}),
                  TARN_S_OK);
        EXPECT_EQ(outcome(TARN_S_PENDING, request), c.expected);
        if (c.expected == TARN_S_OK) {
            EXPECT_GT(wkc, 0u);
            EXPECT_NE(wkc, 0xFFFFu);
        }
        service_call(master, SVC_SCHEDULER_COMMAND_FREE, command);
        EXPECT_EQ(detach(0), TARN_S_OK);
    }
}

// ---- driver queries ---------------------------------------------------------------------------

TEST_F(RouterTiming, DriverStatisticsFrameTimesAndTheLinkTest)
{
    for (const char* settings : {kPlain, kHw}) {
        SCOPED_TRACE(settings);
        start(settings);
        const bool hw = settings == kHw;
        master_->rt([](TARN_ENV* rt) {
            std::uint8_t up = 7;
            EXPECT_EQ(service_call(rt, SVC_ROUTER_TEST_LINK, 1u, &up), TARN_S_OK);
            EXPECT_EQ(up, 0) << "no channel, no link";
        });
        ASSERT_EQ(attach(segment()), TARN_S_OK);
        master_->rt([&](TARN_ENV* rt) {
            struct Link {
                std::uint32_t mask;
                TARN_RESULT result;
                std::uint8_t up;
            };
            const Link links[] = {
                {TARN_PKTDRV_CAP_LINK, TARN_S_OK, 1},
                {TARN_PKTDRV_CAP_LINK | TARN_PKTDRV_CAP_TIMED_SEND, TARN_S_OK, 1},
                {TARN_PKTDRV_CAP_LINK | TARN_PKTDRV_CAP_SEND_SCHEDULER, TARN_S_OK,
                 static_cast<std::uint8_t>(hw ? 1 : 0)},
                {TARN_PKTDRV_CAP_SNIFFER, TARN_S_OK, 0}, // switched off without redundancy
                {0, TARN_E_INVALID_ARGUMENTS, 0xEE},
            };
            for (const Link& l : links) {
                std::uint8_t up = 0xEE;
                EXPECT_EQ(service_call(rt, SVC_ROUTER_TEST_LINK, l.mask, &up), l.result)
                    << hex(l.mask);
                EXPECT_EQ(up, l.up) << hex(l.mask);
            }
            EXPECT_EQ(
                service_call(rt, SVC_ROUTER_TEST_LINK, 1u, static_cast<std::uint8_t*>(nullptr)),
                TARN_E_INVALID_POINTER);

            struct Statistic {
                std::uint32_t selector;
                TARN_RESULT result;
            };
            std::uint64_t value = 0;
            const std::uint32_t time = TARN_PKTDRV_STAT_TIME;
            EXPECT_EQ(service_call(rt, SVC_ROUTER_GET_DRIVER_STATISTIC,
                                   static_cast<const void*>(&time), &value),
                      TARN_S_OK);
            EXPECT_GT(value, 0u);
            const std::uint32_t unknown = 99;
            value = 0x5555;
            EXPECT_EQ(service_call(rt, SVC_ROUTER_GET_DRIVER_STATISTIC,
                                   static_cast<const void*>(&unknown), &value),
                      TARN_E_INVALID_TIME)
                << "a driver without an answer is no success";
            EXPECT_EQ(value, 0x5555u);
            EXPECT_EQ(service_call(rt, SVC_ROUTER_GET_DRIVER_STATISTIC,
                                   static_cast<const void*>(nullptr), &value),
                      TARN_E_INVALID_POINTER);
            EXPECT_EQ(service_call(rt, SVC_ROUTER_GET_DRIVER_STATISTIC,
                                   static_cast<const void*>(&time),
                                   static_cast<std::uint64_t*>(nullptr)),
                      TARN_E_INVALID_POINTER);

            // One BRD to the segment; its answer's times come from its chain.
            std::uint32_t adapter = 0;
            ASSERT_EQ(service_call(rt, SVC_ROUTER_GET_CHANNEL_ADAPTER, 0u, &adapter), TARN_S_OK);
            TARN_FRAME_BUFFER* buffer = nullptr;
            ASSERT_EQ(service_call(rt, SVC_NETDRV_GET_BUFFER, adapter, &buffer,
                                   std::uint32_t{TARN_FRAME_FLAG_END_OF_FRAME}),
                      TARN_S_OK);
            constexpr std::uint16_t kDatagram = tarn::base::DATAGRAM_OVERHEAD + 2;
            std::memset(buffer->data, 0, tarn::base::FRAME_HEADER_SIZE + kDatagram);
            tarn::base::write_frame_header(buffer->data, kDatagram);
            tarn::base::write_datagram_header(buffer->data + tarn::base::FRAME_HEADER_SIZE, 7, 0, 2,
                                              false);
            buffer->length = tarn::base::FRAME_HEADER_SIZE + kDatagram;
            if (TARN_FAILED(service_broadcast(rt, SVC_NETDRV_SEND, adapter, buffer))) {
                service_call(rt, SVC_NETDRV_RELEASE_BUFFERS, adapter, buffer);
                ADD_FAILURE() << "the frame was not sent";
            }
        });
        ASSERT_TRUE(eventually([&] { return probe_.answers.load() >= 1; }));
        std::lock_guard<std::mutex> guard(probe_.lock);
        EXPECT_EQ(probe_.answer_statistic, TARN_S_OK);
        EXPECT_GT(probe_.answer_received, 0u);
        if (hw) {
            EXPECT_EQ(probe_.answer_adapter_time, TARN_S_OK);
            EXPECT_GT(probe_.answer_sent, 0u);
            EXPECT_LE(probe_.answer_sent, probe_.answer_received);
        } else {
            EXPECT_EQ(probe_.answer_adapter_time, TARN_E_INVALID_TIME)
                << "a frame the router did not number has no send time";
        }
    }
}

} // namespace
