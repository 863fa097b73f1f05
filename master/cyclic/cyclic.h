// Cyclic operation of a master (part of module 3): start and stop with the chain of start steps
// (SVC_MASTER_EVT_CYCLIC_START) and the stop event (SVC_MASTER_EVT_CYCLIC_STOP), the master cycle
// timer that posts the cycle tick to the RT executor every cycle time, the cycle event raised on
// RT by the tick, the due-task hooks and the one-shot updates, the master's own start step (status
// 0x1042 within 0x1043), the exports of tarn/tarn_cyclic.h and the request handlers of remote
// IO-device clients.
//
// Who calls what: cyclic_services.h. The module entry stands in the fixed module list right after
// the master's own.
#pragma once

#include "core/env/env.h"
#include "master/cyclic/cyclic_services.h"

#include <cstdint>

// The cycle-time check of both starts: the requested time (µs; 0 refused, 1 and all ones the base
// cycle time) against the configuration's base cycle time (ns, 0 when none). 0 and the cycle time
// in ns, or 0x8040 when it is refused: outside 10 µs to 100 ms, or no divisor of a base that is
// not 0.
TARN_RESULT cyclic_check_cycle_time(std::uint32_t requested, std::uint64_t base,
                                    std::uint64_t* cycle_time);

// Records the remote request handlers (SYS executor environments) as part of the master module.
TARN_RESULT cyclic_remote_register(TARN_ENV* env);

// Module entry: records cyclic operation's services and hooks as part of the master module.
TARN_RESULT cyclic_module_entry(TARN_ENV* env, void* module_context);
