// Attachments and the RT side of the watchdogs: making an attachment (with its combined
// defaults), the jobs that put attachments in force, take them out and re-arm, the exchange hooks,
// expiry with its event and the recovery check.
#include "core/os/os.h"
#include "master/systime/systime_services.h"
#include "process/delivery/pidelivery_services.h"
#include "process/image/pi_services.h"
#include "process/watchdog/watchdog.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/pool/pool.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <cstring>

namespace {

using Attachment = TARN_WATCHDOG_ATTACHMENT;
using Job = TARN_WATCHDOG_JOB;

constexpr std::uint32_t kPriority = TARN_TASK_PRIORITY_NORMAL;
// The work tasks run on RT and change the list in force or the timer. The done tasks run after
// them, give the job back to the pool and, where it applies, free attachments and settle the state
// bits. The job carries the data from one to the other.
const TARN_TASK_DESC kAttachDesc = {TARN_EXECUTOR_RT, kPriority, 0, SVC_WATCHDOG_TASK_ATTACH.id};
const TARN_TASK_DESC kAttachDoneDesc = {TARN_EXECUTOR_ANY, kPriority, 0,
                                        SVC_WATCHDOG_TASK_ATTACH_DONE.id};
const TARN_TASK_DESC kDetachDesc = {TARN_EXECUTOR_RT, kPriority, 0, SVC_WATCHDOG_TASK_DETACH.id};
const TARN_TASK_DESC kDetachDoneDesc = {TARN_EXECUTOR_ANY, kPriority, 0,
                                        SVC_WATCHDOG_TASK_DETACH_DONE.id};
const TARN_TASK_DESC kResetDesc = {TARN_EXECUTOR_RT, kPriority, 0, SVC_WATCHDOG_TASK_RESET.id};
const TARN_TASK_DESC kResetDoneDesc = {TARN_EXECUTOR_ANY, kPriority, 0,
                                       SVC_WATCHDOG_TASK_RESET_DONE.id};
const TARN_TASK_DESC kRemoveDesc = {TARN_EXECUTOR_RT, kPriority, 0,
                                    SVC_WATCHDOG_TASK_REMOVE_ATTACHMENTS.id};
// Posted directly by watchdog_task_remove, since a removal has no request that could carry a done
// task, so the descriptor names the same executor as that post.
const TARN_TASK_DESC kRemoveDoneDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                        SVC_WATCHDOG_TASK_REMOVE_DONE.id};
constexpr std::uint32_t kForever = 0xFFFFFFFFu;

WatchdogState* state_of(void* context)
{
    return static_cast<WatchdogState*>(context);
}

Job* job_of(std::uintptr_t argument)
{
    return reinterpret_cast<Job*>(argument);
}

void raise_status(TARN_ENV* env, std::uint32_t p1)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVT_WATCHDOG_STATUS, p1, 0u, 0u);
}

// ---------------------------------------------------------------------------------------------
// Attachments

// The defaults that apply through the client, in its buffer layout: the watchdog's own bit where
// it has one, else the ENI's.
void combine(TARN_ENV* env, const WatchdogState* state, const TARN_WATCHDOG* watchdog,
             Attachment* a)
{
    // The inputs flag alone decides: an attachment made with flags of 0 takes the output defaults.
    const std::uint32_t area =
        (a->flags & TARN_WATCHDOG_AREA_INPUTS) != 0 ? kWatchdogInputs : kWatchdogOutputs;
    std::uint32_t position = 0;
    // Each lookup starts at the image position just past the previous mapping. A length of 0 ends
    // the walk as a failed lookup does, because it would not move the position on past the mapping
    // found.
    for (;;) {
        std::uint32_t image = 0;
        std::uint32_t length = 0;
        std::uint32_t buffer = 0;
        if (TARN_FAILED(service_call(env, SVC_PI_AREA_CLIENT_FIND_MAPPING, a->area_client, position,
                                     &image, &length, &buffer)) ||
            length == 0) {
            return;
        }
        // Both cursors start again at the head of their lists for each mapping. They go to the
        // helper by address, one image byte at a time in rising order.
        const TARN_WATCHDOG_DEFAULT_SEGMENT* own = watchdog->own[area];
        const TARN_WATCHDOG_DEFAULT_SEGMENT* eni = state->eni[area];
        for (std::uint32_t j = 0; j < length; ++j) {
            // Buffer offset of this image byte. The check keeps the writes inside the four byte
            // arrays: with a buffer of 4 bytes and a mapping of 4 at offset 2, offsets 2 and 3 are
            // filled and offset 4 ends this mapping, while later mappings are still visited.
            const std::uint32_t q = buffer + j;
            if (q >= a->length) {
                break;
            }
            std::uint8_t c = 0;
            std::uint8_t v = 0;
            std::uint8_t k = 0;
            watchdog_defaults_byte(&own, image + j, &c, &v, &k);
            a->cover[q] = c;
            a->value[q] = static_cast<std::uint8_t>(v & c);
            a->keep[q] = static_cast<std::uint8_t>(k & c);
            watchdog_defaults_byte(&eni, image + j, &c, &v, &k);
            // The ENI fills only the bits that the watchdog leaves open. If the watchdog covers
            // 0x0F with value 0x05 and the ENI covers 0xFF with value 0xA3, the free bits are
            // 0xF0, so cover becomes 0xFF and value 0x05 | 0xA0 = 0xA5.
            const auto free_bits = static_cast<std::uint8_t>(~a->cover[q]);
            a->cover[q] |= static_cast<std::uint8_t>(c & free_bits);
            a->value[q] |= static_cast<std::uint8_t>(v & free_bits);
            a->keep[q] |= static_cast<std::uint8_t>(k & free_bits);
        }
        position = image + length;
    }
}

