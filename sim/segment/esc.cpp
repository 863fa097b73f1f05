// One software ESC: register semantics, SyncManagers, FMMUs, SII EEPROM interface, distributed
// clock, watchdog, AL state machine and the mailbox transport of the slave application.
#include "sim/segment/esc.h"

#include "base/byteorder.h"
#include "sim/description/sii.h"
#include "sim/segment/wire.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarn::sim {

namespace {

// Drift filter of the local clock: proportional and integral gains per received system time,
// and the largest rate change the clock adjustment can make (one nanosecond in about 1.27 us).
constexpr double DC_GAIN_P = 0.1;
constexpr double DC_GAIN_I = 0.01;
constexpr double DC_MAX_CORRECTION = 0.0008;

bool overlaps(std::uint32_t first, std::uint32_t last, std::uint32_t lo, std::uint32_t hi)
{
    return first <= hi && last >= lo;
}

bool state_known(std::uint8_t state)
{
    return state == 1 || state == 2 || state == 3 || state == 4 || state == 8;
}

bool transition_valid(AlState from, AlState to)
{
    switch (from) {
    case AlState::Init:
        return to == AlState::PreOp || to == AlState::Bootstrap;
    case AlState::PreOp:
        return to == AlState::Init || to == AlState::SafeOp;
    case AlState::Bootstrap:
        return to == AlState::Init;
    case AlState::SafeOp:
        return to == AlState::Init || to == AlState::PreOp || to == AlState::Op;
    case AlState::Op:
        return to == AlState::Init || to == AlState::PreOp || to == AlState::SafeOp;
    case AlState::None:
        break;
    }
    return false;
}

// Mirrors the outputs into the inputs; input bytes beyond the outputs hold a little-endian count
// of the input buffers handed out, so a test sees data move both ways.
class PlainDevice final : public SlaveApplication {
public:
    void on_outputs(std::span<const std::uint8_t> outputs) override
    {
        outputs_.assign(outputs.begin(), outputs.end());
    }
    void fill_inputs(std::span<std::uint8_t> inputs) override
    {
        const std::size_t mirrored = std::min(inputs.size(), outputs_.size());
        std::copy_n(outputs_.begin(), mirrored, inputs.begin());
        ++count_;
        base::store_le_bytes(inputs.data() + mirrored, count_, inputs.size() - mirrored);
    }

private:
    std::vector<std::uint8_t> outputs_;
    std::uint64_t count_ = 0;
};

} // namespace

// What a protocol server sees of its slave during one call.
class Esc::Context final : public MailboxContext {
public:
    explicit Context(Esc& esc) : esc_(esc) {}
    void send(std::uint8_t type, std::span<const std::uint8_t> data, std::uint8_t channel,
              std::uint8_t priority) override
    {
        std::vector<std::uint8_t> packet(MAILBOX_HEADER_SIZE + data.size());
        base::store_u16(packet.data(), static_cast<std::uint16_t>(data.size()));
        packet[4] = static_cast<std::uint8_t>((channel & 0x3F) | ((priority & 0x03) << 6));
        packet[5] = static_cast<std::uint8_t>(type & 0x0F);
        std::copy(data.begin(), data.end(), packet.begin() + MAILBOX_HEADER_SIZE);
        esc_.queue_reply(std::move(packet));
    }
    void send_error(std::uint16_t detail) override
    {
        std::uint8_t body[4] = {0x01, 0x00};
        base::store_u16(body + 2, detail);
        send(MAILBOX_TYPE_ERROR, body, 0, 0);
    }
    const SlaveDescription& slave() const override { return esc_.desc_; }
    AlState al_state() const override { return esc_.state_; }
    std::uint16_t station_address() const override { return esc_.station_address(); }
    std::uint64_t now_ns() const override { return esc_.now_; }
    const std::vector<Fault>& faults() const override { return esc_.faults_; }

private:
    Esc& esc_;
};

Esc::Esc(const SlaveDescription& description, std::size_t position, std::vector<Fault> faults,
         std::map<std::uint8_t, std::unique_ptr<MailboxServer>> servers)
    : desc_(description), position_(position), faults_(std::move(faults)),
      servers_(std::move(servers)), application_(std::make_unique<PlainDevice>()),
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
    set(REG_EEPROM_DATA, 8, 0xFF);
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

// ---- SyncManagers -----------------------------------------------------------------------------

std::uint16_t Esc::sm_start(int sm) const
{
    return read16(static_cast<std::uint16_t>(REG_SM + 8 * sm));
}
std::uint16_t Esc::sm_length(int sm) const
{
    return read16(static_cast<std::uint16_t>(REG_SM + 8 * sm + 2));
}
std::uint8_t Esc::sm_control(int sm) const
{
    return mem_[static_cast<std::size_t>(REG_SM + 8 * sm + 4)];
}
bool Esc::sm_active(int sm) const
{
    const auto base = static_cast<std::size_t>(REG_SM + 8 * sm);
    return (mem_[base + 6] & 0x01) != 0 && (mem_[base + 7] & 0x01) == 0 && sm_length(sm) != 0 &&
           sm_start(sm) >= PROCESS_RAM;
}

void Esc::sm_reset(int sm)
{
    sms_[static_cast<std::size_t>(sm)] = SyncManager{};
    sm_update_status(sm);
}

void Esc::sm_update_status(int sm)
{
    const auto& s = sms_[static_cast<std::size_t>(sm)];
    std::uint8_t status = 0;
    if (s.irq_write) {
        status |= 0x01;
    }
    if (s.irq_read) {
        status |= 0x02;
    }
    if (sm_mailbox(sm)) {
        if (s.full) {
            status |= 0x08;
        }
    } else {
        status = static_cast<std::uint8_t>(status | (s.last_buffer << 4));
    }
    mem_[static_cast<std::size_t>(REG_SM + 8 * sm + 5)] = status;
}

// ---- EtherCAT access --------------------------------------------------------------------------

