// The mailbox module (module 0x1F): its settings, the ENI reader of the slaves' mailboxes, the
// configuration load with its counter pools, the start step (ports, poll timers, cycle event
// client), cyclic stop, unload and teardown, the module's services and the texts of its events.
// The state machine of a slave context is mailbox_machine.cpp.
#include "mailbox/machine/mailbox.h"

#include "base/mailbox_wire.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "mailbox/initcmds/mailbox_initcmds.h"
#include "mailbox/request/mailbox_request_services.h"
#include "mailbox/states/mailbox_states_services.h"
#include "mailbox/stream/mailbox_stream.h"
#include "master/msgpool/msgpool_services.h"
#include "master/status/masterstatus_services.h"
#include "master/xml/xml_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/pool/pool.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn_ini.h"
#include "topology/transition/transition_services.h"
#include "transport/commands/commands_services.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// These are declared ahead because the registration table names most of them long before their
// definitions, and the Master endpoint's callback is needed just as early.
TARN_RESULT mailbox_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
void mailbox_state_fini(TARN_ENV* env, void* state);
TARN_RESULT mailbox_on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT mailbox_on_parameters_read(TARN_ENV* env, void* context);
TARN_RESULT mailbox_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                            std::uint32_t classes, std::uint32_t key);
TARN_RESULT mailbox_on_executor_env_destroyed(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT mailbox_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request);
TARN_RESULT mailbox_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                     TARN_ASYNC_REQUEST** request);
TARN_RESULT mailbox_eni_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                       TARN_ASYNC_REQUEST** request);
TARN_RESULT mailbox_eni_on_xml_element_start(TARN_ENV* env, void* context);
TARN_RESULT mailbox_eni_on_xml_element_text(TARN_ENV* env, void* context);
TARN_RESULT mailbox_get_router(TARN_ENV* env, void* context, TARN_MAILBOX_ROUTER** router);
TARN_RESULT mailbox_is_protocol_supported(TARN_ENV* env, void* context, TARN_MAILBOX_TYPE type);
TARN_RESULT mailbox_check_protocol_by_address(TARN_ENV* env, void* context, std::uint16_t station,
                                              std::uint16_t type);
TARN_RESULT mailbox_check_protocol_by_index(TARN_ENV* env, void* context, std::uint16_t index,
                                            std::uint16_t type);
TARN_RESULT mailbox_queue_request(TARN_ENV* env, void* context, TARN_MAILBOX_EXCHANGE* exchange,
                                  std::uint16_t station, std::uint8_t channel,
                                  TARN_MAILBOX_TYPE type, std::uint32_t direction);
TARN_RESULT mailbox_get_slave_count(TARN_ENV* env, void* context, std::uint32_t* count);
TARN_RESULT mailbox_on_state_change(TARN_ENV* env, void* context, std::uint16_t station,
                                    std::uint8_t previous, std::uint8_t next);
TARN_RESULT mailbox_on_mailbox_state_change(TARN_ENV* env, void* context, std::uint16_t station,
                                            std::uint32_t from, std::uint32_t to);
TARN_RESULT mailbox_states_on_bits(TARN_ENV* env, void* context, std::uint16_t station,
                                   std::uint8_t value);
// The task functions share this signature. None of those defined here reads the previous result:
// where a task waited for a request, the request comes in the argument or in a field of the
// module's records, and hand_back takes the outcome from there.
TARN_RESULT mailbox_cycle_event(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT mailbox_stop_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT mailbox_client_release(TARN_RESULT previous, TARN_ENV* env, void* context,
                                   std::uintptr_t argument);
TARN_RESULT mailbox_cycle_drained(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT mailbox_timer_released(TARN_RESULT previous, TARN_ENV* env, void* context,
                                   std::uintptr_t argument);
TARN_RESULT mailbox_release_timer_stopped(TARN_RESULT previous, TARN_ENV* env, void* context,
                                          std::uintptr_t argument);
TARN_RESULT mailbox_start(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TARN_RESULT mailbox_stop_slaves(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT mailbox_teardown(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT mailbox_subscribe_pools(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
TARN_RESULT mailbox_start_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT mailbox_unload(TARN_RESULT previous, TARN_ENV* env, void* context,
                           std::uintptr_t argument);
TARN_RESULT mailbox_cyclic_stop(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT mailbox_pool_message(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
// Not in the registration table: mailbox_on_executor_env_created passes it to
// mailbox_endpoint_open as the Master endpoint's callback.
TARN_RESULT mailbox_dispatch_unsolicited(TARN_ENV* env, void* context,
                                         TARN_MAILBOX_STREAM_END* end);

// Formatters for the events whose parameters have to be masked, split, reordered or turned into
// words before they are printed. The other events get by with a format string in the table.
int text_incoming_refused(const TARN_EVENT& event, char* text, std::size_t size);
int text_not_enough_data(const TARN_EVENT& event, char* text, std::size_t size);
int text_read_failed(const TARN_EVENT& event, char* text, std::size_t size);
int text_unknown_protocol(const TARN_EVENT& event, char* text, std::size_t size);
int text_request_limit(const TARN_EVENT& event, char* text, std::size_t size);
int text_invalid_size(const TARN_EVENT& event, char* text, std::size_t size);
int text_stream_timeout(const TARN_EVENT& event, char* text, std::size_t size);

// An entry holds either a format string or, behind a nullptr format, a formatter function. The
// order of the arguments given to raise has to match the order in which the entry's text uses
// them.
constexpr TarnEventText kTexts[] = {
    {0x101F0001, "Mailbox module: mailbox ERR packet is detected: slave %u, mailbox error code "
                 "0x%04X, QOR Master error code 0x%04X"},
    {0x101F0002, "Mailbox module: init failed with code 0x%04X"},
    {0x101F0003, "Mailbox module: bad service counter: slave %u, expected service counter %u, "
                 "received service counter %u"},
    {0x101F0004, "Mailbox module: create mailbox poll timer for slave %u failed with code 0x%04X"},
    {0x101F0005, "Mailbox module: create mailbox cycle event handler failed with code 0x%04X"},
    {0x101F0006, "Mailbox module: mailbox 'write' command failed for the slave %u with code "
                 "0x%04X"},
    {0x101F0007, nullptr, text_read_failed},
    {0x401F0008, "Mailbox module: mailbox read repeat operations started for the slave %u"},
    {0x401F0009, "Mailbox module: mailbox read repeat operations finished for the slave %u"},
    {0x101F000A, nullptr, text_incoming_refused},
    {0x101F000B, "Mailbox module: can't create/initialize mailbox endpoint for Master."},
    {0x101F000C, nullptr, text_unknown_protocol},
    {0x101F000F, nullptr, text_not_enough_data},
    {0x101F0010, nullptr, text_stream_timeout},
    {0x101F0011, nullptr, text_request_limit},
    {0x101F0012, nullptr, text_invalid_size},
    {0x201F000D, "Mailbox module: Mailbox data writing operation has returned with wrong working "
                 "counter."},
    {0x201F000E, "Mailbox module: Mailbox data reading operation has returned with wrong working "
                 "counter."},
};

// With the member pointer as a template argument, one instantiation per field is a plain function
// without state, so its address can stand in the constexpr key table below.
template <std::uint32_t TARN_MAILBOX_MODULE::*Field>
void number_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const TARN_MAILBOX_MODULE*>(owner)->*Field);
}

// The same for one element of protocol_timeouts. Index 0 to 5 stands for AoE, CoE, EoE, FoE, SoE
// and VoE; the key table, the attach calls in mailbox_on_read_parameters and the router
// description all rely on that order.
template <std::size_t Index>
void protocol_timeout_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u",
                  static_cast<const TARN_MAILBOX_MODULE*>(owner)->protocol_timeouts[Index]);
}

// The keys in the order they are attached.
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"mailbox.defaulttimeoutms", "Mailbox timeout.",
     number_text<&TARN_MAILBOX_MODULE::general_timeout>},
    {"mailbox.aoe.defaulttimeoutms", "AoE mailbox timeout.", protocol_timeout_text<0>},
    {"mailbox.coe.defaulttimeoutms", "CoE mailbox timeout.", protocol_timeout_text<1>},
    {"mailbox.eoe.defaulttimeoutms", "EoE mailbox timeout.", protocol_timeout_text<2>},
    {"mailbox.foe.defaulttimeoutms", "FoE mailbox timeout.", protocol_timeout_text<3>},
    {"mailbox.soe.defaulttimeoutms", "SoE mailbox timeout.", protocol_timeout_text<4>},
    {"mailbox.voe.defaulttimeoutms", "VoE mailbox timeout.", protocol_timeout_text<5>},
    {"mailbox.maxactiveoperations", "Max active operations count.",
     number_text<&TARN_MAILBOX_MODULE::max_active_operations>},
};

// In a WORK executor environment the module's context is the master's record.
const void* param_owner(TARN_ENV*, void* context)
{
    // What is returned here arrives as the owner pointer in number_text and protocol_timeout_text,
    // which cast it to TARN_MAILBOX_MODULE without a check.
    return context;
}

using MailboxParams = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;
// For tasks that run on the caller's queue, whose executor is not fixed: the pool subscription,
// the unload and the cyclic stop.
constexpr TARN_ENV_KIND_MASK kAnyExecutor = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_EXECUTORS;

// The kind mask of an entry names the environments in which it exists. A task service has to be
// implemented for the executor its descriptor below posts to: RT for the cycle event and its
// drain, WORK for the timers, start, stop and teardown, kAnyExecutor for the steps that run on the
// caller's queue. Change a descriptor's executor and the mask here together.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TARN_MAILBOX_MODULE>(TARN_ENV_KIND_MASTER, mailbox_state_init,
                                         mailbox_state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, mailbox_on_read_parameters>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_PARAMETERS_READ, mailbox_on_parameters_read>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, mailbox_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_STOP, mailbox_on_cyclic_stop>(TARN_ENV_KIND_MASTER, 191),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, mailbox_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, mailbox_eni_on_config_load>(TARN_ENV_KIND_MASTER,
                                                                           159),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EXECUTOR_ON_ENV_DESTROYED, mailbox_on_executor_env_destroyed>(
        TARN_ENV_KIND_WORK),
    registrar_hook<SVC_XML_EVT_ELEMENT_START, mailbox_eni_on_xml_element_start>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, mailbox_eni_on_xml_element_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, MailboxParams::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, MailboxParams::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, MailboxParams::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, MailboxParams::describe>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_TRANSITION_SLAVE_STATE_CHANGED, mailbox_on_state_change>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_TRANSITION_MAILBOX_STATE_CHANGE, mailbox_on_mailbox_state_change>(
        TARN_ENV_KIND_WORK),
    registrar_hook<SVC_MAILBOX_STATES_EVT_BIT, mailbox_states_on_bits>(TARN_ENV_KIND_WORK),
    // Services.
    registrar_implement<SVC_MAILBOX_GET_ROUTER, mailbox_get_router>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_IS_PROTOCOL_SUPPORTED, mailbox_is_protocol_supported>(
        TARN_ENV_KIND_ALL | TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_MAILBOX_CHECK_PROTOCOL_BY_ADDRESS, mailbox_check_protocol_by_address>(
        TARN_ENV_KIND_ALL | TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_MAILBOX_CHECK_PROTOCOL_BY_INDEX, mailbox_check_protocol_by_index>(
        TARN_ENV_KIND_ALL | TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_MAILBOX_QUEUE_REQUEST, mailbox_queue_request>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_GET_SLAVE_COUNT, mailbox_get_slave_count>(kMasterAndWork),
    // Task services.
    registrar_implement<SVC_MAILBOX_CYCLE_EVENT, mailbox_cycle_event>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MAILBOX_CYCLE_DRAINED, mailbox_cycle_drained>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MAILBOX_POLL_TICK, mailbox_poll_tick>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_STOP_DONE, mailbox_stop_done>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_CLIENT_RELEASE, mailbox_client_release>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_TIMER_RELEASED, mailbox_timer_released>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_RELEASE_TIMER_STOPPED, mailbox_release_timer_stopped>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_START, mailbox_start>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_STOP_SLAVES, mailbox_stop_slaves>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_TEARDOWN, mailbox_teardown>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_SUBSCRIBE_POOLS, mailbox_subscribe_pools>(kAnyExecutor),
    registrar_implement<SVC_MAILBOX_START_DONE, mailbox_start_done>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_UNLOAD, mailbox_unload>(kAnyExecutor),
    registrar_implement<SVC_MAILBOX_CYCLIC_STOP, mailbox_cyclic_stop>(kAnyExecutor),
    registrar_implement<SVC_MAILBOX_POOL_MESSAGE, mailbox_pool_message>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_RUN_STATE_MACHINE, mailbox_run_state_machine>(
        TARN_ENV_KIND_WORK),
};

// Shared by the descriptors below except the drain's. The drain depends on that difference: with
// an equal priority it would no longer be sure to run behind the cycle event deliveries.
constexpr std::uint32_t kPriority = 0x2000;
// Persistent because mailbox_start creates one node per slave and its timer posts that same node
// again and again. A tick that comes while the last one still waits is skipped, so a slow WORK
// thread does not collect a backlog of polls.
constexpr TARN_TASK_DESC kPollTickDesc = {TARN_EXECUTOR_WORK, kPriority,
                                          TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                          SVC_MAILBOX_POLL_TICK.id};
// The cyclic update raises the cycle event on RT every cycle: its delivery runs there too, so
// that the event costs no wake-up of the WORK thread. The client's one node is persistent: it
// stays in the client's store from event to event, so that no cycle creates or frees a node for
// it; an event that comes while its delivery still waits is folded into that delivery.
constexpr TARN_TASK_DESC kCycleEventDesc = {
    TARN_EXECUTOR_RT, kPriority, TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
    SVC_MAILBOX_CYCLE_EVENT.id};
// Priority 0: queued behind every delivery that RT still holds when the client has been detached.
constexpr TARN_TASK_DESC kCycleDrainedDesc = {TARN_EXECUTOR_RT, 0, 0,
                                              SVC_MAILBOX_CYCLE_DRAINED.id};
// Used in two ways: as the task behind the client's detach, with the detach request as argument,
// and as the node that the drain on RT posts back, with argument 0. mailbox_client_release accepts
// both.
constexpr TARN_TASK_DESC kClientReleaseDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                               SVC_MAILBOX_CLIENT_RELEASE.id};
// The release again, on its timer: persistent, skipped while a copy waits.
constexpr TARN_TASK_DESC kReleaseTickDesc = {TARN_EXECUTOR_WORK, kPriority,
                                             TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                             SVC_MAILBOX_CLIENT_RELEASE.id};
// The argument is the stop request itself, unlike the poll timers' descriptor below, whose
// argument is the slave context.
constexpr TARN_TASK_DESC kReleaseTimerStoppedDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                                     SVC_MAILBOX_RELEASE_TIMER_STOPPED.id};
// How often the release's timer brings it to WORK once RT could not post it.
constexpr std::uint64_t kReleaseRetryNs = 1000000;
constexpr TARN_TASK_DESC kStopDoneDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                          SVC_MAILBOX_STOP_DONE.id};
// The argument is the slave context; the stop request is found in its timer_stop field, which has
// to be set before this task can run.
constexpr TARN_TASK_DESC kTimerReleasedDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                               SVC_MAILBOX_TIMER_RELEASED.id};
// Start, slave stop and teardown are posted with the module as argument, but the functions take
// the module from their context and leave the argument unread.
constexpr TARN_TASK_DESC kStartDesc = {TARN_EXECUTOR_WORK, kPriority, 0, SVC_MAILBOX_START.id};
constexpr TARN_TASK_DESC kStopSlavesDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                            SVC_MAILBOX_STOP_SLAVES.id};
constexpr TARN_TASK_DESC kTeardownDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                          SVC_MAILBOX_TEARDOWN.id};
constexpr TARN_TASK_DESC kSubscribeDesc = {TARN_EXECUTOR_SYNQ, kPriority, 0,
                                           SVC_MAILBOX_SUBSCRIBE_POOLS.id};
