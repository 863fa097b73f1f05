/*
 * Sits between an EtherCAT master and a simulated segment and spoils the answers on their way
 * back. The responder's serving thread takes each frame of the master, has the mutator record it
 * and passes it on; each answer goes through the mutator, which changes registers, working
 * counters or framing as the current mutation says, before it reaches the master. What the master
 * wrote is tracked per slave, because an SII or mailbox answer can't be understood without the
 * request before it. A second thread sends junk frames beside the answers while the flood mutation
 * is set. The segment class builds the namespaces and veth pairs, starts the simulator, then the
 * responder, and moves the calling thread into the master's namespace last; stopping undoes this
 * and has to happen on that same thread.
 */
#include "tests/hostile/hostile.h"

#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "pktdrv/raw_socket.h"
#include "pktdrv/tests/netns.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarn_test::hostile {

namespace base = tarn::base;

namespace {

// The rows stand in the order of Kind's values, because info() uses the value as an index. A new
// kind needs its row at the matching place, or the rows after it describe the wrong kinds.
const std::vector<MutationInfo> kMutations = {
    {Kind::none, "none", "none", "answers as the segment does"},
    {Kind::ecat_length_larger, "ecat-length-larger", "frame",
     "the EtherCAT header's length runs past the frame"},
    {Kind::ecat_length_smaller, "ecat-length-smaller", "frame",
     "the EtherCAT header's length stops short of the datagrams"},
    {Kind::ecat_length_7ff, "ecat-length-7ff", "frame", "the EtherCAT header's length is 0x7FF"},
    {Kind::truncated, "truncated", "frame", "the frame is cut in its last datagram"},
    {Kind::junk, "junk", "frame", "random bytes behind an EtherCAT header instead of the answer"},
    {Kind::foreign, "foreign", "frame",
     "a frame with indices the master never sent ahead of every answer"},
    {Kind::duplicate, "duplicate", "frame", "every answer twice"},
    {Kind::flood, "flood", "frame", "rate junk frames a second beside the right answers"},
    {Kind::datagram_past_frame, "datagram-past-frame", "datagram",
     "the last datagram's length runs past the frame"},
    {Kind::datagram_short, "datagram-short", "datagram", "the first datagram's length stops short"},
    {Kind::more_follows_on_last, "more-follows-on-last", "datagram",
     "the last datagram says that another follows"},
    {Kind::wkc_fixed, "wkc-fixed", "wkc", "the working counter is value"},
    {Kind::wkc_random, "wkc-random", "wkc", "the working counter is random"},
    {Kind::al_status_state, "al-status-state", "register", "AL status reads the state value"},
    {Kind::al_status_error, "al-status-error", "register",
     "AL status shows the error indication with a random AL status code"},
    {Kind::station_changes, "station-changes", "register",
     "the station address reads another value at every read"},
    {Kind::identity_changes, "identity-changes", "register",
     "the SII identity words change at every read"},
    {Kind::slave_count_changes, "slave-count-changes", "register",
     "a BRD's working counter is one more or one less at every answer"},
    {Kind::mailbox_type_0f, "mailbox-type-0f", "mailbox", "every mailbox answer has type 0x0F"},
};

// Registers the mutations and the tracking read or write.
constexpr std::uint16_t kStationAddress = 0x0010;
constexpr std::uint16_t kAlStatus = 0x0130;
constexpr std::uint16_t kAlStatusCode = 0x0134;
constexpr std::uint16_t kSiiAddress = 0x0504;
constexpr std::uint16_t kSiiData = 0x0508;
constexpr std::uint16_t kSm0 = 0x0800;
constexpr std::uint16_t kSm1 = 0x0808;
// Bit 4 of AL status; the low four bits hold the state.
constexpr std::uint8_t kAlErrorIndication = 0x10;
// The SII words of the identity: vendor id, product code, revision, serial number.
constexpr std::uint32_t kIdentityFirstWord = 0x0008;
// One past the last identity word: 0x0008 to 0x000F are four values of two words each.
constexpr std::uint32_t kIdentityEndWord = 0x0010;
// Ethernet's 64-byte minimum without the 4 bytes of the frame check sequence.
constexpr std::size_t kEthernetMinimum = 60;

// AL status codes a hostile slave picks from (ETG.1000.6), and some that no slave uses.
constexpr std::uint16_t kAlCodes[] = {0x0001, 0x0011, 0x0016, 0x0017, 0x001B, 0x001D,
                                      0x001E, 0x0024, 0x002C, 0x0030, 0x7777, 0xFFFF};

// Logical commands answer false, so process data is not taken for a register read. ARMW and FRMW
// count, since the addressed slave reads with them.
bool reads(std::uint8_t command)
{
    switch (command) {
    case base::APRD:
    case base::FPRD:
    case base::BRD:
    case base::APRW:
    case base::FPRW:
    case base::BRW:
    case base::ARMW:
    case base::FRMW:
        return true;
    default:
        return false;
    }
}

// ARMW and FRMW are left out: the addressed slave reads with them, so the data in the master's
// frame is not what that slave gets written.
bool writes(std::uint8_t command)
{
    switch (command) {
    case base::APWR:
    case base::FPWR:
    case base::BWR:
    case base::APRW:
    case base::FPRW:
    case base::BRW:
        return true;
    default:
        return false;
    }
}

bool physical(std::uint8_t command)
{
    // Relies on the logical commands having adjacent codes from LRD to LRW. For those the address
    // and offset fields form one 32-bit logical address, so comparing them with a register would
    // mean nothing.
    return command != base::NOP && (command < base::LRD || command > base::LRW);
}

// How a command addresses its slave: 0 by position, 1 by station address, 2 every slave.
std::uint32_t key(std::uint8_t command, std::uint16_t address)
{
    // The mode goes in the upper half and the address in the lower: FPRD to station 0x03E9 gives
    // 0x000103E9, and a broadcast gives 0x00020000 whatever its address field holds. A slave
    // addressed both by position and by station therefore has two separate tracks.
    std::uint32_t mode = 2;
    if (command == base::APRD || command == base::APWR || command == base::APRW ||
        command == base::ARMW) {
        mode = 0;
    } else if (command == base::FPRD || command == base::FPWR || command == base::FPRW ||
               command == base::FRMW) {
        mode = 1;
    }
    return mode << 16 | (mode == 2 ? 0u : address);
}

// Whether a datagram at `offset` with `length` bytes covers `width` bytes of register `reg`.
bool covers(std::uint16_t offset, std::size_t length, std::uint16_t reg, std::size_t width = 2)
{
    // The whole register has to lie inside: 6 bytes from 0x0130 cover 0x0134 with width 2, 5 bytes
    // do not. Callers index with reg - offset after this test, so it also guards their access. The
    // sums are made in size_t and do not wrap at 16 bits.
    return offset <= reg && reg + width <= offset + length;
}

// The offsets of the datagrams of a frame as far as they read within it and its EtherCAT length.
std::vector<base::DatagramSpan> datagrams(const Bytes& frame)
{
    std::vector<base::DatagramSpan> spans;
    if (!base::is_ethercat_frame(frame.data(), frame.size())) {
        return spans;
    }
    // The smaller of the two ends counts, so that padding behind the EtherCAT length is not read
    // as a datagram and a length past the frame does not lead out of the buffer.
    const std::size_t end =
        std::min(frame.size(), base::FRAME_HEADER_SIZE +
                                   (base::load_u16(frame.data() + base::ETHERNET_HEADER_SIZE) &
                                    base::ECAT_HEADER_LENGTH_MASK));
    base::DatagramSpan span{};
    for (std::size_t at = base::FRAME_HEADER_SIZE;
         base::read_datagram(frame.data(), end, at, &span);
         at += base::DATAGRAM_OVERHEAD + span.data_length) {
        spans.push_back(span);
        if (!span.more_follows) {
            break;
        }
    }
    return spans;
}

// `datagram` is the byte offset of the datagram in the frame, not its number. The other bits of
// the length word stay, and a length too large for the field becomes its maximum instead of
// spilling into the flags.
void set_length_field(Bytes& frame, std::size_t datagram, std::size_t length)
{
    std::uint8_t* field = frame.data() + datagram + base::DATAGRAM_LENGTH_OFFSET;
    base::store_u16(field, static_cast<std::uint16_t>(
                               (base::load_u16(field) & ~base::DATAGRAM_LENGTH_MASK) |
                               (std::min<std::size_t>(length, base::DATAGRAM_LENGTH_MASK))));
}

// Keeps the type bits above the length and limits the length to its field, as set_length_field
// does for a datagram.
void set_ecat_length(Bytes& frame, std::size_t length)
{
    std::uint8_t* field = frame.data() + base::ETHERNET_HEADER_SIZE;
    base::store_u16(field, static_cast<std::uint16_t>(
                               (base::load_u16(field) & ~base::ECAT_HEADER_LENGTH_MASK) |
                               std::min<std::size_t>(length, base::ECAT_HEADER_LENGTH_MASK)));
}

} // namespace

