// The exports of the users module: thin shells over its services in the master's environment.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "master/users/users_services.h"
#include "tarn/tarn_users.h"

extern "C" {

// Gives C callers the lock of a master by handing each call, with its arguments unchanged, to the
// matching users service through handle_call. The handle has to be of the master kind. Pointers
// are not tested here: the services answer null ones, and their result codes go back to the
// caller.
TARN_API TARN_RESULT TarnLockMaster(TARN_HANDLE master, const char* name, uint16_t name_length)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_USERS_LOCK, name,
                       name_length);
}

TARN_API TARN_RESULT TarnLockMasterEx(TARN_HANDLE master, const char* name, uint16_t name_length,
                                      const char* password, uint16_t password_length)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_USERS_LOCK_EX, name,
                       name_length, password, password_length);
}

// The name and password may belong to another user than the holder; the service decides by
// comparing roles.
TARN_API TARN_RESULT TarnUnLockMaster(TARN_HANDLE master, const char* name, uint16_t name_length,
                                      const char* password, uint16_t password_length)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_USERS_UNLOCK, name,
                       name_length, password, password_length);
}

// length is both input and output: the room in buffer going in, the size needed with the
// terminator coming out.
TARN_API TARN_RESULT TarnGetCurrentUser(TARN_HANDLE master, char* buffer, uint16_t* length)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_USERS_GET_CURRENT,
                       buffer, length);
}

} // extern "C"
