// A diagnostics module's subscription to the master's events on the WORK executor: an event
// client with the module's filters and a delivery record per node, each node a task of the
// module's delivery service (argument: the record, whose first field the event handler fills),
// attached and detached through every environment of the master with a task of the module behind
// the walk. Every function runs on the WORK executor, which owns the subscription.
#pragma once

#include "core/env/env.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"

#include <cstddef>
#include <cstdint>

struct TARN_DIAG_DELIVERY {
    TARN_EVENT event; // first: the node's argument is the record's address
    void* owner;
};

struct TARN_DIAG_FILTER {
    TARN_EVENT_CODE code;
    std::uint32_t mask;
};

struct TARN_DIAG_EVENTS {
    TARN_EVENT_CLIENT* client;
    TARN_DIAG_DELIVERY* deliveries;
    std::uint32_t count;
    TARN_ASYNC_REQUEST* walk; // the attach or detach on its way through the environments
};

// Makes the client with the filters and capacity nodes of deliver, starts its attach and queues
// then (with argument) behind it. 0: then runs once the attach has gone through; an error: nothing
// stays made and then does not run.
TARN_RESULT diag_events_subscribe(TARN_ENV* env, TARN_DIAG_EVENTS* events, void* owner,
                                  const TARN_DIAG_FILTER* filters, std::size_t filter_count,
                                  std::uint32_t capacity, const TARN_TASK_DESC& deliver,
                                  const TARN_TASK_DESC& then, std::uintptr_t argument);

// Hands the delivery's node back to the client after its event; a refused node is freed.
TARN_RESULT diag_events_rearm(TARN_ENV* env, TARN_DIAG_EVENTS* events, TARN_DIAG_DELIVERY* delivery,
                              const TARN_TASK_DESC& deliver);

// The result of the walk that has ended; its request goes.
TARN_RESULT diag_events_take_walk(TARN_ENV* env, TARN_DIAG_EVENTS* events);

// Starts the detach of an attached client with then behind it: 0 and *waits = 1 when then runs
// once the client is out of every environment; else *waits = 0 and the client is gone already.
TARN_RESULT diag_events_unsubscribe(TARN_ENV* env, TARN_DIAG_EVENTS* events,
                                    const TARN_TASK_DESC& then, std::uintptr_t argument,
                                    std::uint8_t* waits);

// The client (idle, or freed by the handler once its detach ends) and the records go.
void diag_events_free(TARN_ENV* env, TARN_DIAG_EVENTS* events);

// The result of a run of steps that all go on after a failure: the first failure stays, and a
// later one never mixes its bits into it.
constexpr TARN_RESULT diag_keep_first(TARN_RESULT kept, TARN_RESULT next)
{
    return TARN_FAILED(kept) ? kept : (TARN_FAILED(next) ? next : kept);
}
