// The exports of the sync objects: wait events through the root environment, cycle sync objects
// through the handle helpers in their master's environment.
#include "core/handles/handles.h"
#include "master/creator/creator.h"
#include "master/sync/syncobj.h"
#include "tarn/tarn_syncobj.h"

extern "C" {

// Thin exports over the sync-object services. The wait-event calls go to the library's root
// environment, which creating an event brings up first if need be; waiting and destroying just
// look it up and fail with a bad-context result when there is none. The cycle-sync calls pass the
// API handle to the handle helpers with the kind it must have: a master for create and destroy,
// the sync object itself for wait and reset.
TARN_API TARN_WAIT_EVENT_HANDLE TarnCreateEvent(void)
{
    const TARN_RESULT started = library_init_once(nullptr);
    // A library that is already up reports this code, so it is the one failure that lets the
    // creation go on.
    if (TARN_FAILED(started) && started != TARN_E_ALREADY_INITIALIZED) {
        return nullptr;
    }
    TARN_ENV* root = library_root_env();
    if (root == nullptr) {
        return nullptr;
    }
    TARN_WAIT_EVENT* event = nullptr;
    const TARN_RESULT result = service_call_upward(root, SVC_SYNC_CREATE_EVENT, &event);
    return TARN_SUCCEEDED(result) ? event : nullptr;
}

TARN_API TARN_RESULT TarnDestroyEvent(TARN_WAIT_EVENT_HANDLE event)
{
    TARN_ENV* root = library_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return service_call(root, SVC_SYNC_DESTROY_EVENT, event);
}

TARN_API TARN_RESULT TarnWaitEvent(TARN_WAIT_EVENT_HANDLE event, uint32_t timeout_ms)
{
    TARN_ENV* root = library_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // 0 stands for no limit here and becomes all ones, while 250 goes on as 250 ms.
    return service_call(root, SVC_SYNC_WAIT_EVENT, event,
                        timeout_ms == 0 ? 0xFFFFFFFFu : timeout_ms);
}

TARN_API TARN_RESULT TarnSyncCreate(TARN_HANDLE master, uint32_t reserved, TARN_HANDLE* sync)
{
    // Checked before the service runs, so that no object is made whose handle could not be handed
    // back.
    if (sync == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return handle_call_pinned(
        library_root_env(), master, TARN_HANDLE_KIND_MASTER, [&](TARN_ENV* env, void*) {
            TARN_CYCLE_SYNC* made = nullptr;
            const TARN_RESULT result = service_call(env, SVC_SYNC_CREATE, reserved, &made);
            if (TARN_SUCCEEDED(result)) {
                *sync = made->handle;
            }
            return result;
        });
}

TARN_API TARN_RESULT TarnSyncDestroy(TARN_HANDLE master, TARN_HANDLE sync)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_SYNC_DESTROY, sync);
}

TARN_API TARN_RESULT TarnSyncReset(TARN_HANDLE sync)
{
    return handle_call_record(library_root_env(), sync, TARN_HANDLE_KIND_SYNC_OBJECT,
                              SVC_SYNC_RESET);
}

TARN_API TARN_RESULT TarnSyncWait(TARN_HANDLE sync, uint64_t timeout_ns)
{
    return handle_call_record(library_root_env(), sync, TARN_HANDLE_KIND_SYNC_OBJECT, SVC_SYNC_WAIT,
                              timeout_ns);
}

} // extern "C"
