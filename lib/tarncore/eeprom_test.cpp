// EEPROM requests through the exports on a master of the whole library connected to a simulated
// segment: the datagrams of a read with 8- and 4-byte ESCs, the checksum update, writes, resends
// of lost datagrams, the PDI's hold of the EEPROM, corrupt SII content, the bounds of every wait,
// the order of requests to one slave and the side-by-side run of requests to others.
#include "core/memory/heap.h"
#include "lib/tarncore/eeprom_test_support.h"
#include "master/status/masterstatus_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "slaves/eeprom/eeprom_services.h"
#include "tarn/tarn_mastercommand.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using eeprom_test::Bytes;
using eeprom_test::Datagram;
using eeprom_test::EepromMaster;
using eeprom_test::is_command;
using eeprom_test::word_address;

constexpr std::uint32_t kVendor = 0x00000E7A;

std::string coupler(const std::string& esc, const std::string& name = "coupler",
                    const std::string& extra = "")
{
    return "<Slave Name=\"" + name +
           "\" Esi=\"tarn-couplers.xml\" Device=\"TN-EC1100\" Serial=\"1001\" " + extra + ">" +
           esc + "</Slave>";
}

class Eeprom : public EepromMaster {};

// A 20-byte read moves 8, 8 and 4 bytes on an ESC that reads 8 bytes at a time, five times 4 on
// one that reads 4; each command is written once and polled until the ESC is done, and the data
// are the device's SII: vendor id in words 8-9.
struct ReadCase {
    const char* read; // the ESC's EepromRead
    std::size_t commands;
};

void PrintTo(const ReadCase& c, std::ostream* out)
{
    *out << c.read << "-byte reads";
}

class EepromRead : public EepromMaster, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(EepromRead, TakesOneCommandPerEightOrFourBytes)
{
    const ReadCase& c = GetParam();
    const std::uint32_t step = static_cast<std::uint32_t>(std::stoul(c.read));
    start(coupler(std::string("<Esc EepromRead=\"") + c.read + "\" EepromBusyFrames=\"0\"/>"));
    eeprom_datagrams();
    const auto outcome = read(0, 0, 20);
    ASSERT_EQ(outcome.result, TARN_S_OK);
    EXPECT_EQ(tarn::base::load_u32(&outcome.data[16]), kVendor);
    const std::vector<Datagram> sent = eeprom_datagrams();
    std::vector<std::uint32_t> words;
    for (const Datagram& d : sent) {
        if (is_command(d, 1)) {
            words.push_back(word_address(d));
        }
    }
    std::vector<std::uint32_t> expected;
    for (std::uint32_t offset = 0; offset < 20; offset += step) {
        expected.push_back(offset / 2);
    }
    EXPECT_EQ(words.size(), c.commands);
    EXPECT_EQ(words, expected);
    // One look at the interface, then a command and a poll for each part.
    EXPECT_EQ(sent.size(), 1 + 2 * c.commands);
    for (const Datagram& d : sent) {
        EXPECT_EQ(d.adp, 0) << "by position 0";
    }
}

INSTANTIATE_TEST_SUITE_P(Esc, EepromRead,
                         ::testing::Values(ReadCase{"8", 3}, ReadCase{"4", 5}),
                         [](const ::testing::TestParamInfo<ReadCase>& param_info) {
                             return std::string("Read") + param_info.param.read + "Bytes";
                         });

// The checksum update reads words 0 to 6 in the ESC's parts (8 + 6 or 4 + 4 + 4 + 2 bytes) and
// writes their CRC-8 as word 7, the checksum in the low byte and 0 in the high byte; it follows
// a change of word 4 (the alias).
TEST_P(EepromRead, ChecksumUpdateWritesTheCrcOfWordsZeroToSix)
{
    const std::uint32_t step = static_cast<std::uint32_t>(std::stoul(GetParam().read));
    start(coupler(std::string("<Esc EepromRead=\"") + GetParam().read + "\"/>"));
    ASSERT_EQ(write(0, 8, {0x34, 0x12}), TARN_S_OK);
    eeprom_datagrams();
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnSlaveEEPROMRequestUpdateCRCByPositionCreate(handle(), 0, &request), TARN_S_OK);
    EXPECT_EQ(run(request), TARN_S_OK);
    std::uint32_t length = 16;
    std::uint8_t none[16];
    EXPECT_EQ(TarnSlaveEEPROMRequestGetData(request, none, &length), TARN_E_INVALID_COMMAND_TYPE);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_S_OK);

    std::vector<std::uint32_t> reads;
    std::vector<Datagram> writes;
    for (const Datagram& d : eeprom_datagrams()) {
        if (is_command(d, 1)) {
            reads.push_back(word_address(d));
        } else if (is_command(d, 2)) {
            writes.push_back(d);
        }
    }
    std::vector<std::uint32_t> expected;
    for (std::uint32_t offset = 0; offset < 14; offset += step) {
        expected.push_back(offset / 2);
    }
    EXPECT_EQ(reads, expected);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(word_address(writes[0]), 7u);

    const auto words = read(0, 0, 16);
    ASSERT_EQ(words.result, TARN_S_OK);
    EXPECT_EQ(words.data[8], 0x34);
    EXPECT_EQ(words.data[9], 0x12);
    EXPECT_EQ(words.data[14], eeprom_test::crc8(words.data.data(), 14));
    EXPECT_EQ(words.data[15], 0);
    EXPECT_EQ(writes[0].data[6], words.data[14]);
}

