// The router (module 0x11): the channel table of a master and of each of its executor
// environments, kept alike through channel changes that visit the environments one after another,
// and the routes over those channels from which the frame path takes its buffers.
#include "transport/router/router.h"

#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/pool/pool.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "transport/commands/commands_services.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/router_redundancy.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

TARN_RESULT router_on_ini_attach(TARN_ENV* env, void* context);
TARN_RESULT router_on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT router_hw_on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT router_on_teardown(TARN_ENV* env, void* context);
TARN_RESULT router_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT router_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT router_parameters_read(TARN_ENV* env, void* context);
TARN_RESULT router_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                           std::uint32_t classes, std::uint32_t key);
TARN_RESULT router_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT router_on_executor_env_destroyed(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT router_attach_adapter(TARN_ENV* env, void* context, const char* name,
                                  std::uint32_t* index, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
TARN_RESULT router_attach_adapter_w(TARN_ENV* env, void* context, const char16_t* name,
                                    std::uint32_t* index, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT router_detach_channel(TARN_ENV* env, void* context, std::uint32_t index,
                                  TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT router_detach_adapter(TARN_ENV* env, void* context, const char* name,
                                  TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT router_detach_adapter_w(TARN_ENV* env, void* context, const char16_t* name,
                                    TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
// This task and the three after it take the TARN_ROUTER_CHANNEL_REQUEST of the change as argument,
// cast to an integer. They ignore the previous task's result and keep the state of the change in
// that record.
TARN_RESULT router_change_start(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT router_change_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT router_channel_apply(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT router_change_finish(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT router_get_channel_count(TARN_ENV* env, void* context, std::uint32_t* count);
TARN_RESULT router_get_channel_index(TARN_ENV* env, void* context, std::uint32_t adapter,
                                     std::uint32_t* index);
TARN_RESULT router_get_channel_adapter(TARN_ENV* env, void* context, std::uint32_t index,
                                       std::uint32_t* adapter);
TARN_RESULT router_route_create(TARN_ENV* env, void* context, TARN_ROUTE** route);
TARN_RESULT router_route_create_kind(TARN_ENV* env, void* context, std::uint32_t kind,
                                     TARN_ROUTE** route);
TARN_RESULT router_route_add_channel(TARN_ENV* env, void* context, TARN_ROUTE* route,
                                     std::uint32_t channel, std::uint8_t new_group,
                                     std::uint8_t forced);
TARN_RESULT router_route_resolve(TARN_ENV* env, void* context, TARN_ROUTE* route);
TARN_RESULT router_route_free(TARN_ENV* env, void* context, TARN_ROUTE* route);
TARN_RESULT router_route_is_copy_of(TARN_ENV* env, void* context, TARN_ROUTE* a, TARN_ROUTE* b,
                                    std::uint8_t* answer);
TARN_RESULT router_route_copy(TARN_ENV* env, void* context, TARN_ROUTE* source, TARN_ROUTE** route);
TARN_RESULT router_set_default_route(TARN_ENV* env, void* context, TARN_ROUTE* route);
TARN_RESULT router_get_default_route(TARN_ENV* env, void* context, TARN_ROUTE** route);
TARN_RESULT router_submit(TARN_ENV* env, void* context, TARN_ROUTE* route, TARN_SYNC_QUEUE* queue,
                          TARN_ASYNC_REQUEST** request);
TARN_RESULT router_set_default_route_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                         std::uintptr_t argument);
TARN_RESULT router_route_get_buffer(TARN_ENV* env, void* context, TARN_ROUTE* route,
                                    std::uint32_t flags, TARN_FRAME_BUFFER** buffer);
TARN_RESULT router_route_release_buffer(TARN_ENV* env, void* context, TARN_ROUTE* route,
                                        TARN_FRAME_BUFFER* chain);

constexpr TARN_ENV_KIND_MASK kAllButRoot = 0xEFFF0000u;
// Submitting posts a job to the RT executor and may block until that job has run, so the service
// is not offered in RT itself, where router_create makes no submission pool either.
constexpr TARN_ENV_KIND_MASK kMasterAndNonRt = 0x6FFF0000u;

// What the module entries record at once: the library-level settings that choose the build, and
// the choice itself once every module has registered.
constexpr TARN_MODULE_REGISTRATION kRootRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_INI_ATTACH, router_on_ini_attach>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_MODULES_REGISTERED, router_on_modules_registered>(
        TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_TEARDOWN, router_on_teardown>(TARN_ENV_KIND_ROOT),
};
constexpr TARN_MODULE_REGISTRATION kHwRootRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_MODULES_REGISTERED, router_hw_on_modules_registered>(
        TARN_ENV_KIND_ROOT),
};

// The library-level record of the router while the library runs: the settings read with the
// library's INI section, one byte each. Module 0x11's context in the root environment.
struct TARN_ROUTER_ROOT {
    std::uint8_t timed_send;   // "master.timedsend.enable"
    // Only the exact value 1 selects the hardware-scheduled build; any other value leaves the
    // software-scheduled one.
    std::uint8_t hw_scheduler; // "master.hwscheduler.enable": the hardware-scheduled build
    std::uint8_t emulation;    // "master.timedsend.emulation.enable"
};

// The settings the parameter interface lists, reads and describes, from the WORK environment's
// copy of the master's: the software-scheduled build lists four, the hardware-scheduled build no
// emulation flag.
void polling_text(const void* owner, char* buffer, std::uint32_t size)
{
    // owner is the TARN_ROUTER that param_owner hands out, untyped because the key table stores
    // plain function pointers.
    std::snprintf(buffer, size, "%d", static_cast<const TARN_ROUTER*>(owner)->polling);
}

void suspend_threshold_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const TARN_ROUTER*>(owner)->suspend_threshold);
}

void timed_send_text(const void* owner, char* buffer, std::uint32_t size)
{
    // The braces turn the setting into the unsigned that %u expects; a narrower integer would
    // otherwise be promoted to int in the variadic call.
    std::snprintf(buffer, size, "%u",
                  unsigned{static_cast<const TARN_ROUTER*>(owner)->timing.timed_send});
}

void emulation_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u",
                  unsigned{static_cast<const TARN_ROUTER*>(owner)->timing.emulation});
}

// The order matters: the hardware-scheduled build takes a prefix of this table. A key meant for
// both builds goes before the emulation key, and kHwParamKeyCount grows with it.
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"tarnrouter.polling", "Force network driver polling on each cycle.", polling_text},
    {"tarnrouter.routing.channel_deactivating_errors_cnt",
     "Number of serial transferring errors that suspends TX operations for the channel.",
     suspend_threshold_text},
    {"master.timedsend.enable", "Master timed send feature enabled flag.", timed_send_text},
    {"master.timedsend.emulation.enable", "Master timed send emulation feature enabled flag.",
     emulation_text},
};
// The hardware-scheduled build's keys: the first three.
constexpr std::size_t kHwParamKeyCount = 3;

// Declared ahead of its definition because param_owner, a template argument of the handler types
// below, calls it.
TARN_ROUTER* own(TARN_ENV* env, void* context);

// Gives null when the environment merely inherited its context, so the texts are not taken from
// another environment's settings.
const void* param_owner(TARN_ENV* env, void* context)
{
    return own(env, context);
}

using SoftwareParams = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;
using HardwareParams = TarnParamHandlers<kParamKeys, kHwParamKeyCount, param_owner>;

constexpr TARN_MODULE_REGISTRATION kSoftwareParamRegistrations[] = {
    registrar_hook<SVC_PARAM_ENUM_NAMES, SoftwareParams::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, SoftwareParams::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, SoftwareParams::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, SoftwareParams::describe>(TARN_ENV_KIND_WORK),
};
constexpr TARN_MODULE_REGISTRATION kHardwareParamRegistrations[] = {
    registrar_hook<SVC_PARAM_ENUM_NAMES, HardwareParams::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, HardwareParams::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, HardwareParams::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, HardwareParams::describe>(TARN_ENV_KIND_WORK),
};

// What a build records once it is chosen: the contexts with their environments, the channel
// services of the master, routes everywhere but in the root, the frame path's look-ups in the RT
// executor's environment, and the tasks of a channel change wherever it goes.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, router_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, router_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_PARAMETERS_READ, router_parameters_read>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, router_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, router_on_env_destroyed>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EXECUTOR_ON_ENV_DESTROYED, router_on_executor_env_destroyed>(
        TARN_ENV_KIND_EXECUTORS),
    registrar_implement<SVC_ROUTER_ATTACH_ADAPTER, router_attach_adapter>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_ROUTER_ATTACH_ADAPTER_W, router_attach_adapter_w>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_ROUTER_DETACH_CHANNEL, router_detach_channel>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_ROUTER_DETACH_ADAPTER, router_detach_adapter>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_ROUTER_DETACH_ADAPTER_W, router_detach_adapter_w>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_ROUTER_CHANNEL_CHANGE_START, router_change_start>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ROUTER_CHANNEL_CHANGE_STEP, router_change_step>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ROUTER_CHANNEL_CHANGE_FINISH, router_change_finish>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ROUTER_CHANNEL_APPLY, router_channel_apply>(kAllButRoot),
    registrar_implement<SVC_ROUTER_GET_CHANNEL_COUNT, router_get_channel_count>(kAllButRoot),
    registrar_implement<SVC_ROUTER_ROUTE_CREATE, router_route_create>(kAllButRoot),
    registrar_implement<SVC_ROUTER_ROUTE_CREATE_KIND, router_route_create_kind>(kAllButRoot),
    registrar_implement<SVC_ROUTER_ROUTE_ADD_CHANNEL, router_route_add_channel>(kAllButRoot),
    registrar_implement<SVC_ROUTER_ROUTE_FREE, router_route_free>(kAllButRoot),
    registrar_implement<SVC_ROUTER_ROUTE_IS_COPY_OF, router_route_is_copy_of>(kAllButRoot),
    registrar_implement<SVC_ROUTER_ROUTE_COPY, router_route_copy>(kAllButRoot),
    registrar_implement<SVC_ROUTER_GET_DEFAULT_ROUTE, router_get_default_route>(kAllButRoot),
    registrar_implement<SVC_ROUTER_SUBMIT, router_submit>(kMasterAndNonRt),
    registrar_implement<SVC_ROUTER_SET_DEFAULT_ROUTE_JOB, router_set_default_route_job>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_GET_CHANNEL_INDEX, router_get_channel_index>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_GET_CHANNEL_ADAPTER, router_get_channel_adapter>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_ROUTE_RESOLVE, router_route_resolve>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_SET_DEFAULT_ROUTE, router_set_default_route>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_ROUTE_GET_BUFFER, router_route_get_buffer>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_ROUTE_RELEASE_BUFFER, router_route_release_buffer>(
        TARN_ENV_KIND_RT),
};

