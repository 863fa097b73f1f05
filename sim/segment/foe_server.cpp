/*
 * Serves FoE transfers as a state machine driven by on_request, which takes one packet per call
 * and sends any answer through the context. A read copies a stored file into data_ and sends it
 * piece by piece, the acknowledge of one piece drawing the next. A write gathers pieces in data_
 * and files them under name_ once the last has come. Either way a data packet with less payload
 * than data_room ends the transfer. Both directions share phase_, data_ and number_, so one
 * transfer runs at a time and a newly accepted request replaces the one under way.
 */
#include "sim/segment/foe_server.h"

#include "base/byteorder.h"

#include <algorithm>
#include <variant>

namespace tarn::sim {

namespace {

constexpr std::uint8_t kRead = 1;
constexpr std::uint8_t kWrite = 2;
constexpr std::uint8_t kData = 3;
constexpr std::uint8_t kAck = 4;
constexpr std::uint8_t kError = 5;
constexpr std::uint8_t kBusy = 6;
// Opcode, a byte sent as zero, then at offset 2 a 32-bit value: password, packet number or error
// code, depending on the opcode.
constexpr std::size_t kHeader = 6;
constexpr std::size_t kMailboxHeader = 6;

std::vector<std::uint8_t> packet(std::uint8_t opcode, std::uint32_t value)
{
    std::vector<std::uint8_t> p(kHeader, 0);
    p[0] = opcode;
    base::store_u32(p.data() + 2, value);
    return p;
}

bool firmware(const std::string& name)
{
    // The length test comes first because size() - 4 would wrap for shorter names. The match is
    // case-sensitive.
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".efw") == 0;
}

} // namespace

FoeServer::FoeServer(const SlaveDescription& slave) : password_(slave.foe_password) {}

std::size_t FoeServer::data_room(const MailboxContext& context, bool receive) const
{
    const MailboxDescription& m = context.slave().mailbox;
    const bool boot = context.al_state() == AlState::Bootstrap;
    const std::size_t size = receive ? (boot ? m.bootstrap_rx_size : m.rx_size)
                                     : (boot ? m.bootstrap_tx_size : m.tx_size);
    // Both headers share the mailbox with the payload: 128 bytes leave 116, 64 leave 52. A mailbox
    // too small for them gives 0 instead of wrapping.
    return size > kMailboxHeader + kHeader ? size - kMailboxHeader - kHeader : 0;
}

// Ends the transfer as well as answering: a partly received write is dropped before it reaches
// files_.
void FoeServer::send_error(MailboxContext& context, std::uint32_t code)
{
    std::vector<std::uint8_t> p = packet(kError, code);
    phase_ = Phase::Idle;
    data_.clear();
    context.send(MAILBOX_TYPE_FOE, p);
}

// Leaves the transfer state alone, so the master can send the same packet again and go on.
void FoeServer::send_busy(MailboxContext& context)
{
    std::vector<std::uint8_t> p(kHeader, 0);
    p[0] = kBusy;
    // Done and Entire: how far the slave has come, in per mille.
    base::store_u16(p.data() + 2, 0);
    base::store_u16(p.data() + 4, 1000);
    context.send(MAILBOX_TYPE_FOE, p);
}

void FoeServer::send_ack(MailboxContext& context, std::uint32_t number)
{
    context.send(MAILBOX_TYPE_FOE, packet(kAck, number));
}

void FoeServer::send_data(MailboxContext& context)
{
    const std::size_t room = data_room(context, false);
    // With nothing left this sends an empty packet. A file of 348 bytes at 116 a packet goes out
    // as three full packets and an empty fourth, which marks the end.
    last_size_ = std::min(room, data_.size() - offset_);
    std::vector<std::uint8_t> p = packet(kData, ++number_);
    p.insert(p.end(), data_.begin() + static_cast<std::ptrdiff_t>(offset_),
             data_.begin() + static_cast<std::ptrdiff_t>(offset_ + last_size_));
    context.send(MAILBOX_TYPE_FOE, p);
}

