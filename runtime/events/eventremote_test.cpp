// Event clients and providers of a started master reached over its IO-device server, as a remote
// tool reaches them: a peer written against the record and message formats connects to the
// loopback port that the master's INI names, makes a sync queue and an event handler on it,
// attaches, waits, reads the events it receives, and goes again; and every request that lies
// about its values or names the wrong object gets its error.
#include "runtime/events/eventremote_test_support.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace remote_events;

constexpr std::uint32_t kApplicationError = 0x10000000u | 0x6FFu << 16;

class RemoteEvents : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(remote_.start()); }
    void TearDown() override { remote_.stop(); }

    // Sends the message and reads its reply; a reply that does not come gives 0xFFFFFFFF.
    wire::Reply send(const std::vector<std::uint8_t>& message)
    {
        const auto reply = remote_.send(message);
        EXPECT_TRUE(reply.has_value()) << "no reply";
        return reply.value_or(wire::Reply{0xFFFFFFFFu, {}});
    }
    wire::Reply call(std::uint32_t service, const std::vector<std::uint32_t>& values)
    {
        return send(wire::request(service, values));
    }
    // A result without values.
    std::uint32_t result_of(std::uint32_t service, const std::vector<std::uint32_t>& values)
    {
        const wire::Reply reply = call(service, values);
        EXPECT_TRUE(reply.values.empty()) << std::hex << service;
        return reply.result;
    }
    // A queue and an event handler on it that takes the application's errors; their ids.
    void make_handler(std::uint32_t* queue, std::uint32_t* handler)
    {
        const wire::Reply made_queue = call(kCreateQueue, {512});
        ASSERT_EQ(made_queue.result, TARN_S_OK);
        ASSERT_EQ(made_queue.values.size(), 1u);
        *queue = made_queue.values[0];
        const wire::Reply made = call(kCreate, {*queue});
        ASSERT_EQ(made.result, TARN_S_OK);
        ASSERT_EQ(made.values.size(), 1u);
        *handler = made.values[0];
        ASSERT_EQ(result_of(kAddFilter, {*handler, kApplicationError, 0x07FF0000u}), TARN_S_OK);
    }
    // Runs the queue remotely until a task reports a word: the object id of the word.
    std::uint32_t wait(std::uint32_t queue)
    {
        const wire::Reply reply = call(kWaitQueue, {queue, 10000});
        EXPECT_EQ(reply.result, TARN_S_STATE_CHANGED);
        return reply.values.empty() ? 0xFFFFFFFFu : reply.values[0];
    }

    static std::string ini_path()
    {
        static int counter = 0;
        return ::testing::TempDir() + "tarn_remote_events_" + std::to_string(::getpid()) + "_" +
               std::to_string(counter++) + ".ini";
    }

    RemoteMaster remote_{ini_path()};
};

TEST_F(RemoteEvents, AHandlerAttachesReceivesAnEventAndGoesAgain)
{
    std::uint32_t queue = 0, handler = 0;
    make_handler(&queue, &handler);
    EXPECT_EQ(result_of(kSetCapacity, {handler, 8}), TARN_S_OK);
    EXPECT_EQ(result_of(kAttach, {handler}), TARN_S_PENDING);
    EXPECT_EQ(wait(queue), handler) << "the walk's end reports the handler on its queue";
    const wire::Reply status = call(kGetStatus, {handler});
    EXPECT_EQ(status.result, TARN_S_OK);
    EXPECT_EQ(status.values, (std::vector<std::uint32_t>{2, TARN_S_OK}));
    EXPECT_EQ(result_of(kAddFilter, {handler, kApplicationError, 0}), TARN_E_INVALID_FOR_STATE);

    EXPECT_EQ(result_of(kGenerate, {kApplicationError | 5, 1, 2, 3}), TARN_S_OK);
    EXPECT_EQ(wait(queue), handler) << "delivered";
    const wire::Reply last = call(kGetLastEvent, {handler});
    EXPECT_EQ(last.result, TARN_S_OK);
    EXPECT_EQ(last.values, (std::vector<std::uint32_t>{kApplicationError | 5, 1, 2, 3}));
    // The application's own events reach the remote handler as well.
    ASSERT_EQ(TarnMasterEventGenerate(remote_.master(), kApplicationError | 6, 4, 5, 6), TARN_S_OK);
    EXPECT_EQ(wait(queue), handler);
    EXPECT_EQ(call(kGetLastEvent, {handler}).values,
              (std::vector<std::uint32_t>{kApplicationError | 6, 4, 5, 6}));

    EXPECT_EQ(result_of(kDetachWait, {handler}), TARN_E_NOT_PERMITTED);
    EXPECT_EQ(result_of(kDetach, {handler}), TARN_S_PENDING);
    EXPECT_EQ(wait(queue), handler);
    const wire::Reply idle = call(kGetStatus, {handler});
    ASSERT_EQ(idle.values.size(), 2u);
    EXPECT_EQ(idle.values[0], 8u | 0x10u) << "idle, and events arrived since the last look";
    EXPECT_EQ(idle.values[1], TARN_S_OK);
    EXPECT_EQ(result_of(kDestroy, {handler}), TARN_S_OK);
    EXPECT_EQ(result_of(kGetStatus, {handler}), TARN_E_INVALID_ARGUMENTS) << "the id is gone";
}

