// Two redundant masters of the whole library over veth pairs to tarn-sim: "A" on the segment's
// primary port, "B" on a tap of that wire (tarn-sim --tap), so that B hears every frame of A's
// that comes back, as a secondary master behind a hub does. Both go to OP with the example ENI; B
// stays secondary and mirrors A's inputs. Then A goes (freed, or its link taken down): B takes
// over within its secondary time-out, is OP and exchanges process data itself.
//
// What the slaves lose meanwhile is measured where they are: tarn-sim's statistics give the
// longest time in which no process-data frame reached the segment, on the segment's own clock,
// from the moment both masters run. It must stay within the take-over window: the secondary
// time-out (counted from the last frame B heard) plus a cycle, in which B's next scheduling run
// finds the time-out passed, plus the take-over delay of a tenth of a cycle. That window is B's
// time, which advances with B's cycles: on a loaded machine the cycles come late and B's time
// runs slow against the segment's clock, so the gap is put into B's time at the rate B's time
// advanced against the wall clock over the take-over, and held to the window with a generous
// bound. The test prints both figures. Skipped without root or namespaces.
#include "lib/tarncore/whole_master_test_support.h"
#include "pktdrv/tests/netns.h"
#include "tarn/tarn_connection.h"
#include "tarn/tarn_cyclic.h"
#include "tarn/tarn_master.h"
#include "tarn/tarn_piaccess.h"
#include "tarn/tarn_pivars.h"
#include "tarn/tarn_slaves.h"
#include "tarn/tarn_states.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarn::pktdrv::test::ChildProcess;
using tarn::pktdrv::test::run_command;
using tarn::pktdrv::test::VethPair;

constexpr auto kPatience = std::chrono::seconds(10);
constexpr std::uint32_t kSecondary = 0x80000000u;
constexpr std::uint32_t kCycleUs = 1000;
constexpr std::uint64_t kTimeoutA = 20000000;   // ns: A takes the silent segment over soon
constexpr std::uint64_t kTimeoutB = 1000000000; // ns: B only once A has gone
// The window the slaves may go without process data in a take-over: B's secondary time-out, the
// cycle in which its scheduling run finds it passed, and the take-over delay (a tenth of a cycle).
constexpr std::uint64_t kWindowNs = kTimeoutB + kCycleUs * 1000 + kCycleUs * 100;
// What a loaded machine may add: A's last frames after its last process data, late threads.
constexpr std::uint64_t kSlackNs = 600000000;

TARN_RESULT no_hook(TARN_ENV*, void*, TARN_ENV*)
{
    return TARN_S_OK;
}

// Waits until done() holds, at most `seconds`: the way to OP runs many transitions over the wire.
template <typename Done> bool eventually(Done done, int seconds = 30)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The role as the master's status export shows it.
bool secondary(TARN_HANDLE master)
{
    std::uint32_t status = 0;
    TARN_RESULT stored = TARN_S_OK;
    EXPECT_EQ(TarnMasterGetStatus(master, &status, &stored), TARN_S_OK);
    return (status & kSecondary) != 0;
}

using whole_master::offset_of;
using whole_master::state_of;

// The master's own time, which advances with its cycles, beside the wall clock.
struct Clocks {
    std::chrono::steady_clock::time_point wall;
    std::uint64_t master_ns;
};

Clocks clocks_of(TARN_HANDLE master)
{
    Clocks now{std::chrono::steady_clock::now(), 0};
    std::uint16_t size = sizeof(now.master_ns);
    EXPECT_EQ(TarnGetMasterTime(master, &now.master_ns, &size), TARN_S_OK);
    return now;
}

using whole_master::input;

enum class Loss { Freed, LinkDown };