void FoeServer::start_read(MailboxContext& context, const std::string& name)
{
    const auto found = files_.find(name);
    if (found == files_.end()) {
        send_error(context, FOE_ERROR_NOT_FOUND);
        return;
    }
    phase_ = Phase::Reading;
    name_ = name;
    // A copy, since data_ is cleared after the transfer while the stored file has to stay.
    data_ = found->second;
    offset_ = 0;
    number_ = 0;
    send_data(context);
}

void FoeServer::start_write(MailboxContext& context, const std::string& name)
{
    if (firmware(name) && context.al_state() != AlState::Bootstrap) {
        send_error(context, FOE_ERROR_NOT_BOOTSTRAP);
        return;
    }
    phase_ = Phase::Writing;
    name_ = name;
    data_.clear();
    number_ = 0;
    send_ack(context, 0);
}

void FoeServer::on_request(MailboxContext& context, const MailboxHeader&,
                           std::span<const std::uint8_t> data)
{
    if (data.size() < kHeader) {
        context.send_error(0x0006); // too short for the protocol's header
        return;
    }
    // Stands before the counters, so a packet answered busy counts as not taken, and its
    // repetition falls on the same fault position.
    if (busy_left_ != 0) {
        --busy_left_;
        send_busy(context);
        return;
    }
    const std::uint8_t opcode = data[0];
    const std::uint32_t value = base::load_u32(data.data() + 2);
    if (opcode == kRead || opcode == kWrite) {
        transfer_packets_ = 0;
    }
    ++transfer_packets_;
    ++taken_;
    for (const auto& fault : context.faults()) {
        if (const auto* busy = std::get_if<FaultFoeBusy>(&fault)) {
            // The packet that sets this off is still handled; the busy answers meet those after
            // it. With every 2 and count 3, packet 2 is taken and the next three arrivals are
            // refused.
            if (taken_ % busy->every == 0) {
                busy_left_ = busy->count;
            }
        }
    }
    for (const auto& fault : context.faults()) {
        if (const auto* error = std::get_if<FaultFoeError>(&fault)) {
            // The request is packet 1, so 3 hits the second data packet of a write, before it
            // changes the transfer.
            if (error->packet == transfer_packets_) {
                send_error(context, error->code);
                return;
            }
        }
    }
    switch (opcode) {
    case kRead:
    case kWrite: {
        const auto* begin = reinterpret_cast<const char*>(data.data() + kHeader);
        const std::size_t room = data.size() - kHeader;
        // A name without a terminator runs to the end of the packet.
        const std::size_t length = std::find(begin, begin + room, '\0') - begin;
        const std::string name(begin, length);
        // Password 0 turns the check off. It precedes the file lookup, so a wrong password is
        // denied even for a missing file.
        if (password_ != 0 && value != password_) {
            send_error(context, FOE_ERROR_ACCESS_DENIED);
            return;
        }
        if (opcode == kRead) {
            start_read(context, name);
        } else {
            start_write(context, name);
        }
        return;
    }
    case kAck:
        if (phase_ != Phase::Reading) {
            send_error(context, FOE_ERROR_ILLEGAL);
            return;
        }
        if (value != number_) {
            send_error(context, FOE_ERROR_PACKET_NUMBER);
            return;
        }
        if (last_size_ < data_room(context, false)) {
            phase_ = Phase::Idle; // the short packet was the last one
            data_.clear();
            return;
        }
        offset_ += last_size_;
        send_data(context);
        return;
    case kData: {
        if (phase_ != Phase::Writing) {
            send_error(context, FOE_ERROR_ILLEGAL);
            return;
        }
        // Acknowledged again but not appended, or the file would hold the piece twice.
        if (value == number_) {
            send_ack(context, number_); // a repetition of the packet taken last
            return;
        }
        if (value != number_ + 1) {
            send_error(context, FOE_ERROR_PACKET_NUMBER);
            return;
        }
        number_ = value;
        data_.insert(data_.end(), data.begin() + kHeader, data.end());
        if (data.size() - kHeader < data_room(context, true)) {
            // The store changes only here, so an aborted write leaves an older file of that name
            // intact.
            files_[name_] = std::move(data_);
            data_.clear();
            phase_ = Phase::Idle;
        }
        send_ack(context, number_);
        return;
    }
    default:
        send_error(context, FOE_ERROR_ILLEGAL);
        return;
    }
}

} // namespace tarn::sim
