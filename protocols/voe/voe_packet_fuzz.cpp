// Bytes a slave sends as a VoE packet: parsed as the engine and the publication parse them, the
// view staying inside the bytes and the data within the limit.
#include "protocols/voe/voe_packet.h"
#include "tarn/tarn_result.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096) {
        return 0;
    }
    TARN_VOE_PACKET_VIEW view = {};
    const auto length = static_cast<std::uint32_t>(size);
    const TARN_RESULT result = voe_packet_parse(data, length, &view);
    if (result == TARN_S_OK) {
        if (view.data != data + VOE_HEADER_SIZE || view.length + VOE_HEADER_SIZE != length ||
            view.length > VOE_DATA_MAX) {
            std::abort();
        }
    } else if (result != TARN_E_MBX_DATA_TOO_SHORT && result != TARN_E_MBX_LENGTH_INCONSISTENT) {
        std::abort();
    }
    return 0;
}
