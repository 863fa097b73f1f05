#pragma once
#include "core/env/env.h"
