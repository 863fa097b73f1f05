// The request handlers through which remote clients of the IO-device server create, query and
// destroy process-image requests (pi_request_remote.cpp), and the reader of their requests.
#pragma once

#include "core/env/env.h"

#include <cstdint>

// The values of one remote request, read from a peer's bytes: `words` u32 values, then `blobs`
// byte values (at most two: data, then mask).
struct TARN_PI_REMOTE_ARGS {
    std::uint32_t words[3];
    const std::uint8_t* blobs[2];
    std::uint32_t blob_sizes[2];
};

// Reads a request of exactly `words` u32 values (at most 3) followed by exactly `blobs` byte
// values (at most 2) within the first capacity bytes. 0x8002 for a malformed message, a missing,
// extra or other-sized value, or counts beyond those limits. The blobs point into the request.
TARN_RESULT pi_request_remote_read(const std::uint8_t* request, std::uint32_t capacity,
                                   std::uint32_t words, std::uint32_t blobs,
                                   TARN_PI_REMOTE_ARGS* args);

// Records the handlers; called by the request sub-module's entry.
TARN_RESULT pi_request_remote_record(TARN_ENV* env);
