// The free-record store of a process-image client's deliveries: where the records that no
// delivery holds wait between deliveries. The owner's side takes a record for an update and
// puts it back in the completion; the RT executor takes one for a trigger or event read and puts
// one back when a delivery ends there.
//
// Two forms, chosen by the platform: with executor threads the two sides run on different
// threads, and the store is a lock-free queue of the OS layer (taking from an empty store gives
// 0x803F); on the polled platform every task runs in the application's thread, and the store is
// a plain stack of 62 slots with an overflow list linked through the records (0x8001 when empty),
// which uses no atomic operation.
#pragma once

#include "tarn/tarn_types.h"

#include <cstdint>

struct TARN_MESSAGE_QUEUE_LF;

inline constexpr std::uint32_t TARN_PI_STORE_SLOTS = 62;

// What a record must offer the store: a link of its own for the stack's overflow list.
struct PiStoreLink {
    PiStoreLink* next;
};

struct PiStore {
    bool polled;
    TARN_MESSAGE_QUEUE_LF* queue; // threads
    std::uint32_t count;          // polled: records in the stack, slots and overflow
    PiStoreLink* overflow;
    PiStoreLink* slots[TARN_PI_STORE_SLOTS];
};

// An empty store for capacity records: 0, or 0x8001 when the queue cannot be made.
TARN_RESULT pistore_create(PiStore* store, bool polled, std::uint32_t capacity);
// Forgets what it holds (the records are the caller's) and frees the queue.
void pistore_destroy(PiStore* store);
// 0 and a record, or 0x803F (threads) / 0x8001 (polled) and null when the store is empty.
TARN_RESULT pistore_take(PiStore* store, PiStoreLink** record);
// 0, or 0x8001 when no message node can carry it (threads).
TARN_RESULT pistore_put(PiStore* store, PiStoreLink* record);
