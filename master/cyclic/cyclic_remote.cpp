// The request handlers through which remote clients of the IO-device server start and stop
// cyclic operation and ask for updates. They run on the SYS executor thread and call the master's
// own service under the master lock, as the exports do, since the master's heap and the
// start/stop checks are shared with the application's threads.
//
// A request is a peer's bytes: the server has checked the message's layout; a value the record
// lacks reads as 0, and a queue id is taken only as the record of a sync-queue handle of this
// master. A blocking start or stop cannot wait on the executor thread: it answers 0x8045 before
// anything changes, and remote clients use the asynchronous forms with a queue of their own.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "core/registrar/registrar.h"
#include "master/cyclic/cyclic.h"
#include "master/instance/master.h"
#include "runtime/iodev/iodev_message.h"
#include "runtime/iodev/iodev_reply.h"
#include "runtime/tasks/taskqueue_services.h"

#include <iterator>

namespace {

TARN_RESULT remote_start(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity);
TARN_RESULT remote_start_async(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_stop(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                        std::uint32_t capacity);
TARN_RESULT remote_stop_async(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_update(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity);
TARN_RESULT remote_update_inputs(TARN_ENV* env, void* context, std::uint32_t header,
                                 std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_update_outputs(TARN_ENV* env, void* context, std::uint32_t header,
                                  std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_update_cyclic(TARN_ENV* env, void* context, std::uint32_t header,
                                 std::uint8_t* request, std::uint32_t capacity);

constexpr TARN_MODULE_REGISTRATION kRemoteRegistrations[] = {
    registrar_remote<SVC_MASTER_IODEV_START_CYCLIC, remote_start>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_START_CYCLIC_ASYNC, remote_start_async>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_STOP_CYCLIC, remote_stop>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_STOP_CYCLIC_ASYNC, remote_stop_async>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_UPDATE_PI, remote_update>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_UPDATE_PI_INPUTS, remote_update_inputs>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_UPDATE_PI_OUTPUTS, remote_update_outputs>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_UPDATE_PI_CYCLIC, remote_update_cyclic>(TARN_ENV_KIND_SYS),
};

constexpr std::uint32_t kMaxValues = 3;

// The request's first values as u32, 0 for each one the record lacks or that is not four bytes.
TARN_RESULT read_values(const std::uint8_t* request, std::uint32_t capacity,
                        std::uint32_t (&values)[kMaxValues])
{
    TARN_IODEV_MESSAGE_VIEW view{};
    const TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    if (TARN_FAILED(result)) {
        return result;
    }
    for (std::uint32_t i = 0; i < kMaxValues; ++i) {
        if (TARN_FAILED(iodev_message_u32(&view, i, &values[i]))) {
            values[i] = 0;
        }
    }
    return TARN_S_OK;
}

// The sync queue of this master that the object id names: the record of one of its sync-queue
// handles, else 0x8047. The table holds other modules' objects as well, so the entry is used only
// once the registry has confirmed it.
TARN_RESULT queue_of(TARN_ENV* sys, TARN_ENV* master_env, std::uint32_t id, TARN_SYNC_QUEUE** queue)
{
    void* entry = nullptr;
    TARN_RESULT result = service_call(sys, SVC_IODEV_LOOKUP_OBJECT, id, &entry);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_HANDLE handle = 0;
    result =
        handle_find(library_root_env(), TARN_HANDLE_KIND_SYNC_QUEUE, entry, master_env, &handle);
    if (TARN_SUCCEEDED(result)) {
        *queue = static_cast<TARN_SYNC_QUEUE*>(entry);
    }
    return result;
}

// The frame of every handler: the checked values, run under the master lock, the result alone
// as the reply.
template <typename Run>
TARN_RESULT serve(TARN_ENV* sys, void* context, std::uint32_t header, const std::uint8_t* request,
                  std::uint32_t capacity, Run run)
{
    auto* master = static_cast<TARN_MASTER_DESCRIPTOR*>(context);
    if (master == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (capacity < TARN_IODEV_EMPTY_REPLY_SIZE) {
        return TARN_E_BUFFER_LIMIT;
    }
    std::uint32_t values[kMaxValues] = {};
    TARN_RESULT result = read_values(request, capacity, values);
    if (TARN_FAILED(result)) {
        return result;
    }
    {
        const TarnObjectLockGuard lock(library_root_env(), master->env);
        result = run(master->env, values);
    }
    return iodev_reply_u32(sys, header, result, nullptr, 0);
}

TARN_RESULT remote_start(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity)
{
    return serve(
        env, context, header, request, capacity, [](TARN_ENV* master, const std::uint32_t* values) {
            return service_call(master, SVC_MASTER_START_CYCLIC, values[0], values[1], values[2]);
        });
}

TARN_RESULT remote_start_async(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity)
{
    return serve(env, context, header, request, capacity,
                 [env](TARN_ENV* master, const std::uint32_t* values) {
                     TARN_SYNC_QUEUE* queue = nullptr;
                     const TARN_RESULT found = queue_of(env, master, values[2], &queue);
                     return TARN_FAILED(found) ? found
                                               : service_call(master, SVC_MASTER_START_CYCLIC_ASYNC,
                                                              values[0], values[1], queue);
                 });
}

TARN_RESULT remote_stop(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                        std::uint32_t capacity)
{
    return serve(env, context, header, request, capacity,
                 [](TARN_ENV* master, const std::uint32_t*) {
                     return service_call(master, SVC_MASTER_STOP_CYCLIC);
                 });
}

TARN_RESULT remote_stop_async(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity)
{
    return serve(env, context, header, request, capacity,
                 [env](TARN_ENV* master, const std::uint32_t* values) {
                     TARN_SYNC_QUEUE* queue = nullptr;
                     const TARN_RESULT found = queue_of(env, master, values[0], &queue);
                     return TARN_FAILED(found)
                                ? found
                                : service_call(master, SVC_MASTER_STOP_CYCLIC_ASYNC, queue);
                 });
}

TARN_RESULT remote_update(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    return serve(env, context, header, request, capacity,
                 [](TARN_ENV* master, const std::uint32_t*) {
                     return service_call(master, SVC_MASTER_UPDATE_PI);
                 });
}

TARN_RESULT remote_update_inputs(TARN_ENV* env, void* context, std::uint32_t header,
                                 std::uint8_t* request, std::uint32_t capacity)
{
    return serve(env, context, header, request, capacity,
                 [](TARN_ENV* master, const std::uint32_t*) {
                     return service_call(master, SVC_MASTER_UPDATE_PI_INPUTS);
                 });
}

TARN_RESULT remote_update_outputs(TARN_ENV* env, void* context, std::uint32_t header,
                                  std::uint8_t* request, std::uint32_t capacity)
{
    return serve(env, context, header, request, capacity,
                 [](TARN_ENV* master, const std::uint32_t*) {
                     return service_call(master, SVC_MASTER_UPDATE_PI_OUTPUTS);
                 });
}

TARN_RESULT remote_update_cyclic(TARN_ENV* env, void* context, std::uint32_t header,
                                 std::uint8_t* request, std::uint32_t capacity)
{
    return serve(env, context, header, request, capacity,
                 [](TARN_ENV* master, const std::uint32_t* values) {
                     return service_call(master, SVC_MASTER_UPDATE_PI_CYCLIC, values[0]);
                 });
}

} // namespace

TARN_RESULT cyclic_remote_register(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_MASTER, kRemoteRegistrations,
                                  std::size(kRemoteRegistrations));
}
