// A slave's side of the mailbox as a protocol server's test sees it: the packets the server sends
// (of the type the test expects) and its error replies recorded, the slave in PRE-OP at station
// address 1005.
#pragma once

#include "sim/segment/segment.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <span>
#include <vector>

namespace tarn::sim::test {

class RecordingContext final : public MailboxContext {
public:
    RecordingContext(const SlaveDescription& slave, std::uint8_t type) : slave_(slave), type_(type)
    {
    }
    void send(std::uint8_t type, std::span<const std::uint8_t> data, std::uint8_t,
              std::uint8_t) override
    {
        EXPECT_EQ(type, type_);
        sent.emplace_back(data.begin(), data.end());
    }
    void send_error(std::uint16_t detail) override { errors.push_back(detail); }
    const SlaveDescription& slave() const override { return slave_; }
    AlState al_state() const override { return AlState::PreOp; }
    std::uint16_t station_address() const override { return 1005; }
    std::uint64_t now_ns() const override { return 0; }
    const std::vector<Fault>& faults() const override { return faults_; }
    std::uint64_t frame() const override { return 1; }

    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<std::uint16_t> errors;

private:
    const SlaveDescription& slave_;
    std::uint8_t type_;
    std::vector<Fault> faults_;
};

} // namespace tarn::sim::test
