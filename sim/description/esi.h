// Reader of ESI device descriptions (EtherCATInfo XML): the parts a simulated slave is made of.
#pragma once

#include "sim/description/description.h"
#include "sim/description/sii.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::sim {

struct EsiDevice {
    int line = 0;           // of the Device element
    std::string type;       // Type text: the device's order name
    std::string name;       // Name (LcId 1033 when there are several)
    std::string group;      // GroupType
    std::string physics;    // one character per port: 'Y' MII, 'K' E-Bus, ' ' none
    SlaveIdentity identity; // serial 0
    MailboxDescription mailbox;
    std::uint8_t foe_details = 0;
    std::uint8_t eoe_details = 0;
    std::uint8_t soe_channels = 0;
    bool mailbox_data_link_layer = false;
    std::vector<SyncManagerDescription> sync_managers;
    std::vector<FmmuUsage> fmmus;
    ProcessDataDescription process_data;
    std::vector<CoeObject> dictionary;
    std::vector<std::uint8_t> config_data; // Eeprom/ConfigData: the first bytes of words 0-6
    std::uint32_t eeprom_bytes = 2048;
    std::uint16_t dc_assign_activate = 0; // of the first DC operation mode
    bool has_dc = false;
    std::int16_t ebus_current_ma = 0; // Info/Electrical/EBusCurrent (negative: the device feeds)
};

struct EsiFile {
    std::string path;
    std::uint32_t vendor_id = 0;
    std::string vendor_name;
    std::vector<EsiDevice> devices;
};

bool load_esi_file(const std::string& path, EsiFile& out, std::string& error);
// `name` stands for the file in messages ("name:line: ...").
bool parse_esi_text(const std::string& text, const std::string& name, EsiFile& out,
                    std::string& error);

// The device with this Type name; product code and revision narrow the choice when not 0. Null
// when none or more than one device fits (the message says which).
const EsiDevice* find_esi_device(const EsiFile& file, const std::string& type,
                                 std::uint32_t product_code, std::uint32_t revision,
                                 bool match_revision, std::string& error);

// The SII content a device of this description carries.
SiiContent sii_content_from_esi(const EsiDevice& device);

// The CoE data type code and bit size of a base type as ESI files name it (UDINT, BOOL, STRING(n),
// VISIBLE_STRING, OCTET_STRING ...); bits is 0 for strings, whose length the object gives. False
// for a name that is no base type.
bool coe_base_type(const std::string& name, std::uint16_t& code, std::uint16_t& bits);

// Port layout from an ESI Physics string.
std::array<PortPhysical, 4> ports_from_physics(const std::string& physics);

} // namespace tarn::sim
