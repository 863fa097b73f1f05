// The mailbox bridge (module 0x46): for each configured slave with CoE an entry that sends a
// caller's raw mailbox packet through a mailbox request of the WORK executor and keeps the
// slave's answer packet until the caller fetches it. The exports block until the WORK executor
// has done its part; on the polled platform, where only the application's processing call runs
// the executors, they never wait: the send is left queued for that call, the other steps run in
// the call itself.
#include "mailbox/bridge/mailbox_bridge.h"

#include "base/byteorder.h"
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "mailbox/machine/mailbox_services.h"
#include "mailbox/request/mailbox_request_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// The registration table takes these functions as template arguments, so they are declared ahead
// of it and defined further down.
void bridge_state_fini(TARN_ENV* env, void* state);
TARN_RESULT bridge_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                           std::uint32_t classes, std::uint32_t key);
TARN_RESULT bridge_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
TARN_RESULT bridge_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT bridge_init(TARN_ENV* env, void* context, std::uint16_t station, const void* packet,
                        std::uint16_t length, std::uint8_t priority);
TARN_RESULT bridge_get_state(TARN_ENV* env, void* context, std::uint16_t station,
                             std::uint16_t* state);
TARN_RESULT bridge_set_state(TARN_ENV* env, void* context, std::uint16_t station,
                             std::uint16_t state);
TARN_RESULT bridge_get_data(TARN_ENV* env, void* context, std::uint16_t station, std::uint16_t size,
                            void* buffer, std::uint16_t* length);
TARN_RESULT bridge_send_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT bridge_on_answer(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT bridge_poll_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT bridge_release_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);

// The services of the master environment are what the exports call. Those of the WORK environment
// are reached as tasks: three are posted by the blocking calls, and ON_ANSWER is run by the
// mailbox request as its completion.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TARN_MAILBOX_BRIDGE>(TARN_ENV_KIND_MASTER, nullptr, bridge_state_fini),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, bridge_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, bridge_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, bridge_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_BRIDGE_INIT, bridge_init>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_BRIDGE_GET_STATE, bridge_get_state>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_BRIDGE_SET_STATE, bridge_set_state>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_BRIDGE_GET_DATA, bridge_get_data>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_BRIDGE_SEND_JOB, bridge_send_job>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_BRIDGE_ON_ANSWER, bridge_on_answer>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_BRIDGE_POLL_JOB, bridge_poll_job>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_BRIDGE_RELEASE_JOB, bridge_release_job>(TARN_ENV_KIND_WORK),
};

constexpr TARN_TASK_DESC kSendDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_MAILBOX_BRIDGE_SEND_JOB.id};
constexpr TARN_TASK_DESC kPollDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_MAILBOX_BRIDGE_POLL_JOB.id};
constexpr TARN_TASK_DESC kReleaseDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_MAILBOX_BRIDGE_RELEASE_JOB.id};
// Given to the mailbox request and never posted here. It is persistent because one request can
// report more than once, for instance data first and its end later, and bridge_on_answer has to
// see each report.
constexpr TARN_TASK_DESC kAnswerDesc = {0x20000000u | TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL,
                                        TARN_TASK_PERSISTENT, SVC_MAILBOX_BRIDGE_ON_ANSWER.id};
// The same protocol number that bridge_on_config_load checks for, so an entry exists only for a
// slave that takes such requests.
constexpr std::uint32_t kCoE = 3;

TARN_MAILBOX_BRIDGE* bridge_of(void* context)
{
    return static_cast<TARN_MAILBOX_BRIDGE*>(context);
}

// The task argument is a plain pointer into bridge->entries. It holds only until the array is
// replaced by bridge_on_config_load or freed by drop_entries.
TARN_MAILBOX_BRIDGE_ENTRY* entry_of(std::uintptr_t argument)
{
    return reinterpret_cast<TARN_MAILBOX_BRIDGE_ENTRY*>(argument);
}

