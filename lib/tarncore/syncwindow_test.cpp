// A secondary master's synchronisation window on a master of the whole library with master
// redundancy on, connected to the simulated segment and configured with the basic ENI. The
// primary's frames are stood in for: frames laid out as the primary sends them (the ENI's cyclic
// datagrams, AL Control writes) are handed to the message pools as the receive path does, with a
// receive time of the test's; the router's last transmit stamp and the fast-switch call are the
// test's too. What is checked: the mirrored inputs in the process image, the captured commands
// switched on and the missing ones off, nothing taken while primary, the slaves' states from the
// primary's writes, the send-time corrections and the time stamps shown, the fast switch armed by
// the tenth locked frame and disarmed by a write by position or a frame outside the window.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/executor_test_support.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "master/msgpool/msgpool_services.h"
#include "pktdrv/pktdrv.h"
#include "process/update/piupdate_services.h"
#include "runtime/events/eventhandler_services.h"
#include "slaves/slave/slave_services.h"
#include "tests/master_test_support.h"
#include "topology/syncwindow/syncwindow_services.h"
#include "transport/commands/commands_services.h"
#include "transport/router/router_redundancy.h"
#include "transport/router/router_services.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace wire = tarn::base;

inline constexpr TaskService<0x7B0061> kRunHere{};

std::atomic<TARN_ENV*> g_master{nullptr};

TARN_RESULT note_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t, std::uint32_t)
{
    return env_implement(executor, kRunHere, executor_call_run, nullptr);
}

TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master.store(master);
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, note_executor, nullptr,
                                100);
}

