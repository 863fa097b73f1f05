// The network driver module (0x0F): the library's packet-driver binding, the adapters each master
// opens with their claims at the resource manager, the services through which the router and the
// frame scheduler reach the driver, and the adapter lists behind the exports.
#include "transport/netdrv/netdrv.h"

#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/queue.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/config/masterconfig_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler.h"
#include "runtime/pool/pool.h"
#include "runtime/tasks/master_name.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "runtime/threads/threads.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

TARN_RESULT netdrv_on_ini_attach(TARN_ENV* env, void* context);
TARN_RESULT netdrv_on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT netdrv_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT netdrv_on_stopping(TARN_ENV* env, void* context);
TARN_RESULT netdrv_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                           std::uint32_t classes, std::uint32_t key);
TARN_RESULT netdrv_on_master_close(TARN_ENV* env, void* context);
TARN_RESULT netdrv_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request);
TARN_RESULT netdrv_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                               TARN_ASYNC_REQUEST** request);
TARN_PKTDRV_RESULT netdrv_on_frames(void* context, TARN_PKTDRV_ADAPTER_HANDLE handle,
                                    TARN_FRAME_BUFFER* chain);
TARN_RESULT netdrv_receive_close(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT netdrv_receive_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT netdrv_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT netdrv_poll_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT netdrv_is_available(TARN_ENV* env, void* context, std::uint32_t driver,
                                std::uint8_t* available);
TARN_RESULT netdrv_get_adapter_list(TARN_ENV* env, void* context, char* buffer, std::uint32_t* size,
                                    std::uint32_t* count);
TARN_RESULT netdrv_get_adapter_list_w(TARN_ENV* env, void* context, char16_t* buffer,
                                      std::uint32_t* size, std::uint32_t* count);
TARN_RESULT netdrv_get_adapter_names(TARN_ENV* env, void* context, const char16_t* const** names,
                                     std::uint16_t* count);
TARN_RESULT netdrv_open_adapter(TARN_ENV* env, void* context, const char* name,
                                std::uint32_t* handle);
TARN_RESULT netdrv_open_adapter_w(TARN_ENV* env, void* context, const char16_t* name,
                                  std::uint32_t* handle);
TARN_RESULT netdrv_find_adapter(TARN_ENV* env, void* context, const char* name,
                                std::uint32_t* handle);
TARN_RESULT netdrv_find_adapter_w(TARN_ENV* env, void* context, const char16_t* name,
                                  std::uint32_t* handle);
TARN_RESULT netdrv_control5(TARN_ENV* env, void* context, std::int32_t adapter, std::uint32_t a,
                            std::uint32_t b, std::uint32_t c, std::uint32_t d);
TARN_RESULT netdrv_close_adapter(TARN_ENV* env, void* context, std::uint32_t handle);
TARN_RESULT netdrv_get_open_names(TARN_ENV* env, void* context, char* buffer, std::uint32_t size);
TARN_RESULT netdrv_get_buffer(TARN_ENV* env, void* context, std::uint32_t handle,
                              TARN_FRAME_BUFFER** buffer, std::uint32_t flags);
TARN_RESULT netdrv_release_buffers(TARN_ENV* env, void* context, std::uint32_t handle,
                                   TARN_FRAME_BUFFER* chain);
TARN_RESULT netdrv_control6(TARN_ENV* env, void* context, std::uint32_t handle, std::uint32_t code,
                            const void* input, std::uint32_t input_size, void* output,
                            std::uint32_t* output_size);
TARN_RESULT netdrv_deliver(TARN_ENV* env, void* context, std::uint32_t handle,
                           TARN_FRAME_BUFFER* frame);
TARN_RESULT netdrv_send(TARN_ENV* env, void* context, std::uint32_t handle,
                        TARN_FRAME_BUFFER* chain);
TARN_RESULT netdrv_poll(TARN_ENV* env, void* context, std::uint32_t handle,
                        TARN_FRAME_BUFFER** chain);

constexpr TARN_ENV_KIND_MASK kRootAndMaster = TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER;
constexpr std::uint32_t kRtOrSynq = TARN_ENV_KIND_RT | TARN_ENV_KIND_SYNQ;

// The texts of the module's events.
constexpr TarnEventText kTexts[] = {
    {0x400F0001, "Max received task updated: driver 0x%08X, channel %u, new max value %u"},
    {0x100F0002, "Timer creation for secondary mode failed: error 0x%04X"},
};

// What module 0x0F records: the library's hooks and lists in the root, the adapters of a master
// in its environment, the frame path in the RT executor's.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_INI_ATTACH, netdrv_on_ini_attach>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_MODULES_REGISTERED, netdrv_on_modules_registered>(
        TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, netdrv_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_STOPPING, netdrv_on_stopping>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, netdrv_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_START_STEP, netdrv_on_start_step>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, netdrv_on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CLOSE, netdrv_on_master_close>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, netdrv_on_env_destroyed>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(kRootAndMaster),
    registrar_implement<SVC_NETDRV_IS_AVAILABLE, netdrv_is_available>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_NETDRV_GET_ADAPTER_LIST, netdrv_get_adapter_list>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_NETDRV_GET_ADAPTER_LIST_W, netdrv_get_adapter_list_w>(
        TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_NETDRV_GET_ADAPTER_NAMES, netdrv_get_adapter_names>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_NETDRV_OPEN_ADAPTER, netdrv_open_adapter>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_NETDRV_OPEN_ADAPTER_W, netdrv_open_adapter_w>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_NETDRV_FIND_ADAPTER, netdrv_find_adapter>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_NETDRV_GET_OPEN_NAMES, netdrv_get_open_names>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_NETDRV_FIND_ADAPTER_W, netdrv_find_adapter_w>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_NETDRV_CONTROL5, netdrv_control5>(TARN_ENV_KIND_MASTER),
    registrar_declare<SVC_NETDRV_CLOSE_ADAPTER>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_NETDRV_CLOSE_ADAPTER, netdrv_close_adapter>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_NETDRV_GET_BUFFER, netdrv_get_buffer>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_NETDRV_RELEASE_BUFFERS, netdrv_release_buffers>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_NETDRV_CONTROL6, netdrv_control6>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_NETDRV_DELIVER, netdrv_deliver>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_NETDRV_RECEIVE_TASK, netdrv_receive_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_NETDRV_POLL_TASK, netdrv_poll_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_NETDRV_RECEIVE_CLOSE, netdrv_receive_close>(TARN_ENV_KIND_MASTER),
    registrar_declare<SVC_NETDRV_FRAME_RECEIVED>(TARN_ENV_KIND_RT),
    registrar_declare<SVC_NETDRV_SEND>(TARN_ENV_KIND_RT),
    registrar_declare<SVC_NETDRV_POLL>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_NETDRV_SEND, netdrv_send>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_NETDRV_POLL, netdrv_poll>(TARN_ENV_KIND_RT),
};

static_assert((kRootAndMaster & TARN_ENV_KIND_RT) == 0);

// The receive task: on the RT executor, ahead of the ordinary work there, so that the chains
// waiting when the master's executors stop are all handed on before the RT environment goes.
constexpr TARN_TASK_DESC kReceiveDesc = {TARN_EXECUTOR_RT, 0x3F00, 0, SVC_NETDRV_RECEIVE_TASK.id};
static_assert(kReceiveDesc.priority > TARN_TASK_PRIORITY_NORMAL);
// The RT executor's own receive, at the receive task's priority; one copy queued at a time.
constexpr TARN_TASK_DESC kPollDesc = {TARN_EXECUTOR_RT, 0x3F00,
                                      TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                      SVC_NETDRV_POLL_TASK.id};
constexpr TARN_TASK_DESC kReceiveCloseDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                              SVC_NETDRV_RECEIVE_CLOSE.id};

