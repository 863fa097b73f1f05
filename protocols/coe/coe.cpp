// The CoE module (module 0x2C): its state per master and per WORK executor environment, its two
// settings, the SDO requests it builds for callers, complete access, the engine it attaches to
// the CoE exchanges of the mailbox module (coe_sdo.cpp), packets that slaves send on their own
// (emergencies go to the CoE emergency module), abort-code texts and its event texts.
#include "protocols/coe/coe.h"

#include "base/code_text.h"
#include "base/coe_wire.h"
#include "base/mailbox_wire.h"
#include "core/env/env_services.h"
#include "core/handles/handles_services.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "mailbox/request/mailbox_request_handles.h"
#include "mailbox/request/mailbox_request_services.h"
#include "protocols/coe/coe_emergency_services.h"
#include "protocols/coe/coe_info.h"
#include "protocols/coe/coe_initcmd.h"
#include "protocols/coe/coe_object.h"
#include "protocols/coe/coe_od.h"
#include "protocols/coe/coe_sdo.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/pool/pool.h"
#include "runtime/tasks/taskqueue.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_result.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

using namespace tarn::base;

// The INI module gets the addresses of these fields together with their sizes, so a change of a
// field's type has to be matched in on_read_parameters.
struct CoeSettings {
    std::uint32_t complete_access_timeout; // ms: "CoECompleteAccessTimeoutMs"
    std::uint8_t expedited_enable;         // "mailbox.coe.sdo.expedited.enable"
};

// One block per master environment and per WORK executor environment. The settings are filled only
// in the master's block; code in an executor reaches them through master_state, while the pool is
// used from the environment's own block.
struct CoeState {
    TARN_ENV* env;
    // Null in an executor environment until master_state has looked it up once.
    CoeState* master; // the master environment's state (itself there)
    CoeSettings settings;
    // Null until the first transfer is taken; state_fini destroys it only when it exists.
    TARN_ELEMENT_POOL* transfers; // object-transfer records (coe_object.h)
};

// The handlers are declared ahead because the registration table names them as template arguments
// before their bodies appear.
TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block);
void state_fini(TARN_ENV* env, void* block);
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT transfer_attach(TARN_ENV* env, void* context, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t channel, std::uint32_t direction);
TARN_RESULT upload_create(TARN_ENV* env, void* context, std::uint16_t station, std::uint16_t index,
                          std::uint8_t subindex, TARN_SYNC_QUEUE* queue,
                          TARN_MAILBOX_REQUEST** request);
TARN_RESULT download_create(TARN_ENV* env, void* context, std::uint16_t station,
                            std::uint16_t index, std::uint8_t subindex, std::uint32_t size,
                            TARN_SYNC_QUEUE* queue, TARN_MAILBOX_REQUEST** request);
TARN_RESULT enable_complete_access(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request);
TARN_RESULT abort_code_text(TARN_ENV* env, void* context, std::uint32_t code, char* buffer,
                            std::uint32_t size, std::uint32_t* length);
TARN_RESULT accept_unsolicited(TARN_ENV* env, void* context, std::uint16_t station,
                               TARN_MAILBOX_REQUEST* request);
TARN_RESULT api_upload_create(TARN_ENV* env, void* context, std::uint16_t station,
                              std::uint16_t index, std::uint8_t subindex, TARN_HANDLE queue,
                              TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle);
TARN_RESULT api_download_create(TARN_ENV* env, void* context, std::uint16_t station,
                                std::uint16_t index, std::uint8_t subindex, std::uint32_t size,
                                TARN_HANDLE queue, TARN_MAILBOX_REQUEST** request,
                                TARN_HANDLE* handle);
const void* param_owner(TARN_ENV* env, void* context);

// ---- texts ------------------------------------------------------------------------------------

