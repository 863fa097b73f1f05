// The exports of the process image: the sizes of a master's areas, the number of a cyclic task.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "process/image/pi_services.h"
#include "process/update/piupdate_services.h"
#include "tarn/tarn_pi.h"

namespace {

// The export pattern: the started library's root, the master's handle pinned and its lock held
// for the one service.
template <std::uint32_t Id, typename Size>
TARN_RESULT sizes(TARN_HANDLE master, Service<Id, Size*, Size*> service, Size* inputs,
                  Size* outputs)
{
    TARN_ENV* root = nullptr;
    const TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    return handle_call(root, master, TARN_HANDLE_KIND_MASTER, service, inputs, outputs);
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnGetProcessImageSize(TARN_HANDLE master, uint16_t* inputs_size,
                                             uint16_t* outputs_size)
{
    return sizes(master, SVC_PI_GET_SIZE, inputs_size, outputs_size);
}

TARN_API TARN_RESULT TarnGetProcessImageSizeEx(TARN_HANDLE master, uint32_t* inputs_size,
                                               uint32_t* outputs_size)
{
    return sizes(master, SVC_PI_GET_SIZE_EX, inputs_size, outputs_size);
}

TARN_API TARN_RESULT TarnProcessImageGetCyclicNumByTaskId(TARN_HANDLE master, const char* task_id,
                                                          uint32_t* cyclic_number)
{
    TARN_ENV* root = nullptr;
    const TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    return handle_call(root, master, TARN_HANDLE_KIND_MASTER, SVC_PIUPDATE_GET_CYCLIC_BY_TASK,
                       task_id, cyclic_number);
}

} // extern "C"
