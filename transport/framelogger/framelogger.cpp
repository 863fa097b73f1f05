// The frame logger (module 0x18). The ring lives with the RT executor, where the frame scheduler
// and the router call the stage hooks, so it needs no lock: the master environment reaches it only
// through tasks posted to the RT executor, one switch or read at a time.
#include "transport/framelogger/framelogger.h"

#include "base/byteorder.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_framelogger.h"
#include "transport/commands/commands_services.h"

#include <cstring>
#include <iterator>

namespace {

TARN_RESULT fl_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
TARN_RESULT fl_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT fl_on_sent(TARN_ENV* env, void* context, TARN_TRANSFER* transfer);
TARN_RESULT fl_on_dispatch(TARN_ENV* env, void* context, TARN_TRANSFER* transfer);
TARN_RESULT fl_on_transmit(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                           std::uint32_t size);
TARN_RESULT fl_on_transmitted(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                              std::uint32_t channel, TARN_RESULT result);
TARN_RESULT fl_on_received(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                           std::uint32_t size, std::uint32_t channel);
TARN_RESULT fl_on_answer_copied(TARN_ENV* env, void* context, TARN_TRANSFER* transfer);
TARN_RESULT fl_on_transfer_done(TARN_ENV* env, void* context, TARN_TRANSFER* transfer);
TARN_RESULT fl_switch(TARN_ENV* env, void* context, std::uint8_t enable, std::uint16_t flags,
                      std::uint32_t capacity, std::uint32_t* log_id, TARN_SYNC_QUEUE* queue,
                      TARN_ASYNC_REQUEST** request);
TARN_RESULT fl_enable(TARN_ENV* env, void* context, std::uint8_t enable, std::uint16_t flags,
                      std::uint32_t capacity, std::uint32_t* log_id);
TARN_RESULT fl_is_enabled(TARN_ENV* env, void* context, std::uint8_t* enabled);
TARN_RESULT fl_read(TARN_ENV* env, void* context, std::uint32_t maximum, std::uint32_t* count,
                    std::uint8_t* buffer, TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT fl_get_last_frames(TARN_ENV* env, void* context, std::uint32_t maximum,
                               std::uint32_t* count, std::uint8_t* buffer);
TARN_RESULT fl_copy_records(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT fl_apply_switch(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT fl_read_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);

// What module 0x18 records: its contexts with the master and RT environments, the stage hooks and
// the copy in RT, switching and reading in the master, and the tasks that end them everywhere.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TARN_FRAMELOGGER_STATE>(TARN_ENV_KIND_MASTER | TARN_ENV_KIND_RT, fl_state_init),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, fl_on_env_destroyed>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FRAMELOGGER_ON_SENT, fl_on_sent>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_FRAMELOGGER_ON_DISPATCH, fl_on_dispatch>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_FRAMELOGGER_ON_TRANSMIT, fl_on_transmit>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_FRAMELOGGER_ON_TRANSMITTED, fl_on_transmitted>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_FRAMELOGGER_ON_RECEIVED, fl_on_received>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_FRAMELOGGER_ON_ANSWER_COPIED, fl_on_answer_copied>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_FRAMELOGGER_ON_TRANSFER_DONE, fl_on_transfer_done>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_FRAMELOGGER_READ, fl_read>(TARN_ENV_KIND_RT | TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FRAMELOGGER_SWITCH, fl_switch>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FRAMELOGGER_ENABLE, fl_enable>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FRAMELOGGER_IS_ENABLED, fl_is_enabled>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FRAMELOGGER_GET_LAST_FRAMES, fl_get_last_frames>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FRAMELOGGER_APPLY_SWITCH, fl_apply_switch>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_FRAMELOGGER_READ_DONE, fl_read_done>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_FRAMELOGGER_COPY_RECORDS, fl_copy_records>(TARN_ENV_KIND_RT),
};

// Posted by fl_read straight to the RT executor, where fl_copy_records drains the ring that the
// stage hooks fill.
constexpr TARN_TASK_DESC kCopyRecords = {TARN_EXECUTOR_RT, 0x2000, 0,
                                         SVC_FRAMELOGGER_COPY_RECORDS.id};
// This descriptor serves twice: fl_switch posts it to the RT executor, and prepare_request also
// attaches it to the request as the ending task. The one handler, fl_apply_switch, tells the two
// runs apart by the executor flags of the context it gets.
constexpr TARN_TASK_DESC kApplySwitch = {0xFFFF0000u, 0x2000, 0, SVC_FRAMELOGGER_APPLY_SWITCH.id};
// The ending task of a read. It differs from kCopyRecords because the copy and the end of a read
// have separate handlers.
constexpr TARN_TASK_DESC kReadDone = {0xFFFF0000u, 0x2000, 0, SVC_FRAMELOGGER_READ_DONE.id};

// fl_on_dispatch compares a transfer's owner with this value: a match gives record kind 0,
// anything else kind 1.
constexpr std::uint32_t kOwnerProcessImageUpdate = 0x16;
// Marks a channel that no hook has filled in yet. It fits the 16-bit channel fields of a record
// unchanged.
constexpr std::uint32_t kNoChannel = 0xFFFF;

} // namespace

// A switch on its way to the RT executor and back.
struct TARN_FRAMELOGGER_SWITCH {
    // Both ends of the operation reach the master's state through this pointer, since the
    // environment that runs the ending task need not own a context of this module.
    TARN_FRAMELOGGER_STATE* master;
    std::uint8_t enable;
    // Allocated by the master and lent to the RT executor, which writes entries into it but does
    // not free it.
    TARN_FRAMELOG* log; // the new log, or none when switching off
    // Completed in RT by fl_apply_switch and released by switch_done, which then frees this
    // record.
    TARN_ASYNC_REQUEST* request;
};

// A read on its way to the RT executor and back.
struct TARN_FRAMELOGGER_READ {
    TARN_FRAMELOGGER_STATE* master;
    // Upper limit in records, not bytes; the buffer needs room for this many records of
    // TARN_FRAMELOG_RECORD_SIZE bytes.
    std::uint32_t maximum;
    // The caller's memory, as is the buffer below. The RT executor writes both, so with an
    // asynchronous read they must stay valid until the request completes.
    std::uint32_t* count;
    std::uint8_t* buffer;
    TARN_ASYNC_REQUEST* request;
};

// Lays the stages out as a packed record with fixed offsets, independent of how the compiler pads
// TARN_FRAMELOG_STAGES. The fields follow one another without gaps, so the 8-byte time at offset 6
// comes right after the 2-byte kind at 4, and the last field at 66 ends at byte 74. A changed
// width shifts every later offset and breaks readers of the buffer.
void framelog_write_record(const TARN_FRAMELOG_STAGES& s, std::uint8_t* record)
{
    tarn::base::store_u32(record + 0, s.sequence);
    tarn::base::store_u16(record + 4, s.kind);
    tarn::base::store_u64(record + 6, s.time_sent);
    tarn::base::store_u64(record + 14, s.time_dispatched);
    tarn::base::store_u64(record + 22, s.time_transmit);
    tarn::base::store_u16(record + 30, s.transmit_channel);
    tarn::base::store_u16(record + 32, s.transmit_size);
    tarn::base::store_u32(record + 34, s.transmit_result);
    tarn::base::store_u64(record + 38, s.time_received);
    tarn::base::store_u16(record + 46, s.receive_channel);
    tarn::base::store_u16(record + 48, s.receive_size);
    tarn::base::store_u32(record + 50, s.receive_result);
    tarn::base::store_u64(record + 54, s.answer_time);
    tarn::base::store_u32(record + 62, s.reserved);
    tarn::base::store_u64(record + 66, s.time_last_transmit);
}

namespace {

// An environment starts with a copy of its parent's module contexts: a handler tells its own
// context from an inherited one by the environment it names.
TARN_FRAMELOGGER_STATE* own(TARN_ENV* env, void* context)
{
    auto* state = static_cast<TARN_FRAMELOGGER_STATE*>(context);
    return state != nullptr && state->env == env ? state : nullptr;
}

// The hooks use this clock only as a difference to the log's created_ns, so a record holds
// nanoseconds since its log was created, not absolute times.
std::uint64_t now_ns()
{
    return TarnTimerTicksToNs(TarnTimerGetRawTicks());
}

// ---- the log ----------------------------------------------------------------------------------

void log_free(TARN_ENV* env, TARN_FRAMELOG* log)
{
    if (log == nullptr) {
        return;
    }
    env_free(env, log->entries);
    env_free(env, log->open_keys);
    env_free(env, log->open_entries);
    env_free(env, log);
}

// Builds a log whose ring and two open lists each hold capacity elements. The zeroed block gives
// indexes, counts and the sequence number their starting value 0. The capacity must not be 0,
// because the ring indexes are taken modulo it; fl_switch replaces 0 with the default first. On
// failure the output is left unwritten.
TARN_RESULT log_create(TARN_ENV* env, std::uint32_t capacity, TARN_FRAMELOG** out)
{
    auto* log = static_cast<TARN_FRAMELOG*>(env_alloc_zeroed(env, sizeof(TARN_FRAMELOG)));
    if (log == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    log->capacity = capacity;
    log->created_ns = now_ns();
    log->entries = static_cast<TARN_FRAMELOG_ENTRY*>(
        env_alloc_zeroed(env, std::size_t{capacity} * sizeof(TARN_FRAMELOG_ENTRY)));
    log->open_keys = static_cast<TARN_TRANSFER**>(
        env_alloc_zeroed(env, std::size_t{capacity} * sizeof(TARN_TRANSFER*)));
    log->open_entries = static_cast<TARN_FRAMELOG_ENTRY**>(
        env_alloc_zeroed(env, std::size_t{capacity} * sizeof(TARN_FRAMELOG_ENTRY*)));
    // The three allocations are checked together; because the log block was zeroed, log_free sees
    // either a real array or null in each pointer.
    if (log->entries == nullptr || log->open_keys == nullptr || log->open_entries == nullptr) {
        log_free(env, log);
        return TARN_E_NO_MEMORY;
    }
    *out = log;
    return TARN_S_OK;
}

// The open entry of a transfer, or null.
TARN_FRAMELOG_ENTRY* open_entry(const TARN_FRAMELOG* log, const TARN_TRANSFER* transfer)
{
    // open_keys and open_entries are parallel lists, so the index of the key is also the index of
    // the entry. Only the first open_count slots are in use, and the cost grows with the transfers
    // under way rather than with the ring's capacity.
    for (std::uint32_t i = 0; i < log->open_count; ++i) {
        if (log->open_keys[i] == transfer) {
            return log->open_entries[i];
        }
    }
    return nullptr;
}

// The log of an RT context that records, or null.
TARN_FRAMELOG* recording(TARN_ENV* env, void* context)
{
    TARN_FRAMELOGGER_STATE* state = own(env, context);
    // The RT state has its own enabled flag, set by fl_apply_switch. The master's flag follows
    // later and plays no part in the hooks.
    if (state == nullptr || state->enabled == 0) {
        return nullptr;
    }
    return state->log;
}

// The entry a stage hook writes, with the log's "now", or null when the transfer is not logged.
TARN_FRAMELOG_ENTRY* staged(TARN_ENV* env, void* context, const TARN_TRANSFER* transfer,
                            std::uint64_t* now)
{
    TARN_FRAMELOG* log = recording(env, context);
    if (log == nullptr) {
        return nullptr;
    }
    // Without an open entry the hook does nothing. This covers a transfer that fl_on_dispatch has
    // not seen, one that found the ring full, one dispatched before logging was switched on, and
    // one that is already done.
    TARN_FRAMELOG_ENTRY* entry = open_entry(log, transfer);
    if (entry != nullptr) {
        *now = now_ns() - log->created_ns;
    }
    return entry;
}

// ---- contexts ---------------------------------------------------------------------------------

// The states of the master environment and of the RT executor's, made by the registrar; the
// master's has no executor flags.
TARN_RESULT fl_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block)
{
    auto* state = static_cast<TARN_FRAMELOGGER_STATE*>(block);
    state->env = env;
    // Zero flags identify the master from here on: fl_read refuses a context with flags, and
    // fl_apply_switch takes its RT branch only for one that has them.
    state->executor_flags = kind == TARN_ENV_KIND_MASTER ? 0u : kind;
    return TARN_S_OK;
}

// Ends whatever is outstanding before the log goes away. An environment that merely inherited the
// context is turned away by own, so it cannot free the master's log.
TARN_RESULT fl_on_env_destroyed(TARN_ENV* env, void* context)
{
    TARN_FRAMELOGGER_STATE* state = own(env, context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // The completions free the records and clear the pending slots.
    if (state->pending_switch != nullptr) {
        service_call(env, SVC_ASYNCREQ_FIRE, state->pending_switch->request);
    }
    if (state->pending_read != nullptr) {
        service_call(env, SVC_ASYNCREQ_FIRE, state->pending_read->request);
    }
    // The log was allocated from this environment, so it is freed here and the pointer cleared.
    log_free(env, state->log);
    state->log = nullptr;
    return TARN_S_OK;
}

// ---- stage hooks (RT) -------------------------------------------------------------------------

TARN_RESULT fl_on_dispatch(TARN_ENV* env, void* context, TARN_TRANSFER* transfer)
{
    TARN_FRAMELOG* log = recording(env, context);
    if (log == nullptr) {
        return TARN_S_OK;
    }
    if (open_entry(log, transfer) != nullptr) {
        return TARN_S_NO_MORE_ITEMS;
    }
    std::uint32_t owner = 0;
    // A failed owner lookup is no error here; the transfer is then logged as kind 1.
    const bool cyclic =
        TARN_SUCCEEDED(service_call(env, SVC_SCHEDULER_TRANSFER_GET_OWNER,
                                    static_cast<const TARN_TRANSFER*>(transfer), &owner)) &&
        owner == kOwnerProcessImageUpdate;
    // count covers finished but unread entries as well as open ones, and only fl_copy_records
    // lowers it. A full log therefore drops new transfers until somebody reads. A dropped transfer
    // takes no sequence number.
    if (log->count >= log->capacity) {
        return TARN_S_OK; // full: nothing is overwritten
    }
    TARN_FRAMELOG_ENTRY& entry = log->entries[log->write_index];
    TARN_FRAMELOG_STAGES& s = entry.stages;
    // The slot may still hold the stages of an entry that has since been read, so they are reset
    // before the new values go in.
    s = TARN_FRAMELOG_STAGES{};
    s.sequence = log->next_sequence;
    s.kind = cyclic ? 0 : 1;
    s.transmit_channel = kNoChannel;
    // Stays pending until fl_on_transmitted stores the real result, so a record can show that a
    // transfer never got that far.
    s.transmit_result = TARN_S_PENDING;
    s.receive_channel = kNoChannel;
    s.reserved = 0xFFFFFFFFu;
    entry.in_progress = 1;
    entry.key = transfer;
    // Remembers the position in the open lists, so that fl_on_transfer_done can remove the entry
    // without moving the rest.
    entry.open_index = log->open_count;
    // The ring wraps here: with a capacity of 4, a write at index 3 moves the index to (3 + 1) % 4
    // = 0. The check on count above ensures that the slot reached is free.
    log->write_index = (log->write_index + 1) % log->capacity;
    ++log->count;
    ++log->next_sequence;
    // This cannot run past the list: each open entry is also counted in count, because the reader
    // stops at entries in progress, so open_count stays below the capacity at this point.
    log->open_keys[log->open_count] = transfer;
    log->open_entries[log->open_count] = &entry;
    ++log->open_count;
    s.time_dispatched = now_ns() - log->created_ns;
    return TARN_S_OK;
}

TARN_RESULT fl_on_sent(TARN_ENV* env, void* context, TARN_TRANSFER* transfer)
{
    std::uint64_t now = 0;
    if (TARN_FRAMELOG_ENTRY* entry = staged(env, context, transfer, &now)) {
        entry->stages.time_sent = now;
    }
    return TARN_S_OK;
}

TARN_RESULT fl_on_transmit(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                           std::uint32_t size)
{
    std::uint64_t now = 0;
    if (TARN_FRAMELOG_ENTRY* entry = staged(env, context, transfer, &now)) {
        entry->stages.time_transmit = now;
        // Only the low 16 bits are kept, as the record has two bytes for the size: 70000 would be
        // stored as 4464.
        entry->stages.transmit_size = static_cast<std::uint16_t>(size);
        // Set here and again in fl_on_transmitted, so it ends up holding the later of the two
        // moments, while time_transmit keeps the time of this hook.
        entry->stages.time_last_transmit = now;
    }
    return TARN_S_OK;
}

TARN_RESULT fl_on_transmitted(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                              std::uint32_t channel, TARN_RESULT result)
{
    std::uint64_t now = 0;
    if (TARN_FRAMELOG_ENTRY* entry = staged(env, context, transfer, &now)) {
        entry->stages.transmit_result = result;
        // Assumes that no answer arrives; fl_on_received replaces it with TARN_S_OK. The hooks
        // must therefore run in this order, or a good receive result would be overwritten by the
        // error.
        entry->stages.receive_result = TARN_E_FRAME_RECEIVE;
        entry->stages.transmit_channel = static_cast<std::uint16_t>(channel);
        entry->stages.time_last_transmit = now;
    }
    return TARN_S_OK;
}

TARN_RESULT fl_on_received(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                           std::uint32_t size, std::uint32_t channel)
{
    std::uint64_t now = 0;
    if (TARN_FRAMELOG_ENTRY* entry = staged(env, context, transfer, &now)) {
        entry->stages.time_received = now;
        entry->stages.receive_channel = static_cast<std::uint16_t>(channel);
        entry->stages.receive_size = static_cast<std::uint16_t>(size);
        entry->stages.receive_result = TARN_S_OK;
    }
    return TARN_S_OK;
}

TARN_RESULT fl_on_answer_copied(TARN_ENV* env, void* context, TARN_TRANSFER* transfer)
{
    std::uint64_t now = 0;
    if (TARN_FRAMELOG_ENTRY* entry = staged(env, context, transfer, &now)) {
        // A duration, unlike the other times, which count from the log's creation: received at
        // 5000 and copied at 5800 gives 800.
        entry->stages.answer_time = now - entry->stages.time_received;
    }
    return TARN_S_OK;
}

// Closes the entry but leaves it in the ring, where count still includes it until it is read.
// Clearing in_progress is what lets fl_copy_records pass it.
TARN_RESULT fl_on_transfer_done(TARN_ENV* env, void* context, TARN_TRANSFER* transfer)
{
    TARN_FRAMELOG* log = recording(env, context);
    if (log == nullptr) {
        return TARN_S_OK;
    }
    TARN_FRAMELOG_ENTRY* entry = open_entry(log, transfer);
    if (entry == nullptr) {
        return TARN_S_OK;
    }
    // The last open transfer takes the finished one's place in the open lists.
    const std::uint32_t at = entry->open_index;
    const std::uint32_t last = log->open_count - 1;
    log->open_keys[at] = log->open_keys[last];
    log->open_entries[at] = log->open_entries[last];
    // The moved entry must learn its new place, or its own removal would later hit the wrong slot.
    // With three open and index 0 finishing, the entry from index 2 moves to 0 and gets open_index
    // 0. When the finished entry is itself the last, these lines copy it onto itself, which is why
    // the last slot is cleared only afterwards.
    log->open_entries[at]->open_index = at;
    log->open_keys[last] = nullptr;
    log->open_entries[last] = nullptr;
    --log->open_count;
    // The transfer pointer is dropped, so a later dispatch with the same pointer opens a new
    // entry.
    entry->key = nullptr;
    entry->in_progress = 0;
    return TARN_S_OK;
}

// ---- switching (master, then RT, then master) -------------------------------------------------

TARN_RESULT switch_done(TARN_ENV* env, std::uintptr_t context)
{
    auto* record = reinterpret_cast<TARN_FRAMELOGGER_SWITCH*>(context);
    TARN_FRAMELOGGER_STATE* master = record->master;
    service_call(env, SVC_ASYNCREQ_RELEASE, record->request);
    // The slot is cleared only if it still names this record, so that a newer pending switch is
    // not forgotten.
    if (master->pending_switch == record) {
        master->pending_switch = nullptr;
    }
    // Freed through the master's environment, where fl_switch allocated it, and not through the
    // one that happens to run the completion.
    env_free(master->env, record);
    return TARN_S_OK;
}

// The counterpart of switch_done for reads, with the same rules on releasing, clearing the slot
// and freeing.
TARN_RESULT read_done(TARN_ENV* env, std::uintptr_t context)
{
    auto* record = reinterpret_cast<TARN_FRAMELOGGER_READ*>(context);
    TARN_FRAMELOGGER_STATE* master = record->master;
    service_call(env, SVC_ASYNCREQ_RELEASE, record->request);
    if (master->pending_read == record) {
        master->pending_read = nullptr;
    }
    env_free(master->env, record);
    return TARN_S_OK;
}

// A request on the queue (none without a request out) whose completion is done(record), with the
// task that ends the operation in the master. 0x8048 when the request machinery fails.
TARN_RESULT prepare_request(TARN_ENV* env, TARN_SYNC_QUEUE* queue, bool request_out,
                            TarnAsyncCallback done, std::uintptr_t record,
                            const TARN_TASK_DESC* task, TARN_ASYNC_REQUEST** made)
{
    // A caller that takes no request is served by waiting inside post_and_finish, so its queue is
    // passed on as null.
    TARN_SYNC_QUEUE* on = request_out ? queue : nullptr;
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &on, &request);
    if (TARN_FAILED(result)) {
        return TARN_E_SUBSYSTEM_TRANSFER;
    }
    result = service_call(env, SVC_ASYNCREQ_SET_COMPLETION, request, done, record,
                          static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, task, record);
    }
    // On failure the record still belongs to the caller, which frees it. After success it belongs
    // to the completion set above.
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ASYNCREQ_RELEASE, request);
        return TARN_E_SUBSYSTEM_TRANSFER;
    }
    *made = request;
    return TARN_S_OK;
}

