/*
 * Exercises environments through their public calls and, where layout matters, through their slot
 * groups: declaring services, ordering and removing handlers, the calling forms, the memory
 * services and teardown. The fixture sets up a pool and one root environment per test, then
 * destroys the environment and checks that the pool is one free block again before releasing it.
 * Handlers get a Probe as context and append tag and argument to a log, from which a test reads
 * who ran and in what order. Memory effects are checked by comparing bytes in use, in the pool and
 * in the environment's heap, before and after a step.
 */
#include "core/env/env.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// Has to match the size that SetUp gives the pool: 64 bytes << 19 is 0x2000000.
constexpr std::uint32_t kPoolOrder = 19; // 32 MiB

// Both ids lie in module 0x6A with numbers below 0x20, so they share one group of slots; the slot
// group test relies on that.
inline constexpr Service<0x6A0001, int> SVC_TEST_EVENT{};
inline constexpr Service<0x6A0002, int> SVC_TEST_OTHER{};

// One id, two descriptors: a status service whose arguments differ between the master
// environment and an executor environment.
inline constexpr Service<0x6A0003, std::uint32_t*> SVC_TEST_STATUS_GET_MASTER{};
inline constexpr Service<0x6A0003, std::uint32_t, std::uint32_t*> SVC_TEST_STATUS_GET_SYS{};
inline constexpr TaskService<0x6A0004> SVC_TEST_TASK{};

// Holds when the free lists show one block of the full pool size and nothing in the other orders.
// A block still in use would have split the pool and left smaller free blocks or none. It fits a
// pool of kPoolOrder and no other size.
bool pool_is_whole()
{
    const TARN_HEAP* pool = memory_pool_get_heap();
    for (std::uint32_t order = 0; order < TARN_HEAP_ORDER_COUNT; ++order) {
        if (memory_heap_count_free(pool, order) != (order == kPoolOrder ? 1u : 0u)) {
            return false;
        }
    }
    return true;
}

// A handler's context: what it answers and where it writes that it ran.
struct Probe {
    int tag;
    TARN_RESULT result;
    // Not owned; the log has to outlive every call that can reach this probe.
    std::vector<int>* log;
    TARN_ENV* seen_env = nullptr;
    bool remove_self = false;
};

TARN_RESULT probe_handler(TARN_ENV* env, void* context, int argument)
{
    auto* probe = static_cast<Probe*>(context);
    // Tag 1 with argument 4 is logged as 1004. Arguments must stay below 1000, or tags() would
    // read the wrong tag back.
    probe->log->push_back(probe->tag * 1000 + argument);
    probe->seen_env = env;
    // Removes the handler while the caller is still walking the chain it belongs to. The probe
    // itself stays alive, so its result can still be returned afterwards.
    if (probe->remove_self) {
        EXPECT_EQ(env_unregister_handler(env, SVC_TEST_EVENT, &probe_handler, context), TARN_S_OK);
    }
    return probe->result;
}

// The tests pass this to calls that must fail, so its 0x55 should not turn up as a result.
TARN_RESULT other_handler(TARN_ENV*, void*, int)
{
    return 0x55;
}

// What the first declaration in a group of slots takes from the pool when the environment's
// newest block of groups is used up: a block for the next groups.
const std::uint64_t kGroupBlockBytes =
    std::uint64_t{64} << memory_size_to_order(sizeof(TARN_ENV_GROUP_BLOCK) + TARN_HEAP_HEADER_SIZE);
// Read from the array in the type, so the expected numbers follow a change of the block's layout.
constexpr std::uint64_t kGroupsPerBlock = std::size(TARN_ENV_GROUP_BLOCK{}.groups);

// Blocks that an environment holds with that many groups.
constexpr std::uint64_t blocks_for(std::uint64_t groups)
{
    // Division rounded up: one group up to kGroupsPerBlock groups need one block, and one group
    // more needs a second.
    return (groups + kGroupsPerBlock - 1) / kGroupsPerBlock;
}

// Group blocks are taken from the pool and not from an environment's heap, so they show here and
// leave heap_bytes() unchanged. Tests compare both to tell where memory went.
std::uint64_t pool_bytes()
{
    TARN_MEMORY_STATS stats{};
    memory_pool_get_stats(&stats);
    return stats.bytes_in_use;
}

std::uint64_t heap_bytes(TARN_ENV* env)
{
    TARN_HEAP* heap = nullptr;
    env_get_heap(env, &heap);
    TARN_MEMORY_STATS stats{};
    memory_heap_get_stats(heap, &stats);
    return stats.bytes_in_use;
}

class EnvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pool comes first because env_create takes its memory from it.
        ASSERT_EQ(memory_pool_init(0x2000000), TARN_S_OK);
        ASSERT_EQ(env_create(nullptr, &env_), TARN_S_OK);
    }
    void TearDown() override
    {
        // The order matters: the pool can be whole only once the environment has given its memory
        // back, and its free lists must be read before the release. The check is an EXPECT so that
        // a failure still reaches the release and the next test starts afresh.
        env_destroy(env_);
        EXPECT_TRUE(pool_is_whole());
        memory_pool_release();
    }

    // Registers one probe per priority on SVC_TEST_EVENT, tags 0, 1, 2, ... in that order.
    void register_probes(const std::vector<std::uint8_t>& priorities,
                         const std::vector<TARN_RESULT>& results = {})
    {
        ASSERT_EQ(env_declare_service(env_, SVC_TEST_EVENT.id), TARN_S_OK);
        probes_.reserve(priorities.size());
        // All probes are stored before the first one is registered, because the chain keeps their
        // addresses and a growing vector would move them. Probes without an entry in `results`
        // answer 0.
        for (std::size_t i = 0; i < priorities.size(); ++i) {
            probes_.push_back(
                Probe{static_cast<int>(i), i < results.size() ? results[i] : 0, &log_});
        }
        for (std::size_t i = 0; i < priorities.size(); ++i) {
            ASSERT_EQ(env_register_handler(env_, SVC_TEST_EVENT, &probe_handler, &probes_[i],
                                           priorities[i]),
                      TARN_S_OK);
        }
    }
    // Undoes the log's encoding by integer division: 1007 gives tag 1.
    std::vector<int> tags() const
    {
        std::vector<int> tags;
        for (int entry : log_) {
            tags.push_back(entry / 1000);
        }
        return tags;
    }

    TARN_ENV* env_ = nullptr;
    // The registered contexts point into this vector, so the tests that reuse it undeclare the
    // service before they clear it.
    std::vector<Probe> probes_;
    std::vector<int> log_;
};

