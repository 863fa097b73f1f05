// Services of the ESC register commands module (module 0x42): the cyclic FPRD and FPWR commands
// of the ENI that read or write ESC registers of their owner slaves every cycle. The module
// claims the process-image range of each such command when a configuration is loaded and
// switches the claim on and off with its owners' states, so that the cyclic update carries the
// command only in the states the ENI lists for it.
//
// Who calls what: the mapping runs in the master environment during the configuration load; the
// switching hooks the state machine's SVC_TRANSITION_SLAVE_STATE_CHANGED on the work executor.
// None of them blocks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_ESCREGISTERS = 0x42;

// Master: () walks the cyclic commands of the loaded configuration and claims the register
// commands; the configuration load calls it. The first failing query or range creation ends the
// walk with its code (and the event 0x10420002).
inline constexpr Service<0x420000> SVC_ESCREGISTERS_MAP_COMMANDS{};

// Events of the module.
inline constexpr std::uint32_t TARN_EVENT_ESCREGISTERS_SKIPPED = 0x40420001u;
inline constexpr std::uint32_t TARN_EVENT_ESCREGISTERS_QUERY_FAILED = 0x10420002u;
