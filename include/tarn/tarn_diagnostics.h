/* The diagnostics of a master and of its configured slaves: the init command that failed last for
 * a slave. Pure C.
 *
 * A slave is named by its configuration index (tarn/tarn_slaves.h). Every function takes the
 * master's lock while it runs: 0x8044 while the library is not started, 0x8047 for a handle that
 * names no master; on the polled platform (a master on a polled context) 0x8004. No function keeps
 * a buffer of the caller's. */
#ifndef TARN_DIAGNOSTICS_H
#define TARN_DIAGNOSTICS_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The init command that failed last for the slave, as its variable
 * "<slave>.InfoData.LastInitErrorCmd" holds it: the command type (1 a register command of the
 * slave controller, else the mailbox protocol of a mailbox command: 2 CoE, 3 EoE, 4 FoE, 5 AoE,
 * 6 VoE, 7 SoE; 0 none), the error type (register commands: 2 the validation timed out, 3 the
 * validation failed, 4 the command failed; mailbox commands: 2 a time-out, 3 a wrong or missing
 * answer, 5 a refused transition or an aborted SDO transfer, 1 any other failure), the command's
 * index and the code of its transition (the state it left in the high byte, the one it was to
 * reach in the low byte: 0x0102 INIT to PRE-OPERATIONAL, 0x0204 PRE-OPERATIONAL to
 * SAFE-OPERATIONAL). An entry goes back to 0 whenever the slave changes its state.
 *
 * Mode 0 reads the entry into the four values (none may be null); mode 2 asks for the entry to be
 * cleared and returns at once (it reads 0 shortly after); any other mode 0x8002, mode 1 0x8004.
 * 0x8007 while no configuration is loaded, 0x8002 for an index past the configured slaves, 0x8015
 * for a null value. */
TARN_API TARN_RESULT TarnGetFailedSlaveInitCmd(TARN_HANDLE master, uint16_t slave, uint16_t mode,
                                               uint16_t* command_type, uint16_t* command_index,
                                               uint16_t* error_type, uint16_t* transition);

#ifdef __cplusplus
}
#endif

#endif /* TARN_DIAGNOSTICS_H */
