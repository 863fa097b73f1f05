// The free-record store of a client's deliveries (pidelivery_store.h).
#include "process/delivery/pidelivery_store.h"

#include "core/os/queue.h"
#include "tarn/tarn_result.h"

// Keeps free records in one of two forms, which pistore_create fixes in the polled flag: message
// nodes in a queue, or an array with a linked list behind it. pistore_take and pistore_put branch
// on that flag, so both need a store that was created successfully. The store holds pointers to
// the records and neither allocates nor frees one.
TARN_RESULT pistore_create(PiStore* store, bool polled, std::uint32_t capacity)
{
    *store = {};
    store->polled = polled;
    if (polled) {
        return TARN_S_OK;
    }
    return TARN_SUCCEEDED(TarnMessageQueueLFCreate(capacity, 0, &store->queue)) ? TARN_S_OK
                                                                                : TARN_E_NO_MEMORY;
}

void pistore_destroy(PiStore* store)
{
    if (store->queue != nullptr) {
        TarnMessageQueueLFDestroy(store->queue);
    }
    *store = {};
}

TARN_RESULT pistore_take(PiStore* store, PiStoreLink** record)
{
    *record = nullptr;
    if (!store->polled) {
        TARN_MESSAGE* message = nullptr;
        if (store->queue == nullptr ||
            TARN_FAILED(TarnMessageQueueLFDequeue(store->queue, &message)) || message == nullptr) {
            return TARN_E_BUSY;
        }
        *record = static_cast<PiStoreLink*>(TarnMessageQueueLFGetPayload(message));
        // The payload is read out first, because the node that carried it goes back here.
        TarnMessageQueueLFFreeMessage(nullptr, message);
        return TARN_S_OK;
    }
    if (store->count == 0) {
        return TARN_E_NO_MEMORY;
    }
    --store->count;
    // With 63 records stored, count drops to 62 and the head of the overflow list goes out; with
    // 62 it drops to 61 and slots[61] is taken.
    if (store->count < TARN_PI_STORE_SLOTS) {
        *record = store->slots[store->count];
        store->slots[store->count] = nullptr;
        return TARN_S_OK;
    }
    // Past the slots the overflow list holds the rest: the slots are still full.
    *record = store->overflow;
    store->overflow = (*record)->next;
    (*record)->next = nullptr;
    return TARN_S_OK;
}

TARN_RESULT pistore_put(PiStore* store, PiStoreLink* record)
{
    if (!store->polled) {
        TARN_MESSAGE* message = TarnMessageQueueLFAllocMessage(nullptr, record);
        if (message == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        const TARN_RESULT result = TarnMessageQueueLFEnqueue(store->queue, message);
        if (TARN_FAILED(result)) {
            // A node that was not queued has no other holder, and the record stays with the
            // caller.
            TarnMessageQueueLFFreeMessage(nullptr, message);
        }
        return result;
    }
    if (store->count < TARN_PI_STORE_SLOTS) {
        store->slots[store->count] = record;
    } else {
        record->next = store->overflow;
        store->overflow = record;
    }
    ++store->count;
    return TARN_S_OK;
}
