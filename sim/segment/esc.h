// One software EtherCAT slave controller with the slave application behind its PDI: the ESC
// address space with its registers, SyncManagers, FMMUs, SII EEPROM interface, distributed clock,
// watchdog and the AL state machine. The segment routes frames and calls into it; everything here
// runs under the segment's lock.
#pragma once

#include "sim/segment/segment.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace tarn::sim {

// Register addresses of the ESC address space.
enum EscRegister : std::uint16_t {
    REG_TYPE = 0x0000,
    REG_REVISION = 0x0001,
    REG_BUILD = 0x0002,
    REG_FMMU_COUNT = 0x0004,
    REG_SM_COUNT = 0x0005,
    REG_RAM_SIZE = 0x0006,
    REG_PORT_DESCRIPTOR = 0x0007,
    REG_FEATURES = 0x0008,
    REG_STATION_ADDRESS = 0x0010,
    REG_STATION_ALIAS = 0x0012,
    REG_DL_CONTROL = 0x0100,
    REG_DL_CONTROL_LOOP = 0x0101,
    REG_DL_CONTROL_ALIAS = 0x0103,
    REG_DL_STATUS = 0x0110,
    REG_AL_CONTROL = 0x0120,
    REG_AL_STATUS = 0x0130,
    REG_AL_STATUS_CODE = 0x0134,
    REG_PDI_CONTROL = 0x0140,
    REG_ESC_CONFIG = 0x0141, // bit 0 device emulation
    REG_PDI_CONFIG = 0x0150,
    REG_PDI_CONFIG_EXTENDED = 0x0152,
    REG_ECAT_EVENT_MASK = 0x0200,
    REG_ECAT_EVENT_REQUEST = 0x0210,
    REG_AL_EVENT_REQUEST = 0x0220,
    REG_RX_ERROR_COUNTER = 0x0300,      // per port: invalid frame, RX error
    REG_FORWARDED_RX_ERROR = 0x0308,    // per port
    REG_PROCESSING_UNIT_ERROR = 0x030C, // ECAT processing unit error counter
    REG_PDI_ERROR = 0x030D,             // PDI error counter
    REG_LOST_LINK_COUNTER = 0x0310,     // per port
    REG_WATCHDOG_DIVIDER = 0x0400,
    REG_WATCHDOG_TIME_PDI = 0x0410,
    REG_WATCHDOG_TIME_PD = 0x0420,
    REG_WATCHDOG_STATUS_PD = 0x0440,
    REG_WATCHDOG_COUNTER_PD = 0x0442,
    REG_WATCHDOG_COUNTER_PDI = 0x0443,
    REG_EEPROM_CONFIG = 0x0500,
    REG_EEPROM_PDI_ACCESS = 0x0501,
    REG_EEPROM_CONTROL = 0x0502,
    REG_EEPROM_ADDRESS = 0x0504,
    REG_EEPROM_DATA = 0x0508,
    REG_FMMU = 0x0600,
    REG_SM = 0x0800,
    REG_DC_RECEIVE_TIME_PORT0 = 0x0900,
    REG_DC_SYSTEM_TIME = 0x0910,
    REG_DC_RECEIVE_TIME_EPU = 0x0918,
    REG_DC_SYSTEM_TIME_OFFSET = 0x0920,
    REG_DC_SYSTEM_TIME_DELAY = 0x0928,
    REG_DC_SYSTEM_TIME_DIFF = 0x092C,
    REG_DC_SPEED_COUNTER_START = 0x0930,
    REG_DC_SPEED_COUNTER_DIFF = 0x0932,
    REG_DC_FILTER_DEPTH = 0x0934,
    REG_DC_CYCLIC_UNIT = 0x0980,
    REG_DC_ACTIVATION = 0x0981,
    REG_DC_SYNC_PULSE_LENGTH = 0x0982, // in 10 ns; 0 acknowledge mode
    REG_DC_ACTIVATION_STATUS = 0x0984,
    REG_DC_SYNC0_STATUS = 0x098E,
    REG_DC_SYNC1_STATUS = 0x098F,
    REG_DC_SYNC0_START = 0x0990, // written: start time; read: next SYNC0 pulse
    REG_DC_SYNC1_NEXT = 0x0998,
    REG_DC_SYNC0_CYCLE = 0x09A0,
    REG_DC_SYNC1_CYCLE = 0x09A4,
    REG_DC_LATCH0_CONTROL = 0x09A8,
    REG_DC_LATCH0_STATUS = 0x09AE,
    REG_DC_LATCH0_TIMES = 0x09B0, // latch 0 and 1, positive and negative edge, 8 bytes each
    PROCESS_RAM = 0x1000,
};

