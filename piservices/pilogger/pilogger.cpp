// The process-image logger (module 0x24). A logger record lives in the master environment; its
// worker, with the process-image client, the ring and the queue of operations, lives on the SYNQ
// executor and is touched only there. An operation is made in the master environment with a
// completion node on the logger's queue, runs on SYNQ in the order it came, and posts that node
// when it has ended; the node runs in the thread that runs the queue, where it updates the
// logger's state and reports the logger as the queue's word.
#include "piservices/pilogger/pilogger.h"

#include "core/handles/handles_services.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "process/delivery/pidelivery_services.h"
#include "runtime/pipublish/pipublish_services.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "runtime/threads/threads_services.h"
#include "tarn/tarn_result.h"

#include <cstring>
#include <iterator>

namespace {

// Records samples of selected process-image ranges in a ring and hands them out on request. The
// master-side services check the logger's state bits, then issue copies the request to the heap
// and posts it to SYNQ, where run_operation queues it on the logger's worker and run_current
// carries it out through a process-image client. Some operations end at once, others when
// on_client_notify or on_delivery is called. Either way complete posts the node reserved at the
// start, and fire_completion updates the logger and frees the operation. A worker has one
// operation under way at a time, so mappings, attach, flushes and detach take effect in the order
// issued.
enum class Op : std::uint32_t {
    MapCustom = 1,
    AttachEvent = 2,
    WriteEventOffset = 3,
    Attach = 4,
    Detach = 5,
    Flush = 6,
};

struct Worker;
struct LoggerState;

// One request on its way to SYNQ and back. issue fills it from the service's arguments, the worker
// writes the result fields, and fire_completion reads them and frees it. An operation that cannot
// be posted is freed by issue instead.
struct Operation {
    TARN_PI_LOGGER* logger;
    Op type;
    // Meaning depends on the type. MapCustom: bit offset, bit size, image offset, area.
    // AttachEvent: code, mask. WriteEventOffset: area, bit offset. Attach: the ring's capacity in
    // samples. Detach and Flush leave them 0.
    std::uint32_t args[4];
    // This pointer, buffer and written belong to the caller and are written on SYNQ by copy_out.
    // With a caller's queue the service returns earlier than that, so the memory must stay valid
    // until the flush has completed.
    void* last_value;
    std::uint32_t last_value_size;
    void* buffer;
    std::uint32_t buffer_size;
    std::uint32_t* written;
    TARN_TASK_NODE* done; // on the logger's queue
    std::uint8_t area_state;
    // Set by a successful mapping: the size of one whole sample with the mappings made so far,
    // which fire_completion copies to the logger's buffer_size.
    std::uint32_t sample_size;
    TARN_RESULT result;
    Operation* next; // in the worker's queue
};

// A place in the image whose writes are to trigger a sample. It is only noted when the operation
// runs; start_attach asks the client to listen for it.
struct WriteEvent {
    std::uint32_t area;
    std::uint32_t bit_offset;
};

// SYNQ only.
struct Worker {
    // Null until the first operation that needs it runs, and null again after release_worker; late
    // notifications and deliveries are recognised by that.
    TARN_PI_CLIENT* client;
    TARN_TASK_NODE* delivery_node;
    // The flush that waits for the delivery it asked for, else null. While set it is the same
    // operation as current.
    Operation* pending_flush;
    std::uint32_t client_flags;
    std::uint32_t input_pool;
    std::uint32_t capacity;    // samples
    std::uint32_t sample_size; // bytes
    std::uint32_t lowest[2];   // lowest mapped bit offset of the inputs, of the outputs
    WriteEvent* events;
    std::uint32_t event_count;
    // Event filters added through AttachEvent. Together with event_count it tells a flush whether
    // samples arrive on their own or have to be requested.
    std::uint32_t filter_count;
    Operation* head;
    Operation* tail;
    // The operation under way. It stays set while a mapping, detach or flush waits for the client,
    // and that holds back the queued ones.
    Operation* current;
    std::uint8_t* last_value; // one sample
    std::uint8_t* ring;       // capacity samples
    // Both indices count samples and stay below capacity, with write_index equal to (read_index +
    // fill) % capacity. When they are equal the ring is either empty or full, and only fill tells
    // which.
    std::uint32_t write_index;
    std::uint32_t read_index;
    std::uint32_t fill;
};

} // namespace

// The master-side record of one logger, and the object behind the application's handle. Its state,
// counters and results change in the services and in fire_completion, while the sampling data
// stays in the worker.
struct TARN_PI_LOGGER {
    TARN_PI_LOGGER* next; // in the master's list
    LoggerState* module;
    Worker* worker; // SYNQ's, once the first operation has run
    std::uint32_t client_flags;
    std::uint32_t input_pool;
    std::uint8_t area_state;
    std::uint32_t output_pool;
    std::uint32_t buffer_size;
    // The queue passed to create, or null. Null means the logger made its own queue, must release
    // it, and that issue waits for each operation instead of returning TARN_S_PENDING.
    TARN_SYNC_QUEUE* caller_queue;
    TARN_SYNC_QUEUE* queue;
    // Operations posted whose completion has not run yet. They point back to this record, so
    // destroy may not free it while the count is above 0.
    std::uint32_t pending_operations;
    // Mappings not yet completed; MAPS_PENDING is cleared when this reaches 0.
    std::uint32_t pending_maps;
    // Set by destroy when operations are still out; the completion that brings pending_operations
    // to 0 then frees the logger.
    bool destroy_pending;
    // TARN_PI_LOGGER_ bits. IDLE is set at the start, is cleared by the first mapping and comes
    // back with a successful detach; destroy demands it, while detach and flush refuse it.
    std::uint32_t state;
    TARN_RESULT last_result;
    // 0 once unregistered, so that free_logger does not unregister it a second time.
    TARN_HANDLE handle;
};

