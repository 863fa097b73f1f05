// The CoE emergency module (module 0x31): the emergency events and the per-slave queues behind
// TarnGetSlaveEmgMessagesCount and TarnGetSlaveNextEmgMessage.
//
// The queues come from the ENI (one per slave whose mailbox names "CoE"). Every emergency that
// SVC_COE_EMERGENCY_RAISE raises as an event is stored in its slave's queue as the event carries
// it, and a task on RT stamps it with the master's local time. The set-up of an event client
// that would take them from the event handler instead (its tasks stay registered) is not run:
// its detach held the master's teardown. The queues are shared by the raise on WORK, the stamp
// on RT and the exports, so they are guarded by the module's critical section; a full queue
// keeps its messages and counts the ones it drops.
#include "protocols/coe/coe_emergency.h"

#include "base/byteorder.h"
#include "core/env/env_services.h"
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "core/ini/ini_services.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "mailbox/machine/mailbox_services.h"
#include "master/ready/master_step.h"
#include "master/systime/systime_services.h"
#include "master/xml/xml_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn_coe.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_result.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Marks a slot that has no time stamp. store writes it, time_done replaces it with the local time,
// and get_next tests for it to tell a message that can be delivered from one whose stamp is still
// pending or has failed.
constexpr std::uint64_t kTimeUnknown = ~std::uint64_t{0};

struct EmgQueue;

// One stored emergency, unpacked from the event's two parameters. The five data bytes are put
// together from both: the first four come from p2 and the last from the low byte of p1.
struct EmgSlot {
    std::uint16_t error_code;
    std::uint8_t error_register;
    std::uint8_t data[5];
    std::uint64_t time; // all ones while not known
};

// A ring of emergencies for one slave. It carries two keys because the two sides name the slave
// differently: an emergency arrives with the station address, while the exports ask by slave
// index. Only the slots from head on, queued of them, hold messages.
struct EmgQueue {
    std::uint16_t station;
    std::uint16_t slave_index;
    EmgSlot* slots; // a ring of the queue length
    // Messages held, stamped or not. The next free slot is (head + queued) % length, so this count
    // and head together describe the ring; there is no separate tail to keep in step.
    std::uint32_t queued;
    // How many of the queued messages have their time stamp. get_count reports this number, not
    // queued, so a message stays invisible to the caller until RT has stamped it.
    std::uint32_t ready;
    // The slot of the oldest message. It moves forward when a message is removed, when the stamp
    // of the head message fails, and when get_next passes over an unstamped message.
    std::uint32_t head;
    std::uint32_t dropped; // emergencies a full queue could not take
};

struct EmgState;

// One delivery node's buffer: the event handler writes the event into its first 16 bytes.
struct EmgDelivery {
    // Must stay the first member: the buffer's address is the task argument, and the event is
    // written at its start.
    TARN_EVENT event;
    EmgState* state;
};

// The module's state, one block for each master. The lock guards the queue array, its count, the
// generation and the contents of the rings. The client, the walk and the detaching flag belong to
// the client's steps and are used without it.
struct EmgState {
    TARN_ENV* env;
    TARN_CRITICAL_SECTION* lock;
    EmgQueue* queues;
    std::uint32_t queue_count;
    std::uint32_t length;     // "mailbox.coe.emergency.maxmessagescount"
    std::uint32_t generation; // changes when the queues go, so that late stamps are dropped
    TARN_EVENT_CLIENT* client;
    // The attach or detach in progress. It is set before client_check is added to the request,
    // because that task takes the result from here and clears the field.
    TARN_ASYNC_REQUEST* walk;
    TARN_ASYNC_REQUEST* step_request; // the configuration load's, unload's or shutdown's
    std::uint8_t detaching;           // a detach has been handed over and not ended
    EmgDelivery* deliveries;
    std::uint32_t delivery_count;
};

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block);
void state_fini(TARN_ENV* env, void* block);
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT on_element_text(TARN_ENV* env, void* context);
TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request);
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request);
TARN_RESULT load_job(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT unload_job(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT emergency_raise(TARN_ENV* env, void* context, std::uint16_t station,
                            const std::uint8_t* bytes);
TARN_RESULT get_count(TARN_ENV* env, void* context, std::uint16_t slave, std::uint16_t* count);
TARN_RESULT get_next(TARN_ENV* env, void* context, std::uint16_t slave, std::uint8_t remove,
                     std::uint16_t* error_code, std::uint8_t* data, std::uint64_t* time);
TARN_RESULT on_event(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT client_init(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT client_detach(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TARN_RESULT client_check(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);
TARN_RESULT time_done(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
const void* param_owner(TARN_ENV* env, void* context);

// Unpacks the event in the layout emergency_raise packs it. With p1 = 0x81101105 the text shows
// error code 33040 (0x8110) and error register 17 (0x11), both in decimal; the low byte 0x05 is a
// data byte and is left out.
int emergency_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Mailbox CoE Emergency for slave %u: error code %u, error register %u",
                         static_cast<unsigned>(e.code & 0xFFFFu), static_cast<unsigned>(e.p1 >> 16),
                         static_cast<unsigned>((e.p1 >> 8) & 0xFFu));
}
constexpr TarnEventText kTexts[] = {
    {TARN_EVT_COE_EMERGENCY_INIT_FAILED, "MailboxCoE: CoE emergency initialization error 0x%04X"},
    // Every information event of the module: the message index is the station address.
    {TARN_EVT_COE_EMERGENCY, nullptr, emergency_text, 0xF7FF0000u},
};

// The owner is the pointer that param_owner returns and must therefore be an EmgState. The text
// shows the length in force, which is 0 after a configuration load has switched the queues off.
void length_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const EmgState*>(owner)->length);
}
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"mailbox.coe.emergency.maxmessagescount", "CoE mailbox max emergency messages.", length_text},
};
using Params = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

