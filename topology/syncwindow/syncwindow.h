// A secondary master's synchronisation window (module word 0x10016): see syncwindow_services.h.
#pragma once

#include "core/env/env.h"
#include "topology/syncwindow/syncwindow_services.h"

// Records the question whether to register at all; the rest only with master redundancy on.
TARN_RESULT syncwindow_module_entry(TARN_ENV* env, void* module_context);