// Searches in the order of loading, so the first entry wins if a station address occurs twice. The
// callers turn a null result into TARN_E_MAILBOX_NOT_SUPPORTED.
TARN_MAILBOX_BRIDGE_ENTRY* find_entry(TARN_MAILBOX_BRIDGE* bridge, std::uint16_t station)
{
    for (std::uint16_t i = 0; i < bridge->entry_count; ++i) {
        if (bridge->entries[i].station_address == station) {
            return &bridge->entries[i];
        }
    }
    return nullptr;
}

// ---- the steps on the WORK executor
// ----------------------------------------------------------------

TARN_RESULT send(TARN_ENV* env, TARN_MAILBOX_BRIDGE_ENTRY* entry)
{
    // Clears what the last exchange left. running has to be set before data can arrive, because
    // bridge_on_answer reads nothing for an entry that is not running.
    entry->answer_length = 0;
    entry->error_reply = 0;
    entry->running = 1;
    entry->request_status = 0;
    entry->result = TARN_S_OK;
    TARN_MAILBOX_REQUEST* request = nullptr;
    TARN_RESULT result =
        service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, entry->station_address, kCoE,
                     static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
    // No request exists yet, so only the entry is put back; the failures further down also have a
    // request to destroy.
    if (TARN_FAILED(result)) {
        entry->running = 0;
        entry->result = result;
        return result;
    }
    // The completion is set before any data is written, so that no report of the request is
    // missed.
    result = service_call(env, SVC_MAILBOX_REQUEST_SET_COMPLETION, request, &kAnswerDesc,
                          reinterpret_cast<std::uintptr_t>(entry));
    // The header is built in a local buffer because the packet is const and may be the caller's
    // own memory. Its 6 bytes are the 48 bits written below.
    std::uint8_t header[6];
    mailbox_bridge_header(entry->packet, entry->priority, header);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, request, 0u, 48u,
                              static_cast<const void*>(header));
    }
    if (TARN_SUCCEEDED(result)) {
        // The limit counts the header too: for a 16-byte packet it is 16, of which 6 bytes are
        // already written and 10 follow.
        result =
            service_call(env, SVC_MAILBOX_REQUEST_SET_WRITE_LIMIT, request, entry->packet_length);
    }
    if (TARN_SUCCEEDED(result)) {
        // Stored before the data goes in, since bridge_on_answer returns at once while
        // entry->request is null and would lose an early answer.
        entry->request = request;
        std::uint32_t taken = 0;
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, request,
                              static_cast<const void*>(entry->packet + 6), entry->packet_length - 6,
                              1u, &taken);
    }
    if (TARN_FAILED(result)) {
        // The entry lets go of the request before it is destroyed, so a completion that still runs
        // finds null and does nothing.
        entry->request = nullptr;
        entry->running = 0;
        entry->result = result;
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, request);
    }
    return result;
}

// Appends to the stored answer until a read returns less than it was offered. With 100 bytes of
// room and 40 read the call ends, and the next one goes on 40 bytes further. error_reply selects
// which of the request's two data streams is read.
TARN_RESULT read_answer(TARN_ENV* env, TARN_MAILBOX_BRIDGE_ENTRY* entry)
{
    for (;;) {
        const std::uint32_t room = TARN_MAILBOX_BRIDGE_ANSWER_SIZE - entry->answer_length;
        if (room == 0) {
            return TARN_E_BUFFER_LIMIT;
        }
        std::uint32_t read = 0;
        void* at = entry->answer + entry->answer_length;
        const TARN_RESULT result =
            entry->error_reply != 0
                ? service_call(env, SVC_MAILBOX_REQUEST_READ_ERROR_DATA, entry->request, at, room,
                               &read)
                : service_call(env, SVC_MAILBOX_REQUEST_READ_DATA, entry->request, at, room, &read);
        // Counted before the result is looked at, so bytes that came along with a failure stay
        // part of the answer.
        entry->answer_length = static_cast<std::uint16_t>(entry->answer_length + read);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (read < room) {
            return TARN_S_OK;
        }
    }
}

