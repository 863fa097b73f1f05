// Step jobs: the one way a multi-step procedure of the master is written (docs/ARCHITECTURE.md,
// "State machines"). A job is one record, kept in the module's state, whose field `step` is the
// state: the step function that runs next. Driving the job (stepjob_drive) runs steps until one
// waits, and says whether the job waits for a request (the request), pauses (null with a step
// left) or has ended (null, no step): the IgH master's exec() of a state machine. Each step does
// its part and names the next; a step that starts an operation makes the job wait for that
// operation's request (stepjob_await), and the module's drive task, attached to that request,
// drives the job on (stepjob_continue does both). A step that waits for anything else (the
// datagrams it sent, a report from another executor) pauses the job (stepjob_pause), and the
// module resumes it when that has come (stepjob_resume). A step may run a child job to its end
// before the parent goes on (stepjob_call): machines nest, driven by the parent's one drive task.
// The job completes a request of its own when it ends, so that the module's caller sees one
// asynchronous operation, and raises its armed event when a wait failed or it ended armed.
//
// Plain functions over the record. A job is driven only by the thread that runs its module's
// tasks; no lock is taken and nothing blocks.
//
// A module uses a job like this, in a hook that receives the caller's queue and handle variable:
//     TARN_RESULT started = 0;
//     h = stepjob_start(env, &state->job, first_step, state, queue, handle, callback, &started);
//     if (TARN_FAILED(started)) return started;      // nothing started, *handle untouched
//     if (h != nullptr) add the drive task to h (SVC_ASYNCREQ_ADD_TASK) and answer 7;
//     else the job has ended: answer its result (job.result) and *handle stays as it was.
// The drive task calls stepjob_continue(env, job, context, &kDriveDesc, argument), which drives
// the job and puts the drive task onto the request it then waits for. A task of a chain started
// through SVC_ASYNCREQ_RUN_TASK (which hands over the incoming request and makes the task's own)
// runs its work as a job: stepjob_bind, then stepjob_continue.
#pragma once

#include "core/env/env.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/tasks/tasks_services.h"

#include <cstdint>

struct TARN_SYNC_QUEUE;
struct TARN_STEP_JOB;

