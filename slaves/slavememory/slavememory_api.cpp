// The exports of the slave memory module (tarn/tarn_slavememory.h): the master's handle (kind 0)
// for the create and group exports, the request's own handle (kind 14) for the others; each pins
// its handle and holds the master's lock for the one service.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/handles/library.h"
#include "slaves/slavememory/slavememory_services.h"
#include "tarn/tarn_slavememory.h"

namespace {

// Args is deduced from the service descriptor alone, since type_identity_t keeps the call's
// arguments out of deduction. They convert to the parameter types the service declares, so a wrong
// count or an unconvertible type fails to compile.
template <std::uint32_t Id, typename... Args>
TARN_RESULT on_master(TARN_HANDLE master, Service<Id, Args...> service,
                      std::type_identity_t<Args>... args)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, service, args...);
}

// Matches only services whose first parameter is the request record. That parameter is left out of
// Args because handle_call_record supplies it from the handle, so callers pass just what follows
// it.
template <std::uint32_t Id, typename... Args>
TARN_RESULT on_request(TARN_HANDLE request,
                       Service<Id, TARN_SLAVE_MEMORY_REQUEST*, Args...> service,
                       std::type_identity_t<Args>... args)
{
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_SLAVE_MEMORY_REQUEST,
                              service, args...);
}

// Fills the create services' place for a record pointer with a typed null: an export hands out the
// handle, not the record behind it.
TARN_SLAVE_MEMORY_REQUEST** no_record()
{
    return nullptr;
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnSlaveMemoryRequestReadByPositionCreate(TARN_HANDLE master,
                                                                uint16_t position, uint16_t offset,
                                                                uint32_t length,
                                                                TARN_HANDLE* request)
{
    // Tested before the master handle is looked at, so a null request gives TARN_E_INVALID_POINTER
    // even with a bad master, and no request is created whose handle could not be returned.
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // For position commands the engine's address_word negates the position in 16 bits and puts the
    // offset above it: position 2 with offset 0x0130 gives 0x0130FFFE.
    return on_master(master, SVC_SLAVEMEMORY_READ_BY_POSITION_CREATE, position, offset, length,
                     no_record(), request);
}

TARN_API TARN_RESULT TarnSlaveMemoryRequestReadByPhysicalAddressCreate(TARN_HANDLE master,
                                                                       uint16_t station_address,
                                                                       uint16_t offset,
                                                                       uint32_t length,
                                                                       TARN_HANDLE* request)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A station address goes into the address word unchanged: station 0x03E9 with offset 0x0130
    // gives 0x013003E9.
    return on_master(master, SVC_SLAVEMEMORY_READ_BY_PHYSICAL_ADDRESS_CREATE, station_address,
                     offset, length, no_record(), request);
}

TARN_API TARN_RESULT TarnSlaveMemoryRequestWriteByPositionCreate(TARN_HANDLE master,
                                                                 uint16_t position, uint16_t offset,
                                                                 uint32_t length, const void* data,
                                                                 TARN_HANDLE* request)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return on_master(master, SVC_SLAVEMEMORY_WRITE_BY_POSITION_CREATE, position, offset, length,
                     data, no_record(), request);
}

TARN_API TARN_RESULT TarnSlaveMemoryRequestWriteByPhysicalAddressCreate(
    TARN_HANDLE master, uint16_t station_address, uint16_t offset, uint32_t length,
    const void* data, TARN_HANDLE* request)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return on_master(master, SVC_SLAVEMEMORY_WRITE_BY_PHYSICAL_ADDRESS_CREATE, station_address,
                     offset, length, data, no_record(), request);
}

TARN_API TARN_RESULT TarnSlaveMemoryRequestScanSlavesCountCreate(TARN_HANDLE master,
                                                                 TARN_HANDLE* request)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return on_master(master, SVC_SLAVEMEMORY_SCAN_SLAVES_COUNT_CREATE, no_record(), request);
}

