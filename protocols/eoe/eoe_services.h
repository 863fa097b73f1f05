// Services of the EoE module (module 0x3F): Ethernet frames carried through the mailboxes of the
// slaves that support Ethernet over EtherCAT. The engine that carries a queued EoE request to its
// slave (its attach service, SVC_EOE_TRANSFER_ATTACH) and the take-over of a packet a slave sent
// on its own (SVC_EOE_ACCEPT_UNSOLICITED) are declared with the mailbox module's services, below
// which they stand.
#pragma once

#include "core/env/env.h"
#include "mailbox/machine/mailbox_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_EOE = 0x3F;
// The record of the EoE init commands (beside the mailbox init commands' part).
inline constexpr std::uint32_t TARN_MODULE_EOE_INITCMD = 0x1003F;

// Every environment: (EoE result code, buffer or null, buffer size, out length): the code's text;
// the length receives the text's length with its terminating zero, at most size bytes are copied
// and the last copied one is zero. Always 0.
inline constexpr Service<0x3F0002, std::uint32_t, char*, std::uint32_t, std::uint32_t*>
    SVC_EOE_RESULT_TEXT{};

// Task services (WORK, argument: the frame record): the completions of a frame a slave sent and of
// a frame sent to a slave, run whenever the request reports progress and when it ends.
inline constexpr TaskService<0x3F000A> SVC_EOE_RECEIVE_DONE{};
inline constexpr TaskService<0x3F000B> SVC_EOE_SEND_DONE{};
