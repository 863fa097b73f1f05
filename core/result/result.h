// Return-code texts.
#pragma once

#include "tarn/tarn_result.h"

// The text of a return code, "Unknown" for a code that has none; never null.
const char* return_code_text(TARN_RESULT code);
