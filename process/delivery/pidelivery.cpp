// Process-image clients: the module's registration, the client record and its services, the
// deliveries between the client's image and the process image, and the set-up and close jobs
// (pidelivery_jobs.cpp).
#include "process/delivery/pidelivery.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "process/delivery/pidelivery_internal.h"
#include "process/image/pi_services.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <atomic>
#include <cstring>
#include <iterator>

namespace {

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT client_create(TARN_ENV* env, void* context, std::uint32_t flags,
                          TARN_SYNC_QUEUE* queue, TARN_PI_CLIENT** out);
TARN_RESULT client_destroy(TARN_ENV* env, void* context, TARN_PI_CLIENT* client);
TARN_RESULT client_map(TARN_ENV* env, void* context, TARN_PI_CLIENT* client, std::uint32_t area,
                       std::uint32_t bit_offset, std::uint32_t bit_size);
TARN_RESULT client_attach(TARN_ENV* env, void* context, TARN_PI_CLIENT* client);
TARN_RESULT client_detach(TARN_ENV* env, void* context, TARN_PI_CLIENT* client);
TARN_RESULT client_set_variable(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                std::uint32_t area, std::uint32_t bit_offset,
                                std::uint32_t bit_size, const void* data);
TARN_RESULT client_get_variable(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                std::uint32_t area, std::uint32_t bit_offset,
                                std::uint32_t bit_size, void* data);
TARN_RESULT client_update(TARN_ENV* env, void* context, TARN_PI_CLIENT* client);
TARN_RESULT client_listen(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                          std::uint32_t area, std::uint32_t bit_offset);
TARN_RESULT client_stop_listen(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                               std::uint32_t bit_offset);
TARN_RESULT client_set_update_task(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                   TARN_TASK_NODE* node);
TARN_RESULT client_set_notification(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                    const TARN_TASK_DESC* desc, std::uintptr_t argument);
TARN_RESULT client_set_pool_size(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                 std::uint32_t size);
TARN_RESULT client_get_buffers(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                               TARN_PI_AREA_CLIENT** inputs, TARN_PI_AREA_CLIENT** outputs);
TARN_RESULT client_get_status(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                              std::uint32_t* status, std::uint32_t* last_result);
TARN_RESULT client_get_area_state(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                                  std::uint8_t* state);
TARN_RESULT task_auto_update(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_write(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_read(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_trigger_read(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_read_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_write_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_probe(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT task_triggers_removed(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);

// The environments whose threads own clients.
constexpr TARN_ENV_KIND_MASK kOwnerEnvs =
    TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK | TARN_ENV_KIND_SYNQ | TARN_ENV_KIND_SYS;

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<DeliveryState>(kOwnerEnvs, state_init),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER, 95),
    registrar_implement<SVC_PI_CLIENT_CREATE, client_create>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_DESTROY, client_destroy>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_MAP, client_map>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_ATTACH, client_attach>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_DETACH, client_detach>(kOwnerEnvs),
    registrar_declare<SVC_PI_CLIENT_EVT_DETACHING>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_SET_VARIABLE, client_set_variable>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_GET_VARIABLE, client_get_variable>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_UPDATE, client_update>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_LISTEN, client_listen>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_STOP_LISTEN, client_stop_listen>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_SET_UPDATE_TASK, client_set_update_task>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_SET_NOTIFICATION, client_set_notification>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_SET_POOL_SIZE, client_set_pool_size>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_GET_BUFFERS, client_get_buffers>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_GET_STATUS, client_get_status>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_GET_AREA_STATE, client_get_area_state>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_CREATE_FROM_LIST, pidelivery_create_from_list>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_CLIENT_CLOSE, pidelivery_close>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_CLIENT_JOB_SETUP, pidelivery_task_setup>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_PI_CLIENT_JOB_CLOSE, pidelivery_task_close>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_PI_CLIENT_JOB_CONTINUE, pidelivery_task_continue>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_PI_DELIVERY_AUTO_UPDATE, task_auto_update>(kOwnerEnvs),
    registrar_implement<SVC_PI_DELIVERY_WRITE, task_write>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PI_DELIVERY_READ, task_read>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PI_DELIVERY_TRIGGER_READ, task_trigger_read>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PI_DELIVERY_DETACH_PROBE, task_probe>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PI_DELIVERY_READ_DONE, task_read_done>(kOwnerEnvs),
    registrar_implement<SVC_PI_DELIVERY_WRITE_DONE, task_write_done>(kOwnerEnvs),
    registrar_implement<SVC_PI_CLIENT_TRIGGERS_REMOVED, task_triggers_removed>(kOwnerEnvs),
};

constexpr std::uint32_t kAnyExecutor = 0xFFFF0000u;
const TARN_TASK_DESC kWriteDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                   SVC_PI_DELIVERY_WRITE.id};
const TARN_TASK_DESC kReadDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                  SVC_PI_DELIVERY_READ.id};
// Trigger reads and the probe behind them share one priority, so that the probe (posted after the
// triggers are gone) runs after every trigger read still queued.
constexpr std::uint32_t kTriggerPriority = 0x3F00;
const TARN_TASK_DESC kTriggerDesc = {TARN_EXECUTOR_RT, kTriggerPriority,
                                     TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                     SVC_PI_DELIVERY_TRIGGER_READ.id};
const TARN_TASK_DESC kProbeDesc = {TARN_EXECUTOR_RT, kTriggerPriority, 0,
                                   SVC_PI_DELIVERY_DETACH_PROBE.id};
const TARN_TASK_DESC kReadDoneDesc = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_PI_DELIVERY_READ_DONE.id};
const TARN_TASK_DESC kWriteDoneDesc = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_PI_DELIVERY_WRITE_DONE.id};
const TARN_TASK_DESC kAutoUpdateDesc = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_PI_DELIVERY_AUTO_UPDATE.id};
const TARN_TASK_DESC kRemovedDesc = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_PI_CLIENT_TRIGGERS_REMOVED.id};

