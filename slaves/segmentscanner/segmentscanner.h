// Segment scanner (module 0x3E): blocking access to lists of slaves (segmentscanner_services.h);
// so far its EEPROM services and their exports (tarn/tarn_slaveaccess.h).
#pragma once

#include "core/env/env.h"
#include "slaves/segmentscanner/segmentscanner_services.h"

TARN_RESULT segmentscanner_module_entry(TARN_ENV* env, void* module_context);
