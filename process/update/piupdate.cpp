// The process-image update module: its registration, its record per master, its setting, the
// read services of the cyclic model and the texts of its events.
#include "process/update/piupdate.h"

#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/xml/xml_services.h"
#include "process/vars/pivars.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_ini.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The functions are declared ahead because kRegistrations names them as template arguments long
// before their bodies appear. A signature has to be changed in both places: in an unnamed
// namespace a differing definition is just another overload, and the declared function would be
// left without a body.
void state_fini(TARN_ENV* env, void* state);
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT get_cyclic_count(TARN_ENV* env, void* context, std::uint32_t* count);
TARN_RESULT get_task_id(TARN_ENV* env, void* context, std::uint32_t cyclic, char* buffer,
                        std::uint32_t size, std::uint32_t* length);
TARN_RESULT get_cycle_time(TARN_ENV* env, void* context, std::uint32_t cyclic, std::uint64_t* time);
TARN_RESULT get_cycle_shift_time(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                 std::uint64_t* time);
TARN_RESULT get_cyclic_comment(TARN_ENV* env, void* context, std::uint32_t cyclic, char* buffer,
                               std::uint32_t size, std::uint32_t* length);
TARN_RESULT get_frame_count(TARN_ENV* env, void* context, std::uint32_t cyclic,
                            std::uint32_t* count);
TARN_RESULT get_cyclic_by_task(TARN_ENV* env, void* context, const char* task,
                               std::uint32_t* cyclic);
TARN_RESULT get_frame_comment(TARN_ENV* env, void* context, std::uint32_t cyclic,
                              std::uint32_t frame, char* buffer, std::uint32_t size,
                              std::uint32_t* length);
TARN_RESULT get_command_count(TARN_ENV* env, void* context, std::uint32_t cyclic,
                              std::uint32_t frame, std::uint32_t* count);
TARN_RESULT get_command_type(TARN_ENV* env, void* context, std::uint32_t cyclic,
                             std::uint32_t frame, std::uint32_t command, std::uint8_t* type);
TARN_RESULT get_command_address(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                std::uint32_t frame, std::uint32_t command, std::uint32_t* address);
TARN_RESULT get_command_length(TARN_ENV* env, void* context, std::uint32_t cyclic,
                               std::uint32_t frame, std::uint32_t command, std::uint32_t* length);
TARN_RESULT get_command_access(TARN_ENV* env, void* context, std::uint32_t cyclic,
                               std::uint32_t frame, std::uint32_t command, std::uint8_t* states);
TARN_RESULT set_command_states(TARN_ENV* env, void* context, std::uint32_t cyclic,
                               std::uint32_t frame, std::uint32_t command, std::uint8_t states);
TARN_RESULT get_command_cnt(TARN_ENV* env, void* context, std::uint32_t cyclic, std::uint32_t frame,
                            std::uint32_t command, std::uint16_t* count);
TARN_RESULT get_command_input_offset(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                     std::uint32_t frame, std::uint32_t command,
                                     std::uint32_t* offset);
TARN_RESULT get_command_output_offset(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                      std::uint32_t frame, std::uint32_t command,
                                      std::uint32_t* offset);
TARN_RESULT get_command_comment(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                std::uint32_t frame, std::uint32_t command, char* buffer,
                                std::uint32_t size, std::uint32_t* length);
TARN_RESULT get_command_header(TARN_ENV* env, void* context, std::uint32_t cyclic,
                               std::uint32_t frame, std::uint32_t command, std::uint8_t* type,
                               std::uint32_t* address);
TARN_RESULT find_cyclic_by_input_range(TARN_ENV* env, void* context, std::uint32_t bit_offset,
                                       std::uint32_t bit_size, std::uint32_t* cyclic);
TARN_RESULT get_command_owners(TARN_ENV* env, void* context, std::uint32_t cyclic,
                               std::uint32_t frame, std::uint32_t command, std::uint16_t* buffer,
                               std::uint32_t* count);
TARN_RESULT get_cyclic_state(TARN_ENV* env, void* context, std::uint32_t cyclic,
                             std::uint8_t* writes);
TARN_RESULT get_command_enabled(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                std::uint32_t frame, std::uint32_t command, std::uint8_t* enabled);
TARN_RESULT get_separate_io(TARN_ENV* env, void* context, std::uint8_t* separate);
TARN_RESULT get_base_cycle_time(TARN_ENV* env, void* context, std::uint64_t* time);
TARN_RESULT get_update_number(TARN_ENV* env, void* context, std::uint32_t cyclic,
                              std::uint32_t* number);
TARN_RESULT get_frame_flag(TARN_ENV* env, void* context, std::uint32_t cyclic, std::uint32_t frame,
                           std::uint8_t* flag);
TARN_RESULT get_frame_size(TARN_ENV* env, void* context, std::uint32_t cyclic, std::uint32_t frame,
                           std::uint32_t* size);

// These two are declared ahead for kTexts, since their bodies stand further down with the event
// texts. The other text functions are defined before the table and need no declaration.
int environment_text(const TARN_EVENT& event, char* text, std::size_t size);
int control_variable_text(const TARN_EVENT& event, char* text, std::size_t size);

