// The hot-plug groups module (module 0x29): see hotplug_services.h.
#pragma once

#include "core/env/env.h"
#include "topology/hotplug/hotplug_services.h"

TARN_RESULT hotplug_module_entry(TARN_ENV* env, void* argument);
