// The data logger's exports: each resolves the master, holds its lock and calls one service of the
// module in the master environment.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "diagnostics/datalogger/datalogger_services.h"
#include "tarn/tarn_datalogger.h"

namespace {

// Forwards five C exports to the data logger's services through handle_call, passing the caller's
// arguments on unchanged. The library's default environment is fetched anew for each call, and a
// failed lookup is passed on as null. Nothing is stored here, and the checks of buffers and sizes
// are made by the services.
TARN_ENV* root_or_null()
{
    TARN_ENV* root = nullptr;
    return TARN_SUCCEEDED(library_get_default_env(&root)) ? root : nullptr;
}

} // namespace

extern "C" {

// Waits until RT has answered. Frames are written straight into the buffer, so it must stay valid
// until a stop has succeeded.
TARN_API TARN_RESULT TarnStartDataLogging(TARN_HANDLE master, void* buffer, uint32_t size,
                                          uint8_t counter_stamps)
{
    return handle_call(root_or_null(), master, TARN_HANDLE_KIND_MASTER, SVC_DATALOGGER_START,
                       buffer, size, counter_stamps);
}

TARN_API TARN_RESULT TarnStopDataLogging(TARN_HANDLE master)
{
    return handle_call(root_or_null(), master, TARN_HANDLE_KIND_MASTER, SVC_DATALOGGER_STOP);
}

TARN_API TARN_RESULT TarnIsDataLoggingStarted(TARN_HANDLE master, uint8_t* started)
{
    return handle_call(root_or_null(), master, TARN_HANDLE_KIND_MASTER, SVC_DATALOGGER_IS_STARTED,
                       started);
}

TARN_API TARN_RESULT TarnGetMasterLoggedFileName(TARN_HANDLE master, char* buffer, uint16_t* size)
{
    return handle_call(root_or_null(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_DATALOGGER_GET_FILE_NAME, buffer, size);
}

// Call repeatedly, advancing position by the returned length, until end is 1.
TARN_API TARN_RESULT TarnDownloadLogFileAsByteArray(TARN_HANDLE master, uint8_t* buffer,
                                                    uint32_t* length, uint32_t position,
                                                    uint8_t* end)
{
    return handle_call(root_or_null(), master, TARN_HANDLE_KIND_MASTER, SVC_DATALOGGER_DOWNLOAD,
                       buffer, length, position, end);
}

} // extern "C"
