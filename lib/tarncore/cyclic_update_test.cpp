// The cyclic update on a master of the whole library, connected to the simulated segment "basic":
// the digital output and input slaves are configured by hand (their SyncManagers, FMMUs and state
// through master commands), their commands claimed through ranges, and then every cycle the
// outputs leave the process image in the ENI's frame and come back, wired, in the inputs, with
// their working counters judged.
#include "lib/tarncore/executor_test_support.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "process/update/piupdate_services.h"
#include "tarn/tarn_mastercommand.h"
#include "tarn/tarn_piaccess.h"
#include "tarn/tarn_processtask.h"
#include "tarn/tarn_syncobj.h"
#include "tests/master_test_support.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

inline constexpr TaskService<0x7B0032> kRunHere{};
// Every executor runs the test's code.
using Noted = NotedMaster<kRunHere.id>;

using tarn_test::read_file;

// Where the fixture's task 1 has its commands: the LWR to the digital outputs (logical
// 0x01000000), the LRD of the digital inputs (0x02000000); data and working counter byte offsets.
constexpr std::uint16_t kOutputsData = 26;
constexpr std::uint16_t kOutputsWkc = 33;
constexpr std::uint16_t kInputsData = 45;
constexpr std::uint16_t kInputsWkc = 60;
constexpr std::uint16_t kDi = 0xFFFF; // auto-increment positions
constexpr std::uint16_t kDo = 0xFFFE;

// The allocations from the heaps of the master and of its executor environments that a thread
// makes while its flag is set.
thread_local bool t_counting = false;
std::atomic<std::uint32_t> g_allocations{0};

TARN_RESULT count_alloc(TARN_ENV* env, void*, std::size_t size, void** out)
{
    if (t_counting) {
        g_allocations.fetch_add(1);
    }
    return env->alloc(env, env->heap, size, out);
}

TARN_RESULT count_realloc(TARN_ENV* env, void*, std::size_t size, void** in_out)
{
    if (t_counting) {
        g_allocations.fetch_add(1);
    }
    return env->realloc(env, env->heap, size, in_out);
}

TARN_RESULT count_in(TARN_ENV* env)
{
    const TARN_RESULT result =
        env_register_handler(env, SVC_MEMORY_ALLOC, count_alloc, nullptr, 200);
    return TARN_FAILED(result)
               ? result
               : env_register_handler(env, SVC_MEMORY_REALLOC, count_realloc, nullptr, 200);
}

// A task service of the test's own that counts its runs, for the test's triggers.
inline constexpr TaskService<0x7B0034> kCountFired{};
std::atomic<std::uint32_t> g_fired{0};

TARN_RESULT count_fired(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t)
{
    g_fired.fetch_add(1);
    return TARN_S_OK;
}

TARN_RESULT count_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t, std::uint32_t)
{
    const TARN_RESULT result = count_in(executor);
    return TARN_FAILED(result) ? result
                               : env_implement(executor, kCountFired, count_fired, nullptr);
}

// Notes the master as Noted does, and counts in its heaps from their start.
TARN_RESULT note_counted_master(TARN_ENV* root, void* context, TARN_ENV* made)
{
    TARN_RESULT result = Noted::note_master(root, context, made);
    if (TARN_SUCCEEDED(result)) {
        result = count_in(made);
    }
    return TARN_FAILED(result) ? result
                               : env_register_handler(made, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED,
                                                      count_executor, nullptr, 100);
}

