// The request handlers of process-image clients and explorers, reached by a loopback client of
// the IO-device server of a master of the whole library: a peer makes, maps, attaches, publishes
// and reads clients on its own remote queue, whose wait names the client; an explorer names the
// owner of a range once its search has come back; bad requests and the peer's limits.
#include "core/stream/stream_wire_test_support.h"
#include "lib/tarncore/remote_request_test_support.h"
#include "process/delivery/pidelivery_services.h"
#include "process/image/pi_services.h"
#include "runtime/syncqueue/syncqueue_services.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace remote_testing;
using Bytes = std::vector<std::uint8_t>;

// Every test acts as a peer that knows queues, clients and explorers only by 32-bit ids and sends
// each request as a list of byte values through `ask`. Creating calls go through `make`, which
// unpacks the new id. An update or an owner search answers that it is pending, and its outcome may
// be read only after `wait_for` has seen the object's id on the remote queue. The fixture gives
// each test its own master, queue and block of outputs; the block alone is allocated directly in
// the master's environment, not by request.
constexpr std::uint32_t kOut = TARN_PI_AREA_OUTPUTS;

class PiClientRemote : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first: the queue is created over this connection and the block is allocated in
        // `remote_.env`.
        ASSERT_TRUE(remote_.start());
        const auto queue = remote_.create(SVC_SYNCQUEUE_REMOTE_CREATE.id, 64);
        ASSERT_TRUE(queue.has_value());
        queue_ = *queue;
        // Eight bytes of the outputs that no module writes.
        std::uint32_t offset = 0;
        ASSERT_EQ(service_call(remote_.env, SVC_PI_BLOCK_ALLOC, kOut | TARN_PI_BLOCK_STATIC, 0u, 8u,
                               &offset, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        // From bytes to bits, as the map requests count: an offset of 24 becomes bit 192. The
        // clients map 32 bits from here, the first half of the block.
        bit_ = offset * 8;
    }

    void TearDown() override { remote_.stop(); }

    Answer ask(std::uint32_t service, const std::vector<Bytes>& values)
    {
        // The namespace has to be spelled out, because inside the class the member `ask` hides the
        // function of the same name.
        return remote_testing::ask(remote_, service, values);
    }

    // Returns 0 unless the answer is a success with exactly one value, so a test that builds on
    // the id asserts that it is not 0.
    std::uint32_t make(std::uint32_t service, const std::vector<Bytes>& values)
    {
        const Answer answer = ask(service, values);
        EXPECT_EQ(answer.result, TARN_S_OK) << std::hex << service;
        return answer.result == TARN_S_OK && answer.values.size() == 1 ? u32_of(answer.values[0])
                                                                       : 0;
    }

    // A mapped and attached client of the flags over the 32 bits.
    std::uint32_t client(std::uint32_t flags)
    {
        // The queue is fixed at creation and is where the client's id will turn up. The map has to
        // precede the attach, which here is expected to finish at once.
        const std::uint32_t id = make(SVC_PI_CLIENT_REMOTE_CREATE.id, {u32(flags), u32(queue_)});
        EXPECT_EQ(ask(SVC_PI_CLIENT_REMOTE_MAP.id, {u32(id), u32(kOut), u32(bit_), u32(32)}).result,
                  TARN_S_OK);
        EXPECT_EQ(ask(SVC_PI_CLIENT_REMOTE_ATTACH.id, {u32(id)}).result, TARN_S_OK);
        return id;
    }

    // Waits on the remote queue until it names the object.
    bool wait_for(std::uint32_t id)
    {
        // A reply that names another object is dropped and not remembered. Tests therefore wait
        // for one operation before they start the next; with two under way, waiting for the second
        // could swallow the report of the first. The limit on tries turns a lost report into a
        // failed assertion instead of a hang.
        for (int i = 0; i < 200; ++i) {
            const auto reply = remote_.call(SVC_SYNCQUEUE_REMOTE_WAIT.id, {queue_, 100u});
            if (reply.has_value() && reply->values.size() == 1 && reply->values[0] == id) {
                return true;
            }
        }
        return false;
    }

    // The process id in the path keeps test processes that run at the same time apart.
    RemoteMaster remote_{::testing::TempDir() + "/piclient_remote_" + std::to_string(::getpid())};
    std::uint32_t queue_ = 0;
    std::uint32_t bit_ = 0;
};

