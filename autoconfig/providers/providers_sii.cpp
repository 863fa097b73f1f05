// Provider 0x08: each slave's identity from its SII. For every slave whose bus position changed
// in the previous pass it reads the first 128 bytes of the slave's EEPROM, stores the identity
// (vendor id, product code, revision, serial number) and the header in the slave's node, checks
// the header's checksum, and offers the SII as the slave's description source "BusEEPROM" (at
// priority 90), unless the checksum failed or the application switched the SII off.
//
// The reads of one pass run side by side, at most "topology.maxconcurrentcmds" at a time and as
// many as the run's sync queue has room for; each read's completion is a task on that queue with
// the read's record, which makes room for the next read, and while reads are outstanding the
// provider's sequence waits for a request of its own (the sub-request), which the last completion
// completes with the pass's result: its first failure.
#include "autoconfig/autoconfig_services.h"
#include "autoconfig/providers/eeprom_reads.h"
#include "autoconfig/providers/provider_frame.h"
#include "autoconfig/providers/providers.h"
#include "autoconfig/providers/tree_access.h"
#include "autoconfig/slave_nodes.h"
#include "base/byteorder.h"
#include "base/sii.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler_services.h"
#include "slaves/eeprom/eeprom_services.h"

#include <cstring>
#include <iterator>

