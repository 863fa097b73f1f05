// Transition module (module 0x2D): registrations, the context and its settings, the ENI's init
// commands, the configuration's life and the module's variables, the event texts (transition.h).
#include "topology/transition/transition.h"

#include "base/al_status.h"
#include "base/deadline.h"
#include "base/ethercat_wire.h"
#include "core/ini/ini_services.h"
#include "core/log/log.h"
#include "core/memory/heap.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/autorecovery/autorecovery_services.h"
#include "master/xml/xml_services.h"
#include "process/ctlsafety/ctlsafety_services.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/tasks/master_name.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Runs the configuration side of the slave state transitions: it registers the module's handlers,
// reads the settings and the ENI's init commands, and builds the slave records and process image
// variables that a transition pass works on. The XML hooks collect commands per Slave element; the
// configuration load moves them into records matched by station address, places the variables and
// sets the active flag. The unload takes this back, but with records present it first has the work
// executor confirm that no pass runs. These steps share one TARN_TRANSITION_CONTEXT, which the
// parameter interface and the write helpers also use.
TARN_RESULT transition_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
void transition_state_fini(TARN_ENV* env, void* state);
TARN_RESULT transition_read_config(TARN_ENV* env, void* context);
TARN_RESULT transition_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
TARN_RESULT transition_eni_element_start(TARN_ENV* env, void* context);
TARN_RESULT transition_eni_element_value(TARN_ENV* env, void* context);
TARN_RESULT transition_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                      TARN_ASYNC_REQUEST** request);
TARN_RESULT transition_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                        TARN_ASYNC_REQUEST** request);
TARN_RESULT transition_task_safety_status(TARN_RESULT previous, TARN_ENV* env, void* context,
                                          std::uintptr_t argument);
TARN_RESULT transition_task_safety_written(TARN_RESULT previous, TARN_ENV* env, void* context,
                                           std::uintptr_t argument);
TARN_RESULT transition_task_unload(TARN_RESULT previous, TARN_ENV* env, void* context,
                                   std::uintptr_t argument);
TARN_RESULT transition_task_unload_wait(TARN_RESULT previous, TARN_ENV* env, void* context,
                                        std::uintptr_t argument);
TARN_RESULT transition_task_unload_finish(TARN_RESULT previous, TARN_ENV* env, void* context,
                                          std::uintptr_t argument);
TARN_RESULT transition_get_lock_status(TARN_ENV* env, void* context, std::uint16_t index,
                                       std::uint8_t* lock);
TARN_RESULT transition_find_slave_init_command(TARN_ENV* env, void* context, std::uint32_t key,
                                               std::uint8_t type, std::uint16_t ado,
                                               std::uint32_t mask, const TARN_INIT_COMMAND** out);
TARN_RESULT transition_get_init_command_retries(TARN_ENV* env, void* context,
                                                const TARN_INIT_COMMAND* command,
                                                std::uint32_t* retries);
TARN_RESULT transition_get_init_command_timeout(TARN_ENV* env, void* context,
                                                const TARN_INIT_COMMAND* command,
                                                std::uint32_t* timeout);
TARN_RESULT transition_enum_keys(TARN_ENV* env, void* context, std::int32_t* position, char* buffer,
                                 std::uint32_t size, TARN_ASYNC_REQUEST** request,
                                 TARN_RESULT* result);
TARN_RESULT transition_get_key_text(TARN_ENV* env, void* context, const char* name, char* buffer,
                                    std::uint32_t size, std::uint8_t* handled,
                                    TARN_ASYNC_REQUEST** request, TARN_RESULT* result);
TARN_RESULT transition_set_key_text(TARN_ENV* env, void* context, const char* name, char* buffer,
                                    std::uint32_t size, std::uint8_t* handled,
                                    TARN_ASYNC_REQUEST** request, TARN_RESULT* result);
TARN_RESULT transition_describe_key(TARN_ENV* env, void* context, const char* name, char* buffer,
                                    std::uint32_t size, std::uint8_t* handled,
                                    TARN_ASYNC_REQUEST** request, TARN_RESULT* result);
// The request services (transition_api.cpp).
} // namespace

// These need external linkage, so the unnamed namespace is closed before them and opened again
// after them. Declared inside it, they would be functions local to this translation unit, and the
// registration table would refer to those.
TARN_RESULT transition_request_master_state(TARN_ENV* env, void* context, std::uint8_t state);
TARN_RESULT transition_get_master_state(TARN_ENV* env, void* context, std::uint8_t* state);
TARN_RESULT transition_get_master_requested_state(TARN_ENV* env, void* context,
                                                  std::uint8_t* state);
TARN_RESULT transition_request_slave_state(TARN_ENV* env, void* context, std::uint16_t index,
                                           std::uint8_t state);
TARN_RESULT transition_get_slave_state(TARN_ENV* env, void* context, std::uint16_t index,
                                       std::uint8_t* state);
TARN_RESULT transition_get_slave_requested_state(TARN_ENV* env, void* context, std::uint16_t index,
                                                 std::uint8_t* state);
TARN_RESULT transition_get_bus_status(TARN_ENV* env, void* context, std::uint32_t* status);
TARN_RESULT transition_request_unlock_slave(TARN_ENV* env, void* context, std::uint16_t address,
                                            std::uint32_t word, TARN_ASYNC_REQUEST** request);
TARN_RESULT transition_unlock_slave(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);

namespace {

// p3, when not 0, is the length of data that no datagram holds.
int invalid_command_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    // A p3 of 0 means the command was refused for another reason than its length. For a command of
    // the master the slave number in p1 is 0xFFFFFFFF, because transition_eni_element_value passes
    // kMasterNumber there.
    if (event.p3 != 0) {
        return std::snprintf(text, size,
                             "Transition module: invalid command %u for slave %u: its %u bytes of "
                             "data are more than a datagram holds (%u)",
                             static_cast<unsigned>(event.p2), static_cast<unsigned>(event.p1),
                             static_cast<unsigned>(event.p3),
                             static_cast<unsigned>(tarn::base::DATAGRAM_MAX_DATA));
    }
    return std::snprintf(text, size, "Transition module: invalid command %u for slave %u",
                         static_cast<unsigned>(event.p2), static_cast<unsigned>(event.p1));
}
// p1 slave << 16 | index, p2 to << 16 | from, p3 result: the master's texts name the command
// first, the slaves' the slave.
#define TARN_TRANSITION_MASTER_TEXT(function, format)                                              \
    int function(const TARN_EVENT& event, char* text, std::size_t size)                            \
    {                                                                                              \
        return std::snprintf(                                                                      \
            text, size, format, static_cast<unsigned>(event.p1 & 0xFFFF),                          \
            static_cast<unsigned>(event.p1 >> 16), static_cast<unsigned>(event.p2 & 0xFFFF),       \
            static_cast<unsigned>(event.p2 >> 16), static_cast<unsigned>(event.p3));               \
    }
// The slave variant differs in the order of its first two values: the upper half of p1 comes
// first, then the lower half. A format given to it must therefore name the slave before the
// command. Both macros pass five unsigned values, so each format has to take five.
#define TARN_TRANSITION_SLAVE_TEXT(function, format)                                               \
    int function(const TARN_EVENT& event, char* text, std::size_t size)                            \
    {                                                                                              \
        return std::snprintf(                                                                      \
            text, size, format, static_cast<unsigned>(event.p1 >> 16),                             \
            static_cast<unsigned>(event.p1 & 0xFFFF), static_cast<unsigned>(event.p2 & 0xFFFF),    \
            static_cast<unsigned>(event.p2 >> 16), static_cast<unsigned>(event.p3));               \
    }
// The send and receive formats end in %.0u, which prints nothing for the value 0, so p3 is
// consumed without showing. With p1 0x00050002, p2 0x00020001 and p3 0 the text is "Send master
// init command 2 for slave 5 transition 1->2".
TARN_TRANSITION_MASTER_TEXT(send_master_text,
                            "Send master init command %u for slave %u transition %u->%u%.0u")
TARN_TRANSITION_MASTER_TEXT(receive_master_text,
                            "Receive master init command %u for slave %u transition %u->%u%.0u")
TARN_TRANSITION_MASTER_TEXT(fail_master_text, "Fail on master init command %u for slave %u "
                                              "transition %u->%u: error 0x%04X")
TARN_TRANSITION_MASTER_TEXT(timeout_master_text, "Fail with timeout on master init command %u "
                                                 "for slave %u transition %u->%u: error 0x%04X")
TARN_TRANSITION_MASTER_TEXT(validate_master_text, "Validation fail on master init command %u for "
                                                  "slave %u transition %u->%u: error 0x%04X")
TARN_TRANSITION_MASTER_TEXT(send_fail_master_text, "Failed to send master init command %u for "
                                                   "slave %u transition %u->%u: error 0x%04X")
TARN_TRANSITION_SLAVE_TEXT(send_slave_text, "Send slave %u init command %u transition %u->%u%.0u")
TARN_TRANSITION_SLAVE_TEXT(receive_slave_text,
                           "Receive slave %u init command %u transition %u->%u%.0u")
TARN_TRANSITION_SLAVE_TEXT(fail_slave_text,
                           "Fail on slave %u init command %u transition %u->%u: error 0x%04X")
TARN_TRANSITION_SLAVE_TEXT(timeout_slave_text, "Fail with timeout on slave %u init command %u "
                                               "transition %u->%u: error 0x%04X")
TARN_TRANSITION_SLAVE_TEXT(validate_slave_text, "Validation fail on slave %u init command %u "
                                                "transition %u->%u: error 0x%04X")
TARN_TRANSITION_SLAVE_TEXT(send_fail_slave_text, "Failed to send slave %u init command %u "
                                                 "transition %u->%u: error 0x%04X")
#undef TARN_TRANSITION_MASTER_TEXT
#undef TARN_TRANSITION_SLAVE_TEXT
int state_abort_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    // Six states travel in two words, one byte each, lowest byte first. A p2 of 0x08040201 gives
    // CurrentState 1, OnlineState 2, ReqState 4 and MasterReqState 8; a p3 of 0x0402 gives
    // NextState 2 and NextCalcState 4. Code that raises the event has to pack them in this order.
    return std::snprintf(
        text, size,
        "Transition module: State abort for slave %u. CurrentState = %u , "
        "OnlineState = %u, ReqState = %u, MasterReqState = %u, NextState = %u, "
        "NextCalcState = %u.",
        static_cast<unsigned>(event.p1), static_cast<unsigned>(event.p2 & 0xFF),
        static_cast<unsigned>((event.p2 >> 8) & 0xFF),
        static_cast<unsigned>((event.p2 >> 16) & 0xFF), static_cast<unsigned>(event.p2 >> 24),
        static_cast<unsigned>(event.p3 & 0xFF), static_cast<unsigned>((event.p3 >> 8) & 0xFF));
}
int invalid_slave_state_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size, "Invalid requested state %u for slave %u",
                         static_cast<unsigned>(event.p2), static_cast<unsigned>(event.p1));
}
// The numbers are the EtherCAT AL states. The value is compared whole, so 0 gives "?", and so does
// a state that still carries the error bit, such as 0x12; a caller that wants a name has to mask
// that bit off first.
const char* state_text(std::uint32_t state)
{
    switch (state) {
    case 1:
        return "INIT";
    case 2:
        return "PREOP";
    case 3:
        return "BOOT";
    case 4:
        return "SAFEOP";
    case 8:
        return "OP";
    default:
        return "?";
    }
}
int slave_refused_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    // The low half of p2 is the state the slave comes from and the high half the one it was asked
    // for: 0x00040002 reads PREOP->SAFEOP.
    const char* from = state_text(event.p2 & 0xFFFF);
    const char* to = state_text(event.p2 >> 16);
    // An AL status code has 16 bits, so a larger p3 cannot be a code and stands for one that was
    // not read. The test has to come before the cast below, which would cut 0x10000 down to 0 and
    // show it as a real code.
    if (event.p3 > 0xFFFF) {
        return std::snprintf(text, size,
                             "Slave %u refused the state change %s->%s: AL status code not read",
                             static_cast<unsigned>(event.p1), from, to);
    }
    return std::snprintf(text, size,
                         "Slave %u refused the state change %s->%s: AL status code "
                         "0x%04X %s",
                         static_cast<unsigned>(event.p1), from, to, static_cast<unsigned>(event.p3),
                         tarn::al_status_code_text(static_cast<std::uint16_t>(event.p3)));
}

