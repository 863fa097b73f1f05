// The master status module (module 0x56): one status word per master, owned by the RT executor
// environment, copied into the master environment and every other executor environment.
//
// A change from the master environment travels as an update node: SET posts APPLY to RT, where
// the word changes and the change event is raised; RT then posts PROPAGATE with the new word to
// one class of every other executor environment, whose copy follows and raises the event there,
// and completes the caller's request, whose SET_DONE task gives the master's copy the new word on
// the caller's queue; the bits that RT owns (29 to 31) reach the master's copy at once, when RT
// changes them. The propagation carries the word itself, one task per change and
// environment in the order of the changes, so every environment sees every change exactly once
// even when several follow each other before a thread gets to run.
//
// The word is also published in the process image ("Master.InfoData.Status"), which RT writes with
// every change; the executor environments learn of a change from the propagation task, which
// carries the word itself.
#include "master/status/masterstatus.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/lock/master_lock.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/iodev/iodev_reply.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/tasks.h"

#include <cstring>
#include <iterator>

namespace {

TARN_RESULT status_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT status_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                           std::uint32_t class_mask, std::uint32_t key);
TARN_RESULT status_on_executor_env_destroyed(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT status_on_master_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT status_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                               TARN_ASYNC_REQUEST** request);
TARN_RESULT status_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request);
TARN_RESULT status_set(TARN_ENV* env, void* context, std::uint32_t bits, std::uint32_t mask,
                       TARN_RESULT code, TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT status_peek(TARN_ENV* env, void* context, std::uint32_t* status, TARN_RESULT* result);
TARN_RESULT status_get(TARN_ENV* env, void* context, std::uint32_t* status, TARN_RESULT* result);
TARN_RESULT status_refresh(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue);
TARN_RESULT status_remote_get(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT status_apply_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT status_set_done_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT status_read_rt_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT status_apply_after_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
TARN_RESULT status_propagate_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT status_refresh_done_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);

constexpr TARN_ENV_KIND_MASK kMasterAndExecutors = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_EXECUTORS;

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_MASTERSTATUS_SET, status_set>(kMasterAndExecutors),
    registrar_implement<SVC_MASTERSTATUS_PEEK, status_peek>(kMasterAndExecutors),
    registrar_implement<SVC_MASTERSTATUS_GET, status_get>(TARN_ENV_KIND_MASTER),
    registrar_remote<SVC_MASTERSTATUS_GET_REQUEST, status_remote_get>(TARN_ENV_KIND_SYS),
    registrar_implement<SVC_MASTERSTATUS_REFRESH, status_refresh>(TARN_ENV_KIND_MASTER),
    registrar_declare<SVC_MASTERSTATUS_EVT_CHANGED>(TARN_ENV_KIND_EXECUTORS),
    registrar_implement<SVC_MASTERSTATUS_APPLY, status_apply_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MASTERSTATUS_SET_DONE, status_set_done_task>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTERSTATUS_APPLY_AFTER, status_apply_after_task>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTERSTATUS_READ_RT, status_read_rt_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MASTERSTATUS_PROPAGATE, status_propagate_task>(TARN_ENV_KIND_EXECUTORS),
    registrar_implement<SVC_MASTERSTATUS_REFRESH_DONE, status_refresh_done_task>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, status_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, status_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EXECUTOR_ON_ENV_DESTROYED, status_on_executor_env_destroyed>(
        TARN_ENV_KIND_EXECUTORS),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, status_on_master_env_destroyed>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, status_on_shutdown>(TARN_ENV_KIND_MASTER, 95),
    // Before the other modules' start steps, which may change the word.
    registrar_hook<SVC_MASTER_EVT_START_STEP, status_on_start_step>(TARN_ENV_KIND_MASTER, 191),
};

constexpr char kStatusVariable[] = "Master.InfoData.Status";
constexpr char kControlVariable[] = "Master.Control";
constexpr char kToggleVariable[] = "Master.Control.Toggle";
constexpr TARN_DATA_TYPE kUdint = 10;
constexpr TARN_DATA_TYPE kBool = 1;
constexpr std::uint32_t kWordBits = 32;
// "Failed to update master status (0x%04X) in PI: error 0x%04X" (the master module's text).
constexpr std::uint32_t kEventUpdateFailed = 0x10030014;

