// The data logger (module 0x17). The master environment's context keeps the bookkeeping of start
// and stop; the RT executor environment's context the record that the router's frame hooks write
// through. A start or stop reaches RT as one task, so the active record changes between two
// frames only and the hooks take no lock.
#pragma once

#include "diagnostics/datalogger/datalogger_services.h"

#include <cstdint>

struct TARN_FRAME_BUFFER;

// The caller's buffer as a ring of slots.
struct TARN_DATALOGGER_RECORD {
    std::uint8_t warned; // the overflow warning was raised for this record
    std::uint8_t* buffer;
    std::uint32_t size;
    std::uint32_t offset; // where the next slot goes
    std::uint8_t counter_stamps;
};

// Writes one frame (the chain's buffers, attached parts included, cut to 1500 bytes) into the
// slot at the record's offset and moves on; true when the slot after it had not been taken yet
// (its time stamp is cleared in any case). The record's size is at least one slot and a stamp.
bool datalogger_write_slot(TARN_DATALOGGER_RECORD* record, const TARN_FRAME_BUFFER* chain,
                           std::uint8_t direction, std::uint16_t channel, std::uint64_t stamp);

TARN_RESULT datalogger_module_entry(TARN_ENV* env, void* module_context);
