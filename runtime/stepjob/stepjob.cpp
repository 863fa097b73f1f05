// Asynchronous step jobs: start, drive and await.
#include "runtime/stepjob/stepjob.h"

#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler_services.h"

namespace {

// The event goes back to 0 after the raise, so the end of a job can call this again after a failed
// wait without reporting the same event twice.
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

TARN_RESULT release_self(TARN_ENV* env, std::uintptr_t context)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

// The job's own request goes into the caller's handle variable, where whoever consumes it fires
// it (the next hook of a chain) or releases it (the chain's owner): without a callback of the
// caller's it releases itself once fired, as the requests of SVC_ASYNCREQ_RUN_TASK do.
TARN_RESULT create_request(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TarnAsyncCallback callback,
                           void* context, TARN_ASYNC_REQUEST** out)
{
    TARN_ASYNC_REQUEST* record = nullptr;
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (callback == nullptr) {
        asyncreq_set_completion(record, release_self, reinterpret_cast<std::uintptr_t>(record),
                                out);
        return TARN_S_OK;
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
    TARN_ASYNC_REQUEST* const earlier = handle != nullptr ? *handle : nullptr;
    TARN_ASYNC_REQUEST* own = nullptr;
    if (earlier != nullptr) {
        // The caller's earlier operation must finish first; the job gets its request now.
        const TARN_RESULT result = create_request(env, queue, callback, context, &own);
        if (TARN_FAILED(result)) {
            // Binding without a first step leaves a record that reads as ended. The result has to
            // be set afterwards, because stepjob_bind resets it.
            stepjob_bind(job, nullptr, queue, nullptr, nullptr);
            job->result = result;
            if (start_result != nullptr) {
                *start_result = result;
            }
            return nullptr;
        }
        *handle = own;
    }
    stepjob_bind(job, first, queue, earlier, own);
    if (earlier != nullptr) {
        return earlier;
    }
    // The completion request is made at the first stepjob_await, so a job that ends without
    // waiting leaves *handle null. Until then the job keeps the address of the caller's variable,
    // which must stay valid.
    if (handle != nullptr) {
        job->deferred_handle = handle;
        job->deferred_callback = callback;
        job->deferred_context = context;
        job->deferred_env = env;
    }
    return stepjob_drive(env, job, context);
}

// Resets the record except event_parameters, which are read just when event is nonzero. error_step
// becomes null as well, so a step, or the caller between binding and driving, has to set it.
void stepjob_bind(TARN_STEP_JOB* job, TarnStepFunction first, TARN_SYNC_QUEUE* queue,
                  TARN_ASYNC_REQUEST* incoming, TARN_ASYNC_REQUEST* own)
{
    job->step = first;
    job->error_step = nullptr;
    job->request = own;
    job->queue = queue;
    job->awaited = incoming;
    job->event = 0;
    job->result = TARN_S_OK;
    job->step_word = 0;
    job->deferred_handle = nullptr;
    job->deferred_callback = nullptr;
    job->deferred_context = nullptr;
    job->deferred_env = nullptr;
    job->child = nullptr;
    job->child_context = nullptr;
}

// Consumes the awaited request, which must have completed, and then loops with the child ahead of
// the parent's steps. job->step is moved to the successor before a wait or pause leaves the loop,
// so the next drive carries on from there.
TARN_ASYNC_REQUEST* stepjob_drive(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    if (job->awaited != nullptr) {
        TARN_ASYNC_REQUEST* const waited = job->awaited;
        job->awaited = nullptr;
        TARN_RESULT result = TARN_S_OK;
        // The result is read before the request is fired, because a request without a caller's
        // callback releases itself when fired.
        asyncreq_get_result(waited, &result);
        const TARN_RESULT fired = asyncreq_fire_completion(env, waited);
        // A failed completion callback counts like a failed operation, and its error wins. Without
        // an error step the job ends here with that failure.
        if (TARN_FAILED(fired) || TARN_FAILED(result)) {
            job->result = TARN_FAILED(fired) ? fired : result;
            job->step = job->error_step;
            raise_pending_event(env, job);
        } else {
            clear_event(job);
        }
    }
    for (;;) {
        if (job->child != nullptr) {
            // The child runs to its end first; what it waits for, the parent waits for.
            TARN_STEP_JOB* const child = job->child;
            TARN_ASYNC_REQUEST* const waited = stepjob_drive(env, child, job->child_context);
            // Null alone does not mean that the child has ended, since a paused child returns null
            // too; stepjob_running tells the two apart.
            if (waited != nullptr || stepjob_running(child)) {
                return waited;
            }
            job->child = nullptr;
            job->child_context = nullptr;
            // A child's success is not copied to the parent; a later parent step can read it from
            // the child's record.
            if (TARN_FAILED(child->result)) {
                job->result = child->result;
                job->step = job->error_step;
            }
        }
        if (job->step == nullptr) {
            break;
        }
        const TarnStepFunction ran = job->step;
        const TarnStepFunction next = ran(env, job, context).next;
        job->step = next;
        // Without a successor the error step is not entered even if this step failed, so a failing
        // step that wants it has to name some next step.
        if (next == nullptr) {
            if (job->child != nullptr) {
                continue; // the job ends with its child
            }
            break;
        }
        // A failing result stays until a step replaces it: an error step whose successor is to run
        // must first set job->result to a success.
        if (TARN_FAILED(job->result)) {
            // A failure leads to the error step, which runs at most once: a failing error step
            // ends the job.
            job->step = ran == job->error_step ? nullptr : job->error_step;
            if (job->step == nullptr) {
                break;
            }
        }
        if (job->result == TARN_S_PENDING || job->awaited != nullptr) {
            break;
        }
        // An armed event covers one step and its wait; once that went well it is disarmed.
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
        // Cleared before completing, so that another drive of the ended job cannot complete the
        // same request twice.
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
        // The deferred fields stay set here, so a wait in the error step tries again to make the
        // request.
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

TARN_ASYNC_REQUEST* stepjob_resume(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    // A step that sets no result would leave the old 7 in place and pause the job again. A child's
    // pause is kept in the child's record, hence the walk down.
    for (TARN_STEP_JOB* paused = job; paused != nullptr; paused = paused->child) {
        if (paused->result == TARN_S_PENDING) {
            paused->result = TARN_S_OK;
        }
    }
    return stepjob_drive(env, job, context);
}

// Only records the child; the drive runs it once the calling step has returned. The child's record
// is cleared first, so its error step must be set by its own steps, and it must stay in place
// until the child has ended.
void stepjob_call(TARN_STEP_JOB* job, TARN_STEP_JOB* child, TarnStepFunction first,
                  void* child_context)
{
    *child = TARN_STEP_JOB{};
    child->step = first;
    child->queue = job->queue;
    job->child = child;
    job->child_context = child_context;
}

TARN_RESULT stepjob_start_driven(TARN_ENV* env, TARN_STEP_JOB* job, TarnStepFunction first,
                                 void* context, TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** handle,
                                 const TARN_TASK_DESC* drive, std::uintptr_t argument)
{
    TARN_RESULT started = TARN_S_OK;
    TARN_ASYNC_REQUEST* const waits =
        stepjob_start(env, job, first, context, queue, handle, nullptr, &started);
    if (TARN_FAILED(started)) {
        return started;
    }
    // Null means ended or paused; a paused job's result is TARN_S_PENDING, so one return answers
    // both.
    if (waits == nullptr) {
        return job->result;
    }
    const TARN_RESULT added = service_call(env, SVC_ASYNCREQ_ADD_TASK, waits, drive, argument);
    return TARN_FAILED(added) ? added : TARN_S_PENDING;
}

TARN_RESULT stepjob_continue(TARN_ENV* env, TARN_STEP_JOB* job, void* context,
                             const TARN_TASK_DESC* drive, std::uintptr_t argument)
{
    TARN_ASYNC_REQUEST* awaited = stepjob_drive(env, job, context);
    while (awaited != nullptr) {
        const TARN_RESULT added =
            service_call(env, SVC_ASYNCREQ_ADD_TASK, awaited, drive, argument);
        if (TARN_SUCCEEDED(added)) {
            return TARN_S_PENDING;
        }
        // The job cannot wait: it goes on as if the request had failed.
        TARN_STEP_JOB* waiting = job;
        // The request may belong to a nested child, whose drive passed it up unchanged. The
        // failure has to reach the job that holds it, so that its own error step runs.
        while (waiting->child != nullptr && waiting->awaited != awaited) {
            waiting = waiting->child;
        }
        waiting->awaited = nullptr;
        waiting->result = added;
        waiting->step = waiting->error_step;
        raise_pending_event(env, waiting);
        awaited = stepjob_drive(env, job, context);
    }
    return stepjob_running(job) ? TARN_S_PENDING : job->result;
}
