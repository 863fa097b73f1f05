// The set-up and close jobs of process-image clients: one call that creates, maps, attaches,
// fills, publishes and watches a client as its list says, and one that detaches and destroys it.
// A job runs its steps in the caller's context or as a task of the executor class its list names;
// it waits only for the client's first delivery and for the end of a detach, and goes on from the
// client's completion on the owner's side.
#include "core/registrar/registrar.h"
#include "process/delivery/pidelivery_internal.h"
#include "process/image/pi_services.h"
#include "process/vars/pispec.h"
#include "process/vars/pivars_names.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <cstring>

// Each job is a small state machine held in one heap record. A service builds the record and
// start_job gives it a request, then either posts it as a task or runs it at once; run_job picks
// the close or the set-up steps by the closing flag. When a step has to wait, the job stores its
// stage and hangs itself on the client, and resume continues it only if the completion that
// arrives matches that stage. Both kinds finish in end_job, which completes the request, and the
// record and its list are freed when that request's completion fires. A set-up that fails once its
// client exists turns into the close steps and still reports the first error.
enum class PiJobStage : std::uint8_t { Start, AfterUpdate, AfterDetach };

// Allocated zeroed from the master environment's heap by make_job and freed by job_released, or by
// the starting service when start_job fails. While the job waits, the client's job field points
// here.
struct PiJob {
    TARN_ENV* master;
    bool closing;
    bool in_call; // the service that started it has not returned yet
    // Set by end_job; start_job reads it after an inline run to tell a finished job from a waiting
    // one.
    bool ended;
    bool create_failed; // the client could not be made
    // True once the list's delivery task node has gone to the client or has been freed, so that no
    // failure path frees it a second time.
    bool update_task_taken;
    PiJobStage stage;
    // Read again at each stage, so the list has to stay valid and unchanged until the job ends. It
    // is null for a close job.
    const TARN_PI_VARIABLE_SPEC* list;
    // Written only when the whole set-up has succeeded, which may be long after the service
    // returned, so the caller's variable must live until the request completes.
    TARN_PI_CLIENT** out;
    TARN_PI_CLIENT* client;
    std::uint32_t flags;
    std::uint32_t mask;
    TARN_SYNC_QUEUE* queue;
    TARN_ASYNC_REQUEST* request;
    TARN_RESULT saved;   // the first error, kept while the close steps run
    TARN_RESULT resumed; // the result that woke the job
};

