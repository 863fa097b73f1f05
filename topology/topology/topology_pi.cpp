// The topology module's variables in the process image and the two queries that read them back:
// the network state (how the master's adapters form the bus) and the count of active slaves.
//
// At the master's start the module publishes, in a static block of the inputs area, the chain
// count, a status word whose bit 31 changes with every publication, the last scan's result and
// three words per chain (where it leaves the master, where its answers come back, its slaves),
// with a variable over each chain's three words; and, in the outputs area, the control variable,
// whose first bit starts a scan through a trigger. The scan writes the block on the work executor.
#include "topology/topology/topology.h"

#include "base/byteorder.h"
#include "master/cyclic/cyclic_services.h"
#include "master/status/masterstatus_services.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/pipublish/pipublish.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_datatype.h"
#include "tarn/tarn_topology.h"

#include <cstdio>
#include <cstring>

namespace tarn::topology {
namespace {

const TARN_TASK_DESC kStartScanDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL,
                                       TARN_TASK_PERSISTENT, SVC_TOPOLOGY_START_SCAN.id};

constexpr std::uint32_t kChainVariables = 4; // All, OutputAdapter, InputAdapter, SlaveCount
constexpr std::uint32_t kLeadingVariables = 3;
constexpr std::size_t kNameSize = 64;
// The largest block the module publishes (the chain slots that "master.maxadapters" asks for).
constexpr std::uint64_t kMaxBlockBytes = 0x10000;
constexpr std::uint32_t kMasterStarted = 0x400;
constexpr std::uint32_t kNoAnswer = 0xFFFFFFFFu;

// The block's bytes that the network state reads: the three leading words and two chains.
constexpr std::uint32_t kTwoChainsBytes = kBlockChains + 2 * kChainBytes;

TARN_RESULT publish_variables(TARN_ENV* env, TopologyState* state, TARN_SYNC_QUEUE* queue)
{
    const std::uint32_t chains = state->settings.max_adapters;
    const std::uint64_t bytes = kBlockChains + std::uint64_t{chains} * kChainBytes;
    if (bytes > kMaxBlockBytes) {
        return TARN_E_NO_MEMORY;
    }
    const std::uint32_t count = kLeadingVariables + chains * kChainVariables;
    auto* variables = static_cast<TARN_PI_PUBLISHED_VARIABLE*>(
        env_alloc_zeroed(env, sizeof(TARN_PI_PUBLISHED_VARIABLE) * count));
    auto* names = static_cast<char*>(env_alloc_zeroed(env, kNameSize * count));
    state->block = static_cast<std::uint8_t*>(env_alloc_zeroed(env, static_cast<std::size_t>(bytes)));
    if (variables == nullptr || names == nullptr || state->block == nullptr) {
        env_free(env, variables);
        env_free(env, names);
        env_free(env, state->block);
        state->block = nullptr;
        return TARN_E_NO_MEMORY;
    }
    state->block_bytes = static_cast<std::uint32_t>(bytes);
    variables[0] = {"Topology.Chains.Count", TARN_DATA_TYPE_DWORD, 32, kBlockChainCount * 8,
                    kEventVariableFailed};
    variables[1] = {"Topology.ScanBus.Status", TARN_DATA_TYPE_DWORD, 32, kBlockStatus * 8,
                    kEventVariableFailed};
    variables[2] = {"Topology.ScanBus.Result", TARN_DATA_TYPE_DWORD, 32, kBlockResult * 8,
                    kEventVariableFailed};
    static constexpr const char* kSuffixes[kChainVariables] = {".All", ".OutputAdapter",
                                                               ".InputAdapter", ".SlaveCount"};
    for (std::uint32_t n = 0; n < chains; ++n) {
        const std::uint32_t base = (kBlockChains + n * kChainBytes) * 8;
        for (std::uint32_t v = 0; v < kChainVariables; ++v) {
            const std::uint32_t i = kLeadingVariables + n * kChainVariables + v;
            char* name = names + i * kNameSize;
            std::snprintf(name, kNameSize, "%s%u%s", "Topology.Chain.", static_cast<unsigned>(n),
                          kSuffixes[v]);
            variables[i] = v == 0 ? TARN_PI_PUBLISHED_VARIABLE{name, TARN_DATA_TYPE_UNKNOWN, 96, base,
                                                               kEventVariableFailed}
                                  : TARN_PI_PUBLISHED_VARIABLE{name, TARN_DATA_TYPE_DWORD, 32,
                                                               base + (v - 1) * 32,
                                                               kEventVariableFailed};
        }
    }
    TARN_RESULT result =
        pipublish_block(env, queue, TARN_PI_AREA_INPUTS, state->block_bytes, variables, count,
                        &state->block_bit_offset, &state->writer);
    env_free(env, variables);
    env_free(env, names);
    if (TARN_FAILED(result)) {
        return result;
    }
    const TARN_PI_PUBLISHED_VARIABLE control[] = {
        {"Topology.ScanBus.Control", TARN_DATA_TYPE_DWORD, 32, 0, kEventVariableFailed}};
    result = pipublish_block(env, queue, TARN_PI_AREA_OUTPUTS, 4, control, 1,
                             &state->control_bit_offset, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    state->chain_slots = chains;
    state->published = 1;
    return pipublish_write(env, state->writer, state->block);
}

TARN_RESULT make_trigger(TARN_ENV* env, TopologyState* state)
{
    TARN_RESULT result = service_call(env, SVC_TASK_CREATE, &kStartScanDesc, std::uintptr_t{0},
                                      &state->control_node, TARN_EXECUTOR_WORK);
    if (TARN_FAILED(result)) {
        state->control_node = nullptr;
        return result;
    }
    result = service_call(env, SVC_PI_TRIGGER_CREATE, TARN_PI_AREA_OUTPUTS,
                          state->control_bit_offset, state->control_node, &state->control_trigger);
    if (TARN_FAILED(result)) {
        state->control_trigger = nullptr;
    }
    return result;
}

std::uint32_t word_at(const std::uint8_t* block, std::uint32_t offset)
{
    return base::load_u32(block + offset);
}

} // namespace

TARN_RESULT topology_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST**)
{
    TopologyState* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (state->published != 0 || state->block != nullptr) {
        return TARN_S_OK;
    }
    // A variable that cannot be made is reported by the variables module with the module's
    // event; the trigger's failure by the module itself.
    TARN_RESULT result = publish_variables(env, state, queue);
    if (result == TARN_E_NOT_IMPLEMENTED) {
        // No process image in this library: the scans run without variables.
        return TARN_S_OK;
    }
    if (TARN_SUCCEEDED(result)) {
        result = make_trigger(env, state);
        if (TARN_FAILED(result)) {
            raise(env, kEventVariableFailed, static_cast<std::uint32_t>(result));
        }
    }
    return result;
}

