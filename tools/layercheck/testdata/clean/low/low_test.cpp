#include "low/low.h"
#include "stand/stand.h"
