/*
 * Exercises step jobs on a real task engine: steps, tasks and callbacks append words to a shared
 * log, and each log comparison checks both what ran and in which order. A test starts or binds a
 * job, attaches a drive task to the request the job waits for, completes that request by hand and
 * then waits for the job's own request. The context pointer ties these together, since steps, the
 * drive task and the event handler all reach the same Module through it. Tests without a wait need
 * no task, because the job runs to its end inside the first drive.
 */
#include "runtime/events/eventhandler_services.h"
#include "runtime/stepjob/stepjob.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/task_test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

inline constexpr TaskService<0x7E0030> SVC_TEST_DRIVE{};
constexpr std::uint32_t kEvent = 0x10001234u;
constexpr std::uint32_t kForever = 0xFFFFFFFFu;

// Serves as the steps' context, the drive task's argument and the event handler's context, so it
// must outlive queued tasks; the fixture holds it as a member.
struct Module {
    TARN_STEP_JOB job{};
    std::vector<std::string> log;
    std::vector<std::uint32_t> events;
    TARN_ENV* env = nullptr;
    TARN_SYNC_QUEUE* queue = nullptr;
    TARN_ASYNC_REQUEST* operation = nullptr; // what the waiting step started
    TARN_ASYNC_REQUEST* pending_add = nullptr;
};

// The descriptor names the service by its id, and SetUp puts drive_task behind that service;
// adding this descriptor to a request therefore leads to drive_task.
const TARN_TASK_DESC kDrive = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, SVC_TEST_DRIVE.id};

// Drives the job by hand with stepjob_drive and puts itself onto the next request. When the drive
// returns null, the job has ended or paused and no further task is queued.
TARN_RESULT drive_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* module = reinterpret_cast<Module*>(argument);
    module->log.push_back("drive");
    TARN_ASYNC_REQUEST* next = stepjob_drive(env, &module->job, module);
    if (next != nullptr) {
        return service_call(env, SVC_ASYNCREQ_ADD_TASK, next, &kDrive, argument);
    }
    return TARN_S_OK;
}

// Keeps just the code, so the tests can count raises; the three parameters are ignored.
TARN_RESULT on_event(TARN_ENV*, void* context, std::uint32_t code, std::uint32_t, std::uint32_t,
                     std::uint32_t)
{
    static_cast<Module*>(context)->events.push_back(code);
    return TARN_S_OK;
}

// Logs when a request with this callback is fired and does not release it, so the tests release
// such requests themselves.
TARN_RESULT note_callback(TARN_ENV*, std::uintptr_t context)
{
    reinterpret_cast<Module*>(context)->log.push_back("callback");
    return TARN_S_OK;
}

// The result 0x0042 is a success other than TARN_S_OK, so a test can tell that this step set it.
// In decimal it is 66, the form in which parent_after logs it.
TarnStep step_done(TARN_ENV*, TARN_STEP_JOB* job, void* context)
{
    static_cast<Module*>(context)->log.push_back("done");
    job->result = 0x0042;
    return {};
}

// Logs the failure it was entered with and leaves it in place, so the job ends with that same
// error. For 0x8001 the entry reads "error 32769".
TarnStep step_error(TARN_ENV*, TARN_STEP_JOB* job, void* context)
{
    static_cast<Module*>(context)->log.push_back("error " + std::to_string(job->result));
    return {};
}

// Starts an operation that completes later and waits for it.
TarnStep step_wait(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    auto* module = static_cast<Module*>(context);
    module->log.push_back("wait");
    TARN_ASYNC_REQUEST* record = nullptr;
    service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &module->queue, &record);
    // The handle is kept in the module, so the test can complete the operation at a moment of its
    // choosing.
    asyncreq_set_completion(record, nullptr, 0, &module->operation);
    // Event and error step are set before the wait, because the drive that finds the operation
    // failed uses both before another step can run.
    job->event = kEvent;
    job->error_step = step_error;
    stepjob_await(job, module->operation);
    return {step_done};
}

