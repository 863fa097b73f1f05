// The data logger (module 0x17). See datalogger.h.
#include "diagnostics/datalogger/datalogger.h"

#include "base/byteorder.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/instance/master_services.h"
#include "pktdrv/pktdrv.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_datalogger.h"
#include "tarn/tarn_files.h"
#include "tarn/tarn_os.h"
#include "transport/router/router_services.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Copies frames passing the router's fill and receive hooks into a caller's buffer, and reads back
// a log file by name. A start allocates a record and a request on the master's side; send posts
// the request to RT, where dl_apply puts the same record pointer into RT's own DlState for
// log_frame to use. dl_applied then brings the outcome back and frees the record after a failed
// start or a successful stop. The master owns the memory and RT borrows it, so the record must
// outlive RT's use. The file name and download services touch none of this state.
constexpr std::uint32_t kSlot = TARN_DATALOGGER_SLOT_BYTES;
constexpr std::uint32_t kFrameBytes = TARN_DATALOGGER_FRAME_BYTES;
constexpr TARN_EVENT_CODE kEventOverflow = 0x20170001;
constexpr char kFileName[] = TARN_DATALOGGER_FILE_NAME;
// The largest size dl_get_file_name reports or fills, terminator included.
constexpr std::uint16_t kFileNameSize = 15;
constexpr std::uint32_t kPathBytes = 260;
constexpr char kCounterName[] = "Master.Runtime.TimestampCounter";

struct DlState;

// A start (with its new record) or a stop (without) on its way to RT and back.
struct DlRequest {
    // Lets dl_applied and release_request reach the master's state from whatever environment they
    // run in.
    DlState* master;
    // Null marks a stop; dl_apply and dl_applied tell the two kinds apart by this field alone.
    TARN_DATALOGGER_RECORD* record;
    // Looked up on the master before the post; RT uses it only when the record asks for counter
    // stamps.
    std::uint32_t counter_bit_offset;
    // Filled in by send once the request exists, and completed by dl_apply.
    TARN_ASYNC_REQUEST* request;
};

struct DlState {
    TARN_ENV* env;
    // Master and RT hold the same pointer while logging runs: the master's copy is the one that
    // gets freed, RT's copy is the one the hooks write through.
    TARN_DATALOGGER_RECORD* active;
    DlRequest* pending;           // master: a start or stop under way
    TARN_PI_AREA_CLIENT* counter; // RT: the reader of the time-stamp counter
};

// Declared ahead of their bodies because the registration table below takes them as template
// arguments.
TARN_RESULT dl_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
TARN_RESULT dl_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT dl_on_fill(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                       TARN_FRAME_BUFFER* chain, std::uint32_t channel);
TARN_RESULT dl_on_received(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                           TARN_FRAME_BUFFER* chain, std::uint32_t channel, std::uint8_t complete);
TARN_RESULT dl_start_async(TARN_ENV* env, void* context, void* buffer, std::uint32_t size,
                           std::uint8_t counter_stamps, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request);
TARN_RESULT dl_start(TARN_ENV* env, void* context, void* buffer, std::uint32_t size,
                     std::uint8_t counter_stamps);
TARN_RESULT dl_stop_async(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                          TARN_ASYNC_REQUEST** request);
TARN_RESULT dl_stop(TARN_ENV* env, void* context);
TARN_RESULT dl_is_started(TARN_ENV* env, void* context, std::uint8_t* started);
TARN_RESULT dl_get_file_name(TARN_ENV* env, void* context, char* buffer, std::uint16_t* size);
TARN_RESULT dl_download(TARN_ENV* env, void* context, std::uint8_t* buffer, std::uint32_t* length,
                        std::uint32_t position, std::uint8_t* end);
TARN_RESULT dl_apply(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT dl_applied(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);

// The frame hooks and dl_apply are bound to RT, where they share RT's DlState without a lock; the
// start, stop and query services are bound to the master. dl_applied is bound to every kind
// because it runs on the request's queue, which the caller of an asynchronous start may choose.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<DlState>(TARN_ENV_KIND_MASTER | TARN_ENV_KIND_RT, dl_state_init),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, dl_on_env_destroyed>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_ROUTER_FRAME_FILL, dl_on_fill>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_ROUTER_FRAME_RECEIVED, dl_on_received>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_DATALOGGER_START_ASYNC, dl_start_async>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DATALOGGER_START, dl_start>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DATALOGGER_STOP_ASYNC, dl_stop_async>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DATALOGGER_STOP, dl_stop>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DATALOGGER_IS_STARTED, dl_is_started>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DATALOGGER_GET_FILE_NAME, dl_get_file_name>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DATALOGGER_DOWNLOAD, dl_download>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DATALOGGER_APPLY, dl_apply>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_DATALOGGER_APPLIED, dl_applied>(TARN_ENV_KIND_ALL),
};

