// The application's request functions for remote clients of the IO-device server: the handlers
// in the master's SYS executor environment, where the server delivers requests. Each reads the
// request's object id and its values from the peer's message, calls the checked form of the
// master environment as the exports do (under the master's lock) and replies with the result and
// the values it made. What comes from the network is checked before it is used: the values by
// the IO-device server's reader, a read's length against what one reply carries.
#include "core/registrar/registrar.h"
#include "mailbox/request/mailbox_request_internal.h"
#include "runtime/iodev/iodev_requests.h"
#include "tarn/tarn_result.h"

#include <iterator>

namespace {

using namespace tarn::iodev_requests;

struct Kind {
    using Record = TARN_MAILBOX_REQUEST;
    static constexpr TARN_HANDLE_KIND handle_kind = TARN_HANDLE_KIND_MAILBOX_REQUEST;
};

constexpr std::uint8_t kIdAndU32[] = {4, 4};
constexpr std::uint8_t kIdAndByte[] = {4, 1};

// (id, value): Service(request, value) and the reply {result}.
template <const auto& Service, const std::uint8_t* Widths>
TARN_RESULT remote_set(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                       std::uint32_t capacity)
{
    return with_request<Kind>(env, header, request, capacity, Widths, 2, false,
                              [](TARN_ENV* master, TARN_MAILBOX_REQUEST* record,
                                 const TARN_IODEV_VALUES& args, std::uint32_t*) {
                                  return service_call(master, Service, record,
                                                      static_cast<std::uint32_t>(args.numbers[1]));
                              });
}

// (id): Service(request) and the reply {result}.
template <const auto& Service>
TARN_RESULT remote_plain(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity)
{
    return with_request<Kind>(env, header, request, capacity, kIdWidths, 1, false,
                              [](TARN_ENV* master, TARN_MAILBOX_REQUEST* record,
                                 const TARN_IODEV_VALUES&,
                                 std::uint32_t*) { return service_call(master, Service, record); });
}

// (id, data, last-chunk byte) -> {result, bytes taken}. The data is the message's own value, so
// its length is the one the record holds; the request copies what it takes before the reply.
TARN_RESULT remote_write(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity)
{
    if (capacity < kValueReplySize) {
        return TARN_E_BUFFER_LIMIT;
    }
    TARN_IODEV_MESSAGE_VIEW view{};
    TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    const std::uint8_t* values[3] = {};
    std::uint32_t sizes[3] = {};
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < 3; ++i) {
        result = iodev_message_value(&view, i, &values[i], &sizes[i]);
    }
    if (TARN_SUCCEEDED(result) && (view.count != 3 || sizes[0] != 4 || sizes[2] != 1)) {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::uint32_t id = tarn::base::load_u32(values[0]);
    Envs envs;
    result = envs_of(env, &envs);
    std::uint32_t taken = 0;
    if (TARN_SUCCEEDED(result)) {
        result =
            on_request<Kind>(env, envs, id, [&](TARN_ENV* master, TARN_MAILBOX_REQUEST* record) {
                return service_call(master, SVC_MAILBOX_REQUEST_API_WRITE, record,
                                    static_cast<const void*>(sizes[1] != 0 ? values[1] : nullptr),
                                    sizes[1], std::uint32_t{values[2][0]}, &taken);
            });
    }
    return iodev_reply_u32(env, header, result, &taken, 1);
}

// (id, length) -> {result, a data area of that length, the bytes read}.
template <const auto& Service>
TARN_RESULT remote_read(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                        std::uint32_t capacity)
{
    return data_reply<Kind>(env, header, request, capacity,
                            [](TARN_ENV* master, TARN_MAILBOX_REQUEST* record, std::uint8_t* data,
                               std::uint32_t area, std::uint32_t* read) {
                                return service_call(master, Service, record,
                                                    static_cast<void*>(data), area, read);
                            });
}

// (id) -> {result, status flags, state}.
TARN_RESULT remote_get_status(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                              std::uint32_t capacity)
{
    if (capacity < kValueReplySize + 4) {
        return TARN_E_BUFFER_LIMIT;
    }
    TARN_IODEV_VALUES args{};
    TARN_RESULT result = read_args(request, capacity, kIdWidths, 1, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    Envs envs;
    result = envs_of(env, &envs);
    std::uint32_t values[2] = {};
    if (TARN_SUCCEEDED(result)) {
        result = on_request<Kind>(
            env, envs, args.numbers[0], [&](TARN_ENV* master, TARN_MAILBOX_REQUEST* record) {
                return service_call(master, SVC_MAILBOX_REQUEST_API_GET_STATUS, record, &values[0],
                                    &values[1]);
            });
    }
    if (TARN_FAILED(result)) {
        values[0] = 0;
        values[1] = 0;
    }
    return iodev_reply_u32(env, header, result, values, 2);
}

// (id) -> {result}; a destroyed request leaves the object table, whose error then is the result.
TARN_RESULT remote_destroy(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                           std::uint32_t capacity)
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
    result = envs_of(env, &envs);
    TARN_HANDLE handle = 0;
    if (TARN_SUCCEEDED(result) && args.numbers[0] <= 0xFFFFFFFFu) {
        // The handle goes with the request: the table's entry is found by it before.
        (void)iodev_object_handle(env, static_cast<std::uint32_t>(args.numbers[0]), &handle);
    }
    if (TARN_SUCCEEDED(result)) {
        result = on_request<Kind>(
            env, envs, args.numbers[0], [](TARN_ENV* master, TARN_MAILBOX_REQUEST* record) {
                return service_call(master, SVC_MAILBOX_REQUEST_API_DESTROY, record);
            });
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_IODEV_UNREGISTER_OBJECT, entry_of(handle));
    }
    return iodev_reply_u32(env, header, result, nullptr, 0);
}

constexpr TARN_MODULE_REGISTRATION kRemoteRegistrations[] = {
    registrar_remote<SVC_MAILBOX_REQUEST_REMOTE_SET_TIMEOUT,
                     remote_set<SVC_MAILBOX_REQUEST_API_SET_TIMEOUT, kIdAndU32>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MAILBOX_REQUEST_REMOTE_SET_CHANNEL,
                     remote_set<SVC_MAILBOX_REQUEST_API_SET_CHANNEL, kIdAndByte>>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MAILBOX_REQUEST_REMOTE_SET_PRIORITY,
                     remote_set<SVC_MAILBOX_REQUEST_API_SET_PRIORITY, kIdAndByte>>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MAILBOX_REQUEST_REMOTE_WRITE, remote_write>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MAILBOX_REQUEST_REMOTE_READ, remote_read<SVC_MAILBOX_REQUEST_API_READ>>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MAILBOX_REQUEST_REMOTE_READ_ERROR_DATA,
                     remote_read<SVC_MAILBOX_REQUEST_API_READ_ERROR_DATA>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MAILBOX_REQUEST_REMOTE_WAIT,
                     remote_set<SVC_MAILBOX_REQUEST_API_WAIT, kIdAndU32>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MAILBOX_REQUEST_REMOTE_GET_STATUS, remote_get_status>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MAILBOX_REQUEST_REMOTE_ABORT, remote_plain<SVC_MAILBOX_REQUEST_API_ABORT>>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MAILBOX_REQUEST_REMOTE_DESTROY, remote_destroy>(TARN_ENV_KIND_SYS),
};

} // namespace

TARN_RESULT mailbox_request_remote_entry(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_MAILBOX_REQUEST, kRemoteRegistrations,
                                  std::size(kRemoteRegistrations));
}
