// Any bytes walked as a slave's SII image: counted, then collected into exactly the room the
// count asked for; every string and record found must lie inside the image.
#include "autoconfig/providers/sii_categories.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tarn::autoconf;
    const auto length = static_cast<std::uint32_t>(size);
    SiiLayout layout{};
    sii_walk(data, length, &layout);
    std::vector<SiiText> strings(layout.string_count);
    std::vector<std::uint8_t> fmmus(layout.fmmu_count);
    std::vector<SiiSyncManager> sms(layout.sm_count);
    std::vector<SiiPdo> pdos(layout.pdo_count);
    std::vector<SiiPdoEntry> entries(layout.entry_count);
    SiiLayout filled{strings.data(), layout.string_count, fmmus.data(), layout.fmmu_count,
                     sms.data(),     layout.sm_count,     pdos.data(),  layout.pdo_count,
                     entries.data(), layout.entry_count};
    sii_walk(data, length, &filled);
    if (filled.string_count != layout.string_count || filled.entry_count != layout.entry_count ||
        filled.faults != layout.faults) {
        std::abort();
    }
    for (const SiiText& text : strings) {
        if (text.offset + text.length > length) {
            std::abort();
        }
    }
    for (const SiiPdo& pdo : pdos) {
        if (pdo.first_entry + pdo.entries > entries.size()) {
            std::abort();
        }
    }
    return 0;
}
