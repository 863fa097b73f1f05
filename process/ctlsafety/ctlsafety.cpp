// The control-safety module (module 0x2F): the word "Master.Control.SafetyStatus" kept per master,
// its variable found in the configuration or placed in a block of the inputs area at every
// configuration load, written into the image through a writer client on RT whenever a caller sets
// or clears bits, and released again at the unload. The word itself outlives the unload.
#include "process/ctlsafety/ctlsafety.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/stepjob/stepjob.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_pivars.h"

#include <iterator>

namespace {

struct CtlSafety {
    std::uint32_t status; // the word; survives the unload
    TARN_PI_VARIABLE_INFO_EX info;
    std::int32_t block_offset;   // byte offset of the block this module placed; -1 none
    std::uint32_t placed_offset; // where the block allocation put it
    std::uint8_t placing;        // 1 while the variable is the module's own block
    std::uint8_t ready;          // 1 once client and buffer are there
    std::uint8_t keep_buffer;    // 1: a release could not order itself behind a write on RT
    TARN_RESULT release_result;  // what fails the release; reported once its steps have run
    TARN_PI_AREA_CLIENT* client;
    std::uint8_t* buffer;
    TARN_ASYNC_REQUEST* pending; // the write in flight; its completion releases it
    TARN_SYNC_QUEUE* queue;      // of the last configuration event
    TARN_STEP_JOB load_job;
    TARN_STEP_JOB release_job;
};

constexpr TARN_EVENT_CODE kEventNoBlock = 0x102F0001;
constexpr TARN_EVENT_CODE kEventNoClient = 0x102F0002;
constexpr TARN_DATA_TYPE kUdint = 10;
constexpr std::uint32_t kWordBytes = 4;
constexpr std::uint32_t kForever = 0xFFFFFFFFu;

constexpr TarnEventText kTexts[] = {
    {kEventNoBlock, "Failed to alloc Master.Control.SafetyStatus pi variable, error 0x%04X"},
    {kEventNoClient, "Control safety module: failed create pi client, error 0x%04X"},
};

TARN_RESULT ctlsafety_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
void ctlsafety_state_fini(TARN_ENV* env, void* state);
TARN_RESULT ctlsafety_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                     TARN_ASYNC_REQUEST** request);
TARN_RESULT ctlsafety_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                       TARN_ASYNC_REQUEST** request);
TARN_RESULT ctlsafety_set(TARN_ENV* env, void* context, std::uint32_t bits,
                          TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT ctlsafety_clear(TARN_ENV* env, void* context, std::uint32_t bits,
                            TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT ctlsafety_task_load(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT ctlsafety_task_write(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT ctlsafety_task_release(TARN_RESULT previous, TARN_ENV* env, void* context,
                                   std::uintptr_t argument);
TARN_RESULT ctlsafety_task_fence(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<CtlSafety>(TARN_ENV_KIND_MASTER, ctlsafety_state_init, ctlsafety_state_fini),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, ctlsafety_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, ctlsafety_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CTLSAFETY_SET_STATUS, ctlsafety_set>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CTLSAFETY_CLEAR_STATUS, ctlsafety_clear>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CTLSAFETY_TASK_LOAD, ctlsafety_task_load>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CTLSAFETY_TASK_RELEASE, ctlsafety_task_release>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CTLSAFETY_TASK_WRITE, ctlsafety_task_write>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_CTLSAFETY_TASK_FENCE, ctlsafety_task_fence>(TARN_ENV_KIND_RT),
};

constexpr TARN_TASK_DESC kLoadDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_CTLSAFETY_TASK_LOAD.id};
constexpr TARN_TASK_DESC kReleaseDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_CTLSAFETY_TASK_RELEASE.id};
constexpr TARN_TASK_DESC kWriteDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_CTLSAFETY_TASK_WRITE.id};
// Of the write's priority, so that RT runs it after every write posted before it.
constexpr TARN_TASK_DESC kFenceDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_CTLSAFETY_TASK_FENCE.id};

CtlSafety* state_of(void* context)
{
    return static_cast<CtlSafety*>(context);
}

