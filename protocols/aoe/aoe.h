// The AoE module (module 0x45): its entry for the library's module list.
#pragma once

#include "core/env/env.h"
#include "protocols/aoe/aoe_services.h"

TARN_RESULT aoe_module_entry(TARN_ENV* env, void* module_context);
