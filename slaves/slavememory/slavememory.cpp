// Slave memory module (module 0x4A): its states and settings, and the requests as their owners
// see them: creation, settings, execution, hand-over to the engine in groups, results and
// destruction. The engine that runs them is slavememory_engine.cpp, the remote forms
// slavememory_remote.cpp.
#include "slaves/slavememory/slavememory.h"

#include "core/handles/handles_services.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/connection/connection_services.h"
#include "master/ready/master_step.h"
#include "master/status/masterstatus_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/pool/pool.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/tasks.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/requestkit/request_kit.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_result.h"

#include <cstring>
#include <iterator>

namespace tarn::slavememory {
namespace {

// Everything from here to get_data is declared ahead of its definition because the registration
// table below uses these functions as table entries or template arguments, and it stands before
// their bodies.
TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* block);
void state_fini(TARN_ENV* env, void* block);
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request);
TARN_RESULT shutdown_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
// Command is a template argument so that one body yields both addressing forms: the table
// registers it with kAprd for the service by position and with kFprd for the one by physical
// address. The write form does the same with kApwr and kFpwr.
template <std::uint8_t Command>
TARN_RESULT read_into(TARN_ENV* env, void* context, std::uint16_t address, std::uint16_t offset,
                      std::uint32_t length, std::uint8_t* buffer, TARN_SLAVE_MEMORY_REQUEST** out,
                      TARN_HANDLE* handle);
template <std::uint8_t Command>
TARN_RESULT read_create(TARN_ENV* env, void* context, std::uint16_t address, std::uint16_t offset,
                        std::uint32_t length, TARN_SLAVE_MEMORY_REQUEST** out, TARN_HANDLE* handle);
template <std::uint8_t Command>
TARN_RESULT write_create(TARN_ENV* env, void* context, std::uint16_t address, std::uint16_t offset,
                         std::uint32_t length, const void* data, TARN_SLAVE_MEMORY_REQUEST** out,
                         TARN_HANDLE* handle);
TARN_RESULT count_create(TARN_ENV* env, void* context, TARN_SLAVE_MEMORY_REQUEST** out,
                         TARN_HANDLE* handle);
TARN_RESULT set_route(TARN_ENV* env, void* context, TARN_SLAVE_MEMORY_REQUEST* request,
                      TARN_ROUTE* route);
TARN_RESULT set_timeout(TARN_ENV* env, void* context, TARN_SLAVE_MEMORY_REQUEST* request,
                        std::uint32_t low, std::uint32_t high);
TARN_RESULT set_retries(TARN_ENV* env, void* context, TARN_SLAVE_MEMORY_REQUEST* request,
                        std::uint32_t retries);
TARN_RESULT set_requires(TARN_ENV* env, void* context, TARN_SLAVE_MEMORY_REQUEST* request,
                         std::uint8_t ready, std::uint8_t in_list);
TARN_RESULT set_flags(TARN_ENV* env, void* context, TARN_SLAVE_MEMORY_REQUEST* request,
                      std::uint32_t flags);
TARN_RESULT execute_request(TARN_ENV* env, void* context, TARN_SLAVE_MEMORY_REQUEST* request,
                            TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** completion);
TARN_RESULT execute_api(TARN_ENV* env, void* context, TARN_SLAVE_MEMORY_REQUEST* request,
                        TARN_SYNC_QUEUE* queue);
// Needed before the table because requestkit::multiple_done takes it as a template argument;
// submit calls the same function for a request that is not held back.
void flush(TARN_ENV* env, State* state);
TARN_RESULT get_data(TARN_ENV* env, void* context, TARN_SLAVE_MEMORY_REQUEST* request, void* buffer,
                     std::uint32_t* length);

using Request = TARN_SLAVE_MEMORY_REQUEST;
// The table's destroy and master-destroyed handlers and the registration in create must name the
// same kind, so all of them take it from here.
constexpr TARN_HANDLE_KIND kHandleKind = TARN_HANDLE_KIND_SLAVE_MEMORY_REQUEST;
using requestkit::completion_taken;
using requestkit::connected;
using requestkit::executing;
using requestkit::status_word;
using requestkit::unbind;

// Requests are made, executed and read in the master environment, by the exports and the remote
// forms; nobody makes them in an executor environment, so the services are not declared there.
constexpr TARN_ENV_KIND_MASK kRequestOwners = TARN_ENV_KIND_MASTER;

