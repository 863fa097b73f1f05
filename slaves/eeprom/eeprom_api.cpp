// The exports of the EEPROM module (tarn/tarn_eeprom.h): thin shells over its services in the
// master's environment.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "slaves/eeprom/eeprom_services.h"
#include "tarn/tarn_eeprom.h"
#include "tarn/tarn_result.h"

namespace {

// The exports want the handle only.
TARN_EEPROM_REQUEST** const kNoRecord = nullptr;

} // namespace

extern "C" {

// Creating a request sends nothing; it runs only when passed to TarnSlaveEEPROMRequestExecute, and
// the same request can be executed again after it ends. The engine negates the position to get the
// auto-increment address: position 0 stays 0x0000, position 3 becomes 0xFFFD, as each slave passed
// adds one.
TARN_API TARN_RESULT TarnSlaveEEPROMRequestReadByPositionCreate(TARN_HANDLE master,
                                                                uint16_t position,
                                                                uint32_t offset, uint32_t length,
                                                                TARN_HANDLE* request)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_EEPROM_READ_BY_POSITION_CREATE, position, offset, length, kNoRecord,
                       request);
}

// The station address goes into the datagram unchanged. The engine makes a request wait only for
// earlier ones with the same kind of addressing and the same address, so a request by position and
// one by station to the same slave are not ordered against each other.
TARN_API TARN_RESULT TarnSlaveEEPROMRequestReadByPhysicalAddressCreate(TARN_HANDLE master,
                                                                       uint16_t station_address,
                                                                       uint32_t offset,
                                                                       uint32_t length,
                                                                       TARN_HANDLE* request)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_EEPROM_READ_BY_PHYSICAL_ADDRESS_CREATE, station_address, offset,
                       length, kNoRecord, request);
}

// Writes and reads have separate resend limits in the master's settings, chosen when the engine
// starts the request. The count of resends goes back to zero after each answered datagram, so the
// limit is for losses in a row.
TARN_API TARN_RESULT TarnSlaveEEPROMRequestWriteByPositionCreate(TARN_HANDLE master,
                                                                 uint16_t position,
                                                                 uint32_t offset, uint32_t length,
                                                                 const void* data,
                                                                 TARN_HANDLE* request)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_EEPROM_WRITE_BY_POSITION_CREATE, position, offset, length, data,
                       kNoRecord, request);
}

TARN_API TARN_RESULT TarnSlaveEEPROMRequestWriteByPhysicalAddress(TARN_HANDLE master,
                                                                  uint16_t station_address,
                                                                  uint32_t offset, uint32_t length,
                                                                  const void* data,
                                                                  TARN_HANDLE* request)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_EEPROM_WRITE_BY_PHYSICAL_ADDRESS, station_address, offset, length, data,
                       kNoRecord, request);
}

// No offset, length or data is taken: the request begins by reading and later turns to writing the
// checksum, and events raised in the writing phase report its kind without the read bit.
TARN_API TARN_RESULT TarnSlaveEEPROMRequestUpdateCRCByPositionCreate(TARN_HANDLE master,
                                                                     uint16_t position,
                                                                     TARN_HANDLE* request)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_EEPROM_UPDATE_CRC_BY_POSITION_CREATE, position, kNoRecord, request);
}

TARN_API TARN_RESULT TarnSlaveEEPROMRequestUpdateCRCByPhysicalAddress(TARN_HANDLE master,
                                                                      uint16_t station_address,
                                                                      TARN_HANDLE* request)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_EEPROM_UPDATE_CRC_BY_PHYSICAL_ADDRESS, station_address, kNoRecord,
                       request);
}

// The time runs from the pass that first meets the request, not from this call. All ones means no
// deadline. A datagram in flight is not cut short, and handing the EEPROM back to the PDI is
// untimed.
TARN_API TARN_RESULT TarnSlaveEEPROMRequestSetTimeoutNs(TARN_HANDLE request, uint64_t timeout)
{
    // The low half goes first; both halves have the same type, so the compiler would not notice a
    // swap. Five seconds, 5000000000 ns or 0x12A05F200, is passed as 0x2A05F200 and 1.
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_EEPROM_REQUEST,
                              SVC_EEPROM_SET_TIMEOUT_NS, static_cast<uint32_t>(timeout),
                              static_cast<uint32_t>(timeout >> 32));
}

// The ignore flags are ORed with the master's settings, so leaving one clear does not turn off a
// setting that already ignores that error. A success past an ignored error ends as
// TARN_S_EEPROM_ERRORS_IGNORED.
TARN_API TARN_RESULT TarnSlaveEEPROMRequestSetFlags(TARN_HANDLE request, uint32_t flags)
{
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_EEPROM_REQUEST,
                              SVC_EEPROM_SET_FLAGS, flags);
}

TARN_API TARN_RESULT TarnSlaveEEPROMRequestMultipleRequestsStart(TARN_HANDLE master)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_EEPROM_MULTIPLE_REQUESTS_START);
}

TARN_API TARN_RESULT TarnSlaveEEPROMRequestMultipleRequestsDone(TARN_HANDLE master)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_EEPROM_MULTIPLE_REQUESTS_DONE);
}

TARN_API TARN_RESULT TarnSlaveEEPROMRequestExecute(TARN_HANDLE request, TARN_HANDLE queue)
{
    TARN_ENV* root = library_root_env();
    // The root is checked here because the pin guard below uses it before handle_call_record is
    // reached.
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // Zero means no completion queue, so there is nothing to pin; the caller then learns the
    // outcome from TarnSlaveEEPROMRequestGetStatus.
    if (queue == 0) {
        return handle_call_record(root, request, TARN_HANDLE_KIND_EEPROM_REQUEST,
                                  SVC_EEPROM_EXECUTE, static_cast<TARN_SYNC_QUEUE*>(nullptr));
    }
    // The queue stays pinned while the request is handed to it, so that it is not destroyed
    // under the execution.
    const TarnHandlePinGuard pinned(root, queue, TARN_HANDLE_KIND_SYNC_QUEUE);
    // A queue handle that cannot be pinned ends the call before the request is touched, so nothing
    // has been started.
    if (TARN_FAILED(pinned.result())) {
        return pinned.result();
    }
    // The guard is released after the service has returned, so the pin covers the hand-over but
    // not the rest of an execution that is still pending.
    return handle_call_record(root, request, TARN_HANDLE_KIND_EEPROM_REQUEST, SVC_EEPROM_EXECUTE,
                              static_cast<TARN_SYNC_QUEUE*>(pinned.record()));
}

// Two results are in play: the return value tells whether the query worked, and the request's own
// outcome arrives through the pointer. A caller has to check both.
TARN_API TARN_RESULT TarnSlaveEEPROMRequestGetStatus(TARN_HANDLE request, uint32_t* result)
{
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_EEPROM_REQUEST,
                              SVC_EEPROM_GET_REQUEST_STATUS, result);
}

TARN_API TARN_RESULT TarnSlaveEEPROMRequestGetData(TARN_HANDLE request, void* buffer,
                                                   uint32_t* length)
{
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_EEPROM_REQUEST,
                              SVC_EEPROM_GET_DATA, buffer, length);
}

// The engine works on an executed request until it stores the final status, its last access, so
// the owner waits for that before destroying it.
TARN_API TARN_RESULT TarnSlaveEEPROMRequestDestroy(TARN_HANDLE request)
{
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_EEPROM_REQUEST,
                              SVC_EEPROM_DESTROY_REQUEST);
}

} // extern "C"
