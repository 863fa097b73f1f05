// The job behind SVC_PIVARS_CREATE_FROM_SPEC: modules describe their variables in an item list and
// get their offsets back (see pivars_spec_job.cpp for the steps).
#pragma once

#include "core/env/env.h"

// Records the job's services for the PI variables module; called from its module entry.
TARN_RESULT pivars_spec_job_register(TARN_ENV* env);