namespace {

struct LoggerState {
    TARN_ENV* master;
    TARN_PI_LOGGER* loggers;
    std::uint32_t input_pool;  // "tarnpilogger.inputpoolsize"
    std::uint32_t output_pool; // "tarnpilogger.outputpoolsize"
};

TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT on_open(TARN_ENV* env, void* context);
TARN_RESULT on_close(TARN_ENV* env, void* context);
TARN_RESULT create(TARN_ENV* env, void* context, std::uint32_t flags, TARN_SYNC_QUEUE* queue,
                   TARN_PI_LOGGER** out);
TARN_RESULT destroy(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger);
TARN_RESULT set_input_pool(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger,
                           std::uint32_t records);
TARN_RESULT map_custom(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger,
                       std::uint32_t bit_offset, std::uint32_t bit_size, std::uint32_t image_offset,
                       std::uint32_t area);
TARN_RESULT attach_event(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger, std::uint32_t code,
                         std::uint32_t mask);
TARN_RESULT set_write_event(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger,
                            std::uint32_t area, std::uint32_t bit_offset);
TARN_RESULT get_buffer_size(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger,
                            std::uint32_t* bytes);
TARN_RESULT set_output_pool(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger,
                            std::uint32_t samples);
TARN_RESULT attach_logger(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger);
TARN_RESULT detach(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger);
TARN_RESULT flush(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger, void* last_value,
                  std::uint32_t last_value_size, void* buffer, std::uint32_t buffer_size,
                  std::uint32_t* written);
TARN_RESULT get_status(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger, std::uint32_t* state,
                       TARN_RESULT* result);
TARN_RESULT fire_completion(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT run_operation(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT on_client_notify(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT on_delivery(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* state);
TARN_RESULT free_worker_task(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);

constexpr std::uint32_t kPolledPlatform = 3;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint32_t kOwnQueueCapacity = 128;

const TARN_TASK_DESC kCompletionDesc = {0xFFFF0000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_PI_LOGGER_FIRE_COMPLETION.id};
const TARN_TASK_DESC kFreeWorkerDesc = {TARN_EXECUTOR_SYNQ, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_PI_LOGGER_FREE_WORKER.id};
const TARN_TASK_DESC kRunDesc = {TARN_EXECUTOR_SYNQ, TARN_TASK_PRIORITY_NORMAL, 0,
                                 SVC_PI_LOGGER_RUN_OPERATION.id};
const TARN_TASK_DESC kNotifyDesc = {TARN_EXECUTOR_SYNQ, TARN_TASK_PRIORITY_NORMAL,
                                    TARN_TASK_PERSISTENT, SVC_PI_LOGGER_ON_CLIENT_NOTIFY.id};
// Deliveries before the operations, so that a sample is stored before an operation behind it.
const TARN_TASK_DESC kDeliveryDesc = {TARN_EXECUTOR_SYNQ, 0x4000, TARN_TASK_PERSISTENT,
                                      SVC_PI_LOGGER_ON_DELIVERY.id};

// The services that touch a logger are bound to the master environment, those that touch a worker
// to SYNQ. fire_completion is bound to all kinds because a completion runs wherever the logger's
// queue is run, and a caller's queue may belong elsewhere.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<LoggerState>(TARN_ENV_KIND_MASTER, state_init, nullptr),
    registrar_hook<SVC_MASTER_EVT_OPEN, on_open>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CLOSE, on_close>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_LOGGER_CREATE, create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_LOGGER_DESTROY, destroy>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_LOGGER_SET_INPUT_POOL_SIZE, set_input_pool>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_LOGGER_MAP_CUSTOM, map_custom>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_LOGGER_ATTACH_EVENT, attach_event>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_LOGGER_SET_WRITE_EVENT_OFFSET, set_write_event>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_LOGGER_GET_DELIVERY_BUFFER_SIZE, get_buffer_size>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_LOGGER_SET_OUTPUT_POOL_SIZE, set_output_pool>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_LOGGER_ATTACH, attach_logger>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_LOGGER_DETACH, detach>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_LOGGER_FLUSH_DATA, flush>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_LOGGER_GET_STATUS, get_status>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_LOGGER_FIRE_COMPLETION, fire_completion>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_PI_LOGGER_RUN_OPERATION, run_operation>(TARN_ENV_KIND_SYNQ),
    registrar_implement<SVC_PI_LOGGER_ON_CLIENT_NOTIFY, on_client_notify>(TARN_ENV_KIND_SYNQ),
    registrar_implement<SVC_PI_LOGGER_ON_DELIVERY, on_delivery>(TARN_ENV_KIND_SYNQ),
    registrar_implement<SVC_PI_LOGGER_FREE_WORKER, free_worker_task>(TARN_ENV_KIND_SYNQ),
};

LoggerState* state_of(void* context)
{
    return static_cast<LoggerState*>(context);
}

// The pool defaults are set here already, so a logger created before the parameters are read does
// not get a size of 0.
TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* state)
{
    LoggerState* s = state_of(state);
    s->master = env;
    s->input_pool = TARN_PI_LOGGER_DEFAULT_INPUT_POOL;
    s->output_pool = TARN_PI_LOGGER_DEFAULT_OUTPUT_POOL;
    return TARN_S_OK;
}

// On the polled platform no SYNQ executor would run the operations a logger waits for: loggers
// are not made there (0x8004).
TARN_RESULT on_open(TARN_ENV* env, void*)
{
    // If the platform kind cannot be read, the create service stays declared.
    std::uint32_t kind = 0;
    if (TARN_SUCCEEDED(service_call_upward(env, SVC_THREADS_GET_PLATFORM_KIND, &kind)) &&
        kind == kPolledPlatform) {
        // Without the create service no logger comes into being, so the other services need no
        // platform check of their own: their ownership check finds an empty list.
        env_undeclare_service(env, SVC_PI_LOGGER_CREATE.id);
    }
    return TARN_S_OK;
}

// Binds one 32-bit setting to the given variable. The pointer goes into the module's state, which
// outlives the call; the size of 4 must match the variable's type.
TARN_RESULT attach(const char* name, TARN_ENV* env, std::uint32_t* value)
{
    return service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                               name, TARN_INI_TYPE_INT32, static_cast<void*>(value), 4u);
}

// Puts the defaults back before attaching the settings, so that a value from an earlier read does
// not linger. create copies the sizes into the logger, so loggers that exist already keep theirs.
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    LoggerState* s = state_of(context);
    s->input_pool = TARN_PI_LOGGER_DEFAULT_INPUT_POOL;
    s->output_pool = TARN_PI_LOGGER_DEFAULT_OUTPUT_POOL;
    TARN_RESULT result = attach("tarnpilogger.inputpoolsize", env, &s->input_pool);
    if (TARN_SUCCEEDED(result)) {
        result = attach("tarnpilogger.outputpoolsize", env, &s->output_pool);
    }
    return result;
}