// Ties each service and event to its handler and to the kind of environment it exists in. The
// split keeps the ownership rule: whatever touches the pool, the pending list or the settings is
// registered for the master environment, whatever touches the engine's list, slots and timer for
// the work one. A new entry has to go on the side whose data it uses.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    // One record per master: the engine's handlers on the work executor see it too.
    registrar_state<State>(TARN_ENV_KIND_MASTER, state_init, state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED,
                   requestkit::on_master_destroyed<kHandleKind, Request, State>>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTERSTATUS_EVT_CHANGED, engine_status_changed>(TARN_ENV_KIND_WORK),
    // Where the modules and the exports make their requests.
    registrar_implement<SVC_SLAVEMEMORY_READ_BY_POSITION, read_into<kAprd>>(kRequestOwners),
    registrar_implement<SVC_SLAVEMEMORY_READ_BY_PHYSICAL_ADDRESS, read_into<kFprd>>(kRequestOwners),
    registrar_implement<SVC_SLAVEMEMORY_WRITE_BY_POSITION_CREATE, write_create<kApwr>>(
        kRequestOwners),
    registrar_implement<SVC_SLAVEMEMORY_WRITE_BY_PHYSICAL_ADDRESS_CREATE, write_create<kFpwr>>(
        kRequestOwners),
    registrar_implement<SVC_SLAVEMEMORY_SCAN_SLAVES_COUNT_CREATE, count_create>(kRequestOwners),
    registrar_implement<SVC_SLAVEMEMORY_SET_ROUTE, set_route>(kRequestOwners),
    registrar_implement<SVC_SLAVEMEMORY_SET_TIMEOUT_NS, set_timeout>(kRequestOwners),
    registrar_implement<SVC_SLAVEMEMORY_SET_RETRIES, set_retries>(kRequestOwners),
    registrar_implement<SVC_SLAVEMEMORY_SET_REQUIRES, set_requires>(kRequestOwners),
    registrar_implement<SVC_SLAVEMEMORY_SET_FLAGS, set_flags>(kRequestOwners),
    registrar_implement<SVC_SLAVEMEMORY_EXECUTE_REQUEST, execute_request>(kRequestOwners),
    registrar_implement<SVC_SLAVEMEMORY_GET_STATUS, requestkit::get_status<Request>>(
        kRequestOwners),
    registrar_implement<SVC_SLAVEMEMORY_GET_DATA, get_data>(kRequestOwners),
    registrar_implement<SVC_SLAVEMEMORY_DESTROY, requestkit::destroy<kHandleKind, Request>>(
        kRequestOwners),
    // Only where the exports call them.
    registrar_implement<SVC_SLAVEMEMORY_READ_BY_POSITION_CREATE, read_create<kAprd>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVEMEMORY_READ_BY_PHYSICAL_ADDRESS_CREATE, read_create<kFprd>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVEMEMORY_EXECUTE, execute_api>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVEMEMORY_MULTIPLE_REQUESTS_START, requestkit::multiple_start<State>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVEMEMORY_MULTIPLE_REQUESTS_DONE,
                        requestkit::multiple_done<State, flush>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVEMEMORY_NOTIFY_QUEUE_TASK, requestkit::notify_queue_task<Request>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVEMEMORY_SHUTDOWN_TASK, shutdown_step>(TARN_ENV_KIND_MASTER),
    // The engine, on the work executor.
    registrar_implement<SVC_SLAVEMEMORY_ADMIT_TASK, engine_admit>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVEMEMORY_TIMER_TASK, engine_timer>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVEMEMORY_PASS, engine_pass>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVEMEMORY_SEND_TASK, engine_send>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVEMEMORY_TRANSFER_DONE_TASK, engine_transfer_done>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVEMEMORY_TIMER_STOPPED, engine_timer_stopped>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SLAVEMEMORY_SHUTDOWN_DONE_TASK, engine_shutdown>(TARN_ENV_KIND_WORK),
};

constexpr std::uint32_t kMasterMask = 0x20000000u;
// The task that carries a flushed list of heads to engine_admit. The mask also names the RT
// executor, but flush asks for the work executor when it posts.
constexpr TARN_TASK_DESC kAdmitDesc = {TARN_EXECUTOR_WORK | TARN_EXECUTOR_RT,
                                       TARN_TASK_PRIORITY_NORMAL, 0, SVC_SLAVEMEMORY_ADMIT_TASK.id};
