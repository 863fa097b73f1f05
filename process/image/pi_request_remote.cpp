// Process-image requests for remote clients of the IO-device server: the handlers of the seven
// request services in the master's SYS executor environment, where the server delivers requests.
// Each reads and checks its values from the peer's message, calls the service of the master
// environment as the exports do (under the master's lock; the handle registry outside it) and
// replies with the result and the values it produced.
//
// A request stands in the server's object table as its API handle, never as its record: an id of
// the table may name another module's object, and a handle is resolved by the registry with its
// kind and master before anything is touched. Everything else in a request comes from the
// network: every length is held to the bytes that came, so no service reads past a peer's data.
#include "process/image/pi_request_remote.h"

#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/registrar/registrar.h"
#include "process/image/pi_request.h"
#include "runtime/iodev/iodev.h"
#include "runtime/iodev/iodev_message.h"
#include "runtime/iodev/iodev_reply.h"
#include "runtime/iodev/iodev_requests.h"

#include <iterator>

namespace {

TARN_RESULT remote_read_create(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_write_create(TARN_ENV* env, void* context, std::uint32_t header,
                                std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_variable_read_create(TARN_ENV* env, void* context, std::uint32_t header,
                                        std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_variable_write_create(TARN_ENV* env, void* context, std::uint32_t header,
                                         std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_status(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_data(TARN_ENV* env, void* context, std::uint32_t header,
                            std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                           std::uint8_t* request, std::uint32_t capacity);

constexpr TARN_MODULE_REGISTRATION kRemoteRegistrations[] = {
    registrar_remote<SVC_PI_REQUEST_READ_CREATE_REQUEST, remote_read_create>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_REQUEST_WRITE_CREATE_REQUEST, remote_write_create>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_REQUEST_VARIABLE_READ_CREATE_REQUEST, remote_variable_read_create>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_REQUEST_VARIABLE_WRITE_CREATE_REQUEST, remote_variable_write_create>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_REQUEST_GET_STATUS_REQUEST, remote_get_status>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_REQUEST_GET_DATA_REQUEST, remote_get_data>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_REQUEST_DESTROY_REQUEST, remote_destroy>(TARN_ENV_KIND_SYS),
};

constexpr std::uint32_t kWrite = 1;
constexpr std::uint32_t kRead = 2;
// A reply of one u32 value (result, 1, two offsets, the value); of three.
constexpr std::uint32_t kIdReplySize = 20;
constexpr std::uint32_t kStatusReplySize = 36;
// The data reply: result, 2, three offsets, then the data and its length.
constexpr std::uint32_t kDataAt = TARN_IODEV_AREA_AT;

// The SYS environment's master and root, the reply buffer's room for data and the object table's
// entries: the IO-device server's request kit.
using tarn::iodev_requests::data_room;
using tarn::iodev_requests::entry_of;
using tarn::iodev_requests::Envs;
using tarn::iodev_requests::envs_of;

// The variable id an object id of the variables' handlers stands for.
TARN_RESULT variable_of(TARN_ENV* sys, std::uint32_t id, std::uint32_t* variable)
{
    TARN_HANDLE value = 0;
    const TARN_RESULT result = iodev_object_handle(sys, id, &value);
    *variable = value;
    return result == TARN_E_BAD_OBJECT ? TARN_E_INVALID_ARGUMENTS : result;
}

// Runs make(master, out record) under the master's lock, gives the new request an API handle and
// an object id, and replies {result, object id}. A request whose id cannot be made or sent is
// released: its client could never reach it.
template <typename Make> TARN_RESULT create(TARN_ENV* env, std::uint32_t header, Make make)
{
    Envs envs;
    TARN_RESULT result = envs_of(env, &envs);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_PI_REQUEST* request = nullptr;
    {
        const TarnObjectLockGuard lock(envs.root, envs.master);
        result = make(envs.master, &request);
    }
    std::uint32_t id = 0;
    if (TARN_FAILED(result) || request == nullptr) {
        return iodev_reply_u32(env, header, result, &id, 1);
    }
    TARN_RESULT kept = pi_request_register_handle(envs.master, request);
    if (TARN_SUCCEEDED(kept)) {
        kept =
            service_call(env, SVC_IODEV_REGISTER_OBJECT, entry_of(pi_request_handle(request)), &id);
        if (TARN_FAILED(kept)) {
            pi_request_unregister_handle(envs.master, request);
        }
    }
    if (TARN_FAILED(kept)) {
        const TarnObjectLockGuard lock(envs.root, envs.master);
        service_call(envs.master, SVC_PI_REQUEST_DESTROY, request);
        return iodev_reply_u32(env, header, kept, &id, 1);
    }
    const TARN_RESULT sent = iodev_reply_u32(env, header, result, &id, 1);
    if (TARN_FAILED(sent)) {
        service_call(env, SVC_IODEV_UNREGISTER_OBJECT, entry_of(pi_request_handle(request)));
        pi_request_unregister_handle(envs.master, request);
        const TarnObjectLockGuard lock(envs.root, envs.master);
        service_call(envs.master, SVC_PI_REQUEST_DESTROY, request);
    }
    return sent;
}

// The values of a create request, refused before anything is made when the reply with the new
// object's id could not be sent: an object whose id cannot reach its client is lost.
TARN_RESULT read_create(const std::uint8_t* request, std::uint32_t capacity, std::uint32_t words,
                        std::uint32_t blobs, TARN_PI_REMOTE_ARGS* args)
{
    return capacity < kIdReplySize ? TARN_RESULT{TARN_E_BUFFER_LIMIT}
                                   : pi_request_remote_read(request, capacity, words, blobs, args);
}

TARN_RESULT remote_read_create(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                               std::uint32_t capacity)
{
    TARN_PI_REMOTE_ARGS args{};
    TARN_RESULT result = read_create(request, capacity, 3, 0, &args);
    std::uint8_t* buffer = nullptr;
    std::uint32_t room = 0;
    if (TARN_SUCCEEDED(result)) {
        result = data_room(env, capacity, &buffer, &room);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    // A read whose data no reply could carry is refused before it is made.
    if (args.words[1] > room) {
        return TARN_E_BUFFER_LIMIT;
    }
    return create(env, header, [&](TARN_ENV* master, TARN_PI_REQUEST** out) {
        return service_call(master, SVC_PI_REQUEST_READ_CREATE, (args.words[0] & ~kWrite) | kRead,
                            args.words[1], args.words[2], static_cast<TARN_SYNC_QUEUE*>(nullptr),
                            out);
    });
}

TARN_RESULT remote_write_create(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                                std::uint32_t capacity)
{
    TARN_PI_REMOTE_ARGS args{};
    const TARN_RESULT result = read_create(request, capacity, 3, 2, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The service copies byte count bytes of data and of the mask.
    const std::uint32_t count = args.words[1];
    if (args.blob_sizes[0] != count || (args.blob_sizes[1] != 0 && args.blob_sizes[1] != count)) {
        return TARN_E_BUFFER_LIMIT;
    }
    return create(env, header, [&](TARN_ENV* master, TARN_PI_REQUEST** out) {
        return service_call(master, SVC_PI_REQUEST_WRITE_CREATE, (args.words[0] & ~kRead) | kWrite,
                            count, args.words[2], static_cast<const void*>(args.blobs[0]),
                            static_cast<const void*>(args.blobs[1]),
                            static_cast<TARN_SYNC_QUEUE*>(nullptr), out);
    });
}

// The variable requests: (reserved, variable object id, then `blobs` byte values); make(master,
// args, variable id, out) calls the service once the id stands for a variable.
template <typename Make>
TARN_RESULT variable_create(TARN_ENV* env, std::uint32_t header, const std::uint8_t* request,
                            std::uint32_t capacity, std::uint32_t blobs, Make make)
{
    TARN_PI_REMOTE_ARGS args{};
    TARN_RESULT result = read_create(request, capacity, 2, blobs, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t variable = 0;
    result = variable_of(env, args.words[1], &variable);
    return create(env, header, [&](TARN_ENV* master, TARN_PI_REQUEST** out) {
        return TARN_FAILED(result) ? result : make(master, args, variable, out);
    });
}

TARN_RESULT remote_variable_read_create(TARN_ENV* env, void*, std::uint32_t header,
                                        std::uint8_t* request, std::uint32_t capacity)
{
    return variable_create(env, header, request, capacity, 0,
                           [](TARN_ENV* master, const TARN_PI_REMOTE_ARGS& args,
                              std::uint32_t variable, TARN_PI_REQUEST** out) {
                               return service_call(master, SVC_PI_REQUEST_VARIABLE_READ_CREATE,
                                                   args.words[0], variable,
                                                   static_cast<TARN_SYNC_QUEUE*>(nullptr), out);
                           });
}

// The data's own size is the length: the service refuses one other than the variable's.
TARN_RESULT remote_variable_write_create(TARN_ENV* env, void*, std::uint32_t header,
                                         std::uint8_t* request, std::uint32_t capacity)
{
    return variable_create(env, header, request, capacity, 1,
                           [](TARN_ENV* master, const TARN_PI_REMOTE_ARGS& args,
                              std::uint32_t variable, TARN_PI_REQUEST** out) {
                               return service_call(master, SVC_PI_REQUEST_VARIABLE_WRITE_CREATE,
                                                   args.words[0], variable, args.blob_sizes[0],
                                                   static_cast<const void*>(args.blobs[0]),
                                                   static_cast<TARN_SYNC_QUEUE*>(nullptr), out);
                           });
}

// Runs call(master, record) on the request the id names, pinned and under the master's lock as
// the exports run it; a handle of another kind or master is no request of this one.
template <typename Call> TARN_RESULT on_request(TARN_ENV* env, std::uint32_t id, Call call)
{
    Envs envs;
    TARN_RESULT result = envs_of(env, &envs);
    TARN_HANDLE handle = 0;
    if (TARN_SUCCEEDED(result)) {
        result = iodev_object_handle(env, id, &handle);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    return handle_call_pinned(envs.root, handle, TARN_HANDLE_KIND_PI_REQUEST,
                              [&](TARN_ENV* owner, void* record) {
                                  if (owner != envs.master) {
                                      return TARN_RESULT{TARN_E_BAD_OBJECT};
                                  }
                                  return call(owner, static_cast<TARN_PI_REQUEST*>(record));
                              });
}

TARN_RESULT remote_get_status(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                              std::uint32_t capacity)
{
    if (capacity < kStatusReplySize) {
        return TARN_E_BUFFER_LIMIT;
    }
    TARN_PI_REMOTE_ARGS args{};
    const TARN_RESULT parsed = pi_request_remote_read(request, capacity, 1, 0, &args);
    if (TARN_FAILED(parsed)) {
        return parsed;
    }
    std::uint32_t values[2] = {0, 0};
    const TARN_RESULT result =
        on_request(env, args.words[0], [&](TARN_ENV* master, TARN_PI_REQUEST* pi_request) {
            TARN_RESULT own = TARN_S_OK;
            const TARN_RESULT got =
                service_call(master, SVC_PI_REQUEST_GET_STATUS, pi_request, &values[0], &own);
            values[1] = own;
            return got;
        });
    return iodev_reply_u32(env, header, result, values, 2);
}

// GET_DATA: (object id, length, mask) -> {the data copied, its length}; the data go straight into
// the reply buffer, which holds the longest length a peer may ask for.
TARN_RESULT remote_get_data(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                            std::uint32_t capacity)
{
    TARN_PI_REMOTE_ARGS args{};
    TARN_RESULT result = pi_request_remote_read(request, capacity, 2, 1, &args);
    std::uint8_t* buffer = nullptr;
    std::uint32_t room = 0;
    if (TARN_SUCCEEDED(result)) {
        result = data_room(env, capacity, &buffer, &room);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::uint32_t length = args.words[1];
    // The service reads as many mask bytes as it copies, at most the length.
    if (length > room || (args.blob_sizes[0] != 0 && args.blob_sizes[0] < length)) {
        return TARN_E_BUFFER_LIMIT;
    }
    std::uint32_t copied = 0;
    result = on_request(env, args.words[0], [&](TARN_ENV* master, TARN_PI_REQUEST* pi_request) {
        return service_call(master, SVC_PI_REQUEST_GET_DATA, pi_request,
                            static_cast<void*>(buffer + kDataAt),
                            static_cast<const void*>(args.blobs[0]), length, &copied);
    });
    if (TARN_FAILED(result) || copied > length) {
        copied = 0;
    }
    return iodev_reply_area(env, header, buffer, result, copied, copied);
}

TARN_RESULT remote_destroy(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                           std::uint32_t capacity)
{
    if (capacity < TARN_IODEV_EMPTY_REPLY_SIZE) {
        return TARN_E_BUFFER_LIMIT;
    }
    TARN_PI_REMOTE_ARGS args{};
    TARN_RESULT result = pi_request_remote_read(request, capacity, 1, 0, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    Envs envs;
    TARN_HANDLE handle = 0;
    result = envs_of(env, &envs);
    if (TARN_SUCCEEDED(result)) {
        result = iodev_object_handle(env, args.words[0], &handle);
    }
    void* owner = nullptr;
    void* record = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(envs.root, SVC_HANDLE_LOOKUP_EX, handle, TARN_HANDLE_KIND_PI_REQUEST,
                              &owner, static_cast<std::uint32_t*>(nullptr), &record);
    }
    if (TARN_SUCCEEDED(result) && owner != envs.master) {
        result = TARN_E_BAD_OBJECT;
    }
    auto* pi_request = static_cast<TARN_PI_REQUEST*>(record);
    // As the export does: only the caller whose unregistration succeeds goes on to destroy.
    if (TARN_SUCCEEDED(result) &&
        TARN_FAILED(pi_request_unregister_handle(envs.master, pi_request))) {
        result = TARN_E_BAD_OBJECT;
    }
    if (TARN_SUCCEEDED(result)) {
        {
            const TarnObjectLockGuard lock(envs.root, envs.master);
            result = service_call(envs.master, SVC_PI_REQUEST_DESTROY, pi_request);
        }
        // An object whose end is still to come keeps its id until it is reported.
        if (result == TARN_S_PENDING) {
            service_call(env, SVC_IODEV_MARK_OBJECT, entry_of(handle));
        } else if (TARN_SUCCEEDED(result)) {
            service_call(env, SVC_IODEV_UNREGISTER_OBJECT, entry_of(handle));
        }
    }
    const std::uint32_t none = 0;
    return iodev_reply_u32(env, header, result, &none, 0);
}

} // namespace

TARN_RESULT pi_request_remote_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_PI_REQUEST, kRemoteRegistrations,
                                  std::size(kRemoteRegistrations));
}
