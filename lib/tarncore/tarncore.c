/* The shared library is made of the master's modules, linked in whole; this unit only anchors it. */
#include "tarn/tarn.h"