constexpr CodeText kAbortTexts[] = {
    {0x05030000, "Toggle bit not changed."},
    {0x05040000, "SDO protocol timeout."},
    {0x05040001, "Client/Server command specifier not valid or unlnown."},
    {0x05040005, "Out of memory."},
    {0x06010000, "Unsupported access to an object."},
    {0x06010001, "Attempt to read a write only object."},
    {0x06010002, "Attempt to write a read only object."},
    {0x06010003, "Subindex can not be written, SI0 must be 0 for write access."},
    {0x06010004, "SDO Complete Access not supported fro objects of variable length such as ENUM "
                 "object types."},
    {0x06010005, "Object length exceeds mailbox size."},
    {0x06010006, "Object mapped to RxPDO, SDO download blocked."},
    {0x06020000, "The object does not exist in the object dictionary."},
    {0x06040041, "The object can not be mapped into the PDO."},
    {0x06040042, "The number and length of the objects to be mapped would exceed the PDO length."},
    {0x06040043, "General parameter incompatibility reason."},
    {0x06040047, "General internal incompatibility in the device."},
    {0x06060000, "Access failed due to a hardware error."},
    {0x06070010, "Data type does not match, length of service parameter does not match."},
    {0x06070012, "Data type does not match, length of service parameter too high."},
    {0x06070013, "Data type does not match, length of service parameter too low."},
    {0x06090011, "Subindex does not exist."},
    {0x06090030, "Value range of parameter exceeded."},
    {0x06090031, "Value of parameter written too high."},
    {0x06090032, "Value of parameter written too low."},
    {0x06090033, "Configured module list does not match detected module list. It shall be used "
                 "if Object 0xF03x is written but does not fit to object 0xF05x."},
    {0x06090036, "Maximum value is less than minimum value."},
    {0x08000000, "General error."},
    {0x08000020, "Data can not be transferred or stored to the application."},
    {0x08000021, "Data can not be transferred or stored to the application because of local "
                 "control."},
    {0x08000022, "Data can not be transferred or stored to the application because of the "
                 "present device state."},
    {0x08000023, "Object dictionary dynamic generation fails or no object dictionary is present."},
};

unsigned low(std::uint32_t value)
{
    return value & 0xFFFFu;
}
unsigned high(std::uint32_t value)
{
    return value >> 16;
}
// Byte n of an event parameter, counted from the lowest, with n from 0 to 3: byte_of(0x02040003,
// 2) is 0x04. A larger n would shift by 32 bits or more, which is undefined.
unsigned byte_of(std::uint32_t value, unsigned n)
{
    return (value >> (8 * n)) & 0xFFu;
}

