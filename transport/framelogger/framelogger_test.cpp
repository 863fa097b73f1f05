// The frame logger on a master of the whole library: switched and read through its exports, its
// stage hooks called on the RT executor as the frame scheduler and the router call them.
#include "base/byteorder.h"
#include "core/os/os.h"
#include "resmgr/server.h"
#include "tests/master_test_support.h"
#include "transport/framelogger/framelogger.h"
#include "transport/router/rt_master_test_support.h"

#include <array>
#include <cstddef>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using transport_test::ListTransfer;

// Drives the frame logger of a real master and checks what its reads hand back. The fixture brings
// up a resource manager, the library and one master; a test then switches a log on, runs the stage
// hooks for some transfers on the RT executor, and reads the records back as raw bytes that are
// decoded field by field. The hooks and the exports meet in one ring per switched-on log, so order
// matters: a transfer leaves a record only if the log was on when it was dispatched, and a read
// yields it only after its done hook.
static_assert(sizeof(TARN_FRAMELOG_RECORD) == TARN_FRAMELOG_RECORD_SIZE);
// The record is packed: kind takes two bytes at 4, so the 64-bit time_sent starts at 6 and not at
// the aligned 8. decode() repeats these offsets as literals, so moving a field means changing both
// places.
static_assert(offsetof(TARN_FRAMELOG_RECORD, kind) == 4);
static_assert(offsetof(TARN_FRAMELOG_RECORD, time_sent) == 6);
static_assert(offsetof(TARN_FRAMELOG_RECORD, time_dispatched) == 14);
static_assert(offsetof(TARN_FRAMELOG_RECORD, time_transmit) == 22);
static_assert(offsetof(TARN_FRAMELOG_RECORD, transmit_channel) == 30);
static_assert(offsetof(TARN_FRAMELOG_RECORD, transmit_size) == 32);
static_assert(offsetof(TARN_FRAMELOG_RECORD, transmit_result) == 34);
static_assert(offsetof(TARN_FRAMELOG_RECORD, time_received) == 38);
static_assert(offsetof(TARN_FRAMELOG_RECORD, receive_channel) == 46);
static_assert(offsetof(TARN_FRAMELOG_RECORD, receive_size) == 48);
static_assert(offsetof(TARN_FRAMELOG_RECORD, receive_result) == 50);
static_assert(offsetof(TARN_FRAMELOG_RECORD, answer_time) == 54);
static_assert(offsetof(TARN_FRAMELOG_RECORD, reserved) == 62);
static_assert(offsetof(TARN_FRAMELOG_RECORD, time_last_transmit) == 66);

// The one owner value here whose lists are logged as kind 0. The whole value counts: 0x116 shares
// its low byte and still gives kind 1.
constexpr std::uint32_t kOwnerUpdate = 0x16;
constexpr std::uint32_t kOwnerOther = 0x21;

// One record of a read, decoded from its bytes.
struct Record {
    // decode() fills this struct by position, so the members must stay in the order of the
    // record's bytes. The sequence starts at 0 in each new ring, and a transfer that found the
    // ring full uses up no number.
    std::uint32_t sequence;
    std::uint16_t kind;
    // Nanoseconds since the log was created, not absolute times. A stage that never ran leaves 0
    // in sent and transmit.
    std::uint64_t sent, dispatched, transmit;
    // The channel is 0xFFFF until a transmit stage has set it. The size keeps only its low 16
    // bits.
    std::uint16_t tx_channel, tx_size;
    // TARN_S_PENDING when the transfer was finished without being transmitted, unlike rx_result,
    // which starts at 0.
    std::uint32_t tx_result;
    std::uint64_t received;
    std::uint16_t rx_channel, rx_size;
    std::uint32_t rx_result;
    // A duration, not a time stamp: it counts from received, so received + answer is the moment
    // the answer was copied.
    std::uint64_t answer;
    std::uint32_t reserved;
    // Moved on by the transmitted stage, so it can be later than transmit, which keeps the time of
    // the transmit hook.
    std::uint64_t last_transmit;
};

