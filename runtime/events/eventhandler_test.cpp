/*
 * Exercises the event handler from filter matching through delivery, the cache, settings and
 * teardown to counted raises and message texts. Tests work on an EventEnv whose fake engine
 * collects posted delivery nodes: a raise only posts them, and env.engine.run() then executes the
 * delivery tasks, which record the event and re-arm the node. That split sets the order of the
 * checks, with posted copies counted between raise and run, and last_event read after the run. The
 * engine can also refuse posts or allocations, and its counts of live nodes and queues show
 * whether failure and close paths give everything back. The EventTest cases run once per platform,
 * the EventFilter cases on the threads platform alone.
 */
#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "runtime/events/eventhandler.h"
#include "runtime/events/eventhandler_test_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kAll = TARN_EVENT_SEVERITY_MASK; // filter code that, with mask 0, takes all
// 0x48160024 splits into severity 0x4 (bit 30), cache bit 27 (0x08000000), module 0x016 and index
// 0x0024. Without bit 27 it would be 0x40160024, and no cache entry would be made for it.
constexpr std::uint32_t kCycleInfo = 0x48160024u;        // cacheable information of module 0x16
// Severity 0x2 instead of 0x4, so a client filtering on one of the two classes alone does not
// receive the other. The cache tests rely on that to keep two entries with different receivers.
constexpr std::uint32_t kCycleWarning = 0x28160026u;     // cacheable warning of module 0x16

// Fixture for the tests that must hold on both platforms; the parameter is the platform the
// environment is started with. Each test gets a new object, so clients, posted nodes and cache
// entries do not carry over.
class EventTest : public ::testing::TestWithParam<std::uint32_t> {
protected:
    // A constructor cannot use ASSERT, so EventEnv keeps its start result in started and it is
    // checked here. A fatal failure in SetUp keeps the test body from running on a half-started
    // environment.
    void SetUp() override { ASSERT_EQ(env.started, TARN_S_OK); }
    EventEnv env{GetParam()};
};

// Gives the parameterized tests a readable suffix. Whatever is not the polled platform is named
// "Threads", and gtest needs unique names, so a third platform in the list needs a name of its own
// here.
std::string platform_name(const ::testing::TestParamInfo<std::uint32_t>& info)
{
    return info.param == TARN_PLATFORM_POLLED ? "Polled" : "Threads";
}

INSTANTIATE_TEST_SUITE_P(Platforms, EventTest,
                         ::testing::Values(TARN_PLATFORM_THREADS, TARN_PLATFORM_POLLED),
                         platform_name);

// ---------------------------------------------------------------------------------------------
// Filters

struct FilterCase {
    // Shown by SCOPED_TRACE when a row fails, since all rows share the same assertions.
    const char* what;
    // Filter code as handed in; the client stores it masked, so index bits given here may have no
    // effect.
    std::uint32_t code;
    // Code bits below the severity that must agree; the severity bits are kept in the stored code
    // whatever the mask says.
    std::uint32_t mask;
    // Code that is raised once against the single filter.
    std::uint32_t event;
    // Whether one copy, rather than none, must be posted.
    bool receives;
};

// The rows pin down two conditions: filter and event share a severity bit, and they agree in the
// masked bits, the cache bit left out. With code 0x10140001 and mask 0x00FF0000 the stored code is
// 0x10140000; event 0x17140002 differs from it by 0x07000002, which the mask reduces to 0, so it
// is received. Event 0x20140001 agrees in the masked bits too but shares no severity bit, so it is
// not. Code 0x30000000 accepts either of its two classes.
constexpr FilterCase kFilterCases[] = {
    {"every event", kAll, 0, 0x10140001, true},
    {"every event, trace class", kAll, 0, 0x80060001, true},
    {"errors of one module", 0x10140000, 0x07FF0000, 0x10140005, true},
    {"errors of one module, not its warnings", 0x10140000, 0x07FF0000, 0x20140005, false},
    {"errors of one module, not another's", 0x10140000, 0x07FF0000, 0x10150001, false},
    {"one code", 0x10140001, 0xFFFFFFFF, 0x10140001, true},
    {"one code, not the next index", 0x10140001, 0xFFFFFFFF, 0x10140002, false},
    {"the cache bit takes no part", 0x10140001, 0xFFFFFFFF, 0x18140001, true},
    {"mask 0x00FF0000: any index", 0x10140001, 0x00FF0000, 0x10140077, true},
    {"mask 0x00FF0000: bits 24-26 ignored", 0x10140001, 0x00FF0000, 0x17140002, true},
    {"mask 0x00FF0000: other bits 16-23", 0x10140001, 0x00FF0000, 0x10150001, false},
    {"mask 0x00FF0000: other class", 0x10140001, 0x00FF0000, 0x20140001, false},
    {"two classes", 0x30000000, 0, 0x20990001, true},
    {"stored without class never matches", 0x00140001, 0xFFFFFFFF, 0x10140001, false},
    {"class only, without module mask", 0x40000000, 0, 0x48160024, true},
};

TEST(EventFilter, MatchesByClassModuleAndCode)
{
    for (const FilterCase& c : kFilterCases) {
        SCOPED_TRACE(c.what);
        // A new environment for each row, because a client left attached or a node left posted by
        // the row before would blur the count below.
        EventEnv env(TARN_PLATFORM_THREADS);
        ASSERT_EQ(env.started, TARN_S_OK);
        TARN_EVENT_CLIENT* client = env.open_client({{c.code, c.mask}}, 4);
        ASSERT_NE(client, nullptr);
        ASSERT_NE(client->filters, nullptr);
        // The severity bits survive a mask of 0: kAll with mask 0 is stored as kAll, not as 0,
        // which could never match.
        EXPECT_EQ(client->filters->code, c.code & (c.mask | TARN_EVENT_SEVERITY_MASK));
        EventEnv::attach(env.master, client);
        EXPECT_EQ(env.raise(env.master, c.event), TARN_S_OK);
        // Counted without running the engine: the copies are posted by the time the raise returns.
        EXPECT_EQ(env.engine.posted_for(client), c.receives ? 1u : 0u);
    }
}