const TARN_TASK_DESC kApplyDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                   SVC_MASTERSTATUS_APPLY.id};
const TARN_TASK_DESC kSetDoneDesc = {TARN_ENV_KIND_MASTER, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_MASTERSTATUS_SET_DONE.id};
const TARN_TASK_DESC kApplyAfterDesc = {TARN_ENV_KIND_MASTER, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_MASTERSTATUS_APPLY_AFTER.id};
const TARN_TASK_DESC kReadRtDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                    SVC_MASTERSTATUS_READ_RT.id};
const TARN_TASK_DESC kPropagateDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_MASTERSTATUS_PROPAGATE.id};
const TARN_TASK_DESC kRefreshDoneDesc = {TARN_ENV_KIND_MASTER, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_MASTERSTATUS_REFRESH_DONE.id};

// One change or refresh on its way to RT and back.
struct UpdateNode {
    TARN_MASTERSTATUS_SHARED* shared;
    std::uint32_t bits;
    std::uint32_t mask;
    std::uint32_t value; // the RT word after the change, written back by RT
    TARN_RESULT applied; // what applying answered on RT
    TARN_ASYNC_REQUEST* request;
    TARN_SYNC_QUEUE* queue;      // refresh: the queue to report on
    std::uint8_t release_itself; // nobody took the request: SET_DONE releases it
    // A change: the request the caller's slot held, which the change runs behind and whose
    // completion SET_DONE fires; null when the slot was empty.
    TARN_ASYNC_REQUEST* callers;
};

TARN_MASTERSTATUS_CONTEXT* context_of(void* context)
{
    return static_cast<TARN_MASTERSTATUS_CONTEXT*>(context);
}

std::uint32_t copy_of(const TARN_MASTERSTATUS_CONTEXT* context)
{
    return context->status.load(std::memory_order_relaxed);
}

void set_copy(TARN_MASTERSTATUS_CONTEXT* context, std::uint32_t value)
{
    context->status.store(value, std::memory_order_relaxed);
}

// Changes only the bits of `mask` in a copy, leaving the others as another thread may be
// writing them.
void set_copy_bits(TARN_MASTERSTATUS_CONTEXT* context, std::uint32_t value, std::uint32_t mask)
{
    std::uint32_t old_value = context->status.load(std::memory_order_relaxed);
    while (!context->status.compare_exchange_weak(old_value, (value & mask) | (old_value & ~mask),
                                                  std::memory_order_relaxed)) {
    }
}

// The class through which a task reaches the executor environment of the context.
TARN_EXECUTOR_MASK class_of(const TARN_MASTERSTATUS_CONTEXT* context)
{
    for (TARN_EXECUTOR_MASK bit : {TARN_EXECUTOR_WORK, TARN_EXECUTOR_SYNQ, TARN_EXECUTOR_SYS}) {
        if ((context->kind & bit) != 0) {
            return bit;
        }
    }
    return 0;
}