Record decode(const std::uint8_t* b)
{
    // The fields are loaded from bytes because most of them lie at unaligned offsets. The last
    // load covers bytes 66 to 73.
    return Record{
        tarn::base::load_u32(b),      tarn::base::load_u16(b + 4),  tarn::base::load_u64(b + 6),
        tarn::base::load_u64(b + 14), tarn::base::load_u64(b + 22), tarn::base::load_u16(b + 30),
        tarn::base::load_u16(b + 32), tarn::base::load_u32(b + 34), tarn::base::load_u64(b + 38),
        tarn::base::load_u16(b + 46), tarn::base::load_u16(b + 48), tarn::base::load_u32(b + 50),
        tarn::base::load_u64(b + 54), tarn::base::load_u32(b + 62), tarn::base::load_u64(b + 66)};
}

class FrameLogger : public ::testing::Test {
protected:
    // Each step needs the one before: the ini text names the endpoint of the running resource
    // manager, the library reads that ini file, and the master is created in the library. A failed
    // assertion skips the test body, but TearDown still runs.
    void SetUp() override
    {
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(master_.create("Frames"), TARN_S_OK);
    }
    // Undoes SetUp in reverse, so the master is gone before the library it belongs to.
    void TearDown() override
    {
        master_.free();
        TarnVoveDestroy();
    }

    TARN_HANDLE handle() const { return master_.handle(); }

    // Returns the id of the new log, which switching it off needs again unless the any-log flag is
    // given. A capacity of 0 asks for the default ring.
    std::uint32_t enable(std::uint32_t capacity)
    {
        std::uint32_t id = 0;
        EXPECT_EQ(TarnEnableFrameLogger(handle(), 1, 0, capacity, &id), TARN_S_OK);
        return id;
    }

    // Calls the hooks of a transfer's whole road on the RT executor; done last unless not.
    void road(TARN_TRANSFER* transfer, std::uint32_t size, bool done = true)
    {
        // The assertion leaves only this helper, not the calling test. The size goes to both the
        // transmit and the received hook, so tests can tell transfers apart by tx_size.
        ASSERT_EQ(master_.rt([&](TARN_ENV* rt) {
            service_call(rt, SVC_FRAMELOGGER_ON_DISPATCH, transfer);
            service_call(rt, SVC_FRAMELOGGER_ON_SENT, transfer);
            service_call(rt, SVC_FRAMELOGGER_ON_TRANSMIT, transfer, size);
            service_call(rt, SVC_FRAMELOGGER_ON_TRANSMITTED, transfer, 0u, TARN_RESULT{0});
            // The received hook takes the size before the channel, while the transmitted hook
            // above takes the channel before the result.
            service_call(rt, SVC_FRAMELOGGER_ON_RECEIVED, transfer, size, 0u);
            service_call(rt, SVC_FRAMELOGGER_ON_ANSWER_COPIED, transfer);
            // Without this last hook the entry stays open in the ring and holds back every later
            // record until finish() is called.
            if (done) {
                service_call(rt, SVC_FRAMELOGGER_ON_TRANSFER_DONE, transfer);
            }
        }),
                  TARN_S_OK);
    }
    void finish(TARN_TRANSFER* transfer)
    {
        ASSERT_EQ(master_.rt([&](TARN_ENV* rt) {
            service_call(rt, SVC_FRAMELOGGER_ON_TRANSFER_DONE, transfer);
        }),
                  TARN_S_OK);
    }

    // Reads up to maximum records; the call's result in *result.
    std::vector<Record> read(std::uint32_t maximum, TARN_RESULT* result)
    {
        // The buffer has 8 bytes more than the records can fill, and all of it starts as 0xEE.
        // With a maximum of 4 and one record copied, three record slots and those 8 bytes must
        // still be 0xEE afterwards.
        std::vector<std::uint8_t> bytes(std::size_t{maximum} * TARN_FRAMELOG_RECORD_SIZE + 8, 0xEE);
        // A value above every maximum used here: it shows that a refused read left the count
        // alone, and it fails the range check below if a successful read never wrote one.
        std::uint32_t count = 0xDEAD;
        *result = TarnGetLastFrames(handle(), maximum, &count, bytes.data());
        std::vector<Record> records;
        if (TARN_FAILED(*result)) {
            EXPECT_EQ(count, 0xDEADu) << "a refused read writes no count";
            return records;
        }
        EXPECT_LE(count, maximum);
        for (std::uint32_t i = 0; i < count; ++i) {
            records.push_back(decode(bytes.data() + std::size_t{i} * TARN_FRAMELOG_RECORD_SIZE));
        }
        // Nothing is written behind the records copied.
        for (std::size_t i = std::size_t{count} * TARN_FRAMELOG_RECORD_SIZE; i < bytes.size();
             ++i) {
            EXPECT_EQ(bytes[i], 0xEE) << "byte " << i;
        }
        return records;
    }