// Bound to the RT executor, since dl_apply changes the state the frame hooks read.
constexpr TARN_TASK_DESC kApplyDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_DATALOGGER_APPLY.id};
constexpr TARN_TASK_DESC kAppliedDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_DATALOGGER_APPLIED.id};

// An environment starts with a copy of its parent's module contexts: a handler tells its own
// context from an inherited one by the environment it names.
DlState* own(TARN_ENV* env, void* context)
{
    auto* state = static_cast<DlState*>(context);
    return state != nullptr && state->env == env ? state : nullptr;
}

TARN_RESULT dl_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* state)
{
    // own() compares against this pointer, so without it each handler would treat its context as
    // inherited and do nothing or refuse.
    static_cast<DlState*>(state)->env = env;
    return TARN_S_OK;
}

TARN_RESULT dl_on_env_destroyed(TARN_ENV* env, void* context)
{
    DlState* self = own(env, context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    if (self->pending != nullptr) {
        // A pending start has already put its record into active, so the record is freed here only
        // when the two differ; otherwise the free below would be a second one. A pending stop
        // carries a null record.
        if (self->pending->record != self->active) {
            env_free(env, self->pending->record);
        }
        env_free(env, self->pending);
        self->pending = nullptr;
    }
    env_free(env, self->active);
    self->active = nullptr;
    return TARN_S_OK;
}

// The time stamps are whole words for the consumer when the buffer lets them be.
void store_stamp(std::uint8_t* at, std::uint64_t stamp)
{
    // Only an address divisible by 8 can take the atomic word. The detour through bytes gives the
    // word the same memory layout that the plain store in the other branch produces, so the
    // consumer decodes both alike. The release order makes the frame data written before it
    // visible to a consumer that loads the stamp with acquire order.
    if ((reinterpret_cast<std::uintptr_t>(at) & 7u) == 0) {
        std::uint8_t bytes[8];
        tarn::base::store_u64(bytes, stamp);
        std::uint64_t word = 0;
        std::memcpy(&word, bytes, 8);
        __atomic_store_n(reinterpret_cast<std::uint64_t*>(at), word, __ATOMIC_RELEASE);
    } else {
        tarn::base::store_u64(at, stamp);
    }
}

// Clears a stamp; true when it was not 0.
bool clear_stamp(std::uint8_t* at)
{
    // Test and clear are one atomic exchange, so a consumer zeroing the stamp at the same moment
    // cannot slip in between them.
    if ((reinterpret_cast<std::uintptr_t>(at) & 7u) == 0) {
        return __atomic_exchange_n(reinterpret_cast<std::uint64_t*>(at), std::uint64_t{0},
                                   __ATOMIC_ACQ_REL) != 0;
    }
    const bool taken = tarn::base::load_u64(at) == 0;
    tarn::base::store_u64(at, 0);
    return !taken;
}

} // namespace

