#include "base/endian.h"
#include "mid/mid.h"
