// The DC module (dc.h): the slave table with its flags, the ENI reader, the settings, the
// configuration load and unload, the cyclic start and the exports' services.
#include "dc/dc.h"

#include "core/ini/ini_services.h"
#include "core/memory/heap.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/autorecovery/autorecovery_services.h"
#include "master/commands/mastercommand_services.h"
#include "master/status/masterstatus_services.h"
#include "master/xml/xml_services.h"
#include "process/update/piupdate_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "topology/transition/transition_services.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Declared ahead of their bodies because the registration table below takes these functions as
// arguments.
void dc_state_fini(TARN_ENV* env, void* state);
TARN_RESULT dc_present(TARN_ENV* env, void* context);
TARN_RESULT dc_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT dc_parameters_read(TARN_ENV* env, void* context);
TARN_RESULT dc_eni_element_start(TARN_ENV* env, void* context);
TARN_RESULT dc_eni_element_text(TARN_ENV* env, void* context);
TARN_RESULT dc_eni_element_end(TARN_ENV* env, void* context);
TARN_RESULT dc_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request);
TARN_RESULT dc_task_config_load(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT dc_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request);
TARN_RESULT dc_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                               TARN_ASYNC_REQUEST** request);
TARN_RESULT dc_get_slave_count(TARN_ENV* env, void* context, std::uint32_t* count);
TARN_RESULT dc_get_slave_address(TARN_ENV* env, void* context, std::uint32_t index,
                                 std::uint16_t* address);
TARN_RESULT dc_get_slave_flags(TARN_ENV* env, void* context, std::uint16_t address,
                               std::uint32_t* flags);
TARN_RESULT dc_set_slave_flags(TARN_ENV* env, void* context, std::uint16_t address,
                               std::uint32_t value, std::uint32_t mask);
TARN_RESULT dc_get_config_status(TARN_ENV* env, void* context, std::uint32_t* status);
TARN_RESULT dc_update_config_status(TARN_ENV* env, void* context, std::uint32_t value,
                                    std::uint32_t mask);
TARN_RESULT dc_get_refclock_address(TARN_ENV* env, void* context, std::uint16_t* address);
TARN_RESULT dc_get_cycle_time(TARN_ENV* env, void* context, std::uint64_t* time);
TARN_RESULT dc_get_system_time_offset(TARN_ENV* env, void* context, std::int64_t* offset);
TARN_RESULT dc_set_user_shift_time(TARN_ENV* env, void* context, std::uint32_t value);
TARN_RESULT dc_get_master_shift_time(TARN_ENV* env, void* context, std::int64_t* value);
TARN_RESULT dc_init_ports_receive_time(TARN_ENV* env, void* context);

// The message names the result before the cyclic, while scan_commands raises 0x10220034 with the
// cyclic in p1 and the result in p2. The swap is the reason for a function in place of a plain
// format.
int frames_count_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "DC module: get frames count failed with code 0x%04X, cyclic %u", event.p2,
                         event.p1);
}

// scan_commands puts the result last, in p3, yet the message prints it first, so the arguments are
// reordered here. Keep this order in step with the dc_raise call.
int commands_count_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(
        text, size, "DC module: get commands count failed with code 0x%04X, cyclic %u frame %u",
        event.p3, event.p1, event.p2);
}

// Turns p2 into a width: any nonzero value prints 64 and zero prints 32, so p2 is a yes or no and
// not the number of bits itself.
int width_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size, "Slave %u DC config detected %d bit, result code 0x%04X",
                         event.p1, event.p2 != 0 ? 64 : 32, event.p3);
}

// An entry carries either a format string or nullptr with a function that builds the text. The
// function form is for messages whose arguments need reordering or translating first.
constexpr TarnEventText kTexts[] = {
    {0x10220001, "Reference clock is not found during autorecovery"},
    {0x10220033, "DC module: get cyclic items count failed with code 0x%04X"},
    {0x10220034, nullptr, frames_count_text},
    {0x10220035, nullptr, commands_count_text},
    {0x10220036, "DC module: failed to get command addr, cyclic %u frame %u command %u"},
    {0x10220037, "DC module: failed to get command tarn cmd, cyclic %u frame %u command %u"},
    {0x10220038, "DC module: failed to get command size, cyclic %u frame %u command %u"},
    {0x10220039, "DC module: failed to get command input offset, cyclic %u frame %u command %u"},
    {0x1022003A, "DC module: failed to get command output offset, cyclic %u frame %u command %u"},
    {0x1022005B, "DC module:Unexpected Slave Reference clock missing in configuration"},
    {0x4022002A, nullptr, width_text},
    {0x8022001E, "Start autorecovery"},
    {0x8022001F, "Done autorecovery"},
    {0x80220028, "Start detecting of slaves DC config"},
    {0x80220029, "Done detecting of slaves DC config"},
    {0x8022002B, "Start configuring system time offset"},
    {0x8022002C, "Done configuring system time offset"},
    {0x8022002D, "Reading system time for slave %u"},
    {0x8022002E, "Done system time for slave %u, result code 0x%04X"},
    {0x8022002F, "Writing system time for slave %u"},
    {0x80220030, "Done writing system time for slave %u, result code 0x%04X"},
    {0x80220031, "Start initial drift compensation"},
    {0x80220032, "Done initial drift compensation"},
};