// Here the halves of p2 are two views and not a change: the low half is the state the slave shows,
// the high half the master's. A p2 of 0x00080004 with p3 0x001B reads as an error in SAFEOP with
// code 0x001B and the master's state OP.
int slave_al_error_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    const char* shown = state_text(event.p2 & 0xFFFF);
    const char* master = state_text(event.p2 >> 16);
    if (event.p3 > 0xFFFF) {
        return std::snprintf(text, size,
                             "Slave %u shows an AL status error in %s: AL status code not read "
                             "(master's state %s)",
                             static_cast<unsigned>(event.p1), shown, master);
    }
    return std::snprintf(text, size,
                         "Slave %u shows an AL status error in %s: AL status code 0x%04X %s "
                         "(master's state %s)",
                         static_cast<unsigned>(event.p1), shown, static_cast<unsigned>(event.p3),
                         tarn::al_status_code_text(static_cast<std::uint16_t>(event.p3)), master);
}

// An entry has either a printf format, which is given the event's parameters as they are, or a
// null format and a function. The function is needed where parameters are packed, where the text
// depends on a value, or where the text names them in another order: 0x102D0006 prints p2 before
// p1. A new format has to match the order and number of the parameters its event is raised with.
constexpr TarnEventText kTexts[] = {
    {0x102D0001, "Failed to start transition"},
    {0x102D0002, "Transition failed with error 0x%04X"},
    {0x402D0003, "Transition succeeded"},
    {0x102D0004, "Sending command while transition failed: error 0x%04X"},
    {0x102D0005, "Invalid requested master state: %u"},
    {0x102D0006, nullptr, invalid_slave_state_text},
    {0x802D0007, nullptr, send_master_text},
    {0x802D0008, nullptr, receive_master_text},
    {0x802D0009, nullptr, fail_master_text},
    {0x802D000A, nullptr, timeout_master_text},
    {0x802D000B, nullptr, validate_master_text},
    {0x802D000C, nullptr, send_slave_text},
    {0x802D000D, nullptr, receive_slave_text},
    {0x802D000E, nullptr, fail_slave_text},
    {0x802D000F, nullptr, timeout_slave_text},
    {0x802D0010, nullptr, validate_slave_text},
    {0x802D0011, "Transition module: pi %s allocation of size %u failed"},
    {0x802D0012, "Transition module: out of memory while loading configuration"},
    {0x802D0013, "Transition module: failed to init pi delivery client, error 0x%04X"},
    {0x802D0014, nullptr, invalid_command_text},
    {0x802D0015, "Transition module: failed to get name for slave %u"},
    {0x102D0017, nullptr, send_fail_master_text},
    {0x102D0018, nullptr, send_fail_slave_text},
    {0x102D0019, "Transition module: Mapping of PI variable RequestedState failed, error 0x%04X"},
    {0x102D001A, "Transition module: Mapping of PI variable CurrentState failed, error 0x%04X"},
    {0x102D001B, "Transition module: Mapping of PI variable SlaveLock failed, error 0x%04X"},
    {0x202D001C, nullptr, state_abort_text},
    {kTransitionSlaveRefused, nullptr, slave_refused_text},
    {kTransitionSlaveAlError, nullptr, slave_al_error_text},
    {kTransitionStationAddressDiffers,
     "Transition module: the slave with PhysAddr %u is given station address %u by its init "
     "commands: the master addresses it at %u and does not reach it"},
};

constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;
// The load comes after the modules of priority 127, the slave module's table among them.
constexpr std::uint8_t kLoadPriority = 95;

// The table ties each service to the kinds of environment that answer it. The state lives in the
// master environment, as do the hooks that read and load the configuration, while the tasks of a
// pass are implemented for the work environment. A task can run only where its service is
// implemented: the unload's first and last task are therefore entered for both kinds, and its
// waiting task for the work environment alone. Changing an executor in the descriptors below means
// checking the kinds here.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TARN_TRANSITION_CONTEXT>(TARN_ENV_KIND_MASTER, transition_state_init,
                                             transition_state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, transition_read_config>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_START_STEP, transition_start_step>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_START, transition_eni_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, transition_eni_element_value>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, transition_on_config_load>(TARN_ENV_KIND_MASTER,
                                                                          kLoadPriority),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, transition_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, transition_enum_keys>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, transition_get_key_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, transition_set_key_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, transition_describe_key>(TARN_ENV_KIND_WORK),
    // The passes.
    registrar_hook<SVC_AUTORECOVERY_EVT_START, transition_on_autorecovery_start>(
        TARN_ENV_KIND_WORK),
    registrar_hook<SVC_AUTORECOVERY_EVT_ABORT, transition_on_autorecovery_abort>(
        TARN_ENV_KIND_WORK),
    registrar_hook<SVC_AUTORECOVERY_EVT_TICK, transition_on_autorecovery_check>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_TRANSITION_QUERY_SLAVE_FLAGS>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_TRANSITION_BEFORE_INIT_COMMAND>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_TRANSITION_MAILBOX_INIT_COMMANDS>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_TRANSITION_SLAVE_STATE_CHANGED>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_TRANSITION_MAILBOX_STATE_CHANGE>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_TRANSITION_EVT_ABORT>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TRANSITION_TASK_PASS_AFTER, transition_task_pass_after>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TRANSITION_TASK_SELECT, transition_task_select>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TRANSITION_TASK_RUN_STEP, transition_task_run_step>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TRANSITION_TASK_RUN_JOB, transition_task_run_job>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TRANSITION_TASK_JOB_CONTINUE, transition_task_job_continue>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TRANSITION_TASK_SEND_CMD, transition_task_send_cmd>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TRANSITION_TASK_CMD_DONE, transition_task_cmd_done>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TRANSITION_TASK_ACK_DONE, transition_task_ack_done>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TRANSITION_TASK_CMD_RESEND, transition_task_cmd_resend>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TRANSITION_UNLOCK_SLAVE, transition_unlock_slave>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TRANSITION_TASK_UNLOAD, transition_task_unload>(kMasterAndWork),
    registrar_implement<SVC_TRANSITION_TASK_SAFETY_STATUS, transition_task_safety_status>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRANSITION_TASK_SAFETY_WRITTEN, transition_task_safety_written>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRANSITION_TASK_UNLOAD_WAIT, transition_task_unload_wait>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TRANSITION_TASK_UNLOAD_FINISH, transition_task_unload_finish>(
        kMasterAndWork),
    // The application's services.
    registrar_implement<SVC_TRANSITION_REQUEST_MASTER_STATE, transition_request_master_state>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRANSITION_GET_MASTER_STATE, transition_get_master_state>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRANSITION_GET_MASTER_REQUESTED_STATE,
                        transition_get_master_requested_state>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRANSITION_REQUEST_SLAVE_STATE, transition_request_slave_state>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRANSITION_GET_SLAVE_STATE, transition_get_slave_state>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRANSITION_GET_SLAVE_REQUESTED_STATE,
                        transition_get_slave_requested_state>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRANSITION_GET_BUS_STATUS, transition_get_bus_status>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRANSITION_GET_SLAVE_LOCK_STATUS, transition_get_lock_status>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TRANSITION_REQUEST_UNLOCK_SLAVE, transition_request_unlock_slave>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRANSITION_FIND_SLAVE_INIT_COMMAND, transition_find_slave_init_command>(
        kMasterAndWork),
    registrar_implement<SVC_TRANSITION_GET_INIT_COMMAND_RETRIES,
                        transition_get_init_command_retries>(kMasterAndWork),
    registrar_implement<SVC_TRANSITION_GET_INIT_COMMAND_TIMEOUT,
                        transition_get_init_command_timeout>(kMasterAndWork),
};

constexpr TARN_TASK_DESC kSafetyStatusDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                              SVC_TRANSITION_TASK_SAFETY_STATUS.id};
constexpr TARN_TASK_DESC kSafetyWrittenDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                               SVC_TRANSITION_TASK_SAFETY_WRITTEN.id};
constexpr TARN_TASK_DESC kUnloadDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_TRANSITION_TASK_UNLOAD.id};
// This descriptor names the work executor while the others leave the executor open. Whether a pass
// is running may be asked only where the passes themselves run, or the answer could be out of date
// when it is used.
constexpr TARN_TASK_DESC kUnloadWaitDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                            SVC_TRANSITION_TASK_UNLOAD_WAIT.id};
constexpr TARN_TASK_DESC kUnloadFinishDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                              SVC_TRANSITION_TASK_UNLOAD_FINISH.id};
// Marks a block that is not allocated, and in place_variables a lock byte that the ENI did not
// place. Zero cannot do this job, since 0 can be the offset of a real block or variable.
constexpr std::uint32_t kNoBlock = 0xFFFFFFFFu;
// Appended to the slave's name to form its lock variable, so a slave named "Drive" gets
// "Drive.InfoData.SlaveLockStatus". lock_name takes the room for it off the buffer with sizeof,
// which counts the terminator too.
constexpr char kLockSuffix[] = ".InfoData.SlaveLockStatus";

// ---------------------------------------------------------------------------------------------
// Settings

void attempts_text(const void* owner, char* buffer, std::uint32_t size)
{
    // The owner is the context that transition_get_key_text hands to param_keys_get_text, passed
    // on as an untyped pointer. Giving that function another object would make this cast read
    // foreign memory.
    std::snprintf(buffer, size, "%u",
                  static_cast<const TARN_TRANSITION_CONTEXT*>(owner)->slave_transition_attempts);
}
void max_commands_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u",
                  static_cast<const TARN_TRANSITION_CONTEXT*>(owner)->max_commands_per_slave);
}
// The member pointer is a template argument, so each flag gets a plain function of its own that
// fits the same table column as attempts_text. It works for fields of type std::uint8_t alone; the
// two numeric settings have functions of their own for that reason.
template <std::uint8_t TARN_TRANSITION_CONTEXT::*Flag>
void flag_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%d", static_cast<const TARN_TRANSITION_CONTEXT*>(owner)->*Flag);
}

