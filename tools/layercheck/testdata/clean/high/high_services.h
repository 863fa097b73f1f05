/*
 * Includes only the kinds of header allowed here, so the clean tree yields no finding.
 */
#pragma once
#include "core/env/env.h"
#include "tarn/api.h"
#include "mid/mid_services.h"
inline constexpr Service<0x7A0300> SVC_HIGH_CALL{};
