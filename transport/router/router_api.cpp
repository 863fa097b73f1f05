// The router's export: the packet driver's wait for the adapters of a master.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "tarn/tarn_netdrv.h"
#include "transport/router/router_services.h"

extern "C" {

TARN_API TARN_RESULT TarnDriverWait(TARN_HANDLE master, std::uint32_t a, std::uint32_t b,
                                    std::uint32_t c, std::uint32_t d)
{
    TARN_ENV* root = nullptr;
    if (TARN_FAILED(library_get_default_env(&root))) {
        root = nullptr;
    }
    return handle_call(root, master, TARN_HANDLE_KIND_MASTER, SVC_ROUTER_DRIVER_WAIT, a, b, c, d);
}

} // extern "C"
