// Default lists: runs of image bytes with the default bits of a watchdog or of the ENI. A change
// builds the segment it leaves behind first and swaps it in, so that a failed allocation leaves
// the list as it was.
#include "process/watchdog/watchdog.h"

#include <cstring>

namespace {

using Segment = TARN_WATCHDOG_DEFAULT_SEGMENT;

// A zeroed segment of the bytes [first, last], its arrays in its own block.
Segment* make_segment(TARN_ENV* env, std::uint32_t first, std::uint32_t last)
{
    // Both ends are inclusive, so a single byte has first equal to last and a length of 1.
    const std::uint32_t length = last - first + 1;
    // Header and arrays share one allocation, so a single env_free releases the segment and no
    // array may be freed alone.
    auto* segment = static_cast<Segment*>(env_alloc_zeroed(env, sizeof(Segment) + 3 * length));
    if (segment == nullptr) {
        return nullptr;
    }
    // For bytes 2..4 the length is 3: cover takes bytes 0..2 behind the header, value 3..5 and
    // keep 6..8.
    auto* bytes = reinterpret_cast<std::uint8_t*>(segment + 1);
    *segment = Segment{first, last, length, bytes, bytes + length, bytes + 2 * length, nullptr};
    return segment;
}

// The range's bits in image byte i: its cover, and its value and keep taken from data and mask.
struct RangeByte {
    // A bit that is 0 here lies outside the range, and the same bit of value and keep is then 0
    // too.
    std::uint8_t cover;
    std::uint8_t value;
    std::uint8_t keep;
};

// Bits count from the lowest of byte 0. A null array reads as all 0, which turns a missing mask
// into "keep nothing", and lets clear and reset ask for the cover alone.
std::uint8_t bit_of(const std::uint8_t* bytes, std::uint64_t k)
{
    if (bytes == nullptr) {
        return 0;
    }
    return static_cast<std::uint8_t>((bytes[k / 8] >> (k % 8)) & 1);
}

// Offset 3 and size 10 span image bits 3..12. For byte 1, j runs over 0..4 and k over 5..9, so
// cover is 0x1F; data {0xA5, 0x02} gives value 0x15.
RangeByte range_byte(std::uint32_t i, std::uint32_t bit_offset, std::uint32_t bit_size,
                     const std::uint8_t* data, const std::uint8_t* mask)
{
    RangeByte out{0, 0, 0};
    for (std::uint32_t j = 0; j < 8; ++j) {
        // Computed in 64 bits, as is the range's end below, so that neither wraps near the top of
        // the 32-bit range.
        const std::uint64_t image_bit = 8ull * i + j;
        if (image_bit < bit_offset || image_bit >= std::uint64_t{bit_offset} + bit_size) {
            continue;
        }
        const std::uint64_t k = image_bit - bit_offset;
        out.cover |= static_cast<std::uint8_t>(1u << j);
        out.value |= static_cast<std::uint8_t>(bit_of(data, k) << j);
        out.keep |= static_cast<std::uint8_t>(bit_of(mask, k) << j);
    }
    return out;
}

std::uint32_t first_byte(std::uint32_t bit_offset)
{
    return bit_offset / 8;
}

// Needs a bit_size of at least 1, since it looks up the byte of the final bit: offset 3 and size
// 10 end at bit 12, in byte 1.
std::uint32_t last_byte(std::uint32_t bit_offset, std::uint32_t bit_size)
{
    return static_cast<std::uint32_t>((std::uint64_t{bit_offset} + bit_size - 1) / 8);
}

// Segments that merely touch do not overlap: one ending at byte 2 stays apart from a range
// starting at byte 3.
bool overlaps(const Segment& s, std::uint32_t b0, std::uint32_t b1)
{
    return s.last >= b0 && s.first <= b1;
}

} // namespace