template <typename Visit>
void Esc::for_each_sm_in(std::uint32_t first, std::uint32_t last, Visit visit)
{
    for (int n = 0; n < std::min(16, int{desc_.esc.sm_count}); ++n) {
        if (!sm_active(n)) {
            continue;
        }
        const std::uint32_t s0 = sm_start(n);
        const std::uint32_t s1 = s0 + sm_length(n) - 1;
        if (overlaps(first, last, s0, s1)) {
            visit(n, s0, s1);
        }
    }
}

void Esc::refuse_bytes(std::uint32_t first, std::uint32_t last, std::uint32_t s0, std::uint32_t s1)
{
    for (std::uint32_t a = std::max(first, s0); a <= std::min(last, s1); ++a) {
        scratch_ok_[a - first] = 0;
    }
}

bool Esc::ecat_read(std::uint16_t address, std::uint8_t* out, std::size_t length, std::uint8_t* ok)
{
    if (length == 0) {
        return false;
    }
    scratch_ok_.assign(length, 1);
    const std::uint32_t first = address;
    const std::uint32_t last = first + static_cast<std::uint32_t>(length) - 1;
    for (std::uint32_t a = ESC_MEMORY_SIZE; a <= last; ++a) {
        scratch_ok_[a - first] = 0; // past the end of the address space
    }
    const std::uint32_t end = std::min<std::uint32_t>(last, ESC_MEMORY_SIZE - 1);
    bool events = false;

    if (first < PROCESS_RAM) {
        if (overlaps(first, end, REG_AL_STATUS, REG_AL_STATUS + 1)) {
            al_event_ = false; // reading the AL status acknowledges its event
            events = true;
        }
        if (overlaps(first, end, REG_DL_STATUS, REG_DL_STATUS + 1)) {
            dl_event_ = false;
            events = true;
        }
        if (overlaps(first, end, REG_EEPROM_CONTROL, REG_EEPROM_CONTROL + 1) && eeprom_busy_ &&
            eeprom_polls_left_ > 0 && eeprom_frames_left_ == 0 && !eeprom_started_in_frame_) {
            --eeprom_polls_left_;
        }
    }
    if (end >= PROCESS_RAM) {
        for_each_sm_in(first, end, [&](int n, std::uint32_t s0, std::uint32_t s1) {
            auto& sm = sms_[static_cast<std::size_t>(n)];
            if (sm_ecat_writes(n)) {
                return; // the master may read back what it wrote
            }
            if (sm_mailbox(n) && !sm.full) {
                refuse_bytes(first, end, s0, s1);
                return;
            }
            if (first <= s0) {
                sm.irq_write = false;
            }
            if (end >= s1) {
                if (sm_mailbox(n)) {
                    sm.full = false;
                    mailbox_read_done_ = true;
                }
                sm.irq_read = true;
                sm.completed_in_frame = true;
            }
            sm_update_status(n);
            events = true;
        });
    }
    bool any = false;
    for (std::size_t i = 0; i < length; ++i) {
        if (scratch_ok_[i] != 0) {
            out[i] = mem_[first + i];
            any = true;
        }
    }
    if (ok != nullptr) {
        std::copy(scratch_ok_.begin(), scratch_ok_.end(), ok);
    }
    if (events) {
        update_event_request();
    }
    return any;
}

bool Esc::ecat_write(std::uint16_t address, const std::uint8_t* in, std::size_t length,
                     const std::uint8_t* mask)
{
    if (length == 0) {
        return false;
    }
    const std::uint32_t first = address;
    const std::uint32_t last = std::min<std::uint32_t>(
        first + static_cast<std::uint32_t>(length) - 1, ESC_MEMORY_SIZE - 1);
    auto byte_mask = [&](std::uint32_t a) -> std::uint8_t {
        return mask != nullptr ? mask[a - first] : std::uint8_t{0xFF};
    };
    bool any = false;

    if (first < PROCESS_RAM) {
        const std::uint32_t reg_last = std::min<std::uint32_t>(last, PROCESS_RAM - 1);
        std::array<std::uint8_t, 0x1000> before; // only the written range is looked at
        for (std::uint32_t a = first; a <= reg_last; ++a) {
            before[a] = mem_[a];
            const std::uint8_t m = static_cast<std::uint8_t>(write_mask_[a] & byte_mask(a));
            mem_[a] = static_cast<std::uint8_t>((mem_[a] & ~m) | (in[a - first] & m));
        }
        any = true; // registers answer every access, read-only ones ignore the data
        after_register_write(static_cast<std::uint16_t>(first),
                             static_cast<std::uint16_t>(reg_last), before, in, mask);
    }
    if (last >= PROCESS_RAM) {
        const std::uint32_t ram_first = std::max<std::uint32_t>(first, PROCESS_RAM);
        scratch_ok_.assign(last - ram_first + 1, 1);
        std::array<int, 16> completed{};
        std::size_t completed_count = 0;
        for_each_sm_in(ram_first, last, [&](int n, std::uint32_t s0, std::uint32_t s1) {
            auto& sm = sms_[static_cast<std::size_t>(n)];
            const bool blocked = !sm_ecat_writes(n) || (sm_mailbox(n) && sm.full);
            if (blocked) {
                refuse_bytes(ram_first, last, s0, s1);
                return;
            }
            if (ram_first <= s0) {
                sm.irq_read = false;
            }
            if (last >= s1) {
                completed[completed_count++] = n;
            }
        });
        for (std::uint32_t a = ram_first; a <= last; ++a) {
            if (scratch_ok_[a - ram_first] == 0) {
                continue;
            }
            any = true;
            if (a < ram_end_) {
                const std::uint8_t m = byte_mask(a);
                mem_[a] = static_cast<std::uint8_t>((mem_[a] & ~m) | (in[a - first] & m));
            }
        }
        for (std::size_t c = 0; c < completed_count; ++c) {
            const int n = completed[c];
            auto& sm = sms_[static_cast<std::size_t>(n)];
            sm.irq_write = true;
            sm.completed_in_frame = true;
            if (sm_mailbox(n)) {
                sm.full = true;
            } else {
                sm.last_buffer =
                    static_cast<std::uint8_t>(sm.last_buffer >= 2 ? 0 : sm.last_buffer + 1);
                if (n == out_sm_) {
                    process_data_outputs(n);
                }
            }
            if ((sm_control(n) & 0x40) != 0) {
                watchdog_trigger_ = now_;
                watchdog_triggered_ = true;
                mem_[REG_WATCHDOG_STATUS_PD] |= 0x01;
            }
            sm_update_status(n);
        }
        update_event_request();
    }
    return any;
}