void raise(TARN_ENV* env, TARN_EVENT_CODE code, TARN_RESULT error)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, static_cast<std::uint32_t>(error), 0u, 0u);
}

TARN_RESULT ctlsafety_state_init(TARN_ENV*, TARN_ENV_KIND_MASK, void* state)
{
    state_of(state)->block_offset = -1;
    return TARN_S_OK;
}

void ctlsafety_state_fini(TARN_ENV* env, void* state)
{
    CtlSafety* self = state_of(state);
    env_free(env, self->buffer);
    self->buffer = nullptr;
}

// ---- the configuration load: find or place the variable, bind a writer, its buffer ------------

TarnStep load_client(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep load_buffer(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

// A wait of the load that failed: the client could not be had.
TarnStep load_failed(TARN_ENV* env, TARN_STEP_JOB* job, void*)
{
    raise(env, kEventNoClient, job->result);
    return {};
}

TarnStep load_find(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    CtlSafety* self = state_of(context);
    job->error_step = load_failed;
    self->info = {};
    self->placing = 0;
    if (TARN_SUCCEEDED(
            service_call(env, SVC_PIVARS_GET_VARIABLE_EX, TARN_CTLSAFETY_VARIABLE, &self->info))) {
        return {load_client}; // the configuration has it
    }
    self->info = {};
    TARN_ASYNC_REQUEST* placed = nullptr;
    const TARN_RESULT result =
        service_call(env, SVC_PI_BLOCK_ALLOC, TARN_PI_AREA_INPUTS, 0u, kWordBytes,
                     &self->placed_offset, self->queue, &placed);
    if (TARN_FAILED(result)) {
        raise(env, kEventNoBlock, result);
        job->result = result;
        return {};
    }
    self->placing = 1;
    stepjob_await(job, placed);
    return {load_client};
}

TarnStep load_client(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    CtlSafety* self = state_of(context);
    if (self->placing != 0) {
        self->placing = 0;
        self->block_offset = static_cast<std::int32_t>(self->placed_offset);
        self->info.direction = TARN_PI_VARIABLE_INPUT;
        self->info.data_type = kUdint;
        self->info.bit_size = 32;
        self->info.bit_offset = self->placed_offset * 8;
        service_call(env, SVC_PIVARS_ADD, TARN_CTLSAFETY_VARIABLE, TARN_PI_VARIABLE_INPUT, kUdint,
                     32u, self->info.bit_offset);
    }
    TARN_RESULT result = TARN_S_OK;
    if (self->info.bit_size > TARN_CTLSAFETY_MAX_BITS) {
        // The word has 32 bits: a wider variable would be filled from beyond it.
        result = TARN_E_INVALID_ARGUMENTS;
    }
    const std::uint32_t area =
        self->info.direction == TARN_PI_VARIABLE_INPUT ? TARN_PI_AREA_INPUTS : TARN_PI_AREA_OUTPUTS;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_CREATE, &self->client,
                              TARN_PI_CLIENT_WRITER | area);
        if (TARN_FAILED(result)) {
            self->client = nullptr;
        }
    }
    TARN_ASYNC_REQUEST* mapped = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_MAP, self->client, self->info.bit_offset,
                              self->info.bit_size, self->queue, &mapped);
    }
    if (TARN_FAILED(result)) {
        raise(env, kEventNoClient, result);
        job->result = result;
        return {};
    }
    stepjob_await(job, mapped);
    return {load_buffer};
}

TarnStep load_buffer(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    CtlSafety* self = state_of(context);
    std::uint32_t size = 0;
    TARN_RESULT result = service_call(env, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, self->client, &size);
    if (TARN_SUCCEEDED(result)) {
        env_free(env, self->buffer);
        self->keep_buffer = 0;
        self->buffer = static_cast<std::uint8_t*>(env_alloc_zeroed(env, size != 0 ? size : 1));
        result = self->buffer != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    }
    job->result = result;
    self->ready = TARN_SUCCEEDED(result) ? 1 : 0;
    return {};
}

