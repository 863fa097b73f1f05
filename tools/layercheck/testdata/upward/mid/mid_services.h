#pragma once
#include "core/env/env.h"
inline constexpr Service<0x200000> SVC_MID_CALL{};
