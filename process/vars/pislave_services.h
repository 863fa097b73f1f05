// The service of the slave module (module 0x27) that the process-image variables use to compose
// slave variable names. It lives here, below the slave module, which serves it
// (slaves/slave/slave_services.h holds the module's other services); without the slave module no
// handler answers (0x8004).
#pragma once

#include "core/env/env.h"

#include <cstdint>

// Master and work environments: (station address, buffer or null, in/out length) copies the
// configured slave's ENI name with its terminator and sets the length to the name's length + 1.
// A null buffer gives only the length (and 0); a buffer shorter than that 0x8027 with the needed
// length; 0x8002 when no configured slave has that address.
inline constexpr Service<0x270000, std::uint16_t, char*, std::uint32_t*> SVC_SLAVE_GET_NAME{};
