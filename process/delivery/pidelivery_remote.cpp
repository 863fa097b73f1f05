// Process-image clients and explorers for remote clients of the IO-device server: the request
// handlers of the SYS executor environment (pidelivery_services.h lists them). Each reads the
// request's values, turns object ids into this master's clients, explorers and sync queues,
// calls the service in the master environment under the master lock and replies with its result
// and values.
//
// A request comes from the network, so nothing of it is trusted: the values must be exactly the
// number a request has (each u32 four bytes long), an id must name an object of the kind the
// request wants (other modules keep objects of their own in the same table), and every size is
// held to the limits of the services header before anything is made. A peer's clients and
// explorers always have the peer's queue, so that no handler waits on the SYS thread: what
// completes later is reported there, and the peer waits for it with the queue's remote wait.
#include "core/handles/handles_services.h"
#include "core/registrar/registrar.h"
#include "process/delivery/pidelivery_internal.h"
#include "runtime/events/eventhandler.h"
#include "runtime/iodev/iodev_message.h"
#include "runtime/iodev/iodev_objects.h"
#include "runtime/iodev/iodev_reply.h"
#include "tarn/tarn_result.h"

#include <cstring>
#include <iterator>

namespace {

using Handler = TARN_RESULT (*)(TARN_ENV*, void*, std::uint32_t, std::uint8_t*, std::uint32_t);

// The handlers are declared ahead of their definitions because kRegistrations names them as
// template arguments, while their bodies need the templates that follow the table. They share one
// signature: env and context belong to the SYS environment, header and request describe the
// message, and capacity is passed on both to the functions that read it and to those that reply.
TARN_RESULT remote_create(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity);
TARN_RESULT remote_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                           std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_status(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_map(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                       std::uint32_t capacity);
TARN_RESULT remote_map_custom(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_attach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity);
TARN_RESULT remote_detach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity);
TARN_RESULT remote_buffer_size(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_add_listen_event(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_buffer(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_set_buffer(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_update(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity);
TARN_RESULT remote_listen(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity);
TARN_RESULT remote_set_priority(TARN_ENV* env, void* context, std::uint32_t header,
                                std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_set_pool_size(TARN_ENV* env, void* context, std::uint32_t header,
                                 std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_stop_listen(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_set_variable(TARN_ENV* env, void* context, std::uint32_t header,
                                std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_variable(TARN_ENV* env, void* context, std::uint32_t header,
                                std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_set_name(TARN_ENV* env, void* context, std::uint32_t header,
                            std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_explorer_create(TARN_ENV* env, void* context, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_explorer_find(TARN_ENV* env, void* context, std::uint32_t header,
                                 std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_explorer_status(TARN_ENV* env, void* context, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_explorer_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity);

// Each row ties one service id to its handler for the SYS kind of environment. A handler has no
// other caller in this code, so a new one needs its declaration above and a row here, or it is
// never reached. The id and the handler are template arguments, which lets the whole table be a
// compile-time constant.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_remote<SVC_PI_CLIENT_REMOTE_CREATE, remote_create>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_DESTROY, remote_destroy>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_GET_STATUS, remote_get_status>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_MAP, remote_map>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_MAP_CUSTOM, remote_map_custom>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_ATTACH, remote_attach>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_DETACH, remote_detach>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_GET_DELIVERY_BUFFER_SIZE, remote_buffer_size>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_ADD_LISTEN_EVENT, remote_add_listen_event>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_GET_DELIVERY_BUFFER, remote_get_buffer>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_SET_DELIVERY_BUFFER, remote_set_buffer>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_UPDATE, remote_update>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_LISTEN, remote_listen>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_SET_PRIORITY, remote_set_priority>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_SET_POOL_SIZE, remote_set_pool_size>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_STOP_LISTEN, remote_stop_listen>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_SET_VARIABLE, remote_set_variable>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_GET_VARIABLE, remote_get_variable>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_CLIENT_REMOTE_SET_NAME, remote_set_name>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_EXPLORER_REMOTE_CREATE, remote_explorer_create>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_EXPLORER_REMOTE_FIND_OWNER, remote_explorer_find>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_EXPLORER_REMOTE_GET_STATUS, remote_explorer_status>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PI_EXPLORER_REMOTE_DESTROY, remote_explorer_destroy>(TARN_ENV_KIND_SYS),
};

// The size of the value arrays in serve and serve_bytes, set by the longest request, which is the
// explorer's find with an id and four more values. The count a handler passes must not exceed it,
// since the reader fills that many entries; a longer request has to raise this number first.
constexpr std::uint32_t kMostValues = 5;

// The master side of a request: the environment the services are called in and this module's state
// there. It is kept apart from the env and context a handler receives, which are those of the SYS
// environment. Object lookup, registration and replies use the SYS pair; the ownership checks and
// the client and explorer services use this one.
struct Master {
    TARN_ENV* env = nullptr;
    DeliveryState* state = nullptr;
};

// Goes from the SYS state to its master environment and asks the registrar there for this module's
// own context. A missing SYS state, a missing master and a module without state in the master all
// end in TARN_E_BAD_CONTEXT. Master is written only on success, so callers must check the result
// before they use it.
TARN_RESULT master_of(void* context, Master* master)
{
    const auto* sys = static_cast<DeliveryState*>(context);
    if (sys == nullptr || sys->master == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // The outcome of the call is judged by this pointer and not by a result code, so it has to
    // start as null.
    void* state = nullptr;
    service_call(sys->master, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_PIDELIVERY, &state);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    master->env = sys->master;
    master->state = static_cast<DeliveryState*>(state);
    return TARN_S_OK;
}

// The reply of a handler that read nothing usable, or of one with u32 values.
TARN_RESULT reply(TARN_ENV* env, std::uint32_t header, std::uint32_t capacity, TARN_RESULT result,
                  const std::uint32_t* values = nullptr, std::uint32_t count = 0)
{
    // A failed result goes out without values, whatever count was passed. Callers depend on this:
    // the status handlers set their count before the service has run, and serve_create passes its
    // id even when nothing was made.
    return iodev_reply_u32_in_place(env, header, capacity, result, values,
                                    TARN_SUCCEEDED(result) ? count : 0);
}

// Reads count u32 values (and the data, when asked for), the first the id of an object that
// holds(master's state, object) accepts, and calls call(master, object, values, data, size, out,
// out count) under the master lock; then replies with its result and the values it wrote.
template <typename Object, typename Holds, typename Call>
TARN_RESULT serve(TARN_ENV* env, void* context, std::uint32_t header, const std::uint8_t* request,
                  std::uint32_t capacity, std::uint32_t count, bool with_data, Holds holds,
                  Call call)
{
    // Errors up to and including the reading of the request are returned as the handler's own
    // result, with no reply built here. From the object lookup onwards an error travels to the
    // peer inside a reply.
    Master master;
    TARN_RESULT result = master_of(context, &master);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t values[kMostValues] = {};
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    // The count includes the id, so a call given count values may read values[0] to values[count -
    // 1]. Without with_data no data pointer is asked for, and the call sees a null pointer.
    result = iodev_read_u32s(request, capacity, values, count, with_data ? &data : nullptr, &size);
    if (TARN_FAILED(result)) {
        return result;
    }
    void* object = nullptr;
    // The lookup tells only that the id is known, not what kind of object it names. The pointer
    // stays untyped until holds has accepted it, and the cast to Object is made only in that
    // branch.
    result = service_call(env, SVC_IODEV_LOOKUP_OBJECT, values[0], &object);
    // Zeroed so that a value which a call counts but does not write goes to the peer as zero and
    // not as leftover stack contents.
    std::uint32_t out[kMostValues] = {};
    std::uint32_t out_count = 0;
    if (TARN_SUCCEEDED(result)) {
        // One lock covers both the check and the call. The destroy handlers run through this
        // function too, so none of them can remove the object between holds accepting it and the
        // service using it. The scope ends before the reply is made, which keeps the sending
        // outside the lock.
        const MasterLockScope lock(master.env);
        result = holds(master.state, object) ? call(master.env, static_cast<Object*>(object),
                                                    values, data, size, out, &out_count)
                                             : TARN_E_BAD_OBJECT;
    }
    return reply(env, header, capacity, result, out, out_count);
}

// Narrows serve to clients and to requests without data, so that the lambda of a handler has only
// the parameters it needs. The wrapper holds call by reference, which works because serve runs it
// before returning and does not keep it.
template <typename Call>
TARN_RESULT serve_client(TARN_ENV* env, void* context, std::uint32_t header,
                         const std::uint8_t* request, std::uint32_t capacity, std::uint32_t count,
                         Call call)
{
    return serve<TARN_PI_CLIENT>(
        env, context, header, request, capacity, count, false, pidelivery_holds_client,
        [&call](TARN_ENV* master, TARN_PI_CLIENT* c, const std::uint32_t* values,
                const std::uint8_t*, std::uint32_t, std::uint32_t* out,
                std::uint32_t* n) { return call(master, c, values, out, n); });
}

// Handlers that call one service with the values after the id and reply with its result alone.
template <std::uint32_t Id, typename... Args>
TARN_RESULT forward(TARN_ENV* env, void* context, std::uint32_t header, const std::uint8_t* request,
                    std::uint32_t capacity, Service<Id, TARN_PI_CLIENT*, Args...> service)
{
    // The length of the request follows from the parameters of the service after the client. A
    // service that takes the client and two more arguments gives kArgs 2, so the request must have
    // 3 values, and the call receives values[1] and values[2]. A service that takes the client
    // alone needs just the id. Changing the signature of a forwarded service therefore changes
    // what a peer has to send.
    constexpr std::uint32_t kArgs = sizeof...(Args);
    return serve_client(env, context, header, request, capacity, 1 + kArgs,
                        [service](TARN_ENV* master, TARN_PI_CLIENT* c, const std::uint32_t* values,
                                  std::uint32_t*, std::uint32_t*) {
                            // The lambda exists only to name the indices 0 to kArgs - 1 as a pack
                            // and is called on the spot, so its capture by reference does not
                            // outlive the values. The added 1 skips the id.
                            return [&]<std::size_t... I>(std::index_sequence<I...>)
                            {
                                return service_call(master, service, c, values[1 + I]...);
                            }
                            (std::make_index_sequence<kArgs>{});
                        });
}

// The context must be the one the handler was given, that is the SYS state, and not the state
// found by master_of. There is one count for clients and explorers together: serve_create raises
// it and forget_object lowers it.
std::uint32_t& remote_count(void* context)
{
    return static_cast<DeliveryState*>(context)->remote_objects;
}

// Takes an object out of the table and gives its place in the count back. It is called after a
// destroy has returned TARN_S_OK, so the pointer serves here only to name the entry and must not
// be dereferenced.
void forget_object(TARN_ENV* env, void* context, void* object)
{
    service_call(env, SVC_IODEV_UNREGISTER_OBJECT, object);
    // The count is unsigned: lowering it from 0 would give 4294967295, and serve_create would then
    // refuse every further object.
    if (remote_count(context) != 0) {
        --remote_count(context);
    }
}

// Makes an object for a peer with make(master, queue, out object) on the peer's queue and enters
// it in the object table, or, when it cannot be given an id, destroys it with unmake again.
template <typename Make, typename Unmake>
TARN_RESULT serve_create(TARN_ENV* env, void* context, std::uint32_t header,
                         const std::uint8_t* request, std::uint32_t capacity, std::uint32_t count,
                         Make make, Unmake unmake)
{
    // The id of the queue is the last value of either request: a client sends two values with the
    // queue second, an explorer sends the queue alone. The array has room for two, so a creation
    // request with more values needs a larger one.
    Master master;
    TARN_RESULT result = master_of(context, &master);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t values[2] = {};
    result = iodev_read_u32s(request, capacity, values, count);
    if (TARN_FAILED(result)) {
        return result;
    }
    void* queue = nullptr;
    // The queue is looked up like any other object, so an id that names a client or an explorer
    // gets this far as well. iodev_is_master_queue then decides whether the pointer may be treated
    // as a queue of this master; the cast further down relies on it.
    result = service_call(env, SVC_IODEV_LOOKUP_OBJECT, values[count - 1], &queue);
    // The registry takes its own lock, which is never entered inside a master's lock.
    if (TARN_SUCCEEDED(result) && !iodev_is_master_queue(master.env, queue)) {
        result = TARN_E_BAD_OBJECT;
    }
    // Tested before anything is made, so a refusal leaves nothing to undo. The limit counts live
    // objects: with the count at the limit the next creation fails, and a finished destroy makes
    // room again. Explorers use up the same places as clients.
    if (TARN_SUCCEEDED(result) && remote_count(context) >= TARN_PI_CLIENT_REMOTE_MAX_CLIENTS) {
        result = TARN_E_BUFFER_LIMIT;
    }
    std::uint32_t id = 0;
    if (TARN_SUCCEEDED(result)) {
        const MasterLockScope lock(master.env);
        void* object = nullptr;
        // A make that fails must clean up after itself, because unmake is called only for an
        // object that make has reported as created.
        result = make(master.env, values, static_cast<TARN_SYNC_QUEUE*>(queue), &object);
        if (TARN_SUCCEEDED(result)) {
            // The object is registered while the master lock is still held, so that a failure can
            // be undone by unmake under the same lock. Only an object that has received its id is
            // counted, which matches forget_object lowering the count by one for each entry it
            // removes.
            result = service_call(env, SVC_IODEV_REGISTER_OBJECT, object, &id);
            if (TARN_FAILED(result)) {
                unmake(master.env, object);
            } else {
                ++remote_count(context);
            }
        }
    }
    return reply(env, header, capacity, result, &id, 1);
}

// The first value goes to the create service as it came and the second has already become the
// queue. A request whose queue id does not resolve never gets here, so a peer cannot make a client
// without a queue.
TARN_RESULT remote_create(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    return serve_create(
        env, context, header, request, capacity, 2,
        [](TARN_ENV* master, const std::uint32_t* values, TARN_SYNC_QUEUE* queue, void** out) {
            TARN_PI_CLIENT* c = nullptr;
            const TARN_RESULT result =
                service_call(master, SVC_PI_CLIENT_API_CREATE, values[0], queue, &c);
            if (TARN_SUCCEEDED(result)) {
                // The peer's wait names what its queue heard by the object id of the record.
                c->word = reinterpret_cast<std::uintptr_t>(c);
            }
            *out = c;
            return result;
        },
        [](TARN_ENV* master, void* object) {
            // Runs only for a client made a moment ago under the lock still held, whose id was
            // never given to the peer.
            service_call(master, SVC_PI_CLIENT_API_DESTROY, static_cast<TARN_PI_CLIENT*>(object));
        });
}

// The result decides what becomes of the id. TARN_S_OK means the client is gone, so its entry and
// its place are released; TARN_S_PENDING keeps both and marks the entry; with an error nothing
// changes and the id goes on naming the client. In each case the peer receives the result itself
// and can tell them apart.
TARN_RESULT remote_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                           std::uint8_t* request, std::uint32_t capacity)
{
    return serve_client(env, context, header, request, capacity, 1,
                        [env, context](TARN_ENV* master, TARN_PI_CLIENT* c, const std::uint32_t*,
                                       std::uint32_t*, std::uint32_t*) {
                            const TARN_RESULT result =
                                service_call(master, SVC_PI_CLIENT_API_DESTROY, c);
                            // Compared with the exact code and not tested for success in general,
                            // because a pending destroy must not release the entry. After
                            // TARN_S_OK the client must no longer be read; forget_object needs
                            // only its address.
                            if (result == TARN_S_OK) {
                                forget_object(env, context, c);
                            } else if (result == TARN_S_PENDING) {
                                // The destroy has yet to finish, so the id stays registered and
                                // the place stays counted; only the table's entry is marked.
                                service_call(env, SVC_IODEV_MARK_OBJECT, static_cast<void*>(c));
                            }
                            return result;
                        });
}

TARN_RESULT remote_get_status(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity)
{
    return serve_client(env, context, header, request, capacity, 1,
                        [](TARN_ENV* master, TARN_PI_CLIENT* c, const std::uint32_t*,
                           std::uint32_t* out, std::uint32_t* n) {
                            *n = 2;
                            // The service's two outputs become the two values of the reply, in
                            // this order. If the call fails, reply drops them although the count
                            // is already set.
                            return service_call(master, SVC_PI_CLIENT_GET_STATUS, c, &out[0],
                                                &out[1]);
                        });
}

TARN_RESULT remote_map(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                       std::uint32_t capacity)
{
    return forward(env, context, header, request, capacity, SVC_PI_CLIENT_MAP);
}

TARN_RESULT remote_map_custom(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity)
{
    return forward(env, context, header, request, capacity, SVC_PI_CLIENT_MAP_CUSTOM);
}

TARN_RESULT remote_attach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    return forward(env, context, header, request, capacity, SVC_PI_CLIENT_ATTACH);
}

TARN_RESULT remote_detach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    // The request holds the id alone, as a forwarded one could, but the detach is sent with
    // service_broadcast, while forward knows only service_call.
    return serve_client(
        env, context, header, request, capacity, 1,
        [](TARN_ENV* master, TARN_PI_CLIENT* c, const std::uint32_t*, std::uint32_t*,
           std::uint32_t*) { return service_broadcast(master, SVC_PI_CLIENT_DETACH, c); });
}

TARN_RESULT remote_buffer_size(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity)
{
    return serve_client(env, context, header, request, capacity, 1,
                        [](TARN_ENV* master, TARN_PI_CLIENT* c, const std::uint32_t*,
                           std::uint32_t* out, std::uint32_t* n) {
                            *n = 1;
                            return service_call(master, SVC_PI_CLIENT_GET_DELIVERY_BUFFER_SIZE, c,
                                                &out[0]);
                        });
}

TARN_RESULT remote_add_listen_event(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity)
{
    return serve_client(env, context, header, request, capacity, 3,
                        [](TARN_ENV* master, TARN_PI_CLIENT* c, const std::uint32_t* values,
                           std::uint32_t*, std::uint32_t*) {
                            // The limit holds for each client separately, as the counter lives in
                            // the client. It is tested before the service is called, so a refused
                            // request adds nothing.
                            if (c->remote_filters >= TARN_PI_CLIENT_REMOTE_MAX_FILTERS) {
                                return TARN_E_BUFFER_LIMIT;
                            }
                            const TARN_RESULT result = service_call(
                                master, SVC_PI_CLIENT_ADD_LISTEN_EVENT, c, values[1], values[2]);
                            // Only an event that was really added counts, so failed attempts do
                            // not use up the client's allowance.
                            if (TARN_SUCCEEDED(result)) {
                                ++c->remote_filters;
                            }
                            return result;
                        });
}

// Replies with the result and one value of bytes that fill(master, object, bytes) writes into the
// reply itself; size bytes, held to the room of the reply (0x8027 beyond).
template <typename Object, typename Holds, typename Fill>
TARN_RESULT serve_bytes(TARN_ENV* env, void* context, std::uint32_t header,
                        const std::uint8_t* request, std::uint32_t capacity, std::uint32_t count,
                        Holds holds, std::uint32_t (*size_of)(const std::uint32_t*), Fill fill)
{
    // Differs from serve in where the result goes: the service writes straight into the reply,
    // with no buffer in between. The space must therefore be reserved before the service runs, and
    // its size must be computable from the request alone, which is the job of size_of. The values
    // have been copied out of the request by then, so fill can still read them while it writes the
    // reply.
    Master master;
    TARN_RESULT result = master_of(context, &master);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t values[kMostValues] = {};
    result = iodev_read_u32s(request, capacity, values, count);
    if (TARN_FAILED(result)) {
        return result;
    }
    void* object = nullptr;
    result = service_call(env, SVC_IODEV_LOOKUP_OBJECT, values[0], &object);
    if (TARN_FAILED(result)) {
        return reply(env, header, capacity, result);
    }
    std::uint8_t* buffer = nullptr;
    std::uint32_t room = 0;
    result = iodev_reply_room(env, capacity, &buffer, &room);
    if (TARN_FAILED(result)) {
        return result;
    }
    IodevReply answer(buffer, room, 1);
    // The size can be any number the peer chose; reserve returns null when it does not fit, and
    // this is what stops an oversized request before the lock is taken. The number size_of returns
    // must cover everything fill writes.
    std::uint8_t* bytes = answer.reserve(size_of(values));
    if (bytes == nullptr) {
        return TARN_E_BUFFER_LIMIT;
    }
    {
        // The room is found before the lock is entered, so the lock is held only for the ownership
        // check and the copying.
        const MasterLockScope lock(master.env);
        result = holds(master.state, object)
                     ? fill(master.env, static_cast<Object*>(object), values, bytes)
                     : TARN_E_BAD_OBJECT;
    }
    // The half-built answer is dropped and a reply with the result alone takes its place, so bytes
    // written by a failed fill are not sent as a value.
    if (TARN_FAILED(result)) {
        return reply(env, header, capacity, result);
    }
    return answer.send(env, header, result);
}

TARN_RESULT remote_get_buffer(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity)
{
    // The client's bytes as far as the image has them; the rest of the asked length stays zero.
    return serve_bytes<TARN_PI_CLIENT>(
        env, context, header, request, capacity, 2, pidelivery_holds_client,
        [](const std::uint32_t* values) { return values[1]; },
        [](TARN_ENV* master, TARN_PI_CLIENT* c, const std::uint32_t* values, std::uint8_t* bytes) {
            // The length given to the service has to be the one size_of returned. For a request
            // {id, 64} 64 bytes are reserved and 64 are asked for; a larger number here would let
            // the service write past the reserved part.
            return service_call(master, SVC_PI_CLIENT_GET_DELIVERY_BUFFER, c,
                                static_cast<void*>(bytes), values[1]);
        });
}

TARN_RESULT remote_get_variable(TARN_ENV* env, void* context, std::uint32_t header,
                                std::uint8_t* request, std::uint32_t capacity)
{
    return serve_bytes<TARN_PI_CLIENT>(
        env, context, header, request, capacity, 4, pidelivery_holds_client,
        [](const std::uint32_t* values) {
            // Bits rounded up to whole bytes: 1 and 8 bits need 1 byte, 9 bits need 2. The sum is
            // made in 64 bits because 4294967295 + 7 would wrap to 6 in 32 bits and give 0 bytes
            // for a huge request; in 64 bits it gives 536870912, which fits the result and is left
            // to reserve to accept or refuse.
            return static_cast<std::uint32_t>((std::uint64_t{values[3]} + 7) / 8);
        },
        [](TARN_ENV* master, TARN_PI_CLIENT* c, const std::uint32_t* values, std::uint8_t* bytes) {
            // values[3] is the length in bits from which size_of computed the reserved bytes, so
            // the two must keep using the same value.
            return service_call(master, SVC_PI_CLIENT_GET_VARIABLE, c, values[1], values[2],
                                values[3], static_cast<void*>(bytes));
        });
}

TARN_RESULT remote_set_buffer(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity)
{
    // The id is the only number in the request. The length passed on is that of the data received,
    // so there is no separate length field that could disagree with it.
    return serve<TARN_PI_CLIENT>(
        env, context, header, request, capacity, 1, true, pidelivery_holds_client,
        [](TARN_ENV* master, TARN_PI_CLIENT* c, const std::uint32_t*, const std::uint8_t* data,
           std::uint32_t size, std::uint32_t*, std::uint32_t*) {
            return service_call(master, SVC_PI_CLIENT_SET_DELIVERY_BUFFER, c,
                                static_cast<const void*>(data), size);
        });
}

TARN_RESULT remote_set_variable(TARN_ENV* env, void* context, std::uint32_t header,
                                std::uint8_t* request, std::uint32_t capacity)
{
    return serve<TARN_PI_CLIENT>(
        env, context, header, request, capacity, 4, true, pidelivery_holds_client,
        [](TARN_ENV* master, TARN_PI_CLIENT* c, const std::uint32_t* values,
           const std::uint8_t* data, std::uint32_t size, std::uint32_t*, std::uint32_t*) {
            // The value's bytes must hold every bit written.
            if (data == nullptr || std::uint64_t{size} * 8 < values[3]) {
                // For 9 bits a single byte is refused, as 8 is less than 9, while two bytes pass
                // with 16. The product is made in 64 bits, since 536870912 bytes times 8 would
                // wrap to 0 in 32. A request without data is refused even when it asks for 0 bits.
                return TARN_E_INVALID_ARGUMENTS;
            }
            // The service learns the number of bits but not the size of the data, so the test
            // above has to come before this call.
            return service_call(master, SVC_PI_CLIENT_SET_VARIABLE, c, values[1], values[2],
                                values[3], static_cast<const void*>(data));
        });
}

TARN_RESULT remote_set_name(TARN_ENV* env, void* context, std::uint32_t header,
                            std::uint8_t* request, std::uint32_t capacity)
{
    return serve<TARN_PI_CLIENT>(
        env, context, header, request, capacity, 1, true, pidelivery_holds_client,
        [](TARN_ENV* master, TARN_PI_CLIENT* c, const std::uint32_t*, const std::uint8_t* data,
           std::uint32_t size, std::uint32_t*, std::uint32_t*) {
            // The peer's bytes up to the first zero, terminated here.
            char name[TARN_PI_CLIENT_REMOTE_MAX_NAME + 1] = {};
            // The scan is bounded by size, because the peer's bytes need not contain a zero;
            // without one, the whole data is the name. Bytes after the first zero are ignored and
            // do not count towards the limit.
            std::uint32_t length = 0;
            while (length < size && data[length] != 0) {
                ++length;
            }
            // A name of exactly the maximum length is accepted: the array is one byte longer and
            // starts zeroed, so its last byte remains the terminator.
            if (length > TARN_PI_CLIENT_REMOTE_MAX_NAME) {
                return TARN_E_BUFFER_LIMIT;
            }
            // An empty name may come with a null data pointer, which memcpy must not be given even
            // for a length of 0. The service then receives an empty string.
            if (length != 0) {
                std::memcpy(name, data, length);
            }
            // The name lives on this function's stack, so the pointer is valid only for the
            // duration of the call.
            return service_call(master, SVC_PI_CLIENT_SET_NAME, c, static_cast<const char*>(name));
        });
}

TARN_RESULT remote_update(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    return forward(env, context, header, request, capacity, SVC_PI_CLIENT_UPDATE);
}

TARN_RESULT remote_listen(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    return forward(env, context, header, request, capacity, SVC_PI_CLIENT_LISTEN);
}

TARN_RESULT remote_set_priority(TARN_ENV* env, void* context, std::uint32_t header,
                                std::uint8_t* request, std::uint32_t capacity)
{
    return forward(env, context, header, request, capacity, SVC_PI_CLIENT_SET_PRIORITY);
}

TARN_RESULT remote_set_pool_size(TARN_ENV* env, void* context, std::uint32_t header,
                                 std::uint8_t* request, std::uint32_t capacity)
{
    // Not forwarded, because the number has to be tested before the service sees it. The limit
    // itself is still accepted.
    return serve_client(env, context, header, request, capacity, 2,
                        [](TARN_ENV* master, TARN_PI_CLIENT* c, const std::uint32_t* values,
                           std::uint32_t*, std::uint32_t*) {
                            // The attach makes that many buffers of the image's size.
                            if (values[1] > TARN_PI_CLIENT_REMOTE_MAX_POOL) {
                                return TARN_E_INVALID_ARGUMENTS;
                            }
                            return service_call(master, SVC_PI_CLIENT_SET_POOL_SIZE, c, values[1]);
                        });
}

TARN_RESULT remote_stop_listen(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity)
{
    return forward(env, context, header, request, capacity, SVC_PI_CLIENT_STOP_LISTEN);
}

// ---------------------------------------------------------------------------------------------
// Explorers

TARN_RESULT remote_explorer_create(TARN_ENV* env, void* context, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity)
{
    // The request is the queue's id alone, so the values are of no use to the lambda. The explorer
    // is registered and counted just like a client.
    return serve_create(
        env, context, header, request, capacity, 1,
        [](TARN_ENV* master, const std::uint32_t*, TARN_SYNC_QUEUE* queue, void** out) {
            TARN_PI_EXPLORER* e = nullptr;
            TARN_RESULT result = service_call(master, SVC_PI_EXPLORER_CREATE, queue, &e);
            if (TARN_SUCCEEDED(result)) {
                // As with a client, the word is the object's own address, so that an entry in the
                // peer's queue can be matched to the explorer it came from.
                e->word = reinterpret_cast<std::uintptr_t>(e);
                // The buffer is allocated with the explorer, so a search needs no memory of its
                // own for the name. It has exactly the maximum number of bytes, with none added
                // for a terminator; find and status both depend on that size.
                e->remote_name =
                    static_cast<char*>(env_alloc_zeroed(master, TARN_PI_CLIENT_REMOTE_MAX_NAME));
                // serve_create does not call unmake after a failed make, so the explorer has to be
                // destroyed here. The pointer is cleared so that no destroyed object is handed
                // out.
                if (e->remote_name == nullptr) {
                    service_call(master, SVC_PI_EXPLORER_DESTROY, e);
                    e = nullptr;
                    result = TARN_E_NO_MEMORY;
                }
            }
            *out = e;
            return result;
        },
        [](TARN_ENV* master, void* object) {
            service_call(master, SVC_PI_EXPLORER_DESTROY, static_cast<TARN_PI_EXPLORER*>(object));
        });
}

// The search writes into the explorer's own buffers; the peer's wait on its queue tells when it
// has come back, and GET_STATUS then carries what it found.
TARN_RESULT remote_explorer_find(TARN_ENV* env, void* context, std::uint32_t header,
                                 std::uint8_t* request, std::uint32_t capacity)
{
    return serve<TARN_PI_EXPLORER>(
        env, context, header, request, capacity, 5, false, pidelivery_holds_explorer,
        [](TARN_ENV* master, TARN_PI_EXPLORER* e, const std::uint32_t* values, const std::uint8_t*,
           std::uint32_t, std::uint32_t*, std::uint32_t*) {
            // Without this buffer the search would have nowhere to put the name. An explorer from
            // remote_explorer_create has one, as creation fails otherwise.
            if (e->remote_name == nullptr) {
                return TARN_E_BAD_OBJECT;
            }
            // values[4] is the room the search may use for the name. A number above the buffer's
            // size would let it write past the end; the exact size is accepted.
            if (values[4] > TARN_PI_CLIENT_REMOTE_MAX_NAME) {
                return TARN_E_BUFFER_LIMIT;
            }
            // The three output pointers lead into the explorer because the search may finish after
            // this handler has returned, when locals and the request can no longer be written to.
            return service_call(master, SVC_PI_EXPLORER_FIND_OWNER, e, values[1], values[2],
                                values[3], values[4], e->remote_name, &e->remote_found[0],
                                &e->remote_found[1]);
        });
}

TARN_RESULT remote_explorer_status(TARN_ENV* env, void* context, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity)
{
    // The size is fixed: three u32 of four bytes at offsets 0, 4 and 8 make 12, and the name
    // buffer follows at offset 12. The peer always gets the full name area, however short the name
    // is.
    return serve_bytes<TARN_PI_EXPLORER>(
        env, context, header, request, capacity, 1, pidelivery_holds_explorer,
        [](const std::uint32_t*) { return TARN_PI_CLIENT_REMOTE_MAX_NAME + 12; },
        [](TARN_ENV* master, TARN_PI_EXPLORER* e, const std::uint32_t*, std::uint8_t* bytes) {
            // {result of the search, found offset, found size, the name}.
            std::uint32_t result = 0;
            // Two results are kept apart here. The outcome of the search is sent as the first
            // field, while got tells whether the status could be read at all and becomes the
            // result of the reply; if it is a failure, serve_bytes sends none of the fields.
            const TARN_RESULT got = service_call(master, SVC_PI_EXPLORER_GET_STATUS, e, &result);
            tarn::base::store_u32(bytes, result);
            tarn::base::store_u32(bytes + 4, e->remote_found[0]);
            tarn::base::store_u32(bytes + 8, e->remote_found[1]);
            // While a search is running it may still be writing the name, so the buffer is copied
            // only once searching is cleared. Until then the name area of the reply is left as it
            // was reserved.
            if (e->remote_name != nullptr && !e->searching) {
                std::memcpy(bytes + 12, e->remote_name, TARN_PI_CLIENT_REMOTE_MAX_NAME);
            }
            return got;
        });
}

TARN_RESULT remote_explorer_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity)
{
    return serve<TARN_PI_EXPLORER>(
        env, context, header, request, capacity, 1, false, pidelivery_holds_explorer,
        [env, context](TARN_ENV* master, TARN_PI_EXPLORER* e, const std::uint32_t*,
                       const std::uint8_t*, std::uint32_t, std::uint32_t*, std::uint32_t*) {
            const TARN_RESULT result = service_call(master, SVC_PI_EXPLORER_DESTROY, e);
            // Only a destroy that finished with TARN_S_OK releases the id and the place in the
            // count. With any other result both stay, and the id still names the explorer.
            if (result == TARN_S_OK) {
                forget_object(env, context, e);
            }
            return result;
        });
}

} // namespace

// The one function here with external linkage; the handlers are reached only through the table it
// records. The number of rows is taken from the array, so adding one needs no change here.
TARN_RESULT pidelivery_remote_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_PIDELIVERY, kRegistrations,
                                  std::size(kRegistrations));
}
