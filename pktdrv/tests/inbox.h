// The receive callback of the driver tests and benchmarks: collects on the driver's thread what
// the driver hands up, cut into frames at END_OF_FRAME, with link notifications kept apart from
// the frames, and lets the test thread wait for them.
#pragma once

#include "pktdrv/pktdrv.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace tarn::pktdrv::test {

inline constexpr std::chrono::milliseconds kPatience =
    std::chrono::seconds(10); // generous: only a failure waits this long

struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<TARN_FRAME_BUFFER*> frames;
    std::deque<TARN_FRAME_BUFFER*> notes; // link notifications
    std::atomic<int> chains{0};           // calls of on_receive

    static TARN_PKTDRV_RESULT on_receive(void* context, TARN_PKTDRV_ADAPTER_HANDLE,
                                         TARN_FRAME_BUFFER* chain)
    {
        auto* self = static_cast<Inbox*>(context);
        self->chains.fetch_add(1);
        std::lock_guard<std::mutex> guard(self->mutex);
        while (chain != nullptr) {
            TARN_FRAME_BUFFER* first = chain;
            while ((chain->flags & TARN_FRAME_FLAG_END_OF_FRAME) == 0 && chain->next != nullptr) {
                chain = chain->next;
            }
            TARN_FRAME_BUFFER* rest = chain->next;
            chain->next = nullptr;
            ((first->flags & TARN_FRAME_FLAG_LINK_NOTE) != 0 ? self->notes : self->frames)
                .push_back(first);
            chain = rest;
        }
        self->arrived.notify_all();
        return 0;
    }

    // Waits until `count` frames are there; false on time-out.
    bool wait_for(std::size_t count, std::chrono::milliseconds patience = kPatience)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, patience, [&] { return frames.size() >= count; });
    }

    // The oldest frame, or null when there is none.
    TARN_FRAME_BUFFER* pop() { return pop_from(frames); }

    // Waits for the next frame; null on time-out.
    TARN_FRAME_BUFFER* next_frame(std::chrono::milliseconds patience = kPatience)
    {
        return wait_for(1, patience) ? pop() : nullptr;
    }

    // Waits for the next link notification; null on time-out.
    TARN_FRAME_BUFFER* next_note(std::chrono::milliseconds patience = kPatience)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!arrived.wait_for(lock, patience, [&] { return !notes.empty(); })) {
            return nullptr;
        }
        TARN_FRAME_BUFFER* note = notes.front();
        notes.pop_front();
        return note;
    }

    // Waits for `count` frames and takes them (fewer on time-out).
    std::vector<TARN_FRAME_BUFFER*> take(std::size_t count,
                                         std::chrono::milliseconds patience = kPatience)
    {
        wait_for(count, patience);
        std::vector<TARN_FRAME_BUFFER*> out;
        while (out.size() < count) {
            TARN_FRAME_BUFFER* frame = pop();
            if (frame == nullptr) {
                break;
            }
            out.push_back(frame);
        }
        return out;
    }

    // Everything still held, frames and notifications, for the caller to release.
    std::vector<TARN_FRAME_BUFFER*> drain()
    {
        std::vector<TARN_FRAME_BUFFER*> out;
        while (TARN_FRAME_BUFFER* frame = pop()) {
            out.push_back(frame);
        }
        while (TARN_FRAME_BUFFER* note = pop_from(notes)) {
            out.push_back(note);
        }
        return out;
    }

private:
    TARN_FRAME_BUFFER* pop_from(std::deque<TARN_FRAME_BUFFER*>& queue)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (queue.empty()) {
            return nullptr;
        }
        TARN_FRAME_BUFFER* buffer = queue.front();
        queue.pop_front();
        return buffer;
    }
};

} // namespace tarn::pktdrv::test
