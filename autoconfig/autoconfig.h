// The autoconfigurator module (module 0x50): one autoconfigurator object per master (an API handle
// of kind 16), its configuration tree, the runs of its providers over the tree, the XML dump and
// load of the tree, the texts of its events, and the exports of tarn/tarn_autoconfig.h.
#pragma once

#include "autoconfig/autoconfig_services.h"

// Module entry: records the module's services and hooks, then the providers' entries in their
// order.
TARN_RESULT autoconfig_module_entry(TARN_ENV* env, void* module_context);
