// The categories of a slave's SII EEPROM image (ETG.1000.6, ETG.2010) as the description from
// the SII needs them: the strings, the FMMU usage, the sync managers and the PDOs with their
// entries. Plain functions over the image's bytes, no allocation: a first walk counts, the caller
// makes room, a second walk fills it.
//
// The image comes from a slave and is read as hostile input: nothing is read outside it. A
// category is taken only when its data lie wholly inside the image; a string or PDO entry is
// taken only when it lies wholly inside its category, however many its count byte announces. What
// could not be taken is reported in the faults, with the first faulty category's type and word
// address, and everything before it stays usable.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::autoconf {

// Byte offsets of the fixed part (words 0x14 to 0x17, 0x1C, 0x3E) and of the first category.
inline constexpr std::uint32_t kSiiBootRxOffset = 0x28; // bootstrap receive mailbox offset
inline constexpr std::uint32_t kSiiBootRxSize = 0x2A;
inline constexpr std::uint32_t kSiiBootTxOffset = 0x2C; // bootstrap send mailbox offset
inline constexpr std::uint32_t kSiiBootTxSize = 0x2E;
inline constexpr std::uint32_t kSiiMailboxProtocol = 0x38;
inline constexpr std::uint32_t kSiiSize = 0x7C; // EEPROM size in KBit, minus 1
inline constexpr std::uint32_t kSiiHeaderBytes = 128;

// Category types.
inline constexpr std::uint16_t kSiiStrings = 10;
inline constexpr std::uint16_t kSiiFmmu = 40;
inline constexpr std::uint16_t kSiiSyncManager = 41;
inline constexpr std::uint16_t kSiiTxPdo = 50;
inline constexpr std::uint16_t kSiiRxPdo = 51;
inline constexpr std::uint16_t kSiiEnd = 0xFFFF;

// Faults found in an image.
inline constexpr std::uint32_t kSiiFaultPastImage = 0x1;    // a category longer than the image
inline constexpr std::uint32_t kSiiFaultNoEnd = 0x2;        // no end marker before the image ends
inline constexpr std::uint32_t kSiiFaultStringCount = 0x4;  // strings past their category
inline constexpr std::uint32_t kSiiFaultPdoEntries = 0x8;   // PDO entries past their category
inline constexpr std::uint32_t kSiiFaultShortRecord = 0x10; // a PDO header or sync manager cut
inline constexpr std::uint32_t kSiiFaultFmmuType = 0x20;    // an FMMU of a reserved type
inline constexpr std::uint32_t kSiiFaultSyncManagerType = 0x40; // a sync manager of a reserved type

// Sync manager types of the SYNCM category.
inline constexpr std::uint8_t kSiiSmMailboxOut = 1;
inline constexpr std::uint8_t kSiiSmMailboxIn = 2;
inline constexpr std::uint8_t kSiiSmOutputs = 3;
inline constexpr std::uint8_t kSiiSmInputs = 4;

struct SiiText {
    std::uint32_t offset; // in the image
    std::uint8_t length;
};

struct SiiSyncManager {
    std::uint16_t start;
    std::uint16_t length;
    std::uint8_t control;
    std::uint8_t enable;
    std::uint8_t type;
    std::uint8_t number; // its number in the SII, which the PDOs name it by
};

struct SiiPdo {
    std::uint8_t rx; // 1: RXPDO (outputs), 0: TXPDO (inputs)
    std::uint16_t index;
    std::uint8_t sm; // the SII number of its sync manager
    std::uint8_t name;
    std::uint32_t first_entry; // in the entry list
    std::uint32_t entries;
};

struct SiiPdoEntry {
    std::uint16_t index;
    std::uint8_t subindex;
    std::uint8_t name;
    std::uint8_t datatype;
    std::uint8_t bitlen;
};

// The room a walk fills (null lists with 0 capacity only count) and what it found.
struct SiiLayout {
    SiiText* strings;
    std::uint32_t string_capacity;
    std::uint8_t* fmmus; // the FMMU usage bytes that are used (not 0x00 or 0xFF)
    std::uint32_t fmmu_capacity;
    SiiSyncManager* sms; // the enabled sync managers of a known type
    std::uint32_t sm_capacity;
    SiiPdo* pdos;
    std::uint32_t pdo_capacity;
    SiiPdoEntry* entries;
    std::uint32_t entry_capacity;

    std::uint32_t string_count = 0;
    std::uint32_t fmmu_count = 0;
    std::uint32_t sm_count = 0;
    std::uint32_t pdo_count = 0;
    std::uint32_t entry_count = 0;
    std::uint32_t faults = 0;
    std::uint16_t fault_category = 0; // type of the first faulty category
    std::uint32_t fault_word = 0;     // word address of its header
};

// Walks the categories of the image from byte 128 and collects into the layout's room (as much
// of it as there is; the counts are always the whole). An image of 128 bytes or less has none.
void sii_walk(const std::uint8_t* image, std::uint32_t length, SiiLayout* layout);

// The 16-bit word at a byte offset of the image, 0 past its end.
std::uint16_t sii_u16(const std::uint8_t* image, std::uint32_t length, std::uint32_t offset);

// The name of an SII data type code in a description ("Undefined" for a code it has none for).
const char* sii_datatype_name(std::uint8_t code);

} // namespace tarn::autoconf
