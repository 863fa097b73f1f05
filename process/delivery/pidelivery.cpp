// Process-image clients: the module's registration, the client record and its services, the
// deliveries between the client's image and the process image, the explorers, and the set-up and
// close jobs (pidelivery_jobs.cpp); the requests of remote clients (pidelivery_remote.cpp).
#include "process/delivery/pidelivery.h"

#include "core/handles/handles_services.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "process/delivery/pidelivery_internal.h"
#include "process/image/pi_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "runtime/threads/threads_services.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// These declarations come first because kRegistrations below takes the functions as template
// arguments before their bodies appear. Some bodies lean on them too: on_config_unload calls
// client_get_area_state and client_detach, and client_api_create undoes its work through
// client_destroy.
TARN_RESULT on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
void state_fini(TARN_ENV* env, void* state);
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT client_create(TARN_ENV* env, void* context, std::uint32_t flags, TARN_SYNC_QUEUE* queue,
                          TARN_PI_CLIENT** out);
TARN_RESULT client_create_prio(TARN_ENV* env, void* context, std::uint32_t flags,
                               std::uint32_t priority, TARN_SYNC_QUEUE* queue,
                               TARN_PI_CLIENT** out);
TARN_RESULT client_api_create(TARN_ENV* env, void* context, std::uint32_t flags,
                              TARN_SYNC_QUEUE* queue, TARN_PI_CLIENT** out);
TARN_RESULT client_destroy(TARN_ENV* env, void* context, TARN_PI_CLIENT* client);
TARN_RESULT client_api_destroy(TARN_ENV* env, void* context, TARN_PI_CLIENT* client);
TARN_RESULT client_destroy_async(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                 TARN_ASYNC_REQUEST** request);
TARN_RESULT client_map(TARN_ENV* env, void* context, TARN_PI_CLIENT* client, std::uint32_t area,
                       std::uint32_t bit_offset, std::uint32_t bit_size);
TARN_RESULT client_map_custom(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                              std::uint32_t area, std::uint32_t bit_offset, std::uint32_t bit_size,
                              std::uint32_t destination);
TARN_RESULT client_attach(TARN_ENV* env, void* context, TARN_PI_CLIENT* client);
TARN_RESULT client_detach(TARN_ENV* env, void* context, TARN_PI_CLIENT* client);
TARN_RESULT client_set_variable(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                std::uint32_t area, std::uint32_t bit_offset,
                                std::uint32_t bit_size, const void* data);
TARN_RESULT client_get_variable(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                std::uint32_t area, std::uint32_t bit_offset,
                                std::uint32_t bit_size, void* data);
TARN_RESULT client_update(TARN_ENV* env, void* context, TARN_PI_CLIENT* client);
TARN_RESULT client_update_with_request(TARN_ENV* env, void* context, TARN_PI_CLIENT** client,
                                       TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT client_listen(TARN_ENV* env, void* context, TARN_PI_CLIENT* client, std::uint32_t area,
                          std::uint32_t bit_offset);
TARN_RESULT client_stop_listen(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                               std::uint32_t bit_offset);
TARN_RESULT client_add_listen_event(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                    std::uint32_t code, std::uint32_t mask);
TARN_RESULT client_set_update_task(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                   TARN_TASK_NODE* node);
TARN_RESULT client_set_notification(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                    const TARN_TASK_DESC* desc, std::uintptr_t argument);
TARN_RESULT client_set_pool_size(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                 std::uint32_t size);
TARN_RESULT client_set_priority(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                std::uint32_t priority);
TARN_RESULT client_set_name(TARN_ENV* env, void* context, TARN_PI_CLIENT* client, const char* name);
TARN_RESULT client_get_delivery_buffer(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                       void* destination, std::uint32_t length);
TARN_RESULT client_set_delivery_buffer(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                       const void* source, std::uint32_t length);
TARN_RESULT client_get_delivery_buffer_size(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                            std::uint32_t* size);
TARN_RESULT client_wait(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                        std::uint32_t timeout);
TARN_RESULT client_get_area_clients(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                    TARN_PI_AREA_CLIENT** inputs, TARN_PI_AREA_CLIENT** outputs);
TARN_RESULT client_get_status(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                              std::uint32_t* status, std::uint32_t* last_result);
TARN_RESULT client_get_area_state(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                  std::uint8_t* state);
TARN_RESULT explorer_create(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                            TARN_PI_EXPLORER** out);
TARN_RESULT explorer_find_owner(TARN_ENV* env, void* context, TARN_PI_EXPLORER* explorer,
                                std::uint32_t area, std::uint32_t bit_offset,
                                std::uint32_t bit_size, std::uint32_t name_size, char* name,
                                std::uint32_t* found_offset, std::uint32_t* found_size);
TARN_RESULT explorer_get_status(TARN_ENV* env, void* context, TARN_PI_EXPLORER* explorer,
                                std::uint32_t* result);
TARN_RESULT explorer_destroy(TARN_ENV* env, void* context, TARN_PI_EXPLORER* explorer);
// The first parameter of a task is the result handed on from what ran before it. Of these,
// task_update_after_parent is the one that uses it, to pass on a failed parent request; the others
// leave it unnamed. The argument is a pointer cast to an integer: a client, a record, a probe or
// an explorer, as set when the node or post was made.
TARN_RESULT task_auto_update(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_write(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_read(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_event_read(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_trigger_read(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_read_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_write_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_probe(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_triggers_removed(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_events_attached(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_events_detached(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_update_after_parent(TARN_RESULT previous, TARN_ENV* env, void*,
                                     std::uintptr_t argument);
TARN_RESULT task_explorer_search(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_explorer_report(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);

// The owner given here is the master's DeliveryState, found by param_owner, not the record of the
// environment that was asked. snprintf cuts the text to the buffer's size.
void eh_capacity_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const DeliveryState*>(owner)->eh_capacity);
}

constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"tarnpidelivery.eh_capacity", "defines capacity of event handler", eh_capacity_text},
};

// The master's record, where the setting lives, from the WORK environment's.
const void* param_owner(TARN_ENV*, void* context)
{
    // The context is the record of the asking environment. Its master pointer leads to the one
    // record that on_read_parameters fills. client_add_listen_event calls this as well and copes
    // with a null answer by taking the capacity of its own environment's record.
    const auto* work = static_cast<const DeliveryState*>(context);
    if (work == nullptr || work->master == nullptr) {
        return nullptr;
    }
    void* master = nullptr;
    service_call(work->master, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_PIDELIVERY, &master);
    return master;
}

using DeliveryParams = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// The environments whose threads own clients.
constexpr TARN_ENV_KIND_MASK kOwnerEnvs =
    TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK | TARN_ENV_KIND_SYNQ | TARN_ENV_KIND_SYS;

// The environment kinds given here divide the work between threads. Deliveries, trigger and event
// reads, the detach probe and the search run on RT; what takes over their results runs in the
// owner environments. Of a client the RT tasks change just the store, the atomic counts, the
// trigger word and the record they carry, while the status, the lists and the image pointer are
// left to the owner's side. A task moved to another kind would break that division.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<DeliveryState>(kOwnerEnvs, state_init, state_fini),
    registrar_hook<SVC_CREATOR_ON_MODULES_REGISTERED, on_modules_registered>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER, 95),
    registrar_hook<SVC_PARAM_ENUM_NAMES, DeliveryParams::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, DeliveryParams::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, DeliveryParams::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, DeliveryParams::describe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_PI_CLIENT_CREATE, client_create>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_CREATE_PRIO, client_create_prio>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_API_CREATE, client_api_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_CLIENT_DESTROY, client_destroy>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_API_DESTROY, client_api_destroy>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_CLIENT_DESTROY_ASYNC, client_destroy_async>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_MAP, client_map>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_MAP_CUSTOM, client_map_custom>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_ATTACH, client_attach>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_DETACH, client_detach>(kOwnerEnvs),
    registrar_declare<SVC_PI_CLIENT_EVT_DETACHING>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_SET_VARIABLE, client_set_variable>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_GET_VARIABLE, client_get_variable>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_UPDATE, client_update>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_UPDATE_WITH_REQUEST, client_update_with_request>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_LISTEN, client_listen>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_STOP_LISTEN, client_stop_listen>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_ADD_LISTEN_EVENT, client_add_listen_event>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_SET_UPDATE_TASK, client_set_update_task>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_SET_NOTIFICATION, client_set_notification>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_SET_POOL_SIZE, client_set_pool_size>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_SET_PRIORITY, client_set_priority>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_SET_NAME, client_set_name>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_GET_DELIVERY_BUFFER, client_get_delivery_buffer>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_SET_DELIVERY_BUFFER, client_set_delivery_buffer>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_GET_DELIVERY_BUFFER_SIZE, client_get_delivery_buffer_size>(
        kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_WAIT, client_wait>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_CLIENT_GET_AREA_CLIENTS, client_get_area_clients>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_GET_STATUS, client_get_status>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_GET_AREA_STATE, client_get_area_state>(kOwnerEnvs),
    registrar_implement<SVC_PI_EXPLORER_CREATE, explorer_create>(kOwnerEnvs),
    registrar_implement<SVC_PI_EXPLORER_FIND_OWNER, explorer_find_owner>(kOwnerEnvs),
    registrar_implement<SVC_PI_EXPLORER_GET_STATUS, explorer_get_status>(kOwnerEnvs),
    registrar_implement<SVC_PI_EXPLORER_DESTROY, explorer_destroy>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_CREATE_FROM_LIST, pidelivery_create_from_list>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_CLIENT_CLOSE, pidelivery_close>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_CLIENT_JOB_SETUP, pidelivery_task_setup>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_PI_CLIENT_JOB_CLOSE, pidelivery_task_close>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_PI_CLIENT_JOB_CONTINUE, pidelivery_task_continue>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_PI_CLIENT_UPDATE_AFTER_PARENT, task_update_after_parent>(
        TARN_ENV_KIND_ALL),
    registrar_implement<SVC_PI_DELIVERY_AUTO_UPDATE, task_auto_update>(kOwnerEnvs),
    registrar_implement<SVC_PI_DELIVERY_WRITE, task_write>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PI_DELIVERY_READ, task_read>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PI_DELIVERY_EVENT_READ, task_event_read>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PI_DELIVERY_TRIGGER_READ, task_trigger_read>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PI_DELIVERY_DETACH_PROBE, task_probe>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PI_EXPLORER_SEARCH, task_explorer_search>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PI_DELIVERY_READ_DONE, task_read_done>(kOwnerEnvs),
    registrar_implement<SVC_PI_DELIVERY_WRITE_DONE, task_write_done>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_TRIGGERS_REMOVED, task_triggers_removed>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_EVENTS_ATTACHED, task_events_attached>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_EVENTS_DETACHED, task_events_detached>(kOwnerEnvs),
    registrar_implement<SVC_PI_EXPLORER_REPORT, task_explorer_report>(kOwnerEnvs),
};

// Used in the descriptors of tasks that come back to the owner's side. Where such a task runs is
// settled when its node is made or attached to a request, for instance by make_owner_node, and not
// by the descriptor.
constexpr std::uint32_t kAnyExecutor = 0xFFFF0000u;
constexpr std::uint32_t kForever = 0xFFFFFFFFu;
const TARN_TASK_DESC kWriteDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                   SVC_PI_DELIVERY_WRITE.id};
const TARN_TASK_DESC kReadDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                  SVC_PI_DELIVERY_READ.id};
const TARN_TASK_DESC kEventReadDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_PI_DELIVERY_EVENT_READ.id};
// post_probe also uses this value, to put its probe behind the trigger reads. A change to the
// priority in kTriggerDesc must therefore go through this constant and not be written into the
// descriptor.
constexpr std::uint32_t kTriggerPriority = 0x3F00;
// Persistent, because a listener's one node is posted again for each change of its data. With the
// skip flag a node that is still queued is not queued a second time. The node stays the listener's
// until free_listener gives it back.
const TARN_TASK_DESC kTriggerDesc = {TARN_EXECUTOR_RT, kTriggerPriority,
                                     TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                     SVC_PI_DELIVERY_TRIGGER_READ.id};
// The completion node of a reader's record carries this descriptor and that of a writer's record
// the next one. create_delivery chooses between them, and record_back must be given the same one
// when it makes the record's next node.
const TARN_TASK_DESC kReadDoneDesc = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_PI_DELIVERY_READ_DONE.id};
const TARN_TASK_DESC kWriteDoneDesc = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_PI_DELIVERY_WRITE_DONE.id};
const TARN_TASK_DESC kAutoUpdateDesc = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_PI_DELIVERY_AUTO_UPDATE.id};
const TARN_TASK_DESC kRemovedDesc = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_PI_CLIENT_TRIGGERS_REMOVED.id};
const TARN_TASK_DESC kEventsAttachedDesc = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                            SVC_PI_CLIENT_EVENTS_ATTACHED.id};
const TARN_TASK_DESC kEventsDetachedDesc = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                            SVC_PI_CLIENT_EVENTS_DETACHED.id};
const TARN_TASK_DESC kAfterParentDesc = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_PI_CLIENT_UPDATE_AFTER_PARENT.id};
const TARN_TASK_DESC kSearchDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                    SVC_PI_EXPLORER_SEARCH.id};
const TARN_TASK_DESC kReportDesc = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                    SVC_PI_EXPLORER_REPORT.id};

