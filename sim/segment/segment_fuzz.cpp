// Feeds a master's frames built from arbitrary bytes into the example segments and a test bench
// (wired inputs, a second line, ignored registers, a group pulled and plugged in, EEPROM hand-over
// and load errors, an application error). The first byte picks the segment and the way:
// - raw: the rest is a series of frames (two length bytes, the top bit choosing the master port
//   they enter from, then the bytes), each handed to the segment exactly as long as it is;
// - after a bring-up: every slave gets its station address, its SyncManagers and FMMUs from its
//   description and is asked for PRE-OP, SAFE-OP and OP; the rest then becomes datagrams
//   (command, address, length, data) packed into frames, so that the fuzzer works on slaves with
//   running mailboxes and process data.
// The segment must keep every frame within its bytes (ASan watches the frame buffers and the ESC
// memory) and must keep its length and headers.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "sim/description/description.h"
#include "sim/segment/segment.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tarn;
using enum base::Command;

constexpr std::size_t kMaxFrame = 1514;
constexpr std::size_t kHeader = base::FRAME_HEADER_SIZE;

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

constexpr char kTestBench[] = R"(<Segment Name="bench">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100"/>
  <Slave Name="di" Esi="tarn-digital-io.xml" Device="TN-DI2008">
    <Input Bits="8" From="do"/>
  </Slave>
  <Slave Name="do" Esi="tarn-digital-io.xml" Device="TN-DO2108" AliasRegister="7"/>
  <Slave Name="ai" Esi="tarn-analog-in.xml" Device="TN-AI3004" DeviceId="0x55" DeviceIdDelay="3">
    <Esc EepromPdi="4"/>
    <Input Bits="16" Counter="1"/>
    <Input Bit="32" Bits="8" Value="0x5A"/>
  </Slave>
  <Slave Name="drive" Esi="tarn-servo.xml" Device="TN-SD5001" Upstream="#1"/>
  <Slave Name="lost" Esi="tarn-couplers.xml" Device="TN-EC1100">
    <Esc EepromLoad="error"/>
  </Slave>
  <Faults>
    <IgnoreRegister Slave="do" Address="0x0110" Length="2" Frame="5" Until="60"/>
    <Unplug Slave="do" Frame="40"/>
    <Plug Slave="do" Frame="45"/>
    <AlError Slave="drive" Frame="50" Code="0x002C" To="SAFEOP"/>
  </Faults>
</Segment>
)";

const std::vector<sim::SegmentDescription>& examples()
{
    static const std::vector<sim::SegmentDescription> loaded = [] {
        std::vector<sim::SegmentDescription> out;
        const std::string folder = std::string(TARN_EXAMPLES_DIR) + "/segments";
        for (const char* file : {"basic.xml", "ring.xml", "junction.xml"}) {
            sim::SegmentDescription description;
            std::string error;
            check(sim::load_segment_description(folder + "/" + file, description, error));
            out.push_back(std::move(description));
        }
        sim::SegmentDescription bench;
        std::string error;
        check(
            sim::load_segment_description_text(kTestBench, folder, "bench.xml", {}, bench, error));
        out.push_back(std::move(bench));
        return out;
    }();
    return loaded;
}