TarnStep step_pause(TARN_ENV*, TARN_STEP_JOB* job, void* context)
{
    static_cast<Module*>(context)->log.push_back("pause");
    // Has the same effect as stepjob_pause: the drive stops with step_done as the current step and
    // nothing awaited.
    job->result = TARN_S_PENDING;
    return {step_done};
}

// A parent machine whose middle step runs a child to its end; the child waits for an operation.
struct Nested {
    TARN_STEP_JOB job{};
    TARN_STEP_JOB child{};
    // Gives the parent's steps the shared log. The parent's context is this record, while the
    // child's context is the Module.
    Module* module = nullptr;
};

// Sets neither an error step nor an event, so a failed operation ends the child at once: step_done
// is skipped and the failure passes to the parent.
TarnStep child_wait(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    auto* module = static_cast<Module*>(context);
    module->log.push_back("child wait");
    TARN_ASYNC_REQUEST* record = nullptr;
    service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &module->queue, &record);
    asyncreq_set_completion(record, nullptr, 0, &module->operation);
    stepjob_await(job, module->operation);
    return {step_done}; // the child's last step
}

// Reads the child's result from its record, which is still there after the child has ended.
TarnStep parent_after(TARN_ENV*, TARN_STEP_JOB* job, void* context)
{
    auto* nested = static_cast<Nested*>(context);
    nested->module->log.push_back("parent after " + std::to_string(nested->child.result));
    // 0x0007 + 0x10 is 0x17, which differs from the child's 0x42, so the test can see that the
    // request carries the parent's result and not the child's.
    job->result = 0x0007 + 0x10;
    return {};
}

TarnStep parent_error(TARN_ENV*, TARN_STEP_JOB* job, void* context)
{
    static_cast<Nested*>(context)->module->log.push_back("parent error " +
                                                         std::to_string(job->result));
    return {};
}

// The child's first step runs after this function has returned, so the log shows "parent first"
// before "child wait".
TarnStep parent_first(TARN_ENV*, TARN_STEP_JOB* job, void* context)
{
    auto* nested = static_cast<Nested*>(context);
    nested->module->log.push_back("parent first");
    job->error_step = parent_error;
    // The child gets the Module as its context because child_wait and step_done cast their context
    // to that type.
    stepjob_call(job, &nested->child, child_wait, nested->module);
    return {parent_after};
}

inline constexpr TaskService<0x7E0031> SVC_TEST_CONTINUE{};
const TARN_TASK_DESC kContinue = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                  SVC_TEST_CONTINUE.id};

// The counterpart of drive_task for stepjob_continue, which attaches the task again by itself. Its
// answer is dropped here, as the test learns the outcome from the job's own request.
TARN_RESULT continue_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* nested = reinterpret_cast<Nested*>(argument);
    nested->module->log.push_back("continue");
    stepjob_continue(env, &nested->job, nested, &kContinue, argument);
    return TARN_S_OK;
}

// Starts an engine with a master environment and a queue for each test, and puts the test's own
// functions behind the two task services and the event service.
class StepJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(engine.start(), TARN_S_OK);
        ASSERT_EQ(engine.create_master(), TARN_S_OK);
        engine.implement_everywhere(SVC_TEST_DRIVE, drive_task, nullptr);
        engine.implement_everywhere(SVC_TEST_CONTINUE, continue_task, nullptr);
        // Events raised in the master environment arrive in module.events.
        env_implement(engine.master, SVC_EVENTHANDLER_RAISE, on_event, &module);
        module.env = engine.master;
        ASSERT_EQ(service_call(engine.master, SVC_SYNCQUEUE_CREATE, 32u, &module.queue), TARN_S_OK);
    }

    // Starts the module's job with note_callback as the callback of its completion request, so
    // "callback" in the log would show that the request had been fired.
    TARN_ASYNC_REQUEST* start(TarnStepFunction first, TARN_ASYNC_REQUEST** handle,
                              TARN_RESULT* started)
    {
        return stepjob_start(engine.master, &module.job, first, &module, module.queue, handle,
                             note_callback, started);
    }

    TaskEngine engine;
    Module module;
};

