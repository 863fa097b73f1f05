// The slave memory requests for remote clients of the IO-device server: the handlers of the
// remote forms in the master's SYS executor environment, where the server delivers requests.
// Each reads its values from the peer's message, calls the service of the master environment as
// the exports do (under the master's lock) and replies with the result and the values it made.
//
// A request stands in the server's object table as its API handle, never as its record: an id of
// the table may name another module's object, and a handle is resolved by the registry with its
// kind and master before anything is touched. Everything else comes from the network: a write's
// data must be exactly its length, and a read is refused when no reply could carry its data.
#include "base/byteorder.h"
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/registrar/registrar.h"
#include "runtime/iodev/iodev_message.h"
#include "runtime/iodev/iodev_reply.h"
#include "slaves/slavememory/slavememory.h"
#include "tarn/tarn_result.h"

#include <cstring>
#include <iterator>

namespace tarn::slavememory {
namespace {

TARN_RESULT remote_read_by_position(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_read_by_address(TARN_ENV* env, void* context, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_write_by_position(TARN_ENV* env, void* context, std::uint32_t header,
                                     std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_write_by_address(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_count(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity);
TARN_RESULT remote_start(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity);
TARN_RESULT remote_done(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                        std::uint32_t capacity);
TARN_RESULT remote_execute(TARN_ENV* env, void* context, std::uint32_t header,
                           std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_status(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_data(TARN_ENV* env, void* context, std::uint32_t header,
                            std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                           std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_set_timeout(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_set_retries(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_set_requires(TARN_ENV* env, void* context, std::uint32_t header,
                                std::uint8_t* request, std::uint32_t capacity);

constexpr TARN_MODULE_REGISTRATION kRemoteRegistrations[] = {
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_READ_BY_POSITION_CREATE, remote_read_by_position>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_READ_BY_PHYSICAL_ADDRESS_CREATE,
                     remote_read_by_address>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_WRITE_BY_POSITION_CREATE, remote_write_by_position>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_WRITE_BY_PHYSICAL_ADDRESS_CREATE,
                     remote_write_by_address>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_SCAN_SLAVES_COUNT_CREATE, remote_count>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_MULTIPLE_REQUESTS_START, remote_start>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_MULTIPLE_REQUESTS_DONE, remote_done>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_EXECUTE, remote_execute>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_GET_STATUS, remote_get_status>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_GET_DATA, remote_get_data>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_DESTROY, remote_destroy>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_SET_TIMEOUT_NS, remote_set_timeout>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_SET_RETRIES, remote_set_retries>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_SET_REQUIRES, remote_set_requires>(TARN_ENV_KIND_SYS),
};

// A reply of one u32 value (result, 1, two offsets, the value).
constexpr std::uint32_t kValueReplySize = 20;
// The data reply: result, 2, three offsets, then the data and its length.
constexpr std::uint32_t kDataAt = 20;

constexpr std::uint8_t kCreateWidths[] = {2, 4, 4};
constexpr std::uint8_t kWriteWidths[] = {2, 4, 4, 0};
constexpr std::uint8_t kIdWidths[] = {4};
constexpr std::uint8_t kTwoIdsWidths[] = {4, 4};
constexpr std::uint8_t kTimeoutWidths[] = {4, 8};
constexpr std::uint8_t kRequiresWidths[] = {4, 1, 1};

// The master environment of a SYS environment, and the root above it.
struct Envs {
    TARN_ENV* master = nullptr;
    TARN_ENV* root = nullptr;
};

TARN_RESULT envs_of(TARN_ENV* sys, Envs* envs)
{
    if (TARN_FAILED(env_get_parent(sys, &envs->master)) || envs->master == nullptr ||
        TARN_FAILED(env_get_parent(envs->master, &envs->root)) || envs->root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return TARN_S_OK;
}

void* entry_of(TARN_HANDLE handle)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
}

// The most data bytes one data reply carries.
TARN_RESULT data_room(TARN_ENV* env, std::uint32_t capacity, std::uint8_t** buffer,
                      std::uint32_t* room)
{
    std::uint32_t limit = 0;
    const TARN_RESULT result = iodev_reply_room(env, capacity, buffer, &limit);
    if (TARN_SUCCEEDED(result)) {
        *room = limit < kDataAt + 4 ? 0 : limit - kDataAt - 4;
    }
    return result;
}

TARN_RESULT read_args(const std::uint8_t* request, std::uint32_t capacity,
                      const std::uint8_t* widths, std::uint32_t count, TARN_IODEV_VALUES* args)
{
    return iodev_message_read_values(request, capacity, widths, count, args);
}

// Runs make(master, out request, out handle) under the master's lock, enters the new request's
// handle in the object table and replies {result, object id}. A request whose id cannot be made
// or sent is destroyed: its client could never reach it.
template <typename Make>
TARN_RESULT create(TARN_ENV* env, void* context, std::uint32_t header, Make make)
{
    auto* state = static_cast<State*>(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // What the peers made is held to a limit per master.
    if (state->remote_requests >= TARN_SLAVEMEMORY_REMOTE_MAX_REQUESTS) {
        return TARN_E_BUFFER_LIMIT;
    }
    Envs envs;
    TARN_RESULT result = envs_of(env, &envs);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_SLAVE_MEMORY_REQUEST* request = nullptr;
    TARN_HANDLE handle = 0;
    {
        const TarnObjectLockGuard lock(envs.root, envs.master);
        result = make(envs.master, &request, &handle);
    }
    std::uint32_t id = 0;
    if (TARN_FAILED(result) || request == nullptr) {
        return iodev_reply_u32(env, header, result, &id, 1);
    }
    const TARN_RESULT kept = service_call(env, SVC_IODEV_REGISTER_OBJECT, entry_of(handle), &id);
    if (TARN_FAILED(kept)) {
        const TarnObjectLockGuard lock(envs.root, envs.master);
        service_call(envs.master, SVC_SLAVEMEMORY_DESTROY, request);
        id = 0;
        return iodev_reply_u32(env, header, kept, &id, 1);
    }
    const TARN_RESULT sent = iodev_reply_u32(env, header, result, &id, 1);
    if (TARN_SUCCEEDED(sent)) {
        ++state->remote_requests;
    } else {
        service_call(env, SVC_IODEV_UNREGISTER_OBJECT, entry_of(handle));
        const TarnObjectLockGuard lock(envs.root, envs.master);
        service_call(envs.master, SVC_SLAVEMEMORY_DESTROY, request);
    }
    return sent;
}

// (address, ESC offset, length): an offset beyond the 16 bits of an ESC address is no address.
TARN_RESULT create_args(TARN_ENV* env, const std::uint8_t* request, std::uint32_t capacity,
                        bool write, TARN_IODEV_VALUES* args)
{
    if (capacity < kValueReplySize) {
        return TARN_E_BUFFER_LIMIT;
    }
    TARN_RESULT result = write ? read_args(request, capacity, kWriteWidths, 4, args)
                               : read_args(request, capacity, kCreateWidths, 3, args);
    if (TARN_SUCCEEDED(result) && args->numbers[1] > 0xFFFF) {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    if (write) {
        // The service reads length bytes of data: exactly that many must have come.
        return args->data_size == args->numbers[2] ? TARN_RESULT{TARN_S_OK}
                                                   : TARN_RESULT{TARN_E_BUFFER_LIMIT};
    }
    // A read whose data no reply could carry is refused before it is made.
    std::uint8_t* buffer = nullptr;
    std::uint32_t room = 0;
    result = data_room(env, capacity, &buffer, &room);
    if (TARN_SUCCEEDED(result) && args->numbers[2] > room) {
        result = TARN_E_BUFFER_LIMIT;
    }
    return result;
}

template <const auto& Service>
TARN_RESULT remote_read(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                        std::uint32_t capacity)
{
    TARN_IODEV_VALUES args{};
    const TARN_RESULT result = create_args(env, request, capacity, false, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    return create(env, context, header,
                  [&](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST** out, TARN_HANDLE* handle) {
                      return service_call(master, Service,
                                          static_cast<std::uint16_t>(args.numbers[0]),
                                          static_cast<std::uint16_t>(args.numbers[1]),
                                          static_cast<std::uint32_t>(args.numbers[2]), out, handle);
                  });
}

// The write keeps a copy of its data: the server reuses the request buffer.
template <const auto& Service>
TARN_RESULT remote_write(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity)
{
    TARN_IODEV_VALUES args{};
    const TARN_RESULT result = create_args(env, request, capacity, true, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    return create(env, context, header,
                  [&](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST** out, TARN_HANDLE* handle) {
                      const auto length = static_cast<std::uint32_t>(args.numbers[2]);
                      std::uint8_t* copy = nullptr;
                      if (length != 0) {
                          copy = static_cast<std::uint8_t*>(env_alloc(master, length));
                          if (copy == nullptr) {
                              return TARN_RESULT{TARN_E_NO_MEMORY};
                          }
                          std::memcpy(copy, args.data, length);
                      }
                      static const std::uint8_t kNothing = 0;
                      const TARN_RESULT made =
                          service_call(master, Service, static_cast<std::uint16_t>(args.numbers[0]),
                                       static_cast<std::uint16_t>(args.numbers[1]), length,
                                       static_cast<const void*>(copy != nullptr ? copy : &kNothing),
                                       out, handle);
                      if (TARN_FAILED(made)) {
                          env_free(master, copy);
                          return made;
                      }
                      (*out)->own_buffer = copy;
                      (*out)->source = copy != nullptr ? copy : &kNothing;
                      return made;
                  });
}

TARN_RESULT remote_read_by_position(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity)
{
    return remote_read<SVC_SLAVEMEMORY_READ_BY_POSITION_CREATE>(env, context, header, request,
                                                                capacity);
}

TARN_RESULT remote_read_by_address(TARN_ENV* env, void* context, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity)
{
    return remote_read<SVC_SLAVEMEMORY_READ_BY_PHYSICAL_ADDRESS_CREATE>(env, context, header,
                                                                        request, capacity);
}

TARN_RESULT remote_write_by_position(TARN_ENV* env, void* context, std::uint32_t header,
                                     std::uint8_t* request, std::uint32_t capacity)
{
    return remote_write<SVC_SLAVEMEMORY_WRITE_BY_POSITION_CREATE>(env, context, header, request,
                                                                  capacity);
}

TARN_RESULT remote_write_by_address(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity)
{
    return remote_write<SVC_SLAVEMEMORY_WRITE_BY_PHYSICAL_ADDRESS_CREATE>(env, context, header,
                                                                          request, capacity);
}

TARN_RESULT remote_count(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity)
{
    if (capacity < kValueReplySize) {
        return TARN_E_BUFFER_LIMIT;
    }
    TARN_IODEV_VALUES args{};
    const TARN_RESULT result = read_args(request, capacity, nullptr, 0, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    return create(env, context, header,
                  [](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST** out, TARN_HANDLE* handle) {
                      return service_call(master, SVC_SLAVEMEMORY_SCAN_SLAVES_COUNT_CREATE, out,
                                          handle);
                  });
}

// Runs call(master) under the master's lock and replies {result}.
template <typename Call>
TARN_RESULT on_master(TARN_ENV* env, std::uint32_t header, std::uint32_t capacity, Call call)
{
    if (capacity < TARN_IODEV_EMPTY_REPLY_SIZE) {
        return TARN_E_BUFFER_LIMIT;
    }
    Envs envs;
    TARN_RESULT result = envs_of(env, &envs);
    if (TARN_SUCCEEDED(result)) {
        const TarnObjectLockGuard lock(envs.root, envs.master);
        result = call(envs.master);
    }
    return iodev_reply_u32(env, header, result, nullptr, 0);
}

TARN_RESULT remote_start(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity)
{
    TARN_IODEV_VALUES args{};
    const TARN_RESULT result = read_args(request, capacity, nullptr, 0, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    return on_master(env, header, capacity, [](TARN_ENV* master) {
        return service_call(master, SVC_SLAVEMEMORY_MULTIPLE_REQUESTS_START);
    });
}

TARN_RESULT remote_done(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                        std::uint32_t capacity)
{
    TARN_IODEV_VALUES args{};
    const TARN_RESULT result = read_args(request, capacity, nullptr, 0, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    return on_master(env, header, capacity, [](TARN_ENV* master) {
        return service_call(master, SVC_SLAVEMEMORY_MULTIPLE_REQUESTS_DONE);
    });
}

// Runs call(master, record) on the request the id names, pinned and under the master's lock as
// the exports run it; a handle of another kind or master is no request of this one.
template <typename Call>
TARN_RESULT on_request(TARN_ENV* env, const Envs& envs, std::uint64_t id, Call call)
{
    TARN_HANDLE handle = 0;
    const TARN_RESULT result =
        id > 0xFFFFFFFFu ? TARN_RESULT{TARN_E_INVALID_ARGUMENTS}
                         : iodev_object_handle(env, static_cast<std::uint32_t>(id), &handle);
    if (TARN_FAILED(result)) {
        return result;
    }
    return handle_call_pinned(envs.root, handle, TARN_HANDLE_KIND_SLAVE_MEMORY_REQUEST,
                              [&](TARN_ENV* owner, void* record) {
                                  if (owner != envs.master) {
                                      return TARN_RESULT{TARN_E_BAD_OBJECT};
                                  }
                                  return call(owner,
                                              static_cast<TARN_SLAVE_MEMORY_REQUEST*>(record));
                              });
}

// Reads the values, runs call(master, record, args) on the request of the first and replies
// {result} and, with a value, {result, value}.
template <typename Call>
TARN_RESULT with_request(TARN_ENV* env, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity, const std::uint8_t* widths, std::uint32_t count,
                         bool has_value, Call call)
{
    if (capacity < (has_value ? kValueReplySize : TARN_IODEV_EMPTY_REPLY_SIZE)) {
        return TARN_E_BUFFER_LIMIT;
    }
    TARN_IODEV_VALUES args{};
    TARN_RESULT result = read_args(request, capacity, widths, count, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    Envs envs;
    result = envs_of(env, &envs);
    std::uint32_t value = 0;
    if (TARN_SUCCEEDED(result)) {
        result = on_request(env, envs, args.numbers[0],
                            [&](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST* record) {
                                return call(master, record, args, &value);
                            });
    }
    return iodev_reply_u32(env, header, result, &value, has_value ? 1 : 0);
}

// The queue the object table's id stands for, taken only once the registry holds it as the
// record of a sync-queue handle of this master.
TARN_RESULT remote_queue(TARN_ENV* sys, const Envs& envs, std::uint64_t id, TARN_SYNC_QUEUE** queue)
{
    void* entry = nullptr;
    TARN_RESULT result = id > 0xFFFFFFFFu ? TARN_RESULT{TARN_E_INVALID_ARGUMENTS}
                                          : service_call(sys, SVC_IODEV_LOOKUP_OBJECT,
                                                         static_cast<std::uint32_t>(id), &entry);
    TARN_HANDLE handle = 0;
    if (TARN_SUCCEEDED(result)) {
        result = handle_find(envs.root, TARN_HANDLE_KIND_SYNC_QUEUE, entry, envs.master, &handle);
    }
    if (TARN_SUCCEEDED(result)) {
        *queue = static_cast<TARN_SYNC_QUEUE*>(entry);
    }
    return result;
}

// The request's completion reports its handle on the client's queue, where the remote wait finds
// it by its object id. Without a queue of the client's nothing is started: the server never
// waits for the bus.
TARN_RESULT remote_execute(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                           std::uint32_t capacity)
{
    if (capacity < TARN_IODEV_EMPTY_REPLY_SIZE) {
        return TARN_E_BUFFER_LIMIT;
    }
    TARN_IODEV_VALUES args{};
    TARN_RESULT result = read_args(request, capacity, kTwoIdsWidths, 2, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    Envs envs;
    TARN_SYNC_QUEUE* queue = nullptr;
    result = envs_of(env, &envs);
    if (TARN_SUCCEEDED(result)) {
        result = remote_queue(env, envs, args.numbers[1], &queue);
    }
    if (TARN_SUCCEEDED(result)) {
        result = on_request(env, envs, args.numbers[0],
                            [&](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST* record) {
                                return service_call(master, SVC_SLAVEMEMORY_EXECUTE, record, queue);
                            });
    }
    return iodev_reply_u32(env, header, result, nullptr, 0);
}

TARN_RESULT remote_get_status(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                              std::uint32_t capacity)
{
    return with_request(env, header, request, capacity, kIdWidths, 1, true,
                        [](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST* record,
                           const TARN_IODEV_VALUES&, std::uint32_t* value) {
                            return service_call(master, SVC_SLAVEMEMORY_GET_STATUS, record, value);
                        });
}

TARN_RESULT remote_set_timeout(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                               std::uint32_t capacity)
{
    return with_request(env, header, request, capacity, kTimeoutWidths, 2, false,
                        [](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST* record,
                           const TARN_IODEV_VALUES& args, std::uint32_t*) {
                            return service_call(master, SVC_SLAVEMEMORY_SET_TIMEOUT_NS, record,
                                                static_cast<std::uint32_t>(args.numbers[1]),
                                                static_cast<std::uint32_t>(args.numbers[1] >> 32));
                        });
}

TARN_RESULT remote_set_retries(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                               std::uint32_t capacity)
{
    return with_request(env, header, request, capacity, kTwoIdsWidths, 2, false,
                        [](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST* record,
                           const TARN_IODEV_VALUES& args, std::uint32_t*) {
                            return service_call(master, SVC_SLAVEMEMORY_SET_RETRIES, record,
                                                static_cast<std::uint32_t>(args.numbers[1]));
                        });
}

TARN_RESULT remote_set_requires(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                                std::uint32_t capacity)
{
    return with_request(env, header, request, capacity, kRequiresWidths, 3, false,
                        [](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST* record,
                           const TARN_IODEV_VALUES& args, std::uint32_t*) {
                            return service_call(master, SVC_SLAVEMEMORY_SET_REQUIRES, record,
                                                static_cast<std::uint8_t>(args.numbers[1]),
                                                static_cast<std::uint8_t>(args.numbers[2]));
                        });
}

// GET_DATA: (object id, length) -> {a data area of that length, the bytes copied}; the data go
// straight into the reply buffer, and a length no reply carries is refused.
TARN_RESULT remote_get_data(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                            std::uint32_t capacity)
{
    TARN_IODEV_VALUES args{};
    TARN_RESULT result = read_args(request, capacity, kTwoIdsWidths, 2, &args);
    std::uint8_t* buffer = nullptr;
    std::uint32_t room = 0;
    if (TARN_SUCCEEDED(result)) {
        result = data_room(env, capacity, &buffer, &room);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    if (args.numbers[1] > room || room == 0) {
        return TARN_E_BUFFER_LIMIT;
    }
    // The data area has the length asked for, zero where nothing was copied.
    const auto area = static_cast<std::uint32_t>(args.numbers[1]);
    std::uint32_t length = area;
    Envs envs;
    result = envs_of(env, &envs);
    if (TARN_SUCCEEDED(result)) {
        std::memset(buffer + kDataAt, 0, area);
        result = on_request(env, envs, args.numbers[0],
                            [&](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST* record) {
                                return service_call(master, SVC_SLAVEMEMORY_GET_DATA, record,
                                                    static_cast<void*>(buffer + kDataAt), &length);
                            });
    }
    const std::uint32_t copied = TARN_FAILED(result) || length > area ? 0 : length;
    using tarn::base::store_u32;
    store_u32(buffer, result);
    store_u32(buffer + 4, 2);
    store_u32(buffer + 8, kDataAt);
    store_u32(buffer + 12, kDataAt + area);
    store_u32(buffer + 16, kDataAt + area + 4);
    store_u32(buffer + kDataAt + area, copied);
    return service_call(env, SVC_IODEV_SEND_REPLY, header, static_cast<const void*>(buffer),
                        kDataAt + area + 4);
}

TARN_RESULT remote_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                           std::uint8_t* request, std::uint32_t capacity)
{
    if (capacity < TARN_IODEV_EMPTY_REPLY_SIZE) {
        return TARN_E_BUFFER_LIMIT;
    }
    TARN_IODEV_VALUES args{};
    TARN_RESULT result = read_args(request, capacity, kIdWidths, 1, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    Envs envs;
    TARN_HANDLE handle = 0;
    result = envs_of(env, &envs);
    if (TARN_SUCCEEDED(result)) {
        result = on_request(env, envs, args.numbers[0],
                            [&](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST* record) {
                                handle = record->handle;
                                return service_call(master, SVC_SLAVEMEMORY_DESTROY, record);
                            });
    }
    auto* state = static_cast<State*>(context);
    if ((TARN_SUCCEEDED(result) || result == TARN_S_PENDING) && state != nullptr &&
        state->remote_requests > 0) {
        --state->remote_requests;
    }
    // An object whose end is still to come keeps its id until it is reported.
    if (result == TARN_S_PENDING) {
        service_call(env, SVC_IODEV_MARK_OBJECT, entry_of(handle));
    } else if (TARN_SUCCEEDED(result)) {
        service_call(env, SVC_IODEV_UNREGISTER_OBJECT, entry_of(handle));
    }
    return iodev_reply_u32(env, header, result, nullptr, 0);
}

} // namespace

TARN_RESULT remote_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_SLAVEMEMORY, kRemoteRegistrations,
                                  std::size(kRemoteRegistrations));
}

} // namespace tarn::slavememory