const std::vector<MutationInfo>& mutations()
{
    return kMutations;
}

// Needs the exact name; the pointer leads into the static table, and an unknown name gives
// nullptr.
const MutationInfo* find_mutation(std::string_view name)
{
    for (const MutationInfo& m : kMutations) {
        if (name == m.name) {
            return &m;
        }
    }
    return nullptr;
}

// A plain index without a search, so the kind must have a row in kMutations.
const MutationInfo& info(Kind kind)
{
    return kMutations[static_cast<std::size_t>(kind)];
}

// A length below the frame header is raised to it. The header is written after the random fill,
// because the fill covers the whole frame and would overwrite it.
Bytes junk_frame(std::mt19937& random, std::size_t length)
{
    Bytes frame(std::max(length, base::FRAME_HEADER_SIZE));
    for (std::uint8_t& byte : frame) {
        byte = static_cast<std::uint8_t>(random());
    }
    base::write_frame_header(frame.data(), static_cast<std::uint16_t>(random()));
    return frame;
}

// The fixed seed makes the same sequence of random draws come back in every run.
Mutator::Mutator() : random_(0x5EED) {}

// Counts from the next answer on, since answer() copies the mutation once at its start. The slave
// tracks and the change counter carry over from the mutation before.
void Mutator::set(const Mutation& mutation)
{
    const std::lock_guard<std::mutex> guard(lock_);
    mutation_ = mutation;
}

