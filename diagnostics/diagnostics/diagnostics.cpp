// The diagnostics module (module 0x34). At every configuration load it finds or places the
// master's word "Master.InfoData.Diagnostics", every configured slave's ".InfoData.Diagnostics"
// and, with "diagnostics.slaveerrorcounters.enable", its ".InfoData.Ports" (ESC registers 0x0300
// to 0x0313) in one block of the inputs area, binds a writer over them and hands the records to
// the WORK executor. There an event client, made at the master's start, follows the master's
// events into the master word; each pass of the auto-recovery's beat computes the slaves' words
// (not found, locked, the kind of their last failed init command) and reads their counters, each
// slave on its own adapter's line. The exports read the words back from the process image.
#include "diagnostics/diagnostics/diagnostics.h"

#include "base/byteorder.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "diagnostics/diagevents/diag_block.h"
#include "diagnostics/diagevents/diag_events.h"
#include "diagnostics/lasterrorinitcmd/lasterrorinitcmd_services.h"
#include "master/autorecovery/autorecovery_services.h"
#include "master/ready/master_step.h"
#include "master/users/users_services.h"
#include "process/image/pi_services.h"
#include "process/update/piupdate_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/event_text.h"
#include "runtime/params/param_keys.h"
#include "runtime/params/params_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "runtime/threads/threads_services.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn_ini.h"
#include "topology/topology/topology_services.h"
#include "topology/transition/transition_services.h"
#include "transport/commands/commands_services.h"
#include "transport/router/router_services.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Shares one DiagState between two sides: load, unload and the exports run in the master
// environment, while events, passes and counter reads run as tasks on WORK. WORK writes to the
// image only while it holds the records through DiagLive, so a load publishes them last and an
// unload withdraws them first. An export that needs WORK posts a DiagWait from its own stack and
// blocks until the task has completed it. The steps at start, cyclic stop and shutdown begin in
// the master environment, move to WORK and are finished there.
constexpr std::size_t kNameSize = 256;
constexpr std::uint32_t kPolledPlatform = 3;
constexpr std::uint32_t kCounterBytes = 20;
constexpr std::uint32_t kCounterRegisters = 0x0300;
constexpr TARN_COMMAND_TYPE kAprd = 1;
// The route kind of one channel alone: this plus the channel.
constexpr std::uint32_t kChannelOnly = 100;
// Bits 0 to 2 of the master word: once read_master has seen one of them set, it has all three
// cleared on WORK. Bit 0 is the change mark that publish_master sets.
constexpr std::uint32_t kLatched = 0x7;
constexpr std::uint32_t kForever = 0xFFFFFFFFu;

constexpr TARN_EVENT_CODE kEventAddress = 0x10340001u;
constexpr TARN_EVENT_CODE kEventSlaveCount = 0x10340003u;
constexpr TARN_EVENT_CODE kEventName = 0x10340004u;
constexpr TARN_EVENT_CODE kEventVariables = 0x10340005u;

// The error is in p1, and p2 chooses the word: 0 gives "read", anything else "write". That choice
// is why this code has a function where the other rows have a format.
int client_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Diagnostics module: failed to create pi client for %s, error 0x%04X",
                         e.p2 != 0 ? "write" : "read", static_cast<unsigned>(e.p1));
}

constexpr TarnEventText kTexts[] = {
    {kEventAddress, "Diagnostics module: failed to get slave %u addr, error 0x%04X"},
    {0x10340002u, nullptr, client_text},
    {kEventSlaveCount, "Diagnostics module: failed to get slave count, error 0x%04X"},
    {kEventName, "Diagnostics module: failed to get slave %u name, error 0x%04X"},
    {kEventVariables, "Diagnostics module: PI allocation of size %u failed, error 0x%04X"},
    {0x10340006u, "Diagnostics module: failed to attach Master.InfoData.Diagnostics pi variable, "
                  "offset %u, error 0x%04X"},
    {0x10340007u, "Diagnostics module: failed to attach Master.InfoData.Diagnostics pi variable, "
                  "offset %u, error 0x%04X"},
    {0x10340008u, "Diagnostics module: failed to map PiVariable MasterDiagn, error 0x%04X"},
    {0x10340009u, "Diagnostics module: failed to map PiVariable MasterState, error 0x%04X"},
    {0x1034000Au, "Diagnostics module: failed to map PiVariable SlaveDiagn, error 0x%04X"},
    {0x1034000Bu, "Diagnostics module: failed to map PiVariable SlaveSIIContent, error 0x%04X"},
    {0x1034000Cu, "Diagnostics module: failed to map PiVariable SlaveRegCounters, error 0x%04X"},
};

// The events that move the master word.
constexpr TARN_EVENT_CODE kLinkStatus = 0x40030001u;
constexpr TARN_EVENT_CODE kConfigurationValid = 0x40030002u;
constexpr TARN_EVENT_CODE kS2sTimeout = 0x40030004u;
constexpr TARN_EVENT_CODE kDefaultValues = 0x40030007u;
constexpr TARN_EVENT_CODE kWatchdog = 0x40030008u;
constexpr TARN_EVENT_CODE kCyclicError = 0x10030009u;
constexpr TARN_EVENT_CODE kParseError = 0x1003000Au;
constexpr TARN_EVENT_CODE kUpdateFailed = 0x10160003u; // "Done update cyclic" of task 0, failed
constexpr TARN_EVENT_CODE kUpdateDone = 0x48160003u;   // the same, done
// Drops the top five bits of a code. Both update codes become 0x00160003 under it, so
// diagnostics_master_word has to compare those two whole to tell failed from done.
constexpr std::uint32_t kCodeMask = 0x07FFFFFFu;

// The mask of the two update rows also has bits 8 to 15 clear, so it is wider than the two codes;
// what else comes through is left without effect by the comparison of whole codes in
// diagnostics_master_word.
constexpr TARN_DIAG_FILTER kFilters[] = {
    {kLinkStatus, kCodeMask},    {kConfigurationValid, kCodeMask}, {kS2sTimeout, kCodeMask},
    {kDefaultValues, kCodeMask}, {kWatchdog, kCodeMask},           {kCyclicError, kCodeMask},
    {kParseError, kCodeMask},    {kUpdateFailed, 0x07FF00FFu},     {kUpdateDone, 0x07FF00FFu},
};

// One record per configured slave, at the slave's index. An info record with bit_size 0 stands for
// a variable without a place: writes to it do nothing and reads give zeros. ports_info stays that
// way when the counters were off at the load.
struct DiagSlave {
    std::uint16_t address;
    TARN_PI_VARIABLE_INFO_EX word_info;
    // Not filled by the load but by identity_of, at the first read that finds the variable.
    TARN_PI_VARIABLE_INFO_EX identity_info;
    TARN_PI_VARIABLE_INFO_EX ports_info;
    std::uint32_t word; // WORK
};

struct DiagBatch;

