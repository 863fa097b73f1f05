// One-shot process-image requests (sub-module 0x10012 of the process-image module): reads and
// writes of a bit range of one area outside the cyclic exchange. pi_request.cpp tells how a
// request runs; the services are declared in pi_services.h.
#pragma once

#include "core/env/env.h"
#include "process/image/pi_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_PI_REQUEST = 0x10012;
// Raised when a master would keep more requests alive than its limit (p1 = the limit).
inline constexpr std::uint32_t TARN_EVENT_PI_REQUEST_LIMIT = 0x10120008u;
// Default of "processimage.maxrequestcount".
inline constexpr std::uint32_t TARN_PI_REQUEST_DEFAULT_LIMIT = 256;

// One byte run of a request: bytes of the area with the same mask (0xFF for whole bytes).
struct TARN_PI_RUN {
    std::uint32_t offset; // area byte offset
    std::uint32_t length; // bytes
    std::uint8_t mask;
    std::uint32_t index; // the run's first byte in the request's data and destination
};

// The API handle (kind 12) of a request made through an API create service; 0 until
// pi_request_register_handle gave it one.
TARN_HANDLE pi_request_handle(const TARN_PI_REQUEST* request);
// Register and unregister a request's API handle (object: its master environment). Called
// without the master lock: the handle registry takes the creator's lock, which is entered before
// a master's lock elsewhere.
TARN_RESULT pi_request_register_handle(TARN_ENV* master, TARN_PI_REQUEST* request);
TARN_RESULT pi_request_unregister_handle(TARN_ENV* master, TARN_PI_REQUEST* request);

// The module entry of the module list.
TARN_RESULT pi_request_module_entry(TARN_ENV* env, void* module_context);
