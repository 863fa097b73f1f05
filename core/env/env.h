// Service environments: slot tables of handler chains, the calling forms, typed descriptors.
//
// An environment addresses 128 x 128 service slots by TARN_SERVICE_ID (module << 16 | index). Each
// slot holds a chain of handlers in descending priority; among equal priorities the handler
// registered first runs first. Environments form a tree (root, one per master, one per executor
// environment of a master) and each owns one buddy heap from which the record itself, its extra
// chain nodes and everything its modules allocate are taken.
//
// The slots are kept in groups of 32 consecutive slot numbers (a module's indices 0-31, 32-63,
// ...), each taken from the global pool when the first service in it is declared in the environment
// and kept until the environment goes. Modules number their services from 0, so a module mostly
// needs one group, and an environment uses a few dozen of the 512; its record holds only the 512
// group pointers. A group without a block of its own points at one shared empty group that is never
// written, so that every calling form reads a slot with one more load and no test of its own. The
// groups stay out of the environment's heap, so what a module's services take from it and give
// back is all that shows there, and a group outlives its last service: a call on another thread
// may still be reading it.
//
// The slot table is untyped: a slot stores a handler of any shape as a generic function pointer.
// Typed descriptors (Service, TaskService) fix the handler's signature per service, so the
// compiler checks every registration and every call; the descriptor is a type, the id a value,
// so one id may have two descriptors with different arguments for two kinds of environment.
//
// Concurrency: the environment takes no lock. Declarations and registrations happen while modules
// are set up and torn down, on the thread that creates or destroys the environment; calls may come
// from any thread. A group is cleared and its first slot declared before its pointer is published
// (release, read with acquire), so a call racing with the group's first declaration finds either
// the empty group or the new one as it stands, never one being set up. Groups are not freed before
// the environment is destroyed, so no call can read one that is gone. A handler may
// remove its own registration while it runs; removing any other node of a chain that a broadcast is
// walking is not allowed.
#pragma once

#include "core/memory/heap.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

using TARN_SERVICE_ID = std::uint32_t;

struct TARN_ENV;

// A handler of any shape as the slot stores it; the typed helpers cast it back to the shape of the
// descriptor it was registered with.
using TARN_SERVICE_HANDLER = void (*)();

// One slot of the table, and equally one extra node of a handler chain.
struct TARN_SERVICE_SLOT {
    TARN_SERVICE_HANDLER handler; // head handler of the chain; null when the slot has none
    void* context;                // handler context passed on every call
    TARN_SERVICE_SLOT* next;      // next handler of the chain (an extra node), null at the end
    std::uint8_t declared;        // 1 once the service is declared in this environment
    std::uint8_t priority;        // higher runs earlier; 127 is the normal priority
};

inline constexpr std::uint32_t TARN_ENV_SLOT_COUNT = 128 * 128;
// Slot numbers n and m share a group when n >> TARN_ENV_GROUP_SHIFT == m >> TARN_ENV_GROUP_SHIFT.
inline constexpr std::uint32_t TARN_ENV_GROUP_SHIFT = 5;
inline constexpr std::uint32_t TARN_ENV_GROUP_SLOT_COUNT = 1u << TARN_ENV_GROUP_SHIFT;
inline constexpr std::uint32_t TARN_ENV_GROUP_COUNT = TARN_ENV_SLOT_COUNT >> TARN_ENV_GROUP_SHIFT;
inline constexpr std::uint8_t TARN_PRIORITY_NORMAL = 127;
// Environment heaps grow in chunks of this size. Every master brings its own environment and its
// executor environments, each with a heap that takes at least one chunk from the global pool, and
// the default pool must hold sixteen masters with their executor environments: 1 MiB chunks made
// that share alone 4 MiB per master. With 32 KiB chunks an environment wastes at most the tail of
// its last chunk; a master of the whole library (with the parameters channel's 20 KiB of process
// image and its record) takes near 1.4 MiB. An environment that needs more grows by further
// chunks, and an allocation larger than a chunk gets a chunk of its own size.
inline constexpr std::size_t TARN_ENV_HEAP_CHUNK_SIZE = 32768;

using TarnEnvAllocFunction = TARN_RESULT (*)(TARN_ENV* env, void* heap, std::size_t size,
                                             void** out);
using TarnEnvFreeFunction = TARN_RESULT (*)(TARN_ENV* env, void* heap, void* pointer);
using TarnEnvReallocFunction = TARN_RESULT (*)(TARN_ENV* env, void* heap, std::size_t size,
                                               void** in_out);

