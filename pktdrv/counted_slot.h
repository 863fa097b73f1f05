// A table slot that callers find without a lock while its owner may close it.
//
// A caller counts itself in on the slot (`calls`), then compares the slot's key. Closing clears
// the key first, then waits for the count to fall to zero before it destroys the object. The four
// steps are sequentially consistent, so a caller either sees the key cleared (and finds nothing)
// or closing sees the caller counted in (and waits for it): an object closed while calls run
// still outlives them. The object pointer is stored before the key, and a slot is taken again
// only once its object is destroyed, so the pointer read under a matching key is that key's
// object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace tarn::pktdrv {

template <typename Key, typename Object> struct CountedSlot {
    std::atomic<Key> key{0};              // 0: nothing to find
    std::atomic<Object*> object{nullptr}; // set while the slot is taken
    std::atomic<std::uint32_t> calls{0};  // callers counted in on this slot

    // Makes the object findable under `found_as`.
    void publish(Object* taken, Key found_as)
    {
        object.store(taken);
        key.store(found_as);
    }

    // Waits until every caller that found the object before its key was cleared has left.
    void drain() const
    {
        while (calls.load() != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
};

// The object of a slot for the length of one call (empty when the key does not match).
template <typename Key, typename Object> class CountedRef {
public:
    CountedRef() = default;
    CountedRef(CountedSlot<Key, Object>& slot, Key wanted)
    {
        slot.calls.fetch_add(1);
        if (slot.key.load() != wanted) {
            slot.calls.fetch_sub(1);
            return;
        }
        calls_ = &slot.calls;
        object_ = slot.object.load();
    }
    ~CountedRef()
    {
        if (calls_ != nullptr) {
            calls_->fetch_sub(1);
        }
    }
    CountedRef(CountedRef&& other) noexcept : calls_(other.calls_), object_(other.object_)
    {
        other.calls_ = nullptr;
        other.object_ = nullptr;
    }
    CountedRef(const CountedRef&) = delete;
    CountedRef& operator=(const CountedRef&) = delete;
    CountedRef& operator=(CountedRef&&) = delete;

    explicit operator bool() const { return object_ != nullptr; }
    Object* operator->() const { return object_; }

private:
    std::atomic<std::uint32_t>* calls_ = nullptr;
    Object* object_ = nullptr;
};

} // namespace tarn::pktdrv
