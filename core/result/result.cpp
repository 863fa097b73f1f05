// The table of return codes and their texts, sorted by code for a binary search.

#include "core/result/result.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Turns a return code into its English text, from a table fixed at compile time. A compile-time
// check walks neighbouring pairs of this struct and stops the build if their codes don't strictly
// ascend, which is what lets the lookup halve its range instead of scanning. The C entry point
// checks its arguments, asks that lookup for the text and copies as much as fits into the caller's
// buffer. Nothing here is modified at run time, so the functions share no changing state and need
// no order of calls.
struct ResultText {
    // The sort and search key; entries are ordered by the < of this type, not by the constant's
    // name.
    TARN_RESULT code;
    // Points at a string literal, so it lasts as long as the program and nobody frees it.
    const char* text;
};

// A new entry has to go in at the place its numeric value demands, since appending it to the end
// compiles only if its code is the largest. The array size is deduced, so no count needs updating.
// The texts reach callers byte for byte, spelling included, so editing one changes what
// TarnGetErrorMessage delivers. It must stay constexpr for the compile-time order check to read
// it.
constexpr ResultText kResultTexts[] = {
    {TARN_S_OK, "No error"},
    {TARN_S_BUFFER_LIMIT, "Buffer size limit for current call. Require more calls"},
    {TARN_S_NO_MORE_ITEMS, "No more items (for get next functions)"},
    {TARN_S_PI_ALREADY_SYNCHRONIZED, "Process Image double buffer is already synchronized"},
    {TARN_S_NO_MORE_ITEMS_WAIT, "No more items, but wait for new events(mailbox)"},
    {TARN_S_TIMEOUT, "Timeout"},
    {TARN_S_THREAD_EXIT, "Thread exit code"},
    {TARN_S_PENDING, "Call need synchronization (internal)"},
    {TARN_S_REDUNDANCY_STATE, "Indicate network redundancy state"},
    {TARN_S_TRY_AGAIN, "Try again"},
    {TARN_S_STATE_CHANGED, "Object has changed its state"},
    {TARN_S_EEPROM_ERRORS_IGNORED, "The EEPROM operation is completed and EEPROM access errors (CRC/LOAD/PDI) were ignored."},
    {TARN_S_PI_ACCESS_TOO_LATE, "PI access is to late, some bus data can be lost"},
    {TARN_S_PI_ACCESS_TOO_FAST, "PI access is to fast, no bus data change since last access"},
    {TARN_E_NO_MEMORY, "Memory limit(usually can not allocate new memory)"},
    {TARN_E_INVALID_ARGUMENTS, "Function calls with invalid arguments"},
    {TARN_E_GENERAL, "General error"},
    {TARN_E_NOT_IMPLEMENTED, "Function not implemented"},
    {TARN_E_XML_OPEN, "Can't open xml file"},
    {TARN_E_XML_CONTENT, "Xml configuration file contains errors"},
    {TARN_E_NOT_CONFIGURED, "Master not configured. You must configure master before call"},
    {TARN_E_NOT_CONNECTED, "Master not connected. You must connect master before call"},
    {TARN_E_ALREADY_CONNECTED, "Master already connected"},
    {TARN_E_INVALID_SLAVE_INDEX, "Invalid slave index"},
    {TARN_E_INVALID_TRANSITION, "Invalid transition. Can't transit master to request state"},
    {TARN_E_DRIVER_LOAD, "Can't load driver"},
    {TARN_E_DRIVER_INIT, "Can't initialize driver"},
    {TARN_E_DRIVER_NOT_SUPPORTED, "Driver not supported"},
    {TARN_E_DRIVER_NOT_LOADED, "Driver not loaded"},
    {TARN_E_FRAME_SEND, "Can't send frame"},
    {TARN_E_FRAME_RECEIVE, "Can't receive frame"},
    {TARN_E_TRACE_OVERFLOW, "Trace buffer overflow"},
    {TARN_E_TRANSITION_FOR_STATE, "Incorrect transition for current master state"},
    {TARN_E_TRANSITION, "Transition error"},
    {TARN_E_INVALID_POINTER, "Invalid pointer"},
    {TARN_E_INVALID_COMMAND_TYPE, "Invalid command type"},
    {TARN_E_TRANSITION_FORBIDDEN, "Transition forbidden (can't send frames to the network)"},
    {TARN_E_CALL_TIMEOUT, "Call timeout"},
    {TARN_E_COE_TRANSITION_ABORTED, "Mailbox CanOpen transition aborted"},
    {TARN_E_INVALID_WKC, "Invalid working counter received"},
    {TARN_E_INVALID_SLAVE_STATE, "Invalid slave state"},
    {TARN_E_SNAPSHOT_DATA_LOST, "Data lose at snapshot call"},
    {TARN_E_ACYCLIC_DATA_NOT_SET, "Acyclic cmd data is not set"},
    {TARN_E_RESERVED_COMMAND, "Can't add reserved cmd to command container"},
    {TARN_E_BUFFER_LIMIT, "Buffer size limit"},
    {TARN_E_BUILD_TELEGRAM, "Can't build EtherCAT telegram"},
    {TARN_E_BUILD_FRAME, "Can't build EtherCAT frame"},
    {TARN_E_CONFIG_LOAD_STATE, "Can't load configuration at current master state"},
    {TARN_E_CONFIG_VERIFICATION, "Can't load configuration because verification errors"},
    {TARN_E_READ_SLAVE_STATES, "Can't read slave states from network"},
    {TARN_E_SLAVE_TRANSITION, "Can't transit slave to request state"},
    {TARN_E_MASTER_INIT_COMMANDS, "Can't send master init commands"},
    {TARN_E_ALREADY_STARTED, "Master already started"},
    {TARN_E_THREAD_INIT, "Can't initialize thread"},
    {TARN_E_EEPROM_READ, "Error occurred while reading EEPROM"},
    {TARN_E_MAILBOX_NOT_SUPPORTED, "Mailbox not supported"},
    {TARN_E_COE_NOT_SUPPORTED, "Mailbox CoE not supported"},
    {TARN_E_PI_ALREADY_UNLOCKED, "Process Image already unlocked"},
    {TARN_E_FRAME_SIZE, "Process frame error: invalid frame size"},
    {TARN_E_FRAME_TYPE, "Process frame error: unsupported EtherCAT frame type"},
    {TARN_E_COMMAND_LENGTH, "Process frame error: invalid command length"},
    {TARN_E_FRAME_INTERNAL_DATA, "Process frame error: invalid internal data"},
    {TARN_E_EEPROM_WRITE, "Error occurred while writing EEPROM"},
    {TARN_E_NOT_STARTED, "Master not started. You must start master before call"},
    {TARN_E_ARRAY_BOUNDS, "Array bounds error exceeded"},
    {TARN_E_RECEIVE_TIMEOUT, "Frame receive time-out"},
    {TARN_E_EEPROM_ACCESS_DENIED, "Access to EEPROM temporarily denied"},
    {TARN_E_BUSY, "Busy"},
    {TARN_E_INVALID_TIME, "Invalid time"},
    {TARN_E_ABORTED, "Call has been aborted"},
    {TARN_E_NO_SLAVE_PI_REGION, "Slave PI region doesn't exist"},
    {TARN_E_DC_SYNCHRONIZATION, "EtherCAT DC synchronization error"},
    {TARN_E_BAD_CONTEXT, "Bad context"},
    {TARN_E_NOT_PERMITTED, "Operation is not permitted"},
    {TARN_E_BAD_INI_CONTENT, "Bad Master INI file content"},
    {TARN_E_BAD_OBJECT, "Bad object"},
    {TARN_E_SUBSYSTEM_TRANSFER, "Can't send/receive data between Master subsystems"},
    {TARN_E_INVALID_FOR_STATE, "Call is invalid or forbidden for current object state"},
    {TARN_E_FILE_OPEN, "Can't open file"},
    {TARN_E_FILE_WRITE, "Can't write to file"},
    {TARN_E_FILE_READ, "Can't read from file"},
    {TARN_E_ENCODE, "Can't encode data"},
    {TARN_E_DECODE, "Can't decode data"},
    {TARN_E_ADAPTER_NOT_FOUND, "Ethernet adapter cannot be found"},
    {TARN_E_DRIVER_FUNCTION_NOT_IMPLEMENTED, "Driver function not implemented"},
    {TARN_E_QUEUE_NO_RESOURCE, "Queue has no resource to complete operation"},
    {TARN_E_QUEUE_EMPTY, "Queue has no items to return"},
    {TARN_E_SLAVE_VALIDATION, "Slave validation is failed"},
    {TARN_E_TOPOLOGY_INIT, "Topology initialization failed"},
    {TARN_E_EMPTY_BUS, "Empty bus in the confuguration."},
    {TARN_E_COE_UNSUPPORTED_DATA_TYPE, "CoE: Unsupported CANOpen data type"},
    {TARN_E_COE_READ_ONLY, "CoE: Access to read only object"},
    {TARN_E_COE_WRITE_ONLY, "CoE: Access to write only object"},
    {TARN_E_COE_INCOMPLETE_ENTRY, "CoE: Incomplete object entry description"},
    {TARN_E_COE_SDO_INFO_ERROR, "CoE: SDO information error response"},
    {TARN_E_VOE_NOT_SUPPORTED, "Mailbox VoE not supported"},
    {TARN_E_MASTER_LOCKED, "Master is already locked"},
    {TARN_E_NO_RIGHTS, "No rights to complete this operation"},
    {TARN_E_USER_NOT_FOUND, "User not found in the configuration"},
    {TARN_E_MASTER_NAME_NOT_FOUND, "Master name cannot be found"},
    {TARN_E_CYCLIC_TASK_NOT_FOUND, "ENI cyclic task cannot be found"},
    {TARN_E_AOE_ERROR_CODE, "Error code in AoE header is received"},
    {TARN_E_AOE_RESULT, "Result in AoE command response not 0"},
    {TARN_E_AOE_HEADER, "Failed to build/parse AoE header"},
    {TARN_E_AOE_NOT_SUPPORTED, "Mailbox AoE not supported"},
    {TARN_E_AOE_ROUTE_NOT_FOUND, "AoE route not found"},
    {TARN_E_SOE_NOT_SUPPORTED, "Mailbox SoE not supported"},
    {TARN_E_SOE_ERROR_RESPONSE, "Error bit in SoE response is true. See error code for more information"},
    {TARN_E_SOE_HEADER, "Failed to build/parse SoE header"},
    {TARN_E_SOE_FRAGMENT_LEFT, "SoE Fragment is left"},
    {TARN_E_EOE_NOT_SUPPORTED, "Mailbox EoE not supported"},
    {TARN_E_FOE_NOT_SUPPORTED, "Mailbox FoE not supported"},
    {TARN_E_NO_OBJECT_IN_OD, "No object in OD"},
    {TARN_E_OD_OBJECT_EXISTS, "Object is already in OD"},
    {TARN_E_OD_DESCRIPTION_EXISTS, "OD entry description already exists"},
    {TARN_E_OD_DESCRIPTION_CREATE, "Failed to create OD entry description"},
    {TARN_E_OD_OBJECT_TYPE, "OD object type is invalid"},
    {TARN_E_OD_ACCESS_TYPE, "OD access type is invalid"},
    {TARN_E_OD_DATA_TYPE, "Invalid OD data type"},
    {TARN_E_OD_ACCESS_DENIED, "Access to OD denied"},
    {TARN_E_OD_NOT_CREATED, "OD has not been created"},
    {TARN_E_MBX_COE_SERVICE, "Mailbox error: not supported CoE service in CoE header"},
    {TARN_E_MBX_COE_SDO_HEADER, "Mailbox error: invalid CoE SDO header"},
    {TARN_E_MBX_COE_SDO_LENGTH, "Mailbox error: CoE SDO service with Len < 10"},
    {TARN_E_MBX_INVALID_SIZE, "Mailbox error: invalid size"},
    {TARN_E_OD_SUBOBJECT_NOT_FOUND, "Sub-object not found in object"},
    {TARN_E_OD_VALUE_ABOVE_MAXIMUM, "Entry value is more than maximum"},
    {TARN_E_OD_VALUE_BELOW_MINIMUM, "Entry value is less than minimum"},
    {TARN_E_ALREADY_INITIALIZED, "Object or master library already initialized"},
    {TARN_E_REGION_OUTSIDE_PI, "The specified region is out of process image"},
    {TARN_E_REGION_ALREADY_MAPPED, "The specified region of process image is already mapped"},
    {TARN_E_NOT_INITIALIZED, "Object or master library is not initialized yet"},
    {TARN_E_ALREADY_EXISTS, "Item or object already exists"},
    {TARN_E_FRAME_GENERAL, "Process frame error: general error"},
    {TARN_E_FRAME_QUEUE_FULL, "Process frame error: queued is full"},
    {TARN_E_FRAME_TO_SCHEDULER, "Process frame error: can't transfer frame to scheduler"},
    {TARN_E_FRAME_PREPARE_SEND, "Process frame error: error preparing to send"},
    {TARN_E_FRAME_WAIT_TIMEOUT, "Process frame error: waiting timeout is expired"},
    {TARN_E_FRAME_SEND_TIMEOUT, "Process frame error: sending timeout is expired"},
    {TARN_E_FRAME_SCHEDULER_DESTROYED, "Process frame error: scheduler is destroyed"},
    {TARN_E_FRAME_CANCELED, "Process frame error: canceled"},
    {TARN_E_FRAME_TOO_LONG, "Process frame error: frame is too long"},
    {TARN_E_FRAME_COMMAND_TOO_BIG, "Process frame error: the command size is too big to be placed into the frame"},
    {TARN_E_MBX_WAITING_FOR_DATA, "Mailbox request is waiting for outcoming data"},
    {TARN_E_MBX_ERROR_DATA, "Mailbox request answered with error data"},
    {TARN_E_MBX_NO_ERROR_DATA, "Mailbox request answered with no error data"},
    {TARN_E_MBX_ALREADY_FINISHED, "Mailbox request is already finished"},
    {TARN_E_MBX_GENERAL, "Mailbox general error"},
    {TARN_E_MBX_HEADER_SYNTAX, "Syntax of mailbox header is wrong"},
    {TARN_E_MBX_CHANNEL, "Wrong channel number is used for Mailbox"},
    {TARN_E_MBX_SERVICE_NOT_SUPPORTED, "The service in the mailbox protocol is not supported"},
    {TARN_E_MBX_PROTOCOL_HEADER, "The header of the mailbox protocol is wrong"},
    {TARN_E_MBX_DATA_TOO_SHORT, "Length of received mailbox data is too short"},
    {TARN_E_MBX_NO_RESOURCES, "Mailbox protocol cannot be processed because of limited resources"},
    {TARN_E_MBX_LENGTH_INCONSISTENT, "The length of data is inconsistent"},
    {TARN_E_MODULE_INIT, "Master module initialization failed"},
    {TARN_E_SINGLE_THREAD_INIT, "Single Thread mode initialization failed or not allowed"},
    {TARN_E_MULTI_THREAD_INIT, "Multi Thread mode initialization failed or not allowed"},
    {TARN_E_CONNECTION, "Connection to remote side is not initialized or broken."},
    {TARN_E_RPC_RESPONSE, "Could not parse rpc respond."},
    {TARN_E_RPC_CHANNEL, "Could not initialize RPC channel."},
    {TARN_E_LIBRARY_INIT, "Could not initialize library."},
    {TARN_E_NO_CONTENT, "Entry content is empty. No additional items could be retrieved."},
    {TARN_E_SYSTEM_CALL, "System call failed."},
    {TARN_E_SECONDARY_MODE, "Master is in secondary mode"},
    {TARN_E_NO_HW_SEND_SCHEDULER, "Driver does not support HW send scheduler feature"},
    {TARN_E_NO_TIMED_SEND, "Driver does not support timed send feature"},
    {TARN_E_NO_TIMED_SEND_EMULATION, "Driver does not support timed send emulation feature"},
    {TARN_E_NO_HW_SNIFFER, "Driver does not support HW sniffer feature"},
    {TARN_E_INVALID_MEMORY_POOL_SIZE, "Invalid memory pool size"},
    {TARN_E_MEMORY_POOL_ALLOC, "Unable to allocate memory pool"},
    {TARN_E_MEMORY_POOL_ALIGN, "Pointer to memory pool is not align"},
    {TARN_E_RPC_SYNC_QUEUE_LENGTH, "Invalid RPC sync queue length"},
    {TARN_E_SAFETY_LINK, "AC: can't link all safety connections "},
};

