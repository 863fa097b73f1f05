// The exports of the master's connection (tarn/tarn_connection.h): each pins the master's handle,
// takes the master lock and calls one service of the master environment.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "master/connection/connection_services.h"
#include "master/instance/master.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_connection.h"
#include "transport/router/router_services.h"

namespace {

// Applies to one connect only: every call of connect_on_private_queue creates a fresh queue with
// this capacity, so parallel connects don't share it.
constexpr std::uint32_t kConnectQueueCapacity = 50;

// Args is deduced from the service constant alone, because std::type_identity_t keeps the call's
// arguments out of deduction. They convert to the service's declared types instead, so passing
// nullptr or a narrower integer can't cause a deduction conflict.
template <std::uint32_t Id, typename... Args>
TARN_RESULT master_call(TARN_HANDLE master, Service<Id, Args...> service,
                        std::type_identity_t<Args>... args)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, service, args...);
}

// The connect runs its attaches on a queue of its own in the calling thread: the master's
// message queue stays free for whatever else the master posts there meanwhile.
TARN_RESULT connect_on_private_queue(TARN_ENV* env, std::uint32_t mode, const char16_t* adapter,
                                     const char16_t* second)
{
    // The descriptor serves only as a check that env belongs to a master. It comes before the
    // queue is created, so this early return has nothing to release.
    TARN_MASTER_DESCRIPTOR* descriptor = master_descriptor(env);
    if (descriptor == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    TARN_SYNC_QUEUE* queue = nullptr;
    TARN_RESULT result = service_call(env, SVC_SYNCQUEUE_CREATE, kConnectQueueCapacity, &queue);
    // At this point the thread's redirect queue is still untouched, so a failed create can return
    // without undoing anything.
    if (TARN_FAILED(result)) {
        return result;
    }
    // The queue is the calling thread's redirect queue for the connect: the connect finds it
    // there, so connects of other threads keep theirs.
    TARN_SYNC_QUEUE* previous = nullptr;
    // previous keeps what the thread had before, so that the second swap can put it back.
    service_call(env, SVC_TASK_SWAP_SYNCQUEUE, queue, &previous);
    // The result is held rather than returned at once, because the release and the swap back must
    // run after a failed connect too.
    result = service_call(env, SVC_MASTER_CONNECT, mode, adapter, second);
    service_call(env, SVC_SYNCQUEUE_RELEASE, queue);
    TARN_SYNC_QUEUE* ours = nullptr;
    // Without this swap, later work of the calling thread would still find the connect's queue as
    // its redirect queue.
    service_call(env, SVC_TASK_SWAP_SYNCQUEUE, previous, &ours);
    return result;
}

// An application's sync queue stays pinned while the attach or detach is set up on it.
template <typename Char, auto Service>
TARN_RESULT with_queue(TARN_HANDLE master, const Char* adapter, TARN_HANDLE queue)
{
    TARN_ENV* root = library_root_env();
    // Checked here because the pin guard below uses the root environment before handle_call gets
    // it.
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // The guard must be a named local: it then lives until handle_call has returned, while a
    // temporary would drop the pin at the end of its own statement.
    const TarnHandlePinGuard pinned(root, queue, TARN_HANDLE_KIND_SYNC_QUEUE);
    // A queue handle that can't be pinned ends the call before the master's handle is used.
    if (TARN_FAILED(pinned.result())) {
        return pinned.result();
    }
    return handle_call(root, master, TARN_HANDLE_KIND_MASTER, Service, adapter, queue);
}

} // namespace

