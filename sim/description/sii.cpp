/*
 * Converts between a SiiContent and the flat byte image of a device EEPROM. build_sii writes the
 * 128-byte fixed part with its checksum, then appends the categories, an end marker and 0xFF fill;
 * parse_sii walks the same layout back. Names sit in one strings category and are referenced
 * elsewhere by a one-byte index, so the builder collects all strings before it writes a category,
 * and the parser decodes strings before the rest. Both return false and set error on failure. The
 * checksum covers the configuration bytes and has to be refreshed after they change.
 */
#include "sim/description/sii.h"

#include "base/byteorder.h"
#include "base/sii.h"

#include <cstdio>
#include <map>

namespace tarn::sim {

namespace {

// Strings of the strings category, numbered from 1; index 0 means "no string".
class StringTable {
public:
    // Returns the index to store in a category. Repeated text gets the index it already has, and
    // an empty string takes no slot, so the limit of 255 counts distinct non-empty strings.
    std::uint8_t add(const std::string& s)
    {
        if (s.empty()) {
            return 0;
        }
        const auto it = index_.find(s);
        if (it != index_.end()) {
            return it->second;
        }
        // Pushing before taking the size makes the numbering start at 1: the first string added
        // gets index 1.
        strings_.push_back(s);
        const auto n = strings_.size();
        // Overflow is reported by build_sii; the index wraps harmlessly until then.
        const auto idx = static_cast<std::uint8_t>(n & 0xFF);
        index_.emplace(s, idx);
        return idx;
    }
    const std::vector<std::string>& strings() const { return strings_; }

private:
    std::vector<std::string> strings_;
    std::map<std::string, std::uint8_t> index_;
};

void put8(std::vector<std::uint8_t>& b, std::uint8_t v)
{
    b.push_back(v);
}
// Goes through store_u16 so that the byte order matches what load_u16 expects in the parser:
// 0x1234 becomes 34 12.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v)
{
    std::uint8_t bytes[2];
    base::store_u16(bytes, v);
    b.insert(b.end(), bytes, bytes + 2);
}

std::string hex16(std::uint16_t v)
{
    // The longest result is "0x" plus four digits and the terminator, 7 bytes, because the
    // argument has 16 bits.
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v));
    return buf;
}

std::uint8_t physical_nibble(PortPhysical p)
{
    switch (p) {
    case PortPhysical::Mii:
        return 0x1;
    case PortPhysical::EBus:
        return 0x3;
    default:
        return 0x0;
    }
}

// Not an exact inverse of physical_nibble: 0x4 and 0x1 both become Mii, so an image read with 0x4
// and built again carries 0x1.
PortPhysical physical_from_nibble(unsigned n)
{
    switch (n) {
    case 0x1:
    case 0x4: // fast hot connect is an MII port
        return PortPhysical::Mii;
    case 0x3:
        return PortPhysical::EBus;
    default:
        return PortPhysical::NotImplemented;
    }
}

// Writes a category as a type word, a length word and the data. The data is taken by value because
// it may have to be padded here.
void append_category(std::vector<std::uint8_t>& out, std::uint16_t type,
                     std::vector<std::uint8_t> data)
{
    // The length field counts words, so padding has to come before it is computed: 3 FMMU bytes
    // become 4 and the length is 2. Readers see the pad byte as data and must tolerate it.
    if (data.size() % 2 != 0) {
        data.push_back(0);
    }
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(data.size() / 2));
    out.insert(out.end(), data.begin(), data.end());
}

