#pragma once
#include "tarn/api.h"
