// The configurator's request handlers for remote clients of the IO-device server, and the small
// record of the SYS executor environment that serves them.
//
// A request is a peer's bytes: the server has checked the message's layout, and every value is
// checked here before it is used. Object ids name entries of the server's object table, which
// other modules fill as well (a remote sync queue is a queue pointer there), so nothing that an
// id yields is dereferenced before the registry has confirmed it: a configurator's entry is its
// API handle, resolved with its kind and master on every call; a queue is taken only as the
// record of a sync-queue handle of this master.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/configurator/configurator.h"
#include "runtime/iodev/iodev_message.h"
#include "runtime/iodev/iodev_reply.h"
#include "runtime/tasks/taskqueue_services.h"
#include "tarn/tarn_result.h"

#include <cstdint>
#include <iterator>

namespace {

TARN_RESULT remote_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                           std::uint32_t class_mask, std::uint32_t key);
TARN_RESULT remote_on_executor_env_destroyed(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT remote_create(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity);
TARN_RESULT remote_attach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity);
TARN_RESULT remote_load_eni(TARN_ENV* env, void* context, std::uint32_t header,
                            std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_status(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_detach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity);
TARN_RESULT remote_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                           std::uint8_t* request, std::uint32_t capacity);

constexpr TARN_MODULE_REGISTRATION kRemoteRegistrations[] = {
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, remote_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EXECUTOR_ON_ENV_DESTROYED, remote_on_executor_env_destroyed>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_CONFIGURATOR_REMOTE_CREATE, remote_create>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_CONFIGURATOR_REMOTE_ATTACH, remote_attach>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_CONFIGURATOR_REMOTE_LOAD_ENI, remote_load_eni>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_CONFIGURATOR_REMOTE_GET_STATUS, remote_get_status>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_CONFIGURATOR_REMOTE_DETACH, remote_detach>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_CONFIGURATOR_REMOTE_DESTROY, remote_destroy>(TARN_ENV_KIND_SYS),
};

// An object made for a remote client, and the bytes its load has taken since its last attach.
struct RemoteObject {
    TARN_HANDLE handle; // 0: a free entry
    std::uint64_t loaded;
};

// The module's record in a SYS executor environment.
struct RemoteRecord {
    TARN_ENV* master_env;
    TARN_ENV* env; // the SYS environment it was made in
    RemoteObject objects[TARN_CONFIGURATOR_REMOTE_MAX_OBJECTS];
};

RemoteObject* remote_object(RemoteRecord* record, TARN_HANDLE handle)
{
    for (RemoteObject& entry : record->objects) {
        if (entry.handle == handle) {
            return &entry;
        }
    }
    return nullptr;
}

// The create's reply: result, 1, two offsets, the id.
constexpr std::uint32_t kCreateReplySize = 20;

RemoteRecord* record_of(void* context)
{
    return static_cast<RemoteRecord*>(context);
}

TARN_ENV* root_env()
{
    TARN_ENV* root = nullptr;
    library_get_default_env(&root);
    return root;
}

// The checked request and its first value, the object id that every request starts with.
TARN_RESULT read_request(const std::uint8_t* request, std::uint32_t capacity,
                         TARN_IODEV_MESSAGE_VIEW* view, std::uint32_t* id)
{
    const TARN_RESULT result = iodev_message_parse(request, capacity, view);
    return TARN_FAILED(result) ? result : iodev_message_u32(view, 0, id);
}

void* entry_of(TARN_HANDLE handle)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
}

// Runs the master's service on the object of the handle as its export does: pinned, under the
// master lock; a handle of another master is no object of this one.
template <std::uint32_t Id, typename... Args>
TARN_RESULT object_call(const RemoteRecord* record, TARN_HANDLE handle,
                        Service<Id, TARN_CONFIGURATOR*, Args...> service,
                        std::type_identity_t<Args>... args)
{
    return handle_call_pinned(
        root_env(), handle, TARN_HANDLE_KIND_CONFIGURATOR, [&](TARN_ENV* env, void* object) {
            if (env != record->master_env) {
                return TARN_RESULT{TARN_E_BAD_OBJECT};
            }
            return service_call(env, service, static_cast<TARN_CONFIGURATOR*>(object), args...);
        });
}