// Runs for each report of the request, collects the data that has arrived and records the status
// flags that finished() later judges by.
TARN_RESULT bridge_on_answer(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_MAILBOX_BRIDGE_ENTRY* entry = entry_of(argument);
    if (entry->request == nullptr) {
        return TARN_S_OK;
    }
    std::uint32_t flags = 0;
    std::uint32_t state = 0;
    TARN_RESULT result =
        service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, entry->request, &flags, &state);
    // Stored even for an entry that no longer runs. After an abort this is how the FINISHED flag
    // gets into the entry, and without it release() would answer TARN_E_BUSY forever.
    entry->request_status = flags;
    if (entry->running == 0) {
        return TARN_S_OK;
    }
    if (TARN_SUCCEEDED(result)) {
        // On the first sign of error data the ordinary answer bytes are dropped and reading
        // switches to the error stream. The error_reply check makes this happen once, so later
        // reports append to the error data instead of discarding it.
        if ((flags & TARN_MAILBOX_STATUS_ERROR_DATA) != 0 && entry->error_reply == 0) {
            entry->error_reply = 1;
            entry->answer_length = 0;
            // A failure code that bridge_get_data lets through on purpose, so the caller can still
            // fetch the error data.
            entry->result = TARN_E_MBX_ERROR_DATA;
        }
        result = read_answer(env, entry);
    }
    if (TARN_FAILED(result)) {
        // With running cleared, later reports only update the flags. A request that has not ended
        // is aborted, and it stays in the entry until release() destroys it.
        entry->running = 0;
        entry->result = result;
        if ((flags & TARN_MAILBOX_STATUS_FINISHED) == 0) {
            (void)service_call(env, SVC_MAILBOX_REQUEST_ABORT, entry->request);
        }
    }
    return TARN_S_OK;
}

// An entry without a request counts as finished. On the polled platform a send may fail after
// bridge_init has already returned TARN_S_PENDING; the poll then ends, and bridge_get_data
// delivers the stored failure.
bool finished(const TARN_MAILBOX_BRIDGE_ENTRY* entry)
{
    return entry->request == nullptr || (entry->request_status & TARN_MAILBOX_STATUS_FINISHED) != 0;
}

// Looks only at the entry and leaves the environment unused, which is why the polled platform can
// call it with the master environment.
TARN_RESULT poll(TARN_ENV*, TARN_MAILBOX_BRIDGE_ENTRY* entry)
{
    return finished(entry) ? TARN_S_OK : TARN_S_TRY_AGAIN;
}

// Destroys the request only once it has finished. Before that it asks for an abort and answers
// TARN_E_BUSY, so the caller has to repeat the call until the end has been reported.
TARN_RESULT release(TARN_ENV* env, TARN_MAILBOX_BRIDGE_ENTRY* entry)
{
    if (finished(entry)) {
        if (entry->request != nullptr) {
            (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, entry->request);
            entry->request = nullptr;
        }
        return TARN_S_OK;
    }
    (void)service_call(env, SVC_MAILBOX_REQUEST_ABORT, entry->request);
    return TARN_E_BUSY;
}

// Hands a step's result to the waiting run_blocking. On the polled platform nobody waits and
// bridge_request is null; the outcome of a send is then found in entry->result.
void complete(TARN_ENV* env, TARN_MAILBOX_BRIDGE_ENTRY* entry, TARN_RESULT result)
{
    if (entry->bridge_request != nullptr) {
        (void)asyncreq_complete(env, entry->bridge_request, result);
    }
}

TARN_RESULT bridge_send_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_MAILBOX_BRIDGE_ENTRY* entry = entry_of(argument);
    // From here on the state of the exchange is told by entry->request, which send() sets or
    // leaves null.
    entry->pending_send = 0;
    complete(env, entry, send(env, entry));
    return TARN_S_OK;
}

TARN_RESULT bridge_poll_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    complete(env, entry_of(argument), poll(env, entry_of(argument)));
    return TARN_S_OK;
}

