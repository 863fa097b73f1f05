// Master-command module (module 0x4C): command objects that each hold one EtherCAT datagram the
// application built, grouped into frames and handed to the frame scheduler as command lists.
//
// Everything here runs under the master lock in the caller's thread, or as the completion task on
// the queue of a send, which a pass of the sync queue runs under the same lock. The objects are
// elements of a pool per master and API handles of kind 15 registered with the master
// environment. The registry's services take only its own leaf lock and nobody pins a command's
// entry, so registering and unregistering here, inside the master lock, cannot wait on a thread
// that waits for that lock.
//
// Every command of a frame carries its own busy mark and its own copy of the frame's outcome,
// set when the frame leaves and when it has finished: a command never reads another object for
// its state, so destroying the first command of a frame after it returned leaves the others'
// results intact.
#include "master/commands/mastercommand.h"

#include "base/byteorder.h"
#include "base/deadline.h"
#include "base/ethercat_wire.h"
#include "core/handles/handles_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/pool/pool.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/threads/threads_services.h"
#include "transport/commands/commands_services.h"
#include "transport/router/router_services.h"

#include <atomic>
#include <cstring>
#include <iterator>

namespace {

// How long a blocking send looks for its answers before it sleeps: about one round trip through
// an adapter and a short segment. A send looks only while the last one took no longer, so that
// sends that wait for the cycle (with "scheduler.oncepercycle" 1) or for a long segment sleep at
// once.
constexpr std::uint64_t kLookBeforeSleepNs = 60000;

struct TARN_MASTER_COMMAND {
    std::uint32_t flags;
    std::uint16_t data_length;
    std::uint8_t wkc_written;
    std::uint8_t first_of_frame;
    std::uint8_t last_of_frame;
    std::uint8_t busy;    // its frame is queued or on the way
    std::uint8_t queued;  // first of a frame: its transfer went to the scheduler
    std::uint8_t in_send; // named by the array of the send being checked
    std::uint8_t sent_header[tarn::base::DATAGRAM_HEADER_SIZE];
    std::uint8_t answered_header[tarn::base::DATAGRAM_HEADER_SIZE];
    std::uint16_t sent_wkc;
    std::uint16_t answered_wkc;
    std::uint8_t* sent_data;
    std::uint8_t* receive_data; // only with TARN_MCMD_FLAG_RECEIVE_BUFFER
    TARN_MASTER_COMMAND* frame_leader;
    TARN_MASTER_COMMAND* next_in_frame;
    TARN_COMMAND* scheduler_command;
    TARN_COMMAND_LIST* list;        // held by a frame's first command
    TARN_SYNC_QUEUE* sending_queue; // of the last send
    TARN_ASYNC_REQUEST* transfer;   // held by a frame's first command while it is busy
    TARN_RESULT transfer_result;    // the outcome of the frame it travelled in last
    TARN_HANDLE handle;
};

struct MasterCommandState {
    TARN_ENV* env;
    TARN_ELEMENT_POOL* pool;
    // How long the last blocking send waited for its answers. Sends of several threads read and
    // write it without a lock (through atomic_ref): it only decides whether the next one looks
    // before it sleeps.
    std::uint64_t round_trip_ns;
};

TARN_RESULT mcmd_state_init(TARN_ENV* master, TARN_ENV_KIND_MASK, void* state);
void mcmd_state_fini(TARN_ENV* master, void* state);
TARN_RESULT mcmd_on_open(TARN_ENV* env, void* context);
TARN_RESULT mcmd_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT mcmd_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT mcmd_create(TARN_ENV* env, void* context, std::uint32_t address, std::uint8_t type,
                        std::uint16_t length, std::uint32_t flags, TARN_HANDLE* out);
TARN_RESULT mcmd_destroy(TARN_ENV* env, void* context, TARN_HANDLE handle);
TARN_RESULT mcmd_get_data(TARN_ENV* env, void* context, TARN_HANDLE handle, void* buffer,
                          std::uint32_t* length, std::uint32_t selector);
TARN_RESULT mcmd_set_data(TARN_ENV* env, void* context, TARN_HANDLE handle, const void* source,
                          std::uint32_t length, std::uint32_t selector);
TARN_RESULT mcmd_send(TARN_ENV* env, void* context, const TARN_HANDLE* handles,
                      std::uint16_t count);
TARN_RESULT mcmd_get_result(TARN_ENV* env, void* context, TARN_HANDLE handle, TARN_RESULT* out);
TARN_RESULT mcmd_transfer_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT mcmd_send_async(TARN_ENV* env, void* context, const TARN_HANDLE* handles,
                            std::uint16_t count, TARN_HANDLE queue);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<MasterCommandState>(TARN_ENV_KIND_MASTER, mcmd_state_init, mcmd_state_fini),
    registrar_hook<SVC_MASTER_EVT_OPEN, mcmd_on_open>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, mcmd_on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, mcmd_on_env_destroyed>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTERCOMMAND_CREATE, mcmd_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTERCOMMAND_DESTROY, mcmd_destroy>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTERCOMMAND_GET_DATA, mcmd_get_data>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTERCOMMAND_SET_DATA, mcmd_set_data>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTERCOMMAND_SEND, mcmd_send>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTERCOMMAND_GET_RESULT, mcmd_get_result>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTERCOMMAND_TRANSFER_DONE, mcmd_transfer_done>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTERCOMMAND_SEND_ASYNC, mcmd_send_async>(TARN_ENV_KIND_MASTER),
};