// Looks the pointer up among this master's loggers. The passed logger is compared, not
// dereferenced, so a pointer to a logger already freed, or to another master's, can be tested
// without reading through it.
bool owned(const LoggerState* s, const TARN_PI_LOGGER* logger)
{
    for (const TARN_PI_LOGGER* l = s->loggers; l != nullptr; l = l->next) {
        if (l == logger) {
            return true;
        }
    }
    return false;
}

// The first step of the services that take a logger: null gives TARN_E_INVALID_POINTER, an address
// not in this master's list TARN_E_INVALID_ARGUMENTS.
TARN_RESULT check(const LoggerState* s, const TARN_PI_LOGGER* logger)
{
    if (logger == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return owned(s, logger) ? TARN_S_OK : TARN_E_INVALID_ARGUMENTS;
}

// Takes the logger out of the list and gives back what it holds, the record itself last because
// the earlier steps still read it. Reached from destroy, from the last completion of a destroyed
// logger and from on_close, so the handle may be gone already and there may be no worker.
void free_logger(TARN_ENV* env, LoggerState* s, TARN_PI_LOGGER* logger)
{
    // Walks the links rather than the records, so removing the first logger needs no special case:
    // then the link is s->loggers itself.
    for (TARN_PI_LOGGER** p = &s->loggers; *p != nullptr; p = &(*p)->next) {
        if (*p == logger) {
            *p = logger->next;
            break;
        }
    }
    if (logger->handle != 0) {
        service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(logger),
                     TARN_HANDLE_KIND_PI_LOGGER);
        logger->handle = 0;
    }
    // A queue the caller passed in remains the caller's; only one made by create is released.
    if (logger->caller_queue == nullptr && logger->queue != nullptr) {
        service_call(env, SVC_SYNCQUEUE_RELEASE, logger->queue);
    }
    // The worker goes on SYNQ, behind what is still posted there for it.
    if (logger->worker != nullptr) {
        service_call(env, SVC_TASK_POST, &kFreeWorkerDesc,
                     reinterpret_cast<std::uintptr_t>(logger->worker), TARN_EXECUTOR_SYNQ);
    }
    env_free(env, logger);
}

// Makes the record, its queue if none was given, and its handle, and undoes the earlier steps when
// a later one fails. No client or worker is made yet; both come with the first operation on SYNQ.
TARN_RESULT create(TARN_ENV* env, void* context, std::uint32_t flags, TARN_SYNC_QUEUE* queue,
                   TARN_PI_LOGGER** out)
{
    LoggerState* s = state_of(context);
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if ((flags & TARN_PI_CLIENT_FLAG_WRITER) != 0) {
        return TARN_E_INVALID_ARGUMENTS; // a logger reads
    }
    auto* logger = static_cast<TARN_PI_LOGGER*>(env_alloc_zeroed(env, sizeof(TARN_PI_LOGGER)));
    if (logger == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    logger->module = s;
    logger->client_flags = flags | TARN_PI_CLIENT_FLAG_READER | TARN_PI_CLIENT_FLAG_CUSTOM;
    // Copied, so that set_input_pool and set_output_pool change this logger alone and not the
    // module's settings.
    logger->input_pool = s->input_pool;
    logger->output_pool = s->output_pool;
    logger->state = TARN_PI_LOGGER_IDLE;
    logger->caller_queue = queue;
    logger->queue = queue;
    if (queue == nullptr) {
        const TARN_RESULT result =
            service_call(env, SVC_SYNCQUEUE_CREATE, kOwnQueueCapacity, &logger->queue);
        if (TARN_FAILED(result)) {
            env_free(env, logger);
            return result;
        }
    }
    // A logger the application cannot name is not made: its handle is part of it.
    const TARN_RESULT result =
        service_call(env, SVC_HANDLE_REGISTER, static_cast<void*>(logger),
                     TARN_HANDLE_KIND_PI_LOGGER, static_cast<void*>(env), 0u, &logger->handle);
    if (TARN_FAILED(result)) {
        if (queue == nullptr) {
            service_call(env, SVC_SYNCQUEUE_RELEASE, logger->queue);
        }
        env_free(env, logger);
        return result;
    }
    // Linked only after the last step that can fail, so the error paths above have nothing to
    // unlink, and out is written only on success.
    logger->next = s->loggers;
    s->loggers = logger;
    *out = logger;
    return TARN_S_OK;
}

// Frees the logger at once or leaves that to the last completion. A logger that was mapped must be
// detached first, since the mapping cleared IDLE.
TARN_RESULT destroy(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger)
{
    LoggerState* s = state_of(context);
    TARN_RESULT result = check(s, logger);
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((logger->state & TARN_PI_LOGGER_IDLE) == 0) {
        return TARN_E_BUSY;
    }
    // Possible although the logger is idle: adding an event filter or a write event leaves IDLE
    // set, so with a caller's queue such an operation may still be out.
    if (logger->pending_operations != 0) {
        // Freed by the last completion; its handle goes now.
        service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(logger),
                     TARN_HANDLE_KIND_PI_LOGGER);
        logger->handle = 0;
        logger->destroy_pending = true;
        return TARN_S_OK;
    }
    free_logger(env, s, logger);
    return TARN_S_OK;
}

// The master goes: every logger is freed (their workers go with the SYNQ executor's heap).
TARN_RESULT on_close(TARN_ENV* env, void* context)
{
    LoggerState* s = state_of(context);
    // Ends because free_logger unlinks the head it is given, so the list gets shorter with each
    // turn.
    while (s->loggers != nullptr) {
        free_logger(env, s, s->loggers);
    }
    return TARN_S_OK;
}

