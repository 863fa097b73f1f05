// One-shot process-image requests: read or write a bit range of one area once, outside the cyclic
// exchange, and see a consistent image.
//
// A request runs through an area client of its own: a custom client (reader for a read, writer of
// the request's priority for a write) gets one record per byte run of the request, so the module's
// rules for placing records hold for requests as well (a range outside the blocks answers 0x850A,
// a write that collides with a writer of its priority 0x850B with the collision event), and one
// copy moves the whole range while the area lock is held, so the range is consistent. The image
// is guarded by that lock, so a request runs to its end inside its create call: it is done (status
// 2) with its result when the call returns.
//
// Records come from a pool of the master environment that grows on demand (1, 2, 4, ... records)
// up to "processimage.maxrequestcount" and keeps what it made for reuse; the pool's lock is the
// context's, since requests are made and destroyed on the application's threads.
#include "process/image/pi_request.h"

#include "core/handles/handles_services.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "process/image/pi.h"
#include "process/image/pi_request_remote.h"
#include "runtime/events/eventhandler.h"
#include "runtime/pool/pool.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/tasks_services.h"
#include "runtime/threads/threads.h"
#include "runtime/threads/threads_services.h"
#include "tarn/tarn_ini.h"

#include <cstring>
#include <iterator>

namespace {

struct PiRequestContext {
    TARN_ENV* master;
    TARN_ELEMENT_POOL* pool; // the request records
    std::uint32_t limit;
    TARN_CRITICAL_SECTION* lock; // guards the pool and the list of API requests
    TARN_PI_REQUEST* api;        // requests with an API handle, until they are destroyed
};

TARN_RESULT request_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT request_on_env_destroyed(TARN_ENV* env, void* context);
// The bits of a byte count or offset; all ones (which every create refuses) for one whose bits
// 32 bits cannot hold, so that a huge count never wraps to a small range.
std::uint32_t bits_of(std::uint32_t bytes)
{
    return bytes > 0x1FFFFFFFu ? 0xFFFFFFFFu : bytes * 8;
}

TARN_RESULT request_read_create(TARN_ENV* env, void* context, std::uint32_t flags,
                                std::uint32_t byte_count, std::uint32_t byte_offset,
                                TARN_SYNC_QUEUE* queue, TARN_PI_REQUEST** out);
TARN_RESULT request_write_create(TARN_ENV* env, void* context, std::uint32_t flags,
                                 std::uint32_t byte_count, std::uint32_t byte_offset,
                                 const void* data, const void* mask, TARN_SYNC_QUEUE* queue,
                                 TARN_PI_REQUEST** out);
TARN_RESULT request_variable_read_create(TARN_ENV* env, void* context, std::uint32_t reserved,
                                         std::uint32_t id, TARN_SYNC_QUEUE* queue,
                                         TARN_PI_REQUEST** out);
TARN_RESULT request_variable_write_create(TARN_ENV* env, void* context, std::uint32_t reserved,
                                          std::uint32_t id, std::uint32_t length, const void* data,
                                          TARN_SYNC_QUEUE* queue, TARN_PI_REQUEST** out);
TARN_RESULT request_read_create_ex(TARN_ENV* env, void* context, std::uint32_t flags,
                                   std::uint32_t byte_count, std::uint32_t byte_offset,
                                   void* destination, const void* mask, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** slot);
TARN_RESULT request_write_create_ex(TARN_ENV* env, void* context, std::uint32_t flags,
                                    std::uint32_t byte_count, std::uint32_t byte_offset,
                                    const void* source, const void* mask, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** slot);
TARN_RESULT request_read_create_prio(TARN_ENV* env, void* context, std::uint32_t flags,
                                     std::uint32_t priority, std::uint32_t byte_count,
                                     std::uint32_t byte_offset, void* destination, const void* mask,
                                     TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** slot);
TARN_RESULT request_write_create_prio(TARN_ENV* env, void* context, std::uint32_t flags,
                                      std::uint32_t priority, std::uint32_t byte_count,
                                      std::uint32_t byte_offset, const void* source,
                                      const void* mask, TARN_SYNC_QUEUE* queue,
                                      TARN_ASYNC_REQUEST** slot);
TARN_RESULT request_get_status(TARN_ENV* env, void* context, TARN_PI_REQUEST* request,
                               std::uint32_t* status, TARN_RESULT* result);
TARN_RESULT request_get_data(TARN_ENV* env, void* context, TARN_PI_REQUEST* request,
                             void* destination, const void* mask, std::uint32_t length,
                             std::uint32_t* copied);
TARN_RESULT request_destroy(TARN_ENV* env, void* context, TARN_PI_REQUEST* request);
TARN_RESULT request_signal(TARN_RESULT previous, TARN_ENV* env, void* context,
                           std::uintptr_t argument);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, request_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, request_on_env_destroyed>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_REQUEST_READ_CREATE, request_read_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_REQUEST_WRITE_CREATE, request_write_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_REQUEST_VARIABLE_READ_CREATE, request_variable_read_create>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_REQUEST_VARIABLE_WRITE_CREATE, request_variable_write_create>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_REQUEST_READ_CREATE_EX, request_read_create_ex>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_REQUEST_WRITE_CREATE_EX, request_write_create_ex>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_REQUEST_READ_CREATE_PRIO, request_read_create_prio>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_REQUEST_WRITE_CREATE_PRIO, request_write_create_prio>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_REQUEST_GET_STATUS, request_get_status>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_REQUEST_GET_DATA, request_get_data>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_REQUEST_DESTROY, request_destroy>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_JOB_SIGNAL_REQUEST, request_signal>(TARN_ENV_KIND_MASTER),
};

