// The ESC's SII EEPROM interface: loading the device information, the read, write and reload
// commands with their busy time, and the hand-over of the EEPROM between EtherCAT and the PDI.
#include "base/byteorder.h"
#include "sim/description/sii.h"
#include "sim/segment/esc.h"

#include <variant>

namespace tarn::sim {

namespace {

// EEPROM control/status (0x0502) bits.
constexpr std::uint16_t EEPROM_WRITE_ENABLE = 0x0001;
constexpr std::uint16_t EEPROM_COMMAND = 0x0700;
constexpr std::uint16_t EEPROM_CHECKSUM_ERROR = 0x0800;
constexpr std::uint16_t EEPROM_NOT_LOADED = 0x1000;
constexpr std::uint16_t EEPROM_ACK_ERROR = 0x2000; // missing acknowledge or invalid command
constexpr std::uint16_t EEPROM_WRITE_ERROR = 0x4000;
constexpr std::uint16_t EEPROM_BUSY = 0x8000;

// EEPROM configuration (0x0500) and PDI access state (0x0501) bits.
constexpr std::uint8_t EEPROM_OFFERED_TO_PDI = 0x01;
constexpr std::uint8_t EEPROM_FORCE_ECAT = 0x02;
constexpr std::uint8_t EEPROM_PDI_ACCESS = 0x01;

} // namespace

// ---- SII EEPROM -------------------------------------------------------------------------------

void Esc::eeprom_load(bool reload)
{
    std::uint16_t control = read16(REG_EEPROM_CONTROL);
    const EepromLoad load = desc_.esc.eeprom_load;
    const bool answers = load == EepromLoad::Ok || (load == EepromLoad::Error && reload);
    const bool valid = eeprom_.size() >= 16 && sii_crc8(eeprom_.data(), 14) == eeprom_[14];
    if (!answers) {
        // No acknowledge from the EEPROM: nothing loaded, the checksum never read.
        control = static_cast<std::uint16_t>((control & ~EEPROM_CHECKSUM_ERROR) |
                                             EEPROM_NOT_LOADED | EEPROM_ACK_ERROR);
    } else if (valid) {
        control =
            static_cast<std::uint16_t>(control & ~(EEPROM_CHECKSUM_ERROR | EEPROM_NOT_LOADED));
        // What an ESC takes from the configuration area at power-up and reload.
        write16(REG_PDI_CONTROL, base::load_u16(eeprom_.data() + 2 * SII_PDI_CONTROL));
        write16(REG_PDI_CONFIG, base::load_u16(eeprom_.data() + 2 * SII_PDI_CONFIG));
        write16(REG_PDI_CONFIG_EXTENDED, base::load_u16(eeprom_.data() + 2 * SII_PDI_CONFIG2));
        write16(REG_STATION_ALIAS, base::load_u16(eeprom_.data() + 2 * SII_STATION_ALIAS));
        if (desc_.esc.dc_supported) {
            write16(REG_DC_SYNC_PULSE_LENGTH,
                    base::load_u16(eeprom_.data() + 2 * SII_SYNC_IMPULSE_LEN));
        }
    } else {
        control |= EEPROM_CHECKSUM_ERROR | EEPROM_NOT_LOADED;
    }
    write16(REG_EEPROM_CONTROL, control);
    if (reload) {
        update_dl_status();
    }
}

void Esc::eeprom_command_written(std::uint16_t value)
{
    std::uint16_t control = read16(REG_EEPROM_CONTROL);
    const std::uint8_t command = static_cast<std::uint8_t>((value >> 8) & 0x07);
    if (command == 0) {
        control = static_cast<std::uint16_t>(control & ~(EEPROM_ACK_ERROR | EEPROM_WRITE_ERROR));
    } else if (command == 1 || command == 2 || command == 4) {
        control = static_cast<std::uint16_t>(
            (control & ~(EEPROM_ACK_ERROR | EEPROM_WRITE_ERROR | EEPROM_COMMAND)) | EEPROM_BUSY |
            (command << 8));
        eeprom_busy_ = true;
        eeprom_command_ = command;
        eeprom_write_enable_ = (value & EEPROM_WRITE_ENABLE) != 0;
        eeprom_frames_left_ = desc_.esc.eeprom_busy_frames;
        eeprom_polls_left_ = 0;
        for (const auto& fault : faults_) {
            if (const auto* busy = std::get_if<FaultEepromBusy>(&fault)) {
                eeprom_polls_left_ += busy->polls;
            }
        }
        eeprom_started_in_frame_ = true;
    } else {
        control |= EEPROM_ACK_ERROR; // no such command
    }
    write16(REG_EEPROM_CONTROL, control);
}

void Esc::eeprom_finish()
{
    std::uint16_t control = read16(REG_EEPROM_CONTROL);
    const std::size_t words = eeprom_.size() / 2;
    const std::uint32_t word = read32(REG_EEPROM_ADDRESS);
    const bool answers = desc_.esc.eeprom_load != EepromLoad::Absent;
    switch (eeprom_command_) {
    case 1:
        if (!answers || word >= words) {
            control |= EEPROM_ACK_ERROR;
        } else {
            const std::size_t count = desc_.esc.eeprom_read_8_bytes ? 8 : 4;
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t at = std::size_t{word} * 2 + i;
                mem_[REG_EEPROM_DATA + i] = at < eeprom_.size() ? eeprom_[at] : 0xFF;
            }
        }
        break;
    case 2:
        if (!eeprom_write_enable_) {
            control |= EEPROM_WRITE_ERROR;
        } else if (!answers || word >= words) {
            control |= EEPROM_ACK_ERROR;
        } else {
            eeprom_[std::size_t{word} * 2] = mem_[REG_EEPROM_DATA];
            eeprom_[std::size_t{word} * 2 + 1] = mem_[REG_EEPROM_DATA + 1];
        }
        break;
    default:
        write16(REG_EEPROM_CONTROL, control);
        eeprom_load(true);
        control = read16(REG_EEPROM_CONTROL);
        break;
    }
    control =
        static_cast<std::uint16_t>(control & ~(EEPROM_BUSY | EEPROM_COMMAND | EEPROM_WRITE_ENABLE));
    write16(REG_EEPROM_CONTROL, control);
    eeprom_busy_ = false;
    eeprom_command_ = 0;
}