// A writer's value reaches a reader through two deliveries, each reported on the peer's queue.
TEST_F(PiClientRemote, APeerPublishesAndReadsThroughItsQueue)
{
    const std::uint32_t writer = client(TARN_PI_CLIENT_FLAG_WRITER);
    const std::uint32_t reader = client(TARN_PI_CLIENT_FLAG_READER);
    // Four bytes for the 32 mapped bits, compared as bytes all the way, so the byte order of the
    // machine plays no part.
    const Bytes value = {0x21, 0x43, 0x65, 0x87};
    // This fills only the writer's own image; the update below carries it to the process image.
    EXPECT_EQ(ask(SVC_PI_CLIENT_REMOTE_SET_VARIABLE.id,
                  {u32(writer), u32(kOut), u32(bit_), u32(32), value})
                  .result,
              TARN_S_OK);
    EXPECT_EQ(ask(SVC_PI_CLIENT_REMOTE_UPDATE.id, {u32(writer)}).result, TARN_S_PENDING);
    ASSERT_TRUE(wait_for(writer));
    const Answer status = ask(SVC_PI_CLIENT_REMOTE_GET_STATUS.id, {u32(writer)});
    // The status has two values, and the first holds the status bits. The count is asserted before
    // it is indexed.
    ASSERT_EQ(status.values.size(), 2u);
    EXPECT_NE(u32_of(status.values[0]) & TARN_PI_CLIENT_STATUS_DELIVERED, 0u);

    // Started only after the writer's delivery was reported; a read posted earlier could still
    // find the old bytes in the image.
    EXPECT_EQ(ask(SVC_PI_CLIENT_REMOTE_UPDATE.id, {u32(reader)}).result, TARN_S_PENDING);
    ASSERT_TRUE(wait_for(reader));
    const Answer read =
        ask(SVC_PI_CLIENT_REMOTE_GET_VARIABLE.id, {u32(reader), u32(kOut), u32(bit_), u32(32)});
    ASSERT_EQ(read.result, TARN_S_OK);
    ASSERT_EQ(read.values.size(), 1u);
    EXPECT_EQ(read.values[0], value);
    // The delivery buffer is the client's whole image. With one range of 32 bits mapped, it equals
    // the variable just read and is 4 bytes long.
    const Answer buffer = ask(SVC_PI_CLIENT_REMOTE_GET_DELIVERY_BUFFER.id, {u32(reader), u32(4)});
    ASSERT_EQ(buffer.values.size(), 1u);
    EXPECT_EQ(buffer.values[0], value);
    const Answer size = ask(SVC_PI_CLIENT_REMOTE_GET_DELIVERY_BUFFER_SIZE.id, {u32(reader)});
    ASSERT_EQ(size.values.size(), 1u);
    EXPECT_EQ(u32_of(size.values[0]), 4u);

    // Both deliveries have been reported, so nothing is left for a detach to wait for and it
    // answers with success, not as pending. The destroy can follow directly.
    for (const std::uint32_t id : {writer, reader}) {
        EXPECT_EQ(ask(SVC_PI_CLIENT_REMOTE_DETACH.id, {u32(id)}).result, TARN_S_OK);
        EXPECT_EQ(ask(SVC_PI_CLIENT_REMOTE_DESTROY.id, {u32(id)}).result, TARN_S_OK);
        EXPECT_NE(ask(SVC_PI_CLIENT_REMOTE_GET_STATUS.id, {u32(id)}).result, TARN_S_OK)
            << "the id is gone";
    }
}

