// What the users tests share: ENI texts of users as the ENI tools write them.
#pragma once

#include "master/users/users.h"

#include <string>
#include <string_view>

// A name or password as it stands in the ENI.
inline std::string users_scrambled(std::string_view plain)
{
    std::string text(plain);
    for (char& c : text) {
        c = static_cast<char>(static_cast<std::uint8_t>(c) ^ TARN_USERS_SCRAMBLE);
    }
    return text;
}