// The job itself succeeds even if the release does not: TARN_E_BUSY travels to the caller through
// the bridge request.
TARN_RESULT bridge_release_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    complete(env, entry_of(argument), release(env, entry_of(argument)));
    return TARN_S_OK;
}

// ---- the blocking calls ------------------------------------------------------------------------

// Runs a step on the WORK executor and waits for its result.
TARN_RESULT run_blocking(TARN_ENV* env, TARN_MAILBOX_BRIDGE_ENTRY* entry,
                         const TARN_TASK_DESC* desc)
{
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Set before the task is posted, because the job may run and look for it before the post
    // returns. An entry has just one such field, so only one blocking step per entry may be under
    // way.
    entry->bridge_request = request;
    result = service_call(env, SVC_TASK_POST, desc, reinterpret_cast<std::uintptr_t>(entry),
                          TARN_EXECUTOR_WORK);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_WAIT, request, 0xFFFFFFFFu);
        // A successful wait says only that the job completed the request; the result of the step
        // itself is fetched here and replaces it.
        if (TARN_SUCCEEDED(result)) {
            (void)asyncreq_get_result(request, &result);
        }
    }
    // Taken out of the entry before the request is released, so that complete() cannot reach a
    // request that is gone.
    entry->bridge_request = nullptr;
    (void)asyncreq_fire_completion(env, request);
    (void)service_call(env, SVC_ASYNCREQ_RELEASE, request);
    return result;
}

