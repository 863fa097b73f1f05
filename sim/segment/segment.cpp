// The segment: builds the software ESCs and their cabling from a description, routes every frame
// through the ports as the loop states allow, lets each processing unit work on the datagrams and
// carries out the segment-wide part of the fault script (lost and corrupted frames, link breaks).
#include "sim/segment/segment.h"

#include "base/byteorder.h"
#include "base/deadline.h"
#include "base/ethercat_wire.h"
#include "sim/segment/esc.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>

namespace tarn::sim {

using enum base::Command;

namespace {

// Simulates a line, tree or ring of EtherCAT slaves in memory: a frame buffer is changed in place
// as it travels, and the result tells which master port it left by or that it was lost.
// Segment::create checks the description, builds an Esc per slave and records the cabling.
// process_frame applies scripted plugs and link breaks, finds the datagrams, and lets route carry
// the frame between begin_frame and end_frame of the slaves. The Esc objects act on register and
// logical accesses, while Impl keeps cabling, link flags, clock and statistics behind one mutex.
constexpr std::uint64_t CABLE_DELAY_NS = 10; // propagation over one short cable

// The two master kinds are kept apart because route turns them into different FrameExit results
// and because only the secondary cable can be switched by secondary_up.
enum class PeerKind : std::uint8_t { None, Slave, MasterPrimary, MasterSecondary };

// The far end of the cable on one port. For a master port or an empty port, slave stays -1 and
// must not be used as an index, so kind has to be tested first.
struct Peer {
    PeerKind kind = PeerKind::None;
    int slave = -1;
    int port = 0;
};

// Position of one datagram, found once per frame in process_frame and then used by each slave the
// frame passes. Offsets stay valid because slaves change contents in place but never the layout.
struct Datagram {
    std::size_t offset = 0; // of the datagram header in the frame
    std::size_t length = 0; // data bytes
};

// The order in which an ESC hands a frame from port to port: 0, processing unit, 3, 1, 2, 0.
int next_port(int port)
{
    // Repeated calls visit all four ports and end at the starting one: from port 1 the order is 2,
    // 0, 3, 1. The default branch is what takes port 2 back to port 0.
    switch (port) {
    case 0:
        return 3;
    case 3:
        return 1;
    case 1:
        return 2;
    default:
        return 0;
    }
}

// Text for summary_line, which pads it to six columns. AlState::None and values outside the
// enumeration give "?".
const char* state_name(AlState state)
{
    switch (state) {
    case AlState::Init:
        return "INIT";
    case AlState::PreOp:
        return "PREOP";
    case AlState::Bootstrap:
        return "BOOT";
    case AlState::SafeOp:
        return "SAFEOP";
    case AlState::Op:
        return "OP";
    case AlState::None:
        break;
    }
    return "?";
}

// Translates a mailbox type into its bit in the description's protocol mask. An unknown type gives
// 0, so the mask test in make_esc fails and no server of that type is built.
std::uint16_t protocol_bit(std::uint8_t type)
{
    switch (type) {
    case MAILBOX_TYPE_AOE:
        return MBX_AOE;
    case MAILBOX_TYPE_EOE:
        return MBX_EOE;
    case MAILBOX_TYPE_COE:
        return MBX_COE;
    case MAILBOX_TYPE_FOE:
        return MBX_FOE;
    case MAILBOX_TYPE_SOE:
        return MBX_SOE;
    case MAILBOX_TYPE_VOE:
        return MBX_VOE;
    default:
        return 0;
    }
}

// Gives the slave index a fault applies to, where -1 stands for every slave. A link break names
// two slaves instead of one, so it gives -2, which matches neither a slave nor the -1 wildcard in
// make_esc.
int fault_slave(const Fault& fault)
{
    return std::visit(
        [](const auto& f) -> int {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, FaultLinkBreak>) {
                return -2;
            } else {
                return f.slave;
            }
        },
        fault);
}

} // namespace

// All state of a segment. The methods here take no lock themselves: the public Segment methods
// hold the mutex while they call them, and since std::mutex is not recursive, locking again in
// here would deadlock.
struct Segment::Impl {
    SegmentDescription description;
    // Kept after creation because a group that is plugged in again gets new servers from these
    // factories.
    std::vector<MailboxServerEntry> servers;
    std::vector<std::unique_ptr<Esc>> slaves;
    // Indexed by slave, then port. A cable between two slaves is entered at both ends, so a frame
    // can be followed in either direction.
    std::vector<std::array<Peer, 4>> peers;
    // Set by Segment::set_link and kept until it is called again. It is separate from fault_down
    // because that one is cleared and computed anew for each EtherCAT frame.
    std::vector<std::array<bool, 4>> manual_down;
    std::vector<std::array<bool, 4>> fault_down;
    std::vector<bool> unplugged; // the cable into the slave's port 0 is pulled
    std::vector<FaultDropFrame> drops;
    std::uint32_t losses = 0; // frames still to lose, of Segment::lose_frames
    std::vector<FaultCorruptFrame> corruptions;
    std::vector<FaultLinkBreak> breaks;
    // Sorted by frame number in create; steps for the same frame keep their order in the script.
    std::vector<FaultPlug> plugs;
    bool secondary_described = false; // a ring or PortLink::Master: plugged in from the start
    bool secondary_up = false;        // the cable to the master's second port
    TimeSource clock;
    // The latest time handed out. Readings of the clock below it are raised to it, so time within
    // the segment does not run backwards under one time source.
    std::uint64_t last_time = 0;
    SegmentStatistics stats;
    bool gap_measured = false; // the measure runs: since the first process-data frame or a restart
    std::uint64_t last_process_data = 0; // the time of the last one (or of the restart)
    // Mutable so that const queries such as statistics and peek can lock too.
    mutable std::mutex mutex;