    // Declared first so that it is destroyed last: the ini file and the master both go before the
    // resource manager they refer to.
    tarn::resmgr::Server resource_manager_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    transport_test::RtMaster master_;
};

TEST_F(FrameLogger, SwitchingOnAndOffChecksStateAndLogId)
{
    // Neither 0 nor 1, so the check below passes only if the export really writes the flag.
    std::uint8_t enabled = 0xAA;
    EXPECT_EQ(TarnFrameLoggerIsEnabled(handle(), &enabled), TARN_S_OK);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(TarnFrameLoggerIsEnabled(handle(), nullptr), TARN_E_INVALID_ARGUMENTS);
    std::uint32_t id = 0;
    EXPECT_EQ(TarnEnableFrameLogger(handle(), 0, 0, 0, &id), TARN_E_BUSY) << "already off";
    // The any-log flag belongs to switching off; together with switching on it is refused, and the
    // log stays off, as the first id of 1 below shows.
    EXPECT_EQ(TarnEnableFrameLogger(handle(), 1, TARN_FRAMELOG_FLAG_ANY_LOG, 0, &id),
              TARN_E_INVALID_ARGUMENTS);

    const std::uint32_t first = enable(0);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(TarnFrameLoggerIsEnabled(handle(), &enabled), TARN_S_OK);
    EXPECT_EQ(enabled, 1);
    // Capacity 0 is the default ring, in both contexts the same log.
    const TARN_FRAMELOGGER_STATE* rt = framelogger_of(master_.rt_env());
    const TARN_FRAMELOGGER_STATE* master = framelogger_of(master_.master_env());
    ASSERT_NE(rt, nullptr);
    ASSERT_NE(master, nullptr);
    ASSERT_NE(master->log, nullptr);
    EXPECT_EQ(master->log->capacity, TARN_FRAMELOG_DEFAULT_CAPACITY);
    EXPECT_EQ(rt->log, master->log);
    EXPECT_EQ(rt->enabled, 1);

    std::uint32_t again = 0;
    EXPECT_EQ(TarnEnableFrameLogger(handle(), 1, 0, 16, &again), TARN_E_BUSY);
    // Without the any-log flag the caller must name the running log: a wrong id and a missing one
    // are both refused.
    std::uint32_t wrong = first + 1;
    EXPECT_EQ(TarnEnableFrameLogger(handle(), 0, 0, 0, &wrong), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnEnableFrameLogger(handle(), 0, 0, 0, nullptr), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnFrameLoggerIsEnabled(handle(), &enabled), TARN_S_OK);
    EXPECT_EQ(enabled, 1) << "a refused switch changes nothing";
    std::uint32_t right = first;
    EXPECT_EQ(TarnEnableFrameLogger(handle(), 0, 0, 0, &right), TARN_S_OK);
    EXPECT_EQ(TarnFrameLoggerIsEnabled(handle(), &enabled), TARN_S_OK);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(rt->enabled, 0);
    EXPECT_EQ(rt->log, nullptr);
    EXPECT_EQ(master->log, nullptr);

    // The next log has the next id, and flag bit 0 switches it off without its id.
    EXPECT_EQ(enable(4), first + 1);
    EXPECT_EQ(master->log->capacity, 4u);
    // Deliberately not the id of the running log, which is 2 here: the flag makes the id
    // irrelevant.
    std::uint32_t any = 0x1234;
    EXPECT_EQ(TarnEnableFrameLogger(handle(), 0, TARN_FRAMELOG_FLAG_ANY_LOG, 0, &any), TARN_S_OK);
    // A null id is accepted with the flag, so the answer is about the state, already off, and not
    // about the argument.
    EXPECT_EQ(TarnEnableFrameLogger(handle(), 0, TARN_FRAMELOG_FLAG_ANY_LOG, 0, nullptr),
              TARN_E_BUSY);
}

