/*
 * Places SVC_MID_CALL in mid, the folder its use in side is judged against.
 */
#pragma once
#include "core/env/env.h"
inline constexpr Service<0x7B0200> SVC_MID_CALL{};
