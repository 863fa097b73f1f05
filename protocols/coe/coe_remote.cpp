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
#include "mailbox/request/mailbox_request_remote_create.h"
#include "mailbox/request/mailbox_request_services.h"
#include "protocols/coe/coe_services.h"
#include "runtime/iodev/iodev_requests.h"
#include "tarn/tarn_result.h"

#include <iterator>

namespace {

using namespace tarn::iodev_requests;
using tarn::mailbox_remote::remote_create;

struct Kind {
    using Record = TARN_MAILBOX_REQUEST;
    static constexpr TARN_HANDLE_KIND handle_kind = TARN_HANDLE_KIND_MAILBOX_REQUEST;
};

constexpr std::uint8_t kUploadWidths[] = {2, 2, 1, 4};
constexpr std::uint8_t kDownloadWidths[] = {2, 2, 1, 4, 4};
constexpr std::uint8_t kEntryDescWidths[] = {2, 2, 1, 1, 4};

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