// Encodes one PDO as an 8-byte header followed by 8 bytes per entry; a PDO with two entries takes
// 24 bytes. It also registers the PDO and entry names in strings, so it has to run before the
// strings category is written.
std::vector<std::uint8_t> pdo_category(const Pdo& pdo, StringTable& strings)
{
    std::vector<std::uint8_t> d;
    put16(d, pdo.index);
    put8(d, static_cast<std::uint8_t>(pdo.entries.size()));
    put8(d, pdo.sm >= 0 ? static_cast<std::uint8_t>(pdo.sm) : SII_PDO_NO_SM);
    put8(d, 0); // Synchronization
    put8(d, strings.add(pdo.name));
    std::uint16_t flags = 0;
    if (pdo.mandatory) {
        flags |= SII_PDO_MANDATORY;
    }
    // The default flag is derived from the SyncManager assignment. The parser does not read it
    // back, since the SyncManager byte already tells whether the PDO is assigned.
    if (pdo.sm >= 0) {
        flags |= SII_PDO_DEFAULT;
    }
    if (pdo.fixed) {
        flags |= SII_PDO_FIXED_CONTENT;
    }
    put16(d, flags);
    for (const auto& e : pdo.entries) {
        put16(d, e.index);
        put8(d, e.subindex);
        put8(d, strings.add(e.name));
        // The field is one byte wide, so only the low byte of the data type survives a round trip.
        put8(d, static_cast<std::uint8_t>(e.data_type & 0xFF));
        put8(d, e.bit_length);
        put16(d, 0); // Flags
    }
    return d;
}

// Decodes what pdo_category wrote and appends the PDO to pdos only when the whole category is
// valid. Bytes after the last counted entry are ignored.
bool parse_pdo_category(const std::vector<std::uint8_t>& d, const std::vector<std::string>& strings,
                        std::vector<Pdo>& pdos, std::string& error)
{
    // Indexes are 1-based. Index 0 and an index beyond the table both give an empty name, so a
    // dangling reference does not fail the parse.
    auto str = [&strings](std::uint8_t idx) {
        return idx != 0 && idx <= strings.size() ? strings[idx - 1] : std::string();
    };
    if (d.size() < 8) {
        error = "PDO category shorter than its header";
        return false;
    }
    Pdo pdo;
    pdo.index = base::load_u16(d.data());
    const std::size_t n = d[2];
    // The unassigned marker 0xFF turns into -1, the form that pdo_category and pdo_bytes_for_sm
    // recognise as no SyncManager.
    pdo.sm = d[3] == SII_PDO_NO_SM ? -1 : d[3];
    pdo.name = str(d[5]);
    const std::uint16_t flags = base::load_u16(d.data() + 6);
    pdo.mandatory = (flags & SII_PDO_MANDATORY) != 0;
    pdo.fixed = (flags & SII_PDO_FIXED_CONTENT) != 0;
    // This check has to precede the loop, which indexes without further bounds checks. With n = 2
    // the data needs 8 + 16 = 24 bytes.
    if (d.size() < 8 + 8 * n) {
        error = "PDO category " + hex16(pdo.index) + " shorter than its entries";
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = 8 + 8 * i;
        PdoEntry e;
        e.index = base::load_u16(d.data() + at);
        e.subindex = d[at + 2];
        e.name = str(d[at + 3]);
        e.data_type = d[at + 4];
        e.bit_length = d[at + 5];
        pdo.entries.push_back(e);
    }
    pdos.push_back(std::move(pdo));
    return true;
}

} // namespace

std::uint8_t sii_crc8(const std::uint8_t* data, std::size_t size)
{
    // The base:: qualifier matters: an unqualified call would find this function again and
    // recurse.
    return base::sii_crc8(data, size);
}

// Reads a 16-bit word by word address, not byte offset. A word that does not lie wholly inside the
// image reads as 0, so callers that must tell this from a stored zero have to check the size
// themselves.
std::uint16_t sii_word(const std::vector<std::uint8_t>& image, std::size_t word)
{
    return 2 * word + 1 < image.size() ? base::load_u16(image.data() + 2 * word) : 0;
}

// A write outside the image is silently dropped. The checksum is not touched, so a change to words
// 0-6 needs sii_update_checksum afterwards.
void sii_set_word(std::vector<std::uint8_t>& image, std::size_t word, std::uint16_t value)
{
    if (2 * word + 1 < image.size()) {
        base::store_u16(image.data() + 2 * word, value);
    }
}

void sii_update_checksum(std::vector<std::uint8_t>& image)
{
    // 16 bytes are needed for the 14 covered bytes plus the checksum word behind them. The 8-bit
    // CRC is widened to a word, which leaves the high byte zero. Shorter images stay unchanged.
    if (image.size() >= 16) {
        sii_set_word(image, SII_CHECKSUM, sii_crc8(image.data(), 14));
    }
}