    // per-frame work areas
    std::vector<Datagram> datagrams;
    bool logical = false; // the frame carries a logical read or write
    // Per slave, the first arrival time at each port during the current frame, filled by route and
    // handed to Esc::end_frame.
    std::vector<PortTimes> times;
    // Per slave, nonzero once its processing unit has worked on the current frame. A slave can be
    // passed without this, for instance by a corrupted frame.
    std::vector<std::uint8_t> processed;
    // Copy of the datagram's incoming data for combined commands, where the read overwrites the
    // data the write still needs.
    std::vector<std::uint8_t> scratch;
    std::vector<std::uint8_t> broadcast_value;
    std::vector<std::uint8_t> broadcast_ok;

    bool connect(int a, int pa, int b, int pb, std::string& error);
    // The software ESC of a slave as at power-up, with its faults, servers and application.
    std::unique_ptr<Esc> make_esc(int slave) const;
    void set_described_application(int slave);
    // Pulls or plugs the cable into port 0 of `slave`; a group plugged in powers up anew, having
    // seen `frames_seen` frames as the others have.
    void set_plugged(int slave, bool plugged, std::uint64_t now, std::uint64_t frames_seen);
    // A frame brought process data to the slaves at `now`.
    void note_process_data(std::uint64_t now)
    {
        // The first frame only starts the measure, as there is no earlier time to compare with.
        // Frames at 1000, 3000 and 3500 ns give gaps of 2000 and 500, so the longest becomes 2000.
        ++stats.process_data_frames;
        if (gap_measured) {
            stats.longest_process_data_gap_ns =
                std::max(stats.longest_process_data_gap_ns, now - last_process_data);
        }
        gap_measured = true;
        last_process_data = now;
    }
    void update_links();
    // The master's secondary port at the last slave's first free port; false without one.
    bool attach_secondary_to_last_slave();
    bool link(int slave, int port) const;
    void apply_link_faults(std::uint64_t frame_number);
    FrameExit route(std::uint8_t* frame, std::size_t length, SegmentPort entry, bool ethercat,
                    std::uint64_t frame_number, std::uint64_t now);
    bool processing_unit(int slave, std::uint8_t* frame, bool via_loop, std::uint64_t time);
    void process_datagram(Esc& esc, std::uint8_t* frame, const Datagram& datagram);
};

// Enters a cable at both of its ends, or sets error and changes nothing. Both ports must exist and
// be free, with the one exception of a cable that is already there between exactly these two
// ports.
bool Segment::Impl::connect(int a, int pa, int b, int pb, std::string& error)
{
    auto& pa_peer = peers[static_cast<std::size_t>(a)][static_cast<std::size_t>(pa)];
    auto& pb_peer = peers[static_cast<std::size_t>(b)][static_cast<std::size_t>(pb)];
    if (!slaves[static_cast<std::size_t>(a)]->port_present(pa) ||
        !slaves[static_cast<std::size_t>(b)]->port_present(pb)) {
        error = "slave " + std::to_string(a) + " port " + std::to_string(pa) + " to slave " +
                std::to_string(b) + " port " + std::to_string(pb) + ": port not present";
        return false;
    }
    if (pa_peer.kind != PeerKind::None || pb_peer.kind != PeerKind::None) {
        // Looking at one end is enough, since entries of kind Slave are written in pairs below.
        if (pa_peer.kind == PeerKind::Slave && pa_peer.slave == b && pa_peer.port == pb) {
            return true; // described from both ends
        }
        error = "slave " + std::to_string(a) + " port " + std::to_string(pa) + " to slave " +
                std::to_string(b) + " port " + std::to_string(pb) + ": port already connected";
        return false;
    }
    pa_peer = Peer{PeerKind::Slave, b, pb};
    pb_peer = Peer{PeerKind::Slave, a, pa};
    return true;
}

// Builds from the description alone, so the result carries nothing over from an Esc that stood in
// this place before. It is used both at creation and when a group is plugged in, and the caller
// still has to set clock origin, application and port links.
std::unique_ptr<Esc> Segment::Impl::make_esc(int i) const
{
    const auto& slave = description.slaves[static_cast<std::size_t>(i)];
    std::vector<Fault> own;
    for (const auto& entry : description.faults) {
        const int s = fault_slave(entry.fault);
        // Keeps the faults for this slave and those for every slave. Dropped and corrupted frames
        // are left out because route carries them out on the cable, before the slave works on the
        // frame.
        if ((s == i || s == -1) && !std::holds_alternative<FaultDropFrame>(entry.fault) &&
            !std::holds_alternative<FaultCorruptFrame>(entry.fault)) {
            own.push_back(entry.fault);
        }
    }
    std::map<std::uint8_t, std::unique_ptr<MailboxServer>> own_servers;
    if (slave.mailbox.present()) {
        for (const auto& server : servers) {
            // A server is built only for a protocol the slave's description names, and entries
            // without a factory are skipped. If the list holds two entries of one type, the later
            // one replaces the earlier.
            if ((slave.mailbox.protocols & protocol_bit(server.type)) == 0 || !server.make) {
                continue;
            }
            if (auto made = server.make(slave)) {
                own_servers[server.type] = std::move(made);
            }
        }
    }
    return std::make_unique<Esc>(slave, static_cast<std::size_t>(i), std::move(own),
                                 std::move(own_servers));
}

// Installs the inputs the description asks for, or removes the application if it names none. The
// slave must already be in its place in slaves, because the application is set on that object.
void Segment::Impl::set_described_application(int i)
{
    const auto& sources = description.slaves[static_cast<std::size_t>(i)].input_sources;
    auto& esc = *slaves[static_cast<std::size_t>(i)];
    if (sources.empty()) {
        esc.set_application(nullptr);
        return;
    }
    // The wires read the other slaves' output channels when the inputs are made, under the
    // segment's lock like everything else here.
    esc.set_application(make_sourced_inputs(sources, [this](int from) {
        return slaves[static_cast<std::size_t>(from)]->output_pins();
    }));
}

