/*
 * Turns the XML description of a simulated segment into a SegmentDescription, checking values on
 * the way and stopping at the first wrong one with a message. The load functions parse the text
 * into elements and hand the root to a SegmentReader, which serves a single read. It reads the
 * slaves in listed order, links them into a bus, resolves the wires between outputs and inputs,
 * and reads the faults last, because those are checked against the finished slaves. What a slave
 * says about other slaves waits in a PendingSlave, kept at the same index as the slave itself.
 */
#include "sim/description/description.h"

#include "base/byteorder.h"
#include "sim/description/esi.h"
#include "sim/description/sii.h"
#include "sim/description/xml.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

namespace tarn::sim {

namespace {

namespace fs = std::filesystem;

// Highest register blocks: 16 FMMUs (0x0600-0x06FF), 16 SyncManagers (0x0800-0x087F), and
// process memory from 0x1000 up to the end of the 64 KiB address space.
constexpr unsigned kMaxFmmus = 16;
constexpr unsigned kMaxSyncManagers = 16;
// 0x1000 plus 60 KiB (0xF000) is 0x10000, the end of the address space.
constexpr unsigned kMaxRamKb = 60;
constexpr std::uint32_t kProcessMemoryStart = 0x1000;
// A mailbox holds at least one SDO segment (header, CoE header and ten bytes); a test object at
// most a MiB.
constexpr std::uint16_t kMinMailboxSize = 16;
constexpr std::uint32_t kMaxObjectBytes = 1u << 20;
constexpr std::uint32_t kMaxEmergencyBurst = 1000;

// Ports in the order an ESC hands a frame on after processing it: 0 -> 3 -> 1 -> 2.
constexpr int kForwardOrder[] = {3, 1, 2};

// A name from the description may not leave the description's folder.
bool relative_inside(const std::string& name, std::string& why)
{
    // An empty name would otherwise join to the folder itself.
    if (name.empty()) {
        why = "empty file name";
        return false;
    }
    if (name.front() == '/') {
        why = "absolute path \"" + name +
              "\" is not allowed: name a file in the description's folder";
        return false;
    }
    // Looks at the name piece by piece between slashes. Only a piece that is exactly ".." is
    // refused: "a/../b" fails, while "a..b" and "..." pass.
    std::size_t start = 0;
    while (start <= name.size()) {
        // Without a further slash find() gives npos, which min() cuts to the end of the name;
        // `start` then lands one past the end and the loop stops after the last piece.
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) {
            why = "path \"" + name + "\" climbs out of the description's folder";
            return false;
        }
        start = end + 1;
    }
    return true;
}

// An empty folder gives the bare name, which the system looks up from the working directory;
// otherwise exactly one slash is put in if the folder does not end with one.
std::string join(const std::string& dir, const std::string& name)
{
    if (dir.empty()) {
        return name;
    }
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The form with an error code does not throw: a path that cannot be examined counts as no file.
bool is_regular_file(const std::string& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The characters pass as unsigned char because toupper() is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Case and hyphens do not matter: "safe-op", "SafeOp" and "SAFEOP" are the same state. An unknown
// word leaves `state` as it was.
bool parse_state(const std::string& text, AlState& state)
{
    std::string s = upper(text);
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    if (s == "INIT") {
        state = AlState::Init;
    } else if (s == "PREOP") {
        state = AlState::PreOp;
    } else if (s == "BOOT" || s == "BOOTSTRAP") {
        state = AlState::Bootstrap;
    } else if (s == "SAFEOP") {
        state = AlState::SafeOp;
    } else if (s == "OP") {
        state = AlState::Op;
    } else {
        return false;
    }
    return true;
}

// An <Input> wired to a slave named before the names are known.
struct PendingWire {
    // Kept for the message, since the element is no longer at hand when the name is looked up.
    int line = 0;
    std::size_t source = 0; // into SlaveDescription::input_sources
    std::string from;
};

// The name by which Upstream plugs a slave into the master's secondary port.
constexpr const char* kSecondaryPortName = "#1";

// Bytes written as hex digits in wire order ("0A0B0C"); false for an odd count or a non-digit.
bool hex_bytes(const std::string& text, std::vector<std::uint8_t>& out)
{
    // Empty text passes this and gives true with no bytes.
    if (text.size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        std::uint8_t byte = 0;
        // The pair is parsed with "0x" put before it, so signs and an x of its own are turned away
        // first; each of the two characters has to be a digit.
        if (pair.find_first_of("+-xX") != std::string::npos ||
            !parse_unsigned_as("0x" + pair, byte)) {
            return false;
        }
        out.push_back(byte);
    }
    return true;
}

// One <Slave> before its topology is resolved.
struct PendingSlave {
    int line = 0;
    std::string upstream_name; // "" for the default: the previous slave
    // Also holds for an Upstream that gives a name without a port.
    int upstream_port = 1;
    // Tells an Upstream that was written from the default, which read() needs to refuse one on the
    // first slave.
    bool upstream_given = false;
    bool secondary = false; // Upstream="#1": port 0 on the master's secondary port
    // Indexed by port number. It moves into the slave's ports only when all its <Port> elements
    // are read, because a later one may still change whether the port exists.
    std::array<bool, 4> master_link{};
    std::vector<PendingWire> wires;
};

// Holds what one read gathers: the slaves' names, their unresolved links and the ESI files loaded.
// Nothing here is cleared, so a second description needs a new reader. The methods return false as
// soon as something is wrong, and their callers pass that straight up, leaving the first message
// in place.
class SegmentReader : private XmlReader {
public:
    // The options are kept by reference and must outlive the reader.
    SegmentReader(std::string name, std::string base_dir, const DescriptionOptions& options,
                  std::string& error)
        : XmlReader(std::move(name), error), base_dir_(std::move(base_dir)), options_(options)
    {
    }

    bool read(const XmlElement& root, SegmentDescription& out);

private:
    // Refuses an attribute that is not listed, so that a misspelt one is reported instead of
    // silently leaving its default in force. The comparison is exact, case included.
    bool check_attributes(const XmlElement& e, std::initializer_list<const char*> known)
    {
        for (const auto& attribute : e.attributes) {
            const std::string& key = attribute.first;
            if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; })) {
                return fail(e, "unknown attribute " + key + " of <" + e.name + ">");
            }
        }
        return true;
    }

    // Reads an unsigned attribute into `value`. When an optional one is absent the value stays
    // untouched, which is how the defaults of the description structs survive; a caller that must
    // tell absent from written asks e.attribute() as well.
    template <typename T>
    bool attr(const XmlElement& e, const char* key, T& value, bool required = false)
    {
        const std::string* a = e.attribute(key);
        if (a == nullptr) {
            return !required || fail(e, "<" + e.name + "> needs the attribute " + key);
        }
        if (!parse_unsigned_as(*a, value)) {
            return fail(e, std::string("bad ") + key + " \"" + *a + "\" of <" + e.name + ">");
        }
        return true;
    }

    // As attr(), for values that may be negative; the attribute is always optional here.
    bool attr_signed(const XmlElement& e, const char* key, std::int64_t& value)
    {
        const std::string* a = e.attribute(key);
        if (a != nullptr && !parse_signed(*a, value)) {
            return fail(e, std::string("bad ") + key + " \"" + *a + "\" of <" + e.name + ">");
        }
        return true;
    }

    // As attr(), for an optional floating-point value; `value` changes only when the whole text is
    // a finite number.
    bool attr_double(const XmlElement& e, const char* key, double& value)
    {
        const std::string* a = e.attribute(key);
        if (a == nullptr) {
            return true;
        }
        // strtod() sets errno on a range error but does not clear it on success, so an old ERANGE
        // would make a good number look bad.
        errno = 0;
        char* end = nullptr;
        const double v = std::strtod(a->c_str(), &end);
        // strtod() stops quietly at text it cannot use and accepts "inf" and "nan", so the end of
        // the text and the finiteness are checked apart.
        if (a->empty() || end == nullptr || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
            return fail(e, std::string("bad ") + key + " \"" + *a + "\" of <" + e.name + ">");
        }
        value = v;
        return true;
    }

    bool find_esi(const XmlElement& at, const std::string& name, std::string& path);
    bool read_slave(const XmlElement& e, std::size_t position, SlaveDescription& slave,
                    PendingSlave& pending);
    bool read_esc(const XmlElement& e, EscDescription& esc);
    bool read_port(const XmlElement& e, SlaveDescription& slave, PendingSlave& pending);
    bool read_input(const XmlElement& e, SlaveDescription& slave, PendingSlave& pending);
    bool resolve_inputs(SegmentDescription& out);
    bool check_memory(const XmlElement& e, const SlaveDescription& slave);
    bool read_mailbox(const XmlElement& e, SlaveDescription& slave);
    bool read_object(const XmlElement& e, SlaveDescription& slave);
    bool resolve_topology(SegmentDescription& out);
    bool read_fault(const XmlElement& e, const SegmentDescription& seg, FaultEntry& entry);
    bool slave_ref(const XmlElement& e, const char* key, const SegmentDescription& seg, int& index,
                   bool required);

    // Where the description lies; empty stands for the working directory.
    std::string base_dir_;
    // The folder of ESI files the description names itself (<Segment EsiFolder>), empty for none.
    std::string esi_folder_;
    const DescriptionOptions& options_;
    // Keyed by the path at which a file was found, so that slaves sharing an ESI file have it
    // parsed once. A map does not move its elements when it grows.
    std::map<std::string, EsiFile> esi_cache_;
    // Same order and length as the slaves read so far; resolve_topology and resolve_inputs use one
    // index for both.
    std::vector<PendingSlave> pending_;
    // A slave enters only after it has been read whole, so a name used inside a slave can't be
    // looked up at that point, as it may belong to a later one.
    std::map<std::string, int> by_name_;
};

