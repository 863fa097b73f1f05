// The diagnostics module (module 0x34), see diagnostics_services.h.
#pragma once

#include "diagnostics/diagnostics/diagnostics_services.h"
#include "runtime/events/eventhandler_services.h"

#include <cstdint>

// The master word after the event (bit 0 not yet set for a change): write_only is whether cyclic
// task 0 has write-only commands (0 when that could not be asked). *applies is false for an event
// that changes nothing and must not publish.
std::uint32_t diagnostics_master_word(std::uint32_t word, const TARN_EVENT& event,
                                      std::uint8_t write_only, bool* applies);

// The 20 bytes of ESC registers 0x0300 to 0x0313 spread into the counter bytes of a slave record
// (offsets 20 to 35 of TARN_SLAVE_DIAGNOSTICS).
void diagnostics_spread_counters(const std::uint8_t* registers, TARN_SLAVE_DIAGNOSTICS* record);

TARN_RESULT diagnostics_module_entry(TARN_ENV* env, void* module_context);
