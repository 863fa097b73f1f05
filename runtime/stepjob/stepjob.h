// Asynchronous step jobs: a module's sequence of asynchronous steps (create, wait, attach, wait,
// start ...) run as one operation. Each step does its part and names the next; a step that starts
// an operation makes the job wait for that operation's request, and the module's own drive task,
// attached to that request, drives the job on. The job completes a request of its own when it
// ends, so that the module's caller sees one asynchronous operation.
//
// Plain functions over a record the module keeps in its own state. A job is driven only by the
// thread that runs its module's tasks; no lock is taken and nothing blocks.
//
// A module uses a job like this, in a hook that receives the caller's queue and handle variable:
//     TARN_RESULT started = 0;
//     h = stepjob_start(env, &state->job, first_step, state, queue, handle, callback, &started);
//     if (TARN_FAILED(started)) return started;      // nothing started, *handle untouched
//     if (h != nullptr) add the drive task to h (SVC_ASYNCREQ_ADD_TASK) and answer 7;
//     else the job has ended: answer its result (job.result) and *handle stays as it was.
// The drive task calls h = stepjob_drive(env, job, context) and adds itself to h when not null.
#pragma once

#include "core/env/env.h"
#include "runtime/asyncreq/asyncreq.h"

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
};

// Prepares and starts a job. Returns the request the caller must attach its drive task to, or
// null when the job has already ended (or could not start). *start_result (when given) is 0
// once the job started, or the error that kept it from starting: then no step ran, the job has
// ended with that error as its result and the caller's handle variable is as it was.
TARN_ASYNC_REQUEST* stepjob_start(TARN_ENV* env, TARN_STEP_JOB* job, TarnStepFunction first,
                                  void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** handle, TarnAsyncCallback callback,
                                  TARN_RESULT* start_result = nullptr);
// Runs steps until the job ends, waits or pauses; returns the awaited request or null.
TARN_ASYNC_REQUEST* stepjob_drive(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
// Called by a step that started an operation: the job waits for handle (null: already done).
// The first call creates the job's deferred completion request; when that cannot be made, the
// job's result becomes the error and it does not wait, so the drive turns to the error step.
void stepjob_await(TARN_STEP_JOB* job, TARN_ASYNC_REQUEST* handle);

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
