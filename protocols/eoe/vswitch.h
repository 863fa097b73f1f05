// The virtual switch (module 0x40): its entry for the library's module list and its events.
#pragma once

#include "core/env/env.h"
#include "protocols/eoe/vswitch_services.h"
#include "tarn/tarn_result.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_EVT_VSWITCH_NO_BUFFER = 0x10400001;
inline constexpr std::uint32_t TARN_EVT_VSWITCH_JOINED = 0x40400002;
inline constexpr std::uint32_t TARN_EVT_VSWITCH_NEW_MAC = 0x40400003;
inline constexpr std::uint32_t TARN_EVT_VSWITCH_TOO_MANY_MACS = 0x10400004;
inline constexpr std::uint32_t TARN_EVT_VSWITCH_INVALID_SIZE = 0x10400005;

TARN_RESULT vswitch_module_entry(TARN_ENV* env, void* module_context);
