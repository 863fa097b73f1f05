// The master instance on the whole library: start steps that complete at once, suspend or fail,
// the teardown's order, a master whose executors never started, the master's own INI keys, its
// event texts and the ENI identity it keeps.
#include "core/registrar/lifecycle_services.h"
#include "master/creator/creator.h"
#include "master/instance/master.h"
#include "master/xml/xml.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What a start step answers: at once, or 7 with a request that completes with `result`
// (before the step returns, or from another thread).
struct StepPlan {
    // With kAtOnce the `result` is the step's own return value; the two suspending kinds return
    // TARN_S_PENDING and deliver `result` through the request instead.
    enum Kind { kAtOnce, kSuspendCompleted, kSuspendFromThread } kind;
    TARN_RESULT result;
};

// Shared between the handlers below and the test bodies: a test fills in the plan before it
// creates a master, the handlers write down what happened, and the test compares afterwards.
struct Probe {
    // Taken by the handlers around additions to `log` and `raised`; the test bodies read both
    // without it, once the calls they wait for have returned.
    std::mutex mutex;
    std::vector<std::string> log;
    // Read while a master's environment is being created, one start step per entry, so a change
    // made after that does not add or remove steps for that master.
    std::vector<StepPlan> steps;
    TARN_RESULT open_result = TARN_S_OK;
    bool check_handle_at_close = true;
    std::vector<TARN_EVENT> raised;
    // Threads started by kSuspendFromThread steps; TearDown joins them, because destroying a
    // thread object that is still joinable ends the process.
    std::vector<std::thread> completers;
    // The environment of the master created last; each creation overwrites it and a free does not
    // reset it.
    TARN_ENV* master = nullptr;

    void note(const std::string& what)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        log.push_back(what);
    }
};

// The handlers are plain functions whose context is null or a step index, so they reach the
// running test's probe through this pointer. It is valid from SetUp to the end of TearDown.
Probe* g_probe = nullptr;

// The context is the request itself, so completing a request also releases it and neither the step
// nor the test has to keep track of it.
TARN_RESULT release_on_fire(TARN_ENV* env, std::uintptr_t context)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

// One function serves as every planned start step. The context is not a pointer to anything but
// the step's index in `steps`, turned back into a number here.
TARN_RESULT run_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                     TARN_ASYNC_REQUEST** request)
{
    const auto index = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(context));
    // A copy, so that the thread started below can carry the plan by value after this function has
    // returned.
    const StepPlan plan = g_probe->steps[index];
    g_probe->note("step" + std::to_string(index));
    if (plan.kind == StepPlan::kAtOnce) {
        return plan.result;
    }
    TARN_ASYNC_REQUEST* made = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &made);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Installed before either branch completes the request, so that the release is in place when
    // completion comes. After completion the step must not touch `made` again.
    asyncreq_set_completion(made, release_on_fire, reinterpret_cast<std::uintptr_t>(made), request);
    if (plan.kind == StepPlan::kSuspendCompleted) {
        asyncreq_complete(env, made, plan.result);
    } else {
        // Everything is captured by value, because the thread can outlive this call's frame.
        g_probe->completers.emplace_back(
            [env, made, plan] { asyncreq_complete(env, made, plan.result); });
    }
    // Returned even if the request has already completed, so the caller has to take the outcome
    // from the request and not from this value.
    return TARN_S_PENDING;
}

TARN_RESULT on_open(TARN_ENV*, void*)
{
    // Noted before the result is returned, so a refused open shows up in the log as well.
    g_probe->note("open");
    return g_probe->open_result;
}

TARN_RESULT on_shutdown(TARN_ENV*, void*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    g_probe->note("shutdown");
    return TARN_S_OK;
}