Mutation Mutator::current() const
{
    const std::lock_guard<std::mutex> guard(lock_);
    return mutation_;
}

// The hooks run inside answer() with lock_ held: a hook that calls set(), current() or another
// locking method of the same mutator would lock the mutex a second time in the same thread.
void Mutator::set_datagram_hook(DatagramHook hook)
{
    const std::lock_guard<std::mutex> guard(lock_);
    datagram_hook_ = std::move(hook);
}

void Mutator::set_sii_hook(SiiHook hook)
{
    const std::lock_guard<std::mutex> guard(lock_);
    sii_hook_ = std::move(hook);
}

void Mutator::set_mailbox_hook(MailboxHook hook)
{
    const std::lock_guard<std::mutex> guard(lock_);
    mailbox_hook_ = std::move(hook);
}

// Takes what later answers depend on from one write of the master. The caller holds lock_.
void Mutator::learn(std::uint8_t command, std::uint16_t address, std::uint16_t offset,
                    const std::uint8_t* data, std::size_t length)
{
    SlaveTrack& slave = slaves_[key(command, address)];
    if (covers(offset, length, kSiiAddress)) {
        slave.sii_word = base::load_u16(data + (kSiiAddress - offset));
    }
    // The SyncManager settings and the mailbox request are tracked for station addresses alone; a
    // position or broadcast write stops here, after its SII address was noted.
    if (key(command, address) >> 16 != 1) {
        return;
    }
    // SyncManager 0 and 1: physical start address and length.
    if (covers(offset, length, kSm0, 4)) {
        slave.sm0_start = base::load_u16(data + (kSm0 - offset));
        slave.sm0_length = base::load_u16(data + (kSm0 + 2 - offset));
    }
    if (covers(offset, length, kSm1, 4)) {
        slave.sm1_start = base::load_u16(data + (kSm1 - offset));
        slave.sm1_length = base::load_u16(data + (kSm1 + 2 - offset));
    }
    // A write that starts at SyncManager 0's start address is a mailbox request. Its first two
    // bytes give the length behind the 6-byte mailbox header, so a length of 10 in a 128-byte
    // write keeps 16 bytes; a length beyond the datagram is cut to what was sent.
    if (slave.sm0_length != 0 && offset == slave.sm0_start && length >= 6) {
        const std::size_t packet = std::min<std::size_t>(length, 6u + base::load_u16(data));
        slave.request.assign(data, data + packet);
    }
}

// Has to see a frame before its answer comes back, because answer() looks up the original
// addresses and data here.
void Mutator::sent(const Bytes& frame)
{
    const std::lock_guard<std::mutex> guard(lock_);
    const std::vector<base::DatagramSpan> spans = datagrams(frame);
    if (spans.empty()) {
        return;
    }
    // The index of the first datagram stands for the whole frame. When the master uses an index
    // again, the newer frame replaces the older one.
    sent_[frame[spans[0].offset + base::DATAGRAM_INDEX_OFFSET]] = frame;
    for (const base::DatagramSpan& span : spans) {
        const std::uint8_t* header = frame.data() + span.offset;
        const std::uint8_t command = header[base::DATAGRAM_CMD_OFFSET];
        if (writes(command)) {
            learn(command, base::load_u16(header + base::DATAGRAM_ADDRESS_OFFSET),
                  base::load_u16(header + base::DATAGRAM_ADDRESS_OFFSET + 2),
                  header + base::DATAGRAM_HEADER_SIZE, span.data_length);
        }
    }
}