// An area client may be attached to several watchdogs but once to each. The watchdog's own list is
// searched, not the list in force, so an attachment whose RT task has not run yet counts too.
bool attached_already(WatchdogState* state, const TARN_WATCHDOG* watchdog,
                      const TARN_PI_AREA_CLIENT* client)
{
    TarnCriticalSectionGuard guard(state->lock);
    for (const Attachment* a = watchdog->attachments; a != nullptr; a = a->watchdog_next) {
        if (a->area_client == client) {
            return true;
        }
    }
    return false;
}

// Makes an attachment and puts it at the head of the watchdog's list.
TARN_RESULT make_attachment(TARN_ENV* env, WatchdogState* state, TARN_WATCHDOG* watchdog,
                            TARN_PI_AREA_CLIENT* client, std::uint32_t flags,
                            TARN_PI_CLIENT* pi_client, Attachment** out)
{
    if (attached_already(state, watchdog, client)) {
        return TARN_E_BUSY;
    }
    auto* a = static_cast<Attachment*>(env_alloc_zeroed(env, sizeof(Attachment)));
    if (a == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    a->watchdog = watchdog;
    a->pi_client = pi_client;
    a->area_client = client;
    a->flags = flags;
    TARN_RESULT result = service_call(env, SVC_PI_AREA_CLIENT_IS_WRITER, client, &a->writer);
    // Only a writer gets default bytes. For other clients length stays 0 and work stays null, so
    // watchdog_refresh and watchdog_expire pass over them, yet their exchanges still re-arm the
    // watchdog.
    if (TARN_SUCCEEDED(result) && a->writer != 0) {
        result = service_call(env, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, client, &a->length);
        if (TARN_SUCCEEDED(result) && a->length != 0) {
            // One zeroed block holds four arrays of the buffer's length. For 8 bytes, cover starts
            // at 0, value at 8, keep at 16 and work at 24. The block is owned through cover.
            auto* bytes =
                static_cast<std::uint8_t*>(env_alloc_zeroed(env, 4 * std::size_t{a->length}));
            if (bytes == nullptr) {
                result = TARN_E_NO_MEMORY;
            } else {
                a->cover = bytes;
                a->value = bytes + a->length;
                a->keep = bytes + 2 * a->length;
                a->work = bytes + 3 * a->length;
                combine(env, state, watchdog, a);
            }
        }
    }
    if (TARN_FAILED(result)) {
        // The attachment is not on the watchdog's list yet, so it can be freed without unlinking
        // it.
        watchdog_free_attachment(env, a);
        return result;
    }
    // Linking comes after every step that can fail, so the list holds only attachments that are
    // fully set up.
    TarnCriticalSectionGuard guard(state->lock);
    a->watchdog_next = watchdog->attachments;
    watchdog->attachments = a;
    *out = a;
    return TARN_S_OK;
}

// The caller holds state->lock. Walking the links rather than the nodes lets the head be removed
// like any other entry; an attachment that is not on the list changes nothing.
void unlink_from_watchdog(Attachment* a)
{
    for (Attachment** at = &a->watchdog->attachments; *at != nullptr; at = &(*at)->watchdog_next) {
        if (*at == a) {
            *at = a->watchdog_next;
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Jobs

// Hands the work to RT: a job whose request completes on the queue (the watchdog's own when none
// is given), with its completion task. A job that cannot be started gives its new attachments
// back.
TARN_RESULT start_job(TARN_ENV* env, WatchdogState* state, TARN_WATCHDOG* watchdog,
                      Attachment* attachments, const TARN_TASK_DESC& done,
                      const TARN_TASK_DESC& work, TARN_SYNC_QUEUE* queue, TARN_PI_CLIENT* pi_client,
                      TARN_ASYNC_REQUEST** request)
{
    void* element = nullptr;
    TARN_RESULT result = TARN_S_OK;
    {
        // The lock covers just the pool access and is released before the failure path, because
        // watchdog_drop_attachments takes the same lock itself.
        TarnCriticalSectionGuard guard(state->lock);
        result = elempool_get(env, state->jobs, &element, nullptr);
    }
    if (TARN_FAILED(result)) {
        watchdog_drop_attachments(env, state, attachments);
        return result;
    }
    auto* job = static_cast<Job*>(element);
    job->watchdog = watchdog;
    job->attachments = attachments;
    job->pi_client = pi_client;
    TARN_SYNC_QUEUE* on = queue != nullptr ? queue : watchdog->queue;
    const auto argument = reinterpret_cast<std::uintptr_t>(job);
    result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &on, &job->request);
    if (TARN_SUCCEEDED(result)) {
        // Pending from now on: its tasks run once RT has completed it.
        asyncreq_set_completion(job->request, nullptr, 0, nullptr);
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, job->request, &done, argument);
    }
    if (TARN_SUCCEEDED(result)) {
        // Posting comes last: RT may run the work task and complete the request as soon as it is
        // queued, and by then the done task has to be on the request and the job filled in.
        result = service_call(env, SVC_TASK_POST, &work, argument, TARN_EXECUTOR_RT);
    }
    if (TARN_FAILED(result)) {
        if (job->request != nullptr) {
            service_call(env, SVC_ASYNCREQ_RELEASE, job->request);
        }
        {
            TarnCriticalSectionGuard guard(state->lock);
            elempool_put(env, state->jobs, job);
        }
        // make_attachment has already linked these to the watchdog, so they are unlinked as well
        // as freed. After a failed start the caller must not touch its list again.
        watchdog_drop_attachments(env, state, attachments);
        return result;
    }
    if (request != nullptr) {
        *request = job->request;
    }
    return TARN_S_OK;
}

// With a caller queue the outcome comes on it; without, the watchdog's own queue runs here until
// the operation's state bit is gone.
TARN_RESULT finish(TARN_ENV* env, TARN_WATCHDOG* watchdog, std::uint32_t bit)
{
    if (watchdog->caller_queue != nullptr) {
        return TARN_S_PENDING;
    }
    // The bit is tested again after each wake-up, since a return from the wait alone does not mean
    // that this operation is over. The done task clears the bit, and it does so after complete_job
    // has stored the result read below.
    while ((watchdog_state(watchdog).load() & bit) != 0) {
        const TARN_RESULT result =
            service_call_upward(env, SVC_SYNCQUEUE_WAIT, watchdog->queue, kForever,
                                watchdog_word(watchdog), static_cast<std::uint32_t*>(nullptr));
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return static_cast<TARN_RESULT>(watchdog_result(watchdog).load());
}

// What every completion does first: the waiter wakes, the result is the watchdog's, the request
// and the job go back.
TARN_RESULT complete_job(TARN_ENV* env, Job* job, Attachment** attachments)
{
    TARN_WATCHDOG* watchdog = job->watchdog;
    WatchdogState* state = watchdog->context;
    // Sets the same word that finish waits on, so that its wait returns and the state bit is
    // looked at again.
    service_call_upward(env, SVC_SYNCQUEUE_SET_WORD, watchdog->queue, watchdog_word(watchdog));
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(job->request, &result);
    service_call(env, SVC_ASYNCREQ_RELEASE, job->request);
    *attachments = job->attachments;
    watchdog_result(watchdog).store(result);
    TarnCriticalSectionGuard guard(state->lock);
    // Last use of the job. Its request and its list were read above, because once it is back in
    // the pool another operation can be given it.
    elempool_put(env, state->jobs, job);
    return result;
}

// Attaching: the attachments are made here and put in force by the RT task.
TARN_RESULT attach(TARN_ENV* env, WatchdogState* state, TARN_WATCHDOG* watchdog, Attachment* made,
                   TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    const TARN_RESULT result = start_job(env, state, watchdog, made, kAttachDoneDesc, kAttachDesc,
                                         queue, nullptr, request);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Counted only after a successful start, so a failed one leaves the counter and the state bits
    // as they were. The count lets overlapping attaches share one ATTACHING bit, which
    // watchdog_task_attach_done clears with the last of them.
    ++watchdog->attaches;
    watchdog_state(watchdog).fetch_and(~TARN_WATCHDOG_STATE_DETACHED);
    watchdog_state(watchdog).fetch_or(TARN_WATCHDOG_STATE_ATTACHING);
    return TARN_S_OK;
}

TARN_RESULT detach(TARN_ENV* env, WatchdogState* state, TARN_WATCHDOG* watchdog,
                   TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    // The job starts without attachments: watchdog_task_detach fills them in on RT with what it
    // takes out of force, and the done task frees them.
    const TARN_RESULT result = start_job(env, state, watchdog, nullptr, kDetachDoneDesc,
                                         kDetachDesc, queue, nullptr, request);
    if (TARN_FAILED(result)) {
        return result;
    }
    ++watchdog->detaches;
    watchdog_state(watchdog).fetch_or(TARN_WATCHDOG_STATE_DETACHING);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The RT side

void stop_timer(TARN_ENV* env, TARN_WATCHDOG* watchdog)
{
    // A null timer is also the sign by which watchdog_task_timeout, if already queued, sees that
    // the watchdog has been detached, so the pointer has to be cleared along with the stop.
    if (watchdog->timer != nullptr) {
        service_call(env, SVC_SYSTIME_TIMER_STOP, watchdog->timer,
                     static_cast<TARN_SYNC_QUEUE**>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        watchdog->timer = nullptr;
    }
    watchdog->armed = 0;
}

// The timer fires once, `delay` from now.
TARN_RESULT start_timer(TARN_ENV* env, TARN_WATCHDOG* watchdog, std::uint64_t delay)
{
    // Drops the previous timer, fired or not, so that the watchdog holds one at most and its
    // handle is not overwritten while in use.
    stop_timer(env, watchdog);
    const TARN_RESULT result = service_call(env, SVC_SYSTIME_TIMER_START, watchdog->timeout_task,
                                            delay, std::uint64_t{0}, &watchdog->timer);
    if (TARN_FAILED(result)) {
        watchdog->timer = nullptr;
        return result;
    }
    watchdog->armed = 1;
    return TARN_S_OK;
}

void recovery_check(TARN_ENV* env, WatchdogState* state)
{
    // Recovery is raised only to answer a reported expiry. If two watchdogs with events expire,
    // the first raises status 1 and the second raises nothing; re-arming one of them returns from
    // the loop below, and re-arming the other raises status 0.
    if (state->reported == 0) {
        return;
    }
    // A watchdog made without events (the cyclic update's, whose commands keep their defaults
    // while in error) reported no expiry and holds back no recovery.
    for (const Attachment* a = state->active; a != nullptr; a = a->active_next) {
        if (a->watchdog != nullptr && a->watchdog->expired != 0 &&
            (a->watchdog->flags & TARN_WATCHDOG_FLAG_NO_EVENT) == 0) {
            return;
        }
    }
    // Cleared so that the next expiry is reported again.
    state->reported = 0;
    raise_status(env, 0);
}

// The deadline moves a time-out away; a timer that has fired already is started again.
void rearm(TARN_ENV* env, WatchdogState* state, TARN_WATCHDOG* watchdog)
{
    // Without a timer there is nothing to move: the watchdog has no time-out or is not in force.
    // While the timer is still running only the deadline changes, which spares a stop and start at
    // each exchange; watchdog_task_timeout makes up for the early firing.
    if (watchdog->timer != nullptr) {
        service_call(env, SVC_SYSTIME_SET_DEADLINE, &watchdog->deadline, watchdog->timeout, 0u, 0u);
        if (watchdog->armed == 0) {
            start_timer(env, watchdog, watchdog->timeout);
        }
    }
    // Cleared before the check, as otherwise this watchdog's own expiry would hold back the
    // recovery it brings about.
    watchdog->expired = 0;
    recovery_check(env, state);
}

void apply_defaults(TARN_ENV* env, Attachment* a, bool refresh)
{
    // Raised as the exchanges of the client are, so that they pass the watchdogs' own hooks.
    if (refresh) {
        service_call_or_chain(env, SVC_PI_WRITE_ATTACHED, a->area_client,
                              static_cast<void*>(a->work));
    }
    // The defaults are laid over work between the two exchanges, which both use that buffer.
    // Without refresh they go over what work already holds, for instance from an earlier
    // watchdog_refresh.
    for (std::uint32_t i = 0; i < a->length; ++i) {
        a->work[i] = watchdog_apply(a->cover[i], a->value[i], a->keep[i], a->work[i]);
    }
    service_call_or_chain(env, SVC_PI_READ_ATTACHED, a->area_client, static_cast<void*>(a->work));
}

// Takes the attachments that the test names off the list in force into a list of their own.
template <typename Test> Attachment* take_active(WatchdogState* state, Test test)
{
    // Taken entries are chained through job_next, the link that watchdog_drop_attachments follows,
    // and come out in reverse: from A, B, C in force with A and C taken, the result is C, A and B
    // stays. They remain on their watchdogs' own lists. The list in force is handled without
    // state->lock, which covers the job pool and those own lists.
    Attachment* taken = nullptr;
    for (Attachment** at = &state->active; *at != nullptr;) {
        Attachment* a = *at;
        if (test(*a)) {
            *at = a->active_next;
            a->active_next = nullptr;
            a->job_next = taken;
            taken = a;
        } else {
            // Moves on only past an entry that stays. After a removal the link already points at
            // the next entry, and advancing would skip it.
            at = &a->active_next;
        }
    }
    return taken;
}

} // namespace

void watchdog_free_attachment(TARN_ENV* env, Attachment* attachment)
{
    // Frees value, keep and work too, as they point into the block that starts at cover.
    env_free(env, attachment->cover);
    env_free(env, attachment);
}

// Takes a list chained through job_next whose entries are not in force: either they were never put
// there or take_active has removed them. Unlinking is done in one pass under the lock, freeing in
// a second one outside it. An empty list does nothing.
void watchdog_drop_attachments(TARN_ENV* env, WatchdogState* state, Attachment* list)
{
    {
        TarnCriticalSectionGuard guard(state->lock);
        for (Attachment* a = list; a != nullptr; a = a->job_next) {
            unlink_from_watchdog(a);
        }
    }
    for (Attachment* a = list; a != nullptr;) {
        Attachment* next = a->job_next;
        watchdog_free_attachment(env, a);
        a = next;
    }
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT watchdog_attach_area_client(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                                        TARN_PI_AREA_CLIENT* client, std::uint32_t flags)
{
    if (watchdog == nullptr || client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    WatchdogState* state = state_of(context);
    Attachment* made = nullptr;
    // No PI client is recorded, so watchdog_task_remove does not pick this attachment when a PI
    // client detaches; it goes with its watchdog's detach or when the whole list in force is
    // cleared.
    TARN_RESULT result = make_attachment(env, state, watchdog, client, flags, nullptr, &made);
    if (TARN_SUCCEEDED(result)) {
        result = attach(env, state, watchdog, made, nullptr, nullptr);
    }
    return TARN_FAILED(result) ? result : finish(env, watchdog, TARN_WATCHDOG_STATE_ATTACHING);
}

TARN_RESULT watchdog_attach_area_client_async(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                                              TARN_PI_AREA_CLIENT* client, std::uint32_t flags,
                                              TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    if (watchdog == nullptr || client == nullptr || queue == nullptr || request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    WatchdogState* state = state_of(context);
    Attachment* made = nullptr;
    TARN_RESULT result = make_attachment(env, state, watchdog, client, flags, nullptr, &made);
    if (TARN_SUCCEEDED(result)) {
        result = attach(env, state, watchdog, made, queue, request);
    }
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

TARN_RESULT watchdog_attach_pi_client(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                                      TARN_PI_CLIENT* client, std::uint32_t flags)
{
    if (watchdog == nullptr || client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::uint32_t status = 0;
    std::uint32_t events = 0;
    TARN_RESULT result = service_call(env, SVC_PI_CLIENT_GET_STATUS, client, &status, &events);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The client has to be attached already, since its two area clients are asked for next.
    if ((status & TARN_PI_CLIENT_STATUS_ATTACHED) == 0) {
        return TARN_E_BAD_OBJECT;
    }
    TARN_PI_AREA_CLIENT* inputs = nullptr;
    TARN_PI_AREA_CLIENT* outputs = nullptr;
    result = service_call(env, SVC_PI_CLIENT_GET_AREA_CLIENTS, client, &inputs, &outputs);
    if (TARN_FAILED(result)) {
        return result;
    }
    WatchdogState* state = state_of(context);
    Attachment* made = nullptr;
    const struct {
        TARN_PI_AREA_CLIENT* client;
        std::uint32_t area;
    } parts[] = {{outputs, TARN_WATCHDOG_AREA_OUTPUTS}, {inputs, TARN_WATCHDOG_AREA_INPUTS}};
    // Outputs are made first and each new one goes to the head, so with both made the list runs
    // inputs, outputs. One job then puts the whole list in force together.
    for (const auto& part : parts) {
        Attachment* one = nullptr;
        result = part.client == nullptr ? TARN_E_INVALID_POINTER
                                        : make_attachment(env, state, watchdog, part.client,
                                                          flags | part.area, client, &one);
        // An area that this watchdog already has is skipped, so repeating the call adds just what
        // is lacking.
        if (result == TARN_E_BUSY) {
            continue;
        }
        if (TARN_FAILED(result)) {
            // All or nothing: if the second area fails, the attachment made for the first is
            // unlinked and freed.
            watchdog_drop_attachments(env, state, made);
            return result;
        }
        one->job_next = made;
        made = one;
    }
    // Both areas were attached before, so no job is started and there is nothing to wait for.
    if (made == nullptr) {
        return TARN_S_OK;
    }
    result = attach(env, state, watchdog, made, nullptr, nullptr);
    return TARN_FAILED(result) ? result : finish(env, watchdog, TARN_WATCHDOG_STATE_ATTACHING);
}

TARN_RESULT watchdog_reset(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog)
{
    if (watchdog == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A detached watchdog has nothing to re-arm, and the call succeeds without starting a job.
    if ((watchdog_state(watchdog).load() & TARN_WATCHDOG_STATE_DETACHED) != 0) {
        return TARN_S_OK;
    }
    const TARN_RESULT result = start_job(env, state_of(context), watchdog, nullptr, kResetDoneDesc,
                                         kResetDesc, nullptr, nullptr, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    watchdog_state(watchdog).fetch_or(TARN_WATCHDOG_STATE_RESET_PENDING);
    return finish(env, watchdog, TARN_WATCHDOG_STATE_RESET_PENDING);
}

TARN_RESULT watchdog_detach(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog)
{
    if (watchdog == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if ((watchdog_state(watchdog).load() & TARN_WATCHDOG_STATE_DETACHED) != 0) {
        return TARN_S_OK;
    }
    const TARN_RESULT result = detach(env, state_of(context), watchdog, nullptr, nullptr);
    return TARN_FAILED(result) ? result : finish(env, watchdog, TARN_WATCHDOG_STATE_DETACHING);
}

TARN_RESULT watchdog_detach_async(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                                  TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    if (watchdog == nullptr || queue == nullptr || request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Here TARN_S_OK instead of TARN_S_PENDING tells the caller that no job was started: no
    // completion will come on the queue and *request is not written.
    if ((watchdog_state(watchdog).load() & TARN_WATCHDOG_STATE_DETACHED) != 0) {
        return TARN_S_OK;
    }
    const TARN_RESULT result = detach(env, state_of(context), watchdog, queue, request);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

TARN_RESULT watchdog_refresh(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog)
{
    if (watchdog == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_RESULT first = TARN_S_OK;
    for (Attachment* a = state_of(context)->active; a != nullptr; a = a->active_next) {
        // Same choice of attachments as an expiry makes, with work also required because it is the
        // buffer passed on.
        if (a->watchdog != watchdog || a->writer == 0 || a->work == nullptr) {
            continue;
        }
        const TARN_RESULT result =
            service_call(env, SVC_PI_WRITE_ATTACHED, a->area_client, static_cast<void*>(a->work));
        // A failure does not stop the loop; the other attachments still get their turn and the
        // first error is returned.
        if (TARN_FAILED(result) && TARN_SUCCEEDED(first)) {
            first = result;
        }
    }
    return first;
}

TARN_RESULT watchdog_expire(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                            std::uint8_t refresh)
{
    if (watchdog == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    WatchdogState* state = state_of(context);
    bool applied = false;
    // Only writers receive defaults. A watchdog without a writing attachment in force is therefore
    // not marked expired and raises no event.
    for (Attachment* a = state->active; a != nullptr; a = a->active_next) {
        if (a->watchdog != watchdog || a->area_client == nullptr || a->writer == 0) {
            continue;
        }
        apply_defaults(env, a, refresh != 0);
        watchdog->expired = 1;
        applied = true;
    }
    // One event stands for all expiries until recovery_check clears reported. A watchdog without
    // events leaves reported alone, in line with the same test there.
    if (applied && (watchdog->flags & TARN_WATCHDOG_FLAG_NO_EVENT) == 0 && state->reported == 0) {
        state->reported = 1;
        raise_status(env, 1);
    }
    return TARN_S_OK;
}

// An exchange of an area client re-arms the watchdog whose attachment of it was put in force
// last, among those that exchanges re-arm.
TARN_RESULT watchdog_on_exchange(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client, void*)
{
    WatchdogState* state = state_of(context);
    for (Attachment* a = state->active; a != nullptr; a = a->active_next) {
        // A match whose watchdog is not re-armed by exchanges does not end the search, so an older
        // attachment of the same client can still be the one that counts.
        if (a->area_client == client &&
            (a->watchdog->flags & TARN_WATCHDOG_FLAG_NO_EXCHANGE_REARM) == 0) {
            rearm(env, state, a->watchdog);
            break;
        }
    }
    return TARN_S_OK;
}

TARN_RESULT watchdog_on_pi_client_detaching(TARN_ENV* env, void* context, TARN_PI_CLIENT* client)
{
    WatchdogState* state = state_of(context);
    void* element = nullptr;
    {
        TarnCriticalSectionGuard guard(state->lock);
        if (TARN_FAILED(elempool_get(env, state->jobs, &element, nullptr))) {
            return TARN_S_OK;
        }
    }
    auto* job = static_cast<Job*>(element);
    // Only the PI client is filled in. A removal can touch several watchdogs and answers to no
    // request, so its two tasks must not use the job's watchdog or request.
    job->pi_client = client;
    if (TARN_FAILED(service_call(env, SVC_TASK_POST, &kRemoveDesc,
                                 reinterpret_cast<std::uintptr_t>(job), TARN_EXECUTOR_RT))) {
        TarnCriticalSectionGuard guard(state->lock);
        elempool_put(env, state->jobs, job);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Tasks

TARN_RESULT watchdog_task_attach(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    Job* job = job_of(argument);
    WatchdogState* state = state_of(context);
    TARN_WATCHDOG* watchdog = job->watchdog;
    TARN_RESULT result = TARN_S_OK;
    // A second attach finds the timer in place and leaves its deadline alone. With a time-out of 0
    // no timer is started, and the attachments still go in force.
    if (watchdog->timer == nullptr && watchdog->timeout != 0) {
        result = start_timer(env, watchdog, watchdog->timeout);
        if (TARN_SUCCEEDED(result)) {
            service_call(env, SVC_SYSTIME_SET_DEADLINE, &watchdog->deadline, watchdog->timeout, 0u,
                         0u);
        }
    }
    if (TARN_SUCCEEDED(result)) {
        // The newest in force come first: an exchange re-arms the watchdog attached last.
        Attachment* last = nullptr;
        // Copies the job's chain into active_next and finds its end, so that the whole chain goes
        // before the current list in one step. job_next stays intact, because the done task needs
        // it to drop the attachments if the attach failed.
        for (Attachment* a = job->attachments; a != nullptr; a = a->job_next) {
            a->active_next = a->job_next;
            last = a;
        }
        if (last != nullptr) {
            last->active_next = state->active;
            state->active = job->attachments;
        }
    }
    // A failed timer start travels in the request as the result. Nothing was put in force in that
    // case, so the done task may free the attachments.
    return asyncreq_complete(env, job->request, result);
}

TARN_RESULT watchdog_task_attach_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    Job* job = job_of(argument);
    TARN_WATCHDOG* watchdog = job->watchdog;
    Attachment* attachments = nullptr;
    const TARN_RESULT result = complete_job(env, job, &attachments);
    // Read before the bits change: it tells whether earlier attachments had already brought the
    // watchdog to ATTACHED.
    const std::uint32_t state = watchdog_state(watchdog).load();
    if (--watchdog->attaches == 0) {
        watchdog_state(watchdog).fetch_and(~TARN_WATCHDOG_STATE_ATTACHING);
        // The last pending attach failed and none before it had succeeded, so the DETACHED bit
        // that attach cleared comes back. If ATTACHED was set, the earlier attachments stay valid
        // and so does the state.
        if (TARN_FAILED(result) && (state & TARN_WATCHDOG_STATE_ATTACHED) == 0) {
            watchdog_state(watchdog).fetch_or(TARN_WATCHDOG_STATE_DETACHED);
        }
    }
    if (TARN_SUCCEEDED(result)) {
        watchdog_state(watchdog).fetch_or(TARN_WATCHDOG_STATE_ATTACHED);
    } else {
        watchdog_drop_attachments(env, watchdog->context, attachments);
    }
    return TARN_S_OK;
}

TARN_RESULT watchdog_task_detach(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    Job* job = job_of(argument);
    WatchdogState* state = state_of(context);
    TARN_WATCHDOG* watchdog = job->watchdog;
    stop_timer(env, watchdog);
    job->attachments =
        take_active(state, [watchdog](const Attachment& a) { return a.watchdog == watchdog; });
    // Runs after the attachments have left the list, so that an expiry of the watchdog being
    // detached no longer holds back the recovery.
    recovery_check(env, state);
    return asyncreq_complete(env, job->request, TARN_S_OK);
}

TARN_RESULT watchdog_task_detach_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    Job* job = job_of(argument);
    TARN_WATCHDOG* watchdog = job->watchdog;
    Attachment* attachments = nullptr;
    complete_job(env, job, &attachments);
    watchdog_drop_attachments(env, watchdog->context, attachments);
    // With two detaches under way the first to finish lowers the count from 2 to 1 and leaves the
    // bits; the second brings it to 0 and clears them.
    if (--watchdog->detaches == 0) {
        watchdog_state(watchdog).fetch_and(
            ~(TARN_WATCHDOG_STATE_ATTACHED | TARN_WATCHDOG_STATE_DETACHING));
        // With an attach still pending the watchdog is not marked detached, since a later reset or
        // detach would then return at once without doing its work.
        if (watchdog->attaches == 0) {
            watchdog_state(watchdog).fetch_or(TARN_WATCHDOG_STATE_DETACHED);
        }
    }
    return TARN_S_OK;
}

TARN_RESULT watchdog_task_reset(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    Job* job = job_of(argument);
    // The same path as an exchange takes, run on RT: deadline moved, a fired timer started again,
    // expiry cleared and recovery checked.
    rearm(env, state_of(context), job->watchdog);
    return asyncreq_complete(env, job->request, TARN_S_OK);
}

TARN_RESULT watchdog_task_reset_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    Job* job = job_of(argument);
    TARN_WATCHDOG* watchdog = job->watchdog;
    Attachment* attachments = nullptr;
    complete_job(env, job, &attachments);
    watchdog_state(watchdog).fetch_and(~TARN_WATCHDOG_STATE_RESET_PENDING);
    watchdog_state(watchdog).fetch_or(TARN_WATCHDOG_STATE_RESET_DONE);
    return TARN_S_OK;
}

TARN_RESULT watchdog_task_remove(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    Job* job = job_of(argument);
    WatchdogState* state = state_of(context);
    const TARN_PI_CLIENT* client = job->pi_client;
    // Matches by PI client, so the list may hold attachments of different watchdogs. Their timers
    // are not stopped here, as a watchdog may have other attachments in force.
    job->attachments =
        take_active(state, [client](const Attachment& a) { return a.pi_client == client; });
    recovery_check(env, state);
    if (TARN_FAILED(
            service_call(env, SVC_TASK_POST, &kRemoveDoneDesc, argument, TARN_EXECUTOR_WORK))) {
        // Nobody else frees them: they are out of force and stay on their watchdogs' lists.
        job->attachments = nullptr;
    }
    return TARN_S_OK;
}

TARN_RESULT watchdog_task_remove_done(TARN_RESULT, TARN_ENV* env, void* context,
                                      std::uintptr_t argument)
{
    Job* job = job_of(argument);
    WatchdogState* state = state_of(context);
    watchdog_drop_attachments(env, state, job->attachments);
    TarnCriticalSectionGuard guard(state->lock);
    elempool_put(env, state->jobs, job);
    return TARN_S_OK;
}

TARN_RESULT watchdog_task_timeout(TARN_RESULT, TARN_ENV* env, void* context,
                                  std::uintptr_t argument)
{
    auto* watchdog = reinterpret_cast<TARN_WATCHDOG*>(argument);
    if (watchdog->timer == nullptr) {
        return TARN_S_OK; // detached while the task was queued
    }
    // The timer has fired but its handle is kept: timer set with armed at 0 is what makes rearm
    // start it again at the next exchange or reset.
    watchdog->armed = 0;
    std::uint64_t now = 0;
    service_call(env, SVC_SYSTIME_GET_LOCAL_TIME, &now);
    // Exchanges move only the deadline, so the timer can fire early. With a time-out of 100
    // started at 0 and an exchange at 60, the deadline is 160; the firing at 100 finds 60 left and
    // starts the timer for that. Expiry follows once the deadline has been reached.
    if (now < watchdog->deadline.expiry) {
        start_timer(env, watchdog, watchdog->deadline.expiry - now);
        return TARN_S_OK;
    }
    return watchdog_expire(env, context, watchdog, 1);
}

TARN_RESULT watchdog_task_clear_active(TARN_RESULT, TARN_ENV* env, void* context,
                                       std::uintptr_t argument)
{
    WatchdogState* state = state_of(context);
    // Empties the list in force whatever the watchdog and leaves the entries in the state, chained
    // through job_next. With nothing left in force, the check below raises the recovery if an
    // expiry had been reported.
    state->release.taken = take_active(state, [](const Attachment&) { return true; });
    recovery_check(env, state);
    auto* request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    // The request is optional; an argument of 0 means that there is none to complete.
    return request != nullptr ? asyncreq_complete(env, request, TARN_S_OK) : TARN_S_OK;
}