// Searches the folders in a fixed order and takes the first file found: the description's own
// folder, the "esi" folder beside it, EsiFolder, then the folders of the options. A file of the
// same name further down the list is therefore hidden by an earlier one.
bool SegmentReader::find_esi(const XmlElement& at, const std::string& name, std::string& path)
{
    std::string why;
    if (!relative_inside(name, why)) {
        return fail(at, why);
    }
    std::vector<std::string> dirs;
    dirs.push_back(base_dir_.empty() ? std::string(".") : base_dir_);
    std::error_code ec;
    // Made absolute so that even "." has a parent to look in.
    const fs::path base = fs::absolute(dirs.front(), ec).lexically_normal();
    if (!ec) {
        // A path that ends in a slash has no file name, and its parent_path() only drops that
        // slash, so the parent is taken twice. "/x/segments" and "/x/segments/" both lead to "/x"
        // and so to "/x/esi".
        fs::path parent =
            base.has_filename() ? base.parent_path() : base.parent_path().parent_path();
        dirs.push_back((parent / "esi").string());
    }
    if (!esi_folder_.empty()) {
        dirs.push_back(esi_folder_);
    }
    dirs.insert(dirs.end(), options_.esi_dirs.begin(), options_.esi_dirs.end());
    for (const auto& d : dirs) {
        const std::string candidate = join(d, name);
        if (is_regular_file(candidate)) {
            path = candidate;
            return true;
        }
    }
    std::string looked;
    for (const auto& d : dirs) {
        looked += (looked.empty() ? "" : ", ") + d;
    }
    return fail(at, "ESI file \"" + name + "\" not found (looked in " + looked + ")");
}

// Overlays the attributes given on the defaults of EscDescription. Whether the device's
// SyncManagers, FMMUs and mailboxes fit this ESC is left to check_memory(), which runs after all
// the slave's children.
bool SegmentReader::read_esc(const XmlElement& e, EscDescription& esc)
{
    if (!check_attributes(e, {"Type", "Revision", "Build", "Fmmus", "SyncManagers", "RamKb", "Dc",
                              "EepromRead", "EepromBusyFrames", "EepromLoad", "EepromPdi"})) {
        return false;
    }
    if (!attr(e, "Type", esc.type) || !attr(e, "Revision", esc.revision) ||
        !attr(e, "Build", esc.build) || !attr(e, "Fmmus", esc.fmmu_count) ||
        !attr(e, "SyncManagers", esc.sm_count) || !attr(e, "RamKb", esc.ram_size_kb) ||
        !attr(e, "EepromBusyFrames", esc.eeprom_busy_frames)) {
        return false;
    }
    if (esc.fmmu_count > kMaxFmmus || esc.sm_count > kMaxSyncManagers) {
        return fail(e, "an ESC has at most 16 FMMUs and 16 SyncManagers");
    }
    if (esc.ram_size_kb == 0 || esc.ram_size_kb > kMaxRamKb) {
        return fail(e, "RamKb must be 1..60 (process memory 0x1000-0xFFFF)");
    }
    if (const std::string* dc = e.attribute("Dc")) {
        if (*dc == "none") {
            // Only the support is switched off; the width keeps its value.
            esc.dc_supported = false;
        } else if (*dc == "32") {
            esc.dc_supported = true;
            esc.dc_64bit = false;
        } else if (*dc == "64") {
            esc.dc_supported = true;
            esc.dc_64bit = true;
        } else {
            return fail(e, "bad Dc \"" + *dc + "\" of <Esc> (none, 32 or 64)");
        }
    }
    if (const std::string* rd = e.attribute("EepromRead")) {
        if (*rd == "4" || *rd == "8") {
            esc.eeprom_read_8_bytes = *rd == "8";
        } else {
            return fail(e, "bad EepromRead \"" + *rd + "\" of <Esc> (4 or 8 bytes)");
        }
    }
    if (const std::string* load = e.attribute("EepromLoad")) {
        if (*load == "ok") {
            esc.eeprom_load = EepromLoad::Ok;
        } else if (*load == "error") {
            esc.eeprom_load = EepromLoad::Error;
        } else if (*load == "absent") {
            esc.eeprom_load = EepromLoad::Absent;
        } else {
            return fail(e, "bad EepromLoad \"" + *load + "\" of <Esc> (ok, error or absent)");
        }
    }
    if (const std::string* pdi = e.attribute("EepromPdi")) {
        std::uint32_t frames = 0;
        if (*pdi == "never") {
            esc.eeprom_pdi_frames = kEepromPdiNever;
        } else if (*pdi == "keep") {
            // The two words are stored as special values in the field that otherwise holds a frame
            // count. A written number must therefore stay below kEepromPdiKeeps, and 0 is refused.
            esc.eeprom_pdi_frames = kEepromPdiKeeps;
        } else if (parse_unsigned_as(*pdi, frames) && frames > 0 && frames < kEepromPdiKeeps) {
            esc.eeprom_pdi_frames = frames;
        } else {
            return fail(e, "bad EepromPdi \"" + *pdi + "\" of <Esc> (never, keep or frames)");
        }
    }
    return true;
}

// Changes one port of the slave. The ESI or the SII has filled the ports before, so what a <Port>
// leaves out stays as they said.
bool SegmentReader::read_port(const XmlElement& e, SlaveDescription& slave, PendingSlave& pending)
{
    if (!check_attributes(e, {"Number", "Physical", "Link"})) {
        return false;
    }
    unsigned number = 0;
    if (!attr(e, "Number", number, true)) {
        return false;
    }
    // Checked before the number is used as an index into the four ports.
    if (number > 3) {
        return fail(e, "port Number must be 0..3");
    }
    PortDescription& port = slave.ports[number];
    if (const std::string* ph = e.attribute("Physical")) {
        if (*ph == "mii") {
            port.physical = PortPhysical::Mii;
        } else if (*ph == "ebus") {
            port.physical = PortPhysical::EBus;
        } else if (*ph == "none") {
            port.physical = PortPhysical::NotImplemented;
        } else {
            return fail(e, "bad Physical \"" + *ph + "\" of <Port> (mii, ebus or none)");
        }
        // Set together with the kind, so that "none" removes a port the ESI or SII gave and the
        // other two add one.
        port.present = port.physical != PortPhysical::NotImplemented;
    }
    if (const std::string* link = e.attribute("Link")) {
        if (*link == "master") {
            if (number == 0) {
                return fail(e, "port 0 faces the master already; a ring returns on another port");
            }
            pending.master_link[number] = true;
        } else if (*link == "none") {
            pending.master_link[number] = false;
        } else {
            return fail(e, "bad Link \"" + *link +
                               "\" of <Port> (master or none; downstream slaves name their "
                               "Upstream)");
        }
    }
    return true;
}

// Adds one source of input bits. The slave's own input length is known here and checked at once; a
// wire's other end may be a slave not yet read, so it is left to resolve_inputs().
bool SegmentReader::read_input(const XmlElement& e, SlaveDescription& slave, PendingSlave& pending)
{
    if (!check_attributes(e, {"Bit", "Bits", "From", "FromBit", "Counter", "Value"})) {
        return false;
    }
    InputSource source;
    if (!attr(e, "Bit", source.bit) || !attr(e, "Bits", source.bits) ||
        !attr(e, "FromBit", source.from_bit)) {
        return false;
    }
    const std::string* from = e.attribute("From");
    const int kinds = (from != nullptr ? 1 : 0) + (e.attribute("Counter") != nullptr ? 1 : 0) +
                      (e.attribute("Value") != nullptr ? 1 : 0);
    // Exactly one of the three must be there; none and two are equally refused.
    if (kinds != 1) {
        return fail(e, "<Input> needs one of From, Counter and Value");
    }
    if (from == nullptr && e.attribute("FromBit") != nullptr) {
        return fail(e, "FromBit belongs to an <Input> with From");
    }
    if (source.bits == 0) {
        return fail(e, "an <Input> of 0 Bits");
    }
    if (from != nullptr) {
        source.kind = InputSourceKind::Wire;
        // The index is the place this source will take when it is pushed at the end. A failure in
        // between ends the whole read, so no wire is left pointing at a source that was never
        // added.
        pending.wires.push_back(PendingWire{e.line, slave.input_sources.size(), *from});
    } else {
        source.kind =
            e.attribute("Counter") != nullptr ? InputSourceKind::Counter : InputSourceKind::Pattern;
        if (!attr(e, source.kind == InputSourceKind::Counter ? "Counter" : "Value", source.value)) {
            return false;
        }
        // Only generated values are limited to 64 bits; a wire may be as wide as the process data
        // at both its ends.
        if (source.bits > 64) {
            return fail(e, "a counter or a value has at most 64 Bits");
        }
    }
    // Counted in 64 bits so that a large Bit plus Bits cannot wrap round and seem to fit. With 2
    // input bytes there are 16 bits: Bit 12 with Bits 4 ends at 16 and fits, Bits 5 is refused as
    // bits 12..16.
    const std::uint64_t inputs = std::uint64_t{slave.process_data.sm3_length} * 8;
    if (std::uint64_t{source.bit} + source.bits > inputs) {
        return fail(e, "<Input> bits " + std::to_string(source.bit) + ".." +
                           std::to_string(std::uint64_t{source.bit} + source.bits - 1) +
                           " lie beyond the " + std::to_string(inputs) + " input bits of \"" +
                           slave.name + "\"");
    }
    slave.input_sources.push_back(source);
    return true;
}