// Compares each entry with the one before it. Neighbours are enough, because < is transitive: if
// every step ascends, the whole table does.
constexpr bool result_texts_sorted()
{
    // Starts at 1 because the body reads entry i - 1; a table with a single entry would pass
    // without a comparison.
    for (std::size_t i = 1; i < std::size(kResultTexts); ++i) {
        // Asks for strictly less, so equal neighbours fail as well. Codes 1, 2, 2 pass at i = 1
        // and fail at i = 2, which is how a duplicate is caught along with a wrong order.
        if (!(kResultTexts[i - 1].code < kResultTexts[i].code)) {
            return false;
        }
    }
    return true;
}
// The lookup has no check of its own at run time: in an unsorted table it could discard the half
// that holds the code and answer "Unknown" for a listed one. Failing the build here rules that
// out.
static_assert(result_texts_sorted(), "the return-code table must be sorted and free of duplicates");

}  // namespace

// Finds the first entry whose code is not less than the wanted one, then tests whether it is an
// exact match. The caller gets a pointer to a literal, not a copy, and must neither free nor
// modify it.
const char* return_code_text(TARN_RESULT code)
{
    // The search range is half open, from low up to but not including high. Throughout the loop,
    // entries before low have smaller codes than the wanted one, and entries from high on have
    // codes equal to or above it.
    std::size_t low = 0;
    // One past the last entry. It is a bound and not an index to read; mid stays below it.
    std::size_t high = std::size(kResultTexts);
    // Ends when low and high meet. With four entries and the wanted code at index 2: mid 2 is not
    // less, so high becomes 2; mid 1 is less, so low becomes 2; the loop stops with low on the
    // match.
    while (low < high) {
        // Rounds down, so mid is below high and the entry read next exists. Adding half the
        // distance to low also avoids forming low + high, which could overflow for huge ranges.
        const std::size_t mid = low + (high - low) / 2;
        if (kResultTexts[mid].code < code) {
            // The + 1 guarantees progress. With low 3 and high 4, mid is 3; setting low to mid
            // would leave the range unchanged and loop forever.
            low = mid + 1;
        } else {
            // Keeps mid as a candidate, since its code may be the wanted one: equality also takes
            // this branch, and the match is confirmed after the loop.
            high = mid;
        }
    }
    // A code above every listed one leaves low at the table size, so the bound has to be tested
    // before the entry is read. A code that falls in a gap stops at the next larger entry, and the
    // equality test turns it away.
    if (low < std::size(kResultTexts) && kResultTexts[low].code == code) {
        return kResultTexts[low].text;
    }
    return "Unknown";
}

