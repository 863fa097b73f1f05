// IO-device server (module 0x52): the master's context with its two keys, the server's start and
// stop on the SYS thread, the poll that dispatches one request, the replies and the object table.
#include "runtime/iodev/iodev.h"

#include "base/byteorder.h"
#include "core/ini/ini_services.h"
#include "core/log/log.h"
#include "core/memory/heap.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/iodev/iodev_message.h"
#include "runtime/iodev/iodev_reply.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/taskqueue_services.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_result.h"

#include <cstring>
#include <iterator>

namespace {

// Declared ahead of the table below, which takes these functions as template arguments before
// their bodies appear. Those that open with a previous result and close with an argument are run
// as tasks; the others are plain services or hooks.
TARN_RESULT iodev_error_reply(TARN_ENV* env, void* context, std::uint32_t header,
                              TARN_RESULT result);
TARN_RESULT iodev_send_reply(TARN_ENV* env, void* context, std::uint32_t header,
                             const void* message, std::uint32_t length);
TARN_RESULT iodev_poll(TARN_ENV* env, void* context);
TARN_RESULT iodev_poll_tick(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT iodev_get_transaction_size(TARN_ENV* env, void* context, std::uint32_t* size);
TARN_RESULT iodev_transaction_size_request(TARN_ENV* env, void* context, std::uint32_t header,
                                           std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT iodev_get_context(TARN_ENV* env, void* context, TARN_IODEV_CONTEXT** out);
TARN_RESULT iodev_lookup_object(TARN_ENV* env, void* context, std::uint32_t id, void** object);
TARN_RESULT iodev_register_object(TARN_ENV* env, void* context, void* object, std::uint32_t* id);
TARN_RESULT iodev_unregister_object(TARN_ENV* env, void* context, void* object);
TARN_RESULT iodev_mark_object(TARN_ENV* env, void* context, void* object);
TARN_RESULT iodev_find_object_id(TARN_ENV* env, void* context, void* object, std::uint32_t* id,
                                 std::uint8_t* pending);
TARN_RESULT iodev_server_start(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT iodev_server_stop(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT iodev_start(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT iodev_stop(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT iodev_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request);
TARN_RESULT iodev_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request);
TARN_RESULT iodev_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master_env);
TARN_RESULT iodev_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                          std::uint32_t class_mask, std::uint32_t key);
TARN_RESULT iodev_on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT iodev_on_env_destroyed(TARN_ENV* env, void* context);

// The environment kind decides which context a function is handed. The MASTER and SYS entries work
// on one shared TARN_IODEV_CONTEXT, because iodev_on_executor_env_created gives the SYS
// environment the master's pointer. Of these entries, just the transaction size request is
// recorded with registrar_remote, the kind of entry iodev_poll looks up for a peer.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_IODEV_ERROR_REPLY, iodev_error_reply>(TARN_ENV_KIND_SYS),
    registrar_implement<SVC_IODEV_SEND_REPLY, iodev_send_reply>(TARN_ENV_KIND_SYS),
    registrar_implement<SVC_IODEV_POLL, iodev_poll>(TARN_ENV_KIND_SYS),
    registrar_implement<SVC_IODEV_POLL_TICK, iodev_poll_tick>(TARN_ENV_KIND_SYS),
    registrar_implement<SVC_IODEV_GET_TRANSACTION_SIZE, iodev_get_transaction_size>(
        TARN_ENV_KIND_MASTER),
    registrar_remote<SVC_IODEV_TRANSACTION_SIZE_REQUEST, iodev_transaction_size_request>(
        TARN_ENV_KIND_SYS),
    registrar_implement<SVC_IODEV_GET_CONTEXT, iodev_get_context>(TARN_ENV_KIND_SYS),
    registrar_implement<SVC_IODEV_LOOKUP_OBJECT, iodev_lookup_object>(TARN_ENV_KIND_SYS),
    registrar_implement<SVC_IODEV_REGISTER_OBJECT, iodev_register_object>(TARN_ENV_KIND_SYS),
    registrar_implement<SVC_IODEV_UNREGISTER_OBJECT, iodev_unregister_object>(TARN_ENV_KIND_SYS),
    registrar_implement<SVC_IODEV_MARK_OBJECT, iodev_mark_object>(TARN_ENV_KIND_SYS),
    registrar_implement<SVC_IODEV_FIND_OBJECT_ID, iodev_find_object_id>(TARN_ENV_KIND_SYS),
    registrar_implement<SVC_IODEV_SERVER_START, iodev_server_start>(TARN_ENV_KIND_SYS),
    registrar_implement<SVC_IODEV_SERVER_STOP, iodev_server_stop>(TARN_ENV_KIND_SYS),
    registrar_implement<SVC_IODEV_START, iodev_start>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_IODEV_STOP, iodev_stop>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_START_STEP, iodev_on_start_step>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, iodev_on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, iodev_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, iodev_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, iodev_on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, iodev_on_env_destroyed>(TARN_ENV_KIND_MASTER),
};

// Five 32-bit values, 5 * 4 = 20 bytes; a buffer with less room cannot hold the reply.
constexpr std::uint32_t kValueReplySize = 20; // result, 1, 16, 20, value
// The poll period when the master has no cycle time to give.
constexpr std::uint64_t kDefaultPollPeriodNs = 1000000;

// Persistent and never queued twice: a poll that is late does not pile up behind itself.
const TARN_TASK_DESC kPollDesc = {TARN_EXECUTOR_SYS, TARN_TASK_PRIORITY_NORMAL,
                                  TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                  SVC_IODEV_POLL_TICK.id};
// No flags, unlike the poll: this task is posted once for a start and has no node that anyone must
// free.
const TARN_TASK_DESC kServerStartDesc = {TARN_EXECUTOR_SYS, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_IODEV_SERVER_START.id};
const TARN_TASK_DESC kServerStopDesc = {TARN_EXECUTOR_SYS, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_IODEV_SERVER_STOP.id};
// Runs iodev_stop in the master's environment. The same descriptor serves both passes of a stop:
// iodev_on_shutdown uses it for the first, and iodev_stop hangs it on the timer's stop request for
// the second.
const TARN_TASK_DESC kStopDesc = {TARN_ENV_KIND_MASTER, TARN_TASK_PRIORITY_NORMAL, 0,
                                  SVC_IODEV_STOP.id};

// A null context counts as not running, so environments without a context need no check of their
// own. The flag goes up after the server and both buffers exist and comes down before they are
// released, so a nonzero value vouches for them; the object table may still be null while it has
// no entries.
bool context_running(const TARN_IODEV_CONTEXT* context)
{
    return context != nullptr && context->running != 0;
}

// The result points into the table itself. Use it before the next registration or removal, since
// growth moves the table and a removal puts another entry in the slot. If an object was registered
// twice, the entry nearer the front is found.
TARN_IODEV_OBJECT* find_entry_by_object(TARN_IODEV_CONTEXT* context, const void* object)
{
    for (std::uint32_t i = 0; i < context->object_count; ++i) {
        if (context->objects[i].object == object) {
            return &context->objects[i];
        }
    }
    return nullptr;
}

// At most one entry can match, because registration hands out ids that no entry holds. The scan
// covers the whole table since removals leave it in no order of ids.
TARN_IODEV_OBJECT* find_entry_by_id(TARN_IODEV_CONTEXT* context, std::uint32_t id)
{
    for (std::uint32_t i = 0; i < context->object_count; ++i) {
        if (context->objects[i].id == id) {
            return &context->objects[i];
        }
    }
    return nullptr;
}

// The end of a stop: the poll's node goes (it is queued nowhere any more) and the shutdown that
// waits for the stop goes on.
void finish_stop(TARN_ENV* env, TARN_IODEV_CONTEXT* iodev)
{
    // A set poll_node is also the mark that a start is in force: iodev_start refuses while it is
    // set and iodev_on_shutdown has nothing to wait for once it is null. Clearing it allows a new
    // start.
    if (iodev->poll_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, iodev->poll_node);
        iodev->poll_node = nullptr;
    }
    // The field is cleared before the request is completed, so that a second call finds nothing to
    // complete.
    if (TARN_ASYNC_REQUEST* request = iodev->stop_request; request != nullptr) {
        iodev->stop_request = nullptr;
        service_call(env, SVC_ASYNCREQ_COMPLETE, request, TARN_S_OK);
    }
}

// Frees what a start made; running is already cleared.
void release_server(TARN_IODEV_CONTEXT* context)
{
    // Also called after a failed start, when the server or a buffer may still be null. The nulls
    // left here are what the poll and the replies test to see that there is no server.
    // next_object_id is left as it is, so ids go on counting after a restart instead of naming new
    // objects with recent ids.
    stream_server_destroy(context->server);
    context->server = nullptr;
    memory_free(context->request);
    memory_free(context->reply);
    memory_free(context->objects);
    context->request = nullptr;
    context->reply = nullptr;
    context->objects = nullptr;
    context->object_count = 0;
    context->object_capacity = 0;
}

// Built on the stack and not in the context's reply buffer, so an error can be reported whatever
// that buffer holds. The header is the one the poll received with the request and goes back
// unchanged to direct the reply.
TARN_RESULT iodev_error_reply(TARN_ENV*, void* context, std::uint32_t header, TARN_RESULT result)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    if (iodev == nullptr || iodev->server == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    std::uint8_t reply[TARN_IODEV_EMPTY_REPLY_SIZE];
    std::uint32_t length = 0;
    iodev_message_build_u32(reply, sizeof(reply), result, nullptr, 0, &length);
    return stream_server_send_to_client(iodev->server, reply, length, header);
}

// Sends a message that a handler has already built. The length must lie between 1 and the
// transaction size: with a size of 1024, 1024 bytes pass and 1025 give TARN_E_INVALID_ARGUMENTS.
TARN_RESULT iodev_send_reply(TARN_ENV*, void* context, std::uint32_t header, const void* message,
                             std::uint32_t length)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    if (iodev == nullptr || iodev->server == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    if (message == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (length == 0 || length > iodev->transaction_size) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return stream_server_send_to_client(iodev->server, message, length, header);
}

// Takes one request at most per call, so the timer's period bounds how fast requests are served.
// What goes wrong with a request is told to the peer, not to the caller, which gets TARN_S_OK.
TARN_RESULT iodev_poll(TARN_ENV* env, void* context)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    if (iodev == nullptr || iodev->server == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    if (iodev->request == nullptr || iodev->reply == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::size_t length = 0;
    std::uint32_t header = 0;
    // Any result but TARN_S_OK means there is no request to dispatch, and no reply is sent.
    if (stream_server_poll(iodev->server, iodev->request, iodev->transaction_size, &length, &header,
                           0) != TARN_S_OK) {
        return TARN_S_OK;
    }
    // A request is a peer's bytes: nothing of it reaches a handler before its layout is checked.
    TARN_IODEV_MESSAGE_VIEW view{};
    TARN_RESULT result = iodev_message_parse(iodev->request, length, &view);
    if (TARN_SUCCEEDED(result)) {
        // Only what a module declared as a remote request, with the type it declared it with.
        TarnIodevRequestHandler handler = nullptr;
        void* handler_context = nullptr;
        // The message's word selects the handler, and the lookup yields the handler's own module
        // context with it. A word nobody registered as remote fails here, and that result becomes
        // the error reply.
        result =
            service_call(env, SVC_REGISTRAR_FIND_REMOTE, view.word, &handler, &handler_context);
        if (TARN_SUCCEEDED(result)) {
            // The handler is told the size of the whole buffer, not the number of bytes that
            // arrived.
            result = handler(env, handler_context, header, iodev->request, iodev->transaction_size);
        }
    }
    // The test is for TARN_S_OK itself and not for success in general: any other code a handler
    // returns is sent to the peer as a reply without values. A handler that returns TARN_S_OK must
    // therefore have seen to its own reply, or the peer gets none.
    if (result != TARN_S_OK) {
        iodev_error_reply(env, context, header, result);
    }
    return TARN_S_OK;
}

TARN_RESULT iodev_poll_tick(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t)
{
    // The poll's result is dropped on purpose of the order of a start: the timer runs before the
    // server exists, and early ticks just come back with TARN_E_NOT_INITIALIZED. The same holds
    // for ticks after a server that could not listen.
    service_broadcast(env, SVC_IODEV_POLL);
    return TARN_S_OK;
}

// Can be asked before the server has started. A stored 0 means no size was configured, and the
// answer is then the default that iodev_server_start will put in its place, so the reported size
// does not change with the start.
TARN_RESULT iodev_get_transaction_size(TARN_ENV*, void* context, std::uint32_t* size)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    if (size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (iodev == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    *size = iodev->transaction_size == 0 ? TARN_IODEV_DEFAULT_TRANSACTION_SIZE
                                         : iodev->transaction_size;
    return TARN_S_OK;
}

// The request carries no arguments, so its bytes are ignored.
TARN_RESULT iodev_transaction_size_request(TARN_ENV* env, void* context, std::uint32_t header,
                                           std::uint8_t*, std::uint32_t capacity)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    if (iodev == nullptr || iodev->reply == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    if (capacity < kValueReplySize) {
        return TARN_E_BUFFER_LIMIT;
    }
    std::uint32_t size = 0;
    // The size is asked of the master's environment, where that service is registered. The result
    // of the call travels in the reply beside the value; if the call fails, size is still 0.
    const TARN_RESULT result =
        service_call(iodev->master_env, SVC_IODEV_GET_TRANSACTION_SIZE, &size);
    return iodev_reply_u32_in_place(env, header, capacity, result, &size, 1);
}

// Does not ask whether the server runs: a caller gets the context before a start and after a stop
// too, and has to check the fields it uses.
TARN_RESULT iodev_get_context(TARN_ENV*, void* context, TARN_IODEV_CONTEXT** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (context == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    *out = static_cast<TARN_IODEV_CONTEXT*>(context);
    return TARN_S_OK;
}

// Turns an id a peer sent back into the object. On failure the output is not written, so callers
// must look at the result first.
TARN_RESULT iodev_lookup_object(TARN_ENV*, void* context, std::uint32_t id, void** object)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    if (object == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!context_running(iodev)) {
        return TARN_E_NOT_INITIALIZED;
    }
    const TARN_IODEV_OBJECT* entry = find_entry_by_id(iodev, id);
    if (entry == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *object = entry->object;
    return TARN_S_OK;
}

// The table keeps the bare pointer: it neither copies nor frees the object, so the owner has to
// unregister it before it goes away.
TARN_RESULT iodev_register_object(TARN_ENV*, void* context, void* object, std::uint32_t* id)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    if (object == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (!context_running(iodev)) {
        return TARN_E_NOT_INITIALIZED;
    }
    if (id == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (iodev->object_count >= TARN_IODEV_MAX_OBJECTS) {
        return TARN_E_BUFFER_LIMIT;
    }
    // The first id from the counter on that no entry holds, so that an id never names two
    // objects even after the counter wrapped.
    const std::uint32_t start = iodev->next_object_id;
    // With the counter at 7 and ids 7 and 8 held, the candidate becomes 9 and the counter 10
    // afterwards. The addition wraps from 0xFFFFFFFF to 0, and coming back to the start means that
    // no id is free.
    std::uint32_t candidate = start;
    while (find_entry_by_id(iodev, candidate) != nullptr) {
        ++candidate;
        if (candidate == start) {
            return TARN_E_BUFFER_LIMIT;
        }
    }
    if (iodev->object_count == iodev->object_capacity) {
        // Capacity goes 16, 32, 64 and so on. The old table is freed after its entries are copied,
        // so a failed allocation leaves the table and the id counter as they were.
        const std::uint32_t capacity =
            iodev->object_capacity == 0 ? 16 : iodev->object_capacity * 2;
        auto* grown = static_cast<TARN_IODEV_OBJECT*>(
            memory_alloc(std::size_t{capacity} * sizeof(TARN_IODEV_OBJECT)));
        if (grown == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        if (iodev->object_count != 0) {
            std::memcpy(grown, iodev->objects, iodev->object_count * sizeof(TARN_IODEV_OBJECT));
        }
        memory_free(iodev->objects);
        iodev->objects = grown;
        iodev->object_capacity = capacity;
    }
    // The new entry starts unmarked. The counter moves on only now that nothing can fail, so a
    // refused registration uses up no id.
    iodev->objects[iodev->object_count++] = TARN_IODEV_OBJECT{object, candidate, 0};
    iodev->next_object_id = candidate + 1;
    *id = candidate;
    return TARN_S_OK;
}

// The running table's entry of the object: 0x8002 for none (or a null object), 0x850C while
// the server does not run.
TARN_RESULT entry_of_object(TARN_IODEV_CONTEXT* iodev, const void* object,
                            TARN_IODEV_OBJECT** entry)
{
    if (object == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (!context_running(iodev)) {
        return TARN_E_NOT_INITIALIZED;
    }
    *entry = find_entry_by_object(iodev, object);
    return *entry == nullptr ? TARN_E_INVALID_ARGUMENTS : TARN_S_OK;
}

TARN_RESULT iodev_unregister_object(TARN_ENV*, void* context, void* object)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    TARN_IODEV_OBJECT* entry = nullptr;
    const TARN_RESULT result = entry_of_object(iodev, object, &entry);
    // The last entry fills the hole: removing A from A, B, C leaves C, B. Ids are stored in the
    // entries and not derived from positions, so the move changes no object's id.
    if (TARN_SUCCEEDED(result)) {
        *entry = iodev->objects[--iodev->object_count];
    }
    return result;
}

TARN_RESULT iodev_mark_object(TARN_ENV*, void* context, void* object)
{
    TARN_IODEV_OBJECT* entry = nullptr;
    const TARN_RESULT result =
        entry_of_object(static_cast<TARN_IODEV_CONTEXT*>(context), object, &entry);
    // Marking an object again changes nothing. iodev_find_object_id hands the mark out together
    // with the id.
    if (TARN_SUCCEEDED(result)) {
        entry->pending = 1;
    }
    return result;
}

TARN_RESULT iodev_find_object_id(TARN_ENV*, void* context, void* object, std::uint32_t* id,
                                 std::uint8_t* pending)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    if (id == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!context_running(iodev)) {
        return TARN_E_NOT_INITIALIZED;
    }
    // A null object needs no test of its own: registration refuses null, so the search finds no
    // entry and the answer is TARN_E_BAD_OBJECT, a different code from the one the other table
    // functions give for an unknown object.
    const TARN_IODEV_OBJECT* entry = find_entry_by_object(iodev, object);
    if (entry == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    *id = entry->id;
    // The mark is optional for the caller, the id is not.
    if (pending != nullptr) {
        *pending = entry->pending;
    }
    return TARN_S_OK;
}

// Runs as a task on SYS, the thread that also polls, so the server is created and used on one
// thread.
TARN_RESULT iodev_server_start(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    if (iodev == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    if (iodev->running != 0) {
        return TARN_S_OK; // started already (the master's start step starts it)
    }
    if (iodev->endpoint[0] == '\0') {
        return TARN_S_OK; // no server wanted
    }
    // Stored back into the context, because the buffers, the poll and the length check in
    // iodev_send_reply all have to go by the same size.
    if (iodev->transaction_size == 0) {
        iodev->transaction_size = TARN_IODEV_DEFAULT_TRANSACTION_SIZE;
    }
    iodev->sys_env = env;
    iodev->request = static_cast<std::uint8_t*>(memory_alloc(iodev->transaction_size));
    iodev->reply = static_cast<std::uint8_t*>(memory_alloc(iodev->transaction_size));
    TARN_RESULT result =
        iodev->request != nullptr && iodev->reply != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    if (TARN_SUCCEEDED(result)) {
        const std::uint32_t idle_ms = iodev->idle_timeout_ms != 0
                                          ? iodev->idle_timeout_ms
                                          : TARN_IODEV_DEFAULT_IDLE_TIMEOUT_MS;
        // Widened to 64 bits before the multiplication: 5000 ms is 5000000000 ns, which no longer
        // fits in 32 bits.
        iodev->server_parameters.idle_limit_ns = std::uint64_t{idle_ms} * 1000000u;
        result = stream_server_create(&iodev->server_parameters, iodev->endpoint, &iodev->server);
    }
    // Takes the context back to the state before the start, with running still 0. The timer and
    // its node stay, so the ticks go on without effect and the shutdown ends them in the usual
    // way.
    if (TARN_FAILED(result)) {
        tarn_log(TARN_LOG_ERROR, "IO-device server: cannot listen on \"%s\": 0x%04X",
                 iodev->endpoint, result);
        release_server(iodev);
        return result;
    }
    if (iodev->transaction_size > TARN_STREAM_SEND_PAYLOAD_SIZE) {
        tarn_log(TARN_LOG_DEBUG,
                 "IO-device server: requests and replies carry at most %zu bytes each, fewer "
                 "than the transaction size %u",
                 TARN_STREAM_SEND_PAYLOAD_SIZE, iodev->transaction_size);
    }
    // Raised last: from here on the object table accepts registrations and lookups.
    iodev->running = 1;
    return TARN_S_OK;
}

TARN_RESULT iodev_server_stop(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    if (iodev == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    // Correct also when the start failed or no server was created, since the release copes with
    // nulls. The order matters: finish_stop comes last because completing the request lets the
    // shutdown proceed, and by then the server must be gone.
    iodev->running = 0;
    release_server(iodev);
    // Behind every poll the timer posted.
    finish_stop(env, iodev);
    return TARN_S_OK;
}

// Runs in the master's environment and sets up the poll's task node, then the timer, then posts
// the server's creation to SYS. TARN_S_OK thus means that the start is under way, not that the
// server listens.
TARN_RESULT iodev_start(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    if (iodev == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    if (iodev->endpoint[0] == '\0') {
        return TARN_S_OK; // no server wanted: no socket, no timer
    }
    // One start at a time: the node lives until finish_stop frees it, and overwriting it would
    // lose both the node and its timer.
    if (iodev->poll_node != nullptr) {
        return TARN_E_BUSY;
    }
    std::uint64_t period = 0;
    // Polls once per master cycle: a cycle of 2000000 ns gives a poll every 2 ms. A failed call, 0
    // or all ones counts as no cycle time, and the default of 1 ms applies.
    if (TARN_FAILED(service_call(env, SVC_MASTER_GET_CYCLE_TIME, &period)) || period == 0 ||
        period == ~std::uint64_t{0}) {
        period = kDefaultPollPeriodNs;
    }
    TARN_TASK_NODE* node = nullptr;
    TARN_RESULT result =
        service_call(env, SVC_TASK_CREATE, &kPollDesc, std::uintptr_t{0}, &node, TARN_EXECUTOR_SYS);
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_SYSTIME_TIMER_START, node, period, period, &iodev->poll_timer);
        // Without a timer nobody will use the node, so it is freed here. The null then stored in
        // poll_node tells the shutdown that there is nothing to stop.
        if (TARN_FAILED(result)) {
            service_call(env, SVC_TASK_FREE_NODE, node);
            node = nullptr;
        }
    }
    iodev->poll_node = node;
    // If this post fails, the timer and node are kept in the context all the same, and
    // iodev_on_shutdown takes them down.
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_POST, &kServerStartDesc, std::uintptr_t{0},
                              TARN_EXECUTOR_SYS);
    }
    if (TARN_FAILED(result)) {
        tarn_log(TARN_LOG_ERROR, "IO-device server: cannot start on \"%s\": 0x%04X",
                 iodev->endpoint, result);
    }
    return result;
}

// The master's start does not wait for the server: a server that cannot listen is logged, and
// the master runs without it.
TARN_RESULT iodev_on_start_step(TARN_ENV* env, void*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    service_call_task(env, SVC_IODEV_START.id, TARN_S_OK, std::uintptr_t{0});
    return TARN_S_OK;
}

// Stage 0 stops the timer (the master's end of the stop waits for the timer thread to let go);
// stage 1 hands the server's stop to SYS, behind every poll the timer has posted.
TARN_RESULT iodev_stop(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    if (iodev == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    // The stage is advanced before the timer is stopped, so the second pass skips this block. When
    // the timer stops without a pending request, or there is none, the first pass simply falls
    // through and does the second half itself.
    if (iodev->stop_stage == 0) {
        iodev->stop_stage = 1;
        if (TARN_SYSTIME_TIMER* timer = iodev->poll_timer; timer != nullptr) {
            // Taken out of the context first, so that the timer is stopped once. The queue is
            // passed through a local copy, which keeps stop_queue as the shutdown set it.
            iodev->poll_timer = nullptr;
            TARN_SYNC_QUEUE* queue = iodev->stop_queue;
            TARN_ASYNC_REQUEST* stopping = nullptr;
            const TARN_RESULT stopped =
                service_call(env, SVC_SYSTIME_TIMER_STOP, timer, &queue, &stopping);
            if (stopped == TARN_S_PENDING && stopping != nullptr) {
                // Stored before the task is added, because the second pass picks the request up
                // from the context. If the task cannot be added, this pass goes on below with the
                // same request.
                iodev->timer_stop_request = stopping;
                if (TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, stopping, &kStopDesc,
                                                std::uintptr_t{0}))) {
                    return TARN_S_OK;
                }
            }
        }
    }
    // Cleared before it is fired, so that the request is fired once, whichever pass gets here.
    if (TARN_ASYNC_REQUEST* stopping = iodev->timer_stop_request; stopping != nullptr) {
        iodev->timer_stop_request = nullptr;
        service_call(env, SVC_ASYNCREQ_FIRE, stopping); // gives the timer back
    }
    // Once posted, the rest belongs to iodev_server_stop, which calls finish_stop on SYS. This
    // function must then return without calling it, or two threads would finish the same stop.
    if (TARN_SUCCEEDED(service_call(env, SVC_TASK_POST, &kServerStopDesc, std::uintptr_t{0},
                                    TARN_EXECUTOR_SYS))) {
        return TARN_S_OK;
    }
    // No SYS thread takes work any more, so no poll is queued either; the server itself goes
    // with the master environment.
    finish_stop(env, iodev);
    return TARN_S_OK;
}

// The shutdown waits for the stop, which runs behind whatever the caller's request waits for.
TARN_RESULT iodev_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    // No node means that no server was configured, the timer could not be started, or an earlier
    // stop has finished: the shutdown need not wait.
    if (iodev == nullptr || iodev->poll_node == nullptr) {
        return TARN_S_OK;
    }
    // The queue and stage are set before the task is run, since iodev_stop reads both. Resetting
    // the stage lets a stop after a later start go through both passes again.
    iodev->stop_queue = queue;
    iodev->stop_stage = 0;
    // The last argument receives the request that finish_stop completes. Success is turned into
    // TARN_S_PENDING, which tells the caller to wait for that completion.
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kStopDesc,
                                            std::uintptr_t{0}, &iodev->stop_request);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

TARN_RESULT iodev_on_env_created(TARN_ENV*, void*, TARN_ENV* master_env)
{
    // The zeroed memory is the valid initial state: not running, no server, no node, an empty
    // object table and ids that begin at 0. The zeroed endpoint is an empty string, which means no
    // server is wanted.
    auto* iodev =
        static_cast<TARN_IODEV_CONTEXT*>(env_alloc_zeroed(master_env, sizeof(TARN_IODEV_CONTEXT)));
    char* endpoint = static_cast<char*>(env_alloc_zeroed(master_env, TARN_IODEV_ENDPOINT_SIZE));
    // One of the two allocations may have succeeded, so both pointers are handed back.
    if (iodev == nullptr || endpoint == nullptr) {
        env_free(master_env, iodev);
        env_free(master_env, endpoint);
        return TARN_E_NO_MEMORY;
    }
    iodev->endpoint = endpoint;
    iodev->master_env = master_env;
    const TARN_RESULT result =
        service_call(master_env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_IODEV, iodev);
    // Until the registrar has taken the context, nobody else can reach it to free it, so a failure
    // gives both blocks back here.
    if (TARN_FAILED(result)) {
        env_free(master_env, endpoint);
        env_free(master_env, iodev);
    }
    return result;
}

TARN_RESULT iodev_on_executor_env_created(TARN_ENV*, void* context, TARN_ENV* executor,
                                          std::uint32_t class_mask, std::uint32_t)
{
    // The server lives on the SYS thread; the other executor environments hold no context.
    void* shared = (class_mask & TARN_EXECUTOR_SYS) != 0 ? context : nullptr;
    // SYS gets the master's own context and not a copy, which is how settings, stop requests and
    // the server pass between the two threads. The mask is tested by bit, so an executor that
    // combines SYS with other classes gets it too. The services turn the null elsewhere into
    // TARN_E_NOT_INITIALIZED.
    const TARN_RESULT result =
        service_call(executor, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_IODEV, shared);
    return TARN_FAILED(result) ? TARN_E_MODULE_INIT : TARN_S_OK;
}

TARN_RESULT iodev_on_read_parameters(TARN_ENV* env, void* context)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    if (iodev == nullptr) {
        return TARN_S_OK;
    }
    // These are the values the start reads as not configured: an empty endpoint for no server, and
    // 0 for the default size and idle limit. They are set before the variables are attached, so
    // nothing from an earlier reading lingers, and the results of the attachments can be ignored.
    iodev->endpoint[0] = '\0';
    iodev->transaction_size = 0;
    iodev->idle_timeout_ms = 0;
    (void)service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                              "iodev.server.config", TARN_INI_TYPE_STRING,
                              static_cast<void*>(iodev->endpoint), TARN_IODEV_ENDPOINT_SIZE);
    (void)service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                              "iodev.server.transactionsize", TARN_INI_TYPE_INT32,
                              static_cast<void*>(&iodev->transaction_size),
                              std::uint32_t{sizeof iodev->transaction_size});
    (void)service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                              "iodev.server.idletimeout", TARN_INI_TYPE_INT32,
                              static_cast<void*>(&iodev->idle_timeout_ms),
                              std::uint32_t{sizeof iodev->idle_timeout_ms});
    return TARN_S_OK;
}

TARN_RESULT iodev_on_env_destroyed(TARN_ENV* env, void* context)
{
    auto* iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
    // Only the environment that allocated the context may free it.
    if (iodev == nullptr || iodev->master_env != env) {
        return TARN_S_OK;
    }
    // A server still running when its master goes is closed here, before its memory goes.
    if (iodev->running != 0 || iodev->server != nullptr) {
        // This is also where the server is closed when iodev_stop found no SYS thread to hand it
        // to.
        iodev->running = 0;
        release_server(iodev);
    }
    // The endpoint goes first, since its pointer is stored in the context that is freed next.
    env_free(env, iodev->endpoint);
    env_free(env, iodev);
    return TARN_S_OK;
}

} // namespace

// Makes the module known by recording its table. No context exists yet at this point;
// iodev_on_env_created makes one for a master when its environment is created.
TARN_RESULT iodev_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_IODEV, kRegistrations,
                                  std::size(kRegistrations));
}
