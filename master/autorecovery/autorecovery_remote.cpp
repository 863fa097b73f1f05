// The request handler through which a remote client of the IO-device server sets the auto-recovery
// time-out. It runs on the master's SYS executor thread and calls the master's own service under
// the master lock, as the export does: the variable's writer and the master's heap are shared
// with the application's threads.
//
// A request is a peer's bytes: the server has checked the message's layout, and the handler takes
// only a request without values (the time-out reads as 0, which the service refuses) or one with
// a single four-byte value; anything else is refused before the master is touched.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "core/registrar/registrar.h"
#include "master/autorecovery/autorecovery.h"
#include "master/instance/master.h"
#include "runtime/iodev/iodev_message.h"

#include <iterator>

namespace {

TARN_RESULT remote_set_timeout(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity);

// Recorded under the master module: its context in a SYS environment is the master's descriptor.
constexpr TARN_MODULE_REGISTRATION kRemoteRegistrations[] = {
    registrar_remote<SVC_AUTORECOVERY_IODEV_SET_TIMEOUT, remote_set_timeout>(TARN_ENV_KIND_SYS),
};

// The time-out the request carries: 0 without a value, the value when it is the only one and
// four bytes long; 0x8002 for anything else.
TARN_RESULT requested_timeout(const std::uint8_t* request, std::uint32_t capacity,
                              std::uint32_t* timeout)
{
    TARN_IODEV_MESSAGE_VIEW view{};
    const TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    if (TARN_FAILED(result)) {
        return result;
    }
    *timeout = 0;
    if (view.count == 0) {
        return TARN_S_OK;
    }
    if (view.count != 1) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return iodev_message_u32(&view, 0, timeout);
}

TARN_RESULT remote_set_timeout(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity)
{
    const auto* master = static_cast<const TARN_MASTER_DESCRIPTOR*>(context);
    if (master == nullptr || master->env == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    std::uint32_t timeout = 0;
    TARN_RESULT result = requested_timeout(request, capacity, &timeout);
    if (TARN_FAILED(result)) {
        return result;
    }
    {
        const TarnObjectLockGuard lock(library_root_env(), master->env);
        result = service_call(master->env, SVC_AUTORECOVERY_SET_TIMEOUT, timeout);
    }
    // The reply without values is the server's own, whatever the result.
    return service_call(env, SVC_IODEV_ERROR_REPLY, header, result);
}

} // namespace

TARN_RESULT autorecovery_remote_register(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_MASTER, kRemoteRegistrations,
                                  std::size(kRemoteRegistrations));
}
