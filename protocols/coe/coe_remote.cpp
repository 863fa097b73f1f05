// The CoE request functions for remote clients of the IO-device server: the handlers in the
// master's SYS executor environment, where the server delivers requests. Each reads its values
// from the peer's message, turns object ids into the master's objects, calls the API form of the
// master environment as the exports do (under the master's lock) and replies with the result
// and, for a new request, its object id.
//
// A new request stands in the server's object table as its API handle (kind 8), so the mailbox
// request's own remote functions (write, read, wait, destroy) reach it by that id. How many
// requests the peers hold is bounded by the master's pool of mailbox requests and by the table.
#include "core/registrar/registrar.h"
#include "mailbox/request/mailbox_request_services.h"
#include "protocols/coe/coe_services.h"
#include "runtime/iodev/iodev_requests.h"
#include "tarn/tarn_result.h"

#include <iterator>

namespace {

using namespace tarn::iodev_requests;

struct Kind {
    using Record = TARN_MAILBOX_REQUEST;
    static constexpr TARN_HANDLE_KIND handle_kind = TARN_HANDLE_KIND_MAILBOX_REQUEST;
};

constexpr std::uint8_t kUploadWidths[] = {2, 2, 1, 4};
constexpr std::uint8_t kDownloadWidths[] = {2, 2, 1, 4, 4};
constexpr std::uint8_t kEntryDescWidths[] = {2, 2, 1, 1, 4};

// Reads the numbers of a request by their widths, in order, as the server's reader does but for
// more than its four: a value the request lacks counts as 0; a value of another width, a
// malformed message or more values than asked for is 0x8002.
template <std::size_t Count>
TARN_RESULT read_numbers(const std::uint8_t* request, std::uint32_t capacity,
                         const std::uint8_t (&widths)[Count], std::uint64_t (&numbers)[Count])
{
    TARN_IODEV_MESSAGE_VIEW view{};
    TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    if (TARN_SUCCEEDED(result) && view.count > Count) {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < Count; ++i) {
        numbers[i] = 0;
        if (i >= view.count) {
            continue;
        }
        const std::uint8_t* value = nullptr;
        std::uint32_t size = 0;
        result = iodev_message_value(&view, i, &value, &size);
        if (TARN_SUCCEEDED(result) && size != widths[i]) {
            result = TARN_E_INVALID_ARGUMENTS;
        }
        for (std::uint32_t k = 0; TARN_SUCCEEDED(result) && k < size; ++k) {
            numbers[i] |= std::uint64_t{value[k]} << (8 * k);
        }
    }
    return result;
}

// Runs make(master, queue handle, out request, out handle) under the master's lock with the
// handle of the sync queue that the object id queue_id names, enters the new request in the
// object table and replies {result, object id}. A request whose id cannot be made or sent is
// destroyed again: its client could never reach it.
template <typename Make>
TARN_RESULT create(TARN_ENV* env, std::uint32_t header, std::uint64_t queue_id, Make make)
{
    Envs envs;
    TARN_RESULT result = envs_of(env, &envs);
    TARN_SYNC_QUEUE* queue = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = remote_queue(env, envs, queue_id, &queue);
    }
    TARN_HANDLE queue_handle = 0;
    if (TARN_SUCCEEDED(result)) {
        result = handle_find(envs.root, TARN_HANDLE_KIND_SYNC_QUEUE, static_cast<void*>(queue),
                             envs.master, &queue_handle);
    }
    TARN_MAILBOX_REQUEST* request = nullptr;
    TARN_HANDLE handle = 0;
    if (TARN_SUCCEEDED(result)) {
        const TarnObjectLockGuard lock(envs.root, envs.master);
        result = make(envs.master, queue_handle, &request, &handle);
        if (TARN_SUCCEEDED(result) && handle == 0) {
            // Without its handle the request is nothing a client can name.
            service_call(envs.master, SVC_MAILBOX_REQUEST_DESTROY, request);
            request = nullptr;
            result = TARN_E_NO_MEMORY;
        }
    }
    std::uint32_t id = 0;
    if (TARN_FAILED(result) || request == nullptr) {
        return iodev_reply_u32(env, header, result, &id, 1);
    }
    const TARN_RESULT kept = service_call(env, SVC_IODEV_REGISTER_OBJECT, entry_of(handle), &id);
    if (TARN_FAILED(kept)) {
        {
            const TarnObjectLockGuard lock(envs.root, envs.master);
            service_call(envs.master, SVC_MAILBOX_REQUEST_API_DESTROY, request);
        }
        id = 0;
        return iodev_reply_u32(env, header, kept, &id, 1);
    }
    const TARN_RESULT sent = iodev_reply_u32(env, header, result, &id, 1);
    if (TARN_FAILED(sent)) {
        service_call(env, SVC_IODEV_UNREGISTER_OBJECT, entry_of(handle));
        const TarnObjectLockGuard lock(envs.root, envs.master);
        service_call(envs.master, SVC_MAILBOX_REQUEST_API_DESTROY, request);
    }
    return sent;
}

