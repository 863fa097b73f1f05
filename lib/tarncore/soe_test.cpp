// SoE requests on a master of the whole library against the simulated SoE drives, through the C
// API: reads and writes of every size class (one packet, a fragment less one, a fragment, three
// fragments, past 64 KiB streamed) in mailboxes of 40 and 512 bytes, each checked byte for byte
// after the round trip; the drives' error answers as error data; the refusals of the create
// functions, a slave without SoE, an unknown slave and a slave that never answers; the extractors.
//
// The slaves are brought to PRE-OP with bare datagrams and the transition module's events raised
// by the test (lib/tarncore/mailbox_test_support.h); the SoE module serves their exchanges.
#include "base/soe_wire.h"
#include "lib/tarncore/mailbox_test_support.h"
#include "protocols/soe/soe_transfer.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_soe.h"
#include "tarn/tarn_sync.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace tarn::base;
using mailbox_test::Bytes;
using mailbox_test::SlaveMailbox;

// The first number is the slave's place in segment(), where the coupler is 0. Then come the
// station address, start and size of the mailbox the master writes, and start and size of the one
// it reads. Both sercos() and eni_slave() build from these constants, so the simulated slave and
// the configuration agree.
constexpr SlaveMailbox kSmall = {1, 1002, 0x1000, 40, 0x1800, 40};
constexpr SlaveMailbox kLarge = {2, 1003, 0x1000, 512, 0x1800, 512};
// segment() spells out this servo's mailbox as literals instead of taking it from here, so a
// change to one has to be made in the other too.
constexpr SlaveMailbox kCoeOnly = {3, 1004, 0x1000, 256, 0x1200, 256};
constexpr SlaveMailbox kMute = {4, 1005, 0x1000, 128, 0x1800, 128};

constexpr std::uint16_t kBuffer = 0x8001; // the drive's data buffer, a list of bytes
constexpr std::uint16_t kCycleTime = 1;   // S-0-0001, 2 bytes

// One simulated drive. The station address doubles as its serial number, which keeps the serials
// of the three drives distinct.
std::string sercos(const char* name, const SlaveMailbox& m)
{
    return std::string("<Slave Name=\"") + name +
           "\" Esi=\"tarn-sercos.xml\" Device=\"TN-SS7001\" Serial=\"" + std::to_string(m.station) +
           "\"><Mailbox Out=\"" + std::to_string(m.out_size) + "\" In=\"" +
           std::to_string(m.in_size) + "\" OutStart=\"" + std::to_string(m.out_start) +
           "\" InStart=\"" + std::to_string(m.in_start) + "\"/></Slave>\n";
}

// The order of the slaves has to match the first number of each SlaveMailbox constant. The fault
// entry names the slave "mute", so that name must stay the same in both places.
std::string segment()
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="soe">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>
)" + sercos("small", kSmall) +
           sercos("large", kLarge) +
           R"(  <Slave Name="servo" Esi="tarn-servo.xml" Device="TN-SD5001" Serial="5001">
    <Mailbox Out="256" In="256" OutStart="0x1000" InStart="0x1200"/>
  </Slave>
)" + sercos("mute", kMute) +
           R"(  <Faults><MailboxNever Slave="mute"/></Faults>
</Segment>
)";
}

// The configuration looks at the mailboxes from the master's side: Send is the slave's out
// mailbox, Recv its in mailbox. The protocol text is what sets the servo, with CoE alone, apart
// from the drives.
std::string eni_slave(const char* name, const SlaveMailbox& m, const char* protocol)
{
    return std::string("<Slave><Info><Name>") + name + "</Name><PhysAddr>" +
           std::to_string(m.station) +
           "</PhysAddr><VendorId>1</VendorId><ProductCode>2</ProductCode><RevisionNo>3</"
           "RevisionNo><SerialNo>4</SerialNo></Info><Mailbox><Send><Start>" +
           std::to_string(m.out_start) + "</Start><Length>" + std::to_string(m.out_size) +
           "</Length></Send><Recv><Start>" + std::to_string(m.in_start) + "</Start><Length>" +
           std::to_string(m.in_size) + "</Length><PollTime>1</PollTime></Recv><Protocol>" +
           protocol + "</Protocol></Mailbox></Slave>\n";
}