// For the services that read the table or the configuration status from both kinds of environment.
// Writing slave flags is registered for WORK alone, which keeps the range switching in
// dc_set_flags there when it is reached through the service.
constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;
// The cyclic start is heard before the hooks of the default priority, after the cyclic update's.
constexpr std::uint8_t kCyclicStartPriority = 159;
// The start-up follows the state machine's pass in the auto-recovery chain.
constexpr std::uint8_t kRecoveryPriority = 63;

// Binds each service and event to its handler and to the kinds of environment that may reach it.
// Loading, reading the ENI and the cyclic start are bound to the master; the start-up tasks,
// recovery and transition hooks to WORK. A handler added above has no effect until it has a row
// here, and moving a row to another kind changes where the shared context is touched.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TARN_DC_CONTEXT>(TARN_ENV_KIND_MASTER, nullptr, dc_state_fini),
    registrar_implement<SVC_DC_PRESENT, dc_present>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, dc_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_PARAMETERS_READ, dc_parameters_read>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_START, dc_eni_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, dc_eni_element_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_END, dc_eni_element_end>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, dc_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DC_TASK_CONFIG_LOAD, dc_task_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, dc_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_START, dc_on_cyclic_start>(TARN_ENV_KIND_MASTER,
                                                                    kCyclicStartPriority),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DC_GET_SLAVE_COUNT, dc_get_slave_count>(kMasterAndWork),
    registrar_implement<SVC_DC_GET_SLAVE_ADDRESS, dc_get_slave_address>(kMasterAndWork),
    registrar_implement<SVC_DC_GET_SLAVE_FLAGS, dc_get_slave_flags>(kMasterAndWork),
    registrar_implement<SVC_DC_SET_SLAVE_FLAGS, dc_set_slave_flags>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DC_GET_CONFIG_STATUS, dc_get_config_status>(kMasterAndWork),
    registrar_implement<SVC_DC_UPDATE_CONFIG_STATUS, dc_update_config_status>(kMasterAndWork),
    registrar_implement<SVC_DC_GET_REFCLOCK_ADDRESS, dc_get_refclock_address>(kMasterAndWork),
    registrar_implement<SVC_DC_GET_CYCLE_TIME, dc_get_cycle_time>(kMasterAndWork |
                                                                  TARN_ENV_KIND_RT),
    registrar_implement<SVC_DC_GET_SYSTEM_TIME_OFFSET, dc_get_system_time_offset>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DC_SET_USER_SHIFT_TIME, dc_set_user_shift_time>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DC_GET_MASTER_SHIFT_TIME, dc_get_master_shift_time>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DC_INIT_PORTS_RECEIVE_TIME, dc_init_ports_receive_time>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DC_FIND_REFCLOCK, dc_find_refclock>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_AUTORECOVERY_EVT_START, dc_on_autorecovery_start>(TARN_ENV_KIND_WORK,
                                                                         kRecoveryPriority),
    registrar_hook<SVC_AUTORECOVERY_EVT_ABORT, dc_on_autorecovery_abort>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_TRANSITION_QUERY_SLAVE_FLAGS, dc_query_slave_flags>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_TRANSITION_SLAVE_STATE_CHANGED, dc_slave_state_changed>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_TRANSITION_BEFORE_INIT_COMMAND, dc_before_init_command>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DC_TASK_RECOVERY_START, dc_task_recovery_start>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DC_TASK_DETECT, dc_task_detect>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DC_TASK_TIMES_READ, dc_task_times_read>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DC_TASK_COMPUTE_OFFSETS, dc_task_compute_offsets>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DC_TASK_OFFSET_WRITTEN, dc_task_offset_written>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DC_TASK_DRIFT_SEND, dc_task_drift_send>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DC_TASK_DRIFT_FRAME_DONE, dc_task_drift_frame_done>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_DC_TASK_SYNC0_START_TIME, dc_task_sync0_start_time>(TARN_ENV_KIND_WORK),
};

// The task is named by its service id, so it reaches dc_task_config_load through that service's
// row in the table above.
constexpr TARN_TASK_DESC kConfigLoadDesc = {TARN_EXECUTOR_SYNQ, TARN_TASK_PRIORITY_NORMAL, 0,
                                            SVC_DC_TASK_CONFIG_LOAD.id};
// The register offset as it stands in the upper 16 bits of a command's address, followed by the
// EtherCAT command codes that can write it. scan_commands needs both to match before it takes a
// command.
constexpr std::uint16_t kSystemTime = 0x0910;
constexpr std::uint8_t kAPWR = 2;
constexpr std::uint8_t kBWR = 8;
constexpr std::uint8_t kARMW = 13;
// Covers bits 0 to 5, 7 and 9 and spares bits 6 and 8. A status of 0x170 therefore comes out of a
// reset as 0x140.
constexpr std::uint32_t kFullReset = 0x2BF;

// A failed query counts as no match, so a handler that cannot learn the current path ignores the
// element instead of failing the read.
bool path_is(TARN_ENV* env, const char* pattern)
{
    std::uint8_t is = 0;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_XML_PATH_IS, pattern, &is)) && is != 0;
}

// Frees slave_count entries and stops short of the slot behind them: after a load that slot points
// at master_entry, a member of the context and not a heap block. Pointer and counts are reset
// together, so a second call finds nothing to free and dc_find finds no entry.
void free_table(TARN_ENV* env, TARN_DC_CONTEXT* self)
{
    for (std::uint32_t i = 0; self->slaves != nullptr && i < self->slave_count; ++i) {
        env_free(env, self->slaves[i]);
    }
    env_free(env, self->slaves);
    self->slaves = nullptr;
    self->slave_count = 0;
    self->extra_count = 0;
}

