// The query and update services of the topology module over its two adapter tables (work
// executor), and the lock that an invalid configuration puts on the transitions upward.
#include "topology/topology/topology.h"

#include <cstring>

namespace tarn::topology {
namespace {

// Both conditions count: a table with a count but no entries array, or an array with a count of 0,
// is treated as not existing. The queries that tell "no result" from a bad argument rest on this
// test, directly or through chain_exists.
bool table_exists(const AdapterTable* table)
{
    return table->count != 0 && table->entries != nullptr;
}

// A chain needs a table and a first index inside it. The index is signed so that a negative value
// can stand for "no chain": with a count of 3, first may be 0, 1 or 2, while -1 and 3 both mean
// that there is none.
bool chain_exists(const AdapterTable* table)
{
    return table_exists(table) && table->first >= 0 &&
           static_cast<std::uint32_t>(table->first) < table->count;
}

// Indexes the entries without a check of its own, so every caller has to ask chain_exists first;
// with first at -1 the address would lie before the array.
TARN_TOPOLOGY_ADAPTER* chain_head(const AdapterTable* table)
{
    return &table->entries[table->first];
}

// The slave at (adapter index, position): 0x8002 out of bounds.
TARN_RESULT locate(const AdapterTable* table, std::uint32_t adapter, std::uint16_t position,
                   TARN_BUS_SLAVE** slave)
{
    *slave = slave_at(table, adapter, position);
    // slave_at yields null for a place that holds no slave, and this is the one failure locate
    // knows. An empty table therefore looks the same as a bad position here; callers that need the
    // difference go through locate_for.
    return *slave != nullptr ? TARN_S_OK : TARN_E_INVALID_ARGUMENTS;
}

// The same for a query that writes through out: 0x8015 for a null out, "no result" while
// the table does not exist, then as locate.
TARN_RESULT locate_for(const AdapterTable* table, const void* out, std::uint32_t adapter,
                       std::uint16_t position, TARN_BUS_SLAVE** slave)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Has to come before locate, which would answer a table that does not exist with
    // TARN_E_INVALID_ARGUMENTS.
    if (!table_exists(table)) {
        return TARN_E_TOPOLOGY_NO_RESULT;
    }
    return locate(table, adapter, position, slave);
}

// Yields a pointer to the table's own entry, not a copy. An empty table has a count of 0 and so
// refuses every index as an invalid argument; there is no separate "no result" answer on this
// path.
TARN_RESULT adapter_in(const AdapterTable* table, std::uint32_t index, TARN_TOPOLOGY_ADAPTER** out)
{
    if (index >= table->count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *out = &table->entries[index];
    return TARN_S_OK;
}

// Reads the active table by entry index and gives the adapter on which the answers to this one's
// frames came back. With linked values {1, 0} index 0 gives 1 and index 1 gives 0; with {0, 1}
// each adapter gives itself.
TARN_RESULT get_linked_adapter(TARN_ENV*, void* context, std::uint32_t index, std::uint32_t* number)
{
    TopologyState* state = state_of(context);
    TARN_TOPOLOGY_ADAPTER* adapter = nullptr;
    if (number == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (const TARN_RESULT result = adapter_in(state->active, index, &adapter);
        TARN_FAILED(result)) {
        return result;
    }
    // A negative link means that no answer was seen. It has to be caught before the cast below,
    // which would turn -1 into 0xFFFFFFFF and pass it off as an adapter number.
    if (adapter->linked < 0) {
        return TARN_E_CONFIG_VERIFICATION;
    }
    *number = static_cast<std::uint32_t>(adapter->linked);
    return TARN_S_OK;
}

// Finds the place of an adapter by walking the active chain from its head and counting steps. With
// the chain 2, 0, 1 the number 2 gives place 0, number 0 gives place 1 and number 1 gives place 2.
// get_chain_adapter is the inverse.
TARN_RESULT get_adapter_chain_index(TARN_ENV*, void* context, std::uint32_t number,
                                    std::uint32_t* place)
{
    TopologyState* state = state_of(context);
    if (place == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const AdapterTable* table = state->active;
    if (!chain_exists(table)) {
        return TARN_E_TOPOLOGY_NO_RESULT;
    }
    // Adapter numbers are taken to lie below the count, so a larger one is refused without a walk.
    if (number >= table->count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint32_t at = 0;
    // Follows the next pointers, not the order of the array, and compares the number kept in the
    // entry. The walk ends at the first entry whose next is null.
    for (const TARN_TOPOLOGY_ADAPTER* adapter = chain_head(table); adapter != nullptr;
         adapter = adapter->next, ++at) {
        if (adapter->number == number) {
            *place = at;
            return TARN_S_OK;
        }
    }
    // The number is within range, but the chain does not pass through that adapter.
    return TARN_E_INVALID_ARGUMENTS;
}

// Turns a place in the active chain back into an adapter number: with the chain 2, 0, 1 place 1
// gives number 0. *number is written only on success.
TARN_RESULT get_chain_adapter(TARN_ENV*, void* context, std::uint32_t place, std::uint32_t* number)
{
    TopologyState* state = state_of(context);
    if (number == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const AdapterTable* table = state->active;
    if (!chain_exists(table)) {
        return TARN_E_TOPOLOGY_NO_RESULT;
    }
    const TARN_TOPOLOGY_ADAPTER* adapter = chain_head(table);
    // Stops early when the chain runs out, so a place past the end leaves a null adapter instead
    // of stepping through one. For a chain of three, place 2 stops on the last entry and place 3
    // on null.
    for (std::uint32_t at = 0; adapter != nullptr && at < place; ++at) {
        adapter = adapter->next;
    }
    if (adapter == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *number = adapter->number;
    return TARN_S_OK;
}

// Reads the scan table, unlike the neighbouring adapter queries above, which read the active one.
// The caller receives the pointer kept in the entry itself, so no new route is made here.
TARN_RESULT get_adapter_route(TARN_ENV*, void* context, std::uint32_t index, TARN_ROUTE** route)
{
    TopologyState* state = state_of(context);
    TARN_TOPOLOGY_ADAPTER* adapter = nullptr;
    if (route == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (const TARN_RESULT result = adapter_in(state->scan, index, &adapter); TARN_FAILED(result)) {
        return result;
    }
    // The entry exists but holds no route; this is told apart from an index out of range.
    if (adapter->route == nullptr) {
        return TARN_E_TOPOLOGY_NO_RESULT;
    }
    *route = adapter->route;
    return TARN_S_OK;
}

// Together with set_first_adapter this lays out the chain of the scan table. For the order 1, 0
// the caller sets adapter 1 as first and 0 as the next of 1. Both arguments must be valid indices,
// so this service cannot store the null that ends a chain; the last entry's next must already be
// null.
TARN_RESULT set_next_adapter(TARN_ENV*, void* context, std::uint32_t index, std::uint32_t next)
{
    TopologyState* state = state_of(context);
    AdapterTable* table = state->scan;
    if (index >= table->count || next >= table->count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The link is a pointer into the same entries array, so it holds only as long as that array
    // stays where it is.
    table->entries[index].next = &table->entries[next];
    return TARN_S_OK;
}

// Sets only the head; the next pointers stay as they are. An empty table refuses every index, so
// first cannot be made to point into a table without entries.
TARN_RESULT set_first_adapter(TARN_ENV*, void* context, std::uint32_t index)
{
    TopologyState* state = state_of(context);
    if (index >= state->scan->count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    state->scan->first = static_cast<std::int32_t>(index);
    return TARN_S_OK;
}

// Shared by the active and the scan variant, which differ only in the table they pass. An empty
// table gives TARN_E_INVALID_ARGUMENTS, since no index is below a count of 0.
TARN_RESULT slave_count_of(const AdapterTable* table, std::uint32_t index, std::uint16_t* count)
{
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (index >= table->count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *count = table->entries[index].slave_count;
    return TARN_S_OK;
}

TARN_RESULT get_adapter_slave_count(TARN_ENV*, void* context, std::uint32_t index,
                                    std::uint16_t* count)
{
    return slave_count_of(state_of(context)->active, index, count);
}

TARN_RESULT scan_get_slave_count(TARN_ENV*, void* context, std::uint32_t index,
                                 std::uint16_t* count)
{
    return slave_count_of(state_of(context)->scan, index, count);
}

// Copies the identity out of the active table without looking at the slave's flags, whereas
// scan_get_identity refuses a record whose identity flag is not set.
TARN_RESULT get_identity_at(TARN_ENV*, void* context, std::uint32_t adapter, std::uint16_t position,
                            TARN_SLAVE_IDENTITY* identity)
{
    TARN_BUS_SLAVE* slave = nullptr;
    if (identity == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (const TARN_RESULT result = locate(state_of(context)->active, adapter, position, &slave);
        TARN_FAILED(result)) {
        return result;
    }
    *identity = slave->identity;
    return TARN_S_OK;
}

TARN_RESULT scan_get_identity(TARN_ENV*, void* context, std::uint32_t adapter,
                              std::uint16_t position, TARN_SLAVE_IDENTITY* identity)
{
    TARN_BUS_SLAVE* slave = nullptr;
    if (identity == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (const TARN_RESULT result = locate(state_of(context)->scan, adapter, position, &slave);
        TARN_FAILED(result)) {
        return result;
    }
    // The place is valid, but without this flag the identity field is not handed out. The separate
    // error lets the caller tell this from a slave that does not exist.
    if ((slave->flags & TARN_BUS_SLAVE_IDENTITY) == 0) {
        return TARN_E_TOPOLOGY_INIT;
    }
    *identity = slave->identity;
    return TARN_S_OK;
}

// Gives the configuration index stored with a slave of either table. The stored value may be
// TARN_TOPOLOGY_UNKNOWN_SLAVE and is returned with success all the same, so callers have to
// compare against it before using the result as an index.
TARN_RESULT index_of(const AdapterTable* table, std::uint32_t adapter, std::uint16_t position,
                     std::uint16_t* index)
{
    TARN_BUS_SLAVE* slave = nullptr;
    if (index == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (const TARN_RESULT result = locate(table, adapter, position, &slave); TARN_FAILED(result)) {
        return result;
    }
    *index = slave->config_index;
    return TARN_S_OK;
}

TARN_RESULT get_slave_index_at(TARN_ENV*, void* context, std::uint32_t adapter,
                               std::uint16_t position, std::uint16_t* index)
{
    return index_of(state_of(context)->active, adapter, position, index);
}

TARN_RESULT scan_get_slave_index(TARN_ENV*, void* context, std::uint32_t adapter,
                                 std::uint16_t position, std::uint16_t* index)
{
    return index_of(state_of(context)->scan, adapter, position, index);
}

// Stores the index in the scan table's record, where scan_get_slave_index reads it back. The value
// is not checked against the configuration, so the caller answers for it.
TARN_RESULT scan_set_slave_index(TARN_ENV*, void* context, std::uint32_t adapter,
                                 std::uint16_t position, std::uint16_t index)
{
    TARN_BUS_SLAVE* slave = nullptr;
    if (const TARN_RESULT result = locate(state_of(context)->scan, adapter, position, &slave);
        TARN_FAILED(result)) {
        return result;
    }
    slave->config_index = index;
    return TARN_S_OK;
}

// Reads back the number that scan_set_value keeps with a scanned slave. This pair neither
// interprets it nor ties it to a flag.
TARN_RESULT scan_get_value(TARN_ENV*, void* context, std::uint32_t adapter, std::uint16_t position,
                           std::uint32_t* value)
{
    TARN_BUS_SLAVE* slave = nullptr;
    if (value == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (const TARN_RESULT result = locate(state_of(context)->scan, adapter, position, &slave);
        TARN_FAILED(result)) {
        return result;
    }
    *value = slave->value;
    return TARN_S_OK;
}

TARN_RESULT scan_set_value(TARN_ENV*, void* context, std::uint32_t adapter, std::uint16_t position,
                           std::uint32_t value)
{
    TARN_BUS_SLAVE* slave = nullptr;
    if (const TARN_RESULT result = locate(state_of(context)->scan, adapter, position, &slave);
        TARN_FAILED(result)) {
        return result;
    }
    slave->value = value;
    return TARN_S_OK;
}

// Gives the position field stored in the slave's record, which need not be the position used to
// look it up; scan_check_position returns the latter.
TARN_RESULT get_position_at(TARN_ENV*, void* context, std::uint32_t adapter, std::uint16_t position,
                            std::int16_t* out)
{
    TARN_BUS_SLAVE* slave = nullptr;
    if (const TARN_RESULT result =
            locate_for(state_of(context)->active, out, adapter, position, &slave);
        TARN_FAILED(result)) {
        return result;
    }
    *out = static_cast<std::int16_t>(slave->position);
    return TARN_S_OK;
}

// Works as a test of existence: on success it returns the very position that was asked for, and
// the slave's record serves only to show that the place is taken. The error codes keep "no table"
// and "no such slave" apart.
TARN_RESULT scan_check_position(TARN_ENV*, void* context, std::uint32_t adapter,
                                std::uint16_t position, std::int16_t* out)
{
    TARN_BUS_SLAVE* slave = nullptr;
    if (const TARN_RESULT result =
            locate_for(state_of(context)->scan, out, adapter, position, &slave);
        TARN_FAILED(result)) {
        return result;
    }
    *out = static_cast<std::int16_t>(position);
    return TARN_S_OK;
}

TARN_RESULT scan_get_station_address(TARN_ENV*, void* context, std::uint32_t adapter,
                                     std::uint16_t position, std::uint16_t* station)
{
    TARN_BUS_SLAVE* slave = nullptr;
    if (const TARN_RESULT result =
            locate_for(state_of(context)->scan, station, adapter, position, &slave);
        TARN_FAILED(result)) {
        return result;
    }
    // As with the identity, an address whose flag is not set is reported as an error instead of
    // being returned as if it were valid.
    if ((slave->flags & TARN_BUS_SLAVE_STATION_ADDRESS) == 0) {
        return TARN_E_TOPOLOGY_INIT;
    }
    *station = slave->station_address;
    return TARN_S_OK;
}

// Gives the state part of the AL status in the scan table. The flag check comes first, so a slave
// whose status is not marked as present yields an error and not a state of 0. The low four bits
// hold the state and bit 4 the error indication, which the mask drops: a status of 0x14 gives
// 0x04.
TARN_RESULT scan_get_al_state(TARN_ENV*, void* context, std::uint32_t adapter,
                              std::uint16_t position, std::uint8_t* state_out)
{
    TARN_BUS_SLAVE* slave = nullptr;
    if (state_out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (const TARN_RESULT result = locate(state_of(context)->scan, adapter, position, &slave);
        TARN_FAILED(result)) {
        return result;
    }
    if ((slave->flags & TARN_BUS_SLAVE_AL_STATUS) == 0) {
        return TARN_E_TOPOLOGY_INIT;
    }
    *state_out = static_cast<std::uint8_t>(slave->al_status & 0x0F);
    return TARN_S_OK;
}

// Maps a position counted over the whole chain to a configured station address. The slaves are
// numbered through in chain order, adapter after adapter, so the result depends on the order of
// the chain and not on that of the array.
TARN_RESULT get_fixed_address_at(TARN_ENV* env, void* context, std::uint16_t global,
                                 std::int16_t* fixed)
{
    const AdapterTable* table = state_of(context)->active;
    if (fixed == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!chain_exists(table)) {
        return TARN_E_TOPOLOGY_NO_RESULT;
    }
    // Number of slaves on the adapters already passed, kept in 32 bits so that the sum of several
    // 16-bit counts does not wrap.
    std::uint32_t before = 0;
    for (const TARN_TOPOLOGY_ADAPTER* adapter = chain_head(table); adapter != nullptr;
         adapter = adapter->next) {
        // With 3 slaves on the first adapter and 2 on the second, global 4 fails 4 < 3, before
        // becomes 3, then 4 < 5 holds and the slave is number 1 of the second adapter. An adapter
        // without slaves is never chosen, because global is at least before at this point.
        if (global < before + adapter->slave_count) {
            if (adapter->slaves == nullptr) {
                return TARN_E_INVALID_ARGUMENTS;
            }
            const TARN_BUS_SLAVE& slave = adapter->slaves[global - before];
            // A slave that matches no configured one has no fixed address to ask for. This is a
            // valid answer, -1 with success, and must be settled before the index reaches the
            // slave service.
            if (slave.config_index == TARN_TOPOLOGY_UNKNOWN_SLAVE) {
                *fixed = -1;
                return TARN_S_OK;
            }
            std::uint16_t address = 0;
            const TARN_RESULT result =
                service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, slave.config_index, &address);
            if (TARN_FAILED(result)) {
                return result;
            }
            *fixed = static_cast<std::int16_t>(address);
            return TARN_S_OK;
        }
        before += adapter->slave_count;
    }
    return TARN_E_INVALID_ARGUMENTS;
}

// Searches the active table for the slave whose configured address is the given one. Every adapter
// is visited in array order, so only the table has to exist, not a chain. The first match wins,
// and its stored position is returned without saying which adapter it is on.
TARN_RESULT get_position_of_address(TARN_ENV* env, void* context, std::uint16_t fixed,
                                    std::int16_t* position)
{
    const AdapterTable* table = state_of(context)->active;
    if (position == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!table_exists(table)) {
        return TARN_E_TOPOLOGY_NO_RESULT;
    }
    for (std::uint32_t a = 0; a < table->count; ++a) {
        const TARN_TOPOLOGY_ADAPTER& adapter = table->entries[a];
        // The null test belongs to the loop condition, so an adapter without a slave array is
        // passed over whatever its count says.
        for (std::uint32_t p = 0; adapter.slaves != nullptr && p < adapter.slave_count; ++p) {
            const TARN_BUS_SLAVE& slave = adapter.slaves[p];
            // An unknown slave has no configuration index to look up; asking for its address would
            // let one foreign slave end the whole search with an error.
            if (slave.config_index == TARN_TOPOLOGY_UNKNOWN_SLAVE) {
                continue;
            }
            std::uint16_t address = 0;
            const TARN_RESULT result =
                service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, slave.config_index, &address);
            // A failed lookup ends the search at once, even if a later slave would have matched.
            if (TARN_FAILED(result)) {
                return result;
            }
            if (address == fixed) {
                *position = static_cast<std::int16_t>(slave.position);
                return TARN_S_OK;
            }
        }
    }
    return TARN_E_INVALID_ARGUMENTS;
}

// Looks a slave up by configuration index in the active table. The record is not copied: the
// caller gets a pointer into the adapter's slave array, which is good only while that array lives
// and shows later changes to it. No match has its own error, TARN_E_INVALID_SLAVE_INDEX.
TARN_RESULT find_slave(TARN_ENV*, void* context, std::uint16_t index, const TARN_BUS_SLAVE** record)
{
    const AdapterTable* table = state_of(context)->active;
    if (record == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!table_exists(table)) {
        return TARN_E_TOPOLOGY_NO_RESULT;
    }
    for (std::uint32_t a = 0; a < table->count; ++a) {
        const TARN_TOPOLOGY_ADAPTER& adapter = table->entries[a];
        for (std::uint32_t p = 0; adapter.slaves != nullptr && p < adapter.slave_count; ++p) {
            if (adapter.slaves[p].config_index == index) {
                *record = &adapter.slaves[p];
                return TARN_S_OK;
            }
        }
    }
    return TARN_E_INVALID_SLAVE_INDEX;
}

// Passes on the link status kept in the module's state; neither adapter table is consulted, so it
// answers before there is any scan result.
TARN_RESULT get_slaves_present(TARN_ENV*, void* context, std::uint8_t* present)
{
    if (present == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *present = state_of(context)->link_status;
    return TARN_S_OK;
}

// The explicit identification's slot of a kind: 2, 4 or 8 (in this order); another: none.
int explicit_slot(std::uint32_t kind)
{
    switch (kind) {
    case 2:
        return 0;
    case 4:
        return 1;
    case 8:
        return 2;
    default:
        return -1;
    }
}

// Reads the value and word stored for one kind of explicit identification. A place without a slave
// or a kind other than 2, 4 or 8 still returns success and leaves both outputs untouched, so
// callers should preset them if they need to notice this.
TARN_RESULT scan_get_explicit_slot(TARN_ENV*, void* context, std::uint32_t adapter,
                                   std::uint16_t position, std::uint32_t kind, std::uint32_t* value,
                                   std::uint16_t* word)
{
    if (value == nullptr || word == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The callers name a slave of the scan table; a place that is none is not read all the same.
    TARN_BUS_SLAVE* slave = slave_at(state_of(context)->scan, adapter, position);
    const int slot = explicit_slot(kind);
    if (slave != nullptr && slot >= 0) {
        *value = slave->explicit_value[slot];
        *word = slave->explicit_word[slot];
    }
    return TARN_S_OK;
}

TARN_RESULT scan_set_explicit_slot(TARN_ENV*, void* context, std::uint32_t adapter,
                                   std::uint16_t position, std::uint32_t kind, std::uint32_t value,
                                   std::uint16_t word)
{
    // Same rule as for reading: with no slave at the place or no slot for the kind, nothing is
    // stored and the result is still success.
    TARN_BUS_SLAVE* slave = slave_at(state_of(context)->scan, adapter, position);
    const int slot = explicit_slot(kind);
    if (slave != nullptr && slot >= 0) {
        slave->explicit_value[slot] = value;
        slave->explicit_word[slot] = word;
    }
    return TARN_S_OK;
}

} // namespace

// Sets or clears one lock bit in the caller's flags and leaves the others as they are. The slave
// argument is unused, so the verdict on the configuration applies to all slaves alike. Without
// flags or state there is nothing to decide, which counts as success.
TARN_RESULT topology_query_slave_flags(TARN_ENV*, void* context, std::uint16_t,
                                       std::uint32_t current, std::uint32_t target,
                                       std::uint8_t* flags)
{
    TopologyState* state = state_of(context);
    if (flags == nullptr || state == nullptr) {
        return TARN_S_OK;
    }
    // All three must hold for the lock: it is not disabled by the settings, the verdict is
    // invalid, and the target state is numerically above the current one. A step from 2 to 4 is
    // locked, while 4 to 2 or 4 to 4 is not, so slaves can still be brought down. In every other
    // case the bit is cleared, so one left from an earlier query does not persist.
    if (state->settings.disable_invalid_lock == 0 && state->verdict == kVerdictInvalid &&
        current < target) {
        *flags = static_cast<std::uint8_t>(*flags | kLockInvalidConfiguration);
    } else {
        *flags = static_cast<std::uint8_t>(*flags & ~kLockInvalidConfiguration);
    }
    return TARN_S_OK;
}

// Binds each service to the function that implements it. All entries name the work environment;
// the functions take no lock around the shared tables, so a new entry for another environment
// would need more than a line here.
const TARN_MODULE_REGISTRATION kQueryRegistrations[] = {
    registrar_implement<SVC_TOPOLOGY_GET_LINKED_ADAPTER, get_linked_adapter>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_GET_ADAPTER_CHAIN_INDEX, get_adapter_chain_index>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_GET_CHAIN_ADAPTER, get_chain_adapter>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_GET_ADAPTER_ROUTE, get_adapter_route>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SET_NEXT_ADAPTER, set_next_adapter>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SET_FIRST_ADAPTER, set_first_adapter>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_GET_ADAPTER_SLAVE_COUNT, get_adapter_slave_count>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SCAN_GET_SLAVE_COUNT, scan_get_slave_count>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_GET_IDENTITY_AT, get_identity_at>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SCAN_GET_IDENTITY, scan_get_identity>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_GET_SLAVE_INDEX_AT, get_slave_index_at>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SCAN_GET_SLAVE_INDEX, scan_get_slave_index>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SCAN_SET_SLAVE_INDEX, scan_set_slave_index>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SCAN_GET_VALUE, scan_get_value>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SCAN_SET_VALUE, scan_set_value>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_GET_POSITION_AT, get_position_at>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SCAN_CHECK_POSITION, scan_check_position>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SCAN_GET_STATION_ADDRESS, scan_get_station_address>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SCAN_GET_AL_STATE, scan_get_al_state>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_GET_FIXED_ADDRESS_AT, get_fixed_address_at>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_GET_POSITION_OF_ADDRESS, get_position_of_address>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_FIND_SLAVE, find_slave>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_GET_SLAVES_PRESENT, get_slaves_present>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SCAN_GET_EXPLICIT_SLOT, scan_get_explicit_slot>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SCAN_SET_EXPLICIT_SLOT, scan_set_explicit_slot>(
        TARN_ENV_KIND_WORK),
};
// Derived from the array, so adding or removing a registration needs no second change.
const std::size_t kQueryRegistrationCount = std::size(kQueryRegistrations);

} // namespace tarn::topology