TEST_F(RemoteEvents, ProvidersTakeTheirNumbersAndGenerateOnlyTheirOwnCodes)
{
    std::uint32_t queue = 0, handler = 0;
    make_handler(&queue, &handler);
    const wire::Reply made = call(kProviderCreate, {});
    ASSERT_EQ(made.result, TARN_S_OK);
    ASSERT_EQ(made.values.size(), 2u);
    const std::uint32_t provider = made.values[0];
    EXPECT_EQ(made.values[1], 94u);
    const std::uint32_t own = 0x10000000u | 94u << 16;
    ASSERT_EQ(result_of(kAddFilter, {handler, own, 0x07FF0000u}), TARN_S_OK);
    ASSERT_EQ(result_of(kAttach, {handler}), TARN_S_PENDING);
    ASSERT_EQ(wait(queue), handler);

    EXPECT_EQ(result_of(kProviderGenerate, {provider, own | 7, 9, 8, 7}), TARN_S_OK);
    EXPECT_EQ(wait(queue), handler);
    EXPECT_EQ(call(kGetLastEvent, {handler}).values,
              (std::vector<std::uint32_t>{own | 7, 9, 8, 7}));
    EXPECT_EQ(result_of(kProviderGenerate, {provider, 0x10000000u | 95u << 16, 0, 0, 0}),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(result_of(kProviderGenerate, {handler, own | 7, 0, 0, 0}), TARN_E_BAD_OBJECT)
        << "a handler's id names no provider";
    EXPECT_EQ(result_of(kProviderDestroy, {provider}), TARN_S_OK);
    EXPECT_EQ(result_of(kProviderDestroy, {provider}), TARN_E_INVALID_ARGUMENTS);
}

// A request of the attach whose one value is two bytes long: the layout holds, the value lies.
std::vector<std::uint8_t> short_value(std::uint32_t service)
{
    std::vector<std::uint8_t> out;
    for (std::uint32_t word : {service, 1u, 16u, 18u}) {
        wire::put_u32(out, word);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

TEST_F(RemoteEvents, RequestsThatLieOrNameTheWrongObjectGetTheirErrors)
{
    std::uint32_t queue = 0, handler = 0;
    make_handler(&queue, &handler);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> message;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"no value", wire::request(kAttach, {}), TARN_E_INVALID_ARGUMENTS},
        {"a value too many", wire::request(kAttach, {handler, 0}), TARN_E_INVALID_ARGUMENTS},
        {"a value of two bytes", short_value(kAttach), TARN_E_INVALID_ARGUMENTS},
        {"an id nobody has", wire::request(kAttach, {0x7FFFFFFF}), TARN_E_INVALID_ARGUMENTS},
        {"a queue's id for a handler", wire::request(kAttach, {queue}), TARN_E_BAD_OBJECT},
        {"a handler's id for a queue", wire::request(kCreate, {handler}), TARN_E_BAD_OBJECT},
        {"generate without its parameters", wire::request(kGenerate, {kApplicationError | 1}),
         TARN_E_INVALID_ARGUMENTS},
        {"a provider made with a value", wire::request(kProviderCreate, {1}),
         TARN_E_INVALID_ARGUMENTS},
        {"capacity 0", wire::request(kSetCapacity, {handler, 0}), TARN_E_INVALID_ARGUMENTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const wire::Reply reply = send(c.message);
        EXPECT_EQ(reply.result, c.expected);
        EXPECT_TRUE(reply.values.empty());
    }
    // The handler is still idle and served.
    EXPECT_EQ(call(kGetStatus, {handler}).values, (std::vector<std::uint32_t>{8, TARN_S_OK}));
}

TEST_F(RemoteEvents, CapacitiesFiltersAndCountsOfAPeerAreHeldToTheLimits)
{
    std::uint32_t queue = 0, handler = 0;
    ASSERT_NO_FATAL_FAILURE(make_handler(&queue, &handler));
    // A capacity beyond the limit would make that many delivery nodes at the attach.
    for (const std::uint32_t capacity : {TARN_EVENTHANDLER_REMOTE_MAX_CAPACITY + 1, 0x7FFFFFFFu}) {
        EXPECT_EQ(result_of(kSetCapacity, {handler, capacity}), TARN_E_INVALID_ARGUMENTS);
    }
    EXPECT_EQ(result_of(kSetCapacity, {handler, 16}), TARN_S_OK);
    // make_handler added one filter; the limit counts it.
    for (std::uint32_t i = 1; i < TARN_EVENTHANDLER_REMOTE_MAX_FILTERS; ++i) {
        ASSERT_EQ(result_of(kAddFilter, {handler, 0x40000000u | i, 0xFFFFu}), TARN_S_OK) << i;
    }
    EXPECT_EQ(result_of(kAddFilter, {handler, 0x40000000u | 0x7FFFu, 0xFFFFu}),
              TARN_E_BUFFER_LIMIT);
    // The client still works with what it has.
    EXPECT_EQ(result_of(kAttach, {handler}), TARN_S_PENDING);

    std::vector<std::uint32_t> handlers = {handler};
    for (std::uint32_t i = 1; i < TARN_EVENTHANDLER_REMOTE_MAX_CLIENTS; ++i) {
        const wire::Reply made = call(kCreate, {queue});
        ASSERT_EQ(made.result, TARN_S_OK) << i;
        handlers.push_back(made.values.at(0));
    }
    EXPECT_EQ(call(kCreate, {queue}).result, TARN_E_BUFFER_LIMIT);
    ASSERT_EQ(result_of(kDestroy, {handlers.back()}), TARN_S_OK);
    EXPECT_EQ(call(kCreate, {queue}).result, TARN_S_OK);

    std::vector<std::uint32_t> providers;
    for (std::uint32_t i = 0; i < TARN_EVENTHANDLER_REMOTE_MAX_PROVIDERS; ++i) {
        const wire::Reply made = call(kProviderCreate, {});
        ASSERT_EQ(made.result, TARN_S_OK) << i;
        providers.push_back(made.values.at(0));
    }
    EXPECT_EQ(call(kProviderCreate, {}).result, TARN_E_BUFFER_LIMIT);
    ASSERT_EQ(result_of(kProviderDestroy, {providers.back()}), TARN_S_OK);
    EXPECT_EQ(call(kProviderCreate, {}).result, TARN_S_OK);
}

TEST_F(RemoteEvents, TheServerGoesWithItsMaster)
{
    EXPECT_EQ(call(kGetStatus, {0x7FFFFFFF}).result, TARN_E_INVALID_ARGUMENTS) << "served";
    EXPECT_EQ(remote_.free_master(), TARN_S_OK);
    EXPECT_TRUE(remote_.peer().closed_within(10s));
    const wire::Client late(remote_.port());
    EXPECT_FALSE(late.connected()) << "nobody listens any more";
}

} // namespace
