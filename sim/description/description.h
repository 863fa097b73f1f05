// Description of a simulated EtherCAT segment: the slaves in bus order, what each one is made of
// (identity, ESC features, ports, SII image, mailbox, object dictionary, process data) and the
// fault script. The segment model builds its software ESCs from this; nothing here processes
// frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tarn::sim {

// ---------------------------------------------------------------------------------------------
// Identity and ESC
// ---------------------------------------------------------------------------------------------

struct SlaveIdentity {
    std::uint32_t vendor_id = 0;    // SII word 0x08, CoE 0x1018:01
    std::uint32_t product_code = 0; // SII word 0x0A, CoE 0x1018:02
    std::uint32_t revision = 0;     // SII word 0x0C, CoE 0x1018:03
    std::uint32_t serial = 0;       // SII word 0x0E, CoE 0x1018:04
};

// How the ESC's load of the device information from the EEPROM goes at power-up.
enum class EepromLoad : std::uint8_t {
    Ok,     // loaded (or a checksum error when word 7 is wrong)
    Error,  // the load fails (0x0502 bits 12 and 13); the EEPROM answers afterwards, a reload loads
    Absent, // no EEPROM answers: the load and every command end with the acknowledge error
};

inline constexpr std::uint32_t kEepromPdiNever = 0xFFFFFFFF;
inline constexpr std::uint32_t kEepromPdiKeeps = 0xFFFFFFFE;

// What the ESC registers 0x0000-0x0009 report, plus the behaviour of the EEPROM interface.
struct EscDescription {
    std::uint8_t type = 0x11;             // 0x0000 Type
    std::uint8_t revision = 0x00;         // 0x0001 Revision
    std::uint16_t build = 0x0000;         // 0x0002 Build
    std::uint8_t fmmu_count = 8;          // 0x0004 FMMUs supported
    std::uint8_t sm_count = 8;            // 0x0005 SyncManagers supported
    std::uint8_t ram_size_kb = 8;         // 0x0006 RAM size in KiB (process memory from 0x1000)
    bool dc_supported = true;             // 0x0008 bit 2 distributed clocks available
    bool dc_64bit = true;                 // 0x0008 bit 3 DC width 64 bit (else 32 bit)
    bool eeprom_read_8_bytes = true;      // 0x0502 bit 6: a read command returns 8 bytes (else 4)
    std::uint32_t eeprom_busy_frames = 1; // frames an EEPROM command keeps 0x0502 bit 15 set
    EepromLoad eeprom_load = EepromLoad::Ok;
    // What the slave's application does when the master offers it the EEPROM (0x0500 bit 0):
    // it takes it (0x0501 bit 0) and gives it back after this many frames; kEepromPdiNever: it
    // never takes it; kEepromPdiKeeps: it keeps it until the master forces it back (0x0500 bit 1).
    std::uint32_t eeprom_pdi_frames = kEepromPdiNever;
};

// ---------------------------------------------------------------------------------------------
// Ports and topology
// ---------------------------------------------------------------------------------------------

enum class PortLink : std::uint8_t {
    None,     // port exists but nothing is plugged in (link down)
    Next,     // to port 0 of the slave that follows in the line (peer_slave)
    Junction, // to port 0 of the first slave of a branch (peer_slave)
    Master,   // back to the master's second (redundancy) port: closes a ring
};

enum class PortPhysical : std::uint8_t {
    NotImplemented = 0, // 0x0007 port descriptor 00
    NotConfigured = 1,  // 01
    EBus = 2,           // 10
    Mii = 3,            // 11
};

struct PortDescription {
    bool present = false;
    PortPhysical physical = PortPhysical::NotImplemented;
    PortLink link = PortLink::None;
    // Index into SegmentDescription::slaves of the slave whose port 0 this port reaches, for
    // PortLink::Next and PortLink::Junction; -1 otherwise. Port 0 of every slave faces upstream
    // (towards the master) and keeps -1: SlaveDescription::upstream_slave says where it goes.
    int peer_slave = -1;
};

// ---------------------------------------------------------------------------------------------
// Mailbox
// ---------------------------------------------------------------------------------------------

