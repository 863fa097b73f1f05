// The master module: the master descriptor, its life-cycle services, the start with its phases
// and steps, the teardown chain, the destruction, the master's own INI keys, the ENI identity and
// the texts of module 3's events.
#include "master/instance/master.h"

#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/execenv/execenv_services.h"
#include "master/lock/master_lock.h"
#include "master/ready/master_ready.h"
#include "master/xml/xml.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler.h"
#include "runtime/params/param_keys.h"
#include "runtime/tasks/master_hooks_services.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Declared ahead of their definitions because the registration table and the instance service
// table below name these handlers as template arguments or pointers.
TARN_RESULT master_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master_env);
TARN_RESULT master_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
TARN_RESULT master_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT master_create_executor_env(TARN_ENV* env, void* context, std::uint32_t class_mask,
                                       std::uint32_t thread_key, TARN_ENV** out);
TARN_RESULT master_on_executor_env_created_sync(TARN_ENV* env, void* context, TARN_ENV* executor,
                                                std::uint32_t class_mask, std::uint32_t key);
TARN_RESULT master_on_synq_env_destroyed(TARN_ENV* env, void* context, TARN_ENV* master_env);
TARN_RESULT master_on_open(TARN_ENV* env, void* context);
TARN_RESULT master_on_xml_element_text(TARN_ENV* env, void* context);
TARN_RESULT master_get_name(TARN_ENV* env, void* context, char* buffer, std::uint32_t* size);
TARN_RESULT master_get_config_name(TARN_ENV* env, void* context, char* buffer, std::uint32_t* size);
TARN_RESULT master_get_crc(TARN_ENV* env, void* context, char* buffer, std::uint32_t* size);
TARN_RESULT master_get_folder_name(TARN_ENV* env, void* context, char* buffer,
                                   std::uint16_t* length);
TARN_RESULT master_read_own_parameters(TARN_ENV* env, void* context);
TARN_RESULT master_check_own_parameters(TARN_ENV* env, void* context);
TARN_RESULT master_teardown_stop_cyclic(TARN_RESULT previous, TARN_ENV* env, void* context,
                                        std::uintptr_t argument);
TARN_RESULT master_teardown_shutdown(TARN_RESULT previous, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);
TARN_RESULT master_teardown_executors(TARN_RESULT previous, TARN_ENV* env, void* context,
                                      std::uintptr_t argument);
TARN_RESULT master_teardown_finish(TARN_RESULT previous, TARN_ENV* env, void* context,
                                   std::uintptr_t argument);
TARN_RESULT master_start_continue(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);

// Writes the current value in decimal for the parameter interface. The owner is what param_owner
// returns, so it has to be a master descriptor; an offline cycle of 1 ms reads as "1000000".
void offline_cycle_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u",
                  static_cast<const TARN_MASTER_DESCRIPTOR*>(owner)->offline_cycle_ns);
}

void rpc_buffer_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u",
                  static_cast<const TARN_MASTER_DESCRIPTOR*>(owner)->rpc_transport_buffer_size);
}

// The master's own keys as the parameter interface lists them.
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"scheduler.offlinecycle.nanoseconds", "Offline cycle time (ns).", offline_cycle_text},
    {"rpc.transport_buffer_size", "Transport buffer size (bytes) used in rpc communication.",
     rpc_buffer_text},
};

// In the WORK executor environments the master's settings are read from the descriptor of the
// master environment above.
const void* param_owner(TARN_ENV* env, void*)
{
    // The handlers of kParamKeys run in a WORK environment, whose own user object is not the
    // master descriptor; one step up the parent link reaches the environment that carries it.
    return master_descriptor(env->parent);
}

using MasterParams = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// Formats event 0x40030008, whose table entry has no format string because the word depends on p1:
// 1 gives "enabled" and every other value "disabled". The return value is that of snprintf, the
// length of the full text even when it was cut to size.
int watchdog_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size, "Watchdog %s", event.p1 == 1 ? "enabled" : "disabled");
}

// The texts of the module's events.
constexpr TarnEventText kTexts[] = {
    {0x10030009, "Cyclic frame send/receive error occured: cyclic %u frame %u error 0x%04X"},
    {0x1003000A, "Parse error occured with error code 0x%04X"},
    {0x10030011, "Send error occured with error code 0x%04X"},
    {0x10030012, "Receive error occured with error code 0x%04X"},
    {0x10030014, "Failed to update master status (0x%04X) in PI: error 0x%04X"},
    {0x10030015, "Failed to propagate master status: error 0x%04X"},
    {0x10030016, "Failed to create Master.Control PI variable: error 0x%04X"},
    {0x10030017,
     "Rpc Transport Buffer size is too small (%u bytes requested), applying default (%u)"},
    {0x20030018, "Retry to send command: %u retry(ies) left"},
    // The count of an event of one cause (runtime/events/event_count.h), of the code's severity.
    {0x00030020,
     "Event 0x%08X raised %u more times within %u ms, counted and not raised one by one", nullptr,
     0x0FFFFFFFu},
    {0x40030001, "Link status updated: %u"},
    {0x40030002, "Valid configuration status updated: %u"},
    {0x40030004, "S2S timeout status updated: %u"},
    {0x40030005, "Default value was set: task %u, frame %u, command %u"},
    {0x40030006, "Actual value was received and set: task %u, frame %u, command %u"},
    {0x40030007, "Default values status updated: %u"},
    {0x40030008, nullptr, watchdog_text},
    {0x4003000B, "Stop master cycle"},
    {0x4003000E, "Autorecovery start."},
    {0x4003000F, "Autorecovery done with result 0x%04X."},
    {0x40030010, "Start master cycle. Error code 0x%04X."},
    {0x40030019, "Stop master cycle started"},
    {0x4003001A, "Stop master cycle done"},
    {0x4003001B, "Start master cycle started"},
    {0x4003001C, "Start master cycle done"},
};