// The names have to equal those that transition_read_config attaches to the INI, or a setting
// would be read under one name and shown under another. The order here is also the order in which
// transition_enum_keys lists them, ahead of the table's cells. A new setting needs an entry here,
// a default and an attach call there.
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"transition.slavetransitionattempts",
     "Failed attempts of one slave transition after which the slave is locked; 0 never locks.",
     attempts_text},
    {"transition.disableslavefollowstate",
     "1: a slave's requested state 0 is refused instead of following the master's, and a master "
     "state request writes every slave's requested state.",
     flag_text<&TARN_TRANSITION_CONTEXT::disable_slave_follow_state>},
    {"transition.disablegrouptransfer",
     "1: every slave that goes up does so on its own, without state groups.",
     flag_text<&TARN_TRANSITION_CONTEXT::disable_group_transfer>},
    {"transition.disablegroupwait", "1: state groups go up without waiting for the lowest group.",
     flag_text<&TARN_TRANSITION_CONTEXT::disable_group_wait>},
    {"transition.enablecommonlock", "1: one locked slave stops the transitions of all slaves.",
     flag_text<&TARN_TRANSITION_CONTEXT::enable_common_lock>},
    {"transition.disablegrouplock",
     "1: a locked slave no longer holds back the other slaves of its state group.",
     flag_text<&TARN_TRANSITION_CONTEXT::disable_group_lock>},
    {"transition.maxcommandsperslave",
     "The most init commands queued for one slave in one batch (0 counts as 1).",
     max_commands_text},
};

} // namespace

TARN_TRANSITION_CONTEXT* transition_context(void* context)
{
    return static_cast<TARN_TRANSITION_CONTEXT*>(context);
}

void transition_raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2,
                      std::uint32_t p3)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// A list owns its command array and four buffers in each command. Afterwards the list is empty, so
// freeing it again does nothing more, which finish_unload relies on. A list copied by value shares
// these buffers, so one of the two copies must be cleared, as build_slaves does, before either is
// freed.
void transition_free_commands(TARN_ENV* env, TARN_INIT_COMMAND_LIST* list)
{
    for (std::uint32_t i = 0; i < list->count; ++i) {
        TARN_INIT_COMMAND& command = list->commands[i];
        env_free(env, command.comment);
        env_free(env, command.data);
        env_free(env, command.validate_data);
        env_free(env, command.validate_mask);
    }
    env_free(env, list->commands);
    list->commands = nullptr;
    list->count = 0;
}

namespace {

// Sets the fields whose starting value is not 0. The others have to arrive as zero:
// transition_read_config, for one, tests the texts pointer for null before anything here has
// assigned it.
TARN_RESULT transition_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* state)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(state);
    self->master = env;
    self->max_commands_per_slave = 1024;
    self->input_block = kNoBlock;
    self->output_block = kNoBlock;
    self->now_ns = tarn::base::monotonic_ns;
    // The largest value stands for no limit in practice; transition_set_test_job_limit replaces
    // it.
    self->fail_job_after = 0xFFFFFFFFu;
    // Until the master's start the context points to the shared default table. It is switched to a
    // table of its own only when the INI has cell texts, so code must read cells through this
    // pointer and not through own_table, which can be null.
    self->table = transition_default_table();
    return TARN_S_OK;
}

// Frees what the XML hooks gathered. After a configuration load the slaves' lists are usually gone
// from here already, having moved to the slave records; those moved lists were cleared, so walking
// over them frees nothing twice.
void free_eni(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    transition_free_commands(env, &self->master_commands);
    for (std::uint32_t i = 0; i < self->eni_slave_count; ++i) {
        transition_free_commands(env, &self->eni_slaves[i].commands);
    }
    env_free(env, self->eni_slaves);
    self->eni_slaves = nullptr;
    self->eni_slave_count = 0;
    // The counter gives the next read its keys, so it has to start at 0 again for the first Slave
    // element to get key 1.
    self->slave_elements = 0;
}

void free_slaves(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        transition_free_commands(env, &self->slaves[i].commands);
    }
    env_free(env, self->slaves);
    self->slaves = nullptr;
    self->slave_count = 0;
}

// Takes back what place_variables set up, in the reverse order: the clients first, then the
// buffers they were used with, then the blocks of the image their mappings lie in. Each handle is
// reset once released, so the function also copes with a load that stopped halfway and with a
// second call.
void release_variables(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    const auto no_request = static_cast<TARN_ASYNC_REQUEST**>(nullptr);
    if (self->reader != nullptr) {
        service_call(env, SVC_PI_AREA_CLIENT_DESTROY, self->reader,
                     static_cast<TARN_SYNC_QUEUE*>(nullptr), no_request);
        self->reader = nullptr;
    }
    if (self->writer != nullptr) {
        service_call(env, SVC_PI_AREA_CLIENT_DESTROY, self->writer,
                     static_cast<TARN_SYNC_QUEUE*>(nullptr), no_request);
        self->writer = nullptr;
    }
    env_free(env, self->reader_buffer);
    env_free(env, self->writer_buffer);
    self->reader_buffer = nullptr;
    self->writer_buffer = nullptr;
    // A block exists only where this module allocated one. When the ENI has the requested state
    // itself, output_block still holds kNoBlock and the ENI's variable is left alone.
    if (self->input_block != kNoBlock) {
        service_call(env, SVC_PI_BLOCK_FREE, TARN_PI_AREA_INPUTS, self->input_block,
                     static_cast<TARN_SYNC_QUEUE*>(nullptr), no_request);
        self->input_block = kNoBlock;
    }
    if (self->output_block != kNoBlock) {
        service_call(env, SVC_PI_BLOCK_FREE, TARN_PI_AREA_OUTPUTS, self->output_block,
                     static_cast<TARN_SYNC_QUEUE*>(nullptr), no_request);
        self->output_block = kNoBlock;
    }
}

void transition_state_fini(TARN_ENV* env, void* state)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(state);
    // The pass goes first, because it works on the slave records and the commands that are freed
    // next.
    transition_drop_pass(env, self);
    free_eni(env, self);
    free_slaves(env, self);
    env_free(env, self->reader_buffer);
    env_free(env, self->writer_buffer);
    // The texts came from memory_alloc and not from the environment's heap, so they go back
    // through memory_free. They are still here when the master was taken down before its start
    // step had run.
    memory_free(self->texts);
    env_free(env, self->own_table);
}

TARN_RESULT transition_read_config(TARN_ENV* env, void* context)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    const auto none = static_cast<const char*>(nullptr);
    // The texts live until the master's start and go back to the global pool then, so that
    // they leave no room behind in the master's heap.
    if (self->texts == nullptr) {
        // A second read before the start finds the block from the first one and uses it again, so
        // it is not allocated twice. transition_prepare_texts then runs on it in both cases,
        // before any text is attached.
        self->texts =
            static_cast<TARN_TRANSITION_TEXTS*>(memory_alloc(sizeof(TARN_TRANSITION_TEXTS)));
        if (self->texts == nullptr) {
            return TARN_E_NO_MEMORY;
        }
    }
    TARN_TRANSITION_TEXTS* texts = self->texts;
    transition_prepare_texts(texts);
    const TARN_TRANSITION_KEYS* names = transition_keys();
    // Each cell of the table has two keys, one for the state that follows and one for its set of
    // init commands. The INI service is given the address and size of the text buffers, so the
    // block must stay where it is while the INI is being read.
    for (std::uint32_t i = 0; i < TARN_TRANSITION_CELLS; ++i) {
        service_call_upward(env, SVC_INI_ATTACH_VARIABLE, none,
                            static_cast<const char*>(names->next_key[i]), TARN_INI_TYPE_STRING,
                            static_cast<void*>(texts->next_text[i]),
                            static_cast<std::uint32_t>(sizeof(texts->next_text[i])));
        service_call_upward(env, SVC_INI_ATTACH_VARIABLE, none,
                            static_cast<const char*>(names->set_key[i]), TARN_INI_TYPE_STRING,
                            static_cast<void*>(texts->set_text[i]),
                            static_cast<std::uint32_t>(sizeof(texts->set_text[i])));
    }
    // The defaults are written before the attach calls. The other way round they could overwrite a
    // value that had already been delivered through an attached pointer. They also undo what an
    // earlier read left behind.
    self->slave_transition_attempts = 0;
    self->disable_slave_follow_state = 0;
    self->disable_group_transfer = 0;
    self->disable_group_wait = 0;
    self->enable_common_lock = 0;
    self->disable_group_lock = 0;
    self->max_commands_per_slave = 1024;
    // The size passed with each setting has to match its field: 4 bytes for the two numbers, 1
    // byte for a flag. A larger size would let the INI value run into the neighbouring field.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, none, "transition.slavetransitionattempts",
                        TARN_INI_TYPE_INT32, static_cast<void*>(&self->slave_transition_attempts),
                        4u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, none, "transition.disableslavefollowstate",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&self->disable_slave_follow_state),
                        1u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, none, "transition.disablegrouptransfer",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&self->disable_group_transfer), 1u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, none, "transition.disablegroupwait",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&self->disable_group_wait), 1u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, none, "transition.enablecommonlock",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&self->enable_common_lock), 1u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, none, "transition.disablegrouplock",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&self->disable_group_lock), 1u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, none, "transition.maxcommandsperslave",
                        TARN_INI_TYPE_INT32, static_cast<void*>(&self->max_commands_per_slave), 4u);
    return TARN_S_OK;
}

TARN_RESULT transition_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                  TARN_ASYNC_REQUEST**)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    // No texts means the configuration was not read or this step has run before, as it drops them
    // at its end. The table then stays as it is.
    if (self->texts == nullptr) {
        return TARN_S_OK;
    }
    // The texts are applied once, to a table of the master's own when there are any.
    bool any = false;
    // The search stops at the first text that is not empty. With no text at all the master keeps
    // the shared default table and needs no memory for one of its own.
    for (std::uint32_t i = 0; i < TARN_TRANSITION_CELLS && !any; ++i) {
        any = self->texts->next_text[i][0] != '\0' || self->texts->set_text[i][0] != '\0';
    }
    TARN_RESULT result = TARN_S_OK;
    if (any) {
        if (self->own_table == nullptr) {
            // One table is kept for the life of the context, so a later start writes over it and
            // allocates nothing. transition_state_fini frees it.
            self->own_table =
                static_cast<TARN_TRANSITION_TABLE*>(env_alloc(env, sizeof(TARN_TRANSITION_TABLE)));
        }
        if (self->own_table == nullptr) {
            result = TARN_E_NO_MEMORY;
        } else {
            *self->own_table = *transition_default_table();
            // The table begins as a copy of the default one, so a cell that the parser does not
            // write keeps its default. The parser's result becomes the result of this step, and
            // the texts are dropped whether it succeeded or not.
            result = transition_parse_table(self->own_table, self->texts);
            self->table = self->own_table;
        }
    }
    memory_free(self->texts);
    self->texts = nullptr;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Parameter interface

