// The parameter interface on the side of a module with keys: one fixed table of its keys, and the
// three handlers of the interface's events that every such module needs, walking that table.
//
// A module hooks SVC_PARAM_ENUM_NAMES, SVC_PARAM_GET_TEXT, SVC_PARAM_SET_TEXT and
// SVC_PARAM_DESCRIBE in the WORK executor environments and answers each from its table with the
// functions below, handing them the record its values live in.
#pragma once

#include "core/env/env.h"
#include "runtime/params/params_services.h"

#include <cstddef>
#include <cstdint>

// One key: its name, its description (null: it has none) and how its current value is written as
// text into a buffer of the given size (always terminated).
struct TARN_PARAM_KEY {
    const char* name;
    const char* description;
    void (*text)(const void* owner, char* buffer, std::uint32_t size);
};

// SVC_PARAM_ENUM_NAMES over the table: the key at *position 0 is copied, NUL-padded, and *result
// becomes 0; every key counts *position down.
void param_keys_enum(const TARN_PARAM_KEY* keys, std::size_t count, std::int32_t* position,
                     char* buffer, std::uint32_t size, TARN_RESULT* result);
// SVC_PARAM_GET_TEXT over the table: nothing when *handled is set or the name is none of the
// table's; else *handled = 1, the value's text in the buffer and *result = 0.
void param_keys_get_text(const TARN_PARAM_KEY* keys, std::size_t count, const void* owner,
                         const char* name, char* buffer, std::uint32_t size, std::uint8_t* handled,
                         TARN_RESULT* result);
// SVC_PARAM_DESCRIBE over the table, as get_text with the description (empty when none).
void param_keys_describe(const TARN_PARAM_KEY* keys, std::size_t count, const char* name,
                         char* buffer, std::uint32_t size, std::uint8_t* handled,
                         TARN_RESULT* result);