// The masks above are written as raw numbers, so the build checks them against the named kinds: a
// service with the wrong mask would appear in an environment that lacks its pool or table.
static_assert((kAllButRoot & TARN_ENV_KIND_ROOT) == 0);
static_assert((kMasterAndNonRt & (TARN_ENV_KIND_ROOT | TARN_ENV_KIND_RT)) == 0);

// One descriptor serves every executor a change visits, because the target class is passed
// separately with each SVC_TASK_POST.
constexpr TARN_TASK_DESC kChangeStart = {0xFFFF0000u, 0x2000, 0,
                                         SVC_ROUTER_CHANNEL_CHANGE_START.id};
constexpr TARN_TASK_DESC kChangeStep = {0xFFFF0000u, 0x2000, 0, SVC_ROUTER_CHANNEL_CHANGE_STEP.id};
constexpr TARN_TASK_DESC kSetDefaultRouteJob = {TARN_EXECUTOR_RT, 0x2000, 0,
                                                SVC_ROUTER_SET_DEFAULT_ROUTE_JOB.id};
constexpr TARN_TASK_DESC kChangeFinish = {0xFFFF0000u, 0x2000, 0,
                                          SVC_ROUTER_CHANNEL_CHANGE_FINISH.id};

// The executor classes a change visits after RT, in this order.
constexpr TARN_EXECUTOR_MASK kLaterClasses[] = {TARN_EXECUTOR_WORK, TARN_EXECUTOR_SYS,
                                                TARN_EXECUTOR_SYNQ};

// An environment starts with a copy of its parent's module contexts: a handler tells its own
// context from an inherited one by the environment it opens with.
TARN_ROUTER* own(TARN_ENV* env, void* context)
{
    auto* router = static_cast<TARN_ROUTER*>(context);
    // Null means that the context belongs to another environment. Hooks here then do nothing and
    // report success, while most services answer TARN_E_INVALID_POINTER.
    return router != nullptr && router->env == env ? router : nullptr;
}

// One environment may serve several executor classes, so the bit is tested rather than the whole
// value. The master has classes 0 and is not RT.
bool is_rt(const TARN_ROUTER* router)
{
    return (router->classes & TARN_EXECUTOR_RT) != 0;
}

// ---- routes -----------------------------------------------------------------------------------

void route_clear(TARN_ROUTE* route)
{
    // Pool elements can carry the remains of an earlier route, above all in RT, whose pool is
    // created with TARN_ELEMENT_POOL_NO_ZERO.
    std::memset(route, 0, sizeof(*route));
    // Left at zero, the limit would make route_add refuse the very first group, since 0 >= 0.
    route->group_limit = TARN_ROUTE_UNSET;
}

