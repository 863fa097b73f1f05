// The CoE emergency module (module 0x31): its entry for the library's module list.
#pragma once

#include "core/env/env.h"
#include "protocols/coe/coe_emergency_services.h"

TARN_RESULT coe_emergency_module_entry(TARN_ENV* env, void* module_context);
