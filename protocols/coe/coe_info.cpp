// SDO information of the CoE module: the OD list, object description and entry description
// requests built for callers (and their API forms, which register the request as a handle), and
// the extractors over the answer data the engine delivers. Everything here runs in the caller's
// environment and keeps no state.
#include "protocols/coe/coe_info.h"

#include "base/byteorder.h"
#include "base/coe_wire.h"
#include "base/mailbox_wire.h"
#include "core/registrar/registrar.h"
#include "mailbox/request/mailbox_request_services.h"
#include "protocols/coe/coe.h"
#include "protocols/coe/coe_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn_coe_od.h"
#include "tarn/tarn_result.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

using namespace tarn::base;

// Turns plain arguments into SDO information request packets and picks fields out of answer data
// at fixed offsets. For a request, an API form gives coe_api_create a lambda around the plain
// create function, which fills a small packet on the stack and passes it to coe_make_request. For
// an answer, the extractors check their pointers, then whatever length they need, and only then
// read. coe_info_record hands one constant table of services to the registrar; the table names
// functions defined further down, hence the declarations here.
TARN_RESULT od_list_create(TARN_ENV* env, void* context, std::uint16_t station,
                           std::uint16_t list_type, TARN_SYNC_QUEUE* queue,
                           TARN_MAILBOX_REQUEST** request);
TARN_RESULT obj_desc_create(TARN_ENV* env, void* context, std::uint16_t station,
                            std::uint16_t index, TARN_SYNC_QUEUE* queue,
                            TARN_MAILBOX_REQUEST** request);
TARN_RESULT entry_desc_create(TARN_ENV* env, void* context, std::uint16_t station,
                              std::uint16_t index, std::uint8_t subindex, std::uint8_t value_info,
                              TARN_SYNC_QUEUE* queue, TARN_MAILBOX_REQUEST** request);
// In contrast to the three forms above, these take the queue as a handle and have a second output
// for the request's handle.
TARN_RESULT api_od_list_create(TARN_ENV* env, void* context, std::uint16_t station,
                               std::uint16_t list_type, TARN_HANDLE queue,
                               TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle);
TARN_RESULT api_obj_desc_create(TARN_ENV* env, void* context, std::uint16_t station,
                                std::uint16_t index, TARN_HANDLE queue,
                                TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle);
TARN_RESULT api_entry_desc_create(TARN_ENV* env, void* context, std::uint16_t station,
                                  std::uint16_t index, std::uint8_t subindex,
                                  std::uint8_t value_info, TARN_HANDLE queue,
                                  TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle);

// The services over the plain extractors: the environment and context are not used.
template <auto Extract, typename... Args> TARN_RESULT extract(TARN_ENV*, void*, Args... args)
{
    // Extract is a template argument, so the call is bound at compile time and each instance has
    // its own address for the constant table below.
    return Extract(args...);
}

// The service signature has no parameter for the value info bit, so this wrapper fixes it, and
// extract adds the unused environment and context. The next two do the same with their bits.
TARN_RESULT default_value(const void* data, std::uint32_t length, void* buffer, std::uint32_t size)
{
    // The braces reject at compile time a constant that does not fit 8 bits.
    return coe_extract_entry_value(data, length, std::uint8_t{TARN_COE_VALUE_INFO_DEFAULT}, buffer,
                                   size);
}
TARN_RESULT minimum_value(const void* data, std::uint32_t length, void* buffer, std::uint32_t size)
{
    return coe_extract_entry_value(data, length, std::uint8_t{TARN_COE_VALUE_INFO_MINIMUM}, buffer,
                                   size);
}
TARN_RESULT maximum_value(const void* data, std::uint32_t length, void* buffer, std::uint32_t size)
{
    return coe_extract_entry_value(data, length, std::uint8_t{TARN_COE_VALUE_INFO_MAXIMUM}, buffer,
                                   size);
}