// What a write puts into the EEPROM reads back, on a slave of 4 KiB also past its first 2 KiB;
// one command per word, each with write enable.
TEST_F(Eeprom, WritesReadBackWordByWord)
{
    start(R"(<Slave Name="drive" Esi="tarn-servo.xml" Device="TN-SD5001" Serial="5001"/>)");
    const Bytes data = {1, 2, 3, 4, 5, 6};
    eeprom_datagrams();
    ASSERT_EQ(write(0, 4000, data), TARN_S_OK);
    std::vector<std::uint32_t> words;
    for (const Datagram& d : eeprom_datagrams()) {
        if (is_command(d, 2)) {
            EXPECT_EQ(d.data.size(), 8u);
            EXPECT_EQ(d.data[0] & 0x01, 0x01) << "write enable with the command";
            words.push_back(word_address(d));
        }
    }
    EXPECT_EQ(words, (std::vector<std::uint32_t>{2000, 2001, 2002}));
    const auto back = read(0, 3998, 10);
    ASSERT_EQ(back.result, TARN_S_OK);
    EXPECT_EQ(Bytes(back.data.begin() + 2, back.data.begin() + 8), data);
}

// A datagram that comes back with working counter 0 (no slave at that position) is sent four
// times in all with three read retries, then the request ends with 0x801A.
TEST_F(Eeprom, LostDatagramIsResentThenTheRequestFails)
{
    start(coupler(""));
    eeprom_datagrams();
    const auto outcome = read(3, 0, 8);
    EXPECT_EQ(outcome.result, TARN_E_INVALID_WKC);
    const std::vector<Datagram> sent = eeprom_datagrams();
    ASSERT_EQ(sent.size(), 4u);
    for (const Datagram& d : sent) {
        EXPECT_EQ(d.command, eeprom_test::kAprd);
        EXPECT_EQ(d.ado, eeprom_test::kConfig);
        EXPECT_EQ(d.adp, 0xFFFD) << "position 3";
    }
}

// The EEPROM offered to the slave's application (0x0500 bit 0), by a master command.
void offer_to_pdi(TARN_HANDLE master)
{
    TARN_HANDLE command = 0;
    ASSERT_EQ(TarnMasterCommandCreate(master, 0x05000000u, eeprom_test::kApwr, 1, 0, &command),
              TARN_S_OK);
    const std::uint8_t offered = 0x01;
    ASSERT_EQ(TarnMasterCommandSetData(master, command, &offered, 1,
                                       TARN_MCMD_SENT | TARN_MCMD_DATA),
              TARN_S_OK);
    ASSERT_EQ(TarnMasterCommandsSend(master, &command, 1), TARN_S_OK);
    TARN_RESULT result = 0;
    EXPECT_EQ(TarnMasterCommandGetResult(master, command, &result), TARN_S_OK);
    EXPECT_EQ(result, TARN_S_OK);
    EXPECT_EQ(TarnMasterCommandDestroy(master, command), TARN_S_OK);
}

