// The Ethernet device (module 0x44) with its host adapter: its entry for the library's module list.
#pragma once

#include "core/env/env.h"
#include "protocols/eoe/ethdev_services.h"
#include "tarn/tarn_result.h"

TARN_RESULT ethdev_module_entry(TARN_ENV* env, void* module_context);
