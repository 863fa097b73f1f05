// The last-failed-init-command module (module 0x33). At every configuration load it finds or
// places one 48-bit input variable ".InfoData.LastInitErrorCmd" per configured slave (command
// type, error type, command index, transition), binds a writer over them and hands the records to
// the WORK executor. There an event client, made at the master's start, delivers the state
// machine's and the mailbox's init-command status events, which the module writes into the
// slave's variable; a state change of the slave, or a clear asked for through the export, writes
// it back to 0. The export reads the variable back from the process image.
#include "diagnostics/lasterrorinitcmd/lasterrorinitcmd.h"

#include "base/byteorder.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "diagnostics/diagevents/diag_block.h"
#include "diagnostics/diagevents/diag_events.h"
#include "master/ready/master_step.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/params/params_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "runtime/threads/threads_services.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn_datatype.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_pivars.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Keeps a six-byte record per slave of the last init command reported for it, written on the WORK
// executor and read back through the process image in the master environment. on_config_load runs
// plan, place and bind_writer in that order and publishes the records last; release withdraws them
// first and then undoes the rest. In between, task_on_event hands a delivered event to record,
// which ends in write_entry, as do on_state_changed and task_clear. The event client lives from
// master start to shutdown, independent of the configuration, so an event that arrives while no
// records are live changes nothing.
constexpr const char* kSuffix = ".InfoData.LastInitErrorCmd";
// Two bytes and two 16-bit words: 8 + 8 + 16 + 16. The layout in write_entry, the part offsets in
// place and the decoding in get all have to agree with it.
constexpr std::uint32_t kBlockBits = 48;
constexpr std::size_t kNameSize = 256;
constexpr std::uint32_t kPolledPlatform = 3;
// An event with this address is recorded for all the live slaves instead of one.
constexpr std::uint16_t kEverySlave = 0xFFFF;
// Drops the top five bits of an event code before a comparison, so 0x40070003 is compared as
// 0x00070003 and the same event matches whatever those bits hold.
constexpr std::uint32_t kCodeMask = 0x07FFFFFFu;
constexpr TARN_EVENT_CODE kInitCommandStatus = 0x40070003u;
constexpr TARN_EVENT_CODE kMailboxCommandStatus = 0x40070004u;

constexpr TARN_EVENT_CODE kEventAllocation = 0x10330001u;
constexpr TARN_EVENT_CODE kEventClient = 0x10330003u;
constexpr TARN_EVENT_CODE kEventSlaveCount = 0x10330004u;
constexpr TARN_EVENT_CODE kEventAddress = 0x10330005u;
constexpr TARN_EVENT_CODE kEventBlock = 0x10330007u;
constexpr TARN_EVENT_CODE kEventMapping = 0x10330008u;

// The placeholders are filled from the parameters given to raise, in order, so a text and its
// callers must change together: the address text takes the configuration position first and the
// error second.
constexpr TarnEventText kTexts[] = {
    {kEventAllocation, "Laterrinitcmd module: allocation of size %u failed"},
    {kEventClient, "Laterrinitcmd module: failed create event handler, error 0x%04X"},
    {kEventSlaveCount, "Laterrinitcmd module: failed to get slave count, error 0x%04X"},
    {kEventAddress, "Laterrinitcmd module: failed to get address of the slave on configuration "
                    "position %u, error 0x%04X"},
    {kEventBlock, "Laterrinitcmd module: PI allocation of size %u failed , error 0x%04X"},
    {kEventMapping,
     "Laterrinitcmd module: PI mapping of variable LastInitErrorCmd failed , error 0x%04X"},
};

// One record per configured slave, in configuration order, so the index given to the export is the
// index into this array. The array lives from plan to release.
struct LastErrSlave {
    // Filled by the variable lookup when the configuration has the variable, otherwise by place.
    // Its direction and size decide whether the slave can be written and read at all.
    TARN_PI_VARIABLE_INFO_EX block;
    // The fixed address, which is what events and state changes carry; they know no configuration
    // index.
    std::uint16_t address;
    std::uint8_t planned;   // 1: the block is the module's own, not the ENI's
    std::uint8_t last_type; // the command type last written (WORK)
};