namespace {

// These have static storage because the task engine keeps a descriptor's address until its task
// has run. They differ only in the service they name.
const TARN_TASK_DESC kSetupDesc = {0xFFFF0000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                   SVC_PI_CLIENT_JOB_SETUP.id};
const TARN_TASK_DESC kCloseDesc = {0xFFFF0000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                   SVC_PI_CLIENT_JOB_CLOSE.id};
const TARN_TASK_DESC kContinueDesc = {0xFFFF0000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_PI_CLIENT_JOB_CONTINUE.id};

// Frees the list's items that carry the allocated flag, nested lists first.
void free_list(TARN_ENV* master, const TARN_PI_VARIABLE_SPEC* list)
{
    // A close job has no list, and job_released calls this for it all the same.
    if (list == nullptr) {
        return;
    }
    if (pi_spec_is_list(list)) {
        // The word after the list's head starts a row of item pointers that a zero word ends. The
        // items go before the list itself, since the list holds the only pointers to them used
        // here.
        for (const TARN_PI_VARIABLE_SPEC* item = list + 1; *item != 0; ++item) {
            free_list(master, reinterpret_cast<const TARN_PI_VARIABLE_SPEC*>(*item));
        }
    }
    // Each item is judged by its own flag: an unflagged list with one flagged item loses only that
    // item, and a flagged list may hold items that stay untouched.
    if ((*list & TARN_PI_SPEC_ALLOCATED) != 0) {
        env_free(master, const_cast<TARN_PI_VARIABLE_SPEC*>(list));
    }
}

// The index counts only the variable entries, not all items of the list, so it runs from 0 to
// entry_count - 1.
const TARN_PI_VARIABLE_SPEC* entry_at(const PiJob* job, std::uint32_t i)
{
    return pi_spec_find(job->list, TARN_PI_SPEC_TAG_VARIABLE, i);
}

std::uint32_t entry_count(const PiJob* job)
{
    return pi_spec_count(job->list, TARN_PI_SPEC_TAG_VARIABLE);
}

// Gives 0 when the list or entry names no failure event, and raise_failure then raises nothing.
std::uint32_t event_of(const TARN_PI_VARIABLE_SPEC* list)
{
    std::uint32_t code = 0;
    pi_spec_u32(list, TARN_PI_SPEC_TAG_FAIL_EVENT, &code);
    return code;
}

void raise_failure(TARN_ENV* env, std::uint32_t code, std::uint32_t step)
{
    if (code != 0) {
        service_call(env, SVC_EVENTHANDLER_RAISE, code, step, 0u, 0u);
    }
}

// The range of an entry: its 0x6A record, its separate items, or the variable of its name.
TARN_RESULT entry_info(const PiJob* job, const TARN_PI_VARIABLE_SPEC* entry,
                       TARN_PI_VARIABLE_INFO_EX* info)
{
    *info = {};
    void* pointer = nullptr;
    std::uint32_t value = 0;
    TARN_RESULT result = TARN_S_OK;
    // The three sources are tried in a fixed order and the first one present wins; an entry with
    // both a record and a bit offset uses the record.
    if (TARN_SUCCEEDED(pi_spec_pointer(entry, TARN_PI_SPEC_TAG_VARIABLE_INFO, &pointer)) &&
        pointer != nullptr) {
        std::memcpy(info, pointer, sizeof(*info));
    } else if (TARN_SUCCEEDED(pi_spec_u32(entry, TARN_PI_SPEC_TAG_AREA_BIT_OFFSET, &value))) {
        // Only the offset is required here. A missing size, storage or data type item leaves its
        // field at the zero set above, and the call still succeeds.
        info->bit_offset = value;
        pi_spec_u32(entry, TARN_PI_SPEC_TAG_BIT_SIZE, &info->bit_size);
        if (TARN_SUCCEEDED(pi_spec_u32(entry, TARN_PI_SPEC_TAG_STORAGE, &value))) {
            // Only the low byte counts as the direction: a storage value of 0x0102 gives 0x02.
            info->direction = static_cast<std::uint8_t>(value & 0xFF);
        }
        if (TARN_SUCCEEDED(pi_spec_u32(entry, TARN_PI_SPEC_TAG_DATA_TYPE, &value))) {
            info->data_type = static_cast<TARN_DATA_TYPE>(value);
        }
    } else {
        char name[TARN_PI_CLIENT_NAME_MAX + 1] = {};
        // One less than the buffer's size, so the last zeroed byte stays as the terminator of a
        // name of full length.
        std::uint32_t remaining = TARN_PI_CLIENT_NAME_MAX;
        result = pivars_spec_to_name(job->master, name, &remaining, entry);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(job->master, SVC_PIVARS_GET_VARIABLE_EX,
                                  static_cast<const char*>(name), info);
        }
    }
    // The resolved offset is also handed to the caller when the entry asks for it. This happens on
    // each call for the entry, so mapping, default values and listening all write it again; a
    // failed lookup leaves the caller's variable alone.
    if (TARN_SUCCEEDED(result) &&
        TARN_SUCCEEDED(pi_spec_pointer(entry, TARN_PI_SPEC_TAG_OFFSET_OUT, &pointer)) &&
        pointer != nullptr) {
        *static_cast<std::uint32_t*>(pointer) = info->bit_offset;
    }
    return result;
}

// Any direction other than input counts as outputs.
std::uint32_t area_of(const TARN_PI_VARIABLE_INFO_EX& info)
{
    return info.direction == TARN_PI_VARIABLE_INPUT ? TARN_PI_AREA_INPUTS : TARN_PI_AREA_OUTPUTS;
}