// Mailbox protocol bits, as in SII word 0x1C.
enum MailboxProtocol : std::uint16_t {
    MBX_AOE = 0x0001,
    MBX_EOE = 0x0002,
    MBX_COE = 0x0004,
    MBX_FOE = 0x0008,
    MBX_SOE = 0x0010,
    MBX_VOE = 0x0020,
};

struct MailboxDescription {
    std::uint16_t rx_offset = 0;           // SM0, master to slave (SII word 0x18)
    std::uint16_t rx_size = 0;             // word 0x19
    std::uint16_t tx_offset = 0;           // SM1, slave to master (word 0x1A)
    std::uint16_t tx_size = 0;             // word 0x1B
    std::uint16_t bootstrap_rx_offset = 0; // word 0x14
    std::uint16_t bootstrap_rx_size = 0;   // word 0x15
    std::uint16_t bootstrap_tx_offset = 0; // word 0x16
    std::uint16_t bootstrap_tx_size = 0;   // word 0x17
    std::uint16_t protocols = 0;           // MailboxProtocol bits (word 0x1C)
    // CoE details of the SII general category (bit 0 SDO, 1 SDO info, 2 PDO assign, 3 PDO config,
    // 4 upload at startup, 5 SDO complete access).
    std::uint8_t coe_details = 0;
    // The slave numbers the packets it sends 1..7; false: every one carries the counter 0, as a
    // slave that keeps no counter sends them.
    bool counts = true;
    bool present() const { return rx_size != 0 && tx_size != 0; }
};

// ---------------------------------------------------------------------------------------------
// SyncManagers and FMMUs (as the SII categories 40 and 41 describe them)
// ---------------------------------------------------------------------------------------------

enum class SmType : std::uint8_t {
    Unused = 0,
    MailboxOut = 1, // master to slave (SM0)
    MailboxIn = 2,  // slave to master (SM1)
    Outputs = 3,    // process data outputs (SM2)
    Inputs = 4,     // process data inputs (SM3)
};

struct SyncManagerDescription {
    std::uint16_t start = 0;
    std::uint16_t length = 0; // default length in bytes (0 for process data until mapped)
    std::uint8_t control = 0; // control register 0x0804 (mode, direction, interrupts)
    std::uint8_t enable = 0;  // bit 0 enable, bit 1 fixed content, bit 2 virtual, bit 3 OP only
    SmType type = SmType::Unused;
};

enum class FmmuUsage : std::uint8_t {
    Unused = 0,
    Outputs = 1,
    Inputs = 2,
    SyncManagerStatus = 3,
};

// ---------------------------------------------------------------------------------------------
// CoE object dictionary
// ---------------------------------------------------------------------------------------------

// Entry access bits, as the SDO information entry description has them.
enum CoeAccess : std::uint16_t {
    COE_READ_PREOP = 0x0001,
    COE_READ_SAFEOP = 0x0002,
    COE_READ_OP = 0x0004,
    COE_WRITE_PREOP = 0x0008,
    COE_WRITE_SAFEOP = 0x0010,
    COE_WRITE_OP = 0x0020,
    COE_RXPDO_MAPPABLE = 0x0040,
    COE_TXPDO_MAPPABLE = 0x0080,
    COE_BACKUP = 0x0100,
    COE_SETTINGS = 0x0200,
    COE_READ_ALL = COE_READ_PREOP | COE_READ_SAFEOP | COE_READ_OP,
    COE_WRITE_ALL = COE_WRITE_PREOP | COE_WRITE_SAFEOP | COE_WRITE_OP,
};

// Object codes of the SDO information object description.
enum class CoeObjectCode : std::uint8_t {
    Var = 7,
    Array = 8,
    Record = 9,
};

struct CoeEntry {
    std::uint8_t subindex = 0;
    std::uint16_t data_type = 0; // CoE data type index (0x0001 BOOL ... 0x0007 UDINT, 0x0009 ...)
    std::uint32_t bit_length = 0; // strings of a description's test objects may pass 8 KiB
    std::uint16_t access = 0;                // CoeAccess bits
    std::vector<std::uint8_t> default_value; // little-endian, (bit_length + 7) / 8 bytes
    std::string name;
};

