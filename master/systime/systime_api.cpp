// The export of the system-time module: the master time as the application sees it.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "master/systime/systime_services.h"
#include "tarn/tarn_master.h"

extern "C" {

TARN_API TARN_RESULT TarnGetMasterTime(TARN_HANDLE master, uint64_t* time, uint16_t* size)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_SYSTIME_GET_MASTER_TIME, time, size);
}

} // extern "C"
