// The control-safety module (module 0x2F): "Master.Control.SafetyStatus" in the process image.
#pragma once

#include "core/env/env.h"
#include "process/ctlsafety/ctlsafety_services.h"

#include <cstdint>

// The widest variable the word fills: a variable of the name that the configuration makes wider
// is refused at the load, as the word has no more bits to give it.
inline constexpr std::uint32_t TARN_CTLSAFETY_MAX_BITS = 32;

TARN_RESULT ctlsafety_module_entry(TARN_ENV* env, void* module_context);
