// The event handler on the real task engine: events raised on the RT executor thread reach a
// client's own sync queue, which the test's thread runs; a client whose nodes are all in flight
// misses the rest.
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/execenv/engine_test_support.h"
#include "master/execenv/execenv.h"
#include "master/execenv/execenv_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks.h"
#include "runtime/threads/threads.h"
#include "tarn/tarn_result.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>

namespace {

constexpr std::uint32_t kTestModule = 0x7D;

// What the RT task does: attach the client in its environment and raise a burst there.
struct Burst {
    TARN_EVENT_CLIENT* client = nullptr;
    std::uint32_t count = 0;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::uint32_t cached_codes = 0; // of the RT state after the burst
};

constexpr TaskService<0x7D0001> kAttachAndRaise{};
const TARN_TASK_DESC kAttachAndRaiseDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                            kAttachAndRaise.id};
constexpr TaskService<0x7D0003> kReadCache{};
const TARN_TASK_DESC kReadCacheDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                       kReadCache.id};
constexpr TaskService<0x7D0002> kDetach{};
const TARN_TASK_DESC kDetachDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, kDetach.id};

TARN_EVENTHANDLER_STATE* state_of(TARN_ENV* env)
{
    void* context = nullptr;
    service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_EVENTHANDLER, &context);
    return static_cast<TARN_EVENTHANDLER_STATE*>(context);
}

void signal(Burst* burst)
{
    std::lock_guard<std::mutex> lock(burst->mutex);
    burst->done = true;
    burst->done_changed.notify_all();
}

TARN_RESULT attach_and_raise(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* burst = reinterpret_cast<Burst*>(argument);
    TARN_EVENTHANDLER_STATE* state = state_of(env);
    void* link = nullptr;
    if (state != nullptr && TARN_SUCCEEDED(elempool_get(env, state->link_pool, &link, nullptr))) {
        eventhandler_list_add(state, burst->client, static_cast<TARN_EVENT_CLIENT_LINK*>(link));
        for (std::uint32_t i = 0; i < burst->count; ++i) {
            service_call(env, SVC_EVENTHANDLER_RAISE, 0x48160024u, i, 0u, 0u);
        }
        burst->cached_codes = state->cache.used;
    }
    signal(burst);
    return TARN_S_OK;
}

TARN_RESULT detach(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* burst = reinterpret_cast<Burst*>(argument);
    TARN_EVENTHANDLER_STATE* state = state_of(env);
    if (TARN_EVENT_CLIENT_LINK* link = eventhandler_list_remove(state, burst->client)) {
        elempool_put(env, state->link_pool, link);
    }
    signal(burst);
    return TARN_S_OK;
}

// Reads the number of cached codes of the environment it runs in.
TARN_RESULT read_cache(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* burst = reinterpret_cast<Burst*>(argument);
    TARN_EVENTHANDLER_STATE* state = state_of(env);
    burst->cached_codes = state != nullptr ? state->cache.used : 0xFFFFFFFFu;
    signal(burst);
    return TARN_S_OK;
}

TARN_RESULT test_entry(TARN_ENV* env, void*)
{
    const TARN_MODULE_REGISTRATION table[] = {
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_EXECUTORS, kAttachAndRaise,
                       attach_and_raise),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_EXECUTORS, kDetach, detach),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_EXECUTORS, kReadCache,
                       read_cache),
    };
    return registrar_record_table(env, kTestModule, table, std::size(table));
}

const TARN_MODULE_LIST_ENTRY kModules[] = {
    {0x25, "registrar", registrar_module_entry},
    {0x47, "threads", threads_module_entry},
    {0x0C, "executor environments", execenv_module_entry},
    {0x06, "event handler", eventhandler_module_entry},
    {0x0A, "tasks", tasks_module_entry},
    {0x0E, "asynchronous requests", asyncreq_module_entry},
    {0x1A, "synchronous queues", syncqueue_module_entry},
    {0x19, "task queues", taskqueue_module_entry},
    {kTestModule, "test tasks", test_entry},
};

class EventsOnTheEngine : public ::testing::Test, protected EngineHarness {
protected:
    void SetUp() override
    {
        ASSERT_EQ(start_library(kModules, std::size(kModules), -1), TARN_S_OK);
        ASSERT_EQ(create_master_env(), TARN_S_OK);
        ASSERT_EQ(service_call(root, SVC_THREADS_CONTEXT_CREATE_INTERNAL, master, &context),
                  TARN_S_OK);
        ASSERT_EQ(service_broadcast(master, SVC_MASTER_EVT_PARAMETERS_READ), TARN_S_OK);
        ASSERT_EQ(service_broadcast(master, SVC_MASTER_EVT_OPEN), TARN_S_OK);
        ASSERT_EQ(service_call(master, SVC_MASTER_START_EXECUTORS), TARN_S_OK);
    }

