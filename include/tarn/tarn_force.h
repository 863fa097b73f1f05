/* Forced variables: bit ranges of a master's inputs or outputs area held at values the
 * application sets, whatever the slaves deliver or any writer below the force priority
 * ("forcevariable.piclientpriority", 90 by default) writes, until they are released or the
 * configuration goes. Pure C.
 *
 * Offsets and sizes are bits; a value holds the range's bits from bit 0 of its first byte on, as
 * many bytes as the size needs. Forcing a range that is forced already changes its value; a
 * range is released only as it was forced (the same offset and size). Each call waits for the
 * master's work executor to apply the change, at most 10 s (0x8018 then), and leaves the master
 * lock meanwhile; a force or release of another thread meanwhile answers 0x803F.
 *
 * Results: 0 when the range is forced or released; 0x8002 for a missing value, a size of 0, a
 * range beyond the area, or (release) a range that is not forced; 0x8001 when
 * "forcevariable.maxcount" ranges are forced already; 0x8027 for a size above
 * "forcevariable.maxbitsize"; 0x8007 before a configuration is loaded; the error of the process
 * image when the range cannot be mapped (0x850B: a writer of the force priority maps its bits),
 * and then nothing stays forced. 0x8047 for a handle that names no master; 0x8004 on the polled
 * platform, where the force and release functions are not served.
 *
 * The mask functions copy min(*length, the area's size) bytes of the area's force mask, one bit
 * per image bit, set while the bit is forced, and return the copied length in *length; 0x8002 for
 * a missing buffer or length. */
#ifndef TARN_FORCE_H
#define TARN_FORCE_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

TARN_API TARN_RESULT TarnForceInputVariable(TARN_HANDLE master, uint16_t bit_offset,
                                            const void* value, uint16_t bit_size);
TARN_API TARN_RESULT TarnForceInputVariableEx(TARN_HANDLE master, uint32_t bit_offset,
                                              const void* value, uint32_t bit_size);
TARN_API TARN_RESULT TarnForceOutputVariable(TARN_HANDLE master, uint16_t bit_offset,
                                             const void* value, uint16_t bit_size);
TARN_API TARN_RESULT TarnForceOutputVariableEx(TARN_HANDLE master, uint32_t bit_offset,
                                               const void* value, uint32_t bit_size);
TARN_API TARN_RESULT TarnUnforceInputVariable(TARN_HANDLE master, uint16_t bit_offset,
                                              uint16_t bit_size);
TARN_API TARN_RESULT TarnUnforceInputVariableEx(TARN_HANDLE master, uint32_t bit_offset,
                                                uint32_t bit_size);
TARN_API TARN_RESULT TarnUnforceOutputVariable(TARN_HANDLE master, uint16_t bit_offset,
                                               uint16_t bit_size);
TARN_API TARN_RESULT TarnUnforceOutputVariableEx(TARN_HANDLE master, uint32_t bit_offset,
                                                 uint32_t bit_size);
TARN_API TARN_RESULT TarnGetInputsMask(TARN_HANDLE master, void* buffer, uint16_t* length);
TARN_API TARN_RESULT TarnGetInputsMaskEx(TARN_HANDLE master, void* buffer, uint32_t* length);
TARN_API TARN_RESULT TarnGetOutputsMask(TARN_HANDLE master, void* buffer, uint16_t* length);
TARN_API TARN_RESULT TarnGetOutputsMaskEx(TARN_HANDLE master, void* buffer, uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif
