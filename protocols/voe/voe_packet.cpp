/*
 * Converts between the raw mailbox bytes and the fields of the VoE header; a parsed view points
 * into the input instead of copying it, so it lasts only as long as those bytes.
 */
#include "protocols/voe/voe_packet.h"

#include "base/byteorder.h"
#include "tarn/tarn_result.h"

TARN_RESULT voe_packet_parse(const std::uint8_t* bytes, std::uint32_t length,
                             TARN_VOE_PACKET_VIEW* view)
{
    if (view == nullptr || (bytes == nullptr && length != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    if (length < VOE_HEADER_SIZE) {
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    // The check before keeps this subtraction from wrapping; 1480 bytes leave 1474 and pass, 1481
    // are refused.
    if (length - VOE_HEADER_SIZE > VOE_DATA_MAX) {
        return TARN_E_MBX_LENGTH_INCONSISTENT;
    }
    view->vendor_id = tarn::base::load_u32(bytes);
    view->vendor_type = tarn::base::load_u16(bytes + 4);
    view->data = bytes + VOE_HEADER_SIZE;
    view->length = length - VOE_HEADER_SIZE;
    return TARN_S_OK;
}

void voe_header_store(std::uint8_t* header, std::uint32_t vendor_id, std::uint16_t vendor_type)
{
    tarn::base::store_u32(header, vendor_id);
    tarn::base::store_u16(header + 4, vendor_type);
}