// Bits are added up over all matching PDOs and rounded up once at the end, so two PDOs of 4 bits
// each take 1 byte, not 2.
std::uint16_t pdo_bytes_for_sm(const std::vector<Pdo>& pdos, int sm)
{
    // Unassigned PDOs carry sm = -1. Without this exit, a lookup that found no SyncManager and
    // passed -1 would count exactly those PDOs.
    if (sm < 0) {
        return 0;
    }
    std::uint32_t bits = 0;
    for (const auto& pdo : pdos) {
        if (pdo.sm == sm) {
            for (const auto& e : pdo.entries) {
                bits += e.bit_length;
            }
        }
    }
    return static_cast<std::uint16_t>((bits + 7) / 8);
}

// The position in the list is the SyncManager number that Pdo::sm refers to, so the order of sms
// matters.
int sm_index_of_type(const std::vector<SyncManagerDescription>& sms, SmType type, int fallback)
{
    for (std::size_t i = 0; i < sms.size(); ++i) {
        if (sms[i].type == type) {
            return static_cast<int>(i);
        }
    }
    return fallback;
}

// Assembles everything in a local buffer and moves it to image only at the end, so a failed build
// leaves image as it was.
bool build_sii(const SiiContent& c, std::vector<std::uint8_t>& image, std::string& error)
{
    // A power of two has a single bit set, so ANDing it with itself minus one gives 0: 1024 & 1023
    // is 0, but 1000 & 999 is 992. The lower bound also keeps the size field from underflowing, as
    // 128 bytes are 1 KiBit and are stored as 0.
    if (c.eeprom_bytes < 128 || c.eeprom_bytes > 0x20000 ||
        (c.eeprom_bytes & (c.eeprom_bytes - 1)) != 0) {
        error = "EEPROM size " + std::to_string(c.eeprom_bytes) +
                " is not a power of two between 128 and 131072 bytes";
        return false;
    }
    std::vector<std::uint8_t> out(2 * SII_FIRST_CATEGORY, 0);
    for (std::size_t i = 0; i < c.config.size(); ++i) {
        out[i] = c.config[i];
    }
    auto set32 = [&out](std::size_t word, std::uint32_t v) {
        base::store_u32(out.data() + 2 * word, v); // within the fixed part
    };
    set32(SII_VENDOR_ID, c.identity.vendor_id);
    set32(SII_PRODUCT_CODE, c.identity.product_code);
    set32(SII_REVISION, c.identity.revision);
    set32(SII_SERIAL, c.identity.serial);
    const MailboxDescription& m = c.mailbox;
    sii_set_word(out, SII_BOOT_RX_MBX_OFFSET, m.bootstrap_rx_offset);
    sii_set_word(out, SII_BOOT_RX_MBX_SIZE, m.bootstrap_rx_size);
    sii_set_word(out, SII_BOOT_TX_MBX_OFFSET, m.bootstrap_tx_offset);
    sii_set_word(out, SII_BOOT_TX_MBX_SIZE, m.bootstrap_tx_size);
    sii_set_word(out, SII_STD_RX_MBX_OFFSET, m.rx_offset);
    sii_set_word(out, SII_STD_RX_MBX_SIZE, m.rx_size);
    sii_set_word(out, SII_STD_TX_MBX_OFFSET, m.tx_offset);
    sii_set_word(out, SII_STD_TX_MBX_SIZE, m.tx_size);
    sii_set_word(out, SII_MBX_PROTOCOL, m.protocols);
    // Size: EEPROM size in KiBit minus one.
    sii_set_word(out, SII_EEPROM_SIZE, static_cast<std::uint16_t>(c.eeprom_bytes * 8 / 1024 - 1));
    sii_set_word(out, SII_VERSION, 1);
    // Has to follow the copy of the config bytes, which are its input. The identity and mailbox
    // words lie outside the covered range.
    sii_update_checksum(out);

    // Indexes follow the order of the add calls: order, name and group first, then each TxPDO with
    // its entries, then the RxPDOs. Encoding the PDOs now, though they are appended last,
    // completes the table before it is written out.
    StringTable strings;
    const std::uint8_t order_idx = strings.add(c.order);
    const std::uint8_t name_idx = strings.add(c.name);
    const std::uint8_t group_idx = strings.add(c.group);
    std::vector<std::vector<std::uint8_t>> txpdos;
    std::vector<std::vector<std::uint8_t>> rxpdos;
    for (const auto& pdo : c.process_data.tx_pdos) {
        txpdos.push_back(pdo_category(pdo, strings));
    }
    for (const auto& pdo : c.process_data.rx_pdos) {
        rxpdos.push_back(pdo_category(pdo, strings));
    }
    // Up to this limit no index has wrapped, so those already stored in the encoded PDOs are valid
    // and the count fits in its byte.
    if (strings.strings().size() > 255) {
        error = "more than 255 strings for the SII strings category";
        return false;
    }
    std::vector<std::uint8_t> cat;
    // The category holds a count byte, then each string as a length byte and its characters
    // without a terminator.
    put8(cat, static_cast<std::uint8_t>(strings.strings().size()));
    for (const auto& s : strings.strings()) {
        if (s.size() > 255) {
            error = "string \"" + s.substr(0, 32) + "...\" longer than 255 bytes";
            return false;
        }
        put8(cat, static_cast<std::uint8_t>(s.size()));
        cat.insert(cat.end(), s.begin(), s.end());
    }
    append_category(out, SII_CAT_STRINGS, std::move(cat));

    // cat was moved from; clear() gives it a known empty state before it is reused.
    cat.clear();
    put8(cat, group_idx);
    put8(cat, 0); // ImgIdx
    put8(cat, order_idx);
    put8(cat, name_idx);
    put8(cat, 0); // reserved
    put8(cat, m.coe_details);
    put8(cat, c.foe_details);
    put8(cat, c.eoe_details);
    put8(cat, c.soe_channels);
    put8(cat, c.ds402_channels);
    put8(cat, 0); // SysmanClass
    put8(cat, c.general_flags);
    // A negative current keeps its two's complement bits here, and the parser casts them back to a
    // signed value.
    put16(cat, static_cast<std::uint16_t>(c.current_on_ebus_ma));
    put8(cat, group_idx); // GroupIdx, repeated for compatibility
    put8(cat, 0);
    std::uint16_t physical = 0;
    for (std::size_t p = 0; p < 4; ++p) {
        // Port 0 takes the lowest nibble. Mii, Mii, NotImplemented, EBus gives 0x1 | 0x10 | 0 |
        // 0x3000 = 0x3011.
        physical = static_cast<std::uint16_t>(physical | (physical_nibble(c.ports[p]) << (4 * p)));
    }
    put16(cat, physical);
    put16(cat, 0); // Physical Memory Address
    cat.resize(32, 0);
    append_category(out, SII_CAT_GENERAL, std::move(cat));

    if (!c.fmmus.empty()) {
        cat.clear();
        for (const auto usage : c.fmmus) {
            put8(cat, static_cast<std::uint8_t>(usage));
        }
        append_category(out, SII_CAT_FMMU, std::move(cat));
    }
    if (!c.sync_managers.empty()) {
        cat.clear();
        for (const auto& sm : c.sync_managers) {
            put16(cat, sm.start);
            put16(cat, sm.length);
            put8(cat, sm.control);
            put8(cat, 0); // Status
            put8(cat, sm.enable);
            put8(cat, static_cast<std::uint8_t>(sm.type));
        }
        append_category(out, SII_CAT_SYNC_MANAGER, std::move(cat));
    }
    for (auto& d : txpdos) {
        append_category(out, SII_CAT_TXPDO, std::move(d));
    }
    for (auto& d : rxpdos) {
        append_category(out, SII_CAT_RXPDO, std::move(d));
    }
    // Appended before the size check so that the marker counts towards the space needed. Content
    // that fills the EEPROM exactly is accepted.
    put16(out, SII_CAT_END);
    if (out.size() > c.eeprom_bytes) {
        error = "SII content of " + std::to_string(out.size()) + " bytes exceeds the EEPROM of " +
                std::to_string(c.eeprom_bytes) + " bytes";
        return false;
    }
    // An erased EEPROM reads 0xFF beyond the written content.
    out.resize(c.eeprom_bytes, 0xFF);
    image = std::move(out);
    return true;
}