constexpr TARN_TASK_DESC kStartDoneDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                           SVC_MAILBOX_START_DONE.id};
constexpr TARN_TASK_DESC kUnloadDesc = {TARN_EXECUTOR_ANY, kPriority, 0, SVC_MAILBOX_UNLOAD.id};
constexpr TARN_TASK_DESC kCyclicStopDesc = {TARN_EXECUTOR_ANY, kPriority, 0,
                                            SVC_MAILBOX_CYCLIC_STOP.id};
// The argument packs the context and the pool into one number: context number * TARN_MAILBOX_POOLS
// + pool index. mailbox_pool_message takes it apart again.
constexpr TARN_TASK_DESC kPoolMessageDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                             SVC_MAILBOX_POOL_MESSAGE.id};

// These codes repeat entries of kTexts; a code changed in one place only would lose its text.
constexpr std::uint32_t kEventInitFailed = 0x101F0002;
constexpr std::uint32_t kEventTimerFailed = 0x101F0004;
constexpr std::uint32_t kEventClientFailed = 0x101F0005;
constexpr std::uint32_t kEventEndpointFailed = 0x101F000B;
constexpr std::uint32_t kEventUnknownProtocol = 0x101F000C;
constexpr std::uint32_t kEventInvalidSize = 0x101F0012;
constexpr std::uint32_t kCycleEventCode = 0x48160002;
constexpr std::uint32_t kCycleEventMask = 0x7FFFFFF;
// Bit of the master status. make_pools gives it to the pools' status filter as both mask and
// value, and mailbox_pool_message tests the same bit again when a message arrives.
constexpr std::uint32_t kSecondaryMaster = 0x80000000u;
// Used by mailbox_on_parameters_read for settings that are still 0 after the parameters were read.
constexpr std::uint32_t kDefaultTimeoutMs = 60000;
constexpr std::uint32_t kDefaultMaxActive = 256;

constexpr const char kMailboxPath[] = "EtherCATConfig/Config/Slave/Mailbox";
// The element is accepted in two spellings, which the start handler and area_is treat alike. A
// change for one of them has to be made for the other as well.
constexpr const char kBootstrapPath[] = "EtherCATConfig/Config/Slave/Mailbox/Bootstrap";
constexpr const char kBootStrapPath[] = "EtherCATConfig/Config/Slave/Mailbox/BootStrap";
constexpr const char kProtocolPath[] = "EtherCATConfig/Config/Slave/Mailbox/Protocol";

// A null context stays null. The hooks and services test the result; the task functions use it as
// it comes.
TARN_MAILBOX_MODULE* module_of(void* context)
{
    return static_cast<TARN_MAILBOX_MODULE*>(context);
}

// The result of raising is dropped: an event that cannot be raised must not change the outcome of
// the step that reports it. Parameters left out go as 0.
void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
           std::uint32_t p3 = 0)
{
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// An element of the pool lies directly behind its header, so the two differ by a fixed offset.
// This and header_of are inverses and must use the same offset.
TARN_SLAVE_MAILBOX* context_from(TARN_ELEMENT_HEADER* header)
{
    return reinterpret_cast<TARN_SLAVE_MAILBOX*>(reinterpret_cast<std::uint8_t*>(header) +
                                                 TARN_ELEMENT_HEADER_SIZE);
}

// Works only for a context that came from the element pool: for any other TARN_SLAVE_MAILBOX, a
// copy on the stack for instance, the bytes in front of it are no header.
TARN_ELEMENT_HEADER* header_of(const TARN_SLAVE_MAILBOX* context)
{
    return reinterpret_cast<TARN_ELEMENT_HEADER*>(
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(context)) -
        TARN_ELEMENT_HEADER_SIZE);
}

// Tells whether the ENI named at least one known protocol for the slave. The load drops contexts
// without one, and the subscribe and unsubscribe loops ask again before they touch a pool.
bool has_protocol(const TARN_SLAVE_MAILBOX* context)
{
    for (const std::uint8_t flag : context->protocols) {
        if (flag != 0) {
            return true;
        }
    }
    return false;
}

// The protocol flag of a mailbox type, and the code a slave without it answers.
struct ProtocolEntry {
    TARN_MAILBOX_TYPE type;
    // Serves as the index into the context's protocols array. The ENI reader fills that array by
    // the position of the name in its own list, so the enumerators have to follow the same order:
    // AoE, CoE, EoE, FoE, SoE, VoE.
    TARN_MAILBOX_PROTOCOL flag;
    // Specific to the protocol, so that a caller can tell a slave without CoE from one without
    // FoE.
    TARN_RESULT missing;
};
// Searched by type, so the order of the entries is free. A new protocol needs an entry here, a
// name in the ENI reader and a case in attach_protocol.
constexpr ProtocolEntry kProtocols[] = {
    {tarn::base::MAILBOX_TYPE_AOE, TARN_MAILBOX_PROTOCOL_AOE, TARN_E_AOE_NOT_SUPPORTED},
    {tarn::base::MAILBOX_TYPE_EOE, TARN_MAILBOX_PROTOCOL_EOE, TARN_E_EOE_NOT_SUPPORTED},
    {tarn::base::MAILBOX_TYPE_COE, TARN_MAILBOX_PROTOCOL_COE, TARN_E_COE_NOT_SUPPORTED},
    {tarn::base::MAILBOX_TYPE_FOE, TARN_MAILBOX_PROTOCOL_FOE, TARN_E_FOE_NOT_SUPPORTED},
    {tarn::base::MAILBOX_TYPE_SOE, TARN_MAILBOX_PROTOCOL_SOE, TARN_E_SOE_NOT_SUPPORTED},
    {tarn::base::MAILBOX_TYPE_VOE, TARN_MAILBOX_PROTOCOL_VOE, TARN_E_VOE_NOT_SUPPORTED},
};

// The pointer leads into the constant table and stays valid. A type without an entry gives
// nullptr, which each caller turns into its own error code.
const ProtocolEntry* protocol_of(TARN_MAILBOX_TYPE type)
{
    for (const ProtocolEntry& entry : kProtocols) {
        if (entry.type == type) {
            return &entry;
        }
    }
    return nullptr;
}

// Hands a request back: its completion fires (and releases it); its result is given.
TARN_RESULT hand_back(TARN_ENV* env, TARN_ASYNC_REQUEST* request)
{
    // A null request counts as success. A multi-step task can so call this on its first run too,
    // when the argument may be 0.
    TARN_RESULT result = TARN_S_OK;
    if (request != nullptr) {
        // The result has to be read first: firing the completion may release the request, and it
        // must not be touched after that.
        asyncreq_get_result(request, &result);
        asyncreq_fire_completion(env, request);
    }
    return result;
}

// Has the shape of a completion function, with the request passed as its own argument, so that a
// step request disposes of itself when its completion fires.
TARN_RESULT release_request(TARN_ENV* env, std::uintptr_t request)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(request));
}

// The step request of a multi-step task on the caller's queue: pending until the work it waits
// for completes it, then the task runs again with it (and hands it back, which releases it).
TARN_RESULT start_step_request(TARN_ENV* env, TARN_MAILBOX_MODULE* module,
                               const TARN_TASK_DESC* again)
{
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &module->queue, &request);
    // On this path and the next failure module->step_request is left as it was. Callers that need
    // to tell the cases apart set it to null beforehand, as the cyclic stop does.
    if (TARN_FAILED(result)) {
        return result;
    }
    asyncreq_set_completion(request, release_request, reinterpret_cast<std::uintptr_t>(request),
                            nullptr);
    // The task gets the request as its argument. By comparing it with module->step_request the
    // task knows on its next run that the work it waited for is over.
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, again,
                          reinterpret_cast<std::uintptr_t>(request));
    // The task was not added, so nobody would ever hand the request back; it is released here
    // directly.
    if (TARN_FAILED(result)) {
        (void)service_call(env, SVC_ASYNCREQ_RELEASE, request);
        return result;
    }
    // Stored last, so that a non-null step_request set by this function means a request that
    // really brings the task back when it is completed.
    module->step_request = request;
    return TARN_S_OK;
}

// Ends the load, unload or cyclic stop that is under way by completing the request its hook left
// pending. The field is cleared before the completion, so a second call finds nothing and cannot
// complete the same request twice, and whatever the completion sets off finds the field free.
void complete_caller(TARN_ENV* env, TARN_MAILBOX_MODULE* module, TARN_RESULT result)
{
    TARN_ASYNC_REQUEST* request = module->caller_request;
    module->caller_request = nullptr;
    if (request != nullptr) {
        asyncreq_complete(env, request, result);
    }
}

// ---- per-master state and settings --------------------------------------------------------------

TARN_RESULT mailbox_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* state)
{
    TARN_MAILBOX_MODULE* module = module_of(state);
    module->master = env;
    // Until a load finds a slave with a mailbox, the cyclic stop and unload hooks take their short
    // way out and start no task.
    module->no_mailbox_slaves = 1;
    return elempool_create(env, &module->slaves, TARN_ELEMENT_POOL_NO_LIMIT,
                           sizeof(TARN_SLAVE_MAILBOX), 0);
}

