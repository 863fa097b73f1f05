// Services of the transition module (module 0x2D), the slaves' state machine: what it raises for
// the modules above it while it moves a slave from one EtherCAT state to another.
//
// The module itself is still to come: until it is there nobody raises these events, and the
// modules that hook them see no state change (a test raises them itself). Both are events of the
// WORK executor environment: every hooked handler runs, in priority order, on the WORK thread;
// none of them may block.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_TRANSITION = 0x2D;

// (fixed address, previous current state, new current state): raised after the slave module has
// stored a slave's new current state. States as the AL status codes give them (TARN_STATE).
inline constexpr Service<0x2D0015, std::uint16_t, std::uint8_t, std::uint8_t>
    SVC_TRANSITION_SLAVE_STATE_CHANGED{};
// (fixed address, from state, to state): raised with (address, 1, 2 or 3) before the mailbox init
// commands of a transition from INIT towards PRE-OPERATIONAL or BOOTSTRAP run, so that the
// slave's mailbox is active while they run, and with (address, 2 or 3, 1) when such a transition
// fails.
inline constexpr Service<0x2D0016, std::uint16_t, std::uint8_t, std::uint8_t>
    SVC_TRANSITION_MAILBOX_STATE_CHANGE{};
// (fixed address, TARN_TRANSITION_MASK of the step, in/out request): raised for a slave when its
// transition step reaches the mailbox init commands. A subscriber with work hands its
// asynchronous request back through the last argument (starting only after a request it finds
// there, which it replaces); the transition waits for the request it finds there at the end.
// 0x8002 from a subscriber with nothing to do for the slave.
struct TARN_ASYNC_REQUEST;
inline constexpr Service<0x2D000F, std::uint16_t, std::uint16_t, TARN_ASYNC_REQUEST**>
    SVC_TRANSITION_MAILBOX_INIT_COMMANDS{};
// (): raised when a transition pass is aborted.
inline constexpr Service<0x2D0022> SVC_TRANSITION_EVT_ABORT{};