// Checks the station, the pointer, the state and the packet in that order, and touches the entry
// only when all of them pass.
TARN_RESULT bridge_init(TARN_ENV* env, void* context, std::uint16_t station, const void* packet,
                        std::uint16_t length, std::uint8_t priority)
{
    TARN_MAILBOX_BRIDGE* bridge = bridge_of(context);
    TARN_MAILBOX_BRIDGE_ENTRY* entry = find_entry(bridge, station);
    if (entry == nullptr) {
        return TARN_E_MAILBOX_NOT_SUPPORTED;
    }
    if (packet == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // An answered exchange blocks a new one too: the caller first has to put the entry back to
    // idle through bridge_set_state.
    if (entry->state != TARN_MAILBOX_BRIDGE_IDLE) {
        return TARN_E_BUSY;
    }
    const TARN_RESULT checked =
        mailbox_bridge_check_packet(static_cast<const std::uint8_t*>(packet), length);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    // Only two bits are kept, so a priority of 5 becomes 1.
    entry->priority = static_cast<std::uint8_t>(priority & 3u);
    entry->packet = static_cast<const std::uint8_t*>(packet);
    entry->packet_length = length;
    TARN_RESULT result = TARN_S_OK;
    if (taskqueue_is_polled()) {
        // The send runs in the application's next processing call; the packet is kept until then.
        std::uint8_t* copy = static_cast<std::uint8_t*>(env_alloc(env, length));
        if (copy == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        // The new copy is complete before the previous one is freed. The entry owns it until the
        // next polled send replaces it or drop_entries frees it.
        std::memcpy(copy, packet, length);
        env_free(env, entry->packet_copy);
        entry->packet_copy = copy;
        entry->packet = copy;
        // send() sets these again when the job runs. Until then the entry must not show the
        // outcome of the exchange before.
        entry->request_status = 0;
        entry->result = TARN_S_OK;
        entry->running = 1;
        // Marks the time between the post and the job, in which entry->request says nothing about
        // this exchange. It is set before the post and taken back if the post fails.
        entry->pending_send = 1;
        result = service_call(env, SVC_TASK_POST, &kSendDesc,
                              reinterpret_cast<std::uintptr_t>(entry), TARN_EXECUTOR_WORK);
        if (TARN_FAILED(result)) {
            entry->pending_send = 0;
            entry->running = 0;
        } else {
            // Not a failure code, so the entry becomes STARTED below although nothing has been
            // sent yet.
            result = TARN_S_PENDING;
        }
    } else {
        result = run_blocking(env, entry, &kSendDesc);
        // The packet is the caller's and valid only for this call; the job has finished with it.
        entry->packet = nullptr;
    }
    // A failed send leaves the entry idle, so the caller can try again without resetting it.
    if (!TARN_FAILED(result)) {
        entry->state = TARN_MAILBOX_BRIDGE_STARTED;
    }
    return result;
}

TARN_RESULT bridge_get_state(TARN_ENV* env, void* context, std::uint16_t station,
                             std::uint16_t* state)
{
    TARN_MAILBOX_BRIDGE_ENTRY* entry = find_entry(bridge_of(context), station);
    if (entry == nullptr) {
        return TARN_E_MAILBOX_NOT_SUPPORTED;
    }
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Answered without a poll: an idle entry normally has no request, poll() would take that for
    // finished, and the entry would turn to ANSWERED.
    if (entry->state == TARN_MAILBOX_BRIDGE_IDLE) {
        *state = TARN_MAILBOX_BRIDGE_IDLE;
        return TARN_S_OK;
    }
    TARN_RESULT result = TARN_S_OK;
    if (taskqueue_is_polled()) {
        // While the send is still queued, the missing request would look like a finished one to
        // poll(), so pending_send is asked first.
        result = entry->pending_send != 0 ? TARN_S_TRY_AGAIN : poll(env, entry);
    } else {
        result = run_blocking(env, entry, &kPollDesc);
    }
    // Anything but TARN_S_OK gives RUNNING, also a failure of the blocking step itself; the
    // returned result tells the two apart.
    entry->state = result == TARN_S_OK ? TARN_MAILBOX_BRIDGE_ANSWERED : TARN_MAILBOX_BRIDGE_RUNNING;
    *state = entry->state;
    return result;
}

// The caller may only ask for idle, as the other states follow from the exchange. Asking again for
// an entry that is already idle succeeds.
TARN_RESULT bridge_set_state(TARN_ENV* env, void* context, std::uint16_t station,
                             std::uint16_t state)
{
    TARN_MAILBOX_BRIDGE* bridge = bridge_of(context);
    TARN_MAILBOX_BRIDGE_ENTRY* entry = find_entry(bridge, station);
    if (entry == nullptr) {
        return TARN_E_MAILBOX_NOT_SUPPORTED;
    }
    if (state != TARN_MAILBOX_BRIDGE_IDLE) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (entry->state == TARN_MAILBOX_BRIDGE_IDLE) {
        return TARN_S_OK;
    }
    TARN_RESULT result = TARN_S_OK;
    if (taskqueue_is_polled()) {
        // The queued job holds a pointer to the entry and has yet to send, so the entry cannot be
        // given back before the job has run.
        if (entry->pending_send != 0) {
            return TARN_E_BUSY;
        }
        // The request was created in the WORK environment, so the release is made there and not in
        // the master environment this call runs in.
        result =
            bridge->work_env != nullptr ? release(bridge->work_env, entry) : TARN_E_NOT_IMPLEMENTED;
    } else {
        result = run_blocking(env, entry, &kReleaseDesc);
    }
    // TARN_E_BUSY leaves the state as it was, and the caller repeats the call until the aborted
    // request has ended. The stored answer is not cleared here.
    if (result == TARN_S_OK) {
        entry->state = TARN_MAILBOX_BRIDGE_IDLE;
    }
    return result;
}

// Passing no buffer asks for the length alone, and passing no length pointer fetches the data
// alone; only both missing is refused.
TARN_RESULT bridge_get_data(TARN_ENV*, void* context, std::uint16_t station, std::uint16_t size,
                            void* buffer, std::uint16_t* length)
{
    TARN_MAILBOX_BRIDGE_ENTRY* entry = find_entry(bridge_of(context), station);
    if (entry == nullptr) {
        return TARN_E_MAILBOX_NOT_SUPPORTED;
    }
    if (buffer == nullptr && length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Idle is accepted as well, because the answer stays in the entry after the reset until the
    // next send clears it.
    if (entry->state != TARN_MAILBOX_BRIDGE_IDLE && entry->state != TARN_MAILBOX_BRIDGE_ANSWERED) {
        return TARN_E_BUSY;
    }
    // An exchange that failed has no answer to hand out, so its stored result is returned with
    // length 0. Error data from the slave is the exception and is copied like an answer.
    if (TARN_FAILED(entry->result) && entry->result != TARN_E_MBX_ERROR_DATA) {
        if (length != nullptr) {
            *length = 0;
        }
        return entry->result;
    }
    if (buffer != nullptr) {
        (void)mailbox_bridge_copy_answer(entry->answer, entry->answer_length,
                                         static_cast<std::uint8_t*>(buffer), size);
    }
    // Reports the full length even if less was copied. With a 20-byte answer and a size of 8, the
    // caller gets 8 bytes, a length of 20 and TARN_E_BUFFER_LIMIT.
    if (length != nullptr) {
        *length = entry->answer_length;
    }
    return buffer != nullptr && size < entry->answer_length ? TARN_E_BUFFER_LIMIT : TARN_S_OK;
}

// ---- life cycle
// ----------------------------------------------------------------------------------

TARN_RESULT bridge_on_executor_env_created(TARN_ENV*, void* context, TARN_ENV* executor,
                                           std::uint32_t classes, std::uint32_t)
{
    // Kept for the steps that run outside a WORK task but deal with its mailbox requests: the
    // polled release and drop_entries.
    if ((classes & TARN_EXECUTOR_WORK) != 0) {
        bridge_of(context)->work_env = executor;
    }
    return TARN_S_OK;
}

TARN_RESULT bridge_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                  TARN_ASYNC_REQUEST**)
{
    TARN_MAILBOX_BRIDGE* bridge = bridge_of(context);
    // Slaves are numbered from 0 without gaps as far as this loop goes: the first index without an
    // address ends it.
    for (std::uint16_t index = 0;; ++index) {
        std::uint16_t station = 0;
        if (TARN_FAILED(service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, index, &station))) {
            break;
        }
        if (TARN_FAILED(service_call(env, SVC_MAILBOX_CHECK_PROTOCOL_BY_ADDRESS, station,
                                     std::uint16_t{3}))) {
            continue;
        }
        // The array grows by one entry for each slave that qualifies. Zeroed memory means the new
        // entry starts with no request and no packet copy.
        auto* grown = static_cast<TARN_MAILBOX_BRIDGE_ENTRY*>(
            env_alloc_zeroed(env, sizeof(TARN_MAILBOX_BRIDGE_ENTRY) * (bridge->entry_count + 1u)));
        if (grown == nullptr) {
            // The old array is replaced only after a successful allocation, so the entries made so
            // far remain owned by the bridge and are freed by drop_entries.
            return TARN_E_NO_MEMORY;
        }
        // With no entries yet there is no source array, and memcpy must not be given a null
        // pointer even for zero bytes.
        if (bridge->entry_count != 0) {
            std::memcpy(grown, bridge->entries,
                        sizeof(TARN_MAILBOX_BRIDGE_ENTRY) * bridge->entry_count);
        }
        env_free(env, bridge->entries);
        bridge->entries = grown;
        grown[bridge->entry_count++].station_address = station;
        if (index == 0xFFFFu) {
            break;
        }
    }
    return TARN_S_OK;
}

// Requests go first, then the packet copies, then the array, because a request's completion
// carries a pointer into the array.
void drop_entries(TARN_ENV* env, TARN_MAILBOX_BRIDGE* bridge)
{
    for (std::uint16_t i = 0; i < bridge->entry_count; ++i) {
        TARN_MAILBOX_BRIDGE_ENTRY& entry = bridge->entries[i];
        if (entry.request != nullptr && bridge->work_env != nullptr) {
            (void)service_call(bridge->work_env, SVC_MAILBOX_REQUEST_DESTROY, entry.request);
        }
        env_free(env, entry.packet_copy);
    }
    env_free(env, bridge->entries);
    // Resetting pointer and count makes a second call harmless, as when the state is ended after
    // the configuration was already unloaded.
    bridge->entries = nullptr;
    bridge->entry_count = 0;
}

TARN_RESULT bridge_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                    TARN_ASYNC_REQUEST**)
{
    drop_entries(env, bridge_of(context));
    return TARN_S_OK;
}

