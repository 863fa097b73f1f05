// The mailbox init commands (sub-module 0x1001F of the mailbox module): the InitCmd elements
// under a slave's mailbox protocols in the ENI, run one after another as mailbox requests when
// the transition module reaches a slave's mailbox init commands.
//
// The contract with the protocol modules: each hooks SVC_XML_EVT_ELEMENT_START for the InitCmd
// path of its own protocol element ("EtherCATConfig/Config/Slave/Mailbox/CoE/InitCmds/InitCmd"
// for CoE). Its handler runs after this sub-module's for the same element, takes the new
// TARN_MAILBOX_INIT_COMMAND from the element's level data (SVC_XML_GET_LEVEL_DATA, level 0) and
// fills the protocol code, its record and its two functions; it reads its own child elements into
// its record. A command that no protocol claims is skipped. The create function runs on the WORK
// executor when the command's turn comes; the finish function there when its request has ended
// (or failed to start): it judges the answer and disposes of the request.
#pragma once

#include "core/env/env.h"
#include "mailbox/request/mailbox_request_services.h"

#include <cstdint>
#include <cstring>

inline constexpr std::uint32_t TARN_MODULE_MAILBOX_INITCMDS = 0x1001F;

struct TARN_MAILBOX_REQUEST;
struct TARN_MAILBOX_INIT_COMMAND;

// Protocol codes of an init command.
inline constexpr std::uint32_t TARN_MAILBOX_INITCMD_COE = 2;
inline constexpr std::uint32_t TARN_MAILBOX_INITCMD_EOE = 3;
inline constexpr std::uint32_t TARN_MAILBOX_INITCMD_FOE = 4;
inline constexpr std::uint32_t TARN_MAILBOX_INITCMD_AOE = 5;
inline constexpr std::uint32_t TARN_MAILBOX_INITCMD_VOE = 6;
inline constexpr std::uint32_t TARN_MAILBOX_INITCMD_SOE = 7;

// (environment, station address, command, in/out request): builds the command's request.
using TarnMailboxInitCmdCreate = TARN_RESULT (*)(TARN_ENV* env, std::uint16_t station,
                                                 TARN_MAILBOX_INIT_COMMAND* command,
                                                 TARN_MAILBOX_REQUEST** request);
// (environment, command, request or null, answer, answer length, status flags, state): the
// command's result; destroys a given request.
using TarnMailboxInitCmdFinish = TARN_RESULT (*)(TARN_ENV* env, TARN_MAILBOX_INIT_COMMAND* command,
                                                 TARN_MAILBOX_REQUEST* request,
                                                 const std::uint8_t* answer,
                                                 std::uint32_t answer_length, std::uint32_t flags,
                                                 TARN_RESULT state);

struct TARN_MAILBOX_INIT_COMMAND {
    std::uint32_t transitions; // TARN_TRANSITION_MASK bits of its Transition elements
    char* comment;
    std::uint32_t timeout_ms; // 0: none given
    std::uint8_t* data;
    std::uint32_t data_length;
    std::uint32_t bytes_sent;
    std::uint8_t disabled;
    // Filled by the protocol's reader.
    std::uint32_t protocol;
    void* protocol_record; // from the master's heap; freed with the command
    TarnMailboxInitCmdCreate create;
    TarnMailboxInitCmdFinish finish;
};

// Task services in the WORK executor (argument: the slave entry): a set started behind another
// subscriber's request, and the completion of every command's request (persistent).
inline constexpr TaskService<0x1F0017> SVC_MAILBOX_INITCMDS_START_AFTER{};
inline constexpr TaskService<0x1F0018> SVC_MAILBOX_INITCMDS_REQUEST_DONE{};
// Task service of the unload's queue (argument: the module's state): the commands of the
// configuration go once the hooks before have let go of them (a transition pass among them).
inline constexpr TaskService<0x1F001C> SVC_MAILBOX_INITCMDS_RELEASE{};

// The judgement a protocol's finish function shares: no request leaves the state as it is; an
// error stays; an answer with error data, or (compare) an answer other than the command's Data,
// byte for byte and in length, gives the failure code. The request is destroyed.
inline TARN_RESULT mailbox_initcmd_judge(TARN_ENV* env, const TARN_MAILBOX_INIT_COMMAND* command,
                                         TARN_MAILBOX_REQUEST* request, const std::uint8_t* answer,
                                         std::uint32_t answer_length, std::uint32_t flags,
                                         TARN_RESULT result, bool compare, TARN_RESULT failure)
{
    if (request == nullptr) {
        return result;
    }
    if (TARN_SUCCEEDED(result)) {
        if ((flags & TARN_MAILBOX_STATUS_ERROR_DATA) != 0) {
            result = failure;
        } else if (compare && (answer_length != command->data_length ||
                               (answer_length != 0 &&
                                (answer == nullptr ||
                                 std::memcmp(answer, command->data, answer_length) != 0)))) {
            result = failure;
        }
    }
    (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, request);
    return result;
}