// Applying on RT: the new word, the change event here and the propagation to every other
// executor environment. 2 when nothing changes.
TARN_RESULT apply(TARN_ENV* env, TARN_MASTERSTATUS_CONTEXT* context, std::uint32_t bits,
                  std::uint32_t mask, std::uint32_t* out)
{
    const std::uint32_t old_status = copy_of(context);
    const std::uint32_t new_status = (bits & mask) | (old_status & ~mask);
    *out = new_status;
    if (new_status == old_status) {
        return TARN_S_NO_MORE_ITEMS;
    }
    TARN_PI_AREA_CLIENT* writer = context->shared->writer.load(std::memory_order_acquire);
    if (writer != nullptr) {
        std::uint32_t word = new_status;
        const TARN_RESULT written =
            service_call_or_chain(env, SVC_PI_READ_ATTACHED, writer, static_cast<void*>(&word));
        if (TARN_FAILED(written)) {
            // The copies keep the word the image holds.
            service_call(env, SVC_EVENTHANDLER_RAISE, kEventUpdateFailed, new_status,
                         std::uint32_t{written}, 0u);
            *out = old_status;
            return written;
        }
    }
    set_copy(context, new_status);
    TARN_MASTERSTATUS_SHARED* shared = context->shared;
    // The bits that RT owns (the role, the fast switch) reach the master's copy at once: nothing
    // in the master environment would bring them there before its next change or refresh, and a
    // reader of the status there must see the role the master has.
    set_copy_bits(shared->master, new_status, TARN_MASTERSTATUS_RT_BITS);
    service_broadcast(env, SVC_MASTERSTATUS_EVT_CHANGED, old_status, new_status);
    for (TARN_MASTERSTATUS_CONTEXT* other : shared->executors) {
        if (other == nullptr || other == context) {
            continue;
        }
        const TARN_EXECUTOR_MASK target = class_of(other);
        if (target != 0) {
            // A thread closed for posting (the master is being torn down) has nobody left to
            // tell.
            (void)service_call(env, SVC_TASK_POST, &kPropagateDesc, std::uintptr_t{new_status},
                               target);
        }
    }
    return TARN_S_OK;
}

TARN_RESULT release_request(TARN_ENV* env, std::uintptr_t context)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

// A request on the caller's queue with the node's completion task; published to *request (the
// caller fires its completion, which releases it) or released by that task itself.
TARN_RESULT make_request(TARN_ENV* env, UpdateNode* node, TARN_SYNC_QUEUE* queue,
                         const TARN_TASK_DESC* done, TARN_ASYNC_REQUEST** request)
{
    TARN_ASYNC_REQUEST* made = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &made);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Armed before the task goes in, or the list would run at once.
    if (request != nullptr) {
        asyncreq_set_completion(made, release_request, reinterpret_cast<std::uintptr_t>(made),
                                request);
    } else {
        asyncreq_set_completion(made, nullptr, 0, nullptr);
        node->release_itself = 1;
    }
    node->request = made;
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, made, done,
                          reinterpret_cast<std::uintptr_t>(node));
    if (TARN_FAILED(result)) {
        if (request != nullptr) {
            *request = nullptr;
        }
        service_call(env, SVC_ASYNCREQ_RELEASE, made);
        return result;
    }
    return TARN_S_OK;
}

