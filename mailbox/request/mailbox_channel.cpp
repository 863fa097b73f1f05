// Mailbox channels: one CoE or SoE operation per channel for applications that write a request,
// wait for it and read its answer. The channels of a master live in its environment's context of
// the mailbox request module; the protocol modules fill a channel's protocol part when they make
// it and run its operation through the write and read they hand over
// (mailbox_channel_set_protocol). Everything here runs in the master environment under the
// master lock; the operations' ends are reported on the channels' sync queue, inside a wait. A
// channel's operation is an asynchronous request bound to that queue, which the protocol
// completes (asyncreq_complete) when the operation ends.
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "mailbox/request/mailbox_request_internal.h"
#include "master/status/masterstatus_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/pool/pool.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

namespace {

// Declared ahead of their bodies because the registration table below takes these functions as
// template arguments.
TARN_RESULT channel_on_open(TARN_ENV* env, void* context);
TARN_RESULT channel_on_close(TARN_ENV* env, void* context);
TARN_RESULT channel_create(TARN_ENV* env, void* context, std::uint16_t station, std::uint32_t type,
                           TARN_MAILBOX_CHANNEL** channel);
TARN_RESULT channel_set_timeout(TARN_ENV* env, void* context, std::uint32_t id,
                                std::uint32_t timeout);
TARN_RESULT channel_read(TARN_ENV* env, void* context, std::uint32_t id, void* buffer,
                         std::uint32_t length, std::uint32_t* read);
TARN_RESULT channel_write(TARN_ENV* env, void* context, std::uint32_t id, const void* data,
                          std::uint32_t length, std::uint32_t* written);
TARN_RESULT channel_wait(TARN_ENV* env, void* context, std::uint32_t* id, std::uint32_t timeout,
                         TARN_RESULT* result);
TARN_RESULT channel_destroy(TARN_ENV* env, void* context, std::uint32_t id);
TARN_RESULT channel_job_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);

// The table that mailbox_channel_entry records. Each entry is for the master kind of environment;
// open makes the sync queue and close ends running operations and frees the channels.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_MASTER_EVT_OPEN, channel_on_open>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CLOSE, channel_on_close>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_CHANNEL_CREATE, channel_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_CHANNEL_SET_TIMEOUT, channel_set_timeout>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_CHANNEL_READ, channel_read>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_CHANNEL_WRITE, channel_write>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_CHANNEL_WAIT, channel_wait>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_CHANNEL_DESTROY, channel_destroy>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_CHANNEL_JOB_DONE, channel_job_done>(TARN_ENV_KIND_MASTER),
};

// The task that channel_write adds to an operation's request. Its argument is the channel's id,
// not a pointer, so a task that runs after its channel went finds nothing instead of touching a
// returned element.
constexpr TARN_TASK_DESC kJobDoneDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_MAILBOX_CHANNEL_JOB_DONE.id};
// Handed to the queue's processing in place of a caller's time-out of 0, which means no limit in
// channel_wait.
constexpr std::uint32_t kForever = 0xFFFFFFFFu;
// Master status bits the channel operations need: a configuration loaded, the master started.
constexpr std::uint32_t kStatusConfigured = 0x100u;
constexpr std::uint32_t kStatusStarted = 0x400u;

// The protocols' operations, handed over once when the library is loaded.
struct ChannelProtocol {
    // Null until the protocol hands its functions over. A null write makes channel_write fail with
    // TARN_E_NOT_IMPLEMENTED; a null read is skipped by channel_read.
    std::atomic<TarnMailboxChannelWrite> write{nullptr};
    std::atomic<TarnMailboxChannelRead> read{nullptr};
};
ChannelProtocol g_coe;
ChannelProtocol g_soe;

// Maps the mailbox type to its slot: 3 is CoE, 5 is SoE. Other types give null, which
// channel_write answers with TARN_E_INVALID_ARGUMENTS and mailbox_channel_set_protocol ignores.
ChannelProtocol* protocol_of(std::uint32_t type)
{
    return type == 3 ? &g_coe : type == 5 ? &g_soe : nullptr;
}

