// The decisions of the EEPROM access sequence over register images of the EEPROM interface:
// what follows a look at the interface and a poll, where the data go, which events are raised,
// what the write steps send, and where each wait ends.
#include "slaves/eeprom/eeprom_sequence.h"

#include "base/byteorder.h"
#include "slaves/eeprom/eeprom_services.h"
#include "tarn/tarn_result.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace tarn::eeprom;

// The 3 is what the PDI cases count against: with pdi_attempts already at 3 the next look gives
// up, and a failed RETURN starting from 1 gets two more tries. kLenient keeps the same 3, so cases
// that differ in outcome differ by the ignore flags alone.
constexpr SiiOptions kStrict = {3, false, false, false};
constexpr SiiOptions kLenient = {3, true, true, true};

// A register image: 0x0500, 0x0501, the status word, the address and the data.
struct Image {
    // Zeroed first, so data bytes that a case leaves out read as 0.
    std::uint8_t bytes[SII_IMAGE_BYTES] = {};
    // The address is a word address, as the interface reports it, so byte offset 10 is address 5.
    // Its default of 0 matches a request that starts at offset 0; cases that leave it out
    // therefore pass the poll's address check.
    Image(std::uint8_t config, std::uint8_t pdi, std::uint16_t status, std::uint32_t address = 0,
          std::vector<std::uint8_t> data = {})
    {
        bytes[0] = config;
        bytes[1] = pdi;
        tarn::base::store_u16(bytes + 2, status);
        tarn::base::store_u32(bytes + 4, address);
        // Bytes 8 to 15 are all the image has left after the address, so longer data are cut at
        // eight.
        for (std::size_t i = 0; i < data.size() && i < 8; ++i) {
            bytes[8 + i] = data[i];
        }
    }
};

// Entries of the events array past event_count carry no event and are left out. The order is kept,
// so comparing with a list also checks the order in which events are raised. The with_offset flags
// are not compared.
std::vector<std::uint32_t> codes(const SiiDecision& decision)
{
    std::vector<std::uint32_t> raised;
    for (std::uint8_t i = 0; i < decision.event_count; ++i) {
        raised.push_back(decision.events[i].code);
    }
    return raised;
}