// The events of a cycle: the task's number in bits 8 to 15.
unsigned cyclic_of(const TARN_EVENT& event)
{
    // For code 0x10160203 the shift gives 0x101602 and the mask leaves 2. The result therefore
    // lies between 0 and 255.
    return (event.code >> 8) & 0xFFu;
}
// The task's number travels in the event code and not in a parameter, so these messages need a
// function where other entries of kTexts get by with a format string. As with any snprintf, the
// text is cut to size and terminated, while the returned length is that of the full text and can
// exceed size.
int update_time_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size, "Invalid update time for cyclic %u", cyclic_of(event));
}
// The update number comes from p1, as it does in the other start and done texts, so the messages
// of one update can be matched by task and number.
int start_update_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size, "Start update cyclic %u. Update No.%u", cyclic_of(event),
                         event.p1);
}
int start_send_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size, "Start send cyclic %u. Update No.%u", cyclic_of(event),
                         event.p1);
}
int done_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    // Only codes whose top four bits are exactly 1 print p3 as an error code. Code 0x10160203 with
    // p1 = 7 and p3 = 0x12 gives "Done update cyclic 2. Update No.7. Error code 0x0012", while
    // 0x00160203 takes the shorter text below and leaves p3 out.
    if ((event.code & 0xF0000000u) == 0x10000000u) {
        return std::snprintf(text, size, "Done update cyclic %u. Update No.%u. Error code 0x%04X",
                             cyclic_of(event), event.p1, event.p3);
    }
    return std::snprintf(text, size, "Done update cyclic %u. Update No.%u", cyclic_of(event),
                         event.p1);
}
int inputs_done_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size, "Done update cyclic %u inputs. Update No.%u", cyclic_of(event),
                         event.p1);
}
// Here p1 is the frame and p2 the error code, in contrast to the start and done texts, where p1 is
// the update number. Whoever raises the event has to fill the parameters in this order.
int send_failed_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Failed to allocate and send cyclic frame: cyclic %u frame %u error "
                         "0x%04X",
                         cyclic_of(event), event.p1, event.p2);
}
int receive_failed_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Failed to receive cyclic frame: cyclic %u frame %u error 0x%04X",
                         cyclic_of(event), event.p1, event.p2);
}
// p2 is the command's index here and is printed in decimal, unlike the two failure texts above,
// where the same parameter is an error code in hexadecimal.
int wrong_wkc_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Wrong working counter received: cyclic %u frame %u command %u",
                         cyclic_of(event), event.p1, event.p2);
}

// Codes of the module by their message index, whatever the severity and the task's number.
constexpr std::uint32_t kAnySeverityAnyCyclic = 0x07FF00FFu;
// This mask clears bits 8 to 15 only, so the top bits still take part in the match and such an
// entry holds for one severity. The mask above also clears bits 27 to 31: 0x10160203 becomes
// 0x00160003, which is the entry of done_text. Entries that use a mask must have zeros in the
// cleared bits.
constexpr std::uint32_t kAnyCyclic = 0xFFFF00FFu;

// The texts of the events this module raises.
constexpr TarnEventText kTexts[] = {
    {TARN_EVT_PIUPDATE_ALLOCATION, "PI update: PI allocation of size %u failed, code 0x%04X"},
    {0x10160007, nullptr, environment_text},
    {TARN_EVT_PIUPDATE_CONTROL_VARIABLE, nullptr, control_variable_text},
    {TARN_EVT_PIUPDATE_FRAME_CLIENTS, "Failed to init cyclic frame in PI: cyclic %u frame %u"},
    {TARN_EVT_PIUPDATE_COMMAND_CLIENTS,
     "Failed to init cyclic command in PI: cyclic %u frame %u command %u"},
    {TARN_EVT_PIUPDATE_FRAME_SIZE,
     "Invalid cyclic frame size: cyclic %u frame %u calculated frame size %u"},
    {TARN_EVT_PIUPDATE_NO_FRAMES, "Invalid cyclic %u configuration : no frames detected"},
    {TARN_EVT_PIUPDATE_NO_COMMANDS,
     "Invalid cyclic %u frame %u configuration : no commands detected"},
    {TARN_EVT_PIUPDATE_NO_OFFSET,
     "No cyclic command offset defined: cyclic %u frame %u command %u"},
    {TARN_EVT_PIUPDATE_BAD_OFFSET, "Invalid offset detected for cyclic frame: cyclic %u frame %u"},
    {TARN_EVT_PIUPDATE_HEADER_CLIENTS,
     "Cyclic frame header in PI init error: cyclic %u frame %u direction %u"},
    {TARN_EVT_PIUPDATE_TEMPLATE,
     "Write init frame and command data to PI failed: cyclic %u frame %u command %u"},
    {TARN_EVT_PIUPDATE_SPLIT,
     "PI update: failed to split frame %u for cyclic %u, error code 0x%04X"},
    {TARN_EVT_PIUPDATE_SCHEDULER_OBJECTS,
     "PI update: failed init command for cyclic %u, error code 0x%04X"},
    {TARN_EVT_PIUPDATE_WATCHDOG,
     "PI update: failed to init watchdog for cyclic %u, error code 0x%04X"},
    {TARN_EVT_PIUPDATE_NO_WATCHDOGS, "Watchdog functionality is not available"},
    {TARN_EVT_PIUPDATE_COMMAND_ENABLED, "Cyclic command enabled: cyclic %u frame %u cmd %u"},
    {TARN_EVT_PIUPDATE_COMMAND_DISABLED, "Cyclic command disabled: cyclic %u frame %u cmd %u"},
    {TARN_EVT_PIUPDATE_UPDATE_ALLOCATION, "Failed to update cyclic %u: allocation error"},
    {TARN_EVT_PIUPDATE_OUTPUTS_MISSED, "Previous outputs was not send for cyclic update No.%u"},
    {0x28160026, "There was not scheduled PI update since last cyclic, force them"},
    {TARN_EVT_PIUPDATE_SEND_FAILED, nullptr, send_failed_text, kAnyCyclic},
    {TARN_EVT_PIUPDATE_RECEIVE_FAILED, nullptr, receive_failed_text, kAnyCyclic},
    {TARN_EVT_PIUPDATE_WRONG_WKC, nullptr, wrong_wkc_text, kAnyCyclic},
    {0x00160001, nullptr, update_time_text, kAnySeverityAnyCyclic},
    {0x00160002, nullptr, start_update_text, kAnySeverityAnyCyclic},
    {0x00160022, nullptr, start_send_text, kAnySeverityAnyCyclic},
    {0x00160003, nullptr, done_text, kAnySeverityAnyCyclic},
    {0x00160024, nullptr, inputs_done_text, kAnySeverityAnyCyclic},
};

