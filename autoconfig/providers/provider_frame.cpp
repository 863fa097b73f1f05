// The providers' common frame: their run hooks chain their steps behind one another.
#include "autoconfig/providers/provider_frame.h"

#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/syncqueue/syncqueue_services.h"

// Links a provider's step into the pass's chain of requests and runs it when its turn comes. For a
// direct provider the hook stores the object and queue, puts the step behind the link's request
// and keeps the provider's own request as child; the step later takes the previous result, runs
// the pass and completes child with the outcome. A sequence provider leaves this to a step job,
// which its step resumes. The hooks cast the state pointer straight to the frame, so the frame
// must be the state's first member.
TARN_RESULT autoconf_direct_run_hook(TARN_ENV* env, void* state, TARN_AUTOCONF_OBJECT* object,
                                     TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link,
                                     const TARN_TASK_DESC* step)
{
    auto* direct = static_cast<TARN_AUTOCONF_DIRECT_STATE*>(state);
    direct->object = object;
    direct->queue = queue;
    direct->child = nullptr;
    // The step runs behind the request the link holds and is told which one that was; the
    // provider's own request takes its place in the link.
    const auto previous = reinterpret_cast<std::uintptr_t>(*link);
    const TARN_RESULT result =
        service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, link, step, previous, &direct->child);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

TARN_RESULT autoconf_direct_step(TARN_ENV* env, void* state, std::uintptr_t argument,
                                 TarnAutoconfPass pass)
{
    auto* direct = static_cast<TARN_AUTOCONF_DIRECT_STATE*>(state);
    TARN_RESULT result = TARN_S_OK;
    // A zero argument means the link was empty when the hook ran, so there is no earlier result to
    // take and the pass starts from success.
    if (argument != 0) {
        auto* previous = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
        asyncreq_get_result(previous, &result);
        asyncreq_fire_completion(env, previous);
    }
    if (!TARN_FAILED(result)) {
        result = pass(env, state);
    }
    if (direct->child != nullptr) {
        TARN_ASYNC_REQUEST* const child = direct->child;
        // The field is cleared before the completion, so code run from there finds no finished
        // request in the state.
        direct->child = nullptr;
        asyncreq_complete(env, child, result);
    }
    return TARN_S_OK;
}

TARN_RESULT autoconf_sequence_run_hook(TARN_ENV* env, void* state, TARN_AUTOCONF_OBJECT* object,
                                       TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link,
                                       TarnStepFunction first, const TARN_TASK_DESC* step)
{
    auto* sequence = static_cast<TARN_AUTOCONF_SEQUENCE_STATE*>(state);
    sequence->object = object;
    sequence->queue = queue;
    TARN_RESULT started = TARN_S_OK;
    TARN_ASYNC_REQUEST* const waits =
        stepjob_start(env, &sequence->sequence, first, sequence, queue, link, nullptr, &started);
    if (TARN_FAILED(started)) {
        // No request of its own: the link stays as it was and the pass goes on without it.
        return TARN_S_PENDING;
    }
    if (waits != nullptr) {
        // The argument 0 marks a continuation of the sequence; a provider such as buseeprom_step
        // tells it from a completed read, whose argument is the record's address.
        const TARN_RESULT added = service_call(env, SVC_ASYNCREQ_ADD_TASK, waits, step, 0u);
        if (TARN_FAILED(added)) {
            return added;
        }
    }
    return TARN_S_PENDING;
}

TARN_RESULT autoconf_sequence_step(TARN_ENV* env, void* state, const TARN_TASK_DESC* step)
{
    auto* sequence = static_cast<TARN_AUTOCONF_SEQUENCE_STATE*>(state);
    stepjob_continue(env, &sequence->sequence, sequence, step, 0u);
    return TARN_S_OK;
}

std::uint32_t autoconf_queue_share(TARN_ENV* env, TARN_SYNC_QUEUE* queue)
{
    std::uint32_t capacity = 0;
    if (TARN_FAILED(service_call(env, SVC_SYNCQUEUE_GET_CAPACITY, queue, &capacity))) {
        return 1;
    }
    // A capacity of 32 gives 8 reads, and a capacity of 3 divides to 0 and is raised to 1. A limit
    // of 0 would keep a caller like queue_reads from queuing anything.
    return capacity / 4 > 0 ? capacity / 4 : 1;
}
