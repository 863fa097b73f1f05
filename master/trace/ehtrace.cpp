// Event trace (module 0x5A). See ehtrace.h.
//
// The master's start waits for the client's attach: the start step runs a request that the end
// of the attach completes. The client is attached in the master environment, not in SYS's: a
// client attached in an executor environment never hears of the master environment's own events
// (a configuration load's, for one), and the file is to hold every event of the master. Its
// delivery nodes are tasks of the SYS thread all the same, so every line is written there.
//
// The shutdown waits for the detach. Delivery tasks that a raise on the master's own thread posted
// just before the detach ended may still wait on SYS then, so the file is closed by a task on SYS
// behind them, and only after that is the client destroyed. The delivery buffers come from the
// global pool and stay until the master environment goes, after the executors have drained.
#include "master/trace/ehtrace.h"

#include "core/files/files.h"
#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/log/log.h"
#include "core/memory/heap.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/trace/tracelog_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/master_name.h"
#include "runtime/tasks/tasks.h"
#include "tarn/tarn_files.h"

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The severity bits of an event code (bits 28-31) whose line is flushed at once: errors and
// warnings.
constexpr std::uint32_t kFlushedSeverities = 0x30000000u;

// One delivery buffer: the event that raising writes into the node's argument, and the trace.
struct TARN_EHTRACE_STATE;
struct DeliveryBuffer {
    TARN_EVENT event;
    TARN_EHTRACE_STATE* state;
};
static_assert(offsetof(DeliveryBuffer, event) == 0, "raising writes the event first");

struct TARN_EHTRACE_STATE {
    char file_name[TARN_EHTRACE_FILE_NAME_CHARACTERS + 1];
    TARN_GENERIC_FILE* file;
    std::uint32_t severity;
    std::uint32_t capacity;
    std::uint32_t limit;   // "trace.eh.limit": bytes of one file, 0 without limit
    std::uint64_t written; // bytes in the file begun last
    bool enabled;          // the file was opened
    TARN_ENV* master;
    // Made and attached at the start, detached and destroyed at the shutdown, in the master
    // environment; its nodes run on SYS.
    TARN_EVENT_CLIENT* client;
    DeliveryBuffer* buffers;
    std::uint32_t buffer_count;
    bool feeding; // one of the log feed's takers
    // The start's or the shutdown's request, which the master's chain waits for, and the client's
    // attach or detach under way, whose end completes it.
    TARN_ASYNC_REQUEST* request;
    TARN_ASYNC_REQUEST* step;
    TARN_SYNC_QUEUE* queue; // the start's, then the teardown's

    char line[TARN_EHTRACE_LINE_CHARACTERS + 2]; // the newline and a terminator after the text
};

TARN_RESULT ehtrace_state_init(TARN_ENV* master, TARN_ENV_KIND_MASK, void* state);
TARN_RESULT ehtrace_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT ehtrace_on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT ehtrace_on_parameters_read(TARN_ENV* env, void* context);
TARN_RESULT ehtrace_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
TARN_RESULT ehtrace_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request);
TARN_RESULT ehtrace_start(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TARN_RESULT ehtrace_started(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT ehtrace_write_line(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT ehtrace_shutdown(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT ehtrace_detached(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT ehtrace_stopped(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT ehtrace_finished(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);

// Early in the start, so that the other steps' events are in the file; late in the shutdown, for
// the same reason.
constexpr std::uint8_t kStartStepPriority = 190;
constexpr std::uint8_t kShutdownPriority = 60;

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TARN_EHTRACE_STATE>(TARN_ENV_KIND_MASTER, ehtrace_state_init),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, ehtrace_on_env_destroyed>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, ehtrace_on_read_parameters>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_PARAMETERS_READ, ehtrace_on_parameters_read>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_START_STEP, ehtrace_on_start_step>(TARN_ENV_KIND_MASTER,
                                                                     kStartStepPriority),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, ehtrace_on_shutdown>(TARN_ENV_KIND_MASTER,
                                                                 kShutdownPriority),
    registrar_implement<SVC_EHTRACE_START, ehtrace_start>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EHTRACE_STARTED, ehtrace_started>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EHTRACE_SHUTDOWN, ehtrace_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EHTRACE_DETACHED, ehtrace_detached>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EHTRACE_FINISHED, ehtrace_finished>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EHTRACE_WRITE_LINE, ehtrace_write_line>(TARN_ENV_KIND_SYS),
    registrar_implement<SVC_EHTRACE_STOPPED, ehtrace_stopped>(TARN_ENV_KIND_SYS),
};

const TARN_TASK_DESC kStartDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                   SVC_EHTRACE_START.id};
const TARN_TASK_DESC kStartedDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_EHTRACE_STARTED.id};
const TARN_TASK_DESC kWriteLineDesc = {TARN_EXECUTOR_SYS, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_EHTRACE_WRITE_LINE.id};
const TARN_TASK_DESC kShutdownDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_EHTRACE_SHUTDOWN.id};
const TARN_TASK_DESC kDetachedDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_EHTRACE_DETACHED.id};
const TARN_TASK_DESC kStoppedDesc = {TARN_EXECUTOR_SYS, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_EHTRACE_STOPPED.id};
const TARN_TASK_DESC kFinishedDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_EHTRACE_FINISHED.id};