constexpr TARN_TASK_DESC kOnEventDesc = {TARN_EXECUTOR_SYNQ, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_COE_EMERGENCY_ON_EVENT.id};
constexpr TARN_TASK_DESC kInitDesc = {TARN_EXECUTOR_SYNQ, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_COE_EMERGENCY_CLIENT_INIT.id};
constexpr TARN_TASK_DESC kDetachDesc = {TARN_EXECUTOR_SYNQ, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_COE_EMERGENCY_CLIENT_DETACH.id};
constexpr TARN_TASK_DESC kCheckDesc = {TARN_EXECUTOR_SYNQ, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_COE_EMERGENCY_CLIENT_CHECK.id};
// The unload step's body runs where the chain's queue is run.
constexpr TARN_TASK_DESC kUnloadJobDesc = {0xFFFF0000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_COE_EMERGENCY_CONFIG_UNLOAD_JOB.id};
constexpr TARN_TASK_DESC kTimeDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_COE_EMERGENCY_TIME_DONE.id};

// An emergency can be raised from the master environment or from one of its executors. Only the
// master holds the state, so the handler finds it through master_of instead of relying on its
// context.
constexpr TARN_ENV_KIND_MASK kEverywhere = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_EXECUTORS;

// Ties each handler to the environments it runs in. The state is registered for the master alone,
// the client's tasks for SYNQ and the stamp for RT. A task's entry here must name the same
// executor that its descriptor posts to; moving one without the other leaves the task without a
// handler where it runs.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<EmgState>(TARN_ENV_KIND_MASTER, state_init, state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, on_element_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_EMERGENCY_CONFIG_LOAD_JOB, load_job>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_EMERGENCY_CONFIG_UNLOAD_JOB, unload_job>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Params::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Params::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Params::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Params::describe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_COE_EMERGENCY_RAISE, emergency_raise>(kEverywhere),
    registrar_implement<SVC_COE_EMERGENCY_GET_COUNT, get_count>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_EMERGENCY_GET_NEXT, get_next>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_EMERGENCY_ON_EVENT, on_event>(TARN_ENV_KIND_SYNQ),
    registrar_implement<SVC_COE_EMERGENCY_CLIENT_INIT, client_init>(TARN_ENV_KIND_SYNQ),
    registrar_implement<SVC_COE_EMERGENCY_CLIENT_DETACH, client_detach>(TARN_ENV_KIND_SYNQ),
    registrar_implement<SVC_COE_EMERGENCY_CLIENT_CHECK, client_check>(TARN_ENV_KIND_SYNQ),
    registrar_implement<SVC_COE_EMERGENCY_TIME_DONE, time_done>(TARN_ENV_KIND_RT),
};

EmgState* state_of(void* context)
{
    return static_cast<EmgState*>(context);
}

// Passes the hook's context through unchanged as the owner of the parameters, so that length_text
// can cast it back to the state.
const void* param_owner(TARN_ENV*, void* context)
{
    return context;
}