TEST_F(StepJobTest, JobWithoutWaitsEndsInsideStartWithoutARequest)
{
    TARN_ASYNC_REQUEST* handle = nullptr;
    // Set to a value other than TARN_S_OK, so the check below proves that stepjob_start wrote it.
    TARN_RESULT started = 0xFFFF;
    EXPECT_EQ(start(step_done, &handle, &started), nullptr);
    EXPECT_EQ(started, TARN_S_OK);
    // The job did not wait, so no completion request was made and the variable keeps its null.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(module.job.result, 0x0042u);
    EXPECT_EQ(module.job.step, nullptr);
    EXPECT_EQ(module.log, (std::vector<std::string>{"done"}));
}

TEST_F(StepJobTest, JobWithoutAHandleVariableRunsToItsEndAndCompletesNothing)
{
    // No caller's request to chain behind: the steps run at once, and a step that waits has no
    // completion request made for it either.
    TARN_RESULT started = 0xFFFF;
    EXPECT_EQ(start(step_done, nullptr, &started), nullptr);
    EXPECT_EQ(started, TARN_S_OK);
    EXPECT_EQ(module.job.result, 0x0042u);
    EXPECT_EQ(module.job.request, nullptr);
    EXPECT_EQ(module.log, (std::vector<std::string>{"done"}));
}

TEST_F(StepJobTest, JobBehindAPendingRequestStartsOnlyWhenItCompleted)
{
    TARN_ASYNC_REQUEST* record = nullptr;
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_CREATE_ON_QUEUE, &module.queue, &record),
              TARN_S_OK);
    TARN_ASYNC_REQUEST* earlier = nullptr;
    asyncreq_set_completion(record, note_callback, reinterpret_cast<std::uintptr_t>(&module),
                            &earlier);
    TARN_ASYNC_REQUEST* handle = earlier;
    TARN_RESULT started = 0xFFFF;
    TARN_ASYNC_REQUEST* attach = start(step_done, &handle, &started);
    EXPECT_EQ(started, TARN_S_OK);
    ASSERT_EQ(attach, earlier);
    ASSERT_NE(handle, earlier); // the caller now holds the job's own request
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_ADD_TASK, attach, &kDrive,
                           reinterpret_cast<std::uintptr_t>(&module)),
              TARN_S_OK);
    // Starting behind a pending request binds the job without running a step.
    EXPECT_TRUE(module.log.empty());
    asyncreq_complete(engine.master, earlier, 0);
    EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_WAIT, handle, kForever), 0x0042u);
    // The drive task runs first, then fires the earlier request, whose callback logs, and then the
    // step runs. "callback" appears once because the job's own request is completed and waited for
    // here, but not fired.
    EXPECT_EQ(module.log, (std::vector<std::string>{"drive", "callback", "done"}));
    service_call(engine.master, SVC_ASYNCREQ_RELEASE, earlier);
    service_call(engine.master, SVC_ASYNCREQ_RELEASE, handle);
}

TEST_F(StepJobTest, FailedOperationLeadsToTheErrorStepAndRaisesTheEventOnce)
{
    TARN_ASYNC_REQUEST* handle = nullptr;
    // Null for the start result is allowed; stepjob_start checks it before writing.
    TARN_ASYNC_REQUEST* attach = start(step_wait, &handle, nullptr);
    ASSERT_EQ(attach, module.operation);
    ASSERT_NE(handle, nullptr); // created when the job first waited
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_ADD_TASK, attach, &kDrive,
                           reinterpret_cast<std::uintptr_t>(&module)),
              TARN_S_OK);
    asyncreq_complete(engine.master, module.operation, TARN_E_NO_MEMORY);
    EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_WAIT, handle, kForever), TARN_E_NO_MEMORY);
    EXPECT_EQ(module.log,
              (std::vector<std::string>{"wait", "drive", "error " + std::to_string(0x8001)}));
    // The failed wait raises the event and sets it to 0 before the error step, so the end of the
    // job finds nothing left to raise.
    EXPECT_EQ(module.events, (std::vector<std::uint32_t>{kEvent}));
    service_call(engine.master, SVC_ASYNCREQ_RELEASE, module.operation);
    service_call(engine.master, SVC_ASYNCREQ_RELEASE, handle);
}