// One state per master, reached from both the master and the WORK environment. The configuration
// fields are changed only in the master environment while the records are withdrawn; WORK handlers
// use them only while they hold the live pointer.
struct LastErrState {
    // Zero turns event following off: task_subscribe then ends the start step without making a
    // client.
    std::uint32_t capacity; // "tarnlasterrorinitcmd.eh_capacity"
    // Asked once in on_open and kept, so that start and shutdown take the same decision about the
    // event client.
    std::uint32_t platform;
    // The master environment's records of the loaded configuration.
    LastErrSlave* slaves;
    std::uint16_t count;
    std::uint32_t total_bits;    // of the block the module placed
    // Unsigned because the allocation writes through its address. block_offset holds the same
    // number but can also say that there is no block, and release goes by that one.
    std::uint32_t placed_offset; // its byte offset, as the allocation wrote it
    std::int32_t block_offset;   // -1: none
    // Null while no writer exists. It is created and destroyed in the master environment and used
    // by write_entry on WORK in between.
    TARN_PI_AREA_CLIENT* writer;
    // One scratch buffer for all slaves, sized by the writer once its mappings are made. Sharing
    // it works because the handlers that write through it are all registered for the WORK
    // environment.
    std::uint8_t* buffer;
    TARN_DIAG_LIVE live; // the records as the WORK executor sees them
    TARN_DIAG_EVENTS events;
    TARN_ASYNC_REQUEST* step_request; // the start's or the shutdown's
};

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
void state_fini(TARN_ENV* env, void* state);
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT on_open(TARN_ENV* env, void* context);
TARN_RESULT on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                          TARN_ASYNC_REQUEST** request);
TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request);
TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request);
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT on_state_changed(TARN_ENV* env, void* context, std::uint16_t address,
                             std::uint8_t previous, std::uint8_t current);
TARN_RESULT get(TARN_ENV* env, void* context, std::uint16_t index, std::uint16_t mode,
                std::uint16_t* command_type, std::uint16_t* command_index,
                std::uint16_t* error_type, std::uint16_t* transition);
TARN_RESULT get_slave_state(TARN_ENV* env, void* context, std::uint16_t index, std::uint8_t* type);
TARN_RESULT task_on_event(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_clear(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_start_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_subscribe(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_subscribed(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_shutdown_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_unsubscribe(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_unsubscribed(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
const void* param_owner(TARN_ENV* env, void* context);

// The owner is what param_owner returns, the module state itself, so the cast holds only as long
// as those two agree.
void capacity_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const LastErrState*>(owner)->capacity);
}
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"tarnlasterrorinitcmd.eh_capacity", "defines capacity of event handler", capacity_text},
};
using Params = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// The environment kind of a row decides where its handler runs, and the locking rests on it:
// handlers that write entries are WORK rows, while those that build or free the records are MASTER
// rows. Moving a row to the other kind breaks the split that the live pointer guards.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<LastErrState>(TARN_ENV_KIND_MASTER, state_init, state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_OPEN, on_open>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_START_STEP, on_start_step>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_TRANSITION_SLAVE_STATE_CHANGED, on_state_changed>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Params::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Params::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Params::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Params::describe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_LASTERRORINITCMD_GET, get>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_LASTERRORINITCMD_GET_SLAVE_STATE, get_slave_state>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_LASTERRORINITCMD_ON_EVENT, task_on_event>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_LASTERRORINITCMD_CLEAR, task_clear>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_LASTERRORINITCMD_START_STEP, task_start_step>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_LASTERRORINITCMD_SUBSCRIBE, task_subscribe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_LASTERRORINITCMD_SUBSCRIBED, task_subscribed>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_LASTERRORINITCMD_SHUTDOWN_STEP, task_shutdown_step>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_LASTERRORINITCMD_UNSUBSCRIBE, task_unsubscribe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_LASTERRORINITCMD_UNSUBSCRIBED, task_unsubscribed>(TARN_ENV_KIND_WORK),
};

// Used both when subscribing and when re-arming a delivery, so the first and the later events take
// the same path.
constexpr TARN_TASK_DESC kOnEventDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_LASTERRORINITCMD_ON_EVENT.id};
constexpr TARN_TASK_DESC kClearDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_LASTERRORINITCMD_CLEAR.id};
constexpr TARN_TASK_DESC kStartStepDesc = {0x20000000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_LASTERRORINITCMD_START_STEP.id};
constexpr TARN_TASK_DESC kSubscribeDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_LASTERRORINITCMD_SUBSCRIBE.id};
constexpr TARN_TASK_DESC kSubscribedDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                            SVC_LASTERRORINITCMD_SUBSCRIBED.id};
constexpr TARN_TASK_DESC kShutdownDesc = {0xFFFF0000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_LASTERRORINITCMD_SHUTDOWN_STEP.id};
constexpr TARN_TASK_DESC kUnsubscribeDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                             SVC_LASTERRORINITCMD_UNSUBSCRIBE.id};
constexpr TARN_TASK_DESC kUnsubscribedDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL,
                                              TARN_TASK_PERSISTENT,
                                              SVC_LASTERRORINITCMD_UNSUBSCRIBED.id};

