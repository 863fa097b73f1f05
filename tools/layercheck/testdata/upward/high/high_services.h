#pragma once
#include "core/env/env.h"
#include "high/high.h"