// The same key serves twice: on_read_parameters attaches the ini variable under it, and kParamKeys
// offers it to the parameter services. Keeping it in one constant stops the two from drifting
// apart.
constexpr char TARN_PIUPDATE_SEPARATE_IO_KEY[] = "scheduler.autoseparateio";

// The owner is the pointer that param_owner returns, so the cast holds only as long as that
// function hands on the module's state. The text shows the configured default, which is a
// different field from the separate_io that get_separate_io reports.
void separate_io_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%d",
                  static_cast<const PiupdateState*>(owner)->separate_io_default);
}

// A new setting needs an entry here with its own text function, and also an attach call in
// on_read_parameters so that it receives its value. The handlers take the array's size from
// std::size, so no count has to be kept by hand.
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {TARN_PIUPDATE_SEPARATE_IO_KEY, "Use separate IO update by default", separate_io_text},
};

// The parameter handlers get their owner through this function. The context of this module's hooks
// is already its state, so it is passed on unchanged and separate_io_text can cast it back.
const void* param_owner(TARN_ENV*, void* context)
{
    return context;
}

using Params = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// The load goes after the process-image variables' check of the ENI's own variables (127), which
// the variables it publishes (in blocks behind the ENI's areas) would fail. Behind the
// configurator's request it waits for the whole event anyway; a caller without a request (a test)
// sees the same order.
constexpr std::uint8_t kLoadPriority = 126;

// Used for the cyclic state service, which is implemented in the master as well as in the work
// environment.
constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;
// Used for refreshing a command, which can be requested from the master as well as from the
// real-time environment.
constexpr TARN_ENV_KIND_MASK kMasterAndRt = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_RT;

// The table ties services and events to functions and says in which kinds of environment each is
// present. Moving an entry to another kind changes where its function runs, and with it which
// other code can touch the same records at that time. The update, inputs and outputs jobs share
// piupdate_update_job, so a change there affects all three. The jobs that continue a load or a
// release and the one that frees a record are registered for every kind. A function added to the
// module is reachable as a service only after it gets a line here.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<PiupdateState>(TARN_ENV_KIND_MASTER, nullptr, state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Params::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Params::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Params::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Params::describe>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_XML_EVT_ELEMENT_START, piupdate_on_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, piupdate_on_element_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_END, piupdate_on_element_end>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, piupdate_on_config_load>(TARN_ENV_KIND_MASTER,
                                                                        kLoadPriority),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, piupdate_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_START, piupdate_on_cyclic_start>(TARN_ENV_KIND_MASTER,
                                                                          191),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_STOP, piupdate_on_cyclic_stop>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_CYCLIC_COUNT, get_cyclic_count>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_TASK_ID, get_task_id>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_CYCLE_TIME, get_cycle_time>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_CYCLE_SHIFT_TIME, get_cycle_shift_time>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_CYCLIC_COMMENT, get_cyclic_comment>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_FRAME_COUNT, get_frame_count>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_CYCLIC_BY_TASK, get_cyclic_by_task>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_FRAME_COMMENT, get_frame_comment>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_COMMAND_COUNT, get_command_count>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_COMMAND_TYPE, get_command_type>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_COMMAND_ADDRESS, get_command_address>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_COMMAND_LENGTH, get_command_length>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_COMMAND_ACCESS, get_command_access>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_SET_COMMAND_STATES, set_command_states>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_COMMAND_CNT, get_command_cnt>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_COMMAND_INPUT_OFFSET, get_command_input_offset>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_COMMAND_OUTPUT_OFFSET, get_command_output_offset>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_COMMAND_COMMENT, get_command_comment>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_COMMAND_HEADER, get_command_header>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_FIND_CYCLIC_BY_INPUT_RANGE, find_cyclic_by_input_range>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_GET_COMMAND_OWNERS, get_command_owners>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_CYCLIC_STATE, get_cyclic_state>(kMasterAndWork),
    registrar_implement<SVC_PIUPDATE_GET_COMMAND_ENABLED, get_command_enabled>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_GET_SEPARATE_IO, get_separate_io>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_BASE_CYCLE_TIME, get_base_cycle_time>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_GET_UPDATE_NUMBER, get_update_number>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_GET_FRAME_FLAG, get_frame_flag>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_GET_FRAME_SIZE, get_frame_size>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_REFRESH_COMMAND, piupdate_refresh_command>(kMasterAndRt),
    registrar_implement<SVC_PIUPDATE_SET_COMMAND_WKC, piupdate_set_command_wkc>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_SET_COMMAND_PREPARE, piupdate_set_command_prepare>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_WRITE_FRAME_IMAGE, piupdate_write_frame_image>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_WRITE_FRAME_OUTPUTS, piupdate_write_frame_outputs>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_JOB_REFRESH_COMMAND, piupdate_refresh_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_JOB_FREE_RECORD, piupdate_free_record_job>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_PIUPDATE_JOB_CONTINUE_LOAD, piupdate_load_continue>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_PIUPDATE_JOB_RELEASE, piupdate_release_continue>(TARN_ENV_KIND_ALL),
    // The cycle.
    registrar_declare<SVC_PIUPDATE_EVT_COMMAND_STATE>(TARN_ENV_KIND_RT),
    registrar_declare<SVC_PIUPDATE_EVT_CYCLIC_DONE>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_CYCLIC_READY, piupdate_cyclic_ready>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_RUN_DUE_CYCLICS, piupdate_run_due_cyclics>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_FORCE_DUE_CYCLICS, piupdate_force_due_cyclics>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_START_INPUTS_UPDATE, piupdate_start_inputs_update>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_START_OUTPUTS_UPDATE, piupdate_start_outputs_update>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_JOB_UPDATE, piupdate_update_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_JOB_INPUTS, piupdate_update_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_JOB_OUTPUTS, piupdate_update_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_JOB_FRAME_DONE, piupdate_frame_done_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_JOB_CYCLE_DUE, piupdate_cycle_due_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_JOB_CYCLE_TASK, piupdate_cycle_task_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_JOB_APPLY_DEFAULTS, piupdate_apply_defaults_job>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_JOB_IDLE_CHECK, piupdate_idle_check_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_JOB_STOP, piupdate_stop_job>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_JOB_STOP_ON_RT, piupdate_stop_on_rt_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_JOB_DEFAULTS_STATUS, piupdate_defaults_status_job>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_PIUPDATE_IS_IDLE, piupdate_is_idle>(TARN_ENV_KIND_MASTER),
    // The ranges.
    registrar_implement<SVC_PIUPDATE_RANGE_CREATE, piupdate_range_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_RANGE_DESTROY, piupdate_range_destroy>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_RANGE_ENABLE, piupdate_range_enable>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_PIUPDATE_RANGE_DISABLE, piupdate_range_disable>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_PIUPDATE_JOB_RANGE_NEXT, piupdate_range_next_job>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_PIUPDATE_SET_RANGE_ACCESS, piupdate_set_range_access>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_REFRESH_COMMAND_STATES, piupdate_refresh_command_states>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_COMMAND_ENABLE, piupdate_command_enable>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_COMMAND_DISABLE, piupdate_command_disable>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_JOB_RANGE_APPLY, piupdate_range_apply_job>(TARN_ENV_KIND_RT),
};