void finish_node(TARN_ENV* env, UpdateNode* node)
{
    // RT's bits are in the master's copy already, and may have changed again since the node was
    // on RT.
    set_copy_bits(node->shared->master, node->value, TARN_MASTERSTATUS_MASTER_BITS);
    if (node->release_itself != 0) {
        service_call(env, SVC_ASYNCREQ_RELEASE, node->request);
    }
    env_free(env, node);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TARN_RESULT status_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    if (master == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    auto* shared = static_cast<TARN_MASTERSTATUS_SHARED*>(
        env_alloc_zeroed(master, sizeof(TARN_MASTERSTATUS_SHARED)));
    auto* context = static_cast<TARN_MASTERSTATUS_CONTEXT*>(
        env_alloc_zeroed(master, sizeof(TARN_MASTERSTATUS_CONTEXT)));
    if (shared == nullptr || context == nullptr) {
        env_free(master, shared);
        env_free(master, context);
        return TARN_E_NO_MEMORY;
    }
    shared->environment = master;
    shared->master = context;
    context->kind = TARN_ENV_KIND_MASTER;
    context->status.store(TARN_MASTERSTATUS_CREATED, std::memory_order_relaxed);
    context->shared = shared;
    const TARN_RESULT result =
        service_call(master, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_MASTERSTATUS, context);
    if (TARN_FAILED(result)) {
        service_call(master, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_MASTERSTATUS, nullptr);
        env_free(master, context);
        env_free(master, shared);
    }
    return result;
}

TARN_RESULT status_on_executor_env_created(TARN_ENV*, void* context, TARN_ENV* executor,
                                           std::uint32_t class_mask, std::uint32_t)
{
    TARN_MASTERSTATUS_CONTEXT* master = context_of(context);
    if (master == nullptr || executor == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    TARN_MASTERSTATUS_SHARED* shared = master->shared;
    std::size_t slot = 0;
    while (slot < std::size(shared->executors) && shared->executors[slot] != nullptr) {
        ++slot;
    }
    if (slot == std::size(shared->executors)) {
        return TARN_E_MODULE_INIT;
    }
    auto* state = static_cast<TARN_MASTERSTATUS_CONTEXT*>(
        env_alloc_zeroed(executor, sizeof(TARN_MASTERSTATUS_CONTEXT)));
    if (state == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    state->kind = class_mask;
    state->status.store(copy_of(master), std::memory_order_relaxed);
    state->shared = shared;
    const TARN_RESULT result =
        service_call(executor, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_MASTERSTATUS, state);
    if (TARN_FAILED(result)) {
        service_call(executor, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_MASTERSTATUS, nullptr);
        env_free(executor, state);
        return result;
    }
    shared->executors[slot] = state;
    return TARN_S_OK;
}

TARN_RESULT status_on_executor_env_destroyed(TARN_ENV* env, void* context, TARN_ENV*)
{
    TARN_MASTERSTATUS_CONTEXT* state = context_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    for (TARN_MASTERSTATUS_CONTEXT*& slot : state->shared->executors) {
        if (slot == state) {
            slot = nullptr;
        }
    }
    env_free(env, state);
    return TARN_S_OK;
}

TARN_RESULT status_on_master_env_destroyed(TARN_ENV* env, void* context)
{
    TARN_MASTERSTATUS_CONTEXT* master = context_of(context);
    if (master == nullptr) {
        return TARN_S_OK;
    }
    env_free(env, master->shared);
    env_free(env, master);
    return TARN_S_OK;
}

// From here on a change made in the master environment goes to the master's copy at once: the
// executor threads are about to be drained and would never answer.
TARN_RESULT status_on_shutdown(TARN_ENV*, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    TARN_MASTERSTATUS_CONTEXT* master = context_of(context);
    if (master == nullptr) {
        return TARN_S_OK;
    }
    master->shared->stopping = 1;
    // RT publishes nothing more. The writer stays until the image frees its clients with the
    // master environment: a change that RT applies while the shutdown runs may have taken the
    // writer just before, and the executors have ended by the time the environment goes.
    master->shared->writer.store(nullptr, std::memory_order_release);
    return TARN_S_OK;
}

// The variables in static blocks of the two areas and the writer of the status word. 0x8004
// from the process image means there is none: nothing is published.
TARN_RESULT publish(TARN_ENV* env, TARN_MASTERSTATUS_SHARED* shared, TARN_SYNC_QUEUE* queue)
{
    constexpr std::uint32_t kWordBytes = kWordBits / 8;
    std::uint32_t inputs = 0;
    TARN_RESULT result =
        service_call(env, SVC_PI_BLOCK_ALLOC, TARN_PI_AREA_INPUTS | TARN_PI_BLOCK_STATIC, 0u,
                     kWordBytes, &inputs, queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (result == TARN_E_NOT_IMPLEMENTED) {
        return TARN_S_OK;
    }
    std::uint32_t outputs = 0;
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_PI_BLOCK_ALLOC, TARN_PI_AREA_OUTPUTS | TARN_PI_BLOCK_STATIC, 0u,
                         kWordBytes, &outputs, queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    shared->status_offset = inputs * 8;
    shared->control_offset = outputs * 8;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PIVARS_ADD_B, kStatusVariable, TARN_PI_VARIABLE_INPUT,
                              kUdint, kWordBits, shared->status_offset);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PIVARS_ADD_B, kControlVariable, TARN_PI_VARIABLE_OUTPUT,
                              kUdint, kWordBits, shared->control_offset);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PIVARS_ADD_B, kToggleVariable, TARN_PI_VARIABLE_OUTPUT,
                              kBool, 1u, shared->control_offset);
    }
    TARN_PI_AREA_CLIENT* writer = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_CREATE, &writer,
                              TARN_PI_CLIENT_WRITER | TARN_PI_AREA_INPUTS);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_MAP, writer, shared->status_offset, kWordBits,
                              queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    if (TARN_SUCCEEDED(result)) {
        // The word as it stands; RT writes every change from here on.
        std::uint32_t word = copy_of(shared->master);
        result =
            service_call_or_chain(env, SVC_PI_READ_ATTACHED, writer, static_cast<void*>(&word));
    }
    if (TARN_FAILED(result)) {
        if (writer != nullptr) {
            service_call(env, SVC_PI_AREA_CLIENT_DESTROY, writer, queue,
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }
        return result;
    }
    shared->writer.store(writer, std::memory_order_release);
    return TARN_S_OK;
}

