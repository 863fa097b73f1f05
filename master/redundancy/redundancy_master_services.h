// Services of the per-master part of master redundancy (module 0x57, served under the module word
// 0x10057): the periodic check of the role, the takeover check, the keep-alive datagram of a
// primary and the hold of the frame scheduler while this master is secondary. The part exists only
// when "master.redundancy.enable" is set; without it every call finds no handler (0x8004).
//
// Where they live: RT unless noted. The notes of the network driver's frames (SVC_REDUNDANCY_NOTE_
// FRAME, SVC_REDUNDANCY_NOTE_SEND, SVC_REDUNDANCY_CLEAR_RECEIVED) stand in the network driver's
// services header; the library's flag in transport/redundancy/redundancy_services.h.
#pragma once

#include "core/env/env.h"
#include "transport/redundancy/redundancy_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_REDUNDANCY_MASTER = 0x10057;

// Task services (previous result, environment, state, argument).
// RT: another primary's keep-alive datagram was seen while secondary.
inline constexpr TaskService<0x570000> SVC_REDUNDANCY_KEEPALIVE_SEEN{};
// RT: the periodic check of the role.
inline constexpr TaskService<0x570002> SVC_REDUNDANCY_TICK{};
// RT: the start's timer, keep-alive command and last activity (argument: the state).
inline constexpr TaskService<0x570003> SVC_REDUNDANCY_START_TIMER{};
// Master: the start and stop go on after a request they waited for (argument: the state).
inline constexpr TaskService<0x570004> SVC_REDUNDANCY_RESUME{};
// RT: the stop's timer, node and keep-alive command (argument: the state).
inline constexpr TaskService<0x570005> SVC_REDUNDANCY_STOP_TIMER{};
// RT: the keep-alive transfer completed (argument: its request).
inline constexpr TaskService<0x570006> SVC_REDUNDANCY_KEEPALIVE_DONE{};
// RT: (none) the takeover check; 0, or the code of SVC_ROUTER_SET_ACTIVE_MODE.
inline constexpr Service<0x57000A> SVC_REDUNDANCY_CHECK_SECONDARY_TIMEOUT{};
// RT: (out value) 64 when the last ordinary frame carried another primary's keep-alive datagram,
// else 16; 0x8015 for a null out.
inline constexpr Service<0x57000B, std::uint32_t*> SVC_REDUNDANCY_GET_MODE_VALUE{};
// RT: (out byte) "master.forcedprimary.enable"; 0x8002 for a null out.
inline constexpr Service<0x57000C, std::uint8_t*> SVC_REDUNDANCY_IS_FORCED_PRIMARY{};
// RT: "Link status updated" was delivered (argument: the state).
inline constexpr TaskService<0x57000D> SVC_REDUNDANCY_ON_LINK_STATUS{};
// WORK: the start's event client (argument: the state).
inline constexpr TaskService<0x57000E> SVC_REDUNDANCY_ATTACH_LINK_EVENTS{};
// WORK: the event client's attach has gone through every environment (argument: the state).
inline constexpr TaskService<0x57000F> SVC_REDUNDANCY_LINK_EVENTS_ATTACHED{};
// WORK: the stop's event client (argument: the state): detached, then destroyed.
inline constexpr TaskService<0x570011> SVC_REDUNDANCY_DETACH_LINK_EVENTS{};
// WORK: the detach has gone through every environment (argument: the state).
inline constexpr TaskService<0x570012> SVC_REDUNDANCY_LINK_EVENTS_DETACHED{};
// WORK: an event reached the client; it gets a node for the next one (argument: the state).
inline constexpr TaskService<0x570013> SVC_REDUNDANCY_LINK_EVENT_DELIVERED{};

// The master event that the topology raises when a bus scan found slaves (1) or lost them (0).
inline constexpr std::uint32_t TARN_EVT_LINK_STATUS_UPDATED = 0x40030001u;
// Master: the bodies of the start and the stop (argument: the state), and the stop's message pool
// gone (argument: the state).
inline constexpr TaskService<0x570014> SVC_REDUNDANCY_START{};
inline constexpr TaskService<0x570015> SVC_REDUNDANCY_STOP{};
inline constexpr TaskService<0x570016> SVC_REDUNDANCY_POOL_RELEASED{};
// RT task (argument: the state): an adapter was opened; the silence counts from now on.
inline constexpr TaskService<0x570017> SVC_REDUNDANCY_RESTART_SILENCE{};