class CyclicUpdate : public ::testing::Test {
protected:
    void start(const std::string& eni, const std::string& sections = "",
               WholeMaster::CreationHook hook = Noted::note_master)
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_cycupd_" + std::to_string(::getpid()));
        const std::string adapter = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        whole_.start("CycUpd", hook, sections);
        master_ = Noted::master.load();
        ASSERT_NE(master_, nullptr);
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(whole_.handle(), 0, wide.c_str(), nullptr, 0), TARN_S_OK);
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(whole_.handle(), eni.data(),
                                           static_cast<std::uint32_t>(eni.size()), 1, &identifier),
                  TARN_S_OK);
    }

    void TearDown() override
    {
        whole_.stop();
        fs::remove_all(folder_);
    }

    // One APWR of the bytes to the slave at the position; its working counter.
    std::uint16_t write(std::uint16_t position, std::uint16_t reg,
                        const std::vector<std::uint8_t>& bytes)
    {
        TARN_HANDLE command = 0;
        const TARN_HANDLE m = whole_.handle();
        EXPECT_EQ(TarnMasterCommandCreate(m, std::uint32_t{reg} << 16 | position, 2,
                                          static_cast<std::uint16_t>(bytes.size()), 0, &command),
                  TARN_S_OK);
        EXPECT_EQ(TarnMasterCommandSetData(m, command, bytes.data(),
                                           static_cast<std::uint32_t>(bytes.size()),
                                           TARN_MCMD_SENT | TARN_MCMD_DATA),
                  TARN_S_OK);
        EXPECT_EQ(TarnMasterCommandsSend(m, &command, 1), TARN_S_OK);
        std::uint8_t wkc[2] = {};
        std::uint32_t length = sizeof(wkc);
        EXPECT_EQ(
            TarnMasterCommandGetData(m, command, wkc, &length, TARN_MCMD_RECEIVED | TARN_MCMD_WKC),
            TARN_S_OK);
        EXPECT_EQ(TarnMasterCommandDestroy(m, command), TARN_S_OK);
        return static_cast<std::uint16_t>(wkc[0] | wkc[1] << 8);
    }

    // The process data SyncManager 0 at 0x1000 (one byte) and FMMU 0 mapping it at the logical
    // address, then the slave through PRE-OP and SAFE-OP to OP.
    void configure(std::uint16_t position, std::uint8_t control, std::uint32_t logical,
                   bool outputs)
    {
        ASSERT_EQ(write(position, 0x0800, {0x00, 0x10, 0x01, 0x00, control, 0x00, 0x01, 0x00}), 1);
        ASSERT_EQ(
            write(position, 0x0600,
                  {static_cast<std::uint8_t>(logical), static_cast<std::uint8_t>(logical >> 8),
                   static_cast<std::uint8_t>(logical >> 16),
                   static_cast<std::uint8_t>(logical >> 24), 0x01, 0x00, 0x00, 0x07, 0x00, 0x10,
                   0x00, static_cast<std::uint8_t>(outputs ? 0x02 : 0x01), 0x01, 0x00, 0x00, 0x00}),
            1);
        for (std::uint8_t state : {std::uint8_t{2}, std::uint8_t{4}, std::uint8_t{8}}) {
            ASSERT_EQ(write(position, 0x0120, {state, 0x00}), 1);
        }
    }

    // The FMMU of the slave switched off or on.
    void fmmu(std::uint16_t position, bool on)
    {
        ASSERT_EQ(write(position, 0x060C, {static_cast<std::uint8_t>(on ? 1 : 0)}), 1);
    }

    TARN_PI_RANGE* claim(std::uint32_t bit_offset, std::uint32_t flags)
    {
        TARN_PI_RANGE* range = nullptr;
        EXPECT_EQ(service_call(master_, SVC_PIUPDATE_RANGE_CREATE, bit_offset, 8u, flags, &range),
                  TARN_S_OK);
        set(range, TARN_CYCLIC_STATE_OP);
        return range;
    }
    void set(TARN_PI_RANGE* range, std::uint8_t mask)
    {
        ASSERT_EQ(run_on_executor(master_, kRunHere, TARN_EXECUTOR_WORK,
                                  [&](TARN_ENV* work) {
                                      EXPECT_EQ(service_call(work, SVC_PIUPDATE_RANGE_ENABLE, range,
                                                             mask),
                                                TARN_S_OK);
                                  }),
                  TARN_S_OK);
    }

    std::uint8_t input(std::uint16_t offset)
    {
        std::uint8_t byte = 0xEE;
        EXPECT_EQ(TarnGetInputs(whole_.handle(), offset, &byte, 1), TARN_S_OK);
        return byte;
    }
    std::uint16_t input_wkc(std::uint16_t offset)
    {
        std::uint8_t bytes[2] = {};
        EXPECT_EQ(TarnGetInputs(whole_.handle(), offset, bytes, 2), TARN_S_OK);
        return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    }
    std::uint8_t output(std::uint16_t offset)
    {
        std::uint8_t byte = 0xEE;
        EXPECT_EQ(TarnGetOutputs(whole_.handle(), offset, &byte, 1), TARN_S_OK);
        return byte;
    }

    WholeMaster whole_;
    TARN_ENV* master_ = nullptr;
    fs::path folder_;
};

