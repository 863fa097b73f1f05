// The router's frame path in the hardware-scheduled build: the driver's send scheduler answers
// every frame in the buffers it was sent in, so the router numbers nothing, keeps no copies and
// forwards nothing. A frame goes out on the first usable channel of its route; what comes back
// is matched to its transfer by the frame scheduler, by the very buffer, and the driver's status
// flags tell an unanswered frame (0x8605) and an unsent one (0x8010) apart from an answer.
#include "runtime/events/eventhandler_services.h"
#include "transport/commands/commands.h"
#include "transport/framelogger/framelogger_services.h"
#include "transport/router/router.h"

namespace {

// The index byte of a frame's first datagram names a foreign frame in events.
constexpr std::uint32_t kFirstIndexByte = 17;

} // namespace

TARN_RESULT router_hw_transmit(TARN_ENV* env, TARN_ROUTER* router, TARN_TRANSFER* owner,
                               TARN_ROUTE_ENTRY* entry, TARN_FRAME_BUFFER* chain)
{
    TARN_FRAME_BUFFER* last = chain;
    while (last->next != nullptr) {
        last = last->next;
    }
    last->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
    router_send_list_append(router->frames->send[entry->channel], chain);
    service_broadcast(env, SVC_ROUTER_FRAME_FILL, owner, chain, entry->channel);
    entry->flags |= TARN_ROUTE_ENTRY_SENT;
    service_call(env, SVC_FRAMELOGGER_ON_TRANSMITTED, owner, entry->channel, TARN_S_OK);
    return TARN_S_OK;
}

TARN_RESULT router_hw_receive(TARN_ENV* env, TARN_ROUTER* router, TARN_FRAME_BUFFER* chain,
                              std::uint32_t channel)
{
    TARN_TRANSFER* owner = nullptr;
    if (TARN_SUCCEEDED(service_call(env, SVC_SCHEDULER_FIND_SENT, chain, &owner)) &&
        owner != nullptr) {
        TARN_RESULT result = TARN_S_OK;
        if ((chain->flags & TARN_FRAME_FLAG_NOT_ANSWERED) != 0) {
            result = TARN_E_FRAME_WAIT_TIMEOUT;
        } else if ((chain->flags & TARN_FRAME_FLAG_NOT_SENT) != 0) {
            result = TARN_E_FRAME_SEND;
        } else if (owner->route == nullptr) {
            result = TARN_E_BAD_OBJECT;
        } else {
            // The frame scheduler checks the answer whole before it copies any of it, and ends a
            // transfer whose answer fails at once: its transfers wait for no deadline here.
            const TARN_RESULT received = service_broadcast(env, SVC_ROUTER_FRAME_RECEIVED, owner,
                                                           chain, channel, std::uint8_t{1});
            if (TARN_FAILED(received)) {
                router_count_refusal(router, router_refusal_of(received));
            }
        }
        service_broadcast(env, SVC_ROUTER_FRAME_DONE, owner, chain, channel, result);
        return TARN_S_OK;
    }
    std::uint8_t role = 0;
    const TARN_RESULT filtered = service_call(env, SVC_ROUTER_FILTER_INCOMING, chain, &role);
    if (!TARN_FAILED(filtered)) {
        return filtered;
    }
    const std::uint32_t number =
        chain->length > kFirstIndexByte ? chain->data[kFirstIndexByte] : 0u;
    return router_foreign_frame(env, chain, number, role);
}
