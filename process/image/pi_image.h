// The process image of one master: two areas (inputs, outputs) made of blocks, the area clients
// that map bit ranges of an area onto buffers of their own, and the exchange of those buffers
// with the image. The process-image module (pi.cpp) keeps one TARN_PI_CONTEXT per master and calls
// these routines under the context's lock; they never take a lock themselves.
//
// Areas and blocks. An area is an address space of byte offsets in which blocks are placed, each
// block with a buffer of its own. Below the area's static offset lies the configuration part (the
// ENI's block at 0 and what modules place for the loaded configuration); from the static offset up
// lies the static part (flag 0x80), which survives configuration changes. A non-static block goes
// to the first gap from 0 that fits below the first block at or above the static offset (it may
// reach past the static offset up to that block); when none fits it is placed by the static rule.
// A static block goes to the first gap from the static offset that fits, after every block that
// reaches past that offset: a non-static block there pushes it on (and the log says so), so the
// two parts never overlap. A fixed placement refuses any overlap.
//
// Clients and mappings. A client is a writer or a reader of one area with a priority. A mapping
// is cut into records of whole bytes (mask 0xFF) and single partial bytes: bits 3 to 12 give
// byte 0 mask 0xF8 and byte 1 mask 0x1F; 20 bits from bit 8 give bytes 1-2 whole and byte 3 mask
// 0x0F. Records are cut at block ends before they join the client's list, so that no record, and
// no copy-table entry made of it, ever reaches past the end of its block; records of one block
// that start at the same byte are folded, neighbours of one block joined. Without the custom flag
// the buffer is the client's mapped bytes in image order; with it each range keeps the buffer
// place its caller gave.
//
// Copy table. The first seven records of a client are copied from an inline table (a whole-byte
// entry by one block copy, a partial byte by one masked merge), the rest one by one from the
// record list. Offsets and lengths are 32-bit, so blocks and mappings of any size copy whole.
//
// Priority overlay. Copying a client's buffer into the image first lets every active writer of a
// higher priority put the image's value back into the bits it maps (in ascending priority, so the
// highest decides); the bits a higher-priority writer maps therefore keep the image's value.
// Writers of the same priority must not map the same bits (0x850B). An area holds at most 100
// distinct priorities; a client of a 101st is refused with 0x8001 at its first mapping.
#pragma once

#include "core/env/env.h"
#include "process/image/pi_services.h"

#include <cstdint>

struct TARN_PI_AREA_CLIENT;
struct TARN_PI_AREA;

struct TARN_PI_BLOCK {
    std::uint32_t offset;
    std::uint32_t size;
    std::uint8_t* data;  // zeroed; null for a block of size 0
    std::uint32_t flags; // TARN_PI_BLOCK_STATIC
    TARN_PI_BLOCK* next;
};

struct TARN_PI_MAPPING {
    std::uint32_t offset; // image byte offset
    std::uint32_t length; // bytes
    std::uint8_t mask;    // 0xFF for whole bytes; a partial mask always has length 1
    std::uint32_t buffer_offset;
    TARN_PI_BLOCK* block; // the block that holds every byte of the record
    TARN_PI_MAPPING* next;
};

struct TARN_PI_COPY_ENTRY {
    std::uint32_t length; // 0 ends the table
    std::uint32_t buffer_offset;
    std::uint8_t* image; // the record's first byte in its block's data
    std::uint8_t mask;   // 0xFF: block copy; else one masked byte
};

inline constexpr std::uint32_t TARN_PI_INLINE_ENTRIES = 7;
inline constexpr std::uint32_t TARN_PI_MAX_GROUPS = 100;

struct TARN_PI_GROUP {
    std::uint32_t priority;
    TARN_PI_AREA_CLIENT* clients;
};

// A watch on one image bit (pi_services.h). It sits on exactly one list: the trigger list of the
// writer that owns its bit, or the unattached list of its area.
struct TARN_PI_TRIGGER {
    std::uintptr_t key; // 0 for SVC_PI_TRIGGER_CREATE
    TARN_PI_AREA* area;
    std::uint32_t byte_offset;
    std::uint8_t mask; // one bit
    TARN_TASK_NODE* node;
    std::uint32_t* pending; // null: fires every time
    TARN_PI_TRIGGER* next;
};

