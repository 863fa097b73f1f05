// The handlers' common part for request objects that remote clients of the IO-device server make
// and drive (EEPROM requests, slave memory requests): the handlers run in the master's SYS
// executor environment, call the master environment's services as the exports do (under the
// master's lock) and reply with the result and the values they made.
//
// A request stands in the server's object table as its API handle, never as its record: an id of
// the table may name another module's object, and a handle is resolved by the registry with its
// kind and master before anything is touched.
//
// A module describes its requests with a kind of its own:
//
//     struct Kind {
//         using Record = TARN_X_REQUEST;          // has a field `TARN_HANDLE handle`
//         static constexpr TARN_HANDLE_KIND handle_kind = TARN_HANDLE_KIND_X_REQUEST;
//         static constexpr auto destroy = SVC_X_DESTROY;   // (record)
//         static constexpr auto execute = SVC_X_EXECUTE;   // (record, queue)
//         static constexpr auto get_data = SVC_X_GET_DATA; // (record, buffer, in/out length)
//     };
#pragma once

#include "core/env/env.h"
#include "core/handles/handles.h"
#include "runtime/iodev/iodev_message.h"
#include "runtime/iodev/iodev_reply.h"
#include "runtime/iodev/iodev_services.h"
#include "tarn/tarn_result.h"
#include "tarn/tarn_types.h"

#include <cstdint>
#include <cstring>

struct TARN_SYNC_QUEUE;