// What the module records: its creation hook and message texts, the configuration hook and the
// task services of the start and teardown sequences. The life-cycle services and the instance
// services are declared by master_create_instance itself, on each new master environment before
// its creation event, with the descriptor as handler context; the master lock records its own
// (master_lock_register).
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, master_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, master_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_TEARDOWN_STOP_CYCLIC, master_teardown_stop_cyclic>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_TEARDOWN_SHUTDOWN, master_teardown_shutdown>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_TEARDOWN_EXECUTORS, master_teardown_executors>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_TEARDOWN_FINISH, master_teardown_finish>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_START_CONTINUE, master_start_continue>(TARN_ENV_KIND_MASTER),
    registrar_declare<SVC_MASTER_EVT_CYCLE>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_PARAM_ENUM_NAMES, MasterParams::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, MasterParams::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, MasterParams::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, MasterParams::describe>(TARN_ENV_KIND_WORK),
};

// Every task of the start and teardown sequences runs for any class at this priority.
constexpr std::uint32_t kSequencePriority = 0x2000;
// First link of the teardown chain, queued by master_begin_teardown. The descriptors after it are
// passed from step to step: stop cyclic, shutdown, executors, finish. The order of the teardown is
// therefore set by which descriptor each step hands to master_teardown_step.
const TARN_TASK_DESC kStopCyclicDesc = {TARN_EXECUTOR_ANY, kSequencePriority, 0,
                                        SVC_MASTER_TEARDOWN_STOP_CYCLIC.id};
const TARN_TASK_DESC kShutdownDesc = {TARN_EXECUTOR_ANY, kSequencePriority, 0,
                                      SVC_MASTER_TEARDOWN_SHUTDOWN.id};
const TARN_TASK_DESC kExecutorsDesc = {TARN_EXECUTOR_ANY, kSequencePriority, 0,
                                       SVC_MASTER_TEARDOWN_EXECUTORS.id};
const TARN_TASK_DESC kFinishDesc = {TARN_EXECUTOR_ANY, kSequencePriority, 0,
                                    SVC_MASTER_TEARDOWN_FINISH.id};
// Used again for each start step that suspends: the same task is put behind the new request until
// the chain ends or fails.
const TARN_TASK_DESC kContinueDesc = {TARN_EXECUTOR_ANY, kSequencePriority, 0,
                                      SVC_MASTER_START_CONTINUE.id};

// 1 ms. Applied by master_check_own_parameters when the field is still 0 after the section was
// parsed, so a missing key and an explicit 0 give the same cycle.
constexpr std::uint32_t kOfflineCycleDefaultNs = 1000000;
// 4 MiB (4194304 bytes). It is stored before the section loads, so it stays in force when the key
// is absent.
constexpr std::uint32_t kRpcBufferDefault = 0x400000;
// Lower bound in bytes for a configured size; a smaller value is raised to this one and reported
// by an event.
constexpr std::uint32_t kRpcBufferMinimum = 1024;
// Element paths that master_on_xml_element_text compares with the parser's current position; the
// text of a matching element is kept in the descriptor.
constexpr char kEniMasterNamePath[] = "EtherCATConfig/Config/Master/Info/Name";
constexpr char kEniCrcPath[] = "EtherCATConfig/CRC";

// Instance services bound to the descriptor, in the order they are declared.
struct InstanceService {
    TARN_SERVICE_ID id;
    // The handler in its generic form. The services have different signatures (the folder name
    // takes a 16-bit length, the others a 32-bit size), and env_generic_handler lets one table
    // hold them all.
    TARN_SERVICE_HANDLER handler;
};

// Hands out the one table that both master_create_instance and master_destroy_instance walk, so
// the handler pointers used to unregister are the very ones that were registered. A service added
// here is set up and taken down without further changes.
const InstanceService* instance_services(std::size_t* count)
{
    static const InstanceService services[] = {
        {SVC_MASTER_GET_CRC.id, env_generic_handler(SVC_MASTER_GET_CRC, master_get_crc)},
        {SVC_MASTER_GET_NAME.id, env_generic_handler(SVC_MASTER_GET_NAME, master_get_name)},
        {SVC_MASTER_GET_CONFIG_NAME.id,
         env_generic_handler(SVC_MASTER_GET_CONFIG_NAME, master_get_config_name)},
        {SVC_MASTER_GET_FOLDER_NAME.id,
         env_generic_handler(SVC_MASTER_GET_FOLDER_NAME, master_get_folder_name)},
    };
    *count = std::size(services);
    return services;
}

// Declared without handler, in this order.
constexpr TARN_SERVICE_ID kLifeCycleServices[] = {
    SVC_MASTER_EVT_READ_PARAMETERS.id,
    SVC_MASTER_EVT_PARAMETERS_READ.id,
    SVC_MASTER_EVT_OPEN.id,
    SVC_MASTER_EVT_OPEN_LATE.id,
    SVC_MASTER_EVT_CLOSE.id,
    SVC_MASTER_EVT_ENV_DESTROYED.id,
    SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id,
    SVC_MASTER_CREATE_EXECUTOR_ENV.id,
    SVC_MASTER_EVT_START_STEP.id,
    SVC_MASTER_EVT_SHUTDOWN.id,
    SVC_MASTER_START_EXECUTORS.id,
    SVC_MASTER_EXECUTOR_ROUND.id,
    SVC_MASTER_EVT_CYCLIC_START.id,
    SVC_MASTER_EVT_CYCLIC_STOP.id,
    SVC_MASTER_EVT_CONFIG_UNLOAD.id,
    SVC_MASTER_EVT_CONFIG_LOAD.id,
};