// Sets the default length and creates the lock. Without the lock the initialization fails, and
// state_fini uses the same null test to know that there is nothing to take down.
TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* block)
{
    EmgState* state = state_of(block);
    state->env = env;
    state->length = 64;
    TarnInitializeCriticalSection(&state->lock, "CoE emergency queues");
    return state->lock != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
}

// Frees every queue; the caller holds the lock.
void free_queues(TARN_ENV* env, EmgState* state)
{
    // The slot rings are separate allocations owned by their queue, so they go before the array
    // that points to them.
    for (std::uint32_t i = 0; i < state->queue_count; ++i) {
        if (state->queues[i].slots != nullptr) {
            env_free(env, state->queues[i].slots);
        }
    }
    if (state->queues != nullptr) {
        env_free(env, state->queues);
    }
    state->queues = nullptr;
    state->queue_count = 0;
    // Stamp tasks already posted to RT carry the old generation. Counting it up makes time_done
    // ignore them, even when a new configuration has put other queues at the same positions.
    ++state->generation;
}

void state_fini(TARN_ENV* env, void* block)
{
    EmgState* state = state_of(block);
    if (state->lock == nullptr) {
        return;
    }
    {
        // The guard has its own scope so that the critical section is left before it is deleted
        // below.
        const TarnCriticalSectionGuard guard(state->lock);
        free_queues(env, state);
    }
    if (state->deliveries != nullptr) {
        env_free(env, state->deliveries);
        state->deliveries = nullptr;
    }
    TarnDeleteCriticalSection(state->lock);
    state->lock = nullptr;
}

// Takes the queue length from the INI parameters when the master reads them.
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    EmgState* state = state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // Puts the default back before the variable is attached. This also ends the switched-off state
    // that on_config_load leaves when CoE is not supported.
    state->length = 64;
    // The variable is bound to the length field itself as a 4-byte INT32, so the field's width,
    // the type and the size given here have to change together.
    return service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                               "mailbox.coe.emergency.maxmessagescount", TARN_INI_TYPE_INT32,
                               static_cast<void*>(&state->length), std::uint32_t{4});
}

// ---- queues from the ENI ----------------------------------------------------------------------

EmgQueue* queue_by_station(EmgState* state, std::uint16_t station)
{
    // The caller holds the lock and may use the pointer only while holding it: on_element_text can
    // move the array when it grows, and free_queues frees it. The first match wins.
    for (std::uint32_t i = 0; i < state->queue_count; ++i) {
        if (state->queues[i].station == station) {
            return &state->queues[i];
        }
    }
    return nullptr;
}

EmgQueue* queue_by_index(EmgState* state, std::uint16_t slave)
{
    // The counterpart of queue_by_station for the exports, under the same rule that the caller
    // holds the lock for as long as it uses the queue.
    for (std::uint32_t i = 0; i < state->queue_count; ++i) {
        if (state->queues[i].slave_index == slave) {
            return &state->queues[i];
        }
    }
    return nullptr;
}