// Builds EtherCAT frames datagram by datagram.
class FrameBuilder {
public:
    FrameBuilder() { reset(); }
    bool fits(std::size_t data_length) const
    {
        return bytes_.size() + base::DATAGRAM_OVERHEAD + data_length <= kMaxFrame;
    }
    void add(std::uint8_t command, std::uint16_t adp, std::uint16_t ado, const std::uint8_t* data,
             std::size_t length)
    {
        if (last_ != 0) {
            bytes_[last_ + 7] = static_cast<std::uint8_t>(bytes_[last_ + 7] | 0x80);
        }
        last_ = bytes_.size();
        std::uint8_t header[10] = {command, static_cast<std::uint8_t>(last_)};
        base::store_u16(header + 2, adp);
        base::store_u16(header + 4, ado);
        base::store_u16(header + 6, static_cast<std::uint16_t>(length & 0x07FF));
        bytes_.insert(bytes_.end(), header, header + sizeof header);
        if (data != nullptr) {
            bytes_.insert(bytes_.end(), data, data + length);
        } else {
            bytes_.insert(bytes_.end(), length, 0);
        }
        bytes_.push_back(0);
        bytes_.push_back(0);
    }
    bool empty() const { return last_ == 0; }
    // The frame as it goes out; the builder starts a new one.
    std::vector<std::uint8_t> take()
    {
        base::store_u16(bytes_.data() + 14,
                        static_cast<std::uint16_t>(0x1000 | ((bytes_.size() - kHeader) & 0x07FF)));
        std::vector<std::uint8_t> out = std::move(bytes_);
        reset();
        return out;
    }

private:
    void reset()
    {
        bytes_ = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x88, 0xA4, 0, 0};
        last_ = 0;
    }
    std::vector<std::uint8_t> bytes_;
    std::size_t last_ = 0;
};

// Passes one frame through, in a buffer exactly its size, and checks what the segment promises.
void pass(sim::Segment& segment, const std::vector<std::uint8_t>& frame, sim::SegmentPort entry)
{
    std::vector<std::uint8_t> bytes(frame);
    const std::size_t length = bytes.size();
    if (length == 0) {
        return;
    }
    const sim::FrameExit exit = segment.process_frame(bytes.data(), length, entry);
    check(exit == sim::FrameExit::Primary || exit == sim::FrameExit::Secondary ||
          exit == sim::FrameExit::Lost);
    check(bytes.size() == length);
    if (length >= kHeader) {
        // Destination and EtherType stay; only bit 1 of the first source byte may change.
        check(std::memcmp(bytes.data(), frame.data(), 6) == 0);
        check(std::memcmp(bytes.data() + 12, frame.data() + 12, 4) == 0);
        check((bytes[6] & ~0x02) == (frame[6] & ~0x02));
    }
}

void one_datagram_frame(sim::Segment& segment, std::uint8_t command, std::uint16_t adp,
                        std::uint16_t ado, const std::vector<std::uint8_t>& data)
{
    FrameBuilder frame;
    frame.add(command, adp, ado, data.data(), data.size());
    pass(segment, frame.take(), sim::SegmentPort::Primary);
}

