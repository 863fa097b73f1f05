// Slave module (module 0x27): the table and its services, the run-time facts, the start-up delay,
// the owner of a variable, the event texts (slave.h).
#include "slaves/slave/slave.h"

#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/connection/connection_services.h"
#include "master/status/masterstatus_services.h"
#include "master/xml/xml_services.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// These handlers are declared ahead because kRegistrations names them as template arguments long
// before their definitions. A new service needs its declaration here, its entry in the table and
// its definition further down, all three with the same signature.
TARN_RESULT slave_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
void slave_state_fini(TARN_ENV* env, void* state);
TARN_RESULT slave_get_name(TARN_ENV* env, void* context, std::uint16_t address, char* buffer,
                           std::uint32_t* length);
TARN_RESULT slave_get_fixed_address(TARN_ENV* env, void* context, std::uint16_t index,
                                    std::uint16_t* address);
TARN_RESULT slave_get_position(TARN_ENV* env, void* context, std::uint16_t address,
                               std::int16_t* global, std::int16_t* adapter,
                               std::int16_t* on_adapter);
TARN_RESULT slave_get_physics(TARN_ENV* env, void* context, std::uint16_t address,
                              std::uint32_t* physics);
TARN_RESULT slave_get_identity(TARN_ENV* env, void* context, std::uint16_t address,
                               TARN_SLAVE_IDENTITY* identity);
TARN_RESULT slave_get_product_revision(TARN_ENV* env, void* context, std::uint16_t address,
                                       char* buffer, std::uint32_t* length);
TARN_RESULT slave_get_count(TARN_ENV* env, void* context, std::uint16_t* count);
TARN_RESULT slave_get_hotplug_flag(TARN_ENV* env, void* context, std::uint16_t index,
                                   std::uint8_t* mark);
TARN_RESULT slave_set_hotplug_flag(TARN_ENV* env, void* context, std::uint16_t index,
                                   std::uint8_t mark);
TARN_RESULT slave_get_fixed_address_by_handle(TARN_ENV* env, void* context,
                                              TARN_SLAVE_HANDLE handle, std::uint16_t* address);
TARN_RESULT slave_get_index(TARN_ENV* env, void* context, std::uint16_t address,
                            std::uint16_t* index);
TARN_RESULT slave_check_fixed_address(TARN_ENV* env, void* context, std::uint16_t address);
TARN_RESULT slave_get_inputs_range(TARN_ENV* env, void* context, std::uint16_t address,
                                   std::uint32_t* start, std::uint32_t* length);
TARN_RESULT slave_get_outputs_range(TARN_ENV* env, void* context, std::uint16_t address,
                                    std::uint32_t* start, std::uint32_t* length);
TARN_RESULT slave_set_position(TARN_ENV* env, void* context, std::uint16_t index,
                               std::int16_t global, std::int16_t adapter, std::int16_t on_adapter);
TARN_RESULT slave_set_current_state(TARN_ENV* env, void* context, std::uint16_t address,
                                    std::uint32_t state);
TARN_RESULT slave_get_current_state(TARN_ENV* env, void* context, std::uint16_t address,
                                    std::uint32_t* state);
TARN_RESULT slave_get_current_state_by_index(TARN_ENV* env, void* context, std::uint16_t index,
                                             std::uint32_t* state);
TARN_RESULT slave_check_state(TARN_ENV* env, void* context, std::uint16_t address,
                              std::uint32_t state);
TARN_RESULT slave_set_next_state(TARN_ENV* env, void* context, std::uint16_t address,
                                 std::uint32_t state);
TARN_RESULT slave_get_requested_state(TARN_ENV* env, void* context, std::uint16_t address,
                                      std::uint32_t* state);
TARN_RESULT slave_hold_requested_state(TARN_ENV* env, void* context, std::uint16_t index,
                                       std::uint32_t state);
TARN_RESULT slave_refresh_requested_state(TARN_ENV* env, void* context, std::uint16_t index);
TARN_RESULT slave_set_online_state(TARN_ENV* env, void* context, std::uint16_t address,
                                   std::uint32_t value);
TARN_RESULT slave_take_over_states(TARN_ENV* env, void* context);
TARN_RESULT slave_get_online_state(TARN_ENV* env, void* context, std::uint16_t address,
                                   std::uint32_t* value);
TARN_RESULT slave_get_position_by_index(TARN_ENV* env, void* context, std::uint16_t index,
                                        std::int16_t* global);
TARN_RESULT slave_set_dl_status(TARN_ENV* env, void* context, std::uint16_t address,
                                std::uint16_t status);
TARN_RESULT slave_set_identity_variable(TARN_ENV* env, void* context, std::uint16_t address,
                                        std::uint32_t vendor, std::uint32_t product,
                                        std::uint32_t revision, std::uint32_t serial);
TARN_RESULT slave_get_configured_count(TARN_ENV* env, void* context, std::uint16_t* count);
TARN_RESULT slave_get_fixed_address_checked(TARN_ENV* env, void* context, std::uint16_t index,
                                            std::uint16_t* address);
TARN_RESULT slave_get_name_by_index(TARN_ENV* env, void* context, std::uint16_t index, char* buffer,
                                    std::uint32_t* length);
TARN_RESULT slave_get_name_checked(TARN_ENV* env, void* context, std::uint16_t address,
                                   char* buffer, std::uint32_t* length);
TARN_RESULT slave_get_inputs_info(TARN_ENV* env, void* context, std::uint16_t index,
                                  std::uint16_t* length, std::uint16_t* start);
TARN_RESULT slave_get_outputs_info(TARN_ENV* env, void* context, std::uint16_t index,
                                   std::uint16_t* length, std::uint16_t* start);
TARN_RESULT slave_get_inputs_info_ex(TARN_ENV* env, void* context, std::uint16_t index,
                                     std::uint32_t* length, std::uint32_t* start);
TARN_RESULT slave_get_outputs_info_ex(TARN_ENV* env, void* context, std::uint16_t index,
                                      std::uint32_t* length, std::uint32_t* start);
TARN_RESULT slave_get_inputs_info_all(TARN_ENV* env, void* context, std::uint16_t index,
                                      std::uint16_t* capacity, TARN_SLAVE_PI_RANGE** ranges,
                                      std::uint16_t* count);
TARN_RESULT slave_get_outputs_info_all(TARN_ENV* env, void* context, std::uint16_t index,
                                       std::uint16_t* capacity, TARN_SLAVE_PI_RANGE** ranges,
                                       std::uint16_t* count);
TARN_RESULT slave_check_feature(TARN_ENV* env, void* context, std::uint16_t address,
                                std::uint16_t feature, std::uint8_t* result);
TARN_RESULT slave_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                          std::uint32_t class_mask, std::uint32_t key);
TARN_RESULT slave_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
TARN_RESULT slave_on_status_changed(TARN_ENV* env, void* context, std::uint32_t old_status,
                                    std::uint32_t new_status);
TARN_RESULT slave_query_owner(TARN_ENV* env, void* context, std::uint32_t id, std::uint16_t* owner,
                              std::uint16_t* index, std::uint8_t* subindex, std::uint32_t* kind);
TARN_RESULT slave_query_flags(TARN_ENV* env, void* context, std::uint16_t address,
                              std::uint32_t current, std::uint32_t target, std::uint8_t* flags);
TARN_RESULT slave_on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT slave_on_parameters_read(TARN_ENV* env, void* context);
TARN_RESULT slave_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request);
// The four job handlers take the result of the previous job, which none of them uses, and the
// argument their task was posted with. Two of them read that argument as a TARN_ASYNC_REQUEST
// pointer, so the descriptor and the argument must be changed together.
TARN_RESULT slave_job_delay_over(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT slave_job_timer_stopped(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
TARN_RESULT slave_job_startup_shutdown(TARN_RESULT previous, TARN_ENV* env, void* context,
                                       std::uintptr_t argument);
TARN_RESULT slave_job_stop_timer(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);

// Formatters are declared ahead for kTexts. Each one returns what snprintf returns, the length the
// full text needs, which can be larger than the size given when the text was cut.
int missing_field_text(const TARN_EVENT& event, char* text, std::size_t size);
int block_failed_text(const TARN_EVENT& event, char* text, std::size_t size);
int online_text(const TARN_EVENT& event, char* text, std::size_t size);
int init_command_text(const TARN_EVENT& event, char* text, std::size_t size);
int mailbox_init_command_text(const TARN_EVENT& event, char* text, std::size_t size);
int position_text(const TARN_EVENT& event, char* text, std::size_t size);

// The texts of event source 7, which the slave module raises and formats for the state machine
// and the mailbox init commands too.
constexpr TarnEventText kTexts[] = {
    {TARN_EVENT_SLAVE_ALLOCATION_FAILED, "Slave module: allocation failed with code 0x%04X"},
    {TARN_EVENT_SLAVE_CLIENT_FAILED, "Slave module: pi client init failed with code 0x%04X"},
    {TARN_EVENT_SLAVE_BLOCK_FAILED, nullptr, block_failed_text},
    {TARN_EVENT_SLAVE_MISSING_FIELD, nullptr, missing_field_text},
    {TARN_EVENT_SLAVE_NAME_TOO_LONG, "Slave module: slave %u name is too long in ENI"},
    {TARN_EVENT_SLAVE_MAPPING_FAILED, "Slave module: mapping of PI variable failed with code "
                                      "0x%04X"},
    {TARN_EVENT_SLAVE_RANGE_VARIABLES_FAILED, "Slave module: failed to create PI variables for "
                                              "inputs/outputs of slave %u"},
    {TARN_EVENT_SLAVE_NO_SLAVES, "Slave module: no slaves in config"},
    {TARN_EVENT_SLAVE_STATE_CHANGED, "Current state changed for slave %u: current state %u, "
                                     "previous state %u"},
    {TARN_EVENT_SLAVE_ONLINE_CHANGED, nullptr, online_text},
    {TARN_EVENT_SLAVE_INIT_COMMAND, nullptr, init_command_text},
    {TARN_EVENT_SLAVE_MAILBOX_INIT_COMMAND, nullptr, mailbox_init_command_text},
    {TARN_EVENT_SLAVE_POSITION_CHANGED, nullptr, position_text},
};

// The owner is what param_owner returns, the slave context. The value shown is the one in
// milliseconds that was read from the configuration, not the derived nanosecond value the timer
// uses.
void startup_delay_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u",
                  static_cast<const TARN_SLAVE_CONTEXT*>(owner)->startup_delay_ms);
}

// The flag prints as a plain number, so 1 means that slave_query_flags leaves the AL status error
// out of its answer.
void al_status_lock_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u",
                  static_cast<const TARN_SLAVE_CONTEXT*>(owner)->disable_al_status_lock);
}

// The names here must stay equal to the strings in slave_on_read_parameters: that one fills the
// field, this one shows it. A name changed in one place would leave the shown key and the read key
// apart.
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"transition.StartupDelayMs",
     "Delay in ms after a slave came onto the bus or fell back to INIT during which its "
     "transitions wait; 0 for none.",
     startup_delay_text},
    {"transition.disableAlStatusLock",
     "1: a slave's AL status error indication never locks its way up to SAFE-OP or OP.",
     al_status_lock_text},
};

