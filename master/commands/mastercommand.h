// Master-command module (module 0x4C): the application's own EtherCAT datagrams, grouped into
// frames and sent through the frame scheduler; the exports of tarn/tarn_mastercommand.h.
#pragma once

#include "master/commands/mastercommand_services.h"

// Module entry: records the module's services and its life-cycle hooks.
TARN_RESULT mastercommand_module_entry(TARN_ENV* env, void* module_context);
