// Hostile peers of the IO-device server of a connected master (its offline cycle polls the
// server): the requests that once crashed or stalled the master, and a table full of clients
// that said hello and stay silent. After each, a well-behaved client is answered within a second.
// The peers are written against the record and message formats
// (core/stream/stream_wire_test_support.h).
#include "core/stream/stream_server.h"
#include "core/stream/stream_wire_test_support.h"
#include "resmgr/server.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/iodev/iodev_services.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wire::Client;
using wire::Record;

constexpr std::uint32_t kIdleTimeoutMs = 1000;

class HostilePeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_hostile_" + std::to_string(::getpid()));
        tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        port_ = wire::free_port();
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resource_manager_.endpoint(),
            "iodev.server.config=:" + std::to_string(port_) +
                "\niodev.server.idletimeout=" + std::to_string(kIdleTimeoutMs) + "\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
        const std::string adapter = "sim:" + (folder_ / "basic.xml").string();
        const std::u16string name(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, name.c_str(), nullptr, 0), TARN_S_OK);
        // The master's start does not wait for its server.
        ASSERT_TRUE(tarn_test::eventually([&] { return answered_within(1s); }))
            << "the server never answered";
    }
    void TearDown() override
    {
        clients_.clear();
        if (master_ != 0) {
            TarnFreeMaster(master_);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    // A client that connects, says hello and asks the transaction size is answered in time.
    bool answered_within(std::chrono::milliseconds limit)
    {
        const auto start = std::chrono::steady_clock::now();
        Client client(port_);
        const std::uint8_t id = client.connected() ? client.hello(limit) : 0;
        if (id == 0) {
            return false;
        }
        const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start);
        const auto reply =
            call(client, id, 1, wire::request(SVC_IODEV_TRANSACTION_SIZE_REQUEST.id, {}),
                 left > 0ms ? left : 0ms);
        return reply.has_value() && reply->result == TARN_S_OK && reply->values.size() == 1;
    }

    // Sends a request and reads its reply.
    std::optional<wire::Reply> call(Client& client, std::uint8_t id, std::uint16_t sequence,
                                    const std::vector<std::uint8_t>& message,
                                    std::chrono::milliseconds limit = 10s)
    {
        if (!client.send_bytes(wire::data_record(id, sequence, message))) {
            return std::nullopt;
        }
        Record record;
        if (client.receive(&record, limit) != Client::Got::record || record.sequence != sequence) {
            return std::nullopt;
        }
        return wire::parse_reply(record.payload);
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    fs::path folder_;
    std::uint16_t port_ = 0;
    std::unique_ptr<tarn_test::IniFile> ini_;
    TARN_HANDLE master_ = 0;
    std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(HostilePeers, RequestsThatCrashedOrStalledTheMasterAreAnsweredAndTheServerGoesOn)
{
    Client peer(port_);
    const std::uint8_t id = peer.hello();
    ASSERT_NE(id, 0);
    std::uint16_t sequence = 0;
    struct Replayed {
        const char* what;
        std::vector<std::uint8_t> message;
        TARN_RESULT result;
    };
    const Replayed records[] = {
        // 24 bytes naming services of the SYS environment that are no remote requests.
        {"the server's context", wire::request(SVC_IODEV_GET_CONTEXT.id, {1, 2, 3}),
         TARN_E_NOT_IMPLEMENTED},
        {"the server's stop", wire::request(SVC_IODEV_SERVER_STOP.id, {1, 2, 3}),
         TARN_E_NOT_IMPLEMENTED},
        {"a queue of 0x7FFFFFFF entries",
         wire::request(SVC_SYNCQUEUE_REMOTE_CREATE.id, {0x7FFFFFFF}), TARN_E_INVALID_ARGUMENTS},
    };
    for (const Replayed& record : records) {
        SCOPED_TRACE(record.what);
        const auto reply = call(peer, id, ++sequence, record.message);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->result, record.result);
        EXPECT_TRUE(answered_within(1s));
    }
    // An event client given the largest capacity a 32-bit value holds, then attached.
    const auto queue =
        call(peer, id, ++sequence,
             wire::request(SVC_SYNCQUEUE_REMOTE_CREATE.id, {TARN_SYNCQUEUE_REMOTE_MAX_CAPACITY}));
    ASSERT_TRUE(queue.has_value() && queue->values.size() == 1);
    const auto handler =
        call(peer, id, ++sequence, wire::request(SVC_EVENTHANDLER_REMOTE_CREATE.id, queue->values));
    ASSERT_TRUE(handler.has_value() && handler->values.size() == 1);
    const std::uint32_t client = handler->values[0];
    const auto capacity =
        call(peer, id, ++sequence,
             wire::request(SVC_EVENTHANDLER_REMOTE_SET_CAPACITY.id, {client, 0x7FFFFFFF}));
    ASSERT_TRUE(capacity.has_value());
    EXPECT_EQ(capacity->result, TARN_E_INVALID_ARGUMENTS);
    const auto attached =
        call(peer, id, ++sequence, wire::request(SVC_EVENTHANDLER_REMOTE_ATTACH.id, {client}));
    ASSERT_TRUE(attached.has_value());
    EXPECT_EQ(attached->result, TARN_S_PENDING);
    EXPECT_TRUE(answered_within(1s));
}

TEST_F(HostilePeers, AFullTableRefusesClearlyAndSilentClientsGoAfterTheIdleTimeOut)
{
    // All of them at once, well within the idle time-out.
    for (std::uint32_t i = 0; i < TARN_STREAM_SERVER_CLIENTS; ++i) {
        clients_.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(clients_.back()->send_hello()) << i;
    }
    for (const auto& silent : clients_) {
        Record answer;
        ASSERT_EQ(silent->receive(&answer, 10s), Client::Got::record);
        ASSERT_EQ(answer.flags, 0x12);
        ASSERT_NE(answer.client_id, 0);
    }
    // The table is full: a newcomer hears why and is closed.
    Client newcomer(port_);
    ASSERT_TRUE(newcomer.connected());
    ASSERT_TRUE(newcomer.send_hello());
    Record refusal;
    ASSERT_EQ(newcomer.receive(&refusal, 10s), Client::Got::record);
    EXPECT_EQ(refusal.flags, 0x12);
    ASSERT_EQ(refusal.payload.size(), 4u);
    EXPECT_EQ(wire::get_u32(refusal.payload.data()), TARN_STREAM_SERVER_REFUSED);
    EXPECT_TRUE(newcomer.closed_within(10s));
    // The silent ones go after the idle time-out; then a well-behaved client is answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleTimeoutMs));
    EXPECT_TRUE(tarn_test::eventually([&] { return answered_within(1s); }));
    for (const auto& silent : clients_) {
        EXPECT_TRUE(silent->closed_within(5s));
    }
}

} // namespace
