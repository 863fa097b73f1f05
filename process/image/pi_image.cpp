// Areas, blocks, clients, mappings, copy tables and the exchange; pi_image.h tells the whole story.
#include "process/image/pi_image.h"

#include "base/byteorder.h"
#include "core/os/os.h"
#include "process/image/pi_bits.h"
#include "runtime/tasks/tasks_services.h"

#include <atomic>
#include <cstring>

namespace {

// Places memory blocks in a byte-addressed area and copies bytes and single bits between those
// blocks and callers' buffers. A client's bit range is cut into records that each lie in one
// block, checked against other writers of the same priority, merged into the client's sorted list
// and flattened into a table that the copies run through. A copy in first yields to writers of
// higher priority, then writes the image, then posts the nodes of its triggers. Only the pending
// flags are touched atomically, so callers must keep changes to an area apart from copies on it.
constexpr std::uint64_t end_of(const TARN_PI_BLOCK& block)
{
    return static_cast<std::uint64_t>(block.offset) + block.size;
}

// The sum is made in 64 bits, so a mapping that ends at or past 4 GiB compares correctly instead
// of wrapping to a small number.
constexpr std::uint64_t end_of(const TARN_PI_MAPPING& mapping)
{
    return static_cast<std::uint64_t>(mapping.offset) + mapping.length;
}

// Links the block behind its predecessor, or at the head when there is none. The caller must pass
// the right predecessor, as nothing here compares offsets and the other walks rely on the list
// being sorted by offset.
void link_after(TARN_PI_AREA& area, TARN_PI_BLOCK* previous, TARN_PI_BLOCK* block)
{
    if (previous == nullptr) {
        block->next = area.blocks;
        area.blocks = block;
    } else {
        block->next = previous->next;
        previous->next = block;
    }
}

// The static rule: the first gap from the static offset on, after every block that reaches past
// the place looked at; no upper bound but the area's end.
TARN_RESULT place_static(TARN_PI_AREA& area, TARN_PI_BLOCK* block, TARN_PI_PLACEMENT_NOTE& note)
{
    // The place looked at is kept in 64 bits, so that the sum with the block's size at the limit
    // check cannot wrap.
    std::uint64_t candidate = area.static_offset;
    TARN_PI_BLOCK* previous = nullptr;
    for (TARN_PI_BLOCK* b = area.blocks; b != nullptr; b = b->next) {
        if (end_of(*b) <= candidate && b->offset < candidate) {
            previous = b; // wholly below the place looked at
            continue;
        }
        // The first test keeps the unsigned subtraction from wrapping. With the candidate at 1000
        // and this block at 1020, a size of 20 fits and a size of 21 moves on to the end of this
        // block.
        if (b->offset >= candidate && b->offset - candidate >= block->size) {
            break;
        }
        // A non-static block that starts below the candidate and reaches over it pushes the search
        // on. With a static offset of 1000 and such a block at 990 of size 20, the search goes on
        // from 1010 and the note records it.
        if (b->offset < candidate && (b->flags & TARN_PI_BLOCK_STATIC) == 0) {
            note.pushed_past = 1;
        }
        candidate = end_of(*b) > candidate ? end_of(*b) : candidate;
        previous = b;
    }
    // Nothing has been linked or written to the block yet, so a refusal leaves the list as it was.
    if (candidate + block->size > TARN_PI_AREA_LIMIT) {
        return TARN_E_REGION_ALREADY_MAPPED;
    }
    block->offset = static_cast<std::uint32_t>(candidate);
    link_after(area, previous, block);
    return TARN_S_OK;
}

} // namespace

// Non-static blocks take the first gap from offset 0 that is large enough; when the walk reaches
// the static offset without one, the block is placed by the static rule instead and the note says
// so. Static blocks go by that rule from the start.
TARN_RESULT pi_area_place_first_fit(TARN_PI_AREA& area, TARN_PI_BLOCK* block,
                                    TARN_PI_PLACEMENT_NOTE& note)
{
    if ((block->flags & TARN_PI_BLOCK_STATIC) != 0) {
        return place_static(area, block, note);
    }
    const std::uint32_t size = block->size;
    std::uint32_t candidate = 0;
    TARN_PI_BLOCK* previous = nullptr;
    for (TARN_PI_BLOCK* b = area.blocks; b != nullptr; b = b->next) {
        // A gap needs a block that starts strictly after the candidate, so two blocks that touch
        // leave none. The same comparison guards the subtraction against wrapping.
        if (b->offset > candidate && b->offset - candidate >= size) {
            block->offset = candidate;
            link_after(area, previous, block);
            return TARN_S_OK;
        }
        // The list is sorted, so from here on only blocks at or past the static offset follow. The
        // note keeps the end of the last block passed as the point where the non-static blocks
        // stop.
        if (b->offset >= area.static_offset) {
            note.configuration_full = 1;
            note.non_static_end = candidate;
            return place_static(area, block, note);
        }
        candidate = static_cast<std::uint32_t>(end_of(*b));
        previous = b;
    }
    // Behind the last block there is room only up to the static offset. With that offset at 1000
    // and the last block ending at 900, a size of 100 still fits and 101 falls through to the
    // static rule.
    if (area.static_offset > candidate && area.static_offset - candidate >= size) {
        block->offset = candidate;
        link_after(area, previous, block);
        return TARN_S_OK;
    }
    note.configuration_full = 1;
    note.non_static_end = candidate;
    return place_static(area, block, note);
}

// Puts the block at exactly the given offset or refuses it; there is no search for another place.
// The whole list is checked before anything is linked, so a refusal changes only the note.
TARN_RESULT pi_area_place_fixed(TARN_PI_AREA& area, TARN_PI_BLOCK* block, std::uint32_t offset,
                                TARN_PI_PLACEMENT_NOTE& note)
{
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + block->size;
    TARN_PI_BLOCK* previous = nullptr;
    for (TARN_PI_BLOCK* b = area.blocks; b != nullptr; b = b->next) {
        // The three cases are a block that covers the new start, one that starts inside the new
        // range, and one of size zero at the same start, which the first case cannot see. For a
        // block at 100 of size 10, a new one at 110 is free, while one at 95 of size 10 ends at
        // 105 and conflicts.
        const bool conflict = (b->offset <= offset && offset < end_of(*b)) ||
                              (b->offset > offset && b->offset < end) ||
                              (b->offset == offset && block->size > 0);
        if (conflict) {
            // Set only when offset 0 was asked for and the block in the way lies at or past the
            // static offset; any other conflict clears it.
            note.eni_conflict = offset == 0 && b->offset >= area.static_offset ? 1 : 0;
            return TARN_E_REGION_ALREADY_MAPPED;
        }
        if (b->offset < offset) {
            previous = b;
        }
    }
    block->offset = offset;
    link_after(area, previous, block);
    return TARN_S_OK;
}

// Matches the exact start only. For a byte somewhere inside a block, use the covering search
// below.
TARN_PI_BLOCK* pi_area_block_at(const TARN_PI_AREA& area, std::uint32_t offset)
{
    for (TARN_PI_BLOCK* b = area.blocks; b != nullptr; b = b->next) {
        if (b->offset == offset) {
            return b;
        }
    }
    return nullptr;
}

