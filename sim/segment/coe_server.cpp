// The CoE server: SDO transfers, SDO information and emergencies over the slave's dictionary.
//
// Every request is checked before anything is taken: a download that aborts leaves the
// dictionary as it was. Replies go out through the context, which queues them behind each other,
// so a fragmented SDO information answer is queued whole and reaches the master fragment by
// fragment as it reads the mailbox.
#include "sim/segment/coe_server.h"

#include "base/byteorder.h"
#include "sim/segment/esc.h"

#include <algorithm>
#include <cstdio>
#include <variant>

namespace tarn::sim {

namespace {

// CoE header services (bits 12-15 of the CoE header).
constexpr std::uint8_t COE_EMERGENCY = 1;
constexpr std::uint8_t COE_SDO_REQUEST = 2;
constexpr std::uint8_t COE_SDO_RESPONSE = 3;
constexpr std::uint8_t COE_SDO_INFORMATION = 8;

constexpr std::size_t COE_HEADER_SIZE = 2;
constexpr std::size_t SDO_HEADER_SIZE = 8;  // command, index, subindex, data or size
constexpr std::size_t INFO_HEADER_SIZE = 4; // opcode, reserved, fragments left

// SDO information opcodes.
enum InfoOpcode : std::uint8_t {
    INFO_OD_LIST_REQUEST = 1,
    INFO_OD_LIST_RESPONSE = 2,
    INFO_OBJECT_REQUEST = 3,
    INFO_OBJECT_RESPONSE = 4,
    INFO_ENTRY_REQUEST = 5,
    INFO_ENTRY_RESPONSE = 6,
    INFO_ERROR = 7,
};
constexpr std::uint8_t INFO_MORE_FOLLOWS = 0x80;
constexpr std::uint8_t VALUE_INFO_DEFAULT = 0x10;

// Mailbox details bits of the SII general category.
constexpr std::uint8_t DETAILS_SDO_INFO = 0x02;
constexpr std::uint8_t DETAILS_COMPLETE_ACCESS = 0x20;

constexpr std::uint16_t TYPE_VISIBLE_STRING = 0x0009;
constexpr std::uint16_t TYPE_OCTET_STRING = 0x000A;
constexpr std::uint16_t TYPE_UNICODE_STRING = 0x000B;

// Rounds up to whole bytes: 1 bit takes one byte, 12 bits take two.
std::size_t byte_size(const CoeEntry& e)
{
    return (static_cast<std::size_t>(e.bit_length) + 7) / 8;
}

bool is_string(std::uint16_t type)
{
    return type == TYPE_VISIBLE_STRING || type == TYPE_OCTET_STRING || type == TYPE_UNICODE_STRING;
}

bool is_assignment(std::uint16_t index)
{
    return index == 0x1C12 || index == 0x1C13;
}

bool is_mapping(std::uint16_t index)
{
    return (index >= 0x1600 && index <= 0x17FF) || (index >= 0x1A00 && index <= 0x1BFF);
}

// Complete access carries subindex 0 as 16 bits (8 bits of padding); the entries after it follow
// bit by bit as the object lays them out.
constexpr std::size_t SUBINDEX0_BITS = 16;

// Copies bits counted from the least significant bit of each byte, without a requirement that
// either position starts a byte. Target bits outside the copied range keep their value, so
// neighbours sharing a byte are not disturbed. The caller must make sure that both spans hold the
// range, as nothing is checked here.
void copy_bits(std::span<const std::uint8_t> from, std::size_t from_bit, std::span<std::uint8_t> to,
               std::size_t to_bit, std::size_t count)
{
    // Whole bytes on byte boundaries go at once (large objects under complete access), so that a
    // frame that carries their last segment is answered in time.
    if (from_bit % 8 == 0 && to_bit % 8 == 0 && count >= 8) {
        // Twelve bits between byte boundaries, for example, move one byte here and leave four bits
        // to the loop below.
        const std::size_t bytes = count / 8;
        std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(from_bit / 8), bytes,
                    to.begin() + static_cast<std::ptrdiff_t>(to_bit / 8));
        from_bit += bytes * 8;
        to_bit += bytes * 8;
        count -= bytes * 8;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t f = from_bit + i;
        const std::size_t t = to_bit + i;
        const auto mask = static_cast<std::uint8_t>(1u << (t % 8));
        if ((from[f / 8] >> (f % 8)) & 1) {
            to[t / 8] = static_cast<std::uint8_t>(to[t / 8] | mask);
        } else {
            to[t / 8] = static_cast<std::uint8_t>(to[t / 8] & ~mask);
        }
    }
}

// The bit that stands for a state within the three-bit read and write fields of an entry's access
// word. Zero for the remaining states makes access_error() refuse access there.
std::uint8_t state_bit(AlState state)
{
    switch (state) {
    case AlState::PreOp:
        return 0x01;
    case AlState::SafeOp:
        return 0x02;
    case AlState::Op:
        return 0x04;
    default:
        return 0x00;
    }
}

} // namespace

// Takes over the dictionary with a current value beside each entry's description. The values start
// from the defaults, and an entry in `objects_` is the place later reads, writes and process data
// all work on.
CoeServer::CoeServer(const SlaveDescription& slave)
    : rx_pdos_(slave.process_data.rx_pdos), tx_pdos_(slave.process_data.tx_pdos),
      reply_size_(slave.mailbox.tx_size), details_(slave.mailbox.coe_details)
{
    for (const auto& o : slave.dictionary) {
        Object object;
        object.desc = o;
        // The entries are kept once, in Object::entries together with their values. Leaving a
        // second list in the description would invite code to use entries that have no current
        // value.
        object.desc.entries.clear();
        for (const auto& e : o.entries) {
            Entry entry{e, e.default_value};
            // Fixes the value's size to the entry's bit length: a short or absent default is
            // padded with zeros, a longer one is cut. write() takes this size as the length of the
            // entry.
            entry.value.resize(byte_size(e), 0);
            object.entries.push_back(std::move(entry));
        }
        objects_.push_back(std::move(object));
    }
    // The generated objects are appended at the end, so they must be in place before the sort that
    // the binary search in find() relies on.
    add_pdo_objects();
    std::sort(objects_.begin(), objects_.end(),
              [](const Object& a, const Object& b) { return a.desc.index < b.desc.index; });
}

namespace {

// Describes one entry of a generated PDO object, with the value as its little-endian default. An
// 8-bit count of 3 becomes the single byte 3, and a 16-bit PDO index of 0x1600 becomes 0x00, 0x16.
CoeEntry pdo_object_entry(std::uint8_t subindex, std::uint16_t type, std::uint32_t bits,
                          std::uint16_t access, std::uint64_t value)
{
    CoeEntry e;
    e.subindex = subindex;
    e.data_type = type;
    e.bit_length = bits;
    e.access = access;
    e.default_value.resize((bits + 7) / 8);
    base::store_le_bytes(e.default_value.data(), value, e.default_value.size());
    char name[16];
    std::snprintf(name, sizeof(name), "SubIndex %03u", unsigned{subindex});
    e.name = name;
    return e;
}

} // namespace

// A dictionary that the description leaves without the PDO objects (an ESI that lists the PDOs
// but no dictionary) gets them from the described PDOs: the assignment of each direction with a
// slot for every PDO of it, holding those assigned by default, and each PDO's mapping. They may
// be written in PRE-OP as far as the slave's CoE details allow (PdoAssign, PdoConfig; a fixed
// PDO keeps its mapping), as configuration tools then write them. They decide the process data
// lengths; the process data themselves stay as without them (mirrored bytes and counts), as
// there are no objects for them to reach.
void CoeServer::add_pdo_objects()
{
    constexpr std::uint16_t kUnsigned8 = 0x0005;
    constexpr std::uint16_t kUnsigned16 = 0x0006;
    constexpr std::uint16_t kUnsigned32 = 0x0007;
    constexpr std::uint8_t kDetailsPdoAssign = 0x04;
    constexpr std::uint8_t kDetailsPdoConfig = 0x08;
    // A plain search, because the objects are not sorted yet when this runs and find() would miss
    // some.
    const auto has = [&](std::uint16_t index) {
        return std::any_of(objects_.begin(), objects_.end(),
                           [index](const Object& o) { return o.desc.index == index; });
    };
    const auto add = [&](std::uint16_t index, CoeObjectCode code, std::uint16_t type,
                         const std::string& name, std::vector<CoeEntry> entries) {
        Object object;
        object.desc.index = index;
        object.desc.object_code = code;
        object.desc.data_type = type;
        object.desc.name = name;
        for (auto& e : entries) {
            Entry entry{e, e.default_value};
            object.entries.push_back(std::move(entry));
        }
        objects_.push_back(std::move(object));
    };
    for (const bool rx : {true, false}) {
        const std::vector<Pdo>& pdos = rx ? rx_pdos_ : tx_pdos_;
        if (pdos.empty()) {
            continue;
        }
        for (const Pdo& pdo : pdos) {
            // An object that the dictionary already has wins over a generated one. Subindex 0
            // holds the count, and at most 254 entries follow it, so the 8-bit subindex below
            // cannot wrap.
            if (has(pdo.index) || pdo.entries.size() > 254) {
                continue;
            }
            // Changing a mapping takes both the slave's permission and a PDO that is not fixed.
            // Without either, the entries are generated as readable but not writable.
            const bool configurable = (details_ & kDetailsPdoConfig) != 0 && !pdo.fixed;
            const std::uint16_t access =
                COE_READ_ALL | (configurable ? std::uint16_t{COE_WRITE_PREOP} : std::uint16_t{0});
            std::vector<CoeEntry> entries = {pdo_object_entry(
                0, kUnsigned8, 8, access, static_cast<std::uint8_t>(pdo.entries.size()))};
            std::uint8_t k = 1;
            for (const PdoEntry& e : pdo.entries) {
                // Each mapping value packs index, subindex and bit length into 32 bits. Eight bits
                // of 0x7000 subindex 1 become 0x70000108, the form that layout() and check_value()
                // take apart again.
                entries.push_back(pdo_object_entry(
                    k++, kUnsigned32, 32, access,
                    std::uint32_t{e.index} << 16 | std::uint32_t{e.subindex} << 8 | e.bit_length));
            }
            add(pdo.index, CoeObjectCode::Record, kUnsigned32, pdo.name, std::move(entries));
        }
        const std::uint16_t assign = rx ? 0x1C12 : 0x1C13;
        if (has(assign) || pdos.size() > 254) {
            continue;
        }
        const std::uint16_t access =
            COE_READ_ALL | ((details_ & kDetailsPdoAssign) != 0 ? std::uint16_t{COE_WRITE_PREOP}
                                                                : std::uint16_t{0});
        std::vector<CoeEntry> entries;
        // The assigned PDOs fill the first slots without holes. Of three PDOs with one assigned by
        // default, subindex 0 counts 1, slot 1 holds that PDO's index, and slots 2 and 3 hold 0.
        std::uint8_t assigned = 0;
        for (const Pdo& pdo : pdos) {
            if (pdo.sm >= 0) {
                ++assigned;
                entries.push_back(pdo_object_entry(assigned, kUnsigned16, 16, access, pdo.index));
            }
        }
        // Empty slots let a master assign more PDOs later: check_value() allows a count no higher
        // than the last subindex that exists.
        for (std::size_t k = entries.size(); k < pdos.size(); ++k) {
            entries.push_back(
                pdo_object_entry(static_cast<std::uint8_t>(k + 1), kUnsigned16, 16, access, 0));
        }
        // The count goes in front once it is known. Entries must stay in ascending subindex order,
        // since complete access lays them out in this order and the last one is taken as the
        // highest.
        entries.insert(entries.begin(), pdo_object_entry(0, kUnsigned8, 8, access, assigned));
        // The flag set after this call makes take_outputs() and make_inputs() decline, while
        // process_data_lengths() does use the generated assignment.
        add(assign, CoeObjectCode::Array, kUnsigned16, rx ? "RxPDO assign" : "TxPDO assign",
            std::move(entries));
        (rx ? made_rx_assignment_ : made_tx_assignment_) = true;
    }
}

// ---- lookup and checks ------------------------------------------------------------------------

CoeServer::Object* CoeServer::find(std::uint16_t index)
{
    // Removing const is sound here, because the search runs on this object, which the caller holds
    // as non-const.
    return const_cast<Object*>(static_cast<const CoeServer*>(this)->find(index));
}

// A binary search, valid because the constructor sorts the objects by index and nothing is added
// later in the shown code paths. Null means that there is no such object.
const CoeServer::Object* CoeServer::find(std::uint16_t index) const
{
    const auto it =
        std::lower_bound(objects_.begin(), objects_.end(), index,
                         [](const Object& o, std::uint16_t i) { return o.desc.index < i; });
    return it != objects_.end() && it->desc.index == index ? &*it : nullptr;
}

CoeServer::Entry* CoeServer::find_entry(Object& object, std::uint8_t subindex)
{
    return const_cast<Entry*>(find_entry(static_cast<const Object&>(object), subindex));
}

// Entries are searched one by one, so a gap in the subindexes is simply not found and gives null.
const CoeServer::Entry* CoeServer::find_entry(const Object& object, std::uint8_t subindex)
{
    for (const auto& e : object.entries) {
        if (e.desc.subindex == subindex) {
            return &e;
        }
    }
    return nullptr;
}

// Asks the fault script whether this step of a transfer is to be aborted, and with which code; 0
// lets it pass. The first fault that matches decides. A negative subindex in a fault matches each
// subindex, and the direction Both matches reads and writes alike.
std::uint32_t CoeServer::scripted_abort(const MailboxContext& context, std::uint16_t index,
                                        std::uint8_t subindex, bool write, SdoPhase phase,
                                        std::uint32_t segment, bool last) const
{
    const SdoDirection direction = write ? SdoDirection::Download : SdoDirection::Upload;
    for (const auto& fault : context.faults()) {
        const auto* abort = std::get_if<FaultSdoAbort>(&fault);
        if (abort == nullptr || abort->index != index ||
            (abort->subindex >= 0 && abort->subindex != subindex) ||
            (abort->direction != SdoDirection::Both && abort->direction != direction)) {
            continue;
        }
        // In the segment phase the segment number has to match as well. A fault set for the last
        // segment is reported by its phase alone, so it can be used without knowing how many
        // segments the mailbox size leads to.
        const bool hit =
            abort->phase == phase && (phase != SdoPhase::Segment || abort->segment == segment);
        if (hit || (abort->phase == SdoPhase::Last && phase == SdoPhase::Segment && last)) {
            return abort->abort_code;
        }
    }
    return 0;
}