// Byte n counted from the lowest: for 0x78026040, n = 2 gives 0x02 and n = 3 gives 0x78. n must
// stay below 4, since a shift by 32 or more is undefined.
unsigned byte_of(std::uint32_t value, unsigned n)
{
    return (value >> (8 * n)) & 0xFFu;
}

// Needed because p2 carries three arguments, which a plain format cannot take apart. The layout
// must match the packing in api_entry_desc_create: index in the low 16 bits, subindex in the third
// byte, value info in the top byte.
int entry_desc_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    // snprintf cuts the text to size but returns the length of the uncut text, so the result can
    // be larger than what was stored.
    return std::snprintf(text, size,
                         "Mailbox CoE Entry Description request create, slave %u index %u "
                         "subindex %u valueinfo %u, return code 0x%04X",
                         static_cast<unsigned>(e.p1), static_cast<unsigned>(e.p2 & 0xFFFFu),
                         byte_of(e.p2, 2), byte_of(e.p2, 3), static_cast<unsigned>(e.p3));
}

// Two events get by with a format string for slave, second argument and return code; the third has
// a null format and names a function instead.
constexpr TarnEventText kTexts[] = {
    {TARN_EVT_COE_API_OD_LIST_CREATE,
     "Mailbox CoE OD List request create, slave %u listtype %u, return code 0x%04X"},
    {TARN_EVT_COE_API_OBJ_DESC_CREATE,
     "Mailbox CoE Object Description request create, slave %u index %u, return code 0x%04X"},
    {TARN_EVT_COE_API_ENTRY_DESC_CREATE, nullptr, entry_desc_text},
};

// The plain create services and the extractors are registered for both kinds; the API forms use
// the master kind alone.
constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;

using Data = const void*;
using Length = std::uint32_t;

// Ties each service to its function and to the environment kinds it is registered for. The first
// entry is a hook that contributes kTexts to message formatting. For an extractor, the types
// listed after the function must follow the order of its parameters, since extract passes them on
// one by one.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_OD_LIST_REQUEST_CREATE, od_list_create>(kMasterAndWork),
    registrar_implement<SVC_COE_OBJ_DESC_REQUEST_CREATE, obj_desc_create>(kMasterAndWork),
    registrar_implement<SVC_COE_ENTRY_DESC_REQUEST_CREATE, entry_desc_create>(kMasterAndWork),
    registrar_implement<SVC_COE_EXTRACT_ABORT_CODE,
                        extract<coe_extract_abort_code, Data, Length, std::uint32_t*>>(
        kMasterAndWork),
    registrar_implement<
        SVC_COE_OD_LIST_EXTRACT_INDEXES,
        extract<coe_extract_indexes, Data, Length, std::uint16_t*, std::uint32_t, std::uint32_t*>>(
        kMasterAndWork),
    registrar_implement<SVC_COE_OBJ_DESC_EXTRACT_OBJECT_CODE,
                        extract<coe_extract_obj_code, Data, Length, std::uint8_t*>>(kMasterAndWork),
    registrar_implement<SVC_COE_OBJ_DESC_EXTRACT_DATA_TYPE,
                        extract<coe_extract_obj_data_type, Data, Length, std::uint16_t*>>(
        kMasterAndWork),
    registrar_implement<SVC_COE_OBJ_DESC_EXTRACT_MAX_SUBINDEX,
                        extract<coe_extract_obj_max_subindex, Data, Length, std::uint8_t*>>(
        kMasterAndWork),
    registrar_implement<
        SVC_COE_OBJ_DESC_EXTRACT_NAME,
        extract<coe_extract_obj_name, Data, Length, char*, std::uint32_t, std::uint32_t*>>(
        kMasterAndWork),
    registrar_implement<SVC_COE_ENTRY_DESC_EXTRACT_VALUE_INFO,
                        extract<coe_extract_entry_value_info, Data, Length, std::uint8_t*>>(
        kMasterAndWork),
    registrar_implement<SVC_COE_ENTRY_DESC_EXTRACT_DATA_TYPE,
                        extract<coe_extract_entry_data_type, Data, Length, std::uint16_t*>>(
        kMasterAndWork),
    registrar_implement<SVC_COE_ENTRY_DESC_EXTRACT_UNIT_TYPE,
                        extract<coe_extract_entry_unit_type, Data, Length, std::uint32_t*>>(
        kMasterAndWork),
    registrar_implement<SVC_COE_ENTRY_DESC_EXTRACT_BIT_LENGTH,
                        extract<coe_extract_entry_bit_length, Data, Length, std::uint16_t*>>(
        kMasterAndWork),
    registrar_implement<SVC_COE_ENTRY_DESC_EXTRACT_DEF_VALUE,
                        extract<default_value, Data, Length, void*, std::uint32_t>>(kMasterAndWork),
    registrar_implement<SVC_COE_ENTRY_DESC_EXTRACT_MIN_VALUE,
                        extract<minimum_value, Data, Length, void*, std::uint32_t>>(kMasterAndWork),
    registrar_implement<SVC_COE_ENTRY_DESC_EXTRACT_MAX_VALUE,
                        extract<maximum_value, Data, Length, void*, std::uint32_t>>(kMasterAndWork),
    registrar_implement<
        SVC_COE_ENTRY_DESC_EXTRACT_DESCRIPTION,
        extract<coe_extract_entry_description, Data, Length, char*, std::uint32_t, std::uint32_t*>>(
        kMasterAndWork),
    registrar_implement<SVC_COE_ENTRY_DESC_EXTRACT_OBJECT_ACCESS,
                        extract<coe_extract_entry_access, Data, Length, std::uint16_t*>>(
        kMasterAndWork),
    registrar_implement<SVC_COE_API_OD_LIST_REQUEST_CREATE, api_od_list_create>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_API_OBJ_DESC_REQUEST_CREATE, api_obj_desc_create>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_API_ENTRY_DESC_REQUEST_CREATE, api_entry_desc_create>(
        TARN_ENV_KIND_MASTER),
};

