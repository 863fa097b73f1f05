// The last-failed-init-command module (module 0x33), see lasterrorinitcmd_services.h.
#pragma once

#include "diagnostics/lasterrorinitcmd/lasterrorinitcmd_services.h"

#include <cstdint>

// The error type a failed mailbox init command is recorded with: 5 a refused transition (and a
// mailbox protocol 2 answer 0x8019), 2 a time-out, 3 a wrong or missing answer, 1 anything else.
std::uint8_t lasterrorinitcmd_mailbox_error_type(std::uint8_t protocol, TARN_RESULT result);

TARN_RESULT lasterrorinitcmd_module_entry(TARN_ENV* env, void* module_context);
