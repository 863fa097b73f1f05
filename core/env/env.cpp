// Service environments: creation and destruction, declaring services, handler chains.
#include "core/env/env.h"

#include <iterator>
#include <new>

namespace {

TARN_RESULT env_heap_alloc(TARN_ENV* env, void* heap, std::size_t size, void** out);
TARN_RESULT env_heap_free(TARN_ENV* env, void* heap, void* pointer);
TARN_RESULT env_heap_realloc(TARN_ENV* env, void* heap, std::size_t size, void** in_out);
void env_clear_slot(TARN_ENV* env, TARN_ENV_SLOT_GROUP* group, std::uint32_t index);
TARN_ENV_SLOT_GROUP* own_group(TARN_ENV* env, std::uint32_t number);
TARN_RESULT declare_in_new_group(TARN_ENV* env, std::uint32_t number);
bool id_in_range(TARN_SERVICE_ID id);

constexpr std::uint32_t kGroupIndexMask = TARN_ENV_GROUP_SLOT_COUNT - 1;

// What every group without a block of its own reads: no slot declared, none with a handler. It is
// constant, so that a write that reached it by mistake faults instead of showing in every
// environment.
constexpr TARN_ENV_SLOT_GROUP kEmptyGroup{};

// Pairs an id with its handler in generic form, so that env_create and env_destroy can loop over
// three handlers of different signatures.
struct MemoryService {
    TARN_SERVICE_ID id;
    TARN_SERVICE_HANDLER handler;
};

// What every environment registers on its own heap, in this order.
MemoryService memory_service(std::uint32_t index)
{
    // Every index from 2 up yields the realloc service, so callers must stay below
    // kMemoryServiceCount.
    switch (index) {
    case 0:
        return {SVC_MEMORY_ALLOC.id, env_generic_handler(SVC_MEMORY_ALLOC, &env_heap_alloc)};
    case 1:
        return {SVC_MEMORY_FREE.id, env_generic_handler(SVC_MEMORY_FREE, &env_heap_free)};
    default:
        return {SVC_MEMORY_REALLOC.id, env_generic_handler(SVC_MEMORY_REALLOC, &env_heap_realloc)};
    }
}

// Must match the cases of memory_service: env_create and env_destroy both loop up to it.
constexpr std::uint32_t kMemoryServiceCount = 3;

// The environment argument is ignored, which lets env_create call this with null to get the block
// for the record itself.
TARN_RESULT env_heap_alloc(TARN_ENV*, void* heap, std::size_t size, void** out)
{
    *out = memory_heap_alloc_grow(static_cast<TARN_HEAP*>(heap), size);
    return TARN_S_OK;
}

TARN_RESULT env_heap_free(TARN_ENV*, void* heap, void* pointer)
{
    memory_heap_free(static_cast<TARN_HEAP*>(heap), pointer);
    return TARN_S_OK;
}

// The result replaces the pointer in *in_out, so the caller must go on with that one and not with
// a copy of the old address.
TARN_RESULT env_heap_realloc(TARN_ENV*, void* heap, std::size_t size, void** in_out)
{
    *in_out = memory_heap_realloc_grow(static_cast<TARN_HEAP*>(heap), *in_out, size);
    return TARN_S_OK;
}

// Brings one slot back to the undeclared state. The head handler lies in the group itself, so only
// the extra nodes and the parked node are freed; a slot that was never declared passes through
// unharmed.
void env_clear_slot(TARN_ENV* env, TARN_ENV_SLOT_GROUP* group, std::uint32_t index)
{
    TARN_SERVICE_SLOT& slot = group->slots[index];
    env_free_handler_chain(env, slot.next);
    // The chain walk above does not reach the parked node: its content was copied into the head
    // when it was parked, and no next pointer leads to it.
    if (group->parked[index] != nullptr) {
        env->free(env, env->heap, group->parked[index]);
        group->parked[index] = nullptr;
    }
    slot = TARN_SERVICE_SLOT{};
}

// The group of the slot number, writable; null while nothing of it was ever declared (it reads the
// empty group) and for a number out of range, which can have no declared slot.
TARN_ENV_SLOT_GROUP* own_group(TARN_ENV* env, std::uint32_t number)
{
    const std::uint32_t group = number >> TARN_ENV_GROUP_SHIFT;
    // The range test has to come first, because group / 64 indexes own_groups. Group 70, for
    // example, is bit 6 of word 1.
    if (group >= TARN_ENV_GROUP_COUNT ||
        (env->own_groups[group / 64] & (std::uint64_t{1} << (group % 64))) == 0) {
        return nullptr;
    }
    // Only the declaring thread gets here, and it published the pointer itself.
    const TARN_ENV_SLOT_GROUP* own = env->slots.groups[group].load(std::memory_order_relaxed);
    // The table holds const pointers because of the shared empty group. The bit tested above
    // proves that this group lies in a block of the environment, so it may be written.
    return const_cast<TARN_ENV_SLOT_GROUP*>(own);
}

// The first declaration in a group: takes the group, cleared and with the slot declared, from the
// environment's newest group block or, when that is used up, from a new block of the pool, and
// only then publishes it, so that a call on another thread never reads a slot of it that is still
// being written. 0x8001 without memory; the group then stays the empty one.
TARN_RESULT declare_in_new_group(TARN_ENV* env, std::uint32_t number)
{
    TARN_ENV_GROUP_BLOCK* blocks = env->group_blocks;
    // Only the newest block is tested for room: a further block is taken only once the newest has
    // handed out all its groups, so the older ones are full.
    if (blocks == nullptr || blocks->used == std::size(blocks->groups)) {
        void* memory = memory_alloc(sizeof(TARN_ENV_GROUP_BLOCK));
        if (memory == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        // The new block links to the older ones, and env_destroy follows that list to give them
        // all back.
        blocks = ::new (memory) TARN_ENV_GROUP_BLOCK{env->group_blocks, 0, {}};
        env->group_blocks = blocks;
    }
    auto* own = ::new (&blocks->groups[blocks->used++]) TARN_ENV_SLOT_GROUP{};
    own->slots[number & kGroupIndexMask].declared = 1;
    const std::uint32_t group = number >> TARN_ENV_GROUP_SHIFT;
    // The bit is what makes own_group return this group from now on. Without it the next
    // declaration in the group would take a second one and hide this one.
    env->own_groups[group / 64] |= std::uint64_t{1} << (group % 64);
    env->slots.groups[group].store(own, std::memory_order_release);
    return TARN_S_OK;
}

bool id_in_range(TARN_SERVICE_ID id)
{
    // Both halves need the test because env_slot_number does not keep them apart: 0x10080 would
    // give (1 << 7) | 0x80 = 128, the slot of 0x10000.
    return (id >> 16) < 128 && (id & 0xFFFFu) < 128;
}

} // namespace

// The environment's record lies in the heap it owns, so the heap is made first. *env is written
// only on success.
TARN_RESULT env_create(TARN_ENV* parent, TARN_ENV** env)
{
    if (env == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_HEAP* heap = nullptr;
    TARN_RESULT result = memory_heap_create(TARN_ENV_HEAP_CHUNK_SIZE, &heap);
    if (TARN_FAILED(result)) {
        return result;
    }
    void* block = nullptr;
    result = env_heap_alloc(nullptr, heap, sizeof(TARN_ENV), &block);
    // The allocation reports success even without memory, so the null block has to be tested as
    // well.
    if (TARN_FAILED(result) || block == nullptr) {
        memory_heap_destroy(heap);
        return TARN_FAILED(result) ? result : TARN_E_NO_MEMORY;
    }
    auto* created = ::new (block) TARN_ENV{};
    // Every group pointer must be valid before the first call, since reading a slot follows it
    // without a null test. Relaxed order is enough while no other thread knows the environment.
    for (std::atomic<const TARN_ENV_SLOT_GROUP*>& group : created->slots.groups) {
        group.store(&kEmptyGroup, std::memory_order_relaxed);
    }
    created->self = created;
    created->parent = parent;
    created->alloc = &env_heap_alloc;
    created->free = &env_heap_free;
    created->realloc = &env_heap_realloc;
    created->heap = heap;
    for (std::uint32_t index = 0; index < kMemoryServiceCount; ++index) {
        const MemoryService service = memory_service(index);
        result = env_declare_service(created, service.id);
        if (!TARN_FAILED(result)) {
            result = env_register_handler(created, service.id, service.handler, heap,
                                          TARN_PRIORITY_NORMAL);
        }
        // env_destroy copes with a half-finished set of services: removing one that was never
        // declared or registered only returns an error, which it ignores.
        if (TARN_FAILED(result)) {
            env_destroy(created);
            return result;
        }
    }
    *env = created;
    return TARN_S_OK;
}

TARN_RESULT env_destroy(TARN_ENV* env)
{
    if (env == nullptr) {
        return TARN_S_OK;
    }
    // Heap and free function are copied out first because the record that holds them is itself
    // freed before the heap is destroyed.
    TARN_HEAP* const heap = env->heap;
    const TarnEnvFreeFunction free_function = env->free;
    for (std::uint32_t index = 0; index < kMemoryServiceCount; ++index) {
        const MemoryService service = memory_service(index);
        env_unregister_handler(env, service.id, service.handler, heap);
        env_undeclare_service(env, service.id);
    }
    // Has to run before the group blocks are freed: the slots and the pointers to their chain and
    // parked nodes lie in those blocks.
    env_clear_all_slots(env);
    while (env->group_blocks != nullptr) {
        TARN_ENV_GROUP_BLOCK* const block = env->group_blocks;
        env->group_blocks = block->next;
        memory_free(block);
    }
    // Passes null as the environment, since the record is the very block being freed.
    free_function(nullptr, heap, env);
    memory_heap_destroy(heap);
    return TARN_S_OK;
}

TARN_RESULT env_declare_service(TARN_ENV* env, TARN_SERVICE_ID id)
{
    // Out-of-range ids answer "no memory": the table has no room for them.
    if (!id_in_range(id)) {
        return TARN_E_NO_MEMORY;
    }
    const std::uint32_t number = env_slot_number(id);
    TARN_ENV_SLOT_GROUP* group = own_group(env, number);
    // The id is in range here, so null can only mean that nothing in this group was declared yet;
    // declare_in_new_group then also marks the slot as declared.
    if (group == nullptr) {
        return declare_in_new_group(env, number);
    }
    TARN_SERVICE_SLOT& slot = group->slots[number & kGroupIndexMask];
    if (slot.declared != 0) {
        return TARN_E_ABORTED;
    }
    slot.declared = 1;
    slot.handler = nullptr;
    return TARN_S_OK;
}

TARN_RESULT env_undeclare_service(TARN_ENV* env, TARN_SERVICE_ID id)
{
    const std::uint32_t number = env_slot_number(id);
    TARN_ENV_SLOT_GROUP* group = own_group(env, number);
    if (group == nullptr || group->slots[number & kGroupIndexMask].declared == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    env_clear_slot(env, group, number & kGroupIndexMask);
    return TARN_S_OK;
}

TARN_RESULT env_register_handler(TARN_ENV* env, TARN_SERVICE_ID id, TARN_SERVICE_HANDLER handler,
                                 void* context, std::uint8_t priority)
{
    if (env == nullptr || handler == nullptr || id == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::uint32_t number = env_slot_number(id);
    TARN_ENV_SLOT_GROUP* group = own_group(env, number);
    if (group == nullptr || group->slots[number & kGroupIndexMask].declared == 0) {
        return TARN_E_MODULE_INIT;
    }
    TARN_SERVICE_SLOT& slot = group->slots[number & kGroupIndexMask];
    // The first handler is stored in the slot itself, so it needs no memory and this path cannot
    // fail.
    if (slot.handler == nullptr) {
        slot.handler = handler;
        slot.context = context;
        slot.priority = priority;
        return TARN_S_OK;
    }
    // Ends as the last node whose priority is at least the new one, or null when the new handler
    // outranks the head. With priorities 200, 127, 50, a new 127 goes behind the existing 127 and
    // a new 220 becomes the head.
    TARN_SERVICE_SLOT* passed = nullptr;
    for (TARN_SERVICE_SLOT* node = &slot; node != nullptr && node->priority >= priority;
         node = node->next) {
        // Only an equal priority makes a duplicate; the same handler and context may be registered
        // again at another priority.
        if (node->priority == priority && node->handler == handler && node->context == context) {
            return TARN_E_ABORTED; // duplicate
        }
        passed = node;
    }
    void* block = nullptr;
    const TARN_RESULT result = env->alloc(env, env->heap, sizeof(TARN_SERVICE_SLOT), &block);
    // Nothing in the chain has been touched up to here, so a failure leaves it as it was.
    if (TARN_FAILED(result)) {
        return result;
    }
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* node = static_cast<TARN_SERVICE_SLOT*>(block);
    // The new node gets its successor before it is linked in. Extra nodes carry declared = 1
    // because a node may later be copied over the head slot, which must stay declared.
    if (passed != nullptr) {
        *node = TARN_SERVICE_SLOT{handler, context, passed->next, 1, priority};
        passed->next = node;
    } else {
        // The new handler outranks the head: the old head moves into the node right behind it.
        *node = slot;
        slot = TARN_SERVICE_SLOT{handler, context, node, 1, priority};
    }
    return TARN_S_OK;
}

// Removes one registration per call, the first match from the head. A pair registered at two
// priorities therefore loses the higher one first.
TARN_RESULT env_unregister_handler(TARN_ENV* env, TARN_SERVICE_ID id, TARN_SERVICE_HANDLER handler,
                                   void* context)
{
    const std::uint32_t number = env_slot_number(id);
    TARN_ENV_SLOT_GROUP* group = own_group(env, number);
    if (group == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    const std::uint32_t index = number & kGroupIndexMask;
    TARN_SERVICE_SLOT& slot = group->slots[index];
    if (slot.declared == 0 || slot.handler == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    if (slot.handler == handler && slot.context == context) {
        // The head's successor is parked, not freed: a broadcast running the head has already
        // read it as the next node to call.
        if (group->parked[index] != nullptr) {
            env->free(env, env->heap, group->parked[index]);
        }
        TARN_SERVICE_SLOT* successor = slot.next;
        group->parked[index] = successor;
        if (successor != nullptr) {
            // The head lies at a fixed place in the group, so the successor's content moves into
            // it. Removing A from A, B, C leaves B in the slot with C next, while B's old node is
            // parked and still points to C.
            slot = *successor;
        } else {
            // The service stays declared, so a broadcast on it returns 0 and a handler can be
            // registered again. The next pointer is already null here.
            slot.handler = nullptr;
        }
        return TARN_S_OK;
    }
    // Looks at each node through its predecessor, whose link must be changed. Unlike the head's
    // successor, a node removed here is freed at once.
    for (TARN_SERVICE_SLOT* previous = &slot; previous->next != nullptr;
         previous = previous->next) {
        TARN_SERVICE_SLOT* node = previous->next;
        if (node->handler == handler && node->context == context) {
            previous->next = node->next;
            env->free(env, env->heap, node);
            return TARN_S_OK;
        }
    }
    return TARN_E_BAD_OBJECT;
}

void env_free_handler_chain(TARN_ENV* env, TARN_SERVICE_SLOT* node)
{
    while (node != nullptr) {
        // Read before the node is freed, since the link lies in the node.
        TARN_SERVICE_SLOT* const next = node->next;
        env->free(env, env->heap, node);
        node = next;
    }
}

TARN_RESULT env_clear_all_slots(TARN_ENV* env)
{
    for (std::uint32_t group = 0; group < TARN_ENV_GROUP_COUNT; ++group) {
        // The shift gives the first slot number of the group. Groups without a block of their own
        // return null, and the inner loop then does not run.
        TARN_ENV_SLOT_GROUP* own = own_group(env, group << TARN_ENV_GROUP_SHIFT);
        for (std::uint32_t index = 0; own != nullptr && index < TARN_ENV_GROUP_SLOT_COUNT;
             ++index) {
            env_clear_slot(env, own, index);
        }
    }
    return TARN_S_OK;
}

// The heap stays the environment's own and is destroyed with it, so the caller must not destroy it
// or keep it longer.
TARN_RESULT env_get_heap(TARN_ENV* env, TARN_HEAP** heap)
{
    *heap = env->heap;
    return TARN_S_OK;
}

TARN_RESULT env_get_user_object(TARN_ENV* env, void** object)
{
    *object = env->user_object;
    return TARN_S_OK;
}

// The previous object is overwritten, neither freed nor handed back; whoever owns it must keep
// track of it.
TARN_RESULT env_set_user_object(TARN_ENV* env, void* object)
{
    env->user_object = object;
    return TARN_S_OK;
}

TARN_RESULT env_get_parent(TARN_ENV* env, TARN_ENV** parent)
{
    *parent = env->parent;
    return TARN_S_OK;
}

// Reads through the published group pointer and not through own_group, so other threads may ask
// too. Groups without a declaration read the empty group and give 0. The id is not range-checked.
TARN_RESULT env_service_is_declared(TARN_ENV* env, TARN_SERVICE_ID id, std::uint8_t* declared)
{
    *declared = env->slots[env_slot_number(id)].declared;
    return TARN_S_OK;
}

TARN_RESULT env_service_is_free(TARN_ENV* env, TARN_SERVICE_ID id, std::uint8_t* is_free)
{
    const TARN_SERVICE_SLOT& slot = env->slots[env_slot_number(id)];
    *is_free = (slot.declared != 0 && slot.handler != nullptr) ? 0 : 1;
    return TARN_S_OK;
}
