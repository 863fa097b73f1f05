// The export of the last-failed-init-command module: it resolves the master, holds its lock and
// calls the module's one service in the master environment.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "diagnostics/lasterrorinitcmd/lasterrorinitcmd_services.h"
#include "tarn/tarn_diagnostics.h"

namespace {

TARN_ENV* root_or_null()
{
    TARN_ENV* root = nullptr;
    return TARN_SUCCEEDED(library_get_default_env(&root)) ? root : nullptr;
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnGetFailedSlaveInitCmd(TARN_HANDLE master, uint16_t slave, uint16_t mode,
                                               uint16_t* command_type, uint16_t* command_index,
                                               uint16_t* error_type, uint16_t* transition)
{
    return handle_call(root_or_null(), master, TARN_HANDLE_KIND_MASTER, SVC_LASTERRORINITCMD_GET,
                       slave, mode, command_type, command_index, error_type, transition);
}

} // extern "C"
