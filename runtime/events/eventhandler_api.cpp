// The exports of the event handler: event handlers of the application, the application's events,
// event providers and event texts. Most are a thin shell over one service through the handle
// helpers.
//
// Making and freeing a handler or a provider registers or unregisters its API handle. The handle
// registry takes the creator's lock, which a master's creation enters before that master's lock,
// so these exports call the registry with the master lock left and hold the lock only around the
// master's own work.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "runtime/events/eventhandler.h"
#include "tarn/tarn_events.h"
#include "tarn/tarn_result.h"

namespace {

// Runs call(env) under the master lock of the environment, once the pinned entry is known to be
// still registered.
template <typename Call>
TARN_RESULT locked(TARN_ENV* root, const TarnHandlePinGuard& pin, Call call)
{
    const TarnObjectLockGuard lock(root, pin.env());
    const TARN_RESULT registered = pin.check();
    if (TARN_FAILED(registered)) {
        return registered;
    }
    return call(pin.env());
}

// Registers a record that the master's state has just made; on failure the record is undone
// under the lock again by undo(env).
template <typename Undo>
TARN_RESULT register_new(TARN_ENV* root, const TarnHandlePinGuard& pin, void* record,
                         TARN_HANDLE_KIND kind, TARN_HANDLE* handle, Undo undo)
{
    const TARN_RESULT result = service_call(root, SVC_HANDLE_REGISTER, record, kind,
                                            static_cast<void*>(pin.env()), 0u, handle);
    if (TARN_FAILED(result)) {
        const TarnObjectLockGuard lock(root, pin.env());
        undo(pin.env());
    }
    return result;
}

// Unregisters the handle of a record that is about to be freed, after check(env) has said under
// the lock that it may go. The entry stays pinned by this thread, so other exports that pinned
// it find it unregistered once they hold the lock, and only one of two concurrent frees gets
// past the unregistration.
template <typename Check>
TARN_RESULT unregister_old(TARN_ENV* root, const TarnHandlePinGuard& pin, TARN_HANDLE_KIND kind,
                           Check check)
{
    TARN_RESULT result = locked(root, pin, check);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(root, SVC_HANDLE_UNREGISTER, pin.record(), kind);
    }
    return result;
}

} // namespace

TARN_RESULT TarnMasterEventHandlerCreate(TARN_HANDLE master, TARN_HANDLE queue,
                                         TARN_HANDLE* handler)
{
    TARN_ENV* root = eventhandler_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (handler == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TarnHandlePinGuard pin(root, master, TARN_HANDLE_KIND_MASTER);
    if (TARN_FAILED(pin.result())) {
        return pin.result();
    }
    void* record = nullptr;
    if (queue != 0) {
        const TARN_RESULT found = service_call(
            root, SVC_HANDLE_LOOKUP_EX, queue, TARN_HANDLE_KIND_SYNC_QUEUE,
            static_cast<void**>(nullptr), static_cast<std::uint32_t*>(nullptr), &record);
        if (TARN_FAILED(found)) {
            return found;
        }
    }
    TARN_EVENT_CLIENT* client = nullptr;
    TARN_RESULT result = locked(root, pin, [&](TARN_ENV* env) {
        return service_call(env, SVC_EVENTHANDLER_CREATE_HANDLE,
                            static_cast<TARN_SYNC_QUEUE*>(record), &client);
    });
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_HANDLE handle = 0;
    result =
        register_new(root, pin, client, TARN_HANDLE_KIND_EVENT_CLIENT, &handle, [&](TARN_ENV* env) {
            service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, client);
        });
    if (TARN_SUCCEEDED(result)) {
        {
            const TarnObjectLockGuard lock(root, pin.env());
            client->handle = handle;
        }
        *handler = handle;
    }
    return result;
}

TARN_RESULT TarnMasterEventHandlerAddFilter(TARN_HANDLE handler, uint32_t code, uint32_t mask)
{
    return handle_call_record(eventhandler_root_env(), handler, TARN_HANDLE_KIND_EVENT_CLIENT,
                              SVC_EVENTHANDLER_ADD_FILTER, code, mask);
}

TARN_RESULT TarnMasterEventHandlerSetCapacity(TARN_HANDLE handler, uint32_t capacity)
{
    return handle_call_record(eventhandler_root_env(), handler, TARN_HANDLE_KIND_EVENT_CLIENT,
                              SVC_EVENTHANDLER_SET_CAPACITY, capacity);
}

TARN_RESULT TarnMasterEventHandlerAttach(TARN_HANDLE handler)
{
    return handle_call_record(eventhandler_root_env(), handler, TARN_HANDLE_KIND_EVENT_CLIENT,
                              SVC_EVENTHANDLER_ATTACH);
}

TARN_RESULT TarnMasterEventHandlerGetStatus(TARN_HANDLE handler, uint32_t* state,
                                            TARN_RESULT* result)
{
    return handle_call_record(eventhandler_root_env(), handler, TARN_HANDLE_KIND_EVENT_CLIENT,
                              SVC_EVENTHANDLER_GET_STATUS, state, result);
}

TARN_RESULT TarnMasterEventHandlerGetLastEvent(TARN_HANDLE handler, TARN_EVENT* event)
{
    return handle_call_record(eventhandler_root_env(), handler, TARN_HANDLE_KIND_EVENT_CLIENT,
                              SVC_EVENTHANDLER_GET_LAST_EVENT, event);
}