// One group of slots in one environment.
struct TARN_ENV_SLOT_GROUP {
    TARN_SERVICE_SLOT slots[TARN_ENV_GROUP_SLOT_COUNT];
    // Per slot, the successor of the last removed head, kept alive for a broadcast that has
    // already read it as the next handler to call.
    TARN_SERVICE_SLOT* parked[TARN_ENV_GROUP_SLOT_COUNT];
};

// Slot groups are taken from the pool several to a block: a block of the pool is a power of two,
// and one group alone would leave more than a third of its block unused. The groups of a block
// belong to one environment and go back with it.
struct TARN_ENV_GROUP_BLOCK {
    TARN_ENV_GROUP_BLOCK* next; // the environment's block taken before this one
    std::uint32_t used;         // groups handed out of this block
    TARN_ENV_SLOT_GROUP groups[3];
};
static_assert(sizeof(TARN_ENV_GROUP_BLOCK) <= memory_order_capacity(6)); // one 4 KiB block

// The slots of an environment by group, read as env->slots[number] with a number from
// env_slot_number.
struct TarnEnvSlotGroups {
    // A group without a block of its own points at the shared empty group.
    std::atomic<const TARN_ENV_SLOT_GROUP*> groups[TARN_ENV_GROUP_COUNT];

    const TARN_SERVICE_SLOT& operator[](std::uint32_t number) const
    {
        return groups[number >> TARN_ENV_GROUP_SHIFT]
            .load(std::memory_order_acquire)
            ->slots[number & (TARN_ENV_GROUP_SLOT_COUNT - 1)];
    }
};

struct TARN_ENV {
    TarnEnvSlotGroups slots;
    TARN_ENV* self;
    TARN_ENV* parent; // null for the root
    // Owned by whoever created the environment (the creator record in the root, the master
    // descriptor in a master environment); never freed by the environment.
    void* user_object;
    // Always return 0: a failed allocation shows only as a null block.
    TarnEnvAllocFunction alloc;
    TarnEnvFreeFunction free;
    TarnEnvReallocFunction realloc;
    TARN_HEAP* heap;
    // Bit g of word g / 64: group g has a block of its own, taken from the pool. Only the thread
    // that declares reads it, so it needs no ordering.
    std::uint64_t own_groups[TARN_ENV_GROUP_COUNT / 64];
    // The blocks the groups lie in, the newest first; only the declaring thread touches them.
    TARN_ENV_GROUP_BLOCK* group_blocks;
    std::uint32_t message_queue; // the master's message-queue handle in a master environment
};

// Slot number of an id; no range check (only declaring checks it).
inline constexpr std::uint32_t env_slot_number(TARN_SERVICE_ID id)
{
    return ((id >> 16) << 7) | (id & 0xFFFFu);
}

// Group of an id's slot.
inline constexpr std::uint32_t env_slot_group(TARN_SERVICE_ID id)
{
    return env_slot_number(id) >> TARN_ENV_GROUP_SHIFT;
}

// ---------------------------------------------------------------------------------------------
// Typed descriptors

// An ordinary service: handlers take (calling environment, handler context, the arguments).
template <std::uint32_t Id, typename... Args> struct Service {
    static_assert((Id >> 16) < 128 && (Id & 0xFFFF) < 128, "service id out of range");
    static constexpr std::uint32_t id = Id;
    using Handler = TARN_RESULT (*)(TARN_ENV*, void* context, Args...);
};

// A task service, run by an executor for a queued task: handlers take (result of the task this
// one continues, environment, handler context, the task's argument word). The argument word is
// pointer-sized because tasks carry module contexts and records in it.
template <std::uint32_t Id> struct TaskService {
    static_assert((Id >> 16) < 128 && (Id & 0xFFFF) < 128, "service id out of range");
    static constexpr std::uint32_t id = Id;
    using Handler = TARN_RESULT (*)(TARN_RESULT previous, TARN_ENV*, void* context,
                                    std::uintptr_t argument);
};

template <typename Descriptor>
TARN_SERVICE_HANDLER env_generic_handler(Descriptor, typename Descriptor::Handler handler)
{
    return reinterpret_cast<TARN_SERVICE_HANDLER>(handler);
}

// ---------------------------------------------------------------------------------------------
// Environment operations