// The job's record goes with its request, when the caller fires the request's completion: on
// the caller's thread, which may use the master environment's heap the job came from.
TARN_RESULT job_released(TARN_ENV* env, std::uintptr_t context)
{
    auto* job = reinterpret_cast<PiJob*>(context);
    // Taken out before the job is freed, because the release below still needs it. For the same
    // reason the list is freed before the job that points to it.
    TARN_ASYNC_REQUEST* request = job->request;
    free_list(job->master, job->list);
    env_free(job->master, job);
    return service_call(env, SVC_ASYNCREQ_RELEASE, request);
}

// The single exit of a job. The result travels through the request, not through a return value,
// and the job must not be used by a task after this call, since the caller may then fire the
// completion that frees it.
void end_job(TARN_ENV* env, PiJob* job, TARN_RESULT result)
{
    job->ended = true;
    job->saved = result;
    // With the service still on the stack, a failed create is answered by its return value. The
    // request is left uncompleted, so job_released does not run and start_job and the service do
    // the freeing.
    if (job->in_call && job->create_failed) {
        return; // the service answers and frees
    }
    // A set-up that fails before the client took the delivery task node still owns that node and
    // gives it back here. A close job is left out because it has no list to look in.
    if (TARN_FAILED(result) && !job->update_task_taken) {
        void* node = nullptr;
        if (!job->closing &&
            TARN_SUCCEEDED(pi_spec_pointer(job->list, TARN_PI_SPEC_TAG_DELIVERY_TASK, &node)) &&
            node != nullptr) {
            service_call(env, SVC_TASK_FREE_NODE, static_cast<TARN_TASK_NODE*>(node));
            job->update_task_taken = true;
        }
    }
    asyncreq_complete(env, job->request, result);
}

// The close steps: no notification, a detach when attached, then the destroy. True while the job
// waits for the end of the detach.
bool run_close(TARN_ENV* env, PiJob* job)
{
    TARN_PI_CLIENT* c = job->client;
    if (job->stage == PiJobStage::Start) {
        service_call(env, SVC_PI_CLIENT_SET_NOTIFICATION, c,
                     static_cast<const TARN_TASK_DESC*>(nullptr), std::uintptr_t{0});
        TARN_RESULT result = TARN_S_OK;
        // A detach that is already under way is not started again; the job only waits for its end.
        // A client that was never attached skips the detach altogether.
        if ((c->status & TARN_PI_CLIENT_STATUS_DETACHING) == 0 &&
            (c->status &
             (TARN_PI_CLIENT_STATUS_ATTACHED | TARN_PI_CLIENT_STATUS_ATTACH_DEFERRED)) != 0) {
            result = service_call(env, SVC_PI_CLIENT_DETACH, c);
        }
        // The status is read afresh because the detach call may change it. Still detaching means
        // that pidelivery_job_client_done will wake the job; otherwise the destroy can follow at
        // once.
        if ((c->status & TARN_PI_CLIENT_STATUS_DETACHING) != 0 && TARN_SUCCEEDED(result)) {
            job->stage = PiJobStage::AfterDetach;
            c->job = job;
            return true;
        }
        // An error that started the close, such as a failed attach during set-up, is kept in
        // preference to a later detach error.
        if (TARN_FAILED(result) && TARN_SUCCEEDED(job->saved)) {
            job->saved = result;
        }
    }
    TARN_RESULT result = TARN_S_OK;
    // Reached directly or after the wait. Only a client that reports itself detached is destroyed.
    if ((c->status & TARN_PI_CLIENT_STATUS_DETACHED) != 0) {
        result = service_call(env, SVC_PI_CLIENT_DESTROY, c);
    }
    job->client = nullptr;
    // The earlier error wins over the destroy's result: a set-up that failed to map ends with the
    // map error even if the destroy succeeds.
    end_job(env, job, TARN_FAILED(job->saved) ? job->saved : result);
    return false;
}

// A failure after the client exists closes it again.
bool fail_setup(TARN_ENV* env, PiJob* job, TARN_RESULT result)
{
    // The stage goes back to Start because the failure may come from AfterUpdate, and run_close
    // would then skip its notification and detach steps. True is passed on when the close has to
    // wait.
    job->saved = result;
    job->stage = PiJobStage::Start;
    return run_close(env, job);
}

