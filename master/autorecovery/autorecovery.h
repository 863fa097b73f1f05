// Auto-recovery (module 0x59): while cyclic operation runs, a beat on the WORK executor every
// "Master.msAutorecoveryTimeout" milliseconds (default 100, 10 ... 2000) starts a recovery run
// whenever none is in progress (SVC_AUTORECOVERY_EVT_START, event 0x4003000E "Autorecovery
// start."), and raises SVC_AUTORECOVERY_EVT_TICK while one is; a run ends when the request that
// the hooked modules left completes (event 0x4003000F "Autorecovery done with result 0x%04X.").
// What each module recovers is that module's.
//
// The time-out lives in the process image as the output variable "Master.msAutorecoveryTimeout"
// (UDINT), made at the master's start with 100 and read at every cyclic start: a value outside
// 10 ... 2000 then fails the start with 0x8040 (event 0x1003000D). TarnSetAutoRecoveryTimeout
// writes it; the application may also write the variable itself. The beat is a timer of the
// master's local time on the RT executor, which posts the beat's persistent task to WORK; the
// cyclic stop stops it and waits until the beats under way have ended.
#pragma once

#include "core/env/env.h"
#include "master/autorecovery/autorecovery_services.h"

#include <cstdint>

inline constexpr char TARN_AUTORECOVERY_VARIABLE[] = "Master.msAutorecoveryTimeout";
inline constexpr std::uint32_t TARN_AUTORECOVERY_DEFAULT_MS = 100;
inline constexpr std::uint32_t TARN_AUTORECOVERY_MIN_MS = 10;
inline constexpr std::uint32_t TARN_AUTORECOVERY_MAX_MS = 2000;

// Events of the beat (module number 3: the master's).
inline constexpr std::uint32_t TARN_EVT_AUTORECOVERY_START = 0x4003000Eu;
inline constexpr std::uint32_t TARN_EVT_AUTORECOVERY_DONE = 0x4003000Fu;
inline constexpr std::uint32_t TARN_EVT_AUTORECOVERY_NO_ROOM = 0x1003000Cu;
inline constexpr std::uint32_t TARN_EVT_AUTORECOVERY_BAD_TIMEOUT = 0x1003000Du;

TARN_RESULT autorecovery_module_entry(TARN_ENV* env, void* module_context);
// Records the request handler of remote IO-device clients (autorecovery_remote.cpp).
TARN_RESULT autorecovery_remote_register(TARN_ENV* env);
