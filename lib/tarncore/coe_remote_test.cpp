// The CoE request functions of remote clients, reached by a loopback client of the IO-device
// server of a master of the whole library: SDO requests made by the client with its own sync
// queue, their packets as the master holds them, complete access switched on by the request's
// object id, the refusals, and the ids that name the wrong thing or nothing.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/registrar/registrar_services.h"
#include "lib/tarncore/remote_request_test_support.h"
#include "mailbox/request/mailbox_request.h"
#include "mailbox/request/mailbox_request_services.h"
#include "master/instance/master_services.h"
#include "protocols/coe/coe_services.h"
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
using Packet = std::array<std::uint8_t, 16>;

constexpr std::uint16_t kStation = 1002;

class CoeRemote : public ::testing::Test {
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

    // A new request's object id, or 0.
    std::uint32_t create(const std::vector<Bytes>& values, bool download)
    {
        const Answer answer = ask(download ? SVC_COE_REMOTE_SDO_DOWNLOAD_REQUEST_CREATE.id
                                           : SVC_COE_REMOTE_SDO_UPLOAD_REQUEST_CREATE.id,
                                  values);
        EXPECT_EQ(answer.result, TARN_S_OK);
        EXPECT_EQ(answer.values.size(), 1u);
        return answer.result == TARN_S_OK && answer.values.size() == 1 ? u32_of(answer.values[0])
                                                                       : 0;
    }

    // The first length bytes of the request the id names (mailbox header and SDO frame), read as
    // the exports read a request: through its handle, pinned, under the master's lock.
    Packet packet_of(std::uint32_t id, std::uint32_t length = 12)
    {
        Packet bytes{};
        void* entry = nullptr;
        EXPECT_EQ(service_call(remote_.observed.sys.load(), SVC_IODEV_LOOKUP_OBJECT, id, &entry),
                  TARN_S_OK);
        const auto handle = static_cast<TARN_HANDLE>(reinterpret_cast<std::uintptr_t>(entry));
        EXPECT_EQ(handle_call_pinned(library_root_env(), handle, TARN_HANDLE_KIND_MAILBOX_REQUEST,
                                     [&](TARN_ENV* env, void* r) {
                                         return service_call(
                                             env, SVC_MAILBOX_REQUEST_READ_BITS,
                                             static_cast<TARN_MAILBOX_REQUEST*>(r), 0u, length * 8,
                                             static_cast<void*>(bytes.data()));
                                     }),
                  TARN_S_OK);
        return bytes;
    }

    RemoteMaster remote_{"/tmp/tarn_coeremote_" + std::to_string(::getpid())};
    std::uint32_t queue_ = 0;
};