// Added to the pool size when a client gets a queue of its own: a pool of 10 records makes a queue
// of size 260. The records' completion nodes come from that queue, and so do the nodes that bring
// probes back.
constexpr std::uint32_t kOwnQueueExtra = 250;
constexpr std::uint32_t kExplorerQueue = 250;

// The platform kind of the polled platform (the application runs every task in its thread).
constexpr std::uint32_t kPolledPlatform = 3;

// The platform, known once every module has registered; every state made after it takes it.
std::atomic<bool> g_polled{false};

DeliveryState* state_of(void* context)
{
    return static_cast<DeliveryState*>(context);
}

TARN_RESULT on_modules_registered(TARN_ENV* env, void*)
{
    // A platform that cannot be asked counts as not polled. The answer is kept in a global because
    // state_init needs it for every record made later, and pistore_create is then told through the
    // record which kind of store to build.
    std::uint32_t kind = 0;
    if (TARN_FAILED(service_call(env, SVC_THREADS_GET_PLATFORM_KIND, &kind))) {
        kind = 0;
    }
    g_polled.store(kind == kPolledPlatform);
    return TARN_S_OK;
}

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state)
{
    auto* s = state_of(state);
    s->env = env;
    // Zero marks the master environment and is what in_master tests; the other owners keep their
    // kind. They take their parent as the master, so an owner environment must sit directly below
    // it.
    s->classes = kind == TARN_ENV_KIND_MASTER ? 0 : kind;
    s->master = s->classes == 0 ? env : env->parent;
    s->polled = g_polled.load();
    s->eh_capacity = TARN_PI_CLIENT_DEFAULT_EH_CAPACITY;
    return TARN_S_OK;
}

// What the environment's clients and explorers leave behind outside its heap: the queues of the
// stores and the handles, which would name freed memory once the environment has gone (the rest
// goes with the heap, the nodes and queues with their executors).
void state_fini(TARN_ENV* env, void* state)
{
    auto* s = state_of(state);
    // The handles are taken back through the root environment, reached over the parent links, as
    // the environment itself is on its way out. A handle of 0 means that none was registered, so
    // such a client or explorer is passed over.
    TARN_ENV* root = env;
    while (root->parent != nullptr) {
        root = root->parent;
    }
    for (TARN_PI_CLIENT* c = s->clients; c != nullptr; c = c->next) {
        pistore_destroy(&c->store);
        if (c->handle != 0) {
            service_call(root, SVC_HANDLE_UNREGISTER, static_cast<void*>(c),
                         TARN_HANDLE_KIND_PI_CLIENT);
            c->handle = 0;
        }
    }
    for (TARN_PI_EXPLORER* e = s->explorers; e != nullptr; e = e->next) {
        if (e->handle != 0) {
            service_call(root, SVC_HANDLE_UNREGISTER, static_cast<void*>(e),
                         TARN_HANDLE_KIND_PI_CLIENT);
            e->handle = 0;
        }
    }
}

// The owner's side has two forms. In the master environment completions arrive on a working queue
// and waiters are told by a word; in the other owner environments completions are local tasks of
// the serving thread and no queue is used.
bool in_master(const TARN_PI_CLIENT* c)
{
    return c->state->classes == 0;
}
bool is_reader(const TARN_PI_CLIENT* c)
{
    return (c->flags & TARN_PI_CLIENT_FLAG_READER) != 0;
}
bool is_custom(const TARN_PI_CLIENT* c)
{
    return (c->flags & TARN_PI_CLIENT_FLAG_CUSTOM) != 0;
}

// records_out is a plain field that RT and the owner's side both change, so it is reached through
// an atomic view while deliveries can run. destroy_delivery sets it directly, which holds only
// because no record is under way at that time.
std::atomic_ref<std::uint32_t> out_count(TARN_PI_CLIENT* c)
{
    return std::atomic_ref<std::uint32_t>(c->records_out);
}

// Counts the records that have left the store for good. They stay in records_out as well, so the
// two counts are to be read together, as all_records_back does.
std::atomic_ref<std::uint32_t> lost_count(TARN_PI_CLIENT* c)
{
    return std::atomic_ref<std::uint32_t>(c->records_lost);
}

// A record out of the store: 0, or the store's 0x803F (threads) / 0x8001 (polled) when every
// record is under way.
TARN_RESULT take_record(TARN_PI_CLIENT* c, DeliveryRecord** record)
{
    // The store deals in links and the cast turns a link into its record, so link must stay at the
    // very start of DeliveryRecord. On a failure the count is left alone, since no record has gone
    // out.
    PiStoreLink* link = nullptr;
    const TARN_RESULT result = pistore_take(&c->store, &link);
    *record = reinterpret_cast<DeliveryRecord*>(link);
    if (TARN_SUCCEEDED(result)) {
        out_count(c).fetch_add(1);
    }
    return result;
}

// Back into the store; a record that no message node can carry is out for good.
void put_record(DeliveryRecord* record)
{
    // The client is read before the put, because from then on another thread may take the record.
    // The count drops after the put, so that all_records_back cannot report a record as returned
    // while it is still on its way into the store.
    TARN_PI_CLIENT* c = record->client;
    if (TARN_FAILED(pistore_put(&c->store, &record->link))) {
        lost_count(c).fetch_add(1);
        return;
    }
    out_count(c).fetch_sub(1);
}

// Every record is in the store again, or has left it for good.
bool all_records_back(TARN_PI_CLIENT* c)
{
    // With three records, two out and one of them lost, the counts are 2 and 1 and a detach waits.
    // Once the other record is put back they are 1 and 1 and the detach can end, though the lost
    // record never returns. A client without records has nothing to wait for.
    return c->records == nullptr || out_count(c).load() == lost_count(c).load();
}

// Outside the master environment this succeeds and leaves working_queue null. In the master the
// caller's queue is used when there is one, otherwise one is created. A queue that exists is kept,
// so the call may be repeated. Only a created queue sets own_queue, which tells client_destroy to
// release it.
TARN_RESULT ensure_queue(TARN_ENV* env, TARN_PI_CLIENT* c)
{
    if (!in_master(c) || c->working_queue != nullptr) {
        return TARN_S_OK;
    }
    if (c->caller_queue != nullptr) {
        c->working_queue = c->caller_queue;
        return TARN_S_OK;
    }
    const TARN_RESULT result =
        service_call(env, SVC_SYNCQUEUE_CREATE, c->pool_size + kOwnQueueExtra, &c->working_queue);
    c->own_queue = TARN_SUCCEEDED(result);
    return result;
}

// A node of the owner's side: on the working queue in the master environment, else on the thread
// that serves the call.
TARN_RESULT make_owner_node(TARN_ENV* env, TARN_PI_CLIENT* c, const TARN_TASK_DESC* desc,
                            std::uintptr_t argument, TARN_TASK_NODE** node)
{
    if (in_master(c)) {
        return service_call(env, SVC_SYNCQUEUE_ALLOC_NODE, c->working_queue, desc, argument, node);
    }
    return service_call(env, SVC_TASK_CREATE_LOCAL, desc, argument, node);
}

// The counterpart of make_owner_node: a node must go back to the place it came from, so the
// working queue has to exist still when the nodes of a master client are freed. A null node is
// accepted, which lets half-built records and probes be cleaned up by the same path.
void free_owner_node(TARN_ENV* env, TARN_PI_CLIENT* c, TARN_TASK_NODE* node)
{
    if (node == nullptr) {
        return;
    }
    if (in_master(c)) {
        service_call(env, SVC_SYNCQUEUE_FREE_NODE, c->working_queue, node);
    } else {
        service_call(env, SVC_TASK_FREE_NODE, node);
    }
}

// Takes down a complete set as well as one that create_delivery left half made, since records
// start zeroed and a missing node is null. It walks the records by pool_size, so that value must
// not change while they exist. No delivery may be under way, because buffers, records and nodes
// all go here.
void destroy_delivery(TARN_ENV* env, TARN_PI_CLIENT* c)
{
    if (c->records != nullptr) {
        for (std::uint32_t i = 0; i < c->pool_size; ++i) {
            free_owner_node(env, c, c->records[i].node);
        }
        env_free(c->env, c->records);
    }
    pistore_destroy(&c->store);
    // One block holds the image and all the records' buffers, so freeing it is enough even after
    // reads have exchanged those pointers among themselves. image must not be freed by itself, as
    // it may point into the middle of the block.
    env_free(c->env, c->block);
    c->records = nullptr;
    c->block = nullptr;
    c->image = nullptr;
    c->records_out = 0;
    c->records_lost = 0;
}

// Asks the area clients for their present sizes and does not use those stored at the attach. On a
// failure the sizes are not complete and the image size has not been set.
TARN_RESULT area_sizes(TARN_ENV* env, TARN_PI_CLIENT* c, std::uint32_t* inputs,
                       std::uint32_t* outputs, std::uint32_t* image)
{
    TARN_RESULT result = service_call(env, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, c->inputs, inputs);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, c->outputs, outputs);
    }
    // Custom placement lets both areas share one buffer, so the larger one decides; otherwise the
    // outputs follow the inputs. With 6 bytes of inputs and 10 of outputs the image has 10 bytes
    // for a custom client and 16 for any other.
    if (TARN_SUCCEEDED(result)) {
        *image = is_custom(c) ? (*inputs > *outputs ? *inputs : *outputs) : *inputs + *outputs;
    }
    return result;
}

