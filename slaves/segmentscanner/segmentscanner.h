// Segment scanner (module 0x3E): blocking access to lists of slaves (segmentscanner_services.h);
// its EEPROM and memory services and their exports (tarn/tarn_slaveaccess.h).
#pragma once

#include "core/env/env.h"
#include "slaves/segmentscanner/segmentscanner_services.h"

TARN_RESULT segmentscanner_module_entry(TARN_ENV* env, void* module_context);
// segmentscanner_memory.cpp: records the memory services; called by the module's entry.
TARN_RESULT segmentscanner_memory_record(TARN_ENV* env);
// segmentscanner_records.cpp: records the request records in the process image.
TARN_RESULT segmentscanner_records_record(TARN_ENV* env);