std::string fixture()
{
    return read_file(fs::path(TARN_PIUPDATE_TESTDATA_DIR) / "basic_cyclic.xml");
}

// The fixture with the LRD of the digital inputs guarded: default inputs 0xA5 and MaxErrors.
std::string guarded_fixture(std::uint32_t max_errors)
{
    std::string eni = fixture();
    const std::string lrd = "<Cmd>10</Cmd>";
    const std::size_t at = eni.find(lrd);
    eni.insert(at + lrd.size(), "<MaxErrors>" + std::to_string(max_errors) +
                                    "</MaxErrors><InputDefaultData>"
                                    "A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5</InputDefaultData>");
    return eni;
}

class CyclicUpdateAtCycle : public CyclicUpdate,
                            public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(CyclicUpdateAtCycle, OutputsGoOutAndComeBackInTheInputs)
{
    ASSERT_NO_FATAL_FAILURE(start(fixture()));
    ASSERT_NO_FATAL_FAILURE(configure(kDo, 0x44, 0x01000000, true));
    ASSERT_NO_FATAL_FAILURE(configure(kDi, 0x00, 0x02000000, false));
    // Nothing claims the commands yet: they travel as no-operations.
    EXPECT_EQ(output(16), 0u);
    claim(8u * kOutputsData, TARN_PI_AREA_OUTPUTS);
    claim(8u * kInputsData, TARN_PI_AREA_INPUTS);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return output(16) == 11 && output(35) == 10; }));

    TARN_HANDLE sync = 0;
    ASSERT_EQ(TarnSyncCreate(whole_.handle(), 0, &sync), TARN_S_OK);
    ASSERT_EQ(TarnStartCyclicOperation(whole_.handle(), GetParam(), 0, 0), TARN_S_OK);
    EXPECT_EQ(TarnSyncWait(sync, 10000000000ull), TARN_S_OK);
    for (const std::uint8_t value : {std::uint8_t{0x5A}, std::uint8_t{0xC3}}) {
        SCOPED_TRACE(int{value});
        ASSERT_EQ(TarnSetOutputs(whole_.handle(), kOutputsData, &value, nullptr, 1), TARN_S_OK);
        EXPECT_TRUE(WholeMaster::wait_for([&] { return input(kInputsData) == value; }));
    }
    // Each frame came back with one slave's counter for each command.
    EXPECT_EQ(input_wkc(kOutputsWkc), 1u);
    EXPECT_EQ(input_wkc(kInputsWkc), 1u);
    EXPECT_EQ(TarnStopCyclicOperation(whole_.handle()), TARN_S_OK);
    EXPECT_EQ(TarnSyncDestroy(whole_.handle(), sync), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(Cycles, CyclicUpdateAtCycle, ::testing::Values(1000u, 250u));

class GuardedCommand : public CyclicUpdate, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(GuardedCommand, WrongCountersPutItIntoItsDefaultsAndARightOneTakesItOut)
{
    ASSERT_NO_FATAL_FAILURE(start(guarded_fixture(GetParam())));
    ASSERT_NO_FATAL_FAILURE(configure(kDo, 0x44, 0x01000000, true));
    ASSERT_NO_FATAL_FAILURE(configure(kDi, 0x00, 0x02000000, false));
    // Until its first right counter a guarded command's defaults stand in the inputs.
    EXPECT_EQ(input(kInputsData), 0xA5u);
    claim(8u * kOutputsData, TARN_PI_AREA_OUTPUTS);
    TARN_PI_RANGE* inputs = claim(8u * kInputsData, TARN_PI_AREA_INPUTS);
    const std::uint8_t value = 0x3C;
    ASSERT_EQ(TarnSetOutputs(whole_.handle(), kOutputsData, &value, nullptr, 1), TARN_S_OK);
    ASSERT_EQ(TarnStartCyclicOperation(whole_.handle(), 1000, 0, 0), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return input(kInputsData) == value; }));
    // The digital inputs stop answering: after MaxErrors wrong counters the defaults stand, and
    // they stay while the counters stay wrong.
    fmmu(kDi, false);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return input(kInputsData) == 0xA5; }));
    for (int sample = 0; sample < 50; ++sample) {
        ASSERT_EQ(input(kInputsData), 0xA5u) << "sample " << sample;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One right counter, and the received data stand again.
    fmmu(kDi, true);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return input(kInputsData) == value; }));
    // Giving the claim up switches the command off: its defaults stand.
    set(inputs, 0);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return input(kInputsData) == 0xA5; }));
    EXPECT_EQ(output(35), 0u);
    EXPECT_EQ(TarnStopCyclicOperation(whole_.handle()), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(MaxErrors, GuardedCommand, ::testing::Values(1u, 3u));

// Blocking master commands from two application threads, with frames leaving at once, while the
// cycles run at 250 us: a command's frame may leave from its caller's thread while RT sleeps,
// beside RT's cyclic frames. Every command comes back with all slaves' counter, and the outputs
// keep coming back in the inputs.
TEST_F(CyclicUpdate, BlockingCommandsFromTwoThreadsBesideTheCyclesAllComeBack)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int kCommands = 100;
#else
    constexpr int kCommands = 500;
#endif
    ASSERT_NO_FATAL_FAILURE(start(fixture(), "[CycUpd]\nscheduler.oncepercycle=0\n"));
    ASSERT_NO_FATAL_FAILURE(configure(kDo, 0x44, 0x01000000, true));
    ASSERT_NO_FATAL_FAILURE(configure(kDi, 0x00, 0x02000000, false));
    claim(8u * kOutputsData, TARN_PI_AREA_OUTPUTS);
    claim(8u * kInputsData, TARN_PI_AREA_INPUTS);
    ASSERT_EQ(TarnStartCyclicOperation(whole_.handle(), 250, 0, 0), TARN_S_OK);
    std::atomic<int> answered{0};
    auto commands = [&] {
        TARN_HANDLE command = 0;
        const TARN_HANDLE m = whole_.handle();
        // BRD of the AL status: every slave counts.
        ASSERT_EQ(TarnMasterCommandCreate(m, 0x01300000u, 7, 2, 0, &command), TARN_S_OK);
        for (int i = 0; i < kCommands; ++i) {
            TARN_RESULT outcome = 0xFFFF;
            std::uint8_t wkc[2] = {};
            std::uint32_t length = sizeof(wkc);
            ASSERT_EQ(TarnMasterCommandsSend(m, &command, 1), TARN_S_OK);
            ASSERT_EQ(TarnMasterCommandGetResult(m, command, &outcome), TARN_S_OK);
            ASSERT_EQ(outcome, TARN_S_OK);
            ASSERT_EQ(TarnMasterCommandGetData(m, command, wkc, &length,
                                               TARN_MCMD_RECEIVED | TARN_MCMD_WKC),
                      TARN_S_OK);
            ASSERT_EQ(wkc[0] | wkc[1] << 8, 5);
            answered.fetch_add(1);
        }
        EXPECT_EQ(TarnMasterCommandDestroy(m, command), TARN_S_OK);
    };
    std::thread first(commands);
    std::thread second(commands);
    for (std::uint8_t value = 1; value <= 20; ++value) {
        ASSERT_EQ(TarnSetOutputs(whole_.handle(), kOutputsData, &value, nullptr, 1), TARN_S_OK);
        EXPECT_TRUE(WholeMaster::wait_for([&] { return input(kInputsData) == value; }));
    }
    first.join();
    second.join();
    EXPECT_EQ(answered.load(), 2 * kCommands);
    EXPECT_EQ(TarnStopCyclicOperation(whole_.handle()), TARN_S_OK);
}