extern "C" {

// The last parameter is unnamed and has no effect on the connect.
TARN_API TARN_RESULT TarnConnectMaster(TARN_HANDLE master, uint32_t mode, const char16_t* adapter,
                                       const char16_t* second_adapter, uint32_t)
{
    // The pinned form hands the environment to a lambda, which the connect needs because it makes
    // several service calls on it; master_call can make just one.
    return handle_call_pinned(
        library_root_env(), master, TARN_HANDLE_KIND_MASTER, [&](TARN_ENV* env, void*) {
            return connect_on_private_queue(env, mode, adapter, second_adapter);
        });
}

TARN_API TARN_RESULT TarnDisconnectMaster(TARN_HANDLE master)
{
    return master_call(master, SVC_MASTER_DISCONNECT);
}

TARN_API TARN_RESULT TarnAttachMaster(TARN_HANDLE master, const char* adapter, TARN_HANDLE queue)
{
    // Both template arguments are spelled out because the service can't be deduced from the call.
    // The character type has to match the service's text parameter: char here, char16_t in the W
    // variants.
    return with_queue<char, SVC_MASTER_ATTACH_API>(master, adapter, queue);
}

TARN_API TARN_RESULT TarnAttachMasterW(TARN_HANDLE master, const char16_t* adapter,
                                       TARN_HANDLE queue)
{
    return with_queue<char16_t, SVC_MASTER_ATTACH_W>(master, adapter, queue);
}

TARN_API TARN_RESULT TarnDetachMaster(TARN_HANDLE master, const char* adapter, TARN_HANDLE queue)
{
    return with_queue<char, SVC_MASTER_DETACH_API>(master, adapter, queue);
}

TARN_API TARN_RESULT TarnDetachMasterW(TARN_HANDLE master, const char16_t* adapter,
                                       TARN_HANDLE queue)
{
    return with_queue<char16_t, SVC_MASTER_DETACH_W>(master, adapter, queue);
}

TARN_API TARN_RESULT TarnMasterGetAdapters(TARN_HANDLE master, char* buffer, uint32_t* size,
                                           uint32_t* count)
{
    return master_call(master, SVC_MASTER_GET_ADAPTERS, buffer, size, count);
}

TARN_API TARN_RESULT TarnMasterGetAdaptersW(TARN_HANDLE master, char16_t* buffer, uint32_t* size,
                                            uint32_t* count)
{
    return master_call(master, SVC_MASTER_GET_ADAPTERS_W, buffer, size, count);
}

TARN_API TARN_RESULT TarnMasterGetCRC(TARN_HANDLE master, char* buffer, uint32_t* size)
{
    return master_call(master, SVC_MASTER_GET_CRC, buffer, size);
}

TARN_API TARN_RESULT TarnMasterAbout(TARN_HANDLE master, char* buffer, uint32_t* size)
{
    return master_call(master, SVC_MASTER_ABOUT, buffer, size);
}

// The length is 16 bits wide here, unlike the 32-bit sizes above. A pointer to the wrong width
// doesn't convert to the service's parameter type and fails to compile.
TARN_API TARN_RESULT TarnGetMasterFolderName(TARN_HANDLE master, char* buffer, uint16_t* length)
{
    return master_call(master, SVC_MASTER_GET_FOLDER_NAME, buffer, length);
}

TARN_API TARN_RESULT TarnGetMasterFolderShareName(TARN_HANDLE master, char* buffer,
                                                  uint16_t* length)
{
    return master_call(master, SVC_MASTER_GET_FOLDER_SHARE_NAME, buffer, length);
}

// The value is passed on in nanoseconds without scaling or a range check here, so a 1 ms cycle is
// given as 1000000.
TARN_API TARN_RESULT TarnSetExternalCycleTime(TARN_HANDLE master, uint64_t cycle_time_ns)
{
    return master_call(master, SVC_MASTER_SET_EXTERNAL_CYCLE_TIME, cycle_time_ns);
}

TARN_API TARN_RESULT TarnMasterProcessIncomingFrames(TARN_HANDLE master)
{
    // The request goes out through service_broadcast, which takes the environment directly, so
    // master_call doesn't fit. The broadcast's result becomes the caller's result.
    return handle_call_pinned(
        library_root_env(), master, TARN_HANDLE_KIND_MASTER,
        [](TARN_ENV* env, void*) { return service_broadcast(env, SVC_ROUTER_PROCESS_INCOMING); });
}

} // extern "C"
