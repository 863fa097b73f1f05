// The bodies of a module's life-cycle steps (start, cyclic start and stop, shutdown): handed over
// behind the request of the master's step chain, they run where the chain's queue is run, hand
// their work on to an executor and complete the step's own request when it is done.
#pragma once

#include "core/env/env.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/tasks/tasks_services.h"

#include <cstdint>

// Completes the step in progress (*step) with the result, once.
inline void master_step_finish(TARN_ENV* env, TARN_ASYNC_REQUEST** step, TARN_RESULT result)
{
    TARN_ASYNC_REQUEST* request = *step;
    *step = nullptr;
    if (request != nullptr) {
        asyncreq_complete(env, request, result);
    }
}

// Runs the body with the argument behind the caller's request, which becomes the step's own
// (*step); SVC_ASYNCREQ_RUN_TASK's result. A caller without a queue could not run the step's
// request: the body then runs at once, and its work goes on without being waited for.
inline TARN_RESULT master_step_hand_over(TARN_ENV* env, TARN_SYNC_QUEUE* queue,
                                         TARN_ASYNC_REQUEST** request, const TARN_TASK_DESC& body,
                                         std::uintptr_t argument, TARN_ASYNC_REQUEST** step)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (queue == nullptr) {
        *step = nullptr;
        return service_call_task(env, body.service, TARN_S_OK, argument);
    }
    return service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &body, argument, step);
}

// Posts the step's next part to the executor; a failure ends the step with it.
inline void master_step_post(TARN_ENV* env, const TARN_TASK_DESC& next, std::uintptr_t argument,
                             TARN_EXECUTOR_MASK executor, TARN_ASYNC_REQUEST** step)
{
    const TARN_RESULT posted = service_call(env, SVC_TASK_POST, &next, argument, executor);
    if (TARN_FAILED(posted)) {
        master_step_finish(env, step, posted);
    }
}