TARN_RESULT on_close(TARN_ENV* env, void*)
{
    if (!g_probe->check_handle_at_close) {
        g_probe->note("close");
        return TARN_S_OK;
    }
    // The handle is gone before the master closes. (The look-up takes the creator lock inside
    // the master lock: only where the creator lock is held around the free already.)
    TARN_HANDLE found = 0;
    // Asks the root environment for the name of the very master that is closing; the handle found
    // is of no interest, just whether the look-up fails.
    const TARN_RESULT lookup =
        service_call(library_root_env(), SVC_CREATOR_FIND_MASTER_BY_CONFIGURATION,
                     master_descriptor(env)->name, &found);
    // Any answer other than "not found" logs a different word, so the mismatch surfaces when the
    // test compares its log.
    g_probe->note(lookup == TARN_E_MASTER_NAME_NOT_FOUND ? "close" : "close with handle");
    return TARN_S_OK;
}

TARN_RESULT on_destroyed(TARN_ENV*, void*)
{
    g_probe->note("destroyed");
    return TARN_S_OK;
}

TARN_RESULT record_raise(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t p2,
                         std::uint32_t p3)
{
    const std::lock_guard<std::mutex> lock(g_probe->mutex);
    g_probe->raised.push_back({code, p1, p2, p3});
    return TARN_S_OK;
}

// Once the master's registrations are installed: the events it raises come here first.
TARN_RESULT observe_events(TARN_ENV* env, void*)
{
    // Removes itself first, with the same function and context it was registered with, so that a
    // further read-parameters event on this master does not register record_raise again.
    env_unregister_handler(env, SVC_MASTER_EVT_READ_PARAMETERS, observe_events, nullptr);
    return env_register_handler(env, SVC_EVENTHANDLER_RAISE, record_raise, nullptr, 200);
}

// Runs inside the creation event after the master module and before the registrar installs the
// master's registrations.
TARN_RESULT probe_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    // Stored for the tests that need the environment behind the handle, for instance to read the
    // master's descriptor.
    g_probe->master = master;
    // Step 0 gets priority 150, step 1 gets 149, step 2 gets 148. The priority is cast to eight
    // bits, so a plan must stay at 150 further steps or fewer to keep that order.
    for (std::size_t i = 0; i < g_probe->steps.size(); ++i) {
        // Descending priorities keep the steps in their order.
        env_register_handler(master, SVC_MASTER_EVT_START_STEP, run_step,
                             reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)),
                             static_cast<std::uint8_t>(150 - i));
    }
    env_register_handler(master, SVC_MASTER_EVT_OPEN, on_open, nullptr, 200);
    env_register_handler(master, SVC_MASTER_EVT_SHUTDOWN, on_shutdown, nullptr, 127);
    env_register_handler(master, SVC_MASTER_EVT_CLOSE, on_close, nullptr, 127);
    env_register_handler(master, SVC_MASTER_EVT_ENV_DESTROYED, on_destroyed, nullptr, 200);
    env_register_handler(master, SVC_MASTER_EVT_READ_PARAMETERS, observe_events, nullptr, 127);
    return TARN_S_OK;
}

// Each test gets its own probe, resource manager and INI file. SetUp does not start the library: a
// test calls start() itself, sets its plan, and then creates its masters.
class MasterInstance : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_probe = &probe_;
        // The process number keeps test processes that run at the same time from overwriting each
        // other's file.
        ini_path_ = ::testing::TempDir() + "tarn_master_" + std::to_string(::getpid()) + ".ini";
    }

    void TearDown() override
    {
        // The library goes down first, while g_probe still points to the probe, because handlers
        // of a master that a failed test left behind may run during it. The pointer is cleared
        // last.
        TarnVoveDestroy();
        for (std::thread& thread : probe_.completers) {
            thread.join();
        }
        std::remove(ini_path_.c_str());
        g_probe = nullptr;
    }

    // Its ASSERT macros return from this function alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test too.
    void start(const std::string& sections = "")
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before TarnVoveInit reads it. Extra sections follow the resource manager's
        // entry and must bring their own headers.
        std::ofstream(ini_path_) << "[QORMaster]\nResourceManager.Location="
                                 << resource_manager_.endpoint() << "\n"
                                 << sections;
        ASSERT_EQ(TarnVoveInit(ini_path_.c_str()), TARN_S_OK);
        // Has to come before the first master is created, since it is the creation event that puts
        // the probe's handlers into a master.
        ASSERT_EQ(env_register_handler(library_root_env(), SVC_CREATOR_ON_ENV_CREATED,
                                       probe_on_env_created, nullptr, 100),
                  TARN_S_OK);
    }

    Probe probe_;
    // Lives as long as the fixture; its channel count is how the tests see that a freed or failed
    // master left no connection behind.
    tarn::resmgr::Server resource_manager_;
    std::string ini_path_;
};