// The cells the interface names: requested B, I, P, S, O of every online and current state.
bool listed_cell(std::uint32_t cell)
{
    // The requested state is the fastest running part of the cell index. Cell 0 and each further
    // multiple of TARN_TRANSITION_STATES is left out, which is one cell in each row of requested
    // states. Enumeration and lookup both ask this function, so a key that is listed can also be
    // found.
    return cell % TARN_TRANSITION_STATES != 0;
}

void copy_padded(const char* text, char* buffer, std::uint32_t size)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    // The whole buffer is cleared and one byte less than its size is copied, so the text is always
    // terminated and no old content stays behind it. A longer text is cut: "PREOP" in a buffer of
    // 4 becomes "PRE".
    std::memset(buffer, 0, size);
    std::strncpy(buffer, text, size - 1);
}

// The cell whose key has that name, and whether it is the .next key; null for none of ours.
const TARN_TRANSITION_CELL* cell_of_key(const TARN_TRANSITION_CONTEXT* self, const char* name,
                                        bool* next)
{
    // The prefix is 16 characters long. Testing it first spares foreign names the loop below,
    // which builds the key text of each listed cell, twice per cell, and compares it.
    if (name == nullptr || std::strncmp(name, "transitiontable[", 16) != 0) {
        return nullptr;
    }
    for (std::uint32_t i = 0; i < TARN_TRANSITION_CELLS; ++i) {
        if (!listed_cell(i)) {
            continue;
        }
        for (bool is_next : {true, false}) {
            char key[TARN_TRANSITION_KEY_NAME];
            transition_cell_key(i, is_next, key, sizeof(key));
            if (std::strcmp(key, name) == 0) {
                *next = is_next;
                // The cell comes from the table in use, which is the default one or the master's
                // own, so the interface shows what the transitions really follow. The pointer
                // stays good only as long as that table.
                return &self->table->cells[i];
            }
        }
    }
    return nullptr;
}

TARN_RESULT transition_enum_keys(TARN_ENV*, void* context, std::int32_t* position, char* buffer,
                                 std::uint32_t size, TARN_ASYNC_REQUEST**, TARN_RESULT* result)
{
    if (position == nullptr) {
        return TARN_S_OK;
    }
    // The position counts down over the keys of all who answer. The settings are taken first; the
    // loops below go on from what is left, and afterwards the position is lower by the number of
    // keys passed.
    param_keys_enum(kParamKeys, std::size(kParamKeys), position, buffer, size, result);
    if (transition_context(context) == nullptr) {
        return TARN_S_OK;
    }
    for (std::uint32_t i = 0; i < TARN_TRANSITION_CELLS; ++i) {
        if (!listed_cell(i)) {
            continue;
        }
        for (bool next : {false, true}) {
            // With 3 left on entry, the first listed cell uses up 3 and 2 and the second cell's
            // set key 1, so the second cell's next key is the one returned. After the match the
            // position turns negative and cannot match again, which is why the loop may run on to
            // its end.
            if (*position == 0) {
                char key[TARN_TRANSITION_KEY_NAME];
                transition_cell_key(i, next, key, sizeof(key));
                copy_padded(key, buffer, size);
                if (result != nullptr) {
                    *result = TARN_S_OK;
                }
            }
            --*position;
        }
    }
    return TARN_S_OK;
}

TARN_RESULT transition_get_key_text(TARN_ENV*, void* context, const char* name, char* buffer,
                                    std::uint32_t size, std::uint8_t* handled, TARN_ASYNC_REQUEST**,
                                    TARN_RESULT* result)
{
    const TARN_TRANSITION_CONTEXT* self = transition_context(context);
    // A handled flag that is already set means another handler has answered, and its text must not
    // be overwritten. Returning success without setting the flag is how this hook says that a name
    // is not its own.
    if (self == nullptr || handled == nullptr || *handled != 0) {
        return TARN_S_OK;
    }
    // The plain settings are tried first. Only when none of them has the name is it looked up
    // among the table's cells.
    param_keys_get_text(kParamKeys, std::size(kParamKeys), self, name, buffer, size, handled,
                        result);
    if (*handled != 0) {
        return TARN_S_OK;
    }
    bool next = false;
    const TARN_TRANSITION_CELL* cell = cell_of_key(self, name, &next);
    if (cell == nullptr) {
        return TARN_S_OK;
    }
    char text[TARN_TRANSITION_SET_TEXT * 2] = {};
    // A next key shows one state letter, with the zeroed array supplying the terminator. The other
    // key shows the cell's steps written out as a set of init commands.
    if (next) {
        text[0] = transition_state_letter(cell->next);
    } else {
        transition_format_initcmd_set(cell->steps, TARN_TRANSITION_STEPS, text, sizeof(text));
    }
    copy_padded(text, buffer, size);
    *handled = 1;
    if (result != nullptr) {
        *result = TARN_S_OK;
    }
    return TARN_S_OK;
}

// Leaves handled and result as they were, so a request to set one of this module's names looks to
// the caller as if this hook did not know the name.
TARN_RESULT transition_set_key_text(TARN_ENV*, void*, const char*, char*, std::uint32_t,
                                    std::uint8_t*, TARN_ASYNC_REQUEST**, TARN_RESULT*)
{
    // The table and the settings come from the INI file only.
    return TARN_S_OK;
}

TARN_RESULT transition_describe_key(TARN_ENV*, void* context, const char* name, char* buffer,
                                    std::uint32_t size, std::uint8_t* handled, TARN_ASYNC_REQUEST**,
                                    TARN_RESULT* result)
{
    const TARN_TRANSITION_CONTEXT* self = transition_context(context);
    if (self == nullptr || handled == nullptr || *handled != 0) {
        return TARN_S_OK;
    }
    param_keys_describe(kParamKeys, std::size(kParamKeys), name, buffer, size, handled, result);
    if (*handled != 0) {
        return TARN_S_OK;
    }
    bool next = false;
    const TARN_TRANSITION_CELL* cell = cell_of_key(self, name, &next);
    if (cell == nullptr) {
        return TARN_S_OK;
    }
    // The three letters stand at fixed places behind the 16 characters of the prefix: in
    // transitiontable[I][P][S] index 16 is I, 19 is P and 22 is S. Reading them needs no length
    // check here, because cell_of_key has just matched the name against a complete key.
    const char o = name[16];
    const char c = name[19];
    const char r = name[22];
    char text[160];
    std::snprintf(text, sizeof(text),
                  next ? "Next 'current' state  to be set after complete "
                         "transition[online=%c][current=%c][requested=%c]"
                       : "Init commands set to be sent on "
                         "transition[online=%c][current=%c][requested=%c]",
                  o, c, r);
    copy_padded(text, buffer, size);
    *handled = 1;
    if (result != nullptr) {
        *result = TARN_S_OK;
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The ENI's init commands

constexpr char kMasterCommand[] = "EtherCATConfig/Config/Master/InitCmds/InitCmd";
constexpr char kSlaveCommand[] = "EtherCATConfig/Config/Slave/InitCmds/InitCmd";
constexpr char kSlaveElement[] = "EtherCATConfig/Config/Slave";
// Stands in for a slave number when a faulty command belongs to the master's list. Slaves are
// counted from 1, so it cannot be mistaken for one of them.
constexpr std::uint32_t kMasterNumber = 0xFFFFFFFFu;

bool path_is(TARN_ENV* env, const char* pattern)
{
    std::uint8_t match = 0;
    const TARN_RESULT result = service_call_upward(env, SVC_XML_PATH_IS, pattern, &match);
    // A failed query counts as no match, so an element whose path cannot be determined is passed
    // over and not taken for a command.
    return TARN_SUCCEEDED(result) && match != 0;
}

bool child_is(TARN_ENV* env, const char* command_path, const char* child)
{
    // The longest pattern built here is a command path of 45 characters, a slash and the 17
    // characters of Validate/DataMask, 63 in all, so 128 leaves room. A longer path would be cut
    // by snprintf and then no longer match.
    char pattern[128];
    std::snprintf(pattern, sizeof(pattern), "%s/%s", command_path, child);
    return path_is(env, pattern);
}

TARN_INIT_COMMAND* append_command(TARN_ENV* env, TARN_INIT_COMMAND_LIST* list)
{
    void* grown = list->commands;
    service_call(env, SVC_MEMORY_REALLOC,
                 static_cast<std::uint32_t>(sizeof(TARN_INIT_COMMAND) * (list->count + 1)), &grown);
    if (grown == nullptr) {
        return nullptr;
    }
    list->commands = static_cast<TARN_INIT_COMMAND*>(grown);
    // The array may have moved, so a pointer to an earlier command of this list must not be kept
    // across a call. For this reason transition_eni_element_value looks up the last command anew
    // for each value.
    TARN_INIT_COMMAND* command = &list->commands[list->count++];
    *command = TARN_INIT_COMMAND{};
    return command;
}

TARN_RESULT transition_eni_element_start(TARN_ENV* env, void* context)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    if (path_is(env, kSlaveElement)) {
        // Each Slave element is counted when it opens, also one without init commands. The count
        // serves as the key of the slave whose elements are being read, starting at 1.
        ++self->slave_elements;
        return TARN_S_OK;
    }
    if (path_is(env, kMasterCommand)) {
        if (append_command(env, &self->master_commands) == nullptr) {
            transition_raise(env, 0x802D0012);
            return TARN_E_NO_MEMORY;
        }
        return TARN_S_OK;
    }
    if (!path_is(env, kSlaveCommand)) {
        return TARN_S_OK;
    }
    TARN_TRANSITION_ENI_SLAVE* slave = nullptr;
    // Elements arrive in document order, so the record of the current slave can only be the last
    // one. When its key differs, this is the first init command of a new Slave element and a
    // record is added. If the second of three slaves has no commands, the records have the keys 1
    // and 3.
    if (self->eni_slave_count != 0 &&
        self->eni_slaves[self->eni_slave_count - 1].key == self->slave_elements) {
        slave = &self->eni_slaves[self->eni_slave_count - 1];
    } else {
        void* grown = self->eni_slaves;
        service_call(env, SVC_MEMORY_REALLOC,
                     static_cast<std::uint32_t>(sizeof(TARN_TRANSITION_ENI_SLAVE) *
                                                (self->eni_slave_count + 1)),
                     &grown);
        if (grown == nullptr) {
            transition_raise(env, 0x802D0012);
            return TARN_E_NO_MEMORY;
        }
        self->eni_slaves = static_cast<TARN_TRANSITION_ENI_SLAVE*>(grown);
        slave = &self->eni_slaves[self->eni_slave_count++];
        *slave = TARN_TRANSITION_ENI_SLAVE{};
        slave->key = self->slave_elements;
        // The Slave element is two levels up; its Info (and PhysAddr) came before.
        TARN_SLAVE_HANDLE handle = 0;
        if (TARN_SUCCEEDED(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, -2, &handle)) &&
            TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS_BY_HANDLE, handle,
                                        &slave->fixed_address))) {
            // Set only when both the handle and the address were found. Without it build_slaves
            // passes over the record, so its commands never reach a slave and are freed at the end
            // of the load.
            slave->has_address = 1;
        }
    }
    // The command is created empty when its element opens; its values follow one by one through
    // transition_eni_element_value. Appending here and not at the first value also keeps a command
    // without children in the count.
    if (append_command(env, &slave->commands) == nullptr) {
        transition_raise(env, 0x802D0012);
        return TARN_E_NO_MEMORY;
    }
    return TARN_S_OK;
}