bool setup_listen_and_finish(TARN_ENV* env, PiJob* job)
{
    TARN_PI_CLIENT* c = job->client;
    // Only readers listen. Entries without a listen item are passed over, and the first failure
    // closes the whole client, including the listeners already added.
    if ((job->flags & TARN_PI_CLIENT_FLAG_READER) != 0) {
        const std::uint32_t count = entry_count(job);
        for (std::uint32_t i = 0; i < count; ++i) {
            const TARN_PI_VARIABLE_SPEC* entry = entry_at(job, i);
            if (pi_spec_find(entry, TARN_PI_SPEC_TAG_LISTEN) == nullptr) {
                continue;
            }
            TARN_PI_VARIABLE_INFO_EX info{};
            TARN_RESULT result = entry_info(job, entry, &info);
            if (TARN_SUCCEEDED(result)) {
                result = service_call(env, SVC_PI_CLIENT_LISTEN, c, area_of(info), info.bit_offset);
                // The entry's own event is raised only when the listen call fails, not when its
                // range cannot be resolved.
                if (TARN_FAILED(result)) {
                    raise_failure(env, event_of(entry), TARN_PI_CLIENT_STEP_LISTEN);
                }
            }
            if (TARN_FAILED(result)) {
                return fail_setup(env, job, result);
            }
        }
    }
    service_call(env, SVC_PI_CLIENT_SET_NOTIFICATION, c,
                 static_cast<const TARN_TASK_DESC*>(nullptr), std::uintptr_t{0});
    *job->out = c;
    // From here the client is the caller's. Its pointer is stored before end_job completes the
    // request, so whoever reacts to the completion finds it in place.
    job->client = nullptr;
    end_job(env, job, TARN_S_OK);
    return false;
}

