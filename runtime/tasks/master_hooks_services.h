// What the layers beneath the master ask of it: the master lock, the master's names, whether it
// is configured, its cycle times and the system time's timers.
//
// The task engine, the sync queues, the event handler and the IO-device server of the runtime,
// the process-image variables and the transport call these services, and the master's modules
// above them serve them. A contract lives with the lowest layer that uses it, so they are
// declared here and keep the ids of the modules that serve them: the master lock and the master
// module (3), cyclic operation (3) and the system time (0x0D). A call finds no handler (0x8004)
// where no such module is set up, as in the engine's own tests.
#pragma once

#include "core/env/env.h"

#include <cstdint>

// The master module's number: the master module and the master lock, which is part of it,
// record their registrations under it.
inline constexpr std::uint32_t TARN_MODULE_MASTER = 0x03;

struct TARN_ASYNC_REQUEST;
struct TARN_SYNC_QUEUE;
struct TARN_SYSTIME_TIMER;
struct TARN_TASK_NODE;

// ---------------------------------------------------------------------------------------------
// The master lock (master/lock, part of the master module)
//
// Declared in every master environment when it is created, by the lock itself; they have
// handlers only while the master has a lock (master_lock.h says when). With a handler they return
// the critical-section service's result (0, or 0x8004 when that service has none); without one,
// 0x8004, and callers treat that as "no lock to enter". Any thread may call them; SVC_MASTER_LOCK
// waits without limit while another thread holds the lock, and a thread that holds it may enter
// it again.
inline constexpr Service<0x30020> SVC_MASTER_LOCK{};
inline constexpr Service<0x30021> SVC_MASTER_UNLOCK{};
// (keep, out count): leaves the lock as often as the calling thread has entered it, down to keep
// levels, and writes how often it left (0 when the thread holds no more than keep levels, and
// then nothing is left). A thread that must wait for other threads of its master, whatever its
// callers have entered, leaves the lock this way and enters it again with
// SVC_MASTER_LOCK_ENTER_AGAIN. 0x8015 for a null out.
inline constexpr Service<0x3002C, std::uint32_t, std::uint32_t*> SVC_MASTER_LOCK_LEAVE_ALL{};
inline constexpr Service<0x3002D, std::uint32_t> SVC_MASTER_LOCK_ENTER_AGAIN{};

// ---------------------------------------------------------------------------------------------
// The master's names (master/instance), bound to the master descriptor

// (buffer, in/out size): the instance name; 0x8027 and *size = the length + 1 when it does not fit.
inline constexpr Service<0x30029, char*, std::uint32_t*> SVC_MASTER_GET_NAME{};
// (buffer, in/out size): the ENI's master name; 0x8007 while none is loaded, else as GET_NAME.
inline constexpr Service<0x30028, char*, std::uint32_t*> SVC_MASTER_GET_CONFIG_NAME{};

// ---------------------------------------------------------------------------------------------
// The master's configuration (master/connection, part of the master module)

// Master: (out byte) status bit 0x100, a configuration is loaded; 0x8015 for no out.
inline constexpr Service<0x30026, std::uint8_t*> SVC_MASTER_IS_CONFIGURED{};

// ---------------------------------------------------------------------------------------------
// The cycle times (master/cyclic), in the master and every executor environment

// (out ns): the cycle time of the running cyclic operation; 0x803A while none runs or for a null
// out.
inline constexpr Service<0x3001E, std::uint64_t*> SVC_MASTER_GET_CYCLE_TIME{};
// (out ns) the offline cycle time; 0x8015 for a null out.
inline constexpr Service<0x3006B, std::uint64_t*> SVC_MASTER_GET_OFFLINE_CYCLE_TIME{};
// Master: (out byte) 1 when the running cycle time came from the external cycle time (the ENI's,
// a start with cycle time 0) or the asynchronous start asked for external timing; 0x8015 for a
// null out.
inline constexpr Service<0x30024, std::uint8_t*> SVC_MASTER_IS_EXTERNAL_CYCLE_TIME{};
// RT: the process-image update's scheduling job asks for a cycle when cyclic tasks are due, the
// job of one cyclic task (cyclic number) when it is ready. Always 0.
inline constexpr Service<0x3002E> SVC_MASTER_CYCLE_DUE_TASKS{};
inline constexpr Service<0x30027, std::uint32_t> SVC_MASTER_CYCLE_TASK{};

// ---------------------------------------------------------------------------------------------
// Timed tasks of the system time (master/systime), in the master and every executor environment

// (persistent task node, delay ns, period ns (0: once), out timer) the node is posted delay after
// the insertion and then every period; 0x8002 for a node whose descriptor is not persistent. Late
// timers do not catch up: a timer found due is next due one period after the local time of the
// scan that found it.
inline constexpr Service<0xD0002, TARN_TASK_NODE*, std::uint64_t, std::uint64_t,
                         TARN_SYSTIME_TIMER**>
    SVC_SYSTIME_TIMER_START{};
// As START: (timer, queue, out request). On RT the timer goes at once (0; 0x8002 when it is not
// running); elsewhere 7 and a request made on the queue, which completes with 0 (or 0x8002) when
// RT has taken the timer out; firing its completion gives the timer back to its pool. A timer is
// stopped from the environment that started it.
inline constexpr Service<0xD0004, TARN_SYSTIME_TIMER*, TARN_SYNC_QUEUE**, TARN_ASYNC_REQUEST**>
    SVC_SYSTIME_TIMER_STOP{};
// As START: (timer) gives a stopped timer back to its environment's pool.
inline constexpr Service<0xD0006, TARN_SYSTIME_TIMER*> SVC_SYSTIME_TIMER_FREE{};