TARN_EHTRACE_STATE* state_of(std::uintptr_t argument)
{
    return reinterpret_cast<TARN_EHTRACE_STATE*>(argument);
}

// Completes the request the master's chain waits for, once.
void complete_request(TARN_ENV* env, TARN_EHTRACE_STATE* state, TARN_RESULT result)
{
    TARN_ASYNC_REQUEST* request = state->request;
    state->request = nullptr;
    if (request != nullptr) {
        asyncreq_complete(env, request, result);
    }
}

// Takes a request's result and fires its completion (which releases it).
TARN_RESULT finish(TARN_ENV* env, TARN_ASYNC_REQUEST* request)
{
    TARN_RESULT result = TARN_S_OK;
    service_call(env, SVC_ASYNCREQ_GET_RESULT, request, &result);
    service_call(env, SVC_ASYNCREQ_FIRE, request);
    return result;
}

void destroy_client(TARN_ENV* env, TARN_EHTRACE_STATE* state)
{
    if (state->client != nullptr) {
        service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, state->client);
        state->client = nullptr;
    }
}

void close_file(TARN_EHTRACE_STATE* state)
{
    if (state->file != nullptr) {
        TarnGenericFileClose(state->file);
        state->file = nullptr;
    }
}

// The file holds its limit: it becomes the name with ".1" (replacing an earlier one) and a new
// file of the name is begun. Should the rename fail, the new file replaces the full one all the
// same: the trace never holds more than twice its limit. A new file that does not open stops the
// trace, as one that did not open at the start.
void begin_next_file(TARN_EHTRACE_STATE* state)
{
    close_file(state);
    char previous[TARN_EHTRACE_FILE_NAME_CHARACTERS + 3];
    std::snprintf(previous, sizeof(previous), "%s.1", state->file_name);
    (void)std::rename(state->file_name, previous);
    state->file = TarnGenericFileOpen(state->file_name, "wb");
    state->written = 0;
    if (state->file == nullptr) {
        tarn_log(TARN_LOG_WARNING,
                 "Event trace: trace.eh.file=\"%s\" held its limit of %u bytes and cannot be "
                 "begun anew; the event trace stops",
                 state->file_name, state->limit);
    }
}

// The start step and the shutdown of an enabled trace: the task runs under a request of the
// state's, which the master's chain waits for (7).
TARN_RESULT run_under_request(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request, const TARN_TASK_DESC* desc)
{
    auto* state = static_cast<TARN_EHTRACE_STATE*>(context);
    if (state == nullptr || !state->enabled) {
        return TARN_S_OK;
    }
    state->queue = queue;
    const TARN_RESULT result =
        service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, desc,
                     reinterpret_cast<std::uintptr_t>(state), &state->request);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

// Starts the client's attach or detach on the state's queue, with the task to follow its end;
// the walk's request is the state's step until then. 0, or why nothing follows.
template <typename Walk>
TARN_RESULT walk_then(TARN_ENV* env, TARN_EHTRACE_STATE* state, Walk walk,
                      const TARN_TASK_DESC* then)
{
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, walk, &state->client, state->queue, &request);
    if (result != TARN_S_PENDING || request == nullptr) {
        return TARN_FAILED(result) ? result : TARN_E_GENERAL; // a walk that does not say its end
    }
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, then,
                          reinterpret_cast<std::uintptr_t>(state));
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ASYNCREQ_RELEASE, request);
        return result;
    }
    state->step = request;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Life cycle and settings

