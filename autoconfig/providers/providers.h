// The autoconfigurator's providers, in the order in which the module's entry records them: their
// run hooks are installed in that order with equal priority, so their steps run in that order in
// every pass.
#pragma once

#include "core/env/env.h"

// Runs the entries of the providers in their order; the first failure is returned.
TARN_RESULT autoconf_providers_entry(TARN_ENV* env);

// Provider 0x09 (providers_sources.cpp): the choice of each slave's description source.
TARN_RESULT autoconf_sources_entry(TARN_ENV* env);

// The providers of the bus (one source each): the scan (0x0F), the station addresses (0x05), the
// identity and the description from the SII (0x08, 0x0A), the state changes (0x07), the EEPROM's
// owner (0x11) and the master's commands (0x0D).
TARN_RESULT autoconf_scanbus_entry(TARN_ENV* env);
TARN_RESULT autoconf_physaddr_entry(TARN_ENV* env);
TARN_RESULT autoconf_sii_entry(TARN_ENV* env);
TARN_RESULT autoconf_buseeprom_entry(TARN_ENV* env);
TARN_RESULT autoconf_stateinit_entry(TARN_ENV* env);
TARN_RESULT autoconf_eeassign_entry(TARN_ENV* env);
TARN_RESULT autoconf_masterinit_entry(TARN_ENV* env);