std::uint32_t CoeServer::access_error(const Object& object, const Entry& entry, bool write,
                                      AlState state)
{
    // Bits 0 to 2 of the access word allow reading and bits 3 to 5 writing, one bit each for
    // PRE-OP, SAFE-OP and OP. An access word of 0x0F reads in all three states and can be written
    // in PRE-OP only.
    const auto allowed = static_cast<std::uint8_t>(write ? (entry.desc.access >> 3) & 0x07
                                                         : entry.desc.access & 0x07);
    // An entry closed in each state is read-only or write-only by nature. One that is open in some
    // other state gets the state error below, which tells the master that the access can succeed
    // later.
    if (allowed == 0) {
        return write ? SDO_ABORT_READ_ONLY : SDO_ABORT_WRITE_ONLY;
    }
    if ((allowed & state_bit(state)) == 0) {
        return SDO_ABORT_STATE;
    }
    // The PDO configuration changes in PRE-OP only, whatever the entry allows otherwise.
    const std::uint16_t index = object.desc.index;
    if (write && (is_assignment(index) || is_mapping(index)) && state != AlState::PreOp) {
        return SDO_ABORT_STATE;
    }
    return 0;
}

// What a value may be, beyond its length: subindex 0 counts no more entries than there are, an
// assignment names mapping objects of its direction, a mapping names mappable entries.
std::uint32_t CoeServer::check_value(const Object& object, const Entry& entry,
                                     std::span<const std::uint8_t> value, bool whole_object) const
{
    const std::uint16_t index = object.desc.index;
    const bool compound = object.desc.object_code != CoeObjectCode::Var;
    if (compound && entry.desc.subindex == 0) {
        // Relies on the entries being in ascending order of subindex, so that the last one has the
        // highest.
        const std::uint8_t highest =
            object.entries.empty() ? 0 : object.entries.back().desc.subindex;
        if (value.empty() || value[0] > highest) {
            return SDO_ABORT_VALUE_TOO_HIGH;
        }
        return 0;
    }
    // A slot may change on its own only while the count is 0, so the configuration is out of use
    // during the change. The master writes 0 to subindex 0, then the slots, then the new count.
    // Complete access brings count and slots together and is exempt.
    if ((is_assignment(index) || is_mapping(index)) && !whole_object) {
        const Entry* count = find_entry(object, 0);
        if (count != nullptr && !count->value.empty() && count->value[0] != 0) {
            return SDO_ABORT_SUBINDEX0_NOT_ZERO;
        }
    }
    if (is_assignment(index)) {
        const auto pdo = static_cast<std::uint16_t>(
            base::load_le_bytes(value.data(), std::min<std::size_t>(value.size(), 2)));
        const bool rx = index == 0x1C12;
        const std::uint16_t lo = rx ? 0x1600 : 0x1A00;
        // Zero leaves the slot empty, whatever the direction.
        if (pdo == 0) {
            return 0;
        }
        const auto& pdos = rx ? rx_pdos_ : tx_pdos_;
        const bool described =
            std::any_of(pdos.begin(), pdos.end(), [pdo](const Pdo& p) { return p.index == pdo; });
        // Output assignments accept 0x1600 to 0x17FF and input assignments 0x1A00 to 0x1BFF.
        // Within the range the PDO must also be known, either as a mapping object in the
        // dictionary or from the description, because layout() draws on these two sources.
        if (pdo < lo || pdo > lo + 0x1FF || (find(pdo) == nullptr && !described)) {
            return SDO_ABORT_VALUE_RANGE;
        }
        return 0;
    }
    if (is_mapping(index)) {
        const auto mapped = static_cast<std::uint32_t>(
            base::load_le_bytes(value.data(), std::min<std::size_t>(value.size(), 4)));
        // Takes the packed value apart: 0x70000108 names object 0x7000, subindex 1, with 8 bits.
        const auto target_index = static_cast<std::uint16_t>(mapped >> 16);
        const auto target_sub = static_cast<std::uint8_t>(mapped >> 8);
        const auto bits = static_cast<std::uint8_t>(mapped);
        if (target_index == 0 || mapped == 0) {
            return 0; // a gap of `bits` bits, or an unused subindex
        }
        const Object* target = find(target_index);
        const Entry* e = target != nullptr ? find_entry(*target, target_sub) : nullptr;
        const std::uint16_t wanted = index < 0x1A00 ? COE_RXPDO_MAPPABLE : COE_TXPDO_MAPPABLE;
        if (target == nullptr) {
            // An object the dictionary does not hold may be mapped as a described PDO of this
            // direction maps it.
            const auto& pdos = index < 0x1A00 ? rx_pdos_ : tx_pdos_;
            const bool described = std::any_of(pdos.begin(), pdos.end(), [&](const Pdo& p) {
                return std::any_of(p.entries.begin(), p.entries.end(), [&](const PdoEntry& d) {
                    return d.index == target_index && d.subindex == target_sub &&
                           d.bit_length == bits;
                });
            });
            return described ? 0 : std::uint32_t{SDO_ABORT_NOT_MAPPABLE};
        }
        // The stated length must equal the entry's own, and the entry must be mappable in this
        // direction. Mapping 8 bits of a 16-bit entry is refused, as is an input entry in an
        // output PDO.
        if (e == nullptr || (e->desc.access & wanted) == 0 || e->desc.bit_length != bits) {
            return SDO_ABORT_NOT_MAPPABLE;
        }
    }
    return 0;
}

// ---- reading and writing ----------------------------------------------------------------------

// What can be judged of a transfer from its address: the object and entry exist, the fault script
// lets it through, the access fits the state, complete access is offered for the object.
std::uint32_t CoeServer::check_address(const MailboxContext& context, std::uint16_t index,
                                       std::uint8_t subindex, bool complete_access, bool write,
                                       Found& found) const
{
    // The order decides which abort the master sees: a missing object comes before a scripted
    // fault, and a scripted fault before the errors for subindex, access or state.
    const Object* object = find(index);
    if (object == nullptr) {
        return SDO_ABORT_NO_OBJECT;
    }
    found.object = object;
    if (const std::uint32_t code =
            scripted_abort(context, index, subindex, write, SdoPhase::Initiate, 0, false)) {
        return code;
    }
    if (complete_access) {
        // Complete access starts at subindex 0 or 1 and needs an object with several entries. The
        // access of the single entries is not judged here; read() and write() do that for each
        // entry they move, and `found.entry` is not set on this path.
        const bool offered = (details_ & DETAILS_COMPLETE_ACCESS) != 0 &&
                             object->desc.object_code != CoeObjectCode::Var && subindex <= 1;
        return offered ? 0 : std::uint32_t{SDO_ABORT_UNSUPPORTED_ACCESS};
    }
    const Entry* entry = find_entry(*object, subindex);
    if (entry == nullptr) {
        return SDO_ABORT_NO_SUBINDEX;
    }
    found.entry = entry;
    return access_error(*object, *entry, write, context.al_state());
}

// Bits that complete access from `subindex` moves when subindex 0 counts `highest` entries.
std::size_t CoeServer::complete_bits(const Object& object, std::uint8_t subindex,
                                     std::uint8_t highest)
{
    // Three 16-bit entries give 16 + 48 = 64 bits from subindex 0 and 48 bits from subindex 1.
    std::size_t bits = subindex == 0 ? SUBINDEX0_BITS : 0;
    for (const auto& e : object.entries) {
        if (e.desc.subindex >= 1 && e.desc.subindex <= highest) {
            bits += e.desc.bit_length;
        }
    }
    return bits;
}