constexpr std::uint8_t kLastCommandType = 13; // ARMW
constexpr std::uint32_t kFrameHeaderBytes = tarn::base::FRAME_HEADER_SIZE;
constexpr std::uint32_t kMaxFrameBytes = 1514;
constexpr std::uint32_t kPolledPlatform = 3;

constexpr TARN_TASK_DESC kTransferDone = {0xFFFF0000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_MASTERCOMMAND_TRANSFER_DONE.id};

MasterCommandState* state_of(void* context)
{
    return static_cast<MasterCommandState*>(context);
}

// The command object of a handle registered by this master; 0x8047 for one of another master.
TARN_RESULT resolve(TARN_ENV* env, TARN_HANDLE handle, TARN_MASTER_COMMAND** command)
{
    void* object = nullptr;
    void* record = nullptr;
    const TARN_RESULT result =
        service_call(env, SVC_HANDLE_LOOKUP_EX, handle, TARN_HANDLE_KIND_MASTER_COMMAND, &object,
                     static_cast<std::uint32_t*>(nullptr), &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (object != env || record == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    *command = static_cast<TARN_MASTER_COMMAND*>(record);
    return TARN_S_OK;
}

// As resolve, for a command whose frame is not on the way (0x803F while it is).
TARN_RESULT resolve_idle(TARN_ENV* env, TARN_HANDLE handle, TARN_MASTER_COMMAND** command)
{
    const TARN_RESULT result = resolve(env, handle, command);
    if (TARN_FAILED(result)) {
        return result;
    }
    return (*command)->busy != 0 ? TARN_E_BUSY : TARN_S_OK;
}

// Frees what the object holds and returns it to the pool. The scheduler's objects go back only
// while the scheduler still serves this environment (not from the environment's destruction).
void release(TARN_ENV* env, MasterCommandState* state, TARN_MASTER_COMMAND* command,
             bool scheduler_too)
{
    if (scheduler_too) {
        if (command->list != nullptr) {
            service_call(env, SVC_SCHEDULER_LIST_FREE, command->list);
        }
        if (command->scheduler_command != nullptr) {
            service_call(env, SVC_SCHEDULER_COMMAND_FREE, command->scheduler_command);
        }
    }
    env_free(env, command->sent_data);
    env_free(env, command->receive_data);
    if (command->handle != 0) {
        service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(command),
                     TARN_HANDLE_KIND_MASTER_COMMAND);
    }
    elempool_put(env, state->pool, command);
}

// Calls visit(command) for every object of the pool in use.
template <typename Visit> void each_command(MasterCommandState* state, Visit visit)
{
    TARN_ELEMENT_HEADER* ring = &state->pool->in_use;
    for (TARN_ELEMENT_HEADER* at = ring->next; at != ring;) {
        TARN_ELEMENT_HEADER* next = at->next;
        visit(reinterpret_cast<TARN_MASTER_COMMAND*>(reinterpret_cast<std::uint8_t*>(at) +
                                                     TARN_ELEMENT_HEADER_SIZE));
        at = next;
    }
}

// ---- life cycle --------------------------------------------------------------------------------

TARN_RESULT mcmd_state_init(TARN_ENV* master, TARN_ENV_KIND_MASK, void* block)
{
    auto* state = static_cast<MasterCommandState*>(block);
    state->env = master;
    const TARN_RESULT result = elempool_create(master, &state->pool, TARN_ELEMENT_POOL_NO_LIMIT,
                                               sizeof(TARN_MASTER_COMMAND), 0);
    if (TARN_FAILED(result) && state->pool != nullptr) {
        elempool_destroy(master, &state->pool);
    }
    return result;
}

void mcmd_state_fini(TARN_ENV* master, void* block)
{
    auto* state = static_cast<MasterCommandState*>(block);
    if (state->pool != nullptr) {
        elempool_destroy(master, &state->pool);
    }
}

// On the polled platform no thread of the library could answer a blocking send that the
// application makes from the thread that runs the tasks: only the asynchronous send remains.
TARN_RESULT mcmd_on_open(TARN_ENV* env, void* context)
{
    std::uint32_t kind = 0;
    if (TARN_SUCCEEDED(service_call_upward(env, SVC_THREADS_GET_PLATFORM_KIND, &kind)) &&
        kind == kPolledPlatform) {
        env_unregister_handler(env, SVC_MASTERCOMMAND_SEND, mcmd_send, context);
    }
    return TARN_S_OK;
}

TARN_RESULT mcmd_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    MasterCommandState* state = state_of(context);
    if (state == nullptr || state->pool == nullptr) {
        return TARN_S_OK;
    }
    each_command(state, [env](TARN_MASTER_COMMAND* command) {
        if (command->transfer != nullptr && command->queued != 0) {
            service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, command->transfer, TARN_E_ABORTED);
        }
    });
    return TARN_S_OK;
}

