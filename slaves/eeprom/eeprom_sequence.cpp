// The decisions of the EEPROM access sequence (eeprom_sequence.h).
#include "slaves/eeprom/eeprom_sequence.h"

#include "base/byteorder.h"
#include "slaves/eeprom/eeprom_services.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstring>

namespace tarn::eeprom {

namespace {

std::uint16_t status_of(const std::uint8_t image[SII_IMAGE_BYTES])
{
    return base::load_u16(image + (REG_EEPROM_CONTROL - REG_EEPROM_CONFIG));
}

void add_event(SiiDecision& decision, std::uint32_t code, bool with_offset)
{
    if (decision.event_count < std::size(decision.events)) {
        decision.events[decision.event_count++] = {code, with_offset};
    }
}

SiiDecision go(SiiStep next)
{
    SiiDecision decision{};
    decision.next = next;
    return decision;
}

SiiDecision finish(TARN_RESULT code)
{
    SiiDecision decision = go(SiiStep::kFinish);
    decision.code = code;
    return decision;
}

// A wait at the current step: the step again at the second pass, or the end once the request
// has waited there SII_WAIT_LIMIT times.
SiiDecision wait(SiiProgress& progress, SiiStep step, TARN_RESULT past_the_limit)
{
    if (++progress.waits > SII_WAIT_LIMIT) {
        return finish(past_the_limit);
    }
    SiiDecision decision = go(step);
    decision.defer = true;
    return decision;
}

// What an error of the interface or a wrong address ends the request with.
TARN_RESULT interface_error(const SiiProgress& progress)
{
    return progress.write || progress.checksum ? TARN_E_EEPROM_WRITE : TARN_E_EEPROM_READ;
}

} // namespace

SiiProgress sii_start_read(std::uint32_t offset, std::uint32_t length, std::uint8_t* destination)
{
    SiiProgress progress{};
    progress.offset = offset;
    progress.remaining = length;
    progress.destination = destination;
    return progress;
}

SiiProgress sii_start_write(std::uint32_t offset, std::uint32_t length, const std::uint8_t* source)
{
    SiiProgress progress{};
    progress.write = true;
    progress.offset = offset;
    progress.remaining = length;
    progress.source = source;
    return progress;
}

SiiProgress sii_start_checksum()
{
    SiiProgress progress{};
    progress.checksum = true;
    progress.remaining = SII_CHECKSUM_BYTES;
    progress.checksum_value = base::SII_CHECKSUM_INITIAL;
    return progress;
}

SiiDecision sii_after_interface(const std::uint8_t image[SII_IMAGE_BYTES], SiiProgress& progress,
                                const SiiOptions& options)
{
    const std::uint16_t status = status_of(image);
    ++progress.pdi_attempts;
    bool offered = (image[0] & CONFIG_OFFERED_TO_PDI) != 0;
    if (offered && progress.pdi_attempts > options.pdi_retries && options.ignore_pdi) {
        // Go on as if the EEPROM were EtherCAT's, neither taking nor giving it back.
        progress.ignored |= SII_IGNORED_PDI;
        progress.pdi_attempts = 0;
        offered = false;
    }
    if (offered) {
        if (progress.pdi_attempts > options.pdi_retries) {
            return finish(TARN_E_EEPROM_ACCESS_DENIED);
        }
        if ((image[1] & PDI_HAS_ACCESS) != 0) {
            return wait(progress, SiiStep::kReadInterface, TARN_E_EEPROM_ACCESS_DENIED);
        }
        progress.waits = 0;
        return go(SiiStep::kTake);
    }
    if ((status & STATUS_BUSY) != 0) {
        return wait(progress, SiiStep::kReadInterface, TARN_E_CALL_TIMEOUT);
    }
    progress.waits = 0;
    if ((status & (STATUS_NOT_LOADED | STATUS_CHECKSUM_ERROR)) == STATUS_NOT_LOADED &&
        !options.ignore_loading) {
        // Clearing the errors once is all it can do; a load that failed for good stays failed,
        // and the command's error check then ends the request.
        SiiDecision decision = go(progress.clears == 0 ? SiiStep::kClear : SiiStep::kIssue);
        if (progress.clears == 0) {
            add_event(decision, TARN_EVT_EEPROM_LOADING_ERROR, false);
            ++progress.clears;
        }
        return decision;
    }
    return go(SiiStep::kIssue);
}

SiiDecision sii_after_poll(const std::uint8_t image[SII_IMAGE_BYTES], SiiProgress& progress,
                           const SiiOptions& options)
{
    const std::uint16_t status = status_of(image);
    if ((status & STATUS_BUSY) != 0) {
        return wait(progress, SiiStep::kPoll, TARN_E_CALL_TIMEOUT);
    }
    progress.waits = 0;
    if ((status & STATUS_ACK_ERROR) != 0) {
        // The EEPROM did not answer (yet: a write cycle of its own keeps it silent): the command
        // is written again at the second pass, as long as the acknowledge errors last no longer
        // than the bound.
        SiiDecision decision{};
        if (++progress.acks > SII_WAIT_LIMIT) {
            decision = finish(interface_error(progress));
        } else {
            decision = go(SiiStep::kIssue);
            decision.defer = true;
        }
        add_event(decision, TARN_EVT_EEPROM_ACK_ERROR, true);
        return decision;
    }
    progress.acks = 0;

    SiiDecision decision = go(SiiStep::kIssue);
    bool failed = false;
    if ((status & STATUS_NOT_LOADED) != 0) {
        if (options.ignore_loading) {
            add_event(decision, TARN_EVT_EEPROM_LOADING_WARNING, false);
            progress.ignored |= SII_IGNORED_LOADING;
        } else {
            add_event(decision, TARN_EVT_EEPROM_LOADING_ERROR, false);
            failed = true;
        }
        if ((status & STATUS_CHECKSUM_ERROR) != 0) {
            if (options.ignore_checksum) {
                add_event(decision, TARN_EVT_EEPROM_CHECKSUM_WARNING, true);
                progress.ignored |= SII_IGNORED_CHECKSUM;
            } else {
                add_event(decision, TARN_EVT_EEPROM_CHECKSUM_ERROR, true);
                failed = true;
            }
        }
    }
    // A write refused for want of write enable did not happen, whatever the load says.
    if ((status & STATUS_WRITE_ENABLE_ERROR) != 0) {
        add_event(decision, TARN_EVT_EEPROM_WRITE_ENABLE_ERROR, true);
        failed = true;
    }
    // An address other than the command's: the command did not run as written (another master
    // or the PDI wrote the interface, or the ESC ignored the command).
    const std::uint32_t address =
        base::load_u32(image + (REG_EEPROM_ADDRESS - REG_EEPROM_CONFIG));
    if (address != progress.offset / 2) {
        failed = true;
    }
    if (failed) {
        SiiDecision end = finish(interface_error(progress));
        std::copy_n(decision.events, decision.event_count, end.events);
        end.event_count = decision.event_count;
        return end;
    }

    if (!progress.write) {
        const std::uint32_t read = (status & STATUS_READ_8_BYTES) != 0 ? 8u : 4u;
        const std::uint32_t n = std::min(read, progress.remaining);
        const std::uint8_t* data = image + (REG_EEPROM_DATA - REG_EEPROM_CONFIG);
        if (progress.checksum) {
            for (std::uint32_t i = 0; i < n; ++i) {
                progress.checksum_value = base::sii_crc8_update(progress.checksum_value, data[i]);
            }
        } else {
            std::memcpy(progress.destination, data, n);
            progress.destination += n;
        }
        progress.offset += n;
        progress.remaining -= n;
        if (progress.checksum && progress.remaining == 0) {
            // Words 0 to 6 read: the request writes their checksum as word 7.
            progress.write = true;
            progress.checksum_word[0] = progress.checksum_value;
            progress.checksum_word[1] = 0;
            progress.remaining = 2;
        }
    } else {
        progress.offset += 2;
        progress.remaining = progress.remaining >= 2 ? progress.remaining - 2 : 0;
        if (!progress.checksum) {
            progress.source += 2;
        }
    }
    if (progress.remaining > 0) {
        return decision;
    }
    SiiDecision end = finish(TARN_S_OK);
    std::copy_n(decision.events, decision.event_count, end.events);
    end.event_count = decision.event_count;
    return end;
}

bool sii_retry_return(SiiProgress& progress, const SiiOptions& options)
{
    ++progress.pdi_attempts;
    return progress.pdi_attempts <= std::min(options.pdi_retries, SII_WAIT_LIMIT);
}

std::uint32_t sii_take_image(const std::uint8_t image[SII_IMAGE_BYTES], std::uint8_t out[8])
{
    out[0] = static_cast<std::uint8_t>(image[0] & ~CONFIG_OFFERED_TO_PDI);
    out[1] = image[1];
    return 2;
}

std::uint32_t sii_clear_image(const std::uint8_t image[SII_IMAGE_BYTES], std::uint8_t out[8])
{
    base::store_u16(out, static_cast<std::uint16_t>(status_of(image) & ~STATUS_COMMAND));
    return 2;
}

std::uint32_t sii_issue_image(const std::uint8_t image[SII_IMAGE_BYTES],
                              const SiiProgress& progress, std::uint8_t out[8])
{
    std::uint16_t control = status_of(image);
    if (progress.write) {
        control = static_cast<std::uint16_t>(control | STATUS_WRITE_ENABLE | STATUS_COMMAND_WRITE);
    } else {
        control = static_cast<std::uint16_t>((control & ~STATUS_WRITE_ENABLE) | STATUS_COMMAND_READ);
    }
    base::store_u16(out, control);
    base::store_u32(out + 2, progress.offset / 2);
    if (!progress.write) {
        return 6;
    }
    const std::uint8_t* word = progress.checksum ? progress.checksum_word : progress.source;
    out[6] = word[0];
    out[7] = word[1];
    return 8;
}

std::uint32_t sii_return_image(std::uint8_t config_as_read,
                               const std::uint8_t image[SII_IMAGE_BYTES], std::uint8_t out[8])
{
    out[0] = static_cast<std::uint8_t>(config_as_read | CONFIG_OFFERED_TO_PDI);
    out[1] = image[1];
    return 2;
}

std::uint32_t sii_poll_length(const SiiProgress& progress)
{
    return progress.write ? 6u : 14u;
}

} // namespace tarn::eeprom
