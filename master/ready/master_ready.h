// The master's ready tracker (part of module 3, registrar id 0x20003).
//
// Modules that send acyclic work to the bus while cyclic operation may be starting ask for the
// ready request (SVC_MASTER_READY_REQUEST, WORK executor) and queue their work behind it. While
// cyclic operation is neither starting nor running the request completes at once; from a cyclic
// start on it completes when the process-image update of cyclic task 0 announces the start of its
// next update (event 0x48160002, "Start update cyclic %u. Update No.%u"), which the tracker
// receives through an event-handler client of its own in the WORK executor; a cyclic stop
// completes a pending request. All callers share one request until it completes; the next call
// then makes a new one.
//
// The tracker's record is changed only on the WORK executor: the life-cycle hooks hand their work
// over to tasks there and complete their step when it is done. Its client attaches with the
// event handler's request-following attach, and the start step ends when that attach has gone
// through every executor environment, so that the client hears the first update start after a
// cyclic start; the shutdown likewise frees the client once its detach has gone through.
#pragma once

#include "core/env/env.h"
#include "master/ready/master_ready_services.h"

// Called by the master module's entry: records the tracker's hooks and services under its
// registrar id.
TARN_RESULT master_ready_register(TARN_ENV* env);
