// The SII categories of a slave's EEPROM image, walked within the image's bounds.
#include "autoconfig/providers/sii_categories.h"

#include "base/byteorder.h"

namespace tarn::autoconf {

namespace {

// The SYNCM category's entry: start address, length, control byte, status byte, enable byte,
// type byte.
constexpr std::uint32_t kSmEntryBytes = 8;
// A PDO category: index, entry count, sync manager, DC sync, name, flags; then its entries:
// index, subindex, name, data type, bit length, flags.
constexpr std::uint32_t kPdoHeaderBytes = 8;
constexpr std::uint32_t kPdoEntryBytes = 8;

// The first faulty category wins: its type and address are stored only while no fault bit is set,
// so that test has to come before the new bit is merged in. Later calls add only their bits. The
// byte offset becomes a word address by halving, so a category header at byte 128 is reported as
// word 64.
void fault(SiiLayout* layout, std::uint32_t what, std::uint16_t type, std::uint32_t offset)
{
    if (layout->faults == 0) {
        layout->fault_category = type;
        layout->fault_word = offset / 2;
    }
    layout->faults |= what;
}

// An empty category is no fault, but it must be turned away before the count byte is read.
// Counting goes on from the strings of earlier STRINGS categories, and a string of length 0 is
// counted too, so the numbering never skips one.
void take_strings(const std::uint8_t* data, std::uint32_t size, std::uint32_t base,
                  SiiLayout* layout, std::uint32_t header)
{
    if (size == 0) {
        return;
    }
    const std::uint32_t count = data[0];
    std::uint32_t at = 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The first test keeps the read of the length byte inside the category, so the order of
        // the two matters. With 8 bytes of data, a length byte of 250 at position 5 asks for 5 + 1
        // + 250 = 256 bytes: the fault is set, and the strings before it stay.
        if (at >= size || at + 1u + data[at] > size) {
            fault(layout, kSiiFaultStringCount, kSiiStrings, header);
            return;
        }
        const std::uint8_t length = data[at];
        // Only the store depends on the room, while the count below always advances. That is how a
        // walk with no room learns how much is needed.
        if (layout->string_count < layout->string_capacity) {
            // The offset is that of the first character, after the length byte. In a category
            // whose data start at byte 132, the first string has its length at 133 and its text at
            // 134.
            layout->strings[layout->string_count] = {base + at + 1, length};
        }
        ++layout->string_count;
        at += 1u + length;
    }
}

// A reserved usage sets the fault but does not end the category: the bytes 1, 4 give one FMMU and
// one fault. The zero byte that pads an odd number of usages to a whole word is passed over as not
// used.
void take_fmmus(const std::uint8_t* data, std::uint32_t size, SiiLayout* layout,
                std::uint32_t header)
{
    for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint8_t usage = data[i];
        if (usage == 0x00 || usage == 0xFF) {
            continue; // not used
        }
        if (usage > 3) {
            fault(layout, kSiiFaultFmmuType, kSiiFmmu, header);
            continue;
        }
        if (layout->fmmu_count < layout->fmmu_capacity) {
            layout->fmmus[layout->fmmu_count] = usage;
        }
        ++layout->fmmu_count;
    }
}

// The number belongs to the caller and runs on over all SYNCM categories of the image. It advances
// in the loop header, so entries skipped by a continue use up their number too, and the PDOs'
// references still fit.
void take_sync_managers(const std::uint8_t* data, std::uint32_t size, SiiLayout* layout,
                        std::uint32_t header, std::uint32_t* number)
{
    // A cut entry is reported, yet the whole ones before it are taken: 12 bytes give one entry and
    // a fault for the 4 left over.
    if (size % kSmEntryBytes != 0) {
        fault(layout, kSiiFaultShortRecord, kSiiSyncManager, header);
    }
    for (std::uint32_t at = 0; at + kSmEntryBytes <= size; at += kSmEntryBytes, ++*number) {
        const std::uint8_t* entry = data + at;
        const std::uint8_t enable = entry[6];
        const std::uint8_t type = entry[7];
        // This comes before the check for reserved types, so a disabled entry raises no fault
        // whatever its type.
        if (type == 0 || (enable & 0x01u) == 0) {
            continue; // not used, or disabled
        }
        if (type > kSiiSmInputs) {
            fault(layout, kSiiFaultSyncManagerType, kSiiSyncManager, header);
            continue;
        }
        if (layout->sm_count < layout->sm_capacity) {
            layout->sms[layout->sm_count] = {base::load_u16(entry),
                                             base::load_u16(entry + 2),
                                             entry[4],
                                             enable,
                                             type,
                                             static_cast<std::uint8_t>(*number)};
        }
        ++layout->sm_count;
    }
}

