// Segment scanner (module 0x3E): blocking access to lists of slaves (segmentscanner_services.h);
// its EEPROM and memory services and their exports (tarn/tarn_slaveaccess.h).
#pragma once

#include "core/env/env.h"
#include "process/delivery/pi_spec_list.h"
#include "process/vars/pivars_services.h"
#include "slaves/segmentscanner/segmentscanner_services.h"

#include <cstddef>
#include <cstdint>

TARN_RESULT segmentscanner_module_entry(TARN_ENV* env, void* module_context);
// segmentscanner_memory.cpp: records the memory services; called by the module's entry.
TARN_RESULT segmentscanner_memory_record(TARN_ENV* env);
// segmentscanner_records.cpp: records the request records in the process image.
TARN_RESULT segmentscanner_records_record(TARN_ENV* env);

// Shared by the memory services and the request records (segmentscanner_memory.cpp).
struct TARN_COMMAND;

// The datagram of one access: the command of the kind's low byte at the address word, its data
// written from or read into data, its working counter into wkc. The command's error, with
// *command null, when it cannot be made.
TARN_RESULT segmentscanner_make_command(TARN_ENV* env, std::uint32_t kind, std::uint32_t address,
                                        std::uint32_t length, std::uint8_t* data,
                                        std::uint16_t* wkc, TARN_COMMAND** command);
