// Slave object dictionaries and complete-access objects of the CoE module (coe_od.cpp): a
// sub-record of the module with its own state per master.
#pragma once

#include "core/env/env.h"
#include "protocols/coe/coe_services.h"

#include <cstdint>

// The record number of the dictionaries beside the CoE module's own.
inline constexpr std::uint32_t TARN_MODULE_COE_OD = 0x2002C;

TARN_RESULT coe_od_record(TARN_ENV* env);

struct TARN_COE_OD_OBJECT;
// The bit offsets of the object's entries 1 to its last subindex in the download image (entries
// with write access) and the upload image (read access), and the bits each image takes: 0x8002
// for an object whose last subindex is 0, 0x8103 for an entry missing or without description.
TARN_RESULT coe_od_place_entries(TARN_COE_OD_OBJECT* object, std::uint32_t* write_bits,
                                 std::uint32_t* read_bits);
