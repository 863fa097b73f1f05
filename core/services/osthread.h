// The thread-services module (module 4): TarnCreateThread and TarnStopThread as services.
#pragma once

#include "core/env/env.h"
#include "core/services/osthread_services.h"

TARN_RESULT osthread_module_entry(TARN_ENV* env, void* module_context);