// A PDI that keeps the EEPROM: a request of flags 0 looks at the interface once per attempt and
// ends with 0x803E after "ss.eeprom.pdi_retries" (3) of them; one that ignores the PDI (the API's
// flags 7) goes on without taking it and ends with 0x000B.
TEST_F(Eeprom, PdiThatKeepsTheEepromDeniesOrIsIgnored)
{
    start(coupler(R"(<Esc EepromPdi="keep"/>)"));
    ASSERT_NO_FATAL_FAILURE(offer_to_pdi(handle()));
    eeprom_datagrams();
    EXPECT_EQ(read(0, 0, 8, 0).result, TARN_E_EEPROM_ACCESS_DENIED);
    const std::vector<Datagram> denied = eeprom_datagrams();
    EXPECT_EQ(denied.size(), 4u);
    for (const Datagram& d : denied) {
        EXPECT_EQ(d.command, eeprom_test::kAprd);
        EXPECT_EQ(d.ado, eeprom_test::kConfig);
    }
    EXPECT_EQ(read(0, 0, 8, 7).result, TARN_S_EEPROM_ERRORS_IGNORED);
    for (const Datagram& d : eeprom_datagrams()) {
        EXPECT_FALSE(d.ado == eeprom_test::kConfig && d.command == eeprom_test::kApwr)
            << "neither taken nor given back";
    }
}

// A PDI that uses the EEPROM for a while: the request waits for it, takes the EEPROM (0x0500
// bit 0 cleared), reads, and gives it back (bit 0 set) before it completes.
TEST_F(Eeprom, EepromTakenFromThePdiGoesBackBeforeTheRequestCompletes)
{
    start(coupler(R"(<Esc EepromPdi="2"/>)"));
    const auto before = read(0, 0, 16);
    ASSERT_EQ(before.result, TARN_S_OK);
    ASSERT_NO_FATAL_FAILURE(offer_to_pdi(handle()));
    eeprom_datagrams();
    const auto outcome = read(0, 0, 16, 0);
    EXPECT_EQ(outcome.result, TARN_S_OK);
    EXPECT_EQ(outcome.data, before.data);
    const std::vector<Datagram> sent = eeprom_datagrams();
    std::vector<std::uint8_t> configurations;
    for (const Datagram& d : sent) {
        if (d.command == eeprom_test::kApwr && d.ado == eeprom_test::kConfig) {
            configurations.push_back(d.data[0]);
        }
    }
    EXPECT_EQ(configurations, (std::vector<std::uint8_t>{0x00, 0x01})) << "taken, given back";
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().command, eeprom_test::kApwr) << "given back last";
    EXPECT_EQ(sent.back().ado, eeprom_test::kConfig);
}

// SII content that the ESC reports corrupt (checksum error and not loaded): a read with the
// API's flags fails with 0x8031; with the checksum and loading errors ignored it reads, ending
// with 0x000B; the checksum update, which repairs it, goes on with the API's flags.
TEST_F(Eeprom, CorruptContentIsNoSuccessForAnApiRead)
{
    start(coupler("", "coupler", R"(SiiChecksum="bad")"));
    EXPECT_EQ(read(0, 0, 16).result, TARN_E_EEPROM_READ);
    const auto content = read(0, 0, 16, 7);
    ASSERT_EQ(content.result, TARN_S_EEPROM_ERRORS_IGNORED);
    EXPECT_NE(content.data[14], eeprom_test::crc8(content.data.data(), 14));

    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnSlaveEEPROMRequestUpdateCRCByPositionCreate(handle(), 0, &request), TARN_S_OK);
    EXPECT_EQ(run(request), TARN_S_EEPROM_ERRORS_IGNORED);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_S_OK);
    const auto repaired = read(0, 0, 16, 7);
    EXPECT_EQ(repaired.data[14], eeprom_test::crc8(repaired.data.data(), 14));
}

// No wait lasts for ever, also with no time-out: an ESC that stays busy ends the request with
// 0x8018, an EEPROM that never acknowledges with 0x8031, a PDI that keeps the EEPROM through
// a million attempts with 0x803E; each request can be destroyed then.
struct WaitCase {
    const char* what;
    const char* slave_extra;
    const char* esc;
    const char* faults;
    const char* settings;
    bool offer;
    std::int64_t flags;
    std::uint32_t result;
};

void PrintTo(const WaitCase& c, std::ostream* out)
{
    *out << c.what;
}

