// Helpers of the segment tests: slaves described in code, frames built datagram by datagram and
// a fixture with a clock the test moves by hand.
#pragma once

#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "sim/description/sii.h"
#include "sim/segment/segment.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace tarn::sim::test {

using enum base::Command;

// SII addresses count 16-bit words, so the word number is doubled to reach its bytes: word 0x18
// lands in bytes 48 and 49, low byte first. The image must already reach byte 2 * word + 1, since
// nothing here grows it.
inline void put_word(std::vector<std::uint8_t>& image, std::size_t word, std::uint16_t value)
{
    base::store_u16(image.data() + 2 * word, value);
}

// The defaults describe a slave with no alias, no mailbox, no process data and a clock without
// drift or offset, so a test names just what it is about.
struct SlaveOptions {
    std::uint16_t alias = 0;
    bool mailbox = false;
    std::uint16_t outputs = 0; // bytes of SM2 (process data outputs)
    std::uint16_t inputs = 0;  // bytes of SM3
    double drift_ppm = 0;
    std::int64_t start_offset_ns = 0;
};

// The four areas lie end to end: 0x1000 + 128 is 0x1080, and 0x1080 + 128 is 0x1100. The outputs
// have 128 bytes before they would run into the inputs at 0x1180.
inline constexpr std::uint16_t MBX_OUT = 0x1000;
inline constexpr std::uint16_t MBX_IN = 0x1080;
inline constexpr std::uint16_t MBX_SIZE = 128;
inline constexpr std::uint16_t PD_OUT = 0x1100;
inline constexpr std::uint16_t PD_IN = 0x1180;

// A 128-byte SII image (1 KiBit EEPROM) with identity, alias, mailbox words and a valid CRC.
inline SlaveDescription make_slave(const std::string& name, const SlaveOptions& o = {})
{
    SlaveDescription s;
    s.name = name;
    s.identity = {0x00000002, 0x044C2C52, 0x00110000, 0x1234};
    s.alias = o.alias;
    s.ports[0] = {true, PortPhysical::EBus, PortLink::None, -1};
    s.ports[1] = {true, PortPhysical::EBus, PortLink::None, -1};
    s.dc_drift_ppm = o.drift_ppm;
    s.dc_start_offset_ns = o.start_offset_ns;
    s.sii.assign(128, 0);
    put_word(s.sii, 0, 0x0C80);
    put_word(s.sii, 4, o.alias);
    // The vendor ID is the one part of the identity written to the image; the other numbers stay
    // in the description, and words 10 to 15 remain zero.
    base::store_u32(s.sii.data() + 2 * 8, s.identity.vendor_id); // words 8 and 9
    put_word(s.sii, 0x3E, 0);                                    // 1 KiBit
    if (o.mailbox) {
        s.mailbox.rx_offset = MBX_OUT;
        s.mailbox.rx_size = MBX_SIZE;
        s.mailbox.tx_offset = MBX_IN;
        s.mailbox.tx_size = MBX_SIZE;
        s.mailbox.protocols = MBX_COE;
        put_word(s.sii, 0x18, MBX_OUT);
        put_word(s.sii, 0x19, MBX_SIZE);
        put_word(s.sii, 0x1A, MBX_IN);
        put_word(s.sii, 0x1B, MBX_SIZE);
        put_word(s.sii, 0x1C, MBX_COE);
        // The position in the list is the sync manager's number, so the order must stay mailbox
        // out, mailbox in, outputs, inputs. Without a mailbox the list stays empty, even when
        // process data lengths are given.
        s.sync_managers.push_back({MBX_OUT, MBX_SIZE, 0x26, 1, SmType::MailboxOut});
        s.sync_managers.push_back({MBX_IN, MBX_SIZE, 0x22, 1, SmType::MailboxIn});
        s.sync_managers.push_back({PD_OUT, o.outputs, 0x64, 1, SmType::Outputs});
        s.sync_managers.push_back({PD_IN, o.inputs, 0x20, 1, SmType::Inputs});
    }
    s.process_data.sm2_length = o.outputs;
    s.process_data.sm3_length = o.inputs;
    // The checksum covers bytes 0 to 13, which include the alias in bytes 8 and 9, so it has to be
    // computed after those words are set. A test that changes them later must compute it again.
    s.sii[14] = sii_crc8(s.sii.data(), 14);
    return s;
}

