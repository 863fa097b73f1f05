// One software ESC: its construction and power-up state, the register helpers, ports, DL status
// and event requests, and what happens at the boundaries of a frame. The rest of the ESC lives
// beside it: EtherCAT register and memory access (esc_access.cpp), FMMUs and process data
// (esc_process_data.cpp), the distributed clock (esc_dc.cpp), the SII EEPROM interface
// (esc_eeprom.cpp), the AL state machine and watchdog (esc_al.cpp) and the mailbox
// (esc_mailbox.cpp).
#include "sim/segment/esc.h"

#include "base/byteorder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarn::sim {

namespace {

// The slave's own application: a protocol server that holds the process data (CoE with a PDO
// assignment) exchanges it through its objects; otherwise the outputs are mirrored into the
// inputs, and input bytes beyond the outputs hold a little-endian count of the input buffers
// handed out, so a test sees data move both ways.
class DefaultApplication final : public SlaveApplication {
public:
    explicit DefaultApplication(
        const std::map<std::uint8_t, std::unique_ptr<MailboxServer>>& servers)
        : servers_(servers)
    {
    }
    void on_outputs(std::span<const std::uint8_t> outputs) override
    {
        for (const auto& [type, server] : servers_) {
            if (server && server->take_outputs(outputs)) {
                return;
            }
        }
        outputs_.assign(outputs.begin(), outputs.end());
    }
    void fill_inputs(std::span<std::uint8_t> inputs) override
    {
        for (const auto& [type, server] : servers_) {
            if (server && server->make_inputs(inputs)) {
                return;
            }
        }
        const std::size_t mirrored = std::min(inputs.size(), outputs_.size());
        std::copy_n(outputs_.begin(), mirrored, inputs.begin());
        ++count_;
        base::store_le_bytes(inputs.data() + mirrored, count_, inputs.size() - mirrored);
    }

private:
    const std::map<std::uint8_t, std::unique_ptr<MailboxServer>>& servers_;
    std::vector<std::uint8_t> outputs_;
    std::uint64_t count_ = 0;
};

} // namespace

Esc::Esc(const SlaveDescription& description, std::size_t position, std::vector<Fault> faults,
         std::map<std::uint8_t, std::unique_ptr<MailboxServer>> servers)
    : desc_(description), position_(position), faults_(std::move(faults)),
      servers_(std::move(servers)), application_(std::make_unique<DefaultApplication>(servers_)),
      mem_(ESC_MEMORY_SIZE, 0)
{
    ram_end_ = std::min<std::size_t>(ESC_MEMORY_SIZE,
                                     PROCESS_RAM + std::size_t{desc_.esc.ram_size_kb} * 1024);
    const bool mailbox = desc_.mailbox.present();
    auto find_sm = [&](SmType type, int fallback) {
        for (std::size_t i = 0; i < desc_.sync_managers.size(); ++i) {
            if (desc_.sync_managers[i].type == type) {
                return static_cast<int>(i);
            }
        }
        return fallback;
    };
    out_sm_ = find_sm(SmType::Outputs, mailbox ? 2 : 0);
    in_sm_ = find_sm(SmType::Inputs, mailbox ? 3 : 1);
    build_write_masks();
    power_up();
}

Esc::~Esc() = default;

void Esc::set_application(std::unique_ptr<SlaveApplication> application)
{
    application_ =
        application ? std::move(application) : std::make_unique<DefaultApplication>(servers_);
}

// ---- memory helpers ---------------------------------------------------------------------------

// Registers only: every address is a register's, far below the end of the address space.
std::uint16_t Esc::read16(std::uint16_t a) const
{
    return base::load_u16(mem_.data() + a);
}
std::uint32_t Esc::read32(std::uint16_t a) const
{
    return base::load_u32(mem_.data() + a);
}
std::uint64_t Esc::read64(std::uint16_t a) const
{
    return base::load_u64(mem_.data() + a);
}
void Esc::write16(std::uint16_t a, std::uint16_t v)
{
    base::store_u16(mem_.data() + a, v);
}
void Esc::write32(std::uint16_t a, std::uint32_t v)
{
    base::store_u32(mem_.data() + a, v);
}
void Esc::write64(std::uint16_t a, std::uint64_t v)
{
    base::store_u64(mem_.data() + a, v);
}

void Esc::peek(std::uint16_t address, std::uint8_t* out, std::size_t length) const
{
    std::memcpy(out, mem_.data() + address, length);
}

