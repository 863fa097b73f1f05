// The online-state monitor of a redundant master on the task engine, with the slave module and
// the message pools stood in for: it exists only with master redundancy on; each slave's pool
// watches that slave's own AL status reads; a message sets the online state from the one byte the
// pool captured (INIT when no slave answered); the unload unsubscribes and destroys every pool.
#include "core/registrar/lifecycle_services.h"
#include "master/msgpool/msgpool_services.h"
#include "runtime/tasks/task_test_support.h"
#include "runtime/tasks/taskqueue.h"
#include "slaves/slave/slave_services.h"
#include "topology/transition/transition.h"
#include "transport/redundancy/redundancy_services.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <vector>

struct TARN_MSG_POOL {
    std::uint32_t count = 0;
    std::uint8_t command = 0;
    std::uint32_t address = 0;
    std::uint16_t size = 0;
    const TARN_TASK_DESC* subscriber = nullptr;
    std::uint32_t argument = 0;
    bool subscribed = false;
    // The current message: the captured bytes (exactly the window's size) and the counter.
    std::unique_ptr<std::uint8_t[]> payload;
    std::uint16_t working_counter = 0;
};

namespace {

// What the stand-ins see and answer.
struct Bus {
    std::uint8_t redundancy = 0;
    std::vector<std::uint16_t> addresses; // the configured slaves
    std::vector<std::unique_ptr<TARN_MSG_POOL>> pools;
    std::size_t destroyed = 0;
    std::map<std::uint16_t, std::uint32_t> online;
};

Bus g_bus;

TARN_RESULT is_enabled(TARN_ENV*, void*, std::uint8_t* flag)
{
    *flag = g_bus.redundancy;
    return TARN_S_OK;
}

TARN_RESULT redundancy_entry(TARN_ENV* root, void*)
{
    return env_implement(root, SVC_REDUNDANCY_IS_ENABLED, is_enabled, nullptr);
}

TARN_RESULT monitor_entry(TARN_ENV* root, void*)
{
    return transition_monitor_entry(root);
}

TARN_RESULT slave_count(TARN_ENV*, void*, std::uint16_t* count)
{
    *count = static_cast<std::uint16_t>(g_bus.addresses.size());
    return TARN_S_OK;
}

TARN_RESULT fixed_address(TARN_ENV*, void*, std::uint16_t index, std::uint16_t* address)
{
    if (index >= g_bus.addresses.size()) {
        return TARN_E_INVALID_SLAVE_INDEX;
    }
    *address = g_bus.addresses[index];
    return TARN_S_OK;
}

TARN_RESULT set_online(TARN_ENV*, void*, std::uint16_t address, std::uint32_t state)
{
    g_bus.online[address] = state;
    return TARN_S_OK;
}

TARN_RESULT pool_create(TARN_ENV*, void*, TARN_MSG_POOL** pool)
{
    g_bus.pools.push_back(std::make_unique<TARN_MSG_POOL>());
    *pool = g_bus.pools.back().get();
    return TARN_S_OK;
}

TARN_RESULT pool_count(TARN_ENV*, void*, TARN_MSG_POOL* pool, std::uint32_t count)
{
    pool->count = count;
    return TARN_S_OK;
}

TARN_RESULT pool_configure(TARN_ENV*, void*, TARN_MSG_POOL* pool, std::uint8_t command,
                           std::uint32_t address, std::uint16_t size)
{
    pool->command = command;
    pool->address = address;
    pool->size = size;
    return TARN_S_OK;
}

TARN_RESULT pool_subscribe(TARN_ENV*, void*, TARN_MSG_POOL* pool, const TARN_TASK_DESC* desc,
                           std::uint32_t argument, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    pool->subscriber = desc;
    pool->argument = argument;
    pool->subscribed = true;
    return TARN_S_OK;
}

TARN_RESULT pool_unsubscribe(TARN_ENV*, void*, TARN_MSG_POOL* pool, TARN_SYNC_QUEUE*,
                             TARN_ASYNC_REQUEST**)
{
    pool->subscribed = false;
    return TARN_S_OK;
}

TARN_RESULT pool_destroy(TARN_ENV*, void*, TARN_MSG_POOL* pool)
{
    EXPECT_FALSE(pool->subscribed) << "a pool is destroyed while still subscribed";
    ++g_bus.destroyed;
    return TARN_S_OK;
}

TARN_RESULT pool_peek(TARN_ENV*, void*, TARN_MSG_POOL* pool, const std::uint8_t** payload,
                      std::uint16_t* working_counter, const std::uint8_t**, std::uint64_t*)
{
    if (!pool->payload) {
        return TARN_E_BUSY;
    }
    *payload = pool->payload.get();
    *working_counter = pool->working_counter;
    return TARN_S_OK;
}

constexpr TARN_MODULE_LIST_ENTRY kModules[] = {
    {0x7D, "redundancy stand-in", redundancy_entry},
    {0x7E, "online-state monitor", monitor_entry},
};

class OnlineMonitor : public ::testing::Test {
protected:
    void start(std::uint8_t redundancy, std::vector<std::uint16_t> addresses)
    {
        g_bus = Bus{};
        g_bus.redundancy = redundancy;
        g_bus.addresses = std::move(addresses);
        engine_.extra_modules.assign(std::begin(kModules), std::end(kModules));
        engine_.master_services = {SVC_MASTER_EVT_CONFIG_LOAD.id, SVC_MASTER_EVT_CONFIG_UNLOAD.id};
        ASSERT_EQ(engine_.start(), TARN_S_OK);
        ASSERT_EQ(engine_.create_master(), TARN_S_OK);
        work_ = engine_.executor(TARN_EXECUTOR_WORK);
        ASSERT_NE(work_, nullptr);
        engine_.implement_everywhere(SVC_SLAVE_GET_COUNT, slave_count, nullptr);
        engine_.implement_everywhere(SVC_SLAVE_GET_FIXED_ADDRESS, fixed_address, nullptr);
        engine_.implement_everywhere(SVC_SLAVE_SET_ONLINE_STATE, set_online, nullptr);
        engine_.implement_everywhere(SVC_MSGPOOL_CREATE, pool_create, nullptr);
        engine_.implement_everywhere(SVC_MSGPOOL_SET_COUNT, pool_count, nullptr);
        engine_.implement_everywhere(SVC_MSGPOOL_CONFIGURE, pool_configure, nullptr);
        engine_.implement_everywhere(SVC_MSGPOOL_SUBSCRIBE, pool_subscribe, nullptr);
        engine_.implement_everywhere(SVC_MSGPOOL_UNSUBSCRIBE, pool_unsubscribe, nullptr);
        engine_.implement_everywhere(SVC_MSGPOOL_DESTROY, pool_destroy, nullptr);
        engine_.implement_everywhere(SVC_MSGPOOL_PEEK_MESSAGE, pool_peek, nullptr);
    }

