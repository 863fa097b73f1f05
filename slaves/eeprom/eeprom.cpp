// EEPROM module (module 0x49): its states, settings and texts, and the requests as their owners
// see them: creation, settings, execution, hand-over to the engine, results and destruction.
// The engine that runs them is eeprom_engine.cpp; the access sequence eeprom_sequence.cpp.
#include "slaves/eeprom/eeprom.h"

#include "core/handles/handles_services.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/connection/connection_services.h"
#include "master/ready/master_step.h"
#include "master/status/masterstatus_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/pool/pool.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/requestkit/request_kit.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_result.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace tarn::eeprom {
namespace {

// Creates EEPROM requests, prepares them for a run and passes them to the engine on the work
// executor. Each master and executor environment has its own State with a request pool and a
// pending list; the settings live in the master's State, which the others look up and remember. A
// request goes from create through bind, which gives it a completion and a starting point, to
// submit, and flush then posts the pending list as one task. Locks take the same road as chains of
// marker requests, but are posted directly. The registration table decides in which environments
// each function can be called.
TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block);
void state_fini(TARN_ENV* env, void* block);
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT on_executor_created(TARN_ENV* env, void* context);
TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request);
TARN_RESULT shutdown_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
// The create services, one template per form; the kind word says the addressing.
template <std::uint32_t Kind>
TARN_RESULT module_read(TARN_ENV* env, void* context, std::uint16_t address, std::uint32_t offset,
                        std::uint32_t length, std::uint8_t* buffer, TARN_EEPROM_REQUEST** out);
template <std::uint32_t Kind>
TARN_RESULT module_write(TARN_ENV* env, void* context, std::uint16_t address,
                         std::uint32_t offset, std::uint32_t length, const std::uint8_t* data,
                         TARN_EEPROM_REQUEST** out);
template <std::uint32_t Kind>
TARN_RESULT module_checksum(TARN_ENV* env, void* context, std::uint16_t address,
                            TARN_EEPROM_REQUEST** out);
template <std::uint32_t Kind>
TARN_RESULT api_read(TARN_ENV* env, void* context, std::uint16_t address, std::uint32_t offset,
                     std::uint32_t length, TARN_EEPROM_REQUEST** out, TARN_HANDLE* handle);
template <std::uint32_t Kind>
TARN_RESULT api_write(TARN_ENV* env, void* context, std::uint16_t address, std::uint32_t offset,
                      std::uint32_t length, const void* data, TARN_EEPROM_REQUEST** out,
                      TARN_HANDLE* handle);
template <std::uint32_t Kind>
TARN_RESULT api_checksum(TARN_ENV* env, void* context, std::uint16_t address,
                         TARN_EEPROM_REQUEST** out, TARN_HANDLE* handle);
TARN_RESULT set_route(TARN_ENV* env, void* context, TARN_EEPROM_REQUEST* request,
                      TARN_ROUTE* route);
TARN_RESULT set_timeout(TARN_ENV* env, void* context, TARN_EEPROM_REQUEST* request,
                        std::uint32_t low, std::uint32_t high);
TARN_RESULT set_flags(TARN_ENV* env, void* context, TARN_EEPROM_REQUEST* request,
                      std::uint32_t flags);
TARN_RESULT execute_request(TARN_ENV* env, void* context, TARN_EEPROM_REQUEST* request,
                            TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** completion);
TARN_RESULT execute_api(TARN_ENV* env, void* context, TARN_EEPROM_REQUEST* request,
                        TARN_SYNC_QUEUE* queue);
TARN_RESULT run_request(TARN_ENV* env, void* context, std::uint32_t kind, std::uint16_t address,
                        std::uint32_t offset, std::uint32_t length, std::uint8_t* buffer,
                        TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** completion);
void flush(TARN_ENV* env, State* state);
TARN_RESULT get_data(TARN_ENV* env, void* context, TARN_EEPROM_REQUEST* request, void* buffer,
                     std::uint32_t* length);
TARN_RESULT lock_slaves(TARN_ENV* env, void* context, std::uint16_t station_count,
                        const std::uint16_t* stations, std::uint16_t position_count,
                        const std::uint16_t* positions, std::uint32_t reserved,
                        TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** completion);
TARN_RESULT unlock_slaves(TARN_ENV* env, void* context, std::uint32_t key);
TARN_RESULT flush_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                       std::uintptr_t argument);
TARN_RESULT lock_released_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
const void* param_owner(TARN_ENV* env, void* context);

using Request = TARN_EEPROM_REQUEST;
constexpr TARN_HANDLE_KIND kHandleKind = TARN_HANDLE_KIND_EEPROM_REQUEST;
using requestkit::completion_taken;
using requestkit::connected;
using requestkit::executing;
using requestkit::status_word;
using requestkit::unbind;