class EepromWait : public EepromMaster, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(EepromWait, EndsAtItsBoundWithoutTimeout)
{
    const WaitCase& c = GetParam();
    start(coupler(c.esc, "coupler", c.slave_extra) + c.faults, c.settings);
    if (c.offer) {
        ASSERT_NO_FATAL_FAILURE(offer_to_pdi(handle()));
    }
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(read(0, 0, 8, c.flags, TARN_EEPROM_NO_TIMEOUT).result, c.result);
    // The end itself shows the bound; the time only catches a wait that grew without one. A
    // million attempts take about a second on a quiet machine, many more on a loaded one.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(120));
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, EepromWait,
    ::testing::Values(
        WaitCase{"Busy", "", "",
                 R"(<Faults><EepromBusy Slave="coupler" Polls="100000000"/></Faults>)", "", false,
                 7, TARN_E_CALL_TIMEOUT},
        WaitCase{"NoAcknowledge", "", R"(<Esc EepromLoad="absent"/>)", "", "", false, 7,
                 TARN_E_EEPROM_READ},
        WaitCase{"Pdi", "", R"(<Esc EepromPdi="keep"/>)", "",
                 "ss.eeprom.pdi_retries=1000000\n", true, 0, TARN_E_EEPROM_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<WaitCase>& param_info) { return param_info.param.what; });

// Requests that reach the engine together: the two to one slave run one after the other in
// their order, the one to another slave beside them.
TEST_F(Eeprom, SameSlaveInOrderOtherSlavesSideBySide)
{
    start(coupler("", "a") + coupler("", "b"));
    eeprom_datagrams();
    TARN_HANDLE first = 0, second = 0, other = 0;
    ASSERT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(handle(), 0, 0, 64, &first), TARN_S_OK);
    ASSERT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(handle(), 0, 0x80, 8, &second),
              TARN_S_OK);
    ASSERT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(handle(), 1, 0, 64, &other), TARN_S_OK);
    ASSERT_EQ(TarnSlaveEEPROMRequestMultipleRequestsStart(handle()), TARN_S_OK);
    for (TARN_HANDLE request : {first, second, other}) {
        ASSERT_EQ(TarnSlaveEEPROMRequestExecute(request, queue_), TARN_S_PENDING);
    }
    ASSERT_EQ(TarnSlaveEEPROMRequestMultipleRequestsDone(handle()), TARN_S_OK);
    std::vector<TARN_HANDLE> done;
    while (done.size() < 3) {
        std::uintptr_t word = 0;
        ASSERT_EQ(TarnSyncQueueWait(queue_, 20000, &word), TARN_S_STATE_CHANGED);
        if (word == first || word == second || word == other) {
            done.push_back(static_cast<TARN_HANDLE>(word));
        }
    }
    for (TARN_HANDLE request : {first, second, other}) {
        std::uint32_t status = 0;
        EXPECT_EQ(TarnSlaveEEPROMRequestGetStatus(request, &status), TARN_S_OK);
        EXPECT_EQ(status, TARN_S_OK);
        EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_S_OK);
    }
    std::vector<std::uint32_t> slave_a;
    std::size_t index = 0, last_of_first = 0, first_of_other = 0;
    bool other_seen = false;
    for (const Datagram& d : eeprom_datagrams()) {
        if (is_command(d, 1)) {
            if (d.adp == 0) {
                slave_a.push_back(word_address(d));
                if (word_address(d) < 0x40) {
                    last_of_first = index;
                }
            } else if (!other_seen) {
                other_seen = true;
                first_of_other = index;
            }
        }
        ++index;
    }
    EXPECT_EQ(slave_a, (std::vector<std::uint32_t>{0, 4, 8, 12, 16, 20, 24, 28, 0x40}));
    ASSERT_TRUE(other_seen);
    EXPECT_LT(first_of_other, last_of_first) << "the other slave's request ran beside the first";
}

// Without slots ("ss.eeprom.maxrequests" 0) no request starts: it ends at its time-out.
TEST_F(Eeprom, WithoutSlotsRequestsEndAtTheirTimeout)
{
    start(coupler(""), "ss.eeprom.maxrequests=0\n");
    eeprom_datagrams();
    EXPECT_EQ(read(0, 0, 8, -1, 50000000).result, TARN_E_CALL_TIMEOUT);
    EXPECT_TRUE(eeprom_datagrams().empty());
}

