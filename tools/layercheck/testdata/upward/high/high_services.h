#pragma once
#include "core/env/env.h"
#include "high/high.h"
inline constexpr Service<0x300000> SVC_HIGH_CALL{};
