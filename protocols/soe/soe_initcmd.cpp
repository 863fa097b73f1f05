// The SoE init commands of the ENI (sub-module 0x10043 of the SoE module): OpCode, DriveNo, IDN,
// Elements and Attribute of every SoE InitCmd read into a part of the command, and the command's
// request built and its answer judged for the mailbox init commands' executor.
//
// A write (OpCode 3, and a command without OpCode) sends the command's Data, in as many fragments
// as the slave's mailbox needs; a read (OpCode 1) must be answered with exactly the Data: the
// answer's element flags byte followed by the value. An SoE error answer, a read answered with
// other bytes or another length, end the transition with 0x8014. The time-out is the executor's:
// the command's Timeout, or the mailbox module's SoE default when that is 0.
#include "core/registrar/registrar.h"
#include "mailbox/initcmds/mailbox_initcmds_services.h"
#include "mailbox/request/mailbox_request_services.h"
#include "master/xml/xml_services.h"
#include "protocols/soe/soe.h"
#include "protocols/soe/soe_services.h"
#include "tarn/tarn_result.h"

#include <iterator>

namespace {

TARN_RESULT on_element_start(TARN_ENV* env, void* context);
TARN_RESULT on_element_text(TARN_ENV* env, void* context);

// After the mailbox init commands' reader (the mailbox module is recorded first, at the same
// priority), which has made the command of the element when this one's start hook runs. The SoE
// part of a command goes with the command.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_XML_EVT_ELEMENT_START, on_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, on_element_text>(TARN_ENV_KIND_MASTER),
};

constexpr std::uint8_t kRead = 1;
constexpr std::uint8_t kWrite = 3;

struct TARN_SOE_INITCMD {
    std::uint32_t opcode; // 1 read with compare, 3 write; 0 (none given) writes
    std::uint8_t drive;
    std::uint8_t elements;
    std::uint16_t idn;
    std::uint32_t attribute; // read and kept
};

constexpr const char* kCommandPath = "EtherCATConfig/Config/Slave/Mailbox/SoE/InitCmds/InitCmd";
constexpr const char* kOpCodePath =
    "EtherCATConfig/Config/Slave/Mailbox/SoE/InitCmds/InitCmd/OpCode";
constexpr const char* kDriveNoPath =
    "EtherCATConfig/Config/Slave/Mailbox/SoE/InitCmds/InitCmd/DriveNo";
constexpr const char* kIdnPath = "EtherCATConfig/Config/Slave/Mailbox/SoE/InitCmds/InitCmd/IDN";
constexpr const char* kElementsPath =
    "EtherCATConfig/Config/Slave/Mailbox/SoE/InitCmds/InitCmd/Elements";
constexpr const char* kAttributePath =
    "EtherCATConfig/Config/Slave/Mailbox/SoE/InitCmds/InitCmd/Attribute";

bool path_is(TARN_ENV* env, const char* pattern)
{
    std::uint8_t is = 0;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_XML_PATH_IS, pattern, &is)) && is != 0;
}

TARN_SOE_INITCMD* part_of(const TARN_MAILBOX_INIT_COMMAND* command)
{
    return static_cast<TARN_SOE_INITCMD*>(command->protocol_record);
}

// ---- the commands' requests (WORK) -----------------------------------------------------------