void mailbox_state_fini(TARN_ENV* env, void* state)
{
    TARN_MAILBOX_MODULE* module = module_of(state);
    if (module->slaves != nullptr) {
        // The buffers are allocations of their own, and the pool's memory holds the only pointers
        // to them here, so they are freed before the pool is destroyed.
        for (TARN_SLAVE_MAILBOX* c = mailbox_first_context(module); c != nullptr;
             c = mailbox_next_context(module, c)) {
            env_free(env, c->receive_buffer);
            env_free(env, c->send_buffer);
        }
        elempool_destroy(env, &module->slaves);
    }
}

TARN_RESULT mailbox_on_read_parameters(TARN_ENV* env, void* context)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    if (module == nullptr) {
        return TARN_S_OK;
    }
    // Zero stands for "not given". The fields are cleared before the keys are attached, because
    // mailbox_on_parameters_read later replaces exactly those that are still 0; an old value left
    // here would pass for a setting.
    module->general_timeout = 0;
    std::memset(module->protocol_timeouts, 0, sizeof(module->protocol_timeouts));
    module->max_active_operations = 0;
    // The attached variable is the field itself, 4 bytes wide. The result is dropped: a key that
    // could not be attached leaves its field at 0 and so ends up with the default.
    const auto attach = [env](const char* key, std::uint32_t* field) {
        (void)service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, key, TARN_INI_TYPE_INT32,
                                  static_cast<void*>(field), 4u);
    };
    attach("mailbox.defaulttimeoutms", &module->general_timeout);
    attach("mailbox.aoe.defaulttimeoutms", &module->protocol_timeouts[0]);
    attach("mailbox.coe.defaulttimeoutms", &module->protocol_timeouts[1]);
    attach("mailbox.eoe.defaulttimeoutms", &module->protocol_timeouts[2]);
    attach("mailbox.foe.defaulttimeoutms", &module->protocol_timeouts[3]);
    attach("mailbox.soe.defaulttimeoutms", &module->protocol_timeouts[4]);
    attach("mailbox.voe.defaulttimeoutms", &module->protocol_timeouts[5]);
    attach("mailbox.maxactiveoperations", &module->max_active_operations);
    return TARN_S_OK;
}

TARN_RESULT mailbox_on_parameters_read(TARN_ENV*, void* context)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    if (module == nullptr) {
        return TARN_S_OK;
    }
    // A protocol's own value wins, then the general one, then the built-in default. With a general
    // timeout of 5000 and 2000 for CoE, CoE keeps 2000 and the five others get 5000; with nothing
    // given, every one becomes 60000. A setting of 0 cannot be told from a missing one.
    for (std::uint32_t& timeout : module->protocol_timeouts) {
        if (timeout == 0) {
            timeout = module->general_timeout != 0 ? module->general_timeout : kDefaultTimeoutMs;
        }
    }
    if (module->general_timeout == 0) {
        module->general_timeout = kDefaultTimeoutMs;
    }
    // After this the limit is never 0, which mailbox_on_executor_env_created uses as its sign that
    // this function has already run.
    if (module->max_active_operations == 0) {
        module->max_active_operations = kDefaultMaxActive;
    }
    return TARN_S_OK;
}

// ---- the WORK executor environment: router and Master endpoint ---------------------------------

TARN_RESULT mailbox_on_executor_env_created(TARN_ENV*, void* context, TARN_ENV* executor,
                                            std::uint32_t classes, std::uint32_t)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    // The hook runs for executors of other classes as well; the router and the Master endpoint are
    // made only for the one that includes WORK, where the state machines run.
    if (module == nullptr || (classes & TARN_EXECUTOR_WORK) == 0) {
        return TARN_S_OK;
    }
    if (module->max_active_operations == 0) {
        // A master whose parameters were never read keeps the defaults.
        TARN_MAILBOX_MODULE* self = module;
        // The function ignores its environment argument, so handing it the executor's instead of
        // the master's makes no difference.
        mailbox_on_parameters_read(executor, self);
    }
    TARN_MAILBOX_ROUTER_DESC desc{};
    // Slot 0 of the timeouts is the general value, so each protocol's value moves up by one:
    // protocol_timeouts[1], CoE, goes to timeouts[2].
    desc.max_active_operations = module->max_active_operations;
    desc.timeouts[0] = module->general_timeout;
    // The router's order of the per-type defaults: general, AoE, CoE, EoE, FoE, SoE, VoE.
    desc.timeouts[1] = module->protocol_timeouts[0];
    desc.timeouts[2] = module->protocol_timeouts[1];
    desc.timeouts[3] = module->protocol_timeouts[2];
    desc.timeouts[4] = module->protocol_timeouts[3];
    desc.timeouts[5] = module->protocol_timeouts[4];
    desc.timeouts[6] = module->protocol_timeouts[5];
    TARN_RESULT result = mailbox_router_create(executor, &desc, &module->router);
    if (TARN_SUCCEEDED(result)) {
        const TARN_MAILBOX_ENDPOINT_DESC master = {
            TARN_MAILBOX_ENDPOINT_KIND, TARN_MAILBOX_MASTER_ADDRESS, TARN_MAILBOX_MASTER_CHANNELS,
            TARN_MAILBOX_ENDPOINT_SINGLE_QUEUE};
        result =
            mailbox_endpoint_create(executor, module->router, &master, &module->master_endpoint);
        // A router without its Master endpoint is not kept. With the pointer back at null,
        // mailbox_start refuses to start and the load fails there instead of running on half a
        // pair.
        if (TARN_FAILED(result)) {
            mailbox_router_destroy(executor, module->router);
            module->router = nullptr;
        }
    }
    if (TARN_FAILED(result)) {
        raise(executor, kEventEndpointFailed, result);
        return result;
    }
    // Opened as the last step, when router and endpoint both exist: from here on a stream that a
    // slave opens can arrive at mailbox_dispatch_unsolicited.
    mailbox_endpoint_open(module->master_endpoint, mailbox_dispatch_unsolicited, module);
    return TARN_S_OK;
}

TARN_RESULT mailbox_on_executor_env_destroyed(TARN_ENV* env, void* context, TARN_ENV*)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    // The router is null when its creation failed or it has gone already. The endpoint pointer is
    // cleared along with it, because the router took the endpoint with it.
    if (module != nullptr && module->router != nullptr) {
        mailbox_router_destroy(env, module->router); // with the Master endpoint
        module->router = nullptr;
        module->master_endpoint = nullptr;
    }
    return TARN_S_OK;
}

// ---- the ENI
// -------------------------------------------------------------------------------------

bool path_is(TARN_ENV* env, const char* pattern)
{
    std::uint8_t is = 0;
    // A query that fails counts as "no match", so a caller simply passes over the element.
    return TARN_SUCCEEDED(service_call_upward(env, SVC_XML_PATH_IS, pattern, &is)) && is != 0;
}

// Whether the current value is an area's field ("Send/Start") right below a Mailbox or Bootstrap
// element, the only elements whose level holds a layout.
bool area_is(TARN_ENV* env, const char* field)
{
    for (const char* parent : {kMailboxPath, kBootstrapPath, kBootStrapPath}) {
        // The longest pattern, the Bootstrap path with "/Send/ShortSend", has 60 characters and
        // fits with its terminator. A longer path or field name has to be checked against this
        // size, since snprintf would cut it and the comparison would then fail without a sign.
        char pattern[96];
        std::snprintf(pattern, sizeof(pattern), "%s/%s", parent, field);
        if (path_is(env, pattern)) {
            return true;
        }
    }
    return false;
}

// Takes a context from the pool for each Mailbox element and places a pointer to its layout in the
// element's level data. The text handler finds the layout there, so the same code fills the
// standard and the bootstrap areas.
TARN_RESULT mailbox_eni_on_xml_element_start(TARN_ENV* env, void* context)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    if (module == nullptr) {
        return TARN_S_OK;
    }
    if (path_is(env, kMailboxPath)) {
        void* taken = nullptr;
        std::uint32_t number = 0;
        TARN_RESULT result = elempool_get(env, module->slaves, &taken, &number);
        if (TARN_FAILED(result)) {
            return result;
        }
        auto* c = static_cast<TARN_SLAVE_MAILBOX*>(taken);
        c->module = module;
        c->number = number;
        c->current_state = TARN_MAILBOX_STATE_INIT;
        // Set before the lookups that can fail. The context is in the pool's list from now on, so
        // if a lookup fails it stays there until a load or unload takes it out.
        module->current = c;
        std::uintptr_t slave = 0;
        // Level -1 is the enclosing Slave element, whose level data holds the slave's handle. The
        // handle gives the station address, and the address in turn gives the index, so the order
        // of the two lookups is fixed.
        result = service_call_upward(env, SVC_XML_GET_LEVEL_DATA, -1, &slave);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS_BY_HANDLE,
                                  static_cast<TARN_SLAVE_HANDLE>(slave), &c->station_address);
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_SLAVE_GET_INDEX, c->station_address, &c->slave_index);
        }
        if (TARN_SUCCEEDED(result)) {
            // The level data is a raw pointer into the context. It stays good while the element is
            // read because the context remains in use in the pool.
            result = service_call_upward(env, SVC_XML_SET_LEVEL_DATA, 0,
                                         reinterpret_cast<std::uintptr_t>(&c->standard));
        }
        return result;
    }
    if ((path_is(env, kBootstrapPath) || path_is(env, kBootStrapPath)) &&
        module->current != nullptr) {
        // Tells prepare_context to keep the bootstrap layout as read; without the mark it would
        // overwrite it with a copy of the standard one.
        module->current->bootstrap_configured = 1;
        return service_call_upward(env, SVC_XML_SET_LEVEL_DATA, 0,
                                   reinterpret_cast<std::uintptr_t>(&module->current->bootstrap));
    }
    return TARN_S_OK;
}

// A mailbox length read from the ENI: no longer than the largest datagram the frames carry.
TARN_RESULT check_length(TARN_ENV* env, std::uint32_t direction, std::uint32_t start,
                         std::uint32_t length)
{
    std::uint32_t frame = 0;
    std::uint32_t largest = 0;
    // If the limits cannot be had, the length passes unchecked. The limit itself is allowed: with
    // a largest datagram of 1000 bytes a length of 1000 passes and 1001 is refused. The start
    // address is only there for the message.
    if (TARN_SUCCEEDED(service_call(env, SVC_SCHEDULER_GET_FRAME_LIMITS, &frame, &largest)) &&
        largest < length) {
        raise(env, kEventInvalidSize, direction, start, length);
        return TARN_E_CONFIG_VERIFICATION;
    }
    return TARN_S_OK;
}

TARN_RESULT mailbox_eni_on_xml_element_text(TARN_ENV* env, void* context)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    if (module == nullptr) {
        return TARN_S_OK;
    }
    TARN_SLAVE_MAILBOX* c = module->current;
    // Protocol values belong to the context in module->current, not to a layout, so they need no
    // level data.
    if (path_is(env, kProtocolPath)) {
        if (c == nullptr) {
            return TARN_S_OK;
        }
        static constexpr const char* kNames[TARN_MAILBOX_PROTOCOL_COUNT] = {"AoE", "CoE", "EoE",
                                                                            "FoE", "SoE", "VoE"};
        // Room for the three-letter names and some more. The size goes in as the capacity of the
        // buffer.
        char text[8] = {};
        std::uint32_t size = sizeof(text);
        const TARN_RESULT read = service_call_upward(env, SVC_XML_GET_STRING, text, &size);
        // The position in kNames is the index of the flag. A read that failed skips the loop and
        // so ends in the same error as a name that is not in the list.
        for (std::size_t i = 0; TARN_SUCCEEDED(read) && i < std::size(kNames); ++i) {
            if (std::strcmp(text, kNames[i]) == 0) {
                c->protocols[i] = 1;
                return TARN_S_OK;
            }
        }
        // Station address first, position second: text_unknown_protocol prints them the other way
        // round.
        raise(env, kEventUnknownProtocol, c->station_address, c->slave_index);
        return TARN_E_CONFIG_VERIFICATION;
    }
    // The areas of the Mailbox or Bootstrap element: its layout is the data two levels up.
    const bool send_start = area_is(env, "Send/Start");
    // Each test runs only if none before it matched, so at most one of the six flags is true and
    // the path queries stop at the first hit. A new field has to be added to the chain and to the
    // check that follows it.
    const bool send_length = !send_start && area_is(env, "Send/Length");
    const bool short_send = !send_start && !send_length && area_is(env, "Send/ShortSend");
    const bool recv_start =
        !send_start && !send_length && !short_send && area_is(env, "Recv/Start");
    const bool recv_length =
        !send_start && !send_length && !short_send && !recv_start && area_is(env, "Recv/Length");
    const bool poll_time = !send_start && !send_length && !short_send && !recv_start &&
                           !recv_length && area_is(env, "Recv/PollTime");
    if (!send_start && !send_length && !short_send && !recv_start && !recv_length && !poll_time) {
        return TARN_S_OK;
    }
    // The value element is level 0, its Send or Recv parent level -1, and the Mailbox or Bootstrap
    // element level -2, where the start handler put the layout.
    std::uintptr_t data = 0;
    if (TARN_FAILED(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, -2, &data)) || data == 0) {
        return TARN_S_OK; // not inside a slave's Mailbox element
    }
    auto* layout = reinterpret_cast<TARN_MAILBOX_LAYOUT*>(data);
    // ShortSend has to be readable as a boolean, or reading the ENI reports the error; the value
    // itself is not kept.
    if (short_send) {
        std::uint8_t flag = 0;
        return service_call_upward(env, SVC_XML_GET_BOOL, &flag);
    }
    std::uint32_t value = 0;
    const TARN_RESULT read = service_call_upward(env, SVC_XML_GET_UINT32, &value);
    if (TARN_FAILED(read)) {
        return read;
    }
    if (send_start) {
        layout->send_start = value;
    } else if (recv_start) {
        layout->receive_start = value;
    } else if (send_length) {
        // Stored before it is checked. A refused length stays in the layout, but the error
        // returned here is what counts.
        layout->send_length = value;
        return check_length(env, 0, layout->send_start, value);
    } else if (recv_length) {
        layout->receive_length = value;
        return check_length(env, 1, layout->receive_start, value);
    } else {
        // A poll time written as 0 is refused as a configuration error, while an element that is
        // left out simply leaves the layout's value as it was.
        if (value == 0) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        layout->poll_time = value;
    }
    return TARN_S_OK;
}