// The handler's context already is the slave context, so it serves directly as the owner that the
// two text functions cast back. A different owner type here would break those casts.
const void* param_owner(TARN_ENV*, void* context)
{
    return context;
}

using SlaveParams = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// Services registered with this mask answer in the master and in the work environment from the
// same table. Values that change at run time are therefore read through slave_load and written
// through slave_store.
constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;
// The owner query comes after the slave PDO module's answer.
constexpr std::uint8_t kOwnerPriority = 95;
// The run-time facts go back to nothing late in the cyclic start.
constexpr std::uint8_t kCyclicStartPriority = 159;

// The state is registered for the master environment, while handlers of the work environment cast
// their context to the same TARN_SLAVE_CONTEXT. The environment kind of an entry decides where the
// service can be called: setters for what the bus reports are entered for work, the export
// services for master. The jobs must be entered for the environment of the executor that their
// descriptor names, or a posted task would find no handler.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TARN_SLAVE_CONTEXT>(TARN_ENV_KIND_MASTER, slave_state_init, slave_state_fini),
    // The ENI and the configuration's life.
    registrar_hook<SVC_XML_EVT_ELEMENT_START, slave_on_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, slave_on_element_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_END, slave_on_element_end>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, slave_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, slave_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, slave_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_START, slave_on_cyclic_start>(TARN_ENV_KIND_MASTER,
                                                                       kCyclicStartPriority),
    registrar_hook<SVC_MASTERSTATUS_EVT_CHANGED, slave_on_status_changed>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PIVARS_QUERY_OWNER, slave_query_owner>(TARN_ENV_KIND_MASTER, kOwnerPriority),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    // The start-up delay and the AL-status lock.
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, slave_on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_PARAMETERS_READ, slave_on_parameters_read>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, slave_on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_TRANSITION_QUERY_SLAVE_FLAGS, slave_query_flags>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_ENUM_NAMES, SlaveParams::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, SlaveParams::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, SlaveParams::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, SlaveParams::describe>(TARN_ENV_KIND_WORK),
    // What the ENI gives.
    registrar_implement<SVC_SLAVE_GET_NAME, slave_get_name>(kMasterAndWork),
    registrar_implement<SVC_SLAVE_GET_FIXED_ADDRESS, slave_get_fixed_address>(kMasterAndWork),
    registrar_implement<SVC_SLAVE_GET_POSITION, slave_get_position>(kMasterAndWork),
    registrar_implement<SVC_SLAVE_GET_PHYSICS, slave_get_physics>(kMasterAndWork),
    registrar_implement<SVC_SLAVE_GET_IDENTITY, slave_get_identity>(kMasterAndWork),
    registrar_implement<SVC_SLAVE_GET_PRODUCT_REVISION, slave_get_product_revision>(kMasterAndWork),
    registrar_implement<SVC_SLAVE_GET_COUNT, slave_get_count>(kMasterAndWork),
    registrar_implement<SVC_SLAVE_GET_HOTPLUG_FLAG, slave_get_hotplug_flag>(kMasterAndWork),
    registrar_implement<SVC_SLAVE_SET_HOTPLUG_FLAG, slave_set_hotplug_flag>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_GET_FIXED_ADDRESS_BY_HANDLE, slave_get_fixed_address_by_handle>(
        kMasterAndWork),
    registrar_implement<SVC_SLAVE_GET_INDEX, slave_get_index>(kMasterAndWork),
    registrar_implement<SVC_SLAVE_CHECK_FIXED_ADDRESS, slave_check_fixed_address>(kMasterAndWork),
    registrar_implement<SVC_SLAVE_GET_INPUTS_RANGE, slave_get_inputs_range>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_GET_OUTPUTS_RANGE, slave_get_outputs_range>(TARN_ENV_KIND_MASTER),
    // What the master learns.
    registrar_implement<SVC_SLAVE_SET_POSITION, slave_set_position>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_SLAVE_EVT_POSITION_CHANGED>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_SET_CURRENT_STATE, slave_set_current_state>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_GET_CURRENT_STATE, slave_get_current_state>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_GET_CURRENT_STATE_BY_INDEX, slave_get_current_state_by_index>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_CHECK_STATE, slave_check_state>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_SET_NEXT_STATE, slave_set_next_state>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_GET_REQUESTED_STATE, slave_get_requested_state>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_HOLD_REQUESTED_STATE, slave_hold_requested_state>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_REFRESH_REQUESTED_STATE, slave_refresh_requested_state>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_SET_ONLINE_STATE, slave_set_online_state>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_TAKE_OVER_STATES, slave_take_over_states>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_GET_ONLINE_STATE, slave_get_online_state>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_GET_POSITION_BY_INDEX, slave_get_position_by_index>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_SET_DL_STATUS, slave_set_dl_status>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_SET_IDENTITY_VARIABLE, slave_set_identity_variable>(
        TARN_ENV_KIND_WORK),
    // What the exports ask.
    registrar_implement<SVC_SLAVE_GET_CONFIGURED_COUNT, slave_get_configured_count>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_GET_FIXED_ADDRESS_CHECKED, slave_get_fixed_address_checked>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_GET_NAME_BY_INDEX, slave_get_name_by_index>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_GET_NAME_CHECKED, slave_get_name_checked>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_GET_INPUTS_INFO, slave_get_inputs_info>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_GET_OUTPUTS_INFO, slave_get_outputs_info>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_GET_INPUTS_INFO_EX, slave_get_inputs_info_ex>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_GET_OUTPUTS_INFO_EX, slave_get_outputs_info_ex>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_GET_INPUTS_INFO_ALL, slave_get_inputs_info_all>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_GET_OUTPUTS_INFO_ALL, slave_get_outputs_info_all>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_CHECK_FEATURE, slave_check_feature>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_GET_ACTIVE_POSITIONS, slave_get_active_positions>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_GET_ONLINE_STATES, slave_get_online_states>(TARN_ENV_KIND_MASTER),
    // Tasks.
    registrar_implement<SVC_SLAVE_JOB_CONTINUE, slave_job_continue>(TARN_ENV_KIND_ALL &
                                                                    ~TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_SLAVE_JOB_RELEASE, slave_job_release>(TARN_ENV_KIND_ALL &
                                                                  ~TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_SLAVE_JOB_RESOLVE_POSITIONS, slave_job_resolve_positions>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_JOB_STARTUP_DELAY_OVER, slave_job_delay_over>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_JOB_STARTUP_TIMER_STOPPED, slave_job_timer_stopped>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVE_JOB_STARTUP_SHUTDOWN, slave_job_startup_shutdown>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVE_JOB_STARTUP_STOP_TIMER, slave_job_stop_timer>(TARN_ENV_KIND_WORK),
};

// The executor of the shutdown task, whose handler is registered for the master environment.
// kPrimaryOperational has the same numeric value but is a bit of the master status, so the two
// must not be exchanged.
constexpr std::uint32_t kMasterClass = 0x20000000u;
// Persistent and not queued twice: one delay per master, whatever fires it.
constexpr TARN_TASK_DESC kDelayOverDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL,
                                           TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                           SVC_SLAVE_JOB_STARTUP_DELAY_OVER.id};
// Added to the request that a timer stop returns. It carries that request as its argument, since
// slave_job_timer_stopped has to fire it.
constexpr TARN_TASK_DESC kTimerStoppedDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                              SVC_SLAVE_JOB_STARTUP_TIMER_STOPPED.id};
// Used twice: slave_on_shutdown runs it with the incoming request as argument, and the step job
// uses it again with argument 0 to carry on.
constexpr TARN_TASK_DESC kStartupShutdownDesc = {kMasterClass, TARN_TASK_PRIORITY_NORMAL, 0,
                                                 SVC_SLAVE_JOB_STARTUP_SHUTDOWN.id};
// Posted by shutdown_stop from the master side, so that the timer fields are changed on the work
// executor, where start_delay and the timer jobs use them too.
constexpr TARN_TASK_DESC kStopTimerDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_SLAVE_JOB_STARTUP_STOP_TIMER.id};

// What low16 gives for a position of -1. slave_set_position uses it to tell a slave without a
// place on the bus from one that has a place.
constexpr std::uint16_t kNoAddress = 0xFFFF;

// ---------------------------------------------------------------------------------------------
// Event texts

int missing_field_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    // p2 is a bit mask of the missing fields and p1 names the slave. With the bits for vendor id
    // and serial number set and p1 = 3 the text ends in "slave 3, Vendor Id, Serial Number"; each
    // clear bit adds an empty string.
    const std::uint32_t missing = event.p2;
    return std::snprintf(text, size,
                         "Slave module: missing required field in configuration for slave "
                         "%u%s%s%s%s%s",
                         static_cast<unsigned>(event.p1),
                         (missing & TARN_SLAVE_FIELD_NAME) != 0 ? ", Slave Name" : "",
                         (missing & TARN_SLAVE_FIELD_VENDOR_ID) != 0 ? ", Vendor Id" : "",
                         (missing & TARN_SLAVE_FIELD_PRODUCT_CODE) != 0 ? ", Product Code" : "",
                         (missing & TARN_SLAVE_FIELD_REVISION_NO) != 0 ? ", Revision Number" : "",
                         (missing & TARN_SLAVE_FIELD_SERIAL_NO) != 0 ? ", Serial Number" : "");
}

// The code is taken from p2, not from p1, which is why this event has a formatter of its own.
int block_failed_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Slave module: Process Image allocation failed with code "
                         "0x%04X",
                         static_cast<unsigned>(event.p2));
}

// Any p2 other than 0 reads as online; slave_set_online_state passes 1 or 0.
int online_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size, "Slave %u online state changed: %s",
                         static_cast<unsigned>(event.p1), event.p2 != 0 ? "online" : "offline");
}

// Two 16-bit values are packed into each of p1 and p2, the first in the low half. p1 = 0x000203E9
// reads as slave 1001, transition 2, and p2 = 0x00010005 as cmd 5, error type 1. The raising side
// must pack in the same order.
int init_command_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Slave %u init command status: transition %u, cmd %u, error type %u, "
                         "result 0x%04X",
                         static_cast<unsigned>(event.p1 & 0xFFFFu),
                         static_cast<unsigned>(event.p1 >> 16),
                         static_cast<unsigned>(event.p2 & 0xFFFFu),
                         static_cast<unsigned>(event.p2 >> 16), static_cast<unsigned>(event.p3));
}

// Packed like the init command event, except that the high half of p2 holds the mailbox protocol
// instead of an error type.
int mailbox_init_command_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Slave %u mailbox init command status: transition %u, cmd %u, mbx "
                         "protocol %u, result 0x%04X",
                         static_cast<unsigned>(event.p1 & 0xFFFFu),
                         static_cast<unsigned>(event.p1 >> 16),
                         static_cast<unsigned>(event.p2 & 0xFFFFu),
                         static_cast<unsigned>(event.p2 >> 16), static_cast<unsigned>(event.p3));
}

