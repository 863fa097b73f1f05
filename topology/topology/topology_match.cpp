// The adapter-order matching of the topology module (work executor): the scan's identification
// event gives the mandatory configured slaves (those without the hot-plug mark) their places on
// the bus by position. The n-th mandatory configured slave is expected to be the n-th eligible
// slave along the chain of adapters; as the order of the adapters on the bus is not known, the
// orders are tried one after the other (each checked against where the counts' answers came
// back), doubtful matches are confirmed by explicit identification, and the first order that
// matches every mandatory slave is kept, or else the one that matched the most. The order kept
// is the scan's chain.
#include "topology/topology/topology.h"

#include "runtime/asyncreq/asyncreq.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "topology/explicit/explicit_services.h"

#include <utility>

namespace tarn::topology {
namespace {

const TARN_TASK_DESC kMatchJobDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_TOPOLOGY_MATCH_JOB.id};
const TARN_TASK_DESC kMatchNextDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_TOPOLOGY_MATCH_NEXT.id};
const TARN_TASK_DESC kMatchVerifiedDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_TOPOLOGY_MATCH_VERIFIED.id};

constexpr std::uint32_t kStateInit = 1;
// Orders of at most this many adapters are made; a longer chain keeps its table order.
constexpr std::uint32_t kMaxOrdered = 16;

bool known(const TARN_BUS_SLAVE& slave)
{
    return slave.config_index != TARN_TOPOLOGY_UNKNOWN_SLAVE;
}

bool hotplug(TARN_ENV* env, std::uint16_t index)
{
    std::uint8_t mark = 0;
    return TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_HOTPLUG_FLAG, index, &mark)) && mark != 0;
}

// The slaves of the scan table along the chain, adapter by adapter and in position order.
template <typename Body> void along_chain(const AdapterTable* table, Body body)
{
    for (TARN_TOPOLOGY_ADAPTER* adapter = table->first >= 0 ? &table->entries[table->first] : nullptr;
         adapter != nullptr; adapter = adapter->next) {
        for (std::uint32_t p = 0; adapter->slaves != nullptr && p < adapter->slave_count; ++p) {
            if (!body(*adapter, adapter->slaves[p])) {
                return;
            }
        }
    }
}

template <typename Body> void each_slave(const AdapterTable* table, Body body)
{
    for (std::uint32_t a = 0; a < table->count; ++a) {
        TARN_TOPOLOGY_ADAPTER& adapter = table->entries[a];
        for (std::uint32_t p = 0; adapter.slaves != nullptr && p < adapter.slave_count; ++p) {
            body(adapter.slaves[p]);
        }
    }
}

// A slave that the positional matching may give a mandatory configured slave.
bool eligible(TARN_ENV* env, const TARN_BUS_SLAVE& slave)
{
    return !known(slave) || !hotplug(env, slave.config_index);
}

void complete(TARN_ENV* env, TopologyState* state, TARN_RESULT result)
{
    if (state->match_request != nullptr) {
        asyncreq_complete(env, state->match_request, result);
    }
}

// The request's completion, fired by the scan once it has taken the result.
TARN_RESULT release_match_request(TARN_ENV* env, std::uintptr_t context)
{
    auto* state = reinterpret_cast<TopologyState*>(context);
    TARN_ASYNC_REQUEST* request = state->match_request;
    state->match_request = nullptr;
    return request != nullptr ? service_call(env, SVC_ASYNCREQ_RELEASE, request) : TARN_S_OK;
}

// Whether bus slave b is configured slave e: by its station address once e is beyond INIT, else
// by the identity its SII gave.
bool matches(TARN_ENV* env, const TARN_BUS_SLAVE& b, std::uint16_t e)
{
    std::uint16_t fixed = 0;
    std::uint32_t current = 0;
    if (TARN_FAILED(service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, e, &fixed)) ||
        TARN_FAILED(service_call(env, SVC_SLAVE_GET_CURRENT_STATE, fixed, &current))) {
        return false;
    }
    if (current != 0 && current != kStateInit && (b.flags & TARN_BUS_SLAVE_STATION_ADDRESS) != 0 &&
        b.station_address == fixed) {
        return true;
    }
    TARN_SLAVE_IDENTITY identity{};
    return (b.flags & TARN_BUS_SLAVE_IDENTITY) != 0 &&
           TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_IDENTITY, fixed, &identity)) &&
           b.identity.vendor_id == identity.vendor_id &&
           b.identity.product_code == identity.product_code;
}

