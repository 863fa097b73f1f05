// The ESC's AL state machine with its refusal codes, and the process data watchdog.
#include "sim/segment/esc.h"
#include "sim/segment/esc_internal.h"

#include <algorithm>
#include <variant>

namespace tarn::sim {

namespace {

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

} // namespace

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
    if (device_emulation()) {
        al_emulate(requested);
        return;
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
    if (refused_by_fault(to)) {
        return;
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
    if (!delayed_by_fault(to, id_request)) {
        al_commit(to, id_request);
    }
}

// Without an application the ESC itself follows AL control: none of the application's checks
// and no error to acknowledge; a value that is no state is not followed. The fault script still
// refuses or delays what it names.
void Esc::al_emulate(std::uint8_t requested)
{
    if (!state_known(requested) || static_cast<AlState>(requested) == state_) {
        return;
    }
    const auto to = static_cast<AlState>(requested);
    if (!refused_by_fault(to) && !delayed_by_fault(to, false)) {
        al_commit(to, false);
    }
}

// A scripted refusal of the transition to `to`: the error is set.
bool Esc::refused_by_fault(AlState to)
{
    for (const auto& fault : faults_) {
        if (const auto* refuse = std::get_if<FaultRefuseTransition>(&fault)) {
            if ((refuse->from == AlState::None || refuse->from == state_) &&
                (refuse->to == AlState::None || refuse->to == to)) {
                al_error(refuse->al_status_code);
                return true;
            }
        }
    }
    return false;
}

// A scripted delay of the transition to `to`: it completes that many frames later.
bool Esc::delayed_by_fault(AlState to, bool id_request)
{
    for (const auto& fault : faults_) {
        if (const auto* delay = std::get_if<FaultDelayStateChange>(&fault)) {
            if (delay->frames > 0 && (delay->to == AlState::None || delay->to == to)) {
                transition_pending_ = true;
                pending_to_ = to;
                pending_id_ = id_request;
                pending_frames_ = delay->frames;
                return true;
            }
        }
    }
    return false;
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
        deliver_outputs(safe);
    }
    if (to == AlState::Op && from != AlState::Op) {
        watchdog_trigger_ = std::max(watchdog_trigger_, now_);
    }
    if ((to == AlState::SafeOp || to == AlState::Op) && from != AlState::SafeOp &&
        from != AlState::Op) {
        inputs_due_ = true; // the first input buffer is there when SAFE-OP is reached
    }
    // Explicit device identification: the ID shows in the status code, after the slave's delay,
    // for as long as the master keeps requesting it; a pending error goes first.
    if (!id_request || !desc_.id_request_supported) {
        id_showing_ = false;
        id_delay_left_ = 0;
    } else if (!id_showing_) {
        id_showing_ = true;
        id_delay_left_ = desc_.device_id_delay_frames;
    }
    const bool error = (mem_[REG_AL_STATUS] & 0x10) != 0;
    if (!error && id_showing_ && id_delay_left_ == 0) {
        al_show_id();
        return;
    }
    al_set_status(static_cast<std::uint8_t>(static_cast<std::uint8_t>(to) | (error ? 0x10 : 0x00)),
                  error ? read16(REG_AL_STATUS_CODE) : std::uint16_t{AL_CODE_NONE});
}

void Esc::al_show_id()
{
    const std::uint16_t id = desc_.device_id >= 0 ? static_cast<std::uint16_t>(desc_.device_id)
                                                  : read16(REG_STATION_ALIAS);
    al_set_status(static_cast<std::uint8_t>(static_cast<std::uint8_t>(state_) | 0x20), id);
}

// Errors the application raises by itself (the fault script's AlError): the error indication,
// and a lower state where the script names one. Without an application (device emulation) there
// is nobody to raise them.
void Esc::al_error_faults()
{
    if ((read16(REG_EEPROM_CONTROL) & 0x1000) != 0 || device_emulation()) {
        return;
    }
    for (const auto& fault : faults_) {
        const auto* raise = std::get_if<FaultAlError>(&fault);
        if (raise == nullptr || raise->frame != frame_count_) {
            continue;
        }
        transition_pending_ = false;
        if (raise->to != AlState::None &&
            static_cast<std::uint8_t>(raise->to) < static_cast<std::uint8_t>(state_)) {
            al_commit(raise->to, false);
        }
        id_showing_ = false;
        id_delay_left_ = 0;
        al_error(raise->al_status_code);
    }
}

bool Esc::raise_al_error(std::uint16_t code, AlState to)
{
    if (device_emulation()) {
        return false;
    }
    transition_pending_ = false;
    if (to != AlState::None && static_cast<std::uint8_t>(to) < static_cast<std::uint8_t>(state_)) {
        al_commit(to, false);
    }
    id_showing_ = false;
    id_delay_left_ = 0;
    al_error(code);
    return true;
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

// The process data SyncManagers must hold what the slave's PDO assignment gives them: enabled,
// of that length, in the right direction. FMMUs of the right direction (read for inputs, write
// for outputs; read/write serves both) must reach every byte of them, as a configuration tool
// maps them; how many FMMUs share the work does not matter.
std::uint16_t Esc::al_process_data_check() const
{
    auto check = [&](int sm, std::uint16_t expected, bool outputs) {
        if (expected == 0) {
            return true;
        }
        if (sm < 0 || sm >= desc_.esc.sm_count) {
            return false;
        }
        const std::uint8_t direction = sm_control(sm) & 0x0C; // 01: ECAT writes, 00: ECAT reads
        if (!sm_active(sm) || sm_length(sm) != expected || direction != (outputs ? 0x04 : 0x00)) {
            return false;
        }
        const std::uint32_t s0 = sm_start(sm);
        std::vector<bool> reached(expected, false);
        for (int i = 0; i < std::min(16, int{desc_.esc.fmmu_count}); ++i) {
            const auto base = static_cast<std::uint16_t>(REG_FMMU + 16 * i);
            const std::uint8_t type = mem_[base + 11u];
            if (!fmmu_usable(i) || (type & (outputs ? 0x02 : 0x01)) == 0) {
                continue;
            }
            const std::uint64_t bits =
                (std::uint64_t{read16(static_cast<std::uint16_t>(base + 4))} - 1) * 8 +
                (mem_[base + 7u] & 7) - (mem_[base + 6u] & 7) + 1;
            const std::uint64_t p0 =
                std::uint64_t{read16(static_cast<std::uint16_t>(base + 8))} * 8 +
                (mem_[base + 10u] & 7);
            const std::uint64_t first = p0 / 8;
            const std::uint64_t last = (p0 + bits - 1) / 8;
            for (std::uint64_t a = std::max<std::uint64_t>(first, s0);
                 a <= std::min<std::uint64_t>(last, s0 + expected - 1); ++a) {
                reached[static_cast<std::size_t>(a - s0)] = true;
            }
        }
        return std::all_of(reached.begin(), reached.end(), [](bool b) { return b; });
    };
    // A mailbox server that keeps the PDO assignment (CoE) knows what the master made of it.
    std::uint16_t outputs = desc_.process_data.sm2_length;
    std::uint16_t inputs = desc_.process_data.sm3_length;
    for (const auto& [type, server] : servers_) {
        if (server && server->process_data_lengths(outputs, inputs)) {
            break;
        }
    }
    if (!check(out_sm_, outputs, true)) {
        return AL_CODE_INVALID_OUTPUTS;
    }
    if (!check(in_sm_, inputs, false)) {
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
    if (!expired) {
        emulated_outputs_reset_ = false;
    }
    if (device_emulation()) {
        // The ESC resets its outputs and counts the expiry; there is no application to leave OP.
        if (state_ == AlState::Op && triggering && now_ - watchdog_trigger_ > time_ns &&
            !emulated_outputs_reset_) {
            emulated_outputs_reset_ = true;
            outputs_valid_ = false;
            const std::vector<std::uint8_t> safe(outputs_.size(), 0);
            deliver_outputs(safe);
        }
        return;
    }
    if (state_ == AlState::Op && triggering && now_ - watchdog_trigger_ > time_ns) {
        state_ = AlState::SafeOp;
        al_error(AL_CODE_WATCHDOG);
        outputs_valid_ = false;
        const std::vector<std::uint8_t> safe(outputs_.size(), 0);
        deliver_outputs(safe);
    }
}

} // namespace tarn::sim