// Runs for element texts while the ENI is read and adds one queue when the text is the "CoE"
// protocol of a slave's mailbox. Other elements and other protocols return success, so that
// reading goes on. A length of 0 creates no queues at all.
TARN_RESULT on_element_text(TARN_ENV* env, void* context)
{
    EmgState* state = state_of(context);
    if (state == nullptr || state->length == 0) {
        return TARN_S_OK;
    }
    std::uint8_t is = 0;
    if (TARN_FAILED(service_call_upward(env, SVC_XML_PATH_IS,
                                        "EtherCATConfig/Config/Slave/Mailbox/Protocol", &is)) ||
        is == 0) {
        return TARN_S_OK;
    }
    // Just large enough for "CoE" and its terminating zero.
    char text[4] = {};
    std::uint32_t length = sizeof(text);
    TARN_RESULT result = service_call_upward(env, SVC_XML_GET_STRING, text, &length);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (std::strcmp(text, "CoE") != 0) {
        return TARN_S_OK;
    }
    std::uintptr_t slave = 0;
    std::uint16_t station = 0;
    std::uint16_t index = 0;
    // The level data is taken two levels above Protocol, past Mailbox, which is the Slave element.
    // Its value is used as the slave's handle, from which the station address and then the index
    // are looked up; both are needed as keys of the queue.
    result = service_call_upward(env, SVC_XML_GET_LEVEL_DATA, -2, &slave);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS_BY_HANDLE,
                              static_cast<TARN_SLAVE_HANDLE>(slave), &station);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SLAVE_GET_INDEX, station, &index);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    // Allocated and zeroed before the lock is taken, so that the lock covers only the growth of
    // the array. Until the queue is appended, this function owns the ring and has to free it on
    // failure.
    auto* slots = static_cast<EmgSlot*>(env_alloc_zeroed(env, sizeof(EmgSlot) * state->length));
    if (slots == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    const TarnCriticalSectionGuard guard(state->lock);
    // The reallocation works on a copy of the pointer, and the state takes the new block only on
    // success. The count is raised after that, so it does not cover an element that is not there.
    void* block = state->queues;
    if (TARN_FAILED(service_call(env, SVC_MEMORY_REALLOC,
                                 sizeof(EmgQueue) * (state->queue_count + 1), &block)) ||
        block == nullptr) {
        env_free(env, slots);
        return TARN_E_NO_MEMORY;
    }
    state->queues = static_cast<EmgQueue*>(block);
    EmgQueue& queue = state->queues[state->queue_count++];
    // Clears the new element, since the grown part of the array is not known to be zero; head,
    // queued, ready and dropped have to start at 0.
    queue = EmgQueue{};
    queue.station = station;
    queue.slave_index = index;
    queue.slots = slots;
    return TARN_S_OK;
}

// ---- the event client ---------------------------------------------------------------------------

TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request)
{
    EmgState* state = state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // Without CoE support in the mailbox, the queues built from the ENI are dropped and the length
    // becomes 0. From then on get_count answers success with a count of 0, get_next answers that
    // there are no more items, and store keeps nothing.
    if (TARN_FAILED(service_call(env, SVC_MAILBOX_IS_PROTOCOL_SUPPORTED, TARN_MAILBOX_TYPE{3}))) {
        // Off until the parameters are read again.
        const TarnCriticalSectionGuard guard(state->lock);
        free_queues(env, state);
        state->length = 0;
        return TARN_S_OK;
    }
    if (state->length == 0) {
        return TARN_S_OK;
    }
    // The queues take the emergencies as SVC_COE_EMERGENCY_RAISE raises them (the event
    // client of the load job is not set up: its detach could hold the master's teardown).
    (void)queue;
    (void)request;
    return TARN_S_OK;
}

// Ends the load step with the error of an earlier step, or passes the step's argument on to
// client_init on SYNQ, which then ends it. The outcome travels through master_step_finish, so the
// task itself returns success on each path.
TARN_RESULT load_job(TARN_RESULT previous, TARN_ENV* env, void*, std::uintptr_t argument)
{
    if (TARN_FAILED(previous)) {
        master_step_finish<EmgState>(env, argument, previous);
        return TARN_S_OK;
    }
    const TARN_RESULT posted =
        service_call(env, SVC_TASK_POST, &kInitDesc, argument, TARN_EXECUTOR_SYNQ);
    if (TARN_FAILED(posted)) {
        (void)service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVT_COE_EMERGENCY_INIT_FAILED,
                           std::uint32_t{posted}, 0u, 0u);
        // No client_init will run after a failed post, so the step has to be ended here or the
        // configuration load would keep waiting for it.
        master_step_finish<EmgState>(env, argument, posted);
    }
    return TARN_S_OK;
}

// The client goes (detached on SYNQ) before the queues are dropped or the master stops; one
// detach at a time (a teardown unloads the configuration behind the shutdown).
TARN_RESULT detach_client(TARN_ENV* env, EmgState* state, TARN_SYNC_QUEUE* queue,
                          TARN_ASYNC_REQUEST** request)
{
    if (state->client == nullptr || state->detaching != 0) {
        return TARN_S_OK;
    }
    // Pending means that the step ends later, in client_detach or client_check, which clear the
    // flag before they finish it. Any other answer leaves the flag at 0, so a later unload or
    // shutdown can try again.
    const TARN_RESULT result = master_step_hand_over(env, state, queue, request, kUnloadJobDesc);
    state->detaching = result == TARN_S_PENDING ? 1 : 0;
    return result;
}

// Frees the queues first and under the lock, so that an emergency raised during the detach finds
// no queue and a late stamp finds another generation. With no client the step is complete at once.
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request)
{
    EmgState* state = state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    {
        const TarnCriticalSectionGuard guard(state->lock);
        free_queues(env, state);
    }
    return detach_client(env, state, queue, request);
}

