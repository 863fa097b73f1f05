// The bodies of a module's life-cycle steps (start, cyclic start and stop, shutdown): handed over
// behind the request of the master's step chain, they run where the chain's queue is run, hand
// their work on to an executor and complete the step's own request when it is done. The record
// is the module's: it keeps the step's request in its field step_request and travels as the
// bodies' task argument.
#pragma once

#include "core/env/env.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/tasks/tasks_services.h"

#include <cstdint>

// A body that runs at once for a caller without a queue gets its record's address with this bit
// set: no step waits for it, and its work leaves the record's step field alone (the field is then
// the thread's of the next step's hook).
inline constexpr std::uintptr_t TARN_MASTER_STEP_UNAWAITED = 1;

// The record a body's argument names.
template <typename Record> Record* master_step_record(std::uintptr_t argument)
{
    return reinterpret_cast<Record*>(argument & ~TARN_MASTER_STEP_UNAWAITED);
}

// Completes the step in progress with the result, once.
template <typename Record>
void master_step_finish(TARN_ENV* env, std::uintptr_t argument, TARN_RESULT result)
{
    if ((argument & TARN_MASTER_STEP_UNAWAITED) != 0) {
        return;
    }
    Record* record = master_step_record<Record>(argument);
    TARN_ASYNC_REQUEST* request = record->step_request;
    record->step_request = nullptr;
    if (request != nullptr) {
        asyncreq_complete(env, request, result);
    }
}

// Runs the body behind the caller's request, which becomes the step's own: 7, so that a step
// chain waits for that request (a chain goes straight on after a 0), or SVC_ASYNCREQ_RUN_TASK's
// error. A caller without a queue could not run the step's request: the body then runs at once,
// unawaited, and its result is the answer.
template <typename Record>
TARN_RESULT master_step_hand_over(TARN_ENV* env, Record* record, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request, const TARN_TASK_DESC& body)
{
    if (record == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const auto argument = reinterpret_cast<std::uintptr_t>(record);
    if (queue == nullptr) {
        return service_call_task(env, body.service, TARN_S_OK,
                                 argument | TARN_MASTER_STEP_UNAWAITED);
    }
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &body,
                                            argument, &record->step_request);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

// Posts the step's next part to the executor with the same argument; a failure ends the step.
template <typename Record>
void master_step_post(TARN_ENV* env, std::uintptr_t argument, const TARN_TASK_DESC& next,
                      TARN_EXECUTOR_MASK executor)
{
    const TARN_RESULT posted = service_call(env, SVC_TASK_POST, &next, argument, executor);
    if (TARN_FAILED(posted)) {
        master_step_finish<Record>(env, argument, posted);
    }
}
