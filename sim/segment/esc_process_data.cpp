// The ESC's process data: logical datagrams through the FMMUs, the exchange with the slave
// application through the process data SyncManagers, and the application whose inputs the
// description wires to sources.
#include "base/ethercat_wire.h"
#include "sim/segment/esc.h"

#include <algorithm>

namespace tarn::sim {

using enum base::Command;

namespace {

// Bits count from bit 0 of byte 0 upwards, so bit 11 is bit 3 of byte 1. A bit past the end reads
// false, which makes an empty span read as all zeros.
bool bit_of(std::span<const std::uint8_t> bytes, std::uint64_t bit)
{
    return bit / 8 < bytes.size() && ((bytes[bit / 8] >> (bit % 8)) & 1) != 0;
}

// Uses the numbering of bit_of. It clears as well as sets, and the other seven bits of the byte
// keep their values.
void set_bit(std::span<std::uint8_t> bytes, std::uint64_t bit, bool value)
{
    if (bit / 8 >= bytes.size()) {
        return; // the master mapped fewer inputs than the description wires
    }
    const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
    bytes[bit / 8] =
        static_cast<std::uint8_t>(value ? bytes[bit / 8] | mask : bytes[bit / 8] & ~mask);
}

// Inputs made of the described sources, as an I/O terminal's input channels wired to other
// terminals' outputs, to a pulse counter or to fixed levels; unwired bits read 0.
class SourcedInputs final : public SlaveApplication {
public:
    // counts_ takes its size from sources_ after the move, which relies on sources_ being declared
    // first, since members are initialised in declaration order.
    SourcedInputs(std::vector<InputSource> sources, OutputsOf outputs_of)
        : sources_(std::move(sources)), outputs_of_(std::move(outputs_of)),
          counts_(sources_.size(), 0)
    {
    }
    // The slave's own outputs play no part; a wire fetches its source's bytes through outputs_of_
    // when the inputs are filled.
    void on_outputs(std::span<const std::uint8_t>) override {}
    // Each call is one new input buffer and moves every counter on by one step, so counters follow
    // the number of exchanges and not the time.
    void fill_inputs(std::span<std::uint8_t> inputs) override
    {
        // The span is the ESC memory itself and still holds the last buffer, so it is cleared
        // before the sources are laid over it. Where two sources overlap, the later one wins.
        std::fill(inputs.begin(), inputs.end(), 0);
        for (std::size_t i = 0; i < sources_.size(); ++i) {
            const InputSource& source = sources_[i];
            std::uint64_t value = source.value;
            std::span<const std::uint8_t> wired;
            if (source.kind == InputSourceKind::Counter) {
                // The step is added before the value is shown: a step of 3 gives 3, 6, 9. Only the
                // low source.bits bits go out, so an 8-bit counter goes from 255 to 2.
                counts_[i] += source.value;
                value = counts_[i];
            } else if (source.kind == InputSourceKind::Wire) {
                wired = outputs_of_(source.from_slave);
            }
            for (std::uint32_t b = 0; b < source.bits; ++b) {
                // The sums are made in 64 bits, so a large bit offset cannot wrap round to a low
                // one; bits beyond the wired span read 0.
                const bool level = source.kind == InputSourceKind::Wire
                                       ? bit_of(wired, std::uint64_t{source.from_bit} + b)
                                       : ((value >> b) & 1) != 0;
                set_bit(inputs, std::uint64_t{source.bit} + b, level);
            }
        }
    }

private:
    std::vector<InputSource> sources_;
    OutputsOf outputs_of_;
    // One entry for each source, whatever its kind, so that the same index serves both vectors.
    std::vector<std::uint64_t> counts_;
};

} // namespace

// The sources are copied, so the caller's vector may go. outputs_of is called on later fills, so
// whatever it refers to must outlive the application.
std::unique_ptr<SlaveApplication> make_sourced_inputs(const std::vector<InputSource>& sources,
                                                      OutputsOf outputs_of)
{
    return std::make_unique<SourcedInputs>(sources, std::move(outputs_of));
}

// ---- logical addressing -----------------------------------------------------------------------

bool Esc::fmmu_usable(int fmmu) const
{
    // Each FMMU has 16 bytes of registers: FMMU 2 starts at REG_FMMU + 32.
    const auto base = static_cast<std::uint16_t>(REG_FMMU + 16 * fmmu);
    const std::uint16_t length = read16(static_cast<std::uint16_t>(base + 4));
    // Length 0 has to be turned away here, because the last bit below is computed from length - 1.
    if ((mem_[base + 12u] & 0x01) == 0 || length == 0) {
        return false;
    }
    const std::uint64_t log_first = std::uint64_t{read32(base)} * 8 + (mem_[base + 6u] & 7);
    // The last bit is inclusive. Start 0x100, length 2, bits 0 to 7 give 2048 to 2063, which is 16
    // bits.
    const std::uint64_t log_last =
        (std::uint64_t{read32(base)} + length - 1) * 8 + (mem_[base + 7u] & 7);
    // Happens with length 1 and a stop bit below the start bit.
    if (log_first > log_last) {
        return false;
    }
    const std::uint64_t phys_first =
        std::uint64_t{read16(static_cast<std::uint16_t>(base + 8))} * 8 + (mem_[base + 10u] & 7);
    // A window whose last byte lies outside the memory is refused as a whole and not clipped to
    // the part that fits.
    return (phys_first + (log_last - log_first)) / 8 < ESC_MEMORY_SIZE;
}

// Changes data in place for reads and returns what this slave adds to the working counter: 1 for a
// read, 1 for a write by LWR, 2 for a write by LRW, however many FMMUs matched.
std::uint16_t Esc::logical(std::uint8_t command, std::uint32_t address, std::uint8_t* data,
                           std::size_t length)
{
    // With length 0, dg_last would lie before dg_first.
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
    // The work buffers are members, so their storage carries over from one datagram to the next;
    // assign resets the contents on each use.
    auto& buffer = logical_buffer_;
    auto& ok = logical_ok_;
    auto& mask = logical_mask_;

    for (int i = 0; i < std::min(16, int{desc_.esc.fmmu_count}); ++i) {
        const auto base = static_cast<std::uint16_t>(REG_FMMU + 16 * i);
        if (!fmmu_usable(i)) {
            continue;
        }
        // Bit 0 lets the master read and bit 1 lets it write, so type 3 serves both halves of an
        // LRW.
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
        // The overlap in logical bits, both ends included. An FMMU over bits 2048 to 2063 and a
        // datagram of 4 bytes at 0x101 (2056 to 2087) share 2056 to 2063.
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
        // Counts the physical bytes touched, also partly: four bits from physical bit 6 reach bit
        // 9 and touch 2 bytes.
        const std::size_t p_count = static_cast<std::size_t>(p_to / 8 - p_from / 8 + 1);
        // Whole bytes on both sides can be copied at once; anything else goes bit by bit.
        const bool aligned = from % 8 == 0 && p_from % 8 == 0 && (to + 1) % 8 == 0;
        // Taken once, before the first matching FMMU can change data. Copying again for a later
        // FMMU would pick up bits that were already read.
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
                    // A byte that was not released for reading leaves the datagram's bits as they
                    // arrived.
                    if (ok[pi] == 0) {
                        continue;
                    }
                    const std::size_t di = static_cast<std::size_t>((b - dg_first) / 8);
                    if (aligned) {
                        data[di] = buffer[pi];
                        // With the loop's own increment this steps a whole byte.
                        b += 7;
                        continue;
                    }
                    const auto bit = static_cast<std::uint8_t>(1u << ((b - dg_first) % 8));
                    if (((buffer[pi] >> (p % 8)) & 1) != 0) {
                        data[di] = static_cast<std::uint8_t>(data[di] | bit);
                    } else {
                        // Zeros are written too, so a mapped bit never keeps what the datagram
                        // brought, while unmapped bits pass through.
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
                // The mask marks the bits this FMMU carries. A 0 bit is marked as well, with its
                // buffer bit left 0, so it is told apart from a bit that is not mapped.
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
        // An LRW that both reads and writes here therefore adds 3.
        wkc = static_cast<std::uint16_t>(wkc + (command == LRW ? 2 : 1));
    }
    return wkc;
}

// ---- process data -----------------------------------------------------------------------------

void Esc::process_data_outputs(int sm)
{
    // The window is not checked here, so it must lie within mem_. The copy is made in every state,
    // but only in OP do the outputs become valid and reach the application.
    const std::uint16_t start = sm_start(sm);
    outputs_.assign(mem_.begin() + start, mem_.begin() + start + sm_length(sm));
    if (state_ == AlState::Op) {
        outputs_valid_ = true;
        deliver_outputs(outputs_);
    }
}

// pins_ is updated before the application is called. The span must not point into pins_, since a
// vector cannot be assigned from its own elements.
void Esc::deliver_outputs(std::span<const std::uint8_t> outputs)
{
    pins_.assign(outputs.begin(), outputs.end());
    application_->on_outputs(outputs);
}

void Esc::process_data_inputs()
{
    if (state_ != AlState::SafeOp && state_ != AlState::Op) {
        return;
    }
    // The input SyncManager must be active, read by the master and not a mailbox; otherwise the
    // memory is left alone.
    if (in_sm_ < 0 || in_sm_ >= desc_.esc.sm_count || !sm_active(in_sm_) ||
        sm_ecat_writes(in_sm_) || sm_mailbox(in_sm_)) {
        return;
    }
    // The application produces new inputs with every process data exchange: when the master
    // read the inputs or wrote the outputs.
    auto& sm = sms_[static_cast<std::size_t>(in_sm_)];
    const bool outputs_arrived =
        out_sm_ >= 0 && out_sm_ < 16 && sms_[static_cast<std::size_t>(out_sm_)].completed_in_frame;
    // inputs_due_ asks for one buffer without an exchange and is used up by the fill below.
    if (!inputs_due_ && !sm.completed_in_frame && !outputs_arrived) {
        return;
    }
    inputs_due_ = false;
    const std::uint16_t start = sm_start(in_sm_);
    application_->fill_inputs(std::span<std::uint8_t>(mem_.data() + start, sm_length(in_sm_)));
    // The buffer number runs 0, 1, 2 and back to 0.
    sm.last_buffer = static_cast<std::uint8_t>(sm.last_buffer >= 2 ? 0 : sm.last_buffer + 1);
    sm.irq_write = true;
    sm.irq_read = false;
    // Called last, once the buffer number and both interrupt flags stand for the new buffer.
    sm_update_status(in_sm_);
}

} // namespace tarn::sim
