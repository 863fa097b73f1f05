// The reader of the slave memory module's remote requests (slavememory_remote_read.cpp), apart
// from the handlers so that its fuzz harness builds it alone.
#pragma once

#include "tarn/tarn_types.h"

#include <cstdint>

// The values of one remote request, read from a peer's bytes in order: up to four numbers and at
// the end, for the writes, one byte value.
struct TARN_SLAVEMEMORY_REMOTE_ARGS {
    std::uint64_t values[4];
    const std::uint8_t* data; // into the request; null when it has none or an empty one
    std::uint32_t data_size;
};

// Reads the request's values by the widths given (1, 2, 4 or 8 bytes; 0 for the byte value,
// last only), at most four of them. A value the request does not have counts as 0 (no data); one
// of another width, a malformed message or a request with more values than asked for is 0x8002.
TARN_RESULT slavememory_remote_read(const std::uint8_t* request, std::uint32_t capacity,
                                    const std::uint8_t* widths, std::uint32_t count,
                                    TARN_SLAVEMEMORY_REMOTE_ARGS* args);
