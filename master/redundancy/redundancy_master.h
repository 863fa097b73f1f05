// Master redundancy, its per-master part (module word 0x10057, serving services of module 0x57):
// registered once the modules have registered, and only with "master.redundancy.enable" set.
#pragma once

#include "core/env/env.h"
#include "master/redundancy/redundancy_master_services.h"

TARN_RESULT redundancy_master_module_entry(TARN_ENV* env, void* module_context);