TEST(EventFilter, SameFilterTwiceIsKeptOnceAndOnlyWhileIdle)
{
    EventEnv env(TARN_PLATFORM_THREADS);
    ASSERT_EQ(env.started, TARN_S_OK);
    TARN_EVENT_CLIENT* client = nullptr;
    ASSERT_EQ(eventhandler_client_create(EventEnv::state_of(env.master), nullptr, &client),
              TARN_S_OK);
    EXPECT_EQ(client->state_word, TARN_EVENT_CLIENT_IDLE);
    EXPECT_EQ(client->capacity, TARN_EVENT_CLIENT_DEFAULT_CAPACITY);
    // Stored as 0x10141234 & 0xF7FF0000 = 0x10140000; the next call's 0x10145678 gives the same
    // value under the same mask and is dropped, though it still returns success.
    EXPECT_EQ(eventhandler_filter_add(client, 0x10141234, 0x07FF0000), TARN_S_OK);
    // Stored codes agree: the index is masked away.
    EXPECT_EQ(eventhandler_filter_add(client, 0x10145678, 0x07FF0000), TARN_S_OK);
    // Same stored code 0x10140000 but another mask, so it counts as a different filter and is
    // kept.
    EXPECT_EQ(eventhandler_filter_add(client, 0x10140000, 0x07FFFFFF), TARN_S_OK);
    int count = 0;
    for (const TARN_EVENT_FILTER* f = client->filters; f != nullptr; f = f->next) {
        ++count;
    }
    EXPECT_EQ(count, 2);
    EXPECT_EQ(client->filters->mask, 0x07FFFFFFu); // newest first
    // Set by hand to reach the state check without attaching. It has to go back to idle before the
    // free below, as the client is in no environment's list.
    client->state_word = TARN_EVENT_CLIENT_ATTACHED;
    EXPECT_EQ(eventhandler_filter_add(client, kAll, 0), TARN_E_INVALID_FOR_STATE);
    client->state_word = TARN_EVENT_CLIENT_IDLE;
    eventhandler_client_free(client);
}

