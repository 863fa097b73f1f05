// The exports of tarn/tarn_coe_od.h: SDO information requests, the extractors and the slave
// object dictionaries. Each is a thin shell over one CoE service in the master's environment,
// under the master's lock (the handle helpers take it).
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "mailbox/request/mailbox_request_services.h"
#include "protocols/coe/coe_services.h"
#include "tarn/tarn_coe_od.h"
#include "tarn/tarn_result.h"

namespace {

// A request made by an API form and handed out by its handle: the queue stays pinned while the
// request is made on it; a request that got no handle is destroyed again (nobody could name it).
template <typename Make>
TARN_RESULT create_request(TARN_HANDLE master, TARN_HANDLE queue, TARN_HANDLE* request, Make make)
{
    // The root environment is looked up on every call, and a null one ends the call before either
    // handle is looked at. On this path, as on the other two early returns below, *request is left
    // as the caller had it.
    TARN_ENV* root = library_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // The guard is a local of this function, so the pin lasts until handle_call_pinned has
    // returned. Moving it into an inner scope would release the queue while the request is still
    // being made on it. A queue that cannot be pinned is reported with the guard's own result, and
    // this comes before the test of request: a bad queue together with a null request gives the
    // queue's error.
    const TarnHandlePinGuard pinned(root, queue, TARN_HANDLE_KIND_SYNC_QUEUE);
    if (TARN_FAILED(pinned.result())) {
        return pinned.result();
    }
    // This has to stay ahead of the call below, because the lambda writes *request on success and
    // on failure without testing the pointer again.
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The lambda captures by reference, so request and make are only valid while this frame lives;
    // it must not be stored for later. It uses the env it is handed, the master's, and not root.
    // The unnamed second parameter is not needed here.
    return handle_call_pinned(root, master, TARN_HANDLE_KIND_MASTER, [&](TARN_ENV* env, void*) {
        // Both locals start out empty so that a make which succeeds without filling in a handle is
        // recognised by the test for 0 below.
        TARN_MAILBOX_REQUEST* made = nullptr;
        TARN_HANDLE handle = 0;
        // make gets the addresses of locals and not the caller's pointer, so a half-finished
        // outcome never shows in *request; the caller's variable is written once, after the result
        // is final.
        TARN_RESULT result = make(env, &made, &handle);
        // Success alone is not enough, since the caller can reach the request only through its
        // handle. Example: make returns success with handle 0, so the request is destroyed, the
        // result becomes TARN_E_NO_MEMORY and *request is set to 0. If make fails, this block is
        // skipped and its own error goes back, again with *request set to 0.
        if (TARN_SUCCEEDED(result) && handle == 0) {
            (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, made);
            // The result is changed before *request is assigned, because that assignment chooses
            // between handle and 0 by this value. The outcome of the destroy call is dropped, so
            // the caller sees the lack of a handle as the error.
            result = TARN_E_NO_MEMORY;
        }
        *request = TARN_SUCCEEDED(result) ? handle : 0;
        return result;
    });
}

// Id and Args are deduced from the service constant alone. std::type_identity_t keeps the trailing
// arguments out of deduction, so they convert to the types the service declares; without it,
// passing a uint16_t where a service declares a uint32_t would be a deduction conflict. The number
// of arguments is still checked at compile time, but two neighbouring integers in the wrong order
// would convert without an error.
template <std::uint32_t Id, typename... Args>
TARN_RESULT master_call(TARN_HANDLE master, Service<Id, Args...> service,
                        std::type_identity_t<Args>... args)
{
    // Arguments are passed on as they came: no pointer is tested or read here, so the answer to a
    // null output pointer is not decided in this wrapper.
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, service, args...);
}

} // namespace

extern "C" {

// The lambda supplies only the service and its own arguments; pinning, the check of request and
// the clean-up are shared through create_request. Here queue is used twice: create_request pins
// it, and the service receives the same handle to make the request on.
TARN_API TARN_RESULT TarnMailboxCoEODListRequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                       uint16_t list_type, TARN_HANDLE queue,
                                                       TARN_HANDLE* request)
{
    return create_request(master, queue, request,
                          [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* handle) {
                              return service_call(env, SVC_COE_API_OD_LIST_REQUEST_CREATE,
                                                  station_address, list_type, queue, made, handle);
                          });
}

TARN_API TARN_RESULT TarnMailboxCoEObjDescRequestCreate(TARN_HANDLE master,
                                                        uint16_t station_address, uint16_t index,
                                                        TARN_HANDLE queue, TARN_HANDLE* request)
{
    return create_request(master, queue, request,
                          [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* handle) {
                              return service_call(env, SVC_COE_API_OBJ_DESC_REQUEST_CREATE,
                                                  station_address, index, queue, made, handle);
                          });
}