TARN_RESULT status_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST**)
{
    TARN_MASTERSTATUS_CONTEXT* master = context_of(context);
    if (master == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return publish(env, master->shared, queue);
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT status_set(TARN_ENV* env, void* context, std::uint32_t bits, std::uint32_t mask,
                       TARN_RESULT code, TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    TARN_MASTERSTATUS_CONTEXT* self = context_of(context);
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    self->result = code;
    if ((self->kind & TARN_EXECUTOR_RT) != 0) {
        std::uint32_t value = 0;
        return apply(env, self, bits, mask & TARN_MASTERSTATUS_RT_BITS, &value);
    }
    if (self->kind != TARN_ENV_KIND_MASTER) {
        return TARN_E_BAD_CONTEXT;
    }
    if (self->shared->stopping != 0) {
        set_copy_bits(self, bits, mask);
        return TARN_S_OK;
    }
    auto* node = static_cast<UpdateNode*>(env_alloc_zeroed(env, sizeof(UpdateNode)));
    if (node == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    node->shared = self->shared;
    node->bits = bits;
    node->mask = mask & TARN_MASTERSTATUS_MASTER_BITS;
    // The slot is in and out: a request of the caller there is not lost under the new one. The
    // change runs once it has ended, and SET_DONE fires it.
    node->callers = request != nullptr ? *request : nullptr;
    TARN_RESULT result = make_request(env, node, queue, &kSetDoneDesc, request);
    if (TARN_FAILED(result)) {
        if (request != nullptr) {
            *request = node->callers;
        }
        env_free(env, node);
        return result;
    }
    if (node->callers != nullptr && node->callers->pending != 0) {
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, node->callers, &kApplyAfterDesc,
                              reinterpret_cast<std::uintptr_t>(node));
        if (TARN_SUCCEEDED(result)) {
            return TARN_S_PENDING;
        }
        // It cannot wait for the caller's request, which stays the caller's to end.
        node->callers = nullptr;
    }
    result = service_call(env, SVC_TASK_POST, &kApplyDesc, reinterpret_cast<std::uintptr_t>(node),
                          TARN_EXECUTOR_RT);
    if (TARN_FAILED(result)) {
        // Nothing reaches RT: the request completes with the error, its task frees the node and
        // the master's copy keeps its word.
        node->value = copy_of(self);
        node->applied = result;
        asyncreq_complete(env, node->request, result);
        return result;
    }
    return TARN_S_PENDING;
}

TARN_RESULT status_peek(TARN_ENV*, void* context, std::uint32_t* status, TARN_RESULT* result)
{
    const TARN_MASTERSTATUS_CONTEXT* self = context_of(context);
    if (status == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    *status = copy_of(self);
    if (result != nullptr) {
        *result = self->result;
    }
    return TARN_S_OK;
}

TARN_RESULT status_get(TARN_ENV*, void* context, std::uint32_t* status, TARN_RESULT* result)
{
    TARN_MASTERSTATUS_CONTEXT* self = context_of(context);
    if (status == nullptr || result == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    *status = copy_of(self);
    *result = self->result;
    self->result = TARN_S_OK;
    return TARN_S_OK;
}

// A remote client's read of the status, on the SYS thread that serves the IO-device server: the
// master environment's word and stored result (which the read clears), under the master lock as
// the export reads them.
TARN_RESULT status_remote_get(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t*,
                              std::uint32_t capacity)
{
    const TARN_MASTERSTATUS_CONTEXT* self = context_of(context);
    if (self == nullptr || self->shared == nullptr || self->shared->environment == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    TARN_ENV* master = self->shared->environment;
    std::uint32_t values[2] = {};
    TARN_RESULT stored = TARN_S_OK;
    TARN_RESULT result = TARN_S_OK;
    {
        const TarnMasterLockGuard lock(master);
        result = service_call(master, SVC_MASTERSTATUS_GET, &values[0], &stored);
    }
    values[1] = stored;
    return iodev_reply_u32_in_place(env, header, capacity, result, values, 2);
}

TARN_RESULT status_refresh(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue)
{
    TARN_MASTERSTATUS_CONTEXT* self = context_of(context);
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* node = static_cast<UpdateNode*>(env_alloc_zeroed(env, sizeof(UpdateNode)));
    if (node == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    node->shared = self->shared;
    node->queue = queue;
    TARN_RESULT result = make_request(env, node, queue, &kRefreshDoneDesc, nullptr);
    if (TARN_FAILED(result)) {
        env_free(env, node);
        return result;
    }
    node->value = copy_of(self);
    result = service_call(env, SVC_TASK_POST, &kReadRtDesc, reinterpret_cast<std::uintptr_t>(node),
                          TARN_EXECUTOR_RT);
    if (TARN_FAILED(result)) {
        asyncreq_complete(env, node->request, result);
        return result;
    }
    return TARN_S_PENDING;
}

// ---------------------------------------------------------------------------------------------
// Tasks

TARN_RESULT status_apply_task(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* node = reinterpret_cast<UpdateNode*>(argument);
    TARN_MASTERSTATUS_CONTEXT* self = context_of(context);
    node->applied = apply(env, self, node->bits, node->mask, &node->value);
    return asyncreq_complete(env, node->request, node->applied);
}

TARN_RESULT status_set_done_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* node = reinterpret_cast<UpdateNode*>(argument);
    const TARN_RESULT applied = node->applied;
    if (node->callers != nullptr) {
        asyncreq_fire_completion(env, node->callers);
    }
    finish_node(env, node);
    return applied;
}

// Master: a change that waited behind its caller's request goes to RT now.
TARN_RESULT status_apply_after_task(TARN_RESULT, TARN_ENV* env, void* context,
                                    std::uintptr_t argument)
{
    auto* node = reinterpret_cast<UpdateNode*>(argument);
    const TARN_RESULT result =
        service_call(env, SVC_TASK_POST, &kApplyDesc, argument, TARN_EXECUTOR_RT);
    if (TARN_FAILED(result)) {
        node->value = copy_of(context_of(context));
        node->applied = result;
        asyncreq_complete(env, node->request, result);
    }
    return TARN_S_OK;
}

TARN_RESULT status_read_rt_task(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* node = reinterpret_cast<UpdateNode*>(argument);
    node->value = copy_of(context_of(context));
    return asyncreq_complete(env, node->request, TARN_S_OK);
}

TARN_RESULT status_propagate_task(TARN_RESULT, TARN_ENV* env, void* context,
                                  std::uintptr_t argument)
{
    TARN_MASTERSTATUS_CONTEXT* self = context_of(context);
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const auto new_status = static_cast<std::uint32_t>(argument);
    const std::uint32_t old_status = copy_of(self);
    if (new_status != old_status) {
        set_copy(self, new_status);
        service_broadcast(env, SVC_MASTERSTATUS_EVT_CHANGED, old_status, new_status);
    }
    return TARN_S_OK;
}

TARN_RESULT status_refresh_done_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* node = reinterpret_cast<UpdateNode*>(argument);
    TARN_SYNC_QUEUE* queue = node->queue;
    TARN_ENV* master = node->shared->environment;
    finish_node(env, node);
    return service_call(env, SVC_SYNCQUEUE_SET_WORD, queue,
                        reinterpret_cast<std::uintptr_t>(master));
}

} // namespace

TARN_RESULT masterstatus_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_MASTERSTATUS, kRegistrations,
                                  std::size(kRegistrations));
}