// The slaves that <Input From> names, known once every slave is read; the bits must lie in
// their outputs.
bool SegmentReader::resolve_inputs(SegmentDescription& out)
{
    // Runs when by_name_ is complete, so a wire may come from a slave listed later, or from the
    // slave itself.
    for (std::size_t i = 0; i < out.slaves.size(); ++i) {
        for (const PendingWire& wire : pending_[i].wires) {
            const auto it = by_name_.find(wire.from);
            if (it == by_name_.end()) {
                return fail(wire.line, "<Input> From names unknown slave \"" + wire.from + "\"");
            }
            // The entry that read_input() pushed; from_slave could not be set until now.
            InputSource& source = out.slaves[i].input_sources[wire.source];
            source.from_slave = it->second;
            const SlaveDescription& from = out.slaves[static_cast<std::size_t>(it->second)];
            // A wire reads what the source slave receives from the master, so its range is
            // measured against that slave's output bytes, again in 64 bits.
            const std::uint64_t outputs = std::uint64_t{from.process_data.sm2_length} * 8;
            if (std::uint64_t{source.from_bit} + source.bits > outputs) {
                return fail(wire.line, "<Input> FromBit " + std::to_string(source.from_bit) +
                                           " and " + std::to_string(source.bits) +
                                           " Bits lie beyond the " + std::to_string(outputs) +
                                           " output bits of \"" + from.name + "\"");
            }
        }
    }
    return true;
}

// Checks the slave as its children left it, with the ESC's final sizes and the mailboxes where
// <Mailbox> put them. That is why read_slave() calls it last and the order of the children does
// not matter for it.
bool SegmentReader::check_memory(const XmlElement& e, const SlaveDescription& slave)
{
    if (slave.sync_managers.size() > slave.esc.sm_count) {
        return fail(e, "device needs " + std::to_string(slave.sync_managers.size()) +
                           " SyncManagers but the ESC has " + std::to_string(slave.esc.sm_count));
    }
    if (slave.fmmus.size() > slave.esc.fmmu_count) {
        return fail(e, "device needs " + std::to_string(slave.fmmus.size()) +
                           " FMMUs but the ESC has " + std::to_string(slave.esc.fmmu_count));
    }
    // The first address past the memory: RamKb 8 gives 0x1000 + 0x2000 = 0x3000.
    const std::uint32_t end = kProcessMemoryStart + 1024u * slave.esc.ram_size_kb;
    for (std::size_t i = 0; i < slave.sync_managers.size(); ++i) {
        const auto& sm = slave.sync_managers[i];
        if (sm.type == SmType::Unused) {
            continue;
        }
        // A SyncManager may end exactly at the limit: with the end at 0x3000, 128 bytes at 0x2F80
        // fit and 129 do not. One of length 0 still has its start checked.
        if (sm.start < kProcessMemoryStart ||
            sm.start + static_cast<std::uint32_t>(sm.length) > end) {
            return fail(e, "SM" + std::to_string(i) + " at " + hex(sm.start, 4) + " (" +
                               std::to_string(sm.length) +
                               " bytes) lies outside the process memory of the ESC");
        }
    }
    // The mailbox words of the SII (or the ESI) place the mailboxes the master configures from
    // them: they too must lie in the process memory.
    const auto& m = slave.mailbox;
    // Offset and size side by side for one loop, with the name that the message will use.
    const struct {
        const char* what;
        std::uint16_t offset;
        std::uint16_t size;
    } mailboxes[] = {
        {"receive mailbox", m.rx_offset, m.rx_size},
        {"send mailbox", m.tx_offset, m.tx_size},
        {"bootstrap receive mailbox", m.bootstrap_rx_offset, m.bootstrap_rx_size},
        {"bootstrap send mailbox", m.bootstrap_tx_offset, m.bootstrap_tx_size},
    };
    for (const auto& box : mailboxes) {
        // A size of 0 stands for a mailbox the slave does not have, whose offset means nothing.
        if (box.size == 0) {
            continue;
        }
        if (box.offset < kProcessMemoryStart || box.offset + std::uint32_t{box.size} > end) {
            return fail(e, std::string("SII ") + box.what + " at " + hex(box.offset, 4) + " (" +
                               std::to_string(box.size) +
                               " bytes) lies outside the process memory of the ESC");
        }
    }
    return true;
}

// The mailboxes of a slave resized or moved: the mailbox words of the SII, the SyncManagers that
// carry them (the description's and the SII category's) and what the AL state machine checks.
bool SegmentReader::read_mailbox(const XmlElement& e, SlaveDescription& slave)
{
    // The order below matters: the new values go into slave.mailbox first, from there to the
    // SyncManagers, which are then tested for overlap, and last into the EEPROM image. An
    // attribute left out keeps the value of the ESI or SII.
    if (!check_attributes(e, {"Out", "In", "OutStart", "InStart", "BootOut", "BootIn",
                              "BootOutStart", "BootInStart", "Counter"})) {
        return false;
    }
    if (!slave.mailbox.present()) {
        return fail(e, "slave \"" + slave.name + "\" has no mailbox");
    }
    auto& m = slave.mailbox;
    if (const std::string* counter = e.attribute("Counter")) {
        // The counter can only be switched off; any other value is refused.
        if (*counter != "0") {
            return fail(e, "Counter \"" + *counter +
                               "\": 0 (every packet of the slave carries 0) or none (1..7)");
        }
        m.counts = false;
    }
    // Out and In are named from the master's side, so Out is the mailbox the slave receives in.
    // The pointers let attr() write straight into slave.mailbox.
    const struct {
        const char* key;
        std::uint16_t* value;
        bool size;
    } fields[] = {
        {"Out", &m.rx_size, true},
        {"OutStart", &m.rx_offset, false},
        {"In", &m.tx_size, true},
        {"InStart", &m.tx_offset, false},
        {"BootOut", &m.bootstrap_rx_size, true},
        {"BootOutStart", &m.bootstrap_rx_offset, false},
        {"BootIn", &m.bootstrap_tx_size, true},
        {"BootInStart", &m.bootstrap_tx_offset, false},
    };
    for (const auto& f : fields) {
        if (!attr(e, f.key, *f.value)) {
            return false;
        }
        // Only a size given in this element is judged, not one that came from the ESI or SII. As 0
        // is below the minimum too, a mailbox cannot be removed this way.
        if (f.size && e.attribute(f.key) != nullptr && *f.value < kMinMailboxSize) {
            return fail(e, std::string(f.key) + " must be at least " +
                               std::to_string(kMinMailboxSize) +
                               " bytes (a mailbox that holds one SDO segment)");
        }
    }
    // Only start and length change; the rest of each SyncManager stays as the device describes it.
    for (auto& sm : slave.sync_managers) {
        if (sm.type == SmType::MailboxOut) {
            sm.start = m.rx_offset;
            sm.length = m.rx_size;
        } else if (sm.type == SmType::MailboxIn) {
            sm.start = m.tx_offset;
            sm.length = m.tx_size;
        }
    }
    // Neither mailbox may share memory with the other or with a process data SyncManager.
    struct Window {
        std::string what;
        std::uint32_t start;
        std::uint32_t length;
    };
    std::vector<Window> windows;
    for (std::size_t i = 0; i < slave.sync_managers.size(); ++i) {
        const auto& sm = slave.sync_managers[i];
        std::uint32_t length = sm.length;
        // A process data SyncManager may be listed without a length; the length of the process
        // data then stands in, so that a mailbox laid over it is still noticed.
        if (length == 0 && sm.type == SmType::Outputs) {
            length = slave.process_data.sm2_length;
        } else if (length == 0 && sm.type == SmType::Inputs) {
            length = slave.process_data.sm3_length;
        }
        if (sm.type != SmType::Unused && length != 0) {
            windows.push_back({"SM" + std::to_string(i), sm.start, length});
        }
    }
    // The bootstrap mailboxes are a set of their own and are compared only with each other, so
    // they may lie over the standard mailboxes or the process data.
    const std::vector<Window> boot = {
        {"the bootstrap receive mailbox", m.bootstrap_rx_offset, m.bootstrap_rx_size},
        {"the bootstrap send mailbox", m.bootstrap_tx_offset, m.bootstrap_tx_size}};
    // as_const() gives both pointers the same type, which the braced list needs.
    for (const std::vector<Window>* set : {&std::as_const(windows), &boot}) {
        for (std::size_t a = 0; a < set->size(); ++a) {
            for (std::size_t b = a + 1; b < set->size(); ++b) {
                const Window& x = (*set)[a];
                const Window& y = (*set)[b];
                // Two stretches overlap when each starts before the other ends. 128 bytes at
                // 0x1000 end at 0x1080, so a neighbour at 0x1080 passes and one at 0x107F is
                // refused. An empty one overlaps nothing.
                if (x.length != 0 && y.length != 0 && x.start < y.start + y.length &&
                    y.start < x.start + x.length) {
                    return fail(e, x.what + " at " + hex(x.start, 4) + " (" +
                                       std::to_string(x.length) + " bytes) overlaps " + y.what +
                                       " at " + hex(y.start, 4) + " (" + std::to_string(y.length) +
                                       " bytes): place the mailboxes with OutStart and InStart");
                }
            }
        }
    }
    // What the master reads from the EEPROM says the same.
    if (slave.sii.size() >= 2 * SII_FIRST_CATEGORY) {
        // The positions count 16-bit words, and the size check above ensures that the image
        // reaches this far. These words lie behind words 0-6, which the checksum covers, so it
        // need not be renewed.
        sii_set_word(slave.sii, SII_BOOT_RX_MBX_OFFSET, m.bootstrap_rx_offset);
        sii_set_word(slave.sii, SII_BOOT_RX_MBX_SIZE, m.bootstrap_rx_size);
        sii_set_word(slave.sii, SII_BOOT_TX_MBX_OFFSET, m.bootstrap_tx_offset);
        sii_set_word(slave.sii, SII_BOOT_TX_MBX_SIZE, m.bootstrap_tx_size);
        sii_set_word(slave.sii, SII_STD_RX_MBX_OFFSET, m.rx_offset);
        sii_set_word(slave.sii, SII_STD_RX_MBX_SIZE, m.rx_size);
        sii_set_word(slave.sii, SII_STD_TX_MBX_OFFSET, m.tx_offset);
        sii_set_word(slave.sii, SII_STD_TX_MBX_SIZE, m.tx_size);
    }
    SiiContent content;
    std::vector<SiiCategory> categories;
    std::string why;
    // Parsed again only to find where the categories lie in the image. If that fails, the
    // SyncManager category is left as it is.
    if (parse_sii(slave.sii, content, &categories, why)) {
        for (const auto& cat : categories) {
            if (cat.type != SII_CAT_SYNC_MANAGER) {
                continue;
            }
            // An entry has 8 bytes; a shorter rest at the end is not touched.
            for (std::size_t at = 0; at + 8 <= cat.data.size(); at += 8) {
                // The last byte of an entry is its type: 1 for the mailbox the slave receives in,
                // 2 for the one it sends from. The entries of other types keep their values.
                const std::uint8_t type = cat.data[at + 7];
                if (type != 1 && type != 2) {
                    continue;
                }
                // cat.data is not what the master reads, so the write goes to the image. The
                // category's type and length words come before its data, hence the 2: for a
                // category at word 64 the first entry is at byte 2 * 66 = 132 and the second at
                // 140.
                std::uint8_t* entry = slave.sii.data() + 2 * (cat.word_offset + 2) + at;
                base::store_u16(entry, type == 1 ? m.rx_offset : m.tx_offset);
                base::store_u16(entry + 2, type == 1 ? m.rx_size : m.tx_size);
            }
        }
    }
    return true;
}