// A request's creation: its numbers by width, the last the sync-queue id; call(master, numbers,
// queue handle, out request, out handle) makes it, and the reply is {result, object id}.
template <std::size_t Count, typename Call>
TARN_RESULT remote_create(TARN_ENV* env, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity, const std::uint8_t (&widths)[Count], Call call)
{
    if (capacity < kValueReplySize) {
        return TARN_E_BUFFER_LIMIT;
    }
    std::uint64_t args[Count] = {};
    const TARN_RESULT result = read_numbers(request, capacity, widths, args);
    if (TARN_FAILED(result)) {
        return result;
    }
    return create(env, header, args[Count - 1],
                  [&](TARN_ENV* master, TARN_HANDLE queue, TARN_MAILBOX_REQUEST** out,
                      TARN_HANDLE* handle) { return call(master, args, queue, out, handle); });
}

// (slave u16, index u16, subindex u8, sync-queue id) -> {result, object id}.
TARN_RESULT remote_upload_create(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                                 std::uint32_t capacity)
{
    return remote_create(env, header, request, capacity, kUploadWidths,
                         [](TARN_ENV* master, const std::uint64_t* args, TARN_HANDLE queue,
                            TARN_MAILBOX_REQUEST** out, TARN_HANDLE* handle) {
                             return service_call(master, SVC_COE_API_SDO_UPLOAD_REQUEST_CREATE,
                                                 static_cast<std::uint16_t>(args[0]),
                                                 static_cast<std::uint16_t>(args[1]),
                                                 static_cast<std::uint8_t>(args[2]), queue, out,
                                                 handle);
                         });
}

// (slave u16, index u16, subindex u8, size u32, sync-queue id) -> {result, object id}; the
// client then writes the data through the mailbox request's remote write.
TARN_RESULT remote_download_create(TARN_ENV* env, void*, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity)
{
    return remote_create(env, header, request, capacity, kDownloadWidths,
                         [](TARN_ENV* master, const std::uint64_t* args, TARN_HANDLE queue,
                            TARN_MAILBOX_REQUEST** out, TARN_HANDLE* handle) {
                             return service_call(master, SVC_COE_API_SDO_DOWNLOAD_REQUEST_CREATE,
                                                 static_cast<std::uint16_t>(args[0]),
                                                 static_cast<std::uint16_t>(args[1]),
                                                 static_cast<std::uint8_t>(args[2]),
                                                 static_cast<std::uint32_t>(args[3]), queue, out,
                                                 handle);
                         });
}

// (request id) -> {result}.
TARN_RESULT remote_enable_complete_access(TARN_ENV* env, void*, std::uint32_t header,
                                          std::uint8_t* request, std::uint32_t capacity)
{
    return with_request<Kind>(env, header, request, capacity, kIdWidths, 1, false,
                              [](TARN_ENV* master, TARN_MAILBOX_REQUEST* record,
                                 const TARN_IODEV_VALUES&, std::uint32_t*) {
                                  return service_call(master, SVC_COE_SDO_ENABLE_COMPLETE_ACCESS,
                                                      record);
                              });
}

// The SDO information requests of two u16 numbers: (slave u16, list type u16, sync-queue id)
// for the object list, (slave u16, index u16, sync-queue id) for an object's description;
// {result, object id}.
template <const auto& Service>
TARN_RESULT remote_info_create(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                               std::uint32_t capacity)
{
    static constexpr std::uint8_t kWidths[] = {2, 2, 4};
    return remote_create(env, header, request, capacity, kWidths,
                         [](TARN_ENV* master, const std::uint64_t* args, TARN_HANDLE queue,
                            TARN_MAILBOX_REQUEST** out, TARN_HANDLE* handle) {
                             return service_call(
                                 master, Service, static_cast<std::uint16_t>(args[0]),
                                 static_cast<std::uint16_t>(args[1]), queue, out, handle);
                         });
}

// (slave u16, index u16, subindex u8, value info u8, sync-queue id) -> {result, object id}.
TARN_RESULT remote_entry_desc_create(TARN_ENV* env, void*, std::uint32_t header,
                                     std::uint8_t* request, std::uint32_t capacity)
{
    return remote_create(env, header, request, capacity, kEntryDescWidths,
                         [](TARN_ENV* master, const std::uint64_t* args, TARN_HANDLE queue,
                            TARN_MAILBOX_REQUEST** out, TARN_HANDLE* handle) {
                             return service_call(master, SVC_COE_API_ENTRY_DESC_REQUEST_CREATE,
                                                 static_cast<std::uint16_t>(args[0]),
                                                 static_cast<std::uint16_t>(args[1]),
                                                 static_cast<std::uint8_t>(args[2]),
                                                 static_cast<std::uint8_t>(args[3]), queue, out,
                                                 handle);
                         });
}

constexpr TARN_MODULE_REGISTRATION kRemoteRegistrations[] = {
    registrar_remote<SVC_COE_REMOTE_SDO_UPLOAD_REQUEST_CREATE, remote_upload_create>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_COE_REMOTE_SDO_DOWNLOAD_REQUEST_CREATE, remote_download_create>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_COE_REMOTE_SDO_ENABLE_COMPLETE_ACCESS, remote_enable_complete_access>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_COE_REMOTE_OD_LIST_REQUEST_CREATE,
                     remote_info_create<SVC_COE_API_OD_LIST_REQUEST_CREATE>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_COE_REMOTE_OBJ_DESC_REQUEST_CREATE,
                     remote_info_create<SVC_COE_API_OBJ_DESC_REQUEST_CREATE>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_COE_REMOTE_ENTRY_DESC_REQUEST_CREATE, remote_entry_desc_create>(
        TARN_ENV_KIND_SYS),
};

} // namespace

TARN_RESULT coe_remote_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_COE, kRemoteRegistrations,
                                  std::size(kRemoteRegistrations));
}