// Copies text into a caller's buffer with the size rule of the name services: 0x8027 and the
// needed size (text + NUL) when it does not fit.
TARN_RESULT copy_text(const char* text, char* buffer, std::uint32_t* size)
{
    // Without a size pointer there is nowhere to report the needed length, so this is refused
    // before anything is measured.
    if (size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const auto needed = static_cast<std::uint32_t>(std::strlen(text) + 1);
    // A null buffer counts as too small, which makes it the way to ask for the size. The text
    // "Line1" needs 6 bytes: with *size at 5 nothing is copied, *size becomes 6 and
    // TARN_E_BUFFER_LIMIT is returned; a second call with 6 succeeds.
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return TARN_E_BUFFER_LIMIT;
    }
    std::memcpy(buffer, text, needed);
    *size = needed;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Hooks recorded by the module entry

TARN_RESULT master_on_env_created(TARN_ENV*, void*, TARN_ENV* master_env)
{
    // Makes the descriptor the context that the module's recorded handlers receive in this master
    // environment. It relies on master_create_instance having attached the descriptor before the
    // creation event; the start and teardown tasks cast their context to it without a check.
    return service_call(master_env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_MASTER,
                        static_cast<TARN_MODULE_CONTEXT>(master_descriptor(master_env)));
}

TARN_RESULT master_on_config_load(TARN_ENV*, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    const auto* master = static_cast<const TARN_MASTER_DESCRIPTOR*>(context);
    // Vetoes the configuration when no master name was kept while the ENI was parsed, which is
    // taken as proof that the file described a master. The CRC is not required here.
    return master == nullptr || master->eni_master_name == nullptr ? TARN_E_CONFIG_VERIFICATION
                                                                   : TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Handlers bound to the descriptor

TARN_RESULT master_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                    TARN_ASYNC_REQUEST**)
{
    // Drops the texts that came from the ENI. The pointers are set to null because they are tested
    // or reused later: the name services report a missing configuration by them,
    // master_store_element_text reallocates from them, and master_destroy_instance frees them once
    // more.
    auto* master = static_cast<TARN_MASTER_DESCRIPTOR*>(context);
    env_free(env, master->eni_master_name);
    env_free(env, master->eni_crc);
    master->eni_master_name = nullptr;
    master->eni_crc = nullptr;
    return TARN_S_OK;
}

TARN_RESULT master_create_executor_env(TARN_ENV* env, void*, std::uint32_t, std::uint32_t,
                                       TARN_ENV** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The class mask and thread key are ignored: every executor class gets an environment made the
    // same way, under the master's environment.
    return env_create(env, out);
}

TARN_RESULT master_on_executor_env_created_sync(TARN_ENV*, void*, TARN_ENV* executor,
                                                std::uint32_t class_mask, std::uint32_t)
{
    // Other executor classes are accepted without any action. Success is returned for them so that
    // the creation event goes on.
    if ((class_mask & TARN_EXECUTOR_SYNQ) == 0 || executor == nullptr) {
        return TARN_S_OK;
    }
    // Registered in the executor's own environment with a null context, not the descriptor;
    // master_on_synq_env_destroyed has to pass the same null context to take the registration
    // back.
    return env_register_handler(executor, SVC_EXECUTOR_ON_ENV_DESTROYED,
                                master_on_synq_env_destroyed, nullptr, TARN_PRIORITY_NORMAL);
}

TARN_RESULT master_on_synq_env_destroyed(TARN_ENV* env, void*, TARN_ENV*)
{
    // The handler removes its own registration when the executor environment goes. Function and
    // context have to match what master_on_executor_env_created_sync registered.
    env_unregister_handler(env, SVC_EXECUTOR_ON_ENV_DESTROYED, master_on_synq_env_destroyed,
                           nullptr);
    return TARN_S_OK;
}

TARN_RESULT master_on_open(TARN_ENV* env, void* context)
{
    // From here on the element texts of a parsed ENI reach the descriptor. The registration stays
    // for the life of the master and is removed in master_destroy_instance, so the open event has
    // to come before the configuration is parsed.
    return env_register_handler(env, SVC_XML_EVT_ELEMENT_TEXT, master_on_xml_element_text, context,
                                TARN_PRIORITY_NORMAL);
}

// Keeps the text of the current element in the field (reallocated to its length).
TARN_RESULT master_store_element_text(TARN_ENV* env, char** field)
{
    std::uint32_t needed = 0;
    // The first call passes no buffer and serves to learn the length. The expected answer is
    // TARN_E_BUFFER_LIMIT with the size; any other answer means there is no text to keep, and the
    // field keeps what it had while parsing goes on.
    const TARN_RESULT asked =
        service_call_upward(env, SVC_XML_GET_STRING, static_cast<char*>(nullptr), &needed);
    if (asked != TARN_E_BUFFER_LIMIT || needed == 0) {
        return TARN_S_OK;
    }
    // The reallocation works on a local copy, and the field is changed once a block was obtained.
    // On the first element the field is null, from the zeroed descriptor or the last unload, and
    // this becomes a plain allocation.
    void* block = *field;
    service_call(env, SVC_MEMORY_REALLOC, needed, &block);
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    *field = static_cast<char*>(block);
    std::uint32_t size = needed;
    // If the second read fails, the fresh block holds undefined bytes, so it is turned into an
    // empty string. The field then still points to a terminated text that strlen and the name
    // services can read.
    const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_STRING, *field, &size);
    if (TARN_FAILED(result)) {
        (*field)[0] = '\0';
    }
    return TARN_S_OK;
}