// A test object added to the dictionary: a variable, or an array of `Entries` such variables,
// of a base type; strings of any length up to a MiB.
bool SegmentReader::read_object(const XmlElement& e, SlaveDescription& slave)
{
    // Works on the slave's own copy of the dictionary, so another slave made from the same ESI
    // device does not get the object.
    if (!check_attributes(e, {"Index", "Name", "Type", "Bytes", "Entries", "Access", "Default"})) {
        return false;
    }
    if ((slave.mailbox.protocols & MBX_COE) == 0) {
        return fail(e, "slave \"" + slave.name + "\" has no CoE");
    }
    CoeObject object;
    std::uint32_t bytes = 0;
    // 0 stands for no Entries attribute and makes a plain variable further down.
    std::uint32_t entries = 0;
    if (!attr(e, "Index", object.index, true) || !attr(e, "Bytes", bytes) ||
        !attr(e, "Entries", entries)) {
        return false;
    }
    const std::string* type = e.attribute("Type");
    if (type == nullptr) {
        return fail(e, "<Object> needs the attribute Type");
    }
    std::uint16_t code = 0;
    std::uint16_t type_bits = 0;
    // Gives the type's CoE code and its size in bits; a size of 0 marks a string, whose length has
    // to come from Bytes.
    if (!coe_base_type(*type, code, type_bits)) {
        return fail(e, "bad Type \"" + *type +
                           "\" of <Object> (a base type: USINT, UDINT, VISIBLE_STRING, "
                           "OCTET_STRING ...)");
    }
    std::uint32_t bits = type_bits;
    if (type_bits == 0) {
        if (bytes == 0 || bytes > kMaxObjectBytes) {
            return fail(e, "a string <Object> needs Bytes, 1.." + std::to_string(kMaxObjectBytes));
        }
        // At most 8 * 1048576 = 8388608, so the product stays well within 32 bits.
        bits = 8 * bytes;
    } else if (e.attribute("Bytes") != nullptr) {
        return fail(e, "Bytes sets the length of a string; " + *type + " has its own");
    }
    // An Entries="0" that was written is refused here, because further down 0 means that none was
    // given. 255 is the last subindex a byte can hold.
    if (e.attribute("Entries") != nullptr && (entries == 0 || entries > 255)) {
        return fail(e, "Entries must be 1..255");
    }
    // Without Access the object can be read and written.
    std::uint16_t access = COE_READ_ALL | COE_WRITE_ALL;
    if (const std::string* a = e.attribute("Access")) {
        if (*a == "ro") {
            access = COE_READ_ALL;
        } else if (*a == "wo") {
            access = COE_WRITE_ALL;
        } else if (*a != "rw") {
            return fail(e, "bad Access \"" + *a + "\" of <Object> (ro, rw or wo)");
        }
    }
    std::vector<std::uint8_t> pattern;
    if (const std::string* d = e.attribute("Default"); d != nullptr && !hex_bytes(*d, pattern)) {
        return fail(e, "Default \"" + *d + "\" is not hex digits in pairs");
    }
    // The dictionary may hold an index only once, whether the earlier object came from the ESI or
    // from another <Object>.
    for (const auto& other : slave.dictionary) {
        if (other.index == object.index) {
            return fail(e, "object " + hex(object.index, 4) + " is in the dictionary already");
        }
    }
    const std::string* name = e.attribute("Name");
    object.name = name != nullptr ? *name : "Object " + hex(object.index, 4);
    object.data_type = code;
    CoeEntry entry;
    entry.data_type = code;
    entry.bit_length = bits;
    entry.access = access;
    // Bits are rounded up to whole bytes: 1 bit takes one byte, 12 bits take two.
    entry.default_value.assign((std::size_t{bits} + 7) / 8, 0);
    // A short pattern repeats and a long one is cut: "0A0B" over five bytes gives 0A 0B 0A 0B 0A.
    // Without a Default the zeros stay.
    for (std::size_t i = 0; i < entry.default_value.size() && !pattern.empty(); ++i) {
        entry.default_value[i] = pattern[i % pattern.size()];
    }
    // Clears the bits of the last byte that lie above the value. For a 1-bit type the mask is (1
    // << 1) - 1 = 1, so a Default of FF becomes 01.
    if (bits % 8 != 0 && !entry.default_value.empty()) {
        entry.default_value.back() &= static_cast<std::uint8_t>((1u << (bits % 8)) - 1);
    }
    if (entries == 0) {
        object.object_code = CoeObjectCode::Var;
        entry.name = object.name;
        object.entries.push_back(std::move(entry));
    } else {
        object.object_code = CoeObjectCode::Array;
        // Subindex 0 of an array holds the number of its elements. It gets the same access as they
        // do.
        CoeEntry count;
        count.data_type = 0x0005; // UNSIGNED8
        count.bit_length = 8;
        count.access = access;
        count.default_value = {static_cast<std::uint8_t>(entries)};
        count.name = "SubIndex 000";
        object.entries.push_back(std::move(count));
        for (std::uint32_t k = 1; k <= entries; ++k) {
            // Each element starts as a copy of the prepared entry, so type, length, access and
            // default are the same throughout.
            CoeEntry element = entry;
            element.subindex = static_cast<std::uint8_t>(k);
            const std::string digits = std::to_string(k);
            // Pads the number to three digits: 7 becomes "SubIndex 007". With at most 255 entries
            // there are never more than three digits, so the subtraction cannot go below 0.
            element.name = "SubIndex " + std::string(3 - digits.size(), '0') + digits;
            object.entries.push_back(std::move(element));
        }
    }
    // Inserts at the place that keeps the dictionary in order of index; the search relies on it
    // being in that order already.
    const auto at =
        std::lower_bound(slave.dictionary.begin(), slave.dictionary.end(), object.index,
                         [](const CoeObject& o, std::uint16_t index) { return o.index < index; });
    slave.dictionary.insert(at, std::move(object));
    return true;
}