struct StepCase {
    const char* name;
    std::vector<StepPlan> steps;
    // What TarnCreateMasterEx is expected to return for this plan.
    TARN_RESULT created;
    std::vector<std::string> log; // from the first step to the end of the free
};

// A step that answers TARN_E_NOT_IMPLEMENTED ends the chain without failing the start, so step 1
// is missing from that log although creation succeeds. Any other failure here, direct or through a
// request, becomes the creation's result, and the log still runs through shutdown, close and
// destroyed.
const StepCase kStepCases[] = {
    {"AllAtOnce",
     {{StepPlan::kAtOnce, 0}, {StepPlan::kAtOnce, 0}},
     TARN_S_OK,
     {"step0", "step1", "shutdown", "close", "destroyed"}},
    {"SuspendedThenAtOnce",
     {{StepPlan::kSuspendCompleted, 0}, {StepPlan::kAtOnce, 0}, {StepPlan::kSuspendCompleted, 0}},
     TARN_S_OK,
     {"step0", "step1", "step2", "shutdown", "close", "destroyed"}},
    {"CompletedFromAnotherThread",
     {{StepPlan::kSuspendFromThread, 0}, {StepPlan::kAtOnce, 0}},
     TARN_S_OK,
     {"step0", "step1", "shutdown", "close", "destroyed"}},
    {"ChainEndsAtNotImplemented",
     {{StepPlan::kAtOnce, TARN_E_NOT_IMPLEMENTED}, {StepPlan::kAtOnce, 0}},
     TARN_S_OK,
     {"step0", "shutdown", "close", "destroyed"}},
    {"FailsAtOnce",
     {{StepPlan::kAtOnce, 0}, {StepPlan::kAtOnce, TARN_E_GENERAL}, {StepPlan::kAtOnce, 0}},
     TARN_E_GENERAL,
     {"step0", "step1", "shutdown", "close", "destroyed"}},
    {"SuspendedRequestFails",
     {{StepPlan::kSuspendCompleted, TARN_E_GENERAL}, {StepPlan::kAtOnce, 0}},
     TARN_E_GENERAL,
     {"step0", "shutdown", "close", "destroyed"}},
};

// GoogleTest finds this overload by argument-dependent look-up and prints the case's name instead
// of its raw bytes.
void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << c.name;
}

class StartSteps : public MasterInstance, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StartSteps, RunInOrderAndTearDownCompletely)
{
    const StepCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    // Set between start() and the creation, because probe_on_env_created reads the plan while the
    // master is being made.
    probe_.steps = c.steps;
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMasterEx("Steps", &master), c.created);
    // A started master is torn down by the explicit free, a failed one within the creation call
    // itself, so in both branches the log is complete afterwards.
    if (TARN_SUCCEEDED(c.created)) {
        EXPECT_NE(master, 0u);
        EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    } else {
        // A master that failed to start is gone: no handle, no channel.
        EXPECT_EQ(master, 0u);
        TARN_HANDLE found = 0;
        EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("Steps", &found),
                  TARN_E_MASTER_NAME_NOT_FOUND);
    }
    EXPECT_EQ(resource_manager_.channel_count(), 0u);
    // A copy without the leading "open", which is checked on its own because the expected logs
    // begin at the first step.
    std::vector<std::string> log = probe_.log;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "open");
    log.erase(log.begin());
    EXPECT_EQ(log, c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartSteps, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase>& param) {
                             // GoogleTest accepts letters, digits and underscores in these names
                             // and needs them to be unique, which the table's names must respect.
                             return std::string(param.param.name);
                         });

