// The FoE module (module 0x3C): its entry for the library's module list.
#pragma once

#include "core/env/env.h"
#include "protocols/foe/foe_services.h"

TARN_RESULT foe_module_entry(TARN_ENV* env, void* module_context);
