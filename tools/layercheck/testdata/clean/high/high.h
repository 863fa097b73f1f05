#pragma once
#include "high/high_services.h"
#include "mid/mid.h"
