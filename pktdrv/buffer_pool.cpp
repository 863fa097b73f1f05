/*
 * Lends out frame buffers from slabs of 128 slots, which are added on demand up to a bound and
 * kept as long as the pool lives. A slot's magic tells its state: take() makes it in use,
 * claim_for_send() in flight, hand_back() in use again, and the give and release calls free.
 * Returned pointers are looked up among the slabs before any slot is touched, which is how foreign
 * buffers and second returns are refused. One mutex guards slabs, free list and states; close()
 * ends lending and sending, while the driver can still give back what it holds.
 */
#include "pktdrv/buffer_pool.h"

#include <algorithm>

namespace tarn::pktdrv {

namespace {
constexpr std::size_t kSlabBuffers = 128;
constexpr std::uint32_t kMagicInUse = 0x54424655u;    // "UFBT"
constexpr std::uint32_t kMagicFree = 0x54424646u;     // "FFBT"
constexpr std::uint32_t kMagicInFlight = 0x54424653u; // "SFBT"
} // namespace

struct BufferPool::Slot {
    TARN_FRAME_BUFFER buffer; // first member: a buffer pointer is a slot pointer
    std::uint32_t magic = kMagicFree;
    Stamps stamps;
    alignas(16) std::uint8_t storage[TARN_PKTDRV_BUFFER_CAPACITY];
};

struct BufferPool::Slab {
    Slot slots[kSlabBuffers];
};

BufferPool::BufferPool(std::size_t max_buffers) : max_buffers_(max_buffers) {}

BufferPool::~BufferPool() = default;

TARN_FRAME_BUFFER* BufferPool::take()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) {
        return nullptr;
    }
    if (free_.empty()) {
        // The bound holds for whole slabs: with 300 allowed, two slabs (256) fit and a third (384)
        // is refused. Below 128 the pool lends nothing.
        if ((slabs_.size() + 1) * kSlabBuffers > max_buffers_) {
            return nullptr;
        }
        auto slab = std::make_unique<Slab>();
        // Filled from the last slot down, so that slot 0 lies at the back of the list and is taken
        // first.
        for (std::size_t i = kSlabBuffers; i-- > 0;) {
            free_.push_back(&slab->slots[i]);
        }
        slabs_.push_back(std::move(slab));
    }
    Slot* slot = free_.back();
    free_.pop_back();
    // All fields are set anew, as the last borrower may have changed any of them, even the data
    // pointer.
    slot->magic = kMagicInUse;
    slot->stamps = Stamps{};
    slot->buffer.capacity = TARN_PKTDRV_BUFFER_CAPACITY;
    slot->buffer.length = 0;
    slot->buffer.flags = 0;
    slot->buffer.next = nullptr;
    slot->buffer.attached = nullptr;
    slot->buffer.driver = slot;
    slot->buffer.data = slot->storage;
    ++in_use_;
    return &slot->buffer;
}

// The mutex must be held. Only the exact start of a slot counts; an address inside one, such as
// its storage, gives null.
BufferPool::Slot* BufferPool::slot_of(const void* pointer) const
{
    const auto* address = static_cast<const std::uint8_t*>(pointer);
    for (const auto& slab : slabs_) {
        const auto* first = reinterpret_cast<const std::uint8_t*>(&slab->slots[0]);
        const auto* end = reinterpret_cast<const std::uint8_t*>(&slab->slots[kSlabBuffers]);
        if (address >= first && address < end) {
            const auto offset = static_cast<std::size_t>(address - first);
            if (offset % sizeof(Slot) != 0) {
                return nullptr;
            }
            return &slab->slots[offset / sizeof(Slot)];
        }
    }
    return nullptr;
}

bool BufferPool::give(TARN_FRAME_BUFFER* buffer)
{
    return put_back(buffer, false);
}

bool BufferPool::release(TARN_FRAME_BUFFER* buffer)
{
    return put_back(buffer, true);
}

