// The exports of cyclic operation: thin shells over the master's services, each with the master
// pinned and its lock held while the service runs; the asynchronous forms keep the sync queue
// pinned while the start or stop is set up on it.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "master/cyclic/cyclic_services.h"
#include "tarn/tarn_cyclic.h"

namespace {

// Runs the service with the queue of the sync-queue handle as its last argument.
template <typename Call> TARN_RESULT with_queue(TARN_HANDLE queue, Call call)
{
    TARN_ENV* root = library_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const TarnHandlePinGuard pinned(root, queue, TARN_HANDLE_KIND_SYNC_QUEUE);
    if (TARN_FAILED(pinned.result())) {
        return pinned.result();
    }
    return call(root, static_cast<TARN_SYNC_QUEUE*>(pinned.record()));
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnStartCyclicOperation(TARN_HANDLE master, uint32_t cycle_time_us,
                                              uint32_t reserved1, uint32_t reserved2)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_MASTER_START_CYCLIC,
                       cycle_time_us, reserved1, reserved2);
}

TARN_API TARN_RESULT TarnStartCyclicOperationAsync(TARN_HANDLE master, uint32_t cycle_time_us,
                                                   uint32_t flags, TARN_HANDLE sync_queue)
{
    return with_queue(sync_queue, [&](TARN_ENV* root, TARN_SYNC_QUEUE* queue) {
        return handle_call(root, master, TARN_HANDLE_KIND_MASTER, SVC_MASTER_START_CYCLIC_ASYNC,
                           cycle_time_us, flags, queue);
    });
}

TARN_API TARN_RESULT TarnStopCyclicOperation(TARN_HANDLE master)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_MASTER_STOP_CYCLIC);
}

TARN_API TARN_RESULT TarnStopCyclicOperationAsync(TARN_HANDLE master, TARN_HANDLE sync_queue)
{
    return with_queue(sync_queue, [&](TARN_ENV* root, TARN_SYNC_QUEUE* queue) {
        return handle_call(root, master, TARN_HANDLE_KIND_MASTER, SVC_MASTER_STOP_CYCLIC_ASYNC,
                           queue);
    });
}

TARN_API TARN_RESULT TarnIsMasterStarted(TARN_HANDLE master, uint8_t* started)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_MASTER_IS_STARTED,
                       started);
}

TARN_API TARN_RESULT TarnUpdateProcessImage(TARN_HANDLE master)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_MASTER_UPDATE_PI);
}

TARN_API TARN_RESULT TarnUpdateProcessImageCyclic(TARN_HANDLE master, uint32_t cyclic)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MASTER_UPDATE_PI_CYCLIC, cyclic);
}

TARN_API TARN_RESULT TarnUpdateProcessImageInputs(TARN_HANDLE master)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MASTER_UPDATE_PI_INPUTS);
}

TARN_API TARN_RESULT TarnUpdateProcessImageOutputs(TARN_HANDLE master)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MASTER_UPDATE_PI_OUTPUTS);
}

} // extern "C"
