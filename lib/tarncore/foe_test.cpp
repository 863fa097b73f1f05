// FoE through the C API, on a master of the whole library connected to the example segment, whose
// drive serves FoE (a file store, its password, firmware only in BOOT, busy and error answers from
// the segment's fault script) and is brought to PRE-OP by the master's own state machine: files of
// every size class written and read back byte-exact with the blocking and the non-blocking file
// functions and with bare requests, a slave's error at every phase of a transfer with its code,
// busy answers, a wrong password, a firmware download in BOOT, a slave that never answers, and a
// blocking call that holds no master lock while it waits.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tarn/tarn_foe.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_sync.h"
#include "tests/master_test_support.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using tarn_test::eventually;
using tarn_test::read_file;

constexpr std::uint16_t kDrive = 4;
constexpr std::uint16_t kDriveStation = 1005;
constexpr std::uint32_t kPassword = 0x5EC12E7u;
constexpr std::uint32_t kDataPart = 256 - 12; // the drive's mailbox less both headers

Bytes pattern(std::size_t n, std::uint8_t seed)
{
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

class FoeMaster {
public:
    // The drive with the password (0 none) and the faults given (<Faults> content).
    FoeMaster(std::uint32_t password, const std::string& faults, const std::string& extra_ini = "")
    {
        folder_ = fs::path(::testing::TempDir()) /
                  ("tarn_foe_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        const fs::path examples(TARN_EXAMPLES_DIR);
        tarn_test::example_segment_folder(examples, folder_);
        std::string segment = read_file(folder_ / "basic.xml");
        const std::string drive = "<Slave Name=\"drive\"";
        const std::size_t at = segment.find(drive);
        EXPECT_NE(at, std::string::npos);
        if (password != 0) {
            segment.insert(at + drive.size(), " FoePassword=\"" + std::to_string(password) + "\"");
        }
        if (!faults.empty()) {
            const std::size_t end = segment.rfind("</Segment>");
            segment.insert(end, "<Faults>" + faults + "</Faults>\n");
        }
        std::ofstream(folder_ / "basic.xml") << segment;
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resource_manager_.endpoint(),
            "[Foe]\nmailbox.foe.defaulttimeoutms=3000\nscheduler.oncepercycle=0\n" + extra_ini));
        EXPECT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        EXPECT_EQ(TarnCreateMasterEx("Foe", &master_), TARN_S_OK);
        const std::string adapter = "sim:" + (folder_ / "basic.xml").string();
        const std::u16string name(adapter.begin(), adapter.end());
        EXPECT_EQ(TarnConnectMaster(master_, 0, name.c_str(), nullptr, 0), TARN_S_OK);
        EXPECT_EQ(
            TarnLoadConfigFromFileA(master_, (examples / "eni" / "basic.xml").string().c_str()),
            TARN_S_OK);
        EXPECT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
        EXPECT_TRUE(to_state(2));
    }
    ~FoeMaster()
    {
        if (master_ != 0) {
            TarnStopCyclicOperation(master_);
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }
    bool to_state(std::uint8_t wanted)
    {
        if (TarnRequestMasterState(master_, wanted) != TARN_S_OK) {
            return false;
        }
        std::uint8_t state = 0;
        return eventually([&] {
            return TarnGetSlaveState(master_, kDrive, &state) == TARN_S_OK && state == wanted;
        });
    }
    TARN_HANDLE handle() const { return master_; }

    // Writes the file through the file functions, in pieces as they are taken.
    TARN_RESULT write(const char* name, const Bytes& file, std::uint32_t password = 0,
                      std::uint32_t flags = TARN_FOE_WRITE)
    {
        TARN_RESULT result = TarnFoEOpen(master_, kDrive, name, password, flags);
        if (result != TARN_S_OK) {
            return result;
        }
        std::size_t at = 0;
        while (at < file.size()) {
            auto length = static_cast<std::uint32_t>(file.size() - at);
            result = TarnFoEWrite(master_, kDrive, file.data() + at, &length);
            if (result == TARN_S_TRY_AGAIN) {
                continue;
            }
            if (result != TARN_S_OK) {
                return result;
            }
            at += length;
        }
        do {
            result = TarnFoEClose(master_, kDrive);
        } while (result == TARN_S_TRY_AGAIN);
        return result;
    }
    TARN_RESULT read(const char* name, Bytes* file, std::uint32_t password = 0,
                     std::uint32_t flags = TARN_FOE_READ)
    {
        TARN_RESULT result = TarnFoEOpen(master_, kDrive, name, password, flags);
        if (result != TARN_S_OK) {
            return result;
        }
        file->clear();
        for (;;) {
            std::uint8_t buffer[1000];
            std::uint32_t length = sizeof(buffer);
            result = TarnFoERead(master_, kDrive, buffer, &length);
            if (result == TARN_S_TRY_AGAIN) {
                continue;
            }
            if (result != TARN_S_OK) {
                return result;
            }
            if (length == 0) {
                break;
            }
            file->insert(file->end(), buffer, buffer + length);
        }
        do {
            result = TarnFoEClose(master_, kDrive);
        } while (result == TARN_S_TRY_AGAIN);
        return result;
    }

private:
    static inline int counter_ = 0;
    fs::path folder_;
    tarn::resmgr::Server resource_manager_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    TARN_HANDLE master_ = 0;
};

TEST(FoeFiles, WrittenAndReadBackByteExactInEverySizeClass)
{
    FoeMaster m(kPassword, "");
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{100}, std::size_t{kDataPart}, std::size_t{4 * kDataPart},
          std::size_t{3000}, std::size_t{3u << 20}}) {
        SCOPED_TRACE(size);
        const Bytes file = pattern(size, static_cast<std::uint8_t>(size));
        const std::string name = "file" + std::to_string(size) + ".bin";
        ASSERT_EQ(m.write(name.c_str(), file, kPassword), TARN_S_OK);
        Bytes back;
        ASSERT_EQ(m.read(name.c_str(), &back, kPassword), TARN_S_OK);
        EXPECT_EQ(back, file);
        if (size > 3000) {
            continue;
        }
        // The same without blocking: 9 while the slave works.
        const Bytes other = pattern(size, 0x33);
        ASSERT_EQ(m.write(name.c_str(), other, kPassword, TARN_FOE_WRITE | TARN_FOE_NONBLOCKING),
                  TARN_S_OK);
        ASSERT_EQ(m.read(name.c_str(), &back, kPassword, TARN_FOE_READ | TARN_FOE_NONBLOCKING),
                  TARN_S_OK);
        EXPECT_EQ(back, other);
    }
}