// The cast is unchecked. It relies on the context being the PiupdateState registered by the first
// entry of kRegistrations, so these functions must not be called directly with some other pointer.
PiupdateState* state_of(void* context)
{
    return static_cast<PiupdateState*>(context);
}

// ---------------------------------------------------------------------------------------------
// Event texts

int environment_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    // The event is const, so a copy is made whose p1 loses its top bit: 0x80000003 becomes 3. Both
    // the look-up of the reason and the fallback text use the cleaned value, otherwise the
    // fallback would print 2147483651 as the task's number.
    TARN_EVENT reason = event;
    reason.p1 &= 0x7FFFFFFFu;
    char detail[TARN_EVENT_TEXT_MAX + 1];
    // A positive result means that a text was written to detail. For any other result detail may
    // be uninitialised, so the fallback does not use it and names the command by the event's
    // parameters instead.
    if (pivars_reason_text(reason, detail, sizeof(detail)) > 0) {
        return std::snprintf(text, size, "PIUpdate environment: %s", detail);
    }
    return std::snprintf(text, size,
                         "PI update: failed to init pi environment for cyclic command: cyclic %u "
                         "frame %u cmd %u",
                         reason.p1, event.p2, event.p3);
}

// The task's number is taken from p2 here, whereas environment_text prints it from p1. The event
// goes to pivars_reason_text unchanged, without clearing a bit first.
int control_variable_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    char detail[TARN_EVENT_TEXT_MAX + 1];
    if (pivars_reason_text(event, detail, sizeof(detail)) <= 0) {
        // Without a reason the buffer may hold nothing usable, and the format below prints it in
        // any case. Ending it at its first character makes the message stop after the colon.
        detail[0] = '\0';
    }
    return std::snprintf(text, size, "Invalid Task.%u.Control variable:%s", event.p2, detail);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void state_fini(TARN_ENV* env, void* state)
{
    // The state object itself still exists during this call; what is released here is the memory
    // it points to. Ranges go first, then the pools of the cycle, and the model with its tasks,
    // frames and commands after them, so the records are still present while the first two steps
    // run.
    PiupdateState* self = state_of(state);
    // The master's teardown released the configuration (and with it the task nodes, which
    // belong to the executors, gone by now); what a master left unreleased is only memory.
    piupdate_release_ranges(env, self);
    // The pools belong to the cycle and not to the model, so piupdate_free_model does not cover
    // them and they need their own call.
    piupdate_free_cycle_pools(env, self);
    // Passing false frees the task records without calling SVC_TASK_FREE_NODE for their nodes.
    // After an earlier unload that already freed the model, the list is empty and this call has
    // nothing to walk.
    piupdate_free_model(env, self, false);
    // The load's own buffers hang on state->load, which piupdate_free_model does not touch, so
    // they are freed separately.
    env_free(env, self->load.spec);
    env_free(env, self->load.times);
}

// Runs on the master's event for reading parameters. Besides attaching the setting it stores the
// environment in the state, for code that is given only the state.
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    PiupdateState* self = state_of(context);
    self->env = env;
    // The default is set before the variable is attached, so that 0 stands when the ini does not
    // supply a value. Setting it afterwards could overwrite a value that was just read.
    self->separate_io_default = 0;
    // The call passes the address of the field and not its value, so the field must stay at that
    // address while the variable is attached. The result is not looked at: the hook succeeds
    // either way, and the setting then keeps its 0.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, TARN_PIUPDATE_SEPARATE_IO_KEY,
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&self->separate_io_default), 1u);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Read services