// Counts the pool elements handed out and not yet returned. The tests use it on the delivery
// records, where a leaked or doubly returned record shows although the engine's node count may be
// right.
std::uint32_t in_use(const TARN_ELEMENT_POOL* pool)
{
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < pool->count; ++i) {
        n += pool->table[i]->free == 0 ? 1 : 0;
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Raising and delivering

TEST_P(EventTest, CodeZeroIsRefusedAndDeliversNothing)
{
    TARN_EVENT_CLIENT* client = env.open_client({{kAll, 0}});
    ASSERT_NE(client, nullptr);
    EventEnv::attach(env.master, client);
    // Code 0 carries no severity bit, so no filter would match it anyway; the error result is what
    // tells the refusal from an event that nobody receives.
    EXPECT_EQ(env.raise(env.master, 0), TARN_E_INVALID_ARGUMENTS);
    EXPECT_TRUE(env.engine.posted.empty());
}

TEST_P(EventTest, OneCopyPerClientWhateverItsMatchingFilters)
{
    constexpr std::uint32_t m = 0x14;
    // Both filters match 0x10140003: the first takes every class, the second is 0x10000000 | 0x14
    // << 16 = 0x10140000 (the shift binds tighter than the or) with the index left open.
    // Delivering per filter instead of per client would post two copies.
    TARN_EVENT_CLIENT* both = env.open_client({{kAll, 0}, {0x10000000 | m << 16, 0x07FF0000}});
    TARN_EVENT_CLIENT* other = env.open_client({{0x10000000 | 0x15 << 16, 0x07FF0000}});
    ASSERT_NE(both, nullptr);
    ASSERT_NE(other, nullptr);
    EventEnv::attach(env.master, both);
    EventEnv::attach(env.master, other);

    EXPECT_EQ(env.raise(env.master, 0x10140003, 1, 2, 3), TARN_S_OK);
    EXPECT_EQ(env.engine.posted_for(both), 1u);
    EXPECT_EQ(env.engine.posted_for(other), 0u);

    // Only the delivery task fills last_event and sets the delivered bit, so these checks have to
    // follow the run.
    env.engine.run();
    EXPECT_EQ(both->last_event.code, 0x10140003u);
    EXPECT_EQ(both->last_event.p1, 1u);
    EXPECT_EQ(both->last_event.p2, 2u);
    EXPECT_EQ(both->last_event.p3, 3u);
    EXPECT_NE(both->state_word & TARN_EVENT_CLIENT_DELIVERED, 0u);
    EXPECT_EQ(other->state_word & TARN_EVENT_CLIENT_DELIVERED, 0u);
    // The delivery task reports the client on its queue, so that a wait for it ends.
    const auto* queue = reinterpret_cast<const FakeSyncQueue*>(both->queue);
    // Exactly one word: one delivery must report the client once, not once per matching filter.
    ASSERT_EQ(queue->words.size(), 1u);
    EXPECT_EQ(queue->words[0], reinterpret_cast<std::uintptr_t>(both));
}

TEST_P(EventTest, EventsBeyondFreeNodesAreLostForThatClientOnly)
{
    TARN_EVENT_CLIENT* full = env.open_client({{kAll, 0}}); // capacity 128
    TARN_EVENT_CLIENT* roomy = env.open_client({{kAll, 0}}, 256);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(roomy, nullptr);
    EventEnv::attach(env.master, full);
    EventEnv::attach(env.master, roomy);

    // p1 numbers the events 0 to 128. The nodes are not run in between, so none is re-armed and
    // the client with 128 runs out at the last event.
    for (std::uint32_t i = 0; i < 129; ++i) {
        ASSERT_EQ(env.raise(env.master, 0x40140001, i), TARN_S_OK);
    }
    EXPECT_EQ(env.engine.posted_for(full), 128u);
    EXPECT_EQ(env.engine.posted_for(roomy), 129u);

    env.engine.run();
    // The newest event is the one dropped: the full client ends with p1 = 127, the 128th event,
    // while the other one also gets 128.
    EXPECT_EQ(full->last_event.p1, 127u);
    EXPECT_EQ(roomy->last_event.p1, 128u);

    // Every delivery task re-armed its node: the full client has all 128 again.
    for (std::uint32_t i = 0; i < 129; ++i) {
        env.raise(env.master, 0x40140001, i);
    }
    // Still 128 for the second series of 129: all nodes came back, and no more than that were
    // made.
    EXPECT_EQ(env.engine.posted_for(full), 128u);
}

TEST_P(EventTest, RefusedPostIsLostOnThreadsAndKeptWhenPolled)
{
    // Two nodes, so that one lost node can be told from none lost.
    TARN_EVENT_CLIENT* client = env.open_client({{kAll, 0}}, 2);
    ASSERT_NE(client, nullptr);
    EventEnv::attach(env.master, client);

    env.engine.refuse_posts = true;
    // The raise succeeds although its post is refused; the raiser does not learn about a lost
    // copy.
    EXPECT_EQ(env.raise(env.master, 0x10140001), TARN_S_OK);
    env.engine.refuse_posts = false;
    // One raise more than there are nodes, so the number posted equals the number of nodes the
    // client still has: 2 when polled, where the refused node was put back, and 1 on threads.
    for (int i = 0; i < 3; ++i) {
        env.raise(env.master, 0x10140001);
    }
    const bool polled = GetParam() == TARN_PLATFORM_POLLED;
    EXPECT_EQ(env.engine.posted_for(client), polled ? 2u : 1u);
    if (!polled) {
        // Nobody took the refused node back; it is the test's to free.
        for (TARN_TASK_NODE* node : env.engine.refused) {
            env.engine.delete_node(node);
        }
    }
}

TEST_P(EventTest, FailedRearmLeavesTheClientOneNodeFewer)
{
    TARN_EVENT_CLIENT* client = env.open_client({{kAll, 0}}, 3);
    ASSERT_NE(client, nullptr);
    EventEnv::attach(env.master, client);
    TARN_ELEMENT_POOL* records = EventEnv::state_of(env.master)->delivery_pool;
    // One record per delivery node, taken when the client is opened with capacity 3.
    EXPECT_EQ(in_use(records), 3u);
    env.raise(env.master, 0x10140001, 7);
    // Refused only while the delivery task runs, which hits the new node it needs for re-arming
    // and nothing else.
    env.engine.refuse_allocs = true;
    env.engine.run();
    env.engine.refuse_allocs = false;
    // The event is recorded even though the re-arming fails, so a shortage costs a node and not
    // the event.
    EXPECT_EQ(client->last_event.p1, 7u);
    // The record of the node that could not be re-armed went back to the pool.
    EXPECT_EQ(in_use(records), 2u);
    for (int i = 0; i < 3; ++i) {
        env.raise(env.master, 0x10140001);
    }
    // Three raises find two nodes; the third event is lost for this client.
    EXPECT_EQ(env.engine.posted_for(client), 2u);
    env.engine.run();
    // With allocations working again, the two nodes run and are re-armed, so the loss stays at the
    // one node.
    EXPECT_EQ(env.engine.nodes_alive, 2);
    EXPECT_EQ(in_use(records), 2u);
}

TEST_P(EventTest, DeliveryAfterCloseOnlyReturnsItsRecord)
{
    TARN_EVENTHANDLER_STATE* state = EventEnv::state_of(env.master);
    TARN_EVENT_CLIENT* client = env.open_client({{kAll, 0}}, 2);
    ASSERT_NE(client, nullptr);
    EventEnv::attach(env.master, client);
    // Uses one of the two nodes. It stays posted during the detach and the close, the other one is
    // still stored with the client.
    env.raise(env.master, 0x10140001);
    EventEnv::detach(env.master, client);
    eventhandler_client_close(state, client);
    // The close releases the client's own queue at once, without waiting for the node that is
    // posted.
    EXPECT_EQ(env.engine.queues_alive, 0);
    EXPECT_EQ(in_use(state->delivery_pool), 1u); // the one on its way
    // The node still on its way finds the client closed: nothing is reported on the released
    // queue, nothing re-armed.
    env.engine.run();
    EXPECT_EQ(in_use(state->delivery_pool), 0u);
    EXPECT_EQ(env.engine.nodes_alive, 0);
    EXPECT_EQ(client->state_word & TARN_EVENT_CLIENT_DELIVERED, 0u);
    // Last, because the delivery task that has just run still had to look at the client to find it
    // closed. Freeing it before the run would leave that task with a dangling pointer.
    eventhandler_client_free(client);
}

TEST_P(EventTest, FailedOpenClosesTheClientAgain)
{
    // With 0 the very first allocation is refused; with 3 the open gets part of the way towards
    // its five nodes and has to take back what it made.
    for (int granted : {0, 3}) {
        SCOPED_TRACE(granted);
        TARN_EVENTHANDLER_STATE* state = EventEnv::state_of(env.master);
        TARN_EVENT_CLIENT* client = nullptr;
        ASSERT_EQ(eventhandler_client_create(state, nullptr, &client), TARN_S_OK);
        client->capacity = 5;
        // The mode chooses what the open builds. A failed open resets it to closed, so it has to
        // be set again before the second attempt.
        client->mode = TARN_EVENT_CLIENT_OWN_QUEUE;
        env.engine.allocs_left = granted;
        EXPECT_EQ(eventhandler_client_open(state, client), TARN_E_QUEUE_NO_RESOURCE);
        // -1 lifts the limit, as the successful open with five nodes further down shows.
        env.engine.allocs_left = -1;
        EXPECT_EQ(client->mode, TARN_EVENT_CLIENT_CLOSED);
        EXPECT_EQ(client->queue, nullptr);
        EXPECT_EQ(client->free_queue, nullptr);
        EXPECT_EQ(client->free_stack, nullptr);
        EXPECT_EQ(env.engine.queues_alive, 0);
        EXPECT_EQ(env.engine.nodes_alive, 0);
        // The client can be opened again.
        client->mode = TARN_EVENT_CLIENT_OWN_QUEUE;
        EXPECT_EQ(eventhandler_client_open(state, client), TARN_S_OK);
        // Five, not eight: nothing of the failed attempt is left over.
        EXPECT_EQ(env.engine.nodes_alive, 5);
        eventhandler_client_close(state, client);
        EXPECT_EQ(env.engine.nodes_alive, 0);
        eventhandler_client_free(client);
    }
}

TEST_P(EventTest, ConsumerNodesCarryTheEventAndPersistentOnesStay)
{
    TARN_EVENTHANDLER_STATE* state = EventEnv::state_of(env.master);
    TARN_EVENT_CLIENT* client = nullptr;
    ASSERT_EQ(eventhandler_client_create(state, nullptr, &client), TARN_S_OK);
    ASSERT_EQ(eventhandler_filter_add(client, kAll, 0), TARN_S_OK);

    TARN_EVENT buffers[2]{};
    // A consumer's node carries its own event buffer as the argument. The buffer must outlive the
    // node, since the raise writes into it.
    TARN_TASK_NODE* once = env.engine.new_node(env.master, &kTestConsumerDesc,
                                               reinterpret_cast<std::uintptr_t>(&buffers[0]));
    ASSERT_EQ(service_call(env.master, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, client, once),
              TARN_S_OK);
    // Adding the first node opened the closed client in direct mode, without a call of
    // eventhandler_client_open.
    EXPECT_EQ(client->mode, TARN_EVENT_CLIENT_DIRECT);
    EventEnv::attach(env.master, client);

    env.raise(env.master, 0x20140009, 9);
    // Already true before the engine runs: the raise fills the buffer and then the task only reads
    // it.
    EXPECT_EQ(buffers[0].code, 0x20140009u);
    env.engine.run();
    ASSERT_EQ(env.engine.consumed.size(), 1u);
    EXPECT_EQ(env.engine.consumed[0].p1, 9u);
    // The node ran and is gone; without re-arming the client receives nothing more.
    env.raise(env.master, 0x20140009);
    // The client is still attached and its filter matches, but it has no node left, so the event
    // is dropped for it.
    EXPECT_TRUE(env.engine.posted.empty());

    TARN_TASK_NODE* persistent = env.engine.new_node(env.master, &kTestPersistentConsumerDesc,
                                                     reinterpret_cast<std::uintptr_t>(&buffers[1]));
    // Accepted although the client is open and attached, because direct mode goes on taking nodes.
    // That is what lets a consumer re-arm from its own task.
    ASSERT_EQ(service_call(env.master, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, client, persistent),
              TARN_S_OK);
    // Two raises and no new node in between: the persistent node is available again right after it
    // has been posted, where the first kind would have served one raise.
    env.raise(env.master, 0x20140009, 1);
    env.raise(env.master, 0x20140009, 2);
    env.engine.run();
    // One from the first node and two from the persistent one.
    EXPECT_EQ(env.engine.consumed.size(), 3u);

    // Closing frees the node still stored.
    EventEnv::detach(env.master, client);
    eventhandler_client_close(state, client);
    // The persistent node survived its runs and is owned by the client, so the close has to delete
    // it.
    EXPECT_EQ(env.engine.nodes_alive, 0);
    eventhandler_client_free(client);
}

TEST_P(EventTest, ConsumerNodeForAnOpenClientIsRefused)
{
    TARN_EVENT_CLIENT* client = env.open_client({{kAll, 0}}, 1);
    ASSERT_NE(client, nullptr);
    TARN_EVENT buffer{};
    TARN_TASK_NODE* node = env.engine.new_node(env.master, &kTestConsumerDesc,
                                               reinterpret_cast<std::uintptr_t>(&buffer));
    // The client has nodes of its own making and cannot mix in a consumer's. After the refusal the
    // node still belongs to the caller, who deletes it below.
    EXPECT_EQ(service_call(env.master, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, client, node),
              TARN_E_INVALID_ARGUMENTS);
    env.engine.delete_node(node);
}

TEST_P(EventTest, GenerateTakesApplicationCodesOnly)
{
    TARN_EVENT_CLIENT* client = env.open_client({{kAll, 0}});
    ASSERT_NE(client, nullptr);
    EventEnv::attach(env.master, client);
    // 0x16FF0001 holds module number 0x6FF in bits 16-26 and severity 0x1 above them. The refused
    // 0x10060001 has the same severity but module 0x006.
    EXPECT_EQ(service_call(env.master, SVC_EVENTHANDLER_GENERATE, 0x16FF0001u, 1u, 2u, 3u),
              TARN_S_OK);
    EXPECT_EQ(service_call(env.master, SVC_EVENTHANDLER_GENERATE, 0x10060001u, 1u, 2u, 3u),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(env.engine.posted_for(client), 1u);
    env.engine.run();
    EXPECT_EQ(client->last_event.code, 0x16FF0001u);
}

// ---------------------------------------------------------------------------------------------
// The event cache

const TARN_EVENT_CACHE_ENTRY* cache_entry(TARN_ENV* env, std::uint32_t code)
{
    // A code without an entry is a success with a null entry, so callers have to check the pointer
    // and not the result. An entry must be looked up again after an attach, a detach or a clear.
    const TARN_EVENT_CACHE_ENTRY* entry = nullptr;
    EXPECT_EQ(service_call(env, SVC_EVENTHANDLER_GET_CACHE_ENTRY, code, &entry), TARN_S_OK);
    return entry;
}

// Copies the entry's client array up to its closing null, in stored order. The entry must not be
// null, and the copy stays usable after the cache has changed.
std::vector<TARN_EVENT_CLIENT*> listed(const TARN_EVENT_CACHE_ENTRY* entry)
{
    std::vector<TARN_EVENT_CLIENT*> clients;
    for (TARN_EVENT_CLIENT* const* c = entry->clients; *c != nullptr; ++c) {
        clients.push_back(*c);
    }
    return clients;
}

// Raises the code once and checks that exactly the expected clients got one copy each.
void expect_each_once(EventEnv& env, TARN_ENV* where, std::uint32_t code,
                      const std::vector<TARN_EVENT_CLIENT*>& receivers,
                      const std::vector<TARN_EVENT_CLIENT*>& others = {})
{
    // Runs what is still posted first: it re-arms nodes used before, and the counts below then
    // belong to this raise alone.
    env.engine.run();
    EXPECT_EQ(env.raise(where, code), TARN_S_OK);
    for (TARN_EVENT_CLIENT* client : receivers) {
        EXPECT_EQ(env.engine.posted_for(client), 1u);
    }
    // Clients that must not get the event are named by the caller; a wrong delivery to a client in
    // neither list goes unnoticed.
    for (TARN_EVENT_CLIENT* client : others) {
        EXPECT_EQ(env.engine.posted_for(client), 0u);
    }
    // Gives the nodes back, so clients with only four nodes last through any number of rounds.
    env.engine.run();
}

TEST_P(EventTest, CacheRecordsDepthClientsAndOverflowStillReachesAll)
{
    ASSERT_EQ(eventhandler_cache_create(EventEnv::state_of(env.master), 10, 10), TARN_S_OK);
    std::vector<TARN_EVENT_CLIENT*> clients;
    // One client more than the entry can list, so the entry has to overflow.
    for (int i = 0; i < 11; ++i) {
        clients.push_back(env.open_client({{kAll, 0}}, 4));
        ASSERT_NE(clients.back(), nullptr);
        EventEnv::attach(env.master, clients.back());
    }
    EXPECT_EQ(cache_entry(env.master, kCycleInfo), nullptr);
    // The first round finds no entry and makes it; the later ones start from the entry and must
    // still reach the client it has no room for, without serving a listed one twice.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        expect_each_once(env, env.master, kCycleInfo, clients);
    }
    const TARN_EVENT_CACHE_ENTRY* entry = cache_entry(env.master, kCycleInfo);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->overflow, 1);
    // The ten newest, in client-list order.
    const std::vector<TARN_EVENT_CLIENT*> newest(clients.rbegin(), clients.rbegin() + 10);
    EXPECT_EQ(listed(entry), newest);
}