TEST_F(FrameLogger, ReadsAreRefusedWhileOffAndForBadArguments)
{
    TARN_RESULT result = 0;
    read(4, &result);
    EXPECT_EQ(result, TARN_E_NOT_PERMITTED);
    enable(8);
    std::uint32_t count = 0;
    std::uint8_t buffer[TARN_FRAMELOG_RECORD_SIZE];
    EXPECT_EQ(TarnGetLastFrames(handle(), 0, &count, buffer), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnGetLastFrames(handle(), 1, nullptr, buffer), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnGetLastFrames(handle(), 1, &count, nullptr), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnGetLastFrames(0x7777, 1, &count, buffer), TARN_E_BAD_OBJECT);
    // A log that is on but empty is no error: the read succeeds with another code and no records.
    read(4, &result);
    EXPECT_EQ(result, TARN_S_NO_MORE_ITEMS);
}

TEST_F(FrameLogger, EveryFieldOfOneLoggedFrame)
{
    enable(8);
    const TARN_FRAMELOG* log = framelogger_of(master_.master_env())->log;
    ASSERT_NE(log, nullptr);
    ListTransfer cyclic(kOwnerUpdate);
    ListTransfer open(kOwnerOther);
    // Each stage's stamp lies between the clock read before and after its hook.
    struct Window {
        std::uint64_t before, after;
    };
    // Indexed by stage: 0 dispatch, 1 sent, 2 transmit, 3 transmitted, 4 received, 5 answer
    // copied.
    std::array<Window, 6> at{};
    const std::uint64_t base = log->created_ns;
    // Takes the log's creation time off the clock, so the windows are on the same scale as the
    // stamps in the records.
    auto now = [&] { return TarnTimerTicksToNs(TarnTimerGetRawTicks()) - base; };
    TARN_TRANSFER* t = &cyclic.transfer;
    ASSERT_EQ(master_.rt([&](TARN_ENV* rt) {
        at[0].before = now();
        service_call(rt, SVC_FRAMELOGGER_ON_DISPATCH, t);
        at[0].after = now();
        // The window of stage 0 is already closed here, so a second dispatch that stamped the
        // entry anew would tend to push it past at[0].after.
        EXPECT_EQ(service_call(rt, SVC_FRAMELOGGER_ON_DISPATCH, t), TARN_S_NO_MORE_ITEMS)
            << "an open transfer is not opened again";
        at[1].before = now();
        service_call(rt, SVC_FRAMELOGGER_ON_SENT, t);
        at[1].after = now();
        at[2].before = now();
        // Larger than 16 bits on purpose: 0x10044 is stored as 0x44, and the 0x20060 received
        // below as 0x60.
        service_call(rt, SVC_FRAMELOGGER_ON_TRANSMIT, t, 0x10044u);
        at[2].after = now();
        at[3].before = now();
        service_call(rt, SVC_FRAMELOGGER_ON_TRANSMITTED, t, 1u, TARN_RESULT{0x8605});
        at[3].after = now();
        at[4].before = now();
        service_call(rt, SVC_FRAMELOGGER_ON_RECEIVED, t, 0x20060u, 1u);
        at[4].after = now();
        at[5].before = now();
        service_call(rt, SVC_FRAMELOGGER_ON_ANSWER_COPIED, t);
        at[5].after = now();
        service_call(rt, SVC_FRAMELOGGER_ON_TRANSFER_DONE, t);
        // A second transfer only dispatched keeps the initial values, and blocks nothing before it.
        service_call(rt, SVC_FRAMELOGGER_ON_DISPATCH, &open.transfer);
    }),
              TARN_S_OK);

    TARN_RESULT result = 0;
    const std::vector<Record> records = read(4, &result);
    EXPECT_EQ(result, TARN_S_OK);
    // The second transfer is still open, so the read stops in front of it. Having copied one
    // record, it still answers TARN_S_OK.
    ASSERT_EQ(records.size(), 1u);
    const Record& r = records[0];
    EXPECT_EQ(r.sequence, 0u);
    EXPECT_EQ(r.kind, 0u);
    EXPECT_GE(r.dispatched, at[0].before);
    EXPECT_LE(r.dispatched, at[0].after);
    EXPECT_GE(r.sent, at[1].before);
    EXPECT_LE(r.sent, at[1].after);
    EXPECT_GE(r.transmit, at[2].before);
    EXPECT_LE(r.transmit, at[2].after);
    EXPECT_EQ(r.tx_channel, 1u);
    EXPECT_EQ(r.tx_size, 0x44u) << "16 bits of the size";
    EXPECT_EQ(r.tx_result, 0x8605u);
    EXPECT_GE(r.received, at[4].before);
    EXPECT_LE(r.received, at[4].after);
    EXPECT_EQ(r.rx_channel, 1u);
    EXPECT_EQ(r.rx_size, 0x60u);
    EXPECT_EQ(r.rx_result, 0u);
    // The answer field is relative to received, so the sum is what has to fall into the window of
    // stage 5.
    EXPECT_GE(r.answer + r.received, at[5].before);
    EXPECT_LE(r.answer + r.received, at[5].after);
    EXPECT_EQ(r.reserved, 0xFFFFFFFFu);
    EXPECT_GE(r.last_transmit, at[3].before) << "the transmitted stage moves it on";
    EXPECT_LE(r.last_transmit, at[3].after);

    // The open one, finished without any other stage: initial values, another kind.
    finish(&open.transfer);
    const std::vector<Record> second = read(4, &result);
    EXPECT_EQ(result, TARN_S_OK);
    ASSERT_EQ(second.size(), 1u);
    const Record& s = second[0];
    EXPECT_EQ(s.sequence, 1u);
    EXPECT_EQ(s.kind, 1u);
    EXPECT_EQ(s.sent, 0u);
    EXPECT_GE(s.dispatched, r.answer + r.received);
    EXPECT_EQ(s.transmit, 0u);
    EXPECT_EQ(s.tx_channel, 0xFFFFu);
    EXPECT_EQ(s.tx_size, 0u);
    EXPECT_EQ(s.tx_result, TARN_S_PENDING);
    EXPECT_EQ(s.received, 0u);
    EXPECT_EQ(s.rx_channel, 0xFFFFu);
    EXPECT_EQ(s.rx_size, 0u);
    EXPECT_EQ(s.rx_result, 0u);
    EXPECT_EQ(s.answer, 0u);
    EXPECT_EQ(s.reserved, 0xFFFFFFFFu);
    EXPECT_EQ(s.last_transmit, 0u);
}

