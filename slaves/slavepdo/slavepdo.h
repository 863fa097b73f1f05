// The slave PDO module (module 0x41): see slavepdo_services.h.
#pragma once

#include "core/env/env.h"
#include "slaves/slavepdo/slavepdo_services.h"

TARN_RESULT slavepdo_module_entry(TARN_ENV* env, void* argument);
