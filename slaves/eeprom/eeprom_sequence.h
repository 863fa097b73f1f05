// The access sequence of one EEPROM request on an ESC's EEPROM interface (registers 0x0500 to
// 0x050F), as decisions over the register image that the last datagram brought back: what the
// request does next, what it raises, how its data move. Nothing here sends or waits; the engine
// (eeprom_engine.cpp) sends the datagram each decision names and runs the next decision when its
// answer has come. Plain functions over plain records: the unit test and the fuzz harness drive
// them with any register image.
//
// The datagrams of the sequence, by the step that sends them:
//   READ-INTERFACE  read 4 bytes at 0x0500 (configuration, PDI access state, control/status)
//   TAKE            write 2 bytes at 0x0500: the configuration with bit 0 (offered to the PDI)
//                   cleared, the PDI access state as read
//   CLEAR           write 2 bytes at 0x0502: the status with the command bits cleared (command 0
//                   clears the acknowledge and write-enable errors)
//   ISSUE           write at 0x0502: the control word with the command (read 1, write 2 with
//                   write enable), the word address (4 bytes) and, for a write, the data word
//   POLL            read at 0x0502: 14 bytes for a read (status, address, 8 data bytes), 6 for a
//                   write
//   RETURN          write 2 bytes at 0x0500: the configuration as first read with bit 0 set
#pragma once

#include "base/sii.h"
#include "tarn/tarn_types.h"

#include <cstddef>
#include <cstdint>