// Returns 0 with the bytes in `out`, or an abort code. Upload requests of either kind pass through
// here, so the address, fault and access checks are the same for both.
std::uint32_t CoeServer::read(const MailboxContext& context, std::uint16_t index,
                              std::uint8_t subindex, bool complete_access,
                              std::vector<std::uint8_t>& out) const
{
    Found found;
    if (const std::uint32_t code =
            check_address(context, index, subindex, complete_access, false, found)) {
        return code;
    }
    const Object* object = found.object;
    if (!complete_access) {
        out = found.entry->value;
        return 0;
    }
    const AlState state = context.al_state();
    const Entry* count = find_entry(*object, 0);
    // The present count decides how many entries are sent, not the number that exist. An
    // assignment with four slots and a count of 1 uploads the count and one slot.
    const std::uint8_t highest = count != nullptr && !count->value.empty() ? count->value[0] : 0;
    out.assign((complete_bits(*object, subindex, highest) + 7) / 8, 0);
    std::size_t at = 0;
    for (const auto& e : object->entries) {
        const bool first = e.desc.subindex == 0 && subindex == 0;
        // Leaves out entries below the start and above the count. The lower limit is at least 1
        // because subindex 0 is handled by `first`.
        if (!first &&
            (e.desc.subindex < std::max<std::uint8_t>(subindex, 1) || e.desc.subindex > highest)) {
            continue;
        }
        // One entry that cannot be read in this state fails the whole upload. `out` may be partly
        // filled by then, so it has meaning only when 0 is returned.
        if (const std::uint32_t code = access_error(*object, e, false, state)) {
            return code;
        }
        copy_bits(e.value, 0, out, at, e.desc.bit_length);
        // Subindex 0 moves the position on by 16 bits although its value has fewer; the padding
        // keeps the zeros that `out` was filled with.
        at += first ? SUBINDEX0_BITS : e.desc.bit_length;
    }
    return 0;
}

// Changes the dictionary or returns an abort code with the dictionary as it was. The single-entry
// path and the complete-access path both finish their checks before the first byte of a value is
// touched.
std::uint32_t CoeServer::write(const MailboxContext& context, std::uint16_t index,
                               std::uint8_t subindex, bool complete_access,
                               std::span<const std::uint8_t> data)
{
    Found found;
    if (const std::uint32_t code =
            check_address(context, index, subindex, complete_access, true, found)) {
        return code;
    }
    // The dictionary is this server's own: what the lookup found may be changed.
    auto* object = const_cast<Object*>(found.object);
    const AlState state = context.al_state();
    if (!complete_access) {
        auto* entry = const_cast<Entry*>(found.entry);
        const std::size_t size = entry->value.size();
        // A string may be shorter than its entry, though not empty. Other types must match the
        // entry's size exactly.
        const bool shorter_allowed = is_string(entry->desc.data_type);
        if (data.size() > size) {
            return SDO_ABORT_LENGTH_TOO_HIGH;
        }
        if (data.size() < size && (!shorter_allowed || data.empty())) {
            return SDO_ABORT_LENGTH_TOO_LOW;
        }
        if (const std::uint32_t code = check_value(*object, *entry, data, false)) {
            return code;
        }
        // Cleared first, so that a shorter string leaves no tail of the old one behind.
        std::fill(entry->value.begin(), entry->value.end(), 0);
        std::copy(data.begin(), data.end(), entry->value.begin());
        return 0;
    }
    // From subindex 0 the new count comes first and says how many entries follow; from
    // subindex 1 the present count does.
    Entry* count = find_entry(*object, 0);
    // This count is needed when the transfer starts at subindex 1, as the data then do not bring
    // one.
    std::uint8_t highest = count != nullptr && !count->value.empty() ? count->value[0] : 0;
    if (subindex == 0) {
        if (data.empty()) {
            return SDO_ABORT_LENGTH_TOO_LOW;
        }
        highest = data[0];
    }
    // The length has to match what the count announces. With a count of 2 in front of 16-bit
    // slots, a transfer from subindex 0 must have 2 + 4 = 6 bytes: the padded count and two slots.
    const std::size_t bits = complete_bits(*object, subindex, highest);
    if (data.size() != (bits + 7) / 8) {
        return data.size() > (bits + 7) / 8 ? SDO_ABORT_LENGTH_TOO_HIGH : SDO_ABORT_LENGTH_TOO_LOW;
    }
    // Every entry is checked before any is taken.
    struct Piece {
        // Points into the object's entry list, which keeps its size during the call, so the
        // pointers hold until the values are stored.
        Entry* entry;
        std::size_t bit;
    };
    std::vector<Piece> pieces;
    std::size_t at = 0;
    std::vector<std::uint8_t> value;
    for (auto& e : object->entries) {
        const bool first = e.desc.subindex == 0 && subindex == 0;
        if (!first && (e.desc.subindex < 1 || e.desc.subindex > highest)) {
            continue;
        }
        if (const std::uint32_t code = access_error(*object, e, true, state)) {
            return code;
        }
        // The entry's bits are unpacked into a scratch value, so check_value() sees them in the
        // same form as a single download would bring them.
        value.assign(e.value.size(), 0);
        copy_bits(data, at, value, 0, e.desc.bit_length);
        if (const std::uint32_t code = check_value(*object, e, value, true)) {
            return code;
        }
        // Remembers where the entry starts in the data; the second loop can then store it without
        // working out the layout again.
        pieces.push_back({&e, at});
        at += first ? SUBINDEX0_BITS : e.desc.bit_length;
    }
    // Reached only when each entry has passed, so an abort in the middle cannot leave an object
    // half written.
    for (const auto& piece : pieces) {
        std::fill(piece.entry->value.begin(), piece.entry->value.end(), 0);
        copy_bits(data, piece.bit, piece.entry->value, 0, piece.entry->desc.bit_length);
    }
    return 0;
}

// ---- requests ---------------------------------------------------------------------------------

void CoeServer::on_request(MailboxContext& context, const MailboxHeader& /*header*/,
                           std::span<const std::uint8_t> data)
{
    if (data.size() < COE_HEADER_SIZE) {
        context.send_error(MBX_ERR_SIZE_TOO_SHORT);
        return;
    }
    // The service is in the top four bits of the two-byte CoE header, which is the upper half of
    // its second byte.
    const auto service = static_cast<std::uint8_t>(data[1] >> 4);
    const auto body = data.subspan(COE_HEADER_SIZE);
    if (service == COE_SDO_REQUEST) {
        // SDO information is served only when the slave's details offer it; otherwise the master
        // gets the same mailbox error as for an unknown service.
        sdo_request(context, body);
    } else if (service == COE_SDO_INFORMATION && (details_ & DETAILS_SDO_INFO) != 0) {
        sdo_information(context, body);
    } else {
        context.send_error(MBX_ERR_SERVICE_NOT_SUPPORTED);
    }
}

// Runs while the mailbox does (PRE-OP and above); in BOOT only FoE is served.
void CoeServer::on_frame(MailboxContext& context)
{
    if (context.al_state() != AlState::Bootstrap) {
        emergencies(context);
    }
}

void CoeServer::sdo_request(MailboxContext& context, std::span<const std::uint8_t> sdo)
{
    // The full eight bytes are required of segment and abort requests as well, so the functions
    // below may read the command, index, subindex and size without checks of their own.
    if (sdo.size() < SDO_HEADER_SIZE) {
        context.send_error(MBX_ERR_SIZE_TOO_SHORT);
        return;
    }
    // An emergency due with this request goes ahead of its answer.
    emergencies(context, ++sdo_requests_);
    const std::uint8_t command = sdo[0];
    // The top three bits select the kind of request. Uploads and downloads keep separate transfer
    // states, so starting one does not end the other.
    switch (command >> 5) {
    case 0:
        download_segment(context, sdo);
        break;
    case 1:
        download_initiate(context, sdo);
        break;
    case 2:
        upload_initiate(context, sdo);
        break;
    case 3:
        upload_segment(context, command);
        break;
    case 4: // the master aborts: whatever was going on ends without an answer
        upload_ = Transfer{};
        download_ = Transfer{};
        break;
    default:
        send_abort(context, base::load_u16(sdo.data() + 1), sdo[3], SDO_ABORT_COMMAND);
        break;
    }
}

