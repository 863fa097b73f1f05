// The frame scheduler's hardware-scheduled build on the RT executor: a driver with a send
// scheduler of its own frames single commands itself, so each one is written as a bare datagram
// at acceptance and handed to channel 0's driver at once; the driver gives every answer back in
// the very buffers that were sent, and those buffers find their transfer again. Lists are packed
// and sent as in the software build, but their transfers keep the sent chain until the answer.
//
// Runs on the RT executor thread only, like the rest of the packing side.
#include "core/registrar/registrar.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue_services.h"
#include "transport/commands/commands.h"
#include "transport/framelogger/framelogger_services.h"
#include "transport/netdrv/netdrv_services.h"

#include <iterator>

namespace {

TARN_RESULT find_sent(TARN_ENV* env, void* context, TARN_FRAME_BUFFER* buffer,
                      TARN_TRANSFER** transfer);

// The rows only this build has.
constexpr TARN_MODULE_REGISTRATION kHardwareRegistrations[] = {
    registrar_implement<SVC_SCHEDULER_FIND_SENT, find_sent>(TARN_ENV_KIND_RT),
};

// Events of the master module raised here.
constexpr std::uint32_t kEventParseError = 0x1003000Au;
constexpr std::uint32_t kEventSendError = 0x10030011u;

void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, 0u, 0u);
}

TARN_TRANSFER* take_first(TARN_TRANSFER_LIST& list)
{
    TARN_TRANSFER* first = list.head;
    if (first != nullptr) {
        list.head = first->link;
        if (list.head == nullptr) {
            list.tail = nullptr;
        }
        first->link = nullptr;
    }
    return first;
}

void put_last(TARN_TRANSFER_LIST& list, TARN_TRANSFER* transfer)
{
    transfer->link = nullptr;
    (list.tail == nullptr ? list.head : list.tail->link) = transfer;
    list.tail = transfer;
}

// Takes a transfer out of the in-flight list; false when it was not there.
bool take_in_flight(TARN_SCHEDULER_STATE* state, TARN_TRANSFER* transfer)
{
    TARN_TRANSFER* previous = nullptr;
    for (TARN_TRANSFER* at = state->in_flight.head; at != nullptr; previous = at, at = at->link) {
        if (at == transfer) {
            (previous == nullptr ? state->in_flight.head : previous->link) = at->link;
            if (state->in_flight.tail == at) {
                state->in_flight.tail = previous;
            }
            at->link = nullptr;
            return true;
        }
    }
    return false;
}

TARN_SCHEDULER_STATE* rt_state(TARN_ENV* env, void* context)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    return state != nullptr && (state->executor_classes & TARN_EXECUTOR_RT) != 0 ? state : nullptr;
}

TARN_RESULT find_sent(TARN_ENV* env, void* context, TARN_FRAME_BUFFER* buffer,
                      TARN_TRANSFER** transfer)
{
    TARN_SCHEDULER_STATE* state = rt_state(env, context);
    if (state == nullptr || buffer == nullptr || transfer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    for (TARN_TRANSFER* at = state->in_flight.head; at != nullptr; at = at->link) {
        if (at->buffer_with_driver != 0 && at->frame_buffer == buffer) {
            // Handed back: the buffer is the receive path's now, no longer the transfer's.
            at->frame_buffer = nullptr;
            at->buffer_with_driver = 0;
            *transfer = at;
            return TARN_S_OK;
        }
    }
    return TARN_E_NO_CONTENT;
}

} // namespace

TARN_RESULT scheduler_hw_copy_single(TARN_ENV* env, const TARN_COMMAND* command,
                                     TARN_FRAME_BUFFER* chain, std::uint32_t channel,
                                     std::uint32_t flag)
{
    // The buffer must hold the whole datagram the command sent before its length is read, and
    // the datagram must be the one sent before anything of it is copied.
    if (chain == nullptr || chain->length < command->size) {
        return TARN_E_COMMAND_LENGTH;
    }
    const TARN_RESULT checked = scheduler_check_datagram(command, chain->data, -1);
    return TARN_FAILED(checked) ? checked
                                : scheduler_copy_datagram(env, command, chain->data, channel, flag);
}