// Makes the operation and hands it to SYNQ; waits for it without a caller's queue.
TARN_RESULT issue(TARN_ENV* env, TARN_PI_LOGGER* logger, Operation* prepared)
{
    // The services prepare the operation on their own stack and may return before SYNQ runs it,
    // hence the heap copy.
    auto* op = static_cast<Operation*>(env_alloc_zeroed(env, sizeof(Operation)));
    if (op == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    *op = *prepared;
    op->logger = logger;
    // The completion node is reserved before the operation is posted. Once SYNQ has the operation,
    // its end can be reported without another allocation that might fail.
    TARN_RESULT result =
        service_call(env, SVC_SYNCQUEUE_ALLOC_NODE, logger->queue, &kCompletionDesc,
                     reinterpret_cast<std::uintptr_t>(op), &op->done);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_POST, &kRunDesc, reinterpret_cast<std::uintptr_t>(op),
                              TARN_EXECUTOR_SYNQ);
        if (TARN_FAILED(result)) {
            // The operation did not reach SYNQ, so nobody will post the node; it goes back to the
            // queue before the operation it points to is freed.
            service_call(env, SVC_SYNCQUEUE_FREE_NODE, logger->queue, op->done);
        }
    }
    if (TARN_FAILED(result)) {
        env_free(env, op);
        return result;
    }
    switch (op->type) {
    case Op::MapCustom:
        ++logger->pending_maps;
        // From the first mapping on the logger is no longer idle: destroy answers TARN_E_BUSY and
        // detach becomes possible. This holds even if the mapping fails later, as its completion
        // does not restore IDLE.
        logger->state = (logger->state & ~TARN_PI_LOGGER_IDLE) | TARN_PI_LOGGER_MAPS_PENDING;
        break;
    case Op::Attach:
        logger->state |= TARN_PI_LOGGER_ATTACHING;
        break;
    case Op::Detach:
        logger->state |= TARN_PI_LOGGER_DETACHING;
        break;
    default:
        break;
    }
    ++logger->pending_operations;
    // With a caller's queue the outcome comes through fire_completion, once the caller runs that
    // queue, and is then read with get_status.
    if (logger->caller_queue != nullptr) {
        return TARN_S_PENDING;
    }
    // Runs the logger's own queue until fire_completion has set the logger as its word. By then
    // last_result holds this operation's result, which makes the service synchronous for the
    // caller.
    result = service_call(env, SVC_SYNCQUEUE_WAIT, logger->queue, 0xFFFFFFFFu,
                          reinterpret_cast<std::uintptr_t>(logger),
                          static_cast<std::uint32_t*>(nullptr));
    return TARN_FAILED(result) ? result : logger->last_result;
}

// ATTACHING counts as well, so mappings, events and the output pool are already fixed from the
// moment the attach is issued and not only when it completes.
bool attaching_or_attached(const TARN_PI_LOGGER* logger)
{
    return (logger->state & (TARN_PI_LOGGER_ATTACHING | TARN_PI_LOGGER_ATTACHED)) != 0;
}