TEST_F(StepJobTest, AStartThatCannotMakeItsRequestReportsTheFailure)
{
    TARN_ASYNC_REQUEST* record = nullptr;
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_CREATE_ON_QUEUE, &module.queue, &record),
              TARN_S_OK);
    TARN_ASYNC_REQUEST* earlier = nullptr;
    asyncreq_set_completion(record, nullptr, 0, &earlier);
    TARN_ASYNC_REQUEST* handle = earlier;
    TARN_RESULT started = 0;
    // The root environment keeps no requests: the job's own request cannot be made there.
    TARN_ASYNC_REQUEST* attach = stepjob_start(engine.root, &module.job, step_done, &module,
                                               module.queue, &handle, note_callback, &started);
    EXPECT_EQ(attach, nullptr);
    EXPECT_TRUE(TARN_FAILED(started));
    EXPECT_EQ(module.job.result, started);
    EXPECT_EQ(module.job.step, nullptr);
    // The failed start put nothing into the variable and did not consume the earlier request,
    // which the test therefore still releases.
    EXPECT_EQ(handle, earlier);
    EXPECT_TRUE(module.log.empty());
    service_call(engine.master, SVC_ASYNCREQ_RELEASE, earlier);
}

TEST_F(StepJobTest, PendingResultPausesUntilDrivenAgain)
{
    TARN_ASYNC_REQUEST* handle = nullptr;
    // Null here stands for a pause and not for the end; the step left in the record shows the
    // difference.
    EXPECT_EQ(start(step_pause, &handle, nullptr), nullptr);
    EXPECT_EQ(module.job.step, step_done);
    EXPECT_EQ(module.job.awaited, nullptr);
    EXPECT_EQ(handle, nullptr);
    // Does by hand what stepjob_resume does for a paused record.
    module.job.result = TARN_S_OK;
    EXPECT_EQ(step_job_run(engine.master, &module.job, &module), nullptr);
    EXPECT_EQ(module.log, (std::vector<std::string>{"pause", "done"}));
}

TEST_F(StepJobTest, PauseWaitsForTheResumeAndTheResumeGoesOn)
{
    TARN_ASYNC_REQUEST* handle = nullptr;
    EXPECT_EQ(start(step_pause, &handle, nullptr), nullptr);
    // A paused job still counts as running because it has a step left.
    EXPECT_TRUE(stepjob_running(&module.job));
    // Driving again is not resuming: the paused step's successor runs only after the resume.
    EXPECT_EQ(stepjob_resume(engine.master, &module.job, &module), nullptr);
    EXPECT_FALSE(stepjob_running(&module.job));
    EXPECT_EQ(module.job.result, 0x0042u);
    EXPECT_EQ(module.log, (std::vector<std::string>{"pause", "done"}));
}

