// The adapter tables and the slave buffers of the topology module (work executor).
#include "topology/topology/topology.h"

#include "transport/router/router_services.h"

#include <cstring>

namespace tarn::topology {

// Keeps the adapter tables and the slave arrays that go with them: it empties, frees, grows, links
// and looks up. A table has an entry array with a count in use and a capacity, and a slave array
// with a capacity of its own. A reset frees the routes and clears the entries' links but keeps
// both arrays for reuse, while topology_free_tables gives the arrays back as well. The next links
// point into the entry array, so chain_in_table_order has to run again after grow_table has moved
// that array.
void topology_reset_tables(TARN_ENV* env, TopologyState* state, int which)
{
    AdapterTable* table = which != 0 ? state->active : state->scan;
    for (std::uint32_t i = 0; i < table->count; ++i) {
        TARN_TOPOLOGY_ADAPTER& adapter = table->entries[i];
        adapter.slaves = nullptr;
        adapter.slave_count = 0;
        adapter.next = nullptr;
        if (adapter.route != nullptr) {
            service_call(env, SVC_ROUTER_ROUTE_FREE, adapter.route);
            adapter.route = nullptr;
        }
    }
    table->first = -1;
    if (which == 0) {
        state->matched_count = 0;
        state->total_slaves = 0;
        state->failed_adapters = 0;
        state->completed = 0;
    }
}

void topology_free_tables(TARN_ENV* env, TopologyState* state)
{
    for (AdapterTable& table : state->tables) {
        for (std::uint32_t i = 0; i < table.count; ++i) {
            if (table.entries[i].route != nullptr) {
                service_call(env, SVC_ROUTER_ROUTE_FREE, table.entries[i].route);
            }
        }
        env_free(env, table.entries);
        env_free(env, table.slaves);
        // The table is empty again, so a second call finds a count of 0 and frees no route twice.
        table = AdapterTable{};
        table.first = -1;
    }
}

TARN_RESULT grow_table(TARN_ENV* env, AdapterTable* table, std::uint32_t n)
{
    if (n > table->capacity) {
        void* block = table->entries;
        if (TARN_FAILED(service_call(env, SVC_MEMORY_REALLOC,
                                     static_cast<std::size_t>(n) * sizeof(TARN_TOPOLOGY_ADAPTER),
                                     &block)) ||
            block == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        table->entries = static_cast<TARN_TOPOLOGY_ADAPTER*>(block);
        // The new tail has to be zero, because a non-null route is taken as one to free. Growing
        // from capacity 4 to 6 clears entries 4 and 5.
        std::memset(table->entries + table->capacity, 0,
                    (n - table->capacity) * sizeof(TARN_TOPOLOGY_ADAPTER));
        table->capacity = n;
    }
    // Entries beyond the new count keep no route.
    for (std::uint32_t i = n; i < table->count; ++i) {
        if (table->entries[i].route != nullptr) {
            service_call(env, SVC_ROUTER_ROUTE_FREE, table->entries[i].route);
        }
        table->entries[i] = TARN_TOPOLOGY_ADAPTER{};
    }
    table->count = n;
    return TARN_S_OK;
}

TARN_RESULT grow_slaves(TARN_ENV* env, AdapterTable* table, std::uint32_t n)
{
    if (n <= table->slave_capacity) {
        return TARN_S_OK;
    }
    void* block = table->slaves;
    if (TARN_FAILED(service_call(env, SVC_MEMORY_REALLOC,
                                 static_cast<std::size_t>(n) * sizeof(TARN_BUS_SLAVE), &block)) ||
        block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // The block may have moved, so earlier pointers into the slave array are stale from here on.
    table->slaves = static_cast<TARN_BUS_SLAVE*>(block);
    std::memset(table->slaves + table->slave_capacity, 0,
                (n - table->slave_capacity) * sizeof(TARN_BUS_SLAVE));
    table->slave_capacity = n;
    return TARN_S_OK;
}

void chain_in_table_order(AdapterTable* table)
{
    table->first = table->count > 0 ? 0 : -1;
    for (std::uint32_t i = 0; i < table->count; ++i) {
        table->entries[i].next = i + 1 < table->count ? &table->entries[i + 1] : nullptr;
    }
}

TARN_BUS_SLAVE* slave_at(const AdapterTable* table, std::uint32_t adapter, std::uint32_t position)
{
    if (adapter >= table->count) {
        return nullptr;
    }
    const TARN_TOPOLOGY_ADAPTER& entry = table->entries[adapter];
    if (position >= entry.slave_count || entry.slaves == nullptr) {
        return nullptr;
    }
    return &entry.slaves[position];
}

} // namespace tarn::topology
