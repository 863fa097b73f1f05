// The sync-queue exports: resolve the handle, call one service in the root environment.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/syncqueue/syncqueue_internal.h"
#include "tarn/tarn_sync.h"

#include <atomic>

namespace {

std::atomic<TarnSyncQueueLibraryStart> g_library_start{nullptr};

// The root environment, the library started first when it is not; 0x8044 when nothing can start
// it.
TARN_RESULT started_root(TARN_ENV** root)
{
    *root = syncqueue_root_env();
    if (*root != nullptr) {
        return TARN_S_OK;
    }
    const TarnSyncQueueLibraryStart start = g_library_start.load();
    if (start == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const TARN_RESULT result = start(nullptr);
    if (TARN_FAILED(result) && result != TARN_E_ALREADY_INITIALIZED) {
        return result;
    }
    *root = syncqueue_root_env();
    return *root != nullptr ? TARN_S_OK : TARN_E_BAD_CONTEXT;
}

// The queue record of an API handle of kind 2.
TARN_RESULT lookup(TARN_ENV* root, TARN_HANDLE handle, TARN_SYNC_QUEUE** queue)
{
    void* record = nullptr;
    const TARN_RESULT result =
        service_call(root, SVC_HANDLE_LOOKUP_EX, handle, TARN_HANDLE_KIND_SYNC_QUEUE,
                     static_cast<void**>(nullptr), static_cast<std::uint32_t*>(nullptr), &record);
    *queue = static_cast<TARN_SYNC_QUEUE*>(record);
    return result;
}

// Creating and destroying take root memory, which the creator's lock guards for every thread
// that calls into the root; there is nothing to enter while the creator has no lock.
class CreatorLockGuard {
public:
    explicit CreatorLockGuard(TARN_ENV* root)
        : root_(root), entered_(service_call(root, SVC_CREATOR_LOCK) != TARN_E_NOT_IMPLEMENTED)
    {
    }
    ~CreatorLockGuard()
    {
        if (entered_) {
            service_call(root_, SVC_CREATOR_UNLOCK);
        }
    }
    CreatorLockGuard(const CreatorLockGuard&) = delete;
    CreatorLockGuard& operator=(const CreatorLockGuard&) = delete;

private:
    TARN_ENV* root_;
    bool entered_;
};

} // namespace

void syncqueue_set_library_start_hook(TarnSyncQueueLibraryStart start)
{
    g_library_start.store(start);
}

TARN_RESULT TarnSyncQueueCreate(uint32_t capacity, TARN_HANDLE* queue)
{
    if (queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ENV* root = nullptr;
    const TARN_RESULT started = started_root(&root);
    if (TARN_FAILED(started)) {
        return started;
    }
    CreatorLockGuard guard(root);
    TARN_SYNC_QUEUE* created = nullptr;
    const TARN_RESULT result = service_call(root, SVC_SYNCQUEUE_CREATE_HANDLE, capacity, &created);
    if (TARN_SUCCEEDED(result)) {
        *queue = created->handle;
    }
    return result;
}

TARN_RESULT TarnSyncQueueDestroy(TARN_HANDLE queue)
{
    TARN_ENV* root = syncqueue_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    CreatorLockGuard guard(root);
    TARN_SYNC_QUEUE* record = nullptr;
    const TARN_RESULT result = lookup(root, queue, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    return service_call(root, SVC_SYNCQUEUE_DESTROY_HANDLE, record);
}

TARN_RESULT TarnSyncQueueWait(TARN_HANDLE queue, uint32_t timeout_ms, uintptr_t* word)
{
    TARN_ENV* root = syncqueue_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (word == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_SYNC_QUEUE* record = nullptr;
    const TARN_RESULT result = lookup(root, queue, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    return service_call(root, SVC_SYNCQUEUE_WAIT_HANDLE, record, timeout_ms, word);
}
