// Mailbox requests: a request's packet, its outgoing data and its answer, the steps that move
// them through the request's mailbox stream on the WORK executor, and the steps that report to
// the owner (on the request's sync queue for the application's requests, on the WORK executor for
// the modules' requests). The module's table registers the checked forms (mailbox_request_api.cpp)
// and the channels (mailbox_channel.cpp) too.
#include "mailbox/request/mailbox_request.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "mailbox/machine/mailbox_services.h"
#include "mailbox/request/mailbox_request_internal.h"
#include "mailbox/stream/mailbox_stream.h"
#include "master/status/masterstatus_services.h"
#include "master/systime/systime_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/pool/pool.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn_ini.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

TARN_RESULT request_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
void request_state_fini(TARN_ENV* env, void* state);
TARN_RESULT request_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                            std::uint32_t classes, std::uint32_t key);
TARN_RESULT request_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request);
TARN_RESULT request_create_by_address(TARN_ENV* env, void* context, std::uint16_t station,
                                      std::uint32_t type, TARN_SYNC_QUEUE* queue,
                                      TARN_MAILBOX_REQUEST** request);
TARN_RESULT request_create_by_index(TARN_ENV* env, void* context, std::uint16_t index,
                                    std::uint32_t type, TARN_SYNC_QUEUE* queue,
                                    TARN_MAILBOX_REQUEST** request);
TARN_RESULT request_set_timeout(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                                std::uint32_t milliseconds);
TARN_RESULT request_set_channel(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                                std::uint32_t channel);
TARN_RESULT request_set_priority(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                                 std::uint32_t priority);
TARN_RESULT request_set_length(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                               std::uint32_t length);
TARN_RESULT request_write_bits(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                               std::uint32_t offset, std::uint32_t count, const void* source);
TARN_RESULT request_read_bits(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                              std::uint32_t offset, std::uint32_t count, void* destination);
TARN_RESULT request_set_write_limit(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                                    std::uint32_t bytes);
TARN_RESULT request_set_read_limit(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                                   std::uint32_t bytes);
TARN_RESULT request_write_data(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                               const void* data, std::uint32_t length, std::uint32_t flags,
                               std::uint32_t* taken);
TARN_RESULT request_read_data(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                              void* buffer, std::uint32_t length, std::uint32_t* read);
TARN_RESULT request_read_error_data(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                                    void* buffer, std::uint32_t length, std::uint32_t* read);
TARN_RESULT request_set_completion(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                                   const TARN_TASK_DESC* desc, std::uintptr_t argument);
TARN_RESULT request_wait(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                         std::uint32_t timeout);
TARN_RESULT request_get_status(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                               std::uint32_t* flags, std::uint32_t* state);
TARN_RESULT request_abort(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request);
TARN_RESULT request_destroy(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request);
TARN_RESULT request_start(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                          TARN_MAILBOX_STREAM_END* end);
TARN_RESULT job_start(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT job_send_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TARN_RESULT job_receive(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT job_read_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TARN_RESULT job_close(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT job_finished(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);
TARN_RESULT job_send_stamp(TARN_RESULT previous, TARN_ENV* env, void* context,
                           std::uintptr_t argument);
TARN_RESULT job_receive_stamp(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT job_apply_timeout(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT job_timeout_stamp(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT job_create_pool(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
void end_data_available(TARN_ENV* env, void* context, TARN_MAILBOX_STREAM_END* end);
void end_room_available(TARN_ENV* env, void* context, TARN_MAILBOX_STREAM_END* end);

constexpr TarnEventText kTexts[] = {
    {0x802B0001, "Mailbox Request write, slave %u, return code 0x%04X"},
    {0x802B0002, "Mailbox Request read, slave %u, return code 0x%04X"},
    {0x802B0003, "Mailbox Request read error, slave %u, return code 0x%04X"},
    {0x802B0004, "Mailbox Request get status, slave %u status %u result 0x%04X"},
    {0x802B0005, "Mailbox Request abort, slave %u, return code 0x%04X"},
};

constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;

// The kinds show where a service may run. Steps that touch the stream are registered for WORK
// alone, while the owner's services and the three done jobs (send done, read done, finished) are
// in both kinds, because the owner sits either behind a sync queue or on WORK. Waiting is left to
// the master kind, since it blocks on the request's sync queue.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TARN_MAILBOX_REQUEST_CONTEXT>(kMasterAndWork, request_state_init,
                                                  request_state_fini),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, request_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, request_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, request_create_by_address>(
        kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_CREATE_BY_INDEX, request_create_by_index>(
        kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_SET_TIMEOUT, request_set_timeout>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_SET_CHANNEL, request_set_channel>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_SET_PRIORITY, request_set_priority>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_SET_LENGTH, request_set_length>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_WRITE_BITS, request_write_bits>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_READ_BITS, request_read_bits>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_SET_WRITE_LIMIT, request_set_write_limit>(
        kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_SET_READ_LIMIT, request_set_read_limit>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_WRITE_DATA, request_write_data>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_READ_DATA, request_read_data>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_READ_ERROR_DATA, request_read_error_data>(
        kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_SET_COMPLETION, request_set_completion>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_WAIT, request_wait>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_REQUEST_GET_STATUS, request_get_status>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_ABORT, request_abort>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_DESTROY, request_destroy>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_START, request_start>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_REQUEST_JOB_START, job_start>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_REQUEST_JOB_SEND_DONE, job_send_done>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_JOB_RECEIVE, job_receive>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_REQUEST_JOB_READ_DONE, job_read_done>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_JOB_CLOSE, job_close>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_REQUEST_JOB_FINISHED, job_finished>(kMasterAndWork),
    registrar_implement<SVC_MAILBOX_REQUEST_JOB_SEND_STAMP, job_send_stamp>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_REQUEST_JOB_RECEIVE_STAMP, job_receive_stamp>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_REQUEST_JOB_APPLY_TIMEOUT, job_apply_timeout>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_REQUEST_JOB_TIMEOUT_STAMP, job_timeout_stamp>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_REQUEST_JOB_CREATE_POOL, job_create_pool>(TARN_ENV_KIND_WORK),
};

constexpr std::uint32_t kPriority = TARN_TASK_PRIORITY_NORMAL;
// Used by the three jobs that report to the owner. WORK is in the mask because a request created
// in a WORK context has no other place to run them.
constexpr TARN_EXECUTOR_MASK kOwnerClasses = 0x20000000u | TARN_EXECUTOR_WORK;
constexpr TARN_TASK_DESC kStartDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                       SVC_MAILBOX_REQUEST_JOB_START.id};
constexpr TARN_TASK_DESC kSendDoneDesc = {kOwnerClasses, kPriority, 0,
                                          SVC_MAILBOX_REQUEST_JOB_SEND_DONE.id};
constexpr TARN_TASK_DESC kReceiveDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                         SVC_MAILBOX_REQUEST_JOB_RECEIVE.id};
constexpr TARN_TASK_DESC kReadDoneDesc = {kOwnerClasses, kPriority, 0,
                                          SVC_MAILBOX_REQUEST_JOB_READ_DONE.id};
constexpr TARN_TASK_DESC kCloseDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                       SVC_MAILBOX_REQUEST_JOB_CLOSE.id};
constexpr TARN_TASK_DESC kFinishedDesc = {kOwnerClasses, kPriority, 0,
                                          SVC_MAILBOX_REQUEST_JOB_FINISHED.id};
constexpr TARN_TASK_DESC kSendStampDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                           SVC_MAILBOX_REQUEST_JOB_SEND_STAMP.id};
constexpr TARN_TASK_DESC kReceiveStampDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                              SVC_MAILBOX_REQUEST_JOB_RECEIVE_STAMP.id};
constexpr TARN_TASK_DESC kApplyTimeoutDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                              SVC_MAILBOX_REQUEST_JOB_APPLY_TIMEOUT.id};
constexpr TARN_TASK_DESC kTimeoutStampDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                              SVC_MAILBOX_REQUEST_JOB_TIMEOUT_STAMP.id};
constexpr TARN_TASK_DESC kCreatePoolDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                            SVC_MAILBOX_REQUEST_JOB_CREATE_POOL.id};

// The stream calls these on WORK when an end has data or room. job_start hands the set to a new
// transfer; request_start copies the same three entries into an end that exists already.
constexpr TARN_MAILBOX_NOTIFY_SET kNotifySet = {end_data_available, end_room_available, nullptr};

// Tested in the master status before each send step; when it is set, the step fails with
// TARN_E_SECONDARY_MODE and nothing is written.
constexpr std::uint32_t kStatusFailedBit = 0x80000000u;

TARN_MAILBOX_REQUEST_CONTEXT* context_of(void* context)
{
    return static_cast<TARN_MAILBOX_REQUEST_CONTEXT*>(context);
}

TARN_MAILBOX_REQUEST* request_of(std::uintptr_t argument)
{
    return reinterpret_cast<TARN_MAILBOX_REQUEST*>(argument);
}

std::uintptr_t argument_of(TARN_MAILBOX_REQUEST* request)
{
    return reinterpret_cast<std::uintptr_t>(request);
}

// ---- bit fields of the packet ------------------------------------------------------------------

void copy_bits(std::uint8_t* to, std::uint32_t to_bit, const std::uint8_t* from,
               std::uint32_t from_bit, std::uint32_t count)
{
    // Whole bytes on both sides are moved at once. This also takes a count of zero at aligned
    // offsets, where the pointers may be null and must not reach memmove.
    if ((to_bit & 7) == 0 && (from_bit & 7) == 0 && (count & 7) == 0) {
        if (count != 0) {
            std::memmove(to + to_bit / 8, from + from_bit / 8, count / 8);
        }
        return;
    }
    // Bits are numbered from the lowest bit of each byte, and neighbouring bits in the target byte
    // are kept. Writing 6 bits to target bit 32 touches bits 0 to 5 of byte 4 and leaves its bits
    // 6 and 7 as they were.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t source = from_bit + i;
        const std::uint32_t target = to_bit + i;
        const std::uint8_t bit = (from[source / 8] >> (source % 8)) & 1u;
        const std::uint8_t mask = static_cast<std::uint8_t>(1u << (target % 8));
        to[target / 8] = static_cast<std::uint8_t>(bit != 0 ? (to[target / 8] | mask)
                                                            : (to[target / 8] & ~mask));
    }
}