// AL status codes the state machine reports.
enum AlStatusCode : std::uint16_t {
    AL_CODE_NONE = 0x0000,
    AL_CODE_INVALID_STATE_CHANGE = 0x0011,
    AL_CODE_UNKNOWN_STATE = 0x0012,
    AL_CODE_BOOTSTRAP_NOT_SUPPORTED = 0x0013,
    AL_CODE_INVALID_MAILBOX_BOOT = 0x0015,
    AL_CODE_INVALID_MAILBOX = 0x0016,
    AL_CODE_WATCHDOG = 0x001B,
    AL_CODE_INVALID_OUTPUTS = 0x001D,
    AL_CODE_INVALID_INPUTS = 0x001E,
};

// Mailbox error reply details (service 0x0001).
enum MailboxErrorDetail : std::uint16_t {
    MBX_ERR_SYNTAX = 0x0001,
    MBX_ERR_UNSUPPORTED_PROTOCOL = 0x0002,
    MBX_ERR_SERVICE_NOT_SUPPORTED = 0x0004,
    MBX_ERR_INVALID_HEADER = 0x0005,
    MBX_ERR_SIZE_TOO_SHORT = 0x0006,
    MBX_ERR_INVALID_SIZE = 0x0008,
};

inline constexpr std::size_t ESC_MEMORY_SIZE = 0x10000;
inline constexpr std::size_t MAILBOX_HEADER_SIZE = 6;

// The outputs of a slave by its index, as its output channels show them (empty when it has none).
using OutputsOf = std::function<std::span<const std::uint8_t>(int slave)>;

// The application of a slave whose inputs the description wires to sources (other slaves'
// outputs, counters, fixed values).
std::unique_ptr<SlaveApplication> make_sourced_inputs(const std::vector<InputSource>& sources,
                                                      OutputsOf outputs_of);

// Per-frame timing that the segment hands to the slave for its clock.
struct PortTimes {
    std::array<std::uint64_t, 4> receive{}; // global ns of the first arrival at each port
    std::array<bool, 4> seen{};
};

class Esc {
public:
    Esc(const SlaveDescription& description, std::size_t position, std::vector<Fault> faults,
        std::map<std::uint8_t, std::unique_ptr<MailboxServer>> servers);
    ~Esc();

    const SlaveDescription& description() const { return desc_; }
    std::size_t position() const { return position_; }

    // ---- frame processing ------------------------------------------------------------------
    // Called once per frame that reaches this slave, before its first datagram.
    void begin_frame(std::uint64_t now_ns);
    // The frame passes the processing unit at `epu_time_ns` (global time).
    void enter_processing_unit(std::uint64_t epu_time_ns);
    // Physical accesses from EtherCAT; return true when at least one byte was accessed.
    bool ecat_read(std::uint16_t address, std::uint8_t* out, std::size_t length,
                   std::uint8_t* ok = nullptr);
    bool ecat_write(std::uint16_t address, const std::uint8_t* in, std::size_t length,
                    const std::uint8_t* mask = nullptr);
    // Logical access through the FMMUs; returns the working counter increment.
    std::uint16_t logical(std::uint8_t command, std::uint32_t address, std::uint8_t* data,
                          std::size_t length);
    bool addressed_by_station(std::uint16_t adp) const;
    // Whether the fault script lets a physically addressed datagram that reads and/or writes
    // `length` bytes from `address` pass this slave unanswered in the current frame.
    bool ignores(bool reads, bool writes, std::uint16_t address, std::size_t length) const;
    std::uint16_t irq_bits() const;
    // After the frame has left the slave: latches of this frame, then the application's work.
    void end_frame(const PortTimes& times, bool processed);

    // ---- ports -----------------------------------------------------------------------------
    bool port_present(int port) const;
    // Loop state of a port given its link: true when the port is open (frames leave through it).
    bool port_open(int port, bool link) const;
    void set_port_link(int port, bool link);
    // A frame arrived at a port closed by auto close after its link came back: the port opens
    // (the frame itself is not taken). Returns true when it did.
    bool reopen_on_frame(int port);
    bool port_link(int port) const { return link_[static_cast<std::size_t>(port)]; }
    // Counts a frame received with a bad FCS at `port` (first_detection: this slave saw it
    // first; later ones count it as a forwarded error).
    void count_rx_error(int port, bool first_detection);

    // The segment started at `global_ns`: the local clock counts from its start offset on.
    void set_clock_origin(std::uint64_t global_ns);

