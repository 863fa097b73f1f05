#include "high/high_services.h"
// The include is allowed for the header's types; the call is not.
TARN_RESULT call(TARN_ENV* env) { return service_call(env, SVC_HIGH_CALL); }