// One slave's counter read of a pass.
struct DiagRead {
    // Command and transfer belong to this record until free_read gives them back.
    TARN_COMMAND* command;
    TARN_ASYNC_REQUEST* transfer;
    // The working counter of the answer; 0 means that no slave processed the read, and the
    // registers are then not used.
    std::uint16_t wkc;
    std::uint16_t index;
    // Filled after queue_read has returned, like wkc, so the record must stay where it is until
    // its completion has run.
    std::uint8_t registers[kCounterBytes];
    DiagBatch* batch;
};

// The reads of a pass, from the WORK executor's heap; the last completion frees them. They name
// slaves by index and configuration generation, so that a configuration that went meanwhile is
// left alone.
struct DiagBatch {
    struct DiagState* state;
    std::uint32_t generation;
    // The reads on their way plus one for the loop that queues them; the batch ends when done
    // reaches this number.
    std::uint32_t queued;
    std::uint32_t done;
    // The first of a run of records: read_counters allocates the batch with room for one per slave
    // behind it.
    DiagRead reads[1];
};

// One per master. The configuration's part is written by load and unload while WORK is kept out by
// live; the word, the pass and the events are changed on WORK alone.
struct DiagState {
    std::uint8_t counters;  // "diagnostics.slaveerrorcounters.enable"
    std::uint32_t capacity; // "tarndiagnostics.eh_capacity"
    std::uint32_t platform;
    // The configuration's records (master environment).
    DiagSlave* slaves;
    std::uint16_t count;
    // Set only after a complete load. The exports go by this flag, while WORK goes by the records
    // in live.
    std::uint8_t loaded;
    // Lets a late counter answer notice that the configuration it was queued for has been
    // replaced, even when the new one has as many slaves.
    std::uint32_t generation; // counts the loads
    TARN_PI_VARIABLE_INFO_EX master_info;
    TARN_DIAG_BLOCK block;
    TARN_DIAG_LIVE live;
    // WORK: the master word, the pass.
    std::uint32_t word;
    std::uint8_t abort;
    // Not null from on_autorecovery_start until finish_pass; meanwhile no second pass is started.
    TARN_ASYNC_REQUEST* pass;
    // The request that stood in the chain before the pass; task_pass reads its result and fires
    // it.
    TARN_ASYNC_REQUEST* parent;
    TARN_RESULT before; // the result of the part before the pass
    TARN_DIAG_EVENTS events;
    TARN_ASYNC_REQUEST* step_request;
};

// An export's wait for the WORK executor: the request it waits for and the record it fills.
struct DiagWait {
    TARN_ASYNC_REQUEST* request;
    // Null for the task that clears the latched bits, which fills nothing.
    TARN_MASTER_DIAGNOSTICS* record;
    DiagState* state;
};

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
void state_fini(TARN_ENV* env, void* state);
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT on_open(TARN_ENV* env, void* context);
TARN_RESULT on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                          TARN_ASYNC_REQUEST** request);
TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request);
TARN_RESULT on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request);
TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request);
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT on_autorecovery_start(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** chain);
TARN_RESULT on_autorecovery_abort(TARN_ENV* env, void* context);
TARN_RESULT get(TARN_ENV* env, void* context, TARN_MASTER_DIAGNOSTICS* master, std::uint16_t count,
                const std::uint16_t* slaves, TARN_SLAVE_DIAGNOSTICS* records);
TARN_RESULT get_slave_states(TARN_ENV* env, void* context, std::uint32_t* master,
                             std::uint16_t count, const std::uint16_t* slaves,
                             std::uint32_t* states, TARN_SLAVE_IDENTITY* identities);
TARN_RESULT task_on_event(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_clear_latched(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_get_lines(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_clear(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_pass(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_counters_read(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_start_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_cyclic_stop_step(TARN_RESULT, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT task_attach(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_attached(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_shutdown_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_detach(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT task_detached(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
const void* param_owner(TARN_ENV* env, void* context);

void counters_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%d", static_cast<const DiagState*>(owner)->counters);
}
void capacity_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const DiagState*>(owner)->capacity);
}
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"diagnostics.slaveerrorcounters.enable",
     "INI parameter that defined whether to collect slave error counter register data "
     "#TARN_RADDR_COUNTERS",
     counters_text},
    {"tarndiagnostics.eh_capacity", "defines capacity of event handler", capacity_text},
};
using Params = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// The configuration load runs after the slave module's (which makes the identity variables).
constexpr std::uint8_t kConfigLoadPriority = 95;

// The environment kind decides where a body runs. The steps come in pairs: a master half that
// waits for its turn in the queue, and a WORK half that does the work. Hooks on WORK are given the
// master's DiagState as their context, while most of the tasks find it through their argument.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<DiagState>(TARN_ENV_KIND_MASTER, state_init, state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_OPEN, on_open>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_START_STEP, on_start_step>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_STOP, on_cyclic_stop>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, on_config_load>(TARN_ENV_KIND_MASTER,
                                                               kConfigLoadPriority),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_AUTORECOVERY_EVT_START, on_autorecovery_start>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_AUTORECOVERY_EVT_ABORT, on_autorecovery_abort>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Params::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Params::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Params::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Params::describe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DIAGNOSTICS_GET, get>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DIAGNOSTICS_GET_SLAVE_STATES, get_slave_states>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DIAGNOSTICS_ON_EVENT, task_on_event>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DIAGNOSTICS_CLEAR_LATCHED, task_clear_latched>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DIAGNOSTICS_GET_LINES, task_get_lines>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DIAGNOSTICS_CLEAR, task_clear>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DIAGNOSTICS_PASS, task_pass>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DIAGNOSTICS_COUNTERS_READ, task_counters_read>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DIAGNOSTICS_START_STEP, task_start_step>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DIAGNOSTICS_CYCLIC_STOP_STEP, task_cyclic_stop_step>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DIAGNOSTICS_ATTACH_EVENTS, task_attach>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DIAGNOSTICS_EVENTS_ATTACHED, task_attached>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DIAGNOSTICS_SHUTDOWN_STEP, task_shutdown_step>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DIAGNOSTICS_DETACH_EVENTS, task_detach>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DIAGNOSTICS_EVENTS_DETACHED, task_detached>(TARN_ENV_KIND_WORK),
};

constexpr TARN_TASK_DESC work_task(std::uint32_t service, std::uint32_t flags = 0)
{
    return {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, flags, service};
}
constexpr TARN_TASK_DESC kOnEventDesc = work_task(SVC_DIAGNOSTICS_ON_EVENT.id);
constexpr TARN_TASK_DESC kClearLatchedDesc = work_task(SVC_DIAGNOSTICS_CLEAR_LATCHED.id);
constexpr TARN_TASK_DESC kGetLinesDesc = work_task(SVC_DIAGNOSTICS_GET_LINES.id);
constexpr TARN_TASK_DESC kClearDesc = work_task(SVC_DIAGNOSTICS_CLEAR.id);
constexpr TARN_TASK_DESC kPassDesc = work_task(SVC_DIAGNOSTICS_PASS.id);
constexpr TARN_TASK_DESC kCountersReadDesc = work_task(SVC_DIAGNOSTICS_COUNTERS_READ.id);
constexpr TARN_TASK_DESC kAttachDesc = work_task(SVC_DIAGNOSTICS_ATTACH_EVENTS.id);
constexpr TARN_TASK_DESC kAttachedDesc = work_task(SVC_DIAGNOSTICS_EVENTS_ATTACHED.id);
constexpr TARN_TASK_DESC kDetachDesc = work_task(SVC_DIAGNOSTICS_DETACH_EVENTS.id);
constexpr TARN_TASK_DESC kDetachedDesc =
    work_task(SVC_DIAGNOSTICS_EVENTS_DETACHED.id, TARN_TASK_PERSISTENT);
constexpr TARN_TASK_DESC kStartStepDesc = {0x20000000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_DIAGNOSTICS_START_STEP.id};
constexpr TARN_TASK_DESC kCyclicStopDesc = {0x20000000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                            SVC_DIAGNOSTICS_CYCLIC_STOP_STEP.id};
constexpr TARN_TASK_DESC kShutdownDesc = {0xFFFF0000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_DIAGNOSTICS_SHUTDOWN_STEP.id};

DiagState* state_of(void* context)
{
    return static_cast<DiagState*>(context);
}

const void* param_owner(TARN_ENV*, void* context)
{
    return context;
}

// The parameters fill the formats in kTexts in order: p1 = 3 and p2 = the error under kEventName
// give "failed to get slave 3 name" with the error behind it.
void raise(TARN_ENV* env, TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t p2 = 0)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, 0u);
}

TARN_RESULT state_init(TARN_ENV*, TARN_ENV_KIND_MASK, void* state)
{
    DiagState* self = state_of(state);
    self->capacity = 128;
    // 0 is a valid byte offset, so "no block" needs a value of its own; otherwise the first load
    // would take block 0 for a leftover and free it.
    self->block.offset = -1;
    return TARN_S_OK;
}

// Frees memory only. The writer and the block in the image need the services and a queue, and go
// in release at the unload, which also leaves both pointers null.
void state_fini(TARN_ENV* env, void* state)
{
    DiagState* self = state_of(state);
    env_free(env, self->slaves);
    env_free(env, self->block.buffer);
    self->slaves = nullptr;
    self->block.buffer = nullptr;
}

TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    DiagState* self = state_of(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    // The defaults are set anew on each reading, so that a key that is absent does not keep the
    // value of an earlier one. The sizes passed below are those of the fields: one byte for the
    // flag, four for the capacity.
    self->counters = 0;
    self->capacity = 128;
    (void)service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                              "diagnostics.slaveerrorcounters.enable", TARN_INI_TYPE_FLAG,
                              static_cast<void*>(&self->counters), std::uint32_t{1});
    (void)service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                              "tarndiagnostics.eh_capacity", TARN_INI_TYPE_INT32,
                              static_cast<void*>(&self->capacity), std::uint32_t{4});
    return TARN_S_OK;
}

