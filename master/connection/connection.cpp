// The master's link to its adapters: attach and detach one adapter, connect, disconnect and
// detach every channel, through the router's channels, with the status bits 0x08 to 0x40.
//
// Every attach or detach is a call of its own (a record with its queue and outcome): it starts
// the router's work on a sync queue and hangs its completion task behind the router's request;
// the completion sets the status bits, and the task behind that change reports the call's end into
// its queue, the master environment as the word of the caller's queue. A caller without a queue
// gets a private one, which it runs in its own thread until its own call has ended; so do the
// attaches of a connect. Calls that overlap each hear of their own end.
#include "master/connection/connection.h"

#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/registrar/registrar.h"
#include "master/instance/master.h"
#include "master/status/masterstatus_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/stepjob/stepjob.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/threads/threads.h"
#include "transport/router/router_services.h"

#include <iterator>

namespace {

TARN_RESULT master_attach(TARN_ENV* env, void* context, const char* name, TARN_SYNC_QUEUE* queue);
TARN_RESULT master_attach_wide(TARN_ENV* env, void* context, const char16_t* name,
                               TARN_SYNC_QUEUE* queue);
TARN_RESULT master_attach_api(TARN_ENV* env, void* context, const char* name, TARN_HANDLE queue);
TARN_RESULT master_attach_w_api(TARN_ENV* env, void* context, const char16_t* name,
                                TARN_HANDLE queue);
TARN_RESULT master_detach(TARN_ENV* env, void* context, const char* name, TARN_SYNC_QUEUE* queue);
TARN_RESULT master_detach_wide(TARN_ENV* env, void* context, const char16_t* name,
                               TARN_SYNC_QUEUE* queue);
TARN_RESULT master_detach_api(TARN_ENV* env, void* context, const char* name, TARN_HANDLE queue);
TARN_RESULT master_detach_w_api(TARN_ENV* env, void* context, const char16_t* name,
                                TARN_HANDLE queue);
TARN_RESULT master_connect(TARN_ENV* env, void* context, std::uint32_t mode,
                           const char16_t* primary, const char16_t* secondary);
TARN_RESULT master_disconnect(TARN_ENV* env, void* context);
TARN_RESULT master_detach_all(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request);
TARN_RESULT master_is_connected(TARN_ENV* env, void* context, std::uint8_t* connected);
TARN_RESULT master_is_configured(TARN_ENV* env, void* context, std::uint8_t* configured);
TARN_RESULT master_attach_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT master_detach_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT master_link_settled(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT master_detach_all_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                                   std::uintptr_t argument);
TarnStep detach_all_next(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep detach_all_settle(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep detach_all_end(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_MASTER_ATTACH, master_attach>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_ATTACH_WIDE, master_attach_wide>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_ATTACH_API, master_attach_api>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_ATTACH_W, master_attach_w_api>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_DETACH, master_detach>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_DETACH_WIDE, master_detach_wide>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_DETACH_API, master_detach_api>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_DETACH_W, master_detach_w_api>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_CONNECT, master_connect>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_DISCONNECT, master_disconnect>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_DETACH_ALL, master_detach_all>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_IS_CONNECTED, master_is_connected>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_IS_CONFIGURED, master_is_configured>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_ATTACH_DONE, master_attach_done>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_DETACH_DONE, master_detach_done>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_LINK_SETTLED, master_link_settled>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_DETACH_ALL_STEP, master_detach_all_step>(TARN_ENV_KIND_MASTER),
};

constexpr std::uint32_t kLinkPriority = 0x2000;
constexpr TARN_TASK_DESC kAttachDoneDesc = {TARN_EXECUTOR_ANY, kLinkPriority, 0,
                                            SVC_MASTER_ATTACH_DONE.id};
constexpr TARN_TASK_DESC kDetachDoneDesc = {TARN_EXECUTOR_ANY, kLinkPriority, 0,
                                            SVC_MASTER_DETACH_DONE.id};
constexpr TARN_TASK_DESC kSettledDesc = {TARN_EXECUTOR_ANY, kLinkPriority, 0,
                                         SVC_MASTER_LINK_SETTLED.id};
constexpr TARN_TASK_DESC kDetachAllStepDesc = {TARN_EXECUTOR_ANY, kLinkPriority, 0,
                                               SVC_MASTER_DETACH_ALL_STEP.id};

// Events of module 3 that the link raises (their texts are the master module's).
constexpr std::uint32_t kEventStopStarted = 0x40030019;
constexpr std::uint32_t kEventStopDone = 0x4003001A;
constexpr std::uint32_t kEventStartStarted = 0x4003001B;
constexpr std::uint32_t kEventStartDone = 0x4003001C;

constexpr std::uint32_t kPrivateQueueCapacity = 50;
constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;

TARN_MASTER_DESCRIPTOR* descriptor_of(void* context)
{
    return static_cast<TARN_MASTER_DESCRIPTOR*>(context);
}

void raise(TARN_ENV* env, std::uint32_t code)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, 0u, 0u, 0u);
}

TARN_RESULT platform_kind(TARN_ENV* env, std::uint32_t* kind)
{
    return service_call_upward(env, SVC_THREADS_GET_PLATFORM_KIND, kind);
}

TARN_RESULT peek_status(TARN_ENV* env, std::uint32_t* status)
{
    return service_call(env, SVC_MASTERSTATUS_PEEK, status, static_cast<TARN_RESULT*>(nullptr));
}

// A status change that nobody waits for: its request runs on the queue and releases itself.
TARN_RESULT set_status(TARN_ENV* env, std::uint32_t bits, std::uint32_t mask, TARN_RESULT code,
                       TARN_SYNC_QUEUE* queue)
{
    return service_call(env, SVC_MASTERSTATUS_SET, bits, mask, code, queue,
                        static_cast<TARN_ASYNC_REQUEST**>(nullptr));
}

// The private queue of a caller without one, released whatever path the call leaves by.
class PrivateQueue {
public:
    explicit PrivateQueue(TARN_ENV* env) : env_(env) {}
    ~PrivateQueue()
    {
        if (queue_ != nullptr) {
            service_call(env_, SVC_SYNCQUEUE_RELEASE, queue_);
        }
    }
    PrivateQueue(const PrivateQueue&) = delete;
    PrivateQueue& operator=(const PrivateQueue&) = delete;
    TARN_RESULT create()
    {
        return service_call(env_, SVC_SYNCQUEUE_CREATE, kPrivateQueueCapacity, &queue_);
    }
    TARN_SYNC_QUEUE* get() const { return queue_; }

private:
    TARN_ENV* env_;
    TARN_SYNC_QUEUE* queue_ = nullptr;
};

// Runs the queue in this thread until a task reports the master environment on it.
TARN_RESULT wait_for_master(TARN_ENV* env, TARN_SYNC_QUEUE* queue)
{
    return service_call(env, SVC_SYNCQUEUE_WAIT, queue, kNoLimit,
                        reinterpret_cast<std::uintptr_t>(env),
                        static_cast<std::uint32_t*>(nullptr));
}

// One attach or detach: its queue, its outcome and the router's request it waits for. Each call
// has its own, so that calls that overlap (on other threads, or on one queue) each hear of their
// own end. A caller that waits for the call itself (on a private queue) owns the record and
// hears of the end as the record's address; otherwise the queue's word is the master environment
// and the settling task frees the record.
struct LinkCall {
    TARN_SYNC_QUEUE* queue;
    TARN_ASYNC_REQUEST* router;
    TARN_RESULT result;
    bool waited; // the caller waits for the record and frees it
};

// The word that tells a waiting caller its call has ended.
std::uintptr_t end_word(TARN_ENV* env, const LinkCall* call)
{
    return call->waited ? reinterpret_cast<std::uintptr_t>(call)
                        : reinterpret_cast<std::uintptr_t>(env);
}

// The call's end reported into its queue; a record nobody waits for goes with it.
void report_end(TARN_ENV* env, LinkCall* call)
{
    service_call(env, SVC_SYNCQUEUE_SET_WORD, call->queue, end_word(env, call));
    if (!call->waited) {
        env_free(env, call);
    }
}

// The caller's queue, or a private one on the executor-thread platform. 0x8002 without a queue on
// the polled platform, where nobody could run a private one.
TARN_RESULT choose_queue(TARN_ENV* env, TARN_SYNC_QUEUE** queue, PrivateQueue* own)
{
    std::uint32_t kind = 0;
    TARN_RESULT result = platform_kind(env, &kind);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (*queue != nullptr) {
        return TARN_S_OK;
    }
    if (kind == TARN_PLATFORM_POLLED) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    result = own->create();
    *queue = own->get();
    return result;
}

// The channel count of the master environment's table.
TARN_RESULT channel_count(TARN_ENV* env, std::uint32_t* count)
{
    *count = 0;
    return service_call(env, SVC_ROUTER_GET_CHANNEL_COUNT, count);
}

// The sync queue that a handle of kind 2 stands for.
TARN_RESULT queue_of(TARN_ENV* env, TARN_HANDLE handle, TARN_SYNC_QUEUE** queue)
{
    void* record = nullptr;
    const TARN_RESULT result = service_call_upward(
        env, SVC_HANDLE_LOOKUP_EX, handle, TARN_HANDLE_KIND_SYNC_QUEUE,
        static_cast<void**>(nullptr), static_cast<std::uint32_t*>(nullptr), &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    *queue = static_cast<TARN_SYNC_QUEUE*>(record);
    return record != nullptr ? TARN_S_OK : TARN_E_BAD_OBJECT;
}

// ---------------------------------------------------------------------------------------------
// Attach and detach

// What tells an attach from a detach: its pending bit and counter, its completion task and the
// event raised when it starts (0: none).
struct LinkChange {
    std::uint32_t pending_bit;
    std::uint32_t TARN_MASTER_DESCRIPTOR::*pending;
    const TARN_TASK_DESC* done;
    std::uint32_t started_event;
};

constexpr LinkChange kAttach = {TARN_LINK_ATTACH_PENDING, &TARN_MASTER_DESCRIPTOR::pending_attaches,
                                &kAttachDoneDesc, 0};
constexpr LinkChange kDetach = {TARN_LINK_DETACH_PENDING, &TARN_MASTER_DESCRIPTOR::pending_detaches,
                                &kDetachDoneDesc, kEventStopStarted};

// One attach or detach: its pending bit set, the router's work started on the queue with the
// completion behind it. start(queue, &request) asks the router. With kept given the caller waits
// for the call itself: *kept receives the record, which reports its address into the queue when
// the call has ended and which the caller frees (nothing is kept when the call fails at once).
template <typename Start>
TARN_RESULT begin_change(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master, TARN_SYNC_QUEUE* queue,
                         const LinkChange& change, Start start, LinkCall** kept)
{
    if (change.started_event != 0) {
        raise(env, change.started_event);
    }
    auto* call = static_cast<LinkCall*>(env_alloc_zeroed(env, sizeof(LinkCall)));
    if (call == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    call->queue = queue;
    call->waited = kept != nullptr;
    master->last_result = TARN_S_OK;
    TARN_RESULT result = set_status(env, change.pending_bit, change.pending_bit, TARN_S_OK, queue);
    if (TARN_FAILED(result)) {
        env_free(env, call);
        return result;
    }
    std::uint32_t& pending = master->*change.pending;
    result = start(queue, &call->router);
    if (TARN_SUCCEEDED(result)) {
        ++pending;
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, call->router, change.done,
                              reinterpret_cast<std::uintptr_t>(call));
        if (TARN_FAILED(result)) {
            // Nothing will settle this change: it counts no more.
            --pending;
        }
    }
    if (TARN_FAILED(result)) {
        env_free(env, call);
        // A change the router refused (an adapter it cannot open, or one that is no channel) is
        // not pending: the bit goes again unless another change still is, and the refusal is the
        // stored result.
        master->last_result = result;
        set_status(env, 0, pending == 0 ? change.pending_bit : 0u, result, queue);
        // The status changes run on the queue: a waiting caller lets them through before it
        // answers (a refresh reports the master on the queue after them).
        if (kept != nullptr && TARN_SUCCEEDED(service_call(env, SVC_MASTERSTATUS_REFRESH, queue))) {
            wait_for_master(env, queue);
        }
        return result;
    }
    if (kept != nullptr) {
        *kept = call;
    }
    return TARN_S_PENDING;
}

// Runs the queue until the call has ended; its outcome, and the record is freed.
TARN_RESULT end_of(TARN_ENV* env, TARN_SYNC_QUEUE* queue, LinkCall* call)
{
    TARN_RESULT result =
        service_call(env, SVC_SYNCQUEUE_WAIT, queue, kNoLimit,
                     reinterpret_cast<std::uintptr_t>(call), static_cast<std::uint32_t*>(nullptr));
    if (TARN_SUCCEEDED(result)) {
        result = call->result;
    }
    env_free(env, call);
    return result;
}

template <typename Start>
TARN_RESULT change_link(TARN_ENV* env, void* context, bool named, TARN_SYNC_QUEUE* queue,
                        const LinkChange& change, Start start)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    if (master == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (!named) {
        return TARN_E_INVALID_POINTER;
    }
    const bool waits = queue == nullptr;
    PrivateQueue own(env);
    TARN_RESULT result = choose_queue(env, &queue, &own);
    if (TARN_FAILED(result)) {
        return result;
    }
    LinkCall* call = nullptr;
    result = begin_change(env, master, queue, change, start, waits ? &call : nullptr);
    if (!waits || call == nullptr) {
        return result;
    }
    return end_of(env, queue, call);
}

template <typename Char, auto RouterAttach>
TARN_RESULT attach(TARN_ENV* env, void* context, const Char* name, TARN_SYNC_QUEUE* queue)
{
    return change_link(env, context, name != nullptr, queue, kAttach,
                       [&](TARN_SYNC_QUEUE* on, TARN_ASYNC_REQUEST** request) {
                           std::uint32_t index = 0;
                           return service_call(env, RouterAttach, name, &index, on, request);
                       });
}

template <typename Char, auto RouterDetach>
TARN_RESULT detach(TARN_ENV* env, void* context, const Char* name, TARN_SYNC_QUEUE* queue)
{
    return change_link(env, context, name != nullptr, queue, kDetach,
                       [&](TARN_SYNC_QUEUE* on, TARN_ASYNC_REQUEST** request) {
                           return service_call(env, RouterDetach, name, on, request);
                       });
}

TARN_RESULT master_attach(TARN_ENV* env, void* context, const char* name, TARN_SYNC_QUEUE* queue)
{
    return attach<char, SVC_ROUTER_ATTACH_ADAPTER>(env, context, name, queue);
}

TARN_RESULT master_attach_wide(TARN_ENV* env, void* context, const char16_t* name,
                               TARN_SYNC_QUEUE* queue)
{
    return attach<char16_t, SVC_ROUTER_ATTACH_ADAPTER_W>(env, context, name, queue);
}

TARN_RESULT master_detach(TARN_ENV* env, void* context, const char* name, TARN_SYNC_QUEUE* queue)
{
    return detach<char, SVC_ROUTER_DETACH_ADAPTER>(env, context, name, queue);
}

TARN_RESULT master_detach_wide(TARN_ENV* env, void* context, const char16_t* name,
                               TARN_SYNC_QUEUE* queue)
{
    return detach<char16_t, SVC_ROUTER_DETACH_ADAPTER_W>(env, context, name, queue);
}

template <typename Char, auto Core>
TARN_RESULT through_handle(TARN_ENV* env, const Char* name, TARN_HANDLE handle)
{
    TARN_SYNC_QUEUE* queue = nullptr;
    const TARN_RESULT result = queue_of(env, handle, &queue);
    return TARN_FAILED(result) ? result : service_call(env, Core, name, queue);
}

TARN_RESULT master_attach_api(TARN_ENV* env, void*, const char* name, TARN_HANDLE queue)
{
    return through_handle<char, SVC_MASTER_ATTACH>(env, name, queue);
}

TARN_RESULT master_attach_w_api(TARN_ENV* env, void*, const char16_t* name, TARN_HANDLE queue)
{
    return through_handle<char16_t, SVC_MASTER_ATTACH_WIDE>(env, name, queue);
}

TARN_RESULT master_detach_api(TARN_ENV* env, void*, const char* name, TARN_HANDLE queue)
{
    return through_handle<char, SVC_MASTER_DETACH>(env, name, queue);
}

TARN_RESULT master_detach_w_api(TARN_ENV* env, void*, const char16_t* name, TARN_HANDLE queue)
{
    return through_handle<char16_t, SVC_MASTER_DETACH_WIDE>(env, name, queue);
}

// Hangs the settling task behind the status change; without a change to wait for (it could not
// be made) the caller is told at once.
void settle_after(TARN_ENV* env, LinkCall* call, std::uint32_t bits, std::uint32_t mask,
                  TARN_RESULT code)
{
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result =
        service_call(env, SVC_MASTERSTATUS_SET, bits, mask, code, call->queue, &request);
    if (result == TARN_S_PENDING && request != nullptr) {
        call->router = request;
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &kSettledDesc,
                              reinterpret_cast<std::uintptr_t>(call));
        if (TARN_SUCCEEDED(result)) {
            return;
        }
    }
    if (request != nullptr) {
        asyncreq_fire_completion(env, request);
    }
    call->router = nullptr;
    service_call_task(env, SVC_MASTER_LINK_SETTLED.id, TARN_S_OK,
                      reinterpret_cast<std::uintptr_t>(call));
}

// The end of one attach or detach: the router's outcome taken and its request fired, the change
// pending no more, the outcome stored and the channels counted. False when the table cannot be
// read: the bits stay as they are, but the caller has been told at once, not left waiting.
bool change_ended(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master, LinkCall* call,
                  const LinkChange& change, TARN_RESULT* result, std::uint32_t* count)
{
    *result = TARN_S_OK;
    asyncreq_get_result(call->router, result);
    asyncreq_fire_completion(env, call->router);
    call->router = nullptr;
    std::uint32_t& pending = master->*change.pending;
    if (pending > 0) {
        --pending;
    }
    call->result = *result;
    master->last_result = *result;
    const TARN_RESULT counted = channel_count(env, count);
    if (TARN_FAILED(counted)) {
        call->result = counted;
        master->last_result = counted;
        report_end(env, call);
        return false;
    }
    return true;
}

TARN_RESULT master_attach_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    auto* call = reinterpret_cast<LinkCall*>(argument);
    TARN_RESULT result = TARN_S_OK;
    std::uint32_t count = 0;
    if (change_ended(env, master, call, kAttach, &result, &count)) {
        const std::uint32_t mask = (master->pending_attaches == 0 ? TARN_LINK_ATTACH_PENDING : 0u) |
                                   (count > 0 ? TARN_LINK_CONNECTED | TARN_LINK_NO_CHANNEL : 0u);
        settle_after(env, call, count > 0 ? TARN_LINK_CONNECTED : 0u, mask, result);
    }
    raise(env, kEventStartDone);
    return TARN_S_OK;
}

