// The autoconfigurator's providers, in the order in which the module's entry records them: their
// run hooks are installed in that order with equal priority, so their steps run in that order in
// every pass.
#pragma once

#include "core/env/env.h"

// Runs the entries of the providers in their order; the first failure is returned.
TARN_RESULT autoconf_providers_entry(TARN_ENV* env);

// Provider 0x09 (providers_sources.cpp): the choice of each slave's description source.
TARN_RESULT autoconf_sources_entry(TARN_ENV* env);