// p1: fixed address, old adapter's low byte, new adapter's low byte; p2 and p3: old in the low,
// new in the high 16 bits of the global position and of the position on the adapter.
int position_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    // Positions print as unsigned 16-bit values and adapters as unsigned bytes, so -1 shows as
    // 65535 or 255. With p1 = 0x00FF03E9 and p2 = 0x0003FFFF the text says that slave 1001 went
    // from global position 65535 to 3 and from channel 255 to 0.
    return std::snprintf(
        text, size,
        "Slave %u position changed: global position %u -> %u, channel %u -> %u, "
        "channel position %u -> %u",
        static_cast<unsigned>(event.p1 & 0xFFFFu), static_cast<unsigned>(event.p2 & 0xFFFFu),
        static_cast<unsigned>(event.p2 >> 16), static_cast<unsigned>((event.p1 >> 16) & 0xFFu),
        static_cast<unsigned>(event.p1 >> 24), static_cast<unsigned>(event.p3 & 0xFFFFu),
        static_cast<unsigned>(event.p3 >> 16));
}

// Arguments an event does not need go out as 0. The result of the raise is dropped, so an event
// that could not be delivered does not change what the calling service returns.
void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
           std::uint32_t p3 = 0)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// ---------------------------------------------------------------------------------------------
// The context

TARN_RESULT slave_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* state)
{
    auto* self = static_cast<TARN_SLAVE_CONTEXT*>(state);
    // The environment is kept because slave_query_owner allocates its name buffer from it,
    // whatever environment it is called in. The same environment frees that buffer in
    // slave_state_fini.
    self->master = env;
    // Both block fields start at the explicit mark for no block, so that they do not depend on
    // what the state memory held.
    self->input_block = TARN_SLAVE_NO_BLOCK;
    self->output_block = TARN_SLAVE_NO_BLOCK;
    return TARN_S_OK;
}

