// The CoE init commands of the ENI (sub-module 0x1002C of the CoE module): Ccs, Index, SubIndex
// and CompleteAccess of every CoE InitCmd read into a part of the command, and the command's
// request built and its answer judged for the mailbox init commands' executor.
//
// A download (Ccs 1) writes the command's Data, expedited, normal or segmented as their length
// asks; an upload (Ccs 2) must be answered with exactly the Data; a command without Ccs is an
// upload whose answer is not compared. The time-out is the executor's: the command's Timeout,
// or the mailbox module's CoE default when that is 0. A command is sent once.
#include "protocols/coe/coe_initcmd.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "mailbox/initcmds/mailbox_initcmds_services.h"
#include "mailbox/request/mailbox_request_services.h"
#include "master/xml/xml_services.h"
#include "protocols/coe/coe_services.h"
#include "tarn/tarn_result.h"

#include <iterator>

namespace {

TARN_RESULT on_element_start(TARN_ENV* env, void* context);
TARN_RESULT on_element_text(TARN_ENV* env, void* context);

// After the mailbox init commands' reader (the mailbox module is recorded first, at the same
// priority), which has made the command of the element when this one's start hook runs. The
// CoE part of a command goes with the command, once no transition pass runs it.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_XML_EVT_ELEMENT_START, on_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, on_element_text>(TARN_ENV_KIND_MASTER),
};

constexpr const char* kCommandPath = "EtherCATConfig/Config/Slave/Mailbox/CoE/InitCmds/InitCmd";
constexpr const char* kCompleteAccessPath =
    "EtherCATConfig/Config/Slave/Mailbox/CoE/InitCmds/InitCmd#CompleteAccess";
constexpr const char* kCcsPath = "EtherCATConfig/Config/Slave/Mailbox/CoE/InitCmds/InitCmd/Ccs";
constexpr const char* kIndexPath = "EtherCATConfig/Config/Slave/Mailbox/CoE/InitCmds/InitCmd/Index";
constexpr const char* kSubIndexPath =
    "EtherCATConfig/Config/Slave/Mailbox/CoE/InitCmds/InitCmd/SubIndex";

bool path_is(TARN_ENV* env, const char* pattern)
{
    std::uint8_t is = 0;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_XML_PATH_IS, pattern, &is)) && is != 0;
}

TARN_COE_INITCMD* part_of(const TARN_MAILBOX_INIT_COMMAND* command)
{
    return static_cast<TARN_COE_INITCMD*>(command->protocol_record);
}

// ---- the commands' requests (WORK) -----------------------------------------------------------

TARN_RESULT build(TARN_ENV* env, std::uint16_t station, TARN_MAILBOX_INIT_COMMAND* command,
                  TARN_MAILBOX_REQUEST** request)
{
    const TARN_COE_INITCMD* part = part_of(command);
    if (part == nullptr || request == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *request = nullptr;
    TARN_MAILBOX_REQUEST* made = nullptr;
    TARN_RESULT result = TARN_S_OK;
    if (part->ccs == TARN_COE_INITCMD_DOWNLOAD) {
        // The executor writes the Data into the request.
        result = service_call(env, SVC_COE_SDO_DOWNLOAD_REQUEST_CREATE, station, part->index,
                              part->subindex, command->data_length,
                              static_cast<TARN_SYNC_QUEUE*>(nullptr), &made);
    } else {
        // The Data are what the answer is compared with: none of them goes out.
        result = service_call(env, SVC_COE_SDO_UPLOAD_REQUEST_CREATE, station, part->index,
                              part->subindex, static_cast<TARN_SYNC_QUEUE*>(nullptr), &made);
        command->bytes_sent = command->data_length;
    }
    if (TARN_SUCCEEDED(result) && part->complete_access != 0) {
        result = service_call(env, SVC_COE_SDO_ENABLE_COMPLETE_ACCESS, made);
        if (TARN_FAILED(result)) {
            (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, made);
            made = nullptr;
        }
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    *request = made;
    return TARN_S_OK;
}

TARN_RESULT check(TARN_ENV* env, TARN_MAILBOX_INIT_COMMAND* command, TARN_MAILBOX_REQUEST* request,
                  const std::uint8_t* answer, std::uint32_t answer_length, std::uint32_t flags,
                  TARN_RESULT result)
{
    const auto* part = part_of(command);
    return mailbox_initcmd_judge(env, command, request, answer, answer_length, flags, result,
                                 part != nullptr && part->ccs == TARN_COE_INITCMD_UPLOAD,
                                 TARN_E_COE_TRANSITION_ABORTED);
}

// ---- the ENI ---------------------------------------------------------------------------------

TARN_RESULT on_element_start(TARN_ENV* env, void*)
{
    if (!path_is(env, kCommandPath)) {
        return TARN_S_OK;
    }
    std::uintptr_t level = 0;
    TARN_RESULT result = service_call_upward(env, SVC_XML_GET_LEVEL_DATA, 0, &level);
    if (TARN_FAILED(result)) {
        return result;
    }
    void* part = env_alloc_zeroed(env, sizeof(TARN_COE_INITCMD));
    if (part == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* command = reinterpret_cast<TARN_MAILBOX_INIT_COMMAND*>(level);
    command->protocol = TARN_MAILBOX_INITCMD_COE;
    command->protocol_record = part;
    command->create = build;
    command->finish = check;
    return TARN_S_OK;
}

enum class CoeField { None, CompleteAccess, Ccs, Index, SubIndex };

// The paths are tested in this order; the first that matches is the field.
CoeField field_of(TARN_ENV* env)
{
    if (path_is(env, kCompleteAccessPath)) {
        return CoeField::CompleteAccess;
    }
    if (path_is(env, kCcsPath)) {
        return CoeField::Ccs;
    }
    if (path_is(env, kIndexPath)) {
        return CoeField::Index;
    }
    if (path_is(env, kSubIndexPath)) {
        return CoeField::SubIndex;
    }
    return CoeField::None;
}

TARN_RESULT on_element_text(TARN_ENV* env, void*)
{
    const CoeField field = field_of(env);
    if (field == CoeField::None) {
        return TARN_S_OK;
    }
    // The command is the InitCmd's, one level up (an attribute is a level of its own too).
    std::uintptr_t level = 0;
    if (TARN_FAILED(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, -1, &level))) {
        return TARN_S_OK;
    }
    const auto* command = reinterpret_cast<const TARN_MAILBOX_INIT_COMMAND*>(level);
    TARN_COE_INITCMD* part = part_of(command);
    if (part == nullptr || command->protocol != TARN_MAILBOX_INITCMD_COE) {
        return TARN_S_OK;
    }
    switch (field) {
    case CoeField::CompleteAccess:
        return service_call_upward(env, SVC_XML_GET_BOOL, &part->complete_access);
    case CoeField::Ccs: {
        std::uint8_t ccs = 0;
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT8, &ccs);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (ccs != TARN_COE_INITCMD_DOWNLOAD && ccs != TARN_COE_INITCMD_UPLOAD) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        part->ccs = ccs;
        return TARN_S_OK;
    }
    case CoeField::Index:
        return service_call_upward(env, SVC_XML_GET_UINT16, &part->index);
    case CoeField::SubIndex:
    case CoeField::None:
        break;
    }
    // A SubIndex that is no number leaves 0.
    (void)service_call_upward(env, SVC_XML_GET_UINT8, &part->subindex);
    return TARN_S_OK;
}

} // namespace

TARN_RESULT coe_initcmd_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_COE_INITCMDS, kRegistrations,
                                  std::size(kRegistrations));
}