// Here p2 holds the index in its high word and the subindex in its low word: 0x60410001 reads as
// index 0x6041, subindex 1. The events of the API calls pack the two the other way round, so the
// formatters cannot be swapped.
int aborted_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "SDO transfer for slave %u is aborted: index 0x%04X, subindex %u, abort "
                         "code 0x%08X",
                         low(e.p1), high(e.p2), low(e.p2), static_cast<unsigned>(e.p3));
}
// The packing is that of aborted_text.
int info_error_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "SDO information error for slave %u: index 0x%04X, subindex %u, abort "
                         "code 0x%08X",
                         low(e.p1), high(e.p2), low(e.p2), static_cast<unsigned>(e.p3));
}
int invalid_service_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size, "Invalid CoE Service (0x%02X) is requested for slave %u.",
                         byte_of(e.p2, 0), low(e.p1));
}
// Byte 0 of p2 is the service and byte 2 the operation or command.
int too_short_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "CoE packet of service = x%02X, operation/command = x%02X for slave %u "
                         "is too short.",
                         byte_of(e.p2, 0), byte_of(e.p2, 2), low(e.p1));
}
int wrong_specifier_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Wrong command specifier 0x%02x is used for CoE SDO service 0x%02X for "
                         "slave %u.",
                         byte_of(e.p2, 2), byte_of(e.p2, 0), low(e.p1));
}
int wrong_opcode_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Wrong operation code 0x%02x is used for CoE SDOINFO service 0x%02X for "
                         "slave %u.",
                         byte_of(e.p2, 2), byte_of(e.p2, 0), low(e.p1));
}
int wrong_list_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Wrong list type 0x%02x is specified for CoE SDOINFO OD List service for "
                         "slave %u.",
                         byte_of(e.p2, 0), low(e.p1));
}
// Byte 2 of p2 is what came and byte 3 what was expected, while the text names the expected one
// first; hence byte 3 is passed before byte 2. A p2 of 0x02040003 prints service 0x03, expected
// 0x02, received 0x04.
int unexpected_specifier_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Unexpected command specifier is used for CoE service 0x%02X for slave "
                         "%u. Expected: 0x%02x, received: 0x%02x.",
                         byte_of(e.p2, 0), low(e.p1), byte_of(e.p2, 3), byte_of(e.p2, 2));
}
int unexpected_opcode_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Unexpected operation code is used for CoE service 0x%02X for slave %u. "
                         "Expected: 0x%02x, received: 0x%02x.",
                         byte_of(e.p2, 0), low(e.p1), byte_of(e.p2, 3), byte_of(e.p2, 2));
}
// The index is in the low word of p2 and the subindex in the high word, as api_upload_create packs
// them. Both are printed in decimal: 0x00011018 gives index 4120, subindex 1.
int api_upload_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Mailbox CoE SDO Upload request create, slave %u index %u subindex %u, "
                         "return code 0x%04X",
                         static_cast<unsigned>(e.p1), low(e.p2), high(e.p2),
                         static_cast<unsigned>(e.p3));
}
// Unlike the two SDO create events, this one splits the high word of p2: byte 2 is the subindex
// and byte 3 the service.
int api_channel_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Mailbox CoE obsolete request create, slave %u index %u subindex %u "
                         "service %u, return code 0x%04X",
                         static_cast<unsigned>(e.p1), low(e.p2), byte_of(e.p2, 2), byte_of(e.p2, 3),
                         static_cast<unsigned>(e.p3));
}
int api_download_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Mailbox CoE SDO Download request create, slave %u index %u subindex %u, "
                         "return code 0x%04X",
                         static_cast<unsigned>(e.p1), low(e.p2), high(e.p2),
                         static_cast<unsigned>(e.p3));
}

// Ties each event code to the formatter that knows how its parameters are packed. A new event
// needs a line here to get its text from this module.
constexpr TarnEventText kTexts[] = {
    {TARN_EVT_COE_SDO_ABORTED, nullptr, aborted_text},
    {TARN_EVT_COE_INFO_ERROR, nullptr, info_error_text},
    {TARN_EVT_COE_INVALID_SERVICE, nullptr, invalid_service_text},
    {TARN_EVT_COE_TOO_SHORT, nullptr, too_short_text},
    {TARN_EVT_COE_WRONG_SPECIFIER, nullptr, wrong_specifier_text},
    {TARN_EVT_COE_WRONG_OPCODE, nullptr, wrong_opcode_text},
    {TARN_EVT_COE_WRONG_LIST_TYPE, nullptr, wrong_list_text},
    {TARN_EVT_COE_UNEXPECTED_SPECIFIER, nullptr, unexpected_specifier_text},
    {TARN_EVT_COE_UNEXPECTED_OPCODE, nullptr, unexpected_opcode_text},
    {TARN_EVT_COE_API_UPLOAD_CREATE, nullptr, api_upload_text},
    {TARN_EVT_COE_API_DOWNLOAD_CREATE, nullptr, api_download_text},
    {TARN_EVT_COE_API_REQUEST_CREATE, nullptr, api_channel_text},
};

// The owner is the pointer that param_owner supplies, so the value shown is the master's setting
// even though the parameter hooks are registered in the WORK environments.
void timeout_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u",
                  static_cast<const CoeState*>(owner)->settings.complete_access_timeout);
}
// "mailbox.coe.sdo.expedited.enable" is a key of the INI file only.
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"CoECompleteAccessTimeoutMs", "CoE mailbox complete access timeout.", timeout_text},
};
using Params = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;

