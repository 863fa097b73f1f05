// The SII EEPROM image (ETG.2010): building one from a device's data and reading one back.
#pragma once

#include "sim/description/description.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn::sim {

// Word addresses of the fixed part of the image.
enum SiiWord : std::size_t {
    SII_PDI_CONTROL = 0x00,
    SII_PDI_CONFIG = 0x01,
    SII_SYNC_IMPULSE_LEN = 0x02,
    SII_PDI_CONFIG2 = 0x03,
    SII_STATION_ALIAS = 0x04,
    SII_CHECKSUM = 0x07,
    SII_VENDOR_ID = 0x08,
    SII_PRODUCT_CODE = 0x0A,
    SII_REVISION = 0x0C,
    SII_SERIAL = 0x0E,
    SII_BOOT_RX_MBX_OFFSET = 0x14,
    SII_BOOT_RX_MBX_SIZE = 0x15,
    SII_BOOT_TX_MBX_OFFSET = 0x16,
    SII_BOOT_TX_MBX_SIZE = 0x17,
    SII_STD_RX_MBX_OFFSET = 0x18,
    SII_STD_RX_MBX_SIZE = 0x19,
    SII_STD_TX_MBX_OFFSET = 0x1A,
    SII_STD_TX_MBX_SIZE = 0x1B,
    SII_MBX_PROTOCOL = 0x1C,
    SII_EEPROM_SIZE = 0x3E,
    SII_VERSION = 0x3F,
    SII_FIRST_CATEGORY = 0x40,
};

enum SiiCategoryType : std::uint16_t {
    SII_CAT_NOP = 0,
    SII_CAT_STRINGS = 10,
    SII_CAT_DATA_TYPES = 20,
    SII_CAT_GENERAL = 30,
    SII_CAT_FMMU = 40,
    SII_CAT_SYNC_MANAGER = 41,
    SII_CAT_TXPDO = 50,
    SII_CAT_RXPDO = 51,
    SII_CAT_DC = 60,
    SII_CAT_END = 0xFFFF,
};

// PDO flags of the TxPDO/RxPDO categories.
enum SiiPdoFlags : std::uint16_t {
    SII_PDO_MANDATORY = 0x0001,
    SII_PDO_DEFAULT = 0x0002,
    SII_PDO_FIXED_CONTENT = 0x0010,
};

// The SyncM byte of a PDO category that is not assigned to any SyncManager.
inline constexpr std::uint8_t SII_PDO_NO_SM = 0xFF;

// What an image holds, in a form that can be built from and read back into.
struct SiiContent {
    std::array<std::uint8_t, 14> config{}; // words 0-6; word 4 is the station alias
    SlaveIdentity identity;
    MailboxDescription mailbox; // offsets, sizes, protocols and CoE details
    std::uint8_t foe_details = 0;
    std::uint8_t eoe_details = 0;
    std::uint8_t soe_channels = 0;
    std::uint8_t ds402_channels = 0;
    std::uint8_t general_flags = 0;
    std::int16_t current_on_ebus_ma = 0;
    std::array<PortPhysical, 4> ports{}; // general category physical port nibbles
    std::string order;                   // order string (device type)
    std::string name;                    // device name
    std::string group;                   // group type
    std::vector<SyncManagerDescription> sync_managers;
    std::vector<FmmuUsage> fmmus;
    ProcessDataDescription process_data; // PDOs; sm2/sm3 lengths are derived when read
    std::uint32_t eeprom_bytes = 2048;   // whole EEPROM; power of two, at least 128 bytes
};

// One category as found in an image.
struct SiiCategory {
    std::uint16_t type = 0;
    std::size_t word_offset = 0; // of the category header
    std::vector<std::uint8_t> data;
};

// CRC-8 of the configuration area: polynomial x^8 + x^2 + x + 1 (0x07), initial value 0xFF, no
// reflection, no final XOR.
std::uint8_t sii_crc8(const std::uint8_t* data, std::size_t size);

std::uint16_t sii_word(const std::vector<std::uint8_t>& image, std::size_t word);
void sii_set_word(std::vector<std::uint8_t>& image, std::size_t word, std::uint16_t value);
// Recomputes word 7 after a change to words 0-6.
void sii_update_checksum(std::vector<std::uint8_t>& image);

// Builds the image. Fails when the content does not fit in eeprom_bytes or breaks a limit of the
// format (more than 255 strings, a string longer than 255 bytes).
bool build_sii(const SiiContent& content, std::vector<std::uint8_t>& image, std::string& error);

// Reads an image back. Fails on an odd or truncated image or a category that runs past its end.
// The checksum is not judged here: a bad one is a legitimate EEPROM fault to simulate.
bool parse_sii(const std::vector<std::uint8_t>& image, SiiContent& content,
               std::vector<SiiCategory>* categories, std::string& error);

// Index of the first SyncManager of the given type, or `fallback` when there is none.
int sm_index_of_type(const std::vector<SyncManagerDescription>& sms, SmType type, int fallback);

// Byte length of the PDOs assigned to SyncManager `sm`, each PDO's bits summed and rounded up.
std::uint16_t pdo_bytes_for_sm(const std::vector<Pdo>& pdos, int sm);

} // namespace tarn::sim
