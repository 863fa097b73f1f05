// The EoE module (module 0x3F): its entry for the library's module list.
#pragma once

#include "core/env/env.h"
#include "protocols/eoe/eoe_services.h"
#include "tarn/tarn_result.h"

TARN_RESULT eoe_module_entry(TARN_ENV* env, void* module_context);
