// Two masters of the whole library on one simulated segment, both with master redundancy: "A" on
// the segment's primary port, "B" on a tap of that wire, so that B hears every frame of A's that
// comes back. A takes the silent segment over and brings the slaves to OP; B stays secondary,
// sends nothing and mirrors A's process image and A's state writes. When A is freed, B takes over
// after its secondary time-out and goes on exchanging process data with the slaves in OP. The
// role is read where it lives, in each master's RT environment.
#include "lib/tarncore/executor_test_support.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "tarn/tarn_connection.h"
#include "tarn/tarn_cyclic.h"
#include "tarn/tarn_piaccess.h"
#include "tarn/tarn_pivars.h"
#include "tarn/tarn_states.h"
#include "tests/master_test_support.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

inline constexpr TaskService<0x7B0071> kRunHere{};
constexpr std::uint32_t kSecondary = 0x80000000u;
// ns: A takes the silent segment over soon. A primary that hears nothing for its time-out steps
// down, and a loaded machine (the sanitizers' builds beside other tests) keeps A's answers away
// for well over 100 ms now and then, so A's is far longer than that.
constexpr std::uint32_t kTimeoutA = 400000000;
// ns: B only once A has gone, never while A steps down and takes the segment over again.
constexpr std::uint32_t kTimeoutB = 2000000000;

// The masters' environments in the order they were made.
std::array<std::atomic<TARN_ENV*>, 2> g_masters{};
std::atomic<int> g_made{0};

TARN_RESULT note_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t, std::uint32_t)
{
    return env_implement(executor, kRunHere, executor_call_run, nullptr);
}

TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    const int made = g_made.fetch_add(1);
    if (made < 2) {
        g_masters[static_cast<std::size_t>(made)].store(master);
    }
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, note_executor, nullptr,
                                100);
}

// Waits until done() holds, at most 30 s: the way to OP runs many transitions.
template <typename Done> bool eventually(Done done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool secondary(TARN_ENV* master)
{
    std::uint32_t status = 0;
    EXPECT_EQ(run_on_executor(master, kRunHere, TARN_EXECUTOR_RT,
                              [&status](TARN_ENV* rt) {
                                  TARN_RESULT stored = TARN_S_OK;
                                  service_call(rt, SVC_MASTERSTATUS_PEEK, &status, &stored);
                              }),
              TARN_S_OK);
    return (status & kSecondary) != 0;
}

using whole_master::offset_of;
using whole_master::state_of;

using whole_master::input;

class RedundantMasters : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_made.store(0);
        folder_ = fs::path(::testing::TempDir()) / ("tarn_takeover_" + std::to_string(::getpid()));
        adapter_ = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        whole_.start("RedA", note_master,
                     "master.redundancy.enable=1\n[RedA]\nmaster.secondary.timeoutbase=" +
                         std::to_string(kTimeoutA) +
                         "\nmaster.secondary.timeoutfactor=0\n[RedB]\n"
                         "master.secondary.timeoutbase=" +
                         std::to_string(kTimeoutB) + "\nmaster.secondary.timeoutfactor=0\n");
        a_ = whole_.handle();
        ASSERT_EQ(TarnCreateMasterEx("RedB", &b_), TARN_S_OK);
        ASSERT_EQ(g_made.load(), 2);
        env_a_ = g_masters[0].load();
        env_b_ = g_masters[1].load();
    }

    void TearDown() override
    {
        if (b_ != 0) {
            TarnFreeMaster(b_);
        }
        whole_.stop();
        fs::remove_all(folder_);
    }

    void bring_up(TARN_HANDLE master, const std::string& adapter)
    {
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master, 0, wide.c_str(), nullptr, 0), TARN_S_OK);
        const std::string eni = (fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml").string();
        ASSERT_EQ(TarnLoadConfigFromFileA(master, eni.c_str()), TARN_S_OK);
        ASSERT_EQ(TarnStartCyclicOperation(master, 1000, 0, 0), TARN_S_OK);
        ASSERT_EQ(TarnRequestMasterState(master, 8), TARN_S_OK);
    }

    WholeMaster whole_;
    TARN_HANDLE a_ = 0;
    TARN_HANDLE b_ = 0;
    TARN_ENV* env_a_ = nullptr;
    TARN_ENV* env_b_ = nullptr;
    fs::path folder_;
    std::string adapter_;
};

TEST_F(RedundantMasters, TheSecondaryMirrorsThePrimaryAndTakesOverWhenItIsFreed)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(a_, adapter_));
    ASSERT_TRUE(eventually([&] { return !secondary(env_a_); }))
        << "A takes the silent segment over in cyclic operation";
    ASSERT_TRUE(eventually([&] { return state_of(a_) == 8; })) << "A: " << int{state_of(a_)};
    ASSERT_NO_FATAL_FAILURE(bring_up(b_, adapter_ + "#tap"));

    // B's image follows A's: what A writes to "do" comes back in "di", in both.
    const std::uint16_t outputs = offset_of(a_, "do (TN-DO2108).Outputs.Output 1");
    const std::uint16_t inputs = offset_of(a_, "di (TN-DI2008).Inputs.Input 1");
    ASSERT_EQ(offset_of(b_, "di (TN-DI2008).Inputs.Input 1"), inputs);
    ASSERT_EQ(TarnSetOutputVariable(a_, 8, outputs, 0x5A), TARN_S_OK);
    EXPECT_TRUE(eventually([&] { return input(a_, inputs) == 0x5A; }));
    EXPECT_TRUE(eventually([&] { return input(b_, inputs) == 0x5A; }))
        << "B's inputs " << input(b_, inputs);
    EXPECT_TRUE(secondary(env_b_)) << "B hears A and stays secondary";
    EXPECT_FALSE(secondary(env_a_));

    // A goes: B takes over after its time-out and exchanges the process data itself.
    ASSERT_EQ(whole_.free_master(), TARN_S_OK);
    a_ = 0;
    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !secondary(env_b_); })) << "B takes over";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - freed);
    EXPECT_GE(took.count(), kTimeoutB / 1000000 / 2) << "not long before its time-out";
    const std::uint16_t b_outputs = offset_of(b_, "do (TN-DO2108).Outputs.Output 1");
    ASSERT_EQ(TarnSetOutputVariable(b_, 8, b_outputs, 0xC3), TARN_S_OK);
    EXPECT_TRUE(eventually([&] { return input(b_, inputs) == 0xC3; }))
        << "B's inputs " << input(b_, inputs);
    EXPECT_TRUE(eventually([&] { return state_of(b_) == 8; })) << "B: " << int{state_of(b_)};
}

} // namespace