// The buffers, the records and their store, every record with its completion node and in the
// store; the image is the last buffer. A failure leaves nothing made.
TARN_RESULT create_delivery(TARN_ENV* env, TARN_PI_CLIENT* c)
{
    // There is one buffer more than there are records. A pool of 3 with an image of 16 bytes makes
    // a block of 64: the records' buffers start at 0, 16 and 32 and the image at 48.
    // task_read_done relies on this equal size when it exchanges a record's buffer with the image.
    const std::size_t size = c->image_size;
    c->block = static_cast<std::uint8_t*>(env_alloc_zeroed(c->env, (c->pool_size + 1) * size));
    c->records = static_cast<DeliveryRecord*>(
        env_alloc_zeroed(c->env, c->pool_size * sizeof(DeliveryRecord)));
    if (c->block == nullptr || c->records == nullptr) {
        destroy_delivery(env, c);
        return TARN_E_NO_MEMORY;
    }
    TARN_RESULT result = pistore_create(&c->store, c->state->polled, c->pool_size);
    // Both kinds of completion end in record_back, but a reader's first makes the filled buffer
    // the new image.
    const TARN_TASK_DESC* done = is_reader(c) ? &kReadDoneDesc : &kWriteDoneDesc;
    for (std::uint32_t i = 0; i < c->pool_size && TARN_SUCCEEDED(result); ++i) {
        DeliveryRecord& record = c->records[i];
        record.client = c;
        record.buffer = c->block + i * size;
        // The node is made before the record enters the store, so whoever takes a record finds its
        // way back ready. The argument is the record's address, so the array must not move while
        // it is in use.
        result =
            make_owner_node(env, c, done, reinterpret_cast<std::uintptr_t>(&record), &record.node);
        if (TARN_SUCCEEDED(result)) {
            result = pistore_put(&c->store, &record.link);
        }
    }
    if (TARN_FAILED(result)) {
        destroy_delivery(env, c);
        return result;
    }
    // Set last, so a non-null image means that the whole delivery set stands. check_variable and
    // check_buffer rely on that.
    c->image = c->block + c->pool_size * size;
    return TARN_S_OK;
}

TARN_PI_AREA_CLIENT* area_client(TARN_PI_CLIENT* c, std::uint32_t area)
{
    return area == TARN_PI_AREA_INPUTS ? c->inputs : c->outputs;
}

// For a custom client outputs_offset is 0, so both areas start at the same byte and their mapped
// destinations decide where the data lies. For other clients with 6 bytes of inputs the outputs
// begin at byte 6.
std::uint8_t* area_image(TARN_PI_CLIENT* c, std::uint32_t area)
{
    return area == TARN_PI_AREA_INPUTS ? c->image : c->image + c->outputs_offset;
}

bool bad_area(std::uint32_t area)
{
    return area != TARN_PI_AREA_INPUTS && area != TARN_PI_AREA_OUTPUTS;
}

// ATTACHED stays set until a detach has ended, so DETACHING has to be tested too. This is what
// stops new updates and listeners as soon as a detach begins.
bool attached(const TARN_PI_CLIENT* c)
{
    return (c->status & TARN_PI_CLIENT_STATUS_ATTACHED) != 0 &&
           (c->status & TARN_PI_CLIENT_STATUS_DETACHING) == 0;
}

// A client with no predecessor is taken off the head only when it really is the head. Unlinking a
// client that is already out of the list therefore leaves the others alone.
void unlink(TARN_PI_CLIENT* c)
{
    if (c->prev != nullptr) {
        c->prev->next = c->next;
    } else if (c->state->clients == c) {
        c->state->clients = c->next;
    }
    if (c->next != nullptr) {
        c->next->prev = c->prev;
    }
    c->next = c->prev = nullptr;
}

// The node was made for RT with SVC_TASK_CREATE and not by make_owner_node, so it is freed
// directly and not through the working queue. The trigger must be gone first, and no read posted
// with the node may be left on RT.
void free_listener(TARN_ENV* env, TARN_PI_CLIENT* c, PiListener* listener)
{
    if (listener->node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, listener->node);
    }
    env_free(c->env, listener);
}

// The priority of the client's delivery tasks on RT.
std::uint32_t delivery_priority(const TARN_PI_CLIENT* c)
{
    // Before client_set_priority has been called there is no own descriptor, and client_update
    // then posts with one of the shared ones, which have the normal priority.
    return c->own_desc != nullptr ? c->own_desc->priority : TARN_TASK_PRIORITY_NORMAL;
}

// A probe behind every task of the client still queued on RT (trigger and event reads, writes that
// end there): it runs at the lowest of their priorities, after all of them, and once it is back
// the listeners it carries have no read left in flight and their nodes go.
TARN_RESULT post_probe(TARN_ENV* env, TARN_PI_CLIENT* c, PiListener* removed)
{
    // The probe makes two hops: task_probe on RT posts its back node, and task_triggers_removed
    // then frees the probe and its listeners on the owner's side. On success the listeners belong
    // to the probe. On a failure they remain the caller's, which has to keep their nodes.
    auto* probe = static_cast<PiProbe*>(env_alloc_zeroed(c->env, sizeof(PiProbe)));
    if (probe == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    probe->client = c;
    probe->listeners = removed;
    const std::uint32_t deliveries = delivery_priority(c);
    // The descriptor lies in the probe itself, because its priority depends on the client, and so
    // lives until the probe has come back. If the deliveries run below the trigger reads the probe
    // takes the deliveries' priority, otherwise that of the trigger reads.
    probe->desc = {TARN_EXECUTOR_RT, deliveries < kTriggerPriority ? deliveries : kTriggerPriority,
                   0, SVC_PI_DELIVERY_DETACH_PROBE.id};
    TARN_RESULT result = make_owner_node(env, c, &kRemovedDesc,
                                         reinterpret_cast<std::uintptr_t>(probe), &probe->back);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_POST, &probe->desc,
                              reinterpret_cast<std::uintptr_t>(probe), TARN_EXECUTOR_RT);
    }
    // Nothing has been posted or counted at this point, so the probe can go at once. Its back node
    // may be missing, which free_owner_node accepts.
    if (TARN_FAILED(result)) {
        free_owner_node(env, c, probe->back);
        env_free(c->env, probe);
        return result;
    }
    // pidelivery_check_detach does not end a detach and client_destroy refuses while this count is
    // above zero. It goes down again in task_triggers_removed.
    ++c->probes_out;
    return TARN_S_OK;
}

// The event filters' client, with the nodes it still holds.
void drop_events(TARN_ENV* env, TARN_PI_CLIENT* c)
{
    // The filters' client goes before the event records, because the nodes it holds carry the
    // addresses of those records as their argument.
    if (c->events != nullptr) {
        service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, c->events);
        c->events = nullptr;
    }
    env_free(c->env, c->event_records);
    c->event_records = nullptr;
}

} // namespace

// What ends an operation: the waiter of the master environment sees the client as its queue's
// word, and the notification runs.
void pidelivery_notify(TARN_ENV* env, TARN_PI_CLIENT* c)
{
    // The word is the client's address, or its handle when the client came from client_api_create.
    // In the master environment the notification service runs within this call; elsewhere it is
    // posted as a task and runs later.
    if (in_master(c)) {
        if (c->working_queue != nullptr) {
            service_call(env, SVC_SYNCQUEUE_SET_WORD, c->working_queue, c->word);
        }
        if (c->notify_desc != nullptr) {
            service_call_task(env, c->notify_desc->service, TARN_S_OK, c->notify_argument);
        }
        return;
    }
    if (c->notify_node != nullptr) {
        TARN_TASK_NODE* node = c->notify_node;
        // Posting uses up a node that is not persistent, so its successor is made before the post
        // and the next notification finds a node ready. A persistent node is simply kept and
        // posted again.
        c->notify_node = nullptr;
        if ((c->notify_desc->flags & TARN_TASK_PERSISTENT) != 0) {
            c->notify_node = node;
        } else {
            service_call(env, SVC_TASK_CREATE_LOCAL, c->notify_desc, c->notify_argument,
                         &c->notify_node);
        }
        service_call(env, SVC_TASK_POST_NODE, node);
    }
}

// The end of a detach, once every delivery and every probe has come back and the event filters'
// client is out of every environment.
void pidelivery_check_detach(TARN_ENV* env, TARN_PI_CLIENT* c)
{
    // Called from each place that may have removed the last obstacle: client_detach, the end of
    // the filters' detach, a returned record and a returned probe. Whichever comes last finds all
    // conditions met and ends the detach; the earlier calls return here. Without DETACHING it does
    // nothing, so ordinary deliveries do not end up in the teardown.
    if ((c->status & TARN_PI_CLIENT_STATUS_DETACHING) == 0 || c->probes_out != 0 ||
        c->events_request != nullptr || !all_records_back(c)) {
        return;
    }
    // The new status is set before anyone is told, so a waiter or notification that asks for it
    // sees the client as detached.
    c->status = (c->status & ~(TARN_PI_CLIENT_STATUS_ATTACHED | TARN_PI_CLIENT_STATUS_DETACHING)) |
                TARN_PI_CLIENT_STATUS_DETACHED | TARN_PI_CLIENT_STATUS_CHANGED;
    destroy_delivery(env, c);
    // The filters' client has no node left on RT: it and the nodes it holds go.
    drop_events(env, c);
    // An update whose request is still open has no delivery left that could complete it, so it
    // ends with an error here instead of staying pending for good. The field is cleared first, so
    // the client no longer names a request that has been completed.
    if (c->update_request != nullptr) {
        TARN_ASYNC_REQUEST* request = c->update_request;
        c->update_request = nullptr;
        asyncreq_complete(env, request, TARN_E_INVALID_FOR_STATE);
    }
    pidelivery_notify(env, c);
    // This has to come last, because a job waiting for the detach may destroy the client. The same
    // holds for callers: after pidelivery_check_detach they should not count on the client being
    // there.
    pidelivery_job_client_done(env, c);
}

namespace {

// The default is put back before the variable is attached, so a value from an earlier reading does
// not carry over. The result of the attach is ignored, and the setting then stays at whatever
// value it has.
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    auto* state = state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    state->eh_capacity = TARN_PI_CLIENT_DEFAULT_EH_CAPACITY;
    (void)service_call(env, SVC_INI_ATTACH_VARIABLE, nullptr, "tarnpidelivery.eh_capacity",
                       TARN_INI_TYPE_INT32, &state->eh_capacity,
                       std::uint32_t{sizeof state->eh_capacity});
    return TARN_S_OK;
}

TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    // The successor is read first, because the end of a detach may hand the client to a job that
    // destroys it. Clients already detached or on the way there are skipped, and the first failure
    // ends the walk and is returned to the unload.
    for (TARN_PI_CLIENT* c = state_of(context)->clients; c != nullptr;) {
        TARN_PI_CLIENT* next = c->next;
        if ((c->status & (TARN_PI_CLIENT_STATUS_DETACHING | TARN_PI_CLIENT_STATUS_DETACHED)) == 0) {
            std::uint8_t area_state = 0;
            TARN_RESULT result = client_get_area_state(env, context, c, &area_state);
            if (TARN_SUCCEEDED(result) && area_state == 1) {
                result = client_detach(env, context, c);
            }
            if (TARN_FAILED(result)) {
                return result;
            }
        }
        c = next;
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TARN_RESULT make_client(TARN_ENV* env, void* context, std::uint32_t flags, bool with_priority,
                        std::uint32_t priority, TARN_SYNC_QUEUE* queue, TARN_PI_CLIENT** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const bool writer = (flags & TARN_PI_CLIENT_FLAG_WRITER) != 0;
    const bool reader = (flags & TARN_PI_CLIENT_FLAG_READER) != 0;
    // Exactly one of the two kinds must be given: with both or with neither the two tests are
    // equal and the call is refused. A reader cannot do without completion, because its data
    // becomes visible only when task_read_done makes the filled buffer the image.
    if (writer == reader || (reader && (flags & TARN_PI_CLIENT_FLAG_NO_COMPLETION) != 0)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    DeliveryState* state = state_of(context);
    auto* c = static_cast<TARN_PI_CLIENT*>(env_alloc_zeroed(env, sizeof(TARN_PI_CLIENT)));
    if (c == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    c->state = state;
    c->env = env;
    c->caller_queue = queue;
    c->flags = flags;
    c->status = TARN_PI_CLIENT_STATUS_DETACHED;
    c->pool_size = TARN_PI_CLIENT_DEFAULT_POOL;
    // The address serves as the queue word by default, and client_wait waits for exactly this
    // value. client_api_create replaces it with the handle.
    c->word = reinterpret_cast<std::uintptr_t>(c);
    // The area clients take the kind and the custom placement; 0x40 means something else there.
    const std::uint32_t area_flags =
        flags &
        (TARN_PI_CLIENT_FLAG_WRITER | TARN_PI_CLIENT_FLAG_READER | TARN_PI_CLIENT_FLAG_CUSTOM);
    TARN_RESULT result = TARN_S_OK;
    // The inputs are made first, and a failure there skips the outputs. So when the result is a
    // failure, the inputs' area client is the only one that can need undoing.
    for (const std::uint32_t area : {TARN_PI_AREA_INPUTS, TARN_PI_AREA_OUTPUTS}) {
        TARN_PI_AREA_CLIENT** made = area == TARN_PI_AREA_INPUTS ? &c->inputs : &c->outputs;
        if (TARN_SUCCEEDED(result)) {
            result = with_priority
                         ? service_call(env, SVC_PI_AREA_CLIENT_CREATE_PRIO, made,
                                        area_flags | area, priority)
                         : service_call(env, SVC_PI_AREA_CLIENT_CREATE, made, area_flags | area);
        }
    }
    if (TARN_FAILED(result)) {
        if (c->inputs != nullptr) {
            service_call(env, SVC_PI_AREA_CLIENT_DESTROY, c->inputs,
                         static_cast<TARN_SYNC_QUEUE*>(nullptr),
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }
        env_free(env, c);
        return result;
    }
    // New clients go to the head of the environment's list, which is what state_fini,
    // on_config_unload and pidelivery_holds_client walk. The client is linked once both area
    // clients exist, so a half-made one does not appear there.
    c->next = state->clients;
    if (c->next != nullptr) {
        c->next->prev = c;
    }
    state->clients = c;
    *out = c;
    return TARN_S_OK;
}

// The queue may be null. A client of the master environment then gets a queue of its own when it
// first needs one, and client_wait is available for it.
TARN_RESULT client_create(TARN_ENV* env, void* context, std::uint32_t flags, TARN_SYNC_QUEUE* queue,
                          TARN_PI_CLIENT** out)
{
    return make_client(env, context, flags, false, 0, queue, out);
}

TARN_RESULT client_create_prio(TARN_ENV* env, void* context, std::uint32_t flags,
                               std::uint32_t priority, TARN_SYNC_QUEUE* queue, TARN_PI_CLIENT** out)
{
    return make_client(env, context, flags, true, priority, queue, out);
}

// Unlike client_create this insists on a queue, so client_wait refuses such a client: its events
// are to be read from the caller's own queue.
TARN_RESULT client_api_create(TARN_ENV* env, void* context, std::uint32_t flags,
                              TARN_SYNC_QUEUE* queue, TARN_PI_CLIENT** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (queue == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_PI_CLIENT* c = nullptr;
    TARN_RESULT result = client_create(env, context, flags, queue, &c);
    if (TARN_FAILED(result)) {
        return result;
    }
    // A client the application cannot name is not made: its handle is part of it.
    result = service_call(env, SVC_HANDLE_REGISTER, static_cast<void*>(c),
                          TARN_HANDLE_KIND_PI_CLIENT, static_cast<void*>(env), 0u, &c->handle);
    // The handle is cleared before the client is destroyed, so that client_destroy does not try to
    // unregister a handle that was not given out. out has not been written at this point.
    if (TARN_FAILED(result)) {
        c->handle = 0;
        client_destroy(env, context, c);
        return result;
    }
    // The application's queue tells it of the client by its handle.
    c->word = c->handle;
    *out = c;
    return TARN_S_OK;
}

// Whether the state refuses a destroy: attached or attach-deferred, or a detach (with its
// deliveries, probes and filters' detach) still under way.
bool busy_for_destroy(const TARN_PI_CLIENT* c)
{
    return (c->status & (TARN_PI_CLIENT_STATUS_ATTACH_DEFERRED | TARN_PI_CLIENT_STATUS_ATTACHED |
                         TARN_PI_CLIENT_STATUS_DETACHING)) != 0 ||
           c->probes_out != 0 || c->events_request != nullptr;
}

// Takes the client apart in an order set by its queue: the area clients, the completion nodes and
// the filters' client are finished before the working queue is released. A client that is attached
// or still detaching is refused, so the caller has to detach it and wait for the end first.
TARN_RESULT client_destroy(TARN_ENV* env, void*, TARN_PI_CLIENT* c)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (busy_for_destroy(c)) {
        return TARN_E_INVALID_FOR_STATE;
    }
    unlink(c);
    if (c->handle != 0) {
        service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(c), TARN_HANDLE_KIND_PI_CLIENT);
        c->handle = 0;
    }
    for (TARN_PI_AREA_CLIENT* area : {c->inputs, c->outputs}) {
        service_call(env, SVC_PI_AREA_CLIENT_DESTROY, area, c->working_queue,
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    c->inputs = c->outputs = nullptr;
    // Both calls find nothing to do after a completed detach, which has already dropped these
    // parts. They matter for a client that was given event filters but not attached afterwards.
    drop_events(env, c);
    destroy_delivery(env, c);
    if (c->notify_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, c->notify_node);
        c->notify_node = nullptr;
    }
    if (c->update_task != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, c->update_task);
        c->update_task = nullptr;
    }
    env_free(c->env, c->own_desc);
    c->own_desc = nullptr;
    // These listeners lost their trigger, but no probe could be posted to tell when RT was done
    // with their nodes. They have been kept on this list since then.
    for (PiListener* l = c->retired; l != nullptr;) {
        PiListener* next = l->next;
        free_listener(env, c, l);
        l = next;
    }
    c->retired = nullptr;
    if (c->own_queue) {
        service_call(env, SVC_SYNCQUEUE_RELEASE, c->working_queue);
    }
    c->working_queue = nullptr;
    // The flag is for task_auto_update, which still holds the client's address as its argument.
    // While such tasks are queued the record stays as an empty shell, and the last of them frees
    // it.
    c->destroyed = true;
    // An automatic update still queued on this thread frees the record when it runs.
    if (c->auto_queued == 0) {
        env_free(c->env, c);
    }
    return TARN_S_OK;
}

TARN_RESULT client_api_destroy(TARN_ENV* env, void* context, TARN_PI_CLIENT* c)
{
    return client_destroy(env, context, c);
}

// The area clients go within the call (the process image frees them at once), so the request
// completes before this returns; the caller fires and releases it as any other.
TARN_RESULT client_destroy_async(TARN_ENV* env, void* context, TARN_PI_CLIENT* c,
                                 TARN_ASYNC_REQUEST** request)
{
    // The state is tested before a request is made, so a refused destroy returns its error
    // directly and leaves no request behind. After that point the outcome of the destroy is found
    // in the request and not in the return value.
    if (c == nullptr || request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (busy_for_destroy(c)) {
        return TARN_E_INVALID_FOR_STATE;
    }
    // Copied to a local because the service takes the address of a queue pointer. The caller's
    // queue is used, not the working queue, which may belong to the client and go with it.
    TARN_SYNC_QUEUE* queue = c->caller_queue;
    TARN_RESULT result = queue != nullptr
                             ? service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, request)
                             : service_call(env, SVC_ASYNCREQ_CREATE, request);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = client_destroy(env, context, c);
    asyncreq_complete(env, *request, result);
    return TARN_S_PENDING;
}

// The area client's map within the call; its result is the map's, kept in the status.
TARN_RESULT mapped(TARN_ENV* env, TARN_PI_CLIENT* c, TARN_RESULT result,
                   TARN_ASYNC_REQUEST* request)
{
    // The process image maps within the call: with 7 it leaves the request slot empty.
    if (result == TARN_S_PENDING) {
        result = request == nullptr ? TARN_S_OK : TARN_E_GENERAL;
    }
    // The outcome is kept in the client as well as returned, so that it can be read later with
    // client_get_status. The status bits add up over several maps: one failed and one good map
    // leave both MAP_FAILED and MAPPED set.
    c->last_result = result;
    c->status |= TARN_SUCCEEDED(result)
                     ? TARN_PI_CLIENT_STATUS_MAP_DONE | TARN_PI_CLIENT_STATUS_MAPPED |
                           TARN_PI_CLIENT_STATUS_CHANGED
                     : TARN_PI_CLIENT_STATUS_MAP_FAILED | TARN_PI_CLIENT_STATUS_CHANGED;
    pidelivery_notify(env, c);
    return result;
}

// Common test of both map services. The status still holds ATTACHED while a detach runs, so
// mapping is refused until that has ended. The queue is made here because the map call is handed
// the working queue; a client that gets its own queue this way can no longer change its pool size.
TARN_RESULT check_map(TARN_ENV* env, TARN_PI_CLIENT* c, std::uint32_t area)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if ((c->status & (TARN_PI_CLIENT_STATUS_ATTACHED | TARN_PI_CLIENT_STATUS_ATTACH_DEFERRED)) !=
        0) {
        return TARN_E_INVALID_FOR_STATE;
    }
    if (bad_area(area)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return ensure_queue(env, c);
}

TARN_RESULT client_map(TARN_ENV* env, void*, TARN_PI_CLIENT* c, std::uint32_t area,
                       std::uint32_t bit_offset, std::uint32_t bit_size)
{
    const TARN_RESULT checked = check_map(env, c, area);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    return mapped(env, c,
                  service_call(env, SVC_PI_AREA_CLIENT_MAP, area_client(c, area), bit_offset,
                               bit_size, c->working_queue, &request),
                  request);
}

// Differs from client_map in the destination, the place in the client's image that the caller
// chooses. It is passed on to the area client as it is.
TARN_RESULT client_map_custom(TARN_ENV* env, void*, TARN_PI_CLIENT* c, std::uint32_t area,
                              std::uint32_t bit_offset, std::uint32_t bit_size,
                              std::uint32_t destination)
{
    const TARN_RESULT checked = check_map(env, c, area);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    return mapped(env, c,
                  service_call(env, SVC_PI_AREA_CLIENT_MAP_CUSTOM, area_client(c, area), bit_offset,
                               bit_size, destination, c->working_queue, &request),
                  request);
}

// Fixes the sizes and the layout of the image from what is mapped now, then builds the buffers and
// records, and last sends the event filters on their way. Any failure leaves the client unattached
// and without a delivery set, so the call can be made again.
TARN_RESULT client_attach(TARN_ENV* env, void*, TARN_PI_CLIENT* c)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // This also refuses a client whose detach is still running, since ATTACHED is cleared only at
    // its end. The records of the former attach are thus gone before new ones are made.
    if ((c->status & (TARN_PI_CLIENT_STATUS_ATTACHED | TARN_PI_CLIENT_STATUS_ATTACH_DEFERRED)) !=
        0) {
        return TARN_E_BUSY;
    }
    c->status |= TARN_PI_CLIENT_STATUS_CHANGED;
    TARN_RESULT result = area_sizes(env, c, &c->inputs_size, &c->outputs_size, &c->image_size);
    // One empty area is allowed, and deliver then skips it.
    if (TARN_SUCCEEDED(result) && c->inputs_size == 0 && c->outputs_size == 0) {
        result = TARN_E_INVALID_FOR_STATE; // nothing mapped
    }
    // Has to be set before the first delivery, as both area_image and deliver use it to find the
    // outputs.
    c->outputs_offset = is_custom(c) ? 0 : c->inputs_size;
    if (TARN_SUCCEEDED(result)) {
        result = ensure_queue(env, c);
    }
    if (TARN_SUCCEEDED(result)) {
        result = create_delivery(env, c);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    c->last_result = TARN_S_OK;
    if (c->events != nullptr) {
        // The filters' client goes into every environment of the master; its end is notified.
        TARN_ASYNC_REQUEST* request = nullptr;
        result = service_call(env, SVC_EVENTHANDLER_ATTACH_ASYNC, &c->events, c->working_queue,
                              &request);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &kEventsAttachedDesc,
                                  reinterpret_cast<std::uintptr_t>(c));
            if (TARN_FAILED(result)) {
                asyncreq_fire_completion(env, request);
            } else {
                c->events_request = request;
            }
        }
        if (TARN_FAILED(result)) {
            destroy_delivery(env, c);
            return result;
        }
    }
    // The client counts as attached from here on, even when the filters are still going in, so
    // updates and listeners are accepted at once. The pending result concerns the filters alone:
    // task_events_attached reports their outcome, and until then client_detach answers busy.
    c->status = (c->status & ~TARN_PI_CLIENT_STATUS_DETACHED) | TARN_PI_CLIENT_STATUS_ATTACHED |
                TARN_PI_CLIENT_STATUS_CHANGED;
    return c->events_request != nullptr ? TARN_S_PENDING : TARN_S_OK;
}

// The rest of a detach once the filters' client is out (or there is none): the triggers go and a
// probe follows what is still queued on RT.
TARN_RESULT detach_from_image(TARN_ENV* env, TARN_PI_CLIENT* c)
{
    // The counts of all_records_back cover deliveries that return to the owner. Reads started by
    // triggers or events may still be queued without holding a record, and a writer without
    // completion sends nothing back, so in these cases a probe has to show that RT is done.
    const bool probe = c->listeners != nullptr || c->events != nullptr ||
                       (c->flags & TARN_PI_CLIENT_FLAG_NO_COMPLETION) != 0;
    if (c->listeners != nullptr) {
        // One call removes all triggers of the client, since client_listen created each of them
        // with the client's address as the common key. If it fails the listeners stay in their
        // list as they were.
        const TARN_RESULT result =
            service_call(env, SVC_PI_TRIGGER_DESTROY_EX, reinterpret_cast<std::uintptr_t>(c),
                         c->working_queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    if (probe) {
        const TARN_RESULT result = post_probe(env, c, c->listeners);
        if (TARN_FAILED(result)) {
            // The triggers are gone; their nodes stay with the client until it is freed.
            for (PiListener* l = c->listeners; l != nullptr;) {
                PiListener* next = l->next;
                l->next = c->retired;
                c->retired = l;
                l = next;
            }
            c->listeners = nullptr;
            return result;
        }
    }
    // The probe owns the list now and task_triggers_removed will free it. Keeping the pointer here
    // would let client_stop_listen find listeners that are about to go.
    c->listeners = nullptr;
    return TARN_S_OK;
}

// Starts a detach that normally ends later, in pidelivery_check_detach. With event filters their
// client has to leave first and task_events_detached carries on; without them the triggers are
// removed and the probe is posted here. The caller gets a pending result while any delivery, probe
// or filter request is still out.
TARN_RESULT client_detach(TARN_ENV* env, void*, TARN_PI_CLIENT* c)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if ((c->status & (TARN_PI_CLIENT_STATUS_DETACHING | TARN_PI_CLIENT_STATUS_DETACHED)) != 0) {
        return TARN_E_INVALID_FOR_STATE;
    }
    if ((c->status & TARN_PI_CLIENT_STATUS_ATTACH_DEFERRED) != 0) {
        c->status =
            (c->status & ~TARN_PI_CLIENT_STATUS_ATTACH_DEFERRED) | TARN_PI_CLIENT_STATUS_CHANGED;
        c->last_result = TARN_S_OK;
        return TARN_S_OK;
    }
    if (c->events_request != nullptr) {
        return TARN_E_BUSY; // the filters' client is still on its way in
    }
    // Sent before DETACHING is set, so the receivers still see an attached client and can still
    // use it.
    service_broadcast(env, SVC_PI_CLIENT_EVT_DETACHING, c);
    c->status |= TARN_PI_CLIENT_STATUS_DETACHING | TARN_PI_CLIENT_STATUS_CHANGED;
    c->last_result = TARN_S_OK;
    TARN_RESULT result = TARN_S_OK;
    if (c->events != nullptr) {
        // Set before the filters' detach starts: an event read that finds it set does not hand a
        // new node to a filters' client that is leaving.
        std::atomic_ref<std::uint32_t>(c->events_closing).store(1);
        TARN_ASYNC_REQUEST* request = nullptr;
        result = service_call(env, SVC_EVENTHANDLER_DETACH_ASYNC, &c->events, c->working_queue,
                              &request);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &kEventsDetachedDesc,
                                  reinterpret_cast<std::uintptr_t>(c));
            if (TARN_FAILED(result)) {
                asyncreq_fire_completion(env, request);
            } else {
                c->events_request = request;
                return TARN_S_PENDING; // the rest follows once it is out of every environment
            }
        }
    } else {
        result = detach_from_image(env, c);
    }
    if (TARN_FAILED(result)) {
        // Without a probe nothing would tell when the last read on RT has gone; the detach stays
        // where it is and reports the failure.
        c->status &= ~TARN_PI_CLIENT_STATUS_DETACHING;
        std::atomic_ref<std::uint32_t>(c->events_closing).store(0);
        return result;
    }
    pidelivery_check_detach(env, c);
    return (c->status & TARN_PI_CLIENT_STATUS_DETACHED) != 0 ? c->last_result : TARN_S_PENDING;
}

