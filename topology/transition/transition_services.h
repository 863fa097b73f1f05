// Services of the transition module (module 0x2D): the state machine that brings the configured
// slaves through INIT, PRE-OPERATIONAL, BOOTSTRAP, SAFE-OPERATIONAL and OPERATIONAL with the ENI's
// init commands, and keeps the master's own state.
//
// Who calls what. The request and read services run in the master environment under the master
// lock (the exports of tarn/tarn_states.h call them) and never block. The events are raised on
// the work executor during a pass; their handlers must not block. The lock query
// SVC_TRANSITION_QUERY_SLAVE_FLAGS and the state-change event SVC_TRANSITION_SLAVE_STATE_CHANGED
// are declared below the slave module, in slaves/slave/slave_services.h, which this header
// includes.
#pragma once

#include "core/env/env.h"
#include "slaves/slave/slave_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_TRANSITION = 0x2D;

struct TARN_ASYNC_REQUEST;

// Lock bits of a slave (TARN_LOCK_STATUS) that the module sets itself; the others are the
// subscribers' of SVC_TRANSITION_QUERY_SLAVE_FLAGS.
inline constexpr std::uint8_t TARN_TRANSITION_LOCK_ATTEMPTS = 0x01;
inline constexpr std::uint8_t TARN_TRANSITION_LOCK_GROUP_WAIT = 0x08;

// Master: (state 1, 2, 3, 4 or 8) writes "Master.Control.RequestedState"; 0x800B for another
// state, 0x8007 without a configuration.
inline constexpr Service<0x2D001B, std::uint8_t> SVC_TRANSITION_REQUEST_MASTER_STATE{};
// Master: (out state) "Master.InfoData.CurrentState"; 0x8002 null out, 0x8007.
inline constexpr Service<0x2D001C, std::uint8_t*> SVC_TRANSITION_GET_MASTER_STATE{};
// Master: (out state) "Master.Control.RequestedState"; as above.
inline constexpr Service<0x2D001D, std::uint8_t*> SVC_TRANSITION_GET_MASTER_REQUESTED_STATE{};
// Master: (slave index, state 0, 1, 2, 3, 4 or 8) writes the slave's ".Control.RequestedState";
// 0x8007, 0x8002 for an index or state out of range, 0x8017 for 0 while slaves may not follow.
inline constexpr Service<0x2D001E, std::uint16_t, std::uint8_t> SVC_TRANSITION_REQUEST_SLAVE_STATE{};
// Master: (slave index, out state) the first byte of the slave's ".InfoData.State"; 0x8007,
// 0x8002.
inline constexpr Service<0x2D001F, std::uint16_t, std::uint8_t*> SVC_TRANSITION_GET_SLAVE_STATE{};
// The master environment's services all stand in the module's first group of 32 slots, which
// every master then holds once: the two below have indices of that group.
// Master: (slave index, out state) the slave's ".Control.RequestedState"; as above.
inline constexpr Service<0x2D0006, std::uint16_t, std::uint8_t*>
    SVC_TRANSITION_GET_SLAVE_REQUESTED_STATE{};
// Master: (out status) "Transition.BusStatus": 1 after a failed pass or scan and while a slave
// is off the bus, in error or not in its requested state, 0 otherwise; 0x8015 null out, 0x8007,
// 0x803A before the master's start.
inline constexpr Service<0x2D0007, std::uint32_t*> SVC_TRANSITION_GET_BUS_STATUS{};
// WORK: (slave index, out lock byte); 0x8015 null out, 0x8002 index out of range.
inline constexpr Service<0x2D002B, std::uint16_t, std::uint8_t*>
    SVC_TRANSITION_GET_SLAVE_LOCK_STATUS{};
// Master: (fixed address, unused word, out request or null) clears lock bit 0x01 of the slave on
// the work executor; without a request slot it waits for that.
inline constexpr Service<0x2D0018, std::uint16_t, std::uint32_t, TARN_ASYNC_REQUEST**>
    SVC_TRANSITION_REQUEST_UNLOCK_SLAVE{};

// Events raised on the work executor during a pass.
// (fixed address, command type, ADO, data, data length, out request): before every slave init
// command is queued; a subscriber may change the data and may leave a request that the command
// waits for.
inline constexpr Service<0x2D000C, std::uint16_t, std::uint8_t, std::uint16_t, std::uint8_t*,
                         std::uint32_t, TARN_ASYNC_REQUEST**>
    SVC_TRANSITION_BEFORE_INIT_COMMAND{};
// (fixed address, step mask, out request): the slave's mailbox init commands of the step; a
// subscriber with work leaves a request that the slave's step waits for and fails with.
inline constexpr Service<0x2D000F, std::uint16_t, std::uint16_t, TARN_ASYNC_REQUEST**>
    SVC_TRANSITION_MAILBOX_INIT_COMMANDS{};
