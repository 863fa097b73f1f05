// Reading the tagged item lists (TARN_PI_VARIABLE_SPEC, pivars_services.h) with which modules
// describe the variables they publish.
//
// An item is a run of pointer-sized words: its tag word, then its values. A list is an item whose
// tag word carries TARN_PI_SPEC_LIST; its values point at items and end with a null word, and an
// item of a list may be a list itself. Items are found by tag in list order: of several items with
// one tag the first counts unless the reader asks for a later one; tags a reader does not know are
// passed over. Nothing here allocates or frees; an item with TARN_PI_SPEC_ALLOCATED belongs to
// the environment heap it came from.
#pragma once

#include "process/vars/pivars_services.h"

#include <cstdint>

// The tag of an item (bits 0 to 23 of its tag word); 0 for null.
std::uint32_t pi_spec_tag(const TARN_PI_VARIABLE_SPEC* item);
// Whether the item is a list.
bool pi_spec_is_list(const TARN_PI_VARIABLE_SPEC* item);
// The item of the list with the tag, the first (n = 0) or the n-th after it; null when the list
// holds fewer, or when `list` is null or no list.
const TARN_PI_VARIABLE_SPEC* pi_spec_find(const TARN_PI_VARIABLE_SPEC* list, std::uint32_t tag,
                                          std::uint32_t n = 0);
// The number of items of the list with the tag.
std::uint32_t pi_spec_count(const TARN_PI_VARIABLE_SPEC* list, std::uint32_t tag);
// Value word `index` (0 = the first after the tag word) of the item with the tag in the list, as
// a 32-bit value; 0x8002 when the list has no such item (the value is left alone).
TARN_RESULT pi_spec_u32(const TARN_PI_VARIABLE_SPEC* list, std::uint32_t tag, std::uint32_t* value,
                        std::uint32_t index = 0);
// The same as a pointer.
TARN_RESULT pi_spec_pointer(const TARN_PI_VARIABLE_SPEC* list, std::uint32_t tag, void** value);