// The n-th mandatory configured slave against the n-th eligible slave along the chain.
TARN_RESULT match_by_position(TARN_ENV* env, TopologyState* state)
{
    each_slave(state->scan, [](TARN_BUS_SLAVE& slave) {
        slave.candidate_index = TARN_TOPOLOGY_UNKNOWN_SLAVE;
    });
    state->candidate_count = 0;
    std::uint16_t count = 0;
    service_call(env, SVC_SLAVE_GET_COUNT, &count);
    std::uint16_t next_configured = 0;
    std::uint32_t n = 0;
    along_chain(state->scan, [&](TARN_TOPOLOGY_ADAPTER&, TARN_BUS_SLAVE& slave) {
        if (n >= state->mandatory_count || n >= state->eligible_count) {
            return false;
        }
        if (!eligible(env, slave)) {
            return true;
        }
        while (next_configured < count && hotplug(env, next_configured)) {
            ++next_configured;
        }
        if (next_configured >= count) {
            return false;
        }
        const std::uint16_t e = next_configured++;
        ++n;
        if (matches(env, slave, e)) {
            slave.candidate_index = e;
            ++state->candidate_count;
        }
        return true;
    });
    return state->candidate_count < state->best_count ? TARN_E_TOPOLOGY_NO_MATCH : TARN_S_OK;
}

// The candidates of the order in walk order: each with its adapter and place on the adapter.
template <typename Body> void each_candidate(TopologyState* state, Body body)
{
    along_chain(state->scan, [&](TARN_TOPOLOGY_ADAPTER& adapter, TARN_BUS_SLAVE& slave) {
        if (slave.candidate_index != TARN_TOPOLOGY_UNKNOWN_SLAVE) {
            body(adapter, slave);
        }
        return true;
    });
}

// Starts the explicit checks of the candidates that neither their configured slave's state nor
// their station address confirm; the verdict follows when they have ended.
void verify_candidates(TARN_ENV* env, TopologyState* state)
{
    state->match_pending = 0;
    state->match_completed = 0;
    each_candidate(state, [&](TARN_TOPOLOGY_ADAPTER& adapter, TARN_BUS_SLAVE& slave) {
        const std::uint16_t c = slave.candidate_index;
        std::uint16_t fixed = 0;
        std::uint16_t station = 0;
        std::uint32_t current = 0;
        if (TARN_FAILED(service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, c, &fixed)) ||
            TARN_FAILED(service_call(env, SVC_TOPOLOGY_SCAN_GET_STATION_ADDRESS, adapter.number,
                                     slave.index_on_adapter, &station)) ||
            TARN_FAILED(service_call(env, SVC_SLAVE_GET_CURRENT_STATE, fixed, &current))) {
            return;
        }
        if (current != 0 && current != kStateInit && station == fixed) {
            return;
        }
        TARN_ASYNC_REQUEST* request = nullptr;
        if (TARN_FAILED(service_call(env, SVC_EXPLICIT_CHECK, c, adapter.number,
                                     slave.index_on_adapter, &request,
                                     TARN_EXPLICIT_METHOD_COMMANDS | TARN_EXPLICIT_METHOD_KIND_2 |
                                         TARN_EXPLICIT_METHOD_KIND_4 |
                                         TARN_EXPLICIT_METHOD_KIND_8)) ||
            request == nullptr) {
            return;
        }
        if (TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &kMatchVerifiedDesc,
                                        reinterpret_cast<std::uintptr_t>(request)))) {
            ++state->match_pending;
        } else {
            asyncreq_fire_completion(env, request);
        }
    });
    if (state->match_pending == 0 &&
        TARN_FAILED(service_call(env, SVC_TASK_POST_LOCAL, &kMatchVerifiedDesc, std::uintptr_t{0}))) {
        complete(env, state, TARN_E_NO_MEMORY);
    }
}