TARN_RESULT master_on_xml_element_text(TARN_ENV* env, void* context)
{
    auto* master = static_cast<TARN_MASTER_DESCRIPTOR*>(context);
    // Starts at 0 so that a path query that fails without writing counts as no match.
    std::uint8_t match = 0;
    service_call_upward(env, SVC_XML_PATH_IS, kEniMasterNamePath, &match);
    if (match != 0) {
        return master_store_element_text(env, &master->eni_master_name);
    }
    // Reached with match still 0. An element at neither path is skipped with success, so the other
    // listeners of the event and the parser are not disturbed; the one error that can leave this
    // handler is a lack of memory for the text.
    service_call_upward(env, SVC_XML_PATH_IS, kEniCrcPath, &match);
    if (match != 0) {
        return master_store_element_text(env, &master->eni_crc);
    }
    return TARN_S_OK;
}

TARN_RESULT master_get_name(TARN_ENV*, void* context, char* buffer, std::uint32_t* size)
{
    // The name is set at creation and has no unconfigured state, so the size rule of copy_text is
    // all that applies: a null buffer gets the needed size together with TARN_E_BUFFER_LIMIT.
    const auto* master = static_cast<const TARN_MASTER_DESCRIPTOR*>(context);
    return copy_text(master->name, buffer, size);
}

TARN_RESULT master_get_config_name(TARN_ENV*, void* context, char* buffer, std::uint32_t* size)
{
    const auto* master = static_cast<const TARN_MASTER_DESCRIPTOR*>(context);
    // Null before an ENI was parsed and again after master_on_config_unload; callers can tell this
    // state from a buffer that is too small by the code.
    if (master->eni_master_name == nullptr) {
        return TARN_E_NOT_CONFIGURED;
    }
    return copy_text(master->eni_master_name, buffer, size);
}

TARN_RESULT master_get_crc(TARN_ENV*, void* context, char* buffer, std::uint32_t* size)
{
    const auto* master = static_cast<const TARN_MASTER_DESCRIPTOR*>(context);
    // Tested before the size pointer, so without a stored CRC the answer is TARN_E_BAD_OBJECT
    // whatever the caller passed.
    if (master->eni_crc == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    if (size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Differs from the name services: a size query with a null buffer succeeds here, while
    // copy_text would answer TARN_E_BUFFER_LIMIT. That is why it is handled before copy_text is
    // reached.
    if (buffer == nullptr) {
        *size = static_cast<std::uint32_t>(std::strlen(master->eni_crc) + 1);
        return TARN_S_OK;
    }
    return copy_text(master->eni_crc, buffer, size);
}

// The copy is cut to the buffer and always terminated, so that a caller that builds a path from
// it never reads past what it was given.
TARN_RESULT master_get_folder_name(TARN_ENV*, void* context, char* buffer, std::uint16_t* length)
{
    const auto* master = static_cast<const TARN_MASTER_DESCRIPTOR*>(context);
    // A null buffer is accepted together with a length of 0, which is the size query; a null
    // buffer with a claimed length is refused.
    if (length == nullptr || (*length != 0 && buffer == nullptr)) {
        return TARN_E_INVALID_POINTER;
    }
    // The cast loses nothing: master_create_instance cuts the folder name to 258 characters, so at
    // most 259 is needed.
    const auto needed = static_cast<std::uint16_t>(std::strlen(master->folder_name) + 1);
    // Kept aside because *length is overwritten with the needed size before the return compares
    // the two.
    const std::uint16_t given = *length;
    if (buffer != nullptr) {
        // Unlike copy_text, a short buffer still receives the part that fits. For "config" (7
        // bytes needed) and a length of 4, n is 4: "con" and the terminator are written, *length
        // becomes 7 and TARN_E_BUFFER_LIMIT is returned. A length of 0 writes nothing, not even
        // the terminator.
        const std::uint16_t n = given < needed ? given : needed;
        if (n > 0) {
            std::memcpy(buffer, master->folder_name, n - 1u);
            buffer[n - 1u] = '\0';
        }
    }
    *length = needed;
    return given < needed ? TARN_E_BUFFER_LIMIT : TARN_S_OK;
}

// While the master's INI section loads.
TARN_RESULT master_read_own_parameters(TARN_ENV* env, void* context)
{
    auto* master = static_cast<TARN_MASTER_DESCRIPTOR*>(context);
    // 0 stands for "not configured" until master_check_own_parameters replaces it. The field is
    // reset before it is attached, so that a repeated start does not keep the value of the
    // previous one.
    master->offline_cycle_ns = 0;
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                        "scheduler.offlinecycle.nanoseconds", TARN_INI_TYPE_INT32,
                        static_cast<void*>(&master->offline_cycle_ns), 4u);
    master->rpc_transport_buffer_size = kRpcBufferDefault;
    // The loader is given the address of the descriptor field and 4 bytes to fill, so the default
    // has to be in place before the section is parsed, and the descriptor has to stay valid for
    // the whole load.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                        "rpc.transport_buffer_size", TARN_INI_TYPE_INT32,
                        static_cast<void*>(&master->rpc_transport_buffer_size), 4u);
    // Gives the other modules their turn to attach per-master keys during the same load. Their
    // result becomes this hook's result.
    return service_broadcast(env, SVC_MASTER_EVT_READ_PARAMETERS);
}

