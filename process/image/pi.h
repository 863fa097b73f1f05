// Process-image module (module 0x12): each master's inputs and outputs areas with their blocks and
// area clients (pi_image.h), the triggers on image bits, the owner search, clients attached to
// named variables, the runtime timestamp variables, the sizes the ENI gives the areas, the blocks
// of the loaded configuration, and the settings of the areas. Its requests are a sub-module of
// their own (pi_request.h), served to remote clients as well (pi_request_remote.h).
//
// Timestamp variables. At the master's start step the module publishes
// "Master.Runtime.TimestampCounter" and "Master.Runtime.TimestampFrequency" (64-bit static inputs)
// and keeps a writer of each; the frequency holds the ticks per second of the raw tick count, and
// every copy out of a reader that maps the counter writes the current count into it first.
//
// ENI sizes. While a configuration is parsed, EtherCATConfig/Config/ProcessImage/Inputs and
// .../Outputs give the areas' sizes through their ByteSize. An element without ByteSize raises
// 0x10120004 and fails the load (0x802B); with "processimage.extendable" set, a size that leaves
// out an input (or output) variable of the configuration grows to cover it; a size above the
// area's static offset raises 0x10120006 and fails the load. At the configuration load the ENI
// block of each area is placed at offset 0; the unload drops every block of the configuration
// part (its clients answer 0x850A from then on) and keeps the static ones where they are.
//
// Concurrency. One lock per master guards both areas: every structural change (blocks, clients,
// mappings) and every exchange holds it for its own short time, so an exchange never sees a
// half-made change and the modules that change the image may run on any of the master's threads.
// The lock is never held across a call into another module but one: a trigger that fires posts
// its task node under it (SVC_TASK_POST_NODE never blocks and never calls back into the image).
// The master's heap is used under it.
#pragma once

#include "core/env/env.h"
#include "process/image/pi_services.h"

#include <cstdint>

// Events of the module.
inline constexpr std::uint32_t TARN_EVENT_PI_NO_BYTE_SIZE = 0x10120004u;
inline constexpr std::uint32_t TARN_EVENT_PI_ALLOCATION_FAILED = 0x10120005u;
inline constexpr std::uint32_t TARN_EVENT_PI_STATIC_INTERSECTS = 0x10120006u;
inline constexpr std::uint32_t TARN_EVENT_PI_CONFIGURATION_FULL = 0x20120007u;
inline constexpr std::uint32_t TARN_EVENT_PI_INPUT_MAPPED = 0x10120009u;
inline constexpr std::uint32_t TARN_EVENT_PI_OUTPUT_MAPPED = 0x1012000Au;

// The module entry of the module list.
TARN_RESULT pi_module_entry(TARN_ENV* env, void* module_context);