void Esc::after_register_write(std::uint16_t first, std::uint16_t last,
                               const std::array<std::uint8_t, 0x1000>& before,
                               const std::uint8_t* in, const std::uint8_t* mask)
{
    // `in` and `mask` hold the bytes of the access, which starts at `first`.
    auto written = [&](std::uint32_t a) {
        return a >= first && a <= last && (mask == nullptr || mask[a - first] != 0);
    };
    auto incoming = [&](std::uint32_t a) { return in[a - first]; };
    auto touched = [&](std::uint32_t lo, std::uint32_t hi) {
        for (std::uint32_t a = lo; a <= hi; ++a) {
            if (written(a)) {
                return true;
            }
        }
        return false;
    };
    auto restore = [&](std::uint32_t lo, std::uint32_t hi) {
        for (std::uint32_t a = std::max<std::uint32_t>(lo, first);
             a <= std::min<std::uint32_t>(hi, last); ++a) {
            mem_[a] = before[a];
        }
    };

    if (touched(REG_DL_CONTROL, REG_DL_CONTROL + 3)) {
        if (written(REG_DL_CONTROL_LOOP)) {
            for (std::size_t p = 0; p < 4; ++p) {
                if (((mem_[REG_DL_CONTROL_LOOP] >> (2 * p)) & 0x03) == 0x01) {
                    auto_closed_[p] = false; // writing auto close again reopens the port
                }
            }
        }
        update_dl_status();
    }
    if (touched(REG_AL_CONTROL, REG_AL_CONTROL + 1)) {
        al_control_pending_ = true;
    }
    // Error counters: a write to any counter of a group clears that group.
    struct CounterGroup {
        std::uint16_t first;
        std::uint16_t bytes;
    };
    static constexpr CounterGroup counter_groups[] = {
        {REG_RX_ERROR_COUNTER, 12}, // RX errors and forwarded RX errors of the four ports
        {REG_PROCESSING_UNIT_ERROR, 1}, {REG_PDI_ERROR, 1},
        {REG_LOST_LINK_COUNTER, 4},     {REG_WATCHDOG_COUNTER_PD, 1},
        {REG_WATCHDOG_COUNTER_PDI, 1},
    };
    for (const auto& group : counter_groups) {
        if (touched(group.first, group.first + group.bytes - 1u)) {
            std::fill_n(mem_.begin() + group.first, group.bytes, 0);
        }
    }

    // SII EEPROM interface: the PDI owns it when offered (0x0500 bit 0) and not forced back to
    // EtherCAT (bit 1); while it owns it or a command runs, EtherCAT writes are ignored.
    if (touched(REG_EEPROM_CONFIG, REG_EEPROM_CONFIG)) {
        const bool pdi = (mem_[REG_EEPROM_CONFIG] & 0x03) == 0x01;
        mem_[REG_EEPROM_PDI_ACCESS] = pdi ? 0x01 : 0x00;
    }
    if (touched(REG_EEPROM_CONTROL, REG_EEPROM_DATA + 7)) {
        // Only write enable (bit 0) and the command (bits 8-10) are EtherCAT's; the command bits
        // read back the running command.
        const bool pdi_owns = (mem_[REG_EEPROM_PDI_ACCESS] & 0x01) != 0;
        const std::uint8_t command_bits = eeprom_busy_ ? eeprom_command_ : 0;
        if (pdi_owns || eeprom_busy_) {
            restore(REG_EEPROM_CONTROL, REG_EEPROM_DATA + 7);
        } else if (written(REG_EEPROM_CONTROL + 1)) {
            const auto value = static_cast<std::uint16_t>(
                (mem_[REG_EEPROM_CONTROL] & 0x01) | (incoming(REG_EEPROM_CONTROL + 1) & 0x07) << 8);
            mem_[REG_EEPROM_CONTROL + 1] =
                static_cast<std::uint8_t>((mem_[REG_EEPROM_CONTROL + 1] & ~0x07) | command_bits);
            eeprom_command_written(value);
        }
    }

    // SyncManagers: start, length and control only change while the SyncManager is disabled.
    if (overlaps(first, last, REG_SM, REG_SM + 16 * 8 - 1)) {
        for (int n = 0; n < std::min(16, int{desc_.esc.sm_count}); ++n) {
            const auto base = static_cast<std::uint32_t>(REG_SM + 8 * n);
            if (!touched(base, base + 7)) {
                continue;
            }
            const std::uint8_t old_activate = before[base + 6];
            const bool was_enabled = (base + 6 >= first && base + 6 <= last)
                                         ? (old_activate & 0x01) != 0
                                         : (mem_[base + 6] & 0x01) != 0;
            if (was_enabled) {
                restore(base, base + 4);
            }
            if (written(base + 6)) {
                if (((old_activate ^ mem_[base + 6]) & 0x01) != 0) {
                    sm_reset(n);
                }
                if (((old_activate ^ mem_[base + 6]) & 0x02) != 0) {
                    sm_activate_pending_ = true; // repeat request toggled
                }
            }
            sm_update_status(n);
        }
        update_event_request();
    }

    if (!desc_.esc.dc_supported) {
        return;
    }
    if (written(REG_DC_RECEIVE_TIME_PORT0)) {
        latch_receive_times_ = true;
    }
    if (touched(REG_DC_SYSTEM_TIME, REG_DC_SYSTEM_TIME + 7)) {
        // The bytes written replace those of the local copy; the others keep its value.
        const std::uint64_t current = dc_system_time_at_epu();
        std::uint8_t merged[8];
        base::store_u64(merged, current);
        for (std::uint32_t i = 0; i < 8; ++i) {
            if (written(REG_DC_SYSTEM_TIME + i)) {
                merged[i] = incoming(REG_DC_SYSTEM_TIME + i);
            }
        }
        const std::uint64_t value = base::load_u64(merged);
        const bool wide =
            desc_.esc.dc_64bit && touched(REG_DC_SYSTEM_TIME + 4, REG_DC_SYSTEM_TIME + 7);
        dc_system_time_written(value, wide ? 64 : 32);
        write64(REG_DC_SYSTEM_TIME, current); // reads keep showing the local copy
    }
    if (touched(REG_DC_SPEED_COUNTER_START, REG_DC_SPEED_COUNTER_START + 1)) {
        // A new bandwidth restarts the filter: difference and speed counter diff are reset.
        write32(REG_DC_SYSTEM_TIME_DIFF, 0);
        write16(REG_DC_SPEED_COUNTER_DIFF, 0);
        dc_advance(epu_time_);
        clock_correction_ = 0;
        clock_integral_ = 0;
        have_diff_ = false;
        filtered_diff_ = 0;
    }
}