struct CoeObject {
    std::uint16_t index = 0;
    CoeObjectCode object_code = CoeObjectCode::Var;
    std::uint16_t data_type = 0; // of the object (for ARRAY/RECORD the type of its sub-entries)
    std::string name;
    // A VAR holds one entry with subindex 0. ARRAY and RECORD objects hold subindex 0 (the number
    // of the highest subindex, UNSIGNED8) followed by their sub-entries, in subindex order.
    std::vector<CoeEntry> entries;
};

// ---------------------------------------------------------------------------------------------
// Process data
// ---------------------------------------------------------------------------------------------

struct PdoEntry {
    std::uint16_t index = 0; // 0 with a bit length is a gap
    std::uint8_t subindex = 0;
    std::uint8_t bit_length = 0;
    std::uint16_t data_type = 0;
    std::string name;
};

struct Pdo {
    std::uint16_t index = 0; // 0x1600.. (RxPDO) or 0x1A00.. (TxPDO)
    std::string name;
    int sm = -1;        // SyncManager the PDO is assigned to by default; -1 not assigned
    bool fixed = false; // mapping may not be changed
    bool mandatory = false;
    std::vector<PdoEntry> entries;
};

struct ProcessDataDescription {
    std::vector<Pdo> rx_pdos; // outputs, master to slave
    std::vector<Pdo> tx_pdos; // inputs, slave to master
    // The SyncManagers that carry outputs and inputs: SM2 and SM3 on a slave with a mailbox; a
    // plain slave often uses SM0/SM1. -1 when the slave has no such SyncManager.
    int outputs_sm = -1;
    int inputs_sm = -1;
    // Byte lengths that the default assignment gives to the outputs (SM2) and inputs (SM3)
    // SyncManagers: what a PRE-OP to SAFE-OP transition expects to find in their length registers.
    std::uint16_t sm2_length = 0;
    std::uint16_t sm3_length = 0;
};

// Where the bits of a slave's inputs come from (its inputs SyncManager's buffer, bit 0 the lowest
// bit of its first byte). A slave with sources has no other inputs: bits no source covers read 0.
enum class InputSourceKind : std::uint8_t {
    Wire,    // another slave's outputs as its output channels show them
    Counter, // a count of the input buffers produced, `value` added each time
    Pattern, // a fixed value
};

struct InputSource {
    InputSourceKind kind = InputSourceKind::Pattern;
    std::uint32_t bit = 0;      // first bit in the inputs
    std::uint32_t bits = 1;     // number of bits (at most 64 for Counter and Pattern)
    int from_slave = -1;        // Wire: index of the slave whose outputs drive these bits
    std::uint32_t from_bit = 0; // Wire: first bit in that slave's outputs
    std::uint64_t value = 0;    // Pattern: the bits, lowest first; Counter: the step
};

// ---------------------------------------------------------------------------------------------
// The slave
// ---------------------------------------------------------------------------------------------