// Copies the text for a code into the caller's buffer and reports its full length through the
// optional last parameter. An unlisted code still succeeds and delivers "Unknown". A text that
// doesn't fit is cut and the call also succeeds, so a caller detects the cut by finding the
// reported length greater than buffer_length.
extern "C" TARN_API TARN_RESULT TarnGetErrorMessage(TARN_RESULT code, char* buffer,
                                                    uint32_t buffer_length, uint32_t* length)
{
    // Leaves *length untouched on this path, so the length can't be queried with a null or
    // zero-sized buffer; at least one byte of room is needed.
    if (buffer == nullptr || buffer_length == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Needs no null check, as the lookup falls back to a literal for unlisted codes.
    const char* text = return_code_text(code);
    // Counts the characters without the terminating zero, so the copy below never includes it.
    const std::size_t text_length = std::strlen(text);
    // No terminator is added: a caller that wants one passes a cleared buffer one longer.
    std::memcpy(buffer, text, std::min<std::size_t>(text_length, buffer_length));
    // Reports the length of the whole text, not the number of bytes copied. For TARN_S_TIMEOUT and
    // a buffer of 4, the buffer receives "Time" and the length is 7; with a buffer of 20, 7 bytes
    // are written and the other 13 keep their old content.
    if (length != nullptr) {
        *length = static_cast<uint32_t>(text_length);
    }
    return TARN_S_OK;
}
