// Event handler (module 6): the channel for conditions that have no caller to return to.
//
// A module raises an event (a code and three 32-bit parameters) with SVC_EVENTHANDLER_RAISE in the
// environment it runs in. Every client attached in that environment whose filters match receives
// one copy, written into one of the client's delivery nodes, which is then posted as a task to the
// queue the node belongs to. Texts do not travel with events: each module formats its own codes
// on request through the hook chain SVC_EVENTHANDLER_FORMAT_MESSAGE.
//
// Every master environment and every executor environment of a master has a state of its own
// (client list, event cache, pools). A state is read and changed only by the thread that runs its
// environment, so the module takes no locks. The one thing shared between threads is a client's
// store of free delivery nodes: on the executor-thread platform a lock-free message queue that
// the raising threads of several environments take from at once; on the polled platform one
// thread runs everything and the store is a plain stack.
//
// Raising allocates nothing and never blocks: a client none of whose nodes is free misses the
// event without notice.
//
// Life of the states: the master's is made when the master environment is created, an executor
// environment's when that environment is created (with a cache of the master's two settings);
// each goes with its environment. The master's own cache is made once its INI section was read
// ("eventhandler.cache.count", "eventhandler.cache.depth", 10 each by default). The platform's
// implementations of raising, generating, consumer nodes and the delivery task are bound when all
// modules have registered.
#pragma once

#include "core/env/env.h"
#include "runtime/events/event_count.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/pool/pool.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "tarn/tarn_result.h"

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Event codes

// Severity classes, bits 28-31. A code normally carries one; filters treat them as a set.
inline constexpr TARN_EVENT_CODE TARN_EVENT_ERROR = 0x10000000u;
inline constexpr TARN_EVENT_CODE TARN_EVENT_WARNING = 0x20000000u;
inline constexpr TARN_EVENT_CODE TARN_EVENT_INFORMATION = 0x40000000u;
inline constexpr TARN_EVENT_CODE TARN_EVENT_TRACE = 0x80000000u;
inline constexpr TARN_EVENT_CODE TARN_EVENT_SEVERITY_MASK = 0xF0000000u;
// Receivers of a code with this bit are remembered in the event cache of the environment.
inline constexpr TARN_EVENT_CODE TARN_EVENT_CACHEABLE = 0x08000000u;
// Module number (bits 16-26) and message index (bits 0-15).
inline constexpr TARN_EVENT_CODE TARN_EVENT_MODULE_MASK = 0x07FF0000u;
inline constexpr TARN_EVENT_CODE TARN_EVENT_INDEX_MASK = 0x0000FFFFu;
// What the filter match compares besides the severity: module and index, never the cache bit.
inline constexpr TARN_EVENT_CODE TARN_EVENT_MATCH_MASK = 0x07FFFFFFu;
// Module number of the events that the application generates.
inline constexpr std::uint32_t TARN_EVENT_MODULE_APPLICATION = 0x6FF;

inline constexpr std::uint32_t tarn_event_module(TARN_EVENT_CODE code)
{
    return (code & TARN_EVENT_MODULE_MASK) >> 16;
}

// An event (tarn/tarn_events.h), copied by value everywhere (delivery nodes, a client's last
// event, trace lines).
static_assert(sizeof(TARN_EVENT) == 16);

// Event providers of a master take module numbers from this one upward.
inline constexpr std::uint32_t TARN_EVENT_PROVIDER_FIRST_MODULE = 94;

// A provider: the module number its events carry and its handle (kind 4), in the master's list.
struct TARN_EVENT_PROVIDER {
    std::uint32_t module_number;
    TARN_HANDLE handle;
    TARN_EVENT_PROVIDER* next;
};

// ---------------------------------------------------------------------------------------------
// Filters, clients, cache, state

// One filter of a client. The stored code is the given code AND (mask OR severity bits), so it
// keeps its severity classes whatever the mask.
struct TARN_EVENT_FILTER {
    TARN_EVENT_CODE code;
    std::uint32_t mask;
    TARN_EVENT_FILTER* next;
};

// An event code matches a filter when module and index agree where the mask has ones and the
// severity classes of code and filter intersect.
inline constexpr bool eventhandler_filter_matches(TARN_EVENT_CODE filter_code, std::uint32_t mask,
                                                  TARN_EVENT_CODE code)
{
    return (((code & mask) ^ filter_code) & TARN_EVENT_MATCH_MASK) == 0 &&
           (code & filter_code & TARN_EVENT_SEVERITY_MASK) != 0;
}

