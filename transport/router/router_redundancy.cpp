// The router's redundancy extension (module word 0x10011): the drivers' role and the master status
// bits that follow it, the hardware sniffer, the filter of received frames by role, another
// master's frames, the takeover delay, the "Master.Router.RM." variables and the application's
// control toggle. The role services exist always; the rest only with master redundancy on
// ("master.redundancy.enable").
//
// The toggle: bit 0 of the output "Master.Control" ("Master.Control.Toggle"), which the
// application writes. A trigger on it posts the toggle task on RT, which reads the word through a
// reader of "Master.Control"; when bit 0 has flipped and bit 1 is set, a primary steps down
// (active mode 1) and a secondary sends its sniffer request again. The reader, the task's node
// and the trigger are made by the start step's job and go at the shutdown: the trigger first, then
// on RT the node (behind any toggle task still queued) and RT's use of both clients, then the
// clients themselves.
#include "transport/router/router_redundancy.h"

#include "base/byteorder.h"
#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/status/masterstatus_services.h"
#include "pktdrv/pktdrv.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/pipublish/pipublish.h"
#include "runtime/stepjob/stepjob.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/redundancy/redundancy_services.h"
#include "transport/router/router_services.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>

namespace {

// The extension's record per master; the RT environment sees the master's. The settings are read
// before the executors start; the effective delay is set in the master environment when cyclic
// operation starts and read on RT.
struct RouterRedundancy {
    std::uint32_t irq_request;   // "tarnrouter.sniffer.irqrequest"
    std::uint32_t irq_mask;      // "tarnrouter.sniffer.irqmask"
    std::uint32_t delay_setting; // "master.secondary.takeoverdelay"
    // Holds TARN_ROUTER_TAKEOVER_DELAY_UNSET until ext_on_cyclic_start stores the effective value;
    // until then ext_get_takeover_delay answers with an error. Relaxed access is enough because
    // the number guards no other data: a reader needs the word itself and nothing written before
    // it.
    std::atomic<std::uint32_t> delay;
    // The writer of the four "Master.Router.RM." variables, made at the start step in the master
    // environment and used on RT; the bytes of their block, kept and written on RT only.
    std::atomic<TARN_PI_AREA_CLIENT*> rm_writer;
    // Four values of 8 bytes fill the 32 bytes exactly: the last one starts at 24. A fifth
    // variable needs a larger array, another row in kRmVariables and another offset constant.
    // pipublish_block gets its size from sizeof of this array.
    std::uint8_t rm_bytes[32];
    // The control toggle. The reader of "Master.Control" is made by the start step and read on
    // RT; the node of the toggle task (RT's) and the trigger that posts it.
    TARN_PI_AREA_CLIENT* control_made; // where the attach puts the reader
    // Kept apart from control_made because the two have different users. control_made belongs to
    // the master environment and also marks that a start step has run; this one is what RT loads,
    // and the shutdown takes it away to stop the toggle handler.
    std::atomic<TARN_PI_AREA_CLIENT*> control_reader;
    // Set by the start job only after the trigger exists. From then on it is freed on RT, in
    // ext_release_on_rt, and not by the job that made it.
    TARN_TASK_NODE* toggle_node;
    TARN_PI_TRIGGER* toggle_trigger;
    // Bit 0 of the control word as the last toggle task saw it. Neither the start step nor the
    // shutdown resets it, so after a restart the first toggle task compares against the state seen
    // before the shutdown.
    std::uint8_t last_toggle; // RT
    // The attach list of the reader: a reader of the outputs with the one variable entry.
    TARN_PI_VARIABLE_SPEC control_flags[2];
    TARN_PI_VARIABLE_SPEC control_name[3];
    TARN_PI_VARIABLE_SPEC control_entry[3];
    TARN_PI_VARIABLE_SPEC control_list[4];
    TARN_STEP_JOB start_job;
    // The shutdown's job and request, the clients it destroys (taken from RT first) and the
    // request through which RT reports that it let go of them.
    TARN_STEP_JOB shutdown_job;
    // Saved by ext_on_shutdown for ext_shutdown_job, which runs later as a task and gets only the
    // record as its argument.
    TARN_SYNC_QUEUE* shutdown_queue;
    TARN_ASYNC_REQUEST* shutdown_request;
    // Slot 0 takes the reader of "Master.Control", slot 1 the writer of the RM variables. Filled
    // by RT, or by the shutdown job itself when RT cannot be reached, and emptied by
    // shutdown_destroy_client.
    TARN_PI_AREA_CLIENT* closing[2];
    TARN_ASYNC_REQUEST* released;
};

TARN_RESULT redundancy_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
TARN_RESULT ext_on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT ext_set_active_mode(TARN_ENV* env, void* context, std::uint32_t role);
TARN_RESULT ext_is_redundancy_enabled(TARN_ENV* env, void* context, std::uint8_t* enabled);
TARN_RESULT ext_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT ext_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request);
TARN_RESULT ext_sniffer_setup(TARN_ENV* env, void* context, std::uint32_t adapter);
TARN_RESULT ext_filter_incoming(TARN_ENV* env, void* context, TARN_FRAME_BUFFER* chain,
                                std::uint8_t* role);
TARN_RESULT ext_is_alien_frame(TARN_ENV* env, void* context, TARN_FRAME_BUFFER* chain,
                               std::uint8_t* alien);
