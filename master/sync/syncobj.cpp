// Sync objects (module 0x4E): wait events in the root, cycle sync objects per master
// (syncobj.h).
#include "master/sync/syncobj.h"

#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/os/os.h"
#include "core/os/queue.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/lock/master_lock.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler.h"
#include "runtime/pool/pool.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/tasks_services.h"

#include <atomic>
#include <iterator>

namespace {

TARN_RESULT syncobj_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT syncobj_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request);
TARN_RESULT syncobj_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT syncobj_on_teardown(TARN_ENV* env, void* context);
TARN_RESULT sync_create_event(TARN_ENV* env, void* context, TARN_WAIT_EVENT** event);
TARN_RESULT sync_arm_event(TARN_ENV* env, void* context, TARN_WAIT_EVENT* event,
                           TARN_SYNC_QUEUE** queue);
TARN_RESULT sync_arm_event_on_queue(TARN_ENV* env, void* context, TARN_WAIT_EVENT* event,
                                    TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT sync_wait_event(TARN_ENV* env, void* context, TARN_WAIT_EVENT* event,
                            std::uint32_t timeout);
TARN_RESULT sync_wait_armed(TARN_ENV* env, void* context, TARN_WAIT_EVENT* event,
                            std::uint32_t timeout);
TARN_RESULT sync_signal_event(TARN_ENV* env, void* context, TARN_WAIT_EVENT* event);
TARN_RESULT sync_destroy_event(TARN_ENV* env, void* context, TARN_WAIT_EVENT* event);
TARN_RESULT sync_disarm_event(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT sync_create(TARN_ENV* env, void* context, std::uint32_t reserved,
                        TARN_CYCLE_SYNC** sync);
TARN_RESULT sync_destroy(TARN_ENV* env, void* context, std::uint32_t handle);
TARN_RESULT sync_wait(TARN_ENV* env, void* context, TARN_CYCLE_SYNC* sync, std::uint64_t timeout);
TARN_RESULT sync_reset(TARN_ENV* env, void* context, TARN_CYCLE_SYNC* sync);
TARN_RESULT sync_wake(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);

// Events are made, found, waited for and destroyed in the root, armed in the master that will
// complete the work and signalled from anywhere; cycle sync objects live in master environments.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, syncobj_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, syncobj_on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, syncobj_on_env_destroyed>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_CREATOR_ON_TEARDOWN, syncobj_on_teardown>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_SYNC_CREATE_EVENT, sync_create_event>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_SYNC_ARM_EVENT, sync_arm_event>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYNC_ARM_EVENT_ON_QUEUE, sync_arm_event_on_queue>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYNC_WAIT_EVENT, sync_wait_event>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_SYNC_SIGNAL_EVENT, sync_signal_event>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_SYNC_DESTROY_EVENT, sync_destroy_event>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_SYNC_DISARM_EVENT, sync_disarm_event>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_SYNC_CREATE, sync_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYNC_DESTROY, sync_destroy>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYNC_WAIT, sync_wait>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYNC_RESET, sync_reset>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYNC_WAIT_ARMED, sync_wait_armed>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_SYNC_WAKE, sync_wake>(TARN_ENV_KIND_MASTER),
};

constexpr TARN_TASK_DESC kDisarmTask = {0xFFFF0000u, 0x2000, 0, SVC_SYNC_DISARM_EVENT.id};
constexpr TARN_TASK_DESC kWakeTask = {0xFFFF0000u, 0x2000, 0, SVC_SYNC_WAKE.id};
constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr std::uint64_t kNoLimitNs = ~std::uint64_t{0};
constexpr char kEventsLockName[] = "TARN_SYNC_EVENTS";
constexpr std::uint32_t kLeavePatienceMs = 10000;

struct SyncRoot {
    TARN_ENV* env;
    TARN_ELEMENT_POOL* events;
    // Guards the pool's rings and the events' counts and flags. Held only briefly and never
    // around another lock, so that any thread may take it, whatever master lock it holds; the
    // creator lock, which guards the root's memory, is taken before it where the pool may grow.
    TARN_CRITICAL_SECTION* lock;
    // Never posted to: a master's shutdown waits on it in steps of 1 ms for the threads that
    // leave the master's events.
    TARN_BLOCKING_QUEUE* pause;
};

struct SyncMaster {
    SyncRoot* root;
    TARN_ENV* env;
    TARN_ELEMENT_POOL* syncs;
};

// Holds the creator lock (from the nearest environment that declares it) for one scope; nothing
// is entered where the creator has no lock.
class CreatorLock {
public:
    explicit CreatorLock(TARN_ENV* env)
        : env_(env), entered_(service_call_upward(env, SVC_CREATOR_LOCK) == TARN_S_OK)
    {
    }
    ~CreatorLock()
    {
        if (entered_) {
            service_call_upward(env_, SVC_CREATOR_UNLOCK);
        }
    }
    CreatorLock(const CreatorLock&) = delete;
    CreatorLock& operator=(const CreatorLock&) = delete;

private:
    TARN_ENV* env_;
    bool entered_;
};

class EventsLock {
public:
    explicit EventsLock(const SyncRoot* root) : section_(root->lock)
    {
        TarnEnterCriticalSection(section_);
    }
    ~EventsLock() { TarnLeaveCriticalSection(section_); }
    EventsLock(const EventsLock&) = delete;
    EventsLock& operator=(const EventsLock&) = delete;

private:
    TARN_CRITICAL_SECTION* section_;
};

TARN_ASYNC_REQUEST* load_request(TARN_WAIT_EVENT* event)
{
    return std::atomic_ref<TARN_ASYNC_REQUEST*>(event->request).load(std::memory_order_acquire);
}

void store_request(TARN_WAIT_EVENT* event, TARN_ASYNC_REQUEST* request)
{
    std::atomic_ref<TARN_ASYNC_REQUEST*>(event->request).store(request, std::memory_order_release);
}

bool is_signalled(TARN_WAIT_EVENT* event)
{
    return std::atomic_ref<std::uint8_t>(event->signalled).load(std::memory_order_acquire) != 0;
}

void set_signalled(TARN_WAIT_EVENT* event, std::uint8_t value)
{
    std::atomic_ref<std::uint8_t>(event->signalled).store(value, std::memory_order_release);
}

// An event handle is valid while it is the payload of an element in use of the root's pool and
// has not been destroyed. Under the creator lock.
bool event_valid(const SyncRoot* root, const TARN_WAIT_EVENT* event)
{
    if (root == nullptr || event == nullptr || root->events == nullptr) {
        return false;
    }
    const TARN_ELEMENT_HEADER* head = &root->events->in_use;
    for (const TARN_ELEMENT_HEADER* element = head->next; element != head;
         element = element->next) {
        const auto* payload = reinterpret_cast<const TARN_WAIT_EVENT*>(
            reinterpret_cast<const std::uint8_t*>(element) + TARN_ELEMENT_HEADER_SIZE);
        if (payload == event) {
            return event->destroyed == 0;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// States

TARN_RESULT syncobj_on_env_created(TARN_ENV*, void* context, TARN_ENV* master)
{
    auto* state = static_cast<SyncMaster*>(env_alloc_zeroed(master, sizeof(SyncMaster)));
    if (state == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    state->root = static_cast<SyncRoot*>(context);
    state->env = master;
    TARN_RESULT result = elempool_create(master, &state->syncs, TARN_ELEMENT_POOL_NO_LIMIT,
                                         sizeof(TARN_CYCLE_SYNC), 0);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(master, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SYNCOBJ,
                              static_cast<void*>(state));
    }
    if (TARN_FAILED(result)) {
        if (state->syncs != nullptr) {
            elempool_destroy(master, &state->syncs);
        }
        env_free(master, state);
    }
    return result;
}

TARN_CYCLE_SYNC* payload_of(TARN_ELEMENT_HEADER* element)
{
    return reinterpret_cast<TARN_CYCLE_SYNC*>(reinterpret_cast<std::uint8_t*>(element) +
                                              TARN_ELEMENT_HEADER_SIZE);
}

void take_apart(TARN_ENV* env, TARN_CYCLE_SYNC* sync);

// Marks the object as closing and wakes the thread that runs its queue with a task there; that
// thread takes the object apart once its wait has ended.
TARN_RESULT wake_waiter(TARN_ENV* env, TARN_CYCLE_SYNC* sync)
{
    sync->closing = 1;
    TARN_TASK_NODE* node = nullptr;
    TARN_RESULT result = service_call(env, SVC_SYNCQUEUE_ALLOC_NODE, sync->queue, &kWakeTask,
                                      reinterpret_cast<std::uintptr_t>(sync), &node);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_POST_NODE, node);
        if (TARN_FAILED(result)) {
            service_call(env, SVC_SYNCQUEUE_FREE_NODE, sync->queue, node);
        }
    }
    return result;
}

// The threads that wait on events armed in the master; with wake, each is woken with 0x8041.
std::uint32_t wake_event_waiters(TARN_ENV* env, SyncRoot* root, bool wake = true)
{
    const EventsLock lock(root);
    std::uint32_t count = 0;
    TARN_ELEMENT_HEADER* head = &root->events->in_use;
    for (TARN_ELEMENT_HEADER* item = head->next; item != head; item = item->next) {
        auto* event = reinterpret_cast<TARN_WAIT_EVENT*>(reinterpret_cast<std::uint8_t*>(item) +
                                                         TARN_ELEMENT_HEADER_SIZE);
        if (event->environment != env || event->waiters == 0) {
            continue;
        }
        ++count;
        TARN_ASYNC_REQUEST* request = load_request(event);
        if (wake && request != nullptr) {
            asyncreq_complete(env, request, TARN_E_ABORTED);
        }
    }
    return count;
}

// The objects the application left: taken apart while the executors still run, so that the
// clients' detach walk reaches them. An object a thread waits on is woken and taken apart by that
// thread, which the master's free waits for (its export holds the master's entry). A thread that
// waits on an event armed in this master is woken with 0x8041 as well.
TARN_RESULT syncobj_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                TARN_ASYNC_REQUEST**)
{
    auto* state = static_cast<SyncMaster*>(context);
    if (state == nullptr || state->syncs == nullptr) {
        return TARN_S_OK;
    }
    TARN_ELEMENT_HEADER* head = &state->syncs->in_use;
    TARN_ELEMENT_HEADER* element = head->next;
    while (element != head) {
        TARN_ELEMENT_HEADER* next = element->next;
        TARN_CYCLE_SYNC* sync = payload_of(element);
        if (sync->waiting == 0) {
            take_apart(env, sync);
        } else if (sync->closing == 0) {
            wake_waiter(env, sync);
        }
        element = next;
    }
    if (state->root != nullptr && state->root->events != nullptr) {
        if (wake_event_waiters(env, state->root) != 0) {
            // They run the completion in this master and leave it; the lock is theirs meanwhile.
            std::uint32_t depth = 0;
            const bool left = service_call(env, SVC_MASTER_LOCK_LEAVE_ALL, 0u, &depth) == TARN_S_OK;
            for (std::uint32_t i = 0;
                 i < kLeavePatienceMs && wake_event_waiters(env, state->root, false) != 0; ++i) {
                TARN_MESSAGE* none = nullptr;
                TarnBlockingQueueWait(state->root->pause, &none, 1);
            }
            if (left) {
                service_call(env, SVC_MASTER_LOCK_ENTER_AGAIN, depth);
            }
        }
    }
    return TARN_S_OK;
}

TARN_RESULT syncobj_on_env_destroyed(TARN_ENV* env, void* context)
{
    auto* state = static_cast<SyncMaster*>(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // Handles of objects that are still there must not outlive their records.
    if (state->syncs != nullptr) {
        TARN_ELEMENT_HEADER* head = &state->syncs->in_use;
        for (TARN_ELEMENT_HEADER* element = head->next; element != head; element = element->next) {
            TARN_CYCLE_SYNC* sync = payload_of(element);
            if (sync->registered != 0) {
                service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(sync),
                             TARN_HANDLE_KIND_SYNC_OBJECT);
                sync->registered = 0;
            }
        }
        elempool_destroy(env, &state->syncs);
    }
    // Events armed in this master lose their request, which went with the master's pools.
    if (state->root != nullptr && state->root->events != nullptr) {
        const EventsLock lock(state->root);
        TARN_ELEMENT_HEADER* head = &state->root->events->in_use;
        for (TARN_ELEMENT_HEADER* element = head->next; element != head; element = element->next) {
            auto* event = reinterpret_cast<TARN_WAIT_EVENT*>(
                reinterpret_cast<std::uint8_t*>(element) + TARN_ELEMENT_HEADER_SIZE);
            if (event->environment == env) {
                event->environment = nullptr;
                event->queue = nullptr;
                store_request(event, nullptr);
            }
        }
    }
    service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SYNCOBJ,
                 static_cast<void*>(nullptr));
    env_free(env, state);
    return TARN_S_OK;
}

