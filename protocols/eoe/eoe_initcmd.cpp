// The EoE init commands of the ENI (see eoe_initcmd.h): the command's request is a Set IP
// Parameter request (frame type 2, port 0, last fragment) into which the executor writes the
// command's Data; a nonzero result of the slave's response fails the command with 0x8014.
#include "protocols/eoe/eoe_initcmd.h"

#include "base/eoe_wire.h"
#include "base/mailbox_wire.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "mailbox/initcmds/mailbox_initcmds_services.h"
#include "mailbox/request/mailbox_request_services.h"
#include "master/xml/xml_services.h"
#include "protocols/eoe/eoe_services.h"
#include "tarn/tarn_result.h"

#include <iterator>

namespace {

using namespace tarn::base;

TARN_RESULT on_element_start(TARN_ENV* env, void* context);

// After the mailbox init commands' reader (the mailbox module is recorded first, at the same
// priority), which has made the command of the element when this one's start hook runs.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_XML_EVT_ELEMENT_START, on_element_start>(TARN_ENV_KIND_MASTER),
};

constexpr const char* kCommandPath = "EtherCATConfig/Config/Slave/Mailbox/EoE/InitCmds/InitCmd";

TARN_RESULT build(TARN_ENV* env, std::uint16_t station, TARN_MAILBOX_INIT_COMMAND*,
                  TARN_MAILBOX_REQUEST** request)
{
    if (request == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *request = nullptr;
    TARN_MAILBOX_REQUEST* made = nullptr;
    TARN_RESULT result = service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, station,
                                      std::uint32_t{MAILBOX_TYPE_EOE},
                                      static_cast<TARN_SYNC_QUEUE*>(nullptr), &made);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint8_t header[EOE_HEADER_SIZE] = {};
    eoe_set_type_port(header, EOE_TYPE_SET_IP_REQUEST, 0);
    header[1] = EOE_LAST_FRAGMENT;
    result = service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, made,
                          static_cast<std::uint32_t>(MAILBOX_HEADER_SIZE + EOE_HEADER_SIZE));
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, made,
                              static_cast<std::uint32_t>(MAILBOX_HEADER_SIZE * 8),
                              EOE_HEADER_SIZE * 8, static_cast<const void*>(header));
    }
    if (TARN_FAILED(result)) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, made);
        return result;
    }
    *request = made;
    return TARN_S_OK;
}

TARN_RESULT check(TARN_ENV* env, TARN_MAILBOX_INIT_COMMAND*, TARN_MAILBOX_REQUEST* request,
                  const std::uint8_t*, std::uint32_t, std::uint32_t flags, TARN_RESULT result)
{
    if (request == nullptr) {
        return result;
    }
    (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, request);
    if (TARN_SUCCEEDED(result) && (flags & TARN_MAILBOX_STATUS_ERROR_DATA) != 0) {
        return TARN_E_TRANSITION;
    }
    return result;
}

TARN_RESULT on_element_start(TARN_ENV* env, void*)
{
    std::uint8_t is = 0;
    if (TARN_FAILED(service_call_upward(env, SVC_XML_PATH_IS, kCommandPath, &is)) || is == 0) {
        return TARN_S_OK;
    }
    std::uintptr_t level = 0;
    const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_LEVEL_DATA, 0, &level);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* command = reinterpret_cast<TARN_MAILBOX_INIT_COMMAND*>(level);
    command->protocol = TARN_MAILBOX_INITCMD_EOE;
    command->protocol_record = nullptr; // EoE keeps nothing of its own per command
    command->create = build;
    command->finish = check;
    return TARN_S_OK;
}

} // namespace

TARN_RESULT eoe_initcmd_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_EOE_INITCMD, kRegistrations,
                                  std::size(kRegistrations));
}