void Segment::Impl::set_plugged(int slave, bool plugged, std::uint64_t now,
                                std::uint64_t frames_seen)
{
    const auto s = static_cast<std::size_t>(slave);
    // Repeating the current state does nothing. Without this, plugging a cable that is already in
    // would restart the whole group behind it.
    if (unplugged[s] == !plugged) {
        return;
    }
    unplugged[s] = !plugged;
    if (plugged) {
        // The group behind the cable comes up as from power-on: the slave and every slave
        // downstream of it.
        std::vector<int> group{slave};
        // The group grows while it is walked, hence the index instead of iterators, which
        // push_back could invalidate. Only cables from ports 1 to 3 into a port 0 are followed, so
        // the walk goes away from the master: with slaves 1, 2 and 3 in line, plugging slave 2
        // collects 2 and 3 but not 1.
        for (std::size_t g = 0; g < group.size(); ++g) {
            for (int p = 1; p < 4; ++p) {
                const Peer& peer =
                    peers[static_cast<std::size_t>(group[g])][static_cast<std::size_t>(p)];
                if (peer.kind == PeerKind::Slave && peer.port == 0) {
                    group.push_back(peer.slave);
                }
            }
        }
        for (const int member : group) {
            auto esc = make_esc(member);
            // The local clock of the new Esc starts at the moment of plugging, not at the start of
            // the segment.
            esc->set_clock_origin(now);
            esc->set_frames_seen(frames_seen);
            // The replacement has to come before set_described_application, which otherwise would
            // equip the Esc that is being thrown away.
            slaves[static_cast<std::size_t>(member)] = std::move(esc);
            set_described_application(member);
        }
    }
    // Needed for both directions: pulling changes the link at both ends of the cable, and new Esc
    // objects have to be told the links of all their ports.
    update_links();
}

// Tells each Esc the link state that link computes. It has to follow any change of the flags that
// link reads, or the registers and the routing would disagree about a port.
void Segment::Impl::update_links()
{
    for (std::size_t s = 0; s < slaves.size(); ++s) {
        for (int p = 0; p < 4; ++p) {
            slaves[s]->set_port_link(p, link(static_cast<int>(s), p));
        }
    }
}

bool Segment::Impl::attach_secondary_to_last_slave()
{
    // Relies on at least one slave, which create guarantees by refusing an empty segment.
    const std::size_t last = slaves.size() - 1;
    for (int p : {1, 2, 3}) {
        auto& peer = peers[last][static_cast<std::size_t>(p)];
        if (slaves[last]->port_present(p) && peer.kind == PeerKind::None) {
            // This only reserves the port. Whether there is a link on it depends on secondary_up.
            peer = Peer{PeerKind::MasterSecondary, -1, 0};
            return true;
        }
    }
    return false;
}

// The one place where all reasons for a missing link come together: no cable, secondary cable out,
// cable pulled, set_link or a scripted break. The result is the physical link only; whether the
// port is open is decided by Esc::port_open, which takes this as an input.
bool Segment::Impl::link(int slave, int port) const
{
    const auto s = static_cast<std::size_t>(slave);
    const auto p = static_cast<std::size_t>(port);
    if (peers[s][p].kind == PeerKind::MasterSecondary && !secondary_up) {
        return false;
    }
    // A pulled cable: the one into this slave's port 0, or the one from this port to a slave.
    if ((p == 0 && unplugged[s]) || (peers[s][p].kind == PeerKind::Slave && peers[s][p].port == 0 &&
                                     unplugged[static_cast<std::size_t>(peers[s][p].slave)])) {
        return false;
    }
    return peers[s][p].kind != PeerKind::None && !manual_down[s][p] && !fault_down[s][p];
}

void Segment::Impl::apply_link_faults(std::uint64_t frame_number)
{
    // The breaks are worked out from nothing for each frame. That is how a healed link comes back,
    // and why two breaks of the same cable may overlap.
    for (auto& ports : fault_down) {
        ports.fill(false);
    }
    for (const auto& cut : breaks) {
        // The break holds from frame up to but not including heal_frame: with 10 and 20, frames 10
        // to 19 find the link down and frame 20 passes. A heal_frame of 0 means it never heals.
        if (frame_number < cut.frame || (cut.heal_frame != 0 && frame_number >= cut.heal_frame)) {
            continue;
        }
        for (int p = 0; p < 4; ++p) {
            const auto& peer =
                peers[static_cast<std::size_t>(cut.slave_a)][static_cast<std::size_t>(p)];
            if (peer.kind == PeerKind::Slave && peer.slave == cut.slave_b) {
                fault_down[static_cast<std::size_t>(cut.slave_a)][static_cast<std::size_t>(p)] =
                    true;
                fault_down[static_cast<std::size_t>(peer.slave)]
                          [static_cast<std::size_t>(peer.port)] = true;
            }
        }
    }
    update_links();
}

// The processing unit of one slave works on every datagram of the frame. Returns false when the
// frame is destroyed as circulating: it came round through a closed port 0 a second time.
bool Segment::Impl::processing_unit(int slave, std::uint8_t* frame, bool via_loop,
                                    std::uint64_t time)
{
    auto& esc = *slaves[static_cast<std::size_t>(slave)];
    // The mark sits in the length field of the first datagram. The first slave passed through a
    // closed port 0 sets it, and meeting it again on such a path means the frame is running in a
    // cut-off part of the segment. A frame without datagrams has no field to carry the mark.
    if (via_loop && !datagrams.empty()) {
        std::uint8_t* length_field =
            frame + datagrams.front().offset + base::DATAGRAM_LENGTH_OFFSET;
        const std::uint16_t value = base::load_u16(length_field);
        if ((value & base::DATAGRAM_CIRCULATING) != 0) {
            return false;
        }
        base::store_u16(length_field,
                        static_cast<std::uint16_t>(value | base::DATAGRAM_CIRCULATING));
    }
    // The time is handed over before any datagram is processed, since the accesses that follow
    // belong to this arrival.
    esc.enter_processing_unit(time);
    for (const auto& datagram : datagrams) {
        process_datagram(esc, frame, datagram);
    }
    processed[static_cast<std::size_t>(slave)] = 1;
    return true;
}

