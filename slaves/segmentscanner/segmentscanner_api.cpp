// The exports of the segment scanner (tarn/tarn_segmentscanner.h): thin shells over its services
// in the master's environment, under the master's lock.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "slaves/segmentscanner/segmentscanner_services.h"
#include "tarn/tarn_segmentscanner.h"

namespace {

template <std::uint32_t Id, typename... Args>
TARN_RESULT on_master(TARN_HANDLE master, Service<Id, Args...> service,
                      std::type_identity_t<Args>... args)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, service, args...);
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnReadMemoryByPosIndex(TARN_HANDLE master, uint16_t count,
                                              const uint16_t* positions, uint16_t offset,
                                              uint16_t length, void* buffer)
{
    return on_master(master, SVC_SEGMENTSCANNER_READ_MEMORY_BY_POSITION, count, positions, offset,
                     length, buffer);
}

TARN_API TARN_RESULT TarnWriteMemoryByPosIndex(TARN_HANDLE master, uint16_t count,
                                               const uint16_t* positions, uint16_t offset,
                                               uint16_t length, const void* buffer)
{
    return on_master(master, SVC_SEGMENTSCANNER_WRITE_MEMORY_BY_POSITION, count, positions, offset,
                     length, buffer);
}

TARN_API TARN_RESULT TarnGetDLStatus(TARN_HANDLE master, uint16_t count, const uint16_t* positions,
                                     void* buffer)
{
    return on_master(master, SVC_SEGMENTSCANNER_GET_DL_STATUS, count, positions, buffer);
}

TARN_API TARN_RESULT TarnGetDLStatusByFixAddress(TARN_HANDLE master, uint16_t count,
                                                 const uint16_t* addresses, void* buffer)
{
    return on_master(master, SVC_SEGMENTSCANNER_GET_DL_STATUS_BY_FIXED_ADDRESS, count, addresses,
                     buffer);
}

TARN_API TARN_RESULT TarnGetDLInfo(TARN_HANDLE master, uint16_t count, const uint16_t* positions,
                                   void* buffer)
{
    return on_master(master, SVC_SEGMENTSCANNER_GET_DL_INFO, count, positions, buffer);
}

TARN_API TARN_RESULT TarnGetDLInfoByFixAddress(TARN_HANDLE master, uint16_t count,
                                               const uint16_t* addresses, void* buffer)
{
    return on_master(master, SVC_SEGMENTSCANNER_GET_DL_INFO_BY_FIXED_ADDRESS, count, addresses,
                     buffer);
}

TARN_API TARN_RESULT TarnSSGetSlaveCount(TARN_HANDLE master, uint16_t* count)
{
    return on_master(master, SVC_SEGMENTSCANNER_GET_SLAVE_COUNT, count);
}

} // extern "C"
