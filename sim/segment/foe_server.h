// The FoE mailbox server of a simulated slave, as standard slaves and their bootloaders serve
// FoE: a file store that keeps what the master writes until the segment is torn down, reads of
// what it holds, the slave's password asked of every request, firmware files (names ending in
// ".efw") taken only in BOOT, and busy and error answers where the fault script puts them.
// Packets are sized by the mailbox in use: the bootstrap mailbox in BOOT, else the standard one.
#pragma once

#include "sim/segment/segment.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tarn::sim {

// FoE error codes the server answers with.
enum FoeErrorCode : std::uint32_t {
    FOE_ERROR_NOT_FOUND = 0x8001,
    FOE_ERROR_ACCESS_DENIED = 0x8002,
    FOE_ERROR_ILLEGAL = 0x8004,
    FOE_ERROR_PACKET_NUMBER = 0x8005,
    FOE_ERROR_NOT_BOOTSTRAP = 0x8009,
};

class FoeServer final : public MailboxServer {
public:
    explicit FoeServer(const SlaveDescription& slave);

    void on_request(MailboxContext& context, const MailboxHeader& header,
                    std::span<const std::uint8_t> data) override;

    // The file store (tests look into it).
    const std::map<std::string, std::vector<std::uint8_t>>& files() const { return files_; }

private:
    enum class Phase { Idle, Reading, Writing };

    void start_read(MailboxContext& context, const std::string& name);
    void start_write(MailboxContext& context, const std::string& name);
    void send_data(MailboxContext& context);
    void send_ack(MailboxContext& context, std::uint32_t number);
    void send_error(MailboxContext& context, std::uint32_t code);
    void send_busy(MailboxContext& context);
    std::size_t data_room(const MailboxContext& context, bool receive) const;

    std::uint32_t password_ = 0;
    std::map<std::string, std::vector<std::uint8_t>> files_;
    Phase phase_ = Phase::Idle;
    std::string name_;
    std::vector<std::uint8_t> data_;     // the file being read or written
    std::size_t offset_ = 0;             // read: bytes sent before the last data packet
    std::size_t last_size_ = 0;          // read: bytes of the last data packet
    std::uint32_t number_ = 0;           // the last data packet sent or taken
    std::uint32_t transfer_packets_ = 0; // packets of the transfer taken, the request first
    std::uint32_t taken_ = 0;            // packets taken over the server's life
    std::uint32_t busy_left_ = 0;        // busy answers owed to the next packet
};

} // namespace tarn::sim