// ---- configuration load ----------------------------------------------------------------------

void release_context(TARN_ENV* env, TARN_MAILBOX_MODULE* module, TARN_SLAVE_MAILBOX* c)
{
    env_free(env, c->receive_buffer);
    env_free(env, c->send_buffer);
    // The context goes back to the pool and may be handed out again, so the reader must not keep
    // it as its current one.
    if (module->current == c) {
        module->current = nullptr;
    }
    (void)elempool_put(env, module->slaves, c);
}

void destroy_pools(TARN_ENV* env, TARN_SLAVE_MAILBOX* c)
{
    // The loop takes the pointers by reference so that they are nulled in the context itself. A
    // second call then does nothing, and the loops that test for a pool see that it is gone.
    for (TARN_MSG_POOL*& pool : c->pools) {
        if (pool != nullptr) {
            (void)service_call(env, SVC_MSGPOOL_DESTROY, pool);
            pool = nullptr;
        }
    }
}

// The counter pools watch the mailbox accesses of the slave's station address: the 6 bytes of the
// header at the start of each area, in every FPRD (the receive areas) and FPWR (the send areas).
TARN_RESULT make_pools(TARN_ENV* env, TARN_SLAVE_MAILBOX* c)
{
    struct Watch {
        std::uint8_t command;
        std::uint32_t start;
    };
    // Only the start addresses matter, since just the header at the start of an area is watched.
    // Areas that start at the same place need no pools of their own; that is also the case when no
    // Bootstrap element was given, because the layout is then a copy.
    const bool bootstrap_apart = c->bootstrap.send_start != c->standard.send_start ||
                                 c->bootstrap.receive_start != c->standard.receive_start;
    // Commands 4 and 5 are FPRD and FPWR. The order is a contract with mailbox_pool_message: even
    // pools are receive areas, odd ones send areas, and the bootstrap pair comes last so that it
    // can be left out.
    const Watch watches[TARN_MAILBOX_POOLS] = {{4, c->standard.receive_start},
                                               {5, c->standard.send_start},
                                               {4, c->bootstrap.receive_start},
                                               {5, c->bootstrap.send_start}};
    const std::uint32_t count = bootstrap_apart ? 4 : 2;
    for (std::uint32_t p = 0; p < count; ++p) {
        TARN_RESULT result = service_call(env, SVC_MSGPOOL_CREATE, &c->pools[p]);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_MSGPOOL_SET_COUNT, c->pools[p], 8u);
        }
        if (TARN_SUCCEEDED(result)) {
            // The address word of the datagram: memory address in the upper half, station address
            // in the lower. For start 0x1800 and station 1001 (0x03E9) it is 0x180003E9.
            const std::uint32_t word = (watches[p].start & 0xFFFFu) << 16 | c->station_address;
            result = service_call(env, SVC_MSGPOOL_CONFIGURE, c->pools[p], watches[p].command, word,
                                  static_cast<std::uint16_t>(tarn::base::MAILBOX_HEADER_SIZE));
        }
        // Only a secondary master follows the counters (mailbox_pool_message): a primary's own
        // accesses, some a hundred a second, need neither a message nor a task.
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_MSGPOOL_SET_STATUS_FILTER, c->pools[p], kSecondaryMaster,
                                  kSecondaryMaster);
        }
        // Pools made earlier in the loop go as well, so the context ends up with either all the
        // pools it needs or none.
        if (TARN_FAILED(result)) {
            destroy_pools(env, c);
            return result;
        }
    }
    return TARN_S_OK;
}

TARN_RESULT prepare_context(TARN_ENV* env, TARN_SLAVE_MAILBOX* c)
{
    // A slave without a Bootstrap element uses its standard areas in both states. This has to come
    // before the capacities and pools, which are worked out from both layouts.
    if (c->bootstrap_configured == 0) {
        c->bootstrap = c->standard;
    }
    // One buffer serves both layouts, so it is as large as the larger of them: lengths of 128 and
    // 512 give 512.
    c->receive_capacity = c->standard.receive_length > c->bootstrap.receive_length
                              ? c->standard.receive_length
                              : c->bootstrap.receive_length;
    c->send_capacity = c->standard.send_length > c->bootstrap.send_length
                           ? c->standard.send_length
                           : c->bootstrap.send_length;
    // The extra byte keeps the size above 0 even where both lengths are 0.
    c->receive_buffer = static_cast<std::uint8_t*>(env_alloc_zeroed(env, c->receive_capacity + 1));
    c->send_buffer = static_cast<std::uint8_t*>(env_alloc_zeroed(env, c->send_capacity + 1));
    // What was allocated is not freed here. The pointers stay in the context, and the unload that
    // clears up the failed load frees them.
    if (c->receive_buffer == nullptr || c->send_buffer == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    c->channel_count = 1;
    TARN_RESULT result = service_call(env, SVC_SCHEDULER_COMMAND_CREATE, 0u, TARN_COMMAND_TYPE{0},
                                      0u, &c->read_command);
    if (TARN_SUCCEEDED(result)) {
        // The command keeps the address of a field inside the context. The commands therefore have
        // to be freed before the context goes back to the pool, which is the order the unload
        // follows.
        service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, c->read_command, &c->read_wkc);
        result = service_call(env, SVC_SCHEDULER_COMMAND_CREATE, 0u, TARN_COMMAND_TYPE{0}, 0u,
                              &c->write_command);
    }
    if (TARN_SUCCEEDED(result)) {
        service_call(env, SVC_SCHEDULER_COMMAND_SET_HEADER_BUFFER, c->write_command,
                     c->write_header);
        service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, c->write_command, &c->write_wkc);
        result = make_pools(env, c);
    }
    return result;
}

// Sorts out the contexts the ENI reader made, prepares those with a protocol and then leaves the
// caller's request pending. The rest runs as a chain of tasks: mailbox_subscribe_pools once per
// pool on the caller's queue, mailbox_start on WORK, and mailbox_start_done, which completes the
// request. A failure along the way completes it with the error instead.
TARN_RESULT mailbox_eni_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                       TARN_ASYNC_REQUEST** request)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    if (module == nullptr) {
        return TARN_S_OK;
    }
    module->no_mailbox_slaves = 1;
    module->current = nullptr;
    std::uint32_t count = 0;
    for (TARN_SLAVE_MAILBOX* c = mailbox_first_context(module); c != nullptr;) {
        // The successor is read before the context can be released, because releasing takes it out
        // of the list that leads to the successor.
        TARN_SLAVE_MAILBOX* next = mailbox_next_context(module, c);
        if (!has_protocol(c)) {
            release_context(env, module, c);
        } else {
            ++count;
            // Cleared before the preparation, which can fail half way. The unload then sees a
            // master with mailboxes and takes the full way, which frees commands, buffers and
            // pools.
            module->no_mailbox_slaves = 0;
            const TARN_RESULT prepared = prepare_context(env, c);
            if (TARN_FAILED(prepared)) {
                return prepared;
            }
        }
        c = next;
    }
    // Nothing to subscribe or start, so the load is finished at once and the request is left
    // alone.
    if (module->no_mailbox_slaves != 0) {
        return TARN_S_OK;
    }
    module->mailbox_slave_count = count;
    // Counts the pools gone through by mailbox_subscribe_pools, from 0. The unload uses the same
    // field for its own phases and sets it anew.
    module->step = 0;
    module->queue = queue;
    module->step_result = TARN_S_OK;
    module->teardown_done = 0;
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The request of the hook before, if there is one, becomes the argument of the first task run,
    // which hands it back. The new request is kept in caller_request until the load has ended.
    const auto incoming = reinterpret_cast<std::uintptr_t>(*request);
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request,
                                            &kSubscribeDesc, incoming, &module->caller_request);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

// Runs once for each subscribe that has to be waited for: it starts one, adds itself as the task
// behind that request and returns. Only module->step carries the position from run to run; a
// subscribe that ends at once is followed by the next in the same run.
TARN_RESULT mailbox_subscribe_pools(TARN_RESULT, TARN_ENV* env, void* context,
                                    std::uintptr_t argument)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    // On the first run this is the request of an earlier hook, on later runs the subscribe just
    // finished. The failure of either ends the load before anything more is started.
    const TARN_RESULT waited = hand_back(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument));
    if (TARN_FAILED(waited)) {
        complete_caller(env, module, waited);
        return TARN_S_OK;
    }
    // One pool per run of this step: slave context step / 4, pool step % 4.
    std::uint32_t index = 0;
    // The position is found again by walking the list: step 6 means the second context (6 / 4 = 1)
    // and its pool 2 (6 % 4). The list must not change between the runs.
    TARN_SLAVE_MAILBOX* c = mailbox_first_context(module);
    while (c != nullptr && index < module->step / TARN_MAILBOX_POOLS) {
        c = mailbox_next_context(module, c);
        ++index;
    }
    while (c != nullptr) {
        const std::uint32_t p = module->step % TARN_MAILBOX_POOLS;
        // Advanced before the subscribe, so that the run which follows its completion goes on with
        // the next pool and does not subscribe this one again.
        ++module->step;
        if (has_protocol(c) && c->pools[p] != nullptr) {
            TARN_ASYNC_REQUEST* pending = nullptr;
            // The argument for the messages uses the context's pool number, not its place in the
            // list: number 3 and pool 1 give 13, which mailbox_pool_message splits into 3 and 1
            // again.
            TARN_RESULT result =
                service_call(env, SVC_MSGPOOL_SUBSCRIBE, c->pools[p], &kPoolMessageDesc,
                             c->number * TARN_MAILBOX_POOLS + p, module->queue, &pending);
            if (result == TARN_S_PENDING && pending != nullptr) {
                result = service_call(env, SVC_ASYNCREQ_ADD_TASK, pending, &kSubscribeDesc,
                                      reinterpret_cast<std::uintptr_t>(pending));
                if (TARN_SUCCEEDED(result)) {
                    return TARN_S_OK;
                }
                // The subscribe is on its way, but nothing could wait for its end: the load
                // fails, and the unload that follows waits for it and hands its request back
                // before it unsubscribes the pools.
                module->pool_request = pending;
            }
            if (TARN_FAILED(result)) {
                raise(env, kEventInitFailed, result);
                complete_caller(env, module, result);
                return TARN_S_OK;
            }
        }
        // The context moves on only after its last pool, which keeps c and p in line with what
        // step would give on a fresh run. Pools that were never made count as steps too.
        if (p == TARN_MAILBOX_POOLS - 1) {
            c = mailbox_next_context(module, c);
        }
    }
    // With the last pool subscribed, the work changes to the WORK executor. The caller's request
    // stays pending and is now in the hands of mailbox_start.
    const TARN_RESULT posted =
        service_call(env, SVC_TASK_POST, &kStartDesc, reinterpret_cast<std::uintptr_t>(module),
                     TARN_EXECUTOR_WORK);
    if (TARN_FAILED(posted)) {
        raise(env, kEventInitFailed, posted);
        complete_caller(env, module, posted);
    }
    return TARN_S_OK;
}