TARN_RESULT ctlsafety_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                     TARN_ASYNC_REQUEST** request)
{
    CtlSafety* self = state_of(context);
    if (self == nullptr || stepjob_running(&self->load_job)) {
        return TARN_E_BUSY;
    }
    self->ready = 0;
    if (queue == nullptr) {
        // A load without a queue (a master set up by hand) has nobody to run the image's answers
        // on: the word stays unbound, and set and clear answer 0x8015.
        return TARN_S_OK;
    }
    self->queue = queue;
    return stepjob_start_driven(env, &self->load_job, load_find, self, queue, request, &kLoadDesc,
                                reinterpret_cast<std::uintptr_t>(self));
}

TARN_RESULT ctlsafety_task_load(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    CtlSafety* self = reinterpret_cast<CtlSafety*>(argument);
    stepjob_continue(env, &self->load_job, self, &kLoadDesc, argument);
    return TARN_S_OK;
}

// ---- the release: client, block, the rest --------------------------------------------------------

TarnStep release_block(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep release_finish(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep release_destroy_client(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

// The completion of a request that nobody keeps: releases it.
TARN_RESULT release_request(TARN_ENV* env, std::uintptr_t context)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

// A write posted before the release may still be queued on RT, where it reads the client and
// the buffer: the release goes on once a fence posted behind it has run there. A fence that
// cannot be had leaves client and buffer in place (the next load or the master's end frees the
// buffer), frees the block and fails the release once that is done.
TarnStep release_behind_writes(TARN_ENV* env, TARN_STEP_JOB* job, CtlSafety* self)
{
    TARN_ASYNC_REQUEST* fence = nullptr;
    TARN_SYNC_QUEUE* own = self->queue;
    TARN_RESULT result = self->queue != nullptr
                             ? service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &own, &fence)
                             : service_call(env, SVC_ASYNCREQ_CREATE, &fence);
    if (TARN_SUCCEEDED(result)) {
        result = asyncreq_set_completion(fence, release_request,
                                         reinterpret_cast<std::uintptr_t>(fence), nullptr);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_TASK_POST, &kFenceDesc,
                                  reinterpret_cast<std::uintptr_t>(fence), TARN_EXECUTOR_RT);
        }
        if (TARN_FAILED(result)) {
            service_call(env, SVC_ASYNCREQ_RELEASE, fence);
        }
    }
    if (TARN_FAILED(result)) {
        self->keep_buffer = 1;
        self->release_result = result;
        return {release_block};
    }
    stepjob_await(job, fence);
    return {release_destroy_client};
}

TarnStep release_client(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    CtlSafety* self = state_of(context);
    self->ready = 0;
    job->error_step = release_block;
    self->release_result = TARN_S_OK;
    if (self->client == nullptr) {
        return {release_block};
    }
    // A write of the client's may be queued on RT although its caller has let go of it.
    return release_behind_writes(env, job, self);
}

TarnStep release_destroy_client(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    CtlSafety* self = state_of(context);
    TARN_ASYNC_REQUEST* destroyed = nullptr;
    TARN_PI_AREA_CLIENT* client = self->client;
    self->client = nullptr;
    if (TARN_SUCCEEDED(
            service_call(env, SVC_PI_AREA_CLIENT_DESTROY, client, self->queue, &destroyed))) {
        stepjob_await(job, destroyed);
    }
    return {release_block};
}

TarnStep release_block(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    CtlSafety* self = state_of(context);
    job->error_step = release_finish;
    if (self->block_offset < 0) {
        return {release_finish};
    }
    TARN_ASYNC_REQUEST* freed = nullptr;
    const std::uint32_t offset = static_cast<std::uint32_t>(self->block_offset);
    self->block_offset = -1;
    if (TARN_SUCCEEDED(service_call(env, SVC_PI_BLOCK_FREE, TARN_PI_AREA_INPUTS, offset,
                                    self->queue, &freed))) {
        stepjob_await(job, freed);
    }
    return {release_finish};
}

TarnStep release_finish(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    CtlSafety* self = state_of(context);
    if (TARN_FAILED(self->release_result)) {
        job->result = self->release_result;
    }
    self->block_offset = -1;
    self->info = {};
    if (self->keep_buffer == 0) {
        env_free(env, self->buffer);
        self->buffer = nullptr;
    }
    return {};
}