// Two masters on the wire: A on the segment's primary port, B on a tap, with B's secondary
// time-out as the test gives it.
class TwoMastersOnTheWire {
protected:
    void start(std::uint64_t timeout_b)
    {
        std::string why_not;
        veth_ = VethPair::create(why_not);
        if (!veth_) {
            GTEST_SKIP() << "skipped: " << why_not;
        }
        ASSERT_TRUE(veth_->add_pair(sim_tap_, master_b_, why_not)) << why_not;
        // The resource manager is reached over the loopback of the master's namespace.
        ASSERT_EQ(run_command("ip -n " + veth_->master_namespace() + " link set lo up"), 0);
        pipe_ =
            (fs::path(::testing::TempDir()) / ("tarn_takeover_wire_" + std::to_string(::getpid())))
                .string();
        std::vector<std::string> argv = veth_->in_namespace(veth_->sim_namespace());
        argv.insert(argv.end(),
                    {TARN_SIM_PATH, "--control", pipe_, "--tap", sim_tap_, veth_->sim_interface(),
                     (fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml").string()});
        std::string error;
        ASSERT_TRUE(sim_.start(argv, error)) << error;
        ASSERT_TRUE(sim_.wait_for_output("tarn-sim: serving", kPatience)) << sim_.output();
        ASSERT_TRUE(veth_->enter_master(why_not)) << why_not;
        whole_.emplace();
        whole_->start("WireRedA", no_hook,
                      "master.redundancy.enable=1\n[WireRedA]\nmaster.secondary.timeoutbase=" +
                          std::to_string(kTimeoutA) +
                          "\nmaster.secondary.timeoutfactor=0\n[WireRedB]\n"
                          "master.secondary.timeoutbase=" +
                          std::to_string(timeout_b) + "\nmaster.secondary.timeoutfactor=0\n");
        a_ = whole_->handle();
        ASSERT_EQ(TarnCreateMasterEx("WireRedB", &b_), TARN_S_OK);
    }

    void stop()
    {
        if (b_ != 0) {
            EXPECT_EQ(TarnFreeMaster(b_), TARN_S_OK);
        }
        if (whole_) {
            whole_->stop();
            whole_.reset();
        }
        if (sim_.running()) {
            sim_.stop(SIGKILL);
        }

        if (veth_) {
            veth_->leave();
        }
        veth_.reset();
    }

    void bring_up(TARN_HANDLE master, const std::string& adapter)
    {
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master, 0, wide.c_str(), nullptr, 0), TARN_S_OK);
        const std::string eni = (fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml").string();
        ASSERT_EQ(TarnLoadConfigFromFileA(master, eni.c_str()), TARN_S_OK);
        ASSERT_EQ(TarnStartCyclicOperation(master, kCycleUs, 0, 0), TARN_S_OK);
        ASSERT_EQ(TarnRequestMasterState(master, 8), TARN_S_OK);
    }

    // tarn-sim's longest gap between process-data frames since the last call, in ns; the
    // measure begins anew.
    std::uint64_t longest_gap_ns()
    {
        EXPECT_EQ(run_command("printf 'statistics\\n' > '" + pipe_ + "'"), 0);
        const std::string marker = "longest gap ";
        EXPECT_TRUE(sim_.wait_for_output(marker, kPatience)) << sim_.output();
        EXPECT_TRUE(sim_.wait_for_output(" us\n", kPatience)) << sim_.output();
        const std::string& output = sim_.output();
        const std::size_t at = output.rfind(marker);
        if (at == std::string::npos) {
            return ~std::uint64_t{0};
        }
        return std::stoull(output.substr(at + marker.size())) * 1000;
    }

    std::unique_ptr<VethPair> veth_;
    ChildProcess sim_;
    std::optional<WholeMaster> whole_;
    TARN_HANDLE a_ = 0;
    TARN_HANDLE b_ = 0;
    std::string sim_tap_;
    std::string master_b_;
    std::string pipe_;
};

class TakeOverOnTheWire : public TwoMastersOnTheWire, public ::testing::TestWithParam<Loss> {
protected:
    void SetUp() override { start(kTimeoutB); }
    void TearDown() override { stop(); }
};

TEST_P(TakeOverOnTheWire, TheSecondaryTakesOverWithinItsWindowAndExchangesProcessData)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(a_, veth_->master_interface()));
    ASSERT_TRUE(eventually([&] { return !secondary(a_); }))
        << "A takes the silent segment over in cyclic operation";
    ASSERT_TRUE(eventually([&] { return state_of(a_) == 8; })) << "A: " << int{state_of(a_)};
    ASSERT_NO_FATAL_FAILURE(bring_up(b_, master_b_));