// The environment kinds follow from the state a handler needs. Parameters are read in the master,
// where the settings live; engines are attached and slave packets accepted only in WORK
// environments; the forms with handles exist only in the master. The abort texts need no state and
// are served in each kind.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<CoeState>(kMasterAndWork, state_init, state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Params::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Params::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Params::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Params::describe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_COE_TRANSFER_ATTACH, transfer_attach>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_COE_SDO_UPLOAD_REQUEST_CREATE, upload_create>(kMasterAndWork),
    registrar_implement<SVC_COE_SDO_DOWNLOAD_REQUEST_CREATE, download_create>(kMasterAndWork),
    registrar_implement<SVC_COE_SDO_ENABLE_COMPLETE_ACCESS, enable_complete_access>(kMasterAndWork),
    registrar_implement<SVC_COE_ABORT_CODE_TEXT, abort_code_text>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_COE_ACCEPT_UNSOLICITED, accept_unsolicited>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_COE_API_SDO_UPLOAD_REQUEST_CREATE, api_upload_create>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_API_SDO_DOWNLOAD_REQUEST_CREATE, api_download_create>(
        TARN_ENV_KIND_MASTER),
};

CoeState* state_of(void* context)
{
    return static_cast<CoeState*>(context);
}

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block)
{
    CoeState* state = state_of(block);
    state->env = env;
    // An executor's block keeps a null master, which is what makes master_state look it up later.
    // The master points to itself and holds the defaults until the parameters are read.
    if ((kind & TARN_ENV_KIND_EXECUTORS) == 0) {
        state->master = state;
        state->settings.complete_access_timeout = 7000;
        state->settings.expedited_enable = 1;
    }
    // The pool of object transfers comes with the first transfer.
    return TARN_S_OK;
}

void state_fini(TARN_ENV* env, void* block)
{
    CoeState* state = state_of(block);
    if (state->transfers != nullptr) {
        elempool_destroy(env, &state->transfers);
    }
}

// The master's state, from any of its environments.
CoeState* master_state(TARN_ENV* env, CoeState* state)
{
    if (state == nullptr) {
        return nullptr;
    }
    // The lookup goes one level up, so an executor's parent has to be the master environment. A
    // hit is stored in the state and later calls skip the search; a miss leaves null and is tried
    // again next time, so callers have to cope with null.
    if (state->master == nullptr && env->parent != nullptr) {
        TARN_MODULE_CONTEXT found = nullptr;
        if (TARN_SUCCEEDED(service_call(env->parent, SVC_REGISTRAR_GET_MODULE_CONTEXT,
                                        TARN_MODULE_COE, &found))) {
            state->master = state_of(found);
        }
    }
    return state->master;
}

const void* param_owner(TARN_ENV* env, void* context)
{
    return master_state(env, state_of(context));
}

TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    CoeState* state = state_of(context);
    // Without a state there is nothing to attach the settings to, and that is not treated as an
    // error.
    if (state == nullptr) {
        return TARN_S_OK;
    }
    CoeSettings& settings = state->settings;
    // The defaults are set again first, so that a new reading does not start from the values of an
    // earlier one.
    settings.complete_access_timeout = 7000;
    settings.expedited_enable = 1;
    // The variable is attached by its address in the module's state, not in a local, and the last
    // argument is the size of the field: 4 bytes here, 1 for the flag below. If this call fails,
    // the second setting is not attached and the error is returned.
    TARN_RESULT result = service_call_upward(
        env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
        "CoECompleteAccessTimeoutMs", TARN_INI_TYPE_INT32,
        static_cast<void*>(&settings.complete_access_timeout), std::uint32_t{4});
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                                "mailbox.coe.sdo.expedited.enable", TARN_INI_TYPE_FLAG,
                                static_cast<void*>(&settings.expedited_enable), std::uint32_t{1});
    }
    return result;
}

