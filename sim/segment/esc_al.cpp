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
        if (!sm_active(sm) || sm_length(sm) != expected || sm_ecat_writes(sm) != outputs ||
            (sm_control(sm) & 0x0C) == 0x0C) {
            return false;
        }
        const std::uint32_t s0 = sm_start(sm);
        const std::uint32_t s1 = s0 + expected - 1;
        for (int i = 0; i < std::min(16, int{desc_.esc.fmmu_count}); ++i) {
            const auto base = static_cast<std::uint16_t>(REG_FMMU + 16 * i);
            const std::uint16_t length = read16(static_cast<std::uint16_t>(base + 4));
            const std::uint8_t type = mem_[base + 11u];
            if (!fmmu_usable(i) || (type & (outputs ? 0x02 : 0x01)) == 0) {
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
            application_->on_outputs(safe);
        }
        return;
    }
    if (state_ == AlState::Op && triggering && now_ - watchdog_trigger_ > time_ns) {
        state_ = AlState::SafeOp;
        al_error(AL_CODE_WATCHDOG);
        outputs_valid_ = false;
        const std::vector<std::uint8_t> safe(outputs_.size(), 0);
        application_->on_outputs(safe);
    }
}

} // namespace tarn::sim