TEST_P(EventTest, CacheEntriesAreMadeOnlyForReceivedCacheableCodesWhileThereIsRoom)
{
    TARN_EVENTHANDLER_STATE* state = EventEnv::state_of(env.master);
    // Room for two codes, so the third cacheable one finds the cache full.
    ASSERT_EQ(eventhandler_cache_create(state, 2, 10), TARN_S_OK);
    TARN_EVENT_CLIENT* infos = env.open_client({{0x40000000, 0}});
    ASSERT_NE(infos, nullptr);
    EventEnv::attach(env.master, infos);

    struct Step {
        std::uint32_t code;
        bool received;
        // Entries in the cache after this step, a running total that depends on the steps before
        // it. The rows cannot be reordered.
        std::uint32_t used_after;
    };
    const Step steps[] = {
        {0x40160001, true, 0},     // not cacheable
        {kCycleWarning, false, 0}, // cacheable, nobody receives it
        {kCycleInfo, true, 1},     // first entry
        {kCycleInfo, true, 1},     // served from the entry
        {0x48160002, true, 2},     // second entry: the cache is full
        {0x48160102, true, 2},     // no room: delivered by the full scan
        {0x48160102, true, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.code);
        expect_each_once(env, env.master, step.code,
                         step.received ? std::vector{infos} : std::vector<TARN_EVENT_CLIENT*>{},
                         step.received ? std::vector<TARN_EVENT_CLIENT*>{} : std::vector{infos});
        EXPECT_EQ(state->cache.used, step.used_after);
    }
    // Delivered twice and still without an entry: a full cache turns new codes away and does not
    // push out an old one.
    EXPECT_EQ(cache_entry(env.master, 0x48160102), nullptr);

    eventhandler_cache_clear(&state->cache);
    EXPECT_EQ(state->cache.used, 0u);
    EXPECT_EQ(cache_entry(env.master, kCycleInfo), nullptr);
    // The clear drops entries, not clients: the next raise scans the client list and makes the
    // entry anew.
    expect_each_once(env, env.master, kCycleInfo, {infos});
    EXPECT_NE(cache_entry(env.master, kCycleInfo), nullptr);
}

