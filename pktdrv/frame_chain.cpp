/*
 * Converts between a linked chain of buffers and the frames in it, and copies frame bytes to and
 * from flat memory. A span only points at the first and last buffer of a frame, so relinking the
 * chain changes what it covers. Measuring, gathering and scattering share one walk, visit_pieces,
 * and so agree on the byte order.
 */
#include "pktdrv/frame_chain.h"

#include <algorithm>
#include <cstring>

namespace tarn::pktdrv {

std::vector<FrameSpan> split_frames(TARN_FRAME_BUFFER* chain)
{
    std::vector<FrameSpan> frames;
    for_each_frame(chain, [&](const FrameSpan& frame) {
        frames.push_back(frame);
        return true;
    });
    return frames;
}

namespace {

// Visits each buffer's own data, then its attached piece, up to frame.last or the end of the
// chain. A bad piece ends the walk with false, after earlier pieces were already visited.
template <typename Visit> bool visit_pieces(const FrameSpan& frame, Visit&& visit)
{
    for (TARN_FRAME_BUFFER* buffer = frame.first; buffer != nullptr; buffer = buffer->next) {
        if (buffer->length > buffer->capacity || (buffer->length != 0 && buffer->data == nullptr)) {
            return false;
        }
        visit(buffer->data, buffer->length);
        const TARN_FRAME_BUFFER* attached = buffer->attached;
        if (attached != nullptr) {
            if (attached->length > attached->capacity ||
                (attached->length != 0 && attached->data == nullptr)) {
                return false;
            }
            visit(attached->data, attached->length);
        }
        if (buffer == frame.last) {
            break;
        }
    }
    return true;
}

} // namespace

// -1 marks a malformed frame, as 0 is a valid length.
long frame_length(const FrameSpan& frame)
{
    long total = 0;
    if (!visit_pieces(frame, [&](std::uint8_t*, std::uint32_t length) { total += length; })) {
        return -1;
    }
    return total;
}

long gather_frame(const FrameSpan& frame, std::uint8_t* out, std::size_t capacity)
{
    std::size_t used = 0;
    bool fits = true;
    const bool valid = visit_pieces(frame, [&](std::uint8_t* data, std::uint32_t length) {
        // Once a piece fails, later ones are skipped even if they would fit: with capacity 100 and
        // pieces of 60, 50 and 10, only the 60 are copied and the result is -1.
        if (!fits || used + length > capacity) {
            fits = false;
            return;
        }
        // An empty piece may have null data, which memcpy must not get.
        if (length != 0) {
            std::memcpy(out + used, data, length);
        }
        used += length;
    });
    if (!valid || !fits) {
        return -1;
    }
    return static_cast<long>(used);
}

void scatter_frame(const FrameSpan& frame, const std::uint8_t* in, std::size_t size)
{
    std::size_t used = 0;
    visit_pieces(frame, [&](std::uint8_t* data, std::uint32_t length) {
        // Piece lengths stay as they are: 70 bytes into pieces of 60 and 50 copy 60, then 10.
        const std::size_t count = used >= size ? 0 : std::min<std::size_t>(length, size - used);
        if (count != 0) {
            std::memcpy(data, in + used, count);
        }
        used += count;
    });
}

TARN_FRAME_BUFFER* link_frames(const std::vector<FrameSpan>& frames)
{
    TARN_FRAME_BUFFER* head = nullptr;
    TARN_FRAME_BUFFER* tail = nullptr;
    for (const FrameSpan& frame : frames) {
        frame.last->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
        // Cuts off whatever followed in the old chain; the next frame, if there is one, is linked
        // here afterwards.
        frame.last->next = nullptr;
        if (tail == nullptr) {
            head = frame.first;
        } else {
            tail->next = frame.first;
        }
        tail = frame.last;
    }
    return head;
}

} // namespace tarn::pktdrv