TARN_RESULT on_open(TARN_ENV* env, void* context)
{
    DiagState* self = state_of(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    if (TARN_SUCCEEDED(service_call_upward(env, SVC_THREADS_GET_PLATFORM_KIND, &self->platform)) &&
        self->platform == kPolledPlatform) {
        // Without executor threads nobody would keep the words: the exports are not there.
        env_undeclare_service(env, SVC_DIAGNOSTICS_GET_SLAVE_STATES.id);
        env_undeclare_service(env, SVC_DIAGNOSTICS_GET.id);
    }
    return TARN_S_OK;
}

// ---- the master word (WORK) -------------------------------------------------------------------

void publish_master(TARN_ENV* env, DiagState* self, std::uint32_t before)
{
    // Any difference sets bit 0, also a bit that went away. From word 0, a link event that sets
    // the link bit gives that bit plus bit 0; a repeat of the same event changes nothing and
    // leaves bit 0 as it is. Callers that must not set the mark pass the word itself as before.
    if (self->word != before) {
        self->word |= 0x1u;
    }
    // The block and master_info are valid only while records are published. Without a
    // configuration the word is still kept in self, and the next event that applies writes it
    // whole.
    const DiagLive<DiagSlave> live(&self->live);
    if (live.get() != nullptr) {
        std::uint8_t bytes[4];
        tarn::base::store_u32(bytes, self->word);
        diag_block_write(env, &self->block, self->master_info, bytes);
    }
}

TARN_RESULT task_on_event(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* delivery = reinterpret_cast<TARN_DIAG_DELIVERY*>(argument);
    DiagState* self = state_of(delivery->owner);
    const TARN_EVENT& event = delivery->event;
    std::uint8_t write_only = 0;
    if (event.code == kUpdateFailed || event.code == kUpdateDone) {
        // Asked only for the update events, whose meaning depends on it. If the state of task 0
        // cannot be read it counts as 0, and the event then leaves the word alone.
        if (TARN_FAILED(service_call(env, SVC_PIUPDATE_GET_CYCLIC_STATE, 0u, &write_only))) {
            write_only = 0;
        }
    }
    bool applies = false;
    const std::uint32_t before = self->word;
    const std::uint32_t word = diagnostics_master_word(before, event, write_only, &applies);
    if (applies) {
        self->word = word;
        publish_master(env, self, before);
    }
    // Comes last, because event refers into the delivery record, and the record may be filled with
    // the next event as soon as its node is back. This also runs for events that did not apply;
    // without it the client would run out of nodes.
    return diag_events_rearm(env, &self->events, delivery, kOnEventDesc);
}

// An export's request: done.
void complete_wait(TARN_ENV* env, DiagWait* wait, TARN_RESULT result)
{
    asyncreq_complete(env, wait->request, result);
}

TARN_RESULT task_clear_latched(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* wait = reinterpret_cast<DiagWait*>(argument);
    DiagState* self = wait->state;
    self->word &= ~kLatched;
    // The word is passed as its own predecessor, so that the clearing does not count as a change
    // and set bit 0 again.
    publish_master(env, self, self->word);
    complete_wait(env, wait, TARN_S_OK);
    return TARN_S_OK;
}

TARN_RESULT task_clear(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    DiagState* self = master_step_record<DiagState>(argument);
    self->word = 0;
    // With 0 as the predecessor of a zero word bit 0 stays clear: the stop leaves a word without
    // any mark.
    publish_master(env, self, 0);
    master_step_finish<DiagState>(env, argument, TARN_S_OK);
    return TARN_S_OK;
}

// Fills the line part of the record that an export waits with. Failures go to the waiting export
// through complete_wait, and each way out must call it exactly once, since that export waits
// without a time limit.
TARN_RESULT task_get_lines(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* wait = reinterpret_cast<DiagWait*>(argument);
    TARN_MASTER_DIAGNOSTICS* record = wait->record;
    // Zeroed first, so that an early failure or a single channel leaves a line state of 0.
    record->line_state = 0;
    record->line_slaves[0] = 0;
    record->line_slaves[1] = 0;
    std::uint32_t channels = 0;
    TARN_RESULT result = service_call(env, SVC_ROUTER_GET_CHANNEL_COUNT, &channels);
    if (TARN_FAILED(result)) {
        complete_wait(env, wait, result);
        return TARN_S_OK;
    }
    std::uint32_t first = 0;
    const bool has_first =
        TARN_SUCCEEDED(service_call(env, SVC_TOPOLOGY_GET_CHAIN_ADAPTER, 0u, &first));
    std::uint16_t slaves = 0;
    if (has_first) {
        result = service_call(env, SVC_TOPOLOGY_GET_ADAPTER_SLAVE_COUNT, first, &slaves);
        if (TARN_FAILED(result)) {
            complete_wait(env, wait, result);
            return TARN_S_OK;
        }
        record->line_slaves[0] = slaves;
    }
    std::uint32_t second = 0;
    bool has_second = false;
    if (channels > 1 &&
        TARN_SUCCEEDED(service_call(env, SVC_TOPOLOGY_GET_CHAIN_ADAPTER, 1u, &second))) {
        has_second = true;
        result = service_call(env, SVC_TOPOLOGY_GET_ADAPTER_SLAVE_COUNT, second, &slaves);
        if (TARN_FAILED(result)) {
            complete_wait(env, wait, result);
            return TARN_S_OK;
        }
        // With two chains the counts are put in the order of their adapters, not of the chains: 3
        // slaves on adapter 1 as the first chain and 5 on adapter 0 as the second give {5, 3}.
        if (has_first && second < first) {
            record->line_slaves[1] = record->line_slaves[0];
            record->line_slaves[0] = slaves;
        } else {
            record->line_slaves[1] = slaves;
        }
    }
    if (channels > 1) {
        // 1 when the second count is 0, 2 when only the first is, 3 when both lines have slaves.
        // {5, 3} gives 3 and {5, 0} gives 1; two empty lines also give 1.
        std::uint16_t state = record->line_slaves[1] == 0 ? 1 : record->line_slaves[0] == 0 ? 2 : 3;
        std::uint32_t linked = 0;
        bool ring = false;
        // An adapter linked to one other than itself marks a ring. The second chain's adapter is
        // asked only if the first did not show it; the mark is added to the state, so 3 becomes
        // 0x103.
        if (has_first &&
            TARN_SUCCEEDED(service_call(env, SVC_TOPOLOGY_GET_LINKED_ADAPTER, first, &linked)) &&
            linked != first) {
            ring = true;
        } else if (has_second &&
                   TARN_SUCCEEDED(
                       service_call(env, SVC_TOPOLOGY_GET_LINKED_ADAPTER, second, &linked)) &&
                   linked != second) {
            ring = true;
        }
        if (ring) {
            state = static_cast<std::uint16_t>(state | 0x100u);
        }
        record->line_state = state;
    }
    complete_wait(env, wait, TARN_S_OK);
    return TARN_S_OK;
}

// ---- the event client: made at the start, gone at the shutdown -----------------------------

TARN_RESULT on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                          TARN_ASYNC_REQUEST** request)
{
    // On the polled platform there are no executor threads to run the WORK half, so the step is
    // left out altogether and not handed over to wait for it.
    DiagState* self = state_of(context);
    if (self == nullptr || self->platform == kPolledPlatform) {
        return TARN_S_OK;
    }
    return master_step_hand_over(env, self, queue, request, kStartStepDesc);
}

TARN_RESULT task_start_step(TARN_RESULT previous, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // After an earlier failure of the start the step ends with that failure and no client is made.
    if (TARN_FAILED(previous)) {
        master_step_finish<DiagState>(env, argument, previous);
    } else {
        master_step_post<DiagState>(env, argument, kAttachDesc, TARN_EXECUTOR_WORK);
    }
    return TARN_S_OK;
}

TARN_RESULT task_attach(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    DiagState* self = master_step_record<DiagState>(argument);
    // Caught here because diag_events_subscribe refuses a capacity of 0 as an error, while as a
    // setting it only switches the following of events off.
    if (self->capacity == 0) {
        master_step_finish<DiagState>(env, argument, TARN_S_OK); // no event is followed
        return TARN_S_OK;
    }
    const TARN_RESULT result =
        diag_events_subscribe(env, &self->events, self, kFilters, std::size(kFilters),
                              self->capacity, kOnEventDesc, kAttachedDesc, argument);
    // On a failure the continuation does not run, so the step has to be finished here. On success
    // task_attached finishes it, and finishing it here as well would do so twice.
    if (TARN_FAILED(result)) {
        master_step_finish<DiagState>(env, argument, result);
    }
    return TARN_S_OK;
}

TARN_RESULT task_attached(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    DiagState* self = master_step_record<DiagState>(argument);
    // The step ends with the result of the attach walk itself, so a client that could not be
    // attached makes the start step fail.
    master_step_finish<DiagState>(env, argument, diag_events_take_walk(env, &self->events));
    return TARN_S_OK;
}

TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request)
{
    DiagState* self = state_of(context);
    if (self == nullptr || self->platform == kPolledPlatform) {
        return TARN_S_OK;
    }
    return master_step_hand_over(env, self, queue, request, kShutdownDesc);
}

TARN_RESULT task_shutdown_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // The teardown goes on whatever came before.
    master_step_post<DiagState>(env, argument, kDetachDesc, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

TARN_RESULT task_detach(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    DiagState* self = master_step_record<DiagState>(argument);
    std::uint8_t waits = 0;
    const TARN_RESULT result =
        diag_events_unsubscribe(env, &self->events, kDetachedDesc, argument, &waits);
    // Nothing to wait for: no client was made, it was idle, or the detach could not start. In the
    // other case the step stays open until task_detached.
    if (waits == 0) {
        master_step_finish<DiagState>(env, argument, result);
    }
    return TARN_S_OK;
}

TARN_RESULT task_detached(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    DiagState* self = master_step_record<DiagState>(argument);
    // The walk's result is taken while the subscription still stands; only then are the client and
    // its records freed, as no environment delivers to them any more.
    const TARN_RESULT result = diag_events_take_walk(env, &self->events);
    diag_events_free(env, &self->events);
    master_step_finish<DiagState>(env, argument, result);
    return TARN_S_OK;
}

// The master word is 0 again once cyclic operation stops.
TARN_RESULT on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request)
{
    DiagState* self = state_of(context);
    if (self == nullptr || self->platform == kPolledPlatform) {
        return TARN_S_OK;
    }
    return master_step_hand_over(env, self, queue, request, kCyclicStopDesc);
}

