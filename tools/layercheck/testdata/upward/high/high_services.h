/*
 * Plants one offence: a services header that includes an ordinary header.
 */
#pragma once
#include "core/env/env.h"
#include "high/high.h"
inline constexpr Service<0x7B0300> SVC_HIGH_CALL{};
