// The process-image logger (module 0x24): samples of process-image ranges in a ring
// (pilogger_services.h), and the exports of tarn/tarn_pilogger.h.
#pragma once

#include "core/env/env.h"
#include "piservices/pilogger/pilogger_services.h"

TARN_RESULT pilogger_module_entry(TARN_ENV* env, void* module_context);
