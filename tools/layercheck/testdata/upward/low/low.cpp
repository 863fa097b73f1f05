#include "low/low.h"
// the planted upward include follows
#include "high/high.h"
#include "stand/stand.h"