// The coupler at 1001 gets no Mailbox element; the test of bad slaves relies on that for its slave
// without a mailbox.
std::string eni()
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<EtherCATConfig Version="1.3"><Config><Master><Info><Name>SoE</Name></Info></Master>
<Slave><Info><Name>coupler</Name><PhysAddr>1001</PhysAddr><VendorId>1</VendorId><ProductCode>2</ProductCode><RevisionNo>3</RevisionNo><SerialNo>4</SerialNo></Info></Slave>
)" + eni_slave("small", kSmall, "SoE") +
           eni_slave("large", kLarge, "SoE") + eni_slave("servo", kCoeOnly, "CoE") +
           eni_slave("mute", kMute, "SoE") + "</Config></EtherCATConfig>\n";
}

// A list value as a write carries it: current length, maximum length, the items.
Bytes list(std::size_t items)
{
    Bytes b(SOE_LIST_HEADER_SIZE);
    // The length field has 16 bits, so the streamed list of 0x10000 items declares 0xFFFF; a plain
    // cast would declare 0.
    store_u16(b.data(), static_cast<std::uint16_t>(std::min<std::size_t>(items, 0xFFFF)));
    store_u16(b.data() + 2, 0xFFFF);
    for (std::size_t i = 0; i < items; ++i) {
        // i * 31 alone repeats after 256 items. Adding i >> 8 shifts each block of 256, so item 0
        // is 3 and item 256 is 4, and a fragment that lands one block off shows up in the
        // comparison.
        b.push_back(static_cast<std::uint8_t>(i * 31 + (i >> 8) + 3));
    }
    return b;
}

// What run() leaves of a request. The initial state stands if the request neither finishes nor
// brings error data before run()'s limit; a failed create call puts its own code here instead.
struct Outcome {
    TARN_RESULT state = TARN_E_CALL_TIMEOUT;
    Bytes answer; // the answer data, or the error data after an error answer
};

// Brings the four slaves to PRE-OP under one configuration and gives the tests read() and write(),
// which create a request, hand it to run() and return its Outcome. All requests share queue_.
class SoeRequests : public mailbox_test::MailboxSegment {
protected:
    std::string description() override { return segment(); }
    std::string master_section() override
    {
        return "scheduler.queueing.timeout.cycles=100\nscheduler.transferring.timeout.cycles=100\n";
    }

    void SetUp() override
    {
        mailbox_test::MailboxSegment::SetUp();
        // The SoE module serves the SoE exchanges, not the mailbox tests' engine.
        on_work([this](TARN_ENV* env) {
            env_unregister_handler(
                env, SVC_SOE_TRANSFER_ATTACH.id,
                env_generic_handler(SVC_COE_TRANSFER_ATTACH, mailbox_test::engine_attach),
                &engine_);
        });
        // The configuration has to be loaded before the slaves are announced, because the
        // announcements refer to its stations.
        ASSERT_EQ(load_eni(eni()), TARN_S_OK);
        // The slaves change state through the test's own datagrams, so each one's step from state
        // 1 to 2 is then announced to the master separately.
        for (const SlaveMailbox& m : {kSmall, kLarge, kCoeOnly, kMute}) {
            ASSERT_EQ(bring_to(m, 2), TARN_S_OK) << m.station;
            announce(m.station, 1, 2);
        }
        // Made last, so queue_ is still 0 if an earlier step of the set-up failed.
        ASSERT_EQ(TarnSyncQueueCreate(16, &queue_), TARN_S_OK);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so there may be no queue
        // to destroy. The queue goes before the base fixture takes down the rest.
        if (queue_ != 0) {
            EXPECT_EQ(TarnSyncQueueDestroy(queue_), TARN_S_OK);
        }
        mailbox_test::MailboxSegment::TearDown();
    }