void CoeServer::upload_initiate(MailboxContext& context, std::span<const std::uint8_t> sdo)
{
    const std::uint16_t index = base::load_u16(sdo.data() + 1);
    const std::uint8_t subindex = sdo[3];
    const bool complete_access = (sdo[0] & 0x10) != 0;
    // A new upload ends an unfinished one, even when the new request then fails.
    upload_ = Transfer{};
    std::vector<std::uint8_t> value;
    if (const std::uint32_t code = read(context, index, subindex, complete_access, value)) {
        send_abort(context, index, subindex, code);
        return;
    }
    std::vector<std::uint8_t> reply(SDO_HEADER_SIZE, 0);
    base::store_u16(reply.data() + 1, index);
    reply[3] = subindex;
    // Up to four bytes travel inside the reply itself. The first byte carries the number of unused
    // ones in bits 2 and 3: a 4-byte value gives 0x43, a 2-byte value 0x4B and a 1-byte value
    // 0x4F.
    if (value.size() <= 4) {
        // expedited, size indicated: n = unused bytes of the four
        reply[0] = static_cast<std::uint8_t>(0x43 | ((4 - value.size()) << 2));
        std::copy(value.begin(), value.end(), reply.begin() + 4);
        send_sdo(context, reply);
        return;
    }
    reply[0] = 0x41; // normal, size indicated
    base::store_u32(reply.data() + 4, static_cast<std::uint32_t>(value.size()));
    // The smallest mailbox has room for the size alone: then every byte follows in segments.
    const std::size_t room = reply_room(COE_HEADER_SIZE + SDO_HEADER_SIZE, 0);
    // The first reply already carries as much data as fits. With a 128-byte mailbox and a 6-byte
    // mailbox header the room is 128 - 6 - 10 = 112 bytes, so a 200-byte value leaves 88 for
    // segments.
    const std::size_t now = std::min(room, value.size());
    reply.insert(reply.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(now));
    // A transfer stays open only when bytes remain. The value is kept as it was read, so a change
    // to the entry between two segments does not mix old and new bytes.
    if (now < value.size()) {
        upload_.active = true;
        upload_.index = index;
        upload_.subindex = subindex;
        upload_.offset = now;
        upload_.data = std::move(value);
    }
    send_sdo(context, reply);
}

void CoeServer::upload_segment(MailboxContext& context, std::uint8_t command)
{
    if (!upload_.active) {
        send_abort(context, 0, 0, SDO_ABORT_COMMAND);
        return;
    }
    // The toggle bit must alternate from segment to segment. A mismatch means that the two sides
    // disagree about which segment is next, and the transfer is given up.
    const auto toggle = static_cast<std::uint8_t>((command >> 4) & 1);
    if (toggle != upload_.toggle) {
        // Copied before the reset, as the abort still has to name the object and subindex.
        const Transfer failed = upload_;
        upload_ = Transfer{};
        send_abort(context, failed.index, failed.subindex, SDO_ABORT_TOGGLE);
        return;
    }
    // At least one byte is moved each time, so the offset grows with each segment and the upload
    // comes to an end.
    const std::size_t room = reply_room(COE_HEADER_SIZE + 1, 1);
    const std::size_t now = std::min(room, upload_.data.size() - upload_.offset);
    const bool last = upload_.offset + now == upload_.data.size();
    // Counted before the fault script is asked, so the number given to it includes this segment.
    ++upload_.segments;
    if (const std::uint32_t code = scripted_abort(context, upload_.index, upload_.subindex, false,
                                                  SdoPhase::Segment, upload_.segments, last)) {
        const Transfer failed = upload_;
        upload_ = Transfer{};
        send_abort(context, failed.index, failed.subindex, code);
        return;
    }
    // A segment has room for at least seven data bytes; fewer are padded with zeros and the unused
    // ones are counted in bits 1 to 3. A last segment of 3 bytes with toggle 1 starts with 0x10 |
    // 4 << 1 | 1 = 0x19.
    std::vector<std::uint8_t> reply(1 + std::max<std::size_t>(now, 7), 0);
    reply[0] = static_cast<std::uint8_t>((toggle << 4) | (now < 7 ? (7 - now) << 1 : 0) |
                                         (last ? 0x01 : 0x00));
    std::copy_n(upload_.data.begin() + static_cast<std::ptrdiff_t>(upload_.offset), now,
                reply.begin() + 1);
    upload_.offset += now;
    upload_.toggle ^= 1;
    // Once the last bytes are in the reply, the transfer is closed; a further segment request is
    // then answered with a command abort.
    if (last) {
        upload_ = Transfer{};
    }
    send_sdo(context, reply);
}

void CoeServer::download_initiate(MailboxContext& context, std::span<const std::uint8_t> sdo)
{
    const std::uint8_t command = sdo[0];
    const std::uint16_t index = base::load_u16(sdo.data() + 1);
    const std::uint8_t subindex = sdo[3];
    const bool size_indicated = (command & 0x01) != 0;
    const bool expedited = (command & 0x02) != 0;
    const bool complete_access = (command & 0x10) != 0;
    // As with uploads, a new start drops an unfinished transfer of the same direction. Nothing of
    // it has reached the dictionary, because the data are written only after the last segment.
    download_ = Transfer{};
    std::vector<std::uint8_t> reply(SDO_HEADER_SIZE, 0);
    reply[0] = 0x60;
    base::store_u16(reply.data() + 1, index);
    reply[3] = subindex;

    if (expedited) {
        std::size_t size = 4;
        if (size_indicated) {
            // Bits 2 and 3 count the unused bytes of the four. Command 0x2F leaves 3 unused and
            // brings one byte; 0x2B brings two.
            size = 4 - ((command >> 2) & 0x03);
        } else if (const Object* o = find(index)) {
            // No size given: the entry's own size, as far as four bytes go.
            if (const Entry* e = find_entry(*o, subindex); e != nullptr && !complete_access) {
                size = std::min<std::size_t>(e->value.size(), 4);
            }
        }
        if (const std::uint32_t code =
                write(context, index, subindex, complete_access, sdo.subspan(4, size))) {
            send_abort(context, index, subindex, code);
            return;
        }
        send_sdo(context, reply);
        return;
    }
    // A normal download must announce its size, since the length checks here and in
    // download_segment() depend on it.
    if (!size_indicated) {
        send_abort(context, index, subindex, SDO_ABORT_COMMAND);
        return;
    }
    const std::size_t total = base::load_u32(sdo.data() + 4);
    const auto here = sdo.subspan(SDO_HEADER_SIZE);
    // Everything came with the first request, so it is written at once and no segments follow.
    // Bytes beyond the announced size are left out.
    if (here.size() >= total) {
        if (const std::uint32_t code =
                write(context, index, subindex, complete_access, here.first(total))) {
            send_abort(context, index, subindex, code);
            return;
        }
        send_sdo(context, reply);
        return;
    }
    // The rest follows in segments. What can be judged now is judged now: the address, the
    // access and, for a single entry, the length.
    Found found;
    // Lets the master hear of a wrong address before it sends the data. The same check runs again
    // in write() after the last segment, with the state the slave has then.
    std::uint32_t code = check_address(context, index, subindex, complete_access, true, found);
    // Complete access leaves `found.entry` unset. Its length depends on the count within the data,
    // so it is judged in write().
    if (code == 0 && found.entry != nullptr) {
        const Entry* entry = found.entry;
        if (total > entry->value.size()) {
            code = SDO_ABORT_LENGTH_TOO_HIGH;
        } else if (total < entry->value.size() && !is_string(entry->desc.data_type)) {
            code = SDO_ABORT_LENGTH_TOO_LOW;
        }
    }
    if (code != 0) {
        send_abort(context, index, subindex, code);
        return;
    }
    download_.active = true;
    download_.index = index;
    download_.subindex = subindex;
    download_.complete_access = complete_access;
    // The announced total limits what later segments may add, and the final length must equal it.
    download_.expected = total;
    download_.data.assign(here.begin(), here.end());
    send_sdo(context, reply);
}

