// Sync queues: records in per-environment pools, the runner that executes a queue's tasks in the
// waiting thread, the waits, the cache of released queues, and the API handle table.
#include "runtime/syncqueue/syncqueue.h"

#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/memory/heap.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/iodev/iodev_message.h"
#include "runtime/iodev/iodev_reply.h"
#include "runtime/pool/pool.h"
#include "runtime/syncqueue/syncqueue_internal.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/tasks.h"

#include <atomic>
#include <cstring>
#include <iterator>

namespace {

struct SyncState;

TARN_RESULT syncqueue_create(TARN_ENV* env, void* context, std::uint32_t capacity,
                             TARN_SYNC_QUEUE** queue);
TARN_RESULT syncqueue_alloc_node(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 const TARN_TASK_DESC* desc, std::uintptr_t argument,
                                 TARN_TASK_NODE** node);
TARN_RESULT syncqueue_free_node(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_TASK_NODE* node);
TARN_RESULT syncqueue_process(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              std::uint32_t timeout, std::uintptr_t* word, std::uint32_t* elapsed);
TARN_RESULT syncqueue_wait(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           std::uint32_t timeout, std::uintptr_t awaited, std::uint32_t* elapsed);
TARN_RESULT syncqueue_wait_handle(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  std::uint32_t timeout, std::uintptr_t* word);
TARN_RESULT syncqueue_set_word(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                               std::uintptr_t word);
TARN_RESULT syncqueue_release(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue);
TARN_RESULT syncqueue_destroy_handle(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue);
TARN_RESULT syncqueue_get_capacity(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   std::uint32_t* capacity);
TARN_RESULT syncqueue_create_handle(TARN_ENV* env, void* context, std::uint32_t capacity,
                                    TARN_SYNC_QUEUE** queue);
TARN_RESULT syncqueue_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master_env);
TARN_RESULT syncqueue_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                              std::uint32_t class_mask, std::uint32_t key);
TARN_RESULT syncqueue_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT syncqueue_on_env_leaving(TARN_ENV* env, void* context);
TARN_RESULT syncqueue_on_teardown(TARN_ENV* env, void* context);
TARN_RESULT syncqueue_remote_create(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT syncqueue_remote_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                                     std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT syncqueue_remote_wait(TARN_ENV* env, void* context, std::uint32_t header,
                                  std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT syncqueue_on_iodev_poll(TARN_ENV* env, void* context);
TARN_RESULT syncqueue_on_master_leaving_remote(TARN_ENV* env, void* context);

constexpr std::uint32_t kForever = 0xFFFFFFFFu;

// Runs ahead of the master lock's own destruction handler, which leaves the destruction's entry
// and deletes the lock.
constexpr std::uint8_t kLeaveLockPriority = 200;
// The remote waits are polled after the server's own poll has served the request of this poll,
// whatever the order of the modules, so that the poll that brings a wait is its first pass.
constexpr std::uint8_t kRemotePollPriority = 100;
// A master's state goes after the other modules' handlers of the master's destruction, which still
// free and release what they hold of sync queues; the master's nodes left on the application's
// queues are dropped then, when nothing but freed records can refer to them. It stays ahead of the
// registrar's own handler (62).
constexpr std::uint8_t kDropPriority = 100;
// Pending remote waits are answered while the IO-device server still stands: ahead of its own
// handler of the master's destruction.
constexpr std::uint8_t kAnswerRemotePriority = 150;

// What the module records: queues are made, run and waited on in master environments, released
// and freed from there and from the root, and handled through the API in the root; the hooks set
// up and drop each environment's state.
constexpr TARN_ENV_KIND_MASK kRootAndMaster = TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER;
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_SYNCQUEUE_CREATE, syncqueue_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYNCQUEUE_ALLOC_NODE, syncqueue_alloc_node>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYNCQUEUE_FREE_NODE, syncqueue_free_node>(kRootAndMaster),
    registrar_implement<SVC_SYNCQUEUE_PROCESS, syncqueue_process>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYNCQUEUE_WAIT, syncqueue_wait>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYNCQUEUE_WAIT_HANDLE, syncqueue_wait_handle>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_SYNCQUEUE_SET_WORD, syncqueue_set_word>(kRootAndMaster),
    registrar_implement<SVC_SYNCQUEUE_RELEASE, syncqueue_release>(kRootAndMaster),
    registrar_implement<SVC_SYNCQUEUE_DESTROY_HANDLE, syncqueue_destroy_handle>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_SYNCQUEUE_GET_CAPACITY, syncqueue_get_capacity>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYNCQUEUE_CREATE_HANDLE, syncqueue_create_handle>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, syncqueue_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, syncqueue_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, syncqueue_on_env_leaving>(TARN_ENV_KIND_MASTER,
                                                                           kLeaveLockPriority),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, syncqueue_on_env_destroyed>(TARN_ENV_KIND_MASTER,
                                                                             kDropPriority),
    registrar_hook<SVC_CREATOR_ON_TEARDOWN, syncqueue_on_teardown>(TARN_ENV_KIND_ROOT),
    registrar_remote<SVC_SYNCQUEUE_REMOTE_CREATE, syncqueue_remote_create>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SYNCQUEUE_REMOTE_DESTROY, syncqueue_remote_destroy>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SYNCQUEUE_REMOTE_WAIT, syncqueue_remote_wait>(TARN_ENV_KIND_SYS),
    registrar_hook<SVC_IODEV_POLL, syncqueue_on_iodev_poll>(TARN_ENV_KIND_SYS, kRemotePollPriority),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, syncqueue_on_master_leaving_remote>(
        TARN_ENV_KIND_MASTER, kAnswerRemotePriority),
};

// A pass running on this thread, innermost first: the environment its task runs in and whether
// the pass holds that environment's master lock.
struct Pass {
    TARN_ENV* run_env;
    bool locked;
    Pass* outer;
};

thread_local Pass* tl_pass = nullptr;

// One wait of a remote client: polled by the IO-device server's poll until it completes.
struct RemoteWait {
    std::uint64_t remaining_ns; // all ones: no limit
    TARN_SYNC_QUEUE* queue;
    std::uint32_t header; // the request's header word: the reply's target
    RemoteWait* next;
};

// One executor environment of a master: nodes made there run there.
struct ExecutorLink {
    TARN_ENV* env;
    ExecutorLink* next;
};

// Nodes of an application's queue that one environment took out (allocated, or made its own by
// setting itself as their environment) and has not given back: a master's environments together
// hold what the master has out on the queue. Counts of one environment alone may be negative.
struct NodeDebt {
    TARN_SYNC_QUEUE* queue;
    TARN_ENV* env;
    std::int64_t count;
    NodeDebt* next;
};

struct SyncState {
    TARN_ENV* env;
    // Master states: the master's executor environments, from the global pool.
    ExecutorLink* executors;
    // Remote waits (SYS thread only), from the global pool.
    RemoteWait* remote_waits;
    std::uint32_t pending_remote_waits;
    std::uint32_t remote_queues; // queues made for remote clients and not destroyed yet
    TARN_ENV* sys_env;           // the SYS executor environment sharing this state, while it exists
    TARN_ELEMENT_POOL* pool;
    std::uint8_t has_cache;
    std::uint32_t cached;
    TARN_SYNC_QUEUE* cache[TARN_SYNCQUEUE_CACHE_ENTRIES];
    // Queues released while nodes of theirs were still out, linked through retiring_next.
    TARN_SYNC_QUEUE* retiring;
    // Root only: exports reach the root state from any application thread, and the root serves
    // no master lock, so its pool and handle table are guarded here.
    TARN_CRITICAL_SECTION* lock;
    // Root only, under its lock: what masters have out on the application's queues.
    NodeDebt* debts;
};

std::atomic<TARN_ENV*> g_root{nullptr};
std::atomic<SyncState*> g_root_state{nullptr};

// Holds the state's lock for one scope where the state has one (the root's).
class StateLock {
public:
    explicit StateLock(const SyncState* state) : lock_(state->lock)
    {
        if (lock_ != nullptr) {
            TarnEnterCriticalSection(lock_);
        }
    }
    ~StateLock()
    {
        if (lock_ != nullptr) {
            TarnLeaveCriticalSection(lock_);
        }
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    TARN_CRITICAL_SECTION* lock_;
};

bool has_handler(TARN_ENV* env, TARN_SERVICE_ID id)
{
    return env->slots[env_slot_number(id)].handler != nullptr;
}

// An API queue leaves the handle registry before it goes; a registry that is not there (or no
// longer) has nothing to remove.
void unregister_handle(TARN_ENV* env, TARN_SYNC_QUEUE* queue)
{
    if (queue->handle != 0 && has_handler(env, SVC_HANDLE_UNREGISTER.id)) {
        service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(queue),
                     TARN_HANDLE_KIND_SYNC_QUEUE);
    }
    queue->handle = 0;
}

std::uintptr_t load_word(const TARN_SYNC_QUEUE* queue)
{
    return std::atomic_ref<const std::uintptr_t>(queue->word).load(std::memory_order_acquire);
}

void store_word(TARN_SYNC_QUEUE* queue, std::uintptr_t word)
{
    std::atomic_ref<std::uintptr_t>(queue->word).store(word, std::memory_order_release);
}

std::atomic_ref<std::uint32_t> outstanding(TARN_SYNC_QUEUE* queue)
{
    return std::atomic_ref<std::uint32_t>(queue->outstanding);
}

// Counts one node of an application's queue for or against an environment (root lock held).
void debt_add(SyncState* root, TARN_SYNC_QUEUE* queue, TARN_ENV* env, std::int64_t delta)
{
    NodeDebt** link = &root->debts;
    while (*link != nullptr && ((*link)->queue != queue || (*link)->env != env)) {
        link = &(*link)->next;
    }
    if (*link == nullptr) {
        auto* debt = static_cast<NodeDebt*>(memory_alloc(sizeof(NodeDebt)));
        if (debt == nullptr) {
            // Without the record only a master that goes with this node still out cannot give
            // it back: the queue then keeps reporting it as outstanding.
            return;
        }
        *debt = NodeDebt{queue, env, 0, nullptr};
        *link = debt;
    }
    NodeDebt* debt = *link;
    debt->count += delta;
    if (debt->count == 0) {
        *link = debt->next;
        memory_free(debt);
    }
}

// Whether the nodes that env holds of the queue are counted: those of the application's queues.
bool counts_debts(const TARN_SYNC_QUEUE* queue, const TARN_ENV* env)
{
    return static_cast<const SyncState*>(queue->state)->lock != nullptr && env != nullptr;
}

// Forgets what anybody holds of a queue that goes (root lock held).
void debts_forget_queue(SyncState* root, const TARN_SYNC_QUEUE* queue)
{
    NodeDebt** link = &root->debts;
    while (*link != nullptr) {
        NodeDebt* debt = *link;
        if (debt->queue == queue) {
            *link = debt->next;
            memory_free(debt);
        } else {
            link = &debt->next;
        }
    }
}

void destroy_queue(TARN_ENV* env, TARN_SYNC_QUEUE* queue)
{
    auto* state = static_cast<SyncState*>(queue->state);
    if (queue->listed != 0) {
        StateLock lock(state);
        queue->listed = 0;
        debts_forget_queue(state, queue);
    }
    service_call(env, SVC_TASKQUEUE_DESTROY, queue->task_queue);
    StateLock lock(state);
    elempool_put(state->env, state->pool, queue);
}

// Caches an idle queue of cacheable capacity with nothing outstanding, else destroys it.
void cache_or_destroy(TARN_ENV* env, TARN_SYNC_QUEUE* queue)
{
    auto* state = static_cast<SyncState*>(queue->state);
    if (state->has_cache != 0 && state->cached < TARN_SYNCQUEUE_CACHE_ENTRIES &&
        queue->capacity >= TARN_SYNCQUEUE_CACHE_MIN &&
        queue->capacity <= TARN_SYNCQUEUE_CACHE_MAX) {
        store_word(queue, 0);
        state->cache[state->cached++] = queue;
        return;
    }
    destroy_queue(env, queue);
}

// Nobody waits on a released queue, so what was posted to it is taken out here and freed without
// running: its tasks belong to callers that have given up, and the queue's next user must not run
// them. Continuations that followed such a task learn that it did not run (0x8041).
void discard_posted(TARN_ENV* env, TARN_SYNC_QUEUE* queue)
{
    TARN_TASK_NODE* node = nullptr;
    while (service_call(env, SVC_TASKQUEUE_TAKE_NEXT, queue->task_queue, &node, 0u) == TARN_S_OK) {
        TARN_TASK_NODE* const chain = node->continuation;
        node->continuation = nullptr;
        syncqueue_free_node(env, nullptr, queue, node);
        if (chain != nullptr) {
            task_finish_chain(env, chain, TARN_E_ABORTED);
        }
    }
}

// Retires the queues whose last node has come back, freed or posted (posted ones are discarded).
void sweep_retiring(TARN_ENV* env, SyncState* state)
{
    StateLock lock(state);
    TARN_SYNC_QUEUE** link = &state->retiring;
    while (*link != nullptr) {
        TARN_SYNC_QUEUE* queue = *link;
        discard_posted(env, queue);
        if (outstanding(queue).load() != 0) {
            link = &queue->retiring_next;
            continue;
        }
        *link = queue->retiring_next;
        queue->retiring_next = nullptr;
        cache_or_destroy(env, queue);
    }
}

// A released queue whose nodes are still out is neither destroyed under them (a later post or
// free of one would reach freed memory) nor cached with them (the next user would run their
// tasks): it waits on the state's retiring list until the last one has come back. Releasing,
// creating and the end of a pass look at that list again.
void retire_queue(TARN_ENV* env, TARN_SYNC_QUEUE* queue)
{
    auto* state = static_cast<SyncState*>(queue->state);
    if (outstanding(queue).load() == 0) {
        cache_or_destroy(env, queue);
    } else {
        StateLock lock(state);
        queue->retiring_next = state->retiring;
        state->retiring = queue;
    }
    sweep_retiring(env, state);
}

TARN_RESULT make_queue(TARN_ENV* env, SyncState* state, std::uint32_t capacity, std::uint32_t flags,
                       TARN_SYNC_QUEUE** out)
{
    void* payload = nullptr;
    TARN_RESULT result = TARN_S_OK;
    {
        StateLock lock(state);
        result = elempool_get(state->env, state->pool, &payload, nullptr);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* queue = static_cast<TARN_SYNC_QUEUE*>(payload);
    std::memset(queue, 0, sizeof(TARN_SYNC_QUEUE));
    queue->state = state;
    result = service_call(env, SVC_TASKQUEUE_CREATE, capacity, flags, &queue->task_queue);
    if (TARN_FAILED(result)) {
        queue->task_queue = nullptr;
        StateLock lock(state);
        elempool_put(state->env, state->pool, queue);
        return result;
    }
    queue->capacity = capacity;
    *out = queue;
    return TARN_S_OK;
}

std::atomic_ref<std::uint32_t> takers(TARN_SYNC_QUEUE* queue)
{
    return std::atomic_ref<std::uint32_t>(queue->takers);
}

// A take from an API queue is counted, under the root state's lock, for as long as it may touch
// the queue's nodes: a master that goes meanwhile leaves that queue alone (see drop_nodes_of).
bool take_begin(TARN_SYNC_QUEUE* queue)
{
    auto* state = static_cast<SyncState*>(queue->state);
    if (state->lock == nullptr) {
        return false;
    }
    StateLock lock(state);
    takers(queue).fetch_add(1);
    return true;
}

void take_end(TARN_SYNC_QUEUE* queue, bool counted)
{
    if (counted) {
        takers(queue).fetch_sub(1);
    }
}

// Whether the node was made for the dying master's environment or one of its executor
// environments: it would run there.
bool made_for_env(const SyncState* dying, const TARN_ENV* env)
{
    if (env == dying->env) {
        return true;
    }
    for (const ExecutorLink* link = dying->executors; link != nullptr; link = link->next) {
        if (env == link->env) {
            return true;
        }
    }
    return false;
}

// Takes the posted nodes of a master that goes out of one of the application's queues and frees
// them into the queue they came from, without running them: their tasks would run in freed
// environments, on records freed with them. What follows such a node is work of the same master,
// gone with its executor queues, so its chain is dropped and not touched. The nodes of others are
// put back in the order they were taken, which is the queue's order.
//
// This is the queue owner's work; it runs only while no thread takes from the queue (the caller
// holds the root state's lock and has seen no take counted). A thread that waits on the queue
// while the master goes is the application's own race with the master's end: the queue is then
// left as it is.
void drop_nodes_of(TARN_ENV* env, TARN_SYNC_QUEUE* queue, const SyncState* dying)
{
    TARN_TASK_NODE* kept = nullptr;
    TARN_TASK_NODE** tail = &kept;
    TARN_TASK_NODE* node = nullptr;
    while (service_call(env, SVC_TASKQUEUE_TAKE_NEXT, queue->task_queue, &node, 0u) == TARN_S_OK) {
        if (made_for_env(dying, node->env)) {
            node->continuation = nullptr;
            syncqueue_free_node(env, nullptr, queue, node);
            continue;
        }
        node->next = nullptr;
        *tail = node;
        tail = &node->next;
    }
    while (kept != nullptr) {
        TARN_TASK_NODE* const next = kept->next;
        kept->next = nullptr;
        service_call(env, SVC_TASKQUEUE_POST_LOCAL, queue->task_queue, kept);
        kept = next;
    }
    // What the master still holds of the queue (nodes in its requests and clients, and the
    // chains just dropped) is referenced only from its freed records: nobody can give those back
    // any more. They stop counting as outstanding, and their memory goes with the task queue.
    auto* root = static_cast<SyncState*>(queue->state);
    std::int64_t abandoned = 0;
    NodeDebt** link = &root->debts;
    while (*link != nullptr) {
        NodeDebt* debt = *link;
        if (debt->queue == queue && made_for_env(dying, debt->env)) {
            abandoned += debt->count;
            *link = debt->next;
            memory_free(debt);
        } else {
            link = &debt->next;
        }
    }
    const std::uint32_t out = outstanding(queue).load();
    if (abandoned > 0) {
        outstanding(queue).fetch_sub(abandoned < out ? static_cast<std::uint32_t>(abandoned) : out);
    }
}

// Every queue of the application drops the nodes of the master that goes.
void drop_from_api_queues(const SyncState* dying)
{
    SyncState* root = g_root_state.load();
    if (root == nullptr || root->pool == nullptr) {
        return;
    }
    StateLock lock(root);
    TARN_ELEMENT_POOL* pool = root->pool;
    for (TARN_ELEMENT_HEADER* element = pool->in_use.next; element != &pool->in_use;
         element = element->next) {
        auto* queue = reinterpret_cast<TARN_SYNC_QUEUE*>(reinterpret_cast<char*>(element) +
                                                         TARN_ELEMENT_HEADER_SIZE);
        if (queue->listed != 0 && takers(queue).load() == 0) {
            drop_nodes_of(root->env, queue, dying);
        }
    }
}

// An executor thread must not sleep in a wait, its own queue would stall meanwhile; a pass that
// does not wait (time-out 0, or any pass of the polled platform) runs there as anywhere.
bool sleep_refused(std::uint32_t timeout)
{
    return timeout != 0 && !taskqueue_is_polled() && task_current_executor() != nullptr;
}

// Runs at most one task of the queue in the calling thread (see the header for who may call).
TARN_RESULT run_pass(TARN_ENV* env, TARN_SYNC_QUEUE* queue, std::uint32_t timeout,
                     std::uintptr_t* word, std::uint32_t* elapsed, bool take_plain, bool lock)
{
    if (queue == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (sleep_refused(timeout)) {
        return TARN_E_NOT_PERMITTED;
    }
    store_word(queue, 0);
    const std::uint64_t start = elapsed != nullptr ? TarnTimerGetRawTicks() : 0;
    TARN_TASK_NODE* node = nullptr;
    TARN_RESULT result = TARN_S_OK;
    const bool counted = take_begin(queue);
    if (take_plain || taskqueue_is_polled()) {
        // The polled platform's queues have no waiting take, and nothing could come while this
        // thread waited: the master's work runs only in the application's processing call, in
        // this very thread. A pass there runs what is queued and reports an empty queue at once.
        result = service_call(env, SVC_TASKQUEUE_TAKE_NEXT, queue->task_queue, &node,
                              take_plain ? timeout : 0u);
    } else {
        result = service_call(env, SVC_TASKQUEUE_WAIT_NEXT, queue->task_queue, &node, timeout);
    }
    take_end(queue, counted);
    if (TARN_FAILED(result)) {
        if (word != nullptr) {
            *word = 0;
        }
        if (elapsed != nullptr) {
            *elapsed = static_cast<std::uint32_t>(
                TarnTimerTicksToNs(TarnTimerGetRawTicks() - start) / 1000000u);
        }
        return result;
    }
    queue->running = 1;
    const TARN_TASK_DESC* desc = node->desc;
    const std::uintptr_t argument = node->argument;
    const TARN_RESULT previous = node->previous;
    TARN_TASK_NODE* saved_chain = node->continuation;
    TARN_ENV* run_env = node->env != nullptr ? node->env : env;
    node->continuation = nullptr;
    Pass pass{run_env, lock && has_handler(run_env, SVC_MASTER_LOCK.id), tl_pass};
    if (pass.locked) {
        service_call(run_env, SVC_MASTER_LOCK);
    }
    tl_pass = &pass;
    syncqueue_free_node(env, nullptr, queue, node);
    TARN_SYNC_QUEUE* outer = nullptr;
    service_call(env, SVC_TASK_SWAP_SYNCQUEUE, queue, &outer);
    const TARN_RESULT task_result = service_call_task(run_env, desc->service, previous, argument);
    service_call(env, SVC_TASK_SWAP_SYNCQUEUE, outer, nullptr);
    TARN_TASK_NODE* chain = nullptr;
    service_call(env, SVC_TASK_TAKE_CONTINUATIONS, &chain);
    if (chain == nullptr) {
        chain = saved_chain;
    } else if (saved_chain != nullptr) {
        TARN_TASK_NODE* last = chain;
        while (last->continuation != nullptr) {
            last = last->continuation;
        }
        last->continuation = saved_chain;
    }
    task_finish_chain(env, chain, task_result);
    tl_pass = pass.outer;
    // A task may have destroyed its own environment (a master's teardown): the destruction then
    // left this pass's lock while the environment still existed (syncqueue_on_env_leaving), and
    // the environment is not touched any more.
    if (pass.locked) {
        service_call(run_env, SVC_MASTER_UNLOCK);
    }
    const std::uintptr_t reported = load_word(queue);
    if (word != nullptr) {
        *word = reported;
    }
    queue->running = 0;
    if (queue->release_pending != 0) {
        queue->release_pending = 0;
        retire_queue(env, queue);
    }
    if (elapsed != nullptr) {
        *elapsed = static_cast<std::uint32_t>(TarnTimerTicksToNs(TarnTimerGetRawTicks() - start) /
                                              1000000u);
    }
    return reported != 0 ? TARN_S_STATE_CHANGED : TARN_S_OK;
}

// The checks that creating a queue, with or without an API handle, makes first.
TARN_RESULT check_create_arguments(const SyncState* state, std::uint32_t capacity,
                                   TARN_SYNC_QUEUE** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (capacity == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT syncqueue_create(TARN_ENV* env, void* context, std::uint32_t capacity,
                             TARN_SYNC_QUEUE** out)
{
    auto* state = static_cast<SyncState*>(context);
    TARN_RESULT result = check_create_arguments(state, capacity, out);
    if (TARN_FAILED(result)) {
        return result;
    }
    sweep_retiring(env, state);
    if (state->has_cache != 0 && capacity >= TARN_SYNCQUEUE_CACHE_MIN &&
        capacity <= TARN_SYNCQUEUE_CACHE_MAX) {
        std::uint32_t best = state->cached;
        for (std::uint32_t i = 0; i < state->cached; ++i) {
            std::uint32_t cached_capacity = 0;
            syncqueue_get_capacity(env, context, state->cache[i], &cached_capacity);
            if (cached_capacity >= capacity &&
                (best == state->cached || cached_capacity < state->cache[best]->capacity)) {
                best = i;
            }
        }
        if (best != state->cached) {
            *out = state->cache[best];
            state->cache[best] = state->cache[--state->cached];
            return TARN_S_OK;
        }
    }
    return make_queue(env, state, capacity, 0, out);
}

TARN_RESULT syncqueue_alloc_node(TARN_ENV* env, void*, TARN_SYNC_QUEUE* queue,
                                 const TARN_TASK_DESC* desc, std::uintptr_t argument,
                                 TARN_TASK_NODE** node)
{
    if (queue == nullptr || desc == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if ((desc->flags & TARN_TASK_PERSISTENT) != 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const TARN_RESULT result =
        service_call(env, SVC_TASKQUEUE_ALLOC_REMOTE, queue->task_queue, desc, argument, node);
    if (TARN_FAILED(result)) {
        return result;
    }
    (*node)->env = env;
    outstanding(queue).fetch_add(1);
    if (counts_debts(queue, env)) {
        auto* root = static_cast<SyncState*>(queue->state);
        StateLock lock(root);
        debt_add(root, queue, env, 1);
    }
    return TARN_S_OK;
}

TARN_RESULT syncqueue_free_node(TARN_ENV* env, void*, TARN_SYNC_QUEUE* queue, TARN_TASK_NODE* node)
{
    if (node == nullptr) {
        return TARN_S_OK;
    }
    if (queue == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_ENV* const holder = node->env;
    const TARN_RESULT result =
        service_call(env, SVC_TASKQUEUE_FREE_REMOTE, queue->task_queue, node);
    if (TARN_SUCCEEDED(result)) {
        if (counts_debts(queue, holder)) {
            auto* root = static_cast<SyncState*>(queue->state);
            StateLock lock(root);
            debt_add(root, queue, holder, -1);
        }
        outstanding(queue).fetch_sub(1);
    }
    return result;
}

TARN_RESULT syncqueue_process(TARN_ENV* env, void*, TARN_SYNC_QUEUE* queue, std::uint32_t timeout,
                              std::uintptr_t* word, std::uint32_t* elapsed)
{
    return run_pass(env, queue, timeout, word, elapsed, false, false);
}

TARN_RESULT syncqueue_wait(TARN_ENV* env, void*, TARN_SYNC_QUEUE* queue, std::uint32_t timeout,
                           std::uintptr_t awaited, std::uint32_t* elapsed)
{
    std::uintptr_t word = 0;
    if (timeout == 0) {
        const TARN_RESULT result = run_pass(env, queue, 0, &word, nullptr, false, false);
        if (elapsed != nullptr) {
            *elapsed = 0;
        }
        if (TARN_FAILED(result)) {
            return result;
        }
        return word == awaited ? TARN_S_OK : TARN_E_CALL_TIMEOUT;
    }
    if (timeout == kForever && awaited == 0) {
        return TARN_S_OK;
    }
    // Refused as a whole: a finite wait would otherwise report its refused pass as a time-out.
    if (sleep_refused(timeout)) {
        return TARN_E_NOT_PERMITTED;
    }
    if (timeout == kForever) {
        do {
            const TARN_RESULT result = run_pass(env, queue, kForever, &word, nullptr, false, false);
            if (TARN_FAILED(result)) {
                return result;
            }
        } while (word != awaited);
        return TARN_S_OK;
    }
    std::uint32_t remaining = timeout;
    std::uint32_t total = 0;
    for (;;) {
        std::uint32_t pass_ms = 0;
        const TARN_RESULT result = run_pass(env, queue, remaining, &word, &pass_ms, false, false);
        total += pass_ms;
        // On the polled platform an empty queue stays empty while this thread waits.
        const bool nothing_can_come = result == TARN_E_CALL_TIMEOUT && taskqueue_is_polled();
        if ((TARN_FAILED(result) && result != TARN_E_CALL_TIMEOUT) || word == awaited ||
            pass_ms >= remaining || nothing_can_come) {
            break;
        }
        remaining -= pass_ms;
    }
    if (elapsed != nullptr) {
        *elapsed = total;
    }
    return word == awaited ? TARN_S_OK : TARN_E_CALL_TIMEOUT;
}

TARN_RESULT syncqueue_wait_handle(TARN_ENV* env, void*, TARN_SYNC_QUEUE* queue,
                                  std::uint32_t timeout, std::uintptr_t* word)
{
    if (word == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    for (;;) {
        const TARN_RESULT result = run_pass(env, queue, timeout, word, nullptr, true, true);
        if (result != TARN_S_OK) {
            return result;
        }
    }
}

TARN_RESULT syncqueue_set_word(TARN_ENV*, void*, TARN_SYNC_QUEUE* queue, std::uintptr_t word)
{
    if (queue != nullptr) {
        store_word(queue, word);
    }
    return TARN_S_OK;
}

TARN_RESULT syncqueue_release(TARN_ENV* env, void*, TARN_SYNC_QUEUE* queue)
{
    if (queue == nullptr) {
        return TARN_S_OK;
    }
    // A running queue is retired when its task returns, so that a cached queue is never handed
    // out while a pass still uses it.
    if (queue->running != 0) {
        queue->release_pending = 1;
        return TARN_S_OK;
    }
    retire_queue(env, queue);
    return TARN_S_OK;
}

TARN_RESULT syncqueue_destroy_handle(TARN_ENV* env, void*, TARN_SYNC_QUEUE* queue)
{
    if (queue == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (outstanding(queue).load() != 0) {
        return TARN_E_BUSY;
    }
    unregister_handle(env, queue);
    destroy_queue(env, queue);
    return TARN_S_OK;
}

TARN_RESULT syncqueue_get_capacity(TARN_ENV*, void*, TARN_SYNC_QUEUE* queue,
                                   std::uint32_t* capacity)
{
    if (queue == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (capacity == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *capacity = queue->capacity;
    return TARN_S_OK;
}

TARN_RESULT syncqueue_create_handle(TARN_ENV* env, void* context, std::uint32_t capacity,
                                    TARN_SYNC_QUEUE** out)
{
    auto* state = static_cast<SyncState*>(context);
    TARN_RESULT result = check_create_arguments(state, capacity, out);
    if (TARN_FAILED(result)) {
        return result;
    }
    sweep_retiring(env, state);
    TARN_SYNC_QUEUE* queue = nullptr;
    result = make_queue(env, state, capacity, TARN_TASKQUEUE_PRIVATE_CACHE, &queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_HANDLE handle = 0;
    result = service_call(env, SVC_HANDLE_REGISTER, static_cast<void*>(queue),
                          TARN_HANDLE_KIND_SYNC_QUEUE, static_cast<void*>(env), 0u, &handle);
    if (TARN_FAILED(result)) {
        destroy_queue(env, queue);
        return result;
    }
    queue->handle = handle;
    {
        StateLock lock(state);
        queue->listed = 1;
    }
    *out = queue;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Module state

TARN_RESULT state_create(TARN_ENV* env, bool root, SyncState** out)
{
    void* block = nullptr;
    service_call(env, SVC_MEMORY_ALLOC, sizeof(SyncState), &block);
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* state = static_cast<SyncState*>(block);
    std::memset(state, 0, sizeof(SyncState));
    state->env = env;
    state->has_cache = root ? 0 : 1;
    TARN_RESULT result =
        elempool_create(env, &state->pool, TARN_ELEMENT_POOL_NO_LIMIT, sizeof(TARN_SYNC_QUEUE), 0);
    if (TARN_SUCCEEDED(result) && root) {
        TarnInitializeCriticalSection(&state->lock, "TARN_SYNCQUEUE_ROOT");
        result = state->lock != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SYNCQUEUE, state);
    }
    if (TARN_FAILED(result)) {
        if (state->lock != nullptr) {
            TarnDeleteCriticalSection(state->lock);
        }
        if (state->pool != nullptr) {
            elempool_destroy(env, &state->pool);
        }
        service_call(env, SVC_MEMORY_FREE, block);
        return result;
    }
    *out = state;
    return TARN_S_OK;
}

void state_destroy(TARN_ENV* env, SyncState* state)
{
    while (state->debts != nullptr) {
        NodeDebt* debt = state->debts;
        state->debts = debt->next;
        memory_free(debt);
    }
    while (state->executors != nullptr) {
        ExecutorLink* link = state->executors;
        state->executors = link->next;
        memory_free(link);
    }
    // Remote waits left without a server to answer them go without an answer.
    while (state->remote_waits != nullptr) {
        RemoteWait* wait = state->remote_waits;
        state->remote_waits = wait->next;
        memory_free(wait);
    }
    // Retiring queues are still in use in the pool and go with the rest below.
    state->retiring = nullptr;
    state->has_cache = 0;
    while (state->cached > 0) {
        destroy_queue(env, state->cache[--state->cached]);
    }
    // Every queue still in use goes with its task queue; the pool then frees the records.
    TARN_ELEMENT_POOL* pool = state->pool;
    for (TARN_ELEMENT_HEADER* element = pool->in_use.next; element != &pool->in_use;
         element = element->next) {
        auto* queue = reinterpret_cast<TARN_SYNC_QUEUE*>(reinterpret_cast<char*>(element) +
                                                         TARN_ELEMENT_HEADER_SIZE);
        unregister_handle(env, queue);
        service_call(env, SVC_TASKQUEUE_DESTROY, queue->task_queue);
    }
    elempool_destroy(env, &state->pool);
    if (state->lock != nullptr) {
        TarnDeleteCriticalSection(state->lock);
    }
    service_call(env, SVC_MEMORY_FREE, static_cast<void*>(state));
}

TARN_RESULT syncqueue_on_env_created(TARN_ENV*, void*, TARN_ENV* master_env)
{
    SyncState* state = nullptr;
    return state_create(master_env, false, &state);
}

TARN_RESULT syncqueue_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                              std::uint32_t class_mask, std::uint32_t)
{
    // Only the SYS environment shares the master's state; the others hold none.
    void* shared = (class_mask & TARN_EXECUTOR_SYS) != 0 ? context : nullptr;
    if (shared != nullptr) {
        static_cast<SyncState*>(shared)->sys_env = executor;
    }
    // Nodes made there may wait on the application's queues; they go with the master.
    if (auto* state = static_cast<SyncState*>(context); state != nullptr) {
        auto* link = static_cast<ExecutorLink*>(memory_alloc(sizeof(ExecutorLink)));
        if (link == nullptr) {
            return TARN_E_MODULE_INIT;
        }
        link->env = executor;
        link->next = state->executors;
        state->executors = link;
    }
    const TARN_RESULT result =
        service_call(executor, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SYNCQUEUE, shared);
    (void)env;
    return TARN_FAILED(result) ? TARN_E_MODULE_INIT : TARN_S_OK;
}

TARN_RESULT syncqueue_on_env_destroyed(TARN_ENV* env, void* context)
{
    auto* state = static_cast<SyncState*>(context);
    if (state != nullptr && state->env == env) {
        // The master's executor threads have ended and its modules have given back what they
        // could: nothing of it is posted any more.
        drop_from_api_queues(state);
        state_destroy(env, state);
    }
    return TARN_S_OK;
}

// A master environment goes while passes of this thread run tasks in it under its master lock:
// they leave the lock now, so that the lock is free when its own handler deletes it, and do not
// reach the environment again when their task returns. Only this thread can be destroying it: a
// pass holds the lock, which the destruction enters first.
TARN_RESULT syncqueue_on_env_leaving(TARN_ENV* env, void*)
{
    for (Pass* pass = tl_pass; pass != nullptr; pass = pass->outer) {
        if (pass->run_env == env && pass->locked) {
            pass->locked = false;
            service_call(env, SVC_MASTER_UNLOCK);
        }
    }
    return TARN_S_OK;
}

TARN_RESULT syncqueue_on_teardown(TARN_ENV* env, void* context)
{
    auto* state = static_cast<SyncState*>(context);
    TARN_ENV* expected = env;
    g_root.compare_exchange_strong(expected, nullptr);
    SyncState* expected_state = state;
    g_root_state.compare_exchange_strong(expected_state, nullptr);
    if (state != nullptr && state->env == env) {
        state_destroy(env, state);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Remote clients of the IO-device server (SYS executor environment). The queues live in the
// master environment, which the application's threads use as well: every call there is made
// under the master lock, as the exports make theirs.

constexpr std::uint32_t kValueReplySize = 20; // result, 1, 16, 20, value
constexpr std::uint64_t kPollPeriodNs = 1000000;

class MasterLock {
public:
    explicit MasterLock(TARN_ENV* master_env)
        : env_(master_env), held_(has_handler(master_env, SVC_MASTER_LOCK.id))
    {
        if (held_) {
            service_call(env_, SVC_MASTER_LOCK);
        }
    }
    ~MasterLock()
    {
        if (held_) {
            service_call(env_, SVC_MASTER_UNLOCK);
        }
    }
    MasterLock(const MasterLock&) = delete;
    MasterLock& operator=(const MasterLock&) = delete;

private:
    TARN_ENV* env_;
    bool held_;
};

// The queue that the object table's entry of the id stands for. Other modules enter objects of
// their own in that table, so an entry is taken for a queue only once the registry holds it as
// the record of a sync-queue handle of this master: 0x8047 otherwise.
TARN_RESULT remote_queue(TARN_ENV* sys, const SyncState* state, std::uint32_t id,
                         TARN_SYNC_QUEUE** queue)
{
    void* entry = nullptr;
    const TARN_RESULT result = service_call(sys, SVC_IODEV_LOOKUP_OBJECT, id, &entry);
    if (TARN_FAILED(result)) {
        return result;
    }
    for (std::uint32_t position = 0;; ++position) {
        TARN_HANDLE handle = 0;
        if (TARN_FAILED(service_call(state->env, SVC_HANDLE_ENUMERATE, TARN_HANDLE_KIND_SYNC_QUEUE,
                                     position, &handle))) {
            return TARN_E_BAD_OBJECT;
        }
        void* owner = nullptr;
        void* record = nullptr;
        if (TARN_SUCCEEDED(service_call(state->env, SVC_HANDLE_LOOKUP_EX, handle,
                                        TARN_HANDLE_KIND_SYNC_QUEUE, &owner,
                                        static_cast<std::uint32_t*>(nullptr), &record)) &&
            record == entry && owner == state->env) {
            *queue = static_cast<TARN_SYNC_QUEUE*>(entry);
            return TARN_S_OK;
        }
    }
}

// The request's u32 value i, or 0x8002.
TARN_RESULT remote_value(const std::uint8_t* request, std::uint32_t capacity, std::uint32_t index,
                         std::uint32_t* value)
{
    TARN_IODEV_MESSAGE_VIEW view{};
    const TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    return TARN_FAILED(result) ? result : iodev_message_u32(&view, index, value);
}

TARN_RESULT syncqueue_remote_create(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity)
{
    auto* state = static_cast<SyncState*>(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (capacity < kValueReplySize) {
        return TARN_E_BUFFER_LIMIT;
    }
    std::uint32_t queue_capacity = 0;
    TARN_RESULT result = remote_value(request, capacity, 0, &queue_capacity);
    if (TARN_FAILED(result)) {
        return result;
    }
    // A peer's sizes are held to the limits before anything is made: a queue's capacity is paid
    // for again when it is destroyed, under the master lock.
    const std::uint32_t none = 0;
    if (queue_capacity == 0 || queue_capacity > TARN_SYNCQUEUE_REMOTE_MAX_CAPACITY) {
        return iodev_reply_u32(env, header, TARN_E_INVALID_ARGUMENTS, &none, 1);
    }
    if (state->remote_queues >= TARN_SYNCQUEUE_REMOTE_MAX_QUEUES) {
        return iodev_reply_u32(env, header, TARN_E_BUFFER_LIMIT, &none, 1);
    }
    // The handle registry takes the creator's lock, which is entered before a master's lock
    // elsewhere: the handle is registered and unregistered outside the master lock.
    TARN_SYNC_QUEUE* queue = nullptr;
    std::uint32_t id = 0;
    {
        MasterLock lock(state->env);
        result = service_call(state->env, SVC_SYNCQUEUE_CREATE, queue_capacity, &queue);
    }
    TARN_HANDLE handle = 0;
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(state->env, SVC_HANDLE_REGISTER, static_cast<void*>(queue),
                         TARN_HANDLE_KIND_SYNC_QUEUE, static_cast<void*>(state->env), 0u, &handle);
    }
    if (TARN_SUCCEEDED(result)) {
        queue->handle = handle;
        result = service_call(env, SVC_IODEV_REGISTER_OBJECT, static_cast<void*>(queue), &id);
        if (TARN_FAILED(result)) {
            unregister_handle(state->env, queue);
            queue->handle = 0;
        }
    }
    if (TARN_FAILED(result) && queue != nullptr) {
        MasterLock lock(state->env);
        service_call(state->env, SVC_SYNCQUEUE_RELEASE, queue);
    }
    if (TARN_SUCCEEDED(result)) {
        ++state->remote_queues;
    }
    return iodev_reply_u32(env, header, result, &id, 1);
}

TARN_RESULT syncqueue_remote_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                                     std::uint8_t* request, std::uint32_t capacity)
{
    auto* state = static_cast<SyncState*>(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    std::uint32_t id = 0;
    TARN_RESULT result = remote_value(request, capacity, 0, &id);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_SYNC_QUEUE* found = nullptr;
    result = remote_queue(env, state, id, &found);
    void* object = found;
    // A queue that a remote wait still runs is not taken from under it.
    for (const RemoteWait* wait = state->remote_waits; TARN_SUCCEEDED(result) && wait != nullptr;
         wait = wait->next) {
        if (wait->queue == object) {
            result = TARN_E_BUSY;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        auto* queue = static_cast<TARN_SYNC_QUEUE*>(object);
        unregister_handle(state->env, queue); // outside the master lock, as at creation
        queue->handle = 0;
        {
            MasterLock lock(state->env);
            service_call(state->env, SVC_SYNCQUEUE_RELEASE, queue);
        }
        result = service_call(env, SVC_IODEV_UNREGISTER_OBJECT, object);
        if (state->remote_queues != 0) {
            --state->remote_queues;
        }
    }
    return iodev_reply_u32(env, header, result, nullptr, 0);
}

TARN_RESULT syncqueue_remote_wait(TARN_ENV* env, void* context, std::uint32_t header,
                                  std::uint8_t* request, std::uint32_t capacity)
{
    auto* state = static_cast<SyncState*>(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    TARN_IODEV_MESSAGE_VIEW view{};
    std::uint32_t id = 0;
    std::uint32_t timeout_ms = 0xFFFFFFFFu;
    TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    if (TARN_SUCCEEDED(result)) {
        result = iodev_message_u32(&view, 0, &id);
    }
    if (TARN_SUCCEEDED(result) && view.count > 1) {
        result = iodev_message_u32(&view, 1, &timeout_ms);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_SYNC_QUEUE* found = nullptr;
    result = remote_queue(env, state, id, &found);
    void* object = found;
    RemoteWait* wait = nullptr;
    if (TARN_SUCCEEDED(result) && state->pending_remote_waits >= TARN_SYNCQUEUE_REMOTE_MAX_WAITS) {
        result = TARN_E_BUFFER_LIMIT;
    }
    if (TARN_SUCCEEDED(result)) {
        wait = static_cast<RemoteWait*>(memory_alloc(sizeof(RemoteWait)));
        result = wait != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    }
    if (TARN_FAILED(result)) {
        const std::uint32_t none = 0xFFFFFFFFu;
        return iodev_reply_u32(env, header, result, &none, 1);
    }
    wait->remaining_ns =
        timeout_ms == 0xFFFFFFFFu ? ~std::uint64_t{0} : std::uint64_t{timeout_ms} * kPollPeriodNs;
    wait->queue = static_cast<TARN_SYNC_QUEUE*>(object);
    wait->header = header;
    wait->next = state->remote_waits;
    state->remote_waits = wait;
    ++state->pending_remote_waits;
    return TARN_S_OK;
}

// One pass of every pending remote wait, each poll counting as one millisecond.
TARN_RESULT syncqueue_on_iodev_poll(TARN_ENV* env, void* context)
{
    auto* state = static_cast<SyncState*>(context);
    if (state == nullptr || state->pending_remote_waits == 0) {
        return TARN_S_OK;
    }
    MasterLock lock(state->env);
    RemoteWait** link = &state->remote_waits;
    while (*link != nullptr) {
        RemoteWait* wait = *link;
        std::uintptr_t word = 0;
        const TARN_RESULT pass = service_call(state->env, SVC_SYNCQUEUE_PROCESS, wait->queue, 0u,
                                              &word, static_cast<std::uint32_t*>(nullptr));
        std::uint32_t id = 0;
        std::uint8_t unregister = 0;
        bool done = true;
        TARN_RESULT result = TARN_S_STATE_CHANGED;
        if (word != 0 &&
            TARN_SUCCEEDED(service_call(env, SVC_IODEV_FIND_OBJECT_ID,
                                        reinterpret_cast<void*>(word), &id, &unregister))) {
            if (unregister != 0) {
                service_call(env, SVC_IODEV_UNREGISTER_OBJECT, reinterpret_cast<void*>(word));
            }
        } else if (TARN_FAILED(pass) && pass != TARN_E_CALL_TIMEOUT) {
            result = pass;
        } else if (wait->remaining_ns == ~std::uint64_t{0}) {
            done = false;
        } else if (wait->remaining_ns == 0) {
            result = TARN_E_CALL_TIMEOUT;
        } else {
            wait->remaining_ns =
                wait->remaining_ns <= kPollPeriodNs ? 0 : wait->remaining_ns - kPollPeriodNs;
            done = false;
        }
        if (!done) {
            link = &wait->next;
            continue;
        }
        *link = wait->next;
        --state->pending_remote_waits;
        iodev_reply_u32(env, wait->header, result, &id, 1);
        memory_free(wait);
    }
    return TARN_S_OK;
}

// Every remote wait still pending is answered with 0x8047 when the master goes, while the server
// and the SYS environment still stand: this runs ahead of the handlers that take them down.
void answer_remote_waits(TARN_ENV* env, SyncState* state)
{
    while (state->remote_waits != nullptr) {
        RemoteWait* wait = state->remote_waits;
        state->remote_waits = wait->next;
        iodev_reply_u32(env, wait->header, TARN_E_BAD_OBJECT, nullptr, 0);
        memory_free(wait);
    }
    state->pending_remote_waits = 0;
}

TARN_RESULT syncqueue_on_master_leaving_remote(TARN_ENV* env, void* context)
{
    auto* state = static_cast<SyncState*>(context);
    if (state != nullptr && state->env == env && state->sys_env != nullptr) {
        answer_remote_waits(state->sys_env, state);
    }
    return TARN_S_OK;
}

} // namespace

TARN_ENV* syncqueue_root_env()
{
    return g_root.load();
}

TARN_RESULT syncqueue_module_entry(TARN_ENV* env, void*)
{
    SyncState* state = nullptr;
    TARN_RESULT result = state_create(env, true, &state);
    if (TARN_FAILED(result)) {
        return result;
    }
    g_root.store(env);
    g_root_state.store(state);
    return registrar_record_table(env, TARN_MODULE_SYNCQUEUE, kRegistrations,
                                  std::size(kRegistrations));
}
