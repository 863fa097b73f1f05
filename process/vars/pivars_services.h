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
#include "runtime/iodev/iodev_services.h"
#include "tarn/tarn_datatype.h"
#include "tarn/tarn_pivars.h"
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

// The records of one variable as the services return them (tarn/tarn_pivars.h).
static_assert(sizeof(TARN_PI_VARIABLE_INFO_EX) == 16);

// Item lists. An item is a run of words: a tag word, then its values. Bits 0-23 of the
// tag word are the tag; TARN_PI_SPEC_LIST marks a list, whose words after the tag word point at
// items and end with a null word; TARN_PI_SPEC_ALLOCATED marks an item taken from the environment
// heap (a reader never frees items without it). A list is named by a pointer at its tag word.
using TARN_PI_VARIABLE_SPEC = std::uintptr_t;
inline constexpr std::uintptr_t TARN_PI_SPEC_TAG_MASK = 0x00FFFFFF;
inline constexpr std::uintptr_t TARN_PI_SPEC_LIST = 0x01000000;
inline constexpr std::uintptr_t TARN_PI_SPEC_ALLOCATED = 0x02000000;

// Tags of the top level of an item list.
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_SPEC = 0x100;           // the item list itself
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
// (item list, sync queue, out request): verifies or creates every variable entry (tag 100) of the
// list and writes each variable's bit offset to the entry's TARN_PI_SPEC_TAG_OFFSET_OUT word. Takes
// ownership of the allocated items of the list. Answers 7: with a request in *out request when the
// job has to wait (it completes with the job's result), with *out request untouched when it ended
// at once. A job that fails at once answers its error instead (0x8001 when no job can be made);
// either way the entry's TARN_PI_SPEC_TAG_FAIL_EVENT code is raised with the reason in p1.
inline constexpr Service<0x1D000F, const TARN_PI_VARIABLE_SPEC*, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_PIVARS_CREATE_FROM_SPEC{};

// Request handlers for remote clients of the IO-device server (SYS executor environments;
// pivars_remote.cpp), under the ids of the services they serve. Every value of a request is a
// u32, except FIND's name (its bytes, a terminator optional); every value of a reply is a u32,
// except GET_NAME's name field. Object ids stand for variable ids in the server's object table.
//   FIND            name                                  -> change counter, object id
//   GET             number                                -> change counter, object id
//   GET_INFO(_EX)   object id                             -> direction, type, bit size, offset
//   GET_NAME        object id, field length               -> name field of that length, length
//   GET_OWNER       object id                             -> owner
//   GET_ENTRY_INFO  object id                             -> index, subindex
//   LIST            count only (0/1), count, flags        -> change counter, count or object ids
//   FILTER_SLAVE    count (0 = count only), station, flags -> change counter, object ids, count
//   FILTER_ENTRY    count (0 = count only), index, subindex, flags -> as FILTER_SLAVE
// A list never asks for more ids than one reply carries.
inline constexpr IodevRequest<0x1D0004> SVC_PIVARS_FIND_REQUEST{};
inline constexpr IodevRequest<0x1D0005> SVC_PIVARS_GET_REQUEST{};
inline constexpr IodevRequest<0x1D0006> SVC_PIVARS_GET_INFO_REQUEST{};
inline constexpr IodevRequest<0x1D001A> SVC_PIVARS_GET_INFO_EX_REQUEST{};
inline constexpr IodevRequest<0x1D0007> SVC_PIVARS_GET_NAME_REQUEST{};
inline constexpr IodevRequest<0x1D0008> SVC_PIVARS_GET_OWNER_REQUEST{};
inline constexpr IodevRequest<0x1D0009> SVC_PIVARS_GET_ENTRY_INFO_REQUEST{};
inline constexpr IodevRequest<0x1D000A> SVC_PIVARS_LIST_REQUEST{};
inline constexpr IodevRequest<0x1D000B> SVC_PIVARS_LIST_FILTER_SLAVE_REQUEST{};
inline constexpr IodevRequest<0x1D000C> SVC_PIVARS_LIST_FILTER_ENTRY_REQUEST{};

// Look-up and listing (master environment; pivars_find.cpp). Names compare whole, byte for byte;
// a search walks the table in creation order and takes the first match; a missing variable
// 0x8002; "opened" services answer 0x8007 before the master was opened.
// (name, out record): opened.
inline constexpr Service<0x1D0000, const char*, TARN_PI_VARIABLE_INFO*> SVC_PIVARS_GET_VARIABLE{};
// (number, out record, name buffer or null, size): fills the record, then copies the name when a
// buffer is given; 0x8027 (record filled, buffer untouched) when the name's length >= size.
inline constexpr Service<0x1D0001, std::uint32_t, TARN_PI_VARIABLE_INFO*, char*, std::uint32_t>
    SVC_PIVARS_GET_VARIABLE_BY_ID{};