// Sorted order lets the walk stop at the first block that starts past the byte. A block of size
// zero covers nothing, so a block returned here has at least one byte from the given one on.
TARN_PI_BLOCK* pi_area_block_covering(const TARN_PI_AREA& area, std::uint32_t byte)
{
    for (TARN_PI_BLOCK* b = area.blocks; b != nullptr && b->offset <= byte; b = b->next) {
        if (byte < end_of(*b)) {
            return b;
        }
    }
    return nullptr;
}

// Follows the non-static blocks from offset 0 until the first gap. Blocks at 0 to 10, 10 to 20 and
// 30 to 40 give 20. Static blocks do not extend the end, so one lying between two others ends the
// run as a gap would.
std::uint32_t pi_area_contiguous_end(const TARN_PI_AREA& area)
{
    std::uint64_t end = 0;
    for (const TARN_PI_BLOCK* b = area.blocks; b != nullptr && b->offset <= end; b = b->next) {
        if ((b->flags & TARN_PI_BLOCK_STATIC) == 0 && end_of(*b) > end) {
            end = end_of(*b);
        }
    }
    // An end of exactly 4 GiB or more does not fit the return type and is cut to the largest value
    // instead of wrapping to 0.
    return end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(end);
}

// Takes the block out of the list without freeing it. Clients with a record in it are marked
// invalid first, because their tables hold raw pointers into its data; the copies test that mark
// before they follow any of them.
void pi_area_unlink_block(TARN_PI_AREA& area, TARN_PI_BLOCK* block)
{
    for (std::uint32_t g = 0; g < area.group_count; ++g) {
        for (TARN_PI_AREA_CLIENT* c = area.groups[g].clients; c != nullptr; c = c->next) {
            for (const TARN_PI_MAPPING* m = c->mappings; m != nullptr; m = m->next) {
                // One record in the block is enough to spoil the whole client. The break leaves
                // only the walk over this client's records, and the other clients are still looked
                // at.
                if (m->block == block) {
                    c->invalid = 1;
                    break;
                }
            }
        }
    }
    for (TARN_PI_BLOCK** link = &area.blocks; *link != nullptr; link = &(*link)->next) {
        if (*link == block) {
            *link = block->next;
            block->next = nullptr;
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Clients

namespace {

void free_records(TARN_ENV* env, TARN_PI_MAPPING* list)
{
    while (list != nullptr) {
        TARN_PI_MAPPING* next = list->next;
        env_free(env, list);
        list = next;
    }
}

// The memory comes zeroed, so the block and the next pointer start out null. The caller has to set
// the block before the record is used for a copy.
TARN_PI_MAPPING* new_record(TARN_ENV* env, std::uint32_t offset, std::uint32_t length,
                            std::uint8_t mask, std::uint32_t buffer_offset)
{
    auto* record = static_cast<TARN_PI_MAPPING*>(env_alloc_zeroed(env, sizeof(TARN_PI_MAPPING)));
    if (record != nullptr) {
        record->offset = offset;
        record->length = length;
        record->mask = mask;
        record->buffer_offset = buffer_offset;
    }
    return record;
}

// Cuts the bit range into records (in image order), each cut again at the block ends it
// crosses, each with its block. 0x850A when a byte of the range lies in no block; 0x8001
// without memory. On failure nothing is left allocated.
TARN_RESULT cut(TARN_ENV* env, const TARN_PI_AREA& area, std::uint32_t bit_offset,
                std::uint32_t count, std::uint32_t buffer_byte, TARN_PI_MAPPING** out)
{
    struct Piece {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint8_t mask;
    };
    // Three pieces are the most there can be: a partial first byte, a run of whole bytes and a
    // partial last byte.
    Piece pieces[3];
    std::uint32_t piece_count = 0;
    const std::uint32_t e = bit_offset & 7;
    std::uint32_t byte = bit_offset >> 3;
    std::uint32_t c = count;
    // The range starts and ends inside one byte without reaching its top bit. Bit offset 12 with
    // count 3 gives byte 1 and mask 0x7F & 0xF0 = 0x70, which is bits 4 to 6. A count of 0 also
    // lands here and gives one byte with mask 0.
    if (e + c <= 7) {
        pieces[piece_count++] = {byte, 1,
                                 static_cast<std::uint8_t>((0xFFu >> (8 - e - c)) & (0xFFu << e))};
        c = 0;
    } else if (e > 0) {
        // The range starts inside a byte and runs to its end or beyond. Bit offset 12 with count
        // 23 gives byte 1 with mask 0xF0, leaving 19 bits: two whole bytes from byte 2 and then
        // byte 4 with mask 0x07.
        pieces[piece_count++] = {byte, 1, static_cast<std::uint8_t>(0xFFu << e)};
        c -= 8 - e;
    } else {
        pieces[piece_count++] = {byte, c >> 3, 0xFF};
        c &= 7;
    }
    byte = pieces[0].offset + pieces[0].length;
    while (c > 0) {
        if (c > 7) {
            pieces[piece_count++] = {byte, c >> 3, 0xFF};
            byte += c >> 3;
            c &= 7;
        } else {
            pieces[piece_count++] = {byte, 1, static_cast<std::uint8_t>(0xFFu >> (8 - c))};
            c = 0;
        }
    }
    TARN_PI_MAPPING* head = nullptr;
    TARN_PI_MAPPING** tail = &head;
    // Each record takes as many buffer bytes as image bytes, a masked one a full byte too, so the
    // records lie in the buffer one behind the other.
    std::uint32_t buffer_at = buffer_byte;
    for (std::uint32_t i = 0; i < piece_count; ++i) {
        std::uint32_t at = pieces[i].offset;
        std::uint32_t left = pieces[i].length;
        while (left > 0) {
            TARN_PI_BLOCK* block = pi_area_block_covering(area, at);
            if (block == nullptr) {
                free_records(env, head);
                return TARN_E_REGION_OUTSIDE_PI;
            }
            // The covering search guarantees at least one byte of room, so the loop moves on each
            // time. With blocks at 0 to 10 and 10 to 20, bytes 8 to 12 become two records of
            // length 2, at buffer offsets 0 and 2 from the start.
            const std::uint64_t room = end_of(*block) - at;
            const std::uint32_t length = room < left ? static_cast<std::uint32_t>(room) : left;
            TARN_PI_MAPPING* record = new_record(env, at, length, pieces[i].mask, buffer_at);
            if (record == nullptr) {
                free_records(env, head);
                return TARN_E_NO_MEMORY;
            }
            // A record belongs to exactly one block, as its image address is reckoned from that
            // block's data and two neighbouring blocks need not be neighbours in memory.
            record->block = block;
            *tail = record;
            tail = &record->next;
            at += length;
            buffer_at += length;
            left -= length;
        }
    }
    *out = head;
    return TARN_S_OK;
}

// Both ranges are half-open, so records that only touch do not overlap. Masks are not looked at
// here; callers that care about single bits compare them themselves.
bool overlap(const TARN_PI_MAPPING& a, const TARN_PI_MAPPING& b)
{
    return a.offset < end_of(b) && b.offset < end_of(a);
}

TARN_PI_GROUP* group_of(TARN_PI_AREA& area, std::uint32_t priority)
{
    for (std::uint32_t g = 0; g < area.group_count; ++g) {
        if (area.groups[g].priority == priority) {
            return &area.groups[g];
        }
    }
    return nullptr;
}

// The first record of another writer of the same priority that the new records collide with.
const TARN_PI_MAPPING* collision(TARN_PI_AREA& area, const TARN_PI_AREA_CLIENT& client,
                                 const TARN_PI_MAPPING* records, const TARN_PI_MAPPING** which)
{
    const TARN_PI_GROUP* group = group_of(area, client.priority);
    if (group == nullptr) {
        return nullptr;
    }
    for (const TARN_PI_AREA_CLIENT* w = group->clients; w != nullptr; w = w->next) {
        if (w == &client || (w->flags & TARN_PI_CLIENT_WRITER) == 0) {
            continue;
        }
        for (const TARN_PI_MAPPING* r = records; r != nullptr; r = r->next) {
            for (const TARN_PI_MAPPING* n = w->mappings; n != nullptr; n = n->next) {
                // Two writers may share a byte when their records start together and their masks
                // have no bit in common, such as 0x0F and 0xF0. Records that overlap with
                // different starts cannot both be single bytes, so one of them is a whole-byte run
                // and covers the other's bits.
                if (overlap(*r, *n) && (r->offset != n->offset || (r->mask & n->mask) != 0)) {
                    *which = r;
                    return n;
                }
            }
        }
    }
    return nullptr;
}

// Puts the client into the group of its priority, making the group when it is the first. The
// groups stay in ascending order of priority, which the placing of triggers relies on.
TARN_RESULT join_group(TARN_PI_AREA& area, TARN_PI_AREA_CLIENT& client)
{
    TARN_PI_GROUP* group = group_of(area, client.priority);
    if (group == nullptr) {
        if (area.group_count == TARN_PI_MAX_GROUPS) {
            return TARN_E_NO_MEMORY;
        }
        std::uint32_t at = 0;
        while (at < area.group_count && area.groups[at].priority < client.priority) {
            ++at;
        }
        // Opens a place in the middle of the array; the test for the largest number of groups
        // above keeps the move inside it. Pointers to groups do not stay good over this call, so
        // clients find their group by priority each time.
        std::memmove(&area.groups[at + 1], &area.groups[at],
                     sizeof(TARN_PI_GROUP) * (area.group_count - at));
        area.groups[at] = TARN_PI_GROUP{client.priority, nullptr};
        ++area.group_count;
        group = &area.groups[at];
    }
    client.next = group->clients;
    group->clients = &client;
    client.grouped = 1;
    return TARN_S_OK;
}

// Does nothing for a client that never joined. An emptied group is removed at once, so that its
// place in the limited array can serve another priority.
void leave_group(TARN_PI_AREA& area, TARN_PI_AREA_CLIENT& client)
{
    if (client.grouped == 0) {
        return;
    }
    for (std::uint32_t g = 0; g < area.group_count; ++g) {
        TARN_PI_GROUP& group = area.groups[g];
        for (TARN_PI_AREA_CLIENT** link = &group.clients; *link != nullptr; link = &(*link)->next) {
            if (*link != &client) {
                continue;
            }
            *link = client.next;
            client.next = nullptr;
            client.grouped = 0;
            if (group.clients == nullptr) {
                // After this move the reference to the group names its successor or a place past
                // the end, so the function must return without using it again.
                std::memmove(&area.groups[g], &area.groups[g + 1],
                             sizeof(TARN_PI_GROUP) * (area.group_count - g - 1));
                --area.group_count;
            }
            return;
        }
    }
}

// Flattens the first records into entries with ready image addresses and leaves the rest to the
// overflow list. It must run after every change of the records, since the entries are copies and
// the overflow pointer leads into the list itself.
void rebuild_table(TARN_PI_AREA_CLIENT& client)
{
    std::uint32_t i = 0;
    const TARN_PI_MAPPING* m = client.mappings;
    for (; m != nullptr && i < TARN_PI_INLINE_ENTRIES; m = m->next, ++i) {
        client.table[i] = TARN_PI_COPY_ENTRY{
            m->length, m->buffer_offset, m->block->data + (m->offset - m->block->offset), m->mask};
    }
    // An entry of length 0 ends the table, which works because no record has that length. The
    // table therefore needs one place more than the number of inline entries.
    client.table[i] = TARN_PI_COPY_ENTRY{};
    client.overflow = const_cast<TARN_PI_MAPPING*>(m);
}

// The index of the client's records, made anew after every change of them; none while two
// records overlap (a custom client may map one byte twice) or when memory is short.
void rebuild_index(TARN_ENV* env, TARN_PI_AREA_CLIENT& client)
{
    env_free(env, client.index);
    client.index = nullptr;
    client.index_count = 0;
    // With fewer than two records the plain walk over the list is as quick, so no index is built.
    if (client.mapping_count < 2) {
        return;
    }
    for (const TARN_PI_MAPPING* m = client.mappings; m->next != nullptr; m = m->next) {
        // Comparing neighbours is enough, because in a list sorted by start any overlap shows up
        // between two that follow each other.
        if (m->next->offset < end_of(*m)) {
            return;
        }
    }
    auto* index = static_cast<TARN_PI_MAPPING**>(
        env_alloc(env, sizeof(TARN_PI_MAPPING*) * client.mapping_count));
    // Lack of memory is no error here. The lookups then walk the list and find the same record,
    // only more slowly.
    if (index == nullptr) {
        return;
    }
    std::uint32_t i = 0;
    for (TARN_PI_MAPPING* m = client.mappings; m != nullptr; m = m->next) {
        index[i++] = m;
    }
    client.index = index;
    client.index_count = i;
}

// Folds the records into the sorted list, then joins neighbours of one block.
void merge(TARN_ENV* env, TARN_PI_AREA_CLIENT& client, TARN_PI_MAPPING* records)
{
    const bool custom = (client.flags & TARN_PI_CLIENT_CUSTOM) != 0;
    while (records != nullptr) {
        TARN_PI_MAPPING* record = records;
        records = records->next;
        TARN_PI_MAPPING** link = &client.mappings;
        while (*link != nullptr && (*link)->offset < record->offset) {
            link = &(*link)->next;
        }
        TARN_PI_MAPPING* same = nullptr;
        for (TARN_PI_MAPPING* m = *link; m != nullptr && m->offset == record->offset; m = m->next) {
            // A custom client chooses its own buffer places, so the same image byte at two buffer
            // offsets stays two records. For other clients the buffer offset is reassigned below
            // and the start alone decides.
            if (!custom || m->buffer_offset == record->buffer_offset) {
                same = m;
                break;
            }
        }
        if (same != nullptr) {
            // Bits mapped in one byte add up: 0x0F and 0xF0 become 0xFF, and the record then
            // counts as a whole byte that can join its neighbours below.
            same->mask = static_cast<std::uint8_t>(same->mask | record->mask);
            same->length = same->length > record->length ? same->length : record->length;
            env_free(env, record);
            continue;
        }
        // The new record goes in front of any others with the same start. For a custom client that
        // maps a byte twice, the older record therefore comes later in the list and is written
        // last in a copy in.
        record->next = *link;
        *link = record;
    }
    for (TARN_PI_MAPPING* m = client.mappings; m != nullptr && m->next != nullptr;) {
        TARN_PI_MAPPING* n = m->next;
        const bool same_block = m->block == n->block;
        // A joined record copies one unbroken run on both sides, so a custom client's records may
        // join only when they are as far apart in the buffer as in the image.
        const bool in_step =
            !custom || static_cast<std::int64_t>(n->buffer_offset) - m->buffer_offset ==
                           static_cast<std::int64_t>(n->offset) - m->offset;
        bool joined = false;
        // Where records overlap, the earlier one starts at another byte or holds the same one, so
        // the joined record runs to the greater end and carries the bits of both.
        if (same_block && in_step && n->offset < end_of(*m)) {
            if (end_of(*n) > end_of(*m)) {
                m->length = n->offset + n->length - m->offset;
            }
            m->mask = static_cast<std::uint8_t>(m->mask | n->mask);
            // Records that only touch are joined when both are whole bytes. A masked record must
            // stay one byte long, because the copies apply a mask to a single byte only.
            joined = true;
        } else if (same_block && in_step && n->offset == end_of(*m) && m->mask == 0xFF &&
                   n->mask == 0xFF) {
            m->length += n->length;
            joined = true;
        }
        if (joined) {
            // The walk stays on the same record after a join, so that a run of several neighbours
            // collapses into one.
            m->next = n->next;
            env_free(env, n);
        } else {
            m = n;
        }
    }
    std::uint32_t count = 0;
    std::uint32_t buffer_at = 0;
    for (TARN_PI_MAPPING* m = client.mappings; m != nullptr; m = m->next) {
        // Without the custom flag the buffer is packed in image order. Records at 10 of length 2
        // and 20 of length 1 sit at 0 and 2; mapping byte 5 afterwards moves them to 1 and 3. A
        // buffer filled before a new mapping therefore no longer fits the layout.
        if (!custom) {
            m->buffer_offset = buffer_at;
            buffer_at += m->length;
        }
        ++count;
    }
    client.mapping_count = count;
}

// Takes the bits of the mask from the new value and the others from the old one. Old 0xA5, new
// 0x3C and mask 0x0F give 0xAC.
std::uint8_t merge_byte(std::uint8_t old_value, std::uint8_t new_value, std::uint8_t mask)
{
    return static_cast<std::uint8_t>((new_value & mask) | (old_value & ~mask));
}

// A masked record changes only its own bits in the buffer byte, and what the caller had in the
// other bits stays.
void copy_out_record(std::uint8_t* buffer, std::uint32_t buffer_offset, const std::uint8_t* image,
                     std::uint32_t length, std::uint8_t mask)
{
    if (mask == 0xFF) {
        std::memcpy(buffer + buffer_offset, image, length);
    } else {
        buffer[buffer_offset] = merge_byte(buffer[buffer_offset], *image, mask);
    }
}

// A masked image byte is read, merged and written back in separate steps, so two writers that
// share a byte must not run this at the same time.
void copy_in_record(const std::uint8_t* buffer, std::uint32_t buffer_offset, std::uint8_t* image,
                    std::uint32_t length, std::uint8_t mask)
{
    if (mask == 0xFF) {
        std::memcpy(image, buffer + buffer_offset, length);
    } else {
        *image = merge_byte(*image, buffer[buffer_offset], mask);
    }
}

// Follows the block pointer, so it may be used only while the client is not marked invalid.
std::uint8_t* image_of(const TARN_PI_MAPPING& m)
{
    return m.block->data + (m.offset - m.block->offset);
}

// With the index: the last record that starts at or before the byte, or null.
const TARN_PI_MAPPING* last_starting_by(const TARN_PI_AREA_CLIENT& client, std::uint32_t byte)
{
    std::uint32_t low = 0;
    std::uint32_t high = client.index_count;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (client.index[middle]->offset <= byte) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low != 0 ? client.index[low - 1] : nullptr;
}

// The record that holds the byte, or null.
const TARN_PI_MAPPING* record_holding(const TARN_PI_AREA_CLIENT& client, std::uint32_t byte)
{
    if (client.index != nullptr) {
        // The records do not overlap: only the last one starting by the byte can hold it.
        const TARN_PI_MAPPING* m = last_starting_by(client, byte);
        return m != nullptr && byte < end_of(*m) ? m : nullptr;
    }
    // Without an index the records may overlap, and then the first in list order that holds the
    // byte is taken.
    for (const TARN_PI_MAPPING* m = client.mappings; m != nullptr && m->offset <= byte;
         m = m->next) {
        if (byte < end_of(*m)) {
            return m;
        }
    }
    return nullptr;
}

} // namespace

namespace {

bool touches(const TARN_PI_AREA_CLIENT& a, const TARN_PI_AREA_CLIENT& b)
{
    for (const TARN_PI_MAPPING* m = a.mappings; m != nullptr; m = m->next) {
        for (const TARN_PI_MAPPING* n = b.mappings; n != nullptr; n = n->next) {
            if (overlap(*m, *n)) {
                return true;
            }
        }
    }
    return false;
}

// Marks a reader whose records share a byte with those of the area's counter client. The mark
// saves the pairwise comparison at each copy out, so it has to be made again when the reader's
// records or the counter change.
void mark_timestamp(const TARN_PI_AREA& area, TARN_PI_AREA_CLIENT& client)
{
    client.timestamp = area.counter != nullptr && &client != area.counter &&
                               (client.flags & TARN_PI_CLIENT_READER) != 0 &&
                               touches(client, *area.counter)
                           ? 1
                           : 0;
}

} // namespace

// Adds a bit range to the client. Whatever can be refused comes first, so on failure the client
// keeps its old records and table and the new ones are freed; the collision result is written only
// when a collision is found.
TARN_RESULT pi_client_map(TARN_ENV* heap_env, TARN_PI_AREA_CLIENT& client, std::uint32_t bit_offset,
                          std::uint32_t bit_count, std::uint32_t buffer_bit_offset,
                          TARN_PI_COLLISION& collided)
{
    TARN_PI_AREA& area = *client.area;
    TARN_PI_MAPPING* records = nullptr;
    TARN_RESULT result =
        cut(heap_env, area, bit_offset, bit_count, buffer_bit_offset >> 3, &records);
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((client.flags & TARN_PI_CLIENT_WRITER) != 0) {
        const TARN_PI_MAPPING* which = nullptr;
        const TARN_PI_MAPPING* other = collision(area, client, records, &which);
        if (other != nullptr) {
            collided = TARN_PI_COLLISION{which->offset, which->length, other->offset};
            free_records(heap_env, records);
            return TARN_E_REGION_ALREADY_MAPPED;
        }
    }
    if (client.grouped == 0) {
        // Joining is the last step that can fail, and it comes before the records are merged so
        // that a full group array leaves the client's mapping as it was.
        result = join_group(area, client);
        if (TARN_FAILED(result)) {
            free_records(heap_env, records);
            return result;
        }
    }
    // This must run before the merge, which relinks the records and frees some of them, so that
    // the list cannot be walked afterwards.
    for (const TARN_PI_MAPPING* r = records; r != nullptr; r = r->next) {
        if ((r->block->flags & TARN_PI_BLOCK_STATIC) == 0) {
            client.state = 1;
        }
    }
    merge(heap_env, client, records);
    // The table, the index and the counter mark all derive from the merged list, so none of them
    // may be rebuilt earlier.
    rebuild_table(client);
    rebuild_index(heap_env, client);
    mark_timestamp(area, client);
    // The new records may hold bits whose triggers were unattached or belonged to a writer of
    // lower priority, so all triggers of the area are placed anew.
    pi_area_place_triggers(area);
    return TARN_S_OK;
}

// Drops the client's records, table, index and place in its group, but does not free the client
// itself.
void pi_client_release(TARN_ENV* heap_env, TARN_PI_AREA_CLIENT& client)
{
    // Leaving the group comes first, so that the placing below cannot hand the triggers back to
    // this client.
    leave_group(*client.area, client);
    free_records(heap_env, client.mappings);
    client.mappings = nullptr;
    client.mapping_count = 0;
    rebuild_table(client);
    rebuild_index(heap_env, client);
    TARN_PI_TRIGGER* owned = client.triggers;
    client.triggers = nullptr;
    while (owned != nullptr) {
        // Placing a trigger overwrites its next pointer, so the next one is read beforehand.
        TARN_PI_TRIGGER* next = owned->next;
        pi_area_place_trigger(*client.area, owned);
        owned = next;
    }
}

// Packed buffers need the sum of the record lengths. For a custom client the record with the
// greatest buffer offset decides: offsets 0 and 16 with lengths 8 and 4 give 20. A client without
// records gives 0.
std::uint32_t pi_client_buffer_size(const TARN_PI_AREA_CLIENT& client)
{
    std::uint32_t size = 0;
    if ((client.flags & TARN_PI_CLIENT_CUSTOM) == 0) {
        for (const TARN_PI_MAPPING* m = client.mappings; m != nullptr; m = m->next) {
            size += m->length;
        }
        return size;
    }
    std::uint32_t greatest = 0;
    for (const TARN_PI_MAPPING* m = client.mappings; m != nullptr; m = m->next) {
        if (m == client.mappings || m->buffer_offset > greatest) {
            greatest = m->buffer_offset;
            size = m->buffer_offset + m->length;
        }
    }
    return size;
}

// Null is allowed and clears the mark on all grouped clients, as the mark needs a counter to
// compare with.
void pi_area_set_counter(TARN_PI_AREA& area, TARN_PI_AREA_CLIENT* counter)
{
    area.counter = counter;
    for (std::uint32_t g = 0; g < area.group_count; ++g) {
        for (TARN_PI_AREA_CLIENT* c = area.groups[g].clients; c != nullptr; c = c->next) {
            mark_timestamp(area, *c);
        }
    }
}

// Copies from the image into the buffer. For a marked client the current ticks are first written
// into the image through the counter client, so the reader gets a fresh value.
TARN_RESULT pi_client_copy_out(TARN_ENV* env, const TARN_PI_AREA_CLIENT& client,
                               std::uint8_t* buffer)
{
    if (client.invalid != 0) {
        return TARN_E_REGION_OUTSIDE_PI;
    }
    const TARN_PI_AREA_CLIENT* counter = client.area->counter;
    if (client.timestamp != 0 && counter != nullptr) {
        // The counter client's buffer is these 8 bytes, so its records must not reach past them. A
        // refusal of this write ends the copy out before the caller's buffer is touched.
        std::uint8_t ticks[8];
        tarn::base::store_u64(ticks, TarnTimerGetRawTicks());
        const TARN_RESULT written = pi_client_copy_in(env, *counter, ticks);
        if (TARN_FAILED(written)) {
            return written;
        }
    }
    for (const TARN_PI_COPY_ENTRY* e = client.table; e->length != 0; ++e) {
        copy_out_record(buffer, e->buffer_offset, e->image, e->length, e->mask);
    }
    for (const TARN_PI_MAPPING* m = client.overflow; m != nullptr; m = m->next) {
        copy_out_record(buffer, m->buffer_offset, image_of(*m), m->length, m->mask);
    }
    return TARN_S_OK;
}

namespace {

// Posts the trigger's node, unless its pending flag is set; a failed post clears the flag again,
// or the trigger would never fire again.
TARN_RESULT fire(TARN_ENV* env, const TARN_PI_TRIGGER& trigger)
{
    if (trigger.pending != nullptr &&
        std::atomic_ref<std::uint32_t>(*trigger.pending).exchange(1) != 0) {
        return TARN_S_OK;
    }
    const TARN_RESULT result = service_call(env, SVC_TASK_POST_NODE, trigger.node);
    if (TARN_FAILED(result) && trigger.pending != nullptr) {
        std::atomic_ref<std::uint32_t>(*trigger.pending).store(0);
    }
    return result;
}

// The mask test matters only for single-byte records, as a whole-byte record shares a bit with any
// trigger mask that is not zero.
bool bit_in(const TARN_PI_TRIGGER& trigger, const TARN_PI_MAPPING& m)
{
    return trigger.byte_offset >= m.offset && trigger.byte_offset < end_of(m) &&
           (trigger.mask & m.mask) != 0;
}

// Fires the triggers of the list whose bit one of the client's records holds.
TARN_RESULT fire_within(TARN_ENV* env, const TARN_PI_TRIGGER* list,
                        const TARN_PI_AREA_CLIENT& client)
{
    for (const TARN_PI_TRIGGER* t = list; t != nullptr; t = t->next) {
        for (const TARN_PI_MAPPING* m = client.mappings;
             m != nullptr && m->offset <= t->byte_offset; m = m->next) {
            if (bit_in(*t, *m)) {
                const TARN_RESULT result = fire(env, *t);
                if (TARN_FAILED(result)) {
                    return result;
                }
                // One record that holds the bit is enough, so each trigger is fired at most once
                // per walk of the list.
                break;
            }
        }
    }
    return TARN_S_OK;
}

} // namespace

namespace {

// Step one of a copy in: the bits that active writers of a higher priority map take the image's
// value in the buffer, and those writers' triggers on them fire.
TARN_RESULT overlay_higher_writers(TARN_ENV* env, const TARN_PI_AREA_CLIENT& client,
                                   std::uint8_t* buffer)
{
    const TARN_PI_AREA& area = *client.area;
    for (std::uint32_t g = 0; g < area.group_count; ++g) {
        // A greater number is a higher priority; the client's own group and those below it are
        // passed over. The client's priority is read from the client, so this also works for one
        // that never joined a group.
        if (area.groups[g].priority <= client.priority) {
            continue;
        }
        for (const TARN_PI_AREA_CLIENT* w = area.groups[g].clients; w != nullptr; w = w->next) {
            // Passive writers do not hold their bits against others, and an invalid one may point
            // into a block that has been unlinked.
            if ((w->flags & TARN_PI_CLIENT_WRITER) == 0 ||
                (w->flags & TARN_PI_CLIENT_PASSIVE) != 0 || w->invalid != 0) {
                continue;
            }
            // Both lists run in image order (by start). The client's records may overlap each
            // other (one byte mapped twice): each is overlaid with every writer's record it
            // meets, from the first writer's record that still reaches its start, so that none
            // is passed over.
            const TARN_PI_MAPPING* first = w->mappings;
            for (const TARN_PI_MAPPING* m = client.mappings; m != nullptr; m = m->next) {
                // The client's records start in ascending order, so a writer's record that ends
                // before this one ends before all later ones too, and the start can move on for
                // good.
                while (first != nullptr && end_of(*first) <= m->offset) {
                    first = first->next;
                }
                for (const TARN_PI_MAPPING* n = first; n != nullptr && n->offset < end_of(*m);
                     n = n->next) {
                    if (end_of(*n) <= m->offset) {
                        continue;
                    }
                    // Only the shared bytes are taken. A client record at 10 to 14 and a writer's
                    // record at 12 to 20 share 12 and 13, so buffer bytes 2 and 3 of the client's
                    // record take bytes 0 and 1 of the writer's.
                    const std::uint32_t from = m->offset > n->offset ? m->offset : n->offset;
                    const std::uint64_t to = end_of(*m) < end_of(*n) ? end_of(*m) : end_of(*n);
                    const std::uint8_t* image = image_of(*n);
                    for (std::uint32_t byte = from; byte < to; ++byte) {
                        std::uint8_t& target = buffer[m->buffer_offset + (byte - m->offset)];
                        target = merge_byte(target, image[byte - n->offset], n->mask);
                    }
                    // The writer keeps these bits: its triggers on them fire as if it had copied.
                    for (const TARN_PI_TRIGGER* t = w->triggers; t != nullptr; t = t->next) {
                        if (t->byte_offset >= from && t->byte_offset < to &&
                            (t->mask & m->mask) != 0) {
                            const TARN_RESULT fired = fire(env, *t);
                            if (TARN_FAILED(fired)) {
                                return fired;
                            }
                        }
                    }
                }
            }
        }
    }
    return TARN_S_OK;
}

// The last step of a copy in: the client's own triggers (a request client's: the unattached ones
// on the bits it maps).
TARN_RESULT fire_after_copy_in(TARN_ENV* env, const TARN_PI_AREA_CLIENT& client)
{
    // A request client never owns triggers, as it is left out when they are placed, so it looks
    // through the unattached ones. Other clients fire their whole list without comparing bits.
    if ((client.flags & TARN_PI_CLIENT_REQUEST) != 0) {
        return fire_within(env, client.area->unattached, client);
    }
    for (const TARN_PI_TRIGGER* t = client.triggers; t != nullptr; t = t->next) {
        const TARN_RESULT fired = fire(env, *t);
        if (TARN_FAILED(fired)) {
            return fired;
        }
    }
    return TARN_S_OK;
}

} // namespace

// Copies the buffer into the image in a fixed order: overlay, records, triggers. The overlay must
// come before the records or bits of higher priority would be lost, and the triggers last so that
// a posted node finds the new values. An error from the triggers comes back with the image already
// written.
TARN_RESULT pi_client_copy_in(TARN_ENV* env, const TARN_PI_AREA_CLIENT& client,
                              std::uint8_t* buffer)
{
    if (client.invalid != 0) {
        return TARN_E_REGION_OUTSIDE_PI;
    }
    const TARN_RESULT overlaid = overlay_higher_writers(env, client, buffer);
    if (TARN_FAILED(overlaid)) {
        return overlaid;
    }
    for (const TARN_PI_COPY_ENTRY* e = client.table; e->length != 0; ++e) {
        copy_in_record(buffer, e->buffer_offset, e->image, e->length, e->mask);
    }
    for (const TARN_PI_MAPPING* m = client.overflow; m != nullptr; m = m->next) {
        copy_in_record(buffer, m->buffer_offset, image_of(*m), m->length, m->mask);
    }
    return fire_after_copy_in(env, client);
}

// Like the whole copy in, but only image bytes from first up to but not including end are written.
// The overlay and the client's triggers still cover all its records, not just the range.
TARN_RESULT pi_client_copy_in_range(TARN_ENV* env, const TARN_PI_AREA_CLIENT& client,
                                    std::uint8_t* buffer, std::uint32_t first, std::uint32_t end)
{
    if (client.invalid != 0) {
        return TARN_E_REGION_OUTSIDE_PI;
    }
    const TARN_RESULT overlaid = overlay_higher_writers(env, client, buffer);
    if (TARN_FAILED(overlaid)) {
        return overlaid;
    }
    // The records run in table order, which is image order: the first one that starts at or
    // after the range's end ends the walk. A byte that two records map takes the later one's, as
    // in the whole copy. Records that do not overlap are entered at the last one starting by the
    // range, as none before it reaches into it.
    const TARN_PI_MAPPING* from_record = client.mappings;
    if (client.index != nullptr) {
        const TARN_PI_MAPPING* last = last_starting_by(client, first);
        // Null means the range begins before every record, so the walk starts at the head.
        from_record = last != nullptr ? last : client.mappings;
    }
    for (const TARN_PI_MAPPING* m = from_record; m != nullptr && m->offset < end; m = m->next) {
        if (end_of(*m) <= first) {
            continue;
        }
        if (m->mask != 0xFF) {
            // A masked record goes in as its first byte, as in the whole copy.
            if (m->offset >= first) {
                copy_in_record(buffer, m->buffer_offset, image_of(*m), m->length, m->mask);
            }
            continue;
        }
        // Cuts the record to the range and shifts both sides by the same amount. A record at 100
        // of length 20 with buffer offset 40, cut to 110 to 115, copies 5 bytes from buffer byte
        // 50 to byte 10 of the record's image.
        const std::uint32_t from = m->offset > first ? m->offset : first;
        const std::uint64_t to = end_of(*m) < end ? end_of(*m) : end;
        copy_in_record(buffer, m->buffer_offset + (from - m->offset),
                       image_of(*m) + (from - m->offset), static_cast<std::uint32_t>(to - from),
                       m->mask);
    }
    return fire_after_copy_in(env, client);
}

// Bit access: the value goes in pieces that end at record ends (at most 64 bits each), each at
// its record's place in the buffer, so that no piece reaches past the bytes of its record. The
// pieces are all found before the first is copied: a range with a bit outside every record is
// refused with nothing written.
namespace {

template <typename Copy>
TARN_RESULT for_each_piece(const TARN_PI_AREA_CLIENT& client, std::uint32_t bit_offset,
                           std::uint32_t bit_count, Copy copy)
{
    // The first pass only looks up the records and the second one copies. Both cut the pieces
    // alike, so a lookup that succeeds in the first succeeds in the second.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::uint32_t done = 0; done < bit_count;) {
            const std::uint32_t bit = bit_offset + done;
            const TARN_PI_MAPPING* m = record_holding(client, bit >> 3);
            if (m == nullptr) {
                return TARN_E_REGION_OUTSIDE_PI;
            }
            // The bits left in the record from this one on. With records at bytes 4 to 6 and 6 to
            // 8, 20 bits from bit 40 split into 8 bits up to bit 48 and then 12 in the second
            // record.
            const std::uint64_t room = end_of(*m) * 8 - bit;
            std::uint32_t piece = bit_count - done;
            piece = piece > 64 ? 64 : piece;
            piece = piece > room ? static_cast<std::uint32_t>(room) : piece;
            if (pass == 1) {
                // Passes on the record's byte in the buffer, the bit counted from the record's
                // start, the bits already done and the size of the piece.
                copy(m->buffer_offset, bit - 8 * m->offset, done, piece);
            }
            done += piece;
        }
    }
    return TARN_S_OK;
}

} // namespace

// Changes only the client's buffer; the image gets the bits with a later copy in. Source bits are
// counted from 0, whatever the bit offset in the image is.
TARN_RESULT pi_client_write_bits(const TARN_PI_AREA_CLIENT& client, std::uint32_t bit_offset,
                                 std::uint32_t bit_count, const void* source, void* buffer)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    return for_each_piece(
        client, bit_offset, bit_count,
        [&](std::uint32_t at, std::uint32_t bit, std::uint32_t done, std::uint32_t piece) {
            // A piece has at most 64 bits, so eight bytes hold it between the two calls, whose bit
            // positions generally differ.
            std::uint8_t bytes[8] = {};
            pi_read_bits(source, bytes, piece, done);
            pi_write_bits(out + at, bytes, piece, bit);
        });
}