// Carries out one datagram for one slave, in place. The later slaves see the address, data and
// working counter this one leaves behind, so the order of slaves along the cable matters.
void Segment::Impl::process_datagram(Esc& esc, std::uint8_t* frame, const Datagram& datagram)
{
    std::uint8_t* header = frame + datagram.offset;
    // An EtherCAT datagram header has 10 bytes: command, index, four address bytes, length and
    // interrupt field. The data follows, then the two bytes of the working counter.
    std::uint8_t* data = header + 10;
    std::uint8_t* wkc_field = data + datagram.length;
    const std::size_t length = datagram.length;
    const std::uint8_t command = header[0];
    const std::uint16_t adp = base::load_u16(header + 2);
    const std::uint16_t ado = base::load_u16(header + 4);
    unsigned wkc = 0;

    // Interrupt bits are ORed in whatever the command and whether or not the slave is addressed,
    // so the master gets the union over all slaves passed.
    base::store_u16(header + 8,
                    static_cast<std::uint16_t>(base::load_u16(header + 8) | esc.irq_bits()));

    // Shared by the position and station address commands. A read alone or a write alone adds 1; a
    // combined access adds 1 for the read and 2 for the write, so 3 when both succeed.
    auto read_write = [&](bool reads, bool writes) {
        if (esc.ignores(reads, writes, ado, length)) {
            return;
        }
        if (reads && writes) {
            // The master's data must be saved before the read, which puts the register contents
            // into the same bytes. Otherwise the slave would write back what it has just read.
            scratch.assign(data, data + length);
            if (esc.ecat_read(ado, data, length)) {
                wkc += 1;
            }
            if (esc.ecat_write(ado, scratch.data(), length)) {
                wkc += 2;
            }
        } else if (reads) {
            if (esc.ecat_read(ado, data, length)) {
                wkc += 1;
            }
        } else if (writes) {
            if (esc.ecat_write(ado, data, length)) {
                wkc += 1;
            }
        }
    };

    switch (command) {
    case APRD:
    case APWR:
    case APRW:
    case ARMW: {
        // The address counts up at each slave, and the one that finds 0 is addressed. To reach the
        // third slave the master sends 0xFFFE: the first sees 0xFFFE, the second 0xFFFF and the
        // third 0. The cast makes the wrap to 0 happen in 16 bits.
        const bool addressed = adp == 0;
        base::store_u16(header + 2, static_cast<std::uint16_t>(adp + 1));
        if (command == ARMW) {
            // For ARMW the addressed slave reads into the datagram and the others write from it.
            // Slaves after the addressed one thus receive its value, while those before it write
            // what the master sent.
            read_write(addressed, !addressed);
        } else if (addressed) {
            read_write(command != APWR, command != APRD);
        }
        break;
    }
    case FPRD:
    case FPWR:
    case FPRW:
    case FRMW: {
        // The station address stays unchanged in the header, unlike the position address, so each
        // slave compares the same value.
        const bool addressed = esc.addressed_by_station(adp);
        if (command == FRMW) {
            read_write(addressed, !addressed);
        } else if (addressed) {
            read_write(command != FPWR, command != FPRD);
        }
        break;
    }
    case BRD:
    case BWR:
    case BRW: {
        // Every slave counts the address up for a broadcast, even one that ignores the access. A
        // frame sent with 0 through five processing units returns with 5.
        base::store_u16(header + 2, static_cast<std::uint16_t>(adp + 1));
        if (esc.ignores(command != BWR, command != BRD, ado, length)) {
            break;
        }
        if (command == BRW) {
            // The slave must write the data as it arrived, before its own read is ORed into it
            // below.
            scratch.assign(data, data + length);
        }
        if (command != BWR) {
            auto& value = broadcast_value;
            auto& ok = broadcast_ok;
            // The read goes into a cleared buffer of its own, because a broadcast read merges with
            // what earlier slaves left. With 0x02 in the datagram and 0x08 in the register the
            // result is 0x0A. Bytes not marked in ok leave the datagram untouched.
            value.assign(length, 0);
            ok.assign(length, 0);
            if (esc.ecat_read(ado, value.data(), length, ok.data())) {
                wkc += 1;
                for (std::size_t i = 0; i < length; ++i) {
                    if (ok[i] != 0) {
                        data[i] = static_cast<std::uint8_t>(data[i] | value[i]);
                    }
                }
            }
        }
        if (command != BRD) {
            const std::uint8_t* source = command == BRW ? scratch.data() : data;
            if (esc.ecat_write(ado, source, length)) {
                wkc += command == BRW ? 2 : 1;
            }
        }
        break;
    }
    case LRD:
    case LWR:
    case LRW: {
        const std::uint32_t address = base::load_u32(header + 2); // ADP low, ADO high
        // The two address fields form one 32-bit logical address here. The Esc does the mapping
        // and returns its whole share of the working counter, which can be 0 if nothing in the
        // range is mapped.
        wkc += esc.logical(command, address, data, length);
        break;
    }
    default:
        break; // NOP and unknown commands pass untouched
    }
    if (wkc != 0) {
        // Added to the value in the frame, not stored over it, so the counter sums the
        // contributions of all slaves. It wraps at 16 bits.
        base::store_u16(wkc_field, static_cast<std::uint16_t>(base::load_u16(wkc_field) + wkc));
    }
}

