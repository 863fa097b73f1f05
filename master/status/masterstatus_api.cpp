// The exports of the master status module: the master's own copy of its status word, and the
// refresh of that copy from the RT executor environment.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "master/status/masterstatus_services.h"
#include "tarn/tarn_master.h"

extern "C" {

TARN_API TARN_RESULT TarnMasterGetStatus(TARN_HANDLE master, uint32_t* status, TARN_RESULT* result)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_MASTERSTATUS_GET,
                       status, result);
}

TARN_API TARN_RESULT TarnMasterRefreshStatus(TARN_HANDLE master, TARN_HANDLE queue)
{
    TARN_ENV* root = library_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // The queue stays pinned while the refresh is set up on it.
    const TarnHandlePinGuard pinned(root, queue, TARN_HANDLE_KIND_SYNC_QUEUE);
    if (TARN_FAILED(pinned.result())) {
        return pinned.result();
    }
    return handle_call(root, master, TARN_HANDLE_KIND_MASTER, SVC_MASTERSTATUS_REFRESH,
                       static_cast<TARN_SYNC_QUEUE*>(pinned.record()));
}

} // extern "C"
