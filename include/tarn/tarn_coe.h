/* CoE emergencies of a master's slaves: every emergency a CoE slave sends is raised as an
 * information event (0x40310000 + the slave's station address) and kept, with the master's local
 * time at which it came, in a queue per CoE slave of the configuration; the queue holds
 * "mailbox.coe.emergency.maxmessagescount" messages (64 by default, 0 switches the queues off)
 * and drops newer ones while it is full. Pure C. */
#ifndef TARN_COE_H
#define TARN_COE_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The emergencies waiting for the slave (its configuration index): 0 with *count >= 1; 2 with
 * *count 0; 0x800A for a slave without CoE; 0x8015 for a null count. With the queues off *count
 * is 0 and the result 0. 0x8047 for a handle that names no master, 0x8044 while the library is
 * not started. */
TARN_API TARN_RESULT TarnGetSlaveEmgMessagesCount(TARN_HANDLE master, uint16_t slave,
                                                  uint16_t* count);

/* The oldest waiting emergency of the slave: its error code, its five manufacturer bytes followed
 * by three zero bytes into data (8 bytes, or null), and its time stamp (ns of the master's local
 * time); remove = 1 takes it out of the queue. 2 when none waits (outputs zero); 0x800A, 0x8015
 * (null error code or time stamp) as above; with the queues off 2. */
TARN_API TARN_RESULT TarnGetSlaveNextEmgMessage(TARN_HANDLE master, uint16_t slave, uint8_t remove,
                                                uint16_t* error_code, uint8_t* data,
                                                uint64_t* time_stamp);

#ifdef __cplusplus
}
#endif

#endif /* TARN_COE_H */