void CoeServer::download_segment(MailboxContext& context, std::span<const std::uint8_t> sdo)
{
    if (!download_.active) {
        send_abort(context, 0, 0, SDO_ABORT_COMMAND);
        return;
    }
    const std::uint8_t command = sdo[0];
    const auto toggle = static_cast<std::uint8_t>((command >> 4) & 1);
    const bool last = (command & 0x01) != 0;
    // Keeps the address and expected size for the replies and the final write, after `download_`
    // has been reset.
    const Transfer transfer = download_;
    if (toggle != download_.toggle) {
        download_ = Transfer{};
        send_abort(context, transfer.index, transfer.subindex, SDO_ABORT_TOGGLE);
        return;
    }
    ++download_.segments;
    if (const std::uint32_t code = scripted_abort(context, transfer.index, transfer.subindex, true,
                                                  SdoPhase::Segment, download_.segments, last)) {
        download_ = Transfer{};
        send_abort(context, transfer.index, transfer.subindex, code);
        return;
    }
    // Seven bytes of segment data carry the count of unused ones; a longer segment is all data.
    const std::size_t size =
        sdo.size() == SDO_HEADER_SIZE ? 7 - ((command >> 1) & 0x07) : sdo.size() - 1;
    // Checked before the bytes are appended, so the collected data cannot grow beyond the
    // announced size.
    if (download_.data.size() + size > download_.expected) {
        download_ = Transfer{};
        send_abort(context, transfer.index, transfer.subindex, SDO_ABORT_LENGTH_TOO_HIGH);
        return;
    }
    download_.data.insert(download_.data.end(), sdo.begin() + 1,
                          sdo.begin() + 1 + static_cast<std::ptrdiff_t>(size));
    // The next segment must carry the other toggle value; the reply below echoes the one just
    // received.
    download_.toggle ^= 1;
    if (last) {
        // The transfer is closed before the write, so it is over whether the write succeeds or
        // aborts. The checks in write() decide about the dictionary, and the master learns their
        // result as the answer to its last segment.
        std::vector<std::uint8_t> data = std::move(download_.data);
        download_ = Transfer{};
        // Too many bytes were refused above, so a difference here means that the last segment came
        // too early.
        std::uint32_t code =
            data.size() != transfer.expected ? std::uint32_t{SDO_ABORT_LENGTH} : 0u;
        if (code == 0) {
            code =
                write(context, transfer.index, transfer.subindex, transfer.complete_access, data);
        }
        if (code != 0) {
            send_abort(context, transfer.index, transfer.subindex, code);
            return;
        }
    }
    // Starts with 0x20 for toggle 0 and 0x30 for toggle 1; the remaining seven bytes are zero.
    std::uint8_t reply[SDO_HEADER_SIZE] = {static_cast<std::uint8_t>(0x20 | (toggle << 4))};
    send_sdo(context, reply);
}

// ---- SDO information --------------------------------------------------------------------------

