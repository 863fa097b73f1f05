// Services of the mailbox bridge (module 0x46): raw CoE mailbox packets passed between an
// outside caller (the remote-access server's mailbox gateway) and a slave, one exchange per slave
// at a time, through a mailbox request of the master.
//
// Who calls what: the four services run in the master environment under the master lock (the
// exports enter it) and block the calling thread until the WORK executor has done its part (on
// the polled platform they run that part in the call or leave it to the application's processing
// call, and never wait). The task services are the bridge's steps on the WORK executor.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_MAILBOX_BRIDGE = 0x46;

// The answer buffer of a slave's entry: a whole packet of the largest Ethernet frame.
inline constexpr std::uint32_t TARN_MAILBOX_BRIDGE_ANSWER_SIZE = 1514;
// Bridge states.
inline constexpr std::uint16_t TARN_MAILBOX_BRIDGE_IDLE = 0;
inline constexpr std::uint16_t TARN_MAILBOX_BRIDGE_STARTED = 1;
inline constexpr std::uint16_t TARN_MAILBOX_BRIDGE_RUNNING = 3;
inline constexpr std::uint16_t TARN_MAILBOX_BRIDGE_ANSWERED = 5;

// (station address, packet, packet length with the 6-byte header, priority 0..3): sends the
// packet; 7 while it is under way. 0x8032 for a slave without an entry, 0x803F unless idle, 0x8015
// without packet, 0x8002 for a packet shorter than its header, longer than 1486 bytes or whose
// length is not its header's Length + 6.
inline constexpr Service<0x460000, std::uint16_t, const void*, std::uint16_t, std::uint8_t>
    SVC_MAILBOX_BRIDGE_INIT{};
// (station address, out state): 0 with state 5 once answered, 9 with state 3 while running.
inline constexpr Service<0x460001, std::uint16_t, std::uint16_t*> SVC_MAILBOX_BRIDGE_GET_STATE{};
// (station address, state 0): ends the exchange; 0x803F (and the request aborted) while it runs.
inline constexpr Service<0x460002, std::uint16_t, std::uint16_t> SVC_MAILBOX_BRIDGE_SET_STATE{};
// (station address, buffer size, buffer, out length): the answer packet, its header's Length set
// to the answer's; 0x8027 when it does not fit (what fits is copied).
inline constexpr Service<0x460003, std::uint16_t, std::uint16_t, void*, std::uint16_t*>
    SVC_MAILBOX_BRIDGE_GET_DATA{};

// Task services (WORK; argument: the slave's entry).
inline constexpr TaskService<0x46000A> SVC_MAILBOX_BRIDGE_SEND_JOB{};
inline constexpr TaskService<0x46000B> SVC_MAILBOX_BRIDGE_ON_ANSWER{};
inline constexpr TaskService<0x46000C> SVC_MAILBOX_BRIDGE_POLL_JOB{};
inline constexpr TaskService<0x46000D> SVC_MAILBOX_BRIDGE_RELEASE_JOB{};