// The image is checked before c is reset, so a bad size leaves c alone; a later failure leaves it
// partly filled. categories may be null and is written only on success.
bool parse_sii(const std::vector<std::uint8_t>& image, SiiContent& c,
               std::vector<SiiCategory>* categories, std::string& error)
{
    if (image.size() % 2 != 0) {
        error = "SII image has an odd number of bytes (" + std::to_string(image.size()) + ")";
        return false;
    }
    if (image.size() < 2 * SII_FIRST_CATEGORY) {
        error = "SII image of " + std::to_string(image.size()) +
                " bytes is shorter than its fixed part (128 bytes)";
        return false;
    }
    // The lists below are appended to, so leftovers from an earlier parse would otherwise mix with
    // the new ones.
    c = SiiContent{};
    for (std::size_t i = 0; i < c.config.size(); ++i) {
        c.config[i] = image[i];
    }
    auto get32 = [&image](std::size_t word) {
        return base::load_u32(image.data() + 2 * word); // within the fixed part
    };
    c.identity.vendor_id = get32(SII_VENDOR_ID);
    c.identity.product_code = get32(SII_PRODUCT_CODE);
    c.identity.revision = get32(SII_REVISION);
    c.identity.serial = get32(SII_SERIAL);
    MailboxDescription& m = c.mailbox;
    m.bootstrap_rx_offset = sii_word(image, SII_BOOT_RX_MBX_OFFSET);
    m.bootstrap_rx_size = sii_word(image, SII_BOOT_RX_MBX_SIZE);
    m.bootstrap_tx_offset = sii_word(image, SII_BOOT_TX_MBX_OFFSET);
    m.bootstrap_tx_size = sii_word(image, SII_BOOT_TX_MBX_SIZE);
    m.rx_offset = sii_word(image, SII_STD_RX_MBX_OFFSET);
    m.rx_size = sii_word(image, SII_STD_RX_MBX_SIZE);
    m.tx_offset = sii_word(image, SII_STD_TX_MBX_OFFSET);
    m.tx_size = sii_word(image, SII_STD_TX_MBX_SIZE);
    m.protocols = sii_word(image, SII_MBX_PROTOCOL);
    // Reverses the size encoding: a stored 7 means 8 KiBit, which is 1024 bytes. The value comes
    // from the image and is not compared with image.size().
    c.eeprom_bytes = (static_cast<std::uint32_t>(sii_word(image, SII_EEPROM_SIZE)) + 1) * 1024 / 8;

    std::vector<std::string> strings;
    std::vector<SiiCategory> found;
    const std::size_t words = image.size() / 2;
    std::size_t w = SII_FIRST_CATEGORY;
    // Splits the image into categories without interpreting them. Each step advances by at least
    // the two header words, so even zero-length categories cannot stall the loop.
    for (;;) {
        if (w >= words) {
            error = "SII category list has no end marker";
            return false;
        }
        const std::uint16_t type = sii_word(image, w);
        if (type == SII_CAT_END) {
            break;
        }
        if (w + 1 >= words) {
            error = "SII category at word " + std::to_string(w) + " has no length";
            return false;
        }
        const std::size_t len = sii_word(image, w + 1);
        // Checked before the copy, whose iterators would otherwise run past the image.
        if (w + 2 + len > words) {
            error = "SII category " + std::to_string(type) + " at word " + std::to_string(w) +
                    " runs past the end of the image";
            return false;
        }
        SiiCategory cat;
        cat.type = type;
        cat.word_offset = w;
        cat.data.assign(image.begin() + static_cast<std::ptrdiff_t>(2 * (w + 2)),
                        image.begin() + static_cast<std::ptrdiff_t>(2 * (w + 2 + len)));
        found.push_back(std::move(cat));
        // A strings category at word 64 with 35 words of data puts the next header at word 64 + 2
        // + 35 = 101.
        w += 2 + len;
    }
    // Strings first: the other categories refer to them by index.
    for (const auto& cat : found) {
        // Empty data has no count byte to read. If several strings categories occur, their strings
        // continue one numbering.
        if (cat.type != SII_CAT_STRINGS || cat.data.empty()) {
            continue;
        }
        const std::size_t n = cat.data[0];
        std::size_t at = 1;
        for (std::size_t i = 0; i < n; ++i) {
            // The first test guards the read of the length byte in the second. A 7-byte string at
            // offset 1 ends at offset 8, so the next length byte is at 9.
            if (at >= cat.data.size() || at + 1 + cat.data[at] > cat.data.size()) {
                error = "SII strings category is shorter than its strings";
                return false;
            }
            const std::size_t len = cat.data[at];
            strings.emplace_back(reinterpret_cast<const char*>(cat.data.data() + at + 1), len);
            at += 1 + len;
        }
    }
    auto str = [&strings](std::uint8_t idx) {
        return idx != 0 && idx <= strings.size() ? strings[idx - 1] : std::string();
    };
    for (const auto& cat : found) {
        const auto& d = cat.data;
        switch (cat.type) {
        case SII_CAT_GENERAL:
            // The last field read is the port word at bytes 16-17; anything after it is optional.
            if (d.size() < 18) {
                error = "SII general category is too short";
                return false;
            }
            c.group = str(d[0]);
            c.order = str(d[2]);
            c.name = str(d[3]);
            m.coe_details = d[5];
            c.foe_details = d[6];
            c.eoe_details = d[7];
            c.soe_channels = d[8];
            c.ds402_channels = d[9];
            c.general_flags = d[11];
            c.current_on_ebus_ma = static_cast<std::int16_t>(base::load_u16(d.data() + 12));
            for (std::size_t p = 0; p < 4; ++p) {
                c.ports[p] = physical_from_nibble((base::load_u16(d.data() + 16) >> (4 * p)) & 0xF);
            }
            break;
        case SII_CAT_FMMU:
            for (const auto b : d) {
                // Values outside the known range are kept as Unused so that the FMMUs after them
                // keep their positions.
                if (b >= 1 && b <= 3) {
                    c.fmmus.push_back(static_cast<FmmuUsage>(b));
                } else {
                    c.fmmus.push_back(FmmuUsage::Unused);
                }
            }
            // The category is padded to whole words; a trailing unused FMMU says nothing.
            while (!c.fmmus.empty() && c.fmmus.back() == FmmuUsage::Unused) {
                c.fmmus.pop_back();
            }
            break;
        case SII_CAT_SYNC_MANAGER:
            // Eight bytes per SyncManager; an incomplete group at the end is ignored.
            for (std::size_t at = 0; at + 8 <= d.size(); at += 8) {
                SyncManagerDescription sm;
                sm.start = base::load_u16(d.data() + at);
                sm.length = base::load_u16(d.data() + at + 2);
                sm.control = d[at + 4];
                sm.enable = d[at + 6];
                sm.type = d[at + 7] <= 4 ? static_cast<SmType>(d[at + 7]) : SmType::Unused;
                c.sync_managers.push_back(sm);
            }
            break;
        case SII_CAT_TXPDO:
            if (!parse_pdo_category(d, strings, c.process_data.tx_pdos, error)) {
                return false;
            }
            break;
        case SII_CAT_RXPDO:
            if (!parse_pdo_category(d, strings, c.process_data.rx_pdos, error)) {
                return false;
            }
            break;
        // Other types are skipped here but still reach the caller through categories.
        default:
            break;
        }
    }
    // Runs after the loop because the SyncManager and PDO categories may come in any order.
    // Outputs are measured on the RxPDOs and inputs on the TxPDOs; without a matching SyncManager
    // the index is -1 and the length 0.
    c.process_data.outputs_sm = sm_index_of_type(c.sync_managers, SmType::Outputs, -1);
    c.process_data.inputs_sm = sm_index_of_type(c.sync_managers, SmType::Inputs, -1);
    c.process_data.sm2_length = pdo_bytes_for_sm(c.process_data.rx_pdos, c.process_data.outputs_sm);
    c.process_data.sm3_length = pdo_bytes_for_sm(c.process_data.tx_pdos, c.process_data.inputs_sm);
    if (categories != nullptr) {
        *categories = std::move(found);
    }
    return true;
}

} // namespace tarn::sim