// ---- start step (WORK) -------------------------------------------------------------------------

TARN_RESULT start_failed(TARN_ENV* env, TARN_MAILBOX_MODULE* module, TARN_RESULT result)
{
    // Kept in the module because the teardown may have to wait for RT. mailbox_teardown_check
    // takes it from here when everything is undone.
    module->step_result = result;
    // The teardown ends the configuration load with the failure once it has undone the start.
    const TARN_RESULT posted =
        service_call(env, SVC_TASK_POST, &kTeardownDesc, reinterpret_cast<std::uintptr_t>(module),
                     TARN_EXECUTOR_WORK);
    if (TARN_FAILED(posted)) {
        // Run here instead (this is the WORK thread the task would run on), so that the ports,
        // timers, tasks and client the start made do not outlive the failed load.
        return mailbox_teardown(TARN_S_OK, env, module, 0);
    }
    return TARN_S_OK;
}

// Makes ports, nodes, timers and the event client in an order that the teardown can undo from any
// point: what was not reached is still null. Things needed later on RT or during the teardown are
// allocated here, where a failure can still fail the load.
TARN_RESULT mailbox_start(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    module->step_result = TARN_S_OK;
    // The router is missing when the WORK environment could not set it up.
    if (module->router == nullptr) {
        return start_failed(env, module, TARN_E_INVALID_POINTER);
    }
    // Everything the state machines need comes from pools made in full now.
    TARN_RESULT result = mailbox_router_reserve(env, module->router);
    if (TARN_FAILED(result)) {
        return start_failed(env, module, result);
    }
    for (TARN_SLAVE_MAILBOX* c = mailbox_first_context(module); c != nullptr;
         c = mailbox_next_context(module, c)) {
        result = mailbox_port_create(env, module->router, c->station_address,
                                     static_cast<std::uint8_t>(c->channel_count), &c->port);
        if (TARN_SUCCEEDED(result)) {
            // The node carries the context as its argument, so a tick knows its slave. The context
            // must outlive the node, which is why the teardown waits for poll_node to become null.
            result = service_call(env, SVC_TASK_CREATE, &kPollTickDesc,
                                  reinterpret_cast<std::uintptr_t>(c), &c->poll_node,
                                  TARN_EXECUTOR_WORK);
        }
        if (TARN_SUCCEEDED(result)) {
            // The timer starts with no due time, so no poll runs until a deadline is set for it.
            result = service_call(env, SVC_SYSTIME_TIMER_START, c->poll_node, TARN_TIME_NEVER,
                                  std::uint64_t{0}, &c->poll_timer);
            if (TARN_FAILED(result)) {
                // With a null timer the teardown knows that nothing can post the node any more and
                // frees it directly, without a stop to wait for.
                c->poll_timer = nullptr;
                raise(env, kEventTimerFailed, c->station_address, result);
            }
        }
        if (TARN_FAILED(result)) {
            return start_failed(env, module, result);
        }
    }
    // The record is the argument of the client's delivery node, so it may be freed only when no
    // delivery is left on RT. The teardown holds it until the client has gone.
    module->event_record = static_cast<TARN_EVENT*>(env_alloc_zeroed(env, sizeof(TARN_EVENT)));
    result = module->event_record != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_CREATE, &kCycleEventDesc,
                              reinterpret_cast<std::uintptr_t>(module->event_record),
                              &module->delivery_node, TARN_EXECUTOR_RT);
    }
    if (TARN_SUCCEEDED(result)) {
        // Made now, so that the release can always order itself behind the client's deliveries.
        result = service_call(env, SVC_TASK_CREATE, &kCycleDrainedDesc, std::uintptr_t{0},
                              &module->drain_node, TARN_EXECUTOR_RT);
    }
    if (TARN_SUCCEEDED(result)) {
        // And the way back, so that the drain needs no allocation on RT to have the client freed.
        result = service_call(env, SVC_TASK_CREATE, &kClientReleaseDesc, std::uintptr_t{0},
                              &module->release_node, TARN_EXECUTOR_WORK);
    }
    if (TARN_SUCCEEDED(result)) {
        // And the way back's stand-in, for a drain whose post fails.
        result = service_call(env, SVC_TASK_CREATE, &kReleaseTickDesc, std::uintptr_t{0},
                              &module->release_tick, TARN_EXECUTOR_WORK);
    }
    if (TARN_SUCCEEDED(result)) {
        // Never due in normal operation: only mailbox_cycle_drained gives it a deadline, when its
        // post to WORK has failed.
        result = service_call(env, SVC_SYSTIME_TIMER_START, module->release_tick, TARN_TIME_NEVER,
                              std::uint64_t{0}, &module->release_timer);
        if (TARN_FAILED(result)) {
            module->release_timer = nullptr;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_CREATE_CLIENT,
                              static_cast<TARN_SYNC_QUEUE*>(nullptr), &module->cycle_client);
    }
    if (TARN_SUCCEEDED(result)) {
        // A capacity of one goes with the single delivery node added next.
        result = service_call(env, SVC_EVENTHANDLER_SET_CAPACITY, module->cycle_client, 1u);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, module->cycle_client,
                              module->delivery_node);
        // The client owns the node from here on. The module gives up its pointer, or the teardown
        // would free the node a second time; if the call fails the pointer stays and the teardown
        // frees it.
        if (TARN_SUCCEEDED(result)) {
            module->delivery_node = nullptr;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        // A context whose state already became active gets a poll event now, so that it need not
        // wait for something else to wake it. The result of the post does not decide the start.
        for (TARN_SLAVE_MAILBOX* c = mailbox_first_context(module); c != nullptr;
             c = mailbox_next_context(module, c)) {
            if (c->active != nullptr) {
                (void)mailbox_post_event(env, c, TARN_MBX_EV_POLL);
            }
        }
        result = service_call(env, SVC_EVENTHANDLER_ADD_FILTER, module->cycle_client,
                              kCycleEventCode, kCycleEventMask);
    }
    TARN_ASYNC_REQUEST* attached = nullptr;
    if (TARN_SUCCEEDED(result)) {
        // The attach can end in three ways: pending, when mailbox_start_done runs as the task
        // behind the request; done at once, when it is called directly with no request; or failed,
        // which is handled below together with the failures of the steps before.
        result = service_call(env, SVC_EVENTHANDLER_ATTACH_ASYNC, &module->cycle_client,
                              static_cast<TARN_SYNC_QUEUE*>(nullptr), &attached);
        if (result == TARN_S_PENDING && attached != nullptr) {
            // If the task cannot be added, result turns into that failure and the start is undone,
            // even though the attach itself is on its way.
            result = service_call(env, SVC_ASYNCREQ_ADD_TASK, attached, &kStartDoneDesc,
                                  reinterpret_cast<std::uintptr_t>(attached));
        } else if (TARN_SUCCEEDED(result)) {
            return mailbox_start_done(TARN_S_OK, env, module, 0);
        }
    }
    if (TARN_FAILED(result)) {
        // Reached for any failure since the event record was allocated, the nodes and the release
        // timer included. Failures in the loop over the slaves leave earlier and do not raise this
        // event.
        raise(env, kEventClientFailed, result);
        return start_failed(env, module, result);
    }
    return TARN_S_OK;
}

TARN_RESULT mailbox_start_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    const TARN_RESULT attached = hand_back(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument));
    if (TARN_FAILED(attached)) {
        raise(env, kEventClientFailed, attached);
        return start_failed(env, module, attached);
    }
    // The end of a successful load. step_result was set to success when mailbox_start began, and
    // only start_failed puts anything else there.
    complete_caller(env, module, module->step_result);
    return TARN_S_OK;
}

// The event itself changes nothing; the client's persistent node stays for the next one.
TARN_RESULT mailbox_cycle_event(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t)
{
    return TARN_S_OK;
}

// ---- teardown (WORK)
// -------------------------------------------------------------------------------

// The task node of a timer whose stop has come back with the stop's result: freed when RT took the
// timer out of its list or never had it there (0 or 0x8002). Any other result (the stop's post to
// RT failed, or nobody could wait for it) leaves the timer where RT may still post the node: it is
// left allocated rather than freed under that timer. The pointer is given up either way.
void drop_timer_node(TARN_ENV* env, TARN_TASK_NODE** node, TARN_RESULT stopped)
{
    if (*node != nullptr && (stopped == TARN_S_OK || stopped == TARN_E_INVALID_ARGUMENTS)) {
        (void)service_call(env, SVC_TASK_FREE_NODE, *node);
    }
    *node = nullptr;
}

// Once the cycle client has gone, the release's timer is stopped: true while its stop is on its
// way (the release's task goes when it has come), false once nothing of it is left.
bool stop_release_timer(TARN_ENV* env, TARN_MAILBOX_MODULE* module)
{
    // Null if the timer was never started or its stop is already dealt with.
    // mailbox_teardown_check calls this again and again, so both this test and the next keep it
    // from stopping the timer twice.
    if (module->release_timer == nullptr) {
        return false;
    }
    if (module->release_timer_stop != nullptr) {
        return true;
    }
    TARN_SYNC_QUEUE* none = nullptr;
    TARN_ASYNC_REQUEST* stopped = nullptr;
    const TARN_RESULT stop =
        service_call(env, SVC_SYSTIME_TIMER_STOP, module->release_timer, &none, &stopped);
    if (stop == TARN_S_PENDING && stopped != nullptr) {
        // Stored before the task is added, because mailbox_release_timer_stopped recognises its
        // own stop by comparing with this field.
        module->release_timer_stop = stopped;
        if (TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, stopped,
                                        &kReleaseTimerStoppedDesc,
                                        reinterpret_cast<std::uintptr_t>(stopped)))) {
            return true;
        }
    }
    // Nothing waits for the stop: the timer is given up as a poll timer's is, and its task with
    // it.
    module->release_timer_stop = nullptr;
    module->release_timer = nullptr;
    (void)hand_back(env, stopped);
    // The stop's own result decides about the node. It is still "pending" when the stop was sent
    // off and only the waiting failed, and then the node is not freed.
    drop_timer_node(env, &module->release_tick, stop);
    return false;
}

} // namespace

// The one place where a teardown ends. The teardown tasks call it whenever something they waited
// for has come back; it answers TARN_S_TRY_AGAIN while anything is outstanding, and the call that
// finds nothing left frees the shared records and wakes whoever waits. It has to run on WORK, like
// the tasks that change the fields it looks at.
TARN_RESULT mailbox_teardown_check(TARN_ENV* env, TARN_MAILBOX_MODULE* module)
{
    // Calls outside a teardown are allowed and change nothing.
    if (module->tearing_down == 0) {
        return TARN_S_OK;
    }
    // The client comes first: until it has gone, its deliveries may use the event record, and the
    // release timer may still be needed to bring its release to WORK.
    if (module->cycle_client != nullptr) {
        return TARN_S_TRY_AGAIN;
    }
    if (stop_release_timer(env, module)) {
        return TARN_S_TRY_AGAIN;
    }
    for (TARN_SLAVE_MAILBOX* c = mailbox_first_context(module); c != nullptr;
         c = mailbox_next_context(module, c)) {
        // A machine that still waits for an aborted command comes to rest when its completion
        // arrives; the commands and buffers go only after that.
        if (c->poll_node != nullptr || stepjob_running(&c->job)) {
            // A poll node that is not null means that the stop of its timer has not come back.
            return TARN_S_TRY_AGAIN;
        }
    }
    module->tearing_down = 0;
    // A guard of its own beside tearing_down: the cleaning up below runs once for each teardown,
    // since mailbox_teardown is what resets the flag.
    if (module->teardown_done != 0) {
        return TARN_S_OK;
    }
    module->teardown_done = 1;
    env_free(env, module->event_record);
    module->event_record = nullptr;
    // Still here only if the start failed before the client took the node over.
    if (module->delivery_node != nullptr) {
        (void)service_call(env, SVC_TASK_FREE_NODE, module->delivery_node);
        module->delivery_node = nullptr;
    }
    // A node that was posted has already been given up by the module and is null here. What
    // remains was never used, or its post failed.
    for (TARN_TASK_NODE** node :
         {&module->drain_node, &module->release_node, &module->release_tick}) {
        if (*node != nullptr) {
            (void)service_call(env, SVC_TASK_FREE_NODE, *node);
            *node = nullptr;
        }
    }
    // The unload waits behind this request: completing it runs mailbox_unload again, now in its
    // second phase. After a failed start there is no such request and the caller is completed
    // below instead.
    if (module->step_request != nullptr) {
        asyncreq_complete(env, module->step_request, TARN_S_OK);
    }
    // A teardown after a failed start ends the configuration load with the start's failure. The
    // failure is taken here, once: the teardown of a later unload must not end that unload (and
    // every load after it) with the old failure.
    const TARN_RESULT failed = module->step_result;
    module->step_result = TARN_S_OK;
    if (TARN_FAILED(failed)) {
        complete_caller(env, module, failed);
    }
    return TARN_S_OK;
}

