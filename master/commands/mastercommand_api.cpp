// The exports of the master-command module: thin shells over its services in the master's
// environment.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "master/commands/mastercommand_services.h"
#include "tarn/tarn_mastercommand.h"

extern "C" {

// Gives applications a C interface to their own EtherCAT datagrams by passing each call on to one
// service of the master-command module. The exports go through handle_call with the library's root
// environment, the master handle and the service to run, and return its result unchanged. A
// command is created first, filled with data, sent alone or with others, then asked for its data
// and result, and destroyed in the end. The asynchronous send does more than forward, since it
// also holds on to the caller's queue.
TARN_API TARN_RESULT TarnMasterCommandCreate(TARN_HANDLE master, uint32_t address,
                                             uint8_t command_type, uint16_t data_length,
                                             uint32_t flags, TARN_HANDLE* command)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MASTERCOMMAND_CREATE, address, command_type, data_length, flags,
                       command);
}

TARN_API TARN_RESULT TarnMasterCommandDestroy(TARN_HANDLE master, TARN_HANDLE command)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MASTERCOMMAND_DESTROY, command);
}

TARN_API TARN_RESULT TarnMasterCommandGetData(TARN_HANDLE master, TARN_HANDLE command, void* buffer,
                                              uint32_t* length, uint32_t selector)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MASTERCOMMAND_GET_DATA, command, buffer, length, selector);
}

TARN_API TARN_RESULT TarnMasterCommandSetData(TARN_HANDLE master, TARN_HANDLE command,
                                              const void* source, uint32_t length,
                                              uint32_t selector)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MASTERCOMMAND_SET_DATA, command, source, length, selector);
}

TARN_API TARN_RESULT TarnMasterCommandGetResult(TARN_HANDLE master, TARN_HANDLE command,
                                                TARN_RESULT* result)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MASTERCOMMAND_GET_RESULT, command, result);
}

// Success says only that the frames have come back; the outcome of a command has to be asked for
// with TarnMasterCommandGetResult.
TARN_API TARN_RESULT TarnMasterCommandsSend(TARN_HANDLE master, const TARN_HANDLE* commands,
                                            uint16_t count)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_MASTERCOMMAND_SEND,
                       commands, count);
}

TARN_API TARN_RESULT TarnMasterCommandsSendAsync(TARN_HANDLE master, const TARN_HANDLE* commands,
                                                 uint16_t count, TARN_HANDLE queue)
{
    TARN_ENV* root = library_root_env();
    // Tested here because the pin below needs the root before handle_call sees it.
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // The queue stays pinned while the frames are queued on it, so that it is not destroyed
    // under the send.
    const TarnHandlePinGuard pinned(root, queue, TARN_HANDLE_KIND_SYNC_QUEUE);
    // A bad queue handle is therefore reported before the master handle or the commands are looked
    // at.
    if (TARN_FAILED(pinned.result())) {
        return pinned.result();
    }
    // The pin lasts until this call has returned, not until the frames are back.
    return handle_call(root, master, TARN_HANDLE_KIND_MASTER, SVC_MASTERCOMMAND_SEND_ASYNC,
                       commands, count, queue);
}

} // extern "C"