    void TearDown() override { tear_down(); }

    // A client of the master's state on its own sync queue.
    TARN_EVENT_CLIENT* open_client(std::uint32_t capacity)
    {
        TARN_EVENTHANDLER_STATE* state = state_of(master);
        TARN_EVENT_CLIENT* client = nullptr;
        EXPECT_EQ(eventhandler_client_create(state, nullptr, &client), TARN_S_OK);
        EXPECT_EQ(eventhandler_filter_add(client, TARN_EVENT_INFORMATION, 0), TARN_S_OK);
        client->capacity = capacity;
        client->mode = TARN_EVENT_CLIENT_OWN_QUEUE;
        EXPECT_EQ(eventhandler_client_open(state, client), TARN_S_OK);
        return client;
    }

    static void post(TARN_ENV* master_env, TARN_EXECUTOR_MASK mask, const TARN_TASK_DESC* desc,
                     Burst* burst)
    {
        burst->done = false;
        ASSERT_EQ(service_call(master_env, SVC_TASK_POST, desc,
                               reinterpret_cast<std::uintptr_t>(burst), mask),
                  TARN_S_OK);
    }
    static void wait(Burst* burst)
    {
        std::unique_lock<std::mutex> lock(burst->mutex);
        burst->done_changed.wait(lock, [burst] { return burst->done; });
    }

    // Posts the task to RT and waits until it has run there.
    void run_on_rt(const TARN_TASK_DESC* desc, Burst* burst)
    {
        post(master, TARN_EXECUTOR_RT, desc, burst);
        wait(burst);
    }

    // Runs what the client's queue holds, without waiting: every raise of a burst has posted
    // its node before the burst's task signalled. Returns the number of deliveries.
    std::uint32_t drain(TARN_EVENT_CLIENT* client)
    {
        std::uint32_t delivered = 0;
        while (service_call(master, SVC_SYNCQUEUE_WAIT, client->queue, 0u,
                            reinterpret_cast<std::uintptr_t>(client),
                            static_cast<std::uint32_t*>(nullptr)) == TARN_S_OK) {
            ++delivered;
        }
        return delivered;
    }
};

TEST_F(EventsOnTheEngine, RtEventsReachTheClientQueueUpToItsFreeNodes)
{
    TARN_EVENT_CLIENT* client = open_client(8);
    ASSERT_NE(client, nullptr);
    Burst burst;
    burst.client = client;
    burst.count = 20;
    // All twenty are raised before the queue runs: the first eight find a node.
    run_on_rt(&kAttachAndRaiseDesc, &burst);
    EXPECT_EQ(drain(client), 8u);
    EXPECT_EQ(client->last_event.code, 0x48160024u);
    EXPECT_EQ(client->last_event.p1, 7u);
    EXPECT_NE(client->state_word & TARN_EVENT_CLIENT_DELIVERED, 0u);
    // The cacheable code made an entry in the RT state only.
    EXPECT_EQ(burst.cached_codes, 1u);
    EXPECT_EQ(state_of(master)->cache.used, 0u);

    // The delivery tasks re-armed every node.
    run_on_rt(&kDetachDesc, &burst);
    burst.count = 8;
    run_on_rt(&kAttachAndRaiseDesc, &burst);
    EXPECT_EQ(drain(client), 8u);
    run_on_rt(&kDetachDesc, &burst);
}

