// The process-image delivery module (module 0x13): process-image clients with their deliveries
// and the set-up and close jobs (pidelivery_services.h tells what each service does).
//
// A client belongs to the environment that made it: the master environment, whose completions run
// on the client's working queue (the caller's queue, or one of its own), or a WORK, SYNQ or SYS
// executor environment, whose completions are task nodes of the thread that serves it. A delivery
// takes one record of the client's pool (a buffer of the image's size and its completion node),
// runs on the RT executor and comes back through the record's node; the pool is a bit mask that
// both sides change atomically, since a trigger read takes its record on RT. A detach ends once
// every record is back and, for a client with listeners, once a probe posted behind the trigger
// reads on RT has come back.
#pragma once

#include "process/delivery/pidelivery_services.h"

TARN_RESULT pidelivery_module_entry(TARN_ENV* env, void* module_context);