// Leaves the queues alone and only detaches the client; the queues go with the unload or in
// state_fini.
TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request)
{
    EmgState* state = state_of(context);
    return state != nullptr ? detach_client(env, state, queue, request) : TARN_S_OK;
}

TARN_RESULT unload_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // The teardown goes on whatever came before.
    master_step_post<EmgState>(env, argument, kDetachDesc, TARN_EXECUTOR_SYNQ);
    return TARN_S_OK;
}

// Hands the client a delivery node for the buffer; a node the client refuses is freed.
TARN_RESULT arm(TARN_ENV* env, EmgState* state, EmgDelivery* delivery)
{
    TARN_TASK_NODE* node = nullptr;
    // The buffer's address travels as the task argument, which is how on_event finds both the
    // event and the state. The buffer stays owned by the state's array, while the node passes to
    // the client once it is accepted.
    TARN_RESULT result =
        service_call(env, SVC_TASK_CREATE, &kOnEventDesc,
                     reinterpret_cast<std::uintptr_t>(delivery), &node, TARN_EXECUTOR_SYNQ);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, state->client, node);
    if (TARN_FAILED(result)) {
        (void)service_call(env, SVC_TASK_FREE_NODE, node);
    }
    return result;
}

void destroy_client(TARN_ENV* env, EmgState* state)
{
    if (state->client != nullptr) {
        (void)service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, state->client);
        state->client = nullptr;
    }
}

// Builds the event client in order: buffers, client, filter, capacity, one delivery node per
// buffer, then the attach. The first failure skips the remaining steps and reaches the common end,
// which destroys the client and finishes the step with the error.
TARN_RESULT client_init(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    EmgState* state = master_step_record<EmgState>(argument);
    if (state->client != nullptr || state->length == 0) {
        master_step_finish<EmgState>(env, argument, TARN_S_OK);
        return TARN_S_OK; // the client of an earlier load still stands
    }
    TARN_RESULT result = TARN_S_OK;
    // Buffers of the right number are used again. Otherwise they are replaced, from the
    // environment given to state_init rather than the SYNQ one this task runs in. The count is set
    // to 0 before the allocation, so that a failure does not leave a count for buffers that are
    // gone.
    if (state->delivery_count != state->length) {
        if (state->deliveries != nullptr) {
            env_free(state->env, state->deliveries);
        }
        state->delivery_count = 0;
        state->deliveries = static_cast<EmgDelivery*>(
            env_alloc_zeroed(state->env, sizeof(EmgDelivery) * state->length));
        if (state->deliveries == nullptr) {
            result = TARN_E_NO_MEMORY;
        } else {
            state->delivery_count = state->length;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_CREATE_CLIENT,
                              static_cast<TARN_SYNC_QUEUE*>(nullptr), &state->client);
        if (TARN_FAILED(result)) {
            state->client = nullptr;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        // Every information event of the module, whatever its message index.
        result = service_call(env, SVC_EVENTHANDLER_ADD_FILTER, state->client,
                              TARN_EVENT_CODE{TARN_EVT_COE_EMERGENCY}, 0xF7FF0000u);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_SET_CAPACITY, state->client, state->length);
    }
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < state->delivery_count; ++i) {
        state->deliveries[i].state = state;
        result = arm(env, state, &state->deliveries[i]);
    }
    if (TARN_SUCCEEDED(result)) {
        TARN_ASYNC_REQUEST* walk = nullptr;
        result = service_call(env, SVC_EVENTHANDLER_ATTACH_ASYNC, &state->client,
                              static_cast<TARN_SYNC_QUEUE*>(nullptr), &walk);
        if (result == TARN_S_PENDING && walk != nullptr) {
            // Stored before the task is added, because client_check reads the walk from the state.
            // That task then ends the load step; this function must not finish it as well.
            state->walk = walk;
            result = service_call(env, SVC_ASYNCREQ_ADD_TASK, walk, &kCheckDesc, argument);
            if (TARN_FAILED(result)) {
                // The attach goes on alone.
                state->walk = nullptr;
                asyncreq_fire_completion(env, walk);
                master_step_finish<EmgState>(env, argument, TARN_S_OK);
            }
            return TARN_S_OK;
        }
        // Success without a pending request is treated as an error here: there would be no walk to
        // hang client_check on and nothing to end the step later.
        if (TARN_SUCCEEDED(result)) {
            result = TARN_E_GENERAL;
        }
    }
    destroy_client(env, state);
    master_step_finish<EmgState>(env, argument, result);
    return TARN_S_OK;
}

