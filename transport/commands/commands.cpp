// Commands, command lists and the frame layout of the frame scheduler: the records and their
// pools in every master and executor environment, the services that make and fill them, and the
// building and filling of a list's frame in a chain of driver buffers.
#include "transport/commands/commands.h"

#include "base/ethercat_wire.h"
#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/pool/pool.h"

#include <cstring>
#include <iterator>

namespace {

// The handlers are declared ahead of their definitions because the registration tables below take
// them as template arguments. A change to a handler's parameters has to be made here as well as at
// the definition.
TARN_RESULT commands_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT commands_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                             std::uint32_t classes, std::uint32_t unused);
TARN_RESULT commands_on_master_destroyed(TARN_ENV* env, void* context);
TARN_RESULT commands_on_executor_destroyed(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT command_create(TARN_ENV* env, void* context, std::uint32_t address,
                           TARN_COMMAND_TYPE type, std::uint32_t data_length,
                           TARN_COMMAND** command);
TARN_RESULT command_init(TARN_ENV* env, void* context, TARN_COMMAND* command, std::uint32_t address,
                         TARN_COMMAND_TYPE type, std::uint32_t data_length);
TARN_RESULT command_set_header_buffer(TARN_ENV* env, void* context, TARN_COMMAND* command,
                                      std::uint8_t* buffer);
TARN_RESULT command_set_read_buffer(TARN_ENV* env, void* context, TARN_COMMAND* command,
                                    std::uint8_t* buffer);
TARN_RESULT command_set_wkc_buffer(TARN_ENV* env, void* context, TARN_COMMAND* command,
                                   std::uint16_t* buffer);
TARN_RESULT command_set_completion(TARN_ENV* env, void* context, TARN_COMMAND* command,
                                   TARN_COMMAND_CALLBACK callback, void* callback_context);
TARN_RESULT command_set_header_source(TARN_ENV* env, void* context, TARN_COMMAND* command,
                                      const std::uint8_t* source);
TARN_RESULT command_set_write_buffer(TARN_ENV* env, void* context, TARN_COMMAND* command,
                                     const std::uint8_t* source);
TARN_RESULT command_set_wkc_source(TARN_ENV* env, void* context, TARN_COMMAND* command,
                                   const std::uint16_t* source);
TARN_RESULT command_set_prepare(TARN_ENV* env, void* context, TARN_COMMAND* command,
                                TARN_COMMAND_CALLBACK callback, void* callback_context);
TARN_RESULT command_set_mode(TARN_ENV* env, void* context, TARN_COMMAND* command,
                             std::uint32_t retries);
TARN_RESULT command_free(TARN_ENV* env, void* context, TARN_COMMAND* command);
TARN_RESULT list_create(TARN_ENV* env, void* context, TARN_COMMAND_LIST** list);
TARN_RESULT list_free(TARN_ENV* env, void* context, TARN_COMMAND_LIST* list);
TARN_RESULT list_add(TARN_ENV* env, void* context, TARN_COMMAND_LIST* list, TARN_COMMAND* command);
TARN_RESULT list_add_array(TARN_ENV* env, void* context, TARN_COMMAND_LIST* list,
                           TARN_COMMAND* const* commands, std::uint32_t count);
TARN_RESULT list_set_owner(TARN_ENV* env, void* context, TARN_COMMAND_LIST* list,
                           std::uint32_t owner);
TARN_RESULT transfer_get_owner(TARN_ENV* env, void* context, const TARN_TRANSFER* transfer,
                               std::uint32_t* owner);
TARN_RESULT list_set_header_buffer(TARN_ENV* env, void* context, TARN_COMMAND_LIST* list,
                                   std::uint8_t* buffer);
TARN_RESULT list_set_answer_callback(TARN_ENV* env, void* context, TARN_COMMAND_LIST* list,
                                     TARN_FRAME_CALLBACK callback, void* callback_context);
TARN_RESULT list_set_header_source(TARN_ENV* env, void* context, TARN_COMMAND_LIST* list,
                                   const std::uint8_t* source);
TARN_RESULT list_set_frame_callback(TARN_ENV* env, void* context, TARN_COMMAND_LIST* list,
                                    TARN_FRAME_CALLBACK callback, void* callback_context);
TARN_RESULT get_frame_limits(TARN_ENV* env, void* context, std::uint32_t* max_frame_size,
                             std::uint32_t* max_data_length);
TARN_RESULT commands_on_frame_fill(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                                   TARN_FRAME_BUFFER* first, std::uint32_t channel);

// The root environment is left out on purpose: its module context is the library setting, not a
// scheduler state, so the command and list services would have nothing to work on there.
constexpr TARN_ENV_KIND_MASK kScheduled = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_EXECUTORS;

// What module 0x10 records for its commands and lists: the state with every master and executor
// environment, the services there, and the fill of every frame on the RT executor.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, commands_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, commands_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, commands_on_master_destroyed>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EXECUTOR_ON_ENV_DESTROYED, commands_on_executor_destroyed>(
        TARN_ENV_KIND_EXECUTORS),
    registrar_implement<SVC_SCHEDULER_COMMAND_CREATE, command_create>(kScheduled),
    registrar_implement<SVC_SCHEDULER_COMMAND_INIT, command_init>(kScheduled),
    registrar_implement<SVC_SCHEDULER_COMMAND_SET_HEADER_BUFFER, command_set_header_buffer>(
        kScheduled),
    registrar_implement<SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, command_set_read_buffer>(kScheduled),
    registrar_implement<SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, command_set_wkc_buffer>(kScheduled),
    registrar_implement<SVC_SCHEDULER_COMMAND_SET_COMPLETION, command_set_completion>(kScheduled),
    registrar_implement<SVC_SCHEDULER_COMMAND_SET_HEADER_SOURCE, command_set_header_source>(
        kScheduled),
    registrar_implement<SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, command_set_write_buffer>(
        kScheduled),
    registrar_implement<SVC_SCHEDULER_COMMAND_SET_WKC_SOURCE, command_set_wkc_source>(kScheduled),
    registrar_implement<SVC_SCHEDULER_COMMAND_SET_PREPARE, command_set_prepare>(kScheduled),
    registrar_implement<SVC_SCHEDULER_COMMAND_SET_MODE, command_set_mode>(kScheduled),
    registrar_implement<SVC_SCHEDULER_COMMAND_FREE, command_free>(kScheduled),
    registrar_implement<SVC_SCHEDULER_LIST_CREATE, list_create>(kScheduled),
    registrar_implement<SVC_SCHEDULER_LIST_FREE, list_free>(kScheduled),
    registrar_implement<SVC_SCHEDULER_LIST_ADD, list_add>(kScheduled),
    registrar_implement<SVC_SCHEDULER_LIST_ADD_ARRAY, list_add_array>(kScheduled),
    registrar_implement<SVC_SCHEDULER_LIST_SET_OWNER, list_set_owner>(kScheduled),
    registrar_implement<SVC_SCHEDULER_TRANSFER_GET_OWNER, transfer_get_owner>(kScheduled),
    registrar_implement<SVC_SCHEDULER_LIST_SET_HEADER_BUFFER, list_set_header_buffer>(kScheduled),
    registrar_implement<SVC_SCHEDULER_LIST_SET_ANSWER_CALLBACK, list_set_answer_callback>(
        kScheduled),
    registrar_implement<SVC_SCHEDULER_LIST_SET_HEADER_SOURCE, list_set_header_source>(kScheduled),
    registrar_implement<SVC_SCHEDULER_LIST_SET_FRAME_CALLBACK, list_set_frame_callback>(kScheduled),
    registrar_implement<SVC_SCHEDULER_GET_FRAME_LIMITS, get_frame_limits>(kScheduled),
    registrar_hook<SVC_ROUTER_FRAME_FILL, commands_on_frame_fill>(TARN_ENV_KIND_RT),
};

