// Services of the system-time module (module 0x0D): each master's local and monotonic time, kept
// on its RT executor environment, the timed tasks that run after a delay and then periodically,
// deadlines in local time, the master's operating-system timers and the master time.
//
// Who calls what: the local time advances on the RT environment with every cycle event
// (SVC_MASTER_EVT_CYCLE) and is reset to the wall clock when the master has started; after every
// cycle the running timers are compared with it. Timers and deadlines may be set from the master
// environment and every executor environment: outside RT the call hands the work to an RT task and
// returns at once. Time limits in nanoseconds; all bits set means never, or no limit. None of the
// handlers blocks except SVC_SYSTIME_GET_MASTER_TIME, which waits on a queue of its own in the
// calling thread when it has to ask RT.
#pragma once

#include "core/env/env.h"
#include "runtime/tasks/master_hooks_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_SYSTIME = 0x0D;

inline constexpr std::uint64_t TARN_TIME_NEVER = ~std::uint64_t{0};

// ---------------------------------------------------------------------------------------------
// Events of the transport that the system time hooks (a contract lives with the lowest layer that
// uses it; the ids are the frame scheduler's and the router's)

// Master and executors: (cycle time in ns, all ones for none) the time until the next cycle. The
// frame scheduler serves it: in RT it becomes the byte budget at once (12 bytes per whole
// microsecond), elsewhere it travels there in a job. An event: the system time keeps the value as
// the step of the monotonic time.
inline constexpr Service<0x100007, std::uint64_t> SVC_SCHEDULER_SET_CYCLE_TIME{};
// RT event, raised by the router: a transmit stamp came back; every hook runs (the system time,
// whose monotonic time moves on by the step while timed send paces the master, and the offline
// cycle).
inline constexpr Service<0x110023> SVC_ROUTER_TX_STAMP{};

struct TARN_ASYNC_REQUEST;
struct TARN_BLOCKING_QUEUE;
struct TARN_SYNC_QUEUE;
struct TARN_TASK_DESC;
struct TARN_TASK_NODE;
struct TARN_SYSTIME_TIMER;
struct TARN_SYSTIME_OS_TIMER;

// A deadline, owned by the caller: the time-out with two words of the caller's, and the expiry in
// local time (all ones for a time-out of all ones). Set from outside RT, the time-out and words
// pass through the staging fields and the expiry is filled on RT a little later.
struct TARN_DEADLINE {
    std::uint64_t timeout;
    std::uint32_t word_a;
    std::uint32_t word_b;
    std::uint64_t staged_timeout;
    std::uint32_t staged_word_a;
    std::uint32_t staged_word_b;
    std::uint64_t expiry;
};

// A read of the RT local time from another executor environment, owned by the caller and left
// alone by it until the completion has run: RT writes the time, then posts the completion task
// (done, argument) to the class given, on which the caller reads it.
struct TARN_LOCAL_TIME_READ {
    std::uint64_t time;
    const TARN_TASK_DESC* done;
    std::uintptr_t argument;
    std::uint32_t reply_class;
};

// Master environment: (queue, payload, period ns, out timer) a periodic timer of the library's
// timer thread that posts payload to queue every period, the period rounded up to whole
// milliseconds (below 1 ms: 1 ms), the first tick one period after the call; 0x8001 without
// memory or when the library's 62 timers are in use.
inline constexpr Service<0xD0000, TARN_BLOCKING_QUEUE*, void*, std::uint64_t,
                         TARN_SYSTIME_OS_TIMER**>
    SVC_SYSTIME_OS_TIMER_CREATE{};
// Master environment: (timer) 0, or 0x8002 for a timer that is not the master's.
inline constexpr Service<0xD0001, TARN_SYSTIME_OS_TIMER*> SVC_SYSTIME_OS_TIMER_DELETE{};
// Master and executor environments: SVC_SYSTIME_TIMER_START, SVC_SYSTIME_TIMER_STOP and
// SVC_SYSTIME_TIMER_FREE, the timed tasks, are declared where the runtime calls them
// (runtime/tasks/master_hooks_services.h).
// As SVC_SYSTIME_TIMER_START: (timer, delay ns, period ns) re-arms a running timer: it is next
// due the delay after the local time of the moment RT takes the change (never for a delay of all
// ones), then every period (0: once). On RT at once, elsewhere posted to RT; a second change
// before RT took the first replaces it. 0x8002 for a null timer.
inline constexpr Service<0xD0008, TARN_SYSTIME_TIMER*, std::uint64_t, std::uint64_t>
    SVC_SYSTIME_TIMER_SET_DEADLINE{};
// As SVC_SYSTIME_TIMER_START: (deadline, time-out ns, word a, word b); 0x8015 for a null record.
inline constexpr Service<0xD0007, TARN_DEADLINE*, std::uint64_t, std::uint32_t, std::uint32_t>
    SVC_SYSTIME_SET_DEADLINE{};
// RT: (out time) the local time.
inline constexpr Service<0xD000F, std::uint64_t*> SVC_SYSTIME_GET_LOCAL_TIME{};
// Master and executor environments: (out time, queue, out request) on RT the local time at once
// (0); elsewhere 7 and a request made on the queue that completes once RT has written the time.
inline constexpr Service<0xD0011, std::uint64_t*, TARN_SYNC_QUEUE**, TARN_ASYNC_REQUEST**>
    SVC_SYSTIME_QUERY_LOCAL_TIME{};
// Master environment: (out time, in/out size) the master time, here the RT local time; 0x8015
// for null pointers, 0x8027 for a size below 8; the size becomes 8 in every case.
inline constexpr Service<0xD0013, std::uint64_t*, std::uint16_t*> SVC_SYSTIME_GET_MASTER_TIME{};
// RT: (out time) the monotonic time.
inline constexpr Service<0xD0014, std::uint64_t*> SVC_SYSTIME_GET_SYSTEM_TIME{};
// Executor environments: (read) on RT writes the time at once (0, no completion); elsewhere 7,
// and RT writes the time into the record and then posts its completion task; 0x8015 for a null
// record or a record without completion outside RT.
inline constexpr Service<0xD0015, TARN_LOCAL_TIME_READ*> SVC_SYSTIME_GET_LOCAL_TIME_ASYNC{};

// RT event, raised right after the local and the monotonic time were set to the wall clock (the
// master has started, cyclic operation starts or stops), in the same task: no timer has been
// compared with the new time yet. Every hook runs; the time jumps there, so a hook that measures
// a span of local time starts it anew.
inline constexpr Service<0xD0018> SVC_SYSTIME_EVT_TIME_RESET{};

// Task services.
inline constexpr TaskService<0xD0009> SVC_SYSTIME_INSERT_TIMER{};
inline constexpr TaskService<0xD000A> SVC_SYSTIME_REMOVE_TIMER{};
inline constexpr TaskService<0xD000B> SVC_SYSTIME_SCAN_TIMERS{};
inline constexpr TaskService<0xD000C> SVC_SYSTIME_FILL_DEADLINE{};
inline constexpr TaskService<0xD000D> SVC_SYSTIME_RESET_TIME{};
inline constexpr TaskService<0xD0012> SVC_SYSTIME_QUERY_STEP{};
inline constexpr TaskService<0xD0016> SVC_SYSTIME_COPY_LOCAL_TIME{};
// RT: lets the process-image writer of the two times go (argument: the master's time state).
inline constexpr TaskService<0xD0017> SVC_SYSTIME_CLOSE_TIME_WRITER{};
// RT: applies a timer's re-arm (argument: the timer).
inline constexpr TaskService<0xD0003> SVC_SYSTIME_REARM_TIMER{};