TARN_MAILBOX_CHANNEL_CONTEXT* channels_of(void* context)
{
    return &static_cast<TARN_MAILBOX_REQUEST_CONTEXT*>(context)->channels;
}

// A live channel: its id names an element of the pool that is in use.
TARN_MAILBOX_CHANNEL* live_channel(TARN_MAILBOX_CHANNEL_CONTEXT* channels, std::uint32_t id)
{
    TARN_ELEMENT_POOL* pool = channels->pool;
    // Ids count from 1, so id 1 is table[0] and the last valid id equals the pool's count. 0 names
    // no channel, which lets channel_wait use it for "any channel".
    if (pool == nullptr || id == 0 || id > pool->count) {
        return nullptr;
    }
    TARN_ELEMENT_HEADER* header = pool->table[id - 1];
    // An element that was put back stays in the table with its free mark set; without this test
    // the id of a destroyed channel would still resolve.
    if (header == nullptr || header->free != 0) {
        return nullptr;
    }
    // The table points at the element's header; the channel itself begins TARN_ELEMENT_HEADER_SIZE
    // bytes behind it.
    return reinterpret_cast<TARN_MAILBOX_CHANNEL*>(reinterpret_cast<std::uint8_t*>(header) +
                                                   TARN_ELEMENT_HEADER_SIZE);
}

// Tells whether the master can run an operation. The configured bit is judged first: status 0x400
// gives TARN_E_NOT_CONFIGURED, 0x100 gives TARN_E_NOT_STARTED and 0x500 passes.
TARN_RESULT check_master(TARN_ENV* env)
{
    std::uint32_t status = 0;
    TARN_RESULT stored = TARN_S_OK;
    const TARN_RESULT result = service_call(env, SVC_MASTERSTATUS_PEEK, &status, &stored);
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((status & kStatusConfigured) == 0) {
        return TARN_E_NOT_CONFIGURED;
    }
    if ((status & kStatusStarted) == 0) {
        return TARN_E_NOT_STARTED;
    }
    return TARN_S_OK;
}

// Gives back what the channel holds, then the channel itself, so the caller must not use the
// pointer afterwards. The pending count is not touched here: a caller whose operation was counted
// has to lower it.
void release(TARN_ENV* env, TARN_MAILBOX_CHANNEL_CONTEXT* channels, TARN_MAILBOX_CHANNEL* channel)
{
    if (channel->operation != nullptr) {
        (void)service_call(env, SVC_ASYNCREQ_RELEASE,
                           static_cast<TARN_ASYNC_REQUEST*>(channel->operation));
        channel->operation = nullptr;
    }
    env_free(env, channel->data);
    channel->data = nullptr;
    (void)elempool_put(env, channels->pool, channel);
}