TARN_RESULT get_cyclic_count(TARN_ENV*, void* context, std::uint32_t* count)
{
    // The count is maintained in the state, so nothing is walked here. It goes back to 0 when
    // piupdate_free_model empties the list.
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *count = state_of(context)->cyclic_count;
    return TARN_S_OK;
}

// The one look-up of each kind, with the service's results for "not found" and a null out.
template <typename Out>
TARN_RESULT cyclic_of(void* context, std::uint32_t number, Out* out, TARN_CYCLIC** found)
{
    // The out pointer is tested before the search, so a null one gives the pointer error even if
    // the task does not exist either. This template shares its name with the function that reads a
    // task's number from an event; the arguments decide which one is meant.
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *found = piupdate_find_cyclic(state_of(context), number);
    return *found != nullptr ? TARN_S_OK : TARN_E_INVALID_ARGUMENTS;
}

// A frame is addressed by its position in the task's list, counted from 0, while the task is
// addressed by its stored number. An unknown task and a position behind the last frame give the
// same result, so a caller cannot tell them apart.
template <typename Out>
TARN_RESULT frame_of(void* context, std::uint32_t cyclic, std::uint32_t frame, Out* out,
                     TARN_CYCLIC_FRAME** found)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *found = piupdate_find_frame(state_of(context), cyclic, frame);
    return *found != nullptr ? TARN_S_OK : TARN_E_INVALID_ARGUMENTS;
}

// The same scheme one level deeper: the command is a position within the frame, counted from 0. A
// failure at any of the three levels comes back as TARN_E_INVALID_ARGUMENTS.
template <typename Out>
TARN_RESULT command_of(void* context, std::uint32_t cyclic, std::uint32_t frame,
                       std::uint32_t command, Out* out, TARN_CYCLIC_COMMAND** found)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *found = piupdate_find_command(state_of(context), cyclic, frame, command);
    return *found != nullptr ? TARN_S_OK : TARN_E_INVALID_ARGUMENTS;
}

// A field of a task or a frame, read into an out of its type.
template <typename Out, typename Read>
TARN_RESULT cyclic_field(void* context, std::uint32_t cyclic, Out* out, Read read)
{
    // The null test of out happens inside cyclic_of, so out and record are only dereferenced after
    // a success. On a failure the caller's variable keeps its old value, which means the result
    // has to be checked before the value is used.
    TARN_CYCLIC* record = nullptr;
    const TARN_RESULT result = cyclic_of(context, cyclic, out, &record);
    if (TARN_SUCCEEDED(result)) {
        *out = read(*record);
    }
    return result;
}

template <typename Out, typename Read>
TARN_RESULT frame_field(void* context, std::uint32_t cyclic, std::uint32_t frame, Out* out,
                        Read read)
{
    // Works like cyclic_field, with frame_of doing the null test and the look-up. The read
    // function gets a const reference, so a getter built on it cannot change the record.
    TARN_CYCLIC_FRAME* record = nullptr;
    const TARN_RESULT result = frame_of(context, cyclic, frame, out, &record);
    if (TARN_SUCCEEDED(result)) {
        *out = read(*record);
    }
    return result;
}

// The length takes the role of the out pointer in the look-up and is therefore mandatory, while
// buffer may be null to ask for the size first. piupdate_copy_text sets the rules for both.
TARN_RESULT get_task_id(TARN_ENV*, void* context, std::uint32_t cyclic, char* buffer,
                        std::uint32_t size, std::uint32_t* length)
{
    TARN_CYCLIC* record = nullptr;
    const TARN_RESULT result = cyclic_of(context, cyclic, length, &record);
    return TARN_FAILED(result) ? result : piupdate_copy_text(record->task_id, buffer, size, length);
}

// Reports the effective cycle time of the task's record, which is a field of its own and is not
// computed here.
TARN_RESULT get_cycle_time(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint64_t* time)
{
    return cyclic_field(context, cyclic, time,
                        [](const TARN_CYCLIC& c) { return c.effective_cycle_time; });
}

TARN_RESULT get_cycle_shift_time(TARN_ENV*, void* context, std::uint32_t cyclic,
                                 std::uint64_t* time)
{
    return cyclic_field(context, cyclic, time, [](const TARN_CYCLIC& c) { return c.shift_time; });
}

TARN_RESULT get_cyclic_comment(TARN_ENV*, void* context, std::uint32_t cyclic, char* buffer,
                               std::uint32_t size, std::uint32_t* length)
{
    // The comment is optional in the model. A task without one gives success with length 0,
    // whereas an unknown task gives an error from the look-up.
    TARN_CYCLIC* record = nullptr;
    const TARN_RESULT result = cyclic_of(context, cyclic, length, &record);
    return TARN_FAILED(result) ? result : piupdate_copy_text(record->comment, buffer, size, length);
}

// The count bounds the frame positions the other services accept: with 3 frames, 0 to 2 are valid.
TARN_RESULT get_frame_count(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t* count)
{
    return cyclic_field(context, cyclic, count, [](const TARN_CYCLIC& c) { return c.frame_count; });
}