constexpr std::uint32_t kOwnQueueExtra = 250;

DeliveryState* state_of(void* context) { return static_cast<DeliveryState*>(context); }

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state)
{
    auto* s = state_of(state);
    s->env = env;
    s->classes = kind == TARN_ENV_KIND_MASTER ? 0 : kind;
    s->master = s->classes == 0 ? env : env->parent;
    return TARN_S_OK;
}

bool in_master(const TARN_PI_CLIENT* c) { return c->state->classes == 0; }
bool is_reader(const TARN_PI_CLIENT* c) { return (c->flags & TARN_PI_CLIENT_FLAG_READER) != 0; }

std::uint64_t full_mask(std::uint32_t pool)
{
    return pool >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << pool) - 1;
}

DeliveryRecord* take_record(TARN_PI_CLIENT* c)
{
    std::atomic_ref<std::uint64_t> store(c->free_records);
    std::uint64_t bits = store.load();
    while (bits != 0) {
        const std::uint64_t lowest = bits & (~bits + 1);
        if (store.compare_exchange_weak(bits, bits & ~lowest)) {
            return &c->records[__builtin_ctzll(lowest)];
        }
    }
    return nullptr;
}

void put_record(DeliveryRecord* record)
{
    std::atomic_ref<std::uint64_t>(record->client->free_records)
        .fetch_or(std::uint64_t{1} << record->index);
}

// Every record is in the pool again, or has left it for good (owner's side).
bool all_records_back(TARN_PI_CLIENT* c)
{
    return c->records == nullptr ||
           (std::atomic_ref<std::uint64_t>(c->free_records).load() | c->lost_records) ==
               full_mask(c->pool_size);
}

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

void destroy_delivery(TARN_ENV* env, TARN_PI_CLIENT* c)
{
    if (c->records != nullptr) {
        for (std::uint32_t i = 0; i < c->pool_size; ++i) {
            free_owner_node(env, c, c->records[i].node);
        }
        env_free(c->env, c->records);
    }
    env_free(c->env, c->block);
    c->records = nullptr;
    c->block = nullptr;
    c->image = nullptr;
    c->free_records = 0;
    c->lost_records = 0;
}

TARN_RESULT area_sizes(TARN_ENV* env, TARN_PI_CLIENT* c)
{
    TARN_RESULT result = service_call(env, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, c->inputs,
                                      &c->inputs_size);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, c->outputs,
                              &c->outputs_size);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((c->flags & TARN_PI_CLIENT_FLAG_CUSTOM) != 0) {
        c->image_size = c->inputs_size > c->outputs_size ? c->inputs_size : c->outputs_size;
        c->outputs_offset = 0;
    } else {
        c->image_size = c->inputs_size + c->outputs_size;
        c->outputs_offset = c->inputs_size;
    }
    return TARN_S_OK;
}