// The explorer's search reports on the queue; its status then carries the result, the range and
// the owner's name.
TEST_F(PiClientRemote, AnExplorerNamesTheOwnerOnceItsSearchIsBack)
{
    // The writer never updates: being mapped and attached is enough for the search to find it as
    // owner.
    const std::uint32_t writer = client(TARN_PI_CLIENT_FLAG_WRITER);
    const std::string name = "Remote.Writer";
    // The name travels as its 13 characters without a terminating zero.
    EXPECT_EQ(ask(SVC_PI_CLIENT_REMOTE_SET_NAME.id, {u32(writer), Bytes(name.begin(), name.end())})
                  .result,
              TARN_S_OK);
    const std::uint32_t explorer = make(SVC_PI_EXPLORER_REMOTE_CREATE.id, {u32(queue_)});
    ASSERT_NE(explorer, 0u);
    EXPECT_EQ(ask(SVC_PI_EXPLORER_REMOTE_FIND_OWNER.id,
                  {u32(explorer), u32(kOut), u32(bit_), u32(32), u32(64)})
                  .result,
              TARN_S_PENDING);
    // The search result is in the status only once the queue has named the explorer.
    ASSERT_TRUE(wait_for(explorer));
    const Answer status = ask(SVC_PI_EXPLORER_REMOTE_GET_STATUS.id, {u32(explorer)});
    ASSERT_EQ(status.result, TARN_S_OK);
    ASSERT_EQ(status.values.size(), 1u);
    const Bytes& bytes = status.values[0];
    // One value of fixed size: three 32-bit words at bytes 0, 4 and 8, then the name field from
    // byte 12. The size is asserted because the slices below would otherwise read past the end.
    ASSERT_EQ(bytes.size(), 12u + TARN_PI_CLIENT_REMOTE_MAX_NAME);
    // The search's own result, apart from `status.result`, which only says that the status request
    // was answered.
    EXPECT_EQ(u32_of(Bytes(bytes.begin(), bytes.begin() + 4)), TARN_S_OK);
    EXPECT_EQ(u32_of(Bytes(bytes.begin() + 4, bytes.begin() + 8)), bit_);
    EXPECT_EQ(u32_of(Bytes(bytes.begin() + 8, bytes.begin() + 12)), 32u);
    // Reads up to the first zero, so the rest of the name field is not compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 12)), name);
    EXPECT_EQ(ask(SVC_PI_EXPLORER_REMOTE_DESTROY.id, {u32(explorer)}).result, TARN_S_OK);
    EXPECT_EQ(ask(SVC_PI_CLIENT_REMOTE_DETACH.id, {u32(writer)}).result, TARN_S_OK);
    EXPECT_EQ(ask(SVC_PI_CLIENT_REMOTE_DESTROY.id, {u32(writer)}).result, TARN_S_OK);
}

// What a peer sends is checked before anything is made.
TEST_F(PiClientRemote, BadRequestsAreRefused)
{
    // Created but neither mapped nor attached, which is why it can be destroyed at the end without
    // a detach. Its id also serves as a valid id of the wrong kind where a queue or an explorer is
    // expected.
    const std::uint32_t c =
        make(SVC_PI_CLIENT_REMOTE_CREATE.id, {u32(TARN_PI_CLIENT_FLAG_READER), u32(queue_)});
    ASSERT_NE(c, 0u);
    struct Case {
        const char* what;
        std::uint32_t service;
        std::vector<Bytes> values;
        TARN_RESULT expected;
    };
    // The expected codes also pin the order of the checks. This client is not attached, yet the
    // short value (1 byte for 32 bits, which need 4) and the surplus value of the attach must be
    // refused as invalid arguments, so the form of a request is checked before the client's state.
    // The oversized read asks for 0x100000 bytes, 1 MiB, and has a code of its own.
    const Case cases[] = {
        {"a pool past the limit",
         SVC_PI_CLIENT_REMOTE_SET_POOL_SIZE.id,
         {u32(c), u32(TARN_PI_CLIENT_REMOTE_MAX_POOL + 1)},
         TARN_E_INVALID_ARGUMENTS},
        {"a priority out of the list",
         SVC_PI_CLIENT_REMOTE_SET_PRIORITY.id,
         {u32(c), u32(0x2000)},
         TARN_E_INVALID_ARGUMENTS},
        {"a value too short",
         SVC_PI_CLIENT_REMOTE_SET_VARIABLE.id,
         {u32(c), u32(kOut), u32(bit_), u32(32), Bytes{1}},
         TARN_E_INVALID_ARGUMENTS},
        {"a value more",
         SVC_PI_CLIENT_REMOTE_ATTACH.id,
         {u32(c), u32(0)},
         TARN_E_INVALID_ARGUMENTS},
        {"a queue that is no queue",
         SVC_PI_CLIENT_REMOTE_CREATE.id,
         {u32(1), u32(c)},
         TARN_E_BAD_OBJECT},
        {"an explorer on what is no queue",
         SVC_PI_EXPLORER_REMOTE_CREATE.id,
         {u32(c)},
         TARN_E_BAD_OBJECT},
        {"a client taken for an explorer",
         SVC_PI_EXPLORER_REMOTE_GET_STATUS.id,
         {u32(c)},
         TARN_E_BAD_OBJECT},
        {"a reply past the record",
         SVC_PI_CLIENT_REMOTE_GET_DELIVERY_BUFFER.id,
         {u32(c), u32(0x100000)},
         TARN_E_BUFFER_LIMIT},
    };
    for (const Case& k : cases) {
        // An expectation, not an assertion, so one wrong code does not hide the cases after it;
        // `what` tells them apart.
        EXPECT_EQ(ask(k.service, k.values).result, k.expected) << k.what;
    }
    // Succeeds only if none of the refused requests has attached or removed the client.
    EXPECT_EQ(ask(SVC_PI_CLIENT_REMOTE_DESTROY.id, {u32(c)}).result, TARN_S_OK);
}

} // namespace