struct SlaveDescription {
    std::string name;   // unique within the segment; faults refer to slaves by it
    std::string device; // device type name (ESI Type, or the SII order string)
    SlaveIdentity identity;
    std::uint16_t alias = 0; // configured station alias (SII word 4, register 0x0012)
    // What the slave's application writes into register 0x0012 after power-up (a rotary switch):
    // -1 none, the register keeps the alias loaded from SII word 4.
    std::int32_t alias_register = -1;
    // Explicit device identification (AL control bit 5): whether the slave answers it, the ID it
    // shows in 0x0134 (-1: the value of register 0x0012 at the request) and how many frames after
    // the request it appears.
    bool id_request_supported = true;
    std::int32_t device_id = -1;
    std::uint32_t device_id_delay_frames = 0;
    EscDescription esc;
    std::array<PortDescription, 4> ports{};
    // Where port 0 of this slave is plugged in: index of the upstream slave and its port; -1 for
    // the first slave, whose port 0 faces the master, and for the first slave of a second line.
    int upstream_slave = -1;
    std::uint8_t upstream_port = 0;
    // Port 0 is plugged into the master's secondary port: this slave starts a second line.
    bool on_secondary_port = false;
    std::uint32_t forwarding_delay_ns = 300; // added per pass through this slave
    double dc_drift_ppm = 0.0;               // local clock drift against the reference
    std::int64_t dc_start_offset_ns = 0;     // local clock at segment start-up
    std::vector<std::uint8_t>
        sii; // whole EEPROM content, even number of bytes, little-endian words
    MailboxDescription mailbox;
    std::vector<SyncManagerDescription> sync_managers; // SM0, SM1, ... in order
    std::vector<FmmuUsage> fmmus;
    std::vector<CoeObject> dictionary; // sorted by index; empty for a slave without CoE
    ProcessDataDescription process_data;
    std::uint16_t dc_assign_activate = 0; // 0x0980 value of the default DC operation mode; 0 none
    // Where the inputs come from (<Input>); empty: the default application's inputs.
    std::vector<InputSource> input_sources;
    // The password the slave's FoE server asks of every read and write; 0 none.
    std::uint32_t foe_password = 0;
};

// ---------------------------------------------------------------------------------------------
// Fault script
// ---------------------------------------------------------------------------------------------

// Frames are counted from 1 in the order they enter the segment from the master.

struct FaultDropFrame {
    std::uint64_t frame = 0; // this frame is lost (no answer reaches the master)
    int slave = -1;          // the frame is lost on its way into this slave (-1: into the first)
};

struct FaultCorruptFrame {
    std::uint64_t frame = 0; // this frame arrives with a bad FCS
    int slave = 0;           // at port `port` of this slave, whose error counters count it
    std::uint8_t port = 0;
};

struct FaultLinkBreak {
    int slave_a = -1; // the two neighbours whose connection breaks
    int slave_b = -1;
    std::uint64_t frame = 0;      // broken from this frame on
    std::uint64_t heal_frame = 0; // link restored from this frame on; 0 never
};

// AL states as AL control/status carry them.
enum class AlState : std::uint8_t {
    None = 0, // in a fault: any state
    Init = 1,
    PreOp = 2,
    Bootstrap = 3,
    SafeOp = 4,
    Op = 8,
};

struct FaultDelayStateChange {
    int slave = -1;
    std::uint64_t frames = 0;   // a requested transition completes this many frames late
    AlState to = AlState::None; // only transitions into this state; None: every transition
};

struct FaultRefuseTransition {
    int slave = -1;
    AlState from = AlState::None; // None: from any state
    AlState to = AlState::None;
    std::uint16_t al_status_code = 0; // 0x0134 AL status code reported with the error indication
};

struct FaultEepromBusy {
    int slave = -1;
    std::uint32_t polls = 0; // reads of 0x0502 that still show busy after each command
};

struct FaultMailboxDelay {
    int slave = -1;
    std::uint64_t frames = 0; // the reply appears in SM1 this many frames late
    bool never = false;       // no reply at all
};

// Where in an SDO transfer a scripted abort strikes.
enum class SdoPhase : std::uint8_t {
    Initiate, // the initiate request (every transfer has one)
    Segment,  // the segment request numbered `segment` (from 1) of a segmented transfer
    Last,     // the last segment of a segmented transfer
};

enum class SdoDirection : std::uint8_t {
    Both,
    Upload,
    Download,
};

struct FaultSdoAbort {
    int slave = -1;
    std::uint16_t index = 0;
    int subindex = -1;            // -1: every subindex
    std::uint32_t abort_code = 0; // SDO abort code answered to uploads and downloads
    SdoPhase phase = SdoPhase::Initiate;
    std::uint32_t segment = 0; // SdoPhase::Segment: which segment, from 1
    SdoDirection direction = SdoDirection::Both;
};

