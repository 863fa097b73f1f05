// The EEPROM requests for remote clients of the IO-device server: the handlers of the remote
// forms in the master's SYS executor environment, where the server delivers requests.
// Each reads its values from the peer's message, calls the service of the master environment as
// the exports do (under the master's lock) and replies with the result and the values it made.
//
// The handlers' common part (the object table, the checks of what comes from the network) is the
// IO-device server's request kit.
#include "core/registrar/registrar.h"
#include "runtime/iodev/iodev_requests.h"
#include "slaves/eeprom/eeprom.h"
#include "tarn/tarn_result.h"

#include <iterator>

namespace tarn::eeprom {
namespace {

using namespace tarn::iodev_requests;

struct Kind {
    using Record = TARN_EEPROM_REQUEST;
    static constexpr TARN_HANDLE_KIND handle_kind = TARN_HANDLE_KIND_EEPROM_REQUEST;
    static constexpr auto destroy = SVC_EEPROM_DESTROY_REQUEST;
    static constexpr auto execute = SVC_EEPROM_EXECUTE;
    static constexpr auto get_data = SVC_EEPROM_GET_DATA;
};

constexpr std::uint8_t kTimeoutWidths[] = {4, 8};
constexpr std::uint8_t kAddressWidths[] = {2};

std::uint32_t* count_of(void* context)
{
    auto* state = static_cast<State*>(context);
    return state != nullptr ? &state->remote_requests : nullptr;
}

// The EEPROM's word offsets are 32 bits wide. Nothing else bounds the size of an EEPROM read
// than what one reply carries.
template <const auto& Service>
TARN_RESULT remote_read(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                        std::uint32_t capacity)
{
    return read_create<Kind, Service, std::uint32_t>(
        env, count_of(context), TARN_EEPROM_REMOTE_MAX_REQUESTS, header, request, capacity);
}

template <const auto& Service>
TARN_RESULT remote_write(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity)
{
    return write_create<Kind, Service, std::uint32_t>(
        env, count_of(context), TARN_EEPROM_REMOTE_MAX_REQUESTS, header, request, capacity);
}

// (slave) -> {result, object id}: the checksum's update of the slave the position or station
// address names.
template <const auto& Service>
TARN_RESULT remote_checksum(TARN_ENV* env, void* context, std::uint32_t header,
                            std::uint8_t* request, std::uint32_t capacity)
{
    if (capacity < kValueReplySize) {
        return TARN_E_BUFFER_LIMIT;
    }
    TARN_IODEV_VALUES args{};
    const TARN_RESULT result = read_args(request, capacity, kAddressWidths, 1, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    return create<Kind>(env, count_of(context), TARN_EEPROM_REMOTE_MAX_REQUESTS, header,
                        [&](TARN_ENV* master, TARN_EEPROM_REQUEST** out, TARN_HANDLE* handle) {
                            return service_call(master, Service,
                                                static_cast<std::uint16_t>(args.numbers[0]), out,
                                                handle);
                        });
}

TARN_RESULT remote_get_status(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                              std::uint32_t capacity)
{
    return with_request<Kind>(env, header, request, capacity, kIdWidths, 1, true,
                              [](TARN_ENV* master, TARN_EEPROM_REQUEST* record,
                                 const TARN_IODEV_VALUES&, std::uint32_t* value) {
                                  return service_call(master, SVC_EEPROM_GET_REQUEST_STATUS, record,
                                                      value);
                              });
}

TARN_RESULT remote_set_timeout(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                               std::uint32_t capacity)
{
    return with_request<Kind>(env, header, request, capacity, kTimeoutWidths, 2, false,
                              [](TARN_ENV* master, TARN_EEPROM_REQUEST* record,
                                 const TARN_IODEV_VALUES& args, std::uint32_t*) {
                                  return service_call(
                                      master, SVC_EEPROM_SET_TIMEOUT_NS, record,
                                      static_cast<std::uint32_t>(args.numbers[1]),
                                      static_cast<std::uint32_t>(args.numbers[1] >> 32));
                              });
}

TARN_RESULT remote_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                           std::uint8_t* request, std::uint32_t capacity)
{
    return destroy<Kind>(env, count_of(context), header, request, capacity);
}

constexpr TARN_MODULE_REGISTRATION kRemoteRegistrations[] = {
    registrar_remote<SVC_EEPROM_REMOTE_READ_BY_POSITION_CREATE,
                     remote_read<SVC_EEPROM_READ_BY_POSITION_CREATE>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EEPROM_REMOTE_READ_BY_PHYSICAL_ADDRESS_CREATE,
                     remote_read<SVC_EEPROM_READ_BY_PHYSICAL_ADDRESS_CREATE>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EEPROM_REMOTE_WRITE_BY_POSITION_CREATE,
                     remote_write<SVC_EEPROM_WRITE_BY_POSITION_CREATE>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EEPROM_REMOTE_WRITE_BY_PHYSICAL_ADDRESS,
                     remote_write<SVC_EEPROM_WRITE_BY_PHYSICAL_ADDRESS>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EEPROM_REMOTE_UPDATE_CRC_BY_POSITION_CREATE,
                     remote_checksum<SVC_EEPROM_UPDATE_CRC_BY_POSITION_CREATE>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EEPROM_REMOTE_UPDATE_CRC_BY_PHYSICAL_ADDRESS,
                     remote_checksum<SVC_EEPROM_UPDATE_CRC_BY_PHYSICAL_ADDRESS>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EEPROM_REMOTE_MULTIPLE_REQUESTS_START,
                     master_call<SVC_EEPROM_MULTIPLE_REQUESTS_START>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EEPROM_REMOTE_MULTIPLE_REQUESTS_DONE,
                     master_call<SVC_EEPROM_MULTIPLE_REQUESTS_DONE>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EEPROM_REMOTE_EXECUTE, execute<Kind>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EEPROM_REMOTE_GET_STATUS, remote_get_status>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EEPROM_REMOTE_GET_DATA, get_data<Kind>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EEPROM_REMOTE_DESTROY, remote_destroy>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EEPROM_REMOTE_SET_TIMEOUT_NS, remote_set_timeout>(TARN_ENV_KIND_SYS),
};

} // namespace

TARN_RESULT remote_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_EEPROM, kRemoteRegistrations,
                                  std::size(kRemoteRegistrations));
}

} // namespace tarn::eeprom