// A child job runs to its end before the parent's next step; its request is the parent's wait,
// and one drive task drives both.
TEST_F(StepJobTest, AChildRunsToItsEndInsideItsParent)
{
    for (const TARN_RESULT outcome : {TARN_S_OK, TARN_E_NO_MEMORY}) {
        SCOPED_TRACE(outcome);
        // Both rounds share the fixture's module, so the log of the first round has to go.
        module.log.clear();
        Nested nested;
        nested.module = &module;
        TARN_ASYNC_REQUEST* own = nullptr;
        TARN_ASYNC_REQUEST* record = nullptr;
        ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_CREATE_ON_QUEUE, &module.queue, &record),
                  TARN_S_OK);
        asyncreq_set_completion(record, nullptr, 0, &own);
        // The job gets a ready request through stepjob_bind, so its end can be awaited through
        // own.
        stepjob_bind(&nested.job, parent_first, module.queue, nullptr, own);
        TARN_ASYNC_REQUEST* waits = stepjob_drive(engine.master, &nested.job, &nested);
        // The parent's drive hands up the request that the child waits for.
        ASSERT_EQ(waits, module.operation);
        ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_ADD_TASK, waits, &kContinue,
                               reinterpret_cast<std::uintptr_t>(&nested)),
                  TARN_S_OK);
        asyncreq_complete(engine.master, module.operation, outcome);
        const TARN_RESULT ended = service_call(engine.master, SVC_ASYNCREQ_WAIT, own, kForever);
        if (outcome == TARN_S_OK) {
            // On success the child ends with 0x42, parent_after logs it as 66 and sets 0x17, and
            // the parent's request completes with 0x17.
            EXPECT_EQ(ended, 0x0017u);
            EXPECT_EQ(module.log,
                      (std::vector<std::string>{"parent first", "child wait", "continue", "done",
                                                "parent after 66"}));
        } else {
            // The child's failure is the parent's, and leads it to its error step.
            EXPECT_EQ(ended, TARN_E_NO_MEMORY);
            // There is no "done" entry: the child has no error step, so it ends with 0x8001, and
            // the parent goes to parent_error instead of parent_after.
            EXPECT_EQ(module.log,
                      (std::vector<std::string>{"parent first", "child wait", "continue",
                                                "parent error " + std::to_string(0x8001)}));
        }
        EXPECT_FALSE(stepjob_running(&nested.job));
        service_call(engine.master, SVC_ASYNCREQ_RELEASE, module.operation);
        service_call(engine.master, SVC_ASYNCREQ_RELEASE, own);
    }
}

// A job bound to a task of a chain waits for the chain's incoming request first and completes
// the task's own request at its end.
TEST_F(StepJobTest, ABoundJobConsumesTheIncomingRequestAndCompletesItsOwn)
{
    TARN_ASYNC_REQUEST* incoming = nullptr;
    TARN_ASYNC_REQUEST* own = nullptr;
    // Makes the two requests a chain would hand to its task, both without a callback, so the log
    // holds no "callback".
    for (TARN_ASYNC_REQUEST** out : {&incoming, &own}) {
        TARN_ASYNC_REQUEST* record = nullptr;
        ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_CREATE_ON_QUEUE, &module.queue, &record),
                  TARN_S_OK);
        asyncreq_set_completion(record, nullptr, 0, out);
    }
    stepjob_bind(&module.job, step_done, module.queue, incoming, own);
    // The job counts as running although no step has run, since it has a step and an awaited
    // request.
    EXPECT_TRUE(stepjob_running(&module.job));
    EXPECT_TRUE(module.log.empty());
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_ADD_TASK, incoming, &kDrive,
                           reinterpret_cast<std::uintptr_t>(&module)),
              TARN_S_OK);
    asyncreq_complete(engine.master, incoming, 0);
    EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_WAIT, own, kForever), 0x0042u);
    EXPECT_EQ(module.log, (std::vector<std::string>{"drive", "done"}));
    service_call(engine.master, SVC_ASYNCREQ_RELEASE, own);
}