    // B's image follows A's: what A writes to "do" comes back in "di", in both.
    const std::uint16_t outputs = offset_of(a_, "do (TN-DO2108).Outputs.Output 1");
    const std::uint16_t inputs = offset_of(a_, "di (TN-DI2008).Inputs.Input 1");
    ASSERT_EQ(offset_of(b_, "di (TN-DI2008).Inputs.Input 1"), inputs);
    ASSERT_EQ(TarnSetOutputVariable(a_, 8, outputs, 0x5A), TARN_S_OK);
    EXPECT_TRUE(eventually([&] { return input(a_, inputs) == 0x5A; }));
    EXPECT_TRUE(eventually([&] { return input(b_, inputs) == 0x5A; }))
        << "B's inputs " << input(b_, inputs);
    EXPECT_TRUE(secondary(b_)) << "B hears A and stays secondary";
    EXPECT_FALSE(secondary(a_));
    longest_gap_ns(); // the measure begins with both masters running
    const Clocks before = clocks_of(b_);
    const auto lost = before.wall;
    if (GetParam() == Loss::Freed) {
        ASSERT_EQ(whole_->free_master(), TARN_S_OK);
        a_ = 0;
    } else {
        ASSERT_EQ(run_command("ip link set " + veth_->master_interface() + " down"), 0);
    }
    ASSERT_TRUE(eventually([&] { return !secondary(b_); })) << "B takes over";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - lost);
    EXPECT_GE(took.count(), static_cast<long>(kTimeoutB / 1000000 / 2))
        << "not long before its time-out";
    const std::uint16_t b_outputs = offset_of(b_, "do (TN-DO2108).Outputs.Output 1");
    ASSERT_EQ(TarnSetOutputVariable(b_, 8, b_outputs, 0xC3), TARN_S_OK);
    EXPECT_TRUE(eventually([&] { return input(b_, inputs) == 0xC3; }))
        << "B's inputs " << input(b_, inputs);
    // A gap longer than the slaves' process-data watchdog (100 ms in the ENI) has dropped the
    // slaves with outputs to SAFE-OP: B brings them back, which takes its time under a sanitizer.
    EXPECT_TRUE(eventually([&] { return state_of(b_) == 8; }, 60)) << "B: " << int{state_of(b_)};

    const std::uint64_t gap = longest_gap_ns();
    const Clocks after = clocks_of(b_);
    // B's time per wall-clock time over the take-over: 1 on a quiet machine, below on a loaded.
    const double wall_ns =
        std::chrono::duration<double, std::nano>(after.wall - before.wall).count();
    const double rate =
        wall_ns > 0 ? static_cast<double>(after.master_ns - before.master_ns) / wall_ns : 1.0;
    const double gap_in_b = static_cast<double>(gap) * std::min(rate, 1.0);
    std::printf("take-over (%s): B primary after %lld ms; the slaves went %.1f ms without process "
                "data, %.1f ms of B's time (window %.1f ms)\n",
                GetParam() == Loss::Freed ? "A freed" : "A's link down",
                static_cast<long long>(took.count()), static_cast<double>(gap) / 1e6,
                gap_in_b / 1e6, static_cast<double>(kWindowNs) / 1e6);
    RecordProperty("longest_gap_us", std::to_string(gap / 1000));
    EXPECT_LE(gap_in_b, static_cast<double>(kWindowNs + kSlackNs)) << "rate " << rate;
    EXPECT_GE(gap, kTimeoutB / 2) << "a take-over cannot come before the time-out";
}