TARN_RESULT ext_get_takeover_delay(TARN_ENV* env, void* context, std::uint32_t* delay);
TARN_RESULT ext_resend_sniffer_request(TARN_ENV* env, void* context);
TARN_RESULT ext_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request);
TARN_RESULT ext_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                            TARN_ASYNC_REQUEST** request);
TARN_RESULT ext_start_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TARN_RESULT ext_shutdown_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT ext_release_on_rt(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT ext_on_control_toggle(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT ext_set_fast_switch_timeout(TARN_ENV* env, void* context, std::uint64_t timeout);
TARN_RESULT ext_publish_adjust(TARN_ENV* env, void* context, std::uint64_t value);
TARN_RESULT ext_set_rm_timestamps(TARN_ENV* env, void* context, std::uint64_t sent,
                                  std::uint64_t received);

// The three text functions are the getters of kParamKeys. They receive the pointer that
// param_owner returns, so the cast holds only as long as param_owner hands out the extension's own
// record. snprintf cuts the text at size and still ends it with a zero when size is not 0.
void irq_request_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const RouterRedundancy*>(owner)->irq_request);
}
void irq_mask_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const RouterRedundancy*>(owner)->irq_mask);
}
// Shows the setting as configured and not the effective delay. With nothing configured, the text
// is the number of TARN_ROUTER_TAKEOVER_DELAY_UNSET.
void delay_setting_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const RouterRedundancy*>(owner)->delay_setting);
}

// The names must match the ones ext_read_parameters attaches: the same three fields are filled
// through the ini names there and shown through these keys here.
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"tarnrouter.sniffer.irqrequest", "Sniffer irq request value.", irq_request_text},
    {"tarnrouter.sniffer.irqmask", "Sniffer irq mask value.", irq_mask_text},
    {"master.secondary.takeoverdelay", "Takeover delay timeout value.", delay_setting_text},
};

const void* param_owner(TARN_ENV*, void* context)
{
    return context;
}

using Params = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// Recorded for every configuration. The hook at the end is what brings in the second table: it
// runs once the modules are registered, asks whether redundancy is on and records
// kRedundancyRegistrations under the same module word. ext_set_active_mode stays available without
// redundancy, but then refuses a role with bit 0 set.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<RouterRedundancy>(TARN_ENV_KIND_MASTER, redundancy_state_init),
    registrar_implement<SVC_ROUTER_SET_ACTIVE_MODE, ext_set_active_mode>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_IS_REDUNDANCY_ENABLED, ext_is_redundancy_enabled>(
        TARN_ENV_KIND_RT),
    registrar_hook<SVC_CREATOR_ON_MODULES_REGISTERED, ext_on_modules_registered>(
        TARN_ENV_KIND_ROOT),
};

// What only exists with master redundancy on.
constexpr TARN_MODULE_REGISTRATION kRedundancyRegistrations[] = {
    registrar_hook<SVC_MASTER_EVT_CYCLIC_START, ext_on_cyclic_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, ext_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Params::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Params::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Params::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Params::describe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_ROUTER_RESEND_SNIFFER_REQUEST, ext_resend_sniffer_request>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_SNIFFER_SETUP, ext_sniffer_setup>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_FILTER_INCOMING, ext_filter_incoming>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_GET_TAKEOVER_DELAY, ext_get_takeover_delay>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_IS_ALIEN_FRAME, ext_is_alien_frame>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_MASTER_EVT_START_STEP, ext_on_start_step>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, ext_on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_ROUTER_EXT_START_JOB, ext_start_job>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_ROUTER_EXT_SHUTDOWN_JOB, ext_shutdown_job>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_ROUTER_EXT_RELEASE_ON_RT, ext_release_on_rt>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_ON_CONTROL_TOGGLE, ext_on_control_toggle>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_SET_FAST_SWITCH_TIMEOUT, ext_set_fast_switch_timeout>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_PUBLISH_ADJUST, ext_publish_adjust>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_SET_RM_TIMESTAMPS, ext_set_rm_timestamps>(TARN_ENV_KIND_RT),
};

// The four variables, 64 bits each, in one static block of the outputs area.
constexpr TARN_DATA_TYPE kLint = 34;
constexpr TARN_DATA_TYPE kUlint = 35;
constexpr TARN_EVENT_CODE kEventTimeVariable = 0x10110003;
constexpr TARN_EVENT_CODE kEventFastSwitchVariable = 0x10110004;
constexpr TARN_PI_PUBLISHED_VARIABLE kRmVariables[] = {
    {"Master.Router.RM.AdjustTime", kLint, 64, 0, kEventTimeVariable},
    {"Master.Router.RM.SentTimeStamp", kLint, 64, 64, kEventTimeVariable},
    {"Master.Router.RM.RxTimeStamp", kLint, 64, 128, kEventTimeVariable},
    {"Master.Router.RM.HwFastSwitchTimeout", kUlint, 64, 192, kEventFastSwitchVariable},
};
// Byte offsets into rm_bytes, which must agree with the bit offsets in kRmVariables: 64 / 8 = 8,
// 128 / 8 = 16 and 192 / 8 = 24. Moving a variable in one place only would publish its value under
// another name.
constexpr std::uint32_t kRmAdjust = 0;
constexpr std::uint32_t kRmSent = 8;
constexpr std::uint32_t kRmReceived = 16;
constexpr std::uint32_t kRmFastSwitch = 24;

constexpr std::uint32_t kMasterClass = 0x20000000u;
// The descriptors name their handler by service id and not by function pointer, so the executor
// chosen here has to be one whose environment registers that service: the two jobs are registered
// for the master environment, the release and the toggle for RT.
const TARN_TASK_DESC kStartJobDesc = {kMasterClass, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_ROUTER_EXT_START_JOB.id};
const TARN_TASK_DESC kShutdownJobDesc = {kMasterClass, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_ROUTER_EXT_SHUTDOWN_JOB.id};
const TARN_TASK_DESC kReleaseOnRtDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_ROUTER_EXT_RELEASE_ON_RT.id};
// One toggle task at a time: a trigger that fires while one is queued adds none.
const TARN_TASK_DESC kToggleDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL,
                                    TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                    SVC_ROUTER_ON_CONTROL_TOGGLE.id};

constexpr char kControlVariable[] = "Master.Control";
constexpr char kToggleVariable[] = "Master.Control.Toggle";
constexpr std::uint32_t kControlBytes = 4;
constexpr std::uint8_t kToggleBit = 0x01;
constexpr std::uint8_t kToggleActBit = 0x02; // with a flipped toggle: step down or ask again