TARN_RESULT read_u32(TARN_ENV* env, std::uint32_t* value)
{
    TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT32, value);
    // A number that does not decode as unsigned is tried as signed, so negative values are
    // accepted and kept as two's complement: -1 becomes 0xFFFFFFFF.
    if (result == TARN_E_DECODE) {
        std::int32_t signed_value = 0;
        result = service_call_upward(env, SVC_XML_GET_INT32, &signed_value);
        *value = static_cast<std::uint32_t>(signed_value);
    }
    return result;
}

TARN_RESULT read_u16(TARN_ENV* env, std::uint16_t* value)
{
    std::uint32_t wide = 0;
    const TARN_RESULT result = read_u32(env, &wide);
    if (TARN_SUCCEEDED(result)) {
        // What passes is 0 to 65535, or -32768 to -1 in the 32-bit form that read_u32 gives
        // negative numbers. So -1 becomes 0xFFFF and -32768 becomes 0x8000, while 65536 and -32769
        // are refused and not cut to 16 bits.
        if (wide > 0xFFFF && wide < 0xFFFF8000u) {
            return TARN_E_DECODE;
        }
        *value = static_cast<std::uint16_t>(wide);
    }
    return result;
}

TARN_RESULT read_text(TARN_ENV* env, char* buffer, std::uint32_t size)
{
    std::uint32_t length = size;
    return service_call_upward(env, SVC_XML_GET_STRING, buffer, &length);
}