// These four are defined near the end, where the unnamed namespace is opened again, since they
// call commands_record_build, which in turn needs the table above.
TARN_RESULT library_on_ini_attach(TARN_ENV* env, void* context);
TARN_RESULT library_on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT library_hw_on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT library_on_teardown(TARN_ENV* env, void* context);

// What the two module entries record at once: the library setting that chooses the build, and
// the choice itself once every module has registered.
constexpr TARN_MODULE_REGISTRATION kRootRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_INI_ATTACH, library_on_ini_attach>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_MODULES_REGISTERED, library_on_modules_registered>(
        TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_TEARDOWN, library_on_teardown>(TARN_ENV_KIND_ROOT),
};
// This table goes in under the same module as the one above, so its hook is handed the context
// that commands_module_entry set and reads the same setting.
constexpr TARN_MODULE_REGISTRATION kHwRootRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_MODULES_REGISTERED, library_hw_on_modules_registered>(
        TARN_ENV_KIND_ROOT),
};

// The top bit of the class mask given with a new executor environment. state_create tests it to
// choose between pools of fixed size and pools that grow.
constexpr std::uint32_t kExecutorClassRt = 0x80000000u;
// A single datagram of the hardware send scheduler: bare, and the last buffer of its frame and of
// its channel's send list.
constexpr std::uint32_t kSingleDatagramFlags =
    TARN_FRAME_FLAG_BARE_DATAGRAM | TARN_FRAME_FLAG_END_OF_LIST | TARN_FRAME_FLAG_END_OF_FRAME;

// ---- the state of one environment -------------------------------------------------------------

void state_free(TARN_ENV* env, TARN_SCHEDULER_STATE* state)
{
    // Null is an ordinary case: scheduler_state_of gives null for a context that belongs to
    // another environment, and the destroy hooks pass that on unchecked.
    if (state == nullptr) {
        return;
    }
    // This comes before the pools go, while the elements that the transfers may still hold remain
    // valid memory. It also runs for a state that state_create had to give up half made, so it
    // meets states whose later fields are still zero.
    transfers_state_free(env, state);
    // The state was allocated zeroed, so a pool that was never made is null here and is skipped.
    // That lets state_create use this function whichever of its steps failed. A new pool has to be
    // added to this list, or it outlives its state.
    for (TARN_ELEMENT_POOL** pool :
         {&state->command_pool, &state->list_pool, &state->transfer_pool}) {
        if (*pool != nullptr) {
            elempool_destroy(env, pool);
        }
    }
    env_free(env, state);
}