// One client attached on two executor threads at once shares its store of free nodes between
// them: every event raised on either thread arrives exactly once.
TEST_F(EventsOnTheEngine, TwoThreadsShareOneClientsFreeNodes)
{
    constexpr std::uint32_t kPerThread = 200;
    TARN_EVENT_CLIENT* client = open_client(2 * kPerThread + 16);
    ASSERT_NE(client, nullptr);
    Burst on_rt;
    Burst on_work;
    for (Burst* burst : {&on_rt, &on_work}) {
        burst->client = client;
        burst->count = kPerThread;
    }
    post(master, TARN_EXECUTOR_RT, &kAttachAndRaiseDesc, &on_rt);
    post(master, TARN_EXECUTOR_WORK, &kAttachAndRaiseDesc, &on_work);
    // Deliveries run here while both threads still raise: re-armed nodes go back into the store
    // as the raising threads take from it.
    std::uint32_t delivered = 0;
    while (delivered < 2 * kPerThread &&
           service_call(master, SVC_SYNCQUEUE_WAIT, client->queue, 10000u,
                        reinterpret_cast<std::uintptr_t>(client),
                        static_cast<std::uint32_t*>(nullptr)) == TARN_S_OK) {
        ++delivered;
    }
    wait(&on_rt);
    wait(&on_work);
    EXPECT_EQ(delivered + drain(client), 2 * kPerThread);
    EXPECT_EQ(on_rt.cached_codes, 1u);
    EXPECT_EQ(on_work.cached_codes, 1u);

    post(master, TARN_EXECUTOR_RT, &kDetachDesc, &on_rt);
    post(master, TARN_EXECUTOR_WORK, &kDetachDesc, &on_work);
    wait(&on_rt);
    wait(&on_work);
}

// A configuration unload empties the cache of the master and of every executor environment, each
// on its own thread; the next raise of a cacheable code builds the entry again.
TEST_F(EventsOnTheEngine, AConfigurationUnloadClearsEveryEnvironmentsCache)
{
    TARN_EVENT_CLIENT* client = open_client(64);
    ASSERT_NE(client, nullptr);
    Burst on_rt;
    Burst on_work;
    for (Burst* burst : {&on_rt, &on_work}) {
        burst->client = client;
        burst->count = 2;
    }
    post(master, TARN_EXECUTOR_RT, &kAttachAndRaiseDesc, &on_rt);
    post(master, TARN_EXECUTOR_WORK, &kAttachAndRaiseDesc, &on_work);
    wait(&on_rt);
    wait(&on_work);
    ASSERT_EQ(on_rt.cached_codes, 1u);
    ASSERT_EQ(on_work.cached_codes, 1u);
    TARN_EVENTHANDLER_STATE* master_state = state_of(master);
    void* link = nullptr;
    ASSERT_EQ(elempool_get(master, master_state->link_pool, &link, nullptr), TARN_S_OK);
    eventhandler_list_add(master_state, client, static_cast<TARN_EVENT_CLIENT_LINK*>(link));
    ASSERT_EQ(service_call(master, SVC_EVENTHANDLER_RAISE, 0x48160024u, 0u, 0u, 0u), TARN_S_OK);
    ASSERT_EQ(master_state->cache.used, 1u);
    drain(client);

    TARN_SYNC_QUEUE* queue = nullptr;
    ASSERT_EQ(service_call(master, SVC_SYNCQUEUE_CREATE, 64u, &queue), TARN_S_OK);
    TARN_ASYNC_REQUEST* request = nullptr;
    ASSERT_EQ(service_broadcast(master, SVC_MASTER_EVT_CONFIG_UNLOAD, queue, &request),
              TARN_S_PENDING);
    EXPECT_EQ(master_state->cache.used, 0u);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(service_call(master, SVC_ASYNCREQ_WAIT, request, 10000u), TARN_S_OK);
    for (TARN_EXECUTOR_MASK mask :
         {TARN_EXECUTOR_RT, TARN_EXECUTOR_WORK, TARN_EXECUTOR_SYNQ, TARN_EXECUTOR_SYS}) {
        SCOPED_TRACE(mask);
        Burst probe;
        post(master, mask, &kReadCacheDesc, &probe);
        wait(&probe);
        EXPECT_EQ(probe.cached_codes, 0u);
    }

    // The client is still on the RT list: the next raise there makes the entry anew.
    post(master, TARN_EXECUTOR_RT, &kDetachDesc, &on_rt);
    wait(&on_rt);
    on_rt.count = 1;
    run_on_rt(&kAttachAndRaiseDesc, &on_rt);
    EXPECT_EQ(on_rt.cached_codes, 1u);
    drain(client);
    post(master, TARN_EXECUTOR_RT, &kDetachDesc, &on_rt);
    post(master, TARN_EXECUTOR_WORK, &kDetachDesc, &on_work);
    wait(&on_rt);
    wait(&on_work);
    elempool_put(master, master_state->link_pool, eventhandler_list_remove(master_state, client));
    service_call(master, SVC_SYNCQUEUE_RELEASE, queue);
}

} // namespace