// Each handle is cleared once its range is destroyed, which makes a repeated call harmless to the
// handles. The enabled mark has to fall with them, or dc_set_flags would take a range created
// later for one already switched on.
void destroy_ranges(TARN_ENV* env, TARN_DC_CONTEXT* self)
{
    if (self->distribution_range != nullptr) {
        service_call(env, SVC_PIUPDATE_RANGE_DESTROY, self->distribution_range);
        self->distribution_range = nullptr;
    }
    if (self->adjust_range != nullptr) {
        service_call(env, SVC_PIUPDATE_RANGE_DESTROY, self->adjust_range);
        self->adjust_range = nullptr;
    }
    self->distribution_enabled = 0;
}

// Everything a configuration left, and bit 3 from the setting.
void clear_configuration(TARN_ENV* env, TARN_DC_CONTEXT* self)
{
    // Goes first, so the start-up's data is released while the slave table and the ranges still
    // exist.
    dc_startup_free(env, self);
    free_table(env, self);
    destroy_ranges(env, self);
    // A plain assignment, so the bits gathered from the ENI and from the cyclic commands are
    // dropped as well. The two skip settings themselves are left alone, and the next configuration
    // load still goes by them.
    self->config_status = self->skip_master_synchronization != 0 ? 0 : TARN_DC_CONFIG_MASTER_SYNC;
    self->refclock_address = 0;
    self->eni_user_shift_time = 0;
    self->user_shift_time = 0;
    // Once loaded, the table's last slot pointed at this member; free_table has already dropped
    // that table, so the entry can be wiped.
    self->master_entry = TARN_DC_SLAVE{};
    self->in_dc_element = 0;
    self->distribution = TARN_DC_CYCLIC_COMMAND{};
    self->adjust = TARN_DC_CYCLIC_COMMAND{};
    self->cycle_time = 0;
    self->system_time_offset = 0;
    self->master_shift_time = 0;
    self->loaded = 0;
}

// Shares the release with the configuration unload, so a state that ends while still configured
// gives back its table and ranges too.
void dc_state_fini(TARN_ENV* env, void* state)
{
    clear_configuration(env, static_cast<TARN_DC_CONTEXT*>(state));
}

TARN_RESULT dc_present(TARN_ENV*, void*)
{
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Settings

TARN_RESULT dc_read_parameters(TARN_ENV* env, void* context)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    const auto none = static_cast<const char*>(nullptr);
    // The defaults are set before the field addresses are handed to the ini service. The results
    // of the attach calls are not looked at, so a setting that cannot be attached does not stop
    // the start.
    self->skip_master_synchronization = 0;
    self->skip_cyclic_command_verification = 0;
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, none, "SkipMasterSynchronization",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&self->skip_master_synchronization),
                        1u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, none, "dc.skipCyclicCmdVerification",
                        TARN_INI_TYPE_FLAG,
                        static_cast<void*>(&self->skip_cyclic_command_verification), 1u);
    return TARN_S_OK;
}

// The setting is evaluated in this separate event, after the read, because dc_read_parameters
// merely attaches the variable. The bit is added with an OR and the rest of config_status stays as
// it is; clear_configuration applies the same rule after an unload.
TARN_RESULT dc_parameters_read(TARN_ENV*, void* context)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (self != nullptr && self->skip_master_synchronization == 0) {
        self->config_status |= TARN_DC_CONFIG_MASTER_SYNC;
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The ENI reader

TARN_RESULT dc_eni_element_start(TARN_ENV* env, void* context)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    // While the ENI is read, master_entry serves as scratch for the slave being parsed. Wiping it
    // at the start tag keeps one slave's address, flags or shift time from leaking into the next.
    // It becomes the master's own entry at the end of load_configuration.
    if (path_is(env, "EtherCATConfig/Config/Slave")) {
        self->master_entry = TARN_DC_SLAVE{};
        self->in_dc_element = 0;
    } else if (path_is(env, "EtherCATConfig/Config/Slave/DC")) {
        // Remembers that the current slave has a DC element; dc_eni_element_end drops a slave
        // without one.
        self->in_dc_element = 1;
    }
    return TARN_S_OK;
}