// Hex bytes of the current text into *storage, whose length must be *length when it is fixed
// (has_length), else it fixes the length. Data that no datagram holds is refused, its length in
// *too_long.
TARN_RESULT read_bytes(TARN_ENV* env, TARN_INIT_COMMAND* command, std::uint8_t** storage,
                       std::uint32_t* too_long)
{
    // The first call has no buffer and only asks for the length. TARN_E_BUFFER_LIMIT is therefore
    // the expected answer for an element with data, and TARN_E_NO_CONTENT stands for an empty one
    // of length 0.
    std::uint32_t size = 0;
    TARN_RESULT result =
        service_call_upward(env, SVC_XML_GET_HEX_DATA, static_cast<std::uint8_t*>(nullptr), &size);
    if (result == TARN_E_NO_CONTENT) {
        size = 0;
    } else if (result != TARN_E_BUFFER_LIMIT && TARN_FAILED(result)) {
        return result;
    }
    // Tested ahead of the other refusals, so that the event can give the length. In the cases
    // below too_long stays 0 and the shorter text is used.
    if (size > tarn::base::DATAGRAM_MAX_DATA) {
        *too_long = size;
        return TARN_E_CONFIG_VERIFICATION;
    }
    // Data, validation data and mask of one command have to be equally long. Whichever comes first
    // fixes the length: after 4 bytes of Data, a DataMask of 2 bytes is refused.
    if (command->has_length != 0 && size != command->length) {
        return TARN_E_CONFIG_VERIFICATION;
    }
    if (*storage != nullptr) {
        return TARN_E_CONFIG_VERIFICATION; // given twice
    }
    // An empty element still gets one byte, so its pointer is not null. That pointer is what marks
    // the element as given, and a second one is then refused even though the first was empty.
    auto* bytes = static_cast<std::uint8_t*>(env_alloc_zeroed(env, size != 0 ? size : 1));
    if (bytes == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    if (size != 0) {
        std::uint32_t filled = size;
        result = service_call_upward(env, SVC_XML_GET_HEX_DATA, bytes, &filled);
        if (TARN_FAILED(result)) {
            env_free(env, bytes);
            return result;
        }
    }
    *storage = bytes;
    // The command is changed only after the bytes have been read in full. A failure before this
    // point leaves its length and pointers as they were.
    command->length = size;
    command->has_length = 1;
    return TARN_S_OK;
}

TARN_RESULT read_command_value(TARN_ENV* env, TARN_INIT_COMMAND* command, const char* path,
                               bool master, std::uint32_t* too_long)
{
    if (child_is(env, path, "Transition")) {
        char text[4] = {};
        const TARN_RESULT result = read_text(env, text, sizeof(text));
        // A transition is written as two state letters, such as IP for INIT to PREOP. The third
        // character has to be the terminator, which refuses longer texts that begin with a known
        // pair.
        const TARN_TRANSITION_MASK bit = transition_mask_of(text[0], text[1]);
        if (TARN_FAILED(result) || bit == 0 || text[2] != '\0') {
            return TARN_E_CONFIG_VERIFICATION;
        }
        // The bits are added up, so a command with the Transition elements IP and PS is sent on
        // both.
        command->transitions |= bit;
        return TARN_S_OK;
    }
    if (child_is(env, path, "Comment")) {
        std::uint32_t length = 0;
        TARN_RESULT result =
            service_call_upward(env, SVC_XML_GET_STRING, static_cast<char*>(nullptr), &length);
        // Asked without a buffer, a text that is present answers with TARN_E_BUFFER_LIMIT and its
        // length. Any other answer is treated as no comment and does not fail the read, as the
        // comment has no effect on the command itself.
        if (result != TARN_E_BUFFER_LIMIT || length == 0) {
            return TARN_S_OK; // an empty comment
        }
        auto* text = static_cast<char*>(env_alloc_zeroed(env, length));
        if (text == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        result = service_call_upward(env, SVC_XML_GET_STRING, text, &length);
        if (TARN_FAILED(result)) {
            env_free(env, text);
            return result;
        }
        // A second Comment element replaces the first, whose memory is given back here. It differs
        // in this from the data elements, where a repeat is an error.
        env_free(env, command->comment);
        command->comment = text;
        return TARN_S_OK;
    }
    if (child_is(env, path, "Requires")) {
        char text[8] = {};
        const TARN_RESULT result = read_text(env, text, sizeof(text));
        if (TARN_SUCCEEDED(result) && std::strcmp(text, "frame") == 0) {
            command->requires_ = TARN_INITCMD_REQUIRES_FRAME;
        } else if (TARN_SUCCEEDED(result) && std::strcmp(text, "cycle") == 0) {
            command->requires_ = TARN_INITCMD_REQUIRES_CYCLE;
        } else {
            return TARN_E_CONFIG_VERIFICATION;
        }
        return TARN_S_OK;
    }
    if (child_is(env, path, "Cmd")) {
        std::uint32_t value = 0;
        const TARN_RESULT result = read_u32(env, &value);
        // EtherCAT datagram commands are numbered from 0 (NOP) to 14 (FRMW). The check also makes
        // the cast to one byte below lossless.
        if (TARN_FAILED(result) || value > 14) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        command->command = static_cast<std::uint8_t>(value);
        return TARN_S_OK;
    }
    if (child_is(env, path, "Adp")) {
        const TARN_RESULT result = read_u16(env, &command->adp);
        // The address is kept in two forms that have to agree: adp in the low half and ado in the
        // high half of address. Adp 0x03E9 and Ado 0x0120 give 0x012003E9 in either order, since
        // each changes only its own half.
        command->address = (command->address & 0xFFFF0000u) | command->adp;
        return result;
    }
    if (child_is(env, path, "Ado")) {
        const TARN_RESULT result = read_u16(env, &command->ado);
        command->address = (command->address & 0xFFFFu) | (std::uint32_t{command->ado} << 16);
        return result;
    }
    if (child_is(env, path, "Addr")) {
        const TARN_RESULT result = read_u32(env, &command->address);
        // The opposite way for a 32-bit address: 0x012003E9 is split into adp 0x03E9 and ado
        // 0x0120, so code that reads the halves sees the same address.
        command->adp = static_cast<std::uint16_t>(command->address);
        command->ado = static_cast<std::uint16_t>(command->address >> 16);
        return result;
    }
    if (child_is(env, path, "Cnt")) {
        return read_u16(env, &command->expected_wkc);
    }
    if (child_is(env, path, "Retries")) {
        return read_u32(env, &command->retries);
    }
    if (child_is(env, path, "Validate/Data")) {
        return read_bytes(env, command, &command->validate_data, too_long);
    }
    if (child_is(env, path, "Validate/DataMask")) {
        return read_bytes(env, command, &command->validate_mask, too_long);
    }
    if (child_is(env, path, "Validate/Timeout")) {
        return read_u32(env, &command->validate_timeout_ms);
    }
    if (child_is(env, path, "Data")) {
        // For a command of the master a length that is already fixed rules out Data, so Data
        // cannot follow DataLength. The reverse order is refused in the DataLength branch.
        if (master && command->has_length != 0) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        const TARN_RESULT result = read_bytes(env, command, &command->data, too_long);
        command->has_data = TARN_SUCCEEDED(result) ? 1 : 0;
        return result;
    }
    // DataLength gives a command of the master that many zero bytes without listing them: a value
    // of 4 has the same effect as Data with four zero bytes. It sets the length as read_bytes
    // does, so validation data that follows has to be of the same size.
    if (master && child_is(env, path, "DataLength")) {
        std::uint32_t length = 0;
        TARN_RESULT result = read_u32(env, &length);
        if (TARN_SUCCEEDED(result) && length > tarn::base::DATAGRAM_MAX_DATA) {
            *too_long = length;
        }
        if (TARN_FAILED(result) || command->has_length != 0 ||
            length > tarn::base::DATAGRAM_MAX_DATA) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        command->data = static_cast<std::uint8_t*>(env_alloc_zeroed(env, length != 0 ? length : 1));
        if (command->data == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        command->length = length;
        command->has_length = 1;
        command->has_data = 1;
        return TARN_S_OK;
    }
    // Accepts true, false or a number, where any number other than 0 counts as true. The text is
    // compared first, so the number is read only when neither word matched.
    if (master && child_is(env, path, "BeforeSlave")) {
        char text[8] = {};
        const TARN_RESULT result = read_text(env, text, sizeof(text));
        if (TARN_FAILED(result)) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        if (std::strcmp(text, "true") == 0) {
            command->before_slave = 1;
        } else if (std::strcmp(text, "false") == 0) {
            command->before_slave = 0;
        } else {
            std::uint32_t value = 0;
            if (TARN_FAILED(read_u32(env, &value))) {
                return TARN_E_CONFIG_VERIFICATION;
            }
            command->before_slave = value != 0 ? 1 : 0;
        }
        return TARN_S_OK;
    }
    // Children that are not known here are skipped without an error, so an ENI with further
    // elements in its init commands still loads. For a slave's command this includes DataLength
    // and BeforeSlave, which are looked for only with the master's.
    return TARN_S_OK;
}

TARN_RESULT transition_eni_element_value(TARN_ENV* env, void* context)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    const bool master = path_is(env, "EtherCATConfig/Config/Master/InitCmds/InitCmd/~");
    const bool slave = !master && path_is(env, "EtherCATConfig/Config/Slave/InitCmds/InitCmd/~");
    if (!master && !slave) {
        return TARN_S_OK;
    }
    TARN_INIT_COMMAND_LIST* list = nullptr;
    std::uint32_t number = kMasterNumber;
    if (master) {
        list = &self->master_commands;
    } else if (self->eni_slave_count != 0) {
        list = &self->eni_slaves[self->eni_slave_count - 1].commands;
        number = self->eni_slave_count;
    }
    if (list == nullptr || list->count == 0) {
        // With no command open there is nothing to fill, and the value is dropped without an
        // error.
        return TARN_S_OK;
    }
    std::uint32_t too_long = 0;
    const TARN_RESULT result =
        read_command_value(env, &list->commands[list->count - 1],
                           master ? kMasterCommand : kSlaveCommand, master, &too_long);
    // Running out of memory keeps its own code and event. The other failures are reported as a
    // faulty configuration, whatever the reader returned.
    if (result == TARN_E_NO_MEMORY) {
        transition_raise(env, 0x802D0012);
        return result;
    }
    if (TARN_FAILED(result)) {
        // Both numbers count from 1. The slave's is its place among the slaves that have init
        // commands, so a fault in the third command of the second such slave is reported as
        // command 3 for slave 2.
        transition_raise(env, 0x802D0014, number, list->count, too_long);
        return TARN_E_CONFIG_VERIFICATION;
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The configuration's life

struct Placed {
    const char* name;
    std::uint8_t direction;
    TARN_DATA_TYPE type;
    std::uint32_t bits;
    std::uint32_t* offset;
    std::uint32_t* size;
};

TARN_RESULT find_variable(TARN_ENV* env, const char* name, std::uint8_t direction,
                          std::uint32_t* offset, std::uint32_t* size)
{
    TARN_PI_VARIABLE_INFO_EX info{};
    const TARN_RESULT result = service_call(env, SVC_PIVARS_GET_VARIABLE_EX, name, &info);
    // A variable of the right name in the other direction counts as not found. The caller's offset
    // and size are written only on success, so values set before the call survive a miss.
    if (TARN_FAILED(result) || info.direction != direction) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *offset = info.bit_offset;
    if (size != nullptr) {
        *size = info.bit_size;
    }
    return TARN_S_OK;
}

TARN_RESULT lock_name(TARN_ENV* env, std::uint16_t address, char* buffer, std::uint32_t size)
{
    // The name may use only what the suffix and its terminator leave over. The suffix takes 26
    // bytes with the terminator, so strcat below stays within the buffer.
    std::uint32_t length = size - static_cast<std::uint32_t>(sizeof(kLockSuffix));
    const TARN_RESULT result = service_call(env, SVC_SLAVE_GET_NAME, address, buffer, &length);
    if (TARN_FAILED(result)) {
        transition_raise(env, 0x802D0015, address);
        return result;
    }
    std::strcat(buffer, kLockSuffix);
    return TARN_S_OK;
}

TARN_RESULT add_variable(TARN_ENV* env, const char* name, std::uint8_t direction,
                         TARN_DATA_TYPE type, std::uint32_t bits, std::uint32_t offset)
{
    return service_call(env, SVC_PIVARS_ADD, name, direction, type, bits, offset);
}

// Creates a client, maps the given ranges and allocates the buffer in the size the client asks
// for. After the first failure the remaining steps are skipped and the client is destroyed, so the
// caller gets either both the client and its buffer or neither. On success both belong to the
// context, and release_variables takes them back.
TARN_RESULT make_client(TARN_ENV* env, std::uint32_t flags, const std::uint32_t* offsets,
                        const std::uint32_t* sizes, std::uint32_t count,
                        TARN_PI_AREA_CLIENT** client, std::uint8_t** buffer)
{
    TARN_PI_AREA_CLIENT* made = nullptr;
    TARN_RESULT result = service_call(env, SVC_PI_AREA_CLIENT_CREATE, &made, flags);
    if (TARN_FAILED(result)) {
        return result;
    }
    for (std::uint32_t i = 0; i < count && TARN_SUCCEEDED(result); ++i) {
        result = service_call(env, SVC_PI_AREA_CLIENT_MAP, made, offsets[i], sizes[i],
                              static_cast<TARN_SYNC_QUEUE*>(nullptr),
                              static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    std::uint32_t bytes = 0;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, made, &bytes);
    }
    std::uint8_t* memory = nullptr;
    if (TARN_SUCCEEDED(result)) {
        // A size of 0 is raised to 1, so that a null pointer can only mean that the memory ran
        // out.
        memory = static_cast<std::uint8_t*>(env_alloc_zeroed(env, bytes != 0 ? bytes : 1));
        result = memory != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    }
    if (TARN_FAILED(result)) {
        service_call(env, SVC_PI_AREA_CLIENT_DESTROY, made, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        return result;
    }
    *client = made;
    *buffer = memory;
    return TARN_S_OK;
}

// The variables: the ENI's where it has them, else in blocks of our own; a reader over the
// requested state and one writer over our inputs.
TARN_RESULT place_variables(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    const auto no_queue = static_cast<TARN_SYNC_QUEUE*>(nullptr);
    const auto no_request = static_cast<TARN_ASYNC_REQUEST**>(nullptr);
    // Outputs: the requested state.
    self->requested_bit_size = 8;
    // When the ENI has no such variable, one byte of the outputs is allocated and the variable is
    // added there. Block offsets count bytes and variable offsets count bits, hence the factor 8:
    // a block at byte 100 puts the variable at bit 800.
    if (TARN_FAILED(find_variable(env, "Master.Control.RequestedState", TARN_PI_VARIABLE_OUTPUT,
                                  &self->requested_bit_offset, &self->requested_bit_size))) {
        std::uint32_t offset = 0;
        TARN_RESULT result = service_call(env, SVC_PI_BLOCK_ALLOC, TARN_PI_AREA_OUTPUTS, 0u, 1u,
                                          &offset, no_queue, no_request);
        if (TARN_FAILED(result)) {
            transition_raise(env, 0x802D0011, 0, 1);
            return result;
        }
        // Noted before the variable is added, so the block is still released at the unload when
        // adding fails.
        self->output_block = offset;
        self->requested_bit_offset = offset * 8;
        self->requested_bit_size = 8;
        result = add_variable(env, "Master.Control.RequestedState", TARN_PI_VARIABLE_OUTPUT,
                              TARN_DATA_TYPE_BYTE, 8, self->requested_bit_offset);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    // Inputs: the bus status always ours, the master state and the lock bytes where missing.
    const bool have_current =
        TARN_SUCCEEDED(find_variable(env, "Master.InfoData.CurrentState", TARN_PI_VARIABLE_INPUT,
                                     &self->current_bit_offset, &self->current_bit_size));
    // The first round over the slaves only counts the lock variables that the ENI does not have
    // and marks them with kNoBlock. The block can then be allocated once in its full size, and the
    // second round gives the marked slaves their places in it.
    std::uint32_t missing_locks = 0;
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        char name[TARN_PI_VARIABLE_NAME_MAX + 1] = {};
        TARN_RESULT result = lock_name(env, self->slaves[i].fixed_address, name, sizeof(name));
        if (TARN_FAILED(result)) {
            return result;
        }
        if (TARN_FAILED(find_variable(env, name, TARN_PI_VARIABLE_INPUT,
                                      &self->slaves[i].lock_bit_offset, nullptr))) {
            self->slaves[i].lock_bit_offset = kNoBlock;
            ++missing_locks;
        }
    }
    // Each of our own inputs takes four bytes, also the ones that use a single byte. Without a
    // CurrentState in the ENI and with two lock variables missing, that is 4 + 4 + 8 = 16 bytes.
    // The steps of 32 bits below have to add up to this size.
    const std::uint32_t bytes = 4 + (have_current ? 0 : 4) + 4 * missing_locks;
    std::uint32_t offset = 0;
    TARN_RESULT result = service_call(env, SVC_PI_BLOCK_ALLOC, TARN_PI_AREA_INPUTS, 0u, bytes,
                                      &offset, no_queue, no_request);
    if (TARN_FAILED(result)) {
        transition_raise(env, 0x802D0011, 1, bytes);
        return result;
    }
    self->input_block = offset;
    // With the block at byte 100 and nothing supplied by the ENI, the bus status is at bit 800,
    // the master state at 832, the first lock at 864 and the second at 896.
    std::uint32_t next = offset * 8;
    self->bus_status_bit_offset = next;
    next += 32;
    result = add_variable(env, "Transition.BusStatus", TARN_PI_VARIABLE_INPUT, TARN_DATA_TYPE_DWORD,
                          32, self->bus_status_bit_offset);
    if (TARN_SUCCEEDED(result) && !have_current) {
        self->current_bit_offset = next;
        self->current_bit_size = 8;
        next += 32;
        result = add_variable(env, "Master.InfoData.CurrentState", TARN_PI_VARIABLE_INPUT,
                              TARN_DATA_TYPE_BYTE, 8, self->current_bit_offset);
    }
    for (std::uint32_t i = 0; i < self->slave_count && TARN_SUCCEEDED(result); ++i) {
        // This slave's variable came with the ENI and keeps its place.
        if (self->slaves[i].lock_bit_offset != kNoBlock) {
            continue;
        }
        char name[TARN_PI_VARIABLE_NAME_MAX + 1] = {};
        result = lock_name(env, self->slaves[i].fixed_address, name, sizeof(name));
        if (TARN_SUCCEEDED(result)) {
            self->slaves[i].lock_bit_offset = next;
            result =
                add_variable(env, name, TARN_PI_VARIABLE_INPUT, TARN_DATA_TYPE_DWORD, 32, next);
            next += 32;
        }
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    // The reader and the writer.
    const std::uint32_t reader_offset[] = {self->requested_bit_offset};
    // At most one byte is read, because a requested state fits in 8 bits. A wider variable of the
    // ENI is read by its first 8 bits, a narrower one by its own width. transition_read_requested
    // repeats this choice and has to stay in step with it.
    const std::uint32_t reader_size[] = {self->requested_bit_size < 8 ? self->requested_bit_size
                                                                      : 8u};
    result = make_client(env, TARN_PI_CLIENT_READER | TARN_PI_AREA_OUTPUTS, reader_offset,
                         reader_size, 1, &self->reader, &self->reader_buffer);
    if (TARN_FAILED(result)) {
        transition_raise(env, 0x102D0019, result);
        return result;
    }
    const std::uint32_t count = 2 + self->slave_count;
    // One allocation holds both arrays, 4 bytes for an offset and 4 for a size in each entry. With
    // 3 slaves the count is 5 and the block 40 bytes, the sizes starting at element 5. It is
    // needed only until make_client returns.
    auto* offsets = static_cast<std::uint32_t*>(env_alloc_zeroed(env, 8 * count));
    if (offsets == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::uint32_t* sizes = offsets + count;
    offsets[0] = self->bus_status_bit_offset;
    sizes[0] = 32;
    offsets[1] = self->current_bit_offset;
    sizes[1] = self->current_bit_size < 8 ? self->current_bit_size : 8;
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        // By now each slave has a real offset, the ENI's or one from our block. Only 8 bits are
        // mapped, matching what transition_write_lock writes, even where the variable has 32.
        offsets[2 + i] = self->slaves[i].lock_bit_offset;
        sizes[2 + i] = 8;
    }
    result = make_client(env, TARN_PI_CLIENT_WRITER | TARN_PI_AREA_INPUTS, offsets, sizes, count,
                         &self->writer, &self->writer_buffer);
    env_free(env, offsets);
    if (TARN_FAILED(result)) {
        transition_raise(env, 0x102D001A, result);
        return result;
    }
    // Needs the writer made just above, since the write goes through it. The result of this first
    // write also decides whether the load succeeds.
    self->bus_status = 1;
    return transition_write_bus_status(env, self, 1);
}

// One record per configured slave, in configuration order, with the ENI's init commands of the
// Slave element that has its station address.
TARN_RESULT build_slaves(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    std::uint16_t count = 0;
    TARN_RESULT result = service_call(env, SVC_SLAVE_GET_COUNT, &count);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Without slaves the array stays null. The unload recognises this and finishes at once,
    // without asking the work executor.
    if (count == 0) {
        return TARN_S_OK;
    }
    self->slaves = static_cast<TARN_SLAVE_TRANSITION*>(
        env_alloc_zeroed(env, sizeof(TARN_SLAVE_TRANSITION) * count));
    if (self->slaves == nullptr) {
        transition_raise(env, 0x802D0012);
        return TARN_E_NO_MEMORY;
    }
    self->slave_count = count;
    for (std::uint16_t i = 0; i < count; ++i) {
        TARN_SLAVE_TRANSITION& slave = self->slaves[i];
        // Zero would be a valid step, so -1 says that no step is under way.
        slave.step = -1;
        result = service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, i, &slave.fixed_address);
        if (TARN_FAILED(result)) {
            return result;
        }
        for (std::uint32_t e = 0; e < self->eni_slave_count; ++e) {
            TARN_TRANSITION_ENI_SLAVE& read = self->eni_slaves[e];
            // A list that has already been handed out has a null pointer and is passed over.
            // Should two configured slaves share an address, the second does not get the commands
            // of the first but looks on for another record.
            if (read.has_address != 0 && read.fixed_address == slave.fixed_address &&
                read.commands.commands != nullptr) {
                slave.commands = read.commands;
                // The slave record now owns the commands. Clearing the list here keeps the cleanup
                // at the end of the load from freeing them under the slave.
                read.commands = TARN_INIT_COMMAND_LIST{};
                break;
            }
        }
    }
    return TARN_S_OK;
}

// A slave whose init commands write another station address than its PhysAddr (a mistyped
// PhysAddr, say) takes that address, and the master then addresses it at one it does not hold:
// every command to it goes unanswered. Said at the load, once per slave; the load goes on.
void check_station_addresses(TARN_ENV* env, const TARN_TRANSITION_CONTEXT* self)
{
    // The station address is the 16-bit register at 0x0010, which is why commands with fewer than
    // 2 data bytes are passed over below.
    constexpr std::uint16_t kStationAddressRegister = 0x0010;
    for (std::uint32_t e = 0; e < self->eni_slave_count; ++e) {
        const TARN_TRANSITION_ENI_SLAVE& slave = self->eni_slaves[e];
        if (slave.has_address == 0) {
            continue;
        }
        for (std::uint32_t i = 0; i < slave.commands.count; ++i) {
            const TARN_INIT_COMMAND& command = slave.commands.commands[i];
            const bool writes =
                command.command == tarn::base::APWR || command.command == tarn::base::FPWR;
            if (!writes || command.ado != kStationAddressRegister || command.data == nullptr ||
                command.length < 2) {
                continue;
            }
            const std::uint16_t given = tarn::base::load_u16(command.data);
            // The usual case, where the command writes the address that the configuration has. The
            // search goes on, as a later command of the same slave may write another one.
            if (given == slave.fixed_address) {
                continue;
            }
            tarn_log(TARN_LOG_WARNING,
                     "Transition: master \"%s\": the slave with PhysAddr %u is given station "
                     "address %u by its init command \"%s\": the master addresses it at %u and "
                     "does not reach it. Check the slave's PhysAddr and the Data of its init "
                     "command that writes register 0x0010",
                     master_name_for_log(env).text, static_cast<unsigned>(slave.fixed_address),
                     static_cast<unsigned>(given),
                     command.comment != nullptr ? command.comment : "",
                     static_cast<unsigned>(slave.fixed_address));
            transition_raise(env, kTransitionStationAddressDiffers, slave.fixed_address, given,
                             slave.fixed_address);
            // One message per slave is enough, even when its commands for several transitions
            // repeat the same address.
            break;
        }
    }
}

TARN_RESULT transition_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                      TARN_ASYNC_REQUEST** request)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    // Has to run before build_slaves, which moves the commands out of the records that this check
    // walks through.
    check_station_addresses(env, self);
    TARN_RESULT result = build_slaves(env, self);
    if (TARN_SUCCEEDED(result)) {
        result = place_variables(env, self);
    }
    // What the read kept for slaves that the table does not have goes now.
    for (std::uint32_t e = 0; e < self->eni_slave_count; ++e) {
        transition_free_commands(env, &self->eni_slaves[e].commands);
    }
    // The records of the read are freed also when the load failed. From here on
    // transition_find_slave_init_command finds nothing, so it serves only between the read and
    // this point.
    env_free(env, self->eni_slaves);
    self->eni_slaves = nullptr;
    self->eni_slave_count = 0;
    self->slave_elements = 0;
    if (TARN_FAILED(result)) {
        // The slave records and variables of a load that stopped halfway stay with the context;
        // the unload or the end of the state frees them.
        return result;
    }
    self->master_requested = 0;
    self->pass_result = TARN_S_OK;
    // Stored last and with release order, so that a thread which sees the flag with an acquire
    // load also sees the records and variables written before it.
    std::atomic_ref<std::uint8_t>(self->active).store(1, std::memory_order_release);
    // The settings reach the control-safety word once the modules before this one have bound
    // it: behind their part of the load.
    if (request == nullptr || *request == nullptr) {
        // Nothing before this module is still under way, so the task is called directly. It then
        // finds no request of its own and returns its result without completing one.
        transition_task_safety_status(TARN_S_OK, env, self, 0);
        return TARN_S_OK;
    }
    // The request of the modules before this one is saved before the call, because the service is
    // given the same pointer to work on. The task gets it as its argument and has to consume it.
    const auto incoming = reinterpret_cast<std::uintptr_t>(*request);
    self->safety_queue = queue;
    const TARN_RESULT queued = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request,
                                            &kSafetyStatusDesc, incoming, &self->safety_request);
    return TARN_FAILED(queued) ? queued : TARN_S_PENDING;
}

std::uint32_t safety_bits(const TARN_TRANSITION_CONTEXT* self)
{
    // A bit is set where a setting departs from what the word takes as normal. For the attempts
    // that is 1, so both 0 (never lock) and 3 set the bit. With attempts 1 and the flags at 0 the
    // word is 0 and nothing needs writing.
    std::uint32_t bits = 0;
    if (self->slave_transition_attempts != 1) {
        bits |= TARN_SAFETY_TRANSITION_ATTEMPTS;
    }
    if (self->disable_slave_follow_state == 1) {
        bits |= TARN_SAFETY_NO_SLAVE_FOLLOW_STATE;
    }
    if (self->disable_group_transfer == 1) {
        bits |= TARN_SAFETY_NO_GROUP_TRANSFER;
    }
    if (self->disable_group_wait == 1) {
        bits |= TARN_SAFETY_NO_GROUP_WAIT;
    }
    if (self->enable_common_lock == 1) {
        bits |= TARN_SAFETY_COMMON_LOCK;
    }
    return bits;
}

// The word tells the application how the transitions are set. A master without the word (no
// process image, or its variable refused) loads all the same.
TARN_RESULT transition_task_safety_status(TARN_RESULT, TARN_ENV* env, void* context,
                                          std::uintptr_t argument)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    // Null when transition_on_config_load called this function directly. Each way out below has to
    // either complete this request or leave it to transition_task_safety_written, or the load
    // would never end.
    TARN_ASYNC_REQUEST* own = self->safety_request;
    // The part of the load before this one: its outcome is taken over, its request consumed.
    TARN_RESULT previous = TARN_S_OK;
    if (auto* incoming = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument); incoming != nullptr) {
        asyncreq_get_result(incoming, &previous);
        asyncreq_fire_completion(env, incoming);
    }
    if (TARN_FAILED(previous)) {
        // A module before this one refused the configuration: its failure is the load's.
        self->safety_request = nullptr;
        // The field is cleared before the request is completed, as completing it may let other
        // code run that must not find the finished request here.
        return own != nullptr ? asyncreq_complete(env, own, previous) : TARN_S_OK;
    }
    const std::uint32_t bits = safety_bits(self);
    if (bits != 0 && own != nullptr && self->safety_queue != nullptr) {
        // The load goes on once the word is in the image, on the load's own queue.
        TARN_ASYNC_REQUEST* write = nullptr;
        // Only a pending write with its follow-up task attached leaves the load open. If the write
        // ended at once, failed, or could not get the task, the code falls through, consumes the
        // write's request and completes the load as successful.
        if (service_call(env, SVC_CTLSAFETY_SET_STATUS, bits, self->safety_queue, &write) ==
                TARN_S_PENDING &&
            TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, write, &kSafetyWrittenDesc,
                                        reinterpret_cast<std::uintptr_t>(write)))) {
            return TARN_S_OK;
        }
        if (write != nullptr) {
            asyncreq_fire_completion(env, write);
        }
    } else if (bits != 0 && own == nullptr) {
        // No chain to go on behind (a master set up by hand): nothing waits for the write.
        service_call(env, SVC_CTLSAFETY_SET_STATUS, bits, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    self->safety_request = nullptr;
    return own != nullptr ? asyncreq_complete(env, own, TARN_S_OK) : TARN_S_OK;
}

// The word is written (or its write failed, which the load does not depend on).
TARN_RESULT transition_task_safety_written(TARN_RESULT, TARN_ENV* env, void* context,
                                           std::uintptr_t argument)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    // The argument is the write's own request, passed when the task was attached. It is consumed
    // without looking at its result, and then the load's request, left open by
    // transition_task_safety_status, is completed.
    asyncreq_fire_completion(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument));
    TARN_ASYNC_REQUEST* own = self->safety_request;
    self->safety_request = nullptr;
    return own != nullptr ? asyncreq_complete(env, own, TARN_S_OK) : TARN_S_OK;
}