const TARN_TASK_DESC kSignalDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                    SVC_PI_JOB_SIGNAL_REQUEST.id};

// What the signal task reports, and where: the queue and the request's handle, which outlive the
// request itself when the application destroys it before running its queue.
struct Signal {
    TARN_SYNC_QUEUE* queue;
    TARN_HANDLE handle;
};

constexpr std::uint32_t kWrite = 1;
constexpr std::uint32_t kRead = 2;
constexpr std::uint32_t kStatusRunning = 1;
constexpr std::uint32_t kStatusDone = 2;

} // namespace

struct TARN_PI_REQUEST {
    std::uint32_t flags; // kWrite or kRead, plus the area flag
    std::uint32_t priority;
    std::uint32_t status;
    TARN_RESULT result;
    PiRequestContext* context;
    std::uint32_t bit_offset;
    std::uint32_t bit_count;
    std::uint32_t byte_length;
    std::uint32_t byte_offset;
    std::uint8_t* data;        // source of a write (always a copy: the overlay writes into it)
    std::uint8_t* destination; // destination of a read
    std::uint8_t* buffer;      // allocated: data, destination, mask copy; null when none
    const std::uint8_t* mask;  // the caller's mask or its copy; null when none
    TARN_PI_RUN* runs;         // at most one per byte
    std::uint32_t run_count;
    TARN_HANDLE handle;     // API handle (kind 12); 0 for internal requests
    TARN_SYNC_QUEUE* queue; // an API request's sync queue, which hears of its end; or none
    TARN_PI_REQUEST* previous;
    TARN_PI_REQUEST* next; // on the context's list while it has a handle
};

