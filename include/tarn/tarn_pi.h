/* The process image of a master: the sizes of its two areas, and its cyclic tasks. Pure C.
 *
 * A master's process image has an inputs area (what the slaves send) and an outputs area (what
 * is sent to them). The sizes reported here are those that the loaded configuration (the ENI's
 * ProcessImage Inputs and Outputs ByteSize) gives them, grown where "processimage.extendable"
 * asks for it; they do not count the blocks that modules place in the static part. Both exports
 * start nothing: without a started library they answer 0x8044. */
#ifndef TARN_PI_H
#define TARN_PI_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The sizes in bytes, cut to 16 bits; either pointer may be null, not both (0x8015). 0x8007 while
 * the master has no configuration; 0x8047 for a handle that names no master. */
TARN_API TARN_RESULT TarnGetProcessImageSize(TARN_HANDLE master, uint16_t* inputs_size,
                                             uint16_t* outputs_size);

/* The same with 32-bit sizes. */
TARN_API TARN_RESULT TarnGetProcessImageSizeEx(TARN_HANDLE master, uint32_t* inputs_size,
                                               uint32_t* outputs_size);

/* The number of the cyclic task whose TaskId (the ENI's Cyclic/TaskId) is the given text, compared
 * byte for byte: a task's number is its position among the Cyclic elements of the ENI, from 0,
 * whatever their Priority. The first such task when several have it. 0x8204 when none has it;
 * 0x8002 for a null text or out pointer; 0x8047 for a handle that names no master. */
TARN_API TARN_RESULT TarnProcessImageGetCyclicNumByTaskId(TARN_HANDLE master, const char* task_id,
                                                          uint32_t* cyclic_number);

#ifdef __cplusplus
}
#endif

#endif