// Station addresses, SyncManagers and FMMUs as the description has them, then PRE-OP, SAFE-OP
// and OP for all.
void bring_up(sim::Segment& segment, const sim::SegmentDescription& description)
{
    for (std::size_t i = 0; i < description.slaves.size(); ++i) {
        const auto station = static_cast<std::uint16_t>(0x1001 + i);
        const auto image = static_cast<std::uint32_t>(0x100u * i); // of the slave, in the images
        std::vector<std::uint8_t> address(2);
        base::store_u16(address.data(), station);
        one_datagram_frame(segment, APWR, static_cast<std::uint16_t>(0 - i), 0x0010, address);
        const sim::SlaveDescription& slave = description.slaves[i];
        std::uint16_t out_start = 0;
        std::uint16_t in_start = 0;
        for (std::size_t n = 0; n < slave.sync_managers.size(); ++n) {
            const sim::SyncManagerDescription& sm = slave.sync_managers[n];
            std::uint16_t length = sm.length;
            if (sm.type == sim::SmType::Outputs) {
                length = slave.process_data.sm2_length;
                out_start = sm.start;
            } else if (sm.type == sim::SmType::Inputs) {
                length = slave.process_data.sm3_length;
                in_start = sm.start;
            } else if (sm.type == sim::SmType::Unused) {
                continue;
            }
            std::vector<std::uint8_t> registers(8, 0);
            base::store_u16(registers.data(), sm.start);
            base::store_u16(registers.data() + 2, length);
            registers[4] = sm.control;
            registers[6] = length != 0 ? 0x01 : 0x00;
            one_datagram_frame(segment, FPWR, station, static_cast<std::uint16_t>(0x0800 + 8 * n),
                               registers);
        }
        const struct {
            std::uint16_t length;
            std::uint16_t physical;
            std::uint32_t logical;
            std::uint8_t type;
        } fmmus[] = {
            {slave.process_data.sm2_length, out_start, 0x10000u + image, 0x02},
            {slave.process_data.sm3_length, in_start, 0x20000u + image, 0x01},
        };
        for (std::size_t f = 0; f < 2; ++f) {
            if (fmmus[f].length == 0) {
                continue;
            }
            std::vector<std::uint8_t> registers(16, 0);
            base::store_u32(registers.data(), fmmus[f].logical);
            base::store_u16(registers.data() + 4, fmmus[f].length);
            registers[7] = 0x07;
            base::store_u16(registers.data() + 8, fmmus[f].physical);
            registers[11] = fmmus[f].type;
            registers[12] = 0x01;
            one_datagram_frame(segment, FPWR, station, static_cast<std::uint16_t>(0x0600 + 16 * f),
                               registers);
        }
    }
    for (const std::uint8_t state : std::initializer_list<std::uint8_t>{0x02, 0x04, 0x08}) {
        one_datagram_frame(segment, BWR, 0, 0x0120, {state, 0});
        one_datagram_frame(segment, BRD, 0, 0x0130, {0, 0});
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::vector<sim::SegmentDescription>& descriptions = examples();
    const sim::SegmentDescription& description = descriptions[data[0] % descriptions.size()];
    const bool after_bring_up = (data[0] & 0x04) != 0;
    std::string error;
    std::unique_ptr<sim::Segment> segment = sim::Segment::create(description, error);
    check(segment != nullptr);
    std::uint64_t now = 1'000'000;
    segment->set_time_source([&now] { return now += 250'000; });
    std::size_t at = 1;

    if (!after_bring_up) {
        while (at + 2 <= size) {
            const std::uint16_t word = base::load_u16(data + at);
            at += 2;
            const std::size_t length =
                std::min<std::size_t>({std::size_t{word} & 0x7FFF, size - at, kMaxFrame});
            const std::vector<std::uint8_t> frame(data + at, data + at + length);
            at += length;
            pass(*segment, frame,
                 (word & 0x8000) != 0 ? sim::SegmentPort::Secondary : sim::SegmentPort::Primary);
        }
        return 0;
    }

    bring_up(*segment, description);
    // Datagrams: command (bit 7 ends the frame, bit 6 lets 50 ms pass first), ADP, ADO, length
    // (two bytes, 11 bits), data.
    FrameBuilder frame;
    while (at + 7 <= size) {
        const std::uint8_t command = data[at];
        const std::uint16_t adp = base::load_u16(data + at + 1);
        const std::uint16_t ado = base::load_u16(data + at + 3);
        std::size_t length = base::load_u16(data + at + 5) & 0x07FF;
        at += 7;
        const std::size_t room = kMaxFrame - kHeader - base::DATAGRAM_OVERHEAD;
        length = std::min(length, room);
        if (!frame.fits(length)) {
            pass(*segment, frame.take(), sim::SegmentPort::Primary);
        }
        const std::size_t given = std::min(length, size - at);
        std::vector<std::uint8_t> bytes(data + at, data + at + given);
        bytes.resize(length, 0);
        at += given;
        if ((command & 0x40) != 0) {
            now += 50'000'000;
        }
        frame.add(static_cast<std::uint8_t>(command & 0x1F), adp, ado, bytes.data(), length);
        if ((command & 0x80) != 0) {
            pass(*segment, frame.take(), sim::SegmentPort::Primary);
        }
    }
    if (!frame.empty()) {
        pass(*segment, frame.take(), sim::SegmentPort::Primary);
    }
    return 0;
}