// The size is the client's pool of records and is handed over when make_client runs, so it has to
// be chosen before the first mapping.
TARN_RESULT set_input_pool(TARN_ENV*, void* context, TARN_PI_LOGGER* logger, std::uint32_t records)
{
    TARN_RESULT result = check(state_of(context), logger);
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::uint32_t s = logger->state;
    // Passes only while IDLE or DETACHING is set and no mapping is pending, failed or done. A new
    // logger has just IDLE and passes; after one map_custom, MAPS_PENDING is set and IDLE gone,
    // and both halves refuse.
    if ((s & (TARN_PI_LOGGER_DETACHING | TARN_PI_LOGGER_IDLE)) == 0 ||
        (s & (TARN_PI_LOGGER_MAPS_PENDING | TARN_PI_LOGGER_MAP_FAILED | TARN_PI_LOGGER_MAPPED)) !=
            0) {
        return TARN_E_NOT_PERMITTED;
    }
    if (records == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    logger->input_pool = records;
    return TARN_S_OK;
}

// Adds a range of the inputs or outputs to the sample. Several may be issued in a row without
// waiting, as the worker maps them one after the other.
TARN_RESULT map_custom(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger,
                       std::uint32_t bit_offset, std::uint32_t bit_size, std::uint32_t image_offset,
                       std::uint32_t area)
{
    TARN_RESULT result = check(state_of(context), logger);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (attaching_or_attached(logger)) {
        return TARN_E_BUSY;
    }
    // The two offsets must agree in their lowest three bits, that is, start at the same bit within
    // a byte. Offsets 13 and 29 pass, both being bit 5 of a byte; 13 and 16 differ (13 ^ 16 = 29,
    // 29 & 7 = 5) and are refused.
    if (((bit_offset ^ image_offset) & 7) != 0 ||
        (area != TARN_PI_AREA_INPUTS && area != TARN_PI_AREA_OUTPUTS)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    Operation op{};
    op.type = Op::MapCustom;
    op.args[0] = bit_offset;
    op.args[1] = bit_size;
    op.args[2] = image_offset;
    op.args[3] = area;
    return issue(env, logger, &op);
}

// Adds an event filter to the client. Once one is in place, a flush no longer requests a sample
// but returns what the deliveries have stored.
TARN_RESULT attach_event(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger, std::uint32_t code,
                         std::uint32_t mask)
{
    TARN_RESULT result = check(state_of(context), logger);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (attaching_or_attached(logger)) {
        return TARN_E_BUSY;
    }
    Operation op{};
    op.type = Op::AttachEvent;
    op.args[0] = code;
    op.args[1] = mask;
    return issue(env, logger, &op);
}

// Area and offset are not checked here and are only noted by the worker; whether the client
// accepts them shows when the logger is attached.
TARN_RESULT set_write_event(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger,
                            std::uint32_t area, std::uint32_t bit_offset)
{
    TARN_RESULT result = check(state_of(context), logger);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (attaching_or_attached(logger)) {
        return TARN_E_BUSY;
    }
    Operation op{};
    op.type = Op::WriteEventOffset;
    op.args[0] = area;
    op.args[1] = bit_offset;
    return issue(env, logger, &op);
}

// Reports the bytes of one sample, which a caller needs to size the flush buffer. It is 0 until a
// mapping has succeeded.
TARN_RESULT get_buffer_size(TARN_ENV*, void* context, TARN_PI_LOGGER* logger, std::uint32_t* bytes)
{
    TARN_RESULT result = check(state_of(context), logger);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (bytes == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The size would still change with the mappings under way, so none is given until the last of
    // them has completed.
    if ((logger->state & TARN_PI_LOGGER_MAPS_PENDING) != 0) {
        return TARN_E_BUSY;
    }
    *bytes = logger->buffer_size;
    return TARN_S_OK;
}

// Sets how many samples the ring holds before the oldest are overwritten. It applies from the next
// attach, which carries the value to SYNQ in its operation.
TARN_RESULT set_output_pool(TARN_ENV*, void* context, TARN_PI_LOGGER* logger, std::uint32_t samples)
{
    TARN_RESULT result = check(state_of(context), logger);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (attaching_or_attached(logger)) {
        return TARN_E_NOT_PERMITTED;
    }
    if (samples == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    logger->output_pool = samples;
    return TARN_S_OK;
}

// Starts the sampling. That something is mapped is not tested here but on SYNQ, so attaching may
// directly follow a mapping that is still pending.
TARN_RESULT attach_logger(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger)
{
    TARN_RESULT result = check(state_of(context), logger);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (attaching_or_attached(logger)) {
        return TARN_E_BUSY;
    }
    Operation op{};
    op.type = Op::Attach;
    // The worker does not read the logger's output_pool; the value as it is now travels with the
    // operation.
    op.args[0] = logger->output_pool;
    return issue(env, logger, &op);
}

TARN_RESULT detach(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger)
{
    TARN_RESULT result = check(state_of(context), logger);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Nothing to undo: either no mapping was ever issued, or a detach is under way or done. A
    // logger that is mapped but not attached does pass.
    if ((logger->state & (TARN_PI_LOGGER_DETACHING | TARN_PI_LOGGER_IDLE)) != 0) {
        return TARN_E_ABORTED;
    }
    Operation op{};
    op.type = Op::Detach;
    return issue(env, logger, &op);
}

TARN_RESULT flush(TARN_ENV* env, void* context, TARN_PI_LOGGER* logger, void* last_value,
                  std::uint32_t last_value_size, void* buffer, std::uint32_t buffer_size,
                  std::uint32_t* written)
{
    TARN_RESULT result = check(state_of(context), logger);
    if (TARN_FAILED(result)) {
        return result;
    }
    // An attach still under way is enough, because the flush queues behind it on the worker. After
    // a detach has been issued the flush is refused.
    if (!attaching_or_attached(logger) ||
        (logger->state & (TARN_PI_LOGGER_DETACHING | TARN_PI_LOGGER_IDLE)) != 0) {
        return TARN_E_NOT_PERMITTED;
    }
    // Whoever asks for data must also take the byte count. A flush with no pointers at all is
    // allowed.
    if ((buffer != nullptr || last_value != nullptr) && written == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    Operation op{};
    op.type = Op::Flush;
    op.last_value = last_value;
    // A missing pointer gets size 0, so a stray size passed along with null has no effect.
    op.last_value_size = last_value != nullptr ? last_value_size : 0;
    op.buffer = buffer;
    op.buffer_size = buffer != nullptr ? buffer_size : 0;
    op.written = written;
    return issue(env, logger, &op);
}

// Reading the status also resets it: FLUSHED, MAP_FAILED and MAP_DONE are reported once and
// last_result returns to TARN_S_OK. The lasting bits, such as ATTACHED and MAPPED, stay, so a
// second call shows those alone.
TARN_RESULT get_status(TARN_ENV*, void* context, TARN_PI_LOGGER* logger, std::uint32_t* state,
                       TARN_RESULT* result)
{
    TARN_RESULT checked = check(state_of(context), logger);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    if (state == nullptr || result == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *state = logger->state;
    *result = logger->last_result;
    logger->state &=
        ~(TARN_PI_LOGGER_FLUSHED | TARN_PI_LOGGER_MAP_FAILED | TARN_PI_LOGGER_MAP_DONE);
    logger->last_result = TARN_S_OK;
    return TARN_S_OK;
}

// In the thread that runs the logger's queue: the operation has ended.
TARN_RESULT fire_completion(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* op = reinterpret_cast<Operation*>(argument);
    TARN_PI_LOGGER* logger = op->logger;
    const bool ok = TARN_SUCCEEDED(op->result);
    switch (op->type) {
    case Op::Attach:
        logger->state &= ~TARN_PI_LOGGER_ATTACHING;
        // A failed attach just loses ATTACHING, which leaves the logger mapped and free to be
        // changed and attached again.
        if (ok) {
            logger->state |= TARN_PI_LOGGER_ATTACHED;
        }
        logger->area_state = op->area_state;
        break;
    case Op::Detach:
        logger->state &= ~TARN_PI_LOGGER_DETACHING;
        if (ok) {
            // Only a successful detach makes the logger idle and with that destroyable; after a
            // failed one ATTACHED remains as it was.
            logger->state = (logger->state & ~TARN_PI_LOGGER_ATTACHED) | TARN_PI_LOGGER_IDLE;
        }
        break;
    case Op::MapCustom:
        logger->state |=
            ok ? TARN_PI_LOGGER_MAPPED | TARN_PI_LOGGER_MAP_DONE : TARN_PI_LOGGER_MAP_FAILED;
        // Of two mappings issued together, the first completion lowers the count from 2 to 1 and
        // MAPS_PENDING stays; the second brings it to 0 and clears the bit.
        if (logger->pending_maps > 0 && --logger->pending_maps == 0) {
            logger->state &= ~TARN_PI_LOGGER_MAPS_PENDING;
        }
        if (ok) {
            // Not added up: the client reports the size of the whole sample, so the latest
            // successful mapping gives the total.
            logger->buffer_size = op->sample_size;
        }
        break;
    case Op::Flush:
        if (ok) {
            logger->state |= TARN_PI_LOGGER_FLUSHED;
        }
        break;
    default:
        break;
    }
    logger->last_result = op->result;
    TARN_SYNC_QUEUE* queue = logger->queue;
    --logger->pending_operations;
    // Worked out before the operation is freed and before the queue is touched, because the logger
    // may have to go in the next step.
    const bool gone = logger->pending_operations == 0 && logger->destroy_pending;
    env_free(env, op);
    if (gone) {
        // No word is set on this path: the logger's address would name a freed record, and its own
        // queue is released along with it.
        free_logger(env, logger->module, logger);
        return TARN_S_OK;
    }
    // Comes last, so that whoever waits for the word finds the state and the result already
    // updated.
    service_call(env, SVC_SYNCQUEUE_SET_WORD, queue, reinterpret_cast<std::uintptr_t>(logger));
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The worker (SYNQ)

void run_current(TARN_ENV* env, Worker* w);

// Starts queued operations until one stays under way or the queue is empty. The loop is needed
// because an operation that ends within run_current clears current and calls nobody. Callers run
// this after each complete.
void next_operation(TARN_ENV* env, Worker* w)
{
    while (w->current == nullptr && w->head != nullptr) {
        w->current = w->head;
        w->head = w->head->next;
        // The tail must not keep pointing at an operation that has left the queue, since that one
        // is freed after its completion and run_operation would append to it.
        if (w->head == nullptr) {
            w->tail = nullptr;
        }
        run_current(env, w);
    }
}

// Ends the current operation: its completion goes to the logger's queue.
void complete(TARN_ENV* env, Worker* w, TARN_RESULT result)
{
    Operation* op = w->current;
    // Cleared first, so the worker is free for the next operation. Once the node is posted,
    // fire_completion may free the operation in another thread; it is not touched after that.
    w->current = nullptr;
    op->result = result;
    service_call(env, SVC_TASK_POST_NODE, op->done);
}

// After a detach: the client, the ring and the lists go; the record stays for the logger's next
// operations (a notification or delivery already posted for it may still come).
void release_worker(TARN_ENV* env, Worker* w)
{
    env_free(env, w->last_value);
    env_free(env, w->ring);
    env_free(env, w->events);
    if (w->client != nullptr) {
        // The notification is taken away before the client is destroyed, so that destroying it
        // does not post another one for this worker.
        service_call(env, SVC_PI_CLIENT_SET_NOTIFICATION, w->client,
                     static_cast<const TARN_TASK_DESC*>(nullptr), std::uintptr_t{0});
        service_call(env, SVC_PI_CLIENT_DESTROY, w->client);
    }
    // The record is cleared as a whole, but the detach under way has yet to be completed and
    // operations may be queued behind it, so these three are carried over.
    Operation* current = w->current;
    Operation* head = w->head;
    Operation* tail = w->tail;
    *w = Worker{};
    w->current = current;
    w->head = head;
    w->tail = tail;
    w->lowest[0] = kNone;
    w->lowest[1] = kNone;
}

// Runs on SYNQ because the client and the ring are used there. It ends the worker for good, unlike
// a detach, which keeps the record.
TARN_RESULT free_worker_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* w = reinterpret_cast<Worker*>(argument);
    release_worker(env, w);
    env_free(env, w);
    return TARN_S_OK;
}

// Makes the client with its pool, its notification and its delivery task. The worker takes over
// client and node only when every step has succeeded; after a failure client stays null, and the
// next operation tries again.
TARN_RESULT make_client(TARN_ENV* env, Worker* w)
{
    TARN_PI_CLIENT* client = nullptr;
    TARN_RESULT result = service_call(env, SVC_PI_CLIENT_CREATE, w->client_flags,
                                      static_cast<TARN_SYNC_QUEUE*>(nullptr), &client);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_TASK_NODE* node = nullptr;
    result = service_call(env, SVC_PI_CLIENT_SET_POOL_SIZE, client, w->input_pool);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_CLIENT_SET_NOTIFICATION, client, &kNotifyDesc,
                              reinterpret_cast<std::uintptr_t>(w));
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_CREATE, &kDeliveryDesc,
                              reinterpret_cast<std::uintptr_t>(w), &node, TARN_EXECUTOR_SYNQ);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_CLIENT_SET_UPDATE_TASK, client, node);
    }
    if (TARN_FAILED(result)) {
        // The node exists at this point only if the client refused it as its update task, so it is
        // still ours to free.
        if (node != nullptr) {
            service_call(env, SVC_TASK_FREE_NODE, node);
        }
        service_call(env, SVC_PI_CLIENT_DESTROY, client);
        return result;
    }
    w->client = client;
    w->delivery_node = node;
    return TARN_S_OK;
}

// Copies out what a flush asks for (oldest samples first) and remembers the newest it gave.
void copy_out(Worker* w, Operation* op)
{
    const std::uint32_t size = w->sample_size;
    std::uint32_t copied = 0;
    // The size is 0 while nothing is mapped; skipping the block avoids a division by zero and
    // reports 0 bytes.
    if (size != 0) {
        // Done before the samples are copied, so the caller gets the value remembered from before
        // this flush and not one it is about to receive. It is cut to the shorter of the two
        // sizes.
        if (op->last_value != nullptr && w->last_value != nullptr) {
            std::memcpy(op->last_value, w->last_value,
                        op->last_value_size < size ? op->last_value_size : size);
        }
        // Whole samples only: with 24-byte samples a buffer of 100 bytes takes 4 of them, 96
        // bytes, and the last 4 bytes stay untouched. Samples that do not fit remain in the ring
        // for the next flush.
        const std::uint32_t wanted = op->buffer != nullptr ? op->buffer_size / size : 0;
        const std::uint32_t n = wanted < w->fill ? wanted : w->fill;
        auto* out = static_cast<std::uint8_t*>(op->buffer);
        while (copied < n) {
            // Up to the end of the ring, then from its start.
            const std::uint32_t run_end = w->capacity - w->read_index;
            // With a capacity of 8, read_index 6 and 4 samples to copy, the first run is 2 samples
            // (slots 6 and 7) and read_index wraps to 0; the second run is the other 2, and
            // read_index ends at 2.
            const std::uint32_t run = n - copied < run_end ? n - copied : run_end;
            std::memcpy(out + std::size_t{copied} * size,
                        w->ring + std::size_t{w->read_index} * size, std::size_t{run} * size);
            copied += run;
            w->read_index = (w->read_index + run) % w->capacity;
        }
        w->fill -= n;
        // A count above 0 implies a buffer, so out can be read here. Of 4 samples copied, the one
        // at offset 3 * size is the newest.
        if (n != 0 && op->last_value != nullptr) {
            std::memcpy(w->last_value, out + std::size_t{n - 1} * size, size);
        }
    }
    if (op->written != nullptr) {
        *op->written = copied * size;
    }
}

// Prepares an empty ring, attaches the client and then turns the noted write events into
// listeners. The ring has to stand before the client attaches, as on_delivery stores into it.
TARN_RESULT start_attach(TARN_ENV* env, Worker* w, Operation* op)
{
    if (w->sample_size == 0) {
        return TARN_E_BUFFER_LIMIT; // nothing mapped yet
    }
    const std::uint32_t capacity = op->args[0];
    // Multiplied as size_t, because 32 bits can wrap: 70000 samples of 70000 bytes are 4.9 billion
    // bytes, more than the 4294967295 that fit.
    const std::size_t bytes = std::size_t{capacity} * w->sample_size;
    auto* ring = static_cast<std::uint8_t*>(env_alloc_zeroed(env, bytes));
    auto* last = static_cast<std::uint8_t*>(env_alloc_zeroed(env, w->sample_size));
    // Both blocks are obtained before the old ones are released, so running out of memory leaves
    // the worker as it was.
    if (ring == nullptr || last == nullptr) {
        env_free(env, ring);
        env_free(env, last);
        return TARN_E_NO_MEMORY;
    }
    env_free(env, w->ring);
    env_free(env, w->last_value);
    w->ring = ring;
    w->last_value = last;
    w->capacity = capacity;
    w->write_index = 0;
    w->read_index = 0;
    w->fill = 0;
    service_call(env, SVC_PI_CLIENT_GET_AREA_STATE, w->client, &op->area_state);
    TARN_RESULT result = service_call(env, SVC_PI_CLIENT_ATTACH, w->client);
    // Without write events the client's own answer is the result; listening is only tried on a
    // client that has attached.
    if (TARN_FAILED(result) || w->event_count == 0) {
        return result;
    }
    std::uint32_t listening = 0;
    for (std::uint32_t i = 0; i < w->event_count; ++i) {
        if (TARN_SUCCEEDED(service_call(env, SVC_PI_CLIENT_LISTEN, w->client, w->events[i].area,
                                        w->events[i].bit_offset))) {
            ++listening;
        }
    }
    // One accepted write event is enough to deliver samples; the attach fails only if the client
    // refused all of them.
    return listening != 0 ? TARN_S_OK : TARN_E_ABORTED;
}

// Carries out the current operation. It either completes it here or returns with current still
// set, in which case on_client_notify (mapping, detach) or on_delivery (flush) completes it. A
// return path without complete must have one of these to follow, or the worker's queue stands
// still.
void run_current(TARN_ENV* env, Worker* w)
{
    Operation* op = w->current;
    // The first operation of any type makes the client; if that fails, the operation ends with the
    // client's error.
    if (w->client == nullptr) {
        const TARN_RESULT made = make_client(env, w);
        if (TARN_FAILED(made)) {
            complete(env, w, made);
            return;
        }
    }
    TARN_RESULT result = TARN_S_OK;
    switch (op->type) {
    case Op::MapCustom:
        // The order differs from the service's: the client takes the area first, then bit offset,
        // bit size and image offset.
        result = service_call(env, SVC_PI_CLIENT_MAP_CUSTOM, w->client, op->args[3], op->args[0],
                              op->args[1], op->args[2]);
        if (TARN_SUCCEEDED(result)) {
            return; // the client's notification ends it
        }
        break;
    case Op::AttachEvent:
        result =
            service_call(env, SVC_PI_CLIENT_ADD_LISTEN_EVENT, w->client, op->args[0], op->args[1]);
        if (TARN_SUCCEEDED(result)) {
            ++w->filter_count;
        }
        break;
    case Op::WriteEventOffset: {
        // The list grows by one entry per operation, in a new block. The old one is released only
        // after its entries are copied, so a failed allocation loses none of the events noted
        // before.
        auto* grown = static_cast<WriteEvent*>(
            env_alloc_zeroed(env, sizeof(WriteEvent) * (w->event_count + 1)));
        if (grown == nullptr) {
            result = TARN_E_NO_MEMORY;
            break;
        }
        if (w->event_count != 0) {
            std::memcpy(grown, w->events, sizeof(WriteEvent) * w->event_count);
        }
        grown[w->event_count] = WriteEvent{op->args[0], op->args[1]};
        env_free(env, w->events);
        w->events = grown;
        ++w->event_count;
        break;
    }
    case Op::Attach:
        result = start_attach(env, w, op);
        break;
    case Op::Detach:
        result = service_call(env, SVC_PI_CLIENT_DETACH, w->client);
        // 7: the client's notification ends it; 0x803F: the event filters' client is still on
        // its way in, and its notification tries again.
        if (result == TARN_S_PENDING || result == TARN_E_BUSY) {
            return;
        }
        if (TARN_SUCCEEDED(result)) {
            // Detached within the call: the notification may have run already, or comes.
            std::uint32_t status = 0;
            std::uint32_t last = 0;
            // The client's status decides: still detaching means a notification is to come and
            // will end the operation, otherwise it ends below.
            service_call(env, SVC_PI_CLIENT_GET_STATUS, w->client, &status, &last);
            if ((status & TARN_PI_CLIENT_STATUS_DETACHING) != 0) {
                return;
            }
        }
        break;
    case Op::Flush:
        // With write events or filters the deliveries fill the ring by themselves, so the flush
        // takes what is there and ends at once, possibly with 0 bytes.
        if (w->event_count != 0 || w->filter_count != 0) {
            copy_out(w, op);
            break;
        }
        // Without anything else that delivers, the flush asks for the sample it returns.
        w->pending_flush = op;
        result = service_call(env, SVC_PI_CLIENT_UPDATE, w->client);
        // No delivery was asked for, so the flush is withdrawn before it is completed; otherwise
        // the pointer would outlive the operation.
        if (TARN_FAILED(result)) {
            w->pending_flush = nullptr;
            break;
        }
        return;
    }
    // Released before the completion is posted, so the client is gone when the application sees
    // the logger idle. release_worker keeps current, which complete needs.
    if (op->type == Op::Detach && TARN_SUCCEEDED(result)) {
        release_worker(env, w);
    }
    complete(env, w, result);
}

// Takes an operation over on SYNQ: makes the worker if there is none, then runs the operation at
// once or queues it behind those that came earlier.
TARN_RESULT run_operation(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* op = reinterpret_cast<Operation*>(argument);
    TARN_PI_LOGGER* logger = op->logger;
    Worker* w = logger->worker;
    if (w == nullptr) {
        w = static_cast<Worker*>(env_alloc_zeroed(env, sizeof(Worker)));
        if (w == nullptr) {
            // Without a worker there is no current operation for complete to end, so the result is
            // set and the node posted directly.
            op->result = TARN_E_NO_MEMORY;
            service_call(env, SVC_TASK_POST_NODE, op->done);
            return TARN_S_OK;
        }
        w->client_flags = logger->client_flags;
        w->input_pool = logger->input_pool;
        w->lowest[0] = kNone;
        w->lowest[1] = kNone;
        logger->worker = w;
    }
    op->next = nullptr;
    // Something is under way or waiting, so the operation goes to the end. next_operation then
    // does nothing as long as current is set; the operation is started after the one before it has
    // completed.
    if (w->current != nullptr || w->head != nullptr) {
        if (w->tail != nullptr) {
            w->tail->next = op;
        } else {
            w->head = op;
        }
        w->tail = op;
        next_operation(env, w);
        return TARN_S_OK;
    }
    w->current = op;
    run_current(env, w);
    // If the operation stayed under way this does nothing.
    next_operation(env, w);
    return TARN_S_OK;
}

// Called when the client's status has changed. It does not say what changed, so the status is read
// and matched against the operation that waits.
TARN_RESULT on_client_notify(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* w = reinterpret_cast<Worker*>(argument);
    Operation* op = w->current;
    // Only a mapping or a detach waits for a notification. One that arrives during another
    // operation, or after the client was released, has nothing to end.
    if (op == nullptr || w->client == nullptr ||
        (op->type != Op::MapCustom && op->type != Op::Detach)) {
        return TARN_S_OK;
    }
    std::uint32_t status = 0;
    std::uint32_t last = 0;
    service_call(env, SVC_PI_CLIENT_GET_STATUS, w->client, &status, &last);
    if (op->type == Op::MapCustom) {
        // Not finished yet; a later notification ends the operation.
        if ((status & TARN_PI_CLIENT_STATUS_MAPS_PENDING) != 0) {
            return TARN_S_OK;
        }
        // Counts as failed only if the client reports a failed mapping and its last result is an
        // error code too.
        TARN_RESULT result = (status & TARN_PI_CLIENT_STATUS_MAP_FAILED) != 0 && TARN_FAILED(last)
                                 ? last
                                 : TARN_S_OK;
        if (TARN_SUCCEEDED(result)) {
            const std::uint32_t a = op->args[3] == TARN_PI_AREA_INPUTS ? 0 : 1;
            if (op->args[0] < w->lowest[a]) {
                w->lowest[a] = op->args[0];
            }
            std::uint32_t size = 0;
            // Asked again after each mapping, since the sample grows with it. The worker needs the
            // size for the ring, the logger for get_buffer_size.
            result = service_call(env, SVC_PI_CLIENT_GET_DELIVERY_BUFFER_SIZE, w->client, &size);
            w->sample_size = size;
            op->sample_size = size;
        }
        complete(env, w, result);
        next_operation(env, w);
        return TARN_S_OK;
    }
    if ((status & TARN_PI_CLIENT_STATUS_DETACHING) != 0) {
        return TARN_S_OK;
    }
    if ((status & TARN_PI_CLIENT_STATUS_ATTACHED) != 0) {
        // The detach was refused while the filters' client came in: once more.
        const TARN_RESULT result = service_call(env, SVC_PI_CLIENT_DETACH, w->client);
        // Accepted or refused once more for the moment; in both cases the operation stays current
        // and waits for the next notification.
        if (result == TARN_S_PENDING || result == TARN_E_BUSY) {
            return TARN_S_OK;
        }
        // The detach failed for good: client and ring stay, and the error completes the operation.
        if (TARN_FAILED(result)) {
            complete(env, w, result);
            next_operation(env, w);
            return TARN_S_OK;
        }
    }
    release_worker(env, w);
    complete(env, w, TARN_S_OK);
    next_operation(env, w);
    return TARN_S_OK;
}

// Stores one sample in the ring and then serves a flush that was waiting for it. Persistent task,
// run once per delivery the client signals.
TARN_RESULT on_delivery(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* w = reinterpret_cast<Worker*>(argument);
    // A delivery may come after a detach has released the client and the ring; then there is
    // nowhere to store it.
    if (w->client != nullptr && w->ring != nullptr && w->sample_size != 0 && w->capacity != 0) {
        // In a full ring this is the oldest sample's slot. With capacity 4 and both indices at 2,
        // slot 2 is overwritten, both move to 3 and fill stays 4.
        std::uint8_t* slot = w->ring + std::size_t{w->write_index} * w->sample_size;
        // The client writes straight into the slot. If it has no sample to give, neither index
        // moves and the slot is used again next time.
        if (TARN_SUCCEEDED(service_call(env, SVC_PI_CLIENT_GET_DELIVERY_BUFFER, w->client,
                                        static_cast<void*>(slot), w->sample_size))) {
            if (w->fill < w->capacity) {
                ++w->fill;
            } else {
                w->read_index = (w->read_index + 1) % w->capacity; // the oldest goes
            }
            w->write_index = (w->write_index + 1) % w->capacity;
        }
    }
    // The sample is stored first, so the flush that requested it finds it in the ring.
    Operation* op = w->pending_flush;
    if (op != nullptr && op == w->current) {
        // Cleared before the completion is posted, as the operation may be freed right after, and
        // so that a further delivery does not answer it twice.
        w->pending_flush = nullptr;
        copy_out(w, op);
        complete(env, w, TARN_S_OK);
        next_operation(env, w);
    }
    return TARN_S_OK;
}

} // namespace

// Only records the table of hooks and services; the module's state is set up later by state_init,
// in each master environment.
TARN_RESULT pilogger_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_PILOGGER, kRegistrations,
                                  std::size(kRegistrations));
}