// Event texts: p1 the request's address, p2 its kind word, p3 its byte offset.
int access_taken_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    // Formatted by a function because only the low 16 bits of p1 are the address here; the plain
    // format strings print p1, p2 and p3 as they come.
    return std::snprintf(text, size, "Slave %u: Master has taken access to EEPROM.",
                         static_cast<unsigned>(event.p1 & 0xFFFFu));
}
// The format strings take their arguments in the fixed order p1, p2, p3, so a text may leave out
// trailing values but not change their order.
constexpr TarnEventText kTexts[] = {
    {TARN_EVT_EEPROM_SEND_FAILED, "Slave %u: An error occurred when preparing/sending TARN "
                                  "command during operations 0x%08X at EEPROM register 0x%08X."},
    {TARN_EVT_EEPROM_RESEND,
     "Slave %u: An error occurred when transferring TARN command during operations 0x%08X at "
     "EEPROM register 0x%08X. Command will be resent."},
    {TARN_EVT_EEPROM_ACCESS_TAKEN, nullptr, access_taken_text},
    {TARN_EVT_EEPROM_ACCESS_RETURNED, "Slave %u: Master has left accessing EEPROM."},
    {TARN_EVT_EEPROM_ACCESS_NOT_RETURNED, "Slave %u: Master can't assign EEPROM access to PDI."},
    {TARN_EVT_EEPROM_CHECKSUM_ERROR, "Slave %u: EEPROM Checksum error occurred during operations "
                                     "0x%08X at EEPROM register 0x%08X."},
    {TARN_EVT_EEPROM_ACK_ERROR, "Slave %u: EEPROM Acknowledge error occurred during operations "
                                "0x%08X at EEPROM register 0x%08X."},
    {TARN_EVT_EEPROM_WRITE_ENABLE_ERROR, "Slave %u: EEPROM Write Enable error occurred during "
                                         "operations 0x%08X at EEPROM register 0x%08X."},
    {TARN_EVT_EEPROM_UNKNOWN_ERROR, "Slave %u: EEPROM Unknown error occurred during operations "
                                    "0x%08X at EEPROM register 0x%08X."},
    {TARN_EVT_EEPROM_CHECKSUM_WARNING, "Slave %u: Slave reported about EEPROM Checksum error "
                                       "during operations 0x%08X at EEPROM register 0x%08X."},
    {TARN_EVT_EEPROM_LOADING_ERROR, "Slave %u: EEPROM loading error occurred."},
    {TARN_EVT_EEPROM_LOADING_WARNING, "Slave %u: Slave reported about EEPROM loading error"},
};

// The keys as the parameter interface lists, reads and describes them ("sendscheduler.retries"
// is attached too, but listed by the frame scheduler).
template <std::uint32_t Settings::*Field>
void unsigned_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const State*>(owner)->settings.*Field);
}
template <std::uint8_t Settings::*Field>
void flag_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%d", static_cast<const State*>(owner)->settings.*Field);
}
void requests_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%d",
                  static_cast<int>(static_cast<const State*>(owner)->settings.max_requests));
}
void timeout_text(const void* owner, char* buffer, std::uint32_t size)
{
    // Prints the low 32 bits, the same part that the parameter load fills; a time-out of
    // 0x100000005 would read as 5.
    std::snprintf(buffer, size, "%u",
                  static_cast<unsigned>(static_cast<const State*>(owner)->settings.command_timeout &
                                        0xFFFFFFFFu));
}
// The names have to match the keys attached in on_read_parameters, and the text functions expect
// the State that param_owner returns, which is the master's and not the executor's own.
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"ss.eeprom.read_retries", "defines the number of retries for 'read' operations",
     unsigned_text<&Settings::read_retries>},
    {"ss.eeprom.write_retries", "defines number of retries for 'write' operations",
     unsigned_text<&Settings::write_retries>},
    {"ss.eeprom.pdi_retries", "defines number of retries while TARN is trying to access EEPROM",
     unsigned_text<&Settings::pdi_retries>},
    {"ss.eeprom.pdi_ignore",
     "defines whether to continue working with EEPROM event when can't get access to EEPROM "
     "after 'ss.eeprom.pdi_retries'",
     flag_text<&Settings::pdi_ignore>},
    {"ss.eeprom.crc_error_ignore", "defines whether to ignore 'CRC Error' bit while parsing "
                                   "slave's answer",
     flag_text<&Settings::crc_error_ignore>},
    {"ss.eeprom.load_error_ignore", "defines whether to ignore 'Loading error' while parsing "
                                    "slave's answer",
     flag_text<&Settings::load_error_ignore>},
    {"ss.eeprom.command_timeout", "Time that should not be exceeded while executing EEPROM request",
     timeout_text},
    {"ss.eeprom.maxrequests", "Maximum amount of simultaneously serviced EEPROM requests",
     requests_text},
};
using Params = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// The environments where modules run their tasks. The master is left out, which is why the module
// forms can demand a buffer from the caller.
constexpr TARN_ENV_KIND_MASK kExecutors =
    TARN_ENV_KIND_WORK | TARN_ENV_KIND_SYNQ | TARN_ENV_KIND_SYS;
constexpr TARN_ENV_KIND_MASK kMasterAndExecutors = TARN_ENV_KIND_MASTER | kExecutors;