TARN_RESULT create_delivery(TARN_ENV* env, TARN_PI_CLIENT* c)
{
    const std::size_t size = c->image_size;
    c->block = static_cast<std::uint8_t*>(env_alloc_zeroed(c->env, (c->pool_size + 1) * size));
    c->records = static_cast<DeliveryRecord*>(
        env_alloc_zeroed(c->env, c->pool_size * sizeof(DeliveryRecord)));
    if (c->block == nullptr || c->records == nullptr) {
        destroy_delivery(env, c);
        return TARN_E_NO_MEMORY;
    }
    const TARN_TASK_DESC* done = is_reader(c) ? &kReadDoneDesc : &kWriteDoneDesc;
    for (std::uint32_t i = 0; i < c->pool_size; ++i) {
        DeliveryRecord& record = c->records[i];
        record.client = c;
        record.index = i;
        record.buffer = c->block + i * size;
        const TARN_RESULT result = make_owner_node(
            env, c, done, reinterpret_cast<std::uintptr_t>(&record), &record.node);
        if (TARN_FAILED(result)) {
            destroy_delivery(env, c);
            return result;
        }
    }
    c->image = c->block + c->pool_size * size;
    c->free_records = full_mask(c->pool_size);
    return TARN_S_OK;
}

TARN_PI_AREA_CLIENT* area_client(TARN_PI_CLIENT* c, std::uint32_t area)
{
    return area == TARN_PI_AREA_INPUTS ? c->inputs : c->outputs;
}

std::uint8_t* area_image(TARN_PI_CLIENT* c, std::uint32_t area)
{
    return area == TARN_PI_AREA_INPUTS ? c->image : c->image + c->outputs_offset;
}

bool bad_area(std::uint32_t area)
{
    return area != TARN_PI_AREA_INPUTS && area != TARN_PI_AREA_OUTPUTS;
}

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

void free_listener(TARN_ENV* env, TARN_PI_CLIENT* c, PiListener* listener)
{
    if (listener->node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, listener->node);
    }
    env_free(c->env, listener);
}

// A probe behind the trigger reads on RT: once it is back, the listeners it carries have no read
// left in flight and their nodes go.
TARN_RESULT post_probe(TARN_ENV* env, TARN_PI_CLIENT* c, PiListener* removed)
{
    auto* probe = static_cast<PiProbe*>(env_alloc_zeroed(c->env, sizeof(PiProbe)));
    if (probe == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    probe->client = c;
    probe->listeners = removed;
    TARN_RESULT result = make_owner_node(env, c, &kRemovedDesc,
                                         reinterpret_cast<std::uintptr_t>(probe), &probe->back);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_POST, &kProbeDesc,
                              reinterpret_cast<std::uintptr_t>(probe), TARN_EXECUTOR_RT);
    }
    if (TARN_FAILED(result)) {
        free_owner_node(env, c, probe->back);
        env_free(c->env, probe);
        return result;
    }
    ++c->probes_out;
    return TARN_S_OK;
}

} // namespace