    void TearDown() override { engine_.stop(); }

    TARN_RESULT load()
    {
        return service_broadcast(engine_.master, SVC_MASTER_EVT_CONFIG_LOAD,
                                 static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                 static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }

    TARN_RESULT unload()
    {
        return service_broadcast(engine_.master, SVC_MASTER_EVT_CONFIG_UNLOAD,
                                 static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                 static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }

    // A message in the pool of the slave at that index, delivered as the pool delivers it: its
    // subscriber's service on the work executor's environment.
    TARN_RESULT deliver(std::size_t index, std::uint8_t al_status, std::uint16_t working_counter)
    {
        TARN_MSG_POOL* pool = g_bus.pools.at(index).get();
        pool->payload = std::make_unique<std::uint8_t[]>(pool->size);
        pool->payload[0] = al_status;
        pool->working_counter = working_counter;
        return service_call_task(work_, pool->subscriber->service, TARN_S_OK, pool->argument);
    }

    TaskEngine engine_;
    TARN_ENV* work_ = nullptr;
};

TEST_F(OnlineMonitor, WithoutRedundancyNothingIsRegistered)
{
    ASSERT_NO_FATAL_FAILURE(start(0, {1001, 1002}));
    EXPECT_EQ(load(), TARN_S_OK);
    EXPECT_TRUE(g_bus.pools.empty());
    EXPECT_EQ(service_call_task(work_, SVC_TRANSITION_MONITOR_MESSAGE.id, TARN_S_OK, 0),
              TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(unload(), TARN_S_OK);
}

TEST_F(OnlineMonitor, EachSlavesPoolWatchesItsOwnAlStatusRead)
{
    ASSERT_NO_FATAL_FAILURE(start(1, {1001, 1002, 0x0102}));
    ASSERT_EQ(load(), TARN_S_OK);
    ASSERT_EQ(g_bus.pools.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const TARN_MSG_POOL& pool = *g_bus.pools[i];
        EXPECT_EQ(pool.command, 4) << i; // FPRD: the slave's station address, not any position
        EXPECT_EQ(pool.address, 0x01300000u | g_bus.addresses[i]) << i;
        EXPECT_EQ(pool.size, 1u) << i;
        EXPECT_EQ(pool.count, 10u) << i;
        ASSERT_NE(pool.subscriber, nullptr);
        EXPECT_EQ(pool.subscriber->service, SVC_TRANSITION_MONITOR_MESSAGE.id);
        EXPECT_EQ(pool.subscriber->executor_mask, TARN_EXECUTOR_WORK);
    }
    // A message sets the state of its own slave only: the low four bits of the captured byte
    // (the pool holds that byte alone), INIT when no slave answered.
    struct Message {
        std::size_t slave;
        std::uint8_t al_status;
        std::uint16_t working_counter;
        std::map<std::uint16_t, std::uint32_t> online;
    };
    const Message messages[] = {
        {1, 0x12, 1, {{1002, 2}}},
        {0, 0x08, 1, {{1001, 8}, {1002, 2}}},
        {2, 0x04, 0, {{1001, 8}, {1002, 2}, {0x0102, 1}}},
        {1, 0x14, 3, {{1001, 8}, {1002, 4}, {0x0102, 1}}},
    };
    for (const Message& m : messages) {
        EXPECT_EQ(deliver(m.slave, m.al_status, m.working_counter), TARN_S_OK);
        EXPECT_EQ(g_bus.online, m.online) << "after the message of slave " << m.slave;
    }
    // The unload unsubscribes every pool, then destroys them.
    EXPECT_EQ(unload(), TARN_S_OK);
    EXPECT_EQ(g_bus.destroyed, 3u);
    for (const auto& pool : g_bus.pools) {
        EXPECT_FALSE(pool->subscribed);
    }
    // A configuration without slaves makes no pools.
    g_bus.addresses.clear();
    g_bus.pools.clear();
    EXPECT_EQ(load(), TARN_S_OK);
    EXPECT_TRUE(g_bus.pools.empty());
    EXPECT_EQ(unload(), TARN_S_OK);
}

} // namespace