// A code that reached nobody is not looked for again among the clients, until a client joins or
// any client gets a filter that may hear it.
TEST_P(EventTest, ACodeNobodyHeardReachesClientsThatCouldHearItLater)
{
    TARN_EVENTHANDLER_STATE* state = EventEnv::state_of(env.master);
    TARN_EVENT_CLIENT* errors = env.open_client({{0x10000000, 0}});
    TARN_EVENT_CLIENT* warnings = env.open_client({{0x20000000, 0}});
    ASSERT_NE(errors, nullptr);
    ASSERT_NE(warnings, nullptr);
    EventEnv::attach(env.master, errors);
    // The first round searches the clients, the second is answered from the remembered codes. The
    // count checked afterwards is 2, one per code and not one per raise.
    for (int round = 0; round < 2; ++round) {
        expect_each_once(env, env.master, kCycleWarning, {}, {errors, warnings});
        expect_each_once(env, env.master, 0x20160001, {}, {errors, warnings}); // not cacheable
    }
    EXPECT_EQ(state->unheard_count, 2u);

    EventEnv::attach(env.master, warnings);
    // The attach must drop the remembered codes, or both would go on reaching nobody.
    expect_each_once(env, env.master, kCycleWarning, {warnings}, {errors});
    expect_each_once(env, env.master, 0x20160001, {warnings}, {errors});

    // Heard by nobody again once the client has gone; then a listed client that is still idle
    // (its attach under way) gets a filter for it.
    EventEnv::detach(env.master, warnings);
    TARN_EVENT_CLIENT* joining = env.open_client({{0x10000000, 0}});
    ASSERT_NE(joining, nullptr);
    void* link = nullptr;
    // Listed by hand with a link from the state's pool, as an attach under way would leave it. The
    // state word stays idle, which the filter call further down requires.
    ASSERT_EQ(elempool_get(env.master, state->link_pool, &link, nullptr), TARN_S_OK);
    eventhandler_list_add(state, joining, static_cast<TARN_EVENT_CLIENT_LINK*>(link));
    expect_each_once(env, env.master, 0x20160001, {}, {errors, warnings, joining});
    expect_each_once(env, env.master, 0x20160001, {}, {errors, warnings, joining});
    // Adding a filter must also discard the remembered codes: the client is in the list already,
    // so no attach follows that would do it.
    ASSERT_EQ(eventhandler_filter_add(joining, 0x20000000, 0), TARN_S_OK);
    // The client receives the event while idle; being in the list decides, not the state word.
    expect_each_once(env, env.master, 0x20160001, {joining}, {errors, warnings});

    // More codes than it remembers: the oldest make room, and each is still delivered nowhere.
    for (std::uint32_t code = 0x40160100; code < 0x40160100 + 2 * TARN_EVENT_UNHEARD_CODES;
         ++code) {
        expect_each_once(env, env.master, code, {}, {errors, warnings, joining});
    }
    // Twice as many codes went through, and the count stops at the limit.
    EXPECT_EQ(state->unheard_count, TARN_EVENT_UNHEARD_CODES);
    // A code outside the remembered ones still goes out normally when the memory is full.
    expect_each_once(env, env.master, 0x10160001, {errors, joining}, {warnings});
}

