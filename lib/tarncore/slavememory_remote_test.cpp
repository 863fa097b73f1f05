// The request handlers of the slave memory and EEPROM modules, reached by a loopback client of the
// IO-device server of a master of the whole library on the simulated segment "basic" (five
// slaves): the slave count, a write read back and EEPROM reads and checksums, each executed on a
// remote sync queue whose wait reports the request, and the requests whose values are wrong or
// name nothing.
#include "core/stream/stream_wire_test_support.h"
#include "lib/tarncore/remote_request_test_support.h"
#include "master/connection/connection_services.h"
#include "slaves/eeprom/eeprom_services.h"
#include "slaves/slavememory/slavememory_services.h"
#include "tarn/tarn_slaveaccess.h"
#include "tests/master_test_support.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace remote_testing;
using Bytes = std::vector<std::uint8_t>;

// One row of a table of requests to be refused. The values go out as they stand, one Bytes per
// value, so a row can carry a wrong width, a wrong number of values or a wrong length. The text in
// what is printed on a mismatch, to tell which row failed.
struct Case {
    const char* what;
    std::uint32_t service;
    std::vector<Bytes> values;
    TARN_RESULT expected;
};

// Each test gets its own server, client, segment folder and queue. A test makes a request with
// create, which gives its object id, executes it and waits for it with run, fetches its bytes with
// data, and destroys it by id. The object ids travel as 32-bit values, the queue's among them.
class SlaveMemoryRemote : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(remote_.start());
        const std::string adapter = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, segments_);
        const auto queue = remote_.create(SVC_SYNCQUEUE_REMOTE_CREATE.id, 64);
        ASSERT_TRUE(queue.has_value());
        queue_ = *queue;
        // The master's adapter, attached by the client too.
        const Answer master = ask(SVC_MASTER_IODEV_GET_OBJECT_ID.id, {});
        ASSERT_EQ(master.values.size(), 1u);
        // Attaching does not finish within the call: it answers pending, and its end is reported
        // on the queue given here, as the object id of the master. The queue therefore has to
        // exist first, and the id has to be asked for beforehand to recognise the report.
        ASSERT_EQ(
            ask(SVC_MASTER_IODEV_ATTACH.id, {Bytes(adapter.begin(), adapter.end()), u32(queue_)})
                .result,
            TARN_S_PENDING);
        bool settled = false;
        // A wait that brings no value, or another id, is simply tried again. The count of tries is
        // bounded, so a report that never comes fails the test instead of hanging it.
        for (int i = 0; i < 200 && !settled; ++i) {
            const auto reply = remote_.call(SVC_SYNCQUEUE_REMOTE_WAIT.id, {queue_, 100u});
            settled = reply.has_value() && reply->values.size() == 1 &&
                      reply->values[0] == u32_of(master.values[0]);
        }
        ASSERT_TRUE(settled);
    }

    // The adapter was made in segments_, so the master stops before the folder goes. GoogleTest
    // calls this also after a SetUp that failed, when the folder may not exist yet; remove_all
    // accepts that.
    void TearDown() override
    {
        remote_.stop();
        fs::remove_all(segments_);
    }

    Answer ask(std::uint32_t service, const std::vector<Bytes>& values)
    {
        // The qualified name is needed: unqualified, the lookup would find this member and not the
        // free function that takes the remote.
        return remote_testing::ask(remote_, service, values);
    }

    // A new request's object id, or 0.
    std::uint32_t create(std::uint32_t service, const std::vector<Bytes>& values)
    {
        const Answer answer = ask(service, values);
        // ASSERT cannot be used in a function that returns a value, so a failure is only recorded
        // here and the caller goes on. An OK answer without exactly one value gives 0 and records
        // nothing, which is why callers check the id against 0.
        EXPECT_EQ(answer.result, TARN_S_OK) << std::hex << service;
        return answer.result == TARN_S_OK && answer.values.size() == 1 ? u32_of(answer.values[0])
                                                                       : 0;
    }

    // Executes the request on the remote queue and waits until the queue reports it; its status.
    std::uint32_t run(std::uint32_t id, std::uint32_t execute = SVC_SLAVEMEMORY_REMOTE_EXECUTE.id,
                      std::uint32_t get_status = SVC_SLAVEMEMORY_REMOTE_GET_STATUS.id)
    {
        // Both service ids must belong to the module that made the request. The defaults are those
        // of the slave memory, so an EEPROM request has to pass its own two; a status query to the
        // wrong module answers TARN_E_BAD_OBJECT.
        EXPECT_EQ(ask(execute, {u32(id), u32(queue_)}).result, TARN_S_PENDING);
        bool reported = false;
        // Reports of other objects are taken off the queue and dropped, so two requests should not
        // be left running together if both are to be awaited here.
        for (int i = 0; i < 200 && !reported; ++i) {
            const auto reply = remote_.call(SVC_SYNCQUEUE_REMOTE_WAIT.id, {queue_, 100u});
            reported = reply.has_value() && reply->values.size() == 1 && reply->values[0] == id;
        }
        EXPECT_TRUE(reported);
        const Answer status = ask(get_status, {u32(id)});
        EXPECT_EQ(status.result, TARN_S_OK);
        // Without exactly one value there is no status to give; all bits set stands in for it, so
        // that a caller comparing with TARN_S_OK fails.
        return status.values.size() == 1 ? u32_of(status.values[0]) : 0xFFFFFFFFu;
    }

    // The bytes copied: the reply's data area has the length asked for, zero beyond them.
    Bytes data(std::uint32_t id, std::uint32_t length,
               std::uint32_t service = SVC_SLAVEMEMORY_REMOTE_GET_DATA.id)
    {
        const Answer answer = ask(service, {u32(id), u32(length)});
        EXPECT_EQ(answer.result, TARN_S_OK);
        // The answer has two values: the data area, then the number of bytes copied into it.
        // Asking 4 bytes of the slave count gives an area of 4 and a count of 2, and so the two
        // bytes 5, 0 are returned.
        if (answer.values.size() != 2 || answer.values[0].size() != length) {
            ADD_FAILURE() << "no data area of " << length << " bytes";
            return {};
        }
        const std::uint32_t copied = u32_of(answer.values[1]);
        EXPECT_LE(copied, length);
        for (std::uint32_t i = copied; i < length; ++i) {
            EXPECT_EQ(answer.values[0][i], 0) << "byte " << i;
        }
        // EXPECT_LE above does not end the function, so the count is cut to the length again;
        // otherwise a count too large would build the result from beyond the area.
        return Bytes(answer.values[0].begin(), answer.values[0].begin() + std::min(copied, length));
    }

    // The process id in both paths keeps test processes that run at the same time apart.
    RemoteMaster remote_{"/tmp/tarn_smremote_" + std::to_string(::getpid())};
    fs::path segments_ =
        fs::path(::testing::TempDir()) / ("tarn_smremote_segments_" + std::to_string(::getpid()));
    std::uint32_t queue_ = 0;
};