constexpr TARN_EVENT_CODE kEventControlReadFailed = 0x10110001;
constexpr TARN_EVENT_CODE kEventControlFailed = 0x10110002;
// Both status bits change together in set_role_bits: passing TARN_MASTERSTATUS_SECONDARY alone
// also asks for the fast switch bit to be cleared, and passing 0 asks for both to be cleared.
// ext_set_fast_switch_timeout uses the narrower mask so that it leaves the role alone.
constexpr std::uint32_t kRoleMask = TARN_MASTERSTATUS_SECONDARY | TARN_MASTERSTATUS_FAST_SWITCH;

// Marks the delay as not configured and not yet computed, and builds the nested attach list that
// start_attach_control passes on later. The list holds addresses of fields of this very record, so
// the record must stay where it is; a copy would still point into the first one.
TARN_RESULT redundancy_state_init(TARN_ENV*, TARN_ENV_KIND_MASK, void* state)
{
    auto* self = static_cast<RouterRedundancy*>(state);
    self->delay_setting = TARN_ROUTER_TAKEOVER_DELAY_UNSET;
    self->delay.store(TARN_ROUTER_TAKEOVER_DELAY_UNSET, std::memory_order_relaxed);
    const auto word = [](const TARN_PI_VARIABLE_SPEC* item) {
        return reinterpret_cast<TARN_PI_VARIABLE_SPEC>(item);
    };
    self->control_flags[0] = TARN_PI_SPEC_TAG_CLIENT_FLAGS;
    self->control_flags[1] = TARN_PI_CLIENT_READER | TARN_PI_AREA_OUTPUTS;
    self->control_name[0] = TARN_PI_SPEC_TAG_NAME_TEXT;
    self->control_name[1] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(kControlVariable);
    // The nesting runs from the outside in: control_list points to control_flags and
    // control_entry, and control_entry points to control_name, which carries the variable's name.
    // The name is a static constant, so its address stays valid for the life of the record.
    self->control_entry[0] = TARN_PI_SPEC_TAG_VARIABLE | TARN_PI_SPEC_LIST;
    self->control_entry[1] = word(self->control_name);
    self->control_list[0] = TARN_PI_SPEC_TAG_ATTACH | TARN_PI_SPEC_LIST;
    self->control_list[1] = word(self->control_flags);
    self->control_list[2] = word(self->control_entry);
    return TARN_S_OK;
}

// A failed query counts as redundancy off, so callers need no error path of their own. The answer
// is asked for anew on each call and not cached.
bool redundancy_enabled(TARN_ENV* env)
{
    std::uint8_t flag = 0;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_REDUNDANCY_IS_ENABLED, &flag)) && flag != 0;
}

// The choice is made once, at this point: with redundancy off, none of the second table's services
// or hooks is recorded. A setting that changes afterwards does not add or remove them.
TARN_RESULT ext_on_modules_registered(TARN_ENV* env, void*)
{
    if (!redundancy_enabled(env)) {
        return TARN_S_OK;
    }
    return registrar_record_table(env, TARN_MODULE_ROUTER_REDUNDANCY, kRedundancyRegistrations,
                                  std::size(kRedundancyRegistrations));
}

// Raises one event for a failed driver control call. The arguments tell which call it was: the
// control code, the adapter and the error.
void report(TARN_ENV* env, std::uint32_t code, std::uint32_t adapter, TARN_RESULT error)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, kEventControlFailed, code, adapter,
                 std::uint32_t{error});
}

// Passes no queue and no place for a request, so no caller can wait for the change or learn its
// outcome. Code after a call must not count on the new bits being visible in the status already.
void set_role_bits(TARN_ENV* env, std::uint32_t bits)
{
    service_call_upward(env, SVC_MASTERSTATUS_SET, bits, kRoleMask, TARN_S_OK,
                        static_cast<TARN_SYNC_QUEUE*>(nullptr),
                        static_cast<TARN_ASYNC_REQUEST**>(nullptr));
}

// Control call 51 on one adapter; the driver's answer, preset to -1, sets the role bits.
TARN_RESULT set_role(TARN_ENV* env, std::uint32_t adapter, std::uint32_t role)
{
    // The role goes to the driver and comes back as a 32-bit word in a byte buffer, through the
    // byte order helpers, so its layout does not depend on the host.
    std::uint8_t input[4];
    tarn::base::store_u32(input, role);
    std::uint8_t output[4];
    tarn::base::store_u32(output, 0xFFFFFFFFu);
    std::uint32_t output_size = sizeof(output);
    const TARN_RESULT result = service_call(
        env, SVC_NETDRV_CONTROL6, adapter, TARN_PKTDRV_CONTROL_SET_ROLE,
        static_cast<const void*>(input), std::uint32_t{sizeof(input)}, static_cast<void*>(output),
        &output_size);
    if (TARN_FAILED(result)) {
        report(env, TARN_PKTDRV_CONTROL_SET_ROLE, adapter, result);
        return result;
    }
    // The status follows what the driver answered and not the role that was asked for. When the
    // call fails the function has returned by now, and the status bits stay as they were.
    const tarn::router::RoleBits bits = tarn::router::role_bits(tarn::base::load_u32(output));
    if (bits.change) {
        set_role_bits(env, bits.bits);
    }
    return TARN_S_OK;
}

