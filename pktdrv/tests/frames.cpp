#include "pktdrv/tests/frames.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarn::pktdrv::test {

std::vector<std::uint8_t> build_datagram(const Datagram& d, bool more_follows)
{
    std::vector<std::uint8_t> out;
    const auto length = static_cast<std::uint16_t>(d.data.size());
    out.push_back(d.command);
    out.push_back(d.index);
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(d.address >> (8 * i)));
    }
    const std::uint16_t length_word =
        static_cast<std::uint16_t>((length & 0x7FF) | (more_follows ? 0x8000 : 0));
    out.push_back(static_cast<std::uint8_t>(length_word));
    out.push_back(static_cast<std::uint8_t>(length_word >> 8));
    out.push_back(static_cast<std::uint8_t>(d.irq));
    out.push_back(static_cast<std::uint8_t>(d.irq >> 8));
    out.insert(out.end(), d.data.begin(), d.data.end());
    out.push_back(static_cast<std::uint8_t>(d.wkc));
    out.push_back(static_cast<std::uint8_t>(d.wkc >> 8));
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
    const auto header = static_cast<std::uint16_t>((body.size() & 0x7FF) | 0x1000);
    frame.push_back(static_cast<std::uint8_t>(header));
    frame.push_back(static_cast<std::uint8_t>(header >> 8));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

bool parse_frame(const std::uint8_t* bytes, std::size_t length, std::vector<Datagram>& out)
{
    out.clear();
    if (length < 16 || bytes[12] != 0x88 || bytes[13] != 0xA4 || (bytes[15] >> 4) != 1) {
        return false;
    }
    const std::size_t ecat_length = bytes[14] | ((bytes[15] & 0x07u) << 8);
    if (16 + ecat_length > length) {
        return false;
    }
    std::size_t at = 16;
    for (;;) {
        if (at + 12 > 16 + ecat_length) {
            return false;
        }
        Datagram d;
        d.command = bytes[at];
        d.index = bytes[at + 1];
        d.address = static_cast<std::uint32_t>(bytes[at + 2]) | (bytes[at + 3] << 8) |
                    (bytes[at + 4] << 16) | (static_cast<std::uint32_t>(bytes[at + 5]) << 24);
        const std::size_t data_length = bytes[at + 6] | ((bytes[at + 7] & 0x07u) << 8);
        const bool more = (bytes[at + 7] & 0x80u) != 0;
        d.irq = static_cast<std::uint16_t>(bytes[at + 8] | (bytes[at + 9] << 8));
        if (at + 12 + data_length > 16 + ecat_length) {
            return false;
        }
        d.data.assign(bytes + at + 10, bytes + at + 10 + data_length);
        d.wkc = static_cast<std::uint16_t>(bytes[at + 10 + data_length] |
                                           (bytes[at + 11 + data_length] << 8));
        out.push_back(d);
        at += 12 + data_length;
        if (!more) {
            return true;
        }
    }
}

SegmentFolder::SegmentFolder(const std::vector<std::string>& devices, const std::string& faults)
{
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
        const std::string esi =
            devices[i].rfind("TN-D", 0) == 0 ? "tarn-digital-io.xml" : "tarn-couplers.xml";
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
