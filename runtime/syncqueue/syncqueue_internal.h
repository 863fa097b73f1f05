// What the sync-queue module's exports share with the module: the root environment of the
// running library. API queues are registered with the handle registry as kind 2.
#pragma once

#include "core/env/env.h"
#include "runtime/syncqueue/syncqueue.h"

// The root environment while the module is installed, else null.
TARN_ENV* syncqueue_root_env();