// The mask at each entry names the environment kinds it applies to. Because State is registered
// for the master and the executors alike, a handler receives the State of the environment it was
// called in, and state->executor tells it which one that is. Functions registered for both must
// therefore handle executor 0, the master, as well.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<State>(kMasterAndExecutors, state_init, state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EXECUTOR_ON_ENV_CREATED, on_executor_created>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED,
                   requestkit::on_master_destroyed<kHandleKind, Request, State>>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTERSTATUS_EVT_CHANGED, engine_status_changed>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Params::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Params::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Params::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Params::describe>(TARN_ENV_KIND_WORK),
    // The module forms, where the modules run their tasks.
    registrar_implement<SVC_EEPROM_READ_BY_POSITION, module_read<TARN_EEPROM_READ_BY_POSITION>>(
        kExecutors),
    registrar_implement<SVC_EEPROM_READ_BY_PHYSICAL_ADDRESS,
                        module_read<TARN_EEPROM_READ_BY_STATION>>(kExecutors),
    registrar_implement<SVC_EEPROM_MODULE_WRITE_BY_POSITION,
                        module_write<TARN_EEPROM_WRITE_BY_POSITION>>(kExecutors),
    registrar_implement<SVC_EEPROM_MODULE_WRITE_BY_PHYSICAL_ADDRESS,
                        module_write<TARN_EEPROM_WRITE_BY_STATION>>(kExecutors),
    registrar_implement<SVC_EEPROM_MODULE_UPDATE_CRC_BY_POSITION,
                        module_checksum<TARN_EEPROM_CHECKSUM_BY_POSITION>>(kExecutors),
    registrar_implement<SVC_EEPROM_MODULE_UPDATE_CRC_BY_PHYSICAL_ADDRESS,
                        module_checksum<TARN_EEPROM_CHECKSUM_BY_STATION>>(kExecutors),
    registrar_implement<SVC_EEPROM_LOCK_SLAVES, lock_slaves>(kExecutors),
    registrar_implement<SVC_EEPROM_UNLOCK_SLAVES, unlock_slaves>(kExecutors),
    registrar_implement<SVC_EEPROM_FLUSH_TASK, flush_task>(kExecutors),
    registrar_implement<SVC_EEPROM_LOCK_RELEASED_TASK, lock_released_task>(kExecutors),
    // The API forms, where the exports call them.
    registrar_implement<SVC_EEPROM_READ_BY_POSITION_CREATE,
                        api_read<TARN_EEPROM_READ_BY_POSITION>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EEPROM_READ_BY_PHYSICAL_ADDRESS_CREATE,
                        api_read<TARN_EEPROM_READ_BY_STATION>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EEPROM_WRITE_BY_POSITION_CREATE,
                        api_write<TARN_EEPROM_WRITE_BY_POSITION>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EEPROM_WRITE_BY_PHYSICAL_ADDRESS,
                        api_write<TARN_EEPROM_WRITE_BY_STATION>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EEPROM_UPDATE_CRC_BY_POSITION_CREATE,
                        api_checksum<TARN_EEPROM_CHECKSUM_BY_POSITION>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EEPROM_UPDATE_CRC_BY_PHYSICAL_ADDRESS,
                        api_checksum<TARN_EEPROM_CHECKSUM_BY_STATION>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EEPROM_EXECUTE, execute_api>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EEPROM_MULTIPLE_REQUESTS_START, requestkit::multiple_start<State>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EEPROM_MULTIPLE_REQUESTS_DONE, requestkit::multiple_done<State, flush>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EEPROM_GET_DATA, get_data>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EEPROM_NOTIFY_QUEUE_TASK, requestkit::notify_queue_task<Request>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EEPROM_SHUTDOWN_STEP, shutdown_step>(TARN_ENV_KIND_MASTER),
    // Both.
    registrar_implement<SVC_EEPROM_SET_ROUTE, set_route>(kMasterAndExecutors),
    registrar_implement<SVC_EEPROM_SET_TIMEOUT_NS, set_timeout>(kMasterAndExecutors),
    registrar_implement<SVC_EEPROM_SET_FLAGS, set_flags>(kMasterAndExecutors),
    registrar_implement<SVC_EEPROM_EXECUTE_REQUEST, execute_request>(kMasterAndExecutors),
    registrar_implement<SVC_EEPROM_RUN_REQUEST, run_request>(kMasterAndExecutors),
    registrar_implement<SVC_EEPROM_GET_REQUEST_STATUS, requestkit::get_status<Request>>(
        kMasterAndExecutors),
    registrar_implement<SVC_EEPROM_DESTROY_REQUEST, requestkit::destroy<kHandleKind, Request>>(
        kMasterAndExecutors),
    // The engine, on the work executor.
    registrar_implement<SVC_EEPROM_ADMIT_TASK, engine_admit>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EEPROM_UNLOCK_TASK, engine_unlock>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EEPROM_STEP_DONE, engine_step_done>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EEPROM_TIMER_TASK, engine_timer>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EEPROM_PASS, engine_pass>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EEPROM_TIMER_STOPPED, engine_timer_stopped>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EEPROM_SHUTDOWN_TASK, engine_shutdown>(TARN_ENV_KIND_WORK),
};

constexpr std::uint32_t kMasterMask = 0x20000000u;
// The task's argument is the first request of a chain linked through `next`, so a single post can
// carry many requests.
constexpr TARN_TASK_DESC kAdmitDesc = {TARN_EXECUTOR_WORK | TARN_EXECUTOR_RT,
                                       TARN_TASK_PRIORITY_NORMAL, 0, SVC_EEPROM_ADMIT_TASK.id};
// Its argument is the State whose pending list is to be flushed.
constexpr TARN_TASK_DESC kFlushDesc = {TARN_EXECUTOR_WORK | TARN_EXECUTOR_SYNQ | TARN_EXECUTOR_SYS,
                                       TARN_TASK_PRIORITY_NORMAL, 0, SVC_EEPROM_FLUSH_TASK.id};
// Its argument is the lock key itself, not a pointer.
constexpr TARN_TASK_DESC kUnlockDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_EEPROM_UNLOCK_TASK.id};
// Its argument is the request; execute_api hangs this task on the request's completion.
constexpr TARN_TASK_DESC kNotifyDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_EEPROM_NOTIFY_QUEUE_TASK.id};
// Its argument is the first marker of the lock, from which the others are reached.
constexpr TARN_TASK_DESC kLockReleasedDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                              SVC_EEPROM_LOCK_RELEASED_TASK.id};
// First half of the shutdown: it runs shutdown_step in the master's environment, which then posts
// the second half below to the work executor.
constexpr TARN_TASK_DESC kShutdownStepDesc = {kMasterMask, TARN_TASK_PRIORITY_NORMAL, 0,
                                              SVC_EEPROM_SHUTDOWN_STEP.id};
constexpr TARN_TASK_DESC kShutdownDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_EEPROM_SHUTDOWN_TASK.id};

// run_request refuses a kind word with either of these bits set, before it looks at anything else.
constexpr std::uint32_t kKindBits14And15 = 0xC000u;

// A plain cast that lets null through, so callers that can run without a State have to check for
// it.
State* state_of(void* context)
{
    return static_cast<State*>(context);
}

bool is_lock(const TARN_EEPROM_REQUEST* request)
{
    return (request->kind & TARN_REQUEST_LOCK) != 0;
}