// Creates an environment with its own heap (chunks of TARN_ENV_HEAP_CHUNK_SIZE) and its three
// memory services; 0x8001 without memory, nothing kept.
TARN_RESULT env_create(TARN_ENV* parent, TARN_ENV** env);
// Removes the memory services, frees every chain and parked node, the record and the heap with
// everything still allocated in it, and gives the slot groups back to the pool.
TARN_RESULT env_destroy(TARN_ENV* env);
// 0x8001 for a module or index of 128 or more, 0x8041 when already declared. The first declaration
// in a group takes the group from the pool (under the pool's lock): 0x8001 without memory for it,
// nothing changed.
TARN_RESULT env_declare_service(TARN_ENV* env, TARN_SERVICE_ID id);
// Removes the service with all its handlers; 0x8002 when not declared.
TARN_RESULT env_undeclare_service(TARN_ENV* env, TARN_SERVICE_ID id);
// The new handler goes after every handler of higher or equal priority. 0x8002 for a null
// environment or handler or id 0, 0x8700 when not declared, 0x8041 for the same handler and
// context at the same priority, 0x8001 without memory for a chain node.
TARN_RESULT env_register_handler(TARN_ENV* env, TARN_SERVICE_ID id, TARN_SERVICE_HANDLER handler,
                                 void* context, std::uint8_t priority);
// Removes the handler registered with exactly this function and context; 0x8047 when the service
// is not declared or the pair is not registered.
TARN_RESULT env_unregister_handler(TARN_ENV* env, TARN_SERVICE_ID id, TARN_SERVICE_HANDLER handler,
                                   void* context);
// Frees node and every node after it through the environment's free function.
void env_free_handler_chain(TARN_ENV* env, TARN_SERVICE_SLOT* node);
// Undeclares every service; the slot groups stay until the environment is destroyed.
TARN_RESULT env_clear_all_slots(TARN_ENV* env);
TARN_RESULT env_get_heap(TARN_ENV* env, TARN_HEAP** heap);
TARN_RESULT env_get_user_object(TARN_ENV* env, void** object);
TARN_RESULT env_set_user_object(TARN_ENV* env, void* object);
TARN_RESULT env_get_parent(TARN_ENV* env, TARN_ENV** parent);
TARN_RESULT env_service_is_declared(TARN_ENV* env, TARN_SERVICE_ID id, std::uint8_t* declared);
// 0 when the slot is declared and has a handler, else 1.
TARN_RESULT env_service_is_free(TARN_ENV* env, TARN_SERVICE_ID id, std::uint8_t* is_free);

template <typename Descriptor>
TARN_RESULT env_register_handler(TARN_ENV* env, Descriptor descriptor,
                                 typename Descriptor::Handler handler, void* context,
                                 std::uint8_t priority)
{
    return env_register_handler(env, Descriptor::id, env_generic_handler(descriptor, handler),
                                context, priority);
}

template <typename Descriptor>
TARN_RESULT env_unregister_handler(TARN_ENV* env, Descriptor descriptor,
                                   typename Descriptor::Handler handler, void* context)
{
    return env_unregister_handler(env, Descriptor::id, env_generic_handler(descriptor, handler),
                                  context);
}

// Declares the service and registers its handler.
template <typename Descriptor>
TARN_RESULT env_implement(TARN_ENV* env, Descriptor descriptor,
                          typename Descriptor::Handler handler, void* context,
                          std::uint8_t priority = TARN_PRIORITY_NORMAL)
{
    TARN_RESULT result = env_declare_service(env, Descriptor::id);
    if (TARN_FAILED(result)) {
        return result;
    }
    return env_register_handler(env, descriptor, handler, context, priority);
}

// ---------------------------------------------------------------------------------------------
// The calling forms

