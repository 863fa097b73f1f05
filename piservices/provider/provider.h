// The process-image provider (module 0x1B): the application's window on a master's process image
// (provider_services.h tells what its services give; tarn/tarn_piaccess.h its exports).
//
// Per master six copies, each as large as its area: the plain and Dw brackets' inputs and outputs,
// the Ex forms' own pair, and the two shadows. Counts, marks and copies are touched only by the
// thread that calls a service, under the master lock when the master has one.
#pragma once

#include "core/env/env.h"
#include "piservices/provider/provider_services.h"

#include <cstdint>

struct TARN_WATCHDOG;

struct PiProviderState {
    std::uint32_t read_count;  // open read brackets of the plain and Dw forms
    std::uint32_t write_count; // open write brackets of the plain and Dw forms
    std::uint8_t* copies[6];   // inputs, outputs, inputs Ex, outputs Ex, the two shadows
    std::uint32_t inputs_size;
    std::uint32_t outputs_size;
    TARN_WATCHDOG* watchdog; // never made
    std::uint8_t pending[6]; // a transfer of the copy has not succeeded
};

TARN_RESULT pi_provider_module_entry(TARN_ENV* env, void* module_context);
