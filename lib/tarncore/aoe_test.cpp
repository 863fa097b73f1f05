// AoE through the C API, on a master of the whole library connected to the example segment, whose
// drive serves AoE (values per index group and offset, answers to the request's source with its
// invoke id, fragment chains both ways, hostile answers of some index groups,
// sim/segment/aoe_server.h) with its mailbox of 256 bytes, in PRE-OP: the four commands with bare
// requests and with TarnAoECommandAdd, small and in fragments, answers for other NetIds or invoke
// ids ignored, and an answer with an AoE error code reported as an error.
#include "lib/tarncore/drive_master_test_support.h"
#include "tarn/tarn_aoe.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_sync.h"
#include "tarn/tarn_syncobj.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using tarn_test::eventually;
using tarn_test::kDriveIndex;
using tarn_test::kDriveStation;
using tarn_test::replace_once;

constexpr TARN_AOE_NETID kSlaveNet = {{5, 1, 2, 3, 4, 1}};
constexpr TARN_AOE_NETID kMasterNet = {{192, 168, 1, 10, 1, 1}};
constexpr std::uint16_t kSlavePort = 0x1234;
constexpr std::uint16_t kMasterPort = 0x8000;
// The simulated server's hostile index groups (sim/segment/aoe_server.h).
constexpr std::uint32_t kErrorGroup = 0xE000;
constexpr std::uint32_t kForeignNetIdGroup = 0xE001;
constexpr std::uint32_t kForeignInvokeGroup = 0xE002;

Bytes pattern(std::size_t n, std::uint8_t seed)
{
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 5 + (i >> 8));
    }
    return bytes;
}

class AoeMaster : public tarn_test::DriveMaster {
public:
    AoeMaster()
        : DriveMaster(
              "Aoe",
              [](std::string& esi) { replace_once(esi, "<FoE/>", "<FoE/>\n          <AoE/>"); },
              [](std::string& eni, std::size_t mailbox) {
                  replace_once(eni, "<Protocol>FoE</Protocol>",
                               "<Protocol>FoE</Protocol>\n        <Protocol>AoE</Protocol>",
                               mailbox);
              },
              "mailbox.aoe.defaulttimeoutms=3000\n")
    {
    }
};

struct Answer {
    TARN_RESULT state = 0;
    std::uint32_t flags = 0;
    Bytes data; // the answer, or the error data
};

// Runs a bare request: writes the data (the end marked), reads the answer as it comes (the
// request holds no more than its read limit at once) until the request ends.
Answer run(TARN_HANDLE queue, TARN_HANDLE request, const Bytes& data)
{
    Answer a;
    std::size_t at = 0;
    bool ended = false;
    const auto take = [&] {
        std::uint8_t buffer[600];
        std::uint32_t read = 0;
        const TARN_RESULT got =
            (a.flags & TARN_MAILBOX_REQUEST_ERROR_DATA) != 0
                ? TarnMailboxRequestReadErrorData(request, buffer, sizeof(buffer), &read)
                : TarnMailboxRequestRead(request, buffer, sizeof(buffer), &read);
        if (!TARN_FAILED(got)) {
            a.data.insert(a.data.end(), buffer, buffer + read);
        }
    };
    EXPECT_TRUE(eventually([&] {
        if (!ended) {
            std::uint32_t taken = 0;
            const TARN_RESULT written = TarnMailboxRequestWrite(
                request, data.data() + at, static_cast<std::uint32_t>(data.size() - at), 1, &taken);
            if (!TARN_FAILED(written)) {
                at += taken;
                ended = at == data.size();
            }
        }
        std::uintptr_t word = 0;
        TarnSyncQueueWait(queue, 10, &word);
        if (TarnMailboxRequestGetStatus(request, &a.flags, &a.state) != TARN_S_OK) {
            return false;
        }
        if ((a.flags & TARN_MAILBOX_REQUEST_DATA) != 0 &&
            (a.flags & TARN_MAILBOX_REQUEST_ERROR_DATA) == 0) {
            take();
        }
        return (a.flags & TARN_MAILBOX_REQUEST_FINISHED) != 0;
    }));
    take();
    EXPECT_EQ(TarnMailboxRequestDestroy(request), TARN_S_OK);
    return a;
}

