// The VoE module (module 0x32): its entry for the library's module list.
#pragma once

#include "core/env/env.h"
#include "protocols/voe/voe_services.h"

TARN_RESULT voe_module_entry(TARN_ENV* env, void* module_context);