// When open fails, the creation returns that same error and "shutdown" is missing from the log,
// while close and destroyed still run and the channel is given back.
TEST_F(MasterInstance, ExecutorsNeverStartedSkipTheirTeardownSteps)
{
    ASSERT_NO_FATAL_FAILURE(start());
    probe_.open_result = TARN_E_GENERAL;
    TARN_HANDLE master = 0;
    EXPECT_EQ(TarnCreateMasterEx("NoOpen", &master), TARN_E_GENERAL);
    EXPECT_EQ(master, 0u);
    EXPECT_EQ(probe_.log, (std::vector<std::string>{"open", "close", "destroyed"}));
    EXPECT_EQ(resource_manager_.channel_count(), 0u);
}

// Each master reads the INI section that carries its own name. An offline cycle of 0 becomes
// 1000000 and a buffer of 1023 becomes 1024 with an event; 250000 and 1024 are kept silently;
// "Default" has no section and gets the built-in values.
TEST_F(MasterInstance, OwnParametersAreCorrected)
{
    ASSERT_NO_FATAL_FAILURE(start("[Corrected]\nscheduler.offlinecycle.nanoseconds=0\n"
                                  "rpc.transport_buffer_size=1023\n"
                                  "[Kept]\nscheduler.offlinecycle.nanoseconds=250000\n"
                                  "rpc.transport_buffer_size=1024\n"));
    struct Expected {
        const char* name;
        std::uint32_t offline;
        std::uint32_t rpc;
        bool event;
    };
    const Expected cases[] = {
        {"Corrected", 1000000, 1024, true},
        {"Kept", 250000, 1024, false},
        {"Default", 1000000, 0x400000, false},
    };
    for (const Expected& e : cases) {
        // The same probe watches all three masters, so events of the previous one must not count
        // for the next.
        probe_.raised.clear();
        TARN_HANDLE master = 0;
        ASSERT_EQ(TarnCreateMasterEx(e.name, &master), TARN_S_OK) << e.name;
        // The creation just above has set probe_.master to this case's environment.
        const TARN_MASTER_DESCRIPTOR* descriptor = master_descriptor(probe_.master);
        ASSERT_NE(descriptor, nullptr);
        EXPECT_STREQ(descriptor->name, e.name);
        EXPECT_EQ(descriptor->offline_cycle_ns, e.offline) << e.name;
        EXPECT_EQ(descriptor->rpc_transport_buffer_size, e.rpc) << e.name;
        EXPECT_EQ(descriptor->phase, TARN_MASTER_PHASE_OPEN | TARN_MASTER_PHASE_OPEN_LATE |
                                         TARN_MASTER_PHASE_EXECUTORS);
        // The emptiness test guards the access to the first entry. Just that entry is compared, so
        // the buffer event has to be the first one raised; an unrelated event does not fail the
        // cases that expect none.
        const bool raised = !probe_.raised.empty() &&
                            probe_.raised[0].code == TARN_MASTER_EVENT_RPC_BUFFER_TOO_SMALL &&
                            probe_.raised[0].p1 == 1023 && probe_.raised[0].p2 == 1024;
        EXPECT_EQ(raised, e.event) << e.name;
        EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    }
}

