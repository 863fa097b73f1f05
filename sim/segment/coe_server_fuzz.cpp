// Feeds any byte string to the CoE server of the example servo as a run of mailbox requests, in
// the state the first byte chooses: the server must neither read nor write outside what it was
// given, and every reply must fit the read mailbox it is meant for.
#include "sim/description/esi.h"
#include "sim/segment/coe_server.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace tarn::sim;

class FuzzContext final : public MailboxContext {
public:
    FuzzContext(const SlaveDescription& slave, AlState state, std::size_t limit)
        : slave_(slave), state_(state), limit_(limit)
    {
        faults_.push_back(FaultSdoAbort{0, 0x6060, -1, 0x08000020});
        faults_.push_back(FaultEmergency{0, 3, 0x8110, 0x11, {1, 2, 3, 4, 5}});
    }
    void send(std::uint8_t, std::span<const std::uint8_t> data, std::uint8_t, std::uint8_t) override
    {
        if (data.empty() || (limit_ != 0 && data.size() + 6 > limit_)) {
            std::abort();
        }
        checksum_ += data.front() + data.back();
    }
    void send_error(std::uint16_t detail) override { checksum_ += detail; }
    const SlaveDescription& slave() const override { return slave_; }
    AlState al_state() const override { return state_; }
    std::uint16_t station_address() const override { return 0x1001; }
    std::uint64_t now_ns() const override { return frame_ * 1000; }
    const std::vector<Fault>& faults() const override { return faults_; }
    std::uint64_t frame() const override { return frame_; }
    void next_frame() { ++frame_; }
    unsigned checksum() const { return checksum_; }

private:
    const SlaveDescription& slave_;
    AlState state_;
    std::size_t limit_; // size of the read mailbox; 0: not checked
    std::vector<Fault> faults_;
    std::uint64_t frame_ = 1;
    unsigned checksum_ = 0;
};

const SlaveDescription& servo(bool small_mailbox)
{
    static const auto slaves = [] {
        EsiFile file;
        std::string error;
        if (!load_esi_file(std::string(TARN_EXAMPLES_DIR) + "/esi/tarn-servo.xml", file, error)) {
            std::abort();
        }
        SlaveDescription slave;
        const EsiDevice& device = file.devices.at(0);
        slave.mailbox = device.mailbox;
        slave.dictionary = device.dictionary;
        slave.process_data = device.process_data;
        std::vector<SlaveDescription> both = {slave, slave};
        both[1].mailbox.tx_size = 12; // smaller than any reply: the server must still hold
        return both;
    }();
    return slaves[small_mailbox ? 1 : 0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    if (length == 0) {
        return 0;
    }
    const AlState states[] = {AlState::PreOp, AlState::SafeOp, AlState::Op, AlState::PreOp};
    const bool small = (bytes[0] & 0x04) != 0;
    const SlaveDescription& slave = servo(small);
    CoeServer server(slave);
    FuzzContext context(slave, states[bytes[0] & 0x03], small ? 0 : slave.mailbox.tx_size);
    std::size_t at = 1;
    while (at < length) {
        const std::size_t size = std::min<std::size_t>(bytes[at], length - at - 1);
        ++at;
        server.on_request(context, MailboxHeader{},
                          std::span<const std::uint8_t>(bytes + at, size));
        server.on_frame(context);
        context.next_frame();
        at += size;
    }
    std::uint16_t outputs = 0;
    std::uint16_t inputs = 0;
    server.process_data_lengths(outputs, inputs);
    return static_cast<int>((context.checksum() + outputs + inputs) & 0);
}
