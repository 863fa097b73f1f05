// The ESC's SII EEPROM interface: loading the device information, the read, write and reload
// commands with their busy time.
#include "base/byteorder.h"
#include "sim/description/sii.h"
#include "sim/segment/esc.h"

#include <variant>

namespace tarn::sim {

// ---- SII EEPROM -------------------------------------------------------------------------------

void Esc::eeprom_load(bool reload)
{
    std::uint16_t control = read16(REG_EEPROM_CONTROL);
    const bool valid = eeprom_.size() >= 16 && sii_crc8(eeprom_.data(), 14) == eeprom_[14];
    if (valid) {
        control = static_cast<std::uint16_t>(control & ~0x1800);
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
        control |= 0x1800; // checksum error, device information not loaded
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
        control = static_cast<std::uint16_t>(control & ~0x6000); // idle clears the errors
    } else if (command == 1 || command == 2 || command == 4) {
        control = static_cast<std::uint16_t>((control & ~0x6700) | 0x8000 | (command << 8));
        eeprom_busy_ = true;
        eeprom_command_ = command;
        eeprom_write_enable_ = (value & 0x0001) != 0;
        eeprom_frames_left_ = desc_.esc.eeprom_busy_frames;
        eeprom_polls_left_ = 0;
        for (const auto& fault : faults_) {
            if (const auto* busy = std::get_if<FaultEepromBusy>(&fault)) {
                eeprom_polls_left_ += busy->polls;
            }
        }
        eeprom_started_in_frame_ = true;
    } else {
        control |= 0x2000; // unknown command
    }
    write16(REG_EEPROM_CONTROL, control);
}

void Esc::eeprom_finish()
{
    std::uint16_t control = read16(REG_EEPROM_CONTROL);
    const std::size_t words = eeprom_.size() / 2;
    const std::uint32_t word = read32(REG_EEPROM_ADDRESS);
    switch (eeprom_command_) {
    case 1:
        if (word >= words) {
            control |= 0x2000;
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
            control |= 0x4000;
        } else if (word >= words) {
            control |= 0x2000;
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
    control = static_cast<std::uint16_t>(control & ~(0x8000 | 0x0700 | 0x0001));
    write16(REG_EEPROM_CONTROL, control);
    eeprom_busy_ = false;
    eeprom_command_ = 0;
}

} // namespace tarn::sim