// Works on one datagram of an answer, in place: first the mutation, if the datagram matches, then
// the SII and mailbox parts, whose hooks run whether it matched or not. The caller holds lock_.
void Mutator::registers(const Mutation& m, std::uint8_t command, std::uint16_t address,
                        std::uint16_t offset, std::uint8_t* data, std::size_t length,
                        std::uint8_t* wkc_field)
{
    // Read before the mutation, so that answered_read below tells what the segment did even when
    // the counter in the frame is replaced.
    const std::uint16_t wkc = base::load_u16(wkc_field);
    // A negative field of the match accepts everything. A register match shuts out logical
    // commands, and an address match shuts out broadcasts, whose address field names no slave.
    const bool selected =
        (m.match.command < 0 || m.match.command == command) &&
        (m.match.reg < 0 ||
         (physical(command) && covers(offset, length, static_cast<std::uint16_t>(m.match.reg)))) &&
        (m.match.address < 0 || (key(command, address) >> 16 != 2 && m.match.address == address));
    // A working counter of 0 means that no slave handled the datagram, so its data is still what
    // the master sent.
    const bool answered_read = reads(command) && physical(command) && wkc != 0;
    if (selected) {
        switch (m.kind) {
        case Kind::wkc_fixed:
            base::store_u16(wkc_field, static_cast<std::uint16_t>(m.value));
            break;
        case Kind::wkc_random:
            base::store_u16(wkc_field, static_cast<std::uint16_t>(random_()));
            break;
        case Kind::slave_count_changes:
            if (command == base::BRD) {
                // With 3 slaves the count reads 2 and 4 in turn. The floor keeps an unanswered BRD
                // at 0 instead of wrapping to 0xFFFF.
                const int next = wkc + (((counter_++) & 1) != 0 ? 1 : -1);
                base::store_u16(wkc_field, static_cast<std::uint16_t>(std::max(next, 0)));
            }
            break;
        case Kind::al_status_state:
            if (answered_read && covers(offset, length, kAlStatus, 1)) {
                std::uint8_t& state = data[kAlStatus - offset];
                // The upper four bits stay, the error indication among them: 0x18 with value 2
                // becomes 0x12.
                state = static_cast<std::uint8_t>((state & 0xF0) | (m.value & 0x0F));
            }
            break;
        case Kind::al_status_error:
            // Status and code are tested apart because the master may read one without the other:
            // 2 bytes from 0x0130 get just the error bit, 6 bytes get the random code too.
            if (answered_read && covers(offset, length, kAlStatus, 1)) {
                data[kAlStatus - offset] |= kAlErrorIndication;
            }
            if (answered_read && covers(offset, length, kAlStatusCode)) {
                base::store_u16(data + (kAlStatusCode - offset),
                                kAlCodes[random_() % std::size(kAlCodes)]);
            }
            break;
        case Kind::station_changes:
            if (answered_read && covers(offset, length, kStationAddress)) {
                std::uint8_t* field = data + (kStationAddress - offset);
                // Adds 1 to 1000, so the value read differs from the true address, and from the
                // one read before.
                base::store_u16(field, static_cast<std::uint16_t>(base::load_u16(field) + 1 +
                                                                  (counter_++ % 1000)));
            }
            break;
        default:
            break;
        }
    }
    if (!answered_read) {
        return;
    }
    // The SII data register after the word address the master wrote at this slave.
    if (covers(offset, length, kSiiData, 4)) {
        // Uses find() so that a read creates no track: without an earlier write under the same key
        // the word address is unknown and the data is left alone.
        const auto found = slaves_.find(key(command, address));
        if (found != slaves_.end()) {
            std::uint8_t* sii = data + (kSiiData - offset);
            const std::size_t sii_length = std::min<std::size_t>(8, offset + length - kSiiData);
            const std::uint32_t word = found->second.sii_word;
            if (selected && m.kind == Kind::identity_changes) {
                // Runs from 1 to 255 and is never 0, since an XOR with 0 would leave the identity
                // as it was.
                const std::uint8_t change = static_cast<std::uint8_t>(1 + counter_++ % 255);
                for (std::size_t i = 0; i < sii_length; ++i) {
                    // Two bytes make a word: with word address 0x000E, bytes 0 to 3 belong to
                    // 0x000E and 0x000F and are changed, while bytes 4 to 7 lie past the identity
                    // and stay.
                    const std::uint32_t at = word + static_cast<std::uint32_t>(i / 2);
                    if (at >= kIdentityFirstWord && at < kIdentityEndWord) {
                        sii[i] ^= change;
                    }
                }
            }
            // Runs after the mutation, so the hook sees the bytes as changed.
            if (sii_hook_) {
                SiiAnswer answer{key(command, address) >> 16 == 0, address, word, sii, sii_length};
                sii_hook_(answer);
            }
        }
    }
    // The read mailbox of a slave whose SyncManager 1 the master configured.
    if (key(command, address) >> 16 == 1) {
        const auto found = slaves_.find(key(command, address));
        // The read has to begin at SyncManager 1's start address and hold the 6-byte mailbox
        // header, as byte 5 is touched below.
        if (found != slaves_.end() && found->second.sm1_length != 0 &&
            offset == found->second.sm1_start && length >= 6) {
            const std::size_t size = std::min<std::size_t>(length, found->second.sm1_length);
            if (selected && m.kind == Kind::mailbox_type_0f) {
                // The low four bits of byte 5 are the mailbox type and the bits above hold the
                // counter, which stays: 0x23 becomes 0x2F.
                data[5] = static_cast<std::uint8_t>((data[5] & 0xF0) | 0x0F);
            }
            if (mailbox_hook_) {
                MailboxAnswer answer{address, found->second.request, data, size};
                mailbox_hook_(answer);
            }
        }
    }
}