// Runs on the owner's side once the filters' client has gone into the environments, or failed to.
// The request slot is emptied, which lets client_detach through again. A failure is reported
// through last_result and the client stays attached.
TARN_RESULT task_events_attached(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* c = reinterpret_cast<TARN_PI_CLIENT*>(argument);
    TARN_ASYNC_REQUEST* request = c->events_request;
    c->events_request = nullptr;
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(request, &result);
    asyncreq_fire_completion(env, request);
    c->last_result = result;
    c->status |= TARN_PI_CLIENT_STATUS_CHANGED;
    pidelivery_notify(env, c);
    return TARN_S_OK;
}

// The second half of a detach with event filters. events_request has to be cleared before
// pidelivery_check_detach runs, because that waits for it to be null. The result of the filters'
// detach is kept, unless removing the triggers or posting the probe fails, in which case that
// failure replaces it.
TARN_RESULT task_events_detached(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* c = reinterpret_cast<TARN_PI_CLIENT*>(argument);
    TARN_ASYNC_REQUEST* request = c->events_request;
    c->events_request = nullptr;
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(request, &result);
    asyncreq_fire_completion(env, request);
    c->last_result = result;
    const TARN_RESULT rest = detach_from_image(env, c);
    if (TARN_FAILED(rest)) {
        c->last_result = rest;
        // No probe can follow the reads on RT: the filters' client is left behind rather than
        // freed under a read that may still use it.
        c->events = nullptr;
    }
    pidelivery_check_detach(env, c);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Values, deliveries and listeners

TARN_RESULT check_variable(TARN_PI_CLIENT* c, std::uint32_t area, const void* data)
{
    if (c == nullptr || data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A detach under way does not matter here: ATTACHED remains set and the image exists until the
    // detach has ended, so values can still be read and written in between.
    if ((c->status & TARN_PI_CLIENT_STATUS_ATTACHED) == 0 || c->image == nullptr) {
        return TARN_E_INVALID_FOR_STATE;
    }
    return bad_area(area) ? TARN_E_INVALID_ARGUMENTS : TARN_S_OK;
}

TARN_RESULT client_set_variable(TARN_ENV* env, void*, TARN_PI_CLIENT* c, std::uint32_t area,
                                std::uint32_t bit_offset, std::uint32_t bit_size, const void* data)
{
    TARN_RESULT result = check_variable(c, area, data);
    if (TARN_FAILED(result)) {
        return result;
    }
    // This changes the client's image and nothing else. The process image sees the value after an
    // update has copied the image into a record and RT has delivered it.
    result = service_call(env, SVC_PI_AREA_CLIENT_WRITE_BITS, area_client(c, area), bit_offset,
                          bit_size, data, static_cast<void*>(area_image(c, area)));
    // In the master environment the caller has to start the update. In the other owner
    // environments one local task is posted for a run of writes: the first sets update_pending,
    // further ones find it set and post nothing, so all values written before the task runs go out
    // in one delivery.
    if (TARN_SUCCEEDED(result) && !in_master(c) && c->update_pending == 0) {
        if (TARN_SUCCEEDED(service_call(env, SVC_TASK_POST_LOCAL, &kAutoUpdateDesc,
                                        reinterpret_cast<std::uintptr_t>(c)))) {
            c->update_pending = 1;
            // This is a count and not a flag, since several tasks can be queued. Write, update,
            // write: the first write queues one, the update clears update_pending, the second
            // write queues another. The first task then updates, and the second finds nothing
            // pending and does nothing.
            ++c->auto_queued;
        }
    }
    return result;
}

TARN_RESULT client_get_variable(TARN_ENV* env, void*, TARN_PI_CLIENT* c, std::uint32_t area,
                                std::uint32_t bit_offset, std::uint32_t bit_size, void* data)
{
    const TARN_RESULT result = check_variable(c, area, data);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The value comes from the client's image, so for a reader it is as old as the last read that
    // came back successfully. No access to the process image is made here.
    return service_call(env, SVC_PI_AREA_CLIENT_READ_BITS, area_client(c, area), bit_offset,
                        bit_size, data, static_cast<const void*>(area_image(c, area)));
}

// Starts one delivery and returns pending; the record comes back through task_read_done or
// task_write_done. When every record is under way the store's error is returned and nothing is
// posted.
TARN_RESULT client_update(TARN_ENV* env, void*, TARN_PI_CLIENT* c)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Cleared before any test, so an automatic update still in the queue will find that an update
    // has run and do nothing.
    c->update_pending = 0;
    if (!attached(c)) {
        return TARN_E_INVALID_FOR_STATE;
    }
    c->status = (c->status & ~TARN_PI_CLIENT_STATUS_DELIVERED) | TARN_PI_CLIENT_STATUS_CHANGED;
    const bool reader = is_reader(c);
    const TARN_TASK_DESC* desc = c->own_desc != nullptr ? c->own_desc
                                 : reader               ? &kReadDesc
                                                        : &kWriteDesc;
    DeliveryRecord* record = nullptr;
    TARN_RESULT result = take_record(c, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (!reader && c->image_size != 0) {
        // RT works on this copy, so the client may go on changing its image while the delivery is
        // under way. A reader needs no copy, as its buffer is filled on RT.
        std::memcpy(record->buffer, c->image, c->image_size);
    }
    result = service_call(env, SVC_TASK_POST, desc, reinterpret_cast<std::uintptr_t>(record),
                          TARN_EXECUTOR_RT);
    // The delivery did not start, so no completion will bring the record back and it has to be
    // returned here. Otherwise the store would lose a record and a later detach would wait for it.
    if (TARN_FAILED(result)) {
        put_record(record);
        return result;
    }
    return TARN_S_PENDING;
}

// The update of an update with request: the request completes when that delivery comes back.
void update_for(TARN_ENV* env, TARN_PI_CLIENT* c, TARN_ASYNC_REQUEST* request)
{
    // A client holds one open update request at a time, because the field has room for one. A
    // second is completed as busy at once and the first is left untouched.
    if (c == nullptr || c->update_request != nullptr) {
        asyncreq_complete(env, request, c == nullptr ? TARN_E_INVALID_POINTER : TARN_E_BUSY);
        return;
    }
    // Stored before the update starts, because the completion looks for it in the client. When the
    // update does not get under way the request is taken back and completed with the update's
    // error.
    c->update_request = request;
    const TARN_RESULT result = client_update(env, c->state, c);
    if (result != TARN_S_PENDING) {
        c->update_request = nullptr;
        asyncreq_complete(env, request, TARN_FAILED(result) ? result : TARN_S_OK);
    }
}

// What an update needs that waits for its parent request. heap is the environment that allocated
// the record: the task may run in another one, and the memory must go back where it came from.
struct PiUpdateAfter {
    TARN_ENV* heap;
    TARN_PI_CLIENT** client;
    TARN_ASYNC_REQUEST* request;
};

// request is used both ways: on entry it may hold a parent request that has to end first, on
// return it holds the new one. An update that cannot start is reported through the new request, so
// a pending result says only that the request exists.
TARN_RESULT client_update_with_request(TARN_ENV* env, void*, TARN_PI_CLIENT** client,
                                       TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    if (client == nullptr || request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ASYNC_REQUEST* parent = *request;
    TARN_ASYNC_REQUEST* made = nullptr;
    TARN_RESULT result = queue != nullptr
                             ? service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &made)
                             : service_call(env, SVC_ASYNCREQ_CREATE, &made);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Makes the request a pending one, which stays open until asyncreq_complete is called for it.
    asyncreq_set_completion(made, nullptr, 0, nullptr);
    if (parent == nullptr) {
        update_for(env, *client, made);
        *request = made;
        return TARN_S_PENDING;
    }
    auto* after = static_cast<PiUpdateAfter*>(env_alloc_zeroed(env, sizeof(PiUpdateAfter)));
    if (after == nullptr) {
        service_call(env, SVC_ASYNCREQ_RELEASE, made);
        return TARN_E_NO_MEMORY;
    }
    after->heap = env;
    // The address of the caller's client pointer is kept, not the client, and is read once the
    // parent has ended. The parent may thus be the very operation that fills in the client, and
    // the pointer must stay in place until then.
    after->client = client;
    after->request = made;
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, parent, &kAfterParentDesc,
                          reinterpret_cast<std::uintptr_t>(after));
    if (TARN_FAILED(result)) {
        env_free(env, after);
        service_call(env, SVC_ASYNCREQ_RELEASE, made);
        return result;
    }
    *request = made;
    return TARN_S_PENDING;
}

TARN_RESULT task_update_after_parent(TARN_RESULT previous, TARN_ENV* env, void*,
                                     std::uintptr_t argument)
{
    auto* after = reinterpret_cast<PiUpdateAfter*>(argument);
    TARN_PI_CLIENT** client = after->client;
    TARN_ASYNC_REQUEST* request = after->request;
    // The fields have been copied out, so the record can go before the update starts and neither
    // path below has to free it.
    env_free(after->heap, after);
    if (TARN_FAILED(previous)) {
        asyncreq_complete(env, request, previous);
    } else {
        update_for(env, *client, request);
    }
    return TARN_S_OK;
}

// Adds one trigger to an attached reader. The listener is linked in after its node and trigger
// both exist; if either fails, free_listener undoes what was made and the list is unchanged.
TARN_RESULT client_listen(TARN_ENV* env, void*, TARN_PI_CLIENT* c, std::uint32_t area,
                          std::uint32_t bit_offset)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!is_reader(c) || bad_area(area)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (!attached(c)) {
        return TARN_E_INVALID_FOR_STATE;
    }
    // The bit offset alone identifies a listener, whatever its area, because client_stop_listen is
    // given no area. A listener on input bit 8 therefore rules out one on output bit 8.
    for (const PiListener* l = c->listeners; l != nullptr; l = l->next) {
        if (l->bit_offset == bit_offset) {
            return TARN_E_INVALID_ARGUMENTS;
        }
    }
    auto* listener = static_cast<PiListener*>(env_alloc_zeroed(c->env, sizeof(PiListener)));
    if (listener == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    listener->bit_offset = bit_offset;
    // The argument is the client and not the listener: whichever trigger fires, the whole mapped
    // image is read. The triggers also share one trigger word, which task_trigger_read clears for
    // all of them.
    TARN_RESULT result =
        service_call(env, SVC_TASK_CREATE, &kTriggerDesc, reinterpret_cast<std::uintptr_t>(c),
                     &listener->node, TARN_EXECUTOR_RT);
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_PI_TRIGGER_CREATE_EX, reinterpret_cast<std::uintptr_t>(c), area,
                         bit_offset, listener->node, &c->trigger_word, &listener->trigger);
    }
    if (TARN_FAILED(result)) {
        free_listener(env, c, listener);
        return result;
    }
    listener->next = c->listeners;
    c->listeners = listener;
    return TARN_S_OK;
}