// ---- hand-over between EtherCAT and the PDI ---------------------------------------------------

// The PDI has the EEPROM when EtherCAT offered it (0x0500 bit 0) and the PDI took it (0x0501
// bit 0); EtherCAT then cannot start commands.
bool Esc::eeprom_pdi_owns() const
{
    return (mem_[REG_EEPROM_CONFIG] & EEPROM_OFFERED_TO_PDI) != 0 &&
           (mem_[REG_EEPROM_PDI_ACCESS] & EEPROM_PDI_ACCESS) != 0;
}

// EtherCAT wrote 0x0500: forcing its access back (bit 1) clears the PDI's access at once; an
// offer withdrawn makes the application give the EEPROM up as well, and a new offer is taken
// again.
void Esc::eeprom_config_written()
{
    const std::uint8_t config = mem_[REG_EEPROM_CONFIG];
    if ((config & EEPROM_FORCE_ECAT) != 0 || (config & EEPROM_OFFERED_TO_PDI) == 0) {
        mem_[REG_EEPROM_PDI_ACCESS] =
            static_cast<std::uint8_t>(mem_[REG_EEPROM_PDI_ACCESS] & ~EEPROM_PDI_ACCESS);
        eeprom_pdi_holding_ = false;
    }
    if ((config & EEPROM_OFFERED_TO_PDI) == 0) {
        eeprom_pdi_done_ = false;
    }
}

// After a frame: an application that uses the EEPROM takes it when offered (once no EtherCAT
// command runs) and gives it back after its time.
void Esc::eeprom_pdi_on_frame()
{
    const std::uint32_t frames = desc_.esc.eeprom_pdi_frames;
    const bool offered = (mem_[REG_EEPROM_CONFIG] & (EEPROM_OFFERED_TO_PDI | EEPROM_FORCE_ECAT)) ==
                         EEPROM_OFFERED_TO_PDI;
    if (!offered || frames == kEepromPdiNever) {
        return;
    }
    if (!eeprom_pdi_holding_) {
        if (!eeprom_pdi_done_ && !eeprom_busy_) {
            eeprom_pdi_holding_ = true;
            eeprom_pdi_left_ = frames;
            mem_[REG_EEPROM_PDI_ACCESS] =
                static_cast<std::uint8_t>(mem_[REG_EEPROM_PDI_ACCESS] | EEPROM_PDI_ACCESS);
        }
        return;
    }
    if (frames != kEepromPdiKeeps && --eeprom_pdi_left_ == 0) {
        eeprom_pdi_holding_ = false;
        eeprom_pdi_done_ = true;
        mem_[REG_EEPROM_PDI_ACCESS] =
            static_cast<std::uint8_t>(mem_[REG_EEPROM_PDI_ACCESS] & ~EEPROM_PDI_ACCESS);
    }
}

} // namespace tarn::sim