void scheduler_hw_send_singles(TARN_ENV* env, TARN_SCHEDULER_STATE* state,
                               TARN_TRANSFER_LIST& singles)
{
    TARN_TRANSFER_LIST written{};
    TARN_FRAME_BUFFER* first = nullptr;
    TARN_FRAME_BUFFER* last = nullptr;
    while (TARN_TRANSFER* transfer = take_first(singles)) {
        if (TARN_FAILED(commands_write_single_datagram(env, transfer))) {
            raise(env, kEventSendError, TARN_E_FRAME_PREPARE_SEND);
            scheduler_transfer_complete(env, state, transfer, TARN_E_FRAME_PREPARE_SEND);
            continue;
        }
        (last == nullptr ? first : last->next) = transfer->frame_buffer;
        last = transfer->frame_buffer;
        last->next = nullptr;
        put_last(written, transfer);
    }
    if (first == nullptr) {
        return;
    }
    std::uint32_t adapter = TARN_ROUTE_UNSET;
    TARN_RESULT result = service_call(env, SVC_ROUTER_GET_CHANNEL_ADAPTER, 0u, &adapter);
    if (TARN_SUCCEEDED(result)) {
        result = service_broadcast(env, SVC_NETDRV_SEND, adapter, first);
    }
    if (TARN_FAILED(result)) {
        // The chain stays ours: each transfer gives its own buffer back as it completes.
        raise(env, kEventSendError, TARN_E_FRAME_PREPARE_SEND);
        while (TARN_TRANSFER* transfer = take_first(written)) {
            transfer->frame_buffer->next = nullptr;
            scheduler_transfer_complete(env, state, transfer, TARN_E_FRAME_PREPARE_SEND);
        }
        return;
    }
    while (TARN_TRANSFER* transfer = take_first(written)) {
        transfer->buffer_with_driver = 1;
        transfer->transferring_deadline = TARN_TRANSFER_NO_TIMEOUT;
        put_last(state->in_flight, transfer);
    }
}

TARN_RESULT scheduler_hw_frame_received(TARN_ENV* env, TARN_SCHEDULER_STATE* state,
                                        TARN_TRANSFER* transfer, TARN_FRAME_BUFFER* chain,
                                        std::uint32_t channel, std::uint8_t complete)
{
    const auto* carried = static_cast<const TARN_COMMAND*>(transfer->carried);
    if (chain == nullptr || carried == nullptr) {
        return TARN_S_OK;
    }
    TARN_RESULT result = TARN_S_OK;
    if ((chain->flags & TARN_FRAME_FLAG_BARE_DATAGRAM) != 0) {
        if (carried->kind == TARN_COMMAND_KIND_LIST) {
            result = TARN_E_COMMAND_LENGTH;
        } else {
            result = scheduler_hw_copy_single(env, carried, chain, channel, complete);
        }
    } else if (carried->kind == TARN_COMMAND_KIND_LIST) {
        // A list's frame goes through the frame log's receive stages, as in the software build.
        const auto* list = static_cast<const TARN_COMMAND_LIST*>(transfer->carried);
        service_call(env, SVC_FRAMELOGGER_ON_RECEIVED, transfer, list->size, channel);
        result = scheduler_copy_answer(env, list, chain, channel, complete);
        if (TARN_SUCCEEDED(result)) {
            service_call(env, SVC_FRAMELOGGER_ON_ANSWER_COPIED, transfer);
        }
    }
    if (TARN_SUCCEEDED(result)) {
        return TARN_S_OK;
    }
    raise(env, kEventParseError, static_cast<std::uint32_t>(result));
    if (!take_in_flight(state, transfer)) {
        return TARN_S_OK;
    }
    // A transfer that never completed before still holds 0x8601 from its creation.
    scheduler_transfer_complete(env, state, transfer,
                                TARN_FAILED(transfer->result) ? transfer->result : result);
    return result;
}

TARN_RESULT scheduler_hw_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_SCHEDULER, kHardwareRegistrations,
                                  std::size(kHardwareRegistrations));
}