TEST_F(CyclicUpdate, AWriterAndAReaderAtFullSpeedSeeWholeImages)
{
    ASSERT_NO_FATAL_FAILURE(start(fixture()));
    ASSERT_NO_FATAL_FAILURE(configure(kDo, 0x44, 0x01000000, true));
    ASSERT_NO_FATAL_FAILURE(configure(kDi, 0x00, 0x02000000, false));
    ASSERT_EQ(TarnStartCyclicOperation(whole_.handle(), 1000, 0, 0), TARN_S_OK);
    // The writer fills a run of outputs (the data of task 1's LRD, which no module writes) with
    // one value at a time; the reader must never see two values in one copy.
    constexpr std::uint16_t kFirst = kInputsData;
    constexpr std::uint16_t kCount = 15;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<std::uint8_t> run(kCount);
        for (std::uint32_t i = 0; i < 2000; ++i) {
            std::fill(run.begin(), run.end(), static_cast<std::uint8_t>(i));
            EXPECT_EQ(TarnSetOutputs(whole_.handle(), kFirst, run.data(), nullptr, kCount),
                      TARN_S_OK);
        }
        done = true;
    });
    std::uint32_t torn = 0;
    std::uint32_t reads = 0;
    while (!done) {
        std::uint8_t copy[kCount] = {};
        ASSERT_EQ(TarnGetOutputs(whole_.handle(), kFirst, copy, kCount), TARN_S_OK);
        for (std::uint16_t i = 1; i < kCount; ++i) {
            torn += copy[i] != copy[0] ? 1 : 0;
        }
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0u);
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(TarnStopCyclicOperation(whole_.handle()), TARN_S_OK);
}