// Slot layout: stamp at 0, a 16-bit length at 8, frame data from 10, then a zero byte, the
// direction and the 16-bit channel. The four trailing bytes follow the data directly, so their
// place varies with the frame. A 60-byte frame fills bytes 10 to 69, has its direction at 71 and
// its channel at 72, and stores the length 64.
bool datalogger_write_slot(TARN_DATALOGGER_RECORD* r, const TARN_FRAME_BUFFER* chain,
                           std::uint8_t direction, std::uint16_t channel, std::uint64_t stamp)
{
    // The offset is advanced without a check at the end of the previous call, so the wrap happens
    // here. The comparison is strict: a slot is used only if at least one byte remains behind it.
    // A ring of exactly three slots therefore uses two, while three slots plus 8 bytes uses all
    // three.
    if (r->offset + kSlot >= r->size) {
        r->offset = 0;
    }
    // Applies the same limit as the wrap above, so this is the slot the following call will really
    // choose. Size must be at least one slot, or the unsigned subtraction would wrap around.
    const std::uint32_t next = r->offset + kSlot < r->size - kSlot ? r->offset + kSlot : 0;
    // A stamp that is not 0 means the consumer has not taken that slot, and its frame will be
    // overwritten by the next call. Clearing it now also gives the consumer a 0 to stop at, and
    // keeps the stamp 0 while the slot is being refilled. In a ring of one slot next equals the
    // offset, so nothing is cleared and the result is false.
    const bool untaken = next != r->offset && clear_stamp(r->buffer + next);
    std::uint8_t* slot = r->buffer + r->offset;
    std::uint32_t copied = 0;
    const auto copy = [&](const TARN_FRAME_BUFFER* b) {
        // Cuts the piece to the room left. With the limit of 1500, buffers of 1000 and 800 bytes
        // give 1000 and then 500.
        const std::uint32_t n = b->length < kFrameBytes - copied ? b->length : kFrameBytes - copied;
        if (n != 0 && b->data != nullptr) {
            std::memcpy(slot + 10 + copied, b->data, n);
            copied += n;
        }
    };
    for (const TARN_FRAME_BUFFER* b = chain; b != nullptr && copied < kFrameBytes; b = b->next) {
        copy(b);
        // An attached part belongs directly behind its own buffer, before the next one in the
        // chain.
        if (b->attached != nullptr && copied < kFrameBytes) {
            copy(b->attached);
        }
    }
    slot[10 + copied] = 0;
    slot[11 + copied] = direction;
    tarn::base::store_u16(slot + 12 + copied, channel);
    // Counts the four trailing bytes as well as the data, so a reader finds the end of the slot's
    // content at 10 plus this value.
    tarn::base::store_u16(slot + 8, static_cast<std::uint16_t>(copied + 4));
    // Must stay the last write to the slot: a stamp other than 0 tells the consumer that the rest
    // is complete.
    store_stamp(slot, stamp);
    r->offset += kSlot;
    return untaken;
}