// Returns the frames to send to the master in their order, with the answer itself, spoiled or not,
// as the last. Changes inside the datagrams come first and changes to the framing after them,
// because the spans found at the start must still fit while the datagrams are worked on.
std::vector<Bytes> Mutator::answer(Bytes frame)
{
    const std::lock_guard<std::mutex> guard(lock_);
    const Mutation m = mutation_;
    const std::vector<base::DatagramSpan> spans = datagrams(frame);
    // Without a readable datagram there is nothing to match, so the frame goes back as it came,
    // even under a mutation such as junk.
    if (spans.empty()) {
        return {std::move(frame)};
    }
    // Kept to tell at the end whether anything changed, the hooks' edits included.
    const Bytes before = frame;
    const Bytes& sent = sent_[frame[spans[0].offset + base::DATAGRAM_INDEX_OFFSET]];
    const std::vector<base::DatagramSpan> sent_spans = datagrams(sent);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        std::uint8_t* header = frame.data() + spans[i].offset;
        const std::uint8_t command = header[base::DATAGRAM_CMD_OFFSET];
        // ADP comes back incremented from position-addressed commands: the master's is the one
        // it sent.
        const bool known = i < sent_spans.size() &&
                           sent[sent_spans[i].offset + base::DATAGRAM_CMD_OFFSET] == command;
        // If the recorded frame has no datagram with the same command at this place, the answer's
        // own header has to serve, with the address as it came back.
        const std::uint8_t* sent_header = known ? sent.data() + sent_spans[i].offset : header;
        const std::uint16_t address = base::load_u16(sent_header + base::DATAGRAM_ADDRESS_OFFSET);
        const std::uint16_t offset = base::load_u16(header + base::DATAGRAM_ADDRESS_OFFSET + 2);
        std::uint8_t* data = header + base::DATAGRAM_HEADER_SIZE;
        std::uint8_t* wkc = data + spans[i].data_length;
        // Goes before the hook, so that the hook gets the mutated data and working counter and has
        // the last word on the counter.
        registers(m, command, address, offset, data, spans[i].data_length, wkc);
        if (datagram_hook_) {
            Datagram d{command,
                       address,
                       offset,
                       data,
                       known ? sent_header + base::DATAGRAM_HEADER_SIZE : data,
                       spans[i].data_length,
                       base::load_u16(wkc)};
            datagram_hook_(d);
            base::store_u16(wkc, d.wkc);
        }
    }
    const base::DatagramSpan& first = spans.front();
    const base::DatagramSpan& last = spans.back();
    const std::size_t datagrams_end = last.offset + base::DATAGRAM_OVERHEAD + last.data_length;
    std::vector<Bytes> out;
    switch (m.kind) {
    case Kind::ecat_length_larger:
        // Claims 8 bytes more than the frame has: with a 16-byte frame header, a 60-byte frame
        // says 52 where 44 follow.
        set_ecat_length(frame, frame.size() - base::FRAME_HEADER_SIZE + 8);
        break;
    case Kind::ecat_length_smaller:
        // Ends 4 bytes before the datagrams do: a single datagram with 2 data bytes takes 14 bytes
        // and the header says 10. The max() keeps the subtraction from going below zero.
        set_ecat_length(frame, std::max<std::size_t>(datagrams_end, base::FRAME_HEADER_SIZE + 4) -
                                   base::FRAME_HEADER_SIZE - 4);
        break;
    case Kind::ecat_length_7ff:
        set_ecat_length(frame, base::ECAT_HEADER_LENGTH_MASK);
        break;
    case Kind::truncated:
        // Keeps half of the last datagram's data and drops its working counter: of 10 data bytes 5
        // remain.
        frame.resize(last.offset + base::DATAGRAM_HEADER_SIZE + last.data_length / 2);
        break;
    case Kind::junk:
        frame = junk_frame(random_, frame.size());
        break;
    case Kind::foreign: {
        Bytes foreign = frame;
        for (const base::DatagramSpan& span : spans) {
            // Flips the top bit of each index, 0x12 to 0x92. The true answer follows behind this
            // frame.
            foreign[span.offset + base::DATAGRAM_INDEX_OFFSET] ^= 0x80;
        }
        out.push_back(std::move(foreign));
        break;
    }
    case Kind::duplicate:
        out.push_back(frame);
        break;
    case Kind::datagram_past_frame:
        set_length_field(frame, last.offset, last.data_length + 40);
        break;
    case Kind::datagram_short:
        // A length of 6 reads 4; below 2 the subtraction would wrap, so 1 is written there.
        set_length_field(frame, first.offset, first.data_length >= 2 ? first.data_length - 2 : 1);
        break;
    case Kind::more_follows_on_last:
        // The length word is little-endian, so its second byte holds bit 15, the flag that another
        // datagram follows.
        frame[last.offset + base::DATAGRAM_LENGTH_OFFSET + 1] |= 0x80;
        break;
    // The register and working counter kinds were applied in registers(), and the flood comes from
    // the responder's own thread.
    default:
        break;
    }
    // Counts an answer once, also when two frames go out for it, and leaves out an answer that the
    // mutation did not touch.
    if (frame != before || !out.empty()) {
        ++spoiled_;
    }
    out.push_back(std::move(frame));
    return out;
}