TARN_RESULT ehtrace_state_init(TARN_ENV* master, TARN_ENV_KIND_MASK, void* state)
{
    static_cast<TARN_EHTRACE_STATE*>(state)->master = master;
    return TARN_S_OK;
}

TARN_RESULT ehtrace_on_env_destroyed(TARN_ENV*, void* context)
{
    auto* state = static_cast<TARN_EHTRACE_STATE*>(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // A master that was never started, or not shut down, still has its file open. Its feed, if
    // it still had one, went with the trace module's state just before (that hook runs first).
    close_file(state);
    memory_free(state->buffers);
    state->buffers = nullptr;
    return TARN_S_OK;
}

TARN_RESULT ehtrace_on_read_parameters(TARN_ENV* env, void* context)
{
    auto* state = static_cast<TARN_EHTRACE_STATE*>(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    state->severity = TARN_EHTRACE_DEFAULT_SEVERITY;
    state->capacity = TARN_EHTRACE_DEFAULT_CAPACITY;
    state->limit = TARN_EHTRACE_DEFAULT_LIMIT;
    state->file_name[0] = '\0';
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                        "trace.eh.severity", TARN_INI_TYPE_INT32,
                        static_cast<void*>(&state->severity), 4u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                        "trace.eh.capacity", TARN_INI_TYPE_INT32,
                        static_cast<void*>(&state->capacity), 4u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                        "trace.eh.limit", TARN_INI_TYPE_INT32, static_cast<void*>(&state->limit),
                        4u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                        "trace.eh.file", TARN_INI_TYPE_STRING, static_cast<void*>(state->file_name),
                        static_cast<std::uint32_t>(sizeof(state->file_name)));
    return TARN_S_OK;
}

// The name is a path as the master's section gives it, opened directly (never through a shell);
// a name that cannot be opened leaves the trace off.
TARN_RESULT ehtrace_on_parameters_read(TARN_ENV* env, void* context)
{
    auto* state = static_cast<TARN_EHTRACE_STATE*>(context);
    if (state == nullptr || state->file_name[0] == '\0' || state->file != nullptr) {
        return TARN_S_OK;
    }
    errno = 0;
    state->file = TarnGenericFileOpen(state->file_name, "wb");
    state->enabled = state->file != nullptr;
    if (state->file == nullptr) {
        const int error = errno;
        tarn_log(TARN_LOG_WARNING,
                 "Event trace: master \"%s\": trace.eh.file=\"%s\" cannot be opened (%s); the "
                 "master runs without its event trace",
                 master_name_for_log(env).text, state->file_name,
                 error != 0 ? std::strerror(error) : "reason unknown");
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Start

TARN_RESULT ehtrace_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request)
{
    return run_under_request(env, context, queue, request, &kStartDesc);
}

// The client, its filter and its nodes, each node a task of the SYS thread with a buffer of its
// own.
TARN_RESULT make_client(TARN_ENV* env, TARN_EHTRACE_STATE* state)
{
    if (state->buffers == nullptr) {
        if (state->capacity == 0) {
            ini_log_refused(env, master_name_for_log(env).text,
                            "trace.eh.capacity=0 is refused: the event trace needs room for at "
                            "least 1 event (default %u)",
                            TARN_EHTRACE_DEFAULT_CAPACITY);
            return TARN_E_INVALID_ARGUMENTS;
        }
        state->buffers = static_cast<DeliveryBuffer*>(
            memory_alloc(static_cast<std::size_t>(state->capacity) * sizeof(DeliveryBuffer)));
        if (state->buffers == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        state->buffer_count = state->capacity;
    }
    TARN_RESULT result = service_call(env, SVC_EVENTHANDLER_CREATE_CLIENT,
                                      static_cast<TARN_SYNC_QUEUE*>(nullptr), &state->client);
    if (TARN_FAILED(result)) {
        state->client = nullptr;
        return result;
    }
    result = service_call(env, SVC_EVENTHANDLER_SET_CAPACITY, state->client, state->buffer_count);
    if (TARN_SUCCEEDED(result)) {
        // Every module, every index, the chosen severities.
        result = service_call(env, SVC_EVENTHANDLER_ADD_FILTER, state->client,
                              state->severity << 28, 0u);
    }
    for (std::uint32_t i = 0; i < state->buffer_count && TARN_SUCCEEDED(result); ++i) {
        DeliveryBuffer* buffer = &state->buffers[i];
        *buffer = DeliveryBuffer{{}, state};
        TARN_TASK_NODE* node = nullptr;
        result = service_call(env, SVC_TASK_CREATE, &kWriteLineDesc,
                              reinterpret_cast<std::uintptr_t>(buffer), &node, TARN_EXECUTOR_SYS);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, state->client, node);
            if (TARN_FAILED(result)) {
                service_call(env, SVC_TASK_FREE_NODE, node);
            }
        }
    }
    return result;
}

// On the start's queue, in the master environment: the client is attached there, so that it
// receives the events of the master environment as well as those of the four executors.
TARN_RESULT ehtrace_start(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_EHTRACE_STATE* state = state_of(argument);
    TARN_RESULT result = make_client(env, state);
    if (TARN_SUCCEEDED(result)) {
        result = walk_then(env, state, SVC_EVENTHANDLER_ATTACH_ASYNC, &kStartedDesc);
        if (TARN_SUCCEEDED(result)) {
            return TARN_S_OK;
        }
    }
    destroy_client(env, state);
    complete_request(env, state, result);
    return TARN_S_OK;
}

// The attach has visited every environment of the master.
TARN_RESULT ehtrace_started(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_EHTRACE_STATE* state = state_of(argument);
    const TARN_RESULT result = finish(env, state->step);
    state->step = nullptr;
    if (TARN_SUCCEEDED(result)) {
        // Without the log's lines (too many masters fed at once) the file still has every event.
        state->feeding = TARN_SUCCEEDED(service_call(env, SVC_TRACELOG_FEED_ACQUIRE));
    } else {
        destroy_client(env, state);
    }
    complete_request(env, state, result);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Lines

TARN_RESULT ehtrace_write_line(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* buffer = reinterpret_cast<DeliveryBuffer*>(argument);
    TARN_EHTRACE_STATE* state = buffer->state;
    if (state->client == nullptr || state->file == nullptr) {
        return TARN_S_OK; // delivered before the detach, run after it: the trace has stopped
    }
    const TARN_EVENT event = buffer->event;
    const std::uint64_t now = TarnTimerTicksToNs(TarnTimerGetRawTicks());
    int prefix = ehtrace_format_prefix(state->line, TARN_EHTRACE_LINE_CHARACTERS + 1, now, event);
    if (prefix < 0) {
        prefix = 0;
    }
    auto used = static_cast<std::uint32_t>(prefix);
    if (used > TARN_EHTRACE_LINE_CHARACTERS) {
        used = TARN_EHTRACE_LINE_CHARACTERS;
    }
    // The text gets the room the prefix leaves, and a place for its terminator.
    const std::uint32_t room = TARN_EHTRACE_LINE_CHARACTERS - used;
    std::uint32_t text = 0;
    if (room > 0) {
        service_call_or_chain(state->master, SVC_EVENTHANDLER_FORMAT_MESSAGE, &event,
                              state->line + used, room + 1, &text);
        if (text > room) {
            text = room;
        }
    }
    state->line[used + text] = '\n';
    if (state->limit != 0 && state->written + used + text + 1 > state->limit) {
        begin_next_file(state);
        if (state->file == nullptr) {
            return TARN_S_OK; // the trace has stopped: the new file did not open
        }
    }
    TarnGenericFileWrite(state->file, state->line, static_cast<std::int32_t>(used + text + 1));
    state->written += used + text + 1;
    // Errors and warnings reach the file at once: they are what a reader of the trace looks for
    // while the master runs, and what an abrupt end of the process must not take with it. The
    // information and trace lines of every cycle wait for the stream's buffer.
    if ((event.code & kFlushedSeverities) != 0) {
        (void)generic_file_flush(state->file);
    }
    // The node that ran is gone: the buffer goes back to the client in a fresh one.
    TARN_TASK_NODE* node = nullptr;
    TARN_RESULT result = service_call(env, SVC_TASK_CREATE_LOCAL, &kWriteLineDesc, argument, &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, state->client, node);
    if (TARN_FAILED(result)) {
        service_call(env, SVC_TASK_FREE_NODE, node); // one node fewer from now on
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Shutdown

TARN_RESULT ehtrace_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request)
{
    return run_under_request(env, context, queue, request, &kShutdownDesc);
}

// On the teardown's queue, in the master environment: the detach takes the client out of every
// environment of the master.
TARN_RESULT ehtrace_shutdown(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_EHTRACE_STATE* state = state_of(argument);
    if (state->feeding) {
        service_call(env, SVC_TRACELOG_FEED_RELEASE);
        state->feeding = false;
    }
    if (state->client == nullptr) {
        complete_request(env, state, TARN_S_OK); // the start never made one
        return TARN_S_OK;
    }
    const TARN_RESULT result = walk_then(env, state, SVC_EVENTHANDLER_DETACH_ASYNC, &kDetachedDesc);
    if (TARN_FAILED(result)) {
        complete_request(env, state, result);
    }
    return TARN_S_OK;
}

// The client is in no environment's list any more, but lines it was handed may still wait on SYS:
// the file is closed behind them, on SYS.
TARN_RESULT ehtrace_detached(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_EHTRACE_STATE* state = state_of(argument);
    finish(env, state->step);
    state->step = nullptr;
    TARN_RESULT result =
        service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &state->queue, &state->step);
    if (TARN_SUCCEEDED(result)) {
        // Pending first: the finish waits for the close on SYS (a request that is not pending runs
        // an added task at once). It releases the request itself.
        result = asyncreq_set_completion(state->step, nullptr, 0, nullptr);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, state->step, &kFinishedDesc, argument);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_POST, &kStoppedDesc, argument, TARN_EXECUTOR_SYS);
    }
    if (TARN_SUCCEEDED(result)) {
        return TARN_S_OK;
    }
    if (state->step != nullptr) {
        service_call(env, SVC_ASYNCREQ_RELEASE, state->step);
        state->step = nullptr;
    }
    // No SYS thread takes the close: none writes a line either.
    destroy_client(env, state);
    close_file(state);
    complete_request(env, state, result);
    return TARN_S_OK;
}