void CoeServer::sdo_information(MailboxContext& context, std::span<const std::uint8_t> body)
{
    if (body.size() < INFO_HEADER_SIZE) {
        context.send_error(MBX_ERR_SIZE_TOO_SHORT);
        return;
    }
    // The top bit is the flag for further fragments and not part of the opcode.
    const auto opcode = static_cast<std::uint8_t>(body[0] & 0x7F);
    const auto request = body.subspan(INFO_HEADER_SIZE);
    std::vector<std::uint8_t> payload;
    auto error = [&](std::uint32_t code) {
        std::uint8_t bytes[4];
        base::store_u32(bytes, code);
        send_info(context, INFO_ERROR, bytes);
    };
    // Appends the low byte first.
    auto put16 = [&payload](std::uint16_t v) {
        payload.push_back(static_cast<std::uint8_t>(v));
        payload.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // The object a description request names, from a request of at least `size` bytes; null
    // when the request was answered with an error already.
    auto requested = [&](std::size_t size) -> const Object* {
        // A request that is too short is a mailbox error, while an unknown object is an SDO
        // information error. In both cases the reply is already queued when the caller gets null,
        // so it must just return.
        if (request.size() < size) {
            context.send_error(MBX_ERR_SIZE_TOO_SHORT);
            return nullptr;
        }
        const Object* o = find(base::load_u16(request.data()));
        if (o == nullptr) {
            error(SDO_ABORT_NO_OBJECT);
        }
        return o;
    };
    switch (opcode) {
    case INFO_OD_LIST_REQUEST: {
        if (request.size() < 2) {
            context.send_error(MBX_ERR_SIZE_TOO_SHORT);
            return;
        }
        const std::uint16_t list = base::load_u16(request.data());
        if (list > 5) {
            error(SDO_ABORT_VALUE_RANGE);
            return;
        }
        // Lists 1..5: all objects, RxPDO mappable, TxPDO mappable, backup, settings.
        const std::uint16_t wanted[] = {
            0, 0, COE_RXPDO_MAPPABLE, COE_TXPDO_MAPPABLE, COE_BACKUP, COE_SETTINGS};
        // An object belongs to a list when at least one of its entries has the list's access bit.
        // The first two places of `wanted` are fillers, so that the list number can serve as the
        // index; list 1 takes each object.
        auto member = [&](const Object& o, std::uint16_t which) {
            return which == 1 ||
                   std::any_of(o.entries.begin(), o.entries.end(), [&](const Entry& e) {
                       return (e.desc.access & wanted[which]) != 0;
                   });
        };
        put16(list);
        // List 0 asks for the sizes of the five lists instead of their contents: the payload is
        // the list number and five counts, 12 bytes in all.
        if (list == 0) {
            for (std::uint16_t which = 1; which <= 5; ++which) {
                put16(static_cast<std::uint16_t>(
                    std::count_if(objects_.begin(), objects_.end(),
                                  [&](const Object& o) { return member(o, which); })));
            }
        } else {
            // The objects are sorted, so the list comes out in ascending order of index.
            for (const auto& o : objects_) {
                if (member(o, list)) {
                    put16(o.desc.index);
                }
            }
        }
        send_info(context, INFO_OD_LIST_RESPONSE, payload);
        return;
    }
    case INFO_OBJECT_REQUEST: {
        const Object* o = requested(2);
        if (o == nullptr) {
            return;
        }
        put16(o->desc.index);
        put16(o->desc.data_type);
        // The highest subindex, taken from the last entry; the object's current count plays no
        // part.
        payload.push_back(o->entries.empty() ? 0 : o->entries.back().desc.subindex);
        payload.push_back(static_cast<std::uint8_t>(o->desc.object_code));
        // The name goes last and without a terminator. Its length follows from the end of the
        // payload.
        payload.insert(payload.end(), o->desc.name.begin(), o->desc.name.end());
        send_info(context, INFO_OBJECT_RESPONSE, payload);
        return;
    }
    case INFO_ENTRY_REQUEST: {
        const Object* o = requested(4);
        if (o == nullptr) {
            return;
        }
        const Entry* e = find_entry(*o, request[2]);
        if (e == nullptr) {
            error(SDO_ABORT_NO_SUBINDEX);
            return;
        }
        // Of the value information only the default value is known to the description.
        const auto value_info = static_cast<std::uint8_t>(request[3] & VALUE_INFO_DEFAULT);
        put16(o->desc.index);
        payload.push_back(e->desc.subindex);
        payload.push_back(value_info);
        put16(e->desc.data_type);
        // The field has 16 bits: a longer test object shows its most.
        put16(static_cast<std::uint16_t>(std::min<std::uint32_t>(e->desc.bit_length, 0xFFFF)));
        put16(e->desc.access);
        if (value_info != 0) {
            // The default is brought to the size of the value, so that the name which follows
            // starts at the same place whether or not the description gives a full default.
            std::vector<std::uint8_t> def = e->desc.default_value;
            def.resize(e->value.size(), 0);
            payload.insert(payload.end(), def.begin(), def.end());
        }
        payload.insert(payload.end(), e->desc.name.begin(), e->desc.name.end());
        send_info(context, INFO_ENTRY_RESPONSE, payload);
        return;
    }
    default:
        error(SDO_ABORT_COMMAND);
        return;
    }
}

// ---- replies ----------------------------------------------------------------------------------

// Data bytes that fit into one reply after the mailbox header and `overhead` bytes of protocol
// headers, at least `least` (so that a transfer always moves on; a reply that does not fit the
// read mailbox is the mailbox's to refuse).
std::size_t CoeServer::reply_room(std::size_t overhead, std::size_t least) const
{
    // The comparison guards the subtraction: a mailbox smaller than its headers would otherwise
    // wrap to a huge room.
    const std::size_t used = MAILBOX_HEADER_SIZE + overhead;
    return std::max(reply_size_ > used ? reply_size_ - used : 0, least);
}

void CoeServer::send_sdo(MailboxContext& context, std::span<const std::uint8_t> sdo) const
{
    std::vector<std::uint8_t> packet(COE_HEADER_SIZE + sdo.size());
    packet[1] = COE_SDO_RESPONSE << 4;
    std::copy(sdo.begin(), sdo.end(), packet.begin() + COE_HEADER_SIZE);
    context.send(MAILBOX_TYPE_COE, packet);
}

// An abort from the server travels as an SDO request.
void CoeServer::send_abort(MailboxContext& context, std::uint16_t index, std::uint8_t subindex,
                           std::uint32_t code)
{
    // The initial bytes are the CoE header and the abort command. After them come the index at 3,
    // the subindex at 5 and the code at 6, which fills the ten bytes.
    std::uint8_t packet[COE_HEADER_SIZE + SDO_HEADER_SIZE] = {0, COE_SDO_REQUEST << 4, 0x80};
    base::store_u16(packet + 3, index);
    packet[5] = subindex;
    base::store_u32(packet + 6, code);
    context.send(MAILBOX_TYPE_COE, packet);
}

// One SDO information answer, in as many fragments as the read mailbox needs.
void CoeServer::send_info(MailboxContext& context, std::uint8_t opcode,
                          std::span<const std::uint8_t> payload) const
{
    const std::size_t room = reply_room(COE_HEADER_SIZE + INFO_HEADER_SIZE, 1);
    // Rounds up, and an empty payload still gives one fragment, so that a request does not go
    // unanswered. With room for 116 bytes, a payload of 250 makes three fragments of 116, 116 and
    // 18 bytes.
    const std::size_t fragments = std::max<std::size_t>(1, (payload.size() + room - 1) / room);
    for (std::size_t f = 0; f < fragments; ++f) {
        const std::size_t first = f * room;
        const std::size_t count = std::min(room, payload.size() - first);
        std::vector<std::uint8_t> packet(COE_HEADER_SIZE + INFO_HEADER_SIZE + count, 0);
        packet[1] = COE_SDO_INFORMATION << 4;
        packet[2] = static_cast<std::uint8_t>(opcode | (f + 1 < fragments ? INFO_MORE_FOLLOWS : 0));
        // Counts the fragments still to come: 2, 1 and 0 for three of them. The last one has no
        // flag for more in its opcode byte either.
        base::store_u16(packet.data() + 4, static_cast<std::uint16_t>(fragments - 1 - f));
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(first), count,
                    packet.begin() + COE_HEADER_SIZE + INFO_HEADER_SIZE);
        context.send(MAILBOX_TYPE_COE, packet);
    }
}

// Sends the scripted emergencies that are due. With a nonzero `sdo` these are the ones tied to
// that request number; with 0 they are the ones tied to a frame, due once the frame count has
// reached theirs.
void CoeServer::emergencies(MailboxContext& context, std::uint32_t sdo)
{
    const auto& faults = context.faults();
    // One mark for each fault in the script. Faults added at the end get a fresh mark, and the
    // marks already set stay.
    emergency_sent_.resize(faults.size(), false);
    for (std::size_t i = 0; i < faults.size(); ++i) {
        const auto* emergency = std::get_if<FaultEmergency>(&faults[i]);
        if (emergency == nullptr || emergency_sent_[i] || emergency->sdo != sdo ||
            (sdo == 0 && context.frame() < emergency->frame)) {
            continue;
        }
        // A frame condition stays true from then on, so without the mark the emergency would be
        // sent again with each later frame.
        emergency_sent_[i] = true;
        std::uint8_t packet[COE_HEADER_SIZE + 8] = {0, COE_EMERGENCY << 4};
        base::store_u16(packet + 2, emergency->error_code);
        packet[4] = emergency->error_register;
        std::copy(emergency->data.begin(), emergency->data.end(), packet + 5);
        for (std::uint32_t n = 0; n < emergency->count; ++n) {
            context.send(MAILBOX_TYPE_COE, packet);
        }
    }
}

// ---- process data -----------------------------------------------------------------------------

// The entries of one direction's process data as the assignment and mapping lay them out, gaps
// included; `bits` gets the whole length.
std::vector<CoeServer::Mapped>
CoeServer::layout(std::uint16_t assign_index, const std::vector<Pdo>& pdos, std::size_t& bits) const
{
    std::vector<Mapped> out;
    bits = 0;
    const Object* assign = find(assign_index);
    // Without an assignment object there is nothing to lay out, and the length is 0.
    if (assign == nullptr) {
        return out;
    }
    const Entry* count = find_entry(*assign, 0);
    const std::uint8_t assigned = count != nullptr && !count->value.empty() ? count->value[0] : 0;
    // The test for zero ends the loop when the count is 255: the 8-bit subindex then wraps from
    // 255 to 0 and would otherwise run for ever. The inner loop over the mapping has the same
    // guard.
    for (std::uint8_t k = 1; k <= assigned && k != 0; ++k) {
        const Entry* slot = find_entry(*assign, k);
        if (slot == nullptr || slot->value.size() < 2) {
            continue;
        }
        const std::uint16_t pdo = base::load_u16(slot->value.data());
        // The mapping object comes first, because a master may have changed it; the described
        // entries are the fallback.
        if (const Object* mapping = find(pdo)) {
            const Entry* mapped = find_entry(*mapping, 0);
            const std::uint8_t n =
                mapped != nullptr && !mapped->value.empty() ? mapped->value[0] : 0;
            for (std::uint8_t m = 1; m <= n && m != 0; ++m) {
                const Entry* e = find_entry(*mapping, m);
                if (e == nullptr || e->value.size() < 4) {
                    continue;
                }
                // index (bits 16-31), subindex (8-15), bit length (0-7)
                const std::uint32_t v = base::load_u32(e->value.data());
                // Each entry records the bit at which it starts, and the running total then moves
                // on by its length. Entries of 8, 4 and 16 bits start at 0, 8 and 12 and make 28
                // bits in all.
                out.push_back({static_cast<std::uint16_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v),
                               bits});
                bits += static_cast<std::uint8_t>(v);
            }
            continue;
        }
        // A PDO without a mapping object in the dictionary keeps its described entries.
        for (const auto& p : pdos) {
            if (p.index != pdo) {
                continue;
            }
            for (const auto& e : p.entries) {
                out.push_back({e.index, e.subindex, e.bit_length, bits});
                bits += e.bit_length;
            }
        }
    }
    return out;
}