// ---- the engine on an exchange ------------------------------------------------------------------

void transfer_release(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange)
{
    // Frees the record that transfer_attach allocated. Clearing the pointer makes a second release
    // of the same exchange do nothing.
    if (exchange->context != nullptr) {
        (void)service_call(env, SVC_MEMORY_FREE, exchange->context);
        exchange->context = nullptr;
    }
}

// Gives an exchange its own SDO engine record: allocates it, starts it on the exchange's stream
// and hooks it into the exchange. From then on the exchange holds the record, and its release
// function frees it.
TARN_RESULT transfer_attach(TARN_ENV* env, void* context, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t channel, std::uint32_t direction)
{
    const CoeState* master = master_state(env, state_of(context));
    void* block = nullptr;
    // A call that succeeds but yields no block counts as out of memory too.
    if (TARN_FAILED(service_call(env, SVC_MEMORY_ALLOC, sizeof(TARN_COE_TRANSFER), &block)) ||
        block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* transfer = static_cast<TARN_COE_TRANSFER*>(block);
    // The channel takes the low six bits and the priority the top two: channel 5 with priority 2
    // gives 0x05 | 0x80 = 0x85. The masks keep an oversized value of one from running into the
    // other.
    const auto header_byte =
        static_cast<std::uint8_t>((channel & 0x3F) | (exchange->priority & 0x03) << 6);
    // This has to come before the exchange is hooked up, because the fill and receive functions
    // below are chosen by the steps found in the started record. If the master's state cannot be
    // found, expedited transfer counts as enabled, the same as the default.
    coe_sdo_start(transfer, &coe_sdo_stream_io, exchange, station, header_byte, direction,
                  master != nullptr ? master->settings.expedited_enable : 1);
    exchange->context = transfer;
    exchange->release = transfer_release;
    // A record without a step for a direction leaves that function null in the exchange.
    exchange->fill = transfer->send != nullptr ? coe_sdo_exchange_fill : nullptr;
    exchange->receive = transfer->receive != nullptr ? coe_sdo_exchange_receive : nullptr;
    return TARN_S_OK;
}

// ---- SDO requests -------------------------------------------------------------------------------

TARN_RESULT upload_create(TARN_ENV* env, void*, std::uint16_t station, std::uint16_t index,
                          std::uint8_t subindex, TARN_SYNC_QUEUE* queue,
                          TARN_MAILBOX_REQUEST** request)
{
    // The packet lives on the stack only until coe_make_request has written it into the request.
    // The size argument 0 has no effect for an upload.
    std::uint8_t packet[COE_SDO_FRAME_SIZE];
    const std::uint32_t length = coe_sdo_initiate_packet(packet, true, false, index, subindex, 0);
    return coe_make_request(env, station, queue, packet, length, request);
}

TARN_RESULT download_create(TARN_ENV* env, void*, std::uint16_t station, std::uint16_t index,
                            std::uint8_t subindex, std::uint32_t size, TARN_SYNC_QUEUE* queue,
                            TARN_MAILBOX_REQUEST** request)
{
    // Zero cannot be encoded: the expedited form would give 4 - 0 = 4 unused bytes, which does not
    // fit the two-bit field for them and would spill into the next bit of the command.
    if (size == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint8_t packet[COE_SDO_FRAME_SIZE];
    // The request made here ends where the caller's data begin. Up to 4 bytes of data follow
    // directly after the subindex; longer data follow after the size field.
    const std::uint32_t length =
        coe_sdo_initiate_packet(packet, false, false, index, subindex, size);
    return coe_make_request(env, station, queue, packet, length, request);
}

TARN_RESULT enable_complete_access(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request)
{
    // Just enough of the request to reach its last byte of interest, the subindex. The request
    // services count in bits, hence the factor 8 in the calls.
    constexpr std::uint32_t kBytes = MAILBOX_HEADER_SIZE + COE_SDO_SUBINDEX_OFFSET + 1;
    std::uint8_t bytes[kBytes] = {};
    // The null test stands first, so the service is not called without a request. A read that
    // fails, whatever its own error, is reported as invalid arguments.
    if (request == nullptr ||
        TARN_FAILED(service_call(env, SVC_MAILBOX_REQUEST_READ_BITS, request, std::uint32_t{0},
                                 kBytes * 8, static_cast<void*>(bytes)))) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint8_t* coe = bytes + MAILBOX_HEADER_SIZE;
    const std::uint8_t specifier = coe_sdo_specifier(coe[COE_SDO_COMMAND_OFFSET]);
    // Only an SDO request that opens a download or an upload can be switched, and only at subindex
    // 0 or 1, since complete access covers the object from one of these two on. The request stays
    // unchanged when a test fails.
    if (mailbox_type(bytes) != MAILBOX_TYPE_COE || coe_service(coe) != COE_SERVICE_SDO_REQUEST ||
        (specifier != COE_SDO_INITIATE_DOWNLOAD_REQUEST &&
         specifier != COE_SDO_INITIATE_UPLOAD_REQUEST) ||
        coe_sdo_subindex(coe) > 1) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Setting the bit by OR keeps the specifier and the expedited bits, and calling the service
    // twice gives the same packet as calling it once.
    coe[COE_SDO_COMMAND_OFFSET] |= COE_SDO_COMPLETE_ACCESS;
    // Writes the same range back from bit 0; apart from the one bit it holds what was just read.
    return service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, request, std::uint32_t{0}, kBytes * 8,
                        static_cast<const void*>(bytes));
}

TARN_RESULT api_upload_create(TARN_ENV* env, void* context, std::uint16_t station,
                              std::uint16_t index, std::uint8_t subindex, TARN_HANDLE queue_handle,
                              TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle)
{
    // The event's p2 is the index with the subindex above it, which api_upload_text takes apart
    // again: 0x1018 and 1 give 0x00011018. The function passed in receives the sync queue in place
    // of the caller's handle and refers to the parameters by reference, so it must not be kept
    // beyond this call.
    return coe_api_create(
        env, queue_handle, request, handle, TARN_EVT_COE_API_UPLOAD_CREATE, station,
        std::uint32_t{index} | std::uint32_t{subindex} << 16, [&](TARN_SYNC_QUEUE* queue) {
            return upload_create(env, context, station, index, subindex, queue, request);
        });
}

TARN_RESULT api_download_create(TARN_ENV* env, void* context, std::uint16_t station,
                                std::uint16_t index, std::uint8_t subindex, std::uint32_t size,
                                TARN_HANDLE queue_handle, TARN_MAILBOX_REQUEST** request,
                                TARN_HANDLE* handle)
{
    // Works as in api_upload_create. The size goes to the request but has no place in the event.
    return coe_api_create(
        env, queue_handle, request, handle, TARN_EVT_COE_API_DOWNLOAD_CREATE, station,
        std::uint32_t{index} | std::uint32_t{subindex} << 16, [&](TARN_SYNC_QUEUE* queue) {
            return download_create(env, context, station, index, subindex, size, queue, request);
        });
}

// ---- abort codes
// ----------------------------------------------------------------------------------

TARN_RESULT abort_code_text(TARN_ENV*, void*, std::uint32_t code, char* buffer, std::uint32_t size,
                            std::uint32_t* length)
{
    // A code that the table lacks yields the fallback text, and the service still reports success,
    // so a caller cannot tell from the result whether the code is known.
    code_text_copy(kAbortTexts, std::size(kAbortTexts), code, "Unknown.", buffer, size, length);
    return TARN_S_OK;
}

// ---- packets that slaves send on their own
// -----------------------------------------------------------

// An emergency is handed to the CoE emergency module; any other service is refused.
TARN_RESULT incoming_check(TARN_ENV* env, CoeObjectTransfer* incoming)
{
    // The length is tested first because the service is read from the header; fewer bytes than a
    // header would leave it undefined.
    if (incoming->answer.received < COE_HEADER_SIZE ||
        coe_service(incoming->answer.buffer) != COE_SERVICE_EMERGENCY) {
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    // The emergency service below gets a pointer without a length, so a packet that is too short
    // has to be stopped here.
    if (incoming->answer.received < COE_EMERGENCY_SIZE) {
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    return service_call(
        env, SVC_COE_EMERGENCY_RAISE, incoming->station,
        static_cast<const std::uint8_t*>(incoming->answer.buffer + COE_HEADER_SIZE));
}

// A packet that a slave sent on its own: a transfer record without a block collects it.
TARN_RESULT accept_unsolicited(TARN_ENV* env, void* context, std::uint16_t station,
                               TARN_MAILBOX_REQUEST* request)
{
    CoeObjectTransfer* incoming = nullptr;
    // Takes a record from the pool of this environment. If that fails, nothing has been tied to
    // the request yet and there is nothing to undo.
    TARN_RESULT result = coe_object_take(env, &state_of(context)->transfers, &incoming);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The record has to be complete before coe_object_watch gets it: the request to collect from,
    // the station that the emergency is reported for, and incoming_check as the step that judges
    // the collected packet.
    incoming->answer.request = request;
    incoming->station = station;
    incoming->answer.reading = 1;
    incoming->completion = incoming_check;
    result = coe_object_watch(env, incoming);
    // The request pointer is cleared before the record goes back, so that the release has no
    // request left to act on and the request keeps a single owner.
    if (TARN_FAILED(result)) {
        // The mailbox module destroys the request.
        incoming->answer.request = nullptr;
        coe_object_release(incoming, false);
    }
    return result;
}

} // namespace

// Builds the opening packet of an SDO transfer and returns how many of its bytes belong to the
// request. Uploads and downloads of more than 4 bytes use the full frame; an expedited download
// ends before the data field, because the caller's data take that place. A download needs a size
// of at least 1, which download_create checks.
std::uint32_t coe_sdo_initiate_packet(std::uint8_t (&packet)[COE_SDO_FRAME_SIZE], bool upload,
                                      bool complete_access, std::uint16_t index,
                                      std::uint8_t subindex, std::uint32_t size)
{
    // The parameter is a reference to an array, so sizeof covers the whole frame and not a
    // pointer. For an upload the last bytes stay zero.
    std::memset(packet, 0, sizeof(packet));
    coe_set_service(packet, COE_SERVICE_SDO_REQUEST);
    // The specifier fills the top three bits of the command byte; the flags added below use the
    // lower five.
    auto command = static_cast<std::uint8_t>(
        (upload ? COE_SDO_INITIATE_UPLOAD_REQUEST : COE_SDO_INITIATE_DOWNLOAD_REQUEST) << 5);
    if (complete_access) {
        command |= COE_SDO_COMPLETE_ACCESS;
    }
    store_u16(packet + COE_SDO_INDEX_OFFSET, index);
    packet[COE_SDO_SUBINDEX_OFFSET] = subindex;
    std::uint32_t length = COE_SDO_FRAME_SIZE;
    // Three bytes leave n = 1, which adds 4 to the command byte, and four bytes leave n = 0. Five
    // bytes or more do not fit the field and take the branch below.
    if (!upload && size <= 4) {
        // Expedited: n = the unused bytes of four.
        command |= static_cast<std::uint8_t>(COE_SDO_EXPEDITED | (4 - size) << 2);
        length = COE_SDO_DATA_OFFSET;
    } else if (!upload) {
        store_u32(packet + COE_SDO_DATA_OFFSET, size); // normal: the Complete Size
    }
    // The command byte is stored last, after the branches above have added their flags to it.
    packet[COE_SDO_COMMAND_OFFSET] = command;
    return length;
}

// Turns a finished CoE packet into a mailbox request for the station: create, set the length,
// write the packet behind the mailbox header. On success the caller owns the request; on an error
// after the creation it is destroyed here and the out pointer stays null.
TARN_RESULT coe_make_request(TARN_ENV* env, std::uint16_t station, TARN_SYNC_QUEUE* queue,
                             const std::uint8_t* packet, std::uint32_t length,
                             TARN_MAILBOX_REQUEST** out)
{
    // Tested before anything is created, so no request can be left without an owner.
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *out = nullptr;
    TARN_MAILBOX_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, station,
                                      std::uint32_t{MAILBOX_TYPE_COE}, queue, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The length is set before the write, so that the request already spans the bytes to be
    // written. It includes the mailbox header, which the packet itself does not contain.
    result = service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, request,
                          static_cast<std::uint32_t>(MAILBOX_HEADER_SIZE + length));
    if (TARN_SUCCEEDED(result)) {
        // Offset and length are in bits. The write starts behind the mailbox header and leaves it
        // alone.
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, request,
                              static_cast<std::uint32_t>(MAILBOX_HEADER_SIZE * 8), length * 8,
                              static_cast<const void*>(packet));
    }
    // The result of the destroy call is ignored, so the caller sees the error that caused it.
    if (TARN_FAILED(result)) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, request);
        return result;
    }
    *out = request;
    return TARN_S_OK;
}