// ---- logical addressing -----------------------------------------------------------------------

std::uint16_t Esc::logical(std::uint8_t command, std::uint32_t address, std::uint8_t* data,
                           std::size_t length)
{
    if (length == 0) {
        return 0;
    }
    bool read_hit = false;
    bool write_hit = false;
    bool copied = false;
    const std::uint64_t dg_first = std::uint64_t{address} * 8;
    const std::uint64_t dg_last = (std::uint64_t{address} + length) * 8 - 1;
    // Writes take the data as it arrived, also where a read FMMU of this slave replaces it.
    auto& incoming = logical_in_;
    auto& buffer = logical_buffer_;
    auto& ok = logical_ok_;
    auto& mask = logical_mask_;

    for (int i = 0; i < std::min(16, int{desc_.esc.fmmu_count}); ++i) {
        const auto base = static_cast<std::uint16_t>(REG_FMMU + 16 * i);
        if ((mem_[base + 12u] & 0x01) == 0) {
            continue;
        }
        const std::uint8_t type = mem_[base + 11u];
        const bool do_read = (type & 0x01) != 0 && (command == LRD || command == LRW);
        const bool do_write = (type & 0x02) != 0 && (command == LWR || command == LRW);
        const std::uint16_t fmmu_length = read16(static_cast<std::uint16_t>(base + 4));
        if ((!do_read && !do_write) || fmmu_length == 0) {
            continue;
        }
        const std::uint64_t log_first = std::uint64_t{read32(base)} * 8 + (mem_[base + 6u] & 7);
        const std::uint64_t log_last =
            (std::uint64_t{read32(base)} + fmmu_length - 1) * 8 + (mem_[base + 7u] & 7);
        const std::uint64_t phys_first =
            std::uint64_t{read16(static_cast<std::uint16_t>(base + 8))} * 8 +
            (mem_[base + 10u] & 7);
        const std::uint64_t from = std::max(log_first, dg_first);
        const std::uint64_t to = std::min(log_last, dg_last);
        if (from > to || log_first > log_last) {
            continue;
        }
        const std::uint64_t p_from = phys_first + (from - log_first);
        const std::uint64_t p_to = phys_first + (to - log_first);
        if (p_from / 8 >= ESC_MEMORY_SIZE) {
            continue;
        }
        const auto p_byte = static_cast<std::uint16_t>(p_from / 8);
        const std::size_t p_count = static_cast<std::size_t>(p_to / 8 - p_from / 8 + 1);
        const bool aligned = from % 8 == 0 && p_from % 8 == 0 && (to + 1) % 8 == 0;
        if (!copied) {
            incoming.assign(data, data + length);
            copied = true;
        }

        if (do_read) {
            buffer.assign(p_count, 0);
            ok.assign(p_count, 0);
            if (ecat_read(p_byte, buffer.data(), p_count, ok.data())) {
                read_hit = true;
                for (std::uint64_t b = from; b <= to; ++b) {
                    const std::uint64_t p = phys_first + (b - log_first);
                    const std::size_t pi = static_cast<std::size_t>(p / 8 - p_from / 8);
                    if (ok[pi] == 0) {
                        continue;
                    }
                    const std::size_t di = static_cast<std::size_t>((b - dg_first) / 8);
                    if (aligned) {
                        data[di] = buffer[pi];
                        b += 7;
                        continue;
                    }
                    const auto bit = static_cast<std::uint8_t>(1u << ((b - dg_first) % 8));
                    if (((buffer[pi] >> (p % 8)) & 1) != 0) {
                        data[di] = static_cast<std::uint8_t>(data[di] | bit);
                    } else {
                        data[di] = static_cast<std::uint8_t>(data[di] & ~bit);
                    }
                }
            }
        }
        if (do_write) {
            buffer.assign(p_count, 0);
            mask.assign(p_count, 0);
            for (std::uint64_t b = from; b <= to; ++b) {
                const std::uint64_t p = phys_first + (b - log_first);
                const std::size_t pi = static_cast<std::size_t>(p / 8 - p_from / 8);
                const std::size_t di = static_cast<std::size_t>((b - dg_first) / 8);
                if (aligned) {
                    buffer[pi] = incoming[di];
                    mask[pi] = 0xFF;
                    b += 7;
                    continue;
                }
                const auto pbit = static_cast<std::uint8_t>(1u << (p % 8));
                mask[pi] = static_cast<std::uint8_t>(mask[pi] | pbit);
                if (((incoming[di] >> ((b - dg_first) % 8)) & 1) != 0) {
                    buffer[pi] = static_cast<std::uint8_t>(buffer[pi] | pbit);
                }
            }
            if (ecat_write(p_byte, buffer.data(), p_count, mask.data())) {
                write_hit = true;
            }
        }
    }
    std::uint16_t wkc = 0;
    if (read_hit) {
        wkc = 1;
    }
    if (write_hit) {
        wkc = static_cast<std::uint16_t>(wkc + (command == LRW ? 2 : 1));
    }
    return wkc;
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

    // AL state machine: a delayed transition first, then a request of this frame.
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

    if (sm_activate_pending_) {
        sm_activate_pending_ = false;
        mailbox_repeat();
    }
    if (state_ != AlState::Init && desc_.mailbox.present()) {
        if (sm_active(0) && sms_[0].full) {
            mailbox_receive();
        }
        Context context(*this);
        for (auto& [type, server] : servers_) {
            if (server) {
                server->on_frame(context);
            }
        }
        mailbox_send_pending();
    }
    mailbox_read_done_ = false;
    process_data_inputs();
    update_event_request();
}