TEST(AoeRequests, TheFourCommandsSmallAndInFragments)
{
    AoeMaster m;
    const TARN_HANDLE master = m.handle();
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(16, &queue), TARN_S_OK);
    for (const std::size_t size : {std::size_t{4}, std::size_t{256 - 6 - 44},
                                   std::size_t{256 - 6 - 44 + 1}, std::size_t{1000}}) {
        SCOPED_TRACE(size);
        const Bytes value = pattern(size, static_cast<std::uint8_t>(size));
        const auto length = static_cast<std::uint32_t>(size);
        TARN_HANDLE request = 0;
        ASSERT_EQ(TarnMailboxAoEWriteRequestCreate(master, kDriveStation, kSlaveNet, kSlavePort,
                                                   kMasterNet, kMasterPort, 0x4020, length, length,
                                                   queue, &request),
                  TARN_S_OK);
        Answer a = run(queue, request, value);
        EXPECT_EQ(a.state, 0u);
        std::uint32_t result = 1;
        ASSERT_EQ(TarnMailboxAoEResponseExtractResult(
                      master, a.data.data(), static_cast<std::uint32_t>(a.data.size()), &result),
                  TARN_S_OK);
        EXPECT_EQ(result, 0u);

        ASSERT_EQ(TarnMailboxAoEReadRequestCreate(master, kDriveStation, kSlaveNet, kSlavePort,
                                                  kMasterNet, kMasterPort, 0x4020, length, length,
                                                  queue, &request),
                  TARN_S_OK);
        a = run(queue, request, {});
        EXPECT_EQ(a.state, 0u);
        Bytes back(size);
        std::uint32_t back_length = 0;
        ASSERT_EQ(TarnMailboxAoEReadResponseExtractDataInfo(
                      master, a.data.data(), static_cast<std::uint32_t>(a.data.size()), back.data(),
                      length, &back_length),
                  TARN_S_OK);
        EXPECT_EQ(back_length, length);
        EXPECT_EQ(back, value);

        // ReadWrite: the server keeps what is written and answers it back.
        const Bytes other = pattern(size, 0x77);
        ASSERT_EQ(TarnMailboxAoEReadWriteRequestCreate(master, kDriveStation, kSlaveNet, kSlavePort,
                                                       kMasterNet, kMasterPort, 0x4021, 1, length,
                                                       length, queue, &request),
                  TARN_S_OK);
        a = run(queue, request, other);
        EXPECT_EQ(a.state, 0u);
        ASSERT_EQ(a.data.size(), 8 + size);
        EXPECT_EQ(Bytes(a.data.begin() + 8, a.data.end()), other);

        ASSERT_EQ(TarnMailboxAoEWriteControlRequestCreate(master, kDriveStation, kSlaveNet,
                                                          kSlavePort, kMasterNet, kMasterPort, 5, 7,
                                                          length, queue, &request),
                  TARN_S_OK);
        a = run(queue, request, value);
        EXPECT_EQ(a.state, 0u);
        EXPECT_EQ(a.data, (Bytes{0, 0, 0, 0}));
    }
    std::uint32_t result = 0;
    const std::uint8_t three[3] = {};
    EXPECT_EQ(TarnMailboxAoEResponseExtractResult(master, three, 3, &result), TARN_E_ARRAY_BOUNDS);
    EXPECT_EQ(TarnMailboxAoEResponseExtractResult(master, nullptr, 4, &result),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMailboxAoEReadResponseExtractDataInfo(master, three, 3, nullptr, 0, nullptr),
              TARN_E_ARRAY_BOUNDS);
    TARN_HANDLE request = 0;
    EXPECT_EQ(TarnMailboxAoEReadRequestCreate(master, kDriveStation, kSlaveNet, kSlavePort,
                                              kMasterNet, kMasterPort, 1, 2, 3, master, &request),
              TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMailboxAoEReadRequestCreate(master, kDriveStation, kSlaveNet, kSlavePort,
                                              kMasterNet, kMasterPort, 1, 2, 3, queue, nullptr),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

// Hostile answers: one to another NetId or with another invoke id comes before the right one and
// is ignored; an AoE error code ends the request with 0x8621 and the code as error data.
TEST(AoeRequests, ForeignAnswersAreIgnoredAndAnErrorCodeIsTheErrorData)
{
    AoeMaster m;
    const TARN_HANDLE master = m.handle();
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(16, &queue), TARN_S_OK);
    struct Case {
        const char* what;
        std::uint32_t group;
        std::uint32_t offset;
        bool error_data;
        Bytes data;
    };
    const Case cases[] = {
        {"an answer to another NetId first", kForeignNetIdGroup, 1, false, {0, 0, 0, 0}},
        {"an error of another invoke id first", kForeignInvokeGroup, 1, false, {0, 0, 0, 0}},
        {"an error code", kErrorGroup, 0x70A, true, {0x0A, 0x07, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TARN_HANDLE request = 0;
        ASSERT_EQ(TarnMailboxAoEWriteRequestCreate(master, kDriveStation, kSlaveNet, kSlavePort,
                                                   kMasterNet, kMasterPort, c.group, c.offset, 2,
                                                   queue, &request),
                  TARN_S_OK);
        const Answer a = run(queue, request, {1, 2});
        EXPECT_EQ((a.flags & TARN_MAILBOX_REQUEST_ERROR_DATA) != 0, c.error_data);
        if (!c.error_data) {
            EXPECT_EQ(a.state, 0u);
        }
        EXPECT_EQ(a.data, c.data);
    }
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

struct Outcome {
    TARN_RESULT result;
    TARN_RESULT status = 0;
    std::uint32_t error_code = 0xFFFFFFFF;
    std::uint32_t answer_result = 0xFFFFFFFF;
    std::uint32_t read_length = 0;
};

Outcome command(TARN_HANDLE master, std::uint32_t id, std::uint32_t group, std::uint32_t offset,
                std::uint32_t read_length, Bytes* data, std::uint32_t write_length)
{
    Outcome o{};
    TARN_AOE_NETID target = kSlaveNet;
    TARN_AOE_NETID source = kMasterNet;
    const TARN_WAIT_EVENT_HANDLE event = TarnCreateEvent();
    EXPECT_NE(event, nullptr);
    o.read_length = read_length;
    TARN_AOE_COMMAND c{};
    c.target_netid = &target;
    c.target_port = kSlavePort;
    c.source_netid = &source;
    c.source_port = kMasterPort;
    c.command = id;
    c.index_group = group;
    c.index_offset = offset;
    c.read_length = &o.read_length;
    c.write_length = write_length;
    c.data = data != nullptr && !data->empty() ? data->data() : nullptr;
    c.error_code = &o.error_code;
    c.result = &o.answer_result;
    c.timeout = 3000;
    c.status = &o.status;
    c.event = event;
    o.result = TarnAoECommandAdd(master, kDriveIndex, &c);
    if (o.result == TARN_S_PENDING) {
        EXPECT_EQ(o.status, TARN_S_PENDING);
        EXPECT_EQ(TarnWaitEvent(event, 10000), TARN_S_OK);
        EXPECT_EQ(TarnDestroyEvent(event), TARN_S_OK);
    } else {
        (void)TarnDestroyEvent(event); // never armed: 0x803F
    }
    return o;
}

TEST(AoeCommands, WrittenAndReadBackAndTheirArgumentsChecked)
{
    AoeMaster m;
    const TARN_HANDLE master = m.handle();
    for (const std::size_t size : {std::size_t{10}, std::size_t{1000}}) {
        SCOPED_TRACE(size);
        Bytes value = pattern(size, 9);
        const auto length = static_cast<std::uint32_t>(size);
        Outcome o = command(master, TARN_AOE_WRITE, 0x4020, 3, 0, &value, length);
        ASSERT_EQ(o.result, TARN_S_PENDING);
        EXPECT_EQ(o.status, TARN_S_OK);
        EXPECT_EQ(o.error_code, 0u);
        EXPECT_EQ(o.answer_result, 0u);
        // A read of less than the value gives as much as was asked.
        Bytes back(size, 0);
        o = command(master, TARN_AOE_READ, 0x4020, 3, length - 1, &back, 0);
        EXPECT_EQ(o.status, TARN_S_OK);
        EXPECT_EQ(o.read_length, length - 1);
        EXPECT_TRUE(std::equal(back.begin(), back.end() - 1, value.begin()));
        EXPECT_EQ(back.back(), 0);
    }
    // A Read of nothing needs no data.
    Outcome o = command(master, TARN_AOE_READ, 0x4020, 3, 0, nullptr, 0);
    EXPECT_EQ(o.status, TARN_S_OK);
    EXPECT_EQ(o.read_length, 0u);
    // A value never written: the server's result word.
    Bytes none(4);
    o = command(master, TARN_AOE_READ, 0x4020, 99, 4, &none, 0);
    EXPECT_EQ(o.status, TARN_S_OK);
    EXPECT_EQ(o.answer_result, 0x710u);

    Bytes some(4);
    EXPECT_EQ(command(master, 4, 1, 1, 0, &some, 4).result, TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(command(master, TARN_AOE_WRITE, 1, 1, 0, nullptr, 4).result,
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnAoECommandAdd(master, kDriveIndex, nullptr), TARN_E_INVALID_ARGUMENTS);
    // The analog input has no AoE.
    TARN_AOE_NETID target = kSlaveNet;
    TARN_AOE_COMMAND c{};
    TARN_RESULT status = 0;
    c.target_netid = &target;
    c.source_netid = &target;
    c.command = TARN_AOE_WRITE;
    c.status = &status;
    c.event = TarnCreateEvent();
    EXPECT_EQ(TarnAoECommandAdd(master, 3, &c), TARN_E_AOE_NOT_SUPPORTED);
    (void)TarnDestroyEvent(c.event);
}

// The slave's AoE error code ends the command with an error, never with status 0, and the code
// stands in the record; the answers for other NetIds and invoke ids are ignored.
TEST(AoeCommands, AnErrorAnswerIsReportedAsAnError)
{
    AoeMaster m;
    const TARN_HANDLE master = m.handle();
    Bytes data(4);
    Outcome o = command(master, TARN_AOE_READ, kErrorGroup, 0x70A, 4, &data, 0);
    ASSERT_EQ(o.result, TARN_S_PENDING);
    EXPECT_EQ(o.status, TARN_E_AOE_ERROR_CODE);
    EXPECT_EQ(o.error_code, 0x70Au);
    for (const std::uint32_t group : {kForeignNetIdGroup, kForeignInvokeGroup}) {
        SCOPED_TRACE(group);
        Bytes value = {1, 2, 3};
        o = command(master, TARN_AOE_WRITE, group, 1, 0, &value, 3);
        EXPECT_EQ(o.status, TARN_S_OK);
        EXPECT_EQ(o.error_code, 0u);
    }
}

} // namespace
