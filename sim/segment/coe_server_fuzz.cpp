// Feeds any byte string to the CoE server of the example servo as a run of mailbox requests, in
// the state and with the mailbox the first byte chooses, then hands the rest to its process data
// as outputs and asks it for inputs: the server must neither read nor write outside what it was
// given, and every reply must fit the read mailbox it is meant for. The servo carries test objects
// longer than a mailbox (a string, an array, a long name), and the fault script aborts their
// transfers at every phase.
#include "sim/description/esi.h"
#include "sim/segment/coe_server.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tarn::sim;

class FuzzContext final : public MailboxContext {
public:
    FuzzContext(const SlaveDescription& slave, AlState state, std::size_t limit)
        : slave_(slave), state_(state), limit_(limit)
    {
        faults_.push_back(FaultSdoAbort{0, 0x6060, -1, 0x08000020});
        faults_.push_back(
            FaultSdoAbort{0, 0x2000, -1, 0x08000021, SdoPhase::Segment, 2, SdoDirection::Upload});
        faults_.push_back(
            FaultSdoAbort{0, 0x2001, 1, 0x08000022, SdoPhase::Last, 0, SdoDirection::Download});
        faults_.push_back(FaultEmergency{0, 3, 0x8110, 0x11, {1, 2, 3, 4, 5}, 3});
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

// Test objects as a description's <Object> elements make them.
CoeObject test_object(std::uint16_t index, std::uint16_t type, std::uint32_t bits, int entries,
                      std::string name)
{
    CoeObject o;
    o.index = index;
    o.name = std::move(name);
    o.data_type = type;
    CoeEntry e;
    e.data_type = type;
    e.bit_length = bits;
    e.access = COE_READ_ALL | COE_WRITE_ALL;
    e.default_value.assign((bits + 7) / 8, 0x5A);
    e.name = o.name;
    if (entries == 0) {
        o.entries.push_back(e);
        return o;
    }
    o.object_code = CoeObjectCode::Array;
    o.entries.push_back({0,
                         0x0005,
                         8,
                         COE_READ_ALL | COE_WRITE_ALL,
                         {static_cast<std::uint8_t>(entries)},
                         "SubIndex 000"});
    for (int k = 1; k <= entries; ++k) {
        e.subindex = static_cast<std::uint8_t>(k);
        o.entries.push_back(e);
    }
    return o;
}

// 0: the servo as described; 1: a read mailbox smaller than any reply (the server must still
// hold); 2: mailboxes of 16 bytes, the smallest that carry an SDO segment.
const SlaveDescription& servo(int variant)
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
        slave.dictionary.push_back(test_object(0x2000, 0x000A, 8 * 700, 0, std::string(300, 'n')));
        slave.dictionary.push_back(test_object(0x2001, 0x0007, 32, 3, "Array"));
        slave.dictionary.push_back(test_object(0x2002, 0x0009, 8 * 40, 2, "Strings"));
        std::vector<SlaveDescription> all = {slave, slave, slave};
        all[1].mailbox.tx_size = 12;
        all[2].mailbox.rx_size = 16;
        all[2].mailbox.tx_size = 16;
        return all;
    }();
    return slaves[static_cast<std::size_t>(variant)];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    if (length == 0) {
        return 0;
    }
    const AlState states[] = {AlState::PreOp, AlState::SafeOp, AlState::Op, AlState::PreOp};
    const int variant = (bytes[0] >> 2) % 3;
    const SlaveDescription& slave = servo(variant);
    CoeServer server(slave);
    FuzzContext context(slave, states[bytes[0] & 0x03], variant == 1 ? 0 : slave.mailbox.tx_size);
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
    // Process data as the master left the mapping, and of a length that need not fit it.
    server.take_outputs(
        std::span<const std::uint8_t>(bytes, std::min<std::size_t>(length, outputs)));
    server.take_outputs(std::span<const std::uint8_t>(bytes, length));
    std::vector<std::uint8_t> image(inputs);
    server.make_inputs(image);
    image.resize(bytes[0] >> 5);
    server.make_inputs(image);
    return static_cast<int>((context.checksum() + outputs + inputs) & 0);
}