// Follows the frame cable by cable until it reaches a master port or is lost. In a line of two
// slaves it enters slave 0 at port 0, leaves by port 1, is turned round in slave 1, whose other
// ports are closed, and comes back through port 1 of slave 0 to the primary port.
FrameExit Segment::Impl::route(std::uint8_t* frame, std::size_t length, SegmentPort entry,
                               bool ethercat, std::uint64_t frame_number, std::uint64_t now)
{
    (void)length;
    int slave = 0;
    int port = 0;
    // The secondary cable may end at any slave and port, so its place is looked up in the cabling.
    // Without such a place the frame has nowhere to go and is lost.
    if (entry == SegmentPort::Secondary) {
        slave = -1;
        for (std::size_t s = 0; s < peers.size() && slave < 0; ++s) {
            for (int p = 0; p < 4; ++p) {
                if (peers[s][static_cast<std::size_t>(p)].kind == PeerKind::MasterSecondary) {
                    slave = static_cast<int>(s);
                    port = p;
                    break;
                }
            }
        }
        if (slave < 0) {
            return FrameExit::Lost;
        }
    }
    std::uint64_t time = now + CABLE_DELAY_NS;
    bool corrupted = false;
    bool first_arrival = true;
    // A bound on the number of port arrivals, so that the walk ends even for a frame that never
    // meets a master port, such as one without datagrams to carry the circulating mark. For two
    // slaves it is 48.
    const std::size_t limit = 16 * (slaves.size() + 1);
    for (std::size_t step = 0; step < limit; ++step) {
        auto& esc = *slaves[static_cast<std::size_t>(slave)];
        auto& latch = times[static_cast<std::size_t>(slave)];
        // Only the first arrival at a port is latched. A frame that comes by the same port again
        // does not change the receive time.
        if (!latch.seen[static_cast<std::size_t>(port)]) {
            latch.seen[static_cast<std::size_t>(port)] = true;
            latch.receive[static_cast<std::size_t>(port)] = time;
        }
        if (ethercat) {
            for (const auto& drop : drops) {
                if (drop.frame == frame_number &&
                    (drop.slave == slave || (drop.slave < 0 && first_arrival))) {
                    return FrameExit::Lost;
                }
            }
            if (corrupted) {
                // The damage is counted as detected at the slave where it happened and as
                // forwarded at later ones, so the error counters show which cable is at fault.
                esc.count_rx_error(port, false); // marked by the slave that detected it
            } else {
                for (const auto& corrupt : corruptions) {
                    if (corrupt.frame == frame_number && corrupt.slave == slave &&
                        corrupt.port == port) {
                        corrupted = true;
                        ++stats.corrupted_frames;
                        esc.count_rx_error(port, true);
                        break;
                    }
                }
            }
        }
        first_arrival = false;
        // Checked after the drop and corruption faults, so those count on a closed port as well.
        // The arriving frame is lost, but the Esc is told of it so that the port may open for
        // later ones.
        if (!esc.port_open(port, link(slave, port))) {
            esc.reopen_on_frame(port);
            return FrameExit::Lost; // a closed port takes nothing in
        }
        const bool process = ethercat && !corrupted;
        // A frame entering by port 0 meets the processing unit at once. One entering by another
        // port meets it only if its way leads through a closed port 0, which is the call with
        // via_loop set below.
        if (port == 0 && process && !processing_unit(slave, frame, false, time)) {
            return FrameExit::Lost;
        }
        int out = port;
        // Looks for the next open port in forwarding order; after four steps it is back at the
        // entry port, which is open, so a frame can be sent back the way it came. If port 0 is
        // closed on the way, its loop leads through the processing unit, which keeps slaves
        // reachable from the secondary side after a break.
        for (int i = 0; i < 4; ++i) {
            out = next_port(out);
            if (esc.port_open(out, link(slave, out))) {
                break;
            }
            if (out == 0 && process && !processing_unit(slave, frame, true, time)) {
                return FrameExit::Lost;
            }
        }
        // Added once per pass through a slave. With now at 1000 and a forwarding delay of 300,
        // slave 0 latches 1010 and slave 1 latches 1320, which is 1010 + 300 + 10.
        time += esc.description().forwarding_delay_ns;
        if (out == 0 && ethercat) {
            frame[6] = static_cast<std::uint8_t>(frame[6] | 0x02); // source address: passed
        }
        if (!link(slave, out)) {
            return FrameExit::Lost; // forced open without a link partner
        }
        const Peer& peer = peers[static_cast<std::size_t>(slave)][static_cast<std::size_t>(out)];
        if (peer.kind == PeerKind::MasterPrimary || peer.kind == PeerKind::MasterSecondary) {
            if (corrupted) {
                return FrameExit::Lost; // the master's adapter drops a frame with a bad FCS
            }
            return peer.kind == PeerKind::MasterPrimary ? FrameExit::Primary : FrameExit::Secondary;
        }
        slave = peer.slave;
        port = peer.port;
        time += CABLE_DELAY_NS;
    }
    return FrameExit::Lost;
}

// ---- Segment ----------------------------------------------------------------------------------