// Builds one slave in layers, each able to change the one before: the device from the ESI, the
// EEPROM image, the values of this one instance, then the child elements. Only then are ports and
// memory checked. Links to other slaves are noted in `pending`.
bool SegmentReader::read_slave(const XmlElement& e, std::size_t position, SlaveDescription& slave,
                               PendingSlave& pending)
{
    if (!check_attributes(e, {"Name", "Esi", "Device", "ProductCode", "Revision", "Sii", "Serial",
                              "Alias", "AliasRegister", "DeviceId", "DeviceIdDelay", "SiiChecksum",
                              "Upstream", "ForwardingDelay", "DcDrift", "DcStartOffset",
                              "FoePassword", "SiiRaw"})) {
        return false;
    }
    pending.line = e.line;
    const std::string* name = e.attribute("Name");
    // The default counts from 0 in listing order: "slave0", "slave1". It goes through the same
    // test for repeated names as a given one.
    slave.name = name != nullptr ? *name : "slave" + std::to_string(position);
    if (slave.name.empty()) {
        return fail(e, "empty slave Name");
    }
    // Keeps a name from being mistaken for "#1", by which Upstream means the master's secondary
    // port.
    if (slave.name.front() == '#') {
        return fail(e, "slave Name \"" + slave.name + "\" may not start with '#'");
    }
    const std::string* esi = e.attribute("Esi");
    const std::string* sii = e.attribute("Sii");
    const std::string* device = e.attribute("Device");
    if (esi == nullptr && sii == nullptr) {
        return fail(e, "slave \"" + slave.name + "\" needs an Esi (with a Device) or a Sii file");
    }
    if (esi == nullptr && (device != nullptr || e.attribute("ProductCode") != nullptr)) {
        return fail(e, "Device and ProductCode choose a device of an Esi file; there is none");
    }

    // Stays null when the slave is described by an SII image alone; the SII part below decides by
    // it what to take from the image.
    const EsiDevice* dev = nullptr;
    if (esi != nullptr) {
        std::string path;
        if (!find_esi(e, *esi, path)) {
            return false;
        }
        // The file is looked up by the path where it was found and loaded only at the first slave
        // that uses it.
        auto it = esi_cache_.find(path);
        if (it == esi_cache_.end()) {
            EsiFile file;
            std::string why;
            if (!load_esi_file(path, file, why)) {
                // The ESI reader's message already names the ESI file and line.
                error_ = name_ + ":" + std::to_string(e.line) + ": in ESI: " + why;
                return false;
            }
            it = esi_cache_.emplace(path, std::move(file)).first;
        }
        std::uint32_t product_code = 0;
        std::uint32_t revision = 0;
        if (!attr(e, "ProductCode", product_code) || !attr(e, "Revision", revision)) {
            return false;
        }
        const bool by_code = e.attribute("ProductCode") != nullptr;
        if (device == nullptr && !by_code) {
            return fail(e,
                        "slave \"" + slave.name + "\" needs a Device or ProductCode from " + *esi);
        }
        std::string why;
        // Whether Revision was written is passed on apart from its value, since 0 alone would not
        // tell.
        dev = find_esi_device(it->second, device != nullptr ? *device : std::string(), product_code,
                              revision, e.attribute("Revision") != nullptr, why);
        if (dev == nullptr) {
            return fail(e, why);
        }
        // When Device and ProductCode are both given they must agree; the code doesn't silently
        // override the name.
        if (device != nullptr && by_code && dev->identity.product_code != product_code) {
            return fail(e, "device \"" + *device + "\" has product code " +
                               hex(dev->identity.product_code, 8) + ", not " +
                               hex(product_code, 8));
        }
        // Copies, because the steps below change them for this slave while the cached ESI device
        // serves others.
        slave.device = dev->type;
        slave.identity = dev->identity;
        slave.mailbox = dev->mailbox;
        slave.sync_managers = dev->sync_managers;
        slave.fmmus = dev->fmmus;
        slave.process_data = dev->process_data;
        slave.dictionary = dev->dictionary;
        slave.dc_assign_activate = dev->dc_assign_activate;
        const auto phys = ports_from_physics(dev->physics);
        for (std::size_t p = 0; p < 4; ++p) {
            slave.ports[p].physical = phys[p];
            slave.ports[p].present = phys[p] != PortPhysical::NotImplemented;
        }
    }

    // Stays true for an image built here; for an SII file it records whether the checksum matched
    // before anything was changed.
    bool checksum_was_good = true;
    if (sii != nullptr) {
        std::string why;
        if (!relative_inside(*sii, why)) {
            return fail(e, why);
        }
        // Unlike an ESI file, an SII image is looked for only in the description's own folder.
        const std::string path = join(base_dir_, *sii);
        if (!is_regular_file(path)) {
            return fail(e, "SII file \"" + *sii + "\" not found in " +
                               (base_dir_.empty() ? std::string(".") : base_dir_));
        }
        std::string bytes;
        if (!read_file(path, bytes, why)) {
            return fail(e, "SII file: " + why);
        }
        slave.sii.assign(bytes.begin(), bytes.end());
        SiiContent content;
        bool raw = false;
        if (const std::string* as_is = e.attribute("SiiRaw")) {
            if (*as_is != "1" && *as_is != "0") {
                return fail(e, "bad SiiRaw \"" + *as_is + "\" (1 or 0)");
            }
            raw = *as_is == "1";
        }
        if (raw) {
            // An EEPROM holds what was written into it: its categories are the master's to
            // judge. Only the fixed part is read here; the slave is a plain two-port one without
            // a mailbox, unless an ESI beside it says more.
            if (slave.sii.size() < 2 * SII_FIRST_CATEGORY || slave.sii.size() % 2 != 0) {
                return fail(e, "SII file \"" + *sii +
                                   "\": a raw image needs its 128-byte fixed "
                                   "part and an even size");
            }
            // The SII constants count words, so they are doubled to get byte positions.
            content.identity.vendor_id = base::load_u32(slave.sii.data() + 2 * SII_VENDOR_ID);
            content.identity.product_code = base::load_u32(slave.sii.data() + 2 * SII_PRODUCT_CODE);
            content.identity.revision = base::load_u32(slave.sii.data() + 2 * SII_REVISION);
            content.identity.serial = base::load_u32(slave.sii.data() + 2 * SII_SERIAL);
        } else if (!parse_sii(slave.sii, content, nullptr, why)) {
            return fail(e, "SII file \"" + *sii + "\": " + why);
        }
        // The checksum runs over the first 14 bytes, words 0-6, and is compared with the whole of
        // word 7.
        checksum_was_good = sii_word(slave.sii, SII_CHECKSUM) == sii_crc8(slave.sii.data(), 14);
        // What the EEPROM says is what the master reads: the image decides the identity and the
        // mailbox; an ESI given beside it adds the object dictionary.
        slave.identity = content.identity;
        slave.mailbox = content.mailbox;
        slave.alias = sii_word(slave.sii, SII_STATION_ALIAS);
        // With an ESI beside the image, its type name, SyncManagers, FMMUs, process data and ports
        // stay; without one they must come from the image.
        if (dev == nullptr) {
            slave.device = content.order;
            slave.sync_managers = content.sync_managers;
            slave.fmmus = content.fmmus;
            slave.process_data = content.process_data;
            bool any = false;
            for (std::size_t p = 0; p < 4; ++p) {
                slave.ports[p].physical = content.ports[p];
                slave.ports[p].present = content.ports[p] != PortPhysical::NotImplemented;
                any = any || slave.ports[p].present;
            }
            if (!any) {
                // An image without a general category: a plain two-port slave.
                slave.ports[0] = {true, PortPhysical::Mii, PortLink::None, -1};
                slave.ports[1] = {true, PortPhysical::Mii, PortLink::None, -1};
            }
        }
    } else {
        // `dev` is set here: a slave with neither Esi nor Sii was refused above, and an Esi whose
        // device is not found has returned.
        SiiContent content = sii_content_from_esi(*dev);
        std::string why;
        if (!build_sii(content, slave.sii, why)) {
            return fail(e, "cannot build the SII of \"" + dev->type + "\": " + why);
        }
        slave.alias = sii_word(slave.sii, SII_STATION_ALIAS);
    }

    // Per-instance values of the EEPROM.
    if (e.attribute("Serial") != nullptr) {
        // The serial number goes to the identity and to the image, so that both ways of reading it
        // agree.
        if (!attr(e, "Serial", slave.identity.serial)) {
            return false;
        }
        // Both ways above leave an image of at least its fixed part (128 bytes).
        base::store_u32(slave.sii.data() + 2 * SII_SERIAL, slave.identity.serial);
    }
    if (!attr(e, "FoePassword", slave.foe_password)) {
        return false;
    }
    if (e.attribute("Alias") != nullptr) {
        if (!attr(e, "Alias", slave.alias)) {
            return false;
        }
        // The alias lies within the words that the checksum covers, so changing it would make a
        // good checksum wrong.
        sii_set_word(slave.sii, SII_STATION_ALIAS, slave.alias);
        // A deliberately bad checksum in an image stays bad.
        if (checksum_was_good) {
            sii_update_checksum(slave.sii);
        }
    }
    if (const std::string* checksum = e.attribute("SiiChecksum")) {
        // Comes after Alias, so that what is asked for here holds for the final image.
        if (*checksum == "bad") {
            // Word 7 no longer matches words 0-6: the ESC reports a checksum error at power-up.
            sii_update_checksum(slave.sii);
            // The right checksum is written first and all bits of its low byte then flipped, 0x3C
            // to 0xC3 for example. Flipping whatever stood there could turn a bad checksum into
            // the right one.
            slave.sii[2 * SII_CHECKSUM] =
                static_cast<std::uint8_t>(slave.sii[2 * SII_CHECKSUM] ^ 0xFF);
        } else if (*checksum == "good") {
            sii_update_checksum(slave.sii);
        } else {
            return fail(e, "bad SiiChecksum \"" + *checksum + "\" (good or bad)");
        }
    }
    if (e.attribute("AliasRegister") != nullptr) {
        std::uint16_t value = 0;
        if (!attr(e, "AliasRegister", value)) {
            return false;
        }
        // Set only when the attribute is there, so that a slave without it keeps the default of
        // the description.
        slave.alias_register = value;
    }
    if (const std::string* id = e.attribute("DeviceId")) {
        std::uint16_t value = 0;
        // "none" is tested first, as attr() would refuse it as a bad number.
        if (*id == "none") {
            slave.id_request_supported = false;
        } else if (attr(e, "DeviceId", value)) {
            slave.device_id = value;
        } else {
            return false;
        }
    }
    if (!attr(e, "DeviceIdDelay", slave.device_id_delay_frames)) {
        return false;
    }
    // Refused rather than ignored, since the delay could never show.
    if (!slave.id_request_supported && e.attribute("DeviceIdDelay") != nullptr) {
        return fail(e, "DeviceIdDelay needs a slave that answers ID requests (DeviceId is none)");
    }
    // The CoE identity object tells the same as the EEPROM.
    for (auto& obj : slave.dictionary) {
        if (obj.index != 0x1018) {
            continue;
        }
        // In the order of subindexes 1 to 4. Serial has been applied by now, so the object gets
        // the final number; entries of another width are passed over.
        const std::uint32_t values[] = {slave.identity.vendor_id, slave.identity.product_code,
                                        slave.identity.revision, slave.identity.serial};
        for (auto& entry : obj.entries) {
            if (entry.subindex >= 1 && entry.subindex <= 4 && entry.bit_length == 32) {
                entry.default_value.assign(4, 0);
                base::store_u32(entry.default_value.data(), values[entry.subindex - 1]);
            }
        }
    }

    std::uint32_t delay = slave.forwarding_delay_ns;
    if (!attr(e, "ForwardingDelay", delay) || !attr_double(e, "DcDrift", slave.dc_drift_ppm) ||
        !attr_signed(e, "DcStartOffset", slave.dc_start_offset_ns)) {
        return false;
    }
    slave.forwarding_delay_ns = delay;

    // Upstream takes three forms: "#1" for the master's secondary port, a slave name, or a slave
    // name with a port. The name is only stored here and looked up in resolve_topology().
    if (const std::string* up = e.attribute("Upstream");
        up != nullptr && *up == kSecondaryPortName) {
        pending.secondary = true;
        slave.on_secondary_port = true;
    } else if (up != nullptr) {
        pending.upstream_given = true;
        // The last colon splits off the port, so a name that has a colon itself must be given with
        // its port: "a:b:2" is port 2 of "a:b". Without a colon the whole text is the name.
        const auto colon = up->rfind(':');
        pending.upstream_name = up->substr(0, colon);
        if (colon != std::string::npos) {
            std::uint64_t port = 0;
            // Port 0 is left out because it is the side that faces the master.
            if (!parse_unsigned(up->substr(colon + 1), port) || port < 1 || port > 3) {
                return fail(e, "bad Upstream \"" + *up +
                                   "\" (slave name, or name:port with port 1..3)");
            }
            pending.upstream_port = static_cast<int>(port);
        }
    }

    // The children change what the ESI or SII set up, in the order they are written; a repeated
    // element works on the result of the one before.
    for (const auto& c : e.children) {
        if (c.name == "Esc") {
            if (!read_esc(c, slave.esc)) {
                return false;
            }
        } else if (c.name == "Port") {
            if (!read_port(c, slave, pending)) {
                return false;
            }
        } else if (c.name == "Input") {
            if (!read_input(c, slave, pending)) {
                return false;
            }
        } else if (c.name == "Mailbox") {
            if (!read_mailbox(c, slave)) {
                return false;
            }
        } else if (c.name == "Object") {
            if (!read_object(c, slave)) {
                return false;
            }
        } else {
            return fail(c, "unknown element <" + c.name + "> in <Slave>");
        }
    }
    // Each slave gets its frames through port 0, so one without it could not be plugged in
    // anywhere.
    if (!slave.ports[0].present) {
        return fail(e, "slave \"" + slave.name + "\" has no port 0");
    }
    // Now that no <Port> can change the ports any more, the master links are checked and copied
    // into the slave.
    for (std::size_t p = 1; p < 4; ++p) {
        if (pending.master_link[p] && !slave.ports[p].present) {
            return fail(e, "port " + std::to_string(p) + " of \"" + slave.name +
                               "\" links to the master but does not exist");
        }
        if (pending.master_link[p]) {
            slave.ports[p].link = PortLink::Master;
        }
    }
    return check_memory(e, slave);
}