// Sends the role to the adapter of each channel in turn. Bit 0 in the role needs redundancy to be
// on; for example, role 1 is refused without it while role 0 goes through. The toggle handler
// calls this with 1 to make a primary step down.
TARN_RESULT ext_set_active_mode(TARN_ENV* env, void*, std::uint32_t role)
{
    if ((role & 1) != 0 && !redundancy_enabled(env)) {
        return TARN_E_NOT_PERMITTED;
    }
    std::uint32_t count = 0;
    // An unknown channel count is treated as no channels: the loop does not run and the call
    // succeeds without having reached a driver.
    if (TARN_FAILED(service_call(env, SVC_ROUTER_GET_CHANNEL_COUNT, &count))) {
        count = 0;
    }
    for (std::uint32_t channel = 0; channel < count; ++channel) {
        std::uint32_t adapter = 0;
        if (TARN_FAILED(service_call(env, SVC_ROUTER_GET_CHANNEL_ADAPTER, channel, &adapter))) {
            // A channel that names no adapter is passed over and does not stop the others.
            continue;
        }
        const TARN_RESULT result = set_role(env, adapter, role);
        if (TARN_FAILED(result)) {
            // The first adapter that refuses ends the loop. Adapters before it keep the new role
            // and those after it are not asked, so an error here can leave the channels with
            // different roles.
            return result;
        }
    }
    return TARN_S_OK;
}

// A query that fails shows up as 0 in the output and not as an error; the only failing result is
// the one for a null pointer.
TARN_RESULT ext_is_redundancy_enabled(TARN_ENV* env, void*, std::uint8_t* enabled)
{
    if (enabled == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *enabled = redundancy_enabled(env) ? 1 : 0;
    return TARN_S_OK;
}

// Hands the addresses of the record's fields to the ini module together with their sizes. The
// fields must remain 32 bits wide to fit TARN_INI_TYPE_INT32, and the record has to outlive the
// attachment.
TARN_RESULT ext_read_parameters(TARN_ENV* env, void* context)
{
    auto* self = static_cast<RouterRedundancy*>(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "tarnrouter.sniffer.irqrequest",
                        TARN_INI_TYPE_INT32, static_cast<void*>(&self->irq_request),
                        std::uint32_t{sizeof(self->irq_request)});
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "tarnrouter.sniffer.irqmask",
                        TARN_INI_TYPE_INT32, static_cast<void*>(&self->irq_mask),
                        std::uint32_t{sizeof(self->irq_mask)});
    return service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr,
                               "master.secondary.takeoverdelay", TARN_INI_TYPE_INT32,
                               static_cast<void*>(&self->delay_setting),
                               std::uint32_t{sizeof(self->delay_setting)});
}