// What the stand-ins answer and see on RT.
struct Primary {
    std::atomic<std::uint64_t> receive_time{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<int> frames{0}; // mirrored frames ("Done update" of cyclic 0)
    std::mutex lock;
    std::vector<std::uint64_t> fast_switch;
    std::vector<std::int64_t> corrections;
    std::atomic<TARN_RESULT> fast_switch_answer{TARN_S_OK};
};
Primary* g_primary = nullptr;

TARN_RESULT receive_time(TARN_ENV*, void*, const void*, std::uint64_t* time)
{
    *time = g_primary->receive_time.load();
    return TARN_S_OK;
}
TARN_RESULT sent_stamp(TARN_ENV*, void*, std::uint64_t* stamp)
{
    *stamp = g_primary->sent.load();
    return TARN_S_OK;
}
TARN_RESULT fast_switch(TARN_ENV*, void*, std::uint64_t timeout)
{
    const std::lock_guard<std::mutex> guard(g_primary->lock);
    g_primary->fast_switch.push_back(timeout);
    return g_primary->fast_switch_answer.load();
}
TARN_RESULT adjust(TARN_ENV*, void*, std::int64_t correction)
{
    const std::lock_guard<std::mutex> guard(g_primary->lock);
    g_primary->corrections.push_back(correction);
    return TARN_S_OK;
}
TARN_RESULT count_frames(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t, std::uint32_t,
                         std::uint32_t)
{
    if (code == 0x48160003) {
        ++g_primary->frames;
    }
    return TARN_S_OK;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Datagram {
    std::uint8_t command;
    std::uint32_t address;
    std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> frame_of(const std::vector<Datagram>& datagrams)
{
    std::size_t length = 0;
    for (const Datagram& d : datagrams) {
        length += wire::DATAGRAM_OVERHEAD + d.data.size();
    }
    std::vector<std::uint8_t> frame(wire::FRAME_HEADER_SIZE + length, 0);
    wire::write_frame_header(frame.data(), static_cast<std::uint16_t>(length));
    std::size_t at = wire::FRAME_HEADER_SIZE;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const Datagram& d = datagrams[i];
        wire::write_datagram_header(frame.data() + at, d.command, d.address,
                                    static_cast<std::uint16_t>(d.data.size()),
                                    i + 1 < datagrams.size());
        std::copy(d.data.begin(), d.data.end(), frame.begin() + static_cast<std::ptrdiff_t>(at) +
                                                    wire::DATAGRAM_HEADER_SIZE);
        wire::store_u16(frame.data() + at + wire::DATAGRAM_HEADER_SIZE + d.data.size(), 1);
        at += wire::DATAGRAM_OVERHEAD + d.data.size();
    }
    return frame;
}

constexpr std::uint32_t al_control(std::uint16_t adp)
{
    return 0x0120u << 16 | adp;
}

class SyncWindowOnAMaster : public ::testing::Test {
protected:
    // The fast-switch tests' primary: it stamps its frames kSent, and a frame of it the delay
    // before this master's stamp is locked.
    static constexpr std::uint64_t kDelay = 100000;
    static constexpr std::uint64_t kSent = 50000000;
    void start_with_primary()
    {
        g_primary = &primary_;
        ASSERT_NO_FATAL_FAILURE(start(true));
        primary_.sent = kSent;
    }

    void start(bool redundancy)
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_syncwin_" + std::to_string(::getpid()));
        const std::string adapter = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        whole_.start("SyncW", note_master,
                     std::string(redundancy ? "master.redundancy.enable=1\n" : "") +
                         "[SyncW]\nmaster.secondary.timeoutbase=4000000000\n"
                         "master.secondary.timeoutfactor=0\nmaster.secondary.takeoverdelay=100000\n");
        master_ = g_master.load();
        ASSERT_NE(master_, nullptr);
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(whole_.handle(), 0, wide.c_str(), nullptr, 0), TARN_S_OK);
        const std::string eni = read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml");
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(whole_.handle(), eni.data(),
                                           static_cast<std::uint32_t>(eni.size()), 1, &identifier),
                  TARN_S_OK);
        if (!redundancy) {
            return;
        }
        // Cyclic 0's only frame, as the configuration lays it out.
        std::uint32_t count = 0;
        ASSERT_EQ(service_call_upward(master_, SVC_PIUPDATE_GET_COMMAND_COUNT, 0u, 0u, &count),
                  TARN_S_OK);
        for (std::uint32_t k = 0; k < count; ++k) {
            Datagram d{};
            std::uint32_t length = 0;
            ASSERT_EQ(service_call_upward(master_, SVC_PIUPDATE_GET_COMMAND_TYPE, 0u, 0u, k,
                                          &d.command),
                      TARN_S_OK);
            ASSERT_EQ(service_call_upward(master_, SVC_PIUPDATE_GET_COMMAND_ADDRESS, 0u, 0u, k,
                                          &d.address),
                      TARN_S_OK);
            ASSERT_EQ(service_call_upward(master_, SVC_PIUPDATE_GET_COMMAND_LENGTH, 0u, 0u, k,
                                          &length),
                      TARN_S_OK);
            d.data.assign(length, 0);
            cyclic_.push_back(d);
        }
        ASSERT_GE(cyclic_.size(), 2u);
        // The window is used while cyclic operation runs (1 ms cycles that only the test would
        // raise); the takeover delay is known from its start on.
        ASSERT_EQ(whole_.start_cyclic_timed_by_test(master_, 1000), TARN_S_OK);
        on_rt([](TARN_ENV* rt) {
            ASSERT_EQ(env_register_handler(rt, SVC_ROUTER_GET_DRIVER_STATISTIC, receive_time,
                                           nullptr, 200),
                      TARN_S_OK);
            ASSERT_EQ(env_register_handler(rt, SVC_ROUTER_GET_SENT_TIMESTAMP, sent_stamp, nullptr,
                                           200),
                      TARN_S_OK);
            ASSERT_EQ(env_register_handler(rt, SVC_ROUTER_SET_FAST_SWITCH_TIMEOUT, fast_switch,
                                           nullptr, 200),
                      TARN_S_OK);
            ASSERT_EQ(env_register_handler(rt, SVC_SCHEDULER_SET_ADJUST, adjust, nullptr, 200),
                      TARN_S_OK);
            ASSERT_EQ(env_register_handler(rt, SVC_EVENTHANDLER_RAISE, count_frames, nullptr, 200),
                      TARN_S_OK);
        });
        set_role(TARN_MASTERSTATUS_SECONDARY);
    }

    void TearDown() override
    {
        if (master_ != nullptr && !cyclic_.empty()) {
            on_rt([](TARN_ENV* rt) {
                env_unregister_handler(rt, SVC_ROUTER_GET_DRIVER_STATISTIC, receive_time, nullptr);
                env_unregister_handler(rt, SVC_ROUTER_GET_SENT_TIMESTAMP, sent_stamp, nullptr);
                env_unregister_handler(rt, SVC_ROUTER_SET_FAST_SWITCH_TIMEOUT, fast_switch,
                                       nullptr);
                env_unregister_handler(rt, SVC_SCHEDULER_SET_ADJUST, adjust, nullptr);
                env_unregister_handler(rt, SVC_EVENTHANDLER_RAISE, count_frames, nullptr);
            });
        }
        whole_.stop();
        fs::remove_all(folder_);
        g_primary = nullptr;
    }

    void on_rt(std::function<void(TARN_ENV*)> body)
    {
        ASSERT_EQ(run_on_executor(master_, kRunHere, TARN_EXECUTOR_RT, std::move(body)),
                  TARN_S_OK);
    }
    void on_work(std::function<void(TARN_ENV*)> body)
    {
        ASSERT_EQ(run_on_executor(master_, kRunHere, TARN_EXECUTOR_WORK, std::move(body)),
                  TARN_S_OK);
    }

    void set_role(std::uint32_t bits)
    {
        on_rt([bits](TARN_ENV* rt) {
            service_call(rt, SVC_MASTERSTATUS_SET, bits, TARN_MASTERSTATUS_SECONDARY, TARN_S_OK,
                         static_cast<TARN_SYNC_QUEUE*>(nullptr),
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        });
    }

    // The frame arrives at this master as the primary's, received at that time.
    void receive(std::vector<std::uint8_t> bytes, std::uint64_t time)
    {
        primary_.receive_time = time;
        on_rt([&bytes](TARN_ENV* rt) {
            TARN_FRAME_BUFFER buffer{};
            buffer.capacity = buffer.length = static_cast<std::uint32_t>(bytes.size());
            buffer.flags = TARN_FRAME_FLAG_END_OF_FRAME;
            buffer.data = bytes.data();
            EXPECT_EQ(service_call(rt, SVC_MSGPOOL_DISPATCH,
                                   static_cast<const TARN_FRAME_BUFFER*>(&buffer)),
                      TARN_S_OK);
        });
    }

    // The cyclic frame, every datagram's data filled with the byte, and how many frames were
    // mirrored once it has been.
    void cyclic_frame(std::uint8_t fill, std::uint64_t time, bool expect_mirrored = true)
    {
        std::vector<Datagram> datagrams = cyclic_;
        for (Datagram& d : datagrams) {
            std::fill(d.data.begin(), d.data.end(), fill);
        }
        const int before = primary_.frames.load();
        receive(frame_of(datagrams), time);
        if (expect_mirrored) {
            ASSERT_TRUE(WholeMaster::wait_for([&] { return primary_.frames.load() > before; }));
            on_rt([](TARN_ENV*) {}); // the rest of the frame's task has run
        }
    }

    std::vector<std::uint64_t> fast_switch_calls()
    {
        const std::lock_guard<std::mutex> guard(primary_.lock);
        return primary_.fast_switch;
    }

    std::uint32_t state_of(std::uint16_t address)
    {
        std::uint32_t state = 0xFFFF;
        on_work([&](TARN_ENV* work) {
            EXPECT_EQ(service_call(work, SVC_SLAVE_GET_CURRENT_STATE, address, &state), TARN_S_OK);
        });
        return state;
    }

    // The inputs the configuration's cyclic data covers.
    std::vector<std::uint8_t> inputs(std::uint32_t bytes)
    {
        TARN_PI_AREA_CLIENT* reader = nullptr;
        EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_CREATE, &reader,
                               TARN_PI_CLIENT_READER | TARN_PI_AREA_INPUTS),
                  TARN_S_OK);
        EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_MAP, reader, 0u, bytes * 8,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        std::vector<std::uint8_t> image(bytes, 0);
        EXPECT_EQ(service_call(master_, SVC_PI_WRITE_ATTACHED, reader,
                               static_cast<void*>(image.data())),
                  TARN_S_OK);
        return image;
    }

    Primary primary_;
    WholeMaster whole_;
    TARN_ENV* master_ = nullptr;
    fs::path folder_;
    std::vector<Datagram> cyclic_;
};