// Compares the current path with the known ones and stores the value either in the slave scratch
// or directly in the context. Unknown paths succeed without effect. A value that cannot be
// converted returns its failure to the reader.
TARN_RESULT dc_eni_element_text(TARN_ENV* env, void* context)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    TARN_DC_SLAVE& scratch = self->master_entry;
    if (path_is(env, "EtherCATConfig/Config/Slave/Info/PhysAddr")) {
        return service_call_upward(env, SVC_XML_GET_UINT16, &scratch.station_address);
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/DC/ReferenceClock")) {
        std::uint8_t value = 0;
        const TARN_RESULT read = service_call_upward(env, SVC_XML_GET_BOOL, &value);
        if (TARN_SUCCEEDED(read)) {
            scratch.eni_flags |= TARN_DC_FLAG_REF_CAPABLE; // whatever the value
        }
        return read;
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/DC/PotentialReferenceClock")) {
        std::uint8_t value = 0;
        const TARN_RESULT read = service_call_upward(env, SVC_XML_GET_BOOL, &value);
        // Unlike ReferenceClock above, the value counts here. A false adds nothing, and it does
        // not take back a flag that ReferenceClock has set.
        if (TARN_SUCCEEDED(read) && value != 0) {
            scratch.eni_flags |= TARN_DC_FLAG_REF_CAPABLE;
        }
        return read;
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/DC/ShiftTime")) {
        std::int32_t value = 0;
        const TARN_RESULT read = service_call_upward(env, SVC_XML_GET_INT32, &value);
        scratch.shift_time = value;
        return read;
    }
    if (path_is(env, "EtherCATConfig/Config/Master/DCUserShiftTime")) {
        std::uint32_t value = 0;
        const TARN_RESULT read = service_call_upward(env, SVC_XML_GET_UINT32, &value);
        // Two copies on purpose: dc_set_user_shift_time later replaces user_shift_time, while
        // eni_user_shift_time keeps what the configuration said.
        self->eni_user_shift_time = value;
        self->user_shift_time = value;
        return read;
    }
    if (path_is(env, "EtherCATConfig/Config/Master/DC/ReferenceClock")) {
        std::uint8_t value = 0;
        const TARN_RESULT read = service_call_upward(env, SVC_XML_GET_BOOL, &value);
        // These two bits are just the ENI's claim. load_configuration uses the slave-reference one
        // to demand a capable slave, then clears both and sets the mode from the cyclic commands
        // it finds.
        if (TARN_SUCCEEDED(read)) {
            self->config_status |=
                value != 0 ? TARN_DC_CONFIG_MASTER_DISTRIBUTES : TARN_DC_CONFIG_SLAVE_REFERENCE;
        }
        return read;
    }
    if (path_is(env, "EtherCATConfig/Config/Master/DC/MasterTimeAsRef")) {
        std::uint8_t value = 0;
        const TARN_RESULT read = service_call_upward(env, SVC_XML_GET_BOOL, &value);
        // This bit outlives the clearing of the mode bits in load_configuration, where it decides
        // whether the adjust command makes the master or the terminal the adjusted side.
        if (TARN_SUCCEEDED(read) && value != 0) {
            self->config_status |= TARN_DC_CONFIG_MASTER_TIME_AS_REF;
        }
        return read;
    }
    return TARN_S_OK;
}

// Turns the finished scratch into a table entry. The table grows by one slot for each slave taken,
// in the order of the ENI, and that order is the index dc_get_slave_address uses.
TARN_RESULT dc_eni_element_end(TARN_ENV* env, void* context)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (self == nullptr || !path_is(env, "EtherCATConfig/Config/Slave")) {
        return TARN_S_OK;
    }
    // Copied out and wiped before the checks, so every way out of the function below leaves clean
    // scratch behind.
    const TARN_DC_SLAVE scratch = self->master_entry;
    self->master_entry = TARN_DC_SLAVE{};
    // Address 0 is refused because it is the key of the master's entry: a slave stored under it
    // would be found first by dc_find and take the master's flag changes.
    if (self->in_dc_element == 0 || scratch.station_address == 0) {
        self->in_dc_element = 0;
        return TARN_S_OK;
    }
    self->in_dc_element = 0;
    auto* entry = static_cast<TARN_DC_SLAVE*>(env_alloc_zeroed(env, sizeof(TARN_DC_SLAVE)));
    // Both blocks are allocated before anything is changed, so running out of memory leaves the
    // old table and count intact. With 3 slaves stored, 5 slots are requested: the new entry goes
    // to index 3 and index 4 stays null.
    auto* table = static_cast<TARN_DC_SLAVE**>(
        env_alloc_zeroed(env, sizeof(TARN_DC_SLAVE*) * (self->slave_count + 2)));
    if (entry == nullptr || table == nullptr) {
        env_free(env, entry);
        env_free(env, table);
        return TARN_E_NO_MEMORY;
    }
    *entry = scratch;
    // The zeroed scratch would read as position 0, which is a valid position, so the field starts
    // at 0xFFFF.
    entry->bus_position = 0xFFFF;
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        table[i] = self->slaves[i];
    }
    table[self->slave_count] = entry;
    // Frees the old pointer array alone. The entries now belong to the new array, and their
    // addresses do not change when the table grows.
    env_free(env, self->slaves);
    self->slaves = table;
    ++self->slave_count;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The configuration load

