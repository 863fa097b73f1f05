// Master redundancy (module 0x57): the library's setting "master.redundancy.enable" and whether
// redundancy is on.
#pragma once

#include "core/env/env.h"
#include "transport/redundancy/redundancy_services.h"

TARN_RESULT redundancy_module_entry(TARN_ENV* env, void* module_context);