    // ---- outside access --------------------------------------------------------------------
    void peek(std::uint16_t address, std::uint8_t* out, std::size_t length) const;
    void set_mailbox_server(std::uint8_t type, std::unique_ptr<MailboxServer> server);
    void set_application(std::unique_ptr<SlaveApplication> application);
    AlState al_state() const { return state_; }
    std::uint16_t al_status_code() const { return read16(REG_AL_STATUS_CODE); }
    std::uint16_t station_address() const { return read16(REG_STATION_ADDRESS); }
    std::uint64_t now_ns() const { return now_; }
    const std::vector<Fault>& faults() const { return faults_; }
    // What the output channels show: the last outputs handed to the application, zero outside OP.
    std::span<const std::uint8_t> output_pins() const { return pins_; }
    // A slave powered up while the segment runs has seen the frames before it as well: the fault
    // script counts frames from the segment's start.
    void set_frames_seen(std::uint64_t frames) { frame_count_ = frames; }

private:
    struct SyncManager {
        bool full = false;            // mailbox: buffer written and not yet read
        bool irq_write = false;       // status bit 0
        bool irq_read = false;        // status bit 1
        std::uint8_t last_buffer = 3; // buffered mode: last completely written buffer
        bool completed_in_frame = false;
    };
    struct MailboxPacket {
        std::vector<std::uint8_t> bytes; // header and data
        std::uint64_t ready_frame = 0;
    };
    class Context;

    std::uint16_t read16(std::uint16_t address) const;
    std::uint32_t read32(std::uint16_t address) const;
    std::uint64_t read64(std::uint16_t address) const;
    void write16(std::uint16_t address, std::uint16_t value);
    void write32(std::uint16_t address, std::uint32_t value);
    void write64(std::uint16_t address, std::uint64_t value);

    void build_write_masks();
    void power_up();
    std::uint8_t writable_mask(std::uint16_t address) const;
    void after_register_write(std::uint16_t first, std::uint16_t last,
                              const std::array<std::uint8_t, 0x1000>& before,
                              const std::uint8_t* in, const std::uint8_t* mask);

    // SyncManagers
    std::uint16_t sm_start(int sm) const;
    std::uint16_t sm_length(int sm) const;
    std::uint8_t sm_control(int sm) const;
    bool sm_active(int sm) const;
    // The window (start, length) lies in the process memory, within the address space.
    bool sm_fits(int sm) const;
    // An FMMU is used only while activated and its physical window fits into the address space.
    bool fmmu_usable(int fmmu) const;
    bool sm_mailbox(int sm) const { return (sm_control(sm) & 0x03) == 0x02; }
    bool sm_ecat_writes(int sm) const { return (sm_control(sm) & 0x0C) == 0x04; }
    void sm_reset(int sm);
    void sm_update_status(int sm);
    // Calls visit(sm, start, last address) for every active SyncManager whose buffer overlaps the
    // addresses first..last of an EtherCAT access.
    template <typename Visit>
    void for_each_sm_in(std::uint32_t first, std::uint32_t last, Visit visit);
    // Marks the bytes of the access first..last that fall into s0..s1 as not served: scratch_ok_
    // holds one flag per byte from `first` on.
    void refuse_bytes(std::uint32_t first, std::uint32_t last, std::uint32_t s0, std::uint32_t s1);

    // DC
    long double local_time(std::uint64_t global_ns) const;
    void dc_advance(std::uint64_t global_ns);
    void dc_system_time_written(std::uint64_t value, int width);
    std::uint64_t dc_system_time_at_epu() const;
    // Signed distance a - b of two system times in the width of the ESC's clock.
    std::int64_t dc_distance(std::uint64_t a, std::uint64_t b) const;
    std::uint64_t dc_mask(std::uint64_t value) const;
    // SYNC0/SYNC1: activation (0x0981 bit 0 set or cleared) and the pulses up to `system_time`.
    void sync_activate();
    void sync_deactivate();
    void sync_advance(std::uint64_t system_time);
    void sync_status_read(std::uint32_t first, std::uint32_t last);

    // EEPROM
    void eeprom_load(bool reload);
    void eeprom_command_written(std::uint16_t value);
    void eeprom_finish();
    void eeprom_config_written();
    void eeprom_pdi_on_frame();
    bool eeprom_pdi_owns() const;

    // AL
    void al_request(std::uint8_t control);
    bool device_emulation() const { return (mem_[REG_ESC_CONFIG] & 0x01) != 0; }

public:
    // The application raises an error now, as the fault script's AlError does at its frame: the
    // error indication with the code, and state `to` when that is below the current one (None
    // keeps the state). False in device emulation, where no application runs.
    bool raise_al_error(std::uint16_t code, AlState to);

private:
    void al_emulate(std::uint8_t requested);
    bool refused_by_fault(AlState to);
    bool delayed_by_fault(AlState to, bool id_request);
    void al_commit(AlState to, bool id_request);
    void al_error(std::uint16_t code);
    void al_set_status(std::uint8_t status, std::uint16_t code);
    void al_show_id();
    void al_error_faults();
    bool al_mailbox_valid(bool bootstrap) const;
    std::uint16_t al_process_data_check() const;
    void watchdog_check();