TARN_RESULT master_check_own_parameters(TARN_ENV* env, void* context)
{
    auto* master = static_cast<TARN_MASTER_DESCRIPTOR*>(context);
    // Runs once the attached variables hold the parsed values, and turns the 0 left by
    // master_read_own_parameters into the default cycle.
    if (master->offline_cycle_ns == 0) {
        master->offline_cycle_ns = kOfflineCycleDefaultNs;
    }
    if (master->rpc_transport_buffer_size < kRpcBufferMinimum) {
        // Raised before the field is changed, because the event carries the requested size first
        // and the applied one second: a configured 512 is reported as 512 and 1024, then stored as
        // 1024. The start is not refused for it.
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_MASTER_EVENT_RPC_BUFFER_TOO_SMALL,
                     master->rpc_transport_buffer_size, kRpcBufferMinimum, 0u);
        master->rpc_transport_buffer_size = kRpcBufferMinimum;
    }
    // Sent after the corrections, so that modules reacting to this event see the final settings of
    // the master.
    return service_broadcast(env, SVC_MASTER_EVT_PARAMETERS_READ);
}

// ---------------------------------------------------------------------------------------------
// Start steps

// Runs steps from start_step on until one suspends (7, with its request in *request), the chain
// ends (0) or a step fails.
TARN_RESULT master_run_steps(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request)
{
    for (;;) {
        // The index is advanced before the step runs. If step 1 suspends, start_step is already 2
        // when master_start_continue comes back here, so the suspended step is not run a second
        // time.
        const std::uint32_t index = master->start_step++;
        *request = nullptr;
        const TARN_RESULT result = master_run_start_step(env, index, queue, request);
        // This code marks the end of the chain and makes the start a success. A step must not
        // return it for a reason of its own: the remaining steps would be skipped and the start
        // reported as done.
        if (result == TARN_E_NOT_IMPLEMENTED) {
            return TARN_S_OK;
        }
        // A failure or a suspension ends the loop; other success codes go on to the next step. On
        // a suspension *request belongs to the step just run, because it was cleared before the
        // call.
        if (TARN_FAILED(result) || result == TARN_S_PENDING) {
            return result;
        }
    }
}

