/* The EtherCAT states of a master and of its configured slaves: requesting a state and reading
 * the states the master has brought the slaves to. Pure C.
 *
 * States as the AL status gives them: 1 INIT, 2 PRE-OPERATIONAL, 3 BOOTSTRAP, 4 SAFE-OPERATIONAL,
 * 8 OPERATIONAL; 0 for none. A request only records the state wanted: while cyclic operation runs,
 * the master moves the slaves towards it, one state group per pass of its recovery beat (INIT to
 * OPERATIONAL takes three passes), with the ENI's init commands. A slave is named by its
 * configuration index (tarn/tarn_slaves.h).
 *
 * Every function takes the master's lock while it runs: 0x8044 while the library is not started,
 * 0x8047 for a handle that names no master, 0x8007 while no configuration is loaded. No function
 * keeps a buffer of the caller's. */
#ifndef TARN_STATES_H
#define TARN_STATES_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The event (tarn/tarn_events.h) a master raises when a slave refuses a state: the slave's AL
 * status shows the error indication where the state machine checks it. p1 is the slave's station
 * address, p2 the state it was to leave (low half) and the state it was to reach (high half), p3
 * its AL status code, 0xFFFFFFFF when the code could not be read. The event's text names the
 * code's meaning in the EtherCAT standard: "Slave 1004 refused the state change PREOP->SAFEOP: AL
 * status code 0x001E Invalid input configuration". The state machine goes on checking the slave
 * until the init command's Validate/Timeout has run out. */
#define TARN_EVENT_SLAVE_REFUSED_STATE 0x102D001Du

/* The event a master raises when it finds a slave's AL status showing the error indication at the
 * start of a pass (the slave left its state on its own, or a refusal that no check of the state
 * saw): once per error, with p1 the slave's station address, p2 the state the slave reports (low
 * half) and the state the master had brought it to (high half), p3 its AL status code,
 * 0xFFFFFFFF when the code could not be read: "Slave 1005 shows an AL status error in SAFEOP: AL
 * status code 0x001B Process data watchdog (master's state OP)". The master then acknowledges the
 * error (AL control with the acknowledge bit, in the state the slave reports), so that the
 * slave takes state requests again, unless the slave is locked after its failed attempts. */
#define TARN_EVENT_SLAVE_AL_ERROR 0x102D001Eu

/* Requests a state of the whole bus. 0x800B for a state that is none of 1, 2, 3, 4, 8. */
TARN_API TARN_RESULT TarnRequestMasterState(TARN_HANDLE master, uint8_t state);
/* The master's state after the last pass: the requested one when a slave has reached it. 0x8002
 * without out. */
TARN_API TARN_RESULT TarnGetMasterState(TARN_HANDLE master, uint8_t* state);
/* The state last requested of the master. 0x8002 without out. */
TARN_API TARN_RESULT TarnGetMasterReqState(TARN_HANDLE master, uint8_t* state);
/* Requests a state of one slave (index: its configuration index, not its station address); 0 lets
 * it follow the master's requested state (refused with
 * 0x8017 when the setting "transition.disableslavefollowstate" is on). 0x8002 for an index at or
 * past the slave count or another state. */
TARN_API TARN_RESULT TarnRequestSlaveState(TARN_HANDLE master, uint16_t index, uint8_t state);
/* The state the master has brought the slave (its configuration index) to. 0x8002 for a bad index
 * or without out. */
TARN_API TARN_RESULT TarnGetSlaveState(TARN_HANDLE master, uint16_t index, uint8_t* state);
/* The state requested of the slave (its configuration index; 0: it follows the master). 0x8002
 * as above. */
TARN_API TARN_RESULT TarnGetSlaveReqState(TARN_HANDLE master, uint16_t index, uint8_t* state);
/* 1 when the bus is not as configured and requested: after a failed pass or bus scan, and after
 * a pass at whose end a configured slave (other than a hot-plug one) is not on the bus, a slave
 * shows an AL status error or a slave is not in the state requested of it; 1 from the
 * configuration's load until the first pass has ended well. 0 after a good pass that leaves every
 * slave in its requested state. 0x8015 without out; 0x803A before the master's start. */
TARN_API TARN_RESULT TarnGetBusStatus(TARN_HANDLE master, uint32_t* status);
/* Not available: always 0x8004. */
TARN_API TARN_RESULT TarnClearSlaveStateError(TARN_HANDLE master, uint16_t index);

#ifdef __cplusplus
}
#endif

#endif