// ---- distributed clock ------------------------------------------------------------------------

long double Esc::local_time(std::uint64_t global_ns) const
{
    const long double elapsed =
        static_cast<long double>(static_cast<std::int64_t>(global_ns - clock_base_global_));
    const long double rate = 1.0L + static_cast<long double>(desc_.dc_drift_ppm) * 1e-6L +
                             static_cast<long double>(clock_correction_);
    return clock_base_local_ + elapsed * rate;
}

void Esc::dc_advance(std::uint64_t global_ns)
{
    clock_base_local_ = local_time(global_ns);
    clock_base_global_ = global_ns;
}

std::uint64_t Esc::dc_system_time_at_epu() const
{
    const auto local = static_cast<std::uint64_t>(std::llround(local_time(epu_time_)));
    std::uint64_t system_time = local + read64(REG_DC_SYSTEM_TIME_OFFSET);
    if (!desc_.esc.dc_64bit) {
        system_time &= 0xFFFFFFFF;
    }
    return system_time;
}

// A received system time is compared with the local copy (plus the configured delay); the
// difference drives the rate of the local clock until both agree.
void Esc::dc_system_time_written(std::uint64_t value, int width)
{
    const std::uint64_t local_copy = dc_system_time_at_epu();
    const std::uint64_t expected = value + read32(REG_DC_SYSTEM_TIME_DELAY);
    const double diff = width == 64
                            ? static_cast<double>(static_cast<std::int64_t>(local_copy - expected))
                            : static_cast<double>(static_cast<std::int32_t>(
                                  static_cast<std::uint32_t>(local_copy - expected)));
    const int depth = mem_[REG_DC_FILTER_DEPTH] & 0x0F;
    if (!have_diff_) {
        filtered_diff_ = diff;
    } else {
        filtered_diff_ += (diff - filtered_diff_) / static_cast<double>(1 << depth);
    }
    const double magnitude = std::min(std::fabs(filtered_diff_), double{0x7FFFFFFF});
    std::uint32_t reg = static_cast<std::uint32_t>(std::llround(magnitude));
    if (filtered_diff_ < 0) {
        reg |= 0x80000000u; // local copy smaller than the received time
    }
    write32(REG_DC_SYSTEM_TIME_DIFF, reg);

    const long double now_local = local_time(epu_time_);
    if (have_diff_) {
        const double interval = static_cast<double>(now_local - last_diff_local_);
        if (interval > 0) {
            dc_advance(epu_time_);
            const double error_rate = diff / interval;
            const double integral = clock_integral_ - DC_GAIN_I * error_rate;
            if (std::fabs(integral) <= DC_MAX_CORRECTION) {
                clock_integral_ = integral;
            }
            clock_correction_ = std::clamp(clock_integral_ - DC_GAIN_P * error_rate,
                                           -DC_MAX_CORRECTION, DC_MAX_CORRECTION);
            const double speed = std::clamp(clock_correction_ * 1e6, -32767.0, 32767.0);
            write16(REG_DC_SPEED_COUNTER_DIFF,
                    static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(speed))));
        }
    }
    have_diff_ = true;
    last_diff_local_ = now_local;
}

// ---- SII EEPROM -------------------------------------------------------------------------------

void Esc::eeprom_load(bool reload)
{
    std::uint16_t control = read16(REG_EEPROM_CONTROL);
    const bool valid = eeprom_.size() >= 16 && sii_crc8(eeprom_.data(), 14) == eeprom_[14];
    if (valid) {
        control = static_cast<std::uint16_t>(control & ~0x1800);
        write16(REG_STATION_ALIAS, base::load_u16(eeprom_.data() + 8));
        write16(REG_PDI_CONTROL, base::load_u16(eeprom_.data()));
    } else {
        control |= 0x1800; // checksum error, device information not loaded
    }
    write16(REG_EEPROM_CONTROL, control);
    if (reload) {
        update_dl_status();
    }
}

void Esc::eeprom_command_written(std::uint16_t value)
{
    std::uint16_t control = read16(REG_EEPROM_CONTROL);
    const std::uint8_t command = static_cast<std::uint8_t>((value >> 8) & 0x07);
    if (command == 0) {
        control = static_cast<std::uint16_t>(control & ~0x6000); // idle clears the errors
    } else if (command == 1 || command == 2 || command == 4) {
        control = static_cast<std::uint16_t>((control & ~0x6700) | 0x8000 | (command << 8));
        eeprom_busy_ = true;
        eeprom_command_ = command;
        eeprom_write_enable_ = (value & 0x0001) != 0;
        eeprom_frames_left_ = desc_.esc.eeprom_busy_frames;
        eeprom_polls_left_ = 0;
        for (const auto& fault : faults_) {
            if (const auto* busy = std::get_if<FaultEepromBusy>(&fault)) {
                eeprom_polls_left_ += busy->polls;
            }
        }
        eeprom_started_in_frame_ = true;
    } else {
        control |= 0x2000; // unknown command
    }
    write16(REG_EEPROM_CONTROL, control);
}

