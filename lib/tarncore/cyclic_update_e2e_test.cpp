// The cyclic update over a veth pair: tarn-sim serves the basic segment in a network namespace of
// its own, the master runs on the other end with the segment's ENI and takes the slaves to OP.
// At 1 ms and at 250 us what the application writes to the outputs of "do" comes back through the
// segment's wire in the inputs of "di", channel 1 of "ai" counts with the cycles, and a cycle sync
// object wakes on the updates. Skipped without root or namespaces.
//
// Under the sanitizers the master's acyclic transfers get generous time-outs. A sanitized master
// on a loaded machine falls behind its cycles: with the defaults a transfer may wait in its queue
// only four cycles (1 ms at 250 us) and its answer at least 50 ms, so the transitions' init
// commands and mailbox writes time out, the slaves' way to OP fails again and again and the master
// stays in INIT, PRE-OP or SAFE-OP. The cycle, the data and the counting are the same; the default
// time-outs at these cycles are run by the builds without a sanitizer.
#include "lib/tarncore/whole_master_test_support.h"
#include "pktdrv/tests/netns.h"
#include "tarn/tarn_piaccess.h"
#include "tarn/tarn_pivars.h"
#include "tarn/tarn_states.h"
#include "tarn/tarn_syncobj.h"

#include <chrono>
#include <csignal>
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
// The master's own section: the time-outs of its transfers under the sanitizers (see above).
constexpr const char* kSections =
    kSanitized ? "[CycUpdWire]\nscheduler.queueing.timeout.microseconds=50000\n"
                 "scheduler.transferring.timeout.microseconds=500000\n"
               : "";

TARN_RESULT no_hook(TARN_ENV*, void*, TARN_ENV*)
{
    return TARN_S_OK;
}

// Waits until done() holds, at most 30 s: the slaves' way to OP runs many transitions over the
// wire, and a loaded machine holds tarn-sim back.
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

class CyclicUpdateOnTheWire : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override
    {
        std::string why_not;
        veth_ = VethPair::create(why_not);
        if (!veth_) {
            GTEST_SKIP() << "skipped: " << why_not;
        }
        // The resource manager is reached over the loopback of the master's namespace.
        ASSERT_EQ(run_command("ip -n " + veth_->master_namespace() + " link set lo up"), 0);
        std::vector<std::string> argv = veth_->in_namespace(veth_->sim_namespace());
        argv.insert(argv.end(),
                    {TARN_SIM_PATH, veth_->sim_interface(),
                     (fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml").string()});
        std::string error;
        ASSERT_TRUE(sim_.start(argv, error)) << error;
        ASSERT_TRUE(sim_.wait_for_output("tarn-sim: serving", kPatience)) << sim_.output();
        // The resource manager, the library's threads and sockets start from here, in the
        // master's namespace.
        ASSERT_TRUE(veth_->enter_master(why_not)) << why_not;
        whole_.emplace();
        whole_->start("CycUpdWire", no_hook, kSections);
    }

    void TearDown() override
    {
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

    // The bit offset of the ENI's variable of that name.
    std::uint16_t offset_of(const char* name)
    {
        TARN_PI_VARIABLE_INFO info{};
        EXPECT_EQ(TarnMasterPiGetVariable(whole_->handle(), name, &info), TARN_S_OK) << name;
        return info.bit_offset;
    }

    std::uint32_t input(std::uint16_t bits, std::uint16_t offset)
    {
        std::uint32_t value = 0;
        EXPECT_EQ(TarnGetInputVariable(whole_->handle(), bits, offset, &value), TARN_S_OK);
        return value;
    }

    std::unique_ptr<VethPair> veth_;
    ChildProcess sim_;
    std::optional<WholeMaster> whole_;
};

TEST_P(CyclicUpdateOnTheWire, OutputsComeBackThroughTheSegmentsWireAndTheCounterCounts)
{
    const TARN_HANDLE m = whole_->handle();
    const std::u16string adapter(veth_->master_interface().begin(),
                                 veth_->master_interface().end());
    ASSERT_EQ(TarnConnectMaster(m, 0, adapter.c_str(), nullptr, 0), TARN_S_OK);
    const std::string eni = (fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml").string();
    ASSERT_EQ(TarnLoadConfigFromFileA(m, eni.c_str()), TARN_S_OK);
    TARN_HANDLE sync = 0;
    ASSERT_EQ(TarnSyncCreate(m, 0, &sync), TARN_S_OK);
    ASSERT_EQ(TarnStartCyclicOperation(m, GetParam(), 0, 0), TARN_S_OK);
    EXPECT_EQ(TarnSyncWait(sync, 10000000000ull), TARN_S_OK);
    ASSERT_EQ(TarnRequestMasterState(m, 8), TARN_S_OK);
    std::uint8_t state = 0;
    ASSERT_TRUE(eventually([&] {
        return TarnGetMasterState(m, &state) == TARN_S_OK && state == 8;
    })) << "master state " << int{state};

    const std::uint16_t outputs = offset_of("do (TN-DO2108).Outputs.Output 1");
    const std::uint16_t inputs = offset_of("di (TN-DI2008).Inputs.Input 1");
    const std::uint16_t counter = offset_of("ai (TN-AI3004).AI Ch.1.Value");
    for (const std::uint32_t value : {0x5Au, 0xC3u}) {
        SCOPED_TRACE(value);
        ASSERT_EQ(TarnSetOutputVariable(m, 8, outputs, value), TARN_S_OK);
        EXPECT_TRUE(eventually([&] { return input(8, inputs) == value; }))
            << "inputs " << input(8, inputs);
    }
    // The channel counts the input buffers the slave produced, one a cycle (16 bits, round).
    const std::uint32_t first = input(16, counter);
    EXPECT_TRUE(eventually([&] {
        return static_cast<std::uint16_t>(input(16, counter) - first) >= 100;
    }));
    EXPECT_EQ(TarnSyncWait(sync, 10000000000ull), TARN_S_OK);

    EXPECT_EQ(TarnRequestMasterState(m, 1), TARN_S_OK);
    EXPECT_TRUE(eventually([&] {
        return TarnGetMasterState(m, &state) == TARN_S_OK && state == 1;
    }));
    EXPECT_EQ(TarnStopCyclicOperation(m), TARN_S_OK);
    EXPECT_EQ(TarnSyncDestroy(m, sync), TARN_S_OK);
    EXPECT_EQ(TarnDisconnectMaster(m), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(Cycles, CyclicUpdateOnTheWire, ::testing::Values(1000u, 250u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& cycle) {
                             return std::to_string(cycle.param) + "us";
                         });

} // namespace
