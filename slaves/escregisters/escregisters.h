// The ESC register commands module (module 0x42): see escregisters_services.h.
#pragma once

#include "core/env/env.h"
#include "slaves/escregisters/escregisters_services.h"

TARN_RESULT escregisters_module_entry(TARN_ENV* env, void* argument);