void take_pdo(const std::uint8_t* data, std::uint32_t size, std::uint16_t type, SiiLayout* layout,
              std::uint32_t header)
{
    if (size < kPdoHeaderBytes) {
        fault(layout, kSiiFaultShortRecord, type, header);
        return;
    }
    const std::uint32_t announced = data[2];
    std::uint32_t entries = announced;
    // At most 255 entries can be announced, so the product stays small. If 9 are announced in 24
    // bytes, 8 + 9 * 8 = 80 is too much, and (24 - 8) / 8 = 2 entries are taken.
    if (kPdoHeaderBytes + entries * kPdoEntryBytes > size) {
        entries = (size - kPdoHeaderBytes) / kPdoEntryBytes;
        fault(layout, kSiiFaultPdoEntries, type, header);
    }
    // The PDO is stored before its entries are counted, because the entry count at this point is
    // the index of its first entry.
    if (layout->pdo_count < layout->pdo_capacity) {
        layout->pdos[layout->pdo_count] = {static_cast<std::uint8_t>(type == kSiiRxPdo ? 1 : 0),
                                           base::load_u16(data),
                                           data[3],
                                           data[5],
                                           layout->entry_count,
                                           entries};
    }
    ++layout->pdo_count;
    for (std::uint32_t j = 0; j < entries; ++j) {
        const std::uint8_t* entry = data + kPdoHeaderBytes + j * kPdoEntryBytes;
        if (layout->entry_count < layout->entry_capacity) {
            layout->entries[layout->entry_count] = {base::load_u16(entry), entry[2], entry[3],
                                                    entry[4], entry[5]};
        }
        ++layout->entry_count;
    }
}

} // namespace

// A word needs both its bytes inside: in an image of 128 bytes, offset 126 is the last that can be
// read. The 0 for a missing word can't be told from a stored 0.
std::uint16_t sii_u16(const std::uint8_t* image, std::uint32_t length, std::uint32_t offset)
{
    return offset + 2 <= length ? base::load_u16(image + offset) : 0;
}

// The results are reset but the lists and capacities are left alone. Capacities decide only what
// is stored, never the path taken, so a counting walk and a filling walk over the same bytes reach
// the same counts and faults.
void sii_walk(const std::uint8_t* image, std::uint32_t length, SiiLayout* layout)
{
    layout->string_count = 0;
    layout->fmmu_count = 0;
    layout->sm_count = 0;
    layout->pdo_count = 0;
    layout->entry_count = 0;
    layout->faults = 0;
    layout->fault_category = 0;
    layout->fault_word = 0;
    if (image == nullptr || length <= kSiiHeaderBytes) {
        return;
    }
    std::uint32_t sm_number = 0;
    std::uint32_t offset = kSiiHeaderBytes;
    // A category header is a type word (bits 0 to 14) and the length of its data in words.
    while (offset + 4 <= length) {
        const std::uint16_t word = base::load_u16(image + offset);
        // The whole word is compared before the mask below, which would turn 0xFFFF into 0x7FFF.
        if (word == kSiiEnd) {
            return;
        }
        const std::uint16_t type = static_cast<std::uint16_t>(word & 0x7FFFu);
        const std::uint32_t size = 2u * base::load_u16(image + offset + 2);
        const std::uint32_t data = offset + 4;
        // The loop condition ensures that data is not past length, so the subtraction can't wrap.
        // The walk ends here because the next header can only be found through this length.
        if (size > length - data) {
            fault(layout, kSiiFaultPastImage, type, offset);
            return;
        }
        switch (type) {
        case kSiiStrings:
            take_strings(image + data, size, data, layout, offset);
            break;
        case kSiiFmmu:
            take_fmmus(image + data, size, layout, offset);
            break;
        case kSiiSyncManager:
            take_sync_managers(image + data, size, layout, offset, &sm_number);
            break;
        case kSiiTxPdo:
        case kSiiRxPdo:
            take_pdo(image + data, size, type, layout, offset);
            break;
        default:
            break; // GENERAL and the others: not part of the description
        }
        // The step follows the header's length, not what was taken, so a fault within one category
        // doesn't shift the next. It is at least 4 bytes even for empty data, so the loop ends.
        offset = data + size;
    }
    // No category is to blame, so the type is 0 and the address is where the next header would
    // have begun. An earlier fault keeps its own category and address.
    fault(layout, kSiiFaultNoEnd, 0, offset);
}

// The result is a string literal, never null, and the caller has nothing to release. Codes in the
// gaps, such as 0x0A or 0x17, fall to the default.
const char* sii_datatype_name(std::uint8_t code)
{
    // The base data types of ETG.1000.6 by their codes, named as a description's data types are.
    switch (code) {
    case 0x01:
        return "BOOL";
    case 0x02:
        return "SINT";
    case 0x03:
        return "INT";
    case 0x04:
        return "DINT";
    case 0x05:
        return "USINT";
    case 0x06:
        return "UINT";
    case 0x07:
        return "UDINT";
    case 0x08:
        return "REAL";
    case 0x09:
        return "STRING";
    case 0x0C:
        return "TIME_OF_DAY";
    case 0x0D:
        return "TIME";
    case 0x10:
        return "INT24";
    case 0x11:
        return "LREAL";
    case 0x12:
        return "INT40";
    case 0x13:
        return "INT48";
    case 0x14:
        return "INT56";
    case 0x15:
        return "LINT";
    case 0x16:
        return "UINT24";
    case 0x18:
        return "UINT40";
    case 0x19:
        return "UINT48";
    case 0x1A:
        return "UINT56";
    case 0x1B:
        return "ULINT";
    case 0x1D:
        return "GUID";
    case 0x1E:
        return "BYTE";
    case 0x30:
        return "BIT1";
    case 0x31:
        return "BIT2";
    case 0x32:
        return "BIT3";
    case 0x33:
        return "BIT4";
    case 0x34:
        return "BIT5";
    case 0x35:
        return "BIT6";
    case 0x36:
        return "BIT7";
    case 0x37:
        return "BIT8";
    default:
        return "Undefined";
    }
}

} // namespace tarn::autoconf