// The commands to 0x0910 among the cyclic commands; a later match overwrites an earlier one.
TARN_RESULT scan_commands(TARN_ENV* env, TARN_DC_CONTEXT* self)
{
    // Walks cyclics, frames and commands by index and notes the matching ones in distribution and
    // adjust. The first service that fails raises its own event with the indices reached and ends
    // the scan with that result, so a partial scan is not taken for a complete one.
    std::uint32_t cyclics = 0;
    TARN_RESULT result = service_call(env, SVC_PIUPDATE_GET_CYCLIC_COUNT, &cyclics);
    if (TARN_FAILED(result)) {
        dc_raise(env, 0x10220033, result);
        return result;
    }
    for (std::uint32_t c = 0; c < cyclics; ++c) {
        std::uint32_t frames = 0;
        result = service_call(env, SVC_PIUPDATE_GET_FRAME_COUNT, c, &frames);
        if (TARN_FAILED(result)) {
            dc_raise(env, 0x10220034, c, result);
            return result;
        }
        for (std::uint32_t f = 0; f < frames; ++f) {
            std::uint32_t commands = 0;
            result = service_call(env, SVC_PIUPDATE_GET_COMMAND_COUNT, c, f, &commands);
            if (TARN_FAILED(result)) {
                dc_raise(env, 0x10220035, c, f, result);
                return result;
            }
            for (std::uint32_t k = 0; k < commands; ++k) {
                std::uint32_t address = 0;
                std::uint8_t type = 0;
                std::uint32_t length = 0;
                result = service_call(env, SVC_PIUPDATE_GET_COMMAND_ADDRESS, c, f, k, &address);
                if (TARN_FAILED(result)) {
                    dc_raise(env, 0x10220036, c, f, k);
                    return result;
                }
                result = service_call(env, SVC_PIUPDATE_GET_COMMAND_TYPE, c, f, k, &type);
                if (TARN_FAILED(result)) {
                    dc_raise(env, 0x10220037, c, f, k);
                    return result;
                }
                result = service_call(env, SVC_PIUPDATE_GET_COMMAND_LENGTH, c, f, k, &length);
                if (TARN_FAILED(result)) {
                    dc_raise(env, 0x10220038, c, f, k);
                    return result;
                }
                // The upper half of the address is the register and the lower half selects the
                // slave, so a BWR to 0x09100000 gives 0x0910 and matches. Other command types on
                // the same register, plain reads for example, are passed over.
                if ((address >> 16) != kSystemTime ||
                    (type != kAPWR && type != kBWR && type != kARMW)) {
                    continue;
                }
                // Filled as a local and copied when complete. If an offset cannot be read, the
                // record in the context is not left half written.
                TARN_DC_CYCLIC_COMMAND taken{};
                result = service_call(env, SVC_PIUPDATE_GET_COMMAND_INPUT_OFFSET, c, f, k,
                                      &taken.input_offset);
                if (TARN_FAILED(result)) {
                    dc_raise(env, 0x10220039, c, f, k);
                    return result;
                }
                result = service_call(env, SVC_PIUPDATE_GET_COMMAND_OUTPUT_OFFSET, c, f, k,
                                      &taken.output_offset);
                if (TARN_FAILED(result)) {
                    dc_raise(env, 0x1022003A, c, f, k);
                    return result;
                }
                taken.length = length;
                taken.cyclic = c;
                taken.frame = f;
                taken.command = k;
                taken.type = type;
                // Packs the place into one event parameter, one byte each: cyclic 0, frame 1,
                // command 2 with a BWR gives 0x08020100. An index above 255 is cut in the event
                // alone; the stored record keeps it whole.
                const std::uint32_t where =
                    (c & 0xFF) | (f & 0xFF) << 8 | (k & 0xFF) << 16 | std::uint32_t{type} << 24;
                // APWR writes the time to a single slave and is kept as the adjust command. BWR
                // and ARMW spread a time over the whole bus and are kept as the distribution,
                // whose type later decides the mode.
                if (type == kAPWR) {
                    self->adjust = taken;
                    dc_raise(env, 0x4022003C, where, length);
                } else {
                    self->distribution = taken;
                    dc_raise(env, 0x4022003B, where, length);
                }
            }
        }
    }
    return TARN_S_OK;
}

TARN_RESULT load_configuration(TARN_ENV* env, TARN_DC_CONTEXT* self);

// The load runs behind the load's earlier parts, whose failure it passes on.
TARN_RESULT dc_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    // Without a request slot there is no way to report a later end, and with no slaves there is
    // next to nothing to load, so the work is done at once and its result returned directly.
    if (request == nullptr || self->slave_count == 0) {
        return load_configuration(env, self); // nothing to wait for
    }
    // Read before the call, because the same slot is handed to the service as the place for the
    // new request. The old one, which may be null, travels as the task's argument to
    // dc_task_config_load.
    const auto incoming = reinterpret_cast<std::uintptr_t>(*request);
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request,
                                            &kConfigLoadDesc, incoming, &self->load_request);
    // A task that was queued is reported as pending. The real outcome arrives when
    // dc_task_config_load completes load_request.
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