// ---- pools --------------------------------------------------------------------------------------

std::uint32_t pool_capacity(std::uint32_t configured, std::uint32_t slaves)
{
    // A configured count wins; zero means a share for each slave. The product is formed in 64 bits
    // so that a large slave count cannot wrap before the clamp, and the lower bound holds for
    // configured values and for zero slaves too.
    const std::uint64_t wanted =
        configured != 0 ? configured : std::uint64_t{TARN_MAILBOX_REQUEST_MIN_POOL} * slaves;
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(wanted, TARN_MAILBOX_REQUEST_MIN_POOL, 0xFFFFFFFEu));
}

bool pool_in_use(const TARN_ELEMENT_POOL* pool)
{
    // The in-use list is a ring through its own head, so a head that points to itself means that
    // no element is lent.
    return pool->in_use.next != &pool->in_use;
}

} // namespace

// A configuration load makes the context's pool for its capacity. A pool of an earlier load whose
// requests are all back is replaced; one that still lends requests (an application may keep its
// requests across loads) is kept with the new capacity as its limit, so that loads never leak.
TARN_RESULT mailbox_request_make_pool(TARN_ENV* env, TARN_MAILBOX_REQUEST_CONTEXT* ctx,
                                      std::uint32_t capacity)
{
    if (ctx->pool != nullptr) {
        if (pool_in_use(ctx->pool)) {
            // The limit never drops below the elements the pool has already. With a count of 40
            // and a new capacity of 16 the maximum becomes 40, while the context records 16.
            ctx->pool->maximum = std::max(capacity, ctx->pool->count);
            ctx->capacity = capacity;
            return TARN_S_OK;
        }
        elempool_destroy(env, &ctx->pool);
    }
    const TARN_RESULT result =
        elempool_create(env, &ctx->pool, capacity, sizeof(TARN_MAILBOX_REQUEST), 0);
    // The recorded capacity is what the limit event reports in create, so a pool that could not be
    // made counts as zero.
    ctx->capacity = TARN_SUCCEEDED(result) ? capacity : 0;
    return result;
}