// Ends the step by one of three ways: at once when there is no client, through client_check when
// the detach is pending, or at the bottom after destroying the client directly. The flag is
// cleared before the step is finished, so that whatever the finish sets going can start a detach
// of its own.
TARN_RESULT client_detach(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    EmgState* state = master_step_record<EmgState>(argument);
    if (state->client == nullptr) {
        state->detaching = 0;
        master_step_finish<EmgState>(env, argument, TARN_S_OK);
        return TARN_S_OK;
    }
    TARN_ASYNC_REQUEST* walk = nullptr;
    const TARN_RESULT result = service_call(env, SVC_EVENTHANDLER_DETACH_ASYNC, &state->client,
                                            static_cast<TARN_SYNC_QUEUE*>(nullptr), &walk);
    if (result == TARN_S_PENDING && walk != nullptr) {
        state->walk = walk;
        if (TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, walk, &kCheckDesc, argument))) {
            return TARN_S_OK;
        }
        state->walk = nullptr;
        asyncreq_fire_completion(env, walk);
    }
    // Idle already (or the detach could not start): the client goes now.
    destroy_client(env, state);
    state->detaching = 0;
    master_step_finish<EmgState>(env, argument, TARN_S_OK);
    return TARN_S_OK;
}

// After an attach or a detach: a client that is idle again is destroyed.
TARN_RESULT client_check(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    EmgState* state = master_step_record<EmgState>(argument);
    TARN_RESULT walked = TARN_S_OK;
    // The result is read before the completion is fired and the pointer cleared; it is the result
    // the step is finished with below.
    if (state->walk != nullptr) {
        asyncreq_get_result(state->walk, &walked);
        asyncreq_fire_completion(env, state->walk);
        state->walk = nullptr;
    }
    if (state->client == nullptr) {
        state->detaching = 0;
        master_step_finish<EmgState>(env, argument, walked);
        return TARN_S_OK;
    }
    std::uint32_t status = 0;
    TARN_RESULT last = TARN_S_OK;
    // The client is destroyed only when its status can be read and shows it idle. After a
    // successful attach it is left standing.
    if (TARN_SUCCEEDED(
            service_call(env, SVC_EVENTHANDLER_GET_STATUS, state->client, &status, &last)) &&
        (status & 0x08u) != 0) {
        destroy_client(env, state);
    }
    state->detaching = 0;
    master_step_finish<EmgState>(env, argument, walked);
    return TARN_S_OK;
}

// ---- emergencies --------------------------------------------------------------------------------

// The stamp task's argument: which slot of which queue, of which set of queues.
std::uintptr_t stamp_argument(const EmgState* state, std::uint32_t queue, std::uint32_t slot)
{
    // Packs the generation into the upper 32 bits, the queue's position into the next 16 and the
    // slot into the lowest 16. Generation 1, queue 2 and slot 5 give 0x0000000100020005. Each of
    // the two positions has to fit into 16 bits, since time_done masks them to that width.
    return static_cast<std::uintptr_t>(std::uint64_t{state->generation} << 32 | queue << 16 | slot);
}

