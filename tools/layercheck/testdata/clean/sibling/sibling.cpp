#include "mid/mid.h"
#include "sibling/sibling.h"
