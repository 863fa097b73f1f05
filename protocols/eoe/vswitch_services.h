// Services of the virtual switch (module 0x40): a learning Ethernet switch inside the master whose
// ports are the EoE slaves, each named by its station address, and the host port (station address
// 0) behind which the Ethernet device stands. A frame enters through SVC_VSWITCH_FORWARD; the
// switch learns its source address for that port and raises SVC_VSWITCH_EVT_DELIVER for the port
// that owns the destination, or for every other port when the destination is a broadcast or not
// yet known; the handlers of the event (the EoE module, the Ethernet device) pick the frames of
// their own ports. The switch also lends the 1518-byte frame buffers that both sides use.
//
// Everything of the switch (its ports, its table of addresses, its buffers) lives on the master's
// WORK executor: the joins of the configuration load and the clean-up of its unload are tasks
// posted there, in order with the frames, so that nothing of it is ever touched by two threads.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_VSWITCH = 0x40;

// The capacity of a frame buffer, and the sizes of the frames the switch forwards (no frame check
// sequence).
inline constexpr std::uint32_t TARN_VSWITCH_BUFFER_SIZE = 1518;
inline constexpr std::uint32_t TARN_VSWITCH_FRAME_MIN = 12;
inline constexpr std::uint32_t TARN_VSWITCH_FRAME_MAX = 1514;
inline constexpr std::uint32_t TARN_VSWITCH_DEFAULT_MAX_ADDRESSES = 512;

// WORK: (out buffer, out capacity): a frame buffer of the pool and its capacity (1518); the
// pool's error otherwise, event 0x10400001 raised.
inline constexpr Service<0x400000, void**, std::uint32_t*> SVC_VSWITCH_GET_BUFFER{};
// WORK: (buffer): the buffer goes back to the pool; 0x8015 without a pool, 0x8047 for a buffer
// that is not one of it.
inline constexpr Service<0x400001, void*> SVC_VSWITCH_RELEASE_BUFFER{};
// Master (the configuration load): (station address): the port of that address joins the switch
// unless it has one (event 0x40400002 for a new port); posted to WORK, in order with the frames;
// the post's error.
inline constexpr Service<0x400002, std::uint16_t> SVC_VSWITCH_JOIN{};
// WORK: (station address, port number, frame, length): 0 (forwarded, flooded or dropped), or
// 0x8035 for a length outside 12..1514 (event 0x10400005). The frame stays the caller's.
inline constexpr Service<0x400003, std::uint16_t, std::uint8_t, const std::uint8_t*, std::uint32_t>
    SVC_VSWITCH_FORWARD{};
// WORK, event declared by the switch: (station address of the port, port number 0, the port's
// frame number counter, frame, length). Every handler runs; a handler that keeps the frame copies
// it (it is valid only during the event). The first error wins, else the last handler's result;
// an error leaves the port's counter as it was.
inline constexpr Service<0x400004, std::uint16_t, std::uint8_t, std::uint8_t, const std::uint8_t*,
                         std::uint32_t>
    SVC_VSWITCH_EVT_DELIVER{};
// Task services (WORK): the clean-up of a configuration unload (every port and every learned
// address dropped) and a port's join (argument: the station address).
inline constexpr TaskService<0x400006> SVC_VSWITCH_CLEANUP_TABLE{};
inline constexpr TaskService<0x400007> SVC_VSWITCH_JOIN_PORT{};