TEST_P(EventTest, CacheFollowsAttachAndDetach)
{
    TARN_EVENTHANDLER_STATE* state = EventEnv::state_of(env.master);
    ASSERT_EQ(eventhandler_cache_create(state, 10, 10), TARN_S_OK);
    TARN_EVENT_CLIENT* first = env.open_client({{kAll, 0}});
    TARN_EVENT_CLIENT* errors = env.open_client({{0x10000000, 0}});
    TARN_EVENT_CLIENT* late = env.open_client({{0x40160000, 0x07FF0000}});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(errors, nullptr);
    ASSERT_NE(late, nullptr);
    EventEnv::attach(env.master, first);
    EventEnv::attach(env.master, errors);
    // Makes the entry with one client. The second attached client wants errors only, and the third
    // is not attached yet.
    expect_each_once(env, env.master, kCycleInfo, {first}, {errors, late});

    // A client that attaches with a matching filter joins the entry; one that does not match
    // stays off it.
    EventEnv::attach(env.master, late);
    // A joining client is appended to the entry, while a scan of the client list would put the
    // newest first. The two orders differ, so the expected order depends on how the entry came
    // about.
    EXPECT_EQ(listed(cache_entry(env.master, kCycleInfo)), (std::vector{first, late}));
    expect_each_once(env, env.master, kCycleInfo, {first, late}, {errors});

    EventEnv::detach(env.master, first);
    // Taken off at once: a departed client left in the entry would go on being served from it.
    EXPECT_EQ(listed(cache_entry(env.master, kCycleInfo)), (std::vector{late}));
    expect_each_once(env, env.master, kCycleInfo, {late}, {first});

    // The entry goes with its last client.
    EventEnv::detach(env.master, late);
    EXPECT_EQ(cache_entry(env.master, kCycleInfo), nullptr);
    EXPECT_EQ(state->cache.used, 0u);
    // The client that never matched is untouched by this and is now at the head of the list.
    EXPECT_EQ(EventEnv::state_of(env.master)->clients->client, errors);
}

TEST_P(EventTest, OverflowingEntryIsToppedUpWhenAListedClientLeaves)
{
    TARN_EVENTHANDLER_STATE* state = EventEnv::state_of(env.master);
    // Four codes of two clients each, so that four matching clients overflow every entry they
    // share.
    ASSERT_EQ(eventhandler_cache_create(state, 4, 2), TARN_S_OK);
    std::vector<TARN_EVENT_CLIENT*> c;
    for (int i = 0; i < 4; ++i) {
        c.push_back(env.open_client({{kAll, 0}}, 4));
        ASSERT_NE(c.back(), nullptr);
        EventEnv::attach(env.master, c.back());
    }
    // Another cacheable code with an entry of its own moves into the place of a removed one.
    TARN_EVENT_CLIENT* warnings = env.open_client({{0x20000000, 0}}, 4);
    ASSERT_NE(warnings, nullptr);
    // The scan runs c[3], c[2], c[1], c[0]; the entry lists the first two and is marked as
    // overflowing.
    expect_each_once(env, env.master, kCycleInfo, c, {warnings});
    EventEnv::attach(env.master, warnings);
    // This code gets the second slot. All five clients match it, so its entry overflows as well.
    expect_each_once(env, env.master, kCycleWarning, {c[3], c[2], c[1], c[0], warnings});

    struct Step {
        // Index into c of the client that detaches; it goes down by one per step, which the list
        // of remaining clients below relies on.
        int leaving;
        std::vector<int> entry; // indices into c, list order
        // 1 while a matching client is still left out of the entry. It must fall to 0 once all of
        // them are listed.
        std::uint8_t overflow;
    };
    const Step steps[] = {
        {3, {2, 1}, 1}, // c[2] moves to the front, c[1] tops up, c[0] still waits
        {2, {1, 0}, 0}, // topped up with the last one that matches
        {1, {0}, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.leaving);
        EventEnv::detach(env.master, c[step.leaving]);
        // Fetched again in each step, as the detach has just changed the cache.
        const TARN_EVENT_CACHE_ENTRY* entry = cache_entry(env.master, kCycleInfo);
        ASSERT_NE(entry, nullptr);
        std::vector<TARN_EVENT_CLIENT*> expected;
        for (int i : step.entry) {
            expected.push_back(c[i]);
        }
        EXPECT_EQ(listed(entry), expected);
        EXPECT_EQ(entry->overflow, step.overflow);
        std::vector<TARN_EVENT_CLIENT*> remaining;
        // Leaving in the order 3, 2, 1 means that those with a smaller index are still attached:
        // after c[2] has gone, c[0] and c[1] remain.
        for (int i = 0; i < step.leaving; ++i) {
            remaining.push_back(c[i]);
        }
        expect_each_once(env, env.master, kCycleInfo, remaining, {c[step.leaving], warnings});
    }
    EventEnv::detach(env.master, c[0]);
    EXPECT_EQ(cache_entry(env.master, kCycleInfo), nullptr);
    ASSERT_NE(cache_entry(env.master, kCycleWarning), nullptr);
    // The first code's entry was removed from slot 0 and the warning's moved down from slot 1. The
    // raise below checks that its client list moved along with the code.
    EXPECT_EQ(state->cache.codes[0], kCycleWarning);
    expect_each_once(env, env.master, kCycleWarning, {warnings});
}

TEST_P(EventTest, EachExecutorEnvironmentHasItsOwnCache)
{
    ASSERT_EQ(env.create_executors(), TARN_S_OK);
    TARN_EVENT_CLIENT* client = env.open_client({{kAll, 0}});
    ASSERT_NE(client, nullptr);
    // One client can be listed in several environments at once; its nodes serve the events of
    // both.
    for (TARN_ENV* e : {env.rt, env.work}) {
        EventEnv::attach(e, client);
    }
    expect_each_once(env, env.rt, kCycleInfo, {client});
    expect_each_once(env, env.work, kCycleInfo, {client});
    expect_each_once(env, env.rt, kCycleInfo, {client});
    // Two raises in this environment gave one entry, and the raise in the other environment did
    // not add to it.
    EXPECT_EQ(EventEnv::state_of(env.rt)->cache.used, 1u);
    EXPECT_EQ(EventEnv::state_of(env.work)->cache.used, 1u);
    EXPECT_NE(cache_entry(env.rt, kCycleInfo), nullptr);
    EXPECT_NE(cache_entry(env.work, kCycleInfo), nullptr);
    // Not attached in the master's or the SYNQ/SYS environment: nothing arrives there.
    expect_each_once(env, env.master, kCycleInfo, {}, {client});
    expect_each_once(env, env.sys, kCycleInfo, {}, {client});
    EXPECT_EQ(EventEnv::state_of(env.sys)->cache.used, 0u);
}