TEST(FoeFiles, OpenRefusesBadArgumentsAndASecondFile)
{
    FoeMaster m(0, "");
    const TARN_HANDLE master = m.handle();
    EXPECT_EQ(TarnFoEOpen(master, kDrive, "f", 0, 0), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnFoEOpen(master, kDrive, "f", 0, TARN_FOE_READ | TARN_FOE_WRITE),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnFoEOpen(master, kDrive, nullptr, 0, TARN_FOE_READ), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnFoEOpen(master, kDrive, std::string(1480, 'n').c_str(), 0, TARN_FOE_READ),
              TARN_E_INVALID_ARGUMENTS);
    ASSERT_EQ(TarnFoEOpen(master, kDrive, "f", 0, TARN_FOE_WRITE), TARN_S_OK);
    EXPECT_EQ(TarnFoEOpen(master, kDrive, "g", 0, TARN_FOE_READ), TARN_E_BUSY);
    std::uint32_t length = 0;
    std::uint8_t byte = 0;
    EXPECT_EQ(TarnFoERead(master, 2, &byte, &length), TARN_E_INVALID_ARGUMENTS) << "no file";
    EXPECT_EQ(TarnFoEWrite(master, kDrive, nullptr, &length), TARN_E_INVALID_POINTER);
    length = 3000;
    const Bytes big = pattern(3000, 1);
    ASSERT_EQ(TarnFoEWrite(master, kDrive, big.data(), &length), TARN_S_OK);
    EXPECT_GT(length, 0u);
    EXPECT_LE(length, 1486u) << "what the request's write buffer holds";
    EXPECT_EQ(TarnFoEClose(master, kDrive), TARN_S_OK);
    EXPECT_EQ(TarnFoEClose(master, kDrive), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnFoEOpen(0, kDrive, "f", 0, TARN_FOE_READ), TARN_E_BAD_OBJECT);
}