// Turns the configured delay into the effective one. It runs at the start of cyclic operation
// because the fallback needs the cycle time, which is asked for only if no delay was configured;
// otherwise cycle stays 0 and a failing cycle time query cannot hold up the start.
TARN_RESULT ext_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                TARN_ASYNC_REQUEST**)
{
    auto* self = static_cast<RouterRedundancy*>(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    std::uint64_t cycle = 0;
    if (self->delay_setting == TARN_ROUTER_TAKEOVER_DELAY_UNSET) {
        const TARN_RESULT result = service_call(env, SVC_MASTER_GET_CYCLE_TIME, &cycle);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    self->delay.store(tarn::router::takeover_delay(self->delay_setting, cycle),
                      std::memory_order_relaxed);
    return TARN_S_OK;
}

// Puts one adapter into role 1 and then gives it the mask and the request value packed into one
// word. The result is that of the sniffer call alone; a failed role change reaches the caller only
// through the event and the unchanged status bits.
TARN_RESULT ext_sniffer_setup(TARN_ENV* env, void* context, std::uint32_t adapter)
{
    const auto* self = static_cast<const RouterRedundancy*>(context);
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    set_role(env, adapter, 1); // reported when it fails; the sniffer is set up all the same
    std::uint8_t input[4];
    tarn::base::store_u32(input, tarn::router::sniffer_setup_word(self->irq_mask, self->irq_request));
    // No answer is expected, so the output pointer is null with a size of 0. The size still needs
    // a variable, because the call takes its address.
    std::uint32_t output_size = 0;
    const TARN_RESULT result =
        service_call(env, SVC_NETDRV_CONTROL6, adapter, TARN_PKTDRV_CONTROL_SNIFFER_SETUP,
                     static_cast<const void*>(input), std::uint32_t{sizeof(input)},
                     static_cast<void*>(nullptr), &output_size);
    if (TARN_FAILED(result)) {
        report(env, TARN_PKTDRV_CONTROL_SNIFFER_SETUP, adapter, result);
    }
    return result;
}

// Reads the master status for the filter, the resend and the toggle. The error is written on
// success too, and the second value of the peek is dropped: only the outcome of the call itself
// decides.
bool read_status(TARN_ENV* env, std::uint32_t* status, TARN_RESULT* error)
{
    TARN_RESULT stored = TARN_S_OK;
    *error = service_call_upward(env, SVC_MASTERSTATUS_PEEK, status, &stored);
    return TARN_SUCCEEDED(*error);
}

// Decides whether a frame that belongs to no transfer ends here or goes on. In router_hw_receive a
// success ends the frame, while a failure passes it to router_foreign_frame, so the error code is
// the normal answer for a frame a primary has to process. An unreadable status is a failure as
// well, and the frame goes on with the role the caller preset.
TARN_RESULT ext_filter_incoming(TARN_ENV* env, void*, TARN_FRAME_BUFFER* chain, std::uint8_t* role)
{
    if (chain == nullptr || role == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::uint32_t status = 0;
    TARN_RESULT error = TARN_S_OK;
    if (!read_status(env, &status, &error)) {
        return error;
    }
    // The output is the reverse of the status bit: 1 for a primary, 0 for a secondary. It is set
    // before a role note is acted on, so the frame that changes the role is still reported with
    // the old one.
    const bool secondary = (status & TARN_MASTERSTATUS_SECONDARY) != 0;
    *role = secondary ? 0 : 1;
    // An empty frame yields 0xFF, which is neither of the two values filter_outcome looks for. A
    // role note without content therefore changes nothing, where a default of 0 would turn a
    // secondary into a primary.
    const std::uint8_t first = chain->length > 0 && chain->data != nullptr ? chain->data[0] : 0xFF;
    const tarn::router::FilterOutcome outcome =
        tarn::router::filter_outcome(chain->flags, first, secondary);
    if (outcome.set_role) {
        set_role_bits(env, outcome.bits);
    }
    return outcome.result;
}

// Checks the pointers before the context, so a call with both missing answers with the pointer
// error. The comparison itself is in tarn::router::is_alien_frame and uses the configured mask and
// request.
TARN_RESULT ext_is_alien_frame(TARN_ENV*, void* context, TARN_FRAME_BUFFER* chain,
                               std::uint8_t* alien)
{
    const auto* self = static_cast<const RouterRedundancy*>(context);
    if (chain == nullptr || alien == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    *alien = tarn::router::is_alien_frame(chain, self->irq_mask, self->irq_request) ? 1 : 0;
    return TARN_S_OK;
}

// Leaves the output untouched on every error, including the time before cyclic operation has
// started, when no effective delay exists yet.
TARN_RESULT ext_get_takeover_delay(TARN_ENV*, void* context, std::uint32_t* delay)
{
    const auto* self = static_cast<const RouterRedundancy*>(context);
    if (delay == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const std::uint32_t value = self->delay.load(std::memory_order_relaxed);
    if (value == TARN_ROUTER_TAKEOVER_DELAY_UNSET) {
        return TARN_E_INVALID_TIME;
    }
    *delay = value;
    return TARN_S_OK;
}

// Sends the sniffer request on the channels' adapters, but only while this master is a secondary.
// A primary, a missing record and an unreadable status all end in success with nothing sent, so
// callers cannot tell from the result whether a request went out.
TARN_RESULT ext_resend_sniffer_request(TARN_ENV* env, void* context)
{
    const auto* self = static_cast<const RouterRedundancy*>(context);
    std::uint32_t status = 0;
    TARN_RESULT error = TARN_S_OK;
    if (self == nullptr || !read_status(env, &status, &error) ||
        (status & TARN_MASTERSTATUS_SECONDARY) == 0) {
        return TARN_S_OK;
    }
    std::uint32_t count = 0;
    if (TARN_FAILED(service_call(env, SVC_ROUTER_GET_CHANNEL_COUNT, &count))) {
        count = 0;
    }
    std::uint8_t input[2];
    // Only the low 16 bits are sent: a setting of 0x12345 goes out as 0x2345.
    tarn::base::store_u16(input, static_cast<std::uint16_t>(self->irq_request));
    for (std::uint32_t channel = 0; channel < count; ++channel) {
        std::uint32_t adapter = 0;
        if (TARN_FAILED(service_call(env, SVC_ROUTER_GET_CHANNEL_ADAPTER, channel, &adapter))) {
            continue;
        }
        std::uint32_t output_size = 0;
        const TARN_RESULT result =
            service_call(env, SVC_NETDRV_CONTROL6, adapter, TARN_PKTDRV_CONTROL_SNIFFER_REQUEST,
                         static_cast<const void*>(input), std::uint32_t{sizeof(input)},
                         static_cast<void*>(nullptr), &output_size);
        // One adapter's failure is reported and the loop goes on, unlike in ext_set_active_mode: a
        // request that reaches some of the channels is still of use.
        if (TARN_FAILED(result)) {
            report(env, TARN_PKTDRV_CONTROL_SNIFFER_REQUEST, adapter, result);
        }
    }
    return TARN_S_OK;
}

// ---- the start step: the control toggle and the "Master.Router.RM." variables ----------------

RouterRedundancy* record_of(std::uintptr_t argument)
{
    return reinterpret_cast<RouterRedundancy*>(argument);
}

TarnStep start_watch_toggle(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep start_publish(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

// The reader of "Master.Control". A library without process image has nothing to watch or to
// show the variables in: the job ends.
TarnStep start_attach_control(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    // First step of the start job. An attach that is still under way answers with a request, and
    // the job waits for it before start_watch_toggle runs; this is why control_made is looked at
    // only in the next step.
    auto* self = static_cast<RouterRedundancy*>(context);
    TARN_ASYNC_REQUEST* attached = nullptr;
    const TARN_RESULT result = service_call(env, SVC_PI_VARIABLE_ATTACH, &self->control_list[0],
                                            &self->control_made, job->queue, &attached);
    if (result == TARN_E_NOT_IMPLEMENTED) {
        // Ends the job without setting job->result, so a library without process image starts
        // without an error from here. A real failure below is stored in the job first.
        return {};
    }
    if (TARN_FAILED(result)) {
        job->result = result;
        return {};
    }
    if (attached != nullptr) {
        stepjob_await(job, attached);
    }
    return {start_watch_toggle};
}

// The toggle task's node and the trigger on the toggle bit that posts it.
TarnStep start_watch_toggle(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    auto* self = static_cast<RouterRedundancy*>(context);
    // The attach reported no error, yet the reader may still be absent once the wait is over; this
    // is the first point where that shows.
    if (self->control_made == nullptr) {
        job->result = TARN_E_GENERAL;
        return {};
    }
    // Handed to RT before the trigger exists, because a toggle task that found no reader would
    // return without looking at the word. It also matters for the later failures in this step: the
    // shutdown takes the reader to destroy from control_reader, so it is cleaned up even if no
    // trigger is ever made.
    self->control_reader.store(self->control_made, std::memory_order_release);
    TARN_PI_VARIABLE_INFO_EX toggle{};
    TARN_RESULT result = service_call_upward(env, SVC_PIVARS_GET_VARIABLE_EX, kToggleVariable,
                                             &toggle);
    TARN_TASK_NODE* node = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_CREATE, &kToggleDesc,
                              reinterpret_cast<std::uintptr_t>(self), &node, TARN_EXECUTOR_RT);
    }
    if (TARN_SUCCEEDED(result)) {
        // The trigger has to watch the area the variable lies in, so the area follows the
        // direction the lookup gave and is not fixed to the outputs.
        const std::uint32_t area = toggle.direction == TARN_PI_VARIABLE_INPUT ? TARN_PI_AREA_INPUTS
                                                                              : TARN_PI_AREA_OUTPUTS;
        result = pipublish_watch(env, area, toggle.bit_offset, node, &self->toggle_trigger);
        // Without a trigger nothing would post the node, and toggle_node does not hold it yet, so
        // it is freed on the spot. The trigger pointer is cleared so that the shutdown does not
        // try to destroy one.
        if (TARN_FAILED(result)) {
            self->toggle_trigger = nullptr;
            service_call(env, SVC_TASK_FREE_NODE, node);
            node = nullptr;
        }
    }
    if (TARN_FAILED(result)) {
        job->result = result;
        return {};
    }
    self->toggle_node = node;
    return {start_publish};
}

// The four variables in one static block with its writer.
TarnStep start_publish(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    auto* self = static_cast<RouterRedundancy*>(context);
    std::uint32_t block_bit_offset = 0;
    TARN_PI_AREA_CLIENT* writer = nullptr;
    const TARN_RESULT result =
        pipublish_block(env, job->queue, TARN_PI_AREA_OUTPUTS, sizeof(self->rm_bytes),
                        kRmVariables, std::size(kRmVariables), &block_bit_offset, &writer);
    // A failure here ends the job with an error but does not undo the toggle: the reader and the
    // trigger stay in use until the shutdown.
    if (TARN_FAILED(result)) {
        job->result = result;
        return {};
    }
    // The bytes are cleared before the writer is stored with release order. RT code that loads the
    // writer with acquire order thus finds the zeros and not the values of an earlier run, and
    // variables not yet set are published as 0.
    std::fill(std::begin(self->rm_bytes), std::end(self->rm_bytes), std::uint8_t{0});
    self->rm_writer.store(writer, std::memory_order_release);
    return {};
}

// Starts the job at most once per run: a reader or a writer that already exists means an earlier
// start step did the work. shutdown_destroy_client clears control_made, and RT gives up the
// writer, so a start after a shutdown passes this check again.
TARN_RESULT ext_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request)
{
    auto* self = static_cast<RouterRedundancy*>(context);
    if (self == nullptr || self->control_made != nullptr ||
        self->rm_writer.load(std::memory_order_acquire) != nullptr) {
        return TARN_S_OK;
    }
    return stepjob_start_driven(env, &self->start_job, start_attach_control, self, queue, request,
                                &kStartJobDesc, reinterpret_cast<std::uintptr_t>(self));
}

// Drives the start job each time its task runs; stepjob_continue picks up at the step the job has
// reached. The record comes in as the task's argument, not as the context.
TARN_RESULT ext_start_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RouterRedundancy* self = record_of(argument);
    stepjob_continue(env, &self->start_job, self, &kStartJobDesc, argument);
    return TARN_S_OK;
}

// ---- the toggle (RT) ---------------------------------------------------------------------------

TARN_RESULT ext_on_control_toggle(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // Acts on a change of bit 0 in either direction. Starting from last_toggle 0, a word of 0x03
    // flips the bit and acts; the same 0x03 again does nothing; 0x02 flips it back and acts once
    // more.
    RouterRedundancy* self = record_of(argument);
    TARN_PI_AREA_CLIENT* reader = self->control_reader.load(std::memory_order_acquire);
    if (reader == nullptr) {
        return TARN_S_OK; // the shutdown has taken it
    }
    std::uint32_t status = 0;
    TARN_RESULT error = TARN_S_OK;
    const bool known = read_status(env, &status, &error);
    std::uint8_t word[kControlBytes] = {};
    const TARN_RESULT read = pipublish_read(env, reader, word);
    if (TARN_FAILED(read)) {
        // last_toggle is not updated on this path, so the flip is not lost: the next toggle task
        // that can read the word still sees it.
        service_call(env, SVC_EVENTHANDLER_RAISE, kEventControlReadFailed,
                     static_cast<std::uint32_t>(read), 0u, 0u);
        return TARN_S_OK;
    }
    const std::uint8_t toggle = word[0] & kToggleBit;
    if (toggle == self->last_toggle) {
        return TARN_S_OK;
    }
    // Stored before the act bit is checked, so a flip without bit 1 is used up. After 0x01,
    // setting bit 1 to give 0x03 triggers nothing, since bit 0 stayed the same; the application
    // has to set bit 1 no later than it flips bit 0. A flip seen while the status is unknown is
    // used up as well.
    self->last_toggle = toggle;
    if ((word[0] & kToggleActBit) == 0 || !known) {
        return TARN_S_OK;
    }
    if ((status & TARN_MASTERSTATUS_SECONDARY) != 0) {
        // Called directly with the record as context, since this already runs on RT. The role
        // change in the other branch goes through its service.
        ext_resend_sniffer_request(env, self);
    } else {
        service_call(env, SVC_ROUTER_SET_ACTIVE_MODE, 1u);
    }
    return TARN_S_OK;
}

// ---- the shutdown ------------------------------------------------------------------------------

TarnStep shutdown_release_on_rt(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep shutdown_destroy_client(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

// Completion callback of the request RT reports through. Its argument is the request itself, so
// the record is given back by its own completion and the job needs no release after the wait.
TARN_RESULT release_self(TARN_ENV* env, std::uintptr_t request)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(request));
}

// No toggle task is posted once the trigger has gone.
TarnStep shutdown_unwatch(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    auto* self = static_cast<RouterRedundancy*>(context);
    if (self->toggle_trigger != nullptr) {
        TARN_ASYNC_REQUEST* removed = nullptr;
        service_call(env, SVC_PI_TRIGGER_DESTROY, self->toggle_trigger, job->queue, &removed);
        // Cleared at once, though the removal may still be under way: the job's wait below covers
        // the rest, and the pointer must not be used for a second destroy.
        self->toggle_trigger = nullptr;
        if (removed != nullptr) {
            stepjob_await(job, removed);
        }
    }
    return {shutdown_release_on_rt};
}

// RT frees the toggle node behind any toggle task still queued and stops using both clients; the
// job waits for its report. Where RT runs no more, nothing of it uses them either.
TarnStep shutdown_release_on_rt(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    auto* self = static_cast<RouterRedundancy*>(context);
    TARN_SYNC_QUEUE* queue = job->queue;
    TARN_ASYNC_REQUEST* record = nullptr;
    // Creating a request needs a queue. Without one the step goes straight to the branch below,
    // where the job takes the clients itself.
    TARN_RESULT result = queue != nullptr
                             ? service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &record)
                             : TARN_E_INVALID_ARGUMENTS;
    TARN_ASYNC_REQUEST* released = nullptr;
    if (TARN_SUCCEEDED(result)) {
        asyncreq_set_completion(record, release_self, reinterpret_cast<std::uintptr_t>(record),
                                &released);
        // Set before the task is posted, because RT may run it right away and has to find the
        // request it must complete.
        self->released = released;
        result = service_call(env, SVC_TASK_POST, &kReleaseOnRtDesc,
                              reinterpret_cast<std::uintptr_t>(self), TARN_EXECUTOR_RT);
        if (TARN_FAILED(result)) {
            // The release task will not run, so nobody else would complete the request. Completing
            // it here keeps the wait below from hanging.
            self->released = nullptr;
            asyncreq_complete(env, released, TARN_S_OK);
        }
    }
    if (TARN_FAILED(result)) {
        // RT takes no task any more: it has ended, and the node goes with its queue.
        self->toggle_node = nullptr;
        // The job does here what ext_release_on_rt does otherwise, so the next step finds the
        // clients in the same slots on both paths.
        self->closing[0] = self->control_reader.exchange(nullptr, std::memory_order_acq_rel);
        self->closing[1] = self->rm_writer.exchange(nullptr, std::memory_order_acq_rel);
    }
    if (released != nullptr) {
        stepjob_await(job, released);
    }
    // Counter of the next step, which returns to itself and keeps its position in this word. It
    // has to start at 0 or a client would be skipped.
    job->step_word = 0;
    return {shutdown_destroy_client};
}

// Runs on RT, where the toggle handler and write_rm also run, so neither can be in the middle of
// using a client when it is taken. Afterwards the toggle handler returns early and write_rm
// answers TARN_E_NOT_STARTED.
TARN_RESULT ext_release_on_rt(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RouterRedundancy* self = record_of(argument);
    if (self->toggle_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, self->toggle_node);
        self->toggle_node = nullptr;
    }
    self->closing[0] = self->control_reader.exchange(nullptr, std::memory_order_acq_rel);
    self->closing[1] = self->rm_writer.exchange(nullptr, std::memory_order_acq_rel);
    // The request is read and cleared before it is completed, and the completion comes last: it
    // lets the shutdown job go on in the other environment, where it reads the closing slots
    // filled just above.
    TARN_ASYNC_REQUEST* released = self->released;
    self->released = nullptr;
    return released != nullptr ? asyncreq_complete(env, released, TARN_S_OK) : TARN_S_OK;
}

// The clients one after another, the reader of "Master.Control" first; a destroy that answers
// with a request is waited for before the next.
TarnStep shutdown_destroy_client(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    auto* self = static_cast<RouterRedundancy*>(context);
    while (job->step_word < std::size(self->closing)) {
        TARN_PI_AREA_CLIENT* client = self->closing[job->step_word];
        // The slot is emptied and the counter moved on before the destroy, because the step may be
        // left and entered again. With two clients and a destroy that has to be waited for, it
        // runs with step_word 0, returns, comes back with 1 for the writer, and on the third entry
        // finds 2 and falls through.
        self->closing[job->step_word] = nullptr;
        ++job->step_word;
        if (client == nullptr) {
            continue;
        }
        TARN_ASYNC_REQUEST* destroyed = nullptr;
        service_call(env, SVC_PI_AREA_CLIENT_DESTROY, client, job->queue, &destroyed);
        if (destroyed != nullptr) {
            stepjob_await(job, destroyed);
            return {shutdown_destroy_client};
        }
    }
    // Cleared last, once both clients are gone. Until then the record counts as started, and
    // ext_on_start_step would begin nothing new.
    self->control_made = nullptr;
    return {};
}

TARN_RESULT ext_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                            TARN_ASYNC_REQUEST** request)
{
    auto* self = static_cast<RouterRedundancy*>(context);
    // With no reader, trigger or writer there is nothing to take down, and the hook succeeds
    // without a request. One of them is enough to run the shutdown, so a start job that stopped
    // halfway is cleaned up too.
    if (self == nullptr ||
        (self->control_made == nullptr && self->toggle_trigger == nullptr &&
         self->rm_writer.load(std::memory_order_acquire) == nullptr)) {
        return TARN_S_OK;
    }
    self->shutdown_queue = queue;
    return service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kShutdownJobDesc,
                        reinterpret_cast<std::uintptr_t>(self), &self->shutdown_request);
}