// The set-up steps. True while the job waits for the client's first delivery.
bool run_setup(TARN_ENV* env, PiJob* job)
{
    // The first delivery has come back, so everything up to the update is already done and must
    // not run twice.
    if (job->stage == PiJobStage::AfterUpdate) {
        if (TARN_FAILED(job->resumed)) {
            return fail_setup(env, job, job->resumed);
        }
        return setup_listen_and_finish(env, job);
    }
    // A failed set-up whose close had to wait for a detach comes back through here, because its
    // closing flag is still false.
    if (job->stage == PiJobStage::AfterDetach) {
        return run_close(env, job);
    }
    void* pointer = nullptr;
    // The caller's queue also serves as the client's queue only when the job names no executors. A
    // queue item in the list overrides either choice, even with a null pointer.
    TARN_SYNC_QUEUE* queue = (job->mask & TARN_PI_CLIENT_JOB_EXECUTORS) == 0 ? job->queue : nullptr;
    if (TARN_SUCCEEDED(pi_spec_pointer(job->list, TARN_PI_SPEC_TAG_CLIENT_QUEUE, &pointer))) {
        queue = static_cast<TARN_SYNC_QUEUE*>(pointer);
    }
    TARN_PI_CLIENT* c = nullptr;
    TARN_RESULT result = service_call(env, SVC_PI_CLIENT_CREATE, job->flags, queue, &c);
    if (TARN_FAILED(result)) {
        raise_failure(env, event_of(job->list), TARN_PI_CLIENT_STEP_CREATE);
        // There is no client to close yet, so this ends the job directly instead of going through
        // fail_setup.
        job->create_failed = true;
        end_job(env, job, result);
        return false;
    }
    // From this point each failure must go through fail_setup, or the client would be left behind.
    job->client = c;
    std::uint32_t priority = 0;
    if (TARN_SUCCEEDED(pi_spec_u32(job->list, TARN_PI_SPEC_TAG_DELIVERY_PRIORITY, &priority))) {
        result = service_call(env, SVC_PI_CLIENT_SET_PRIORITY, c, priority);
        if (TARN_FAILED(result)) {
            return fail_setup(env, job, result);
        }
    }
    // The event filters, in list order: each item holds a code and a mask.
    for (const TARN_PI_VARIABLE_SPEC* filter = job->list + 1; *filter != 0; ++filter) {
        const auto* item = reinterpret_cast<const TARN_PI_VARIABLE_SPEC*>(*filter);
        // Other items share the same row, so they are skipped by tag; a nested list is skipped
        // too, because its words are pointers and not a code and a mask.
        if (pi_spec_tag(item) != TARN_PI_SPEC_TAG_EVENT_FILTER || pi_spec_is_list(item)) {
            continue;
        }
        result =
            service_call(env, SVC_PI_CLIENT_ADD_LISTEN_EVENT, c,
                         static_cast<std::uint32_t>(item[1]), static_cast<std::uint32_t>(item[2]));
        if (TARN_FAILED(result)) {
            return fail_setup(env, job, result);
        }
    }
    const std::uint32_t count = entry_count(job);
    for (std::uint32_t i = 0; i < count; ++i) {
        const TARN_PI_VARIABLE_SPEC* entry = entry_at(job, i);
        TARN_PI_VARIABLE_INFO_EX info{};
        // Every entry is mapped before the attach below, and one entry that fails ends the set-up.
        result = entry_info(job, entry, &info);
        if (TARN_FAILED(result)) {
            return fail_setup(env, job, result);
        }
        result =
            service_call(env, SVC_PI_CLIENT_MAP, c, area_of(info), info.bit_offset, info.bit_size);
        if (TARN_FAILED(result)) {
            raise_failure(env, event_of(entry), TARN_PI_CLIENT_STEP_MAP);
            return fail_setup(env, job, result);
        }
    }
    result = service_call(env, SVC_PI_CLIENT_ATTACH, c);
    if (TARN_FAILED(result)) {
        raise_failure(env, event_of(job->list), TARN_PI_CLIENT_STEP_ATTACH);
        return fail_setup(env, job, result);
    }
    if ((job->flags & TARN_PI_CLIENT_FLAG_WRITER) != 0) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const TARN_PI_VARIABLE_SPEC* entry = entry_at(job, i);
            TARN_PI_VARIABLE_INFO_EX info{};
            void* value = nullptr;
            result = entry_info(job, entry, &info);
            // A writer must bring a default value for each variable. A missing or null one fails
            // the set-up with an invalid-arguments error instead of publishing an unset value.
            if (TARN_SUCCEEDED(result) &&
                (TARN_FAILED(pi_spec_pointer(entry, TARN_PI_SPEC_TAG_DEFAULT_VALUE, &value)) ||
                 value == nullptr)) {
                result = TARN_E_INVALID_ARGUMENTS;
            }
            if (TARN_SUCCEEDED(result)) {
                result =
                    service_call(env, SVC_PI_CLIENT_SET_VARIABLE, c, area_of(info), info.bit_offset,
                                 info.bit_size, static_cast<const void*>(value));
            }
            if (TARN_FAILED(result)) {
                return fail_setup(env, job, result);
            }
        }
    }
    // Installed before the first update is asked for. From then on the node is the client's, and
    // the flag keeps end_job from freeing it if a later step fails.
    if (TARN_SUCCEEDED(pi_spec_pointer(job->list, TARN_PI_SPEC_TAG_DELIVERY_TASK, &pointer)) &&
        pointer != nullptr) {
        service_call(env, SVC_PI_CLIENT_SET_UPDATE_TASK, c, static_cast<TARN_TASK_NODE*>(pointer));
        job->update_task_taken = true;
    }
    if (pi_spec_find(job->list, TARN_PI_SPEC_TAG_FIRST_UPDATE) != nullptr) {
        result = service_call(env, SVC_PI_CLIENT_UPDATE, c);
        // Pending means that a delivery is out and pidelivery_job_delivered will continue the job
        // with its result. Any other success goes straight on to the listeners.
        if (result == TARN_S_PENDING) {
            job->stage = PiJobStage::AfterUpdate;
            c->job = job;
            return true;
        }
        if (TARN_FAILED(result)) {
            return fail_setup(env, job, result);
        }
    }
    return setup_listen_and_finish(env, job);
}

bool run_job(TARN_ENV* env, PiJob* job)
{
    return job->closing ? run_close(env, job) : run_setup(env, job);
}