TEST_F(EnvTest, ChainOrderFollowsPriorityThenRegistration)
{
    struct Case {
        std::vector<std::uint8_t> priorities;
        std::vector<int> order;
    };
    // In the first case 192 (tag 1) leads, the two handlers at 127 follow in the order they were
    // registered (0, then 2), and 62 (tag 3) comes last. The last case has the same tie at 128,
    // between tags 2 and 4.
    const Case cases[] = {
        {{127, 192, 127, 62}, {1, 0, 2, 3}},
        {{100, 200}, {1, 0}},
        {{62, 62, 62}, {0, 1, 2}},
        {{1, 255, 128, 127, 128}, {1, 2, 4, 3, 0}},
    };
    for (const Case& c : cases) {
        probes_.clear();
        log_.clear();
        register_probes(c.priorities);
        EXPECT_EQ(service_broadcast(env_, SVC_TEST_EVENT, 7), TARN_S_OK);
        EXPECT_EQ(tags(), c.order);
        // The slot itself holds the highest-priority handler.
        const TARN_SERVICE_SLOT& head = env_->slots[env_slot_number(SVC_TEST_EVENT.id)];
        EXPECT_EQ(head.context, &probes_[static_cast<std::size_t>(c.order[0])]);
        // Done with the handlers still registered. Without it the next round's declaration would
        // be refused as a duplicate.
        EXPECT_EQ(env_undeclare_service(env_, SVC_TEST_EVENT.id), TARN_S_OK);
    }
}