// Steps that fail by themselves, with and without an error step, and an error step that fails
// too: the error step runs at most once, and the job then ends with the failure.
TarnStep step_fail_on(TARN_ENV*, TARN_STEP_JOB* job, void* context)
{
    static_cast<Module*>(context)->log.push_back("fail");
    job->result = TARN_E_INVALID_ARGUMENTS;
    // Names step_done only as a successor that must not run; a "done" in the log would show that
    // the failure had been ignored.
    return {step_done};
}
TarnStep step_fail_into_error(TARN_ENV*, TARN_STEP_JOB* job, void* context)
{
    static_cast<Module*>(context)->log.push_back("fail");
    job->result = TARN_E_INVALID_ARGUMENTS;
    // Naming the error step directly must not make it run twice; the drive sets the same step
    // once.
    return {job->error_step};
}
TarnStep step_error_fails_on(TARN_ENV*, TARN_STEP_JOB* job, void* context)
{
    static_cast<Module*>(context)->log.push_back("error step");
    job->result = TARN_E_NO_MEMORY;
    // A failing error step that names a successor ends the job there: the drive sees that the step
    // which ran was the error step and drops the successor.
    return {step_done};
}
// Arms the event and ends without a failure, which leaves the raise to the end of the job.
TarnStep step_armed_last(TARN_ENV*, TARN_STEP_JOB* job, void* context)
{
    static_cast<Module*>(context)->log.push_back("armed");
    job->event = kEvent;
    return {};
}

TEST_F(StepJobTest, AFailingStepEndsTheJobThroughItsErrorStepRunOnce)
{
    // Each case gives the first step, the error step, the expected log and the final result; what
    // names the case in a failure message.
    const struct {
        const char* what;
        TarnStepFunction first;
        TarnStepFunction error_step;
        std::vector<std::string> log;
        TARN_RESULT result;
    } cases[] = {
        {"a failing step with an error step",
         step_fail_on,
         step_error,
         {"fail", "error " + std::to_string(TARN_E_INVALID_ARGUMENTS)},
         TARN_E_INVALID_ARGUMENTS},
        {"a failing step that names the error step",
         step_fail_into_error,
         step_error,
         {"fail", "error " + std::to_string(TARN_E_INVALID_ARGUMENTS)},
         TARN_E_INVALID_ARGUMENTS},
        {"an error step that fails too",
         step_fail_on,
         step_error_fails_on,
         {"fail", "error step"},
         TARN_E_NO_MEMORY},
        {"a failing step without an error step",
         step_fail_on,
         nullptr,
         {"fail"},
         TARN_E_INVALID_ARGUMENTS},
    };
    for (const auto& c : cases) {
        module.log.clear();
        // stepjob_start would run the steps at once with a null error step, so the job is bound
        // first and error_step is set before the drive.
        stepjob_bind(&module.job, c.first, module.queue, nullptr, nullptr);
        module.job.error_step = c.error_step;
        EXPECT_EQ(stepjob_drive(engine.master, &module.job, &module), nullptr) << c.what;
        EXPECT_FALSE(stepjob_running(&module.job)) << c.what;
        EXPECT_EQ(module.job.result, c.result) << c.what;
        EXPECT_EQ(module.log, c.log) << c.what;
    }
}

TEST_F(StepJobTest, AnEventStillArmedWhenTheJobEndsIsRaisedOnce)
{
    stepjob_bind(&module.job, step_armed_last, module.queue, nullptr, nullptr);
    EXPECT_EQ(stepjob_drive(engine.master, &module.job, &module), nullptr);
    EXPECT_FALSE(stepjob_running(&module.job));
    // The job succeeded, yet the event is raised, because it was still armed at the end.
    EXPECT_EQ(module.events, (std::vector<std::uint32_t>{kEvent}));
    EXPECT_EQ(module.job.event, 0u);
}

TEST(StepJobTag, IndexAndCounterTravelInOneWord)
{
    // The index fills the upper half and the counter the lower: 0x0123 shifted left by 16 is
    // 0x01230000, and with 0xBEEF it gives 0x0123BEEF.
    constexpr std::uint32_t tag = stepjob_tag(0x0123, 0xBEEF);
    static_assert(tag == 0x0123BEEFu);
    EXPECT_EQ(stepjob_tag_index(tag), 0x0123u);
    EXPECT_TRUE(stepjob_tag_current(tag, 0xBEEF));
    EXPECT_FALSE(stepjob_tag_current(tag, 0xBEF0)); // a later round drops the report
}

} // namespace