void topology_publish_status(TARN_ENV* env, TopologyState* state, TARN_RESULT result)
{
    state->scan_status += 0x80000000u;
    state->scan_result = result;
    if (state->block == nullptr || state->writer == nullptr || state->closed != 0) {
        return;
    }
    std::uint8_t* block = state->block;
    const AdapterTable* table = state->scan;
    if (table->first >= 0 && static_cast<std::uint32_t>(table->first) < table->count) {
        // The chain count is that of the table whose chains are published.
        base::store_u32(block + kBlockChainCount, table->count);
        std::uint32_t slot = 0;
        const auto fill = [&](const TARN_TOPOLOGY_ADAPTER& adapter, std::uint32_t slaves) {
            if (slot >= state->chain_slots) {
                return;
            }
            std::uint8_t* at = block + kBlockChains + slot * kChainBytes;
            base::store_u32(at, adapter.number);
            base::store_u32(at + 4, adapter.linked < 0 ? kNoAnswer
                                                       : static_cast<std::uint32_t>(adapter.linked));
            base::store_u32(at + 8, slaves);
            ++slot;
        };
        for (const TARN_TOPOLOGY_ADAPTER* adapter = &table->entries[table->first];
             adapter != nullptr; adapter = adapter->next) {
            if (adapter->slave_count != 0) {
                fill(*adapter, adapter->slave_count);
            }
        }
        for (std::uint32_t a = 0; a < table->count; ++a) {
            if (table->entries[a].slave_count == 0) {
                fill(table->entries[a], 0);
            }
        }
    }
    base::store_u32(block + kBlockStatus, state->scan_status);
    base::store_u32(block + kBlockResult, static_cast<std::uint32_t>(result));
    pipublish_write(env, state->writer, block);
}