// The same mask that record applies, so the subscription and the later test of the code agree on
// what counts as a match.
constexpr TARN_DIAG_FILTER kFilters[] = {
    {kInitCommandStatus, kCodeMask},
    {kMailboxCommandStatus, kCodeMask},
};

LastErrState* state_of(void* context)
{
    return static_cast<LastErrState*>(context);
}

const void* param_owner(TARN_ENV*, void* context)
{
    return context;
}

// Reports an event of this module with up to two parameters. The result of the call is dropped,
// since the callers already have the error they return.
void raise(TARN_ENV* env, TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t p2 = 0)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, 0u);
}

// Sets only the two fields whose idle value is not zero. The rest is expected to arrive zeroed:
// the first configuration load tests slaves and writer against null before anything has set them.
TARN_RESULT state_init(TARN_ENV*, TARN_ENV_KIND_MASK, void* state)
{
    LastErrState* self = state_of(state);
    self->capacity = 32;
    // Zero is a valid block offset, so "no block" needs a negative value.
    self->block_offset = -1;
    return TARN_S_OK;
}

// Frees memory only. The writer and the placed block are given back by release, at the
// configuration unload.
void state_fini(TARN_ENV* env, void* state)
{
    LastErrState* self = state_of(state);
    env_free(env, self->slaves);
    env_free(env, self->buffer);
    self->slaves = nullptr;
    self->buffer = nullptr;
}

TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    LastErrState* self = state_of(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    // Set again before the attach, whose result is ignored: if the key cannot be attached, the
    // default of 32 stands.
    self->capacity = 32;
    (void)service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                              "tarnlasterrorinitcmd.eh_capacity", TARN_INI_TYPE_INT32,
                              static_cast<void*>(&self->capacity), std::uint32_t{4});
    return TARN_S_OK;
}

TARN_RESULT on_open(TARN_ENV* env, void* context)
{
    LastErrState* self = state_of(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    // If the platform kind cannot be asked, the export stays declared and the event client is made
    // as usual; only a positive answer of the polled kind turns the module off.
    if (TARN_SUCCEEDED(service_call_upward(env, SVC_THREADS_GET_PLATFORM_KIND, &self->platform)) &&
        self->platform == kPolledPlatform) {
        // Without executor threads nobody would deliver the events: the export is not there.
        env_undeclare_service(env, SVC_LASTERRORINITCMD_GET.id);
    }
    return TARN_S_OK;
}

// ---- the event client: made at the start, gone at the shutdown -----------------------------

TARN_RESULT on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                          TARN_ASYNC_REQUEST** request)
{
    // First link of the start chain: task_start_step in the master environment, then
    // task_subscribe and task_subscribed on WORK. The request handed over here is finished by
    // whichever link ends the chain, and each path must do so exactly once.
    LastErrState* self = state_of(context);
    if (self == nullptr || self->platform == kPolledPlatform) {
        return TARN_S_OK;
    }
    return master_step_hand_over(env, self, queue, request, kStartStepDesc);
}

TARN_RESULT task_start_step(TARN_RESULT previous, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // A failure from before this task ends the step with that result, and no event client is made.
    if (TARN_FAILED(previous)) {
        master_step_finish<LastErrState>(env, argument, previous);
    } else {
        master_step_post<LastErrState>(env, argument, kSubscribeDesc, TARN_EXECUTOR_WORK);
    }
    return TARN_S_OK;
}

TARN_RESULT task_subscribe(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    LastErrState* self = master_step_record<LastErrState>(argument);
    // With a capacity of 0 the start still succeeds, and the variables still exist; they just
    // receive no events.
    if (self->capacity == 0) {
        master_step_finish<LastErrState>(env, argument, TARN_S_OK); // no event is followed
        return TARN_S_OK;
    }
    const TARN_RESULT result =
        diag_events_subscribe(env, &self->events, self, kFilters, std::size(kFilters),
                              self->capacity, kOnEventDesc, kSubscribedDesc, argument);
    // Only a failed subscription finishes the step here. After a success the step stays open until
    // task_subscribed runs, so finishing it here as well would finish it twice.
    if (TARN_FAILED(result)) {
        raise(env, kEventClient, result);
        master_step_finish<LastErrState>(env, argument, result);
    }
    return TARN_S_OK;
}

