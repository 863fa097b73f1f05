// The exports of the process-image watchdogs (tarn/tarn_watchdog.h): TarnWatchdogCreate on the
// master's handle, the others on the watchdog's own (kind 5); each pins its handle and holds the
// master's lock for the one service.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "process/api/api_records.h"
#include "process/watchdog/watchdog.h"
#include "tarn/tarn_watchdog.h"

namespace {

// Turns calls on opaque handles into calls of the watchdog services. Each export first fetches the
// default root environment and returns that error before it looks at its own arguments. Calls that
// need just the watchdog and plain values share one template, which hands the service and its
// arguments to the handle layer. Creation, attaching and detaching take their own path, because
// they resolve a second handle or run more than a single service call.
template <std::uint32_t Id, typename... Args>
TARN_RESULT on_watchdog(TARN_HANDLE watchdog, Service<Id, TARN_WATCHDOG*, Args...> service,
                        std::type_identity_t<Args>... args)
{
    TARN_ENV* root = nullptr;
    const TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    // std::type_identity_t keeps args out of template deduction, so Args comes from the service
    // alone and each argument converts to the service's own parameter type. The TARN_WATCHDOG*
    // that leads the service's signature is not among args; it has to come from the pinned handle.
    return handle_call_record(root, watchdog, TARN_HANDLE_KIND_WATCHDOG, service, args...);
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnWatchdogCreate(TARN_HANDLE master, uint32_t flags, TARN_HANDLE sync_queue,
                                        TARN_HANDLE* watchdog)
{
    TARN_ENV* root = nullptr;
    TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Tested before the service runs, so that no watchdog is made whose handle could not be handed
    // back.
    if (watchdog == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_SYNC_QUEUE* queue = nullptr;
    result = api_sync_queue_of(root, sync_queue, &queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The lambda holds flags, queue and watchdog by reference, so it must run before this function
    // returns. The service is called on the env passed in, not on root; the record goes unused.
    return handle_call_pinned(root, master, TARN_HANDLE_KIND_MASTER, [&](TARN_ENV* env, void*) {
        TARN_WATCHDOG* made = nullptr;
        const TARN_RESULT created = service_call(env, SVC_WATCHDOG_CREATE, flags, queue, &made);
        // The caller's variable is written on success only and keeps its old value after a
        // failure.
        if (TARN_SUCCEEDED(created)) {
            *watchdog = watchdog_handle(made);
        }
        return created;
    });
}

TARN_API TARN_RESULT TarnWatchdogDestroy(TARN_HANDLE watchdog)
{
    return on_watchdog(watchdog, SVC_WATCHDOG_DESTROY);
}

TARN_API TARN_RESULT TarnWatchdogSetTimeout(TARN_HANDLE watchdog, uint32_t milliseconds)
{
    return on_watchdog(watchdog, SVC_WATCHDOG_SET_TIMEOUT, milliseconds);
}

TARN_API TARN_RESULT TarnWatchdogSetDefaultValue(TARN_HANDLE watchdog, uint32_t area_flags,
                                                 uint32_t bit_offset, uint32_t bit_size,
                                                 const void* data, const void* mask)
{
    return on_watchdog(watchdog, SVC_WATCHDOG_SET_DEFAULT_VALUE, area_flags, bit_offset, bit_size,
                       data, mask);
}

TARN_API TARN_RESULT TarnWatchdogClearDefaultValue(TARN_HANDLE watchdog, uint32_t area_flags,
                                                   uint32_t bit_offset, uint32_t bit_size)
{
    return on_watchdog(watchdog, SVC_WATCHDOG_CLEAR_DEFAULT_VALUE, area_flags, bit_offset,
                       bit_size);
}

TARN_API TARN_RESULT TarnWatchdogResetDefaultValue(TARN_HANDLE watchdog, uint32_t area_flags,
                                                   uint32_t bit_offset, uint32_t bit_size)
{
    return on_watchdog(watchdog, SVC_WATCHDOG_RESET_DEFAULT_VALUE, area_flags, bit_offset,
                       bit_size);
}

TARN_API TARN_RESULT TarnWatchdogAttachPIClient(TARN_HANDLE watchdog, TARN_HANDLE pi_client,
                                                uint32_t flags)
{
    TARN_ENV* root = nullptr;
    TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    void* client = nullptr;
    // Resolved before the watchdog's handle is used, so if both handles are bad, the client's
    // error is returned. Asking for this kind is what justifies the cast from void* below.
    result = api_record_of(root, pi_client, TARN_HANDLE_KIND_PI_CLIENT, &client);
    if (TARN_FAILED(result)) {
        return result;
    }
    return handle_call_record(root, watchdog, TARN_HANDLE_KIND_WATCHDOG,
                              SVC_WATCHDOG_ATTACH_PI_CLIENT, static_cast<TARN_PI_CLIENT*>(client),
                              flags);
}

// Does not go through on_watchdog, which makes a plain service call, whereas this one needs a
// broadcast.
TARN_API TARN_RESULT TarnWatchdogDetach(TARN_HANDLE watchdog)
{
    TARN_ENV* root = nullptr;
    const TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Every handler of the detach runs, and the first error is the answer.
    return handle_call_pinned(
        root, watchdog, TARN_HANDLE_KIND_WATCHDOG, [](TARN_ENV* env, void* record) {
            return service_broadcast(env, SVC_WATCHDOG_DETACH, static_cast<TARN_WATCHDOG*>(record));
        });
}

TARN_API TARN_RESULT TarnWatchdogReset(TARN_HANDLE watchdog)
{
    return on_watchdog(watchdog, SVC_WATCHDOG_RESET);
}

// The parameter result is an out pointer for the service, separate from the TARN_RESULT that
// reports how the call itself went.
TARN_API TARN_RESULT TarnWatchdogGetStatus(TARN_HANDLE watchdog, uint32_t* state, uint32_t* result)
{
    return on_watchdog(watchdog, SVC_WATCHDOG_GET_STATUS, state, result);
}

} // extern "C"
