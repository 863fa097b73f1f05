// Forced variables (module 0x1E): bit ranges of the process image held at the user's values
// (forcevars_services.h), the exports of tarn/tarn_force.h.
#pragma once

#include "core/env/env.h"
#include "piservices/forcevars/forcevars_services.h"

TARN_RESULT forcevars_module_entry(TARN_ENV* env, void* module_context);