// ---------------------------------------------------------------------------------------------
// States and settings

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block)
{
    State* state = state_of(block);
    state->env = env;
    // The mask drops the master's bit, which leaves 0 in the master's environment. All later tests
    // of `executor == 0` mean "this is the master".
    state->executor = kind & TARN_ENV_KIND_EXECUTORS;
    if (state->executor == 0) {
        // The master's State points to itself, so master_state gives the same answer from any
        // environment. Defaults are set here alone; an executor reads the settings through its
        // master.
        state->master = state;
        Settings& settings = state->settings;
        settings.read_retries = 3;
        settings.write_retries = 3;
        settings.pdi_retries = 3;
        settings.max_requests = 100;
        settings.scheduler_retries = 3;
    }
    // Each State has its own pool, without a limit on the number of requests.
    return elempool_create(env, &state->requests, TARN_ELEMENT_POOL_NO_LIMIT,
                           sizeof(TARN_EEPROM_REQUEST), 0);
}

void state_fini(TARN_ENV* env, void* block)
{
    State* state = state_of(block);
    // The engine is taken down while the pool still exists. The pool itself may be missing if
    // state_init could not create it.
    engine_destroy(env, state);
    if (state->requests != nullptr) {
        elempool_destroy(env, &state->requests);
    }
}

// The master's state, from any of its environments.
State* master_state(TARN_ENV* env, State* state)
{
    if (state == nullptr) {
        return nullptr;
    }
    // The parent is asked once and the answer is kept. A failed look-up leaves the pointer null,
    // so the next call tries again and this one returns null.
    if (state->master == nullptr && env->parent != nullptr) {
        TARN_MODULE_CONTEXT found = nullptr;
        if (TARN_SUCCEEDED(service_call(env->parent, SVC_REGISTRAR_GET_MODULE_CONTEXT,
                                        TARN_MODULE_EEPROM, &found))) {
            state->master = state_of(found);
        }
    }
    return state->master;
}

TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    State* state = state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    Settings& settings = state->settings;
    // Must be cleared before the load: the key fills just the low four bytes, and a high word left
    // from before would turn a small time-out into a huge one.
    settings.command_timeout = 0;
    settings.max_requests = 100;
    settings.scheduler_retries = 3;
    // In the order of the settings; the first key that cannot be attached fails the load.
    TARN_RESULT result = TARN_S_OK;
    // After a failure the remaining calls do nothing, so `result` keeps the first error and no
    // later success can hide it.
    const auto attach = [env, &result](const char* key, TARN_INI_TYPE type, void* storage,
                                       std::uint32_t size) {
        if (TARN_SUCCEEDED(result)) {
            result = service_call_upward(env, SVC_INI_ATTACH_VARIABLE,
                                         static_cast<const char*>(nullptr), key, type, storage,
                                         size);
        }
    };
    // The size given has to match the field behind the pointer, since the loader sees only an
    // untyped address: 4 for numbers, 1 for flags.
    attach("ss.eeprom.read_retries", TARN_INI_TYPE_INT32, &settings.read_retries, 4);
    attach("ss.eeprom.write_retries", TARN_INI_TYPE_INT32, &settings.write_retries, 4);
    attach("ss.eeprom.pdi_retries", TARN_INI_TYPE_INT32, &settings.pdi_retries, 4);
    attach("ss.eeprom.pdi_ignore", TARN_INI_TYPE_FLAG, &settings.pdi_ignore, 1);
    attach("ss.eeprom.crc_error_ignore", TARN_INI_TYPE_FLAG, &settings.crc_error_ignore, 1);
    attach("ss.eeprom.load_error_ignore", TARN_INI_TYPE_FLAG, &settings.load_error_ignore, 1);
    // A 32-bit number into the low word of the 64-bit time-out (little-endian).
    attach("ss.eeprom.command_timeout", TARN_INI_TYPE_INT32, &settings.command_timeout, 4);
    attach("ss.eeprom.maxrequests", TARN_INI_TYPE_INT32, &settings.max_requests, 4);
    attach("sendscheduler.retries", TARN_INI_TYPE_INT32, &settings.scheduler_retries, 4);
    return result;
}

// In a work executor environment: the state of the master above it, where the settings are.
const void* param_owner(TARN_ENV* env, void* context)
{
    return master_state(env, state_of(context));
}

// The engine knows its master's settings; its slots come with its first request.
TARN_RESULT on_executor_created(TARN_ENV* env, void* context)
{
    // Called for its side effect of storing the master in this State; a failed look-up is no error
    // here, because later calls repeat it.
    master_state(env, state_of(context));
    return TARN_S_OK;
}

// The master shuts down: the engine stops on the work executor, ending what it still runs.
TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request)
{
    // The work is done in two hops: this hands over to shutdown_step as a task of the master, and
    // that posts the engine's shutdown to the work executor.
    return master_step_hand_over(env, state_of(context), queue, request, kShutdownStepDesc);
}