TEST_F(SyncWindowOnAMaster, WithoutRedundancyNothingOfItExists)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    on_rt([](TARN_ENV* rt) {
        std::uint8_t mirrored = 0;
        EXPECT_EQ(service_call(rt, SVC_PIUPDATE_SYNC_CHECK_CYCLIC, 0u, &mirrored),
                  TARN_E_NOT_IMPLEMENTED);
    });
}

TEST_F(SyncWindowOnAMaster, ASecondaryMirrorsThePrimarysFramesAndFollowsItsStateWrites)
{
    g_primary = &primary_;
    ASSERT_NO_FATAL_FAILURE(start(true));
    // The LRD of the inputs is the second datagram; its 23 bytes land at inputs 0.
    ASSERT_EQ(cyclic_[1].command, 10);
    const std::uint32_t lrd = static_cast<std::uint32_t>(cyclic_[1].data.size());
    ASSERT_NO_FATAL_FAILURE(cyclic_frame(0x5A, 1000000));
    EXPECT_EQ(inputs(lrd), std::vector<std::uint8_t>(lrd, 0x5A));
    on_rt([this](TARN_ENV* rt) {
        for (std::uint32_t k = 0; k < cyclic_.size(); ++k) {
            std::uint8_t on = 0;
            EXPECT_EQ(service_call(rt, SVC_PIUPDATE_GET_COMMAND_ENABLED, 0u, 0u, k, &on),
                      TARN_S_OK);
            EXPECT_EQ(on, 1) << "command " << k;
        }
    });
    // A frame of the inputs' datagram alone: the others are switched off, the image follows.
    std::vector<Datagram> only = {cyclic_[1]};
    std::fill(only[0].data.begin(), only[0].data.end(), 0x21);
    const int before = primary_.frames.load();
    receive(frame_of(only), 2000000);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return primary_.frames.load() > before; }));
    on_rt([](TARN_ENV*) {}); // the rest of the frame's task has run
    EXPECT_EQ(inputs(lrd), std::vector<std::uint8_t>(lrd, 0x21));
    on_rt([this](TARN_ENV* rt) {
        for (std::uint32_t k = 0; k < cyclic_.size(); ++k) {
            std::uint8_t on = 0xFF;
            service_call(rt, SVC_PIUPDATE_GET_COMMAND_ENABLED, 0u, 0u, k, &on);
            EXPECT_EQ(on, k == 1 ? 1 : 0) << "command " << k;
        }
        std::uint8_t mirrored = 0;
        EXPECT_EQ(service_call(rt, SVC_PIUPDATE_SYNC_CHECK_CYCLIC, 0u, &mirrored), TARN_S_OK);
        EXPECT_EQ(mirrored, 1);
        EXPECT_EQ(service_call(rt, SVC_PIUPDATE_SYNC_CHECK_CYCLIC, 7u, &mirrored),
                  TARN_E_INVALID_ARGUMENTS);
    });

    // The primary's AL Control write by station address sets the slave's state here.
    receive(frame_of({{5, al_control(1002), {0x04, 0x00}}}), 3000000);
    EXPECT_TRUE(WholeMaster::wait_for([&] { return state_of(1002) == 4; }));
    // A write that begins below AL Control holds it at its place.
    receive(frame_of({{5, 0x011Eu << 16 | 1003, {0xEE, 0xEE, 0x02, 0x00}}}), 3100000);
    EXPECT_TRUE(WholeMaster::wait_for([&] { return state_of(1003) == 2; }));

    // A primary takes nothing of its own frames back.
    set_role(0);
    cyclic_frame(0x77, 4000000, false);
    receive(frame_of({{5, al_control(1002), {0x08, 0x00}}}), 4100000);
    set_role(TARN_MASTERSTATUS_SECONDARY); // and a frame to see that the others were passed by
    ASSERT_NO_FATAL_FAILURE(cyclic_frame(0x21, 5000000));
    EXPECT_EQ(inputs(lrd), std::vector<std::uint8_t>(lrd, 0x21));
    EXPECT_EQ(state_of(1002), 4u);
}

