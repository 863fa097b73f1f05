// A million cross-class posts from application and executor threads, with continuations across
// threads and blocking round trips alongside: every task runs exactly once.
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/task_test_support.h"
#include "runtime/tasks/tasks.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr std::uint32_t kPerPoster = 2000;
constexpr std::uint32_t kRoundTrips = 100;
#else
constexpr std::uint32_t kPerPoster = 83334;
constexpr std::uint32_t kRoundTrips = 2000;
#endif
constexpr std::uint32_t kPosters = 4;
constexpr std::uint32_t kIds = kPosters * kPerPoster;
constexpr std::uint32_t kStages = 3; // RT, then WORK, then SYNQ
constexpr std::uint64_t kTotal = std::uint64_t{kIds} * kStages;

inline constexpr TaskService<0x7E0010> SVC_TEST_HOP{};
inline constexpr TaskService<0x7E0011> SVC_TEST_COMPLETE{};

struct Counts {
    std::unique_ptr<std::atomic<std::uint8_t>[]> hits { new std::atomic<std::uint8_t>[ kTotal ]() };
    std::atomic<std::uint64_t> runs{0};
    std::atomic<std::uint64_t> retries{0};
    TestLatch all{kTotal};
};

const TARN_TASK_DESC kHop = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, SVC_TEST_HOP.id};
const TARN_TASK_DESC kComplete = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                  SVC_TEST_COMPLETE.id};

std::uintptr_t encode(std::uint32_t id, std::uint32_t stage)
{
    return (std::uintptr_t{id} << 2) | stage;
}

// Posting runs short of nodes while the target is busy: the target drains independently (the
// stages only post downstream), so retrying always ends.
template <typename Post> void post_retrying(Counts* counts, Post post)
{
    for (;;) {
        const TARN_RESULT result = post();
        if (result != TARN_E_QUEUE_NO_RESOURCE) {
            ASSERT_EQ(result, TARN_S_OK);
            return;
        }
        counts->retries.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::yield();
    }
}

TARN_RESULT hop_task(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* counts = static_cast<Counts*>(context);
    const auto id = static_cast<std::uint32_t>(argument >> 2);
    const auto stage = static_cast<std::uint32_t>(argument & 3);
    counts->hits[std::uint64_t{stage} * kIds + id].fetch_add(1, std::memory_order_relaxed);
    counts->runs.fetch_add(1, std::memory_order_relaxed);
    if (stage == 0) {
        // Even ids go on as a continuation on the WORK thread, odd ones as a plain post.
        const bool as_continuation = (id & 1) == 0;
        post_retrying(counts, [&] {
            return as_continuation
                       ? service_call(env, SVC_TASK_CONTINUE, &kHop, encode(id, 1),
                                      TARN_EXECUTOR_WORK)
                       : service_call(env, SVC_TASK_POST, &kHop, encode(id, 1), TARN_EXECUTOR_WORK);
        });
    } else if (stage == 1) {
        post_retrying(counts, [&] {
            return service_call(env, SVC_TASK_POST, &kHop, encode(id, 2), TARN_EXECUTOR_SYNQ);
        });
    }
    counts->all.count_down();
    return TARN_S_OK;
}

TARN_RESULT complete_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    std::uintptr_t value = 0;
    asyncreq_get_user_data(request, &value);
    return asyncreq_complete(env, request, static_cast<TARN_RESULT>(value));
}

TEST(TasksStress, EveryCrossClassPostRunsExactlyOnce)
{
    TaskEngine engine;
    ASSERT_EQ(engine.start(), TARN_S_OK);
    ASSERT_EQ(engine.create_master(), TARN_S_OK);
    Counts counts;
    engine.implement_everywhere(SVC_TEST_HOP, hop_task, &counts);
    engine.implement_everywhere(SVC_TEST_COMPLETE, complete_task, nullptr);

    std::vector<std::thread> posters;
    for (std::uint32_t p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (std::uint32_t i = 0; i < kPerPoster; ++i) {
                const std::uint32_t id = p * kPerPoster + i;
                post_retrying(&counts, [&] {
                    return service_call(engine.master, SVC_TASK_POST, &kHop, encode(id, 0),
                                        TARN_EXECUTOR_RT);
                });
            }
        });
    }
    // Blocking round trips from one more application thread, through the same executors.
    std::uint32_t round_trips_ok = 0;
    std::thread blocking([&] {
        for (std::uint32_t i = 1; i <= kRoundTrips; ++i) {
            TARN_SYNC_QUEUE* queue = nullptr;
            TARN_ASYNC_REQUEST* request = nullptr;
            if (service_call(engine.master, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &request) != 0) {
                return;
            }
            TARN_ASYNC_REQUEST* handle = nullptr;
            asyncreq_set_completion(request, nullptr, 0, &handle);
            asyncreq_set_user_data(request, i);
            const TARN_TASK_DESC* desc = &kComplete;
            const TARN_EXECUTOR_MASK mask = (i & 1) != 0 ? TARN_EXECUTOR_RT : TARN_EXECUTOR_SYS;
            post_retrying(&counts, [&] {
                return service_call(engine.master, SVC_TASK_POST, desc,
                                    reinterpret_cast<std::uintptr_t>(request), mask);
            });
            if (service_call(engine.master, SVC_ASYNCREQ_WAIT, handle, 0xFFFFFFFFu) == i) {
                ++round_trips_ok;
            }
            service_call(engine.master, SVC_ASYNCREQ_RELEASE, request);
        }
    });
    for (std::thread& poster : posters) {
        poster.join();
    }
    blocking.join();
    counts.all.wait();
    EXPECT_EQ(round_trips_ok, kRoundTrips);
    EXPECT_EQ(counts.runs.load(), kTotal);
    std::uint64_t wrong = 0;
    for (std::uint64_t i = 0; i < kTotal; ++i) {
        wrong += counts.hits[i].load() != 1 ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
    ASSERT_EQ(engine.destroy_master(), TARN_S_OK);
}

} // namespace
