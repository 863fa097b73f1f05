/*
 * Reads an EtherCAT slave description (ESI XML) into an EsiFile and derives the SII EEPROM content
 * of a chosen device. parse_esi_text builds the XML tree and hands its root to an EsiReader, which
 * reads the vendor and then one device after another. Within a device the object dictionary comes
 * before the PDOs, because it fills the map of named types that PDO entries look up. Reading stops
 * at the first fault, which is reported with its element and passed up as false. find_esi_device
 * then selects one device by type or product code, and sii_content_from_esi converts it.
 */
#include "sim/description/esi.h"

#include "base/byteorder.h"
#include "sim/description/xml.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

namespace tarn::sim {

namespace {

// bits is 0 for the string types, whose length depends on the element that uses them; callers then
// rely on the BitSize given there.
struct BaseType {
    const char* name;
    std::uint16_t code;
    std::uint16_t bits;
};

// CoE data types by the names ESI files give them.
constexpr BaseType kBaseTypes[] = {
    {"BOOL", 0x0001, 1},   {"BIT", 0x0001, 1},    {"SINT", 0x0002, 8},   {"INT", 0x0003, 16},
    {"DINT", 0x0004, 32},  {"USINT", 0x0005, 8},  {"BYTE", 0x0005, 8},   {"UINT", 0x0006, 16},
    {"WORD", 0x0006, 16},  {"UDINT", 0x0007, 32}, {"DWORD", 0x0007, 32}, {"REAL", 0x0008, 32},
    {"INT24", 0x0010, 24}, {"LREAL", 0x0011, 64}, {"LINT", 0x0015, 64},  {"UINT24", 0x0016, 24},
    {"ULINT", 0x001B, 64}, {"BIT1", 0x0030, 1},   {"BIT2", 0x0031, 2},   {"BIT3", 0x0032, 3},
    {"BIT4", 0x0033, 4},   {"BIT5", 0x0034, 5},   {"BIT6", 0x0035, 6},   {"BIT7", 0x0036, 7},
    {"BIT8", 0x0037, 8},   {"BITARR8", 0x002D, 8}, {"BITARR16", 0x002E, 16},
    {"BITARR32", 0x002F, 32},
};

// Strings have no fixed width and are often written with a length in the name, so they stay out of
// the table, which is matched by whole names.
constexpr std::uint16_t kVisibleString = 0x0009;
constexpr std::uint16_t kOctetString = 0x000A;
constexpr std::uint16_t kUnicodeString = 0x000B;
// These two describe whole objects rather than entries; read_dictionary gives them to records
// according to the object index.
constexpr std::uint16_t kPdoMappingType = 0x0021;
constexpr std::uint16_t kIdentityType = 0x0023;

// Tries the table by exact name, then the string families. The length in "STRING(20)" is not
// parsed: the result has 0 bits and the width must come from a BitSize. An empty result tells
// resolve_type to look among the types the device declares itself.
std::optional<BaseType> base_type(const std::string& name)
{
    for (const auto& t : kBaseTypes) {
        if (name == t.name) {
            return t;
        }
    }
    // rfind with position 0 can match only at the start, so it is a prefix test;
    // "OCTET_STRING(8)", which contains "STRING(" further on, does not match here.
    if (name.rfind("STRING(", 0) == 0 || name == "VISIBLE_STRING") {
        return BaseType{"STRING", kVisibleString, 0};
    }
    if (name.rfind("OCTET_STRING", 0) == 0) {
        return BaseType{"OCTET_STRING", kOctetString, 0};
    }
    if (name.rfind("UNICODE_STRING", 0) == 0) {
        return BaseType{"UNICODE_STRING", kUnicodeString, 0};
    }
    return std::nullopt;
}

} // namespace

// Leaves code and bits untouched when the name is unknown. A true result can still come with bits
// of 0, for the string types.
bool coe_base_type(const std::string& name, std::uint16_t& code, std::uint16_t& bits)
{
    const auto t = base_type(name);
    if (!t) {
        return false;
    }
    code = t->code;
    bits = t->bits;
    return true;
}

namespace {

// A subindex of -1 means that the SubItem had no SubIdx; read_dictionary then either expands it as
// an array or gives it the next position. flags points into the XML tree, so the tree must outlive
// this struct.
struct SubItemDef {
    int line = 0;
    int subindex = -1;
    std::string name;
    std::string type;
    std::uint16_t bits = 0;
    const XmlElement* flags = nullptr;
};

// One type declared by the device. An array has is_array set, a structure has subitems, and a type
// with neither is an alias or an enumeration that resolve_type can reduce to a base type. For an
// array, bits covers all elements together, not one of them.
struct DataTypeDef {
    int line = 0;
    std::string name;
    std::string base;
    std::uint16_t bits = 0;
    bool is_array = false;
    bool is_enum = false; // EnumInfo: an unsigned value of BitSize bits
    std::uint32_t lbound = 0;
    std::uint32_t elements = 0;
    std::vector<SubItemDef> subitems;
};

// Walks one ESI document; every method reports with the line of the element at fault.
class EsiReader : private XmlReader {
public:
    EsiReader(std::string name, std::string& error) : XmlReader(std::move(name), error) {}

    bool read(const XmlElement& root, EsiFile& out);

private:
    // The element at supplies the place for the error message and what names the value, so a
    // caller that parses an attribute passes the element that owns it.
    template <typename T>
    bool number(const XmlElement& at, const std::string& text, const char* what, T& value)
    {
        if (!parse_unsigned_as(text, value)) {
            return fail(at, std::string("bad ") + what + " \"" + text + "\"");
        }
        return true;
    }

    // An absent optional child leaves value as it was, so the caller must set the default
    // beforehand. The required flag concerns absence alone: a child that is present with bad text
    // fails in either case.
    template <typename T>
    bool child_number(const XmlElement& e, const char* key, T& value, bool required)
    {
        const XmlElement* c = e.child(key);
        if (c == nullptr) {
            if (required) {
                return fail(e, std::string("<") + e.name + "> has no <" + key + ">");
            }
            return true;
        }
        return number(*c, c->text, key, value);
    }

    // An absent attribute counts as success and keeps the caller's value, since the || stops
    // before number is called.
    template <typename T> bool attr_number(const XmlElement& e, const char* key, T& value)
    {
        const std::string* a = e.attribute(key);
        return a == nullptr || number(e, *a, key, value);
    }