// Which bits of each register byte EtherCAT may write; registers with side effects on write
// (error counters, EEPROM, SyncManagers, DC latches) are handled in after_register_write.
void Esc::build_write_masks()
{
    auto set = [&](std::uint16_t first, std::uint16_t count, std::uint8_t mask) {
        for (std::uint16_t i = 0; i < count; ++i) {
            write_mask_[first + i] = mask;
        }
    };
    set(REG_STATION_ADDRESS, 2, 0xFF);
    set(REG_DL_CONTROL, 1, 0x03);
    set(REG_DL_CONTROL_LOOP, 1, 0xFF);
    set(0x0102, 1, 0x07);
    set(REG_DL_CONTROL_ALIAS, 1, 0x01);
    set(REG_AL_CONTROL, 1, 0x3F);
    set(REG_ECAT_EVENT_MASK, 2, 0xFF);
    set(REG_WATCHDOG_DIVIDER, 2, 0xFF);
    set(REG_WATCHDOG_TIME_PDI, 2, 0xFF);
    set(REG_WATCHDOG_TIME_PD, 2, 0xFF);
    set(REG_EEPROM_CONFIG, 1, 0x03);
    set(REG_EEPROM_CONTROL, 1, 0x01);
    set(REG_EEPROM_CONTROL + 1, 1, 0x07);
    set(REG_EEPROM_ADDRESS, 4, 0xFF);
    // An ESC that reads 4 bytes has no data bytes 0x050C-0x050F: they read 0.
    set(REG_EEPROM_DATA, desc_.esc.eeprom_read_8_bytes ? 8 : 4, 0xFF);
    for (std::uint16_t i = 0; i < std::min<std::uint16_t>(desc_.esc.fmmu_count, 16); ++i) {
        const auto base = static_cast<std::uint16_t>(REG_FMMU + 16 * i);
        set(base, 6, 0xFF);                                 // logical start, length
        set(static_cast<std::uint16_t>(base + 6), 2, 0x07); // start bit, stop bit
        set(static_cast<std::uint16_t>(base + 8), 2, 0xFF); // physical start
        set(static_cast<std::uint16_t>(base + 10), 1, 0x07);
        set(static_cast<std::uint16_t>(base + 11), 1, 0x03); // type
        set(static_cast<std::uint16_t>(base + 12), 1, 0x01); // activate
    }
    for (std::uint16_t i = 0; i < std::min<std::uint16_t>(desc_.esc.sm_count, 16); ++i) {
        const auto base = static_cast<std::uint16_t>(REG_SM + 8 * i);
        set(base, 5, 0xFF);                                 // start, length, control
        set(static_cast<std::uint16_t>(base + 6), 1, 0xC3); // activate
    }
    if (desc_.esc.dc_supported) {
        set(REG_DC_SYSTEM_TIME_OFFSET, 8, 0xFF);
        set(REG_DC_SYSTEM_TIME_DELAY, 4, 0xFF);
        set(REG_DC_SPEED_COUNTER_START, 2, 0xFF);
        set(REG_DC_FILTER_DEPTH, 2, 0x0F);
        set(REG_DC_CYCLIC_UNIT, 2, 0xFF);
        set(REG_DC_SYNC0_START, 8, 0xFF);
        set(REG_DC_SYNC0_CYCLE, 8, 0xFF);
        set(0x09A8, 2, 0xFF); // latch control
    }
}

std::uint8_t Esc::writable_mask(std::uint16_t address) const
{
    return address < PROCESS_RAM ? write_mask_[address] : 0;
}

