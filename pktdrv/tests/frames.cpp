/*
 * Builds EtherCAT frames byte by byte, reads them back into datagrams, and sets up temporary
 * folders with a segment description. build_frame joins what build_datagram makes of each element,
 * and parse_frame undoes the same layout, checking lengths before it reads the data. Both
 * directions rely on the same fixed offsets, so a change to one needs the matching change in the
 * other. SegmentFolder's destructor deletes its folder, so the paths it hands out are good only
 * while it lives.
 */
#include "pktdrv/tests/frames.h"

#include "base/byteorder.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarn::pktdrv::test {

std::vector<std::uint8_t> build_datagram(const Datagram& d, bool more_follows)
{
    const auto length = static_cast<std::uint16_t>(d.data.size());
    std::vector<std::uint8_t> out(10 + d.data.size() + 2);
    out[0] = d.command;
    out[1] = d.index;
    base::store_u32(out.data() + 2, d.address);
    // The length has 11 bits, so data must stay within 2047 bytes; bit 15 says that another
    // datagram follows. Four data bytes with a successor give 0x8004.
    base::store_u16(out.data() + 6,
                    static_cast<std::uint16_t>((length & 0x7FF) | (more_follows ? 0x8000 : 0)));
    base::store_u16(out.data() + 8, d.irq);
    std::copy(d.data.begin(), d.data.end(), out.begin() + 10);
    base::store_u16(out.data() + 10 + d.data.size(), d.wkc);
    return out;
}

std::vector<std::uint8_t> build_frame(const std::vector<Datagram>& datagrams)
{
    std::vector<std::uint8_t> body;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const std::vector<std::uint8_t> one =
            build_datagram(datagrams[i], i + 1 < datagrams.size());
        body.insert(body.end(), one.begin(), one.end());
    }
    std::vector<std::uint8_t> frame(6, 0xFF);
    frame.resize(12, 0x00);
    frame.push_back(0x88);
    frame.push_back(0xA4);
    frame.resize(16);
    // The low 11 bits count the bytes after the first 16, the top nibble holds the type: a 16-byte
    // body gives 0x1010.
    base::store_u16(frame.data() + 14, static_cast<std::uint16_t>((body.size() & 0x7FF) | 0x1000));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

bool parse_frame(const std::uint8_t* bytes, std::size_t length, std::vector<Datagram>& out)
{
    out.clear();
    if (length < 16 || bytes[12] != 0x88 || bytes[13] != 0xA4 || (bytes[15] >> 4) != 1) {
        return false;
    }
    const std::size_t ecat_length = base::load_u16(bytes + 14) & 0x07FFu;
    // Bytes beyond the counted ones, such as Ethernet padding, are accepted and ignored.
    if (16 + ecat_length > length) {
        return false;
    }
    std::size_t at = 16;
    for (;;) {
        // Header and working counter take 12 bytes even without data, so a frame with no datagram
        // is refused. On failure out keeps the datagrams read so far.
        if (at + 12 > 16 + ecat_length) {
            return false;
        }
        Datagram d;
        d.command = bytes[at];
        d.index = bytes[at + 1];
        d.address = base::load_u32(bytes + at + 2);
        const std::size_t data_length = base::load_u16(bytes + at + 6) & 0x07FFu;
        const bool more = (bytes[at + 7] & 0x80u) != 0;
        d.irq = base::load_u16(bytes + at + 8);
        if (at + 12 + data_length > 16 + ecat_length) {
            return false;
        }
        d.data.assign(bytes + at + 10, bytes + at + 10 + data_length);
        d.wkc = base::load_u16(bytes + at + 10 + data_length);
        out.push_back(d);
        at += 12 + data_length;
        if (!more) {
            return true;
        }
    }
}

SegmentFolder::SegmentFolder(const std::vector<std::string>& devices, const std::string& faults)
{
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/tarn-pktdrv-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    folder_ = pattern;
    namespace fs = std::filesystem;
    // The loader looks for ESI files beside the description.
    for (const auto& entry : fs::directory_iterator(TARN_EXAMPLES_DIR "/esi")) {
        fs::copy_file(entry.path(), folder_ + "/" + entry.path().filename().string());
    }
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Segment Name=\"test\">\n";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // rfind at position 0 tests for a prefix only; a name matching none of the three gets the
        // couplers file.
        const std::string esi = devices[i].rfind("TN-D", 0) == 0    ? "tarn-digital-io.xml"
                                : devices[i].rfind("TN-AI", 0) == 0 ? "tarn-analog-in.xml"
                                : devices[i].rfind("TN-SD", 0) == 0 ? "tarn-servo.xml"
                                                                    : "tarn-couplers.xml";
        text += "  <Slave Name=\"s" + std::to_string(i) + "\" Esi=\"" + esi + "\" Device=\"" +
                devices[i] + "\"/>\n";
    }
    if (!faults.empty()) {
        text += "  <Faults>\n" + faults + "  </Faults>\n";
    }
    text += "</Segment>\n";
    path_ = write("segment.xml", text);
}

SegmentFolder::~SegmentFolder()
{
    // With an error code, remove_all reports file system errors there instead of throwing out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string SegmentFolder::write(const std::string& name, const std::string& text) const
{
    const std::string file = folder_ + "/" + name;
    std::ofstream out(file);
    out << text;
    return file;
}

} // namespace tarn::pktdrv::test