// The caller owns the route and must return it to the pool of the same environment. On failure the
// caller's pointer is left as it was.
TARN_RESULT route_take(TARN_ROUTER* router, TARN_ROUTE** route)
{
    if (route == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    void* element = nullptr;
    // In RT this can fail once the bounded pool is used up; the default route takes one element of
    // it for good, and a second one for a moment while it is being replaced.
    const TARN_RESULT result = elempool_get(router->env, router->route_pool, &element, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    *route = static_cast<TARN_ROUTE*>(element);
    route_clear(*route);
    return TARN_S_OK;
}

void route_give_back(TARN_ROUTER* router, TARN_ROUTE* route)
{
    if (route != nullptr) {
        elempool_put(router->env, router->route_pool, route);
    }
}

// A route has one of two shapes: up to two groups with one entry each, or a single group with
// several entries. All checks come before the first write, so a refused entry leaves the route
// unchanged.
TARN_RESULT route_add(TARN_ROUTE* route, std::uint32_t channel, bool new_group, bool forced)
{
    if (new_group) {
        // Unsigned: a limit of -1 allows any count.
        if (route->group_count >= route->group_limit || route->entry_count > 1) {
            // Example: channels 0 and 1 added as new groups become groups 1 and 2. A third new
            // group finds entry_count at 2 and is refused, whatever the limit says.
            return TARN_E_BAD_OBJECT;
        }
    } else if (route->group_count != 1) {
        // Joining needs exactly one existing group: an empty route has none yet, and a route with
        // two groups is already of the other shape.
        return TARN_E_BAD_OBJECT;
    }
    if (route->entry_count >= TARN_ROUTE_MAX_ENTRIES) {
        return TARN_E_BUFFER_LIMIT;
    }
    if (new_group) {
        ++route->group_count;
    } else {
        // Once a second entry has joined, the route is closed to further groups: group_count 1 now
        // meets the limit of 1.
        route->group_limit = 1;
    }
    TARN_ROUTE_ENTRY& entry = route->entries[route->entry_count++];
    // The entry points back at its route, so a route copied as a whole struct needs these pointers
    // set again, as undo_apply does.
    entry.route = route;
    // group_count was raised above for a new group, so groups are numbered from 1.
    entry.group = route->group_count;
    entry.flags = forced ? TARN_ROUTE_ENTRY_FORCED : 0;
    entry.channel = channel;
    // The adapter stays unset until router_route_resolve looks it up; until then
    // router_route_get_buffer refuses the route.
    entry.adapter = TARN_ROUTE_UNSET;
    entry.receiving_channel = TARN_ROUTE_UNSET;
    entry.receiving_adapter = TARN_ROUTE_UNSET;
    return TARN_S_OK;
}

// The shape of the source without its resolution: groups, channels and the forced bits.
void route_copy_shape(TARN_ROUTE* to, const TARN_ROUTE* from)
{
    // The target is wiped before the source is read, so the two must be different routes. Wiping
    // also drops the target's source pointer; router_route_copy sets it afterwards.
    route_clear(to);
    to->group_limit = from->group_limit;
    to->group_count = from->group_count;
    to->entry_count = from->entry_count;
    for (std::uint32_t i = 0; i < from->entry_count; ++i) {
        TARN_ROUTE_ENTRY& entry = to->entries[i];
        entry.route = to;
        entry.group = from->entries[i].group;
        // The sent and suspended bits describe a particular send or channel state, so they are not
        // carried over; resolving the copy sets the suspended bit anew.
        entry.flags = from->entries[i].flags & TARN_ROUTE_ENTRY_FORCED;
        entry.channel = from->entries[i].channel;
        entry.adapter = TARN_ROUTE_UNSET;
        entry.receiving_channel = TARN_ROUTE_UNSET;
        entry.receiving_adapter = TARN_ROUTE_UNSET;
    }
}

// A detached channel leaves the route: its entry goes, the groups are numbered again in entry
// order, and the channels behind it move down one.
void route_remove_channel(TARN_ROUTE* route, std::uint32_t channel)
{
    // Example: entries with groups 1, 2 and channels 0, 1. Removing channel 0 leaves one entry,
    // whose group 2 becomes 1 and whose channel 1 becomes 0.
    std::uint32_t at = 0;
    while (at < route->entry_count && route->entries[at].channel != channel) {
        ++at;
    }
    if (at == route->entry_count) {
        return;
    }
    for (std::uint32_t i = at; i + 1 < route->entry_count; ++i) {
        // Copying whole entries keeps their back pointers right, since they move within the same
        // route.
        route->entries[i] = route->entries[i + 1];
    }
    --route->entry_count;
    std::uint32_t groups = 0;
    std::uint32_t previous = 0;
    for (std::uint32_t i = 0; i < route->entry_count; ++i) {
        TARN_ROUTE_ENTRY& entry = route->entries[i];
        // A new group begins where the old number changes. The comparison needs the old numbers,
        // so previous is read from the entry before its group is overwritten.
        if (i == 0 || entry.group != previous) {
            ++groups;
        }
        previous = entry.group;
        entry.group = groups;
        if (entry.channel > channel) {
            --entry.channel;
        }
    }
    route->group_count = groups;
    // A single entry fits both shapes, so the limit is lifted. With a limit of 1 left from a
    // shared group, the next attached channel could not open a second group.
    if (route->entry_count == 1) {
        route->group_limit = TARN_ROUTE_UNSET;
    }
}

const TARN_ROUTE_ENTRY* first_usable(TARN_ROUTE* route)
{
    return router_first_usable(route);
}

// ---- channel tables ---------------------------------------------------------------------------

TARN_RESULT table_insert(TARN_ROUTER* router, std::uint32_t index, std::uint32_t adapter)
{
    // An index equal to count appends, and a larger one would leave a hole. The table pointer is
    // null when the capacity is 0 or the table has not been allocated yet.
    if (router->channels == nullptr || router->count >= router->capacity || index > router->count) {
        return TARN_E_BAD_OBJECT;
    }
    // The shift runs from the top down so that no entry is overwritten before it is copied. With
    // count 3 and index 1, slot 3 takes slot 2, slot 2 takes slot 1, and slot 1 is free.
    for (std::uint32_t i = router->count; i > index; --i) {
        router->channels[i] = router->channels[i - 1];
    }
    // A new entry starts with a zero state, so it is not suspended, even when a rolled-back detach
    // puts a known adapter back.
    router->channels[index] = TARN_ROUTER_CHANNEL{adapter, 0, 0};
    ++router->count;
    return TARN_S_OK;
}

// The index of the channel of an adapter; false when the adapter is no channel.
bool channel_of(const TARN_ROUTER* router, std::uint32_t adapter, std::uint32_t* index)
{
    // The first match wins, and on a miss the caller's index is left untouched.
    for (std::uint32_t i = 0; i < router->count; ++i) {
        if (router->channels[i].adapter == adapter) {
            *index = i;
            return true;
        }
    }
    return false;
}

void table_remove(TARN_ROUTER* router, std::uint32_t index)
{
    // An index beyond the table is ignored, which lets callers undo an insert without checking
    // again.
    if (index >= router->count) {
        return;
    }
    for (std::uint32_t i = index; i + 1 < router->count; ++i) {
        router->channels[i] = router->channels[i + 1];
    }
    // The slot behind the new end keeps its old content; count is what bounds every look-up.
    --router->count;
}

// ---- contexts ---------------------------------------------------------------------------------

void router_free(TARN_ROUTER* router)
{
    // This also cleans up after a router_create that failed halfway: the record was allocated
    // zeroed, so each part that was not made is null and is skipped.
    TARN_ENV* env = router->env;
    if (router->default_route != nullptr) {
        // The default route is an element of the route pool, so it must go back before the pool is
        // destroyed.
        route_give_back(router, router->default_route);
    }
    if (router->route_pool != nullptr) {
        elempool_destroy(env, &router->route_pool);
    }
    if (router->request_pool != nullptr) {
        elempool_destroy(env, &router->request_pool);
    }
    if (router->submit_pool != nullptr) {
        elempool_destroy(env, &router->submit_pool);
    }
    router_frames_free(router);
    if (router->channels != nullptr) {
        env_free(env, router->channels);
    }
    // The environment forgets the context before the memory is freed, so that a later router_of
    // cannot find a freed router.
    service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_ROUTER,
                 TARN_MODULE_CONTEXT{nullptr});
    env_free(env, router);
}

TARN_RESULT allocate_table(TARN_ROUTER* router)
{
    // May be called repeatedly: an existing table is kept. A capacity of 0 is no error here;
    // table_insert then refuses every channel.
    if (router->capacity == 0 || router->channels != nullptr) {
        return TARN_S_OK;
    }
    router->channels = static_cast<TARN_ROUTER_CHANNEL*>(
        env_alloc_zeroed(router->env, router->capacity * sizeof(TARN_ROUTER_CHANNEL)));
    return router->channels != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
}

// A context with its pools; an executor environment's copies the master's settings and makes
// its own table. In RT the route pool is bounded by the pool size and there is a default route.
TARN_RESULT router_create(TARN_ENV* env, TARN_ROUTER* master, std::uint32_t classes)
{
    auto* router = static_cast<TARN_ROUTER*>(env_alloc_zeroed(env, sizeof(TARN_ROUTER)));
    if (router == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    router->env = env;
    // The master points at itself, so master is set in every context and can be followed without a
    // null check.
    router->master = master != nullptr ? master : router;
    router->classes = classes;
    router->pool_size = TARN_ROUTER_POOL_SIZE_DEFAULT;
    router->capacity = TARN_ROUTER_MAX_ADAPTERS_DEFAULT;
    router->suspend_threshold = TARN_ROUTER_SUSPEND_THRESHOLD_DEFAULT;
    // An executor environment takes the master's settings as they stand at this moment.
    if (master != nullptr) {
        router->pool_size = master->pool_size;
        router->capacity = master->capacity;
        router->suspend_threshold = master->suspend_threshold;
        router->polling = master->polling;
        // The timing fields are copied one by one, because the rest of timing is state of its own
        // environment and must start at zero.
        router->timing.timed_send = master->timing.timed_send;
        router->timing.emulation = master->timing.emulation;
        router->timing.hw_scheduler = master->timing.hw_scheduler;
        router->timing.fwd_postponed = master->timing.fwd_postponed;
    } else {
        router->timing.fwd_postponed = TARN_ROUTER_FWD_POSTPONED_DEFAULT;
    }
    TARN_RESULT result =
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_ROUTER, router);
    // Nothing but the record exists yet, so a plain free is enough; from here on failures go
    // through router_free.
    if (TARN_FAILED(result)) {
        env_free(env, router);
        return result;
    }
    const bool rt = (classes & TARN_EXECUTOR_RT) != 0;
    // RT gets a fixed number of routes that are not zeroed on the way out; route_clear prepares
    // each one instead. The other environments may create as many as they like.
    result = elempool_create(env, &router->route_pool,
                             rt ? router->pool_size : TARN_ELEMENT_POOL_NO_LIMIT,
                             sizeof(TARN_ROUTE), rt ? TARN_ELEMENT_POOL_NO_ZERO : 0);
    if (TARN_SUCCEEDED(result) && !rt) {
        // Without this pool router_submit refuses to run, which is the case in RT.
        result = elempool_create(env, &router->submit_pool, TARN_ELEMENT_POOL_NO_LIMIT,
                                 sizeof(TARN_ROUTER_SUBMISSION), 0);
    }
    // classes is 0 for the master alone. Channel changes begin there, so the request records are
    // needed nowhere else.
    if (TARN_SUCCEEDED(result) && classes == 0) {
        result = elempool_create(env, &router->request_pool, TARN_ELEMENT_POOL_NO_LIMIT,
                                 sizeof(TARN_ROUTER_CHANNEL_REQUEST), 0);
    }
    // The master's own table waits for router_parameters_read, because its capacity is still the
    // default here.
    if (TARN_SUCCEEDED(result) && master != nullptr) {
        result = allocate_table(router);
    }
    if (TARN_SUCCEEDED(result) && rt) {
        // The pool has to exist before the default route can be taken from it. The route starts
        // empty and gains a group with each channel that is attached.
        result = route_take(router, &router->default_route);
    }
    if (TARN_SUCCEEDED(result) && rt) {
        result = router_frames_create(router);
    }
    // Whatever failed, the half-built context is taken down and the cause is reported as
    // TARN_E_NO_MEMORY.
    if (TARN_FAILED(result)) {
        router_free(router);
        return TARN_E_NO_MEMORY;
    }
    return TARN_S_OK;
}

TARN_RESULT router_on_env_created(TARN_ENV*, void* context, TARN_ENV* master)
{
    // No parent router and classes 0 make this a master context.
    if (TARN_FAILED(router_create(master, nullptr, 0))) {
        return TARN_E_MODULE_INIT;
    }
    const auto* root = static_cast<const TARN_ROUTER_ROOT*>(context);
    TARN_ROUTER* router = router_of(master);
    if (root != nullptr && router != nullptr) {
        // The choice of build is made for the whole library, so the master takes it from the root
        // record, and the executor environments copy it from the master in router_create.
        router->timing.hw_scheduler = root->hw_scheduler;
    }
    return TARN_S_OK;
}

TARN_RESULT router_on_ini_attach(TARN_ENV* env, void* context)
{
    auto* root = static_cast<TARN_ROUTER_ROOT*>(context);
    if (root == nullptr) {
        return TARN_S_OK;
    }
    *root = TARN_ROUTER_ROOT{};
    // The attach results are not checked: a key that cannot be attached keeps the zero written
    // above, so the feature stays off.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "master.timedsend.enable",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&root->timed_send),
                        std::uint32_t{1});
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "master.timedsend.emulation.enable",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&root->emulation), std::uint32_t{1});
    // router_on_modules_registered and its hardware counterpart read this byte to choose the
    // build, so it must have its value before they run.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "master.hwscheduler.enable",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&root->hw_scheduler),
                        std::uint32_t{1});
    return TARN_S_OK;
}