TARN_RESULT task_subscribed(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    LastErrState* self = master_step_record<LastErrState>(argument);
    // The outcome of the subscription comes from the event client's own walk, not from the task's
    // result parameter, which is ignored.
    const TARN_RESULT result = diag_events_take_walk(env, &self->events);
    if (TARN_FAILED(result)) {
        raise(env, kEventClient, result);
    }
    master_step_finish<LastErrState>(env, argument, result);
    return TARN_S_OK;
}

TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request)
{
    // Mirrors on_start_step, including the test for the polled platform, where no client was made
    // and there is nothing to take down.
    LastErrState* self = state_of(context);
    if (self == nullptr || self->platform == kPolledPlatform) {
        return TARN_S_OK;
    }
    return master_step_hand_over(env, self, queue, request, kShutdownDesc);
}

TARN_RESULT task_shutdown_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // The teardown goes on whatever came before.
    master_step_post<LastErrState>(env, argument, kUnsubscribeDesc, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

TARN_RESULT task_unsubscribe(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    LastErrState* self = master_step_record<LastErrState>(argument);
    // Tells which side finishes the request: 0 means the teardown is over and it is finished here,
    // anything else leaves it to task_unsubscribed. It starts at 0 so that a call that returns
    // without setting it still lets the shutdown end.
    std::uint8_t waits = 0;
    const TARN_RESULT result =
        diag_events_unsubscribe(env, &self->events, kUnsubscribedDesc, argument, &waits);
    if (waits == 0) {
        master_step_finish<LastErrState>(env, argument, result);
    }
    return TARN_S_OK;
}

TARN_RESULT task_unsubscribed(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    LastErrState* self = master_step_record<LastErrState>(argument);
    // The result has to be taken before the next line frees the events structure it is read from.
    const TARN_RESULT result = diag_events_take_walk(env, &self->events);
    diag_events_free(env, &self->events);
    master_step_finish<LastErrState>(env, argument, result);
    return TARN_S_OK;
}

// ---- recording and clearing (WORK) -----------------------------------------------------------

// The records for the length of a WORK handler: none while no configuration is live.
class Live {
public:
    // Taking the live pointer holds the records until this object is destroyed, and the withdrawal
    // in release waits for that. A handler must therefore keep its Live for as long as it touches
    // a record, the writer or the buffer.
    explicit Live(LastErrState* self) : self_(self), held_(&self->live) {}
    // Gives 0 when nothing is live, which makes the loops over the records end at once and lets
    // the index checks refuse any index.
    std::uint16_t count() const { return held_.get() != nullptr ? self_->count : 0; }
    // Makes no range check and would index a null pointer when nothing is live; callers compare
    // with count() first.
    LastErrSlave* at(std::uint16_t index) const { return &held_.get()[index]; }

private:
    LastErrState* self_;
    DiagLive<LastErrSlave> held_;
};

// Writes the slave's four parts into its block; a block of the ENI narrower than the four parts
// is left alone.
void write_entry(TARN_ENV* env, LastErrState* self, LastErrSlave* slave, std::uint8_t type,
                 std::uint8_t error, std::uint16_t index, std::uint16_t transition)
{
    // Kept even when the block cannot be written, so get_slave_state still answers for a slave
    // whose configured variable is too narrow or is not an input.
    slave->last_type = type;
    // The same direction and size test decides in bind_writer which configured blocks are mapped.
    // The two must stay in step, or this would write bits the writer does not cover.
    if (self->writer == nullptr || slave->block.direction != TARN_PI_VARIABLE_INPUT ||
        slave->block.bit_size < kBlockBits) {
        return;
    }
    // Byte 0 is the command type, byte 1 the error type, bytes 2 and 3 the command index, bytes 4
    // and 5 the transition. All 48 bits go out in one call, so a clear replaces the whole entry
    // and leaves no part of an older one.
    std::uint8_t value[6] = {type, error};
    tarn::base::store_u16(value + 2, index);
    tarn::base::store_u16(value + 4, transition);
    service_call(env, SVC_PI_AREA_CLIENT_PUT_BITS, self->writer, slave->block.bit_offset,
                 kBlockBits, static_cast<const void*>(value), static_cast<void*>(self->buffer));
}

// Unpacks an event into the four parts and writes them for the slave it names. For example p1 =
// 0x000203E9 is address 1001 with transition 2, and p2 = 0x00050007 is command index 7 with the
// byte 5.
void record(TARN_ENV* env, LastErrState* self, const TARN_EVENT& event)
{
    const TARN_EVENT_CODE code = event.code & kCodeMask;
    const auto address = static_cast<std::uint16_t>(event.p1 & 0xFFFFu);
    const auto transition = static_cast<std::uint16_t>(event.p1 >> 16);
    const auto index = static_cast<std::uint16_t>(event.p2 & 0xFFFFu);
    const auto byte = static_cast<std::uint8_t>((event.p2 >> 16) & 0xFFu);
    const auto result = static_cast<TARN_RESULT>(event.p3);
    std::uint8_t type = 0;
    std::uint8_t error = 0;
    // The byte means different things in the two events: here it is the error type and the command
    // type is fixed at 1, while for a mailbox command it is the command type and the error type is
    // worked out from the result in p3.
    if (code == (kInitCommandStatus & kCodeMask)) {
        type = 1;
        error = byte;
    } else if (code == (kMailboxCommandStatus & kCodeMask)) {
        type = byte;
        error = lasterrorinitcmd_mailbox_error_type(byte, result);
    } else {
        return;
    }
    // Taken only once the code is known to be one of the two, and held over the whole loop, so an
    // unload cannot free the records between two slaves.
    const Live live(self);
    for (std::uint16_t i = 0; i < live.count(); ++i) {
        LastErrSlave* slave = live.at(i);
        // There is no early exit: the every-slave address has to reach all records.
        if (address == kEverySlave || slave->address == address) {
            write_entry(env, self, slave, type, error, index, transition);
        }
    }
}

TARN_RESULT task_on_event(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* delivery = reinterpret_cast<TARN_DIAG_DELIVERY*>(argument);
    // The state comes from the owner stored at the subscription, not from the context, which this
    // task ignores.
    LastErrState* self = state_of(delivery->owner);
    record(env, self, delivery->event);
    // Comes last because the delivery, with the event that record reads, is given back for the
    // next event here.
    return diag_events_rearm(env, &self->events, delivery, kOnEventDesc);
}

// Clears the slave's entry on any reported change; the previous and the new state are not looked
// at. An address that belongs to no live record changes nothing.
TARN_RESULT on_state_changed(TARN_ENV* env, void* context, std::uint16_t address, std::uint8_t,
                             std::uint8_t)
{
    LastErrState* self = state_of(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    const Live live(self);
    for (std::uint16_t i = 0; i < live.count(); ++i) {
        if (live.at(i)->address == address) {
            write_entry(env, self, live.at(i), 0, 0, 0, 0);
        }
    }
    return TARN_S_OK;
}

TARN_RESULT task_clear(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    LastErrState* self = state_of(context);
    // The export's index travels as the task argument itself, so there is no request memory to
    // free.
    const auto index = static_cast<std::uint16_t>(argument);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    const Live live(self);
    // Checked again although get checked it before posting: the configuration may have been
    // unloaded, or replaced by a smaller one, before this task ran.
    if (index < live.count()) {
        write_entry(env, self, live.at(index), 0, 0, 0, 0);
    }
    return TARN_S_OK;
}

// Answers from last_type in the record and not from the process image, so it works on WORK without
// a read. The index is tested before the pointer, and with no live configuration any index is an
// invalid argument.
TARN_RESULT get_slave_state(TARN_ENV*, void* context, std::uint16_t index, std::uint8_t* type)
{
    LastErrState* self = state_of(context);
    if (self == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const Live live(self);
    if (index >= live.count()) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (type == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *type = live.at(index)->last_type;
    return TARN_S_OK;
}

// ---- the configuration load and unload (master environment) ---------------------------------
//
// Both run within the hook: the process image and the variables module answer these calls at
// once on the master's thread. The WORK executor sees the records through the live pointer, which
// it holds for the length of one handler (users); the unload takes the pointer away and waits for
// the handler that still holds it before anything goes.

TARN_RESULT add_part(TARN_ENV* env, const char* name, const char* part, TARN_DATA_TYPE type,
                     std::uint32_t bits, std::uint32_t offset)
{
    // The 16 extra bytes hold the part's name: the longest, ".Transition", needs 12 with its
    // terminator. A name that fills its own 256 bytes is therefore still not cut.
    char full[kNameSize + 16];
    std::snprintf(full, sizeof(full), "%s%s", name, part);
    return service_call(env, SVC_PIVARS_ADD, static_cast<const char*>(full),
                        std::uint8_t{TARN_PI_VARIABLE_INPUT}, type, bits, offset);
}

// Finds each slave's variable in the configuration, or plans it in the module's block.
TARN_RESULT plan(TARN_ENV* env, LastErrState* self)
{
    std::uint16_t count = 0;
    TARN_RESULT result = service_call(env, SVC_SLAVE_GET_COUNT, &count);
    if (TARN_FAILED(result)) {
        raise(env, kEventSlaveCount, result);
        return result;
    }
    // No slaves is a success that leaves slaves null; on_config_load then places and publishes
    // nothing, and the export answers that it is not configured.
    if (count == 0) {
        return TARN_S_OK;
    }
    const std::size_t size = sizeof(LastErrSlave) * count;
    // Zeroed memory matters: planned and last_type start at 0, and only the slaves without a
    // configured variable are marked below.
    self->slaves = static_cast<LastErrSlave*>(env_alloc_zeroed(env, size));
    if (self->slaves == nullptr) {
        raise(env, kEventAllocation, static_cast<std::uint32_t>(size));
        return TARN_E_NO_MEMORY;
    }
    // Set only once the array exists. An error later in this method leaves the array half filled,
    // and on_config_load then releases it before it was ever published.
    self->count = count;
    self->total_bits = 0;
    char name[kNameSize];
    for (std::uint16_t i = 0; i < count; ++i) {
        LastErrSlave* slave = &self->slaves[i];
        result = service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, i, &slave->address);
        if (TARN_FAILED(result)) {
            raise(env, kEventAddress, i, result);
            return result;
        }
        result = service_call(env, SVC_PIVARS_MAKE_SLAVE_NAME, slave->address, name,
                              static_cast<std::uint32_t>(kNameSize), kSuffix);
        if (TARN_FAILED(result)) {
            return result;
        }
        // A failed lookup is the normal case for a configuration without the variable, so it
        // raises no event and the slave is planned instead.
        if (TARN_SUCCEEDED(service_call(env, SVC_PIVARS_GET_VARIABLE_EX,
                                        static_cast<const char*>(name), &slave->block))) {
            continue; // the configuration has it
        }
        // Wipes whatever the failed lookup may have left, so no stale direction or size survives
        // until place fills the block in.
        slave->block = {};
        slave->planned = 1;
        // Counts only planned slaves: with three slaves of which one has its own variable, the
        // module's block needs 96 bits.
        self->total_bits += kBlockBits;
    }
    return TARN_S_OK;
}

// Places the planned variables, 48 bits apart from the start of one inputs block.
TARN_RESULT place(TARN_ENV* env, LastErrState* self, TARN_SYNC_QUEUE* queue)
{
    if (self->total_bits == 0) {
        return TARN_S_OK;
    }
    // total_bits is a multiple of 48, so the division is exact and three bytes are added on top:
    // 96 bits ask for 12 + 3 = 15 bytes.
    const std::uint32_t bytes = self->total_bits / 8 + 3;
    TARN_RESULT result =
        service_call(env, SVC_PI_BLOCK_ALLOC, TARN_PI_AREA_INPUTS, 0u, bytes, &self->placed_offset,
                     queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (TARN_FAILED(result)) {
        raise(env, kEventBlock, bytes, result);
        return result;
    }
    // Recorded right after the allocation and before any variable is added, so that release frees
    // the block if a later step fails.
    self->block_offset = static_cast<std::int32_t>(self->placed_offset);
    // From bytes to bits. With a block at byte 100 the first planned slave gets bit 800 and the
    // next planned one bit 848; slaves with a configured variable take no room in between.
    std::uint32_t position = self->placed_offset * 8;
    char name[kNameSize];
    for (std::uint16_t i = 0; i < self->count; ++i) {
        LastErrSlave* slave = &self->slaves[i];
        if (slave->planned == 0) {
            continue;
        }
        // Filled in by hand, because from here on write_entry, bind_writer and get use this record
        // and do not look the variable up again.
        slave->block.direction = TARN_PI_VARIABLE_INPUT;
        slave->block.data_type = TARN_DATA_TYPE_UNKNOWN;
        slave->block.bit_size = kBlockBits;
        slave->block.bit_offset = position;
        position += kBlockBits;
        // Built again because plan kept no names. The name is then also the prefix of the four
        // parts below.
        result = service_call(env, SVC_PIVARS_MAKE_SLAVE_NAME, slave->address, name,
                              static_cast<std::uint32_t>(kNameSize), kSuffix);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_PIVARS_ADD, static_cast<const char*>(name),
                                  std::uint8_t{TARN_PI_VARIABLE_INPUT}, TARN_DATA_TYPE_UNKNOWN,
                                  kBlockBits, slave->block.bit_offset);
        }
        // The parts are further variables over the same 48 bits, at +0, +8, +16 and +32, so a
        // reader can take the entry whole or field by field. They must match the byte order of the
        // fields in write_entry. The first failure skips the remaining parts and ends the load.
        const std::uint32_t at = slave->block.bit_offset;
        if (TARN_SUCCEEDED(result)) {
            result = add_part(env, name, ".CmdType", TARN_DATA_TYPE_BYTE, 8, at);
        }
        if (TARN_SUCCEEDED(result)) {
            result = add_part(env, name, ".ErrorType", TARN_DATA_TYPE_BYTE, 8, at + 8);
        }
        if (TARN_SUCCEEDED(result)) {
            result = add_part(env, name, ".CmdIndex", TARN_DATA_TYPE_WORD, 16, at + 16);
        }
        if (TARN_SUCCEEDED(result)) {
            result = add_part(env, name, ".Transition", TARN_DATA_TYPE_WORD, 16, at + 32);
        }
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

// The writer over every slave's block, and its buffer.
TARN_RESULT bind_writer(TARN_ENV* env, LastErrState* self, TARN_SYNC_QUEUE* queue)
{
    TARN_RESULT result = service_call(env, SVC_PI_AREA_CLIENT_CREATE, &self->writer,
                                      TARN_PI_CLIENT_WRITER | TARN_PI_AREA_INPUTS);
    if (TARN_FAILED(result)) {
        // Makes sure that release, which runs after this failure, does not try to destroy a writer
        // that was never made.
        self->writer = nullptr;
        return result;
    }
    // The module's own variables lie without gaps, so one mapping of total_bits covers them all;
    // configured variables may lie anywhere and are mapped one by one below.
    if (self->block_offset >= 0) {
        result = service_call(env, SVC_PI_AREA_CLIENT_MAP, self->writer, self->placed_offset * 8,
                              self->total_bits, queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    for (std::uint16_t i = 0; TARN_SUCCEEDED(result) && i < self->count; ++i) {
        const TARN_PI_VARIABLE_INFO_EX& block = self->slaves[i].block;
        // Planned slaves are covered by the mapping above. Configured ones that are narrower than
        // 48 bits or are not inputs stay unmapped, which is no error: they are just never written.
        if (self->slaves[i].planned == 0 && block.direction == TARN_PI_VARIABLE_INPUT &&
            block.bit_size >= kBlockBits) {
            result = service_call(env, SVC_PI_AREA_CLIENT_MAP, self->writer, block.bit_offset,
                                  kBlockBits, queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }
    }
    // Asked only after the last mapping, because the buffer must fit everything the writer covers.
    std::uint32_t size = 0;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, self->writer, &size);
    }
    if (TARN_SUCCEEDED(result)) {
        // If nothing was mapped the size can be 0; asking for one byte then keeps a null pointer
        // meaning out of memory and nothing else.
        self->buffer = static_cast<std::uint8_t*>(env_alloc_zeroed(env, size != 0 ? size : 1));
        result = self->buffer != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    }
    if (TARN_FAILED(result)) {
        raise(env, kEventMapping, result);
    }
    return result;
}

// Everything of the configuration goes; every step runs, and the first failure is the result.
TARN_RESULT release(TARN_ENV* env, LastErrState* self, TARN_SYNC_QUEUE* queue)
{
    // Must come first: it waits for a WORK handler that still holds the records, and after it no
    // handler can reach the writer, the buffer or the array that go below.
    diag_live_withdraw(&self->live);
    TARN_RESULT first = TARN_S_OK;
    // The writer goes before the block it is mapped over. Each field is reset as its resource
    // goes, so a second call, or one after a load that stopped halfway, finds only what is really
    // left.
    if (self->writer != nullptr) {
        first =
            diag_keep_first(first, service_call(env, SVC_PI_AREA_CLIENT_DESTROY, self->writer,
                                                queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr)));
        self->writer = nullptr;
    }
    if (self->block_offset >= 0) {
        const TARN_RESULT freed = service_call(env, SVC_PI_BLOCK_FREE, TARN_PI_AREA_INPUTS,
                                               static_cast<std::uint32_t>(self->block_offset),
                                               queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        // The process image drops the configuration's blocks in its own unload, which may have
        // come first: a block that is gone already is no failure.
        if (freed != TARN_E_REGION_OUTSIDE_PI) {
            first = diag_keep_first(first, freed);
        }
        self->block_offset = -1;
    }
    env_free(env, self->slaves);
    env_free(env, self->buffer);
    // The null pointer is also what get tests to answer that nothing is configured.
    self->slaves = nullptr;
    self->buffer = nullptr;
    self->count = 0;
    self->total_bits = 0;
    return first;
}

TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST**)
{
    LastErrState* self = state_of(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    // Any one of the three is enough to tell that an earlier configuration is still held;
    // overwriting the fields would lose its memory, writer or block.
    if (self->slaves != nullptr || self->writer != nullptr || self->block_offset >= 0) {
        (void)release(env, self, queue); // a load without the unload before it
    }
    TARN_RESULT result = plan(env, self);
    // With no slaves neither a block nor a writer is made.
    if (TARN_SUCCEEDED(result) && self->count != 0) {
        result = place(env, self, queue);
        if (TARN_SUCCEEDED(result)) {
            result = bind_writer(env, self, queue);
        }
    }
    // Undoes whatever part was reached. The caller gets the error that stopped the load, not the
    // result of the cleanup.
    if (TARN_FAILED(result)) {
        (void)release(env, self, queue);
        return result;
    }
    // Publishing comes last: from this moment WORK handlers may write, so records, writer and
    // buffer must be complete. If there are no slaves nothing is published and the handlers see a
    // count of 0.
    if (self->count != 0) {
        diag_live_publish(&self->live, self->slaves);
    }
    return TARN_S_OK;
}

TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST**)
{
    LastErrState* self = state_of(context);
    return self != nullptr ? release(env, self, queue) : TARN_S_OK;
}

// ---- the export's service (master environment) -------------------------------------------------

TARN_RESULT get(TARN_ENV* env, void* context, std::uint16_t index, std::uint16_t mode,
                std::uint16_t* command_type, std::uint16_t* command_index,
                std::uint16_t* error_type, std::uint16_t* transition)
{
    // Reads the records directly, without the live pointer, because the load and unload that
    // change them run in this same master environment.
    LastErrState* self = state_of(context);
    if (self == nullptr || self->slaves == nullptr) {
        return TARN_E_NOT_CONFIGURED;
    }
    if (index >= self->count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Only the low byte of the mode counts, so 0x0102 is taken as 2. 0 reads the entry and 2
    // clears it.
    const std::uint8_t how = static_cast<std::uint8_t>(mode & 0xFFu);
    if (how > 2) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // All four pointers are required in every mode, also for a clear, which writes to none of
    // them.
    if (command_type == nullptr || command_index == nullptr || error_type == nullptr ||
        transition == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Only posts the clear, since writing belongs to the WORK executor. Success means the task was
    // accepted; a read right after it can still return the old entry.
    if (how == 2) {
        return service_call(env, SVC_TASK_POST, &kClearDesc, std::uintptr_t{index},
                            TARN_EXECUTOR_WORK);
    }
    if (how == 1) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    const TARN_PI_VARIABLE_INFO_EX& block = self->slaves[index].block;
    // Stays zero when the variable is too narrow or is not an input, so such a slave reads as
    // having no entry, with success. write_entry leaves those same variables alone.
    std::uint8_t value[kBlockBits / 8] = {};
    if (block.direction == TARN_PI_VARIABLE_INPUT && block.bit_size >= kBlockBits) {
        const TARN_RESULT result = diag_read(env, block, value, sizeof(value));
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    *command_type = value[0];
    *error_type = value[1];
    *command_index = tarn::base::load_u16(value + 2);
    *transition = tarn::base::load_u16(value + 4);
    return TARN_S_OK;
}

} // namespace

// Turns the result of a mailbox init command into the error type stored in the entry. The order
// matters: the first test wins over the groups below, and any result not listed becomes 1.
std::uint8_t lasterrorinitcmd_mailbox_error_type(std::uint8_t protocol, TARN_RESULT result)
{
    // 0x8019 counts here only for protocol 2; with protocol 3 the same result goes on to the
    // switch. TARN_E_TRANSITION gives 5 for any protocol.
    if ((protocol == 2 && result == 0x8019) || result == TARN_E_TRANSITION) {
        return 5;
    }
    switch (result) {
    case TARN_E_CALL_TIMEOUT:
    case TARN_E_RECEIVE_TIMEOUT:
    case TARN_E_FRAME_WAIT_TIMEOUT:
    case TARN_E_FRAME_SEND_TIMEOUT:
        return 2;
    case TARN_E_INVALID_WKC:
    case TARN_E_MBX_ERROR_DATA:
    case TARN_E_MBX_NO_ERROR_DATA:
        return 3;
    default:
        return 1;
    }
}

TARN_RESULT lasterrorinitcmd_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_LASTERRORINITCMD, kRegistrations,
                                  std::size(kRegistrations));
}
