// Services of the Ethernet device (module 0x44): the host side of EoE, port 0 of the virtual
// switch. Frames the switch delivers to port 0 go to the host's network adapter (on Linux a TAP
// device through /dev/net/tun, named by the setting "eoe.adapter"); frames the adapter's read
// thread reads enter the switch from port 0. IPv6 frames are dropped both ways unless
// "ethdev.ipv6.master" allows them. The device runs only while the loaded configuration has a
// slave that supports EoE.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_ETHDEV = 0x44;

// WORK, event-style (every handler runs): (frame, length): a frame for the host; 0x803F when no
// transmit slot is free (the frame is lost).
inline constexpr Service<0x440002, const std::uint8_t*, std::uint32_t> SVC_ETHDEV_TO_HOST{};
// WORK, event-style: (frame, length): a frame of the host enters the switch at port 0.
inline constexpr Service<0x440003, const std::uint8_t*, std::uint32_t> SVC_ETHDEV_FROM_HOST{};
// Task service (WORK, argument: the receive slot): a frame the read thread took from the adapter.
inline constexpr TaskService<0x44000E> SVC_ETHDEV_RX_DELIVER{};

// The event raised when the adapter cannot be opened (p3: the error).
inline constexpr std::uint32_t TARN_EVT_ETHDEV_ERROR = 0x10440001;