TARN_RESULT mcmd_on_env_destroyed(TARN_ENV* env, void* context)
{
    MasterCommandState* state = state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    if (state->pool != nullptr) {
        // The scheduler frees its commands, lists and transfers with its own state. The pool
        // goes with the module's state.
        each_command(state, [env, state](TARN_MASTER_COMMAND* command) {
            release(env, state, command, false);
        });
    }
    return TARN_S_OK;
}

// ---- objects -----------------------------------------------------------------------------------

void build_sent_header(TARN_MASTER_COMMAND* command, std::uint8_t type, std::uint32_t address)
{
    tarn::base::write_datagram_header(command->sent_header, type, address, command->data_length,
                                      (command->flags & TARN_MCMD_FLAG_FRAME_END) == 0);
    command->sent_header[tarn::base::DATAGRAM_INDEX_OFFSET] = 0;
}

TARN_RESULT mcmd_create(TARN_ENV* env, void* context, std::uint32_t address, std::uint8_t type,
                        std::uint16_t length, std::uint32_t flags, TARN_HANDLE* out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (type > kLastCommandType || length == 0 || length > tarn::base::DATAGRAM_MAX_DATA) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    MasterCommandState* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    void* element = nullptr;
    TARN_RESULT result = elempool_get(env, state->pool, &element, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* command = static_cast<TARN_MASTER_COMMAND*>(element);
    std::memset(command, 0, sizeof(*command));
    result = service_call(env, SVC_SCHEDULER_COMMAND_CREATE, address, TARN_COMMAND_TYPE{type},
                          std::uint32_t{length}, &command->scheduler_command);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_HANDLE_REGISTER, static_cast<void*>(command),
                              TARN_HANDLE_KIND_MASTER_COMMAND, static_cast<void*>(env), 0u,
                              &command->handle);
    }
    if (TARN_FAILED(result)) {
        command->handle = 0;
        release(env, state, command, true);
        return result;
    }
    command->data_length = length;
    command->flags = flags;
    build_sent_header(command, type, address);
    command->sent_data = static_cast<std::uint8_t*>(env_alloc_zeroed(env, length));
    if ((flags & TARN_MCMD_FLAG_RECEIVE_BUFFER) != 0) {
        command->receive_data = static_cast<std::uint8_t*>(env_alloc_zeroed(env, length));
    }
    if (command->sent_data == nullptr ||
        ((flags & TARN_MCMD_FLAG_RECEIVE_BUFFER) != 0 && command->receive_data == nullptr)) {
        release(env, state, command, true);
        return TARN_E_NO_MEMORY;
    }
    TARN_COMMAND* scheduled = command->scheduler_command;
    service_call(env, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, scheduled,
                 static_cast<const std::uint8_t*>(command->sent_data));
    service_call(env, SVC_SCHEDULER_COMMAND_SET_HEADER_BUFFER, scheduled, command->answered_header);
    service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, scheduled, command->receive_data);
    service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, scheduled, &command->answered_wkc);
    *out = command->handle;
    return TARN_S_OK;
}