    // Writes the data into the request as it takes them (the last chunk marked), runs the queue
    // until the request has finished (a generous bound) and reads its answer or error data.
    Outcome run(TARN_HANDLE request, const Bytes& data = {})
    {
        Outcome outcome;
        std::size_t offered = 0;
        // Set once no more data are to be offered: everything was taken, or a write failed. After
        // a failure the loop goes on only to learn how the request ends.
        bool marked = false;
        std::uint32_t flags = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Drains what the request holds at the moment. The bytes are appended before the result is
        // looked at, so a last, partly filled chunk is kept. TARN_S_TRY_AGAIN with bytes means
        // another round; with none it means nothing more for now.
        const auto take_answer = [&] {
            for (;;) {
                std::uint8_t chunk[700];
                std::uint32_t read = 0;
                const TARN_RESULT r = TarnMailboxRequestRead(request, chunk, sizeof(chunk), &read);
                outcome.answer.insert(outcome.answer.end(), chunk, chunk + read);
                if (r != TARN_S_TRY_AGAIN || read == 0) {
                    return;
                }
            }
        };
        while (std::chrono::steady_clock::now() < limit) {
            // Each round offers the whole rest, marked as the last chunk, and moves on by what was
            // taken: of 100 bytes with 60 taken, the next round offers 40. With no data, as for a
            // read or an abort, one empty marked write is still made, and then offered equals the
            // size at once.
            if (!marked) {
                std::uint32_t taken = 0;
                const TARN_RESULT written = TarnMailboxRequestWrite(
                    request, data.data() + offered,
                    static_cast<std::uint32_t>(data.size() - offered), 1, &taken);
                if (TARN_FAILED(written)) {
                    marked = true;
                }
                offered += taken;
                marked = marked || offered == data.size();
            }
            std::uintptr_t word = 0;
            // The result and the word are not used. The wait only paces the loop, and the status
            // is asked for afterwards whether or not something arrived.
            TarnSyncQueueWait(queue_, 20, &word);
            std::uint32_t state = 0;
            EXPECT_EQ(TarnMailboxRequestGetStatus(request, &flags, &state), TARN_S_OK);
            // An answer is taken while the request still runs, so a long one does not have to be
            // held in full until the end. Error data are left alone here because they have their
            // own read function below.
            if ((flags & TARN_MAILBOX_REQUEST_DATA) != 0 &&
                (flags & TARN_MAILBOX_REQUEST_ERROR_DATA) == 0) {
                take_answer();
            }
            if ((flags & TARN_MAILBOX_REQUEST_FINISHED) != 0) {
                outcome.state = state;
                break;
            }
        }
        // Uses the flags of the last status call in the loop. Error data are looked at first,
        // since a request can have them and be finished as well.
        if ((flags & TARN_MAILBOX_REQUEST_ERROR_DATA) != 0) {
            // The state says 9 while the error data wait to be read; the flag tells the answer.
            outcome.state = TARN_E_MBX_ERROR_DATA;
            // Offers room for 64 bytes and then shrinks to the count read, so that a test can
            // check the exact size of the error data.
            outcome.answer.resize(64);
            std::uint32_t read = 0;
            TarnMailboxRequestReadErrorData(request, outcome.answer.data(), 64, &read);
            outcome.answer.resize(read);
        } else if ((flags & TARN_MAILBOX_REQUEST_FINISHED) != 0) {
            // Bytes may have arrived since the last drain. The state is asked for again after it,
            // so the outcome holds what the request reports once its answer has been taken.
            take_answer();
            std::uint32_t state = 0;
            TarnMailboxRequestGetStatus(request, &flags, &state);
            outcome.state = state;
        }
        // run() takes over the request and destroys it on every path, the time limit included; a
        // caller must not use the handle afterwards.
        EXPECT_EQ(TarnMailboxRequestDestroy(request), TARN_S_OK);
        return outcome;
    }