// Covers a master that ends with its configuration still loaded.
void bridge_state_fini(TARN_ENV* env, void* state)
{
    drop_entries(env, bridge_of(state));
}

} // namespace

TARN_RESULT mailbox_bridge_check_packet(const std::uint8_t* packet, std::uint32_t length)
{
    // The minimum of 6 also makes sure that the length field read below lies within the packet.
    if (packet == nullptr || length < 6 || length > TARN_MAILBOX_PACKET_MAX) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The first two bytes count the data behind the 6-byte header, so a field of 10 belongs to a
    // packet of 16. The sum is made in 32 bits; in 16 bits a field of 0xFFFF would wrap round to
    // 5.
    if (std::uint32_t{tarn::base::load_u16(packet)} + 6u != length) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return TARN_S_OK;
}

void mailbox_bridge_header(const std::uint8_t* packet, std::uint8_t priority,
                           std::uint8_t header[6])
{
    std::memcpy(header, packet, 4);
    // The priority goes into the top two bits in place of the packet's own, and the lower six
    // stay. Priority 2 with a packet byte of 0x41 gives 0x81.
    header[4] = static_cast<std::uint8_t>((priority & 3u) << 6 | (packet[4] & 0x3Fu));
    // Bits 4 to 6, the mailbox counter, are set to 1 whatever the packet held, while the type in
    // the low four bits stays: 0x63 becomes 0x13.
    header[5] = static_cast<std::uint8_t>((packet[5] & 0x9Fu) | 0x10u);
}

