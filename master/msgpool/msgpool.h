// Message-pool module (module 0x55): datagram windows of received frames kept for subscribers
// (msgpool_services.h).
#pragma once

#include "master/msgpool/msgpool_services.h"

// Module entry: records the module's services and hooks.
TARN_RESULT msgpool_module_entry(TARN_ENV* env, void* module_context);
