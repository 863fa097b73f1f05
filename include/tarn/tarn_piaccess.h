/* The application's access to a master's process image. Pure C.
 *
 * Every function with a master handle copies between the image and a copy the library keeps, in
 * one request over the whole area: what an application reads or writes is the image of one
 * instant, never a torn one. Writes go below every module's writer: bits that a module (or a
 * forced variable) writes keep their value. The functions wait while the request runs.
 *
 * Brackets: TarnStartReadInputs returns the library's copy of the inputs, refreshed; nested calls
 * return it unchanged until the matching TarnDoneReadInputs; TarnStartWriteOutputs returns the
 * copy of the outputs, refreshed, and the outermost TarnDoneWriteOutputs writes it back (after
 * copying the data given, unless it is the copy itself). The Ex forms keep copies of their own
 * and transfer on every call; the shadows are further copies, fresh at every call. The pointers
 * stay valid until the next configuration load or until the master is freed. Offsets, sizes and
 * lengths are bytes; the Dw forms take and give 32-bit sizes.
 *
 * Common results: 0x8015 for a missing pointer that the call needs; 0x8002 for a range beyond its
 * area (nothing is copied); 0x8047 for a handle that names no master; 0x8044 while the library is
 * not started; 0x8004 on the polled platform, where these functions are not served. */
#ifndef TARN_PIACCESS_H
#define TARN_PIACCESS_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

TARN_API TARN_RESULT TarnGetInputs(TARN_HANDLE master, uint16_t offset, void* data,
                                   uint16_t length);
TARN_API TARN_RESULT TarnGetOutputs(TARN_HANDLE master, uint16_t offset, void* data,
                                    uint16_t length);
/* With a mask, only the bits set in it change. */
TARN_API TARN_RESULT TarnSetOutputs(TARN_HANDLE master, uint16_t offset, const void* data,
                                    const void* mask, uint16_t length);
/* A value of 1 to 64 bits (as many bytes as it needs; bit 0 in bit 0 of the first byte). */
TARN_API TARN_RESULT TarnGetInputVariable(TARN_HANDLE master, uint16_t bit_size,
                                          uint16_t bit_offset, void* value);
TARN_API TARN_RESULT TarnGetOutputVariable(TARN_HANDLE master, uint16_t bit_size,
                                           uint16_t bit_offset, void* value);
/* A value of 1 to 32 bits. */
TARN_API TARN_RESULT TarnSetOutputVariable(TARN_HANDLE master, uint16_t bit_size,
                                           uint16_t bit_offset, uint32_t value);

TARN_API TARN_RESULT TarnStartReadInputs(TARN_HANDLE master, uint8_t** buffer, uint16_t* size);
TARN_API TARN_RESULT TarnDoneReadInputs(TARN_HANDLE master);
/* Both pointers may be null: the bracket is opened all the same. */
TARN_API TARN_RESULT TarnStartWriteOutputs(TARN_HANDLE master, uint8_t** buffer, uint16_t* size);
TARN_API TARN_RESULT TarnDoneWriteOutputs(TARN_HANDLE master, const void* data, uint16_t length);
TARN_API TARN_RESULT TarnStartReadInputsEx(TARN_HANDLE master, uint8_t** buffer, uint16_t* size);
TARN_API TARN_RESULT TarnDoneReadInputsEx(TARN_HANDLE master);
TARN_API TARN_RESULT TarnStartWriteOutputsEx(TARN_HANDLE master, uint8_t** buffer,
                                             uint16_t* size);
TARN_API TARN_RESULT TarnDoneWriteOutputsEx(TARN_HANDLE master, const void* data,
                                            uint16_t length);
TARN_API TARN_RESULT TarnGetInputsShadow(TARN_HANDLE master, uint8_t** buffer, uint16_t* size);
TARN_API TARN_RESULT TarnGetOutputsShadow(TARN_HANDLE master, uint8_t** buffer, uint16_t* size);

TARN_API TARN_RESULT TarnStartReadInputsDw(TARN_HANDLE master, uint8_t** buffer, uint32_t* size);
TARN_API TARN_RESULT TarnStartWriteOutputsDw(TARN_HANDLE master, uint8_t** buffer,
                                             uint32_t* size);
TARN_API TARN_RESULT TarnDoneWriteOutputsDw(TARN_HANDLE master, const void* data,
                                            uint32_t length);
TARN_API TARN_RESULT TarnStartReadInputsExDw(TARN_HANDLE master, uint8_t** buffer,
                                             uint32_t* size);
TARN_API TARN_RESULT TarnStartWriteOutputsExDw(TARN_HANDLE master, uint8_t** buffer,
                                               uint32_t* size);
TARN_API TARN_RESULT TarnDoneWriteOutputsExDw(TARN_HANDLE master, const void* data,
                                              uint32_t length);
TARN_API TARN_RESULT TarnGetInputsShadowDw(TARN_HANDLE master, uint8_t** buffer, uint32_t* size);
TARN_API TARN_RESULT TarnGetOutputsShadowDw(TARN_HANDLE master, uint8_t** buffer,
                                            uint32_t* size);

/* The access's own watchdog is not offered: both answer 0x8004. */
TARN_API TARN_RESULT TarnEnableWatchdog(TARN_HANDLE master, uint8_t enable, uint32_t value);
TARN_API TARN_RESULT TarnWatchdogIsEnabled(TARN_HANDLE master, uint8_t* enabled);

/* Bits of an image the caller holds (a copy got above, for example); no library state. 0x8015 for
 * a missing image or buffer. Get/SetData copy a run of bits (0x8002 for a count of 0), bit 0 of
 * the buffer first; Get/SetVariable read and write values of 1 to 64 bits (0x8002 otherwise). */
TARN_API TARN_RESULT TarnGetData(const void* image, void* data, uint16_t bit_count,
                                 uint16_t bit_offset);
TARN_API TARN_RESULT TarnSetData(void* image, const void* data, uint16_t bit_count,
                                 uint16_t bit_offset);
TARN_API TARN_RESULT TarnGetVariable(const void* image, void* value, uint16_t bit_size,
                                     uint16_t bit_offset);
TARN_API TARN_RESULT TarnGetVariableEx(const void* image, void* value, uint32_t bit_size,
                                       uint32_t bit_offset);
TARN_API TARN_RESULT TarnSetVariable(void* image, const void* value, uint16_t bit_size,
                                     uint16_t bit_offset);
TARN_API TARN_RESULT TarnSetVariableEx(void* image, const void* value, uint32_t bit_size,
                                       uint32_t bit_offset);

#ifdef __cplusplus
}
#endif

#endif
