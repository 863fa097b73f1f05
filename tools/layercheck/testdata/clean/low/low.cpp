#include "low/low.h"
// #include "high/high.h" in a comment is no include
#include "high/high_services.h"
#include <vector>