Segment::Segment(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete type of Impl, which exists
// only in this source file.
Segment::~Segment() = default;

std::unique_ptr<Segment> Segment::create(const SegmentDescription& description, std::string& error)
{
    return create(description, default_mailbox_servers(), error);
}

// Checks and builds in a fixed order: slaves, their inputs, cabling, faults, clocks, link state.
// Any failure returns null with a text in error, and the half-built Impl is released with its
// unique_ptr.
std::unique_ptr<Segment> Segment::create(const SegmentDescription& description,
                                         std::span<const MailboxServerEntry> servers,
                                         std::string& error)
{
    if (description.slaves.empty()) {
        error = "segment has no slaves";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    // The segment works on its own copy, because make_esc reads the description again whenever a
    // group is plugged in, long after the caller's object may be gone.
    impl->description = description;
    impl->servers.assign(servers.begin(), servers.end());
    const auto& slaves = impl->description.slaves;
    const int count = static_cast<int>(slaves.size());

    for (const auto& entry : description.faults) {
        const int s = fault_slave(entry.fault);
        // Only the upper bound is tested here, as negative results of fault_slave have a meaning
        // of their own. Link breaks and plug steps get stricter checks further down.
        if (s >= count) {
            error = entry.origin + ": fault names slave " + std::to_string(s) + " of " +
                    std::to_string(count);
            return nullptr;
        }
    }
    for (int i = 0; i < count; ++i) {
        const auto& slave = slaves[static_cast<std::size_t>(i)];
        if (slave.sii.size() < 16) {
            error = "slave " + std::to_string(i) + " (" + slave.name +
                    "): SII image shorter than its configuration area";
            return nullptr;
        }
        impl->slaves.push_back(impl->make_esc(i));
    }
    for (int i = 0; i < count; ++i) {
        for (const InputSource& source : slaves[static_cast<std::size_t>(i)].input_sources) {
            // The range is tested before the application is made, since the wire later uses this
            // index without a check.
            if (source.kind == InputSourceKind::Wire &&
                (source.from_slave < 0 || source.from_slave >= count)) {
                error = "slave " + std::to_string(i) + " (" +
                        slaves[static_cast<std::size_t>(i)].name +
                        "): an input wired to no slave of the segment";
                return nullptr;
            }
        }
        impl->set_described_application(i);
    }

    // Cabling: port 0 of the first slave faces the master; every other port 0 hangs on the port
    // that names it, or on the port its upstream entry names, or on port 1 of the slave before.
    impl->peers.assign(slaves.size(), {});
    impl->manual_down.assign(slaves.size(), {});
    impl->fault_down.assign(slaves.size(), {});
    impl->unplugged.assign(slaves.size(), false);
    if (!impl->slaves[0]->port_present(0)) {
        error = "slave 0: port 0 not present";
        return nullptr;
    }
    // Entered first, so that no later cable can claim port 0 of the first slave.
    impl->peers[0][0] = Peer{PeerKind::MasterPrimary, -1, 0};
    bool secondary = false;
    for (int s = 1; s < count; ++s) {
        if (slaves[static_cast<std::size_t>(s)].on_secondary_port) {
            // A second line: its first slave hangs on the master's secondary port.
            if (secondary) {
                error = "more than one slave on the master's secondary port";
                return nullptr;
            }
            // Port 0 of this slave is now taken, so the default cabling below passes it over and
            // it does not become a successor of the slave before it.
            impl->peers[static_cast<std::size_t>(s)][0] = Peer{PeerKind::MasterSecondary, -1, 0};
            secondary = true;
        }
    }
    for (int s = 0; s < count; ++s) {
        for (int p = 1; p < 4; ++p) {
            const auto& port =
                slaves[static_cast<std::size_t>(s)].ports[static_cast<std::size_t>(p)];
            if (!port.present) {
                continue;
            }
            if (port.link == PortLink::Next || port.link == PortLink::Junction) {
                // Peer 0 is refused as well, because the cable would end at port 0 of the first
                // slave, which faces the master.
                if (port.peer_slave <= 0 || port.peer_slave >= count) {
                    error = "slave " + std::to_string(s) + " port " + std::to_string(p) +
                            ": no such peer slave " + std::to_string(port.peer_slave);
                    return nullptr;
                }
                if (!impl->connect(s, p, port.peer_slave, 0, error)) {
                    return nullptr;
                }
            } else if (port.link == PortLink::Master) {
                if (secondary) {
                    error = "more than one port returns to the master's secondary port";
                    return nullptr;
                }
                impl->peers[static_cast<std::size_t>(s)][static_cast<std::size_t>(p)] =
                    Peer{PeerKind::MasterSecondary, -1, 0};
                secondary = true;
            }
        }
    }
    for (int s = 1; s < count; ++s) {
        // The explicit cables have to be in place before this pass, which fills in only what they
        // left open. Slaves 0, 1 and 2 without any entries become a line: port 1 of slave 0 to
        // slave 1, port 1 of slave 1 to slave 2.
        if (impl->peers[static_cast<std::size_t>(s)][0].kind != PeerKind::None) {
            continue;
        }
        const auto& slave = slaves[static_cast<std::size_t>(s)];
        const int up = slave.upstream_slave >= 0 ? slave.upstream_slave : s - 1;
        const int up_port = slave.upstream_slave >= 0 ? slave.upstream_port : 1;
        if (up >= count || up_port > 3 || !impl->connect(up, up_port, s, 0, error)) {
            if (error.empty()) {
                error = "slave " + std::to_string(s) + ": no such upstream slave";
            }
            return nullptr;
        }
    }
    // A ring needs a return port only if none was described. If one is named by a port or by a
    // slave on the secondary port, that stands.
    if (description.ring && !secondary) {
        secondary = impl->attach_secondary_to_last_slave();
        if (!secondary) {
            error = "ring: the last slave has no free port towards the master";
            return nullptr;
        }
    }
    impl->secondary_described = secondary;
    impl->secondary_up = secondary;
    if (!secondary) {
        // Where a second master port would be plugged in (without a link until it is).
        impl->attach_secondary_to_last_slave();
    }

    for (const auto& entry : description.faults) {
        if (const auto* drop = std::get_if<FaultDropFrame>(&entry.fault)) {
            impl->drops.push_back(*drop);
        } else if (const auto* corrupt = std::get_if<FaultCorruptFrame>(&entry.fault)) {
            impl->corruptions.push_back(*corrupt);
        } else if (const auto* plug = std::get_if<FaultPlug>(&entry.fault)) {
            impl->plugs.push_back(*plug);
        } else if (const auto* cut = std::get_if<FaultLinkBreak>(&entry.fault)) {
            // A break is accepted only if the cabling joins the two slaves directly. The cabling
            // must therefore be complete before this loop, and apply_link_faults can use both
            // numbers as indexes.
            bool neighbours = false;
            if (cut->slave_a >= 0 && cut->slave_a < count && cut->slave_b >= 0 &&
                cut->slave_b < count) {
                for (const auto& peer : impl->peers[static_cast<std::size_t>(cut->slave_a)]) {
                    neighbours =
                        neighbours || (peer.kind == PeerKind::Slave && peer.slave == cut->slave_b);
                }
            }
            if (!neighbours) {
                error = entry.origin + ": link break between slaves that are not neighbours";
                return nullptr;
            }
            impl->breaks.push_back(*cut);
        }
    }

    impl->clock = [] { return base::monotonic_ns(); };
    // The local clocks start when the segment does (each at its start offset).
    const std::uint64_t start = impl->clock();
    for (auto& esc : impl->slaves) {
        esc->set_clock_origin(start);
    }
    // A group whose first step in the script is a plug starts pulled.
    std::vector<bool> stepped(slaves.size(), false);
    std::vector<FaultPlug> by_frame = impl->plugs;
    // The script may list steps in any order, but the initial state depends on the earliest one.
    // If slave 2 is pulled at frame 50 and plugged at frame 10, the plug comes first and slave 2
    // starts unplugged. Stable sorting keeps the script's order within one frame.
    std::stable_sort(by_frame.begin(), by_frame.end(),
                     [](const FaultPlug& a, const FaultPlug& b) { return a.frame < b.frame; });
    for (const FaultPlug& plug : by_frame) {
        if (plug.slave < 0 || plug.slave >= count) {
            error = "a plug step names no slave of the segment";
            return nullptr;
        }
        const auto s = static_cast<std::size_t>(plug.slave);
        if (!stepped[s]) {
            stepped[s] = true;
            // Set directly instead of through set_plugged, since nothing has run yet and no group
            // needs to be powered up anew.
            impl->unplugged[s] = plug.plugged;
        }
    }
    impl->plugs = std::move(by_frame);
    impl->times.resize(slaves.size());
    impl->processed.resize(slaves.size());
    // Gives the ports their first link state, so it must come after cabling, secondary_up and
    // unplugged are settled. EtherCAT frames are numbered from 1, so 0 stands for the time before
    // the first.
    impl->apply_link_faults(0);
    return std::unique_ptr<Segment>(new Segment(std::move(impl)));
}

// Takes one frame through the segment, changing the buffer in place. The lock is held throughout,
// so frames from several threads pass one after another and never mix in the work areas.
FrameExit Segment::process_frame(std::uint8_t* frame, std::size_t length, SegmentPort entry)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& d = *impl_;
    ++d.stats.frames;
    std::uint64_t now = d.clock();
    if (now < d.last_time) {
        now = d.last_time;
    }
    d.last_time = now;

    // Other frames are routed through the same ports and can be lost there, but they have no
    // number, so scripted frame faults and the processing units pass them by.
    const bool ethercat = base::is_ethercat_frame(frame, length);
    std::uint64_t frame_number = 0;
    d.datagrams.clear();
    d.logical = false;
    // Such a loss takes a frame number but reaches no slave. It counts itself as lost because it
    // returns before the common count at the end.
    if (ethercat && d.losses != 0) {
        --d.losses;
        ++d.stats.ethercat_frames;
        ++d.stats.lost_frames;
        return FrameExit::Lost;
    }
    if (ethercat) {
        // Numbers start at 1 and are those the fault script uses.
        frame_number = ++d.stats.ethercat_frames;
        for (const FaultPlug& plug : d.plugs) {
            if (plug.frame == frame_number) {
                // Before this frame reaches anybody: it is the group's first.
                d.set_plugged(plug.slave, plug.plugged, now, frame_number - 1);
            }
        }
        d.apply_link_faults(frame_number);
        // A truncated datagram ends the walk: the rest of the frame is not processed.
        base::DatagramSpan span{};
        std::size_t offset = base::FRAME_HEADER_SIZE;
        // The walk collects whole datagrams only and stops at the first that has no successor.
        // Reading all lengths before routing also keeps them clear of the circulating mark that
        // processing_unit later sets in a length field.
        while (base::read_datagram(frame, length, offset, &span)) {
            d.datagrams.push_back(Datagram{span.offset, span.data_length});
            const std::uint8_t command = frame[span.offset + base::DATAGRAM_CMD_OFFSET];
            d.logical = d.logical || command == base::LRD || command == base::LWR ||
                        command == base::LRW;
            offset += base::DATAGRAM_OVERHEAD + span.data_length;
            if (!span.more_follows) {
                break;
            }
        }
        d.stats.datagrams += d.datagrams.size();
        for (auto& esc : d.slaves) {
            esc->begin_frame(now);
        }
    }
    // The work areas are cleared for each frame, as route latches a port only if it is not yet
    // marked as seen.
    for (std::size_t s = 0; s < d.slaves.size(); ++s) {
        d.times[s] = PortTimes{};
        d.processed[s] = 0;
    }
    const FrameExit exit = d.route(frame, length, entry, ethercat, frame_number, now);
    if (ethercat) {
        bool reached = false;
        for (std::size_t s = 0; s < d.slaves.size(); ++s) {
            // Called for each slave, even those the frame did not reach, which learn that from the
            // second argument. This also happens when the frame was lost halfway, because the
            // slaves before that point did work on it.
            d.slaves[s]->end_frame(d.times[s], d.processed[s] != 0);
            reached = reached || d.processed[s] != 0;
        }
        // What counts is that some slave processed the frame, not that it came back. A logical
        // frame lost on its way home still brought process data.
        if (d.logical && reached) {
            d.note_process_data(now);
        }
    }
    if (exit == FrameExit::Lost) {
        ++d.stats.lost_frames;
    }
    return exit;
}

void Segment::set_time_source(TimeSource source)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->clock = std::move(source);
    // Forgetting the old time is needed because the new source may start lower; otherwise its
    // readings would be raised to the last time of the old one. The local clocks then start again
    // from the new source's present value.
    impl_->last_time = 0;
    const std::uint64_t start = impl_->clock();
    for (auto& esc : impl_->slaves) {
        esc->set_clock_origin(start);
    }
}