TARN_RESULT task_cyclic_stop_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    master_step_post<DiagState>(env, argument, kClearDesc, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

// ---- the pass (WORK) --------------------------------------------------------------------------

std::uint32_t slave_word(TARN_ENV* env, std::uint16_t index)
{
    std::int16_t position = -1;
    TARN_RESULT result = service_call(env, SVC_SLAVE_GET_POSITION_BY_INDEX, index, &position);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint8_t lock = 0;
    result = service_call(env, SVC_TRANSITION_GET_SLAVE_LOCK_STATUS, index, &lock);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t word = 0;
    // A negative position means that the configured slave was not found on the bus.
    if (position < 0) {
        word |= TARN_SLAVE_DIAG_NOT_FOUND;
    }
    if ((lock & 0x01u) != 0) {
        word |= TARN_SLAVE_DIAG_LOCKED;
    }
    std::uint8_t failed = 0;
    // Kind 1 is a register command and kinds 2 to 7 are mailbox commands; any other value, or a
    // failed query, adds no bit. The word is built from 0 each time, so a bit goes once its cause
    // has gone.
    if (TARN_SUCCEEDED(service_call(env, SVC_LASTERRORINITCMD_GET_SLAVE_STATE, index, &failed))) {
        if (failed == 1) {
            word |= TARN_SLAVE_DIAG_REGISTER_INITCMD;
        } else if (failed >= 2 && failed <= 7) {
            word |= TARN_SLAVE_DIAG_MAILBOX_INITCMD;
        }
    }
    return word;
}

// Ends the pass with the failure of the part before it, if there was one, and otherwise with its
// own result. Every way through a pass has to come here, because a pass left standing would stop
// all later ones.
void finish_pass(TARN_ENV* env, DiagState* self, TARN_RESULT result)
{
    TARN_ASYNC_REQUEST* pass = self->pass;
    // Cleared before the completion, so that whatever runs on it finds the state ready for the
    // next pass.
    self->pass = nullptr;
    const TARN_RESULT before = self->before;
    self->before = TARN_S_OK;
    if (pass != nullptr) {
        asyncreq_complete(env, pass, diag_keep_first(before, result));
    }
}

// Takes what is there and resets it, so it suits a read that failed half way as well as one that
// has ended.
void free_read(TARN_ENV* env, DiagRead* read)
{
    if (read->transfer != nullptr) {
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, read->transfer);
        read->transfer = nullptr;
    }
    if (read->command != nullptr) {
        service_call(env, SVC_SCHEDULER_COMMAND_FREE, read->command);
        read->command = nullptr;
    }
}

// The counters of one slave, read at its position on its own adapter's line and sent on that
// adapter alone: its global bus position counts the slaves of every line before its own.
TARN_RESULT queue_read(TARN_ENV* env, std::uint16_t address, DiagRead* read)
{
    std::int16_t global = -1;
    std::int16_t adapter = -1;
    std::int16_t on_adapter = -1;
    TARN_RESULT result =
        service_call(env, SVC_SLAVE_GET_POSITION, address, &global, &adapter, &on_adapter);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (adapter < 0 || on_adapter < 0) {
        return TARN_E_FRAME_SEND; // not on the bus: its counters keep their values
    }
    // An auto-increment read: each slave on the line adds 1 to the address, and the one that
    // receives 0 answers. Position 2 is therefore sent as 0xFFFE, which with register 0x0300 gives
    // 0x0300FFFE; position 0 gives 0x03000000.
    const std::uint32_t word = kCounterRegisters << 16 | static_cast<std::uint16_t>(0 - on_adapter);
    result =
        service_call(env, SVC_SCHEDULER_COMMAND_CREATE, word, kAprd, kCounterBytes, &read->command);
    if (TARN_FAILED(result)) {
        read->command = nullptr;
    }
    read->wkc = 0;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, read->command,
                              read->registers);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, read->command, &read->wkc);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, &read->transfer);
        if (TARN_FAILED(result)) {
            read->transfer = nullptr;
        }
    }
    // Adapter 1 gives route kind 101. The negated position is counted on this one line, so on
    // another line the same address would reach a different slave.
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SCHEDULER_TRANSFER_SET_ROUTE_KIND, read->transfer,
                              kChannelOnly + static_cast<std::uint32_t>(adapter));
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(read->command),
                              &read->transfer);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, read->transfer, &kCountersReadDesc,
                              reinterpret_cast<std::uintptr_t>(read));
        if (TARN_FAILED(result)) {
            // Queued without its continuation: the answer would reach nobody.
            service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, read->transfer, result);
        }
    }
    // A failed read leaves nothing behind and has no completion, which is why read_counters does
    // not count it.
    if (TARN_FAILED(result)) {
        free_read(env, read);
    }
    return result;
}

// One read of the batch has ended (or was never queued); the last one ends the pass.
void read_done(TARN_ENV* env, DiagBatch* batch)
{
    // With three slaves of which one could not be queued, queued is 1 + 2 = 3: the loop's own call
    // makes done 1, and the two completions bring it to 3, where the batch ends.
    if (++batch->done < batch->queued) {
        return;
    }
    // Taken out first, since the batch is freed before the pass is finished.
    DiagState* self = batch->state;
    env_free(env, batch);
    finish_pass(env, self, TARN_S_OK);
}

TARN_RESULT task_counters_read(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* read = reinterpret_cast<DiagRead*>(argument);
    DiagBatch* batch = read->batch;
    DiagState* self = batch->state;
    // The result that stands if there is no transfer to ask.
    TARN_RESULT result = TARN_E_FRAME_RECEIVE;
    if (read->transfer != nullptr) {
        asyncreq_get_result(read->transfer, &result);
    }
    // Only command and transfer go here. The counter value and the registers lie in the batch and
    // stay readable until read_done.
    free_read(env, read);
    if (TARN_SUCCEEDED(result) && read->wkc != 0) {
        const DiagLive<DiagSlave> live(&self->live);
        // The generation is compared while the records are held, so no unload can come between the
        // check and the write. An answer for an older configuration is dropped, and a failed read
        // leaves the last counters in the image.
        if (live.get() != nullptr && self->generation == batch->generation &&
            read->index < self->count) {
            diag_block_write(env, &self->block, live.get()[read->index].ports_info,
                             read->registers);
        }
    }
    read_done(env, batch);
    return TARN_S_OK;
}

// Queues the counter reads of every slave; the pass ends with the last.
void read_counters(TARN_ENV* env, DiagState* self, const DiagSlave* slaves, std::uint16_t count)
{
    // On the heap, because the answers arrive long after the pass has returned. The slave records
    // are used only during this call, while the caller holds them; later the reads go by index.
    auto* batch = static_cast<DiagBatch*>(
        env_alloc_zeroed(env, sizeof(DiagBatch) + sizeof(DiagRead) * count));
    if (batch == nullptr) {
        finish_pass(env, self, TARN_E_NO_MEMORY);
        return;
    }
    batch->state = self;
    batch->generation = self->generation;
    // Counted before any is queued: a read that completes at once does not end the pass.
    batch->queued = 1;
    for (std::uint16_t i = 0; i < count && self->abort == 0; ++i) {
        DiagRead* read = &batch->reads[i];
        read->batch = batch;
        read->index = i;
        // A slave that is not on the bus is left out without failing the pass.
        if (TARN_SUCCEEDED(queue_read(env, slaves[i].address, read))) {
            ++batch->queued;
        }
    }
    // Gives back the loop's own count. If no read was queued, this ends the pass at once;
    // otherwise the last answer does.
    read_done(env, batch);
}