TARN_RESULT client_stop_listen(TARN_ENV* env, void*, TARN_PI_CLIENT* c, std::uint32_t bit_offset)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Walks by the address of the link, so taking out the first listener needs no special case.
    // The listener stays in the list if its trigger cannot be destroyed, and the call can then be
    // repeated.
    PiListener** at = &c->listeners;
    while (*at != nullptr && (*at)->bit_offset != bit_offset) {
        at = &(*at)->next;
    }
    if (*at == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    PiListener* listener = *at;
    TARN_RESULT result = service_call(env, SVC_PI_TRIGGER_DESTROY, listener->trigger,
                                      c->working_queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (TARN_SUCCEEDED(result)) {
        *at = listener->next;
        listener->next = nullptr;
        // The trigger posts no more, but a read it posted earlier may still be queued with this
        // node. The listener therefore travels with the probe and is freed when that comes back.
        result = post_probe(env, c, listener);
        if (TARN_FAILED(result)) {
            // The trigger is gone; its node stays with the client until it is freed.
            listener->next = c->retired;
            c->retired = listener;
        }
    }
    c->last_result = result;
    c->status |= (TARN_SUCCEEDED(result) ? TARN_PI_CLIENT_STATUS_UNLISTEN_DONE
                                         : TARN_PI_CLIENT_STATUS_UNLISTEN_FAILED) |
                 TARN_PI_CLIENT_STATUS_CHANGED;
    // The trigger has gone, but its node may still be in use on RT. This bit stays set until
    // task_triggers_removed sees the last outstanding probe return.
    if (TARN_SUCCEEDED(result)) {
        c->status |= TARN_PI_CLIENT_STATUS_UNLISTEN_PENDING;
    }
    return TARN_SUCCEEDED(result) ? TARN_S_PENDING : result;
}

TARN_RESULT client_add_listen_event(TARN_ENV* env, void*, TARN_PI_CLIENT* c, std::uint32_t code,
                                    std::uint32_t mask)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Filters can be added only while the client is detached, since the attach is what carries the
    // filters' client into the environments. The state is judged before the kind, so an attached
    // writer gets the state error.
    if ((c->status & TARN_PI_CLIENT_STATUS_DETACHED) == 0 || !is_reader(c)) {
        return (c->status & TARN_PI_CLIENT_STATUS_DETACHED) == 0 ? TARN_E_INVALID_FOR_STATE
                                                                 : TARN_E_INVALID_ARGUMENTS;
    }
    if (c->events == nullptr) {
        TARN_RESULT result = ensure_queue(env, c);
        if (TARN_SUCCEEDED(result)) {
            result =
                service_call(env, SVC_EVENTHANDLER_CREATE_CLIENT, c->working_queue, &c->events);
        }
        // The configured capacity is kept in the master's record. It sizes the filters' client,
        // the array of event records and the number of nodes alike, so it is read once and used
        // for all three.
        const auto* master = static_cast<const DeliveryState*>(param_owner(env, c->state));
        const std::uint32_t capacity =
            master != nullptr ? master->eh_capacity : c->state->eh_capacity;
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_EVENTHANDLER_SET_CAPACITY, c->events, capacity);
        }
        if (TARN_SUCCEEDED(result)) {
            c->event_records = static_cast<PiEventRecord*>(
                env_alloc_zeroed(c->env, std::size_t{capacity} * sizeof(PiEventRecord)));
            if (c->event_records == nullptr) {
                result = TARN_E_NO_MEMORY;
            }
        }
        // Every node reads the client once on RT and hands a new one back.
        for (std::uint32_t i = 0; i < capacity && TARN_SUCCEEDED(result); ++i) {
            c->event_records[i].client = c;
            TARN_TASK_NODE* node = nullptr;
            result = service_call(env, SVC_TASK_CREATE, &kEventReadDesc,
                                  reinterpret_cast<std::uintptr_t>(&c->event_records[i]), &node,
                                  TARN_EXECUTOR_RT);
            if (TARN_SUCCEEDED(result)) {
                result = service_call(env, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, c->events, node);
                if (TARN_FAILED(result)) {
                    service_call(env, SVC_TASK_FREE_NODE, node);
                }
            }
        }
        // drop_events removes the filters' client together with the nodes already handed over.
        // With events null again, the next call starts from the beginning.
        if (TARN_FAILED(result)) {
            drop_events(env, c);
            return result;
        }
    }
    // The first call builds the filters' client and later calls add to the same one. If this step
    // fails that client is kept, without the new filter.
    return service_call(env, SVC_EVENTHANDLER_ADD_FILTER, c->events, code, mask);
}

TARN_RESULT client_set_update_task(TARN_ENV* env, void*, TARN_PI_CLIENT* c, TARN_TASK_NODE* node)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The client owns the node it is given and frees the one it replaces, or the last one in
    // client_destroy. Setting the same node again must not free it, hence the second test. A null
    // node removes the task.
    if (c->update_task != nullptr && c->update_task != node) {
        service_call(env, SVC_TASK_FREE_NODE, c->update_task);
    }
    c->update_task = node;
    return TARN_S_OK;
}

TARN_RESULT client_set_notification(TARN_ENV* env, void*, TARN_PI_CLIENT* c,
                                    const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (c->notify_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, c->notify_node);
        c->notify_node = nullptr;
    }
    // The descriptor is kept by address and read at each notification, so it has to outlive the
    // client or the next call of this service. A null descriptor switches the notification off.
    c->notify_desc = desc;
    c->notify_argument = argument;
    // Only the owner environments below the master need a node; in the master pidelivery_notify
    // calls the service directly.
    if (desc != nullptr && !in_master(c)) {
        const TARN_RESULT result =
            service_call(env, SVC_TASK_CREATE_LOCAL, desc, argument, &c->notify_node);
        if (TARN_FAILED(result)) {
            c->notify_desc = nullptr;
            return result;
        }
    }
    return TARN_S_OK;
}

TARN_RESULT client_set_pool_size(TARN_ENV*, void*, TARN_PI_CLIENT* c, std::uint32_t size)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (size == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // An own queue was sized from the old pool, and destroy_delivery walks the records by this
    // value. The pool must therefore be chosen before the first map, event filter or wait that
    // creates such a queue.
    if (c->own_queue || c->events != nullptr ||
        (c->status & (TARN_PI_CLIENT_STATUS_MAPS_PENDING | TARN_PI_CLIENT_STATUS_MAP_FAILED |
                      TARN_PI_CLIENT_STATUS_MAPPED)) != 0) {
        return TARN_E_NOT_PERMITTED;
    }
    c->pool_size = size;
    return TARN_S_OK;
}