// A request executed without a queue of the application's is polled: 7 while it runs (before
// it was executed too), when its settings, its data and its destruction answer 0x803F; then its
// result. A request that has completed runs again when it is executed again.
TEST_F(Eeprom, PolledRequestIsBusyUntilItCompletesAndRunsAgain)
{
    start(coupler("", "coupler", "") +
          R"(<Faults><EepromBusy Slave="coupler" Polls="20"/></Faults>)");
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(handle(), 0, 16, 4, &request), TARN_S_OK);
    std::uint32_t status = 0;
    EXPECT_EQ(TarnSlaveEEPROMRequestGetStatus(request, &status), TARN_S_OK);
    EXPECT_EQ(status, TARN_S_PENDING) << "not executed yet";
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(TarnSlaveEEPROMRequestExecute(request, 0), TARN_S_PENDING);
        EXPECT_EQ(TarnSlaveEEPROMRequestExecute(request, 0), TARN_E_BUSY);
        EXPECT_EQ(TarnSlaveEEPROMRequestSetTimeoutNs(request, 1000000000u), TARN_E_BUSY);
        EXPECT_EQ(TarnSlaveEEPROMRequestSetFlags(request, 0), TARN_E_BUSY);
        std::uint8_t data[4] = {};
        std::uint32_t length = 4;
        EXPECT_EQ(TarnSlaveEEPROMRequestGetData(request, data, &length), TARN_E_BUSY);
        EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_E_BUSY);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            ASSERT_EQ(TarnSlaveEEPROMRequestGetStatus(request, &status), TARN_S_OK);
        } while (status == TARN_S_PENDING && std::chrono::steady_clock::now() < limit);
        EXPECT_EQ(status, TARN_S_OK);
        EXPECT_EQ(TarnSlaveEEPROMRequestGetData(request, data, &length), TARN_S_OK);
        EXPECT_EQ(tarn::base::load_u32(data), kVendor);
    }
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_S_OK);
}

// A request executed without a queue of the application's (its completion goes to a private
// one, and the caller polls the status) leaves nothing behind: executed again and again, the
// master's memory stays where it was.
TEST_F(Eeprom, PolledExecutionsLeaveTheMemoryFlat)
{
    start(coupler(""));
    const auto in_use = [] {
        TARN_MEMORY_STATS stats{};
        EXPECT_EQ(memory_pool_get_stats(&stats), TARN_S_OK);
        return stats.bytes_in_use;
    };
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(handle(), 0, 16, 4, &request), TARN_S_OK);
    const auto run_once = [&] {
        ASSERT_EQ(TarnSlaveEEPROMRequestExecute(request, 0), TARN_S_PENDING);
        std::uint32_t status = TARN_S_PENDING;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            ASSERT_EQ(TarnSlaveEEPROMRequestGetStatus(request, &status), TARN_S_OK);
        } while (status == TARN_S_PENDING && std::chrono::steady_clock::now() < limit);
        ASSERT_EQ(status, TARN_S_OK);
    };
    for (int i = 0; i < 4; ++i) {
        ASSERT_NO_FATAL_FAILURE(run_once());
    }
    const std::uint64_t before = in_use();
    constexpr int kRuns = 64;
    for (int i = 0; i < kRuns; ++i) {
        ASSERT_NO_FATAL_FAILURE(run_once()) << i;
    }
    // Far less than one queue per execution (a queue holds kilobytes).
    EXPECT_LT(in_use(), before + 4096) << "grew by " << (in_use() - before) / kRuns << " per run";
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_S_OK);
}

// The module forms on the work executor: a read into the caller's buffer, completed as a task of
// that executor, whose record the caller destroys there; a write of odd length is refused.
TEST_F(Eeprom, ModuleFormsRunOnTheWorkExecutor)
{
    start(coupler(""));
    std::uint8_t buffer[8] = {};
    TARN_EEPROM_REQUEST* request = nullptr;
    TARN_ASYNC_REQUEST* completion = nullptr;
    work([&](TARN_ENV* work) {
        const std::uint8_t odd[3] = {};
        TARN_EEPROM_REQUEST* refused = nullptr;
        EXPECT_EQ(service_call(work, SVC_EEPROM_MODULE_WRITE_BY_POSITION, std::uint16_t{0}, 0u, 3u,
                               odd, &refused),
                  TARN_E_INVALID_ARGUMENTS);
        EXPECT_EQ(refused, nullptr);
        EXPECT_EQ(service_call(work, SVC_EEPROM_READ_BY_POSITION, std::uint16_t{0}, 16u, 8u,
                               buffer, &request),
                  TARN_S_OK);
        EXPECT_EQ(service_call(work, SVC_EEPROM_EXECUTE_REQUEST, request,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr), &completion),
                  TARN_S_OK);
    });
    ASSERT_NE(completion, nullptr);
    std::uint32_t status = TARN_S_PENDING;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status == TARN_S_PENDING && std::chrono::steady_clock::now() < limit) {
        work([&](TARN_ENV* work) {
            service_call(work, SVC_EEPROM_GET_REQUEST_STATUS, request, &status);
        });
    }
    EXPECT_EQ(status, TARN_S_OK);
    EXPECT_EQ(tarn::base::load_u32(buffer), kVendor);
    work([&](TARN_ENV* work) {
        TARN_RESULT result = 0;
        asyncreq_get_result(completion, &result);
        EXPECT_EQ(result, TARN_S_OK);
        EXPECT_EQ(service_call(work, SVC_EEPROM_DESTROY_REQUEST, request), TARN_S_OK);
    });
}