TARN_RESULT master_start_continue(TARN_RESULT, TARN_ENV* env, void* context,
                                  std::uintptr_t argument)
{
    // Resumes the start after a suspended step. The argument is the request of that step, whose
    // outcome decides whether the chain goes on.
    auto* master = static_cast<TARN_MASTER_DESCRIPTOR*>(context);
    auto* step_request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    TARN_RESULT result = TARN_S_OK;
    if (step_request != nullptr) {
        // The result is taken before the completion is fired, while the request is still pending
        // delivery to its owner.
        asyncreq_get_result(step_request, &result);
        asyncreq_fire_completion(env, step_request);
    }
    if (!TARN_FAILED(result)) {
        TARN_ASYNC_REQUEST* next = nullptr;
        // Uses the queue saved by master_start_instance, since the caller's stack is long gone
        // when this task runs.
        result = master_run_steps(env, master, master->start_queue, &next);
        if (result == TARN_S_PENDING) {
            // Another step suspended: this same task is put behind its request and the overall
            // request stays open. If the task cannot be added, the error falls through and
            // completes the start as failed, so that the waiter is not left hanging.
            result = service_call(env, SVC_ASYNCREQ_ADD_TASK, next, &kContinueDesc,
                                  reinterpret_cast<std::uintptr_t>(next));
            if (TARN_SUCCEEDED(result)) {
                return TARN_S_OK;
            }
        }
    }
    // The end of an asynchronous start, reached on success as well as on failure. The caller
    // learns the outcome from this request; the task's own return value is success in both cases.
    asyncreq_complete(env, master->start_request, result);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Teardown chain. Each step fires the request it receives, does its work when the executors were
// started, and hands on to the next step: behind a request that came back, else at once. Results
// are not examined: the teardown always runs to its end.

void fire_received(TARN_ENV* env, std::uintptr_t argument)
{
    // The task argument is the request the step waited for, or 0 when the previous step had none
    // or the caller started the teardown without one.
    auto* received = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    if (received != nullptr) {
        asyncreq_fire_completion(env, received);
    }
}

bool executors_started(const TARN_MASTER_DESCRIPTOR* master)
{
    // The bit is set by master_start_instance after SVC_MASTER_START_EXECUTORS succeeded. A master
    // whose start failed earlier passes through the same teardown chain without doing the work of
    // its steps.
    return (master->phase & TARN_MASTER_PHASE_EXECUTORS) != 0;
}

bool has_handler(TARN_ENV* env, TARN_SERVICE_ID id)
{
    // Starts as free, so a query that fails without writing is read as "no handler" and the call
    // is left out.
    std::uint8_t is_free = 1;
    env_service_is_free(env, id, &is_free);
    return is_free == 0;
}

// One step of the teardown while the executors may still run: the previous step's request is
// fired, then (only when the executors were started) ask leaves the request this step waits
// for, and the next step follows once it completes.
template <typename Ask>
TARN_RESULT master_teardown_step(TARN_ENV* env, void* context, std::uintptr_t argument,
                                 const TARN_TASK_DESC& next, Ask ask)
{
    auto* master = static_cast<TARN_MASTER_DESCRIPTOR*>(context);
    fire_received(env, argument);
    TARN_ASYNC_REQUEST* request = nullptr;
    if (executors_started(master)) {
        // The callback may leave the request null when there is nothing to wait for;
        // master_run_after then runs the next step directly. A result of the call is dropped, as
        // the teardown has no failure path.
        ask(master->teardown_queue, &request);
    }
    return master_run_after(env, request, next);
}

// Calls the service with the teardown's queue only when the master has a handler for it.
template <std::uint32_t Id>
void call_if_handled(TARN_ENV* env, Service<Id, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**> service,
                     TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    // SVC_MASTER_EXECUTOR_ROUND, for one, is declared by master_create_instance without a handler;
    // it does something once another part has registered one.
    if (has_handler(env, Id)) {
        service_call(env, service, queue, request);
    }
}

TARN_RESULT master_teardown_stop_cyclic(TARN_RESULT, TARN_ENV* env, void* context,
                                        std::uintptr_t argument)
{
    // First step. Its argument is the request that master_begin_teardown found in the caller's
    // *request, which is fired before the cyclic operation is stopped.
    return master_teardown_step(env, context, argument, kShutdownDesc,
                                [env](TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request) {
                                    call_if_handled(env, SVC_MASTER_STOP_FOR_TEARDOWN, queue,
                                                    request);
                                });
}

TARN_RESULT master_teardown_shutdown(TARN_RESULT, TARN_ENV* env, void* context,
                                     std::uintptr_t argument)
{
    return master_teardown_step(env, context, argument, kExecutorsDesc,
                                [env](TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request) {
                                    // A broadcast, so every module that hooked the shutdown gets
                                    // the teardown's queue and the same request slot. It comes
                                    // after the cyclic stop has completed and before the executor
                                    // round.
                                    service_broadcast(env, SVC_MASTER_EVT_SHUTDOWN, queue, request);
                                });
}

TARN_RESULT master_teardown_executors(TARN_RESULT, TARN_ENV* env, void* context,
                                      std::uintptr_t argument)
{
    return master_teardown_step(env, context, argument, kFinishDesc,
                                [env](TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request) {
                                    // Runs after the shutdown's request has come back, so what the
                                    // modules queued for their shutdown is finished before this
                                    // round is asked for.
                                    call_if_handled(env, SVC_MASTER_EXECUTOR_ROUND, queue, request);
                                });
}

TARN_RESULT master_teardown_finish(TARN_RESULT, TARN_ENV* env, void* context,
                                   std::uintptr_t argument)
{
    // The master handle goes in the creator's teardown task that runs next, in the creator
    // environment: this step runs inside the master lock, and the creator lock (which the
    // handle registry takes as well) is never entered inside a master lock, because the creator
    // enters master locks inside its own.
    auto* master = static_cast<TARN_MASTER_DESCRIPTOR*>(context);
    fire_received(env, argument);
    // Completes the request that master_begin_teardown gave to its caller. It comes last, after
    // the executor round's request was fired, because the waiter may go on to destroy the master.
    asyncreq_complete(env, master->teardown_request, TARN_S_OK);
    return TARN_S_OK;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Direct functions

TARN_MASTER_DESCRIPTOR* master_descriptor(TARN_ENV* env)
{
    void* object = nullptr;
    // Null is returned for a null environment, for a failed lookup and after
    // master_destroy_instance cleared the object. The public functions below rely on this to
    // refuse an environment without a master.
    if (env == nullptr || TARN_FAILED(env_get_user_object(env, &object))) {
        return nullptr;
    }
    return static_cast<TARN_MASTER_DESCRIPTOR*>(object);
}

TARN_RESULT master_create_instance(TARN_ENV* env, const char* name, const char* folder_name,
                                   const char* share_name)
{
    if (env == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (name == nullptr) {
        name = TARN_MASTER_DEFAULT_NAME;
    }
    // Checked before anything is allocated; it bounds the unchecked copy of the name further down.
    if (std::strlen(name) > TARN_MASTER_NAME_MAX) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Zeroed memory is relied on: the ENI texts start as null, which means not configured, and
    // phase starts with no stage reached.
    auto* master =
        static_cast<TARN_MASTER_DESCRIPTOR*>(env_alloc_zeroed(env, sizeof(TARN_MASTER_DESCRIPTOR)));
    if (master == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Up to this point nothing else refers to the block, so a failure frees it here. After it the
    // environment holds the descriptor, and the later error returns leave it attached for
    // master_destroy_instance to find and free.
    TARN_RESULT result = env_set_user_object(env, master);
    if (TARN_FAILED(result)) {
        env_free(env, master);
        return result;
    }
    master->env = env;
    // The folder texts are copied as blocks of 259 bytes, terminated.
    std::snprintf(master->folder_name, sizeof(master->folder_name), "%.258s",
                  folder_name != nullptr ? folder_name : "");
    std::snprintf(master->share_name, sizeof(master->share_name), "%.258s",
                  share_name != nullptr ? share_name : "");
    std::memcpy(master->name, name, std::strlen(name) + 1);
    // Starts with all bits set, unlike the numbers that keep the 0 of the zeroed allocation.
    master->external_cycle_time_ns = ~std::uint64_t{0};

    std::size_t count = 0;
    const InstanceService* services = instance_services(&count);
    for (std::size_t i = 0; i < count; ++i) {
        // A service has to be declared before a handler can be registered for it. When the
        // registration fails, the declaration of that one service is taken back; services from
        // earlier rounds stay as they are.
        result = env_declare_service(env, services[i].id);
        if (TARN_FAILED(result)) {
            return result;
        }
        result = env_register_handler(env, services[i].id, services[i].handler, master,
                                      TARN_PRIORITY_NORMAL);
        if (TARN_FAILED(result)) {
            env_undeclare_service(env, services[i].id);
            return result;
        }
    }
    for (TARN_SERVICE_ID id : kLifeCycleServices) {
        // These have to be declared before the four handlers below are registered, as all four
        // belong to services of this list. A failure stops the sequence and is returned with what
        // was declared so far in place.
        result = env_declare_service(env, id);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    // The descriptor is the context of this and the next three handlers. The same function and
    // context pairs have to be listed in master_destroy_instance, so a handler added here needs
    // its counterpart there.
    result = env_register_handler(env, SVC_MASTER_CREATE_EXECUTOR_ENV, master_create_executor_env,
                                  master, TARN_PRIORITY_NORMAL);
    if (TARN_SUCCEEDED(result)) {
        result =
            env_register_handler(env, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED,
                                 master_on_executor_env_created_sync, master, TARN_PRIORITY_NORMAL);
    }
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(env, SVC_MASTER_EVT_CONFIG_UNLOAD, master_on_config_unload,
                                      master, TARN_PRIORITY_NORMAL);
    }
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(env, SVC_MASTER_EVT_OPEN, master_on_open, master,
                                      TARN_PRIORITY_NORMAL);
    }
    return result;
}

TARN_RESULT master_run_chain_step(TARN_ENV* env, TARN_SERVICE_ID chain, std::uint32_t index,
                                  TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request, bool* ran)
{
    // Tells a caller that asks for it whether a handler was reached. It separates the end of the
    // chain from a step that itself returned TARN_E_NOT_IMPLEMENTED.
    if (ran != nullptr) {
        *ran = false;
    }
    if (env == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    // Reads the slot directly instead of calling the service, because a broadcast would run the
    // whole chain at once, while a start has to pause between two handlers.
    const TARN_SERVICE_SLOT& slot = env->slots[env_slot_number(chain)];
    if (slot.declared == 0 || slot.handler == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    const TARN_SERVICE_SLOT* node = &slot;
    // The slot itself holds the first handler and the others hang from its next link: index 0
    // stays on the slot, index 2 is slot.next->next. The index is a position, so adding or
    // removing a handler in front of it while a start is suspended shifts which step comes next.
    for (std::uint32_t i = 0; i < index && node != nullptr; ++i) {
        node = i == 0 ? slot.next : node->next;
    }
    if (node == nullptr || node->handler == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    if (ran != nullptr) {
        *ran = true;
    }
    using Handler = decltype(SVC_MASTER_EVT_START_STEP)::Handler;
    // The stored handler is untyped and is cast to the start step's signature, so the chain passed
    // in must belong to a service with the same queue and request parameters.
    return reinterpret_cast<Handler>(node->handler)(env, node->context, queue, request);
}

TARN_RESULT master_run_start_step(TARN_ENV* env, std::uint32_t index, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request)
{
    return master_run_chain_step(env, SVC_MASTER_EVT_START_STEP.id, index, queue, request);
}

TARN_RESULT master_run_after(TARN_ENV* env, TARN_ASYNC_REQUEST* request, const TARN_TASK_DESC& next)
{
    // The request serves twice: the next step waits for it and also receives it as its argument,
    // so that it can fire its completion.
    if (request != nullptr &&
        TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &next,
                                    reinterpret_cast<std::uintptr_t>(request)))) {
        return TARN_S_OK;
    }
    // No request, or one the next step cannot wait for: the next step runs now.
    return service_call_task(env, next.service, TARN_S_OK,
                             reinterpret_cast<std::uintptr_t>(request));
}

// Runs the start as far as it can go at once. It returns success with *request null when every
// step finished, or TARN_S_PENDING with the request that master_start_continue completes. A
// failure does not undo the stages already passed; phase records them for the teardown.
TARN_RESULT master_start_instance(TARN_ENV* env, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request)
{
    TARN_MASTER_DESCRIPTOR* master = master_descriptor(env);
    if (master == nullptr || request == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *request = nullptr;
    const char* ini_path = nullptr;
    TARN_RESULT result = service_call_upward(env, SVC_CREATOR_GET_INI_PATH, &ini_path);
    // Leaves before the lock is taken, so no unlock is needed on this path.
    if (TARN_FAILED(result)) {
        return result;
    }
    service_call(env, SVC_MASTER_LOCK);
    // Cleared for a new start; a bit is added after its stage succeeded, so phase tells how far
    // the start came.
    master->phase = 0;

    // The master's own section: its keys and every module's per-master keys.
    result = env_register_handler(env, SVC_INI_ON_ATTACH, master_read_own_parameters, master,
                                  TARN_PRIORITY_NORMAL);
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(env, SVC_INI_ON_PARSED, master_check_own_parameters, master,
                                      TARN_PRIORITY_NORMAL);
    }
    if (TARN_SUCCEEDED(result)) {
        // The load raises the two events hooked above, attach before parsed, for the section named
        // after this master. Because the hooks use the descriptor, the lock is held across the
        // load.
        result = service_call_upward(env, SVC_INI_LOAD, ini_path,
                                     static_cast<const char*>(master->name));
    }
    // Both hooks are removed whatever the result, even when one was not registered. Left in place,
    // a later load seen by this environment would reset the master's settings.
    env_unregister_handler(env, SVC_INI_ON_ATTACH, master_read_own_parameters, master);
    env_unregister_handler(env, SVC_INI_ON_PARSED, master_check_own_parameters, master);

    if (TARN_SUCCEEDED(result)) {
        // The open event lets modules, and master_on_open here, set themselves up; the late event
        // follows when all of them succeeded, so its handlers can build on what the first round
        // prepared.
        result = service_broadcast(env, SVC_MASTER_EVT_OPEN);
    }
    if (TARN_SUCCEEDED(result)) {
        master->phase |= TARN_MASTER_PHASE_OPEN;
        result = service_broadcast(env, SVC_MASTER_EVT_OPEN_LATE);
    }
    if (TARN_SUCCEEDED(result)) {
        master->phase |= TARN_MASTER_PHASE_OPEN_LATE;
        result = service_call(env, SVC_MASTER_START_EXECUTORS);
    }
    if (TARN_SUCCEEDED(result)) {
        master->phase |= TARN_MASTER_PHASE_EXECUTORS;
        // Set back to the head of the chain, since an earlier start left the index behind its last
        // step.
        master->start_step = 0;
        TARN_ASYNC_REQUEST* step_request = nullptr;
        result = master_run_steps(env, master, queue, &step_request);
        if (result == TARN_S_PENDING) {
            // Stored before the task is created, because master_start_continue reads the queue
            // from the descriptor.
            master->start_queue = queue;
            // Creates the overall start request, kept in the descriptor so that the continuation
            // can complete it, and puts the first continuation behind the suspended step. On
            // failure the caller gets the error and a null *request.
            result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, &step_request, &kContinueDesc,
                                  reinterpret_cast<std::uintptr_t>(step_request),
                                  &master->start_request);
            if (TARN_SUCCEEDED(result)) {
                *request = master->start_request;
                result = TARN_S_PENDING;
            }
        }
    }
    // Every path after the lock was taken arrives here, which is why the stages above test result
    // instead of returning early.
    service_call(env, SVC_MASTER_UNLOCK);
    return result;
}

TARN_RESULT master_begin_teardown(TARN_ENV* env, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request)
{
    // Queues the teardown and returns without waiting for it. On entry *request has to be null or
    // a request to be fired by the first step, so it must not be left uninitialised.
    TARN_MASTER_DESCRIPTOR* master = master_descriptor(env);
    if (master == nullptr || request == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The steps run inside the master lock too, so holding it here keeps the chain from reaching
    // its end before teardown_request has been stored.
    const TarnMasterLockGuard lock(env);
    master->teardown_queue = queue;
    // Read before the call, which replaces *request with the request of the whole teardown.
    const std::uintptr_t previous = reinterpret_cast<std::uintptr_t>(*request);
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request,
                                            &kStopCyclicDesc, previous, &master->teardown_request);
    // Success is reported as pending even for a master whose executors were not started; the end
    // of the chain is seen on the request.
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

TARN_RESULT master_destroy_instance(TARN_ENV* env)
{
    if (env == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Fetched first, as the descriptor is still needed after the events. A missing one skips the
    // cleanup of the block below, but the events are sent and the environment is destroyed all the
    // same.
    TARN_MASTER_DESCRIPTOR* master = master_descriptor(env);
    // Never left here: the lock's own destruction handler leaves and deletes it.
    service_call(env, SVC_MASTER_LOCK);
    // Both events go out while the descriptor and its services still exist, because their handlers
    // may use them. Closing comes first, the release of per-master resources after it.
    service_broadcast(env, SVC_MASTER_EVT_CLOSE);
    service_broadcast(env, SVC_MASTER_EVT_ENV_DESTROYED);
    if (master != nullptr) {
        env_unregister_handler(env, SVC_MASTER_CREATE_EXECUTOR_ENV, master_create_executor_env,
                               master);
        env_unregister_handler(env, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED,
                               master_on_executor_env_created_sync, master);
        env_unregister_handler(env, SVC_MASTER_EVT_CONFIG_UNLOAD, master_on_config_unload, master);
        env_unregister_handler(env, SVC_MASTER_EVT_OPEN, master_on_open, master);
        // Registered by master_on_open and not at creation, so it may be absent when the start did
        // not get as far as the open event.
        env_unregister_handler(env, SVC_XML_EVT_ELEMENT_TEXT, master_on_xml_element_text, master);
        std::size_t count = 0;
        const InstanceService* services = instance_services(&count);
        for (std::size_t i = 0; i < count; ++i) {
            // Handlers go before the declaration they hang on, the reverse of
            // master_create_instance.
            env_unregister_handler(env, services[i].id, services[i].handler, master);
            env_undeclare_service(env, services[i].id);
        }
        for (TARN_SERVICE_ID id : kLifeCycleServices) {
            env_undeclare_service(env, id);
        }
        // Still set when the configuration was not unloaded before the destruction; after an
        // unload both are null.
        env_free(env, master->eni_master_name);
        env_free(env, master->eni_crc);
        // Cleared before the block is freed, so that master_descriptor answers null instead of a
        // dangling pointer for the rest of the environment's life.
        env_set_user_object(env, nullptr);
        env_free(env, master);
    }
    // Comes last, because the calls above, including the frees, go through this environment.
    return env_destroy(env);
}

TARN_RESULT master_module_entry(TARN_ENV* env, void*)
{
    // Records the module's table first, then lets the master lock and the ready part record
    // theirs. The first failure ends the sequence and is returned, without taking back what was
    // already recorded.
    const TARN_RESULT result =
        registrar_record_table(env, TARN_MODULE_MASTER, kRegistrations, std::size(kRegistrations));
    if (TARN_FAILED(result)) {
        return result;
    }
    const TARN_RESULT locked = master_lock_register(env);
    if (TARN_FAILED(locked)) {
        return locked;
    }
    return master_ready_register(env);
}