// The slave's error at each packet of a transfer, and a wrong password: the transfer ends with
// 0x8621, the file is released, and a bare request carries the code as its error data.
TEST(FoeFiles, SlaveErrorsEndTransfersWithTheirCode)
{
    struct Case {
        const char* what;
        std::string faults;
        std::uint32_t password;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"wrong password", "", kPassword + 1, 0x8002},
        {"error to the request", "<FoeError Slave=\"drive\" Packet=\"1\" Code=\"0x8003\"/>", 0,
         0x8003},
        {"error to the first data", "<FoeError Slave=\"drive\" Packet=\"2\" Code=\"0x8004\"/>", 0,
         0x8004},
        {"error to later data", "<FoeError Slave=\"drive\" Packet=\"4\" Code=\"0x800B\"/>", 0,
         0x800B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FoeMaster m(c.password == 0 ? 0 : kPassword, c.faults);
        EXPECT_EQ(m.write("f.bin", pattern(5 * kDataPart, 2), c.password), TARN_E_MBX_ERROR_DATA);
        EXPECT_EQ(TarnFoEClose(m.handle(), kDrive), TARN_E_INVALID_ARGUMENTS) << "released";

        TARN_HANDLE queue = 0;
        ASSERT_EQ(TarnSyncQueueCreate(16, &queue), TARN_S_OK);
        TARN_HANDLE request = 0;
        ASSERT_EQ(TarnMailboxFoEWriteRequestCreate(m.handle(), kDriveStation, c.password, "g.bin",
                                                   queue, &request),
                  TARN_S_OK);
        const Bytes file = pattern(5 * kDataPart, 9);
        std::size_t at = 0;
        std::uint32_t flags = 0;
        std::uint32_t state = 0;
        ASSERT_TRUE(eventually([&] {
            if (at < file.size()) {
                std::uint32_t taken = 0;
                const TARN_RESULT written = TarnMailboxRequestWrite(
                    request, file.data() + at, static_cast<std::uint32_t>(file.size() - at), 1,
                    &taken);
                if (!TARN_FAILED(written)) {
                    at += taken;
                }
            }
            std::uintptr_t word = 0;
            TarnSyncQueueWait(queue, 10, &word);
            return TarnMailboxRequestGetStatus(request, &flags, &state) == TARN_S_OK &&
                   (flags & TARN_MAILBOX_REQUEST_FINISHED) != 0;
        }));
        EXPECT_NE(flags & TARN_MAILBOX_REQUEST_ERROR_DATA, 0u);
        std::uint8_t data[16] = {};
        std::uint32_t read = 0;
        EXPECT_EQ(TarnMailboxRequestReadErrorData(request, data, sizeof(data), &read), TARN_S_OK);
        std::uint32_t code = 0;
        EXPECT_EQ(TarnMailboxFoEResponseExtractErrorCode(m.handle(), data, read, &code), TARN_S_OK);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(TarnMailboxFoEResponseExtractErrorCode(m.handle(), data, 3, &code),
                  TARN_E_ARRAY_BOUNDS);
        EXPECT_EQ(TarnMailboxRequestDestroy(request), TARN_S_OK);
        EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
    }
}

TEST(FoeFiles, BusyAnswersAreSentAgainUntilTaken)
{
    for (const char* faults : {"<FoeBusy Slave=\"drive\" Every=\"1\" Count=\"1\"/>",
                               "<FoeBusy Slave=\"drive\" Every=\"3\" Count=\"4\"/>"}) {
        SCOPED_TRACE(faults);
        FoeMaster m(0, faults);
        const Bytes file = pattern(7 * kDataPart + 9, 4);
        ASSERT_EQ(m.write("busy.bin", file), TARN_S_OK);
        Bytes back;
        ASSERT_EQ(m.read("busy.bin", &back), TARN_S_OK);
        EXPECT_EQ(back, file);
    }
}

// A firmware download as a user does it: the slave to BOOT, the file written, back to INIT.
TEST(FoeFiles, FirmwareIsWrittenInBoot)
{
    FoeMaster m(0, "");
    const Bytes firmware = pattern(20000, 7);
    EXPECT_EQ(m.write("app.efw", firmware), TARN_E_MBX_ERROR_DATA) << "not in PRE-OP";
    ASSERT_TRUE(m.to_state(1));
    ASSERT_TRUE(m.to_state(3));
    ASSERT_EQ(m.write("app.efw", firmware), TARN_S_OK);
    Bytes back;
    ASSERT_EQ(m.read("app.efw", &back), TARN_S_OK);
    EXPECT_EQ(back, firmware);
    EXPECT_TRUE(m.to_state(1));
}

// A slave that never answers: the blocking call ends with the time-out, and meanwhile another
// thread's call that takes the master lock goes through.
TEST(FoeFiles, SilentSlaveEndsByTheTimeOutWithoutHoldingTheLock)
{
    FoeMaster m(0, "<MailboxNever Slave=\"drive\"/>");
    ASSERT_EQ(TarnFoEOpen(m.handle(), kDrive, "f", 0, TARN_FOE_READ), TARN_S_OK);
    std::atomic<bool> done{false};
    TARN_RESULT result = TARN_S_OK;
    std::thread reader([&] {
        std::uint8_t buffer[64];
        std::uint32_t length = sizeof(buffer);
        result = TarnFoERead(m.handle(), kDrive, buffer, &length);
        done = true;
    });
    // Once the reader is well into its wait, a call under the master lock: another slave's
    // file, which is not open.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(TarnFoEClose(m.handle(), 0), TARN_E_INVALID_ARGUMENTS);
    EXPECT_FALSE(done.load()) << "the reader waits for the time-out of 3 s";
    reader.join();
    EXPECT_EQ(result, TARN_E_CALL_TIMEOUT);
    EXPECT_EQ(TarnFoEClose(m.handle(), kDrive), TARN_E_INVALID_ARGUMENTS) << "released";
}

} // namespace