// Sets the manual state of every cable that directly joins the two slaves. It returns false if a
// number is out of range or there is no such cable.
bool Segment::set_link(std::size_t slave_a, std::size_t slave_b, bool up)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& d = *impl_;
    if (slave_a >= d.slaves.size() || slave_b >= d.slaves.size()) {
        return false;
    }
    bool found = false;
    for (int p = 0; p < 4; ++p) {
        const auto& peer = d.peers[slave_a][static_cast<std::size_t>(p)];
        if (peer.kind == PeerKind::Slave && static_cast<std::size_t>(peer.slave) == slave_b) {
            d.manual_down[slave_a][static_cast<std::size_t>(p)] = !up;
            d.manual_down[slave_b][static_cast<std::size_t>(peer.port)] = !up;
            // Both ends are told at once, so that the registers are right even before the next
            // frame. Setting up to true need not give a link, since a scripted break or a pulled
            // cable still counts in link.
            d.slaves[slave_a]->set_port_link(p, d.link(static_cast<int>(slave_a), p));
            d.slaves[slave_b]->set_port_link(peer.port,
                                             d.link(static_cast<int>(slave_b), peer.port));
            found = true;
        }
    }
    return found;
}

// Tells whether the cabling has a place for the second cable, plugged in or not. Use
// secondary_described to learn whether the description asked for it.
bool Segment::has_secondary_port() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& ports : impl_->peers) {
        for (const Peer& peer : ports) {
            if (peer.kind == PeerKind::MasterSecondary) {
                return true;
            }
        }
    }
    return false;
}

