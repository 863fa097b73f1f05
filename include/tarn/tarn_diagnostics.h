/* The diagnostics of a master and of its configured slaves: their diagnostic words, the slaves'
 * error counters and the init command that failed last for a slave. Pure C.
 *
 * A slave is named by its configuration index (tarn/tarn_slaves.h). Every function takes the
 * master's lock while it runs: 0x8044 while the library is not started, 0x8047 for a handle that
 * names no master; on the polled platform (a master on a polled context) 0x8004. No function keeps
 * a buffer of the caller's. */
#ifndef TARN_DIAGNOSTICS_H
#define TARN_DIAGNOSTICS_H

#include "tarn/tarn_slaves.h"
#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The master's diagnostic word ("Master.InfoData.Diagnostics"): */
#define TARN_MASTER_DIAG_CHANGED 0x00000001u        /* the word changed since the last read */
#define TARN_MASTER_DIAG_PARSE_ERROR 0x00000004u    /* a received frame was refused */
#define TARN_MASTER_DIAG_LINK_DOWN 0x00000008u      /* the last scan found no slave */
#define TARN_MASTER_DIAG_INVALID_CONFIG 0x00000010u /* the bus does not match the ENI */
#define TARN_MASTER_DIAG_S2S_TIMEOUT 0x00000020u
#define TARN_MASTER_DIAG_DEFAULT_VALUES 0x00000040u /* default values are in use */
#define TARN_MASTER_DIAG_WATCHDOG 0x00000080u       /* a watchdog applies default data */
#define TARN_MASTER_DIAG_LOCKED 0x00000100u         /* a user holds the master's lock */
#define TARN_MASTER_DIAG_CYCLIC_OUTPUTS 0x00001000u /* cyclic task 0's outputs are failing */
/* Bits 0 to 2 are latched: a read through TarnGetDiagnostics or TarnGetSlaveDiagnosticStates
 * returns them and clears them. */

/* A slave's diagnostic word ("<slave>.InfoData.Diagnostics", refreshed once per pass of the
 * master's recovery beat; or the error code of the query that failed): */
#define TARN_SLAVE_DIAG_NOT_FOUND 0x00000001u      /* not on the bus (also before the first pass) */
#define TARN_SLAVE_DIAG_LOCKED 0x00000002u         /* the state machine has locked it */
#define TARN_SLAVE_DIAG_NOT_CONFIGURED 0x00000004u /* the index names no configured slave */
#define TARN_SLAVE_DIAG_REGISTER_INITCMD                                                           \
    0x00000010u /* its last failed init command: a register one */
#define TARN_SLAVE_DIAG_MAILBOX_INITCMD                                                            \
    0x00000020u /* its last failed init command: a mailbox one */

#pragma pack(push, 1)
/* 118 bytes: the master word (with TARN_MASTER_DIAG_LOCKED), the lines' state (0 with one
 * adapter; else 1 slaves on the first line only, 2 on the second only, 3 on both, plus 0x100 when
 * a line that leaves one adapter comes back at another: a ring) and the slaves found on the line
 * of the lower-indexed and of the other of the first two adapters. */
typedef struct TARN_MASTER_DIAGNOSTICS {
    uint32_t diagnostics;
    uint16_t line_state;
    uint16_t line_slaves[2];
    uint8_t reserved[108];
} TARN_MASTER_DIAGNOSTICS;
#pragma pack(pop)

/* 40 bytes per slave: its word, its identity (".InfoData.SlaveIdentity") and, with
 * "diagnostics.slaveerrorcounters.enable", the error counters of its ports 0 to 3 as its ESC
 * counts them (0 otherwise): per port the RX error counter (0x0301 + 2n), the invalid-frame
 * counter (0x0300 + 2n) and the lost-link counter (0x0310 + n), then the forwarded RX error
 * counters (0x0308 + n). */
typedef struct TARN_SLAVE_DIAGNOSTICS {
    uint32_t diagnostics;
    TARN_SLAVE_IDENTITY identity;
    uint8_t ports[4][3]; /* RX error, invalid frame, lost link */
    uint8_t forwarded_rx_errors[4];
    uint8_t reserved[4];
} TARN_SLAVE_DIAGNOSTICS;

/* The master's record (when master is not null) and one record per slave index of the list
 * (configuration indexes; an index past the configured slaves gives TARN_SLAVE_DIAG_NOT_CONFIGURED
 * and zeros). The words are read back from the process image; the latched bits of the master word
 * are cleared before the call returns, so that the next call sees only what happened since.
 * 0x8015 for a null list or records with a count; 0x8007 while no configuration is loaded (the
 * records are filled as far as they can be: word 4 for every slave). */
TARN_API TARN_RESULT TarnGetDiagnostics(TARN_HANDLE master, TARN_MASTER_DIAGNOSTICS* master_record,
                                        uint16_t count, const uint16_t* slaves,
                                        TARN_SLAVE_DIAGNOSTICS* records);

/* The bare master word (when master_word is not null), and for each slave index of the list its
 * word and its identity; an index past the configured slaves leaves its entries as they are.
 * Errors as TarnGetDiagnostics. */
TARN_API TARN_RESULT TarnGetSlaveDiagnosticStates(TARN_HANDLE master, uint32_t* master_word,
                                                  uint16_t count, const uint16_t* slaves,
                                                  uint32_t* states,
                                                  TARN_SLAVE_IDENTITY* identities);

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