// Stores an emergency's event in its slave's queue and asks RT for its time stamp; a full queue
// keeps its messages and counts the new one as dropped.
void store(TARN_ENV* env, EmgState* state, const TARN_EVENT& event)
{
    if (state == nullptr || state->lock == nullptr) {
        return;
    }
    bool stamp = false;
    std::uintptr_t stamped = 0;
    // The event code is the module's base code plus the station address, so the low 16 bits give
    // the station back.
    const auto station = static_cast<std::uint16_t>(event.code & 0xFFFFu);
    {
        const TarnCriticalSectionGuard guard(state->lock);
        EmgQueue* queue = queue_by_station(state, station);
        if (queue != nullptr && state->length != 0) {
            if (queue->queued < state->length) {
                // The first free slot behind the newest message. With a length of 64, head 62 and
                // 3 queued, the new message goes to slot (62 + 3) % 64 = 1. The modulus has to be
                // the length the ring was allocated with.
                const std::uint32_t at = (queue->head + queue->queued) % state->length;
                EmgSlot& slot = queue->slots[at];
                slot.error_code = static_cast<std::uint16_t>(event.p1 >> 16);
                slot.error_register = static_cast<std::uint8_t>(event.p1 >> 8);
                tarn::base::store_u32(slot.data, event.p2);
                slot.data[4] = static_cast<std::uint8_t>(event.p1);
                // Set before the message is counted, so that get_next cannot take the stamp of an
                // earlier message in this slot for the new one's.
                slot.time = kTimeUnknown;
                ++queue->queued;
                stamp = true;
                stamped =
                    stamp_argument(state, static_cast<std::uint32_t>(queue - state->queues), at);
            } else {
                ++queue->dropped;
            }
        }
    }
    // The master's local time is RT's; a stamp that cannot be asked for drops the message.
    if (stamp &&
        TARN_FAILED(service_call(env, SVC_TASK_POST, &kTimeDesc, stamped, TARN_EXECUTOR_RT))) {
        const TarnCriticalSectionGuard guard(state->lock);
        // Looked up again because the lock was free in between: the array may have moved or the
        // queues may have been dropped by an unload.
        EmgQueue* queue = queue_by_station(state, station);
        if (queue != nullptr && queue->queued != 0) {
            --queue->queued;
        }
    }
}

// The master's state from any environment of the master.
EmgState* master_of(TARN_ENV* env, void* context)
{
    // In the master environment the context is the state itself. Elsewhere the parent environment
    // is asked for the module's context. When neither yields a state, null is returned and store
    // does nothing, although the event has been raised.
    if (context != nullptr) {
        return state_of(context);
    }
    TARN_MODULE_CONTEXT found = nullptr;
    return env->parent != nullptr &&
                   TARN_SUCCEEDED(service_call(env->parent, SVC_REGISTRAR_GET_MODULE_CONTEXT,
                                               TARN_MODULE_COE_EMERGENCY, &found))
               ? state_of(found)
               : nullptr;
}

// Reads exactly 8 bytes: the error code in bytes 0 and 1, the error register in byte 2 and five
// data bytes from byte 3 on. A null pointer is ignored with success. The event goes out first,
// then the same values are stored for the exports.
TARN_RESULT emergency_raise(TARN_ENV* env, void* context, std::uint16_t station,
                            const std::uint8_t* bytes)
{
    if (bytes == nullptr) {
        return TARN_S_OK;
    }
    // Error code 0x8110, register 0x11 and last data byte 0x05 give p1 = 0x81101105. Data bytes 3
    // to 6 go into p2, so the whole emergency fits into two parameters.
    const std::uint32_t p1 =
        std::uint32_t{tarn::base::load_u16(bytes)} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[7];
    const std::uint32_t p2 = tarn::base::load_u32(bytes + 3);
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVT_COE_EMERGENCY + station, p1, p2, 0u);
    store(env, master_of(env, context), TARN_EVENT{TARN_EVT_COE_EMERGENCY + station, p1, p2, 0u});
    return TARN_S_OK;
}

TARN_RESULT on_event(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* delivery = reinterpret_cast<EmgDelivery*>(argument);
    EmgState* state = delivery->state;
    // The event is copied into the queue before the buffer is handed back to the client, because
    // the next delivery overwrites it.
    store(env, state, delivery->event);
    if (state->client != nullptr) {
        (void)arm(env, state, delivery);
    }
    return TARN_S_OK;
}

// Runs on RT and completes the message that store queued. The time is read before the lock is
// taken; the argument is then checked against the current queues, since they may have been
// replaced while the task waited.
TARN_RESULT time_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    EmgState* state = state_of(context);
    const auto word = static_cast<std::uint64_t>(argument);
    std::uint64_t now = 0;
    const TARN_RESULT result = service_call(env, SVC_SYSTIME_GET_LOCAL_TIME, &now);
    const TarnCriticalSectionGuard guard(state->lock);
    const auto queue_at = static_cast<std::uint32_t>((word >> 16) & 0xFFFFu);
    const auto slot_at = static_cast<std::uint32_t>(word & 0xFFFFu);
    if (static_cast<std::uint32_t>(word >> 32) != state->generation ||
        queue_at >= state->queue_count || slot_at >= state->length) {
        return TARN_S_OK; // the queues it was meant for are gone
    }
    EmgQueue& queue = state->queues[queue_at];
    if (TARN_SUCCEEDED(result)) {
        queue.slots[slot_at].time = now;
        // Only now does the message count for get_count and get_next.
        ++queue.ready;
    } else if (slot_at == queue.head && queue.queued != 0) {
        queue.head = (queue.head + 1) % state->length;
        --queue.queued;
    }
    return TARN_S_OK;
}