TARN_RESULT syncobj_on_teardown(TARN_ENV* env, void* context)
{
    auto* root = static_cast<SyncRoot*>(context);
    if (root == nullptr || root->env != env) {
        return TARN_S_OK;
    }
    if (root->events != nullptr) {
        elempool_destroy(env, &root->events);
    }
    TarnDeleteCriticalSection(root->lock);
    TarnBlockingQueueDestroy(root->pause);
    service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SYNCOBJ,
                 static_cast<void*>(nullptr));
    env_free(env, root);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Wait events

TARN_RESULT sync_create_event(TARN_ENV* env, void* context, TARN_WAIT_EVENT** event)
{
    if (event == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* root = static_cast<SyncRoot*>(context);
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const CreatorLock memory(env);
    const EventsLock lock(root);
    void* payload = nullptr;
    const TARN_RESULT result = elempool_get(root->env, root->events, &payload, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* made = static_cast<TARN_WAIT_EVENT*>(payload);
    made->environment = env;
    *event = made;
    return TARN_S_OK;
}

// Binds a new request on the queue (a new one when *queue is null) with the disarm task behind
// it; the event is armed in env on success. Under the creator lock.
TARN_RESULT arm(TARN_ENV* env, TARN_WAIT_EVENT* event, TARN_SYNC_QUEUE** queue)
{
    TARN_ASYNC_REQUEST* record = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, queue, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_ASYNC_REQUEST* handle = nullptr;
    result = asyncreq_set_completion(record, nullptr, 0, &handle);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, handle, &kDisarmTask,
                              reinterpret_cast<std::uintptr_t>(event));
    }
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ASYNCREQ_RELEASE, record);
        return result;
    }
    event->environment = env;
    event->queue = *queue;
    set_signalled(event, 0);
    store_request(event, handle);
    return TARN_S_OK;
}

