// Topology module: the re-count check. While a recovery run is still pending, every beat of
// auto-recovery counts the slaves behind each adapter again, with the scan's broadcast read on
// adapters and routes of its own, and compares the counts with those of the scan under way and of
// the last completed scan: an adapter whose count matches neither means the bus changed under the
// pending recovery, which is then aborted; otherwise only the scan status is published again.
#include "master/autorecovery/autorecovery_services.h"
#include "runtime/tasks/tasks_services.h"
#include "topology/topology/topology.h"
#include "transport/router/router_services.h"

#include <atomic>
#include <cstring>

namespace tarn::topology {

namespace {

const TARN_TASK_DESC kRecountCheckDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_TOPOLOGY_RECOUNT_CHECK.id};

// The re-count's table has room for n adapters.
TARN_RESULT grow_recount(TARN_ENV* env, TopologyState* state, std::uint32_t n)
{
    if (n <= state->recount_capacity) {
        return TARN_S_OK;
    }
    void* block = state->recount;
    if (TARN_FAILED(service_call(env, SVC_MEMORY_REALLOC,
                                 static_cast<std::size_t>(n) * sizeof(TARN_TOPOLOGY_ADAPTER),
                                 &block)) ||
        block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    state->recount = static_cast<TARN_TOPOLOGY_ADAPTER*>(block);
    std::memset(static_cast<void*>(state->recount + state->recount_capacity), 0,
                (n - state->recount_capacity) * sizeof(TARN_TOPOLOGY_ADAPTER));
    state->recount_capacity = n;
    return TARN_S_OK;
}

void free_route(TARN_ENV* env, TARN_TOPOLOGY_ADAPTER* entry)
{
    if (entry->route != nullptr &&
        TARN_SUCCEEDED(service_call(env, SVC_ROUTER_ROUTE_FREE, entry->route))) {
        entry->route = nullptr;
    }
}

// The entry cleared for adapter number a, with a route of that channel alone.
TARN_RESULT prepare_entry(TARN_ENV* env, TARN_TOPOLOGY_ADAPTER* entry, std::uint32_t a)
{
    free_route(env, entry);
    std::memset(static_cast<void*>(entry), 0, sizeof(*entry));
    entry->number = a;
    entry->linked = TARN_TOPOLOGY_NO_LINK;
    TARN_RESULT result = service_call(env, SVC_ROUTER_ROUTE_CREATE, &entry->route);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ROUTER_ROUTE_ADD_CHANNEL, entry->route, a, std::uint8_t{1},
                              std::uint8_t{1});
    }
    if (TARN_FAILED(result)) {
        free_route(env, entry);
        raise(env, kEventAdapterRouteFailed, static_cast<std::uint32_t>(result));
    }
    return result;
}

TARN_RESULT start_recount(TARN_ENV* env, TopologyState* state, TARN_TOPOLOGY_ADAPTER* entry)
{
    const TARN_RESULT result = start_count(env, state, entry);
    if (TARN_SUCCEEDED(result)) {
        ++state->recount_pending;
    }
    return result;
}

// The re-count prepared from a table of the scan: an adapter whose count saw an answer there is
// counted again; the others keep a count of 0.
TARN_RESULT prepare_from(TARN_ENV* env, TopologyState* state, const AdapterTable* source)
{
    if (source->count == 0) {
        return TARN_E_NO_CONTENT;
    }
    TARN_RESULT result = grow_recount(env, state, source->count);
    for (std::uint32_t i = 0; i < source->count && TARN_SUCCEEDED(result); ++i) {
        TARN_TOPOLOGY_ADAPTER* entry = &state->recount[i];
        result = prepare_entry(env, entry, source->entries[i].number);
        // A scan under way may be writing its counts (on RT) while this reads them.
        const std::int32_t linked =
            std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(source->entries[i].linked))
                .load(std::memory_order_acquire);
        if (TARN_SUCCEEDED(result) && linked != TARN_TOPOLOGY_NO_LINK) {
            result = start_recount(env, state, entry);
        }
        state->recount_count = i + 1;
    }
    return result;
}

