/*
 * Gives two findings: side's own rule replaces the layer order and leaves out mid.
 */
#include "mid/mid_services.h"
TARN_RESULT hook(TARN_ENV* env) { return service_call(env, SVC_MID_CALL); }