namespace {

std::uint32_t byte_length_of(std::uint32_t bit_offset, std::uint32_t bit_count)
{
    return bit_count == 0 ? 0 : (((bit_offset & 7) + bit_count - 1) / 8) + 1;
}

TARN_RESULT request_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    auto* self = static_cast<PiRequestContext*>(env_alloc_zeroed(master, sizeof(PiRequestContext)));
    if (self == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    self->master = master;
    const TARN_INI_PARAMS* settings = TarnGetINIParamsEx();
    self->limit = settings != nullptr ? settings->processimage_max_request_count
                                      : TARN_PI_REQUEST_DEFAULT_LIMIT;
    TarnInitializeCriticalSection(&self->lock, "TARN_PI_REQUEST");
    if (self->lock == nullptr ||
        TARN_FAILED(
            elempool_create(master, &self->pool, self->limit, sizeof(TARN_PI_REQUEST), 0)) ||
        TARN_FAILED(service_call(master, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_PI_REQUEST,
                                 static_cast<TARN_MODULE_CONTEXT>(self)))) {
        if (self->pool != nullptr) {
            elempool_destroy(master, &self->pool);
        }
        if (self->lock != nullptr) {
            TarnDeleteCriticalSection(self->lock);
        }
        env_free(master, self);
        return TARN_E_MODULE_INIT;
    }
    return TARN_S_OK;
}

void unlink(PiRequestContext& self, TARN_PI_REQUEST* request)
{
    TarnCriticalSectionGuard guard(self.lock);
    if (request->previous != nullptr) {
        request->previous->next = request->next;
    } else if (self.api == request) {
        self.api = request->next;
    }
    if (request->next != nullptr) {
        request->next->previous = request->previous;
    }
    request->previous = nullptr;
    request->next = nullptr;
}

void release(TARN_PI_REQUEST* request);

// Requests the application never destroyed lose their handles with their master.
TARN_RESULT request_on_env_destroyed(TARN_ENV* env, void* context)
{
    auto* self = static_cast<PiRequestContext*>(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    while (self->api != nullptr) {
        TARN_PI_REQUEST* request = self->api;
        unlink(*self, request);
        if (request->handle != 0) {
            service_call_upward(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(request),
                                TARN_HANDLE_KIND_PI_REQUEST);
        }
        release(request);
    }
    elempool_destroy(env, &self->pool);
    TarnDeleteCriticalSection(self->lock);
    env_free(env, self);
    return TARN_S_OK;
}

PiRequestContext* context_of(void* context)
{
    return static_cast<PiRequestContext*>(context);
}

void release(TARN_PI_REQUEST* request)
{
    PiRequestContext* self = request->context;
    env_free(self->master, request->runs);
    env_free(self->master, request->buffer);
    TarnCriticalSectionGuard guard(self->lock);
    elempool_put(self->master, self->pool, request);
}

// A zeroed record from the pool; at the pool's limit the limit event is raised and the pool's
// error answered.
TARN_RESULT take_record(TARN_ENV* env, PiRequestContext& self, TARN_PI_REQUEST** request)
{
    void* record = nullptr;
    TARN_RESULT result = TARN_S_OK;
    bool at_limit = false;
    {
        TarnCriticalSectionGuard guard(self.lock);
        result = elempool_get(self.master, self.pool, &record, nullptr);
        at_limit = TARN_FAILED(result) && self.pool->count >= self.pool->maximum;
    }
    if (at_limit) {
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVENT_PI_REQUEST_LIMIT, self.limit, 0u, 0u);
    }
    *request = static_cast<TARN_PI_REQUEST*>(record);
    return result;
}

// The byte runs of the range under the caller's mask (walked in step with the range): a byte
// whose mask is 0 gets no run; whole bytes extend a whole-byte run that ends right before them.
void build_runs(TARN_PI_REQUEST& request)
{
    std::uint32_t bit = request.bit_offset;
    std::uint32_t left = request.bit_count;
    for (std::uint32_t index = 0; left != 0; ++index) {
        const std::uint32_t low = bit & 7;
        const std::uint32_t high = low + left < 8 ? low + left : 8;
        auto mask = static_cast<std::uint8_t>(((1u << high) - 1) & ~((1u << low) - 1));
        if (request.mask != nullptr) {
            mask &= request.mask[index];
        }
        const std::uint32_t area_byte = request.byte_offset + index;
        if (mask != 0) {
            TARN_PI_RUN* last =
                request.run_count == 0 ? nullptr : &request.runs[request.run_count - 1];
            if (mask == 0xFF && last != nullptr && last->mask == 0xFF &&
                last->offset + last->length == area_byte) {
                ++last->length;
            } else {
                request.runs[request.run_count++] = TARN_PI_RUN{area_byte, 1, mask, index};
            }
        }
        left -= high - low;
        bit += high - low;
    }
}

// Maps every run into the client: whole-byte runs as they stand, a masked byte bit group by bit
// group, each at its index in the request's buffer.
TARN_RESULT map_runs(TARN_ENV* env, TARN_PI_AREA_CLIENT* client, const TARN_PI_REQUEST& request)
{
    for (std::uint32_t r = 0; r < request.run_count; ++r) {
        const TARN_PI_RUN& run = request.runs[r];
        if (run.mask == 0xFF) {
            const TARN_RESULT result =
                service_call(env, SVC_PI_AREA_CLIENT_MAP_CUSTOM, client, run.offset * 8,
                             run.length * 8, run.index * 8, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                             static_cast<TARN_ASYNC_REQUEST**>(nullptr));
            if (TARN_FAILED(result)) {
                return result;
            }
            continue;
        }
        for (std::uint32_t low = 0; low < 8;) {
            if ((run.mask & (1u << low)) == 0) {
                ++low;
                continue;
            }
            std::uint32_t high = low;
            while (high < 8 && (run.mask & (1u << high)) != 0) {
                ++high;
            }
            const TARN_RESULT result = service_call(
                env, SVC_PI_AREA_CLIENT_MAP_CUSTOM, client, run.offset * 8 + low, high - low,
                run.index * 8 + low, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                static_cast<TARN_ASYNC_REQUEST**>(nullptr));
            if (TARN_FAILED(result)) {
                return result;
            }
            low = high;
        }
    }
    return TARN_S_OK;
}

// Runs the request against the image; its result becomes the request's result.
void execute(TARN_ENV* env, TARN_PI_REQUEST& request)
{
    const bool write = (request.flags & kWrite) != 0;
    const std::uint32_t client_flags = TARN_PI_CLIENT_CUSTOM | TARN_PI_CLIENT_REQUEST |
                                       (request.flags & 0xC) |
                                       (write ? TARN_PI_CLIENT_WRITER : TARN_PI_CLIENT_READER);
    TARN_PI_AREA_CLIENT* client = nullptr;
    TARN_RESULT result = TARN_S_OK;
    if (request.run_count != 0) {
        result = service_call(env, SVC_PI_AREA_CLIENT_CREATE_PRIO, &client, client_flags,
                              request.priority);
        if (TARN_SUCCEEDED(result)) {
            result = map_runs(env, client, request);
        }
        if (TARN_SUCCEEDED(result)) {
            result = write ? service_call(env, SVC_PI_READ_ATTACHED, client,
                                          static_cast<void*>(request.data))
                           : service_call(env, SVC_PI_WRITE_ATTACHED, client,
                                          static_cast<void*>(request.destination));
        }
        if (client != nullptr) {
            service_call(env, SVC_PI_AREA_CLIENT_DESTROY, client,
                         static_cast<TARN_SYNC_QUEUE*>(nullptr),
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }
    }
    request.result = result;
    request.status = kStatusDone;
}

struct CreateArgs {
    std::uint32_t flags;
    std::uint32_t priority;
    std::uint32_t bit_count;
    std::uint32_t bit_offset;
    const void* data;  // a write's source
    void* destination; // an internal read's destination; null: allocated
    const void* mask;
    TARN_SYNC_QUEUE* queue;
    bool api;
};

// What every create checks before it takes a record: 0, or its answer.
TARN_RESULT refuse(TARN_ENV* env, const CreateArgs& args)
{
    const std::uint32_t area = args.flags & 0xC;
    if (area == 0 || area == 0xC || (args.flags & (kWrite | kRead)) == (kWrite | kRead) ||
        (args.flags & (kWrite | kRead)) == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (args.bit_count == 0 || args.bit_count == 0xFFFFFFFFu || args.bit_offset == 0xFFFFFFFFu) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const bool write = (args.flags & kWrite) != 0;
    if ((write && args.data == nullptr) ||
        args.queue == reinterpret_cast<TARN_SYNC_QUEUE*>(~std::uintptr_t{0})) {
        return TARN_E_INVALID_POINTER;
    }
    // On the polled platform nobody could wait for a request without a queue.
    if (args.api && args.queue == nullptr) {
        std::uint32_t platform = 0;
        if (TARN_SUCCEEDED(service_call_upward(env, SVC_THREADS_GET_PLATFORM_KIND, &platform)) &&
            platform == TARN_PLATFORM_POLLED) {
            return TARN_E_INVALID_POINTER;
        }
    }
    return TARN_S_OK;
}

// The checks, the record, its buffers and runs, the run itself. *out receives the record.
TARN_RESULT create(TARN_ENV* env, PiRequestContext& self, const CreateArgs& args,
                   TARN_PI_REQUEST** out)
{
    if (const TARN_RESULT refused = refuse(env, args); refused != TARN_S_OK) {
        return refused;
    }
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const bool write = (args.flags & kWrite) != 0;
    TARN_PI_REQUEST* request = nullptr;
    const TARN_RESULT taken = take_record(env, self, &request);
    if (TARN_FAILED(taken)) {
        return taken;
    }
    request->context = &self;
    request->flags = args.flags;
    request->priority = args.priority;
    request->status = kStatusRunning;
    request->bit_offset = args.bit_offset;
    request->bit_count = args.bit_count;
    request->byte_length = byte_length_of(args.bit_offset, args.bit_count);
    request->byte_offset = args.bit_offset >> 3;
    const std::uint32_t n = request->byte_length;
    request->buffer = static_cast<std::uint8_t*>(env_alloc_zeroed(env, std::size_t{3} * n));
    request->runs = static_cast<TARN_PI_RUN*>(env_alloc_zeroed(env, n * sizeof(TARN_PI_RUN)));
    if (request->buffer == nullptr || request->runs == nullptr) {
        release(request);
        return TARN_E_NO_MEMORY;
    }
    request->data = request->buffer;
    request->destination = args.destination != nullptr
                               ? static_cast<std::uint8_t*>(args.destination)
                               : request->buffer + n;
    if (write) {
        std::memcpy(request->data, args.data, n);
    }
    if (args.mask != nullptr) {
        std::uint8_t* copy = request->buffer + 2 * std::size_t{n};
        std::memcpy(copy, args.mask, n);
        request->mask = copy;
    }
    build_runs(*request);
    if (args.api) {
        TarnCriticalSectionGuard guard(self.lock);
        request->next = self.api;
        if (self.api != nullptr) {
            self.api->previous = request;
        }
        self.api = request;
    }
    execute(env, *request);
    *out = request;
    if (args.queue != nullptr) {
        // The queue learns of the end once the request has its handle (see
        // pi_request_register_handle): a task on it reports the handle.
        request->queue = args.queue;
        return TARN_S_PENDING;
    }
    return TARN_S_OK;
}

TARN_RESULT request_read_create(TARN_ENV* env, void* context, std::uint32_t flags,
                                std::uint32_t byte_count, std::uint32_t byte_offset,
                                TARN_SYNC_QUEUE* queue, TARN_PI_REQUEST** out)
{
    return create(env, *context_of(context),
                  {flags, TARN_PI_DEFAULT_PRIORITY, bits_of(byte_count), bits_of(byte_offset),
                   nullptr, nullptr, nullptr, queue, true},
                  out);
}

TARN_RESULT request_write_create(TARN_ENV* env, void* context, std::uint32_t flags,
                                 std::uint32_t byte_count, std::uint32_t byte_offset,
                                 const void* data, const void* mask, TARN_SYNC_QUEUE* queue,
                                 TARN_PI_REQUEST** out)
{
    return create(env, *context_of(context),
                  {flags, TARN_PI_DEFAULT_PRIORITY, bits_of(byte_count), bits_of(byte_offset), data,
                   nullptr, mask, queue, true},
                  out);
}

TARN_RESULT variable_info(TARN_ENV* env, std::uint32_t id, TARN_PI_VARIABLE_INFO_EX* info)
{
    return service_call(env, SVC_PIVARS_GET_INFO_EX, id, info);
}

std::uint32_t variable_area(const TARN_PI_VARIABLE_INFO_EX& info)
{
    return info.direction == TARN_PI_VARIABLE_INPUT ? TARN_PI_AREA_INPUTS : TARN_PI_AREA_OUTPUTS;
}

TARN_RESULT request_variable_read_create(TARN_ENV* env, void* context, std::uint32_t,
                                         std::uint32_t id, TARN_SYNC_QUEUE* queue,
                                         TARN_PI_REQUEST** out)
{
    TARN_PI_VARIABLE_INFO_EX info{};
    const TARN_RESULT result = variable_info(env, id, &info);
    if (TARN_FAILED(result)) {
        return result;
    }
    return create(env, *context_of(context),
                  {kRead | variable_area(info), TARN_PI_DEFAULT_PRIORITY, info.bit_size,
                   info.bit_offset, nullptr, nullptr, nullptr, queue, true},
                  out);
}

TARN_RESULT request_variable_write_create(TARN_ENV* env, void* context, std::uint32_t,
                                          std::uint32_t id, std::uint32_t length, const void* data,
                                          TARN_SYNC_QUEUE* queue, TARN_PI_REQUEST** out)
{
    TARN_PI_VARIABLE_INFO_EX info{};
    const TARN_RESULT result = variable_info(env, id, &info);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The request copies the variable's whole byte length from the data: a shorter buffer would
    // be read past its end (remote callers pass network data here), so it is refused as well.
    if (length != byte_length_of(info.bit_offset, info.bit_size)) {
        return TARN_E_BUFFER_LIMIT;
    }
    return create(env, *context_of(context),
                  {kWrite | variable_area(info), TARN_PI_DEFAULT_PRIORITY, info.bit_size,
                   info.bit_offset, data, nullptr, nullptr, queue, true},
                  out);
}

// An internal request of whole bytes without a mask needs neither runs nor a client of its own:
// the image copies the range in one exchange (SVC_PI_COPY_RANGE), with the checks, the overlay
// and the triggers its client would have had, and nothing is allocated. Its record is taken all
// the same, so that the requests' limit holds for it as for every other.
TARN_RESULT direct(TARN_ENV* env, PiRequestContext& self, const CreateArgs& args)
{
    if (const TARN_RESULT refused = refuse(env, args); refused != TARN_S_OK) {
        return refused;
    }
    TARN_PI_REQUEST* request = nullptr;
    const TARN_RESULT taken = take_record(env, self, &request);
    if (TARN_FAILED(taken)) {
        return taken;
    }
    request->context = &self;
    const bool write = (args.flags & kWrite) != 0;
    const TARN_RESULT result = service_call(
        env, SVC_PI_COPY_RANGE,
        (args.flags & 0xC) | (write ? TARN_PI_CLIENT_WRITER : TARN_PI_CLIENT_READER), args.priority,
        args.bit_offset >> 3, args.bit_count >> 3, args.data, args.destination);
    release(request);
    return result;
}

// Internal requests run at once and keep nothing: the caller's slot must be given and is left
// as it was, the request's result is answered, and the record is given back.
TARN_RESULT internal(TARN_ENV* env, void* context, const CreateArgs& args,
                     TARN_ASYNC_REQUEST** slot)
{
    if (slot == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (args.mask == nullptr && (args.bit_offset & 7) == 0 && (args.bit_count & 7) == 0) {
        return direct(env, *context_of(context), args);
    }
    TARN_PI_REQUEST* request = nullptr;
    CreateArgs plain = args;
    plain.queue = nullptr;
    const TARN_RESULT created = create(env, *context_of(context), plain, &request);
    if (TARN_FAILED(created)) {
        return created;
    }
    const TARN_RESULT result = request->result;
    release(request);
    return result;
}

TARN_RESULT request_read_create_prio(TARN_ENV* env, void* context, std::uint32_t flags,
                                     std::uint32_t priority, std::uint32_t byte_count,
                                     std::uint32_t byte_offset, void* destination, const void* mask,
                                     TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** slot)
{
    if (destination == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return internal(env, context,
                    {(flags & ~kWrite) | kRead, priority, bits_of(byte_count), bits_of(byte_offset),
                     nullptr, destination, mask, queue, false},
                    slot);
}

TARN_RESULT request_write_create_prio(TARN_ENV* env, void* context, std::uint32_t flags,
                                      std::uint32_t priority, std::uint32_t byte_count,
                                      std::uint32_t byte_offset, const void* source,
                                      const void* mask, TARN_SYNC_QUEUE* queue,
                                      TARN_ASYNC_REQUEST** slot)
{
    return internal(env, context,
                    {(flags & ~kRead) | kWrite, priority, bits_of(byte_count), bits_of(byte_offset),
                     source, nullptr, mask, queue, false},
                    slot);
}

TARN_RESULT request_read_create_ex(TARN_ENV* env, void* context, std::uint32_t flags,
                                   std::uint32_t byte_count, std::uint32_t byte_offset,
                                   void* destination, const void* mask, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** slot)
{
    return request_read_create_prio(env, context, flags, TARN_PI_DEFAULT_PRIORITY, byte_count,
                                    byte_offset, destination, mask, queue, slot);
}

TARN_RESULT request_write_create_ex(TARN_ENV* env, void* context, std::uint32_t flags,
                                    std::uint32_t byte_count, std::uint32_t byte_offset,
                                    const void* source, const void* mask, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** slot)
{
    return request_write_create_prio(env, context, flags, TARN_PI_DEFAULT_PRIORITY, byte_count,
                                     byte_offset, source, mask, queue, slot);
}

TARN_RESULT request_get_status(TARN_ENV*, void*, TARN_PI_REQUEST* request, std::uint32_t* status,
                               TARN_RESULT* result)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (status != nullptr) {
        *status = request->status;
    }
    if (result != nullptr) {
        *result = request->result;
    }
    return TARN_S_OK;
}

TARN_RESULT request_get_data(TARN_ENV*, void*, TARN_PI_REQUEST* request, void* destination,
                             const void* mask, std::uint32_t length, std::uint32_t* copied)
{
    if (request == nullptr || destination == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (length == 0 || (request->flags & kWrite) != 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (request->status != kStatusDone) {
        return TARN_E_BUSY;
    }
    if (TARN_FAILED(request->result)) {
        return request->result;
    }
    const std::uint32_t n = length < request->byte_length ? length : request->byte_length;
    auto* out = static_cast<std::uint8_t*>(destination);
    const auto* bits = static_cast<const std::uint8_t*>(mask);
    for (std::uint32_t i = 0; i < n; ++i) {
        out[i] = bits != nullptr ? static_cast<std::uint8_t>(bits[i] & request->destination[i])
                                 : request->destination[i];
    }
    if (copied != nullptr) {
        *copied = n;
    }
    return length == request->byte_length ? TARN_S_OK : TARN_S_BUFFER_LIMIT;
}

TARN_RESULT request_destroy(TARN_ENV*, void*, TARN_PI_REQUEST* request)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (request->status != kStatusDone) {
        return TARN_E_BUSY;
    }
    // The API handle is given back by the export, outside the master lock: the handle registry
    // takes the creator's lock, which is entered before a master's lock elsewhere.
    unlink(*request->context, request);
    release(request);
    return TARN_S_OK;
}

} // namespace

TARN_HANDLE pi_request_handle(const TARN_PI_REQUEST* request)
{
    return request == nullptr ? 0 : request->handle;
}

TARN_RESULT pi_request_register_handle(TARN_ENV* master, TARN_PI_REQUEST* request)
{
    TARN_HANDLE handle = 0;
    TARN_RESULT result =
        service_call_upward(master, SVC_HANDLE_REGISTER, static_cast<void*>(request),
                            TARN_HANDLE_KIND_PI_REQUEST, static_cast<void*>(master), 0u, &handle);
    if (TARN_FAILED(result)) {
        return result;
    }
    request->handle = handle;
    if (request->queue == nullptr) {
        return TARN_S_OK;
    }
    // The request has ended: a task of the queue reports its handle when the application runs
    // the queue (a word set from here would be cleared by the queue's next pass).
    auto* signal = static_cast<Signal*>(env_alloc_zeroed(master, sizeof(Signal)));
    if (signal == nullptr) {
        result = TARN_E_NO_MEMORY;
    } else {
        signal->queue = request->queue;
        signal->handle = handle;
        TARN_TASK_NODE* node = nullptr;
        result = service_call_upward(master, SVC_SYNCQUEUE_ALLOC_NODE, request->queue, &kSignalDesc,
                                     reinterpret_cast<std::uintptr_t>(signal), &node);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(master, SVC_TASK_POST_NODE, node);
            if (TARN_FAILED(result)) {
                service_call_upward(master, SVC_SYNCQUEUE_FREE_NODE, request->queue, node);
            }
        }
        if (TARN_FAILED(result)) {
            env_free(master, signal);
        }
    }
    if (TARN_FAILED(result)) {
        pi_request_unregister_handle(master, request);
    }
    return result;
}

TARN_RESULT pi_request_unregister_handle(TARN_ENV* master, TARN_PI_REQUEST* request)
{
    const TARN_RESULT result = service_call_upward(
        master, SVC_HANDLE_UNREGISTER, static_cast<void*>(request), TARN_HANDLE_KIND_PI_REQUEST);
    if (TARN_SUCCEEDED(result)) {
        request->handle = 0;
    }
    return result;
}

TARN_RESULT pi_request_module_entry(TARN_ENV* env, void*)
{
    const TARN_RESULT result = registrar_record_table(env, TARN_MODULE_PI_REQUEST, kRegistrations,
                                                      std::size(kRegistrations));
    return TARN_FAILED(result) ? result : pi_request_remote_record(env);
}

namespace {

TARN_RESULT request_signal(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* signal = reinterpret_cast<Signal*>(argument);
    if (signal == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    service_call(env, SVC_SYNCQUEUE_SET_WORD, signal->queue,
                 static_cast<std::uintptr_t>(signal->handle));
    env_free(env, signal);
    return TARN_S_OK;
}

} // namespace
