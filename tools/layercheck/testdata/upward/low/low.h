#pragma once
#include "base/endian.h"
#include "core/env/env.h"
