// Services of the statistics module (module 0x23): the timing of every cyclic task, the errors
// of the frames and the traffic of the adapters, published once a second in "Statistics."
// variables of the process image, and the two exports' services.
//
// Who calls what: GET and RESET in the master environment, on the application's thread under the
// master lock (RESET waits, at most 2 s each time, for the RT executor to echo "Statistics.Control"
// in "Statistics.Status"); every task of the module runs on the RT executor, which owns the
// counters, so the counting hooks and tasks never block and take no lock.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_STATISTICS = 0x23;

struct TARN_STATISTICS;

// Master: () clears every statistic through "Statistics.Control"; 0 without a configuration.
inline constexpr Service<0x230007> SVC_STATISTICS_RESET{};
// Master: (record) the record from the variables; 0x8015 for a null record.
inline constexpr Service<0x230008, TARN_STATISTICS*> SVC_STATISTICS_GET{};

// RT tasks (argument: the module's state, or an event's delivery buffer).
inline constexpr TaskService<0x23000E> SVC_STATISTICS_ON_CONTROL_CHANGED{};
inline constexpr TaskService<0x230011> SVC_STATISTICS_CLEAR{};
inline constexpr TaskService<0x230013> SVC_STATISTICS_PERIODIC{};
inline constexpr TaskService<0x23001B> SVC_STATISTICS_ON_EVENT{};
// The timer and its node made on RT at the start; stopped, and then freed, at the shutdown.
inline constexpr TaskService<0x230020> SVC_STATISTICS_RT_START{};
inline constexpr TaskService<0x230017> SVC_STATISTICS_STOP_TIMER{};
inline constexpr TaskService<0x230018> SVC_STATISTICS_TIMER_STOPPED{};
// A configuration's records handed to RT, and taken back before they go.
inline constexpr TaskService<0x230021> SVC_STATISTICS_GO_LIVE{};
inline constexpr TaskService<0x230022> SVC_STATISTICS_GO_DEAD{};
// Cyclic operation starts (sync windows, clear, timer armed) and stops (timer disarmed).
inline constexpr TaskService<0x230023> SVC_STATISTICS_CYCLIC_START_RT{};
inline constexpr TaskService<0x230024> SVC_STATISTICS_CYCLIC_STOP_RT{};
// Master (any class): the unload goes on once the events client has left and RT has let go.
inline constexpr TaskService<0x230016> SVC_STATISTICS_UNLOAD_STEP{};
// The load's records go to RT (a task of the load's queue, then RT's own).
inline constexpr TaskService<0x230025> SVC_STATISTICS_GO_LIVE_RT{};
// The teardown's step on its queue, which hands the timer's stop to RT.
inline constexpr TaskService<0x230026> SVC_STATISTICS_SHUTDOWN_STEP{};
// The teardown's end on its queue, once RT has stopped: the events client goes.
inline constexpr TaskService<0x230027> SVC_STATISTICS_SHUTDOWN_END{};
// The teardown's last step, once the events client has left every environment: it goes.
inline constexpr TaskService<0x230028> SVC_STATISTICS_SHUTDOWN_FINAL{};
