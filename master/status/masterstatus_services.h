// Services of the master status module (module 0x56), which is still to come: what the modules
// that already ask a master for its status call. The module will implement them in master
// environments; until then they have no handler there and answer 0x8004.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_MASTERSTATUS = 0x56;

struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// Bits of the status word.
inline constexpr std::uint32_t TARN_MASTERSTATUS_STARTED = 0x2;      // master start-up finished
inline constexpr std::uint32_t TARN_MASTERSTATUS_CONNECTED = 0x10;   // a channel is open
inline constexpr std::uint32_t TARN_MASTERSTATUS_LOADING = 0x80;     // a configuration load runs
inline constexpr std::uint32_t TARN_MASTERSTATUS_CONFIGURED = 0x100; // a configuration is loaded
inline constexpr std::uint32_t TARN_MASTERSTATUS_CYCLIC_RUNNING = 0x400;
inline constexpr std::uint32_t TARN_MASTERSTATUS_CYCLIC_STOPPED = 0x1000;

// Master and RT environments: (bits, mask, result code, queue, in/out request) changes the bits
// of the mask to those of bits and stores the result code; 7 when the change completes later
// through the request.
inline constexpr Service<0x560001, std::uint32_t, std::uint32_t, TARN_RESULT, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_MASTERSTATUS_SET{};
// Every environment of a master: (out status word, out stored result or null) this environment's
// copy of the word; 0x8015 without a status pointer.
inline constexpr Service<0x560002, std::uint32_t*, TARN_RESULT*> SVC_MASTERSTATUS_PEEK{};

// Master environment: (out status word, out stored result) the master's status word and the
// result its start stored.
inline constexpr Service<0x560003, std::uint32_t*, TARN_RESULT*> SVC_MASTERSTATUS_GET{};
