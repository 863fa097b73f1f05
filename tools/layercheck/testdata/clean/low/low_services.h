#pragma once
#include "core/env/env.h"
// An event of the low layer, raised above it.
inline constexpr Service<0x7A0100> SVC_LOW_EVENT{};