TARN_RESULT build(TARN_ENV* env, std::uint16_t station, TARN_MAILBOX_INIT_COMMAND* command,
                  TARN_MAILBOX_REQUEST** request)
{
    const TARN_SOE_INITCMD* part = part_of(command);
    if (part == nullptr || request == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *request = nullptr;
    if (part->opcode == kRead) {
        // The Data are what the answer is compared with: none of them goes out.
        command->bytes_sent = command->data_length;
        return service_call(env, SVC_SOE_READ_REQUEST_CREATE, station, part->drive, part->elements,
                            part->idn, static_cast<TARN_SYNC_QUEUE*>(nullptr), request);
    }
    // The executor writes the Data into the request; a value of 64 KiB and more is streamed.
    const auto total = static_cast<std::uint16_t>(command->data_length >= TARN_SOE_STREAMED_LENGTH
                                                      ? TARN_SOE_STREAMED_LENGTH
                                                      : command->data_length);
    return service_call(env, SVC_SOE_WRITE_REQUEST_CREATE, station, part->drive, part->elements,
                        part->idn, total, static_cast<TARN_SYNC_QUEUE*>(nullptr), request);
}

TARN_RESULT check(TARN_ENV* env, TARN_MAILBOX_INIT_COMMAND* command, TARN_MAILBOX_REQUEST* request,
                  const std::uint8_t* answer, std::uint32_t answer_length, std::uint32_t flags,
                  TARN_RESULT result)
{
    const auto* part = part_of(command);
    return mailbox_initcmd_judge(env, command, request, answer, answer_length, flags, result,
                                 part != nullptr && part->opcode == kRead, TARN_E_TRANSITION);
}

// ---- the ENI ---------------------------------------------------------------------------------

TARN_RESULT on_element_start(TARN_ENV* env, void*)
{
    if (!path_is(env, kCommandPath)) {
        return TARN_S_OK;
    }
    std::uintptr_t level = 0;
    const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_LEVEL_DATA, 0, &level);
    if (TARN_FAILED(result)) {
        return result;
    }
    void* part = env_alloc_zeroed(env, sizeof(TARN_SOE_INITCMD));
    if (part == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* command = reinterpret_cast<TARN_MAILBOX_INIT_COMMAND*>(level);
    command->protocol = TARN_MAILBOX_INITCMD_SOE;
    command->protocol_record = part;
    command->create = build;
    command->finish = check;
    return TARN_S_OK;
}

enum class SoeField { None, OpCode, DriveNo, Idn, Elements, Attribute };

// The paths are tested in this order; the first that matches is the field.
SoeField field_of(TARN_ENV* env)
{
    const struct {
        const char* path;
        SoeField field;
    } fields[] = {
        {kOpCodePath, SoeField::OpCode},
        {kDriveNoPath, SoeField::DriveNo},
        {kIdnPath, SoeField::Idn},
        {kElementsPath, SoeField::Elements},
        {kAttributePath, SoeField::Attribute},
    };
    for (const auto& f : fields) {
        if (path_is(env, f.path)) {
            return f.field;
        }
    }
    return SoeField::None;
}

TARN_RESULT on_element_text(TARN_ENV* env, void*)
{
    const SoeField field = field_of(env);
    if (field == SoeField::None) {
        return TARN_S_OK;
    }
    // The command is the InitCmd's, one level up.
    std::uintptr_t level = 0;
    if (TARN_FAILED(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, -1, &level))) {
        return TARN_S_OK;
    }
    const auto* command = reinterpret_cast<const TARN_MAILBOX_INIT_COMMAND*>(level);
    TARN_SOE_INITCMD* part = part_of(command);
    if (part == nullptr || command->protocol != TARN_MAILBOX_INITCMD_SOE) {
        return TARN_S_OK;
    }
    switch (field) {
    case SoeField::OpCode: {
        std::uint8_t opcode = 0;
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT8, &opcode);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (opcode != kRead && opcode != kWrite) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        part->opcode = opcode;
        return TARN_S_OK;
    }
    case SoeField::DriveNo:
        return service_call_upward(env, SVC_XML_GET_UINT8, &part->drive);
    case SoeField::Idn:
        return service_call_upward(env, SVC_XML_GET_UINT16, &part->idn);
    case SoeField::Elements:
        // Elements or an Attribute that are no number leave 0.
        (void)service_call_upward(env, SVC_XML_GET_UINT8, &part->elements);
        return TARN_S_OK;
    case SoeField::Attribute:
        (void)service_call_upward(env, SVC_XML_GET_UINT32, &part->attribute);
        return TARN_S_OK;
    case SoeField::None:
        break;
    }
    return TARN_S_OK;
}

} // namespace

TARN_RESULT soe_initcmd_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_SOE_INITCMDS, kRegistrations,
                                  std::size(kRegistrations));
}
