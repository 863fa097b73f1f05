// Event handler (module 6): raising, delivery nodes and their stores, the delivery task, the
// per-environment states and the module's registrations. See eventhandler.h.
#include "runtime/events/eventhandler.h"

#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/memory/heap.h"
#include "core/os/os.h"
#include "core/os/queue.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/master_name.h"
#include "runtime/tasks/tasks.h"
#include "runtime/threads/threads.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The root environment the exports start from, from the module entry to the teardown.
std::atomic<TARN_ENV*> g_eventhandler_root{nullptr};

// Library-level state: the platform kind, known once every module has registered.
struct EventhandlerLibrary {
    // Set once in the root's record and copied into each master's state, from where the executor
    // states take it. Raising and delivery therefore do not have to ask for it again.
    std::uint32_t platform;
};

// Declared ahead because the registration tables below take the handlers as template arguments,
// and those tables come before the definitions.
TARN_RESULT eventhandler_raise_threads(TARN_ENV* env, void* context, TARN_EVENT_CODE code,
                                       std::uint32_t p1, std::uint32_t p2, std::uint32_t p3);
TARN_RESULT eventhandler_raise_polled(TARN_ENV* env, void* context, TARN_EVENT_CODE code,
                                      std::uint32_t p1, std::uint32_t p2, std::uint32_t p3);
TARN_RESULT eventhandler_raise_counted(TARN_ENV* env, void* context, TARN_EVENT_CODE code,
                                       std::uint32_t p1, std::uint32_t p2, std::uint32_t p3);
TARN_RESULT eventhandler_generate_threads(TARN_ENV* env, void* context, TARN_EVENT_CODE code,
                                          std::uint32_t p1, std::uint32_t p2, std::uint32_t p3);
TARN_RESULT eventhandler_generate_polled(TARN_ENV* env, void* context, TARN_EVENT_CODE code,
                                         std::uint32_t p1, std::uint32_t p2, std::uint32_t p3);
TARN_RESULT eventhandler_add_delivery_node(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client,
                                           TARN_TASK_NODE* node);
TARN_RESULT eventhandler_deliver_threads(TARN_RESULT previous, TARN_ENV* env, void* context,
                                         std::uintptr_t argument);
TARN_RESULT eventhandler_deliver_polled(TARN_RESULT previous, TARN_ENV* env, void* context,
                                        std::uintptr_t argument);
TARN_RESULT eventhandler_get_cache_entry(TARN_ENV* env, void* context, TARN_EVENT_CODE code,
                                         const TARN_EVENT_CACHE_ENTRY** entry);
TARN_RESULT eventhandler_on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT eventhandler_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master_env);
TARN_RESULT eventhandler_on_executor_env_created(TARN_ENV* env, void* context,
                                                 TARN_ENV* executor_env, std::uint32_t class_mask,
                                                 std::uint32_t key);
TARN_RESULT eventhandler_on_executor_env_destroyed(TARN_ENV* env, void* context,
                                                   TARN_ENV* master_env);
TARN_RESULT eventhandler_on_master_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT eventhandler_on_teardown(TARN_ENV* env, void* context);
TARN_RESULT eventhandler_on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT eventhandler_on_parameters_read(TARN_ENV* env, void* context);
TARN_RESULT eventhandler_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                          TARN_ASYNC_REQUEST** request);
TARN_RESULT eventhandler_step_clear_cache(TARN_RESULT previous, TARN_ENV* env, void* context,
                                          std::uintptr_t argument);

// These environments have an event handler state as their module context. The root has the library
// record instead, so a handler's cast of its context depends on where it is registered.
constexpr TARN_ENV_KIND_MASK kOwners = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_EXECUTORS;

// These text functions get the state as an untyped owner from param_owner and cast it back.
// snprintf cuts the number at size and still terminates it.
void cache_count_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u",
                  static_cast<const TARN_EVENTHANDLER_STATE*>(owner)->cache_count);
}

void cache_depth_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u",
                  static_cast<const TARN_EVENTHANDLER_STATE*>(owner)->cache_depth);
}

void count_ms_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const TARN_EVENTHANDLER_STATE*>(owner)->count_ms);
}

// The settings as the parameter interface lists them.
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"eventhandler.cache.count", "Maximum cached events.", cache_count_text},
    {"eventhandler.cache.depth",
     "Maximum count of Event Handler Clients that are listening to cached event.",
     cache_depth_text},
    {"eventhandler.count.milliseconds",
     "Interval in which events of one cause are raised once and otherwise counted (0: every one).",
     count_ms_text},
};

const void* param_owner(TARN_ENV*, void* context)
{
    // The parameter handlers are registered in the WORK environment, so this context is the WORK
    // state and not the master's. That is why the settings are copied into each executor state
    // when it is made.
    return context;
}