    // Reads one IDN of one drive. The answer comes back raw, with the element flags byte in front;
    // value_of() strips it.
    Outcome read(std::uint16_t station, std::uint8_t drive, std::uint16_t idn,
                 std::uint8_t elements = SOE_ELEMENT_VALUE)
    {
        TARN_HANDLE request = 0;
        const TARN_RESULT made = TarnMailboxSoEReadRequestCreate(master_.handle(), station, drive,
                                                                 elements, idn, queue_, &request);
        EXPECT_EQ(made, TARN_S_OK);
        return TARN_SUCCEEDED(made) ? run(request) : Outcome{made, {}};
    }

    Outcome write(std::uint16_t station, std::uint8_t drive, std::uint16_t idn, const Bytes& value)
    {
        TARN_HANDLE request = 0;
        // From TARN_SOE_STREAMED_LENGTH bytes on, the marker for a streamed write is declared
        // instead of the size. Without this the 16-bit cast would turn 0x10000 +
        // SOE_LIST_HEADER_SIZE bytes into a declared length of SOE_LIST_HEADER_SIZE. run() gets
        // the full value either way.
        const auto total = static_cast<std::uint16_t>(
            value.size() >= TARN_SOE_STREAMED_LENGTH ? TARN_SOE_STREAMED_LENGTH : value.size());
        const TARN_RESULT made = TarnMailboxSoEWriteRequestCreate(
            master_.handle(), station, drive, SOE_ELEMENT_VALUE, idn, total, queue_, &request);
        EXPECT_EQ(made, TARN_S_OK);
        return TARN_SUCCEEDED(made) ? run(request, value) : Outcome{made, {}};
    }

    // The value of an answer, through the extractor.
    Bytes value_of(const Bytes& answer)
    {
        // Two calls: the first has no buffer and only yields the length, the second copies into a
        // buffer of just that size. The length leaves out the flags byte, so an answer of 5 bytes
        // gives a value of 4.
        std::uint32_t length = 0;
        EXPECT_EQ(TarnMailboxSoEResponseExtractData(master_.handle(), answer.data(),
                                                    static_cast<std::uint32_t>(answer.size()),
                                                    nullptr, 0, &length),
                  TARN_S_OK);
        Bytes value(length);
        EXPECT_EQ(TarnMailboxSoEResponseExtractData(master_.handle(), answer.data(),
                                                    static_cast<std::uint32_t>(answer.size()),
                                                    value.data(), length, &length),
                  TARN_S_OK);
        return value;
    }

    // Expects the outcome of an error answer; with any other state the test fails here, though the
    // extraction is still tried.
    std::uint16_t error_code_of(const Outcome& outcome)
    {
        EXPECT_EQ(outcome.state, TARN_E_MBX_ERROR_DATA);
        std::uint16_t code = 0;
        EXPECT_EQ(TarnMailboxSoEResponseExtractErrorCode(
                      master_.handle(), outcome.answer.data(),
                      static_cast<std::uint32_t>(outcome.answer.size()), &code),
                  TARN_S_OK);
        return code;
    }

    // Every request of a test reports to this queue; 0 means it was not made.
    TARN_HANDLE queue_ = 0;
};

