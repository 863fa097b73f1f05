// SDO information of the CoE module: the three request kinds and the extractors that pick the
// fields out of an answer's data (coe_info.cpp). The extractors are plain functions over the bytes
// the engine delivered (no mailbox, CoE or SDO-information header), so that the dictionary code
// and the fuzz harness call them directly; the services of coe_services.h are thin shells over
// them.
#pragma once

#include "core/env/env.h"

#include <cstdint>

// Bytes of a value of the bit length: (bits - 1) / 8 + 1, none for 0 bits.
constexpr std::uint32_t coe_value_bytes(std::uint32_t bits)
{
    return bits == 0 ? 0 : (bits - 1) / 8 + 1;
}

TARN_RESULT coe_extract_abort_code(const void* data, std::uint32_t length, std::uint32_t* code);
TARN_RESULT coe_extract_indexes(const void* data, std::uint32_t length, std::uint16_t* indexes,
                                std::uint32_t entries, std::uint32_t* count);
TARN_RESULT coe_extract_obj_data_type(const void* data, std::uint32_t length,
                                      std::uint16_t* data_type);
TARN_RESULT coe_extract_obj_max_subindex(const void* data, std::uint32_t length,
                                         std::uint8_t* max_subindex);
TARN_RESULT coe_extract_obj_code(const void* data, std::uint32_t length, std::uint8_t* code);
TARN_RESULT coe_extract_obj_name(const void* data, std::uint32_t length, char* buffer,
                                 std::uint32_t size, std::uint32_t* text_length);
TARN_RESULT coe_extract_entry_value_info(const void* data, std::uint32_t length,
                                         std::uint8_t* value_info);
TARN_RESULT coe_extract_entry_data_type(const void* data, std::uint32_t length,
                                        std::uint16_t* data_type);
TARN_RESULT coe_extract_entry_bit_length(const void* data, std::uint32_t length,
                                         std::uint16_t* bit_length);
TARN_RESULT coe_extract_entry_access(const void* data, std::uint32_t length,
                                     std::uint16_t* access);
TARN_RESULT coe_extract_entry_unit_type(const void* data, std::uint32_t length,
                                        std::uint32_t* unit_type);
// which: the value info bit of the value (0x10 default, 0x20 minimum, 0x40 maximum).
TARN_RESULT coe_extract_entry_value(const void* data, std::uint32_t length, std::uint8_t which,
                                    void* buffer, std::uint32_t size);
TARN_RESULT coe_extract_entry_description(const void* data, std::uint32_t length, char* buffer,
                                          std::uint32_t size, std::uint32_t* text_length);

// The SDO information request packets behind the mailbox header (8 or 10 bytes into packet);
// their length.
std::uint32_t coe_info_od_list_packet(std::uint8_t* packet, std::uint16_t list_type);
std::uint32_t coe_info_object_packet(std::uint8_t* packet, std::uint16_t index);
std::uint32_t coe_info_entry_packet(std::uint8_t* packet, std::uint16_t index,
                                    std::uint8_t subindex, std::uint8_t value_info);

// Records the SDO information services, their API forms and the texts of their trace events.
TARN_RESULT coe_info_record(TARN_ENV* env);
