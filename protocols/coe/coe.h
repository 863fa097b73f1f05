// The CoE module (module 0x2C): its entry for the library's module list.
#pragma once

#include "core/env/env.h"
#include "protocols/coe/coe_services.h"

#include <cstdint>

TARN_RESULT coe_module_entry(TARN_ENV* env, void* module_context);
// Records the remote forms for the IO-device server (coe_remote.cpp).
TARN_RESULT coe_remote_record(TARN_ENV* env);
// A CoE request to the station whose packet after the mailbox header is the given bytes; a request
// that cannot be completed is destroyed again.
TARN_RESULT coe_make_request(TARN_ENV* env, std::uint16_t station, TARN_SYNC_QUEUE* queue,
                             const std::uint8_t* packet, std::uint32_t length,
                             TARN_MAILBOX_REQUEST** out);
// The request made by an export registered as a handle of kind 8 of the master; a request whose
// handle cannot be made is destroyed again (no caller could name or free it) and the
// registration's error returned.
TARN_RESULT coe_register_request(TARN_ENV* env, TARN_MAILBOX_REQUEST* request, TARN_HANDLE* handle);
// "CoECompleteAccessTimeoutMs" of the master whose environment (or executor environment) is env.
std::uint32_t coe_complete_access_timeout(TARN_ENV* env);