TEST_F(SlaveMemoryRemote, RequestsRunOnTheClientsQueue)
{
    const std::uint32_t count = create(SVC_SLAVEMEMORY_REMOTE_SCAN_SLAVES_COUNT_CREATE.id, {});
    ASSERT_NE(count, 0u);
    EXPECT_EQ(run(count), TARN_S_OK);
    // Five slaves as a 16-bit number, low byte first.
    EXPECT_EQ(data(count, 4), (Bytes{5, 0}));
    EXPECT_EQ(ask(SVC_SLAVEMEMORY_REMOTE_DESTROY.id, {u32(count)}).result, TARN_S_OK);
    EXPECT_NE(ask(SVC_SLAVEMEMORY_REMOTE_GET_STATUS.id, {u32(count)}).result, TARN_S_OK);

    // A station address written by position and read back by it; the write keeps its own copy of
    // the data, since the server reuses its buffer for the requests that follow.
    const std::uint32_t write = create(SVC_SLAVEMEMORY_REMOTE_WRITE_BY_POSITION_CREATE.id,
                                       {u16(3), u32(0x0010), u32(2), {0x21, 0x43}});
    ASSERT_NE(write, 0u);
    // The bytes 0x21, 0x43 make the address 0x4321, low byte first. The read is addressed to the
    // station that the write creates, so it can be made now but has to run after the write.
    const std::uint32_t read = create(SVC_SLAVEMEMORY_REMOTE_READ_BY_PHYSICAL_ADDRESS_CREATE.id,
                                      {u16(0x4321), u32(0x0010), u32(2)});
    ASSERT_NE(read, 0u);
    EXPECT_EQ(ask(SVC_SLAVEMEMORY_REMOTE_SET_RETRIES.id, {u32(read), u32(2)}).result, TARN_S_OK);
    // A 64-bit number, low byte first: 0x3B9ACA00 is 1,000,000,000 ns, one second.
    EXPECT_EQ(ask(SVC_SLAVEMEMORY_REMOTE_SET_TIMEOUT_NS.id,
                  {u32(read), {0x00, 0xCA, 0x9A, 0x3B, 0, 0, 0, 0}})
                  .result,
              TARN_S_OK);
    EXPECT_EQ(ask(SVC_SLAVEMEMORY_REMOTE_SET_REQUIRES.id, {u32(read), {1}, {1}}).result,
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(run(write), TARN_S_OK);
    EXPECT_EQ(run(read), TARN_S_OK);
    EXPECT_EQ(data(read, 2), (Bytes{0x21, 0x43}));
    // A write has nothing to hand back, even after it has run well.
    EXPECT_EQ(ask(SVC_SLAVEMEMORY_REMOTE_GET_DATA.id, {u32(write), u32(2)}).result,
              TARN_E_INVALID_COMMAND_TYPE);
    // A group: both run, in order, once it is done.
    EXPECT_EQ(ask(SVC_SLAVEMEMORY_REMOTE_MULTIPLE_REQUESTS_START.id, {}).result, TARN_S_OK);
    // The write is executed a second time, so a finished request can be used again. run does not
    // fit here: it would wait for the report before the group is closed.
    EXPECT_EQ(ask(SVC_SLAVEMEMORY_REMOTE_EXECUTE.id, {u32(write), u32(queue_)}).result,
              TARN_S_PENDING);
    EXPECT_EQ(ask(SVC_SLAVEMEMORY_REMOTE_MULTIPLE_REQUESTS_DONE.id, {}).result, TARN_S_OK);
    bool reported = false;
    for (int i = 0; i < 200 && !reported; ++i) {
        const auto reply = remote_.call(SVC_SYNCQUEUE_REMOTE_WAIT.id, {queue_, 100u});
        reported = reply.has_value() && reply->values.size() == 1 && reply->values[0] == write;
    }
    EXPECT_TRUE(reported);
    for (std::uint32_t id : {write, read}) {
        EXPECT_EQ(ask(SVC_SLAVEMEMORY_REMOTE_DESTROY.id, {u32(id)}).result, TARN_S_OK);
    }
}

TEST_F(SlaveMemoryRemote, RequestsWhoseValuesAreWrongAreRefused)
{
    // The limits are tried just past their edge. 0x10000 is the first offset that needs a 17th
    // bit. 1487 is one more than the 1486 data bytes a single EtherCAT datagram can have: 1500
    // bytes of Ethernet payload, less 2 for the frame header, 10 for the datagram header and 2 for
    // the working counter.
    const Case cases[] = {
        {"a write with fewer bytes than its length",
         SVC_SLAVEMEMORY_REMOTE_WRITE_BY_POSITION_CREATE.id,
         {u16(0), u32(0x0010), u32(4), {1, 2}},
         TARN_E_BUFFER_LIMIT},
        {"a write with more bytes than its length",
         SVC_SLAVEMEMORY_REMOTE_WRITE_BY_PHYSICAL_ADDRESS_CREATE.id,
         {u16(0), u32(0x0010), u32(1), {1, 2}},
         TARN_E_BUFFER_LIMIT},
        {"an ESC offset beyond 16 bits",
         SVC_SLAVEMEMORY_REMOTE_READ_BY_POSITION_CREATE.id,
         {u16(0), u32(0x10000), u32(2)},
         TARN_E_INVALID_ARGUMENTS},
        {"an address of another width",
         SVC_SLAVEMEMORY_REMOTE_READ_BY_POSITION_CREATE.id,
         {u32(0), u32(0), u32(2)},
         TARN_E_INVALID_ARGUMENTS},
        {"a read whose length is missing",
         SVC_SLAVEMEMORY_REMOTE_READ_BY_POSITION_CREATE.id,
         {u16(0), u32(0)},
         TARN_E_INVALID_ARGUMENTS},
        {"a read longer than a datagram",
         SVC_SLAVEMEMORY_REMOTE_READ_BY_POSITION_CREATE.id,
         {u16(0), u32(0), u32(1487)},
         TARN_E_BUFFER_LIMIT},
        {"more values than the request has",
         SVC_SLAVEMEMORY_REMOTE_GET_STATUS.id,
         {u32(1), u32(2)},
         TARN_E_INVALID_ARGUMENTS},
        {"an id the server never gave",
         SVC_SLAVEMEMORY_REMOTE_GET_STATUS.id,
         {u32(0x7777)},
         TARN_E_INVALID_ARGUMENTS},
        {"an execution without a queue",
         SVC_SLAVEMEMORY_REMOTE_EXECUTE.id,
         {u32(1), u32(0)},
         TARN_E_BAD_OBJECT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ask(c.service, c.values).result, c.expected) << c.what;
    }
    // An object of another kind is no request: the queue's id names a sync queue.
    EXPECT_EQ(ask(SVC_SLAVEMEMORY_REMOTE_GET_STATUS.id, {u32(queue_)}).result, TARN_E_BAD_OBJECT);
    // A data query longer than any reply carries.
    const std::uint32_t read =
        create(SVC_SLAVEMEMORY_REMOTE_READ_BY_POSITION_CREATE.id, {u16(0), u32(0), u32(2)});
    // The request was never executed; the length alone is enough for the refusal, and destroying
    // it works all the same.
    EXPECT_EQ(ask(SVC_SLAVEMEMORY_REMOTE_GET_DATA.id, {u32(read), u32(0x10000)}).result,
              TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(ask(SVC_SLAVEMEMORY_REMOTE_DESTROY.id, {u32(read)}).result, TARN_S_OK);
}

TEST_F(SlaveMemoryRemote, EepromRequestsRunOnTheClientsQueue)
{
    using tarn_test::kNoLimit;
    const std::uint32_t read =
        create(SVC_EEPROM_REMOTE_READ_BY_POSITION_CREATE.id, {u16(1), u32(0), u32(16)});
    ASSERT_NE(read, 0u);
    EXPECT_EQ(run(read, SVC_EEPROM_REMOTE_EXECUTE.id, SVC_EEPROM_REMOTE_GET_STATUS.id), TARN_S_OK);
    // The same words as the blocking list read gives; a longer area is zero past them.
    std::uint8_t expected[16] = {};
    // Position 1, the slave the remote request read, now through the export called directly on the
    // server's master.
    const std::uint16_t second[] = {1};
    ASSERT_EQ(TarnReadEEPROMByPosIndex(remote_.master, 1, second, 0, 16, expected), TARN_S_OK);
    // 20 bytes are asked of a read of 16. The comparison holds only if the count copied is 16, and
    // data checks that the last 4 are zero.
    EXPECT_EQ(data(read, 20, SVC_EEPROM_REMOTE_GET_DATA.id), Bytes(expected, expected + 16));
    EXPECT_EQ(ask(SVC_EEPROM_REMOTE_GET_DATA.id, {u32(read), u32(0x10000)}).result,
              TARN_E_BUFFER_LIMIT);
    // Low byte first this is 2^32 ns, about 4.3 s, a value that does not fit in 32 bits. Only its
    // acceptance is checked, as the request does not run again.
    EXPECT_EQ(
        ask(SVC_EEPROM_REMOTE_SET_TIMEOUT_NS.id, {u32(read), {0, 0, 0, 0, 1, 0, 0, 0}}).result,
        TARN_S_OK);
    EXPECT_EQ(ask(SVC_EEPROM_REMOTE_DESTROY.id, {u32(read)}).result, TARN_S_OK);
    EXPECT_NE(ask(SVC_EEPROM_REMOTE_GET_STATUS.id, {u32(read)}).result, TARN_S_OK);

    // The checksum of the first slave written again, as its SII already holds it.
    const std::uint32_t checksum =
        create(SVC_EEPROM_REMOTE_UPDATE_CRC_BY_POSITION_CREATE.id, {u16(0)});
    ASSERT_NE(checksum, 0u);
    EXPECT_EQ(run(checksum, SVC_EEPROM_REMOTE_EXECUTE.id, SVC_EEPROM_REMOTE_GET_STATUS.id),
              TARN_S_OK);
    EXPECT_EQ(ask(SVC_EEPROM_REMOTE_DESTROY.id, {u32(checksum)}).result, TARN_S_OK);

    // The last row makes its slave memory request while the table is built. Its id is therefore a
    // real one, and it is refused for its kind, not for being unknown.
    const Case cases[] = {
        {"a write with fewer bytes than its length",
         SVC_EEPROM_REMOTE_WRITE_BY_POSITION_CREATE.id,
         {u16(0), u32(0x20), u32(4), {1, 2}},
         TARN_E_BUFFER_LIMIT},
        {"a read longer than any reply carries",
         SVC_EEPROM_REMOTE_READ_BY_PHYSICAL_ADDRESS_CREATE.id,
         {u16(0), u32(0), u32(0x10000)},
         TARN_E_BUFFER_LIMIT},
        {"an address of another width",
         SVC_EEPROM_REMOTE_UPDATE_CRC_BY_PHYSICAL_ADDRESS.id,
         {u32(0)},
         TARN_E_INVALID_ARGUMENTS},
        {"a slave memory request is no EEPROM request",
         SVC_EEPROM_REMOTE_GET_STATUS.id,
         {u32(create(SVC_SLAVEMEMORY_REMOTE_SCAN_SLAVES_COUNT_CREATE.id, {}))},
         TARN_E_BAD_OBJECT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ask(c.service, c.values).result, c.expected) << c.what;
    }
    // A group with nothing executed in it is accepted too.
    EXPECT_EQ(ask(SVC_EEPROM_REMOTE_MULTIPLE_REQUESTS_START.id, {}).result, TARN_S_OK);
    EXPECT_EQ(ask(SVC_EEPROM_REMOTE_MULTIPLE_REQUESTS_DONE.id, {}).result, TARN_S_OK);
}

// What the peers make is held to a limit per master; a destroyed request makes room again.
TEST_F(SlaveMemoryRemote, RemoteRequestsAreHeldToTheirLimit)
{
    // The limit counts requests that exist, executed or not: none of these is ever run. The count
    // starts from nothing because the fixture starts a new master for each test.
    std::vector<std::uint32_t> made;
    for (std::uint32_t i = 0; i < TARN_SLAVEMEMORY_REMOTE_MAX_REQUESTS; ++i) {
        const std::uint32_t id = create(SVC_SLAVEMEMORY_REMOTE_SCAN_SLAVES_COUNT_CREATE.id, {});
        ASSERT_NE(id, 0u) << "request " << i;
        made.push_back(id);
    }
    // Asked directly, since create would record the expected refusal as a failure.
    EXPECT_EQ(ask(SVC_SLAVEMEMORY_REMOTE_SCAN_SLAVES_COUNT_CREATE.id, {}).result,
              TARN_E_BUFFER_LIMIT);
    // The EEPROM module's requests count on their own.
    const std::uint32_t eeprom =
        create(SVC_EEPROM_REMOTE_UPDATE_CRC_BY_POSITION_CREATE.id, {u16(0)});
    EXPECT_NE(eeprom, 0u);
    EXPECT_EQ(ask(SVC_EEPROM_REMOTE_DESTROY.id, {u32(eeprom)}).result, TARN_S_OK);
    EXPECT_EQ(ask(SVC_SLAVEMEMORY_REMOTE_DESTROY.id, {u32(made.back())}).result, TARN_S_OK);
    made.pop_back();
    // One place was freed, so exactly this one request fits again.
    EXPECT_NE(create(SVC_SLAVEMEMORY_REMOTE_SCAN_SLAVES_COUNT_CREATE.id, {}), 0u);
}

} // namespace