// SVC_TRANSITION_SLAVE_STATE_CHANGED (a slave's new current state) is declared in
// slaves/slave/slave_services.h, as the slave access hooks it.
// (fixed address, from, to): the mailbox's state around a step out of INIT (1 -> 2 or 1 -> 3,
// and back when its mailbox part fails), and at the start of a step into INIT (the state the
// slave leaves -> 1), before the step's commands clear the slave's SyncManagers.
inline constexpr Service<0x2D0016, std::uint16_t, std::uint32_t, std::uint32_t>
    SVC_TRANSITION_MAILBOX_STATE_CHANGE{};
// () a pass was aborted.
inline constexpr Service<0x2D0022> SVC_TRANSITION_EVT_ABORT{};

// A slave init command of the ENI, read by the services below.
struct TARN_INIT_COMMAND;
// Master and WORK, while the ENI is read: (the Slave element's place among the Slave elements
// seen so far, counted from 1; command type; ADO; transition mask; out command) the first init
// command of that Slave element with the type and ADO whose transitions share a bit with the
// mask; 0x803B when there is none, 0x8015 without the out pointer. The explicit device
// identification asks so for the AL-control write of the slave's IP transition.
inline constexpr Service<0x2D0008, std::uint32_t, std::uint8_t, std::uint16_t, std::uint32_t,
                         const TARN_INIT_COMMAND**>
    SVC_TRANSITION_FIND_SLAVE_INIT_COMMAND{};
// (command, out) its Retries, and its Validate/Timeout in milliseconds; 0x8015 for a null pointer.
inline constexpr Service<0x2D000A, const TARN_INIT_COMMAND*, std::uint32_t*>
    SVC_TRANSITION_GET_INIT_COMMAND_RETRIES{};
inline constexpr Service<0x2D0012, const TARN_INIT_COMMAND*, std::uint32_t*>
    SVC_TRANSITION_GET_INIT_COMMAND_TIMEOUT{};

// The online-state monitor of a redundant master (sub-module 0x1002D, transition_monitor.cpp):
// every configured slave's online state kept from the AL status reads that reach the master
// through message pools. It registers only when master redundancy is on.
inline constexpr std::uint32_t TARN_MODULE_TRANSITION_MONITOR = 0x1002D;
// Master: continues the configuration load's subscriptions (argument: the monitor).
inline constexpr TaskService<0x2D002F> SVC_TRANSITION_MONITOR_LOAD_CONTINUE{};
// WORK: one message of a slave's pool (argument: the slave's entry).
inline constexpr TaskService<0x2D0032> SVC_TRANSITION_MONITOR_MESSAGE{};
// Master: unsubscribes the pools one after the other, then destroys them (argument: the monitor).
inline constexpr TaskService<0x2D002A> SVC_TRANSITION_MONITOR_UNSUBSCRIBE{};

// Task services (work executor unless noted; argument as each says).
inline constexpr TaskService<0x2D0000> SVC_TRANSITION_TASK_PASS_AFTER{};     // context
inline constexpr TaskService<0x2D0024> SVC_TRANSITION_TASK_SELECT{};         // context
inline constexpr TaskService<0x2D0014> SVC_TRANSITION_TASK_RUN_STEP{};       // context
inline constexpr TaskService<0x2D0023> SVC_TRANSITION_TASK_RUN_JOB{};        // job
inline constexpr TaskService<0x2D001A> SVC_TRANSITION_TASK_JOB_CONTINUE{};   // job
inline constexpr TaskService<0x2D0025> SVC_TRANSITION_TASK_SEND_CMD{};       // command run
inline constexpr TaskService<0x2D0004> SVC_TRANSITION_TASK_CMD_DONE{};       // command run
inline constexpr TaskService<0x2D0009> SVC_TRANSITION_TASK_CMD_RESEND{};     // command run
inline constexpr TaskService<0x2D0019> SVC_TRANSITION_UNLOCK_SLAVE{};        // unlock record
inline constexpr TaskService<0x2D0033> SVC_TRANSITION_TASK_ACK_DONE{};       // acknowledge
// The unload (on the unload's queue, master environment), its wait for the running pass (work
// executor) and its end (the unload's queue). In the module's first group of slots, so that the
// environments hold no second one for them.
inline constexpr TaskService<0x2D000D> SVC_TRANSITION_TASK_UNLOAD{};         // context
inline constexpr TaskService<0x2D000E> SVC_TRANSITION_TASK_UNLOAD_WAIT{};    // context
inline constexpr TaskService<0x2D0013> SVC_TRANSITION_TASK_UNLOAD_FINISH{};  // context
// Behind the configuration load: the settings' bits into the control-safety word.
inline constexpr TaskService<0x2D0030> SVC_TRANSITION_TASK_SAFETY_STATUS{}; // context
inline constexpr TaskService<0x2D0031> SVC_TRANSITION_TASK_SAFETY_WRITTEN{}; // the write