struct TARN_PI_AREA {
    std::uint32_t flag; // TARN_PI_AREA_INPUTS or TARN_PI_AREA_OUTPUTS
    std::uint32_t static_offset;
    TARN_PI_BLOCK* blocks;                    // ascending offsets, never overlapping
    TARN_PI_GROUP groups[TARN_PI_MAX_GROUPS]; // ascending priorities
    std::uint32_t group_count;
    TARN_PI_TRIGGER* unattached; // triggers on bits that no active writer maps
    // The writer of the runtime timestamp counter (inputs only; null until the master's start):
    // copying out a reader that maps its bytes writes the current tick count first.
    TARN_PI_AREA_CLIENT* counter;
};

struct TARN_PI_AREA_CLIENT {
    std::uint32_t flags;
    TARN_PI_AREA* area;
    std::uint8_t state;     // 1 once a record lies in a block of the configuration part
    std::uint8_t grouped;   // 1 while in its area's priority group
    std::uint8_t timestamp; // a reader whose records touch the timestamp counter's
    std::uint32_t priority;
    char* name;
    TARN_PI_MAPPING* mappings; // ascending image offsets
    std::uint32_t mapping_count;
    std::uint32_t invalid; // a block under it was freed: every exchange answers 0x850A
    TARN_PI_COPY_ENTRY table[TARN_PI_INLINE_ENTRIES + 1];
    TARN_PI_MAPPING* overflow; // the records after the seventh
    TARN_PI_TRIGGER* triggers; // the triggers this writer owns
    TARN_PI_AREA_CLIENT* next; // in the priority group
    // The records in list order, for a binary search by image byte, while none overlaps another
    // (null otherwise, or when it could not be allocated: the look-ups walk the list then).
    TARN_PI_MAPPING** index;
    std::uint32_t index_count;
};

// What a placement tells its caller besides its result.
struct TARN_PI_PLACEMENT_NOTE {
    std::uint8_t configuration_full; // first fit found no gap below the static part
    std::uint32_t non_static_end;    // where the non-static part ended then
    std::uint8_t pushed_past;        // a static block was pushed past a non-static one
    std::uint8_t eni_conflict;       // a fixed placement at 0 met a block of the static part
};

// Places the block (offset written) by first fit, or at the fixed offset; links it into the area.
// 0x850B when it does not fit. Allocates nothing.
TARN_RESULT pi_area_place_first_fit(TARN_PI_AREA& area, TARN_PI_BLOCK* block,
                                    TARN_PI_PLACEMENT_NOTE& note);
TARN_RESULT pi_area_place_fixed(TARN_PI_AREA& area, TARN_PI_BLOCK* block, std::uint32_t offset,
                                TARN_PI_PLACEMENT_NOTE& note);
// The block that starts at the offset, or null; the block covering a byte, or null.
TARN_PI_BLOCK* pi_area_block_at(const TARN_PI_AREA& area, std::uint32_t offset);
TARN_PI_BLOCK* pi_area_block_covering(const TARN_PI_AREA& area, std::uint32_t byte);
// Where the image that starts at byte 0 ends: the end of the last of the blocks that follow each
// other from there without a gap (static blocks excepted); 0 when no block starts at 0.
std::uint32_t pi_area_contiguous_end(const TARN_PI_AREA& area);
// Marks every client with a record in the block invalid and takes the block out of the list.
void pi_area_unlink_block(TARN_PI_AREA& area, TARN_PI_BLOCK* block);

// What a mapping refused with 0x850B collided with: the new record's byte offset and length,
// and the byte offset of the other writer's record.
struct TARN_PI_COLLISION {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t other_offset;
};

// Clients. Records come from the environment's heap. A failed mapping leaves the client as it
// was; a successful one places every trigger of the area again.
TARN_RESULT pi_client_map(TARN_ENV* heap_env, TARN_PI_AREA_CLIENT& client, std::uint32_t bit_offset,
                          std::uint32_t bit_count, std::uint32_t buffer_bit_offset,
                          TARN_PI_COLLISION& collision);
