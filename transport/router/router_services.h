// Services of the router (module 0x11) that the frame scheduler calls and hooks: routes and the
// buffers taken through them, the hand-over of a built frame, and the fill event raised for every
// channel a frame leaves on. The router module itself is still to come; until it registers, these
// calls find no handler and answer 0x8004, and the fill hook waits for its event to be declared.
//
// All of them run on the RT executor in the master's RT executor environment, except the route
// kinds and their release, which every environment but the root offers. None of them blocks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_ROUTER = 0x11;

struct TARN_ROUTE;
struct TARN_TRANSFER;
struct TARN_FRAME_BUFFER;

// Services (arguments after environment and handler context).

// A transmit buffer from the adapter of the route's first usable entry, with the flags ORed in.
inline constexpr Service<0x110000, TARN_ROUTE*, std::uint32_t, TARN_FRAME_BUFFER**>
    SVC_ROUTER_ROUTE_GET_BUFFER{};
// Gives a chain back through the adapter of the route's first usable entry.
inline constexpr Service<0x110001, TARN_ROUTE*, TARN_FRAME_BUFFER*>
    SVC_ROUTER_ROUTE_RELEASE_BUFFER{};
// A route of a kind: 1 a copy of the default route, 2 all channels, 100 + n channel n only.
inline constexpr Service<0x110003, std::uint32_t, TARN_ROUTE**> SVC_ROUTER_ROUTE_CREATE_KIND{};
// Gives a route back to the pool; a null route is nothing to do.
inline constexpr Service<0x110009, TARN_ROUTE*> SVC_ROUTER_ROUTE_FREE{};
// Numbers the frame of the owner and sends it on every channel of the route.
inline constexpr Service<0x11000A, TARN_ROUTE*, TARN_TRANSFER*, TARN_FRAME_BUFFER*>
    SVC_ROUTER_TRANSMIT{};
// Event: the owner's frame (its first buffer) is about to leave on the channel with that index.
inline constexpr Service<0x11000B, TARN_TRANSFER*, TARN_FRAME_BUFFER*, std::uint32_t>
    SVC_ROUTER_FRAME_FILL{};