TARN_RESULT task_pass(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    DiagState* self = state_of(context);
    // The part before this one has ended: its request is handed on.
    TARN_ASYNC_REQUEST* parent = self->parent;
    // Cleared before the request is fired, as it may release itself then; its result has to be
    // read before that too.
    self->parent = nullptr;
    TARN_RESULT before = TARN_S_OK;
    if (parent != nullptr) {
        asyncreq_get_result(parent, &before);
        asyncreq_fire_completion(env, parent);
    }
    // The words are refreshed also after a part before that failed (a slave refused its state,
    // say); the run ends with that failure.
    self->before = before;
    // The abort shows up as the result only if the part before succeeded; its failure would take
    // precedence in finish_pass.
    if (self->abort != 0) {
        finish_pass(env, self, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    // Held to the end of the function, so that the records cannot be freed while the words are
    // written and the reads queued.
    const DiagLive<DiagSlave> live(&self->live);
    DiagSlave* slaves = live.get();
    // Without a configuration the loop does nothing, and the pass still ends properly below.
    const std::uint16_t count = slaves != nullptr ? self->count : 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        slaves[i].word = slave_word(env, i);
        std::uint8_t bytes[4];
        tarn::base::store_u32(bytes, slaves[i].word);
        diag_block_write(env, &self->block, slaves[i].word_info, bytes);
    }
    // With counters to read the pass stays open and is finished by the last read; without them it
    // ends here. Both must not happen.
    if (self->counters != 0 && count != 0) {
        read_counters(env, self, slaves, count);
        return TARN_S_OK;
    }
    finish_pass(env, self, TARN_S_OK);
    return TARN_S_OK;
}

// The completion of the pass request: firing it releases it, so whoever takes it out of the chain
// need not know who made it.
TARN_RESULT release_request(TARN_ENV* env, std::uintptr_t context)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

// Puts a pass behind the work that the recovery has already started. The new request replaces the
// one in *chain, and the old one becomes the parent that the pass waits for and passes on.
TARN_RESULT on_autorecovery_start(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** chain)
{
    DiagState* self = state_of(context);
    if (chain == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (self == nullptr || self->pass != nullptr) {
        return TARN_S_OK; // the pass before is still reading
    }
    TARN_ASYNC_REQUEST* pass = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &pass);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The request carries its own address, so that its completion can release it. Until this has
    // succeeded it has to be released by hand.
    result = asyncreq_set_completion(pass, release_request, reinterpret_cast<std::uintptr_t>(pass),
                                     nullptr);
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ASYNCREQ_RELEASE, pass);
        return result;
    }
    // An abort concerns the pass it came in; a new one starts without it.
    self->abort = 0;
    self->pass = pass;
    TARN_ASYNC_REQUEST* before = *chain;
    *chain = pass;
    if (before != nullptr) {
        // Set before the task is queued, because task_pass looks for the parent here.
        self->parent = before;
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, before, &kPassDesc, std::uintptr_t{0});
        if (TARN_SUCCEEDED(result)) {
            return TARN_S_PENDING;
        }
        // Puts the chain back as it was, so that the caller keeps the request it had, and clears
        // pass so that the next beat can try again.
        self->parent = nullptr;
        *chain = before;
        self->pass = nullptr;
        service_call(env, SVC_ASYNCREQ_RELEASE, pass);
        return result;
    }
    // With nothing to wait for the pass runs right here and may have ended already on return. The
    // caller is still told pending, since the outcome is in the request in *chain.
    task_pass(TARN_S_OK, env, context, 0);
    return TARN_S_PENDING;
}

TARN_RESULT on_autorecovery_abort(TARN_ENV*, void* context)
{
    DiagState* self = state_of(context);
    if (self != nullptr) {
        // Only a mark: a pass that has not begun its words ends with the abort, and reads already
        // on their way run to their completion.
        self->abort = 1;
    }
    return TARN_S_OK;
}

// ---- the configuration load and unload (master environment) ---------------------------------

TARN_RESULT release(TARN_ENV* env, DiagState* self, TARN_SYNC_QUEUE* queue)
{
    // Must come first: it waits until no WORK task holds the records, and only then may the
    // writer, the buffer and the records go.
    diag_live_withdraw(&self->live);
    self->loaded = 0;
    const TARN_RESULT result = diag_block_release(env, queue, &self->block);
    env_free(env, self->slaves);
    self->slaves = nullptr;
    self->count = 0;
    // Emptied so that no later write or read uses a place from the configuration that has gone.
    self->master_info = {};
    return result;
}

// The module's variables one at a time: the master's word, then per slave its word and (with
// the counters) its Ports.
TARN_RESULT variable_at(TARN_ENV* env, void* context, std::size_t index,
                        TARN_DIAG_VARIABLE* variable, char* name)
{
    DiagState* self = state_of(context);
    if (index == 0) {
        std::snprintf(name, TARN_DIAG_NAME_SIZE, "%s", "Master.InfoData.Diagnostics");
        *variable = {TARN_DATA_TYPE_UDINT, 32, &self->master_info};
        return TARN_S_OK;
    }
    // With counters the indexes run word, Ports, word, Ports after the master's 0. Index 4 gives
    // slave (4 - 1) / 2 = 1 and remainder 1, so the Ports of slave 1; without counters index 4 is
    // the word of slave 3.
    const std::size_t per_slave = self->counters != 0 ? 2 : 1;
    const auto slave_index = static_cast<std::uint16_t>((index - 1) / per_slave);
    DiagSlave& slave = self->slaves[slave_index];
    const bool ports = (index - 1) % per_slave == 1;
    const TARN_RESULT result = service_call(env, SVC_PIVARS_MAKE_SLAVE_NAME, slave.address, name,
                                            static_cast<std::uint32_t>(TARN_DIAG_NAME_SIZE),
                                            ports ? ".InfoData.Ports" : ".InfoData.Diagnostics");
    if (TARN_FAILED(result)) {
        // Reported here with the slave's index, which diag_block_publish does not know.
        raise(env, kEventName, slave_index, result);
        return result;
    }
    *variable =
        ports ? TARN_DIAG_VARIABLE{TARN_DATA_TYPE_UNKNOWN, kCounterBytes * 8, &slave.ports_info}
              : TARN_DIAG_VARIABLE{TARN_DATA_TYPE_UDINT, 32, &slave.word_info};
    return TARN_S_OK;
}