// The texts fill in the event's parameters: the first two appear in decimal, the cyclic error's
// third in hexadecimal, and for 0x40030008 the first parameter chooses between "enabled" and
// "disabled".
TEST_F(MasterInstance, EventTextsOfModuleThree)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct Text {
        TARN_EVENT event;
        const char* text;
    };
    const Text cases[] = {
        {{0x10030017, 1023, 1024, 0},
         "Rpc Transport Buffer size is too small (1023 bytes requested), applying default (1024)"},
        {{0x10030009, 1, 2, 0x8601},
         "Cyclic frame send/receive error occured: cyclic 1 frame 2 "
         "error 0x8601"},
        {{0x40030008, 1, 0, 0}, "Watchdog enabled"},
        {{0x40030008, 0, 0, 0}, "Watchdog disabled"},
        {{0x4003001C, 0, 0, 0}, "Start master cycle done"},
        {{0x40030003, 0, 0, 0}, ""}, // module 3, but no text
        {{0x40040001, 0, 0, 0}, ""}, // another module
    };
    for (const Text& t : cases) {
        char buffer[160] = {};
        // Starts at zero, and the call's result is not checked, so an event without a text shows
        // up as an empty string.
        std::uint32_t length = 0;
        service_call_or_chain(library_root_env(), SVC_EVENTHANDLER_FORMAT_MESSAGE, &t.event, buffer,
                              static_cast<std::uint32_t>(sizeof(buffer)), &length);
        EXPECT_EQ(std::string(buffer, length), t.text) << std::hex << t.event.code;
    }
    // A short buffer gets a cut, terminated text.
    char buffer[8] = {};
    // Of the eight bytes one is for the terminator, which leaves the seven characters "Start m";
    // the length reports what was written, not what the full text would need.
    std::uint32_t length = 0;
    const TARN_EVENT event = {0x4003001C, 0, 0, 0};
    service_call_or_chain(library_root_env(), SVC_EVENTHANDLER_FORMAT_MESSAGE, &event, buffer,
                          static_cast<std::uint32_t>(sizeof(buffer)), &length);
    EXPECT_EQ(std::string(buffer, length), "Start m");
}