// What ends an operation: the waiter of the master environment sees the client as its queue's
// word, and the notification runs.
void pidelivery_notify(TARN_ENV* env, TARN_PI_CLIENT* c)
{
    if (in_master(c)) {
        if (c->working_queue != nullptr) {
            service_call(env, SVC_SYNCQUEUE_SET_WORD, c->working_queue,
                         reinterpret_cast<std::uintptr_t>(c));
        }
        if (c->notify_desc != nullptr) {
            service_call_task(env, c->notify_desc->service, TARN_S_OK, c->notify_argument);
        }
        return;
    }
    if (c->notify_node != nullptr) {
        TARN_TASK_NODE* node = c->notify_node;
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

// The end of a detach, once every delivery and every probe has come back.
void pidelivery_check_detach(TARN_ENV* env, TARN_PI_CLIENT* c)
{
    if ((c->status & TARN_PI_CLIENT_STATUS_DETACHING) == 0 || c->probes_out != 0 ||
        !all_records_back(c)) {
        return;
    }
    c->status = (c->status & ~(TARN_PI_CLIENT_STATUS_ATTACHED | TARN_PI_CLIENT_STATUS_DETACHING)) |
                TARN_PI_CLIENT_STATUS_DETACHED | TARN_PI_CLIENT_STATUS_CHANGED;
    destroy_delivery(env, c);
    pidelivery_notify(env, c);
    pidelivery_job_client_done(env, c);
}

namespace {

TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    for (TARN_PI_CLIENT* c = state_of(context)->clients; c != nullptr;) {
        TARN_PI_CLIENT* next = c->next;
        if ((c->status & (TARN_PI_CLIENT_STATUS_DETACHING | TARN_PI_CLIENT_STATUS_DETACHED)) ==
            0) {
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

TARN_RESULT client_create(TARN_ENV* env, void* context, std::uint32_t flags,
                          TARN_SYNC_QUEUE* queue, TARN_PI_CLIENT** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const bool writer = (flags & TARN_PI_CLIENT_FLAG_WRITER) != 0;
    const bool reader = (flags & TARN_PI_CLIENT_FLAG_READER) != 0;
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
    // The area clients take the kind and the custom placement; 0x40 means something else there.
    const std::uint32_t area_flags =
        flags & (TARN_PI_CLIENT_FLAG_WRITER | TARN_PI_CLIENT_FLAG_READER | TARN_PI_CLIENT_FLAG_CUSTOM);
    TARN_RESULT result =
        service_call(env, SVC_PI_AREA_CLIENT_CREATE, &c->inputs, area_flags | TARN_PI_AREA_INPUTS);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_CREATE, &c->outputs,
                              area_flags | TARN_PI_AREA_OUTPUTS);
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
    c->next = state->clients;
    if (c->next != nullptr) {
        c->next->prev = c;
    }
    state->clients = c;
    *out = c;
    return TARN_S_OK;
}

TARN_RESULT client_destroy(TARN_ENV* env, void*, TARN_PI_CLIENT* c)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A detach still under way holds deliveries and probes that come back to the client.
    if ((c->status & (TARN_PI_CLIENT_STATUS_ATTACH_DEFERRED | TARN_PI_CLIENT_STATUS_ATTACHED |
                      TARN_PI_CLIENT_STATUS_DETACHING)) != 0 ||
        c->probes_out != 0) {
        return TARN_E_INVALID_FOR_STATE;
    }
    unlink(c);
    for (TARN_PI_AREA_CLIENT* area : {c->inputs, c->outputs}) {
        service_call(env, SVC_PI_AREA_CLIENT_DESTROY, area, c->working_queue,
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    c->inputs = c->outputs = nullptr;
    destroy_delivery(env, c);
    if (c->notify_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, c->notify_node);
        c->notify_node = nullptr;
    }
    if (c->update_task != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, c->update_task);
        c->update_task = nullptr;
    }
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
    c->destroyed = true;
    // An automatic update still queued on this thread frees the record when it runs.
    if (c->auto_queued == 0) {
        env_free(c->env, c);
    }
    return TARN_S_OK;
}

TARN_RESULT client_map(TARN_ENV* env, void*, TARN_PI_CLIENT* c, std::uint32_t area,
                       std::uint32_t bit_offset, std::uint32_t bit_size)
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
    TARN_RESULT result = ensure_queue(env, c);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The process image maps within the call: with 7 it leaves the request slot empty.
    TARN_ASYNC_REQUEST* request = nullptr;
    result = service_call(env, SVC_PI_AREA_CLIENT_MAP, area_client(c, area), bit_offset, bit_size,
                          c->working_queue, &request);
    if (result == TARN_S_PENDING) {
        result = request == nullptr ? TARN_S_OK : TARN_E_GENERAL;
    }
    c->last_result = result;
    c->status |= TARN_SUCCEEDED(result)
                     ? TARN_PI_CLIENT_STATUS_MAP_DONE | TARN_PI_CLIENT_STATUS_MAPPED |
                           TARN_PI_CLIENT_STATUS_CHANGED
                     : TARN_PI_CLIENT_STATUS_MAP_FAILED | TARN_PI_CLIENT_STATUS_CHANGED;
    pidelivery_notify(env, c);
    return result;
}

TARN_RESULT client_attach(TARN_ENV* env, void*, TARN_PI_CLIENT* c)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if ((c->status & (TARN_PI_CLIENT_STATUS_ATTACHED | TARN_PI_CLIENT_STATUS_ATTACH_DEFERRED)) !=
        0) {
        return TARN_E_BUSY;
    }
    c->status |= TARN_PI_CLIENT_STATUS_CHANGED;
    TARN_RESULT result = area_sizes(env, c);
    if (TARN_SUCCEEDED(result) && c->inputs_size == 0 && c->outputs_size == 0) {
        result = TARN_E_INVALID_FOR_STATE; // nothing mapped
    }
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
    c->status = (c->status & ~TARN_PI_CLIENT_STATUS_DETACHED) | TARN_PI_CLIENT_STATUS_ATTACHED |
                TARN_PI_CLIENT_STATUS_CHANGED;
    return TARN_S_OK;
}

TARN_RESULT client_detach(TARN_ENV* env, void*, TARN_PI_CLIENT* c)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if ((c->status & (TARN_PI_CLIENT_STATUS_DETACHING | TARN_PI_CLIENT_STATUS_DETACHED)) != 0) {
        return TARN_E_INVALID_FOR_STATE;
    }
    if ((c->status & TARN_PI_CLIENT_STATUS_ATTACH_DEFERRED) != 0) {
        c->status = (c->status & ~TARN_PI_CLIENT_STATUS_ATTACH_DEFERRED) |
                    TARN_PI_CLIENT_STATUS_CHANGED;
        c->last_result = TARN_S_OK;
        return TARN_S_OK;
    }
    service_broadcast(env, SVC_PI_CLIENT_EVT_DETACHING, c);
    c->status |= TARN_PI_CLIENT_STATUS_DETACHING | TARN_PI_CLIENT_STATUS_CHANGED;
    c->last_result = TARN_S_OK;
    if (c->listeners != nullptr) {
        TARN_RESULT result = service_call(env, SVC_PI_TRIGGER_DESTROY_EX,
                                          reinterpret_cast<std::uintptr_t>(c), c->working_queue,
                                          static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        if (TARN_SUCCEEDED(result)) {
            result = post_probe(env, c, c->listeners);
        }
        if (TARN_FAILED(result)) {
            // Without a probe nothing would tell when the last trigger read has gone; the
            // detach stays where it is and reports the failure.
            c->status &= ~TARN_PI_CLIENT_STATUS_DETACHING;
            return result;
        }
        c->listeners = nullptr;
    }
    pidelivery_check_detach(env, c);
    return (c->status & TARN_PI_CLIENT_STATUS_DETACHED) != 0 ? c->last_result : TARN_S_PENDING;
}

TARN_RESULT check_variable(TARN_PI_CLIENT* c, std::uint32_t area, const void* data)
{
    if (c == nullptr || data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if ((c->status & TARN_PI_CLIENT_STATUS_ATTACHED) == 0 || c->image == nullptr) {
        return TARN_E_INVALID_FOR_STATE;
    }
    return bad_area(area) ? TARN_E_INVALID_ARGUMENTS : TARN_S_OK;
}

TARN_RESULT client_set_variable(TARN_ENV* env, void*, TARN_PI_CLIENT* c, std::uint32_t area,
                                std::uint32_t bit_offset, std::uint32_t bit_size,
                                const void* data)
{
    TARN_RESULT result = check_variable(c, area, data);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_PI_AREA_CLIENT_WRITE_BITS, area_client(c, area), bit_offset,
                          bit_size, data, static_cast<void*>(area_image(c, area)));
    if (TARN_SUCCEEDED(result) && !in_master(c) && c->update_pending == 0) {
        if (TARN_SUCCEEDED(service_call(env, SVC_TASK_POST_LOCAL, &kAutoUpdateDesc,
                                        reinterpret_cast<std::uintptr_t>(c)))) {
            c->update_pending = 1;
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
    return service_call(env, SVC_PI_AREA_CLIENT_READ_BITS, area_client(c, area), bit_offset,
                        bit_size, data, static_cast<const void*>(area_image(c, area)));
}

TARN_RESULT client_update(TARN_ENV* env, void*, TARN_PI_CLIENT* c)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    c->update_pending = 0;
    if ((c->status & TARN_PI_CLIENT_STATUS_ATTACHED) == 0 ||
        (c->status & TARN_PI_CLIENT_STATUS_DETACHING) != 0) {
        return TARN_E_INVALID_FOR_STATE;
    }
    c->status = (c->status & ~TARN_PI_CLIENT_STATUS_DELIVERED) | TARN_PI_CLIENT_STATUS_CHANGED;
    DeliveryRecord* record = take_record(c);
    if (record == nullptr) {
        return TARN_E_BUSY;
    }
    const TARN_TASK_DESC* desc = &kReadDesc;
    if (!is_reader(c)) {
        desc = &kWriteDesc;
        if (c->image_size != 0) {
            std::memcpy(record->buffer, c->image, c->image_size);
        }
    }
    const TARN_RESULT result = service_call(env, SVC_TASK_POST, desc,
                                            reinterpret_cast<std::uintptr_t>(record),
                                            TARN_EXECUTOR_RT);
    if (TARN_FAILED(result)) {
        put_record(record);
        return result;
    }
    return TARN_S_PENDING;
}

TARN_RESULT client_listen(TARN_ENV* env, void*, TARN_PI_CLIENT* c, std::uint32_t area,
                          std::uint32_t bit_offset)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!is_reader(c) || bad_area(area)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if ((c->status & TARN_PI_CLIENT_STATUS_ATTACHED) == 0 ||
        (c->status & TARN_PI_CLIENT_STATUS_DETACHING) != 0) {
        return TARN_E_INVALID_FOR_STATE;
    }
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
    TARN_RESULT result = service_call(env, SVC_TASK_CREATE, &kTriggerDesc,
                                      reinterpret_cast<std::uintptr_t>(c), &listener->node,
                                      TARN_EXECUTOR_RT);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_TRIGGER_CREATE_EX, reinterpret_cast<std::uintptr_t>(c),
                              area, bit_offset, listener->node, &c->trigger_word,
                              &listener->trigger);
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
        result = post_probe(env, c, listener);
        if (TARN_FAILED(result)) {
            // The trigger is gone; its node stays with the client until it is freed.
            listener->next = c->retired;
            c->retired = listener;
        }
    }
    c->last_result = result;
    c->status |= (TARN_SUCCEEDED(result) ? 0x200u : 0x400u) | TARN_PI_CLIENT_STATUS_CHANGED;
    if (TARN_SUCCEEDED(result)) {
        c->status |= 0x100u;
    }
    return TARN_SUCCEEDED(result) ? TARN_S_PENDING : result;
}