// Checks the ENI's claim, finds the cyclic commands, derives the mode from them, creates the
// process image ranges and last appends the master's entry. The order matters: the ranges need the
// offsets from the scan, and loaded is set after the last step that can fail. What an aborted load
// has already created stays in the context until clear_configuration releases it.
TARN_RESULT load_configuration(TARN_ENV* env, TARN_DC_CONTEXT* self)
{
    // Runs before the exit for an empty table. An ENI that names a slave as reference but holds no
    // DC slave is therefore rejected, not accepted as a configuration without DC.
    if ((self->config_status & TARN_DC_CONFIG_SLAVE_REFERENCE) != 0) {
        bool capable = false;
        for (std::uint32_t i = 0; i < self->slave_count; ++i) {
            capable = capable || (self->slaves[i]->eni_flags & TARN_DC_FLAG_REF_CAPABLE) != 0;
        }
        if (!capable) {
            dc_raise(env, 0x1022005B);
            return TARN_E_CONFIG_VERIFICATION;
        }
    }
    // From here the mode follows the commands really present in the cyclic frames, whatever the
    // ENI said.
    self->config_status &= ~(TARN_DC_CONFIG_MASTER_DISTRIBUTES | TARN_DC_CONFIG_SLAVE_REFERENCE);
    // Marks the reference as undecided while loading. An early exit with nothing to synchronise
    // puts 0 there, as does a completed load.
    self->refclock_address = 0xFFFF;
    if (self->slave_count == 0) {
        self->refclock_address = 0;
        return TARN_S_OK;
    }
    TARN_RESULT result = scan_commands(env, self);
    if (TARN_FAILED(result)) {
        return result;
    }
    // A length of 0 means the scan stored no distribution command. With the skip setting this
    // counts as success, yet the load still ends here: no range, no master's entry, loaded stays 0
    // and dc_mode gives 0.
    if (self->distribution.length == 0) {
        dc_raise(env, 0x1022005A);
        self->refclock_address = 0;
        return self->skip_cyclic_command_verification != 0 ? TARN_S_OK : TARN_E_XML_CONTENT;
    }
    // With BWR the master sends the time. Besides the opposite mode bit, 0x0A also clears bit 3,
    // the one taken from the synchronisation setting.
    if (self->distribution.type == kBWR) {
        self->config_status = (self->config_status & ~0x0Au) | TARN_DC_CONFIG_MASTER_DISTRIBUTES;
    } else {
        // The remaining type is ARMW, where a slave's time is read and written to the others. Bit
        // 3 is left as the setting put it.
        self->config_status = (self->config_status & ~0x01u) | TARN_DC_CONFIG_SLAVE_REFERENCE;
    }
    // The two adjust directions exclude each other, so each branch clears the other's bit. The
    // mask 0x18 takes bit 3 along as well.
    if (self->adjust.length != 0) {
        if ((self->config_status & TARN_DC_CONFIG_MASTER_TIME_AS_REF) != 0) {
            self->config_status = (self->config_status & ~0x18u) | TARN_DC_CONFIG_ADJUST_MASTER;
        } else {
            self->config_status = (self->config_status & ~0x20u) | TARN_DC_CONFIG_ADJUST_TERMINAL;
        }
    }
    // Offsets and lengths from the scan are in bytes and the range wants bits, hence the factor 8:
    // 8 bytes at offset 26 become 64 bits at 208. The range is merely created here; dc_set_flags
    // enables it when the master's entry gains the synchronised flag.
    result =
        service_call(env, SVC_PIUPDATE_RANGE_CREATE, self->distribution.input_offset * 8,
                     self->distribution.length * 8, std::uint32_t{4}, &self->distribution_range);
    if (TARN_SUCCEEDED(result) && self->adjust.length != 0) {
        result = service_call(env, SVC_PIUPDATE_RANGE_CREATE, self->adjust.input_offset * 8,
                              self->adjust.length * 8, std::uint32_t{4}, &self->adjust_range);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    dc_raise(env, 0x40220023, self->config_status);
    // The master's entry closes the table.
    auto* table = static_cast<TARN_DC_SLAVE**>(
        env_alloc_zeroed(env, sizeof(TARN_DC_SLAVE*) * (self->slave_count + 1)));
    // The existing table is still in place, so giving up here loses no slave entry.
    if (table == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        table[i] = self->slaves[i];
    }
    // Drops what the ENI reader may have left in the scratch. The station address of 0 that
    // results is what lets dc_find(self, 0) reach the master.
    self->master_entry = TARN_DC_SLAVE{};
    self->master_entry.eni_flags = 0x170;
    self->master_entry.status = 0x170;
    self->master_entry.bus_position = 0xFFFF;
    table[self->slave_count] = &self->master_entry;
    env_free(env, self->slaves);
    self->slaves = table;
    // Counted apart from slave_count, so free_table and the slave services do not treat the master
    // as a slave. Loops that want the master too run to slave_count + extra_count.
    self->extra_count = 1;
    self->refclock_address = 0;
    self->loaded = 1;
    return TARN_S_OK;
}

// Second half of dc_on_config_load, run once the earlier part of the load has finished. It takes
// over the earlier request, loads if that succeeded, and reports through load_request; its own
// return value says nothing about the load.
TARN_RESULT dc_task_config_load(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    TARN_RESULT result = TARN_S_OK;
    if (auto* previous = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument); previous != nullptr) {
        // The result has to be fetched before the completion is fired, since previous must not be
        // relied on afterwards. An earlier failure skips the load and becomes the result of this
        // module's request.
        asyncreq_get_result(previous, &result);
        asyncreq_fire_completion(env, previous);
    }
    if (TARN_SUCCEEDED(result)) {
        result = load_configuration(env, self);
    }
    // The field is emptied before the request is completed, so whatever the completion sets off
    // does not meet a finished request in the context.
    TARN_ASYNC_REQUEST* own = self->load_request;
    self->load_request = nullptr;
    if (own != nullptr) {
        asyncreq_complete(env, own, result);
    }
    return TARN_S_OK;
}

