// The AoE mailbox server of a simulated slave, as an ADS device behind an EtherCAT slave serves
// it: values kept per index group and index offset, written by Write and ReadWrite and read by
// Read and ReadWrite, the AoE and device state of WriteControl, requests taken whole or from a
// chain of fragments, and answers addressed to the request's source NetId and port with its
// invoke id, sent as a chain of fragments when they do not fit the slave's send mailbox. A few
// index groups make the answers hostile where a test wants them (below).
#pragma once

#include "sim/segment/segment.h"

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace tarn::sim {

// Index groups with answers of their own (any index offset).
enum AoeTestGroup : std::uint32_t {
    // The answer carries the index offset as its AoE error code.
    AOE_GROUP_ERROR = 0xE000,
    // An answer to another NetId (the source NetId with its last byte changed) comes first, then
    // the right one.
    AOE_GROUP_FOREIGN_NETID = 0xE001,
    // An answer with another invoke id and the error code 0x70A comes first, then the right one.
    AOE_GROUP_FOREIGN_INVOKE = 0xE002,
};

// ADS result of a Read of a value that was never written.
inline constexpr std::uint32_t AOE_RESULT_NOT_FOUND = 0x710;

class AoeServer final : public MailboxServer {
public:
    explicit AoeServer(const SlaveDescription& slave);

    void on_request(MailboxContext& context, const MailboxHeader& header,
                    std::span<const std::uint8_t> data) override;

    // What the server holds (tests look into it).
    const std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>>&
    values() const
    {
        return values_;
    }
    std::uint16_t aoe_state() const { return aoe_state_; }
    std::uint16_t device_state() const { return device_state_; }
    // Requests taken whole, and packets dropped as malformed.
    std::uint32_t requests() const { return requests_; }
    std::uint32_t dropped() const { return dropped_; }

private:
    void serve(MailboxContext& context, const std::vector<std::uint8_t>& request);
    void answer(MailboxContext& context, const std::vector<std::uint8_t>& request,
                std::uint32_t error, const std::vector<std::uint8_t>& body,
                const std::uint8_t* target_netid, std::uint32_t invoke_id);

    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> values_;
    std::uint16_t aoe_state_ = 0;
    std::uint16_t device_state_ = 0;
    std::vector<std::uint8_t> chain_; // a request being put together from fragments
    std::uint16_t chain_packet_ = 0;
    std::uint16_t chain_next_ = 0;
    std::uint32_t requests_ = 0;
    std::uint32_t dropped_ = 0;
};

} // namespace tarn::sim
