// A million cross-class posts from application and executor threads, with continuations across
// threads and blocking round trips alongside: every task runs exactly once.
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/task_test_support.h"
#include "runtime/tasks/tasks.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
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

// Beyond this a wait of the test is a hang: it says what it waited for and ends the program,
// since the executors' teardown could wait for ever as well.
constexpr std::chrono::seconds kHangBound{60};
constexpr std::uint32_t kHangBoundMs = 60000;

[[noreturn]] void hung(const char* what, TestLatch& latch)
{
    std::fprintf(stderr, "hung: %s; %llu tasks still to run\n", what,
                 static_cast<unsigned long long>(latch.left()));
    std::fflush(nullptr);
    std::abort();
}

// Posting runs short of nodes while the target is busy: the target drains independently (the
// stages only post downstream), so retrying always ends.
template <typename Post> void post_retrying(Counts* counts, Post post)
{
    const auto bound = std::chrono::steady_clock::now() + kHangBound;
    for (;;) {
        const TARN_RESULT result = post();
        if (result != TARN_E_QUEUE_NO_RESOURCE) {
            ASSERT_EQ(result, TARN_S_OK);
            return;
        }
        counts->retries.fetch_add(1, std::memory_order_relaxed);
        if (std::chrono::steady_clock::now() > bound) {
            hung("a post that never found a node", counts->all);
        }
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
            const TARN_RESULT waited =
                service_call(engine.master, SVC_ASYNCREQ_WAIT, handle, kHangBoundMs);
            if (TARN_FAILED(waited)) {
                // Its request may still be under way: nothing of the test can be released.
                hung("a blocking round trip", counts.all);
            }
            if (waited == i) {
                ++round_trips_ok;
            }
            service_call(engine.master, SVC_ASYNCREQ_RELEASE, request);
        }
    });
    for (std::thread& poster : posters) {
        poster.join();
    }
    blocking.join();
    if (!counts.all.wait_for(kHangBound)) {
        hung("the last tasks", counts.all);
    }
    EXPECT_EQ(round_trips_ok, kRoundTrips);
    EXPECT_EQ(counts.runs.load(), kTotal);
    std::uint64_t wrong = 0;
    for (std::uint64_t i = 0; i < kTotal; ++i) {
        wrong += counts.hits[i].load() != 1 ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
    ASSERT_EQ(engine.destroy_master(), TARN_S_OK);
}

// RT's tasks from application threads that may run them themselves while RT sleeps, beside
// posts that never run on their poster and a blocking round trip through RT: RT's tasks never run
// two at a time, each poster's tasks run in its order, and each exactly once. The posters pause
// now and then, so that RT falls asleep and its tasks run on their posters as well.
//
// Each task posts one more task to its own thread, which cannot wait for a node of RT's queue:
// so each poster keeps no more than a window of its tasks under way, and RT's queue never runs
// out of nodes (posters that ran ahead of a slow RT used to take them all, the task's own post
// failed and the test waited for it for ever).
inline constexpr TaskService<0x7E0012> SVC_TEST_IN_ORDER{};

#if defined(__SANITIZE_THREAD__)
constexpr std::uint32_t kOrderedPerPoster = 3000;
#else
constexpr std::uint32_t kOrderedPerPoster = 30000;
#endif
constexpr std::uint32_t kOrderedPosters = 4; // the last one posts without the flag
// Tasks of a poster under way, each with its own post: 4 * 256 * 2 nodes of RT's 4096.
constexpr std::uint32_t kOrderedWindow = 256;

struct Ordered {
    // Written only by whoever runs RT's tasks: a race here is a task beside RT.
    std::uint32_t next[kOrderedPosters] = {};
    std::uint64_t out_of_order = 0;
    std::atomic<bool> inside{false};
    std::atomic<std::uint64_t> beside{0};
    // Per poster: tasks whose own post has run too.
    std::atomic<std::uint32_t> done[kOrderedPosters] = {};
    std::thread::id poster_ids[kOrderedPosters];
    std::atomic<std::uint64_t> on_poster{0};
    TestLatch all{std::uint64_t{kOrderedPosters} * kOrderedPerPoster * 2};
};

const TARN_TASK_DESC kInOrderOnPoster = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL,
                                         TARN_TASK_RUN_ON_POSTER, SVC_TEST_IN_ORDER.id};
const TARN_TASK_DESC kInOrder = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                 SVC_TEST_IN_ORDER.id};

