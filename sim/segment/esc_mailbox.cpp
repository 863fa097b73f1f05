// The ESC's mailbox transport: requests from the write mailbox to the protocol servers, their
// replies through the read mailbox, the repeat request and the mailbox faults.
#include "base/byteorder.h"
#include "sim/segment/esc.h"

#include <algorithm>
#include <variant>

namespace tarn::sim {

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
    std::uint64_t frame() const override { return esc_.frame_count_; }

private:
    Esc& esc_;
};

// ---- mailbox ----------------------------------------------------------------------------------

// Once per frame while the mailbox runs: a request the master has written is taken, every
// protocol server gets its turn, and the next reply goes into the read mailbox.
void Esc::mailbox_on_frame()
{
    mailbox_note_read();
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

// The master has read the read mailbox to its last byte in this frame: that packet is the one a
// repeat request brings back.
void Esc::mailbox_note_read()
{
    if (mailbox_read_done_) {
        mailbox_read_done_ = false;
        last_read_ = last_sent_;
    }
}

// In INIT the mailbox does not run: what it held and counted is gone.
void Esc::mailbox_stopped()
{
    replies_.clear();
    last_sent_.clear();
    last_read_.clear();
    master_counter_ = 0;
    slave_counter_ = 0;
}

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
    slave_counter_ =
        desc_.mailbox.counts ? static_cast<std::uint8_t>(slave_counter_ % 7 + 1) : std::uint8_t{0};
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

// Repeat request (SM1 activate bit 1) toggled by the master, whose last read of the mailbox got
// lost: the packet it read last goes into the read mailbox again, with its counter. A packet that
// waits there unread is taken out and sent after it. Then the acknowledge (PDI control bit 1)
// follows the request.
void Esc::mailbox_repeat()
{
    const auto activate = static_cast<std::size_t>(REG_SM + 8 + 6);
    const bool request = (mem_[activate] & 0x02) != 0;
    const bool acknowledge = (mem_[activate + 1] & 0x02) != 0;
    if (request == acknowledge) {
        return;
    }
    mailbox_note_read();
    if (sm_active(1) && !last_read_.empty() && last_read_.size() <= sm_length(1)) {
        auto& sm = sms_[1];
        if (sm.full && !last_sent_.empty()) {
            replies_.push_front(MailboxPacket{std::move(last_sent_), frame_count_});
        }
        const std::uint16_t start = sm_start(1);
        std::fill_n(mem_.begin() + start, sm_length(1), 0);
        std::copy(last_read_.begin(), last_read_.end(), mem_.begin() + start);
        sm.full = true;
        sm.irq_write = true;
        sm.irq_read = false;
        sm_update_status(1);
        last_sent_ = last_read_;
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

} // namespace tarn::sim
