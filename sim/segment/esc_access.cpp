// The ESC's EtherCAT side of its address space: the SyncManager registers, physical reads and
// writes with what they do to SyncManagers and events, and the side effects of register writes.
#include "base/byteorder.h"
#include "sim/segment/esc.h"
#include "sim/segment/esc_internal.h"

#include <algorithm>
#include <variant>

namespace tarn::sim {

// ---- SyncManagers -----------------------------------------------------------------------------

std::uint16_t Esc::sm_start(int sm) const
{
    // Each SyncManager owns eight register bytes: start in bytes 0-1, length in 2-3, control in 4,
    // status in 5, activation in 6 and the PDI's own control in 7. SyncManager 2 therefore begins
    // at REG_SM + 16.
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
bool Esc::sm_fits(int sm) const
{
    // The sum is one past the last byte, so a window that ends exactly at the end of the memory
    // fits. A length of zero passes here; sm_active turns it down.
    return sm_start(sm) >= PROCESS_RAM &&
           std::uint32_t{sm_start(sm)} + sm_length(sm) <= ESC_MEMORY_SIZE;
}

// Enabled by the master, not deactivated by the PDI, and with a window that can be used. The
// nonzero length matters to for_each_sm_in, whose inclusive end is start + length - 1 and would
// fall below the start for an empty window.
bool Esc::sm_active(int sm) const
{
    const auto base = static_cast<std::size_t>(REG_SM + 8 * sm);
    return (mem_[base + 6] & 0x01) != 0 && (mem_[base + 7] & 0x01) == 0 && sm_length(sm) != 0 &&
           sm_fits(sm);
}

void Esc::sm_reset(int sm)
{
    // Drops the full flag, both interrupt flags and the buffer number, but leaves the
    // configuration registers alone. The status byte is derived from this state and has to be
    // rebuilt afterwards.
    sms_[static_cast<std::size_t>(sm)] = SyncManager{};
    sm_update_status(sm);
}

// Builds the status register anew from sms_, so every change of a SyncManager's flags has to be
// followed by a call or the master reads a stale byte.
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
        // The buffer number goes into bits 4-5: last_buffer 2 with only irq_write set gives 0x21.
        // The full bit is left out, as it has a meaning for mailboxes only.
        status = static_cast<std::uint8_t>(status | (s.last_buffer << 4));
    }
    mem_[static_cast<std::size_t>(REG_SM + 8 * sm + 5)] = status;
}

// ---- EtherCAT access --------------------------------------------------------------------------

bool Esc::ignores(bool reads, bool writes, std::uint16_t address, std::size_t length) const
{
    if (length == 0) {
        return false;
    }
    const std::uint32_t first = address;
    const std::uint32_t last = first + static_cast<std::uint32_t>(length) - 1;
    for (const auto& fault : faults_) {
        // The fault holds from `frame` up to but not including `until`, and an `until` of 0 means
        // it never ends. With frame 5 and until 8, frames 5, 6 and 7 are ignored.
        const auto* ignore = std::get_if<FaultIgnoreRegister>(&fault);
        if (ignore == nullptr || frame_count_ < ignore->frame ||
            (ignore->until != 0 && frame_count_ >= ignore->until)) {
            continue;
        }
        // An access that both reads and writes matches a fault of either kind.
        const bool kind = ignore->access == AccessKind::Any ||
                          (ignore->access == AccessKind::Read && reads) ||
                          (ignore->access == AccessKind::Write && writes);
        if (kind && overlaps(first, last, ignore->address, ignore->address + ignore->length - 1)) {
            return true;
        }
    }
    return false;
}

// Calls visit(n, s0, s1) in ascending order for each active SyncManager whose window shares a byte
// with first..last; both ends are inclusive. At most 16 are visited, which ecat_write relies on
// for the size of its list of completed ones.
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

// Marks the part of first..last inside the window as not answered. scratch_ok_ must already be
// sized for the access and is indexed from `first`: an access 0x1000-0x1009 against a window
// 0x1004-0x1020 clears entries 4 to 9.
void Esc::refuse_bytes(std::uint32_t first, std::uint32_t last, std::uint32_t s0, std::uint32_t s1)
{
    for (std::uint32_t a = std::max(first, s0); a <= std::min(last, s1); ++a) {
        scratch_ok_[a - first] = 0;
    }
}

