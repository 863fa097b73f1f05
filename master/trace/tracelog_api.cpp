// The exports of the trace module: thin shells over its services in the master's environment.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "master/trace/tracelog_services.h"
#include "tarn/tarn_trace.h"

extern "C" {

// The last parameter has no name and no effect: any value gives the same result. The handle is
// resolved as a master before the service runs, so a number that is no live master comes back as
// TARN_E_BAD_OBJECT.
TARN_API TARN_RESULT TarnSetTraceMode(TARN_HANDLE master, uint16_t mode, uint32_t)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_TRACELOG_SET_MODE,
                       mode);
}

// The mode comes back twice, in the out argument and as the return value, so a result of 1 means
// the trace is on and is no error.
TARN_API TARN_RESULT TarnGetTraceMode(TARN_HANDLE master, uint16_t* mode)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_TRACELOG_GET_MODE,
                       mode);
}

// On a running trace this is a stop and a start with a new queue, so fetch waiting lines first.
TARN_API TARN_RESULT TarnSetMaxTraceCount(TARN_HANDLE master, uint16_t count)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_TRACELOG_SET_MAX_COUNT, count);
}

TARN_API TARN_RESULT TarnGetMaxTraceCount(TARN_HANDLE master, uint16_t* count)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_TRACELOG_GET_MAX_COUNT, count);
}

TARN_API TARN_RESULT TarnSetTraceCategories(TARN_HANDLE master, uint16_t levels,
                                            uint16_t categories)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_TRACELOG_SET_CATEGORIES, levels, categories);
}

// Both pointers are required; one null pointer is enough for TARN_E_INVALID_POINTER.
TARN_API TARN_RESULT TarnGetTraceCategories(TARN_HANDLE master, uint16_t* levels,
                                            uint16_t* categories)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_TRACELOG_GET_CATEGORIES, levels, categories);
}

// Success is not zero here: test for 10 (a line was taken) and 2 (nothing waits). When the buffer
// cannot hold the prefix, length keeps the caller's value, so set it beforehand.
TARN_API TARN_RESULT TarnGetLastError(TARN_HANDLE master, uint16_t* level, uint16_t* category,
                                      char* buffer, uint32_t size, uint32_t* length)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_TRACELOG_GET_LAST_ERROR, level, category, buffer, size, length);
}

TARN_API TARN_RESULT TarnAddTraceMessage(TARN_HANDLE master, uint32_t first, uint32_t second)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_TRACELOG_ADD_MESSAGE, first, second);
}

} // extern "C"