// Records one build's services; exactly one of the two entries' hooks does.
TARN_RESULT record_build(TARN_ENV* env, bool hw_scheduler)
{
    // The parts are recorded in sequence, and the first failure stops the chain and is what the
    // caller gets.
    TARN_RESULT result =
        registrar_record_table(env, TARN_MODULE_ROUTER, kRegistrations, std::size(kRegistrations));
    if (TARN_SUCCEEDED(result)) {
        result = router_frames_record(env);
    }
    if (TARN_SUCCEEDED(result)) {
        result = hw_scheduler
                     ? registrar_record_table(env, TARN_MODULE_ROUTER, kHardwareParamRegistrations,
                                              std::size(kHardwareParamRegistrations))
                     : registrar_record_table(env, TARN_MODULE_ROUTER, kSoftwareParamRegistrations,
                                              std::size(kSoftwareParamRegistrations));
    }
    return TARN_FAILED(result) ? result : router_timing_record(env, hw_scheduler);
}

TARN_RESULT router_on_modules_registered(TARN_ENV* env, void* context)
{
    const auto* root = static_cast<const TARN_ROUTER_ROOT*>(context);
    // This test and the one in router_hw_on_modules_registered are exact opposites, a null root
    // included, so they must be changed together. Otherwise both builds or neither would be
    // recorded.
    return root != nullptr && root->hw_scheduler == 1 ? TARN_S_OK : record_build(env, false);
}

TARN_RESULT router_hw_on_modules_registered(TARN_ENV* env, void* context)
{
    const auto* root = static_cast<const TARN_ROUTER_ROOT*>(context);
    return root != nullptr && root->hw_scheduler == 1 ? record_build(env, true) : TARN_S_OK;
}

TARN_RESULT router_on_teardown(TARN_ENV* env, void* context)
{
    // As in router_free, the context is unset before its memory goes. In the root this context is
    // the settings record, not a TARN_ROUTER.
    if (context != nullptr) {
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_ROUTER,
                     TARN_MODULE_CONTEXT{nullptr});
        env_free(env, context);
    }
    return TARN_S_OK;
}

TARN_RESULT router_read_parameters(TARN_ENV* env, void* context)
{
    TARN_ROUTER* router = own(env, context);
    if (router == nullptr) {
        return TARN_S_OK;
    }
    // Only the table size decides the result of this hook.
    const TARN_RESULT result = service_call_upward(
        env, SVC_INI_ATTACH_VARIABLE, nullptr, "master.maxadapters", TARN_INI_TYPE_INT32,
        static_cast<void*>(&router->capacity), std::uint32_t{sizeof(router->capacity)});
    // The other keys keep their defaults when they cannot be attached.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "tarnrouter.pool.size",
                        TARN_INI_TYPE_INT32, static_cast<void*>(&router->pool_size),
                        std::uint32_t{sizeof(router->pool_size)});
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "tarnrouter.polling",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&router->polling), std::uint32_t{1});
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr,
                        "tarnrouter.routing.channel_deactivating_errors_cnt", TARN_INI_TYPE_INT32,
                        static_cast<void*>(&router->suspend_threshold),
                        std::uint32_t{sizeof(router->suspend_threshold)});
    // A frame's record keeps its channel in one byte.
    if (router->capacity > 255) {
        // Example: a configured 300 becomes 255, giving channel indexes 0 to 254. The clamp has to
        // come before allocate_table, which sizes the table from capacity.
        router->capacity = 255;
    }
    router_timing_read_parameters(env, router);
    return result;
}

TARN_RESULT router_parameters_read(TARN_ENV* env, void* context)
{
    TARN_ROUTER* router = own(env, context);
    // The configured capacity is known now, so the table can be sized. If an executor environment
    // was created earlier, the table already exists and this does nothing.
    return router != nullptr ? allocate_table(router) : TARN_S_OK;
}

TARN_RESULT router_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                           std::uint32_t classes, std::uint32_t)
{
    TARN_ROUTER* master = own(env, context);
    // An inherited context means that another environment is the master here, so there is nothing
    // to set up.
    if (master == nullptr) {
        return TARN_S_OK;
    }
    // The master's table exists by now; an executor environment made before the settings were
    // read would otherwise hold a table of another size.
    if (TARN_FAILED(allocate_table(master))) {
        return TARN_E_MODULE_INIT;
    }
    if (TARN_FAILED(router_create(executor, master, classes))) {
        return TARN_E_MODULE_INIT;
    }
    // The polling services are recorded only in an environment that serves RT, and only when
    // polling is switched on.
    if ((classes & TARN_EXECUTOR_RT) == 0 || master->polling == 0 ||
        TARN_SUCCEEDED(router_polling_record(executor))) {
        return TARN_S_OK;
    }
    // A router without its polling services is not left behind: the context just made is removed
    // before the failure is reported.
    if (TARN_ROUTER* made = router_of(executor)) {
        router_free(made);
    }
    return TARN_E_MODULE_INIT;
}