TARN_RESULT client_set_update_task(TARN_ENV* env, void*, TARN_PI_CLIENT* c, TARN_TASK_NODE* node)
{
    if (c == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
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
    c->notify_desc = desc;
    c->notify_argument = argument;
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
    if (size == 0 || size > TARN_PI_CLIENT_MAX_POOL) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (c->own_queue || (c->status & (TARN_PI_CLIENT_STATUS_MAPS_PENDING |
                                      TARN_PI_CLIENT_STATUS_MAP_FAILED |
                                      TARN_PI_CLIENT_STATUS_MAPPED)) != 0) {
        return TARN_E_NOT_PERMITTED;
    }
    c->pool_size = size;
    return TARN_S_OK;
}

TARN_RESULT client_get_buffers(TARN_ENV*, void*, TARN_PI_CLIENT* c, TARN_PI_AREA_CLIENT** inputs,
                               TARN_PI_AREA_CLIENT** outputs)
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
    if (result == TARN_S_PENDING && c->update_task != nullptr) {
        service_call(env, SVC_TASK_POST_NODE, c->update_task);
    }
    return result;
}

// The record goes back through its node; if that cannot be posted it returns to the pool here.
void post_back(TARN_ENV* env, DeliveryRecord* record)
{
    if (TARN_FAILED(service_call(env, SVC_TASK_POST_NODE, record->node))) {
        put_record(record);
    }
}