// A module's client on a queue of its own: the attach walk visits every executor environment and
// ends on that queue, where waiting on the client runs it; detaching and waiting leaves it idle.
TEST_F(EventsOnTheEngine, AClientOnItsOwnQueueWaitsForItsAttachEventsAndDetach)
{
    TARN_EVENT_CLIENT* client = nullptr;
    ASSERT_EQ(service_call(master, SVC_EVENTHANDLER_CREATE_CLIENT,
                           static_cast<TARN_SYNC_QUEUE*>(nullptr), &client),
              TARN_S_OK);
    ASSERT_EQ(service_call(master, SVC_EVENTHANDLER_ADD_FILTER, client, TARN_EVENT_INFORMATION, 0u),
              TARN_S_OK);
    EXPECT_EQ(service_call(master, SVC_EVENTHANDLER_WAIT, client, 0u), TARN_E_BAD_CONTEXT)
        << "closed";
    ASSERT_EQ(service_call(master, SVC_EVENTHANDLER_ATTACH, client), TARN_S_PENDING);
    EXPECT_EQ(client->mode, TARN_EVENT_CLIENT_OWN_QUEUE);
    EXPECT_EQ(service_call(master, SVC_EVENTHANDLER_WAIT, client, 10000u), TARN_S_OK);
    std::uint32_t state = 0;
    TARN_RESULT result = 1;
    ASSERT_EQ(service_call(master, SVC_EVENTHANDLER_GET_STATUS, client, &state, &result),
              TARN_S_OK);
    EXPECT_EQ(state, TARN_EVENT_CLIENT_ATTACHED);
    EXPECT_EQ(result, TARN_S_OK);
    EXPECT_EQ(client->pending_attach, nullptr) << "the walk has ended";

    ASSERT_EQ(service_call(master, SVC_EVENTHANDLER_RAISE, 0x40160007u, 4u, 5u, 6u), TARN_S_OK);
    EXPECT_EQ(service_call(master, SVC_EVENTHANDLER_WAIT, client, 10000u), TARN_S_OK);
    TARN_EVENT event{};
    ASSERT_EQ(service_call(master, SVC_EVENTHANDLER_GET_LAST_EVENT, client, &event), TARN_S_OK);
    EXPECT_EQ(event.code, 0x40160007u);
    EXPECT_EQ(event.p3, 6u);

    ASSERT_EQ(service_call(master, SVC_EVENTHANDLER_DETACH_WAIT, client), TARN_S_OK);
    EXPECT_EQ(client->state_word & ~TARN_EVENT_CLIENT_DELIVERED, TARN_EVENT_CLIENT_IDLE);
    EXPECT_EQ(client->mode, TARN_EVENT_CLIENT_CLOSED) << "closed at the detach's end";
    EXPECT_EQ(service_call(master, SVC_EVENTHANDLER_DESTROY_CLIENT, client), TARN_S_OK);

    // A client on its creator's queue is its creator's to run.
    TARN_SYNC_QUEUE* queue = nullptr;
    ASSERT_EQ(service_call(master, SVC_SYNCQUEUE_CREATE, 64u, &queue), TARN_S_OK);
    ASSERT_EQ(service_call(master, SVC_EVENTHANDLER_CREATE_CLIENT, queue, &client), TARN_S_OK);
    ASSERT_EQ(service_call(master, SVC_EVENTHANDLER_SET_CAPACITY, client, 8u), TARN_S_OK);
    ASSERT_EQ(service_call(master, SVC_EVENTHANDLER_ATTACH, client), TARN_S_PENDING);
    EXPECT_EQ(service_call(master, SVC_EVENTHANDLER_WAIT, client, 0u), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(service_call(master, SVC_EVENTHANDLER_DETACH_WAIT, client), TARN_E_NOT_PERMITTED);
    std::uintptr_t reported = 0;
    ASSERT_EQ(service_call(master, SVC_SYNCQUEUE_PROCESS, queue, 10000u, &reported,
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_S_STATE_CHANGED);
    ASSERT_EQ(reported, reinterpret_cast<std::uintptr_t>(client)) << "the attach's end";
    ASSERT_EQ(service_call(master, SVC_EVENTHANDLER_DETACH, client), TARN_S_PENDING);
    ASSERT_EQ(service_call(master, SVC_SYNCQUEUE_PROCESS, queue, 10000u, &reported,
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_S_STATE_CHANGED);
    EXPECT_EQ(client->state_word & ~TARN_EVENT_CLIENT_DELIVERED, TARN_EVENT_CLIENT_IDLE);
    EXPECT_EQ(client->parameter, queue) << "kept for its next attach";
    EXPECT_EQ(service_call(master, SVC_EVENTHANDLER_DESTROY_CLIENT, client), TARN_S_OK);
}