TARN_RESULT shutdown_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    master_step_post<State>(env, argument, kShutdownDesc, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Creating and destroying requests

struct Creation {
    std::uint32_t kind;
    std::uint16_t address;
    // A byte offset for reads and writes, but the lock key for lock markers; checksum requests
    // ignore it.
    std::uint32_t offset;
    std::uint32_t length;
    std::uint8_t* buffer;
    // The request keeps this pointer and not a copy, and bind passes it on again for each
    // execution, so the data has to stay valid until the last run has ended.
    const std::uint8_t* source;
    bool api;
};

// The request goes to out and, made by an API form, its handle to handle; at least one of the
// two must be given.
TARN_RESULT create(TARN_ENV* env, State* state, const Creation& what, TARN_EEPROM_REQUEST** out,
                   TARN_HANDLE* handle)
{
    // A module form must be given `out`, as it gets no handle; an API form may do with the handle
    // alone.
    if (out == nullptr && (handle == nullptr || !what.api)) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr || state->requests == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const bool lock = (what.kind & TARN_REQUEST_LOCK) != 0;
    const bool write = (what.kind & TARN_REQUEST_WRITE) != 0;
    const bool checksum = (what.kind & TARN_REQUEST_CHECKSUM) != 0;
    // The slave is sent word addresses: an odd byte offset would move the access a byte down.
    if (!lock && !checksum && what.offset % 2 != 0) {
        // Lock markers are exempt because their offset is a key, which may well be odd, and
        // checksum requests because their range is fixed below. A read or write at byte 5 is
        // refused rather than turned into one at byte 4.
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (!lock && write && !checksum) {
        // A write moves whole words: a length of 0 or an odd one would write nothing, or a byte
        // from past the caller's data.
        if (what.source == nullptr) {
            return TARN_E_INVALID_POINTER;
        }
        if (what.length == 0 || what.length % 2 != 0) {
            return TARN_E_INVALID_ARGUMENTS;
        }
    }
    // Taken after all argument checks, so a refused call has nothing to give back.
    TARN_EEPROM_REQUEST* request = requestkit::new_record<Request>(env, state);
    if (request == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    request->kind = what.kind;
    request->address = what.address;
    request->timeout = TARN_EEPROM_DEFAULT_TIMEOUT_NS;
    request->api = what.api ? 1 : 0;
    // Module forms keep the flags the new record came with until set_flags is called.
    if (what.api) {
        request->flags = write ? TARN_EEPROM_API_WRITE_FLAGS : TARN_EEPROM_API_READ_FLAGS;
    }
    if (lock) {
        // The offset field of the description carries the key here. Markers start out blocked, the
        // state that bind gives them as well.
        request->lock_key = what.offset;
        request->blocked = 1;
    } else if (checksum) {
        // The range is always the checksummed part from byte 0, whatever the caller passed; the
        // checksum forms pass zeros.
        request->offset = 0;
        request->length = SII_CHECKSUM_BYTES;
    } else {
        request->offset = what.offset;
        request->length = what.length;
        request->buffer = what.buffer;
        request->source = what.source;
        // A read without a buffer in the master's environment is an API read, whose data waits
        // here until get_data fetches it. Executors never get such a buffer, so their forms insist
        // on one from the caller.
        if (!write && what.buffer == nullptr && state->executor == 0) {
            // At least one byte is asked for, so that a null result means lack of memory even for
            // a length of 0. Zeroed memory also keeps old contents from reaching the caller
            // through get_data.
            request->own_buffer = static_cast<std::uint8_t*>(
                env_alloc_zeroed(env, what.length != 0 ? what.length : 1));
            if (request->own_buffer == nullptr) {
                // No handle exists yet at this point, so the record goes straight back to the
                // pool.
                elempool_put(env, state->requests, request);
                return TARN_E_NO_MEMORY;
            }
            request->buffer = request->own_buffer;
        }
    }
    // The handle comes last, when the record is filled in, so nobody can look up a half-made
    // request through it.
    if (what.api) {
        const TARN_RESULT registered =
            requestkit::register_handle<kHandleKind>(env, request, handle);
        if (TARN_FAILED(registered)) {
            return registered;
        }
    }
    if (out != nullptr) {
        *out = request;
    }
    return TARN_S_OK;
}

template <std::uint32_t Kind>
TARN_RESULT module_read(TARN_ENV* env, void* context, std::uint16_t address, std::uint32_t offset,
                        std::uint32_t length, std::uint8_t* buffer, TARN_EEPROM_REQUEST** out)
{
    // create would make a buffer of its own only in the master's environment; on an executor a
    // null buffer would leave the read without a destination.
    if (buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return create(env, state_of(context), {Kind, address, offset, length, buffer, nullptr, false},
                  out, nullptr);
}

template <std::uint32_t Kind>
TARN_RESULT module_write(TARN_ENV* env, void* context, std::uint16_t address,
                         std::uint32_t offset, std::uint32_t length, const std::uint8_t* data,
                         TARN_EEPROM_REQUEST** out)
{
    // The data goes in as the source and the buffer stays null; create refuses a null source and
    // an odd or zero length.
    return create(env, state_of(context), {Kind, address, offset, length, nullptr, data, false},
                  out, nullptr);
}

template <std::uint32_t Kind>
TARN_RESULT module_checksum(TARN_ENV* env, void* context, std::uint16_t address,
                            TARN_EEPROM_REQUEST** out)
{
    return create(env, state_of(context), {Kind, address, 0, 0, nullptr, nullptr, false}, out,
                  nullptr);
}

template <std::uint32_t Kind>
TARN_RESULT api_read(TARN_ENV* env, void* context, std::uint16_t address, std::uint32_t offset,
                     std::uint32_t length, TARN_EEPROM_REQUEST** out, TARN_HANDLE* handle)
{
    // The null buffer is deliberate: it makes create allocate one that belongs to the request.
    return create(env, state_of(context), {Kind, address, offset, length, nullptr, nullptr, true},
                  out, handle);
}

template <std::uint32_t Kind>
TARN_RESULT api_write(TARN_ENV* env, void* context, std::uint16_t address, std::uint32_t offset,
                      std::uint32_t length, const void* data, TARN_EEPROM_REQUEST** out,
                      TARN_HANDLE* handle)
{
    return create(env, state_of(context),
                  {Kind, address, offset, length, nullptr, static_cast<const std::uint8_t*>(data),
                   true},
                  out, handle);
}

template <std::uint32_t Kind>
TARN_RESULT api_checksum(TARN_ENV* env, void* context, std::uint16_t address,
                         TARN_EEPROM_REQUEST** out, TARN_HANDLE* handle)
{
    return create(env, state_of(context), {Kind, address, 0, 0, nullptr, nullptr, true}, out,
                  handle);
}

// ---------------------------------------------------------------------------------------------
// Settings of a request

TARN_RESULT set_route(TARN_ENV* env, void* context, TARN_EEPROM_REQUEST* request,
                      TARN_ROUTE* route)
{
    State* state = state_of(context);
    // The connection is checked in the master's environment only. It comes before the null check,
    // so an unconnected caller sees TARN_E_NOT_CONNECTED even with a null request.
    if (state != nullptr && state->executor == 0 && TARN_FAILED(connected(env))) {
        return TARN_E_NOT_CONNECTED;
    }
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The settings of a running request belong to the engine; changing them halfway would mix old
    // and new values within one run.
    if (executing(request)) {
        return TARN_E_BUSY;
    }
    // The pointer itself is stored, so the route has to stay valid while the request may still
    // run.
    request->route = route;
    return TARN_S_OK;
}

TARN_RESULT set_timeout(TARN_ENV*, void*, TARN_EEPROM_REQUEST* request, std::uint32_t low,
                        std::uint32_t high)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Lock markers are refused, unlike in set_route: a lock lasts until it is released and has no
    // time-out of its own.
    if (is_lock(request)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (executing(request)) {
        return TARN_E_BUSY;
    }
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 0 make 4294967296 ns, about 4.3 seconds.
    request->timeout = std::uint64_t{high} << 32 | low;
    return TARN_S_OK;
}

TARN_RESULT set_flags(TARN_ENV*, void*, TARN_EEPROM_REQUEST* request, std::uint32_t flags)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (is_lock(request)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (executing(request)) {
        return TARN_E_BUSY;
    }
    // Replaces the whole word, including the defaults create gave an API request; a caller who
    // wants to keep those has to pass them again.
    request->flags = flags;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Executing

// The request's completion, destroying a request of SVC_EEPROM_RUN_REQUEST when it is fired.
TARN_RESULT destroy_when_fired(TARN_ENV* env, std::uintptr_t context)
{
    auto* request = reinterpret_cast<TARN_EEPROM_REQUEST*>(context);
    executing(request); // the engine's last store
    // The completion is the last user of a run-once request, so this is where its record goes.
    request_destroy(env, request);
    return TARN_S_OK;
}

// A new asynchronous request on the queue for the request's completion (the one of an earlier
// execution goes), and the request set up to run from its start.
TARN_RESULT bind(TARN_ENV* env, TARN_EEPROM_REQUEST* request, TARN_SYNC_QUEUE* queue,
                 TarnAsyncCallback callback)
{
    // The request's own address is the callback's context, which is how destroy_when_fired finds
    // what to destroy.
    const TARN_RESULT result = requestkit::bind_completion(
        env, request, queue, callback, reinterpret_cast<std::uintptr_t>(request));
    if (TARN_FAILED(result)) {
        return result;
    }
    // Everything an earlier run may have left is reset, so a request can be executed again. A link
    // left over in `next` would drag a foreign request into the chain posted to the engine.
    request->deadline = 0;
    request->returning = 0;
    request->slot = nullptr;
    request->waits_for = nullptr;
    request->next_waiting = nullptr;
    request->previous = nullptr;
    request->next = nullptr;
    if (is_lock(request)) {
        request->blocked = 1;
    } else {
        request->blocked = 0;
        const bool checksum = (request->kind & TARN_REQUEST_CHECKSUM) != 0;
        const bool write = (request->kind & TARN_REQUEST_WRITE) != 0;
        // The checksum bit is tested before the write bit, so a kind word with both starts a
        // checksum run. Offset, length and pointers are read from the request each time, which
        // makes every execution start at the beginning.
        request->progress =
            checksum ? sii_start_checksum()
            : write  ? sii_start_write(request->offset, request->length, request->source)
                     : sii_start_read(request->offset, request->length, request->buffer);
    }
    // Relaxed order is enough because the engine does not know the request yet; posting the task
    // is what hands it over.
    status_word(request).store(TARN_S_PENDING, std::memory_order_relaxed);
    return TARN_S_OK;
}

// Posts the pending list to the engine. A list the engine cannot be given ends at once.
void flush(TARN_ENV* env, State* state)
{
    // The list is detached and the hold lifted before anything is posted, so a request submitted
    // from here on starts a new list. An empty list still lifts the hold.
    TARN_EEPROM_REQUEST* chain = state->pending_head;
    state->pending_head = nullptr;
    state->pending_tail = nullptr;
    state->hold = 0;
    if (chain == nullptr) {
        return;
    }
    // The whole chain goes as one task argument, so the engine receives the requests together and
    // in the order they were submitted.
    const TARN_RESULT posted = service_call(env, SVC_TASK_POST, &kAdmitDesc,
                                            reinterpret_cast<std::uintptr_t>(chain),
                                            TARN_EXECUTOR_WORK);
    if (TARN_FAILED(posted)) {
        while (chain != nullptr) {
            // Read before the request is ended, since afterwards its owner may run it again or
            // destroy it.
            TARN_EEPROM_REQUEST* next = chain->next;
            chain->next = nullptr;
            asyncreq_complete(env, chain->completion, posted);
            // Stored after the completion, with release order, so a thread that sees the final
            // status through an acquiring read also sees what was written before it.
            status_word(chain).store(posted, std::memory_order_release);
            chain = next;
        }
    }
}

void submit(TARN_ENV* env, State* state, TARN_EEPROM_REQUEST* request)
{
    // Appends at the tail, which keeps the order of submission. `next` has to be null, because the
    // engine and flush walk the chain until they meet null.
    request->next = nullptr;
    if (state->pending_tail != nullptr) {
        state->pending_tail->next = request;
    } else {
        state->pending_head = request;
    }
    state->pending_tail = request;
    // A flush is still to come and will take this request along.
    if (state->hold != 0) {
        return;
    }
    // The master's environment sends at once, unless a hold is set; there is no local task to
    // collect for.
    if (state->executor == 0) {
        flush(env, state);
        return;
    }
    // Everything submitted before the flush runs travels with it.
    if (TARN_SUCCEEDED(service_call(env, SVC_TASK_POST_LOCAL, &kFlushDesc,
                                    reinterpret_cast<std::uintptr_t>(state)))) {
        // Set only after the flush task is really posted, as that task is what lifts the hold.
        // With three submissions in one task, the first posts the flush, the other two just join
        // the list, and the engine gets one chain of three.
        state->hold = 1;
    } else {
        // Without a flush task nothing would ever send the list, so it goes out right away.
        flush(env, state);
    }
}

TARN_RESULT start_execution(TARN_ENV* env, State* state, TARN_EEPROM_REQUEST* request,
                            TARN_SYNC_QUEUE* queue, TarnAsyncCallback callback)
{
    // Checks what both execute forms share and then binds. All refusals come before bind, so a
    // refused request is left as it was.
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (state->executor == 0 && TARN_FAILED(connected(env))) {
        return TARN_E_NOT_CONNECTED;
    }
    // Besides a running request, one whose earlier completion has not been taken yet is refused:
    // binding replaces that completion, and its result would be lost.
    if (executing(request) || !completion_taken(request)) {
        return TARN_E_BUSY;
    }
    return bind(env, request, queue, callback);
}

TARN_RESULT execute_request(TARN_ENV* env, void* context, TARN_EEPROM_REQUEST* request,
                            TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** completion)
{
    if (request == nullptr || completion == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    State* state = state_of(context);
    const TARN_RESULT bound = start_execution(env, state, request, queue, nullptr);
    if (TARN_FAILED(bound)) {
        return bound;
    }
    request->notify_queue = 0;
    *completion = request->completion;
    // Comes after the completion was handed out, because from here on the engine may already
    // finish the request. If the post fails, the error arrives through the completion, while this
    // call still returns TARN_S_OK.
    submit(env, state, request);
    return TARN_S_OK;
}

TARN_RESULT execute_api(TARN_ENV* env, void* context, TARN_EEPROM_REQUEST* request,
                        TARN_SYNC_QUEUE* queue)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    State* state = state_of(context);
    const TARN_RESULT bound = start_execution(env, state, request, queue, nullptr);
    if (TARN_FAILED(bound)) {
        return bound;
    }
    // Marks the run as one reported through the queue; execute_request clears the mark, so one
    // request can be run either way in turn.
    request->notify_queue = 1;
    // The notify task is attached before the submit, so even a request that ends at once finds it
    // in place.
    const TARN_RESULT added =
        service_call(env, SVC_ASYNCREQ_ADD_TASK, request->completion, &kNotifyDesc,
                     reinterpret_cast<std::uintptr_t>(request));
    if (TARN_FAILED(added)) {
        // Nothing was submitted yet, so the completion can simply be taken off again.
        unbind(env, request);
        status_word(request).store(TARN_S_PENDING, std::memory_order_relaxed);
        return added;
    }
    submit(env, state, request);
    return TARN_S_PENDING;
}

// Creates, binds and submits in one call. The caller never sees the request, just its completion,
// and the request destroys itself when that fires.
TARN_RESULT run_request(TARN_ENV* env, void* context, std::uint32_t kind, std::uint16_t address,
                        std::uint32_t offset, std::uint32_t length, std::uint8_t* buffer,
                        TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** completion)
{
    if ((kind & kKindBits14And15) != 0) {
        return TARN_E_INVALID_COMMAND_TYPE;
    }
    if (completion == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    State* state = state_of(context);
    if (state != nullptr && state->executor == 0 && TARN_FAILED(connected(env))) {
        return TARN_E_NOT_CONNECTED;
    }
    const bool write = (kind & TARN_REQUEST_WRITE) != 0;
    const bool checksum = (kind & TARN_REQUEST_CHECKSUM) != 0;
    const bool read = (kind & TARN_REQUEST_READ) != 0;
    // Asks for a read or write bit and for an addressing bit. Locks are refused because they need
    // a chain of markers, which lock_slaves builds.
    if ((kind & TARN_REQUEST_LOCK) != 0 || (!read && !write) ||
        ((kind & (TARN_REQUEST_BY_POSITION | TARN_REQUEST_BY_STATION)) == 0)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // A null buffer of a write is caught by create as a missing source, and a checksum run needs
    // no buffer at all.
    if (read && !write && !checksum && buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    Creation what{kind, address, offset, length, nullptr, nullptr, false};
    // The one buffer parameter serves both directions: the source of a write, the destination of a
    // read. For a checksum both stay null.
    if (write && !checksum) {
        what.source = buffer;
    } else if (!checksum) {
        what.buffer = buffer;
    }
    TARN_EEPROM_REQUEST* request = nullptr;
    TARN_RESULT result = create(env, state, what, &request, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = bind(env, request, queue, destroy_when_fired);
    if (TARN_FAILED(result)) {
        // Nobody else knows this request yet and its callback will not fire, so it is destroyed
        // here.
        request_destroy(env, request);
        return result;
    }
    request->run_once = 1;
    *completion = request->completion;
    // The mark and the caller's completion pointer are settled first: once submitted, the request
    // may run to its end and be destroyed, so it must not be touched after this.
    submit(env, state, request);
    return TARN_S_PENDING;
}

TARN_RESULT flush_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // The State comes from the argument, as submit passed it; the context is not used.
    flush(env, reinterpret_cast<State*>(argument));
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Results and data

TARN_RESULT get_data(TARN_ENV*, void*, TARN_EEPROM_REQUEST* request, void* buffer,
                     std::uint32_t* length)
{
    if (request == nullptr || buffer == nullptr || length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (*length == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Only reads with a buffer of their own have data to fetch, and those are the API reads. A
    // module read has already written into its caller's buffer.
    if ((request->kind & TARN_REQUEST_READ) == 0 || (request->kind & TARN_REQUEST_CHECKSUM) != 0 ||
        request->own_buffer == nullptr) {
        return TARN_E_INVALID_COMMAND_TYPE;
    }
    // While the request runs the engine may still be writing into the buffer.
    if (executing(request)) {
        return TARN_E_BUSY;
    }
    // The smaller of both lengths is copied and reported back: room for 64 bytes and a request of
    // 16 give 16. The request's result is not looked at here; a caller learns it from the
    // request's status.
    const std::uint32_t count = *length < request->length ? *length : request->length;
    std::memcpy(buffer, request->own_buffer, count);
    *length = count;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Locks

TARN_RESULT lock_slaves(TARN_ENV* env, void* context, std::uint16_t station_count,
                        const std::uint16_t* stations, std::uint16_t position_count,
                        const std::uint16_t* positions, std::uint32_t, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** completion)
{
    State* state = state_of(context);
    // One call can lock slaves by station, by position or both, but an empty lock is refused.
    if (station_count == 0 && position_count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (completion == nullptr || (station_count != 0 && stations == nullptr) ||
        (position_count != 0 && positions == nullptr)) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // A running number of 16 bits plus the executor's kind. The number starts over at 0 after
    // 65535, so a key is unique only among the locks of recent times.
    const std::uint32_t key = (++state->lock_counter & 0xFFFFu) + state->executor;
    TARN_EEPROM_REQUEST* first = nullptr;
    TARN_EEPROM_REQUEST* last = nullptr;
    TARN_RESULT result = TARN_S_OK;
    // Creates one marker with the key in the offset's place and hangs it at the end of the
    // lock_next chain. After a failure it does nothing, so the loops need no checks of their own.
    const auto add = [&](std::uint32_t kind, std::uint16_t address) {
        TARN_EEPROM_REQUEST* marker = nullptr;
        if (TARN_SUCCEEDED(result)) {
            result = create(env, state, {kind, address, key, 0, nullptr, nullptr, false}, &marker,
                            nullptr);
        }
        if (TARN_SUCCEEDED(result)) {
            if (last != nullptr) {
                last->lock_next = marker;
            } else {
                first = marker;
            }
            last = marker;
        }
    };
    for (std::uint16_t i = 0; i < station_count; ++i) {
        add(TARN_EEPROM_LOCK_BY_STATION, stations[i]);
    }
    for (std::uint16_t i = 0; i < position_count; ++i) {
        add(TARN_EEPROM_LOCK_BY_POSITION, positions[i]);
    }
    // First and last marker each get a completion of their own, so they have to be two records. A
    // lock on a single slave therefore gets a second marker at position 0xFFFF. After a failed
    // create this call has no effect.
    if (first == last) {
        add(TARN_EEPROM_LOCK_BY_POSITION, 0xFFFF);
    }
    if (TARN_SUCCEEDED(result)) {
        // Only the two ends of the chain are bound; markers in between have no completion.
        first->lock_first = 1;
        result = bind(env, first, queue, nullptr);
    }
    if (TARN_SUCCEEDED(result)) {
        result = bind(env, last, queue, nullptr);
    }
    if (TARN_SUCCEEDED(result)) {
        // Attached to the last marker but given the first, since the chain can only be walked
        // forward from there.
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, last->completion, &kLockReleasedDesc,
                              reinterpret_cast<std::uintptr_t>(first));
    }
    if (TARN_SUCCEEDED(result)) {
        // The markers travel to the engine as one batch.
        for (TARN_EEPROM_REQUEST* marker = first; marker != nullptr; marker = marker->lock_next) {
            // `next` is the link the admit task follows, while lock_next stays as it is for
            // destroying the markers later.
            marker->next = marker->lock_next;
            // The markers in the middle never went through bind, so their status is set here.
            status_word(marker).store(TARN_S_PENDING, std::memory_order_relaxed);
        }
        // Posted directly, past the pending list and its hold. Requests submitted earlier but
        // still waiting for a flush can thus reach the engine after the lock.
        result = service_call(env, SVC_TASK_POST, &kAdmitDesc,
                              reinterpret_cast<std::uintptr_t>(first), TARN_EXECUTOR_WORK);
    }
    if (TARN_FAILED(result)) {
        // Takes down whatever was built, from no marker at all to the full chain. The link is read
        // first, as it is gone with its marker.
        for (TARN_EEPROM_REQUEST* marker = first; marker != nullptr;) {
            TARN_EEPROM_REQUEST* next = marker->lock_next;
            request_destroy(env, marker);
            marker = next;
        }
        return result;
    }
    *completion = last->completion;
    return TARN_S_PENDING;
}

TARN_RESULT unlock_slaves(TARN_ENV* env, void*, std::uint32_t key)
{
    // Only the key travels; finding the lock that belongs to it is left to the engine. The result
    // tells whether the task was posted, not whether such a lock existed.
    return service_call(env, SVC_TASK_POST, &kUnlockDesc, std::uintptr_t{key}, TARN_EXECUTOR_WORK);
}

// The lock's last marker completed: the lock is gone; its markers go too.
TARN_RESULT lock_released_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* marker = reinterpret_cast<TARN_EEPROM_REQUEST*>(argument);
    // Looks at the first marker's queue and completion, so it has to come before the loop, which
    // destroys that marker first.
    if (marker->queue != nullptr && marker->completion != nullptr &&
        marker->completion->thread_binding == 0) {
        service_call_upward(env, SVC_SYNCQUEUE_SET_WORD, marker->queue, std::uintptr_t{0});
    }
    while (marker != nullptr) {
        TARN_EEPROM_REQUEST* next = marker->lock_next;
        request_destroy(env, marker);
        marker = next;
    }
    return TARN_S_OK;
}

} // namespace

// ---------------------------------------------------------------------------------------------

State* engine_of(TARN_ENV*, State* state)
{
    // Null outside the work executor, so a caller can use the result both as the engine's State
    // and as the test for being in the right place.
    return state != nullptr && (state->executor & TARN_ENV_KIND_WORK) != 0 ? state : nullptr;
}

void request_destroy(TARN_ENV* env, TARN_EEPROM_REQUEST* request)
{
    // Binds this module's handle kind to the shared release, so that callers, the lock functions
    // and the engine's side alike, need not name it.
    requestkit::release<kHandleKind>(env, request);
}

} // namespace tarn::eeprom

TARN_RESULT eeprom_module_entry(TARN_ENV* env, void*)
{
    // The table goes first, and the remote part is recorded only when that worked; the first
    // failure is what the caller gets.
    TARN_RESULT result = registrar_record_table(env, TARN_MODULE_EEPROM,
                                                tarn::eeprom::kRegistrations,
                                                std::size(tarn::eeprom::kRegistrations));
    if (TARN_SUCCEEDED(result)) {
        result = tarn::eeprom::remote_record(env);
    }
    return result;
}
