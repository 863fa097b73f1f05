// Slave object dictionaries and complete-access objects of the CoE module (coe_od.cpp): a
// sub-record of the module with its own state per master.
#pragma once

#include "core/env/env.h"
#include "protocols/coe/coe_services.h"

#include <cstdint>

// The record number of the dictionaries beside the CoE module's own.
inline constexpr std::uint32_t TARN_MODULE_COE_OD = 0x2002C;

TARN_RESULT coe_od_record(TARN_ENV* env);