namespace {

// ---- the owner's notifications and the job nodes -----------------------------------------------

bool in_master_context(const TARN_MAILBOX_REQUEST* request)
{
    // Decided by the context that created the request, not by the environment of the caller. It
    // selects how nodes are made and freed and how the owner is told, so it must give the same
    // answer for the request's whole life.
    return request->owner->master_context != 0;
}

// Makes the node that a WORK step posts later to report back. A node from the sync queue brings
// its job to the application's queue; a local task keeps it on WORK. The request's address is the
// job's argument in both cases.
TARN_RESULT make_node(TARN_ENV* env, TARN_MAILBOX_REQUEST* request, const TARN_TASK_DESC* desc,
                      TARN_TASK_NODE** node)
{
    *node = nullptr;
    if (in_master_context(request)) {
        return service_call(env, SVC_SYNCQUEUE_ALLOC_NODE, request->queue, desc,
                            argument_of(request), node);
    }
    return service_call(env, SVC_TASK_CREATE_LOCAL, desc, argument_of(request), node);
}

// A node must go back to where make_node got it, hence the same choice of context. Null is
// accepted and the pointer is cleared, so calling it for a node that was posted or freed before
// does nothing.
void free_node(TARN_ENV* env, TARN_MAILBOX_REQUEST* request, TARN_TASK_NODE** node)
{
    if (*node == nullptr) {
        return;
    }
    if (in_master_context(request)) {
        (void)service_call(env, SVC_SYNCQUEUE_FREE_NODE, request->queue, *node);
    } else {
        (void)service_call(env, SVC_TASK_FREE_NODE, *node);
    }
    *node = nullptr;
}

// Posts a job node and forgets it: it runs once, and its job makes the next one.
void post_node(TARN_ENV* env, TARN_TASK_NODE** node)
{
    // The field is cleared before the post, not after it: the job may run on another thread at
    // once and store its replacement node in the same field, and a late clear would lose that
    // node.
    TARN_TASK_NODE* posted = *node;
    *node = nullptr;
    if (posted != nullptr) {
        (void)service_call(env, SVC_TASK_POST_NODE, posted);
    }
}

// Tells the owner that something changed; what it was is read with request_get_status or the read
// and write services. For a module's request the completion node is posted and kept in the
// request, so it serves again for the next notification.
void notify_owner(TARN_ENV* env, TARN_MAILBOX_REQUEST* request)
{
    if (!in_master_context(request)) {
        if (request->completion_node != nullptr) {
            (void)service_call(env, SVC_TASK_POST_NODE, request->completion_node);
        }
        return;
    }
    (void)service_call(env, SVC_SYNCQUEUE_SET_WORD, request->queue, argument_of(request));
    // The word set above wakes a request_wait on this request, as both use its address as the
    // word. The completion service is then called from the job that is running on behalf of the
    // queue.
    if (request->completion_desc != nullptr) {
        (void)service_call_task(env, request->completion_desc->service, TARN_S_OK,
                                request->completion_argument);
    }
}

// Hands a step to the WORK executor with the request as its argument. The caller sets its busy or
// closing flag first, because the step may run before this returns.
TARN_RESULT post_work(TARN_ENV* env, const TARN_TASK_DESC* desc, TARN_MAILBOX_REQUEST* request)
{
    return service_call(env, SVC_TASK_POST, desc, argument_of(request), TARN_EXECUTOR_WORK);
}

// ---- send and receive steps
// ----------------------------------------------------------------------

TARN_RESULT arm_send(TARN_ENV* env, TARN_MAILBOX_REQUEST* request)
{
    // An empty last chunk is still work: with no bytes left but last_chunk set and last_sent
    // clear, one more step is needed to close the sending side of the stream.
    const bool nothing = request->out_count == 0 && request->header_pending == 0 &&
                         (request->last_chunk == 0 || request->last_sent != 0);
    // One send step runs at a time. When one is under way, the data just added waits in the
    // buffer, and job_send_done arms the next step for it.
    if (request->write_busy != 0 || nothing || request->closing != 0) {
        return TARN_S_PENDING;
    }
    // The step works on a snapshot. The owner may append behind these bytes while WORK sends them,
    // but the first to_send bytes stay in place until job_send_done removes what was sent.
    request->to_send = request->out_count;
    request->sent = 0;
    // Set when the first write brought no data: the step then writes just the packet, and
    // job_start reports it without trying to send from the buffer.
    request->header_alone =
        static_cast<std::uint8_t>(request->header_pending != 0 && request->out_count == 0);
    // Copied so that a last chunk added during the step is not taken for sent; it gets a step of
    // its own.
    request->last_in_step = request->last_chunk;
    request->send_result = TARN_S_OK;
    request->header_pending = 0;
    // Held from here until job_send_done, including the time a step is parked for lack of room.
    request->write_busy = 1;
    request->send_time.time = 0;
    const TARN_RESULT posted = post_work(env, &kSendStampDesc, request);
    if (TARN_FAILED(posted)) {
        request->write_busy = 0;
        return posted;
    }
    return TARN_S_PENDING;
}

// Starts a read of the next part of the answer unless one is under way, the answer is complete,
// the request is closing, or the buffer is full. A full buffer stops the reading until take_answer
// has freed space and calls this again.
TARN_RESULT arm_receive(TARN_ENV* env, TARN_MAILBOX_REQUEST* request)
{
    if (request->read_busy != 0 || request->answer_complete != 0 || request->closing != 0 ||
        request->answer_count >= request->read_limit) {
        return TARN_S_PENDING;
    }
    // The step writes behind the bytes the owner has not taken yet. The owner may take bytes from
    // the front meanwhile and shift the rest down, which never reaches beyond step_start;
    // job_read_done closes the gap afterwards.
    request->step_start = request->answer_count;
    request->step_read = 0;
    // Once the answer has turned out to be error data, the following steps read through the
    // stream's error call instead of the normal one.
    request->error_mode = static_cast<std::uint8_t>(request->result == TARN_E_MBX_ERROR_DATA);
    request->read_result = TARN_S_TRY_AGAIN;
    request->read_busy = 1;
    request->receive_time.time = 0;
    const TARN_RESULT posted = post_work(env, &kReceiveStampDesc, request);
    if (TARN_FAILED(posted)) {
        request->read_busy = 0;
        return posted;
    }
    return TARN_S_PENDING;
}

// The end's own result comes before that of its peer. Any value other than TARN_S_OK on the own
// end is returned, successes included, and an end without a peer counts as in order.
TARN_RESULT end_results(const TARN_MAILBOX_STREAM_END* end)
{
    if (end->result != TARN_S_OK) {
        return end->result;
    }
    return end->peer != nullptr ? end->peer->result : TARN_S_OK;
}

// A step that moved data counts the stream's time-out from its own time stamp.
void stamp_deadline(TARN_MAILBOX_REQUEST* request, std::uint64_t stamp)
{
    TARN_MAILBOX_STREAM* stream = request->end->stream;
    stream->router->current_time = stamp;
    // No deadline is set for a stream without a time-out, for an infinite one, or when no time
    // could be had (stamp 0). A time-out of 250 ms is stored as 250000000 and added to the stamp
    // as it is.
    if (stream->timeout != 0 && stream->timeout != TARN_MAILBOX_TIMEOUT_INFINITE && stamp != 0) {
        stream->deadline = stamp + stream->timeout;
    }
}

// Runs on WORK once the stream exists, from job_start or when the stream reports room. It either
// posts the send-done node or parks itself with send_waiting set; the node then stays in the
// request for the next try.
void send_step(TARN_ENV* env, TARN_MAILBOX_REQUEST* request)
{
    request->send_waiting = 0;
    request->sent = 0;
    // An end or a peer that has a result already is not written to; that result becomes the result
    // of the step.
    TARN_RESULT result = end_results(request->end);
    if (result == TARN_S_OK) {
        result =
            mailbox_stream_write(env, request->end, request->out, request->to_send, &request->sent);
    }
    request->send_result = result;
    if (TARN_FAILED(result)) {
        post_node(env, &request->send_done_node);
        return;
    }
    if (request->sent != 0) {
        stamp_deadline(request, request->send_time.time);
    }
    // The stream is closed only after the last byte has gone, since closing tells the other side
    // that the data is complete. The result of closing becomes the result of the step.
    if (request->last_in_step != 0 && request->sent == request->to_send) {
        request->send_result = mailbox_stream_close(env, request->end);
        post_node(env, &request->send_done_node);
        return;
    }
    // Part of the data is left, so this step was not the last one. With 1000 bytes to send and 600
    // taken, job_send_done drops the 600, sees last_sent still clear and arms a step for the other
    // 400, which closes the stream.
    request->last_in_step = 0;
    if (request->sent != 0) {
        post_node(env, &request->send_done_node);
    } else {
        // The stream took nothing, so end_room_available runs the step again. write_busy stays
        // set, which keeps arm_send from starting a second step beside it.
        request->send_waiting = 1;
    }
}

// Ends a send step that could not reach the stream. Clearing last_in_step matters: job_send_done
// would otherwise be told of a last chunk that never went out.
void fail_send(TARN_ENV* env, TARN_MAILBOX_REQUEST* request, TARN_RESULT code)
{
    request->send_result = code;
    request->last_in_step = 0;
    post_node(env, &request->send_done_node);
}

// Runs on WORK and reads straight into the owner's answer buffer, behind step_start. It posts the
// read-done node when bytes, the end of the answer or a failure came, and parks otherwise.
void receive_step(TARN_ENV* env, TARN_MAILBOX_REQUEST* request)
{
    // The receive step is armed in begin, before the first send step has made the stream, so it
    // often gets here first. It parks until the stream reports data.
    if (request->end == nullptr) {
        request->receive_waiting = 1;
        return;
    }
    request->receive_waiting = 0;
    std::uint32_t got = 0;
    std::uint8_t* at = request->answer + request->step_start;
    // The rest of the buffer from step_start to its end. arm_receive arms no step when the buffer
    // is full, so this is at least one byte.
    const std::uint32_t room = request->read_limit - request->step_start;
    const TARN_RESULT result =
        request->error_mode != 0 ? mailbox_stream_read_error_data(env, request->end, at, room, &got)
                                 : mailbox_stream_read(env, request->end, at, room, &got);
    request->read_result = result;
    request->step_read = got;
    if (got != 0) {
        stamp_deadline(request, request->receive_time.time);
    }
    // Nothing to read yet: the step parks with its node unused, and end_data_available runs it
    // again. If bytes did come with the same result, they are reported and job_read_done arms the
    // next step.
    if (result == TARN_S_TRY_AGAIN && got == 0) {
        request->receive_waiting = 1;
        return;
    }
    post_node(env, &request->read_done_node);
}

// Begins the orderly end from the owner's side. The closing flag stops new send and receive steps
// and makes a second call do nothing; finished follows only when job_finished reports that WORK
// has let go of the stream.
void finish(TARN_ENV* env, TARN_MAILBOX_REQUEST* request)
{
    if (request->started == 0 || request->closing != 0 || request->finished != 0) {
        return;
    }
    request->closing = 1;
    (void)post_work(env, &kCloseDesc, request);
}

// The first write-data, or the start with a slave's stream: buffers, job nodes, and the receive
// step that waits for the answer from the start.
TARN_RESULT begin(TARN_ENV* env, TARN_MAILBOX_REQUEST* request)
{
    // Set before anything can fail: from here the limits no longer change, since the buffers below
    // are sized by them.
    request->started = 1;
    // The nodes are made ahead by the owner so that a step on WORK only has to post one.
    TARN_RESULT result = make_node(env, request, &kFinishedDesc, &request->finished_node);
    if (TARN_SUCCEEDED(result)) {
        result = make_node(env, request, &kReadDoneDesc, &request->read_done_node);
    }
    if (TARN_SUCCEEDED(result)) {
        result = make_node(env, request, &kSendDoneDesc, &request->send_done_node);
    }
    // A limit of zero gives no buffer. arm_receive and request_write_data then find no space and
    // never touch the null pointer.
    if (TARN_SUCCEEDED(result) && request->read_limit != 0) {
        request->answer = static_cast<std::uint8_t*>(env_alloc_zeroed(env, request->read_limit));
        result = request->answer != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    }
    if (TARN_SUCCEEDED(result) && request->write_limit != 0) {
        request->out = static_cast<std::uint8_t*>(env_alloc_zeroed(env, request->write_limit));
        result = request->out != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    }
    if (TARN_SUCCEEDED(result)) {
        // Comes last, because the receive step may run on WORK at once and needs both its node and
        // the answer buffer.
        result = arm_receive(env, request);
    }
    // Nothing runs on WORK for this request, so it is marked finished here. That lets
    // request_destroy accept it and free whatever nodes and buffers were made.
    if (TARN_FAILED(result)) {
        request->result = result;
        request->finished = 1;
        return result;
    }
    request->result = TARN_S_OK;
    return TARN_S_OK;
}

// ---- the services
// ---------------------------------------------------------------------------------

TARN_RESULT create(TARN_ENV* env, TARN_MAILBOX_REQUEST_CONTEXT* ctx, std::uint16_t slave,
                   std::uint32_t type, TARN_SYNC_QUEUE* queue, std::uint8_t by_index,
                   TARN_MAILBOX_REQUEST** out)
{
    // Common part of both create services. It takes an element from the context's pool, gives it a
    // queue if it needs one, and writes the slave and type into the packet; no stream is made
    // before the first write or start.
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *out = nullptr;
    void* element = nullptr;
    std::uint32_t number = 0;
    TARN_RESULT result = ctx->pool != nullptr ? elempool_get(env, ctx->pool, &element, &number)
                                              : TARN_E_INVALID_POINTER;
    // Raised for an exhausted pool as well as for one that was never made, with the context's
    // capacity and whether it is the master's context.
    if (TARN_FAILED(result)) {
        (void)service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVT_MAILBOX_REQUEST_LIMIT,
                           ctx->capacity, static_cast<std::uint32_t>(ctx->master_context), 0u);
        return result;
    }
    auto* request = static_cast<TARN_MAILBOX_REQUEST*>(element);
    // An application request without a queue gets one of its own, as its done jobs and
    // request_wait depend on it. owns_queue makes request_destroy release it; a queue passed in by
    // the caller is left alone.
    if (ctx->master_context != 0 && queue == nullptr) {
        result = service_call(env, SVC_SYNCQUEUE_CREATE, TARN_MAILBOX_REQUEST_OWN_QUEUE_CAPACITY,
                              &queue);
        // The element goes back to the pool, or each failed create would use up one of its places.
        if (TARN_FAILED(result)) {
            (void)elempool_put(env, ctx->pool, element);
            return result;
        }
        request->owns_queue = 1;
    }
    request->owner = ctx;
    request->queue = queue;
    // The packet starts as a bare header; request_set_length extends it before fields behind the
    // header can be written.
    request->packet_length = TARN_MAILBOX_HEADER_SIZE;
    request->write_limit = TARN_MAILBOX_REQUEST_DEFAULT_LIMIT;
    request->read_limit = TARN_MAILBOX_REQUEST_DEFAULT_LIMIT;
    request->by_index = by_index;
    // Bytes 2 and 3 hold the slave with the low byte first: station 1001 is 0x03E9 and gives 0xE9,
    // 0x03. For a request by index they hold the index until job_start replaces it.
    request->packet[2] = static_cast<std::uint8_t>(slave);
    request->packet[3] = static_cast<std::uint8_t>(slave >> 8);
    // The type uses the low four bits of byte 5; higher bits of the argument are dropped.
    request->packet[5] = static_cast<std::uint8_t>(type & 0x0Fu);
    *out = request;
    return TARN_S_OK;
}