using EventhandlerParams = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// What the module records. RAISE, GENERATE, ADD_DELIVERY_NODE and the delivery tasks are only
// declared here: they get their handlers once the platform is known, from the platform's line of
// kPlatformRegistrations (SVC_CREATOR_ON_MODULES_REGISTERED). The hooks make and drop the states;
// the master's hooks on its INI section read the cache settings.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_declare<SVC_EVENTHANDLER_RAISE>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_RAISE_COUNTED, eventhandler_raise_counted>(kOwners),
    registrar_declare<SVC_EVENTHANDLER_GENERATE>(TARN_ENV_KIND_MASTER),
    registrar_declare<SVC_EVENTHANDLER_ADD_DELIVERY_NODE>(kOwners),
    registrar_declare<SVC_EVENTHANDLER_DELIVER>(kOwners),
    registrar_declare<SVC_EVENTHANDLER_DELIVER_POLLED>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_GET_CACHE_ENTRY, eventhandler_get_cache_entry>(kOwners),
    registrar_declare<SVC_EVENTHANDLER_FORMAT_MESSAGE>(TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_CREATOR_ON_MODULES_REGISTERED, eventhandler_on_modules_registered>(
        TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, eventhandler_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_TEARDOWN, eventhandler_on_teardown>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, eventhandler_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, eventhandler_on_master_env_destroyed>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, eventhandler_on_read_parameters>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_PARAMETERS_READ, eventhandler_on_parameters_read>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EXECUTOR_ON_ENV_DESTROYED, eventhandler_on_executor_env_destroyed>(
        TARN_ENV_KIND_EXECUTORS, 95),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, eventhandler_on_config_unload>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EVENTHANDLER_STEP_CLEAR_CACHE, eventhandler_step_clear_cache>(kOwners),
    registrar_hook<SVC_PARAM_ENUM_NAMES, EventhandlerParams::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, EventhandlerParams::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, EventhandlerParams::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, EventhandlerParams::describe>(TARN_ENV_KIND_WORK),
};

// The handlers of the platform: executor threads (first line) or polled (second line).
constexpr TARN_MODULE_REGISTRATION kPlatformRegistrations[2][4] = {
    {
        registrar_hook<SVC_EVENTHANDLER_RAISE, eventhandler_raise_threads>(kOwners),
        registrar_hook<SVC_EVENTHANDLER_GENERATE, eventhandler_generate_threads>(
            TARN_ENV_KIND_MASTER),
        registrar_hook<SVC_EVENTHANDLER_ADD_DELIVERY_NODE, eventhandler_add_delivery_node>(kOwners),
        registrar_hook<SVC_EVENTHANDLER_DELIVER, eventhandler_deliver_threads>(kOwners),
    },
    {
        registrar_hook<SVC_EVENTHANDLER_RAISE, eventhandler_raise_polled>(kOwners),
        registrar_hook<SVC_EVENTHANDLER_GENERATE, eventhandler_generate_polled>(
            TARN_ENV_KIND_MASTER),
        registrar_hook<SVC_EVENTHANDLER_ADD_DELIVERY_NODE, eventhandler_add_delivery_node>(kOwners),
        registrar_hook<SVC_EVENTHANDLER_DELIVER_POLLED, eventhandler_deliver_polled>(kOwners),
    },
};

bool is_polled(const TARN_EVENTHANDLER_STATE* state)
{
    // The platform decides which store a client has: a plain stack when polled, a lock-free queue
    // with executor threads. Opening, storing and raising have to agree on it.
    return state->platform == TARN_PLATFORM_POLLED;
}

// The two descriptors name different services, and on each platform just one of them gets a
// handler. A node made with the wrong one would find nobody to run it.
const TARN_TASK_DESC* delivery_desc(const TARN_EVENTHANDLER_STATE* state)
{
    return is_polled(state) ? &TARN_EVENTHANDLER_DELIVER_POLLED_DESC
                            : &TARN_EVENTHANDLER_DELIVER_DESC;
}

// ---------------------------------------------------------------------------------------------
// Free-node stores

void stack_push(TARN_EVENT_NODE_STACK* stack, TARN_TASK_NODE* node)
{
    // count covers the slots and the overflow list together, so the list is non-empty exactly when
    // count exceeds the slots. With S slots, node S+1 goes to the overflow list and count becomes
    // S+1.
    if (stack->count < TARN_EVENT_NODE_STACK_SLOTS) {
        stack->slots[stack->count] = node;
    } else {
        // The node's own link chains the overflow, so going past the slots needs no memory. A node
        // pushed here must therefore not be linked into another list.
        node->next = stack->overflow;
        stack->overflow = node;
    }
    ++stack->count;
}

TARN_TASK_NODE* stack_pop(TARN_EVENT_NODE_STACK* stack)
{
    if (stack->count == 0) {
        return nullptr;
    }
    // Counting down first makes count the index of the top node. With S slots and S+2 nodes the
    // first two pops see S+1 and S and take from the overflow; the third sees S-1 and takes the
    // last slot.
    --stack->count;
    if (stack->count < TARN_EVENT_NODE_STACK_SLOTS) {
        TARN_TASK_NODE* node = stack->slots[stack->count];
        stack->slots[stack->count] = nullptr;
        return node;
    }
    // Beyond the slots the overflow list holds the rest: the slots are still full.
    TARN_TASK_NODE* node = stack->overflow;
    stack->overflow = node->next;
    // The link is cleared because the node leaves for another owner, who may chain it into a list
    // of its own.
    node->next = nullptr;
    return node;
}

// Puts a node into the client's store: 0x8001 when no message is free to carry it.
TARN_RESULT store_put(TARN_EVENT_CLIENT* client, TARN_TASK_NODE* node)
{
    // A client has one kind of store at a time, so whichever pointer is set decides the path. With
    // neither set the client is not open, and the node stays with the caller.
    if (client->free_stack != nullptr) {
        stack_push(client->free_stack, node);
        return TARN_S_OK;
    }
    if (client->free_queue == nullptr) {
        return TARN_E_INVALID_FOR_STATE;
    }
    // The lock-free queue carries messages, so each stored node needs one with the node as its
    // payload. The message is freed again if the queue refuses it, while the node itself remains
    // the caller's to free.
    TARN_MESSAGE* message = TarnMessageQueueLFAllocMessage(nullptr, node);
    if (message == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_RESULT result = TarnMessageQueueLFEnqueue(client->free_queue, message);
    if (TARN_FAILED(result)) {
        TarnMessageQueueLFFreeMessage(nullptr, message);
    }
    return result;
}

// Takes any node out of the store; null when it is empty.
TARN_TASK_NODE* store_take(TARN_EVENT_CLIENT* client)
{
    if (client->free_stack != nullptr) {
        // Takes from the same kind of store that store_put fills. An empty store and a client that
        // is not open look alike to the caller: both give null.
        return stack_pop(client->free_stack);
    }
    if (client->free_queue == nullptr) {
        return nullptr;
    }
    TARN_MESSAGE* message = nullptr;
    if (TARN_FAILED(TarnMessageQueueLFDequeue(client->free_queue, &message)) ||
        message == nullptr) {
        return nullptr;
    }
    auto* node = static_cast<TARN_TASK_NODE*>(TarnMessageQueueLFGetPayload(message));
    // The message was just the carrier. It goes back once the payload has been read, and the node
    // now belongs to the caller.
    TarnMessageQueueLFFreeMessage(nullptr, message);
    return node;
}

// Frees one stored node of the client. The module's own nodes (modes 1 and 2) give their
// delivery record back to the pool of the client's owner, where every record comes from.
void free_stored_node(TARN_EVENTHANDLER_STATE* state, TARN_EVENT_CLIENT* client,
                      TARN_TASK_NODE* node)
{
    // Nodes handed in through ADD_DELIVERY_NODE carry the caller's argument and no record of this
    // module, so just the node is freed. This test reads mode and queue, which is why closing a
    // client resets both after the store is drained.
    if (client->mode == TARN_EVENT_CLIENT_DIRECT || client->queue == nullptr) {
        service_call(state->env, SVC_TASK_FREE_NODE, node);
        return;
    }
    TARN_EVENTHANDLER_STATE* owner = client->owner;
    // The record's address has to be read from the node before the node is freed on the next line.
    elempool_put(owner->env, owner->delivery_pool, reinterpret_cast<void*>(node->argument));
    service_call(state->master_env, SVC_SYNCQUEUE_FREE_NODE, client->queue, node);
}

// Makes one of the module's own delivery nodes on the client's queue and stores it.
TARN_RESULT make_delivery_node(TARN_EVENTHANDLER_STATE* state, TARN_EVENT_CLIENT* client)
{
    // Records come from the client's owner, not from the state passed in, so that free_stored_node
    // and the delivery task can return them to the same pool.
    TARN_EVENTHANDLER_STATE* owner = client->owner;
    void* payload = nullptr;
    TARN_RESULT result = elempool_get(owner->env, owner->delivery_pool, &payload, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* record = static_cast<TARN_EVENT_DELIVERY*>(payload);
    // The delivery task receives nothing but the record, so this pointer is its way back to the
    // client.
    record->client = client;
    TARN_TASK_NODE* node = nullptr;
    result = service_call(state->master_env, SVC_SYNCQUEUE_ALLOC_NODE, client->queue,
                          delivery_desc(state), reinterpret_cast<std::uintptr_t>(record), &node);
    if (TARN_SUCCEEDED(result)) {
        result = store_put(client, node);
        if (TARN_FAILED(result)) {
            // Undone in reverse: the node goes back to the queue here and the record to the pool
            // below. If the node could not be allocated, just the record is returned.
            service_call(state->master_env, SVC_SYNCQUEUE_FREE_NODE, client->queue, node);
        }
    }
    if (TARN_FAILED(result)) {
        // Reached for a failed allocation as well as for a failed store, so the record is given
        // back exactly once on either path.
        elempool_put(owner->env, owner->delivery_pool, record);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Raising

// Delivers one event to one client. A client with no free node misses it; nothing records that.
template <bool Polled>
void deliver_to(TARN_ENV* env, TARN_EVENT_CLIENT* client, const TARN_EVENT& event)
{
    // The platform is a template parameter, so each raising path contains just its own store
    // handling. Both copy the event to the address in the node's argument before they post the
    // node, since the task may run as soon as it is posted.
    if constexpr (Polled) {
        TARN_EVENT_NODE_STACK* stack = client->free_stack;
        if (stack == nullptr) {
            return;
        }
        TARN_TASK_NODE* node = stack_pop(stack);
        if (node == nullptr) {
            return;
        }
        // The copy starts at the argument's address. For the module's own nodes that is a delivery
        // record, so its event must come first, or the copy would overwrite the client pointer.
        // For a node handed in by a caller it is a buffer of at least one event.
        std::memcpy(reinterpret_cast<void*>(node->argument), &event, sizeof event);
        const TARN_RESULT posted = service_call(env, SVC_TASK_POST_NODE, node);
        // A persistent node is ready for the next event, and a node whose post failed is still
        // unused, so both return to the store. A one-shot node that was posted is gone; for a
        // client on a queue the delivery task stores a new one.
        if ((node->desc->flags & TARN_TASK_PERSISTENT) != 0 || TARN_FAILED(posted)) {
            stack_push(stack, node);
        }
    } else {
        TARN_MESSAGE_QUEUE_LF* store = client->free_queue;
        if (store == nullptr) {
            return;
        }
        // Taking the message out claims the node for this event. If the store is empty, the
        // capacity is used up by events not yet delivered, and this one is dropped.
        TARN_MESSAGE* message = nullptr;
        if (TARN_FAILED(TarnMessageQueueLFDequeue(store, &message)) || message == nullptr) {
            return;
        }
        auto* node = static_cast<TARN_TASK_NODE*>(TarnMessageQueueLFGetPayload(message));
        std::memcpy(reinterpret_cast<void*>(node->argument), &event, sizeof event);
        // The order of the conditions matters: just a persistent node is put back, using the same
        // message again. The message is freed when the node is one-shot or when the queue did not
        // take it back, and never while it is in the queue.
        if ((node->desc->flags & TARN_TASK_PERSISTENT) == 0 ||
            TARN_FAILED(TarnMessageQueueLFEnqueue(store, message))) {
            TarnMessageQueueLFFreeMessage(nullptr, message);
        }
        // A node whose post fails is lost to the client: the queue that refused it owns it.
        (void)service_call(env, SVC_TASK_POST_NODE, node);
    }
}

// Works in up to three stages. A cached code goes straight to the clients in its entry, and the
// raise ends there unless the entry overflowed. A code on the unheard list ends at once. Otherwise
// all attached clients are matched, and the outcome is remembered as a new cache entry or as an
// unheard code.
template <bool Polled>
void raise_in_state(TARN_ENV* env, TARN_EVENTHANDLER_STATE* state, const TARN_EVENT& event)
{
    TARN_EVENT_CACHE& cache = state->cache;
    const TARN_EVENT_CODE code = event.code;
    constexpr std::uint32_t none = 0xFFFFFFFFu;

    std::uint32_t found = none;
    for (std::uint32_t i = 0; i < cache.used; ++i) {
        if (cache.codes[i] == code) {
            found = i;
            break;
        }
    }
    if (found == none) {
        const std::uint32_t epoch = eventhandler_filter_epoch();
        // The unheard list holds true only for the filters it was built with. When the epoch has
        // moved, a code that nobody wanted may have a listener, so the list is emptied before it
        // is consulted.
        if (state->unheard_epoch != epoch) {
            state->unheard_epoch = epoch;
            state->unheard_count = 0;
            state->unheard_next = 0;
        }
        for (std::uint32_t i = 0; i < state->unheard_count; ++i) {
            if (state->unheard[i] == code) {
                return;
            }
        }
    }
    TARN_EVENT_CLIENT* const* served = nullptr;
    bool heard = false;
    if (found != none) {
        // The entry's client list ends with a null pointer, so it is walked without a count.
        served = cache.entries[found].clients;
        for (TARN_EVENT_CLIENT* const* client = served; *client != nullptr; ++client) {
            deliver_to<Polled>(env, *client, event);
        }
        // Without overflow the entry names each matching client, and the raise is complete. With
        // it, more clients match than the entry could hold, and the full walk below has to find
        // the rest.
        if (cache.entries[found].overflow == 0) {
            return;
        }
    }

    std::uint32_t made = none;
    std::uint32_t made_count = 0;
    for (const TARN_EVENT_CLIENT_LINK* link = state->clients; link != nullptr; link = link->next) {
        TARN_EVENT_CLIENT* client = link->client;
        // The clients served from the entry match the code too and would be found again, so they
        // are skipped; otherwise they would get the event twice.
        if (served != nullptr) {
            bool already = false;
            for (TARN_EVENT_CLIENT* const* c = served; *c != nullptr; ++c) {
                already = already || *c == client;
            }
            if (already) {
                continue;
            }
        }
        if (!eventhandler_client_matches(client, code)) {
            continue;
        }
        heard = true;
        deliver_to<Polled>(env, client, event);
        // An entry is made at the first matching client, and just for a cacheable code that has
        // none while there is room. When the cache is full nothing is evicted: the code is matched
        // against the clients at each raise.
        if ((code & TARN_EVENT_CACHEABLE) != 0 && found == none && made == none &&
            cache.used < cache.capacity) {
            made = cache.used++;
            cache.codes[made] = code;
            cache.entries[made].clients[0] = nullptr;
            cache.entries[made].overflow = 0;
        }
        if (made != none) {
            TARN_EVENT_CACHE_ENTRY& entry = cache.entries[made];
            // With a depth of 2 and three matching clients, the first two are listed and the third
            // sets overflow, so later raises serve two from the entry and look for the third. The
            // closing null can land at index depth, so a list needs depth + 1 places.
            if (made_count < cache.depth) {
                entry.clients[made_count++] = client;
                entry.clients[made_count] = nullptr;
            } else {
                entry.overflow = 1;
            }
        }
    }
    // Remembered just when the whole list was walked without a match. A cached code does not
    // belong here, even if the walk after an overflow found nobody new.
    if (!heard && found == none) {
        if (state->unheard_count < TARN_EVENT_UNHEARD_CODES) {
            state->unheard[state->unheard_count++] = code;
        } else {
            // Once the list is full it works as a ring and the oldest code gives way. With N
            // places, code N+1 replaces index 0 and the one after it index 1. A replaced code
            // costs one more walk when it is raised again.
            state->unheard[state->unheard_next] = code;
            state->unheard_next = (state->unheard_next + 1) % TARN_EVENT_UNHEARD_CODES;
        }
    }
}

std::uint64_t now_ns()
{
    return TarnTimerTicksToNs(TarnTimerGetRawTicks());
}

// The counts of RAISE_COUNTED whose interval is over, raised before anything else of this raise.
template <bool Polled> void raise_due_counts(TARN_ENV* env, TARN_EVENTHANDLER_STATE* state)
{
    // Keeps the usual raise cheap: the clock is read only when some count is waiting.
    if (state->counts->pending == 0) {
        return;
    }
    const std::uint64_t now = now_ns();
    TarnEventCountReport report{};
    // Each call hands out one finished count, so the loop raises them one after another until none
    // is due. They go directly to raise_in_state, since going through raise would lead back here.
    while (tarn_event_count_due(state->counts, now, &report)) {
        raise_in_state<Polled>(env, state, tarn_event_repeated(report));
    }
}

template <bool Polled>
TARN_RESULT raise(TARN_ENV* env, void* context, TARN_EVENT_CODE code, std::uint32_t p1,
                  std::uint32_t p2, std::uint32_t p3)
{
    // Checked before the context, so code 0 is an error even in an environment without a state,
    // where other codes are accepted and go nowhere.
    if (code == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    auto* state = static_cast<TARN_EVENTHANDLER_STATE*>(context);
    if (state != nullptr) {
        // Counts whose interval is over belong to the past, so they go out before the new event
        // and the client sees them in order.
        raise_due_counts<Polled>(env, state);
        raise_in_state<Polled>(env, state, TARN_EVENT{code, p1, p2, p3});
    }
    return TARN_S_OK;
}

// The counted event and the count go out as any event does, through RAISE: whoever hooks raising
// sees what was raised and nothing of what was counted.
TARN_RESULT eventhandler_raise_counted(TARN_ENV* env, void* context, TARN_EVENT_CODE code,
                                       std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
{
    if (code == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    auto* state = static_cast<TARN_EVENTHANDLER_STATE*>(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    TarnEventCountReport report{};
    bool has_report = false;
    // Answers whether this occurrence is raised now or just counted, and may also hand back the
    // count of an earlier interval. The two answers are independent: a call can lead to none, one
    // or two raises.
    const bool now = tarn_event_count_take(state->counts, code, now_ns(), &report, &has_report);
    // The count describes earlier occurrences, so it is raised before the event that closed its
    // interval.
    if (has_report) {
        const TARN_EVENT repeated = tarn_event_repeated(report);
        service_call(env, SVC_EVENTHANDLER_RAISE, repeated.code, repeated.p1, repeated.p2,
                     repeated.p3);
    }
    if (now) {
        service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
    }
    return TARN_S_OK;
}

TARN_RESULT eventhandler_raise_threads(TARN_ENV* env, void* context, TARN_EVENT_CODE code,
                                       std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
{
    return raise<false>(env, context, code, p1, p2, p3);
}

TARN_RESULT eventhandler_raise_polled(TARN_ENV* env, void* context, TARN_EVENT_CODE code,
                                      std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
{
    return raise<true>(env, context, code, p1, p2, p3);
}

TARN_RESULT eventhandler_generate_threads(TARN_ENV* env, void* context, TARN_EVENT_CODE code,
                                          std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
{
    // Callers of the public generate can use just the application's codes, so an event from the
    // outside cannot pass for one of the library's own modules. RAISE has no such check.
    if (tarn_event_module(code) != TARN_EVENT_MODULE_APPLICATION) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return raise<false>(env, context, code, p1, p2, p3);
}

TARN_RESULT eventhandler_generate_polled(TARN_ENV* env, void* context, TARN_EVENT_CODE code,
                                         std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
{
    if (tarn_event_module(code) != TARN_EVENT_MODULE_APPLICATION) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return raise<true>(env, context, code, p1, p2, p3);
}

// ---------------------------------------------------------------------------------------------
// Delivery nodes and the delivery task

TARN_RESULT eventhandler_add_delivery_node(TARN_ENV*, void* context, TARN_EVENT_CLIENT* client,
                                           TARN_TASK_NODE* node)
{
    auto* state = static_cast<TARN_EVENTHANDLER_STATE*>(context);
    if (state == nullptr || client == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Clients with a queue make their nodes themselves, and each of those carries a delivery
    // record. Taking in a foreign node would mix two kinds of argument in one store.
    if (client->mode == TARN_EVENT_CLIENT_OWN_QUEUE ||
        client->mode == TARN_EVENT_CLIENT_CALLER_QUEUE) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    bool opened = false;
    if (client->mode == TARN_EVENT_CLIENT_CLOSED) {
        // The mode has to be set before opening, as eventhandler_client_open goes by it: in direct
        // mode it creates just the store, without a queue or nodes.
        client->mode = TARN_EVENT_CLIENT_DIRECT;
        const TARN_RESULT result = eventhandler_client_open(state, client);
        if (TARN_FAILED(result)) {
            return result;
        }
        opened = true;
    }
    const TARN_RESULT result = store_put(client, node);
    // Just a client opened by this call is closed again. One that was already open keeps its
    // earlier nodes, and in both cases the refused node stays with the caller.
    if (TARN_FAILED(result) && opened) {
        eventhandler_client_close(state, client);
    }
    return result;
}

// Runs on the client's queue for a node that raising has posted. It publishes the event in the
// client and then replaces the used node by a new one that carries the same record, which keeps
// the client's number of nodes constant.
template <bool Polled> TARN_RESULT deliver_task(TARN_ENV* env, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<TARN_EVENT_DELIVERY*>(argument);
    if (record == nullptr || record->client == nullptr) {
        return TARN_S_OK;
    }
    TARN_EVENT_CLIENT* client = record->client;
    TARN_EVENTHANDLER_STATE* opener = client->owner;
    // Closing a client frees the nodes in its store, but not those already posted. Such a node
    // still arrives here and finds the queue or the mode reset.
    if (client->queue == nullptr || (client->mode != TARN_EVENT_CLIENT_OWN_QUEUE &&
                                     client->mode != TARN_EVENT_CLIENT_CALLER_QUEUE)) {
        // The client was closed while this node was on its way: only the record is left.
        elempool_put(opener->env, opener->delivery_pool, record);
        return TARN_S_OK;
    }
    // Copied before the word is set, so whoever waits for this client's word finds the event in
    // place. The copy also frees the record for the next event.
    client->last_event = record->event;
    // The client's address is the word, so a waiter on a queue shared by several clients can tell
    // which of them got an event.
    service_call(env, SVC_SYNCQUEUE_SET_WORD, client->queue,
                 reinterpret_cast<std::uintptr_t>(client));
    // Sets one bit and leaves the others, which hold the attach state.
    client->state_word |= TARN_EVENT_CLIENT_DELIVERED;

    TARN_TASK_NODE* node = nullptr;
    // The node that brought this task is used up, as its descriptor is not persistent. Until the
    // new one is stored the client has one place fewer, and an event raised meanwhile may find the
    // store empty.
    TARN_RESULT result = service_call(env, SVC_SYNCQUEUE_ALLOC_NODE, client->queue,
                                      Polled ? &TARN_EVENTHANDLER_DELIVER_POLLED_DESC
                                             : &TARN_EVENTHANDLER_DELIVER_DESC,
                                      argument, &node);
    if (TARN_SUCCEEDED(result)) {
        result = store_put(client, node);
        if (TARN_FAILED(result)) {
            service_call(env, SVC_SYNCQUEUE_FREE_NODE, client->queue, node);
        }
    }
    if (TARN_FAILED(result)) {
        // The client has one delivery node fewer from now on; its record is of no further use.
        elempool_put(opener->env, opener->delivery_pool, record);
    }
    return TARN_S_OK;
}

TARN_RESULT eventhandler_deliver_threads(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return deliver_task<false>(env, argument);
}

TARN_RESULT eventhandler_deliver_polled(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return deliver_task<true>(env, argument);
}

// Looks up a code without raising anything. The answer is TARN_S_OK whether or not the code is
// cached; a null entry tells the difference. The pointer leads into the state's own table and is
// not a copy, so it must not outlive a clearing of the cache.
TARN_RESULT eventhandler_get_cache_entry(TARN_ENV*, void* context, TARN_EVENT_CODE code,
                                         const TARN_EVENT_CACHE_ENTRY** entry)
{
    if (entry == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *entry = nullptr;
    const auto* state = static_cast<const TARN_EVENTHANDLER_STATE*>(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    for (std::uint32_t i = 0; i < state->cache.used; ++i) {
        if (state->cache.codes[i] == code) {
            *entry = &state->cache.entries[i];
            break;
        }
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Hooks

TARN_RESULT eventhandler_on_modules_registered(TARN_ENV* env, void* context)
{
    auto* library = static_cast<EventhandlerLibrary*>(context);
    std::uint32_t kind = TARN_PLATFORM_THREADS;
    // The registrations of RAISE and the delivery tasks depend on the platform, which is known
    // only now that all modules have registered. A failed question counts as executor threads, and
    // kind is set again because the call may have written to it.
    const TARN_RESULT asked = service_call(env, SVC_THREADS_GET_PLATFORM_KIND, &kind);
    if (TARN_FAILED(asked)) {
        kind = TARN_PLATFORM_THREADS;
    }
    if (library != nullptr) {
        library->platform = kind;
    }
    const TARN_MODULE_REGISTRATION* table = kPlatformRegistrations[0];
    if (kind == TARN_PLATFORM_POLLED) {
        table = kPlatformRegistrations[1];
    }
    // Both lines of the table have four entries by its declaration, so the size of the first holds
    // for either.
    return registrar_record_table(env, TARN_MODULE_EVENTHANDLER, table,
                                  std::size(kPlatformRegistrations[0]));
}

TARN_RESULT eventhandler_on_env_created(TARN_ENV*, void* context, TARN_ENV* master_env)
{
    const auto* library = static_cast<const EventhandlerLibrary*>(context);
    if (master_env == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_EVENTHANDLER_STATE* state = nullptr;
    // A master's state gets itself as master environment and no executor class. Its cache is not
    // made here but when the INI parameters have been read, as they give its size.
    TARN_RESULT result = eventhandler_state_create(
        master_env, master_env, library != nullptr ? library->platform : TARN_PLATFORM_THREADS, 0,
        &state);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(master_env, SVC_REGISTRAR_SET_MODULE_CONTEXT,
                              TARN_MODULE_EVENTHANDLER, state);
    }
    if (TARN_FAILED(result)) {
        // The environment must not keep the library's record as its context.
        service_call(master_env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_EVENTHANDLER,
                     nullptr);
        // state is null if the creation itself failed, and the destroy function accepts that.
        eventhandler_state_destroy(state);
    }
    return result;
}

TARN_RESULT eventhandler_on_executor_env_created(TARN_ENV*, void* context, TARN_ENV* executor_env,
                                                 std::uint32_t class_mask, std::uint32_t)
{
    auto* master = static_cast<TARN_EVENTHANDLER_STATE*>(context);
    if (executor_env == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_RESULT result = TARN_S_OK;
    TARN_EVENTHANDLER_STATE* state = nullptr;
    if (master == nullptr) {
        result = TARN_E_BAD_CONTEXT;
    } else if (master->cache_count == 0 || master->cache_depth == 0) {
        result = TARN_E_BAD_INI_CONTENT;
    } else {
        // Recorded so that the cache-clearing walk knows which classes it has to visit. The walk
        // would skip a class that is missing here.
        master->classes_present |= class_mask;
        result = eventhandler_state_create(executor_env, master->master_env, master->platform,
                                           class_mask, &state);
        if (TARN_SUCCEEDED(result)) {
            // The executor environment answers for the master's settings (parameter interface).
            state->cache_count = master->cache_count;
            state->cache_depth = master->cache_depth;
            state->count_ms = master->count_ms;
            // Creating the state has already set the default interval. It is overwritten with the
            // master's, or the executor would count by another interval than the one its settings
            // show.
            state->counts->interval = master->counts->interval;
            // Each executor has a cache of its own in the master's size, so raising on its thread
            // needs no lock against the others.
            result = eventhandler_cache_create(state, master->cache_count, master->cache_depth);
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_call(executor_env, SVC_REGISTRAR_SET_MODULE_CONTEXT,
                                  TARN_MODULE_EVENTHANDLER, state);
        }
    }
    if (TARN_FAILED(result)) {
        // Without this the executor environment would keep the master's state as its context.
        service_call(executor_env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_EVENTHANDLER,
                     nullptr);
        eventhandler_state_destroy(state);
    }
    return result;
}

TARN_RESULT eventhandler_on_executor_env_destroyed(TARN_ENV*, void* context, TARN_ENV*)
{
    // Runs for the environment that is going away, so the context is that executor's state and the
    // master's is untouched.
    eventhandler_state_destroy(static_cast<TARN_EVENTHANDLER_STATE*>(context));
    return TARN_S_OK;
}

TARN_RESULT eventhandler_on_master_env_destroyed(TARN_ENV*, void* context)
{
    eventhandler_state_destroy(static_cast<TARN_EVENTHANDLER_STATE*>(context));
    return TARN_S_OK;
}

// The two cache settings of the master, with their defaults; what the attach answers does not
// matter (outside a load nobody serves it, and the defaults stay).
TARN_RESULT eventhandler_on_read_parameters(TARN_ENV* env, void* context)
{
    auto* state = static_cast<TARN_EVENTHANDLER_STATE*>(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // The defaults are written first, since an attached variable changes only if the INI content
    // names it.
    state->cache_count = TARN_EVENT_CACHE_DEFAULT_COUNT;
    state->cache_depth = TARN_EVENT_CACHE_DEFAULT_DEPTH;
    (void)service_call(env, SVC_INI_ATTACH_VARIABLE, nullptr, "eventhandler.cache.count",
                       TARN_INI_TYPE_INT32, &state->cache_count,
                       std::uint32_t{sizeof state->cache_count});
    (void)service_call(env, SVC_INI_ATTACH_VARIABLE, nullptr, "eventhandler.cache.depth",
                       TARN_INI_TYPE_INT32, &state->cache_depth,
                       std::uint32_t{sizeof state->cache_depth});
    state->count_ms = TARN_EVENT_COUNT_DEFAULT_MS;
    (void)service_call(env, SVC_INI_ATTACH_VARIABLE, nullptr, "eventhandler.count.milliseconds",
                       TARN_INI_TYPE_INT32, &state->count_ms,
                       std::uint32_t{sizeof state->count_ms});
    return TARN_S_OK;
}

// The master's cache; 0x8046 when either setting is 0.
TARN_RESULT eventhandler_on_parameters_read(TARN_ENV* env, void* context)
{
    auto* state = static_cast<TARN_EVENTHANDLER_STATE*>(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // Milliseconds become the nanoseconds that now_ns counts in. The value is widened before the
    // multiplication: 5000 ms gives 5000000000, which no longer fits 32 bits.
    state->counts->interval = std::uint64_t{state->count_ms} * 1000000u;
    // The log line names one setting. If both are 0 it is the count, and the depth is named only
    // once the count has been put right. The refusal itself comes from the cache creation below.
    if (state->cache_count == 0 || state->cache_depth == 0) {
        ini_log_refused(env, master_name_for_log(env).text,
                        "%s=0 is refused: the event cache needs at least 1 (default %u)",
                        state->cache_count == 0 ? "eventhandler.cache.count"
                                                : "eventhandler.cache.depth",
                        state->cache_count == 0 ? TARN_EVENT_CACHE_DEFAULT_COUNT
                                                : TARN_EVENT_CACHE_DEFAULT_DEPTH);
    }
    return eventhandler_cache_create(state, state->cache_count, state->cache_depth);
}

TARN_RESULT eventhandler_on_teardown(TARN_ENV* env, void* context)
{
    // Cleared before the record is freed, so a caller that asks for the root from now on gets
    // null. The context here is the library record, as this hook runs in the root.
    g_eventhandler_root.store(nullptr);
    env_free(env, context);
    return TARN_S_OK;
}

// The record of one cache-clearing walk. It comes from the global pool, not the master's heap:
// the walk ends on an executor thread, which frees it there before it completes the request.
struct ClearCacheWalk {
    // A class is finished when its bit is set, whether it was visited or never existed, so the
    // step needs a single test to find the next one.
    TARN_EXECUTOR_MASK classes_done; // starts as the classes without an environment
    TARN_ASYNC_REQUEST* request;     // the walk's own request, completed by its last step
};

const TARN_TASK_DESC kClearCacheDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_EVENTHANDLER_STEP_CLEAR_CACHE.id};

constexpr TARN_EXECUTOR_MASK kWalkOrder[] = {TARN_EXECUTOR_RT, TARN_EXECUTOR_WORK,
                                             TARN_EXECUTOR_SYNQ, TARN_EXECUTOR_SYS};

// The caches of the old configuration go with it: the master's at once, each executor
// environment's by a step that travels from class to class on their own threads, as nothing but
// an environment's own thread touches its state. Returns 7; the walk completes the request.
TARN_RESULT eventhandler_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                          TARN_ASYNC_REQUEST** request)
{
    auto* state = static_cast<TARN_EVENTHANDLER_STATE*>(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // Done directly because this hook runs in the master's own environment. The executors' caches
    // have to wait for the walk.
    eventhandler_cache_clear(&state->cache);
    auto* walk = static_cast<ClearCacheWalk*>(memory_alloc(sizeof(ClearCacheWalk)));
    if (walk == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Inverting marks the classes without an environment as done. If just RT and WORK are present,
    // those two bits are clear, and the walk visits RT, then WORK, and then ends.
    walk->classes_done = ~state->classes_present;
    walk->request = nullptr;
    // The walk's request is written into the record before the step can run anywhere.
    const TARN_RESULT result =
        service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kClearCacheDesc,
                     reinterpret_cast<std::uintptr_t>(walk), &walk->request);
    if (TARN_FAILED(result)) {
        // The step has not been posted when this fails, so the record still belongs to this
        // function. After success the walk owns it and it must not be touched here.
        memory_free(walk);
        return result;
    }
    return TARN_S_PENDING;
}

// One step of the walk, run once on each executor class. It clears the local cache, marks its
// class and passes the same record on; the step that finds no class left completes the request. A
// single step is on its way at a time, so the record needs no lock.
TARN_RESULT eventhandler_step_clear_cache(TARN_RESULT, TARN_ENV* env, void* context,
                                          std::uintptr_t argument)
{
    auto* walk = reinterpret_cast<ClearCacheWalk*>(argument);
    auto* state = static_cast<TARN_EVENTHANDLER_STATE*>(context);
    if (state != nullptr) {
        eventhandler_cache_clear(&state->cache);
        walk->classes_done |= state->executor_class;
    }
    TARN_RESULT result = TARN_S_OK;
    for (TARN_EXECUTOR_MASK next : kWalkOrder) {
        if ((walk->classes_done & next) == 0) {
            result = service_call(env, SVC_TASK_POST, &kClearCacheDesc, argument, next);
            if (TARN_SUCCEEDED(result)) {
                // After a successful post the record belongs to the next thread, which may already
                // have freed it, so nothing here may read it again.
                return TARN_S_OK;
            }
            // A post that failed ends the walk early. The remaining caches stay as they are, and
            // the error becomes the result of the request, so whoever waits for it is not left
            // hanging.
            break;
        }
    }
    // The request is saved first, because the record that holds it is freed before the request is
    // completed.
    TARN_ASYNC_REQUEST* request = walk->request;
    memory_free(walk);
    service_call(env, SVC_ASYNCREQ_COMPLETE, request, result);
    return TARN_S_OK;
}

} // namespace

TARN_ENV* eventhandler_root_env()
{
    return g_eventhandler_root.load();
}

const TARN_TASK_DESC TARN_EVENTHANDLER_DELIVER_DESC = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL,
                                                       0, SVC_EVENTHANDLER_DELIVER.id};
const TARN_TASK_DESC TARN_EVENTHANDLER_DELIVER_POLLED_DESC = {
    TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, SVC_EVENTHANDLER_DELIVER_POLLED.id};

// ---------------------------------------------------------------------------------------------
// States

TARN_RESULT eventhandler_state_create(TARN_ENV* env, TARN_ENV* master_env, std::uint32_t platform,
                                      TARN_EXECUTOR_MASK executor_class,
                                      TARN_EVENTHANDLER_STATE** state)
{
    if (env == nullptr || state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *state = nullptr;
    // Zeroed memory matters for the failure paths: pools not yet created are null, and
    // eventhandler_state_destroy goes by that when it takes down a half-made state.
    auto* made = static_cast<TARN_EVENTHANDLER_STATE*>(
        env_alloc_zeroed(env, sizeof(TARN_EVENTHANDLER_STATE)));
    if (made == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    made->env = env;
    made->master_env = master_env;
    made->platform = platform;
    made->executor_class = executor_class;
    made->cache_count = TARN_EVENT_CACHE_DEFAULT_COUNT;
    made->cache_depth = TARN_EVENT_CACHE_DEFAULT_DEPTH;
    made->count_ms = TARN_EVENT_COUNT_DEFAULT_MS;
    made->counts =
        static_cast<TARN_EVENT_COUNTS*>(env_alloc_zeroed(env, sizeof(TARN_EVENT_COUNTS)));
    if (made->counts == nullptr) {
        // The state is freed directly here, as the full destroy expects the later parts to be set
        // up. From the pools on, the failures go through eventhandler_state_destroy.
        env_free(env, made);
        return TARN_E_NO_MEMORY;
    }
    made->counts->interval = std::uint64_t{TARN_EVENT_COUNT_DEFAULT_MS} * 1000000u;
    // The RT environment gets pools of a fixed size, filled in advance, so taking an element there
    // does not allocate. When such a pool is used up, the request fails; the other environments
    // have no limit.
    const bool rt = (executor_class & TARN_EXECUTOR_RT) != 0;
    const std::uint32_t maximum = rt ? TARN_EVENTHANDLER_RT_POOL_SIZE : TARN_ELEMENT_POOL_NO_LIMIT;
    const std::uint32_t flags = rt ? TARN_ELEMENT_POOL_PREALLOCATE : 0;
    TARN_RESULT result =
        elempool_create(env, &made->client_pool, maximum, sizeof(TARN_EVENT_CLIENT), flags);
    if (TARN_SUCCEEDED(result)) {
        result =
            elempool_create(env, &made->filter_pool, maximum, sizeof(TARN_EVENT_FILTER), flags);
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            elempool_create(env, &made->link_pool, maximum, sizeof(TARN_EVENT_CLIENT_LINK), flags);
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            elempool_create(env, &made->delivery_pool, maximum, sizeof(TARN_EVENT_DELIVERY), flags);
    }
    if (TARN_FAILED(result)) {
        eventhandler_state_destroy(made);
        return result;
    }
    *state = made;
    return TARN_S_OK;
}

// Accepts null and half-made states. Handles and walks are forgotten first, then open clients are
// closed, and the pools and tables go last, because closing a client still returns its delivery
// records to the pool.
void eventhandler_state_destroy(TARN_EVENTHANDLER_STATE* state)
{
    if (state == nullptr) {
        return;
    }
    TARN_ENV* env = state->env;
    eventclient_forget_handles(state);
    eventclient_forget_walks(state);
    if (TARN_ELEMENT_POOL* clients = state->client_pool; clients != nullptr) {
        for (std::uint32_t n = 0; n < clients->count; ++n) {
            TARN_ELEMENT_HEADER* header = clients->table[n];
            // The pool's table also lists elements that are free at the moment. Their contents are
            // no client, so they are passed over.
            if (header->free != 0) {
                continue;
            }
            // The client starts right behind the element's header, so the header's address plus
            // its size gives the client.
            auto* client = reinterpret_cast<TARN_EVENT_CLIENT*>(
                reinterpret_cast<std::uint8_t*>(header) + TARN_ELEMENT_HEADER_SIZE);
            if (client->mode != TARN_EVENT_CLIENT_CLOSED) {
                eventhandler_client_close(state, client);
            }
        }
    }
    for (TARN_ELEMENT_POOL** pool :
         {&state->client_pool, &state->filter_pool, &state->link_pool, &state->delivery_pool}) {
        if (*pool != nullptr) {
            // All clients are closed by now, so nothing takes from these pools or returns to them
            // any more.
            elempool_destroy(env, pool);
        }
    }
    env_free(env, state->cache.codes);
    env_free(env, state->cache.entries);
    env_free(env, state->cache.storage);
    env_free(env, state->counts);
    // The environment pointer was copied at the start, since the state that holds it goes here.
    env_free(env, state);
}

// ---------------------------------------------------------------------------------------------
// Opening and closing clients

TARN_RESULT eventhandler_client_open(TARN_EVENTHANDLER_STATE* state, TARN_EVENT_CLIENT* client)
{
    if (state == nullptr || client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_RESULT result = TARN_S_OK;
    if (is_polled(state)) {
        // A store that already exists is kept, so opening does not lose nodes that are in it.
        if (client->free_stack == nullptr) {
            client->free_stack = static_cast<TARN_EVENT_NODE_STACK*>(
                env_alloc_zeroed(client->owner->env, sizeof(TARN_EVENT_NODE_STACK)));
            if (client->free_stack == nullptr) {
                result = TARN_E_NO_MEMORY;
            }
        }
    } else if (client->free_queue == nullptr) {
        result = TarnMessageQueueLFCreate(
            client->capacity, reinterpret_cast<std::uintptr_t>(client), &client->free_queue);
    }
    // A queue of the client's own is made with TARN_EVENT_CLIENT_QUEUE_EXTRA places beyond the
    // delivery nodes. In caller mode the given queue is merely noted, and the client does not own
    // it.
    if (TARN_SUCCEEDED(result) && client->mode == TARN_EVENT_CLIENT_OWN_QUEUE) {
        result = service_call(state->master_env, SVC_SYNCQUEUE_CREATE,
                              client->capacity + TARN_EVENT_CLIENT_QUEUE_EXTRA, &client->queue);
    } else if (client->mode == TARN_EVENT_CLIENT_CALLER_QUEUE) {
        client->queue = client->parameter;
    }
    if (client->mode == TARN_EVENT_CLIENT_OWN_QUEUE ||
        client->mode == TARN_EVENT_CLIENT_CALLER_QUEUE) {
        // One node for each event that may be under way at once. With a capacity of 8, eight
        // events can wait for delivery, and a ninth raised before one is delivered is missed. The
        // loop stops at the first failure.
        for (std::uint32_t i = 0; i < client->capacity && TARN_SUCCEEDED(result); ++i) {
            result = make_delivery_node(state, client);
        }
    }
    if (TARN_FAILED(result)) {
        // Closing copes with any stage reached so far: it frees the nodes made, the store and the
        // client's own queue, and leaves the client closed.
        eventhandler_client_close(state, client);
    }
    return result;
}

void eventhandler_client_close(TARN_EVENTHANDLER_STATE* state, TARN_EVENT_CLIENT* client)
{
    if (state == nullptr || client == nullptr) {
        return;
    }
    // The store is drained first, while mode and queue are still set, because free_stored_node
    // uses them to tell how a node is to be freed. Nodes already posted are not in the store;
    // deliver_task returns their records when they arrive.
    for (TARN_TASK_NODE* node = store_take(client); node != nullptr; node = store_take(client)) {
        free_stored_node(state, client, node);
    }
    if (client->free_stack != nullptr) {
        env_free(client->owner->env, client->free_stack);
        client->free_stack = nullptr;
    }
    if (client->free_queue != nullptr) {
        TarnMessageQueueLFDestroy(client->free_queue);
        client->free_queue = nullptr;
    }
    // Just a queue the client made itself is released. One that came from the caller is simply
    // forgotten.
    if (client->mode == TARN_EVENT_CLIENT_OWN_QUEUE && client->queue != nullptr) {
        service_call(state->master_env, SVC_SYNCQUEUE_RELEASE, client->queue);
    }
    // Null queue and closed mode are what a late delivery task checks before it touches the queue.
    // They also make a second close find nothing to do.
    client->queue = nullptr;
    client->mode = TARN_EVENT_CLIENT_CLOSED;
}

// ---------------------------------------------------------------------------------------------
// Module entry

TARN_RESULT eventhandler_module_entry(TARN_ENV* env, void*)
{
    auto* library =
        static_cast<EventhandlerLibrary*>(env_alloc_zeroed(env, sizeof(EventhandlerLibrary)));
    if (library == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // The record has to be the module's context before the tables are recorded, as the root's
    // hooks receive it and on_modules_registered writes the platform into it.
    TARN_RESULT result =
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_EVENTHANDLER, library);
    if (TARN_FAILED(result)) {
        env_free(env, library);
        return result;
    }
    g_eventhandler_root.store(env);
    result = registrar_record_table(env, TARN_MODULE_EVENTHANDLER, kRegistrations,
                                    std::size(kRegistrations));
    if (TARN_SUCCEEDED(result)) {
        // The client and remote parts of the module add their own registrations, each only if the
        // previous step succeeded, so the first error is the one returned.
        result = eventclient_record(env);
    }
    if (TARN_SUCCEEDED(result)) {
        result = eventremote_record(env);
    }
    if (TARN_FAILED(result)) {
        // The context is taken away before the record is freed, so the root does not keep a
        // pointer to freed memory.
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_EVENTHANDLER, nullptr);
        env_free(env, library);
    }
    return result;
}
