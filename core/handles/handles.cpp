// API handle registry: one ordered table per handle kind over one growing array of nodes.
#include "core/handles/handles.h"

#include "core/handles/handles_services.h"
#include "core/handles/handles_table.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

namespace {

// Services, all with the table set as context.
TARN_RESULT handles_register(TARN_ENV* env, void* context, void* record, TARN_HANDLE_KIND kind,
                             void* object, std::uint32_t extra, TARN_HANDLE* handle);
TARN_RESULT handles_unregister(TARN_ENV* env, void* context, void* record, TARN_HANDLE_KIND kind);
TARN_RESULT handles_lookup(TARN_ENV* env, void* context, TARN_HANDLE handle, TARN_HANDLE_KIND kind,
                           void** object);
TARN_RESULT handles_acquire(TARN_ENV* env, void* context, void* record, TARN_HANDLE_KIND kind);
TARN_RESULT handles_release(TARN_ENV* env, void* context, void* record, TARN_HANDLE_KIND kind);
TARN_RESULT handles_enumerate(TARN_ENV* env, void* context, TARN_HANDLE_KIND kind,
                              std::uint32_t position, TARN_HANDLE* handle);
TARN_RESULT handles_lookup_ex(TARN_ENV* env, void* context, TARN_HANDLE handle,
                              TARN_HANDLE_KIND kind, void** object, std::uint32_t* extra,
                              void** record);
TARN_RESULT handles_pin(TARN_ENV* env, void* context, TARN_HANDLE handle, TARN_HANDLE_KIND kind,
                        TARN_HANDLE_PIN* pin);
TARN_RESULT handles_unpin(TARN_ENV* env, void* context, TARN_HANDLE_PIN* pin);
TARN_RESULT handles_pin_check(TARN_ENV* env, void* context, const TARN_HANDLE_PIN* pin);
TARN_RESULT handles_check_free(TARN_ENV* env, void* context, TARN_HANDLE handle);
TARN_RESULT handles_find_record(TARN_ENV* env, void* context, void* record, TARN_HANDLE_KIND kind,
                                TARN_HANDLE* handle);

// Hooks: the first with the root environment as context, the second with the table set.
TARN_RESULT handles_on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT handles_on_teardown(TARN_ENV* env, void* context);

// What the module registers: in its entry, the hook on SVC_CREATOR_ON_MODULES_REGISTERED (root);
// in that hook, the table in handles_on_modules_registered (the teardown hook and the eleven
// services for root and master environments).

// ---------------------------------------------------------------------------------------------
// Access to the tables

// Holds the creator's lock (when the creator has one) and the registry's own lock: only for a
// pin, which exports take on entry, before any lock of their object, so that a pin never slips
// in while the creator frees the object.
//
// Every other table service takes only the registry's own lock. Modules register, look up and
// unregister handles while they hold their master's lock, and the creator takes a master's lock
// inside its own when it creates and frees masters: taking the creator's lock here would invert
// that order and can deadlock. The registry's lock is a leaf: it is taken last and nothing is
// called while it is held but the root's memory services.
class TableAccess {
public:
    explicit TableAccess(TARN_HANDLE_TABLE_SET* set) : set_(set)
    {
        service_call_upward(set_->root, SVC_CREATOR_LOCK);
        TarnEnterCriticalSection(set_->lock);
    }
    ~TableAccess()
    {
        TarnLeaveCriticalSection(set_->lock);
        service_call_upward(set_->root, SVC_CREATOR_UNLOCK);
    }
    TableAccess(const TableAccess&) = delete;
    TableAccess& operator=(const TableAccess&) = delete;

private:
    TARN_HANDLE_TABLE_SET* set_;
};

// Only the registry's own lock: for every table service but the pin (see above).
class RegistryLock {
public:
    explicit RegistryLock(TARN_HANDLE_TABLE_SET* set) : set_(set)
    {
        TarnEnterCriticalSection(set_->lock);
    }
    ~RegistryLock() { TarnLeaveCriticalSection(set_->lock); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    TARN_HANDLE_TABLE_SET* set_;
};

// The pins the calling thread holds, newest first, linked through TARN_HANDLE_PIN::next. Pins
// are stack records of the exports, so a chain never outlives the frames that hold it.
thread_local TARN_HANDLE_PIN* t_pins = nullptr;

// Whether the calling thread holds a pin, in these tables, of an entry with that object.
bool pinned_here(const TARN_HANDLE_TABLE_SET* set, const void* object)
{
    for (const TARN_HANDLE_PIN* pin = t_pins; pin != nullptr; pin = pin->next) {
        if (pin->set == set && pin->object == object) {
            return true;
        }
    }
    return false;
}

void thread_pins_remove(TARN_HANDLE_PIN* pin)
{
    TARN_HANDLE_PIN** link = &t_pins;
    while (*link != nullptr && *link != pin) {
        link = &(*link)->next;
    }
    if (*link == pin) {
        *link = pin->next;
    }
    pin->next = nullptr;
}

// 0 when the service may touch the tables of that kind, else the result to return.
TARN_RESULT check_call(const TARN_HANDLE_TABLE_SET* set, TARN_HANDLE_KIND kind)
{
    if (set == nullptr || set->tables == nullptr) {
        // Torn down: as if the service had no handler.
        return TARN_E_NOT_IMPLEMENTED;
    }
    return kind < TARN_HANDLE_KIND_COUNT ? TARN_S_OK : TARN_E_INVALID_ARGUMENTS;
}

// check_call for the services that name an entry by its record.
TARN_RESULT check_record_call(const TARN_HANDLE_TABLE_SET* set, TARN_HANDLE_KIND kind,
                              const void* record)
{
    const TARN_RESULT result = check_call(set, kind);
    if (TARN_FAILED(result)) {
        return result;
    }
    return record == nullptr ? TARN_E_BAD_OBJECT : TARN_S_OK;
}

std::uint16_t next_generation(std::uint16_t generation)
{
    return generation >= TARN_HANDLE_GENERATION_MAX ? std::uint16_t{1}
                                                    : static_cast<std::uint16_t>(generation + 1);
}

void free_chain_append(TARN_HANDLE_TABLE_SET* set, std::uint32_t index)
{
    set->nodes[index].newer = TARN_HANDLE_NO_NODE;
    if (set->free_last == TARN_HANDLE_NO_NODE) {
        set->free_first = index;
    } else {
        set->nodes[set->free_last].newer = index;
    }
    set->free_last = index;
}

// Doubles the node array (1 node when empty); the new nodes join the free chain in index order.
// 0x8001 when no more nodes can be had; the tables are unchanged then.
TARN_RESULT grow_nodes(TARN_HANDLE_TABLE_SET* set)
{
    const std::uint32_t old_count = set->node_count;
    if (old_count >= TARN_HANDLE_MAX_ENTRIES) {
        return TARN_E_NO_MEMORY;
    }
    const std::uint32_t new_count = old_count == 0 ? 1 : old_count * 2;
    auto* nodes = static_cast<TARN_HANDLE_ENTRY*>(
        env_alloc(set->root, new_count * sizeof(TARN_HANDLE_ENTRY)));
    if (nodes == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    if (old_count != 0) {
        std::memcpy(nodes, set->nodes, old_count * sizeof(TARN_HANDLE_ENTRY));
    }
    std::memset(nodes + old_count, 0, (new_count - old_count) * sizeof(TARN_HANDLE_ENTRY));
    env_free(set->root, set->nodes);
    set->nodes = nodes;
    set->node_count = new_count;
    for (std::uint32_t index = old_count; index < new_count; ++index) {
        nodes[index].generation = 1;
        free_chain_append(set, index);
    }
    return TARN_S_OK;
}

// The entry a handle names in the kind's table, or null.
TARN_HANDLE_ENTRY* entry_of_handle(TARN_HANDLE_TABLE_SET* set, TARN_HANDLE handle,
                                   TARN_HANDLE_KIND kind)
{
    const std::uint32_t index = handle & TARN_HANDLE_INDEX_MASK;
    if (handle == 0 || index >= set->node_count) {
        return nullptr;
    }
    TARN_HANDLE_ENTRY* entry = &set->nodes[index];
    return entry->handle == handle && entry->kind == kind && entry->retired == 0 ? entry : nullptr;
}

// The node of a handle that a pin holds: it is not given back while the pin is held, so its
// handle still matches, retired or not. Null after the tables were torn down.
TARN_HANDLE_ENTRY* entry_of_pinned_handle(TARN_HANDLE_TABLE_SET* set, TARN_HANDLE handle)
{
    const std::uint32_t index = handle & TARN_HANDLE_INDEX_MASK;
    if (set->nodes == nullptr || handle == 0 || index >= set->node_count) {
        return nullptr;
    }
    TARN_HANDLE_ENTRY* entry = &set->nodes[index];
    return entry->handle == handle ? entry : nullptr;
}

// Index of the oldest entry of the kind's table with that record, or TARN_HANDLE_NO_NODE.
std::uint32_t oldest_of_record(const TARN_HANDLE_TABLE_SET* set, const void* record,
                               TARN_HANDLE_KIND kind)
{
    std::uint32_t index = set->tables[kind].oldest;
    while (index != TARN_HANDLE_NO_NODE && set->nodes[index].record != record) {
        index = set->nodes[index].newer;
    }
    return index;
}

void table_unlink(TARN_HANDLE_TABLE_SET* set, std::uint32_t index)
{
    TARN_HANDLE_ENTRY& entry = set->nodes[index];
    TARN_HANDLE_TABLE& table = set->tables[entry.kind];
    if (entry.older == TARN_HANDLE_NO_NODE) {
        table.oldest = entry.newer;
    } else {
        set->nodes[entry.older].newer = entry.newer;
    }
    if (entry.newer == TARN_HANDLE_NO_NODE) {
        table.newest = entry.older;
    } else {
        set->nodes[entry.newer].older = entry.older;
    }
    --table.count;
}

// Takes an entry out of its table into the retired chain: its handle is refused from now on, its
// node kept for the pins that are still held.
void retire_entry(TARN_HANDLE_TABLE_SET* set, std::uint32_t index)
{
    table_unlink(set, index);
    TARN_HANDLE_ENTRY& entry = set->nodes[index];
    std::atomic_ref<std::uint32_t>(set->retirements).fetch_add(1, std::memory_order_release);
    entry.retired = 1;
    entry.older = TARN_HANDLE_NO_NODE;
    entry.newer = set->retired_first;
    if (set->retired_first != TARN_HANDLE_NO_NODE) {
        set->nodes[set->retired_first].older = index;
    }
    set->retired_first = index;
}

// Gives a node back to the free chain with the next generation; it leaves its table or the
// retired chain first.
void release_node(TARN_HANDLE_TABLE_SET* set, std::uint32_t index)
{
    TARN_HANDLE_ENTRY& entry = set->nodes[index];
    if (entry.retired == 0) {
        table_unlink(set, index);
    } else {
        if (entry.older == TARN_HANDLE_NO_NODE) {
            set->retired_first = entry.newer;
        } else {
            set->nodes[entry.older].newer = entry.newer;
        }
        if (entry.newer != TARN_HANDLE_NO_NODE) {
            set->nodes[entry.newer].older = entry.older;
        }
    }
    const std::uint16_t generation = next_generation(entry.generation);
    entry = TARN_HANDLE_ENTRY{};
    entry.generation = generation;
    free_chain_append(set, index);
}

// The master entry whose environment is the object, for the pin an entry of another kind takes
// with its own: TARN_HANDLE_NO_NODE when the object is no registered master's; false when that
// master is being unregistered, so that its objects cannot be pinned any more.
bool master_of_object(const TARN_HANDLE_TABLE_SET* set, const void* object, std::uint32_t* master)
{
    *master = TARN_HANDLE_NO_NODE;
    if (object == nullptr) {
        return true;
    }
    for (std::uint32_t index = set->retired_first; index != TARN_HANDLE_NO_NODE;
         index = set->nodes[index].newer) {
        const TARN_HANDLE_ENTRY& entry = set->nodes[index];
        if (entry.kind == TARN_HANDLE_KIND_MASTER && entry.object == object) {
            return false;
        }
    }
    for (std::uint32_t index = set->tables[TARN_HANDLE_KIND_MASTER].oldest;
         index != TARN_HANDLE_NO_NODE; index = set->nodes[index].newer) {
        if (set->nodes[index].object == object) {
            *master = index;
            break;
        }
    }
    return true;
}

// Drops one pin of the node the handle names; the node goes back to the free chain with the last
// pin of a retired entry that no unregistration waits for.
void drop_pin(TARN_HANDLE_TABLE_SET* set, TARN_HANDLE handle)
{
    TARN_HANDLE_ENTRY* entry = entry_of_pinned_handle(set, handle);
    if (entry == nullptr || entry->pins == 0) {
        return;
    }
    --entry->pins;
    if (entry->pins == 0 && entry->retired != 0 && entry->waited == 0) {
        release_node(set, handle & TARN_HANDLE_INDEX_MASK);
    }
}

// Lets the pinned exports run on while an unregistration waits for them: a few turns given up,
// then short sleeps.
void pause_for_pins(std::uint32_t round)
{
    if (round < 64) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Runs action(set, index) on the oldest entry with the record, under the tables' lock.
template <typename Action>
TARN_RESULT on_oldest_entry(void* context, void* record, TARN_HANDLE_KIND kind, Action action)
{
    auto* set = static_cast<TARN_HANDLE_TABLE_SET*>(context);
    const TARN_RESULT result = check_record_call(set, kind, record);
    if (TARN_FAILED(result)) {
        return result;
    }
    const RegistryLock access(set);
    const std::uint32_t index = oldest_of_record(set, record, kind);
    if (index == TARN_HANDLE_NO_NODE) {
        return TARN_E_BAD_OBJECT;
    }
    return action(set, index);
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT handles_register(TARN_ENV*, void* context, void* record, TARN_HANDLE_KIND kind,
                             void* object, std::uint32_t extra, TARN_HANDLE* handle)
{
    auto* set = static_cast<TARN_HANDLE_TABLE_SET*>(context);
    TARN_RESULT result = check_record_call(set, kind, record);
    if (TARN_FAILED(result)) {
        return result;
    }
    const RegistryLock access(set);
    if (set->free_first == TARN_HANDLE_NO_NODE) {
        result = grow_nodes(set);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    const std::uint32_t index = set->free_first;
    TARN_HANDLE_ENTRY& entry = set->nodes[index];
    set->free_first = entry.newer;
    if (set->free_first == TARN_HANDLE_NO_NODE) {
        set->free_last = TARN_HANDLE_NO_NODE;
    }
    TARN_HANDLE_TABLE& table = set->tables[kind];
    entry.record = record;
    entry.object = object;
    entry.extra = extra;
    entry.handle = (std::uint32_t{entry.generation} << TARN_HANDLE_INDEX_BITS) | index;
    entry.kind = static_cast<std::uint8_t>(kind);
    entry.busy = 0;
    entry.older = table.newest;
    entry.newer = TARN_HANDLE_NO_NODE;
    if (table.newest == TARN_HANDLE_NO_NODE) {
        table.oldest = index;
    } else {
        set->nodes[table.newest].newer = index;
    }
    table.newest = index;
    ++table.count;
    if (handle != nullptr) {
        *handle = entry.handle;
    }
    return TARN_S_OK;
}

TARN_RESULT handles_unregister(TARN_ENV*, void* context, void* record, TARN_HANDLE_KIND kind)
{
    auto* set = static_cast<TARN_HANDLE_TABLE_SET*>(context);
    const TARN_RESULT result = check_record_call(set, kind, record);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t index = TARN_HANDLE_NO_NODE;
    {
        const RegistryLock access(set);
        index = oldest_of_record(set, record, kind);
        if (index == TARN_HANDLE_NO_NODE) {
            return TARN_E_BAD_OBJECT;
        }
        TARN_HANDLE_ENTRY& entry = set->nodes[index];
        if (entry.pins == 0) {
            release_node(set, index);
            return TARN_S_OK;
        }
        retire_entry(set, index);
        // Inside an export on the same object this thread may hold the lock that the other
        // pinned exports wait for: the last of them gives the node back instead.
        if (pinned_here(set, entry.object)) {
            return TARN_S_OK;
        }
        entry.waited = 1;
    }
    // Only the registry's lock is taken while waiting, so that the pinned exports can drop
    // their pins; the node array may have grown meanwhile, the index stays.
    for (std::uint32_t round = 0;; ++round) {
        pause_for_pins(round);
        const RegistryLock lock(set);
        if (set->nodes == nullptr) {
            return TARN_S_OK;
        }
        if (set->nodes[index].pins == 0) {
            release_node(set, index);
            return TARN_S_OK;
        }
    }
}

TARN_RESULT handles_lookup_ex(TARN_ENV*, void* context, TARN_HANDLE handle, TARN_HANDLE_KIND kind,
                              void** object, std::uint32_t* extra, void** record)
{
    auto* set = static_cast<TARN_HANDLE_TABLE_SET*>(context);
    const TARN_RESULT result = check_call(set, kind);
    if (TARN_FAILED(result)) {
        return result;
    }
    const RegistryLock access(set);
    const TARN_HANDLE_ENTRY* entry = entry_of_handle(set, handle, kind);
    if (entry == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    if (object != nullptr) {
        *object = entry->object;
    }
    if (extra != nullptr) {
        *extra = entry->extra;
    }
    if (record != nullptr) {
        *record = entry->record;
    }
    return TARN_S_OK;
}

TARN_RESULT handles_lookup(TARN_ENV* env, void* context, TARN_HANDLE handle, TARN_HANDLE_KIND kind,
                           void** object)
{
    return handles_lookup_ex(env, context, handle, kind, object, nullptr, nullptr);
}

TARN_RESULT handles_pin(TARN_ENV*, void* context, TARN_HANDLE handle, TARN_HANDLE_KIND kind,
                        TARN_HANDLE_PIN* pin)
{
    auto* set = static_cast<TARN_HANDLE_TABLE_SET*>(context);
    const TARN_RESULT result = check_call(set, kind);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (pin == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TableAccess access(set);
    TARN_HANDLE_ENTRY* entry = entry_of_handle(set, handle, kind);
    if (entry == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    std::uint32_t master = TARN_HANDLE_NO_NODE;
    if (kind != TARN_HANDLE_KIND_MASTER && !master_of_object(set, entry->object, &master)) {
        return TARN_E_BAD_OBJECT;
    }
    ++entry->pins;
    pin->master = 0;
    if (master != TARN_HANDLE_NO_NODE) {
        ++set->nodes[master].pins;
        pin->master = set->nodes[master].handle;
    }
    pin->object = entry->object;
    pin->record = entry->record;
    pin->set = set;
    pin->handle = handle;
    pin->retirements =
        std::atomic_ref<std::uint32_t>(set->retirements).load(std::memory_order_relaxed);
    pin->next = t_pins;
    t_pins = pin;
    return TARN_S_OK;
}

TARN_RESULT handles_unpin(TARN_ENV*, void* context, TARN_HANDLE_PIN* pin)
{
    if (pin == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Off the thread's chain in any case: the record is about to leave the caller's stack.
    thread_pins_remove(pin);
    auto* set = static_cast<TARN_HANDLE_TABLE_SET*>(context);
    if (set == nullptr || set->tables == nullptr) {
        return TARN_S_OK;
    }
    const RegistryLock lock(set);
    drop_pin(set, pin->handle);
    if (pin->master != 0) {
        drop_pin(set, pin->master);
    }
    return TARN_S_OK;
}

TARN_RESULT handles_pin_check(TARN_ENV*, void* context, const TARN_HANDLE_PIN* pin)
{
    auto* set = static_cast<TARN_HANDLE_TABLE_SET*>(context);
    if (set == nullptr || set->tables == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    if (pin == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Nothing retired since the pin was given: the pin's entries are registered still. A
    // retirement that comes while this runs comes after the check; it waits for the pin, or runs
    // inside an export that holds the object's lock, which the caller holds itself.
    if (std::atomic_ref<std::uint32_t>(set->retirements).load(std::memory_order_acquire) ==
        pin->retirements) {
        return TARN_S_OK;
    }
    const RegistryLock lock(set);
    for (TARN_HANDLE handle : {pin->handle, pin->master}) {
        if (handle == 0) {
            continue;
        }
        const TARN_HANDLE_ENTRY* entry = entry_of_pinned_handle(set, handle);
        if (entry == nullptr || entry->retired != 0) {
            return TARN_E_BAD_OBJECT;
        }
    }
    return TARN_S_OK;
}

TARN_RESULT handles_check_free(TARN_ENV*, void* context, TARN_HANDLE handle)
{
    auto* set = static_cast<TARN_HANDLE_TABLE_SET*>(context);
    if (set == nullptr || set->tables == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    for (const TARN_HANDLE_PIN* pin = t_pins; pin != nullptr; pin = pin->next) {
        if (pin->set == set && handle != 0 && (pin->handle == handle || pin->master == handle)) {
            return TARN_E_BUSY;
        }
    }
    return TARN_S_OK;
}

// Sets or clears the busy mark of the oldest entry with the record.
TARN_RESULT mark_busy(void* context, void* record, TARN_HANDLE_KIND kind, bool busy)
{
    return on_oldest_entry(context, record, kind,
                           [busy](TARN_HANDLE_TABLE_SET* set, std::uint32_t index) -> TARN_RESULT {
                               TARN_HANDLE_ENTRY& entry = set->nodes[index];
                               if (busy && entry.busy != 0) {
                                   return TARN_E_BUSY;
                               }
                               entry.busy = busy ? 1 : 0;
                               return TARN_S_OK;
                           });
}

TARN_RESULT handles_find_record(TARN_ENV*, void* context, void* record, TARN_HANDLE_KIND kind,
                                TARN_HANDLE* handle)
{
    if (handle == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return on_oldest_entry(
        context, record, kind,
        [handle](TARN_HANDLE_TABLE_SET* set, std::uint32_t index) -> TARN_RESULT {
            *handle = set->nodes[index].handle;
            return TARN_S_OK;
        });
}

TARN_RESULT handles_acquire(TARN_ENV*, void* context, void* record, TARN_HANDLE_KIND kind)
{
    return mark_busy(context, record, kind, true);
}

TARN_RESULT handles_release(TARN_ENV*, void* context, void* record, TARN_HANDLE_KIND kind)
{
    return mark_busy(context, record, kind, false);
}

TARN_RESULT handles_enumerate(TARN_ENV*, void* context, TARN_HANDLE_KIND kind,
                              std::uint32_t position, TARN_HANDLE* handle)
{
    auto* set = static_cast<TARN_HANDLE_TABLE_SET*>(context);
    const TARN_RESULT result = check_call(set, kind);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (handle == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const RegistryLock access(set);
    const TARN_HANDLE_TABLE& table = set->tables[kind];
    if (position >= table.count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint32_t index = table.oldest;
    for (std::uint32_t step = 0; step < position; ++step) {
        index = set->nodes[index].newer;
    }
    *handle = set->nodes[index].handle;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Life of the tables

void free_table_set_contents(TARN_HANDLE_TABLE_SET* set)
{
    env_free(set->root, set->nodes);
    env_free(set->root, set->tables);
    if (set->lock != nullptr) {
        TarnDeleteCriticalSection(set->lock);
    }
    set->nodes = nullptr;
    set->tables = nullptr;
    set->lock = nullptr;
    set->node_count = 0;
    set->table_count = 0;
    set->free_first = TARN_HANDLE_NO_NODE;
    set->free_last = TARN_HANDLE_NO_NODE;
    set->retired_first = TARN_HANDLE_NO_NODE;
}

TARN_RESULT handles_on_modules_registered(TARN_ENV* env, void* context)
{
    TARN_ENV* root = static_cast<TARN_ENV*>(context);
    auto* set = static_cast<TARN_HANDLE_TABLE_SET*>(env_alloc(root, sizeof(TARN_HANDLE_TABLE_SET)));
    if (set == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::memset(set, 0, sizeof(*set));
    set->root = root;
    set->free_first = TARN_HANDLE_NO_NODE;
    set->free_last = TARN_HANDLE_NO_NODE;
    set->retired_first = TARN_HANDLE_NO_NODE;
    set->tables = static_cast<TARN_HANDLE_TABLE*>(
        env_alloc(root, TARN_HANDLE_KIND_COUNT * sizeof(TARN_HANDLE_TABLE)));
    TarnInitializeCriticalSection(&set->lock, "TARN_HANDLES_CRIT_SECTION");
    if (set->tables == nullptr || set->lock == nullptr) {
        free_table_set_contents(set);
        env_free(root, set);
        return TARN_E_NO_MEMORY;
    }
    set->table_count = TARN_HANDLE_KIND_COUNT;
    for (std::uint32_t kind = 0; kind < TARN_HANDLE_KIND_COUNT; ++kind) {
        set->tables[kind] = {TARN_HANDLE_NO_NODE, TARN_HANDLE_NO_NODE, 0};
    }
    TARN_RESULT result = service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_HANDLES,
                                      static_cast<TARN_MODULE_CONTEXT>(set));
    if (TARN_FAILED(result)) {
        free_table_set_contents(set);
        env_free(root, set);
        return result;
    }
    constexpr TARN_REGISTRATION_KIND k = TARN_REGISTRATION_IMPLEMENT;
    constexpr TARN_ENV_KIND_MASK envs = TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER;
    const TARN_MODULE_REGISTRATION table[] = {
        registrar_line(TARN_REGISTRATION_HOOK, TARN_ENV_KIND_ROOT, SVC_CREATOR_ON_TEARDOWN,
                       handles_on_teardown),
        registrar_line(k, envs, SVC_HANDLE_REGISTER, handles_register),
        registrar_line(k, envs, SVC_HANDLE_UNREGISTER, handles_unregister),
        registrar_line(k, envs, SVC_HANDLE_LOOKUP, handles_lookup),
        registrar_line(k, envs, SVC_HANDLE_LOOKUP_EX, handles_lookup_ex),
        registrar_line(k, envs, SVC_HANDLE_ACQUIRE, handles_acquire),
        registrar_line(k, envs, SVC_HANDLE_RELEASE, handles_release),
        registrar_line(k, envs, SVC_HANDLE_ENUMERATE, handles_enumerate),
        registrar_line(k, envs, SVC_HANDLE_PIN, handles_pin),
        registrar_line(k, envs, SVC_HANDLE_UNPIN, handles_unpin),
        registrar_line(k, envs, SVC_HANDLE_PIN_CHECK, handles_pin_check),
        registrar_line(k, envs, SVC_HANDLE_CHECK_FREE, handles_check_free),
        registrar_line(k, envs, SVC_HANDLE_FIND_RECORD, handles_find_record),
    };
    return registrar_record_table(env, TARN_MODULE_HANDLES, table, std::size(table));
}

TARN_RESULT handles_on_teardown(TARN_ENV*, void* context)
{
    // The services stay installed until the registrar's own teardown hook removes them, and
    // modules whose teardown hooks run in between may still unregister their handles. The set
    // record therefore stays, marked torn down, and goes with the root environment's heap.
    free_table_set_contents(static_cast<TARN_HANDLE_TABLE_SET*>(context));
    return TARN_S_OK;
}

} // namespace

TARN_RESULT handles_module_entry(TARN_ENV* env, void*)
{
    const TARN_RESULT result =
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_HANDLES, env);
    if (TARN_FAILED(result)) {
        return result;
    }
    const TARN_MODULE_REGISTRATION table[] = {
        registrar_line(TARN_REGISTRATION_HOOK, TARN_ENV_KIND_ROOT,
                       SVC_CREATOR_ON_MODULES_REGISTERED, handles_on_modules_registered),
    };
    return registrar_record_table(env, TARN_MODULE_HANDLES, table, std::size(table));
}
