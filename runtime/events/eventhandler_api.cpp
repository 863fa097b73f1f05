// The exports of the event handler: the application's events and event texts.
// Each is a thin shell over one service through the handle helpers.
#include "core/handles/handles.h"
#include "runtime/events/eventhandler.h"
#include "tarn/tarn_events.h"
#include "tarn/tarn_result.h"

TARN_RESULT TarnMasterEventGenerate(TARN_HANDLE master, uint32_t code, uint32_t p1, uint32_t p2,
                                    uint32_t p3)
{
    return handle_call(eventhandler_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_EVENTHANDLER_GENERATE, code, p1, p2, p3);
}

// The texts are the library's, so the master is not looked at.
TARN_RESULT TarnMasterEventGetEventDescription(TARN_HANDLE, const TARN_EVENT* event, char* buffer,
                                               uint32_t size, uint32_t* length)
{
    TARN_ENV* root = eventhandler_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (length == nullptr || event == nullptr || (buffer == nullptr && size != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    *length = 0;
    const TARN_RESULT result =
        service_call_or_chain(root, SVC_EVENTHANDLER_FORMAT_MESSAGE, event, buffer, size, length);
    return *length == 0 ? TARN_E_INVALID_ARGUMENTS : result;
}
