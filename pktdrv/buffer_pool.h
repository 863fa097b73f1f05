// The driver's pool of frame buffers. Every buffer that crosses the driver table comes from here:
// transmit buffers of get_buffer and the buffers of received chains. Buffers are never freed while
// the pool lives, so a late release after an adapter is closed is still safe.
#pragma once

#include "pktdrv/pktdrv.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarn::pktdrv {

class BufferPool {
public:
    // At most max_buffers buffers exist at once; they are made in slabs as they are needed.
    explicit BufferPool(std::size_t max_buffers);
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A reset buffer (length 0, flags 0, no links, full capacity), or nullptr when exhausted.
    TARN_FRAME_BUFFER* take();
    // Gives a buffer back. False when it is not one of ours or is already free.
    bool give(TARN_FRAME_BUFFER* buffer);
    // Gives back every buffer of a chain (next links), not their attached buffers.
    void give_chain(TARN_FRAME_BUFFER* chain);
    // Whether the pointer is a buffer of this pool that is in use.
    bool owns_in_use(const void* pointer) const;

    std::size_t in_use() const;

    // Times the driver keeps with a buffer of a received chain (0 when unknown).
    struct Stamps {
        std::uint64_t sent_ns = 0;
        std::uint64_t received_ns = 0;
    };
    // The stamps of an in-use buffer of this pool; nullptr for any other pointer.
    Stamps* stamps_of(const void* pointer);

private:
    struct Slot;
    struct Slab;
    Slot* slot_of(const void* pointer) const;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Slab>> slabs_;
    std::vector<Slot*> free_;
    std::size_t max_buffers_;
    std::size_t in_use_ = 0;
};

} // namespace tarn::pktdrv