// Datagrams of one frame; after processing, the answers are read back by datagram number.
class Frame {
public:
    Frame()
    {
        // Broadcast destination, zero source and EtherType 0x88A4 make 14 bytes; the last two are
        // an EtherCAT header of type 1 with length zero. The first datagram therefore starts at
        // byte 16.
        bytes_ = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x88, 0xA4, 0x00, 0x10};
    }
    // Appends a datagram and returns its number, counted from zero, for the readers below. For a
    // read command, the size of the data sets how many bytes are asked for.
    std::size_t add(std::uint8_t command, std::uint16_t adp, std::uint16_t ado,
                    std::vector<std::uint8_t> data, std::uint16_t wkc = 0)
    {
        if (!offsets_.empty()) {
            // The flag is bit 15 of the previous datagram's little-endian length word at offset 6,
            // hence the top bit of byte 7.
            bytes_[offsets_.back() + 7] |= 0x80; // more follows
        }
        // Recorded before the header is built, because the index byte takes the new count:
        // datagram 0 carries index 1.
        offsets_.push_back(bytes_.size());
        lengths_.push_back(data.size());
        // command, index, ADP, ADO, length, IRQ (zero)
        std::uint8_t header[10] = {command, static_cast<std::uint8_t>(offsets_.size())};
        base::store_u16(header + 2, adp);
        base::store_u16(header + 4, ado);
        base::store_u16(header + 6, static_cast<std::uint16_t>(data.size() & 0x07FF));
        bytes_.insert(bytes_.end(), header, header + sizeof header);
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        std::uint8_t counter[2];
        base::store_u16(counter, wkc);
        bytes_.insert(bytes_.end(), counter, counter + sizeof counter);
        // EtherCAT header: length and type 1
        const std::size_t total = bytes_.size() - 16;
        // The length is renewed on each call, so the frame can be sent after any add. One datagram
        // with two data bytes takes 10 + 2 + 2 = 14 bytes, which gives 0x100E.
        base::store_u16(bytes_.data() + 14, static_cast<std::uint16_t>(0x1000 | (total & 0x07FF)));
        return offsets_.size() - 1;
    }
    std::size_t add_logical(std::uint8_t command, std::uint32_t address,
                            std::vector<std::uint8_t> data)
    {
        // ADP and ADO lie next to each other, so the low half followed by the high half forms one
        // little-endian 32-bit address: 0x00012345 goes out as 45 23 01 00.
        return add(command, static_cast<std::uint16_t>(address),
                   static_cast<std::uint16_t>(address >> 16), std::move(data));
    }
    std::vector<std::uint8_t> data(std::size_t i) const
    {
        const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(offsets_[i] + 10);
        return {first, first + static_cast<std::ptrdiff_t>(lengths_[i])};
    }
    std::uint16_t wkc(std::size_t i) const { return word(offsets_[i] + 10 + lengths_[i]); }
    std::uint16_t adp(std::size_t i) const { return word(offsets_[i] + 2); }
    // The raw word, flags included: bit 15 is set for a datagram that has another behind it.
    std::uint16_t length_field(std::size_t i) const { return word(offsets_[i] + 6); }
    std::uint16_t irq(std::size_t i) const { return word(offsets_[i] + 8); }
    // Open to change, so the segment can process the frame in place. The stored offsets do not
    // follow a change of size.
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::uint16_t word(std::size_t at) const { return base::load_u16(bytes_.data() + at); }
    std::vector<std::uint8_t> bytes_;
    std::vector<std::size_t> offsets_;
    std::vector<std::size_t> lengths_;
};

// The bytes of a value as a datagram carries it.
inline std::vector<std::uint8_t> le16(std::uint16_t v)
{
    std::vector<std::uint8_t> bytes(2);
    base::store_u16(bytes.data(), v);
    return bytes;
}
inline std::vector<std::uint8_t> le32(std::uint32_t v)
{
    std::vector<std::uint8_t> bytes(4);
    base::store_u32(bytes.data(), v);
    return bytes;
}
inline std::vector<std::uint8_t> le64(std::uint64_t v)
{
    std::vector<std::uint8_t> bytes(8);
    base::store_u64(bytes.data(), v);
    return bytes;
}
// A value read from datagram data; bytes missing at its end read as zero.
inline std::uint64_t little_endian(const std::vector<std::uint8_t>& d, std::size_t at,
                                   std::size_t bytes)
{
    // Testing the start first keeps d.size() - at from wrapping. Two bytes read through u32 give
    // their 16-bit value.
    return at < d.size() ? base::load_le_bytes(d.data() + at, std::min(bytes, d.size() - at)) : 0;
}
inline std::uint32_t u32(const std::vector<std::uint8_t>& d, std::size_t at = 0)
{
    return static_cast<std::uint32_t>(little_endian(d, at, 4));
}
inline std::uint64_t u64(const std::vector<std::uint8_t>& d, std::size_t at = 0)
{
    return little_endian(d, at, 8);
}

} // namespace tarn::sim::test