// execute_api attaches this task to the request's completion, with the request as its argument;
// requestkit::notify_queue_task then reports the end of the request.
constexpr TARN_TASK_DESC kNotifyDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_SLAVEMEMORY_NOTIFY_QUEUE_TASK.id};
// First of the two shutdown tasks: it runs shutdown_step, which posts the second one.
constexpr TARN_TASK_DESC kShutdownStepDesc = {kMasterMask, TARN_TASK_PRIORITY_NORMAL, 0,
                                              SVC_SLAVEMEMORY_SHUTDOWN_TASK.id};
// Second shutdown task: it runs engine_shutdown on the work executor, the one place where the
// engine's part of the state may be touched.
constexpr TARN_TASK_DESC kShutdownDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_SLAVEMEMORY_SHUTDOWN_DONE_TASK.id};

// The timeout that execute_api passes when it waits: the caller blocks until the completion
// reports, however long the request's own timeout and resends take.
constexpr std::uint32_t kForever = 0xFFFFFFFFu;
// A slave count is the 16-bit working counter, so its result is two bytes long.
constexpr std::uint32_t kCountLength = 2;

// ---------------------------------------------------------------------------------------------
// States and settings

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* block)
{
    // The same block is later handed to the services as their context, which is why they all get
    // at it through state_of.
    State* state = state_of(block);
    state->env = env;
    state->master = state;
    // These values hold until the master's parameter event; on_read_parameters starts from the
    // same pair, so a change to one place belongs in the other too.
    state->settings = {1024, 3};
    // Makes the pool from which create takes its records. Its result is the result of the whole
    // init.
    return elempool_create(env, &state->requests, TARN_ELEMENT_POOL_NO_LIMIT,
                           sizeof(TARN_SLAVE_MEMORY_REQUEST), 0);
}

void state_fini(TARN_ENV* env, void* block)
{
    State* state = state_of(block);
    // The pool is absent when init could not make it, and then there is nothing to give back.
    if (state->requests != nullptr) {
        elempool_destroy(env, &state->requests);
    }
}

TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    State* state = state_of(context);
    // Without a state there are no settings to fill, and that does not fail the event.
    if (state == nullptr) {
        return TARN_S_OK;
    }
    Settings& settings = state->settings;
    // Back to the defaults first, so that a key missing from this configuration does not leave the
    // value of an earlier one standing.
    settings = {1024, 3};
    TARN_RESULT result = TARN_S_OK;
    // The lambda keeps the first failure in result and skips the attaches after it. The size of 4
    // bytes has to match the 32-bit fields of Settings that storage points to.
    const auto attach = [env, &result](const char* key, std::uint32_t* storage) {
        if (TARN_SUCCEEDED(result)) {
            result =
                service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                                    key, TARN_INI_TYPE_INT32, static_cast<void*>(storage), 4u);
        }
    };
    attach("slavememory.simult_requests", &settings.simult_requests);
    attach("sendscheduler.retries", &settings.scheduler_retries);
    return result;
}

// The master shuts down: the engine stops on the work executor, ending what it still runs.
TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request)
{
    // The event handler does not stop the engine itself, as the engine's fields belong to another
    // thread. It hands the queue and the request to the step helper, and the stop goes on through
    // shutdown_step and then engine_shutdown.
    return master_step_hand_over(env, state_of(context), queue, request, kShutdownStepDesc);
}

