// Services of the users module (module 0x4D): the users an ENI lists and the one who holds the
// master. Declared and implemented in every master environment; the exports of tarn_users.h call
// them under the master lock in the caller's thread. None of them blocks or allocates.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_USERS = 0x4D;

// (name, name length) the first user of that name (letters compared without case) becomes the
// holder. 0; 0x8015 null name; 0x8200 already held (also by the same user); 0x8202 no such user.
inline constexpr Service<0x4D0000, const char*, std::uint16_t> SVC_USERS_LOCK{};
// (name, name length, password, password length) as SVC_USERS_LOCK, the password compared byte
// by byte as well. 0x8015 for a null name or password.
inline constexpr Service<0x4D0001, const char*, std::uint16_t, const char*, std::uint16_t>
    SVC_USERS_LOCK_EX{};
// (name, name length, password, password length) releases the lock when the user given is at
// least as strong as the holder (role number equal or smaller). 0 also when nothing is held;
// 0x8015 null name or password; 0x8202 no user with that name and password; 0x8201 role too weak.
inline constexpr Service<0x4D0002, const char*, std::uint16_t, const char*, std::uint16_t>
    SVC_USERS_UNLOCK{};
// (buffer or null, in/out length) the holder's name: at most *length characters copied, *length
// set to the name's length with its NUL (0 when nothing is held). 0; 1 when the buffer is missing
// or too short (the copy is then not terminated); 0x8015 for a null length pointer.
inline constexpr Service<0x4D0003, char*, std::uint16_t*> SVC_USERS_GET_CURRENT{};
// (out byte) 1 while a user holds the master, else 0; 0x8015 for a null pointer.
inline constexpr Service<0x4D0004, std::uint8_t*> SVC_USERS_IS_LOCKED{};
