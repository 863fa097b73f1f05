// The exports of the process-image logger (tarn/tarn_pilogger.h): create on the master's handle,
// the others on the logger's own (kind 6); each calls one service under the master lock.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "piservices/pilogger/pilogger_services.h"
#include "process/api/api_records.h"
#include "tarn/tarn_pilogger.h"

namespace {

template <std::uint32_t Id, typename... Args>
TARN_RESULT on_logger(TARN_HANDLE logger, Service<Id, TARN_PI_LOGGER*, Args...> service,
                      std::type_identity_t<Args>... args)
{
    TARN_ENV* root = nullptr;
    const TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    return handle_call_record(root, logger, TARN_HANDLE_KIND_PI_LOGGER, service, args...);
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnPiLoggerCreate(TARN_HANDLE master, uint32_t client_flags,
                                        TARN_HANDLE sync_queue, TARN_HANDLE* logger)
{
    TARN_ENV* root = nullptr;
    TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (logger == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_SYNC_QUEUE* queue = nullptr;
    result = api_sync_queue_of(root, sync_queue, &queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_PI_LOGGER* made = nullptr;
    result = handle_call(root, master, TARN_HANDLE_KIND_MASTER, SVC_PI_LOGGER_CREATE, client_flags,
                         queue, &made);
    if (TARN_FAILED(result)) {
        return result;
    }
    return service_call(root, SVC_HANDLE_FIND_RECORD, static_cast<void*>(made),
                        TARN_HANDLE_KIND_PI_LOGGER, logger);
}

TARN_API TARN_RESULT TarnPiLoggerDestroy(TARN_HANDLE logger)
{
    return on_logger(logger, SVC_PI_LOGGER_DESTROY);
}

TARN_API TARN_RESULT TarnPiLoggerSetInputPoolSize(TARN_HANDLE logger, uint32_t records)
{
    return on_logger(logger, SVC_PI_LOGGER_SET_INPUT_POOL_SIZE, records);
}

TARN_API TARN_RESULT TarnPiLoggerMapCustom(TARN_HANDLE logger, uint32_t bit_offset,
                                           uint32_t bit_size, uint32_t buffer_bit_offset,
                                           uint32_t area_flags)
{
    return on_logger(logger, SVC_PI_LOGGER_MAP_CUSTOM, bit_offset, bit_size, buffer_bit_offset,
                     area_flags);
}

TARN_API TARN_RESULT TarnPiLoggerAttachEvent(TARN_HANDLE logger, uint32_t event_code, uint32_t mask)
{
    return on_logger(logger, SVC_PI_LOGGER_ATTACH_EVENT, event_code, mask);
}

TARN_API TARN_RESULT TarnPiLoggerSetWriteEventOffset(TARN_HANDLE logger, uint32_t area_flags,
                                                     uint32_t bit_offset)
{
    return on_logger(logger, SVC_PI_LOGGER_SET_WRITE_EVENT_OFFSET, area_flags, bit_offset);
}

TARN_API TARN_RESULT TarnPiLoggerGetDeliveryBufferSize(TARN_HANDLE logger, uint32_t* bytes)
{
    return on_logger(logger, SVC_PI_LOGGER_GET_DELIVERY_BUFFER_SIZE, bytes);
}

TARN_API TARN_RESULT TarnPiLoggerSetOutputPoolSize(TARN_HANDLE logger, uint32_t samples)
{
    return on_logger(logger, SVC_PI_LOGGER_SET_OUTPUT_POOL_SIZE, samples);
}

TARN_API TARN_RESULT TarnPiLoggerAttach(TARN_HANDLE logger)
{
    return on_logger(logger, SVC_PI_LOGGER_ATTACH);
}

TARN_API TARN_RESULT TarnPiLoggerDetach(TARN_HANDLE logger)
{
    return on_logger(logger, SVC_PI_LOGGER_DETACH);
}

TARN_API TARN_RESULT TarnPiLoggerFlushData(TARN_HANDLE logger, void* last_value,
                                           uint32_t last_value_size, void* buffer,
                                           uint32_t buffer_size, uint32_t* written)
{
    return on_logger(logger, SVC_PI_LOGGER_FLUSH_DATA, last_value, last_value_size, buffer,
                     buffer_size, written);
}

TARN_API TARN_RESULT TarnPiLoggerGetStatus(TARN_HANDLE logger, uint32_t* state, TARN_RESULT* result)
{
    return on_logger(logger, SVC_PI_LOGGER_GET_STATUS, state, result);
}

} // extern "C"
