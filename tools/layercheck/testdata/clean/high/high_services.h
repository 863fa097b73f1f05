#pragma once
#include "core/env/env.h"
#include "tarn/api.h"
#include "mid/mid_services.h"