namespace {

TARN_RESULT teardown_check(TARN_ENV* env, TARN_MAILBOX_MODULE* module)
{
    return mailbox_teardown_check(env, module);
}

// Undoes the start, after a failure or at the start of an unload. It sets all the stops going at
// once, then either returns and leaves the rest to the completion tasks or finishes here if
// nothing is pending. It has to cope with a start that broke off anywhere, so each item is tested
// before it is stopped.
TARN_RESULT mailbox_teardown(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    // Both flags are set before anything is stopped, because the calls below can lead straight
    // into mailbox_teardown_check, which does nothing while tearing_down is 0.
    module->teardown_done = 0;
    module->tearing_down = 1;
    for (TARN_SLAVE_MAILBOX* c = mailbox_first_context(module); c != nullptr;
         c = mailbox_next_context(module, c)) {
        // Commands still under way end now: their records go when the configuration does.
        for (TARN_ASYNC_REQUEST* request : {c->read_in_flight, c->write_in_flight}) {
            if (request != nullptr) {
                (void)service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, request, TARN_E_ABORTED);
            }
        }
        if (c->poll_timer != nullptr) {
            TARN_SYNC_QUEUE* none = nullptr;
            TARN_ASYNC_REQUEST* stopped = nullptr;
            const TARN_RESULT stop =
                service_call(env, SVC_SYSTIME_TIMER_STOP, c->poll_timer, &none, &stopped);
            // Must be in place before the task is added: mailbox_timer_released gets only the
            // context and looks for the request here.
            c->timer_stop = stopped;
            if (stop == TARN_S_PENDING && stopped != nullptr &&
                TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, stopped,
                                            &kTimerReleasedDesc,
                                            reinterpret_cast<std::uintptr_t>(c)))) {
                // TIMER_RELEASED frees the node.
            } else {
                // Nobody waits for the stop: unless it ended at once, RT may still hold the timer.
                c->timer_stop = nullptr;
                (void)hand_back(env, stopped);
                // Drops the pointer whatever the result, so that the teardown does not wait for a
                // completion nobody will report.
                drop_timer_node(env, &c->poll_node, stop);
                c->poll_timer = nullptr;
            }
        } else if (c->poll_node != nullptr) {
            (void)service_call(env, SVC_TASK_FREE_NODE, c->poll_node);
            // A node without a timer: starting the timer failed, so nothing else holds the node.
            c->poll_node = nullptr;
        }
        mailbox_port_destroy(env, c->port);
        c->port = nullptr;
        // The hooks and mailbox_queue_request post events only to contexts with an active layout,
        // so no new polls come from them after this.
        c->active = nullptr;
    }
    if (module->cycle_client != nullptr) {
        // With bit 0x8 in the state no detach is needed, and mailbox_client_release goes on to
        // free the client. It tests the same bit, so the two have to stay in step.
        std::uint32_t state = 0;
        TARN_RESULT last = TARN_S_OK;
        (void)service_call(env, SVC_EVENTHANDLER_GET_STATUS, module->cycle_client, &state, &last);
        TARN_ASYNC_REQUEST* detached = nullptr;
        const TARN_RESULT detach =
            (state & 0x8) != 0
                ? TARN_S_OK
                : service_call(env, SVC_EVENTHANDLER_DETACH_ASYNC, &module->cycle_client,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr), &detached);
        if (detach == TARN_S_PENDING && detached != nullptr &&
            TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, detached, &kClientReleaseDesc,
                                        reinterpret_cast<std::uintptr_t>(detached)))) {
            // No check for the end here: the client is still there, and its release makes the
            // check when it is done.
            return TARN_S_OK;
        }
        // Nothing to wait for, or no way to wait: the release goes on in this call with no request
        // to hand back.
        return mailbox_client_release(TARN_S_OK, env, module, 0);
    }
    (void)teardown_check(env, module);
    return TARN_S_OK;
}

TARN_RESULT mailbox_timer_released(TARN_RESULT, TARN_ENV* env, void* context,
                                   std::uintptr_t argument)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    auto* c = reinterpret_cast<TARN_SLAVE_MAILBOX*>(argument);
    TARN_ASYNC_REQUEST* stopped = c->timer_stop;
    // The context is still valid here, because the unload releases contexts only after a teardown
    // that waits for poll_node to be null. Once the node is dropped, this may be the last thing
    // the teardown waited for, so the check follows at once.
    c->timer_stop = nullptr;
    c->poll_timer = nullptr;
    drop_timer_node(env, &c->poll_node, hand_back(env, stopped));
    (void)teardown_check(env, module);
    return TARN_S_OK;
}

TARN_RESULT mailbox_release_timer_stopped(TARN_RESULT, TARN_ENV* env, void* context,
                                          std::uintptr_t argument)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    auto* stopped = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    // Compared before the request is handed back, since the pointer means nothing once the request
    // is released. A stop that is no longer the module's is only handed back and leaves the
    // timer's fields alone.
    const bool ours = stopped == module->release_timer_stop;
    const TARN_RESULT result = hand_back(env, stopped);
    if (ours) {
        module->release_timer_stop = nullptr;
        module->release_timer = nullptr;
        drop_timer_node(env, &module->release_tick, result);
    }
    (void)teardown_check(env, module);
    return TARN_S_OK;
}

// RT: no delivery of the detached client is queued ahead of this task (theirs is the higher
// priority, and the client gets no new ones): the release goes on in WORK.
TARN_RESULT mailbox_cycle_drained(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    // Set before the release is posted to WORK, where mailbox_client_release reads it to tell its
    // second pass from its first.
    module->cycle_drained = 1;
    // The start made the node (a start without it fails): given up before the post, so that the
    // release on WORK never finds it as the module's.
    TARN_TASK_NODE* const release = module->release_node;
    module->release_node = nullptr;
    const TARN_RESULT posted = service_call(env, SVC_TASK_POST_NODE, release);
    if (TARN_FAILED(posted)) {
        // A plain post would fail the same way on this thread: the node stays ours, the teardown
        // frees it. The release's timer, due never until now, brings the release to WORK after
        // the next scan instead, and every millisecond until one of its posts goes through; the
        // teardown waits for the release, so without it the unload would never end.
        module->release_node = release;
        (void)service_call(env, SVC_SYSTIME_TIMER_SET_DEADLINE, module->release_timer,
                           std::uint64_t{0}, kReleaseRetryNs);
    }
    return posted;
}

// Runs twice in the normal course. The first pass, behind the detach, posts the drain to RT and
// returns; the drain posts this function back to WORK, and the second pass destroys the client.
// The release timer may bring the second pass instead.
TARN_RESULT mailbox_client_release(TARN_RESULT, TARN_ENV* env, void* context,
                                   std::uintptr_t argument)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    (void)hand_back(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument));
    // A run that comes after the client has gone, such as one more tick of the release timer,
    // finds null and only repeats the check.
    if (module->cycle_client != nullptr) {
        std::uint32_t state = 0;
        TARN_RESULT last = TARN_S_OK;
        (void)service_call(env, SVC_EVENTHANDLER_GET_STATUS, module->cycle_client, &state, &last);
        if ((state & 0x8) != 0) {
            // Its deliveries run on RT: the client and the record they use go once RT has run
            // every one of them still queued there.
            if (module->cycle_drained == 0 && module->drain_node != nullptr) {
                // The pointer is given up only after the post has gone through. A node still held
                // by the module is one that the teardown frees at the end.
                TARN_TASK_NODE* const drain = module->drain_node;
                if (TARN_SUCCEEDED(service_call(env, SVC_TASK_POST_NODE, drain))) {
                    module->drain_node = nullptr;
                    return TARN_S_OK;
                }
                // RT took nothing more (the node is still ours, the teardown frees it): the
                // client is left allocated rather than freed under deliveries RT may hold.
                module->cycle_client = nullptr;
                (void)teardown_check(env, module);
                return TARN_S_OK;
            }
            // Reset for the next load, whose client needs a drain of its own.
            module->cycle_drained = 0;
            (void)service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, module->cycle_client);
            module->cycle_client = nullptr;
        }
    }
    (void)teardown_check(env, module);
    return TARN_S_OK;
}

// ---- cyclic stop
// -------------------------------------------------------------------------------------

TARN_RESULT mailbox_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    // Without mailbox slaves no context needs stopping, and the caller's request is not touched.
    if (module == nullptr || module->no_mailbox_slaves != 0) {
        return TARN_S_OK;
    }
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    module->queue = queue;
    // Cleared so that the first run of the task cannot take its argument, the request of the hook
    // before, for its own step request.
    module->step_request = nullptr;
    const auto incoming = reinterpret_cast<std::uintptr_t>(*request);
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request,
                                            &kCyclicStopDesc, incoming, &module->caller_request);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

// Runs twice on the caller's queue. The first run makes a step request and sends the work to WORK;
// when mailbox_stop_done completes that request, the second run ends the caller's request with its
// result.
TARN_RESULT mailbox_cyclic_stop(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    auto* waited = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    if (module->step_request != nullptr && waited == module->step_request) {
        // Every context has been stopped.
        module->step_request = nullptr;
        // hand_back reads the result and releases the step request, so the pointer in the module
        // has to be dropped before.
        complete_caller(env, module, hand_back(env, waited));
        return TARN_S_OK;
    }
    (void)hand_back(env, waited);
    TARN_RESULT result = start_step_request(env, module, &kCyclicStopDesc);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_POST, &kStopSlavesDesc,
                              reinterpret_cast<std::uintptr_t>(module), TARN_EXECUTOR_WORK);
    }
    if (TARN_FAILED(result)) {
        // If the step request exists, it is completed with the failure, and the second run of this
        // task takes that to the caller. If even the request could not be made there will be no
        // second run, so the caller is completed here.
        if (module->step_request != nullptr) {
            asyncreq_complete(env, module->step_request, result);
        } else {
            complete_caller(env, module, result);
        }
    }
    return TARN_S_OK;
}

TARN_RESULT mailbox_stop_slaves(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    // Asks the state machine of every context for INIT and acknowledges the stop. The results are
    // dropped, so one slave that cannot be stopped does not keep the others from it.
    for (TARN_SLAVE_MAILBOX* c = mailbox_first_context(module); c != nullptr;
         c = mailbox_next_context(module, c)) {
        (void)mailbox_request_state(env, c, TARN_MAILBOX_STATE_INIT);
        (void)mailbox_acknowledge_stop(env, c);
    }
    // The step request is completed from a further WORK task, not from here, so the caller's queue
    // goes on only after this function has been through all the contexts.
    return service_call(env, SVC_TASK_CONTINUE_LOCAL, &kStopDoneDesc,
                        reinterpret_cast<std::uintptr_t>(module));
}

TARN_RESULT mailbox_stop_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    if (module->step_request != nullptr) {
        asyncreq_complete(env, module->step_request, TARN_S_OK);
    }
    return TARN_S_OK;
}

// ---- configuration unload
// -------------------------------------------------------------------------

TARN_RESULT mailbox_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                     TARN_ASYNC_REQUEST** request)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    if (module == nullptr) {
        return TARN_S_OK;
    }
    if (module->no_mailbox_slaves != 0) {
        // What an ENI read without a load that followed left (its parse failed) goes now: those
        // contexts never got commands, pools or ports.
        for (TARN_SLAVE_MAILBOX* c = mailbox_first_context(module); c != nullptr;) {
            // Read before the release, which takes the context out of the list.
            TARN_SLAVE_MAILBOX* next = mailbox_next_context(module, c);
            release_context(env, module, c);
            c = next;
        }
        return TARN_S_OK;
    }
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The phases of mailbox_unload: 1 waits for old pool requests and starts the teardown, 2 frees
    // commands and buffers, and from 3 on the number counts the pools to unsubscribe. An unload
    // that failed starts at 1 again the next time.
    module->step = 1;
    module->queue = queue;
    module->step_request = nullptr;
    const auto incoming = reinterpret_cast<std::uintptr_t>(*request);
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request,
                                            &kUnloadDesc, incoming, &module->caller_request);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