// The table goes first, with its records and index, and then the buffers the context itself owns.
// The pointers are cleared after the frees, so nothing in the context still points at the released
// memory.
void slave_state_fini(TARN_ENV* env, void* state)
{
    auto* self = static_cast<TARN_SLAVE_CONTEXT*>(state);
    slave_free_table(env, self);
    env_free(env, self->status_buffer);
    env_free(env, self->control_buffer);
    env_free(env, self->owner_name);
    self->status_buffer = nullptr;
    self->control_buffer = nullptr;
    self->owner_name = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Look-ups

// Copies the text with its terminator as the name services do.
TARN_RESULT copy_text(const char* text, std::uint32_t text_length, char* buffer,
                      std::uint32_t* length)
{
    // The length is both input and output, so it is the one pointer that must be there even for a
    // size query.
    if (length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The size includes the terminator: the name "T1" with text length 2 needs 3 bytes, and 3 is
    // what the caller gets back.
    const std::uint32_t needed = text_length + 1;
    // A null buffer is a size query and succeeds; a buffer that is too small fails further down.
    // Both tell the caller the size it needs.
    if (buffer == nullptr) {
        *length = needed;
        return TARN_S_OK;
    }
    // Nothing is copied in part. With "T1" and a length of 2 the buffer stays as it was and the
    // length becomes 3.
    if (*length < needed) {
        *length = needed;
        return TARN_E_BUFFER_LIMIT;
    }
    // Copies one byte more than the text length, so the source must hold its terminator at
    // text[text_length].
    std::memcpy(buffer, text, needed);
    *length = needed;
    return TARN_S_OK;
}

// Reads the link bit from the master status; the second output is not wanted and goes in as null.
// A status that cannot be read counts as not configured. The configured count and the checked name
// services use this test.
bool configured(TARN_ENV* env)
{
    std::uint32_t status = 0;
    return TARN_SUCCEEDED(service_call(env, SVC_MASTERSTATUS_PEEK, &status,
                                       static_cast<TARN_RESULT*>(nullptr))) &&
           (status & TARN_LINK_CONFIGURED) != 0;
}

// Asks the master itself instead of reading the status bits as configured() does. The range info
// services use this test. A failing call counts as not configured here too.
bool configured_by_master(TARN_ENV* env)
{
    std::uint8_t on = 0;
    return TARN_SUCCEEDED(service_call(env, SVC_MASTER_IS_CONFIGURED, &on)) && on != 0;
}

// The ranges of one direction.
using RangesOf = TARN_SLAVE_RANGES TARN_SLAVE_RECORD::*;

// Enables the slave's output and then its input ranges for the mask, or disables them (work
// executor). A cyclic update that is not there has nothing to switch.
void switch_ranges(TARN_ENV* env, const TARN_SLAVE_RECORD* record, bool on, std::uint32_t mask)
{
    // Both directions get the same mask, of which the low 8 bits are passed on; disabling ignores
    // it. A direction without handles makes no call. The handles have their own count, apart from
    // the count of range entries.
    for (const TARN_SLAVE_RANGES* ranges : {&record->outputs, &record->inputs}) {
        for (std::uint16_t i = 0; i < ranges->handle_count; ++i) {
            if (on) {
                service_call(env, SVC_PIUPDATE_RANGE_ENABLE, ranges->handles[i],
                             static_cast<std::uint8_t>(mask));
            } else {
                service_call(env, SVC_PIUPDATE_RANGE_DISABLE, ranges->handles[i]);
            }
        }
    }
}

// Joins two states into the mask for switch_ranges. While a slave goes from state 4 to state 8 the
// mask is 4 | 8 = 0x0C, so its ranges are enabled for both ends of the transition and do not drop
// out on the way.
std::uint32_t range_mask(std::uint32_t a, std::uint32_t b)
{
    return a | (b & 0xFFu);
}

// A run-time fact of a record that a look-up found: 0x8002 without one, 0x8015 without out.
template <typename T>
TARN_RESULT fact(const TARN_SLAVE_RECORD* record, T TARN_SLAVE_RECORD::*field, T* out)
{
    // The missing record is tested before the missing output, so an unknown slave is reported as
    // such even when the output pointer is null too.
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *out = slave_load(record->*field);
    return TARN_S_OK;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared by the module's files

const TARN_SLAVE_VARIABLE_SPEC kSlaveVariables[TARN_SLAVE_VAR_COUNT] = {
    {".InfoData.PositionIndex", TARN_PI_VARIABLE_INPUT, 16},
    {".InfoData.SlaveIdentity", TARN_PI_VARIABLE_INPUT, 128},
    {".Control.RequestedState", TARN_PI_VARIABLE_OUTPUT, 8},
    {".InfoData.State", TARN_PI_VARIABLE_INPUT, 16},
    {".InfoData.OnlineState", TARN_PI_VARIABLE_INPUT, 8},
    {".InfoData.NextState", TARN_PI_VARIABLE_INPUT, 8},
    {".InfoData.DLStatus", TARN_PI_VARIABLE_INPUT, 16},
    {".InfoData.AdapterIndex", TARN_PI_VARIABLE_INPUT, 16},
    {".InfoData.PositionOnAdapter", TARN_PI_VARIABLE_INPUT, 16},
};

// The one place where a handler's untyped context becomes the slave context. Handlers of each
// environment kind rely on being given the same state type.
TARN_SLAVE_CONTEXT* slave_context(void* context)
{
    return static_cast<TARN_SLAVE_CONTEXT*>(context);
}

// The count is read through slave_load because it bounds every access to records from either
// environment. Loops here take it once into a local, so that their bound stays the same while they
// run.
std::uint16_t slave_count(const TARN_SLAVE_CONTEXT* self)
{
    return slave_load(self->count);
}

// The bounds check for all services that take an index: with 3 slaves, indexes 0 to 2 give a
// record and 3 gives null. An empty table gives null for every index, since its count is 0.
TARN_SLAVE_RECORD* slave_at(const TARN_SLAVE_CONTEXT* self, std::uint32_t index)
{
    return index < slave_count(self) ? self->records[index] : nullptr;
}

// Finds a slave by fixed address through the sorted index when it fits the table, and by walking
// the records otherwise. Both ways give the lowest table index among equal addresses. The index
// output is optional and stays untouched when nothing is found.
TARN_SLAVE_RECORD* slave_find(const TARN_SLAVE_CONTEXT* self, std::uint16_t fixed_address,
                              std::uint16_t* index)
{
    const std::uint16_t count = slave_count(self);
    const TARN_SLAVE_ADDRESS_INDEX* by_address = slave_load(self->by_address);
    // An index built for another number of slaves is ignored, because its entries would not cover
    // the table as it is now. While the table grows, look-ups therefore walk until
    // slave_index_table has built a new index.
    if (by_address != nullptr && by_address->count == count) {
        // The first entry at or above the address: the lowest index among equal addresses, as
        // the walk below finds it.
        std::uint32_t low = 0;
        std::uint32_t high = count;
        while (low < high) {
            const std::uint32_t middle = low + (high - low) / 2;
            // Take records with addresses 1002, 1001, 1002, so entries 1, 0, 2, and a search for
            // 1002. The middle 1 is not below it and high becomes 1; the middle 0 holds 1001 and
            // low becomes 1. Entry 1 names record 0, the first of the two equal ones.
            if (self->records[by_address->entries[middle]]->fixed_address < fixed_address) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        // The loop ends at the place where the address would belong. low equals count when each
        // address is smaller, and that test must come first, because entries[count] does not
        // exist.
        if (low == count || self->records[by_address->entries[low]]->fixed_address != fixed_address) {
            return nullptr;
        }
        if (index != nullptr) {
            *index = by_address->entries[low];
        }
        return self->records[by_address->entries[low]];
    }
    // The walk works in any state of the index: not built, of another count, or given up because
    // memory ran out.
    for (std::uint16_t i = 0; i < count; ++i) {
        if (self->records[i]->fixed_address == fixed_address) {
            if (index != nullptr) {
                *index = i;
            }
            return self->records[i];
        }
    }
    return nullptr;
}

// Builds the full variable name from the slave's name and one suffix of kSlaveVariables, such as
// "T1" and ".InfoData.State". The buffer must have room for TARN_SLAVE_NAME_BUFFER bytes; on false
// it is left unchanged.
bool slave_variable_name(const TARN_SLAVE_RECORD* record, const char* suffix, char* buffer)
{
    const std::size_t suffix_length = std::strlen(suffix);
    // Equality already fails, because the terminator needs one byte more than the two lengths
    // together.
    if (record->name == nullptr || record->name_length + suffix_length >= TARN_SLAVE_NAME_BUFFER) {
        return false;
    }
    std::memcpy(buffer, record->name, record->name_length);
    // The extra byte is the suffix's own terminator, which ends the joined name. The name's
    // terminator is not copied before it.
    std::memcpy(buffer + record->name_length, suffix, suffix_length + 1);
    return true;
}

// All setters for what the bus reports end here. The value must hold at least as many bytes as the
// variable's bit size needs, with the low byte first, as write_u16 and slave_identity_bytes lay it
// out.
TARN_RESULT slave_write_variable(TARN_ENV* env, TARN_SLAVE_CONTEXT* self,
                                 const TARN_SLAVE_RECORD* record, TARN_SLAVE_VARIABLE variable,
                                 const void* value)
{
    // Without a client this is an error, not a silent skip. slave_set_online_state depends on
    // that: it returns before it has stored the new value.
    if (self->status_client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_PI_VARIABLE_INFO_EX& info = record->variables[variable];
    // The writer maps the input variables; a name the ENI gave another direction is not ours to
    // write.
    if (info.direction != TARN_PI_VARIABLE_INPUT || info.bit_offset == TARN_SLAVE_NOT_PLACED) {
        return TARN_S_OK;
    }
    // Only the variable's own bytes go into the image: a scan writes a few variables of every
    // slave, and a copy of the whole buffer each time would cost the square of the slave count.
    return service_call(env, SVC_PI_AREA_CLIENT_PUT_BITS, self->status_client, info.bit_offset,
                        info.bit_size, value, static_cast<void*>(self->status_buffer));
}

// Builds the address index for slave_find: table indexes sorted by fixed address. An index of the
// same count is kept, so a table refilled to an equal size must first go through slave_free_table,
// which drops the index. Addresses must not change once they are indexed.
void slave_index_table(TARN_ENV* env, TARN_SLAVE_CONTEXT* self)
{
    const std::uint16_t count = self->count;
    const TARN_SLAVE_ADDRESS_INDEX* kept = slave_load(self->by_address);
    if (count == 0 || (kept != nullptr && kept->count == count)) {
        return;
    }
    auto* made = static_cast<TARN_SLAVE_ADDRESS_INDEX*>(env_alloc_zeroed(
        env, sizeof(TARN_SLAVE_ADDRESS_INDEX) + sizeof(std::uint16_t) * count));
    // Running out of memory is not reported. The old index stays, does not match the count and is
    // passed over, so look-ups still work, just by walking.
    if (made == nullptr) {
        return;
    }
    // The count is what marks the index as valid for a table size, and slave_find compares it
    // before it touches the entries.
    made->count = count;
    for (std::uint16_t i = 0; i < count; ++i) {
        made->entries[i] = i;
    }
    // Equal addresses are ordered by table index. Without this second key the binary search could
    // return a later duplicate than the walk does, and the answer would depend on which of the two
    // ran.
    std::sort(made->entries, made->entries + count, [self](std::uint16_t a, std::uint16_t b) {
        const std::uint16_t at_a = self->records[a]->fixed_address;
        const std::uint16_t at_b = self->records[b]->fixed_address;
        return at_a != at_b ? at_a < at_b : a < b;
    });
    // Published whole: a reader on the work executor sees it or none (or the one before, of
    // another count, which it does not use).
    slave_store(self->by_address, made);
    // The old index is released after the new one is in place, so the context does not point at
    // released memory in between. kept may be null on the first build.
    env_free(env, const_cast<TARN_SLAVE_ADDRESS_INDEX*>(kept));
}

// Releases the whole table and leaves the context as an empty one that can be filled again. The
// index and the count go before the records, so a look-up that starts after that finds no slaves.
void slave_free_table(TARN_ENV* env, TARN_SLAVE_CONTEXT* self)
{
    // The number of records is kept in a local, because the field is set to 0 before the loop that
    // releases them.
    const std::uint16_t count = self->count;
    TARN_SLAVE_ADDRESS_INDEX* by_address = slave_load(self->by_address);
    slave_store(self->by_address, static_cast<TARN_SLAVE_ADDRESS_INDEX*>(nullptr));
    env_free(env, by_address);
    slave_store(self->count, std::uint16_t{0});
    for (std::uint16_t i = 0; i < count; ++i) {
        // A record owns its name, its product revision and, for each direction, the range entries
        // and the handles. A new allocated field in the record must be released here as well.
        // Handles are released as memory only; they are not disabled here.
        TARN_SLAVE_RECORD* record = self->records[i];
        env_free(env, record->name);
        env_free(env, record->product_revision);
        env_free(env, record->outputs.entries);
        env_free(env, record->inputs.entries);
        env_free(env, record->outputs.handles);
        env_free(env, record->inputs.handles);
        env_free(env, record);
    }
    env_free(env, self->records);
    self->records = nullptr;
    // The capacity must go to 0 along with the array, or a later refill would take the old room to
    // be still there.
    self->capacity = 0;
}

// Lays the identity out as the 16 bytes of the 128-bit SlaveIdentity variable: vendor, product,
// revision and serial, four bytes each.
void slave_identity_bytes(const TARN_SLAVE_IDENTITY& identity, std::uint8_t* bytes)
{
    const std::uint32_t words[4] = {identity.vendor_id, identity.product_code, identity.revision_no,
                                    identity.serial_no};
    // i / 4 picks the word and i % 4 the byte in it, lowest first, whatever the byte order of the
    // machine. A vendor id of 0x00000102 gives bytes 02 01 00 00, and byte 5 is bits 8 to 15 of
    // the product code.
    for (std::size_t i = 0; i < 16; ++i) {
        bytes[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
    }
}

// Reads the state the application asks for out of the process image. The value is written on
// success alone, so a caller must give it a start value or look at the result. The record's own
// requested_state is left to the callers.
TARN_RESULT slave_read_requested_state(TARN_ENV* env, TARN_SLAVE_CONTEXT* self,
                                       const TARN_SLAVE_RECORD* record, std::uint8_t* value)
{
    const TARN_PI_VARIABLE_INFO_EX& info = record->variables[TARN_SLAVE_VAR_REQUESTED_STATE];
    // A missing client, a variable of another direction and one without a place all give an error
    // here, unlike in slave_write_variable, because there is no value to hand back.
    if (self->control_client == nullptr || info.direction != TARN_PI_VARIABLE_OUTPUT ||
        info.bit_offset == TARN_SLAVE_NOT_PLACED) {
        return TARN_E_INVALID_POINTER;
    }
    // The control buffer is handled first and the bits are then taken from that same buffer; a
    // failure here skips the reading of the bits.
    TARN_RESULT result = service_call(env, SVC_PI_WRITE_ATTACHED, self->control_client,
                                      static_cast<void*>(self->control_buffer));
    std::uint8_t bytes[4] = {};
    // At most 8 bits are read, since the result is one byte: a variable of 4 bits is read with 4,
    // one of 16 bits with its first 8.
    const std::uint32_t bits = info.bit_size < 8 ? info.bit_size : 8;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_READ_BITS, self->control_client,
                              info.bit_offset, bits, static_cast<void*>(bytes),
                              static_cast<const void*>(self->control_buffer));
    }
    if (TARN_SUCCEEDED(result)) {
        *value = bytes[0];
    }
    return result;
}

namespace {

// ---------------------------------------------------------------------------------------------
// What the ENI gives

TARN_RESULT slave_get_name(TARN_ENV*, void* context, std::uint16_t address, char* buffer,
                           std::uint32_t* length)
{
    // A slave whose record has no name yet is answered like an unknown one. These plain name
    // services do not ask whether the master is configured; the checked ones do.
    const TARN_SLAVE_RECORD* record = slave_find(slave_context(context), address);
    if (record == nullptr || record->name == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return copy_text(record->name, record->name_length, buffer, length);
}

// The plain form expects a valid output pointer; slave_get_fixed_address_checked is the one that
// tests it. Both report an index out of range with the same code.
TARN_RESULT slave_get_fixed_address(TARN_ENV*, void* context, std::uint16_t index,
                                    std::uint16_t* address)
{
    const TARN_SLAVE_RECORD* record = slave_at(slave_context(context), index);
    if (record == nullptr) {
        return TARN_E_INVALID_SLAVE_INDEX;
    }
    *address = record->fixed_address;
    return TARN_S_OK;
}

// Gives the last position stored by slave_set_position, or the no-position mark that the cyclic
// start puts there. The global output is required, the other two may be null.
TARN_RESULT slave_get_position(TARN_ENV*, void* context, std::uint16_t address,
                               std::int16_t* global, std::int16_t* adapter,
                               std::int16_t* on_adapter)
{
    const TARN_SLAVE_RECORD* record = slave_find(slave_context(context), address);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *global = slave_load(record->global_position);
    if (adapter != nullptr) {
        *adapter = slave_load(record->adapter_index);
    }
    if (on_adapter != nullptr) {
        *on_adapter = slave_load(record->position_on_adapter);
    }
    return TARN_S_OK;
}

// Packs the four physics bytes into one word with the first byte lowest: 0x59, 0x4B, 0, 0 become
// 0x00004B59.
TARN_RESULT slave_get_physics(TARN_ENV*, void* context, std::uint16_t address,
                              std::uint32_t* physics)
{
    const TARN_SLAVE_RECORD* record = slave_find(slave_context(context), address);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *physics = std::uint32_t{record->physics[0]} | std::uint32_t{record->physics[1]} << 8 |
               std::uint32_t{record->physics[2]} << 16 | std::uint32_t{record->physics[3]} << 24;
    return TARN_S_OK;
}

TARN_RESULT slave_get_identity(TARN_ENV*, void* context, std::uint16_t address,
                               TARN_SLAVE_IDENTITY* identity)
{
    const TARN_SLAVE_RECORD* record = slave_find(slave_context(context), address);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (identity == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *identity = record->identity;
    return TARN_S_OK;
}

// The product revision is a text with its own length and can be missing while the slave itself is
// known; both cases give the same error. Sizes follow the rules of copy_text.
TARN_RESULT slave_get_product_revision(TARN_ENV*, void* context, std::uint16_t address,
                                       char* buffer, std::uint32_t* length)
{
    const TARN_SLAVE_RECORD* record = slave_find(slave_context(context), address);
    if (record == nullptr || record->product_revision == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return copy_text(record->product_revision, record->revision_length, buffer, length);
}

TARN_RESULT slave_get_count(TARN_ENV*, void* context, std::uint16_t* count)
{
    *count = slave_count(slave_context(context));
    return TARN_S_OK;
}

TARN_RESULT slave_get_hotplug_flag(TARN_ENV*, void* context, std::uint16_t index,
                                   std::uint8_t* mark)
{
    return fact(slave_at(slave_context(context), index), &TARN_SLAVE_RECORD::hotplug, mark);
}

// The mark survives the cyclic start, which does not reset it, unlike the other run-time fields of
// the record. It is stored as given, without a range check.
TARN_RESULT slave_set_hotplug_flag(TARN_ENV*, void* context, std::uint16_t index, std::uint8_t mark)
{
    TARN_SLAVE_RECORD* record = slave_at(slave_context(context), index);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    slave_store(record->hotplug, mark);
    return TARN_S_OK;
}

// A handle is the address of the record. It is compared with each record and not followed, so a
// handle that matches none gives an error instead of a read through it.
TARN_RESULT slave_get_fixed_address_by_handle(TARN_ENV*, void* context, TARN_SLAVE_HANDLE handle,
                                              std::uint16_t* address)
{
    const TARN_SLAVE_CONTEXT* self = slave_context(context);
    const std::uint16_t count = slave_count(self);
    for (std::uint16_t i = 0; i < count; ++i) {
        if (reinterpret_cast<TARN_SLAVE_HANDLE>(self->records[i]) == handle) {
            *address = self->records[i]->fixed_address;
            return TARN_S_OK;
        }
    }
    return TARN_E_INVALID_ARGUMENTS;
}

// The index comes from slave_find, so of several slaves with this address the first in the table
// is named.
TARN_RESULT slave_get_index(TARN_ENV*, void* context, std::uint16_t address, std::uint16_t* index)
{
    return slave_find(slave_context(context), address, index) != nullptr ? TARN_S_OK
                                                                         : TARN_E_INVALID_ARGUMENTS;
}

// Stricter than a plain look-up: a record that has its address but no name does not count as a
// slave here.
TARN_RESULT slave_check_fixed_address(TARN_ENV*, void* context, std::uint16_t address)
{
    const TARN_SLAVE_RECORD* record = slave_find(slave_context(context), address);
    return record != nullptr && record->name != nullptr ? TARN_S_OK : TARN_E_INVALID_ARGUMENTS;
}

// Serves both directions; the member pointer picks inputs or outputs. Start and length are in
// bits, and of several ranges the first alone is given.
TARN_RESULT first_range(TARN_ENV*, void* context, std::uint16_t address, RangesOf ranges,
                        std::uint32_t* start, std::uint32_t* length)
{
    const TARN_SLAVE_RECORD* record = slave_find(slave_context(context), address);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (start == nullptr || length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_SLAVE_RANGES& of = record->*ranges;
    // Having no range is an error here, whereas range_info answers the same case with success and
    // untouched outputs.
    if (of.count == 0) {
        return TARN_E_NO_SLAVE_PI_REGION;
    }
    *start = of.entries[0].bit_start;
    *length = of.entries[0].bit_length;
    return TARN_S_OK;
}

TARN_RESULT slave_get_inputs_range(TARN_ENV* env, void* context, std::uint16_t address,
                                   std::uint32_t* start, std::uint32_t* length)
{
    return first_range(env, context, address, &TARN_SLAVE_RECORD::inputs, start, length);
}

TARN_RESULT slave_get_outputs_range(TARN_ENV* env, void* context, std::uint16_t address,
                                    std::uint32_t* start, std::uint32_t* length)
{
    return first_range(env, context, address, &TARN_SLAVE_RECORD::outputs, start, length);
}

// ---------------------------------------------------------------------------------------------
// What the master learns (work executor)

std::uint16_t low16(std::int32_t value)
{
    // Gives the low 16 bits as an unsigned value, so that negative positions can be compared and
    // packed without their sign spreading into the upper half: -1 becomes 65535.
    return static_cast<std::uint16_t>(value & 0xFFFF);
}

// Splits the value into bytes by hand, low byte first, so that the layout in the image does not
// depend on the machine. 0x03E9 goes out as E9 03.
TARN_RESULT write_u16(TARN_ENV* env, TARN_SLAVE_CONTEXT* self, const TARN_SLAVE_RECORD* record,
                      TARN_SLAVE_VARIABLE variable, std::uint16_t value)
{
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value & 0xFFu),
                                   static_cast<std::uint8_t>(value >> 8)};
    return slave_write_variable(env, self, record, variable, bytes);
}

// Cuts the value to its low 8 bits for the 8-bit state variables, while the record keeps the full
// value.
TARN_RESULT write_u8(TARN_ENV* env, TARN_SLAVE_CONTEXT* self, const TARN_SLAVE_RECORD* record,
                     TARN_SLAVE_VARIABLE variable, std::uint32_t value)
{
    const std::uint8_t byte = static_cast<std::uint8_t>(value & 0xFFu);
    return slave_write_variable(env, self, record, variable, &byte);
}

// Takes over where a slave stands on the bus. Only a change raises the event, switches the ranges
// and tells the other modules, but the three variables are written on each call.
TARN_RESULT slave_set_position(TARN_ENV* env, void* context, std::uint16_t index,
                               std::int16_t global, std::int16_t adapter, std::int16_t on_adapter)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    TARN_SLAVE_RECORD* record = slave_at(self, index);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The old values are read before anything is stored, since the event, the choice of switching
    // and the broadcast all need them.
    const std::int16_t old_global = slave_load(record->global_position);
    const std::int16_t old_adapter = slave_load(record->adapter_index);
    const std::int16_t old_on_adapter = slave_load(record->position_on_adapter);
    if (low16(global) != low16(old_global) || adapter != old_adapter ||
        low16(on_adapter) != low16(old_on_adapter)) {
        // The adapters go in as low bytes because p1 shares its 32 bits with the fixed address.
        // The cast to an unsigned byte keeps a negative adapter from filling the bits above it.
        // position_text takes the values apart in this same layout.
        raise(env, TARN_EVENT_SLAVE_POSITION_CHANGED,
              std::uint32_t{record->fixed_address} |
                  std::uint32_t{static_cast<std::uint8_t>(old_adapter)} << 16 |
                  std::uint32_t{static_cast<std::uint8_t>(adapter)} << 24,
              std::uint32_t{low16(old_global)} | std::uint32_t{low16(global)} << 16,
              std::uint32_t{low16(old_on_adapter)} | std::uint32_t{low16(on_adapter)} << 16);
        // The ranges are switched off when the slave loses its place and on when it gets one. A
        // move from one real position to another changes neither, because its ranges are enabled
        // already.
        if (low16(global) == kNoAddress) {
            switch_ranges(env, record, false, 0);
        } else if (low16(old_global) == kNoAddress) {
            switch_ranges(
                env, record, true,
                range_mask(slave_load(record->next_state), slave_load(record->current_state)));
        }
        slave_store(record->global_position, global);
        slave_store(record->adapter_index, adapter);
        slave_store(record->position_on_adapter, on_adapter);
        // The broadcast comes after the stores, so a listener that asks for the position gets the
        // new one. The old global position goes along, as it can no longer be asked for.
        service_broadcast(env, SVC_SLAVE_EVT_POSITION_CHANGED, record->fixed_address, global,
                          old_global);
    }
    // The results of these two writes are dropped; the service returns that of the global position
    // alone.
    write_u16(env, self, record, TARN_SLAVE_VAR_ADAPTER_INDEX, low16(adapter));
    write_u16(env, self, record, TARN_SLAVE_VAR_POSITION_ON_ADAPTER, low16(on_adapter));
    return write_u16(env, self, record, TARN_SLAVE_VAR_POSITION_INDEX, low16(global));
}

// Stores the state the slave is in and keeps the ranges enabled for it. An unchanged state raises
// no event and switches nothing, but the variable is written again.
TARN_RESULT slave_set_current_state(TARN_ENV* env, void* context, std::uint16_t address,
                                    std::uint32_t state)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    TARN_SLAVE_RECORD* record = slave_find(self, address);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::uint32_t old_state = slave_load(record->current_state);
    if (state != old_state) {
        // Without a position there is nothing to enable yet; slave_set_position makes up for it
        // from the stored states. With one, the mask joins the next state and the new one, so a
        // slave that reaches 4 on its way to 8 gets 0x0C.
        if (slave_load(record->global_position) != TARN_SLAVE_NO_POSITION) {
            switch_ranges(env, record, true, range_mask(slave_load(record->next_state), state));
        }
        raise(env, TARN_EVENT_SLAVE_STATE_CHANGED, address, state, old_state);
        slave_store(record->current_state, state);
    }
    // The variable gets the low 16 bits of the stored state, and it is written outside the
    // comparison so that the image follows the record even when nothing changed.
    return write_u16(env, self, record, TARN_SLAVE_VAR_STATE,
                     static_cast<std::uint16_t>(slave_load(record->current_state) & 0xFFFFu));
}

TARN_RESULT slave_get_current_state(TARN_ENV*, void* context, std::uint16_t address,
                                    std::uint32_t* state)
{
    return fact(slave_find(slave_context(context), address), &TARN_SLAVE_RECORD::current_state,
                state);
}

TARN_RESULT slave_get_current_state_by_index(TARN_ENV*, void* context, std::uint16_t index,
                                             std::uint32_t* state)
{
    return fact(slave_at(slave_context(context), index), &TARN_SLAVE_RECORD::current_state, state);
}

// Answers yes or no through the result code alone. An unknown slave and a different state give the
// same code, so a caller cannot tell them apart.
TARN_RESULT slave_check_state(TARN_ENV*, void* context, std::uint16_t address, std::uint32_t state)
{
    const TARN_SLAVE_RECORD* record = slave_find(slave_context(context), address);
    // Only the low byte of the state asked about counts, while the stored state is compared whole.
    // Asking with 0x0108 matches a stored 8.
    if (record == nullptr || (state & 0xFFu) != slave_load(record->current_state)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return TARN_S_OK;
}

// The counterpart of slave_set_current_state for the state a slave is heading to. It raises no
// event, but the ranges are enabled for the target in advance, so they are ready when the slave
// gets there.
TARN_RESULT slave_set_next_state(TARN_ENV* env, void* context, std::uint16_t address,
                                 std::uint32_t state)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    TARN_SLAVE_RECORD* record = slave_find(self, address);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (state != slave_load(record->next_state)) {
        if (slave_load(record->global_position) != TARN_SLAVE_NO_POSITION) {
            switch_ranges(env, record, true, range_mask(slave_load(record->current_state), state));
        }
        slave_store(record->next_state, state);
    }
    return write_u8(env, self, record, TARN_SLAVE_VAR_NEXT_STATE, slave_load(record->next_state));
}

// Returns either a fresh reading of the variable or, while the record is held, the stored state.
// Reading also stores the value, so a getter changes the record here.
TARN_RESULT slave_get_requested_state(TARN_ENV* env, void* context, std::uint16_t address,
                                      std::uint32_t* state)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    TARN_SLAVE_RECORD* record = slave_find(self, address);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The variable is read when asked: the application writes it whenever it likes. A read that
    // fails counts as no request.
    if (slave_load(record->hold) == 0) {
        std::uint8_t value = 0;
        // Setting 0 on failure matters for the store below: the state requested earlier must not
        // live on when the variable can no longer be read.
        if (TARN_FAILED(slave_read_requested_state(env, self, record, &value))) {
            value = 0;
        }
        slave_store(record->requested_state, std::uint32_t{value});
    }
    *state = slave_load(record->requested_state);
    return TARN_S_OK;
}

// Puts a state in the place of what the application asks for. From then on
// slave_get_requested_state leaves the variable unread, until slave_refresh_requested_state or the
// cyclic start ends the hold.
TARN_RESULT slave_hold_requested_state(TARN_ENV*, void* context, std::uint16_t index,
                                       std::uint32_t state)
{
    TARN_SLAVE_RECORD* record = slave_at(slave_context(context), index);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The state is stored before the hold is set, because the getter hands out the stored state as
    // soon as it sees the hold.
    slave_store(record->requested_state, state);
    slave_store(record->hold, std::uint8_t{1});
    return TARN_S_OK;
}

// Ends a hold and goes back to what the variable says. When that reading succeeds the new value is
// stored at once, so the getter and the record agree.
TARN_RESULT slave_refresh_requested_state(TARN_ENV* env, void* context, std::uint16_t index)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    TARN_SLAVE_RECORD* record = slave_at(self, index);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    slave_store(record->hold, std::uint8_t{0});
    std::uint8_t value = 0;
    const TARN_RESULT result = slave_read_requested_state(env, self, record, &value);
    if (TARN_FAILED(result)) {
        // On failure the hold comes back and requested_state is left alone, so the held state
        // stays in force. This differs from the getter, where a failed reading counts as no
        // request.
        slave_store(record->hold, std::uint8_t{1});
        return result;
    }
    slave_store(record->requested_state, std::uint32_t{value});
    return TARN_S_OK;
}

// The start-up delay (re)starts: a running timer is stopped and started anew once it is gone.
void start_delay(TARN_ENV* env, TARN_SLAVE_CONTEXT* self)
{
    // A delay of 0 means that none is configured. After shutdown has begun no new timer may start,
    // because finish_shutdown releases the node it would post.
    if (self->startup_delay_ns == 0 || self->shutting_down != 0) {
        return;
    }
    // A stop is already under way, so the wish is just noted; slave_job_timer_stopped starts the
    // new delay. Several calls in that time lead to one restart.
    if (self->timer_state == TarnSlaveTimer::kStopping) {
        self->restart_pending = 1;
        return;
    }
    // kRunning also covers a timer that has already fired, because slave_job_delay_over clears the
    // flag but not the state. A later delay therefore goes through the stop as well before a new
    // timer starts.
    if (self->timer_state == TarnSlaveTimer::kRunning) {
        TARN_SYNC_QUEUE* queue = nullptr;
        TARN_ASYNC_REQUEST* stopped = nullptr;
        const TARN_RESULT result =
            service_call(env, SVC_SYSTIME_TIMER_STOP, self->timer, &queue, &stopped);
        // The stop finishes later, through the request it returns. That request is also the
        // argument of the task added to it, because slave_job_timer_stopped must fire it. The
        // state changes only once the task is attached, since without it nothing would lead out of
        // kStopping.
        if (result == TARN_S_PENDING && stopped != nullptr &&
            TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, stopped, &kTimerStoppedDesc,
                                        reinterpret_cast<std::uintptr_t>(stopped)))) {
            self->timer_state = TarnSlaveTimer::kStopping;
            self->restart_pending = 1;
            // Set again because the old timer may have fired already and cleared the flag. The
            // transitions have to keep waiting through the gap between the old timer and the new
            // one.
            slave_store(self->delay_running, std::uint8_t{1});
        }
        // A timer that cannot be stopped runs on to its end; the delay ends with it.
        return;
    }
    // The task node is made once and used again for each later start; it is released at shutdown.
    // If it cannot be made, the pointer is put back to null so that the next call tries again.
    if (self->timer_node == nullptr &&
        TARN_FAILED(service_call(env, SVC_TASK_CREATE, &kDelayOverDesc, std::uintptr_t{0},
                                 &self->timer_node, TARN_EXECUTOR_WORK))) {
        self->timer_node = nullptr;
        return;
    }
    TARN_SYSTIME_TIMER* timer = nullptr;
    if (TARN_SUCCEEDED(service_call(env, SVC_SYSTIME_TIMER_START, self->timer_node,
                                    self->startup_delay_ns, std::uint64_t{0}, &timer))) {
        // The timer handle is kept because stopping it later needs it. State and flag are set
        // together, as slave_job_delay_over ends the delay only in the state kRunning.
        self->timer = timer;
        self->timer_state = TarnSlaveTimer::kRunning;
        slave_store(self->delay_running, std::uint8_t{1});
    }
}

namespace {

// A slave of a segment taken over running, whose state this master has not learnt: the state the
// bus reports for it is its current state (INIT, PRE-OP, BOOT, SAFE-OP or OP; none while the bus
// reports none).
TARN_RESULT take_over_state(TARN_ENV* env, void* context, const TARN_SLAVE_RECORD* record)
{
    // The low four bits hold the state and the bits above are flags, so they are masked off first.
    // Values such as 5 or 0 are no state and change nothing.
    const std::uint32_t online = slave_load(record->online_state) & 0x0Fu;
    const bool state = online == 1 || online == 2 || online == 3 || online == 4 || online == 8;
    // A state this master already knows is left alone. That makes the function harmless to repeat,
    // as slave_set_online_state calls it for every report while taking over.
    if (!state || slave_load(record->current_state) != TARN_SLAVE_STATE_NONE) {
        return TARN_S_OK;
    }
    return slave_set_current_state(env, context, record->fixed_address, online);
}

} // namespace

// Takes in what the bus reports for a slave: a state in the low four bits with flags above. From
// it come the online event, the start of the delay and, while taking over, the current state.
TARN_RESULT slave_set_online_state(TARN_ENV* env, void* context, std::uint16_t address,
                                   std::uint32_t value)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    TARN_SLAVE_RECORD* record = slave_find(self, address);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The write comes first and ends the call when it fails. The stored value is then still the
    // old one, so the next report is again seen as a change and no event or delay is lost.
    const TARN_RESULT written = write_u8(env, self, record, TARN_SLAVE_VAR_ONLINE_STATE, value);
    if (TARN_FAILED(written)) {
        return written;
    }
    const std::uint32_t old_value = slave_load(record->online_state);
    // Raised when the value goes from zero to something else or back, not for changes between
    // states: 0 to 1 is online, 1 to 2 raises nothing, 2 to 0 is offline.
    if ((old_value == 0) != (value == 0)) {
        raise(env, TARN_EVENT_SLAVE_ONLINE_CHANGED, address, value != 0 ? 1u : 0u, 0u);
    }
    if (value != old_value) {
        // A slave that had a state starts the delay only when it falls back to INIT from a state
        // above it; one that had none, whenever it comes.
        const bool had_state = (old_value & 0x0Fu) != 0;
        const std::uint32_t current = slave_load(record->current_state);
        // With a current state of 8, a report going from 8 to 1 starts the delay. A slave on its
        // first way up, with a report of 1 while its current state is none or INIT, does not start
        // it again.
        if (!had_state || ((value & 0x0Fu) == TARN_SLAVE_STATE_INIT &&
                           current != TARN_SLAVE_STATE_NONE && current != TARN_SLAVE_STATE_INIT)) {
            start_delay(env, self);
        }
    }
    slave_store(record->online_state, value);
    // Must come after the store, because take_over_state reads the reported value from the record,
    // not from the argument.
    if (self->take_over_states != 0) {
        return take_over_state(env, context, record);
    }
    return TARN_S_OK;
}