// While the master is the secondary of a redundant pair (status bit 31) nothing starts; a request
// that may not wait ends with 0x8900 at once, the others go on when the bit clears.
TEST_F(Eeprom, SecondaryMasterStartsNothingUntilItIsPrimary)
{
    start(coupler(""));
    const auto secondary = [this](bool on) {
        master_.rt([on](TARN_ENV* rt) {
            EXPECT_EQ(service_call(rt, SVC_MASTERSTATUS_SET, on ? 0x80000000u : 0u, 0x80000000u,
                                   TARN_RESULT{0}, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                   static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                      TARN_S_OK);
        });
    };
    secondary(true);
    eeprom_datagrams();
    TARN_HANDLE waits = 0, fails = 0;
    ASSERT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(handle(), 0, 0, 8, &waits), TARN_S_OK);
    ASSERT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(handle(), 0, 8, 8, &fails), TARN_S_OK);
    ASSERT_EQ(TarnSlaveEEPROMRequestSetFlags(fails, TARN_EEPROM_SECONDARY_FAILS), TARN_S_OK);
    ASSERT_EQ(TarnSlaveEEPROMRequestExecute(waits, queue_), TARN_S_PENDING);
    EXPECT_EQ(run(fails), TARN_E_SECONDARY_MODE) << "at once, though behind the other";
    std::uint32_t status = 0;
    EXPECT_EQ(TarnSlaveEEPROMRequestGetStatus(waits, &status), TARN_S_OK);
    EXPECT_EQ(status, TARN_S_PENDING);
    EXPECT_TRUE(eeprom_datagrams().empty());
    secondary(false);
    EXPECT_EQ(wait(waits), TARN_S_OK);
    EXPECT_FALSE(eeprom_datagrams().empty());
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(waits), TARN_S_OK);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(fails), TARN_S_OK);
}

// A lock of a slave holds back the requests to it that come after it, until it is unlocked.
TEST_F(Eeprom, LockedSlaveWaitsForItsUnlock)
{
    start(coupler(""));
    TARN_ASYNC_REQUEST* lock = nullptr;
    work([&](TARN_ENV* work) {
        const std::uint16_t position = 0;
        EXPECT_EQ(service_call(work, SVC_EEPROM_LOCK_SLAVES, std::uint16_t{0},
                               static_cast<const std::uint16_t*>(nullptr), std::uint16_t{1},
                               &position, 0u, static_cast<TARN_SYNC_QUEUE*>(nullptr), &lock),
                  TARN_S_PENDING);
    });
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(handle(), 0, 0, 8, &request), TARN_S_OK);
    ASSERT_EQ(TarnSlaveEEPROMRequestExecute(request, queue_), TARN_S_PENDING);
    std::uintptr_t word = 0;
    EXPECT_EQ(TarnSyncQueueWait(queue_, 100, &word), TARN_E_CALL_TIMEOUT) << "held back";
    work([&](TARN_ENV* work) {
        // The environment's first lock.
        EXPECT_EQ(service_call(work, SVC_EEPROM_UNLOCK_SLAVES, 1u + (work_classes_ & 0x88880000u)),
                  TARN_S_OK);
    });
    EXPECT_EQ(wait(request), TARN_S_OK);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_S_OK);
}

// A master freed while a request waits for its slave ends it and goes without waiting for it.
TEST_F(Eeprom, FreeingTheMasterEndsWhatRuns)
{
    start(coupler("", "coupler", "") +
          R"(<Faults><EepromBusy Slave="coupler" Polls="100000000"/></Faults>)");
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(handle(), 0, 0, 8, &request), TARN_S_OK);
    ASSERT_EQ(TarnSlaveEEPROMRequestSetTimeoutNs(request, TARN_EEPROM_NO_TIMEOUT), TARN_S_OK);
    ASSERT_EQ(TarnSlaveEEPROMRequestExecute(request, 0), TARN_S_PENDING);
    const auto begin = std::chrono::steady_clock::now();
    master_.free();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    std::uint32_t status = 0;
    EXPECT_EQ(TarnSlaveEEPROMRequestGetStatus(request, &status), TARN_E_BAD_OBJECT);
}