// Rounds the direction up to whole bytes: 28 bits of entries need 4 bytes.
std::uint16_t CoeServer::assigned_bytes(std::uint16_t assign_index,
                                        const std::vector<Pdo>& pdos) const
{
    std::size_t bits = 0;
    layout(assign_index, pdos, bits);
    return static_cast<std::uint16_t>((bits + 7) / 8);
}

// Sets only the lengths for which an assignment object exists and leaves the other as the caller
// had it. False means that the dictionary decides neither.
bool CoeServer::process_data_lengths(std::uint16_t& outputs, std::uint16_t& inputs) const
{
    const bool rx = find(0x1C12) != nullptr;
    const bool tx = find(0x1C13) != nullptr;
    if (rx) {
        outputs = assigned_bytes(0x1C12, rx_pdos_);
    }
    if (tx) {
        inputs = assigned_bytes(0x1C13, tx_pdos_);
    }
    return rx || tx;
}

// Outputs reach the objects the output mapping names, as far as each entry's bits go.
bool CoeServer::take_outputs(std::span<const std::uint8_t> outputs)
{
    // False tells the caller that no objects were involved, so nothing was taken from the frame
    // here.
    if (find(0x1C12) == nullptr || made_rx_assignment_) {
        return false;
    }
    std::size_t bits = 0;
    for (const Mapped& m : layout(0x1C12, rx_pdos_, bits)) {
        Object* object = m.index != 0 ? find(m.index) : nullptr;
        Entry* entry = object != nullptr ? find_entry(*object, m.subindex) : nullptr;
        // The shorter of the mapped length and the entry's own length is what gets copied.
        const std::size_t n =
            std::min<std::size_t>(m.bits, entry != nullptr ? entry->desc.bit_length : 0);
        // Gaps, entries without an object and entries beyond the end of the received bytes are
        // passed over; the rest are still taken.
        if (entry == nullptr || m.bit + n > outputs.size() * 8) {
            continue;
        }
        // Clears the value first, so that bits above a shorter mapped length read as zero.
        std::fill(entry->value.begin(), entry->value.end(), 0);
        copy_bits(outputs, m.bit, entry->value, 0, n);
    }
    return true;
}

// The application sets each mapped input object, then the inputs are laid out from the objects:
// the n-th input entry takes the value of the n-th output entry (as far as the shorter of the two
// goes), an input entry beyond the outputs the count of input buffers made so far. An object
// mapped twice is set where it is met first and shows that value at both places.
bool CoeServer::make_inputs(std::span<std::uint8_t> inputs)
{
    if (find(0x1C13) == nullptr || made_tx_assignment_) {
        return false;
    }
    // Counts the rounds in which inputs are made from objects; calls that return false above do
    // not count.
    ++input_count_;
    std::size_t bits = 0;
    std::vector<std::vector<std::uint8_t>> sources;
    // Collects the current output values in mapping order. Gaps are left out so that they do not
    // shift the pairing, while an entry without an object keeps its place with a value of zero.
    for (const Mapped& m : layout(0x1C12, rx_pdos_, bits)) {
        const Object* object = m.index != 0 ? find(m.index) : nullptr;
        const Entry* entry = object != nullptr ? find_entry(*object, m.subindex) : nullptr;
        if (m.index == 0) {
            continue; // a gap
        }
        std::vector<std::uint8_t> value((std::size_t{m.bits} + 7) / 8, 0);
        if (entry != nullptr) {
            copy_bits(entry->value, 0, value, 0,
                      std::min<std::size_t>(m.bits, entry->desc.bit_length));
        }
        sources.push_back(std::move(value));
    }
    const auto mapped = layout(0x1C13, tx_pdos_, bits);
    std::vector<std::vector<std::uint8_t>> values;
    std::vector<std::uint32_t> set; // objects set in this round: index and subindex
    std::size_t k = 0;
    for (const Mapped& m : mapped) {
        std::vector<std::uint8_t> value((std::size_t{m.bits} + 7) / 8, 0);
        // Index and subindex together, so that two entries of one object are not taken for the
        // same.
        const std::uint32_t key = std::uint32_t{m.index} << 8 | m.subindex;
        if (m.index == 0 || std::find(set.begin(), set.end(), key) != set.end()) {
            // A repeated object uses up its place in the pairing and a gap does not. Both still
            // push a value, because `values` must stay in step with `mapped` for the last loop.
            k += m.index != 0 ? 1 : 0;
            values.push_back(std::move(value)); // a gap, or an object mapped once before
            continue;
        }
        set.push_back(key);
        // With two output entries and three input entries, the first two inputs mirror the outputs
        // and the third shows the count.
        if (k < sources.size()) {
            const auto& from = sources[k];
            copy_bits(from, 0, value, 0, std::min(std::size_t{m.bits}, from.size() * 8));
        } else {
            std::uint8_t count[8];
            // An entry takes the low bits of the count, so an 8-bit input runs from 255 back to 0.
            base::store_u64(count, input_count_);
            copy_bits(count, 0, value, 0, std::min<std::size_t>(m.bits, 64));
        }
        ++k;
        Object* object = find(m.index);
        Entry* entry = object != nullptr ? find_entry(*object, m.subindex) : nullptr;
        if (entry != nullptr) {
            // The object gets the new value too, so an SDO upload of it agrees with the process
            // data.
            std::fill(entry->value.begin(), entry->value.end(), 0);
            copy_bits(value, 0, entry->value, 0,
                      std::min<std::size_t>(m.bits, entry->desc.bit_length));
        }
        values.push_back(std::move(value));
    }
    // Gaps and entries that do not fit the buffer are skipped below and therefore read as zero.
    std::fill(inputs.begin(), inputs.end(), 0);
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        const Mapped& m = mapped[i];
        // An entry is placed only when all of its bits fit; none is cut at the end of the buffer.
        if (m.index == 0 || m.bit + m.bits > inputs.size() * 8) {
            continue;
        }
        // An object mapped twice shows its one value at both places.
        const Object* object = find(m.index);
        const Entry* entry = object != nullptr ? find_entry(*object, m.subindex) : nullptr;
        if (entry != nullptr) {
            // Read back from the object, cut to its own length. When the mapping is longer than
            // the entry, the bits in between are zero.
            std::vector<std::uint8_t> value((std::size_t{m.bits} + 7) / 8, 0);
            copy_bits(entry->value, 0, value, 0,
                      std::min<std::size_t>(m.bits, entry->desc.bit_length));
            copy_bits(value, 0, inputs, m.bit, m.bits);
        } else {
            copy_bits(values[i], 0, inputs, m.bit, m.bits);
        }
    }
    return true;
}

} // namespace tarn::sim