std::uint32_t mailbox_bridge_copy_answer(std::uint8_t* answer, std::uint32_t answer_length,
                                         std::uint8_t* buffer, std::uint32_t size)
{
    if (answer_length >= 6) {
        // The length field is rewritten in the stored answer itself to match what was collected:
        // 20 bytes give 14. Doing so again on a second fetch changes nothing. An answer shorter
        // than a header is left alone.
        tarn::base::store_u16(answer, static_cast<std::uint16_t>(answer_length - 6));
    }
    const std::uint32_t n = std::min(size, answer_length);
    // Nothing to copy means that the buffer is not touched at all.
    if (n != 0) {
        std::memcpy(buffer, answer, n);
    }
    return n;
}

TARN_RESULT mailbox_bridge_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_MAILBOX_BRIDGE, kRegistrations,
                                  std::size(kRegistrations));
}

extern "C" {

// Like the other three exports, this only resolves the master handle and calls the service in that
// master's environment; arguments are checked by the handler there.
TARN_API TARN_RESULT ApiTarnInitSlaveMailBoxBridgeByFixAddr(TARN_HANDLE master,
                                                            uint16_t station_address,
                                                            const void* packet, uint16_t length,
                                                            uint8_t priority)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_MAILBOX_BRIDGE_INIT,
                       station_address, packet, length, priority);
}

TARN_API TARN_RESULT ApiTarnGetSlaveMailboxBridgeStateByFixAddr(TARN_HANDLE master,
                                                                uint16_t station_address,
                                                                uint16_t* state)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MAILBOX_BRIDGE_GET_STATE, station_address, state);
}

TARN_API TARN_RESULT ApiTarnSetSlaveMailboxBridgeStateByFixAddr(TARN_HANDLE master,
                                                                uint16_t station_address,
                                                                uint16_t state)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MAILBOX_BRIDGE_SET_STATE, station_address, state);
}

TARN_API TARN_RESULT ApiTarnGetSlaveMailBoxBridgeDataByFixAddr(TARN_HANDLE master,
                                                               uint16_t station_address,
                                                               uint16_t size, void* buffer,
                                                               uint16_t* length)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MAILBOX_BRIDGE_GET_DATA, station_address, size, buffer, length);
}

} // extern "C"
