// Arbitrary bytes as a segment description, read beside the example segments (so that names of
// the example ESI files find them): loaded, or refused with a message.
#include "sim/description/description.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    tarn::sim::SegmentDescription description;
    std::string error;
    const bool loaded = tarn::sim::load_segment_description_text(
        text, std::string(TARN_EXAMPLES_DIR) + "/segments", "fuzz.xml", {}, description, error);
    if (loaded ? description.slaves.empty() : error.rfind("fuzz.xml:", 0) != 0) {
        std::abort();
    }
    return 0;
}
