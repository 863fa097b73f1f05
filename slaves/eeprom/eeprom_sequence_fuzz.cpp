// The EEPROM access sequence driven by any answers of an ESC: the first bytes choose the
// request (read, write or checksum update, offset, length) and the settings, every further 16
// bytes are the register image that the next datagram brings back. Whatever the answers, the
// data must stay within the request's buffer, the remaining count must only fall, and the
// request must end only with one of the sequence's results.
#include "slaves/eeprom/eeprom_sequence.h"

#include "tarn/tarn_result.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tarn::eeprom;
    if (size < 4) {
        return 0;
    }
    const std::uint8_t kind = data[0] % 3;
    const std::uint32_t length = (data[1] % 40u) * 2u + 2u;
    const std::uint32_t offset = std::uint32_t{data[2]} * 2u;
    const SiiOptions options = {data[3] & 0x07u, (data[3] & 0x08) != 0, (data[3] & 0x10) != 0,
                                (data[3] & 0x20) != 0};
    std::vector<std::uint8_t> buffer(length);
    const std::vector<std::uint8_t> source(length, 0x5A);
    SiiProgress progress = kind == 0   ? sii_start_read(offset, length, buffer.data())
                           : kind == 1 ? sii_start_write(offset, length, source.data())
                                       : sii_start_checksum();
    SiiStep step = SiiStep::kReadInterface;
    std::uint8_t image[SII_IMAGE_BYTES] = {};
    std::uint8_t sent[8] = {};
    for (std::size_t at = 4; at + SII_IMAGE_BYTES <= size && step != SiiStep::kFinish;
         at += SII_IMAGE_BYTES) {
        std::memcpy(image, data + at, SII_IMAGE_BYTES);
        const std::uint32_t remaining = progress.remaining;
        SiiDecision decision{};
        switch (step) {
        case SiiStep::kReadInterface:
            decision = sii_after_interface(image, progress, options);
            break;
        case SiiStep::kPoll:
            decision = sii_after_poll(image, progress, options);
            break;
        case SiiStep::kTake:
            sii_take_image(image, sent);
            decision.next = SiiStep::kReadInterface;
            break;
        case SiiStep::kClear:
            sii_clear_image(image, sent);
            decision.next = SiiStep::kReadInterface;
            break;
        case SiiStep::kIssue:
            if (sii_issue_image(image, progress, sent) > 8) {
                std::abort();
            }
            decision.next = SiiStep::kPoll;
            break;
        case SiiStep::kFinish:
            break;
        }
        // A checksum update's one write starts from a fresh count of 2.
        if (progress.remaining > remaining && !(progress.checksum && progress.remaining == 2)) {
            std::abort();
        }
        if (kind == 0 && (progress.destination < buffer.data() ||
                          progress.destination > buffer.data() + buffer.size())) {
            std::abort();
        }
        if (kind == 1 && (progress.source < source.data() ||
                          progress.source > source.data() + source.size())) {
            std::abort();
        }
        if (decision.event_count > 3) {
            std::abort();
        }
        if (decision.next == SiiStep::kFinish) {
            const TARN_RESULT code = decision.code;
            const bool known = code == TARN_S_OK || code == TARN_E_CALL_TIMEOUT ||
                               code == TARN_E_EEPROM_READ || code == TARN_E_EEPROM_WRITE ||
                               code == TARN_E_EEPROM_ACCESS_DENIED;
            if (!known || (code == TARN_S_OK && progress.remaining != 0)) {
                std::abort();
            }
        }
        step = decision.next;
    }
    return 0;
}
