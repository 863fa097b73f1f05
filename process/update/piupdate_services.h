// Services of the process-image update (module 0x16), which drives the master's cyclic tasks.
// The module itself is still to come: until it is there these slots have no handler, and its
// callers take the rule for a missing handler (0x8004).
//
// Who calls what: RT executor environment, from the master's cycle, unless a line says otherwise;
// none of them blocks.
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
// RT: (force, out ns) one scheduling step over the cyclic tasks: 0 and the time the cycle covers
// when a step was made, else 2 and 0.
inline constexpr Service<0x160001, std::uint8_t, std::uint64_t*> SVC_PIUPDATE_RUN_DUE_CYCLICS{};
// RT: (cyclic number, out ns) a cyclic task reports ready: 0 and the cycle's time when the step
// starts, 2 while other due cyclic tasks are not ready, 0x8509 when reported already, 0x8002 for
// no such task.
inline constexpr Service<0x160000, std::uint32_t, std::uint64_t*> SVC_PIUPDATE_CYCLIC_READY{};
// RT: (out ns) the input half, respectively the output half, of a separate input and output
// update: 0x802B when the configuration has none, else 0 and the time (or a retry code).
inline constexpr Service<0x160002, std::uint64_t*> SVC_PIUPDATE_START_INPUTS_UPDATE{};
inline constexpr Service<0x160003, std::uint64_t*> SVC_PIUPDATE_START_OUTPUTS_UPDATE{};
// Master: (out byte) whether the configuration asks for separate input and output updates.
inline constexpr Service<0x160031, std::uint8_t*> SVC_PIUPDATE_GET_SEPARATE_IO{};

// Process-image ranges: a module's claim on a stretch of the image, which switches the cyclic
// commands that cover it on while the claim's state mask meets their states.
struct TARN_PI_RANGE;
// Master: (bit offset, bit size, area flags 4 inputs or 8 outputs, out range); 0x8015 for a null
// out.
inline constexpr Service<0x160053, std::uint32_t, std::uint32_t, std::uint32_t, TARN_PI_RANGE**>
    SVC_PIUPDATE_RANGE_CREATE{};
// Master: (range) the range goes; 0x8015 for null.
inline constexpr Service<0x160054, TARN_PI_RANGE*> SVC_PIUPDATE_RANGE_DESTROY{};
// WORK: (range, state mask of TARN_STATE bits: INIT 1, PRE-OP 2, SAFE-OP 4, OP 8) the states in
// which the claim needs its commands; 7 when a change of the range is under way (the new mask
// follows it); 0x8015 for null.
inline constexpr Service<0x16001F, TARN_PI_RANGE*, std::uint8_t> SVC_PIUPDATE_RANGE_ENABLE{};
// WORK: (range) the same with mask 0.
inline constexpr Service<0x160021, TARN_PI_RANGE*> SVC_PIUPDATE_RANGE_DISABLE{};

// ---------------------------------------------------------------------------------------------
// The model (master environment unless said). "Not found" (a task number, frame or command
// position that does not exist) is 0x8002; a null out pointer 0x8015.

// (out count): the number of cyclic tasks.
inline constexpr Service<0x160004, std::uint32_t*> SVC_PIUPDATE_GET_CYCLIC_COUNT{};
// (task, out count): its frames.
inline constexpr Service<0x160009, std::uint32_t, std::uint32_t*> SVC_PIUPDATE_GET_FRAME_COUNT{};
// (task, frame, out count): its commands.
inline constexpr Service<0x16000C, std::uint32_t, std::uint32_t, std::uint32_t*>
    SVC_PIUPDATE_GET_COMMAND_COUNT{};
// (task, frame, command, out code): the command code (TARN_COMMAND_TYPE, 10 = LRD).
inline constexpr Service<0x16000D, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t*>
    SVC_PIUPDATE_GET_COMMAND_TYPE{};
// (task, frame, command, out address): Addr, or Adp in the low and Ado in the high 16 bits.
inline constexpr Service<0x16000E, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*>
    SVC_PIUPDATE_GET_COMMAND_ADDRESS{};
// (task, frame, command, out bytes): its DataLength.
inline constexpr Service<0x160010, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*>
    SVC_PIUPDATE_GET_COMMAND_LENGTH{};
// (task, frame, command, out byte offset): where its data lies in the inputs area.
inline constexpr Service<0x160015, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*>
    SVC_PIUPDATE_GET_COMMAND_INPUT_OFFSET{};