TARN_RESULT client_set_priority(TARN_ENV*, void*, TARN_PI_CLIENT* c, std::uint32_t priority)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Priorities outside the table are refused and not rounded to a neighbour.
    if (std::find(std::begin(TARN_PI_CLIENT_PRIORITIES), std::end(TARN_PI_CLIENT_PRIORITIES),
                  priority) == std::end(TARN_PI_CLIENT_PRIORITIES)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Deliveries still under way keep the descriptor they were posted with: it changes in place.
    if (c->own_desc == nullptr) {
        // Starts as a copy of the shared descriptor for the client's kind, so that just the
        // priority differs. The shared one must not be altered, as it serves all other clients of
        // that kind.
        c->own_desc =
            static_cast<TARN_TASK_DESC*>(env_alloc_zeroed(c->env, sizeof(TARN_TASK_DESC)));
        if (c->own_desc == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        *c->own_desc = is_reader(c) ? kReadDesc : kWriteDesc;
    }
    c->own_desc->priority = priority;
    return TARN_S_OK;
}

TARN_RESULT client_set_name(TARN_ENV* env, void*, TARN_PI_CLIENT* c, const char* name)
{
    if (c == nullptr || name == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The name is given to the inputs first. If the outputs then refuse it the inputs keep the new
    // name.
    const TARN_RESULT result = service_call(env, SVC_PI_AREA_CLIENT_SET_NAME, c->inputs, name);
    return TARN_FAILED(result) ? result
                               : service_call(env, SVC_PI_AREA_CLIENT_SET_NAME, c->outputs, name);
}

TARN_RESULT check_buffer(const TARN_PI_CLIENT* c, const void* data, std::uint32_t length)
{
    if (c == nullptr || data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (length == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return c->image == nullptr ? TARN_E_NOT_INITIALIZED : TARN_S_OK;
}

TARN_RESULT client_get_delivery_buffer(TARN_ENV*, void*, TARN_PI_CLIENT* c, void* destination,
                                       std::uint32_t length)
{
    const TARN_RESULT result = check_buffer(c, destination, length);
    if (TARN_SUCCEEDED(result)) {
        // A length beyond the image is cut and is not an error: with an image of 16 bytes a length
        // of 100 copies 16, and one of 4 copies the first 4. The caller is not told how many bytes
        // were copied.
        std::memcpy(destination, c->image, length < c->image_size ? length : c->image_size);
    }
    return result;
}

TARN_RESULT client_set_delivery_buffer(TARN_ENV*, void*, TARN_PI_CLIENT* c, const void* source,
                                       std::uint32_t length)
{
    const TARN_RESULT result = check_buffer(c, source, length);
    if (TARN_SUCCEEDED(result)) {
        // Writes into the image without starting a delivery, in any environment. Unlike
        // client_set_variable it posts no automatic update, so the caller has to call for one.
        std::memcpy(c->image, source, length < c->image_size ? length : c->image_size);
    }
    return result;
}

TARN_RESULT client_get_delivery_buffer_size(TARN_ENV* env, void*, TARN_PI_CLIENT* c,
                                            std::uint32_t* size)
{
    if (c == nullptr || size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    // The size is worked out from the area clients and not taken from the last attach, so it can
    // be asked for as soon as ranges are mapped.
    return area_sizes(env, c, &inputs, &outputs, size);
}

TARN_RESULT client_wait(TARN_ENV* env, void*, TARN_PI_CLIENT* c, std::uint32_t timeout)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // With a caller's queue the caller waits there itself. This also ensures that the word waited
    // for below, the client's address, is the one the client sends, as clients known by handle
    // come with a queue.
    if (c->caller_queue != nullptr) {
        return TARN_E_NOT_PERMITTED;
    }
    const TARN_RESULT result = ensure_queue(env, c);
    if (TARN_FAILED(result)) {
        return result;
    }
    return service_call(env, SVC_SYNCQUEUE_WAIT, c->working_queue, timeout,
                        reinterpret_cast<std::uintptr_t>(c), static_cast<std::uint32_t*>(nullptr));
}

TARN_RESULT client_get_area_clients(TARN_ENV*, void*, TARN_PI_CLIENT* c,
                                    TARN_PI_AREA_CLIENT** inputs, TARN_PI_AREA_CLIENT** outputs)
{
    if (c == nullptr || inputs == nullptr || outputs == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *inputs = c->inputs;
    *outputs = c->outputs;
    return TARN_S_OK;
}

TARN_RESULT client_get_status(TARN_ENV*, void*, TARN_PI_CLIENT* c, std::uint32_t* status,
                              std::uint32_t* last_result)
{
    if (c == nullptr || status == nullptr || last_result == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *status = c->status;
    *last_result = c->last_result;
    // Reading takes the news away: the bits outside the kept set and the last result are cleared
    // after they have been copied out. A second call does not see them again, so one reader of the
    // status should act on all it finds.
    c->status &= TARN_PI_CLIENT_STATUS_KEPT;
    c->last_result = TARN_S_OK;
    return TARN_S_OK;
}

TARN_RESULT client_get_area_state(TARN_ENV* env, void*, TARN_PI_CLIENT* c, std::uint8_t* state)
{
    if (c == nullptr || state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_RESULT result = service_call(env, SVC_PI_AREA_CLIENT_GET_STATE, c->inputs, state);
    // The outputs are asked only when the inputs report 0, so a client mapped in one area alone
    // still gives that area's state.
    if (TARN_SUCCEEDED(result) && *state == 0) {
        result = service_call(env, SVC_PI_AREA_CLIENT_GET_STATE, c->outputs, state);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Deliveries

TARN_RESULT task_auto_update(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* c = reinterpret_cast<TARN_PI_CLIENT*>(argument);
    // The count goes down before anything else, as it also decides who frees a destroyed client.
    // While another task is still queued, the record must stay for that one.
    --c->auto_queued;
    if (c->destroyed) {
        if (c->auto_queued == 0) {
            env_free(c->env, c);
        }
        return TARN_S_OK;
    }
    if (c->update_pending == 0) {
        return TARN_S_OK; // an update has run since the write
    }
    const TARN_RESULT result = client_update(env, c->state, c);
    // The update task is posted once the automatic update is on its way, not when its data has
    // reached the process image.
    if (result == TARN_S_PENDING && c->update_task != nullptr) {
        service_call(env, SVC_TASK_POST_NODE, c->update_task);
    }
    return result;
}

// RT: one delivery between the record's buffer and the mapped ranges of both areas, through the
// given chain (a writer's copy into the image, a reader's fill from it); the first failure ends
// it. The record goes back to the owner with the result, or, for a writer without completion,
// into the store here.
template <typename Chain> TARN_RESULT deliver(TARN_ENV* env, DeliveryRecord* record, Chain chain)
{
    TARN_PI_CLIENT* c = record->client;
    TARN_RESULT result = TARN_S_OK;
    // An area with nothing mapped is skipped. For a custom client outputs_offset is 0, so both
    // areas work on the same buffer and each deals with its own mapped places in it.
    if (c->inputs_size != 0) {
        result = service_call_or_chain(env, chain, c->inputs, static_cast<void*>(record->buffer));
    }
    if (TARN_SUCCEEDED(result) && c->outputs_size != 0) {
        result = service_call_or_chain(env, chain, c->outputs,
                                       static_cast<void*>(record->buffer + c->outputs_offset));
    }
    // Stored before the record is posted, because the owner's side takes the result from there.
    // Once the post has succeeded the record belongs to the owner and is not touched here again.
    record->result = result;
    if ((c->flags & TARN_PI_CLIENT_FLAG_NO_COMPLETION) != 0 ||
        TARN_FAILED(service_call(env, SVC_TASK_POST_NODE, record->node))) {
        put_record(record);
    }
    // The local copy is returned because the record may already be in use for another delivery.
    return result;
}

// The chains cross over: a writer's delivery goes through SVC_PI_READ_ATTACHED and a reader's
// through SVC_PI_WRITE_ATTACHED. Matching them to the task names would send the data the wrong
// way.
TARN_RESULT task_write(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return deliver(env, reinterpret_cast<DeliveryRecord*>(argument), SVC_PI_READ_ATTACHED);
}

TARN_RESULT task_read(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return deliver(env, reinterpret_cast<DeliveryRecord*>(argument), SVC_PI_WRITE_ATTACHED);
}

// RT: a read that takes its record here; none free means the owner has not taken over the earlier
// deliveries yet, and this one is skipped.
TARN_RESULT read_on_rt(TARN_ENV* env, TARN_PI_CLIENT* c)
{
    DeliveryRecord* record = nullptr;
    const TARN_RESULT result = take_record(c, &record);
    return TARN_FAILED(result) ? result : deliver(env, record, SVC_PI_WRITE_ATTACHED);
}

TARN_RESULT task_trigger_read(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* c = reinterpret_cast<TARN_PI_CLIENT*>(argument);
    // Cleared before the read, so that data arriving while it runs posts the next read.
    std::atomic_ref<std::uint32_t>(c->trigger_word).store(0);
    return read_on_rt(env, c);
}

TARN_RESULT task_event_read(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_PI_CLIENT* c = reinterpret_cast<PiEventRecord*>(argument)->client;
    const TARN_RESULT result = read_on_rt(env, c);
    // The node was consumed by its posting: a new one goes to the filters' client, unless its
    // detach has begun.
    if (std::atomic_ref<std::uint32_t>(c->events_closing).load() == 0) {
        TARN_TASK_NODE* node = nullptr;
        if (TARN_SUCCEEDED(service_call(env, SVC_TASK_CREATE, &kEventReadDesc, argument, &node,
                                        TARN_EXECUTOR_RT)) &&
            TARN_FAILED(service_call(env, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, c->events, node))) {
            service_call(env, SVC_TASK_FREE_NODE, node);
        }
    }
    return result;
}

TARN_RESULT task_probe(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // The probe does no work of its own on RT: that it runs at all shows that the tasks queued
    // before it have gone. It is not freed here, since its memory and its listeners belong to the
    // owner's side.
    return service_call(env, SVC_TASK_POST_NODE, reinterpret_cast<PiProbe*>(argument)->back);
}

// The owner's side of a finished delivery: a fresh node for the record, the record back in the
// store, the waiters and jobs told.
void record_back(TARN_ENV* env, DeliveryRecord* record, const TARN_TASK_DESC* desc)
{
    TARN_PI_CLIENT* c = record->client;
    // The node was used up by the post that led here. Clearing the pointer keeps destroy_delivery
    // from freeing it again if no new node can be made.
    record->node = nullptr;
    if (in_master(c) && c->working_queue != nullptr) {
        service_call(env, SVC_SYNCQUEUE_SET_WORD, c->working_queue, c->word);
    }
    // Read before the record goes back: from then on a read on RT may take it and fill it.
    const TARN_RESULT delivered = record->result;
    TARN_RESULT result = delivered;
    // The next node is made before the record goes back, because a trigger or event read on RT may
    // take it at once and needs a way to return it.
    const TARN_RESULT made =
        make_owner_node(env, c, desc, reinterpret_cast<std::uintptr_t>(record), &record->node);
    if (record->node != nullptr) {
        put_record(record);
    } else {
        // Without a completion node the record can carry no further delivery: it leaves the
        // store for good, so that a detach does not wait for it, and the failure is reported.
        lost_count(c).fetch_add(1);
        c->last_result = TARN_FAILED(made) ? made : TARN_E_NO_MEMORY;
        c->status |= TARN_PI_CLIENT_STATUS_CHANGED;
        if (TARN_SUCCEEDED(result)) {
            result = c->last_result;
        }
    }
    // DELIVERED follows the delivery itself, even when the record was lost afterwards for want of
    // a node. The update request and the jobs get the combined result, so in that case the status
    // says delivered while they are told of the failure.
    if (TARN_SUCCEEDED(delivered)) {
        c->status |= TARN_PI_CLIENT_STATUS_DELIVERED | TARN_PI_CLIENT_STATUS_CHANGED;
    }
    if (c->update_request != nullptr) {
        TARN_ASYNC_REQUEST* request = c->update_request;
        c->update_request = nullptr;
        asyncreq_complete(env, request, result);
    }
    // While detaching, this record may have been the last one out, and the teardown may follow
    // within the call. Nothing may use the client or the record after this point.
    if ((c->status & TARN_PI_CLIENT_STATUS_DETACHING) != 0) {
        pidelivery_check_detach(env, c);
    } else {
        pidelivery_job_delivered(env, c, result);
    }
}

TARN_RESULT task_read_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<DeliveryRecord*>(argument);
    TARN_PI_CLIENT* c = record->client;
    if (TARN_SUCCEEDED(record->result)) {
        // The filled buffer becomes the image, the former image the record's buffer.
        std::uint8_t* fresh = record->buffer;
        // Pointers are exchanged and nothing is copied. With buffers at 0, 16 and 32 and the image
        // at 48, a read through the first record leaves the image at 0 and that record with the
        // buffer at 48. After a failed read there is no exchange, so the image keeps its former
        // values.
        record->buffer = c->image;
        c->image = fresh;
        // Posted after the exchange, so the update task finds the new values in the image. During
        // a detach it is left out, as the image is about to go.
        if (c->update_task != nullptr && (c->status & TARN_PI_CLIENT_STATUS_DETACHING) == 0) {
            service_call(env, SVC_TASK_POST_NODE, c->update_task);
        }
    }
    // Has to come after the exchange: it puts the record back into the store and may end a detach,
    // which frees the buffers.
    record_back(env, record, &kReadDoneDesc);
    return TARN_S_OK;
}

TARN_RESULT task_write_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    record_back(env, reinterpret_cast<DeliveryRecord*>(argument), &kWriteDoneDesc);
    return TARN_S_OK;
}

TARN_RESULT task_triggers_removed(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* probe = reinterpret_cast<PiProbe*>(argument);
    TARN_PI_CLIENT* c = probe->client;
    // All reads that could use these nodes have left RT, so the nodes can go. The list has one
    // entry after client_stop_listen, all the client's listeners after a detach, and may be empty
    // when the probe was sent for event reads or for writes without completion.
    for (PiListener* l = probe->listeners; l != nullptr;) {
        PiListener* next = l->next;
        free_listener(env, c, l);
        l = next;
    }
    env_free(c->env, probe);
    // Lowered before the tests below, because pidelivery_check_detach ends nothing while a probe
    // is counted as out.
    --c->probes_out;
    // Several listeners may be stopped one after another, each with its own probe. The pending bit
    // goes when the last of them is back.
    if ((c->status & TARN_PI_CLIENT_STATUS_UNLISTEN_PENDING) != 0 && c->probes_out == 0) {
        c->status =
            (c->status & ~TARN_PI_CLIENT_STATUS_UNLISTEN_PENDING) | TARN_PI_CLIENT_STATUS_CHANGED;
    }
    // The end of a detach may hand the client to a job that destroys it: nothing after it.
    if ((c->status & TARN_PI_CLIENT_STATUS_DETACHING) == 0) {
        pidelivery_notify(env, c);
    } else {
        pidelivery_check_detach(env, c);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Explorers

TARN_RESULT explorer_create(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                            TARN_PI_EXPLORER** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    DeliveryState* state = state_of(context);
    auto* e = static_cast<TARN_PI_EXPLORER*>(env_alloc_zeroed(env, sizeof(TARN_PI_EXPLORER)));
    if (e == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    e->state = state;
    e->caller_queue = queue;
    e->working_queue = queue;
    // Only an explorer of the master environment made without a queue gets one of its own, and
    // explorer_find_owner then waits for the answer itself. In another environment without a
    // queue, working_queue stays null and the report comes back as a task.
    if (queue == nullptr && state->classes == 0) {
        const TARN_RESULT result =
            service_call(env, SVC_SYNCQUEUE_CREATE, kExplorerQueue, &e->working_queue);
        if (TARN_FAILED(result)) {
            env_free(env, e);
            return result;
        }
        e->own_queue = true;
    }
    // Explorers share the clients' handle kind and are told apart by the extra value given here.
    // An explorer without a handle is still usable, unlike a client from client_api_create: the
    // handle stays 0 and the word falls back to the address.
    if (TARN_FAILED(service_call(env, SVC_HANDLE_REGISTER, static_cast<void*>(e),
                                 TARN_HANDLE_KIND_PI_CLIENT, static_cast<void*>(env),
                                 TARN_PI_EXPLORER_HANDLE_EXTRA, &e->handle))) {
        e->handle = 0;
    }
    // A caller's queue hears of it by its handle; its own queue, waited on here, by the record.
    e->word = queue != nullptr && e->handle != 0 ? e->handle : reinterpret_cast<std::uintptr_t>(e);
    e->next = state->explorers;
    state->explorers = e;
    *out = e;
    return TARN_S_OK;
}

TARN_RESULT explorer_find_owner(TARN_ENV* env, void*, TARN_PI_EXPLORER* e, std::uint32_t area,
                                std::uint32_t bit_offset, std::uint32_t bit_size,
                                std::uint32_t name_size, char* name, std::uint32_t* found_offset,
                                std::uint32_t* found_size)
{
    if (e == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Other flag bits are dropped, but exactly one of the two areas must remain: with both or
    // neither set, bad_area refuses the call.
    area &= TARN_PI_AREA_INPUTS | TARN_PI_AREA_OUTPUTS;
    if (bad_area(area)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (name == nullptr || found_offset == nullptr || found_size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (name_size < 2) {
        return TARN_E_BUFFER_LIMIT;
    }
    // The explorer has room for one search. A second one would overwrite the request and the
    // places for the answer that RT is still using.
    if (e->searching) {
        return TARN_E_BUSY;
    }
    e->area = area;
    e->bit_offset = bit_offset;
    e->bit_size = bit_size;
    e->name_size = name_size;
    // The caller's buffers are kept by address and filled on RT. They must stay valid until the
    // report has run, which for a pending call is after this method has returned.
    e->name = name;
    e->found_offset = found_offset;
    e->found_size = found_size;
    TARN_RESULT result =
        e->working_queue != nullptr
            ? service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &e->working_queue, &e->request)
            : service_call(env, SVC_ASYNCREQ_CREATE, &e->request);
    if (TARN_SUCCEEDED(result)) {
        // Pending from now on: the report waits for the search's completion.
        asyncreq_set_completion(e->request, nullptr, 0, nullptr);
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, e->request, &kReportDesc,
                              reinterpret_cast<std::uintptr_t>(e));
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_POST, &kSearchDesc, reinterpret_cast<std::uintptr_t>(e),
                              TARN_EXECUTOR_RT);
    }
    // The search has not been posted, so the request can be released here and RT will not look at
    // it. searching is still false, so the explorer can be used again.
    if (TARN_FAILED(result)) {
        if (e->request != nullptr) {
            service_call(env, SVC_ASYNCREQ_RELEASE, e->request);
            e->request = nullptr;
        }
        return result;
    }
    // The search on RT touches neither field, as its result goes into the request.
    // task_explorer_report moves it here later on the owner's side.
    e->searching = true;
    e->result = TARN_S_PENDING;
    if (!e->own_queue) {
        return TARN_S_PENDING;
    }
    // With its own queue the call is synchronous: the report sets the explorer's address as the
    // word, which ends this wait, and the result is the search's own. With a caller's queue the
    // call has already returned pending, and the result is fetched with explorer_get_status.
    result =
        service_call(env, SVC_SYNCQUEUE_WAIT, e->working_queue, kForever,
                     reinterpret_cast<std::uintptr_t>(e), static_cast<std::uint32_t*>(nullptr));
    return TARN_FAILED(result) ? result : e->result;
}

TARN_RESULT task_explorer_search(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* e = reinterpret_cast<TARN_PI_EXPLORER*>(argument);
    const TARN_RESULT result =
        service_call(env, SVC_PI_FIND_OWNER_NAME, e->area, e->bit_offset, e->bit_size, e->name_size,
                     e->name, e->found_offset, e->found_size);
    // Completing the request is what brings task_explorer_report to the owner's side. The
    // explorer's own fields are left to that task.
    return asyncreq_complete(env, e->request, result);
}

// Owner's side: the search has come back; its request goes, its result stays for GET_STATUS.
TARN_RESULT task_explorer_report(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* e = reinterpret_cast<TARN_PI_EXPLORER*>(argument);
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(e->request, &result);
    asyncreq_fire_completion(env, e->request);
    service_call(env, SVC_ASYNCREQ_RELEASE, e->request);
    e->request = nullptr;
    e->result = result;
    e->searching = false;
    // Waiters are told last, when the result is in place and searching is off, so that whoever
    // wakes can read the answer, start another search or destroy the explorer.
    if (e->working_queue != nullptr) {
        service_call(env, SVC_SYNCQUEUE_SET_WORD, e->working_queue, e->word);
    }
    return TARN_S_OK;
}

// Gives the pending value while a search runs and the search's result afterwards. Unlike
// client_get_status it clears nothing, so it can be asked repeatedly.
TARN_RESULT explorer_get_status(TARN_ENV*, void*, TARN_PI_EXPLORER* e, std::uint32_t* result)
{
    if (e == nullptr || result == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *result = e->result;
    return TARN_S_OK;
}

TARN_RESULT explorer_destroy(TARN_ENV* env, void*, TARN_PI_EXPLORER* e)
{
    if (e == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The search on RT writes into the explorer until its report has run.
    if (e->searching) {
        return TARN_E_BUSY;
    }
    // Explorers are linked in one direction only, so the list is walked to find the link that
    // points to this one.
    for (TARN_PI_EXPLORER** at = &e->state->explorers; *at != nullptr; at = &(*at)->next) {
        if (*at == e) {
            *at = e->next;
            break;
        }
    }
    if (e->handle != 0) {
        service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(e), TARN_HANDLE_KIND_PI_CLIENT);
    }
    if (e->own_queue) {
        service_call(env, SVC_SYNCQUEUE_RELEASE, e->working_queue);
    }
    env_free(env, e->remote_name);
    env_free(env, e);
    return TARN_S_OK;
}

} // namespace

// Compares addresses and does not look into the object, so it can be asked about a pointer that
// may no longer name a client. It covers the clients of the one environment whose state is given.
bool pidelivery_holds_client(const DeliveryState* state, const void* object)
{
    for (const TARN_PI_CLIENT* c = state->clients; c != nullptr; c = c->next) {
        if (c == object) {
            return true;
        }
    }
    return false;
}

// The same test for explorers. As they share a handle kind with the clients but are kept in a list
// of their own, the two need separate questions.
bool pidelivery_holds_explorer(const DeliveryState* state, const void* object)
{
    for (const TARN_PI_EXPLORER* e = state->explorers; e != nullptr; e = e->next) {
        if (e == object) {
            return true;
        }
    }
    return false;
}

TARN_RESULT pidelivery_module_entry(TARN_ENV* env, void*)
{
    // The module's own table is recorded first; the services for remote clients follow only if
    // that succeeded, and their result is then the result of the entry.
    TARN_RESULT result = registrar_record_table(env, TARN_MODULE_PIDELIVERY, kRegistrations,
                                                std::size(kRegistrations));
    return TARN_FAILED(result) ? result : pidelivery_remote_record(env);
}