// The application's accesses from its per-cycle function: a thousand rounds of a 1-byte write and
// read, each plain and as a variable, in one call of the function, take nothing from the heaps,
// and the last value written goes out and comes back in the inputs.
struct CycleAccesses {
    TARN_HANDLE master = 0;
    std::atomic<bool> done{false};
    std::uint32_t allocations = 0;
    std::uint32_t failures = 0;
};

void access_once_a_cycle(void* user, std::uint8_t*, std::uint8_t*)
{
    auto* calls = static_cast<CycleAccesses*>(user);
    if (calls->done.load()) {
        return;
    }
    auto round = [&](std::uint8_t value) {
        std::uint8_t byte = 0;
        std::uint8_t bits = 0;
        for (const TARN_RESULT result :
             {TarnSetOutputs(calls->master, kOutputsData, &value, nullptr, 1),
              TarnGetInputs(calls->master, kInputsData, &byte, 1),
              TarnSetOutputVariable(calls->master, 8, 8 * kOutputsData, value),
              TarnGetInputVariable(calls->master, 8, 8 * kInputsData, &bits)}) {
            calls->failures += result != TARN_S_OK ? 1u : 0u;
        }
    };
    // A first round outside the count: the request records' pool makes its first record then.
    round(0);
    const std::uint32_t before = g_allocations.load();
    t_counting = true;
    for (std::uint32_t i = 1; i <= 1000; ++i) {
        round(static_cast<std::uint8_t>(i));
    }
    t_counting = false;
    calls->allocations = g_allocations.load() - before;
    calls->done = true;
}

