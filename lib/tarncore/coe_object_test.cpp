// CoE object transfers, CoE channels and the CoE request exports through the C API, on a master
// of the whole library connected to the example segment (its drive given test objects and SDO
// aborts) and brought to PRE-OP by its own state machine: uploads and downloads of every size
// class with the block's event waited on, the answer copied, refused for its size or handed over,
// complete access through a block and through a request, an abort's code in the caller's block, a
// channel's write, wait and read, and the exports' answers to missing library, bad handles and a
// held master lock.
#include "core/handles/handles_services.h"
#include "core/handles/library.h"
#include "master/lock/master_lock.h"
#include "runtime/events/eventhandler_services.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tarn/tarn_coe.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_syncobj.h"
#include "tests/master_test_support.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using tarn_test::eventually;

// The layout the applications share (the public header's comment).
static_assert(offsetof(TARN_COE_OBJECT, slave) == 0 && offsetof(TARN_COE_OBJECT, index) == 2 &&
              offsetof(TARN_COE_OBJECT, subindex) == 4 && offsetof(TARN_COE_OBJECT, flags) == 5 &&
              offsetof(TARN_COE_OBJECT, size) == 8 && offsetof(TARN_COE_OBJECT, data) == 16 &&
              offsetof(TARN_COE_OBJECT, capacity) == 24 &&
              offsetof(TARN_COE_OBJECT, timeout) == 28 &&
              offsetof(TARN_COE_OBJECT, reserved) == 32 &&
              offsetof(TARN_COE_OBJECT, result) == 36 && offsetof(TARN_COE_OBJECT, event) == 40 &&
              sizeof(TARN_COE_OBJECT) == 48);

// The drive of the example segment: its configuration index and station address.
constexpr std::uint16_t kDrive = 4;
constexpr std::uint16_t kDriveStation = 1005;
constexpr std::uint16_t kCoupler = 0;

constexpr std::uint16_t kString = 0x2000; // 600 bytes: segmented both ways
constexpr std::uint32_t kStringBytes = 600;
constexpr std::uint16_t kArray = 0x2001; // three UDINTs, each 0x12345678 at first
constexpr std::uint16_t kWord = 0x2002;  // one UDINT: expedited
constexpr std::uint16_t kRefusesDownload = 0x2003;
constexpr std::uint16_t kRefusesUpload = 0x2004;
constexpr std::uint32_t kDownloadAbort = 0x06010002;
constexpr std::uint32_t kUploadAbort = 0x08000020;

const char kDriveObjects[] = R"(
    <Object Index="0x2000" Type="OCTET_STRING" Bytes="600"/>
    <Object Index="0x2001" Type="UDINT" Entries="3" Default="78563412"/>
    <Object Index="0x2002" Type="UDINT"/>
    <Object Index="0x2003" Type="OCTET_STRING" Bytes="40"/>
    <Object Index="0x2004" Type="OCTET_STRING" Bytes="40"/>
  </Slave>
  <Faults>
    <SdoAbort Slave="drive" Index="0x2003" Code="0x06010002" Direction="Download"/>
    <SdoAbort Slave="drive" Index="0x2004" Code="0x08000020" Direction="Upload"/>
  </Faults>)";