void Esc::eeprom_finish()
{
    std::uint16_t control = read16(REG_EEPROM_CONTROL);
    const std::size_t words = eeprom_.size() / 2;
    const std::uint32_t word = read32(REG_EEPROM_ADDRESS);
    switch (eeprom_command_) {
    case 1:
        if (word >= words) {
            control |= 0x2000;
        } else {
            const std::size_t count = desc_.esc.eeprom_read_8_bytes ? 8 : 4;
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t at = std::size_t{word} * 2 + i;
                mem_[REG_EEPROM_DATA + i] = at < eeprom_.size() ? eeprom_[at] : 0xFF;
            }
        }
        break;
    case 2:
        if (!eeprom_write_enable_) {
            control |= 0x4000;
        } else if (word >= words) {
            control |= 0x2000;
        } else {
            eeprom_[std::size_t{word} * 2] = mem_[REG_EEPROM_DATA];
            eeprom_[std::size_t{word} * 2 + 1] = mem_[REG_EEPROM_DATA + 1];
        }
        break;
    default:
        write16(REG_EEPROM_CONTROL, control);
        eeprom_load(true);
        control = read16(REG_EEPROM_CONTROL);
        break;
    }
    control = static_cast<std::uint16_t>(control & ~(0x8000 | 0x0700 | 0x0001));
    write16(REG_EEPROM_CONTROL, control);
    eeprom_busy_ = false;
    eeprom_command_ = 0;
}

// ---- AL state machine -------------------------------------------------------------------------

void Esc::al_set_status(std::uint8_t status, std::uint16_t code)
{
    if (mem_[REG_AL_STATUS] != status || read16(REG_AL_STATUS_CODE) != code) {
        al_event_ = true;
    }
    mem_[REG_AL_STATUS] = status;
    write16(REG_AL_STATUS_CODE, code);
}

void Esc::al_error(std::uint16_t code)
{
    al_set_status(static_cast<std::uint8_t>(static_cast<std::uint8_t>(state_) | 0x10), code);
}

void Esc::al_request(std::uint8_t control)
{
    if ((read16(REG_EEPROM_CONTROL) & 0x1000) != 0) {
        return; // without its configuration the PDI and the application do not run
    }
    const std::uint8_t requested = control & 0x0F;
    const bool acknowledge = (control & 0x10) != 0;
    const bool id_request = (control & 0x20) != 0;
    transition_pending_ = false;
    if ((mem_[REG_AL_STATUS] & 0x10) != 0) {
        if (acknowledge) {
            al_set_status(static_cast<std::uint8_t>(state_), AL_CODE_NONE);
        } else if (requested >= static_cast<std::uint8_t>(state_)) {
            return; // an error waits for its acknowledge; only a lower state is taken
        }
    }
    if (!state_known(requested)) {
        al_error(AL_CODE_UNKNOWN_STATE);
        return;
    }
    const auto to = static_cast<AlState>(requested);
    if (to == state_) {
        al_commit(to, id_request);
        return;
    }
    if (!transition_valid(state_, to)) {
        al_error(AL_CODE_INVALID_STATE_CHANGE);
        return;
    }
    for (const auto& fault : faults_) {
        if (const auto* refuse = std::get_if<FaultRefuseTransition>(&fault)) {
            if ((refuse->from == AlState::None || refuse->from == state_) &&
                (refuse->to == AlState::None || refuse->to == to)) {
                al_error(refuse->al_status_code);
                return;
            }
        }
    }
    std::uint16_t code = AL_CODE_NONE;
    if (state_ == AlState::Init && to == AlState::PreOp && !al_mailbox_valid(false)) {
        code = AL_CODE_INVALID_MAILBOX;
    } else if (state_ == AlState::Init && to == AlState::Bootstrap) {
        if ((desc_.mailbox.protocols & MBX_FOE) == 0 || desc_.mailbox.bootstrap_rx_size == 0) {
            code = AL_CODE_BOOTSTRAP_NOT_SUPPORTED;
        } else if (!al_mailbox_valid(true)) {
            code = AL_CODE_INVALID_MAILBOX_BOOT;
        }
    } else if (state_ == AlState::PreOp && to == AlState::SafeOp) {
        code = al_process_data_check();
    }
    if (code != AL_CODE_NONE) {
        al_error(code);
        return;
    }
    for (const auto& fault : faults_) {
        if (const auto* delay = std::get_if<FaultDelayStateChange>(&fault)) {
            if (delay->frames > 0 && (delay->to == AlState::None || delay->to == to)) {
                transition_pending_ = true;
                pending_to_ = to;
                pending_id_ = id_request;
                pending_frames_ = delay->frames;
                return;
            }
        }
    }
    al_commit(to, id_request);
}

void Esc::al_commit(AlState to, bool id_request)
{
    const AlState from = state_;
    state_ = to;
    if (to == AlState::Init) {
        replies_.clear();
        last_sent_.clear();
        master_counter_ = 0;
        slave_counter_ = 0;
    }
    if (from == AlState::Op && to != AlState::Op) {
        outputs_valid_ = false;
        const std::vector<std::uint8_t> safe(outputs_.size(), 0);
        application_->on_outputs(safe);
    }
    if (to == AlState::Op && from != AlState::Op) {
        watchdog_trigger_ = std::max(watchdog_trigger_, now_);
    }
    if ((to == AlState::SafeOp || to == AlState::Op) && from != AlState::SafeOp &&
        from != AlState::Op) {
        inputs_due_ = true; // the first input buffer is there when SAFE-OP is reached
    }
    const std::uint8_t status =
        static_cast<std::uint8_t>(static_cast<std::uint8_t>(to) | (id_request ? 0x20 : 0x00));
    const std::uint16_t code =
        id_request ? read16(REG_STATION_ALIAS)
                   : ((mem_[REG_AL_STATUS] & 0x10) != 0 ? read16(REG_AL_STATUS_CODE)
                                                        : std::uint16_t{AL_CODE_NONE});
    const bool keep_error = (mem_[REG_AL_STATUS] & 0x10) != 0 && !id_request;
    al_set_status(static_cast<std::uint8_t>(status | (keep_error ? 0x10 : 0x00)), code);
}