// On SYS, behind the last line.
TARN_RESULT ehtrace_stopped(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_EHTRACE_STATE* state = state_of(argument);
    close_file(state);
    asyncreq_complete(env, state->step, TARN_S_OK);
    return TARN_S_OK;
}

// Back on the teardown's queue: no delivery task is left that could hand a node to the client.
TARN_RESULT ehtrace_finished(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_EHTRACE_STATE* state = state_of(argument);
    service_call(env, SVC_ASYNCREQ_RELEASE, state->step);
    state->step = nullptr;
    destroy_client(env, state);
    complete_request(env, state, TARN_S_OK);
    return TARN_S_OK;
}

} // namespace

int ehtrace_format_prefix(char* buffer, std::size_t size, std::uint64_t time_ns,
                          const TARN_EVENT& event)
{
    const std::uint32_t code = event.code;
    return std::snprintf(
        buffer, size, "%10" PRIu64 "[%X]%s%s%s%s|%2d|%4d:%4X(%5d)|%4X(%5d)|%4X(%5d): ", time_ns,
        code, (code & 0x10000000u) != 0 ? "E" : " ", (code & 0x20000000u) != 0 ? "W" : " ",
        (code & 0x40000000u) != 0 ? "I" : " ", (code & 0x80000000u) != 0 ? "T" : " ",
        static_cast<int>((code >> 16) & 0x7FFu), static_cast<int>(code & 0xFFFFu), event.p1,
        static_cast<std::int32_t>(event.p1), event.p2, static_cast<std::int32_t>(event.p2),
        event.p3, static_cast<std::int32_t>(event.p3));
}

TARN_RESULT ehtrace_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_EHTRACE, kRegistrations,
                                  std::size(kRegistrations));
}