// A step: does its part and returns the next step, TarnStep{} when the job is finished. The
// wrapper lets a step function name its own type.
struct TarnStep;
using TarnStepFunction = TarnStep (*)(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
struct TarnStep {
    TarnStepFunction next;
};

struct TARN_STEP_JOB {
    TarnStepFunction step;       // next step; null when the job has ended
    TarnStepFunction error_step; // where an awaited failure leads; null: none
    TARN_ASYNC_REQUEST* request; // the job's completion request; null when it has none
    TARN_SYNC_QUEUE* queue;      // queue for creating that request
    TARN_ASYNC_REQUEST* awaited; // the request the job waits for
    std::uint32_t event;         // raised when an awaited operation fails or the job ends; 0 none
    std::uint32_t event_parameters[3];
    TARN_RESULT result;
    std::uint32_t step_word;              // for the steps' own use; cleared at start
    TARN_ASYNC_REQUEST** deferred_handle; // caller's handle variable until the request exists
    TarnAsyncCallback deferred_callback;
    void* deferred_context;
    TARN_ENV* deferred_env;
    // A child job that runs to its end before the next step (stepjob_call), with its context.
    TARN_STEP_JOB* child;
    void* child_context;
};

// Prepares and starts a job. Returns the request the caller must attach its drive task to, or
// null when the job has already ended (or could not start). *start_result (when given) is 0
// once the job started, or the error that kept it from starting: then no step ran, the job has
// ended with that error as its result and the caller's handle variable is as it was.
TARN_ASYNC_REQUEST* stepjob_start(TARN_ENV* env, TARN_STEP_JOB* job, TarnStepFunction first,
                                  void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** handle, TarnAsyncCallback callback,
                                  TARN_RESULT* start_result = nullptr);
// Binds a job to a request of its own that already exists (own, completed with the job's result
// when it ends; may be null) and to the incoming request it waits for first (null: none), which
// it consumes as it does every awaited request. Nothing runs yet: the job is driven next, once
// the incoming request has completed (at once in a task that SVC_ASYNCREQ_RUN_TASK runs behind
// it, which hands over both requests).
void stepjob_bind(TARN_STEP_JOB* job, TarnStepFunction first, TARN_SYNC_QUEUE* queue,
                  TARN_ASYNC_REQUEST* incoming, TARN_ASYNC_REQUEST* own);
// Runs steps until the job ends, waits or pauses; returns the awaited request or null. A child
// job runs first, to its end, and its requests are the parent's: the parent's drive drives it on.
// A child that fails makes its result the parent's and leads the parent to its error step.
TARN_ASYNC_REQUEST* stepjob_drive(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
// Called by a step that started an operation: the job waits for handle (null: already done).
// The first call creates the job's deferred completion request; when that cannot be made, the
// job's result becomes the error and it does not wait, so the drive turns to the error step.
void stepjob_await(TARN_STEP_JOB* job, TARN_ASYNC_REQUEST* handle);

// Called by a step that waits for something other than a request: the job stops with its next
// step current and nothing awaited (result 7) until stepjob_resume.
inline void stepjob_pause(TARN_STEP_JOB* job)
{
    job->result = TARN_S_PENDING;
}
// Drives a paused job (and its paused child) on; returns as stepjob_drive.
TARN_ASYNC_REQUEST* stepjob_resume(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

// Called by a step: the child job (a record of its own, its context) starts at its first step
// and runs to its end before the step this one returns; it has no request of its own.
void stepjob_call(TARN_STEP_JOB* job, TARN_STEP_JOB* child, TarnStepFunction first,
                  void* child_context);

// Whether the job has still to run: it waits, pauses or has a step left.
inline bool stepjob_running(const TARN_STEP_JOB* job)
{
    return job->step != nullptr || job->awaited != nullptr || job->child != nullptr;
}

// What a module's drive task does: drives the job and, when it waits for a request, puts the
// drive task (descriptor and argument) onto that request. A job whose drive task cannot be added
// goes on as if the request had failed with that error (the request stays with whoever
// completes it). Answers 7 while the job waits or pauses, else the job's result. The job's
// record must outlive its end: it is read after the job has completed its request.
TARN_RESULT stepjob_continue(TARN_ENV* env, TARN_STEP_JOB* job, void* context,
                             const TARN_TASK_DESC* drive, std::uintptr_t argument);

// What a hook that runs its work as a job does with the caller's queue and handle variable: starts
// the job (no completion callback) and, when it waits, puts the drive task (descriptor and
// argument) onto the request it waits for. Answers 7 while the job runs on, else what ended it:
// the error that kept it from starting or from waiting, or its result.
TARN_RESULT stepjob_start_driven(TARN_ENV* env, TARN_STEP_JOB* job, TarnStepFunction first,
                                 void* context, TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** handle,
                                 const TARN_TASK_DESC* drive, std::uintptr_t argument);

// Reports that cross from one executor to another (a datagram's completion on RT for a job on
// WORK) carry the record's index and a 16-bit sequence counter, (index << 16) | counter; the
// record counts its counter on with every new round, so that a report whose counter is no longer
// the record's belongs to a round that has gone and is dropped.
constexpr std::uint32_t stepjob_tag(std::uint32_t index, std::uint16_t counter)
{
    return (index << 16) | counter;
}
constexpr std::uint32_t stepjob_tag_index(std::uint32_t tag)
{
    return tag >> 16;
}
constexpr bool stepjob_tag_current(std::uint32_t tag, std::uint16_t counter)
{
    return (tag & 0xFFFFu) == counter;
}

// The same functions under the names other modules' documents use for them.
inline TARN_ASYNC_REQUEST* step_job_start(TARN_ENV* env, TARN_STEP_JOB* job, TarnStepFunction first,
                                          void* context, TARN_SYNC_QUEUE* queue,
                                          TARN_ASYNC_REQUEST** handle, TarnAsyncCallback callback,
                                          TARN_RESULT* start_result = nullptr)
{
    return stepjob_start(env, job, first, context, queue, handle, callback, start_result);
}
inline TARN_ASYNC_REQUEST* step_job_run(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    return stepjob_drive(env, job, context);
}
inline void step_job_wait(TARN_STEP_JOB* job, TARN_ASYNC_REQUEST* handle)
{
    stepjob_await(job, handle);
}
