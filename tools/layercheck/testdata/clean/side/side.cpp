#include "base/endian.h"
#include "low/low.h"