// The single way out of the unload, for success and failure. A step request can still be here when
// the teardown could not be posted; it is handed back so that it is released.
void unload_end(TARN_ENV* env, TARN_MAILBOX_MODULE* module, TARN_RESULT result)
{
    if (module->step_request != nullptr) {
        TARN_ASYNC_REQUEST* step = module->step_request;
        module->step_request = nullptr;
        (void)hand_back(env, step);
    }
    complete_caller(env, module, result);
}

// A multi-step task: it runs once for the request of the hook before it and again after each
// request it waits for, and module->step says where it goes on. Nothing a slave context owns is
// freed until the teardown on WORK is over, and no pool is destroyed until every pool has been
// unsubscribed.
TARN_RESULT mailbox_unload(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    auto* waited = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    if (waited != nullptr) {
        // hand_back releases the request, so a field that still pointed to it would name a dead
        // object. The comparisons have to come before it.
        if (waited == module->step_request) {
            module->step_request = nullptr;
        }
        if (waited == module->pool_request) {
            module->pool_request = nullptr;
        }
        (void)hand_back(env, waited); // an earlier failure does not stop the unload
    }
    if (module->step == 1 && module->pool_request != nullptr) {
        // A subscribe of the load or an earlier unload's unsubscribe may still be on RT: nothing
        // is freed before it ends.
        const TARN_RESULT added =
            service_call(env, SVC_ASYNCREQ_ADD_TASK, module->pool_request, &kUnloadDesc,
                         reinterpret_cast<std::uintptr_t>(module->pool_request));
        if (TARN_FAILED(added)) {
            unload_end(env, module, added);
        }
        return TARN_S_OK;
    }
    if (module->step == 1) {
        TARN_RESULT result = start_step_request(env, module, &kUnloadDesc);
        if (TARN_SUCCEEDED(result)) {
            // Moved on before the teardown is posted: the teardown's end runs this task again, and
            // that run has to find phase 2.
            module->step = 2;
            result = service_call(env, SVC_TASK_POST, &kTeardownDesc,
                                  reinterpret_cast<std::uintptr_t>(module), TARN_EXECUTOR_WORK);
        }
        if (TARN_FAILED(result)) {
            unload_end(env, module, result);
        }
        return TARN_S_OK;
    }
    if (module->step == 2) {
        // The teardown has waited for the state machines to come to rest, so nothing uses the
        // commands and buffers any more. In a repeated unload the pointers are already null and
        // the commands are skipped.
        for (TARN_SLAVE_MAILBOX* c = mailbox_first_context(module); c != nullptr;
             c = mailbox_next_context(module, c)) {
            for (TARN_COMMAND** command : {&c->read_command, &c->write_command}) {
                if (*command != nullptr) {
                    (void)service_call(env, SVC_SCHEDULER_COMMAND_FREE, *command);
                    *command = nullptr;
                }
            }
            env_free(env, c->receive_buffer);
            env_free(env, c->send_buffer);
            // Nulled because the context lives on: release_context frees the buffers again at the
            // end, and a failed unsubscribe leaves the context for another unload.
            c->receive_buffer = nullptr;
            c->send_buffer = nullptr;
        }
        module->step = 3;
    }
    // One pool a run: step - 3 = slave context * 4 + pool.
    for (;;) {
        // Step 9 gives 6, which is the second context (6 / 4 = 1) and its pool 2 (6 % 4). As in
        // the subscribe, the place in the list is worked out anew for each pool.
        const std::uint32_t at = module->step - 3;
        std::uint32_t index = 0;
        TARN_SLAVE_MAILBOX* c = mailbox_first_context(module);
        while (c != nullptr && index < at / TARN_MAILBOX_POOLS) {
            c = mailbox_next_context(module, c);
            ++index;
        }
        // Past the last context: every pool has been dealt with.
        if (c == nullptr) {
            break;
        }
        const std::uint32_t p = at % TARN_MAILBOX_POOLS;
        // Advanced before the call, so that the next run does not unsubscribe the same pool again.
        ++module->step;
        if (has_protocol(c) && c->pools[p] != nullptr) {
            TARN_ASYNC_REQUEST* pending = nullptr;
            const TARN_RESULT result =
                service_call(env, SVC_MSGPOOL_UNSUBSCRIBE, c->pools[p], module->queue, &pending);
            if (TARN_FAILED(result)) {
                // RT still delivers into the pool: it and the contexts stay until an unload that
                // can take it off the list, and this one fails.
                unload_end(env, module, result);
                return TARN_S_OK;
            }
            // An unsubscribe that ended at once needs no waiting; the loop simply goes on with the
            // next pool in the same run.
            if (result == TARN_S_PENDING && pending != nullptr) {
                const TARN_RESULT added =
                    service_call(env, SVC_ASYNCREQ_ADD_TASK, pending, &kUnloadDesc,
                                 reinterpret_cast<std::uintptr_t>(pending));
                if (TARN_FAILED(added)) {
                    // The unsubscribe is on its way, but nothing could wait for its end: the
                    // pools and the contexts stay as after a refused unsubscribe, and the next
                    // unload waits for this one before it runs the unsubscribes again.
                    module->pool_request = pending;
                    unload_end(env, module, added);
                }
                return TARN_S_OK;
            }
        }
    }
    // Contexts are released only now, in a loop of their own. Releasing them along with their
    // pools would shorten the list, and the position worked out from step would then point past
    // contexts not yet handled.
    for (TARN_SLAVE_MAILBOX* c = mailbox_first_context(module); c != nullptr;) {
        TARN_SLAVE_MAILBOX* next = mailbox_next_context(module, c);
        destroy_pools(env, c);
        release_context(env, module, c);
        c = next;
    }
    module->mailbox_slave_count = 0;
    unload_end(env, module, TARN_S_OK);
    return TARN_S_OK;
}

// ---- counter synchronisation
// ---------------------------------------------------------------------

// A message of a counter pool: the header of a mailbox access that the slave served. The master's
// own accesses keep their counters themselves; a secondary master, which watches the primary's
// frames, follows them, so that it goes on where the primary left off when it takes over.
TARN_RESULT mailbox_pool_message(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    // The reverse of the packing in mailbox_subscribe_pools: 13 gives context number 3 and pool 1.
    const auto number = static_cast<std::uint32_t>(argument / TARN_MAILBOX_POOLS);
    const auto p = static_cast<std::uint32_t>(argument % TARN_MAILBOX_POOLS);
    TARN_SLAVE_MAILBOX* c = mailbox_first_context(module);
    // Looked up by the number from the pool, which does not depend on the place in the list.
    while (c != nullptr && c->number != number) {
        c = mailbox_next_context(module, c);
    }
    // A message may arrive when its context or pool has already gone; it is dropped.
    if (c == nullptr || c->pools[p] == nullptr) {
        return TARN_S_OK;
    }
    const std::uint8_t* payload = nullptr;
    const std::uint8_t* datagram = nullptr;
    std::uint16_t wkc = 0;
    std::uint64_t time = 0;
    const TARN_RESULT peeked =
        service_call(env, SVC_MSGPOOL_PEEK_MESSAGE, c->pools[p], &payload, &wkc, &datagram, &time);
    if (TARN_FAILED(peeked)) {
        return peeked;
    }
    // The pools capture only while the master is secondary (make_pools); a message captured just
    // before it took over is left alone here.
    std::uint32_t status = 0;
    // A working counter of 0 means that no slave served the access, so its counter says nothing
    // about the mailbox. An unreadable master status counts as "not secondary".
    if (TARN_FAILED(service_call(env, SVC_MASTERSTATUS_PEEK, &status,
                                 static_cast<TARN_RESULT*>(nullptr))) ||
        (status & kSecondaryMaster) == 0 || wkc == 0 || payload == nullptr) {
        return TARN_S_OK;
    }
    const std::uint8_t counter = tarn::base::mailbox_counter(payload);
    // Odd pools watch the send areas, as make_pools set them up. The counter seen was used by the
    // primary, so the next write has to carry the one after it.
    if (p == 1 || p == 3) {
        c->send_counter = tarn::base::mailbox_next_counter(counter);
    } else {
        // A read of the header alone leaves the packet in the mailbox; a longer one took it.
        const std::uint16_t length =
            datagram != nullptr
                ? static_cast<std::uint16_t>(tarn::base::load_u16(datagram + 6) & 0x07FF)
                : std::uint16_t{0};
        // After a read of more than the header the next packet is expected with the following
        // counter. After a header-only read the same packet is still to be fetched, so its own
        // counter stays the expected one.
        c->receive_counter = length > tarn::base::MAILBOX_HEADER_SIZE
                                 ? tarn::base::mailbox_next_counter(counter)
                                 : counter;
    }
    return TARN_S_OK;
}

// ---- services
// ----------------------------------------------------------------------------------------

TARN_RESULT mailbox_get_router(TARN_ENV*, void* context, TARN_MAILBOX_ROUTER** router)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    // A missing module is no error here: the call succeeds and gives a null router, so callers
    // have to test the pointer as well as the result.
    if (router == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *router = module != nullptr ? module->router : nullptr;
    return TARN_S_OK;
}

TARN_RESULT mailbox_is_protocol_supported(TARN_ENV*, void* context, TARN_MAILBOX_TYPE type)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    const ProtocolEntry* entry = protocol_of(type);
    if (module == nullptr || module->slaves == nullptr || entry == nullptr) {
        return TARN_E_MAILBOX_NOT_SUPPORTED;
    }
    // Asks whether any slave of the configuration has the protocol; one is enough. The flags come
    // from the ENI, so the answer does not depend on the slaves' present state.
    for (TARN_SLAVE_MAILBOX* c = mailbox_first_context(module); c != nullptr;
         c = mailbox_next_context(module, c)) {
        if (c->protocols[entry->flag] != 0) {
            return TARN_S_OK;
        }
    }
    return TARN_E_MAILBOX_NOT_SUPPORTED;
}

TARN_RESULT mailbox_check_protocol_by_address(TARN_ENV*, void* context, std::uint16_t station,
                                              std::uint16_t type)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    // The type is checked before the slave, so an unknown type gives TARN_E_INVALID_ARGUMENTS even
    // when the station does not exist either.
    if (protocol_of(type) == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // mailbox_find_context would cope with a null module by itself; here a missing module, a
    // missing pool and an unknown station all end in the same error.
    const TARN_SLAVE_MAILBOX* c = module != nullptr && module->slaves != nullptr
                                      ? mailbox_find_context(module, station)
                                      : nullptr;
    if (c == nullptr) {
        return TARN_E_INVALID_SLAVE_INDEX;
    }
    return mailbox_protocol_error_code(c, type);
}

TARN_RESULT mailbox_check_protocol_by_index(TARN_ENV*, void* context, std::uint16_t index,
                                            std::uint16_t type)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    if (protocol_of(type) == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (module == nullptr || module->slaves == nullptr) {
        return TARN_E_INVALID_SLAVE_INDEX;
    }
    // The index is the slave's own, stored by the ENI reader. It is not the place in this list,
    // which leaves out slaves without a mailbox, so it has to be searched for.
    for (TARN_SLAVE_MAILBOX* c = mailbox_first_context(module); c != nullptr;
         c = mailbox_next_context(module, c)) {
        if (c->slave_index == index) {
            return mailbox_protocol_error_code(c, type);
        }
    }
    return TARN_E_INVALID_SLAVE_INDEX;
}

TARN_RESULT mailbox_get_slave_count(TARN_ENV*, void* context, std::uint32_t* count)
{
    // The count covers slaves with at least one known protocol. It is set by the load and goes
    // back to 0 at the end of a successful unload.
    TARN_MAILBOX_MODULE* module = module_of(context);
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *count = module != nullptr ? module->mailbox_slave_count : 0;
    return TARN_S_OK;
}