// Posts the RT task and hands the request back or waits for it; a failure fires the completion.
TARN_RESULT post_and_finish(TARN_ENV* env, const TARN_TASK_DESC* task, std::uintptr_t record,
                            TARN_ASYNC_REQUEST* made, TARN_ASYNC_REQUEST** request)
{
    TARN_RESULT result = service_call(env, SVC_TASK_POST, task, record, TARN_EXECUTOR_RT);
    if (TARN_SUCCEEDED(result)) {
        if (request != nullptr) {
            *request = made;
            return TARN_S_OK;
        }
        // The result here is that of waiting. The operation's own result stays in the request and
        // is lost to a caller that did not ask for the request.
        result = service_call(env, SVC_ASYNCREQ_WAIT, made, 0xFFFFFFFFu);
        if (TARN_SUCCEEDED(result)) {
            service_call(env, SVC_ASYNCREQ_FIRE, made);
            return TARN_S_OK;
        }
    }
    service_call(env, SVC_ASYNCREQ_FIRE, made);
    return result;
}

// Creates the log when switching on, then sends the change to the RT executor. Only
// fl_apply_switch changes master->enabled, after RT has taken over the new state. busy is shared
// with fl_read, so a log cannot be switched off and freed while a read is using it.
TARN_RESULT fl_switch(TARN_ENV* env, void* context, std::uint8_t enable, std::uint16_t flags,
                      std::uint32_t capacity, std::uint32_t* log_id, TARN_SYNC_QUEUE* queue,
                      TARN_ASYNC_REQUEST** request)
{
    TARN_FRAMELOGGER_STATE* master = own(env, context);
    if (master == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (master->busy != 0) {
        return TARN_E_BUSY;
    }
    const bool any_log = (flags & TARN_FRAMELOG_FLAG_ANY_LOG) != 0;
    const std::uint8_t on = enable != 0 ? 1 : 0;
    // Switching on needs somewhere to return the new log's id, and the "any log" flag makes sense
    // only for switching off.
    if (on == 1 && (any_log || log_id == nullptr)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Switching off must name the current log, unless the flag accepts any. With log 3 running, an
    // id of 2 is refused, so a caller holding an old id cannot stop somebody else's log.
    if (on == 0 && !any_log && master->log != nullptr &&
        (log_id == nullptr || *log_id != master->log->id)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Asking for the state that already holds is also answered with TARN_E_BUSY, for example
    // switching off while nothing is logging.
    if (on == master->enabled) {
        return TARN_E_BUSY;
    }
    TARN_FRAMELOG* created = nullptr;
    if (on == 1) {
        const TARN_RESULT result =
            log_create(env, capacity == 0 ? TARN_FRAMELOG_DEFAULT_CAPACITY : capacity, &created);
        if (TARN_FAILED(result)) {
            return result;
        }
        // Ids come from a counter that is not turned back, so the first log gets last_log_id + 1
        // and a switch that fails later still uses up its number.
        created->id = ++master->last_log_id;
        *log_id = created->id;
        master->log = created;
    }
    auto* record = static_cast<TARN_FRAMELOGGER_SWITCH*>(
        env_alloc_zeroed(env, sizeof(TARN_FRAMELOGGER_SWITCH)));
    TARN_RESULT result = TARN_E_SUBSYSTEM_TRANSFER;
    if (record != nullptr) {
        *record = TARN_FRAMELOGGER_SWITCH{master, on, created, nullptr};
        result = prepare_request(env, queue, request != nullptr, switch_done,
                                 reinterpret_cast<std::uintptr_t>(record), &kApplySwitch,
                                 &record->request);
        if (TARN_FAILED(result)) {
            env_free(env, record);
        }
    }
    if (TARN_FAILED(result)) {
        if (created != nullptr) {
            master->log = nullptr;
            log_free(env, created);
        }
        return TARN_E_SUBSYSTEM_TRANSFER;
    }
    if (master->pending_switch != nullptr) {
        env_free(env, master->pending_switch);
    }
    master->pending_switch = record;
    // Must be set before posting: the ending task clears it and may already have run when
    // post_and_finish returns, so setting it afterwards would leave the logger busy for good.
    master->busy = 1;
    result = post_and_finish(env, &kApplySwitch, reinterpret_cast<std::uintptr_t>(record),
                             record->request, request);
    if (TARN_FAILED(result)) {
        if (created != nullptr && master->log == created) {
            master->log = nullptr;
            log_free(env, created);
        }
        master->busy = 0;
    }
    return result;
}

TARN_RESULT fl_enable(TARN_ENV* env, void* context, std::uint8_t enable, std::uint16_t flags,
                      std::uint32_t capacity, std::uint32_t* log_id)
{
    return fl_switch(env, context, enable, flags, capacity, log_id, nullptr, nullptr);
}

// Runs twice for one switch: first in RT, where it changes what the hooks see, then as the
// request's ending task, where it brings the master's state in line. The master frees the old log
// only in the second run, when RT no longer points to it.
TARN_RESULT fl_apply_switch(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<TARN_FRAMELOGGER_SWITCH*>(argument);
    TARN_FRAMELOGGER_STATE* state = own(env, context);
    if (state != nullptr && state->executor_flags != 0) {
        // RT: the hooks see the change from the next one on.
        state->enabled = record->enable;
        state->log = record->log;
        // Completing comes last, because from then on the master side may free the log and the
        // record.
        service_call(env, SVC_ASYNCREQ_COMPLETE, record->request, TARN_S_OK);
        return TARN_S_OK;
    }
    TARN_FRAMELOGGER_STATE* master = record->master;
    // Starts as a failure, so if no result can be fetched, the master keeps its old state.
    TARN_RESULT result = TARN_E_GENERAL;
    service_call(env, SVC_ASYNCREQ_GET_RESULT, record->request, &result);
    if (TARN_SUCCEEDED(result)) {
        if (record->enable == 0) {
            log_free(master->env, master->log);
            master->log = nullptr;
        }
        master->enabled = record->enable;
    }
    // Cleared whatever the result was, so a failed switch does not block later ones.
    master->busy = 0;
    return TARN_S_OK;
}

TARN_RESULT fl_is_enabled(TARN_ENV* env, void* context, std::uint8_t* enabled)
{
    TARN_FRAMELOGGER_STATE* master = own(env, context);
    if (master == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (enabled == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *enabled = master->enabled;
    return master->busy != 0 ? TARN_E_BUSY : TARN_S_OK;
}

// ---- reading ----------------------------------------------------------------------------------

TARN_RESULT fl_read(TARN_ENV* env, void* context, std::uint32_t maximum, std::uint32_t* count,
                    std::uint8_t* buffer, TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    TARN_FRAMELOGGER_STATE* master = own(env, context);
    // The service is also registered for RT, but a state with executor flags is refused here: a
    // read has to start in the master.
    if (master == nullptr || master->executor_flags != 0) {
        return TARN_E_INVALID_POINTER;
    }
    if (master->busy != 0) {
        return TARN_E_BUSY;
    }
    if (maximum == 0 || count == nullptr || buffer == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (master->enabled == 0) {
        return TARN_E_NOT_PERMITTED;
    }
    auto* record =
        static_cast<TARN_FRAMELOGGER_READ*>(env_alloc_zeroed(env, sizeof(TARN_FRAMELOGGER_READ)));
    if (record == nullptr) {
        return TARN_E_SUBSYSTEM_TRANSFER;
    }
    *record = TARN_FRAMELOGGER_READ{master, maximum, count, buffer, nullptr};
    TARN_RESULT result =
        prepare_request(env, queue, request != nullptr, read_done,
                        reinterpret_cast<std::uintptr_t>(record), &kReadDone, &record->request);
    if (TARN_FAILED(result)) {
        env_free(env, record);
        return result;
    }
    if (master->pending_read != nullptr) {
        env_free(env, master->pending_read);
    }
    master->pending_read = record;
    master->busy = 1;
    // The read's own result travels through its request; the service answers it once done.
    result = post_and_finish(env, &kCopyRecords, reinterpret_cast<std::uintptr_t>(record),
                             record->request, request);
    // After a failed post or wait the flag is cleared by hand rather than left to the ending task.
    if (TARN_FAILED(result)) {
        master->busy = 0;
    }
    return result;
}

// Moves finished records from the ring to the caller's buffer, oldest first. Reading consumes:
// each copied entry frees a slot for fl_on_dispatch. With no log or an empty one the answer is
// TARN_S_NO_MORE_ITEMS and a count of 0.
TARN_RESULT fl_copy_records(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<TARN_FRAMELOGGER_READ*>(argument);
    TARN_FRAMELOGGER_STATE* state = own(env, context);
    TARN_RESULT result = TARN_S_NO_MORE_ITEMS;
    std::uint32_t copied = 0;
    if (state != nullptr && state->enabled == 1 && state->log != nullptr) {
        TARN_FRAMELOG* log = state->log;
        std::uint32_t left = record->maximum;
        while (log->count != 0 && left != 0) {
            const TARN_FRAMELOG_ENTRY& entry = log->entries[log->read_index];
            // An open entry stops the copy even if later ones are finished, which keeps records in
            // dispatch order. With A done, B open and C done, one read returns A with TARN_S_OK.
            // The next returns nothing with TARN_S_TRY_AGAIN until B is done, then B and C come
            // together.
            if (entry.in_progress != 0) {
                if (copied == 0) {
                    result = TARN_S_TRY_AGAIN;
                }
                break;
            }
            framelog_write_record(entry.stages,
                                  record->buffer + std::size_t{TARN_FRAMELOG_RECORD_SIZE} * copied);
            log->read_index = (log->read_index + 1) % log->capacity;
            --log->count;
            --left;
            ++copied;
            result = TARN_S_OK;
        }
    }
    *record->count = copied;
    service_call(env, SVC_ASYNCREQ_COMPLETE, record->request, result);
    return TARN_S_OK;
}

// Ends a read in the master by allowing the next operation. The copy's result stays in the
// request, and the record is left for read_done to free.
TARN_RESULT fl_read_done(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t argument)
{
    reinterpret_cast<TARN_FRAMELOGGER_READ*>(argument)->master->busy = 0;
    return TARN_S_OK;
}

// The blocking form of fl_read: it asks for a request, waits for it without a time limit and
// returns the copy's own result, so an empty log and an unfinished first entry can be told apart.
TARN_RESULT fl_get_last_frames(TARN_ENV* env, void* context, std::uint32_t maximum,
                               std::uint32_t* count, std::uint8_t* buffer)
{
    TARN_FRAMELOGGER_STATE* master = own(env, context);
    if (master == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result = fl_read(env, context, maximum, count, buffer, nullptr, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Waiting here rather than inside the read keeps the copy's answer (2 and 9 are no errors).
    result = service_call(env, SVC_ASYNCREQ_WAIT, request, 0xFFFFFFFFu);
    if (TARN_SUCCEEDED(result)) {
        service_call(env, SVC_ASYNCREQ_GET_RESULT, request, &result);
    }
    // Fired only after the result has been fetched, because the completion releases the request.
    service_call(env, SVC_ASYNCREQ_FIRE, request);
    return result;
}

} // namespace

// Returns null for an environment that has no frame logger state of its own, including one that
// only inherited its parent's. The context starts as null, so a lookup that stores nothing also
// gives null.
TARN_FRAMELOGGER_STATE* framelogger_of(TARN_ENV* env)
{
    TARN_MODULE_CONTEXT context = nullptr;
    service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_FRAMELOGGER, &context);
    return own(env, context);
}

TARN_RESULT framelogger_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_FRAMELOGGER, kRegistrations,
                                  std::size(kRegistrations));
}