bool Esc::al_mailbox_valid(bool bootstrap) const
{
    if (!desc_.mailbox.present()) {
        return true;
    }
    const auto& m = desc_.mailbox;
    const std::uint16_t rx_offset = bootstrap ? m.bootstrap_rx_offset : m.rx_offset;
    const std::uint16_t rx_size = bootstrap ? m.bootstrap_rx_size : m.rx_size;
    const std::uint16_t tx_offset = bootstrap ? m.bootstrap_tx_offset : m.tx_offset;
    const std::uint16_t tx_size = bootstrap ? m.bootstrap_tx_size : m.tx_size;
    if (desc_.esc.sm_count < 2) {
        return false;
    }
    auto enabled = [&](int sm) { return (mem_[REG_SM + 8u * sm + 6] & 0x01) != 0; };
    const bool sm0 = enabled(0) && sm_start(0) == rx_offset && sm_length(0) == rx_size &&
                     (sm_control(0) & 0x0F) == 0x06;
    const bool sm1 = enabled(1) && sm_start(1) == tx_offset && sm_length(1) == tx_size &&
                     (sm_control(1) & 0x0F) == 0x02;
    const bool apart = std::uint32_t{rx_offset} + rx_size <= tx_offset ||
                       std::uint32_t{tx_offset} + tx_size <= rx_offset;
    return sm0 && sm1 && apart;
}

// The process data SyncManagers must hold what the slave's PDO assignment gives them, and an
// FMMU of the right direction must reach each of them.
std::uint16_t Esc::al_process_data_check() const
{
    auto check = [&](int sm, std::uint16_t expected, bool outputs) {
        if (expected == 0) {
            return true;
        }
        if (sm < 0 || sm >= desc_.esc.sm_count) {
            return false;
        }
        if ((mem_[REG_SM + 8u * sm + 6] & 0x01) == 0 || sm_length(sm) != expected ||
            sm_ecat_writes(sm) != outputs || (sm_control(sm) & 0x0C) == 0x0C) {
            return false;
        }
        const std::uint32_t s0 = sm_start(sm);
        const std::uint32_t s1 = s0 + expected - 1;
        for (int i = 0; i < std::min(16, int{desc_.esc.fmmu_count}); ++i) {
            const auto base = static_cast<std::uint16_t>(REG_FMMU + 16 * i);
            const std::uint16_t length = read16(static_cast<std::uint16_t>(base + 4));
            const std::uint8_t type = mem_[base + 11u];
            if ((mem_[base + 12u] & 0x01) == 0 || length == 0 ||
                (type & (outputs ? 0x02 : 0x01)) == 0) {
                continue;
            }
            const std::uint32_t p0 = read16(static_cast<std::uint16_t>(base + 8));
            if (overlaps(p0, p0 + length - 1, s0, s1)) {
                return true;
            }
        }
        return false;
    };
    if (!check(out_sm_, desc_.process_data.sm2_length, true)) {
        return AL_CODE_INVALID_OUTPUTS;
    }
    if (!check(in_sm_, desc_.process_data.sm3_length, false)) {
        return AL_CODE_INVALID_INPUTS;
    }
    return AL_CODE_NONE;
}

// The process data watchdog runs in the ESC: it expires when no triggering SyncManager write
// arrived within its time; the application then leaves OP for SAFE-OP with 0x001B.
void Esc::watchdog_check()
{
    const std::uint64_t unit_ns = (std::uint64_t{read16(REG_WATCHDOG_DIVIDER)} + 2) * 40;
    const std::uint64_t time_ns = std::uint64_t{read16(REG_WATCHDOG_TIME_PD)} * unit_ns;
    if (time_ns == 0) {
        mem_[REG_WATCHDOG_STATUS_PD] |= 0x01;
        return;
    }
    bool triggering = false;
    for (int n = 0; n < std::min(16, int{desc_.esc.sm_count}); ++n) {
        if (sm_active(n) && (sm_control(n) & 0x40) != 0) {
            triggering = true;
        }
    }
    const bool expired = !watchdog_triggered_ || now_ - watchdog_trigger_ > time_ns;
    if (expired && (mem_[REG_WATCHDOG_STATUS_PD] & 0x01) != 0) {
        if (mem_[REG_WATCHDOG_COUNTER_PD] != 0xFF) {
            ++mem_[REG_WATCHDOG_COUNTER_PD];
        }
    }
    mem_[REG_WATCHDOG_STATUS_PD] = expired ? 0x00 : 0x01;
    if (state_ == AlState::Op && triggering && now_ - watchdog_trigger_ > time_ns) {
        state_ = AlState::SafeOp;
        al_error(AL_CODE_WATCHDOG);
        outputs_valid_ = false;
        const std::vector<std::uint8_t> safe(outputs_.size(), 0);
        application_->on_outputs(safe);
    }
}

// ---- mailbox ----------------------------------------------------------------------------------

void Esc::queue_reply(std::vector<std::uint8_t> packet)
{
    std::uint64_t delay = 0;
    for (const auto& fault : faults_) {
        if (const auto* late = std::get_if<FaultMailboxDelay>(&fault)) {
            if (late->never) {
                return;
            }
            delay += late->frames;
        }
    }
    slave_counter_ = static_cast<std::uint8_t>(slave_counter_ % 7 + 1);
    packet[5] = static_cast<std::uint8_t>((packet[5] & 0x8F) | (slave_counter_ << 4));
    replies_.push_back(MailboxPacket{std::move(packet), frame_count_ + delay});
}

