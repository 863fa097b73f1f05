// The exports of process-image clients and explorers (tarn/tarn_piclient.h): the two create
// functions on the master's handle, the others on the client's or explorer's own (kind 1, told
// apart by the entry's extra word); each pins its handle and holds the master's lock for the one
// service.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "process/api/api_records.h"
#include "process/delivery/pidelivery_services.h"
#include "tarn/tarn_piclient.h"

namespace {

// 0 when the handle is a client's (extra 0) or an explorer's entry, as asked.
TARN_RESULT check_kind(TARN_ENV* root, TARN_HANDLE handle, std::uint32_t extra)
{
    // Starts at 0, the same value a client is asked for, so it means nothing until the lookup
    // below has succeeded.
    std::uint32_t found = 0;
    // Only the extra word is requested. The object and record outputs are passed as typed null
    // pointers, because a bare nullptr would not give the service template the pointer types it
    // expects.
    const TARN_RESULT result =
        service_call(root, SVC_HANDLE_LOOKUP_EX, handle, TARN_HANDLE_KIND_PI_CLIENT,
                     static_cast<void**>(nullptr), &found, static_cast<void**>(nullptr));
    // This has to come before the comparison: after a failed lookup, found may still be 0, and a
    // bad handle would then pass as a client's.
    if (TARN_FAILED(result)) {
        return result;
    }
    // An explorer's handle given to a client export gets past the lookup, since the kind is right,
    // and is refused here: found is TARN_PI_EXPLORER_HANDLE_EXTRA while extra is 0.
    return found == extra ? TARN_S_OK : TARN_E_BAD_OBJECT;
}

// Record and Args are deduced from the service alone. The type_identity_t wrapper keeps the passed
// arguments out of deduction, so they convert to the service's parameter types instead of causing
// a deduction conflict.
template <typename Record, std::uint32_t Id, typename... Args>
TARN_RESULT on_record(TARN_HANDLE handle, std::uint32_t extra,
                      Service<Id, Record*, Args...> service, std::type_identity_t<Args>... args)
{
    TARN_ENV* root = nullptr;
    TARN_RESULT result = library_get_default_env(&root);
    // The kind check needs a root, so it runs only when the library handed one out. Either failure
    // leaves its code in result, and the single test below returns it.
    if (TARN_SUCCEEDED(result)) {
        result = check_kind(root, handle, extra);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    // This call is told the kind but not the extra word, so it cannot tell a client from an
    // explorer. The check above is what makes the record match the Record type of the service.
    return handle_call_record(root, handle, TARN_HANDLE_KIND_PI_CLIENT, service, args...);
}

// The TARN_PI_CLIENT* in the service type makes the compiler reject an explorer's service here,
// while the 0 passed on makes check_kind reject an explorer's handle at run time.
template <std::uint32_t Id, typename... Args>
TARN_RESULT on_client(TARN_HANDLE client, Service<Id, TARN_PI_CLIENT*, Args...> service,
                      std::type_identity_t<Args>... args)
{
    return on_record(client, 0, service, args...);
}

// The counterpart for explorers: it differs from on_client only in the record type and the extra
// word, and those two must change together.
template <std::uint32_t Id, typename... Args>
TARN_RESULT on_explorer(TARN_HANDLE explorer, Service<Id, TARN_PI_EXPLORER*, Args...> service,
                        std::type_identity_t<Args>... args)
{
    return on_record(explorer, TARN_PI_EXPLORER_HANDLE_EXTRA, service, args...);
}

// Makes an object on the master with make(master environment, queue, out record) and hands back
// the handle its creation registered.
template <typename Make>
TARN_RESULT create_on(TARN_HANDLE master, TARN_HANDLE sync_queue, TARN_HANDLE* out, Make make)
{
    TARN_ENV* root = nullptr;
    TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Tested before anything is made, because an object created without a place for its handle
    // could not be reached by the caller. The library test comes first, so its error wins when
    // both apply.
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Stays null when sync_queue is 0, which counts as success, so the object is then made without
    // a queue. A handle that names no queue ends the call before the master is touched.
    TARN_SYNC_QUEUE* queue = nullptr;
    result = api_sync_queue_of(root, sync_queue, &queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Untyped so that one function serves both clients and explorers. The lambda below fills it by
    // reference, and it is used afterwards only as the key for finding the handle.
    void* record = nullptr;
    result = handle_call_pinned(root, master, TARN_HANDLE_KIND_MASTER,
                                [&](TARN_ENV* env, void*) { return make(env, queue, &record); });
    // On this path out is not written, so the caller's variable keeps its old value.
    if (TARN_FAILED(result)) {
        return result;
    }
    // The make functions give back a record, not a handle, so the registry is searched for the
    // entry holding that record. Both sorts are registered under the client kind, which is why it
    // is fixed here. The result of this search is what the create export returns.
    return service_call(root, SVC_HANDLE_FIND_RECORD, record, TARN_HANDLE_KIND_PI_CLIENT, out);
}

} // namespace

extern "C" {

// create_on calls its function with an environment, a queue and a record pointer only, so the
// flags travel in the lambda's capture.
TARN_API TARN_RESULT TarnPIClientCreate(TARN_HANDLE master, uint32_t flags, TARN_HANDLE sync_queue,
                                        TARN_HANDLE* client)
{
    return create_on(master, sync_queue, client,
                     [flags](TARN_ENV* env, TARN_SYNC_QUEUE* queue, void** record) {
                         // The service wants a TARN_PI_CLIENT** and the caller supplies a void**,
                         // which do not convert to each other. The typed local bridges the two.
                         TARN_PI_CLIENT* made = nullptr;
                         const TARN_RESULT result =
                             service_call(env, SVC_PI_CLIENT_API_CREATE, flags, queue, &made);
                         *record = made;
                         // The record is stored even when the service failed; create_on tests this
                         // result before it uses the record.
                         return result;
                     });
}

TARN_API TARN_RESULT TarnPIClientDestroy(TARN_HANDLE client)
{
    return on_client(client, SVC_PI_CLIENT_API_DESTROY);
}

TARN_API TARN_RESULT TarnPIClientAttach(TARN_HANDLE client)
{
    return on_client(client, SVC_PI_CLIENT_ATTACH);
}

// Written out instead of using on_client, which calls one service, whereas a detach is broadcast.
// The library and kind checks of on_record are therefore repeated here and must stay in step with
// it.
TARN_API TARN_RESULT TarnPIClientDetach(TARN_HANDLE client)
{
    TARN_ENV* root = nullptr;
    TARN_RESULT result = library_get_default_env(&root);
    if (TARN_SUCCEEDED(result)) {
        result = check_kind(root, client, 0);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    // Every handler of the detach runs, and the first error is the answer.
    return handle_call_pinned(root, client, TARN_HANDLE_KIND_PI_CLIENT,
                              [](TARN_ENV* env, void* record) {
                                  // The cast relies on the check_kind call above: the pinned call
                                  // knows only the shared kind and passes the record as void*.
                                  return service_broadcast(env, SVC_PI_CLIENT_DETACH,
                                                           static_cast<TARN_PI_CLIENT*>(record));
                              });
}

TARN_API TARN_RESULT TarnPIClientMap(TARN_HANDLE client, uint32_t area_flags, uint32_t bit_offset,
                                     uint32_t bit_size)
{
    // Area flags, offset and size go on exactly as given. This layer checks only the library and
    // the handle, so any rule about ranges is the service's.
    return on_client(client, SVC_PI_CLIENT_MAP, area_flags, bit_offset, bit_size);
}

TARN_API TARN_RESULT TarnPIClientMapCustom(TARN_HANDLE client, uint32_t area_flags,
                                           uint32_t bit_offset, uint32_t bit_size,
                                           uint32_t destination_bit_offset)
{
    return on_client(client, SVC_PI_CLIENT_MAP_CUSTOM, area_flags, bit_offset, bit_size,
                     destination_bit_offset);
}

TARN_API TARN_RESULT TarnPIClientSetVariable(TARN_HANDLE client, uint32_t area_flags,
                                             uint32_t bit_offset, uint32_t bit_size,
                                             const void* data)
{
    return on_client(client, SVC_PI_CLIENT_SET_VARIABLE, area_flags, bit_offset, bit_size, data);
}

TARN_API TARN_RESULT TarnPIClientGetVariable(TARN_HANDLE client, uint32_t area_flags,
                                             uint32_t bit_offset, uint32_t bit_size,
                                             void* destination)
{
    return on_client(client, SVC_PI_CLIENT_GET_VARIABLE, area_flags, bit_offset, bit_size,
                     destination);
}

TARN_API TARN_RESULT TarnPIClientUpdate(TARN_HANDLE client)
{
    return on_client(client, SVC_PI_CLIENT_UPDATE);
}

TARN_API TARN_RESULT TarnPIClientListenPI(TARN_HANDLE client, uint32_t area_flags,
                                          uint32_t bit_offset)
{
    return on_client(client, SVC_PI_CLIENT_LISTEN, area_flags, bit_offset);
}

TARN_API TARN_RESULT TarnPIClientStopListenPI(TARN_HANDLE client, uint32_t bit_offset)
{
    return on_client(client, SVC_PI_CLIENT_STOP_LISTEN, bit_offset);
}

TARN_API TARN_RESULT TarnPIClientAddListenEvent(TARN_HANDLE client, uint32_t event_code,
                                                uint32_t mask)
{
    return on_client(client, SVC_PI_CLIENT_ADD_LISTEN_EVENT, event_code, mask);
}

TARN_API TARN_RESULT TarnPIClientGetStatus(TARN_HANDLE client, uint32_t* status,
                                           uint32_t* last_result)
{
    return on_client(client, SVC_PI_CLIENT_GET_STATUS, status, last_result);
}

TARN_API TARN_RESULT TarnPIClientGetDeliveryBuffer(TARN_HANDLE client, void* destination,
                                                   uint32_t length)
{
    return on_client(client, SVC_PI_CLIENT_GET_DELIVERY_BUFFER, destination, length);
}

TARN_API TARN_RESULT TarnPIClientSetDeliveryBuffer(TARN_HANDLE client, const void* source,
                                                   uint32_t length)
{
    return on_client(client, SVC_PI_CLIENT_SET_DELIVERY_BUFFER, source, length);
}

TARN_API TARN_RESULT TarnPIClientGetDeliveryBufferSize(TARN_HANDLE client, uint32_t* size)
{
    return on_client(client, SVC_PI_CLIENT_GET_DELIVERY_BUFFER_SIZE, size);
}

TARN_API TARN_RESULT TarnPIClientSetName(TARN_HANDLE client, const char* name)
{
    return on_client(client, SVC_PI_CLIENT_SET_NAME, name);
}

TARN_API TARN_RESULT TarnPIClientSetPoolSize(TARN_HANDLE client, uint32_t pool_size)
{
    return on_client(client, SVC_PI_CLIENT_SET_POOL_SIZE, pool_size);
}

TARN_API TARN_RESULT TarnPIClientSetPriority(TARN_HANDLE client, uint32_t priority)
{
    return on_client(client, SVC_PI_CLIENT_SET_PRIORITY, priority);
}

TARN_API TARN_RESULT TarnPIExplorerCreate(TARN_HANDLE master, TARN_HANDLE sync_queue,
                                          TARN_HANDLE* explorer)
{
    // The lambda captures nothing, since an explorer has no creation flags; otherwise the path is
    // the one clients take.
    return create_on(
        master, sync_queue, explorer, [](TARN_ENV* env, TARN_SYNC_QUEUE* queue, void** record) {
            TARN_PI_EXPLORER* made = nullptr;
            const TARN_RESULT result = service_call(env, SVC_PI_EXPLORER_CREATE, queue, &made);
            *record = made;
            return result;
        });
}

TARN_API TARN_RESULT TarnPIExplorerDestroy(TARN_HANDLE explorer)
{
    return on_explorer(explorer, SVC_PI_EXPLORER_DESTROY);
}

TARN_API TARN_RESULT TarnPIExplorerFindFirstOwnerClientName(
    TARN_HANDLE explorer, uint32_t area_flags, uint32_t bit_offset, uint32_t bit_size,
    uint32_t name_size, char* name, uint32_t* found_offset, uint32_t* found_size)
{
    // The argument order follows the service: name_size goes before the name buffer it belongs to,
    // so the two must not be swapped to match other exports.
    return on_explorer(explorer, SVC_PI_EXPLORER_FIND_OWNER, area_flags, bit_offset, bit_size,
                       name_size, name, found_offset, found_size);
}

TARN_API TARN_RESULT TarnPIExplorerGetStatus(TARN_HANDLE explorer, uint32_t* result)
{
    return on_explorer(explorer, SVC_PI_EXPLORER_GET_STATUS, result);
}

} // extern "C"
