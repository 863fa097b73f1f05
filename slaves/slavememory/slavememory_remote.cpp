// The slave memory requests for remote clients of the IO-device server: the handlers of the
// remote forms in the master's SYS executor environment, where the server delivers requests.
// Each reads its values from the peer's message, calls the service of the master environment as
// the exports do (under the master's lock) and replies with the result and the values it made.
//
// The handlers' common part (the object table, the checks of what comes from the network) is the
// IO-device server's request kit.
#include "core/registrar/registrar.h"
#include "runtime/iodev/iodev_requests.h"
#include "slaves/slavememory/slavememory.h"
#include "tarn/tarn_result.h"

#include <iterator>

namespace tarn::slavememory {
namespace {

using namespace tarn::iodev_requests;

// Binds the request kit's templates to slave memory requests: the record type, the handle kind and
// the local services. It holds no data. The creates, the object look-ups and the release below
// take it as a template argument, so the type and the services must belong together.
struct Kind {
    using Record = TARN_SLAVE_MEMORY_REQUEST;
    static constexpr TARN_HANDLE_KIND handle_kind = TARN_HANDLE_KIND_SLAVE_MEMORY_REQUEST;
    static constexpr auto destroy = SVC_SLAVEMEMORY_DESTROY;
    static constexpr auto execute = SVC_SLAVEMEMORY_EXECUTE;
    static constexpr auto get_data = SVC_SLAVEMEMORY_GET_DATA;
};

// SET_TIMEOUT_NS: a 4-byte object id, then the time-out in 8 bytes. The count given to
// with_request must match the array's length.
constexpr std::uint8_t kTimeoutWidths[] = {4, 8};
// SET_REQUIRES: a 4-byte object id and two one-byte flags, in the order in which numbers[1] and
// numbers[2] are read.
constexpr std::uint8_t kRequiresWidths[] = {4, 1, 1};

// The counter of remote requests is kept in the module's State, so that the creates and the
// destroy work on the same number. Without a state the kit gets a null pointer.
std::uint32_t* count_of(void* context)
{
    auto* state = static_cast<State*>(context);
    return state != nullptr ? &state->remote_requests : nullptr;
}

// The ESC offsets are 16 bits wide.
template <const auto& Service>
TARN_RESULT remote_read(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                        std::uint32_t capacity)
{
    // The peer sends the offset in 32 bits while the service takes 16. Naming the narrow type lets
    // the kit hold the value against it: 0x10000 must be refused, not cut to offset 0.
    return read_create<Kind, Service, std::uint16_t>(
        env, count_of(context), TARN_SLAVEMEMORY_REMOTE_MAX_REQUESTS, header, request, capacity);
}

// Serves both write services, which differ only in how they address the slave. The service reads
// the data when the datagram is built, long after this call, so the new request needs a copy of
// the peer's bytes that lives as long as it does.
template <const auto& Service>
TARN_RESULT remote_write(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity)
{
    return write_create<Kind, Service, std::uint16_t>(
        env, count_of(context), TARN_SLAVEMEMORY_REMOTE_MAX_REQUESTS, header, request, capacity);
}

// Has its own body because the scan takes neither address, offset nor length, unlike the reads and
// writes.
TARN_RESULT remote_count(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity)
{
    // Checked before the create: a request whose object id does not fit the reply could not be
    // named, and so not destroyed, by the client.
    if (capacity < kValueReplySize) {
        return TARN_E_BUFFER_LIMIT;
    }
    TARN_IODEV_VALUES args{};
    // No values are expected, hence no widths; just the result matters and args is not used
    // further.
    const TARN_RESULT result = read_args(request, capacity, nullptr, 0, &args);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The callback must use the master environment it is given; env is the SYS environment in
    // which the handler was called.
    return create<Kind>(env, count_of(context), TARN_SLAVEMEMORY_REMOTE_MAX_REQUESTS, header,
                        [](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST** out, TARN_HANDLE* handle) {
                            return service_call(master, SVC_SLAVEMEMORY_SCAN_SLAVES_COUNT_CREATE,
                                                out, handle);
                        });
}

// The argument true goes with a callback that fills the value for the reply. The setters below
// pass false and leave that pointer alone.
TARN_RESULT remote_get_status(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                              std::uint32_t capacity)
{
    return with_request<Kind>(env, header, request, capacity, kIdWidths, 1, true,
                              [](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST* record,
                                 const TARN_IODEV_VALUES&, std::uint32_t* value) {
                                  return service_call(master, SVC_SLAVEMEMORY_GET_STATUS, record,
                                                      value);
                              });
}

// numbers[0] is the object id, which the kit has already turned into the record; the setting
// itself starts at numbers[1].
TARN_RESULT remote_set_timeout(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                               std::uint32_t capacity)
{
    return with_request<Kind>(env, header, request, capacity, kTimeoutWidths, 2, false,
                              [](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST* record,
                                 const TARN_IODEV_VALUES& args, std::uint32_t*) {
                                  // The service takes the 64-bit time in two halves, low first.
                                  // 5000000000 ns is 0x12A05F200, so it gets 0x2A05F200 and 1; all
                                  // ones stay all ones in both halves, which means no time-out.
                                  return service_call(
                                      master, SVC_SLAVEMEMORY_SET_TIMEOUT_NS, record,
                                      static_cast<std::uint32_t>(args.numbers[1]),
                                      static_cast<std::uint32_t>(args.numbers[1] >> 32));
                              });
}

// The count is as wide as an object id, so the widths for two ids fit this message too.
TARN_RESULT remote_set_retries(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                               std::uint32_t capacity)
{
    return with_request<Kind>(env, header, request, capacity, kTwoIdsWidths, 2, false,
                              [](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST* record,
                                 const TARN_IODEV_VALUES& args, std::uint32_t*) {
                                  return service_call(master, SVC_SLAVEMEMORY_SET_RETRIES, record,
                                                      static_cast<std::uint32_t>(args.numbers[1]));
                              });
}

TARN_RESULT remote_set_requires(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                                std::uint32_t capacity)
{
    return with_request<Kind>(env, header, request, capacity, kRequiresWidths, 3, false,
                              [](TARN_ENV* master, TARN_SLAVE_MEMORY_REQUEST* record,
                                 const TARN_IODEV_VALUES& args, std::uint32_t*) {
                                  // The casts lose nothing, since both values were read with a
                                  // width of one byte. That the two flags exclude each other is
                                  // left to the service.
                                  return service_call(master, SVC_SLAVEMEMORY_SET_REQUIRES, record,
                                                      static_cast<std::uint8_t>(args.numbers[1]),
                                                      static_cast<std::uint8_t>(args.numbers[2]));
                              });
}

// Needs the context, unlike the setters, because a destroyed request must give its place under the
// limit back to the counter.
TARN_RESULT remote_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                           std::uint8_t* request, std::uint32_t capacity)
{
    return destroy<Kind>(env, count_of(context), header, request, capacity);
}

// Ties the remote ids to their handlers in the SYS environment. Remote and local ids often differ
// (GET_STATUS is 0x4A0024 here and 0x4A001E locally), so a create must name the matching local
// service as its template argument. START and DONE concern no single request and go through
// master_call.
constexpr TARN_MODULE_REGISTRATION kRemoteRegistrations[] = {
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_READ_BY_POSITION_CREATE,
                     remote_read<SVC_SLAVEMEMORY_READ_BY_POSITION_CREATE>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_READ_BY_PHYSICAL_ADDRESS_CREATE,
                     remote_read<SVC_SLAVEMEMORY_READ_BY_PHYSICAL_ADDRESS_CREATE>>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_WRITE_BY_POSITION_CREATE,
                     remote_write<SVC_SLAVEMEMORY_WRITE_BY_POSITION_CREATE>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_WRITE_BY_PHYSICAL_ADDRESS_CREATE,
                     remote_write<SVC_SLAVEMEMORY_WRITE_BY_PHYSICAL_ADDRESS_CREATE>>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_SCAN_SLAVES_COUNT_CREATE, remote_count>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_MULTIPLE_REQUESTS_START,
                     master_call<SVC_SLAVEMEMORY_MULTIPLE_REQUESTS_START>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_MULTIPLE_REQUESTS_DONE,
                     master_call<SVC_SLAVEMEMORY_MULTIPLE_REQUESTS_DONE>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_EXECUTE, execute<Kind>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_GET_STATUS, remote_get_status>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_GET_DATA, get_data<Kind>>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_DESTROY, remote_destroy>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_SET_TIMEOUT_NS, remote_set_timeout>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_SET_RETRIES, remote_set_retries>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_SLAVEMEMORY_REMOTE_SET_REQUIRES, remote_set_requires>(TARN_ENV_KIND_SYS),
};

} // namespace

// The one function here with external linkage: the module calls it to record the remote handlers
// under its own module number.
TARN_RESULT remote_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_SLAVEMEMORY, kRemoteRegistrations,
                                  std::size(kRemoteRegistrations));
}

} // namespace tarn::slavememory
