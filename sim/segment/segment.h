// The simulated EtherCAT segment: a chain of software EtherCAT slave controllers (ESCs) built from
// a segment description. It sees only Ethernet frames: a frame enters from one of the master's
// two ports, travels through the slaves as the topology and the port loop states route it, is
// processed by every slave's processing unit it passes through port 0, and comes out on one of the
// master's ports again (or is lost).
//
// Behaviour that callers see on the wire, as real ESCs do it:
// - frames of another EtherType, or EtherCAT frames of a type other than 1, travel unchanged;
// - the frame keeps its length, headers, datagram indexes; working counters, ADP of auto-increment
//   commands, data of reads and the IRQ fields (ORed with each slave's masked event requests)
//   change;
// - every slave that sends the frame out through its port 0 sets bit 1 of the first source-address
//   byte (the locally administered bit), so a returned frame tells itself apart from a sent one.
//
// Thread safety: every public member function may be called from any thread; one internal mutex
// serialises them. Time-driven behaviour (DC clocks, watchdogs) reads the injectable time source,
// so tests are deterministic.
#pragma once

#include "sim/description/description.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarn::sim {

// Which of the master's ports a frame enters from or leaves through.
enum class SegmentPort : std::uint8_t {
    Primary,   // port 0 of the first slave
    Secondary, // the end of the ring (a slave port described as PortLink::Master)
};

enum class FrameExit : std::uint8_t {
    Primary,   // back at the master's primary port
    Secondary, // at the master's secondary port (ring)
    Lost,      // dropped or corrupted by the fault script, sent out of an open port without link,
               // destroyed as a circulating frame, or not returned at all
};

struct SegmentStatistics {
    std::uint64_t frames = 0;           // every frame handed to process_frame
    std::uint64_t ethercat_frames = 0;  // of them EtherType 0x88A4 type 1 (counted by fault script)
    std::uint64_t datagrams = 0;        // datagrams processed (once per frame, not per slave)
    std::uint64_t lost_frames = 0;      // frames that came out nowhere
    std::uint64_t corrupted_frames = 0; // frames the fault script corrupted
    // Frames that brought process data to the slaves: a logical read or write (LRD, LWR, LRW)
    // in a frame that reached at least one slave.
    std::uint64_t process_data_frames = 0;
    // The longest time, on the segment's time source, in which no such frame came since the
    // measure began: between two of them from the first one on, and after restart_gap_measure()
    // also from the restart to the next one.
    std::uint64_t longest_process_data_gap_ns = 0;
};

// Time in nanoseconds on a monotonic scale; drives DC clocks, watchdogs and delays.
using TimeSource = std::function<std::uint64_t()>;

// The 6-byte mailbox header.
struct MailboxHeader {
    std::uint16_t length = 0;  // bytes of data after the header
    std::uint16_t address = 0; // station address of the originator (master: 0)
    std::uint8_t channel = 0;  // bits 0-5
    std::uint8_t priority = 0; // bits 6-7
    std::uint8_t type = 0;     // bits 0-3 of byte 5: 0 error, 2 EoE, 3 CoE, 4 FoE, 5 SoE, 15 VoE
    std::uint8_t counter = 0;  // bits 4-6 of byte 5, 1..7 (0: no repeat detection)
};

// Mailbox types of the header's type field.
enum MailboxType : std::uint8_t {
    MAILBOX_TYPE_ERROR = 0x00,
    MAILBOX_TYPE_AOE = 0x01,
    MAILBOX_TYPE_EOE = 0x02,
    MAILBOX_TYPE_COE = 0x03,
    MAILBOX_TYPE_FOE = 0x04,
    MAILBOX_TYPE_SOE = 0x05,
    MAILBOX_TYPE_VOE = 0x0F,
};

// What a protocol server may do with the slave it serves. Valid only during the call it is passed
// to; runs under the segment's lock, so it must not call back into the Segment.
class MailboxContext {
public:
    virtual ~MailboxContext() = default;
    // Queues a reply of this type; the segment fills in the header (length, address 0, counter
    // 1..7) and puts it into SM1 when the master has read the previous one.
    virtual void send(std::uint8_t type, std::span<const std::uint8_t> data,
                      std::uint8_t channel = 0, std::uint8_t priority = 0) = 0;
    // Queues a mailbox error reply (type 0) with this detail code (0x0002 unsupported protocol
    // ...).
    virtual void send_error(std::uint16_t detail) = 0;
    virtual const SlaveDescription& slave() const = 0;
    virtual AlState al_state() const = 0;
    virtual std::uint16_t station_address() const = 0;
    // Current time of the segment's time source.
    virtual std::uint64_t now_ns() const = 0;
    // Entries of the fault script that concern this slave (SDO aborts ...).
    virtual const std::vector<Fault>& faults() const = 0;
    // Frames that have reached the slave so far, counted from 1 as the fault script counts them.
    virtual std::uint64_t frame() const = 0;
};