TARN_RESULT coe_api_queue(TARN_ENV* env, TARN_HANDLE handle, TARN_SYNC_QUEUE** queue)
{
    return mailbox_request_queue_of(env, handle, queue);
}

// This function and its two neighbours only pass on to the mailbox module's shared helpers, so the
// CoE services treat handles and events in the way of that module.
TARN_RESULT coe_api_finish(TARN_ENV* env, TARN_RESULT result, TARN_MAILBOX_REQUEST** request,
                           TARN_HANDLE* handle, std::uint32_t event, std::uint16_t station,
                           std::uint32_t p2)
{
    return mailbox_request_api_finish(env, result, request, handle, event, station, p2);
}

TARN_RESULT coe_register_request(TARN_ENV* env, TARN_MAILBOX_REQUEST* request, TARN_HANDLE* handle)
{
    return mailbox_request_register(env, request, handle);
}

// Returns the address of the field and not the pool, so that the first transfer can create the
// pool and leave it in the state, where state_fini finds it. The context has to be this module's
// state and not null.
TARN_ELEMENT_POOL** coe_object_pool(void* coe_context)
{
    return &state_of(coe_context)->transfers;
}

// Records this module's own table and then those of its other parts, one after the other. The
// first failure stops the sequence and is returned; tables recorded before it are not taken back
// here.
TARN_RESULT coe_module_entry(TARN_ENV* env, void*)
{
    TARN_RESULT result =
        registrar_record_table(env, TARN_MODULE_COE, kRegistrations, std::size(kRegistrations));
    if (TARN_SUCCEEDED(result)) {
        result = coe_object_record(env);
    }
    if (TARN_SUCCEEDED(result)) {
        result = coe_remote_record(env);
    }
    if (TARN_SUCCEEDED(result)) {
        result = coe_info_record(env);
    }
    if (TARN_SUCCEEDED(result)) {
        result = coe_initcmd_record(env);
    }
    return TARN_FAILED(result) ? result : coe_od_record(env);
}

// The time-out in ms for callers that have only an environment, be it the master's or one of its
// executors. It always yields a usable number: 7000 stands in when the module's context or the
// master's state is not found.
std::uint32_t coe_complete_access_timeout(TARN_ENV* env)
{
    TARN_MODULE_CONTEXT found = nullptr;
    if (TARN_FAILED(service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_COE, &found))) {
        return 7000;
    }
    // The context found may be that of an executor, whose own settings are not filled, so the
    // value has to be read through the master's state.
    const CoeState* master = master_state(env, state_of(found));
    return master != nullptr ? master->settings.complete_access_timeout : 7000;
}
