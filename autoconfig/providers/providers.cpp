// The list of the autoconfigurator's providers. The order is the order of their steps in a pass;
// an entry without a function belongs to a provider that records nothing yet and keeps its place.
#include "autoconfig/providers/providers.h"

#include <cstdint>
#include <iterator>

namespace {

// Walks a constant table of providers and calls the entry function of each row that has one,
// stopping at the first failure. The position in the table decides the order, while the number
// plays no part in the loop.
struct ProviderEntry {
    std::uint32_t number;
    const char* what;
    TARN_RESULT (*entry)(TARN_ENV* env);
};

// Moving a row changes what a step finds in the tree. 0x08 stands before 0x0A, which reads on
// behind the header that 0x08 stored. 0x09 stands after 0x0A, so a source chosen in one pass is
// acted on by 0x0A in the next.
constexpr ProviderEntry kProviders[] = {
    {0x16, "export of the generated ENI", nullptr},
    {0x0F, "bus scan and slave count", autoconf_scanbus_entry},
    {0x05, "station addresses", autoconf_physaddr_entry},
    {0x08, "slave identity from the SII", autoconf_sii_entry},
    {0x0A, "slave description from the SII", autoconf_buseeprom_entry},
    {0x0B, "ESI cache", nullptr},
    {0x0C, "slave library from ESI files", nullptr},
    {0x09, "choice of each slave's description source", autoconf_sources_entry},
    {0x07, "state-change init commands", autoconf_stateinit_entry},
    {0x11, "EEPROM assignment init commands", autoconf_eeassign_entry},
    {0x01, "process-image map", nullptr},
    {0x02, "bus I/O requests and cyclic frames", nullptr},
    {0x03, "cyclic frame layout", nullptr},
    {0x04, "slave process-data layout", nullptr},
    {0x06, "SM and FMMU init commands", nullptr},
    {0x0D, "master init commands", autoconf_masterinit_entry},
    {0x10, "process-image variables", nullptr},
    {0x0E, "ENI writer", nullptr},
    {0x12, "mailbox-state polling area", nullptr},
    {0x13, "EoE settings and init commands", nullptr},
    {0x14, "distributed clocks", nullptr},
    {0x15, "safety connections", nullptr},
};

} // namespace

TARN_RESULT autoconf_providers_entry(TARN_ENV* env)
{
    for (const ProviderEntry& provider : kProviders) {
        if (provider.entry == nullptr) {
            continue;
        }
        const TARN_RESULT result = provider.entry(env);
        // Providers after the failing one are not entered, and what earlier ones recorded is not
        // undone here.
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}