TARN_RESULT request_create_by_address(TARN_ENV* env, void* context, std::uint16_t station,
                                      std::uint32_t type, TARN_SYNC_QUEUE* queue,
                                      TARN_MAILBOX_REQUEST** request)
{
    return create(env, context_of(context), station, type, queue, 0, request);
}

TARN_RESULT request_create_by_index(TARN_ENV* env, void* context, std::uint16_t index,
                                    std::uint32_t type, TARN_SYNC_QUEUE* queue,
                                    TARN_MAILBOX_REQUEST** request)
{
    return create(env, context_of(context), index, type, queue, 1, request);
}

TARN_RESULT request_set_timeout(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request,
                                std::uint32_t milliseconds)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Milliseconds become nanoseconds in 64 bits, so 5000 gives 5000000000, which 32 bits could
    // not hold. The largest 32-bit value stands for no limit.
    request->timeout = milliseconds == 0xFFFFFFFFu ? TARN_MAILBOX_TIMEOUT_INFINITE
                                                   : std::uint64_t{milliseconds} * 1000000u;
    // A running request may have a stream, which belongs to WORK, so the change goes there with a
    // fresh time stamp. Before the start, storing the value is enough: job_start or request_start
    // gives it to the stream.
    if (request->started != 0) {
        request->timeout_time.time = 0;
        return post_work(env, &kTimeoutStampDesc, request);
    }
    return TARN_S_OK;
}