// Makes the state of an environment and sets it as the module's context there. The RT
// environment's pools are taken whole now, so that the frame path never allocates; the others
// grow on demand.
TARN_RESULT state_create(TARN_ENV* env, std::uint32_t classes, TARN_SCHEDULER_STATE** out)
{
    // Zeroed memory matters to state_free, which tells the pools that exist from those that do not
    // by their null pointers.
    auto* state =
        static_cast<TARN_SCHEDULER_STATE*>(env_alloc_zeroed(env, sizeof(TARN_SCHEDULER_STATE)));
    if (state == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // The back pointer is the proof of ownership: scheduler_state_of compares it with the calling
    // environment and turns down a state seen through a copied context.
    state->env = env;
    state->executor_classes = classes;
    // The settings from here on are only starting values. For an executor environment,
    // commands_on_executor_env_created copies the master's over them once this function has
    // returned.
    state->max_frame_size = TARN_FRAME_DEFAULT_MAX_SIZE;
    state->max_frame_size_in_effect = TARN_FRAME_DEFAULT_MAX_SIZE;
    state->default_queueing_timeout = TARN_SCHEDULER_DEFAULT_QUEUEING_TIMEOUT_NS;
    state->default_transferring_timeout = TARN_SCHEDULER_MIN_TRANSFERRING_TIMEOUT_NS;
    state->budget = TARN_SCHEDULER_NO_BUDGET_LIMIT;
    state->once_per_cycle = 1;
    state->all_at_once = 1;
    state->queueing_cycles = 4;
    state->transferring_cycles = 2;
    state->retries = 3;
    state->adjust_window_power = 12;
    state->adjust_gain_power = 3;

    const bool rt = (classes & kExecutorClassRt) != 0;
    // One maximum serves all three pools. In the RT environment it is both the number taken at
    // once and the ceiling, so a command, list or transfer beyond it is refused instead of
    // allocated in the middle of a cycle.
    const std::uint32_t maximum = rt ? TARN_SCHEDULER_RT_POOL_SIZE : TARN_ELEMENT_POOL_NO_LIMIT;
    const std::uint32_t flags = rt ? TARN_ELEMENT_POOL_PREALLOCATE : 0;
    TARN_RESULT result =
        elempool_create(env, &state->command_pool, maximum, sizeof(TARN_COMMAND), flags);
    // Each step runs only if the one before it succeeded, so the first error is the one that is
    // returned.
    if (TARN_SUCCEEDED(result)) {
        result = elempool_create(env, &state->list_pool, maximum, sizeof(TARN_COMMAND_LIST), flags);
    }
    if (TARN_SUCCEEDED(result)) {
        // Transfers keep their request across re-use: they are reset field by field.
        result = elempool_create(env, &state->transfer_pool, maximum, sizeof(TARN_TRANSFER),
                                 flags | TARN_ELEMENT_POOL_NO_ZERO);
    }
    if (TARN_SUCCEEDED(result)) {
        // The state is published last. No service in this environment can find it before all three
        // pools exist, and a failure here can still free it without leaving a context that points
        // to it.
        result = service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SCHEDULER, state);
    }
    if (TARN_FAILED(result)) {
        state_free(env, state);
    } else if (out != nullptr) {
        *out = state;
    }
    return result;
}

// The module's context in the root environment carries the library setting: a zeroed state
// record that no environment owns, so that a child environment that still sees it copied takes
// it for no state of its own.
bool library_hardware(void* context)
{
    // A missing context counts as the software choice. Only the exact value 1 selects the hardware
    // scheduler; any other value read from the setting leaves it off.
    const auto* library = static_cast<const TARN_SCHEDULER_STATE*>(context);
    return library != nullptr && library->hardware == 1;
}

// The context here is the root's library record, not a state of the new master. It is read for the
// hardware choice alone, which is copied into the new state as 0 or 1, so that later code in the
// master needs no way back to the root.
TARN_RESULT commands_on_env_created(TARN_ENV*, void* context, TARN_ENV* master)
{
    TARN_SCHEDULER_STATE* made = nullptr;
    const TARN_RESULT result = state_create(master, 0, &made);
    if (TARN_SUCCEEDED(result)) {
        made->hardware = library_hardware(context) ? 1 : 0;
    }
    return result;
}

// An executor environment's state starts with the master's packing settings.
TARN_RESULT commands_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                             std::uint32_t classes, std::uint32_t)
{
    // The hook runs in the master environment: env and context are the master's, while the state
    // is made in the executor's environment. The class mask decides how the executor's pools are
    // set up.
    TARN_SCHEDULER_STATE* made = nullptr;
    const TARN_RESULT result = state_create(executor, classes, &made);
    const TARN_SCHEDULER_STATE* master = scheduler_state_of(env, context);
    // Without a master state the executor keeps the defaults from state_create, and its hardware
    // flag stays 0 from the zeroed allocation.
    if (TARN_SUCCEEDED(result) && master != nullptr) {
        scheduler_copy_settings(made, master);
        // The build choice is copied separately from the packing settings, because
        // commands_on_frame_fill reads it from the executor's own state.
        made->hardware = master->hardware;
    }
    return result;
}

// If the context is not this environment's own, scheduler_state_of gives null and nothing is
// freed, so a state is freed only in the environment it was made for. The context is then cleared,
// so that a later service call finds null and not freed memory.
TARN_RESULT commands_on_master_destroyed(TARN_ENV* env, void* context)
{
    state_free(env, scheduler_state_of(env, context));
    service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SCHEDULER, nullptr);
    return TARN_S_OK;
}

// In this hook env is the executor environment that is going away, so the master's steps apply to
// it unchanged. The master passed as the last argument is not touched.
TARN_RESULT commands_on_executor_destroyed(TARN_ENV* env, void* context, TARN_ENV*)
{
    return commands_on_master_destroyed(env, context);
}

// ---- commands ---------------------------------------------------------------------------------