// The last step of each unload path. free_eni covers the master's commands as well; that is
// harmless after the line that frees them, because a freed list is empty. The caller has to be
// sure that no pass uses the slave records any more.
void finish_unload(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    free_slaves(env, self);
    transition_free_commands(env, &self->master_commands);
    free_eni(env, self);
    self->master_requested = 0;
}

TARN_RESULT transition_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                        TARN_ASYNC_REQUEST** request)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    // Cleared before anything is taken down, so that code checking the flag stops relying on the
    // records and variables first.
    std::atomic_ref<std::uint8_t>(self->active).store(0, std::memory_order_release);
    // The clients and blocks go here, in the master environment that owns them.
    release_variables(env, self);
    // Without a request there is nothing to wait on, and without slave records there is nothing a
    // pass could be using. Both cases are finished on the spot.
    if (request == nullptr || self->slaves == nullptr) {
        finish_unload(env, self);
        return TARN_S_OK;
    }
    // The records go once no pass of the work executor uses them any more.
    self->unload_queue = queue;
    // From here the unload goes through three tasks: transition_task_unload on the given queue
    // creates a gate and asks the work executor, transition_task_unload_wait opens the gate once
    // no pass runs, and transition_task_unload_finish behind it frees the records and completes
    // unload_request.
    const auto incoming = reinterpret_cast<std::uintptr_t>(*request);
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request,
                                            &kUnloadDesc, incoming, &self->unload_request);
    if (TARN_FAILED(result)) {
        finish_unload(env, self);
        return TARN_S_OK;
    }
    return TARN_S_PENDING;
}