void Segment::set_secondary_link(bool up)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& d = *impl_;
    // Stored even if no port leads to the secondary master port, in which case the loop below
    // finds nothing to change.
    d.secondary_up = up;
    for (std::size_t s = 0; s < d.slaves.size(); ++s) {
        for (int p = 0; p < 4; ++p) {
            if (d.peers[s][static_cast<std::size_t>(p)].kind == PeerKind::MasterSecondary) {
                d.slaves[s]->set_port_link(p, d.link(static_cast<int>(s), p));
            }
        }
    }
}

bool Segment::secondary_described() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->secondary_described;
}

// A slave number out of range is ignored, and the server handed over is then destroyed with the
// parameter.
void Segment::set_mailbox_server(std::size_t slave, std::uint8_t type,
                                 std::unique_ptr<MailboxServer> server)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (slave < impl_->slaves.size()) {
        impl_->slaves[slave]->set_mailbox_server(type, std::move(server));
    }
}

void Segment::set_application(std::size_t slave, std::unique_ptr<SlaveApplication> application)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (slave >= impl_->slaves.size()) {
        return;
    }
    if (application) {
        impl_->slaves[slave]->set_application(std::move(application));
    } else {
        // A null application means going back to the inputs of the description, not leaving the
        // slave without any.
        impl_->set_described_application(static_cast<int>(slave));
    }
}

bool Segment::set_plugged(std::size_t slave, bool plugged)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& d = *impl_;
    if (slave >= d.slaves.size()) {
        return false;
    }
    std::uint64_t now = d.clock();
    if (now < d.last_time) {
        now = d.last_time;
    }
    // Between frames, all those counted so far have gone by, so the full count is passed. In
    // process_frame the current one is already counted and must be taken off.
    d.set_plugged(static_cast<int>(slave), plugged, now, d.stats.ethercat_frames);
    return true;
}

void Segment::lose_frames(std::uint32_t count)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Replaces what is left of an earlier call instead of adding to it: 3 followed by 1 loses one
    // frame, and 0 ends the losses. Only EtherCAT frames use it up.
    impl_->losses = count;
}

bool Segment::raise_al_error(std::size_t slave, std::uint16_t code, AlState to)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (slave >= impl_->slaves.size()) {
        return false;
    }
    return impl_->slaves[slave]->raise_al_error(code, to);
}

bool Segment::plugged(std::size_t slave) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Speaks only of the cable into this slave's own port 0. A slave behind a pulled one still
    // counts as plugged. A number out of range gives false.
    return slave < impl_->unplugged.size() && !impl_->unplugged[slave];
}

std::size_t Segment::slave_count() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->slaves.size();
}

std::string Segment::summary_line(std::size_t slave) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (slave >= impl_->slaves.size()) {
        return {};
    }
    const Esc& esc = *impl_->slaves[slave];
    char ports[5] = "----";
    for (int p = 0; p < 4; ++p) {
        if (esc.port_present(p)) {
            const bool link = impl_->link(static_cast<int>(slave), p);
            // An open port shows o with a link and x without one, a closed port c, and a port the
            // slave does not have keeps its dash. The fifth character of the array is the
            // terminating zero.
            ports[p] = esc.port_open(p, link) ? (link ? 'o' : 'x') : 'c';
        }
    }
    std::uint8_t status = 0;
    // Read with peek, like the alias, so the line is made from the Esc's memory without sending a
    // frame through the segment.
    esc.peek(REG_AL_STATUS, &status, 1);
    std::uint8_t alias[2] = {};
    esc.peek(REG_STATION_ALIAS, alias, 2);
    char line[256];
    // The buffer limits the line to 255 characters; with a very long slave name the end of the
    // line is cut off.
    std::snprintf(line, sizeof line,
                  "%3zu %-20s addr 0x%04" PRIx16 " alias 0x%04" PRIx16 " %-6s%s code 0x%04" PRIx16
                  " ports %s",
                  slave, esc.description().name.c_str(), esc.station_address(),
                  base::load_u16(alias), state_name(esc.al_state()),
                  (status & 0x10) != 0 ? " ERR" : "    ", esc.al_status_code(), ports);
    return line;
}

// Returns a copy made under the lock, so the numbers belong together and do not change in the
// caller's hands.
SegmentStatistics Segment::statistics() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->stats;
}

void Segment::restart_gap_measure()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& d = *impl_;
    std::uint64_t now = d.clock();
    // Raised to the last frame's time like in process_frame, so the next gap is not measured from
    // a point before it.
    if (now < d.last_time) {
        now = d.last_time;
    }
    // The time until the next process-data frame is a gap of the new measure too.
    d.gap_measured = true;
    // The longest gap starts again at 0 while the count of process-data frames goes on. After a
    // restart at 5000 ns, a first frame at 9000 gives a gap of 4000.
    d.last_process_data = now;
    d.stats.longest_process_data_gap_ns = 0;
}

bool Segment::peek(std::size_t slave, std::uint16_t address, std::span<std::uint8_t> out) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The end of the range is computed in size_t, so it cannot wrap at 16 bits: address 0xFFFF
    // with 2 bytes gives 65537, not 1. A range ending exactly at the memory size is accepted, and
    // on failure out stays unchanged.
    if (slave >= impl_->slaves.size() || std::size_t{address} + out.size() > ESC_MEMORY_SIZE) {
        return false;
    }
    impl_->slaves[slave]->peek(address, out.data(), out.size());
    return true;
}

} // namespace tarn::sim