TEST_F(FrameLogger, KindsFollowTheOwnerOfTheList)
{
    enable(8);
    struct Case {
        std::uint32_t owner;
        bool carries_list;
        std::uint16_t kind;
    };
    // The last case has the right owner but no list to read it from, and falls back to kind 1.
    const Case cases[] = {{kOwnerUpdate, true, 0},
                          {kOwnerOther, true, 1},
                          {0, true, 1},
                          {0x116, true, 1},
                          {kOwnerUpdate, false, 1}};
    // Held by pointer so that each transfer keeps its address when the vector grows.
    std::vector<std::unique_ptr<ListTransfer>> transfers;
    for (const Case& c : cases) {
        transfers.push_back(std::make_unique<ListTransfer>(c.owner));
        if (!c.carries_list) {
            transfers.back()->transfer.carried = nullptr; // the owner cannot be told
        }
        road(&transfers.back()->transfer, 20);
    }
    TARN_RESULT result = 0;
    const std::vector<Record> records = read(8, &result);
    EXPECT_EQ(result, TARN_S_OK);
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].kind, cases[i].kind) << "case " << i;
        EXPECT_EQ(records[i].sequence, i);
    }
}

TEST_F(FrameLogger, AFullRingRecordsNothingUntilRead)
{
    // Two slots for three transfers: a and b fill them, and c is dropped as a whole instead of
    // overwriting the oldest.
    enable(2);
    ListTransfer a(kOwnerOther), b(kOwnerOther), c(kOwnerOther), d(kOwnerOther);
    road(&a.transfer, 11);
    road(&b.transfer, 12);
    road(&c.transfer, 13); // the ring is full: no trace
    TARN_RESULT result = 0;
    std::vector<Record> records = read(5, &result);
    EXPECT_EQ(result, TARN_S_OK);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].tx_size, 11u);
    EXPECT_EQ(records[1].tx_size, 12u);
    EXPECT_EQ(records[1].sequence, 1u);
    // The read above freed both slots, so d is recorded again and takes number 2, directly after
    // b.
    road(&d.transfer, 14);
    records = read(5, &result);
    EXPECT_EQ(result, TARN_S_OK);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].tx_size, 14u);
    EXPECT_EQ(records[0].sequence, 2u) << "the lost transfer took no number";
}

