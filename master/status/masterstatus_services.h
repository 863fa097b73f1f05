// Services of the master status module (module 0x56), which is still to come: what the modules
// that already ask a master for its status call. The module will implement them in master
// environments; until then they have no handler there and answer 0x8004.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_MASTERSTATUS = 0x56;

// Bit of the status word: the master has started.
inline constexpr std::uint32_t TARN_MASTERSTATUS_STARTED = 0x2;

// Master environment: (out status word, out stored result) the master's status word and the
// result its start stored.
inline constexpr Service<0x560003, std::uint32_t*, TARN_RESULT*> SVC_MASTERSTATUS_GET{};
// Master environment: (bits, mask, 0, 0, 0) sets the bits under the mask; bits outside it stay.
inline constexpr Service<0x560001, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint32_t>
    SVC_MASTERSTATUS_SET{};