// Argument: poster << 24 | sequence, and bit 23 for the local post each task makes.
TARN_RESULT in_order_task(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* ordered = static_cast<Ordered*>(context);
    if (ordered->inside.exchange(true)) {
        ordered->beside.fetch_add(1);
    }
    const auto poster = static_cast<std::uint32_t>(argument >> 24);
    const bool local = (argument & (1u << 23)) != 0;
    if (!local) {
        const auto sequence = static_cast<std::uint32_t>(argument & 0x7FFFFFu);
        if (ordered->next[poster] != sequence) {
            ++ordered->out_of_order;
        }
        ordered->next[poster] = sequence + 1;
        if (std::this_thread::get_id() == ordered->poster_ids[poster]) {
            ordered->on_poster.fetch_add(1);
        }
    }
    ordered->inside.store(false);
    if (!local) {
        EXPECT_EQ(service_call(env, SVC_TASK_POST_LOCAL, &kInOrder, argument | (1u << 23)),
                  TARN_S_OK);
    } else {
        ordered->done[poster].fetch_add(1);
    }
    ordered->all.count_down();
    return TARN_S_OK;
}

// What the posters of the ordered tasks have seen run, for the message of a hang.
[[noreturn]] void hung(const char* what, Ordered* ordered)
{
    std::fprintf(stderr, "done per poster:");
    for (std::uint32_t p = 0; p < kOrderedPosters; ++p) {
        std::fprintf(stderr, " %u", ordered->done[p].load());
    }
    std::fprintf(stderr, " of %u\n", kOrderedPerPoster);
    hung(what, ordered->all);
}

TEST(TasksStress, TasksRunOnTheirPostersNeverBesideTheirThreadAndInOrder)
{
    TaskEngine engine;
    ASSERT_EQ(engine.start(), TARN_S_OK);
    ASSERT_EQ(engine.create_master(), TARN_S_OK);
    Ordered ordered;
    engine.implement_everywhere(SVC_TEST_IN_ORDER, in_order_task, &ordered);
    engine.implement_everywhere(SVC_TEST_COMPLETE, complete_task, nullptr);
    std::vector<std::thread> posters;
    for (std::uint32_t p = 0; p < kOrderedPosters; ++p) {
        posters.emplace_back([&, p] {
            const TARN_TASK_DESC* desc = p + 1 < kOrderedPosters ? &kInOrderOnPoster : &kInOrder;
            ordered.poster_ids[p] = std::this_thread::get_id();
            for (std::uint32_t i = 0; i < kOrderedPerPoster; ++i) {
                const auto bound = std::chrono::steady_clock::now() + kHangBound;
                while (i - ordered.done[p].load() >= kOrderedWindow) {
                    if (std::chrono::steady_clock::now() > bound) {
                        hung("a poster's window never opened", &ordered);
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                EXPECT_EQ(service_call(engine.master, SVC_TASK_POST, desc,
                                       (std::uintptr_t{p} << 24) | i, TARN_EXECUTOR_RT),
                          TARN_S_OK);
                if (i % 64 == 63) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
    }
    std::uint32_t round_trips_ok = 0;
    std::thread blocking([&] {
        for (std::uint32_t i = 1; i <= kRoundTrips / 4; ++i) {
            TARN_SYNC_QUEUE* queue = nullptr;
            TARN_ASYNC_REQUEST* request = nullptr;
            if (service_call(engine.master, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &request) != 0) {
                return;
            }
            TARN_ASYNC_REQUEST* handle = nullptr;
            asyncreq_set_completion(request, nullptr, 0, &handle);
            asyncreq_set_user_data(request, i);
            EXPECT_EQ(service_call(engine.master, SVC_TASK_POST, &kComplete,
                                   reinterpret_cast<std::uintptr_t>(request), TARN_EXECUTOR_RT),
                      TARN_S_OK);
            const TARN_RESULT waited =
                service_call(engine.master, SVC_ASYNCREQ_WAIT, handle, kHangBoundMs);
            if (TARN_FAILED(waited)) {
                // Its request may still be under way: nothing of the test can be released.
                hung("a blocking round trip through RT", &ordered);
            }
            if (waited == i) {
                ++round_trips_ok;
            }
            service_call(engine.master, SVC_ASYNCREQ_RELEASE, request);
        }
    });
    for (std::thread& poster : posters) {
        poster.join();
    }
    blocking.join();
    if (!ordered.all.wait_for(kHangBound)) {
        hung("the last tasks", &ordered);
    }
    EXPECT_EQ(round_trips_ok, kRoundTrips / 4);
    EXPECT_EQ(ordered.beside.load(), 0u);
    // How often RT was found asleep depends on the machine (thousands of times here, at times
    // never under the thread sanitizer): told, not judged. The loans themselves are tested one
    // by one in tasks_test.
    ::testing::Test::RecordProperty("ran_on_their_posters",
                                    std::to_string(ordered.on_poster.load()));
    // Read after the last task, which the latch orders before this.
    EXPECT_EQ(ordered.out_of_order, 0u);
    for (std::uint32_t p = 0; p < kOrderedPosters; ++p) {
        EXPECT_EQ(ordered.next[p], kOrderedPerPoster);
    }
    ASSERT_EQ(engine.destroy_master(), TARN_S_OK);
}

} // namespace