    // Like attr_number, keeps the caller's value when the attribute is absent, so the default is
    // whatever value held on entry.
    bool attr_bool(const XmlElement& e, const char* key, bool& value)
    {
        const std::string* a = e.attribute(key);
        if (a != nullptr && !parse_boolean(*a, value)) {
            return fail(e, std::string("bad ") + key + " \"" + *a + "\" (1, 0, true or false)");
        }
        return true;
    }

    bool hex_bytes(const XmlElement& at, const std::string& text, std::vector<std::uint8_t>& out);
    static std::string localized_name(const XmlElement& e);

    bool read_device(const XmlElement& d, EsiDevice& dev);
    bool read_pdo(const XmlElement& e, Pdo& pdo);
    bool read_dictionary(const XmlElement& dict, std::vector<CoeObject>& objects);
    bool read_data_type(const XmlElement& e, DataTypeDef& def);
    bool access_bits(const XmlElement* flags, std::uint16_t& access);
    bool default_value(const XmlElement* info, std::uint16_t bits, std::uint16_t type,
                       std::vector<std::uint8_t>& value);
    bool resolve_type(int line, const std::string& type, std::uint16_t& code, std::uint16_t& bits);

    // Types of the device being read, by name. read_device empties the map, read_dictionary fills
    // it, and resolve_type and the object loop of read_dictionary look names up in it.
    std::map<std::string, DataTypeDef> types_;
};

// Drops the whitespace first, so the digits may be grouped or wrapped anywhere: "0C0 4 10" becomes
// "0C0410" and yields the bytes 0C, 04, 10. Empty text succeeds with an empty vector. After a bad
// pair, out still holds the bytes before it, so callers must give up on false.
bool EsiReader::hex_bytes(const XmlElement& at, const std::string& text,
                          std::vector<std::uint8_t>& out)
{
    out.clear();
    std::string digits;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            digits.push_back(c);
        }
    }
    // Without this test the last digit would pass as a byte of its own: "ABC" would give AB and
    // 0C.
    if (digits.size() % 2 != 0) {
        return fail(at, "hex data \"" + text + "\" has an odd number of digits");
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        std::uint64_t v = 0;
        // The prefix makes the two characters parse as hexadecimal. Two digits give at most 255,
        // so the narrowing below loses nothing.
        if (!parse_unsigned("0x" + digits.substr(i, 2), v)) {
            return fail(at, "bad hex data \"" + text + "\"");
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

// Prefers the name in US English (LcId 1033) wherever it stands among the Name children, then
// falls back to the first one. Without any Name the result is an empty string. have_first is kept
// apart from the text so that an empty first Name still counts as the first.
std::string EsiReader::localized_name(const XmlElement& e)
{
    std::string first;
    bool have_first = false;
    for (const XmlElement* n : e.children_named("Name")) {
        const std::string* lcid = n->attribute("LcId");
        if (lcid != nullptr && *lcid == "1033") {
            return n->text;
        }
        if (!have_first) {
            first = n->text;
            have_first = true;
        }
    }
    return first;
}

// The vendor must be read before the devices, because its Id goes into the identity of each. On
// failure out may already hold the devices read so far, so its content counts only when the result
// is true.
bool EsiReader::read(const XmlElement& root, EsiFile& out)
{
    if (root.name != "EtherCATInfo") {
        return fail(root, "root element is <" + root.name + ">, not <EtherCATInfo>");
    }
    const XmlElement* vendor = root.child("Vendor");
    if (vendor == nullptr) {
        return fail(root, "<EtherCATInfo> has no <Vendor>");
    }
    if (!child_number(*vendor, "Id", out.vendor_id, true)) {
        return false;
    }
    out.vendor_name = vendor->child_text("Name");
    const XmlElement* descriptions = root.child("Descriptions");
    const XmlElement* devices = descriptions != nullptr ? descriptions->child("Devices") : nullptr;
    if (devices == nullptr) {
        return fail(root, "<EtherCATInfo> has no <Descriptions><Devices>");
    }
    for (const XmlElement* d : devices->children_named("Device")) {
        EsiDevice dev;
        // The file states the vendor once, but a device is later used without its file, as in
        // sii_content_from_esi, and so needs its own copy.
        dev.identity.vendor_id = out.vendor_id;
        if (!read_device(*d, dev)) {
            return false;
        }
        out.devices.push_back(std::move(dev));
    }
    // Guarantees that a successful read yields at least one device.
    if (out.devices.empty()) {
        return fail(*devices, "no <Device> in <Devices>");
    }
    return true;
}

// The order of the steps matters: the dictionary comes before the PDOs that use its types, the
// SyncManagers before the PDO lengths and the mailbox that are worked out from them, and the
// mailbox before the closing check on CoE.
bool EsiReader::read_device(const XmlElement& d, EsiDevice& dev)
{
    dev.line = d.line;
    // Type names belong to the device that declares them. Leftovers of the previous device would
    // let this one use names it does not define.
    types_.clear();
    const std::string* physics = d.attribute("Physics");
    // Without the attribute the device gets two MII ports, as ports_from_physics reads "YY".
    dev.physics = physics != nullptr ? *physics : "YY";
    const XmlElement* type = d.child("Type");
    if (type == nullptr || type->text.empty()) {
        return fail(d, "<Device> has no <Type>");
    }
    dev.type = type->text;
    const std::string* pc = type->attribute("ProductCode");
    const std::string* rev = type->attribute("RevisionNo");
    if (pc == nullptr) {
        return fail(*type, "<Type> has no ProductCode");
    }
    if (!number(*type, *pc, "ProductCode", dev.identity.product_code)) {
        return false;
    }
    // The revision is optional, unlike the product code; when it is missing the identity keeps its
    // initial value.
    if (rev != nullptr && !number(*type, *rev, "RevisionNo", dev.identity.revision)) {
        return false;
    }
    dev.name = localized_name(d);
    dev.group = d.child_text("GroupType");
    if (const XmlElement* info = d.child("Info")) {
        if (const XmlElement* electrical = info->child("Electrical")) {
            if (const XmlElement* current = electrical->child("EBusCurrent")) {
                std::int64_t ma = 0;
                // Parsed in 64 bits and checked before it is narrowed: 40000 is refused here,
                // where a bare cast to 16 bits would turn it into -25536. Negative values are
                // accepted because a device may feed the E-bus instead of loading it.
                if (!parse_signed(current->text, ma) || ma < -32768 || ma > 32767) {
                    return fail(*current, "bad EBusCurrent \"" + current->text + "\" (mA)");
                }
                dev.ebus_current_ma = static_cast<std::int16_t>(ma);
            }
        }
    }
    // The dictionary first: its DataTypes name the types that PDO entries may use.
    if (const XmlElement* profile = d.child("Profile")) {
        if (const XmlElement* dict = profile->child("Dictionary")) {
            if (!read_dictionary(*dict, dev.dictionary)) {
                return false;
            }
        }
    }

    // The order of the elements is kept, and an unknown use is an error rather than skipped, which
    // would move the later FMMUs up by one.
    for (const XmlElement* f : d.children_named("Fmmu")) {
        if (f->text == "Outputs") {
            dev.fmmus.push_back(FmmuUsage::Outputs);
        } else if (f->text == "Inputs") {
            dev.fmmus.push_back(FmmuUsage::Inputs);
        } else if (f->text == "MBoxState") {
            dev.fmmus.push_back(FmmuUsage::SyncManagerStatus);
        } else {
            return fail(*f, "unknown FMMU use \"" + f->text + "\"");
        }
    }
    // The position in dev.sync_managers serves as the SyncManager number, both for the indexes
    // found further down and for the Sm attribute of a PDO. An unknown use must therefore fail;
    // skipping it would renumber the ones that follow.
    for (const XmlElement* s : d.children_named("Sm")) {
        SyncManagerDescription sm;
        if (s->text == "MBoxOut") {
            sm.type = SmType::MailboxOut;
        } else if (s->text == "MBoxIn") {
            sm.type = SmType::MailboxIn;
        } else if (s->text == "Outputs") {
            sm.type = SmType::Outputs;
        } else if (s->text == "Inputs") {
            sm.type = SmType::Inputs;
        } else {
            return fail(*s, "unknown SyncManager use \"" + s->text + "\"");
        }
        // All three attributes are optional. A length left at 0 is significant: the process data
        // SyncManagers get theirs from the PDOs later on.
        if (!attr_number(*s, "StartAddress", sm.start) ||
            !attr_number(*s, "DefaultSize", sm.length) ||
            !attr_number(*s, "ControlByte", sm.control)) {
            return false;
        }
        // Enable byte of the SII SyncManager category: bit 0 enable, bit 2 virtual, bit 3 OP only.
        const std::pair<const char*, std::uint8_t> flags[] = {
            {"Enable", 0x01}, {"Virtual", 0x04}, {"OpOnly", 0x08}};
        // Each flag may be a number or a boolean word. The number is tried first and any nonzero
        // value turns the flag on; other text goes to parse_boolean. Enable="1" with OpOnly="true"
        // gives 0x01 | 0x08 = 0x09.
        for (const auto& [key, bit] : flags) {
            const std::string* a = s->attribute(key);
            std::uint64_t n = 0;
            bool on = false;
            if (a != nullptr && parse_unsigned(*a, n)) {
                on = n != 0;
            } else if (a != nullptr && !parse_boolean(*a, on)) {
                return fail(*s, std::string("bad ") + key + " \"" + *a + "\"");
            }
            if (on) {
                sm.enable = static_cast<std::uint8_t>(sm.enable | bit);
            }
        }
        dev.sync_managers.push_back(sm);
    }
    for (const XmlElement* p : d.children_named("RxPdo")) {
        Pdo pdo;
        if (!read_pdo(*p, pdo)) {
            return false;
        }
        dev.process_data.rx_pdos.push_back(std::move(pdo));
    }
    for (const XmlElement* p : d.children_named("TxPdo")) {
        Pdo pdo;
        if (!read_pdo(*p, pdo)) {
            return false;
        }
        dev.process_data.tx_pdos.push_back(std::move(pdo));
    }
    // The -1 stands for a device without such a SyncManager. It equals no position in the loop
    // below, so no length is filled in for that direction.
    const int out_sm = sm_index_of_type(dev.sync_managers, SmType::Outputs, -1);
    const int in_sm = sm_index_of_type(dev.sync_managers, SmType::Inputs, -1);
    dev.process_data.outputs_sm = out_sm;
    dev.process_data.inputs_sm = in_sm;
    dev.process_data.sm2_length = pdo_bytes_for_sm(dev.process_data.rx_pdos, out_sm);
    dev.process_data.sm3_length = pdo_bytes_for_sm(dev.process_data.tx_pdos, in_sm);
    // A process data SyncManager without a default size takes the length of its default PDOs.
    for (std::size_t i = 0; i < dev.sync_managers.size(); ++i) {
        auto& sm = dev.sync_managers[i];
        // An explicit DefaultSize wins, since a length is replaced only when it is 0. Only the
        // SyncManagers at out_sm and in_sm are filled; another one of the same type keeps its 0.
        if (sm.length == 0 && static_cast<int>(i) == out_sm) {
            sm.length = dev.process_data.sm2_length;
        } else if (sm.length == 0 && static_cast<int>(i) == in_sm) {
            sm.length = dev.process_data.sm3_length;
        }
    }

    if (const XmlElement* mbx = d.child("Mailbox")) {
        if (!attr_bool(*mbx, "DataLinkLayer", dev.mailbox_data_link_layer)) {
            return false;
        }
        for (const auto& sm : dev.sync_managers) {
            // The directions are named from the master's side in the SyncManager and from the
            // device's side in the mailbox, so MailboxOut becomes the receive area. The test for a
            // size of 0 makes the first SyncManager with a nonzero length win; later ones of the
            // same type are ignored.
            if (sm.type == SmType::MailboxOut && dev.mailbox.rx_size == 0) {
                dev.mailbox.rx_offset = sm.start;
                dev.mailbox.rx_size = sm.length;
            } else if (sm.type == SmType::MailboxIn && dev.mailbox.tx_size == 0) {
                dev.mailbox.tx_offset = sm.start;
                dev.mailbox.tx_size = sm.length;
            }
        }
        if (!dev.mailbox.present()) {
            return fail(*mbx, "<Mailbox> without MBoxOut and MBoxIn SyncManagers of nonzero size");
        }
        if (const XmlElement* coe = mbx->child("CoE")) {
            dev.mailbox.protocols |= MBX_COE;
            std::uint8_t details = 0x01; // SDO supported
            const std::pair<const char*, std::uint8_t> bits[] = {
                {"SdoInfo", 0x02},   {"PdoAssign", 0x04},      {"PdoConfig", 0x08},
                {"PdoUpload", 0x10}, {"CompleteAccess", 0x20},
            };
            // Each attribute that is on adds its bit to the SDO bit set above: SdoInfo and
            // CompleteAccess together give 0x01 | 0x02 | 0x20 = 0x23. A missing attribute leaves
            // its bit clear.
            for (const auto& [key, bit] : bits) {
                bool on = false;
                if (!attr_bool(*coe, key, on)) {
                    return false;
                }
                if (on) {
                    details = static_cast<std::uint8_t>(details | bit);
                }
            }
            dev.mailbox.coe_details = details;
        }
        // For this protocol and the ones below, the mere presence of the element enables it; its
        // attributes are not read. Where a details or channels field exists, it gets a fixed
        // value.
        if (mbx->child("FoE") != nullptr) {
            dev.mailbox.protocols |= MBX_FOE;
            dev.foe_details = 0x01;
        }
        if (mbx->child("EoE") != nullptr) {
            dev.mailbox.protocols |= MBX_EOE;
            dev.eoe_details = 0x01;
        }
        if (mbx->child("SoE") != nullptr) {
            dev.mailbox.protocols |= MBX_SOE;
            dev.soe_channels = 1;
        }
        if (mbx->child("AoE") != nullptr) {
            dev.mailbox.protocols |= MBX_AOE;
        }
        if (mbx->child("VoE") != nullptr) {
            dev.mailbox.protocols |= MBX_VOE;
        }
    }

    // The element alone marks the device as having distributed clocks. Without an OpMode, or
    // without AssignActivate in it, the activation word keeps its default.
    if (const XmlElement* dc = d.child("Dc")) {
        dev.has_dc = true;
        if (const XmlElement* mode = dc->child("OpMode")) {
            if (!child_number(*mode, "AssignActivate", dev.dc_assign_activate, false)) {
                return false;
            }
        }
    }

    if (const XmlElement* ee = d.child("Eeprom")) {
        if (!child_number(*ee, "ByteSize", dev.eeprom_bytes, false)) {
            return false;
        }
        if (const XmlElement* cfg = ee->child("ConfigData")) {
            if (!hex_bytes(*cfg, cfg->text, dev.config_data)) {
                return false;
            }
            // Word 7 of the SII holds the checksum over these bytes, so the configuration data
            // must end before it. Shorter data is accepted.
            if (dev.config_data.size() > 14) {
                return fail(*cfg, "ConfigData longer than the 14 bytes of words 0-6");
            }
        }
        if (const XmlElement* boot = ee->child("BootStrap")) {
            std::vector<std::uint8_t> b;
            if (!hex_bytes(*boot, boot->text, b)) {
                return false;
            }
            if (b.size() != 8) {
                return fail(*boot, "BootStrap must hold 8 bytes (offsets and sizes)");
            }
            // Reads word i from byte 2 * i, in the order receive offset, receive size, send
            // offset, send size. The check for exactly 8 bytes keeps w(3), which reads bytes 6 and
            // 7, inside the vector.
            auto w = [&b](std::size_t i) { return base::load_u16(b.data() + 2 * i); };
            dev.mailbox.bootstrap_rx_offset = w(0);
            dev.mailbox.bootstrap_rx_size = w(1);
            dev.mailbox.bootstrap_tx_offset = w(2);
            dev.mailbox.bootstrap_tx_size = w(3);
        }
    }

    // A dictionary is reached over CoE, so one without the protocol is a contradiction in the
    // description. The test has to wait until here because the dictionary is read before the
    // mailbox.
    if (!dev.dictionary.empty() && (dev.mailbox.protocols & MBX_COE) == 0) {
        return fail(d, "device \"" + dev.type + "\" has an object dictionary but no CoE mailbox");
    }
    return true;
}

// Needs types_ filled for this device, since an entry may use one of the device's own types. The
// entries keep the order of the file, which is their order in the process data.
bool EsiReader::read_pdo(const XmlElement& e, Pdo& pdo)
{
    if (!child_number(e, "Index", pdo.index, true)) {
        return false;
    }
    pdo.name = localized_name(e);
    // Parsed as 8 bits but kept as int, so that -1 for a PDO assigned to no SyncManager cannot be
    // mistaken for a number from 0 to 255.
    int sm = -1;
    if (const std::string* a = e.attribute("Sm")) {
        std::uint8_t v = 0;
        if (!number(e, *a, "Sm", v)) {
            return false;
        }
        sm = v;
    }
    pdo.sm = sm;
    if (!attr_bool(e, "Fixed", pdo.fixed) || !attr_bool(e, "Mandatory", pdo.mandatory)) {
        return false;
    }
    for (const XmlElement* en : e.children_named("Entry")) {
        PdoEntry entry;
        if (!child_number(*en, "Index", entry.index, true) ||
            !child_number(*en, "SubIndex", entry.subindex, false) ||
            !child_number(*en, "BitLen", entry.bit_length, true)) {
            return false;
        }
        entry.name = localized_name(*en);
        const std::string type = en->child_text("DataType");
        // An entry may lack a type, as padding does; data_type then keeps its default. When there
        // is a type, its own width is discarded, because the required BitLen decides how much room
        // the entry takes.
        if (!type.empty()) {
            std::uint16_t bits = 0;
            if (!resolve_type(en->line, type, entry.data_type, bits)) {
                return false;
            }
        }
        pdo.entries.push_back(std::move(entry));
    }
    return true;
}

// Base and sub-item types are stored as plain names and not looked up here, because they may refer
// to a type declared further down. They are resolved when read_dictionary reaches the objects,
// with all types known.
bool EsiReader::read_data_type(const XmlElement& e, DataTypeDef& def)
{
    def.line = e.line;
    def.name = e.child_text("Name");
    def.base = e.child_text("BaseType");
    if (def.name.empty()) {
        return fail(e, "<DataType> has no <Name>");
    }
    if (!child_number(e, "BitSize", def.bits, true)) {
        return false;
    }
    def.is_enum = e.child("EnumInfo") != nullptr;
    if (const XmlElement* arr = e.child("ArrayInfo")) {
        def.is_array = true;
        if (!child_number(*arr, "LBound", def.lbound, false) ||
            !child_number(*arr, "Elements", def.elements, true)) {
            return false;
        }
        if (def.base.empty()) {
            return fail(e, "array type \"" + def.name + "\" has no <BaseType>");
        }
    }
    for (const XmlElement* s : e.children_named("SubItem")) {
        SubItemDef sub;
        sub.line = s->line;
        sub.name = s->child_text("Name");
        sub.type = s->child_text("Type");
        // Goes through an 8-bit variable before it is stored in the int, which leaves -1 free to
        // mean that no SubIdx was given.
        if (const XmlElement* idx = s->child("SubIdx")) {
            std::uint8_t v = 0;
            if (!number(*idx, idx->text, "SubIdx", v)) {
                return false;
            }
            sub.subindex = v;
        }
        if (!child_number(*s, "BitSize", sub.bits, true)) {
            return false;
        }
        // May be null; read_dictionary then applies the flags of the object instead.
        sub.flags = s->child("Flags");
        def.subitems.push_back(std::move(sub));
    }
    return true;
}

// Reduces a type name to a CoE code and a width. Built-in names come first, so a device type that
// repeats one does not change its meaning. Aliases are followed for one step only: the base of an
// alias must itself be a built-in type. Structures and arrays are refused, as they have no single
// code here.
bool EsiReader::resolve_type(int line, const std::string& type, std::uint16_t& code,
                             std::uint16_t& bits)
{
    if (const auto b = base_type(type)) {
        code = b->code;
        bits = b->bits;
        return true;
    }
    // A named type that is only another name for a base type.
    const auto it = types_.find(type);
    // The width is the alias's own BitSize, not that of the base. This matters for strings: an
    // alias of "STRING(10)" with BitSize 80 gives 80 bits, where the base type alone would give 0.
    if (it != types_.end() && it->second.subitems.empty() && !it->second.is_array) {
        if (const auto b = base_type(it->second.base.empty() ? type : it->second.base)) {
            code = b->code;
            bits = it->second.bits;
            return true;
        }
        // An enumeration without a base type is an unsigned value of its size.
        const std::uint16_t size = it->second.bits;
        if (it->second.is_enum && it->second.base.empty() && size >= 1 &&
            (size <= 8 || size == 16 || size == 32)) {
            // Sizes below 8 use the codes BIT1 to BIT7, so 3 bits give 0x0030 + 3 - 1 = 0x0032.
            // Sizes 8, 16 and 32 become USINT, UINT and UDINT; others, such as 12, were ruled out
            // by the condition and end in the error below.
            code = size < 8     ? static_cast<std::uint16_t>(0x0030 + size - 1)
                   : size == 8  ? std::uint16_t{0x0005}
                   : size == 16 ? std::uint16_t{0x0006}
                                : std::uint16_t{0x0007};
            bits = size;
            return true;
        }
    }
    return fail(line, "unknown data type \"" + type + "\"");
}

// Builds the access word: bits 0 to 2 allow reading in PreOP, SafeOP and OP, bits 3 to 5 allow
// writing in the same states, and the mapping, backup and setting flags are added on top. Without
// Flags, or without an Access element in them, the entry is readable in all states and not
// writable.
bool EsiReader::access_bits(const XmlElement* flags, std::uint16_t& access)
{
    access = COE_READ_ALL;
    if (flags == nullptr) {
        return true;
    }
    // Restrictions name states joined by '_' ("PreOP_SafeOP", "OP"); real files write "PreOP",
    // "SafeOP" and "OP", others "PreOp"/"SafeOp"/"Op": the case does not matter.
    auto states = [this, flags](const std::string& text, std::uint16_t& mask) {
        mask = 0;
        std::string word;
        // Runs one step past the end and supplies a '_' there, so the last word is closed by the
        // same code as the others. "PreOP_SafeOP" gives 1 | 2 = 3. Empty words from repeated
        // separators are skipped, and an empty text leaves the mask at 0, which removes the access
        // altogether.
        for (std::size_t i = 0; i <= text.size(); ++i) {
            const char c = i < text.size() ? text[i] : '_';
            if (c != '_' && c != ' ' && c != ',') {
                word.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
                continue;
            }
            if (word == "preop") {
                mask |= 1;
            } else if (word == "safeop") {
                mask |= 2;
            } else if (word == "op") {
                mask |= 4;
            } else if (!word.empty()) {
                return fail(*flags, "unknown state \"" + word + "\" in access restrictions \"" +
                                        text + "\" (PreOP, SafeOP, OP joined by _)");
            }
            word.clear();
        }
        return true;
    };
    if (const XmlElement* a = flags->child("Access")) {
        std::uint16_t read = 0;
        std::uint16_t write = 0;
        if (a->text == "ro") {
            read = 7;
        } else if (a->text == "rw") {
            read = 7;
            write = 7;
        } else if (a->text == "wo") {
            write = 7;
        } else {
            return fail(*a, "unknown access \"" + a->text + "\" (ro, rw or wo)");
        }
        if (const std::string* r = a->attribute("ReadRestrictions")) {
            std::uint16_t mask = 0;
            if (!states(*r, mask)) {
                return false;
            }
            // The mask can only take states away. The same holds for writing below:
            // WriteRestrictions on an "ro" entry do not make it writable.
            read = static_cast<std::uint16_t>(read & mask);
        }
        if (const std::string* w = a->attribute("WriteRestrictions")) {
            std::uint16_t mask = 0;
            if (!states(*w, mask)) {
                return false;
            }
            write = static_cast<std::uint16_t>(write & mask);
        }
        // Replaces the default set at the top. For "rw" with WriteRestrictions "PreOP", read is 7
        // and write is 1, which gives 7 | 8 = 0x0F.
        access = static_cast<std::uint16_t>(read | (write << 3));
    }
    // The letters are looked for separately, so "RT" and "TR" both make the entry mappable in
    // either direction.
    const std::string mapping = flags->child_text("PdoMapping");
    if (mapping.find('R') != std::string::npos || mapping.find('r') != std::string::npos) {
        access |= COE_RXPDO_MAPPABLE;
    }
    if (mapping.find('T') != std::string::npos || mapping.find('t') != std::string::npos) {
        access |= COE_TXPDO_MAPPABLE;
    }
    if (flags->child_text("Backup") == "1") {
        access |= COE_BACKUP;
    }
    if (flags->child_text("Setting") == "1") {
        access |= COE_SETTINGS;
    }
    return true;
}

// On success value holds exactly as many bytes as the entry needs, zero where nothing was given.
// If several kinds of default are present, DefaultData comes before DefaultValue, and that before
// DefaultString; the others are not looked at.
bool EsiReader::default_value(const XmlElement* info, std::uint16_t bits, std::uint16_t type,
                              std::vector<std::uint8_t>& value)
{
    // Rounds up to whole bytes: 12 bits need (12 + 7) / 8 = 2, a single bit needs 1.
    const std::size_t size = (static_cast<std::size_t>(bits) + 7) / 8;
    value.assign(size, 0);
    if (info == nullptr) {
        return true;
    }
    if (const XmlElement* data = info->child("DefaultData")) {
        std::vector<std::uint8_t> bytes;
        if (!hex_bytes(*data, data->text, bytes)) {
            return false;
        }
        if (bytes.size() > size) {
            return fail(*data, "DefaultData of " + std::to_string(bytes.size()) +
                                   " bytes is longer than the entry (" + std::to_string(bits) +
                                   " bits)");
        }
        // Shorter data fills the first bytes and leaves the zeros after them. The length check
        // above keeps the copy inside value.
        std::copy(bytes.begin(), bytes.end(), value.begin());
    } else if (const XmlElement* v = info->child("DefaultValue")) {
        std::int64_t n = 0;
        // Signed parsing comes first to accept negative numbers; the unsigned attempt takes over
        // for values above the signed 64-bit range. The casts keep the bit pattern, so -2 in a
        // 16-bit entry is stored as FE FF.
        if (!parse_signed(v->text, n)) {
            std::uint64_t u = 0;
            if (!parse_unsigned(v->text, u)) {
                return fail(*v, "bad DefaultValue \"" + v->text + "\"");
            }
            n = static_cast<std::int64_t>(u);
        }
        base::store_le_bytes(value.data(), static_cast<std::uint64_t>(n), size);
    } else if (const XmlElement* s = info->child("DefaultString")) {
        // The test uses the resolved code, so an alias of a string type is accepted as well as the
        // type itself.
        if (type != kVisibleString) {
            return fail(*s, "DefaultString for an entry that is not a STRING");
        }
        if (s->text.size() > size) {
            return fail(*s, "DefaultString longer than the entry");
        }
        std::copy(s->text.begin(), s->text.end(), value.begin());
    }
    return true;
}

// Works in two passes, first the types and then the objects, so an object can use any type
// whatever the order of declaration. Each object becomes a single variable, an array or a record,
// and the finished list is sorted by index without duplicates. A dictionary without Objects is
// valid and still leaves its types for the PDOs.
bool EsiReader::read_dictionary(const XmlElement& dict, std::vector<CoeObject>& objects)
{
    if (const XmlElement* types = dict.child("DataTypes")) {
        for (const XmlElement* t : types->children_named("DataType")) {
            DataTypeDef def;
            if (!read_data_type(*t, def)) {
                return false;
            }
            // std::move is only a cast, so def.name is still intact when it serves as the key. A
            // later declaration replaces an earlier one of the same name.
            types_[def.name] = std::move(def);
        }
    }
    const XmlElement* objs = dict.child("Objects");
    if (objs == nullptr) {
        return true;
    }
    for (const XmlElement* o : objs->children_named("Object")) {
        CoeObject obj;
        if (!child_number(*o, "Index", obj.index, true)) {
            return false;
        }
        obj.name = localized_name(*o);
        const std::string type = o->child_text("Type");
        if (type.empty()) {
            return fail(*o, "object " + hex(obj.index, 4) + " has no <Type>");
        }
        std::uint16_t bits = 0;
        if (!child_number(*o, "BitSize", bits, true)) {
            return false;
        }
        const XmlElement* info = o->child("Info");
        std::uint16_t object_access = 0;
        if (!access_bits(o->child("Flags"), object_access)) {
            return false;
        }
        const auto it = types_.find(type);
        // Built-in types, aliases and enumerations give one entry at subindex 0. A name found
        // nowhere also takes this branch, where resolve_type reports it.
        if (it == types_.end() || (it->second.subitems.empty() && !it->second.is_array)) {
            CoeEntry e;
            std::uint16_t type_bits = 0;
            if (!resolve_type(o->line, type, e.data_type, type_bits)) {
                return false;
            }
            e.subindex = 0;
            // The object's own BitSize counts, not type_bits, which is 0 for a string type.
            e.bit_length = bits;
            e.access = object_access;
            e.name = obj.name;
            if (!default_value(info, bits, e.data_type, e.default_value)) {
                return false;
            }
            obj.object_code = CoeObjectCode::Var;
            // Must be copied before e is moved into the entries on the next line.
            obj.data_type = e.data_type;
            obj.entries.push_back(std::move(e));
            objects.push_back(std::move(obj));
            continue;
        }
        // The reference into types_ stays valid because the map is not changed while the objects
        // are read.
        const DataTypeDef& def = it->second;
        const XmlElement* object_flags = o->child("Flags");
        std::vector<CoeEntry> entries;
        bool is_array = false;
        // The elements of an ARRAY: one sub-index each, from the array's lower bound (at least 1).
        auto expand = [&](const DataTypeDef& arr, const XmlElement* flags, int line) {
            // Holds what the elements share: type, width and access. The loop below then sets the
            // subindex and name of each copy.
            CoeEntry proto;
            std::uint16_t base_bits = 0;
            if (!resolve_type(line, arr.base, proto.data_type, base_bits)) {
                return false;
            }
            // The array's BitSize covers the whole array, so 128 bits with 8 elements give 16 bits
            // each. The test avoids a division by zero for an array without elements, for which
            // the loop adds nothing.
            proto.bit_length =
                arr.elements != 0 ? static_cast<std::uint16_t>(arr.bits / arr.elements) : base_bits;
            if (!access_bits(flags, proto.access)) {
                return false;
            }
            // Subindex 0 is reserved for the count, so a lower bound of 0 is raised to 1: LBound 0
            // with 4 elements fills subindexes 1 to 4.
            const std::uint32_t first = std::max<std::uint32_t>(arr.lbound, 1);
            for (std::uint32_t k = 0; k < arr.elements; ++k) {
                // Checked before the cast to 8 bits, which would turn 256 into 0. It also ends the
                // loop early for an absurdly large element count.
                if (first + k > 255) {
                    return fail(line, "array \"" + arr.name + "\" runs past subindex 255");
                }
                CoeEntry e = proto;
                e.subindex = static_cast<std::uint8_t>(first + k);
                char nm[32];
                // The name is also a key: SubItems of the object's Info are matched against it
                // below, so a change of format would break matches such as "SubIndex 001".
                std::snprintf(nm, sizeof nm, "SubIndex %03u", static_cast<unsigned>(first + k));
                e.name = nm;
                entries.push_back(std::move(e));
            }
            return true;
        };
        if (def.is_array) {
            // An object typed by an ARRAY type itself: subindex 0 counts the elements.
            is_array = true;
            CoeEntry count;
            count.data_type = 0x0005;
            count.bit_length = 8;
            count.access = COE_READ_ALL;
            count.name = "SubIndex 000";
            // Strictly this is the highest subindex: 4 elements from bound 0 or 1 give 4, and 4
            // elements from bound 3 give 6. The limit of 255 keeps the cast from wrapping; expand
            // refuses an array that runs past it.
            count.default_value = {static_cast<std::uint8_t>(std::min<std::uint32_t>(
                def.elements + std::max<std::uint32_t>(def.lbound, 1) - 1, 255))};
            entries.push_back(std::move(count));
            if (!expand(def, object_flags, o->line)) {
                return false;
            }
        }
        for (const auto& sub : def.subitems) {
            const auto at = types_.find(sub.type);
            // The sub-item's own flags replace those of the object as a whole; the two are not
            // merged.
            const XmlElement* flags = sub.flags != nullptr ? sub.flags : object_flags;
            const bool array_typed = at != types_.end() && at->second.is_array;
            // Only the sub-item that stands for the elements (no SubIdx of its own) expands;
            // a sub-item with a SubIdx is one entry holding the whole array.
            if (array_typed && sub.subindex < 0) {
                is_array = true;
                if (!expand(at->second, flags, sub.line)) {
                    return false;
                }
                continue;
            }
            CoeEntry e;
            std::uint16_t type_bits = 0;
            if (array_typed) {
                // Here type_bits is the width of one element, while bit_length below takes the
                // sub-item's full size. Six bytes with BitSize 48 therefore become one octet
                // string entry of 48 bits.
                if (!resolve_type(sub.line, at->second.base, e.data_type, type_bits)) {
                    return false;
                }
                if (type_bits == 8) {
                    e.data_type = kOctetString; // an array of bytes travels as an octet string
                }
            } else if (!resolve_type(sub.line, sub.type, e.data_type, type_bits)) {
                return false;
            }
            // Without a SubIdx the entry takes the next free position, so the third one gets
            // subindex 2. A clash with an explicit SubIdx shows up in the duplicate check after
            // sorting.
            e.subindex = static_cast<std::uint8_t>(
                sub.subindex >= 0 ? sub.subindex : static_cast<int>(entries.size()));
            e.bit_length = sub.bits;
            e.name = sub.name;
            if (!access_bits(flags, e.access)) {
                return false;
            }
            entries.push_back(std::move(e));
        }
        // Defaults (and names) come from the object's Info. A SubItem belongs to the entry of
        // its Name, so one left out does not shift the later ones; a SubItem whose Name matches
        // no entry (or that has none) stands at its position.
        std::vector<const XmlElement*> infos;
        if (info != nullptr) {
            infos = info->children_named("SubItem");
        }
        // chosen holds the SubItem for each entry and used marks the SubItems already placed.
        // Names are matched in a full pass before positions are used, or an unnamed SubItem could
        // occupy an entry that a later one claims by name.
        std::vector<const XmlElement*> chosen(entries.size(), nullptr);
        std::vector<bool> used(infos.size(), false);
        for (std::size_t j = 0; j < infos.size(); ++j) {
            const std::string name = infos[j]->child_text("Name");
            // Entries already served are passed over, so two entries of the same name take two
            // SubItems in file order. The test for an empty name keeps the loop from running at
            // all.
            for (std::size_t k = 0; k < entries.size() && !name.empty(); ++k) {
                if (chosen[k] == nullptr && entries[k].name == name) {
                    chosen[k] = infos[j];
                    used[j] = true;
                    break;
                }
            }
        }
        for (std::size_t j = 0; j < infos.size(); ++j) {
            if (used[j]) {
                continue;
            }
            // The position refers to the order in which the type lists its entries, so this has to
            // happen before they are sorted. A position that is out of range or already taken is
            // an error, as the default would otherwise be lost or overwrite another.
            if (j >= entries.size() || chosen[j] != nullptr) {
                return fail(*infos[j], "<SubItem> \"" + infos[j]->child_text("Name") +
                                           "\" of the Info has no entry of type \"" + def.name +
                                           "\" left");
            }
            chosen[j] = infos[j];
            // Lets the object give its entries better names than the type does, for instance
            // instead of the generated "SubIndex 001" of an array element.
            if (!infos[j]->child_text("Name").empty()) {
                entries[j].name = infos[j]->child_text("Name");
            }
        }
        for (std::size_t k = 0; k < entries.size(); ++k) {
            // The defaults sit in an Info element inside the SubItem. Without one, default_value
            // receives null and fills the entry with zeros, so that its value has the right size.
            const XmlElement* values = chosen[k] != nullptr ? chosen[k]->child("Info") : nullptr;
            if (values == nullptr && !entries[k].default_value.empty()) {
                continue; // keeps the element count of an array typed object
            }
            // ESI bit sizes are 16 bits wide.
            if (!default_value(values, static_cast<std::uint16_t>(entries[k].bit_length),
                               entries[k].data_type, entries[k].default_value)) {
                return false;
            }
        }
        // Sorting brings equal subindexes next to each other, so comparing neighbours is enough to
        // find a duplicate.
        std::sort(entries.begin(), entries.end(),
                  [](const CoeEntry& a, const CoeEntry& b) { return a.subindex < b.subindex; });
        for (std::size_t k = 1; k < entries.size(); ++k) {
            if (entries[k].subindex == entries[k - 1].subindex) {
                return fail(*o, "object has subindex " + std::to_string(entries[k].subindex) +
                                    " twice");
            }
        }
        obj.entries = std::move(entries);
        if (is_array) {
            obj.object_code = CoeObjectCode::Array;
            // Entry 0 is normally the count, so the array takes the type of its first element, or
            // 0 if there is none.
            obj.data_type = obj.entries.size() > 1 ? obj.entries[1].data_type : 0;
        } else {
            obj.object_code = CoeObjectCode::Record;
            if (obj.index == 0x1018) {
                obj.data_type = kIdentityType;
            } else if (obj.index >= 0x1600 && obj.index <= 0x1BFF) {
                obj.data_type = kPdoMappingType;
            }
        }
        objects.push_back(std::move(obj));
    }
    // As with the entries, sorting makes the comparison of neighbours below sufficient, and it
    // leaves the dictionary in ascending order of index.
    std::sort(objects.begin(), objects.end(),
              [](const CoeObject& a, const CoeObject& b) { return a.index < b.index; });
    for (std::size_t k = 1; k < objects.size(); ++k) {
        if (objects[k].index == objects[k - 1].index) {
            return fail(dict, "object " + hex(objects[k].index, 4) + " defined twice");
        }
    }
    return true;
}

} // namespace

// out is reset only once the XML has parsed, so malformed XML leaves it alone, while a later fault
// leaves it partly filled. root is declared before the reader and outlives it, which the flags
// pointers in its type table rely on.
bool parse_esi_text(const std::string& text, const std::string& name, EsiFile& out,
                    std::string& error)
{
    XmlElement root;
    if (!parse_xml(text, name, root, error)) {
        return false;
    }
    out = EsiFile{};
    out.path = name;
    EsiReader reader(name, error);
    return reader.read(root, out);
}

// The path doubles as the name used for error messages and ends up in out.path, which
// find_esi_device quotes.
bool load_esi_file(const std::string& path, EsiFile& out, std::string& error)
{
    std::string text;
    if (!read_file(path, text, error)) {
        return false;
    }
    return parse_esi_text(text, path, out, error);
}

// Searches by type if one is given and by product code otherwise; the product code is ignored when
// type is not empty. Exactly one device must match, or the result is null with error set. The
// pointer refers into file.devices, so it is valid only while file lives and that vector is
// unchanged.
const EsiDevice* find_esi_device(const EsiFile& file, const std::string& type,
                                 std::uint32_t product_code, std::uint32_t revision,
                                 bool match_revision, std::string& error)
{
    // Collects the matches instead of stopping at the first, so that an ambiguous request is
    // reported rather than answered by file order.
    std::vector<const EsiDevice*> found;
    for (const auto& d : file.devices) {
        if (!type.empty() && d.type != type) {
            continue;
        }
        if (type.empty() && d.identity.product_code != product_code) {
            continue;
        }
        if (match_revision && d.identity.revision != revision) {
            continue;
        }
        found.push_back(&d);
    }
    // The lambda is called on the spot, and only when there is no type to quote, to format the
    // product code with eight hex digits.
    const std::string what = !type.empty() ? "device \"" + type + "\"" : [&] {
        char buf[64];
        std::snprintf(buf, sizeof buf, "product code 0x%08X", static_cast<unsigned>(product_code));
        return std::string(buf);
    }();
    if (found.empty()) {
        error = what + (match_revision ? " with that revision" : "") + " not found in " + file.path;
        return nullptr;
    }
    // A file may describe the same type in several revisions, so the message asks for the one
    // value that can tell them apart.
    if (found.size() > 1) {
        error = what + " is described " + std::to_string(found.size()) + " times in " + file.path +
                "; name the Revision";
        return nullptr;
    }
    return found.front();
}

// Each letter stands for one port, starting with port 0. A string shorter than four letters leaves
// the remaining ports at the zero value set by the braces, and letters after the fourth are
// ignored. "YK" gives an MII port followed by an E-bus port.
std::array<PortPhysical, 4> ports_from_physics(const std::string& physics)
{
    std::array<PortPhysical, 4> ports{};
    for (std::size_t p = 0; p < 4 && p < physics.size(); ++p) {
        switch (physics[p]) {
        case 'Y':
        case 'H':
        case 'F':
            ports[p] = PortPhysical::Mii;
            break;
        case 'K':
            ports[p] = PortPhysical::EBus;
            break;
        default:
            ports[p] = PortPhysical::NotImplemented;
            break;
        }
    }
    return ports;
}

// Copies and rearranges what read_device has gathered, without checking it again. It does not need
// the EsiFile, since the vendor is part of the device's identity.
SiiContent sii_content_from_esi(const EsiDevice& device)
{
    SiiContent c;
    // Bounded by both sizes, so short configuration data leaves the remaining bytes at their
    // defaults and long data cannot run past the array.
    for (std::size_t i = 0; i < device.config_data.size() && i < c.config.size(); ++i) {
        c.config[i] = device.config_data[i];
    }
    c.identity = device.identity;
    c.mailbox = device.mailbox;
    c.foe_details = device.foe_details;
    c.eoe_details = device.eoe_details;
    c.soe_channels = device.soe_channels;
    if (device.mailbox_data_link_layer) {
        c.general_flags |= 0x04; // MBoxDataLinkLayer
    }
    c.ports = ports_from_physics(device.physics);
    // The text of the Type element serves as the order string, while the readable name goes into
    // its own field.
    c.order = device.type;
    c.name = device.name;
    c.group = device.group;
    c.sync_managers = device.sync_managers;
    c.fmmus = device.fmmus;
    c.process_data = device.process_data;
    c.eeprom_bytes = device.eeprom_bytes;
    c.current_on_ebus_ma = device.ebus_current_ma;
    return c;
}

} // namespace tarn::sim