TARN_RESULT router_on_env_destroyed(TARN_ENV* env, void* context)
{
    // The ownership test matters here: an environment that still holds its parent's inherited
    // pointer would otherwise free the parent's router.
    if (TARN_ROUTER* router = own(env, context)) {
        router_free(router);
    }
    return TARN_S_OK;
}

TARN_RESULT router_on_executor_env_destroyed(TARN_ENV* env, void* context, TARN_ENV*)
{
    // An executor environment frees its own copy only; the master's router goes with the master's
    // environment.
    if (TARN_ROUTER* router = own(env, context)) {
        router_free(router);
    }
    return TARN_S_OK;
}

// ---- channel changes: the master environment ---------------------------------------------------

TARN_RESULT take_request(TARN_ROUTER* router, std::uint8_t kind, std::uint32_t index,
                         std::uint32_t adapter, TARN_ROUTER_CHANNEL_REQUEST** out)
{
    void* element = nullptr;
    const TARN_RESULT result = elempool_get(router->env, router->request_pool, &element, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* change = static_cast<TARN_ROUTER_CHANNEL_REQUEST*>(element);
    // The change tasks rely on the zeros: failure 0 means the change is still moving forward,
    // applied_count 0 means no environment has it yet, and a null child means the request is not
    // known yet.
    std::memset(change, 0, sizeof(*change));
    change->router = router;
    // Kind 1 attaches a channel and kind 0 detaches one. The record lives until
    // router_change_finish returns it to the pool.
    change->kind = kind;
    change->index = index;
    change->adapter = adapter;
    *out = change;
    return TARN_S_OK;
}

// Runs the change under the caller's request and appends its finish. The start may run at once
// (a caller's request that has completed): it then finds the child request in the caller's slot.
TARN_RESULT run_change(TARN_ROUTER_CHANNEL_REQUEST* change, TARN_SYNC_QUEUE* queue,
                       TARN_ASYNC_REQUEST** request)
{
    TARN_ENV* env = change->router->env;
    // This must be set before the task is run, because router_change_start may read it before
    // SVC_ASYNCREQ_RUN_TASK returns.
    change->caller_slot = request;
    TARN_ASYNC_REQUEST* child = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kChangeStart,
                                      reinterpret_cast<std::uintptr_t>(change), &child);
    if (TARN_FAILED(result)) {
        return result;
    }
    change->child = child;
    // The slot belongs to the caller and need not outlive this call, so the record does not keep
    // its address.
    change->caller_slot = nullptr;
    // The finish is a task of the child request itself, and it needs no more than the record to
    // find the result and the master.
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, child, &kChangeFinish,
                          reinterpret_cast<std::uintptr_t>(change));
    // TARN_S_PENDING tells the caller that the change is under way and that its outcome arrives
    // through the request.
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

