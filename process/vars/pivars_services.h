// Services of the process-image variables module (module 0x1D): the named variables of a master's
// process image, each a run of bits in the inputs or the outputs area, read from the ENI and
// published by the master's own modules; and the tagged item lists (TARN_PI_VARIABLE_SPEC) with
// which modules describe the variables they publish. pivars.h tells how the table, its numbers and
// ids work.
//
// Who calls what: the services are served in master environments. Registrations may come from the
// master's executor threads while applications look variables up on theirs; the table takes its
// own lock for each of them, never across a call into another module.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_datatype.h"
#include "tarn/tarn_types.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_PIVARS = 0x1D;

struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// Direction of a variable.
inline constexpr std::uint8_t TARN_PI_VARIABLE_OUTPUT = 0;
inline constexpr std::uint8_t TARN_PI_VARIABLE_INPUT = 1;
// Longest name a variable may have, in characters.
inline constexpr std::uint32_t TARN_PI_VARIABLE_NAME_MAX = 255;
// A variable's id is its number plus this value (modulo 2^32); the id is also its API handle of
// kind 7 (TARN_HANDLE_KIND_PI_VARIABLE).
inline constexpr std::uint32_t TARN_PI_VARIABLE_ID_OFFSET = 0x80000000u;

// The record of one variable as the services return it (16 bytes).
struct TARN_PI_VARIABLE_INFO_EX {
    std::uint8_t direction; // 1 input, 0 output; followed by 3 bytes of padding
    std::uint8_t reserved[3];
    TARN_DATA_TYPE data_type;
    std::uint32_t bit_size;
    std::uint32_t bit_offset;
};
static_assert(sizeof(TARN_PI_VARIABLE_INFO_EX) == 16);

// Specification lists. An item is a run of words: a tag word, then its values. Bits 0-23 of the
// tag word are the tag; TARN_PI_SPEC_LIST marks a list, whose words after the tag word point at
// items and end with a null word; TARN_PI_SPEC_ALLOCATED marks an item taken from the environment
// heap (a reader never frees items without it). A spec is a pointer at a list's tag word.
using TARN_PI_VARIABLE_SPEC = std::uintptr_t;
inline constexpr std::uintptr_t TARN_PI_SPEC_TAG_MASK = 0x00FFFFFF;
inline constexpr std::uintptr_t TARN_PI_SPEC_LIST = 0x01000000;
inline constexpr std::uintptr_t TARN_PI_SPEC_ALLOCATED = 0x02000000;

// Tags of the top level of a spec.
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_SPEC = 0x100;           // the spec list itself
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_ATTACH = 0x2000;        // head list of an attach
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_CLIENT_FLAGS = 1;       // u32
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_CLIENT_PRIORITY = 0x11; // u32
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_ATTACH_EVENT = 0x12;    // code and 3 parameters
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_VARIABLE = 100;         // one variable (list)
// Tags of a variable entry.
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_BUFFER_BIT_OFFSET = 0x10; // u32
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_NAME_MASTER = 0x14;       // the master's ENI name
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_NAME_TEXT = 0x15;         // text pointer, 0 word
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_NAME_SLAVE = 0x16;        // station address
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_NAME_NUMBER = 0x17;       // u32 in decimal
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_BIT_SIZE = 0x65;          // u32
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_BIT_ALIGN = 0x66;         // u32, low 3 bits
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_STORAGE = 0x67;   // byte 0 direction, byte 1 static
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_DATA_TYPE = 0x68; // TARN_DATA_TYPE
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_DEFAULT_VALUE = 0x69;   // pointer
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_AREA_BIT_OFFSET = 0x6C; // u32
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_FAIL_EVENT = 0x6E;      // u32 event code
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_OFFSET_OUT = 0x79;      // pointer to a u32
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_CREATE_MISSING = 0x82;  // no value

// Registration (master environment).
// (name, direction, data type, bit size, bit offset): registers an ordinary variable. 0x8027 for
// a name of more than 255 characters, 0x8002 for a name already in the table (or none), 0x8001
// without memory or when its handle cannot be registered.
inline constexpr Service<0x1D0003, const char*, std::uint8_t, TARN_DATA_TYPE, std::uint32_t,
                         std::uint32_t>
    SVC_PIVARS_ADD{};
// The same for a static variable: one in space its caller owns, kept across configuration
// unloads and left out of the extent check.
inline constexpr Service<0x1D0012, const char*, std::uint8_t, TARN_DATA_TYPE, std::uint32_t,
                         std::uint32_t>
    SVC_PIVARS_ADD_B{};

// Look-up (master environment). Names compare whole, byte for byte; a missing variable 0x8002;
// 0x8007 before the master was opened.
// (out count): static plus ordinary variables.
inline constexpr Service<0x1D0002, std::uint32_t*> SVC_PIVARS_GET_COUNT{};
// (name, out id): 0x8015 for a null name or out.
inline constexpr Service<0x1D0004, const char*, std::uint32_t*> SVC_PIVARS_FIND{};
// (number, out id).
inline constexpr Service<0x1D0005, std::uint32_t, std::uint32_t*> SVC_PIVARS_GET{};
// (number, out static flag).
inline constexpr Service<0x1D0013, std::uint32_t, std::uint8_t*> SVC_PIVARS_GET_FLAG{};
// (name, out record).
inline constexpr Service<0x1D0018, const char*, TARN_PI_VARIABLE_INFO_EX*>
    SVC_PIVARS_GET_VARIABLE_EX{};
// (id, out record): the padding bytes are written as 0.
inline constexpr Service<0x1D001A, std::uint32_t, TARN_PI_VARIABLE_INFO_EX*>
    SVC_PIVARS_GET_INFO_EX{};

// Publishing (master environment).
// (spec, sync queue, out request): verifies or creates every variable entry (tag 100) of the list
// and writes each variable's bit offset to the entry's TARN_PI_SPEC_TAG_OFFSET_OUT word. Takes
// ownership of the allocated items of the spec. Answers 7: with a request in *out request when the
// job has to wait (it completes with the job's result), with *out request untouched when it ended
// at once. A job that fails at once answers its error instead (0x8001 when no job can be made);
// either way the entry's TARN_PI_SPEC_TAG_FAIL_EVENT code is raised with the reason in p1.
inline constexpr Service<0x1D000F, const TARN_PI_VARIABLE_SPEC*, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_PIVARS_CREATE_FROM_SPEC{};
// Task service that drives a waiting spec-list job on (argument: the job).
inline constexpr TaskService<0x1D0010> SVC_PIVARS_JOB_CONTINUE{};