TEST_F(CyclicUpdate, AccessesFromThePerCycleFunctionTakeNothingFromTheHeaps)
{
    ASSERT_NO_FATAL_FAILURE(start(fixture(), "", note_counted_master));
    ASSERT_NO_FATAL_FAILURE(configure(kDo, 0x44, 0x01000000, true));
    ASSERT_NO_FATAL_FAILURE(configure(kDi, 0x00, 0x02000000, false));
    claim(8u * kOutputsData, TARN_PI_AREA_OUTPUTS);
    claim(8u * kInputsData, TARN_PI_AREA_INPUTS);
    ASSERT_EQ(TarnStartCyclicOperation(whole_.handle(), 1000, 0, 0), TARN_S_OK);
    CycleAccesses calls;
    calls.master = whole_.handle();
    ASSERT_EQ(TarnSetExtCtrlTaskHandler(whole_.handle(), access_once_a_cycle, &calls), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return calls.done.load(); }));
    EXPECT_EQ(TarnResetExtCtrlTaskHandler(whole_.handle()), TARN_S_OK);
    EXPECT_EQ(calls.failures, 0u);
    EXPECT_EQ(calls.allocations, 0u);
    // 1000 is 0xE8 in the byte.
    EXPECT_TRUE(WholeMaster::wait_for([&] { return input(kInputsData) == 0xE8; }));
    EXPECT_EQ(TarnStopCyclicOperation(whole_.handle()), TARN_S_OK);
}

// The application's writes put their own bytes into the image: a trigger on an output bit that
// no writer owns fires when a write covers its byte, and not for a write of other bytes.
TEST_F(CyclicUpdate, AnApplicationsWriteFiresTheTriggersOfItsOwnBytesOnly)
{
    ASSERT_NO_FATAL_FAILURE(start(fixture(), "", note_counted_master));
    static constexpr TARN_TASK_DESC kFired = {0, TARN_TASK_PRIORITY_NORMAL, 0, kCountFired.id};
    TARN_TASK_NODE* node = nullptr;
    ASSERT_EQ(service_call(master_, SVC_TASK_CREATE, &kFired, std::uintptr_t{0}, &node,
                           TARN_EXECUTOR_WORK),
              TARN_S_OK);
    // Outputs 45 to 59 are the data of task 1's LRD, which no module writes.
    constexpr std::uint16_t kWatched = 50;
    TARN_PI_TRIGGER* trigger = nullptr;
    ASSERT_EQ(service_call(master_, SVC_PI_TRIGGER_CREATE, std::uint32_t{TARN_PI_AREA_OUTPUTS},
                           8u * kWatched, node, &trigger),
              TARN_S_OK);
    // What a write posted has run once WORK has run a task posted after it.
    auto fired = [&] {
        EXPECT_EQ(run_on_executor(master_, kRunHere, TARN_EXECUTOR_WORK, [](TARN_ENV*) {}),
                  TARN_S_OK);
        return g_fired.load();
    };
    g_fired = 0;
    const std::uint8_t value = 0x5A;
    ASSERT_EQ(TarnSetOutputs(whole_.handle(), 45, &value, nullptr, 1), TARN_S_OK);
    EXPECT_EQ(fired(), 0u);
    ASSERT_EQ(TarnSetOutputVariable(whole_.handle(), 8, 8 * 46, 0x33), TARN_S_OK);
    EXPECT_EQ(fired(), 0u);
    ASSERT_EQ(TarnSetOutputs(whole_.handle(), kWatched, &value, nullptr, 1), TARN_S_OK);
    EXPECT_EQ(fired(), 1u);
    ASSERT_EQ(TarnSetOutputVariable(whole_.handle(), 4, 8 * kWatched + 4, 0x3), TARN_S_OK);
    EXPECT_EQ(fired(), 2u);
    EXPECT_EQ(output(45), 0x5A);
    EXPECT_EQ(output(46), 0x33);
    EXPECT_EQ(output(kWatched), 0x3A);
    EXPECT_EQ(service_call(master_, SVC_PI_TRIGGER_DESTROY, trigger,
                           static_cast<TARN_SYNC_QUEUE*>(nullptr),
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_S_OK);
    EXPECT_EQ(service_call(master_, SVC_TASK_FREE_NODE, node), TARN_S_OK);
}

} // namespace
