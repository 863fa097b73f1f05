// The exports of process-image requests: the master's handle (kind 0) for the create exports,
// the request's own handle (kind 12) for the others; each pins its handle and holds the master's
// lock for the one service.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/handles/library.h"
#include "master/lock/master_lock.h"
#include "process/api/api_records.h"
#include "process/image/pi_request.h"
#include "tarn/tarn_pirequest.h"

namespace {

// Direction bits within area_flags. The create exports below set one and clear the other, so the
// export that was called decides the direction, whatever the caller put in those bits.
constexpr std::uint32_t kWrite = 1;
constexpr std::uint32_t kRead = 2;

// Calls a create service on the master and hands out the new request's handle.
template <std::uint32_t Id, typename... Args, typename... Given>
TARN_RESULT create(TARN_HANDLE master, TARN_HANDLE sync_queue, TARN_HANDLE* out,
                   Service<Id, Args...> service, Given... given)
{
    TARN_ENV* root = nullptr;
    TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Refused before the service runs, so no request is created whose handle could not be handed
    // back.
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A sync_queue of 0 leaves this null and succeeds; a handle naming no queue returns before the
    // master is pinned.
    TARN_SYNC_QUEUE* queue = nullptr;
    result = api_sync_queue_of(root, sync_queue, &queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Both locals are filled inside the pinned call but used after it: registering the handle, and
    // undoing the creation if that fails, need the request and the environment it belongs to.
    TARN_PI_REQUEST* request = nullptr;
    TARN_ENV* owner = nullptr;
    result = handle_call_pinned(root, master, TARN_HANDLE_KIND_MASTER, [&](TARN_ENV* env, void*) {
        owner = env;
        // The export's own arguments come first, then the queue and the output pointer. A create
        // service must therefore end its parameter list with those two to be usable here.
        return service_call(env, service, given..., queue, &request);
    });
    // A success that produced no request also ends here, with the service's result and out
    // untouched, because there is nothing to register.
    if (TARN_FAILED(result) || request == nullptr) {
        return result;
    }
    // The handle is registered outside the master lock (see pi_request_register_handle).
    const TARN_RESULT registered = pi_request_register_handle(owner, request);
    if (TARN_FAILED(registered)) {
        // Without a handle the caller could never destroy the request, so it is destroyed here.
        // The lock is taken again for that, since the registration ran without it. The result of
        // the destroy is dropped in favour of the registration error.
        const TarnMasterLockGuard lock(owner);
        service_call(owner, SVC_PI_REQUEST_DESTROY, request);
        return registered;
    }
    *out = pi_request_handle(request);
    // Returns the create service's result rather than that of the registration, so a particular
    // success code from the service reaches the caller.
    return result;
}

// For calls on an existing request. The handle kind alone identifies it, so there is no extra-word
// check like the one clients and explorers need.
template <std::uint32_t Id, typename... Args>
TARN_RESULT on_request(TARN_HANDLE request, Service<Id, TARN_PI_REQUEST*, Args...> service,
                       std::type_identity_t<Args>... args)
{
    TARN_ENV* root = nullptr;
    const TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    return handle_call_record(root, request, TARN_HANDLE_KIND_PI_REQUEST, service, args...);
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnPIRequestReadCreate(TARN_HANDLE master, uint32_t area_flags,
                                             uint32_t byte_count, uint32_t byte_offset,
                                             TARN_HANDLE sync_queue, TARN_HANDLE* request)
{
    // For example, area_flags 5 loses bit 1 and gains bit 2: (5 & ~1) | 2 is 6. The other bits
    // pass through unchanged.
    return create(master, sync_queue, request, SVC_PI_REQUEST_READ_CREATE,
                  (area_flags & ~kWrite) | kRead, byte_count, byte_offset);
}

TARN_API TARN_RESULT TarnPIRequestWriteCreate(TARN_HANDLE master, uint32_t area_flags,
                                              uint32_t byte_count, uint32_t byte_offset,
                                              const void* data, const void* mask,
                                              TARN_HANDLE sync_queue, TARN_HANDLE* request)
{
    // The mirror image of the read: area_flags 6 becomes (6 & ~2) | 1, which is 5.
    return create(master, sync_queue, request, SVC_PI_REQUEST_WRITE_CREATE,
                  (area_flags & ~kRead) | kWrite, byte_count, byte_offset, data, mask);
}

TARN_API TARN_RESULT TarnPIRequestVariableReadCreate(TARN_HANDLE master, uint32_t reserved,
                                                     uint32_t variable_id, TARN_HANDLE sync_queue,
                                                     TARN_HANDLE* request)
{
    return create(master, sync_queue, request, SVC_PI_REQUEST_VARIABLE_READ_CREATE, reserved,
                  variable_id);
}

TARN_API TARN_RESULT TarnPIRequestVariableWriteCreate(TARN_HANDLE master, uint32_t reserved,
                                                      uint32_t variable_id, uint32_t data_length,
                                                      const void* data, TARN_HANDLE sync_queue,
                                                      TARN_HANDLE* request)
{
    return create(master, sync_queue, request, SVC_PI_REQUEST_VARIABLE_WRITE_CREATE, reserved,
                  variable_id, data_length, data);
}

TARN_API TARN_RESULT TarnPIRequestGetStatus(TARN_HANDLE request, uint32_t* status,
                                            TARN_RESULT* result)
{
    return on_request(request, SVC_PI_REQUEST_GET_STATUS, status, result);
}

TARN_API TARN_RESULT TarnPIRequestGetData(TARN_HANDLE request, void* destination, const void* mask,
                                          uint32_t length, uint32_t* copied)
{
    return on_request(request, SVC_PI_REQUEST_GET_DATA, destination, mask, length, copied);
}

// Does not go through on_request, which would hold the master's lock around its service, while the
// handle has to be unregistered before that lock is taken.
TARN_API TARN_RESULT TarnPIRequestDestroy(TARN_HANDLE request)
{
    TARN_ENV* root = nullptr;
    TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    // For a request's entry the object is the master environment and the record is the request
    // itself, as the casts below rely on.
    void* object = nullptr;
    void* record = nullptr;
    result = service_call(root, SVC_HANDLE_LOOKUP_EX, request, TARN_HANDLE_KIND_PI_REQUEST, &object,
                          static_cast<std::uint32_t*>(nullptr), &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* master = static_cast<TARN_ENV*>(object);
    auto* pi_request = static_cast<TARN_PI_REQUEST*>(record);
    // Only the caller whose unregistration succeeds goes on to free the request; the handle goes
    // outside the master lock (see pi_request_register_handle).
    result = pi_request_unregister_handle(master, pi_request);
    // Whatever the reason for the failure, the caller gets the code for a bad object. When two
    // calls destroy the same handle, the one that loses the unregistration stops here and does not
    // touch the request again.
    if (TARN_FAILED(result)) {
        return TARN_E_BAD_OBJECT;
    }
    // Held until the function returns, so the destroy service runs entirely under it.
    const TarnMasterLockGuard lock(master);
    return service_call(master, SVC_PI_REQUEST_DESTROY, pi_request);
}

} // extern "C"