TARN_RESULT shutdown_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // Passes the argument of the hand-over on to the work executor, where engine_shutdown receives
    // it.
    master_step_post<State>(env, argument, kShutdownDesc, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Creating requests

struct Creation {
    // The arguments of create in one piece. A null buffer asks for a buffer of the request's own
    // if the command is a read; source counts for writes alone. The callers fill the fields by
    // position, so their order must not change.
    std::uint8_t command;
    std::uint16_t address;
    std::uint16_t offset;
    std::uint32_t length;
    std::uint8_t* buffer;
    const void* source;
};

// The request goes to out and, made in the master environment, its handle to handle; at least one
// of the two must be given.
TARN_RESULT create(TARN_ENV* env, State* state, const Creation& what,
                   TARN_SLAVE_MEMORY_REQUEST** out, TARN_HANDLE* handle)
{
    // A null pool means that the state has nothing to make a record from, so it is refused like a
    // missing state.
    if (state == nullptr || state->requests == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (out == nullptr && handle == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const bool write = what.command == kApwr || what.command == kFpwr;
    // This holds for a write of length 0 as well: the pointer must be given even if no byte is to
    // be read from it.
    if (write && what.source == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A read of nothing is refused, while a write of length 0 passes. The count request is left
    // out of the test because count_create fixes its length at 2.
    if (!write && what.command != kBrd && what.length == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (what.length > TARN_SLAVEMEMORY_MAX_LENGTH) {
        return TARN_E_BUFFER_LIMIT;
    }
    // The arguments are all checked before this point, so a refused call takes nothing from the
    // pool.
    TARN_SLAVE_MEMORY_REQUEST* request = requestkit::new_record<Request>(env, state);
    if (request == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    request->command = what.command;
    request->address = what.address;
    request->offset = what.offset;
    request->length = what.length;
    request->timeout = TARN_SLAVEMEMORY_DEFAULT_TIMEOUT_NS;
    request->buffer = what.buffer;
    // Just the pointer is kept and no copy is made here, so the request still refers to the
    // caller's data after create has returned.
    request->source = static_cast<const std::uint8_t*>(what.source);
    // Reads made by read_create arrive without a buffer and get a zeroed one of exactly the
    // requested length. own_buffer marks it as the request's property, while buffer is what the
    // data goes to in both cases. The count request needs none, since its result is the working
    // counter.
    if (!write && what.command != kBrd && what.buffer == nullptr) {
        request->own_buffer = static_cast<std::uint8_t*>(env_alloc_zeroed(env, what.length));
        if (request->own_buffer == nullptr) {
            // The record is not yet known to anybody, so it can go straight back to the pool.
            elempool_put(env, state->requests, request);
            return TARN_E_NO_MEMORY;
        }
        request->buffer = request->own_buffer;
    }
    // The handle comes after the fields are filled, so that whoever looks it up finds a complete
    // request. For the same reason out is written last, and only on success.
    const TARN_RESULT registered = requestkit::register_handle<kHandleKind>(env, request, handle);
    if (TARN_FAILED(registered)) {
        return registered;
    }
    if (out != nullptr) {
        *out = request;
    }
    return TARN_S_OK;
}

template <std::uint8_t Command>
TARN_RESULT read_into(TARN_ENV* env, void* context, std::uint16_t address, std::uint16_t offset,
                      std::uint32_t length, std::uint8_t* buffer, TARN_SLAVE_MEMORY_REQUEST** out,
                      TARN_HANDLE* handle)
{
    // Must be caught here: create takes a null buffer as the wish for an own buffer and would
    // succeed, with the data going somewhere the caller does not expect.
    if (buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return create(env, state_of(context), {Command, address, offset, length, buffer, nullptr}, out,
                  handle);
}

template <std::uint8_t Command>
TARN_RESULT read_create(TARN_ENV* env, void* context, std::uint16_t address, std::uint16_t offset,
                        std::uint32_t length, TARN_SLAVE_MEMORY_REQUEST** out, TARN_HANDLE* handle)
{
    // The null buffer makes create allocate one; the owner fetches the data with get_data after
    // the execution.
    return create(env, state_of(context), {Command, address, offset, length, nullptr, nullptr}, out,
                  handle);
}

template <std::uint8_t Command>
TARN_RESULT write_create(TARN_ENV* env, void* context, std::uint16_t address, std::uint16_t offset,
                         std::uint32_t length, const void* data, TARN_SLAVE_MEMORY_REQUEST** out,
                         TARN_HANDLE* handle)
{
    // data lands in source and the buffer stays null, since a write has no destination on this
    // side.
    return create(env, state_of(context), {Command, address, offset, length, nullptr, data}, out,
                  handle);
}

TARN_RESULT count_create(TARN_ENV* env, void* context, TARN_SLAVE_MEMORY_REQUEST** out,
                         TARN_HANDLE* handle)
{
    // A broadcast read at address 0 and offset 0. Each slave that handles it raises the working
    // counter by one, so with 5 slaves answering get_data returns 5; the bytes read do not matter.
    return create(env, state_of(context), {kBrd, 0, 0, kCountLength, nullptr, nullptr}, out,
                  handle);
}

// ---------------------------------------------------------------------------------------------
// Settings of a request

TARN_RESULT settable(TARN_SLAVE_MEMORY_REQUEST* request)
{
    // The common gate of the setters that call it: a null request is refused, and so is one in
    // execution, because its fields then belong to the engine, which may be reading them on
    // another thread.
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return executing(request) ? TARN_RESULT{TARN_E_BUSY} : TARN_RESULT{TARN_S_OK};
}

TARN_RESULT set_route(TARN_ENV* env, void* context, TARN_SLAVE_MEMORY_REQUEST* request,
                      TARN_ROUTE* route)
{
    State* state = state_of(context);
    // The connection is tested before the request, so without a connection even a null request
    // yields the not-connected result.
    if (state != nullptr && TARN_FAILED(connected(env))) {
        return TARN_E_NOT_CONNECTED;
    }
    const TARN_RESULT result = settable(request);
    if (TARN_SUCCEEDED(result)) {
        request->route = route;
    }
    return result;
}

TARN_RESULT set_timeout(TARN_ENV*, void*, TARN_SLAVE_MEMORY_REQUEST* request, std::uint32_t low,
                        std::uint32_t high)
{
    const TARN_RESULT result = settable(request);
    if (TARN_SUCCEEDED(result)) {
        // The 64-bit time arrives in two halves. The widening before the shift matters, as a
        // 32-bit value cannot be shifted by 32. Example: high 1 and low 500 give 4294967296 + 500
        // = 4294967796 ns, about 4.29 s.
        request->timeout = std::uint64_t{high} << 32 | low;
    }
    return result;
}

TARN_RESULT set_retries(TARN_ENV*, void*, TARN_SLAVE_MEMORY_REQUEST* request, std::uint32_t retries)
{
    const TARN_RESULT result = settable(request);
    if (TARN_SUCCEEDED(result)) {
        request->retries = retries;
    }
    return result;
}

TARN_RESULT set_requires(TARN_ENV*, void*, TARN_SLAVE_MEMORY_REQUEST* request, std::uint8_t ready,
                         std::uint8_t in_list)
{
    TARN_RESULT result = settable(request);
    // The two conditions exclude each other. A refused pair leaves the earlier settings as they
    // were; to switch from one to the other, pass both values in one call.
    if (TARN_SUCCEEDED(result) && ready != 0 && in_list != 0) {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    if (TARN_SUCCEEDED(result)) {
        // Any nonzero value is stored as 1: ready 5 with in_list 0 becomes 1 and 0.
        request->requires_ready = ready != 0 ? 1 : 0;
        request->in_list = in_list != 0 ? 1 : 0;
    }
    return result;
}

TARN_RESULT set_flags(TARN_ENV*, void*, TARN_SLAVE_MEMORY_REQUEST* request, std::uint32_t flags)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    request->flags = flags;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Executing

// A new asynchronous request on the queue (null in the master environment: a private one) for
// the request's completion; the one of an earlier execution goes.
TARN_RESULT bind(TARN_ENV* env, TARN_SLAVE_MEMORY_REQUEST* request, TARN_SYNC_QUEUE* queue)
{
    // Comes first because it can fail; the fields below are then left as the last execution had
    // them.
    const TARN_RESULT result = requestkit::bind_completion(env, request, queue, nullptr, 0);
    if (TARN_FAILED(result)) {
        return result;
    }
    // A request can be executed again and again, so what the last run left behind has to go: a
    // deadline still marked as set would be taken for the new one, old failures would count
    // against the resend limit, and stale links would tie the request to a former group.
    request->deadline = 0;
    request->deadline_set = 0;
    request->waits_ready = 0;
    request->failures = 0;
    request->previous = nullptr;
    request->next = nullptr;
    request->member = nullptr;
    request->last_member = nullptr;
    // Relaxed order is enough, since the request is still with its owner and nothing is published
    // by this store; the hand-over to the engine comes later, in flush.
    status_word(request).store(TARN_S_PENDING, std::memory_order_relaxed);
    return TARN_S_OK;
}

// Ends a request that never reached the engine, and the members of its group.
void fail_group(TARN_ENV* env, TARN_SLAVE_MEMORY_REQUEST* head, TARN_RESULT result)
{
    for (TARN_SLAVE_MEMORY_REQUEST* request = head; request != nullptr;) {
        // Read before the request is ended: once its final status is stored the owner may destroy
        // or execute it again, and its links can no longer be relied on.
        TARN_SLAVE_MEMORY_REQUEST* member = request->member;
        request->member = nullptr;
        request->last_member = nullptr;
        // The completion goes first and the status last, in the same order as the engine keeps.
        // The release store makes all earlier writes visible to a thread that reads the final
        // status with acquire order, and nothing here touches the request after it.
        asyncreq_complete(env, request->completion, result);
        status_word(request).store(result, std::memory_order_release);
        request = member;
    }
}

// Posts the pending list (its heads, each with its group) to the engine. A list the engine cannot
// be given ends at once.
void flush(TARN_ENV* env, State* state)
{
    // The list is taken off the state before it is posted, because from the post on it belongs to
    // the engine. The hold flag is cleared even if nothing is pending, so a group without requests
    // ends properly too.
    TARN_SLAVE_MEMORY_REQUEST* heads = state->pending_head;
    state->pending_head = nullptr;
    state->pending_tail = nullptr;
    state->hold = 0;
    if (heads == nullptr) {
        return;
    }
    // The argument is the first head alone; the others hang on it by next, and the members of each
    // group by member.
    const TARN_RESULT posted =
        service_call(env, SVC_TASK_POST, &kAdmitDesc, reinterpret_cast<std::uintptr_t>(heads),
                     TARN_EXECUTOR_WORK);
    if (TARN_FAILED(posted)) {
        while (heads != nullptr) {
            // fail_group gives the head back to its owner, so the way to the next head must be
            // saved first. With heads A (member B) and C, the first round ends A and B, the second
            // C, all with the result of the failed post.
            TARN_SLAVE_MEMORY_REQUEST* next = heads->next;
            heads->next = nullptr;
            heads->previous = nullptr;
            fail_group(env, heads, posted);
            heads = next;
        }
    }
}

// While the hold flag is set a request joins the group of the last head; otherwise it is a head
// of its own, handed over at once.
void submit(TARN_ENV* env, State* state, TARN_SLAVE_MEMORY_REQUEST* request)
{
    // With the hold flag set, the first request finds no head and becomes one, staying in the
    // list. Example with A, B, C: A becomes the head; B gives A.member = B and A.last_member = B;
    // C finds the tail B and gives B.member = C and A.last_member = C. The later flush posts A
    // with both behind it.
    TARN_SLAVE_MEMORY_REQUEST* last = state->pending_tail;
    if (state->hold != 0 && last != nullptr) {
        // A head without members has no last_member and is itself the end of its group. Keeping
        // the end in the head spares a walk along the group for each new member.
        TARN_SLAVE_MEMORY_REQUEST* tail = last->last_member != nullptr ? last->last_member : last;
        tail->member = request;
        last->last_member = request;
        return;
    }
    // Links a new head behind the last one, or makes it the start of an empty list.
    request->previous = last;
    (last != nullptr ? last->next : state->pending_head) = request;
    state->pending_tail = request;
    // After this call the request may already be running on the work executor or have ended, so
    // the callers must have everything set up before they submit.
    if (state->hold == 0) {
        flush(env, state);
    }
}

TARN_RESULT start_execution(TARN_ENV* env, State* state, TARN_SLAVE_MEMORY_REQUEST* request,
                            TARN_SYNC_QUEUE* queue)
{
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // Tested before bind, so that without a connection the completion and result of an earlier
    // execution stay untouched.
    if (TARN_FAILED(connected(env))) {
        return TARN_E_NOT_CONNECTED;
    }
    // A finished request whose completion has not been taken counts as busy as well, because bind
    // would replace that completion while its user still relies on it.
    if (executing(request) || !completion_taken(request)) {
        return TARN_E_BUSY;
    }
    return bind(env, request, queue);
}

TARN_RESULT execute_request(TARN_ENV* env, void* context, TARN_SLAVE_MEMORY_REQUEST* request,
                            TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** completion)
{
    if (request == nullptr || completion == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    State* state = state_of(context);
    const TARN_RESULT bound = start_execution(env, state, request, queue);
    if (TARN_FAILED(bound)) {
        return bound;
    }
    // The completion is given to the caller before submit, since the request may be over by the
    // time submit returns. A failed post is not returned from here either: the call succeeds and
    // the error arrives through the completion.
    request->notify_queue = 0;
    *completion = request->completion;
    submit(env, state, request);
    return TARN_S_OK;
}

TARN_RESULT execute_api(TARN_ENV* env, void* context, TARN_SLAVE_MEMORY_REQUEST* request,
                        TARN_SYNC_QUEUE* queue)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // No queue means that the caller wants to block until the request is done. The two tests apply
    // to that case alone; with a queue the call may come from any thread.
    if (queue == nullptr) {
        // Nothing else would run the master's work while this thread waited.
        if (taskqueue_is_polled()) {
            return TARN_E_NOT_IMPLEMENTED;
        }
        // A thread that runs an executor's tasks must not block here, since the tasks that it
        // would have to run meanwhile would stand still.
        if (task_current_executor() != nullptr) {
            return TARN_E_NOT_PERMITTED;
        }
    }
    State* state = state_of(context);
    const TARN_RESULT bound = start_execution(env, state, request, queue);
    if (TARN_FAILED(bound)) {
        return bound;
    }
    // Tells the report to use the request's handle as its word; the wait below expects exactly
    // that word.
    request->notify_queue = 1;
    // The report must hang on the completion before submit, because the request can end, by a
    // failed post for instance, before submit returns.
    const TARN_RESULT added = service_call(env, SVC_ASYNCREQ_ADD_TASK, request->completion,
                                           &kNotifyDesc, reinterpret_cast<std::uintptr_t>(request));
    if (TARN_FAILED(added)) {
        // Nothing has been submitted yet, so the binding can simply be undone and the caller gets
        // the error directly.
        unbind(env, request);
        return added;
    }
    submit(env, state, request);
    // The caller's queue will bring the result later; pending says that the request was accepted,
    // not how it ended.
    if (queue != nullptr) {
        return TARN_S_PENDING;
    }
    // The request's own queue, run here until its completion has reported the request.
    return service_call(env, SVC_SYNCQUEUE_WAIT, request->queue, kForever,
                        static_cast<std::uintptr_t>(request->handle),
                        static_cast<std::uint32_t*>(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Results and data

TARN_RESULT get_data(TARN_ENV*, void*, TARN_SLAVE_MEMORY_REQUEST* request, void* buffer,
                     std::uint32_t* length)
{
    if (request == nullptr || buffer == nullptr || length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // On entry length is the room in the buffer, on return the number of bytes written.
    if (*length == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (is_write(request)) {
        return TARN_E_INVALID_COMMAND_TYPE;
    }
    // Until the request has completed, the engine may still be writing the data and the working
    // counter.
    if (executing(request)) {
        return TARN_E_BUSY;
    }
    if (request->command == kBrd) {
        if (*length < kCountLength) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        // Low byte first, whatever the byte order of the machine: a counter of 0x0103 is stored as
        // 03 01.
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        bytes[0] = static_cast<std::uint8_t>(request->wkc);
        bytes[1] = static_cast<std::uint8_t>(request->wkc >> 8);
        *length = kCountLength;
        return TARN_S_OK;
    }
    // The smaller of the two lengths is copied, and a cut is reported by a success code of its
    // own. For a request of 10 bytes, room for 4 gives 4 bytes and the limit code, room for 16
    // gives 10 bytes, length 10 and plain success.
    const bool shorter = *length < request->length;
    const std::uint32_t count = shorter ? *length : request->length;
    std::memcpy(buffer, request->buffer, count);
    *length = count;
    return shorter ? TARN_S_BUFFER_LIMIT : TARN_S_OK;
}

} // namespace

// ---------------------------------------------------------------------------------------------

State* state_of(void* context)
{
    // A null context stays null, so the callers that need a state have to test for it.
    return static_cast<State*>(context);
}

bool is_read(const TARN_SLAVE_MEMORY_REQUEST* request)
{
    // The broadcast of a count request is neither a read nor a write by these two tests, so code
    // that tells the commands apart has to handle kBrd separately.
    return request->command == kAprd || request->command == kFprd;
}

bool is_write(const TARN_SLAVE_MEMORY_REQUEST* request)
{
    return request->command == kApwr || request->command == kFpwr;
}

} // namespace tarn::slavememory

TARN_RESULT slavememory_module_entry(TARN_ENV* env, void*)
{
    // The table goes in first, and the remote forms are recorded only if that succeeded; the first
    // failure is what the module's entry returns.
    TARN_RESULT result =
        registrar_record_table(env, TARN_MODULE_SLAVEMEMORY, tarn::slavememory::kRegistrations,
                               std::size(tarn::slavememory::kRegistrations));
    if (TARN_SUCCEEDED(result)) {
        result = tarn::slavememory::remote_record(env);
    }
    return result;
}