namespace tarn::eeprom {

// Registers of the interface and their place in the image (byte 0 = register 0x0500).
inline constexpr std::uint16_t REG_EEPROM_CONFIG = 0x0500;
inline constexpr std::uint16_t REG_EEPROM_PDI_ACCESS = 0x0501;
inline constexpr std::uint16_t REG_EEPROM_CONTROL = 0x0502;
inline constexpr std::uint16_t REG_EEPROM_ADDRESS = 0x0504;
inline constexpr std::uint16_t REG_EEPROM_DATA = 0x0508;
inline constexpr std::size_t SII_IMAGE_BYTES = 16;

// 0x0500 and 0x0501.
inline constexpr std::uint8_t CONFIG_OFFERED_TO_PDI = 0x01;
inline constexpr std::uint8_t PDI_HAS_ACCESS = 0x01;
// Control/status 0x0502-0x0503.
inline constexpr std::uint16_t STATUS_WRITE_ENABLE = 0x0001;
inline constexpr std::uint16_t STATUS_READ_8_BYTES = 0x0040;
inline constexpr std::uint16_t STATUS_COMMAND = 0x0700;
inline constexpr std::uint16_t STATUS_COMMAND_READ = 0x0100;
inline constexpr std::uint16_t STATUS_COMMAND_WRITE = 0x0200;
inline constexpr std::uint16_t STATUS_CHECKSUM_ERROR = 0x0800;
inline constexpr std::uint16_t STATUS_NOT_LOADED = 0x1000;
inline constexpr std::uint16_t STATUS_ACK_ERROR = 0x2000;
inline constexpr std::uint16_t STATUS_WRITE_ENABLE_ERROR = 0x4000;
inline constexpr std::uint16_t STATUS_BUSY = 0x8000;

// The ignored-error bits of a request: each turns its success into 0x000B.
inline constexpr std::uint8_t SII_IGNORED_PDI = 0x1;
inline constexpr std::uint8_t SII_IGNORED_CHECKSUM = 0x2;
inline constexpr std::uint8_t SII_IGNORED_LOADING = 0x4;

// The longest a request waits at one step of the sequence (busy, acknowledge error, the PDI):
// so many waits in a row, each of one to two engine passes. A wait past it ends the request
// (busy: 0x8018; acknowledge error: the interface error; the PDI: 0x803E), whatever its time-out.
inline constexpr std::uint32_t SII_WAIT_LIMIT = 250;

// The SII checksum (base/sii.h) over words 0 to 6, written as word 7.
inline constexpr std::uint32_t SII_CHECKSUM_BYTES = base::SII_CHECKSUM_BYTES;
inline constexpr std::uint32_t SII_CHECKSUM_WORD = base::SII_CHECKSUM_WORD;

// What decides, besides the registers: the settings of the master and the request's flags.
struct SiiOptions {
    std::uint32_t pdi_retries;
    bool ignore_pdi;      // "ss.eeprom.pdi_ignore" or TARN_EEPROM_IGNORE_PDI
    bool ignore_checksum; // "ss.eeprom.crc_error_ignore" or TARN_EEPROM_IGNORE_CHECKSUM
    bool ignore_loading;  // "ss.eeprom.load_error_ignore" or TARN_EEPROM_IGNORE_LOADING
};

// Where a request stands; the decisions move it.
struct SiiProgress {
    bool write;    // a write command moves the next word (a checksum update turns into one)
    bool checksum; // a checksum update: its reads feed the checksum, its one write writes it
    std::uint32_t offset;    // byte offset of the next command
    std::uint32_t remaining; // bytes still to read or write
    std::uint8_t* destination;   // a read's data go here (null for a checksum update)
    const std::uint8_t* source;  // a write's data come from here
    std::uint8_t checksum_value; // running CRC of a checksum update
    std::uint8_t checksum_word[2];
    std::uint32_t pdi_attempts; // READ-INTERFACE rounds, and attempts to give access back
    std::uint32_t waits;        // waits in a row at the current step (busy, the PDI)
    std::uint32_t acks;         // acknowledge errors in a row of the current command
    std::uint8_t clears;        // CLEARs sent for a loading error
    std::uint8_t ignored;       // SII_IGNORED_ bits
};

// Sets up a request's progress: a read of length bytes into destination, a write of length
// bytes from source, or (checksum) the read of words 0 to 6 that precedes writing word 7.
SiiProgress sii_start_read(std::uint32_t offset, std::uint32_t length, std::uint8_t* destination);
SiiProgress sii_start_write(std::uint32_t offset, std::uint32_t length, const std::uint8_t* source);
SiiProgress sii_start_checksum();

enum class SiiStep : std::uint8_t { kFinish, kReadInterface, kTake, kClear, kIssue, kPoll };

// An event to raise: its code and whether its parameters 2 and 3 (kind word, byte offset) are
// given or 0.
struct SiiEvent {
    std::uint32_t code;
    bool with_offset;
};

struct SiiDecision {
    SiiStep next;
    bool defer;       // the step runs at the second engine pass from now
    TARN_RESULT code; // kFinish: the request ends with it (0, or an error)
    SiiEvent events[3];
    std::uint8_t event_count;
};

// After READ-INTERFACE: the PDI's hold of the EEPROM, busy, a loading error.
SiiDecision sii_after_interface(const std::uint8_t image[SII_IMAGE_BYTES], SiiProgress& progress,
                                const SiiOptions& options);
// After POLL: busy, acknowledge error, the error bits and the address read back; then the data
// of the command move and the request goes on with the next command or ends.
SiiDecision sii_after_poll(const std::uint8_t image[SII_IMAGE_BYTES], SiiProgress& progress,
                           const SiiOptions& options);
// A failed RETURN: true while it should be tried again (the attempts count up to
// "ss.eeprom.pdi_retries", at most SII_WAIT_LIMIT).
bool sii_retry_return(SiiProgress& progress, const SiiOptions& options);

// The register images the write steps send (into out, 8 bytes) and their length in bytes.
std::uint32_t sii_take_image(const std::uint8_t image[SII_IMAGE_BYTES], std::uint8_t out[8]);
std::uint32_t sii_clear_image(const std::uint8_t image[SII_IMAGE_BYTES], std::uint8_t out[8]);
std::uint32_t sii_issue_image(const std::uint8_t image[SII_IMAGE_BYTES],
                              const SiiProgress& progress, std::uint8_t out[8]);
std::uint32_t sii_return_image(std::uint8_t config_as_read,
                               const std::uint8_t image[SII_IMAGE_BYTES], std::uint8_t out[8]);
// The bytes a POLL reads at 0x0502.
std::uint32_t sii_poll_length(const SiiProgress& progress);

} // namespace tarn::eeprom