void Esc::mailbox_receive()
{
    const std::uint16_t start = sm_start(0);
    const std::uint16_t size = sm_length(0);
    std::vector<std::uint8_t> packet(mem_.begin() + start, mem_.begin() + start + size);
    auto& sm = sms_[0];
    sm.full = false;
    sm.irq_write = false;
    sm.irq_read = true;
    sm_update_status(0);

    Context context(*this);
    if (size < MAILBOX_HEADER_SIZE) {
        context.send_error(MBX_ERR_SIZE_TOO_SHORT);
        return;
    }
    MailboxHeader header;
    header.length = base::load_u16(packet.data());
    header.address = base::load_u16(packet.data() + 2);
    header.channel = packet[4] & 0x3F;
    header.priority = static_cast<std::uint8_t>(packet[4] >> 6);
    header.type = packet[5] & 0x0F;
    header.counter = static_cast<std::uint8_t>((packet[5] >> 4) & 0x07);
    if (header.length > size - MAILBOX_HEADER_SIZE) {
        context.send_error(MBX_ERR_INVALID_SIZE);
        return;
    }
    // A request written again after a lost working counter carries the same counter.
    if (header.counter != 0 && header.counter == master_counter_) {
        return;
    }
    master_counter_ = header.counter;
    const auto it = servers_.find(header.type);
    const bool served = it != servers_.end() && it->second &&
                        (state_ != AlState::Bootstrap || header.type == MAILBOX_TYPE_FOE);
    if (!served) {
        context.send_error(MBX_ERR_UNSUPPORTED_PROTOCOL);
        return;
    }
    it->second->on_request(
        context, header,
        std::span<const std::uint8_t>(packet.data() + MAILBOX_HEADER_SIZE, header.length));
}

void Esc::mailbox_send_pending()
{
    if (!sm_active(1) || sms_[1].full || replies_.empty() ||
        replies_.front().ready_frame > frame_count_) {
        return;
    }
    const std::uint16_t start = sm_start(1);
    const std::uint16_t size = sm_length(1);
    auto packet = std::move(replies_.front().bytes);
    replies_.pop_front();
    if (packet.size() > size) {
        return; // larger than the read mailbox: the application cannot send it
    }
    std::fill_n(mem_.begin() + start, size, 0);
    std::copy(packet.begin(), packet.end(), mem_.begin() + start);
    auto& sm = sms_[1];
    sm.full = true;
    sm.irq_write = true;
    sm.irq_read = false;
    sm_update_status(1);
    last_sent_ = std::move(packet);
}

// Repeat request (SM1 activate bit 1) toggled by the master: the last packet goes back into the
// read mailbox unless it is still there, then the acknowledge (PDI control bit 1) follows.
void Esc::mailbox_repeat()
{
    const auto activate = static_cast<std::size_t>(REG_SM + 8 + 6);
    const bool request = (mem_[activate] & 0x02) != 0;
    const bool acknowledge = (mem_[activate + 1] & 0x02) != 0;
    if (request == acknowledge) {
        return;
    }
    if (sm_active(1) && !sms_[1].full && !last_sent_.empty()) {
        const std::uint16_t start = sm_start(1);
        const std::uint16_t size = sm_length(1);
        std::fill_n(mem_.begin() + start, size, 0);
        std::copy_n(last_sent_.begin(), std::min<std::size_t>(last_sent_.size(), size),
                    mem_.begin() + start);
        auto& sm = sms_[1];
        sm.full = true;
        sm.irq_write = true;
        sm.irq_read = false;
        sm_update_status(1);
    }
    mem_[activate + 1] =
        static_cast<std::uint8_t>((mem_[activate + 1] & ~0x02) | (request ? 0x02 : 0x00));
}

void Esc::set_mailbox_server(std::uint8_t type, std::unique_ptr<MailboxServer> server)
{
    if (server) {
        servers_[type] = std::move(server);
    } else {
        servers_.erase(type);
    }
}

// ---- process data -----------------------------------------------------------------------------

void Esc::set_application(std::unique_ptr<SlaveApplication> application)
{
    application_ = application ? std::move(application) : std::make_unique<PlainDevice>();
}

void Esc::process_data_outputs(int sm)
{
    const std::uint16_t start = sm_start(sm);
    outputs_.assign(mem_.begin() + start, mem_.begin() + start + sm_length(sm));
    if (state_ == AlState::Op) {
        outputs_valid_ = true;
        application_->on_outputs(outputs_);
    }
}

void Esc::process_data_inputs()
{
    if (state_ != AlState::SafeOp && state_ != AlState::Op) {
        return;
    }
    if (in_sm_ < 0 || in_sm_ >= desc_.esc.sm_count || !sm_active(in_sm_) ||
        sm_ecat_writes(in_sm_) || sm_mailbox(in_sm_)) {
        return;
    }
    // The application produces new inputs with every process data exchange: when the master
    // read the inputs or wrote the outputs.
    auto& sm = sms_[static_cast<std::size_t>(in_sm_)];
    const bool outputs_arrived =
        out_sm_ >= 0 && out_sm_ < 16 && sms_[static_cast<std::size_t>(out_sm_)].completed_in_frame;
    if (!inputs_due_ && !sm.completed_in_frame && !outputs_arrived) {
        return;
    }
    inputs_due_ = false;
    const std::uint16_t start = sm_start(in_sm_);
    application_->fill_inputs(std::span<std::uint8_t>(mem_.data() + start, sm_length(in_sm_)));
    sm.last_buffer = static_cast<std::uint8_t>(sm.last_buffer >= 2 ? 0 : sm.last_buffer + 1);
    sm.irq_write = true;
    sm.irq_read = false;
    sm_update_status(in_sm_);
}

} // namespace tarn::sim