// Run behind the caller's request, then as the job's drive.
TARN_RESULT ext_shutdown_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RouterRedundancy* self = record_of(argument);
    TARN_STEP_JOB* job = &self->shutdown_job;
    // The same task serves as first run and as later drive. Only the first binds the job, with
    // shutdown_unwatch as its first step and the request made by ext_on_shutdown; binding again on
    // a later run would start the sequence over.
    if (!stepjob_running(job)) {
        TARN_ASYNC_REQUEST* own = self->shutdown_request;
        self->shutdown_request = nullptr;
        stepjob_bind(job, shutdown_unwatch, self->shutdown_queue, nullptr, own);
    }
    stepjob_continue(env, job, self, &kShutdownJobDesc, argument);
    return TARN_S_OK;
}

// RT: one value into the block's bytes, and the block into the image.
TARN_RESULT write_rm(TARN_ENV* env, RouterRedundancy* self, std::uint32_t at, std::uint64_t value)
{
    TARN_PI_AREA_CLIENT* writer = self->rm_writer.load(std::memory_order_acquire);
    if (writer == nullptr) {
        return TARN_E_NOT_STARTED;
    }
    // The new value goes into the shared bytes and the whole block is written, so the other three
    // variables go out again with their last values. Without a writer the function has returned
    // above and the bytes stay unchanged.
    tarn::base::store_u64(self->rm_bytes + at, value);
    return pipublish_write(env, writer, self->rm_bytes);
}

