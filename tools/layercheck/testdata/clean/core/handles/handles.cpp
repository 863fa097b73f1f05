#include "master/lock/lock.h"