// The re-count prepared from the router's adapters, all of them counted.
TARN_RESULT prepare_from_router(TARN_ENV* env, TopologyState* state, bool* nothing)
{
    std::uint32_t channels = 0;
    TARN_RESULT result = service_call(env, SVC_ROUTER_GET_CHANNEL_COUNT, &channels);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (channels == 0) {
        *nothing = true;
        return TARN_S_OK;
    }
    result = grow_recount(env, state, channels);
    if (TARN_FAILED(result)) {
        return result;
    }
    for (std::uint32_t i = 0; i < channels && TARN_SUCCEEDED(result); ++i) {
        result = prepare_entry(env, &state->recount[i], i);
    }
    state->recount_count = channels;
    for (std::uint32_t i = 0; i < channels && TARN_SUCCEEDED(result); ++i) {
        result = start_recount(env, state, &state->recount[i]);
    }
    return result;
}

} // namespace

TARN_RESULT topology_on_autorecovery_check(TARN_ENV* env, void* context)
{
    TopologyState* state = state_of(context);
    if (state == nullptr || state->closed != 0 || state->recount_pending != 0) {
        // A re-count still on its way is compared when it has come back.
        return TARN_S_OK;
    }
    state->recount_count = 0;
    bool prepared = false;
    if (state->scan != nullptr && state->scan->count != 0) {
        prepared = TARN_SUCCEEDED(prepare_from(env, state, state->scan));
    }
    if (!prepared && state->active != nullptr && state->active->count != 0 &&
        state->recount_pending == 0) {
        prepared = TARN_SUCCEEDED(prepare_from(env, state, state->active));
    }
    if (!prepared && state->recount_pending == 0) {
        bool nothing = false;
        const TARN_RESULT result = prepare_from_router(env, state, &nothing);
        if (TARN_FAILED(result) && state->recount_pending == 0) {
            return result;
        }
        if (nothing) {
            return TARN_S_OK;
        }
    }
    // The comparison follows the last count; without one on its way at once.
    if (state->recount_pending == 0) {
        return service_call(env, SVC_TASK_POST_LOCAL, &kRecountCheckDesc, std::uintptr_t{0});
    }
    return TARN_S_OK;
}

bool is_recount_adapter(const TopologyState* state, const TARN_TOPOLOGY_ADAPTER* adapter)
{
    return state->recount != nullptr && adapter >= state->recount &&
           adapter < state->recount + state->recount_capacity;
}

void recount_counted(TARN_ENV* env, TopologyState* state)
{
    if (state->recount_pending != 0 && --state->recount_pending == 0) {
        service_call(env, SVC_TASK_POST_LOCAL, &kRecountCheckDesc, std::uintptr_t{0});
    }
}

TARN_RESULT topology_recount_check(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TopologyState* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const AdapterTable* scan = state->scan;
    const AdapterTable* active = state->active;
    bool changed = false;
    // Without a completed scan there is nothing to compare with; a scan table without adapters
    // (no scan under way) counts 0 everywhere.
    if (scan != nullptr && active != nullptr && active->count != 0) {
        std::uint32_t n = state->recount_count;
        n = scan->count > n ? scan->count : n;
        n = active->count > n ? active->count : n;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t b = i < state->recount_count ? state->recount[i].slave_count : 0u;
            // A scan's count still on its way is written on RT as its answer comes: it says
            // nothing yet, and it is not read.
            std::uint32_t c = 0;
            if (i < scan->count) {
                c = scan->entries[i].request == nullptr ? scan->entries[i].slave_count : b;
            }
            const std::uint32_t d = i < active->count ? active->entries[i].slave_count : 0u;
            if (b != c && b != d) {
                changed = true;
                service_call(env, SVC_AUTORECOVERY_ABORT);
            }
        }
    }
    if (!changed && state->closed == 0) {
        topology_publish_status(env, state, TARN_S_OK);
    }
    for (std::uint32_t i = 0; i < state->recount_capacity; ++i) {
        free_route(env, &state->recount[i]);
    }
    return TARN_S_OK;
}

void free_recount(TARN_ENV* env, TopologyState* state)
{
    for (std::uint32_t i = 0; i < state->recount_capacity; ++i) {
        free_route(env, &state->recount[i]);
    }
    env_free(env, state->recount);
    state->recount = nullptr;
    state->recount_count = 0;
    state->recount_capacity = 0;
    state->recount_pending = 0;
}

} // namespace tarn::topology