// Works in two steps. First each slave is plugged into its parent's port, which sets both ends of
// the link. Then the bus is walked the way a frame goes, to find out whether the listing has the
// same order, whether a ring closes properly, and where it does.
bool SegmentReader::resolve_topology(SegmentDescription& out)
{
    auto& slaves = out.slaves;
    int second_line = -1; // the slave plugged into the master's secondary port
    // Starts at 1: slave 0 is plugged into the master, and read() has refused an Upstream on it.
    for (std::size_t i = 1; i < slaves.size(); ++i) {
        const PendingSlave& p = pending_[i];
        if (p.secondary) {
            if (second_line >= 0) {
                return fail(p.line, "the master's secondary port takes one slave; \"" +
                                        slaves[second_line].name + "\" is plugged in there");
            }
            // This slave gets no upstream slave. Those listed after it join it by default, which
            // makes up the second line.
            second_line = static_cast<int>(i);
            continue;
        }
        // Without an Upstream the parent is the slave listed just before.
        int parent = static_cast<int>(i) - 1;
        if (p.upstream_given) {
            const auto it = by_name_.find(p.upstream_name);
            if (it == by_name_.end()) {
                return fail(p.line, "Upstream names unknown slave \"" + p.upstream_name + "\"");
            }
            // A parent always has the lower index. This also refuses a slave that names itself,
            // and it rules out loops, so the walk below comes to an end.
            if (it->second >= static_cast<int>(i)) {
                return fail(p.line, "Upstream \"" + p.upstream_name +
                                        "\" must come before this slave in bus order");
            }
            parent = it->second;
        }
        PortDescription& port = slaves[parent].ports[p.upstream_port];
        const std::string where =
            "port " + std::to_string(p.upstream_port) + " of \"" + slaves[parent].name + "\"";
        if (!port.present) {
            return fail(p.line, where + " does not exist");
        }
        // A port takes one cable: it is either the ring's return or the link to a single slave.
        if (port.link == PortLink::Master) {
            return fail(p.line, where + " already returns to the master");
        }
        if (port.peer_slave >= 0) {
            return fail(p.line,
                        where + " already connects \"" + slaves[port.peer_slave].name + "\"");
        }
        // Port 1 carries the line on; ports 2 and 3 are branches.
        port.link = p.upstream_port == 1 ? PortLink::Next : PortLink::Junction;
        port.peer_slave = static_cast<int>(i);
        slaves[i].upstream_slave = parent;
        slaves[i].upstream_port = static_cast<std::uint8_t>(p.upstream_port);
    }
    // The listed order must be the order in which a frame meets the slaves: depth first, each
    // slave's ports taken as the ESC forwards (3, 1, 2). A ring closes at its master port: no slave
    // may lie beyond it.
    // A second line on the master's secondary port follows the first in the listing, in the order
    // its frames meet its slaves.
    std::vector<int> order;
    // The slave and port at which the ring returns; -1 while none has been met.
    int ring_slave = -1;
    int ring_port = -1;
    bool closed_before_visit = false;
    int unreachable = -1;
    // The stack takes the place of recursion: each pair keeps a slave and how many of its ports
    // have been tried, so the walk goes on there after a branch is done.
    std::vector<std::pair<int, int>> stack{{0, 0}}; // slave, next index into kForwardOrder
    order.push_back(0);
    bool second_line_walked = second_line < 0;
    for (;;) {
        // The first line is walked to its end; the second, if there is one, is then started once
        // with the same loop.
        if (stack.empty()) {
            if (second_line_walked) {
                break;
            }
            second_line_walked = true;
            order.push_back(second_line);
            stack.emplace_back(second_line, 0);
            continue;
        }
        // These refer into the stack, so `k` is advanced before a child is pushed and neither is
        // used after that: the push may move the stack's storage.
        auto& [s, k] = stack.back();
        if (k >= 3) {
            stack.pop_back();
            continue;
        }
        const int port = kForwardOrder[k++];
        const PortDescription& pd = slaves[s].ports[port];
        if (pd.link == PortLink::Master) {
            // The ring would need the same port of the master as the second line, so a description
            // can have only one of them.
            if (second_line >= 0) {
                return fail(pending_[s].line, "the master's secondary port has the second line "
                                              "of \"" +
                                                  slaves[second_line].name +
                                                  "\": no ring returns there");
            }
            if (ring_slave >= 0) {
                return fail(pending_[s].line, "the ring returns to the master twice (\"" +
                                                  slaves[ring_slave].name + "\" and \"" +
                                                  slaves[s].name + "\")");
            }
            ring_slave = s;
            ring_port = port;
            continue;
        }
        if (pd.peer_slave >= 0) {
            const int child = pd.peer_slave;
            // A slave met after the ring's return is out of reach; the first such is kept for the
            // message. As port 3 comes before port 1, a return on port 3 cuts off a slave on port
            // 1 of the same device, while a return on port 2 does not.
            if (ring_slave >= 0 && !closed_before_visit) {
                closed_before_visit = true;
                unreachable = child;
            }
            order.push_back(child);
            stack.emplace_back(child, 0);
        }
    }
    // Reported before the listing order is compared, since this is the more telling message for
    // such a bus.
    if (closed_before_visit) {
        return fail(pending_[unreachable].line,
                    "slave \"" + slaves[unreachable].name +
                        "\" lies beyond the ring's return (port " + std::to_string(ring_port) +
                        " of \"" + slaves[ring_slave].name + "\"): frames would never reach it");
    }
    // Each slave must be met at its own index. Take A with B on port 1 and C on port 3, listed A,
    // B, C: the walk meets A, C, B, so C is reported as met as slave 1 but listed as slave 2.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] != static_cast<int>(i)) {
            const int s = order[i];
            return fail(pending_[s].line, "slaves are not listed in bus order: \"" +
                                              slaves[s].name + "\" is met as slave " +
                                              std::to_string(i) + " but listed as slave " +
                                              std::to_string(s));
        }
    }
    out.ring = ring_slave >= 0;
    return true;
}

