// Parses any byte string as an adapter URL: the text is copied into a buffer of its own length
// and terminator, so that a read beyond it is seen by ASan, and every accepted URL must give an
// id, a priority and a name within their bounds, the name being the text after the first "/".
#include "transport/netdrv/netdrv.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    std::vector<char> url(bytes, bytes + length);
    url.push_back('\0');
    // The out buffer's size comes from the input's first byte, so that short buffers are tried.
    const std::size_t name_size = length == 0 ? TARN_NETDRV_VLAN_NAME_MAX + 1
                                              : (bytes[0] * 3u) % (TARN_NETDRV_VLAN_NAME_MAX + 2);
    std::vector<char> name(name_size + 1, '\x7f'); // one guard byte past the size given
    std::uint16_t id = 0xFFFF;
    std::uint16_t prio = 0xFFFF;
    const TARN_RESULT r = netdrv_parse_vlan_url(url.data(), &id, &prio, name.data(), name_size);
    if (r != 0) {
        if (r != 0x8002u || id != 0xFFFF || prio != 0xFFFF || name[0] != '\x7f') {
            std::abort();
        }
        return 0;
    }
    if (std::strncmp(url.data(), "vlan://", 7) != 0) {
        std::abort();
    }
    const char* slash = std::strchr(url.data() + 7, '/');
    if (slash == nullptr) {
        std::abort();
    }
    const std::size_t name_length = std::strlen(name.data());
    if (id > TARN_NETDRV_VLAN_ID_MAX || prio > TARN_NETDRV_VLAN_PRIO_MAX || name_length == 0 ||
        name_length > TARN_NETDRV_VLAN_NAME_MAX || name_length >= name_size ||
        name[name_size] != '\x7f' || std::strcmp(name.data(), slash + 1) != 0) {
        std::abort();
    }
    return 0;
}
