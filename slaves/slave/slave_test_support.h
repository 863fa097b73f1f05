// What a test or fuzzer needs to run the slave module on a harness of the process image
// (PiHarness of process/vars/pivars_test_support.h), which has no task engine: the delivery
// module, whose process-image clients the slave module makes, before the slave module in the
// module list (kDeliveryModule); the global free-node queue of the lock-free queues in which those
// clients keep their free records; and stand-ins of the sync queues of the clients. The clients'
// completions would run on those queues, but the slave module never attaches its clients, so
// nothing ever runs there; the stand-in counts the queues that are out, so that a test sees that
// the release gives them all back.
#pragma once

#include "core/env/env.h"
#include "core/os/queue.h"
#include "core/registrar/registrar.h"
#include "process/delivery/pidelivery.h"
#include "runtime/syncqueue/syncqueue_services.h"

#include <cstdint>
#include <cstdlib>

namespace slave_test {

struct QueueStandIn {
    int queues_out = 0;
};

inline std::uint8_t g_queue;

inline QueueStandIn* stand_in_of(void* context)
{
    return static_cast<QueueStandIn*>(context);
}

inline TARN_RESULT queue_create(TARN_ENV*, void* context, std::uint32_t, TARN_SYNC_QUEUE** queue)
{
    ++stand_in_of(context)->queues_out;
    *queue = reinterpret_cast<TARN_SYNC_QUEUE*>(&g_queue);
    return TARN_S_OK;
}

inline TARN_RESULT queue_release(TARN_ENV*, void* context, TARN_SYNC_QUEUE*)
{
    --stand_in_of(context)->queues_out;
    return TARN_S_OK;
}

inline TARN_RESULT queue_set_word(TARN_ENV*, void*, TARN_SYNC_QUEUE*, std::uintptr_t)
{
    return TARN_S_OK;
}

// Implements the sync-queue services of the clients in the master environment.
inline TARN_RESULT stand_in_queues(TARN_ENV* master, QueueStandIn* counts)
{
    TARN_RESULT result = env_implement(master, SVC_SYNCQUEUE_CREATE, queue_create, counts);
    if (TARN_SUCCEEDED(result)) {
        result = env_implement(master, SVC_SYNCQUEUE_RELEASE, queue_release, counts);
    }
    if (TARN_SUCCEEDED(result)) {
        result = env_implement(master, SVC_SYNCQUEUE_SET_WORD, queue_set_word, counts);
    }
    return result;
}

inline constexpr TARN_MODULE_LIST_ENTRY kDeliveryModule = {TARN_MODULE_PIDELIVERY, "PI delivery",
                                                           pidelivery_module_entry};

// For a test: the free-node queue for as long as this lives (declare it before the harness, so
// that it goes after it) and the stand-ins on each master it prepares.
class ClientSupport {
public:
    ClientSupport() : owns_nodes_(TarnMessageQueueLFInit() == TARN_S_OK) {}
    ~ClientSupport()
    {
        if (owns_nodes_) {
            TarnMessageQueueLFShutdown();
        }
    }
    ClientSupport(const ClientSupport&) = delete;
    ClientSupport& operator=(const ClientSupport&) = delete;

    TARN_RESULT prepare(TARN_ENV* master) { return stand_in_queues(master, &queues); }

    QueueStandIn queues;

private:
    bool owns_nodes_;
};

// For a fuzzer, whose harness lives as long as the process: the free-node queue made once and
// kept, the stand-ins on the master; aborts when either cannot be had.
inline void prepare_fuzz_master(TARN_ENV* master, QueueStandIn* queues)
{
    static const bool nodes = TarnMessageQueueLFInit() == TARN_S_OK;
    if (!nodes || stand_in_queues(master, queues) != TARN_S_OK) {
        std::abort();
    }
}

} // namespace slave_test