// Builds the records and their variables but publishes nothing. On a failure it returns with
// whatever was made up to then, and on_config_load cleans up.
TARN_RESULT load(TARN_ENV* env, DiagState* self, TARN_SYNC_QUEUE* queue)
{
    std::uint16_t count = 0;
    TARN_RESULT result = service_call(env, SVC_SLAVE_GET_COUNT, &count);
    if (TARN_FAILED(result)) {
        raise(env, kEventSlaveCount, result);
        return result;
    }
    // At least one record: the WORK executor takes a live configuration by its records.
    self->slaves = static_cast<DiagSlave*>(
        env_alloc_zeroed(env, sizeof(DiagSlave) * (count != 0 ? count : 1)));
    if (self->slaves == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    self->count = count;
    for (std::uint16_t i = 0; i < count; ++i) {
        DiagSlave* slave = &self->slaves[i];
        // Written to the image below as well, so that an export that comes before the first pass
        // does not show a slave as healthy.
        slave->word = TARN_SLAVE_DIAG_NOT_FOUND; // until the first pass
        result = service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, i, &slave->address);
        if (TARN_FAILED(result)) {
            raise(env, kEventAddress, i, result);
            return result;
        }
    }
    // Must agree with the way variable_at divides the indexes: 3 slaves with counters make 1 + 3 *
    // 2 = 7, without them 4.
    const std::size_t variables = 1 + std::size_t{count} * (self->counters != 0 ? 2 : 1);
    result = diag_block_publish(env, queue, &self->block, TARN_PI_AREA_INPUTS, variable_at, self,
                                variables, kEventVariables);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The words as they stand: the master's, and every slave not found until the first pass.
    std::uint8_t bytes[4];
    tarn::base::store_u32(bytes, 0);
    diag_block_write(env, &self->block, self->master_info, bytes);
    for (std::uint16_t i = 0; i < count; ++i) {
        tarn::base::store_u32(bytes, self->slaves[i].word);
        diag_block_write(env, &self->block, self->slaves[i].word_info, bytes);
    }
    return TARN_S_OK;
}

TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST**)
{
    DiagState* self = state_of(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    // Looks at the writer and the block as well as at loaded, since publishing over either would
    // lose it without freeing it.
    if (self->loaded != 0 || self->block.writer != nullptr || self->block.offset >= 0) {
        (void)release(env, self, queue); // a load without the unload before it
    }
    const TARN_RESULT result = load(env, self, queue);
    if (TARN_FAILED(result)) {
        (void)release(env, self, queue);
        return result;
    }
    self->loaded = 1;
    // Counted up before the records are published, so that a late read from the former
    // configuration can never find new records under its old number.
    ++self->generation;
    diag_live_publish(&self->live, self->slaves);
    return TARN_S_OK;
}

TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST**)
{
    DiagState* self = state_of(context);
    // After a failed load everything has been released already, and there is nothing to do.
    if (self == nullptr || (self->loaded == 0 && self->block.offset < 0)) {
        return TARN_S_OK;
    }
    return release(env, self, queue);
}

// ---- the exports' services (master environment) ------------------------------------------------

// Posts the task to WORK with the record and waits for it to have run.
TARN_RESULT wait_for_work(TARN_ENV* env, const TARN_TASK_DESC& task, DiagWait* wait)
{
    // The wait record lies on the caller's stack and WORK writes through it, so this may not
    // return while a posted task can still use it; that is why the wait has no time limit.
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &wait->request);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_TASK_POST, &task, reinterpret_cast<std::uintptr_t>(wait),
                          TARN_EXECUTOR_WORK);
    // A task that was not posted will never complete the request, so waiting for it would block
    // for good; only the request is released then.
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_WAIT, wait->request, kForever);
        service_call(env, SVC_ASYNCREQ_FIRE, wait->request);
    }
    service_call(env, SVC_ASYNCREQ_RELEASE, wait->request);
    wait->request = nullptr;
    return result;
}

bool user_holds_lock(TARN_ENV* env)
{
    std::uint8_t locked = 0;
    // If the query fails, the lock counts as not held.
    return TARN_SUCCEEDED(service_call(env, SVC_USERS_IS_LOCKED, &locked)) && locked == 1;
}