namespace {

// Counter stamps come from the process image through RT's mapped reader, other stamps from the
// system time in nanoseconds. A failed counter read gives 0, the same value that marks a slot as
// empty.
std::uint64_t stamp_of(TARN_ENV* env, const DlState* self, const TARN_DATALOGGER_RECORD* record)
{
    if (record->counter_stamps != 0 && self->counter != nullptr) {
        std::uint8_t bytes[8] = {};
        if (TARN_SUCCEEDED(service_call(env, SVC_PI_WRITE_ATTACHED, self->counter,
                                        static_cast<void*>(bytes)))) {
            return tarn::base::load_u64(bytes);
        }
        return 0;
    }
    return TarnGetSystemTimeNs();
}

// Both hooks end up here and differ only in the direction byte, 0 for a fill and 1 for a receive.
// The channel is cut to 16 bits, so 0x10001 is stored as 1.
void log_frame(TARN_ENV* env, void* context, const TARN_FRAME_BUFFER* chain, std::uint8_t direction,
               std::uint32_t channel)
{
    DlState* self = own(env, context);
    if (self == nullptr || self->active == nullptr || chain == nullptr) {
        return;
    }
    TARN_DATALOGGER_RECORD* record = self->active;
    const std::uint64_t stamp = stamp_of(env, self, record);
    if (datalogger_write_slot(record, chain, direction, static_cast<std::uint16_t>(channel),
                              stamp) &&
        record->warned == 0) {
        record->warned = 1;
        service_call(env, SVC_EVENTHANDLER_RAISE, kEventOverflow, 0u, 0u, 0u);
    }
}

TARN_RESULT dl_on_fill(TARN_ENV* env, void* context, TARN_TRANSFER*, TARN_FRAME_BUFFER* chain,
                       std::uint32_t channel)
{
    log_frame(env, context, chain, 0, channel);
    return TARN_S_OK;
}

TARN_RESULT dl_on_received(TARN_ENV* env, void* context, TARN_TRANSFER*, TARN_FRAME_BUFFER* chain,
                           std::uint32_t channel, std::uint8_t)
{
    log_frame(env, context, chain, 1, channel);
    return TARN_S_OK;
}

// ---- start and stop ---------------------------------------------------------------------------

// RT: the time-stamp reader for a start that asks for it, then the record takes effect.
TARN_RESULT dl_apply(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* r = reinterpret_cast<DlRequest*>(argument);
    DlState* self = own(env, context);
    TARN_RESULT result = TARN_S_OK;
    if (self != nullptr) {
        // Only a stop gives up the counter reader. It goes in the same task that clears active, so
        // no hook runs between the two steps.
        if (r->record == nullptr && self->counter != nullptr) {
            service_call(env, SVC_PI_AREA_CLIENT_DESTROY, self->counter,
                         static_cast<TARN_SYNC_QUEUE*>(nullptr),
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
            self->counter = nullptr;
        }
        if (r->record != nullptr && r->record->counter_stamps != 0) {
            TARN_PI_AREA_CLIENT* client = nullptr;
            result = service_call(env, SVC_PI_AREA_CLIENT_CREATE, &client,
                                  TARN_PI_CLIENT_READER | TARN_PI_AREA_INPUTS);
            if (TARN_SUCCEEDED(result)) {
                // The 64 bits mapped are the 8 bytes stamp_of reads for each frame.
                result = service_call(env, SVC_PI_AREA_CLIENT_MAP, client, r->counter_bit_offset,
                                      64u, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                      static_cast<TARN_ASYNC_REQUEST**>(nullptr));
                // The reader is kept only once it is mapped, so stamp_of never sees a
                // half-prepared client.
                if (TARN_FAILED(result)) {
                    service_call(env, SVC_PI_AREA_CLIENT_DESTROY, client,
                                 static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                 static_cast<TARN_ASYNC_REQUEST**>(nullptr));
                } else {
                    self->counter = client;
                }
            }
        }
        // A failed start leaves RT's active as it was, which lets dl_applied free the record
        // without a hook still writing through it.
        if (TARN_SUCCEEDED(result)) {
            self->active = r->record;
        }
    }
    // Reached on every path, failures included, because a synchronous caller waits in send without
    // a time limit.
    service_call(env, SVC_ASYNCREQ_COMPLETE, r->request, result);
    return TARN_S_OK;
}

// On the request's queue: a stop that went through, or a start that did not, frees the record.
TARN_RESULT dl_applied(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* r = reinterpret_cast<DlRequest*>(argument);
    DlState* master = r->master;
    TARN_RESULT result = TARN_E_GENERAL;
    service_call(env, SVC_ASYNCREQ_GET_RESULT, r->request, &result);
    // For a stop, success means RT has let go of the record; for a start, failure means RT never
    // took it. In the other two cases RT still logs through it, so it must stay allocated.
    if (r->record == nullptr ? TARN_SUCCEEDED(result) : TARN_FAILED(result)) {
        env_free(master->env, master->active);
        master->active = nullptr;
    }
    // Opens the way for the next start or stop, which is refused with TARN_E_BUSY until then.
    if (master->pending == r) {
        master->pending = nullptr;
    }
    return TARN_S_OK;
}

// The request's completion callback and the end of the DlRequest, which must not be touched
// afterwards.
TARN_RESULT release_request(TARN_ENV* env, std::uintptr_t context)
{
    auto* r = reinterpret_cast<DlRequest*>(context);
    DlState* master = r->master;
    service_call(env, SVC_ASYNCREQ_RELEASE, r->request);
    // dl_applied may have cleared pending already and a newer request may have taken its place;
    // the comparison keeps that one intact.
    if (master->pending == r) {
        master->pending = nullptr;
    }
    env_free(master->env, r);
    return TARN_S_OK;
}

// The request, posted to RT; handed back, or waited for.
TARN_RESULT send(TARN_ENV* env, DlState* self, DlRequest* r, TARN_SYNC_QUEUE* queue,
                 TARN_ASYNC_REQUEST** request)
{
    // A queue counts only for a caller that takes the request; a waiting caller's queue is
    // ignored.
    TARN_SYNC_QUEUE* on = request != nullptr ? queue : nullptr;
    TARN_ASYNC_REQUEST* made = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &on, &made);
    if (TARN_SUCCEEDED(result)) {
        r->request = made;
        result = service_call(env, SVC_ASYNCREQ_SET_COMPLETION, made, release_request,
                              reinterpret_cast<std::uintptr_t>(r),
                              static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        if (TARN_SUCCEEDED(result)) {
            // The follow-up task is attached before the post, since RT may complete the request as
            // soon as it has the task.
            result = service_call(env, SVC_ASYNCREQ_ADD_TASK, made, &kAppliedDesc,
                                  reinterpret_cast<std::uintptr_t>(r));
        }
        if (TARN_FAILED(result)) {
            service_call(env, SVC_ASYNCREQ_RELEASE, made);
            // A null made tells the failure branch below that no request is left to free r.
            made = nullptr;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        // Set before the post, so that dl_applied cannot clear it first and leave a finished
        // request marked as pending.
        self->pending = r;
        result = service_call(env, SVC_TASK_POST, &kApplyDesc, reinterpret_cast<std::uintptr_t>(r),
                              TARN_EXECUTOR_RT);
    }
    if (TARN_FAILED(result)) {
        self->pending = nullptr;
        if (made != nullptr) {
            // Its completion frees the record of the request.
            r->request = made;
            service_call(env, SVC_ASYNCREQ_FIRE, made);
        } else {
            env_free(env, r);
        }
        return result;
    }
    if (request != nullptr) {
        *request = made;
        return TARN_S_PENDING;
    }
    // Without a request out the caller blocks here until dl_apply has completed the request.
    result = service_call(env, SVC_ASYNCREQ_WAIT, made, 0xFFFFFFFFu);
    TARN_RESULT outcome = result;
    if (TARN_SUCCEEDED(result)) {
        service_call(env, SVC_ASYNCREQ_GET_RESULT, made, &outcome);
    }
    // Comes after the result has been fetched, because firing runs release_request, which releases
    // the request and frees r.
    service_call(env, SVC_ASYNCREQ_FIRE, made);
    return outcome;
}

TARN_RESULT dl_start_async(TARN_ENV* env, void* context, void* buffer, std::uint32_t size,
                           std::uint8_t counter_stamps, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request)
{
    DlState* self = own(env, context);
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // One slot and the time stamp of the next must fit, or the first frame would be written
    // past the buffer's end.
    if (size < TARN_DATALOGGER_MIN_BUFFER) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Tested before active: a start under way has already set active, and the caller should get
    // TARN_E_BUSY for it, not TARN_E_NOT_PERMITTED.
    if (self->pending != nullptr) {
        return TARN_E_BUSY;
    }
    if (self->active != nullptr) {
        return TARN_E_NOT_PERMITTED;
    }
    // The lookup comes before the allocations, so a missing variable returns with nothing to undo.
    std::uint32_t counter = 0;
    if (counter_stamps != 0) {
        TARN_PI_VARIABLE_INFO_EX info{};
        const TARN_RESULT found =
            service_call(env, SVC_PIVARS_GET_VARIABLE_EX, kCounterName, &info);
        if (TARN_FAILED(found)) {
            return found;
        }
        counter = info.bit_offset;
    }
    auto* record =
        static_cast<TARN_DATALOGGER_RECORD*>(env_alloc_zeroed(env, sizeof(TARN_DATALOGGER_RECORD)));
    auto* r = static_cast<DlRequest*>(env_alloc_zeroed(env, sizeof(DlRequest)));
    // Either allocation may have failed alone, so both pointers are handed back, one of them
    // possibly null.
    if (record == nullptr || r == nullptr) {
        env_free(env, record);
        env_free(env, r);
        return TARN_E_NO_MEMORY;
    }
    *record = TARN_DATALOGGER_RECORD{0, static_cast<std::uint8_t*>(buffer), size, 0,
                                     counter_stamps != 0 ? std::uint8_t{1} : std::uint8_t{0}};
    *r = DlRequest{self, record, counter, nullptr};
    // Set before send because dl_applied frees whatever active points to when the start fails,
    // possibly before send returns.
    self->active = record;
    const TARN_RESULT result = send(env, self, r, queue, request);
    // The comparison tells whether the record is still owned here; if dl_applied has run for the
    // failure, active is null and a second free is avoided.
    if (TARN_FAILED(result) && self->active == record) {
        // Not taken by RT: the record goes (a failed start's completion freed it already).
        env_free(env, record);
        self->active = nullptr;
    }
    return result;
}

// With no request out, send waits, so the return value is RT's own result.
TARN_RESULT dl_start(TARN_ENV* env, void* context, void* buffer, std::uint32_t size,
                     std::uint8_t counter_stamps)
{
    return dl_start_async(env, context, buffer, size, counter_stamps, nullptr, nullptr);
}

TARN_RESULT dl_stop_async(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                          TARN_ASYNC_REQUEST** request)
{
    DlState* self = own(env, context);
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (self->pending != nullptr) {
        return TARN_E_BUSY;
    }
    if (self->active == nullptr) {
        return TARN_E_NOT_PERMITTED;
    }
    // The master's active stays set while the stop is under way; dl_applied clears it after RT has
    // stopped using the record.
    auto* r = static_cast<DlRequest*>(env_alloc_zeroed(env, sizeof(DlRequest)));
    if (r == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    *r = DlRequest{self, nullptr, 0, nullptr};
    return send(env, self, r, queue, request);
}

TARN_RESULT dl_stop(TARN_ENV* env, void* context)
{
    return dl_stop_async(env, context, nullptr, nullptr);
}

// The flag is written even when the result is TARN_E_BUSY. It reads 1 during a pending start and
// also during a pending stop, as active changes only at the stop's end.
TARN_RESULT dl_is_started(TARN_ENV* env, void* context, std::uint8_t* started)
{
    DlState* self = own(env, context);
    if (started == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    *started = self->active != nullptr ? 1 : 0;
    return self->pending != nullptr ? TARN_E_BUSY : TARN_S_OK;
}

// ---- the file ---------------------------------------------------------------------------------

TARN_RESULT dl_get_file_name(TARN_ENV*, void*, char* buffer, std::uint16_t* size)
{
    if (size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A null buffer is a size query and succeeds with 15.
    if (buffer == nullptr) {
        *size = kFileNameSize;
        return TARN_S_OK;
    }
    if (*size > kFileNameSize) {
        *size = kFileNameSize;
    }
    // Must precede the subtraction below, where a size of 0 would wrap to a huge count.
    if (*size == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // One byte is kept for the terminator, and the second bound stops the copy at the name's own
    // end. A size of 5 yields at most 4 characters, cut without an error; a size of 100 has been
    // lowered to 15 before.
    const std::size_t n = std::min<std::size_t>(*size - 1u, sizeof(kFileName) - 1);
    std::memcpy(buffer, kFileName, n);
    buffer[n] = '\0';
    return TARN_S_OK;
}

// Opens, positions and closes the file on each call, so the caller carries the position from piece
// to piece.
TARN_RESULT dl_download(TARN_ENV* env, void*, std::uint8_t* buffer, std::uint32_t* length,
                        std::uint32_t position, std::uint8_t* end)
{
    if (buffer == nullptr || length == nullptr || end == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    char folder[kPathBytes] = {};
    std::uint16_t folder_size = sizeof(folder);
    TARN_RESULT result = service_call(env, SVC_MASTER_GET_FOLDER_NAME, folder, &folder_size);
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::size_t used = std::strlen(folder);
    // The folder's own files: the name goes behind a separator unless the folder ends in one.
    const bool separated = used != 0 && (folder[used - 1] == '/' || folder[used - 1] == '\\');
    // Counts the terminator through sizeof, so a path that passes the check fits whole. For the
    // folder "/data" used is 5, a separator goes to index 5 and the name starts at 6.
    const std::size_t needed = used + (separated ? 0 : 1) + sizeof(kFileName);
    if (used == 0 || needed > kPathBytes) {
        return TARN_E_FILE_OPEN;
    }
    char path[kPathBytes];
    std::memcpy(path, folder, used);
    std::size_t at = used;
    if (!separated) {
        path[at++] = '/';
    }
    std::memcpy(path + at, kFileName, sizeof(kFileName));
    TARN_GENERIC_FILE* file = TarnGenericFileOpen(path, "rb");
    if (file == nullptr) {
        return TARN_E_XML_OPEN;
    }
    // The file functions take signed 32-bit values, so a larger length is lowered to 0x7FFFFFFF
    // and the caller gets a shorter piece.
    const std::int32_t wanted =
        *length > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(*length);
    // Stays -1 when the position is beyond the signed range or cannot be set, which then counts as
    // a read error.
    std::int32_t read = -1;
    if (position <= 0x7FFFFFFFu &&
        TarnGenericFileSetPos(file, static_cast<std::int32_t>(position)) != -1) {
        read = wanted == 0 ? 0 : TarnGenericFileRead(file, buffer, wanted);
    }
    // Closed before the result is judged, so the error return leaves no open file.
    TarnGenericFileClose(file);
    // The end flag is set only when no bytes came back, not on a short piece. Reading 250 bytes in
    // pieces of 100 gives 100, 100 and 50 with the flag at 0, then 0 bytes with the flag at 1. A
    // requested length of 0 sets it too.
    if (read < 0) {
        return TARN_E_FILE_READ;
    }
    *length = static_cast<std::uint32_t>(read);
    *end = read == 0 ? 1 : 0;
    return TARN_S_OK;
}

} // namespace

TARN_RESULT datalogger_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_DATALOGGER, kRegistrations,
                                  std::size(kRegistrations));
}