// RT: one delivery between the record's buffer and the mapped ranges of both areas, through the
// given chain (a writer's copy into the image, a reader's fill from it); the first failure ends
// it. The record goes back to the owner with the result either way.
template <typename Chain> TARN_RESULT deliver(TARN_ENV* env, DeliveryRecord* record, Chain chain)
{
    TARN_PI_CLIENT* c = record->client;
    TARN_RESULT result = TARN_S_OK;
    if (c->inputs_size != 0) {
        result = service_call_or_chain(env, chain, c->inputs, static_cast<void*>(record->buffer));
    }
    if (TARN_SUCCEEDED(result) && c->outputs_size != 0) {
        result = service_call_or_chain(env, chain, c->outputs,
                                       static_cast<void*>(record->buffer + c->outputs_offset));
    }
    record->result = result;
    post_back(env, record);
    return result;
}

TARN_RESULT task_write(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return deliver(env, reinterpret_cast<DeliveryRecord*>(argument), SVC_PI_READ_ATTACHED);
}

TARN_RESULT fill_from_image(TARN_ENV* env, DeliveryRecord* record)
{
    return deliver(env, record, SVC_PI_WRITE_ATTACHED);
}

TARN_RESULT task_read(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return fill_from_image(env, reinterpret_cast<DeliveryRecord*>(argument));
}