// Leaves the group, places its triggers again and gives the records back (not the client record
// itself).
void pi_client_release(TARN_ENV* heap_env, TARN_PI_AREA_CLIENT& client);
std::uint32_t pi_client_buffer_size(const TARN_PI_AREA_CLIENT& client);
// Image to buffer, and buffer to image with the priority overlay (which writes the overriding
// bits into the buffer first; a timestamp reader's copy out writes the tick count through the
// counter writer first). The copy in fires triggers through SVC_TASK_POST_NODE in env: those
// of the overriding writers on the bits they keep, then the client's own (a request client: the
// unattached ones on the bits it wrote); a failing post ends the copy with its error.
TARN_RESULT pi_client_copy_out(TARN_ENV* env, const TARN_PI_AREA_CLIENT& client,
                               std::uint8_t* buffer);
TARN_RESULT pi_client_copy_in(TARN_ENV* env, const TARN_PI_AREA_CLIENT& client,
                              std::uint8_t* buffer);
// The copy in of the image bytes [first, end) alone (the overlay and the triggers as the whole
// copy's): every record's part in the range, in table order.
TARN_RESULT pi_client_copy_in_range(TARN_ENV* env, const TARN_PI_AREA_CLIENT& client,
                                    std::uint8_t* buffer, std::uint32_t first, std::uint32_t end);
// The value bits at an image bit, in the client's buffer.
TARN_RESULT pi_client_write_bits(const TARN_PI_AREA_CLIENT& client, std::uint32_t bit_offset,
                                 std::uint32_t bit_count, const void* source, void* buffer);
TARN_RESULT pi_client_read_bits(const TARN_PI_AREA_CLIENT& client, std::uint32_t bit_offset,
                                std::uint32_t bit_count, void* destination, const void* buffer);

// A request's exchange of the whole bytes [first, first + count) of the area without a client
// of its own: the checks of its mapping (0x850A for a byte outside the blocks, 0x850B with the
// collision for a writer of its priority on a byte it writes, 0x8001 when the area has no room for
// another priority), then a reader's copy out into destination or a writer's copy in of source with
// the overlay and the triggers, as a request client of the flags (writer or reader) and priority
// would have them. The source stays as it was; allocates nothing.
TARN_RESULT pi_area_copy_range(TARN_ENV* env, TARN_PI_AREA& area, std::uint32_t flags,
                               std::uint32_t priority, std::uint32_t first, std::uint32_t count,
                               const std::uint8_t* source, std::uint8_t* destination,
                               TARN_PI_COLLISION& collision);

// Makes the client the area's timestamp counter writer (null: none) and marks the readers whose
// records touch its bytes.
void pi_area_set_counter(TARN_PI_AREA& area, TARN_PI_AREA_CLIENT* counter);

// Triggers. Placing one puts it on the list of the active writer that maps its bit, looking from
// the highest priority down and in group order, else on the area's unattached list; placing the
// area again does that for every trigger of the area. Unlinking takes a trigger off whichever list
// holds it (false when none does); unlinking by key gathers every trigger with the key onto *out.
void pi_area_place_trigger(TARN_PI_AREA& area, TARN_PI_TRIGGER* trigger);
void pi_area_place_triggers(TARN_PI_AREA& area);
bool pi_area_unlink_trigger(TARN_PI_AREA& area, TARN_PI_TRIGGER* trigger);
void pi_area_unlink_key(TARN_PI_AREA& area, std::uintptr_t key, TARN_PI_TRIGGER** out);

// The owner search: the writer of priority 70 whose first mapped bit at or after the bit offset,
// within the range, comes first; *start the first such bit, *count the bits mapped from there
// without a gap, at most to the range's end. Null when none.
const TARN_PI_AREA_CLIENT* pi_area_find_owner(const TARN_PI_AREA& area, std::uint32_t bit_offset,
                                              std::uint32_t bit_count, std::uint32_t* start,
                                              std::uint32_t* count);
