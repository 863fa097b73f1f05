// Builds a send chain from any byte string - links that may loop, point back or run through
// buffers the pool does not know, lengths beyond the capacity, attached buffers - and hands it to
// the pool and the frame walk the way send does. A refused chain must be left exactly as it was
// (every buffer still the caller's); an accepted one must be finite, its frames readable within
// their buffers, and every buffer the caller's again once it is handed back.
#include "pktdrv/buffer_pool.h"
#include "pktdrv/frame_chain.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using namespace tarn::pktdrv;

constexpr std::size_t kPoolBuffers = 128; // one slab: chains longer than that are refused
constexpr std::size_t kOwn = 12;          // buffers of the pool in a chain
constexpr std::size_t kForeign = 4;       // buffers the pool does not know
constexpr std::size_t kAll = kOwn + kForeign;
constexpr std::size_t kBytesPerBuffer = 6; // next, attached, flags, length (2), first data byte

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    if (length < 1 + kBytesPerBuffer) {
        return 0;
    }
    static BufferPool pool(kPoolBuffers);
    std::array<TARN_FRAME_BUFFER*, kAll> buffers{};
    std::array<TARN_FRAME_BUFFER, kForeign> foreign{};
    static std::array<std::array<std::uint8_t, 64>, kForeign> foreign_data{};
    for (std::size_t i = 0; i < kOwn; ++i) {
        buffers[i] = pool.take();
        check(buffers[i] != nullptr);
    }
    for (std::size_t i = 0; i < kForeign; ++i) {
        foreign[i].capacity = static_cast<std::uint32_t>(foreign_data[i].size());
        foreign[i].data = foreign_data[i].data();
        buffers[kOwn + i] = &foreign[i];
    }
    const std::size_t used = std::min<std::size_t>(kAll, (length - 1) / kBytesPerBuffer);
    for (std::size_t i = 0; i < used; ++i) {
        const std::uint8_t* in = bytes + 1 + i * kBytesPerBuffer;
        TARN_FRAME_BUFFER* buffer = buffers[i];
        // An index past the buffers ends the chain (or leaves no attached buffer).
        buffer->next = in[0] < used ? buffers[in[0]] : nullptr;
        buffer->attached = in[1] < used && in[1] != i ? buffers[in[1]] : nullptr;
        buffer->flags = in[2];
        buffer->length = static_cast<std::uint32_t>(in[3] | (in[4] << 8)) % 2048u;
        if (buffer->capacity != 0) {
            buffer->data[0] = in[5];
        }
    }
    TARN_FRAME_BUFFER* chain = buffers[bytes[0] % used];
    std::array<TARN_FRAME_BUFFER*, kAll> links{};
    for (std::size_t i = 0; i < kAll; ++i) {
        links[i] = buffers[i]->next;
    }

    if (pool.claim_for_send(chain)) {
        std::array<bool, kAll> in_chain{};
        std::size_t walked = 0;
        for (TARN_FRAME_BUFFER* b = chain; b != nullptr; b = b->next) {
            check(++walked <= kPoolBuffers);
            for (std::size_t i = 0; i < kAll; ++i) {
                in_chain[i] = in_chain[i] || buffers[i] == b;
            }
        }
        // The frame walk of send: lengths checked, bytes gathered and the answer scattered back.
        std::uint8_t frame[1514];
        for (const FrameSpan& span : split_frames(chain)) {
            const long total = frame_length(span);
            const long gathered = gather_frame(span, frame, sizeof(frame));
            check(gathered < 0 || gathered == total);
            if (gathered > 0) {
                scatter_frame(span, frame, static_cast<std::size_t>(gathered));
            }
        }
        // In flight now: the driver's, not to be released; the others are still the caller's.
        for (std::size_t i = 0; i < kOwn; ++i) {
            check(pool.owns_in_use(buffers[i]) != in_chain[i]);
        }
        pool.hand_back(chain);
    }
    // Refused, or handed back: every buffer is the caller's, its links untouched.
    for (std::size_t i = 0; i < kAll; ++i) {
        check(buffers[i]->next == links[i]);
    }
    for (std::size_t i = 0; i < kOwn; ++i) {
        check(pool.owns_in_use(buffers[i]));
        buffers[i]->next = nullptr;
        check(pool.release(buffers[i]));
    }
    check(pool.in_use() == 0);
    return 0;
}