void post_next(TARN_ENV* env, TopologyState* state)
{
    if (TARN_FAILED(service_call(env, SVC_TASK_POST_LOCAL, &kMatchNextDesc, std::uintptr_t{0}))) {
        complete(env, state, TARN_E_NO_MEMORY);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The pure parts

TARN_RESULT next_adapter_order(AdapterTable* table)
{
    const std::uint32_t count = table->count;
    if (count == 0) {
        return TARN_E_NO_CONTENT;
    }
    if (table->first == -1) {
        chain_in_table_order(table);
        return TARN_S_OK;
    }
    if (count > kMaxOrdered) {
        return TARN_E_NO_CONTENT;
    }
    // The chain as a row of adapter indexes (numbers and indexes agree).
    std::uint32_t row[kMaxOrdered];
    std::uint32_t length = 0;
    for (TARN_TOPOLOGY_ADAPTER* adapter = &table->entries[table->first];
         adapter != nullptr && length < count; adapter = adapter->next) {
        row[length++] = static_cast<std::uint32_t>(adapter - table->entries);
    }
    if (length != count) {
        return TARN_E_NO_CONTENT; // not a chain through every adapter: no order follows it
    }
    // The next permutation in ascending order of the adapter numbers.
    std::uint32_t k = length;
    for (std::uint32_t i = length - 1; i > 0; --i) {
        if (table->entries[row[i]].number > table->entries[row[i - 1]].number) {
            k = i;
            break;
        }
    }
    if (k == length) {
        return TARN_E_NO_CONTENT;
    }
    std::uint32_t swap_with = k;
    for (std::uint32_t i = length - 1; i >= k; --i) {
        if (table->entries[row[i]].number > table->entries[row[k - 1]].number) {
            swap_with = i;
            break;
        }
    }
    std::swap(row[k - 1], row[swap_with]);
    for (std::uint32_t lo = k, hi = length - 1; lo < hi; ++lo, --hi) {
        std::swap(row[lo], row[hi]);
    }
    table->first = static_cast<std::int32_t>(row[0]);
    for (std::uint32_t i = 0; i < length; ++i) {
        table->entries[row[i]].next = i + 1 < length ? &table->entries[row[i + 1]] : nullptr;
    }
    return TARN_S_OK;
}

TARN_RESULT check_adapter_order(const AdapterTable* table)
{
    const TARN_TOPOLOGY_ADAPTER* start =
        table->first >= 0 && static_cast<std::uint32_t>(table->first) < table->count
            ? &table->entries[table->first]
            : nullptr;
    std::uint32_t steps = 0;
    while (start != nullptr) {
        // A group: from its first adapter along the chain until an adapter's answers come back at
        // the first one; each adapter of the group must be where the one before's came back.
        const TARN_TOPOLOGY_ADAPTER* last = start;
        while (last->linked != static_cast<std::int32_t>(start->number)) {
            const TARN_TOPOLOGY_ADAPTER* next = last->next;
            if (next == nullptr) {
                return TARN_S_OK; // the chain ends inside an open group
            }
            if (last->linked < 0 || next->number != static_cast<std::uint32_t>(last->linked)) {
                return TARN_E_NO_CONTENT;
            }
            last = next;
            if (++steps > table->count) {
                return TARN_E_NO_CONTENT; // not a chain: it runs in circles
            }
        }
        start = last->next;
        if (++steps > table->count) {
            return TARN_E_NO_CONTENT;
        }
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The identification event's subscriber and its tasks

TARN_RESULT topology_on_identify(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** request)
{
    TopologyState* state = state_of(context);
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    TARN_ASYNC_REQUEST* made = nullptr;
    if (TARN_FAILED(service_call(env, SVC_ASYNCREQ_CREATE, &made)) || made == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    TARN_ASYNC_REQUEST* handle = nullptr;
    asyncreq_set_completion(made, release_match_request, reinterpret_cast<std::uintptr_t>(state),
                            &handle);
    state->match_request = made;
    TARN_ASYNC_REQUEST* before = *request;
    TARN_RESULT result = TARN_S_OK;
    if (before != nullptr) {
        state->previous_subscriber = before;
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, before, &kMatchJobDesc, std::uintptr_t{0});
    } else {
        state->previous_subscriber = nullptr;
        result = service_call(env, SVC_TASK_POST_LOCAL, &kMatchJobDesc, std::uintptr_t{0});
    }
    if (TARN_FAILED(result)) {
        state->match_request = nullptr;
        state->previous_subscriber = nullptr;
        service_call(env, SVC_ASYNCREQ_RELEASE, made);
        return result;
    }
    *request = made;
    return TARN_S_OK;
}

TARN_RESULT topology_match_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TopologyState* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (state->previous_subscriber != nullptr) {
        TARN_ASYNC_REQUEST* before = state->previous_subscriber;
        state->previous_subscriber = nullptr;
        TARN_RESULT result = TARN_S_OK;
        asyncreq_get_result(before, &result);
        asyncreq_fire_completion(env, before);
        if (TARN_FAILED(result)) {
            complete(env, state, result);
            return TARN_S_OK;
        }
    }
    if (state->abort != 0) {
        complete(env, state, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    state->order_counter = 0;
    state->best_order = 0;
    state->candidate_count = 0;
    state->best_count = 0;
    state->eligible_count = 0;
    each_slave(state->scan, [&](TARN_BUS_SLAVE& slave) {
        slave.best_candidate = TARN_TOPOLOGY_UNKNOWN_SLAVE;
        state->eligible_count += eligible(env, slave) ? 1u : 0u;
    });
    return topology_match_next(TARN_S_OK, env, context, 0);
}

TARN_RESULT topology_match_next(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TopologyState* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (state->abort != 0) {
        complete(env, state, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    bool all_known = true;
    each_slave(state->scan, [&](TARN_BUS_SLAVE& slave) { all_known = all_known && known(slave); });
    if (all_known || state->mandatory_count == 0) {
        complete(env, state, TARN_S_OK);
        return TARN_S_OK;
    }
    while (TARN_SUCCEEDED(next_adapter_order(state->scan))) {
        ++state->order_counter;
        if (TARN_FAILED(check_adapter_order(state->scan)) ||
            TARN_FAILED(match_by_position(env, state))) {
            continue;
        }
        verify_candidates(env, state);
        return TARN_S_OK;
    }
    if (state->best_count == 0) {
        complete(env, state, TARN_E_TOPOLOGY_NO_MATCH);
        return TARN_S_OK;
    }
    if (state->candidate_count == state->mandatory_count) {
        complete(env, state, TARN_S_OK);
        return TARN_S_OK;
    }
    // The best order again, and its candidates' configuration indexes.
    state->scan->first = -1;
    state->order_counter = 0;
    while (state->order_counter < state->best_order &&
           TARN_SUCCEEDED(next_adapter_order(state->scan))) {
        ++state->order_counter;
    }
    each_slave(state->scan, [](TARN_BUS_SLAVE& slave) {
        if (slave.best_candidate != TARN_TOPOLOGY_UNKNOWN_SLAVE) {
            slave.config_index = slave.best_candidate;
        }
    });
    complete(env, state, TARN_S_OK);
    return TARN_S_OK;
}

TARN_RESULT topology_match_verified(TARN_RESULT, TARN_ENV* env, void* context,
                                    std::uintptr_t argument)
{
    TopologyState* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (argument != 0) {
        asyncreq_fire_completion(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument));
    }
    if (++state->match_completed < state->match_pending) {
        return TARN_S_OK;
    }
    if (state->abort != 0) {
        complete(env, state, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    bool rejected = false;
    each_candidate(state, [&](TARN_TOPOLOGY_ADAPTER& adapter, TARN_BUS_SLAVE& slave) {
        std::uint8_t found = 1;
        if (TARN_SUCCEEDED(service_call(env, SVC_EXPLICIT_GET_RESULT, slave.candidate_index,
                                        adapter.number, slave.index_on_adapter, &found)) &&
            found == 0) {
            rejected = true;
        }
    });
    if (rejected) {
        post_next(env, state);
        return TARN_S_OK;
    }
    if (state->candidate_count == state->mandatory_count) {
        each_slave(state->scan, [](TARN_BUS_SLAVE& slave) {
            if (slave.candidate_index != TARN_TOPOLOGY_UNKNOWN_SLAVE) {
                slave.config_index = slave.candidate_index;
            }
        });
        complete(env, state, TARN_S_OK);
        return TARN_S_OK;
    }
    if (state->candidate_count > state->best_count) {
        state->best_count = state->candidate_count;
        state->best_order = state->order_counter;
        each_slave(state->scan, [](TARN_BUS_SLAVE& slave) {
            slave.best_candidate = slave.candidate_index;
        });
    }
    post_next(env, state);
    return TARN_S_OK;
}

} // namespace tarn::topology
