// The process-image logger through the C API, on the simulated segment "basic" with its ENI
// loaded: a logger of two bytes of the outputs, samples taken at each flush (nothing else makes
// one), the ring that keeps the newest samples, flushes that take only what fits, the last-value
// buffer, the state bits and the refusals, and a logger on the application's own sync queue.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Two output bytes that no module writes: the drive's first output word.
constexpr std::uint32_t kOutputsByte = 1;
// Bytes in one sample: attached() maps kSample * 8 = 16 bits, and flush() cuts its buffer into
// pieces of this size.
constexpr std::uint32_t kSample = 2;

// Each test starts with a connected master whose configuration is loaded. Loggers are made by the
// tests themselves, and a test has to destroy its own before TearDown frees the master.
class PiLogger : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        folder_ = fs::path(::testing::TempDir()) / ("tarn_pilogger_" + std::to_string(::getpid()));
        const std::string adapter =
            tarn_test::segment_folder(TARN_EXAMPLES_DIR, folder_, "basic.xml");
        fs::create_directories(folder_ / "files");
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resource_manager_.endpoint(), "DefaultFolder=" + (folder_ / "files").string() + "\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Logger", &master_), TARN_S_OK);
        // Each char becomes one UTF-16 unit, so the adapter path must be plain ASCII.
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, wide.c_str(), nullptr, 0), TARN_S_OK);
        const std::string eni =
            tarn_test::read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml");
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(master_, eni.data(),
                                           static_cast<std::uint32_t>(eni.size()), 1, &identifier),
                  TARN_S_OK);
    }
    // Runs even when an ASSERT in SetUp failed, hence the checks for 0. The master goes before the
    // queue its loggers may use, then the library is shut down, and the folder it worked in is
    // removed last.
    void TearDown() override
    {
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        if (queue_ != 0) {
            EXPECT_EQ(TarnSyncQueueDestroy(queue_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    // A logger of the two output bytes, attached with a ring of capacity samples.
    TARN_HANDLE attached(std::uint32_t capacity)
    {
        // The checks here are EXPECT because ASSERT returns without a value and cannot be used in
        // a function that returns a handle.
        TARN_HANDLE logger = 0;
        EXPECT_EQ(TarnPiLoggerCreate(master_, 0, 0, &logger), TARN_S_OK);
        // Offset and size are in bits: byte 1 becomes bit 8, and two bytes become 16 bits.
        EXPECT_EQ(TarnPiLoggerMapCustom(logger, kOutputsByte * 8, kSample * 8, 0, 8), TARN_S_OK);
        // The ring size has to be set before the attach; an attached logger refuses it with
        // TARN_E_NOT_PERMITTED.
        EXPECT_EQ(TarnPiLoggerSetOutputPoolSize(logger, capacity), TARN_S_OK);
        EXPECT_EQ(TarnPiLoggerAttach(logger), TARN_S_OK);
        return logger;
    }
    void write(std::uint16_t value)
    {
        // Low byte first, the order in which flush() puts values together again: 0x0102 is written
        // as 02 01.
        std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value),
                                 static_cast<std::uint8_t>(value >> 8)};
        ASSERT_EQ(TarnSetOutputs(master_, kOutputsByte, bytes, nullptr, 2), TARN_S_OK);
    }
    // A flush that only takes a sample.
    void sample(TARN_HANDLE logger, std::uint16_t value)
    {
        // An ASSERT that fails in write() only leaves write(); this wrapper ends sample() too, so
        // that no stale value is sampled.
        ASSERT_NO_FATAL_FAILURE(write(value));
        ASSERT_EQ(TarnPiLoggerFlushData(logger, nullptr, 0, nullptr, 0, nullptr), TARN_S_OK);
    }
    // The samples of a flush with room for the bytes, as values.
    std::vector<std::uint16_t> flush(TARN_HANDLE logger, std::uint32_t room,
                                     std::uint8_t* last = nullptr)
    {
        std::vector<std::uint8_t> buffer(room);
        // The start value is odd, so a flush that never sets the count fails the check for whole
        // samples below (0xFFFF % 2 is 1).
        std::uint32_t written = 0xFFFF;
        // The last-value buffer and its size go together: kSample bytes when the caller gives one,
        // otherwise null and 0.
        EXPECT_EQ(TarnPiLoggerFlushData(logger, last, last != nullptr ? kSample : 0, buffer.data(),
                                        room, &written),
                  TARN_S_OK);
        EXPECT_EQ(written % kSample, 0u);
        std::vector<std::uint16_t> values;
        // Bounded by the room as well as by the reported count, so a count that is too large
        // cannot lead to a read past the buffer. With room 5 and 4 bytes written, i takes 0 and 2,
        // which gives two samples.
        for (std::uint32_t i = 0; i + kSample <= written && i + kSample <= room; i += kSample) {
            values.push_back(static_cast<std::uint16_t>(buffer[i] | buffer[i + 1] << 8));
        }
        return values;
    }
    // Detaches first, because destroying an attached logger answers TARN_E_BUSY.
    void finish(TARN_HANDLE logger)
    {
        EXPECT_EQ(TarnPiLoggerDetach(logger), TARN_S_OK);
        EXPECT_EQ(TarnPiLoggerDestroy(logger), TARN_S_OK);
    }

    // Port 0 lets the system choose a free port; SetUp passes the resulting endpoint to the
    // library. As a member the server is there before SetUp and outlasts TearDown.
    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
    TARN_HANDLE master_ = 0;
    // Stays 0 except in the test that creates its own queue; held here so that TearDown destroys
    // it even if that test stops early.
    TARN_HANDLE queue_ = 0;
};

// With capacity 4 and six samples before a flush, the flush returns the newest four (its own
// sample among them), oldest first.
TEST_F(PiLogger, TheRingKeepsTheNewestSamples)
{
    const TARN_HANDLE logger = attached(4);
    std::uint32_t bytes = 0;
    EXPECT_EQ(TarnPiLoggerGetDeliveryBufferSize(logger, &bytes), TARN_S_OK);
    EXPECT_EQ(bytes, kSample);
    for (std::uint16_t v = 1; v <= 6; ++v) {
        // Both bytes carry v (3 gives 0x0303), so samples cut at the wrong byte would show up as
        // mixed values such as 0x0403.
        ASSERT_NO_FATAL_FAILURE(sample(logger, static_cast<std::uint16_t>(0x100 * v + v)));
    }
    // The flush below takes this value as the seventh sample, so the ring of four has dropped 1 to
    // 3. The room for 16 samples leaves the ring as the only limit.
    ASSERT_NO_FATAL_FAILURE(write(0x0707));
    EXPECT_EQ(flush(logger, 16 * kSample),
              (std::vector<std::uint16_t>{0x0404, 0x0505, 0x0606, 0x0707}));
    // The flush before emptied the ring, so only the sample of the next flush comes back.
    ASSERT_NO_FATAL_FAILURE(write(0x0808));
    EXPECT_EQ(flush(logger, 16 * kSample), (std::vector<std::uint16_t>{0x0808}));
    finish(logger);
}

// A flush with room for 2.5 samples takes two; the third stays for the next flush. The
// last-value buffer gets the sample before the batch (zeros at first).
TEST_F(PiLogger, AFlushTakesWhatFitsAndTellsTheSampleBefore)
{
    // A ring of 16 drops none of the four samples, so only the room given to each flush limits
    // what comes back.
    const TARN_HANDLE logger = attached(16);
    ASSERT_NO_FATAL_FAILURE(sample(logger, 1));
    ASSERT_NO_FATAL_FAILURE(sample(logger, 2));
    ASSERT_NO_FATAL_FAILURE(write(3));
    // Filled with a marker, so the zeros expected below must have been written by the flush.
    std::uint8_t last[kSample] = {0xEE, 0xEE};
    EXPECT_EQ(flush(logger, 5, last), (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(last[0], 0);
    EXPECT_EQ(last[1], 0);
    ASSERT_NO_FATAL_FAILURE(write(4));
    EXPECT_EQ(flush(logger, 16, last), (std::vector<std::uint16_t>{3, 4}));
    EXPECT_EQ(last[0], 2) << "the newest sample of the batch before";
    finish(logger);
}

// The state bits through a logger's life, and a map reported once.
TEST_F(PiLogger, TheStateFollowsTheOperations)
{
    TARN_HANDLE logger = 0;
    ASSERT_EQ(TarnPiLoggerCreate(master_, 0, 0, &logger), TARN_S_OK);
    std::uint32_t state = 0;
    TARN_RESULT result = 0;
    ASSERT_EQ(TarnPiLoggerGetStatus(logger, &state, &result), TARN_S_OK);
    EXPECT_EQ(state, 0x8u);
    // The refused attach also leaves its code as the result that the next status call returns.
    EXPECT_EQ(TarnPiLoggerAttach(logger), TARN_E_BUFFER_LIMIT) << "nothing mapped";
    ASSERT_EQ(TarnPiLoggerGetStatus(logger, &state, &result), TARN_S_OK);
    EXPECT_EQ(state & 0x3, 0u);
    EXPECT_EQ(result, TARN_E_BUFFER_LIMIT);
    ASSERT_EQ(TarnPiLoggerMapCustom(logger, 8, 16, 0, 8), TARN_S_OK);
    ASSERT_EQ(TarnPiLoggerGetStatus(logger, &state, &result), TARN_S_OK);
    // 0x80 stays while the logger is mapped; 0x20 reports the finished map and is gone at the next
    // status call.
    EXPECT_EQ(state, 0xA0u);
    ASSERT_EQ(TarnPiLoggerGetStatus(logger, &state, &result), TARN_S_OK);
    EXPECT_EQ(state, 0x80u) << "the finished map is reported once";
    EXPECT_EQ(TarnPiLoggerDestroy(logger), TARN_E_BUSY) << "mapped, not idle";
    ASSERT_EQ(TarnPiLoggerAttach(logger), TARN_S_OK);
    ASSERT_EQ(TarnPiLoggerGetStatus(logger, &state, &result), TARN_S_OK);
    // Attaching adds 0x02 to the 0x80 of the map.
    EXPECT_EQ(state, 0x82u);
    ASSERT_EQ(TarnPiLoggerFlushData(logger, nullptr, 0, nullptr, 0, nullptr), TARN_S_OK);
    ASSERT_EQ(TarnPiLoggerGetStatus(logger, &state, &result), TARN_S_OK);
    // The flush had no buffer, so its sample is still waiting in the logger, and 0x1000 has joined
    // the state.
    EXPECT_EQ(state, 0x1082u);
    ASSERT_EQ(TarnPiLoggerDetach(logger), TARN_S_OK);
    ASSERT_EQ(TarnPiLoggerGetStatus(logger, &state, &result), TARN_S_OK);
    // Only the low four bits are compared: the idle bit 0x8 is back and the attached bit is gone.
    EXPECT_EQ(state & 0xF, 0x8u);
    EXPECT_EQ(TarnPiLoggerDestroy(logger), TARN_S_OK);
    EXPECT_EQ(TarnPiLoggerGetStatus(logger, &state, &result), TARN_E_BAD_OBJECT);
}

TEST_F(PiLogger, RefusalsAnswerTheirCodes)
{
    TARN_HANDLE logger = 0;
    EXPECT_EQ(TarnPiLoggerCreate(master_, 1, 0, &logger), TARN_E_INVALID_ARGUMENTS) << "a writer";
    EXPECT_EQ(TarnPiLoggerCreate(master_, 0, 0, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnPiLoggerCreate(0x7777, 0, 0, &logger), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnPiLoggerDestroy(master_), TARN_E_BAD_OBJECT) << "a master is no logger";
    ASSERT_EQ(TarnPiLoggerCreate(master_, 0, 0, &logger), TARN_S_OK);
    std::uint32_t written = 0;
    std::uint8_t buffer[4] = {};
    // The calls run in order while the table is built, and the loop then compares the answers.
    // Every row must be refused, since the later rows and the map below need a logger that is
    // still idle and unmapped.
    const struct {
        const char* what;
        TARN_RESULT result;
        TARN_RESULT expected;
    } idle[] = {
        {"offsets of different places", TarnPiLoggerMapCustom(logger, 9, 8, 0, 8),
         TARN_E_INVALID_ARGUMENTS},
        {"no area", TarnPiLoggerMapCustom(logger, 8, 8, 0, 5), TARN_E_INVALID_ARGUMENTS},
        {"ring of 0", TarnPiLoggerSetOutputPoolSize(logger, 0), TARN_E_INVALID_ARGUMENTS},
        {"pool of 0", TarnPiLoggerSetInputPoolSize(logger, 0), TARN_E_INVALID_ARGUMENTS},
        {"detach when idle", TarnPiLoggerDetach(logger), TARN_E_ABORTED},
        {"flush when idle", TarnPiLoggerFlushData(logger, nullptr, 0, buffer, 4, &written),
         TARN_E_NOT_PERMITTED},
        {"no size out", TarnPiLoggerGetDeliveryBufferSize(logger, nullptr), TARN_E_INVALID_POINTER},
        {"no state out", TarnPiLoggerGetStatus(logger, nullptr, nullptr), TARN_E_INVALID_POINTER},
    };
    for (const auto& c : idle) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    ASSERT_EQ(TarnPiLoggerMapCustom(logger, 8, 16, 0, 8), TARN_S_OK);
    ASSERT_EQ(TarnPiLoggerAttach(logger), TARN_S_OK);
    // These rows rely on the logger staying attached: a destroy or map that got through would
    // change the answers after it.
    const struct {
        const char* what;
        TARN_RESULT result;
        TARN_RESULT expected;
    } attached_cases[] = {
        {"map while attached", TarnPiLoggerMapCustom(logger, 32, 8, 0, 8), TARN_E_BUSY},
        {"filter while attached", TarnPiLoggerAttachEvent(logger, 1, 1), TARN_E_BUSY},
        {"write event while attached", TarnPiLoggerSetWriteEventOffset(logger, 8, 8), TARN_E_BUSY},
        {"attach twice", TarnPiLoggerAttach(logger), TARN_E_BUSY},
        {"ring while attached", TarnPiLoggerSetOutputPoolSize(logger, 8), TARN_E_NOT_PERMITTED},
        {"destroy while attached", TarnPiLoggerDestroy(logger), TARN_E_BUSY},
        {"buffer without written", TarnPiLoggerFlushData(logger, nullptr, 0, buffer, 4, nullptr),
         TARN_E_INVALID_ARGUMENTS},
    };
    for (const auto& c : attached_cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    // The detach succeeds only if the refused calls above left the logger attached.
    finish(logger);
}

// On the application's queue each operation answers 7 and completes when the queue runs; a
// destroy while one is queued answers 0 and frees the logger once it has completed.
TEST_F(PiLogger, OnTheApplicationsQueueOperationsCompleteWhenItRuns)
{
    ASSERT_EQ(TarnSyncQueueCreate(16, &queue_), TARN_S_OK);
    TARN_HANDLE logger = 0;
    ASSERT_EQ(TarnPiLoggerCreate(master_, 0, queue_, &logger), TARN_S_OK);
    ASSERT_EQ(TarnPiLoggerAttachEvent(logger, 0x40000000u, 0xF0000000u), TARN_S_PENDING);
    std::uint32_t state = 0;
    // Starts as a value other than TARN_S_OK, so the check below shows that the status call wrote
    // it.
    TARN_RESULT result = 0xFFFF;
    std::uintptr_t word = 0;
    // Each pending operation is paired with one wait, which runs it and returns
    // TARN_S_STATE_CHANGED; only then does the status show its outcome.
    ASSERT_EQ(TarnSyncQueueWait(queue_, 20000, &word), TARN_S_STATE_CHANGED);
    ASSERT_EQ(TarnPiLoggerGetStatus(logger, &state, &result), TARN_S_OK);
    EXPECT_EQ(result, TARN_S_OK);
    ASSERT_EQ(TarnPiLoggerMapCustom(logger, 8, 16, 0, 8), TARN_S_PENDING);
    ASSERT_EQ(TarnSyncQueueWait(queue_, 20000, &word), TARN_S_STATE_CHANGED);
    ASSERT_EQ(TarnPiLoggerGetStatus(logger, &state, &result), TARN_S_OK);
    EXPECT_EQ(state, 0xA0u);
    ASSERT_EQ(TarnPiLoggerAttach(logger), TARN_S_PENDING);
    ASSERT_EQ(TarnSyncQueueWait(queue_, 20000, &word), TARN_S_STATE_CHANGED);
    ASSERT_EQ(TarnPiLoggerDetach(logger), TARN_S_PENDING);
    ASSERT_EQ(TarnSyncQueueWait(queue_, 20000, &word), TARN_S_STATE_CHANGED);
    ASSERT_EQ(TarnPiLoggerGetStatus(logger, &state, &result), TARN_S_OK);
    EXPECT_EQ(result, TARN_S_OK);
    EXPECT_EQ(state & 0xF, 0x8u);
    // Idle again: a filter is queued, then the logger is destroyed before the queue runs.
    ASSERT_EQ(TarnPiLoggerAttachEvent(logger, 0x40000000u, 0xF0000000u), TARN_S_PENDING);
    EXPECT_EQ(TarnPiLoggerDestroy(logger), TARN_S_OK);
    // The handle is refused at once, although the queued filter has not completed yet.
    EXPECT_EQ(TarnPiLoggerGetStatus(logger, &state, &result), TARN_E_BAD_OBJECT);
    // A timeout is the expected answer here, so this wait runs its full length and is kept shorter
    // than the others.
    EXPECT_EQ(TarnSyncQueueWait(queue_, 2000, &word), TARN_E_CALL_TIMEOUT)
        << "the completion frees the logger and reports nothing";
}

} // namespace