// The reverse of the write: bits come from the client's buffer as the last copy out left it, and
// are packed into the destination from bit 0.
TARN_RESULT pi_client_read_bits(const TARN_PI_AREA_CLIENT& client, std::uint32_t bit_offset,
                                std::uint32_t bit_count, void* destination, const void* buffer)
{
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    return for_each_piece(
        client, bit_offset, bit_count,
        [&](std::uint32_t at, std::uint32_t bit, std::uint32_t done, std::uint32_t piece) {
            std::uint8_t bytes[8] = {};
            pi_read_bits(in + at, bytes, piece, bit);
            pi_write_bits(destination, bytes, piece, done);
        });
}

namespace {

// A range goes through a client on the stack with this many records at a time, and a write's
// copy in through a copy of its source on the stack (the overlay writes into the buffer it
// copies) of at most this many bytes.
constexpr std::uint32_t kRangeRecords = 16;
constexpr std::uint32_t kRangeChunk = 2048;

} // namespace

// Exchanges a byte range without a lasting mapping, through a client on the stack that never joins
// a group. The writer flag chooses the direction, so only the source or only the destination is
// used.
TARN_RESULT pi_area_copy_range(TARN_ENV* env, TARN_PI_AREA& area, std::uint32_t flags,
                               std::uint32_t priority, std::uint32_t first, std::uint32_t count,
                               const std::uint8_t* source, std::uint8_t* destination,
                               TARN_PI_COLLISION& collided)
{
    const bool write = (flags & TARN_PI_CLIENT_WRITER) != 0;
    TARN_PI_AREA_CLIENT client{};
    // The request flag makes the copy in fire the unattached triggers on the range, as this client
    // has no list of its own.
    client.flags = (write ? TARN_PI_CLIENT_WRITER : TARN_PI_CLIENT_READER) | area.flag |
                   TARN_PI_CLIENT_CUSTOM | TARN_PI_CLIENT_REQUEST;
    client.area = &area;
    client.priority = priority;
    const std::uint64_t end = std::uint64_t{first} + count;
    // The records a mapping would make, cut at the block ends, checked as a mapping checks them.
    for (std::uint64_t at = first; at < end;) {
        TARN_PI_BLOCK* block = pi_area_block_covering(area, static_cast<std::uint32_t>(at));
        if (block == nullptr) {
            return TARN_E_REGION_OUTSIDE_PI;
        }
        const std::uint64_t stop = end_of(*block) < end ? end_of(*block) : end;
        if (write) {
            const TARN_PI_MAPPING record{static_cast<std::uint32_t>(at),
                                         static_cast<std::uint32_t>(stop - at),
                                         0xFF,
                                         0,
                                         block,
                                         nullptr};
            const TARN_PI_MAPPING* which = nullptr;
            const TARN_PI_MAPPING* other = collision(area, client, &record, &which);
            if (other != nullptr) {
                collided = TARN_PI_COLLISION{which->offset, which->length, other->offset};
                return TARN_E_REGION_ALREADY_MAPPED;
            }
        }
        at = stop;
    }
    // The same refusal that joining a group would give, so a range request is turned down where a
    // mapping at this priority would be.
    if (group_of(area, priority) == nullptr && area.group_count == TARN_PI_MAX_GROUPS) {
        return TARN_E_NO_MEMORY;
    }
    // The exchange, in batches of records that a client of the stack holds: a read's straight
    // into the destination, a write's through a copy of their bytes.
    TARN_PI_MAPPING records[kRangeRecords];
    std::uint8_t chunk[kRangeChunk];
    for (std::uint64_t at = first; at < end;) {
        std::uint32_t used = 0;
        std::uint32_t filled = 0;
        // A batch ends when the records run out or, for a write, when the chunk is full. A write
        // of 5000 bytes within one block goes in batches of 2048, 2048 and 904 bytes.
        while (at < end && used < kRangeRecords && (!write || filled < kRangeChunk)) {
            const auto offset = static_cast<std::uint32_t>(at);
            TARN_PI_BLOCK* block = pi_area_block_covering(area, offset);
            if (block == nullptr) {
                return TARN_E_REGION_OUTSIDE_PI; // the checks found every byte in a block
            }
            std::uint64_t stop = end_of(*block) < end ? end_of(*block) : end;
            // The loop condition leaves at least one free byte in the chunk, so the cut still
            // leaves a record that is not empty.
            if (write && stop - at > kRangeChunk - filled) {
                stop = at + (kRangeChunk - filled);
            }
            const auto length = static_cast<std::uint32_t>(stop - at);
            // A write's record points into the chunk, which is filled anew for each batch; a
            // read's points straight to its place in the destination, counted from the start of
            // the range.
            records[used] = TARN_PI_MAPPING{offset, length, 0xFF, write ? filled : offset - first,
                                            block,  nullptr};
            if (used > 0) {
                records[used - 1].next = &records[used];
            }
            if (write) {
                std::memcpy(chunk + filled, source + (offset - first), length);
            }
            filled += length;
            ++used;
            at = stop;
        }
        client.mappings = records;
        client.mapping_count = used;
        // The table and its overflow pointer refer to the records array on the stack, so they are
        // rebuilt for each batch after the array is refilled.
        rebuild_table(client);
        TARN_RESULT result = TARN_S_OK;
        if (write) {
            // Each batch is a full copy in with its own overlay and triggers. An error in a later
            // batch leaves the earlier ones in the image.
            result = pi_client_copy_in(env, client, chunk);
        } else {
            // Marked for each batch, so the ticks are written only for batches that touch the
            // counter's bytes.
            mark_timestamp(area, client);
            result = pi_client_copy_out(env, client, destination);
        }
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Triggers

namespace {

// Passive writers and request clients are left out, so a trigger on bits that only they map goes
// to a stronger match or stays unattached.
bool owns_triggers(const TARN_PI_AREA_CLIENT& c)
{
    return (c.flags & TARN_PI_CLIENT_WRITER) != 0 &&
           (c.flags & (TARN_PI_CLIENT_PASSIVE | TARN_PI_CLIENT_REQUEST)) == 0;
}

// Walks the links rather than the nodes, so the head needs no special case. The trigger's own next
// pointer is left as it was.
bool unlink_from(TARN_PI_TRIGGER** list, const TARN_PI_TRIGGER* trigger)
{
    for (TARN_PI_TRIGGER** link = list; *link != nullptr; link = &(*link)->next) {
        if (*link == trigger) {
            *link = trigger->next;
            return true;
        }
    }
    return false;
}

// Moves every trigger of the list with the key onto *out.
void take_key(TARN_PI_TRIGGER** list, std::uintptr_t key, TARN_PI_TRIGGER** out)
{
    for (TARN_PI_TRIGGER** link = list; *link != nullptr;) {
        TARN_PI_TRIGGER* t = *link;
        if (t->key == key) {
            *link = t->next;
            t->next = *out;
            *out = t;
        } else {
            link = &t->next;
        }
    }
}

// The number of bits mapped from bit `from` of the record on (its bits from the lowest set one
// up, consecutive; a whole-byte record's every bit).
std::uint32_t run_end(const TARN_PI_MAPPING& m, std::uint32_t* first)
{
    if (m.mask == 0xFF) {
        *first = m.offset * 8;
        return static_cast<std::uint32_t>(end_of(m) * 8 - *first);
    }
    std::uint32_t low = 0;
    while (low < 8 && (m.mask & (1u << low)) == 0) {
        ++low;
    }
    std::uint32_t high = low;
    while (high < 8 && (m.mask & (1u << high)) != 0) {
        ++high;
    }
    *first = m.offset * 8 + low;
    return high - low;
}

} // namespace

// Gives the trigger to the writer of highest priority that maps its bit, or to the unattached list
// when there is none. The trigger must be in no list, as its next pointer is overwritten.
void pi_area_place_trigger(TARN_PI_AREA& area, TARN_PI_TRIGGER* trigger)
{
    // The groups ascend by priority, so the walk runs backwards; the decrement inside the test
    // lets an unsigned index stop cleanly at 0.
    for (std::uint32_t g = area.group_count; g-- > 0;) {
        for (TARN_PI_AREA_CLIENT* c = area.groups[g].clients; c != nullptr; c = c->next) {
            if (!owns_triggers(*c)) {
                continue;
            }
            for (const TARN_PI_MAPPING* m = c->mappings;
                 m != nullptr && m->offset <= trigger->byte_offset; m = m->next) {
                if (bit_in(*trigger, *m)) {
                    trigger->next = c->triggers;
                    c->triggers = trigger;
                    return;
                }
            }
        }
    }
    trigger->next = area.unattached;
    area.unattached = trigger;
}

// Gathers all triggers into one list before placing any, so that none is met again in the list it
// was just put into.
void pi_area_place_triggers(TARN_PI_AREA& area)
{
    TARN_PI_TRIGGER* all = area.unattached;
    area.unattached = nullptr;
    for (std::uint32_t g = 0; g < area.group_count; ++g) {
        for (TARN_PI_AREA_CLIENT* c = area.groups[g].clients; c != nullptr; c = c->next) {
            while (c->triggers != nullptr) {
                TARN_PI_TRIGGER* t = c->triggers;
                c->triggers = t->next;
                t->next = all;
                all = t;
            }
        }
    }
    while (all != nullptr) {
        TARN_PI_TRIGGER* next = all->next;
        pi_area_place_trigger(area, all);
        all = next;
    }
}

// Looks in the unattached list and then at the grouped clients. That reaches each trigger placed
// here, since a client that is released gives its triggers up. False means it was in none of them.
bool pi_area_unlink_trigger(TARN_PI_AREA& area, TARN_PI_TRIGGER* trigger)
{
    if (unlink_from(&area.unattached, trigger)) {
        return true;
    }
    for (std::uint32_t g = 0; g < area.group_count; ++g) {
        for (TARN_PI_AREA_CLIENT* c = area.groups[g].clients; c != nullptr; c = c->next) {
            if (unlink_from(&c->triggers, trigger)) {
                return true;
            }
        }
    }
    return false;
}

// Adds to the front of whatever the output already holds, so the caller must set it to null or a
// valid list beforehand.
void pi_area_unlink_key(TARN_PI_AREA& area, std::uintptr_t key, TARN_PI_TRIGGER** out)
{
    take_key(&area.unattached, key, out);
    for (std::uint32_t g = 0; g < area.group_count; ++g) {
        for (TARN_PI_AREA_CLIENT* c = area.groups[g].clients; c != nullptr; c = c->next) {
            take_key(&c->triggers, key, out);
        }
    }
}

// Finds the writer of default priority whose mapped bits come first within the range, and the part
// of the range it holds without a break. On null, start and count are left untouched.
const TARN_PI_AREA_CLIENT* pi_area_find_owner(const TARN_PI_AREA& area, std::uint32_t bit_offset,
                                              std::uint32_t bit_count, std::uint32_t* start,
                                              std::uint32_t* count)
{
    const std::uint64_t range_end = static_cast<std::uint64_t>(bit_offset) + bit_count;
    const TARN_PI_GROUP* group = nullptr;
    for (std::uint32_t g = 0; g < area.group_count; ++g) {
        if (area.groups[g].priority == TARN_PI_DEFAULT_PRIORITY) {
            group = &area.groups[g];
        }
    }
    if (group == nullptr) {
        return nullptr;
    }
    const TARN_PI_AREA_CLIENT* owner = nullptr;
    const TARN_PI_MAPPING* owner_mapping = nullptr;
    std::uint32_t owner_first = 0;
    for (const TARN_PI_AREA_CLIENT* w = group->clients; w != nullptr; w = w->next) {
        if ((w->flags & TARN_PI_CLIENT_WRITER) == 0) {
            continue;
        }
        for (const TARN_PI_MAPPING* m = w->mappings; m != nullptr; m = m->next) {
            // A cheap test in bytes. A record that ends exactly at the range's first byte passes
            // it and is dropped by the exact test in bits below.
            if (end_of(*m) < (bit_offset >> 3)) {
                continue;
            }
            std::uint32_t first = 0;
            const std::uint32_t run = run_end(*m, &first);
            // A record that ends before the range's first bit holds none of it; one that starts
            // after its last holds none either.
            if (static_cast<std::uint64_t>(first) + run <= bit_offset) {
                continue;
            }
            // The lowest first bit wins among the writers. A record that started before the range
            // also counts, and its start is cut to the range below.
            if (first < range_end && (owner == nullptr || first < owner_first)) {
                owner = w;
                owner_mapping = m;
                owner_first = first;
            }
            // The records are sorted, so the first one that reaches into or past the range is the
            // only one of this writer that can start the answer.
            break;
        }
    }
    if (owner == nullptr) {
        return nullptr;
    }
    const std::uint32_t from = owner_first > bit_offset ? owner_first : bit_offset;
    std::uint32_t first = 0;
    const std::uint32_t run = run_end(*owner_mapping, &first);
    std::uint64_t mapped_end = std::uint64_t{first} + run;
    // Records of neighbouring blocks are never joined, so a run may go on in the next record. It
    // is followed while that one is whole bytes and starts at the very next bit.
    for (const TARN_PI_MAPPING* n = owner_mapping->next;
         n != nullptr && n->mask == 0xFF && std::uint64_t{n->offset} * 8 == mapped_end;
         n = n->next) {
        mapped_end = end_of(*n) * 8;
    }
    // For a range of 30 bits from bit 20 and whole-byte records at 3 to 5 and 5 to 9, the run goes
    // from bit 24 to 72 and is cut at 50, which gives start 24 and count 26.
    const std::uint64_t end = mapped_end < range_end ? mapped_end : range_end;
    *start = from;
    *count = static_cast<std::uint32_t>(end - from);
    return owner;
}