Bytes pattern(std::uint32_t n, std::uint8_t seed)
{
    Bytes bytes(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

std::uint32_t u32_at(const std::uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

using tarn_test::read_file;

class CoeObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_coe_object_" + std::to_string(::getpid()));
        const fs::path examples(TARN_EXAMPLES_DIR);
        tarn_test::example_segment_folder(examples, folder_);
        // The drive of the example, its element opened for the test's objects and faults.
        std::string segment = read_file(folder_ / "basic.xml");
        const std::string drive_end = "DcStartOffset=\"250000000\"/>";
        const std::size_t at = segment.find(drive_end);
        ASSERT_NE(at, std::string::npos);
        segment.replace(at, drive_end.size(),
                        "DcStartOffset=\"250000000\">" + std::string(kDriveObjects));
        std::ofstream(folder_ / "basic.xml") << segment;

        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("CoeObjects", &master_), TARN_S_OK);
        const std::string adapter = "sim:" + (folder_ / "basic.xml").string();
        const std::u16string name(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, name.c_str(), nullptr, 0), TARN_S_OK);
        ASSERT_EQ(
            TarnLoadConfigFromFileA(master_, (examples / "eni" / "basic.xml").string().c_str()),
            TARN_S_OK);
        ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
        ASSERT_EQ(TarnRequestMasterState(master_, 2), TARN_S_OK);
        // The master's state is the requested one once a slave has reached it: the drive is
        // waited for itself.
        std::uint8_t state = 0;
        ASSERT_TRUE(eventually([&] {
            return TarnGetMasterState(master_, &state) == TARN_S_OK && state == 2 &&
                   TarnGetSlaveState(master_, kDrive, &state) == TARN_S_OK && state == 2;
        })) << "state " << int{state};
    }

    void TearDown() override
    {
        if (event_ != nullptr) {
            EXPECT_EQ(TarnDestroyEvent(event_), TARN_S_OK);
        }
        if (master_ != 0) {
            TarnStopCyclicOperation(master_);
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    TARN_COE_OBJECT block(std::uint16_t index, std::uint8_t subindex, std::uint8_t flags,
                          void* data, std::uint32_t capacity)
    {
        if (event_ == nullptr) {
            event_ = TarnCreateEvent();
            EXPECT_NE(event_, nullptr);
        }
        TARN_COE_OBJECT object{};
        object.slave = kDrive;
        object.index = index;
        object.subindex = subindex;
        object.flags = flags;
        object.size = &size_;
        object.data = data;
        object.capacity = capacity;
        object.event = event_;
        return object;
    }

    // Starts the block and waits for its event: the block's result.
    TARN_RESULT run(TARN_COE_OBJECT& object)
    {
        const TARN_RESULT started = TarnAddCoEObject(master_, &object);
        if (started != TARN_S_PENDING) {
            return started;
        }
        EXPECT_EQ(object.result, TARN_S_PENDING) << "running";
        EXPECT_EQ(TarnWaitEvent(event_, 20000), TARN_S_OK);
        return object.result;
    }

    TARN_RESULT download(std::uint16_t index, std::uint8_t subindex, Bytes data,
                         std::uint8_t flags = TARN_COE_OBJECT_DOWNLOAD)
    {
        size_ = static_cast<std::uint32_t>(data.size());
        TARN_COE_OBJECT object = block(index, subindex, flags, data.data(), 0);
        const TARN_RESULT result = run(object);
        EXPECT_EQ(size_, 0u) << "a download has no answer";
        return result;
    }

    Bytes upload(std::uint16_t index, std::uint8_t subindex, std::uint32_t room,
                 TARN_RESULT* result, std::uint8_t flags = TARN_COE_OBJECT_UPLOAD)
    {
        Bytes data(room);
        size_ = 0;
        TARN_COE_OBJECT object = block(index, subindex, flags, data.data(), room);
        *result = run(object);
        data.resize(std::min(room, size_));
        return data;
    }

    TARN_ENV* master_env()
    {
        void* object = nullptr;
        service_call(library_root_env(), SVC_HANDLE_LOOKUP, master_, TARN_HANDLE_KIND_MASTER,
                     &object);
        return static_cast<TARN_ENV*>(object);
    }

    tarn::resmgr::Server resource_manager_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
    TARN_HANDLE master_ = 0;
    TARN_WAIT_EVENT_HANDLE event_ = nullptr;
    std::uint32_t size_ = 0;
};

// Each size class both ways: what is downloaded comes back byte for byte; an upload into less
// room fails with the length abort code; one without room is handed the answer's buffer.
TEST_F(CoeObjects, DownloadedBytesComeBackByUploadRefusedForItsSizeOrHandedOver)
{
    struct Case {
        std::uint16_t index;
        std::uint32_t bytes;
    };
    for (const Case& c : {Case{kWord, 4}, Case{kString, kStringBytes}}) {
        SCOPED_TRACE(c.bytes);
        const Bytes sent = pattern(c.bytes, static_cast<std::uint8_t>(c.bytes));
        ASSERT_EQ(download(c.index, 0, sent), TARN_S_OK);
        TARN_RESULT result = 0;
        EXPECT_EQ(upload(c.index, 0, c.bytes + 10, &result), sent);
        EXPECT_EQ(result, TARN_S_OK);
        EXPECT_EQ(size_, c.bytes);

        // An object larger than the room ends the upload with the length abort code, of which
        // the room takes what fits.
        Bytes room(4, 0xEE);
        TARN_COE_OBJECT small = block(c.index, 0, TARN_COE_OBJECT_UPLOAD, room.data(), 3);
        EXPECT_EQ(run(small), TARN_E_MBX_ERROR_DATA);
        EXPECT_EQ(size_, 4u) << "the abort code";
        EXPECT_EQ(room, (Bytes{0x10, 0x00, 0x07, 0xEE})) << "nothing past the room";

        size_ = 0;
        TARN_COE_OBJECT object = block(c.index, 0, TARN_COE_OBJECT_UPLOAD, nullptr, 0);
        ASSERT_EQ(run(object), TARN_S_OK);
        EXPECT_EQ(size_, 0u) << "the buffer was handed over";
        ASSERT_NE(object.data, nullptr);
        ASSERT_EQ(object.capacity, c.bytes);
        const auto* handed = static_cast<const std::uint8_t*>(object.data);
        EXPECT_EQ(Bytes(handed, handed + object.capacity), sent);
    }
}

// Complete access moves subindex 0 (16 bits) and every entry: first as the description made the
// array, then as a complete download from subindex 1 left it, entry by entry.
TEST_F(CoeObjects, CompleteAccessMovesTheWholeArray)
{
    constexpr std::uint8_t kUploadAll = TARN_COE_OBJECT_UPLOAD | TARN_COE_OBJECT_COMPLETE_ACCESS;
    TARN_RESULT result = 0;
    const Bytes all = upload(kArray, 0, 64, &result, kUploadAll);
    ASSERT_EQ(result, TARN_S_OK);
    ASSERT_EQ(all.size(), 2u + 3 * 4);
    EXPECT_EQ(all[0] | all[1] << 8, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(u32_at(all.data() + 2 + 4 * i), 0x12345678u) << i;
    }
    const Bytes values = {1, 0, 0, 0, 0x22, 0x22, 0, 0, 0x33, 0x33, 0x33, 0};
    ASSERT_EQ(download(kArray, 1, values,
                       TARN_COE_OBJECT_DOWNLOAD | TARN_COE_OBJECT_COMPLETE_ACCESS),
              TARN_S_OK);
    for (std::uint8_t sub = 1; sub <= 3; ++sub) {
        const Bytes entry = upload(kArray, sub, 4, &result);
        EXPECT_EQ(result, TARN_S_OK);
        EXPECT_EQ(entry, Bytes(values.begin() + 4 * (sub - 1), values.begin() + 4 * sub))
            << int{sub};
    }
}

// A slave's abort ends the block with 0x8621 and its abort code as the answer's data, whichever
// way the transfer went; the request is gone (a next transfer runs).
TEST_F(CoeObjects, AnAbortReachesTheBlockWithItsCode)
{
    struct Case {
        std::uint16_t index;
        std::uint8_t flags;
        std::uint32_t code;
    };
    for (const Case& c : {Case{kRefusesDownload, TARN_COE_OBJECT_DOWNLOAD, kDownloadAbort},
                          Case{kRefusesUpload, TARN_COE_OBJECT_UPLOAD, kUploadAbort}}) {
        SCOPED_TRACE(c.index);
        Bytes data = pattern(40, 1);
        size_ = c.flags == TARN_COE_OBJECT_DOWNLOAD ? 40 : 0;
        TARN_COE_OBJECT object = block(c.index, 0, c.flags, data.data(), 40);
        EXPECT_EQ(run(object), TARN_E_MBX_ERROR_DATA);
        EXPECT_EQ(size_, 4u);
        EXPECT_EQ(u32_at(data.data()), c.code);
    }
    TARN_RESULT result = 0;
    upload(kWord, 0, 4, &result);
    EXPECT_EQ(result, TARN_S_OK);
}

// A bad block is refused before anything starts: its event is never armed.
TEST_F(CoeObjects, ABadBlockIsRefusedAndNothingStarts)
{
    std::uint32_t word = 1; // the object's four bytes
    struct Case {
        const char* name;
        std::function<void(TARN_COE_OBJECT&)> change;
        TARN_RESULT expected;
    };
    const Case cases[] = {
        {"no event", [](TARN_COE_OBJECT& o) { o.event = nullptr; }, TARN_E_INVALID_ARGUMENTS},
        {"no direction", [](TARN_COE_OBJECT& o) { o.flags = 0; }, TARN_E_INVALID_ARGUMENTS},
        {"both directions", [](TARN_COE_OBJECT& o) { o.flags = 3; }, TARN_E_INVALID_ARGUMENTS},
        {"complete access alone", [](TARN_COE_OBJECT& o) { o.flags = 4; },
         TARN_E_INVALID_ARGUMENTS},
        {"unknown flag", [](TARN_COE_OBJECT& o) { o.flags = 9; }, TARN_E_INVALID_ARGUMENTS},
        {"download without data", [](TARN_COE_OBJECT& o) { o.data = nullptr; },
         TARN_E_INVALID_ARGUMENTS},
        {"download of nothing", [](TARN_COE_OBJECT& o) { *o.size = 0; },
         TARN_E_INVALID_ARGUMENTS},
        {"download without size", [](TARN_COE_OBJECT& o) { o.size = nullptr; },
         TARN_E_INVALID_ARGUMENTS},
        {"complete access past subindex 1",
         [](TARN_COE_OBJECT& o) {
             o.flags |= TARN_COE_OBJECT_COMPLETE_ACCESS;
             o.subindex = 2;
         },
         TARN_E_INVALID_ARGUMENTS},
        {"slave without a mailbox", [](TARN_COE_OBJECT& o) { o.slave = kCoupler; },
         TARN_E_INVALID_SLAVE_INDEX},
        {"no such slave", [](TARN_COE_OBJECT& o) { o.slave = 99; }, TARN_E_INVALID_SLAVE_INDEX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_ = 4;
        TARN_COE_OBJECT object = block(kWord, 0, TARN_COE_OBJECT_DOWNLOAD, &word, 0);
        object.result = 0x1234;
        c.change(object);
        EXPECT_EQ(TarnAddCoEObject(master_, &object), c.expected);
        EXPECT_EQ(object.result, 0x1234u) << "the block is left as it was";
        EXPECT_EQ(TarnWaitEvent(event_, 1), TARN_E_CALL_TIMEOUT) << "never armed";
    }
    EXPECT_EQ(TarnAddCoEObject(master_, nullptr), TARN_E_INVALID_ARGUMENTS);
    // The same block as it should be runs.
    size_ = 4;
    TARN_COE_OBJECT object = block(kWord, 0, TARN_COE_OBJECT_DOWNLOAD, &word, 0);
    EXPECT_EQ(run(object), TARN_S_OK);
}

// A CoE channel: an upload written without data, waited for and read in pieces; a download of
// the bytes written; an upload channel refuses data (and goes with the failed write).
TEST_F(CoeObjects, AChannelWritesWaitsAndReads)
{
    const Bytes sent = pattern(kStringBytes, 9);
    ASSERT_EQ(download(kString, 0, sent), TARN_S_OK);
    std::uint32_t channel = 0;
    ASSERT_EQ(TarnMailboxCoERequestCreate(master_, kDriveStation, kString, 0,
                                          TARN_COE_OBJECT_UPLOAD, nullptr, &channel),
              TARN_S_OK);
    std::uint32_t written = 99;
    ASSERT_EQ(TarnMailboxWrite(master_, channel, nullptr, 0, &written), TARN_S_PENDING);
    EXPECT_EQ(written, 0u);
    std::uint32_t waited = channel;
    TARN_RESULT result = 0x1234;
    ASSERT_EQ(TarnMailboxWait(master_, &waited, 20000, &result), TARN_S_OK);
    EXPECT_EQ(result, TARN_S_OK);
    Bytes received;
    TARN_RESULT read_result = TARN_S_TRY_AGAIN;
    while (read_result == TARN_S_TRY_AGAIN) {
        std::uint8_t piece[256];
        std::uint32_t read = 0;
        read_result = TarnMailboxRead(master_, channel, piece, sizeof(piece), &read);
        received.insert(received.end(), piece, piece + read);
        ASSERT_LE(received.size(), sent.size());
    }
    EXPECT_EQ(read_result, TARN_S_OK);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(TarnMailboxDestroy(master_, channel), TARN_S_OK);

    const Bytes word = {0xA1, 0xB2, 0xC3, 0xD4};
    ASSERT_EQ(TarnMailboxCoERequestCreate(master_, kDriveStation, kWord, 0,
                                          TARN_COE_OBJECT_DOWNLOAD, nullptr, &channel),
              TARN_S_OK);
    ASSERT_EQ(TarnMailboxWrite(master_, channel, word.data(), 4, &written), TARN_S_PENDING);
    waited = 0; // any channel
    ASSERT_EQ(TarnMailboxWait(master_, &waited, 20000, &result), TARN_S_OK);
    EXPECT_EQ(waited, channel);
    EXPECT_EQ(result, TARN_S_OK);
    EXPECT_EQ(TarnMailboxDestroy(master_, channel), TARN_S_OK);
    EXPECT_EQ(upload(kWord, 0, 4, &result), word);

    struct Refusal {
        std::uint8_t flags;
        const std::uint8_t* data;
        std::uint32_t length;
        TARN_RESULT expected;
    };
    for (const Refusal& r : {Refusal{TARN_COE_OBJECT_UPLOAD, word.data(), 4, TARN_E_INVALID_POINTER},
                             Refusal{TARN_COE_OBJECT_DOWNLOAD, nullptr, 0,
                                     TARN_E_INVALID_ARGUMENTS}}) {
        SCOPED_TRACE(int{r.flags});
        ASSERT_EQ(TarnMailboxCoERequestCreate(master_, kDriveStation, kWord, 0, r.flags, nullptr,
                                              &channel),
                  TARN_S_OK);
        EXPECT_EQ(TarnMailboxWrite(master_, channel, r.data, r.length, &written), r.expected);
        EXPECT_EQ(TarnMailboxDestroy(master_, channel), TARN_E_BAD_OBJECT) << "released";
    }
}

// The SDO request functions: a download request made a complete access carries the array's
// entries, which an upload request then reads back; complete access is for subindex 0 or 1.
TEST_F(CoeObjects, SdoRequestsRunOnTheApplicationsQueue)
{
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(32, &queue), TARN_S_OK);
    const auto finish = [&](TARN_HANDLE request) {
        std::uint32_t flags = 0;
        std::uint32_t state = 0;
        EXPECT_TRUE(eventually([&] {
            std::uintptr_t word = 0;
            TarnSyncQueueWait(queue, 10, &word);
            return TarnMailboxRequestGetStatus(request, &flags, &state) == TARN_S_OK &&
                   (flags & TARN_MAILBOX_REQUEST_FINISHED) != 0;
        }));
        return state;
    };
    const Bytes values = {9, 0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0};
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnMailboxCoESDODownloadRequestCreate(master_, kDriveStation, kArray, 1, 12, queue,
                                                     &request),
              TARN_S_OK);
    ASSERT_EQ(TarnMailboxCoESDORequestEnableCompleteAccess(request), TARN_S_OK);
    std::uint32_t taken = 0;
    EXPECT_EQ(TarnMailboxRequestWrite(request, values.data(), 12, 1, &taken), TARN_S_PENDING);
    EXPECT_EQ(finish(request), TARN_S_OK);
    EXPECT_EQ(TarnMailboxRequestDestroy(request), TARN_S_OK);

    ASSERT_EQ(TarnMailboxCoESDOUploadRequestCreate(master_, kDriveStation, kArray, 3, queue,
                                                   &request),
              TARN_S_OK);
    EXPECT_EQ(TarnMailboxRequestWrite(request, nullptr, 0, 1, &taken), TARN_S_PENDING);
    EXPECT_EQ(finish(request), TARN_S_TRY_AGAIN) << "answer data pending";
    std::uint8_t answer[16] = {};
    std::uint32_t read = 0;
    EXPECT_EQ(TarnMailboxRequestRead(request, answer, sizeof(answer), &read), TARN_S_OK);
    EXPECT_EQ(Bytes(answer, answer + read), Bytes(values.begin() + 8, values.end()));
    EXPECT_EQ(TarnMailboxRequestDestroy(request), TARN_S_OK);

    ASSERT_EQ(TarnMailboxCoESDOUploadRequestCreate(master_, kDriveStation, kArray, 2, queue,
                                                   &request),
              TARN_S_OK);
    EXPECT_EQ(TarnMailboxCoESDORequestEnableCompleteAccess(request), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMailboxRequestDestroy(request), TARN_S_OK);
    EXPECT_EQ(TarnMailboxCoESDODownloadRequestCreate(master_, kDriveStation, kArray, 1, 0, queue,
                                                     &request),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

// What the exports of the table made, to be destroyed again.
struct Made {
    std::mutex lock;
    std::vector<TARN_HANDLE> requests;
    std::vector<std::uint32_t> channels;
};

// The exports of the object transfers and SDO requests, each called as the table says.
struct ExportCall {
    const char* name;
    // (master or request handle, a sync queue, what was made) -> the export's answer.
    std::function<TARN_RESULT(TARN_HANDLE, TARN_HANDLE, Made&)> call;
    bool takes_request; // the handle is a request's, not a master's
};

TARN_RESULT keep_request(TARN_RESULT result, TARN_HANDLE request, Made& made)
{
    if (TARN_SUCCEEDED(result)) {
        const std::lock_guard<std::mutex> guard(made.lock);
        made.requests.push_back(request);
    }
    return result;
}

const ExportCall kExports[] = {
    {"upload request",
     [](TARN_HANDLE m, TARN_HANDLE q, Made& made) {
         TARN_HANDLE request = 0;
         const TARN_RESULT result =
             TarnMailboxCoESDOUploadRequestCreate(m, kDriveStation, kWord, 0, q, &request);
         return keep_request(result, request, made);
     },
     false},
    {"download request",
     [](TARN_HANDLE m, TARN_HANDLE q, Made& made) {
         TARN_HANDLE request = 0;
         const TARN_RESULT result =
             TarnMailboxCoESDODownloadRequestCreate(m, kDriveStation, kWord, 0, 4, q, &request);
         return keep_request(result, request, made);
     },
     false},
    {"complete access",
     [](TARN_HANDLE r, TARN_HANDLE, Made&) {
         return TarnMailboxCoESDORequestEnableCompleteAccess(r);
     },
     true},
    {"channel",
     [](TARN_HANDLE m, TARN_HANDLE, Made& made) {
         std::uint32_t channel = 0;
         const TARN_RESULT result = TarnMailboxCoERequestCreate(
             m, kDriveStation, kWord, 0, TARN_COE_OBJECT_UPLOAD, nullptr, &channel);
         if (TARN_SUCCEEDED(result)) {
             const std::lock_guard<std::mutex> guard(made.lock);
             made.channels.push_back(channel);
         }
         return result;
     },
     false},
    {"object", [](TARN_HANDLE m, TARN_HANDLE, Made&) { return TarnAddCoEObject(m, nullptr); },
     false},
};

// The trace events of the request-create forms tell slave, object, flags and result.
TEST_F(CoeObjects, TheTraceEventsOfTheCreateFormsHaveTheirTexts)
{
    struct Text {
        TARN_EVENT event;
        const char* text;
    };
    const Text cases[] = {
        {{0x802C000B, 1005, 0x2002 | 3 << 16, 0},
         "Mailbox CoE SDO Upload request create, slave 1005 index 8194 subindex 3, return code "
         "0x0000"},
        {{0x802C000C, 1005, 0x2001, 0x8002},
         "Mailbox CoE SDO Download request create, slave 1005 index 8193 subindex 0, return code "
         "0x8002"},
        {{0x802C0010, 1005, 0x2002u | 1u << 16 | 6u << 24, 0x800A},
         "Mailbox CoE obsolete request create, slave 1005 index 8194 subindex 1 service 6, "
         "return code 0x800A"},
    };
    for (const Text& t : cases) {
        char buffer[200] = {};
        std::uint32_t length = 0;
        service_call_or_chain(master_env(), SVC_EVENTHANDLER_FORMAT_MESSAGE, &t.event, buffer,
                              static_cast<std::uint32_t>(sizeof(buffer)), &length);
        EXPECT_EQ(std::string(buffer, length), t.text) << std::hex << t.event.code;
    }
}

TEST(CoeExportsWithoutLibrary, AnswerBadContext)
{
    Made made;
    for (const ExportCall& e : kExports) {
        EXPECT_EQ(e.call(1, 1, made), TARN_E_BAD_CONTEXT) << e.name;
    }
}

// A handle of another kind or of nothing is refused with the look-up's error, also while another
// thread holds the master's lock; a good handle waits for the lock.
TEST_F(CoeObjects, ExportsResolveTheirHandleFirstAndRunInTheMasterLock)
{
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(8, &queue), TARN_S_OK);
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnMailboxCoESDOUploadRequestCreate(master_, kDriveStation, kWord, 0, queue,
                                                   &request),
              TARN_S_OK);
    Made made;
    for (const ExportCall& e : kExports) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.call(0x7654321, queue, made), TARN_E_BAD_OBJECT) << "no such handle";
        EXPECT_EQ(e.call(queue, queue, made), TARN_E_BAD_OBJECT) << "a queue";
        EXPECT_EQ(e.call(e.takes_request ? master_ : request, queue, made), TARN_E_BAD_OBJECT)
            << "the other kind";
    }
    // The master's lock held by another thread.
    TARN_ENV* env = master_env();
    ASSERT_NE(env, nullptr);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        service_call(env, SVC_MASTER_LOCK);
        held = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        service_call(env, SVC_MASTER_UNLOCK);
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    for (const ExportCall& e : kExports) {
        EXPECT_EQ(e.call(0x7654321, queue, made), TARN_E_BAD_OBJECT) << e.name << " (locked)";
    }
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (const ExportCall& e : kExports) {
        callers.emplace_back([&, call = e.call, takes_request = e.takes_request] {
            (void)call(takes_request ? request : master_, queue, made);
            ++done;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done.load(), 0) << "an export ran without the master's lock";
    release = true;
    holder.join();
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(done.load(), static_cast<int>(std::size(kExports)));
    EXPECT_EQ(made.requests.size(), 2u);
    EXPECT_EQ(made.channels.size(), 1u);
    for (const TARN_HANDLE made_request : made.requests) {

        EXPECT_EQ(TarnMailboxRequestDestroy(made_request), TARN_S_OK);
    }
    for (const std::uint32_t channel : made.channels) {
        EXPECT_EQ(TarnMailboxDestroy(master_, channel), TARN_S_OK);
    }
    EXPECT_EQ(TarnMailboxRequestDestroy(request), TARN_S_OK);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

} // namespace
