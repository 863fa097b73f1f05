// The export of the auto-recovery module: a thin shell over its service in the master's
// environment.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "master/autorecovery/autorecovery.h"
#include "tarn/tarn_recovery.h"

extern "C" {

TARN_API TARN_RESULT TarnSetAutoRecoveryTimeout(TARN_HANDLE master, uint32_t timeout_ms)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_AUTORECOVERY_SET_TIMEOUT, timeout_ms);
}

} // extern "C"