// The handle of the sync queue the id names: the handle of kind 2 of this master whose record is
// the table's entry, 0x8047 when there is none.
TARN_RESULT queue_handle_of(TARN_ENV* sys, const RemoteRecord* record, std::uint32_t id,
                            TARN_HANDLE* handle)
{
    void* queue = nullptr;
    const TARN_RESULT result = service_call(sys, SVC_IODEV_LOOKUP_OBJECT, id, &queue);
    return TARN_FAILED(result) ? result
                               : handle_find(root_env(), TARN_HANDLE_KIND_SYNC_QUEUE, queue,
                                             record->master_env, handle);
}

// ---------------------------------------------------------------------------------------------
// The SYS record

TARN_RESULT remote_on_executor_env_created(TARN_ENV*, void* context, TARN_ENV* executor,
                                           std::uint32_t class_mask, std::uint32_t)
{
    auto* master = static_cast<TARN_CONFIGURATOR_CONTEXT*>(context);
    if ((class_mask & TARN_EXECUTOR_SYS) == 0 || master == nullptr || executor == nullptr) {
        return TARN_S_OK;
    }
    auto* record = static_cast<RemoteRecord*>(env_alloc_zeroed(executor, sizeof(RemoteRecord)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    record->master_env = master->env;
    record->env = executor;
    const TARN_RESULT result =
        service_call(executor, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_CONFIGURATOR,
                     static_cast<TARN_MODULE_CONTEXT>(record));
    if (TARN_FAILED(result)) {
        env_free(executor, record);
    }
    return result;
}

TARN_RESULT remote_on_executor_env_destroyed(TARN_ENV* env, void* context, TARN_ENV*)
{
    RemoteRecord* record = record_of(context);
    if (record != nullptr && record->env == env) {
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_CONFIGURATOR,
                     static_cast<TARN_MODULE_CONTEXT>(nullptr));
        env_free(env, record);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Request handlers

TARN_RESULT remote_create(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    RemoteRecord* record = record_of(context);
    if (record == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // Refused before anything is made: an object whose id cannot reach its client is lost.
    if (capacity < kCreateReplySize) {
        return TARN_E_BUFFER_LIMIT;
    }
    RemoteObject* slot = remote_object(record, 0);
    if (slot == nullptr) {
        const std::uint32_t none = 0;
        return iodev_reply_u32(env, header, TARN_E_BUFFER_LIMIT, &none, 1);
    }
    TARN_IODEV_MESSAGE_VIEW view{};
    std::uint32_t queue_id = 0;
    TARN_RESULT result = read_request(request, capacity, &view, &queue_id);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The registry is reached outside the master lock, as the exports reach it.
    TARN_HANDLE queue = 0;
    result = queue_handle_of(env, record, queue_id, &queue);
    TARN_HANDLE object = 0;
    if (TARN_SUCCEEDED(result)) {
        TARN_ENV* root = root_env();
        const TarnObjectLockGuard lock(root, record->master_env);
        result = service_call(record->master_env, SVC_CONFIGURATOR_CREATE, queue, &object);
    }
    std::uint32_t id = 0;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_IODEV_REGISTER_OBJECT, entry_of(object), &id);
        if (TARN_FAILED(result)) {
            object_call(record, object, SVC_CONFIGURATOR_DESTROY);
            id = 0;
        } else {
            *slot = RemoteObject{object, 0};
        }
    }
    return iodev_reply_u32(env, header, result, &id, 1);
}

// The frame of the requests on an object: the id, the further values that read takes from the
// checked request (a malformed one is the error reply's), then run on the object's handle, whose
// result heads the reply with the count values run wrote.
template <typename Read, typename Run>
TARN_RESULT serve_object(TARN_ENV* env, void* context, std::uint32_t header,
                         const std::uint8_t* request, std::uint32_t capacity, std::uint32_t count,
                         Read read, Run run)
{
    RemoteRecord* record = record_of(context);
    if (record == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // Refused before anything runs: a status read clears the portion-done bit, which a client
    // that gets no reply would never see.
    if (capacity < 8 + 4 * (count + 1) + 4 * count) {
        return TARN_E_BUFFER_LIMIT;
    }
    TARN_IODEV_MESSAGE_VIEW view{};
    std::uint32_t id = 0;
    TARN_RESULT result = read_request(request, capacity, &view, &id);
    if (TARN_SUCCEEDED(result)) {
        result = read(view);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_HANDLE object = 0;
    std::uint32_t values[2] = {0, 0};
    // An entry of another module is a pointer whose value no handle of this kind and master
    // holds, or at worst one that does: the registry decides either way.
    result = iodev_object_handle(env, id, &object);
    if (TARN_SUCCEEDED(result)) {
        result = run(record, object, values);
    }
    return iodev_reply_u32(env, header, result, values, count);
}

TARN_RESULT no_more_values(const TARN_IODEV_MESSAGE_VIEW&)
{
    return TARN_S_OK;
}

TARN_RESULT remote_attach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    std::uint32_t flags = 0;
    return serve_object(
        env, context, header, request, capacity, 0,
        [&](const TARN_IODEV_MESSAGE_VIEW& view) {
            return view.count > 1 ? iodev_message_u32(&view, 1, &flags) : TARN_RESULT{TARN_S_OK};
        },
        [&](RemoteRecord* record, TARN_HANDLE object, std::uint32_t*) {
            const TARN_RESULT result = object_call(record, object, SVC_CONFIGURATOR_ATTACH, flags);
            if (RemoteObject* entry = remote_object(record, object);
                entry != nullptr && TARN_SUCCEEDED(result)) {
                entry->loaded = 0; // a new load
            }
            return result;
        });
}

TARN_RESULT remote_load_eni(TARN_ENV* env, void* context, std::uint32_t header,
                            std::uint8_t* request, std::uint32_t capacity)
{
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    return serve_object(
        env, context, header, request, capacity, 0,
        [&](const TARN_IODEV_MESSAGE_VIEW& view) {
            const TARN_RESULT result = view.count > 1
                                           ? iodev_message_value(&view, 1, &data, &length)
                                           : TARN_RESULT{TARN_S_OK};
            if (length == 0) {
                data = nullptr; // an empty portion is no data, which the service refuses
            }
            return result;
        },
        [&](RemoteRecord* record, TARN_HANDLE object, std::uint32_t*) {
            // Only objects made for remote clients are loaded by them, each within its bound.
            RemoteObject* entry = remote_object(record, object);
            if (entry == nullptr) {
                return TARN_RESULT{TARN_E_BAD_OBJECT};
            }
            if (length > TARN_CONFIGURATOR_REMOTE_MAX_ENI_BYTES - entry->loaded) {
                return TARN_RESULT{TARN_E_BUFFER_LIMIT};
            }
            const TARN_RESULT result = object_call(record, object, SVC_CONFIGURATOR_LOAD_ENI,
                                                   reinterpret_cast<const char*>(data), length);
            if (TARN_SUCCEEDED(result)) {
                entry->loaded += length;
            }
            return result;
        });
}

TARN_RESULT remote_get_status(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity)
{
    return serve_object(env, context, header, request, capacity, 2, no_more_values,
                        [](RemoteRecord* record, TARN_HANDLE object, std::uint32_t* values) {
                            TARN_RESULT last = TARN_S_OK;
                            const TARN_RESULT result = object_call(
                                record, object, SVC_CONFIGURATOR_GET_STATUS, &values[0], &last);
                            values[1] = last;
                            return result;
                        });
}

TARN_RESULT remote_detach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    return serve_object(env, context, header, request, capacity, 0, no_more_values,
                        [](RemoteRecord* record, TARN_HANDLE object, std::uint32_t*) {
                            return object_call(record, object, SVC_CONFIGURATOR_DETACH);
                        });
}

TARN_RESULT remote_destroy(TARN_ENV* env, void* context, std::uint32_t header,
                           std::uint8_t* request, std::uint32_t capacity)
{
    return serve_object(
        env, context, header, request, capacity, 0, no_more_values,
        [env](RemoteRecord* record, TARN_HANDLE object, std::uint32_t*) {
            TARN_RESULT result = object_call(record, object, SVC_CONFIGURATOR_DESTROY);
            if (RemoteObject* entry = remote_object(record, object);
                entry != nullptr && (TARN_SUCCEEDED(result) || result == TARN_S_PENDING)) {
                *entry = RemoteObject{};
            }
            // An object whose end is still to come keeps its id until its queue reports it.
            if (result == TARN_S_PENDING) {
                service_call(env, SVC_IODEV_MARK_OBJECT, entry_of(object));
            } else if (TARN_SUCCEEDED(result)) {
                result = service_call(env, SVC_IODEV_UNREGISTER_OBJECT, entry_of(object));
            }
            return result;
        });
}

} // namespace

TARN_RESULT configurator_record_remote(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_CONFIGURATOR, kRemoteRegistrations,
                                  std::size(kRemoteRegistrations));
}
