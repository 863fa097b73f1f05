/* Users of the configuration and the advisory lock of a master by one of them. Pure C.
 *
 * The users come from the ENI that was loaded last ("EtherCATConfig/Config/Users/User" with Name,
 * Password and Roles; a smaller role number is a stronger role). Name and Password are stored in
 * the ENI combined byte by byte with a fixed value by exclusive-or, the format the ENI tools write:
 * that is obfuscation, not protection. Anybody who can read the ENI can read the passwords.
 *
 * The lock is advisory: it tells cooperating clients who works with the master; no function of
 * the library refuses work because a user holds it. Loading another configuration drops the list
 * and releases the lock.
 *
 * Names are compared without regard to the case of the letters A to Z, passwords exactly. Lengths
 * are in characters, without a terminating NUL. Every function takes the master's lock while it
 * runs: 0x8044 while the library is not started, 0x8047 for a handle that names no master. */
#ifndef TARN_USERS_H
#define TARN_USERS_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first user of that name holds the master. 0x8015 for a null name; 0x8200 when a user holds
 * it already (the same one too); 0x8202 when the configuration has no such user. */
TARN_API TARN_RESULT TarnLockMaster(TARN_HANDLE master, const char* name, uint16_t name_length);

/* As TarnLockMaster, for the user with that name and password. 0x8015 for a null name or
 * password; 0x8202 when no user has both. */
TARN_API TARN_RESULT TarnLockMasterEx(TARN_HANDLE master, const char* name, uint16_t name_length,
                                      const char* password, uint16_t password_length);

/* Releases the lock when the user with that name and password has the holder's role or a
 * stronger one. 0 when nobody holds the master; 0x8015 for a null name or password; 0x8202 when
 * no user has that name and password; 0x8201 when the user's role is weaker than the holder's. */
TARN_API TARN_RESULT TarnUnLockMaster(TARN_HANDLE master, const char* name, uint16_t name_length,
                                      const char* password, uint16_t password_length);

/* The name of the user who holds the master. *length gives the buffer's size and comes back as
 * the name's length with its terminating NUL, 0 when nobody holds the master. At most *length
 * characters are copied; 1 (TARN_S_BUFFER_LIMIT) when buffer is null or too short (a shortened
 * copy is not terminated); 0x8015 for a null length. The buffer stays the caller's. */
TARN_API TARN_RESULT TarnGetCurrentUser(TARN_HANDLE master, char* buffer, uint16_t* length);

#ifdef __cplusplus
}
#endif

#endif /* TARN_USERS_H */