TEST_F(FrameLogger, OldestStillInProgressHoldsTheReadBack)
{
    enable(8);
    ListTransfer a(kOwnerOther), b(kOwnerOther), c(kOwnerOther);
    // Dispatched first and left open. Although b and c are complete, the read gives neither,
    // because records come out strictly in dispatch order.
    road(&a.transfer, 21, false);
    road(&b.transfer, 22);
    road(&c.transfer, 23);
    TARN_RESULT result = 0;
    std::vector<Record> records = read(5, &result);
    EXPECT_EQ(result, TARN_S_TRY_AGAIN);
    EXPECT_TRUE(records.empty());
    finish(&a.transfer);
    // Finishing a releases all three at once, with a still in front.
    records = read(5, &result);
    EXPECT_EQ(result, TARN_S_OK);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].tx_size, 21u);
    // A read that stops at an open transfer after copying some answers 0.
    ListTransfer d(kOwnerOther), e(kOwnerOther);
    road(&d.transfer, 24);
    road(&e.transfer, 25, false);
    records = read(5, &result);
    EXPECT_EQ(result, TARN_S_OK);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].tx_size, 24u);
}

TEST_F(FrameLogger, AReadOfThreeLeavesTwoOfFive)
{
    enable(8);
    // Five open at once, finished out of order: the open lists move entries about.
    std::vector<std::unique_ptr<ListTransfer>> transfers;
    for (std::uint32_t i = 0; i < 5; ++i) {
        transfers.push_back(std::make_unique<ListTransfer>(kOwnerOther));
        road(&transfers.back()->transfer, 30 + i, false);
    }
    // The finishing order differs from the dispatch order on purpose. The reads must still give
    // sizes 30, 31, 32 and then 33, 34.
    for (const std::size_t i : {1u, 4u, 0u, 3u, 2u}) {
        finish(&transfers[i]->transfer);
    }
    TARN_RESULT result = 0;
    std::vector<Record> records = read(3, &result);
    EXPECT_EQ(result, TARN_S_OK);
    ASSERT_EQ(records.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].sequence, i);
        EXPECT_EQ(records[i].tx_size, 30 + i);
    }
    // The first read removed only the three records it copied, so this one starts at sequence 3
    // and gets fewer than it asks for.
    records = read(3, &result);
    EXPECT_EQ(result, TARN_S_OK);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].tx_size, 33u);
    EXPECT_EQ(records[1].tx_size, 34u);
    records = read(3, &result);
    EXPECT_EQ(result, TARN_S_NO_MORE_ITEMS);
    EXPECT_TRUE(records.empty());
}

TEST_F(FrameLogger, HooksRecordNothingWhileOff)
{
    ListTransfer a(kOwnerOther);
    // No log exists yet, so the whole road leaves nothing that the log switched on next could
    // show.
    road(&a.transfer, 40);
    const std::uint32_t id = enable(4);
    TARN_RESULT result = 0;
    EXPECT_TRUE(read(4, &result).empty());
    EXPECT_EQ(result, TARN_S_NO_MORE_ITEMS);
    // Switched off with a transfer open, on again: the new ring starts empty and from 0.
    ListTransfer b(kOwnerOther);
    road(&b.transfer, 41, false);
    std::uint32_t off = id;
    ASSERT_EQ(TarnEnableFrameLogger(handle(), 0, 0, 0, &off), TARN_S_OK);
    // The done hook arrives after the log of its transfer is gone. It must do nothing, and the
    // next ring must not show b.
    finish(&b.transfer);
    enable(4);
    ListTransfer c(kOwnerOther);
    road(&c.transfer, 42);
    const std::vector<Record> records = read(4, &result);
    ASSERT_EQ(records.size(), 1u);
    // Sequence 0 and size 42 show that neither the number nor the entry of b was carried over from
    // the earlier log.
    EXPECT_EQ(records[0].sequence, 0u);
    EXPECT_EQ(records[0].tx_size, 42u);
}

} // namespace
