// The frame logger's exports: each resolves the master, holds its lock and calls one service of the
// module in the master environment.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "tarn/tarn_framelogger.h"
#include "transport/framelogger/framelogger_services.h"

namespace {

TARN_ENV* root_or_null()
{
    TARN_ENV* root = nullptr;
    return TARN_SUCCEEDED(library_get_default_env(&root)) ? root : nullptr;
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnEnableFrameLogger(TARN_HANDLE master, uint8_t enable, uint16_t flags,
                                           uint32_t capacity, uint32_t* log_id)
{
    return handle_call(root_or_null(), master, TARN_HANDLE_KIND_MASTER, SVC_FRAMELOGGER_ENABLE,
                       enable, flags, capacity, log_id);
}

TARN_API TARN_RESULT TarnFrameLoggerIsEnabled(TARN_HANDLE master, uint8_t* enabled)
{
    return handle_call(root_or_null(), master, TARN_HANDLE_KIND_MASTER, SVC_FRAMELOGGER_IS_ENABLED,
                       enabled);
}

TARN_API TARN_RESULT TarnGetLastFrames(TARN_HANDLE master, uint32_t maximum, uint32_t* count,
                                       void* buffer)
{
    return handle_call(root_or_null(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_FRAMELOGGER_GET_LAST_FRAMES, maximum, count,
                       static_cast<std::uint8_t*>(buffer));
}

} // extern "C"