// subindex and value_info are neighbours of the same type, so swapping them compiles; keep the
// order the same here and in the service call. In CoE, value_info selects the optional fields of
// the response: 0x08 asks for the unit type and 0x10 for the default value, so 0x18 asks for both.
TARN_API TARN_RESULT TarnMailboxCoEEntryDescRequestCreate(TARN_HANDLE master,
                                                          uint16_t station_address, uint16_t index,
                                                          uint8_t subindex, uint8_t value_info,
                                                          TARN_HANDLE queue, TARN_HANDLE* request)
{
    return create_request(master, queue, request,
                          [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* handle) {
                              return service_call(env, SVC_COE_API_ENTRY_DESC_REQUEST_CREATE,
                                                  station_address, index, subindex, value_info,
                                                  queue, made, handle);
                          });
}

// The extractors work on response bytes the caller already holds, given as data and length. The
// master is still needed, as its environment is where the service runs.
TARN_API TARN_RESULT TarnMailboxCoEResponseExtractAbortCode(TARN_HANDLE master, const void* data,
                                                            uint32_t length, uint32_t* code)
{
    return master_call(master, SVC_COE_EXTRACT_ABORT_CODE, data, length, code);
}

// entries goes to the service exactly as given, with no conversion between elements and bytes
// here, and count is a separate output beside the array.
TARN_API TARN_RESULT TarnMailboxCoEODListResponseExtractIndexes(TARN_HANDLE master,
                                                                const void* data, uint32_t length,
                                                                uint16_t* indexes,
                                                                uint32_t entries, uint32_t* count)
{
    return master_call(master, SVC_COE_OD_LIST_EXTRACT_INDEXES, data, length, indexes, entries,
                       count);
}

TARN_API TARN_RESULT TarnMailboxCoEObjDescResponseExtractDataType(TARN_HANDLE master,
                                                                  const void* data,
                                                                  uint32_t length,
                                                                  uint16_t* data_type)
{
    return master_call(master, SVC_COE_OBJ_DESC_EXTRACT_DATA_TYPE, data, length, data_type);
}

TARN_API TARN_RESULT TarnMailboxCoEObjDescResponseExtractMaxSubindex(TARN_HANDLE master,
                                                                     const void* data,
                                                                     uint32_t length,
                                                                     uint8_t* max_subindex)
{
    return master_call(master, SVC_COE_OBJ_DESC_EXTRACT_MAX_SUBINDEX, data, length, max_subindex);
}

TARN_API TARN_RESULT TarnMailboxCoEObjDescResponseExtractObjectCode(TARN_HANDLE master,
                                                                    const void* data,
                                                                    uint32_t length,
                                                                    uint8_t* object_code)
{
    return master_call(master, SVC_COE_OBJ_DESC_EXTRACT_OBJECT_CODE, data, length, object_code);
}

// size describes the caller's buffer and text_length is a separate output, so the two must not be
// merged into one in-out argument.
TARN_API TARN_RESULT TarnMailboxCoEObjDescResponseExtractName(TARN_HANDLE master, const void* data,
                                                              uint32_t length, char* buffer,
                                                              uint32_t size, uint32_t* text_length)
{
    return master_call(master, SVC_COE_OBJ_DESC_EXTRACT_NAME, data, length, buffer, size,
                       text_length);
}

TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractValueInfo(TARN_HANDLE master,
                                                                     const void* data,
                                                                     uint32_t length,
                                                                     uint8_t* value_info)
{
    return master_call(master, SVC_COE_ENTRY_DESC_EXTRACT_VALUE_INFO, data, length, value_info);
}

TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractDataType(TARN_HANDLE master,
                                                                    const void* data,
                                                                    uint32_t length,
                                                                    uint16_t* data_type)
{
    return master_call(master, SVC_COE_ENTRY_DESC_EXTRACT_DATA_TYPE, data, length, data_type);
}

// The unit type is one of the optional fields of a CoE entry description, present only if the
// request's value_info asked for it.
TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractUnitType(TARN_HANDLE master,
                                                                    const void* data,
                                                                    uint32_t length,
                                                                    uint32_t* unit_type)
{
    return master_call(master, SVC_COE_ENTRY_DESC_EXTRACT_UNIT_TYPE, data, length, unit_type);
}

TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractBitLength(TARN_HANDLE master,
                                                                     const void* data,
                                                                     uint32_t length,
                                                                     uint16_t* bit_length)
{
    return master_call(master, SVC_COE_ENTRY_DESC_EXTRACT_BIT_LENGTH, data, length, bit_length);
}

// Unlike the text extractors, this one and its minimum and maximum counterparts have no output for
// a length, so the caller gets only the result code and the buffer's contents.
TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractDefValue(TARN_HANDLE master,
                                                                    const void* data,
                                                                    uint32_t length, void* buffer,
                                                                    uint32_t size)
{
    return master_call(master, SVC_COE_ENTRY_DESC_EXTRACT_DEF_VALUE, data, length, buffer, size);
}

TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractMinValue(TARN_HANDLE master,
                                                                    const void* data,
                                                                    uint32_t length, void* buffer,
                                                                    uint32_t size)
{
    return master_call(master, SVC_COE_ENTRY_DESC_EXTRACT_MIN_VALUE, data, length, buffer, size);
}

TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractMaxValue(TARN_HANDLE master,
                                                                    const void* data,
                                                                    uint32_t length, void* buffer,
                                                                    uint32_t size)
{
    return master_call(master, SVC_COE_ENTRY_DESC_EXTRACT_MAX_VALUE, data, length, buffer, size);
}

TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractDescription(
    TARN_HANDLE master, const void* data, uint32_t length, char* buffer, uint32_t size,
    uint32_t* text_length)
{
    return master_call(master, SVC_COE_ENTRY_DESC_EXTRACT_DESCRIPTION, data, length, buffer, size,
                       text_length);
}

TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractObjectAccess(TARN_HANDLE master,
                                                                        const void* data,
                                                                        uint32_t length,
                                                                        uint16_t* object_access)
{
    return master_call(master, SVC_COE_ENTRY_DESC_EXTRACT_OBJECT_ACCESS, data, length,
                       object_access);
}

// od receives a plain pointer and not a handle. Dictionary state is kept per master, so later
// calls should name the same master as this one.
TARN_API TARN_RESULT TarnSlaveODCreateObject(TARN_HANDLE master, uint16_t slave,
                                             uint16_t list_type, TARN_COE_OD** od)
{
    return master_call(master, SVC_COE_SLAVE_OD_CREATE_OBJECT, slave, list_type, od);
}

// The pointer is passed by value, so the caller's copy is not cleared and must not be used after
// the object is destroyed.
TARN_API TARN_RESULT TarnSlaveODDestroyObject(TARN_HANDLE master, TARN_COE_OD* od)
{
    return master_call(master, SVC_COE_SLAVE_OD_DESTROY_OBJECT, od);
}

// This call takes no dictionary object, only the slave and the call structure, which is not const
// and so can carry results back.
TARN_API TARN_RESULT TarnSlaveODGetObjectsIndexes(TARN_HANDLE master, uint16_t slave,
                                                  TARN_COE_OD_INDEXES_CALL* call)
{
    return master_call(master, SVC_COE_SLAVE_OD_GET_OBJECT_INDEXES, slave, call);
}

// Both the slave and the dictionary are passed on; nothing here checks that they belong together.
TARN_API TARN_RESULT TarnSlaveODGetDescription(TARN_HANDLE master, uint16_t slave, TARN_COE_OD* od,
                                               TARN_COE_OD_DESCRIPTION_CALL* call)
{
    return master_call(master, SVC_COE_SLAVE_OD_GET_DESCRIPTION, slave, od, call);
}

TARN_API TARN_RESULT TarnSlaveODGetEntryDescription(TARN_HANDLE master, uint16_t slave,
                                                    TARN_COE_OD* od, TARN_COE_OD_ENTRY_CALL* call)
{
    return master_call(master, SVC_COE_SLAVE_OD_GET_ENTRY_DESCRIPTION, slave, od, call);
}

// From here on no slave is passed: od and index are all that identify the object, so the slave has
// to be known from od.
TARN_API TARN_RESULT TarnMasterODPrepareObjectForCA(TARN_HANDLE master, TARN_COE_OD* od,
                                                    uint16_t index, uint8_t* max_subindex)
{
    return master_call(master, SVC_COE_MASTER_OD_PREPARE_OBJECT, od, index, max_subindex);
}

// There is no data buffer in this call or in the download below. Values are exchanged with the
// object entry by entry, through the get and set calls that follow.
TARN_API TARN_RESULT TarnMasterODObjectCAUploadRequest(TARN_HANDLE master, TARN_COE_OD* od,
                                                       uint16_t index)
{
    return master_call(master, SVC_COE_MASTER_OD_CA_UPLOAD, od, index);
}

TARN_API TARN_RESULT TarnMasterODObjectCADownloadRequest(TARN_HANDLE master, TARN_COE_OD* od,
                                                         uint16_t index)
{
    return master_call(master, SVC_COE_MASTER_OD_CA_DOWNLOAD, od, index);
}

// size is a pointer here, unlike in the value extractors above, so the service can both read it
// and write it.
TARN_API TARN_RESULT TarnMasterODObjectCAGetValue(TARN_HANDLE master, TARN_COE_OD* od,
                                                  uint16_t index, uint8_t subindex, void* buffer,
                                                  uint32_t* size)
{
    return master_call(master, SVC_COE_MASTER_OD_CA_GET_VALUE, od, index, subindex, buffer, size);
}

// No size is passed, so the service has to know the entry's length by itself, and data must hold
// at least that much; a buffer that is too short cannot be noticed here.
TARN_API TARN_RESULT TarnMasterODObjectCASetValue(TARN_HANDLE master, TARN_COE_OD* od,
                                                  uint16_t index, uint8_t subindex,
                                                  const void* data)
{
    return master_call(master, SVC_COE_MASTER_OD_CA_SET_VALUE, od, index, subindex, data);
}

} // extern "C"