using TARN_EVENT_CLIENT_MODE = std::uint32_t;
inline constexpr TARN_EVENT_CLIENT_MODE TARN_EVENT_CLIENT_CLOSED = 0;
inline constexpr TARN_EVENT_CLIENT_MODE TARN_EVENT_CLIENT_OWN_QUEUE = 1;    // its own sync queue
inline constexpr TARN_EVENT_CLIENT_MODE TARN_EVENT_CLIENT_CALLER_QUEUE = 2; // the creator's queue
inline constexpr TARN_EVENT_CLIENT_MODE TARN_EVENT_CLIENT_DIRECT = 3;       // consumer's own nodes

using TARN_EVENT_CLIENT_STATE = std::uint32_t;
inline constexpr TARN_EVENT_CLIENT_STATE TARN_EVENT_CLIENT_ATTACHED = 0x02;
inline constexpr TARN_EVENT_CLIENT_STATE TARN_EVENT_CLIENT_DETACHING = 0x04;
inline constexpr TARN_EVENT_CLIENT_STATE TARN_EVENT_CLIENT_IDLE = 0x08;
inline constexpr TARN_EVENT_CLIENT_STATE TARN_EVENT_CLIENT_DELIVERED = 0x10;

inline constexpr std::uint32_t TARN_EVENT_CLIENT_DEFAULT_CAPACITY = 128;
// A client's own sync queue holds its delivery nodes and this many more.
inline constexpr std::uint32_t TARN_EVENT_CLIENT_QUEUE_EXTRA = 32;

struct TARN_SYNC_QUEUE;
struct TARN_MESSAGE_QUEUE_LF;
struct TARN_EVENTHANDLER_STATE;
struct TARN_EVENT_CLIENT_REQUEST;

// Free delivery nodes of a client on the polled platform: the slots fill first and empty first
// (last in, first out); beyond them nodes chain through their next field.
inline constexpr std::uint32_t TARN_EVENT_NODE_STACK_SLOTS = 62;
struct TARN_EVENT_NODE_STACK {
    TARN_TASK_NODE* slots[TARN_EVENT_NODE_STACK_SLOTS];
    TARN_TASK_NODE* overflow;
    std::uint32_t count; // nodes held, slots and overflow together
};

struct TARN_EVENT_CLIENT {
    TARN_EVENTHANDLER_STATE* owner; // the state the client was created in
    TARN_EVENT_FILTER* filters;     // newest first
    TARN_EVENT_CLIENT_MODE mode;
    std::uint32_t capacity;     // delivery nodes made at open (modes 1, 2); size of the store
    TARN_SYNC_QUEUE* parameter; // the caller's sync queue given at creation, or none
    TARN_SYNC_QUEUE* queue;     // the sync queue in use
    // Free delivery nodes: a lock-free queue of messages each carrying one node (executor
    // threads), or a stack (polled). Exists from open to close.
    TARN_MESSAGE_QUEUE_LF* free_queue;
    TARN_EVENT_NODE_STACK* free_stack;
    TARN_EVENT last_event; // written by the delivery task
    TARN_EVENT_CLIENT_STATE state_word;
    TARN_RESULT result; // of the last completed attach or detach
    // The walks under way (attach, detach); each ends by clearing its own.
    TARN_EVENT_CLIENT_REQUEST* pending_attach;
    TARN_EVENT_CLIENT_REQUEST* pending_detach;
    std::uint8_t busy;            // the end of a detach is closing the client
    std::uint8_t destroy_pending; // freed when its detach has ended
    TARN_HANDLE handle;           // kind 3, for clients made for the application; else 0
    // What the end of a detach tells (SVC_EVENTHANDLER_SET_DETACH_NOTIFY): in the master's state
    // the service of the descriptor, called with the argument; in an executor environment's
    // state the node, posted.
    const TARN_TASK_DESC* notify_desc;
    std::uintptr_t notify_argument;
    TARN_TASK_NODE* notify_node;
};

// Argument of the delivery nodes the module makes itself (modes 1 and 2). Raising writes the
// event into the first 16 bytes of any delivery node's argument, so the event comes first.
struct TARN_EVENT_DELIVERY {
    TARN_EVENT event;
    TARN_EVENT_CLIENT* client;
};

// One link of an environment's client list.
struct TARN_EVENT_CLIENT_LINK {
    TARN_EVENT_CLIENT* client;
    TARN_EVENT_CLIENT_LINK* next;
};