void resume(TARN_ENV* env, TARN_PI_CLIENT* c, PiJobStage stage, TARN_RESULT result)
{
    PiJob* job = c->job;
    // Completions that the job is not waiting for are ignored and leave it linked: a delivery that
    // returns while the job is in AfterDetach does not wake it.
    if (job == nullptr || job->stage != stage) {
        return;
    }
    // Unlinked before the job runs on, because the run may link it again, as when a failed first
    // delivery leads to a detach, or may destroy the client.
    c->job = nullptr;
    job->resumed = result;
    run_job(env, job);
}

// Starts a job: as a task of its executor class or behind the caller's parent request, or at
// once in the caller's context.
TARN_RESULT start_job(TARN_ENV* env, PiJob* job, TARN_ASYNC_REQUEST** request)
{
    // The request pointer is read as well as written: a caller without a parent request must set
    // its variable to null beforehand.
    TARN_ASYNC_REQUEST* parent = request != nullptr ? *request : nullptr;
    const std::uint32_t executors = job->mask & TARN_PI_CLIENT_JOB_EXECUTORS;
    TARN_RESULT result =
        job->queue != nullptr
            ? service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &job->queue, &job->request)
            : service_call(env, SVC_ASYNCREQ_CREATE, &job->request);
    if (TARN_SUCCEEDED(result)) {
        // Ties the job's lifetime to the request, so the job has to have its request before it is
        // posted or run.
        asyncreq_set_completion(job->request, job_released, reinterpret_cast<std::uintptr_t>(job),
                                nullptr);
    }
    if (TARN_SUCCEEDED(result) && (executors != 0 || parent != nullptr)) {
        // With a parent but no executors the continue descriptor serves both kinds of job, and
        // run_job tells them apart by the closing flag.
        const TARN_TASK_DESC* desc = executors == 0 ? &kContinueDesc
                                     : job->closing ? &kCloseDesc
                                                    : &kSetupDesc;
        const auto argument = reinterpret_cast<std::uintptr_t>(job);
        // Once posted the job may end, and be freed, on its executor before this returns.
        TARN_ASYNC_REQUEST* const made = job->request;
        // A parent request takes precedence over a direct post; the executor mask then only
        // affects which descriptor is used.
        result = parent != nullptr
                     ? service_call(env, SVC_ASYNCREQ_ADD_TASK, parent, desc, argument)
                     : service_call(env, SVC_TASK_POST, desc, argument, executors);
        if (TARN_SUCCEEDED(result)) {
            if (request != nullptr) {
                *request = made;
            }
            return TARN_S_PENDING;
        }
    }
    // Nothing has run yet. The job, and the list of a set-up, are left for the calling service to
    // free, so this path must not free them.
    if (TARN_FAILED(result)) {
        if (job->request != nullptr) {
            service_call(env, SVC_ASYNCREQ_RELEASE, job->request);
        }
        return result;
    }
    job->in_call = true;
    run_job(env, job);
    // The job may already have ended here and is still read below. That holds only because
    // job_released waits until the caller fires the request's completion.
    job->in_call = false;
    if (!job->ended) {
        if (request != nullptr) {
            *request = job->request;
        }
        return TARN_S_PENDING;
    }
    // The caller gets an invalid-arguments error whatever the create call returned, and no request
    // is handed out.
    if (job->create_failed) {
        service_call(env, SVC_ASYNCREQ_RELEASE, job->request);
        return TARN_E_INVALID_ARGUMENTS;
    }
    // A job that ended within the call still answers pending, even when it failed: its real result
    // is in the request, which is already complete.
    if (request != nullptr) {
        *request = job->request;
    }
    return TARN_S_PENDING;
}

// The zeroed memory is relied on: it gives the stage Start, a null request and list, and clear
// flags.
PiJob* make_job(TARN_ENV* master)
{
    auto* job = static_cast<PiJob*>(env_alloc_zeroed(master, sizeof(PiJob)));
    if (job != nullptr) {
        job->master = master;
    }
    return job;
}