// --- Responder ---

namespace {

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// setns() moves just the calling thread; the other threads of the process stay where they are.
bool enter_namespace(const std::string& ns, std::string& error)
{
    const std::string path = "/var/run/netns/" + ns;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    const int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc != 0) {
        error = std::string("setns: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Sends a frame as it is, only padded to the Ethernet minimum unless `as_is`: a cut frame goes
// out cut (veth carries frames below the minimum).
void send_frame(int fd, const Bytes& frame, bool as_is)
{
    if (as_is || frame.size() >= kEthernetMinimum) {
        (void)::send(fd, frame.data(), frame.size(), 0);
        return;
    }
    Bytes padded = frame;
    padded.resize(kEthernetMinimum, 0);
    (void)::send(fd, padded.data(), padded.size(), 0);
}

} // namespace

// The threads use the members, and destroying a std::thread that is still joinable ends the
// process, so both are joined first.
Responder::~Responder()
{
    stop();
}

bool Responder::start(const std::string& master_side, const std::string& segment_side,
                      std::string& error, const std::string& ns)
{
    stop_ = false;
    // The sockets belong to the namespace they are opened in, whichever thread uses them later.
    std::thread opener([&] {
        // The change of namespace stays with this short-lived thread, so the caller keeps its own.
        // The join below also makes `error` and the sockets ready to be read.
        if (!ns.empty() && !enter_namespace(ns, error)) {
            return;
        }
        if (!master_socket_.open(master_side, error)) {
            return;
        }
        if (!segment_socket_.open(segment_side, error)) {
            // Either both sockets are open or neither, so a failed start leaves nothing to close.
            master_socket_.close();
        }
    });
    opener.join();
    if (!master_socket_.is_open() || !segment_socket_.is_open()) {
        return false;
    }
    // Set before the threads start, since both threads read them without a lock.
    master_fd_ = master_socket_.fd();
    segment_fd_ = segment_socket_.fd();
    // Named, so that a measurement of the master's threads can leave the responder's out.
    server_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "hostile-serve");
        serve();
    });
    flooder_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "hostile-flood");
        flood();
    });
    return true;
}

// The sockets are closed after both joins, so that no thread polls or sends on a descriptor that
// is gone. A second call finds nothing to join.
void Responder::stop()
{
    stop_ = true;
    if (server_.joinable()) {
        server_.join();
    }
    if (flooder_.joinable()) {
        flooder_.join();
    }
    master_socket_.close();
    segment_socket_.close();
    master_fd_ = segment_fd_ = -1;
}

void Responder::mutate(const Mutation& mutation, std::chrono::milliseconds how_long)
{
    // The end is a time on the steady clock, which serve() checks on each turn of its loop; an
    // idle loop wakes every 5 ms, so the mutation can last slightly longer than asked.
    until_ns_ = now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(how_long).count();
    mutator_.set(mutation);
}

void Responder::mutate(const Mutation& mutation)
{
    // 0 stands for no end: the mutation stays until another one or clear() replaces it.
    until_ns_ = 0;
    mutator_.set(mutation);
}

void Responder::clear()
{
    until_ns_ = 0;
    mutator_.set(Mutation{});
}

bool Responder::mutating() const
{
    return mutator_.current().kind != Kind::none;
}

