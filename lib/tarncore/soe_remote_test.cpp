// The SoE request functions of remote clients, reached by a loopback client of the IO-device
// server of a master of the whole library: read, write and abort requests made by the client with
// its own sync queue, their packets as the master holds them (the write's declared length in its
// mailbox header), the refusals (drive numbers above 7, a total past 16 bits, values of the wrong
// width, ids that name the wrong thing or nothing).
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "lib/tarncore/remote_request_test_support.h"
#include "mailbox/request/mailbox_request.h"
#include "mailbox/request/mailbox_request_services.h"
#include "master/instance/master_services.h"
#include "protocols/soe/soe_services.h"
#include "runtime/iodev/iodev_services.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace remote_testing;
using Bytes = std::vector<std::uint8_t>;
using Packet = std::array<std::uint8_t, 10>;

constexpr std::uint16_t kStation = 1002;

class SoeRemote : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(remote_.start());
        TARN_ENV* master = remote_.env;
        service_call(master, SVC_MASTER_LOCK);
        const TARN_RESULT made = make_mailbox_request_pool(master);
        service_call(master, SVC_MASTER_UNLOCK);
        ASSERT_EQ(made, TARN_S_OK);
        const auto queue = remote_.create(SVC_SYNCQUEUE_REMOTE_CREATE.id, 64);
        ASSERT_TRUE(queue.has_value());
        queue_ = *queue;
    }

    void TearDown() override { remote_.stop(); }

    Answer ask(std::uint32_t service, const std::vector<Bytes>& values)
    {
        return remote_testing::ask(remote_, service, values);
    }

    // The mailbox header and SoE header of the request the id names, read as the exports read a
    // request: through its handle, pinned, under the master's lock.
    Packet packet_of(std::uint32_t id)
    {
        Packet bytes{};
        void* entry = nullptr;
        EXPECT_EQ(service_call(remote_.observed.sys.load(), SVC_IODEV_LOOKUP_OBJECT, id, &entry),
                  TARN_S_OK);
        const auto handle = static_cast<TARN_HANDLE>(reinterpret_cast<std::uintptr_t>(entry));
        EXPECT_EQ(handle_call_pinned(library_root_env(), handle, TARN_HANDLE_KIND_MAILBOX_REQUEST,
                                     [&](TARN_ENV* env, void* r) {
                                         return service_call(env, SVC_MAILBOX_REQUEST_READ_BITS,
                                                             static_cast<TARN_MAILBOX_REQUEST*>(r),
                                                             0u, 80u,
                                                             static_cast<void*>(bytes.data()));
                                     }),
                  TARN_S_OK);
        return bytes;
    }

    RemoteMaster remote_{"/tmp/tarn_soeremote_" + std::to_string(::getpid())};
    std::uint32_t queue_ = 0;
};

// Bytes 0-1 the declared length (a write's), 5 the type, 6 to 9 the SoE header.
TEST_F(SoeRemote, RequestsAreSoeHeadersMadeByTheirIds)
{
    struct Case {
        const char* what;
        std::uint32_t service;
        std::vector<Bytes> values;
        std::uint16_t declared;
        std::array<std::uint8_t, 4> soe;
    };
    const Bytes queue = u32(queue_);
    const Case cases[] = {
        {"read of drive 2, S-0-0047",
         SVC_SOE_REMOTE_READ_REQUEST_CREATE.id,
         {u16(kStation), {2}, {0x40}, u16(47), queue},
         0,
         {0x41, 0x40, 47, 0}},
        {"write of 300 bytes to P-0-0001",
         SVC_SOE_REMOTE_WRITE_REQUEST_CREATE.id,
         {u16(kStation), {7}, {0x40}, u16(0x8001), u32(300), queue},
         300,
         {0xE3, 0x40, 0x01, 0x80}},
        {"streamed write",
         SVC_SOE_REMOTE_WRITE_REQUEST_CREATE.id,
         {u16(kStation), {0}, {0x40}, u16(0x8001), u32(0xFFFF), queue},
         0xFFFF,
         {0x03, 0x40, 0x01, 0x80}},
        {"abort",
         SVC_SOE_REMOTE_ABORT_REQUEST_CREATE.id,
         {u16(kStation), {1}, {0x40}, u16(0x8001), queue},
         0,
         {0x33, 0x40, 0x01, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = ask(c.service, c.values);
        ASSERT_EQ(answer.result, TARN_S_OK);
        ASSERT_EQ(answer.values.size(), 1u);
        const std::uint32_t id = u32_of(answer.values[0]);
        ASSERT_NE(id, 0u);
        const Packet packet = packet_of(id);
        EXPECT_EQ(packet[0] | packet[1] << 8, c.declared);
        EXPECT_EQ(packet[5] & 0x0F, 5) << "an SoE mailbox packet";
        EXPECT_TRUE(std::equal(c.soe.begin(), c.soe.end(), packet.begin() + 6));
        // The request is the mailbox request's own: its remote functions reach and destroy it.
        EXPECT_EQ(ask(SVC_MAILBOX_REQUEST_REMOTE_DESTROY.id, {u32(id)}).result, TARN_S_OK);
        EXPECT_NE(ask(SVC_MAILBOX_REQUEST_REMOTE_DESTROY.id, {u32(id)}).result, TARN_S_OK)
            << "the id went with the request";
    }
}

TEST_F(SoeRemote, WrongValuesAndIdsMakeNothing)
{
    const Bytes queue = u32(queue_);
    const std::uint32_t read = SVC_SOE_REMOTE_READ_REQUEST_CREATE.id;
    const std::uint32_t write = SVC_SOE_REMOTE_WRITE_REQUEST_CREATE.id;
    struct Case {
        const char* what;
        std::uint32_t service;
        std::vector<Bytes> values;
        TARN_RESULT expected;
    };
    const Case cases[] = {
        {"drive 8", read, {u16(kStation), {8}, {0x40}, u16(1), queue}, 0x8002},
        {"drive 9 writing", write, {u16(kStation), {9}, {0x40}, u16(1), u32(2), queue}, 0x8002},
        {"a total past 16 bits",
         write,
         {u16(kStation), {0}, {0x40}, u16(1), u32(0x10000), queue},
         0x8002},
        {"a queue id that names nothing",
         read,
         {u16(kStation), {0}, {0x40}, u16(1), u32(queue_ + 99)},
         0x8002},
        {"a drive number of two bytes",
         read,
         {u16(kStation), {0, 0}, {0x40}, u16(1), queue},
         0x8002},
        {"one value too many", read, {u16(kStation), {0}, {0x40}, u16(1), queue, queue}, 0x8002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = ask(c.service, c.values);
        EXPECT_EQ(answer.result, c.expected);
        for (const Bytes& value : answer.values) {
            EXPECT_EQ(u32_of(value), 0u) << "no object id without a request";
        }
    }
}

} // namespace