// Turns a slave's name into its index. An absent optional attribute leaves `index` at the default
// of the fault struct.
bool SegmentReader::slave_ref(const XmlElement& e, const char* key, const SegmentDescription& seg,
                              int& index, bool required)
{
    const std::string* a = e.attribute(key);
    if (a == nullptr) {
        return !required || fail(e, "<" + e.name + "> needs the attribute " + key);
    }
    const auto it = by_name_.find(*a);
    if (it == by_name_.end()) {
        return fail(e, "<" + e.name + "> names unknown slave \"" + *a + "\"");
    }
    (void)seg;
    index = it->second;
    return true;
}

// The element's name picks the kind of fault. Each branch checks the attribute names before
// reading the values, tests what they mean together, and stores the struct only when all is right.
// Faults that need a mailbox or CoE are held against the slave at the end.
bool SegmentReader::read_fault(const XmlElement& e, const SegmentDescription& seg,
                               FaultEntry& entry)
{
    entry.origin = name_ + ":" + std::to_string(e.line);
    // Frames count from 1, so a written 0 is refused. A 0 found in an optional frame number
    // afterwards can then only come from its default.
    auto frame_attr = [&](const char* key, std::uint64_t& frame, bool required) {
        if (!attr(e, key, frame, required)) {
            return false;
        }
        if (e.attribute(key) != nullptr && frame == 0) {
            return fail(e, std::string(key) + " counts frames from 1");
        }
        return true;
    };
    // The counterpart of attr() for AL states; an absent optional one leaves the default in place.
    auto state_attr = [&](const char* key, AlState& state, bool required) {
        const std::string* a = e.attribute(key);
        if (a == nullptr) {
            return !required || fail(e, "<" + e.name + "> needs the attribute " + key);
        }
        if (!parse_state(*a, state)) {
            return fail(e, "bad state \"" + *a + "\" (INIT, PREOP, BOOT, SAFEOP or OP)");
        }
        return true;
    };
    const std::string& type = e.name;
    if (type == "DropFrame") {
        FaultDropFrame f;
        if (!check_attributes(e, {"Frame", "Slave"}) || !frame_attr("Frame", f.frame, true) ||
            !slave_ref(e, "Slave", seg, f.slave, false)) {
            return false;
        }
        entry.fault = f;
    } else if (type == "IgnoreRegister") {
        FaultIgnoreRegister f;
        if (!check_attributes(e, {"Slave", "Address", "Length", "Access", "Frame", "Until"}) ||
            !slave_ref(e, "Slave", seg, f.slave, false) || !attr(e, "Address", f.address, true) ||
            !attr(e, "Length", f.length) || !frame_attr("Frame", f.frame, false) ||
            !frame_attr("Until", f.until, false)) {
            return false;
        }
        // Added in 64 bits so that the sum cannot wrap. From Address 0xFFFF a Length of 1 just
        // reaches 0x10000 and passes; 2 is refused.
        if (f.length == 0 || std::uint64_t{f.address} + f.length > 0x10000) {
            return fail(e, "Length must be 1.." + std::to_string(0x10000 - f.address) +
                               " from Address " + hex(f.address, 4));
        }
        // Until may be left out, which the 0 stands for; when given it has to be later than Frame,
        // not equal to it.
        if (f.until != 0 && f.until <= f.frame) {
            return fail(e, "Until must come after Frame");
        }
        if (const std::string* access = e.attribute("Access")) {
            if (*access == "read") {
                f.access = AccessKind::Read;
            } else if (*access == "write") {
                f.access = AccessKind::Write;
            } else if (*access != "any") {
                return fail(e, "bad Access \"" + *access + "\" (read, write or any)");
            }
        }
        entry.fault = f;
    } else if (type == "Plug" || type == "Unplug") {
        FaultPlug f;
        // Plug and Unplug share one struct and differ only in this flag.
        f.plugged = type == "Plug";
        if (!check_attributes(e, {"Slave", "Frame"}) ||
            !slave_ref(e, "Slave", seg, f.slave, true) || !frame_attr("Frame", f.frame, true)) {
            return false;
        }
        entry.fault = f;
    } else if (type == "AlError") {
        FaultAlError f;
        if (!check_attributes(e, {"Slave", "Frame", "Code", "To"}) ||
            !slave_ref(e, "Slave", seg, f.slave, true) || !frame_attr("Frame", f.frame, true) ||
            !attr(e, "Code", f.al_status_code, true) || !state_attr("To", f.to, false)) {
            return false;
        }
        if (f.al_status_code == 0) {
            return fail(e, "Code 0 means no error: an AL error needs an AL status code");
        }
        entry.fault = f;
    } else if (type == "CorruptFrame") {
        FaultCorruptFrame f;
        if (!check_attributes(e, {"Frame", "Slave", "Port"}) ||
            !frame_attr("Frame", f.frame, true) || !slave_ref(e, "Slave", seg, f.slave, false) ||
            !attr(e, "Port", f.port)) {
            return false;
        }
        // The port number is tested before it serves as an index. Slave is optional here, so the
        // lookup may use the struct's default index.
        if (f.port > 3 || !seg.slaves[f.slave].ports[f.port].present) {
            return fail(e, "slave \"" + seg.slaves[f.slave].name + "\" has no port " +
                               std::to_string(f.port));
        }
        entry.fault = f;
    } else if (type == "LinkBreak") {
        FaultLinkBreak f;
        if (!check_attributes(e, {"Slave", "Peer", "Frame", "Heal"}) ||
            !slave_ref(e, "Slave", seg, f.slave_a, true) ||
            !slave_ref(e, "Peer", seg, f.slave_b, true) || !frame_attr("Frame", f.frame, true) ||
            !frame_attr("Heal", f.heal_frame, false)) {
            return false;
        }
        // The two are neighbours when either is plugged into the other, so Slave and Peer may be
        // given in any order. upstream_slave is set by resolve_topology(), which is why the faults
        // are read after it.
        if (seg.slaves[f.slave_a].upstream_slave != f.slave_b &&
            seg.slaves[f.slave_b].upstream_slave != f.slave_a) {
            return fail(e, "\"" + seg.slaves[f.slave_a].name + "\" and \"" +
                               seg.slaves[f.slave_b].name + "\" are not neighbours");
        }
        // As with Until: 0 means no Heal was given, and a given one must be later than the break.
        if (f.heal_frame != 0 && f.heal_frame <= f.frame) {
            return fail(e, "Heal must come after Frame");
        }
        entry.fault = f;
    } else if (type == "DelayStateChange") {
        FaultDelayStateChange f;
        if (!check_attributes(e, {"Slave", "Frames", "To"}) ||
            !slave_ref(e, "Slave", seg, f.slave, true) || !attr(e, "Frames", f.frames, true) ||
            !state_attr("To", f.to, false)) {
            return false;
        }
        entry.fault = f;
    } else if (type == "RefuseTransition") {
        FaultRefuseTransition f;
        if (!check_attributes(e, {"Slave", "From", "To", "Code"}) ||
            !slave_ref(e, "Slave", seg, f.slave, true) || !state_attr("From", f.from, false) ||
            !state_attr("To", f.to, true) || !attr(e, "Code", f.al_status_code, true)) {
            return false;
        }
        if (f.al_status_code == 0) {
            return fail(e, "Code 0 means no error: a refused transition needs an AL status code");
        }
        entry.fault = f;
    } else if (type == "EepromBusy") {
        FaultEepromBusy f;
        if (!check_attributes(e, {"Slave", "Polls"}) ||
            !slave_ref(e, "Slave", seg, f.slave, true) || !attr(e, "Polls", f.polls, true)) {
            return false;
        }
        entry.fault = f;
    } else if (type == "MailboxLate") {
        FaultMailboxDelay f;
        if (!check_attributes(e, {"Slave", "Frames"}) ||
            !slave_ref(e, "Slave", seg, f.slave, true) || !attr(e, "Frames", f.frames, true)) {
            return false;
        }
        entry.fault = f;
    } else if (type == "MailboxNever") {
        FaultMailboxDelay f;
        // MailboxNever is stored as a mailbox delay too, with this flag in place of a number of
        // frames.
        f.never = true;
        if (!check_attributes(e, {"Slave"}) || !slave_ref(e, "Slave", seg, f.slave, true)) {
            return false;
        }
        entry.fault = f;
    } else if (type == "SdoAbort") {
        FaultSdoAbort f;
        // Read into a byte first because the fault's own field must also hold -1.
        std::uint8_t sub = 0;
        if (!check_attributes(
                e, {"Slave", "Index", "Subindex", "Code", "Phase", "Segment", "Direction"}) ||
            !slave_ref(e, "Slave", seg, f.slave, true) || !attr(e, "Index", f.index, true) ||
            !attr(e, "Subindex", sub) || !attr(e, "Code", f.abort_code, true) ||
            !attr(e, "Segment", f.segment)) {
            return false;
        }
        if (f.abort_code == 0) {
            return fail(e, "Code 0 is no SDO abort code");
        }
        // -1 marks that no Subindex was written; 0 could not do so, being a subindex of its own.
        f.subindex = e.attribute("Subindex") != nullptr ? sub : -1;
        const bool segment_given = e.attribute("Segment") != nullptr;
        if (segment_given && f.segment == 0) {
            return fail(e, "Segment counts the segments of a transfer from 1");
        }
        // Without a Phase the Segment number decides: given, the abort falls on that segment;
        // otherwise on the initiate step.
        f.phase = segment_given ? SdoPhase::Segment : SdoPhase::Initiate;
        if (const std::string* phase = e.attribute("Phase")) {
            const std::string p = upper(*phase);
            if (p == "INITIATE") {
                f.phase = SdoPhase::Initiate;
            } else if (p == "SEGMENT") {
                f.phase = SdoPhase::Segment;
            } else if (p == "LAST") {
                f.phase = SdoPhase::Last;
            } else {
                return fail(e, "bad Phase \"" + *phase + "\" (Initiate, Segment or Last)");
            }
        }
        // A Segment number and the phase Segment must come together. Segment="3" alone passes,
        // Phase="Segment" without a number fails, and so does Phase="Last" with one.
        if ((f.phase == SdoPhase::Segment) != segment_given) {
            return fail(e, "Phase Segment goes with a Segment number, and only it");
        }
        if (const std::string* direction = e.attribute("Direction")) {
            const std::string d = upper(*direction);
            if (d == "UPLOAD") {
                f.direction = SdoDirection::Upload;
            } else if (d == "DOWNLOAD") {
                f.direction = SdoDirection::Download;
            } else {
                return fail(e, "bad Direction \"" + *direction + "\" (Upload or Download)");
            }
        }
        entry.fault = f;
    } else if (type == "Emergency") {
        FaultEmergency f;
        if (!check_attributes(e, {"Slave", "Frame", "Sdo", "Code", "Register", "Data", "Count"}) ||
            !slave_ref(e, "Slave", seg, f.slave, true) || !attr(e, "Sdo", f.sdo) ||
            !frame_attr("Frame", f.frame, e.attribute("Sdo") == nullptr) ||
            !attr(e, "Code", f.error_code, true) || !attr(e, "Register", f.error_register) ||
            !attr(e, "Count", f.count)) {
            return false;
        }
        // Both given is refused, and so is an Sdo of 0, which would otherwise look like none.
        if (e.attribute("Sdo") != nullptr && (f.sdo == 0 || e.attribute("Frame") != nullptr)) {
            return fail(e, "Sdo counts SDO requests from 1 and stands instead of Frame");
        }
        if (f.count == 0 || f.count > kMaxEmergencyBurst) {
            return fail(e, "Count must be 1.." + std::to_string(kMaxEmergencyBurst));
        }
        if (const std::string* data = e.attribute("Data")) {
            // Up to five bytes of the manufacturer-specific field, as hex digits in wire order.
            std::vector<std::uint8_t> bytes;
            // The size is checked before the copy into the fixed array. With fewer than five bytes
            // the rest of the array keeps its defaults.
            if (!hex_bytes(*data, bytes) || bytes.size() > f.data.size()) {
                return fail(e, "Data \"" + *data + "\" is not up to five bytes of hex digits");
            }
            std::copy(bytes.begin(), bytes.end(), f.data.begin());
        }
        entry.fault = f;
    } else if (type == "FoeBusy") {
        FaultFoeBusy f;
        if (!check_attributes(e, {"Slave", "Every", "Count"}) ||
            !slave_ref(e, "Slave", seg, f.slave, true) || !attr(e, "Every", f.every) ||
            !attr(e, "Count", f.count)) {
            return false;
        }
        // Both fields have defaults, so a 0 here can only be one that was written or a default of
        // 0; either is refused.
        if (f.every == 0 || f.count == 0) {
            return fail(e, "Every and Count count packets from 1");
        }
        entry.fault = f;
    } else if (type == "FoeError") {
        FaultFoeError f;
        if (!check_attributes(e, {"Slave", "Packet", "Code"}) ||
            !slave_ref(e, "Slave", seg, f.slave, true) || !attr(e, "Packet", f.packet) ||
            !attr(e, "Code", f.code, true)) {
            return false;
        }
        if (f.packet == 0) {
            return fail(e, "Packet counts the packets of a transfer from 1");
        }
        entry.fault = f;
    } else {
        return fail(e, "unknown fault type <" + type +
                           "> (DropFrame, CorruptFrame, LinkBreak, DelayStateChange, "
                           "RefuseTransition, EepromBusy, MailboxLate, MailboxNever, SdoAbort, "
                           "Emergency, IgnoreRegister, Plug, Unplug, AlError, FoeBusy, FoeError)");
    }
    // Slave-bound faults need a slave that can have them.
    if (const auto* f = std::get_if<FaultSdoAbort>(&entry.fault)) {
        // The index is set for certain, because this kind of fault requires its Slave; the same
        // goes for the two checks that follow.
        if ((seg.slaves[f->slave].mailbox.protocols & MBX_COE) == 0) {
            return fail(e, "slave \"" + seg.slaves[f->slave].name + "\" has no CoE");
        }
    }
    if (const auto* f = std::get_if<FaultEmergency>(&entry.fault)) {
        if ((seg.slaves[f->slave].mailbox.protocols & MBX_COE) == 0) {
            return fail(e, "slave \"" + seg.slaves[f->slave].name + "\" has no CoE");
        }
    }
    if (const auto* f = std::get_if<FaultMailboxDelay>(&entry.fault)) {
        if (!seg.slaves[f->slave].mailbox.present()) {
            return fail(e, "slave \"" + seg.slaves[f->slave].name + "\" has no mailbox");
        }
    }
    return true;
}

