// The system-time module (module 0x0D): the records behind systime_services.h and the module
// entry of the fixed module list.
//
// Timers run on the cycle events of the RT executor environment: the local time advances by the
// time each cycle event carries, and after every cycle the running timers are compared with it.
// A timer is therefore as fine as the cycles that drive it. The master's cycles come from its
// cyclic tasks or, offline, from an operating-system timer of whole milliseconds: until the
// transport's transmit stamps pace the cycles, a cycle time below 1 ms gets cycles of 1 ms, so a
// timer with a period below 1 ms fires once per millisecond. Accepted timer periods and cycle
// times run from 10 us to 100 ms (TARN_SYSTIME_MIN_PERIOD_NS, TARN_SYSTIME_MAX_PERIOD_NS), the
// operating-system timers round every period up to whole milliseconds.
#pragma once

#include "core/env/env.h"
#include "master/systime/systime_services.h"

#include <atomic>
#include <cstdint>

struct TARN_TIMER;
struct TARN_TIMER_ENTRY;
struct TARN_SYSTIME_STATE;

inline constexpr std::uint32_t TARN_SYSTIME_RT_TIMERS = 100;
inline constexpr std::uint64_t TARN_SYSTIME_MIN_PERIOD_NS = 10000;
inline constexpr std::uint64_t TARN_SYSTIME_MAX_PERIOD_NS = 100000000;

struct TARN_SYSTIME_TIMER {
    TARN_SYSTIME_STATE* owner; // the environment whose pool the timer came from
    std::uint64_t delay;
    std::uint64_t period;
    std::uint64_t due; // local time; all ones: never
    TARN_TASK_NODE* task;
    TARN_SYSTIME_TIMER* next; // RT's running list, or the owner's free list
    TARN_ASYNC_REQUEST* stop_request;
    std::uint8_t running; // in RT's list
    // A re-arm from outside RT: written by the timer's owner, read by RT's task (std::atomic_ref,
    // as the owner may write a second one while RT reads the first).
    std::uint64_t staged_delay;
    std::uint64_t staged_period;
};

struct TARN_SYSTIME_OS_TIMER {
    TARN_TIMER_ENTRY* entry;
    TARN_SYSTIME_OS_TIMER* next;
};

struct TARN_SYSTIME_MASTER;

// The module's context in the master environment and in every executor environment.
struct TARN_SYSTIME_STATE {
    TARN_ENV* env;
    std::uint32_t class_flags; // 0 for the master environment
    bool rt;
    TARN_SYSTIME_TIMER* free_timers;
    std::uint32_t free_count;    // timers in the free list
    TARN_SYSTIME_TIMER* running; // RT: running timers, newest first
    // RT: no running timer is due before this local time (a lower bound: every due time set is
    // taken in, the scan after a cycle makes it exact again). A cycle before it has no scan.
    std::uint64_t earliest_due;
    std::uint64_t local_time;
    std::uint64_t monotonic_time;
    std::uint64_t cycle_time;
    std::uint64_t step; // the scheduler's cycle time, by which a transmit stamp moves on
    TARN_SYSTIME_MASTER* master;
    TARN_SYSTIME_TIMER* rt_block; // RT: the block of its fixed timers
};

struct TARN_PI_AREA_CLIENT;

struct TARN_SYSTIME_MASTER {
    TARN_SYSTIME_STATE own; // first: the master environment's context
    TARN_TIMER* library_timer;
    // "Master.InfoData.LocalTime" and "Master.Runtime.LocalTimeMonotonic" in the process image:
    // RT writes both through it after every change (null without a process image).
    std::atomic<TARN_PI_AREA_CLIENT*> time_writer;
    TARN_SYSTIME_OS_TIMER* os_timers;
    std::uint32_t os_timer_count;
};

TARN_RESULT systime_module_entry(TARN_ENV* env, void* module_context);

// The library's periodic timer, which the module starts once every module has registered and
// stops at the library's teardown; null before and after, or in an environment other than the
// library's root.
TARN_TIMER* systime_library_timer(TARN_ENV* root);