TARN_RESULT TarnMasterEventHandlerDetach(TARN_HANDLE handler)
{
    return handle_call_record(eventhandler_root_env(), handler, TARN_HANDLE_KIND_EVENT_CLIENT,
                              SVC_EVENTHANDLER_DETACH);
}

TARN_RESULT TarnMasterEventHandlerDestroy(TARN_HANDLE handler)
{
    TARN_ENV* root = eventhandler_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const TarnHandlePinGuard pin(root, handler, TARN_HANDLE_KIND_EVENT_CLIENT);
    if (TARN_FAILED(pin.result())) {
        return pin.result();
    }
    auto* client = static_cast<TARN_EVENT_CLIENT*>(pin.record());
    // An attached handler of the application is freed at its detach's end; the same rule as the
    // service's, checked before the handle goes so that a refusal leaves the handle alive.
    TARN_RESULT result =
        unregister_old(root, pin, TARN_HANDLE_KIND_EVENT_CLIENT, [&](TARN_ENV*) -> TARN_RESULT {
            const bool idle = (client->state_word & TARN_EVENT_CLIENT_IDLE) != 0;
            return idle || client->mode == TARN_EVENT_CLIENT_CALLER_QUEUE ? TARN_S_OK : TARN_E_BUSY;
        });
    if (TARN_FAILED(result)) {
        return result;
    }
    const TarnObjectLockGuard lock(root, pin.env());
    client->handle = 0;
    result = service_call(pin.env(), SVC_EVENTHANDLER_DESTROY_CLIENT, client);
    if (TARN_FAILED(result)) {
        // Attached since the check, by an export that had pinned it before: no handle names it
        // any more, so it is detached and freed at the detach's end.
        service_call(pin.env(), SVC_EVENTHANDLER_DETACH, client);
        client->destroy_pending = 1;
        result = TARN_S_OK;
    }
    return result;
}

TARN_RESULT TarnMasterEventGenerate(TARN_HANDLE master, uint32_t code, uint32_t p1, uint32_t p2,
                                    uint32_t p3)
{
    return handle_call(eventhandler_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_EVENTHANDLER_GENERATE, code, p1, p2, p3);
}

TARN_RESULT TarnMasterEventProviderCreate(TARN_HANDLE master, TARN_HANDLE* provider,
                                          uint32_t* module_number)
{
    TARN_ENV* root = eventhandler_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const TarnHandlePinGuard pin(root, master, TARN_HANDLE_KIND_MASTER);
    if (TARN_FAILED(pin.result())) {
        return pin.result();
    }
    TARN_EVENT_PROVIDER* record = nullptr;
    std::uint32_t number = 0;
    TARN_RESULT result = locked(root, pin, [&](TARN_ENV* env) {
        return service_call(env, SVC_EVENTHANDLER_PROVIDER_CREATE,
                            provider != nullptr ? &record : nullptr,
                            module_number != nullptr ? &number : nullptr);
    });
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_HANDLE handle = 0;
    result = register_new(
        root, pin, record, TARN_HANDLE_KIND_EVENT_PROVIDER, &handle,
        [&](TARN_ENV* env) { service_call(env, SVC_EVENTHANDLER_PROVIDER_DESTROY, record); });
    if (TARN_SUCCEEDED(result)) {
        {
            const TarnObjectLockGuard lock(root, pin.env());
            record->handle = handle;
        }
        *provider = handle;
        *module_number = number;
    }
    return result;
}

TARN_RESULT TarnMasterEventProviderDestroy(TARN_HANDLE provider)
{
    TARN_ENV* root = eventhandler_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const TarnHandlePinGuard pin(root, provider, TARN_HANDLE_KIND_EVENT_PROVIDER);
    if (TARN_FAILED(pin.result())) {
        return pin.result();
    }
    TARN_RESULT result = unregister_old(root, pin, TARN_HANDLE_KIND_EVENT_PROVIDER,
                                        [](TARN_ENV*) { return TARN_S_OK; });
    if (TARN_FAILED(result)) {
        return result;
    }
    const TarnObjectLockGuard lock(root, pin.env());
    return service_call(pin.env(), SVC_EVENTHANDLER_PROVIDER_DESTROY,
                        static_cast<TARN_EVENT_PROVIDER*>(pin.record()));
}

TARN_RESULT TarnMasterEventProviderGenerateEvent(TARN_HANDLE provider, uint32_t code, uint32_t p1,
                                                 uint32_t p2, uint32_t p3)
{
    return handle_call_record(eventhandler_root_env(), provider, TARN_HANDLE_KIND_EVENT_PROVIDER,
                              SVC_EVENTHANDLER_PROVIDER_GENERATE, code, p1, p2, p3);
}

// The texts are the library's, so the master is not looked at.
TARN_RESULT TarnMasterEventGetEventDescription(TARN_HANDLE, const TARN_EVENT* event, char* buffer,
                                               uint32_t size, uint32_t* length)
{
    TARN_ENV* root = eventhandler_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (length == nullptr || event == nullptr || (buffer == nullptr && size != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    *length = 0;
    const TARN_RESULT result =
        service_call_or_chain(root, SVC_EVENTHANDLER_FORMAT_MESSAGE, event, buffer, size, length);
    return *length == 0 ? TARN_E_INVALID_ARGUMENTS : result;
}
