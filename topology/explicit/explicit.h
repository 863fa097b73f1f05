// The explicit device identification module (module 0x2A): see explicit_services.h.
#pragma once

#include "core/env/env.h"
#include "topology/explicit/explicit_services.h"

TARN_RESULT explicit_module_entry(TARN_ENV* env, void* argument);