// The protocol's engine takes over the exchange.
TARN_RESULT attach_protocol(TARN_ENV* env, const TARN_SLAVE_MAILBOX* c,
                            TARN_MAILBOX_EXCHANGE* exchange, std::uint16_t station,
                            std::uint8_t channel, TARN_MAILBOX_TYPE type, std::uint32_t direction)
{
    // In BOOT only FoE is let through. The current state is what counts, not the requested one.
    if (c->current_state == TARN_MAILBOX_STATE_BOOT && type != tarn::base::MAILBOX_TYPE_FOE) {
        return TARN_E_INVALID_SLAVE_STATE;
    }
    switch (type) {
    case tarn::base::MAILBOX_TYPE_AOE:
        return service_call(env, SVC_AOE_TRANSFER_ATTACH, exchange, station, channel, direction);
    case tarn::base::MAILBOX_TYPE_EOE:
        return service_call(env, SVC_EOE_TRANSFER_ATTACH, exchange, station, channel, direction);
    case tarn::base::MAILBOX_TYPE_COE:
        return service_call(env, SVC_COE_TRANSFER_ATTACH, exchange, station, channel, direction);
    case tarn::base::MAILBOX_TYPE_FOE:
        return service_call(env, SVC_FOE_TRANSFER_ATTACH, exchange, station, channel, direction);
    case tarn::base::MAILBOX_TYPE_SOE:
        return service_call(env, SVC_SOE_TRANSFER_ATTACH, exchange, station, channel, direction);
    case tarn::base::MAILBOX_TYPE_VOE:
        return service_call(env, SVC_VOE_TRANSFER_ATTACH, exchange, station, channel, direction);
    default:
        // mailbox_queue_request does not get here with such a type, since
        // mailbox_protocol_error_code has refused it already.
        return TARN_E_NOT_IMPLEMENTED;
    }
}

TARN_RESULT mailbox_queue_request(TARN_ENV* env, void* context, TARN_MAILBOX_EXCHANGE* exchange,
                                  std::uint16_t station, std::uint8_t channel,
                                  TARN_MAILBOX_TYPE type, std::uint32_t direction)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    // A missing module and an unknown station give the same error.
    TARN_SLAVE_MAILBOX* c = module != nullptr ? mailbox_find_context(module, station) : nullptr;
    if (c == nullptr) {
        return TARN_E_INVALID_SLAVE_INDEX;
    }
    // Checked before the attach, so the caller gets the protocol's own "not supported" code and no
    // engine sees an exchange for a slave that cannot serve it.
    TARN_RESULT result = mailbox_protocol_error_code(c, type);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = attach_protocol(env, c, exchange, station, channel, type, direction);
    if (TARN_SUCCEEDED(result)) {
        // The poll event goes to every active context, not just to the addressed one. The exchange
        // is attached by now, so a post that fails does not change the result.
        for (TARN_SLAVE_MAILBOX* other = mailbox_first_context(module); other != nullptr;
             other = mailbox_next_context(module, other)) {
            if (other->active != nullptr) {
                (void)mailbox_post_event(env, other, TARN_MBX_EV_POLL);
            }
        }
    }
    return result;
}

// The Master endpoint's action for a stream that a slave opened: a request of the mailbox request
// module, handed to the protocol and started bound to the stream's Master end.
TARN_RESULT mailbox_dispatch_unsolicited(TARN_ENV* env, void*, TARN_MAILBOX_STREAM_END* end)
{
    // Station, type, channel and priority are all taken from the mailbox header that the slave
    // sent, so the request the protocol works on matches the stream.
    const std::uint8_t* header = end->stream->header;
    const std::uint16_t station = tarn::base::mailbox_address(header);
    const std::uint32_t type = tarn::base::mailbox_type(header);
    TARN_MAILBOX_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, station, type,
                                      static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_MAILBOX_REQUEST_SET_CHANNEL, request,
                          std::uint32_t{tarn::base::mailbox_channel(header)});
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MAILBOX_REQUEST_SET_PRIORITY, request,
                              std::uint32_t{tarn::base::mailbox_priority(header)});
    }
    if (TARN_SUCCEEDED(result)) {
        // AoE and FoE have no case here: a stream of those types opened by a slave ends in the
        // default branch with "service not supported", and the request made above is destroyed
        // again.
        switch (type) {
        case tarn::base::MAILBOX_TYPE_EOE:
            result = service_call(env, SVC_EOE_ACCEPT_UNSOLICITED, station, request);
            break;
        case tarn::base::MAILBOX_TYPE_COE:
            result = service_call(env, SVC_COE_ACCEPT_UNSOLICITED, station, request);
            break;
        case tarn::base::MAILBOX_TYPE_SOE:
            result = service_call(env, SVC_SOE_ACCEPT_UNSOLICITED, station, request);
            break;
        case tarn::base::MAILBOX_TYPE_VOE:
            result = service_call(env, SVC_VOE_ACCEPT_UNSOLICITED, station, request);
            break;
        default:
            result = TARN_E_MBX_SERVICE_NOT_SUPPORTED;
            break;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        // Started only after the protocol has accepted the request. Passing the stream's end is
        // what ties the request to the stream the slave opened.
        result = service_call(env, SVC_MAILBOX_REQUEST_START, request, end);
    }
    // Until the start has succeeded, the request belongs to this function and is destroyed on any
    // failure. After a successful start it is left to run.
    if (TARN_FAILED(result)) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, request);
    }
    return result;
}

// ---- hooks -------------------------------------------------------------------------------------

TARN_RESULT mailbox_on_state_change(TARN_ENV* env, void* context, std::uint16_t station,
                                    std::uint8_t previous, std::uint8_t next)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    // A next state of 0 or one equal to the previous one is no change and is ignored.
    if (module == nullptr || next == 0 || next == previous) {
        return TARN_S_OK;
    }
    TARN_SLAVE_MAILBOX* c = mailbox_find_context(module, station);
    if (c == nullptr) {
        return TARN_S_OK;
    }
    if (next == TARN_MAILBOX_STATE_INIT) {
        // The slave's SyncManagers are cleared from now on: its timer and watch stop and what is
        // in flight is called back before the state is taken up.
        (void)mailbox_request_state(env, c, next);
    }
    // The state is put in the context before the event is posted, because the event carries only
    // the fact of a change and not the state.
    c->requested_state = next;
    (void)mailbox_post_event(env, c, TARN_MBX_EV_AL_STATE);
    return TARN_S_OK;
}

// The mailbox's own state around a step out of INIT: states as the AL status codes give them.
TARN_RESULT mailbox_on_mailbox_state_change(TARN_ENV* env, void* context, std::uint16_t station,
                                            std::uint32_t from, std::uint32_t to)
{
    // Larger values do not fit the 8-bit state and are ignored. A plain cast would turn 0x102 into
    // 2 and report a change that never took place.
    if (from > 0xFFu || to > 0xFFu) {
        return TARN_S_OK;
    }
    return mailbox_on_state_change(env, context, station, static_cast<std::uint8_t>(from),
                                   static_cast<std::uint8_t>(to));
}

TARN_RESULT mailbox_states_on_bits(TARN_ENV* env, void* context, std::uint16_t station,
                                   std::uint8_t value)
{
    TARN_MAILBOX_MODULE* module = module_of(context);
    if (module == nullptr || value == 0) {
        return TARN_S_OK;
    }
    TARN_SLAVE_MAILBOX* c = mailbox_find_context(module, station);
    // A report for a slave without an active layout is dropped, since there is no area to read
    // from.
    if (c != nullptr && c->active != nullptr) {
        // Set before the event is posted, so that the state machine finds it when it handles the
        // read.
        c->reported_full = 1;
        (void)mailbox_post_event(env, c, TARN_MBX_EV_READ | TARN_MBX_EV_POLL);
    }
    return TARN_S_OK;
}

// ---- event texts --------------------------------------------------------------------------------

int text_read_failed(const TARN_EVENT& event, char* text, std::size_t size)
{
    // The station address is the low half of p1, and the code is taken from p3, not p2. That is
    // why a plain format string would not do.
    return std::snprintf(text, size,
                         "Mailbox module: mailbox 'read' command failed for the slave %u with "
                         "code 0x%04X",
                         event.p1 & 0xFFFFu, event.p3);
}

int text_incoming_refused(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Mailbox module: can't process incoming mailbox request. Slave %u, "
                         "mailbox type: 0x%04X, error code: 0x%04X. Request owner is %s.",
                         event.p1 & 0xFFFFu, event.p2 & 0xFFFFu, event.p3, "Master");
}

int text_unknown_protocol(const TARN_EVENT& event, char* text, std::size_t size)
{
    // The position comes from p2 and is printed first, the address from p1 second, the reverse of
    // the order in which the ENI reader raises them.
    return std::snprintf(text, size,
                         "Mailbox module: Unknown mailbox protocol is specified for the slave at "
                         "position %u (address %u) in configuration.",
                         event.p2, event.p1 & 0xFFFFu);
}

int text_not_enough_data(const TARN_EVENT& event, char* text, std::size_t size)
{
    // p1 holds two values: the mailbox type in the upper 16 bits and the station address in the
    // lower. 0x000303E9 is type 3 at slave 1001.
    return std::snprintf(text, size,
                         "Mailbox module: There is no enough mailbox data (Expected: %u, "
                         "Provided: %u) to complete mailbox type 0x%04X communication step (Slave "
                         "address: %u).",
                         event.p2, event.p3, event.p1 >> 16, event.p1 & 0xFFFFu);
}

int text_stream_timeout(const TARN_EVENT& event, char* text, std::size_t size)
{
    // p2 is shared here: the low half is the endpoint printed first, the upper half the mailbox
    // type.
    return std::snprintf(text, size,
                         "Mailbox module: Mailbox stream between endpoints %u and %u is timed "
                         "out. Mailbox type is 0x%02X.",
                         event.p2 & 0xFFFFu, event.p1 & 0xFFFFu, event.p2 >> 16);
}

int text_request_limit(const TARN_EVENT& event, char* text, std::size_t size)
{
    // A p2 of 0 puts "Internal " in front of the text; any other value leaves it out.
    return std::snprintf(text, size,
                         "Mailbox request module: %sMailbox request limit is reached! Limit = %u",
                         event.p2 != 0 ? "" : "Internal ", event.p1);
}

int text_invalid_size(const TARN_EVENT& event, char* text, std::size_t size)
{
    // p1 is the direction that check_length was given: 0 for the send area, 1 for the receive
    // area.
    return std::snprintf(text, size,
                         "Invalid mailbox size:  %s mailbox (start address 0x%x) calculated data "
                         "size %u",
                         event.p1 == 0 ? "send" : "receive", event.p2, event.p3);
}

} // namespace

// ---- within the module
// ----------------------------------------------------------------------------

TARN_SLAVE_MAILBOX* mailbox_first_context(const TARN_MAILBOX_MODULE* module)
{
    if (module == nullptr || module->slaves == nullptr) {
        return nullptr;
    }
    // The elements in use form a ring through the pool's own in_use header. If that header's
    // successor is the header itself, the ring is empty.
    TARN_ELEMENT_HEADER* first = module->slaves->in_use.next;
    return first == &module->slaves->in_use ? nullptr : context_from(first);
}

TARN_SLAVE_MAILBOX* mailbox_next_context(const TARN_MAILBOX_MODULE* module,
                                         const TARN_SLAVE_MAILBOX* context)
{
    // The context must still be in the ring. A loop that releases contexts has to fetch the next
    // one before the release; coming back to the in_use header ends the walk.
    TARN_ELEMENT_HEADER* next = header_of(context)->next;
    return next == &module->slaves->in_use ? nullptr : context_from(next);
}

TARN_SLAVE_MAILBOX* mailbox_find_context(const TARN_MAILBOX_MODULE* module,
                                         std::uint16_t station_address)
{
    // A linear search, which gives nullptr for an unknown address and also for a null module or a
    // missing pool, as mailbox_first_context then has nothing to give.
    for (TARN_SLAVE_MAILBOX* c = mailbox_first_context(module); c != nullptr;
         c = mailbox_next_context(module, c)) {
        if (c->station_address == station_address) {
            return c;
        }
    }
    return nullptr;
}

TARN_RESULT mailbox_protocol_error_code(const TARN_SLAVE_MAILBOX* context, TARN_MAILBOX_TYPE type)
{
    const ProtocolEntry* entry = protocol_of(type);
    if (entry == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Three outcomes: success, the protocol's own "not supported" code for a slave without it, and
    // above this TARN_E_INVALID_ARGUMENTS for a type the table does not know.
    return context->protocols[entry->flag] != 0 ? TARN_S_OK : entry->missing;
}

TARN_RESULT mailbox_module_entry(TARN_ENV* env, void*)
{
    const TARN_RESULT result =
        registrar_record_table(env, TARN_MODULE_MAILBOX, kRegistrations, std::size(kRegistrations));
    // If the module's own table cannot be recorded, the sub-module is not entered either.
    if (TARN_FAILED(result)) {
        return result;
    }
    // The init-command sub-module, after the module's own readers (the protocols' readers of an
    // InitCmd element run after it, as they register later).
    return mailbox_initcmds_entry(env);
}