TARN_RESULT mcmd_destroy(TARN_ENV* env, void* context, TARN_HANDLE handle)
{
    MasterCommandState* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    TARN_MASTER_COMMAND* command = nullptr;
    const TARN_RESULT result = resolve_idle(env, handle, &command);
    if (TARN_FAILED(result)) {
        return result;
    }
    release(env, state, command, true);
    return TARN_S_OK;
}

// The part a selector names: its bytes and size; 0x8002 for anything but one side and one part,
// and for the answered data of a command that keeps none.
TARN_RESULT part_of(TARN_MASTER_COMMAND* command, std::uint32_t selector, std::uint8_t** bytes,
                    std::uint32_t* size, std::uint16_t** wkc)
{
    const std::uint32_t side = selector & 0x3u;
    const std::uint32_t part = selector & ~0x3u;
    if (side != TARN_MCMD_RECEIVED && side != TARN_MCMD_SENT) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const bool sent = side == TARN_MCMD_SENT;
    *wkc = nullptr;
    switch (part) {
    case TARN_MCMD_HEADER:
        *bytes = sent ? command->sent_header : command->answered_header;
        *size = tarn::base::DATAGRAM_HEADER_SIZE;
        return TARN_S_OK;
    case TARN_MCMD_DATA:
        *bytes = sent ? command->sent_data : command->receive_data;
        *size = command->data_length;
        return *bytes != nullptr ? TARN_S_OK : TARN_E_INVALID_ARGUMENTS;
    case TARN_MCMD_WKC:
        *wkc = sent ? &command->sent_wkc : &command->answered_wkc;
        *bytes = nullptr;
        *size = tarn::base::WORKING_COUNTER_SIZE;
        return TARN_S_OK;
    default:
        return TARN_E_INVALID_ARGUMENTS;
    }
}

