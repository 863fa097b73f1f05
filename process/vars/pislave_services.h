// Services of the slave module (module 0x27) that the process-image variables use to compose
// names. The slave module declares and serves them; until it is part of the library nothing
// serves them and a call answers 0x8004.
#pragma once

#include "core/env/env.h"

#include <cstdint>

// (station address, buffer or null, in/out length): copies the configured slave's ENI name with
// its terminator and sets the length to the name's length + 1; 0x8002 when no configured slave
// has that address; 0x8027 with the needed length when the buffer is missing or too small.
inline constexpr Service<0x270000, std::uint16_t, char*, std::uint32_t*> SVC_SLAVE_GET_NAME{};