// Value lengths around the fragments of a mailbox: one packet, a fragment less one, a fragment,
// three fragments, and past 64 KiB (streamed) where the mailbox takes it in time.
TEST_F(SoeRequests, ValuesOfEverySizeGoBothWaysByteForByte)
{
    for (const SlaveMailbox& m : {kSmall, kLarge}) {
        // What one packet can carry: the mailbox less its 6-byte mailbox header and the SoE header
        // of 4 bytes. That is 30 bytes for the 40-byte mailbox and 502 for the 512-byte one, so
        // the sizes around it are 29, 30 and 90, and 501, 502 and 1506.
        const std::size_t fragment = m.out_size - 6u - SOE_HEADER_SIZE;
        std::vector<std::size_t> sizes = {SOE_LIST_HEADER_SIZE + 3, fragment - 1, fragment,
                                          3 * fragment};
        // The streamed value of 65540 bytes takes 131 fragments of 502 bytes, but would take 2185
        // of 30 bytes.
        if (m.out_size >= 512) {
            sizes.push_back(0x10000 + SOE_LIST_HEADER_SIZE);
        }
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(std::to_string(m.out_size) + " byte mailbox, " + std::to_string(size) +
                         " bytes");
            // size counts the two list lengths as well, so they are taken off to get the number of
            // items.
            const Bytes value = list(size - SOE_LIST_HEADER_SIZE);
            const Outcome written = write(m.station, 2, kBuffer, value);
            EXPECT_EQ(written.state, TARN_S_OK);
            EXPECT_EQ(written.answer, Bytes{SOE_ELEMENT_VALUE}) << "the answer's element flags";
            const Outcome back = read(m.station, 2, kBuffer);
            ASSERT_EQ(back.state, TARN_S_OK);
            std::uint8_t flags = 0;
            EXPECT_EQ(TarnMailboxSoEResponseExtractElementFlags(
                          master_.handle(), back.answer.data(),
                          static_cast<std::uint32_t>(back.answer.size()), &flags),
                      TARN_S_OK);
            EXPECT_EQ(flags, SOE_ELEMENT_VALUE);
            Bytes got = value_of(back.answer);
            // Stops the test on a wrong size, because the next step writes into bytes 2 and 3 of
            // got. They hold the drive's own maximum length, which differs from the 0xFFFF that
            // was written.
            ASSERT_EQ(got.size(), value.size());
            store_u16(got.data() + 2, 0xFFFF); // the buffer's capacity, clipped to 16 bits
            EXPECT_TRUE(got == value) << "the value read back";
        }
    }
}