// Follows the ENI's name and CRC through their life: absent after creation, present after a parse
// and a load, gone after an unload. The configuration name "Eni" is a separate name and is not
// affected by the parse.
TEST_F(MasterInstance, KeepsTheEniNameAndCrc)
{
    ASSERT_NO_FATAL_FAILURE(start());
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMasterEx("Eni", &master), TARN_S_OK);
    TARN_ENV* env = probe_.master;
    char text[64] = {};
    std::uint32_t size = sizeof(text);
    // Before a configuration is loaded the two queries fail with different codes, so a caller
    // cannot test for one common error.
    EXPECT_EQ(service_call(env, SVC_MASTER_GET_CONFIG_NAME, text, &size), TARN_E_NOT_CONFIGURED);
    EXPECT_EQ(service_call(env, SVC_MASTER_GET_CRC, text, &size), TARN_E_BAD_OBJECT);

    const std::string eni = "<EtherCATConfig><Config><Master><Info><Name>Cell A</Name></Info>"
                            "</Master></Config><CRC>0x1234</CRC></EtherCATConfig>";
    // The parser is created, used and destroyed before the load event goes out, so the name and
    // the CRC must have been kept outside the parser by then.
    ASSERT_EQ(service_call_upward(env, SVC_XML_PARSER_CREATE, std::uintptr_t{0}), TARN_S_OK);
    ASSERT_EQ(service_call_upward(env, SVC_XML_PARSE, eni.c_str(),
                                  static_cast<std::uint32_t>(eni.size()), std::uint8_t{1}),
              TARN_S_OK);
    service_call_upward(env, SVC_XML_PARSER_DESTROY);
    EXPECT_EQ(service_broadcast(env, SVC_MASTER_EVT_CONFIG_LOAD,
                                static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_S_OK);
    size = sizeof(text);
    EXPECT_EQ(service_call(env, SVC_MASTER_GET_CONFIG_NAME, text, &size), TARN_S_OK);
    EXPECT_STREQ(text, "Cell A");
    TARN_HANDLE found = 0;
    // Looks the master up by the name from the ENI, not by the configuration name it was created
    // with.
    EXPECT_EQ(TarnLookUpMasterHandleByName("Cell A", &found), TARN_S_OK);
    EXPECT_EQ(found, master);
    // A null buffer with size 0 asks for the space needed: "0x1234" has six characters and the
    // terminator makes seven.
    size = 0;
    EXPECT_EQ(service_call(env, SVC_MASTER_GET_CRC, static_cast<char*>(nullptr), &size), TARN_S_OK);
    EXPECT_EQ(size, 7u);
    size = 6;
    EXPECT_EQ(service_call(env, SVC_MASTER_GET_NAME, text, &size), TARN_S_OK);
    EXPECT_STREQ(text, "Eni");
    // "Eni" needs four bytes with its terminator, so three are refused and the size comes back as
    // the four required.
    size = 3;
    EXPECT_EQ(service_call(env, SVC_MASTER_GET_NAME, text, &size), TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(size, 4u);

    // Unloading drops both; a configuration without the master's name is refused.
    service_broadcast(env, SVC_MASTER_EVT_CONFIG_UNLOAD, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                      static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    // Nothing was parsed since the unload, so this load finds no name and fails.
    EXPECT_EQ(service_broadcast(env, SVC_MASTER_EVT_CONFIG_LOAD,
                                static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_E_CONFIG_VERIFICATION);
    size = sizeof(text);
    EXPECT_EQ(service_call(env, SVC_MASTER_GET_CRC, text, &size), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnLookUpMasterHandleByName("Cell A", &found), TARN_E_MASTER_NAME_NOT_FOUND);
    // A refused load leaves the master in place; it can still be freed in the normal way.
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
}

} // namespace

namespace {

// Runs the queue in this thread until the word is reported on it; every word reported on the way
// is added to seen.
TARN_RESULT run_until(TARN_SYNC_QUEUE* queue, std::uintptr_t awaited,
                      std::vector<std::uintptr_t>* seen = nullptr)
{
    // Words other than the awaited one are taken off the queue and the wait goes on. The bound
    // keeps a steady stream of foreign words from looping without end; a failed wait returns its
    // own error at once.
    for (int pass = 0; pass < 1000; ++pass) {
        std::uintptr_t word = 0;
        const TARN_RESULT result =
            service_call(library_root_env(), SVC_SYNCQUEUE_WAIT_HANDLE, queue, 10000u, &word);
        if (TARN_FAILED(result)) {
            return result;
        }
        // Recorded before the comparison, so the awaited word itself is in the list too.
        if (seen != nullptr) {
            seen->push_back(word);
        }
        if (word == awaited) {
            return TARN_S_OK;
        }
    }
    return TARN_E_CALL_TIMEOUT;
}

// A master made on the application's queue: its start and its free go on while the application
// runs that queue, both end by reporting the master's handle there (never its environment's
// address), and the queue stays the application's afterwards.
TEST_F(MasterInstance, ApplicationQueueRunsStartAndFreeAndStaysItsOwn)
{
    ASSERT_NO_FATAL_FAILURE(start());
    probe_.steps = {{StepPlan::kSuspendCompleted, 0}, {StepPlan::kAtOnce, 0}};
    // The teardown runs here while the test works the queue, where on_close must not take the
    // creator lock inside the master lock. The handle's absence is checked at the end of the test
    // instead.
    probe_.check_handle_at_close = false;
    TARN_SYNC_QUEUE* queue = nullptr;
    ASSERT_EQ(service_call(library_root_env(), SVC_SYNCQUEUE_CREATE_HANDLE, 64u, &queue),
              TARN_S_OK);
    TARN_HANDLE master = 0;
    // The handle is already filled in although the start is still pending; the test needs it to
    // recognise the report on the queue.
    ASSERT_EQ(creator_create_master(nullptr, nullptr, "OnQueue", queue, &master), TARN_S_PENDING);
    EXPECT_NE(master, 0u);
    // The creation call itself gets as far as step 0. Even though that step's request is already
    // complete, step 1 waits until the application runs the queue.
    EXPECT_EQ(probe_.log, (std::vector<std::string>{"open", "step0"}));
    // Taken while the master exists, as a plain number to compare with, since the environment is
    // gone after the free.
    const auto address = reinterpret_cast<std::uintptr_t>(probe_.master);
    std::vector<std::uintptr_t> seen;
    ASSERT_EQ(run_until(queue, master, &seen), TARN_S_OK);
    EXPECT_EQ(probe_.log, (std::vector<std::string>{"open", "step0", "step1"}));

    ASSERT_EQ(creator_free_master(nullptr, master, queue), TARN_S_PENDING);
    // The free reports with the same word as the start did. The start's report has already been
    // taken off the queue, so this wait cannot be satisfied by it.
    ASSERT_EQ(run_until(queue, master, &seen), TARN_S_OK);
    EXPECT_EQ(probe_.log, (std::vector<std::string>{"open", "step0", "step1", "shutdown", "close",
                                                    "destroyed"}));
    // The list has gathered the words of both the start and the free, so one count covers the two
    // phases.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), address), 0)
        << "an address of the library reached the application";
    TARN_HANDLE found = 0;
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("OnQueue", &found),
              TARN_E_MASTER_NAME_NOT_FOUND);
    // Destroying the queue succeeds after the master is gone, which shows that the free did not
    // take the queue with it.
    EXPECT_EQ(service_call(library_root_env(), SVC_SYNCQUEUE_DESTROY_HANDLE, queue), TARN_S_OK);
}

// Two masters made one after the other on queues of their own, the second before the first
// one's start has ended: each start reports on its own creation's queue, and only there.
TEST_F(MasterInstance, EachCreationHearsOfItsOwnStartOnItsOwnQueue)
{
    ASSERT_NO_FATAL_FAILURE(start());
    probe_.steps = {{StepPlan::kSuspendCompleted, 0}, {StepPlan::kAtOnce, 0}};
    probe_.check_handle_at_close = false;
    TARN_SYNC_QUEUE* queues[2] = {};
    TARN_HANDLE masters[2] = {};
    const char* names[2] = {"First", "Second"};
    // Neither queue is run in this loop, so the first master's start is still pending when the
    // second is created.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(service_call(library_root_env(), SVC_SYNCQUEUE_CREATE_HANDLE, 64u, &queues[i]),
                  TARN_S_OK);
        ASSERT_EQ(creator_create_master(nullptr, nullptr, names[i], queues[i], &masters[i]),
                  TARN_S_PENDING)
            << names[i];
    }
    ASSERT_NE(masters[0], masters[1]);
    for (int i = 0; i < 2; ++i) {
        // A fresh list for each queue; index 1 - i names the other master, whose handle must not
        // turn up here.
        std::vector<std::uintptr_t> seen;
        EXPECT_EQ(run_until(queues[i], masters[i], &seen), TARN_S_OK) << names[i];
        EXPECT_EQ(std::count(seen.begin(), seen.end(), masters[1 - i]), 0)
            << names[1 - i] << "'s start was reported to " << names[i];
    }
    // Both masters write to the one log, so two entries mean that each start went on past its
    // suspended step.
    EXPECT_EQ(std::count(probe_.log.begin(), probe_.log.end(), "step1"), 2);
    // Each queue is destroyed after its own master's free has been reported on it, because the
    // teardown needs the queue to be run until then.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(creator_free_master(nullptr, masters[i], queues[i]), TARN_S_PENDING);
        EXPECT_EQ(run_until(queues[i], masters[i]), TARN_S_OK) << names[i];
        EXPECT_EQ(service_call(library_root_env(), SVC_SYNCQUEUE_DESTROY_HANDLE, queues[i]),
                  TARN_S_OK);
    }
    EXPECT_EQ(resource_manager_.channel_count(), 0u);
}

} // namespace