// The value info's bits.
constexpr std::uint8_t kUnitType = TARN_COE_VALUE_INFO_UNIT_TYPE;
// The three value bits rise in the order in which their values lie in the data.
// coe_extract_entry_value depends on this when it compares bits as numbers.
constexpr std::uint8_t kDefault = TARN_COE_VALUE_INFO_DEFAULT;
constexpr std::uint8_t kMinimum = TARN_COE_VALUE_INFO_MINIMUM;
constexpr std::uint8_t kMaximum = TARN_COE_VALUE_INFO_MAXIMUM;

// Offsets in an entry description's data.
constexpr std::uint32_t kEntryValueInfo = 0;
constexpr std::uint32_t kEntryDataType = 1;
// Bytes 3 and 4. The size of the values comes from here, so nothing behind them can be located
// with fewer than 5 bytes.
constexpr std::uint32_t kEntryBitLength = 3;
constexpr std::uint32_t kEntryAccess = 5;
// Present only if the value info has kUnitType set; it then takes bytes 7 to 10.
constexpr std::uint32_t kEntryUnitType = 7;
// Same start as the unit type: the values begin at 7 without one and at 11 with one, and the code
// adds the 4 where it computes an offset.
constexpr std::uint32_t kEntryValues = 7;
// Offsets in an object description's data.
constexpr std::uint32_t kObjectDataType = 0;
constexpr std::uint32_t kObjectMaxSubindex = 2;
constexpr std::uint32_t kObjectCode = 3;
// The name has no length field and runs to the end of the data.
constexpr std::uint32_t kObjectName = 4;

// Makes no check of its own; the extractors test data for null before they use the result.
const std::uint8_t* bytes_of(const void* data)
{
    return static_cast<const std::uint8_t*>(data);
}