INSTANTIATE_TEST_SUITE_P(Losses, TakeOverOnTheWire, ::testing::Values(Loss::Freed, Loss::LinkDown),
                         [](const ::testing::TestParamInfo<Loss>& loss) {
                             return loss.param == Loss::Freed ? std::string("AFreed")
                                                              : std::string("ALinkDown");
                         });

// B joins a segment that A has taken to OP already, so it has seen none of A's state writes, and
// takes over as soon as A is gone, well within the slaves' process-data watchdog (100 ms in the
// ENI). B takes the segment over as it runs, the slaves in the states the bus reports: no slave
// leaves OP, and B sends on the outputs A sent last until its own application writes
// others. Read where the slaves are: "do" is wired to "di", so every sample of di's inputs shows
// what reached do's outputs in OP (in SAFE-OP or below do's outputs are off).
constexpr std::uint64_t kQuickTimeoutB = 30000000; // ns

class BumplessTakeOver : public TwoMastersOnTheWire, public ::testing::Test {
protected:
    void SetUp() override { start(kQuickTimeoutB); }
    void TearDown() override { stop(); }
};

TEST_F(BumplessTakeOver,
       ASecondaryThatJoinedInOpKeepsTheSlavesInOpAndTheOutputsAsThePrimaryLeftThem)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(a_, veth_->master_interface()));
    ASSERT_TRUE(eventually([&] { return !secondary(a_); }));
    ASSERT_TRUE(eventually([&] { return state_of(a_) == 8; })) << "A: " << int{state_of(a_)};
    const std::uint16_t outputs = offset_of(a_, "do (TN-DO2108).Outputs.Output 1");
    const std::uint16_t inputs = offset_of(a_, "di (TN-DI2008).Inputs.Input 1");
    ASSERT_EQ(TarnSetOutputVariable(a_, 8, outputs, 0x5A), TARN_S_OK);
    ASSERT_TRUE(eventually([&] { return input(a_, inputs) == 0x5A; }));
    ASSERT_NO_FATAL_FAILURE(bring_up(b_, master_b_));
    ASSERT_TRUE(secondary(b_));
    // B's image follows A's, its outputs too.
    ASSERT_TRUE(eventually([&] { return input(b_, inputs) == 0x5A; }))
        << "B's inputs " << input(b_, inputs);
    const std::uint16_t b_outputs = offset_of(b_, "do (TN-DO2108).Outputs.Output 1");
    ASSERT_TRUE(eventually([&] {
        std::uint8_t byte = 0;
        return TarnGetOutputs(b_, static_cast<std::uint16_t>(b_outputs / 8), &byte, 1) ==
                   TARN_S_OK &&
               byte == 0x5A;
    })) << "B's outputs follow A's";
    auto slaves_in_op = [&] {
        for (std::uint16_t index = 0; index < 5; ++index) {
            std::uint8_t state = 0;
            if (TarnGetSlaveState(b_, index, &state) != TARN_S_OK || state != 8) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(secondary(b_));

    ASSERT_EQ(whole_->free_master(), TARN_S_OK);
    a_ = 0;
    // From A's last frames until well after B took over: what do puts out is what A wrote.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int samples = 0;
    int off = 0;
    bool took_over = false;
    while (std::chrono::steady_clock::now() < until) {
        off += input(b_, inputs) == 0x5A ? 0 : 1;
        ++samples;
        took_over = took_over || !secondary(b_);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(took_over) << "B takes over";
    EXPECT_EQ(off, 0) << "of " << samples << " samples, di read other than A's last outputs";
    EXPECT_EQ(state_of(b_), 8) << "B: " << int{state_of(b_)};
    EXPECT_TRUE(slaves_in_op()) << "B took the slaves over in OP";
    // B's application writes its own outputs, and they reach the slaves.
    ASSERT_EQ(TarnSetOutputVariable(b_, 8, b_outputs, 0xC3), TARN_S_OK);
    EXPECT_TRUE(eventually([&] { return input(b_, inputs) == 0xC3; }))
        << "B's inputs " << input(b_, inputs);
}

} // namespace