// ---- fetching -----------------------------------------------------------------------------------

TARN_RESULT get_count(TARN_ENV*, void* context, std::uint16_t slave, std::uint16_t* count)
{
    EmgState* state = state_of(context);
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *count = 0;
    if (state->length == 0) {
        return TARN_S_OK;
    }
    const TarnCriticalSectionGuard guard(state->lock);
    const EmgQueue* queue = queue_by_index(state, slave);
    if (queue == nullptr) {
        return TARN_E_INVALID_SLAVE_INDEX;
    }
    *count = static_cast<std::uint16_t>(queue->ready);
    return queue->ready == 0 ? TARN_S_NO_MORE_ITEMS : TARN_S_OK;
}

TARN_RESULT get_next(TARN_ENV*, void* context, std::uint16_t slave, std::uint8_t remove,
                     std::uint16_t* error_code, std::uint8_t* data, std::uint64_t* time)
{
    // Hands out the oldest stamped message of a slave. With remove at 0 the message stays, so the
    // next call returns it again.
    EmgState* state = state_of(context);
    // Tested before the pointers, so with the queues switched off the caller gets this answer
    // whatever it passed, and its outputs are not written.
    if (state->length == 0) {
        return TARN_S_NO_MORE_ITEMS;
    }
    if (error_code == nullptr || time == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *error_code = 0;
    *time = 0;
    // The buffer is optional but must hold 8 bytes when given: all 8 are cleared and only the
    // first 5 are filled, so the last 3 stay zero.
    if (data != nullptr) {
        std::memset(data, 0, 8);
    }
    const TarnCriticalSectionGuard guard(state->lock);
    EmgQueue* queue = queue_by_index(state, slave);
    if (queue == nullptr) {
        return TARN_E_INVALID_SLAVE_INDEX;
    }
    if (queue->ready == 0) {
        return TARN_S_NO_MORE_ITEMS;
    }
    // A message whose stamp failed is passed over.
    while (queue->queued != 0 && queue->slots[queue->head].time == kTimeUnknown &&
           queue->queued > queue->ready) {
        // The loop can stop only at a stamped message, because it runs while more are queued than
        // ready and ready is not 0. With 3 queued, 2 ready and an unstamped head, one step leaves
        // 2 queued and 2 ready. Messages passed over are gone even when remove is 0.
        queue->head = (queue->head + 1) % state->length;
        --queue->queued;
    }
    const EmgSlot& slot = queue->slots[queue->head];
    *error_code = slot.error_code;
    *time = slot.time;
    if (data != nullptr) {
        std::memcpy(data, slot.data, sizeof(slot.data)); // the error register is not delivered
    }
    if (remove != 0) {
        // The delivered message was both queued and ready, so both counts go down together;
        // otherwise get_count would report messages that no longer exist.
        queue->head = (queue->head + 1) % state->length;
        --queue->queued;
        --queue->ready;
    }
    return TARN_S_OK;
}

} // namespace

// Only records the registration table under the module's id; the state is created by the table's
// first entry, through state_init.
TARN_RESULT coe_emergency_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_COE_EMERGENCY, kRegistrations,
                                  std::size(kRegistrations));
}

extern "C" {

// Forwards to get_count in the environment of the master that the handle names. The count covers
// messages already stamped, so it can lag behind the emergency events.
TARN_API TARN_RESULT TarnGetSlaveEmgMessagesCount(TARN_HANDLE master, uint16_t slave,
                                                  uint16_t* count)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_COE_EMERGENCY_GET_COUNT, slave, count);
}

// Forwards to get_next. A nonzero remove takes the message out of the queue, and data may be null
// when only the error code and the time are wanted.
TARN_API TARN_RESULT TarnGetSlaveNextEmgMessage(TARN_HANDLE master, uint16_t slave, uint8_t remove,
                                                uint16_t* error_code, uint8_t* data,
                                                uint64_t* time_stamp)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_COE_EMERGENCY_GET_NEXT, slave, remove, error_code, data, time_stamp);
}

} // extern "C"
