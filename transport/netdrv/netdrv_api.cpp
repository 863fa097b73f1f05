// The exports of the network driver: thin shells that start the library when needed and call one
// service of the module in the root environment.
#include "core/handles/library.h"
#include "tarn/tarn_netdrv.h"
#include "transport/netdrv/netdrv_services.h"

namespace {

// The root environment, starting the library first unless it runs.
TARN_RESULT started_root(TARN_ENV** root)
{
    const TARN_RESULT started = library_init_once(nullptr);
    if (TARN_FAILED(started) && started != TARN_E_ALREADY_INITIALIZED) {
        return started;
    }
    return library_get_default_env(root);
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnGetAdapterList(std::uint32_t, std::uint16_t* count,
                                        const char16_t* const** names)
{
    if (count == nullptr || names == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_ENV* root = nullptr;
    const TARN_RESULT result = started_root(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    return service_call(root, SVC_NETDRV_GET_ADAPTER_NAMES, names, count);
}

TARN_API TARN_RESULT TarnDriverIsAvailable(std::uint32_t driver, std::uint8_t* available)
{
    TARN_ENV* root = nullptr;
    const TARN_RESULT result = started_root(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    return service_call(root, SVC_NETDRV_IS_AVAILABLE, driver, available);
}

} // extern "C"
