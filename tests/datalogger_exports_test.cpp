// The data logger's exports through the C API on the simulated segment: the calls that must be
// refused, every frame of a running master in the caller's ring with its direction and channel
// (taken by a consumer of the test's own), the time stamps of the counter, the name of the log
// file and the file read back from the master's folder.
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarn_test::eventually;

constexpr std::uint32_t kSlot = TARN_DATALOGGER_SLOT_BYTES;

std::uint16_t u16_at(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// A slot as the consumer takes it.
struct Taken {
    std::uint64_t stamp;
    std::vector<std::uint8_t> frame;
    std::uint8_t zero;
    std::uint8_t direction;
    std::uint16_t channel;
};

// The consumer: takes the slots in order, as their stamps say they are written, and frees them.
class Consumer {
public:
    Consumer(std::uint8_t* ring, std::uint32_t size) : ring_(ring), size_(size) {}

    // Takes what is there; false when the slot at the current place is still free.
    bool take_one()
    {
        if (at_ + kSlot >= size_) {
            at_ = 0;
        }
        auto* word = reinterpret_cast<std::uint64_t*>(ring_ + at_);
        const std::uint64_t stamp = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        if (stamp == 0) {
            return false;
        }
        const std::uint8_t* slot = ring_ + at_;
        const std::uint16_t length = u16_at(slot + 8);
        if (length < 4 || length > 1504) {
            ADD_FAILURE() << "slot at " << at_ << " has length " << length;
            return false;
        }
        const std::size_t n = length - 4u;
        Taken t{stamp, std::vector<std::uint8_t>(slot + 10, slot + 10 + n), slot[10 + n],
                slot[11 + n], u16_at(slot + 12 + n)};
        taken.push_back(std::move(t));
        __atomic_store_n(word, std::uint64_t{0}, __ATOMIC_RELEASE);
        at_ += kSlot;
        return true;
    }

    std::vector<Taken> taken;

private:
    std::uint8_t* ring_;
    std::uint32_t size_;
    std::uint32_t at_ = 0;
};

class DataloggerExports : public tarn_test::ExampleMasterTest {
protected:
    DataloggerExports() : ExampleMasterTest("Logged", TARN_EXAMPLES_DIR) {}

    void before_free() override { TarnStopDataLogging(master_); }

    void run_cyclic()
    {
        connect_and_load();
        ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    }
};

TEST_F(DataloggerExports, CallsThatMustBeRefused)
{
    std::vector<std::uint64_t> ring(3 * kSlot / 8 + 1);
    void* buffer = ring.data();
    struct Case {
        const char* what;
        void* buffer;
        std::uint32_t size;
        TARN_RESULT result;
    };
    const Case cases[] = {
        {"no buffer", nullptr, 3 * kSlot, TARN_E_INVALID_POINTER},
        {"size 0", buffer, 0, TARN_E_INVALID_ARGUMENTS},
        {"less than one slot", buffer, kSlot - 1, TARN_E_INVALID_ARGUMENTS},
        {"one slot but not the next one's stamp", buffer, TARN_DATALOGGER_MIN_BUFFER - 1,
         TARN_E_INVALID_ARGUMENTS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TarnStartDataLogging(master_, c.buffer, c.size, 0), c.result) << c.what;
    }
    std::uint8_t started = 0xFF;
    EXPECT_EQ(TarnIsDataLoggingStarted(master_, &started), TARN_S_OK);
    EXPECT_EQ(started, 0u);
    EXPECT_EQ(TarnIsDataLoggingStarted(master_, nullptr), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnStopDataLogging(master_), TARN_E_NOT_PERMITTED);
    // Twice: the second start is refused while the first logs.
    ASSERT_EQ(TarnStartDataLogging(master_, buffer, 3 * kSlot, 0), TARN_S_OK);
    EXPECT_EQ(TarnStartDataLogging(master_, buffer, 3 * kSlot, 0), TARN_E_NOT_PERMITTED);
    EXPECT_EQ(TarnIsDataLoggingStarted(master_, &started), TARN_S_OK);
    EXPECT_EQ(started, 1u);
    EXPECT_EQ(TarnStopDataLogging(master_), TARN_S_OK);
    EXPECT_EQ(TarnIsDataLoggingStarted(master_, &started), TARN_S_OK);
    EXPECT_EQ(started, 0u);
    EXPECT_EQ(TarnStopDataLogging(master_), TARN_E_NOT_PERMITTED);
    EXPECT_TRUE(TARN_FAILED(TarnStartDataLogging(master_ + 0x1000, buffer, 3 * kSlot, 0)));
}

TEST_F(DataloggerExports, TheLogFilesName)
{
    struct Case {
        bool buffer;
        std::uint16_t size;
        TARN_RESULT result;
        std::uint16_t size_after;
        const char* name;
    };
    const Case cases[] = {
        {false, 3, TARN_S_OK, 15, nullptr},
        {true, 0, TARN_E_INVALID_ARGUMENTS, 0, nullptr},
        {true, 5, TARN_S_OK, 5, "logm"},
        {true, 13, TARN_S_OK, 13, "logmqor.qlog"},
        {true, 200, TARN_S_OK, 15, "logmqor.qlog"},
    };
    for (const Case& c : cases) {
        char name[256];
        std::memset(name, 'x', sizeof(name));
        std::uint16_t size = c.size;
        EXPECT_EQ(TarnGetMasterLoggedFileName(master_, c.buffer ? name : nullptr, &size), c.result)
            << c.size;
        EXPECT_EQ(size, c.size_after) << c.size;
        if (c.name != nullptr) {
            EXPECT_STREQ(name, c.name) << c.size;
        }
    }
    char name[16];
    EXPECT_EQ(TarnGetMasterLoggedFileName(master_, name, nullptr), TARN_E_INVALID_POINTER);
}

TEST_F(DataloggerExports, TheLogFileReadBackInPieces)
{
    std::uint8_t piece[64];
    std::uint32_t length = sizeof(piece);
    std::uint8_t end = 0xFF;
    // No file yet.
    EXPECT_EQ(TarnDownloadLogFileAsByteArray(master_, piece, &length, 0, &end), TARN_E_XML_OPEN);
    EXPECT_EQ(TarnDownloadLogFileAsByteArray(master_, nullptr, &length, 0, &end),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnDownloadLogFileAsByteArray(master_, piece, nullptr, 0, &end),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnDownloadLogFileAsByteArray(master_, piece, &length, 0, nullptr),
              TARN_E_INVALID_ARGUMENTS);

    std::string content;
    for (int i = 0; i < 1000; ++i) {
        content += static_cast<char>(i * 7);
    }
    std::ofstream(folder_ / "files" / TARN_DATALOGGER_FILE_NAME, std::ios::binary) << content;
    std::string read;
    for (std::uint32_t position = 0;; position += length) {
        length = sizeof(piece);
        ASSERT_EQ(TarnDownloadLogFileAsByteArray(master_, piece, &length, position, &end),
                  TARN_S_OK);
        if (end != 0) {
            EXPECT_EQ(length, 0u);
            break;
        }
        read.append(reinterpret_cast<const char*>(piece), length);
        ASSERT_LT(read.size(), 2 * content.size());
    }
    EXPECT_EQ(read, content);
    // Beyond the end: nothing, and the end.
    length = sizeof(piece);
    ASSERT_EQ(TarnDownloadLogFileAsByteArray(master_, piece, &length, 5000, &end), TARN_S_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(end, 1u);
}

TEST_F(DataloggerExports, EveryFrameOfARunningMasterWithItsDirectionAndChannel)
{
    run_cyclic();
    const std::uint32_t size = 64 * kSlot;
    std::vector<std::uint64_t> ring(size / 8, 0);
    auto* bytes = reinterpret_cast<std::uint8_t*>(ring.data());
    const std::uint64_t before = TarnGetSystemTimeNs();
    ASSERT_EQ(TarnStartDataLogging(master_, bytes, size, 0), TARN_S_OK);
    Consumer consumer(bytes, size);
    ASSERT_TRUE(eventually([&] {
        while (consumer.take_one()) {
        }
        return consumer.taken.size() >= 2000;
    }));
    ASSERT_EQ(TarnStopDataLogging(master_), TARN_S_OK);
    while (consumer.take_one()) {
    }
    const std::uint64_t after = TarnGetSystemTimeNs();

    std::size_t all_sent = 0;
    std::size_t sent = 0;
    std::size_t received = 0;
    std::uint64_t last = 0;
    for (const Taken& t : consumer.taken) {
        // An Ethernet frame of EtherCAT (EtherType 0x88A4), whole.
        ASSERT_GE(t.frame.size(), 16u);
        EXPECT_EQ(t.frame[12], 0x88);
        EXPECT_EQ(t.frame[13], 0xA4);
        const std::size_t ecat = (t.frame[14] | (t.frame[15] & 0x07) << 8) + 16u;
        EXPECT_LE(ecat, t.frame.size());
        EXPECT_EQ(t.zero, 0u);
        EXPECT_EQ(t.channel, 0u);
        EXPECT_LE(t.direction, 1u);
        all_sent += t.direction == 0 ? 1 : 0;
        // The answers of frames that only pad the cycle (their first datagram a NOP) have no
        // owner to come back to: only the sent ones are logged.
        if (t.frame.size() > 16 && t.frame[16] != 0) {
            (t.direction == 0 ? sent : received) += 1;
        }
        EXPECT_GE(t.stamp, before);
        EXPECT_LE(t.stamp, after);
        EXPECT_GE(t.stamp, last); // one thread writes them, in order
        last = t.stamp;
    }
    // On the simulated segment every frame comes back.
    EXPECT_GT(all_sent, 900u);
    EXPECT_GT(sent, 10u);
    // A frame sent just before the start has its answer logged, one sent just before the stop
    // may not.
    EXPECT_LE(received, sent + 2);
    EXPECT_GE(received + 2, sent);
    std::uint8_t started = 0xFF;
    EXPECT_EQ(TarnIsDataLoggingStarted(master_, &started), TARN_S_OK);
    EXPECT_EQ(started, 0u);
}

TEST_F(DataloggerExports, CounterStampsAndARingNobodyEmpties)
{
    run_cyclic();
    const std::uint32_t size = 3 * kSlot; // two slots
    std::vector<std::uint64_t> ring(size / 8 + 8, 0);
    auto* bytes = reinterpret_cast<std::uint8_t*>(ring.data());
    std::memset(bytes + size, 0xEE, 64);
    ASSERT_EQ(TarnStartDataLogging(master_, bytes, size, 1), TARN_S_OK);
    // The writer clears the stamp of the slot after the one it writes: with nobody taking them,
    // a written slot (its stamp not 0) is there now and then and the ring never stops.
    std::uint64_t seen = 0;
    ASSERT_TRUE(eventually([&] {
        for (std::uint32_t at : {0u, kSlot}) {
            const std::uint64_t stamp =
                __atomic_load_n(reinterpret_cast<std::uint64_t*>(bytes + at), __ATOMIC_ACQUIRE);
            seen = stamp > seen ? stamp : seen;
        }
        return seen != 0;
    }));
    const std::uint64_t first = seen;
    ASSERT_TRUE(eventually([&] {
        for (std::uint32_t at : {0u, kSlot}) {
            const std::uint64_t stamp =
                __atomic_load_n(reinterpret_cast<std::uint64_t*>(bytes + at), __ATOMIC_ACQUIRE);
            seen = stamp > seen ? stamp : seen;
        }
        return seen > first;
    }));
    ASSERT_EQ(TarnStopDataLogging(master_), TARN_S_OK);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(bytes[size + i], 0xEE) << i;
    }
}

} // namespace
