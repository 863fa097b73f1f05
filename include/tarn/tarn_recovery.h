/* Auto-recovery of a master: the beat at which the modules that can repair a disturbed bus start
 * their recovery while cyclic operation runs. Pure C. */
#ifndef TARN_RECOVERY_H
#define TARN_RECOVERY_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the beat's period in ms (10 ... 2000, default 100) by writing the output variable
 * "Master.msAutorecoveryTimeout"; it takes effect at the next cyclic start. 0x8040 outside the
 * range; 0x8047 for a handle that names no master; 0x8044 while the library is not started. */
TARN_API TARN_RESULT TarnSetAutoRecoveryTimeout(TARN_HANDLE master, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* TARN_RECOVERY_H */
