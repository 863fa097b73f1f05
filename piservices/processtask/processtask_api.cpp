// The exports of the process task module (tarn/tarn_processtask.h): each calls one service of the
// module under the master lock.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "piservices/processtask/processtask_services.h"
#include "tarn/tarn_processtask.h"

namespace {

// Fetches the library's default environment first, because handle_call needs it together with the
// handle and the kind the handle has to be of. The arguments are taken by value, so a name, buffer
// or user pointer goes on just as the caller gave it, with no check here.
template <typename Descriptor, typename... Args>
TARN_RESULT call(TARN_HANDLE master, Descriptor service, Args... args)
{
    TARN_ENV* root = nullptr;
    const TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    return handle_call(root, master, TARN_HANDLE_KIND_MASTER, service, args...);
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnStartTask(TARN_HANDLE master, uint8_t start, const char* name)
{
    return call(master, SVC_PROCESSTASK_START_TASK, start, name);
}

TARN_API TARN_RESULT ApiTarnGetMasterProcessTasksList(TARN_HANDLE master, char* buffer,
                                                      uint32_t size)
{
    const TARN_RESULT started = library_init_once(nullptr);
    // An already initialised library is no error here, so this one code is let through and the
    // list is still fetched. The other exports here do not initialise the library.
    if (TARN_FAILED(started) && started != TARN_E_ALREADY_INITIALIZED) {
        return started;
    }
    return call(master, SVC_PROCESSTASK_GET_LIST, buffer, size);
}

TARN_API TARN_RESULT TarnSetExtCtrlTaskHandler(TARN_HANDLE master, TarnProcessTaskFunction handler,
                                               void* user)
{
    return call(master, SVC_PROCESSTASK_SET_HANDLER, handler, user);
}

TARN_API TARN_RESULT TarnResetExtCtrlTaskHandler(TARN_HANDLE master)
{
    return call(master, SVC_PROCESSTASK_RESET_HANDLER);
}

} // extern "C"