void Responder::serve()
{
    Bytes buffer(2048);
    while (!stop_.load()) {
        const std::int64_t until = until_ns_.load();
        if (until != 0 && now_ns() >= until) {
            until_ns_ = 0;
            mutator_.set(Mutation{});
        }
        pollfd entries[2] = {{master_fd_, POLLIN, 0}, {segment_fd_, POLLIN, 0}};
        // The timeout limits how long a stop or the end of a mutation goes unnoticed while no
        // frame arrives. An interrupted poll just takes another turn.
        if (::poll(entries, 2, 5) <= 0) {
            continue;
        }
        if ((entries[0].revents & POLLIN) != 0) {
            // Takes everything that waits before polling again, and relies on receive() returning
            // 0 or less once nothing is left.
            for (;;) {
                const long length = master_socket_.receive(buffer.data(), buffer.size());
                if (length <= 0) {
                    break;
                }
                Bytes frame(buffer.data(), buffer.data() + length);
                // Recorded before it is forwarded, as the answer can only be matched with a frame
                // already known.
                mutator_.sent(frame);
                send_frame(segment_fd_, frame, false);
                ++forwarded_;
            }
        }
        if ((entries[1].revents & POLLIN) != 0) {
            for (;;) {
                const long length = segment_socket_.receive(buffer.data(), buffer.size());
                if (length <= 0) {
                    break;
                }
                // Padding would fill a cut frame up again, so truncated answers go out at their
                // cut length.
                const bool cut = mutator_.current().kind == Kind::truncated;
                for (const Bytes& out :
                     mutator_.answer(Bytes(buffer.data(), buffer.data() + length))) {
                    send_frame(master_fd_, out, cut);
                }
                // Counts the segment's frames, not those sent on: a duplicated answer counts once.
                ++answered_;
            }
        }
    }
}

void Responder::flood()
{
    // A generator of its own, because the mutator's is used under a lock this thread does not
    // hold.
    std::mt19937 random(0xF100D);
    constexpr int kFrames = 64;
    std::vector<Bytes> frames;
    for (int i = 0; i < kFrames; ++i) {
        // Lengths from 60 to 199 bytes. The frames are made once and sent again and again, so the
        // loop spends no time on making them.
        frames.push_back(junk_frame(random, kEthernetMinimum + random() % 140));
    }
    std::vector<iovec> vectors(kFrames);
    std::vector<mmsghdr> messages(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        // The messages point into `vectors`, and those into `frames`; none of the three may grow
        // after this.
        vectors[static_cast<std::size_t>(i)] = {frames[static_cast<std::size_t>(i)].data(),
                                                frames[static_cast<std::size_t>(i)].size()};
        messages[static_cast<std::size_t>(i)] = {};
        messages[static_cast<std::size_t>(i)].msg_hdr.msg_iov =
            &vectors[static_cast<std::size_t>(i)];
        messages[static_cast<std::size_t>(i)].msg_hdr.msg_iovlen = 1;
    }
    std::int64_t next = now_ns();
    double owed = 0;
    while (!stop_.load()) {
        const Mutation m = mutator_.current();
        if (m.kind != Kind::flood || m.rate == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Starts the clock afresh while there is no flood, or the next one would begin with a
            // burst for all the idle time.
            next = now_ns();
            owed = 0;
            continue;
        }
        // One tick a millisecond: what the rate owes since the last, in batches.
        next += 1000000;
        // `next` moves on by whole milliseconds whatever the time is, so a late tick is made up by
        // ticks without a sleep and the mean rate holds.
        const std::int64_t wait = next - now_ns();
        if (wait > 0) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        }
        // 100000 a second owes 100 frames a tick, sent as 64 and 36; 500 a second owes half a
        // frame, so one goes out every second tick.
        owed += m.rate / 1000.0;
        while (owed >= 1 && !stop_.load()) {
            const int count = static_cast<int>(std::min<double>(owed, kFrames));
            const int sent =
                ::sendmmsg(master_fd_, messages.data(), static_cast<unsigned>(count), 0);
            if (sent <= 0) {
                break; // the socket's buffer is full: what is owed waits for the next tick
            }
            // sendmmsg() may take fewer messages than offered, so what it reports is subtracted,
            // not what was asked for.
            owed -= sent;
            flooded_ += static_cast<std::uint64_t>(sent);
        }
        owed = std::min<double>(owed, m.rate / 10.0); // never more than 100 ms behind
    }
}

// --- HostileSegment ---

namespace {

// Starts the name of each namespace made here and is what the sweep for leftovers goes by, so the
// two must stay the same.
constexpr const char* kPrefix = "tarn-hst-";

} // namespace

HostileSegment::~HostileSegment()
{
    stop();
}

const std::string& HostileSegment::sim_output() const
{
    return sim_.output();
}