inline constexpr Service<0x1D0019, std::uint32_t, TARN_PI_VARIABLE_INFO_EX*, char*, std::uint32_t>
    SVC_PIVARS_GET_VARIABLE_BY_ID_EX{};
// (id, out record): 0x8015 without out.
inline constexpr Service<0x1D0006, std::uint32_t, TARN_PI_VARIABLE_INFO*> SVC_PIVARS_GET_INFO{};
// (id, buffer or null, in/out length): length = name length + 1 whenever the id is found; no
// buffer, or one not longer than the name: 0x8027 and nothing written.
inline constexpr Service<0x1D0007, std::uint32_t, char*, std::uint32_t*> SVC_PIVARS_GET_NAME{};
// (id, out owner station address): owner set to 0, then the owner query.
inline constexpr Service<0x1D0008, std::uint32_t, std::uint16_t*> SVC_PIVARS_GET_OWNER{};
// (id, out CoE index, out subindex): both set to 0, then the owner query.
inline constexpr Service<0x1D0009, std::uint32_t, std::uint16_t*, std::uint8_t*>
    SVC_PIVARS_GET_ENTRY_INFO{};
// List flags.
inline constexpr std::uint32_t TARN_PIVARS_LIST_INPUTS = 1;
inline constexpr std::uint32_t TARN_PIVARS_LIST_OUTPUTS = 2;
inline constexpr std::uint32_t TARN_PIVARS_LIST_KIND_MASK = 0xC;
// Owner kinds that the owner query reports.
inline constexpr std::uint32_t TARN_PIVARS_OWNER_PDO_ENTRY = 4;
inline constexpr std::uint32_t TARN_PIVARS_OWNER_NONE = 8;
// At most this many ids in one list.
inline constexpr std::uint32_t TARN_PIVARS_LIST_MAX = 0xFFFF;
// (ids or null, in/out count, flags): 0x8015 without count; ids with count 0: 0x8002.
inline constexpr Service<0x1D000A, std::uint32_t*, std::uint32_t*, std::uint32_t> SVC_PIVARS_LIST{};
// (ids or null, in/out count, station address, flags).
inline constexpr Service<0x1D000B, std::uint32_t*, std::uint32_t*, std::uint16_t, std::uint32_t>
    SVC_PIVARS_LIST_FILTER_SLAVE{};
// (ids or null, in/out count, CoE index, subindex, flags).
inline constexpr Service<0x1D000C, std::uint32_t*, std::uint32_t*, std::uint16_t, std::uint8_t,
                         std::uint32_t>
    SVC_PIVARS_LIST_FILTER_ENTRY{};
// (direction, bit offset, bit size, out id): the first variable with all three equal.
inline constexpr Service<0x1D000D, std::uint8_t, std::uint32_t, std::uint32_t, std::uint32_t*>
    SVC_PIVARS_FIND_BY_LOCATION{};
// (id, out owner, out index, out subindex, out kind; each may be null): declared here, served by
// the slave modules (broadcast; without handler 0 and the outputs as they were).
inline constexpr Service<0x1D000E, std::uint32_t, std::uint16_t*, std::uint16_t*, std::uint8_t*,
                         std::uint32_t*>
    SVC_PIVARS_QUERY_OWNER{};
// (station address, buffer, size, suffix): the slave's ENI name followed by the suffix; size 0
// 0x8002; 0x8027 (event 0x101D0002, reason 2) when both do not fit with the terminator.
inline constexpr Service<0x1D0014, std::uint16_t, char*, std::uint32_t, const char*>
    SVC_PIVARS_MAKE_SLAVE_NAME{};
// (exclude 1-bit, capacity, offsets, sizes, out count): the inputs' / outputs' bit offsets and
// sizes; capacity 0 gives the count only; missing arrays otherwise 0x8002.
inline constexpr Service<0x1D0015, std::uint8_t, std::uint16_t, std::uint16_t*, std::uint16_t*,
                         std::uint16_t*>
    SVC_PIVARS_GET_INPUT_VARIABLES{};
inline constexpr Service<0x1D0016, std::uint8_t, std::uint16_t, std::uint16_t*, std::uint16_t*,
                         std::uint16_t*>
    SVC_PIVARS_GET_OUTPUT_VARIABLES{};
inline constexpr Service<0x1D001B, std::uint8_t, std::uint32_t, std::uint32_t*, std::uint32_t*,
                         std::uint32_t*>
    SVC_PIVARS_GET_INPUT_VARIABLES_EX{};
inline constexpr Service<0x1D0017, std::uint8_t, std::uint32_t, std::uint32_t*, std::uint32_t*,
                         std::uint32_t*>
    SVC_PIVARS_GET_OUTPUT_VARIABLES_EX{};
// (id, out number).
inline constexpr Service<0x1D001C, std::uint32_t, std::uint32_t*> SVC_PIVARS_GET_ID{};

// Task service that drives a waiting item-list job on (argument: the job).
inline constexpr TaskService<0x1D0010> SVC_PIVARS_JOB_CONTINUE{};