// With the executor classes on threads of their own (RT, work, sync and sys) the engine reads
// the local time from RT and runs on the work executor's thread.
TEST_F(Eeprom, RunsWithEveryClassOnAThreadOfItsOwn)
{
    start(coupler("") + coupler("", "second"),
          "threads.count=3\nthreads.0.executors=rt\nthreads.1.executors=work\n"
          "threads.2.executors=sys sync\n");
    ASSERT_NE(work_env_, master_.rt_env());
    EXPECT_EQ(work_classes_ & TARN_EXECUTOR_RT, 0u);
    EXPECT_EQ(read(1, 0, 20).result, TARN_S_OK);
    EXPECT_EQ(read(0, 0, 8, -1, 20000000).result, TARN_S_OK);
    EXPECT_EQ(write(1, 0x100, {1, 2}), TARN_S_OK);
    EXPECT_EQ(read(1, 0x100, 2).data, (Bytes{1, 2}));
}

// Station addresses set by position, with one master command each.
void set_station_addresses(TARN_HANDLE master, const std::vector<std::uint16_t>& stations)
{
    for (std::size_t position = 0; position < stations.size(); ++position) {
        TARN_HANDLE command = 0;
        const std::uint32_t address =
            0x00100000u | static_cast<std::uint16_t>(0u - static_cast<std::uint32_t>(position));
        ASSERT_EQ(TarnMasterCommandCreate(master, address, eeprom_test::kApwr, 2, 0, &command),
                  TARN_S_OK);
        std::uint8_t value[2];
        tarn::base::store_u16(value, stations[position]);
        ASSERT_EQ(TarnMasterCommandSetData(master, command, value, 2,
                                           TARN_MCMD_SENT | TARN_MCMD_DATA),
                  TARN_S_OK);
        ASSERT_EQ(TarnMasterCommandsSend(master, &command, 1), TARN_S_OK);
        EXPECT_EQ(TarnMasterCommandDestroy(master, command), TARN_S_OK);
    }
}

// The list functions: every listed slave's part of the buffer, by position and by station
// address, reads and writes alike; the checksum of every listed slave; the SII content of three
// slaves in 384 bytes; a slave that is not there fails the call with 0x801A, the others' parts
// are read all the same.
TEST_F(Eeprom, ListFunctionsReachEveryListedSlave)
{
    start(coupler("", "a") + coupler("", "b") + coupler("", "c"));
    ASSERT_NO_FATAL_FAILURE(set_station_addresses(handle(), {0x1001, 0x1002, 0x1003}));
    std::vector<Bytes> single;
    for (std::uint16_t position = 0; position < 3; ++position) {
        single.push_back(read(position, 0, 128).data);
    }
    const std::uint16_t positions[] = {2, 0, 1};
    std::vector<std::uint8_t> parts(3 * 20, 0xEE);
    ASSERT_EQ(TarnReadEEPROMByPosIndex(handle(), 3, positions, 0, 20, parts.data()), TARN_S_OK);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Bytes(parts.begin() + 20 * i, parts.begin() + 20 * (i + 1)),
                  Bytes(single[positions[i]].begin(), single[positions[i]].begin() + 20));
    }
    std::vector<std::uint8_t> content(384);
    ASSERT_EQ(TarnSSGetSIIContentEnumByPosIndex(handle(), 3, positions, content.data()),
              TARN_S_OK);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Bytes(content.begin() + 128 * i, content.begin() + 128 * (i + 1)),
                  single[positions[i]]);
    }

    const std::uint16_t stations[] = {0x1003, 0x1001};
    const Bytes data = {0x11, 0x12, 0x21, 0x22};
    ASSERT_EQ(TarnWriteEEPROMByFixAddress(handle(), 2, stations, 0x120, 2, data.data()),
              TARN_S_OK);
    std::vector<std::uint8_t> back(4);
    ASSERT_EQ(TarnReadEEPROMByFixAddress(handle(), 2, stations, 0x120, 2, back.data()),
              TARN_S_OK);
    EXPECT_EQ(back, data);
    EXPECT_EQ(read(2, 0x120, 2).data, (Bytes{0x11, 0x12}));
    EXPECT_EQ(read(0, 0x120, 2).data, (Bytes{0x21, 0x22}));
    const Bytes pair = {0x31, 0x32, 0x41, 0x42};
    const std::uint16_t two[] = {1, 0};
    ASSERT_EQ(TarnWriteEEPROMByPosIndex(handle(), 2, two, 0x124, 2, pair.data()), TARN_S_OK);
    EXPECT_EQ(read(1, 0x124, 2).data, (Bytes{0x31, 0x32}));
    EXPECT_EQ(read(0, 0x124, 2).data, (Bytes{0x41, 0x42}));

    ASSERT_EQ(write(1, 8, {0x99, 0x00}), TARN_S_OK);
    ASSERT_EQ(TarnUpdateEEPROMChecksumByPosIndex(handle(), 3, positions), TARN_S_OK);
    for (std::uint16_t position = 0; position < 3; ++position) {
        const auto words = read(position, 0, 16);
        EXPECT_EQ(words.data[14], eeprom_test::crc8(words.data.data(), 14)) << position;
    }

    const std::uint16_t with_missing[] = {0, 7, 1};
    std::vector<std::uint8_t> partly(3 * 8, 0xEE);
    EXPECT_EQ(TarnReadEEPROMByPosIndex(handle(), 3, with_missing, 0, 8, partly.data()),
              TARN_E_INVALID_WKC);
    EXPECT_EQ(Bytes(partly.begin(), partly.begin() + 8),
              Bytes(single[0].begin(), single[0].begin() + 8));
    EXPECT_EQ(Bytes(partly.begin() + 8, partly.begin() + 16), Bytes(8, 0xEE));
    EXPECT_EQ(Bytes(partly.begin() + 16, partly.end()),
              Bytes(single[1].begin(), single[1].begin() + 8));
}