// Takes effect at once and succeeds without a request, even when nothing was loaded.
TARN_RESULT dc_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                TARN_ASYNC_REQUEST**)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (self != nullptr) {
        clear_configuration(env, self);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The cyclic start

TARN_RESULT dc_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    // Starts again from the ENI's flags, which removes whatever an earlier run added to the
    // slaves. The master's entry is not in this loop and keeps its status apart from the reset
    // below.
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        self->slaves[i]->status = self->slaves[i]->eni_flags;
    }
    self->cycle_time = 0;
    // Mode 0 means there is no distribution command, so distribution.cyclic would point nowhere
    // useful and the cycle time stays 0. Otherwise the time comes from the cyclic that carries the
    // command.
    if (dc_mode(self) != 0) {
        const TARN_RESULT result = service_call(env, SVC_PIUPDATE_GET_CYCLE_TIME,
                                                self->distribution.cyclic, &self->cycle_time);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    // The ranges follow the master's bit 0 on WORK, at the next start-up run.
    for (std::uint32_t i = 0; i < self->slave_count + self->extra_count; ++i) {
        // Written straight to the status and not through dc_set_flags, so no range is switched
        // here. The master is included by extra_count: its 0x170 becomes 0x140.
        self->slaves[i]->status &= ~kFullReset;
    }
    // In this mode the reference is the master itself, known by address 0. With a slave as
    // reference the address is left as it is, for dc_set_reference to fill in.
    if (dc_mode(self) == TARN_DC_CONFIG_MASTER_DISTRIBUTES) {
        self->refclock_address = 0;
        self->master_entry.status |= TARN_DC_FLAG_REFERENCE;
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT dc_get_slave_count(TARN_ENV*, void* context, std::uint32_t* count)
{
    // The master's extra entry is left out. A missing context reads as an empty table, while a
    // missing output pointer is an error.
    TARN_DC_CONTEXT* self = dc_context(context);
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *count = self != nullptr ? self->slave_count : 0;
    return TARN_S_OK;
}

// Valid indices run from 0 to slave_count - 1, so the master's entry behind them is out of reach
// and the address returned is not 0.
TARN_RESULT dc_get_slave_address(TARN_ENV*, void* context, std::uint32_t index,
                                 std::uint16_t* address)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (address == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (self == nullptr || index >= self->slave_count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *address = self->slaves[index]->station_address;
    return TARN_S_OK;
}

// Gives the live status, not the flags from the ENI. After a completed load, address 0 returns the
// master's flags. The output is zeroed before the search, so an unknown address leaves 0 behind
// along with the error.
TARN_RESULT dc_get_slave_flags(TARN_ENV*, void* context, std::uint16_t address,
                               std::uint32_t* flags)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (flags == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *flags = 0;
    TARN_DC_SLAVE* entry = self != nullptr ? dc_find(self, address) : nullptr;
    if (entry == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *flags = entry->status;
    return TARN_S_OK;
}

// A change to one slave can reach further than its own entry: dc_set_flags may carry it on to the
// master and switch the distribution range.
TARN_RESULT dc_set_slave_flags(TARN_ENV* env, void* context, std::uint16_t address,
                               std::uint32_t value, std::uint32_t mask)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return dc_set_flags(env, self, address, value, mask);
}

TARN_RESULT dc_get_config_status(TARN_ENV*, void* context, std::uint32_t* status)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (status == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *status = self != nullptr ? self->config_status : 0;
    return TARN_S_OK;
}

// Replaces just the bits in mask: status 0x09 with value 0x02 and mask 0x03 becomes 0x0A. A
// missing context is accepted silently.
TARN_RESULT dc_update_config_status(TARN_ENV*, void* context, std::uint32_t value,
                                    std::uint32_t mask)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (self != nullptr) {
        self->config_status = (value & mask) | (self->config_status & ~mask);
    }
    return TARN_S_OK;
}

// An answer of 0 can mean the master or that no reference has been chosen, and 0xFFFF means a load
// has not settled it. Callers need the mode from the configuration status to tell the cases apart.
TARN_RESULT dc_get_refclock_address(TARN_ENV*, void* context, std::uint16_t* address)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (address == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *address = self != nullptr ? self->refclock_address : 0;
    return TARN_S_OK;
}

// Stays 0 until a cyclic start has run with a distribution command present, so callers must be
// ready for a zero.
TARN_RESULT dc_get_cycle_time(TARN_ENV*, void* context, std::uint64_t* time)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (time == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *time = self != nullptr ? self->cycle_time : 0;
    return TARN_S_OK;
}

// Gate for the services below, whose values clear_configuration sets to zero. A status that cannot
// be read counts as not configured.
bool configured(TARN_ENV* env)
{
    std::uint32_t status = 0;
    return TARN_SUCCEEDED(service_call(env, SVC_MASTERSTATUS_PEEK, &status,
                                       static_cast<TARN_RESULT*>(nullptr))) &&
           (status & 0x100u) != 0;
}

// The pointer is checked before the state, so a null pointer is reported as such even when nothing
// is configured. On an error the output is not written.
TARN_RESULT dc_get_system_time_offset(TARN_ENV* env, void* context, std::int64_t* offset)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (offset == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (self == nullptr || !configured(env)) {
        return TARN_E_NOT_CONFIGURED;
    }
    *offset = self->system_time_offset;
    return TARN_S_OK;
}

// Changes the working value alone. It lasts until the configuration is cleared; setting it earlier
// is refused, because the ENI reader would overwrite it.
TARN_RESULT dc_set_user_shift_time(TARN_ENV* env, void* context, std::uint32_t value)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (self == nullptr || !configured(env)) {
        return TARN_E_NOT_CONFIGURED;
    }
    self->user_shift_time = value;
    return TARN_S_OK;
}

// Behind the same gate as the system time offset, so a 0 left by an unload is not handed out as a
// measured shift.
TARN_RESULT dc_get_master_shift_time(TARN_ENV* env, void* context, std::int64_t* value)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (value == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (self == nullptr || !configured(env)) {
        return TARN_E_NOT_CONFIGURED;
    }
    *value = self->master_shift_time;
    return TARN_S_OK;
}

// A BWR of four zero bytes to 0x0900: every slave latches the receive times of its ports.
TARN_RESULT dc_init_ports_receive_time(TARN_ENV* env, void*)
{
    // The register goes into the upper half of the address, giving 0x09000000, the same layout
    // scan_commands takes apart.
    TARN_HANDLE command = 0;
    TARN_RESULT result = service_call(env, SVC_MASTERCOMMAND_CREATE, std::uint32_t{0x0900} << 16,
                                      kBWR, std::uint16_t{4}, std::uint32_t{5}, &command);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_MASTERCOMMAND_SEND, static_cast<const TARN_HANDLE*>(&command),
                          std::uint16_t{1});
    // Two things can fail: the calls to the command service, held in result, and the command on
    // the bus, held in outcome. The bus outcome is used when the send and the query have both
    // succeeded.
    TARN_RESULT outcome = TARN_S_OK;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MASTERCOMMAND_GET_RESULT, command, &outcome);
    }
    if (TARN_SUCCEEDED(result)) {
        result = outcome;
    }
    // Reached on every path after a successful create, so the handle is not leaked. The result of
    // the destroy is ignored to keep the command's own result.
    service_call(env, SVC_MASTERCOMMAND_DESTROY, command);
    return result;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared with the start-up

