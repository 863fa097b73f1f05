// Read access to a master's variable table for the module's look-up and list services, which
// live in their own source. Every function takes the module's handler context (the master's
// TARN_PIVARS_CONTEXT) and holds the table's lock only while it runs; the visitor is called under
// that lock and must not call into other modules.
#pragma once

#include "process/vars/pivars_services.h"

#include <cstdint>

// One variable as the visitor sees it; name is valid only during the visit (null while an ENI
// variable has none yet).
struct PivarsVariableView {
    std::uint32_t number;
    const char* name;
    std::uint8_t direction;
    TARN_DATA_TYPE data_type;
    std::uint32_t bit_size;
    std::uint32_t bit_offset;
    std::uint8_t is_static;
};

// Returns false to stop the walk.
using PivarsVisit = bool (*)(void* user, const PivarsVariableView& variable);

// Walks the table in creation order. 0x8007 before the master was opened when require_opened.
TARN_RESULT pivars_table_walk(void* context, bool require_opened, PivarsVisit visit, void* user);
// Visits the first variable of the name (indexed); 0x8007 before open, 0x8002 when none.
TARN_RESULT pivars_table_find_name(void* context, const char* name, PivarsVisit visit, void* user);
// The same by number.
TARN_RESULT pivars_table_find_number(void* context, std::uint32_t number, PivarsVisit visit,
                                     void* user);
// The module's change counter, raised by each registration and each unload.
std::uint32_t pivars_table_change_counter(void* context);
// Records the look-up and list services (in pivars_find.cpp); called by the module entry.
TARN_RESULT pivars_find_record(TARN_ENV* env);