// Ordinary call: only the head runs; 0x8004 when the slot has no handler (the declared flag is
// not consulted).
template <std::uint32_t Id, typename... Args>
inline TARN_RESULT service_call(TARN_ENV* env, Service<Id, Args...>,
                                std::type_identity_t<Args>... args)
{
    const TARN_SERVICE_SLOT& slot = env->slots[env_slot_number(Id)];
    if (slot.handler == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    auto handler = reinterpret_cast<typename Service<Id, Args...>::Handler>(slot.handler);
    return handler(env, slot.context, args...);
}

// Broadcast: every handler runs in chain order, even after one failed; the result is the first
// result with bit 15 set, else the last handler's. 0x8004 when not declared, 0 when declared
// without handler. Each node's successor is read before the node's handler runs, so a handler
// may remove its own registration.
template <std::uint32_t Id, typename... Args>
TARN_RESULT service_broadcast(TARN_ENV* env, Service<Id, Args...>,
                              std::type_identity_t<Args>... args)
{
    using Handler = typename Service<Id, Args...>::Handler;
    const TARN_SERVICE_SLOT& slot = env->slots[env_slot_number(Id)];
    if (slot.declared == 0) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    if (slot.handler == nullptr) {
        return TARN_S_OK;
    }
    const TARN_SERVICE_SLOT* next = slot.next;
    TARN_RESULT result = reinterpret_cast<Handler>(slot.handler)(env, slot.context, args...);
    TARN_RESULT first_error = TARN_FAILED(result) ? result : TARN_S_OK;
    while (next != nullptr) {
        const auto handler = reinterpret_cast<Handler>(next->handler);
        void* const context = next->context;
        next = next->next;
        result = handler(env, context, args...);
        if (TARN_FAILED(result) && !TARN_FAILED(first_error)) {
            first_error = result;
        }
    }
    return TARN_FAILED(first_error) ? first_error : result;
}

// Upward call: the nearest environment from env towards the root that declares the slot serves
// the call, with env as the calling environment. 0x8004 when none declares it, or when the
// nearest one has no handler (the search does not go further up).
template <std::uint32_t Id, typename... Args>
TARN_RESULT service_call_upward(TARN_ENV* env, Service<Id, Args...>,
                                std::type_identity_t<Args>... args)
{
    constexpr std::uint32_t number = env_slot_number(Id);
    for (const TARN_ENV* owner = env; owner != nullptr; owner = owner->parent) {
        const TARN_SERVICE_SLOT& slot = owner->slots[number];
        if (slot.declared == 0) {
            continue;
        }
        if (slot.handler == nullptr) {
            return TARN_E_NOT_IMPLEMENTED;
        }
        auto handler = reinterpret_cast<typename Service<Id, Args...>::Handler>(slot.handler);
        return handler(env, slot.context, args...);
    }
    return TARN_E_NOT_IMPLEMENTED;
}

// OR-chain: the head runs, then each further handler while no result so far has bit 15 set; the
// results are combined by bitwise OR. 0x8004 when not declared, 0 without handler.
template <std::uint32_t Id, typename... Args>
TARN_RESULT service_call_or_chain(TARN_ENV* env, Service<Id, Args...>,
                                  std::type_identity_t<Args>... args)
{
    using Handler = typename Service<Id, Args...>::Handler;
    const TARN_SERVICE_SLOT& slot = env->slots[env_slot_number(Id)];
    if (slot.declared == 0) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    if (slot.handler == nullptr) {
        return TARN_S_OK;
    }
    const TARN_SERVICE_SLOT* next = slot.next;
    TARN_RESULT result = reinterpret_cast<Handler>(slot.handler)(env, slot.context, args...);
    while (next != nullptr && !TARN_FAILED(result)) {
        const auto handler = reinterpret_cast<Handler>(next->handler);
        void* const context = next->context;
        next = next->next;
        result |= handler(env, context, args...);
    }
    return result;
}

// Runs the head handler of a task service by its run-time id, as an executor does for a task
// descriptor; 0x8004 when the slot has no handler.
inline TARN_RESULT service_call_task(TARN_ENV* env, TARN_SERVICE_ID id, TARN_RESULT previous,
                                     std::uintptr_t argument)
{
    const TARN_SERVICE_SLOT& slot = env->slots[env_slot_number(id)];
    if (slot.handler == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    auto handler = reinterpret_cast<TaskService<0>::Handler>(slot.handler);
    return handler(previous, env, slot.context, argument);
}

// ---------------------------------------------------------------------------------------------
// Memory services (env_services.h), and the helpers every module allocates with.

#include "core/env/env_services.h"

// A block of the environment's heap, or null when the heap has no room.
inline void* env_alloc(TARN_ENV* env, std::size_t size)
{
    void* block = nullptr;
    service_call(env, SVC_MEMORY_ALLOC, size, &block);
    return block;
}

// As env_alloc, the block cleared to zero.
inline void* env_alloc_zeroed(TARN_ENV* env, std::size_t size)
{
    void* block = env_alloc(env, size);
    if (block != nullptr) {
        std::memset(block, 0, size);
    }
    return block;
}

// Gives a block back to the heap of the environment it was taken from; null is ignored.
inline void env_free(TARN_ENV* env, void* block)
{
    if (block != nullptr) {
        service_call(env, SVC_MEMORY_FREE, block);
    }
}