TARN_RESULT topology_get_network_state(TARN_ENV* env, void* context, std::uint16_t* network,
                                       std::uint16_t* chain0, std::uint16_t* chain1)
{
    TopologyState* state = state_of(context);
    if (network == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint8_t started = 0;
    if (TARN_FAILED(service_call(env, SVC_MASTER_IS_STARTED, &started)) || started == 0) {
        return TARN_E_NOT_STARTED;
    }
    if (state == nullptr || state->published == 0) {
        return TARN_E_TOPOLOGY_NO_RESULT;
    }
    // One read of the block, so that the words belong to one publication.
    std::uint8_t words[kTwoChainsBytes] = {};
    const std::uint32_t length = state->chain_slots >= 2 ? kTwoChainsBytes
                                                         : kBlockChains + state->chain_slots *
                                                                              kChainBytes;
    TARN_ASYNC_REQUEST* slot = nullptr;
    const TARN_RESULT read =
        service_call(env, SVC_PI_REQUEST_READ_CREATE_EX, TARN_PI_AREA_INPUTS, length,
                     state->block_bit_offset / 8, static_cast<void*>(words),
                     static_cast<const void*>(nullptr), static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     &slot);
    if (TARN_FAILED(read)) {
        return read;
    }
    std::uint32_t chains = word_at(words, kBlockChainCount);
    if (state->chain_slots < 2) {
        chains = chains < state->chain_slots ? chains : state->chain_slots;
    }
    if (chains <= 1) {
        *network = TARN_NETWORK_SINGLE_LINE;
        if (chain0 != nullptr) {
            *chain0 = 0xFFFF;
        }
        if (chain1 != nullptr) {
            *chain1 = 0xFFFF;
        }
        return TARN_S_OK;
    }
    const std::uint8_t* first = words + kBlockChains;
    const std::uint8_t* second = first + kChainBytes;
    const std::uint32_t out0 = word_at(first, 0);
    const std::uint32_t in0 = word_at(first, 4);
    const std::uint32_t out1 = word_at(second, 0);
    const std::uint32_t in1 = word_at(second, 4);
    std::uint16_t found = 0;
    if (out0 == in1 && out1 == in0) {
        found = out0 < out1 ? TARN_NETWORK_RING_FIRST : TARN_NETWORK_RING_SECOND;
    } else if (out0 == in0 && out1 == in1) {
        found = TARN_NETWORK_TWO_LINES;
    } else {
        // Neither a ring nor two lines (the answers of a chain were not seen): no state to say.
        return TARN_E_TOPOLOGY_NO_RESULT;
    }
    *network = found;
    if (chain0 != nullptr) {
        *chain0 = static_cast<std::uint16_t>(word_at(first, 8));
    }
    if (chain1 != nullptr) {
        *chain1 = static_cast<std::uint16_t>(word_at(second, 8));
    }
    return TARN_S_OK;
}

TARN_RESULT topology_get_active_slave_count(TARN_ENV* env, void*, std::uint16_t* count)
{
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::uint32_t status = 0;
    TARN_RESULT result =
        service_call(env, SVC_MASTERSTATUS_PEEK, &status, static_cast<TARN_RESULT*>(nullptr));
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((status & kMasterStarted) == 0) {
        return TARN_E_NOT_STARTED;
    }
    std::uint16_t configured = 0;
    result = service_call(env, SVC_SLAVE_GET_COUNT, &configured);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint16_t active = 0;
    for (std::uint16_t i = 0; i < configured; ++i) {
        std::uint16_t fixed = 0;
        char name[TARN_PI_VARIABLE_NAME_MAX + 1];
        TARN_PI_VARIABLE_INFO_EX info{};
        result = service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, i, &fixed);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_PIVARS_MAKE_SLAVE_NAME, fixed, name,
                                  static_cast<std::uint32_t>(sizeof(name)),
                                  ".InfoData.OnlineState");
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_PIVARS_GET_VARIABLE_EX, static_cast<const char*>(name),
                                  &info);
        }
        if (TARN_FAILED(result)) {
            return result;
        }
        // The online state is the AL status byte the scan read, 0 for a slave off the bus: the
        // variable's own bits are read, wherever in their bytes they lie.
        const std::uint32_t bits = info.bit_size != 0 && info.bit_size <= 8 ? info.bit_size : 8;
        const std::uint32_t shift = info.bit_offset % 8;
        std::uint8_t bytes[2] = {};
        const std::uint32_t length = shift + bits > 8 ? 2u : 1u;
        TARN_ASYNC_REQUEST* slot = nullptr;
        result = service_call(env, SVC_PI_REQUEST_READ_CREATE_EX,
                              info.direction == TARN_PI_VARIABLE_INPUT ? TARN_PI_AREA_INPUTS
                                                                       : TARN_PI_AREA_OUTPUTS,
                              length, info.bit_offset / 8, static_cast<void*>(bytes),
                              static_cast<const void*>(nullptr),
                              static_cast<TARN_SYNC_QUEUE*>(nullptr), &slot);
        if (TARN_FAILED(result)) {
            return result;
        }
        const std::uint32_t value =
            (std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8) >> shift &
            ((1u << bits) - 1u);
        active = static_cast<std::uint16_t>(active + (value != 0 ? 1 : 0));
    }
    *count = active;
    return TARN_S_OK;
}

void release_published(TARN_ENV* env, TopologyState* state)
{
    if (state->control_trigger != nullptr) {
        if (TARN_SUCCEEDED(service_call(env, SVC_PI_TRIGGER_DESTROY, state->control_trigger,
                                        static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                        static_cast<TARN_ASYNC_REQUEST**>(nullptr)))) {
            state->control_trigger = nullptr;
        }
    }
    // A node that a trigger still posts must stay.
    if (state->control_node != nullptr && state->control_trigger == nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, state->control_node);
        state->control_node = nullptr;
    }
}

} // namespace tarn::topology
