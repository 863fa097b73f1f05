// Loads any byte string as an ENI, once in one call and once cut in two at a place the first byte
// chooses: both loads must end alike, and a load that succeeds must leave exactly the bytes in
// the cached copy. An input whose first byte is odd stands inside a complete ENI, so that loads
// also succeed from an empty corpus; with its two low bits set, inside a slave's CoE InitCmd. One
// library and one master serve every input; both are stopped before the process ends.
#include "lib/tarncore/eni_fuzz_test_support.h"
#include "master/configurator/configurator.h"
#include "tarn/tarn.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TARN_HANDLE master()
{
    return fuzz_master::master("tarn_cfg_fuzz_");
}

TARN_RESULT load(const char* data, std::size_t length, std::size_t cut)
{
    std::uint32_t identifier = 0;
    if (cut == 0 || cut >= length) {
        return TarnLoadConfigFromString(master(), data, static_cast<std::uint32_t>(length), 1,
                                        &identifier);
    }
    const TARN_RESULT first =
        TarnLoadConfigFromString(master(), data, static_cast<std::uint32_t>(cut), 0, &identifier);
    if (first != TARN_S_OK) {
        return first;
    }
    return TarnLoadConfigFromString(master(), data + cut, static_cast<std::uint32_t>(length - cut),
                                    1, &identifier);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    // The text in a buffer of its own size, so that a read beyond it is seen.
    std::vector<char> text;
    if (length != 0 && (bytes[0] & 3) == 3) {
        // The inside of a slave's CoE init command.
        static const std::string head =
            "<EtherCATConfig><Config><Master><Info><Name>F</Name></Info></Master><Slave><Info>"
            "<Name>S</Name><PhysAddr>1001</PhysAddr></Info><Mailbox><Protocol>CoE</Protocol>"
            "<CoE><InitCmds><InitCmd>";
        static const std::string tail =
            "</InitCmd></InitCmds></CoE></Mailbox></Slave></Config></EtherCATConfig>";
        text.assign(head.begin(), head.end());
        text.insert(text.end(), bytes + 1, bytes + length);
        text.insert(text.end(), tail.begin(), tail.end());
    } else if (length != 0 && (bytes[0] & 1) != 0) {
        static const std::string head =
            "<EtherCATConfig><Config><Master><Info><Name>F</Name></Info></Master>";
        static const std::string tail = "</Config></EtherCATConfig>";
        text.assign(head.begin(), head.end());
        text.insert(text.end(), bytes + 1, bytes + length);
        text.insert(text.end(), tail.begin(), tail.end());
    } else {
        text.assign(bytes, bytes + length);
    }
    length = text.size();
    const std::size_t cut = length == 0 ? 0 : bytes[0] % length;
    const TARN_RESULT whole = load(text.data(), length, 0);
    const TARN_RESULT split = load(text.data(), length, cut);
    if (whole != split) {
        std::abort();
    }
    if (whole != TARN_S_OK) {
        return 0;
    }
    std::vector<char> back(length + 16);
    std::uint32_t size = static_cast<std::uint32_t>(back.size());
    std::uint8_t end = 0;
    if (TarnDownloadConfigAsString(master(), back.data(), &size, 0, &end) != TARN_S_OK ||
        size != length || std::string(back.data(), size) != std::string(text.data(), length)) {
        std::abort();
    }
    return 0;
}