// A mailbox protocol server (CoE, FoE, EoE, SoE, AoE, VoE) of one slave. The transport (SM0/SM1,
// counters, repeat, duplicate detection, error replies for unserved types) stays in the segment.
class MailboxServer {
public:
    virtual ~MailboxServer() = default;
    // One complete request of the server's type, as the master wrote it into SM0.
    virtual void on_request(MailboxContext& context, const MailboxHeader& header,
                            std::span<const std::uint8_t> data) = 0;
    // Called after every frame, for servers that answer later or send on their own (emergencies).
    virtual void on_frame(MailboxContext& /*context*/) {}
    // The byte lengths of the outputs and inputs SyncManagers that the slave's PDO assignment and
    // mapping give as the master left them, for the PRE-OP to SAFE-OP check. False when this
    // server does not decide them (the description's lengths hold).
    virtual bool process_data_lengths(std::uint16_t& /*outputs*/,
                                      std::uint16_t& /*inputs*/) const
    {
        return false;
    }
    // The slave's application exchanging its process data through this server's objects (CoE
    // with a PDO assignment): the outputs reach the objects the output mapping names, the inputs
    // are laid out from those the input mapping names. False when the server does not hold the
    // process data of that direction (the plain device mirrors and counts).
    virtual bool take_outputs(std::span<const std::uint8_t> /*outputs*/) { return false; }
    virtual bool make_inputs(std::span<std::uint8_t> /*inputs*/) { return false; }
};

// Makes the server for one slave; returns null when the slave does not serve the protocol.
using MailboxServerFactory =
    std::function<std::unique_ptr<MailboxServer>(const SlaveDescription& slave)>;

struct MailboxServerEntry {
    std::uint8_t type = 0; // MailboxType
    MailboxServerFactory make;
};

// The protocol servers every segment offers its slaves, in one explicit list (mailbox_servers.cpp).
std::span<const MailboxServerEntry> default_mailbox_servers();

// The slave's application behind the PDI: it gets the outputs the master wrote through the
// process data SyncManager and provides the inputs. The default one lets a protocol server that
// holds the process data take it (MailboxServer::take_outputs, make_inputs); otherwise it mirrors
// outputs into inputs and, where inputs exceed the outputs, counts the input buffers it made.
class SlaveApplication {
public:
    virtual ~SlaveApplication() = default;
    // A complete output buffer arrived (all bytes of the output SyncManager written).
    virtual void on_outputs(std::span<const std::uint8_t> outputs) = 0;
    // Fills the input buffer the master reads next.
    virtual void fill_inputs(std::span<std::uint8_t> inputs) = 0;
};

class Segment {
public:
    // Builds the slaves of `description`, with the default protocol servers. Returns null and sets
    // `error` when the description cannot be built (bad topology, SII image too small ...).
    static std::unique_ptr<Segment> create(const SegmentDescription& description,
                                           std::string& error);
    // The same with an explicit list of protocol servers (tests pass their own or none).
    static std::unique_ptr<Segment> create(const SegmentDescription& description,
                                           std::span<const MailboxServerEntry> servers,
                                           std::string& error);

    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // Processes one Ethernet frame (from the destination address on, without FCS) in place as it
    // travels the segment from `entry`, and tells where it comes out.
    FrameExit process_frame(std::uint8_t* frame, std::size_t length, SegmentPort entry);

    // The time source; the default is the monotonic clock. Set it before the first frame. The
    // slaves' local clocks start when the segment is created and again when the source is set:
    // at that moment each reads its DcStartOffset.
    void set_time_source(TimeSource source);

    // Breaks (up = false) or restores the cable between two neighbouring slaves, in addition to
    // what the fault script does. Returns false when the two are not connected.
    bool set_link(std::size_t slave_a, std::size_t slave_b, bool up);

    // The master's second port: the port described as PortLink::Master (or the ring's), else the
    // last slave's first free port (1, 2, 3), where a second adapter plugs in. False when the
    // segment has no port left for it.
    bool has_secondary_port() const;
    // Plugs a cable into the second port (up) or pulls it (down). A described ring starts
    // plugged in; otherwise the port has no link until this is called, so a line without a second
    // adapter closes its last port and returns every frame to the primary port.
    void set_secondary_link(bool up);
    // Whether the second port is plugged in as the description has it.
    bool secondary_described() const;

    // Pulls (false) or plugs in (true) the cable into port 0 of a slave, in addition to what the
    // fault script's Unplug and Plug do: the slave and every slave behind it leave the segment, or
    // join it as at power-up (station address 0, INIT, the EEPROM loaded again; applications and
    // protocol servers set by a test are replaced by the described ones). False for no such slave.
    bool set_plugged(std::size_t slave, bool plugged);
    // The slave's application raises an AL error now, in addition to the fault script's AlError:
    // the error indication with the AL status code, and the state `to` when that is below the
    // slave's (None keeps it). False for no such slave or one in device emulation.
    bool raise_al_error(std::size_t slave, std::uint16_t code, AlState to);
    bool plugged(std::size_t slave) const;
    // The next `count` EtherCAT frames that enter the segment, at either master port, are lost on
    // the wire before any slave sees them, as when a cable or a switch in front of the segment
    // swallows a burst (in addition to the fault script's DropFrame).
    void lose_frames(std::uint32_t count);

    // Replaces the protocol server of one type for one slave (null removes it).
    void set_mailbox_server(std::size_t slave, std::uint8_t type,
                            std::unique_ptr<MailboxServer> server);
    // Replaces a slave's application (null restores the described one: the default, or the
    // inputs the description wires to sources).
    void set_application(std::size_t slave, std::unique_ptr<SlaveApplication> application);

    std::size_t slave_count() const;
    // One line per slave: position, name, station address, AL state and status code, link ports.
    std::string summary_line(std::size_t slave) const;
    SegmentStatistics statistics() const;
    // Begins the measure of longest_process_data_gap_ns anew, now: the time until the next
    // process-data frame counts as a gap. The count of process-data frames goes on.
    void restart_gap_measure();

    // Reads ESC memory of a slave as its PDI would see it, without any side effect (for tests
    // and diagnostics). Returns false when the range lies outside the slave's memory.
    bool peek(std::size_t slave, std::uint16_t address, std::span<std::uint8_t> out) const;

private:
    struct Impl;
    explicit Segment(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace tarn::sim