void Esc::power_up()
{
    mem_[REG_TYPE] = desc_.esc.type;
    mem_[REG_REVISION] = desc_.esc.revision;
    write16(REG_BUILD, desc_.esc.build);
    mem_[REG_FMMU_COUNT] = desc_.esc.fmmu_count;
    mem_[REG_SM_COUNT] = desc_.esc.sm_count;
    mem_[REG_RAM_SIZE] = desc_.esc.ram_size_kb;
    std::uint8_t ports = 0;
    for (int p = 0; p < 4; ++p) {
        const auto& port = desc_.ports[static_cast<std::size_t>(p)];
        const auto phys = port.present ? static_cast<std::uint8_t>(port.physical) : 0;
        ports = static_cast<std::uint8_t>(ports | (phys << (2 * p)));
    }
    mem_[REG_PORT_DESCRIPTOR] = ports;
    std::uint16_t features = 0;
    if (desc_.esc.dc_supported) {
        features |= 0x0004;
        if (desc_.esc.dc_64bit) {
            features |= 0x0008;
        }
    }
    write16(REG_FEATURES, features);
    mem_[REG_AL_CONTROL] = 0x01;
    mem_[REG_AL_STATUS] = 0x01;
    write16(REG_WATCHDOG_DIVIDER, 0x09C2);
    write16(REG_WATCHDOG_TIME_PDI, 0x03E8);
    write16(REG_WATCHDOG_TIME_PD, 0x03E8);
    if (desc_.esc.dc_supported) {
        write16(REG_DC_SPEED_COUNTER_START, 0x1000);
        mem_[REG_DC_FILTER_DEPTH] = 0x04;
        mem_[REG_DC_FILTER_DEPTH + 1] = 0x0C;
    }
    clock_base_local_ = static_cast<long double>(desc_.dc_start_offset_ns);

    // The EEPROM is at least as large as its image and as word 0x3E (size in KiBit - 1) says.
    eeprom_ = desc_.sii;
    if (eeprom_.size() % 2 != 0) {
        eeprom_.push_back(0xFF);
    }
    if (eeprom_.size() >= 0x40 * 2) {
        const std::uint16_t kbit = base::load_u16(eeprom_.data() + 0x3E * 2);
        if (kbit < 0x0800) {
            const std::size_t bytes = (std::size_t{kbit} + 1) * 128;
            if (bytes > eeprom_.size()) {
                eeprom_.resize(bytes, 0xFF);
            }
        }
    }
    std::uint16_t control = 0;
    if (desc_.esc.eeprom_read_8_bytes) {
        control |= 0x0040;
    }
    if (eeprom_.size() > 2048) {
        control |= 0x0080; // two address bytes
    }
    write16(REG_EEPROM_CONTROL, control);
    eeprom_load(false);
    if (desc_.alias_register >= 0 && (read16(REG_EEPROM_CONTROL) & 0x1000) == 0) {
        // The application sets its alias (from a switch, say) once the PDI runs.
        write16(REG_STATION_ALIAS, static_cast<std::uint16_t>(desc_.alias_register));
    }
    for (int p = 0; p < 4; ++p) {
        link_[static_cast<std::size_t>(p)] = false;
    }
    update_dl_status();
    dl_event_ = false;
    update_event_request();
}

// ---- ports ------------------------------------------------------------------------------------

bool Esc::port_present(int port) const
{
    const auto& p = desc_.ports[static_cast<std::size_t>(port)];
    return p.present && p.physical != PortPhysical::NotImplemented;
}

bool Esc::port_open(int port, bool link) const
{
    if (!port_present(port)) {
        return false;
    }
    switch ((mem_[REG_DL_CONTROL_LOOP] >> (2 * port)) & 0x03) {
    case 0: // auto
        return link;
    case 1: // auto close: closed at link down until reopened
        return link && !auto_closed_[static_cast<std::size_t>(port)];
    case 2: // open
        return true;
    default: // closed
        return false;
    }
}

void Esc::set_port_link(int port, bool link)
{
    auto& current = link_[static_cast<std::size_t>(port)];
    if (current == link) {
        return;
    }
    if (current && !link) {
        auto& counter = mem_[REG_LOST_LINK_COUNTER + port];
        if (counter != 0xFF) {
            ++counter;
        }
        if (((mem_[REG_DL_CONTROL_LOOP] >> (2 * port)) & 0x03) == 0x01) {
            auto_closed_[static_cast<std::size_t>(port)] = true;
        }
    }
    current = link;
    update_dl_status();
    update_event_request();
}

bool Esc::reopen_on_frame(int port)
{
    const auto p = static_cast<std::size_t>(port);
    if (!auto_closed_[p] || !link_[p] || !port_present(port)) {
        return false;
    }
    auto_closed_[p] = false;
    update_dl_status();
    update_event_request();
    return true;
}

void Esc::count_rx_error(int port, bool first_detection)
{
    auto& counter = first_detection ? mem_[REG_RX_ERROR_COUNTER + 2 * port]
                                    : mem_[REG_FORWARDED_RX_ERROR + port];
    if (counter != 0xFF) {
        ++counter;
    }
}

void Esc::update_dl_status()
{
    std::uint16_t status = 0;
    if ((read16(REG_EEPROM_CONTROL) & 0x1000) == 0) {
        status |= 0x0001; // PDI operational: EEPROM loaded
    }
    status |= 0x0002; // PDI watchdog not expired
    for (int p = 0; p < 4; ++p) {
        const bool link = link_[static_cast<std::size_t>(p)] && port_present(p);
        if (link) {
            status = static_cast<std::uint16_t>(status | (0x0010 << p));
            status = static_cast<std::uint16_t>(status | (0x0200 << (2 * p)));
        }
        if (!port_open(p, link)) {
            status = static_cast<std::uint16_t>(status | (0x0100 << (2 * p)));
        }
    }
    if (status != read16(REG_DL_STATUS)) {
        write16(REG_DL_STATUS, status);
        dl_event_ = true;
    }
}