// Writes of 0 and 3 bytes go out as one packet each; the drive refuses them as too short, and the
// refusal is its error code as error data.
TEST_F(SoeRequests, ErrorAnswersAreTheDrivesCodes)
{
    struct Case {
        const char* name;
        bool write;
        std::uint16_t idn;
        Bytes value;
        std::uint16_t code;
    };
    // The same three bytes fail in two ways: they are too long for the 2-byte cycle time and too
    // short for a list, whose two lengths alone need 4 bytes.
    const Case cases[] = {
        {"empty write", true, kCycleTime, {}, SOE_ERROR_DATA_TOO_SHORT},
        {"three bytes of a word", true, kCycleTime, {1, 2, 3}, SOE_ERROR_DATA_TOO_LONG},
        {"list without its lengths", true, kBuffer, {1, 2, 3}, SOE_ERROR_DATA_TOO_SHORT},
        {"read of no IDN", false, 0x0FFF, {}, SOE_ERROR_NO_IDN},
        {"write of no IDN", true, 0x0FFF, {1, 0}, SOE_ERROR_NO_IDN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome =
            c.write ? write(kSmall.station, 0, c.idn, c.value) : read(kSmall.station, 0, c.idn);
        EXPECT_EQ(outcome.answer.size(), 2u) << "exactly the code";
        EXPECT_EQ(error_code_of(outcome), c.code);
    }
    // One matching event from the small drive is enough; the number of events is not checked.
    const std::vector<mailbox_test::Event> raised = events_.of_module(0x43);
    EXPECT_TRUE(std::any_of(raised.begin(), raised.end(), [](const mailbox_test::Event& e) {
        return e.code == TARN_EVT_SOE_ERROR_ANSWER && e.p1 == kSmall.station;
    }));
    // 0xE8, 0x03 is 1000 with the low byte first, the value the drive starts with, so none of the
    // refused writes changed it.
    EXPECT_EQ(value_of(read(kSmall.station, 0, kCycleTime).answer), (Bytes{0xE8, 0x03}))
        << "the drive kept its value";
}

// Each drive of a slave is its own: only drive numbers 0 to 7 are taken.
TEST_F(SoeRequests, DriveNumbersAreRangeChecked)
{
    // All eight drives are written before the first is read. If they shared one store, every read
    // would return the 7 written last.
    for (std::uint8_t drive = 0; drive <= 7; ++drive) {
        EXPECT_EQ(write(kLarge.station, drive, 47, {drive, 1, 2, 3}).state, TARN_S_OK);
    }
    for (std::uint8_t drive = 0; drive <= 7; ++drive) {
        EXPECT_EQ(value_of(read(kLarge.station, drive, 47).answer), (Bytes{drive, 1, 2, 3}));
    }
    // The three refused calls share this handle, so one check after them shows that none of them
    // stored anything.
    TARN_HANDLE request = 0;
    EXPECT_EQ(TarnMailboxSoEReadRequestCreate(master_.handle(), kLarge.station, 9,
                                              SOE_ELEMENT_VALUE, 47, queue_, &request),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMailboxSoEWriteRequestCreate(master_.handle(), kLarge.station, 9,
                                               SOE_ELEMENT_VALUE, 47, 4, queue_, &request),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMailboxSoEAbortRequestCreate(master_.handle(), kLarge.station, 8,
                                               SOE_ELEMENT_VALUE, 47, queue_, &request),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(request, 0u) << "nothing made";
    // The SoE header has three bits for the drive number, and 9 cut to three bits is 1. Drive 1
    // still holding its own value shows that no such write went out.
    EXPECT_EQ(value_of(read(kLarge.station, 1, 47).answer), (Bytes{1, 1, 2, 3}))
        << "drive 9 did not become drive 1";
}

// Each call gets one wrong argument and is otherwise good, so the code it returns belongs to that
// argument.
TEST_F(SoeRequests, TheCreateFunctionsCheckTheirArguments)
{
    TARN_HANDLE request = 0;
    EXPECT_EQ(
        TarnMailboxSoEReadRequestCreate(master_.handle(), kSmall.station, 0, 0x40, 1, 0, &request),
        0x8047)
        << "no queue";
    EXPECT_EQ(TarnMailboxSoEReadRequestCreate(master_.handle(), kSmall.station, 0, 0x40, 1, queue_,
                                              nullptr),
              TARN_E_INVALID_POINTER);
    // queue_ is a live handle of the wrong kind, so this covers the check of the kind and not just
    // of existence.
    EXPECT_EQ(TarnMailboxSoEReadRequestCreate(queue_, kSmall.station, 0, 0x40, 1, queue_, &request),
              0x8047)
        << "a queue is no master";
    EXPECT_EQ(request, 0u);
}

// Bad slaves end the request with their codes; a slave that never answers, by the request's
// time-out.
TEST_F(SoeRequests, RequestsToBadSlavesEndWithTheirCodes)
{
    struct Case {
        const char* name;
        std::uint16_t station;
        std::uint32_t timeout;
        TARN_RESULT state;
    };
    // Station 1001 is the coupler, which is configured without a mailbox and ends with the same
    // code as a station that is not configured at all. A timeout of 0 leaves the request's own
    // time-out as it is.
    const Case cases[] = {
        {"unknown slave", 999, 0, TARN_E_INVALID_SLAVE_INDEX},
        {"slave without SoE", kCoeOnly.station, 0, TARN_E_SOE_NOT_SUPPORTED},
        {"slave without a mailbox", 1001, 0, TARN_E_INVALID_SLAVE_INDEX},
        {"slave that never answers", kMute.station, 300, TARN_E_CALL_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TARN_HANDLE request = 0;
        // Creation succeeds even for a station that does not exist; the slave is judged only when
        // the request runs, and the code arrives as its final state.
        ASSERT_EQ(TarnMailboxSoEReadRequestCreate(master_.handle(), c.station, 0, SOE_ELEMENT_VALUE,
                                                  kCycleTime, queue_, &request),
                  TARN_S_OK);
        if (c.timeout != 0) {
            ASSERT_EQ(TarnMailboxRequestSetTimeout(request, c.timeout), TARN_S_OK);
        }
        const Outcome outcome = run(request);
        EXPECT_EQ(outcome.state, c.state);
        EXPECT_TRUE(outcome.answer.empty());
    }
    // The good drive answers as before.
    EXPECT_EQ(read(kSmall.station, 0, kCycleTime).state, TARN_S_OK);
}

// An abort is one packet with the Error bit; the drive drops what it collected and answers.
TEST_F(SoeRequests, AnAbortIsAnswered)
{
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnMailboxSoEAbortRequestCreate(master_.handle(), kLarge.station, 3,
                                               SOE_ELEMENT_VALUE, kBuffer, queue_, &request),
              TARN_S_OK);
    // An abort carries no value, so run() gets no data. Its answer is the flags byte alone, the
    // same as for a completed write.
    const Outcome outcome = run(request);
    EXPECT_EQ(outcome.state, TARN_S_OK);
    EXPECT_EQ(outcome.answer, Bytes{SOE_ELEMENT_VALUE});
}

// Works on bytes made by hand, without a request or a drive, so that lengths and pointers can be
// chosen at will.
TEST_F(SoeRequests, ExtractorsKeepToTheirData)
{
    const TARN_HANDLE m = master_.handle();
    const Bytes answer = {0x40, 1, 2, 3, 4};
    std::uint8_t buffer[2] = {};
    std::uint32_t length = 0;
    // A buffer that is too small is no error: the length reports all 4 bytes of the value, while
    // only the first 2 are copied.
    EXPECT_EQ(TarnMailboxSoEResponseExtractData(m, answer.data(), 5, buffer, 2, &length),
              TARN_S_OK);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 2);
    // With a length of 0 not even the flags byte is there, so this is refused, unlike an answer
    // whose value does not fit the buffer.
    EXPECT_EQ(TarnMailboxSoEResponseExtractData(m, answer.data(), 0, buffer, 2, &length),
              TARN_E_ARRAY_BOUNDS);
    EXPECT_EQ(TarnMailboxSoEResponseExtractData(m, nullptr, 5, buffer, 2, &length),
              TARN_E_INVALID_POINTER);
    std::uint16_t code = 0;
    // An error code needs two bytes. With three, the first two count, low byte first: 0x40 and
    // 0x01 give 0x0140, and the third is ignored.
    EXPECT_EQ(TarnMailboxSoEResponseExtractErrorCode(m, answer.data(), 1, &code),
              TARN_E_ARRAY_BOUNDS);
    EXPECT_EQ(TarnMailboxSoEResponseExtractErrorCode(m, answer.data(), 3, &code), TARN_S_OK);
    EXPECT_EQ(code, 0x0140);
    std::uint8_t flags = 0;
    EXPECT_EQ(TarnMailboxSoEResponseExtractElementFlags(m, answer.data(), 0, &flags),
              TARN_E_ARRAY_BOUNDS);
    EXPECT_EQ(TarnMailboxSoEResponseExtractElementFlags(m, answer.data(), 1, nullptr),
              TARN_E_INVALID_POINTER);
    // The extractors check the master handle too, although the data come from the caller; 0 gets
    // the same code as a wrong handle in the create functions.
    EXPECT_EQ(TarnMailboxSoEResponseExtractElementFlags(0, answer.data(), 1, &flags), 0x8047);
}

} // namespace
