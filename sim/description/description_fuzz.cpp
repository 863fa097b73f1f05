// Segment descriptions as anyone may write them, read beside the example segments (so that names
// of the example ESI files find them): loaded, or refused with a message that names the place.
// The first byte chooses the way: the rest as raw text, or as a description put together from
// the elements, attributes and values the reader knows, so that the fuzzer reaches its checks.
#include "sim/description/description.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

namespace {

// Numbers around the 16-bit and 32-bit limits stand beside names that put_together really gives
// out: s0 to s2 are slaves, and s1:2 is port 2 of s1. value() picks by remainder, so adding or
// moving an entry changes what a saved input stands for. With these 44 entries, byte 50 picks 50 %
// 44 = 6, which is "65".
constexpr const char* kValues[] = {
    "0",
    "1",
    "2",
    "3",
    "8",
    "64",
    "65",
    "0x0110",
    "0xFFFF",
    "65536",
    "4294967296",
    "-1",
    "#1",
    "s0",
    "s1",
    "s2",
    "s1:2",
    "s0:3",
    "keep",
    "never",
    "none",
    "bad",
    "good",
    "ok",
    "error",
    "absent",
    "read",
    "write",
    "any",
    "OP",
    "SAFEOP",
    "PREOP",
    "master",
    "mii",
    "ebus",
    "4",
    "tarn-digital-io.xml",
    "TN-DI2008",
    "TN-DO2108",
    "tarn-couplers.xml",
    "TN-EC1100",
    "tarn-analog-in.xml",
    "TN-AI3004",
    "",
};

struct Element {
    const char* name;
    std::initializer_list<const char*> attributes;
};

constexpr const char* kSlaveAttributes[] = {
    "Name",     "Esi",           "Device",      "Upstream", "Alias",  "AliasRegister",
    "DeviceId", "DeviceIdDelay", "SiiChecksum", "SiiRaw",   "Serial", "ForwardingDelay",
};

const Element kSlaveChildren[] = {
    {"Esc", {"EepromLoad", "EepromPdi", "EepromRead", "EepromBusyFrames", "RamKb", "Fmmus"}},
    {"Port", {"Number", "Physical", "Link"}},
    {"Input", {"Bit", "Bits", "From", "FromBit", "Counter", "Value"}},
};

const Element kFaults[] = {
    {"IgnoreRegister", {"Slave", "Address", "Length", "Access", "Frame", "Until"}},
    {"Plug", {"Slave", "Frame"}},
    {"Unplug", {"Slave", "Frame"}},
    {"AlError", {"Slave", "Frame", "Code", "To"}},
    {"LinkBreak", {"Slave", "Peer", "Frame", "Heal"}},
    {"EepromBusy", {"Slave", "Polls"}},
};

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    // Past the end it gives 0 instead of failing, so a short input still finishes its element:
    // counts become 0 and choices fall on the first entry of a table.
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::string value(Bytes& in)
{
    return kValues[in.next() % std::size(kValues)];
}

std::string attributes(Bytes& in, const char* const* names, std::size_t count)
{
    std::string text;
    // Zero to three attributes, drawn independently, so a name may come twice in one element or
    // repeat one that put_together has already written.
    const int n = in.next() % 4;
    for (int i = 0; i < n; ++i) {
        text += std::string(" ") + names[in.next() % count] + "=\"" + value(in) + "\"";
    }
    return text;
}

std::string element(Bytes& in, const Element& e)
{
    const std::vector<const char*> names(e.attributes);
    return std::string("<") + e.name + attributes(in, names.data(), names.size()) + "/>";
}

std::string put_together(Bytes& in)
{
    std::string text = "<Segment>\n";
    // One to four slaves: a byte of 6 gives 1 + 6 % 4 = 3, named s0 to s2.
    int slaves = 1 + in.next() % 4;
    for (int s = 0; s < slaves; ++s) {
        text += "<Slave Name=\"s" + std::to_string(s) + "\" Esi=\"tarn-digital-io.xml\" Device=\"" +
                (in.next() % 2 != 0 ? "TN-DI2008" : "TN-DO2108") + "\"" +
                attributes(in, kSlaveAttributes, std::size(kSlaveAttributes)) + ">";
        const int children = in.next() % 4;
        for (int c = 0; c < children; ++c) {
            text += element(in, kSlaveChildren[in.next() % std::size(kSlaveChildren)]);
        }
        text += "</Slave>\n";
    }
    text += "<Faults>";
    // Choosing the fault takes at least one byte per pass, so the loop ends with the input. With
    // no bytes left, the <Faults> element stays empty.
    while (!in.empty()) {
        text += element(in, kFaults[in.next() % std::size(kFaults)]);
    }
    return text + "</Faults>\n</Segment>\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::string text;
    // The low bit decides, so an odd first byte means raw text and an even one a built
    // description. An input of one byte gives an empty text or a segment of one slave.
    if ((data[0] & 1) != 0) {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        Bytes in(data + 1, size - 1);
        text = put_together(in);
    }
    tarn::sim::SegmentDescription description;
    std::string error;
    const bool loaded = tarn::sim::load_segment_description_text(
        text, std::string(TARN_EXAMPLES_DIR) + "/segments", "fuzz.xml", {}, description, error);
    // This is the property under test: a description that loads has at least one slave, and a
    // refusal starts with the given file name and a colon. rfind from position 0 looks at the
    // start only. The abort turns a breach into a crash that the fuzzer records with its input.
    if (loaded ? description.slaves.empty() : error.rfind("fuzz.xml:", 0) != 0) {
        std::abort();
    }
    return 0;
}