TEST(SiiSequence, LookAtTheInterfaceDecidesWhatComesNext)
{
    struct Case {
        const char* what;
        Image image;
        // Put into pdi_attempts before the one decision, so a case can start at the retry limit
        // without looping up to it.
        std::uint32_t attempts_before;
        SiiOptions options;
        SiiStep next;
        bool defer;
        TARN_RESULT code;
        // Expected SII_IGNORED_ bits. They collect in the progress, not in the decision, because
        // they must last until the request ends.
        std::uint8_t ignored;
    };
    // Attempts alone ignore nothing: after 9 looks an interface free of the PDI still leaves
    // ignored at 0, while 3 looks with the PDI holding on set SII_IGNORED_PDI under kLenient.
    // Ignoring the PDI does not skip the busy check either. A loading error with the checksum bit
    // goes straight to the command, where the poll raises both errors. The code is 0 wherever the
    // request goes on.
    const Case cases[] = {
        {"idle: the command", {0, 0, STATUS_READ_8_BYTES}, 0, kStrict, SiiStep::kIssue, false, 0,
         0},
        {"busy: again later", {0, 0, STATUS_BUSY}, 0, kStrict, SiiStep::kReadInterface, true, 0,
         0},
        {"offered, not taken: take it", {1, 0, 0}, 0, kStrict, SiiStep::kTake, false, 0, 0},
        {"the PDI has it: again later", {1, 1, 0}, 0, kStrict, SiiStep::kReadInterface, true, 0,
         0},
        {"the PDI keeps it", {1, 1, 0}, 3, kStrict, SiiStep::kFinish, false,
         TARN_E_EEPROM_ACCESS_DENIED, 0},
        {"the PDI keeps it, ignored", {1, 1, 0}, 3, kLenient, SiiStep::kIssue, false, 0,
         SII_IGNORED_PDI},
        {"the PDI keeps it, ignored, busy", {1, 1, STATUS_BUSY}, 3, kLenient,
         SiiStep::kReadInterface, true, 0, SII_IGNORED_PDI},
        {"many looks without the PDI: nothing ignored", {0, 0, 0}, 9, kLenient, SiiStep::kIssue,
         false, 0, 0},
        {"not loaded: clear the errors", {0, 0, STATUS_NOT_LOADED | STATUS_ACK_ERROR}, 0, kStrict,
         SiiStep::kClear, false, 0, 0},
        {"not loaded, ignored", {0, 0, STATUS_NOT_LOADED}, 0, kLenient, SiiStep::kIssue, false, 0,
         0},
        {"checksum error: the command finds it", {0, 0, STATUS_NOT_LOADED | STATUS_CHECKSUM_ERROR},
         0, kStrict, SiiStep::kIssue, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No poll is decided in this test, so no data move and the read needs no buffer.
        SiiProgress progress = sii_start_read(0, 8, nullptr);
        progress.pdi_attempts = c.attempts_before;
        const SiiDecision decision = sii_after_interface(c.image.bytes, progress, c.options);
        EXPECT_EQ(decision.next, c.next);
        EXPECT_EQ(decision.defer, c.defer);
        EXPECT_EQ(decision.code, c.code);
        EXPECT_EQ(progress.ignored, c.ignored);
    }
}

// The same image is given twice, as from an ESC whose loading error survives the CLEAR. The
// progress remembers the CLEAR already sent; without that, the request would go round between
// CLEAR and READ-INTERFACE for as long as the error stayed. The event comes with the CLEAR and is
// not repeated by the second look.
TEST(SiiSequence, LoadingErrorIsClearedOnceThenTheCommandGoes)
{
    const Image image(0, 0, STATUS_NOT_LOADED);
    SiiProgress progress = sii_start_read(0, 8, nullptr);
    const SiiDecision first = sii_after_interface(image.bytes, progress, kStrict);
    EXPECT_EQ(first.next, SiiStep::kClear);
    EXPECT_EQ(codes(first), std::vector<std::uint32_t>{TARN_EVT_EEPROM_LOADING_ERROR});
    const SiiDecision second = sii_after_interface(image.bytes, progress, kStrict);
    EXPECT_EQ(second.next, SiiStep::kIssue);
    EXPECT_TRUE(codes(second).empty());
}

TEST(SiiSequence, PollMovesTheDataOrEndsTheRequest)
{
    std::uint8_t buffer[20] = {};
    const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
    // Eight bytes, then eight, then the last four of twenty.
    SiiProgress progress = sii_start_read(10, 20, buffer);
    // Byte offset 10 is word 5, and eight bytes are four words, so the three polls must read back
    // addresses 5, 9 and 13 while the remaining count goes 20, 12, 4, 0.
    SiiDecision decision =
        sii_after_poll(Image(0, 0, STATUS_READ_8_BYTES, 5, data).bytes, progress, kStrict);
    EXPECT_EQ(decision.next, SiiStep::kIssue);
    EXPECT_FALSE(decision.defer);
    EXPECT_EQ(progress.offset, 18u);
    EXPECT_EQ(progress.remaining, 12u);
    decision = sii_after_poll(Image(0, 0, STATUS_READ_8_BYTES, 9, data).bytes, progress, kStrict);
    EXPECT_EQ(decision.next, SiiStep::kIssue);
    decision = sii_after_poll(Image(0, 0, STATUS_READ_8_BYTES, 13, data).bytes, progress, kStrict);
    EXPECT_EQ(decision.next, SiiStep::kFinish);
    EXPECT_EQ(decision.code, TARN_S_OK);
    EXPECT_EQ(progress.remaining, 0u);
    // The last poll brings eight bytes but four are wanted: data bytes 1 to 4 land at 16 to 19 and
    // the destination stops exactly at the buffer's end.
    EXPECT_EQ(buffer[16], 1);
    EXPECT_EQ(buffer[19], 4);
    EXPECT_EQ(progress.destination, buffer + 20);

    // An ESC of 4-byte reads moves four.
    SiiProgress four = sii_start_read(0, 8, buffer);
    // STATUS_READ_8_BYTES is missing from this status, so half of the eight bytes in the image are
    // left unused.
    sii_after_poll(Image(0, 0, 0, 0, data).bytes, four, kStrict);
    EXPECT_EQ(four.remaining, 4u);
}

TEST(SiiSequence, PollErrors)
{
    struct Case {
        const char* what;
        bool write;
        Image image;
        SiiOptions options;
        SiiStep next;
        bool defer;
        TARN_RESULT code;
        std::vector<std::uint32_t> events;
    };
    // Each request is 16 bytes at offset 0, so address 0 is the expected one and 7 is foreign. A
    // poll that succeeds without STATUS_READ_8_BYTES moves four bytes and leaves twelve, which is
    // why success shows as kIssue and not kFinish. The write-enable case runs under kLenient to
    // show that no ignore flag covers that error. The loading event comes before the checksum
    // event.
    const Case cases[] = {
        {"busy: poll later", false, {0, 0, STATUS_BUSY}, kStrict, SiiStep::kPoll, true, 0, {}},
        {"no acknowledge: the command again later", false, {0, 0, STATUS_ACK_ERROR}, kStrict,
         SiiStep::kIssue, true, 0, {TARN_EVT_EEPROM_ACK_ERROR}},
        {"another address: the read failed", false, {0, 0, 0, 7}, kStrict, SiiStep::kFinish, false,
         TARN_E_EEPROM_READ, {}},
        {"another address: the write failed", true, {0, 0, 0, 7}, kStrict, SiiStep::kFinish, false,
         TARN_E_EEPROM_WRITE, {}},
        {"no write enable", true, {0, 0, STATUS_WRITE_ENABLE_ERROR}, kLenient, SiiStep::kFinish,
         false, TARN_E_EEPROM_WRITE, {TARN_EVT_EEPROM_WRITE_ENABLE_ERROR}},
        {"not loaded", false, {0, 0, STATUS_NOT_LOADED}, kStrict, SiiStep::kFinish, false,
         TARN_E_EEPROM_READ, {TARN_EVT_EEPROM_LOADING_ERROR}},
        {"checksum error", false, {0, 0, STATUS_NOT_LOADED | STATUS_CHECKSUM_ERROR}, kStrict,
         SiiStep::kFinish, false, TARN_E_EEPROM_READ,
         {TARN_EVT_EEPROM_LOADING_ERROR, TARN_EVT_EEPROM_CHECKSUM_ERROR}},
        {"checksum error, ignored: a warning", false,
         {0, 0, STATUS_NOT_LOADED | STATUS_CHECKSUM_ERROR},
         kLenient, SiiStep::kIssue, false, 0,
         {TARN_EVT_EEPROM_LOADING_WARNING, TARN_EVT_EEPROM_CHECKSUM_WARNING}},
        {"the checksum bit of a loaded EEPROM is not looked at", false,
         {0, 0, STATUS_CHECKSUM_ERROR}, kStrict, SiiStep::kIssue, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint8_t buffer[16] = {};
        const std::uint8_t words[16] = {};
        SiiProgress progress =
            c.write ? sii_start_write(0, 16, words) : sii_start_read(0, 16, buffer);
        const SiiDecision decision = sii_after_poll(c.image.bytes, progress, c.options);
        EXPECT_EQ(decision.next, c.next);
        EXPECT_EQ(decision.defer, c.defer);
        EXPECT_EQ(decision.code, c.code);
        EXPECT_EQ(codes(decision), c.events);
    }
}

// Every wait of one step ends after SII_WAIT_LIMIT: busy with 0x8018, an acknowledge error of
// the same command with the interface error, the PDI with 0x803E however many attempts it is
// given.
TEST(SiiSequence, WaitsEndAtTheirBound)
{
    // Repeats one decision until it finishes, and returns the number of waits before that with the
    // final code. Every earlier decision must be deferred, or the waits would not be spaced over
    // engine passes. The loop ends only with the sequence, so a lost bound shows as a hang, not as
    // a failed check.
    const auto count_until_end = [](auto decide) {
        std::uint32_t waits = 0;
        for (;;) {
            const SiiDecision decision = decide();
            if (decision.next == SiiStep::kFinish) {
                return std::pair{waits, decision.code};
            }
            EXPECT_TRUE(decision.defer);
            ++waits;
        }
    };
    std::uint8_t buffer[8] = {};
    // 250 polls are deferred and the next one ends the request.
    SiiProgress busy = sii_start_read(0, 8, buffer);
    EXPECT_EQ(count_until_end([&] {
                  return sii_after_poll(Image(0, 0, STATUS_BUSY).bytes, busy, kStrict);
              }),
              (std::pair<std::uint32_t, TARN_RESULT>{SII_WAIT_LIMIT, TARN_E_CALL_TIMEOUT}));
    SiiProgress silent = sii_start_read(0, 8, buffer);
    // The busy decision is dropped and only the acknowledge errors are counted. They have a count
    // of their own: one shared with the busy waits would be used up in about half the rounds.
    EXPECT_EQ(count_until_end([&] {
                  // Busy and unanswered by turns: the busy polls do not reset the count.
                  sii_after_poll(Image(0, 0, STATUS_BUSY).bytes, silent, kStrict);
                  return sii_after_poll(Image(0, 0, STATUS_ACK_ERROR).bytes, silent, kStrict);
              }),
              (std::pair<std::uint32_t, TARN_RESULT>{SII_WAIT_LIMIT, TARN_E_EEPROM_READ}));
    SiiProgress pdi = sii_start_read(0, 8, buffer);
    // With a million retries allowed, the limit of 250 has to be what ends the wait.
    const SiiOptions patient = {1000000, false, false, false};
    EXPECT_EQ(count_until_end([&] {
                  return sii_after_interface(Image(1, 1, 0).bytes, pdi, patient);
              }),
              (std::pair<std::uint32_t, TARN_RESULT>{SII_WAIT_LIMIT, TARN_E_EEPROM_ACCESS_DENIED}));
}

// A checksum update reads words 0 to 6 and then writes their CRC-8 as word 7.
TEST(SiiSequence, ChecksumUpdateTurnsIntoTheWriteOfWordSeven)
{
    const std::uint8_t words[14] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00};
    SiiProgress progress = sii_start_checksum();
    // The braces take a pointer range, so the data are words 0 to 3. This poll leaves 6 of the 14
    // bytes, and the update must still be reading.
    sii_after_poll(Image(0, 0, STATUS_READ_8_BYTES, 0, {words, words + 8}).bytes, progress,
                   kStrict);
    EXPECT_FALSE(progress.write);
    // Word 4 is byte 8. Only six data bytes are left to feed the checksum; the image's last two
    // stay 0 and must not enter it, as the comparison with the CRC over 14 bytes shows below.
    const SiiDecision read =
        sii_after_poll(Image(0, 0, STATUS_READ_8_BYTES, 4, {words + 8, words + 14}).bytes,
                       progress, kStrict);
    EXPECT_EQ(read.next, SiiStep::kIssue);
    EXPECT_TRUE(progress.write);
    EXPECT_EQ(progress.offset, 14u);
    EXPECT_EQ(progress.remaining, 2u);
    std::uint8_t sent[8] = {};
    // Two bytes of control word, four of address and two of data make 8. The CRC fills the low
    // byte of word 7 and the high byte is 0.
    ASSERT_EQ(sii_issue_image(Image(0, 0, 0).bytes, progress, sent), 8u);
    EXPECT_EQ(tarn::base::load_u16(sent), STATUS_WRITE_ENABLE | STATUS_COMMAND_WRITE);
    EXPECT_EQ(tarn::base::load_u32(sent + 2), 7u);
    EXPECT_EQ(sent[6], tarn::base::sii_crc8(words, 14));
    EXPECT_EQ(sent[7], 0);
    // The write's poll must read back address 7. It uses up the last two bytes, so the update ends
    // here and does not start reading again.
    const SiiDecision written = sii_after_poll(Image(0, 0, 0, 7).bytes, progress, kStrict);
    EXPECT_EQ(written.next, SiiStep::kFinish);
    EXPECT_EQ(written.code, TARN_S_OK);
}

TEST(SiiSequence, WriteStepsSendTheRegisterImages)
{
    const Image image(0x03, 0x01, 0x2740);
    std::uint8_t out[8] = {};
    ASSERT_EQ(sii_take_image(image.bytes, out), 2u);
    EXPECT_EQ(out[0], 0x02) << "offer withdrawn, the rest kept";
    EXPECT_EQ(out[1], 0x01);
    // The configuration passed in is 0x00 while the image holds 0x03. The result 0x01 shows that
    // the bits come from the configuration as first read, not from the latest image.
    ASSERT_EQ(sii_return_image(0x00, image.bytes, out), 2u);
    EXPECT_EQ(out[0], 0x01);
    // 0x2740 without the command bits 0x0700 is 0x2040: the other status bits go back as they were
    // read.
    ASSERT_EQ(sii_clear_image(image.bytes, out), 2u);
    EXPECT_EQ(tarn::base::load_u16(out), 0x2040) << "command bits cleared";
    std::uint8_t buffer[8] = {};
    const SiiProgress read = sii_start_read(0x40, 8, buffer);
    // The status 0x0041 has write enable set. A read must drop it, so 0x0040 with the read command
    // 0x0100 gives 0x0140. Byte offset 0x40 becomes word address 0x20, and without a data word the
    // datagram is 6 bytes.
    ASSERT_EQ(sii_issue_image(Image(0, 0, 0x0041).bytes, read, out), 6u);
    EXPECT_EQ(tarn::base::load_u16(out), 0x0140) << "read command, no write enable";
    EXPECT_EQ(tarn::base::load_u32(out + 2), 0x20u);
    const std::uint8_t data[2] = {0xAB, 0xCD};
    const SiiProgress write = sii_start_write(6, 2, data);
    ASSERT_EQ(sii_issue_image(Image(0, 0, 0).bytes, write, out), 8u);
    EXPECT_EQ(tarn::base::load_u16(out), 0x0201);
    EXPECT_EQ(tarn::base::load_u32(out + 2), 3u);
    EXPECT_EQ(out[6], 0xAB);
    EXPECT_EQ(out[7], 0xCD);
    EXPECT_EQ(sii_poll_length(read), 14u);
    EXPECT_EQ(sii_poll_length(write), 6u);
}

TEST(SiiSequence, ReturnIsRetriedUpToThePdiAttempts)
{
    SiiProgress progress = sii_start_read(0, 8, nullptr);
    // One READ-INTERFACE round is already on the counter that RETURN shares, so of the 3 attempts
    // two are left.
    progress.pdi_attempts = 1;
    EXPECT_TRUE(sii_retry_return(progress, kStrict));
    EXPECT_TRUE(sii_retry_return(progress, kStrict));
    EXPECT_FALSE(sii_retry_return(progress, kStrict));
}

} // namespace