TARN_RESULT task_trigger_read(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* c = reinterpret_cast<TARN_PI_CLIENT*>(argument);
    DeliveryRecord* record = take_record(c);
    // Cleared before the read, so that data arriving while it runs posts the next read.
    std::atomic_ref<std::uint32_t>(c->trigger_word).store(0);
    if (record == nullptr) {
        return TARN_E_BUSY; // the owner has not taken over the earlier deliveries yet
    }
    return fill_from_image(env, record);
}

TARN_RESULT task_probe(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return service_call(env, SVC_TASK_POST_NODE, reinterpret_cast<PiProbe*>(argument)->back);
}

// The owner's side of a finished delivery: a fresh node for the record, the record back in the
// pool, the waiters and jobs told.
void record_back(TARN_ENV* env, DeliveryRecord* record, const TARN_TASK_DESC* desc)
{
    TARN_PI_CLIENT* c = record->client;
    record->node = nullptr;
    if (in_master(c) && c->working_queue != nullptr) {
        service_call(env, SVC_SYNCQUEUE_SET_WORD, c->working_queue,
                     reinterpret_cast<std::uintptr_t>(c));
    }
    TARN_RESULT result = record->result;
    const TARN_RESULT made =
        make_owner_node(env, c, desc, reinterpret_cast<std::uintptr_t>(record), &record->node);
    if (record->node != nullptr) {
        put_record(record);
    } else {
        // Without a completion node the record can carry no further delivery: it leaves the
        // pool for good, so that a detach does not wait for it, and the failure is reported.
        c->lost_records |= std::uint64_t{1} << record->index;
        c->last_result = TARN_FAILED(made) ? made : TARN_E_NO_MEMORY;
        c->status |= TARN_PI_CLIENT_STATUS_CHANGED;
        if (TARN_SUCCEEDED(result)) {
            result = c->last_result;
        }
    }
    if (TARN_SUCCEEDED(record->result) &&
        (c->flags & TARN_PI_CLIENT_FLAG_NO_COMPLETION) == 0) {
        c->status |= TARN_PI_CLIENT_STATUS_DELIVERED | TARN_PI_CLIENT_STATUS_CHANGED;
    }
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
        std::uint8_t* fresh = record->buffer;
        record->buffer = c->image;
        c->image = fresh;
        if (c->update_task != nullptr && (c->status & TARN_PI_CLIENT_STATUS_DETACHING) == 0) {
            service_call(env, SVC_TASK_POST_NODE, c->update_task);
        }
    }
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
    for (PiListener* l = probe->listeners; l != nullptr;) {
        PiListener* next = l->next;
        free_listener(env, c, l);
        l = next;
    }
    env_free(c->env, probe);
    --c->probes_out;
    if ((c->status & 0x100u) != 0 && c->probes_out == 0) {
        c->status = (c->status & ~0x100u) | TARN_PI_CLIENT_STATUS_CHANGED;
    }
    // The end of a detach may hand the client to a job that destroys it: nothing after it.
    if ((c->status & TARN_PI_CLIENT_STATUS_DETACHING) == 0) {
        pidelivery_notify(env, c);
    } else {
        pidelivery_check_detach(env, c);
    }
    return TARN_S_OK;
}

} // namespace

TARN_RESULT pidelivery_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_PIDELIVERY, kRegistrations,
                                  std::size(kRegistrations));
}
