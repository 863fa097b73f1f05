// Walking the frames of a buffer chain: a frame runs from a buffer to the first buffer flagged
// END_OF_FRAME (or to the end of the chain); its bytes are each buffer's data followed by its
// attached buffer's data.
#pragma once

#include "pktdrv/pktdrv.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::pktdrv {

struct FrameSpan {
    TARN_FRAME_BUFFER* first = nullptr;
    TARN_FRAME_BUFFER* last = nullptr; // inclusive
};

// The frames of a chain in order, as for_each_frame finds them. Does not change the chain.
std::vector<FrameSpan> split_frames(TARN_FRAME_BUFFER* chain);

// Calls visit(frame) for each frame of the chain in order, without making a list; stops when
// visit returns false. A frame's links are read before it is visited, so visit may unlink the
// frame or give it up; the links of the frames after it must not change meanwhile.
template <typename Visit> void for_each_frame(TARN_FRAME_BUFFER* chain, Visit&& visit)
{
    FrameSpan current;
    for (TARN_FRAME_BUFFER* buffer = chain; buffer != nullptr;) {
        TARN_FRAME_BUFFER* const next = buffer->next;
        if (current.first == nullptr) {
            current.first = buffer;
        }
        current.last = buffer;
        if ((buffer->flags & TARN_FRAME_FLAG_END_OF_FRAME) != 0 || next == nullptr) {
            if (!visit(static_cast<const FrameSpan&>(current))) {
                return;
            }
            current = FrameSpan{};
        }
        buffer = next;
    }
}

// The frame's byte count, or -1 when a buffer (or attached buffer) claims more bytes than its
// capacity.
long frame_length(const FrameSpan& frame);

// Copies the frame's bytes into out; returns the count, or -1 when they do not fit or a length is
// invalid.
long gather_frame(const FrameSpan& frame, std::uint8_t* out, std::size_t capacity);

// Copies bytes back over the frame's buffers (the same layout gather_frame read), at most size.
void scatter_frame(const FrameSpan& frame, const std::uint8_t* in, std::size_t size);

// Cuts a chain into frames by setting END_OF_FRAME on each frame's last buffer and links the
// frames given in order into one chain; returns its head.
TARN_FRAME_BUFFER* link_frames(const std::vector<FrameSpan>& frames);

} // namespace tarn::pktdrv