// Starts the taking over of a segment that is already running. It handles the reports that are
// stored already and sets the mark for those still to come. slave_on_status_changed clears the
// mark when the master becomes the secondary.
TARN_RESULT slave_take_over_states(TARN_ENV* env, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    self->take_over_states = 1;
    const std::uint16_t count = slave_count(self);
    TARN_RESULT result = TARN_S_OK;
    for (std::uint16_t i = 0; i < count; ++i) {
        const TARN_RESULT taken = take_over_state(env, context, self->records[i]);
        // The loop goes on after a failure, so that the other slaves still get their state; the
        // first failure is the one returned.
        result = TARN_FAILED(result) ? result : taken;
    }
    return result;
}

TARN_RESULT slave_get_online_state(TARN_ENV*, void* context, std::uint16_t address,
                                   std::uint32_t* value)
{
    return fact(slave_find(slave_context(context), address), &TARN_SLAVE_RECORD::online_state,
                value);
}

TARN_RESULT slave_get_position_by_index(TARN_ENV*, void* context, std::uint16_t index,
                                        std::int16_t* global)
{
    return fact(slave_at(slave_context(context), index), &TARN_SLAVE_RECORD::global_position,
                global);
}

// The status goes to the variable alone. The record keeps no copy, so there is no comparison with
// an older value and no getter here.
TARN_RESULT slave_set_dl_status(TARN_ENV* env, void* context, std::uint16_t address,
                                std::uint16_t status)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    const TARN_SLAVE_RECORD* record = slave_find(self, address);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return write_u16(env, self, record, TARN_SLAVE_VAR_DL_STATUS, status);
}