// One cached code: the clients that receive it (null-terminated, at most depth of them) and
// whether more matched than the list holds.
struct TARN_EVENT_CACHE_ENTRY {
    TARN_EVENT_CLIENT** clients;
    std::uint8_t overflow;
};

struct TARN_EVENT_CACHE {
    std::uint32_t capacity; // codes that can be cached
    std::uint32_t depth;    // clients recorded per code
    std::uint32_t used;     // codes cached
    TARN_EVENT_CODE* codes;
    TARN_EVENT_CACHE_ENTRY* entries;
    TARN_EVENT_CLIENT** storage; // capacity lists of depth + 1 references each
};

inline constexpr std::uint32_t TARN_EVENT_CACHE_DEFAULT_COUNT = 10;
inline constexpr std::uint32_t TARN_EVENT_CACHE_DEFAULT_DEPTH = 10;
// Each pool of an RT executor environment's state is filled in advance with this many elements
// and never grows, so that nothing on the RT thread allocates.
inline constexpr std::uint32_t TARN_EVENTHANDLER_RT_POOL_SIZE = 100;

// The module's state in one master or executor environment.
inline constexpr std::uint32_t TARN_EVENT_UNHEARD_CODES = 8;

struct TARN_EVENTHANDLER_STATE {
    TARN_ENV* master_env;               // the master environment (its own in the master's state)
    std::uint32_t platform;             // 0 executor threads, 3 polled
    TARN_EXECUTOR_MASK executor_class;  // 0 in the master's state
    TARN_EXECUTOR_MASK classes_present; // master's state: classes that have a state
    TARN_EVENT_CLIENT_LINK* clients;    // newest first
    TARN_EVENT_CACHE cache;
    TARN_ELEMENT_POOL* client_pool;
    TARN_ELEMENT_POOL* filter_pool;
    TARN_ELEMENT_POOL* link_pool;
    TARN_ELEMENT_POOL* delivery_pool;
    TARN_ENV* env; // the environment the state and its pools belong to
    // The two cache settings ("eventhandler.cache.count", "eventhandler.cache.depth"); executor
    // environments' caches take the master's values.
    std::uint32_t cache_count;
    std::uint32_t cache_depth;
    TARN_EVENT_PROVIDER* providers; // master's state: the live providers, any order
    // A SYS environment's state: the clients and providers made for remote clients and not
    // destroyed yet (its request handlers hold them to the limits of eventhandler_services.h).
    std::uint32_t remote_clients;
    std::uint32_t remote_providers;
    // Codes whose last raise here reached no client, so that a code nobody listens to (raised
    // every cycle, say) does not walk every client each time. Forgotten when a client joins the
    // list (eventhandler_list_add) and when any client gets a filter (the filter epoch, see
    // eventhandler_filter_epoch); leaving clients cannot make a code heard.
    TARN_EVENT_CODE unheard[TARN_EVENT_UNHEARD_CODES];
    std::uint32_t unheard_count;
    std::uint32_t unheard_next; // the slot a new code replaces once all are in use
    std::uint32_t unheard_epoch;
    // Events of one cause raised through SVC_EVENTHANDLER_RAISE_COUNTED (event_count.h): a block
    // of its own, made with the state.
    TARN_EVENT_COUNTS* counts;
    std::uint32_t count_ms; // "eventhandler.count.milliseconds"; executors take the master's
};

// Task descriptors of the module's own delivery nodes.
extern const TARN_TASK_DESC TARN_EVENTHANDLER_DELIVER_DESC;
extern const TARN_TASK_DESC TARN_EVENTHANDLER_DELIVER_POLLED_DESC;

TARN_RESULT eventhandler_module_entry(TARN_ENV* env, void* module_context);
// The root environment of the started library, null while it is not started: where the exports
// (eventhandler_api.cpp) begin.
TARN_ENV* eventhandler_root_env();

// ---------------------------------------------------------------------------------------------
// Operations on states and clients, for the client life cycle (attach, detach, destroy). Each is
// called on the thread that runs the state's environment.

// Makes a state in env with its pools (bounded and filled in advance for the RT class) and no
// cache; 0x8001.
TARN_RESULT eventhandler_state_create(TARN_ENV* env, TARN_ENV* master_env, std::uint32_t platform,
                                      TARN_EXECUTOR_MASK executor_class,
                                      TARN_EVENTHANDLER_STATE** state);