TARN_RESULT ctlsafety_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                       TARN_ASYNC_REQUEST** request)
{
    CtlSafety* self = state_of(context);
    if (self == nullptr || stepjob_running(&self->release_job)) {
        return TARN_E_BUSY;
    }
    self->queue = queue;
    return stepjob_start_driven(env, &self->release_job, release_client, self, queue, request,
                                &kReleaseDesc, reinterpret_cast<std::uintptr_t>(self));
}

TARN_RESULT ctlsafety_task_release(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    CtlSafety* self = reinterpret_cast<CtlSafety*>(argument);
    stepjob_continue(env, &self->release_job, self, &kReleaseDesc, argument);
    return TARN_S_OK;
}

// ---- set and clear ----------------------------------------------------------------------------

TARN_RESULT write_done(TARN_ENV* env, std::uintptr_t context)
{
    CtlSafety* self = reinterpret_cast<CtlSafety*>(context);
    TARN_ASYNC_REQUEST* request = self->pending;
    self->pending = nullptr;
    return request != nullptr ? service_call(env, SVC_ASYNCREQ_RELEASE, request) : TARN_S_OK;
}

TARN_RESULT change(TARN_ENV* env, CtlSafety* self, std::uint32_t set, std::uint32_t clear,
                   TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** out)
{
    if (self == nullptr || self->ready == 0 || self->client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (self->info.bit_size == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (self->pending != nullptr) {
        return TARN_E_BUSY;
    }
    // The word changes once its write is on its way; a refused one leaves it as it was.
    const std::uint32_t word = (self->status | set) & ~clear;
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_SYNC_QUEUE* own = queue;
    TARN_RESULT result = queue != nullptr
                             ? service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &own, &request)
                             : service_call(env, SVC_ASYNCREQ_CREATE, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = asyncreq_set_completion(request, write_done, reinterpret_cast<std::uintptr_t>(self),
                                     nullptr);
    if (TARN_SUCCEEDED(result)) {
        self->pending = request;
        // The word's bits into the buffer at the variable's place; never more than its 32 bits.
        result = service_call(env, SVC_PI_AREA_CLIENT_WRITE_BITS, self->client,
                              self->info.bit_offset, self->info.bit_size,
                              static_cast<const void*>(&word), static_cast<void*>(self->buffer));
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_POST, &kWriteDesc,
                              reinterpret_cast<std::uintptr_t>(request), TARN_EXECUTOR_RT);
    }
    if (TARN_FAILED(result)) {
        self->pending = nullptr;
        service_call(env, SVC_ASYNCREQ_RELEASE, request);
        return result;
    }
    self->status = word;
    if (out != nullptr) {
        *out = request;
        return TARN_S_PENDING;
    }
    // The request runs on the caller's queue, or on its own.
    const TARN_RESULT waited = service_call(env, SVC_ASYNCREQ_WAIT, request, kForever);
    service_call(env, SVC_ASYNCREQ_FIRE, request);
    return waited;
}

TARN_RESULT ctlsafety_set(TARN_ENV* env, void* context, std::uint32_t bits,
                          TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    return change(env, state_of(context), bits, 0, queue, request);
}

TARN_RESULT ctlsafety_clear(TARN_ENV* env, void* context, std::uint32_t bits,
                            TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    return change(env, state_of(context), 0, bits, queue, request);
}

// RT: the buffer into the image under the client's mapping (argument: the write's request, which
// the master environment forgets once its completion has run).
TARN_RESULT ctlsafety_task_write(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    CtlSafety* self = state_of(context);
    auto* request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    const TARN_RESULT result =
        self != nullptr ? service_call(env, SVC_PI_READ_ATTACHED, self->client,
                                       static_cast<void*>(self->buffer))
                        : TARN_E_BAD_CONTEXT;
    asyncreq_complete(env, request, result);
    return TARN_S_OK;
}

// RT: every write posted before it has run (argument: the release's fence request).
TARN_RESULT ctlsafety_task_fence(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    asyncreq_complete(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument), TARN_S_OK);
    return TARN_S_OK;
}

} // namespace

TARN_RESULT ctlsafety_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_CTLSAFETY, kRegistrations,
                                  std::size(kRegistrations));
}