// A 16-bit field at the offset of data at least `need` bytes long.
TARN_RESULT field_u16(const void* data, std::uint32_t length, std::uint32_t offset,
                      std::uint16_t* out)
{
    // Pointers are tested before the length, so null data of length 0 report a bad pointer, not a
    // bounds error.
    if (data == nullptr || out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // For the bit length at offset 3 this asks for 5 bytes. On either error the output keeps its
    // old value.
    if (length < offset + 2) {
        return TARN_E_ARRAY_BOUNDS;
    }
    *out = load_u16(bytes_of(data) + offset);
    return TARN_S_OK;
}

// The one-byte counterpart of field_u16, with the same order of checks; empty data fail even for
// offset 0.
TARN_RESULT field_u8(const void* data, std::uint32_t length, std::uint32_t offset,
                     std::uint8_t* out)
{
    if (data == nullptr || out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (length < offset + 1) {
        return TARN_E_ARRAY_BOUNDS;
    }
    *out = bytes_of(data)[offset];
    return TARN_S_OK;
}

// The text from the offset to the end of the data, cut to the buffer and terminated.
void copy_text(const std::uint8_t* data, std::uint32_t length, std::uint32_t offset, char* buffer,
               std::uint32_t size, std::uint32_t* text_length)
{
    // Counts the terminator too, so it can serve as a buffer size: 9 bytes with the text at 4 give
    // 6. The caller must ensure that offset does not exceed length, or the unsigned subtraction
    // wraps.
    const std::uint32_t full = length - offset + 1;
    // Without a buffer only the length is reported. The size test also keeps size - 1 from
    // wrapping.
    if (buffer != nullptr && size > 0) {
        // The smaller of the room before the terminator and the text: with full at 6, size 3
        // copies 2 characters and size 64 copies 5.
        const std::uint32_t copied = size - 1 < full - 1 ? size - 1 : full - 1;
        std::memcpy(buffer, data + offset, copied);
        buffer[copied] = '\0';
    }
    // The full length is reported even when the text was cut, so a result larger than size reveals
    // the cut.
    if (text_length != nullptr) {
        *text_length = full;
    }
}

// Where the entry description's values end and its text begins; needs the value info and the
// bit length (5 bytes).
std::uint32_t entry_text_offset(const std::uint8_t* data)
{
    const std::uint8_t info = data[kEntryValueInfo];
    // All announced values share this one size, rounded up to whole bytes: 12 bits take 2.
    const std::uint32_t n = coe_value_bytes(load_u16(data + kEntryBitLength));
    // Info 0x18 with 16 bits gives 7 + 4 for the unit type + 2 for the default = 13. Even 65535
    // bits make only 8192 bytes a value, so the sum cannot overflow.
    std::uint32_t offset = kEntryValues + ((info & kUnitType) != 0 ? 4 : 0);
    for (const std::uint8_t bit : {kDefault, kMinimum, kMaximum}) {
        if ((info & bit) != 0) {
            offset += n;
        }
    }
    return offset;
}

// ---- requests -----------------------------------------------------------------------------------

TARN_RESULT od_list_create(TARN_ENV* env, void*, std::uint16_t station, std::uint16_t list_type,
                           TARN_SYNC_QUEUE* queue, TARN_MAILBOX_REQUEST** request)
{
    // Room for the largest of the three packets, a 6-byte header and 4 bytes of arguments; this
    // one uses 8.
    std::uint8_t packet[10] = {};
    const std::uint32_t length = coe_info_od_list_packet(packet, list_type);
    return coe_make_request(env, station, queue, packet, length, request);
}

TARN_RESULT obj_desc_create(TARN_ENV* env, void*, std::uint16_t station, std::uint16_t index,
                            TARN_SYNC_QUEUE* queue, TARN_MAILBOX_REQUEST** request)
{
    std::uint8_t packet[10] = {};
    const std::uint32_t length = coe_info_object_packet(packet, index);
    return coe_make_request(env, station, queue, packet, length, request);
}

TARN_RESULT entry_desc_create(TARN_ENV* env, void*, std::uint16_t station, std::uint16_t index,
                              std::uint8_t subindex, std::uint8_t value_info,
                              TARN_SYNC_QUEUE* queue, TARN_MAILBOX_REQUEST** request)
{
    // This request fills all 10 bytes, so a further argument in coe_info_entry_packet needs a
    // larger array here.
    std::uint8_t packet[10] = {};
    const std::uint32_t length = coe_info_entry_packet(packet, index, subindex, value_info);
    return coe_make_request(env, station, queue, packet, length, request);
}

// The API forms (coe_api_create of coe.h).
TARN_RESULT api_od_list_create(TARN_ENV* env, void* context, std::uint16_t station,
                               std::uint16_t list_type, TARN_HANDLE queue,
                               TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle)
{
    // The lambda takes a queue pointer where this function was given a handle. It captures this
    // call's parameters by reference, so it must not outlive the call.
    return coe_api_create(env, queue, request, handle, TARN_EVT_COE_API_OD_LIST_CREATE, station,
                          list_type, [&](TARN_SYNC_QUEUE* q) {
                              return od_list_create(env, context, station, list_type, q, request);
                          });
}

TARN_RESULT api_obj_desc_create(TARN_ENV* env, void* context, std::uint16_t station,
                                std::uint16_t index, TARN_HANDLE queue,
                                TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle)
{
    return coe_api_create(env, queue, request, handle, TARN_EVT_COE_API_OBJ_DESC_CREATE, station,
                          index, [&](TARN_SYNC_QUEUE* q) {
                              return obj_desc_create(env, context, station, index, q, request);
                          });
}

TARN_RESULT api_entry_desc_create(TARN_ENV* env, void* context, std::uint16_t station,
                                  std::uint16_t index, std::uint8_t subindex,
                                  std::uint8_t value_info, TARN_HANDLE queue,
                                  TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle)
{
    // Packs three arguments into one event parameter: index 0x6040, subindex 2 and value info 0x78
    // become 0x78026040. The widening comes before the shift because a byte would be promoted to
    // int, and a value info of 0x80 or more would then reach the sign bit.
    const std::uint32_t p2 =
        std::uint32_t{index} | std::uint32_t{subindex} << 16 | std::uint32_t{value_info} << 24;
    return coe_api_create(env, queue, request, handle, TARN_EVT_COE_API_ENTRY_DESC_CREATE, station,
                          p2, [&](TARN_SYNC_QUEUE* q) {
                              return entry_desc_create(env, context, station, index, subindex,
                                                       value_info, q, request);
                          });
}

// The CoE header (service 8) and the SDO-information header of an opcode, no fragments left.
void info_header(std::uint8_t* packet, std::uint8_t opcode)
{
    // Must come first, as the writes below set bytes of the same header. What they leave alone
    // stays 0, the count of fragments left included.
    std::memset(packet, 0, COE_INFO_HEADER_SIZE);
    coe_set_service(packet, COE_SERVICE_SDO_INFORMATION);
    packet[COE_INFO_OPCODE_OFFSET] = opcode;
}

} // namespace

// ---- the packets --------------------------------------------------------------------------------

std::uint32_t coe_info_od_list_packet(std::uint8_t* packet, std::uint16_t list_type)
{
    info_header(packet, COE_INFO_OD_LIST_REQUEST);
    // Stored low byte first: list type 0x0102 becomes 0x02 0x01, directly behind the header.
    store_u16(packet + COE_INFO_HEADER_SIZE, list_type);
    return COE_INFO_HEADER_SIZE + 2;
}

// Same shape as the list request under another opcode; packet needs room for 8 bytes.
std::uint32_t coe_info_object_packet(std::uint8_t* packet, std::uint16_t index)
{
    info_header(packet, COE_INFO_OBJECT_DESCRIPTION_REQUEST);
    store_u16(packet + COE_INFO_HEADER_SIZE, index);
    return COE_INFO_HEADER_SIZE + 2;
}

std::uint32_t coe_info_entry_packet(std::uint8_t* packet, std::uint16_t index,
                                    std::uint8_t subindex, std::uint8_t value_info)
{
    info_header(packet, COE_INFO_ENTRY_DESCRIPTION_REQUEST);
    store_u16(packet + COE_INFO_HEADER_SIZE, index);
    // Subindex and value info follow the two index bytes, at 8 and 9, which makes this packet 2
    // bytes longer than the others.
    packet[COE_INFO_HEADER_SIZE + 2] = subindex;
    packet[COE_INFO_HEADER_SIZE + 3] = value_info;
    return COE_INFO_HEADER_SIZE + 4;
}

// ---- the extractors -----------------------------------------------------------------------------

TARN_RESULT coe_extract_abort_code(const void* data, std::uint32_t length, std::uint32_t* code)
{
    if (data == nullptr || code == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Bytes behind the fourth are ignored, so longer data are no error.
    if (length < 4) {
        return TARN_E_ARRAY_BOUNDS;
    }
    *code = load_u32(bytes_of(data));
    return TARN_S_OK;
}

// With indexes null it only counts, so a caller can ask for the number, make room and call again.
// Too small an array is no error; a count above entries shows that indexes were left out.
TARN_RESULT coe_extract_indexes(const void* data, std::uint32_t length, std::uint16_t* indexes,
                                std::uint32_t entries, std::uint32_t* count)
{
    if (data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // An odd last byte is dropped: 7 bytes give 3. Empty data give 0 and success.
    const std::uint32_t found = length / 2;
    if (indexes != nullptr) {
        // entries bounds the writes and found bounds the reads.
        const std::uint32_t copied = entries < found ? entries : found;
        for (std::uint32_t i = 0; i < copied; ++i) {
            indexes[i] = load_u16(bytes_of(data) + 2 * i);
        }
    }
    if (count != nullptr) {
        *count = found;
    }
    return TARN_S_OK;
}

TARN_RESULT coe_extract_obj_data_type(const void* data, std::uint32_t length,
                                      std::uint16_t* data_type)
{
    return field_u16(data, length, kObjectDataType, data_type);
}

// Answers from 3 bytes on, even if the object code and the name are missing.
TARN_RESULT coe_extract_obj_max_subindex(const void* data, std::uint32_t length,
                                         std::uint8_t* max_subindex)
{
    return field_u8(data, length, kObjectMaxSubindex, max_subindex);
}

TARN_RESULT coe_extract_obj_code(const void* data, std::uint32_t length, std::uint8_t* code)
{
    return field_u8(data, length, kObjectCode, code);
}

TARN_RESULT coe_extract_obj_name(const void* data, std::uint32_t length, char* buffer,
                                 std::uint32_t size, std::uint32_t* text_length)
{
    if (data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Exactly 4 bytes are accepted as an empty name with a text length of 1. The check also meets
    // the precondition of copy_text.
    if (length < kObjectName) {
        return TARN_E_ARRAY_BOUNDS;
    }
    copy_text(bytes_of(data), length, kObjectName, buffer, size, text_length);
    return TARN_S_OK;
}

// Gives the raw bits, which tell in advance for which fields the unit type and value extractors
// would answer TARN_E_DECODE.
TARN_RESULT coe_extract_entry_value_info(const void* data, std::uint32_t length,
                                         std::uint8_t* value_info)
{
    return field_u8(data, length, kEntryValueInfo, value_info);
}

TARN_RESULT coe_extract_entry_data_type(const void* data, std::uint32_t length,
                                        std::uint16_t* data_type)
{
    return field_u16(data, length, kEntryDataType, data_type);
}

TARN_RESULT coe_extract_entry_bit_length(const void* data, std::uint32_t length,
                                         std::uint16_t* bit_length)
{
    return field_u16(data, length, kEntryBitLength, bit_length);
}

TARN_RESULT coe_extract_entry_access(const void* data, std::uint32_t length, std::uint16_t* access)
{
    return field_u16(data, length, kEntryAccess, access);
}

TARN_RESULT coe_extract_entry_unit_type(const void* data, std::uint32_t length,
                                        std::uint32_t* unit_type)
{
    if (data == nullptr || unit_type == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // One byte is enough to decide whether a unit type exists, so the field's own length is tested
    // later. Data without the bit therefore give TARN_E_DECODE even when they are short.
    if (length == 0) {
        return TARN_E_ARRAY_BOUNDS;
    }
    if ((bytes_of(data)[kEntryValueInfo] & kUnitType) == 0) {
        return TARN_E_DECODE;
    }
    // The whole 32-bit field must be there (11 bytes).
    if (length < kEntryUnitType + 4) {
        return TARN_E_ARRAY_BOUNDS;
    }
    *unit_type = load_u32(bytes_of(data) + kEntryUnitType);
    return TARN_S_OK;
}

// Copies the raw bytes of one value, cut to size, without telling how many; the bit length gives
// the value's size. Buffer bytes behind the copy are left alone. which must be exactly one of the
// three value bits.
TARN_RESULT coe_extract_entry_value(const void* data, std::uint32_t length, std::uint8_t which,
                                    void* buffer, std::uint32_t size)
{
    if (data == nullptr || buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The same as length < 5: the value info and both bytes of the bit length are read below.
    if (length <= kEntryBitLength + 1) {
        return TARN_E_ARRAY_BOUNDS;
    }
    const std::uint8_t* bytes = bytes_of(data);
    const std::uint8_t info = bytes[kEntryValueInfo];
    if ((info & which) == 0) {
        return TARN_E_DECODE;
    }
    const std::uint32_t n = coe_value_bytes(load_u16(bytes + kEntryBitLength));
    std::uint32_t offset = kEntryValues + ((info & kUnitType) != 0 ? 4 : 0);
    // Only announced values stored ahead of the wanted one count, and the maximum is last, so it
    // is not in the list. Info 0x70 with 8 bits puts the maximum at 7 + 1 + 1 = 9.
    for (const std::uint8_t bit : {kDefault, kMinimum}) {
        if (bit < which && (info & bit) != 0) {
            offset += n;
        }
    }
    // Only the bytes to be copied must be present: a 4-byte value read with size 2 needs 2 bytes
    // behind the offset.
    const std::uint32_t copied = size < n ? size : n;
    if (length < offset + copied) {
        return TARN_E_ARRAY_BOUNDS;
    }
    std::memcpy(buffer, bytes + offset, copied);
    return TARN_S_OK;
}

TARN_RESULT coe_extract_entry_description(const void* data, std::uint32_t length, char* buffer,
                                          std::uint32_t size, std::uint32_t* text_length)
{
    if (data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Has to precede entry_text_offset, which reads bytes 0, 3 and 4 unchecked.
    if (length <= kEntryBitLength + 1) {
        return TARN_E_ARRAY_BOUNDS;
    }
    const std::uint32_t offset = entry_text_offset(bytes_of(data));
    // The offset is computed from the data's own fields and may lie past their end; copy_text
    // would then wrap its length. Equality is fine and means an empty text.
    if (length < offset) {
        return TARN_E_ARRAY_BOUNDS;
    }
    copy_text(bytes_of(data), length, offset, buffer, size, text_length);
    return TARN_S_OK;
}

TARN_RESULT coe_info_record(TARN_ENV* env)
{
    // std::size keeps the count in step with the table when entries are added.
    return registrar_record_table(env, TARN_MODULE_COE, kRegistrations, std::size(kRegistrations));
}
