// Composing variable names from the name parts of a TARN_PI_VARIABLE_SPEC item list, for the
// modules that publish or attach variables.
#pragma once

#include "process/vars/pivars_services.h"

#include <cstdint>

// Appends the list's name parts (tags TARN_PI_SPEC_TAG_NAME_MASTER, _TEXT, _SLAVE and _NUMBER,
// in list order; a name-part item that is a list is walked in place) to the NUL-terminated text
// in buffer. *remaining is the number of characters still free behind the text (not counting the
// terminator) and is reduced by what each part takes: a text or a number its length, the
// master's or a slave's ENI name its length + 1. 0x8027 when a part does not fit, the master's
// or slave's name service's error otherwise; after a failure the buffer holds the parts appended
// so far. 0x8015 for a null buffer or remaining.
TARN_RESULT pivars_spec_to_name(TARN_ENV* env, char* buffer, std::uint32_t* remaining,
                                const TARN_PI_VARIABLE_SPEC* list);