void Esc::update_event_request()
{
    std::uint16_t ecat = 0;
    std::uint16_t pdi = 0;
    if (dl_event_) {
        ecat |= 0x0004;
    }
    if (al_event_) {
        ecat |= 0x0008;
    }
    if (al_control_pending_) {
        pdi |= 0x0001;
    }
    for (int n = 0; n < std::min(8, int{desc_.esc.sm_count}); ++n) {
        if (!sm_active(n)) {
            continue;
        }
        const auto& sm = sms_[static_cast<std::size_t>(n)];
        const bool towards_master = !sm_ecat_writes(n);
        if ((sm_control(n) & 0x10) != 0 && (towards_master ? sm.irq_write : sm.irq_read)) {
            ecat = static_cast<std::uint16_t>(ecat | (0x0010 << n));
        }
        if (towards_master ? sm.irq_read : sm.irq_write) {
            pdi = static_cast<std::uint16_t>(pdi | (0x0100 << n));
        }
    }
    write16(REG_ECAT_EVENT_REQUEST, ecat);
    write16(REG_AL_EVENT_REQUEST, pdi);
}

std::uint16_t Esc::irq_bits() const
{
    return static_cast<std::uint16_t>(read16(REG_ECAT_EVENT_REQUEST) & read16(REG_ECAT_EVENT_MASK));
}

bool Esc::addressed_by_station(std::uint16_t adp) const
{
    if (adp == read16(REG_STATION_ADDRESS)) {
        return true;
    }
    return (mem_[REG_DL_CONTROL_ALIAS] & 0x01) != 0 && adp == read16(REG_STATION_ALIAS);
}

// ---- frame boundaries -------------------------------------------------------------------------

void Esc::begin_frame(std::uint64_t now_ns)
{
    now_ = now_ns;
    ++frame_count_;
    epu_seen_ = false;
    latch_receive_times_ = false;
    for (auto& sm : sms_) {
        sm.completed_in_frame = false;
    }
    // The EEPROM's write enable holds for the frame it was written in.
    if (!eeprom_pdi_owns()) {
        mem_[REG_EEPROM_CONTROL] = static_cast<std::uint8_t>(mem_[REG_EEPROM_CONTROL] & ~0x01);
    }
    watchdog_check();
}

void Esc::enter_processing_unit(std::uint64_t epu_time_ns)
{
    epu_seen_ = true;
    epu_time_ = epu_time_ns;
    if (desc_.esc.dc_supported) {
        dc_advance(epu_time_ns);
        const std::uint64_t system_time = dc_system_time_at_epu();
        write64(REG_DC_SYSTEM_TIME, desc_.esc.dc_64bit ? system_time : (system_time & 0xFFFFFFFF));
        sync_advance(system_time);
    }
}

void Esc::end_frame(const PortTimes& times, bool processed)
{
    if (processed && latch_receive_times_ && desc_.esc.dc_supported) {
        for (int p = 0; p < 4; ++p) {
            if (times.seen[static_cast<std::size_t>(p)]) {
                const long double local = local_time(times.receive[static_cast<std::size_t>(p)]);
                write32(
                    static_cast<std::uint16_t>(REG_DC_RECEIVE_TIME_PORT0 + 4 * p),
                    static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::llround(local))));
            }
        }
        const auto epu = static_cast<std::uint64_t>(std::llround(local_time(epu_time_)));
        write64(REG_DC_RECEIVE_TIME_EPU, desc_.esc.dc_64bit ? epu : (epu & 0xFFFFFFFF));
    }
    latch_receive_times_ = false;

    // EEPROM command in progress: busy for the configured frames and fault polls.
    if (eeprom_busy_) {
        if (eeprom_started_in_frame_) {
            eeprom_started_in_frame_ = false;
        } else if (eeprom_frames_left_ > 0) {
            --eeprom_frames_left_;
        }
        if (eeprom_frames_left_ == 0 && eeprom_polls_left_ == 0) {
            eeprom_finish();
        }
    }
    eeprom_pdi_on_frame();

    // AL state machine: a delayed transition and device ID first, then a request of this frame,
    // then what the application raises itself.
    if (id_showing_ && id_delay_left_ > 0 && --id_delay_left_ == 0 &&
        (mem_[REG_AL_STATUS] & 0x10) == 0 && !transition_pending_) {
        al_show_id();
    }
    if (transition_pending_ && !al_control_pending_) {
        if (pending_frames_ > 0) {
            --pending_frames_;
        }
        if (pending_frames_ == 0) {
            transition_pending_ = false;
            al_commit(pending_to_, pending_id_);
        }
    }
    if (al_control_pending_) {
        al_control_pending_ = false;
        al_request(mem_[REG_AL_CONTROL]);
    }
    al_error_faults();

    if (sm_activate_pending_) {
        sm_activate_pending_ = false;
        mailbox_repeat();
    }
    if (state_ != AlState::Init && desc_.mailbox.present()) {
        mailbox_on_frame();
    } else if (state_ == AlState::Init) {
        mailbox_stopped();
    }
    mailbox_read_done_ = false;
    process_data_inputs();
    update_event_request();
}

} // namespace tarn::sim