namespace tarn::iodev_requests {

// A reply of one u32 value (result, 1, two offsets, the value).
inline constexpr std::uint32_t kValueReplySize = 20;
// The data reply: result, 2, three offsets, then the data and its length.
inline constexpr std::uint32_t kDataAt = TARN_IODEV_AREA_AT;

inline constexpr std::uint8_t kIdWidths[] = {4};
inline constexpr std::uint8_t kTwoIdsWidths[] = {4, 4};

// The master environment of a SYS environment, and the root above it.
struct Envs {
    TARN_ENV* master = nullptr;
    TARN_ENV* root = nullptr;
};

inline TARN_RESULT envs_of(TARN_ENV* sys, Envs* envs)
{
    if (TARN_FAILED(env_get_parent(sys, &envs->master)) || envs->master == nullptr ||
        TARN_FAILED(env_get_parent(envs->master, &envs->root)) || envs->root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return TARN_S_OK;
}

// The object table's entry for a request: its API handle.
inline void* entry_of(TARN_HANDLE handle)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
}

// The most data bytes one data reply carries.
inline TARN_RESULT data_room(TARN_ENV* env, std::uint32_t capacity, std::uint8_t** buffer,
                             std::uint32_t* room)
{
    std::uint32_t limit = 0;
    const TARN_RESULT result = iodev_reply_room(env, capacity, buffer, &limit);
    if (TARN_SUCCEEDED(result)) {
        *room = limit < kDataAt + 4 ? 0 : limit - kDataAt - 4;
    }
    return result;
}

inline TARN_RESULT read_args(const std::uint8_t* request, std::uint32_t capacity,
                             const std::uint8_t* widths, std::uint32_t count,
                             TARN_IODEV_VALUES* args)
{
    return iodev_message_read_values(request, capacity, widths, count, args);
}

// Runs make(master, out record, out handle) under the master's lock, enters the new request's
// handle in the object table and replies {result, object id}. What the peers made is held to
// limit per master (*count, touched on the SYS thread only). A request whose id cannot be made
// or sent is destroyed: its client could never reach it.
template <typename Kind, typename Make>
TARN_RESULT create(TARN_ENV* env, std::uint32_t* count, std::uint32_t limit, std::uint32_t header,
                   Make make)
{
    if (count == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (*count >= limit) {
        return TARN_E_BUFFER_LIMIT;
    }
    Envs envs;
    TARN_RESULT result = envs_of(env, &envs);
    if (TARN_FAILED(result)) {
        return result;
    }
    typename Kind::Record* request = nullptr;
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
        service_call(envs.master, Kind::destroy, request);
        id = 0;
        return iodev_reply_u32(env, header, kept, &id, 1);
    }
    const TARN_RESULT sent = iodev_reply_u32(env, header, result, &id, 1);
    if (TARN_SUCCEEDED(sent)) {
        ++*count;
    } else {
        service_call(env, SVC_IODEV_UNREGISTER_OBJECT, entry_of(handle));
        const TarnObjectLockGuard lock(envs.root, envs.master);
        service_call(envs.master, Kind::destroy, request);
    }
    return sent;
}

// The creation of a read or a write of (slave, offset, length) and its data: the values come
// checked here; an offset above offset_limit is no offset. A write's data must be exactly its
// length; a read whose data no reply could carry is refused before it is made, since nothing
// else bounds its size.
inline constexpr std::uint8_t kReadWidths[] = {2, 4, 4};
inline constexpr std::uint8_t kWriteWidths[] = {2, 4, 4, 0};

inline TARN_RESULT access_args(TARN_ENV* env, const std::uint8_t* request, std::uint32_t capacity,
                               bool write, std::uint64_t offset_limit, TARN_IODEV_VALUES* args)
{
    if (capacity < kValueReplySize) {
        return TARN_E_BUFFER_LIMIT;
    }
    TARN_RESULT result = write ? read_args(request, capacity, kWriteWidths, 4, args)
                               : read_args(request, capacity, kReadWidths, 3, args);
    if (TARN_SUCCEEDED(result) && args->numbers[1] > offset_limit) {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    if (write) {
        return args->data_size == args->numbers[2] ? TARN_RESULT{TARN_S_OK}
                                                   : TARN_RESULT{TARN_E_BUFFER_LIMIT};
    }
    std::uint8_t* buffer = nullptr;
    std::uint32_t room = 0;
    result = data_room(env, capacity, &buffer, &room);
    if (TARN_SUCCEEDED(result) && args->numbers[2] > room) {
        result = TARN_E_BUFFER_LIMIT;
    }
    return result;
}

// READ: (slave, offset, length) -> {result, object id}; Service(slave, offset, length, out
// record, out handle) makes the request.
template <typename Kind, const auto& Service, typename Offset>
TARN_RESULT read_create(TARN_ENV* env, std::uint32_t* count, std::uint32_t limit,
                        std::uint32_t header, std::uint8_t* request, std::uint32_t capacity)
{
    TARN_IODEV_VALUES args{};
    const TARN_RESULT result =
        access_args(env, request, capacity, false, static_cast<Offset>(~Offset{0}), &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    return create<Kind>(env, count, limit, header,
                        [&](TARN_ENV* master, typename Kind::Record** out, TARN_HANDLE* handle) {
                            return service_call(
                                master, Service, static_cast<std::uint16_t>(args.numbers[0]),
                                static_cast<Offset>(args.numbers[1]),
                                static_cast<std::uint32_t>(args.numbers[2]), out, handle);
                        });
}

// WRITE: (slave, offset, length, data) -> {result, object id}; Service(slave, offset, length,
// data, out record, out handle) makes the request. It keeps a copy of the data in the record's
// own_buffer (its source): the server reuses the request buffer.
template <typename Kind, const auto& Service, typename Offset>
TARN_RESULT write_create(TARN_ENV* env, std::uint32_t* count, std::uint32_t limit,
                         std::uint32_t header, std::uint8_t* request, std::uint32_t capacity)
{
    TARN_IODEV_VALUES args{};
    const TARN_RESULT result =
        access_args(env, request, capacity, true, static_cast<Offset>(~Offset{0}), &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    return create<Kind>(env, count, limit, header,
                        [&](TARN_ENV* master, typename Kind::Record** out, TARN_HANDLE* handle) {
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
                            const TARN_RESULT made = service_call(
                                master, Service, static_cast<std::uint16_t>(args.numbers[0]),
                                static_cast<Offset>(args.numbers[1]), length,
                                static_cast<const void*>(copy != nullptr ? copy : &kNothing), out,
                                handle);
                            if (TARN_FAILED(made)) {
                                env_free(master, copy);
                                return made;
                            }
                            (*out)->own_buffer = copy;
                            (*out)->source = copy != nullptr ? copy : &kNothing;
                            return made;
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

// A message without values that runs service() in the master and replies {result}.
template <const auto& Service>
TARN_RESULT master_call(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                        std::uint32_t capacity)
{
    TARN_IODEV_VALUES args{};
    const TARN_RESULT result = read_args(request, capacity, nullptr, 0, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    return on_master(env, header, capacity,
                     [](TARN_ENV* master) { return service_call(master, Service); });
}

// Runs call(master, record) on the request the id names, pinned and under the master's lock as
// the exports run it; a handle of another kind or master is no request of this one.
template <typename Kind, typename Call>
TARN_RESULT on_request(TARN_ENV* env, const Envs& envs, std::uint64_t id, Call call)
{
    TARN_HANDLE handle = 0;
    const TARN_RESULT result =
        id > 0xFFFFFFFFu ? TARN_RESULT{TARN_E_INVALID_ARGUMENTS}
                         : iodev_object_handle(env, static_cast<std::uint32_t>(id), &handle);
    if (TARN_FAILED(result)) {
        return result;
    }
    return handle_call_pinned(envs.root, handle, Kind::handle_kind,
                              [&](TARN_ENV* owner, void* record) {
                                  if (owner != envs.master) {
                                      return TARN_RESULT{TARN_E_BAD_OBJECT};
                                  }
                                  return call(owner, static_cast<typename Kind::Record*>(record));
                              });
}

// Reads the values, runs call(master, record, args, out value) on the request of the first and
// replies {result} and, with a value, {result, value}.
template <typename Kind, typename Call>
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
        result = on_request<Kind>(env, envs, args.numbers[0],
                                  [&](TARN_ENV* master, typename Kind::Record* record) {
                                      return call(master, record, args, &value);
                                  });
    }
    return iodev_reply_u32(env, header, result, &value, has_value ? 1 : 0);
}

// The queue the object table's id stands for, taken only once the registry holds it as the
// record of a sync-queue handle of this master.
inline TARN_RESULT remote_queue(TARN_ENV* sys, const Envs& envs, std::uint64_t id,
                                TARN_SYNC_QUEUE** queue)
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

// EXECUTE: (object id, queue id) -> {result}. The request's completion reports its handle on the
// client's queue, where the remote wait finds it by its object id. Without a queue of the
// client's nothing is started: the server never waits for the bus.
template <typename Kind>
TARN_RESULT execute(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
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
        result = on_request<Kind>(env, envs, args.numbers[0],
                                  [&](TARN_ENV* master, typename Kind::Record* record) {
                                      return service_call(master, Kind::execute, record, queue);
                                  });
    }
    return iodev_reply_u32(env, header, result, nullptr, 0);
}

// (object id, length) -> {result, a data area of that length, the bytes copied}: read(master,
// record, data, length, out copied) puts the data straight into the reply buffer, and a length
// no reply carries is refused.
template <typename Kind, typename Read>
TARN_RESULT data_reply(TARN_ENV* env, std::uint32_t header, std::uint8_t* request,
                       std::uint32_t capacity, Read read)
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
    std::uint32_t copied = 0;
    Envs envs;
    result = envs_of(env, &envs);
    if (TARN_SUCCEEDED(result)) {
        std::memset(buffer + kDataAt, 0, area);
        result = on_request<Kind>(env, envs, args.numbers[0],
                                  [&](TARN_ENV* master, typename Kind::Record* record) {
                                      return read(master, record, buffer + kDataAt, area, &copied);
                                  });
    }
    if (TARN_FAILED(result) || copied > area) {
        copied = 0;
    }
    return iodev_reply_area(env, header, buffer, result, area, copied);
}

// GET_DATA: (object id, length) -> {result, a data area of that length, the bytes copied}.
template <typename Kind>
TARN_RESULT get_data(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                     std::uint32_t capacity)
{
    return data_reply<Kind>(env, header, request, capacity,
                            [](TARN_ENV* master, typename Kind::Record* record, std::uint8_t* data,
                               std::uint32_t area, std::uint32_t* copied) {
                                *copied = area;
                                return service_call(master, Kind::get_data, record,
                                                    static_cast<void*>(data), copied);
                            });
}

// DESTROY: (object id) -> {result}. *count counts the requests the peers hold.
template <typename Kind>
TARN_RESULT destroy(TARN_ENV* env, std::uint32_t* count, std::uint32_t header,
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
        result = on_request<Kind>(env, envs, args.numbers[0],
                                  [&](TARN_ENV* master, typename Kind::Record* record) {
                                      handle = record->handle;
                                      return service_call(master, Kind::destroy, record);
                                  });
    }
    if ((TARN_SUCCEEDED(result) || result == TARN_S_PENDING) && count != nullptr && *count > 0) {
        --*count;
    }
    // An object whose end is still to come keeps its id until it is reported.
    if (result == TARN_S_PENDING) {
        service_call(env, SVC_IODEV_MARK_OBJECT, entry_of(handle));
    } else if (TARN_SUCCEEDED(result)) {
        service_call(env, SVC_IODEV_UNREGISTER_OBJECT, entry_of(handle));
    }
    return iodev_reply_u32(env, header, result, nullptr, 0);
}

} // namespace tarn::iodev_requests
