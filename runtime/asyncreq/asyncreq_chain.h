// A module's procedure behind a configuration event's request, step by step: the step's task
// runs once the request the step before waited for has completed (SVC_ASYNCREQ_RUN_TASK made the
// chain's own request in the event's place, which the last step completes).
#pragma once

#include "core/env/env.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "tarn/tarn_result.h"

#include <cstdint>

struct TarnAsyncChain {
    std::uint32_t step;          // 0: not running
    TARN_ASYNC_REQUEST* request; // what the configuration event waits for
    TARN_ASYNC_REQUEST* waiting; // what the chain's next step waits for
    TARN_RESULT failure;         // a release's first failure: later steps still run
};

// Starts the chain at step behind the event's request; 0x803F while it runs. The request so far
// is the first step's to wait for: a module before this one that failed ends the chain with its
// code, and the first step fires its completion.
inline TARN_RESULT asyncreq_chain_start(TARN_ENV* env, TarnAsyncChain& chain,
                                        TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request,
                                        std::uint32_t step, const TARN_TASK_DESC* desc,
                                        std::uintptr_t argument)
{
    if (chain.step != 0) {
        return TARN_E_BUSY;
    }
    chain.step = step;
    chain.waiting = *request;
    const TARN_RESULT result =
        service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, desc, argument, &chain.request);
    if (TARN_FAILED(result)) {
        chain.step = 0;
        chain.waiting = nullptr;
        return result;
    }
    return TARN_S_PENDING;
}

// After a call that answers 7 with a request: the chain's step task runs again once it has
// completed (7). Any other answer is the call's failure or 0.
inline TARN_RESULT asyncreq_chain_wait_behind(TARN_ENV* env, TarnAsyncChain& chain,
                                              TARN_RESULT result, TARN_ASYNC_REQUEST* request,
                                              const TARN_TASK_DESC* step, std::uintptr_t argument)
{
    if (result != TARN_S_PENDING || request == nullptr) {
        return TARN_FAILED(result) ? result : TARN_S_OK;
    }
    chain.waiting = request;
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, step, argument);
    if (TARN_FAILED(result)) {
        chain.waiting = nullptr;
        return result;
    }
    return TARN_S_PENDING;
}

// The result of what the step waited for (0 for nothing); its completion fired.
inline TARN_RESULT asyncreq_chain_take_waiting(TARN_ENV* env, TarnAsyncChain& chain)
{
    TARN_ASYNC_REQUEST* request = chain.waiting;
    if (request == nullptr) {
        return TARN_S_OK;
    }
    chain.waiting = nullptr;
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(request, &result);
    asyncreq_fire_completion(env, request);
    return result;
}

// A failure of one step stands when the steps after it succeed.
inline void asyncreq_chain_keep_failure(TarnAsyncChain& chain, TARN_RESULT result)
{
    if (TARN_FAILED(result) && TARN_SUCCEEDED(chain.failure)) {
        chain.failure = result;
    }
}