// ---- contexts ---------------------------------------------------------------------------------

// A master environment starts with a copy of the root's module contexts: a handler there tells
// its own state from the library's by the environment it opens with.
TARN_NETDRV_STATE* master_state(TARN_ENV* env, void* context)
{
    auto* state = static_cast<TARN_NETDRV_STATE*>(context);
    return state != nullptr && state->env == env ? state : nullptr;
}

TARN_NETDRV_ROOT* root_state(TARN_ENV* env, void* context)
{
    auto* root = static_cast<TARN_NETDRV_ROOT*>(context);
    return root != nullptr && root->env == env ? root : nullptr;
}

// ---- names ------------------------------------------------------------------------------------

// The UTF-8 form of a name checked against the longest one a claim carries. 0x8015 for none,
// 0x8002 for a name that is empty, not UTF-8 or too long: it is refused, never cut.
TARN_RESULT claim_of_narrow(const char* name, char16_t* wide, char* claim)
{
    if (name == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > TARN_NETDRV_MAX_NAME_BYTES || !pktdrv_widen_name(name, wide)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::memcpy(claim, TARN_NETDRV_CLAIM_PREFIX, sizeof(TARN_NETDRV_CLAIM_PREFIX) - 1);
    std::memcpy(claim + sizeof(TARN_NETDRV_CLAIM_PREFIX) - 1, name, length + 1);
    return TARN_S_OK;
}

// The same for a UTF-16 name, which the claim carries as UTF-8. A lone surrogate cannot be said
// in UTF-8: such a name is refused rather than claimed under a name that is not its own.
TARN_RESULT claim_of_wide(const char16_t* name, char16_t* wide, char* claim)
{
    if (name == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::size_t length = 0;
    while (name[length] != 0) {
        if (length + 1 >= TARN_PKTDRV_NAME_SIZE) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        ++length;
    }
    char narrow[TARN_NETDRV_MAX_NAME_BYTES + 1];
    const std::size_t needed = pktdrv_narrow_name(name, length, narrow, sizeof(narrow));
    if (length == 0 || needed > sizeof(narrow)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    char16_t round_trip[TARN_PKTDRV_NAME_SIZE];
    if (!pktdrv_widen_name(narrow, round_trip) ||
        std::memcmp(round_trip, name, (length + 1) * sizeof(char16_t)) != 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::memcpy(wide, name, (length + 1) * sizeof(char16_t));
    return claim_of_narrow(narrow, wide, claim);
}

bool same_name(const char16_t* a, const char16_t* b)
{
    std::size_t i = 0;
    for (; a[i] != 0 && a[i] == b[i]; ++i) {
    }
    return a[i] == b[i];
}

// ---- the library ------------------------------------------------------------------------------

TARN_RESULT netdrv_on_ini_attach(TARN_ENV* env, void* context)
{
    TARN_NETDRV_ROOT* root = root_state(env, context);
    if (root == nullptr) {
        return TARN_S_OK;
    }
    root->recv_pool_size = TARN_NETDRV_RECV_POOL_SIZE_DEFAULT;
    std::strcpy(root->drv_config, TARN_NETDRV_DRV_CONFIG_DEFAULT);
    // A key that cannot be attached keeps its default.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, TARN_NETDRV_RECV_POOL_SIZE_KEY,
                        TARN_INI_TYPE_INT32, &root->recv_pool_size,
                        static_cast<std::uint32_t>(sizeof(root->recv_pool_size)));
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, TARN_NETDRV_DRV_CONFIG_KEY,
                        TARN_INI_TYPE_STRING, root->drv_config,
                        static_cast<std::uint32_t>(sizeof(root->drv_config)));
    return TARN_S_OK;
}

TARN_RESULT netdrv_on_modules_registered(TARN_ENV* env, void* context)
{
    TARN_NETDRV_ROOT* root = root_state(env, context);
    if (root == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    root->drv_config[sizeof(root->drv_config) - 1] = '\0';
    return pktdrv_load(&root->binding, root->drv_config);
}

TARN_RESULT netdrv_on_stopping(TARN_ENV* env, void* context)
{
    TARN_NETDRV_ROOT* root = root_state(env, context);
    if (root == nullptr) {
        return TARN_S_OK;
    }
    if (root->binding != nullptr) {
        pktdrv_release(root->binding);
        root->binding = nullptr;
    }
    while (TARN_NETDRV_NAMES* answer = root->answers) {
        root->answers = answer->older;
        env_free(env, answer);
    }
    if (root->work != nullptr) {
        env_free(env, root->work);
    }
    if (root->names_lock != nullptr) {
        TarnDeleteCriticalSection(root->names_lock);
    }
    service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_NETDRV,
                 TARN_MODULE_CONTEXT{nullptr});
    env_free(env, root);
    return TARN_S_OK;
}

// Driver 0 is the packet driver; it can be used when the library holds its binding. The driver
// is named by its number, so nothing the caller hands in is ever called.
TARN_RESULT netdrv_is_available(TARN_ENV* env, void* context, std::uint32_t driver,
                                std::uint8_t* available)
{
    if (available == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (driver != 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const TARN_NETDRV_ROOT* root = root_state(env, context);
    *available = root != nullptr && root->binding != nullptr ? 1 : 0;
    return TARN_S_OK;
}

TARN_RESULT netdrv_get_adapter_list(TARN_ENV* env, void* context, char* buffer, std::uint32_t* size,
                                    std::uint32_t* count)
{
    TARN_NETDRV_ROOT* root = root_state(env, context);
    if (size == nullptr || count == nullptr || (buffer == nullptr && *size != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    if (root == nullptr || root->binding == nullptr) {
        return TARN_E_DRIVER_LOAD;
    }
    return pktdrv_get_adapter_list(root->binding, buffer, size, count);
}

TARN_RESULT netdrv_get_adapter_list_w(TARN_ENV* env, void* context, char16_t* buffer,
                                      std::uint32_t* size, std::uint32_t* count)
{
    TARN_NETDRV_ROOT* root = root_state(env, context);
    if (size == nullptr || count == nullptr || (buffer == nullptr && *size != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    if (root == nullptr || root->binding == nullptr) {
        return TARN_E_DRIVER_LOAD;
    }
    return pktdrv_get_adapter_list_w(root->binding, buffer, size, count);
}

// Asks the driver for its names into the work buffer, growing it to what the driver needs.
TARN_RESULT fetch_names(TARN_NETDRV_ROOT* root, std::uint32_t* bytes, std::uint32_t* count)
{
    TARN_ENV* env = root->env;
    if (root->work == nullptr) {
        root->work = static_cast<char16_t*>(env_alloc_zeroed(env, TARN_NETDRV_NAMES_FIRST_SIZE));
        if (root->work == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        root->work_capacity = TARN_NETDRV_NAMES_FIRST_SIZE;
    }
    for (;;) {
        std::uint32_t size = root->work_capacity;
        *count = 0;
        const TARN_RESULT result =
            pktdrv_get_adapter_list_w(root->binding, root->work, &size, count);
        if (result != TARN_E_BUFFER_LIMIT) {
            *bytes = size;
            return result;
        }
        // Twice what the driver asked for, so that a list that grows a little meanwhile fits.
        const std::uint32_t grown = size * 2;
        if (grown <= root->work_capacity) {
            return TARN_E_BUFFER_LIMIT;
        }
        auto* larger = static_cast<char16_t*>(env_alloc_zeroed(env, grown));
        if (larger == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        env_free(env, root->work);
        root->work = larger;
        root->work_capacity = grown;
    }
}

// One answer from the names in the work buffer: the pointer array and a copy of the names in one
// block, the names split at their terminators.
TARN_NETDRV_NAMES* make_answer(TARN_NETDRV_ROOT* root, std::uint32_t bytes, std::uint32_t count)
{
    const std::size_t units = bytes / sizeof(char16_t);
    const std::size_t size = sizeof(TARN_NETDRV_NAMES) + count * sizeof(const char16_t*) +
                             (units + 1) * sizeof(char16_t);
    auto* answer = static_cast<TARN_NETDRV_NAMES*>(env_alloc_zeroed(root->env, size));
    if (answer == nullptr) {
        return nullptr;
    }
    answer->count = static_cast<std::uint16_t>(count);
    answer->bytes = bytes;
    answer->pointers = reinterpret_cast<const char16_t**>(answer + 1);
    answer->names = reinterpret_cast<char16_t*>(answer->pointers + count);
    std::memcpy(answer->names, root->work, units * sizeof(char16_t));
    answer->names[units] = 0;
    const char16_t* next = answer->names;
    const char16_t* end = answer->names + units;
    for (std::uint32_t i = 0; i < count; ++i) {
        answer->pointers[i] = next;
        while (next < end && *next != 0) {
            ++next;
        }
        if (next < end) {
            ++next;
        }
    }
    return answer;
}

// Every answer stays valid until the library stops: a new one is made only when the driver's
// list has changed, so repeated calls cost no memory.
TARN_RESULT netdrv_get_adapter_names(TARN_ENV* env, void* context, const char16_t* const** names,
                                     std::uint16_t* count)
{
    TARN_NETDRV_ROOT* root = root_state(env, context);
    if (names == nullptr || count == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (root == nullptr || root->binding == nullptr || root->names_lock == nullptr) {
        return TARN_E_DRIVER_LOAD;
    }
    TarnCriticalSectionGuard guard(root->names_lock);
    std::uint32_t bytes = 0;
    std::uint32_t found = 0;
    const TARN_RESULT result = fetch_names(root, &bytes, &found);
    if (TARN_FAILED(result)) {
        return result;
    }
    found &= 0xFFFF;
    TARN_NETDRV_NAMES* answer = root->answers;
    if (answer == nullptr || answer->count != found || answer->bytes != bytes ||
        std::memcmp(answer->names, root->work, bytes) != 0) {
        answer = make_answer(root, bytes, found);
        if (answer == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        answer->older = root->answers;
        root->answers = answer;
    }
    *names = answer->pointers;
    *count = answer->count;
    return TARN_S_OK;
}

// ---- a master ---------------------------------------------------------------------------------

void close_all_adapters(TARN_NETDRV_STATE* state)
{
    while (state->adapters != nullptr) {
        const std::uint32_t handle = state->adapters->handle;
        service_broadcast(state->env, SVC_NETDRV_CLOSE_ADAPTER, handle);
        // A hook chain without this module's hook must not leave the adapter behind.
        if (state->adapters != nullptr && state->adapters->handle == handle) {
            netdrv_close_adapter(state->env, state, handle);
        }
    }
}

void receive_free(TARN_NETDRV_STATE* state);
void receive_stop(TARN_NETDRV_STATE* state);
bool receive_open(TARN_NETDRV_STATE* state);

void state_free(TARN_NETDRV_STATE* state)
{
    TARN_ENV* env = state->env;
    receive_stop(state);
    close_all_adapters(state);
    receive_free(state);
    if (state->adapter_pool != nullptr) {
        elempool_destroy(env, &state->adapter_pool);
    }
    if (state->binding != nullptr) {
        pktdrv_release(state->binding);
    }
    service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_NETDRV,
                 TARN_MODULE_CONTEXT{nullptr});
    if (state->names_lock != nullptr) {
        TarnDeleteCriticalSection(state->names_lock);
    }
    env_free(env, state);
}

TARN_RESULT netdrv_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master)
{
    TARN_NETDRV_ROOT* root = root_state(env, context);
    auto* state =
        static_cast<TARN_NETDRV_STATE*>(env_alloc_zeroed(master, sizeof(TARN_NETDRV_STATE)));
    if (state == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    state->env = master;
    state->root = root;
    state->binding = root != nullptr ? root->binding : nullptr;
    TarnInitializeCriticalSection(&state->names_lock, "TARN_NETDRV_NAMES");
    TARN_RESULT result =
        state->names_lock == nullptr
            ? TARN_E_NO_MEMORY
            : service_call(master, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_NETDRV, state);
    if (TARN_FAILED(result)) {
        if (state->names_lock != nullptr) {
            TarnDeleteCriticalSection(state->names_lock);
        }
        env_free(master, state);
        return result;
    }
    result = elempool_create(master, &state->adapter_pool, TARN_ELEMENT_POOL_NO_LIMIT,
                             sizeof(TARN_NETDRV_ADAPTER), 0);
    if (TARN_SUCCEEDED(result)) {
        // Shares the library's binding, or loads one of its own when the library has none.
        result = pktdrv_load(&state->binding,
                             root != nullptr ? root->drv_config : TARN_NETDRV_DRV_CONFIG_DEFAULT);
    }
    if (TARN_FAILED(result)) {
        state->binding = nullptr;
        state_free(state);
    }
    return result;
}

// The claims carry the names in UTF-8 behind their prefix.
void publish_open_names(TARN_NETDRV_STATE* state)
{
    char names[sizeof(state->open_names)] = "";
    std::size_t used = 0;
    for (const TARN_NETDRV_ADAPTER* a = state->adapters; a != nullptr; a = a->next) {
        const int written =
            std::snprintf(names + used, sizeof(names) - used, "%s%s", used == 0 ? "" : ", ",
                          a->claim + sizeof(TARN_NETDRV_CLAIM_PREFIX) - 1);
        if (written < 0 || used + static_cast<std::size_t>(written) >= sizeof(names)) {
            break;
        }
        used += static_cast<std::size_t>(written);
    }
    if (state->names_lock != nullptr) {
        const TarnCriticalSectionGuard guard(state->names_lock);
        std::memcpy(state->open_names, names, sizeof(names));
    }
}

TARN_RESULT netdrv_get_open_names(TARN_ENV*, void* context, char* buffer, std::uint32_t size)
{
    if (buffer == nullptr || size == 0) {
        return TARN_E_INVALID_POINTER;
    }
    buffer[0] = '\0';
    // Reached upward, the environment is the caller's; the context is the master's record.
    auto* state = static_cast<TARN_NETDRV_STATE*>(context);
    if (state == nullptr || state->names_lock == nullptr) {
        return TARN_S_OK;
    }
    const TarnCriticalSectionGuard guard(state->names_lock);
    std::snprintf(buffer, size, "%s", state->open_names);
    return TARN_S_OK;
}

TARN_RESULT netdrv_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                           std::uint32_t classes, std::uint32_t)
{
    TARN_NETDRV_STATE* state = master_state(env, context);
    if (state == nullptr || (classes & kRtOrSynq) == 0) {
        return TARN_S_OK;
    }
    if ((classes & TARN_ENV_KIND_RT) != 0) {
        state->rt_env = executor;
    }
    return service_call(executor, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_NETDRV,
                        state->binding);
}

// ---- the receive path -------------------------------------------------------------------------
//
// The driver's thread hands each received chain to the RT executor through one of the master's
// receive entries: it takes a free entry, fills it and posts the entry's task node; the RT thread
// delivers the chain frame by frame, releases it and puts the entry back with a fresh node.
// Nothing is allocated on the way. The callback does all of that inside the receive gate, and the
// gate closes with the master's shutdown, before its executors stop: from then on chains are
// refused to the driver, which takes them back, and the receive tasks posted before are ahead of
// the executors' last round in the RT queue, so each of them runs while the RT environment lives.

// The flag is written under the gate, so that no chain is handed on once it is down; a look at
// it alone takes no lock (the RT executor's poll task makes one per wake): what it sees may turn
// the moment after, with the gate as without it.
bool receive_open(TARN_NETDRV_STATE* state)
{
    if (state->receive_gate == nullptr) {
        return false;
    }
    return std::atomic_ref<bool>(state->receiving).load(std::memory_order_acquire);
}

void set_receiving(TARN_NETDRV_STATE* state, bool on)
{
    TarnCriticalSectionGuard gate(state->receive_gate);
    std::atomic_ref<bool>(state->receiving).store(on, std::memory_order_release);
}

void unwatch_adapter(TARN_NETDRV_STATE* state, TARN_NETDRV_ADAPTER* adapter);

// The RT executor's wait stops posting the poll task too: a descriptor left watched would stay
// readable with nobody to empty it.
void receive_stop(TARN_NETDRV_STATE* state)
{
    if (state->receive_gate != nullptr) {
        set_receiving(state, false);
    }
    for (TARN_NETDRV_ADAPTER* adapter = state->adapters; adapter != nullptr;
         adapter = adapter->next) {
        unwatch_adapter(state, adapter);
    }
}

// Puts an entry back on the free queue; false when no message node could carry it.
bool entry_put_back(TARN_NETDRV_RX_ENTRY* entry)
{
    TARN_MESSAGE* message = TarnMessageQueueLFAllocMessage(nullptr, entry);
    if (message == nullptr) {
        return false;
    }
    if (TARN_FAILED(TarnMessageQueueLFEnqueue(entry->free_queue, message))) {
        TarnMessageQueueLFFreeMessage(nullptr, message);
        return false;
    }
    return true;
}

// With the gate closed and the executors' last round done, every entry still armed waits in the
// free queue: its node goes back to the RT queue, which outlives the master's close.
void receive_free(TARN_NETDRV_STATE* state)
{
    TARN_ENV* env = state->env;
    receive_stop(state);
    if (state->free_queue != nullptr) {
        TARN_MESSAGE* message = nullptr;
        while (TarnMessageQueueLFDequeue(state->free_queue, &message) == TARN_S_OK) {
            auto* entry = static_cast<TARN_NETDRV_RX_ENTRY*>(TarnMessageQueueLFGetPayload(message));
            TarnMessageQueueLFFreeMessage(nullptr, message);
            if (entry->task != nullptr) {
                service_call(env, SVC_TASK_FREE_NODE, entry->task);
                entry->task = nullptr;
            }
        }
        TarnMessageQueueLFDestroy(state->free_queue);
        state->free_queue = nullptr;
    }
    if (state->entries != nullptr) {
        if (std::atomic_ref<std::uint32_t>(state->in_flight).load() == 0) {
            env_free(env, state->entries);
        } else {
            // A receive task that never ran still names its entry: the entries stay with the
            // environment's heap, which goes with the master.
            tarn_log(TARN_LOG_ERROR, "Network driver: %u received chains not handed on at close.",
                     std::atomic_ref<std::uint32_t>(state->in_flight).load());
        }
        state->entries = nullptr;
    }
    if (state->poll_task != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, state->poll_task);
        state->poll_task = nullptr;
    }
    if (state->receive_gate != nullptr) {
        TarnDeleteCriticalSection(state->receive_gate);
        state->receive_gate = nullptr;
    }
}

// Makes the receive entries, each with its task node on the RT executor, all in the free queue.
TARN_RESULT receive_prepare(TARN_NETDRV_STATE* state)
{
    TARN_ENV* env = state->env;
    std::uint32_t flags = 0;
    TARN_RESULT result = service_call(env, SVC_TASK_QUERY_EXECUTOR_QUEUE, TARN_EXECUTOR_RT, &flags);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (state->rt_env == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    state->entries = static_cast<TARN_NETDRV_RX_ENTRY*>(
        env_alloc_zeroed(env, sizeof(TARN_NETDRV_RX_ENTRY) * TARN_NETDRV_RX_ENTRIES));
    if (state->entries == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    TarnInitializeCriticalSection(&state->receive_gate, "TARN_NETDRV_RECEIVE");
    result = state->receive_gate == nullptr
                 ? TARN_E_NO_MEMORY
                 : TarnMessageQueueLFCreate(TARN_NETDRV_RX_ENTRIES, 0, &state->free_queue);
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < TARN_NETDRV_RX_ENTRIES; ++i) {
        TARN_NETDRV_RX_ENTRY* entry = &state->entries[i];
        entry->binding = state->binding;
        entry->free_queue = state->free_queue;
        entry->owner = state;
        result =
            service_call(env, SVC_TASK_CREATE, &kReceiveDesc,
                         reinterpret_cast<std::uintptr_t>(entry), &entry->task, TARN_EXECUTOR_RT);
        if (TARN_SUCCEEDED(result) && !entry_put_back(entry)) {
            service_call(env, SVC_TASK_FREE_NODE, entry->task);
            entry->task = nullptr;
            result = TARN_E_NO_MEMORY;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_TASK_CREATE, &kPollDesc, reinterpret_cast<std::uintptr_t>(state),
                         &state->poll_task, TARN_EXECUTOR_RT);
    }
    if (TARN_FAILED(result)) {
        receive_free(state);
        return result;
    }
    set_receiving(state, true);
    return TARN_S_OK;
}

// The platform is known once the executors run: only executor threads get the receive path; a
// polled master's router polls its adapters.
TARN_RESULT netdrv_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                 TARN_ASYNC_REQUEST**)
{
    TARN_NETDRV_STATE* state = master_state(env, context);
    if (state == nullptr || state->entries != nullptr) {
        return TARN_S_OK;
    }
    const TARN_RESULT result =
        service_call_upward(env, SVC_THREADS_GET_PLATFORM_KIND, &state->platform_kind);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (state->platform_kind != TARN_PLATFORM_THREADS) {
        return TARN_S_OK;
    }
    return receive_prepare(state);
}

// The executors stop after the shutdown: no received chain may be posted to them any more. The
// path closes once what the earlier hooks of the shutdown left has ended: the detach of every
// channel may wait for a transmit stamp that only this path brings back.
TARN_RESULT netdrv_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                               TARN_ASYNC_REQUEST** request)
{
    TARN_NETDRV_STATE* state = master_state(env, context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    if (request == nullptr || *request == nullptr) {
        receive_stop(state);
        return TARN_S_OK;
    }
    const auto before = reinterpret_cast<std::uintptr_t>(*request);
    if (TARN_FAILED(service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kReceiveCloseDesc,
                                 before, &state->shutdown_request))) {
        receive_stop(state);
        return TARN_S_OK;
    }
    return TARN_S_PENDING;
}

TARN_RESULT netdrv_receive_close(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_RESULT result = TARN_S_OK;
    if (auto* before = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument)) {
        asyncreq_get_result(before, &result);
        asyncreq_fire_completion(env, before);
    }
    TARN_NETDRV_STATE* state = master_state(env, context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    receive_stop(state);
    TARN_ASYNC_REQUEST* done = state->shutdown_request;
    state->shutdown_request = nullptr;
    if (done != nullptr) {
        asyncreq_complete(env, done, result);
    }
    return TARN_S_OK;
}

// The driver's thread, for an adapter of a master with the receive path. A failure refuses the
// chain: the binding counts a receive error and the driver takes the chain back.
TARN_PKTDRV_RESULT netdrv_on_frames(void* context, TARN_PKTDRV_ADAPTER_HANDLE handle,
                                    TARN_FRAME_BUFFER* chain)
{
    TARN_NETDRV_STATE* state = static_cast<TARN_NETDRV_ADAPTER*>(context)->owner;
    TarnCriticalSectionGuard gate(state->receive_gate);
    if (!std::atomic_ref<bool>(state->receiving).load(std::memory_order_relaxed)) {
        return TARN_E_BUSY;
    }
    TARN_MESSAGE* message = nullptr;
    if (TarnMessageQueueLFDequeue(state->free_queue, &message) != TARN_S_OK) {
        return TARN_E_BUSY; // every entry waits for the RT thread
    }
    auto* entry = static_cast<TARN_NETDRV_RX_ENTRY*>(TarnMessageQueueLFGetPayload(message));
    TarnMessageQueueLFFreeMessage(nullptr, message);
    entry->handle = handle;
    entry->chain = chain;
    std::atomic_ref<std::uint32_t>(state->in_flight).fetch_add(1);
    const TARN_RESULT result = service_call(state->rt_env, SVC_TASK_POST_NODE, entry->task);
    if (TARN_FAILED(result)) {
        entry->chain = nullptr;
        std::atomic_ref<std::uint32_t>(state->in_flight).fetch_sub(1);
        if (!entry_put_back(entry)) {
            service_call(state->rt_env, SVC_TASK_FREE_NODE, entry->task);
            entry->task = nullptr;
        }
        return result;
    }
    return TARN_S_OK;
}

// Each frame of the chain (up to a buffer that ends a frame) delivered and released in order.
void deliver_chain(TARN_ENV* env, std::uint32_t handle, TARN_FRAME_BUFFER* chain)
{
    std::uint8_t no_delivery = 1;
    env_service_is_free(env, SVC_NETDRV_DELIVER.id, &no_delivery);
    while (chain != nullptr) {
        TARN_FRAME_BUFFER* last = chain;
        while ((last->flags & TARN_FRAME_FLAG_END_OF_FRAME) == 0 && last->next != nullptr) {
            last = last->next;
        }
        TARN_FRAME_BUFFER* const rest = last->next;
        last->next = nullptr;
        if (no_delivery == 0) {
            service_call(env, SVC_NETDRV_DELIVER, handle, chain);
        }
        service_call(env, SVC_NETDRV_RELEASE_BUFFERS, handle, chain);
        chain = rest;
    }
}

// The RT thread, posted by its own wait: what every watched adapter holds, handed on. A handle
// closed meanwhile gives nothing; after the receive path has closed, frames stay in the driver.
TARN_RESULT netdrv_poll_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* state = reinterpret_cast<TARN_NETDRV_STATE*>(argument);
    if (state == nullptr || !receive_open(state)) {
        return TARN_S_OK;
    }
    for (std::uint32_t& slot : state->watched_handles) {
        const std::uint32_t handle = std::atomic_ref<std::uint32_t>(slot).load();
        if (handle == 0) {
            continue;
        }
        TARN_FRAME_BUFFER* chain = nullptr;
        if (TARN_SUCCEEDED(pktdrv_receive(state->binding, handle, &chain))) {
            deliver_chain(env, handle, chain);
        }
    }
    return TARN_S_OK;
}

// The RT thread: the chain handed on, then the entry re-armed with a fresh node and put back.
TARN_RESULT netdrv_receive_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* entry = reinterpret_cast<TARN_NETDRV_RX_ENTRY*>(argument);
    if (entry == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_FRAME_BUFFER* chain = entry->chain;
    entry->chain = nullptr;
    deliver_chain(env, entry->handle, chain);
    // This task's node goes back to the queue when the task ends: the entry needs a new one.
    TARN_NETDRV_STATE* const state = entry->owner;
    entry->task = nullptr;
    TARN_RESULT result =
        service_call(env, SVC_TASK_CREATE_LOCAL, &kReceiveDesc, argument, &entry->task);
    if (TARN_SUCCEEDED(result) && !entry_put_back(entry)) {
        service_call(env, SVC_TASK_FREE_NODE, entry->task);
        entry->task = nullptr;
        result = TARN_E_NO_MEMORY;
    }
    if (TARN_FAILED(result)) {
        entry->task = nullptr;
    }
    std::atomic_ref<std::uint32_t>(state->in_flight).fetch_sub(1);
    return result;
}

// Closes the adapters with the master's first phase of destruction, while its resource-manager
// channel is still open to take the releases.
TARN_RESULT netdrv_on_master_close(TARN_ENV* env, void* context)
{
    if (TARN_NETDRV_STATE* state = master_state(env, context)) {
        // No callback runs once an adapter is closed; the gate keeps the others from posting
        // meanwhile.
        receive_stop(state);
        close_all_adapters(state);
        receive_free(state);
    }
    return TARN_S_OK;
}

TARN_RESULT netdrv_on_env_destroyed(TARN_ENV* env, void* context)
{
    if (TARN_NETDRV_STATE* state = master_state(env, context)) {
        state_free(state);
    }
    return TARN_S_OK;
}

// An adapter the driver would not open, with the driver's reason: the code alone (0x8060) does not
// tell a missing interface from a segment file cut short or a socket refused for want of rights.
void log_open_failure(TARN_ENV* env, const char* claim, TARN_RESULT result, const char* reason)
{
    // The claim is "NIC:" and the adapter's name.
    const char* adapter = claim + sizeof(TARN_NETDRV_CLAIM_PREFIX) - 1;
    tarn_log(TARN_LOG_ERROR,
             "Network driver: master \"%s\": adapter \"%s\" cannot be opened (0x%04X): %s",
             master_name_for_log(env).text, adapter, static_cast<unsigned>(result),
             reason[0] != '\0' ? reason : "the packet driver gives no reason");
}

// The RT executor waits for the adapter's frames itself when the driver offers a descriptor for
// them and a slot is free: its wait posts the poll task while the descriptor is readable. False
// leaves nothing behind.
bool watch_adapter(TARN_NETDRV_STATE* state, TARN_NETDRV_ADAPTER* adapter)
{
    TARN_TASK_NODE* poll = state->poll_task;
    TARN_BLOCKING_QUEUE* inbox = poll != nullptr ? taskqueue_inbox(poll->owner_queue) : nullptr;
    if (!TarnBlockingQueueHasWatches(inbox)) {
        return false;
    }
    std::uint32_t slot = 0;
    while (slot < TARN_NETDRV_WATCHED_ADAPTERS &&
           std::atomic_ref<std::uint32_t>(state->watched_handles[slot]).load() != 0) {
        ++slot;
    }
    if (slot == TARN_NETDRV_WATCHED_ADAPTERS) {
        return false;
    }
    std::int32_t fd = -1;
    std::uint32_t size = sizeof(fd);
    if (TARN_FAILED(pktdrv_call6(state->binding, adapter->handle, TARN_PKTDRV_CONTROL_RECEIVE_EVENT,
                                 nullptr, 0, &fd, &size)) ||
        size != sizeof(fd) || fd < 0) {
        return false;
    }
    std::atomic_ref<std::uint32_t>(state->watched_handles[slot]).store(adapter->handle);
    if (TARN_FAILED(
            TarnBlockingQueueWatch(inbox, fd, TARN_WATCH_READABLE, poll, &adapter->watch))) {
        std::atomic_ref<std::uint32_t>(state->watched_handles[slot]).store(0);
        return false;
    }
    adapter->watched = true;
    adapter->slot = slot;
    return true;
}

// Ends the RT executor's wait for the adapter's frames: once this returns, its wait posts nothing
// for it, and a poll task that runs meanwhile finds its handle gone or closed.
void unwatch_adapter(TARN_NETDRV_STATE* state, TARN_NETDRV_ADAPTER* adapter)
{
    if (!adapter->watched) {
        return;
    }
    TarnBlockingQueueUnwatch(taskqueue_inbox(state->poll_task->owner_queue), adapter->watch);
    std::atomic_ref<std::uint32_t>(state->watched_handles[adapter->slot]).store(0);
    adapter->watched = false;
}

// Claims the resource name, then opens the adapter; what fails later gives the claim back.
TARN_RESULT open_claimed(TARN_NETDRV_STATE* state, const char16_t* wide, const char* claim,
                         std::uint32_t* handle)
{
    TARN_ENV* env = state->env;
    if (handle == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state->binding == nullptr) {
        return TARN_E_DRIVER_LOAD;
    }
    TARN_RESULT result = service_call(env, SVC_MASTERCONFIG_CLAIM, claim);
    if (TARN_FAILED(result)) {
        return result;
    }
    void* element = nullptr;
    result = elempool_get(env, state->adapter_pool, &element, nullptr);
    if (TARN_FAILED(result)) {
        service_call(env, SVC_MASTERCONFIG_RELEASE, claim);
        return result;
    }
    auto* adapter = static_cast<TARN_NETDRV_ADAPTER*>(element);
    std::memset(adapter, 0, sizeof(*adapter));
    std::memcpy(adapter->name, wide, sizeof(adapter->name));
    std::strcpy(adapter->claim, claim);
    adapter->owner = state;
    // With the receive path the driver's chains go to the RT executor; without it (a polled
    // master, or one not started or already shutting down) they wait in the driver until the
    // router polls them.
    char reason[256] = "";
    const bool receiving = receive_open(state);
    result = TARN_E_NOT_IMPLEMENTED;
    if (receiving) {
        result = pktdrv_open_adapter_w(state->binding, adapter->name, nullptr, adapter,
                                       &adapter->handle, reason, sizeof(reason));
        if (TARN_SUCCEEDED(result) && !watch_adapter(state, adapter)) {
            pktdrv_close_adapter(state->binding, adapter->handle);
            adapter->handle = 0;
            result = TARN_E_NOT_IMPLEMENTED;
        }
    }
    if (result == TARN_E_NOT_IMPLEMENTED) {
        result = pktdrv_open_adapter_w(state->binding, adapter->name,
                                       receiving ? netdrv_on_frames : nullptr, adapter,
                                       &adapter->handle, reason, sizeof(reason));
    }
    if (TARN_FAILED(result)) {
        log_open_failure(env, claim, result, reason);
        elempool_put(env, state->adapter_pool, adapter);
        service_call(env, SVC_MASTERCONFIG_RELEASE, claim);
        return result;
    }
    TARN_NETDRV_ADAPTER** tail = &state->adapters;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = adapter;
    publish_open_names(state);
    *handle = adapter->handle;
    // Master redundancy counts the frames of this adapter from now on; off, it has no handler.
    service_call(state->env, SVC_REDUNDANCY_CLEAR_RECEIVED);
    return TARN_S_OK;
}

// Both forms of open: the name checked and turned into its claim, then claimed and opened.
template <typename Char, TARN_RESULT (*ClaimOf)(const Char*, char16_t*, char*)>
TARN_RESULT open_by_name(TARN_ENV* env, void* context, const Char* name, std::uint32_t* handle)
{
    TARN_NETDRV_STATE* state = master_state(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    char16_t wide[TARN_PKTDRV_NAME_SIZE] = {};
    char claim[TARN_NETDRV_CLAIM_SIZE] = {};
    const TARN_RESULT result = ClaimOf(name, wide, claim);
    return TARN_FAILED(result) ? result : open_claimed(state, wide, claim, handle);
}

TARN_RESULT netdrv_open_adapter(TARN_ENV* env, void* context, const char* name,
                                std::uint32_t* handle)
{
    return open_by_name<char, claim_of_narrow>(env, context, name, handle);
}

TARN_RESULT netdrv_open_adapter_w(TARN_ENV* env, void* context, const char16_t* name,
                                  std::uint32_t* handle)
{
    return open_by_name<char16_t, claim_of_wide>(env, context, name, handle);
}

TARN_RESULT find_wide(TARN_NETDRV_STATE* state, const char16_t* wide, std::uint32_t* handle)
{
    for (const TARN_NETDRV_ADAPTER* adapter = state->adapters; adapter != nullptr;
         adapter = adapter->next) {
        if (same_name(adapter->name, wide)) {
            *handle = adapter->handle;
            return TARN_S_OK;
        }
    }
    return TARN_E_INVALID_ARGUMENTS;
}

TARN_RESULT netdrv_find_adapter(TARN_ENV* env, void* context, const char* name,
                                std::uint32_t* handle)
{
    TARN_NETDRV_STATE* state = master_state(env, context);
    if (state == nullptr || name == nullptr || handle == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    char16_t wide[TARN_PKTDRV_NAME_SIZE];
    if (!pktdrv_widen_name(name, wide)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return find_wide(state, wide, handle);
}

TARN_RESULT netdrv_find_adapter_w(TARN_ENV* env, void* context, const char16_t* name,
                                  std::uint32_t* handle)
{
    TARN_NETDRV_STATE* state = master_state(env, context);
    if (state == nullptr || name == nullptr || handle == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return find_wide(state, name, handle);
}

TARN_RESULT netdrv_close_adapter(TARN_ENV* env, void* context, std::uint32_t handle)
{
    TARN_NETDRV_STATE* state = master_state(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    for (TARN_NETDRV_ADAPTER** link = &state->adapters; *link != nullptr; link = &(*link)->next) {
        TARN_NETDRV_ADAPTER* adapter = *link;
        if (adapter->handle != handle) {
            continue;
        }
        unwatch_adapter(state, adapter);
        pktdrv_close_adapter(state->binding, handle);
        service_call(env, SVC_MASTERCONFIG_RELEASE, static_cast<const char*>(adapter->claim));
        *link = adapter->next;
        elempool_put(env, state->adapter_pool, adapter);
        publish_open_names(state);
        return TARN_S_OK;
    }
    return TARN_E_INVALID_ARGUMENTS;
}

TARN_RESULT netdrv_control5(TARN_ENV* env, void* context, std::int32_t adapter, std::uint32_t a,
                            std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    TARN_NETDRV_STATE* state = master_state(env, context);
    if (state == nullptr || state->binding == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return pktdrv_call5(state->binding, adapter, a, b, c, d);
}

// ---- the RT executor: there the module's context is the master's binding -----------------------

TARN_PKTDRV* rt_binding(void* context)
{
    return static_cast<TARN_PKTDRV*>(context);
}

TARN_RESULT netdrv_get_buffer(TARN_ENV*, void* context, std::uint32_t handle,
                              TARN_FRAME_BUFFER** buffer, std::uint32_t flags)
{
    if (buffer == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return pktdrv_get_buffer(rt_binding(context), handle, buffer, flags);
}

TARN_RESULT netdrv_release_buffers(TARN_ENV*, void* context, std::uint32_t handle,
                                   TARN_FRAME_BUFFER* chain)
{
    if (chain == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return pktdrv_release_buffers(rt_binding(context), handle, chain);
}

TARN_RESULT netdrv_control6(TARN_ENV*, void* context, std::uint32_t handle, std::uint32_t code,
                            const void* input, std::uint32_t input_size, void* output,
                            std::uint32_t* output_size)
{
    return pktdrv_call6(rt_binding(context), handle, code, input, input_size, output, output_size);
}

// The frame is the hooks' during the call only; what they answer stays with them.
TARN_RESULT netdrv_deliver(TARN_ENV* env, void*, std::uint32_t handle, TARN_FRAME_BUFFER* frame)
{
    // Only ordinary frames tell master redundancy that the segment is alive: not transmit stamps,
    // nor the driver's notes of frames not answered or not sent, nor its link notes.
    constexpr std::uint32_t kNotOrdinary = TARN_FRAME_FLAG_TX_STAMP | TARN_FRAME_FLAG_NOT_ANSWERED |
                                           TARN_FRAME_FLAG_NOT_SENT | TARN_FRAME_FLAG_LINK_NOTE;
    if (frame != nullptr && (frame->flags & kNotOrdinary) == 0) {
        service_call(env, SVC_REDUNDANCY_NOTE_FRAME);
    }
    service_broadcast(env, SVC_NETDRV_FRAME_RECEIVED, handle, frame);
    return TARN_S_OK;
}

TARN_RESULT netdrv_send(TARN_ENV* env, void* context, std::uint32_t handle,
                        TARN_FRAME_BUFFER* chain)
{
    if (chain == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if ((chain->flags & TARN_FRAME_FLAG_TX_STAMP) == 0) {
        service_call(env, SVC_REDUNDANCY_NOTE_SEND);
    }
    return pktdrv_send(rt_binding(context), handle, chain);
}

TARN_RESULT netdrv_poll(TARN_ENV*, void* context, std::uint32_t handle, TARN_FRAME_BUFFER** chain)
{
    if (chain == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return pktdrv_receive(rt_binding(context), handle, chain);
}

// ---- message texts ----------------------------------------------------------------------------

} // namespace

TARN_RESULT netdrv_module_entry(TARN_ENV* env, void*)
{
    auto* root = static_cast<TARN_NETDRV_ROOT*>(env_alloc_zeroed(env, sizeof(TARN_NETDRV_ROOT)));
    if (root == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    root->env = env;
    root->recv_pool_size = TARN_NETDRV_RECV_POOL_SIZE_DEFAULT;
    std::strcpy(root->drv_config, TARN_NETDRV_DRV_CONFIG_DEFAULT);
    TarnInitializeCriticalSection(&root->names_lock, "TARN_NETDRV_NAMES");
    TARN_RESULT result = root->names_lock == nullptr ? TARN_E_NO_MEMORY : TARN_S_OK;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_NETDRV, root);
    }
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_table(env, TARN_MODULE_NETDRV, kRegistrations,
                                        std::size(kRegistrations));
    }
    if (TARN_FAILED(result)) {
        // Nothing is installed before the module list has run: only the context goes.
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_NETDRV,
                     TARN_MODULE_CONTEXT{nullptr});
        if (root->names_lock != nullptr) {
            TarnDeleteCriticalSection(root->names_lock);
        }
        env_free(env, root);
    }
    return result;
}
