// Event clients and providers of a started master reached over its IO-device server, as a remote
// tool reaches them: a peer written against the record and message formats connects to the
// loopback port that the master's INI names, makes a sync queue and an event handler on it,
// attaches, waits, reads the events it receives, and goes again; and every request that lies
// about its values or names the wrong object gets its error.
//
// The server is polled by a system-time timer, and system time advances with the master's cycle
// event; a master that is not connected to a segment has no cycle of its own, so the test raises
// one every millisecond on RT.
#include "core/stream/stream_wire_test_support.h"
#include "master/creator/creator_services.h"
#include "master/instance/master_services.h"
#include "master/lock/master_lock_services.h"
#include "resmgr/server.h"
#include "runtime/events/eventhandler.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarn_test::IniFile;
using tarn_test::library_section;

constexpr std::uint32_t kCreateQueue = 0x1A000A;
constexpr std::uint32_t kWaitQueue = 0x1A0005;
constexpr std::uint32_t kCreate = 0x60014;
constexpr std::uint32_t kSetCapacity = 0x60019;
constexpr std::uint32_t kAddFilter = 0x6001A;
constexpr std::uint32_t kAttach = 0x6001B;
constexpr std::uint32_t kGetStatus = 0x6001C;
constexpr std::uint32_t kDetach = 0x6001D;
constexpr std::uint32_t kDetachWait = 0x6001E;
constexpr std::uint32_t kDestroy = 0x6001F;
constexpr std::uint32_t kProviderCreate = 0x60016;
constexpr std::uint32_t kProviderDestroy = 0x60017;
constexpr std::uint32_t kProviderGenerate = 0x60018;
constexpr std::uint32_t kGetLastEvent = 0x6000C;
constexpr std::uint32_t kGenerate = 0x6000D;

constexpr std::uint32_t kApplicationError = 0x10000000u | 0x6FFu << 16;

// The cycle event on RT, raised by a task the test posts.
inline constexpr TaskService<0x7E0041> SVC_TEST_CYCLE{};
const TARN_TASK_DESC kCycleDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                   SVC_TEST_CYCLE.id};
constexpr std::uint64_t kCycleNs = 1000000;

std::atomic<TARN_ENV*> g_master{nullptr};

TARN_RESULT cycle_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return service_broadcast(env, SVC_MASTER_EVT_CYCLE, std::uint64_t{argument});
}

TARN_RESULT observe_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t class_mask,
                             std::uint32_t)
{
    if ((class_mask & TARN_EXECUTOR_RT) != 0) {
        env_implement(executor, SVC_TEST_CYCLE, cycle_task, nullptr);
    }
    return TARN_S_OK;
}

TARN_RESULT observe_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master.store(master);
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, observe_executor,
                                nullptr, 50);
}

// A loopback port nobody listens on right now.
std::uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

class RemoteEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = free_port();
        ini_ = std::make_unique<IniFile>(library_section(
            resource_manager_.endpoint(), "iodev.server.config=:" + std::to_string(port_) + "\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(env_register_handler(eventhandler_root_env(), SVC_CREATOR_ON_ENV_CREATED,
                                       observe_master, nullptr, 100),
                  TARN_S_OK);
        ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
        env_ = g_master.load();
        ASSERT_NE(env_, nullptr);
        cycles_ = std::thread([this] {
            while (!stop_cycles_.load()) {
                service_call(env_, SVC_MASTER_LOCK);
                service_call(env_, SVC_TASK_POST, &kCycleDesc, std::uintptr_t{kCycleNs},
                             TARN_EXECUTOR_RT);
                service_call(env_, SVC_MASTER_UNLOCK);
                std::this_thread::sleep_for(std::chrono::nanoseconds(kCycleNs));
            }
        });
        // The master's start does not wait for its server: the peer tries until it listens.
        ASSERT_TRUE(tarn_test::eventually([&] {
            peer_ = std::make_unique<wire::Client>(port_);
            return peer_->connected();
        }));
        id_ = peer_->hello();
        ASSERT_NE(id_, 0);
    }
    void TearDown() override
    {
        peer_.reset();
        free_master();
        TarnVoveDestroy();
        g_master.store(nullptr);
    }

    void free_master()
    {
        stop_cycles_.store(true);
        if (cycles_.joinable()) {
            cycles_.join();
        }
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
            master_ = 0;
        }
    }

    // Sends the message and reads its reply; a reply that does not come gives 0xFFFFFFFF.
    wire::Reply send(const std::vector<std::uint8_t>& message)
    {
        const std::uint16_t sequence = ++sequence_;
        EXPECT_TRUE(peer_->send_bytes(wire::data_record(id_, sequence, message)));
        wire::Record record;
        if (peer_->receive(&record, 10s) != wire::Client::Got::record) {
            ADD_FAILURE() << "no reply";
            return wire::Reply{0xFFFFFFFFu, {}};
        }
        EXPECT_EQ(record.sequence, sequence);
        return wire::parse_reply(record.payload).value_or(wire::Reply{0xFFFFFFFEu, {}});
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

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    TARN_HANDLE master_ = 0;
    TARN_ENV* env_ = nullptr;
    std::thread cycles_;
    std::atomic<bool> stop_cycles_{false};
    std::uint16_t port_ = 0;
    std::unique_ptr<wire::Client> peer_;
    std::uint8_t id_ = 0;
    std::uint16_t sequence_ = 0;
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
    ASSERT_EQ(TarnMasterEventGenerate(master_, kApplicationError | 6, 4, 5, 6), TARN_S_OK);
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

TEST_F(RemoteEvents, TheServerGoesWithItsMaster)
{
    EXPECT_EQ(call(kGetStatus, {0x7FFFFFFF}).result, TARN_E_INVALID_ARGUMENTS) << "served";
    free_master();
    EXPECT_TRUE(peer_->closed_within(10s));
    const wire::Client late(port_);
    EXPECT_FALSE(late.connected()) << "nobody listens any more";
}

} // namespace