// ---------------------------------------------------------------------------------------------
// States and message texts

TEST_P(EventTest, EveryMasterAndExecutorEnvironmentHasAStateOfItsOwn)
{
    ASSERT_EQ(env.create_executors(), TARN_S_OK);
    TARN_EVENTHANDLER_STATE* master = EventEnv::state_of(env.master);
    ASSERT_NE(master, nullptr);
    // 0 marks the master's state; the executor states carry their class bits here.
    EXPECT_EQ(master->executor_class, 0u);
    EXPECT_EQ(master->platform, GetParam());
    EXPECT_EQ(master->classes_present, TARN_EXECUTOR_ALL);
    struct Expected {
        TARN_ENV* env;
        // The last row has two bits, because SYNQ and SYS share one environment and therefore one
        // state.
        TARN_EXECUTOR_MASK mask;
    };
    for (const Expected& e :
         {Expected{env.rt, TARN_EXECUTOR_RT}, Expected{env.work, TARN_EXECUTOR_WORK},
          Expected{env.sys, TARN_EXECUTOR_SYNQ | TARN_EXECUTOR_SYS}}) {
        TARN_EVENTHANDLER_STATE* state = EventEnv::state_of(e.env);
        ASSERT_NE(state, nullptr);
        EXPECT_NE(state, master);
        EXPECT_EQ(state->executor_class, e.mask);
        EXPECT_EQ(state->master_env, env.master);
        EXPECT_EQ(state->platform, GetParam());
        EXPECT_EQ(state->cache.capacity, TARN_EVENT_CACHE_DEFAULT_COUNT);
        EXPECT_EQ(state->cache.depth, TARN_EVENT_CACHE_DEFAULT_DEPTH);
    }
    // The RT state's pools are filled in advance and never grow.
    TARN_EVENTHANDLER_STATE* rt = EventEnv::state_of(env.rt);
    EXPECT_EQ(rt->client_pool->count, TARN_EVENTHANDLER_RT_POOL_SIZE);
    std::vector<TARN_EVENT_CLIENT*> clients(TARN_EVENTHANDLER_RT_POOL_SIZE);
    // Takes the pool to its last element, so that the next create shows the limit instead of
    // growing the pool.
    for (TARN_EVENT_CLIENT*& client : clients) {
        ASSERT_EQ(eventhandler_client_create(rt, nullptr, &client), TARN_S_OK);
    }
    TARN_EVENT_CLIENT* one_more = nullptr;
    EXPECT_EQ(eventhandler_client_create(rt, nullptr, &one_more), TARN_E_NO_MEMORY);
    EXPECT_EQ(rt->client_pool->count, TARN_EVENTHANDLER_RT_POOL_SIZE);
}

// The INI load as the master's section read runs it: every attached key gets its value.
struct IniSection {
    // Key and value pairs to hand out. An attached key that is missing here keeps what its storage
    // held before.
    std::vector<std::pair<std::string, std::uint32_t>> values;
    // Keys in the order in which they were attached, so the test can check both the set and the
    // order.
    std::vector<std::string> attached;

    // Has the signature of the attach service; the object comes in through the context pointer, so
    // it must live as long as the handler is registered.
    static TARN_RESULT attach(TARN_ENV*, void* context, const char* section, const char* key,
                              TARN_INI_TYPE type, void* storage, std::uint32_t size)
    {
        auto* self = static_cast<IniSection*>(context);
        EXPECT_EQ(section, nullptr);
        EXPECT_EQ(type, TARN_INI_TYPE_INT32);
        EXPECT_EQ(size, 4u);
        self->attached.emplace_back(key);
        for (const auto& [name, value] : self->values) {
            if (name == key) {
                std::memcpy(storage, &value, sizeof value);
            }
        }
        return TARN_S_OK;
    }
};

TEST_P(EventTest, MasterCacheIsMadeFromTheSettings)
{
    TARN_EVENTHANDLER_STATE* master = EventEnv::state_of(env.master);
    EXPECT_EQ(master->cache.capacity, TARN_EVENT_CACHE_DEFAULT_COUNT);
    EXPECT_EQ(master->cache.depth, TARN_EVENT_CACHE_DEFAULT_DEPTH);

    struct Case {
        std::uint32_t count;
        std::uint32_t depth;
        TARN_RESULT result;
    };
    // The good case comes first: the two refused ones then have a cache of 3 by 2 to leave alone.
    for (const Case& c : {Case{3, 2, TARN_S_OK}, Case{0, 10, TARN_E_BAD_INI_CONTENT},
                          Case{10, 0, TARN_E_BAD_INI_CONTENT}}) {
        SCOPED_TRACE(c.count * 100 + c.depth);
        IniSection ini{
            {{"eventhandler.cache.count", c.count}, {"eventhandler.cache.depth", c.depth}}, {}};
        env_implement(env.master, SVC_INI_ATTACH_VARIABLE, IniSection::attach, &ini);
        // The first broadcast only fills the variables; the cache is made from them at the second
        // one, and a bad value is reported there.
        EXPECT_EQ(service_broadcast(env.master, SVC_MASTER_EVT_READ_PARAMETERS), TARN_S_OK);
        // Removed in every round, because ini ends with the loop body and the next round registers
        // its own.
        env_undeclare_service(env.master, SVC_INI_ATTACH_VARIABLE.id);
        // The third key has no value in this section, so it is attached and keeps its setting.
        EXPECT_EQ(ini.attached,
                  (std::vector<std::string>{"eventhandler.cache.count", "eventhandler.cache.depth",
                                            "eventhandler.count.milliseconds"}));
        EXPECT_EQ(service_broadcast(env.master, SVC_MASTER_EVT_PARAMETERS_READ), c.result);
        if (c.result == TARN_S_OK) {
            EXPECT_EQ(master->cache.capacity, c.count);
            EXPECT_EQ(master->cache.depth, c.depth);
        }
    }
    // A refused setting leaves the cache that was made before.
    EXPECT_EQ(master->cache.capacity, 3u);
    // Executor environments take the master's values, and refuse a 0 as well.
    TARN_ENV* rt = nullptr;
    // The last case left a depth of 0 in the master's settings. The environment is handed out in
    // spite of the error and has to be destroyed.
    EXPECT_EQ(env.harness.create_executor(env.master, TARN_EXECUTOR_RT, &rt),
              TARN_E_BAD_INI_CONTENT);
    env.harness.destroy_executor(rt);
    master->cache_depth = 2;
    master->cache_count = 3;
    ASSERT_EQ(env.create_executors(), TARN_S_OK);
    EXPECT_EQ(EventEnv::state_of(env.rt)->cache.capacity, 3u);
    EXPECT_EQ(EventEnv::state_of(env.rt)->cache.depth, 2u);
}