// Returns an empty string on success, a text starting with "skipped:" where the machine can't run
// the test, and any other text for a failure. After a failure stop() removes what was already
// made.
std::string HostileSegment::start(const std::string& tarn_sim, const std::string& segment_file,
                                  const std::vector<std::string>& sim_options)
{
    using tarn::pktdrv::test::run_command;
    if (::geteuid() != 0) {
        return "skipped: network namespaces need root";
    }
    if (run_command("command -v ip") != 0) {
        return "skipped: the ip tool (iproute2) is not installed";
    }
    tarn::pktdrv::test::sweep_stale_namespaces(kPrefix);
    static std::atomic<int> serial{0};
    // The process id keeps parallel processes apart, the serial number the segments within one
    // process.
    const int n = serial++;
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(n);
    master_ns_ = kPrefix + id + "-m";
    segment_ns_ = kPrefix + id + "-s";
    // Interface names have at most 15 characters; they need to be unique only in their namespace.
    const std::string short_id =
        std::to_string(::getpid() % 100000) + "x" + std::to_string(n % 1000);
    // At most 12 characters: 3 of prefix, 5 of process id, the x and 3 of serial number.
    master_if_ = "thm" + short_id;
    responder_master_if_ = "thr" + short_id;
    responder_segment_if_ = "ths" + short_id;
    sim_if_ = "tsi" + short_id;
    std::string output;
    // Makes two veth pairs: one from the master's namespace to the responder, one from the
    // responder to the simulator inside the segment's namespace. No link joins the outer ends
    // directly, so frames have to pass the responder. "set -e" ends the script at the first
    // command that fails.
    const std::string setup =
        "set -e; ip netns add " + master_ns_ + "; ip netns add " + segment_ns_ + "; ip link add " +
        responder_master_if_ + " netns " + segment_ns_ + " type veth peer name " + master_if_ +
        " netns " + master_ns_ + "; ip -n " + segment_ns_ + " link add " + responder_segment_if_ +
        " type veth peer name " + sim_if_ + "; ip -n " + master_ns_ + " link set lo up; ip -n " +
        master_ns_ + " link set " + master_if_ + " up; for i in " + responder_master_if_ + " " +
        responder_segment_if_ + " " + sim_if_ + "; do ip -n " + segment_ns_ +
        " link set $i up; done";
    if (run_command(setup, &output) != 0) {
        return "skipped: cannot make network namespaces with veth pairs here: " + output;
    }
    // Tries 100 times, 50 ms apart, until both outer ends report a carrier.
    const std::string carrier = "for i in $(seq 100); do ip -n " + master_ns_ + " link show " +
                                master_if_ + " | grep -q LOWER_UP && ip -n " + segment_ns_ +
                                " link show " + sim_if_ +
                                " | grep -q LOWER_UP && exit 0; sleep 0.05; done; exit 1";
    if (run_command(carrier, &output) != 0) {
        return "the veth pairs got no carrier within 5 s";
    }
    std::vector<std::string> argv = {"ip", "netns", "exec", segment_ns_, tarn_sim};
    argv.insert(argv.end(), sim_options.begin(), sim_options.end());
    argv.insert(argv.end(), {sim_if_, segment_file});
    std::string error;
    if (!sim_.start(argv, error)) {
        return "tarn-sim does not start: " + error;
    }
    if (!sim_.wait_for_output("tarn-sim: serving", std::chrono::seconds(20))) {
        return "tarn-sim does not serve: " + sim_.output();
    }
    // Runs while this thread is still in its home namespace; the responder enters the segment's by
    // itself.
    if (!responder_.start(responder_master_if_, responder_segment_if_, error, segment_ns_)) {
        return "the responder does not start: " + error;
    }
    // thread-self, because the namespace belongs to the thread. The descriptor is the way back for
    // stop(). Sockets this thread opens from here on, and threads it starts, are in the master's
    // namespace.
    home_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_fd_ < 0 || !enter_namespace(master_ns_, error)) {
        return "cannot enter the master's namespace: " + error;
    }
    return "";
}

void HostileSegment::stop()
{
    // First, since its sockets sit on interfaces that go away with the namespaces below.
    responder_.stop();
    if (home_fd_ >= 0) {
        (void)::setns(home_fd_, CLONE_NEWNET);
        ::close(home_fd_);
        home_fd_ = -1;
    }
    if (sim_.running()) {
        sim_.stop(SIGKILL);
    }
    // Deleting a namespace deletes the veth ends in it, and with them the pairs.
    for (const std::string& ns : {master_ns_, segment_ns_}) {
        // The names are empty if start() gave up before choosing them or stop() has already run,
        // which makes a second call harmless.
        if (!ns.empty()) {
            tarn::pktdrv::test::run_command("ip netns del " + ns + " 2>/dev/null");
        }
    }
    master_ns_.clear();
    segment_ns_.clear();
}

} // namespace tarn_test::hostile
