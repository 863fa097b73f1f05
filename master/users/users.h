// Users module (module 0x4D): the users of the ENI ("EtherCATConfig/Config/Users/User": Name,
// Password, Roles) and the advisory lock of a master by one of them.
//
// The lock is a marker for cooperating clients: no service of the library refuses work because a
// user holds the master. A smaller role number is a stronger role; a user releases a lock held by
// a user of the same or a weaker role, their own included.
//
// Name and Password stand in the ENI combined byte by byte by exclusive-or with
// TARN_USERS_SCRAMBLE, the value the tools that write users into an ENI use. That is obfuscation,
// not protection: anybody who can read the ENI can read the passwords.
//
// The list is read from the XML element events of a configuration load and dropped, together
// with the lock, when the next configuration is about to be loaded. An incomplete User (no name,
// no password, or role 0) fails the load with 0x802B. Everything runs in the thread that loads or
// calls, under the master lock; the module keeps no lock of its own.
#pragma once

#include "core/env/env.h"
#include "master/users/users_services.h"

#include <cstdint>

// The byte every character of an ENI user's name and password is combined with. It flips the low
// four bits only, so printable ASCII stays printable and UTF-8 keeps its structure.
inline constexpr std::uint8_t TARN_USERS_SCRAMBLE = 0x0F;

TARN_RESULT users_module_entry(TARN_ENV* env, void* module_context);
