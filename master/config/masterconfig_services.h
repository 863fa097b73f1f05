// Services of the master configuration module (module 5), and the number of the per-master
// context word module (module 0x58) that shares its folder and declares no service.
//
// Both services live in master environments, are called on any thread and block for one request
// to the resource manager (at most 1 s).
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_MASTERCONFIG = 0x05;
inline constexpr std::uint32_t TARN_MODULE_MASTER_CONTEXT_WORD = 0x58;

// Master environment: (resource name) claims a named resource for the master's channel; 0, or
// 0x803F when the resource manager refuses it or cannot be asked. Blocks for one request.
inline constexpr Service<0x50000, const char*> SVC_MASTERCONFIG_CLAIM{};
// Master environment: (resource name) releases it; 0 or the resource manager's error.
inline constexpr Service<0x50001, const char*> SVC_MASTERCONFIG_RELEASE{};
