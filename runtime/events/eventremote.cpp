// Event clients and providers for remote clients of the IO-device server: the request handlers of
// the SYS executor environment. Each reads the request's values, turns object ids into this
// master's clients, providers and sync queues, calls the local service in the master environment
// and replies with its result and values.
//
// A request comes from the network, so nothing of it is trusted: the values must be exactly the
// number a request has, each four bytes long, and an id must name an object of the kind the
// request wants: other modules keep objects of their own in the same table, so an id is taken for
// a client only when this master's state holds that client (and likewise for providers and
// queues). The handlers run on the SYS thread while exports run on the application's threads,
// so every local call is made under the master lock.
#include "core/handles/handles_services.h"
#include "core/registrar/registrar.h"
#include "runtime/events/eventhandler.h"
#include "runtime/iodev/iodev.h"
#include "runtime/iodev/iodev_message.h"
#include "runtime/iodev/iodev_objects.h"
#include "runtime/iodev/iodev_reply.h"
#include "tarn/tarn_result.h"

#include <cstdint>
#include <iterator>

namespace {

// All handlers are declared ahead of their definitions because the table below names them as
// template arguments. They share one signature, so a new handler needs a declaration here, a row
// in the table and a definition further down.
TARN_RESULT remote_set_capacity(TARN_ENV* env, void* context, std::uint32_t header,
                                std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_add_filter(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_attach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity);
TARN_RESULT remote_get_status(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_detach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity);
TARN_RESULT remote_detach_wait(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                           std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_create(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity);
TARN_RESULT remote_provider_create(TARN_ENV* env, void* context, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_provider_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_provider_generate(TARN_ENV* env, void* context, std::uint32_t header,
                                     std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_last_event(TARN_ENV* env, void* context, std::uint32_t header,
                                  std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_generate(TARN_ENV* env, void* context, std::uint32_t header,
                            std::uint8_t* request, std::uint32_t capacity);

// Each row ties a remote service to its handler for the SYS environment only. eventremote_record
// takes the row count with std::size, so a row can be added without changing a number elsewhere.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_remote<SVC_EVENTHANDLER_REMOTE_SET_CAPACITY, remote_set_capacity>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EVENTHANDLER_REMOTE_ADD_FILTER, remote_add_filter>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EVENTHANDLER_REMOTE_ATTACH, remote_attach>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EVENTHANDLER_REMOTE_GET_STATUS, remote_get_status>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EVENTHANDLER_REMOTE_DETACH, remote_detach>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EVENTHANDLER_REMOTE_DETACH_WAIT, remote_detach_wait>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EVENTHANDLER_REMOTE_DESTROY, remote_destroy>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EVENTHANDLER_REMOTE_CREATE, remote_create>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EVENTHANDLER_REMOTE_PROVIDER_CREATE, remote_provider_create>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EVENTHANDLER_REMOTE_PROVIDER_DESTROY, remote_provider_destroy>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EVENTHANDLER_REMOTE_PROVIDER_GENERATE, remote_provider_generate>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EVENTHANDLER_REMOTE_GET_LAST_EVENT, remote_get_last_event>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_EVENTHANDLER_REMOTE_GENERATE, remote_generate>(TARN_ENV_KIND_SYS),
};

// The most values a request or reply of these handlers carries.
constexpr std::uint32_t kMostValues = 5;

// The master environment and its state, from the SYS environment's state.
struct Master {
    // The environment whose lock the handlers take and in which they call the local services.
    TARN_ENV* env = nullptr;
    // The event handler's state within env, searched by holds_client and holds_provider. It is
    // never null once master_of has succeeded.
    TARN_EVENTHANDLER_STATE* state = nullptr;
};

// The context a handler receives is the SYS environment's state, which has no clients of its own
// to offer here but points at its master. Both fields of the result are written together at the
// end, so after an error they are as the caller left them.
TARN_RESULT master_of(void* context, Master* master)
{
    const auto* sys = static_cast<TARN_EVENTHANDLER_STATE*>(context);
    if (sys == nullptr || sys->master_env == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // The result of the lookup is not looked at. The pointer starts as null instead, so a lookup
    // that leaves it unset is caught by the test after the call.
    void* state = nullptr;
    service_call(sys->master_env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_EVENTHANDLER,
                 &state);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    master->env = sys->master_env;
    master->state = static_cast<TARN_EVENTHANDLER_STATE*>(state);
    return TARN_S_OK;
}

// The object the id names; the table's own error (0x8002 for an unknown id, 0x850C while the
// server does not run).
TARN_RESULT object_of(TARN_ENV* sys, std::uint32_t id, void** object)
{
    // Success only says that the id is known, not what kind of object it names. The pointer must
    // pass holds_client, holds_provider or iodev_is_master_queue before it is cast to a type and
    // used.
    return service_call(sys, SVC_IODEV_LOOKUP_OBJECT, id, object);
}

// Whether the master's state holds the object as a live client. Called under the master lock.
bool holds_client(const TARN_EVENTHANDLER_STATE* state, const void* object)
{
    // The search goes from the pool to the object, comparing addresses only. The object itself is
    // never read, since it may be of a foreign kind. A state without a client pool holds no
    // clients, so the loop ends at once.
    const TARN_ELEMENT_POOL* clients = state->client_pool;
    for (std::uint32_t n = 0; clients != nullptr && n < clients->count; ++n) {
        const TARN_ELEMENT_HEADER* header = clients->table[n];
        // The table points at element headers, while callers hold the address of the client behind
        // the header. The header size is added to compare like with like.
        const void* payload =
            reinterpret_cast<const std::uint8_t*>(header) + TARN_ELEMENT_HEADER_SIZE;
        if (payload == object) {
            // An element that was given back keeps its place in the table, so a matching address
            // is not enough: the free mark decides. No other entry can have the same address, so
            // the search ends here either way.
            return header->free == 0;
        }
    }
    return false;
}

// The counterpart of holds_client for providers, to be called under the master lock as well, since
// the list is walked. Providers have no free mark to check: being linked in the list is what makes
// one live. Again only addresses are compared.
bool holds_provider(const TARN_EVENTHANDLER_STATE* state, const void* object)
{
    for (const TARN_EVENT_PROVIDER* p = state->providers; p != nullptr; p = p->next) {
        if (p == object) {
            return true;
        }
    }
    return false;
}

// Reads count values, the first the id of an object that holds(master's state, object) must
// accept, and calls call(master, object, values, out, out count) under the master lock; then
// replies with its result and the reply values it wrote (none after an error).
template <typename Object, typename Holds, typename Call>
TARN_RESULT serve(TARN_ENV* env, void* context, std::uint32_t header, const std::uint8_t* request,
                  std::uint32_t capacity, std::uint32_t count, Holds holds, Call call)
{
    // Failures fall into two groups. Without a master or with a malformed request the handler
    // returns the error and writes no reply. From the id lookup on, errors are carried in the
    // reply and the handler returns what the reply call gives.
    Master master;
    TARN_RESULT result = master_of(context, &master);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The read is told only count, not the size of this array, so no caller may pass more than
    // kMostValues. Unused places stay zero.
    std::uint32_t values[kMostValues] = {};
    result = iodev_read_u32s(request, capacity, values, count);
    if (TARN_FAILED(result)) {
        return result;
    }
    void* object = nullptr;
    // The lookup is done before the master lock is taken. Whatever it finds is only a candidate
    // until holds has accepted it under the lock.
    result = object_of(env, values[0], &object);
    std::uint32_t out[kMostValues] = {};
    std::uint32_t out_count = 0;
    if (TARN_SUCCEEDED(result)) {
        // The test and the call share one hold of the lock, so no thread that respects the lock
        // can remove the object between them. The cast to Object happens only after holds has said
        // yes. The lock is released before the reply is written.
        const MasterLockScope lock(master.env);
        result = holds(master.state, object)
                     ? call(master.env, static_cast<Object*>(object), values, out, &out_count)
                     : TARN_E_BAD_OBJECT;
    }
    // A call may set its count before it knows whether the service succeeded, as remote_get_status
    // does with 2. Clearing it here keeps half-filled values out of the reply, so the calls need
    // no error branch of their own.
    if (TARN_FAILED(result)) {
        out_count = 0;
    }
    return iodev_reply_u32_in_place(env, header, capacity, result, out, out_count);
}

// Fixes the object type and its test together, so that a handler cannot pair a client call with
// the test for providers. In the call, values[0] is the id already resolved, and the handler's own
// values start at values[1].
template <typename Call>
TARN_RESULT serve_client(TARN_ENV* env, void* context, std::uint32_t header,
                         const std::uint8_t* request, std::uint32_t capacity, std::uint32_t count,
                         Call call)
{
    return serve<TARN_EVENT_CLIENT>(env, context, header, request, capacity, count, holds_client,
                                    call);
}

// As serve_client for providers, whose replies carry no values.
template <typename Call>
TARN_RESULT serve_provider(TARN_ENV* env, void* context, std::uint32_t header,
                           const std::uint8_t* request, std::uint32_t capacity, std::uint32_t count,
                           Call call)
{
    // The wrapper drops the two output parameters, so the count stays 0 and the reply holds the
    // result alone. Capturing call by reference is fine because serve runs the wrapper before it
    // returns.
    return serve<TARN_EVENT_PROVIDER>(
        env, context, header, request, capacity, count, holds_provider,
        [&call](TARN_ENV* master, TARN_EVENT_PROVIDER* provider, const std::uint32_t* values,
                std::uint32_t*, std::uint32_t*) { return call(master, provider, values); });
}

// The request is the client's id and the wanted capacity.
TARN_RESULT remote_set_capacity(TARN_ENV* env, void* context, std::uint32_t header,
                                std::uint8_t* request, std::uint32_t capacity)
{
    return serve_client(env, context, header, request, capacity, 2,
                        [](TARN_ENV* master, TARN_EVENT_CLIENT* client, const std::uint32_t* values,
                           std::uint32_t*, std::uint32_t*) {
                            // The attach makes that many delivery nodes under the master lock.
                            if (values[1] > TARN_EVENTHANDLER_REMOTE_MAX_CAPACITY) {
                                // A capacity above the limit is refused rather than cut down, and
                                // the local service is not called. The limit itself is still
                                // allowed, and smaller values, zero included, are left to the
                                // local service to judge.
                                return TARN_E_INVALID_ARGUMENTS;
                            }
                            return service_call(master, SVC_EVENTHANDLER_SET_CAPACITY, client,
                                                values[1]);
                        });
}

// Counts by walking the list, so the caller must hold the master lock. A client without filters
// gives 0.
std::uint32_t filter_count(const TARN_EVENT_CLIENT* client)
{
    std::uint32_t count = 0;
    for (const TARN_EVENT_FILTER* filter = client->filters; filter != nullptr;
         filter = filter->next) {
        ++count;
    }
    return count;
}

TARN_RESULT remote_add_filter(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity)
{
    return serve_client(env, context, header, request, capacity, 3,
                        [](TARN_ENV* master, TARN_EVENT_CLIENT* client, const std::uint32_t* values,
                           std::uint32_t*, std::uint32_t*) {
                            // The count is taken before the new filter is added, hence the test
                            // for equality too. With a limit of 4, a client with 3 filters gets
                            // its fourth, and the next request is refused. The limit also keeps
                            // remote requests from making this walk under the lock ever longer.
                            if (filter_count(client) >= TARN_EVENTHANDLER_REMOTE_MAX_FILTERS) {
                                return TARN_E_BUFFER_LIMIT;
                            }
                            return service_call(master, SVC_EVENTHANDLER_ADD_FILTER, client,
                                                values[1], values[2]);
                        });
}

// The request is the id alone, and the reply carries only the local service's result. Capacity and
// filters come in requests of their own.
TARN_RESULT remote_attach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    return serve_client(
        env, context, header, request, capacity, 1,
        [](TARN_ENV* master, TARN_EVENT_CLIENT* client, const std::uint32_t*, std::uint32_t*,
           std::uint32_t*) { return service_call(master, SVC_EVENTHANDLER_ATTACH, client); });
}

TARN_RESULT remote_get_status(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity)
{
    return serve_client(env, context, header, request, capacity, 1,
                        [](TARN_ENV* master, TARN_EVENT_CLIENT* client, const std::uint32_t*,
                           std::uint32_t* out, std::uint32_t* out_count) {
                            // The service writes this through a TARN_RESULT pointer, so it gets a
                            // variable of that type and is then copied into the reply's 32-bit
                            // values. The reply thus has the status first and the last result
                            // second, apart from the result of the request itself.
                            TARN_RESULT last = TARN_S_OK;
                            const TARN_RESULT result = service_call(
                                master, SVC_EVENTHANDLER_GET_STATUS, client, &out[0], &last);
                            out[1] = last;
                            *out_count = 2;
                            return result;
                        });
}

// Detaching leaves the client's id in the object table, so later requests can still name the
// client. Only remote_destroy takes the id away.
TARN_RESULT remote_detach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    return serve_client(
        env, context, header, request, capacity, 1,
        [](TARN_ENV* master, TARN_EVENT_CLIENT* client, const std::uint32_t*, std::uint32_t*,
           std::uint32_t*) { return service_call(master, SVC_EVENTHANDLER_DETACH, client); });
}

TARN_RESULT remote_detach_wait(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity)
{
    // Only a client with its creator's queue reaches the local service, which refuses it: one
    // without would have the SYS thread wait for a walk that has to pass the SYS thread.
    return serve_client(env, context, header, request, capacity, 1,
                        [](TARN_ENV* master, TARN_EVENT_CLIENT* client, const std::uint32_t*,
                           std::uint32_t*, std::uint32_t*) {
                            // A null parameter marks the client without its creator's queue. It is
                            // turned away here, before the local service could begin to wait.
                            return client->parameter == nullptr
                                       ? TARN_E_NOT_PERMITTED
                                       : service_call(master, SVC_EVENTHANDLER_DETACH_WAIT, client);
                        });
}

// Undoes remote_create in three steps: the client itself, its id, then its place in the count. If
// the local service refuses, the other two are skipped, so the id stays valid and the remote side
// can try again.
TARN_RESULT remote_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                           std::uint8_t* request, std::uint32_t capacity)
{
    return serve_client(
        env, context, header, request, capacity, 1,
        [env, context](TARN_ENV* master, TARN_EVENT_CLIENT* client, const std::uint32_t*,
                       std::uint32_t*, std::uint32_t*) {
            TARN_RESULT result = service_call(master, SVC_EVENTHANDLER_DESTROY_CLIENT, client);
            if (TARN_SUCCEEDED(result)) {
                // The client is gone by now, and its pointer serves only as the key to find the
                // table entry. A failure here becomes the reply's result, but the count still
                // drops, because the client no longer exists.
                result = service_call(env, SVC_IODEV_UNREGISTER_OBJECT, static_cast<void*>(client));
                auto* sys = static_cast<TARN_EVENTHANDLER_STATE*>(context);
                // Stops the count at zero. remote_create compares it with the limit, so a count
                // below zero would spoil that test.
                if (sys->remote_clients != 0) {
                    --sys->remote_clients;
                }
            }
            return result;
        });
}

// Does not go through serve, because the id in the request names a sync queue and the reply
// carries an id that did not exist before. After the request is read, each step runs only if the
// previous ones succeeded, so the first error is the one replied.
TARN_RESULT remote_create(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    Master master;
    TARN_RESULT result = master_of(context, &master);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t queue_id = 0;
    result = iodev_read_u32s(request, capacity, &queue_id, 1);
    if (TARN_FAILED(result)) {
        return result;
    }
    void* queue = nullptr;
    result = object_of(env, queue_id, &queue);
    // The registry takes its own lock, which is never entered inside a master's lock.
    if (TARN_SUCCEEDED(result) && !iodev_is_master_queue(master.env, queue)) {
        // An object of another kind and a queue that is not this master's get the same error. The
        // pointer may be cast to a queue only past this point.
        result = TARN_E_BAD_OBJECT;
    }
    auto* sys = static_cast<TARN_EVENTHANDLER_STATE*>(context);
    // The count lives in the SYS environment's state and is changed by handlers on the SYS thread,
    // so it is read without the master lock. Testing before the creation means a refused request
    // leaves nothing to undo.
    if (TARN_SUCCEEDED(result) && sys->remote_clients >= TARN_EVENTHANDLER_REMOTE_MAX_CLIENTS) {
        result = TARN_E_BUFFER_LIMIT;
    }
    std::uint32_t id = 0;
    if (TARN_SUCCEEDED(result)) {
        // Held over creation, registration and a possible undo, so no other thread taking the lock
        // meets a client that is about to be withdrawn.
        const MasterLockScope lock(master.env);
        TARN_EVENT_CLIENT* client = nullptr;
        result = service_call(master.env, SVC_EVENTHANDLER_CREATE_HANDLE,
                              static_cast<TARN_SYNC_QUEUE*>(queue), &client);
        if (TARN_SUCCEEDED(result)) {
            // The client belongs to the master environment, but its id is registered through the
            // SYS environment, where object_of looks ids up.
            result = service_call(env, SVC_IODEV_REGISTER_OBJECT, static_cast<void*>(client), &id);
            if (TARN_FAILED(result)) {
                // Without an id the remote side could never name the client to destroy it, so it
                // is destroyed at once. The result of that call is ignored to keep the
                // registration's error for the reply.
                service_call(master.env, SVC_EVENTHANDLER_DESTROY_CLIENT, client);
            } else {
                ++sys->remote_clients;
            }
        }
    }
    return iodev_reply_u32_in_place(env, header, capacity, result, &id,
                                    TARN_SUCCEEDED(result) ? 1 : 0);
}

// Follows the pattern of remote_create, but a provider depends on no other object, so there is no
// id to look up and no kind to check.
TARN_RESULT remote_provider_create(TARN_ENV* env, void* context, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity)
{
    Master master;
    TARN_RESULT result = master_of(context, &master);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The request must be empty. Reading zero values still checks that, so a request with values
    // is refused before anything is created.
    result = iodev_read_u32s(request, capacity, nullptr, 0);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The place in the reply differs from the order of filling: out[1] is set by the local service
    // during creation, out[0] afterwards by the registration, which yields the object id.
    std::uint32_t out[2] = {};
    auto* sys = static_cast<TARN_EVENTHANDLER_STATE*>(context);
    // Providers have a count and a limit of their own, so reaching one limit does not block the
    // creation of clients, nor the other way round.
    if (sys->remote_providers >= TARN_EVENTHANDLER_REMOTE_MAX_PROVIDERS) {
        result = TARN_E_BUFFER_LIMIT;
    } else {
        const MasterLockScope lock(master.env);
        TARN_EVENT_PROVIDER* provider = nullptr;
        result = service_call(master.env, SVC_EVENTHANDLER_PROVIDER_CREATE, &provider, &out[1]);
        if (TARN_SUCCEEDED(result)) {
            result =
                service_call(env, SVC_IODEV_REGISTER_OBJECT, static_cast<void*>(provider), &out[0]);
            if (TARN_FAILED(result)) {
                // As for clients, a provider that got no id is destroyed again, and the
                // registration's error is what the reply reports.
                service_call(master.env, SVC_EVENTHANDLER_PROVIDER_DESTROY, provider);
            } else {
                ++sys->remote_providers;
            }
        }
    }
    return iodev_reply_u32_in_place(env, header, capacity, result, out,
                                    TARN_SUCCEEDED(result) ? 2 : 0);
}

// Same order as remote_destroy: the id and the count are touched only once the local service has
// destroyed the provider, so a refused request changes neither.
TARN_RESULT remote_provider_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity)
{
    return serve_provider(
        env, context, header, request, capacity, 1,
        [env, context](TARN_ENV* master, TARN_EVENT_PROVIDER* provider, const std::uint32_t*) {
            TARN_RESULT result = service_call(master, SVC_EVENTHANDLER_PROVIDER_DESTROY, provider);
            if (TARN_SUCCEEDED(result)) {
                result =
                    service_call(env, SVC_IODEV_UNREGISTER_OBJECT, static_cast<void*>(provider));
                auto* sys = static_cast<TARN_EVENTHANDLER_STATE*>(context);
                if (sys->remote_providers != 0) {
                    --sys->remote_providers;
                }
            }
            return result;
        });
}

// The longest request here: the provider's id and four values passed on unchanged. It is the one
// that needs kMostValues to be 5, so a longer request would have to raise that constant.
TARN_RESULT remote_provider_generate(TARN_ENV* env, void* context, std::uint32_t header,
                                     std::uint8_t* request, std::uint32_t capacity)
{
    return serve_provider(
        env, context, header, request, capacity, 5,
        [](TARN_ENV* master, TARN_EVENT_PROVIDER* provider, const std::uint32_t* values) {
            return service_call(master, SVC_EVENTHANDLER_PROVIDER_GENERATE, provider, values[1],
                                values[2], values[3], values[4]);
        });
}

TARN_RESULT remote_get_last_event(TARN_ENV* env, void* context, std::uint32_t header,
                                  std::uint8_t* request, std::uint32_t capacity)
{
    return serve_client(env, context, header, request, capacity, 1,
                        [](TARN_ENV* master, TARN_EVENT_CLIENT* client, const std::uint32_t*,
                           std::uint32_t* out, std::uint32_t* out_count) {
                            // Starts zeroed, so the copies below read defined values even if the
                            // service fails without writing. The fields are copied one by one,
                            // which fixes the reply's order as code, p1, p2, p3 whatever the
                            // layout of TARN_EVENT.
                            TARN_EVENT event{};
                            const TARN_RESULT result = service_call(
                                master, SVC_EVENTHANDLER_GET_LAST_EVENT, client, &event);
                            out[0] = event.code;
                            out[1] = event.p1;
                            out[2] = event.p2;
                            out[3] = event.p3;
                            *out_count = 4;
                            return result;
                        });
}

// No object is named, so serve does not fit: all four values, the first included, go to the local
// service. The reply has no values.
TARN_RESULT remote_generate(TARN_ENV* env, void* context, std::uint32_t header,
                            std::uint8_t* request, std::uint32_t capacity)
{
    Master master;
    TARN_RESULT result = master_of(context, &master);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t values[4] = {};
    result = iodev_read_u32s(request, capacity, values, 4);
    if (TARN_FAILED(result)) {
        return result;
    }
    {
        // The inner block ends the lock's scope, so the lock is released before the reply is
        // written.
        const MasterLockScope lock(master.env);
        result = service_call(master.env, SVC_EVENTHANDLER_GENERATE, values[0], values[1],
                              values[2], values[3]);
    }
    return iodev_reply_u32_in_place(env, header, capacity, result, nullptr, 0);
}

} // namespace

// The one function of this code visible outside. It records the table under the event handler's
// own module id, in line with master_of, which takes the context as that module's state.
TARN_RESULT eventremote_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_EVENTHANDLER, kRegistrations,
                                  std::size(kRegistrations));
}