// A CoE emergency the slave sends once it has seen `frame` frames and its CoE mailbox runs
// (PRE-OP, SAFE-OP, OP), or, with `sdo`, when it takes its sdo-th SDO request (counted from 1
// over the life of the segment): then it goes into the read mailbox ahead of that request's
// answer, in the middle of the transfer.
struct FaultEmergency {
    int slave = -1;
    std::uint64_t frame = 0;
    std::uint16_t error_code = 0;
    std::uint8_t error_register = 0;
    std::array<std::uint8_t, 5> data{}; // manufacturer-specific error field
    std::uint32_t count = 1;            // sent this many times at once (a burst)
    std::uint32_t sdo = 0;              // 0: by frame
};

// Datagrams with a physical address (auto-increment, configured, broadcast) that touch the
// registers address..address + length - 1 of the slave go through it unanswered: no data is
// read or written, the working counter stays.
enum class AccessKind : std::uint8_t { Any, Read, Write };

struct FaultIgnoreRegister {
    int slave = -1; // -1: every slave
    std::uint16_t address = 0;
    std::uint32_t length = 1; // 1..65536
    AccessKind access = AccessKind::Any;
    std::uint64_t frame = 1; // from this frame on
    std::uint64_t until = 0; // up to this frame (not included); 0 for ever
};

// The cable into port 0 of `slave` is pulled (plugged = false) or plugged in at `frame`: the
// slave and every slave behind it leave or join the segment. A plugged group starts as at
// power-up. A group whose first step in the script is a plug starts pulled.
struct FaultPlug {
    int slave = -1;
    std::uint64_t frame = 0;
    bool plugged = false;
};

// The slave's application raises an error of its own once it has seen `frame` frames: the error
// indication with `al_status_code`, and the state `to` when that is below the current state.
struct FaultAlError {
    int slave = -1;
    std::uint64_t frame = 0;
    std::uint16_t al_status_code = 0;
    AlState to = AlState::None; // None: the state stays
};

// The slave's FoE server answers busy: after every `every`-th packet it takes, the next one is
// answered busy `count` times before it is taken (the master sends it again after each).
struct FaultFoeBusy {
    int slave = -1;
    std::uint32_t every = 1;
    std::uint32_t count = 1;
};

// The slave's FoE server answers the `packet`-th packet of every transfer (1: the read or write
// request, then each data packet or acknowledge it takes) with an error packet of `code`.
struct FaultFoeError {
    int slave = -1;
    std::uint32_t packet = 1;
    std::uint32_t code = 0;
};

using Fault = std::variant<FaultDropFrame, FaultCorruptFrame, FaultLinkBreak, FaultDelayStateChange,
                           FaultRefuseTransition, FaultEepromBusy, FaultMailboxDelay, FaultSdoAbort,
                           FaultEmergency, FaultIgnoreRegister, FaultPlug, FaultAlError,
                           FaultFoeBusy, FaultFoeError>;

struct FaultEntry {
    Fault fault;
    std::string origin; // "file:line" of the script entry, for messages
};

// ---------------------------------------------------------------------------------------------
// The segment
// ---------------------------------------------------------------------------------------------

struct SegmentDescription {
    std::string name;
    std::string path;                     // file it was loaded from ("" when from text)
    std::vector<SlaveDescription> slaves; // bus order: the order of auto-increment addresses
    std::vector<FaultEntry> faults;       // in script order
    bool ring = false; // the last port of the line returns to the master's second port
};

// Loading options: where ESI files named by a description are looked up after the description's
// own folder.
struct DescriptionOptions {
    std::vector<std::string> esi_dirs;
};

// Reads a segment description file. On failure returns false and sets `error` to a message that
// starts with "file:line: "; `out` is then unspecified. ESI files are looked up in the
// description's folder, then in the folder "esi" beside it, then in options.esi_dirs.
bool load_segment_description(const std::string& path, SegmentDescription& out, std::string& error);
bool load_segment_description(const std::string& path, const DescriptionOptions& options,
                              SegmentDescription& out, std::string& error);

// Reads a description held in memory. Relative file names in it are taken from `base_dir`
// ("" for the current folder); `name` stands for the file in messages.
bool load_segment_description_text(const std::string& text, const std::string& base_dir,
                                   const std::string& name, const DescriptionOptions& options,
                                   SegmentDescription& out, std::string& error);

} // namespace tarn::sim
