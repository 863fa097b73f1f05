// What the EoE tests and the benchmark share: a device of the tests' own whose mailbox speaks EoE
// alone, the segment's and the ENI's lines of such slaves, their MAC and IP addresses, and the
// host's ping of them.
#pragma once

#include "base/eoe_wire.h"
#include "lib/tarncore/mailbox_test_support.h"

#include <cstdint>
#include <string>

namespace eoe_test {

using mailbox_test::Bytes;
using mailbox_test::SlaveMailbox;

// The ESI file the segment's EoE slaves are made of, in the rig's folder beside the examples.
inline constexpr char kEsiFile[] = "tarn-eoe-test.xml";

// The 0x02 in the first octet marks a locally administered unicast address. The second octet,
// 0x11, keeps it apart from slave_mac()'s addresses, which have 0 there.
inline const Bytes kHostMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// The station fills the last two octets, high byte first, so no two stations share an address:
// 1002 (0x03EA) gives 02:00:00:00:03:EA.
inline Bytes slave_mac(std::uint16_t station)
{
    return {0x02,
            0x00,
            0x00,
            0x00,
            static_cast<std::uint8_t>(station >> 8),
            static_cast<std::uint8_t>(station)};
}
inline std::uint8_t slave_ip_last(std::uint16_t station)
{
    // 1002 gives 11 and 1003 gives 12. Stations 993 to 1245 map to 2 to 254, clear of the host's
    // 1; beyond 1246 the cast wraps round.
    return static_cast<std::uint8_t>(station - 1002 + 11);
}

// A device of the test's own whose mailbox speaks EoE alone.
inline constexpr char kEsi[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<EtherCATInfo Version="1.6">
  <Vendor><Id>#x00000E7A</Id><Name>Tarn Devices</Name></Vendor>
  <Descriptions>
    <Groups><Group><Type>TarnGateways</Type><Name LcId="1033">Gateways</Name></Group></Groups>
    <Devices>
      <Device Physics="YY">
        <Type ProductCode="#x00004001" RevisionNo="#x00010000">TN-EOE4001</Type>
        <Name LcId="1033">TN-EOE4001 Ethernet port</Name>
        <GroupType>TarnGateways</GroupType>
        <Sm MinSize="34" MaxSize="1486" DefaultSize="128" StartAddress="#x1000" ControlByte="#x26" Enable="1">MBoxOut</Sm>
        <Sm MinSize="34" MaxSize="1486" DefaultSize="128" StartAddress="#x1200" ControlByte="#x22" Enable="1">MBoxIn</Sm>
        <Mailbox DataLinkLayer="1"><EoE/></Mailbox>
        <Eeprom><ByteSize>2048</ByteSize><ConfigData>0800000000000000</ConfigData></Eeprom>
      </Device>
    </Devices>
  </Descriptions>
</EtherCATInfo>
)";

inline std::string segment_slave(const char* name, const SlaveMailbox& m)
{
    // The file name repeats kEsiFile and the device name repeats the Type text in kEsi, so they
    // must change together. The name goes in unescaped and must hold no XML markup characters.
    return std::string("<Slave Name=\"") + name +
           "\" Esi=\"tarn-eoe-test.xml\" Device=\"TN-EOE4001\" Serial=\"4001\"><Mailbox Out=\"" +
           std::to_string(m.out_size) + "\" In=\"" + std::to_string(m.in_size) + "\" OutStart=\"" +
           std::to_string(m.out_start) + "\" InStart=\"" + std::to_string(m.in_start) +
           "\"/></Slave>";
}

// Give it the same mailbox as segment_slave(), so that both sides agree on the windows: Send is
// the slave's out mailbox, Recv its in mailbox. init is raw XML placed inside Mailbox, after
// Protocol.
inline std::string eni_slave(const char* name, const SlaveMailbox& m, const std::string& init = "")
{
    return std::string("<Slave><Info><Name>") + name + "</Name><PhysAddr>" +
           std::to_string(m.station) +
           "</PhysAddr><VendorId>1</VendorId><ProductCode>2</ProductCode><RevisionNo>3</"
           "RevisionNo><SerialNo>4</SerialNo></Info><Mailbox><Send><Start>" +
           std::to_string(m.out_start) + "</Start><Length>" + std::to_string(m.out_size) +
           "</Length></Send><Recv><Start>" + std::to_string(m.in_start) + "</Start><Length>" +
           std::to_string(m.in_size) +
           "</Length><PollTime>1</PollTime></Recv><Protocol>EoE</Protocol>" + init +
           "</Mailbox></Slave>";
}

// Reads two bytes in network order, 08 00 as 0x0800. The caller must make sure that at + 1 lies
// inside b.
inline std::uint16_t be16(const Bytes& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

inline Bytes ping(std::uint16_t station, std::size_t size, std::uint16_t sequence)
{
    // The IPv4 total length leaves out the 14 Ethernet bytes: size 32 gives 60 here and a 74-byte
    // frame. It must fit 16 bits, so size may be at most 65507.
    const std::size_t total = 20 + 8 + size;
    Bytes f(14 + total);
    const Bytes destination = slave_mac(station);
    std::copy(destination.begin(), destination.end(), f.begin());
    std::copy(kHostMac.begin(), kHostMac.end(), f.begin() + 6);
    // Byte 13 is still zero from the construction, which completes EtherType 0x0800, IPv4.
    f[12] = 0x08;
    // Cut back to the Ethernet header so that the inserts below append right behind it; the
    // capacity stays.
    f.resize(14);
    Bytes ip = {0x45,
                0,
                static_cast<std::uint8_t>(total >> 8),
                static_cast<std::uint8_t>(total),
                0,
                0,
                0x40,
                0,
                64,
                1,
                0,
                0,
                192,
                168,
                10,
                1,
                192,
                168,
                10,
                slave_ip_last(station)};
    f.insert(f.end(), ip.begin(), ip.end());
    // An echo request, type 8 and code 0, with identifier 0x7701.
    Bytes icmp = {8,
                  0,
                  0,
                  0,
                  0x77,
                  0x01,
                  static_cast<std::uint8_t>(sequence >> 8),
                  static_cast<std::uint8_t>(sequence)};
    for (std::size_t i = 0; i < size; ++i) {
        // The sequence shifts the pattern, so successive pings differ: sequence 2 starts 2, 15,
        // 28.
        icmp.push_back(static_cast<std::uint8_t>(i * 13 + sequence));
    }
    // No padding is added: size 0 gives 42 bytes.
    f.insert(f.end(), icmp.begin(), icmp.end());
    return f;
}

} // namespace eoe_test