// The narrow and wide services share this body; they differ only in the character type and in the
// network driver service that opens the adapter by that name.
template <typename Char, auto OpenService>
TARN_RESULT attach(TARN_ENV* env, void* context, const Char* name, std::uint32_t* index,
                   TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    TARN_ROUTER* router = own(env, context);
    if (router == nullptr || index == nullptr || request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ROUTER_CHANNEL_REQUEST* change = nullptr;
    // The channel is planned for the end of the master's table, which itself grows only in the
    // finish. Two attaches begun together thus both get the same index, and router_channel_apply
    // refuses the later one.
    TARN_RESULT result = take_request(router, 1, router->count, TARN_ROUTE_UNSET, &change);
    if (TARN_FAILED(result)) {
        return result;
    }
    *index = change->index;
    std::uint32_t adapter = TARN_ROUTE_UNSET;
    result = service_call(env, OpenService, name, &adapter);
    if (TARN_SUCCEEDED(result)) {
        change->adapter = adapter;
        result = run_change(change, queue, request);
        if (TARN_FAILED(result)) {
            // The adapter was opened just above and no finish will close it now, so it is closed
            // here.
            service_broadcast(env, SVC_NETDRV_CLOSE_ADAPTER, adapter);
        }
    }
    if (TARN_FAILED(result)) {
        // This covers an adapter that did not open as well as a change that did not start: in both
        // cases the record goes back to the pool.
        elempool_put(env, router->request_pool, change);
    }
    return result;
}

TARN_RESULT router_attach_adapter(TARN_ENV* env, void* context, const char* name,
                                  std::uint32_t* index, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request)
{
    return attach<char, SVC_NETDRV_OPEN_ADAPTER>(env, context, name, index, queue, request);
}

TARN_RESULT router_attach_adapter_w(TARN_ENV* env, void* context, const char16_t* name,
                                    std::uint32_t* index, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request)
{
    return attach<char16_t, SVC_NETDRV_OPEN_ADAPTER_W>(env, context, name, index, queue, request);
}

TARN_RESULT detach(TARN_ROUTER* router, std::uint32_t index, TARN_SYNC_QUEUE* queue,
                   TARN_ASYNC_REQUEST** request)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The index is checked against the master's table, which is the first to lose a channel, so a
    // channel whose detach has begun can no longer be named at its old place.
    if (index >= router->count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_ROUTER_CHANNEL_REQUEST* change = nullptr;
    // The adapter number is kept in the record because the master drops its table entry at the
    // start of the change, while the finish still needs the number to close the adapter or to put
    // the channel back.
    TARN_RESULT result = take_request(router, 0, index, router->channels[index].adapter, &change);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = run_change(change, queue, request);
    if (TARN_FAILED(result)) {
        elempool_put(router->env, router->request_pool, change);
    }
    return result;
}

TARN_RESULT router_detach_channel(TARN_ENV* env, void* context, std::uint32_t index,
                                  TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    TARN_ROUTER* router = own(env, context);
    return router != nullptr ? detach(router, index, queue, request) : TARN_E_INVALID_POINTER;
}

template <typename Char, auto FindService>
TARN_RESULT detach_by_name(TARN_ENV* env, void* context, const Char* name, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request)
{
    TARN_ROUTER* router = own(env, context);
    if (router == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::uint32_t adapter = 0;
    // An unknown name and an adapter that is open without being a channel give the caller the same
    // answer.
    if (TARN_FAILED(service_call(env, FindService, name, &adapter))) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint32_t index = 0;
    return channel_of(router, adapter, &index) ? detach(router, index, queue, request)
                                               : TARN_E_INVALID_ARGUMENTS;
}

TARN_RESULT router_detach_adapter(TARN_ENV* env, void* context, const char* name,
                                  TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    return detach_by_name<char, SVC_NETDRV_FIND_ADAPTER>(env, context, name, queue, request);
}

TARN_RESULT router_detach_adapter_w(TARN_ENV* env, void* context, const char16_t* name,
                                    TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    return detach_by_name<char16_t, SVC_NETDRV_FIND_ADAPTER_W>(env, context, name, queue, request);
}

TARN_ROUTER_CHANNEL_REQUEST* change_of(std::uintptr_t argument)
{
    return reinterpret_cast<TARN_ROUTER_CHANNEL_REQUEST*>(argument);
}

void complete_change(TARN_ENV* env, TARN_ROUTER_CHANNEL_REQUEST* change, TARN_RESULT result)
{
    // The result given here is what router_change_finish reads back from the child request to
    // decide whether the change holds.
    service_call(env, SVC_ASYNCREQ_COMPLETE, change->child, result);
}

TARN_RESULT router_change_start(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_ROUTER_CHANNEL_REQUEST* change = change_of(argument);
    TARN_ROUTER* master = change->router;
    if (change->child == nullptr && change->caller_slot != nullptr) {
        change->child = *change->caller_slot;
    }
    // This stands when a detach finds the master's table empty, as can happen when an earlier
    // detach took the last channel after this one was requested.
    TARN_RESULT result = TARN_E_INVALID_ARGUMENTS;
    if (change->kind == 1 || master->count > 0) {
        // Every change begins in RT; router_change_step then passes it on to the other classes.
        result = service_call(env, SVC_TASK_POST, &kChangeStep, argument, TARN_EXECUTOR_RT);
    }
    if (TARN_FAILED(result)) {
        complete_change(env, change, result);
        return TARN_S_OK;
    }
    // A detach leaves the master's table first and an attach enters it last, so the master does
    // not list a channel that the executor environments have yet to accept.
    if (change->kind == 0) {
        table_remove(master, change->index);
        // The finish puts the channel back after a failure only if it was really taken out here.
        change->master_removed = 1;
    }
    return TARN_S_OK;
}

TARN_RESULT router_change_finish(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_ROUTER_CHANNEL_REQUEST* change = change_of(argument);
    TARN_ROUTER* master = change->router;
    // This failure stands if the request's result cannot be read, so the change is then not taken
    // as done.
    TARN_RESULT result = TARN_E_GENERAL;
    service_call(env, SVC_ASYNCREQ_GET_RESULT, change->child, &result);
    if (change->kind == 1) {
        if (TARN_SUCCEEDED(result)) {
            // All executor environments have the channel by now, so the master can add it. A
            // failure here is handled like a failed change, and the adapter is closed.
            result = table_insert(master, master->count, change->adapter);
        }
        if (TARN_FAILED(result)) {
            service_broadcast(env, SVC_NETDRV_CLOSE_ADAPTER, change->adapter);
        }
    } else if (TARN_SUCCEEDED(result)) {
        // The adapter is closed only after each environment has dropped the channel, so none of
        // them still lists it when the driver lets go.
        service_broadcast(env, SVC_NETDRV_CLOSE_ADAPTER, change->adapter);
    } else if (change->master_removed != 0 && change->applied_count == 0) {
        // Every executor environment gave the channel back: the master keeps it too, at its place.
        table_insert(master, change->index, change->adapter);
    }
    // The record goes back to the pool here, so this has to stay the last use of it.
    elempool_put(env, master->request_pool, change);
    return TARN_S_OK;
}

// ---- channel changes: the executor environments ------------------------------------------------

// RT: the frame scheduler hears how many channels the table holds after every change, so that
// it ends what waits for a bus the master no longer has (not there in a test without it).
void tell_scheduler(TARN_ENV* env, const TARN_ROUTER* router)
{
    if (is_rt(router)) {
        service_call(env, SVC_SCHEDULER_CHANNELS_CHANGED, router->count);
    }
}

// The change in this environment: the table and, in RT, the default route.
TARN_RESULT router_channel_apply(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_ROUTER* router = own(env, context);
    TARN_ROUTER_CHANNEL_REQUEST* change = change_of(argument);
    if (router == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (change->kind == 1) {
        // The index was planned from the master's table, so this environment must have exactly
        // that many channels. Example: two attaches both planned for index 0; the first raises
        // count to 1, and the second is refused because 1 != 0.
        if (router->count != change->index) {
            return TARN_E_BAD_OBJECT;
        }
        TARN_RESULT result = table_insert(router, change->index, change->adapter);
        if (TARN_SUCCEEDED(result) && is_rt(router)) {
            router->timing.last_detach = 0;
            result = router_negotiate(env, router, change->adapter);
            if (TARN_SUCCEEDED(result)) {
                // Each attached channel becomes a group of its own in the default route. route_add
                // allows two such groups, so a third attach is refused here and the whole change
                // is rolled back.
                result = route_add(router->default_route, change->index, true, false);
            }
            if (TARN_FAILED(result)) {
                // Apply must clean up after itself: router_change_step does not count an
                // environment whose apply failed, so undo_apply will not run here for it.
                table_remove(router, change->index);
            }
        }
        if (TARN_SUCCEEDED(result)) {
            tell_scheduler(env, router);
        }
        return result;
    }
    if (change->index >= router->count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    table_remove(router, change->index);
    if (is_rt(router)) {
        // The whole route is saved, because removal renumbers groups and channels and may lift the
        // group limit, which the removed entry alone could not restore.
        change->saved_default = *router->default_route;
        route_remove_channel(router->default_route, change->index);
        // The timing part is told when the table has become empty, and before the frame scheduler
        // hears the new count.
        if (router->count == 0) {
            router_timing_last_channel_gone(env, router);
        }
        tell_scheduler(env, router);
    }
    return TARN_S_OK;
}

// Takes back what apply did here.
void undo_apply(TARN_ENV* env, TARN_ROUTER* router, TARN_ROUTER_CHANNEL_REQUEST* change)
{
    if (change->kind == 1) {
        // The adapter is compared as well as the index, so that only the channel this change added
        // is removed.
        if (change->index < router->count &&
            router->channels[change->index].adapter == change->adapter) {
            table_remove(router, change->index);
        }
        if (is_rt(router)) {
            route_remove_channel(router->default_route, change->index);
            tell_scheduler(env, router);
        }
        return;
    }
    // The channel returns to its old index, which moves the later ones up again and so matches the
    // channel numbers in the saved route.
    table_insert(router, change->index, change->adapter);
    if (is_rt(router)) {
        TARN_ROUTE* route = router->default_route;
        *route = change->saved_default;
        // The saved entries point at the route they were copied from, and router_set_default_route
        // may have replaced that one since, so the pointers are set to the present route.
        for (TARN_ROUTE_ENTRY& entry : route->entries) {
            entry.route = route;
        }
        tell_scheduler(env, router);
    }
}

// Any class an environment serves leads to it, so one is enough as a target. Example: an
// environment serving WORK and SYS is reached through WORK.
TARN_EXECUTOR_MASK first_class_of(std::uint32_t kinds)
{
    for (const TARN_EXECUTOR_MASK mask :
         {TARN_EXECUTOR_RT, TARN_EXECUTOR_WORK, TARN_EXECUTOR_SYS, TARN_EXECUTOR_SYNQ}) {
        if ((kinds & mask) != 0) {
            return mask;
        }
    }
    return 0;
}

// Sends the change back to the environment that applied it last; with none left, the caller
// hears the failure. A refused change so never stays in some environments only.
void roll_back(TARN_ENV* env, TARN_ROUTER_CHANNEL_REQUEST* change, TARN_RESULT failure)
{
    // A nonzero failure turns the change around: each later router_change_step undoes its
    // environment instead of applying.
    change->failure = failure;
    if (change->applied_count != 0) {
        // Environments are undone in reverse order. With applied_count 2 the target is applied[1],
        // and after its undo lowers the count, applied[0] is next.
        const TARN_EXECUTOR_MASK target =
            first_class_of(change->applied[change->applied_count - 1]);
        if (TARN_SUCCEEDED(service_call(env, SVC_TASK_POST, &kChangeStep,
                                        reinterpret_cast<std::uintptr_t>(change), target))) {
            return;
        }
    }
    // This is reached with applied_count 0 when everything has been undone. If the post failed
    // instead, the count stays above 0, and the finish then does not put a detached channel back
    // into the master's table.
    complete_change(env, change, failure);
}

TARN_RESULT router_change_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_ROUTER* router = own(env, context);
    TARN_ROUTER_CHANNEL_REQUEST* change = change_of(argument);
    // This environment has no table of its own, so the change cannot be applied here, and those
    // that already have it must give it back.
    if (router == nullptr) {
        roll_back(env, change, TARN_E_INVALID_POINTER);
        return TARN_S_OK;
    }
    // On the way back, this step runs again in the environment that applied the change last.
    if (change->failure != 0) {
        if (change->kind == 0) {
            router->timing.last_detach = 0; // the channel stays: its stamps go on
        }
        undo_apply(env, router, change);
        // The count must fall before roll_back is called, or the change would be posted to this
        // same environment again.
        --change->applied_count;
        change->kinds &= ~router->classes;
        roll_back(env, change, change->failure);
        return TARN_S_OK;
    }
    // A detach may have to wait here, before the table is touched. The step then starts over from
    // the top, so nothing may be recorded as applied yet.
    if (router_park_detach(router, change)) {
        return TARN_S_OK; // the last transmit stamp to come back posts the step again
    }
    TARN_RESULT result = service_call_task(env, SVC_ROUTER_CHANNEL_APPLY.id, TARN_S_OK, argument);
    // A failed apply has left this environment as it was, so it is not added to applied, and the
    // way back begins with the environment before it.
    if (TARN_FAILED(result)) {
        roll_back(env, change, result);
        return TARN_S_OK;
    }
    // All classes of this environment are marked at once, so that it is not visited twice.
    // Example: after an RT environment and one serving WORK and SYS, SYNQ alone is left.
    change->kinds |= router->classes;
    change->applied[change->applied_count++] = router->classes;
    // The loop posts to the first class not yet visited and returns; the next step, running in
    // that environment, carries on from there.
    for (const TARN_EXECUTOR_MASK next : kLaterClasses) {
        if ((change->kinds & next) != 0) {
            continue;
        }
        result = service_call(env, SVC_TASK_POST, &kChangeStep, argument, next);
        if (TARN_FAILED(result)) {
            // The change cannot move on, but this environment is at hand, so it is undone
            // directly; only the earlier ones need a posted step.
            undo_apply(env, router, change);
            --change->applied_count;
            change->kinds &= ~router->classes;
            roll_back(env, change, result);
        }
        return TARN_S_OK;
    }
    // No class is left to visit, so the change holds in each executor environment and the finish
    // can settle the master's side.
    complete_change(env, change, TARN_S_OK);
    return TARN_S_OK;
}

// ---- channel queries --------------------------------------------------------------------------

TARN_RESULT router_get_channel_count(TARN_ENV* env, void* context, std::uint32_t* count)
{
    // The count is this environment's own. While a change is under way it can differ from one
    // environment to the next, because each table changes at its own step.
    TARN_ROUTER* router = own(env, context);
    if (router == nullptr || count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *count = router->count;
    return TARN_S_OK;
}

TARN_RESULT router_get_channel_index(TARN_ENV* env, void* context, std::uint32_t adapter,
                                     std::uint32_t* index)
{
    TARN_ROUTER* router = own(env, context);
    if (router == nullptr || index == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return channel_of(router, adapter, index) ? TARN_S_OK : TARN_E_INVALID_ARGUMENTS;
}

TARN_RESULT router_get_channel_adapter(TARN_ENV* env, void* context, std::uint32_t index,
                                       std::uint32_t* adapter)
{
    TARN_ROUTER* router = own(env, context);
    if (router == nullptr || adapter == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (index >= router->count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *adapter = router->channels[index].adapter;
    return TARN_S_OK;
}

// ---- route services ---------------------------------------------------------------------------

TARN_RESULT router_route_create(TARN_ENV* env, void* context, TARN_ROUTE** route)
{
    TARN_ROUTER* router = own(env, context);
    return router != nullptr ? route_take(router, route) : TARN_E_INVALID_POINTER;
}

TARN_RESULT router_route_create_kind(TARN_ENV* env, void* context, std::uint32_t kind,
                                     TARN_ROUTE** route)
{
    TARN_ROUTER* router = own(env, context);
    if (router == nullptr || route == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Only an RT router has a default route to copy.
    if (kind == 1 && !is_rt(router)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_ROUTE* made = nullptr;
    TARN_RESULT result = route_take(router, &made);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (kind == 1) {
        route_copy_shape(made, router->default_route);
    } else if (kind == 2) {
        // All channels share one group: the first opens it and the others join. An empty table
        // gives an empty route, and more channels than TARN_ROUTE_MAX_ENTRIES make the call fail.
        for (std::uint32_t i = 0; i < router->count && TARN_SUCCEEDED(result); ++i) {
            result = route_add(made, i, i == 0, false);
        }
    } else {
        // The remaining kinds stand for one forced channel, counted from 100, so kind 103 means
        // channel 3. The number is not checked here: kind 3 wraps to 4294967199, which
        // router_route_resolve then refuses as out of bounds.
        result = route_add(made, kind - 100, true, true);
    }
    if (TARN_FAILED(result)) {
        // The caller's pointer is written only on success, so a partly filled route goes straight
        // back to the pool.
        route_give_back(router, made);
        return result;
    }
    *route = made;
    return TARN_S_OK;
}

TARN_RESULT router_route_add_channel(TARN_ENV*, void*, TARN_ROUTE* route, std::uint32_t channel,
                                     std::uint8_t new_group, std::uint8_t forced)
{
    if (route == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Neither the environment nor its table is consulted: a route may name a channel that does not
    // exist, and this shows only when it is resolved.
    return route_add(route, channel, new_group != 0, forced != 0);
}

TARN_RESULT router_route_resolve(TARN_ENV* env, void* context, TARN_ROUTE* route)
{
    TARN_ROUTER* router = own(env, context);
    if (router == nullptr || route == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Channel numbers are looked up anew at each call, because an adapter's index can move when a
    // channel before it is detached.
    for (std::uint32_t i = 0; i < route->entry_count; ++i) {
        TARN_ROUTE_ENTRY& entry = route->entries[i];
        if (entry.channel >= router->count) {
            // Entries before the bad one have already been updated, so a route that failed here is
            // only partly resolved.
            return TARN_E_ARRAY_BOUNDS;
        }
        const TARN_ROUTER_CHANNEL& channel = router->channels[entry.channel];
        entry.adapter = channel.adapter;
        // The channel's state is copied into the entry because router_entry_usable looks at the
        // entry alone. The bit is also cleared, so a channel that has recovered is used again.
        if ((channel.state & TARN_ROUTER_CHANNEL_SUSPENDED) != 0) {
            entry.flags |= TARN_ROUTE_ENTRY_SUSPENDED;
        } else {
            entry.flags &= ~TARN_ROUTE_ENTRY_SUSPENDED;
        }
    }
    return TARN_S_OK;
}

TARN_RESULT router_route_free(TARN_ENV* env, void* context, TARN_ROUTE* route)
{
    TARN_ROUTER* router = own(env, context);
    // Freeing a null route succeeds, even in an environment without a router of its own.
    if (route == nullptr) {
        return TARN_S_OK;
    }
    if (router == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Each environment has its own route pool, so a route must be freed in the environment that
    // created it.
    return elempool_put(env, router->route_pool, route);
}

TARN_RESULT router_route_is_copy_of(TARN_ENV* env, void* context, TARN_ROUTE* a, TARN_ROUTE* b,
                                    std::uint8_t* answer)
{
    if (answer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Two null routes count as copies of each other, but a null and a real route do not.
    if (a == nullptr) {
        *answer = b == nullptr ? 1 : 0;
        return TARN_S_OK;
    }
    // A route without a source is an original and a copy of nothing, so a route compared with
    // itself also answers 0.
    if (b == nullptr || b->source == nullptr) {
        *answer = 0;
        return TARN_S_OK;
    }
    if (b->source == a) {
        *answer = 1;
        return TARN_S_OK;
    }
    // Copies of copies count too. If b was copied from a and c from b, asking about a and c moves
    // on to a and b and answers 1. Every route along the chain must still exist, since its source
    // pointer is read.
    return router_route_is_copy_of(env, context, a, b->source, answer);
}

TARN_RESULT router_route_copy(TARN_ENV* env, void* context, TARN_ROUTE* source, TARN_ROUTE** route)
{
    TARN_ROUTER* router = own(env, context);
    if (router == nullptr || source == nullptr || route == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ROUTE* made = nullptr;
    const TARN_RESULT result = route_take(router, &made);
    if (TARN_FAILED(result)) {
        return result;
    }
    route_copy_shape(made, source);
    // Set after the shape is copied, because route_copy_shape clears the target first. The pointer
    // is only a link: the copy does not keep its source alive.
    made->source = source;
    *route = made;
    return TARN_S_OK;
}

TARN_RESULT router_set_default_route(TARN_ENV* env, void* context, TARN_ROUTE* route)
{
    TARN_ROUTER* router = own(env, context);
    if (router == nullptr || route == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ROUTE* made = nullptr;
    // The new route is taken before the old one is given up, so an exhausted pool leaves the
    // present default in place.
    const TARN_RESULT result = route_take(router, &made);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The caller keeps its own route, since only the shape is taken. Passing the current default
    // works too, as it is copied before it goes back to the pool.
    route_copy_shape(made, route);
    // A pointer obtained earlier from router_get_default_route must not be used after this.
    route_give_back(router, router->default_route);
    router->default_route = made;
    return TARN_S_OK;
}

// The route stays the property of the router and must not be freed by the caller. Outside RT the
// pointer is null, as a default route is made only there.
TARN_RESULT router_get_default_route(TARN_ENV* env, void* context, TARN_ROUTE** route)
{
    TARN_ROUTER* router = own(env, context);
    if (router == nullptr || route == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *route = router->default_route;
    return TARN_S_OK;
}

// The submission's completion, fired by the request's owner: the request and the record go.
TARN_RESULT submission_done(TARN_ENV* env, std::uintptr_t context)
{
    auto* submission = reinterpret_cast<TARN_ROUTER_SUBMISSION*>(context);
    TARN_ROUTER* router = submission->router;
    // The request pointer is stored in the submission, so it is read and released before the
    // submission returns to its pool.
    service_call(env, SVC_ASYNCREQ_RELEASE, submission->request);
    elempool_put(router->env, router->submit_pool, submission);
    return TARN_S_OK;
}

TARN_RESULT router_submit(TARN_ENV* env, void* context, TARN_ROUTE* route, TARN_SYNC_QUEUE* queue,
                          TARN_ASYNC_REQUEST** request)
{
    TARN_ROUTER* router = own(env, context);
    if (router == nullptr || router->submit_pool == nullptr || route == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    void* element = nullptr;
    TARN_RESULT result = elempool_get(env, router->submit_pool, &element, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* submission = static_cast<TARN_ROUTER_SUBMISSION*>(element);
    *submission = TARN_ROUTER_SUBMISSION{router, route, nullptr};
    // The caller's queue is used only when the caller takes the request. A blocking call waits for
    // the request itself and passes no queue.
    TARN_SYNC_QUEUE* on = request != nullptr ? queue : nullptr;
    result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &on, &submission->request);
    if (TARN_SUCCEEDED(result)) {
        // The completion is set before the job is posted, so that the request already has its
        // clean-up when RT starts to work on it.
        result = service_call(env, SVC_ASYNCREQ_SET_COMPLETION, submission->request,
                              submission_done, reinterpret_cast<std::uintptr_t>(submission),
                              static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    if (TARN_SUCCEEDED(result)) {
        // The job reads the route later, in RT, so the caller must keep the route alive until the
        // request has completed.
        result = service_call(env, SVC_TASK_POST, &kSetDefaultRouteJob,
                              reinterpret_cast<std::uintptr_t>(submission), TARN_EXECUTOR_RT);
    }
    if (TARN_FAILED(result)) {
        // The request is null when its creation was what failed, and then only the record goes
        // back.
        if (submission->request != nullptr) {
            service_call(env, SVC_ASYNCREQ_RELEASE, submission->request);
        }
        elempool_put(env, router->submit_pool, submission);
        return result;
    }
    TARN_ASYNC_REQUEST* const made = submission->request;
    // The caller now owns the request, and firing it later runs submission_done, which releases
    // both the request and the record.
    if (request != nullptr) {
        *request = made;
        return TARN_S_OK;
    }
    result = service_call(env, SVC_ASYNCREQ_WAIT, made, 0xFFFFFFFFu);
    // In the blocking form this call is the owner, so it fires the completion itself. Neither made
    // nor submission may be used afterwards.
    service_call(env, SVC_ASYNCREQ_FIRE, made);
    return result;
}

TARN_RESULT router_set_default_route_job(TARN_RESULT, TARN_ENV* env, void* context,
                                         std::uintptr_t argument)
{
    auto* submission = reinterpret_cast<TARN_ROUTER_SUBMISSION*>(argument);
    // The default route is changed by a job in RT, so the swap happens in the environment that
    // owns it.
    const TARN_RESULT result = router_set_default_route(env, context, submission->route);
    // The result reaches the submitter through the request; the task itself reports success either
    // way.
    service_call(env, SVC_ASYNCREQ_COMPLETE, submission->request, result);
    return TARN_S_OK;
}

TARN_RESULT router_route_get_buffer(TARN_ENV* env, void*, TARN_ROUTE* route, std::uint32_t flags,
                                    TARN_FRAME_BUFFER** buffer)
{
    if (route == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_ROUTE_ENTRY* entry = first_usable(route);
    // A route that was never resolved has no adapter number, so it is refused here before the
    // driver is asked for a buffer.
    if (entry == nullptr || entry->adapter == TARN_ROUTE_UNSET) {
        return TARN_E_FRAME_SEND;
    }
    return service_call(env, SVC_NETDRV_GET_BUFFER, entry->adapter, buffer, flags);
}

TARN_RESULT router_route_release_buffer(TARN_ENV* env, void*, TARN_ROUTE* route,
                                        TARN_FRAME_BUFFER* chain)
{
    if (route == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The entry is chosen afresh, not remembered from router_route_get_buffer. For the chain to
    // reach the adapter it came from, the entry flags must still select the same entry.
    const TARN_ROUTE_ENTRY* entry = first_usable(route);
    if (entry == nullptr) {
        // With no usable entry there is no adapter to hand the chain to, so it stays with the
        // caller.
        return TARN_E_NO_CONTENT;
    }
    return service_call(env, SVC_NETDRV_RELEASE_BUFFERS, entry->adapter, chain);
}

} // namespace

TARN_ROUTER* router_of(TARN_ENV* env)
{
    // Starts as null, so a failed look-up ends in the same null answer as an inherited context.
    TARN_MODULE_CONTEXT context = nullptr;
    service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_ROUTER, &context);
    return own(env, context);
}

bool router_entry_usable(const TARN_ROUTE_ENTRY& entry)
{
    // An entry that has been sent is finished even if it is forced; the forced bit overrides
    // suspension only.
    if ((entry.flags & TARN_ROUTE_ENTRY_SENT) != 0) {
        return false;
    }
    return (entry.flags & TARN_ROUTE_ENTRY_SUSPENDED) == 0 ||
           (entry.flags & TARN_ROUTE_ENTRY_FORCED) != 0;
}

TARN_ROUTE_ENTRY* router_first_usable(TARN_ROUTE* route)
{
    // Entries are tried in the order they were added. Example: with the first entry sent, the
    // second suspended and the third suspended but forced, the third is chosen.
    for (std::uint32_t i = 0; i < route->entry_count; ++i) {
        if (router_entry_usable(route->entries[i])) {
            return &route->entries[i];
        }
    }
    return nullptr;
}

TARN_RESULT router_module_entry(TARN_ENV* env, void*)
{
    auto* root = static_cast<TARN_ROUTER_ROOT*>(env_alloc_zeroed(env, sizeof(TARN_ROUTER_ROOT)));
    if (root == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // The context comes before the hooks, because router_on_ini_attach fills this record and the
    // build choice reads it.
    TARN_RESULT result = service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_ROUTER,
                                      TARN_MODULE_CONTEXT{root});
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_table(env, TARN_MODULE_ROUTER, kRootRegistrations,
                                        std::size(kRootRegistrations));
    }
    // The redundancy extension serves both builds; this entry records it once.
    if (TARN_SUCCEEDED(result)) {
        result = router_redundancy_module_entry(env, nullptr);
    }
    if (TARN_FAILED(result)) {
        // Nothing is installed before the module list has run: only the context goes.
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_ROUTER,
                     TARN_MODULE_CONTEXT{nullptr});
        env_free(env, root);
    }
    return result;
}

TARN_RESULT router_hw_module_entry(TARN_ENV* env, void*)
{
    // This entry makes no context of its own: its hook reads the root record that
    // router_module_entry sets for the same module.
    return registrar_record_table(env, TARN_MODULE_ROUTER, kHwRootRegistrations,
                                  std::size(kHwRootRegistrations));
}