TARN_DC_CONTEXT* dc_context(void* context)
{
    // A bare cast: a null context comes out as null, which is why the handlers test it before use.
    return static_cast<TARN_DC_CONTEXT*>(context);
}

// The result of the raise is dropped, so trouble with reporting does not alter what the caller
// returns.
void dc_raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2,
              std::uint32_t p3)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// A linear search in which the first match wins. The master's entry is included once it has been
// appended. The pointer stays good while the table grows, but not past free_table.
TARN_DC_SLAVE* dc_find(TARN_DC_CONTEXT* self, std::uint16_t address)
{
    for (std::uint32_t i = 0; self->slaves != nullptr && i < self->slave_count + self->extra_count;
         ++i) {
        if (self->slaves[i]->station_address == address) {
            return self->slaves[i];
        }
    }
    return nullptr;
}

// 0 means no distribution is in use; otherwise the value is compared with the two mode constants
// that load_configuration sets.
std::uint32_t dc_mode(const TARN_DC_CONTEXT* self)
{
    return self->config_status & 0x03u;
}

// Changes the bits in mask on one entry and then carries the change on to the master's entry. The
// loop runs at most twice: first for the slave, then for address 0, where it returns. A call with
// address 0 goes straight to the second part.
TARN_RESULT dc_set_flags(TARN_ENV* env, TARN_DC_CONTEXT* self, std::uint16_t address,
                         std::uint32_t value, std::uint32_t mask)
{
    for (;;) {
        TARN_DC_SLAVE* entry = dc_find(self, address);
        if (entry == nullptr) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        const std::uint32_t old = entry->status;
        entry->status = (old & ~mask) | (value & mask);
        if (address == 0) {
            const bool on = (entry->status & TARN_DC_FLAG_SYNCHRONISED) != 0;
            // The distribution range follows the master's synchronised flag and is switched only
            // on a change. The mark is updated after a successful switch, so a failed one is tried
            // again at the next change to the master's flags.
            if (self->distribution_range != nullptr && on != (self->distribution_enabled != 0)) {
                const TARN_RESULT switched =
                    on ? service_call(env, SVC_PIUPDATE_RANGE_ENABLE, self->distribution_range,
                                      std::uint8_t{14})
                       : service_call(env, SVC_PIUPDATE_RANGE_DISABLE, self->distribution_range);
                if (TARN_SUCCEEDED(switched)) {
                    self->distribution_enabled = on ? 1 : 0;
                }
            }
            // When the master goes from synchronised to not synchronised, no slave can still count
            // as synchronised, so their low four bits fall too: 0x14F becomes 0x140. Their other
            // bits stay.
            if ((mask & TARN_DC_FLAG_SYNCHRONISED) != 0 && (old & TARN_DC_FLAG_SYNCHRONISED) != 0 &&
                !on) {
                for (std::uint32_t i = 0; i < self->slave_count; ++i) {
                    self->slaves[i]->status &= ~0x0Fu;
                }
            }
            return TARN_S_OK;
        }
        // What the reference clock's slave gains or loses applies to the master in full. From
        // other slaves just the adjust bit is passed on, and without it in the mask the work ends
        // here.
        if (address != self->refclock_address) {
            mask &= TARN_DC_FLAG_ADJUST;
            if (mask == 0) {
                return TARN_S_OK;
            }
        }
        // Sends the next round to the master's entry with the mask as narrowed above and the same
        // value.
        address = 0;
    }
}

// Slaves are cleared directly, but the master goes through dc_set_flags so that the distribution
// range is switched off together with its flag. Without a master's entry that last call finds
// nothing, and its result is ignored.
void dc_reset_flags(TARN_ENV* env, TARN_DC_CONTEXT* self, std::uint32_t mask)
{
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        self->slaves[i]->status &= ~mask;
    }
    dc_set_flags(env, self, 0, 0, mask);
}

// Marks the new reference and stores its address, which from then on decides in dc_set_flags whose
// changes reach the master in full. The previous reference's entry is not touched here. An address
// without an entry is stored all the same; 0 stands for the master.
void dc_set_reference(TARN_ENV*, TARN_DC_CONTEXT* self, std::uint16_t address)
{
    if (address == self->refclock_address) {
        return;
    }
    TARN_DC_SLAVE* entry = dc_find(self, address);
    if (entry != nullptr) {
        entry->status |= TARN_DC_FLAG_REFERENCE;
    }
    self->refclock_address = address;
}

// Does no more than record the table; the state and the handlers come into play through the
// registrar.
TARN_RESULT dc_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_DC, kRegistrations, std::size(kRegistrations));
}
