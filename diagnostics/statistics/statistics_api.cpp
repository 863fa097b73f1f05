// The statistics exports: each resolves the master, holds its lock and calls one service of the
// module in the master environment.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "diagnostics/statistics/statistics_services.h"
#include "tarn/tarn_statistics.h"

namespace {

TARN_ENV* root_or_null()
{
    TARN_ENV* root = nullptr;
    return TARN_SUCCEEDED(library_get_default_env(&root)) ? root : nullptr;
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnGetStatistics(TARN_HANDLE master, TARN_STATISTICS* statistics)
{
    if (statistics == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return handle_call(root_or_null(), master, TARN_HANDLE_KIND_MASTER, SVC_STATISTICS_GET,
                       statistics);
}

TARN_API TARN_RESULT TarnResetStatistics(TARN_HANDLE master)
{
    return handle_call(root_or_null(), master, TARN_HANDLE_KIND_MASTER, SVC_STATISTICS_RESET);
}

} // extern "C"