// On the unload's queue: the work executor is asked to let the records go once no pass uses
// them; their release follows on this queue.
TARN_RESULT transition_task_unload(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    TARN_ASYNC_REQUEST* record = nullptr;
    // The gate is a request on the unload's queue with the finishing task attached. Completing it
    // on the work executor therefore brings the release of the records back to this queue, where
    // the master's heap is used.
    TARN_RESULT result =
        service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &self->unload_queue, &record);
    TARN_ASYNC_REQUEST* gate = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = asyncreq_set_completion(record, nullptr, 0, &gate);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, gate, &kUnloadFinishDesc,
                              reinterpret_cast<std::uintptr_t>(self));
    }
    if (TARN_SUCCEEDED(result)) {
        // The gate is noted twice for two users: unload_gate_made stays for the finishing task,
        // which releases it, and unload_gate_handoff passes it to the work executor. Both have to
        // be set before the post, as the waiting task may run at once.
        self->unload_gate_made = gate;
        self->unload_gate_handoff = gate;
        result = service_call(env, SVC_TASK_POST, &kUnloadWaitDesc,
                              reinterpret_cast<std::uintptr_t>(self), TARN_EXECUTOR_WORK);
        if (TARN_SUCCEEDED(result)) {
            return TARN_S_OK;
        }
        // The post failed, so no waiting task will pick the gate up. Clearing both fields keeps a
        // later unload from finding it.
        self->unload_gate_handoff = nullptr;
        self->unload_gate_made = nullptr;
    }
    // No work executor to ask: nothing runs a pass.
    if (record != nullptr) {
        service_call(env, SVC_ASYNCREQ_RELEASE, record);
    }
    finish_unload(env, self);
    TARN_ASYNC_REQUEST* own = self->unload_request;
    // Cleared before the completion, for the caller may start the next load as soon as it hears of
    // it.
    self->unload_request = nullptr;
    if (own != nullptr) {
        asyncreq_complete(env, own, TARN_S_OK);
    }
    return TARN_S_OK;
}

TARN_RESULT transition_task_unload_wait(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // The context comes through the argument, as it was given when the task was posted; the
    // context parameter is not used here.
    auto* self = reinterpret_cast<TARN_TRANSITION_CONTEXT*>(argument);
    // Moved to the field that transition_unload_after_pass looks at. If a pass is running, the
    // gate waits there, abort asks the pass to stop, and the end of the pass opens it. Otherwise
    // it is opened right below.
    self->unload_gate = self->unload_gate_handoff;
    self->unload_gate_handoff = nullptr;
    if (self->pass_running != 0) {
        // The pass ends at its next completion (transition_unload_after_pass).
        self->abort = 1;
        return TARN_S_OK;
    }
    transition_unload_after_pass(env, self);
    return TARN_S_OK;
}

TARN_RESULT transition_task_unload_finish(TARN_RESULT, TARN_ENV* env, void*,
                                          std::uintptr_t argument)
{
    auto* self = reinterpret_cast<TARN_TRANSITION_CONTEXT*>(argument);
    finish_unload(env, self);
    // The finish runs behind the gate, which goes once its tasks have run.
    TARN_ASYNC_REQUEST* const gate = self->unload_gate_made;
    // Taken out of the context before it is released, so that the field does not keep pointing to
    // a request that may be gone.
    self->unload_gate_made = nullptr;
    if (gate != nullptr) {
        service_call(env, SVC_ASYNCREQ_RELEASE, gate);
    }
    TARN_ASYNC_REQUEST* own = self->unload_request;
    self->unload_request = nullptr;
    if (own != nullptr) {
        // The unload is reported as done only now, after the records are freed, so whoever waits
        // for it can load a new configuration without meeting old ones.
        asyncreq_complete(env, own, TARN_S_OK);
    }
    return TARN_S_OK;
}

TARN_RESULT transition_get_lock_status(TARN_ENV*, void* context, std::uint16_t index,
                                       std::uint8_t* lock)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    if (lock == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // After an unload the count is 0, so each index is refused and the null array is not touched.
    if (index >= self->slave_count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *lock = self->slaves[index].lock;
    return TARN_S_OK;
}

// Searches the commands as read from the ENI, by the key counted over Slave elements from 1, and
// gives the first one that shares a transition with the mask and has the same command type and
// register. The pointer leads into the read's own arrays: it is good until another command is read
// or the configuration load takes the records apart.
TARN_RESULT transition_find_slave_init_command(TARN_ENV*, void* context, std::uint32_t key,
                                               std::uint8_t type, std::uint16_t ado,
                                               std::uint32_t mask, const TARN_INIT_COMMAND** out)
{
    const TARN_TRANSITION_CONTEXT* self = transition_context(context);
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    for (std::uint32_t e = 0; e < self->eni_slave_count; ++e) {
        const TARN_TRANSITION_ENI_SLAVE& slave = self->eni_slaves[e];
        if (slave.key != key) {
            continue;
        }
        for (std::uint32_t i = 0; i < slave.commands.count; ++i) {
            const TARN_INIT_COMMAND& command = slave.commands.commands[i];
            if ((command.transitions & mask) != 0 && command.command == type &&
                command.ado == ado) {
                *out = &command;
                return TARN_S_OK;
            }
        }
    }
    return TARN_E_ARRAY_BOUNDS;
}

TARN_RESULT transition_get_init_command_retries(TARN_ENV*, void*, const TARN_INIT_COMMAND* command,
                                                std::uint32_t* retries)
{
    if (command == nullptr || retries == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *retries = command->retries;
    return TARN_S_OK;
}

TARN_RESULT transition_get_init_command_timeout(TARN_ENV*, void*, const TARN_INIT_COMMAND* command,
                                                std::uint32_t* timeout)
{
    if (command == nullptr || timeout == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *timeout = command->validate_timeout_ms;
    return TARN_S_OK;
}

// The way into the image for the lock, the master state and the bus status. The offset must be one
// that place_variables mapped for the writer, with no more bits than were mapped.
TARN_RESULT write_bits(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self, std::uint32_t offset,
                       std::uint32_t bits, const void* value)
{
    // Without a loaded configuration there is no writer, so a write that comes after the unload is
    // refused with an error instead of using a freed buffer.
    if (self->writer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The value's bytes alone go into the image: a pass writes every slave's bits one by one.
    return service_call(env, SVC_PI_AREA_CLIENT_PUT_BITS, self->writer, offset, bits, value,
                        static_cast<void*>(self->writer_buffer));
}

} // namespace

// The work executor lets the unload go on once no pass runs (transition_pass.cpp calls it at the
// end of every pass).
void transition_unload_after_pass(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    TARN_ASYNC_REQUEST* gate = self->unload_gate;
    // No unload is waiting, which is the usual case at the end of a pass.
    if (gate == nullptr) {
        return;
    }
    // Cleared first, so that the gate is opened once even if this function is called again.
    self->unload_gate = nullptr;
    asyncreq_complete(env, gate, TARN_S_OK);
}

TARN_RESULT transition_write_lock(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                                  TARN_SLAVE_TRANSITION* slave)
{
    // One byte is written, also where the variable is 32 bits wide. The other three bytes of such
    // a variable are not touched here.
    const std::uint8_t value = slave->lock;
    return write_bits(env, self, slave->lock_bit_offset, 8, &value);
}

TARN_RESULT transition_write_master_state(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                                          std::uint8_t state)
{
    // The same width as place_variables mapped: 8 bits, or fewer when the ENI's variable is
    // narrower. With 4 bits the state 8 (OP) still fits.
    return write_bits(env, self, self->current_bit_offset,
                      self->current_bit_size < 8 ? self->current_bit_size : 8, &state);
}

TARN_RESULT transition_write_bus_status(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                                        std::uint32_t status)
{
    // Taken apart by shifts, lowest byte first, so the image holds the same bytes on any host:
    // 0x00000102 is written as 02 01 00 00.
    std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8),
        static_cast<std::uint8_t>(status >> 16), static_cast<std::uint8_t>(status >> 24)};
    return write_bits(env, self, self->bus_status_bit_offset, 32, bytes);
}

TARN_RESULT transition_read_requested(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                                      std::uint8_t* value)
{
    // There is a reader only while a configuration is loaded, so a call before the load or after
    // the unload ends here.
    if (self->reader == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The first call works on the reader's buffer as a whole, and the state's bits are then picked
    // out of that same buffer. The caller's value is set only when both steps succeed, so after a
    // failure it keeps what it had.
    TARN_RESULT result = service_call(env, SVC_PI_WRITE_ATTACHED, self->reader,
                                      static_cast<void*>(self->reader_buffer));
    std::uint8_t bytes[4] = {};
    if (TARN_SUCCEEDED(result)) {
        result = service_call(
            env, SVC_PI_AREA_CLIENT_READ_BITS, self->reader, self->requested_bit_offset,
            self->requested_bit_size < 8 ? self->requested_bit_size : 8u, static_cast<void*>(bytes),
            static_cast<const void*>(self->reader_buffer));
    }
    if (TARN_SUCCEEDED(result)) {
        *value = bytes[0];
    }
    return result;
}

// Looks up the context through the registrar, as the caller has only the master's environment. A
// null function brings back the monotonic clock. If the module has no context there, the call
// changes nothing.
void transition_set_test_clock(TARN_ENV* master, std::uint64_t (*now_ns)())
{
    void* context = nullptr;
    if (TARN_SUCCEEDED(service_call(master, SVC_REGISTRAR_GET_MODULE_CONTEXT,
                                    TARN_MODULE_TRANSITION, &context)) &&
        context != nullptr) {
        transition_context(context)->now_ns = now_ns != nullptr ? now_ns : tarn::base::monotonic_ns;
    }
}

// Passing 0xFFFFFFFF restores the value that transition_state_init sets.
void transition_set_test_job_limit(TARN_ENV* master, std::uint32_t jobs)
{
    void* context = nullptr;
    if (TARN_SUCCEEDED(service_call(master, SVC_REGISTRAR_GET_MODULE_CONTEXT,
                                    TARN_MODULE_TRANSITION, &context)) &&
        context != nullptr) {
        transition_context(context)->fail_job_after = jobs;
    }
}

TARN_RESULT transition_module_entry(TARN_ENV* env, void*)
{
    const TARN_RESULT result = registrar_record_table(env, TARN_MODULE_TRANSITION, kRegistrations,
                                                      std::size(kRegistrations));
    // The monitor's part is entered only after this module's own table was recorded, and its
    // result becomes the result of the entry.
    return TARN_FAILED(result) ? result : transition_monitor_entry(env);
}
