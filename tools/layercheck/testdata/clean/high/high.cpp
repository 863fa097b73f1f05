#include "high/high.h"
#include "low/low_services.h"
// The high layer raises the event that the low layer declares.
TARN_RESULT raise(TARN_ENV* env) { return service_broadcast(env, SVC_LOW_EVENT); }
TARN_RESULT serve(TARN_ENV* env) { return service_call(env, SVC_HIGH_CALL); }