TARN_RESULT mcmd_get_data(TARN_ENV* env, void*, TARN_HANDLE handle, void* buffer,
                          std::uint32_t* length, std::uint32_t selector)
{
    if (length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_MASTER_COMMAND* command = nullptr;
    TARN_RESULT result = resolve(env, handle, &command);
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((selector & 0x3u) == TARN_MCMD_RECEIVED && command->busy != 0) {
        return TARN_E_BUSY;
    }
    std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    std::uint16_t* wkc = nullptr;
    result = part_of(command, selector, &bytes, &size, &wkc);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (buffer != nullptr && size != 0) {
        if (*length < size) {
            *length = size;
            return TARN_E_BUFFER_LIMIT;
        }
        if (wkc != nullptr) {
            tarn::base::store_u16(static_cast<std::uint8_t*>(buffer), *wkc);
        } else {
            std::memcpy(buffer, bytes, size);
        }
    }
    *length = size;
    return TARN_S_OK;
}

TARN_RESULT mcmd_set_data(TARN_ENV* env, void*, TARN_HANDLE handle, const void* source,
                          std::uint32_t length, std::uint32_t selector)
{
    if (source == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (length == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_MASTER_COMMAND* command = nullptr;
    TARN_RESULT result = resolve_idle(env, handle, &command);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    std::uint16_t* wkc = nullptr;
    result = part_of(command, selector, &bytes, &size, &wkc);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (length > size) {
        return TARN_E_BUFFER_LIMIT;
    }
    if (wkc != nullptr) {
        std::uint8_t field[tarn::base::WORKING_COUNTER_SIZE];
        tarn::base::store_u16(field, *wkc);
        std::memcpy(field, source, length);
        *wkc = tarn::base::load_u16(field);
        command->wkc_written = 1;
    } else {
        std::memcpy(bytes, source, length);
    }
    return TARN_S_OK;
}

TARN_RESULT mcmd_get_result(TARN_ENV* env, void*, TARN_HANDLE handle, TARN_RESULT* out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_MASTER_COMMAND* command = nullptr;
    const TARN_RESULT result = resolve_idle(env, handle, &command);
    if (TARN_FAILED(result)) {
        return result;
    }
    *out = command->transfer_result;
    return TARN_S_OK;
}

// ---- sending -----------------------------------------------------------------------------------

// Resolves every handle of the array into commands; 0x8002 for a command named twice, which
// would have to travel in two frames at once.
TARN_RESULT resolve_all(TARN_ENV* env, const TARN_HANDLE* handles, std::uint16_t count,
                        TARN_MASTER_COMMAND** commands)
{
    TARN_RESULT result = TARN_S_OK;
    std::uint16_t resolved = 0;
    for (; resolved < count; ++resolved) {
        result = resolve(env, handles[resolved], &commands[resolved]);
        if (TARN_FAILED(result)) {
            break;
        }
        if (commands[resolved]->in_send != 0) {
            result = TARN_E_INVALID_ARGUMENTS;
            break;
        }
        commands[resolved]->in_send = 1;
    }
    for (std::uint16_t i = 0; i < resolved; ++i) {
        commands[i]->in_send = 0;
    }
    return result;
}

// Marks the frames of the array from the last command to the first and checks every frame
// against the wire's 1514 bytes and the scheduler's own maximum, before anything is queued.
TARN_RESULT group_frames(TARN_ENV* env, TARN_MASTER_COMMAND** commands, std::uint16_t count)
{
    std::uint32_t limit = kMaxFrameBytes;
    std::uint32_t scheduler_limit = 0;
    if (TARN_SUCCEEDED(service_call(env, SVC_SCHEDULER_GET_FRAME_LIMITS, &scheduler_limit,
                                    static_cast<std::uint32_t*>(nullptr))) &&
        scheduler_limit != 0 && scheduler_limit < limit) {
        limit = scheduler_limit;
    }
    commands[count - 1]->flags |= TARN_MCMD_FLAG_FRAME_END;
    std::uint32_t frame_size = kFrameHeaderBytes;
    for (std::uint32_t i = count; i-- > 0;) {
        TARN_MASTER_COMMAND* command = commands[i];
        command->first_of_frame = 0;
        command->last_of_frame = 0;
        if ((command->flags & TARN_MCMD_FLAG_FRAME_END) != 0) {
            command->last_of_frame = 1;
            if (i + 1 < count) {
                commands[i + 1]->first_of_frame = 1;
            }
            frame_size = kFrameHeaderBytes;
        }
        if (command->busy != 0) {
            return TARN_E_BUSY;
        }
        if (command->data_length > tarn::base::DATAGRAM_MAX_DATA) {
            return TARN_E_COMMAND_LENGTH;
        }
        frame_size +=
            static_cast<std::uint32_t>(tarn::base::DATAGRAM_OVERHEAD) + command->data_length;
        if (frame_size > limit) {
            return TARN_E_FRAME_TOO_LONG;
        }
    }
    commands[0]->first_of_frame = 1;
    return TARN_S_OK;
}

// The frame carries the sent header's command and address as the caller left them; the
// scheduler lays out the rest: the index byte is the router's frame number, Len the data length
// the frame holds, M whether another datagram of this frame follows, and IRQ 0. The sent header
// is brought in line with Len and M, so that it shows what goes on the wire: a header built
// without the frame-end flag said "more" also where its command ends a frame.
void lay_out_headers(TARN_MASTER_COMMAND** commands, std::uint16_t count)
{
    for (std::uint16_t i = 0; i < count; ++i) {
        TARN_MASTER_COMMAND* command = commands[i];
        std::uint8_t* field = command->sent_header + tarn::base::DATAGRAM_LENGTH_OFFSET;
        const auto kept = static_cast<std::uint16_t>(
            tarn::base::load_u16(field) &
            ~(tarn::base::DATAGRAM_LENGTH_MASK | tarn::base::DATAGRAM_MORE_FOLLOWS));
        tarn::base::store_u16(
            field, static_cast<std::uint16_t>(
                       kept | command->data_length |
                       (command->last_of_frame != 0 ? 0 : tarn::base::DATAGRAM_MORE_FOLLOWS)));
    }
}

// Takes back a send that failed while its frames were made: transfers that never reached the
// scheduler are freed, queued ones aborted with the error (they report through the queue as
// every finished frame does).
void undo_send(TARN_ENV* env, TARN_MASTER_COMMAND** commands, std::uint16_t count,
               TARN_RESULT error)
{
    for (std::uint16_t i = 0; i < count; ++i) {
        TARN_MASTER_COMMAND* command = commands[i];
        if (command->transfer != nullptr && command->queued != 0) {
            service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, command->transfer, error);
            continue;
        }
        if (command->transfer != nullptr) {
            service_call(env, SVC_SCHEDULER_TRANSFER_FREE, command->transfer);
            command->transfer = nullptr;
        }
        if (command->list != nullptr) {
            service_call(env, SVC_SCHEDULER_LIST_FREE, command->list);
            command->list = nullptr;
        }
    }
    // Whatever is not part of a frame still queued is not busy.
    for (std::uint16_t i = 0; i < count; ++i) {
        TARN_MASTER_COMMAND* leader = commands[i]->frame_leader;
        if (leader == nullptr || leader->transfer == nullptr) {
            commands[i]->busy = 0;
            commands[i]->frame_leader = nullptr;
            commands[i]->next_in_frame = nullptr;
        }
    }
}

TARN_RESULT send_core(TARN_ENV* env, TARN_MASTER_COMMAND** commands, std::uint16_t count,
                      TARN_SYNC_QUEUE* queue)
{
    TARN_RESULT result = group_frames(env, commands, count);
    if (TARN_FAILED(result)) {
        return result;
    }
    lay_out_headers(commands, count);
    for (std::uint16_t i = 0; i < count; ++i) {
        if (commands[i]->list != nullptr) {
            service_call(env, SVC_SCHEDULER_LIST_FREE, commands[i]->list);
            commands[i]->list = nullptr;
        }
        commands[i]->frame_leader = nullptr;
        commands[i]->next_in_frame = nullptr;
        commands[i]->queued = 0;
    }
    TARN_MASTER_COMMAND* leader = nullptr;
    TARN_MASTER_COMMAND* previous = nullptr;
    for (std::uint16_t i = 0; i < count && TARN_SUCCEEDED(result); ++i) {
        TARN_MASTER_COMMAND* command = commands[i];
        if (leader == nullptr) {
            TARN_SYNC_QUEUE* on = queue;
            result = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE_EX, &on, &command->transfer);
            if (TARN_SUCCEEDED(result)) {
                result = service_call(env, SVC_ASYNCREQ_ADD_TASK, command->transfer, &kTransferDone,
                                      reinterpret_cast<std::uintptr_t>(command));
            }
            if (TARN_SUCCEEDED(result)) {
                result = service_call(env, SVC_SCHEDULER_LIST_CREATE, &command->list);
            }
            if (TARN_FAILED(result)) {
                break;
            }
            leader = command;
            previous = nullptr;
        }
        // The frame takes command and address from the sent header as it stands now.
        result = service_call(
            env, SVC_SCHEDULER_COMMAND_INIT, command->scheduler_command,
            tarn::base::load_u32(command->sent_header + tarn::base::DATAGRAM_ADDRESS_OFFSET),
            TARN_COMMAND_TYPE{command->sent_header[tarn::base::DATAGRAM_CMD_OFFSET]},
            std::uint32_t{command->data_length});
        if (TARN_SUCCEEDED(result)) {
            result =
                service_call(env, SVC_SCHEDULER_LIST_ADD, leader->list, command->scheduler_command);
        }
        if (TARN_FAILED(result)) {
            break;
        }
        command->frame_leader = leader;
        command->busy = 1;
        if (previous != nullptr) {
            previous->next_in_frame = command;
        }
        previous = command;
        if (command->last_of_frame != 0) {
            leader = nullptr;
        }
    }
    if (TARN_FAILED(result)) {
        undo_send(env, commands, count, result);
        return result;
    }
    service_call(env, SVC_SCHEDULER_HOLD);
    for (std::uint16_t i = 0; i < count && TARN_SUCCEEDED(result); ++i) {
        TARN_MASTER_COMMAND* command = commands[i];
        if (command->list == nullptr) {
            continue;
        }
        command->sending_queue = queue;
        TARN_SYNC_QUEUE* on = queue;
        result = service_call(env, SVC_SCHEDULER_QUEUE_CHECKED_EX,
                              static_cast<void*>(command->list), &on, &command->transfer);
        if (TARN_SUCCEEDED(result)) {
            command->queued = 1;
        }
    }
    if (TARN_FAILED(result)) {
        undo_send(env, commands, count, result);
    }
    service_call(env, SVC_SCHEDULER_RELEASE);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

// The resolved commands of a send, from the environment's heap.
class CommandArray {
public:
    CommandArray(TARN_ENV* env, std::uint16_t count)
        : env_(env), commands_(static_cast<TARN_MASTER_COMMAND**>(
                         env_alloc_zeroed(env, sizeof(TARN_MASTER_COMMAND*) * count)))
    {
    }
    ~CommandArray() { env_free(env_, commands_); }
    CommandArray(const CommandArray&) = delete;
    CommandArray& operator=(const CommandArray&) = delete;
    TARN_MASTER_COMMAND** get() const { return commands_; }

private:
    TARN_ENV* env_;
    TARN_MASTER_COMMAND** commands_;
};

TARN_RESULT mcmd_send(TARN_ENV* env, void* context, const TARN_HANDLE* handles, std::uint16_t count)
{
    if (handles == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const CommandArray commands(env, count);
    if (commands.get() == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    TARN_RESULT result = resolve_all(env, handles, count, commands.get());
    if (TARN_FAILED(result)) {
        return result;
    }
    // Without a channel no frame leaves and no cycle expires one: the wait would never end.
    std::uint32_t channels = 0;
    result = service_call(env, SVC_ROUTER_GET_CHANNEL_COUNT, &channels);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (channels == 0) {
        return TARN_E_NOT_CONNECTED;
    }
    // Asked for at least the capacity of the queues the master keeps once released, so that a
    // blocking send takes its queue from the master's cache and builds no task queue each time.
    const std::uint32_t capacity = 2u * count;
    TARN_SYNC_QUEUE* queue = nullptr;
    result = service_call(env, SVC_SYNCQUEUE_CREATE,
                          capacity < TARN_SYNCQUEUE_CACHE_MIN ? TARN_SYNCQUEUE_CACHE_MIN : capacity,
                          &queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = send_core(env, commands.get(), count, queue);
    // A failed send may leave frames aborted in the scheduler; they finish through the queue too.
    const TARN_RESULT sent = result == TARN_S_PENDING ? TARN_S_OK : result;
    // Only frames of this send finish through this queue; a command refused because another
    // send holds it is not waited for.
    auto in_flight_here = [queue](const TARN_MASTER_COMMAND* command) {
        return command->busy != 0 && command->frame_leader != nullptr &&
               command->frame_leader->sending_queue == queue;
    };
    // A round trip on the wire takes some tens of microseconds. The caller looks at its queue
    // for that long before it sleeps, so that an answer that comes in time costs it no sleep
    // and no wake-up. On the polled platform every pass drives the executors anyway.
    auto* state = static_cast<MasterCommandState*>(context);
    const std::uint64_t began = tarn::base::monotonic_ns();
    const std::uint64_t look_until = began + kLookBeforeSleepNs;
    bool looking =
        !taskqueue_is_polled() &&
        (state == nullptr ||
         std::atomic_ref<std::uint64_t>(state->round_trip_ns).load(std::memory_order_relaxed) <=
             kLookBeforeSleepNs);
    const bool looked = looking;
    for (std::uint16_t i = 0; i < count; ++i) {
        while (in_flight_here(commands.get()[i])) {
            std::uintptr_t word = 0;
            result = service_call(env, SVC_SYNCQUEUE_PROCESS, queue, looking ? 0u : 0xFFFFFFFFu,
                                  &word, static_cast<std::uint32_t*>(nullptr));
            if (looking && result == TARN_E_CALL_TIMEOUT) {
                looking = tarn::base::monotonic_ns() < look_until;
                continue;
            }
            if (TARN_FAILED(result)) {
                service_call(env, SVC_SYNCQUEUE_RELEASE, queue);
                return result;
            }
        }
    }
    if (state != nullptr) {
        // A send that slept measured its wake-up too: it halves the last time instead, so that
        // one slow answer does not keep the later sends from looking for good.
        std::atomic_ref<std::uint64_t> last(state->round_trip_ns);
        last.store(looked ? tarn::base::monotonic_ns() - began
                          : last.load(std::memory_order_relaxed) / 2,
                   std::memory_order_relaxed);
    }
    service_call(env, SVC_SYNCQUEUE_RELEASE, queue);
    return sent;
}

TARN_RESULT mcmd_send_async(TARN_ENV* env, void*, const TARN_HANDLE* handles, std::uint16_t count,
                            TARN_HANDLE queue_handle)
{
    if (handles == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    void* record = nullptr;
    TARN_RESULT result = service_call_upward(
        env, SVC_HANDLE_LOOKUP_EX, queue_handle, TARN_HANDLE_KIND_SYNC_QUEUE,
        static_cast<void**>(nullptr), static_cast<std::uint32_t*>(nullptr), &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (record == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    const CommandArray commands(env, count);
    if (commands.get() == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    result = resolve_all(env, handles, count, commands.get());
    if (TARN_FAILED(result)) {
        return result;
    }
    return send_core(env, commands.get(), count, static_cast<TARN_SYNC_QUEUE*>(record));
}

TARN_RESULT mcmd_transfer_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* leader = reinterpret_cast<TARN_MASTER_COMMAND*>(argument);
    if (leader == nullptr || leader->transfer == nullptr) {
        return TARN_S_OK;
    }
    TARN_RESULT outcome = TARN_S_OK;
    service_call(env, SVC_ASYNCREQ_GET_RESULT, leader->transfer, &outcome);
    service_call(env, SVC_ASYNCREQ_FIRE, leader->transfer);
    leader->transfer = nullptr;
    leader->queued = 0;
    for (TARN_MASTER_COMMAND* member = leader; member != nullptr; member = member->next_in_frame) {
        member->transfer_result = outcome;
        member->busy = 0;
    }
    if (leader->sending_queue != nullptr) {
        service_call(env, SVC_SYNCQUEUE_SET_WORD, leader->sending_queue,
                     static_cast<std::uintptr_t>(leader->handle));
    }
    return TARN_S_OK;
}

} // namespace

TARN_RESULT mastercommand_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_MASTERCOMMAND, kRegistrations,
                                  std::size(kRegistrations));
}