TARN_RESULT request_write_bits(TARN_ENV*, void*, TARN_MAILBOX_REQUEST* request,
                               std::uint32_t offset, std::uint32_t count, const void* source)
{
    if (request == nullptr || (source == nullptr && count != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    // The sum is formed in 64 bits so that a large offset cannot wrap past the check. With a
    // packet length of 20 the fields must end at bit 160 or before: offset 156 takes 4 bits, but
    // not 5.
    if (std::uint64_t{offset} + count > std::uint64_t{request->packet_length} * 8u) {
        return TARN_E_ARRAY_BOUNDS;
    }
    copy_bits(request->packet, offset, static_cast<const std::uint8_t*>(source), 0, count);
    return TARN_S_OK;
}

TARN_RESULT request_read_bits(TARN_ENV*, void*, TARN_MAILBOX_REQUEST* request, std::uint32_t offset,
                              std::uint32_t count, void* destination)
{
    if (request == nullptr || (destination == nullptr && count != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    // With a packet length of 20, a field that ends at bit 167 passes (167 / 8 is 20) and one that
    // ends at bit 168 fails. Writing is stricter and stops at bit 160.
    const std::uint64_t end = std::uint64_t{offset} + count;
    // The limit is the packet length in whole bytes; a field may end up to 7 bits behind it, but
    // never behind the packet itself.
    if (end / 8u > request->packet_length || end > std::uint64_t{TARN_MAILBOX_PACKET_MAX} * 8u) {
        return TARN_E_ARRAY_BOUNDS;
    }
    copy_bits(static_cast<std::uint8_t*>(destination), 0, request->packet, offset, count);
    return TARN_S_OK;
}

TARN_RESULT request_set_channel(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                                std::uint32_t channel)
{
    // Only the low byte of the argument counts, in the check as in the value written. The channel
    // is the low six bits of packet byte 4, and request_write_bits refuses a null request.
    if ((channel & 0xFFu) >= 64) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::uint8_t value = static_cast<std::uint8_t>(channel);
    return request_write_bits(env, context, request, 32, 6, &value);
}

TARN_RESULT request_set_priority(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                                 std::uint32_t priority)
{
    // The priority fills the two bits above the channel in the same byte, bits 38 and 39 of the
    // packet, so setting one leaves the other as it was.
    if ((priority & 0xFFu) > 3) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::uint8_t value = static_cast<std::uint8_t>(priority);
    return request_write_bits(env, context, request, 38, 2, &value);
}

TARN_RESULT request_set_length(TARN_ENV*, void*, TARN_MAILBOX_REQUEST* request,
                               std::uint32_t length)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The upper bound is the size of the packet buffer in the request. The lower one keeps the
    // header fields, which the channel and priority setters write, inside the length.
    if (length < TARN_MAILBOX_HEADER_SIZE || length > TARN_MAILBOX_PACKET_MAX) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    request->packet_length = length;
    return TARN_S_OK;
}

TARN_RESULT request_set_write_limit(TARN_ENV*, void*, TARN_MAILBOX_REQUEST* request,
                                    std::uint32_t bytes)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // After the start the buffer exists with its old size, so a new limit is ignored and the call
    // still succeeds. The same holds for the read limit.
    if (request->started == 0) {
        request->write_limit = bytes;
    }
    return TARN_S_OK;
}

TARN_RESULT request_set_read_limit(TARN_ENV*, void*, TARN_MAILBOX_REQUEST* request,
                                   std::uint32_t bytes)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (request->started == 0) {
        request->read_limit = bytes;
    }
    return TARN_S_OK;
}

// Copies as much as fits into the outgoing buffer and starts a send step if none is running.
// Success is TARN_S_PENDING, and taken tells how much was accepted; the caller offers the rest
// again after the notification that a full buffer has drained.
TARN_RESULT request_write_data(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request,
                               const void* data, std::uint32_t length, std::uint32_t flags,
                               std::uint32_t* taken)
{
    if (request == nullptr || taken == nullptr || (data == nullptr && length != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    *taken = 0;
    // A request that failed or was aborted keeps returning its own code, ahead of the general
    // answer that it is finished.
    if (TARN_FAILED(request->result)) {
        return request->result;
    }
    if (request->finished != 0) {
        return TARN_E_MBX_ALREADY_FINISHED;
    }
    // The last chunk has been accepted already, so nothing can follow it. A request begun by
    // request_start ends here too, because it sets last_chunk itself.
    if (request->last_chunk != 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The first write starts the request, and header_pending makes arm_send run a step even when
    // no data came with it.
    if (request->started == 0) {
        request->header_pending = 1;
        const TARN_RESULT begun = begin(env, request);
        if (TARN_FAILED(begun)) {
            return begun;
        }
    }
    // With a limit of 4096 and 4000 bytes waiting, a write of 200 takes 96. The copy goes behind
    // the bytes a running step may be sending, so the two do not meet.
    const std::uint32_t n = std::min(length, request->write_limit - request->out_count);
    if (n != 0) {
        std::memcpy(request->out + request->out_count, data, n);
        request->out_count += n;
    }
    *taken = n;
    // The last-chunk flag counts only when the whole chunk was taken; after a partial write the
    // caller repeats it with the remainder.
    if (n == length) {
        request->last_chunk = static_cast<std::uint8_t>(flags & 1u);
    }
    return arm_send(env, request);
}

TARN_RESULT take_answer(TARN_ENV* env, TARN_MAILBOX_REQUEST* request, void* buffer,
                        std::uint32_t length, std::uint32_t* read)
{
    // Shared by the normal and the error read. Bytes leave at the front and the rest moves down; a
    // receive step under way writes only behind step_start, which lies at or beyond the end of the
    // moved part.
    const std::uint32_t n = std::min(length, request->answer_count);
    if (n != 0) {
        std::memcpy(buffer, request->answer, n);
        std::memmove(request->answer, request->answer + n, request->answer_count - n);
        request->answer_count -= n;
    }
    *read = n;
    // Taking bytes may have freed a full buffer, in which case no receive step was running and
    // this starts it again.
    const TARN_RESULT armed = arm_receive(env, request);
    if (TARN_FAILED(armed)) {
        return armed;
    }
    // TARN_S_OK means the whole answer has been handed over. For a complete answer of 300 bytes
    // and a buffer of 200, the first call gives 200 with TARN_S_TRY_AGAIN and the second 100 with
    // TARN_S_OK.
    return request->answer_complete != 0 && request->answer_count == 0 ? TARN_S_OK
                                                                       : TARN_S_TRY_AGAIN;
}

TARN_RESULT request_read_data(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request, void* buffer,
                              std::uint32_t length, std::uint32_t* read)
{
    if (request == nullptr || read == nullptr || (buffer == nullptr && length != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    *read = 0;
    // An answer of error data shows up here as TARN_E_MBX_ERROR_DATA, which tells the caller to go
    // on with request_read_error_data.
    if (TARN_FAILED(request->result)) {
        return request->result;
    }
    if (request->started == 0) {
        return TARN_E_MBX_WAITING_FOR_DATA;
    }
    return take_answer(env, request, buffer, length, read);
}

TARN_RESULT request_read_error_data(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request,
                                    void* buffer, std::uint32_t length, std::uint32_t* read)
{
    if (request == nullptr || read == nullptr || (buffer == nullptr && length != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    *read = 0;
    // Error data arrives in the same answer buffer as a normal answer, so the request's result
    // decides which of the two read services may take it.
    if (request->result != TARN_E_MBX_ERROR_DATA) {
        return TARN_E_MBX_NO_ERROR_DATA;
    }
    return take_answer(env, request, buffer, length, read);
}

TARN_RESULT request_set_completion(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request,
                                   const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Only the pointer to the descriptor is stored, so it must stay valid as long as the request
    // can notify. A null descriptor switches the call off; the queue's word is still set.
    if (in_master_context(request)) {
        request->completion_desc = desc;
        request->completion_argument = argument;
        return TARN_S_OK;
    }
    // A module's request carries its completion as a ready-made task node. An earlier node is
    // freed before it is replaced, and a null descriptor leaves the request without one.
    if (request->completion_node != nullptr) {
        (void)service_call(env, SVC_TASK_FREE_NODE, request->completion_node);
        request->completion_node = nullptr;
    }
    if (desc == nullptr) {
        return TARN_S_OK;
    }
    return service_call(env, SVC_TASK_CREATE_LOCAL, desc, argument, &request->completion_node);
}

TARN_RESULT request_wait(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request, std::uint32_t timeout)
{
    if (request == nullptr || request->queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Waits for the word that notify_owner sets, the request's own address. Requests that share a
    // queue are told apart by it.
    return service_call(env, SVC_SYNCQUEUE_WAIT, request->queue, timeout, argument_of(request),
                        static_cast<std::uint32_t*>(nullptr));
}

TARN_RESULT request_get_status(TARN_ENV*, void*, TARN_MAILBOX_REQUEST* request,
                               std::uint32_t* flags, std::uint32_t* state)
{
    if (request == nullptr || flags == nullptr || state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::uint32_t bits = 0;
    // Room is reported only while a write could still be accepted, so not after the last chunk,
    // however empty the buffer is.
    if (request->out_count < request->write_limit && request->last_chunk == 0) {
        bits |= TARN_MAILBOX_STATUS_ROOM;
    }
    if (request->answer_count != 0) {
        bits |= TARN_MAILBOX_STATUS_DATA;
    }
    if (request->result == TARN_E_MBX_ERROR_DATA) {
        bits |= TARN_MAILBOX_STATUS_ERROR_DATA;
    }
    if (request->finished != 0) {
        bits |= TARN_MAILBOX_STATUS_FINISHED;
    }
    *flags = bits;
    // Error data is not given as a failure here, since it can still be read: the flag announces it
    // and the state follows the reading. A finished request with 10 bytes left shows the data and
    // finished flags with TARN_S_TRY_AGAIN.
    if (TARN_FAILED(request->result) && request->result != TARN_E_MBX_ERROR_DATA) {
        *state = request->result;
    } else {
        *state = request->answer_complete != 0 && request->answer_count == 0 ? TARN_S_OK
                                                                             : TARN_S_TRY_AGAIN;
    }
    return TARN_S_OK;
}

TARN_RESULT request_abort(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (request->started == 0) {
        return TARN_E_MBX_WAITING_FOR_DATA;
    }
    if (request->finished != 0) {
        return TARN_E_MBX_ALREADY_FINISHED;
    }
    // The end is on its way already, by an earlier abort or by the answer's completion, and one
    // close job is enough.
    if (request->closing != 0) {
        return TARN_S_OK;
    }
    // Set at once, so reads and writes return it from now on. The abort itself completes later,
    // when job_finished has run; until then request_destroy answers TARN_E_BUSY.
    request->result = TARN_E_ABORTED;
    request->closing = 1;
    const TARN_RESULT posted = post_work(env, &kCloseDesc, request);
    // Without the close job nothing would end the request, so the flag is taken back and the abort
    // can be tried again.
    if (TARN_FAILED(posted)) {
        request->closing = 0;
    }
    return posted;
}

TARN_RESULT request_destroy(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Between start and finish the steps on WORK use the request, its buffers and its nodes, so
    // the owner has to abort or wait for the end first.
    if (request->started != 0 && request->finished == 0) {
        return TARN_E_BUSY;
    }
    TARN_MAILBOX_REQUEST_CONTEXT* owner = request->owner;
    if (owner->pool == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Each done job makes a new node for the next step, so some are usually left unused. They go
    // back before the queue is released, because in the master's context they belong to it.
    free_node(env, request, &request->read_done_node);
    free_node(env, request, &request->send_done_node);
    free_node(env, request, &request->finished_node);
    if (request->completion_node != nullptr) {
        (void)service_call(env, SVC_TASK_FREE_NODE, request->completion_node);
        request->completion_node = nullptr;
    }
    if (request->owns_queue != 0) {
        (void)service_call(env, SVC_SYNCQUEUE_RELEASE, request->queue);
    }
    env_free(env, request->out);
    env_free(env, request->answer);
    // The element returns to the pool of the context that created it. This comes last, because the
    // pool may lend it out again from then on.
    return elempool_put(env, owner->pool, request);
}

// Attaches a request to a stream end that exists already and only reads from it. It runs on WORK,
// where the fields of the end may be changed.
TARN_RESULT request_start(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request,
                          TARN_MAILBOX_STREAM_END* end)
{
    if (request == nullptr || end == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    end->notify = kNotifySet.notify;
    end->room = kNotifySet.room;
    end->release = kNotifySet.release;
    end->context = request;
    end->active = 1;
    request->end = end;
    // A time-out set on the stream beforehand has priority; the request's own value only fills a
    // gap.
    if (request->timeout != 0 && end->stream->timeout == 0) {
        end->stream->timeout = request->timeout;
    }
    // The stream holds the slave's packet already: nothing is written, the answer is read.
    request->last_chunk = 1;
    // Together with last_chunk this makes arm_send see nothing to do, and request_write_data
    // refuses any data.
    request->last_sent = 1;
    return begin(env, request);
}

// ---- the jobs
// -------------------------------------------------------------------------------------

TARN_RESULT job_send_stamp(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // First half of a send step: it asks for the local time and names job_start as the job to run
    // when the time arrives. The result is in send_time, where send_step picks it up.
    TARN_MAILBOX_REQUEST* request = request_of(argument);
    request->send_time = {0, &kStartDesc, argument, TARN_EXECUTOR_WORK};
    const TARN_RESULT result =
        service_call(env, SVC_SYSTIME_GET_LOCAL_TIME_ASYNC, &request->send_time);
    if (result != TARN_S_PENDING) {
        // The time is there at once (or cannot be had: the step then sets no deadline itself and
        // the mailbox's poll arms it).
        (void)service_call(env, SVC_TASK_CONTINUE_LOCAL, &kStartDesc, argument);
    }
    return TARN_S_OK;
}

TARN_RESULT job_receive_stamp(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // Same course as job_send_stamp, with job_receive as the job that follows. Each direction has
    // its own time field because a send and a receive step can be under way together.
    TARN_MAILBOX_REQUEST* request = request_of(argument);
    request->receive_time = {0, &kReceiveDesc, argument, TARN_EXECUTOR_WORK};
    const TARN_RESULT result =
        service_call(env, SVC_SYSTIME_GET_LOCAL_TIME_ASYNC, &request->receive_time);
    if (result != TARN_S_PENDING) {
        (void)service_call(env, SVC_TASK_CONTINUE_LOCAL, &kReceiveDesc, argument);
    }
    return TARN_S_OK;
}

TARN_RESULT job_timeout_stamp(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // Uses a third time field, so that a time-out change does not overwrite the stamp of a running
    // send or receive step.
    TARN_MAILBOX_REQUEST* request = request_of(argument);
    request->timeout_time = {0, &kApplyTimeoutDesc, argument, TARN_EXECUTOR_WORK};
    const TARN_RESULT result =
        service_call(env, SVC_SYSTIME_GET_LOCAL_TIME_ASYNC, &request->timeout_time);
    if (result != TARN_S_PENDING) {
        (void)service_call(env, SVC_TASK_CONTINUE_LOCAL, &kApplyTimeoutDesc, argument);
    }
    return TARN_S_OK;
}

TARN_RESULT job_apply_timeout(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t argument)
{
    TARN_MAILBOX_REQUEST* request = request_of(argument);
    // Without a stream there is nothing to change: job_start hands the stored time-out to the
    // stream when it makes one.
    if (request->end == nullptr || request->closed != 0) {
        return TARN_S_OK;
    }
    TARN_MAILBOX_STREAM* stream = request->end->stream;
    // Only a stream without a time-out takes the request's value. The deadline is counted anew
    // from this moment in either case, with the time-out the stream then has.
    if (stream->timeout == 0) {
        stream->timeout = request->timeout;
    }
    stamp_deadline(request, request->timeout_time.time);
    return TARN_S_OK;
}

// Second half of a send step. The first one finds the slave, makes the transfer and writes the
// packet ahead of the data; later ones go straight to send_step. Every failure leaves through the
// send-done node, since the owner holds write_busy until that job runs.
TARN_RESULT job_start(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MAILBOX_REQUEST* request = request_of(argument);
    TARN_MAILBOX_REQUEST_CONTEXT* ctx = context_of(context);
    // The close job ran between arming and this step. A new stream must not be made now, as
    // nothing would detach it any more.
    if (request->closed != 0) {
        fail_send(env, request, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    std::uint32_t status = 0;
    // If the status cannot be read, the step goes on; only a status that was read and has the bit
    // set stops it.
    if (TARN_SUCCEEDED(service_call(env, SVC_MASTERSTATUS_PEEK, &status,
                                    static_cast<TARN_RESULT*>(nullptr))) &&
        (status & kStatusFailedBit) != 0) {
        fail_send(env, request, TARN_E_SECONDARY_MODE);
        return TARN_S_OK;
    }
    if (request->end != nullptr) {
        send_step(env, request);
        return TARN_S_OK;
    }
    std::uint16_t station =
        static_cast<std::uint16_t>(request->packet[2] | request->packet[3] << 8);
    // The index is turned into the fixed address once and written back into the packet, which is
    // what goes to the slave. by_index is cleared so that the address is not taken for an index
    // afterwards.
    if (request->by_index != 0) {
        const TARN_RESULT resolved =
            service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, station, &station);
        if (TARN_FAILED(resolved)) {
            fail_send(env, request, resolved);
            return TARN_S_OK;
        }
        request->packet[2] = static_cast<std::uint8_t>(station);
        request->packet[3] = static_cast<std::uint8_t>(station >> 8);
        request->by_index = 0;
    }
    std::int16_t position = -1;
    const TARN_RESULT found =
        service_call(env, SVC_SLAVE_GET_POSITION, station, &position,
                     static_cast<std::int16_t*>(nullptr), static_cast<std::int16_t*>(nullptr));
    // The address must belong to a known slave; position -1 is treated like a failed lookup, so no
    // transfer is made for it.
    if (TARN_FAILED(found) || position == -1) {
        fail_send(env, request, TARN_E_INVALID_SLAVE_INDEX);
        return TARN_S_OK;
    }
    // Fetched at first use and kept in the WORK context for all later requests.
    if (ctx->router == nullptr) {
        (void)service_call(env, SVC_MAILBOX_GET_ROUTER, &ctx->router);
    }
    if (ctx->router == nullptr) {
        fail_send(env, request, TARN_E_NOT_IMPLEMENTED);
        return TARN_S_OK;
    }
    TARN_MAILBOX_STREAM_END* end = nullptr;
    TARN_RESULT result = mailbox_transfer_create(env, ctx->router, TARN_MAILBOX_MASTER_ADDRESS, 0,
                                                 &kNotifySet, request, &end);
    if (TARN_FAILED(result)) {
        fail_send(env, request, result);
        return TARN_S_OK;
    }
    // Stored before the packet is written, because a receive step that is woken reads through this
    // field and parks again while it is null.
    request->end = end;
    if (request->timeout != 0 && end->stream->timeout == 0) {
        end->stream->timeout = request->timeout;
    }
    result = end_results(end);
    std::uint32_t written = 0;
    if (result == TARN_S_OK) {
        result = mailbox_stream_write(env, end, request->packet, request->packet_length, &written);
    }
    // The packet has to go in as a whole. After a partial write the end is detached and forgotten,
    // so that the close job does not detach it a second time.
    if (TARN_SUCCEEDED(result) && written < request->packet_length) {
        mailbox_stream_detach(env, end);
        request->end = nullptr;
        result = TARN_E_ABORTED;
    }
    if (TARN_FAILED(result)) {
        fail_send(env, request, result);
        return TARN_S_OK;
    }
    // There is no data, so the step is complete with the packet. send_step would send zero bytes,
    // park for room and leave the owner without its report. An empty last chunk does go on,
    // because send_step has to close the stream.
    if (request->header_alone != 0 && request->last_in_step == 0) {
        post_node(env, &request->send_done_node);
        return TARN_S_OK;
    }
    send_step(env, request);
    return TARN_S_OK;
}

// Runs at the owner after each send step: it releases write_busy, removes the sent bytes and arms
// the next step if anything is left.
TARN_RESULT job_send_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_MAILBOX_REQUEST* request = request_of(argument);
    request->write_busy = 0;
    (void)make_node(env, request, &kSendDoneDesc, &request->send_done_node);
    // The result is decided and the close job is under way, so the step's outcome no longer counts
    // and no new step may start.
    if (request->closing != 0) {
        return TARN_S_OK;
    }
    if (TARN_FAILED(request->send_result)) {
        // Error data seen while sending does not replace a failure that is recorded already,
        // whereas any other failure does.
        if (request->result == TARN_S_OK || request->send_result != TARN_E_MBX_ERROR_DATA) {
            request->result = request->send_result;
        }
        // With error data the request stays open, because the receive side still has to read that
        // data; any other failure ends it.
        if (request->send_result != TARN_E_MBX_ERROR_DATA) {
            finish(env, request);
        }
        return TARN_S_OK;
    }
    // Taken before the sent bytes are removed, since afterwards the buffer no longer looks full.
    const bool was_full = request->out_count == request->write_limit;
    const std::uint32_t sent = std::min(request->sent, request->out_count);
    if (sent != 0) {
        // The bytes left over and those appended during the step move to the front. With 1000 to
        // send, 600 sent and 200 appended meanwhile, 600 of 1200 remain.
        std::memmove(request->out, request->out + sent, request->out_count - sent);
        request->out_count -= sent;
    }
    // Still set only if send_step sent everything and closed the stream; it clears the flag after
    // a partial send.
    if (request->last_in_step != 0) {
        request->last_sent = 1;
    }
    // The owner is told only when it may be waiting: after a full buffer, or after a header sent
    // alone, which has no data to show for itself.
    if (was_full || request->header_alone != 0) {
        notify_owner(env, request);
    }
    if (request->out_count != 0 || (request->last_chunk != 0 && request->last_sent == 0)) {
        (void)arm_send(env, request);
    }
    return TARN_S_OK;
}

TARN_RESULT job_receive(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_MAILBOX_REQUEST* request = request_of(argument);
    // The close job has posted the finished node already, so the step ends without a report; its
    // unused node is freed by request_destroy.
    if (request->closed != 0) {
        return TARN_S_OK;
    }
    receive_step(env, request);
    return TARN_S_OK;
}

// Runs at the owner after each receive step. It joins the new bytes to the answer and then arms
// the next step, or ends the request when the answer is complete or has failed.
TARN_RESULT job_read_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_MAILBOX_REQUEST* request = request_of(argument);
    request->read_busy = 0;
    (void)make_node(env, request, &kReadDoneDesc, &request->read_done_node);
    if (request->closing != 0) {
        return TARN_S_OK;
    }
    if (TARN_FAILED(request->read_result)) {
        request->result = request->read_result;
        // Recorded as the result first, so that arm_receive starts the next step in error mode and
        // the error data itself is fetched.
        if (request->read_result == TARN_E_MBX_ERROR_DATA) {
            (void)arm_receive(env, request);
        } else {
            finish(env, request);
        }
        return TARN_S_OK;
    }
    const bool was_empty = request->answer_count == 0;
    if (request->step_read != 0) {
        // Closes the gap left by reads during the step. If 100 bytes were waiting, the step added
        // 50 at 100 and the owner took 60, then 40 remain and the 50 move from 100 down to 40. The
        // areas can overlap, hence memmove.
        std::memmove(request->answer + request->answer_count, request->answer + request->step_start,
                     request->step_read);
        request->answer_count += request->step_read;
    }
    // More of the answer is to come. The owner is told only when the buffer goes from empty to
    // filled; bytes it left behind were announced before.
    if (request->read_result == TARN_S_TRY_AGAIN) {
        const TARN_RESULT armed = arm_receive(env, request);
        if (TARN_SUCCEEDED(armed) && was_empty && request->answer_count != 0) {
            notify_owner(env, request);
        }
        return TARN_S_OK;
    }
    // The stream has delivered everything. No notification is given here; it comes from
    // job_finished once the stream is detached, and the bytes can still be read after that.
    request->answer_complete = 1;
    finish(env, request);
    return TARN_S_OK;
}

TARN_RESULT job_close(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_MAILBOX_REQUEST* request = request_of(argument);
    // The WORK side's own mark, set here and checked by the send, receive and time-out jobs that
    // were queued before the close.
    request->closed = 1;
    // After the detach the end must not be used again, so the pointer goes as well.
    if (request->end != nullptr) {
        mailbox_stream_detach(env, request->end);
        request->end = nullptr;
    }
    // A parked step still owes its report. Posting its node lets the done job clear the busy flag,
    // and it goes out before the finished node because the owner may destroy the request once that
    // job has run.
    if (request->receive_waiting != 0) {
        request->receive_waiting = 0;
        post_node(env, &request->read_done_node);
    }
    if (request->send_waiting != 0) {
        request->send_waiting = 0;
        post_node(env, &request->send_done_node);
    }
    post_node(env, &request->finished_node);
    return TARN_S_OK;
}

TARN_RESULT job_finished(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_MAILBOX_REQUEST* request = request_of(argument);
    // Only now may the owner destroy the request, so the flag is set before the notification: a
    // completion that destroys it at once would otherwise get TARN_E_BUSY.
    request->finished = 1;
    notify_owner(env, request);
    return TARN_S_OK;
}

TARN_RESULT job_create_pool(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    // The WORK context has its own pool for the modules' requests. The argument carries the
    // capacity that the master's hook worked out.
    return mailbox_request_make_pool(env, context_of(context),
                                     static_cast<std::uint32_t>(argument));
}

// ---- the stream end's actions (WORK)
// --------------------------------------------------------------

void end_data_available(TARN_ENV* env, void* context, TARN_MAILBOX_STREAM_END*)
{
    auto* request = static_cast<TARN_MAILBOX_REQUEST*>(context);
    // Data may also arrive while no step is parked, for instance when the buffer is full. It stays
    // in the stream then, and the next armed step reads it.
    if (request->receive_waiting != 0) {
        receive_step(env, request);
    }
}

void end_room_available(TARN_ENV* env, void* context, TARN_MAILBOX_STREAM_END*)
{
    auto* request = static_cast<TARN_MAILBOX_REQUEST*>(context);
    // Room matters only to a send step that is parked; otherwise the next step finds it by itself.
    if (request->send_waiting != 0) {
        send_step(env, request);
    }
}

// ---- life cycle
// ------------------------------------------------------------------------------------

TARN_RESULT request_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state)
{
    auto* ctx = static_cast<TARN_MAILBOX_REQUEST_CONTEXT*>(state);
    ctx->env = env;
    // One state type serves both kinds. master_context is what in_master_context looks at later,
    // so each request follows the kind of the context it came from.
    if ((kind & TARN_ENV_KIND_MASTER) != 0) {
        ctx->master_context = 1;
        ctx->channels.pending_limit = TARN_MAILBOX_CHANNEL_PENDING_LIMIT;
    } else {
        ctx->executor_mask = kind;
    }
    return TARN_S_OK;
}

void request_state_fini(TARN_ENV* env, void* state)
{
    auto* ctx = static_cast<TARN_MAILBOX_REQUEST_CONTEXT*>(state);
    if (ctx->pool != nullptr) {
        elempool_destroy(env, &ctx->pool);
    }
    mailbox_channel_context_fini(env, &ctx->channels);
}

TARN_RESULT request_on_executor_env_created(TARN_ENV*, void* context, TARN_ENV* executor,
                                            std::uint32_t classes, std::uint32_t)
{
    // One executor may serve several classes, so the mask is tested for the WORK bit instead of
    // compared.
    if ((classes & TARN_EXECUTOR_WORK) != 0) {
        context_of(context)->work_env = executor;
    }
    return TARN_S_OK;
}

TARN_RESULT request_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                   TARN_ASYNC_REQUEST**)
{
    TARN_MAILBOX_REQUEST_CONTEXT* ctx = context_of(context);
    // Stays zero if the count cannot be had, and pool_capacity then falls back to the minimum or
    // the configured value.
    std::uint32_t slaves = 0;
    (void)service_call(env, SVC_MAILBOX_GET_SLAVE_COUNT, &slaves);
    const TARN_INI_PARAMS* settings = TarnGetINIParamsEx();
    const std::uint32_t capacity =
        pool_capacity(settings != nullptr ? settings->mailbox_max_request_count : 0, slaves);
    const TARN_RESULT result = mailbox_request_make_pool(env, ctx, capacity);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The pool of the WORK context is made by a job there, so that it is allocated in that
    // environment and not changed from this thread while modules use it.
    return service_call(env, SVC_TASK_POST, &kCreatePoolDesc, std::uintptr_t{capacity},
                        TARN_EXECUTOR_WORK);
}

} // namespace

std::uint32_t mailbox_request_slave(const TARN_MAILBOX_REQUEST* request)
{
    if (request == nullptr) {
        return 0xFFFFFFFFu;
    }
    // Gives the two bytes as they stand in the packet: the station address, or the index for a
    // request by index that job_start has not resolved yet. Null gives a value that no 16-bit
    // address can have.
    return static_cast<std::uint32_t>(request->packet[2] | request->packet[3] << 8);
}

TARN_RESULT mailbox_request_module_entry(TARN_ENV* env, void*)
{
    // The table comes first and the first failure ends the entry, so the later parts are not
    // registered without the services recorded here.
    const TARN_RESULT result = registrar_record_table(env, TARN_MODULE_MAILBOX_REQUEST,
                                                      kRegistrations, std::size(kRegistrations));
    if (TARN_FAILED(result)) {
        return result;
    }
    // The checked forms of the application's requests, their remote forms, then the channels.
    const TARN_RESULT api = mailbox_request_api_entry(env);
    if (TARN_FAILED(api)) {
        return api;
    }
    const TARN_RESULT remote = mailbox_request_remote_entry(env);
    if (TARN_FAILED(remote)) {
        return remote;
    }
    return mailbox_channel_entry(env);
}