bool BufferPool::put_back(TARN_FRAME_BUFFER* buffer, bool by_caller)
{
    if (buffer == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    return put_back_locked(buffer, by_caller);
}

// Accepts only a single buffer in use, not one still linked to others. Check and return happen
// under one lock, so no other thread can claim the buffer in between.
bool BufferPool::release_detached(TARN_FRAME_BUFFER* buffer)
{
    if (buffer == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    const Slot* slot = slot_of(buffer);
    if (slot == nullptr || slot->magic != kMagicInUse || buffer->next != nullptr) {
        return false;
    }
    return put_back_locked(buffer, true);
}

// Takes no lock and does no lookup, but follows the pointer that take() stored: the buffer must be
// a taken one of this pool with its driver field intact.
BufferPool::Stamps& BufferPool::stamps_of_taken(TARN_FRAME_BUFFER* buffer)
{
    return static_cast<Slot*>(buffer->driver)->stamps;
}

bool BufferPool::put_back_locked(TARN_FRAME_BUFFER* buffer, bool by_caller)
{
    Slot* slot = slot_of(buffer);
    // The driver gives back what it holds, in use or in flight; a caller only its own, and
    // nothing once the pool is closed.
    const bool held = slot != nullptr &&
                      (slot->magic == kMagicInUse || (!by_caller && slot->magic == kMagicInFlight));
    if (!held || (by_caller && closed_)) {
        return false;
    }
    // Freeing the mark first makes a second return fail, so a slot is never on the free list
    // twice.
    slot->magic = kMagicFree;
    free_.push_back(slot);
    --in_use_;
    return true;
}

// All or nothing. Buffers from elsewhere are allowed in the chain; they count towards the bound
// but get no mark.
bool BufferPool::claim_for_send(TARN_FRAME_BUFFER* chain)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) {
        return false;
    }
    // Marking as we go finds a chain that returns to a buffer of ours at its second visit; the
    // bound ends a walk that circles through buffers that are not ours.
    std::size_t walked = 0;
    bool refused = false;
    for (TARN_FRAME_BUFFER* buffer = chain; buffer != nullptr; buffer = buffer->next) {
        if (walked == max_buffers_) {
            refused = true;
            break;
        }
        if (Slot* slot = slot_of(buffer)) {
            // For a chain A, B, A the third step finds A in flight and refuses with walked = 2, so
            // A and B are restored.
            if (slot->magic != kMagicInUse) {
                refused = true;
                break;
            }
            slot->magic = kMagicInFlight;
        }
        ++walked;
    }
    if (!refused) {
        return true;
    }
    // The first `walked` buffers are distinct and were all in use: put them back as they were.
    TARN_FRAME_BUFFER* buffer = chain;
    // Stops short of the buffer that caused the refusal: it may be in flight through another send
    // and must keep that mark.
    for (std::size_t i = 0; i < walked; ++i, buffer = buffer->next) {
        if (Slot* slot = slot_of(buffer)) {
            slot->magic = kMagicInUse;
        }
    }
    return false;
}

void BufferPool::hand_back(TARN_FRAME_BUFFER* chain)
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t walked = 0;
    // The bound also ends the walk if the chain runs in a circle.
    for (TARN_FRAME_BUFFER* buffer = chain; buffer != nullptr && walked < max_buffers_;
         buffer = buffer->next, ++walked) {
        Slot* slot = slot_of(buffer);
        if (slot != nullptr && slot->magic == kMagicInFlight) {
            slot->magic = kMagicInUse;
        }
    }
}

void BufferPool::give_chain(TARN_FRAME_BUFFER* chain)
{
    if (chain == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    while (chain != nullptr) {
        // The link is read before the buffer is freed, and clearing it makes a circular chain end
        // at its second visit.
        TARN_FRAME_BUFFER* next = chain->next;
        chain->next = nullptr;
        put_back_locked(chain, false);
        chain = next;
    }
}

bool BufferPool::owns_in_use(const void* pointer) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    const Slot* slot = slot_of(pointer);
    return slot != nullptr && slot->magic == kMagicInUse;
}

// The stamps are used after the lock is gone, so they mean something only while the buffer is
// lent; the next take() clears them.
BufferPool::Stamps* BufferPool::stamps_of(const void* pointer)
{
    std::lock_guard<std::mutex> guard(mutex_);
    Slot* slot = slot_of(pointer);
    if (slot == nullptr || (slot->magic != kMagicInUse && slot->magic != kMagicInFlight)) {
        return nullptr;
    }
    return &slot->stamps;
}

std::size_t BufferPool::in_use() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Buffers in flight are included, since only a return lowers the count.
    return in_use_;
}

void BufferPool::close()
{
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
}

} // namespace tarn::pktdrv