TEST_F(SyncWindowOnAMaster, TheTenthLockedFrameArmsTheFastSwitchAndAWriteByPositionDisarms)
{
    ASSERT_NO_FATAL_FAILURE(start_with_primary());
    // The primary's frame lies the delay before this master's stamp: no correction, locked.
    const std::uint64_t locked = kSent - kDelay;
    for (int i = 1; i <= 9; ++i) {
        ASSERT_NO_FATAL_FAILURE(cyclic_frame(0x10, locked));
    }
    EXPECT_TRUE(fast_switch_calls().empty()) << "nine locked frames do not arm";
    ASSERT_NO_FATAL_FAILURE(cyclic_frame(0x10, locked));
    EXPECT_EQ(fast_switch_calls(), std::vector<std::uint64_t>{2 * kDelay});
    {
        const std::lock_guard<std::mutex> guard(primary_.lock);
        EXPECT_EQ(primary_.corrections, std::vector<std::int64_t>(10, 0));
    }
    ImageWord sent;
    ImageWord received;
    ASSERT_EQ(sent.open(master_, "Master.Router.RM.SentTimeStamp"), TARN_S_OK);
    ASSERT_EQ(received.open(master_, "Master.Router.RM.RxTimeStamp"), TARN_S_OK);
    EXPECT_EQ(sent.read64(master_), kSent);
    EXPECT_EQ(received.read64(master_), locked);

    // The primary addresses AL Control by position: the window is suspended and disarms.
    receive(frame_of({{2, al_control(0xFFFF), {0x02, 0x00}}}), locked);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return fast_switch_calls().size() == 2; }));
    EXPECT_EQ(fast_switch_calls().back(), 0u);
    for (int i = 0; i < 12; ++i) {
        ASSERT_NO_FATAL_FAILURE(cyclic_frame(0x10, locked));
    }
    EXPECT_EQ(fast_switch_calls().size(), 2u) << "suspended: locked frames do not count";

    // Its next write by station address resumes it; ten locked frames arm again.
    receive(frame_of({{5, al_control(1001), {0x08, 0x00}}}), locked);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return state_of(1001) == 8; }));
    for (int i = 0; i < 20 && fast_switch_calls().size() < 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(cyclic_frame(0x10, locked));
    }
    ASSERT_EQ(fast_switch_calls().size(), 3u);
    EXPECT_EQ(fast_switch_calls().back(), 2 * kDelay);

    // A frame further from the stamp than half the delay: disarmed, and the correction shown.
    ASSERT_NO_FATAL_FAILURE(cyclic_frame(0x10, kSent));
    EXPECT_EQ(fast_switch_calls(), (std::vector<std::uint64_t>{2 * kDelay, 0, 2 * kDelay, 0}));
    const std::lock_guard<std::mutex> guard(primary_.lock);
    EXPECT_EQ(primary_.corrections.back(), -static_cast<std::int64_t>(kDelay));
}