namespace {

namespace ac = tarn::autoconf;

constexpr std::uint32_t kHeaderBytes = 128;
constexpr std::int32_t kDefaultConcurrentReads = 1024;

struct SiiState {
    TARN_AUTOCONF_SEQUENCE_STATE frame;
    std::int32_t max_concurrent; // "topology.maxconcurrentcmds"
    std::uint32_t cursor;        // the next slave of cfg/slave to look at
    std::uint32_t outstanding;   // reads queued and not completed
    std::uint8_t enabled;        // the switch for all slaves, as of the last pass
    TARN_RESULT error;           // the pass's first failure
    TARN_ASYNC_REQUEST* sub;     // what the sequence waits for while reads are outstanding
};

struct SiiRead {
    TARN_AUTOCONF_READ read;
    std::uint16_t position;
    std::uint32_t slave; // node id
};

TARN_RESULT sii_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
TARN_RESULT sii_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT sii_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                       TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link);
TARN_RESULT sii_step(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TarnStep sii_pass(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep sii_finish(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<SiiState>(TARN_ENV_KIND_MASTER, sii_state_init, nullptr),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, sii_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_AUTOCONF_ON_RUN, sii_on_run>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SII_STEP, sii_step>(TARN_ENV_KIND_MASTER),
};

constexpr TARN_TASK_DESC kStep = autoconf_step_desc(SVC_AUTOCONF_SII_STEP);

SiiState* state_of(void* context)
{
    return static_cast<SiiState*>(context);
}

void keep_first(SiiState* state, TARN_RESULT result)
{
    if (TARN_FAILED(result) && !TARN_FAILED(state->error)) {
        state->error = result;
    }
}

TARN_RESULT sii_state_init(TARN_ENV*, TARN_ENV_KIND_MASK, void* state)
{
    static_cast<SiiState*>(state)->enabled = 1;
    static_cast<SiiState*>(state)->max_concurrent = kDefaultConcurrentReads;
    return TARN_S_OK;
}

TARN_RESULT sii_read_parameters(TARN_ENV* env, void* context)
{
    SiiState* state = state_of(context);
    state->max_concurrent = kDefaultConcurrentReads;
    return service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                               "topology.maxconcurrentcmds", TARN_INI_TYPE_INT32,
                               static_cast<void*>(&state->max_concurrent), 4u);
}

// ---- the slave's sources
// --------------------------------------------------------------------------

bool is_sii_source(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t entry)
{
    const char* name = nullptr;
    return TARN_SUCCEEDED(ac::tree_get_string(env, object, entry, ac::kSourceName, &name)) &&
           std::strncmp(name, ac::kSourceSii, sizeof(ac::kSourceSii) - 1) == 0;
}

void remove_source(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t slave)
{
    const std::uint32_t list = ac::tree_find(env, object, slave, ac::kSources);
    if (list == 0) {
        return;
    }
    for (std::uint32_t j = 0;;) {
        const std::uint32_t entry = ac::tree_find(env, object, list, ac::kSourceEntry, j);
        if (entry == 0) {
            return;
        }
        if (is_sii_source(env, object, entry) &&
            TARN_SUCCEEDED(service_call(env, SVC_AUTOCONF_REMOVE, object, entry))) {
            continue; // the next entry has taken its index
        }
        ++j;
    }
}

TARN_RESULT add_source(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t slave)
{
    std::uint32_t disabled = 0;
    if (TARN_SUCCEEDED(ac::tree_get_dword(env, object, slave, ac::kDisabled, &disabled)) &&
        disabled != 0) {
        return TARN_S_OK;
    }
    const std::uint32_t list = ac::tree_find(env, object, slave, ac::kSources);
    for (std::uint32_t j = 0; list != 0; ++j) {
        const std::uint32_t entry = ac::tree_find(env, object, list, ac::kSourceEntry, j);
        if (entry == 0) {
            break;
        }
        if (is_sii_source(env, object, entry)) {
            return TARN_S_OK;
        }
    }
    std::uint32_t entry = 0;
    TARN_RESULT result = ac::tree_add(env, object, slave, "providers/config", &entry);
    if (TARN_SUCCEEDED(result)) {
        result = ac::tree_set_string(env, object, entry, ac::kSourceName, ac::kSourceSii);
    }
    if (TARN_SUCCEEDED(result)) {
        result = ac::tree_set_dword(env, object, entry, ac::kSourcePriority, ac::kSiiPriority);
    }
    return result;
}

// The slave's own switch when it has one, else the one for all slaves.
bool slave_enabled(TARN_ENV* env, SiiState* state, std::uint32_t slave)
{
    std::uint32_t value = 0;
    if (TARN_SUCCEEDED(
            ac::tree_get_dword(env, state->frame.object, slave, ac::kSiiEnable, &value))) {
        return value != 0;
    }
    return state->enabled != 0;
}

// Offers or withdraws the SII of every slave whose switch may have changed.
void apply_switches(TARN_ENV* env, SiiState* state)
{
    TARN_AUTOCONF_OBJECT* object = state->frame.object;
    std::uint32_t value = 1;
    const std::uint8_t enabled =
        TARN_SUCCEEDED(ac::tree_get_dword(env, object, 0, ac::kAllSiiEnable, &value)) && value == 0
            ? 0
            : 1;
    const bool global_changed = enabled != state->enabled;
    state->enabled = enabled;
    for (std::uint32_t i = 0;; ++i) {
        const std::uint32_t slave = ac::tree_find(env, object, 0, ac::kSlaves, i);
        if (slave == 0) {
            return;
        }
        if (!global_changed && !ac::tree_changed(env, object, slave, ac::kSiiEnable)) {
            continue;
        }
        if (slave_enabled(env, state, slave)) {
            keep_first(state, add_source(env, object, slave));
        } else {
            remove_source(env, object, slave);
        }
    }
}

// ---- the reads ----------------------------------------------------------------------------------

void free_read(TARN_ENV* env, SiiRead* read)
{
    autoconf_read_release(env, &read->read);
    env_free(env, read);
}

TARN_RESULT queue_read(TARN_ENV* env, SiiState* state, std::uint32_t slave)
{
    auto* read = static_cast<SiiRead*>(env_alloc_zeroed(env, sizeof(SiiRead)));
    if (read == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    read->slave = slave;
    std::uint32_t position = 0;
    TARN_RESULT result =
        ac::tree_get_dword(env, state->frame.object, slave, ac::kPositionIndex, &position);
    read->position = static_cast<std::uint16_t>(position);
    if (TARN_SUCCEEDED(result)) {
        result = autoconf_read_start(env, state->frame.queue, &read->read, read->position, 0u,
                                     kHeaderBytes, &kStep, reinterpret_cast<std::uintptr_t>(read));
    }
    if (TARN_FAILED(result)) {
        free_read(env, read);
        return result;
    }
    ++state->outstanding;
    return TARN_S_OK;
}

// Queues the reads of the slaves from the cursor on, as many as may be outstanding. The first
// read of a pass makes the sub-request that the sequence then waits for.
void queue_reads(TARN_ENV* env, SiiState* state, TARN_STEP_JOB* job)
{
    TARN_AUTOCONF_OBJECT* object = state->frame.object;
    std::uint32_t limit =
        state->max_concurrent > 0 ? static_cast<std::uint32_t>(state->max_concurrent) : 1u;
    const std::uint32_t share = autoconf_queue_share(env, state->frame.queue);
    limit = share < limit ? share : limit;
    while (state->outstanding < limit) {
        const std::uint32_t slave = ac::tree_find(env, object, 0, ac::kSlaves, state->cursor);
        ++state->cursor;
        if (slave == 0) {
            break;
        }
        if (!ac::tree_changed(env, object, slave, ac::kPositionIndex) ||
            !slave_enabled(env, state, slave)) {
            continue;
        }
        if (state->sub == nullptr) {
            const TARN_RESULT made = autoconf_wait_request(env, state->frame.queue, &state->sub);
            if (TARN_FAILED(made)) {
                keep_first(state, made);
                break;
            }
            if (job != nullptr) {
                stepjob_await(job, state->sub);
            }
        }
        const TARN_RESULT queued = queue_read(env, state, slave);
        if (queued == TARN_E_QUEUE_NO_RESOURCE && state->outstanding > 0) {
            // The run's queue holds no more completions now: this slave is taken up again when
            // a read has completed and made room.
            --state->cursor;
            break;
        }
        keep_first(state, queued);
    }
    if (state->outstanding == 0 && state->sub != nullptr) {
        TARN_ASYNC_REQUEST* const sub = state->sub;
        state->sub = nullptr;
        asyncreq_complete(env, sub, state->error);
    }
}

// What a header says of the slave, written into its node.
TARN_RESULT take_header(TARN_ENV* env, SiiState* state, const SiiRead* read,
                        const std::uint8_t* header)
{
    TARN_AUTOCONF_OBJECT* object = state->frame.object;
    const std::uint32_t slave = read->slave;
    static constexpr struct {
        const char* path;
        std::uint32_t offset;
    } kIdentity[] = {{ac::kVendorId, 0x10},
                     {ac::kProductCode, 0x14},
                     {ac::kRevisionNo, 0x18},
                     {ac::kSerialNo, 0x1C}};
    for (const auto& field : kIdentity) {
        const TARN_RESULT result = ac::tree_update_dword(
            env, object, slave, field.path, tarn::base::load_u32(header + field.offset));
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    // Word 7: the CRC-8 of words 0 to 6 in its low byte, 0 in its high byte.
    const bool checksum_good = tarn::base::load_u16(header + 2 * tarn::base::SII_CHECKSUM_WORD) ==
                               tarn::base::sii_crc8(header, tarn::base::SII_CHECKSUM_BYTES);
    TARN_RESULT result =
        ac::tree_set_dword(env, object, slave, ac::kDisabled, checksum_good ? 0 : 1);
    if (!checksum_good) {
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_AUTOCONF_EVENT_SII_CRC,
                     static_cast<std::uint32_t>(read->position), 0u, 0u);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    remove_source(env, object, slave);
    result = ac::tree_set_blob(env, object, slave, ac::kEeprom, header, kHeaderBytes);
    if (TARN_SUCCEEDED(result) && slave_enabled(env, state, slave)) {
        result = add_source(env, object, slave);
    }
    return result;
}

// A read has completed: its outcome goes into the tree, and the last one of a batch queues the
// next reads or ends the pass.
void read_done(TARN_ENV* env, SiiState* state, SiiRead* read)
{
    --state->outstanding;
    std::uint8_t header[kHeaderBytes] = {};
    std::uint32_t obtained = kHeaderBytes;
    TARN_RESULT result = autoconf_read_take(env, &read->read, header, &obtained);
    if (TARN_SUCCEEDED(result) && obtained != kHeaderBytes) {
        result = TARN_E_EEPROM_READ;
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_AUTOCONF_EVENT_EEPROM_SHORT,
                     static_cast<std::uint32_t>(read->position), kHeaderBytes, obtained);
    }
    if (TARN_SUCCEEDED(result)) {
        result = take_header(env, state, read, header);
    }
    free_read(env, read);
    keep_first(state, result);
    // Every completion makes room for the next read; the last one of the pass ends it.
    queue_reads(env, state, nullptr);
}

TarnStep sii_pass(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    SiiState* state = state_of(context);
    state->cursor = 0;
    state->outstanding = 0;
    state->error = TARN_S_OK;
    state->sub = nullptr;
    apply_switches(env, state);
    queue_reads(env, state, job);
    if (job->awaited == nullptr) {
        job->result = state->error; // nothing read: the pass is over
        return {};
    }
    return {sii_finish};
}

TarnStep sii_finish(TARN_ENV*, TARN_STEP_JOB*, void*)
{
    return {};
}

TARN_RESULT sii_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                       TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link)
{
    return autoconf_sequence_run_hook(env, context, object, queue, link, sii_pass, &kStep);
}

// With a read's record: that read has completed. Without: the sequence goes on.
TARN_RESULT sii_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    if (argument != 0) {
        read_done(env, state_of(context), reinterpret_cast<SiiRead*>(argument));
        return TARN_S_OK;
    }
    return autoconf_sequence_step(env, context, &kStep);
}

} // namespace

TARN_RESULT autoconf_sii_entry(TARN_ENV* env)
{
    return registrar_record_table(env, autoconf_provider_module(TARN_AUTOCONF_PROVIDER_SII),
                                  kRegistrations, std::size(kRegistrations));
}