TARN_API TARN_RESULT TarnSlaveMemoryRequestSetTimeoutNs(TARN_HANDLE request, uint64_t timeout)
{
    // The service takes the 64-bit time as two words, low word first: 5,000,000,000 ns is
    // 0x12A05F200 and travels as 0x2A05F200, then 1. Swapping them would still compile.
    return on_request(request, SVC_SLAVEMEMORY_SET_TIMEOUT_NS, static_cast<uint32_t>(timeout),
                      static_cast<uint32_t>(timeout >> 32));
}

TARN_API TARN_RESULT TarnSlaveMemoryRequestSetRetries(TARN_HANDLE request, uint32_t retries)
{
    // The engine counts a failure before comparing it with request->retries, so 3 allows at most
    // three sends in all, and 0 and 1 both allow one.
    return on_request(request, SVC_SLAVEMEMORY_SET_RETRIES, retries);
}

TARN_API TARN_RESULT TarnSlaveMemoryRequestSetRequires(TARN_HANDLE request,
                                                       uint8_t requires_master_ready,
                                                       uint8_t send_in_list)
{
    return on_request(request, SVC_SLAVEMEMORY_SET_REQUIRES, requires_master_ready, send_in_list);
}

TARN_API TARN_RESULT TarnSlaveMemoryRequestSetFlags(TARN_HANDLE request, uint32_t flags)
{
    return on_request(request, SVC_SLAVEMEMORY_SET_FLAGS, flags);
}

TARN_API TARN_RESULT TarnSlaveMemoryRequestMultipleRequestsStart(TARN_HANDLE master)
{
    // Only a group's head stands in the engine's list. The next member takes its place when it
    // finishes, whatever its result, so members run one after another and a failure does not stop
    // the rest.
    return on_master(master, SVC_SLAVEMEMORY_MULTIPLE_REQUESTS_START);
}

TARN_API TARN_RESULT TarnSlaveMemoryRequestMultipleRequestsDone(TARN_HANDLE master)
{
    return on_master(master, SVC_SLAVEMEMORY_MULTIPLE_REQUESTS_DONE);
}

TARN_API TARN_RESULT TarnSlaveMemoryRequestExecute(TARN_HANDLE request, TARN_HANDLE queue)
{
    // Fetched here because the pin on the queue needs it before on_request runs.
    TARN_ENV* root = library_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // Queue 0 is a valid choice: the service then gets a null queue record and nothing is pinned.
    if (queue == 0) {
        return on_request(request, SVC_SLAVEMEMORY_EXECUTE, static_cast<TARN_SYNC_QUEUE*>(nullptr));
    }
    // The queue stays pinned while the request is handed over on it.
    const TarnHandlePinGuard pinned(root, queue, TARN_HANDLE_KIND_SYNC_QUEUE);
    // A bad queue handle ends the call before the request handle is used, so the request is not
    // handed over.
    if (TARN_FAILED(pinned.result())) {
        return pinned.result();
    }
    return on_request(request, SVC_SLAVEMEMORY_EXECUTE,
                      static_cast<TARN_SYNC_QUEUE*>(pinned.record()));
}

TARN_API TARN_RESULT TarnSlaveMemoryRequestGetStatus(TARN_HANDLE request, uint32_t* result)
{
    // In finish the engine stores the status last, after the slot, the datagram and the list entry
    // are given up.
    return on_request(request, SVC_SLAVEMEMORY_GET_STATUS, result);
}

TARN_API TARN_RESULT TarnSlaveMemoryRequestGetData(TARN_HANDLE request, void* buffer,
                                                   uint32_t* length)
{
    // The engine zeroes a read request's buffer when it first makes the datagram, not again for
    // each resend.
    return on_request(request, SVC_SLAVEMEMORY_GET_DATA, buffer, length);
}

TARN_API TARN_RESULT TarnSlaveMemoryRequestDestroy(TARN_HANDLE request)
{
    // Engine tasks carry the bare request pointer, so the record must stay in place until finish
    // has stored its status.
    return on_request(request, SVC_SLAVEMEMORY_DESTROY);
}

} // extern "C"
