// Services of the process-image update (module 0x16), which drives the master's cyclic tasks.
// The module itself is still to come: until it is there these slots have no handler, and its
// callers take the rule for a missing handler (0x8004).
//
// Who calls what: RT executor environment, from the master's cycle; none of them blocks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_PIUPDATE = 0x16;

// (out ns) the base cycle time of the loaded configuration, 0 when there is none; 0x8015 for a
// null out.
inline constexpr Service<0x160036, std::uint64_t*> SVC_PIUPDATE_GET_BASE_CYCLE_TIME{};
// RT: (out ns) marks every due cyclic task and starts it: 0 and the time this cycle covers (0
// when it has none), or another result when no cycle is to be announced.
inline constexpr Service<0x160045, std::uint64_t*> SVC_PIUPDATE_FORCE_DUE_CYCLICS{};
