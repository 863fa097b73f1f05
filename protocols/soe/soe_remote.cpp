// The SoE request functions for remote clients of the IO-device server: the handlers in the
// master's SYS executor environment, where the server delivers requests. Each reads its values
// from the peer's message, calls the API form of the master environment as the exports do (under
// the master's lock) and replies with the result and the new request's object id
// (mailbox/request/mailbox_request_remote_create.h). How many requests the peers hold is bounded
// by the master's pool of mailbox requests and by the server's table.
#include "core/registrar/registrar.h"
#include "mailbox/request/mailbox_request_remote_create.h"
#include "protocols/soe/soe.h"
#include "tarn/tarn_result.h"

#include <iterator>

namespace {

using tarn::mailbox_remote::remote_create;

// (station u16, drive u8, element flags u8, IDN u16, sync-queue id).
constexpr std::uint8_t kRequestWidths[] = {2, 1, 1, 2, 4};
// The write also carries its total length (u32) before the queue's id.
constexpr std::uint8_t kWriteWidths[] = {2, 1, 1, 2, 4, 4};

// The read and the abort request.
template <const auto& Service>
TARN_RESULT remote_request_create(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                                  std::uint32_t capacity)
{
    return remote_create(env, header, request, capacity, kRequestWidths,
                         [](TARN_ENV* master, const std::uint64_t* args, TARN_HANDLE queue,
                            TARN_MAILBOX_REQUEST** out, TARN_HANDLE* handle) {
                             return service_call(
                                 master, Service, static_cast<std::uint16_t>(args[0]),
                                 static_cast<std::uint8_t>(args[1]),
                                 static_cast<std::uint8_t>(args[2]),
                                 static_cast<std::uint16_t>(args[3]), queue, out, handle);
                         });
}

// A total past the 16 bits of the declared length is no write the engine can send: refused
// rather than cut.
TARN_RESULT remote_write_create(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                                std::uint32_t capacity)
{
    return remote_create(env, header, request, capacity, kWriteWidths,
                         [](TARN_ENV* master, const std::uint64_t* args, TARN_HANDLE queue,
                            TARN_MAILBOX_REQUEST** out, TARN_HANDLE* handle) -> TARN_RESULT {
                             if (args[4] > TARN_SOE_STREAMED_LENGTH) {
                                 return TARN_E_INVALID_ARGUMENTS;
                             }
                             return service_call(master, SVC_SOE_API_WRITE_REQUEST_CREATE,
                                                 static_cast<std::uint16_t>(args[0]),
                                                 static_cast<std::uint8_t>(args[1]),
                                                 static_cast<std::uint8_t>(args[2]),
                                                 static_cast<std::uint16_t>(args[3]),
                                                 static_cast<std::uint16_t>(args[4]), queue, out,
                                                 handle);
                         });
}

constexpr TARN_MODULE_REGISTRATION kRemoteRegistrations[] = {
    registrar_remote<SVC_SOE_REMOTE_READ_REQUEST_CREATE,
                     remote_request_create<SVC_SOE_API_READ_REQUEST_CREATE>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SOE_REMOTE_WRITE_REQUEST_CREATE, remote_write_create>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SOE_REMOTE_ABORT_REQUEST_CREATE,
                     remote_request_create<SVC_SOE_API_ABORT_REQUEST_CREATE>>(TARN_ENV_KIND_SYS),
};

} // namespace

TARN_RESULT soe_remote_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_SOE, kRemoteRegistrations,
                                  std::size(kRemoteRegistrations));
}
