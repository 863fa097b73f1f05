// The driver's pool of frame buffers. Every buffer that crosses the driver table comes from here:
// transmit buffers of get_buffer and the buffers of received chains. Buffers are never freed while
// the pool lives, so a late release after an adapter is closed is still safe.
//
// A buffer is free, in use (the caller's, or the driver's while it fills a received one), or in
// flight (sent: the driver's until it is answered or given back). Only a buffer in use may be
// sent or released, so that a buffer the driver owns is never handed to it a second time.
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
    // Gives a buffer back, in use or in flight. False when it is not one of ours or is already
    // free.
    bool give(TARN_FRAME_BUFFER* buffer);
    // Gives back a buffer that is in use (the caller's release): false for one that is free, in
    // flight, not one of ours, or when the pool is closed.
    bool release(TARN_FRAME_BUFFER* buffer);
    // As release, for a buffer that links to no other (refused, with next not read, for a pointer
    // that is not a buffer of ours in use).
    bool release_detached(TARN_FRAME_BUFFER* buffer);
    // Takes a chain over for sending: every buffer of ours in it goes in flight. Refused (false,
    // nothing changed) when one of them is free or already in flight, which includes a chain that
    // comes back to one of its own buffers, when the chain has more buffers than the pool can
    // ever hold (a loop through buffers that are not ours), or when the pool is closed. Buffers
    // that are not ours pass as they are; attached buffers are not looked at.
    bool claim_for_send(TARN_FRAME_BUFFER* chain);
    // Hands a chain back to the caller: every buffer of ours in flight in it is in use again
    // (a refused send, or sent buffers that come back as the answer).
    void hand_back(TARN_FRAME_BUFFER* chain);
    // Gives back every buffer of a chain (next links), not their attached buffers.
    void give_chain(TARN_FRAME_BUFFER* chain);
    // Whether the pointer is a buffer of this pool that is in use.
    bool owns_in_use(const void* pointer) const;

    // Buffers not in the pool: in use or in flight.
    std::size_t in_use() const;

    // Ends the instance's buffers: from now on nothing is taken, released or claimed; buffers
    // still out are no longer anyone's.
    void close();

    // Times the driver keeps with a buffer of a received chain (0 when unknown).
    struct Stamps {
        std::uint64_t sent_ns = 0;
        std::uint64_t received_ns = 0;
    };
    // The stamps of a buffer the driver has just taken and still holds (no look-up: the buffer's
    // driver word is its slot until the buffer is handed on).
    static Stamps& stamps_of_taken(TARN_FRAME_BUFFER* buffer);
    // The stamps of a buffer of this pool that is in use or in flight; nullptr for any other
    // pointer.
    Stamps* stamps_of(const void* pointer);

private:
    struct Slot;
    struct Slab;
    Slot* slot_of(const void* pointer) const;
    bool put_back(TARN_FRAME_BUFFER* buffer, bool by_caller);
    // Under the mutex.
    bool put_back_locked(TARN_FRAME_BUFFER* buffer, bool by_caller);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Slab>> slabs_;
    std::vector<Slot*> free_;
    std::size_t max_buffers_;
    std::size_t in_use_ = 0;
    bool closed_ = false;
};

} // namespace tarn::pktdrv