TARN_RESULT master_detach_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    auto* call = reinterpret_cast<LinkCall*>(argument);
    TARN_RESULT result = TARN_S_OK;
    std::uint32_t count = 0;
    if (change_ended(env, master, call, kDetach, &result, &count)) {
        // A detach that failed is over as well: its pending bit goes with the last one, and its
        // error is the stored result.
        const bool none = TARN_SUCCEEDED(result) && count == 0;
        const std::uint32_t mask = (master->pending_detaches == 0 ? TARN_LINK_DETACH_PENDING : 0u) |
                                   (none ? TARN_LINK_CONNECTED | TARN_LINK_NO_CHANNEL : 0u);
        settle_after(env, call, none ? TARN_LINK_NO_CHANNEL : 0u, mask, result);
    }
    raise(env, kEventStopDone);
    return TARN_S_OK;
}

TARN_RESULT master_link_settled(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    auto* call = reinterpret_cast<LinkCall*>(argument);
    if (call->router != nullptr) {
        asyncreq_fire_completion(env, call->router);
        call->router = nullptr;
    }
    // The timer follows the new link before the caller hears of it; a timer that cannot start
    // is the call's outcome.
    const TARN_RESULT timer = connection_update_offline_timer(env, master);
    if (TARN_FAILED(timer) && TARN_SUCCEEDED(call->result)) {
        call->result = timer;
    }
    report_end(env, call);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Connect and disconnect

bool empty(const char16_t* name)
{
    return name == nullptr || name[0] == 0;
}

// An attach of the connect, on the connect's queue, waited for as a call of its own.
TARN_RESULT attach_and_wait(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master, const char16_t* name,
                            TARN_SYNC_QUEUE* queue)
{
    LinkCall* call = nullptr;
    const TARN_RESULT result = begin_change(
        env, master, queue, kAttach,
        [&](TARN_SYNC_QUEUE* on, TARN_ASYNC_REQUEST** request) {
            std::uint32_t index = 0;
            return service_call(env, SVC_ROUTER_ATTACH_ADAPTER_W, name, &index, on, request);
        },
        &call);
    return call == nullptr ? result : end_of(env, queue, call);
}

// The queue the calling thread's tasks are redirected to, or none (TarnConnectMaster makes one for
// the connect of its caller).
TARN_SYNC_QUEUE* redirect_queue(TARN_ENV* env)
{
    TARN_SYNC_QUEUE* mine = nullptr;
    if (TARN_FAILED(service_call(env, SVC_TASK_SWAP_SYNCQUEUE,
                                 static_cast<TARN_SYNC_QUEUE*>(nullptr), &mine))) {
        return nullptr;
    }
    TARN_SYNC_QUEUE* none = nullptr;
    service_call(env, SVC_TASK_SWAP_SYNCQUEUE, mine, &none);
    return mine;
}

TARN_RESULT master_connect(TARN_ENV* env, void* context, std::uint32_t mode,
                           const char16_t* primary, const char16_t* secondary)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    if (master == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (empty(primary) || (mode == 1 && empty(secondary))) {
        return TARN_E_INVALID_POINTER;
    }
    raise(env, kEventStartStarted);
    std::uint32_t status = 0;
    TARN_RESULT result = peek_status(env, &status);
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((status & TARN_LINK_CONNECTED) != 0) {
        return TARN_E_ALREADY_CONNECTED;
    }
    TARN_SYNC_QUEUE* queue = redirect_queue(env);
    if (queue == nullptr) {
        queue = master->message_queue;
    }
    if (queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    result = attach_and_wait(env, master, primary, queue);
    if (TARN_FAILED(result) || mode != 1) {
        return result;
    }
    result = attach_and_wait(env, master, secondary, queue);
    if (TARN_FAILED(result)) {
        // Both adapters or none: the primary goes again, and the secondary's failure is the
        // answer.
        service_call(env, SVC_MASTER_DETACH_WIDE, primary, static_cast<TARN_SYNC_QUEUE*>(nullptr));
    }
    return result;
}

TARN_RESULT master_disconnect(TARN_ENV* env, void* context)
{
    if (descriptor_of(context) == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    std::uint32_t status = 0;
    TARN_RESULT result = peek_status(env, &status);
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((status & TARN_LINK_CYCLIC) != 0) {
        return TARN_E_ALREADY_STARTED;
    }
    if ((status & TARN_LINK_CONNECTED) == 0) {
        return TARN_E_NOT_CONNECTED;
    }
    std::uint32_t kind = 0;
    result = platform_kind(env, &kind);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (kind == TARN_PLATFORM_POLLED) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    PrivateQueue own(env);
    result = own.create();
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    result = service_call(env, SVC_MASTER_DETACH_ALL, own.get(), &request);
    if (TARN_FAILED(result) || request == nullptr) {
        return TARN_FAILED(result) ? result : TARN_E_GENERAL;
    }
    result = service_call(env, SVC_SYNCQUEUE_WAIT, own.get(), kNoLimit,
                          reinterpret_cast<std::uintptr_t>(request),
                          static_cast<std::uint32_t*>(nullptr));
    TARN_RESULT outcome = result;
    if (TARN_SUCCEEDED(result)) {
        asyncreq_get_result(request, &outcome);
    }
    asyncreq_fire_completion(env, request);
    return outcome;
}

TARN_RESULT master_detach_all(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    if (master == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    master->detach_all_queue = queue;
    set_status(env, TARN_LINK_DETACH_PENDING, TARN_LINK_DETACH_PENDING | TARN_LINK_NO_CHANNEL,
               TARN_S_OK, queue);
    const auto incoming = reinterpret_cast<std::uintptr_t>(*request);
    return service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kDetachAllStepDesc, incoming,
                        &master->detach_all_request);
}

// Detaching every channel is one step job on the master's descriptor: the last channel first
// until none is left, then the status word, then the end. The chain's task binds it behind the
// caller's request and drives it on after every request it waits for. A failure (of the incoming
// request, a channel's detach or the count) skips the channels left: the status word takes the
// failure as its result, and the end reports it.
TarnStep detach_all_next(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    std::uint32_t count = 0;
    TARN_RESULT result = channel_count(env, &count);
    if (TARN_FAILED(result) || count == 0) {
        master->detach_all_result = result;
        return {detach_all_settle};
    }
    TARN_ASYNC_REQUEST* detached = nullptr;
    result = service_call(env, SVC_ROUTER_DETACH_CHANNEL, count - 1, master->detach_all_queue,
                          &detached);
    if (TARN_FAILED(result)) {
        master->detach_all_result = result;
        return {detach_all_settle};
    }
    stepjob_await(job, detached);
    return {detach_all_next};
}

// Also the error step of the channels' part: the failure becomes the outcome.
TarnStep detach_all_settle(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    if (TARN_FAILED(job->result)) {
        master->detach_all_result = job->result;
        job->result = TARN_S_OK;
    }
    job->error_step = detach_all_end;
    TARN_ASYNC_REQUEST* changed = nullptr;
    const TARN_RESULT set =
        service_call(env, SVC_MASTERSTATUS_SET, TARN_LINK_NO_CHANNEL,
                     TARN_LINK_ATTACH_PENDING | TARN_LINK_CONNECTED | TARN_LINK_DETACH_PENDING |
                         TARN_LINK_NO_CHANNEL,
                     master->detach_all_result, master->detach_all_queue, &changed);
    if (set == TARN_S_PENDING && changed != nullptr) {
        stepjob_await(job, changed);
    } else if (changed != nullptr) {
        asyncreq_fire_completion(env, changed);
    }
    return {detach_all_end};
}

// Also the error step of the status word: its failure is the outcome unless the channels failed.
TarnStep detach_all_end(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    if (TARN_FAILED(job->result) && TARN_SUCCEEDED(master->detach_all_result)) {
        master->detach_all_result = job->result;
    }
    connection_update_offline_timer(env, master);
    // The caller's request completes before the event is raised.
    TARN_ASYNC_REQUEST* done = master->detach_all_request;
    master->detach_all_request = nullptr;
    asyncreq_complete(env, done, master->detach_all_result);
    raise(env, kEventStopDone);
    job->result = master->detach_all_result;
    return {};
}

TARN_RESULT master_detach_all_step(TARN_RESULT, TARN_ENV* env, void* context,
                                   std::uintptr_t argument)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    TARN_STEP_JOB* job = &master->detach_all_job;
    if (!stepjob_running(job)) {
        // Run by the chain behind the caller's request, which the job consumes first.
        master->detach_all_result = TARN_S_OK;
        if (master->shutdown_request != nullptr) {
            // The shutdown's detach marks the status word as a caller's detach of every channel
            // does. Every module has begun its shutdown by now: the change goes to the master's
            // copy at once and meets no RT on its way.
            set_status(env, TARN_LINK_DETACH_PENDING,
                       TARN_LINK_DETACH_PENDING | TARN_LINK_NO_CHANNEL, TARN_S_OK,
                       master->detach_all_queue);
        }
        stepjob_bind(job, detach_all_next, master->detach_all_queue,
                     reinterpret_cast<TARN_ASYNC_REQUEST*>(argument), nullptr);
        job->error_step = detach_all_settle;
    }
    const TARN_RESULT driven = stepjob_continue(env, job, master, &kDetachAllStepDesc, 0);
    return driven == TARN_S_PENDING ? TARN_S_PENDING : TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Queries

TARN_RESULT status_bit(TARN_ENV* env, std::uint32_t bit, std::uint8_t* out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::uint32_t status = 0;
    const TARN_RESULT result = peek_status(env, &status);
    if (TARN_FAILED(result)) {
        return result;
    }
    *out = (status & bit) != 0 ? 1 : 0;
    return TARN_S_OK;
}

TARN_RESULT master_is_connected(TARN_ENV* env, void*, std::uint8_t* connected)
{
    return status_bit(env, TARN_LINK_CONNECTED, connected);
}

TARN_RESULT master_is_configured(TARN_ENV* env, void*, std::uint8_t* configured)
{
    return status_bit(env, TARN_LINK_CONFIGURED, configured);
}

} // namespace

TARN_RESULT connection_record_link(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_MASTER, kRegistrations,
                                  std::size(kRegistrations));
}

TARN_RESULT connection_module_entry(TARN_ENV* env, void*)
{
    TARN_RESULT result = connection_record_link(env);
    if (TARN_SUCCEEDED(result)) {
        result = connection_record_offline(env);
    }
    if (TARN_SUCCEEDED(result)) {
        result = connection_record_info(env);
    }
    if (TARN_SUCCEEDED(result)) {
        result = connection_record_remote(env);
    }
    return result;
}