TARN_RESULT get_cyclic_by_task(TARN_ENV*, void* context, const char* task, std::uint32_t* cyclic)
{
    // Both pointers are tested together, and a null one gives TARN_E_INVALID_ARGUMENTS here
    // instead of the TARN_E_INVALID_POINTER of the getters built on cyclic_of.
    if (task == nullptr || cyclic == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The first in ENI order: the list is in Priority order, so every task is looked at.
    const TARN_CYCLIC* first = nullptr;
    for (const TARN_CYCLIC* c = state_of(context)->cyclics; c != nullptr; c = c->next) {
        // A task may have no id, so this is tested before strcmp, which must not get a null
        // pointer. With two matches numbered 4 and 1 in list order, 4 is taken first and then
        // replaced by 1, because the lower number wins. The comparison is exact, including upper
        // and lower case.
        if (c->task_id != nullptr && std::strcmp(c->task_id, task) == 0 &&
            (first == nullptr || c->number < first->number)) {
            first = c;
        }
    }
    // An id that matches nothing has its own result code, so a caller can tell an unknown task
    // from a bad argument.
    if (first == nullptr) {
        return TARN_E_CYCLIC_TASK_NOT_FOUND;
    }
    *cyclic = first->number;
    return TARN_S_OK;
}

// Here too the length must not be null. The comment belongs to the frame and is freed along with
// it, so the caller gets a copy and not the pointer.
TARN_RESULT get_frame_comment(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t frame,
                              char* buffer, std::uint32_t size, std::uint32_t* length)
{
    TARN_CYCLIC_FRAME* record = nullptr;
    const TARN_RESULT result = frame_of(context, cyclic, frame, length, &record);
    return TARN_FAILED(result) ? result : piupdate_copy_text(record->comment, buffer, size, length);
}

// As with frames, the count bounds the positions that the command services accept for this frame.
TARN_RESULT get_command_count(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t frame,
                              std::uint32_t* count)
{
    return frame_field(context, cyclic, frame, count,
                       [](const TARN_CYCLIC_FRAME& f) { return f.command_count; });
}

// A field of a command, read into an out of its type.
template <typename Out, typename Read>
TARN_RESULT command_field(void* context, std::uint32_t cyclic, std::uint32_t frame,
                          std::uint32_t command, Out* out, Read read)
{
    // The third of the field readers, for commands. The type of out follows from the getter, so
    // the value returned by read is converted to it on assignment; a new getter should use an out
    // wide enough for its field.
    TARN_CYCLIC_COMMAND* record = nullptr;
    const TARN_RESULT result = command_of(context, cyclic, frame, command, out, &record);
    if (TARN_SUCCEEDED(result)) {
        *out = read(*record);
    }
    return result;
}

TARN_RESULT get_command_type(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t frame,
                             std::uint32_t command, std::uint8_t* type)
{
    return command_field(context, cyclic, frame, command, type,
                         [](const TARN_CYCLIC_COMMAND& c) { return c.cmd; });
}

TARN_RESULT get_command_address(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t frame,
                                std::uint32_t command, std::uint32_t* address)
{
    return command_field(context, cyclic, frame, command, address,
                         [](const TARN_CYCLIC_COMMAND& c) { return c.address; });
}

// The length is in bytes, as the conversion to bits in find_cyclic_by_input_range shows, and
// covers the command's data.
TARN_RESULT get_command_length(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t frame,
                               std::uint32_t command, std::uint32_t* length)
{
    return command_field(context, cyclic, frame, command, length,
                         [](const TARN_CYCLIC_COMMAND& c) { return c.data_length; });
}

// The value returned is the whole states byte of the command, the same one that set_command_states
// overwrites. It is not split into single flags here.
TARN_RESULT get_command_access(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t frame,
                               std::uint32_t command, std::uint8_t* states)
{
    return command_field(context, cyclic, frame, command, states,
                         [](const TARN_CYCLIC_COMMAND& c) { return c.states; });
}

// There is no out pointer to test, so the record is looked up directly and not through command_of.
TARN_RESULT set_command_states(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t frame,
                               std::uint32_t command, std::uint8_t states)
{
    TARN_CYCLIC_COMMAND* record = piupdate_find_command(state_of(context), cyclic, frame, command);
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The byte is replaced as a whole. To change a single bit, a caller has to read the byte with
    // get_command_access first and write back the combined value. Nothing else is updated here and
    // no event is raised.
    record->states = states;
    return TARN_S_OK;
}

TARN_RESULT get_command_cnt(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t frame,
                            std::uint32_t command, std::uint16_t* count)
{
    return command_field(context, cyclic, frame, command, count,
                         [](const TARN_CYCLIC_COMMAND& c) { return c.cnt; });
}

TARN_RESULT get_command_input_offset(TARN_ENV*, void* context, std::uint32_t cyclic,
                                     std::uint32_t frame, std::uint32_t command,
                                     std::uint32_t* offset)
{
    // Each command keeps one place per direction, indexed by the kPiupdate constants. The value is
    // a byte offset, so it must be multiplied by 8 before it is compared with the bit offsets that
    // find_cyclic_by_input_range takes.
    return command_field(context, cyclic, frame, command, offset, [](const TARN_CYCLIC_COMMAND& c) {
        return c.place[kPiupdateInputs].data;
    });
}

TARN_RESULT get_command_output_offset(TARN_ENV*, void* context, std::uint32_t cyclic,
                                      std::uint32_t frame, std::uint32_t command,
                                      std::uint32_t* offset)
{
    // Same as the input offset but from the output side. The two places are stored separately, so
    // neither can be derived from the other.
    return command_field(context, cyclic, frame, command, offset, [](const TARN_CYCLIC_COMMAND& c) {
        return c.place[kPiupdateOutputs].data;
    });
}

TARN_RESULT get_command_comment(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t frame,
                                std::uint32_t command, char* buffer, std::uint32_t size,
                                std::uint32_t* length)
{
    TARN_CYCLIC_COMMAND* record = nullptr;
    const TARN_RESULT result = command_of(context, cyclic, frame, command, length, &record);
    return TARN_FAILED(result) ? result : piupdate_copy_text(record->comment, buffer, size, length);
}

// Delivers type and address with a single look-up, which saves a caller in the cycle from walking
// the lists twice.
TARN_RESULT get_command_header(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t frame,
                               std::uint32_t command, std::uint8_t* type, std::uint32_t* address)
{
    // command_of tests only the one out pointer it is given, which is type, so address needs its
    // own test up front. If either is null or the command does not exist, neither variable is
    // written.
    if (address == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_CYCLIC_COMMAND* record = nullptr;
    const TARN_RESULT result = command_of(context, cyclic, frame, command, type, &record);
    if (TARN_SUCCEEDED(result)) {
        *type = record->cmd;
        *address = record->address;
    }
    return result;
}

// Takes bits where the command records hold bytes. It walks every command of every frame until one
// overlaps the range, so its cost grows with the size of the configuration.
TARN_RESULT find_cyclic_by_input_range(TARN_ENV*, void* context, std::uint32_t bit_offset,
                                       std::uint32_t bit_size, std::uint32_t* cyclic)
{
    if (cyclic == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The sums are made in 64 bits because they can pass the 32-bit limit. Offset 0xFFFFFFF0 with
    // size 0x20 ends at 0x100000010; in 32 bits the end would wrap to 0x10 and the comparison
    // below would fail.
    const std::uint64_t first = bit_offset;
    const std::uint64_t end = first + bit_size;
    for (const TARN_CYCLIC* c = state_of(context)->cyclics; c != nullptr; c = c->next) {
        for (const TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            for (const TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                // The factor 8ull turns bytes into bits and also forces 64-bit arithmetic, so a
                // large byte offset does not overflow when multiplied.
                const std::uint64_t data = 8ull * k->place[kPiupdateInputs].data;
                const std::uint64_t data_end = data + 8ull * k->data_length;
                // Both ranges are half open, so touching ends do not count as an overlap. Data at
                // byte 10 with 4 bytes covers bits 80 to 111: a request for 16 bits at 96 matches,
                // since 80 < 112 and 96 < 112, while one at bit 112 does not. A partial overlap is
                // enough.
                if (data < end && first < data_end) {
                    *cyclic = c->number;
                    // The first overlap in list order ends the search. If several tasks read the
                    // same range, the result depends on the order of the list and is not
                    // necessarily the lowest number.
                    return TARN_S_OK;
                }
            }
        }
    }
    return TARN_E_INVALID_ARGUMENTS;
}

// The count works in both directions: on entry it is the capacity of buffer in elements, on return
// the number of owners. It is also the mandatory out pointer of the look-up.
TARN_RESULT get_command_owners(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t frame,
                               std::uint32_t command, std::uint16_t* buffer, std::uint32_t* count)
{
    TARN_CYCLIC_COMMAND* record = nullptr;
    const TARN_RESULT result = command_of(context, cyclic, frame, command, count, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    // A null buffer asks for the number of owners only. The incoming count is ignored in this
    // case, so the caller need not set it to anything particular.
    if (buffer == nullptr) {
        *count = record->owner_count;
        return TARN_S_OK;
    }
    // A buffer with a capacity of 0 is refused, even for a command without owners. Callers that
    // size their buffer from the first call should therefore skip the second when it reported 0.
    if (*count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // A buffer that is too small is not an error. With a capacity of 4 and 6 owners, the first 4
    // are copied, count becomes 4 and the call succeeds, so only a comparison with the number from
    // a null-buffer call reveals that the list was cut.
    const std::uint32_t copied = *count < record->owner_count ? *count : record->owner_count;
    // memcpy requires valid pointers even for a length of 0, and a command without owners need not
    // have an array, so the copy is skipped.
    if (copied != 0) {
        std::memcpy(buffer, record->owners, copied * sizeof(std::uint16_t));
    }
    *count = copied;
    return TARN_S_OK;
}

// The state reported is the writes field of the task's record, passed on without interpretation.
TARN_RESULT get_cyclic_state(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint8_t* writes)
{
    return cyclic_field(context, cyclic, writes, [](const TARN_CYCLIC& c) { return c.writes; });
}

// Reads the stored enabled field of one command. For the question whether a frame has anything
// enabled at all, get_frame_flag answers from the frame's count without visiting its commands.
TARN_RESULT get_command_enabled(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t frame,
                                std::uint32_t command, std::uint8_t* enabled)
{
    return command_field(context, cyclic, frame, command, enabled,
                         [](const TARN_CYCLIC_COMMAND& c) { return c.enabled; });
}

// Returns the value held in separate_io, not separate_io_default, which comes from the ini
// setting. The two can differ.
TARN_RESULT get_separate_io(TARN_ENV*, void* context, std::uint8_t* separate)
{
    if (separate == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *separate = state_of(context)->separate_io;
    return TARN_S_OK;
}

// The value belongs to the loaded model. piupdate_free_model sets it to 0, so 0 is what a caller
// reads after the model has been freed.
TARN_RESULT get_base_cycle_time(TARN_ENV*, void* context, std::uint64_t* time)
{
    if (time == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *time = state_of(context)->base_cycle_time;
    return TARN_S_OK;
}

// Reads the current update number from the task's record without advancing it.
TARN_RESULT get_update_number(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t* number)
{
    return cyclic_field(context, cyclic, number,
                        [](const TARN_CYCLIC& c) { return c.update_number; });
}

TARN_RESULT get_frame_flag(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t frame,
                           std::uint8_t* flag)
{
    return frame_field(context, cyclic, frame, flag, [](const TARN_CYCLIC_FRAME& f) {
        // The count is reduced to a flag: with 3 enabled commands the result is 1 and not 3, and
        // only a count of 0 gives 0. The answer depends on enabled_count being kept in step with
        // the commands' own enabled fields.
        return std::uint8_t{f.enabled_count != 0};
    });
}

TARN_RESULT get_frame_size(TARN_ENV*, void* context, std::uint32_t cyclic, std::uint32_t frame,
                           std::uint32_t* size)
{
    return frame_field(context, cyclic, frame, size,
                       [](const TARN_CYCLIC_FRAME& f) { return f.size; });
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Records

TARN_CYCLIC* piupdate_find_cyclic(const PiupdateState* state, std::uint32_t number)
{
    // The search compares the stored number and does not count positions, because the list is
    // ordered by priority: the task numbered 0 may well stand behind others.
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        if (c->number == number) {
            return c;
        }
    }
    // Callers must expect null for an unknown number. An empty list, as piupdate_free_model leaves
    // it, ends here as well.
    return nullptr;
}

TARN_CYCLIC_FRAME* piupdate_find_frame(const PiupdateState* state, std::uint32_t cyclic,
                                       std::uint32_t frame)
{
    const TARN_CYCLIC* owner = piupdate_find_cyclic(state, cyclic);
    // An unknown task starts the walk at null, so the loop does not run and null is returned
    // without a separate branch.
    TARN_CYCLIC_FRAME* f = owner != nullptr ? owner->frames : nullptr;
    // Position 0 returns the head without a step, position 2 takes two steps. The null test stops
    // the walk at the end of the list, so a position that is too large gives null and does not run
    // past the last frame. Inserting or reordering frames changes what a given position means.
    for (std::uint32_t i = 0; f != nullptr && i < frame; ++i) {
        f = f->next;
    }
    return f;
}

TARN_CYCLIC_COMMAND* piupdate_find_command(const PiupdateState* state, std::uint32_t cyclic,
                                           std::uint32_t frame, std::uint32_t command)
{
    // Builds on piupdate_find_frame, so a failure at task or frame level arrives here as null and
    // is passed on in the same way.
    const TARN_CYCLIC_FRAME* owner = piupdate_find_frame(state, cyclic, frame);
    TARN_CYCLIC_COMMAND* k = owner != nullptr ? owner->commands : nullptr;
    // The same counting walk as for frames. Each look-up starts again at the head of all three
    // lists, so a caller that visits all commands does better to follow the next pointers itself.
    for (std::uint32_t i = 0; k != nullptr && i < command; ++i) {
        k = k->next;
    }
    return k;
}

// Shared by the services that return a text. The usual pattern is two calls: the first with a null
// buffer to learn the length, the second with a buffer of that size.
TARN_RESULT piupdate_copy_text(const char* text, char* buffer, std::uint32_t size,
                               std::uint32_t* length)
{
    if (length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A missing text is a success with length 0, and the buffer is left untouched, not even
    // terminated. An empty string, in contrast, gives length 1 for its terminator, so the two can
    // be told apart.
    if (text == nullptr) {
        *length = 0;
        return TARN_S_OK;
    }
    // The length includes the terminator: "Sync" needs 5. It is stored before the size is tested,
    // so a caller whose buffer was too small learns from the same call how much to allocate.
    const std::size_t needed = std::strlen(text) + 1;
    *length = static_cast<std::uint32_t>(needed);
    // The text is copied whole or not at all, so a buffer that is too small keeps its content. A
    // call that only asks for the length also ends here, so TARN_E_BUFFER_LIMIT is its expected
    // answer.
    if (buffer == nullptr || size < needed) {
        return TARN_E_BUFFER_LIMIT;
    }
    std::memcpy(buffer, text, needed);
    return TARN_S_OK;
}

// Frees from the inside out: a frame's commands go before the frame, and a task's frames before
// the task, since the inner lists can only be reached through the outer records. Ranges and cycle
// pools are not covered; state_fini releases those before it calls this function.
void piupdate_free_model(TARN_ENV* env, PiupdateState* state, bool free_nodes)
{
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr;) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr;) {
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr;) {
                // The successor is read before the record is freed, because k->next must not be
                // touched afterwards. The frame and task loops do the same.
                TARN_CYCLIC_COMMAND* next = k->next;
                // The comment and the owners array are separate allocations of the command, so
                // they have to go before the record that holds their pointers.
                env_free(env, k->comment);
                env_free(env, k->owners);
                env_free(env, k);
                k = next;
            }
            TARN_CYCLIC_FRAME* next = f->next;
            env_free(env, f->comment);
            env_free(env, f);
            f = next;
        }
        TARN_CYCLIC* next = c->next;
        // The task node is given back through the task service and not with env_free. A caller
        // passes false when the nodes no longer exist; calling the service then would hand it a
        // stale pointer. This must happen before the record c is freed, as it holds the pointer.
        if (c->task != nullptr && free_nodes) {
            service_call(env, SVC_TASK_FREE_NODE, c->task);
        }
        env_free(env, c->task_id);
        env_free(env, c->comment);
        env_free(env, c);
        c = next;
    }
    // Head and tail are cleared together, as the tail would otherwise point to a freed record and
    // an append would write through it. With an empty list the look-ups return null, and a second
    // call of this function does nothing harmful.
    state->cyclics = nullptr;
    state->last_cyclic = nullptr;
    // The counters and times describe the list just freed, so they go back to 0 with it. If a new
    // load started from old values, the counts would no longer match the records. A field added to
    // the state for the model's sake should be reset here too.
    state->cyclic_count = 0;
    state->command_total = 0;
    state->generated = 0;
    state->checked = 0;
    state->base_cycle_time = 0;
    state->master_cycle_time = 0;
    // There is one size per direction of the image, and both are cleared.
    state->region_size[0] = state->region_size[1] = 0;
    state->minmax_bit_offset = 0;
}

// The module's entry point only records the table; the state is not created here. The second
// parameter is not used. The number of entries comes from std::size, so lines can be added to
// kRegistrations without a change here.
TARN_RESULT piupdate_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_PIUPDATE, kRegistrations,
                                  std::size(kRegistrations));
}
