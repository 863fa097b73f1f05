// Services of master redundancy (module 0x57): two masters on one segment, one primary and one
// secondary that listens and takes over when the primary falls silent. The role is bit 31 of the
// master status word (TARN_MASTERSTATUS_SECONDARY), written only by the router's redundancy
// extension.
//
// Where they live and who calls them:
// - root environment (any thread): whether redundancy is on for the library ("master.redundancy.
//   enable", read with the library's INI file). It does not block.
// - the notes of the network driver's frames stand in the network driver's services header
//   (SVC_REDUNDANCY_NOTE_FRAME, SVC_REDUNDANCY_NOTE_SEND, SVC_REDUNDANCY_CLEAR_RECEIVED): the
//   driver calls them, the per-master part of this module serves them when redundancy is on.
#pragma once

#include "core/env/env.h"
#include "transport/netdrv/netdrv_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_REDUNDANCY = 0x57;

// Root: (out byte) 1 when "master.redundancy.enable" is set; 0x8015 for a null out.
inline constexpr Service<0x570010, std::uint8_t*> SVC_REDUNDANCY_IS_ENABLED{};
