// The slave nodes of the configuration tree: the one place where the providers find the names of
// what they write and read about the slaves of the bus, and the codes of the FMMU and sync
// manager types.
//
// cfg/slave holds one node per slave found on the bus, in bus order; its index in that list is
// the slave's index in the configuration. Paths below a slave are relative to its node. A slave
// may be described by several sources: each adds an entry providers/config with its name and
// priority, and config and configpriority name the chosen one (the highest priority). The
// application's switches stand under control (per slave) and cfg/control (for all slaves); a
// slave's switch overrides the global one.
#pragma once

#include <cstdint>

namespace tarn::autoconf {

// The bus scan's trigger, the slave count it found, and the slave list with the paths below a
// slave node.
inline constexpr char kScanBusToggle[] = "cfg/ScanBusToggle";
inline constexpr char kSlaveCount[] = "cfg/SlaveCount";
inline constexpr char kSlaves[] = "cfg/slave";
inline constexpr char kPositionIndex[] = "positionindex";
inline constexpr char kVendorId[] = "Info/VendorId";
inline constexpr char kProductCode[] = "Info/ProductCode";
inline constexpr char kRevisionNo[] = "Info/RevisionNo";
inline constexpr char kSerialNo[] = "Info/SerialNo";
inline constexpr char kPhysAddr[] = "Info/PhysAddr";
inline constexpr char kAutoIncAddr[] = "Info/AutoIncAddr";
inline constexpr char kName[] = "Info/Name";
inline constexpr char kPhysics[] = "Info/Physics";
inline constexpr char kEeprom[] = "eeprom";
inline constexpr char kDisabled[] = "Disabled";
inline constexpr char kDevice[] = "device";

// Description sources: the list below a slave, each entry's fields, and the slave's choice.
inline constexpr char kSources[] = "providers";
inline constexpr char kSourceEntry[] = "config"; // below kSources
inline constexpr char kSourceName[] = "name";    // below an entry
inline constexpr char kSourcePriority[] = "priority";
inline constexpr char kSourceEsiFile[] = "esifile";
inline constexpr char kSourceDeviceNo[] = "deviceno";
inline constexpr char kChosenSource[] = "config";
inline constexpr char kChosenPriority[] = "configpriority";
// The source that is the slave's own SII, and the prefix of the ESI devices' sources.
inline constexpr char kSourceSii[] = "BusEEPROM";
inline constexpr char kSourceEsiPrefix[] = "uESI";
inline constexpr std::uint32_t kSiiPriority = 90;

// The application's switches of one slave.
inline constexpr char kSiiEnable[] = "control/sii/enable";
inline constexpr char kEsiEnable[] = "control/uesi/enable";
inline constexpr char kEsiIdentity[] = "control/uesi/identity";
// The reference to the slave's station address command.
inline constexpr char kPhysAddrControl[] = "control/phaddr";
// The switches for all slaves, below the root.
inline constexpr char kAllSiiEnable[] = "cfg/control/sii/enable";
inline constexpr char kAllEsiEnable[] = "cfg/control/uesi/enable";
inline constexpr char kAllEsiIdentity[] = "cfg/control/uesi/identity";
inline constexpr char kSlaveLibrary[] = "cfg/slavelib";
inline constexpr char kSlaveLibraryCacheCreate[] = "cfg/slavelib_cachecreate";

// FMMU and sync manager types: the texts of a description and their codes. A text not listed
// has code 0 (FMMUs know no mailbox sync managers, sync managers no "MBoxState").
inline constexpr std::uint32_t kTypeOutputs = 1;
inline constexpr std::uint32_t kTypeInputs = 2;
inline constexpr std::uint32_t kTypeMailboxState = 32;
inline constexpr std::uint32_t kTypeMailboxOut = 33;
inline constexpr std::uint32_t kTypeMailboxIn = 34;
inline constexpr std::uint32_t kTypeDynamicOutputs = 65;
inline constexpr std::uint32_t kTypeDynamicInputs = 66;

std::uint32_t fmmu_type_code(const char* text);
std::uint32_t sm_type_code(const char* text);
// The text of a code, null for a code that has none.
const char* fmmu_type_text(std::uint32_t code);
const char* sm_type_text(std::uint32_t code);

// Bit 5 of a sync manager code marks a mailbox sync manager, bit 1 the inputs direction (the
// slave's txpdo).
constexpr bool sm_is_mailbox(std::uint32_t code)
{
    return (code & 0x20u) != 0;
}
constexpr bool sm_is_inputs(std::uint32_t code)
{
    return (code & 0x02u) != 0;
}

} // namespace tarn::autoconf