TARN_RESULT command_create(TARN_ENV* env, void* context, std::uint32_t address,
                           TARN_COMMAND_TYPE type, std::uint32_t data_length,
                           TARN_COMMAND** command)
{
    // A context inherited from another environment yields null here, so a command is taken only
    // from the pool of the environment that asks for it.
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    if (state == nullptr || state->command_pool == nullptr || command == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    void* element = nullptr;
    TARN_RESULT result = elempool_get(env, state->command_pool, &element, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* made = static_cast<TARN_COMMAND*>(element);
    // Initialising can fail on the data length. The element then goes straight back to the pool
    // and the caller's pointer is left as it was.
    result = command_init(env, context, made, address, type, data_length);
    if (TARN_FAILED(result)) {
        elempool_put(env, state->command_pool, made);
        return result;
    }
    *command = made;
    return TARN_S_OK;
}

// Works on a command from the pool and on one the caller holds itself, and needs no scheduler
// state. Only size, address and type are written: callbacks, buffers and sources keep what they
// held, so a record of the caller's must start out in a known condition.
TARN_RESULT command_init(TARN_ENV*, void*, TARN_COMMAND* command, std::uint32_t address,
                         TARN_COMMAND_TYPE type, std::uint32_t data_length)
{
    // Checked before anything is written, so a refused call leaves the command unchanged, and the
    // addition below cannot wrap.
    if (data_length > TARN_COMMAND_MAX_DATA_LENGTH) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The size counts the whole datagram, not just its data. An EtherCAT datagram has a 10 byte
    // header and a 2 byte working counter, so 4 data bytes make a size of 16. Frame packing, data
    // offsets and the place of the counter are all worked out from this number.
    command->size = data_length + TARN_DATAGRAM_OVERHEAD_BYTES;
    command->address = address;
    command->command_type = type;
    return TARN_S_OK;
}

// Like the other setters, this one stores the pointer and copies nothing. The buffer stays the
// caller's and has to live as long as the command may be in use. The command itself must be valid,
// as it is not checked.
TARN_RESULT command_set_header_buffer(TARN_ENV*, void*, TARN_COMMAND* command, std::uint8_t* buffer)
{
    command->header_destination = buffer;
    return TARN_S_OK;
}

TARN_RESULT command_set_read_buffer(TARN_ENV*, void*, TARN_COMMAND* command, std::uint8_t* buffer)
{
    command->read_destination = buffer;
    return TARN_S_OK;
}

TARN_RESULT command_set_wkc_buffer(TARN_ENV*, void*, TARN_COMMAND* command, std::uint16_t* buffer)
{
    command->wkc_destination = buffer;
    return TARN_S_OK;
}

// The callback and its context are stored as a pair, and a second call replaces both.
TARN_RESULT command_set_completion(TARN_ENV*, void*, TARN_COMMAND* command,
                                   TARN_COMMAND_CALLBACK callback, void* callback_context)
{
    command->completion = callback;
    command->completion_context = callback_context;
    return TARN_S_OK;
}

// The source is read when the frame is filled, not now, so the caller may change its bytes until
// then. fill_datagram takes the whole header from it except the index byte; type, address, length
// and the bit for a following datagram must therefore suit the command's place in its list.
TARN_RESULT command_set_header_source(TARN_ENV*, void*, TARN_COMMAND* command,
                                      const std::uint8_t* source)
{
    command->header_source = source;
    return TARN_S_OK;
}

// No length is passed: fill_datagram copies as many bytes as the command's data area holds, so the
// source must be at least the data length given to command_init.
TARN_RESULT command_set_write_buffer(TARN_ENV*, void*, TARN_COMMAND* command,
                                     const std::uint8_t* source)
{
    command->write_source = source;
    return TARN_S_OK;
}

// Gives the working counter a starting value other than the 0 that write_datagram puts there. It
// is read at fill time, once for each time the command is armed.
TARN_RESULT command_set_wkc_source(TARN_ENV*, void*, TARN_COMMAND* command,
                                   const std::uint16_t* source)
{
    command->wkc_source = source;
    return TARN_S_OK;
}

// The callback gets a pointer to the datagram's data area and writes straight into the outgoing
// frame. It runs at every fill, armed or not, which suits data that changes with each cycle.
TARN_RESULT command_set_prepare(TARN_ENV*, void*, TARN_COMMAND* command,
                                TARN_COMMAND_CALLBACK callback, void* callback_context)
{
    command->prepare = callback;
    command->prepare_context = callback_context;
    return TARN_S_OK;
}

// The one thing set here is the number of retries held by the command itself.
TARN_RESULT command_set_mode(TARN_ENV*, void*, TARN_COMMAND* command, std::uint32_t retries)
{
    command->retry_count = retries;
    return TARN_S_OK;
}

// The command must have come from command_create in this same environment, since it goes into this
// environment's pool. Lists are not searched for it: their entries hold a plain pointer, so a
// command may be freed only when no list that names it will be used again.
TARN_RESULT command_free(TARN_ENV* env, void* context, TARN_COMMAND* command)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    if (state == nullptr || state->command_pool == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return elempool_put(env, state->command_pool, command);
}

// ---- lists ------------------------------------------------------------------------------------

TARN_RESULT list_create(TARN_ENV* env, void* context, TARN_COMMAND_LIST** list)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    if (state == nullptr || state->list_pool == nullptr || list == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    void* element = nullptr;
    const TARN_RESULT result = elempool_get(env, state->list_pool, &element, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* made = static_cast<TARN_COMMAND_LIST*>(element);
    // The kind is what tells a list from a single command once it hangs on a transfer.
    // commands_on_frame_fill fills nothing for a transfer whose record is not marked this way.
    made->kind = TARN_COMMAND_KIND_LIST;
    // An empty list already counts its frame header, so the size is the length of the frame at
    // every stage of filling the list.
    made->size = TARN_FRAME_HEADER_BYTES;
    *list = made;
    return TARN_S_OK;
}

// A member entry that has a request belongs to a queued transfer that the software build merged
// into the list: firing its completion releases that transfer. Every other entry is the list's.
TARN_RESULT list_free(TARN_ENV* env, void* context, TARN_COMMAND_LIST* list)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    if (state == nullptr || state->list_pool == nullptr || state->transfer_pool == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_TRANSFER* member = list->members;
    // The members are taken off the list before any completion fires, so code that runs from a
    // completion and looks at this list finds it empty rather than half released.
    list->members = nullptr;
    while (member != nullptr) {
        // The link is read first, because after the entry is given back or its completion has
        // fired, it may be in use for something else.
        TARN_TRANSFER* next = member->link;
        if (member->request_handle != nullptr) {
            asyncreq_fire_completion(env, member->request_handle);
        } else {
            elempool_put(env, state->transfer_pool, member);
        }
        member = next;
    }
    // Only the entries and the list record are released. The commands the entries carried are not
    // freed here and stay with whoever made them.
    return elempool_put(env, state->list_pool, list);
}

TARN_RESULT list_add(TARN_ENV* env, void* context, TARN_COMMAND_LIST* list, TARN_COMMAND* command)
{
    // The address of the parameter serves as an array of one. It need not outlive the call, since
    // list_add_array copies the command pointer into the entry.
    return list_add_array(env, context, list, &command, 1);
}

TARN_RESULT list_add_array(TARN_ENV* env, void* context, TARN_COMMAND_LIST* list,
                           TARN_COMMAND* const* commands, std::uint32_t count)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    if (state == nullptr || state->transfer_pool == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Only the commands of this call are summed: a list grown over several calls is checked
    // when it is queued.
    const std::uint32_t limit = state->max_frame_size - TARN_FRAME_HEADER_BYTES;
    // The new entries are first collected in a chain of their own. The list is touched only after
    // all of them have been made, so a call that fails leaves the list and its size as they were.
    std::uint32_t sum = 0;
    TARN_TRANSFER* first = nullptr;
    TARN_TRANSFER* last = nullptr;
    TARN_RESULT result = TARN_S_OK;
    for (std::uint32_t i = 0; i < count; ++i) {
        // With room for 1,500 bytes, for example, commands of 1,000 and 600 bytes pass at 1,000
        // and fail at 1,600. The entry already made for the first goes back to the pool, and
        // neither command is added.
        sum += commands[i]->size;
        if (sum > limit) {
            result = TARN_E_FRAME_TOO_LONG;
            break;
        }
        void* element = nullptr;
        result = elempool_get(env, state->transfer_pool, &element, nullptr);
        if (TARN_FAILED(result)) {
            break;
        }
        auto* entry = static_cast<TARN_TRANSFER*>(element);
        // The transfer pool does not clear its elements and scheduler_transfer_reset keeps both
        // request fields, so an entry could carry the request of an earlier use. They are cleared
        // first, because list_free takes an entry with a request handle for a queued transfer and
        // would fire its completion.
        entry->request_record = nullptr;
        entry->request_handle = nullptr;
        scheduler_transfer_reset(entry);
        // The reset has just set both timeouts to none, so the defaults of this environment have
        // to follow it.
        entry->queueing_timeout = state->default_queueing_timeout;
        entry->transferring_timeout = state->default_transferring_timeout;
        entry->carried = commands[i];
        (last == nullptr ? first : last->link) = entry;
        last = entry;
    }
    if (TARN_FAILED(result)) {
        while (first != nullptr) {
            TARN_TRANSFER* next = first->link;
            elempool_put(env, state->transfer_pool, first);
            first = next;
        }
        return result;
    }
    // A count of zero is accepted and changes nothing.
    if (first == nullptr) {
        return TARN_S_OK;
    }
    if (list->members == nullptr) {
        list->members = first;
        // Set afresh rather than added to, which gives the same result as long as an empty list
        // has the size of a bare header.
        list->size = TARN_FRAME_HEADER_BYTES + sum;
    } else {
        // New entries go to the end, because the order of the members is the order of the
        // datagrams in the frame. The walk takes longer as the list grows, so list_add_array with
        // many commands is cheaper than many single calls.
        TARN_TRANSFER* tail = list->members;
        while (tail->link != nullptr) {
            tail = tail->link;
        }
        tail->link = first;
        list->size += sum;
    }
    return TARN_S_OK;
}

// The tag is only kept for the caller; transfer_get_owner reads it back through the transfer that
// carries the list.
TARN_RESULT list_set_owner(TARN_ENV*, void*, TARN_COMMAND_LIST* list, std::uint32_t owner)
{
    list->owner_tag = owner;
    return TARN_S_OK;
}

TARN_RESULT transfer_get_owner(TARN_ENV*, void*, const TARN_TRANSFER* transfer,
                               std::uint32_t* owner)
{
    // The transfer is expected to carry a list: what it carries is read as one, without a look at
    // its kind.
    if (transfer == nullptr || owner == nullptr || transfer->carried == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *owner = static_cast<const TARN_COMMAND_LIST*>(transfer->carried)->owner_tag;
    return TARN_S_OK;
}

TARN_RESULT list_set_header_buffer(TARN_ENV*, void*, TARN_COMMAND_LIST* list, std::uint8_t* buffer)
{
    list->header_destination = buffer;
    return TARN_S_OK;
}

TARN_RESULT list_set_answer_callback(TARN_ENV*, void*, TARN_COMMAND_LIST* list,
                                     TARN_FRAME_CALLBACK callback, void* callback_context)
{
    list->answer = callback;
    list->answer_context = callback_context;
    return TARN_S_OK;
}

// Unlike a command's sources, which are copied once per arming, this header is copied into the
// frame at every fill, so the source has to stay valid as long as the list is sent.
TARN_RESULT list_set_header_source(TARN_ENV*, void*, TARN_COMMAND_LIST* list,
                                   const std::uint8_t* source)
{
    list->header_source = source;
    return TARN_S_OK;
}

TARN_RESULT list_set_frame_callback(TARN_ENV*, void*, TARN_COMMAND_LIST* list,
                                    TARN_FRAME_CALLBACK callback, void* callback_context)
{
    list->frame = callback;
    list->frame_context = callback_context;
    return TARN_S_OK;
}

TARN_RESULT get_frame_limits(TARN_ENV* env, void* context, std::uint32_t* max_frame_size,
                             std::uint32_t* max_data_length)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    // An environment without a state of its own still gets an answer, based on the default frame
    // size.
    const std::uint32_t size =
        state != nullptr ? state->max_frame_size : TARN_FRAME_DEFAULT_MAX_SIZE;
    if (max_frame_size != nullptr) {
        *max_frame_size = size;
    }
    // This is the most data one command can carry when it is alone in the frame: both the frame
    // header and its own datagram overhead are taken off. Either output pointer may be null if the
    // caller does not want that value.
    if (max_data_length != nullptr) {
        *max_data_length = size - TARN_FRAME_HEADER_BYTES - TARN_DATAGRAM_OVERHEAD_BYTES;
    }
    return TARN_S_OK;
}

// ---- frames -----------------------------------------------------------------------------------

TARN_COMMAND* member_command(const TARN_TRANSFER* member)
{
    // Valid only for the entries of a list, whose carried pointer list_add_array set to a command.
    // The transfer that is queued for the list itself carries the list.
    return static_cast<TARN_COMMAND*>(member->carried);
}

// The datagram header of a command at `datagram`, data area zeroed, working counter 0. The data
// is the command's to fill; what it leaves (all of a read's) goes out as zeros, never as the bytes
// an earlier frame left in the buffer, and a slave that does not answer hands zeros back.
void write_datagram(std::uint8_t* datagram, const TARN_COMMAND* command, bool more_follows)
{
    // For a command of size 16 this gives a data length of 4: the header fills bytes 0 to 9, the
    // zeros go to bytes 10 to 13 and the working counter to bytes 14 and 15.
    const auto data_length =
        static_cast<std::uint16_t>(command->size - TARN_DATAGRAM_OVERHEAD_BYTES);
    tarn::base::write_datagram_header(datagram, command->command_type, command->address,
                                      data_length, more_follows);
    std::memset(datagram + tarn::base::DATAGRAM_HEADER_SIZE, 0, data_length);
    tarn::base::store_u16(datagram + command->size - tarn::base::WORKING_COUNTER_SIZE, 0);
}

// The prepare callback at every fill; the sources once per dispatch, while the command is armed.
void fill_datagram(TARN_ENV* env, TARN_COMMAND* command, std::uint8_t* datagram,
                   std::uint32_t channel)
{
    std::uint8_t* data = datagram + tarn::base::DATAGRAM_HEADER_SIZE;
    // The callback comes before the sources, so when a command is armed and also has a write
    // source, the source overwrites what the callback put into the data area.
    if (command->prepare != nullptr) {
        command->prepare(env, command->prepare_context, data, channel, 0);
    }
    if (command->armed == 0) {
        return;
    }
    // Disarmed before the copies, so if the same frame is filled again without a new dispatch, the
    // header, data and counter sources are not read a second time and only the prepare callback
    // runs.
    command->armed = 0;
    if (command->header_source != nullptr) {
        // The index byte is the router's: it numbers the frame, and the answer is found by it.
        const std::uint8_t index = datagram[tarn::base::DATAGRAM_INDEX_OFFSET];
        std::memcpy(datagram, command->header_source, tarn::base::DATAGRAM_HEADER_SIZE);
        datagram[tarn::base::DATAGRAM_INDEX_OFFSET] = index;
    }
    if (command->write_source != nullptr) {
        std::memcpy(data, command->write_source, command->size - TARN_DATAGRAM_OVERHEAD_BYTES);
    }
    if (command->wkc_source != nullptr) {
        std::memcpy(datagram + command->size - tarn::base::WORKING_COUNTER_SIZE,
                    command->wkc_source, tarn::base::WORKING_COUNTER_SIZE);
    }
}

// After a failure while building: the chain goes back, a route the scheduler made is freed.
TARN_RESULT build_failed(TARN_ENV* env, TARN_TRANSFER* transfer, TARN_FRAME_BUFFER* chain,
                         TARN_RESULT result)
{
    // The buffers are given back through the route they came from, so this has to happen before
    // the route is freed. The head of the chain is enough to hand over all buffers linked so far.
    if (chain != nullptr) {
        service_call(env, SVC_ROUTER_ROUTE_RELEASE_BUFFER, transfer->route, chain);
    }
    // A route kind of 0 marks a route that is not the scheduler's to free. The pointer is cleared
    // after freeing so that a later attempt makes a new route through
    // scheduler_transfer_get_buffer.
    if (transfer->route_kind != 0 && transfer->route != nullptr) {
        service_call(env, SVC_ROUTER_ROUTE_FREE, transfer->route);
        transfer->route = nullptr;
    }
    return result;
}

// A router that does not resolve routes (none in the RT environment) leaves them as they are.
TARN_RESULT resolve_route(TARN_ENV* env, TARN_ROUTE* route)
{
    const TARN_RESULT result = service_call(env, SVC_ROUTER_ROUTE_RESOLVE, route);
    return result == TARN_E_NOT_IMPLEMENTED ? TARN_S_OK : result;
}

} // namespace

// Every service goes through this check instead of casting the context itself. The root's library
// record has a null env and so is never taken for a state, whichever environment asks.
TARN_SCHEDULER_STATE* scheduler_state_of(TARN_ENV* env, void* context)
{
    auto* state = static_cast<TARN_SCHEDULER_STATE*>(context);
    return state != nullptr && state->env == env ? state : nullptr;
}

// Puts a transfer back to its starting values while keeping the request it was made with and its
// serial. Everything not named below becomes zero or null, including the link, so a transfer must
// be off any chain before it is reset.
void scheduler_transfer_reset(TARN_TRANSFER* transfer)
{
    TARN_ASYNC_REQUEST* record = transfer->request_record;
    TARN_ASYNC_REQUEST* handle = transfer->request_handle;
    const std::uint32_t serial = transfer->serial;
    *transfer = TARN_TRANSFER{};
    transfer->request_record = record;
    transfer->request_handle = handle;
    transfer->serial = serial;
    transfer->priority = TARN_TRANSFER_DEFAULT_PRIORITY;
    transfer->queueing_timeout = TARN_TRANSFER_NO_TIMEOUT;
    transfer->queueing_deadline = TARN_TRANSFER_NO_TIMEOUT;
    transfer->transferring_timeout = TARN_TRANSFER_NO_TIMEOUT;
    transfer->transferring_deadline = TARN_TRANSFER_NO_TIMEOUT;
    transfer->route_kind = TARN_TRANSFER_DEFAULT_ROUTE_KIND;
    // The result starts as a failure, so a transfer that ends without anyone setting a result does
    // not look successful.
    transfer->result = TARN_E_FRAME_GENERAL;
}

TARN_RESULT scheduler_transfer_get_buffer(TARN_ENV* env, TARN_TRANSFER* transfer,
                                          std::uint32_t flags, TARN_FRAME_BUFFER** buffer)
{
    // A transfer keeps its route between calls, so all buffers of one frame come from the same
    // route and the route is made only for the first of them.
    if (transfer->route == nullptr) {
        TARN_ROUTE* route = nullptr;
        TARN_RESULT result =
            service_call(env, SVC_ROUTER_ROUTE_CREATE_KIND, transfer->route_kind, &route);
        if (TARN_FAILED(result)) {
            return result;
        }
        // Stored before the route is resolved, so that if resolving fails, build_failed finds the
        // route in the transfer and can free it.
        transfer->route = route;
        // Buffers come from the adapter of the route's first usable entry: a new route's
        // entries learn their adapters from the channel table first.
        result = resolve_route(env, route);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    *buffer = nullptr;
    const TARN_RESULT result =
        service_call(env, SVC_ROUTER_ROUTE_GET_BUFFER, transfer->route, flags, buffer);
    // The pointer was cleared before the call, so null here means that the router reported success
    // without giving a buffer. Turning this into an error spares the callers a check of their own.
    if (TARN_SUCCEEDED(result) && *buffer == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    return result;
}

TARN_RESULT commands_build_frame(TARN_ENV* env, TARN_TRANSFER* transfer)
{
    // The frame already exists, as with a datagram from commands_write_single_datagram, so nothing
    // is built and the same buffer goes to the router again.
    if (transfer->frame_buffer != nullptr) {
        return service_call(env, SVC_ROUTER_TRANSMIT, transfer->route, transfer,
                            transfer->frame_buffer);
    }
    const auto* list = static_cast<const TARN_COMMAND_LIST*>(transfer->carried);
    TARN_FRAME_BUFFER* first = nullptr;
    // A route of the caller's takes the channels' suspension as it is now.
    if (transfer->route != nullptr) {
        const TARN_RESULT resolved = resolve_route(env, transfer->route);
        if (TARN_FAILED(resolved)) {
            return build_failed(env, transfer, nullptr, resolved);
        }
    }
    TARN_RESULT result = scheduler_transfer_get_buffer(env, transfer, 0, &first);
    if (TARN_FAILED(result)) {
        return build_failed(env, transfer, nullptr, result);
    }
    // The header must fit into the first buffer. The check also keeps the subtraction of length
    // from capacity in the loop from wrapping below zero, as both are unsigned.
    if (first->capacity < TARN_FRAME_HEADER_BYTES) {
        return build_failed(env, transfer, first, TARN_E_BUILD_FRAME);
    }
    // The length field covers the datagrams of the whole list, even when they are spread over
    // several buffers. Only the first buffer has a frame header.
    tarn::base::write_frame_header(
        first->data, static_cast<std::uint16_t>(list->size - TARN_FRAME_HEADER_BYTES));
    first->length = TARN_FRAME_HEADER_BYTES;

    TARN_FRAME_BUFFER* current = first;
    // This pass lays out headers, zeroed data and counters only. The commands' callbacks and
    // sources come in later, when the router asks for the frame to be filled and
    // commands_fill_frame walks the same list.
    for (const TARN_TRANSFER* member = list->members; member != nullptr; member = member->link) {
        const TARN_COMMAND* command = member_command(member);
        // A datagram is never split between buffers: one that does not fit the rest of this
        // buffer starts at the beginning of the next.
        if (command->size > current->capacity - current->length) {
            TARN_FRAME_BUFFER* next = nullptr;
            result = scheduler_transfer_get_buffer(env, transfer, 0, &next);
            if (TARN_FAILED(result)) {
                return build_failed(env, transfer, first, result);
            }
            // The new buffer is linked before its size is checked, so that if it is too small,
            // build_failed returns it together with the rest of the chain.
            current->next = next;
            current = next;
            current->length = 0;
            if (command->size > current->capacity) {
                return build_failed(env, transfer, first, TARN_E_BUILD_FRAME);
            }
        }
        // Every datagram but the last announces another one, and this holds across a change of
        // buffer too, since it depends on the list and not on the buffer.
        write_datagram(current->data + current->length, command, member->link != nullptr);
        // The length ends exactly after the last datagram placed in this buffer.
        // commands_fill_frame relies on that to see where the list moves on to the next buffer.
        current->length += command->size;
    }
    result = service_call(env, SVC_ROUTER_TRANSMIT, transfer->route, transfer, first);
    // If the router refuses the frame, the chain is still here to be released, and so is a route
    // the scheduler made.
    if (TARN_FAILED(result)) {
        return build_failed(env, transfer, first, result);
    }
    return TARN_S_OK;
}

TARN_RESULT commands_write_single_datagram(TARN_ENV* env, TARN_TRANSFER* transfer)
{
    auto* command = static_cast<TARN_COMMAND*>(transfer->carried);
    TARN_FRAME_BUFFER* buffer = nullptr;
    const TARN_RESULT result =
        scheduler_transfer_get_buffer(env, transfer, kSingleDatagramFlags, &buffer);
    if (TARN_FAILED(result)) {
        return build_failed(env, transfer, nullptr, result);
    }
    // The datagram goes behind whatever the buffer already counts as used, so only the remaining
    // room matters.
    if (command->size > buffer->capacity - buffer->length) {
        return build_failed(env, transfer, buffer, TARN_E_BUILD_FRAME);
    }
    std::uint8_t* datagram = buffer->data + buffer->length;
    // No datagram follows, as this one makes up the whole frame.
    write_datagram(datagram, command, false);
    buffer->length += command->size;
    // The command is armed right here, so that the fill on the next line also copies its sources.
    // The data is therefore taken at this moment and not when the datagram is sent.
    command->armed = 1;
    fill_datagram(env, command, datagram, 0);
    // Recorded only after everything has worked. From here on, commands_build_frame skips building
    // and transmits this buffer.
    transfer->frame_buffer = buffer;
    return TARN_S_OK;
}

TARN_RESULT commands_fill_frame(TARN_ENV* env, TARN_TRANSFER* transfer, TARN_FRAME_BUFFER* first,
                                std::uint32_t channel)
{
    const auto* list = static_cast<const TARN_COMMAND_LIST*>(transfer->carried);
    // The frame callback sees the buffers before the list's header source and the commands are
    // applied, so these overwrite whatever it wrote in the same places.
    if (list->frame != nullptr) {
        list->frame(env, list->frame_context, first, channel, 0);
    }
    if (list->header_source != nullptr) {
        std::memcpy(first->data, list->header_source, TARN_FRAME_HEADER_BYTES);
    }
    TARN_FRAME_BUFFER* current = first;
    std::uint32_t position = TARN_FRAME_HEADER_BYTES;
    for (const TARN_TRANSFER* member = list->members; member != nullptr; member = member->link) {
        TARN_COMMAND* command = member_command(member);
        // The buffer's used length shows where building moved on. If the header and a 16 byte
        // datagram fill the first buffer's length, a second datagram of 32 bytes reaches past it,
        // so it is looked for at position 0 of the next buffer. This holds only while the list has
        // the same members as when its frame was built.
        if (position + command->size > current->length) {
            // The chain ends before the list does: it is not this list's frame.
            if (current->next == nullptr) {
                return TARN_E_FRAME_INTERNAL_DATA;
            }
            current = current->next;
            position = 0;
        }
        fill_datagram(env, command, current->data + position, channel);
        position += command->size;
    }
    return TARN_S_OK;
}

namespace {

TARN_RESULT library_on_ini_attach(TARN_ENV* env, void* context)
{
    auto* library = static_cast<TARN_SCHEDULER_STATE*>(context);
    if (library == nullptr) {
        return TARN_S_OK;
    }
    // Off is set before the setting is attached, and the result of the attach call is not used: if
    // the setting is absent or cannot be attached, the software build is chosen.
    library->hardware = 0;
    // The INI service is given the address of the flag, so the library record must stay in place
    // while settings are being read. It is freed only at teardown.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "master.hwscheduler.enable",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&library->hardware),
                        std::uint32_t{1});
    return TARN_S_OK;
}

// This hook and the hardware one test the same flag in opposite senses, so where both are recorded
// exactly one of them records a build. They run after the settings have been attached, when the
// choice is final.
TARN_RESULT library_on_modules_registered(TARN_ENV* env, void* context)
{
    return library_hardware(context) ? TARN_S_OK : commands_record_build(env, false);
}

TARN_RESULT library_hw_on_modules_registered(TARN_ENV* env, void* context)
{
    return library_hardware(context) ? commands_record_build(env, true) : TARN_S_OK;
}

TARN_RESULT library_on_teardown(TARN_ENV* env, void* context)
{
    // The context is cleared before the record is freed, so nothing can reach the freed memory
    // through it. Without a context there is nothing to release.
    if (context != nullptr) {
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SCHEDULER,
                     TARN_MODULE_CONTEXT{nullptr});
        env_free(env, context);
    }
    return TARN_S_OK;
}

// Only frames of lists are filled; a transfer that carries a single command was written whole
// (hardware send scheduler) or merged into a list (software build) before it left.
TARN_RESULT commands_on_frame_fill(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                                   TARN_FRAME_BUFFER* first, std::uint32_t channel)
{
    const TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    // The null checks are part of the condition because the transfer is written to just below.
    // Without a state of its own, or in the software build, the environment leaves the transfer's
    // buffer fields alone.
    if (state != nullptr && state->hardware != 0 && transfer != nullptr && first != nullptr) {
        // The driver hands the answer back in these very buffers: they find the transfer again.
        transfer->frame_buffer = first;
        transfer->buffer_with_driver = 1;
    }
    // What the transfer carries is cast to a command only to read its kind. This relies on
    // commands and lists keeping that field at the same place in their records.
    if (transfer == nullptr || first == nullptr || transfer->carried == nullptr ||
        static_cast<const TARN_COMMAND*>(transfer->carried)->kind != TARN_COMMAND_KIND_LIST) {
        return TARN_S_OK;
    }
    return commands_fill_frame(env, transfer, first, channel);
}

} // namespace

// Records the commands and lists, then the transfers, then the scheduler of the chosen build, and
// stops at the first failure. Steps already recorded are not undone here; the error goes back to
// the caller.
TARN_RESULT commands_record_build(TARN_ENV* env, bool hardware)
{
    TARN_RESULT result = registrar_record_table(env, TARN_MODULE_SCHEDULER, kRegistrations,
                                                std::size(kRegistrations));
    if (TARN_FAILED(result)) {
        return result;
    }
    result = transfers_record(env);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = scheduler_record(env, hardware);
    // The hardware part is recorded on top of the common scheduler and only if that succeeded.
    return TARN_FAILED(result) || !hardware ? result : scheduler_hw_record(env);
}

TARN_RESULT commands_module_entry(TARN_ENV* env, void*)
{
    // This record borrows the state type only to hold the library setting. It gets no pools and
    // its env stays null, which is why library_on_teardown frees it directly and not through
    // state_free.
    auto* library =
        static_cast<TARN_SCHEDULER_STATE*>(env_alloc_zeroed(env, sizeof(TARN_SCHEDULER_STATE)));
    if (library == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // The context is set before the hooks are recorded, since library_on_ini_attach quietly does
    // nothing without one and the setting would then never be read.
    TARN_RESULT result = service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SCHEDULER,
                                      TARN_MODULE_CONTEXT{library});
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_table(env, TARN_MODULE_SCHEDULER, kRootRegistrations,
                                        std::size(kRootRegistrations));
    }
    if (TARN_FAILED(result)) {
        // Undone in the same order as at teardown: the context first, then the memory.
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SCHEDULER,
                     TARN_MODULE_CONTEXT{nullptr});
        env_free(env, library);
    }
    return result;
}

// Makes no context of its own: its hook depends on the record from commands_module_entry, and
// without that record it reads the choice as software and records nothing.
TARN_RESULT scheduler_hw_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_SCHEDULER, kHwRootRegistrations,
                                  std::size(kHwRootRegistrations));
}
