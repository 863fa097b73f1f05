// Loads any byte string into an autoconfigurator's tree, once in one portion and once cut in two
// at a place the first byte chooses: both loads must leave the same tree. A tree
// that a load made must dump to a text that loads again, and a dump loaded and dumped again must
// come back as it was (ids, types and values). An input whose first byte is odd stands inside an
// element that the dump of any tree begins with, so that loads also make nodes from an empty
// corpus. One library, one master and one autoconfigurator serve every input; they are stopped
// before the process ends.
#include "lib/tarncore/eni_fuzz_test_support.h"
#include "tarn/tarn.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TARN_HANDLE autoconfigurator()
{
    static const TARN_HANDLE handle = [] {
        TARN_HANDLE made = 0;
        if (TarnAutoconfiguratorCreate(fuzz_master::master("tarn_ac_fuzz_"), 0, &made) !=
            TARN_S_OK) {
            std::abort();
        }
        return made;
    }();
    return handle;
}

TARN_RESULT load(const char* data, std::size_t length, std::size_t cut)
{
    const TARN_HANDLE ac = autoconfigurator();
    TARN_RESULT result = TarnAutoconfiguratorLoadStart(ac, 0);
    if (result != TARN_S_OK) {
        std::abort(); // nothing else keeps the object busy
    }
    if (cut == 0 || cut >= length) {
        result = TarnAutoconfiguratorLoadData(ac, data, static_cast<std::uint32_t>(length));
    } else {
        result = TarnAutoconfiguratorLoadData(ac, data, static_cast<std::uint32_t>(cut));
        if (result == TARN_S_OK) {
            result = TarnAutoconfiguratorLoadData(ac, data + cut,
                                                  static_cast<std::uint32_t>(length - cut));
        }
    }
    if (TarnAutoconfiguratorLoadDone(ac) != TARN_S_OK) {
        std::abort();
    }
    return result;
}

// The dump of the tree, through portions of 13 bytes.
std::string dump()
{
    const TARN_HANDLE ac = autoconfigurator();
    if (TarnAutoconfiguratorSerializationStart(ac, 0) != TARN_S_OK) {
        std::abort();
    }
    std::string text;
    for (;;) {
        char buffer[13];
        std::uint32_t written = 0;
        const TARN_RESULT result =
            TarnAutoconfiguratorSerialize(ac, buffer, sizeof(buffer), &written);
        text.append(buffer, written);
        if (result == TARN_S_OK) {
            break;
        }
        if (result != TARN_S_TRY_AGAIN || written != sizeof(buffer)) {
            std::abort();
        }
    }
    if (TarnAutoconfiguratorSerializationTerminate(ac) != TARN_S_OK) {
        std::abort();
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    // The text in a buffer of its own size, so that a read beyond it is seen.
    std::vector<char> text;
    if (length != 0 && (bytes[0] & 1) != 0) {
        static const std::string head = "<cfg Id=\"1\" Type=\"0\">";
        static const std::string tail = "</cfg>";
        text.assign(head.begin(), head.end());
        text.insert(text.end(), bytes + 1, bytes + length);
        text.insert(text.end(), tail.begin(), tail.end());
    } else {
        text.assign(bytes, bytes + length);
    }
    length = text.size();
    const std::size_t cut = length == 0 ? 0 : bytes[0] % length;
    // Where the parser finds a fault depends on the portions (a token cut by a portion's end waits
    // for the next); the nodes made before it do not.
    load(text.data(), length, 0);
    const std::string first = dump();
    load(text.data(), length, cut);
    if (dump() != first) {
        std::abort();
    }
    // The dump loads again. The loader cuts blanks at the ends of an attribute's text, which its
    // dump writes as it is: the tree of the second load is the fixed point.
    if (load(first.data(), first.size(), 0) != TARN_S_OK) {
        std::abort();
    }
    const std::string second = dump();
    if (load(second.data(), second.size(), second.size() / 2) != TARN_S_OK || dump() != second) {
        std::abort();
    }
    return 0;
}