// Closes every client still in the state's client pool, destroys the pools, frees the cache and
// the state.
void eventhandler_state_destroy(TARN_EVENTHANDLER_STATE* state);
// Gives the state a cache of count codes with depth clients each, replacing any it had; 0x8046
// when either is 0, 0x8001.
TARN_RESULT eventhandler_cache_create(TARN_EVENTHANDLER_STATE* state, std::uint32_t count,
                                      std::uint32_t depth);
// Forgets every cached code.
void eventhandler_cache_clear(TARN_EVENT_CACHE* cache);

// A closed, idle client with capacity 128 from the state's pool; parameter is the caller's sync
// queue or null. Pool errors (0x8001 when a bounded pool is full).
TARN_RESULT eventhandler_client_create(TARN_EVENTHANDLER_STATE* state, TARN_SYNC_QUEUE* parameter,
                                       TARN_EVENT_CLIENT** client);
// Adds a filter at the head of the client's list unless one with the same stored code and mask
// exists; 0x8049 unless the client is idle, pool errors.
TARN_RESULT eventhandler_filter_add(TARN_EVENT_CLIENT* client, TARN_EVENT_CODE code,
                                    std::uint32_t mask);
// True when one of the client's filters matches the code.
bool eventhandler_client_matches(const TARN_EVENT_CLIENT* client, TARN_EVENT_CODE code);
// Opening, for a client whose mode the caller has just set (1 own queue, 2 the creation
// parameter's queue, 3 consumer nodes): makes the store and, in modes 1 and 2, capacity delivery
// nodes on the client's sync queue (mode 1 creates that queue). The state is that of the
// environment that opens: its platform picks the store and its master environment serves the
// sync-queue services; delivery records come from the pool of the client's owner. Any failure
// closes the client again and returns the code.
TARN_RESULT eventhandler_client_open(TARN_EVENTHANDLER_STATE* state, TARN_EVENT_CLIENT* client);
// Closing: frees every stored node, destroys the store, releases the client's own queue and
// sets the mode to 0 (a mode 2 client keeps its creation parameter).
void eventhandler_client_close(TARN_EVENTHANDLER_STATE* state, TARN_EVENT_CLIENT* client);
// Frees the client's filters and returns the closed client to its owner's pool.
void eventhandler_client_free(TARN_EVENT_CLIENT* client);

// Puts the client at the head of the state's client list with the given link and records it in
// every cache entry whose code it matches (or sets that entry's overflow flag).
// Changes whenever a client anywhere gets a filter.
std::uint32_t eventhandler_filter_epoch();
void eventhandler_list_add(TARN_EVENTHANDLER_STATE* state, TARN_EVENT_CLIENT* client,
                           TARN_EVENT_CLIENT_LINK* link);
// Takes the client out of the state's client list and of the cache; returns its link, or null
// when the list did not hold it. Entries left empty are removed; an overflowing entry that lost
// a client is topped up from the client list.
TARN_EVENT_CLIENT_LINK* eventhandler_list_remove(TARN_EVENTHANDLER_STATE* state,
                                                 TARN_EVENT_CLIENT* client);

// Holds a master's lock for one scope, when the master has one (the lock is recursive): for what
// changes or reads the master's lists from another thread than the exports'.
class MasterLockScope {
public:
    explicit MasterLockScope(TARN_ENV* master)
        : master_(master), entered_(service_call(master, SVC_MASTER_LOCK) != TARN_E_NOT_IMPLEMENTED)
    {
    }
    ~MasterLockScope()
    {
        if (entered_) {
            service_call(master_, SVC_MASTER_UNLOCK);
        }
    }
    MasterLockScope(const MasterLockScope&) = delete;
    MasterLockScope& operator=(const MasterLockScope&) = delete;

private:
    TARN_ENV* master_;
    bool entered_;
};

// ---------------------------------------------------------------------------------------------
// The client life cycle (eventclient.cpp)

// Records the services of the client life cycle and of providers; called by the module entry.
TARN_RESULT eventclient_record(TARN_ENV* env);
// Drops the API handles of a state's providers and clients that are still alive: they go with
// their master.
void eventclient_forget_handles(TARN_EVENTHANDLER_STATE* state);
// Frees the records of the attach and detach walks whose end has not run on the clients' queues
// when the state goes: nobody runs those ends any more (a client destroyed while its attach walk
// was under way, and its master freed before its queue ran).
void eventclient_forget_walks(TARN_EVENTHANDLER_STATE* state);

// The request handlers that serve event clients and providers to the IO-device server's remote
// clients (eventremote.cpp), on the SYS executor environment; called by the module entry.
TARN_RESULT eventremote_record(TARN_ENV* env);