// Settles which bytes are answered, applies the side effects, then copies the answered bytes.
// Refused bytes leave `out` untouched; `ok`, when given, receives one flag per byte. The result is
// true when at least one byte was answered.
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
        // One poll is used up per read of the control register, but only once the frame delay has
        // run out and never in the frame that started the command.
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
            // An empty mailbox refuses its bytes and changes no flag, so a poll that lies wholly
            // inside it returns false.
            if (sm_mailbox(n) && !sm.full) {
                refuse_bytes(first, end, s0, s1);
                return;
            }
            // Reading the first byte acknowledges the write event, reading the last one completes
            // the buffer. A mailbox read in two halves therefore stays full after the first half
            // and is emptied by the second.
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
    // This comes after the copy, so the master gets the status as it was before its read
    // acknowledged it.
    if (desc_.esc.dc_supported && overlaps(first, end, REG_DC_SYNC0_STATUS, REG_DC_SYNC1_STATUS)) {
        sync_status_read(first, end); // read, acknowledged
    }
    if (events) {
        update_event_request();
    }
    return any;
}

// Splits the access at PROCESS_RAM: registers are merged first and their side effects run
// afterwards, then the RAM part goes through the SyncManagers. Bytes past the address space are
// cut off. A null `mask` writes all bits.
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
            // Only bits that are both writable and selected by the access change. With m = 0x3C,
            // 0xF0 in memory and 0x0F incoming, the result is 0xC0 | 0x0C = 0xCC.
            const std::uint8_t m = static_cast<std::uint8_t>(write_mask_[a] & byte_mask(a));
            mem_[a] = static_cast<std::uint8_t>((mem_[a] & ~m) | (in[a - first] & m));
        }
        any = true; // registers answer every access, read-only ones ignore the data
        after_register_write(static_cast<std::uint16_t>(first),
                             static_cast<std::uint16_t>(reg_last), before, in, mask);
    }
    if (last >= PROCESS_RAM) {
        const std::uint32_t ram_first = std::max<std::uint32_t>(first, PROCESS_RAM);
        // From here scratch_ok_ is indexed from ram_first, while `in` and the mask still count
        // from `first`; the two differ when the access starts in the registers.
        scratch_ok_.assign(last - ram_first + 1, 1);
        std::array<int, 16> completed{};
        std::size_t completed_count = 0;
        for_each_sm_in(ram_first, last, [&](int n, std::uint32_t s0, std::uint32_t s1) {
            auto& sm = sms_[static_cast<std::size_t>(n)];
            // A window the master does not write, or a mailbox not yet emptied, refuses its share
            // of the access. Bytes outside that window are still written.
            const bool blocked = !sm_ecat_writes(n) || (sm_mailbox(n) && sm.full);
            if (blocked) {
                refuse_bytes(ram_first, last, s0, s1);
                return;
            }
            if (ram_first <= s0) {
                sm.irq_read = false;
            }
            // Completion is only noted here, because the data is not in memory yet;
            // process_data_outputs must run after the copy below.
            if (last >= s1) {
                completed[completed_count++] = n;
            }
        });
        for (std::uint32_t a = ram_first; a <= last; ++a) {
            if (scratch_ok_[a - ram_first] == 0) {
                continue;
            }
            any = true;
            // Bytes at or above ram_end_ count as answered, but their data is dropped.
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
                // The buffer number runs 0, 1, 2 and back to 0.
                sm.last_buffer =
                    static_cast<std::uint8_t>(sm.last_buffer >= 2 ? 0 : sm.last_buffer + 1);
                if (n == out_sm_) {
                    process_data_outputs(n);
                }
            }
            // Control bit 6 makes this SyncManager trigger the watchdog. watchdog_check measures
            // from this time and treats the watchdog as expired until the first trigger has been
            // seen.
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

// Runs when the new bytes are already in mem_, so a write that must not take effect is undone from
// `before`. That array is filled for first..last only; nothing outside may be read from it and
// used.
void Esc::after_register_write(std::uint16_t first, std::uint16_t last,
                               const std::array<std::uint8_t, 0x1000>& before,
                               const std::uint8_t* in, const std::uint8_t* mask)
{
    // `in` and `mask` hold the bytes of the access, which starts at `first`.
    auto written = [&](std::uint32_t a) {
        // The register write mask plays no part here: a write to a read-only byte still counts as
        // written, which is how the error counters can be cleared.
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
                // Each port has two bits: a loop byte of 0x04 holds 01 for port 1 and reopens that
                // port.
                if (((mem_[REG_DL_CONTROL_LOOP] >> (2 * p)) & 0x03) == 0x01) {
                    auto_closed_[p] = false; // writing auto close again reopens the port
                }
            }
        }
        update_dl_status();
    }
    // Only noted here; the state change itself is not carried out within the register write.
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

    // SII EEPROM interface: the PDI has it when it took it (0x0501 bit 0) after EtherCAT offered
    // it (0x0500 bit 0); while it has it or a command runs, EtherCAT writes are ignored. A command
    // takes the whole datagram: address and data written beside it count.
    if (touched(REG_EEPROM_CONFIG, REG_EEPROM_CONFIG)) {
        eeprom_config_written();
    }
    if (touched(REG_EEPROM_CONTROL, REG_EEPROM_DATA + 7)) {
        // Only write enable (bit 0) and the command (bits 8-10) are EtherCAT's; the command bits
        // read back the running command.
        const bool pdi_owns = eeprom_pdi_owns();
        const std::uint8_t command_bits = eeprom_busy_ ? eeprom_command_ : 0;
        if (pdi_owns || eeprom_busy_) {
            restore(REG_EEPROM_CONTROL, REG_EEPROM_DATA + 7);
        } else if (written(REG_EEPROM_CONTROL + 1)) {
            // The low byte comes from memory because the access may not include it. Write enable
            // set and an incoming high byte of 0x01 give 0x0101.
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
            // When the access includes the activation byte, its old value decides. A disabled
            // SyncManager can thus be configured and enabled in one datagram, while one that
            // disables it keeps the old start, length and control.
            const bool was_enabled = (base + 6 >= first && base + 6 <= last)
                                         ? (old_activate & 0x01) != 0
                                         : (mem_[base + 6] & 0x01) != 0;
            if (was_enabled) {
                restore(base, base + 4);
            }
            if (written(base + 6)) {
                // A window that does not fit into the memory is not activated: its buffer
                // would be read and written past the end by every exchange.
                if ((mem_[base + 6] & 0x01) != 0 && (old_activate & 0x01) == 0 && !sm_fits(n)) {
                    mem_[base + 6] = static_cast<std::uint8_t>(mem_[base + 6] & ~0x01);
                }
                // Compared after the check above, so an activation that was withdrawn shows no
                // change and resets nothing. Going from 0x01 to 0x03 only toggles the repeat
                // request and keeps the buffer state.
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

    // Everything below is for distributed clocks only; side effects of other registers have to go
    // above this return.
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
        // The upper half counts only on a 64-bit clock and when at least one of its bytes was
        // written; a four-byte write is handled as 32 bits.
        const bool wide =
            desc_.esc.dc_64bit && touched(REG_DC_SYSTEM_TIME + 4, REG_DC_SYSTEM_TIME + 7);
        dc_system_time_written(value, wide ? 64 : 32);
        write64(REG_DC_SYSTEM_TIME, current); // reads keep showing the local copy
    }
    if (touched(REG_DC_SYNC0_START, REG_DC_SYNC0_START + 7)) {
        if (sync_running_) {
            restore(REG_DC_SYNC0_START, REG_DC_SYNC0_START + 7); // it shows the next pulse
        } else {
            // Taken over before the activation below is looked at, so a datagram that covers both
            // starts with the new time.
            sync_start_ = dc_mask(read64(REG_DC_SYNC0_START));
        }
    }
    if (written(REG_DC_ACTIVATION)) {
        const bool was = (before[REG_DC_ACTIVATION] & 0x01) != 0;
        const bool now = (mem_[REG_DC_ACTIVATION] & 0x01) != 0;
        if (now && !was) {
            sync_activate();
        } else if (!now && was) {
            sync_deactivate();
        } else if (now && sync_running_) {
            // Sync stays on but its outputs may have changed: activation bits 1-2 become status
            // bits 0-1, so 0x07 gives 0x03 and 0x03 gives 0x01.
            mem_[REG_DC_ACTIVATION_STATUS] =
                static_cast<std::uint8_t>((mem_[REG_DC_ACTIVATION] >> 1) & 0x03);
        }
    }
    if (touched(REG_DC_SPEED_COUNTER_START, REG_DC_SPEED_COUNTER_START + 1)) {
        // A new bandwidth restarts the filter: difference and speed counter diff are reset.
        write32(REG_DC_SYSTEM_TIME_DIFF, 0);
        write16(REG_DC_SPEED_COUNTER_DIFF, 0);
        // Called while the old correction and integral are still in place; clearing them first
        // would hide them from it.
        dc_advance(epu_time_);
        clock_correction_ = 0;
        clock_integral_ = 0;
        have_diff_ = false;
        filtered_diff_ = 0;
    }
}

} // namespace tarn::sim