    // Mailbox and process data
    void mailbox_on_frame();
    void mailbox_receive();
    void mailbox_send_pending();
    void mailbox_repeat();
    void mailbox_note_read();
    void mailbox_stopped();
    void queue_reply(std::vector<std::uint8_t> packet);
    void process_data_outputs(int sm);
    void deliver_outputs(std::span<const std::uint8_t> outputs);
    void process_data_inputs();
    void update_dl_status();
    void update_event_request();

    const SlaveDescription& desc_;
    std::size_t position_;
    std::vector<Fault> faults_;
    std::map<std::uint8_t, std::unique_ptr<MailboxServer>> servers_;
    std::unique_ptr<SlaveApplication> application_;

    std::vector<std::uint8_t> mem_;
    std::array<std::uint8_t, 0x1000> write_mask_{};
    std::size_t ram_end_ = PROCESS_RAM;
    std::vector<std::uint8_t> eeprom_;
    std::array<SyncManager, 16> sms_{};
    std::array<bool, 4> link_{};
    std::array<bool, 4> auto_closed_{};
    std::vector<std::uint8_t> scratch_;
    std::vector<std::uint8_t> scratch_ok_;
    std::vector<std::uint8_t> logical_in_;
    std::vector<std::uint8_t> logical_buffer_;
    std::vector<std::uint8_t> logical_ok_;
    std::vector<std::uint8_t> logical_mask_;

    std::uint64_t now_ = 0;
    std::uint64_t frame_count_ = 0;

    // processing-unit passage of the current frame
    bool epu_seen_ = false;
    std::uint64_t epu_time_ = 0;
    bool latch_receive_times_ = false;
    bool al_control_pending_ = false;
    bool al_event_ = false; // ECAT event: AL status changed, cleared by reading it
    bool dl_event_ = false; // ECAT event: DL status changed, cleared by reading it
    bool sm_activate_pending_ = false;

    // distributed clock
    std::uint64_t clock_base_global_ = 0;
    long double clock_base_local_ = 0;
    double clock_correction_ = 0; // fraction added to the clock rate by the drift filter
    double clock_integral_ = 0;
    double filtered_diff_ = 0;
    bool have_diff_ = false;
    long double last_diff_local_ = 0;

    // EEPROM
    bool eeprom_busy_ = false;
    std::uint8_t eeprom_command_ = 0;
    bool eeprom_write_enable_ = false;
    std::uint32_t eeprom_frames_left_ = 0;
    std::uint32_t eeprom_polls_left_ = 0;
    bool eeprom_started_in_frame_ = false;
    // the slave's application and the EEPROM offered to it
    bool eeprom_pdi_holding_ = false;
    bool eeprom_pdi_done_ = false; // gave it back; takes it again only on a new offer
    std::uint32_t eeprom_pdi_left_ = 0;

    // AL state machine
    AlState state_ = AlState::Init;
    bool transition_pending_ = false;
    AlState pending_to_ = AlState::Init;
    bool pending_id_ = false;
    std::uint64_t pending_frames_ = 0;
    bool id_showing_ = false;         // the ID request is answered, or will be after the delay
    std::uint32_t id_delay_left_ = 0; // frames until the device ID shows

    // SYNC0/SYNC1 (system times, masked to the clock's width)
    bool sync_running_ = false;      // pulses are generated
    std::uint64_t sync_start_ = 0;   // the start time the master wrote to 0x0990
    std::uint64_t sync0_next_ = 0;   // next SYNC0 pulse
    std::uint64_t sync1_next_ = 0;   // next SYNC1 pulse
    std::uint64_t sync1_period_ = 0; // 0: a single pulse
    bool sync0_single_done_ = false;
    bool sync1_single_done_ = false;
    std::array<std::uint64_t, 2> sync_last_pulse_{}; // for the pulse length in normal mode
    std::array<bool, 2> sync_pulsed_{};

    // watchdog
    std::uint64_t watchdog_trigger_ = 0;
    bool watchdog_triggered_ = false;
    bool outputs_valid_ = false;
    bool emulated_outputs_reset_ = false; // device emulation: outputs reset on this expiry

    // mailbox
    std::deque<MailboxPacket> replies_;
    std::vector<std::uint8_t> last_sent_; // the packet put into the read mailbox last
    std::vector<std::uint8_t> last_read_; // the packet the master read last, for a repeat
    std::uint8_t master_counter_ = 0;
    std::uint8_t slave_counter_ = 0;
    bool mailbox_read_done_ = false;
    int out_sm_ = -1;
    int in_sm_ = -1;
    std::vector<std::uint8_t> outputs_;
    std::vector<std::uint8_t> pins_;
    bool inputs_due_ = false;
};

} // namespace tarn::sim
