// Segment scanner (module 0x3E): the synchronous slave list accesses (segmentscanner_services.h
// tells the services; tarn/tarn_segmentscanner.h the exports).
#pragma once

#include "core/env/env.h"
#include "slaves/segmentscanner/segmentscanner_services.h"

TARN_RESULT segmentscanner_module_entry(TARN_ENV* env, void* module_context);