TARN_RESULT watchdog_defaults_set(TARN_ENV* env, Segment** list, std::uint32_t bit_offset,
                                  std::uint32_t bit_size, const std::uint8_t* data,
                                  const std::uint8_t* mask)
{
    const std::uint32_t b0 = first_byte(bit_offset);
    const std::uint32_t b1 = last_byte(bit_offset, bit_size);
    // The link before the first overlapping segment (or where a new one goes), and the union.
    Segment** at = list;
    // The list is sorted by byte and its segments are disjoint. Holding the link rather than the
    // segment lets the head be replaced like any other.
    while (*at != nullptr && (*at)->last < b0) {
        at = &(*at)->next;
    }
    std::uint32_t first = b0;
    std::uint32_t last = b1;
    Segment* end = *at; // the first segment behind the overlapping ones
    // Testing against b0 and b1 instead of the growing union is enough because segments are
    // disjoint. With segments 0..2 and 3..3, a range over bytes 2..3 takes in both and makes 0..3.
    for (; end != nullptr && overlaps(*end, b0, b1); end = end->next) {
        first = end->first < first ? end->first : first;
        last = end->last > last ? end->last : last;
    }
    // Zeroed memory matters here: bytes in a gap between merged segments start out uncovered.
    Segment* made = make_segment(env, first, last);
    if (made == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    for (Segment* old = *at; old != end; old = old->next) {
        const std::uint32_t shift = old->first - first;
        std::memcpy(made->cover + shift, old->cover, old->length);
        std::memcpy(made->value + shift, old->value, old->length);
        std::memcpy(made->keep + shift, old->keep, old->length);
    }
    // The new range goes on top of the copies, and bits outside its cover keep what the old
    // segments held. Forcing bits 12..15 to 0 over a value of 0xFF in byte 1 gives cover 0xFF and
    // value 0x0F.
    for (std::uint32_t i = b0; i <= b1; ++i) {
        const RangeByte r = range_byte(i, bit_offset, bit_size, data, mask);
        const std::uint32_t q = i - first;
        const auto outside = static_cast<std::uint8_t>(~r.cover);
        made->cover[q] = static_cast<std::uint8_t>(r.cover | (made->cover[q] & outside));
        made->value[q] = static_cast<std::uint8_t>(r.value | (made->value[q] & outside));
        made->keep[q] = static_cast<std::uint8_t>(r.keep | (made->keep[q] & outside));
    }
    // Freed after the copying is done; next is read before its segment goes.
    for (Segment* old = *at; old != end;) {
        Segment* next = old->next;
        env_free(env, old);
        old = next;
    }
    // The link written through at belongs to the head or to a segment before the merged ones, so
    // it outlives the frees above.
    made->next = end;
    *at = made;
    return TARN_S_OK;
}

// Drops the cover bits and leaves value, keep and the storage alone, so it allocates nothing and
// cannot fail.
void watchdog_defaults_clear(Segment* list, std::uint32_t bit_offset, std::uint32_t bit_size)
{
    const std::uint32_t b0 = first_byte(bit_offset);
    const std::uint32_t b1 = last_byte(bit_offset, bit_size);
    for (Segment* s = list; s != nullptr && s->first <= b1; s = s->next) {
        // For a segment wholly before the range, i starts at b0, already past s->last, and the
        // loop does nothing.
        for (std::uint32_t i = s->first < b0 ? b0 : s->first; i <= b1 && i <= s->last; ++i) {
            const RangeByte r = range_byte(i, bit_offset, bit_size, nullptr, nullptr);
            s->cover[i - s->first] &= static_cast<std::uint8_t>(~r.cover);
        }
    }
}

// Unlike clear, this wipes value and keep as well and gives storage back. If a trim cannot
// allocate, the bits are still wiped, the segment keeps its size, and the walk goes on before the
// error is returned.
TARN_RESULT watchdog_defaults_reset(TARN_ENV* env, Segment** list, std::uint32_t bit_offset,
                                    std::uint32_t bit_size)
{
    const std::uint32_t b0 = first_byte(bit_offset);
    const std::uint32_t b1 = last_byte(bit_offset, bit_size);
    TARN_RESULT result = TARN_S_OK;
    for (Segment** at = list; *at != nullptr && (*at)->first <= b1;) {
        Segment* s = *at;
        if (s->last < b0) {
            at = &s->next;
            continue;
        }
        for (std::uint32_t i = s->first < b0 ? b0 : s->first; i <= b1 && i <= s->last; ++i) {
            const auto keep = static_cast<std::uint8_t>(
                ~range_byte(i, bit_offset, bit_size, nullptr, nullptr).cover);
            const std::uint32_t q = i - s->first;
            s->cover[q] &= keep;
            s->value[q] &= keep;
            s->keep[q] &= keep;
        }
        // Trimmed to the bytes that still hold a bit.
        std::uint32_t lo = s->length;
        // An lo still equal to length after the scan means that no byte holds a bit.
        std::uint32_t hi = 0;
        for (std::uint32_t q = 0; q < s->length; ++q) {
            // Value and keep count too, so a byte uncovered by clear can still hold its place.
            // Empty bytes in the middle stay, as a segment is not split.
            if ((s->cover[q] | s->value[q] | s->keep[q]) != 0) {
                lo = q < lo ? q : lo;
                hi = q;
            }
        }
        // After unlinking, at stays put, because the link it names already leads to the next
        // segment.
        if (lo == s->length) {
            *at = s->next;
            env_free(env, s);
            continue;
        }
        // A segment 0..3 with bits left in its last byte has lo = hi = 3 and shrinks to 3..3.
        if (lo != 0 || hi != s->length - 1) {
            Segment* trimmed = make_segment(env, s->first + lo, s->first + hi);
            if (trimmed == nullptr) {
                result = TARN_E_NO_MEMORY;
                at = &s->next;
                continue;
            }
            std::memcpy(trimmed->cover, s->cover + lo, trimmed->length);
            std::memcpy(trimmed->value, s->value + lo, trimmed->length);
            std::memcpy(trimmed->keep, s->keep + lo, trimmed->length);
            trimmed->next = s->next;
            *at = trimmed;
            env_free(env, s);
            s = trimmed;
        }
        at = &s->next;
    }
    return result;
}

void watchdog_defaults_free(TARN_ENV* env, Segment** list)
{
    for (Segment* s = *list; s != nullptr;) {
        Segment* next = s->next;
        env_free(env, s);
        s = next;
    }
    *list = nullptr;
}

// Call with ascending bytes, starting from the list's head: the cursor moves forward and does not
// return to segments it has passed. It stays on a segment while bytes fall inside or before it.
void watchdog_defaults_byte(const Segment** cursor, std::uint32_t byte, std::uint8_t* cover,
                            std::uint8_t* value, std::uint8_t* keep)
{
    while (*cursor != nullptr && (*cursor)->last < byte) {
        *cursor = (*cursor)->next;
    }
    const Segment* s = *cursor;
    // Bytes in a gap or behind the last segment report no cover, so the image byte passes
    // unchanged.
    if (s == nullptr || s->first > byte) {
        *cover = *value = *keep = 0;
        return;
    }
    *cover = s->cover[byte - s->first];
    *value = s->value[byte - s->first];
    *keep = s->keep[byte - s->first];
}
