/* Compiles the driver header as C11 on its own. */
#include "pktdrv/pktdrv.h"

size_t tarn_pktdrv_header_is_c(void)
{
    return sizeof(TARN_PKTDRV_EXPORTS) + sizeof(TARN_FRAME_BUFFER);
}
