// Asynchronous step jobs: start, drive and await.
#include "runtime/stepjob/stepjob.h"

#include "runtime/events/eventhandler_services.h"

namespace {

void raise_pending_event(TARN_ENV* env, TARN_STEP_JOB* job)
{
    if (job->event != 0) {
        service_call(env, SVC_EVENTHANDLER_RAISE, job->event, job->event_parameters[0],
                     job->event_parameters[1], job->event_parameters[2]);
        job->event = 0;
    }
}

void clear_event(TARN_STEP_JOB* job)
{
    job->event = 0;
}

TARN_RESULT create_request(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TarnAsyncCallback callback,
                           void* context, TARN_ASYNC_REQUEST** out)
{
    TARN_ASYNC_REQUEST* record = nullptr;
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    asyncreq_set_completion(record, callback, reinterpret_cast<std::uintptr_t>(context), out);
    return TARN_S_OK;
}

} // namespace

TARN_ASYNC_REQUEST* stepjob_start(TARN_ENV* env, TARN_STEP_JOB* job, TarnStepFunction first,
                                  void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** handle, TarnAsyncCallback callback,
                                  TARN_RESULT* start_result)
{
    if (start_result != nullptr) {
        *start_result = TARN_S_OK;
    }
    job->deferred_handle = nullptr;
    job->deferred_callback = nullptr;
    job->deferred_context = nullptr;
    job->deferred_env = nullptr;
    TARN_ASYNC_REQUEST* const earlier = handle != nullptr ? *handle : nullptr;
    TARN_ASYNC_REQUEST* own = nullptr;
    if (earlier != nullptr) {
        // The caller's earlier operation must finish first; the job gets its request now.
        const TARN_RESULT result = create_request(env, queue, callback, context, &own);
        if (TARN_FAILED(result)) {
            job->step = nullptr;
            job->awaited = nullptr;
            job->request = nullptr;
            job->result = result;
            if (start_result != nullptr) {
                *start_result = result;
            }
            return nullptr;
        }
        *handle = own;
    } else if (handle != nullptr) {
        job->deferred_handle = handle;
        job->deferred_callback = callback;
        job->deferred_context = context;
        job->deferred_env = env;
    }
    job->step = first;
    job->request = own;
    job->queue = queue;
    job->awaited = earlier;
    job->error_step = nullptr;
    job->step_word = 0;
    job->event = 0;
    job->result = TARN_S_OK;
    if (earlier != nullptr) {
        return earlier;
    }
    return stepjob_drive(env, job, context);
}

TARN_ASYNC_REQUEST* stepjob_drive(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    if (job->awaited != nullptr) {
        TARN_ASYNC_REQUEST* const waited = job->awaited;
        job->awaited = nullptr;
        TARN_RESULT result = TARN_S_OK;
        asyncreq_get_result(waited, &result);
        const TARN_RESULT fired = asyncreq_fire_completion(env, waited);
        if (TARN_FAILED(fired) || TARN_FAILED(result)) {
            job->result = TARN_FAILED(fired) ? fired : result;
            job->step = job->error_step;
            raise_pending_event(env, job);
        } else {
            clear_event(job);
        }
    }
    while (job->step != nullptr) {
        const TarnStepFunction next = job->step(env, job, context).next;
        job->step = next;
        if (next == nullptr) {
            break;
        }
        if (TARN_FAILED(job->result)) {
            if (next == job->error_step) {
                break;
            }
            job->step = job->error_step;
            if (job->step == nullptr) {
                break;
            }
        }
        if (job->result == TARN_S_PENDING || job->awaited != nullptr) {
            break;
        }
        clear_event(job);
    }
    if (job->awaited != nullptr) {
        return job->awaited;
    }
    if (job->step != nullptr) {
        return nullptr;
    }
    raise_pending_event(env, job);
    if (job->request != nullptr) {
        TARN_ASYNC_REQUEST* const own = job->request;
        job->request = nullptr;
        asyncreq_complete(env, own, job->result);
    }
    return nullptr;
}

void stepjob_await(TARN_STEP_JOB* job, TARN_ASYNC_REQUEST* handle)
{
    if (job->request == nullptr && job->deferred_handle != nullptr) {
        TARN_ASYNC_REQUEST* own = nullptr;
        const TARN_RESULT result = create_request(
            job->deferred_env, job->queue, job->deferred_callback, job->deferred_context, &own);
        if (TARN_FAILED(result)) {
            job->result = result;
            return;
        }
        job->request = own;
        *job->deferred_handle = own;
        job->deferred_handle = nullptr;
        job->deferred_callback = nullptr;
        job->deferred_context = nullptr;
        job->deferred_env = nullptr;
    }
    job->awaited = handle;
}