TEST_F(EnvTest, RegistrationErrors)
{
    Probe probe{0, 0, &log_};
    const TARN_SERVICE_HANDLER generic = env_generic_handler(SVC_TEST_EVENT, &probe_handler);
    // Both ids are one past the range, first in the module part and then in the service number;
    // 0x7F007F is the highest that can be declared. The code is the same as for a pool that has
    // run out.
    EXPECT_EQ(env_declare_service(env_, 0x800000), TARN_E_NO_MEMORY);
    EXPECT_EQ(env_declare_service(env_, 0x30080), TARN_E_NO_MEMORY);
    EXPECT_EQ(env_register_handler(env_, SVC_TEST_EVENT, &probe_handler, &probe, 127),
              TARN_E_MODULE_INIT); // not declared
    ASSERT_EQ(env_declare_service(env_, SVC_TEST_EVENT.id), TARN_S_OK);
    EXPECT_EQ(env_declare_service(env_, SVC_TEST_EVENT.id), 0x8041u);
    EXPECT_EQ(env_register_handler(nullptr, SVC_TEST_EVENT.id, generic, &probe, 127),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(env_register_handler(env_, SVC_TEST_EVENT.id, nullptr, &probe, 127),
              TARN_E_INVALID_ARGUMENTS);
    // Id 0 is refused as an argument before any look at a slot: an undeclared service would have
    // answered TARN_E_MODULE_INIT, as above. Declaring id 0 does work, as the slot group test
    // shows.
    EXPECT_EQ(env_register_handler(env_, 0, generic, &probe, 127), TARN_E_INVALID_ARGUMENTS);

    EXPECT_EQ(env_register_handler(env_, SVC_TEST_EVENT, &probe_handler, &probe, 127), TARN_S_OK);
    // The same function and context may stand in a chain twice if the priorities differ. The
    // repeat at 127 below is what counts as a duplicate.
    EXPECT_EQ(env_register_handler(env_, SVC_TEST_EVENT, &probe_handler, &probe, 95), TARN_S_OK);
    const std::uint64_t bytes = heap_bytes(env_);
    EXPECT_EQ(env_register_handler(env_, SVC_TEST_EVENT, &probe_handler, &probe, 127), 0x8041u);
    EXPECT_EQ(heap_bytes(env_), bytes); // a failed registration keeps nothing
    EXPECT_EQ(service_broadcast(env_, SVC_TEST_EVENT, 1), TARN_S_OK);
    // One run for 127 and one for 95; the refused third registration did not enter the chain.
    EXPECT_EQ(log_.size(), 2u);

    // The function matches but the context does not, so there is nothing to remove: a handler is
    // identified by both. A service that was not declared gives the same code.
    Probe stranger{9, 0, &log_};
    EXPECT_EQ(env_unregister_handler(env_, SVC_TEST_EVENT, &probe_handler, &stranger),
              TARN_E_BAD_OBJECT);
    EXPECT_EQ(env_unregister_handler(env_, SVC_TEST_OTHER, &other_handler, nullptr),
              TARN_E_BAD_OBJECT);
    EXPECT_EQ(env_undeclare_service(env_, SVC_TEST_OTHER.id), TARN_E_INVALID_ARGUMENTS);
}

TEST_F(EnvTest, BroadcastRunsEveryHandlerAndReturnsFirstError)
{
    struct Case {
        std::vector<TARN_RESULT> results;
        TARN_RESULT expected;
    };
    // Codes with bit 0x8000 are errors. Of 0, 0x8002, 0x8047 the first error is kept; 5, 0x8001, 3
    // shows that a later success does not replace it. Without an error, 0, 1, 2 answers 2, the
    // last result, and not the combined 3.
    const Case cases[] = {
        {{0, 0x8002, 0x8047}, 0x8002}, {{0, 1, 2}, 2}, {{0x8003}, 0x8003}, {{5, 0x8001, 3}, 0x8001},
        {{0x8010, 0x8020, 0}, 0x8010},
    };
    for (const Case& c : cases) {
        probes_.clear();
        log_.clear();
        // Equal priorities make the chain run in registration order, so `results` lists the
        // answers in the order of the calls. The parentheses matter: braces would build a list
        // holding the size and 127.
        register_probes(std::vector<std::uint8_t>(c.results.size(), 127), c.results);
        EXPECT_EQ(service_broadcast(env_, SVC_TEST_EVENT, 3), c.expected);
        // Handlers behind the failing one have run as well.
        EXPECT_EQ(log_.size(), c.results.size());
        EXPECT_EQ(env_undeclare_service(env_, SVC_TEST_EVENT.id), TARN_S_OK);
    }
}

TEST_F(EnvTest, HandlerRemovingItselfDuringBroadcast)
{
    const std::uint64_t bytes = heap_bytes(env_);
    // The three rounds remove the head, which lives in the slot itself, then a middle node, then
    // the last node. Each takes a different path through the removal.
    for (std::size_t remover = 0; remover < 3; ++remover) {
        probes_.clear();
        log_.clear();
        register_probes({192, 127, 62});
        // Set after registration: the handler reads the flag through its context when it is
        // called.
        probes_[remover].remove_self = true;
        EXPECT_EQ(service_broadcast(env_, SVC_TEST_EVENT, 0), TARN_S_OK);
        // The removal must not cut the running broadcast short or make it skip or repeat a
        // handler, although the node or slot it stands on is changing.
        EXPECT_EQ(tags(), (std::vector<int>{0, 1, 2})) << remover;
        log_.clear();
        EXPECT_EQ(service_broadcast(env_, SVC_TEST_EVENT, 0), TARN_S_OK);
        EXPECT_EQ(log_.size(), 2u) << remover;
        for (int tag : tags()) {
            EXPECT_NE(tag, static_cast<int>(remover));
        }
        // Undeclaring frees the chain and the node parked by a head removal.
        EXPECT_EQ(env_undeclare_service(env_, SVC_TEST_EVENT.id), TARN_S_OK);
        EXPECT_EQ(heap_bytes(env_), bytes) << remover;
    }
}

TEST_F(EnvTest, RemovingEveryHeadInTurn)
{
    // The first handler occupies the slot and takes no heap memory; the other two take a node of
    // 64 bytes each. The sums in the loop count from here.
    const std::uint64_t bytes = heap_bytes(env_);
    register_probes({127, 127, 127});
    for (std::size_t i = 0; i < 3; ++i) {
        // Priorities are equal and removal follows registration order, so probes_[i] is the head
        // each time.
        EXPECT_EQ(env_unregister_handler(env_, SVC_TEST_EVENT, &probe_handler, &probes_[i]),
                  TARN_S_OK);
        log_.clear();
        EXPECT_EQ(service_broadcast(env_, SVC_TEST_EVENT, 0), TARN_S_OK);
        // Removing the first head leaves 2 handlers and 128 bytes of nodes, the second 1 and 64,
        // the third none of either.
        EXPECT_EQ(log_.size(), 2 - i);
        // Nodes left: the chain's extra node and the parked one, then only the parked one, then
        // none (the last head had no successor to park).
        EXPECT_EQ(heap_bytes(env_), bytes + 64 * (2 - i)) << i;
    }
    std::uint8_t is_free = 0;
    env_service_is_free(env_, SVC_TEST_EVENT.id, &is_free);
    // The slot is free but still declared, which is why the broadcast in the last round succeeded
    // and why undeclaring below still does.
    EXPECT_EQ(is_free, 1);
    EXPECT_EQ(env_unregister_handler(env_, SVC_TEST_EVENT, &probe_handler, &probes_[0]),
              TARN_E_BAD_OBJECT);
    EXPECT_EQ(env_undeclare_service(env_, SVC_TEST_EVENT.id), TARN_S_OK);
}

TEST_F(EnvTest, EmptySlotsInEveryCallingForm)
{
    // Undeclared: everything answers 0x8004.
    EXPECT_EQ(service_call(env_, SVC_TEST_EVENT, 0), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(service_broadcast(env_, SVC_TEST_EVENT, 0), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(service_call_upward(env_, SVC_TEST_EVENT, 0), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(service_call_or_chain(env_, SVC_TEST_EVENT, 0), TARN_E_NOT_IMPLEMENTED);
    // Declared without handler: only the event forms succeed.
    ASSERT_EQ(env_declare_service(env_, SVC_TEST_EVENT.id), TARN_S_OK);
    EXPECT_EQ(service_call(env_, SVC_TEST_EVENT, 0), TARN_E_NOT_IMPLEMENTED);
    // A broadcast thus tells a missing declaration from a missing handler; an ordinary call gives
    // the same code for both.
    EXPECT_EQ(service_broadcast(env_, SVC_TEST_EVENT, 0), TARN_S_OK);
    EXPECT_EQ(service_call_upward(env_, SVC_TEST_EVENT, 0), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(service_call_or_chain(env_, SVC_TEST_EVENT, 0), TARN_S_OK);
}

TEST_F(EnvTest, OrdinaryCallRunsOnlyTheHead)
{
    register_probes({127, 192}, {0x11, 0x22});
    EXPECT_EQ(service_call(env_, SVC_TEST_EVENT, 4), 0x22u);
    // The handler at 192 leads although it was registered second. Its tag 1 and argument 4 give
    // 1004, and tag 0 leaves no entry.
    EXPECT_EQ(log_, (std::vector<int>{1004}));
}

TEST_F(EnvTest, OrChainCombinesUntilAnError)
{
    struct Case {
        std::vector<TARN_RESULT> results;
        TARN_RESULT expected;
        std::size_t ran;
    };
    // Results are combined with OR: 1, 2, 4 give 7. In the second case 1 | 0x8002 is 0x8003 and
    // the walk stops, so the 4 is missing. The caller may therefore see an error code that no
    // handler returned.
    const Case cases[] = {
        {{1, 2, 4}, 7, 3},
        {{1, 0x8002, 4}, 0x8003, 2},
        {{0x8001, 2}, 0x8001, 1},
        {{0, 0, 0}, 0, 3},
    };
    for (const Case& c : cases) {
        probes_.clear();
        log_.clear();
        register_probes(std::vector<std::uint8_t>(c.results.size(), 127), c.results);
        EXPECT_EQ(service_call_or_chain(env_, SVC_TEST_EVENT, 0), c.expected);
        EXPECT_EQ(log_.size(), c.ran);
        EXPECT_EQ(env_undeclare_service(env_, SVC_TEST_EVENT.id), TARN_S_OK);
    }
}

TEST_F(EnvTest, UpwardCallTakesNearestDeclaringEnvironment)
{
    TARN_ENV* master = nullptr;
    TARN_ENV* executor = nullptr;
    ASSERT_EQ(env_create(env_, &master), TARN_S_OK);
    // The parents now run from executor over master to env_.
    ASSERT_EQ(env_create(master, &executor), TARN_S_OK);
    TARN_ENV* parent = nullptr;
    env_get_parent(executor, &parent);
    EXPECT_EQ(parent, master);

    register_probes({127}, {0x33}); // declared in the root only
    // The search passes master, where the service is not declared, and ends at the root.
    EXPECT_EQ(service_call_upward(executor, SVC_TEST_EVENT, 5), 0x33u);
    EXPECT_EQ(probes_[0].seen_env, executor); // the calling environment, not the root
    // An ordinary call stays in the environment it is given and does not look at parents.
    EXPECT_EQ(service_call(executor, SVC_TEST_EVENT, 5), TARN_E_NOT_IMPLEMENTED);

    ASSERT_EQ(env_declare_service(master, SVC_TEST_EVENT.id), TARN_S_OK);
    // A declaration alone ends the search, even without a handler: the root's handler is hidden
    // and the call fails instead of climbing on.
    EXPECT_EQ(service_call_upward(executor, SVC_TEST_EVENT, 5), TARN_E_NOT_IMPLEMENTED);
    Probe nearer{7, 0x44, &log_};
    ASSERT_EQ(env_register_handler(master, SVC_TEST_EVENT, &probe_handler, &nearer, 127),
              TARN_S_OK);
    EXPECT_EQ(service_call_upward(executor, SVC_TEST_EVENT, 5), 0x44u);
    EXPECT_EQ(nearer.seen_env, executor);
    // The search goes upwards from the caller, so a call on the root does not see master's
    // handler.
    EXPECT_EQ(service_call_upward(env_, SVC_TEST_EVENT, 5), 0x33u);

    // Children go before their parents. This also ends the registration of `nearer`, a local of
    // this test, before it goes out of scope.
    env_destroy(executor);
    env_destroy(master);
}

// A handler of another service's shape cannot be registered or called under a descriptor.
template <typename Descriptor, typename Handler>
concept Registrable = requires(TARN_ENV* env, Descriptor descriptor, Handler handler)
{
    // Nothing runs here; the concept holds if the call would compile. A mismatch has to be
    // rejected in the function's signature, since an error inside its body would stop the build
    // instead of giving false.
    env_register_handler(env, descriptor, handler, nullptr, std::uint8_t{127});
};
template <typename Descriptor, typename... Args>
concept Callable = requires(TARN_ENV* env, Descriptor descriptor, Args... args)
{
    service_call(env, descriptor, args...);
};

TARN_RESULT status_get_master(TARN_ENV*, void*, std::uint32_t* status)
{
    *status = 0x100;
    return TARN_S_OK;
}

TARN_RESULT status_get_sys(TARN_ENV*, void*, std::uint32_t mask, std::uint32_t* status)
{
    *status = 0x200 | mask;
    return TARN_S_OK;
}

// The id alone cannot tell the two services apart; the argument types in the descriptors do.
static_assert(SVC_TEST_STATUS_GET_MASTER.id == SVC_TEST_STATUS_GET_SYS.id);
static_assert(Registrable<decltype(SVC_TEST_STATUS_GET_MASTER), decltype(&status_get_master)>);
static_assert(!Registrable<decltype(SVC_TEST_STATUS_GET_MASTER), decltype(&status_get_sys)>);
static_assert(!Registrable<decltype(SVC_TEST_STATUS_GET_SYS), decltype(&status_get_master)>);
static_assert(Callable<decltype(SVC_TEST_STATUS_GET_SYS), std::uint32_t, std::uint32_t*>);
static_assert(!Callable<decltype(SVC_TEST_STATUS_GET_SYS), std::uint32_t*>);
// A pointer does not convert to the int that the descriptor asks for.
static_assert(!Callable<decltype(SVC_TEST_EVENT), const char*>);

TEST_F(EnvTest, OneIdWithDescriptorsPerEnvironmentKind)
{
    TARN_ENV* sys = nullptr;
    ASSERT_EQ(env_create(env_, &sys), TARN_S_OK);
    // env_implement declares the service and registers the handler in one step. Each environment
    // has slots of its own, so one id can hold a one-argument handler here and a two-argument one
    // in `sys`; a call must use the descriptor that fits its environment.
    ASSERT_EQ(env_implement(env_, SVC_TEST_STATUS_GET_MASTER, &status_get_master, nullptr),
              TARN_S_OK);
    ASSERT_EQ(env_implement(sys, SVC_TEST_STATUS_GET_SYS, &status_get_sys, nullptr), TARN_S_OK);
    std::uint32_t status = 0;
    EXPECT_EQ(service_call(env_, SVC_TEST_STATUS_GET_MASTER, &status), TARN_S_OK);
    EXPECT_EQ(status, 0x100u);
    EXPECT_EQ(service_call(sys, SVC_TEST_STATUS_GET_SYS, 0x8u, &status), TARN_S_OK);
    // 0x200 from the handler joined with the mask 0x8.
    EXPECT_EQ(status, 0x208u);
    env_destroy(sys);
}

TARN_RESULT task_handler(TARN_RESULT previous, TARN_ENV*, void* context, std::uintptr_t argument)
{
    *static_cast<std::uintptr_t*>(context) = argument;
    return previous | 1;
}

TEST_F(EnvTest, TaskServicesTakeThePreviousResultFirst)
{
    std::uintptr_t seen = 0;
    ASSERT_EQ(env_implement(env_, SVC_TEST_TASK, &task_handler, &seen), TARN_S_OK);
    // The handler runs although the previous result is an error, and its return value becomes the
    // answer: 0x8002 | 1 is 0x8003.
    EXPECT_EQ(service_call_task(env_, SVC_TEST_TASK.id, 0x8002, 42), 0x8003u);
    EXPECT_EQ(seen, 42u);
    EXPECT_EQ(service_call_task(env_, SVC_TEST_OTHER.id, 0, 0), TARN_E_NOT_IMPLEMENTED);
}

TEST_F(EnvTest, MemoryServicesWorkOnTheEnvironmentHeap)
{
    std::uint8_t declared = 0;
    env_service_is_declared(env_, SVC_MEMORY_ALLOC.id, &declared);
    EXPECT_EQ(declared, 1);
    const std::uint64_t bytes = heap_bytes(env_);
    void* block = nullptr;
    EXPECT_EQ(service_call(env_, SVC_MEMORY_ALLOC, 100, &block), TARN_S_OK);
    ASSERT_NE(block, nullptr);
    // The heap counts the whole block and not the 100 bytes asked for: with the header they take
    // 256 bytes.
    EXPECT_EQ(heap_bytes(env_), bytes + 256);
    std::memset(block, 0x3C, 100);
    EXPECT_EQ(service_call(env_, SVC_MEMORY_REALLOC, 5000, &block), TARN_S_OK);
    ASSERT_NE(block, nullptr);
    // Index 99 is the last byte written before the resize, so the contents moved along with the
    // block.
    EXPECT_EQ(static_cast<unsigned char*>(block)[99], 0x3C);
    void* kept = block; // a failed reallocation writes null and keeps the old block
    // No pool of 32 MiB can supply 2^40 bytes. The result is still TARN_S_OK, so a caller has to
    // look at the pointer. The shift needs std::size_t, as an int is too narrow for it.
    EXPECT_EQ(service_call(env_, SVC_MEMORY_REALLOC, std::size_t{1} << 40, &block), TARN_S_OK);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(kept)[99], 0x3C);
    EXPECT_EQ(service_call(env_, SVC_MEMORY_FREE, kept), TARN_S_OK);
    // A request for 0 bytes also gives null with TARN_S_OK, and the final count shows that it
    // takes nothing.
    EXPECT_EQ(service_call(env_, SVC_MEMORY_ALLOC, 0, &block), TARN_S_OK);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(heap_bytes(env_), bytes);
}

TEST_F(EnvTest, Accessors)
{
    TARN_HEAP* heap = nullptr;
    env_get_heap(env_, &heap);
    EXPECT_EQ(heap, env_->heap);
    EXPECT_EQ(env_->self, env_);
    EXPECT_EQ(env_->message_queue, 0u);
    void* object = &heap;
    env_set_user_object(env_, object);
    void* read = nullptr;
    env_get_user_object(env_, &read);
    EXPECT_EQ(read, object);
    // Starts as a non-null value so that the null below must have been written by the call.
    TARN_ENV* parent = env_;
    env_get_parent(env_, &parent);
    EXPECT_EQ(parent, nullptr);
    std::uint8_t flag = 0;
    env_service_is_free(env_, SVC_MEMORY_FREE.id, &flag);
    EXPECT_EQ(flag, 0);
    env_service_is_declared(env_, SVC_TEST_EVENT.id, &flag);
    EXPECT_EQ(flag, 0);
}

TEST_F(EnvTest, DestroyWithHandlersLeftGivesEverythingBack)
{
    TARN_ENV* child = nullptr;
    ASSERT_EQ(env_create(env_, &child), TARN_S_OK);
    std::vector<Probe> probes(50, Probe{0, 0, &log_});
    for (std::uint32_t service = 0; service < 20; ++service) {
        // Service 3 gets id 0x430003. Each service lies in a module of its own, so the child takes
        // 20 groups of slots besides the one for memory.
        const TARN_SERVICE_ID id = (0x40u + service) << 16 | service;
        ASSERT_EQ(env_declare_service(child, id), TARN_S_OK);
        for (Probe& probe : probes) {
            // The generic form registers the int handler under ids that have no descriptor. The
            // handlers are not called here; the test is about their nodes.
            ASSERT_EQ(env_register_handler(child, id,
                                           env_generic_handler(SVC_TEST_EVENT, &probe_handler),
                                           &probe, static_cast<std::uint8_t>(service * 7)),
                      TARN_S_OK);
        }
    }
    void* block = nullptr;
    service_call(child, SVC_MEMORY_ALLOC, 3000000, &block);
    EXPECT_NE(block, nullptr);
    // Goes with 1000 handlers registered and a large block allocated. TearDown then finds out
    // whether anything was left behind.
    env_destroy(child);
}

// Each group of 32 slots comes with the first declaration in it; until then it reads the group
// shared by every environment, and an id out of range takes nothing. The groups come several to a
// block of the pool, the first of them with the memory services' group.
TEST_F(EnvTest, SlotGroupsComeWithTheFirstDeclaration)
{
    // A second root, used to show that the shared group is the same one for unrelated environments
    // and that a declaration in env_ does not affect it.
    TARN_ENV* other = nullptr;
    ASSERT_EQ(env_create(nullptr, &other), TARN_S_OK);
    const TARN_ENV_SLOT_GROUP* shared = env_->slots.groups[env_slot_group(0x6A0000)].load();
    for (const TARN_SERVICE_ID id : {0x000000u, 0x6A0000u, 0x6A0020u, 0x7F007Fu}) {
        EXPECT_EQ(env_->slots.groups[env_slot_group(id)].load(), shared) << std::hex << id;
        EXPECT_EQ(other->slots.groups[env_slot_group(id)].load(), shared) << std::hex << id;
    }
    // Creating declared the memory services, so their group has a block of its own.
    EXPECT_NE(env_->slots.groups[env_slot_group(SVC_MEMORY_ALLOC.id)].load(), shared);

    struct Step {
        TARN_SERVICE_ID id;
        TARN_RESULT result;
        std::uint64_t groups; // groups taken since the start
    };
    // The steps build on each other, so their order counts. Numbers 0x00 to 0x1F of a module form
    // one group and 0x20 starts the next; a duplicate or an id out of range leaves the count as it
    // was.
    const Step steps[] = {
        {SVC_TEST_EVENT.id, TARN_S_OK, 1}, // the test module's first declaration
        {SVC_TEST_OTHER.id, TARN_S_OK, 1}, // the same group again: nothing more
        {SVC_TEST_EVENT.id, 0x8041u, 1},   {0x6A001F, TARN_S_OK, 1}, // the group's last slot
        {0x6A0020, TARN_S_OK, 2},                                    // the module's second group
        {0x7F007F, TARN_S_OK, 3},                                    // the last slot of all
        {0x000000, TARN_S_OK, 4},                                    // the first slot of all
        {0x800000, TARN_E_NO_MEMORY, 4},   {0x510080, TARN_E_NO_MEMORY, 4},
    };
    const std::uint64_t pool = pool_bytes();
    const std::uint64_t heap = heap_bytes(env_);
    // The 1 is the memory services' group, already taken before the baseline. If a block held four
    // groups, three more would still fit into the first block and cost nothing, while the fourth
    // would add one kGroupBlockBytes.
    const auto pool_with = [pool](std::uint64_t groups) {
        return pool + (blocks_for(1 + groups) - blocks_for(1)) * kGroupBlockBytes;
    };
    for (const Step& step : steps) {
        EXPECT_EQ(env_declare_service(env_, step.id), step.result) << std::hex << step.id;
        EXPECT_EQ(pool_bytes(), pool_with(step.groups)) << std::hex << step.id;
        EXPECT_EQ(heap_bytes(env_), heap) << std::hex << step.id; // groups stay out of the heap
    }
    const TARN_ENV_SLOT_GROUP* own = env_->slots.groups[env_slot_group(SVC_TEST_EVENT.id)].load();
    EXPECT_NE(own, shared);
    EXPECT_EQ(env_->slots.groups[env_slot_group(0x6A001F)].load(), own);
    EXPECT_NE(env_->slots.groups[env_slot_group(0x6A0020)].load(), own);
    EXPECT_EQ(other->slots.groups[env_slot_group(SVC_TEST_EVENT.id)].load(), shared);
    // The refused id 0x510080 did not take a group for its module either.
    EXPECT_EQ(env_->slots.groups[env_slot_group(0x510000)].load(), shared);

    // Undeclaring keeps the groups (a call on another thread may still read one), and declaring
    // again reuses them.
    for (const TARN_SERVICE_ID id :
         {SVC_TEST_EVENT.id, SVC_TEST_OTHER.id, 0x6A001Fu, 0x6A0020u, 0x7F007Fu, 0x000000u}) {
        EXPECT_EQ(env_undeclare_service(env_, id), TARN_S_OK) << std::hex << id;
    }
    EXPECT_EQ(env_->slots.groups[env_slot_group(SVC_TEST_EVENT.id)].load(), own);
    EXPECT_EQ(pool_bytes(), pool_with(4));
    ASSERT_EQ(env_declare_service(env_, SVC_TEST_OTHER.id), TARN_S_OK);
    EXPECT_EQ(env_->slots.groups[env_slot_group(SVC_TEST_EVENT.id)].load(), own);
    EXPECT_EQ(pool_bytes(), pool_with(4));
    // Groups that share a block lie apart in it.
    std::vector<std::uintptr_t> starts;
    for (const TARN_SERVICE_ID id :
         {SVC_MEMORY_ALLOC.id, SVC_TEST_EVENT.id, 0x6A0020u, 0x7F007Fu, 0x000000u}) {
        // Converted to integers because the groups may lie in different blocks, and the built-in
        // order of pointers into separate blocks is unspecified.
        starts.push_back(
            reinterpret_cast<std::uintptr_t>(env_->slots.groups[env_slot_group(id)].load()));
    }
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 1; i < starts.size(); ++i) {
        // After sorting it is enough to compare neighbours: a gap of at least one group rules out
        // both overlap and the same group handed out twice.
        EXPECT_GE(starts[i] - starts[i - 1], sizeof(TARN_ENV_SLOT_GROUP));
    }
    env_destroy(other);
}

TEST_F(EnvTest, DeclaringWithoutMemoryForTheGroupChangesNothing)
{
    ASSERT_EQ(env_declare_service(env_, 0x510001), TARN_S_OK); // a group that has its block
    // The environment's block of groups is used up, and every block of the pool of a group
    // block's size or larger is taken.
    for (TARN_SERVICE_ID id = 0x530000; blocks_for(env_->group_blocks->used + 1) == 1;
         id += 0x10000) {
        // Every round opens a module not used before and so takes one more group. The loop ends
        // when the newest block has no room for another, so the next new group needs memory.
        ASSERT_EQ(env_declare_service(env_, id), TARN_S_OK);
    }
    std::vector<void*> filler;
    for (void* block = memory_alloc(sizeof(TARN_ENV_GROUP_BLOCK)); block != nullptr;
         block = memory_alloc(sizeof(TARN_ENV_GROUP_BLOCK))) {
        // Smaller free blocks may remain in the pool, but none that could hold a block of groups.
        filler.push_back(block);
    }
    ASSERT_FALSE(filler.empty());
    const std::uint64_t pool = pool_bytes();
    const std::uint64_t heap = heap_bytes(env_);
    // The loop above starts at module 0x53, so 0x52 has no declaration and its entry still points
    // to the shared group.
    const TARN_ENV_SLOT_GROUP* shared = env_->slots.groups[env_slot_group(0x520000)].load();

    EXPECT_EQ(env_declare_service(env_, SVC_TEST_EVENT.id), TARN_E_NO_MEMORY);
    EXPECT_EQ(pool_bytes(), pool);
    EXPECT_EQ(heap_bytes(env_), heap);
    EXPECT_EQ(env_->slots.groups[env_slot_group(SVC_TEST_EVENT.id)].load(), shared);
    // Starts at 1 so that the 0 must come from the call.
    std::uint8_t declared = 1;
    env_service_is_declared(env_, SVC_TEST_EVENT.id, &declared);
    EXPECT_EQ(declared, 0);
    Probe probe{0, 0, &log_};
    EXPECT_EQ(env_register_handler(env_, SVC_TEST_EVENT, &probe_handler, &probe, 127),
              TARN_E_MODULE_INIT);
    EXPECT_EQ(service_broadcast(env_, SVC_TEST_EVENT, 0), TARN_E_NOT_IMPLEMENTED);
    // A group that has its block still declares: that needs no memory.
    EXPECT_EQ(env_declare_service(env_, 0x510002), TARN_S_OK);

    // With one block back the declaration takes its group.
    memory_free(filler.back());
    filler.pop_back();
    EXPECT_EQ(env_declare_service(env_, SVC_TEST_EVENT.id), TARN_S_OK);
    // The block given back and the block of groups taken are equally large, so the total is where
    // it was.
    EXPECT_EQ(pool_bytes(), pool);
    EXPECT_NE(env_->slots.groups[env_slot_group(SVC_TEST_EVENT.id)].load(), shared);
    ASSERT_EQ(env_register_handler(env_, SVC_TEST_EVENT, &probe_handler, &probe, 127), TARN_S_OK);
    EXPECT_EQ(service_broadcast(env_, SVC_TEST_EVENT, 4), TARN_S_OK);
    // Tag 0 adds nothing, so the entry is just the argument. The broadcast that failed before left
    // no entry.
    EXPECT_EQ(log_, (std::vector<int>{4}));
    // These blocks came straight from the pool and not from env_, so destroying the environment
    // would not return them and TearDown would find the pool split.
    for (void* block : filler) {
        memory_free(block);
    }
}

// Every calling form and every change answers "not there" for a service whose group has no block in
// the environment, and none of them takes one.
template <typename Descriptor> void expect_group_without_block(TARN_ENV* env, Descriptor service)
{
    const std::uint64_t bytes = heap_bytes(env);
    const std::uint64_t pool = pool_bytes();
    const TARN_ENV_SLOT_GROUP* before = env->slots.groups[env_slot_group(Descriptor::id)].load();
    EXPECT_EQ(service_call(env, service, 1), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(service_broadcast(env, service, 1), TARN_E_NOT_IMPLEMENTED);
    // Holds only while no parent of `env` declares the service either, so callers must run this
    // before they declare it further up.
    EXPECT_EQ(service_call_upward(env, service, 1), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(service_call_or_chain(env, service, 1), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(service_call_task(env, Descriptor::id, 0, 0), TARN_E_NOT_IMPLEMENTED);
    std::uint8_t flag = 1;
    env_service_is_declared(env, Descriptor::id, &flag);
    EXPECT_EQ(flag, 0);
    env_service_is_free(env, Descriptor::id, &flag);
    // An undeclared service counts as free, so this flag alone does not say that a handler could
    // be registered.
    EXPECT_EQ(flag, 1);
    // The three changes report the same state with three different codes.
    EXPECT_EQ(env_register_handler(env, service, &other_handler, nullptr, 127), TARN_E_MODULE_INIT);
    EXPECT_EQ(env_unregister_handler(env, service, &other_handler, nullptr), TARN_E_BAD_OBJECT);
    EXPECT_EQ(env_undeclare_service(env, Descriptor::id), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(heap_bytes(env), bytes);
    EXPECT_EQ(pool_bytes(), pool);
    EXPECT_EQ(env->slots.groups[env_slot_group(Descriptor::id)].load(), before);
}

TEST_F(EnvTest, CallsIntoAGroupWithoutBlock)
{
    TARN_ENV* child = nullptr;
    ASSERT_EQ(env_create(env_, &child), TARN_S_OK);
    for (TARN_ENV* env : {env_, child}) {
        // The helper's checks sit on the same lines for both environments; the trace names the one
        // that failed.
        SCOPED_TRACE(env == env_ ? "root" : "child");
        // Id 1 and not 0, because registration refuses id 0 with TARN_E_INVALID_ARGUMENTS where
        // the helper expects TARN_E_MODULE_INIT.
        expect_group_without_block(env, Service<0x000001, int>{});
        expect_group_without_block(env, Service<0x7F007F, int>{});
        expect_group_without_block(env, SVC_TEST_EVENT);
    }
    // Declared in the parent only: the child has no block of that group, and only the upward call
    // reaches the parent's handler.
    std::vector<int> log;
    Probe probe{2, 0x9, &log};
    ASSERT_EQ(env_implement(env_, SVC_TEST_EVENT, &probe_handler, &probe), TARN_S_OK);
    EXPECT_EQ(service_call(child, SVC_TEST_EVENT, 1), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(service_broadcast(child, SVC_TEST_EVENT, 1), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(service_call_upward(child, SVC_TEST_EVENT, 1), 0x9u);
    // The parent's handler is given the child, from which the call started.
    EXPECT_EQ(probe.seen_env, child);
    EXPECT_EQ(log, (std::vector<int>{2001}));
    env_destroy(child);
}

// Clearing every slot frees the chains and parked nodes and keeps the groups; destroying gives the
// groups back with everything else.
TEST_F(EnvTest, TeardownGivesTheGroupsBack)
{
    // Taken before the child exists, to compare with after its end; the later figures `created`
    // and `pool_created` already include its memory services.
    const std::uint64_t pool_before = pool_bytes();
    TARN_ENV* child = nullptr;
    ASSERT_EQ(env_create(env_, &child), TARN_S_OK);
    const std::uint64_t created = heap_bytes(child);
    const std::uint64_t pool_created = pool_bytes();
    std::vector<Probe> probes(3, Probe{0, 0, &log_});
    const TARN_SERVICE_ID ids[] = {0x200001, 0x6A0002, 0x7F0003};
    // The same converted handler serves for registering and removing, since removal looks for this
    // function together with the context.
    const TARN_SERVICE_HANDLER generic = env_generic_handler(SVC_TEST_EVENT, &probe_handler);
    for (const TARN_SERVICE_ID id : ids) {
        ASSERT_EQ(env_declare_service(child, id), TARN_S_OK);
        for (Probe& probe : probes) {
            ASSERT_EQ(env_register_handler(child, id, generic, &probe, 127), TARN_S_OK);
        }
        // The head goes and its successor is parked: two nodes stay allocated per service.
        ASSERT_EQ(env_unregister_handler(child, id, generic, &probes[0]), TARN_S_OK);
    }
    // Three groups besides the memory services' one.
    const std::uint64_t groups_taken = (blocks_for(1 + 3) - blocks_for(1)) * kGroupBlockBytes;
    // Three services with two nodes of 64 bytes each: 384 bytes.
    EXPECT_EQ(heap_bytes(child), created + 3 * 2 * 64);
    EXPECT_EQ(pool_bytes(), pool_created + groups_taken);
    EXPECT_EQ(env_clear_all_slots(child), TARN_S_OK);
    EXPECT_EQ(heap_bytes(child), created);
    // The pool figure has not moved: clearing keeps the groups, and the nodes went back to the
    // child's heap.
    EXPECT_EQ(pool_bytes(), pool_created + groups_taken);
    for (const TARN_SERVICE_ID id : ids) {
        std::uint8_t declared = 1;
        env_service_is_declared(child, id, &declared);
        EXPECT_EQ(declared, 0) << std::hex << id;
    }
    env_destroy(child);
    EXPECT_EQ(pool_bytes(), pool_before);
}

// A call on another thread that races with the first declaration in a group finds the slot either
// undeclared or declared, never half set up, and sees the declaration once it is known done. Each
// round declares in a module of its own, so in a group of its own.
TEST_F(EnvTest, FirstDeclarationIsPublishedToCallsOnOtherThreads)
{
    constexpr std::uint32_t kModules = 16;
    std::atomic<std::uint32_t> polling{0};  // modules the reader has started to poll
    std::atomic<std::uint32_t> declared{0}; // modules whose service is declared
    std::uint32_t missed = 0;               // declarations the reader did not see once done
    std::thread reader([&] {
        for (std::uint32_t m = 0; m < kModules; ++m) {
            // Round 0 uses 0x600003 and round 15 uses 0x6F0003.
            const TARN_SERVICE_ID id = (0x60u + m) << 16 | 3u;
            // Tells the declaring thread that polling of this module begins, so that the
            // declaration falls among the reads.
            polling.store(m + 1, std::memory_order_release);
            for (;;) {
                // Has to be read before the flag. The other way round, a declaration that finished
                // between the two reads would be counted as missed.
                const bool done = declared.load(std::memory_order_acquire) > m;
                std::uint8_t flag = 0;
                env_service_is_declared(env_, id, &flag);
                // Reads the slot through a call as well, while the group may just be being set up.
                const TARN_RESULT task = service_call_task(env_, id, 0, 0);
                if (flag != 0) {
                    EXPECT_EQ(task, TARN_E_NOT_IMPLEMENTED); // declared, no handler yet
                    break;
                }
                if (done) {
                    ++missed;
                    break;
                }
            }
        }
    });
    for (std::uint32_t m = 0; m < kModules; ++m) {
        while (polling.load(std::memory_order_acquire) <= m) {
            std::this_thread::yield();
        }
        // An EXPECT, because leaving the test here would destroy a thread that has not been joined
        // and end the program. The store below also has to follow, or the reader would poll
        // without end.
        EXPECT_EQ(env_declare_service(env_, (0x60u + m) << 16 | 3u), TARN_S_OK);
        // Pairs with the reader's acquire: once it sees this count, it must see the declaration
        // too.
        declared.store(m + 1, std::memory_order_release);
    }
    // `missed` is a plain integer, so it may be read only after the reader has ended.
    reader.join();
    EXPECT_EQ(missed, 0u);
}

// Sets up its own pool instead of using the fixture, whose SetUp needs an environment to be
// created.
TEST(Env, CreateWithoutMemoryKeepsNothing)
{
    ASSERT_EQ(memory_pool_init(TARN_ENV_HEAP_CHUNK_SIZE / 2), TARN_S_OK); // smaller than a chunk
    TARN_ENV* env = nullptr;
    EXPECT_EQ(env_create(nullptr, &env), TARN_E_NO_MEMORY);
    EXPECT_EQ(env, nullptr);
    TARN_MEMORY_STATS stats{};
    ASSERT_EQ(memory_pool_get_stats(&stats), TARN_S_OK);
    // Whatever the failed creation had taken by then has been given back.
    EXPECT_EQ(stats.bytes_in_use, 0u);
    memory_pool_release();
}

TEST(Env, WorksWithoutPool)
{
    // A pool size of 0 is accepted, and creating an environment, implementing a service and
    // calling it still work.
    ASSERT_EQ(memory_pool_init(0), TARN_S_OK);
    TARN_ENV* env = nullptr;
    ASSERT_EQ(env_create(nullptr, &env), TARN_S_OK);
    std::vector<int> log;
    Probe probe{1, 0x7, &log};
    ASSERT_EQ(env_implement(env, SVC_TEST_EVENT, &probe_handler, &probe), TARN_S_OK);
    EXPECT_EQ(service_call(env, SVC_TEST_EVENT, 2), 0x7u);
    EXPECT_EQ(log, (std::vector<int>{1002}));
    env_destroy(env);
}

} // namespace