// Reads the whole segment. The steps depend on each other: the EsiFolder must be known before the
// first slave, all the slaves before the links and wires, and the links before the faults.
bool SegmentReader::read(const XmlElement& root, SegmentDescription& out)
{
    if (root.name != "Segment") {
        return fail(root, "root element is <" + root.name + ">, not <Segment>");
    }
    if (!check_attributes(root, {"Name", "EsiFolder"})) {
        return false;
    }
    // A description copied away from the examples names where their ESI files stay: a folder of
    // the user's choosing, relative to the description's own folder or absolute.
    if (const std::string* folder = root.attribute("EsiFolder")) {
        if (folder->empty()) {
            return fail(root, "EsiFolder is empty: name the folder of the ESI files");
        }
        // Read once here, then tried by find_esi() for each slave with an Esi after the two
        // folders near the description.
        esi_folder_ =
            folder->front() == '/' ? *folder : join(base_dir_.empty() ? "." : base_dir_, *folder);
    }
    const std::string* name = root.attribute("Name");
    out.name = name != nullptr ? *name : std::string();
    // Only remembered while the slaves are read; it points into `root`, which stays unchanged
    // during the read.
    const XmlElement* faults = nullptr;
    for (const auto& c : root.children) {
        if (c.name == "Slave") {
            if (faults != nullptr) {
                return fail(c, "<Slave> after <Faults>: list the slaves first");
            }
            SlaveDescription slave;
            PendingSlave pending;
            if (!read_slave(c, out.slaves.size(), slave, pending)) {
                return false;
            }
            // The index is the place the slave takes just below, so the name must be entered
            // before the push. emplace() changes nothing when the name exists, which shows a
            // repeated one.
            if (!by_name_.emplace(slave.name, static_cast<int>(out.slaves.size())).second) {
                return fail(c, "slave name \"" + slave.name + "\" used twice");
            }
            out.slaves.push_back(std::move(slave));
            // Pushed together with the slave to keep both lists at the same index.
            pending_.push_back(pending);
        } else if (c.name == "Faults") {
            if (faults != nullptr) {
                return fail(c, "more than one <Faults>");
            }
            faults = &c;
        } else {
            return fail(c, "unknown element <" + c.name + "> in <Segment>");
        }
    }
    if (out.slaves.empty()) {
        return fail(root, "segment has no <Slave>");
    }
    // Checked here because resolve_topology() starts at the second slave and would pass over it.
    if (pending_.front().upstream_given || pending_.front().secondary) {
        return fail(pending_.front().line,
                    "the first slave is plugged into the master: no Upstream");
    }
    // If the links fail, the wires are not tried, so the message of the first error stands.
    if (!resolve_topology(out) || !resolve_inputs(out)) {
        return false;
    }
    if (faults != nullptr) {
        if (!check_attributes(*faults, {})) {
            return false;
        }
        // The faults keep the order in which they are listed.
        for (const auto& f : faults->children) {
            FaultEntry entry;
            if (!read_fault(f, out, entry)) {
                return false;
            }
            out.faults.push_back(std::move(entry));
        }
    }
    return true;
}

} // namespace

// `base_dir` is where relative file names start and `name` is what messages call the text. `out`
// is emptied only once the XML has parsed, and a later error leaves it partly filled, so it is of
// use only after true.
bool load_segment_description_text(const std::string& text, const std::string& base_dir,
                                   const std::string& name, const DescriptionOptions& options,
                                   SegmentDescription& out, std::string& error)
{
    XmlElement root;
    if (!parse_xml(text, name, root, error)) {
        return false;
    }
    out = SegmentDescription{};
    SegmentReader reader(name, base_dir, options, error);
    return reader.read(root, out);
}

// Reads the file and takes its folder as the base for the ESI and SII files it names.
bool load_segment_description(const std::string& path, const DescriptionOptions& options,
                              SegmentDescription& out, std::string& error)
{
    std::string text;
    if (!read_file(path, text, error)) {
        return false;
    }
    // A bare file name has no parent and gives an empty folder, which the reader takes as the
    // working directory.
    const std::string dir = fs::path(path).parent_path().string();
    if (!load_segment_description_text(text, dir, path, options, out, error)) {
        return false;
    }
    // Set last, because loading the text starts `out` afresh and would wipe it.
    out.path = path;
    return true;
}

// The short form for callers without options of their own.
bool load_segment_description(const std::string& path, SegmentDescription& out, std::string& error)
{
    return load_segment_description(path, DescriptionOptions{}, out, error);
}

} // namespace tarn::sim