// Bytes 6 to 15: CoE header (service 2), command, index, subindex, four data bytes.
TEST_F(CoeRemote, RequestsAreSdoInitiatesAndTakeCompleteAccessByTheirIds)
{
    struct Case {
        const char* what;
        bool download;
        std::vector<Bytes> values;
        std::array<std::uint8_t, 10> sdo;
        std::uint32_t length; // of the request: 12 for an expedited download
        TARN_RESULT complete_access;
        std::uint8_t command_after;
    };
    const Bytes queue = u32(queue_);
    const Case cases[] = {
        {"upload of 0x1018:1",
         false,
         {u16(kStation), u16(0x1018), {1}, queue},
         {0x00, 0x20, 0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0},
         16,
         TARN_S_OK,
         0x50},
        {"normal download of 5 bytes to 0x1C12:0",
         true,
         {u16(kStation), u16(0x1C12), {0}, u32(5), queue},
         {0x00, 0x20, 0x20, 0x12, 0x1C, 0x00, 5, 0, 0, 0},
         16,
         TARN_S_OK,
         0x30},
        {"expedited download of 4 bytes to subindex 2",
         true,
         {u16(kStation), u16(0x6060), {2}, u32(4), queue},
         {0x00, 0x20, 0x22, 0x60, 0x60, 0x02, 0, 0, 0, 0},
         12,
         0x8002,
         0x22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t id = create(c.values, c.download);
        ASSERT_NE(id, 0u);
        Packet packet = packet_of(id, c.length);
        EXPECT_EQ(packet[5] & 0x0F, 3) << "a CoE mailbox packet";
        EXPECT_TRUE(std::equal(c.sdo.begin(), c.sdo.end(), packet.begin() + 6));
        EXPECT_EQ(ask(SVC_MAILBOX_REQUEST_REMOTE_SET_TIMEOUT.id, {u32(id), u32(100)}).result,
                  TARN_S_OK);
        const Answer enabled = ask(SVC_COE_REMOTE_SDO_ENABLE_COMPLETE_ACCESS.id, {u32(id)});
        EXPECT_EQ(enabled.result, c.complete_access);
        EXPECT_TRUE(enabled.values.empty());
        packet = packet_of(id);
        EXPECT_EQ(packet[8], c.command_after);
        // The request is the mailbox request's own: its remote functions reach and destroy it.
        EXPECT_EQ(ask(SVC_MAILBOX_REQUEST_REMOTE_DESTROY.id, {u32(id)}).result, TARN_S_OK);
        EXPECT_EQ(ask(SVC_COE_REMOTE_SDO_ENABLE_COMPLETE_ACCESS.id, {u32(id)}).result, 0x8002u)
            << "the id went with the request";
    }
}

// Bytes 6 to 15: CoE header (service 8), the SDO-information header, then the request's own.
TEST_F(CoeRemote, SdoInformationRequestsAreMadeByTheirIds)
{
    struct Case {
        const char* what;
        std::uint32_t service;
        std::vector<Bytes> values;
        std::vector<std::uint8_t> packet; // from byte 6
        std::uint32_t length; // of the request with its mailbox header
    };
    const Bytes queue = u32(queue_);
    const Case cases[] = {
        {"object list of type 3",
         SVC_COE_REMOTE_OD_LIST_REQUEST_CREATE.id,
         {u16(kStation), u16(3), queue},
         {0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00},
         14},
        {"description of 0x1018",
         SVC_COE_REMOTE_OBJ_DESC_REQUEST_CREATE.id,
         {u16(kStation), u16(0x1018), queue},
         {0x00, 0x80, 0x03, 0x00, 0x00, 0x00, 0x18, 0x10},
         14},
        {"entry 0x6040:2 with value info 0x78",
         SVC_COE_REMOTE_ENTRY_DESC_REQUEST_CREATE.id,
         {u16(kStation), u16(0x6040), {2}, {0x78}, queue},
         {0x00, 0x80, 0x05, 0x00, 0x00, 0x00, 0x40, 0x60, 0x02, 0x78},
         16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = ask(c.service, c.values);
        ASSERT_EQ(answer.result, TARN_S_OK);
        ASSERT_EQ(answer.values.size(), 1u);
        const std::uint32_t id = u32_of(answer.values[0]);
        ASSERT_NE(id, 0u);
        const Packet packet = packet_of(id, c.length);
        EXPECT_TRUE(std::equal(c.packet.begin(), c.packet.end(), packet.begin() + 6));
        EXPECT_EQ(ask(SVC_MAILBOX_REQUEST_REMOTE_DESTROY.id, {u32(id)}).result, TARN_S_OK);
        // A subindex or value info of two bytes, and a value too many, make nothing.
        std::vector<Bytes> wrong = c.values;
        wrong.push_back(queue);
        EXPECT_EQ(ask(c.service, wrong).result, 0x8002u);
    }
    EXPECT_EQ(ask(SVC_COE_REMOTE_ENTRY_DESC_REQUEST_CREATE.id,
                  {u16(kStation), u16(0x6040), {2, 0}, {0x78}, queue})
                  .result,
              0x8002u);
}

TEST_F(CoeRemote, WrongValuesAndIdsMakeNothing)
{
    const Bytes queue = u32(queue_);
    const std::uint32_t request =
        create({u16(kStation), u16(0x1000), {0}, queue}, false);
    ASSERT_NE(request, 0u);
    struct Case {
        const char* what;
        std::uint32_t service;
        std::vector<Bytes> values;
        TARN_RESULT expected;
    };
    const std::uint32_t upload = SVC_COE_REMOTE_SDO_UPLOAD_REQUEST_CREATE.id;
    const std::uint32_t download = SVC_COE_REMOTE_SDO_DOWNLOAD_REQUEST_CREATE.id;
    const Case cases[] = {
        {"a download of no bytes", download, {u16(kStation), u16(0x2000), {1}, u32(0), queue},
         0x8002},
        {"a queue id that names nothing", upload, {u16(kStation), u16(0x1000), {0}, u32(queue_ + 99)},
         0x8002},
        {"a request's id as the queue", upload, {u16(kStation), u16(0x1000), {0}, u32(request)},
         TARN_E_BAD_OBJECT},
        {"a subindex of two bytes", upload, {u16(kStation), u16(0x1000), {0, 0}, queue}, 0x8002},
        {"one value too many",
         upload,
         {u16(kStation), u16(0x1000), {0}, queue, queue},
         0x8002},
        {"a size of two bytes", download, {u16(kStation), u16(0x2000), {1}, {5, 0}, queue},
         0x8002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = ask(c.service, c.values);
        EXPECT_EQ(answer.result, c.expected);
        for (const Bytes& value : answer.values) {
            EXPECT_EQ(u32_of(value), 0u) << "no object id without a request";
        }
    }
    // Complete access needs a request: the queue's id names a sync queue, a wrong-sized id nothing.
    EXPECT_EQ(ask(SVC_COE_REMOTE_SDO_ENABLE_COMPLETE_ACCESS.id, {queue}).result,
              TARN_E_BAD_OBJECT);
    EXPECT_EQ(ask(SVC_COE_REMOTE_SDO_ENABLE_COMPLETE_ACCESS.id, {u16(1)}).result, 0x8002u);
    // The refusals made nothing the pool would miss: the request made first is still the only one.
    EXPECT_EQ(packet_of(request)[8], 0x40);
    EXPECT_EQ(ask(SVC_MAILBOX_REQUEST_REMOTE_DESTROY.id, {u32(request)}).result, TARN_S_OK);
}

} // namespace