// Arms the switch on the adapter of channel 0 only. A timeout of 0 clears the fast switch status
// bit and any other value sets it; the driver gets the timeout as 64 bits in either case. The
// variable is written only after the driver has accepted the value.
TARN_RESULT ext_set_fast_switch_timeout(TARN_ENV* env, void* context, std::uint64_t timeout)
{
    auto* self = static_cast<RouterRedundancy*>(context);
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    std::uint32_t adapter = 0;
    const TARN_RESULT channel = service_call(env, SVC_ROUTER_GET_CHANNEL_ADAPTER, 0u, &adapter);
    if (TARN_FAILED(channel)) {
        return channel;
    }
    service_call_upward(env, SVC_MASTERSTATUS_SET,
                        timeout != 0 ? TARN_MASTERSTATUS_FAST_SWITCH : 0u,
                        TARN_MASTERSTATUS_FAST_SWITCH, TARN_S_OK,
                        static_cast<TARN_SYNC_QUEUE*>(nullptr),
                        static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    std::uint8_t input[8];
    tarn::base::store_u64(input, timeout);
    std::uint32_t output_size = 0;
    const TARN_RESULT result =
        service_call(env, SVC_NETDRV_CONTROL6, adapter, TARN_PKTDRV_CONTROL_FAST_SWITCH,
                     static_cast<const void*>(input), std::uint32_t{sizeof(input)},
                     static_cast<void*>(nullptr), &output_size);
    if (TARN_FAILED(result)) {
        report(env, TARN_PKTDRV_CONTROL_FAST_SWITCH, adapter, result);
        return result;
    }
    write_rm(env, self, kRmFastSwitch, timeout); // shown when it can be; the switch is armed
    return result;
}

// Publishes the value as given, in the first 8 bytes of the block. Before the start job has made
// the writer, the caller gets TARN_E_NOT_STARTED.
TARN_RESULT ext_publish_adjust(TARN_ENV* env, void* context, std::uint64_t value)
{
    auto* self = static_cast<RouterRedundancy*>(context);
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return write_rm(env, self, kRmAdjust, value);
}

TARN_RESULT ext_set_rm_timestamps(TARN_ENV* env, void* context, std::uint64_t sent,
                                  std::uint64_t received)
{
    auto* self = static_cast<RouterRedundancy*>(context);
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // The first timestamp is only placed in the bytes; the write of the second carries the whole
    // block, so one write to the image publishes both.
    tarn::base::store_u64(self->rm_bytes + kRmSent, sent);
    return write_rm(env, self, kRmReceived, received);
}

} // namespace