// Runs body() under the events' lock once the event is known valid (master state as context).
template <typename Body>
TARN_RESULT with_valid_event(void* context, TARN_WAIT_EVENT* event, Body body)
{
    auto* state = static_cast<SyncMaster*>(context);
    if (state == nullptr || state->root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const EventsLock lock(state->root);
    if (!event_valid(state->root, event)) {
        return TARN_E_BAD_OBJECT;
    }
    return body();
}

TARN_RESULT sync_arm_event(TARN_ENV* env, void* context, TARN_WAIT_EVENT* event,
                           TARN_SYNC_QUEUE** queue)
{
    if (queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return with_valid_event(context, event, [&] {
        if (load_request(event) != nullptr) {
            *queue = event->queue;
            return TARN_RESULT{TARN_S_OK};
        }
        return arm(env, event, queue);
    });
}

TARN_RESULT sync_arm_event_on_queue(TARN_ENV* env, void* context, TARN_WAIT_EVENT* event,
                                    TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return with_valid_event(context, event, [&] {
        if (event->waiters != 0) {
            // The waiting thread runs the old request's queue: replacing it would strand that
            // wait.
            return TARN_RESULT{TARN_E_BUSY};
        }
        TARN_ASYNC_REQUEST* old = load_request(event);
        TARN_ENV* old_env = event->environment;
        TARN_SYNC_QUEUE* bound = queue;
        const TARN_RESULT result = arm(env, event, &bound);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (old != nullptr && old_env != nullptr) {
            service_call(old_env, SVC_ASYNCREQ_RELEASE, old);
        }
        *request = load_request(event);
        return TARN_RESULT{TARN_S_OK};
    });
}

TARN_RESULT sync_signal_event(TARN_ENV* env, void*, TARN_WAIT_EVENT* event)
{
    if (event == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    TARN_ASYNC_REQUEST* request = load_request(event);
    if (request == nullptr) {
        return TARN_S_OK;
    }
    return asyncreq_complete(env, request, TARN_S_OK);
}

TARN_RESULT sync_disarm_event(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* event = reinterpret_cast<TARN_WAIT_EVENT*>(argument);
    TARN_ASYNC_REQUEST* request = load_request(event);
    if (request != nullptr) {
        store_request(event, nullptr);
        service_call(env, SVC_ASYNCREQ_RELEASE, request);
    }
    set_signalled(event, 1);
    return TARN_S_OK;
}

// The wait proper: runs the request's queue in the calling thread, holding one level of the
// master lock when with_lock says so (the queue's wait leaves it while it sleeps). Entered with a
// waiter counted, so the record stays; the count is dropped here.
TARN_RESULT wait_counted(SyncRoot* root, TARN_WAIT_EVENT* event, TARN_ENV* armed,
                         TARN_ASYNC_REQUEST* request, std::uint32_t timeout, bool with_lock)
{
    TARN_RESULT result = TARN_S_OK;
    if (with_lock) {
        const TarnMasterLockOneLevel lock(armed);
        result = service_call(armed, SVC_ASYNCREQ_WAIT, request, timeout);
    } else {
        result = service_call(armed, SVC_ASYNCREQ_WAIT, request, timeout);
    }
    const EventsLock lock(root);
    std::atomic_ref<std::uint32_t>(event->waiters).fetch_sub(1);
    if (event->destroyed != 0) {
        if (event->waiters == 0) {
            elempool_put(root->env, root->events, event);
        }
        return TARN_E_ABORTED;
    }
    return result;
}

TARN_RESULT wait_event(TARN_ENV*, SyncRoot* root, TARN_WAIT_EVENT* event, std::uint32_t timeout,
                       bool with_lock)
{
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    TARN_ENV* armed = nullptr;
    TARN_ASYNC_REQUEST* request = nullptr;
    {
        const EventsLock lock(root);
        if (!event_valid(root, event)) {
            return TARN_E_BAD_OBJECT;
        }
        if (event->environment == nullptr) {
            return TARN_E_INVALID_FOR_STATE;
        }
        if (is_signalled(event)) {
            return TARN_S_OK;
        }
        request = load_request(event);
        if (request == nullptr || event->environment == root->env) {
            return TARN_E_CALL_TIMEOUT;
        }
        if (event->waiters != 0) {
            return TARN_E_BUSY;
        }
        armed = event->environment;
        std::atomic_ref<std::uint32_t>(event->waiters).fetch_add(1);
    }
    return wait_counted(root, event, armed, request, timeout, with_lock);
}

TARN_RESULT sync_wait_event(TARN_ENV* env, void* context, TARN_WAIT_EVENT* event,
                            std::uint32_t timeout)
{
    return wait_event(env, static_cast<SyncRoot*>(context), event, timeout, true);
}

TARN_RESULT sync_wait_armed(TARN_ENV* env, void* context, TARN_WAIT_EVENT* event,
                            std::uint32_t timeout)
{
    return wait_event(env, static_cast<SyncRoot*>(context), event, timeout, false);
}

TARN_RESULT sync_destroy_event(TARN_ENV* env, void* context, TARN_WAIT_EVENT* event)
{
    auto* root = static_cast<SyncRoot*>(context);
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const CreatorLock memory(env);
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_ENV* armed = nullptr;
    {
        const EventsLock lock(root);
        if (!event_valid(root, event)) {
            return TARN_E_BAD_OBJECT;
        }
        request = load_request(event);
        if (event->waiters != 0) {
            // The waiting thread runs the request's queue: completing the request wakes it, and
            // it gives the event back when it leaves.
            event->destroyed = 1;
            if (request != nullptr) {
                asyncreq_complete(event->environment, request, TARN_E_ABORTED);
            }
            return TARN_S_OK;
        }
        if (is_signalled(event) || request == nullptr || event->environment == nullptr) {
            armed = nullptr;
        } else {
            armed = event->environment;
            // Counted as a waiter for the pass, so that the event stays and no other thread
            // runs the queue meanwhile.
            std::atomic_ref<std::uint32_t>(event->waiters).fetch_add(1);
        }
    }
    if (armed != nullptr) {
        // One pass without waiting may run a completion that has come; it runs tasks of the
        // queue, so it runs outside the events' lock.
        service_call(armed, SVC_ASYNCREQ_WAIT, request, 0u);
    }
    const EventsLock lock(root);
    if (armed != nullptr) {
        std::atomic_ref<std::uint32_t>(event->waiters).fetch_sub(1);
    }
    if (event->destroyed != 0 || !is_signalled(event)) {
        if (event->destroyed != 0 && event->waiters == 0) {
            elempool_put(root->env, root->events, event);
            return TARN_S_OK;
        }
        return event->destroyed != 0 ? TARN_S_OK : TARN_E_BUSY;
    }
    elempool_put(root->env, root->events, event);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Cycle sync objects

// Runs the object's queue until its client was reported or the time-out passed, with one level of
// the master lock held (left while the queue's wait sleeps).
TARN_RESULT run_queue(TARN_ENV* env, TARN_CYCLE_SYNC* sync, std::uint32_t timeout)
{
    const TarnMasterLockOneLevel lock(env);
    return service_call(env, SVC_SYNCQUEUE_WAIT, sync->queue, timeout,
                        reinterpret_cast<std::uintptr_t>(sync->client),
                        static_cast<std::uint32_t*>(nullptr));
}

// Reads the client's state until check(state) holds, running the queue between reads; the
// error of a read or of a wait ends it.
template <typename Check>
TARN_RESULT await_client(TARN_ENV* env, TARN_CYCLE_SYNC* sync, Check check)
{
    for (;;) {
        std::uint32_t state = 0;
        TARN_RESULT last = TARN_S_OK;
        TARN_RESULT result =
            service_call(env, SVC_EVENTHANDLER_GET_STATUS, sync->client, &state, &last);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (TARN_FAILED(last)) {
            return last;
        }
        if (check(state)) {
            return TARN_S_OK;
        }
        result = run_queue(env, sync, kNoLimit);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
}

// Detaches and frees the client, releases the queue, drops the handle and gives the record back.
void take_apart(TARN_ENV* env, TARN_CYCLE_SYNC* sync)
{
    if (sync->registered != 0) {
        service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(sync),
                     TARN_HANDLE_KIND_SYNC_OBJECT);
        sync->registered = 0;
    }
    if (sync->client != nullptr) {
        std::uint32_t state = 0;
        TARN_RESULT last = TARN_S_OK;
        const TARN_RESULT read =
            service_call(env, SVC_EVENTHANDLER_GET_STATUS, sync->client, &state, &last);
        if (TARN_SUCCEEDED(read) && (state & TARN_EVENT_CLIENT_ATTACHED) != 0) {
            if (service_call(env, SVC_EVENTHANDLER_DETACH, sync->client) == TARN_S_PENDING) {
                await_client(env, sync, [](std::uint32_t word) {
                    return (word & TARN_EVENT_CLIENT_IDLE) != 0;
                });
            }
        }
        service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, sync->client);
        sync->client = nullptr;
    }
    if (sync->queue != nullptr) {
        service_call(env, SVC_SYNCQUEUE_RELEASE, sync->queue);
        sync->queue = nullptr;
    }
    auto* state = static_cast<SyncMaster*>(sync->state);
    elempool_put(env, state->syncs, sync);
}

TARN_RESULT sync_create(TARN_ENV* env, void* context, std::uint32_t, TARN_CYCLE_SYNC** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* state = static_cast<SyncMaster*>(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    void* payload = nullptr;
    TARN_RESULT result = elempool_get(env, state->syncs, &payload, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* sync = static_cast<TARN_CYCLE_SYNC*>(payload);
    sync->state = state;
    result = service_call(env, SVC_SYNCQUEUE_CREATE, TARN_SYNC_QUEUE_CAPACITY, &sync->queue);
    if (TARN_FAILED(result)) {
        sync->queue = nullptr;
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_CREATE_CLIENT, sync->queue, &sync->client);
        if (TARN_FAILED(result)) {
            sync->client = nullptr;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_ADD_FILTER, sync->client,
                              TARN_SYNC_DONE_EVENT_CODE, TARN_SYNC_DONE_EVENT_MASK);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_ATTACH, sync->client);
        if (result == TARN_S_PENDING) {
            // The attach's walk through the executor environments ends by reporting the client
            // on the queue, with the attach's result in the client's status.
            result = run_queue(env, sync, kNoLimit);
            if (TARN_SUCCEEDED(result)) {
                result = await_client(env, sync, [](std::uint32_t word) {
                    return (word & TARN_EVENT_CLIENT_ATTACHED) != 0;
                });
            }
        }
    }
    if (TARN_SUCCEEDED(result)) {
        // An object without a handle could be neither waited on nor destroyed by the
        // application: a failed registration fails the creation.
        result =
            service_call(env, SVC_HANDLE_REGISTER, static_cast<void*>(sync),
                         TARN_HANDLE_KIND_SYNC_OBJECT, static_cast<void*>(env), 0u, &sync->handle);
        sync->registered = TARN_SUCCEEDED(result) ? 1 : 0;
    }
    if (TARN_FAILED(result)) {
        take_apart(env, sync);
        return result;
    }
    *out = sync;
    return TARN_S_OK;
}

TARN_RESULT sync_destroy(TARN_ENV* env, void*, std::uint32_t handle)
{
    void* object = nullptr;
    void* record = nullptr;
    const TARN_RESULT found =
        service_call(env, SVC_HANDLE_LOOKUP_EX, handle, TARN_HANDLE_KIND_SYNC_OBJECT, &object,
                     static_cast<std::uint32_t*>(nullptr), &record);
    if (TARN_FAILED(found)) {
        return found;
    }
    if (object != static_cast<void*>(env)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    auto* sync = static_cast<TARN_CYCLE_SYNC*>(record);
    if (sync->waiting == 0) {
        take_apart(env, sync);
        return TARN_S_OK;
    }
    // Another thread runs the object's queue: it is woken by a task there and takes the object
    // apart itself once its wait has ended. The handle goes now, so that nothing new reaches it.
    service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(sync),
                 TARN_HANDLE_KIND_SYNC_OBJECT);
    sync->registered = 0;
    return wake_waiter(env, sync);
}

TARN_RESULT sync_wake(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* sync = reinterpret_cast<TARN_CYCLE_SYNC*>(argument);
    return service_call(env, SVC_SYNCQUEUE_SET_WORD, sync->queue,
                        reinterpret_cast<std::uintptr_t>(sync->client));
}

std::uint32_t timeout_ms(std::uint64_t ns)
{
    if (ns == kNoLimitNs) {
        return kNoLimit;
    }
    const std::uint64_t ms = ns / 1000000u;
    return ms >= kNoLimit ? kNoLimit - 1 : static_cast<std::uint32_t>(ms);
}

// Runs body() as the one thread that waits on the object; the object taken apart when it was
// destroyed meanwhile.
template <typename Body> TARN_RESULT as_waiter(TARN_ENV* env, TARN_CYCLE_SYNC* sync, Body body)
{
    if (sync == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (sync->closing != 0) {
        return TARN_E_ABORTED;
    }
    if (sync->waiting != 0) {
        return TARN_E_BUSY;
    }
    sync->waiting = 1;
    const TARN_RESULT result = body();
    sync->waiting = 0;
    if (sync->closing != 0) {
        take_apart(env, sync);
        return TARN_E_ABORTED;
    }
    return result;
}

TARN_RESULT sync_wait(TARN_ENV* env, void*, TARN_CYCLE_SYNC* sync, std::uint64_t timeout)
{
    return as_waiter(env, sync, [&] { return run_queue(env, sync, timeout_ms(timeout)); });
}

TARN_RESULT sync_reset(TARN_ENV* env, void*, TARN_CYCLE_SYNC* sync)
{
    return as_waiter(env, sync, [&] {
        while (TARN_SUCCEEDED(run_queue(env, sync, 0)) && sync->closing == 0) {
        }
        return TARN_S_OK;
    });
}

} // namespace

TARN_RESULT syncobj_module_entry(TARN_ENV* env, void*)
{
    auto* root = static_cast<SyncRoot*>(env_alloc_zeroed(env, sizeof(SyncRoot)));
    if (root == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    root->env = env;
    TarnInitializeCriticalSection(&root->lock, kEventsLockName);
    TARN_RESULT result = root->lock != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    if (TARN_SUCCEEDED(result)) {
        result = TarnBlockingQueueCreate(1, 0, &root->pause);
    }
    if (TARN_SUCCEEDED(result)) {
        result = elempool_create(env, &root->events, TARN_ELEMENT_POOL_NO_LIMIT,
                                 sizeof(TARN_WAIT_EVENT), 0);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SYNCOBJ,
                              static_cast<void*>(root));
    }
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_table(env, TARN_MODULE_SYNCOBJ, kRegistrations,
                                        std::size(kRegistrations));
    }
    if (TARN_FAILED(result)) {
        if (root->events != nullptr) {
            elempool_destroy(env, &root->events);
        }
        if (root->lock != nullptr) {
            TarnDeleteCriticalSection(root->lock);
        }
        if (root->pause != nullptr) {
            TarnBlockingQueueDestroy(root->pause);
        }
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SYNCOBJ,
                     static_cast<void*>(nullptr));
        env_free(env, root);
        return result;
    }
    return TARN_S_OK;
}