// Makes a channel for a configured slave; an unknown station address fails in the index lookup
// before anything is allocated. The type is stored unchecked, so one without a protocol is only
// refused when channel_write looks the protocol up.
TARN_RESULT channel_create(TARN_ENV* env, void* context, std::uint16_t station, std::uint32_t type,
                           TARN_MAILBOX_CHANNEL** out)
{
    TARN_MAILBOX_CHANNEL_CONTEXT* channels = channels_of(context);
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::uint16_t index = 0;
    TARN_RESULT result = service_call(env, SVC_SLAVE_GET_INDEX, station, &index);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The pool is made with the first channel, so a master that uses no channels has none; the
    // other functions here treat a null pool as "no channels".
    if (channels->pool == nullptr) {
        result = elempool_create(env, &channels->pool, TARN_ELEMENT_POOL_NO_LIMIT,
                                 sizeof(TARN_MAILBOX_CHANNEL), 0);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    void* element = nullptr;
    std::uint32_t number = 0;
    result = elempool_get(env, channels->pool, &element, &number);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* channel = static_cast<TARN_MAILBOX_CHANNEL*>(element);
    channel->protocol_type = type;
    channel->station_address = station;
    channel->slave_index = index;
    // An idle channel counts as ready, so channel_destroy releases it at once instead of waiting
    // for an operation's end.
    channel->ready = 1;
    channel->timeout_ms = TARN_MAILBOX_CHANNEL_DEFAULT_TIMEOUT_MS;
    // One more than the pool's element number, the reverse of the id - 1 in live_channel: element
    // 0 becomes id 1.
    channel->id = number + 1;
    *out = channel;
    return TARN_S_OK;
}

TARN_RESULT channel_set_timeout(TARN_ENV*, void* context, std::uint32_t id, std::uint32_t timeout)
{
    TARN_MAILBOX_CHANNEL* channel = live_channel(channels_of(context), id);
    if (channel == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    // The operation stays on the channel after it has ended, until the channel is released, so the
    // time-out can only be changed before the write.
    if (channel->operation != nullptr) {
        return TARN_E_BUSY;
    }
    channel->timeout_ms = timeout;
    return TARN_S_OK;
}

// Copies the next piece of the answer and moves the read position on, so an answer can be fetched
// with several calls. It needs a written channel whose operation has ended; a failed operation's
// code is returned in place of data.
TARN_RESULT channel_read(TARN_ENV* env, void* context, std::uint32_t id, void* buffer,
                         std::uint32_t length, std::uint32_t* read)
{
    TARN_MAILBOX_CHANNEL* channel = live_channel(channels_of(context), id);
    if (channel == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    if (buffer == nullptr || read == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (length == 0 || channel->operation == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (channel->ready == 0) {
        return TARN_E_BUSY;
    }
    if (TARN_FAILED(channel->result)) {
        return channel->result;
    }
    // A CoE channel without data asks the protocol for the answer on the first read. The call's
    // result is not looked at: if data is still null afterwards, the read delivers 0 bytes.
    if (channel->protocol_type == 3 && channel->data == nullptr) {
        const TarnMailboxChannelRead take = g_coe.read.load();
        if (take != nullptr) {
            (void)take(env, channel);
        }
    }
    // Both values are unsigned, so the comparison keeps a position at or past the end from
    // wrapping into a huge remainder.
    const std::uint32_t left = channel->data_length > channel->read_position
                                   ? channel->data_length - channel->read_position
                                   : 0;
    const std::uint32_t n = channel->data != nullptr ? std::min(length, left) : 0;
    if (n != 0) {
        std::memcpy(buffer, channel->data + channel->read_position, n);
        channel->read_position += n;
    }
    *read = n;
    // TARN_S_TRY_AGAIN says that more is left. With 10 bytes of data and a buffer of 4, the reads
    // give 4 and 4 with TARN_S_TRY_AGAIN, then 2 with TARN_S_OK; a further read gives 0 bytes and
    // TARN_S_OK.
    return n != 0 && channel->read_position < channel->data_length ? TARN_S_TRY_AGAIN : TARN_S_OK;
}

// Starts the channel's one operation: stores the data, makes the request, calls the protocol's
// write and adds the task that reports the end. The result tells the caller how to go on:
// TARN_S_PENDING means channel_wait comes next, another success means the operation is already
// over and can be read.
TARN_RESULT channel_write(TARN_ENV* env, void* context, std::uint32_t id, const void* data,
                          std::uint32_t length, std::uint32_t* written)
{
    TARN_MAILBOX_CHANNEL_CONTEXT* channels = channels_of(context);
    TARN_MAILBOX_CHANNEL* channel = live_channel(channels, id);
    if (channel == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    if (channel->operation != nullptr) {
        return TARN_E_BUSY;
    }
    TARN_RESULT result = check_master(env);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Limits the operations counted as pending, the same limit from which channel_on_open sizes
    // the queue. Like the checks above, this refusal leaves the channel intact for a later write.
    if (channels->pending >= channels->pending_limit) {
        return TARN_E_ARRAY_BOUNDS;
    }
    if (length != 0) {
        if (data == nullptr) {
            result = TARN_E_INVALID_POINTER;
        } else if (channel->data == nullptr) {
            channel->data = static_cast<std::uint8_t*>(env_alloc(env, length));
            channel->data_length = length;
            result = channel->data != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
        } else if (channel->data_length != length) {
            // Data already on the channel is overwritten in place, so the length must match: a
            // channel holding 4 bytes refuses a write of 8. A write of length 0 leaves the data as
            // it is.
            result = TARN_E_INVALID_ARGUMENTS;
        }
        if (TARN_SUCCEEDED(result)) {
            std::memcpy(channel->data, data, length);
        }
    }
    // The operation's request, bound to the channels' queue: the protocol completes it when the
    // operation ends. (A wait event would take the creator's lock here, inside the master lock,
    // the reverse of the creator's own order.)
    TARN_ASYNC_REQUEST* operation = nullptr;
    if (TARN_SUCCEEDED(result)) {
        // The service takes the queue by address; a local copy keeps the context's own pointer out
        // of its reach.
        TARN_SYNC_QUEUE* queue = channels->queue;
        result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &operation);
        // Stored before the result is judged, so that the release on the failure path below finds
        // the request.
        channel->operation = operation;
        // Its tasks wait for the protocol's completion (else they would run as they are added).
        if (TARN_SUCCEEDED(result)) {
            result = asyncreq_set_completion(operation, nullptr, 0, nullptr);
        }
    }
    TARN_RESULT started = TARN_S_OK;
    if (TARN_SUCCEEDED(result)) {
        const ChannelProtocol* protocol = protocol_of(channel->protocol_type);
        // Loaded once, so that the pointer tested for null is the one called.
        const TarnMailboxChannelWrite write =
            protocol != nullptr ? protocol->write.load() : nullptr;
        if (protocol == nullptr) {
            result = TARN_E_INVALID_ARGUMENTS;
        } else if (write == nullptr) {
            result = TARN_E_NOT_IMPLEMENTED;
        } else {
            std::uint32_t taken = 0;
            started = write(env, channel, data, length, &taken);
            result = started;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, operation, &kJobDoneDesc,
                              std::uintptr_t{channel->id});
    }
    // A failure since the data step releases the whole channel, not just the operation: its id is
    // no longer valid and the caller has to create a new channel.
    if (TARN_FAILED(result)) {
        release(env, channels, channel);
        return result;
    }
    // Only an operation still running is counted and marked not ready. One that ended inside the
    // write keeps its result here and needs no wait.
    if (started == TARN_S_PENDING) {
        ++channels->pending;
        channel->ready = 0;
    } else {
        channel->result = started;
        channel->ready = 1;
    }
    if (written != nullptr) {
        *written = length;
    }
    return started;
}

// Runs when an operation's request completes. It marks the channel ready and sets the channel's id
// as the queue's word, which is what channel_wait looks for. The completion's own result is not
// used; the waiter gets channel->result.
TARN_RESULT channel_job_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MAILBOX_CHANNEL_CONTEXT* channels = channels_of(context);
    TARN_MAILBOX_CHANNEL* channel = live_channel(channels, static_cast<std::uint32_t>(argument));
    if (channel == nullptr) {
        return TARN_S_OK;
    }
    channel->ready = 1;
    // The channel was destroyed while its operation ran. No wait will report it, so its place in
    // the pending count is given back here and no word is set.
    if (channel->delete_later != 0) {
        if (channels->pending != 0) {
            --channels->pending;
        }
        release(env, channels, channel);
        return TARN_S_OK;
    }
    (void)service_call(env, SVC_SYNCQUEUE_SET_WORD, channels->queue, argument);
    return TARN_S_OK;
}

// Waits for the end of one channel's operation, or with *id 0 for that of any channel, whose id is
// then written to *id. The operation's own outcome goes to *result; the return value speaks only
// of the wait.
TARN_RESULT channel_wait(TARN_ENV* env, void* context, std::uint32_t* id, std::uint32_t timeout,
                         TARN_RESULT* result)
{
    TARN_MAILBOX_CHANNEL_CONTEXT* channels = channels_of(context);
    if (id == nullptr || result == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_RESULT master = check_master(env);
    if (TARN_FAILED(master)) {
        return master;
    }
    // With nothing pending no end can arrive, so the call returns at once instead of sitting out
    // its time-out.
    if (channels->pending == 0) {
        return *id == 0 ? TARN_E_QUEUE_EMPTY : TARN_E_INVALID_POINTER;
    }
    TARN_MAILBOX_CHANNEL* channel = nullptr;
    if (*id != 0) {
        channel = live_channel(channels, *id);
        if (channel == nullptr) {
            return TARN_E_BAD_OBJECT;
        }
        // An end that was already processed has set ready, so its result is handed out without
        // waiting for the queue again.
        if (channel->ready == 0 || channel->operation == nullptr) {
            const TARN_RESULT waited =
                service_call(env, SVC_SYNCQUEUE_WAIT, channels->queue, timeout, std::uintptr_t{*id},
                             static_cast<std::uint32_t*>(nullptr));
            if (TARN_FAILED(waited)) {
                return waited;
            }
        }
    } else {
        // Any channel: one task at a time until a live channel is reported. 0 waits without
        // limit; on the polled platform nothing comes while this thread waits, so an empty
        // queue ends the wait with the time-out's code at once.
        std::uint32_t remaining = timeout;
        for (;;) {
            std::uintptr_t word = 0;
            std::uint32_t elapsed = 0;
            const TARN_RESULT pass =
                service_call(env, SVC_SYNCQUEUE_PROCESS, channels->queue,
                             timeout == 0 ? kForever : remaining, &word, &elapsed);
            if (TARN_FAILED(pass) && pass != TARN_E_CALL_TIMEOUT) {
                return pass;
            }
            // Looked at even after a time-out, so an end reported in that pass is not lost. Ids
            // start at 1, hence word 0 means no report; a word whose channel is gone is passed
            // over and the loop goes on.
            if (word != 0) {
                channel = live_channel(channels, static_cast<std::uint32_t>(word));
                if (channel != nullptr) {
                    *id = channel->id;
                    break;
                }
            }
            if (pass == TARN_E_CALL_TIMEOUT && taskqueue_is_polled()) {
                return TARN_E_CALL_TIMEOUT;
            }
            // The passes share one time budget: with a time-out of 100, a pass that took 30 leaves
            // 70. Testing elapsed against the remainder first keeps the unsigned subtraction from
            // wrapping and the remainder above 0.
            if (timeout != 0) {
                if (elapsed >= remaining || pass == TARN_E_CALL_TIMEOUT) {
                    return TARN_E_CALL_TIMEOUT;
                }
                remaining -= elapsed;
            }
        }
    }
    *result = channel->result;
    // The reported operation gives its place back, so another write can pass the limit; the test
    // keeps the unsigned count from wrapping below 0.
    if (channels->pending != 0) {
        --channels->pending;
    }
    return TARN_S_OK;
}

TARN_RESULT channel_destroy(TARN_ENV* env, void* context, std::uint32_t id)
{
    TARN_MAILBOX_CHANNEL_CONTEXT* channels = channels_of(context);
    TARN_MAILBOX_CHANNEL* channel = live_channel(channels, id);
    if (channel == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    // A running operation's request is still in the protocol's hands, so the channel is only
    // marked; channel_job_done releases it when the operation ends. Until then its id still
    // resolves.
    if (channel->ready == 0 && channel->operation != nullptr) {
        channel->delete_later = 1;
        return TARN_S_OK;
    }
    release(env, channels, channel);
    return TARN_S_OK;
}

TARN_RESULT channel_on_open(TARN_ENV* env, void* context)
{
    TARN_MAILBOX_CHANNEL_CONTEXT* channels = channels_of(context);
    // A queue that is already there is kept, so a repeated open neither replaces it nor loses what
    // is bound to it.
    if (channels->queue != nullptr) {
        return TARN_S_OK;
    }
    return service_call(env, SVC_SYNCQUEUE_CREATE, 3 * channels->pending_limit, &channels->queue);
}

// The order matters: complete the running operations, process the queue so that their job-done
// tasks run, release the queue, then free the channels. The tasks set ready, without which
// mailbox_channel_context_fini would leave the requests unreleased, and they need the pool to find
// their channels.
TARN_RESULT channel_on_close(TARN_ENV* env, void* context)
{
    TARN_MAILBOX_CHANNEL_CONTEXT* channels = channels_of(context);
    // An operation that its protocol never ended would keep its request on the queue for good:
    // the master goes, so every one still running ends now.
    for (std::uint32_t i = 0; channels->pool != nullptr && i < channels->pool->count; ++i) {
        TARN_MAILBOX_CHANNEL* channel = live_channel(channels, i + 1);
        if (channel != nullptr && channel->ready == 0 && channel->operation != nullptr) {
            (void)asyncreq_complete(env, static_cast<TARN_ASYNC_REQUEST*>(channel->operation),
                                    TARN_E_ABORTED);
        }
    }
    if (channels->queue != nullptr) {
        std::uintptr_t word = 0;
        // Processes without waiting until the queue reports a failure, such as the time-out of an
        // empty queue. The words are dropped, since nobody waits for a channel any more.
        while (TARN_SUCCEEDED(service_call(env, SVC_SYNCQUEUE_PROCESS, channels->queue, 0u, &word,
                                           static_cast<std::uint32_t*>(nullptr)))) {
        }
        (void)service_call(env, SVC_SYNCQUEUE_RELEASE, channels->queue);
        channels->queue = nullptr;
    }
    mailbox_channel_context_fini(env, channels);
    return TARN_S_OK;
}

} // namespace

// Frees the remaining channels and their pool; with no pool there is nothing to do. The elements
// are not put back one by one because the pool goes as a whole.
void mailbox_channel_context_fini(TARN_ENV* env, TARN_MAILBOX_CHANNEL_CONTEXT* channels)
{
    if (channels->pool == nullptr) {
        return;
    }
    for (std::uint32_t i = 0; i < channels->pool->count; ++i) {
        TARN_MAILBOX_CHANNEL* channel = live_channel(channels, i + 1);
        if (channel != nullptr) {
            // Only the request of an ended operation is released; one whose channel is not ready
            // is left alone.
            if (channel->operation != nullptr && channel->ready != 0) {
                (void)service_call(env, SVC_ASYNCREQ_RELEASE,
                                   static_cast<TARN_ASYNC_REQUEST*>(channel->operation));
            }
            env_free(env, channel->data);
        }
    }
    elempool_destroy(env, &channels->pool);
}

// Called by a protocol to hand over its operations; types other than 3 and 5 are ignored without
// an error. The functions belong to the library, not to one environment, so the channels of every
// master use the same pair.
void mailbox_channel_set_protocol(std::uint32_t type, TarnMailboxChannelWrite write,
                                  TarnMailboxChannelRead read)
{
    ChannelProtocol* protocol = protocol_of(type);
    if (protocol != nullptr) {
        protocol->write.store(write);
        protocol->read.store(read);
    }
}

// Records the table above for the mailbox request module, whose context then arrives as the
// context argument of the handlers.
TARN_RESULT mailbox_channel_entry(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_MAILBOX_REQUEST, kRegistrations,
                                  std::size(kRegistrations));
}