namespace tarn::router {

// Tells by the masked IRQ word whether a frame carries another value than this master's request.
// With mask 0xFF00 and request 0x0100, a word of 0x0134 gives 0x0100 and is its own, while 0x0234
// gives 0x0200 and is alien. Request bits outside the mask can never match, so the request has to
// lie within it; with both at 0 no frame is alien.
bool is_alien_frame(const TARN_FRAME_BUFFER* chain, std::uint32_t irq_mask,
                    std::uint32_t irq_request)
{
    // The IRQ word of the first datagram: frame bytes 24 and 25.
    constexpr std::uint32_t kIrqOffset = 24;
    std::uint8_t word[2] = {};
    std::uint32_t found = 0;
    std::uint32_t offset = 0;
    // The offset counts across the buffers of the chain, because the word may be split between
    // two. If the first buffer holds 25 bytes, its last one is byte 24 of the frame and the other
    // half is the first byte of the next buffer.
    for (const TARN_FRAME_BUFFER* buffer = chain; buffer != nullptr && found < 2;
         buffer = buffer->next) {
        for (std::uint32_t i = 0; i < buffer->length && found < 2; ++i, ++offset) {
            if (offset >= kIrqOffset) {
                word[found++] = buffer->data[i];
            }
        }
        // The chain may go on with another frame behind this flag, and its bytes must not be taken
        // for the missing part of this one.
        if ((buffer->flags & TARN_FRAME_FLAG_END_OF_FRAME) != 0) {
            break;
        }
    }
    // A frame of fewer than 26 bytes has no complete IRQ word and is not called alien.
    if (found < 2) {
        return false;
    }
    return (tarn::base::load_u16(word) & irq_mask) != irq_request;
}

// Maps a received frame to the filter's answer and a possible role change. A frame without the
// role note flag never changes the role. A note does so only if it differs from the current role:
// 1 makes a primary a secondary, 0 makes a secondary a primary, and a repeated note or another
// value is consumed without effect.
FilterOutcome filter_outcome(std::uint32_t flags, std::uint8_t first_byte, bool secondary)
{
    if ((flags & TARN_FRAME_FLAG_ROLE_NOTE) == 0) {
        // A primary processes the frame; a secondary drops it.
        return {secondary ? TARN_S_OK : TARN_E_FRAME_TYPE, false, 0};
    }
    if (first_byte == 1 && !secondary) {
        return {TARN_S_OK, true, TARN_MASTERSTATUS_SECONDARY};
    }
    if (first_byte == 0 && secondary) {
        return {TARN_S_OK, true, 0};
    }
    return {TARN_S_OK, false, 0};
}

} // namespace tarn::router

// Records only the first table. The redundancy part follows later through
// ext_on_modules_registered, since whether it is wanted is asked once the modules are registered.
TARN_RESULT router_redundancy_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_ROUTER_REDUNDANCY, kRegistrations,
                                  std::size(kRegistrations));
}