TARN_RESULT run_task(TARN_RESULT previous, TARN_ENV* env, std::uintptr_t argument)
{
    auto* job = reinterpret_cast<PiJob*>(argument);
    // A failed parent ends the job before any step. For a set-up no client is made and the
    // delivery node is freed; for a close the client is left as it was.
    if (TARN_FAILED(previous)) {
        end_job(env, job, previous); // the parent request failed
        return TARN_S_OK;
    }
    run_job(env, job);
    return TARN_S_OK;
}

} // namespace

// Called for deliveries in general; resume does nothing unless a job waits on this client for its
// first one, whose result decides between going on and closing.
void pidelivery_job_delivered(TARN_ENV* env, TARN_PI_CLIENT* c, TARN_RESULT result)
{
    resume(env, c, PiJobStage::AfterUpdate, result);
}

// The end of a detach carries no result of its own, and run_close does not read the resumed value.
void pidelivery_job_client_done(TARN_ENV* env, TARN_PI_CLIENT* c)
{
    resume(env, c, PiJobStage::AfterDetach, TARN_S_OK);
}

TARN_RESULT pidelivery_create_from_list(TARN_ENV* env, void*, const TARN_PI_VARIABLE_SPEC* list,
                                        TARN_PI_CLIENT** out, TARN_SYNC_QUEUE* queue,
                                        TARN_ASYNC_REQUEST** request)
{
    std::uint32_t flags = 0;
    std::uint32_t mask = 0;
    // The client kind, the executor mask and at least one variable entry are required, even where
    // the mask is 0.
    if (list == nullptr || out == nullptr ||
        TARN_FAILED(pi_spec_u32(list, TARN_PI_SPEC_TAG_CLIENT_KIND, &flags)) ||
        TARN_FAILED(pi_spec_u32(list, TARN_PI_SPEC_TAG_EXECUTOR_MASK, &mask)) ||
        pi_spec_find(list, TARN_PI_SPEC_TAG_VARIABLE) == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    PiJob* job = make_job(env);
    if (job == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    job->list = list;
    job->out = out;
    job->flags = flags;
    job->mask = mask;
    job->queue = queue;
    const TARN_RESULT result = start_job(env, job, request);
    // A failure here means that no request will complete, so this frees what end_job and
    // job_released would have freed. The node is looked up first because the list holds its
    // pointer.
    if (TARN_FAILED(result)) {
        void* node = nullptr;
        if (!job->update_task_taken &&
            TARN_SUCCEEDED(pi_spec_pointer(list, TARN_PI_SPEC_TAG_DELIVERY_TASK, &node)) &&
            node != nullptr) {
            service_call(env, SVC_TASK_FREE_NODE, static_cast<TARN_TASK_NODE*>(node));
        }
        free_list(env, list);
        env_free(env, job);
    }
    return result;
}

TARN_RESULT pidelivery_close(TARN_ENV* env, void*, TARN_PI_CLIENT* client, std::uint32_t mask,
                             TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    if (client == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    PiJob* job = make_job(env);
    if (job == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // The list stays null, which is how the shared paths know that there is nothing of the list to
    // free.
    job->closing = true;
    job->client = client;
    job->mask = mask;
    job->queue = queue;
    const TARN_RESULT result = start_job(env, job, request);
    // On any other result the job belongs to its request and may already be gone, so it must not
    // be touched.
    if (TARN_FAILED(result)) {
        env_free(env, job);
    }
    return result;
}

// This and the two task services below share run_task: the job's closing flag, not the service
// that was called, decides which steps run.
TARN_RESULT pidelivery_task_setup(TARN_RESULT previous, TARN_ENV* env, void*,
                                  std::uintptr_t argument)
{
    return run_task(previous, env, argument);
}

TARN_RESULT pidelivery_task_close(TARN_RESULT previous, TARN_ENV* env, void*,
                                  std::uintptr_t argument)
{
    return run_task(previous, env, argument);
}

TARN_RESULT pidelivery_task_continue(TARN_RESULT previous, TARN_ENV* env, void*,
                                     std::uintptr_t argument)
{
    return run_task(previous, env, argument);
}