TEST_F(SyncWindowOnAMaster, ARefusedArmIsAskedAgainOnlyAfterABackOffOrARoleChange)
{
    ASSERT_NO_FATAL_FAILURE(start_with_primary());
    primary_.fast_switch_answer = TARN_E_NOT_PERMITTED;
    const std::uint64_t locked = kSent - kDelay;
    const auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_NO_FATAL_FAILURE(cyclic_frame(0x10, locked));
        }
    };
    const auto asked = [&] { return fast_switch_calls().size(); };
    // The tenth locked frame arms and is refused; the next 16 locked frames do not ask again.
    ASSERT_NO_FATAL_FAILURE(frames(10));
    EXPECT_EQ(asked(), 1u);
    ASSERT_NO_FATAL_FAILURE(frames(16));
    EXPECT_EQ(asked(), 1u) << "within the back-off";
    ASSERT_NO_FATAL_FAILURE(frames(1));
    EXPECT_EQ(asked(), 2u) << "after the back-off";
    ASSERT_NO_FATAL_FAILURE(frames(32));
    EXPECT_EQ(asked(), 2u) << "the back-off doubled";
    // A change of role ends the wait: the first locked frame as secondary again asks.
    set_role(0);
    set_role(TARN_MASTERSTATUS_SECONDARY);
    primary_.fast_switch_answer = TARN_S_OK;
    ASSERT_NO_FATAL_FAILURE(frames(1));
    EXPECT_EQ(fast_switch_calls(), std::vector<std::uint64_t>(3, 2 * kDelay));
}

} // namespace