std::string text_of(TARN_HANDLE master, const TARN_EVENT& event)
{
    char text[512] = {};
    std::uint32_t length = sizeof(text);
    EXPECT_EQ(TarnMasterEventGetEventDescription(master, &event, text, sizeof(text), &length),
              TARN_S_OK);
    return std::string(text, length);
}

std::vector<std::uint32_t> codes_of(const std::vector<TARN_EVENT>& events)
{
    std::vector<std::uint32_t> codes;
    for (const TARN_EVENT& event : events) {
        codes.push_back(event.code);
    }
    return codes;
}

// What the engine meets it tells: each resend of a lost datagram, the EEPROM taken from the PDI
// and given back, a corrupt EEPROM, with the request's address, kind word and offset.
TEST_F(Eeprom, EventsTellWhatTheRequestsMet)
{
    start(coupler(R"(<Esc EepromPdi="2"/>)") + coupler("", "bad", R"(SiiChecksum="bad")"));
    take_events();
    EXPECT_EQ(read(7, 16, 8).result, TARN_E_INVALID_WKC);
    std::vector<TARN_EVENT> events = take_events();
    ASSERT_EQ(events.size(), 3u);
    for (const TARN_EVENT& event : events) {
        EXPECT_EQ(event.code, TARN_EVT_EEPROM_RESEND);
        EXPECT_EQ(event.p1, 7u);
        EXPECT_EQ(event.p2, TARN_EEPROM_READ_BY_POSITION);
        EXPECT_EQ(event.p3, 16u);
    }
    EXPECT_EQ(text_of(handle(), events[0]),
              "Slave 7: An error occurred when transferring TARN command during operations "
              "0x20001100 at EEPROM register 0x00000010. Command will be resent.");

    ASSERT_NO_FATAL_FAILURE(offer_to_pdi(handle()));
    EXPECT_EQ(read(0, 0, 8, 0).result, TARN_S_OK);
    events = take_events();
    EXPECT_EQ(codes_of(events), (std::vector<std::uint32_t>{TARN_EVT_EEPROM_ACCESS_TAKEN,
                                                            TARN_EVT_EEPROM_ACCESS_RETURNED}));
    EXPECT_EQ(text_of(handle(), events.front()), "Slave 0: Master has taken access to EEPROM.");

    EXPECT_EQ(read(1, 0, 8).result, TARN_E_EEPROM_READ);
    events = take_events();
    EXPECT_EQ(codes_of(events), (std::vector<std::uint32_t>{TARN_EVT_EEPROM_LOADING_ERROR,
                                                            TARN_EVT_EEPROM_CHECKSUM_ERROR}));
    EXPECT_EQ(text_of(handle(), events.front()), "Slave 1: EEPROM loading error occurred.");
}

} // namespace