// Writes the four given identity values to the variable. The record's identity, which
// slave_get_identity returns, is not touched, so the two may differ.
TARN_RESULT slave_set_identity_variable(TARN_ENV* env, void* context, std::uint16_t address,
                                        std::uint32_t vendor, std::uint32_t product,
                                        std::uint32_t revision, std::uint32_t serial)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    const TARN_SLAVE_RECORD* record = slave_find(self, address);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint8_t bytes[16];
    slave_identity_bytes(TARN_SLAVE_IDENTITY{vendor, product, revision, serial}, bytes);
    return slave_write_variable(env, self, record, TARN_SLAVE_VAR_SLAVE_IDENTITY, bytes);
}

// ---------------------------------------------------------------------------------------------
// What the exports ask (master environment)

TARN_RESULT slave_get_configured_count(TARN_ENV* env, void* context, std::uint16_t* count)
{
    // The pointer is tested before the configuration, so a null output gives the pointer error
    // even on a master that is not configured.
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!configured(env)) {
        return TARN_E_NOT_CONFIGURED;
    }
    *count = slave_count(slave_context(context));
    return TARN_S_OK;
}

// The index is tested first and the pointer second. An index out of range is therefore reported as
// such even with a null output.
TARN_RESULT slave_get_fixed_address_checked(TARN_ENV*, void* context, std::uint16_t index,
                                            std::uint16_t* address)
{
    const TARN_SLAVE_RECORD* record = slave_at(slave_context(context), index);
    if (record == nullptr) {
        return TARN_E_INVALID_SLAVE_INDEX;
    }
    if (address == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *address = record->fixed_address;
    return TARN_S_OK;
}

// Shared by the checked name services, which have already looked the record up and pass null when
// there is none. The configuration is tested first, so without one the answer is that, whatever
// index or address was asked for.
TARN_RESULT name_of(TARN_ENV* env, const TARN_SLAVE_RECORD* record, char* buffer,
                    std::uint32_t* length)
{
    if (!configured(env)) {
        return TARN_E_NOT_CONFIGURED;
    }
    if (record == nullptr || record->name == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return copy_text(record->name, record->name_length, buffer, length);
}

TARN_RESULT slave_get_name_by_index(TARN_ENV* env, void* context, std::uint16_t index, char* buffer,
                                    std::uint32_t* length)
{
    return name_of(env, slave_at(slave_context(context), index), buffer, length);
}

TARN_RESULT slave_get_name_checked(TARN_ENV* env, void* context, std::uint16_t address,
                                   char* buffer, std::uint32_t* length)
{
    return name_of(env, slave_find(slave_context(context), address), buffer, length);
}

// The first range of one direction, for the info services: a slave without one leaves the outs.
template <typename Word>
TARN_RESULT range_info(TARN_ENV* env, void* context, std::uint16_t index, RangesOf ranges,
                       Word* length, Word* start)
{
    // The order of the checks decides which error the caller sees: the index, then the pointers,
    // then the configuration. On an empty table the index error therefore comes before the one for
    // a missing configuration.
    const TARN_SLAVE_RECORD* record = slave_at(slave_context(context), index);
    if (record == nullptr) {
        return TARN_E_INVALID_SLAVE_INDEX;
    }
    if (length == nullptr || start == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!configured_by_master(env)) {
        return TARN_E_NOT_CONFIGURED;
    }
    const TARN_SLAVE_RANGES& of = record->*ranges;
    // The cast cuts to the width of the caller's type: a start at bit 70000 comes out as 4464 from
    // the 16-bit services and whole from the _ex ones. Without a range the call succeeds and
    // leaves both outputs, so the caller should set them beforehand.
    if (of.count != 0) {
        *length = static_cast<Word>(of.entries[0].bit_length);
        *start = static_cast<Word>(of.entries[0].bit_start);
    }
    return TARN_S_OK;
}

TARN_RESULT slave_get_inputs_info(TARN_ENV* env, void* context, std::uint16_t index,
                                  std::uint16_t* length, std::uint16_t* start)
{
    return range_info(env, context, index, &TARN_SLAVE_RECORD::inputs, length, start);
}

TARN_RESULT slave_get_outputs_info(TARN_ENV* env, void* context, std::uint16_t index,
                                   std::uint16_t* length, std::uint16_t* start)
{
    return range_info(env, context, index, &TARN_SLAVE_RECORD::outputs, length, start);
}

TARN_RESULT slave_get_inputs_info_ex(TARN_ENV* env, void* context, std::uint16_t index,
                                     std::uint32_t* length, std::uint32_t* start)
{
    return range_info(env, context, index, &TARN_SLAVE_RECORD::inputs, length, start);
}

TARN_RESULT slave_get_outputs_info_ex(TARN_ENV* env, void* context, std::uint16_t index,
                                      std::uint32_t* length, std::uint32_t* start)
{
    return range_info(env, context, index, &TARN_SLAVE_RECORD::outputs, length, start);
}

// Copies all ranges of one direction into the caller's array. A first call with a capacity of 0
// gives the number needed, a second one with enough room gives the ranges. The capacity counts
// entries, not bytes, and is not changed.
TARN_RESULT range_info_all(TARN_ENV* env, void* context, std::uint16_t index, RangesOf ranges,
                           std::uint16_t* capacity, TARN_SLAVE_PI_RANGE** array,
                           std::uint16_t* count)
{
    const TARN_SLAVE_RECORD* record = slave_at(slave_context(context), index);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (capacity == nullptr || count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_SLAVE_RANGES& of = record->*ranges;
    // With 5 ranges and a capacity of 3 the count becomes 5 and nothing is copied. A capacity of 0
    // takes this way even for a slave without ranges, so a size query ends in the same code each
    // time.
    if (*capacity == 0 || *capacity < of.count) {
        *count = of.count;
        return TARN_E_BUFFER_LIMIT;
    }
    // Tested after the capacity, so a size query needs no array. The array is the caller's; the
    // pointer to it is read and not replaced.
    if (array == nullptr || *array == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!configured_by_master(env)) {
        return TARN_E_NOT_CONFIGURED;
    }
    // Without ranges the entries pointer may be null, and memcpy must not be given one even for 0
    // bytes.
    if (of.count != 0) {
        std::memcpy(*array, of.entries, sizeof(TARN_SLAVE_PI_RANGE) * of.count);
    }
    *count = of.count;
    return TARN_S_OK;
}

TARN_RESULT slave_get_inputs_info_all(TARN_ENV* env, void* context, std::uint16_t index,
                                      std::uint16_t* capacity, TARN_SLAVE_PI_RANGE** ranges,
                                      std::uint16_t* count)
{
    return range_info_all(env, context, index, &TARN_SLAVE_RECORD::inputs, capacity, ranges, count);
}

TARN_RESULT slave_get_outputs_info_all(TARN_ENV* env, void* context, std::uint16_t index,
                                       std::uint16_t* capacity, TARN_SLAVE_PI_RANGE** ranges,
                                       std::uint16_t* count)
{
    return range_info_all(env, context, index, &TARN_SLAVE_RECORD::outputs, capacity, ranges,
                          count);
}

TARN_RESULT slave_check_feature(TARN_ENV* env, void*, std::uint16_t address, std::uint16_t feature,
                                std::uint8_t* result)
{
    if (result == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The mailbox is the one feature that can be asked for. Any other number gives an error and
    // leaves the result as it was, instead of a plain no.
    if (feature != TARN_SLAVE_FEATURE_MAILBOX) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // AoE, CoE, EoE, FoE, SoE, VoE.
    constexpr std::uint16_t kProtocols[] = {1, 3, 2, 4, 5, 15};
    *result = 0;
    for (std::uint16_t type : kProtocols) {
        // One supported protocol is enough, so the loop stops at the first hit. The comparison is
        // with TARN_S_OK itself: another success code does not count as support.
        if (service_call(env, SVC_MAILBOX_CHECK_PROTOCOL_BY_ADDRESS, address, type) == TARN_S_OK) {
            *result = 1;
            break;
        }
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Executor environments, cyclic start, master status, owner of a variable

TARN_RESULT slave_on_executor_env_created(TARN_ENV*, void* context, TARN_ENV* executor,
                                          std::uint32_t class_mask, std::uint32_t)
{
    // The mask can hold several classes, so the bit is tested instead of the whole value.
    // Executors of other classes leave the field as it is.
    if ((class_mask & TARN_EXECUTOR_WORK) != 0) {
        slave_context(context)->work_env = executor;
    }
    return TARN_S_OK;
}

TARN_RESULT slave_on_cyclic_start(TARN_ENV*, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    // Puts the facts of an earlier run back to nothing, so that positions and states are learnt
    // afresh. The hotplug mark and the data from the ENI stay, and the variables in the process
    // image are not written here.
    const TARN_SLAVE_CONTEXT* self = slave_context(context);
    const std::uint16_t count = slave_count(self);
    for (std::uint16_t i = 0; i < count; ++i) {
        TARN_SLAVE_RECORD* record = self->records[i];
        slave_store(record->global_position, TARN_SLAVE_NO_POSITION);
        slave_store(record->adapter_index, TARN_SLAVE_NO_POSITION);
        slave_store(record->position_on_adapter, TARN_SLAVE_NO_POSITION);
        slave_store(record->current_state, TARN_SLAVE_STATE_NONE);
        slave_store(record->next_state, TARN_SLAVE_STATE_NONE);
        slave_store(record->requested_state, TARN_SLAVE_STATE_NONE);
        slave_store(record->online_state, std::uint32_t{0});
        // A hold from the earlier run ends here, so the next question for the requested state
        // reads the variable again.
        slave_store(record->hold, std::uint8_t{0});
    }
    return TARN_S_OK;
}

// Bit 31 marks the secondary of a redundant pair; bit 29 set there means that the primary runs
// the bus, whose slaves are then taken to be in OPERATIONAL.
constexpr std::uint32_t kSecondary = 0x80000000u;
constexpr std::uint32_t kPrimaryOperational = 0x20000000u;

// Acts on two edges of the master status. Becoming the secondary ends the taking over of states;
// as the secondary, seeing the primary reach operational puts every slave's current state to
// OPERATIONAL.
TARN_RESULT slave_on_status_changed(TARN_ENV* env, void* context, std::uint32_t old_status,
                                    std::uint32_t new_status)
{
    if ((new_status & kSecondary) != 0 && (old_status & kSecondary) == 0) {
        slave_context(context)->take_over_states = 0;
    }
    // Needs both bits in the new status and the operational bit clear in the old one. 0x80000000
    // to 0xA0000000 passes; a later change from 0xA0000000 to 0xA0000001 does not, so the states
    // are set once per edge and not with each status change.
    if ((new_status & kSecondary) == 0 || (new_status & kPrimaryOperational) == 0 ||
        (old_status & kPrimaryOperational) != 0) {
        return TARN_S_OK;
    }
    const TARN_SLAVE_CONTEXT* self = slave_context(context);
    const std::uint16_t count = slave_count(self);
    for (std::uint16_t i = 0; i < count; ++i) {
        // Goes through the normal setter, so the event, the ranges and the variable follow just as
        // for a state that was read from a slave. A failing slave does not stop the others, as the
        // result is dropped.
        slave_set_current_state(env, context, self->records[i]->fixed_address, TARN_SLAVE_STATE_OP);
    }
    return TARN_S_OK;
}

// The owner of a variable is the slave whose name the variable's name begins with, followed by
// a '.': "T1" owns "T1.InfoData.State" but not "T10.InfoData.State". Of several such slaves (a
// name that holds a dot itself, "A" and "A.B" for "A.B.C") the longest name wins; of equal names
// the first in the table.
TARN_RESULT slave_query_owner(TARN_ENV* env, void* context, std::uint32_t id, std::uint16_t* owner,
                              std::uint16_t*, std::uint8_t*, std::uint32_t*)
{
    if (id == 0) {
        return TARN_E_INVALID_POINTER;
    }
    // A non-zero owner means that a handler before this one has answered, and its answer stays. A
    // null owner means that the caller does not want this part.
    if (owner == nullptr || *owner != 0) {
        return TARN_S_OK;
    }
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    std::uint32_t length = 0;
    // Asks for the size first, with a null buffer and a length of 0. Here the code for a short
    // buffer is the expected answer, as it comes with the length needed.
    TARN_RESULT result =
        service_call(env, SVC_PIVARS_GET_NAME, id, static_cast<char*>(nullptr), &length);
    // Any other failure is passed on. A plain success or a length of 0 means there is no name to
    // compare, and the owner stays 0.
    if (result != TARN_E_BUFFER_LIMIT || length == 0) {
        return TARN_FAILED(result) && result != TARN_E_BUFFER_LIMIT ? result : TARN_S_OK;
    }
    // The buffer stays with the context between queries and only grows, so most queries need no
    // allocation. The old text is not carried over because the call below fills the buffer anew.
    // The old buffer is released after the new one is there, so a failed allocation leaves it
    // usable.
    if (length > self->owner_name_size) {
        void* grown = env_alloc(self->master, length);
        if (grown == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        env_free(self->master, self->owner_name);
        self->owner_name = static_cast<char*>(grown);
        self->owner_name_size = length;
    }
    // Passes the full size of the buffer, which can be larger than this name from an earlier,
    // longer one. The length of the name is then taken from its terminator.
    std::uint32_t size = self->owner_name_size;
    result = service_call(env, SVC_PIVARS_GET_NAME, id, self->owner_name, &size);
    if (TARN_FAILED(result)) {
        return result;
    }
    const char* name = self->owner_name;
    const std::size_t name_length = std::strlen(name);
    const TARN_SLAVE_RECORD* best = nullptr;
    const std::uint16_t count = slave_count(self);
    for (std::uint16_t i = 0; i < count; ++i) {
        const TARN_SLAVE_RECORD* record = self->records[i];
        // The length test must come first: it makes sure that the character after the slave's name
        // lies inside the variable's name. The dot is then tested before the longer comparison,
        // and a slave without a name drops out at once.
        if (record->name == nullptr || record->name_length >= name_length ||
            name[record->name_length] != '.' ||
            std::memcmp(name, record->name, record->name_length) != 0) {
            continue;
        }
        // For "A.B.C" both "A" and "A.B" match, and length 3 beats length 1 wherever they stand in
        // the table. The strict comparison keeps the earlier slave when two names are equal.
        if (best == nullptr || record->name_length > best->name_length) {
            best = record;
        }
    }
    if (best != nullptr) {
        *owner = best->fixed_address;
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The start-up delay and the AL-status lock

TARN_RESULT slave_on_read_parameters(TARN_ENV* env, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    // The defaults are set before the fields are attached, so a configuration without these keys
    // gives no delay and leaves the AL status lock in use.
    self->startup_delay_ms = 0;
    self->disable_al_status_lock = 0;
    // The address of the field is handed over, not a value, so the size and type must fit the
    // field: 4 bytes here and 1 byte for the flag below. The results are dropped, and a field that
    // could not be attached keeps its default.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                        "transition.StartupDelayMs", TARN_INI_TYPE_INT32,
                        static_cast<void*>(&self->startup_delay_ms), 4u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                        "transition.disableAlStatusLock", TARN_INI_TYPE_FLAG,
                        static_cast<void*>(&self->disable_al_status_lock), 1u);
    return TARN_S_OK;
}

// Runs as the step after slave_on_read_parameters, when the attached field holds its value.
// start_delay looks at the nanosecond value alone, so without this step no delay would run.
TARN_RESULT slave_on_parameters_read(TARN_ENV*, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    // Widened to 64 bits before multiplying: 5000 ms are 5000000000 ns, which no longer fits in 32
    // bits.
    self->startup_delay_ns = std::uint64_t{self->startup_delay_ms} * 1000000u;
    return TARN_S_OK;
}

// Answers which locks hold a slave back from a transition. Each of the two bits is set or cleared,
// and the other bits of the flags are left for whoever else answers.
TARN_RESULT slave_query_flags(TARN_ENV*, void* context, std::uint16_t address,
                              std::uint32_t current, std::uint32_t target, std::uint8_t* flags)
{
    if (flags == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    // The delay belongs to the master and not to one slave, so the bit is the same for every
    // address, even one that is not in the table.
    if (slave_load(self->delay_running) != 0) {
        *flags |= TARN_SLAVE_LOCK_STARTUP_DELAY;
    } else {
        *flags &= static_cast<std::uint8_t>(~TARN_SLAVE_LOCK_STARTUP_DELAY);
    }
    bool locked = false;
    // Only the way up to SAFE-OP or OP can be locked. From 2 to 8 the error flag in the last
    // reported state counts; from 8 down to 4 it does not, so a slave with an error can still be
    // taken down. An unknown address is not locked.
    if (self->disable_al_status_lock == 0 &&
        (target == TARN_SLAVE_STATE_SAFEOP || target == TARN_SLAVE_STATE_OP) && current < target) {
        const TARN_SLAVE_RECORD* record = slave_find(self, address);
        locked = record != nullptr && (slave_load(record->online_state) & TARN_SLAVE_AL_ERROR) != 0;
    }
    if (locked) {
        *flags |= TARN_SLAVE_LOCK_AL_ERROR;
    } else {
        *flags &= static_cast<std::uint8_t>(~TARN_SLAVE_LOCK_AL_ERROR);
    }
    return TARN_S_OK;
}

TARN_RESULT slave_job_delay_over(TARN_RESULT, TARN_ENV*, void* context, std::uintptr_t)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    // A timer being stopped for a new start has not ended the delay.
    if (self->timer_state == TarnSlaveTimer::kRunning) {
        // The timer state stays at kRunning, which tells start_delay and the shutdown that there
        // is still a timer to stop.
        slave_store(self->delay_running, std::uint8_t{0});
    }
    return TARN_S_OK;
}

// The shutdown's end on the work executor: the node goes and the master's side hears of it.
void finish_shutdown(TARN_ENV* env, TARN_SLAVE_CONTEXT* self)
{
    // The node was made by start_delay and is released here once no timer can post it. It is null
    // when no delay ever started, or when a timer that could not be stopped has kept it.
    if (self->timer_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, self->timer_node);
        self->timer_node = nullptr;
    }
    // Taken out of the context before it is completed, so that it cannot be completed a second
    // time. It is null when no shutdown is waiting.
    TARN_ASYNC_REQUEST* done = self->timer_stopped;
    self->timer_stopped = nullptr;
    if (done != nullptr) {
        service_call(env, SVC_ASYNCREQ_COMPLETE, done, TARN_S_OK);
    }
}

// Runs on the work executor once the timer stop has finished, with the stop's request as its
// argument. It then either ends the shutdown or starts the delay that was asked for in the
// meantime.
TARN_RESULT slave_job_timer_stopped(TARN_RESULT, TARN_ENV* env, void* context,
                                    std::uintptr_t argument)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    // Firing the stop's completion gives the timer back.
    service_call(env, SVC_ASYNCREQ_FIRE, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument));
    // The timer and its state must be cleared before start_delay is called below; in the state
    // kStopping it would just note another restart and return.
    self->timer = nullptr;
    self->timer_state = TarnSlaveTimer::kNone;
    // The shutdown comes before the restart. A stop that began for a new delay ends the shutdown
    // instead when the shutdown has come in between.
    if (self->shutting_down != 0) {
        finish_shutdown(env, self);
        return TARN_S_OK;
    }
    if (self->restart_pending != 0) {
        // Cleared before the start, so that the wish is used once.
        self->restart_pending = 0;
        start_delay(env, self);
    }
    return TARN_S_OK;
}

// The work executor's side of the shutdown. It ends in finish_shutdown by one of two ways: at once
// when no timer has to be waited for, or later through slave_job_timer_stopped.
TARN_RESULT slave_job_stop_timer(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    // Set first, so that from here on start_delay does nothing and slave_job_timer_stopped goes
    // the way of the shutdown.
    self->shutting_down = 1;
    self->restart_pending = 0;
    if (self->timer_state == TarnSlaveTimer::kStopping) {
        return TARN_S_OK; // the stop under way ends the shutdown
    }
    if (self->timer_state == TarnSlaveTimer::kRunning) {
        TARN_SYNC_QUEUE* queue = nullptr;
        TARN_ASYNC_REQUEST* stopped = nullptr;
        const TARN_RESULT result =
            service_call(env, SVC_SYSTIME_TIMER_STOP, self->timer, &queue, &stopped);
        // The same stop as in start_delay with the same task, but without a wish to restart.
        // Returning here leaves the waiting request open until the stop is done.
        if (result == TARN_S_PENDING && stopped != nullptr &&
            TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, stopped, &kTimerStoppedDesc,
                                        reinterpret_cast<std::uintptr_t>(stopped)))) {
            self->timer_state = TarnSlaveTimer::kStopping;
            return TARN_S_OK;
        }
        // A timer that cannot be stopped may still post its node: the node stays with it.
        self->timer = nullptr;
        // Forgetting the node keeps finish_shutdown from releasing it while the timer could still
        // post it. The shutdown is then ended at once instead of waiting for a stop that does not
        // come.
        self->timer_node = nullptr;
        self->timer_state = TarnSlaveTimer::kNone;
    }
    finish_shutdown(env, self);
    return TARN_S_OK;
}

// The shutdown's step job on the master: hands the stop to the work executor and waits for it.
TarnStep shutdown_stop(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    TARN_ASYNC_REQUEST* stopped = nullptr;
    TARN_RESULT result =
        service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &self->shutdown_queue, &stopped);
    if (TARN_SUCCEEDED(result)) {
        // Stored before the task is posted, because the work executor may run the task at once and
        // looks for the request in the context.
        self->timer_stopped = stopped;
        result = service_call(env, SVC_TASK_POST, &kStopTimerDesc, std::uintptr_t{0},
                              TARN_EXECUTOR_WORK);
        // The task will not run, so nobody would complete the request. The context lets go of it
        // and it is released here, and the step has nothing to wait for.
        if (TARN_FAILED(result)) {
            self->timer_stopped = nullptr;
            service_call(env, SVC_ASYNCREQ_RELEASE, stopped);
        }
    }
    if (TARN_SUCCEEDED(result)) {
        stepjob_await(job, stopped);
    }
    // Whatever stopping gave, the shutdown goes on.
    job->error_step = nullptr;
    return {};
}

// Drives the step job of the shutdown on the master. It runs first with the incoming request as
// argument and again, with argument 0, when the awaited request completes.
TARN_RESULT slave_job_startup_shutdown(TARN_RESULT, TARN_ENV* env, void* context,
                                       std::uintptr_t argument)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    TARN_STEP_JOB* job = &self->shutdown_job;
    // Binding happens on the first run alone. On a later run the job is under way and the argument
    // is 0, so binding again would lose the incoming request and the step reached.
    if (!stepjob_running(job)) {
        stepjob_bind(job, shutdown_stop, self->shutdown_queue,
                     reinterpret_cast<TARN_ASYNC_REQUEST*>(argument), self->shutdown_request);
    }
    const TARN_RESULT driven = stepjob_continue(env, job, self, &kStartupShutdownDesc, 0);
    // Any result but pending means that the job is over. The request to the caller is no longer
    // this module's to hold, so the pointer is dropped.
    if (driven != TARN_S_PENDING) {
        self->shutdown_request = nullptr;
    }
    return TARN_S_OK;
}

TARN_RESULT slave_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    // Kept for shutdown_stop, which makes its request on this queue, and for binding the step job.
    // It must be set before the task below can run.
    self->shutdown_queue = queue;
    if (request == nullptr) {
        // No chain to join: the timer is left to the work executor's own end.
        return TARN_S_OK;
    }
    // The incoming request is read out before the call, because the call gets the pointer to it
    // and may put another request there. It travels as the task's argument and is bound to the
    // step job as its input.
    const auto incoming = reinterpret_cast<std::uintptr_t>(*request);
    const TARN_RESULT result =
        service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kStartupShutdownDesc, incoming,
                     &self->shutdown_request);
    // Success is turned into pending, since the shutdown is finished later by the step job through
    // shutdown_request. A failure is passed on as it is.
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

} // namespace

// The module's entry point hands over the whole table of handlers in one call under its module id.
// It creates no state itself; that is done by slave_state_init for each master environment.
TARN_RESULT slave_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_SLAVE, kRegistrations,
                                  std::size(kRegistrations));
}