TEST_P(EventTest, CacheSettingOfZeroIsRefused)
{
    TARN_EVENTHANDLER_STATE* master = EventEnv::state_of(env.master);
    EXPECT_EQ(eventhandler_cache_create(master, 0, 10), TARN_E_BAD_INI_CONTENT);
    EXPECT_EQ(eventhandler_cache_create(master, 10, 0), TARN_E_BAD_INI_CONTENT);
    // Set in the master after its own cache exists, so only the executor environment created next
    // is affected.
    master->cache_depth = 0;
    TARN_ENV* rt = nullptr;
    EXPECT_EQ(env.harness.create_executor(env.master, TARN_EXECUTOR_RT, &rt),
              TARN_E_BAD_INI_CONTENT);
    // The refused environment keeps no state, and raising there reaches nobody.
    EXPECT_EQ(EventEnv::state_of(rt), nullptr);
    EXPECT_EQ(env.raise(rt, 0x10140001), TARN_S_OK);
    env.harness.destroy_executor(rt);
}

TEST_P(EventTest, DestroyingTheMasterClosesItsClients)
{
    TARN_EVENT_CLIENT* own = env.open_client({{kAll, 0}}, 8);
    ASSERT_NE(own, nullptr);
    EventEnv::attach(env.master, own);
    env.raise(env.master, 0x10140001);
    // Lets the used node be re-armed, so that all eight are alive and stored with the client when
    // the master goes.
    env.engine.run();
    EXPECT_EQ(env.engine.queues_alive, 1);
    EXPECT_EQ(env.engine.nodes_alive, 8);
    env.harness.destroy_master(env.master);
    // The environment no longer exists, so the fixture must not keep a pointer to it.
    env.master = nullptr;
    EXPECT_EQ(env.engine.queues_alive, 0);
    EXPECT_EQ(env.engine.nodes_alive, 0);
}

// A thousand raises of one cause reach a client as one event and, once the interval is over, one
// count of the others; plain raises of the same code are not counted.
TEST_P(EventTest, CountedRaisesOfOneCodeGoOutOnceAndTheirCountOnce)
{
    // Enough nodes for everything posted before the first run, so that a low count cannot come
    // from dropped copies.
    TARN_EVENT_CLIENT* client = env.open_client({{kAll, 0}}, 256);
    ASSERT_NE(client, nullptr);
    EventEnv::attach(env.master, client);
    constexpr std::uint32_t kCode = 0x10140003;
    // p1 changes with every call, which shows that raises are grouped by code and not by their
    // parameters.
    for (std::uint32_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(service_call(env.master, SVC_EVENTHANDLER_RAISE_COUNTED, kCode, i, 0u, 0u),
                  TARN_S_OK);
    }
    EXPECT_EQ(service_call(env.master, SVC_EVENTHANDLER_RAISE_COUNTED, 0u, 0u, 0u, 0u),
              TARN_E_INVALID_ARGUMENTS);
    // The loop takes far less than the interval of 1 s; a machine that stalls it past the
    // interval raises one more and counts the rest, as checked below.
    const std::size_t raised = env.engine.posted_for(client);
    EXPECT_GE(raised, 1u);
    EXPECT_LE(raised, 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Plain raises of a code that is being counted go out one by one and do not enter the
        // count.
        env.raise(env.master, kCode, i);
    }
    EXPECT_EQ(env.engine.posted_for(client), raised + 3);
    env.engine.run();

    // Past the interval, any raise of the environment brings the count first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    env.raise(env.master, 0x40140001);
    std::vector<TARN_EVENT> delivered;
    // Read before the run, while the nodes are still posted. The cast relies on the event lying at
    // the start of what the node's argument points to.
    for (const TARN_TASK_NODE* node : env.engine.posted) {
        delivered.push_back(*reinterpret_cast<const TARN_EVENT*>(node->argument));
    }
    env.engine.run();
    std::uint32_t counted = 0;
    for (const TARN_EVENT& e : delivered) {
        // The master's event 0x00030020 with severity 0x1 taken from the counted code 0x10140003.
        if (e.code == 0x10030020) {
            EXPECT_EQ(e.p1, kCode);
            EXPECT_GE(e.p3, 1000u);
            counted += e.p2;
        }
    }
    // With the loop inside one interval, 1 event was raised and the count event carries 999.
    EXPECT_EQ(counted + raised, 1000u);
    ASSERT_FALSE(delivered.empty());
    // The raise that brought out the count comes after it, so a client sees the count of the past
    // interval before newer events.
    EXPECT_EQ(delivered.back().code, 0x40140001u);
}

TEST_P(EventTest, UnknownCodeHasNoText)
{
    for (TARN_ENV* e : {env.harness.root, env.master}) {
        EXPECT_EQ(env_service_state(e, SVC_EVENTHANDLER_FORMAT_MESSAGE.id), 1);
        // Module number 0x077, for which no text is expected.
        const TARN_EVENT event{0x10770001, 1, 2, 3};
        char buffer[64] = "untouched";
        std::uint32_t length = 0;
        EXPECT_EQ(service_call_or_chain(e, SVC_EVENTHANDLER_FORMAT_MESSAGE, &event, buffer,
                                        std::uint32_t{sizeof buffer}, &length),
                  TARN_S_OK);
        // The chain returns success even when nobody knows the code, so a caller has to go by the
        // length.
        EXPECT_EQ(length, 0u);
        EXPECT_STREQ(buffer, "untouched");
    }
}

} // namespace
