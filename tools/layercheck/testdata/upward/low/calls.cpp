#include "high/high_services.h"
// Neither the include (a services header too) nor the call is allowed.
TARN_RESULT call(TARN_ENV* env) { return service_call(env, SVC_HIGH_CALL); }