// The master word as read, with bit 8 for a user's lock; the latched bits are cleared on WORK
// before this returns.
TARN_RESULT read_master(TARN_ENV* env, DiagState* self, std::uint32_t* word)
{
    std::uint8_t bytes[4] = {};
    TARN_RESULT result = TARN_S_OK;
    // Without a configuration there is no variable to read, and the word is 0 apart from the lock
    // bit.
    if (self->loaded != 0) {
        result = diag_read(env, self->master_info, bytes, 4);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    std::uint32_t value = tarn::base::load_u32(bytes);
    // Added to the returned value only and never stored in the image, so it shows the lock at the
    // time of the call.
    if (user_holds_lock(env)) {
        value |= TARN_MASTER_DIAG_LOCKED;
    }
    // The caller gets the bits as they were before the clearing, so each read reports what was
    // latched since the one before. A failed clearing is returned as the result, with the word
    // still filled in.
    if (self->loaded != 0 && (value & kLatched) != 0) {
        DiagWait wait{nullptr, nullptr, self};
        result = wait_for_work(env, kClearLatchedDesc, &wait);
    }
    *word = value;
    return result;
}

// The slave module places the identity variables in a load of its own that may end after this
// module's: the variable is looked up when it is first read.
const TARN_PI_VARIABLE_INFO_EX& identity_of(TARN_ENV* env, DiagSlave& slave)
{
    // Size 0 means not found so far. A failed lookup leaves it at 0, so the next read tries again;
    // one that succeeded is kept until the unload.
    if (slave.identity_info.bit_size == 0) {
        char name[kNameSize];
        if (TARN_FAILED(service_call(env, SVC_PIVARS_MAKE_SLAVE_NAME, slave.address, name,
                                     static_cast<std::uint32_t>(kNameSize),
                                     ".InfoData.SlaveIdentity")) ||
            TARN_FAILED(service_call(env, SVC_PIVARS_GET_VARIABLE_EX,
                                     static_cast<const char*>(name), &slave.identity_info))) {
            slave.identity_info = {}; // read as zeros
        }
    }
    return slave.identity_info;
}

TARN_RESULT read_slave(TARN_ENV* env, const DiagState* self, std::uint16_t index,
                       std::uint32_t* word, TARN_SLAVE_IDENTITY* identity, std::uint8_t* registers)
{
    DiagSlave& slave = self->slaves[index];
    std::uint8_t bytes[4] = {};
    const TARN_RESULT result = diag_read(env, slave.word_info, bytes, 4);
    if (TARN_FAILED(result)) {
        return result;
    }
    *word = tarn::base::load_u32(bytes);
    std::uint8_t raw[16] = {};
    // The identity is extra information: if it cannot be read it is given as zeros, and the
    // slave's word still counts.
    if (TARN_FAILED(diag_read(env, identity_of(env, slave), raw, 16))) {
        std::memset(raw, 0, sizeof(raw));
    }
    // Sixteen bytes hold four 32-bit values in a row: vendor, product, revision and serial number
    // at 0, 4, 8 and 12.
    identity->vendor_id = tarn::base::load_u32(raw);
    identity->product_code = tarn::base::load_u32(raw + 4);
    identity->revision_no = tarn::base::load_u32(raw + 8);
    identity->serial_no = tarn::base::load_u32(raw + 12);
    // With the counters switched off the caller's registers are left untouched; get passes them in
    // as zeros.
    if (registers != nullptr && self->counters != 0) {
        return diag_read(env, slave.ports_info, registers, kCounterBytes);
    }
    return TARN_S_OK;
}

TARN_RESULT get(TARN_ENV* env, void* context, TARN_MASTER_DIAGNOSTICS* master, std::uint16_t count,
                const std::uint16_t* slaves, TARN_SLAVE_DIAGNOSTICS* records)
{
    DiagState* self = state_of(context);
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (count != 0 && (slaves == nullptr || records == nullptr)) {
        return TARN_E_INVALID_POINTER;
    }
    // All records are cleared up front, so that a failure half way leaves zeros in those not
    // reached.
    for (std::uint16_t k = 0; k < count; ++k) {
        records[k] = {};
    }
    // Not being configured is reported at the end and stops nothing: the slave records are still
    // marked and the master's part is still filled.
    TARN_RESULT result = self->loaded != 0 ? TARN_S_OK : TARN_E_NOT_CONFIGURED;
    for (std::uint16_t k = 0; k < count; ++k) {
        const std::uint16_t i = slaves[k];
        // An unknown index marks only its own record and does not fail the call, so one list may
        // mix known and unknown slaves.
        if (self->loaded == 0 || i >= self->count) {
            records[k].diagnostics = TARN_SLAVE_DIAG_NOT_CONFIGURED;
            continue;
        }
        std::uint8_t registers[kCounterBytes] = {};
        const TARN_RESULT read =
            read_slave(env, self, i, &records[k].diagnostics, &records[k].identity, registers);
        if (TARN_FAILED(read)) {
            return read;
        }
        // Turns the register image into the fields per port; with the counters off these become
        // zeros.
        diagnostics_spread_counters(registers, &records[k]);
    }
    if (master != nullptr) {
        // Also covers the line fields, which stay 0 if the lines are not asked for because nothing
        // is loaded.
        std::memset(master, 0, sizeof(*master));
        const TARN_RESULT read = read_master(env, self, &master->diagnostics);
        if (TARN_FAILED(read)) {
            return read;
        }
        if (self->loaded != 0) {
            DiagWait wait{nullptr, master, self};
            (void)wait_for_work(env, kGetLinesDesc, &wait); // no error of the lines is reported
        }
    }
    return result;
}

// The smaller export: words and identities without counters and lines. Unlike get it does not
// clear its outputs first, so a caller sees its own values in entries that are not filled.
TARN_RESULT get_slave_states(TARN_ENV* env, void* context, std::uint32_t* master,
                             std::uint16_t count, const std::uint16_t* slaves,
                             std::uint32_t* states, TARN_SLAVE_IDENTITY* identities)
{
    DiagState* self = state_of(context);
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (count != 0 && (slaves == nullptr || states == nullptr || identities == nullptr)) {
        return TARN_E_INVALID_POINTER;
    }
    for (std::uint16_t k = 0; self->loaded != 0 && k < count; ++k) {
        const std::uint16_t i = slaves[k];
        // Skipped: states[k] and identities[k] stay as the caller passed them.
        if (i >= self->count) {
            continue;
        }
        const TARN_RESULT read = read_slave(env, self, i, &states[k], &identities[k], nullptr);
        if (TARN_FAILED(read)) {
            return read;
        }
    }
    if (master != nullptr) {
        const TARN_RESULT read = read_master(env, self, master);
        if (TARN_FAILED(read)) {
            return read;
        }
    }
    return self->loaded != 0 ? TARN_S_OK : TARN_E_NOT_CONFIGURED;
}

bool low_byte_is(const TARN_EVENT& event, std::uint32_t value)
{
    // Only the low byte of p1 carries the state that the events report; the upper bits are
    // ignored.
    return (event.p1 & 0xFFu) == value;
}

std::uint32_t with_bit(std::uint32_t word, std::uint32_t bit, bool set)
{
    return set ? (word | bit) : (word & ~bit);
}

} // namespace

// Works out the next master word from the last one and an event, without touching any state, so it
// can be called without a master. *applies tells an event that concerns the word from one that
// does not, even when the value comes out the same. A link event with 0 in the low byte of p1 sets
// the link-down bit, and a later one with 1 takes it away.
std::uint32_t diagnostics_master_word(std::uint32_t word, const TARN_EVENT& event,
                                      std::uint8_t write_only, bool* applies)
{
    *applies = true;
    const TARN_EVENT_CODE code = event.code & kCodeMask;
    // No event takes this bit away again, unlike the ones below, which follow the state in p1.
    if (code == (kParseError & kCodeMask)) {
        return word | TARN_MASTER_DIAG_PARSE_ERROR;
    }
    if (code == (kLinkStatus & kCodeMask)) {
        return with_bit(word, TARN_MASTER_DIAG_LINK_DOWN, low_byte_is(event, 0));
    }
    if (code == (kConfigurationValid & kCodeMask)) {
        return with_bit(word, TARN_MASTER_DIAG_INVALID_CONFIG, low_byte_is(event, 0));
    }
    if (code == (kS2sTimeout & kCodeMask)) {
        return with_bit(word, TARN_MASTER_DIAG_S2S_TIMEOUT, low_byte_is(event, 1));
    }
    if (code == (kDefaultValues & kCodeMask)) {
        return with_bit(word, TARN_MASTER_DIAG_DEFAULT_VALUES, low_byte_is(event, 1));
    }
    if (code == (kWatchdog & kCodeMask)) {
        return with_bit(word, TARN_MASTER_DIAG_WATCHDOG, low_byte_is(event, 1));
    }
    // Only the "Done update cyclic" events of cyclic task 0, whole codes, while that task has
    // write-only commands.
    if ((event.code == kUpdateFailed || event.code == kUpdateDone) && write_only != 0) {
        return with_bit(word, TARN_MASTER_DIAG_CYCLIC_OUTPUTS, event.code == kUpdateFailed);
    }
    *applies = false;
    return word;
}

// Sorts the 20 bytes from 0x0300 on by port. For port 2 the values come from bytes 5, 4 and 0x12,
// and the forwarded errors from byte 0x0A. Error and invalid-frame counters lie in pairs, the
// others one byte per port, and bytes 0x0C to 0x0F are not used. The input must hold all 20 bytes,
// as port 3 reads byte 0x13.
void diagnostics_spread_counters(const std::uint8_t* registers, TARN_SLAVE_DIAGNOSTICS* record)
{
    for (std::uint32_t n = 0; n < 4; ++n) {
        record->ports[n][0] = registers[1 + 2 * n];           // RX error, 0x0301 + 2n
        record->ports[n][1] = registers[2 * n];               // invalid frame, 0x0300 + 2n
        record->ports[n][2] = registers[0x10 + n];            // lost link, 0x0310 + n
        record->forwarded_rx_errors[n] = registers[0x08 + n]; // 0x0308 + n
    }
}

TARN_RESULT diagnostics_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_DIAGNOSTICS, kRegistrations,
                                  std::size(kRegistrations));
}
