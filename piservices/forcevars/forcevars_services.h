// Services of the forced-variable module (module 0x1E): bit ranges of the inputs or the outputs
// area held at values the user sets, whatever the slaves deliver or the application writes, until
// they are released. The module publishes a force table in a block of the outputs area
// ("ForceVariable.Count", and per slot n "ForceVariable.<n>.PiType", ".BitOffset", ".BitSize",
// ".Value") and one result per slot in a block of the inputs area ("ForceVariable.<n>.Result");
// a change of "ForceVariable.OutputTrigger" runs a pass on the work executor that applies the
// table and echoes the trigger into "ForceVariable.InputTrigger".
//
// Who may force. By default only the force functions (tarn/tarn_force.h) change the table: the
// module holds the outputs block with a writer of its own priority, so that writes of the
// application, of module clients or of remote clients below it keep the table as it is. With
// "forcevariable.allowimagewriters" set, every writer of the outputs area may write the table.
//
// The force and unforce services run in the master environment under the master lock and wait
// for the pass their change starts, at most TARN_FORCE_WAIT_MS, leaving the master lock
// meanwhile (the pass takes it while it changes the ranges); one of them at a time, another
// answers 0x803F. They are not served on the polled platform (0x8004), where no executor would
// run the pass while they wait.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_types.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_FORCEVARS = 0x1E;

// How long a force or unforce waits for its pass before it answers 0x8018.
inline constexpr std::uint32_t TARN_FORCE_WAIT_MS = 10000;

// Area flags of a slot's PiType: the inputs or the outputs area.
inline constexpr std::uint32_t TARN_FORCE_PITYPE_INPUTS = 4;
inline constexpr std::uint32_t TARN_FORCE_PITYPE_OUTPUTS = 8;

// Defaults of "forcevariable.maxcount", "forcevariable.maxbitsize" and
// "forcevariable.piclientpriority".
inline constexpr std::uint32_t TARN_FORCE_DEFAULT_MAX_COUNT = 40;
inline constexpr std::uint32_t TARN_FORCE_DEFAULT_MAX_BITS = 128;
inline constexpr std::uint32_t TARN_FORCE_DEFAULT_PRIORITY = 90;

// Events: a range whose area client could not be made or released (inputs: p1 bit offset, p2 bit
// size, p3 error), the same for an outputs range, a Count above the maximum (p1 the maximum).
inline constexpr std::uint32_t TARN_EVT_FORCE_INPUTS_RANGE = 0x101E0001u;
inline constexpr std::uint32_t TARN_EVT_FORCE_OUTPUTS_RANGE = 0x101E0002u;
inline constexpr std::uint32_t TARN_EVT_FORCE_COUNT = 0x101E0003u;
// The mapping of a variable of the module's clients failed (p1 the error).
inline constexpr std::uint32_t TARN_EVT_FORCE_MAP_CONFIGURATION = 0x101E0004u;
inline constexpr std::uint32_t TARN_EVT_FORCE_MAP_OUTPUT_TRIGGER = 0x101E0005u;
inline constexpr std::uint32_t TARN_EVT_FORCE_MAP_INPUT_TRIGGER = 0x101E0006u;
inline constexpr std::uint32_t TARN_EVT_FORCE_MAP_RESULT = 0x101E0007u;

// Master environment. (area flags 4 or 8, bit offset, value, bit size): forces the range; the
// value's bits from bit 0 of its first byte. 0x8002 for a missing value, a bit size of 0 or bad
// area flags; 0x8001 when the table is full; 0x8027 for a bit size above the maximum; else the
// slot's result.
inline constexpr Service<0x1E0000, std::uint32_t, std::uint32_t, const void*, std::uint32_t>
    SVC_FORCE_VARIABLE{};
// (area flags, bit offset, bit size): releases the range; 0x8002 when no slot holds it.
inline constexpr Service<0x1E0001, std::uint32_t, std::uint32_t, std::uint32_t>
    SVC_FORCE_UNFORCE_VARIABLE{};
// (area flags, buffer, in: its length / out: the bytes copied): the area's force mask, one bit
// per image bit; 0x8002 for a missing buffer or length.
inline constexpr Service<0x1E0004, std::uint32_t, void*, std::uint32_t*> SVC_FORCE_GET_MASK{};

// Task services of the module.
inline constexpr TaskService<0x1E0006> SVC_FORCE_LOAD_STEP{};
inline constexpr TaskService<0x1E0007> SVC_FORCE_UNLOAD_STEP{};
inline constexpr TaskService<0x1E000A> SVC_FORCE_ON_TRIGGER{};
inline constexpr TaskService<0x1E000C> SVC_FORCE_RELEASE_ALL{};
inline constexpr TaskService<0x1E000D> SVC_FORCE_REFRESH{};
