#include "low/low.h"
// #include "high/high.h" in a comment is no include
#include "low/low_services.h"
#include <vector>
// The high layer's services only by name in a comment: SVC_HIGH_CALL.
/* Nor does a block comment call SVC_HIGH_CALL. */
const char* text = "a message naming SVC_HIGH_CALL";
const char quote = '"';
const unsigned grouped = 0x00'FF;
TARN_RESULT hook(TARN_ENV* env) { return service_broadcast(env, SVC_LOW_EVENT); }
