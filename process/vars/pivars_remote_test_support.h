// A peer of a master's IO-device server, for the tests of the process image's request handlers:
// a master with both process-image modules and the server, its SYS environment polled by the
// test's thread as the SYS executor polls it, and a client written against the record and
// message formats with plain sockets (core/stream/stream_wire_test_support.h), sharing no server
// code.
#pragma once

#include "core/stream/stream_wire_test_support.h"
#include "process/vars/pivars_test_support.h"
#include "runtime/iodev/iodev.h"
#include "runtime/tasks/task_test_support.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace remote_peer {

using Bytes = std::vector<std::uint8_t>;
using wire::Client;
using wire::Record;

inline Bytes u32_bytes(std::uint32_t value)
{
    Bytes out;
    wire::put_u32(out, value);
    return out;
}

// A request message of arbitrary values.
inline Bytes message(std::uint32_t service, const std::vector<Bytes>& values)
{
    // Layout: service, number of values, one offset more than there are values, then the bytes of
    // the values without gaps.
    Bytes out;
    wire::put_u32(out, service);
    const auto n = static_cast<std::uint32_t>(values.size());
    wire::put_u32(out, n);
    // Offsets count from the start of the message. Two u32 values give 8 + 4 * 3 = 20 for the
    // first, then 24 and 28, the total size.
    std::uint32_t at = 8 + 4 * (n + 1);
    wire::put_u32(out, at);
    for (const Bytes& value : values) {
        at += static_cast<std::uint32_t>(value.size());
        wire::put_u32(out, at);
    }
    for (const Bytes& value : values) {
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

// A reply as the peer reads it: the result and each value's bytes.
struct Answer {
    // Keeps this value when a reply cannot be parsed, so a comparison with an expected result
    // fails.
    std::uint32_t result = 0xFFFFFFFFu;
    std::vector<Bytes> values;

    std::uint32_t u32(std::size_t i) const
    {
        // A missing or other-sized value yields a marker instead of a read out of bounds.
        return i < values.size() && values[i].size() == 4 ? wire::get_u32(values[i].data())
                                                          : 0xDEADBEEFu;
    }
};

// Accepts a payload only if its offset table and every value lie inside it; otherwise there is no
// answer at all, not a partial one.
inline std::optional<Answer> parse(const Bytes& payload)
{
    // Result, count and the one offset that even an empty reply has.
    if (payload.size() < 12) {
        return std::nullopt;
    }
    Answer answer;
    answer.result = wire::get_u32(payload.data());
    const std::uint32_t n = wire::get_u32(payload.data() + 4);
    // Widened before the addition, so a count of 0xFFFFFFFF does not wrap to an empty table.
    if (payload.size() < 8 + 4 * (std::size_t{n} + 1)) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t from = wire::get_u32(payload.data() + 8 + 4 * i);
        const std::uint32_t to = wire::get_u32(payload.data() + 12 + 4 * i);
        if (from > to || to > payload.size()) {
            return std::nullopt;
        }
        answer.values.emplace_back(payload.begin() + from, payload.begin() + to);
    }
    return answer;
}

// Brings up the master, the server and one connected client for each test. No other thread polls
// the server, so it makes progress only inside poll_until_record.
class RemotePeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static constexpr TARN_MODULE_LIST_ENTRY modules[] = {
            {TARN_MODULE_PI, "process image", pi_module_entry},
            {TARN_MODULE_PIVARS, "PI variables", pivars_module_entry},
            {TARN_MODULE_IODEV, "IO-device server", iodev_module_entry},
        };
        ASSERT_EQ(pi.start(modules, std::size(modules)), TARN_S_OK);
        ASSERT_EQ(pi.create_master(&master), TARN_S_OK);
        ASSERT_EQ(pi.harness.create_executor(master, TARN_EXECUTOR_SYS, &sys), TARN_S_OK);
        before_open();
        // Port 0 lets the system choose a free one, which is read back from the running server
        // below.
        pi.ini["iodev.server.config"] = ":0";
        ASSERT_EQ(pi.open(master), TARN_S_OK);
        ASSERT_EQ(service_call_task(sys, SVC_IODEV_SERVER_START.id, 0, 0), TARN_S_OK);
        TARN_IODEV_CONTEXT* iodev = nullptr;
        ASSERT_EQ(service_call(sys, SVC_IODEV_GET_CONTEXT, &iodev), TARN_S_OK);
        std::uint16_t port = 0;
        ASSERT_EQ(stream_server_port(iodev->server, &port), TARN_S_OK);
        client = std::make_unique<Client>(port);
        ASSERT_TRUE(client->send_hello());
        Record hello;
        // The answer to the hello carries the client id that every later record must bear.
        ASSERT_TRUE(poll_until_record(&hello));
        client_id = hello.client_id;
    }

    // Also runs after a SetUp that stopped early, hence the null test. The SYS environment goes
    // before the harness that made it.
    void TearDown() override
    {
        client.reset();
        if (sys != nullptr) {
            pi.harness.destroy_executor(sys);
        }
        pi.stop();
    }

    // What a test sets up in the master before its parameters are read.
    virtual void before_open() {}

    // Alternates one poll of the server with a wait of up to 1 ms for the client, at most 5000
    // times. False when a poll fails or no record arrives.
    bool poll_until_record(Record* record)
    {
        using namespace std::chrono_literals;
        for (int i = 0; i < 5000; ++i) {
            if (service_broadcast(sys, SVC_IODEV_POLL) != TARN_S_OK) {
                return false;
            }
            if (client->receive(record, 1ms) == Client::Got::record) {
                return true;
            }
        }
        return false;
    }

    // Sends one request and waits for its reply, which must repeat the sequence number. An
    // unreadable reply becomes a default Answer.
    Answer call(std::uint32_t service, const std::vector<Bytes>& values)
    {
        ++sequence;
        EXPECT_TRUE(
            client->send_bytes(wire::data_record(client_id, sequence, message(service, values))));
        Record record;
        EXPECT_TRUE(poll_until_record(&record));
        EXPECT_EQ(record.sequence, sequence);
        return parse(record.payload).value_or(Answer{});
    }
    Answer call_u32(std::uint32_t service, const std::vector<std::uint32_t>& values)
    {
        std::vector<Bytes> bytes;
        for (std::uint32_t value : values) {
            bytes.push_back(u32_bytes(value));
        }
        return call(service, bytes);
    }

    PiHarness pi;
    TARN_ENV* master = nullptr;
    TARN_ENV* sys = nullptr;
    std::unique_ptr<Client> client;
    std::uint8_t client_id = 0;
    // Number of the last record sent; a test that sends its own record must advance it first.
    std::uint16_t sequence = 0;
};

} // namespace remote_peer
