// Building and reading EtherCAT frames in tests, and segment description folders to serve.
#pragma once

#include "base/ethercat_wire.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::pktdrv::test {

using enum base::Command;

struct Datagram {
    std::uint8_t command = NOP;
    std::uint8_t index = 0;
    std::uint32_t address = 0; // ADP in the low half, ADO in the high half; or logical address
    std::vector<std::uint8_t> data;
    std::uint16_t irq = 0;
    std::uint16_t wkc = 0;
};

inline std::uint32_t position_address(std::int16_t adp, std::uint16_t ado)
{
    return static_cast<std::uint16_t>(adp) | (static_cast<std::uint32_t>(ado) << 16);
}

// A whole frame: broadcast destination, zero source, EtherType 0x88A4, EtherCAT header type 1,
// the datagrams with their more-follows bits.
std::vector<std::uint8_t> build_frame(const std::vector<Datagram>& datagrams);
// The bytes of one datagram (header, data, working counter) without frame header.
std::vector<std::uint8_t> build_datagram(const Datagram& datagram, bool more_follows);
// Reads the datagrams of a frame; false when it is not a well-formed EtherCAT frame.
bool parse_frame(const std::uint8_t* bytes, std::size_t length, std::vector<Datagram>& out);

// A folder under /tmp with copies of the example ESI files and a segment description "segment.xml"
// of the given devices in a line (device names of the example ESI), plus the <Faults> text.
class SegmentFolder {
public:
    SegmentFolder(const std::vector<std::string>& devices, const std::string& faults = "");
    ~SegmentFolder();
    SegmentFolder(const SegmentFolder&) = delete;
    SegmentFolder& operator=(const SegmentFolder&) = delete;
    const std::string& path() const { return path_; } // the description file
    const std::string& folder() const { return folder_; }
    // Writes a further file into the folder.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string folder_;
    std::string path_;
};

} // namespace tarn::pktdrv::test
